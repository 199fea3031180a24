// The still-camera ("dsc_type") and camcorder ("dv_type") variants through the run command, each
// booted on the battery with a preference block stored on its chip beforehand: live view, movies
// paused, in time lapse and from pre-recording, photos, the keys of the high-resolution modes.
// The card is judged by mtools, ffprobe, ffmpeg, exiftool and djpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_prefs.h"
#include "host.h"
#include "sim/video.h"
#include "vireo/app_pref.h"

namespace {

using hosttest::run;

constexpr uint16_t P_TIME_LAPSE = 0x11, P_FACE = 0x4A;

struct Variant {
  hosttest::TempDir dir;
  hosttest::Cmd cmd;
  std::string extra;  // more options of the run command, beside those `go` is given

  // Boots `type` with the reset preferences, start mode 1 and what `more` changes.
  const hosttest::Cmd& go(const std::string& type, const std::string& until,
                          const std::string& scenario, void (*more)(USER_PREF&) = nullptr,
                          const std::string& card_size = "256M", const std::string& options = "") {
    USER_PREF p{USER_PREF_DEFAULT};
    app_pref_apply_reset_values(p);
    p.set8(PREF_START_MODE, 1);
    if (more) more(p);
    e2e_prefs::store_prefs(dir / "nand.img", p);
    const std::string scn = dir / "s.scn";
    hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
    cmd = run(std::string(CARDV_BINARY) + " --cmdline 'mmc8=disable vireo=" + type +
              " vireo=dcf_type_cardv' --until " + until + " --scenario " + scn + " --nand " +
              (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=" + card_size +
              " --rtc " + (dir / "rtc") + " --console none " + extra + " " + options + " 2>&1");
    EXPECT_EQ(cmd.rc, 0) << tail();
    return cmd;
  }
  std::string tail() const {
    return cmd.out.substr(cmd.out.size() > 3000 ? cmd.out.size() - 3000 : 0);
  }
  std::string part() { return hosttest::card_volume(dir / "card.img", dir / "part.img"); }
  // The files of the DCF folder with `ext`, copied out.
  std::vector<std::string> files(const std::string& ext) {
    const std::string p = part();
    std::istringstream in(run("mdir -b -i " + p + " ::/DCIM/100MEDIA").out);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const std::string name = line.substr(line.rfind('/') + 1);
      if (name.size() < 4 || name.substr(name.size() - 4) != ext) continue;
      const std::string f = dir / name;
      run("mcopy -n -i " + p + " ::/DCIM/100MEDIA/" + name + " " + f);
      out.push_back(f);
    }
    return out;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = cmd.out.find(text); at != std::string::npos; at = cmd.out.find(text, at + 1))
      ++n;
    return n;
  }
};

double duration(const std::string& f) {
  return std::atof(
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).out.c_str());
}
void decodes_whole(const std::string& f) {
  EXPECT_EQ(run("ffmpeg -v error -i " + f + " -f null - 2>&1").out, "") << f;
}

// The luma planes of a movie's pictures, 720 x 480 each.
constexpr int SD_W = 720, SD_H = 480;
std::vector<std::vector<uint8_t>> sd_pictures(const std::string& f) {
  const std::string raw = f + ".gray";
  run("ffmpeg -v error -i " + f + " -f rawvideo -pix_fmt gray -y " + raw);
  const std::vector<uint8_t> all = hosttest::read_file(raw);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + SD_W * SD_H <= all.size(); at += SD_W * SD_H)
    out.emplace_back(all.begin() + static_cast<long>(at),
                     all.begin() + static_cast<long>(at + SD_W * SD_H));
  return out;
}

// The width of the dark square in the middle of the scene, on the picture's middle row.
int middle_square_width(const std::vector<uint8_t>& y) {
  const uint8_t* row = y.data() + SD_W * (SD_H / 2);
  int l = SD_W / 2, r = SD_W / 2;
  while (l > 0 && row[l - 1] < 110) --l;
  while (r < SD_W - 1 && row[r + 1] < 110) ++r;
  return r - l + 1;
}

}  // namespace

