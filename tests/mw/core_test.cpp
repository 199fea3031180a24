// The middleware core on a kernel-test board: the registry shapes of every singleton and
// framework entry, the system module's commands, interrupt-paced waits in virtual time, pool
// blocks, name comparison, JPEG quantisation tables against cjpeg, the task statistics and the
// DSP log dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/postprocess.h"
#include "drv_time.h"
#include "dsp/iav_intr.h"
#include "dsp/iav_msg.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mw/dmf.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "peripheral.h"
#include "printk.h"
#include "sim/board.h"
#include "sim/tlv320aic31.h"
#include "sysmem.h"
#include "systest.h"

namespace {

// Counts how often `what` occurs. The search resumes one character after each hit, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs `body` after the system services a middleware needs are up; the core log's text.
std::string run_mw(std::function<void()> body) {
  // The lambda takes `body` by reference and is run to its end before run_mw returns, so a test's
  // body may capture the test's locals by reference.
  auto r = ktest::run([&] {
    // The services come up before the interrupt table, and both before `body`, which may create
    // tasks, flags and interrupt waits straight away.
    systest::system_start();
    irq_table_init();
    body();
  });
  // A board that stops for another reason than a power-off fails the test even when the checks in
  // `body` passed. The message carries the console and at most the last 3000 characters of the
  // log, where the cause tends to be.
  EXPECT_EQ(r.stop, sim::Stop::PowerOff)
      << r.console << r.tap.substr(r.tap.size() > 3000 ? r.tap.size() - 3000 : 0);
  return r.tap;
}

// ---- stand-in implementations ----

struct Calls {
  std::vector<std::string> log;
} calls;

template <int Tag>
struct Impl {
  // What `init` answers. It is static and keeps its value from one test to the next, so each test
  // sets it for the Tags it installs before it installs them.
  static int32_t init_rc;
  static int32_t init() {
    calls.log.push_back("init" + std::to_string(Tag));
    return init_rc;
  }
  static int32_t create(uintptr_t, uintptr_t) { return 100 + Tag; }
  static int32_t release(uintptr_t, uintptr_t) { return 200 + Tag; }
  static int32_t set(uintptr_t, uintptr_t) { return 300 + Tag; }
  static int32_t get(uintptr_t, uintptr_t) { return 400 + Tag; }
  static int32_t func(uint32_t, uintptr_t, uintptr_t) { return 500 + Tag; }
  static int32_t op7(uintptr_t, uintptr_t) { return 600 + Tag; }
  // The slots are filled by position, so the order here has to follow the fields of
  // MW_MODULE_DESC. A swapped pair would still compile, since `create`, `release`, `set`, `get`
  // and `op7` share one signature, and would show up as a wrong hundred in the checks.
  static constexpr MW_MODULE_DESC desc{init, create, release, set, get, func, op7};
  static constexpr MW_RESOURCE_DESC res{init, func};
  static constexpr MW_RECORDER_DESC rec{init};
};
template <int Tag>
int32_t Impl<Tag>::init_rc = 0;

using Entry = int32_t (*)(uint32_t, uintptr_t, uintptr_t);
// What a second install does. With `refuse` and `silent` it answers -1 and the first descriptor
// stays. With `replace` the new descriptor takes over and the answer is what its init returned.
enum class Rule { refuse, silent, replace };

// One row per singleton. All its command words are counted from `install`: +1 to +5 are the
// descriptor's operations and +0x10 is a function word, so graphics with 0xB5000001 has its
// function word at 0xB5000011.
struct SingletonCase {
  const char* name;
  Entry entry;
  uint32_t install;
  Rule rule;
  // Where the word install + 5 goes: to `op7` (601 from Impl<1>) when true, to `func` (501) when
  // false.
  bool seventh;
  const char* dup;   // the line of a refused second install
  const char* none;  // the line of a command while none is installed
};
// GoogleTest finds this by its name and argument types and prints the row's name in a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const SingletonCase& c, std::ostream* os) { *os << c.name; }

class Singleton : public ::testing::TestWithParam<SingletonCase> {};

// Walks one entry through its states: nothing installed, a failed install, the first descriptor in
// place, then a second install. The order matters, as each step relies on what the one before left
// registered.
TEST_P(Singleton, InstallRules) {
  const SingletonCase& c = GetParam();
  const uintptr_t first = reinterpret_cast<uintptr_t>(&Impl<1>::desc);
  const uintptr_t second = reinterpret_cast<uintptr_t>(&Impl<2>::desc);
  const uintptr_t failing = reinterpret_cast<uintptr_t>(&Impl<3>::desc);
  const uint32_t func_word = c.install + 0x10;
  const std::string tap = run_mw([&] {
    Impl<1>::init_rc = 0;
    // An init result that is neither 0 nor -1: it must not be taken for a failure, and a replacing
    // entry has to hand it back unchanged.
    Impl<2>::init_rc = 7;
    Impl<3>::init_rc = -1;
    EXPECT_EQ(c.entry(c.install + 1, 0, 0), -1) << "nothing installed";
    EXPECT_EQ(c.entry(func_word, 0, 0), -1);
    EXPECT_EQ(c.entry(c.install, failing, 0), -1) << "an init of -1 installs nothing";
    // The same word as before the failed install must fail in the same way, which shows that the
    // descriptor was not stored before its init was judged.
    EXPECT_EQ(c.entry(func_word, 0, 0), -1);
    EXPECT_EQ(c.entry(c.install, first, 0), 0);
    EXPECT_EQ(c.entry(c.install + 1, 0, 0), 101);
    EXPECT_EQ(c.entry(c.install + 2, 0, 0), 201);
    EXPECT_EQ(c.entry(c.install + 3, 0, 0), 301);
    EXPECT_EQ(c.entry(c.install + 4, 0, 0), 401);
    EXPECT_EQ(c.entry(c.install + 5, 0, 0), c.seventh ? 601 : 501);
    EXPECT_EQ(c.entry(func_word, 0, 0), 501);
    // The answer is kept and judged by the row's rule. The function word sent afterwards tells
    // which descriptor is in place: 501 for the first, 502 for the second.
    const int32_t again = c.entry(c.install, second, 0);
    if (c.rule == Rule::replace) {
      EXPECT_EQ(again, 7);
      EXPECT_EQ(c.entry(func_word, 0, 0), 502) << "replaced";
    } else {
      EXPECT_EQ(again, -1);
      EXPECT_EQ(c.entry(func_word, 0, 0), 501) << "the first stays";
    }
  });
  // Three commands were sent with nothing installed: the create word and the function word at the
  // start, and the function word again after the failed install.
  if (c.none) {
    EXPECT_EQ(count_of(tap, c.none), 3u) << tap;
  }
  // Rows without a `dup` text are not checked for a line here; for them the return values alone
  // decide.
  if (c.dup) {
    EXPECT_EQ(count_of(tap, c.dup), 1u) << tap;
  }
}

// Each row runs as a test of its own on a fresh board, so no registration carries over from one
// row to the next. The texts are matched as they stand, down to the full stop the editor's line
// lacks.
INSTANTIATE_TEST_SUITE_P(
    Modules, Singleton,
    ::testing::Values(SingletonCase{"graphics", AMP_graphics_cmd, 0xB5000001, Rule::refuse, true,
                                    "Graphics has been registered.", "No Graphics was registered."},
                      SingletonCase{"yuv", AMP_yuv_img_cmd, 0xB6000001, Rule::refuse, false,
                                    "YUV image manager has been registered.",
                                    "No YUV image manager was registered."},
                      SingletonCase{"sensor", AMP_sensor_img_cmd, 0xB6000801, Rule::refuse, false,
                                    "Sensor image manager has been registered.",
                                    "No Sensor image manager was registered."},
                      SingletonCase{"display", AMP_display_cmd, 0xB7000001, Rule::refuse, true,
                                    "Display has been registered.", "No Display was registered."},
                      SingletonCase{"editor", AMP_editor_cmd, 0xBB000001, Rule::replace, false,
                                    nullptr, "No editor was registered"},
                      SingletonCase{"playlist", AMP_playlist_cmd, 0xBD000001, Rule::silent, false,
                                    nullptr, "No Playlist was registered."},
                      SingletonCase{"dpof", AMP_dpof_cmd, 0xBE000001, Rule::refuse, false,
                                    "DPOF has been registered.", "No DPOF was registered."},
                      SingletonCase{"dbos", AMP_dbos_cmd, 0xBF000001, Rule::refuse, false,
                                    "DBOS has been registered.", "No DBOS was registered."},
                      SingletonCase{"ext", AMP_ext_cmd, 0xC1000001, Rule::replace, false, nullptr,
                                    "No EXT was registered."}),
    [](const auto& p) { return std::string(p.param.name); });

// The player framework installs like a replacing singleton, but its words keep their own slots:
// get before set, and each missing-framework word its own line.
TEST(Registry, PlayerWordsReachTheirOwnSlots) {
  // The entries take plain words, so a descriptor travels as its address. Those used here are
  // static members and outlive the run.
  const auto desc = [](const MW_MODULE_DESC& d) { return reinterpret_cast<uintptr_t>(&d); };
  const std::string tap = run_mw([&] {
    Impl<1>::init_rc = 0;
    Impl<2>::init_rc = 7;
    Impl<3>::init_rc = -1;
    EXPECT_EQ(AMP_player_cmd(0xC0000001, 0, 0), -1) << "nothing installed";
    EXPECT_EQ(AMP_player_cmd(0xC0000003, 0, 0), -1);
    // The install word is the base word 0xC0000000 itself, and the operations follow from +1. The
    // failing descriptor goes first, so the release word after it still meets an empty registry.
    EXPECT_EQ(AMP_player_cmd(0xC0000000, desc(Impl<3>::desc), 0), -1);
    EXPECT_EQ(AMP_player_cmd(0xC0000002, 0, 0), -1) << "an init of -1 installs nothing";
    EXPECT_EQ(AMP_player_cmd(0xC0000000, desc(Impl<1>::desc), 0), 0);
    EXPECT_EQ(AMP_player_cmd(0xC0000001, 0, 0), 101) << "create";
    EXPECT_EQ(AMP_player_cmd(0xC0000002, 0, 0), 201) << "release";
    EXPECT_EQ(AMP_player_cmd(0xC0000003, 0, 0), 401) << "get";
    EXPECT_EQ(AMP_player_cmd(0xC0000004, 0, 0), 301) << "set";
    EXPECT_EQ(AMP_player_cmd(0xC0000010, 0, 0), 501) << "the framework's function";
    // The second install returns 7, its init's own answer, and the get word then gives 402 instead
    // of 401.
    EXPECT_EQ(AMP_player_cmd(0xC0000000, desc(Impl<2>::desc), 0), 7);
    EXPECT_EQ(AMP_player_cmd(0xC0000003, 0, 0), 402) << "replaced";
  });
  // Three words were refused before a framework was installed, two with one text and one with the
  // other. Neither text contains the other, so the two counts don't overlap.
  EXPECT_EQ(count_of(tap, "No player was registered."), 2u) << tap;
  EXPECT_EQ(count_of(tap, "No player registered"), 1u) << tap;
}

// The resource descriptor has two slots, init and func. Init's answer goes back to the caller but
// does not decide the install: the second one answers -1 and still takes over.
TEST(Registry, ResourceManagerReplacesSilently) {
  const std::string tap = run_mw([] {
    Impl<1>::init_rc = 4;
    Impl<2>::init_rc = -1;
    EXPECT_EQ(AMP_resource_cmd(0xB8000010, 0, 0), -1);
    EXPECT_EQ(AMP_resource_cmd(0xB8000001, reinterpret_cast<uintptr_t>(&Impl<1>::res), 0), 4);
    EXPECT_EQ(AMP_resource_cmd(0xB8000010, 0, 0), 501);
    EXPECT_EQ(AMP_resource_cmd(0xB8000001, reinterpret_cast<uintptr_t>(&Impl<2>::res), 0), -1);
    // The word ends in 2 and not in 0x10, and still lands in `func`: this entry has no separate
    // operation slots to send it to.
    EXPECT_EQ(AMP_resource_cmd(0xB8000002, 0, 0), 502) << "replaced without a check";
  });
  // The refused command at the start and the replacement must both leave the log without a line
  // that names the module.
  EXPECT_EQ(tap.find("resource"), std::string::npos);
}

// Both modules keep a table of numbered entries, but the ids come from opposite sides: the
// recorder hands out the next free id, while for the DMF the caller says which id it wants.
TEST(Registry, CountedRecorderAndDmf) {
  const std::string tap = run_mw([] {
    Impl<1>::init_rc = 0;
    Impl<3>::init_rc = -1;
    const auto rec = reinterpret_cast<uintptr_t>(&Impl<1>::rec);
    const auto bad = reinterpret_cast<uintptr_t>(&Impl<3>::rec);
    // A marker that is no valid id, set again before each call. It tells an id word that was
    // written, even with -1, from one that was left alone.
    int32_t id = 0x5A5A;
    EXPECT_EQ(AMP_recorder_cmd(0xBA001002, bad, reinterpret_cast<uintptr_t>(&id)), -1);
    EXPECT_EQ(id, -1) << "a failing init gives the id -1";
    // Ids 0 to 14 come out in order. That the first is 0 also shows that the failed registration
    // before the loop used up no entry.
    for (int32_t want = 0; want < 15; ++want) {
      id = 0x5A5A;
      EXPECT_EQ(AMP_recorder_cmd(0xBA001002, rec, reinterpret_cast<uintptr_t>(&id)), 0);
      EXPECT_EQ(id, want) << "the same descriptor again gets a new id";
    }
    id = 0x5A5A;
    EXPECT_EQ(AMP_recorder_cmd(0xBA001002, rec, reinterpret_cast<uintptr_t>(&id)), -1);
    EXPECT_EQ(id, 0x5A5A) << "the 16th is refused, the id word untouched";
    // The recorders in the table are not enough: create goes through the framework, which has a
    // registration word of its own and a full module descriptor. Once that is in place, the same
    // word answers 101.
    EXPECT_EQ(AMP_recorder_cmd(0xBA001003, 0, 0), -1) << "no framework";
    EXPECT_EQ(AMP_recorder_cmd(0xBA001001, reinterpret_cast<uintptr_t>(&Impl<1>::desc), 0), 0);
    EXPECT_EQ(AMP_recorder_cmd(0xBA001003, 3, 0), 101) << "create reaches the framework";
    // With 15 registered, 14 is the highest id accepted, so 15 is the first one out of range.
    EXPECT_EQ(AMP_recorder_cmd(0xBA001003, 15, 0), -1) << "an id not below the count";

    const auto dmf = reinterpret_cast<uintptr_t>(&Impl<1>::desc);
    for (int32_t want = 0; want < 3; ++want) {
      // Here the id word is an input as well: it holds the wanted slot before the call and must
      // hold the same number after it. Slots 0 to 2 exist, and 3 is refused.
      id = want;
      EXPECT_EQ(AMP_dmf_cmd(0xBC000001, dmf, reinterpret_cast<uintptr_t>(&id)), 0);
      EXPECT_EQ(id, want);
    }
    id = 3;
    EXPECT_EQ(AMP_dmf_cmd(0xBC000001, dmf, reinterpret_cast<uintptr_t>(&id)), -1);
    EXPECT_EQ(AMP_dmf_cmd(0xBC000012, 2, 0), 501) << "a function word reaches its id's slot";
    EXPECT_EQ(AMP_dmf_cmd(0xBC000012, 3, 0), -1);
    // Implementations are registered by now, yet the rescan has nobody to go to until a root has
    // been created for the class. The same word answers 501 once the roots exist.
    EXPECT_EQ(AMP_dmf_cmd(0xBC000031, 2, 0), -1) << "no class served yet";
    // Roots: the implementation's create answers; five combined roots fill the table of 20.
    const DMF_ROOT_REQ root{u'D', DMF_VR_ALL, DMF_ID_DCF, nullptr};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(AMP_dmf_cmd(0xBC000002, reinterpret_cast<uintptr_t>(&root), 0), 101);
    // Twenty entries over five roots make four for each, so the sixth request finds no room.
    EXPECT_EQ(AMP_dmf_cmd(0xBC000002, reinterpret_cast<uintptr_t>(&root), 0), -1);
    EXPECT_EQ(AMP_dmf_cmd(0xBC000031, 2, 0), 501) << "slot 0 serves the rescan";
  });
  EXPECT_EQ(count_of(tap, "recorder id not yet register"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "No recorder registered"), 1u);
  EXPECT_EQ(count_of(tap, "Too many MW dmf instance were created."), 1u);
  EXPECT_EQ(count_of(tap, "mw_dmf_register: Invalid DMF id: 3"), 1u);
}

// ---- the system module ----

int hook_calls = 0;
// The last word the hook received. Together with the call count it shows that each post arrived
// once and unchanged.
uint32_t hook_word = 0;
ER test_hook(uint32_t w) {
  ++hook_calls;
  hook_word = w;
  return E_OK;
}

// The steps build on each other: words are posted without a hook and then with one, and the start
// value is preset, taken and then closed to changes.
TEST(System, StartValueHookAndOtherWords) {
  const std::string tap = run_mw([] {
    int32_t v = 0;
    // No hook yet: the word is dropped with a line.
    EXPECT_EQ(AMP_system_cmd(0xB0000093, 0x1234, 0), 0);
    // mw_post_event drops the word like the command does, and both answer 0, so a caller can't
    // tell from the result whether a hook was there.
    EXPECT_EQ(mw_post_event(0x5678), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&test_hook), 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000093, 0xB2004007, 0), 0);
    EXPECT_EQ(hook_word, 0xB2004007u);
    EXPECT_EQ(mw_post_event(0x40060004), 0);
    EXPECT_EQ(hook_word, 0x40060004u);
    EXPECT_EQ(hook_calls, 2);

    EXPECT_EQ(AMP_system_cmd(0xB0000001, 42, 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000001, 43, 0), 0) << "a later preset replaces";
    // From here on the start value is fixed: reading gives the last preset, 43, and a further
    // preset is refused with -1.
    mw_ctx_take_preset();
    EXPECT_EQ(AMP_system_cmd(0xB0000002, reinterpret_cast<uintptr_t>(&v), 0), 0);
    EXPECT_EQ(v, 43);
    EXPECT_EQ(AMP_system_cmd(0xB0000001, 44, 0), -1) << "after the start-up took it";

    EXPECT_EQ(AMP_system_cmd(0xB0000027, 0, 0), -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000091, 0, 0), -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000089, 0, 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000099, 0, 0), -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000084, 0, 0), -1) << "no root drive";
    const int32_t two = 2;
    // The root drive is set through a pointer to the number but read back as the return value, so
    // -1 from the read means that none was set.
    EXPECT_EQ(AMP_system_cmd(0xB0000083, reinterpret_cast<uintptr_t>(&two), 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000084, 0, 0), 2);
    const char16_t a[] = u"abc", b[] = u"ABD";
    // Case does not count, so the third letters decide: c comes before d, hence -1.
    EXPECT_EQ(
        AMP_system_cmd(0xB0000071, reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b)),
        -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000031, 0, 0), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000032, 0, 0), 0);
  });
  // The posted words appear as eight hex digits with leading zeros, which lets each dropped word
  // be counted by itself.
  EXPECT_EQ(count_of(tap, "0x00001234 dropped"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "0x00005678 dropped"), 1u);
  EXPECT_EQ(count_of(tap, "AMP_system_cmd: unknown system command B0000099"), 1u);
}

