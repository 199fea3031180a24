// Photos while recording: a picture taken during a recording on the full image, written by the
// still picture writer into the DCF folder beside the movie and judged by exiftool, djpeg and
// ffmpeg; the movie pipe's action commands by table (frame-rate adjustment, post-capture
// callbacks, G-blending refusals, raw-capture refusals); the preview processor's registration
// and the automatic JPEG quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "avboard.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "host.h"
#include "kernel.h"
#include "lcd.h"
#include "moviejudge.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/rec_av.h"
#include "mw/rec_prevproc.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"
#include "sim/video.h"

using mwboard::count_of;
using namespace avboard;
using namespace moviejudge;

namespace {

uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }
int32_t pipe_cmd(uint32_t cmd, uintptr_t arg = 0) {
  return AMP_recorder_cmd(cmd, static_cast<uintptr_t>(av_pipe()), arg);
}

// Stills (file kind 2) and pictures in video (kind 9) as EXIF JPEG files on the card.
void jpeg_files() {
  static const uint16_t JPG[5] = {u'J', u'P', u'G', 0, 0};
  for (uint32_t kind : {2u, 9u}) {
    const rec_file_format_arg f{kind, static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]), 0,
                                JPG};
    EXPECT_EQ(pipe_cmd(0xBA001215, P(&f)), 0);
    const rec_stream_arg st{kind, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]), 0, 0};
    EXPECT_EQ(pipe_cmd(0xBA001220, P(&st)), 0);
  }
}

// The movie pipe of the board, recording 29.97 video with a key frame every 15 pictures.
av_private_context* movie_pipe(mwrig::CardRig& card) {
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  av_private_context* c = board_movie(nullptr);
  c->audio_mode = 1;
  for (int s = 0; s < 2; ++s) {
    c->video_cfg[s].M = 3;
    c->video_cfg[s].N = 15;
    c->video_cfg[s].idr_interval = 1;
    c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;
  }
  jpeg_files();
  return c;
}

std::vector<std::string> with(const std::vector<std::string>& v, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& s : v)
    if (s.find(part) != std::string::npos) out.push_back(s);
  return out;
}

// The stamps of every decoded luma picture of a movie.
std::vector<int64_t> movie_stamps(const std::string& file, int w, int h) {
  const std::string raw = file + ".y";
  hosttest::run("ffmpeg -v error -y -i " + file + " -f rawvideo -pix_fmt gray " + raw);
  const std::vector<uint8_t> y = hosttest::read_file(raw);
  std::vector<int64_t> out;
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t at = 0; at + n <= y.size(); at += n)
    out.push_back(sim::video::Scene::read_stamp(y.data() + at, w, h, w));
  return out;
}

int64_t jpeg_stamp(const std::string& file, int w, int h) {
  const std::string pgm = file + ".pgm";
  if (hosttest::run("djpeg -grayscale -pnm " + file + " > " + pgm).rc != 0) return -1;
  const std::vector<uint8_t> g = hosttest::read_file(pgm);
  const size_t n = static_cast<size_t>(w) * h;
  if (g.size() < n) return -1;
  return sim::video::Scene::read_stamp(g.data() + (g.size() - n), w, h, w);
}

}  // namespace

// A picture taken while recording: refused in live view, taken once the movie has its file, the
// busy byte held until the mux wrote it; the JPEG in the DCF folder is an EXIF picture with its
// thumbnail, shows a picture of the movie (the same frame stamp), and the movie plays whole.
TEST(PictureInVideo, TakenDuringARecordingIsAJpegBesideTheMovie) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t live = -9, off = -9, taken = -9, busy = -9, after = -9;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_pipe(card);
    mwrig::record_events();
    go(MW_REC_TO_PREVIEW);
    live = pipe_cmd(0xBA001209);
    go(MW_REC_TO_MRECORD);
    dly_tsk(600);
    off = pipe_cmd(0xBA001209);  // picture in video not enabled
    c->enc_param->piv_mode_sel = 1;
    taken = pipe_cmd(0xBA001209);
    busy = pipe_cmd(0xBA001249);
    dly_tsk(900);
    after = pipe_cmd(0xBA001249);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(count_of(tap, "PIV only work in Mrecord"), 1u);
  EXPECT_EQ(off, -1);
  EXPECT_EQ(count_of(tap, "PIV function not ready or turn off "), 1u);
  EXPECT_GE(taken, 0) << tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(after, 0) << "the mux cleared the busy byte";
  EXPECT_EQ(mwrig::count_event(MMGR_EV_PIV_WRITTEN), 1u);
  const std::vector<std::string> all = listing(card.img, "DCIM/100MEDIA");
  const std::vector<std::string> jpgs = with(all, ".JPG");
  std::vector<std::string> movies = with(all, ".MP4");
  ASSERT_EQ(jpgs.size(), 1u) << tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0);
  ASSERT_EQ(movies.size(), 2u) << "the main and the second stream";
  const std::string jpg = copy_out(card, "DCIM/100MEDIA", jpgs[0]);
  std::sort(movies.begin(), movies.end());
  const std::string movie = copy_out(card, "DCIM/100MEDIA", movies[0]);
  EXPECT_EQ(judge(movie).decode, "") << "the movie decodes frame by frame";
  const std::string size = probe(movie, "-select_streams v -show_entries stream=width,height");
  const int w = std::atoi(field(size, "width").c_str()), h = std::atoi(field(size, "height").c_str());
  ASSERT_GT(w, 0);
  const std::string e = hosttest::run("exiftool -s -s -s -FileType -ImageSize -ExifVersion "
                                      "-ThumbnailImage " + jpg).out;
  EXPECT_NE(e.find("JPEG\n"), std::string::npos) << e;
  EXPECT_NE(e.find(std::to_string(w) + "x" + std::to_string(h)), std::string::npos)
      << "the movie's picture size: " << e;
  EXPECT_NE(e.find("0221"), std::string::npos) << e;
  EXPECT_NE(e.find("Binary data"), std::string::npos) << "an embedded thumbnail: " << e;
  const hosttest::Cmd d = hosttest::run("djpeg -ppm " + jpg + " > " + jpg + ".ppm");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out, "");
  const int64_t stamp = jpeg_stamp(jpg, w, h);
  const std::vector<int64_t> stamps = movie_stamps(movie, w, h);
  ASSERT_GE(stamp, 0);
  EXPECT_NE(std::find(stamps.begin(), stamps.end(), stamp), stamps.end())
      << "the picture is one of the movie's: stamp " << stamp;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- the action commands by table ----

