// Switching between applications with stand-in applications that log their start, stop and
// messages: pop-ups over a main application, replacing at a tier, returning, deferral through
// 0xF0020001 and app_do_blocked, the pending power-off.
#include <gtest/gtest.h>

#include <string>

#include "ktest.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

// The cases drive the real switching code with fake applications whose records sit in `recs` and
// whose callbacks write to the log behind `trace`. A case boots into application 20, runs its
// steps, then has the whole log, the current id and the chain of open applications compared.
// `trace` points to a local of the running test body, so it has to be set before the first switch
// and is of no use once that body ends. Later tests check the application table itself and the
// choice of boot application.
ktest::Trace* trace;
APP_DESC recs[APP_IDS];

template <int ID>
int start() {
  trace->add(std::to_string(ID) + ":start");
  // The switch cases depend on these flags: they clear APP_READY or set APP_BUSY on a started
  // application to make it impossible to leave.
  recs[ID].gflags |= APP_STARTED | APP_READY;
  return 0;
}
template <int ID>
int stop() {
  trace->add(std::to_string(ID) + ":stop");
  return 0;
}
template <int ID>
int on_message(uint32_t msg, uint32_t, uint32_t) {
  char s[32];
  std::snprintf(s, sizeof s, "%d:msg:%X", ID, msg);
  trace->add(s);
  return 0;
}

template <int ID>
void stand_in(int tier, uint32_t gflags) {
  // Writing the whole record also drops the flags and child link an earlier case left in it.
  recs[ID] =
      APP_DESC{ID, tier, 0, 0, 0, gflags, 0, on_message<ID>, app_switch, start<ID>, stop<ID>};
  app_table[ID] = &recs[ID];
}

// The table of the cases: root, the car recorder, the browser, the menu with a pop-up, Power Off.
void stand_ins() {
  app_table_init();
  sys_status = SYS_STATUS{};
  sys_status.pref = &user_pref;
  stand_in<20>(1, 0);
  stand_in<32>(1, 0);
  stand_in<4>(2, APP_STOPS_PARENT);
  stand_in<5>(3, APP_STOPS_PARENT);
  stand_in<15>(2, APP_STOPS_PARENT);
  stand_in<17>(1, 0);
}

// Boots into the car recorder (the chain root -> 20), then clears the trace.
void boot_recorder(ktest::Trace& t) {
  stand_ins();
  ASSERT_EQ(app_switch(20), 0);
  // Drops the boot's own entries, so a case's expected log starts with its first step.
  t.text.clear();
}

// Follows the child ids down from the root. Id 0 is the root itself and never a child, so a child
// of 0 ends the walk: root, 20 and 4 open gives "0>20>4".
std::string chain() {
  std::string s;
  for (APP_DESC* a = app_table[0]; a; a = a->child ? app_table[a->child] : nullptr)
    s += (s.empty() ? "" : ">") + std::to_string(a->id);
  return s;
}

struct Case {
  const char* name;
  // A plain function pointer, so the steps capture nothing and work on the globals.
  void (*steps)();
  const char* want;  // the stand-ins' log
  int current;
  const char* chain;
};

