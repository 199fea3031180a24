// The car recorder's screen end to end: the run command (the cable in from 0 s, as
// scripts/run.sh does) on a new card, the panel captured twice while the recorder records by
// itself and once after `key REC` has stopped it. ImageMagick judges the PNGs: the clock's text
// changes with the time while the date's stays, the REC icon shows while recording and not
// after the stop, the recorded time shows, and live view stays lit and varied under the texts.
// The pictures of the ROM file system at the start and at Power Off are judged against ffmpeg's
// decoding of the same files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "edid_gen.h"
#include "host.h"
#include "judge.h"

namespace {

using hosttest::run;

// Where the recorder's objects land on the 320 x 240 panel (the 960 x 480 layout scaled).
struct Region {
  const char* name;
  int x, y, w, h;
  std::string geometry() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};
constexpr Region REC_ICON{"REC icon", 4, 6, 24, 34};
constexpr Region REC_TIME{"recorded time", 28, 8, 108, 32};
constexpr Region CLOCK{"clock", 150, 175, 96, 28};
constexpr Region DATE{"date", 133, 203, 112, 28};

double number(const std::string& s) { return std::atof(s.c_str()); }

// The PSNR (dB) of a capture against a picture ffmpeg decoded and scaled to the capture's size;
// identical pictures answer a large value.
double psnr(const std::string& capture, const std::string& reference) {
  const hosttest::Cmd c = run("compare -metric PSNR '" + capture + "' '" + reference +
                              "' null: 2>&1");
  if (c.out.find("inf") != std::string::npos) return 100;
  return std::atof(c.out.c_str());
}

std::string decoded(const hosttest::TempDir& dir, const std::string& jpeg, const std::string& tag) {
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("ffmpeg -v error -y -i '" + jpeg +
                              "' -vf scale=320:240 -pix_fmt rgb24 '" + out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// The share of a region's pixels near a colour (ImageMagick: the pixels within 15 % of it white,
// the rest black, then the mean).
double share(const std::string& png, const Region& r, const char* colour) {
  const hosttest::Cmd c =
      run("convert '" + png + "' -crop " + r.geometry() +
          " +repage -fuzz 15% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour +
          "' -colorspace Gray -format '%[fx:mean]' info:");
  EXPECT_EQ(c.rc, 0) << c.out;
  return number(c.out);
}

// A region's text as a mask of its near-white pixels (the texts' body colour), in a file.
std::string text_mask(const hosttest::TempDir& dir, const std::string& png, const Region& r,
                      const std::string& tag) {
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("convert '" + png + "' -crop " + r.geometry() +
                              " +repage -fuzz 6% -fill black +opaque white -fill white -opaque "
                              "white -colorspace Gray '" +
                              out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// The board's scene stamps the frame number over the picture's bottom as 20 black or white
// cells; a D1 (720x480) picture fills the panel, so the stamp runs under the date. In the panel's
// 320x240 cell i covers x from (32 + 32 i) * 4 / 9 for 32 * 4 / 9, y from 208 for 16. The cells
// white in either picture (read on the band's middle row) are blanked in a mask of the region,
// so that the masks compare the texts alone.
std::string without_stamp(const hosttest::TempDir& dir, const std::string& mask, const Region& r,
                          const std::string& a, const std::string& b, const std::string& tag) {
  std::string draw;
  for (const std::string& png : {a, b}) {
    const hosttest::Cmd row =
        run("convert '" + png + "' -crop 320x1+0+216 +repage -colorspace Gray -depth 8 txt:-");
    for (int i = 0; i < 20; ++i) {
      const int x0 = (32 + 32 * i) * 4 / 9, x1 = (64 + 32 * i) * 4 / 9;
      const std::string at = "\n" + std::to_string((x0 + x1) / 2) + ",0: (";
      const size_t p = row.out.find(at);
      if (p == std::string::npos) continue;
      const size_t v = row.out.find('(', p);
      if (v == std::string::npos || std::atoi(row.out.c_str() + v + 1) < 190) continue;
      draw += " -draw 'rectangle " + std::to_string(x0 - 1 - r.x) + "," + std::to_string(207 - r.y) +
              " " + std::to_string(x1 + 1 - r.x) + "," + std::to_string(225 - r.y) + "'";
    }
  }
  const std::string out = dir / (tag + ".png");
  const hosttest::Cmd c = run("convert '" + mask + "' -fill black" + draw + " '" + out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return out;
}

// ImageMagick's count of differing pixels of two pictures of one size.
long differing(const std::string& a, const std::string& b) {
  const hosttest::Cmd c = run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1");
  return std::atol(c.out.c_str());
}

// Colours in the whole picture and its mean brightness (0 to 1).
long colours(const std::string& png) {
  return std::atol(run("identify -format '%k' '" + png + "'").out.c_str());
}
double brightness(const std::string& png) {
  return number(run("convert '" + png + "' -colorspace Gray -format '%[fx:mean]' info:").out);
}

TEST(RecorderScreen, ClockRecIconAndRecordedTimeOverLiveView) {
  hosttest::TempDir dir;
  const std::string first = dir / "rec15.png", second = dir / "rec26.png",
                    stopped = dir / "stopped.png";
  const std::string scn = dir / "drive.scn";
  const std::string s =
      "0s usb-cable in\n"
      "15s capture panel " +
      first +
      "\n"
      "26s capture panel " +
      second +
      "\n"
      "28s key REC\n"
      "33s capture panel " +
      stopped + "\n";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 34s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --console none --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);

  for (const std::string& png : {first, second, stopped}) {
    SCOPED_TRACE(png);
    EXPECT_GT(colours(png), 50) << "live view's scene under the texts";
    EXPECT_GT(brightness(png), 0.1) << "lit";
    // The date and the clock: white text in their boxes.
    EXPECT_GT(share(png, DATE, "white"), 0.05);
    EXPECT_GT(share(png, CLOCK, "white"), 0.05);
  }
  // Eleven seconds on: the clock's text changed, the date's did not.
  EXPECT_GT(differing(text_mask(dir, first, CLOCK, "c1"), text_mask(dir, second, CLOCK, "c2")), 10);
  EXPECT_EQ(differing(without_stamp(dir, text_mask(dir, first, DATE, "d1"), DATE, first, second, "d1s"),
                      without_stamp(dir, text_mask(dir, second, DATE, "d2"), DATE, first, second, "d2s")),
            0);
  // Recording: the red REC icon and the recorded time, which counts on.
  for (const std::string& png : {first, second}) {
    SCOPED_TRACE(png);
    EXPECT_GT(share(png, REC_ICON, "red"), 0.05);
    EXPECT_GT(share(png, REC_TIME, "white"), 0.05);
  }
  EXPECT_GT(
      differing(text_mask(dir, first, REC_TIME, "t1"), text_mask(dir, second, REC_TIME, "t2")), 10);
  // Stopped by the REC key: no icon any more.
  EXPECT_LT(share(stopped, REC_ICON, "red"), 0.01);
  EXPECT_NE(r.out.find("stop_record_test"), std::string::npos);
}

// A captured screen every quarter second over a span of the run.
struct Shots {
  std::string tag;
  double from, to;
  std::vector<std::string> files;
  std::string scenario(const hosttest::TempDir& dir) {
    std::string out;
    for (double t = from; t <= to + 1e-9; t += 0.25) {
      files.push_back(dir / (tag + std::to_string(files.size()) + ".png"));
      out += std::to_string(t) + "s capture panel " + files.back() + "\n";
    }
    return out;
  }
  // The first shot that shows the picture, or -1.
  int first_match(const std::string& reference, double db) const {
    for (size_t i = 0; i < files.size(); ++i)
      if (psnr(files[i], reference) > db) return static_cast<int>(i);
    return -1;
  }
};

// Power on in the car: the start-up's picture shows on the panel before the recorder's live view,
// and at the ignition off the Power Off picture shows before the panel goes dark. Each picture
// is found among the captures by its PSNR against ffmpeg's decoding of the ROM file.
TEST(RecorderScreen, BootAndPowerOffPicturesFromTheRom) {
  hosttest::TempDir dir;
  const std::string boot_ref = decoded(dir, CARDV_ROMFS_SRC "/Halvorn1.jpg", "boot_ref");
  const std::string off_ref = decoded(dir, CARDV_ROMFS_SRC "/powerOff_Halvorn.jpg", "off_ref");
  Shots boot{"boot", 0.5, 5.0, {}}, off{"off", 36.0, 46.0, {}};
  const std::string live = dir / "live.png";
  const std::string s = "0s usb-cable in\n" + boot.scenario(dir) + "15s capture panel " + live +
                        "\n25s usb-cable out\n" + off.scenario(dir);
  const std::string scn = dir / "drive.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 47s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --console none --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  constexpr double SAME_PICTURE_DB = 28;
  const int b = boot.first_match(boot_ref, SAME_PICTURE_DB);
  ASSERT_GE(b, 0) << "the boot picture never showed";
  // The live view that follows is the road, not the picture.
  EXPECT_LT(psnr(live, boot_ref), 15);
  EXPECT_GT(colours(live), 50);
  const int o = off.first_match(off_ref, SAME_PICTURE_DB);
  ASSERT_GE(o, 0) << "the power-off picture never showed";
  // Dark after it: a later capture is black, or the board's power went off with the panel
  // before the next capture was due (no file).
  bool dark = false;
  for (size_t i = static_cast<size_t>(o) + 1; i < off.files.size() && !dark; ++i)
    dark = access(off.files[i].c_str(), F_OK) != 0 ? r.out.find("the firmware switched the power off") !=
                                                 std::string::npos
                                           : brightness(off.files[i]) < 0.01;
  EXPECT_TRUE(dark) << "the panel stayed lit after the power-off picture";
  EXPECT_NE(r.out.find("======= Power Off ======="), std::string::npos);
}


// The frame of a movie a capture shows: ffmpeg compares the capture with every frame of the
// movie scaled as the panel shows it (3:2 between black bands) and answers the best frame's
// number (from 0) and its PSNR.
struct Matched {
  int frame;
  double db;
};
Matched shown_frame(const std::string& capture, const std::string& movie) {
  const hosttest::Cmd c = run(
      "ffmpeg -v error -i '" + movie + "' -loop 1 -i '" + capture +
      "' -lavfi '[0:v]scale=320:214,pad=320:240:0:13,format=rgb24[m];[1:v]format=rgb24[c];"
      "[m][c]psnr=stats_file=-:shortest=1' -f null - 2>/dev/null | awk '{for(i=1;i<=NF;i++){"
      "if($i~/^n:/)n=substr($i,3);if($i~/^psnr_avg:/)p=substr($i,10)};if(p+0>b){b=p+0;bn=n}}"
      "END{print bn-1, b}'");
  Matched m{-1, 0};
  std::sscanf(c.out.c_str(), "%d %lf", &m.frame, &m.db);
  return m;
}

// The playback road: the recorder stopped with REC, PLY_KEY opens the browser on the card's
// movies, SET opens the chosen one paused on its first picture; SET plays it at the movie's own
// rate by the board's clock, SET pauses it (the picture stands) and SET plays it on from there;
// at its end the player goes back to the browser, and PLY_KEY back to the recorder, which shows
// the road again. The panel captures are judged against ffmpeg's frames of the movie copied off
// the card.
TEST(PlaybackScreen, BrowseThumbnailsThenPlayTheRecordedMovie) {
  hosttest::TempDir dir;
  const std::string browse = dir / "browse.png", open = dir / "open.png",
                    play1 = dir / "play1.png", play3 = dir / "play3.png",
                    paused1 = dir / "paused1.png", paused2 = dir / "paused2.png",
                    again = dir / "again.png", again2 = dir / "again2.png", back = dir / "back.png", rec = dir / "rec.png";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s capture panel " +
                        browse + "\n28s key SET\n31s capture panel " + open +
                        "\n32s key SET\n33s capture panel " + play1 + "\n35s capture panel " +
                        play3 + "\n35.5s key SET\n36.5s capture panel " + paused1 +
                        "\n37.5s capture panel " + paused2 + "\n38s key SET\n39s capture panel " +
                        again + "\n40s capture panel " + again2 + "\n45s capture panel " + back +
                        "\n46s key PLY_KEY\n55s capture panel " + rec + "\n";
  const std::string scn = dir / "play.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 56s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  std::vector<std::string> movies;
  for (size_t p = 0; (p = list.out.find(".MP4", p)) != std::string::npos; p += 4)
    movies.push_back(list.out.substr(list.out.rfind('/', p) + 1, p + 4 - list.out.rfind('/', p) - 1));
  ASSERT_GE(movies.size(), 1u) << list.out;

  // The browser: one thumbnail of the road per movie in the first row of cells (106 x 80 from
  // y 20), the rest of the row dark.
  for (size_t c = 0; c < 3; ++c) {
    const Region cell{"cell", static_cast<int>(c) * 106 + 8, 28, 90, 64};
    const std::string crop = dir / ("cell" + std::to_string(c) + ".png");
    run("convert '" + browse + "' -crop " + cell.geometry() + " +repage '" + crop + "'");
    SCOPED_TRACE(c);
    if (c < movies.size()) EXPECT_GT(colours(crop), 30) << "a thumbnail";
    else EXPECT_LT(brightness(crop), 0.05) << "no movie, no thumbnail";
  }

  // The movie the player opened, off the card.
  const size_t at = r.out.find("Start playing ");
  ASSERT_NE(at, std::string::npos);
  const size_t slash = r.out.rfind('\\', r.out.find('\n', at));
  std::string name = r.out.substr(slash + 1, r.out.find('\n', at) - slash - 1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  const std::string movie = dir / "movie.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + name + " " + movie).rc, 0) << name;
  double fps = 0;
  std::sscanf(run("ffprobe -v error -select_streams v -show_entries stream=avg_frame_rate -of "
                  "csv=p=0 '" + movie + "' | awk -F/ '{print $1/$2}'").out.c_str(),
              "%lf", &fps);
  ASSERT_GT(fps, 20);
  std::vector<Matched> m;
  for (const std::string& png : {open, play1, play3, paused1, paused2, again, again2}) {
    m.push_back(shown_frame(png, movie));
    EXPECT_GT(m.back().db, 22) << png << ": a picture of the movie";
  }
  // The open shows the first picture (its neighbour is the same road).
  EXPECT_LE(m[0].frame, 1);
  // SET plays at the movie's rate: two seconds of the board's clock move two seconds of movie.
  EXPECT_GT(m[1].frame, m[0].frame) << "played on from the first picture";
  EXPECT_NEAR(m[2].frame - m[1].frame, 2 * fps, fps / 5) << "the movie's own rate";
  // SET pauses: the picture stands; SET again plays on from it, at the same rate.
  EXPECT_LT(differing(paused1, paused2), 50);
  EXPECT_GE(m[3].frame, m[2].frame);
  EXPECT_GT(m[5].frame, m[4].frame) << "played on from the paused picture";
  EXPECT_NEAR(m[6].frame - m[5].frame, fps, fps / 5);
  // Played to its end (the movie is shorter than the run leaves it): the browser again, as
  // before the movie was opened. PLY_KEY: the recorder's live view of the road.
  EXPECT_LT(differing(back, browse), 50) << "back to the browser at the end";
  EXPECT_NE(r.out.find("DMGR: demux eos"), std::string::npos);
  EXPECT_GT(colours(rec), 50);
  EXPECT_GT(share(rec, DATE, "white"), 0.05);
  EXPECT_NE(r.out.find("Thumbnail Movie (32) start"), std::string::npos);
  EXPECT_NE(r.out.find("Recorder (20) start", r.out.find("46.000 s")), std::string::npos);
}


// A card the recorder filled once: its movie copied under further names with mtools so that the
// browser lists `movies` entries after the next run's own recording.
std::string card_with_movies(const hosttest::TempDir& dir, int movies) {
  const std::string card = dir / "card.img", scn = dir / "first.scn";
  const std::string s = "0s usb-cable in\n20s key REC\n";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 22s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + card +
                              ",size=256M --rtc " + (dir / "rtc") +
                              " --console none --dsp-production small 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "m.mp4";
  EXPECT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0001.MP4 " + movie).rc, 0);
  for (int i = 2; i < movies; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "01010000_%04d.MP4", 100 + i);
    EXPECT_EQ(run("mcopy -i " + vol + " " + movie + " ::/DCIM/100MEDIA/" + name).rc, 0);
  }
  return vol;
}

// The highlighted frame of a browser capture: 0 to 5 by the built-in layout's frame objects
// (0x43 to 0x48) in the highlight colour, -1 when none or more than one is lit.
int highlighted(const std::string& png) {
  // Each frame's top edge on the panel.
  static const Region EDGES[6] = {{"f0", 40, 70, 60, 2},  {"f1", 217, 110, 17, 2},
                                  {"f2", 243, 110, 17, 2}, {"f3", 269, 110, 17, 2},
                                  {"f4", 295, 110, 17, 2}, {"f5", 9, 130, 14, 2}};
  int lit = -1;
  for (int i = 0; i < 6; ++i)
    if (share(png, EDGES[i], "#FFD500") > 0.3) {
      if (lit >= 0) return -1;
      lit = i;
    }
  return lit;
}

struct PageCase {
  const char* name;
  int movies;
};

class BrowserPages : public testing::TestWithParam<PageCase> {};

// The cursor over lists of 6, 7 and 13 movies: it starts on the newest movie (the last entry),
// DOWN wraps from the last entry to the first and UP back, each move taking the page along: the
// frame lit is the entry's place on its page of six.
TEST_P(BrowserPages, CursorWrapsAcrossThePages) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, GetParam().movies);
  const char* keys[] = {"DOWN", "DOWN", "UP", "UP", "UP"};
  std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s capture panel " +
                  (dir / "k0.png") + "\n";
  for (int i = 0; i < 5; ++i)
    s += std::to_string(28 + 2 * i) + "s key " + keys[i] + "\n" + std::to_string(29 + 2 * i) +
         "s capture panel " + (dir / ("k" + std::to_string(i + 1) + ".png")) + "\n";
  const std::string scn = dir / "keys.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 39s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") +
                              " --console none --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out;
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  int count = 0;
  for (size_t p = 0; (p = list.out.find(".MP4", p)) != std::string::npos; p += 4) ++count;
  EXPECT_EQ(count, GetParam().movies) << list.out;
  int index = count - 1;
  for (int i = 0; i <= 5; ++i) {
    if (i > 0) index = std::string(keys[i - 1]) == "DOWN" ? (index + 1) % count
                                                          : (index + count - 1) % count;
    SCOPED_TRACE(i);
    EXPECT_EQ(highlighted(dir / ("k" + std::to_string(i) + ".png")), index % 6);
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, BrowserPages,
                         testing::Values(PageCase{"Six", 6}, PageCase{"Seven", 7},
                                         PageCase{"Thirteen", 13}),
                         [](const testing::TestParamInfo<PageCase>& i) { return i.param.name; });


// The image player on photos added with mtools: the Photo tab (R up to the tab bar, DOWN to the
// previous tab, L back into the grid), SET shows the newest photo whole (PSNR against ffmpeg's
// decoding), REC turns it and SET asks "Save rotated image ?" for a photo with EXIF: "Yes" writes
// the turn into the file (exiftool); for a photo without EXIF it tells "No EXIF, can not save the
// change." and the file stays as it was; UP shows the previous photo.
TEST(PlaybackScreen, ImagePlayerShowsAndRotatesThePhotos) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string pics[3] = {dir / "p1.jpg", dir / "p2.jpg", dir / "p3.jpg"};
  const char* sources[3] = {"testsrc", "rgbtestsrc", "smptebars"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run(std::string("ffmpeg -v error -y -f lavfi -i ") + sources[i] +
                  "=size=640x480 -frames:v 1 -pix_fmt yuvj420p '" + pics[i] + "'")
                  .rc,
              0);
  }
  ASSERT_EQ(run("exiftool -q -overwrite_original -Orientation=1 -n '" + pics[2] + "'").rc, 0);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(run("mcopy -i " + vol + " '" + pics[i] + "' ::/DCIM/100MEDIA/01010000_020" +
                  std::to_string(i + 1) + ".JPG")
                  .rc,
              0);
  const std::string shown = dir / "shown.png", turned = dir / "turned.png",
                    slide1 = dir / "slide1.png", slide2 = dir / "slide2.png",
                    saved = dir / "saved.png";
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n28s key R\n28500ms key R\n29s key DOWN\n"
      "32s key L\n33s key SET\n36s capture panel " + shown +
      "\n37s key REC\n38s capture panel " + turned +
      "\n39s key SET\n39500ms key UP\n40s key SET\n42s capture panel " + saved +
      "\n43s key UP\n45s key REC\n46s key SET\n47s key SET\n"
      "49s capture panel " + slide1 + "\n50s capture panel " + slide2 + "\n";
  const std::string scn = dir / "photos.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 51s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  auto reference = [&](int i) {
    const std::string out = dir / ("ref" + std::to_string(i) + ".png");
    EXPECT_EQ(run("ffmpeg -v error -y -i '" + pics[i] + "' -vf scale=320:240 -pix_fmt rgb24 '" +
                  out + "'")
                  .rc,
              0);
    return out;
  };
  const std::string ref3 = reference(2), ref2 = reference(1);
  EXPECT_GT(psnr(shown, ref3), 25) << "the newest photo, whole";
  EXPECT_LT(psnr(turned, ref3), 15) << "turned a quarter";
  EXPECT_NE(r.out.find("dialog: Save rotated image ? [No]"), std::string::npos);
  // "Yes": the photo is shown again from its file, turned as before.
  EXPECT_NE(r.out.find("dialog: Save rotated image ? -> Yes"), std::string::npos);
  EXPECT_GT(psnr(saved, turned), 30);
  EXPECT_NE(r.out.find("dialog: No EXIF, can not save the change. [OK]"), std::string::npos);
  // The previous photo, back as it was after the notice.
  EXPECT_GT(psnr(slide1, ref2), 25);
  EXPECT_LT(differing(slide1, slide2), 50);
  // The photo's EXIF orientation is the quarter turn (6); the photo without EXIF is as it was.
  const std::string back = dir / "back3.jpg", back2 = dir / "back2.jpg";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0203.JPG '" + back + "'").rc, 0);
  EXPECT_NE(run("exiftool -Orientation -n '" + back + "'").out.find(": 6"), std::string::npos);
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0202.JPG '" + back2 + "'").rc, 0);
  EXPECT_EQ(run("cmp '" + back2 + "' '" + pics[1] + "'").rc, 0);
}