TEST(MovieActions, FrameRateAdjustmentKeepsAndDropsByTheirDivisor) {
  struct Case {
    uint32_t code, target;
    bool interlaced;
    int32_t rc;
    uint32_t keep, drop;
    const char* line;
  };
  const Case cases[] = {
      {1, 20, false, 0, 2, 1, nullptr},
      {1, 20, true, 0, 4, 2, nullptr},
      {1, 29, false, 0, 29, 1, "enc frame rate maybe inexact after adjust "},
      {1, 30, false, 0, 0, 0, nullptr},
      {1, 31, false, -1, 0, 0, "adjust enc frame rate cannot bigger than original enc frame rate"},
      {1, 0, false, -1, 0, 0, "adjust enc frame rate cannot be 0"},
      {3, 15, false, 0, 1, 3, nullptr},
      {25, 25, false, 0, 0, 0, nullptr},
  };
  mwrig::CardRig card(16 * mwrig::MiB);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + " to " + std::to_string(k.target));
    const size_t before = card.rig->board().log_tap().size();
    rec_frame_adjust_t p{9, 9};
    int32_t rc = -9;
    ASSERT_TRUE(card.rig->on_task([&] { rc = rec_frame_adjust(k.code, k.target, k.interlaced, p); }));
    const std::string tap = card.rig->board().log_tap().substr(before);
    EXPECT_EQ(rc, k.rc);
    if (rc == 0) {
      EXPECT_EQ(p.keep, k.keep);
      EXPECT_EQ(p.drop, k.drop);
    }
    if (k.line) {
      EXPECT_EQ(count_of(tap, k.line), 1u) << tap;
    }
  }
}

// A movie recorded with the adjustment to 20 of 30 pictures a second: the DSP keeps two of
// every three input frames, and the movie plays at 20 pictures a second (ffprobe).
TEST(MovieActions, AdjustedFrameRateIsTheMoviesRate) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t rc = -9;
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_pipe(card);
    rc = pipe_cmd(0xBA001291, 20);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(3000);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  EXPECT_EQ(rc, 0);
  std::vector<std::string> movies = with(listing(card.img, "DCIM/100MEDIA"), ".MP4");
  ASSERT_FALSE(movies.empty());
  std::sort(movies.begin(), movies.end());
  const std::string movie = copy_out(card, "DCIM/100MEDIA", movies[0]);
  EXPECT_EQ(judge(movie).decode, "");
  const std::string p = probe(movie, "-select_streams v:0 -show_entries stream=avg_frame_rate,nb_frames,duration");
  const std::string rate = field(p, "avg_frame_rate");
  const size_t slash = rate.find('/');
  ASSERT_NE(slash, std::string::npos) << p;
  const double fps = std::atof(rate.c_str()) / std::atof(rate.c_str() + slash + 1);
  EXPECT_NEAR(fps, 20.0, 1.0) << p;
  const int frames = std::atoi(field(p, "nb_frames").c_str());
  EXPECT_NEAR(frames, 60, 8) << "three seconds at 20 pictures a second: " << p;
}

TEST(MovieActions, PrerecordTimeCountsPicturesAtTheMovieClock) {
  EXPECT_EQ(rec_prerecord_ms(45, REC_TIME_SCALE, 3003), 750u);
  EXPECT_EQ(rec_prerecord_ms(45, REC_TIME_SCALE, 6006), 1500u);
  EXPECT_EQ(rec_prerecord_ms(45, REC_TIME_SCALE, 0), 0u);
}

void noop_capture(void*) {}

// Post-capture callbacks, G-blending and MCTF refusals and readiness on the board's pipe in live
// view, each row its answer and line.
TEST(MovieActions, RefusalsAndAnswersOnThePipe) {
  mwrig::CardRig card(64 * mwrig::MiB);
  struct Row {
    const char* name;
    uint32_t cmd;
    std::function<uintptr_t()> arg;
    int32_t rc;
    const char* line;
  };
  static const uint32_t enable_bad[2] = {4, 1}, enable_mode[2] = {0, 3}, enable_empty[2] = {3, 1},
                        enable_ok[2] = {0, 2};
  static const rec_gblend_area_t area{1, 64, 64, 32, 9, 11, 0, 0, 0};
  static const rec_gblend_arg_t blend2{2, 1, {&area, nullptr, nullptr}};
  const std::vector<Row> rows = {
      {"register null", 0xBA001253, [] { return uintptr_t{0}; }, -1,
       "mw_postproc_register: impl == NULL."},
      {"register", 0xBA001253, [] { return P(reinterpret_cast<void*>(&noop_capture)); }, 0, nullptr},
      {"register 2", 0xBA001253, [] { return P(reinterpret_cast<void*>(&noop_capture)); }, 1, nullptr},
      {"register 3", 0xBA001253, [] { return P(reinterpret_cast<void*>(&noop_capture)); }, 2, nullptr},
      {"enable a slot with no function", 0xBA001254, [] { return P(enable_empty); }, -1,
       "MW_REC_ENABLE_POSTPROC_FUNC: no function in slot 3"},
      {"register 4", 0xBA001253, [] { return P(reinterpret_cast<void*>(&noop_capture)); }, 3, nullptr},
      {"register a fifth", 0xBA001253, [] { return P(reinterpret_cast<void*>(&noop_capture)); }, -1,
       "mw_postproc_register: too many postproc functions."},
      {"enable slot 4", 0xBA001254, [] { return P(enable_bad); }, -1,
       "MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID 4"},
      {"enable mode 3", 0xBA001254, [] { return P(enable_mode); }, 0,
       "MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode 3"},
      {"enable after raw", 0xBA001254, [] { return P(enable_ok); }, 0, nullptr},
      {"blend while off", 0xBA001259, [] { return P(&blend2); }, -1,
       "WARNING: Do G-blending failed! G-blending is not turned on."},
      {"blending on", 0xBA001258, [] { return uintptr_t{1}; }, 0, nullptr},
      {"blend target 2", 0xBA001259, [] { return P(&blend2); }, -1,
       "ERR: blending mode 2 in av_pipeline is not allowed!"},
      {"raw ready", 0xBA001255, [] { return uintptr_t{0}; }, -1, nullptr},
      {"still ready in live view", 0xBA00123F, [] { return uintptr_t{0}; }, 0, nullptr},
      {"mctf on at strength 0x40", 0xBA001279, [] { return uintptr_t{1}; }, 0, "TURN ON MCTF"},
      {"mctf read back", 0xBA00127B, [] { return uintptr_t{0}; }, 1, nullptr},
      {"interval picture", 0xBA001222, [] { return uintptr_t{1}; }, 0, nullptr},
  };
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_pipe(card);
    go(MW_REC_TO_PREVIEW);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      const size_t before = card.rig->board().log_tap().size();
      EXPECT_EQ(pipe_cmd(r.cmd, r.arg()), r.rc);
      const std::string tap = card.rig->board().log_tap().substr(before);
      if (r.line) {
        EXPECT_EQ(count_of(tap, r.line), 1u) << tap;
      }
    }
    go(MW_REC_TO_IDLE);
  }));
}

