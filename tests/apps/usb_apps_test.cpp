// The PC-cable applications' shared rules in virtual time: the internal drive offered from
// 32 MB (in 64 bits), where the cable pulled leads by project, start mode and input, plug
// messages kept while not ready, and the jack pop-up's answers, words and keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/app_dzscan.h"
#include "apps/app_jack.h"
#include "apps/app_mode_pages.h"
#include "apps/app_usb.h"
#include "apps/app_webcam.h"
#include "apps/apps.h"
#include "ktest.h"
#include "standin.h"
#include "hmi.h"
#include "printk.h"
#include "usb/uavc.h"
#include "vireo/amp_rec.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

using namespace standin;

constexpr int APP_WEBCAM_ID = 52;

TEST(UsbAppsRules, InternalDriveOfferedFrom32MegabytesIn64Bits) {
  struct Case {
    uint32_t sectors, size;
    bool offered;
  };
  const Case cases[] = {
      {65536, 512, true},         // exactly 32 MB
      {65535, 512, false},        // one sector less
      {8388608, 512, true},       // 4 GiB: a 32-bit product would be 0
      {8388608 + 65535, 512, true},
      {16384, 2048, true},
      {16383, 2048, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(app_msc_offers_internal(c.sectors, c.size), c.offered) << c.sectors << "x" << c.size;
}

// The cable pulled in the card reader (42) or another USB application (41).
TEST(UsbAppsRules, ReturnRuleByProjectStartModeAndInput) {
  struct Case {
    bool msc;
    uint8_t project, start_mode, vin;
    int to;
  };
  const Case cases[] = {
      {true, 2, 1, 1, APP_POWEROFF},      {true, 2, 1, 0, APP_LINEIN_RECORDER},
      {true, 0, 1, 1, APP_DV_RECORDER},   {true, 0, 1, 20, APP_LINEIN_RECORDER},
      {true, 1, 1, 1, APP_MSC},           {true, 2, 3, 1, APP_POWEROFF},
      {false, 2, 1, 1, APP_DV_RECORDER},  {false, 1, 1, 1, APP_DSC_RECORDER},
      {false, 1, 2, 1, APP_PHOTO},        {false, 1, 2, 0, APP_LINEIN_RECORDER},
      {false, 0, 3, 1, APP_CAR_RECORDER},
  };
  for (const Case& c : cases) {
    ktest::run([&c] {
      ktest::Trace t;
      apps_link();
      fresh(t);
      stand_in<APP_POWEROFF>(1);
      stand_in<APP_CAR_RECORDER>(1);
      stand_in<APP_DSC_RECORDER>(1);
      stand_in<APP_DV_RECORDER>(1);
      stand_in<APP_LINEIN_RECORDER>(1);
      stand_in<APP_PHOTO>(1);
      stand_in<APP_MSC>(1);
      app_switch(APP_MSC);
      user_pref.set8(PREF_PROJECT, c.project);
      user_pref.set8(PREF_START_MODE, c.start_mode);
      sys_status.vin_mode = c.vin;
      usb_apps.return_app = APP_CAR_RECORDER;
      app_usb_return(c.msc);
      EXPECT_EQ(app_cur_id, c.to) << "msc " << c.msc << " project " << int(c.project)
                                  << " start " << int(c.start_mode) << " vin " << int(c.vin);
    });
  }
}

// A plug message before the application is ready is kept for later; the jack's own ones are not.
TEST(UsbAppsRules, PlugMessageKeptUntilReady) {
  ktest::run([] {
    ktest::Trace t;
    apps_link();
    fresh(t);
    APP_DESC& a = *app_table[APP_MSC];
    a.gflags = APP_STARTED;
    app_usb_plug(a, 0x00120010);
    EXPECT_EQ(sys_status.pending_msg, 0u);
    app_usb_plug(a, 0x00120000);
    EXPECT_EQ(sys_status.pending_msg, 0x00120000u);
  });
}

// The jack pop-up over the recorder: the answers go round with L and R; SET answers only after
// the card scan, sending the answer's word to the recorder and closing; keys it does not use
// reach the recorder.
TEST(JackPopup, AnswersWordsAndKeysPassedOn) {
  struct Case {
    int lefts;
    uint32_t word;
    uint8_t kind;
  };
  for (const Case& c : {Case{0, 0x00120000, 1}, Case{1, 0x00120012, 2}, Case{2, 0x0012000E, 3},
                        Case{3, 0x00120000, 1}}) {
    ktest::run([&c] {
      ktest::Trace t;
      apps_link();
      fresh(t);
      stand_in<APP_CAR_RECORDER>(1);
      app_switch(APP_CAR_RECORDER);
      t0 = ktest::now_ms();
      t.text.clear();
      ASSERT_EQ(app_switch(APP_JACK), 0);
      ASSERT_EQ(app_cur_id, APP_JACK);
      APP_DESC& j = *app_table[APP_JACK];
      for (int i = 0; i < c.lefts; ++i) j.on_message(0xFFFE0002, 0, 0);
      j.on_message(0xFFFE0003, 0, 0);
      j.on_message(0xFFFE0002, 0, 0);
      EXPECT_EQ(jack_state.selected, c.lefts % 3);
      j.on_message(0xFFFE0000, 0, 0);  // consumed
      j.on_message(0x40060013, 0, 0);  // not the pop-up's
      sys_status.boot_stage = 1;
      j.on_message(0xFFFE0011, 0, 0);
      EXPECT_EQ(app_cur_id, APP_JACK) << "the card scan is not over";
      EXPECT_EQ(sys_status.ext_dev_kind, 0);
      sys_status.boot_stage = 2;
      j.on_message(0xFFFE0011, 0, 0);
      EXPECT_EQ(sys_status.ext_dev_kind, c.kind);
      char word[32];
      std::snprintf(word, sizeof word, "20:%X@0", c.word);
      EXPECT_NE(t.text.find("20:40060013@0"), std::string::npos) << t.text;
      EXPECT_NE(t.text.find(word), std::string::npos) << t.text;
      EXPECT_EQ(t.text.find("20:FFFE0000"), std::string::npos) << t.text;
      EXPECT_EQ(app_cur_id, APP_CAR_RECORDER);
    });
  }
}

}  // namespace

namespace {

// The picture menu's grid: the direction keys' neighbours and the set key's targets.
TEST(ModePages, MovesAndSetTargets) {
  struct Move {
    int from;
    uint32_t key;
    int to;
  };
  for (const Move& m : {Move{56, 0, 64}, Move{64, 1, 56}, Move{58, 2, 61}, Move{57, 3, 63},
                        Move{60, 0, 59}, Move{60, 1, 61}})
    EXPECT_EQ(MODE_PAGE_FIRST + mode_page_move(m.from - MODE_PAGE_FIRST, m.key), m.to)
        << m.from << " key " << m.key;
  ktest::run([] {
    ktest::Trace t;
    apps_link();
    fresh(t);
    sys_status.vin_mode = 1;
    EXPECT_EQ(mode_page_target(0), APP_DSC_RECORDER);
    EXPECT_EQ(mode_page_target(7), -1);
    sys_status.vin_mode = 20;  // a line-in input
    EXPECT_EQ(mode_page_target(0), -1);
    EXPECT_EQ(mode_page_target(7), APP_LINEIN_RECORDER);
    EXPECT_EQ(mode_page_target(8), 4);
  });
}

// Keys before the page's picture is shown are ignored; once the player has shown it, UP moves.
TEST(ModePages, KeysWaitForThePicture) {
  ktest::run([] {
    ktest::Trace t;
    apps_link();
    fresh(t);
    stand_in<64>(1);
    ASSERT_EQ(app_switch(MODE_PAGE_FIRST), 0);
    APP_DESC& a = *app_table[MODE_PAGE_FIRST];
    a.on_message(0x00000007, 0, 0);
    EXPECT_TRUE(a.gflags & APP_BUSY);
    a.on_message(0xFFFE0000, 0, 0);
    EXPECT_EQ(app_cur_id, MODE_PAGE_FIRST);
    a.on_message(0x40040008, 0, 0);
    a.on_message(0xFFFE0000, 0, 0);
    EXPECT_EQ(app_cur_id, 64);
  });
}

}  // namespace

namespace {

// The zoom scan's step file: counts read from the card are checked against the file's length.
TEST(DzScanSteps, CountsCheckedAgainstTheFile) {
  struct Case {
    std::vector<uint8_t> file;
    int rc;
  };
  const Case cases[] = {
      {{3, 0, 20, 1, 0, 20, 2, 0, 21, 1, 0}, 0},
      {{3, 3, 20, 1, 1, 20, 2, 2, 21, 1, 1}, 0},  // every step run: only the end
      {{4, 0, 20, 1, 0, 20, 2, 0, 21, 1, 0}, -1},  // more steps than the file holds
      {{3, 4, 20, 1, 0, 20, 2, 0, 21, 1, 0}, -1},  // the next step past the count
      {{3}, -1},
      {{}, -1},
  };
  ktest::run([&cases] {
    for (const Case& c : cases) {
      dzscan_steps_t s{};
      EXPECT_EQ(dzscan_steps_parse(c.file, &s), c.rc) << c.file.size();
      if (c.rc != 0) continue;
      std::vector<uint8_t> back(c.file.size());
      EXPECT_EQ(dzscan_steps_format(s, back), c.file.size());
      EXPECT_EQ(back, c.file);
    }
  });
}

// The scan's input modes on this board's sources: a sensor source is its own; the zoom-test and
// still-test modes (20 to 31) run on the sensor source live view shows; a mode naming no source,
// or a test mode while live view shows no sensor, is refused.
TEST(DzScanSteps, InputModesTakeTheBoardsSources) {
  struct Case {
    uint8_t v, live, source;
  };
  const Case cases[] = {{1, 3, 1}, {3, 1, 3}, {16, 3, 16}, {2, 3, 0},  {7, 3, 0},   {0, 3, 0},
                        {20, 3, 3}, {21, 3, 3}, {31, 1, 1}, {32, 3, 0}, {21, 0, 0}, {21, 100, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(dzscan_source_of(c.v, c.live), c.source) << int{c.v} << " " << int{c.live};
}

}  // namespace

namespace {

// The web camera's encoding as the host starts and stops it, with every recorder command kept.
std::vector<uint32_t> rec_cmds;
int32_t keep_recorder(uint32_t cmd, uintptr_t, uintptr_t) {
  rec_cmds.push_back(cmd);
  return 0;
}
bool sent(uint32_t cmd) { return std::find(rec_cmds.begin(), rec_cmds.end(), cmd) != rec_cmds.end(); }

// The camera up over a recorder the cable leads back to, the recorder's commands kept.
APP_DESC& camera_up(ktest::Trace& t) {
  apps_link();
  fresh(t);
  stand_in<APP_CAR_RECORDER>(1);
  stand_in<APP_DV_RECORDER>(1);
  stand_in<APP_LINEIN_RECORDER>(1);
  stand_in<APP_POWEROFF>(1);
  app_switch(APP_CAR_RECORDER);
  amp_rec_entries.recorder = keep_recorder;
  rec_cmds.clear();
  sys_status.vin_mode = 1;
  uavc_state_reset();
  EXPECT_EQ(app_switch(APP_WEBCAM_ID), 0);
  EXPECT_EQ(app_cur_id, APP_WEBCAM_ID);
  return *app_table[APP_WEBCAM_ID];
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A second start while encoding warns and changes nothing: no recorder command, the same flags.
TEST(WebCamera, StartEncodeTwiceWarnsAndChangesNothing) {
  const ktest::Result r = ktest::run([] {
    ktest::Trace t;
    APP_DESC& a = camera_up(t);
    uavc_set_dev_status(UAVC_DSP_OUT);  // the DSP's frames already reach the stream
    uavc_set_enc_size(200);             // a size choice past the table: its first size
    a.on_message(0xF1000006, 0, 0);
    EXPECT_TRUE(uavc_test_dev_status(UAVC_ENCODING));
    EXPECT_TRUE(sent(0xBA001216)) << "the sound of the stream";
    const std::vector<uint32_t> before = rec_cmds;
    const uint32_t g = a.gflags, f = a.app_flags, status = uavc_get_dev_status();
    const uint64_t at = ktest::now_ms();
    a.on_message(0xF1000006, 0, 0);
    EXPECT_EQ(rec_cmds, before);
    EXPECT_EQ(a.gflags, g);
    EXPECT_EQ(a.app_flags, f);
    EXPECT_EQ(uavc_get_dev_status(), status);
    EXPECT_EQ(ktest::now_ms(), at);
  });
  EXPECT_EQ(count_of(r.tap, "[Warning] usb_start_encode(): device is in encode state."), 1u)
      << r.tap;
  EXPECT_EQ(count_of(r.tap, "usb_start_encode()."), 1u) << r.tap;
  EXPECT_EQ(count_of(r.tap, "[Success] DSP output frames."), 1u) << r.tap;
  EXPECT_EQ(count_of(r.tap, "[WEBCAM] set encode window to 640x480."), 1u) << r.tap;
}

// Motion JPEG waits up to 100 polls of 100 ms for the DSP's frames and selects its container;
// the "uvc" variant's raw H.264 (format 12) selects none and waits for nothing, and on its stop
// sends the stream no end.
TEST(WebCamera, RawH264KeepsNoContainerAndDoesNotWaitForFrames) {
  struct Case {
    const char* cmdline;
    uint8_t format;
    bool container;
    uint64_t waited_ms;
    const char* said;
  };
  const Case cases[] = {
      {"webcam=uvc", 12, false, 0, "raw H.264 encoding"},
      {"webcam=uvc", 1, true, 10000, "[Fail] DSP dones't output frames."},
      {"webcam=uac", 12, true, 10000, "MJPEG + PCM encoding."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline + std::string(" format ") + std::to_string(c.format));
    const ktest::Result r = ktest::run(
        [&c] {
          ktest::Trace t;
          APP_DESC& a = camera_up(t);
          uavc_set_xu8(c.format);
          const uint64_t at = ktest::now_ms();
          a.on_message(0xF1000006, 0, 0);
          const uint64_t waited = ktest::now_ms() - at;
          EXPECT_GE(waited, c.waited_ms);
          EXPECT_LT(waited, c.waited_ms + 200);
          EXPECT_EQ(sent(0xBA001215), c.container);
          EXPECT_TRUE(a.gflags & APP_BUSY);
          EXPECT_TRUE(uavc_test_dev_status(UAVC_ENCODING)) << "kept even without frames";
          a.on_message(0xF1000007, 0, 0);
          EXPECT_FALSE(uavc_test_dev_status(UAVC_ENCODING));
          EXPECT_FALSE(a.gflags & APP_BUSY);
        },
        60 * sim::NS_PER_S, std::string(sim::DEFAULT_CMDLINE) + " " + c.cmdline);
    EXPECT_NE(r.tap.find(c.said), std::string::npos) << r.tap;
  }
}

// The cable pulled while the host streams: the encoding ends (its flags and the class's status
// bit) before the class's tasks stop, then the cable leads back to recording.
TEST(WebCamera, CablePulledStopsEncodingBeforeTheClass) {
  const ktest::Result r = ktest::run([] {
    ktest::Trace t;
    APP_DESC& a = camera_up(t);
    uavc_set_dev_status(UAVC_DSP_OUT);
    a.on_message(0xF1000006, 0, 0);
    ASSERT_TRUE(a.app_flags & 0x2);
    printk("test: cable out");
    a.on_message(HMSG_USB_DETECT_REMOVE, 0, 0);
    EXPECT_FALSE(uavc_test_dev_status(UAVC_ENCODING));
    EXPECT_FALSE(a.app_flags & 0x2);
    EXPECT_FALSE(a.gflags & (APP_BUSY | APP_BUSY_CARD));
    EXPECT_EQ(app_cur_id, APP_DV_RECORDER) << "the car recorder's sensor input";
  });
  const size_t out = r.tap.find("test: cable out");
  ASSERT_NE(out, std::string::npos) << r.tap;
  const size_t cleared = r.tap.find("[UAVC] device status = 0x8.", out);
  const size_t class_end = r.tap.find("uavc_task_terminate", out);
  ASSERT_NE(cleared, std::string::npos) << r.tap.substr(out);
  ASSERT_NE(class_end, std::string::npos) << r.tap.substr(out);
  EXPECT_LT(cleared, class_end) << r.tap.substr(out);
}

}  // namespace

namespace {

// The tuning tool's messages in the tuning link: the 3A stopped for its capture (busy until the
// pipeline's next live view clears it), the capture ended through the recorder; a capture whose
// input size the image pipeline cannot tell is refused with nothing sent.
TEST(TuningLink, CaptureMessagesStopThe3AAndEndThroughTheRecorder) {
  ktest::run([] {
    ktest::Trace t;
    apps_link();
    fresh(t);
    amp_rec_entries.recorder = keep_recorder;
    rec_cmds.clear();
    ASSERT_EQ(app_switch(APP_AAA), 0);
    APP_DESC& a = *app_table[APP_AAA];
    a.on_message(0x00000001, 0, 0);
    ASSERT_TRUE(a.gflags & APP_READY);
    a.on_message(0x40080001, 0, 0);
    EXPECT_TRUE(a.gflags & APP_BUSY);
    EXPECT_TRUE(a.app_flags & 0x2);
    a.on_message(0x00000001, 0, 0);
    EXPECT_FALSE(a.gflags & APP_BUSY) << "live view again";
    EXPECT_FALSE(a.app_flags & 0x2);
    rec_cmds.clear();
    EXPECT_EQ(a.on_message(0x40080003, 0, 0), -1) << "no image pipeline to tell the input's size";
    EXPECT_TRUE(rec_cmds.empty());
    a.on_message(0x40080005, 0, 0);
    EXPECT_EQ(rec_cmds, std::vector<uint32_t>{0xBA00121D});
  });
}

}  // namespace