// Each variant comes up in its own recorder and reaches live view; REC then records a movie the
// outside tools read.
TEST(Variants, EachBootsIntoItsOwnRecorderAndRecords) {
  for (const char* type : {"dsc_type", "dv_type"}) {
    SCOPED_TRACE(type);
    Variant v;
    const std::string png = v.dir / "live.png";
    v.go(type, "24s", "10s capture panel " + png + "\n12s key REC\n18s key REC\n");
    // Live view with the recorder's icons over it: many colours, not a blank panel.
    EXPECT_GT(std::atoi(run("identify -format %k " + png).out.c_str()), 200);
    const std::string app = std::string(type) == "dsc_type" ? "(21)" : "(22)";
    EXPECT_NE(v.cmd.out.find("Recorder " + app + " start"), std::string::npos);
    EXPECT_NE(v.cmd.out.find("Vireo boot to preview"), std::string::npos) << v.tail();
    EXPECT_NE(v.cmd.out.find("rec_video: record"), std::string::npos);
    const auto movies = v.files(".MP4");
    ASSERT_EQ(movies.size(), 1u) << v.tail();
    EXPECT_NEAR(duration(movies[0]), 6.0, 0.5);
    decodes_whole(movies[0]);
  }
}

// Paused twice for three seconds each in an 18-second span: the movie is six seconds shorter and
// decodes whole; the time drawn at each pause is the recorder's milliseconds rounded.
TEST(Variants, PausedTwiceIsShorterByThePauses) {
  Variant v;
  v.go("dv_type", "34s",
       "12s key REC\n15s key R\n18s key R\n21s key R\n24s key R\n30s key REC\n");
  ASSERT_EQ(v.count("rec pause at "), 2u) << v.tail();
  for (size_t at = v.cmd.out.find("rec pause at "); at != std::string::npos;
       at = v.cmd.out.find("rec pause at ", at + 1)) {
    const long ms = std::atol(v.cmd.out.c_str() + at + 13);
    const size_t comma = v.cmd.out.find(", ", at);
    const long s = (ms + 500) / 1000;
    char want[48];
    std::snprintf(want, sizeof want, "%02ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    EXPECT_EQ(v.cmd.out.substr(comma + 2, 8), want);
  }
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u);
  // The span between the keys less the pauses, within the keys' latency; to a frame what the
  // recorder reports at its end.
  const double d = duration(movies[0]);
  EXPECT_NEAR(d, 12.0, 0.3);
  const size_t end = v.cmd.out.find("MMGR End [0]:");
  ASSERT_NE(end, std::string::npos);
  const size_t at = v.cmd.out.find("duration=", end);
  EXPECT_NEAR(d, std::atof(v.cmd.out.c_str() + at + 9) / 1000, 1.0 / 30);
  decodes_whole(movies[0]);
}

// Time lapse 1, 2 and 3: each tick asks for one picture and adds 1, 5 or 30 seconds to the
// recorded time; R does not pause; the movie decodes whole.
TEST(Variants, TimeLapseTakesAPictureATick) {
  struct Case {
    uint8_t lapse;
    const char* until;
    const char* scenario;
    uint32_t step;
  };
  const Case cases[] = {
      {1, "24s", "12s key REC\n15s key R\n20s key REC\n", 1},
      {2, "32s", "12s key REC\n29s key REC\n", 5},
      {3, "50s", "12s key REC\n46s key REC\n", 30},
      // Long enough that coding every frame would have filled the encoder's descriptors.
      {3, "84s", "12s key REC\n80s key REC\n", 30},
  };
  static uint8_t lapse;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.lapse));
    lapse = c.lapse;
    Variant v;
    v.go("dsc_type", c.until, c.scenario, [](USER_PREF& p) { p.set8(P_TIME_LAPSE, lapse); });
    const size_t ticks = v.count("time lapse picture");
    EXPECT_GE(ticks, 1u) << v.tail();
    const size_t last = v.cmd.out.rfind("time lapse picture ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(std::atol(v.cmd.out.c_str() + last + 19), long(ticks * c.step));
    if (c.lapse == 1) {
      EXPECT_NE(v.cmd.out.find("Time lapse doesn't support pause/resume."), std::string::npos);
    }
    EXPECT_EQ(v.count("rec pause at"), 0u);
    const auto movies = v.files(".MP4");
    ASSERT_EQ(movies.size(), 1u) << v.tail();
    // One coded picture per tick, and the one the recording starts with.
    const std::string frames = run("ffprobe -v error -count_frames -select_streams v:0 "
                                   "-show_entries stream=nb_read_frames -of csv=p=0 " +
                                   movies[0]).out;
    EXPECT_EQ(std::atol(frames.c_str()), long(ticks + 1)) << frames;
    decodes_whole(movies[0]);
  }
}