// When nothing was preset before the start-up took the value, it stays at -1, and a preset that
// comes later is refused.
TEST(System, StartValueWithoutPreset) {
  run_mw([] {
    mw_ctx_take_preset();
    int32_t v = 0;
    EXPECT_EQ(AMP_system_cmd(0xB0000001, 5, 0), -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000002, reinterpret_cast<uintptr_t>(&v), 0), 0);
    EXPECT_EQ(v, -1);
  });
}

TEST(System, TimeFromAClockWithoutValidTime) {
  run_mw([] {
    // The rest needs a clock that has not been set yet; this stops the test early if the board
    // ever starts with a valid one.
    ASSERT_EQ(rtc_time_valid(), 0);
    time_tm tm{};
    // A stale value in the caller's record, so that the zero seconds checked below must have been
    // written by the command.
    tm.tm_sec = 17;
    // The result is -1, yet the record is filled with 1 January 2007 at midnight, and that date is
    // written to the clock too. The read-back confirms this, and the clock counts as valid
    // afterwards.
    EXPECT_EQ(AMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&tm), 0), -1);
    EXPECT_EQ(tm.tm_year, 2007);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour + tm.tm_min + tm.tm_sec, 0);
    time_tm back{};
    ASSERT_EQ(__rtc_get_time(&back), 0);
    EXPECT_EQ(back.tm_year, 2007);
    EXPECT_EQ(back.tm_mon, 0);
    EXPECT_EQ(back.tm_mday, 1);
    EXPECT_EQ(rtc_time_valid(), 1);
    time_tm set{};
    // The year is the full number and not an offset from 1900 as in the C library; months count
    // from 0, so 5 is June.
    set.tm_year = 2012;
    set.tm_mon = 5;
    set.tm_mday = 30;
    set.tm_hour = 8;
    EXPECT_EQ(AMP_system_cmd(0xB0000062, reinterpret_cast<uintptr_t>(&set), 0), 0);
    time_tm now{};
    EXPECT_EQ(AMP_system_cmd(0xB0000061, reinterpret_cast<uintptr_t>(&now), 0), 0);
    EXPECT_EQ(now.tm_year, 2012);
    EXPECT_EQ(now.tm_mon, 5);
    EXPECT_EQ(now.tm_hour, 8);
  });
}