const Case CASES[] = {
    {"SameIdDoesNothing", [] { EXPECT_EQ(app_switch(20), 0); }, "", 20, "0>20"},
    {"PopUpOverMain", [] { EXPECT_EQ(app_switch(4), 0); }, "20:stop 4:start", 4, "0>20>4"},
    {"PopUpOverPopUpAndBack",
     [] {
       // Application 4 stops when 5 opens over it but stays in the chain, so going back starts it
       // again while 20 stays stopped.
       app_switch(4);
       app_switch(5);
       app_switch(4);
     },
     "20:stop 4:start 4:stop 5:start 5:stop 4:start", 4, "0>20>4"},
    {"ReplaceAtTier", [] { EXPECT_EQ(app_switch(32), 0); }, "20:stop 32:start", 32, "0>32"},
    {"PopUpStraightToMainClosesFromTheTop",
     [] {
       app_switch(4);
       app_switch(5);
       // Leaving the chain calls stop from the top down, also on 4 and 20, which had already
       // stopped when they were covered. A stop callback must therefore bear a second call.
       EXPECT_EQ(app_switch(32), 0);
     },
     "20:stop 4:start 4:stop 5:start 5:stop 4:stop 20:stop 32:start", 32, "0>32"},
    {"ReturnToMainFromPopUp",
     [] {
       app_switch(4);
       EXPECT_EQ(app_switch(20), 0);
     },
     "20:stop 4:start 4:stop 20:start", 20, "0>20"},
    {"BusyDefersThroughDoBlocked",
     [] {
       recs[20].gflags |= APP_BUSY;
       // A deferred switch still returns 0. The signs of it are the message to 20 and the target
       // kept in mode_changed.
       EXPECT_EQ(app_switch(32), 0);
       EXPECT_EQ(sys_status.mode_changed, 32);
       EXPECT_EQ(app_do_blocked(), -1);  // still busy: nothing changes
       recs[20].gflags &= ~APP_BUSY;
       EXPECT_EQ(app_do_blocked(), 0);
       EXPECT_EQ(sys_status.mode_changed, 0);
     },
     "20:msg:F0020001 20:stop 32:start", 32, "0>32"},
    {"PendingPowerOffIsNotOverwritten",
     [] {
       recs[20].gflags |= APP_BUSY;
       app_switch(17);
       // The second request still sends 20 its message, hence two in the log, but leaves 17 as the
       // target.
       app_switch(32);
       EXPECT_EQ(sys_status.mode_changed, 17);
       recs[20].gflags &= ~APP_BUSY;
       EXPECT_EQ(app_do_blocked(), 0);
     },
     "20:msg:F0020001 20:msg:F0020001 20:stop 17:start", 17, "0>17"},
    {"NotReadyDropsASwitchButKeepsPowerOff",
     [] {
       recs[20].gflags &= ~APP_READY;
       recs[20].gflags |= APP_BUSY;
       // Returns 0 although the request is dropped: nothing is stored and 20 gets no message.
       EXPECT_EQ(app_switch(32), 0);
       EXPECT_EQ(sys_status.mode_changed, 0);
       EXPECT_EQ(app_switch(17), 0);
       EXPECT_EQ(sys_status.mode_changed, 17);
       // The next message served once the recorder can be left carries the power-off out.
       app_handle_msg(0x00120012);
       EXPECT_EQ(app_cur_id, 20);
       recs[20].gflags = (recs[20].gflags & ~APP_BUSY) | APP_READY;
       // The message reaches 20 first and the switch follows, so 120013 is logged before 20:stop.
       app_handle_msg(0x00120013);
     },
     "20:msg:120012 20:msg:120013 20:stop 17:start", 17, "0>17"},
    {"RefusedSwitchIsReported",
     [] {
       recs[20].gflags &= ~APP_READY;
       // Calling app_switch_to directly shows the refusal as -1; its text is looked for in the
       // board's output after the run.
       EXPECT_EQ(app_switch_to(32), -1);
     },
     "", 20, "0>20"},
    {"NoEntryIsRefused", [] { EXPECT_EQ(app_switch(55), -1); }, "", 20, "0>20"},
    {"CheckSpecialCalibration",
     [] {
       sys_status.cal_pending = 1;
       EXPECT_EQ(app_check_special(), 0);
     },
     "20:stop 15:start", 15, "0>20>15"},
    {"CheckSpecialPendingMessage",
     [] {
       sys_status.pending_msg = 0x1234;
       sys_status.ext_dev_flag = 1;
       // The stored message is delivered once and cleared. No switch follows, hence -1.
       EXPECT_EQ(app_check_special(), -1);
       EXPECT_EQ(sys_status.pending_msg, 0u);
     },
     "20:msg:1234 20:msg:120010", 20, "0>20"},
};

class Switch : public testing::TestWithParam<Case> {};