// Pre-recording: REC keeps the last seconds, the next REC records a movie that starts with them;
// SET in pre-recording returns to live view and leaves no file.
TEST(Variants, PrerecordingGivesTheMovieItsBufferedSeconds) {
  {
    Variant v;
    v.go("dsc_type", "30s", "12s key REC\n20s key REC\n25s key REC\n",
         [](USER_PREF& p) { p.set8(PREF_PRE_RECORD, 1); });
    const auto movies = v.files(".MP4");
    ASSERT_EQ(movies.size(), 1u) << v.tail();
    // Five seconds recorded after the second REC and what the buffer held before it.
    EXPECT_GT(duration(movies[0]), 6.0);
    decodes_whole(movies[0]);
  }
  {
    Variant v;
    v.go("dv_type", "24s", "12s key REC\n16s key SET\n",
         [](USER_PREF& p) { p.set8(PREF_PRE_RECORD, 1); });
    EXPECT_TRUE(v.files(".MP4").empty()) << v.tail();
    EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
  }
}

// Above resolution 25 the photo and zoom keys do nothing; a REC during the self-timer's
// countdown cancels it and records at once; R pauses. Paused two of the nine seconds recorded, the
// movie lasts seven.
TEST(Variants, HighResolutionKeys) {
  Variant v;
  v.go("dv_type", "30s",
       "12s console t app hmi 0xFFFE000D\\r\n13s console t app hmi 0xFFFE000E\\r\n"
       "13500ms console t app hmi 0xFFFE0008\\r\n14s key L\n15s key REC\n17s key REC\n"
       "20s key R\n22s key R\n26s key REC\n",
       [](USER_PREF& p) { p.set32(PREF_VIDEO_RES, 26); });
  EXPECT_EQ(v.count("rec_video: record"), 1u) << v.tail();
  EXPECT_EQ(v.count("capture"), 0u);
  EXPECT_EQ(v.count("rec pause at"), 1u);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  EXPECT_NEAR(duration(movies[0]), 7.0, 0.4);
  decodes_whole(movies[0]);
}

// The still camera's shutter: the half press arms, the full press takes a picture the outside
// tools read; a movie recorded afterwards decodes whole.
TEST(Variants, ShutterTakesAPhoto) {
  Variant v;
  v.go("dsc_type", "26s",
       "12s console t app hmi 0xFFFE000D\\r\n13s console t app hmi 0xFFFE000E\\r\n"
       "17s key REC\n22s key REC\n");
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), 1u) << v.tail();
  EXPECT_EQ(run("exiftool -s -s -s -FileType " + photos[0]).out, "JPEG\n");
  // The picture of the live view, dated by the clock 12 s into the run.
  EXPECT_EQ(run("exiftool -s -s -s -ImageSize -DateTimeOriginal " + photos[0]).out,
            "720x480\n2014:01:01 00:00:12\n");
  EXPECT_EQ(run("djpeg -ppm " + photos[0] + " > " + photos[0] + ".ppm").rc, 0);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  decodes_whole(movies[0]);
}

// A full press while a movie records takes a picture beside it, and the movie decodes whole.
TEST(Variants, APictureDuringAMovieSitsBesideIt) {
  Variant v;
  v.go("dsc_type", "26s", "12s key REC\n16s console t app hmi 0xFFFE000E\\r\n20s key REC\n");
  EXPECT_NE(v.cmd.out.find("picture in video"), std::string::npos) << v.tail();
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), 1u) << v.tail();
  EXPECT_EQ(run("djpeg -ppm " + photos[0] + " > " + photos[0] + ".ppm").rc, 0);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u);
  decodes_whole(movies[0]);
}

// The card pulled while the still camera records: the storage error stops the recording; with
// the card back the unclosed movie is recovered and the recorder returns; the movie then decodes
// whole and the file system is clean.
TEST(Variants, AStorageErrorEndsInTheMovieRecovery) {
  Variant v;
  const std::string card = v.dir / "card.img";
  v.go("dsc_type", "45s", "12s key REC\n20s sd-remove 0\n22s sd-insert 0 " + card + "\n");
  const size_t err = v.cmd.out.find("REC: STORAGE IO ERROR");
  ASSERT_NE(err, std::string::npos) << v.tail();
  const size_t done = v.cmd.out.find("Movie recovery successful.", err);
  EXPECT_NE(done, std::string::npos) << v.tail();
  EXPECT_NE(v.cmd.out.find("mvrecover leaves to 21", done), std::string::npos);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  decodes_whole(movies[0]);
  EXPECT_GT(duration(movies[0]), 5.0);
  EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
}