// ---- interrupt-paced waits ----

// Pulses a DSP interrupt line at a fixed period in virtual time.
struct Pulser {
  // The scheduler holds a pointer to this event, and `owner` points back at the Pulser. The object
  // therefore has to live until its last pulse has fired.
  sim::Event ev;
  unsigned line = DSP_VDSP_IRQ;
  // Whole nanoseconds: 33,333,333 for one pulse. Thirty of them come to 999,999,990 ns, just under
  // a second, which is why the timing check below starts at 999 ms.
  sim::ns_t period = sim::NS_PER_S / 30;
  int left = 0;
  // A static function because the event holds a plain function pointer; the object comes back
  // through `owner`. It pulses first and then counts down, re-arming while pulses are left.
  static void fire(sim::Event* e) {
    auto* p = static_cast<Pulser*>(e->owner);
    sim::Board::current()->intc.pulse(p->line);
    if (--p->left > 0) sim::sched().schedule_in(&p->ev, p->period);
  }
  // The first pulse comes one period after the call and not at once, so start(3) pulses after 1, 2
  // and 3 periods.
  void start(int pulses) {
    left = pulses;
    ev.fire = fire;
    ev.owner = this;
    sim::sched().schedule_in(&ev, period);
  }
};

// ref_flg reads the pattern without waiting or clearing, so looking at a flag does not disturb the
// waits under test.
FLGPTN flag_bits(int16_t flag) {
  T_RFLG r{};
  ref_flg(flag, &r);
  return r.flgptn;
}