// A raw capture asked for outside live view changes nothing: neither the still count nor the
// image side's setting; one whose transition the pipe refuses comes back with -1 within its
// time-out.
TEST(MovieActions, RawCaptureRefusedLeavesThePipeAsItWas) {
  mwrig::CardRig card(64 * mwrig::MiB);
  struct RawArg {
    uint32_t options, addr, pitch, chroma;
  };
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_pipe(card);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    c->still_cfg->still_number = 3;
    RawArg a{0, 0, 0, 0};
    const size_t before = card.rig->board().log_tap().size();
    EXPECT_EQ(pipe_cmd(0xBA00121C, P(&a)), -1);
    EXPECT_EQ(count_of(card.rig->board().log_tap().substr(before), "STM is not in preview state"),
              1u);
    EXPECT_EQ(c->still_cfg->still_number, 3u);
    EXPECT_EQ(pipe_state(), REC_ST_MRECORD);
    go(MW_REC_TO_PREVIEW);
    // In live view a photo larger than the card: the still start refuses the transition.
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    c->still_cfg->main_w = c->still_cfg->main_h = 0xFFFF;
    const int32_t r = pipe_cmd(0xBA00121C, P(&a));
    get_tim(&t1);
    EXPECT_EQ(r, -1);
    EXPECT_LE(t1.ltime - t0.ltime, 2 * REC_WAIT_MS + 1000);
    EXPECT_EQ(pipe_state(), REC_ST_PREVIEW);
    // A second end of a raw capture deletes nothing.
    EXPECT_EQ(pipe_cmd(0xBA00121D), 0);
    EXPECT_EQ(c->main_jpeg->bits_obj, IAVOBJ_NO_ADDR);
    EXPECT_EQ(pipe_cmd(0xBA00121D), 0);
    go(MW_REC_TO_IDLE);
  }));
}

// ---- the preview processor and the automatic quality ----

TEST(PreviewProcessor, QualityOfTheSizeRatio) {
  static constexpr uint8_t Q[12] = {50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 97, 100};
  static constexpr uint16_t R[12] = {444, 481, 517, 562, 623, 704, 817, 1024, 1340, 1951, 2662, 3372};
  const std::vector<std::pair<uint32_t, uint8_t>> ratio = {
      {1024, 85}, {443, 50}, {444, 50}, {3373, 100}, {900, 82}, {3372, 100}, {0, 50}};
  for (const auto& [r, q] : ratio) EXPECT_EQ(jpeg_quality_for_ratio(r, 12, Q, R), q) << r;
  EXPECT_EQ(jpeg_predicted_size(28), 5578u);
  EXPECT_EQ(jpeg_predicted_size(0), 4489u);
  EXPECT_EQ(jpeg_predicted_size(116), 9002u);
  // A target of the predicted size is a ratio of 1024.
  EXPECT_EQ(jpeg_quality_for_size(28, 12, Q, R, 5578), 85);
}

// ---- the still picture writer ----