// The camcorder with face detection's shot mode (preference 0x4A = 2): SNAP2 arms the shot, REC
// does nothing while it is armed, SNAP2 again disarms it, and REC then records.
TEST(Variants, CamcorderFaceShotAlternates) {
  Variant v;
  v.go("dv_type", "26s",
       "12s console t app hmi 0xFFFE000E\\r\n13s key REC\n15s console t app hmi "
       "0xFFFE000E\\r\n17s key REC\n21s key REC\n",
       [](USER_PREF& p) { p.set8(P_FACE, 2); });
  const size_t on = v.cmd.out.find("face shot on");
  const size_t off = v.cmd.out.find("face shot off");
  ASSERT_NE(on, std::string::npos) << v.tail();
  ASSERT_NE(off, std::string::npos) << v.tail();
  EXPECT_LT(on, off);
  EXPECT_EQ(v.count("rec_video: record"), 1u);
  EXPECT_GT(v.cmd.out.find("rec_video: record"), off);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  decodes_whole(movies[0]);
}

// ---- the still camera's photo application (start mode 2) ----

namespace {

void photo_mode(USER_PREF& p) { p.set8(PREF_START_MODE, 2); }

// Every photo read by exiftool at the run's date and at `size`, the photo size the menu chose,
// and decoded whole by djpeg.
void photos_read(const std::vector<std::string>& photos, const std::string& size = "1280x720") {
  for (const std::string& f : photos) {
    EXPECT_EQ(run("exiftool -s -s -s -FileType -ImageSize " + f).out, "JPEG\n" + size + "\n") << f;
    EXPECT_EQ(run("exiftool -s -s -s -DateTimeOriginal " + f).out.substr(0, 15),
              "2014:01:01 00:0")
        << f;
    EXPECT_EQ(run("djpeg -ppm " + f + " > " + f + ".ppm 2>&1").rc, 0) << f;
  }
}

// The lines of `out` that start with `text`, in order.
std::vector<std::string> lines_with(const std::string& out, const std::string& text) {
  std::vector<std::string> r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(text, 0) == 0) r.push_back(line.substr(0, line.find_last_not_of('\r') + 1));
  return r;
}

}  // namespace

// REC and the full press alike take a picture each; DOWN steps the flash mode 0, 1, 2, 0.
TEST(PhotoCapturer, RecAndTheShutterAlikeAndTheFlashSteps) {
  Variant v;
  v.go("dsc_type", "26s",
       "12s key REC\n16s console t app hmi 0xFFFE000E\\r\n20s key DOWN\n21s key DOWN\n"
       "22s key DOWN\n",
       photo_mode);
  EXPECT_NE(v.cmd.out.find("Photo capturer (25) start"), std::string::npos) << v.tail();
  EXPECT_EQ(v.count("photo_capturer: capture 1"), 2u) << v.tail();
  EXPECT_EQ(v.count("write time elapsed : "), 2u);
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), 2u) << v.tail();
  photos_read(photos);
  // The flash lines after the first three (start and the two previews).
  const auto flash = lines_with(v.cmd.out, "Flashlight mode is ");
  ASSERT_GE(flash.size(), 3u);
  const std::vector<std::string> last(flash.end() - 3, flash.end());
  EXPECT_EQ(last, (std::vector<std::string>{"Flashlight mode is AUTO", "Flashlight mode is ON",
                                            "Flashlight mode is OFF"}));
}

// A burst of three (preference 0x49 = 1) writes three pictures the outside tools read, at the
// largest photo size the menu offers.
TEST(PhotoCapturer, ABurstOfThreeWritesThreePhotos) {
  Variant v;
  v.go("dsc_type", "20s", "12s key REC\n", [](USER_PREF& p) {
    photo_mode(p);
    p.set8(PREF_BRACKETING, 1);
    p.set32(PREF_PHOTO_SIZE, 4);
  });
  EXPECT_EQ(v.count("photo_capturer: capture 3"), 1u) << v.tail();
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), 3u) << v.tail();
  photos_read(photos, "2560x1440");
}