// Deleting in the browser, the delete message (no key of the board gives it) typed on the
// console: "Delete this file?" Yes removes the highlighted newest movie, "Delete all files?"
// over a card with a protected movie (`mattrib +r`) keeps it, the browser takes keys again
// after the notice, the protected movie gives "The file is Read-only!", and the recorder records
// again after the browser is left. The card stays clean for fsck.fat.
TEST(PlaybackScreen, DeleteOneAndAllKeepTheProtectedMovie) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 4);
  ASSERT_EQ(run("mattrib -i " + vol + " +r ::/DCIM/100MEDIA/01010000_0103.MP4").rc, 0);
  const std::string rec = dir / "rec.png";
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n"
      "27s console t app hmi 0xFFFE0026\\r\n28s key UP\n29s key SET\n"
      "33s console t app hmi 0xFFFE0026\\r\n34s key UP\n35s key UP\n36s key SET\n37s key UP\n"
      "38s key SET\n42s key SET\n45s console t app hmi 0xFFFE0026\\r\n46s key UP\n47s key SET\n"
      "50s key SET\n55s key PLY_KEY\n62s key REC\n70s capture panel " + rec + "\n71s key REC\n";
  const std::string scn = dir / "delete.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  // The recording is stopped before the run ends, so that the card is whole.
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 76s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  auto at = [&](const std::string& line, size_t from = 0) { return r.out.find(line, from); };
  const size_t one = at("dialog: Delete this file? -> Yes");
  ASSERT_NE(one, std::string::npos);
  EXPECT_NE(at("busy: Deleting 1 of 1", one), std::string::npos);
  const size_t all = at("dialog: Delete all files? -> Yes", one);
  ASSERT_NE(all, std::string::npos);
  // After the delete-all's end, the browser takes the keys: the protected movie refuses.
  EXPECT_NE(at("dialog: The file is Read-only! [OK]", all), std::string::npos);
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  EXPECT_NE(list.out.find("01010000_0103.MP4"), std::string::npos) << "the protected movie";
  int movies = 0;
  for (size_t p = 0; (p = list.out.find(".MP4", p)) != std::string::npos; p += 4) ++movies;
  // Three of the first run and the copies, one of this run deleted, one recorded after.
  EXPECT_EQ(movies, 4) << list.out;
  const std::string part = hosttest::card_volume(dir / "card.img", dir / "part.img");
  const hosttest::Cmd fsck = run("fsck.fat -n '" + part + "' 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  EXPECT_GT(share(rec, REC_ICON, "red"), 0.05) << "recording again";
}