TEST(Waits, PacedByTheDspInterrupts) {
  run_mw([] {
    // The flags have to exist first: the next steps set and read irq3_flag by its id.
    ASSERT_EQ(mw_irq_flags_init(), 0);
    // Before the DSP reports a mode: -1 at once, the flag left alone.
    iav_set_dsp_op_mode(UNKNOWN_MODE);
    // A bit left over from earlier. The refused waits must keep it, and the first accepted wait
    // clears it, even one that asks for no events.
    set_flg(mw_ctx.irq3_flag, 1);
    EXPECT_EQ(AMP_system_cmd(0xB0000024, 5, 100), -1);
    EXPECT_EQ(AMP_system_cmd(0xB0000025, 5, 100), -1);
    EXPECT_EQ(flag_bits(mw_ctx.irq3_flag), 1u);

    iav_set_dsp_op_mode(ENCODE_MODE);
    EXPECT_EQ(AMP_system_cmd(0xB0000024, 0, 100), 0) << "no events asked";
    EXPECT_EQ(flag_bits(mw_ctx.irq3_flag), 0u);
    Pulser p;
    // One pulse more than the wait asks for, so that the wait ends by its count and not because
    // the pulses ran out.
    p.start(31);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(AMP_system_cmd(0xB0000024, 30, 100), 0);
    const uint64_t took = ktest::now_ms() - t0;
    EXPECT_GE(took, 999u);
    EXPECT_LE(took, 1001u);
    // The frame wait takes line 3 while encoding.
    p.start(3);
    EXPECT_EQ(AMP_system_cmd(0xB0000025, 2, 100), 0);
    // Three pulses were started and two waited for; the delay lets the third pass. If it left its
    // bit set, the next wait must still time out, since a wait clears old events before it starts
    // counting.
    dly_tsk(100);
    // Pulses stopped: the wait gives up after its time-out.
    const uint64_t t1 = ktest::now_ms();
    EXPECT_EQ(AMP_system_cmd(0xB0000024, 1, 200), -1);
    EXPECT_GE(ktest::now_ms() - t1, 200u);
    EXPECT_EQ(flag_bits(mw_ctx.irq3_flag), 0u);

    // Decoding: the frame wait takes line 1; lines 1 and 2 each pace their own wait.
    iav_set_dsp_op_mode(DECODE_MODE);
    Pulser q;
    q.line = DSP_VOUT_IRQ;
    // The three waits that follow take three pulses each, nine of the ten.
    q.start(10);
    EXPECT_EQ(AMP_system_cmd(0xB0000025, 3, 100), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000026, 3, 100), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000022, 3, 100), 0);
    Pulser r;
    r.line = DSP_VIN_IRQ;
    r.start(3);
    EXPECT_EQ(AMP_system_cmd(0xB0000023, 2, 100), 0);
    // Lets the pulses that are still due fire while `q` and `r` exist. Their events point into
    // these locals, which end with the lambda.
    dly_tsk(200);
    iav_set_dsp_op_mode(RESET_MODE);
    EXPECT_EQ(AMP_system_cmd(0xB0000025, 1, 100), -1) << "neither encoding nor decoding";
    EXPECT_EQ(AMP_system_cmd(0xB0000021, 0, 0), 0);
  });
}

// ---- memory ----