// A card filled to within the room the recorder keeps free: REC and the full press only beep
// and show "Card Full".
TEST(PhotoCapturer, NoPictureLeftOnlyBeepsCardFull) {
  Variant v;
  v.go("dsc_type", "8s", "", photo_mode, "64M");
  const std::string part = v.part();
  std::string free_line = run("mdir -i " + part + " ::/ | grep 'bytes free'").out;
  free_line.erase(std::remove(free_line.begin(), free_line.end(), ' '), free_line.end());
  const long long free_bytes = std::atoll(free_line.c_str());
  ASSERT_GT(free_bytes, 8ll << 20) << free_line;
  const std::string fill = v.dir / "fill.bin";
  ASSERT_EQ(run("truncate -s " + std::to_string(free_bytes - (4ll << 20)) + " " + fill +
                " && mcopy -i " + part + " " + fill + " ::/FILL.BIN")
                .rc,
            0);
  ASSERT_TRUE(hosttest::put_card_volume(v.dir / "card.img", part));
  v.go("dsc_type", "18s", "12s key REC\n14s console t app hmi 0xFFFE000E\\r\n", photo_mode,
       "64M");
  EXPECT_EQ(v.count("photo_capturer: capture"), 0u) << v.tail();
  EXPECT_EQ(v.count("gui_status_msg_show  msg id = 8 "), 2u) << v.tail();
  EXPECT_TRUE(v.files(".JPG").empty());
}

// The card pulled during a burst of five ends it: the pipe returns to its live view and, with
// the card back, a photo is taken again (at the 2304 x 1296 photo size); the file system is
// clean.
TEST(PhotoCapturer, ACardPulledDuringABurstEndsIt) {
  Variant v;
  const std::string card = v.dir / "card.img";
  v.go("dsc_type", "30s",
       "12s key REC\n12150ms sd-remove 0\n16s sd-insert 0 " + card + "\n24s key REC\n",
       [](USER_PREF& p) {
         photo_mode(p);
         p.set8(PREF_BRACKETING, 2);
         p.set32(PREF_PHOTO_SIZE, 3);
       });
  EXPECT_EQ(v.count("photo_capturer: capture 5"), 2u) << v.tail();
  EXPECT_EQ(v.count("write time elapsed : "), 2u) << v.tail();
  const auto photos = v.files(".JPG");
  EXPECT_GE(photos.size(), 5u) << v.tail();
  photos_read(photos, "2304x1296");
  EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
}

// The date stamp of a photo (style 3, the reset value) sits where the still layout asked the
// DSP to blend it: that area differs from the same picture taken without the stamp, an area of
// the same size below it does not.
TEST(PhotoCapturer, TheStampSitsAtTheStillLayoutsPlace) {
  Variant stamped, plain;
  const std::string trace = stamped.dir / "dsp.txt";
  stamped.go("dsc_type", "14s", "12s key REC\n", photo_mode, "256M", "--dsp-trace " + trace);
  plain.go("dsc_type", "14s", "12s key REC\n", [](USER_PREF& p) {
    photo_mode(p);
    p.set8(PREF_STAMP, 0);
  });
  const auto a = stamped.files(".JPG"), b = plain.files(".JPG");
  ASSERT_EQ(a.size(), 1u) << stamped.tail();
  ASSERT_EQ(b.size(), 1u) << plain.tail();
  // The still's blend request: its date line's area.
  const auto blends = lines_with(run("grep -o 'osd_blend .*still_osd=1.*' " + trace).out, "osd_blend");
  ASSERT_EQ(blends.size(), 1u);
  auto field = [&](const std::string& name) {
    const size_t at = blends[0].find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atoi(blends[0].c_str() + at + name.size() + 2);
  };
  const int w = field("blend_area2_width"), h = field("blend_area2_height");
  const int x = field("blend_area2_start_x"), y = field("blend_area2_start_y");
  ASSERT_GT(w, 0);
  ASSERT_GT(h, 0);
  auto differing = [&](int top) {
    char box[64];
    std::snprintf(box, sizeof box, "%dx%d+%d+%d", w, h, x, top);
    const std::string ca = a[0] + ".crop.png", cb = b[0] + ".crop.png";
    run("convert '" + a[0] + "' -crop " + box + " +repage '" + ca + "' && convert '" + b[0] +
        "' -crop " + box + " +repage '" + cb + "'");
    return std::atol(
        run("compare -metric AE -fuzz 12% '" + ca + "' '" + cb + "' null: 2>&1").out.c_str());
  };
  EXPECT_GT(differing(y), long(w * h / 20));
  EXPECT_LT(differing(y + 4 * h), long(w * h / 200));
}

