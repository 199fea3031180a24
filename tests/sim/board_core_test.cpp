// The board's core: DRAM address helpers, the event queue, the register bus and the boot
// hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "sim/board.h"
#include "sim/bus.h"
#include "sim/dram_model.h"
#include "sim/video.h"
#include "sim/sched.h"
#include "ktest.h"

namespace {

// Checks the lowest layers of the simulated board from the host's side, most of them without
// running firmware. DRAM, the register bus and the scene shake are reached through process-wide
// functions, while the scheduler test builds a queue of its own. Board tests must power the board
// on before they look at registers or memory. Cases that end in a fatal message run as death
// tests, so the abort and any watchdog setting stay in a child process.
TEST(Dram, RoundTripsAtBothEnds) {
  const uint32_t cases[] = {DRAM_PHYS_BASE, DRAM_PHYS_BASE + 1, DRAM_PHYS_BASE + 0x3500000,
                            DRAM_PHYS_BASE + DRAM_SIZE - 4, DRAM_PHYS_BASE + DRAM_SIZE - 1};
  for (uint32_t pa : cases) {
    void* p = dram_ptr(pa);
    EXPECT_EQ(dram_phys(p), pa);
    EXPECT_TRUE(dram_contains(p, 1));
  }
  EXPECT_EQ(dram_ptr(DRAM_PHYS_BASE), sim::dram_base());
  EXPECT_TRUE(dram_contains(dram_ptr(DRAM_PHYS_BASE), DRAM_SIZE));
  // Four bytes are left from this address, so a length of 5 runs one byte past the end. The range
  // check has to cover the last byte, not only the first.
  EXPECT_FALSE(dram_contains(dram_ptr(DRAM_PHYS_BASE + DRAM_SIZE - 4), 5));
  // Writes through one view are seen through the other.
  *dram_at<uint32_t>(DRAM_PHYS_BASE + 0x100) = 0xdeadbeef;
  uint32_t v;
  std::memcpy(&v, sim::dram_base() + 0x100, 4);
  EXPECT_EQ(v, 0xdeadbeefu);
}

TEST(DramDeathTest, ForeignPointersStopTheProgram) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters in a process that may own other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int on_stack = 0;
  EXPECT_DEATH(dram_phys(&on_stack), "not in DRAM.*stack buffer or host allocation");
  std::vector<char> host(64);
  EXPECT_DEATH(dram_phys(host.data()), "not in DRAM");
  // One past the last byte is already foreign: the valid range is half open, here 0xc0000000 up to
  // but not including 0xc8000000.
  EXPECT_DEATH(dram_phys(sim::dram_base() + DRAM_SIZE), "not in DRAM");
  EXPECT_DEATH(dram_ptr(DRAM_PHYS_BASE - 1), "0xbfffffff is not in DRAM");
  EXPECT_DEATH(dram_ptr(DRAM_PHYS_BASE + DRAM_SIZE), "0xc8000000 is not in DRAM");
}

// Ties an event to the place where its firing is noted. The callback receives only the event, so
// owner has to lead back to this record, which must stay put while the event is queued.
struct Recorder {
  sim::Event ev;
  std::vector<int>* out;
  int tag;
};