TEST_P(Switch, Table) {
  const Case& c = GetParam();
  auto r = ktest::run([&c] {
    systest::system_start();
    ktest::Trace t;
    trace = &t;
    boot_recorder(t);
    c.steps();
    EXPECT_EQ(t.text, c.want);
    EXPECT_EQ(app_cur_id, c.current);
    EXPECT_EQ(chain(), c.chain);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  // The console output is complete only after the run, so this check can't be among the case's
  // steps.
  if (std::string(c.name) == "RefusedSwitchIsReported") {
    EXPECT_NE(r.tap.find("Stop running application first!"), std::string::npos) << r.tap;
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Apps, Switch, testing::ValuesIn(CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AppTable, TiersAndEmptyEntry) {
  app_table_init();
  EXPECT_EQ(app_table[55], nullptr);
  // One slot past the last id can be read and is empty.
  EXPECT_EQ(app_table[APP_IDS], nullptr);
  const std::pair<int, int> tiers[] = {{0, 0},  {1, 0},  {2, 1},  {3, 4},  {4, 2},  {14, 3},
                                       {16, 2}, {17, 1}, {40, 2}, {45, 3}, {53, 4}, {64, 1}};
  for (auto [id, tier] : tiers) EXPECT_EQ(app_table[id]->tier, tier) << id;
  EXPECT_EQ(app_table[0]->gflags, 0x106u);
  EXPECT_EQ(app_table[5]->gflags, APP_STOPS_PARENT);
  for (int id = 0; id < APP_IDS; ++id)
    if (app_table[id]) {
      EXPECT_EQ(app_table[id]->id, id);
    }
}

}  // namespace

namespace {

struct BootAppCase {
  uint8_t project, start_mode, vin_mode, mode_menu;
  uint32_t browse;
  // -1 means no boot application.
  int want;
};

// Project (0 DV, 1 DSC, 2 CarDV, 3 none) by start mode by input (sensor modes 1 to 19, video
// decoder 100 and above), without the cable.
const BootAppCase BOOT_APPS[] = {
    {0, 0, 1, 0, 32, 22},   {0, 2, 100, 0, 32, 23}, {0, 3, 1, 0, 38, 38}, {0, 3, 1, 1, 32, 56},
    {1, 0, 1, 0, 32, 25},   {1, 2, 100, 0, 32, 23}, {1, 1, 1, 0, 32, 21}, {1, 1, 100, 0, 32, 23},
    {1, 3, 1, 0, 32, 32},   {2, 0, 1, 0, 32, 20},   {2, 3, 5, 0, 32, 20}, {2, 1, 100, 0, 32, -1},
    {2, 4, 100, 0, 32, 46}, {0, 5, 1, 0, 32, -1},   {3, 0, 1, 0, 32, -1},
};

TEST(BootApp, ProjectByStartModeByInput) {
  ktest::run([] {
    systest::system_start();
    sys_status = SYS_STATUS{};
    sys_status.pref = &user_pref;
    for (const BootAppCase& c : BOOT_APPS) {
      // Restored for each row, so that no preference set by one row carries into the next.
      user_pref.b = USER_PREF_DEFAULT;
      user_pref.set8(PREF_PROJECT, c.project);
      user_pref.set8(PREF_START_MODE, c.start_mode);
      user_pref.set8(PREF_MODE_MENU, c.mode_menu);
      sys_status.vin_mode = c.vin_mode;
      sys_status.browse_app = c.browse;
      EXPECT_EQ(app_get_boot_app(), c.want)
          << int(c.project) << "/" << int(c.start_mode) << "/" << int(c.vin_mode);
    }
    // The cable gives the USB menu whatever the project.
    ktest::board().inputs.usb_cable(true);
    dly_tsk(10);
    // Project 3 gave -1 in the table above, so the result here can come only from the cable.
    user_pref.set8(PREF_PROJECT, 3);
    EXPECT_EQ(app_get_boot_app(), APP_USB_MENU);
  });
}

}  // namespace

namespace {

// Installed as the boot_config hook, so app_init itself puts the project and input in place before
// it chooses.
int decoder_input_cardv() {
  user_pref.set8(PREF_PROJECT, 2);
  sys_status.vin_mode = 100;
  return 0;
}

// A car recorder with a video-decoder input has no boot application: the root stays current.
TEST(BootApp, NoEntryKeepsTheRoot) {
  auto r = ktest::run([] {
    systest::system_start();
    app_table_init();
    app_loop_reset();
    // The hooks are global, so they are put back for the tests that follow.
    const app_hooks_t saved = app_hooks;
    app_hooks.boot_config = decoder_input_cardv;
    app_hooks.card_insert = nullptr;
    EXPECT_EQ(app_init(), 0);
    EXPECT_EQ(app_cur_id, 0);
    EXPECT_EQ(app_table[0]->child, 0);
    app_hooks = saved;
  });
  EXPECT_NE(r.tap.find("no boot application: staying in the root application"), std::string::npos)
      << r.tap;
  // The -1 must not be passed on as an id to switch to, so app_switch_to leaves no line in the
  // output.
  EXPECT_EQ(r.tap.find("app_switch_to"), std::string::npos) << r.tap;
}

}  // namespace