// L held zooms in and R held zooms back (digital zoom on, byte 0x65): the step each press and
// release reports climbs while L is down and falls while R is.
TEST(PhotoCapturer, LAndRMoveTheDigitalZoom) {
  Variant v;
  v.go("dsc_type", "18s", "12s key L 1s\n15s key R 1s\n", [](USER_PREF& p) {
    photo_mode(p);
    p.set8(0x65, 1);
  });
  EXPECT_EQ(v.count("start appfx_dzoom"), 4u) << v.tail();
  std::vector<long> steps;
  for (const std::string& l : lines_with(v.cmd.out, "sys_status.dz_total_steps ="))
    steps.push_back(std::atol(l.c_str() + l.find("curr_step = ") + 12));
  ASSERT_EQ(steps.size(), 4u) << v.tail();
  EXPECT_GT(steps[1], steps[0]);
  EXPECT_LT(steps[3], steps[2]);
}


// The line-in recorder (application 23) of the camcorder: without the decoder's signal REC does
// nothing; the signal watched back, REC records what comes in (720 x 480 at the source's rate,
// with the line input's sound, each picture the scene's next frame); the source taken away stops
// the movie, which decodes whole, and the panel says "No Signal"; the line-in jack out returns to
// the camcorder.
TEST(Variants, LineInRecordsTheAnalogInput) {
  Variant v;
  const std::string lost = v.dir / "lost.png";
  v.extra = "--audio-in tone:1000,0.5";
  v.go("dv_type", "44s",
       "8s console t app hmi 0x00120000\\r\n10s key REC\n11s av-in ntsc\n14s key REC\n"
       "20s av-in none\n21s capture panel " + (v.dir / "stop.png") + "\n32s capture panel " +
       lost + "\n33s av-in ntsc\n"
       "40s console t app hmi 0x00120001\\r\n",
       [](USER_PREF& p) { p.set32(PREF_VIDEO_RES, 0); });
  const std::string& out = v.cmd.out;
  const size_t source = out.find("11.000 s: an ntsc source");
  ASSERT_NE(out.find("Recorder (23) start"), std::string::npos) << v.tail();
  EXPECT_LT(out.find("illeagal signal"), source);
  EXPECT_EQ(v.count("rec_linein: record"), 1u);
  EXPECT_GT(out.find("rec_linein: signal back"), source);
  EXPECT_GT(out.find("rec_linein: record"), out.find("rec_linein: signal back"));
  const size_t gone = out.find("the AV-in source taken away");
  ASSERT_NE(gone, std::string::npos);
  // The loss stops the movie and tells the recorder within the second the signal watch takes.
  const size_t second = out.find("21.000 s: panel screen captured", gone);
  EXPECT_LT(out.find("STOP ENCODE", gone), second) << v.tail();
  EXPECT_LT(out.find("illeagal signal", gone), second);
  EXPECT_EQ(v.count("STM wait flag failed"), 0u);
  EXPECT_NE(out.find("Recorder (22) start", out.find("40.000 s")), std::string::npos) << v.tail();
  // "No Signal" in white on the cleared OSD: a handful of colours and the text's white.
  EXPECT_LT(std::atoi(run("identify -format %k " + lost).out.c_str()), 64);
  EXPECT_GT(std::atof(run("convert " + lost + " -crop 120x30+100+40 -format %[fx:maxima] info:")
                          .out.c_str()),
            0.9);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_type,width,height -of csv=p=0 " +
                movies[0]).out,
            "video,720,480\naudio\n");
  EXPECT_NEAR(duration(movies[0]), 6.0, 0.5);
  decodes_whole(movies[0]);
  // The sound is the line input's tone at half scale, not silence.
  const std::string vol =
      run("ffmpeg -i " + movies[0] + " -vn -af volumedetect -f null - 2>&1 | grep mean_volume").out;
  const size_t db = vol.find("mean_volume: ");
  ASSERT_NE(db, std::string::npos) << vol;
  EXPECT_GT(std::atof(vol.c_str() + db + 13), -15.0) << vol;
  const auto pictures = sd_pictures(movies[0]);
  ASSERT_GT(pictures.size(), 150u);
  int64_t last = -1;
  size_t steps = 0;
  for (const auto& y : pictures) {
    const int64_t n = sim::video::Scene::read_stamp(y.data(), SD_W, SD_H, SD_W);
    ASSERT_GT(n, last);
    steps += last >= 0 && n == last + 1;
    last = n;
  }
  EXPECT_GT(steps, pictures.size() * 9 / 10);
  EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
}