namespace {

// A JPEG of w x h made by cjpeg from a shaded picture.
std::vector<uint8_t> host_jpeg(const hosttest::TempDir& dir, int w, int h) {
  const std::string ppm = dir.path + "/p" + std::to_string(w) + ".ppm";
  std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data += {char(x * 255 / w), char(y * 255 / h), char(90)};
  hosttest::write_file(ppm, {data.begin(), data.end()});
  hosttest::run("cjpeg -quality 80 " + ppm + " > " + ppm + ".jpg");
  return hosttest::read_file(ppm + ".jpg");
}

// A picture laid into the object's bits area as the DSP leaves it, its descriptor published.
void put_picture(uint32_t obj, uint32_t& at, const std::vector<uint8_t>& jpeg, uint8_t type) {
  std::memcpy(dram_ptr(at), jpeg.data(), jpeg.size());
  bits_info_t d{0x1000u + type, 0, at, bits_size_flags(static_cast<uint32_t>(jpeg.size()), type)};
  iavobj_add_desc(obj, &d);
  at += (static_cast<uint32_t>(jpeg.size()) + 31) & ~31u;
}

// A 320 x 240 still with a thumbnail on the still file kind of the pipe.
mmgr_picture_setup_t still_setup(const av_private_context& c, uint32_t obj, uint8_t pictures,
                                 uint8_t op_mode) {
  mmgr_picture_setup_t s{};
  s.obj = obj;
  s.main_w = 320;
  s.main_h = 240;
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.instance = c.number;
  s.stream = c.set.kinds[0].stream;
  s.format = c.set.kinds[0].format;
  std::memcpy(s.ext, c.set.kinds[0].ext, sizeof c.set.kinds[0].ext);
  s.pictures = pictures;
  s.op_mode = op_mode;
  return s;
}

int32_t free_kb_d() { return AMP_system_cmd(0xB0000075, u'D', 0); }

// Fills drive D until `kb` KB are left (its clusters are of 1 KB).
void fill_to(int32_t kb, int n) {
  const int32_t over = free_kb_d() - kb;
  ASSERT_GE(over, 0);
  const std::u16string name = u"D:\\FILL" + std::u16string(1, char16_t(u'0' + n)) + u".BIN";
  FF_FILE* f = ff_fopen(mwrig::W(name.c_str()), mwrig::W(u"w"));
  ASSERT_NE(f, nullptr);
  static const std::vector<uint8_t> zero(64 * 1024, 0);
  for (int32_t left = over; left > 0; left -= 64) ff_fwrite(zero.data(), 1, std::min(left, 64) * 1024u, f);
  ff_fclose(f);
  ASSERT_EQ(free_kb_d(), kb);
}

av_mux_ctx* picture_context() {
  mmgr_context* list[MMGR_MARKS] = {};
  const int32_t n = mmgr_run_list(list, MMGR_MARKS);
  for (int32_t i = 0; i < n; ++i)
    if (list[i] && list[i]->type == MMGR_TYPE_PICTURE)
      return reinterpret_cast<av_mux_ctx*>(list[i]);
  return nullptr;
}

// The JPEG notice handed to a picture context as the mux manager hands it.
int32_t notice(av_mux_ctx* x) {
  mmgr_lock();
  const int32_t rc = av_rec_mux_handler(0x50000001, 2, x->base.mark_slot, 0);
  mmgr_unlock();
  return rc;
}

}  // namespace

// A capture of three pictures with two in the object writes nothing yet; once the third is there
// the file is written, and a muxer that took fewer than three still leaves all three to the
// release pass with its "remove" line.
TEST(StillPictures, TheWriterWaitsForTheWholeCaptureAndReleasesAllOfIt) {
  mwrig::CardRig card(64 * mwrig::MiB);
  hosttest::TempDir dir;
  const std::vector<uint8_t> main = host_jpeg(dir, 320, 240), thumb = host_jpeg(dir, 160, 120);
  int32_t waiting = -9, written = -9;
  uint16_t counted = 0;
  std::string remove_line;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_pipe(card);
    mwrig::record_events();
    const uint32_t obj = iavobj_create(0x100000, 0x400);
    iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, obj);  // as the JPEG encode set-up leaves it
    uint32_t at = iavobj_get_bits_base(obj);
    put_picture(obj, at, main, 5);
    put_picture(obj, at, thumb, 6);
    // The main picture with its thumbnail: the screen-nail is left to the release.
    ASSERT_EQ(mmgr_av_open_still(still_setup(*c, obj, 3, 9)), 0);
    av_mux_ctx* x = picture_context();
    ASSERT_NE(x, nullptr);
    waiting = notice(x);
    put_picture(obj, at, thumb, 6);
    const size_t before = card.rig->board().log_tap().size();
    written = notice(x);
    counted = x->base.frames.count;
    remove_line = card.rig->board().log_tap().substr(before);
    iavobj_delete(obj);
  }));
  card.rig->unmount();
  EXPECT_EQ(waiting, MMGR_FRAME_NONE) << "the third picture is not there yet";
  EXPECT_EQ(written, MMGR_FRAME_EOS) << "one still, one file";
  EXPECT_EQ(counted, 3u);
  EXPECT_EQ(count_of(remove_line, "mmgr_image_data_ready(2, "), 2u) << remove_line;
  EXPECT_EQ(count_of(remove_line, " : remove 1 frames"), 1u) << remove_line;
  const std::vector<std::string> jpgs = with(listing(card.img, "DCIM/100MEDIA"), ".JPG");
  ASSERT_EQ(jpgs.size(), 1u);
  const std::string jpg = copy_out(card, "DCIM/100MEDIA", jpgs[0]);
  EXPECT_EQ(hosttest::run("exiftool -s -s -s -ImageSize " + jpg).out, "320x240\n");
  EXPECT_EQ(hosttest::run("djpeg -ppm " + jpg + " > /dev/null").rc, 0);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// The room a still needs: its pictures' KB and 1024 KB more. With exactly that free the file is
// written; with one KB less nothing is written and the application hears of it.
TEST(StillPictures, SpaceBoundaryIsThePicturesAndAMegabyte) {
  // Clusters of 1 KB, enough of them for FAT32.
  mwrig::CardRig card(80 * mwrig::MiB, "instant", "-s 2");
  hosttest::TempDir dir;
  const std::vector<uint8_t> main = host_jpeg(dir, 320, 240), thumb = host_jpeg(dir, 160, 120);
  const auto need = static_cast<int32_t>(main.size() + thumb.size());
  std::vector<int32_t> rc;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = movie_pipe(card);
    mwrig::record_events();
    for (int k = 0; k < 3; ++k) {
      const uint32_t obj = iavobj_create(0x100000, 0x400);
      iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, obj);
      uint32_t at = iavobj_get_bits_base(obj);
      put_picture(obj, at, main, 5);
      put_picture(obj, at, thumb, 6);
      // The first capture makes the folder and its first file; the second finds one KB less
      // than its room, the third (a KB given back) exactly its room.
      if (k == 1) {
        fill_to(free_kb_d() - 1, 0);
        fill_to(need / 1024 + 1024 - 1, 1);
      }
      if (k == 2) {
        ASSERT_EQ(ff_remove(mwrig::W(u"D:\\FILL0.BIN")), 0);
        ASSERT_EQ(free_kb_d(), need / 1024 + 1024);
      }
      ASSERT_EQ(mmgr_av_open_still(still_setup(*c, obj, 2, 9)), 0);
      av_mux_ctx* x = picture_context();
      ASSERT_NE(x, nullptr);
      rc.push_back(notice(x));
      mmgr_lock();
      av_mux_close(&x->base);
      mmgr_unlock();
      iavobj_delete(obj);
    }
  }));
  card.rig->unmount();
  EXPECT_EQ(rc, (std::vector<int32_t>{MMGR_FRAME_EOS, MMGR_PIC_NO_SPACE, MMGR_FRAME_EOS}));
  EXPECT_EQ(mwrig::count_event(MMGR_EV_NO_SPACE), 1u);
  EXPECT_EQ(with(listing(card.img, "DCIM/100MEDIA"), ".JPG").size(), 2u);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- the preview processor ----

