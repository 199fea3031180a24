// Editing the recorder's own movies from the screen: the full image boots in this process on a
// card, records two movies (REC stops and starts it), and PLY_KEY opens the browser. The menu's
// edit choice is made as its list pop-up makes it (the action stored, then the pick-up browser
// opened from the browser on a console message); the rest is keys. The card is judged by
// ffprobe, ffmpeg, djpeg, iconv and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/thumb.h"
#include "card.h"
#include "cardtask.h"
#include "moviejudge.h"
#include "mwrig.h"
#include "nand_board.h"
#include "powercut.h"
#include "sim/board.h"
#include "judge.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace edit_e2e {

using namespace moviejudge;

constexpr sim::ns_t S = sim::NS_PER_S;

// The menu's list pop-up as the browser meets it: on the console's message the browser hands
// over to the application the edit choice opens.
int (*browser_on_message)(uint32_t, uint32_t, uint32_t) = nullptr;
int next_app = 0;
constexpr uint32_t OPEN_CHOICE = 0x7E570000;
int browser_with_menu(uint32_t msg, uint32_t a, uint32_t b) {
  if (msg == OPEN_CHOICE) return app_table[APP_THUMB]->switch_op(next_app);
  return browser_on_message(msg, a, b);
}

struct Dashcam {
  hosttest::TempDir dir;
  std::string img = dir / "card.img";
  std::shared_ptr<sim::NandChip> nand;
  std::unique_ptr<sim::Board> board;

  Dashcam() {
    CardSpec spec;
    spec.image = img;
    EXPECT_TRUE(prepare_card(spec, sim::DEFAULT_CMDLINE));
    hosttest::new_chip(dir / "nand.img");
    EXPECT_TRUE(prepare_nand(dir / "nand.img", built_romfs_dir()));
    nand = open_nand(dir / "nand.img");
  }
  ~Dashcam() { off(); }

  // Power-on with the boot options of automatic thumbnails; the scenario's times are the run's.
  void power_on(const std::string& scene, const std::string& options = " thm_mode=auto") {
    off();
    sim::BoardConfig cfg;
    cfg.dsp_production = sim::DspProduction::Small;
    cfg.cmdline = std::string(sim::DEFAULT_CMDLINE) + options;
    board = std::make_unique<sim::Board>(cfg);
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    std::string why;
    ASSERT_TRUE(insert_card(*board, spec, &why)) << why;
    board->fit_nand(nand);
    ASSERT_EQ(board->scenario().parse(scene), "");
    cardtask::arm(true);
    board->power_on();
  }
  void off() {
    if (!board) return;
    if (!board->sd.card(0)->lost_power() && !cardtask::unmounted()) cardtask::unmount(*board);
    board.reset();
    cardtask::disarm();
  }
  // Runs to `t`, then the browser takes the choice's console message from then on.
  void browse_until(sim::ns_t t) {
    board->run_until(t);
    APP_DESC* thumb = app_table[APP_THUMB];
    if (thumb->on_message != browser_with_menu) {
      browser_on_message = thumb->on_message;
      thumb->on_message = browser_with_menu;
    }
  }
  std::string tap() const { return board ? board->log_tap() : ""; }
  std::string movie(const std::string& name) {
    const std::string out = dir / name;
    EXPECT_TRUE(hosttest::write_file(out, mwrig::mcopy(img, "DCIM/100MEDIA/" + name)));
    return out;
  }
  std::vector<std::string> files(const std::string& ext) const {
    std::vector<std::string> v;
    for (const std::string& f : listing(img, "DCIM/100MEDIA"))
      if (f.size() > 4 && f.substr(f.size() - 4) == ext) v.push_back(f);
    return v;
  }
};

std::string last_lines(const std::string& s) { return s.substr(s.size() > 6000 ? s.size() - 6000 : 0); }

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