// The YUV zoom: 0.5x a key from 1x to exactly 3x and back to exactly 1x, each with the limit's
// line past the end; the recorder's zoom reaches the DSP, and a movie at 2x shows the scene's
// middle twice as large as one at 1x. The full press between the movies takes a picture of the
// input the outside tools read, and the recorder is back in live view for the next keys.
TEST(Variants, LineInZoomsTheInput) {
  Variant v;
  const std::string trace = v.dir / "dsp.txt";
  v.extra = "--dsp-trace " + trace;
  std::string keys;
  for (int i = 0; i < 10; ++i)
    keys += std::to_string((i < 5 ? 25000 : 25500) + 500 * i) + "ms console t app hmi " +
            (i < 5 ? "0xFFFE0008" : "0xFFFE0009") + "\\r\n";
  v.go("dv_type", "31s",
       "8s av-in ntsc\n9s console t app hmi 0x00120000\\r\n12s console t app hmi 0xFFFE0008\\r\n"
       "12500ms console t app hmi 0xFFFE0009\\r\n13s key REC\n16s key REC\n"
       "17s console t app hmi 0xFFFE000E\\r\n18s console t app hmi 0xFFFE0008\\r\n18500ms console t app hmi 0xFFFE0008\\r\n"
       "20s key REC\n23s key REC\n24s console t app hmi 0xFFFE0009\\r\n"
       "24500ms console t app hmi 0xFFFE0009\\r\n" + keys,
       [](USER_PREF& p) { p.set32(PREF_VIDEO_RES, 0); });
  EXPECT_EQ(v.count("The max yuv zoom factor is 3x now."), 1u) << v.tail();
  EXPECT_EQ(v.count("The min yuv zoom factor is 1x."), 1u);
  std::vector<long> factors;
  std::istringstream in(run("grep -o 'video_preprocessing.*zoom_factor_x=[0-9]*' " + trace +
                            " | sed 's/.*zoom_factor_x=//'").out);
  for (std::string line; std::getline(in, line);)
    // The recording at 1x before the first key sends its factor too.
    if (long f = std::atol(line.c_str());
        f && (factors.empty() ? f != 0x10000 : factors.back() != f))
      factors.push_back(f);
  EXPECT_EQ(factors, (std::vector<long>{0x18000, 0x10000, 0x18000, 0x20000, 0x18000, 0x10000,
                                        0x18000, 0x20000, 0x28000, 0x30000, 0x28000, 0x20000,
                                        0x18000, 0x10000}));
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 2u) << v.tail();
  const auto one = sd_pictures(movies[0]), two = sd_pictures(movies[1]);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  const double ratio = double(middle_square_width(two[two.size() / 2])) /
                       middle_square_width(one[one.size() / 2]);
  EXPECT_NEAR(ratio, 2.0, 0.15);
  EXPECT_EQ(v.count("[rec_line]do mjpeg"), 1u);
  EXPECT_EQ(v.count("STM wait flag failed"), 0u) << v.tail();
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), 1u) << v.tail();
  EXPECT_EQ(run("exiftool -s -s -s -FileType -ImageSize " + photos[0]).out, "JPEG\n720x480\n");
  EXPECT_EQ(run("djpeg -ppm " + photos[0] + " > " + photos[0] + ".ppm").rc, 0);
}

// The sound recorder (application 24): no pipe of the recorder records sound alone, so REC is
// refused by the recorder with its line and nothing is written; DOWN then opens nothing.
TEST(Variants, SoundRecorderRefusesWithoutASoundPipe) {
  Variant v;
  v.go("dv_type", "16s", "10s console t app switch 24\\r\n13s key REC\n14s key DOWN\n");
  EXPECT_NE(v.cmd.out.find("Recorder (24) start"), std::string::npos) << v.tail();
  const size_t refused = v.cmd.out.find("rec_sound: the recorder has no sound pipe");
  ASSERT_NE(refused, std::string::npos) << v.tail();
  EXPECT_NE(v.cmd.out.rfind("Pipeline -1 is not active", refused), std::string::npos);
  EXPECT_EQ(v.cmd.out.find("Sound Player", refused), std::string::npos);
  EXPECT_TRUE(v.files(".AAC").empty());
  EXPECT_TRUE(v.files(".WAV").empty());
  EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
}