TEST(Memory, AlignedBlocksAndPools) {
  const std::string tap = run_mw([] {
    // The free space before the blocks are taken. It is compared again once they are released, so
    // a block that was not given back, or not in full, would show.
    const int32_t free0 = AMP_system_cmd(0xB0000013, HEAP_MPLID, 0);
    ASSERT_GT(free0, 0x100000);
    // The sizes lie around the alignment of 32 and just past a power of two, where rounding
    // mistakes show.
    for (uint32_t size : {1u, 31u, 32u, 100u, 4096u, 65537u}) {
      // The request record: word 0 receives the aligned address, word 1 the raw block, and word 2
      // holds the size asked for.
      uintptr_t req[3] = {0, 0, size};
      ASSERT_EQ(AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(req)), 0);
      // The aligned address lies strictly above the raw one. A raw block ending in 0x10 gives an
      // offset of 16, and one already on a multiple of 32 moves on by a full 32.
      const uintptr_t off = req[0] - req[1];
      EXPECT_GE(off, 1u);
      EXPECT_LE(off, 32u);
      EXPECT_EQ(req[0] % 32, 0u);
      if (req[1] % 32 == 0) {
        EXPECT_EQ(off, 32u) << "an aligned raw block gives +32";
      }
      std::memset(reinterpret_cast<void*>(req[0]), 0xA5, size);
      // The release takes the raw address. The aligned one lies inside the block and is not what
      // the pool handed out.
      EXPECT_EQ(AMP_system_cmd(0xB0000012, HEAP_MPLID, req[1]), 0);
    }
    // Exact size into the aligned word; the raw word receives the block.
    uintptr_t exact[3] = {0, MW_NO_RAW, 256};
    ASSERT_EQ(AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(exact)), 0);
    EXPECT_EQ(exact[0], exact[1]);
    EXPECT_EQ(AMP_system_cmd(0xB0000012, HEAP_MPLID, exact[1]), 0);
    EXPECT_EQ(AMP_system_cmd(0xB0000013, HEAP_MPLID, 0), free0);
    // An exhausted pool.
    uintptr_t big[3] = {0, 0, 0x7000000};
    EXPECT_EQ(AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(big)), -1);
    // Aligned buffers of any alignment lie inside their raw block.
    for (uint32_t align : {32u, 512u, 4096u}) {
      void *al = nullptr, *raw = nullptr;
      ASSERT_EQ(get_mpl_align_buf(&al, &raw, 1000, align, HEAP_MPLID), 0);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(al) % align, 0u);
      EXPECT_GT(al, raw);
      // The raw block is the size plus twice the alignment. For 1000 bytes at 512 that is 2024,
      // and the aligned part has to end within it.
      EXPECT_LE(static_cast<uint8_t*>(al) + 1000, static_cast<uint8_t*>(raw) + 1000 + 2 * align);
      EXPECT_EQ(rel_mpl_align_buf(raw, HEAP_MPLID), 0);
    }
    EXPECT_EQ(mw_get_mpl_id(2), HEAP_MPLID);
    EXPECT_EQ(mw_get_mpl_id(7), HEAP_MPLID);
    EXPECT_EQ(mw_get_mpl_id(3), NC_HEAP_MPLID);
    EXPECT_EQ(mw_get_mpl_id(1), MW_IAV_POOL);
  });
  EXPECT_NE(tap.find("pget_mpl() failed in mw_mpl_get, available "), std::string::npos) << tap;
  // The figure logged is what was asked of the pool and not the caller's size: 0x7000000 plus
  // twice 32, or 117440576 bytes.
  EXPECT_NE(tap.find(" required " + std::to_string(0x7000000 + 64) + " Ercd = "),
            std::string::npos);
}

TEST(Memory, CallbackRegistry) {
  run_mw([] {
    // Static, because the callbacks are plain function pointers: a lambda converts to one if it
    // captures nothing, and it can then reach statics but not locals.
    static int ones = 0, twos = 0;
    // Each record holds two callbacks, each followed by its on/off word. The five rows are: the
    // first one on, the second one on, no callbacks at all, and two with both on, the last of
    // which is the one too many.
    static mw_cb_record recs[5] = {{[] { ++ones; }, 1, [] { ++twos; }, 0},
                                   {[] { ++ones; }, 0, [] { ++twos; }, 1},
                                   {nullptr, 0, nullptr, 0},
                                   {[] { ++ones; }, 1, [] { ++twos; }, 1},
                                   {[] { ++ones; }, 1, [] { ++twos; }, 1}};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mw_cb_register(&recs[i]), 0);
    EXPECT_EQ(mw_cb_register(&recs[4]), -1) << "a fifth";
    // Calls the first callback where it is switched on: records 0 and 3, so `ones` becomes 2. The
    // record of null pointers is passed over. Number 2 works likewise with records 1 and 3.
    EXPECT_EQ(mw_cb_invoke(1), 0);
    EXPECT_EQ(ones, 2);
    EXPECT_EQ(mw_cb_invoke(2), 0);
    EXPECT_EQ(twos, 2);
    EXPECT_EQ(mw_cb_invoke(3), -1);
    // This record was turned away above, so it can't be taken out.
    EXPECT_EQ(mw_cb_unregister(&recs[4]), -1);
    EXPECT_EQ(mw_cb_unregister(&recs[0]), 0);
    // With record 0 gone, record 3 alone answers, and `ones` goes from 2 to 3.
    EXPECT_EQ(mw_cb_invoke(1), 0);
    EXPECT_EQ(ones, 3);
    EXPECT_EQ(mw_key_hook_enable(), 0);
    EXPECT_EQ(mw_key_hook_disable(), 0);
    EXPECT_EQ(mw_button_set_repeat(100), 0);
  });
}

// The converter's controls reach the codec chip: bypass and output stages by their on/off word,
// a parameter or output change muted around it.
TEST(Memory, ConverterControlsReachTheCodec) {
  using Access = sim::Tlv320aic31::Access;
  std::vector<std::vector<Access>> seen;
  run_mw([&] {
    peripheral_init();  // the codec's bus
    ASSERT_EQ(aud_adda_lock_create(), 0);
    sim::Tlv320aic31& codec = ktest::board().codec;
    // The calls are brought to a common answer of 0 so that one loop can check them; opF returns 3
    // here, hence the subtraction. The order fixes the indices used on `seen` below.
    const std::function<int32_t()> calls[] = {
        [] { return mw_adda_bypass(5); }, [] { return mw_adda_bypass(0); },
        [] { return mw_audio_output_select(5); }, [] { return mw_adda_opA(1); },
        [] { return mw_adda_opD(0); }, [] { return mw_adda_opE(); },
        [] { return static_cast<int32_t>(mw_adda_opF(3)) - 3; }};
    for (const auto& call : calls) {
      // Clearing before each call leaves that call's accesses alone in the trace.
      codec.clear_trace();
      EXPECT_EQ(call(), 0);
      seen.push_back(codec.trace());
    }
  });
  ASSERT_EQ(seen.size(), 7u);
  // Keeps the writes, in order, as pairs of register and value. Reads on the bus are left out, as
  // they don't change the codec.
  auto writes = [](const std::vector<Access>& t) {
    std::vector<std::pair<unsigned, unsigned>> w;
    for (const Access& a : t)
      if (a.write) w.emplace_back(a.reg, a.value);
    return w;
  };
  using W = std::vector<std::pair<unsigned, unsigned>>;
  EXPECT_EQ(writes(seen[0]), (W{{88, 0x80}, {91, 0x80}, {63, 0x80}, {67, 0x80}})) << "any non-zero";
  EXPECT_EQ(writes(seen[1]), (W{{88, 0}, {91, 0}, {63, 0}, {67, 0}}));
  // Muted (37 cleared, 43/44 muted), the outputs switched, unmuted.
  const W out = writes(seen[2]);
  // Three writes to mute, at least three for the outputs and three to unmute make nine. The check
  // also guards the indices used below.
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out.front(), (std::pair<unsigned, unsigned>{37, 0}));
  EXPECT_EQ(out.back().first, 44u);
  for (size_t i = 3; i < 6; ++i) EXPECT_TRUE(out[i].first == 65 || out[i].first == 86 || out[i].first == 93);
  // The stage switches and the spare operations take the converter's lock and touch no register.
  for (size_t i = 3; i < 7; ++i) EXPECT_TRUE(seen[i].empty()) << i;
}