namespace {

std::atomic<int> frames_seen{0};
preview_proc_info last_info{};
void count_frame(preview_proc_info* info) {
  last_info = *info;
  ++frames_seen;
}
void other_frame(preview_proc_info*) {}

}  // namespace

// Registration by table (null, four slots, a fifth refused; enabling a slot with no function
// refused), then a registered function runs once per encoded frame while enabled and never
// before, with the encode picture and the preview window.
TEST(PreviewProcessor, FunctionsRunOnEveryEncodedFrameOnceEnabled) {
  mwrig::CardRig card(64 * mwrig::MiB);
  static const preview_proc_impl counting{count_frame}, other{other_frame};
  struct Row {
    const char* name;
    uint32_t cmd;
    uintptr_t arg;
    int32_t rc;
    const char* line;
  };
  static const uint32_t enable_empty[2] = {1, 1}, enable_bad[2] = {4, 1}, enable_0[2] = {0, 1},
                        disable_0[2] = {0, 0};
  const std::vector<Row> rows = {
      {"null", 0xBA00126C, 0, -1, "qova_preview_proc_register: impl == NULL."},
      {"first", 0xBA00126C, P(&counting), 0, "qova_preview_proc_register 0 "},
      {"enable a slot with no function", 0xBA00126D, P(enable_empty), -1,
       "prevproc_enable: slot 1 has no function"},
      {"slot 4", 0xBA00126D, P(enable_bad), -1,
       "MW_REC_ENABLE_PREVIEW_PROC_FUNC: Unknown postproc ID 4"},
      {"second", 0xBA00126C, P(&other), 1, nullptr},
      {"third", 0xBA00126C, P(&other), 2, nullptr},
      {"fourth", 0xBA00126C, P(&other), 3, nullptr},
      {"fifth", 0xBA00126C, P(&other), -1, "qova_preview_proc_register: too many postproc functions."},
  };
  int before_enable = -1, while_enabled = -1, after_disable = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_pipe(card);
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      const size_t at = card.rig->board().log_tap().size();
      EXPECT_EQ(AMP_recorder_cmd(r.cmd, 0, r.arg), r.rc);
      const std::string tap = card.rig->board().log_tap().substr(at);
      if (r.line) {
        EXPECT_EQ(count_of(tap, r.line), 1u) << tap;
      }
      EXPECT_EQ(count_of(tap, "qova_preview_proc_register ") + 0u,
                r.cmd == 0xBA00126C ? 1u : 0u) << tap;
    }
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(500);
    before_enable = frames_seen.load();
    EXPECT_EQ(AMP_recorder_cmd(0xBA00126D, 0, P(enable_0)), 0);
    dly_tsk(1000);
    EXPECT_EQ(AMP_recorder_cmd(0xBA00126D, 0, P(disable_0)), 0);
    while_enabled = frames_seen.load();
    dly_tsk(300);
    after_disable = frames_seen.load();
    EXPECT_EQ(prevproc_any_enabled(), 0);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(before_enable, 0);
  EXPECT_GE(while_enabled, 20) << "about 30 frames a second";
  EXPECT_LE(while_enabled, 40);
  EXPECT_LE(after_disable - while_enabled, 1);
  EXPECT_NE(last_info.enc_y, 0u);
  EXPECT_NE(last_info.enc_pitch, 0u);
}

// A fade to black asked for while recording: the luma of the decoded pictures falls over the
// fade's length and the last pictures are black.
TEST(MovieActions, FadeOutRampsTheLumaDownInTheMovie) {
  mwrig::CardRig card(64 * mwrig::MiB);
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_pipe(card);
    const rec_pair_arg out{0, 1000};  // to gain 0 over a second
    EXPECT_EQ(pipe_cmd(0xBA001218, P(&out)), 0);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(500);
    EXPECT_EQ(pipe_cmd(0xBA001219, 2), 0);
    dly_tsk(1500);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  std::vector<std::string> movies = with(listing(card.img, "DCIM/100MEDIA"), ".MP4");
  ASSERT_FALSE(movies.empty());
  std::sort(movies.begin(), movies.end());
  const std::string movie = copy_out(card, "DCIM/100MEDIA", movies[0]);
  const std::string stats = hosttest::run(
      "ffmpeg -v error -i " + movie + " -vf signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- "
      "-f null - 2>&1").out;
  std::vector<double> yavg;
  for (size_t at = 0; (at = stats.find("YAVG=", at)) != std::string::npos; at += 5)
    yavg.push_back(std::atof(stats.c_str() + at + 5));
  ASSERT_GE(yavg.size(), 30u) << stats.substr(0, 400);
  const double first = yavg[5], last = yavg.back();
  EXPECT_GT(first, 40.0);
  EXPECT_LT(last, 30.0) << "black at the end (the frame stamp stays)";
  EXPECT_GT(first - last, 20.0);
  // Somewhere between, the luma steps down over many pictures, not at once.
  size_t falling = 0;
  for (size_t i = 1; i < yavg.size(); ++i)
    if (yavg[i] < yavg[i - 1] - 0.5) ++falling;
  EXPECT_GE(falling, 10u);
}