// An output plugged in (a monitor on the HDMI port, a TV on the AV jack) while a movie or a page
// is shown.
struct PlugRow {
  const char* power;  // the scenario's first line: the car's supply, or none (the battery)
  const char* plug;   // the plug event, FILE standing for the EDID
  const char* plugged;  // what the console tells of the plug
  const char* screen;
  const char* unplug = nullptr;  // the event pulling it again
};

// An output plugged in while a movie plays at its own rate: the movie goes on on the new output
// from where it was, not from its start; pulled out, the movie goes on on the panel, again from
// where it was.
void resumes_on(const PlugRow& row) {
  hosttest::TempDir dir;
  const std::string edid = dir / "tv.edid";
  hosttest::write_file(edid, edidgen::tv1080());
  std::string plug = row.plug;
  if (plug.find("FILE") != std::string::npos) plug.replace(plug.find("FILE"), 4, edid);
  const std::string before = dir / "before.png", after = dir / "after.png",
                    pulled = dir / "pulled.png", pulled2 = dir / "pulled2.png";
  std::string s = std::string(row.power) + "20s key REC\n24s key PLY_KEY\n27s key SET\n30s key SET\n"
                  "32s capture panel " + before + "\n32500ms " + plug + "\n35s capture " +
                  row.screen + " " + after + "\n";
  if (row.unplug)
    s += std::string("36s ") + row.unplug + "\n38s capture panel " + pulled + "\n39s capture panel " +
         pulled2 + "\n";
  const std::string scn = dir / "plug.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 40s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "movie.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0001.MP4 " + movie).rc, 0);
  // The 3:2 movie fills the output's picture between its black sides and sits between bands on
  // the panel.
  ASSERT_EQ(run("ffmpeg -v error -y -i '" + movie + "' -vf fps=10,scale=360:240 -frames:v 90 '" +
                (dir / "h%03d.png") + "'")
                .rc,
            0);
  const std::string monitor = dir / "monitor.png";
  // The picture on the output, its black sides left out.
  ASSERT_EQ(run("convert '" + after + "' -fuzz 8% -trim +repage -resize 360x240! '" + monitor + "'").rc,
            0);
  auto best = [&](const std::string& png, const char* prefix, double* db) {
    int at = -1;
    *db = 0;
    for (int i = 0; i < 90; ++i) {
      char f[32];
      std::snprintf(f, sizeof f, "%s%03d.png", prefix, i + 1);
      if (access((dir / f).c_str(), F_OK) != 0) break;
      const double d = psnr(png, dir / f);
      if (d > *db) *db = d, at = i;
    }
    return at;
  };
  double db_after = 0;
  const Matched on_panel = shown_frame(before, movie);
  const int at_after = best(monitor, "h", &db_after);
  EXPECT_GT(on_panel.db, 22);
  EXPECT_GT(db_after, 18) << "through the output's own scaling";
  // In tenths of a second of the movie.
  const double fps = 30000.0 / 1001;
  EXPECT_GT(at_after, on_panel.frame * 10 / fps) << "on from where it was";
  EXPECT_GT(on_panel.frame, 0);
  EXPECT_NE(r.out.find(row.plugged), std::string::npos);
  if (!row.unplug) return;
  // Pulled: the panel again, never a configuration the display refused.
  EXPECT_EQ(r.out.find("Config new VOUT device fail"), std::string::npos);
  const Matched back = shown_frame(pulled, movie);
  EXPECT_GT(back.db, 22) << "the movie on the panel";
  EXPECT_GT(back.frame, at_after * fps / 10) << "on from where it was on the output";
  EXPECT_GT(differing(pulled, pulled2), 1000) << "and playing on";
}

TEST(PlaybackScreen, HdmiPluggedWhilePlayingResumes) {
  resumes_on({"0s usb-cable in\n", "hdmi in FILE", "HPD plug in", "hdmi", "hdmi out"});
}

// The AV jack on the battery (see BrowserPageRedrawnOnTheTv): the TV takes the movie on.
TEST(PlaybackScreen, TvPluggedWhilePlayingResumes) {
  resumes_on({"", "av-jack in", "HMSG_AV_JACK_IN_SET", "tv", "av-jack out"});
}


// A browser cell of a movie against the movie's first pictures (its thumbnail is one of them),
// the cell's upper part only: the browser's highlight frame lies over its lower part. The best
// PSNR over the first ten pictures, each scaled to the cell; the crop is kept as TAG_cell.png.
double cell_psnr(const hosttest::TempDir& dir, const std::string& png, const Region& c,
                 const std::string& movie, const std::string& tag) {
  const int h = c.h * 3 / 5;
  const std::string crop = dir / (tag + "_cell.png");
  EXPECT_EQ(run("convert '" + png + "' -crop " + std::to_string(c.w) + "x" + std::to_string(h) +
                "+" + std::to_string(c.x) + "+" + std::to_string(c.y) + " +repage '" + crop + "'")
                .rc,
            0);
  const hosttest::Cmd m = run(
      "ffmpeg -v error -i '" + movie + "' -loop 1 -i '" + crop +
      "' -lavfi '[0:v]trim=end_frame=10,scale=" + std::to_string(c.w) + ":" + std::to_string(c.h) +
      ",crop=" + std::to_string(c.w) + ":" + std::to_string(h) +
      ":0:0,format=rgb24[m];[1:v]format=rgb24[c];[m][c]psnr=stats_file=-:shortest=1' -f null - "
      "2>/dev/null | awk '{for(i=1;i<=NF;i++)if($i~/^psnr_avg:/){p=substr($i,10)+0;if(p>b)b=p}}"
      "END{print b+0}'");
  return number(m.out);
}

// An output plugged in while the browser shows a page of the recorder's own movies: the page's
// cells are drawn again on it, each cell the movie's first picture (ffmpeg's, scaled to the
// cell) on the panel and on the new output alike. The redraw decodes the pictures the page read,
// kept in memory: the DSP trace shows the same sources again, and the card is read for no cell
// after the plug.

