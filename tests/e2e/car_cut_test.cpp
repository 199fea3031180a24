// Power cuts while the car recorder records: the full image boots in this process as at
// power-on in the car (the vehicle's supply in from 0 s), the USB menu leaves to the car
// recorder, which records by itself; REC then stops the recording and closes its movie. The
// card loses its power after a number of sector writes sampled across the segment and its close;
// after the next boot the card is judged by fsck.fat, and every closed movie by ffprobe and
// ffmpeg. A movie the cut left open is recovered at that boot, to within a group of pictures and
// the second its tables take to follow the payload.
// A photo from the car recorder's live view on the same boot: an EXIF JPEG in the DCF folder,
// exposed as a still and read by exiftool, djpeg and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "cardtask.h"
#include "e2e_prefs.h"
#include "kernel.h"
#include "judge.h"
#include "moviejudge.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mwrig.h"
#include "nand_board.h"
#include "powercut.h"
#include "sim/board.h"
#include "vireo/amp_rec.h"

using namespace moviejudge;

namespace {

constexpr sim::ns_t S = sim::NS_PER_S;

// The recorder in the car, booted on the card image as it is, with the chip a run command
// makes (its microcode, ROM file system and stores).
struct Car {
  std::shared_ptr<sim::NandChip> nand;
  std::unique_ptr<sim::Board> board;