namespace {

// A white box over a sixteenth of the encode picture, a quarter in from its top left corner.
constexpr uint8_t BOX_LUMA = 235;
struct Box {
  int x, y, w, h;
};
Box box_of(int w, int h) { return {(w / 4) & ~15, (h / 4) & ~15, (w / 4) & ~15, (h / 4) & ~15}; }
std::atomic<int> boxes_painted{0};
void paint_box(preview_proc_info* in) {
  // Between recordings the encode picture is not there (no address).
  if (in->enc_y == 0xdeadbeefu || !in->enc_pitch || in->enc_uv <= in->enc_y) return;
  const int w = static_cast<int>(in->enc_pitch), h = static_cast<int>((in->enc_uv - in->enc_y) / in->enc_pitch);
  const Box b = box_of(w, h);
  auto* y = static_cast<uint8_t*>(dram_ptr(in->enc_y));
  for (int r = b.y; r < b.y + b.h; ++r) std::memset(y + size_t(r) * w + b.x, BOX_LUMA, size_t(b.w));
  ++boxes_painted;
}

// The lowest and mean luma of the box's inside in every picture of a movie.
struct BoxStats {
  std::vector<double> ymin, yavg;
};
BoxStats box_stats(const std::string& movie, int w, int h) {
  const Box b = box_of(w, h);
  const int m = 4;  // clear of the box's edges, where the coding blurs it
  const std::string crop = "crop=" + std::to_string(b.w - 2 * m) + ":" + std::to_string(b.h - 2 * m) + ":" +
                           std::to_string(b.x + m) + ":" + std::to_string(b.y + m);
  const std::string out = hosttest::run("ffmpeg -v error -i " + movie + " -vf " + crop +
                                        ",signalstats,metadata=print:file=- -f null - 2>&1").out;
  BoxStats st;
  for (size_t at = 0; (at = out.find("signalstats.YMIN=", at)) != std::string::npos; at += 17)
    st.ymin.push_back(std::atof(out.c_str() + at + 17));
  for (size_t at = 0; (at = out.find("signalstats.YAVG=", at)) != std::string::npos; at += 17)
    st.yavg.push_back(std::atof(out.c_str() + at + 17));
  return st;
}

}  // namespace