int logged_int(const std::string& tap, const std::string& key, size_t from = 0) {
  const size_t at = tap.find(key, from);
  return at == std::string::npos ? -1 : std::atoi(tap.c_str() + at + key.size());
}

// Two movies recorded: the recorder records by itself from the start, REC stops it at 20 s,
// starts it again at 22 s and stops it at 30 s; PLY_KEY at 32 s opens the browser.
const char* const RECORD_TWO =
    "0s usb-cable in\n20s key REC\n22s key REC\n30s key REC\n32s key PLY_KEY\n";

std::string choose(double at) {
  char line[96];
  std::snprintf(line, sizeof line, "%gs console t app hmi 0x%08X\\r\n", at, OPEN_CHOICE);
  return line;
}

}  // namespace edit_e2e

using namespace edit_e2e;

// Crop from the pick-up browser: SET opens the newest movie paused in the movie edit, SET plays
// it, R pauses it and REC marks A; REC at the same place only beeps; SET plays on and REC marks B
// (pausing); REC asks "Crop this file?", "Yes" has the editor crop it: "Operation done.", and
// the movie's duration is B - A by ffprobe, decoded silently by ffmpeg. The card stays clean for
// fsck.fat.
TEST(MovieEdit, CropBetweenTwoMarksFromTheScreen) {
  Dashcam cam;
  const std::string scene = std::string(RECORD_TWO) + choose(36) +
                            "38s key SET\n41s key SET\n42500ms key R\n43s key REC\n"
                            "43500ms key REC\n44s key SET\n47s key REC\n48s key REC\n"
                            "49s key UP\n49500ms key SET\n60s key SET\n";
  cam.power_on(scene);
  cam.browse_until(35 * edit_e2e::S);
  thumb_status.m_action = 0;
  next_app = 36;
  cam.board->run_until(62 * edit_e2e::S);
  const std::string tap = cam.tap();
  ASSERT_NE(tap.find("Movie edit (39) start"), std::string::npos) << last_lines(tap);
  const int a = logged_int(tap, "point_a_time="), b = logged_int(tap, "point_b_time=");
  ASSERT_GT(a, 0) << last_lines(tap);
  ASSERT_GT(b, a + 2000) << last_lines(tap);
  EXPECT_NE(tap.find("dialog: Crop this file?"), std::string::npos);
  EXPECT_NE(tap.find("dialog: Operation done."), std::string::npos) << last_lines(tap);
  // The second REC at A's own position beeped and marked nothing: B is later.
  EXPECT_EQ(count(tap, "MARK_POINT_B"), 2);
  EXPECT_EQ(count(tap, "point_b_time="), 1);
  const size_t start = tap.find("Start playing ");
  ASSERT_NE(start, std::string::npos);
  const size_t slash = tap.rfind('\\', tap.find('\n', start));
  std::string name = tap.substr(slash + 1, tap.find('\n', start) - slash - 1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  cam.off();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
  const Judged j = judge(cam.movie(name));
  EXPECT_EQ(j.decode, "");
  EXPECT_NEAR(j.duration, (b - a) / 1000.0, 1.2) << name;
  // The edited movie plays again at once: its thumbnail is captured from it, under the movie's
  // own name, and djpeg decodes it.
  EXPECT_EQ(tap.find("Detected file invalid"), std::string::npos) << last_lines(tap);
  EXPECT_EQ(tap.find("Player is not in video paused state"), std::string::npos);
  const std::vector<std::string> thm = cam.files(".THM");
  ASSERT_EQ(thm.size(), 1u) << last_lines(tap);
  EXPECT_EQ(thm[0], name.substr(0, name.size() - 4) + ".THM");
  const hosttest::Cmd d = hosttest::run("djpeg -pnm " + cam.movie(thm[0]) + " | head -c 2");
  EXPECT_EQ(d.out, "P6");
}

// Divide takes one mark: REC pauses the playing movie and marks the point, the next REC asks
// "Divide this file?", and "Yes" leaves two movies whose durations add up to the first one's.
TEST(MovieEdit, DivideAtOneMark) {
  Dashcam cam;
  cam.power_on(std::string(RECORD_TWO) + choose(36) +
               "38s key SET\n41s key SET\n44s key REC\n45s key REC\n46s key UP\n"
               "46500ms key SET\n56s key SET\n");
  cam.browse_until(35 * edit_e2e::S);
  thumb_status.m_action = 2;
  next_app = 36;
  cam.board->run_until(58 * edit_e2e::S);
  const std::string tap = cam.tap();
  EXPECT_EQ(count(tap, "MARK_POINT_A"), 1);
  EXPECT_NE(tap.find("dialog: Divide this file?"), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find("dialog: Operation done."), std::string::npos) << last_lines(tap);
  cam.off();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
  EXPECT_EQ(cam.files(".MP4").size(), 3u);
  for (const std::string& f : cam.files(".MP4")) EXPECT_EQ(judge(cam.movie(f)).decode, "") << f;
}

// Merge from the pick-up browser: the two movies picked with SET (the older first), REC opens
// "Merge these files?", "Yes" joins them: the first movie's duration is the sum of both, the
// second is gone, and ffmpeg decodes the whole silently.
TEST(PickUp, MergeTwoRecordedMovies) {
  Dashcam cam;
  cam.power_on(RECORD_TWO);
  cam.board->run_until(32 * edit_e2e::S);
  cam.off();
  std::vector<std::string> movies = cam.files(".MP4");
  ASSERT_EQ(movies.size(), 2u);
  const double d1 = judge(cam.movie(movies[0])).duration, d2 = judge(cam.movie(movies[1])).duration;
  // The next boot records a third movie by itself until REC; the browser starts on it.
  cam.power_on("0s usb-cable in\n20s key REC\n24s key PLY_KEY\n" + choose(28) +
               "30s key UP\n30500ms key UP\n31s key SET\n32s key DOWN\n33s key SET\n"
               "34s key REC\n35s key UP\n35500ms key SET\n50s key SET\n");
  cam.browse_until(27 * edit_e2e::S);
  thumb_status.m_action = 3;
  next_app = 36;
  cam.board->run_until(52 * edit_e2e::S);
  const std::string tap = cam.tap();
  EXPECT_NE(tap.find("thumb_picked_files = 2"), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find("dialog: Merge these files?"), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find("dialog: Operation done."), std::string::npos) << last_lines(tap);
  cam.off();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
  const std::vector<std::string> after = cam.files(".MP4");
  EXPECT_EQ(after.size(), 2u);
  const Judged j = judge(cam.movie(movies[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_NEAR(j.duration, d1 + d2, 0.5) << d1 << " + " << d2;
}

// New playlist: one movie picked, REC asks "Add files to new playlist?", "Yes" writes the
// playlist text file in MISC naming the movie (UTF-16, read with iconv).
TEST(PickUp, NewPlaylistHoldsThePickedMovie) {
  Dashcam cam;
  cam.power_on(std::string(RECORD_TWO) + choose(36) +
               "38s key SET\n39s key REC\n40s key UP\n40500ms key SET\n");
  cam.browse_until(35 * edit_e2e::S);
  thumb_status.m_action = -1;
  thumb_status.playlist_edit_action = 0;
  next_app = 36;
  cam.board->run_until(44 * edit_e2e::S);
  const std::string tap = cam.tap();
  EXPECT_NE(tap.find("dialog: Add files to new playlist?"), std::string::npos) << last_lines(tap);
  cam.off();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
  const std::vector<std::string> lists = listing(cam.img, "MISC");
  ASSERT_EQ(lists.size(), 1u) << last_lines(tap);
  const std::string pls = cam.dir / "list.pls";
  ASSERT_TRUE(hosttest::write_file(pls, mwrig::mcopy(cam.img, "MISC/" + lists[0])));
  const hosttest::Cmd text = hosttest::run("iconv -f UTF-16LE -t UTF-8 '" + pls + "'");
  EXPECT_EQ(text.rc, 0);
  EXPECT_NE(text.out.find(cam.files(".MP4").back()), std::string::npos) << text.out;
}

// The card loses its power while the editor crops, after writes sampled from the "Yes" to the
// notice: at the next boot fsck.fat finds the card clean and the movie is whole or cropped,
// decoded silently, with no half-written part beside it.
TEST(MovieEdit, PowerCutsDuringTheCrop) {
  Dashcam cam;
  const std::string start = cam.dir / "start.img";
  ASSERT_TRUE(hosttest::copy_sparse(cam.img, start));
  const std::string scene = std::string(RECORD_TWO) + choose(36) +
                            "38s key SET\n41s key SET\n42500ms key R\n43s key REC\n44s key SET\n"
                            "47s key REC\n48s key REC\n49s key UP\n49500ms key SET\n";
  bool lost = false;
  const powercut::Medium medium{
      [&] {
        cam.off();
        EXPECT_TRUE(hosttest::copy_sparse(start, cam.img));
      },
      [&](int64_t n) {
        lost = false;
        if (cam.board)
          cam.board->sd.card(0)->power_loss_after_writes(n < 0 ? 0 : uint64_t(n) + 1,
                                                         [&] { lost = true; });
      },
      [&] { return lost; }};
  const auto operation = [&] {
    cam.browse_until(35 * edit_e2e::S);
    thumb_status.m_action = 0;
    next_app = 36;
    cam.board->run_until(56 * edit_e2e::S);
  };
  // The run without a cut: the writes before the "Yes" and at the notice, and the crop's length.
  medium.restore();
  cam.power_on(scene);
  cam.browse_until(35 * edit_e2e::S);
  thumb_status.m_action = 0;
  next_app = 36;
  cam.board->run_until(49400 * (edit_e2e::S / 1000));
  const int64_t at_yes = int64_t(cam.board->sd.card(0)->sectors_written());
  cam.board->run_until(56 * edit_e2e::S);
  const int64_t total = int64_t(cam.board->sd.card(0)->sectors_written());
  const std::string uncut = cam.tap();
  ASSERT_NE(uncut.find("dialog: Operation done."), std::string::npos) << last_lines(uncut);
  const double cropped =
      (logged_int(uncut, "point_b_time=") - logged_int(uncut, "point_a_time=")) / 1000.0;
  ASSERT_GT(total - at_yes, 12);
  std::vector<int64_t> points;
  for (int64_t i = 0; i < 6; ++i) points.push_back(at_yes + (total - at_yes) * (2 * i + 1) / 12);
  const powercut::Medium at_points{
      medium.restore,
      [&](int64_t n) {
        medium.cut_after(n < 0 ? -1 : n < int64_t(points.size()) ? points[size_t(n)] : INT64_MAX / 2);
      },
      medium.cut_fell};
  int wrong = 0;
  const powercut::Run run{
      [&] { cam.power_on(scene); }, operation,
      [&](int64_t cut) {
        cam.board.reset();
        cardtask::disarm();
        cam.power_on("0s usb-cable in\n20s key REC\n");
        cam.board->run_until(24 * edit_e2e::S);
        const std::string tap = cam.tap();
        cam.off();
        bool bad = mwrig::damaged(mwrig::fsck(cam.img));
        const std::vector<std::string> movies = cam.files(".MP4");
        bad |= std::find(movies.begin(), movies.end(), "01010000_0002.MP4") == movies.end();
        for (const std::string& f : movies) {
          bad |= f.find("edt") != std::string::npos;
          const Judged j = judge(cam.movie(f));
          bad |= j.decode != "" || j.frames == 0;
          if (f == "01010000_0002.MP4")
            bad |= std::abs(j.duration - cropped) > 1.2 && j.duration < cropped + 2;
        }
        if (bad) {
          ++wrong;
          std::string names;
          for (const std::string& f : movies) names += f + " ";
          ADD_FAILURE() << "cut " << cut << ": " << names << last_lines(tap);
        }
      }};
  mwrig::expect_sweep(at_points, run, int64_t(points.size()) + 2, wrong, int64_t(points.size()) - 1);
}

// The carousel (boot option vireo=advthm): PLY_KEY opens it on the newest of the two movies,
// which stands in the middle cell with the older one before it and nothing after; DOWN moves the
// older one into the middle (the first file: nothing before it), DOWN again does nothing, and
// UP moves back. The middle movie's thumbnail time steps by a second.
TEST(Carousel, CellsFollowTheListAndMove) {
  Dashcam cam;
  const std::string older = cam.dir / "older.png", newer = cam.dir / "newer.png";
  cam.power_on(std::string(RECORD_TWO) + "37s key DOWN\n39500ms capture panel " + older +
                   "\n40s key DOWN\n41s key UP\n43500ms capture panel " + newer + "\n",
               " vireo=advthm");
  cam.board->run_until(44 * edit_e2e::S);
  const std::string tap = cam.tap();
  cam.off();
  const std::vector<std::string> m = cam.files(".MP4");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_NE(tap.find("Thumbnail Movie (38) start"), std::string::npos) << last_lines(tap);
  const std::string first = "carousel: - " + m[0] + " " + m[1] + " - -";
  const std::string down = "carousel: - - " + m[0] + " " + m[1] + " -";
  const size_t at = tap.find(first);
  EXPECT_NE(at, std::string::npos) << last_lines(tap);
  const size_t d = tap.find(down, at);
  EXPECT_NE(d, std::string::npos) << last_lines(tap);
  EXPECT_EQ(count(tap, "carousel: -"), 3) << last_lines(tap);
  EXPECT_NE(tap.find(first, d), std::string::npos);
  EXPECT_NE(tap.find("carousel: motion time 1100"), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find("carousel: motion time 2100"), std::string::npos) << last_lines(tap);
  // The middle cell shows a picture from inside each movie (not blank), a different one once
  // UP has moved the newer movie into it.
  const std::string middle = " -crop 60x36+130+80 +repage ";
  for (const std::string& p : {older, newer}) {
    const hosttest::Cmd g = hosttest::run("convert '" + p + "'" + middle +
                                          "-colorspace Gray -format '%[fx:mean] "
                                          "%[fx:standard_deviation]' info:");
    double mean = 0, spread = 0;
    ASSERT_EQ(std::sscanf(g.out.c_str(), "%lf %lf", &mean, &spread), 2) << g.out;
    EXPECT_GT(mean, 0.15) << p;
    EXPECT_GT(spread, 0.05) << p;
  }
  const hosttest::Cmd moved = hosttest::run("convert '" + older + "'" + middle + "'" + older +
                                        ".cell.png' && convert '" + newer + "'" + middle + "'" +
                                        newer + ".cell.png' && compare -metric AE '" + older +
                                        ".cell.png' '" + newer + ".cell.png' null: 2>&1");
  EXPECT_GT(std::atol(moved.out.c_str()), 200) << moved.out;
}

// Add files: a new playlist of the newest movie, then the older one added from the pick-up
// browser ("Add files to playlist?"), which goes on to the playlist's chapters: the playlist
// text names both movies. At the next boot the chapter browser deletes the marks one by one
// ("Delete this file?", "Yes"); with the last one the playlist file goes too.
TEST(PlaylistChapters, AddFilesThenDeleteEveryMark) {
  Dashcam cam;
  cam.power_on(std::string(RECORD_TWO) + choose(36) +
               "38s key SET\n39s key REC\n40s key UP\n40500ms key SET\n" + choose(44) +
               "45s key UP\n46s key SET\n47s key REC\n48s key UP\n48500ms key SET\n");
  cam.browse_until(35 * edit_e2e::S);
  thumb_status.m_action = -1;
  thumb_status.playlist_edit_action = 0;
  next_app = 36;
  cam.board->run_until(43 * edit_e2e::S);
  thumb_status.playlist_edit_action = 1;
  cam.board->run_until(52 * edit_e2e::S);
  std::string tap = cam.tap();
  EXPECT_NE(tap.find("dialog: Add files to playlist? -> Yes"), std::string::npos) << last_lines(tap);
  EXPECT_EQ(app_cur_id, 37) << last_lines(tap);
  cam.off();
  const std::vector<std::string> movies = cam.files(".MP4");
  ASSERT_EQ(movies.size(), 2u);
  std::vector<std::string> lists = listing(cam.img, "MISC");
  ASSERT_EQ(lists.size(), 1u);
  const std::string pls = cam.dir / "list.pls";
  ASSERT_TRUE(hosttest::write_file(pls, mwrig::mcopy(cam.img, "MISC/" + lists[0])));
  const hosttest::Cmd text = hosttest::run("iconv -f UTF-16LE -t UTF-8 '" + pls + "'");
  EXPECT_EQ(text.rc, 0);
  for (const std::string& m : movies) EXPECT_NE(text.out.find(m), std::string::npos) << text.out;

  cam.power_on("0s usb-cable in\n20s key REC\n24s key PLY_KEY\n" + choose(28) +
               "31s console t app hmi 0xFFFE0026\\r\n32s key UP\n33s key SET\n"
               "36s console t app hmi 0xFFFE0026\\r\n37s key UP\n38s key SET\n");
  cam.browse_until(27 * edit_e2e::S);
  thumb_status.m_action = -1;
  thumb_status.playlist_edit_action = -1;
  next_app = 37;
  cam.board->run_until(42 * edit_e2e::S);
  tap = cam.tap();
  EXPECT_EQ(count(tap, "dialog: Delete this file? -> Yes"), 2) << last_lines(tap);
  EXPECT_EQ(app_cur_id, APP_THUMB) << last_lines(tap);
  cam.off();
  EXPECT_TRUE(listing(cam.img, "MISC").empty());
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
}

// Partial delete takes the part between the marks out: the movie is shorter by B - A (to the
// editor's cut points, whole groups of pictures) and decodes silently.
TEST(MovieEdit, PartialDeleteTakesTheIntervalOut) {
  Dashcam cam;
  cam.power_on(RECORD_TWO);
  cam.board->run_until(31 * edit_e2e::S);
  cam.off();
  const std::vector<std::string> movies = cam.files(".MP4");
  ASSERT_EQ(movies.size(), 2u);
  const double whole = judge(cam.movie(movies[0])).duration;
  // The next boot's own movie is the newest: UP twice reaches the first one.
  cam.power_on("0s usb-cable in\n20s key REC\n24s key PLY_KEY\n" + choose(28) +
               "30s key UP\n30500ms key UP\n31s key SET\n34s key SET\n37s key REC\n41s key REC\n"
               "42s key REC\n43s key UP\n43500ms key SET\n55s key SET\n");
  cam.browse_until(27 * edit_e2e::S);
  thumb_status.m_action = 1;
  next_app = 36;
  cam.board->run_until(57 * edit_e2e::S);
  const std::string tap = cam.tap();
  EXPECT_NE(tap.find("dialog: Partial delete this file?"), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find("dialog: Operation done."), std::string::npos) << last_lines(tap);
  EXPECT_NE(tap.find(movies[0]), std::string::npos);
  const double cut =
      (logged_int(tap, "point_b_time=") - logged_int(tap, "point_a_time=")) / 1000.0;
  cam.off();
  EXPECT_FALSE(mwrig::damaged(mwrig::fsck(cam.img)));
  const Judged j = judge(cam.movie(movies[0]));
  EXPECT_EQ(j.decode, "");
  EXPECT_NEAR(j.duration, whole - cut, 2.2) << whole << " - " << cut;
  EXPECT_LT(j.duration, whole - 1);
}

// The card pulled as the crop starts: the edit fails with its notice and the movie stays whole.
// A second board in the same run does the same (the root going over to the built-in drive while
// the print orders are loaded): nothing of the first one's memory is taken up again.
TEST(MovieEdit, CardPulledDuringTheCrop) {
  for (const char* at : {"49550ms", "49600ms"}) {
    Dashcam cam;
    cam.power_on(std::string(RECORD_TWO) + choose(36) +
                 "38s key SET\n41s key SET\n42500ms key R\n43s key REC\n44s key SET\n"
                 "47s key REC\n48s key REC\n49s key UP\n49500ms key SET\n" + at +
                 " sd-remove 0\n");
    cam.browse_until(35 * edit_e2e::S);
    thumb_status.m_action = 0;
    next_app = 36;
    cam.board->run_until(52 * edit_e2e::S);
    const std::string tap = cam.tap();
    cam.board.reset();  // no card left to unmount
    cardtask::disarm();
    EXPECT_NE(tap.find("Card removed"), std::string::npos) << last_lines(tap);
    EXPECT_EQ(tap.find("EXCEPTION"), std::string::npos) << at << last_lines(tap);
    EXPECT_NE(tap.find("dialog: Operation fail."), std::string::npos) << at << last_lines(tap);
    const Judged j = judge(cam.movie("01010000_0002.MP4"));
    EXPECT_EQ(j.decode, "");
    EXPECT_NEAR(j.duration, 8, 1.2);
  }
}

namespace edit_e2e {

// The names of the movies the player started, in order, from the log.
std::vector<std::string> started(const std::string& tap, const std::string& ext) {
  std::vector<std::string> v;
  for (size_t at = tap.find("Start playing "); at != std::string::npos;
       at = tap.find("Start playing ", at + 1)) {
    const size_t end = tap.find('\n', at);
    const size_t slash = tap.rfind('\\', end);
    std::string name = tap.substr(slash + 1, end - slash - 1);
    while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) v.push_back(name);
  }
  return v;
}

struct PlayOptionCase {
  const char* name;
  uint8_t option;
  // The movies played, as indices into the card's movies (oldest first), from the second one.
  std::vector<int> order;
  bool back_to_browser;
};

class PlayOptions : public testing::TestWithParam<PlayOptionCase> {};

}  // namespace edit_e2e

// What follows a movie's end, by the play option: three movies A, B, C recorded; the cursor UP
// from the newest to B, SET opens it and SET plays it. "Play one" goes back to the browser after
// B; "Play all" plays B, C, A and goes back to the browser instead of coming round to B again;
// "Repeat one" plays B again; "Repeat all" comes round to B and goes on.
TEST_P(PlayOptions, WhatFollowsTheEnd) {
  Dashcam cam;
  cam.power_on(
      "0s usb-cable in\n20s key REC\n22s key REC\n26s key REC\n28s key REC\n32s key REC\n"
      "34s key PLY_KEY\n38s key UP\n40s key SET\n43s key SET\n");
  cam.board->run_until(36 * edit_e2e::S);
  user_pref.set8(0x5C, GetParam().option);
  cam.board->run_until(80 * edit_e2e::S);
  const std::string tap = cam.tap();
  cam.off();
  const std::vector<std::string> m = cam.files(".MP4");
  ASSERT_EQ(m.size(), 3u);
  std::vector<std::string> want;
  for (int i : GetParam().order) want.push_back(m[static_cast<size_t>(i)]);
  std::vector<std::string> got = started(tap, ".MP4");
  if (got.size() > want.size()) got.resize(want.size());
  EXPECT_EQ(got, want) << last_lines(tap);
  const size_t last = tap.rfind("Start playing ");
  const size_t browser = tap.find("Thumbnail Movie (32) start", tap.find("Start playing "));
  if (GetParam().back_to_browser) {
    EXPECT_EQ(started(tap, ".MP4").size(), want.size()) << last_lines(tap);
    EXPECT_NE(browser, std::string::npos) << last_lines(tap);
    EXPECT_GT(browser, last);
  } else {
    EXPECT_EQ(browser, std::string::npos) << last_lines(tap);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Player, PlayOptions,
    testing::Values(PlayOptionCase{"PlayOne", 0, {1}, true},
                    PlayOptionCase{"PlayAll", 1, {1, 2, 0}, true},
                    PlayOptionCase{"RepeatOne", 2, {1, 1, 1}, false},
                    PlayOptionCase{"RepeatAll", 3, {1, 2, 0, 1, 2}, false}),
    [](const testing::TestParamInfo<PlayOptionCase>& i) { return i.param.name; });

// The slide show with "No repeat": three photos added with mtools beside the recorder's movie,
// the Photo tab (R up to the tab bar, DOWN to the previous tab, L back into the grid), SET shows
// the newest photo and SET starts the slide show: every five seconds the next photo, and on
// coming round to the first it stops there. The panel then shows that photo whole (PSNR against
// ffmpeg's decoding) and stands.
TEST(ImagePlayer, SlideShowWithoutRepeatStopsOnItsFirstPicture) {
  Dashcam cam;
  const std::string vol = cam.img + "@@" + std::to_string(hosttest::card_volume_start(cam.img));
  hosttest::run("mmd -i " + vol + " ::/DCIM ::/DCIM/100MEDIA");
  const char* sources[3] = {"testsrc", "rgbtestsrc", "smptebars"};
  std::string pics[3];
  for (int i = 0; i < 3; ++i) {
    pics[i] = cam.dir / ("p" + std::to_string(i + 1) + ".jpg");
    ASSERT_EQ(hosttest::run(std::string("ffmpeg -v error -y -f lavfi -i ") + sources[i] +
                            "=size=640x480 -frames:v 1 -pix_fmt yuvj420p '" + pics[i] + "'")
                  .rc,
              0);
    ASSERT_EQ(hosttest::run("mcopy -i " + vol + " '" + pics[i] + "' ::/DCIM/100MEDIA/01010000_020" +
                            std::to_string(i + 1) + ".JPG")
                  .rc,
              0);
  }
  const std::string end1 = cam.dir / "end1.png", end2 = cam.dir / "end2.png";
  cam.power_on("0s usb-cable in\n20s key REC\n24s key PLY_KEY\n28s key R\n28500ms key R\n"
               "29s key DOWN\n32s key L\n33s key SET\n37s key SET\n60s capture panel " + end1 +
               "\n64s capture panel " + end2 + "\n");
  cam.board->run_until(30 * edit_e2e::S);
  user_pref.set8(PREF_SLIDE_SHOW, 0);
  cam.board->run_until(65 * edit_e2e::S);
  const std::string tap = cam.tap();
  cam.off();
  const std::vector<std::string> want = {"01010000_0203.JPG", "01010000_0203.JPG",
                                         "01010000_0201.JPG", "01010000_0202.JPG",
                                         "01010000_0203.JPG"};
  EXPECT_EQ(started(tap, ".JPG"), want) << last_lines(tap);
  EXPECT_NE(tap.find("slide show: back at its first picture"), std::string::npos);
  const std::string ref = cam.dir / "ref.png";
  ASSERT_EQ(hosttest::run("ffmpeg -v error -y -i '" + pics[2] +
                          "' -vf scale=320:240 -pix_fmt rgb24 '" + ref + "'")
                .rc,
            0);
  const hosttest::Cmd db = hosttest::run("compare -metric PSNR '" + end1 + "' '" + ref + "' null: 2>&1");
  EXPECT_GT(std::atof(db.out.c_str()), 25) << db.out;
  const hosttest::Cmd same = hosttest::run("compare -metric AE '" + end1 + "' '" + end2 + "' null: 2>&1");
  EXPECT_LT(std::atol(same.out.c_str()), 50) << same.out;
}