  void power_on(const std::string& img, const std::string& scene = "") {
    off();
    sim::BoardConfig cfg;
    cfg.dsp_production = sim::DspProduction::Small;
    board = std::make_unique<sim::Board>(cfg);
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    std::string why;
    ASSERT_TRUE(insert_card(*board, spec, &why)) << why;
    board->fit_nand(nand);
    // REC stops the recording it started by itself; a boot that ends earlier never sees it.
    ASSERT_EQ(board->scenario().parse("0s usb-cable in\n20s key REC\n" + scene), "");
    cardtask::arm(true);
    board->power_on();
  }
  // The card unmounted by a task of the boot (when it still can be), then the board gone.
  void off() {
    if (!board) return;
    if (!board->sd.card(0)->lost_power() && !cardtask::unmounted()) cardtask::unmount(*board);
    board.reset();
    cardtask::disarm();
  }
  std::string tap() const { return board ? board->log_tap() : ""; }
};

std::string tail(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The card's writes of a run without a cut: at the REC key and at the end of the operation.
struct Writes {
  int64_t at_rec = 0, total = 0;
};

// The cut after the writes `points` in turn, then nowhere: the sweep ends with the run after the
// last point.
powercut::Medium at_writes(const powercut::Medium& m, std::vector<int64_t> points) {
  return {m.restore,
          [m, points](int64_t n) {
            if (n < 0) return m.cut_after(-1);
            m.cut_after(n < int64_t(points.size()) ? points[size_t(n)] : INT64_MAX / 2);
          },
          m.cut_fell};
}

// Five cuts spread over the segment's recording and six over its close (from the REC key to the
// end of the operation).
std::vector<int64_t> across_segment_and_close(const Writes& w) {
  std::vector<int64_t> at;
  for (int64_t i = 0; i < 5; ++i) at.push_back(w.at_rec * (2 * i + 1) / 10);
  for (int64_t i = 0; i < 6; ++i) at.push_back(w.at_rec + (w.total - w.at_rec) * (2 * i + 1) / 12);
  return at;
}

}  // namespace

// The recording from its start by itself to the REC key's stop, cut across the segment and its
// close: after the next boot the file system holds no damage, and every movie that was closed
// (no temporary index beside it) is date-named and plays whole from a key frame. A cut during the
// recording leaves a movie the next boot recovers unattended, ending at most 3.5 s before the cut
// (a group of pictures is 2 s, the tables follow within a second).
TEST(CarRecorder, PowerCutsAcrossASegmentAndItsClose) {
  // A card as the run command makes it (4 GiB: its volume from sector 8192).
  hosttest::TempDir dir;
  const std::string img = dir / "card.img", start = dir / "start.img";
  CardSpec spec;
  spec.image = start;
  ASSERT_TRUE(prepare_card(spec, sim::DEFAULT_CMDLINE));
  Car car;
  hosttest::new_chip(dir / "nand.img");
  ASSERT_TRUE(prepare_nand(dir / "nand.img", built_romfs_dir()));
  car.nand = open_nand(dir / "nand.img");
  ASSERT_TRUE(car.nand);
  bool lost = false;
  double cut_s = -1;  // when the card lost its power, in the run's seconds
  const powercut::Medium medium{
      [&] {
        car.off();
        EXPECT_TRUE(hosttest::copy_sparse(start, img));
      },
      [&](int64_t n) {
        lost = false;
        if (n >= 0) cut_s = -1;  // kept for the check after the power returns
        if (car.board)
          car.board->sd.card(0)->power_loss_after_writes(n < 0 ? 0 : uint64_t(n) + 1, [&] {
            if (!lost) cut_s = double(car.board->now()) / double(S);
            lost = true;
          });
      },
      [&] { return lost; }};
  // The recording starts by itself some seconds after the USB menu left to the recorder; REC at
  // 20 s stops it, and the movie is closed well before 26 s.
  const auto operation = [&] { car.board->run_until(26 * S); };
  Writes w;
  medium.restore();
  car.power_on(img);
  car.board->run_until(20 * S);
  w.at_rec = int64_t(car.board->sd.card(0)->sectors_written());
  operation();
  w.total = int64_t(car.board->sd.card(0)->sectors_written());
  const std::string uncut = car.tap();
  ASSERT_NE(uncut.find("rec_car: record"), std::string::npos) << tail(uncut);
  ASSERT_NE(uncut.find("isomux close done"), std::string::npos) << tail(uncut);
  ASSERT_GT(w.at_rec, 100) << "recording before the REC key";
  ASSERT_GT(w.total - w.at_rec, 12) << "the close writes, enough for six distinct cuts";
  const std::vector<int64_t> points = across_segment_and_close(w);

  int wrong = 0;
  std::string recorded;
  const powercut::Run run{
      [&] { car.power_on(img); },
      [&] {
        operation();
        recorded = car.tap();
      },
      [&](int64_t cut) {
        // The next boot: the card checked and scanned, live view reached, a movie the cut left
        // open recovered.
        car.board->run_until(12 * S);
        const std::string tap = car.tap();
        car.off();
        const std::string fsck = mwrig::fsck(img);
        bool bad = mwrig::damaged(fsck);
        const std::vector<std::string> all = listing(img, "DCIM/100MEDIA");
        int played = 0;
        for (const std::string& f : all) {
          if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
          const std::string base = f.substr(0, f.size() - 4);
          if (std::find(all.begin(), all.end(), base + ".IDX") != all.end()) continue;  // open
          const std::string copy = dir / f;
          ASSERT_TRUE(hosttest::write_file(copy, mwrig::mcopy(img, "DCIM/100MEDIA/" + f)));
          const Judged j = judge(copy);
          bad |= j.decode != "" || j.frames == 0 || !j.key_first;
          bad |= !hosttest::regex_match(f, hosttest::regex("[0-9]{8}_[0-9]{4}\\.MP4"));
          ++played;
        }
        // Without a cut the one movie was closed.
        bad |= cut >= int64_t(points.size()) && played != 1;
        // Cut while recording, long enough for two groups of pictures and the first tables: the
        // movie comes back whole to near the cut.
        hosttest::smatch sm;
        const hosttest::regex start_re(R"(start_enc_time = (\d+))");
        const double start_s =
            hosttest::regex_search(recorded, sm, start_re) ? std::stod(sm[1].str()) / 1000 : -1;
        const double kept_s = cut_s - start_s;
        if (cut < 5 && start_s > 0 && kept_s > 6) {
          bad |= tap.find("movie_recover rval=0") == std::string::npos || played != 1;
          // The recorder records again after the recovery: that movie is still open.
          for (const std::string& f : all) {
            if (f.size() < 4 || f.substr(f.size() - 4) != ".MP4") continue;
            if (std::find(all.begin(), all.end(), f.substr(0, f.size() - 4) + ".IDX") != all.end())
              continue;
            const Judged j = judge(dir / f);
            bad |= j.duration > kept_s || j.duration < kept_s - 3.5;
            std::printf("cut at %.2f s, %.2f s recorded: %.2f s recovered\n", cut_s, kept_s,
                        j.duration);
          }
        }
        if (bad) {
          ++wrong;
          std::string names;
          for (const std::string& f : all) names += f + " ";
          ADD_FAILURE() << "cut " << cut << " (after write " << points[std::min(size_t(cut), points.size() - 1)]
                        << "): " << played << " played: " << names << "\n"
                        << fsck << tail(recorded) << tail(tap);
        }
      }};
  mwrig::expect_sweep(at_writes(medium, points), run, int64_t(points.size()) + 2, wrong,
                      int64_t(points.size()) - 1);
}

namespace {

// The mean luma of a picture's frames as ffmpeg's signalstats measures them, the last `last`.
double mean_luma(const std::string& file, size_t last = 1) {
  const std::string out = hosttest::run("ffmpeg -v error -i " + file +
                                        " -vf signalstats,metadata=print:file=- -f null - 2>&1")
                              .out;
  std::vector<double> y;
  for (size_t at = 0; (at = out.find("signalstats.YAVG=", at)) != std::string::npos; at += 17)
    y.push_back(std::atof(out.c_str() + at + 17));
  if (y.empty()) return -1;
  const size_t from = y.size() > last ? y.size() - last : 0;
  double sum = 0;
  for (size_t i = from; i < y.size(); ++i) sum += y[i];
  return sum / double(y.size() - from);
}

}  // namespace

// The car recorder (set for 50 Hz mains) records by itself, REC stops it, and in live view stills
// are taken as the still key does (the movie pipe to still capture, through the still preparation
// that meters the capture exposure): the image manager's still sequence exposes each shot and asks
// the pipe for the capture, and the photos land beside the movie as EXIF JPEGs. exiftool reads in
// each the exposure time the sensor took the still frame with, the ISO of the capture, the fixed
// lens (f/3.6, 5 mm), no flash function and a 160 x 120 thumbnail; djpeg and ffmpeg decode them.
// In daylight the photo's mean luma is the live view's within 20%; in a fifth of the light the
// still is exposed about five times as much and looks alike; under 50 Hz lamps its rows show no
// bands. The pipe is back in live view after each, the movie decodes and fsck.fat finds the card
// clean. A raw (Motion-JPEG) capture after them is reported done, so the pipe is back in live
// view without waiting out its time-out, and its picture is a JPEG file of its own; a still after
// it is taken as before.
TEST(CarRecorder, AStillInLiveViewIsAPhotoExposedAsAStill) {
  hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  CardSpec spec;
  spec.image = img;
  ASSERT_TRUE(prepare_card(spec, sim::DEFAULT_CMDLINE));
  // The recorder set for 50 Hz mains (anti-flicker 2).
  USER_PREF prefs{USER_PREF_DEFAULT};
  app_pref_apply_reset_values(prefs);
  prefs.set8(PREF_ANTI_FLICKER, 2);
  e2e_prefs::store_prefs(dir / "nand.img", prefs);
  Car car;
  car.nand = open_nand(dir / "nand.img");
  ASSERT_TRUE(car.nand);
  // The scene stands still, so that the stills differ by their exposure alone; it dims to a fifth
  // for the second still and is lit by 50 Hz lamps as well for the third.
  car.power_on(img, "0s scene still on\n25s scene light 0.2\n29s scene mains 50\n");
  struct Shot {
    double at_s;
    int32_t before = -1, during = -1, after = -1;
    std::vector<double> exposures;  // the sensor's frames during the capture
  };
  Shot shots[3] = {{23}, {28}, {33}};
  const auto take = [&car](Shot& sh) {
    if (sh.at_s > 0) car.board->run_until(static_cast<sim::ns_t>(sh.at_s * double(S)));
    const size_t frames_from = car.board->ov2710.frames().size();
    ASSERT_TRUE(cardtask::run(
        *car.board,
        [&] {
          const auto pipe = static_cast<uintptr_t>(amp_rec_pipe(ROLE_MOVIE));
          sh.before = AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0);
          // The capture's buffer, as the still pictures of the movie pipe take it.
          const rec_bs_size_arg bs{3, 4u << 20, 1u << 20, 0x2000, 0, 0, 0};
          AMP_recorder_cmd(0xBA001261, pipe, reinterpret_cast<uintptr_t>(&bs));
          AMP_recorder_cmd(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_A | MW_REC_OPT_WAIT, pipe,
                           0);
          sh.during = AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0);
          for (int i = 0;
               i < 300 && AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0) != REC_ST_PREVIEW; ++i)
            dly_tsk(10);
          sh.after = AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0);
        },
        10 * S))
        << tail(car.tap());
    const auto& frames = car.board->ov2710.frames();
    for (size_t i = frames_from; i < frames.size(); ++i)
      sh.exposures.push_back(frames[i].exposure_ns / 1e9);
  };
  for (Shot& sh : shots) take(sh);
  // Then a raw (Motion-JPEG) capture: the image manager reports it done once the DSP has coded
  // it, and the pipe goes back to live view without waiting out its time-out.
  int32_t raw_during = -1, raw_after = -1;
  ASSERT_TRUE(cardtask::run(
      *car.board,
      [&] {
        const auto pipe = static_cast<uintptr_t>(amp_rec_pipe(ROLE_MOVIE));
        static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
        const rec_file_format_arg f{7, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0,
                                    JPG};
        AMP_recorder_cmd(0xBA001215, pipe, reinterpret_cast<uintptr_t>(&f));
        const rec_stream_arg st{7, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
        AMP_recorder_cmd(0xBA001220, pipe, reinterpret_cast<uintptr_t>(&st));
        const uint32_t kept = mw_av_rec_instance(0)->encode_type;
        AMP_recorder_cmd(0xBA001202, pipe, 0x10000);
        AMP_recorder_cmd(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B | MW_REC_OPT_WAIT, pipe, 0);
        raw_during = AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0);
        dly_tsk(400);  // the picture is written meanwhile
        AMP_recorder_cmd(MW_REC_TO_PREVIEW | MW_REC_OPT_WAIT, pipe, 0);
        raw_after = AMP_recorder_cmd(MW_REC_GET_STATE, pipe, 0);
        AMP_recorder_cmd(0xBA001202, pipe, kept);
      },
      20 * S));
  const std::string raw_tap = car.tap();
  // The pipe is back in live view after the raw capture: the next still is taken as before.
  Shot again{0};
  take(again);

  EXPECT_EQ(raw_during, REC_ST_STILL_CAPTURE);
  EXPECT_EQ(raw_after, REC_ST_PREVIEW) << tail(raw_tap);
  size_t timeouts = 0;
  for (size_t at = raw_tap.find("STM wait flag failed"); at != std::string::npos;
       at = raw_tap.find("STM wait flag failed", at + 1))
    ++timeouts;
  EXPECT_EQ(timeouts, 0u) << "the raw capture reported done: " << tail(raw_tap);
  car.board->run_until(car.board->now() + 2 * S);
  const std::string tap = car.tap();
  car.off();
  for (const Shot& sh : {shots[0], shots[1], shots[2], again}) {
    SCOPED_TRACE(sh.at_s);
    EXPECT_EQ(sh.before, REC_ST_PREVIEW) << tail(tap);
    EXPECT_EQ(sh.during, REC_ST_STILL_CAPTURE);
    EXPECT_EQ(sh.after, REC_ST_PREVIEW) << tail(tap);
  }
  size_t closes = 0;
  for (size_t at = tap.find("Consumption time is "); at != std::string::npos;
       at = tap.find("Consumption time is ", at + 1))
    ++closes;
  EXPECT_EQ(closes, 4u) << "each capture closed once: " << tail(tap);
  const std::vector<std::string> all = listing(img, "DCIM/100MEDIA");
  std::vector<std::string> jpgs, movies;
  for (const std::string& f : all) {
    if (f.size() > 4 && f.substr(f.size() - 4) == ".JPG") jpgs.push_back(f);
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f);
  }
  std::string names;
  for (const std::string& f : all) names += f + " ";
  // The stills' photos, the raw capture's picture, then the still after it.
  ASSERT_EQ(jpgs.size(), 5u) << names << tail(tap);
  ASSERT_FALSE(movies.empty()) << names;
  std::sort(jpgs.begin(), jpgs.end());
  std::vector<std::string> files;
  for (const std::string& f : jpgs) {
    files.push_back(dir / f);
    ASSERT_TRUE(hosttest::write_file(files.back(), mwrig::mcopy(img, "DCIM/100MEDIA/" + f)));
  }
  EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + files[3] + " -f null - 2>&1").out, "");
  {
    // The still after the raw capture: a photo of its own still frame.
    SCOPED_TRACE(jpgs[4]);
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + files[4] + " -f null - 2>&1").out, "");
    const double t =
        std::atof(hosttest::run("exiftool -s -s -s -n -ExposureTime " + files[4]).out.c_str());
    EXPECT_TRUE(std::any_of(again.exposures.begin(), again.exposures.end(),
                            [t](double x) { return std::abs(x - t) <= 0.1 * t; }))
        << "EXIF " << t << " s";
  }
  const std::string movie = dir / movies.back();
  ASSERT_TRUE(hosttest::write_file(movie, mwrig::mcopy(img, "DCIM/100MEDIA/" + movies.back())));
  double exposure[3] = {}, iso[3] = {}, luma[3] = {};
  std::vector<double> rows[3];
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(jpgs[k]);
    const std::string& jpg = files[k];
    const hosttest::Cmd e = hosttest::run(
        "exiftool -s -s -s -n -ExposureTime -FNumber -FocalLength -ISO -Flash -WhiteBalance "
        "-DigitalZoomRatio -ExposureProgram " +
        jpg);
    std::istringstream in(e.out);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    ASSERT_EQ(v.size(), 8u) << e.out;
    exposure[k] = std::atof(v[0].c_str());
    iso[k] = std::atof(v[3].c_str());
    bool taken = false;
    std::string seen;
    for (double x : shots[k].exposures) {
      taken |= std::abs(x - exposure[k]) <= 0.1 * exposure[k];
      seen += std::to_string(x) + " ";
    }
    EXPECT_TRUE(taken) << "EXIF " << exposure[k] << " s, the sensor's frames: " << seen;
    // The board's fixed lens: f/3.6 at 5 mm.
    EXPECT_EQ(v[1], "3.6");
    EXPECT_EQ(v[2], "5");
    EXPECT_GE(iso[k], 100);
    EXPECT_EQ(v[4], "32") << "no flash function";
    EXPECT_EQ(v[5], "0") << "automatic white balance";
    EXPECT_EQ(v[6], "1");
    EXPECT_EQ(v[7], "2") << "the normal program";
    // djpeg's grey picture: decoded whole, its rows' mean luma.
    const hosttest::Cmd d = hosttest::run("djpeg -grayscale -pnm " + jpg + " > " + jpg + ".pgm");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    const std::vector<uint8_t> g = hosttest::read_file(jpg + ".pgm");
    const std::string head(g.begin(), g.begin() + std::min<size_t>(g.size(), 32));
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(head.c_str(), "P5 %d %d", &w, &h), 2) << head;
    ASSERT_GE(g.size(), size_t(w) * h);
    const uint8_t* px = g.data() + (g.size() - size_t(w) * h);
    for (int r = 0; r < h; ++r) {
      double sum = 0;
      for (int c = 0; c < w; ++c) sum += px[size_t(r) * w + c];
      rows[k].push_back(sum / w);
    }
    EXPECT_EQ(hosttest::run("ffmpeg -v error -i " + jpg + " -f null - 2>&1").out, "");
    luma[k] = mean_luma(jpg);
    // The thumbnail the photo carries: 160 x 120.
    EXPECT_EQ(hosttest::run("exiftool -b -ThumbnailImage " + jpg + " | djpeg -pnm | head -c 16 | "
                            "head -n 2 | tr '\\n' ' '")
                  .out,
              "P6 160 120 ");
  }
  std::printf("stills: exposure %g %g %g s, ISO %g %g %g, luma %.1f %.1f %.1f\n", exposure[0],
              exposure[1], exposure[2], iso[0], iso[1], iso[2], luma[0], luma[1], luma[2]);
  // The bright still looks like the live view before it; the dim one is exposed about five times
  // as much (time and gain) and comes out near the bright one.
  const double live = mean_luma(movie, 30);
  EXPECT_GT(live, 30);
  EXPECT_NEAR(luma[0], live, 0.2 * live) << "the photo against the last second of the movie";
  const double more = exposure[1] * iso[1] / (exposure[0] * iso[0]);
  EXPECT_GT(more, 2.5);
  EXPECT_LT(more, 10);
  EXPECT_NEAR(luma[1], luma[0], 0.3 * luma[0]);
  // Under 50 Hz lamps the shutter spans whole periods of the flicker: the rows of the third still
  // follow the second's (the same standing scene in the same light) with no bands.
  ASSERT_EQ(rows[2].size(), rows[1].size());
  std::vector<double> ratio;
  for (size_t r = 0; r < rows[1].size(); ++r)
    if (rows[1][r] > 16) ratio.push_back(rows[2][r] / rows[1][r]);
  ASSERT_GT(ratio.size(), rows[1].size() / 2);
  double mean = 0, var = 0;
  for (double x : ratio) mean += x;
  mean /= double(ratio.size());
  for (double x : ratio) var += (x - mean) * (x - mean);
  const double spread = std::sqrt(var / double(ratio.size())) / mean;
  std::printf("mains still: rows against the second %.4f +- %.4f\n", mean, spread);
  EXPECT_LT(spread, 0.03) << "bands across the rows";
  EXPECT_EQ(judge(movie).decode, "");
  EXPECT_EQ(mwrig::fsck(img), "");
}