// The card pulled while the line-in recorder records: the storage error stops the movie; with
// the card back the movie is recovered and the recorder returns; the movie decodes whole and the
// file system is clean.
TEST(Variants, LineInCardPulledWhileRecording) {
  Variant v;
  const std::string card = v.dir / "card.img";
  v.go("dv_type", "36s",
       "8s av-in ntsc\n9s console t app hmi 0x00120000\\r\n13s key REC\n18s sd-remove 0\n"
       "20s sd-insert 0 " + card + "\n");
  const size_t err = v.cmd.out.find("REC: STORAGE IO ERROR");
  ASSERT_NE(err, std::string::npos) << v.tail();
  EXPECT_NE(v.cmd.out.find("Movie recovery successful.", err), std::string::npos) << v.tail();
  EXPECT_NE(v.cmd.out.find("mvrecover leaves to 23", err), std::string::npos);
  const auto movies = v.files(".MP4");
  ASSERT_EQ(movies.size(), 1u) << v.tail();
  decodes_whole(movies[0]);
  EXPECT_EQ(run("fsck.fat -n " + v.part()).rc, 0);
}

namespace {

// The pictures of one still-camera burst, `n` of them: DCF numbers 1 to n in order, each a JPEG
// of the live view that exiftool and ffprobe read and djpeg decodes, each a later frame of the
// scene than the one before (its frame stamp).
void burst_written(Variant& v, size_t n) {
  const auto photos = v.files(".JPG");
  ASSERT_EQ(photos.size(), n) << v.tail();
  int64_t last = -1;
  for (size_t i = 0; i < n; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "_%04zu.JPG", i + 1);
    EXPECT_NE(photos[i].find(number), std::string::npos) << photos[i];
    EXPECT_EQ(run("exiftool -s -s -s -FileType -ImageSize " + photos[i]).out, "JPEG\n720x480\n");
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                  photos[i]).out,
              "mjpeg,720,480\n");
    EXPECT_EQ(run("djpeg -ppm " + photos[i] + " > " + photos[i] + ".ppm").rc, 0);
    const auto y = sd_pictures(photos[i]);
    ASSERT_EQ(y.size(), 1u);
    const int64_t stamp = sim::video::Scene::read_stamp(y[0].data(), SD_W, SD_H, SD_W);
    EXPECT_GT(stamp, last) << photos[i];
    last = stamp;
  }
}

}  // namespace

// The still camera's burst sends the capture count to the movie pipe, which takes the live
// input's frame rate for it: the recorder goes on and the burst's three pictures are written.
TEST(Variants, TheBurstsCountKeepsTheStillCameraRunning) {
  Variant v;
  v.go("dsc_type", "20s",
       "12s console t app hmi 0xFFFE000D\\r\n13s console t app hmi 0xFFFE000E\\r\n",
       [](USER_PREF& p) { p.set8(PREF_BRACKETING, 1); });
  EXPECT_EQ(v.count("rec_dsc_video: capture 3"), 1u) << v.tail();
  EXPECT_EQ(v.count("ABORT"), 0u) << v.tail();
  burst_written(v, 3);
}

// Every burst size of the still camera writes its pictures: five (burst preference 2) and the
// capture count's two (capture mode 1), each press one capture of that many.
TEST(Variants, EachBurstSizeWritesItsPictures) {
  struct Case {
    uint8_t bracketing, capture_mode;
    size_t pictures;
  };
  for (const Case& c : {Case{2, 0, 5}, Case{0, 1, 2}}) {
    SCOPED_TRACE(c.pictures);
    Variant v;
    static Case cur;
    cur = c;
    v.go("dsc_type", "17s",
         "12s console t app hmi 0xFFFE000D\\r\n13s console t app hmi 0xFFFE000E\\r\n",
         [](USER_PREF& p) {
           p.set8(PREF_BRACKETING, cur.bracketing);
           p.set8(PREF_CAPTURE_MODE, cur.capture_mode);
         });
    EXPECT_EQ(v.count("rec_dsc_video: capture " + std::to_string(c.pictures)), 1u) << v.tail();
    burst_written(v, c.pictures);
  }
}