// The audio rows: beeps are refused (no ROM file system here: no clip buffer) and the beep waits find nothing beeping (the notifying one
// then allows the next flow's beeps), the spare entries, the S/PDIF receiver (no lock on this
// board: 16 tries apart by max(time >> 4, 10) ms), the decoder's flag word and the output
// control's message.
TEST(Forwarders, AudioRowsReachTheAudioFramework) {
  run_mw([] {
    peripheral_init();
    // Needs the peripherals, and has to come before aud_ctx() is asked for the flag.
    aud_init();
    EXPECT_EQ(mw_beep(0x102), -1);
    EXPECT_EQ(mw_beep_play(2), -1);
    const ID flag = aud_ctx()->flag_id;
    FLGPTN f = 0;
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(mw_wait_beep_done(), 0);
    get_tim(&t1);
    EXPECT_LE(t1.ltime - t0.ltime, 2u);
    // A time-out of 0 makes this a poll: E_TMOUT means the bit is clear at this moment. The same
    // poll gives E_OK after the notifying wait has set it.
    EXPECT_EQ(twai_flg(flag, 0x2, TWF_ORW, &f, 0), E_TMOUT);
    EXPECT_EQ(mw_wait_beep_done_notify(), 0);
    EXPECT_EQ(twai_flg(flag, 0x2, TWF_ORW, &f, 0), E_OK);
    EXPECT_EQ(mw_aud_dummy(), 0);
    EXPECT_EQ(mw_aud_unsupported(), -1);
    // The two sides of the minimum: 0 >> 4 is below 10, so the tries are 10 ms apart and take 160
    // ms; 320 >> 4 is 20, which makes 320 ms. The upper bound allows 2 ms more per try for the
    // bus.
    for (const uint32_t time : {0u, 320u}) {
      get_tim(&t0);
      EXPECT_EQ(mw_spdif_rx_detect(time), 2);
      get_tim(&t1);
      // Each try reads the receiver over the converter's bus too.
      EXPECT_GE(t1.ltime - t0.ltime, 16 * std::max(time >> 4, 10u)) << time;
      EXPECT_LE(t1.ltime - t0.ltime, 16 * std::max(time >> 4, 10u) + 32) << time;
    }
    EXPECT_EQ(mw_aud_dec_flag_on(), 0);
    EXPECT_EQ(aud_adec()->mw_flag, 1u);
    EXPECT_EQ(mw_aud_dec_flag_off(), 0);
    EXPECT_EQ(aud_adec()->mw_flag, 0u);
    dly_tsk(10);
    // Cleared by hand, so that a status seen after the call could have come from nothing but a
    // message.
    aud_ctx()->aout_status = 0;
    EXPECT_EQ(mw_aud_output_ctl(0), 0);
    dly_tsk(10);
    EXPECT_EQ(aud_ctx()->aout_status, 0u) << "nothing sent";
    // Starts at 0, so the 2 seen below must have been written while the output task handled the
    // message.
    postproc_config.stage_param[0] = 0;
    EXPECT_EQ(mw_aud_output_ctl(3), 0);
    dly_tsk(10);
    EXPECT_EQ(postproc_config.stage_param[0], 2u) << "the idle output task took the message";
  });
}

// ---- names ----

TEST(Names, CaseInsensitiveCompare) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int32_t want;
  };
  // A name that is the beginning of the other counts as equal, as "abc" and "ABCD" do in both
  // orders. The empty name is the exception and sorts before any other.
  const Case cases[] = {
      {u"", u"", 0},
      {u"", u"A", -1},
      {u"A", u"", 1},
      {u"abc", u"ABC", 0},
      {u"abc", u"ABCD", 0},
      {u"ABCD", u"abc", 0},
      {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},
      {u"a", u"B", -1},
      {u"Z", u"a", 1},
      {u"D:\\DCIM", u"d:\\dcim", 0},
      {u"_", u"?", 0},   // '_' (0x5F) reduces to '?' (0x3F)
      {u"[", u"{", -1},  // '[' (0x5B) reduces to 0x3B, '{' (0x7B) to 0x5B
  };
  run_mw([&] {
    for (const Case& c : cases) EXPECT_EQ(mw_wstr_casecmp(c.a, c.b), c.want);
  });
}

// ---- JPEG quantisation tables ----

// The two DQT tables cjpeg writes at a quality (luminance then chrominance, zig-zag order).
std::vector<uint8_t> cjpeg_tables(int quality) {
  hosttest::TempDir dir;
  // An even grey picture of 8 by 8 pixels, 192 bytes after the header. The tables depend on the
  // quality and not on the picture, so the smallest one will do.
  std::string ppm = "P6\n8 8\n255\n" + std::string(8 * 8 * 3, '\x80');
  hosttest::write_file(dir.file("in.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
  // The baseline option holds each entry to 255, so it fits in one byte. Without it low qualities
  // could give 16-bit tables, which the parser below does not read.
  const auto r = hosttest::run("cjpeg -quality " + std::to_string(quality) + " -baseline " +
                               dir.file("in.ppm") + " > " + dir.file("out.jpg"));
  EXPECT_EQ(r.rc, 0) << r.out;
  const auto jpg = hosttest::read_file(dir.file("out.jpg"));
  std::vector<uint8_t> tables;
  // Starts after the two-byte start marker and steps from segment to segment.
  for (size_t i = 2; i + 4 < jpg.size();) {
    if (jpg[i] != 0xFF) break;
    const uint8_t marker = jpg[i + 1];
    // Big-endian, and it counts its own two bytes but not the marker's, so the next segment begins
    // at i + 2 + len.
    const size_t len = size_t{jpg[i + 2]} << 8 | jpg[i + 3];
    if (marker == 0xDB) {
      // A table takes 65 bytes: one for precision and id, which is skipped, and 64 entries. A
      // length of 67 holds one table and 132 holds two, so it makes no difference whether cjpeg
      // writes them together or apart.
      for (size_t at = i + 4; at + 65 <= i + 2 + len; at += 65)
        tables.insert(tables.end(), jpg.begin() + static_cast<long>(at) + 1,
                      jpg.begin() + static_cast<long>(at) + 65);
    }
    // Compressed data follows the scan header without a length, so walking by segments ends here.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return tables;
}

TEST(Jpeg, QuantisationTablesEqualCjpeg) {
  std::vector<std::pair<int, std::vector<uint8_t>>> want;
  // cjpeg is a program on the host, so its tables are collected before the board starts.
  for (int q : {0, 1, 25, 50, 75, 99, 100}) want.emplace_back(q, cjpeg_tables(q));
  run_mw([&] {
    void* blk = nullptr;
    ASSERT_EQ(get_mpl(HEAP_MPLID, 256, &blk), E_OK);
    // Moved by 3 to be sure the routine needs no alignment; 3 + 128 bytes still fit in the block
    // of 256.
    auto* dst = static_cast<uint8_t*>(blk) + 3;  // any address
    for (const auto& [q, tables] : want) {
      ASSERT_EQ(tables.size(), 128u) << q;
      mw_scale_jpeg_qtables(dst, q);
      EXPECT_EQ(std::vector<uint8_t>(dst, dst + 128), tables) << "quality " << q;
    }
    mw_scale_jpeg_qtables(dst, 100);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 128), std::vector<uint8_t>(128, 1));
    // The lowest quality scales by 5000 percent. Even the smallest standard entry, 10, becomes 500
    // and is cut to 255, so the whole table is 255.
    mw_scale_jpeg_qtables(dst, 1);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 128), std::vector<uint8_t>(128, 255));
    rel_mpl(HEAP_MPLID, blk);
  });
}