TEST(Scheduler, OrdersByTimeThenBySchedulingOrder) {
  sim::Scheduler q;
  std::vector<int> fired;
  Recorder r[5];
  // Tags 1 and 4 share time 10 and must fire in the order they were scheduled. Tag 3 is cancelled
  // and tag 0 moves from 30 to 25, so advancing to 29 gives 1, 4, 0 and leaves only tag 2 at 30.
  const sim::ns_t when[5] = {30, 10, 30, 20, 10};
  for (int i = 0; i < 5; ++i) {
    r[i].out = &fired;
    r[i].tag = i;
    r[i].ev.owner = &r[i];
    r[i].ev.fire = [](sim::Event* e) {
      auto* rec = static_cast<Recorder*>(e->owner);
      rec->out->push_back(rec->tag);
    };
    q.schedule_at(&r[i].ev, when[i]);
  }
  q.cancel(&r[3].ev);
  q.schedule_at(&r[0].ev, 25);  // rescheduling moves it
  q.advance_to(29);
  EXPECT_EQ(fired, (std::vector<int>{1, 4, 0}));
  // The clock stops at the requested time, not at the last event, which fired at 25.
  EXPECT_EQ(q.now(), 29u);
  q.advance_to(100);
  // Tag 0 appears once: its old entry at 30 went away when it was moved.
  EXPECT_EQ(fired, (std::vector<int>{1, 4, 0, 2}));
  EXPECT_EQ(q.next_due(), sim::NEVER);
}

TEST(Bus, UnclaimedAddressesAreCountedBusErrors) {
  sim::Board board;
  board.power_on();
  EXPECT_EQ(board.bus_errors(), 0u);
  EXPECT_EQ(readl(0x50000000), 0u);
  writel(0x7fff0000, 1);
  // One bad read and one bad write make two. The read yields 0 and the program goes on, so the
  // count is what gives such accesses away.
  EXPECT_EQ(board.bus_errors(), 2u);
  EXPECT_NE(sim::bus().last_error().find("write at 0x7fff0000"), std::string::npos);
  // A claimed block answers.
  writel(sim::Intc::BASE + sim::Intc::ENABLE_SET, 0x1000);
  EXPECT_EQ(readl(sim::Intc::BASE + sim::Intc::ENABLE_SET), 0x1000u);
  EXPECT_EQ(board.bus_errors(), 2u);
}

TEST(BootHandOver, TagListCarriesTheCommandLine) {
  sim::BoardConfig cfg;
  cfg.cmdline = "usb=disable rtksys_assert=on";
  sim::Board board(cfg);
  board.power_on();
  const uint32_t* t = dram_at<uint32_t>(sim::Board::TAGS_PHYS);
  // Each tag opens with its length in words and then its id, so the lengths locate the next tag: 0
  // + 5 = 5, then 5 + 4 = 9.
  EXPECT_EQ(t[0], 5u);
  EXPECT_EQ(t[1], 0x54410001u);
  EXPECT_EQ(t[5], 4u);
  EXPECT_EQ(t[6], 0x54410002u);
  EXPECT_EQ(t[7], DRAM_SIZE);
  EXPECT_EQ(t[8], DRAM_PHYS_BASE);
  EXPECT_EQ(t[9], cfg.cmdline.size() + 3);
  EXPECT_EQ(t[10], 0x54410009u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&t[11]), cfg.cmdline.c_str());
}

TEST(Scenario, ParsesTimesAndRefusesBadLines) {
  sim::ns_t t;
  // A number without a unit means seconds, and fractions are allowed. A sign, an unknown unit or a
  // missing number is refused.
  struct { const char* text; bool ok; sim::ns_t ns; } times[] = {
      {"1.5s", true, 1500000000}, {"250ms", true, 250000000}, {"10us", true, 10000},
      {"7ns", true, 7}, {"2", true, 2000000000}, {"-1s", false, 0}, {"5min", false, 0},
      {"", false, 0}, {"ms", false, 0}};
  for (auto& c : times) {
    EXPECT_EQ(sim::Scenario::parse_time(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t, c.ns) << c.text;
    }
  }
  sim::Scenario s;
  // An empty string means success. Comment lines, blank lines and leading spaces are skipped,
  // which leaves one entry.
  EXPECT_EQ(s.parse("# a comment\n\n 1s power-off\n"), "");
  ASSERT_EQ(s.entries().size(), 1u);
  EXPECT_EQ(s.entries()[0].when, sim::NS_PER_S);
  EXPECT_EQ(s.parse("1s fly-away"), "line 1: unknown event 'fly-away'");
  EXPECT_EQ(s.parse("soon power-off"), "line 1: bad time 'soon'");
  EXPECT_EQ(s.parse("1s"), "line 1: no event after the time");
  for (const char* bad : {"hang-window 832", "hang-window 0x468", "hang 832x468", "drop-window"})
    EXPECT_EQ(s.parse(std::string("2s dsp ") + bad),
              std::string("line 1: dsp: expected 'hang-window|drop-window <width>x<height>', got '") +
                  bad + "'");
  EXPECT_EQ(s.entries().size(), 1u) << "a bad text adds nothing";
  EXPECT_EQ(s.parse("2s dsp hang-window 832x468\n3s dsp drop-window 896x504"), "");
}