void page_redrawn_on(const PlugRow& row) {
  hosttest::TempDir dir;
  const std::string edid = dir / "tv.edid";
  hosttest::write_file(edid, edidgen::tv1080());
  const std::string browse = dir / "browse.png", monitor = dir / "monitor.png";
  std::string plug = row.plug;
  if (plug.find("FILE") != std::string::npos) plug.replace(plug.find("FILE"), 4, edid);
  const std::string s = std::string(row.power) + "20s key REC\n24s key PLY_KEY\n27s capture panel " +
                        browse + "\n28s " + plug + "\n32s capture " + row.screen + " " + monitor +
                        "\n";
  const std::string scn = dir / "page.scn", card = dir / "card.img", trace = dir / "dsp.txt";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 33s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-trace " + trace + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "movie.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0001.MP4 " + movie).rc, 0);

  // The page's cell commands (offset, size, source) before the plug and after it.
  struct Scene {
    int x, y, w, h;
    unsigned long base, size;
  };
  std::vector<Scene> page, redraw;
  {
    const std::vector<uint8_t> t = hosttest::read_file(trace);
    const std::string text(t.begin(), t.end());
    ASSERT_NE(r.out.find(row.plugged), std::string::npos);
    bool after = false;
    for (size_t p = 0; (p = text.find("multi_scene_decode ", p)) != std::string::npos; ++p) {
      // Scenes the pictures of the first command's page start again at scene 0.
      const size_t line_end = text.find('\n', p);
      const std::string line = text.substr(p, line_end - p);
      Scene c{};
      int start = -1;
      if (std::sscanf(line.c_str(),
                      "multi_scene_decode total_scenes=%*d start_scene_num=%d scene_num=%*d end=%*d "
                      "fast_mode=%*d scene0_offset_x=%d scene0_offset_y=%d scene0_width=%d "
                      "scene0_height=%d scene0_source_base=%lu scene0_source_size=%lu",
                      &start, &c.x, &c.y, &c.w, &c.h, &c.base, &c.size) != 7)
        continue;
      if (start == 0 && !page.empty()) after = true;
      (after ? redraw : page).push_back(c);
    }
  }
  ASSERT_FALSE(page.empty()) << "no page decoded";
  ASSERT_EQ(redraw.size(), page.size()) << "the page drawn again, cell by cell";
  for (size_t i = 0; i < page.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(redraw[i].base, page[i].base) << "the picture kept in memory";
    EXPECT_EQ(redraw[i].size, page[i].size);
    EXPECT_GT(redraw[i].w, page[i].w) << "the monitor's larger cell";
  }
  // No cell's file was read again after the plug.
  const size_t plugged = r.out.find(row.plugged);
  ASSERT_NE(plugged, std::string::npos);
  EXPECT_EQ(r.out.find("bits buffer addr", plugged), std::string::npos);
  EXPECT_NE(r.out.find("PBMGR multi-scene vout changed", plugged), std::string::npos);

  auto cell_db = [&](const std::string& png, const Scene& c, const std::string& tag) {
    return cell_psnr(dir, png, Region{"cell", c.x, c.y, c.w, c.h}, movie, tag);
  };
  // A picture of the movie's end answers about 17 dB against the same crops.
  EXPECT_GT(cell_db(browse, page[0], "panel"), 21) << "the movie's picture in its cell";
  EXPECT_GT(cell_db(monitor, redraw[0], "monitor"), 21) << "the same picture in the monitor's cell";
  const std::string grown = dir / "grown.png";
  ASSERT_EQ(run("convert '" + (dir / "panel_cell.png") + "' -resize " + std::to_string(redraw[0].w) +
                "x" + std::to_string(redraw[0].h * 3 / 5) + "! '" + grown + "'")
                .rc,
            0);
  EXPECT_GT(psnr(grown, dir / "monitor_cell.png"), 21) << "the panel's cell, larger";
  // The rest of the monitor's page is dark (one movie on the card).
  EXPECT_LT(brightness(monitor), 0.2);
}

TEST(PlaybackScreen, BrowserPageRedrawnOnAnHdmiMonitor) {
  page_redrawn_on({"0s usb-cable in\n", "hdmi in FILE", "HPD plug in", "hdmi"});
}

// The AV jack counts only on the battery (with the car's supply in, the jack is not looked at):
// pictures go to the TV in the 1280-wide analog format, and the page is laid out for it.
TEST(PlaybackScreen, BrowserPageRedrawnOnTheTv) {
  page_redrawn_on({"", "av-jack in", "HMSG_AV_JACK_IN_SET", "tv"});
}


// The carousel (opened from the browser by the console's `t app switch 38`) on a card of two
// movies: DOWN moves the files one place, the cells gliding across the panel a step each 200 ms
// from the thumbnails saved in the DSP's slots. The DSP trace gives each step's time and the
// cells' places; the panel captured between the steps shows the cells' left edge where the step
// before the capture put it, further right at each step.
TEST(PlaybackScreen, CarouselCellsMoveAStepEach200Ms) {
  hosttest::TempDir dir;
  const int shots[] = {31100, 31300, 31500, 31700};
  std::string s = "0s usb-cable in\n16s key REC\n18s key REC\n22s key REC\n25s key PLY_KEY\n"
                  "28s console t app switch 38\\r\n31s key DOWN\n";
  for (const int t : shots)
    s += std::to_string(t) + "ms capture panel " + (dir / (std::to_string(t) + ".png")) + "\n";
  const std::string scn = dir / "carousel.scn", trace = dir / "dsp.txt";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 32s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --dsp-trace " + trace + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  ASSERT_NE(r.out.find("Thumbnail Movie (38) start"), std::string::npos);
  // The steps after the key: their times (ms), the leftmost cell, whether every cell came from
  // a saved slot.
  struct Step {
    double ms;
    int left;
    bool saved;
  };
  std::vector<Step> steps;
  {
    const std::vector<uint8_t> t = hosttest::read_file(trace);
    const std::string text(t.begin(), t.end());
    for (size_t p = 0; (p = text.find("multi_scene_decode ", p)) != std::string::npos; ++p) {
      const size_t from = text.rfind('\n', p) + 1;
      const std::string line = text.substr(from, text.find('\n', p) - from);
      Step st{std::atof(line.c_str()), 1 << 20, true};
      if (st.ms < 31000) continue;
      const int n = std::atoi(line.c_str() + line.find(" scene_num=") + 11);
      for (int k = 0; k < n; ++k) {
        const std::string key = "scene" + std::to_string(k) + "_";
        st.left = std::min(st.left, std::atoi(line.c_str() + line.find(key + "offset_x=") +
                                              key.size() + 9));
        st.saved = st.saved && line.find(key + "source_type=3") != std::string::npos;
      }
      steps.push_back(st);
    }
  }
  ASSERT_GE(steps.size(), 4u);
  for (size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(steps[i].ms - steps[i - 1].ms, 200, 35) << "a step each 200 ms";
    EXPECT_GT(steps[i].left, steps[i - 1].left) << "moving right";
    EXPECT_TRUE(steps[i].saved) << "drawn from the saved slots";
  }
  int before = -1;
  for (const int t : shots) {
    SCOPED_TRACE(t);
    const hosttest::Cmd edge = run("convert '" + (dir / (std::to_string(t) + ".png")) +
                                   "' -crop 320x80+0+60 +repage -fuzz 10% -trim -format '%X' info:");
    const int left = std::atoi(edge.out.c_str());
    const Step* last = nullptr;
    for (const Step& st : steps)
      if (st.ms < t) last = &st;
    ASSERT_NE(last, nullptr);
    EXPECT_NEAR(left, last->left, 2) << "where the step before put it";
    EXPECT_GT(left, before) << "further right";
    before = left;
  }
}


// The card pulled while a movie plays: the player leaves to the browser, which shows the
// internal memory's empty list ("No Files" in white over the dark screen).
TEST(PlaybackScreen, CardPulledWhilePlayingLeavesToTheBrowser) {
  hosttest::TempDir dir;
  const std::string pulled = dir / "pulled.png";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s key SET\n30s key SET\n"
                        "32s sd-remove 0\n36s capture panel " + pulled + "\n";
  const std::string scn = dir / "pull.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 37s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const size_t gone = r.out.find("Illegal operation: Remove card during IO/busy");
  ASSERT_NE(gone, std::string::npos);
  EXPECT_NE(r.out.find("Thumbnail Movie (32) start", gone), std::string::npos);
  EXPECT_GT(share(pulled, Region{"message", 110, 45, 100, 30}, "white"), 0.05);
  EXPECT_LT(brightness(pulled), 0.1) << "no picture of the movie left";
}


// The scan keys while a movie plays: DOWN doubles the forward speed up to 4x and stays there
// (the third press leaves the player's command as it was) and the picture moves on at that
// speed; UP turns to backward play towards the movie's start. The keys come within the movie's
// first seconds, the movie being short and the scans fast.
TEST(PlaybackScreen, ScanKeysStopAtFourTimesAndTurnBack) {
  hosttest::TempDir dir;
  const std::string fwd = dir / "fwd.png", bwd = dir / "bwd.png";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s key SET\n30s key SET\n"
                        "30300ms key DOWN\n30600ms key DOWN\n30900ms key DOWN\n32200ms capture panel " +
                        fwd + "\n32300ms key UP\n33s capture panel " + bwd + "\n";
  const std::string scn = dir / "scan.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 34s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("FWD scan 0x400 to FWD scan 0x400, same speed, do nothing."),
            std::string::npos);
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "movie.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0001.MP4 " + movie).rc, 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i '" + movie +
                "' -vf fps=10,scale=320:214,pad=320:240:0:13 -frames:v 90 '" + (dir / "p%03d.png") +
                "'")
                .rc,
            0);
  auto best = [&](const std::string& png) {
    int at = -1;
    double db = 0;
    for (int i = 0; i < 90; ++i) {
      char f[32];
      std::snprintf(f, sizeof f, "p%03d.png", i + 1);
      if (access((dir / f).c_str(), F_OK) != 0) break;
      const double d = psnr(png, dir / f);
      if (d > db) db = d, at = i;
    }
    // Scanning shows pictures between the references' tenths of a second: the nearest one.
    return db > 18 ? at : -1;
  };
  const int ahead = best(fwd), back = best(bwd);
  EXPECT_GT(ahead, 10) << "scanned forward, past the first second";
  EXPECT_GE(back, 0) << "a picture of the movie";
  EXPECT_LT(back, ahead) << "turned back";
  // UP turns to backward play: the demux side feeds back to the movie's start.
  bool at_start = false;
  for (size_t p = r.out.find("32.300 s: key UP"); p != std::string::npos && !at_start;) {
    p = r.out.find("DMGR: demux eos 1", p);
    if (p == std::string::npos) break;
    p += 17;
    at_start = p < r.out.size() && !std::isdigit(static_cast<unsigned char>(r.out[p]));
  }
  EXPECT_TRUE(at_start);
}


// The Playlist tab of a card without playlists: the tab counts nothing and shows "No Files" with the
// cursor on the tab bar.
TEST(PlaybackScreen, PlaylistTabWithoutPlaylistsShowsNoFiles) {
  hosttest::TempDir dir;
  const std::string grid = dir / "grid.png", tab = dir / "tab.png";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s capture panel " + grid +
                        "\n28s key R\n28500ms key R\n29s key UP\n31s capture panel " + tab + "\n";
  const std::string scn = dir / "tab.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 32s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_EQ(r.out.find("No Playlist was registered."), std::string::npos);
  const Region message{"message", 110, 45, 100, 30};
  EXPECT_LT(share(grid, message, "white"), 0.05) << "the Movie tab's thumbnails";
  EXPECT_GT(share(tab, message, "white"), 0.05) << "\"No Files\"";
  EXPECT_LT(brightness(tab), 0.1) << "no thumbnails on the Playlist tab";
}