// What a registered function paints into the encode picture is what the DSP codes: a recording
// made before the function is enabled has no box; one made while it is enabled has the box in
// every picture, at its place.
TEST(PreviewProcessor, APaintedBoxIsInEveryRecordedPicture) {
  mwrig::CardRig card(64 * mwrig::MiB);
  static const preview_proc_impl painter{paint_box};
  static const uint32_t enable_0[2] = {0, 1}, disable_0[2] = {0, 0};
  int painted_before = -1;
  ASSERT_TRUE(card.rig->on_task([&] {
    movie_pipe(card);
    EXPECT_EQ(AMP_recorder_cmd(0xBA00126C, 0, P(&painter)), 0);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(1000);
    go(MW_REC_TO_PREVIEW);
    painted_before = boxes_painted.load();
    EXPECT_EQ(AMP_recorder_cmd(0xBA00126D, 0, P(enable_0)), 0);
    dly_tsk(1100);  // the processor wakes from its idle second
    go(MW_REC_TO_MRECORD);
    dly_tsk(1000);
    go(MW_REC_TO_PREVIEW);
    EXPECT_EQ(AMP_recorder_cmd(0xBA00126D, 0, P(disable_0)), 0);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  EXPECT_EQ(painted_before, 0);
  EXPECT_GE(boxes_painted.load(), 25);
  std::vector<std::string> movies = with(listing(card.img, "DCIM/100MEDIA"), ".MP4");
  ASSERT_EQ(movies.size(), 4u) << "two recordings, each with its main and second stream";
  std::sort(movies.begin(), movies.end());
  // The main streams: the larger pictures, in the order of their names.
  std::vector<std::pair<std::string, std::pair<int, int>>> all, mains;
  int widest = 0;
  for (const std::string& name : movies) {
    const std::string movie = copy_out(card, "DCIM/100MEDIA", name);
    const std::string size = probe(movie, "-select_streams v -show_entries stream=width,height");
    const int w = std::atoi(field(size, "width").c_str()), h = std::atoi(field(size, "height").c_str());
    all.push_back({movie, {w, h}});
    widest = std::max(widest, w);
  }
  for (const auto& m : all)
    if (m.second.first == widest) mains.push_back(m);
  ASSERT_EQ(mains.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "before enabling" : "enabled");
    const auto& [movie, wh] = mains[i];
    EXPECT_EQ(judge(movie).decode, "");
    const BoxStats st = box_stats(movie, wh.first, wh.second);
    ASSERT_GE(st.ymin.size(), 20u) << movie;
    size_t boxed = 0;
    for (size_t f = 0; f < st.ymin.size(); ++f)
      if (st.ymin[f] >= BOX_LUMA - 20 && st.yavg[f] >= BOX_LUMA - 8) ++boxed;
    if (i == 0) EXPECT_EQ(boxed, 0u) << "the scene, not the box";
    else EXPECT_EQ(boxed, st.ymin.size()) << "the box in every picture: first " << st.ymin.front() << " last " << st.ymin.back();
  }
}

// A photo from live view, as the shutter takes it: the pipe goes to still capture, and the
// image manager's still sequence (played here by the test: this rig's image manager is a
// stand-in) sends the capture command; the DSP takes the picture, its notices run the pipe's
// still stages, the still context writes the JPEG into the DCF folder and the pipe is back in
// live view.
void shutter_press(uint32_t interval, size_t photos);

TEST(StillPictures, AShutterPressInLiveViewIsAPhotoInTheFolder) { shutter_press(0, 1); }

// With interval capture on, the still's finish goes on with the next picture at once: the live
// picture the still left is coded into a second photo.
TEST(StillPictures, WithIntervalCaptureTheStillFinishTakesTheNextPicture) { shutter_press(1, 2); }

// The movie pipe taking 1280 x 720 stills of one picture, without quick view, into a capture
// buffer of 4 MB.
av_private_context* still_pipe(mwrig::CardRig& card) {
  av_private_context* c = movie_pipe(card);
  c->still_cfg->main_w = 1280;
  c->still_cfg->main_h = 720;
  c->still_cfg->still_number = 1;
  c->quickview = 0;
  const rec_bs_size_arg bs{3, 4u << 20, 1u << 20, 0x2000, 0, 0, 0};
  EXPECT_GE(pipe_cmd(0xBA001261, P(&bs)), 0);
  return c;
}

void shutter_press(uint32_t interval, size_t photos) {
  mwrig::CardRig card(64 * mwrig::MiB);
  int32_t rc = -9;
  uint8_t during = 0xFF, after = 0xFF;
  std::string posted;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = still_pipe(card);
    AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002004, interval);
    go(MW_REC_TO_PREVIEW);
    mwrig::record_events();
    go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    during = c->state;
    const uint32_t press[2] = {0, 0};
    rc = pipe_cmd(0xBA00122C, P(press));
    for (int i = 0; i < 300 && c->state != REC_ST_PREVIEW; ++i) dly_tsk(10);
    after = c->state;
    dly_tsk(300);
    for (const uint32_t w : mwrig::events) posted += (posted.empty() ? "" : " ") + std::to_string(w);
    go(MW_REC_TO_IDLE);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  const std::string tail = tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  EXPECT_EQ(during, REC_ST_STILL_CAPTURE);
  // Still capture, then the still finish (0x40030007) back to live view.
  EXPECT_EQ(posted.substr(0, 2), "4 ") << posted;
  EXPECT_NE(posted.find(std::to_string(0x40030007u)), std::string::npos) << posted;
  EXPECT_NE(posted.find(" 1", posted.find(std::to_string(0x40030007u))), std::string::npos)
      << "live view posted after the finish: " << posted;
  EXPECT_EQ(rc, 0) << tail;
  EXPECT_EQ(after, REC_ST_PREVIEW) << tail;
  std::vector<std::string> jpgs = with(listing(card.img, "DCIM/100MEDIA"), ".JPG");
  ASSERT_EQ(jpgs.size(), photos) << tail;
  std::sort(jpgs.begin(), jpgs.end());
  for (size_t i = 1; i < jpgs.size(); ++i) {
    const std::string next = copy_out(card, "DCIM/100MEDIA", jpgs[i]);
    EXPECT_EQ(hosttest::run("djpeg -ppm " + next + " > " + next + ".ppm").rc, 0);
    EXPECT_NE(hosttest::run("exiftool -s -s -s -FileType " + next).out.find("JPEG"), std::string::npos);
  }
  const std::string jpg = copy_out(card, "DCIM/100MEDIA", jpgs[0]);
  const std::string e = hosttest::run("exiftool -s -s -s -FileType -ImageSize -ExifVersion "
                                      "-ThumbnailImage " + jpg).out;
  EXPECT_NE(e.find("JPEG\n"), std::string::npos) << e;
  EXPECT_NE(e.find("1280x720"), std::string::npos) << "the still's main size: " << e;
  EXPECT_NE(e.find("0221"), std::string::npos) << e;
  EXPECT_NE(e.find("Binary data"), std::string::npos) << "an embedded thumbnail: " << e;
  const hosttest::Cmd d = hosttest::run("djpeg -ppm " + jpg + " > " + jpg + ".ppm");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.out, "");
  EXPECT_GE(jpeg_stamp(jpg, 1280, 720), 0) << "a picture of the scene";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- the still stages' own photos ----

namespace {

// A white box over the raw picture's luma, from a quarter to half its width and height.
std::atomic<int> raw_boxes{0};
void paint_raw_box(void* still) {
  const auto& pic = *static_cast<const rec_picture_t*>(still);
  auto* y = static_cast<uint8_t*>(dram_ptr(pic.y));
  for (int r = pic.h / 4; r < pic.h / 2; ++r)
    std::memset(y + size_t(r) * pic.pitch + pic.w / 4, BOX_LUMA, size_t(pic.w / 4));
  ++raw_boxes;
}

// The mean luma of that box in a JPEG of w x h (djpeg's grey picture).
double raw_box_mean(const std::string& file, int w, int h) {
  const std::string pgm = file + ".box.pgm";
  if (hosttest::run("djpeg -grayscale -pnm " + file + " > " + pgm).rc != 0) return -1;
  const std::vector<uint8_t> g = hosttest::read_file(pgm);
  const size_t n = static_cast<size_t>(w) * h;
  if (g.size() < n) return -1;
  const uint8_t* px = g.data() + (g.size() - n);
  double sum = 0;
  int count = 0;
  for (int r = h / 4 + 4; r < h / 2 - 4; ++r)
    for (int c = w / 4 + 4; c < w / 2 - 4; ++c, ++count) sum += px[size_t(r) * w + c];
  return count ? sum / count : -1;
}

// Where the raw stage's picture lay: its address, the DSP's raw picture and the capture's
// buffer (first and last byte).
struct RawSeen {
  std::atomic<uint32_t> coded{0}, dsp{0}, lo{0}, hi{0};
} raw_seen;
void note_raw_address(void* still) {
  raw_seen.coded = static_cast<const rec_picture_t*>(still)->y;
  raw_seen.dsp = iav_get_raw_pic_addr();
  const uint32_t obj = mw_av_rec_instance(0)->main_jpeg->bits_obj;
  raw_seen.lo = iavobj_get_bits_base(obj);
  raw_seen.hi = iavobj_get_bits_limit(obj);
}

// The panel's video layer switched on (+) and off (-), as the display manager tells it.
std::string layer_steps;
void layer_on(uint32_t ch) { layer_steps += ch == 0 ? "+" : ""; }
void layer_off(uint32_t ch) { layer_steps += ch == 0 ? "-" : ""; }
const d1_listener_t LAYER_ON{nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, layer_on, 1, 0, 0};
const d1_listener_t LAYER_OFF{nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, layer_off, 0, 1, 0};

}  // namespace

// Shutter presses in live view, one after another on one card, by capture kind and the DSP's
// output_select: a capture asked for its raw and YUV pictures alone codes no JPEG of its own, so
// a kind that codes nothing from memory leaves no photo; the raw stage codes the raw picture as
// its callbacks left it (kind 1: the main picture alone), the YUV stage its encode picture, each
// into a photo of its own beside the capture's. A capture into memory (encode type 0xA0, with
// quick view, so that its frames stay in its buffer) has its raw stage code the frame that
// buffer holds (this DSP's JPEG) instead of the DSP's raw picture. On the panel, a quick view's
// capture switches the video layer off, the YUV stage switches it on once its coding has begun,
// and the finish holds it off while live view comes back, then shows live view. The pipe is
// back in live view after each.
TEST(StillPictures, TheStillStagesWriteTheirOwnPhotos) {
  struct Press {
    uint8_t kind, select;
    uint32_t encode_type;
    uint8_t quickview;
    bool raw_box;  // a raw-stage function paints the raw picture
    // The photos the press writes, in order: with a thumbnail, and with the box.
    std::vector<std::pair<bool, bool>> photos;
    const char* layer;  // the video layer's steps on the panel
  };
  const Press presses[] = {
      {5, 3, 1, 0, false, {}, "-+"},
      {1, 3, 1, 0, true, {{false, true}}, "-+"},
      {2, 3, 1, 0, false, {{true, false}}, "+-+"},
      {3, 7, 1, 0, false, {{true, false}, {true, false}, {true, false}}, "+-+"},
      {1, 7, 0xA0, 1, false, {{false, false}}, "-+"},
  };
  mwrig::CardRig card(64 * mwrig::MiB);
  std::vector<uint8_t> back;
  std::vector<std::string> layers;
  int32_t dsp_free = -1, dsp_free_after = -2;
  ASSERT_TRUE(card.rig->on_task([&] {
    av_private_context* c = still_pipe(card);
    mwboard::panel_power_on();
    const d1_vout_key_t lcd{D1_DEV_LCD, LCD_MODE_320, 0, 0};
    EXPECT_EQ(AMP_display_cmd(D1_CONFIG_VOUT, 0, P(&lcd)), 0);
    EXPECT_EQ(AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO), 0);
    EXPECT_EQ(AMP_display_cmd(D1_ADD_LISTENER, P(&LAYER_ON), 0), 0);
    EXPECT_EQ(AMP_display_cmd(D1_ADD_LISTENER, P(&LAYER_OFF), 0), 0);
    EXPECT_EQ(pipe_cmd(0xBA001253, P(reinterpret_cast<void*>(&paint_raw_box))), 0);
    EXPECT_EQ(pipe_cmd(0xBA001253, P(reinterpret_cast<void*>(&note_raw_address))), 1);
    dsp_free = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
    go(MW_REC_TO_PREVIEW);
    for (const Press& p : presses) {
      const uint32_t paint[2] = {0, p.raw_box ? 2u : 0u};
      EXPECT_EQ(pipe_cmd(0xBA001254, P(paint)), 0);
      const uint32_t note[2] = {1, p.encode_type == 1 ? 0u : 2u};
      EXPECT_EQ(pipe_cmd(0xBA001254, P(note)), 0);
      c->still_cfg->kind = p.kind;
      c->encode_type = p.encode_type;
      c->quickview = p.quickview;
      layer_steps.clear();
      go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
      const uint32_t press[2] = {0, p.select};
      EXPECT_EQ(pipe_cmd(0xBA00122C, P(press)), 0);
      for (int i = 0; i < 300 && c->state != REC_ST_PREVIEW; ++i) dly_tsk(10);
      back.push_back(c->state);
      dly_tsk(300);  // the last photo written
      layers.push_back(layer_steps);
    }
    c->encode_type = 1;
    c->quickview = 0;
    AMP_display_cmd(D1_REMOVE_LISTENER, P(&LAYER_ON), 0);
    AMP_display_cmd(D1_REMOVE_LISTENER, P(&LAYER_OFF), 0);
    go(MW_REC_TO_IDLE);
    dsp_free_after = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
  }));
  card.rig->unmount();
  const std::string tap = card.rig->board().log_tap();
  const std::string tail = tap.substr(tap.size() > 4000 ? tap.size() - 4000 : 0);
  EXPECT_EQ(back, std::vector<uint8_t>(std::size(presses), REC_ST_PREVIEW)) << tail;
  // No stage waited on a busy DSP or a picture that never came, nor a capture on the mux.
  EXPECT_EQ(count_of(tap, "REC_state:"), 0u) << tail;
  EXPECT_EQ(count_of(tap, "timeout waiting"), 0u) << tail;
  EXPECT_EQ(raw_boxes.load(), 1);
  for (size_t i = 0; i < std::size(presses) && i < layers.size(); ++i)
    EXPECT_EQ(layers[i], presses[i].layer) << "press " << i;
  // The capture into memory coded the frame its buffer holds, not the DSP's raw picture.
  EXPECT_NE(raw_seen.coded.load(), 0u);
  EXPECT_NE(raw_seen.coded.load(), raw_seen.dsp.load());
  EXPECT_GE(raw_seen.coded.load(), raw_seen.lo.load());
  EXPECT_LE(raw_seen.coded.load(), raw_seen.hi.load());
  // Every capture's and stage's picture object given back: stills go on for as long as the
  // card takes them (the capture's once stayed, and the eighth still found no memory).
  EXPECT_EQ(dsp_free_after, dsp_free);
  std::vector<std::pair<bool, bool>> want;
  for (const Press& p : presses) want.insert(want.end(), p.photos.begin(), p.photos.end());
  std::vector<std::string> jpgs = with(listing(card.img, "DCIM/100MEDIA"), ".JPG");
  ASSERT_EQ(jpgs.size(), want.size()) << tail;
  std::sort(jpgs.begin(), jpgs.end());
  for (size_t i = 0; i < jpgs.size(); ++i) {
    SCOPED_TRACE(jpgs[i]);
    const std::string f = copy_out(card, "DCIM/100MEDIA", jpgs[i]);
    const std::string e =
        hosttest::run("exiftool -s -s -s -FileType -ImageSize -ThumbnailImage " + f).out;
    EXPECT_NE(e.find("JPEG\n1280x720\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("Binary data") != std::string::npos, want[i].first) << e;
    const hosttest::Cmd d = hosttest::run("djpeg -ppm " + f + " > " + f + ".ppm");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, "");
    const double box = raw_box_mean(f, 1280, 720);
    if (want[i].second) EXPECT_GT(box, BOX_LUMA - 12) << "the raw stage's painting";
    else EXPECT_LT(box, BOX_LUMA - 40) << "the scene";
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}