// The camera's shake: the lines it takes, and the displacement and rate it gives (a sine and its
// derivative, from the time it was set).
TEST(Scenario, ShakeLinesAndTheCameraMoving) {
  sim::Scenario s;
  // The noise value is optional. Zero amplitude with zero frequency is accepted, while a real
  // amplitude with zero frequency is among the refused lines below.
  EXPECT_EQ(s.parse("1s shake x 2 4\n2s shake y 1.5 4 3\n3s shake x 0 0"), "");
  for (const char* bad : {"z 2 4", "x -1 4", "x 2 0", "x 2", "y 2 4 -1", "y 2 4 1 9"})
    EXPECT_EQ(s.parse(std::string("1s shake ") + bad),
              std::string("line 1: shake: expected '<x|y> <amplitude px> <frequency Hz> [noise]', "
                          "got '") + bad + "'");
  sim::video::set_scene_shake(1, 2.0, 4.0, 3.0, sim::NS_PER_S);
  const sim::ns_t quarter = sim::NS_PER_S + sim::NS_PER_S / 16;  // a quarter period of 4 Hz
  EXPECT_NEAR(sim::video::scene_shake(quarter)[1], 2.0, 1e-9);
  EXPECT_NEAR(sim::video::scene_shake(sim::NS_PER_S)[1], 0.0, 1e-9);
  // At the start the sine's phase is zero, so its rate is at the peak: amplitude times 2 pi f,
  // about 50.3 pixels per second here.
  EXPECT_NEAR(sim::video::scene_shake_rate(sim::NS_PER_S)[1], 2.0 * 2 * M_PI * 4, 1e-6);
  EXPECT_NEAR(sim::video::scene_shake(quarter)[0], 0.0, 1e-9);
  EXPECT_EQ(sim::video::scene_shake_noise(1), 3.0);
  // The shake outlives this test, so it is put back to still for whatever runs next in the
  // process.
  sim::video::set_scene_shake(1, 0, 0, 0, 0);
}

}  // namespace

namespace {

TEST(SimWatchdogDeathTest, ReportsAContextThatNeverReachesAnInterruptPoint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::cpu().set_watchdog_seconds(2);
        ktest::run([] {
          // Volatile forces a read on each pass, so the compiler cannot drop the empty loop.
          volatile bool forever = true;
          while (forever) {
          }
        });
      },
      "watchdog: context 'task 1' ran [0-9]+ s without reaching an interrupt point");
}

TEST(SimWatchdogDeathTest, ReportsSimulatedTimeThatStopsAdvancing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::cpu().set_watchdog_seconds(2);
        ktest::run([] {
          ID id;
          // This task does enter the kernel, so the check for a context that never gets there
          // would miss it; the standstill of simulated time is what must be noticed.
          for (;;) get_tid(&id);  // kernel services, but no register access and no wait
        });
      },
      "watchdog: simulated time stopped advancing");
}

}  // namespace

namespace {

TEST(HostThreadDeathTest, KernelServicesRefuseTheHostThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ktest::run([] {});
        slp_tsk();  // the board is off and this is the test's own thread
      },
      "a kernel service called from the host thread that drives the board");
}

}  // namespace