// A text playlist put on the card (the form the playlist module writes, one play item: the
// recorder's movie) shows on the Playlist tab as a cell of its first file's picture.
// A playlist of the first run's movie put on the card with mtools as MISC/pList0001.pls (one
// play item, one mark at its start).
void put_playlist(const hosttest::TempDir& dir, const std::string& vol) {
  const std::string movie = dir / "m.mp4";
  const std::vector<uint8_t> bytes = hosttest::read_file(movie);
  ASSERT_FALSE(bytes.empty());
  auto hex = [](uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*x", digits, v);
    return std::string(b);
  };
  const std::string title = "#2013-05-04|";
  const std::string item = "|01|DCIM\\100MEDIA\\01010000_0001.MP4|0001|" +
                           hex(static_cast<uint32_t>(bytes.size()), 8) + "|00000000|ffffffff|";
  const auto framed = [&](const std::string& b) {
    const uint32_t n = static_cast<uint32_t>(b.size()) + 16;
    return hex(n, 8) + b + hex(n, 8) + "\r\n";
  };
  const std::string pis = framed(item), mks = framed("|0001|0000|00000000|00|");
  const uint32_t pi = 2 * (static_cast<uint32_t>(title.size()) + 86 + 2);
  const uint32_t mk = pi + 2 * static_cast<uint32_t>(pis.size());
  const uint32_t end = mk + 2 * static_cast<uint32_t>(mks.size());
  const std::string text = title + hex(pi, 8) + "|" + hex(mk, 8) + "|0001|" + hex(mk, 8) + "|" +
                           hex(end, 8) + "|0001|" + hex(180, 8) + "|" + hex(120, 8) +
                           "|0000000000003e40|0000|\r\n" + pis + mks;
  std::vector<uint8_t> utf16;
  for (const char c : text) utf16.insert(utf16.end(), {static_cast<uint8_t>(c), 0});
  const std::string pls = dir / "pList0001.pls";
  hosttest::write_file(pls, utf16);
  run("mmd -i " + vol + " ::/MISC");  // when the recorder has not made it
  ASSERT_EQ(run("mcopy -i " + vol + " '" + pls + "' ::/MISC/pList0001.pls").rc, 0);
}

TEST(PlaybackScreen, PlaylistTabShowsThePlaylistsFirstMovie) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string movie = dir / "m.mp4";
  put_playlist(dir, vol);
  const std::string tab = dir / "tab.png";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n28s key R\n28500ms key R\n"
                        "29s key UP\n31s capture panel " + tab + "\n";
  const std::string scn = dir / "tab.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 32s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const Region message{"message", 110, 45, 100, 30};
  EXPECT_LT(share(tab, message, "white"), 0.05) << "not \"No Files\"";
  EXPECT_EQ(r.out.find("AMP_get_media_info(): Can not find usable format."), std::string::npos);
  // The cell: the movie's picture (about 17 dB for a picture of its end, less for the invalid
  // file's cross).
  EXPECT_GT(cell_psnr(dir, tab, Region{"cell", 0, 20, 106, 80}, movie, "playlist"), 21);
}


// The card pulled in the browser and put back: the internal memory's "No Files", then after the
// card's scan the recorder's movie again.
TEST(PlaybackScreen, CardOutAndBackInTheBrowser) {
  hosttest::TempDir dir;
  const std::string out = dir / "out.png", back = dir / "back.png", card = dir / "card.img";
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s sd-remove 0\n"
                        "29s capture panel " + out + "\n30s sd-insert 0 " + card +
                        "\n40s capture panel " + back + "\n";
  const std::string scn = dir / "card.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 41s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const Region message{"message", 110, 45, 100, 30};
  EXPECT_GT(share(out, message, "white"), 0.05) << "\"No Files\"";
  EXPECT_LT(share(back, message, "white"), 0.05);
  const std::string cell = dir / "cell.png";
  run("convert '" + back + "' -crop 90x64+8+28 +repage '" + cell + "'");
  EXPECT_GT(colours(cell), 30) << "the movie's thumbnail";
}

}  // namespace


// The music player on sound files made with ffmpeg and copied into AUDIO with mtools, opened
// from the browser on the console (the browser's tabs do not offer the sound files): the first
// file (with a lyrics file: a stamp of seven characters that is no stamp, two stamps on one line,
// a last line) opens paused, SET plays it, panels captured at the stamps; then the player again,
// UP to the last file (22.05 kHz), SET, an HDMI monitor plugged, OK.
struct MusicRun {
  hosttest::TempDir dir;
  hosttest::Cmd r;
  std::string song, wav, vol;
  std::string png(const std::string& n) const { return dir / (n + ".png"); }
};
void music_run(MusicRun& mr) {
  const hosttest::TempDir& dir = mr.dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string song = dir / "SONG.AAC", low = dir / "LOW.AAC", tune = dir / "TUNE.MP3",
                    lrc = dir / "SONG.LRC";
  // A rising tone: it matches the speaker at one offset only.
  const std::string chirp = " -f lavfi -i \"aevalsrc=0.5*sin(2*PI*(200+150*t)*t):s=48000:d=6\" ";
  ASSERT_EQ(run("ffmpeg -v error -y" + chirp + "-ac 2 -c:a aac -b:a 128k '" + song + "'").rc, 0);
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i sine=f=500:r=22050:d=2 -c:a aac '" + low + "'").rc, 0);
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i sine=f=700:r=44100:d=2 -c:a libmp3lame '" + tune + "'").rc, 0);
  const std::string lyrics = "[ti:Test]\r\n[00:01.00]FIRST LINE\r\n[0:02.00]seven\r\n"
                             "[00:02.50][00:03.50]MIDDLE\r\n[00:05.00]THE LAST\r\n";
  hosttest::write_file(lrc, std::vector<uint8_t>(lyrics.begin(), lyrics.end()));
  // A lyrics file of 1 MB beside the last file: not loaded, the file opens without it.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "[00:0" + std::to_string(i % 10) + ".00]la la la\r\n";
  hosttest::write_file(dir / "LOW.LRC", std::vector<uint8_t>(big.begin(), big.end()));
  ASSERT_EQ(run("mmd -i " + vol + " ::/AUDIO").rc, 0);
  for (const std::string& f : {song, lrc, tune, low, dir / "LOW.LRC"})
    ASSERT_EQ(run("mcopy -i " + vol + " '" + f + "' ::/AUDIO/").rc, 0) << f;
  const std::string edid = dir / "tv.edid", wav = dir / "speaker.wav";
  hosttest::write_file(edid, edidgen::tv1080());
  auto png = [&](const std::string& n) { return mr.png(n); };
  mr.song = song;
  mr.vol = vol;
  mr.wav = wav;
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n31s console t app switch 31\\r\n"
      "32500ms capture panel " + png("open") +
      "\n33s key SET\n34500ms capture panel " + png("first") + "\n36s capture panel " +
      png("empty") + "\n37200ms capture panel " + png("middle") + "\n38500ms capture panel " +
      png("last") + "\n38800ms capture panel " + png("last2") +
      "\n41s console t app switch 31\\r\n43s key UP\n45s key SET\n46s hdmi in " + edid +
      "\n49s key SET\n51s console t app switch 33\\r\n53s console t app switch 35\\r\n55s key L\n"
      "56s key SET\n";
  const std::string scn = dir / "music.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  mr.r = run(std::string(CARDV_BINARY) + " --until 58s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --audio-out " + wav +
                              " --dsp-production small 2>&1");
}

// The first file opens paused; UP from it wraps to the last, a 22.05 kHz file, which an HDMI
// monitor plugged meanwhile cannot take: "Audio stream not supported." and, on OK, the browser.
TEST(PlaybackScreen, MusicPlayerOpensWrapsAndRefusesARateOnHdmi) {
  MusicRun mr;
  music_run(mr);
  const hosttest::Cmd& r = mr.r;
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const size_t open = r.out.find("app_switch_to: replaced 32 by 31");
  ASSERT_NE(open, std::string::npos);
  // Only the last file's rate is beyond the monitor's: UP wrapped to it.
  const size_t notice = r.out.find("dialog: Audio stream not supported. [OK]");
  EXPECT_NE(notice, std::string::npos);
  EXPECT_NE(r.out.find("app_switch_to: replaced 31 by 32", notice), std::string::npos);
  EXPECT_NE(r.out.find("lyrics file too large", open), std::string::npos);
  // The sound list (33) opens on the file played last (the last entry) and the protection by
  // selection (35) moves over it: L wraps to the first entry, SET makes its file read-only; the
  // others keep their attributes.
  EXPECT_NE(r.out.find("app_switch_to: replaced 33 by 35", notice), std::string::npos);
  const hosttest::Cmd attrs = run("mattrib -i " + mr.vol + " ::/AUDIO/*");
  for (const char* f : {"SONG.AAC", "TUNE.MP3", "LOW.AAC"}) {
    const size_t at = attrs.out.find(f);
    ASSERT_NE(at, std::string::npos) << attrs.out;
    const std::string line = attrs.out.substr(attrs.out.rfind('\n', at) + 1, at - attrs.out.rfind('\n', at) - 1);
    EXPECT_EQ(line.find('R') != std::string::npos, std::string(f) == "SONG.AAC") << attrs.out;
  }
}

// What the speaker and the lyric line give once the sound pipe plays on the board: the line
// under the picture changes at the stamps, the speaker plays ffmpeg's decoding of the file.
// (On this board the sound output does not start yet: its buffers do not fit the audio heap.)
TEST(PlaybackScreen, MusicPlayerShowsLyricsAndSoundsTheFile) {
  MusicRun mr;
  music_run(mr);
  const hosttest::Cmd& r = mr.r;
  const hosttest::TempDir& dir = mr.dir;
  auto png = [&](const std::string& n) { return mr.png(n); };
  const std::string song = mr.song, wav = mr.wav;
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  // The lyric line's band under the picture: the texts' pixels, compared picture to picture.
  const Region LYRIC{"lyric", 10, 165, 300, 28};
  std::vector<std::string> m;
  for (const char* n : {"open", "first", "empty", "middle", "last", "last2"})
    m.push_back(text_mask(dir, png(n), LYRIC, std::string("m_") + n));
  EXPECT_LT(differing(m[0], m[2]), 20) << "no line before the first stamp, none at 2.5 s";
  EXPECT_GT(differing(m[1], m[2]), 100) << "FIRST LINE at 1 s";
  EXPECT_GT(differing(m[3], m[2]), 100) << "MIDDLE at 3.5 s";
  EXPECT_GT(differing(m[3], m[1]), 100) << "MIDDLE is not FIRST LINE";
  EXPECT_GT(differing(m[4], m[3]), 100) << "THE LAST at 5 s";
  EXPECT_LT(differing(m[4], m[5]), 20) << "the last line holds to the end";

  // The speaker: after the key tones, one run of sound as long as the file, matching ffmpeg's
  // decoding of it at one offset and one gain.
  const std::string raw = dir / "speaker.raw", ref = dir / "ref.raw";
  ASSERT_EQ(run("sox " + wav + " -t raw -e signed -b 16 " + raw).rc, 0);
  ASSERT_EQ(run("ffmpeg -v error -y -i '" + song + "' -f s16le -ac 2 -ar 48000 '" + ref + "'").rc, 0);
  auto left_of = [](const std::string& f) {
    const std::vector<uint8_t> b = hosttest::read_file(f);
    std::vector<double> l;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) l.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    return l;
  };
  const std::vector<double> got = left_of(raw), want = left_of(ref);
  ASSERT_GT(want.size(), 48000u * 5);
  size_t start = 33 * 48000, end = 0;
  while (start < got.size() && got[start] == 0) ++start;
  for (size_t i = start; i < got.size() && i < start + 48000 * 8; ++i)
    if (got[i] != 0) end = i;
  ASSERT_LT(start, got.size());
  EXPECT_NEAR((end - start) / 48000.0, want.size() / 48000.0, 0.3) << "played whole";
  // The decoder's own delay either way: the best of the offsets within 0.1 s.
  double best = 0;
  const size_t len = 48000 * 4;
  for (long d = -4800; d <= 4800; ++d) {
    const size_t g0 = start + static_cast<size_t>(std::max(d, 0L)), w0 = static_cast<size_t>(std::max(-d, 0L));
    if (g0 + len > got.size() || w0 + len > want.size()) continue;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < len; i += 16) {
      xy += got[g0 + i] * want[w0 + i];
      xx += got[g0 + i] * got[g0 + i];
      yy += want[w0 + i] * want[w0 + i];
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.9) << "the speaker plays ffmpeg's decoding of the file";

}

