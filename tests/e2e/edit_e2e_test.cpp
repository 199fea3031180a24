// Editing the recorder's own movies from the screen: the full image boots in this process on a
// card, records two movies (REC stops and starts it), and PLY_KEY opens the browser. The menu's
// edit choice is made as its list pop-up makes it (the action stored, then the pick-up browser
// opened from the browser on a console message); the rest is keys. The card is judged by
// ffprobe, ffmpeg, djpeg, iconv and fsck.fat.
#include <gtest/gtest.h>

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
#include "sim/board.h"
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
  void power_on(const std::string& scene) {
    off();
    sim::BoardConfig cfg;
    cfg.dsp_production = sim::DspProduction::Small;
    cfg.cmdline = std::string(sim::DEFAULT_CMDLINE) + " thm_mode=auto";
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
  EXPECT_EQ(tap.find("point_b_time=", tap.find("point_b_time=") + 1), std::string::npos);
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
}