// ---- task statistics ----

void sleeper(VP_INT) {
  // Stays alive without using processor time worth counting, which is why the statistics show 0
  // for it.
  for (;;) dly_tsk(1000);
}

TEST(Statistics, ListsTheLivingTasks) {
  const std::string tap = run_mw([] {
    for (const char* name : {"alpha", "beta"}) {
      const T_CTSK t = ktest::task(sleeper, 60);
      const ER_ID id = acre_tsk(&t);
      ASSERT_GT(id, 0);
      set_tsk_name(id, name);
      ASSERT_EQ(act_tsk(id), E_OK);
    }
    // Created but not activated: it has an id and a name, yet must not appear in the list.
    const T_CTSK d = ktest::task(sleeper, 60);
    const ER_ID dormant = acre_tsk(&d);
    set_tsk_name(dormant, "dormant");
    // Lets both tasks run into their first sleep, so that their start-up is not counted after the
    // reset.
    dly_tsk(10);
    EXPECT_EQ(mw_task_stat_reset(), 0);
    EXPECT_EQ(mw_task_stat_print(), 0);
  });
  const size_t head = tap.find("----- Task Statistics -----");
  ASSERT_NE(head, std::string::npos) << tap;
  // The search begins at the heading, so earlier log lines that contain one of the names can't
  // satisfy or spoil the checks.
  const std::string out = tap.substr(head);
  EXPECT_NE(out.find(" ID      TIME    NAME"), std::string::npos);
  char line[64];
  // Builds the expected row with its column widths: id 2 right-aligned in three places, the time 0
  // in ten, four blanks and the name. The ids are those the two tasks get on a fresh board.
  std::snprintf(line, sizeof line, "%3d%10d    %s", 2, 0, "alpha");
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line, "%3d%10d    %s", 3, 0, "beta");
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("dormant"), std::string::npos) << "a dormant task is not listed";
  EXPECT_NE(out.find("All tasks totally take"), std::string::npos);
  EXPECT_NE(out.find("----- ISR Statistics -----"), std::string::npos);
  EXPECT_NE(out.find(" ID      TIME     COUNT"), std::string::npos);
}

// ---- the DSP log ----

TEST(DspLog, DumpAcrossTheRingsEnd) {
  const std::string tap = run_mw([] {
    printk("dump follows");  // the first print sets the log rings up
    uint32_t d[7] = {};
    // Fills `d` with the layout of the DSP's ring; the test uses word 2 as its start and word 3 as
    // its last record.
    ASSERT_GT(printk_get_dsp_lmsg(1, d), 0);
    void* blk = nullptr;
    ASSERT_EQ(get_mpl(HEAP_MPLID, 256, &blk), E_OK);
    auto* text = static_cast<char*>(blk);
    std::memset(text, 0, 256);
    // The format string lies 0x10 into the section, the same offset the records carry. The dump
    // has to add it to the section's base to find the text.
    std::strcpy(text + 0x10, "rec %d\n");
    printk_set_dsp_sections(dram_phys(text), 0, 0);
    // Three records at the ring's end and two at its start.
    const uint32_t area = d[2], last = d[3];
    // Records are 32 bytes apart, so these are the last three places of the ring and its first
    // two, in the order the dump should walk them.
    const uint32_t at[] = {last - 64, last - 32, last, area, area + 32};
    for (uint32_t i = 0; i < 5; ++i) {
      dsp_lmsg rec{100 + i, 0, 0, {}, 0x10, {i, 0, 0, 0, 0}};
      std::memcpy(dram_ptr(at[i]), &rec, sizeof rec);
    }
    // The answer counts the whole ring and not just the five records written here.
    EXPECT_EQ(AMP_system_cmd(0xB0000094, 0, 0), static_cast<int32_t>(DSP_LMSG_COUNT));
    // Pool 1 exhausted: a line per record, none reported.
    std::vector<void*> taken;
    // Uses the pool up: blocks of each size are taken until one is refused, then the size is
    // halved, from 16 MiB down to 64 bytes. pget_mpl does not wait, so the loop ends instead of
    // blocking.
    for (uint32_t size = 0x1000000; size >= 64; size /= 2) {
      void* b = nullptr;
      while (pget_mpl(HEAP_MPLID, size, &b) == E_OK) taken.push_back(b);
    }
    EXPECT_EQ(AMP_system_cmd(0xB0000094, 0, 0), 0);
    for (void* b : taken) rel_mpl(HEAP_MPLID, b);
  });
  // The walk covers the whole ring, from after the read index round to it, across the end.
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(tap.find("::" + std::to_string(100 + i) + "]"), std::string::npos) << i;
  EXPECT_GE(count_of(tap, "out of memory"), 1u);
}

// ---- the stream module ----