// The multi-file player over movies and a photo (copied with mtools), opened from the browser on
// the console: DOWN steps through the mixed list; each movie shows its first picture, paused,
// and the photo shows whole; each change of kind clears the screen once.
TEST(PlaybackScreen, MultiFilePlayerStepsMoviePhotoMovie) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string movie = dir / "m.mp4", photo = dir / "p.jpg";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 -pix_fmt yuvj420p '" +
                photo + "'").rc, 0);
  ASSERT_EQ(run("mcopy -i " + vol + " '" + photo + "' ::/DCIM/100MEDIA/01010000_0201.JPG").rc, 0);
  ASSERT_EQ(run("mcopy -i " + vol + " '" + movie + "' ::/DCIM/100MEDIA/01010000_0300.MP4").rc, 0);
  std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s console t app switch 26\\r\n"
                  "30s capture panel " + (dir / "k0.png") + "\n";
  for (int i = 1; i <= 3; ++i)
    s += std::to_string(28 + 3 * i) + "s key DOWN\n" + std::to_string(30 + 3 * i) +
         "s capture panel " + (dir / ("k" + std::to_string(i) + ".png")) + "\n";
  const std::string scn = dir / "multi.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 40s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  // The items opened, in order, from the player's log.
  std::vector<std::string> opened;
  for (size_t p = r.out.find("replaced 32 by 26"); p != std::string::npos &&
                                                     (p = r.out.find("Start playing ", p)) != std::string::npos;
       p += 14) {
    const size_t end = r.out.find('\n', p);
    std::string n = r.out.substr(r.out.rfind('\\', end) + 1, end - r.out.rfind('\\', end) - 1);
    while (!n.empty() && (n.back() == '\r' || n.back() == ' ')) n.pop_back();
    opened.push_back(n);
  }
  ASSERT_EQ(opened.size(), 4u) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string ref = dir / "ref.png";
  ASSERT_EQ(run("ffmpeg -v error -y -i '" + photo + "' -vf scale=320:240 -pix_fmt rgb24 '" + ref + "'").rc, 0);
  int changes = 0;
  for (size_t i = 0; i < opened.size(); ++i) {
    SCOPED_TRACE(opened[i]);
    const std::string png = dir / ("k" + std::to_string(i) + ".png");
    if (opened[i].find(".JPG") != std::string::npos) {
      EXPECT_GT(psnr(png, ref), 25) << "the photo, whole";
    } else {
      const std::string copy = dir / ("c" + std::to_string(i) + ".mp4");
      ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + opened[i] + " " + copy).rc, 0);
      const Matched m = shown_frame(png, copy);
      EXPECT_GT(m.db, 22) << "a picture of the movie";
      EXPECT_LE(m.frame, 1) << "paused on its first picture";
    }
    if (i > 0 && (opened[i].find(".JPG") != std::string::npos) != (opened[i - 1].find(".JPG") != std::string::npos))
      ++changes;
  }
  EXPECT_GE(changes, 2) << "movie, photo, movie";
  int cleared = 0;
  for (size_t p = 0; (p = r.out.find("pb_multi: ", p)) != std::string::npos; ++p) ++cleared;
  EXPECT_EQ(cleared, changes) << "the screen cleared once at each change of kind";
}

// The multi-file player's pictures: three photos added with mtools (the first with EXIF, the
// second without), opened from the browser's mixed list. Zoom in held for a second and SET back
// to 100 %; REC turns the photo and "Save rotated image ?" Yes writes Orientation 6 (exiftool);
// the second photo deleted with its confirmation (mdir); SET runs the slide show over the photos
// and SET stops it; the snapshot key writes a new picture file equal to the photo shown.
TEST(PlaybackScreen, MultiFilePlayerZoomsTurnsSlidesDeletesAndSnaps) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string pics[3] = {dir / "p1.jpg", dir / "p2.jpg", dir / "p3.jpg"};
  const char* sources[3] = {"testsrc", "rgbtestsrc", "smptebars"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run(std::string("ffmpeg -v error -y -f lavfi -i ") + sources[i] +
                  "=size=640x480 -frames:v 1 -pix_fmt yuvj420p '" + pics[i] + "'").rc, 0);
    if (i != 1) {
      ASSERT_EQ(run("exiftool -q -overwrite_original -Orientation=1 -n '" + pics[i] + "'").rc, 0);
    }
    ASSERT_EQ(run("mcopy -i " + vol + " '" + pics[i] + "' ::/DCIM/100MEDIA/01010000_020" +
                  std::to_string(i + 1) + ".JPG").rc, 0);
  }
  const std::string shown = dir / "shown.png", zoomed = dir / "zoomed.png", back = dir / "back.png",
                    saved = dir / "saved.png";
  // The list opens on this run's movie; DOWN twice: the first run's movie, then the first photo.
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s console t app switch 26\\r\n"
      "30s key DOWN\n33s key DOWN\n36s capture panel " + shown +
      "\n37s console t app hmi 0xFFFE0008\\r\n38s console t app hmi 0xFFFEA008\\r\n"
      "39s capture panel " + zoomed + "\n40s key SET\n41s capture panel " + back +
      "\n42s key REC\n43s key SET\n43500ms key UP\n44s key SET\n46s capture panel " + saved +
      "\n47s key DOWN\n49s console t app hmi 0xFFFE0026\\r\n50s key UP\n51s key SET\n"
      "54s key SET\n66s key SET\n68s console t app hmi 0xFFFE000E\\r\n";
  const std::string scn = dir / "multi.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 72s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  auto reference = [&](const std::string& jpg, const std::string& tag) {
    const std::string out = dir / (tag + ".png");
    EXPECT_EQ(run("ffmpeg -v error -y -i '" + jpg + "' -vf scale=320:240 -pix_fmt rgb24 '" + out +
                  "'").rc, 0);
    return out;
  };
  const std::string ref1 = reference(pics[0], "ref1"), ref3 = reference(pics[2], "ref3");
  EXPECT_GT(psnr(shown, ref1), 25) << "the first photo, whole";
  EXPECT_LT(psnr(zoomed, ref1), 15) << "zoomed in";
  EXPECT_LT(differing(back, shown), 50) << "SET: back to 100 %";
  EXPECT_NE(r.out.find("dialog: Save rotated image ? -> Yes"), std::string::npos);
  EXPECT_LT(psnr(saved, ref1), 15) << "shown turned from the file";
  EXPECT_NE(r.out.find("dialog: Delete this file? -> Yes"), std::string::npos);
  // The slide show: photos shown between its start and the SET that stops it, one after it.
  auto jpegs_between = [&](size_t from, size_t to) {
    int n = 0;
    for (size_t p = r.out.find("Start playing ", from); p != std::string::npos && p < to;
         p = r.out.find("Start playing ", p + 1))
      if (r.out.compare(r.out.find('\n', p) - 4, 4, ".JPG") == 0 ||
          r.out.compare(r.out.find('\n', p) - 5, 4, ".JPG") == 0)
        ++n;
    return n;
  };
  const size_t slide = r.out.find("pb_multi: slide show"), stop = r.out.find("[board] 66.000 s"),
               snap = r.out.find("[board] 68.000 s");
  ASSERT_NE(slide, std::string::npos);
  ASSERT_NE(snap, std::string::npos);
  EXPECT_GE(jpegs_between(slide, stop), 2);
  EXPECT_EQ(jpegs_between(stop, snap), 1) << "stopped";
  EXPECT_NE(r.out.find("pb_multi: snapshot written"), std::string::npos);
  // The card: the first photo turned, the second gone, the snapshot beside the third.
  const std::string p1 = dir / "back1.jpg";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0201.JPG '" + p1 + "'").rc, 0);
  EXPECT_NE(run("exiftool -Orientation -n '" + p1 + "'").out.find(": 6"), std::string::npos);
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  EXPECT_EQ(list.out.find("01010000_0202.JPG"), std::string::npos) << list.out;
  std::string snapshot;
  for (size_t p = 0; (p = list.out.find(".JPG", p)) != std::string::npos; p += 4) {
    const std::string n = list.out.substr(list.out.rfind('/', p) + 1, p + 4 - list.out.rfind('/', p) - 1);
    if (n != "01010000_0201.JPG" && n != "01010000_0203.JPG") snapshot = n;
  }
  ASSERT_FALSE(snapshot.empty()) << list.out;
  const std::string snap_jpg = dir / "snap.jpg";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + snapshot + " '" + snap_jpg + "'").rc, 0);
  EXPECT_GT(psnr(reference(snap_jpg, "snap"), ref3), 30) << "the photo shown";
  const std::string part = hosttest::card_volume(dir / "card.img", dir / "part.img");
  const hosttest::Cmd fsck = run("fsck.fat -n '" + part + "' 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

// The playlist player through the keys: the Playlist tab (R up to the tab bar, UP), L back into
// the grid, SET opens the playlist's chapters and SET the playlist player on its mark, paused;
// SET plays it, the snapshot key writes the shown picture into a new picture file (djpeg), DOWN
// four times doubles the speed up to 4x and no further, and at the playlist's end ("Play one")
// the browser comes back.
TEST(PlaybackScreen, PlaylistPlayerSnapsScansAndEnds) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  put_playlist(dir, vol);
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n28s key R\n28500ms key R\n29s key UP\n"
      "31s key L\n32s key SET\n35s key SET\n38s key SET\n40s console t app hmi 0xFFFE000E\\r\n"
      "42s key DOWN\n42500ms key DOWN\n43s key DOWN\n43500ms key DOWN\n";
  const std::string scn = dir / "plist.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 60s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const size_t player = r.out.find("replaced 37 by 30");
  ASSERT_NE(player, std::string::npos) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  EXPECT_NE(r.out.find("Start playing D:\\MISC\\pList0001.pls", player), std::string::npos);
  EXPECT_NE(r.out.find("pb_plist: snapshot written", player), std::string::npos);
  EXPECT_NE(r.out.find("FWD scan 0x400 to FWD scan 0x400", player), std::string::npos);
  EXPECT_EQ(r.out.find("FWD scan 0x800"), std::string::npos) << "never beyond 4x";
  EXPECT_NE(r.out.find("replaced 30 by 32", player), std::string::npos) << "back at the end";
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  std::string snapshot;
  for (size_t p = 0; (p = list.out.find(".JPG", p)) != std::string::npos; p += 4)
    snapshot = list.out.substr(list.out.rfind('/', p) + 1, p + 4 - list.out.rfind('/', p) - 1);
  ASSERT_FALSE(snapshot.empty()) << list.out;
  const std::string jpg = dir / "snap.jpg";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + snapshot + " '" + jpg + "'").rc, 0);
  EXPECT_EQ(run("djpeg -pnm '" + jpg + "' | head -c 2").out, "P6");
  // The best PSNR of the snapshot against the movie's frames at the snapshot's size.
  const hosttest::Cmd best = run(
      "ffmpeg -v error -i '" + std::string(dir / "m.mp4") + "' -loop 1 -i '" + jpg +
      "' -lavfi '[0:v][1:v]scale2ref[m][c];[m]format=yuv420p[a];[c]format=yuv420p[b];"
      "[a][b]psnr=stats_file=-:shortest=1' -f null - 2>/dev/null | awk '{for(i=1;i<=NF;i++)"
      "if($i~/^psnr_avg:/){p=substr($i,10)+0;if(p>b)b=p}}END{print b}'");
  EXPECT_GT(std::atof(best.out.c_str()), 25) << "a picture of the movie: " << best.out;
}