namespace streams {

int funcs = 0;
int32_t ok_init() { return 0; }
int32_t bad_init() { return -1; }
// Answers with the number of the call, so the 1 returned by the first flush, and the counter still
// at 1 later, prove that the refused ids did not get here.
int32_t func(uint32_t, uintptr_t, uintptr_t) { return ++funcs; }
// The sum shows that both words of the request arrived: id 5 and value 6 give 11.
int32_t set(STREAM_CONTEXT*, uint32_t id, uintptr_t v) { return static_cast<int32_t>(id + v); }
// A descriptor with the slots the registry test uses; the rest are null and must not be called
// through it.
constexpr STREAM_DESC GOOD{ok_init, nullptr, nullptr, set, nullptr, func};
constexpr STREAM_DESC BAD{bad_init, nullptr, nullptr, set, nullptr, func};

TEST(Streams, RegistryContextsAndIds) {
  const std::string tap = run_mw([] {
    int32_t id = 0x5A5A;
    // The command itself answers 0 although the init failed; the failure shows in the id alone, so
    // a caller has to check that word.
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&BAD),
                             reinterpret_cast<uintptr_t>(&id)),
              0);
    EXPECT_EQ(id, -1) << "a failing init";
    for (int32_t want = 0; want < 15; ++want) {
      id = 0x5A5A;
      EXPECT_EQ(AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&GOOD),
                               reinterpret_cast<uintptr_t>(&id)),
                0);
      EXPECT_EQ(id, want) << "the failed one's id goes to the next";
    }
    id = 0x5A5A;
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&GOOD),
                             reinterpret_cast<uintptr_t>(&id)),
              -1);
    EXPECT_EQ(id, 0x5A5A);
    EXPECT_EQ(mw_ctx.stream_count, 15);
    const STREAM_DESC* d = nullptr;
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_GET_DESC, 14, reinterpret_cast<uintptr_t>(&d)), 0);
    EXPECT_EQ(d, &GOOD);
    // Giving a descriptor back takes the address of the caller's pointer and sets that pointer to
    // null.
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0), 0);
    EXPECT_EQ(d, nullptr);
    STREAM_SET_PARAM p{nullptr, 5, 6};
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_SET_PARAM, 3, reinterpret_cast<uintptr_t>(&p)), 11);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_SET_PARAM, static_cast<uintptr_t>(-1),
                             reinterpret_cast<uintptr_t>(&p)),
              -1);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_SET_PARAM, 15, reinterpret_cast<uintptr_t>(&p)), -1);
    // Special commands reach the implementation's func only for a registered id.
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, 2, 0), 1);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, 15, 0), -1);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, static_cast<uintptr_t>(-1), 0), -1);
    EXPECT_EQ(funcs, 1);
    // Six contexts.
    STREAM_CONTEXT* ctx[7] = {};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&ctx[i])), 0);
      ASSERT_NE(ctx[i], nullptr);
      // Marks the context as used, so that the later check can tell a cleared context from one
      // handed out as it was left.
      ctx[i]->user = 7;
      ctx[i]->instance = ctx;
    }
    // Not null on purpose: the failing take has to write the null itself.
    ctx[6] = reinterpret_cast<STREAM_CONTEXT*>(1);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&ctx[6])), -1);
    EXPECT_EQ(ctx[6], nullptr);
    STREAM_CONTEXT foreign{};
    // A context that did not come from the pool is refused and not added to it.
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(&foreign)), -1);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(ctx[2])), 0);
    STREAM_CONTEXT* again = nullptr;
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&again)), 0);
    // The other five are still taken, so the one just released is the only one that can come back.
    EXPECT_EQ(again, ctx[2]);
    EXPECT_EQ(again->user, 0u);
    EXPECT_EQ(again->instance, nullptr);
  });
  EXPECT_EQ(count_of(tap, "Too many MW stream implementation were registered."), 1u);
  // Once each for the set-parameter command and the flush; id 15 gives its own line for the same
  // two commands.
  EXPECT_EQ(count_of(tap, "MW_STREAM id not yet assign -- -1"), 2u);
  EXPECT_EQ(count_of(tap, "MW didn't have such stream implementation -- 15"), 2u);
  EXPECT_EQ(count_of(tap, "OUT OF STREAM_CONTEXT"), 1u);
  EXPECT_EQ(count_of(tap, "stream context release fail"), 1u);
}

TEST(Streams, MemoryStream) {
  const std::string tap = run_mw([] {
    int32_t id = -1;
    ASSERT_EQ(AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&mw_memio_stream),
                             reinterpret_cast<uintptr_t>(&id)),
              0);
    ASSERT_EQ(id, 0);
    const STREAM_DESC& m = mw_memio_stream;
    EXPECT_EQ(m.set_param(nullptr, MW_STREAM_INSTANCE_NUM, 8), -1) << "only before registration";
    // Takes effect for the stream opened next, whose capacity the write and the seeks below run
    // into.
    EXPECT_EQ(m.set_param(nullptr, MW_STREAM_MEM_SIZE, 100), 0);
    STREAM_CONTEXT ctx{};
    ASSERT_EQ(m.open(&ctx, nullptr, u"w"), 0);
    std::vector<uint8_t> src(150);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(m.write(&ctx, 150, src.data()), 100) << "up to the capacity";
    EXPECT_EQ(m.get_length(&ctx), 100);
    EXPECT_EQ(m.eos(&ctx), 1);
    struct SeekCase {
      int64_t off;
      int32_t origin;
      int64_t want;
    };
    // The position carries over from case to case. Origin 1 adds to it (0 + 7 = 7, then 7 + 3 =
    // 10), origin 2 counts back from the end (100 - 10 = 90), and an unknown origin gives 0.
    // Results are held between 0 and the length: 500 becomes 100 and -200 becomes 0.
    for (const SeekCase& c :
         {SeekCase{10, 2, 90}, SeekCase{500, 0, 100}, SeekCase{-5, 0, 0}, SeekCase{7, 1, 7},
          SeekCase{3, 1, 10}, SeekCase{20, 9, 0}, SeekCase{-200, 1, 0}, SeekCase{0, 2, 100}}) {
      EXPECT_EQ(m.seek(&ctx, c.off, c.origin), c.want) << c.off << " " << c.origin;
      EXPECT_EQ(m.tell(&ctx), c.want);
    }
    m.seek(&ctx, 40, 0);
    uint8_t got[80] = {};
    // Sixty of the 100 bytes lie after position 40, so the read is short. The first byte is 40
    // because the source holds its own indices.
    EXPECT_EQ(m.read(&ctx, 80, got), 60);
    EXPECT_EQ(got[0], 40);
    // This call takes the stream's instance and not its context, unlike the file streams' use of
    // the same word.
    EXPECT_EQ(m.func(MW_STREAM_UNSAVED, reinterpret_cast<uintptr_t>(ctx.instance), 0), 0);
    EXPECT_EQ(m.func(MW_STREAM_UNSAVED, 0, 0), -1);
    uintptr_t attr = 0;
    EXPECT_EQ(m.get_param(nullptr, MW_STREAM_ATTR, &attr), 0);
    EXPECT_EQ(attr, 0x00030204u);
    EXPECT_EQ(m.close(&ctx), 0);
    EXPECT_EQ(ctx.instance, nullptr);
    // Closing cleared the instance, so the context is still there but leads nowhere. The null
    // context after it fails separately, with a line of its own.
    EXPECT_EQ(m.read(&ctx, 1, got), -1);
    EXPECT_EQ(m.read(nullptr, 1, got), -1);
    // Four instances.
    STREAM_CONTEXT c[5] = {};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.open(&c[i], nullptr, u"r"), 0);
    // The earlier stream gave its instance back when it closed, so four opens succeed here and the
    // fifth is refused.
    EXPECT_EQ(m.open(&c[4], nullptr, u"r"), -1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.close(&c[i]), 0);
  });
  EXPECT_EQ(count_of(tap, "QOVA MEM IO stream set MW_STREAM_INSTANCE_NUM must before register"),
            1u);
  EXPECT_EQ(count_of(tap, "QOVA MEM IO stream has too many instances"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA MEM IO stream peivate_context of stream has NULL in read"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA MEM IO stream context of stream has NULL in read"), 1u);
}

}  // namespace streams

}  // namespace