// The Menu's edit item from the browser: DEL opens the Menu on its playback tab, L down to
// "Real movie edit", SET opens its list and SET takes "Crop": the pick-up browser opens. SET
// opens the newest movie in the movie edit, SET plays it, R pauses it and REC marks A, SET plays
// on and REC marks B, REC asks "Crop this file?" and "Yes" crops it: ffprobe's duration is B - A.
TEST(PlaybackScreen, MenuEditItemReachesThePickUpBrowserAndCrops) {
  hosttest::TempDir dir;
  const std::string s =
      "0s usb-cable in\n20s key REC\n22s key REC\n30s key REC\n32s key PLY_KEY\n35s key DEL\n"
      "37s key L\n38s key SET\n40s key SET\n42s key SET\n45s key SET\n46500ms key R\n"
      "47s key REC\n48s key SET\n51s key REC\n52s key REC\n53s key UP\n53500ms key SET\n";
  const std::string scn = dir / "edit.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 66s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + card +
                              ",size=256M --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const auto tail = [&] { return r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0); };
  const size_t menu = r.out.find("Menu (4) start");
  ASSERT_NE(menu, std::string::npos);
  ASSERT_NE(r.out.find("replaced 32 by 36", menu), std::string::npos) << tail();
  EXPECT_NE(r.out.find("dialog: Crop this file? -> Yes"), std::string::npos) << tail();
  EXPECT_NE(r.out.find("dialog: Operation done."), std::string::npos) << tail();
  auto logged = [&](const std::string& key) {
    const size_t at = r.out.find(key);
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + key.size());
  };
  const int a = logged("point_a_time="), b = logged("point_b_time=");
  ASSERT_GT(a, 0) << tail();
  ASSERT_GT(b, a + 1000) << tail();
  const size_t at = r.out.find("Start playing ", menu);
  ASSERT_NE(at, std::string::npos);
  const size_t end = r.out.find('\n', at);
  std::string name = r.out.substr(r.out.rfind('\\', end) + 1, end - r.out.rfind('\\', end) - 1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "cropped.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + name + " '" + movie + "'").rc, 0);
  double duration = 0;
  std::sscanf(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + movie + "'")
                  .out.c_str(),
              "%lf", &duration);
  EXPECT_NEAR(duration, (b - a) / 1000.0, 1.2) << name;
  EXPECT_EQ(run("ffmpeg -v error -i '" + movie + "' -f null - 2>&1").out, "");
  const std::string part = hosttest::card_volume(card, dir / "part.img");
  const hosttest::Cmd fsck = run("fsck.fat -n '" + part + "' 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

// The video player's delete (the delete message typed on the console): over a card whose older
// movies are read-only (`mattrib +r`), SET opens the newest paused, "Delete this file?" Yes
// removes it and the player opens the movie that is current then; there "Yes" gives "The file is
// Read-only!" and the movie stays, OK opens it again; L goes back to the browser. mdir and
// fsck.fat judge the card.
TEST(PlaybackScreen, VideoPlayerDeletesWithConfirmationAndKeepsReadOnly) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 3);
  for (const char* m : {"01010000_0001.MP4", "01010000_0102.MP4"})
    ASSERT_EQ(run("mattrib -i " + vol + " +r ::/DCIM/100MEDIA/" + m).rc, 0);
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n28s key SET\n"
      "31s console t app hmi 0xFFFE0026\\r\n32s key UP\n33s key SET\n"
      "37s console t app hmi 0xFFFE0026\\r\n38s key UP\n39s key SET\n41s key SET\n44s key L\n";
  const std::string scn = dir / "vdel.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 48s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                              " --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const auto tail = [&] { return r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0); };
  const size_t player = r.out.find("replaced 32 by 27");
  ASSERT_NE(player, std::string::npos) << tail();
  const size_t at = r.out.find("Start playing ", player);
  ASSERT_NE(at, std::string::npos);
  const size_t end = r.out.find('\n', at);
  std::string newest = r.out.substr(r.out.rfind('\\', end) + 1, end - r.out.rfind('\\', end) - 1);
  while (!newest.empty() && (newest.back() == '\r' || newest.back() == ' ')) newest.pop_back();
  const size_t yes = r.out.find("dialog: Delete this file? -> Yes", player);
  ASSERT_NE(yes, std::string::npos) << tail();
  EXPECT_NE(r.out.find("busy: Deleting 1 of 1", yes), std::string::npos);
  const size_t again = r.out.find("Start playing ", yes);
  ASSERT_NE(again, std::string::npos) << "the movie current after the delete opens";
  const size_t yes2 = r.out.find("dialog: Delete this file? -> Yes", yes + 1);
  ASSERT_NE(yes2, std::string::npos) << tail();
  EXPECT_NE(r.out.find("dialog: The file is Read-only! [OK]", yes2), std::string::npos) << tail();
  EXPECT_EQ(r.out.find("busy: Deleting", yes2), std::string::npos) << "nothing deleted";
  EXPECT_NE(r.out.find("replaced 27 by 32", yes2), std::string::npos) << "L: the browser again";
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  EXPECT_EQ(list.out.find(newest), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("01010000_0001.MP4"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("01010000_0102.MP4"), std::string::npos) << list.out;
  const std::string part = hosttest::card_volume(dir / "card.img", dir / "part.img");
  const hosttest::Cmd fsck = run("fsck.fat -n '" + part + "' 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

// The video player's progress bar: SET plays the movie and the bar's filled length, as drawn
// every half second, grows with the position; SET pauses and the bar stands.
TEST(PlaybackScreen, VideoPlayerProgressBarFollowsThePosition) {
  hosttest::TempDir dir;
  const std::string s = "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s key SET\n30s key SET\n"
                        "34s key SET\n";
  const std::string scn = dir / "bar.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 37s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + card +
                              ",size=256M --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const size_t paused = r.out.find("[board] 34.000 s");
  ASSERT_NE(paused, std::string::npos);
  std::vector<int> playing, after;
  for (size_t p = r.out.find("gui_process_bar_draw--len: "); p != std::string::npos;
       p = r.out.find("gui_process_bar_draw--len: ", p + 1))
    (p < paused ? playing : after).push_back(std::atoi(r.out.c_str() + p + 27));
  ASSERT_GE(playing.size(), 4u);
  EXPECT_GT(playing.back(), playing.front());
  EXPECT_TRUE(std::is_sorted(playing.begin(), playing.end()));
  // Paused, the bar stands (the first draw after the key may still catch the last step).
  ASSERT_GE(after.size(), 4u);
  for (size_t i = 2; i < after.size(); ++i) EXPECT_EQ(after[i], after[1]);
}

// The video player's zoom and pan on a paused movie: the zoom key held zooms the standing picture
// in steps of 10 %, UP pans it (each redrawn at once) and SET asks for the whole picture again,
// which shows as it did before the zoom. The DSP trace gives each window the player sent (the
// picture's centre and the scale); each capture is the paused picture of the movie (ffmpeg's)
// cropped there, against which the picture before is far off.
TEST(PlaybackScreen, VideoPlayerZoomsAndPansThePausedMovie) {
  hosttest::TempDir dir;
  const std::string paused = dir / "paused.png", zoomed = dir / "zoomed.png",
                    panned = dir / "panned.png", whole = dir / "whole.png";
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s key SET\n29s key SET\n"
      "34s key SET\n35s capture panel " +
      paused +
      "\n35500ms console t app hmi 0xFFFE0008\\r\n"
      "37600ms console t app hmi 0xFFFEA008\\r\n38500ms capture panel " +
      zoomed + "\n39s key UP\n40s capture panel " + panned + "\n41s key SET\n42s capture panel " +
      whole + "\n";
  const std::string scn = dir / "zoom.scn", card = dir / "card.img", trace = dir / "dsp.txt";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run(std::string(CARDV_BINARY) + " --until 43s --scenario " + scn + " --nand " +
          (dir / "nand.img") + " --card " + card + ",size=256M --rtc " + (dir / "rtc") +
          " --dsp-trace " + trace + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const std::string vol = card + "@@" + std::to_string(hosttest::card_volume_start(card));
  const std::string movie = dir / "movie.mp4";
  ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/01010000_0001.MP4 " + movie).rc, 0);

  // The windows sent: centre, display window and scale (16.16) of each.
  struct Win {
    double ms;
    int cx, cy, x, y, w, h;
    double zx, zy;
  };
  std::vector<Win> wins;
  {
    const std::vector<uint8_t> t = hosttest::read_file(trace);
    std::istringstream in(std::string(t.begin(), t.end()));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" rescale_postproc ");
      if (at == std::string::npos) continue;
      Win w{std::atof(line.c_str())};
      unsigned long zx = 0, zy = 0;
      if (std::sscanf(line.c_str() + at, " rescale_postproc input_center_x=%d input_center_y=%d "
                      "display_win_offset_x=%d display_win_offset_y=%d display_win_width=%d "
                      "display_win_height=%d zoom_factor_x=%lu zoom_factor_y=%lu", &w.cx, &w.cy,
                      &w.x, &w.y, &w.w, &w.h, &zx, &zy) == 8) {
        w.zx = zx / 65536.0;
        w.zy = zy / 65536.0;
        wins.push_back(w);
      }
    }
  }
  ASSERT_FALSE(wins.empty()) << "no window sent";
  auto last_before = [&](double ms) {
    const Win* found = nullptr;
    for (const Win& w : wins)
      if (w.ms < ms) found = &w;
    return found;
  };
  const Win* z = last_before(38500);
  const Win* p = last_before(40000);
  const Win* o = last_before(42000);
  ASSERT_TRUE(z && p && o);
  const Matched m = shown_frame(paused, movie);
  ASSERT_GT(m.db, 22) << "the paused picture";
  // The windows speak of the movie's declared width (the first, the zoom's 100 % check, gives it);
  // the board's small production codes a smaller picture, whose width ffprobe gives.
  const Win* first = nullptr;
  for (const Win& w : wins)
    if (!first && w.ms > 35000) first = &w;
  ASSERT_NE(first, nullptr);
  const int src_w = static_cast<int>(std::lround(first->w / first->zx));
  const int coded = std::atoi(run("ffprobe -v error -select_streams v:0 -show_entries stream=width -of "
                                  "csv=p=0 '" + movie + "'").out.c_str());
  ASSERT_GT(coded, 0);
  const int k = src_w / coded;
  ASSERT_GE(k, 1);
  // Where a window lands on the panel: the first window is the movie fitted into the panel,
  // centred on it, which is also the output's video window, and the DSP's output is that
  // window: every window's offsets count from the video window's corner, and what passes its
  // lower edge is not shown.
  const int vx = (320 - first->w) / 2, vy = (240 - first->h) / 2;
  // The paused picture cropped to a window and scaled to the window's size where the panel shows
  // it, against a capture; rows 28 to 223 only (the zoom's bar lies over the picture's top).
  const std::string rows = "320x196+0+28";
  auto band = [&](const std::string& png) {
    const std::string out = png.substr(0, png.size() - 4) + "_band.png";
    run("convert '" + png + "' -crop " + rows + " +repage '" + out + "'");
    return out;
  };
  auto against = [&](const std::string& png, const Win& w) {
    const int cw = static_cast<int>(w.w / w.zx) / k, ch = static_cast<int>(w.h / w.zy) / k;
    const std::string ref = dir / "ref.png";
    const int x = vx + w.x, y = vy + w.y;
    run("ffmpeg -v error -y -i '" + movie + "' -vf 'select=eq(n\\," + std::to_string(m.frame) +
        "),crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":" + std::to_string(w.cx / k - cw / 2) +
        ":" + std::to_string(w.cy / k - ch / 2) + ",scale=" + std::to_string(w.w) + ":" +
        std::to_string(w.h) + ",pad=" + std::to_string(std::max(320, x + w.w)) + ":" +
        std::to_string(std::max(240, y + w.h)) + ":" + std::to_string(x) + ":" + std::to_string(y) +
        ",crop=320:240:0:0' -frames:v 1 '" + ref + "'");
    return psnr(band(png), band(ref));
  };
  EXPECT_GT(z->zx * src_w / z->w, 1.25) << "zoomed in by steps";
  EXPECT_GT(against(zoomed, *z), 22);
  EXPECT_GT(against(zoomed, *z), psnr(band(zoomed), band(paused)) + 3) << "the picture redrawn zoomed";
  EXPECT_LT(p->cx, z->cx) << "UP moves the window left";
  EXPECT_EQ(p->cy, z->cy);
  EXPECT_GT(against(panned, *p), 22);
  EXPECT_GT(against(panned, *p), against(panned, *z) + 1);
  EXPECT_NEAR(o->zx * src_w / o->w, 1.0, 0.02) << "SET: whole again";
  EXPECT_GT(psnr(band(whole), band(paused)), 40)
      << "the whole picture where it stood before the zoom";
}

// Cards the browser cannot read: one never formatted (all zeros) and one whose only partition
// is of a type the firmware does not take (sfdisk, type 0x83). PLY_KEY opens the browser on the
// card-state box, whose texts differ between the two; SET opens no player on either.
TEST(PlaybackScreen, BrowserTellsAnUnformattedAndAnInvalidCard) {
  hosttest::TempDir dir;
  const Region box{"card state", 80, 100, 160, 40};
  std::string shots[2];
  for (int i = 0; i < 2; ++i) {
    const std::string card = dir / ("card" + std::to_string(i) + ".img");
    ASSERT_EQ(run("truncate -s 64M '" + card + "'").rc, 0);
    if (i == 1) {
      ASSERT_EQ(run("printf 'label: dos\\nstart=2048, type=83\\n' | "
                    "sfdisk -q --no-tell-kernel '" + card + "'").rc,
                0);
    }
    shots[i] = dir / ("state" + std::to_string(i) + ".png");
    const std::string s = "0s usb-cable in\n10s key PLY_KEY\n14s capture panel " + shots[i] +
                          "\n15s key SET\n";
    const std::string scn = dir / "bad.scn", nand = dir / ("nand" + std::to_string(i) + ".img");
    hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
    hosttest::new_chip(nand);
    const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 18s --scenario " + scn +
                                " --nand " + nand + " --card " + card + " --rtc " +
                                (dir / ("rtc" + std::to_string(i))) + " --dsp-production small 2>&1");
    ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    SCOPED_TRACE(i);
    EXPECT_NE(r.out.find("Thumbnail Movie (32) start"), std::string::npos);
    EXPECT_EQ(r.out.find("Start playing"), std::string::npos) << "no player";
    EXPECT_EQ(r.out.find("replaced 32 by"), std::string::npos) << "no player";
    EXPECT_GT(share(shots[i], box, "white"), 0.03) << "the card-state text";
    if (i == 1) {
      EXPECT_NE(r.out.find("This card is Unsupported format type"), std::string::npos);
    }
  }
  const std::string a = dir / "a.png", b = dir / "b.png";
  run("convert '" + shots[0] + "' -crop " + box.geometry() + " +repage '" + a + "'");
  run("convert '" + shots[1] + "' -crop " + box.geometry() + " +repage '" + b + "'");
  EXPECT_GT(differing(a, b), 100) << "two different messages";
}

// The card pulled as "Delete all files?" is answered Yes (the delete message typed on the
// console): the delete-all cannot begin and says "Delete failed!" instead of keeping its busy box
// up; the card goes back in, OK closes the notice and the browser shows the card's movies again,
// none deleted, the volume clean for fsck.fat.
TEST(PlaybackScreen, CardPulledAsDeleteAllBeginsSaysDeleteFailed) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 4);
  const std::string card = dir / "card.img", shown = dir / "shown.png";
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n27s console t app hmi 0xFFFE0026\\r\n"
      "28s key UP\n28500ms key UP\n29s key SET\n30s key UP\n31s key SET\n31050ms sd-remove 0\n"
      "34s sd-insert 0 " + card + "\n40s key SET\n44s capture panel " + shown + "\n";
  const std::string scn = dir / "pull.scn";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 45s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + card + " --rtc " +
                              (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const auto tail = [&] { return r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0); };
  const size_t yes = r.out.find("dialog: Delete all files? -> Yes");
  ASSERT_NE(yes, std::string::npos) << tail();
  const size_t failed = r.out.find("dialog: Delete failed! [OK]", yes);
  ASSERT_NE(failed, std::string::npos) << tail();
  EXPECT_NE(r.out.find("dialog: Delete failed! -> OK", failed), std::string::npos) << tail();
  const std::string cell = dir / "cell.png";
  run("convert '" + shown + "' -crop 90x64+8+28 +repage '" + cell + "'");
  EXPECT_GT(colours(cell), 30) << "a movie's thumbnail";
  const hosttest::Cmd list = run("mdir -b -i " + vol + " ::/DCIM/100MEDIA");
  int movies = 0;
  for (size_t p = 0; (p = list.out.find(".MP4", p)) != std::string::npos; p += 4) ++movies;
  EXPECT_EQ(movies, 4) << list.out;
  const std::string part = hosttest::card_volume(card, dir / "part.img");
  const hosttest::Cmd fsck = run("fsck.fat -n '" + part + "' 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

// The Menu's "Copy file" from the browser: DEL opens the Menu on its playback tab, L four times
// down to "Copy file", SET opens its choices, L and SET take the copy: the browser copies the
// current movie (the first run's, DOWN from the newest) from the card to the internal memory a
// second later, then its thumbnail file beside it, and takes the keys again. The copies' MD5s,
// printed by the console's md5, equal the card's files read back with mtools.
TEST(PlaybackScreen, CopyFileFromTheMenuCopiesTheMovieToTheInternalMemory) {
  hosttest::TempDir dir;
  const std::string vol = card_with_movies(dir, 1);
  const std::string thm = dir / "thm.jpg";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120 -frames:v 1 '" + thm + "'").rc, 0);
  ASSERT_EQ(run("mcopy -i " + vol + " '" + thm + "' ::/DCIM/100MEDIA/01010000_0001.THM").rc, 0);
  const std::string s =
      "0s usb-cable in\n20s key REC\n24s key PLY_KEY\n26s key DOWN\n28s key DEL\n30s key L\n"
      "30500ms key L\n31s key L\n31500ms key L\n33s key SET\n36s key L\n37s key SET\n"
      "45s console md5 a:\\\\DCIM\\\\100MEDIA\\\\01010000_0001.MP4\\r\n"
      "46s console md5 a:\\\\DCIM\\\\100MEDIA\\\\01010000_0001.THM\\r\n";
  const std::string scn = dir / "copy.scn", card = dir / "card.img";
  hosttest::write_file(scn, std::vector<uint8_t>(s.begin(), s.end()));
  const hosttest::Cmd r = run(std::string(CARDV_BINARY) + " --until 47s --scenario " + scn +
                              " --nand " + (dir / "nand.img") + " --card " + card +
                              ",size=256M --rtc " + (dir / "rtc") + " --dsp-production small 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  const auto tail = [&] { return r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0); };
  const size_t done = r.out.find("Copy file complete: 1");
  ASSERT_NE(done, std::string::npos) << "the movie, its thumbnail to come: " << tail();
  EXPECT_NE(r.out.find("Thumbnail Movie (32) start", done), std::string::npos) << "keys again";
  for (const char* name : {"01010000_0001.MP4", "01010000_0001.THM"}) {
    SCOPED_TRACE(name);
    const std::string file = dir / name;
    ASSERT_EQ(run("mcopy -n -i " + vol + " ::/DCIM/100MEDIA/" + name + " '" + file + "'").rc, 0);
    const std::string md5 = run("md5sum '" + file + "' | cut -c1-32").out.substr(0, 32);
    ASSERT_EQ(md5.size(), 32u);
    // The console gives the copy's short name.
    EXPECT_NE(r.out.find(md5 + "\ta:\\DCIM\\100MEDIA\\"), std::string::npos) << tail();
  }
}
