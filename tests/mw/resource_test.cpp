// The resource manager on a kernel-test board: every owner's set taken and given back, the
// conditional owners, sets taken part way and liberated, the status gate, the table's limits, a
// waiter and a time-out of two tasks in virtual time; the DSP boot and hang check through it
// against the DSP model; the USB class services against a scripted stand-in of the USB stack.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/dram.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "mw/dspusb.h"
#include "mw/resource.h"
#include "mwboard.h"
#include "systest.h"

namespace {

using mwboard::count_of;

// Runs the body as the board's program, in virtual time. The default limit is 60 simulated
// seconds, and the returned text is the board's log, in which the tests count messages.
std::string run_board(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S) {
  return mwboard::run_board(std::move(body), limit);
}

// Every command goes through one entry with two pointer-sized words, so a word may carry an
// address or a plain number. Words a command has no use for are passed as 0.
int32_t cmd(uint32_t c, uintptr_t a1 = 0, uintptr_t a2 = 0) { return AMP_resource_cmd(c, a1, a2); }
int32_t install() { return cmd(MWRES_INSTALL, reinterpret_cast<uintptr_t>(&mw_resource_desc)); }
// The time-out is widened to a pointer-sized word, so -1 travels as all ones and still means
// waiting without end. The default 0 makes a request for something held fail at once, which lets
// one task test conflicts without blocking.
int32_t request(uint32_t owner, int32_t tmo = 0) {
  return cmd(MWRES_REQUEST, owner, static_cast<uintptr_t>(tmo));
}
int32_t liberate(uint32_t owner) { return cmd(MWRES_LIBERATE, owner); }

// In rising order, which fixes the order inside the strings holders() builds. 20 is left out
// because no such resource is installed; StatusGate uses it as the missing one.
constexpr std::array<uint32_t, 10> IDS = {2, 4, 6, 8, 10, 12, 14, 16, 18, 22};
// Turns the digit used in the tables into the owner word of the interface: O(2) is the b8008002
// that the liberation messages print.
constexpr uint32_t O(int n) { return MWRES_OWNER_FIRST + static_cast<uint32_t>(n); }

// Who holds each of the ten resources, "id:owner-digit" for the held ones.
std::string holders() {
  // Builds one line such as "4:2 10:2 18:2", so a single comparison checks both what is held and
  // that nothing else is. An empty string means all ten are free.
  std::string s;
  for (uint32_t id : IDS) {
    // Owner words have the top bit set and come back as negative int32_t values; the cast makes
    // the subtraction below give the small owner number. 0 stands for a free resource.
    const auto owner = static_cast<uint32_t>(mw_res_get_owner(&id));
    if (owner == 0) continue;
    if (!s.empty()) s += ' ';
    s += std::to_string(id) + ":" + std::to_string(owner - MWRES_OWNER_FIRST);
  }
  return s;
}

// ---- every owner ----

struct OwnerCase {
  int owner;
  bool with5;          // owner 5 holds its set first
  int32_t rc;          // the request's result
  const char* during;  // holders after the request
};
// googletest finds this by its name and argument type and uses it to show the case in its output
// instead of raw bytes.
void PrintTo(const OwnerCase& c, std::ostream* os) {
  *os << "owner" << c.owner << (c.with5 ? "_with5" : "");
}

class Owners : public ::testing::TestWithParam<OwnerCase> {};

// Results are carried out of the body in locals and checked once the board has stopped. A failed
// ASSERT inside the lambda leaves only the lambda, so rc and lib start at 99, a value no case
// expects, and the later checks fail too.
TEST_P(Owners, RequestThenLiberate) {
  const OwnerCase& c = GetParam();
  std::string during, after;
  int32_t rc = 99, lib = 99;
  const std::string tap = run_board([&] {
    ASSERT_EQ(install(), 0);
    // Owners 7 and 8 are granted only on top of owner 5's set, so that set has to be in place
    // before their request.
    if (c.with5) {
      ASSERT_EQ(request(O(5)), 0);
    }
    rc = request(O(c.owner));
    during = holders();
    // Given back before owner 5's set, so the result speaks for this owner alone.
    lib = liberate(O(c.owner));
    if (c.with5 && c.owner != 5) {
      EXPECT_EQ(liberate(O(5)), 0);
    }
    after = holders();
  });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(during, c.during);
  EXPECT_EQ(after, "") << "everything is free again";
  // The conditional owners refused take nothing, so their liberation finds nothing held.
  EXPECT_EQ(lib, c.rc);
  // A refused conditional owner must fail before it asks for any resource; had it tried and failed
  // on one, a time-out would be in the log.
  EXPECT_EQ(count_of(tap, "Request timeout"), 0u) << tap;
}

// Owners 7 and 8 appear twice. With owner 5 in place, 7 adds 6 and 12 to the held 2, 4 and 10,
// while 8 adds only 16. Without owner 5 both get -1 and nothing is held.
INSTANTIATE_TEST_SUITE_P(
    Table, Owners,
    ::testing::Values(OwnerCase{0, false, 0, "22:0"},
                      OwnerCase{1, false, 0, "4:1 8:1 10:1 14:1 16:1 18:1"},
                      OwnerCase{2, false, 0, "4:2 10:2 18:2"}, OwnerCase{3, false, 0, "8:3 14:3"},
                      OwnerCase{4, false, 0, "4:4 10:4 18:4"},
                      OwnerCase{5, false, 0, "2:5 4:5 10:5"}, OwnerCase{6, false, 0, "6:6 12:6"},
                      OwnerCase{7, true, 0, "2:5 4:5 6:7 10:5 12:7"},
                      OwnerCase{8, true, 0, "2:5 4:5 10:5 16:8"}, OwnerCase{7, false, -1, ""},
                      OwnerCase{8, false, -1, ""}));

// Owner 8 needs 2, 4 and 10 with owner 5: with 4 and 10 kept by owner 2, owner 5 got only 2.
TEST(Resources, ConditionalOwnerNeedsTheWholeSetOfOwner5) {
  std::string during;
  int32_t rc5 = 0, rc8 = 0;
  run_board([&] {
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(request(O(2)), 0);
    // With no waiting allowed, 4 and 10 fail at once, yet 2 is taken and kept although the result
    // is -1.
    rc5 = request(O(5));
    // 16 is free at this moment, so its absence from the holders shows the refusal came from the
    // condition and not from a conflict.
    rc8 = request(O(8));
    during = holders();
  });
  EXPECT_EQ(rc5, -1);
  EXPECT_EQ(rc8, -1);
  EXPECT_EQ(during, "2:5 4:2 10:2 18:2") << "16 not taken";
}

// A set taken part way keeps what it got, and its liberation gives back exactly that: the
// resources the other pipe holds stay with it.
TEST(Resources, PartialRequestAndItsLiberation) {
  std::string after_request, after_lib1, after_lib2;
  int32_t rc = 0, lib1 = 0, lib2 = 0, again = 0;
  std::string tap_tail;
  const std::string tap = run_board([&] {
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(request(O(2)), 0);
    // Owner 1 wants 4, 8, 10, 14, 16 and 18. Owner 2 has 4, 10 and 18; each of these fails in turn
    // without ending the request, so the other three are still taken.
    rc = request(O(1), 0);
    after_request = holders();
    // Gives back 8, 14 and 16 and reports the three held by owner 2 without touching them. The
    // result is -1 even though something was freed.
    lib1 = liberate(O(1));
    after_lib1 = holders();
    lib2 = liberate(O(2));
    after_lib2 = holders();
    // Everything of owner 2 is free by now. This path logs the category instead of the id, so 4,
    // 10 and 18 show up as 2, 5 and 9.
    again = liberate(O(2));
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(after_request, "4:2 8:1 10:2 14:1 16:1 18:2") << "8, 14 and 16 still taken";
  EXPECT_EQ(count_of(tap, "mw_res_request: Request timeout"), 3u) << "4, 10 and 18";
  EXPECT_EQ(lib1, -1) << "part of the set was not this owner's";
  EXPECT_EQ(after_lib1, "4:2 10:2 18:2");
  for (const char* line : {"MWRES_LIBERATE: 4 is held by b8008002", "MWRES_LIBERATE: 10 is held by",
                           "MWRES_LIBERATE: 18 is held by"})
    EXPECT_EQ(count_of(tap, line), 1u) << line << "\n" << tap;
  EXPECT_EQ(lib2, 0);
  EXPECT_EQ(after_lib2, "");
  EXPECT_EQ(again, -1);
  // Categories of 4, 10 and 18: 2, 5 and 9.
  for (const char* line :
       {"MW_RESOURCE_LIBERATE: 2 Not occupied yet", "MW_RESOURCE_LIBERATE: 5 Not occupied yet",
        "MW_RESOURCE_LIBERATE: 9 Not occupied yet"})
    EXPECT_EQ(count_of(tap, line), 1u) << line << "\n" << tap;
}

// The numbers start at values that mostly differ from what is expected, and all steps share one
// board, so each step depends on the state the one before it left.
TEST(Resources, StatusGate) {
  int32_t occupied = 0, free_off = 0, req = 0, lib = 0, bad = 0, st = 9, get_rc = 0, val = 0,
          val_rc = 0, none = 0, on = 0, req2 = 0;
  uint32_t status = 9, value = 0;
  std::string holders_after;
  const std::string tap = run_board([&] {
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(request(O(0)), 0);
    // Commands take the id by address, so this one variable is reused. From the next assignment on
    // it stays 6, up to the final enabling.
    uint32_t id = 22;
    // Owner 0 holds 22, and a held resource can't be disabled; it has to be given back first.
    occupied = cmd(MWRES_SET_STATUS, reinterpret_cast<uintptr_t>(&id), MWRES_DISABLED);
    id = 6;
    free_off = cmd(MWRES_SET_STATUS, reinterpret_cast<uintptr_t>(&id), MWRES_DISABLED);
    st = cmd(MWRES_GET_STATUS, reinterpret_cast<uintptr_t>(&id),
             reinterpret_cast<uintptr_t>(&status));
    // Owner 6 needs 6 and 12. 6 is disabled and fails, 12 is still taken, hence "12:6 22:0" and a
    // result of -1.
    req = request(O(6));
    holders_after = holders();
    // Returns -1 because of the disabled 6, but frees 12, which the last request of this test
    // needs.
    lib = liberate(O(6));
    bad = cmd(MWRES_SET_STATUS, reinterpret_cast<uintptr_t>(&id), 2);
    // The value can be read while the resource is disabled; the gate stops requests and
    // liberations, not queries.
    val_rc =
        cmd(MWRES_GET_VALUE, reinterpret_cast<uintptr_t>(&id), reinterpret_cast<uintptr_t>(&value));
    val = static_cast<int32_t>(value);
    uint32_t missing = 20;
    get_rc = cmd(MWRES_GET_STATUS, reinterpret_cast<uintptr_t>(&missing),
                 reinterpret_cast<uintptr_t>(&status));
    none = cmd(MWRES_GET_VALUE, reinterpret_cast<uintptr_t>(&missing),
               reinterpret_cast<uintptr_t>(&value));
    on = cmd(MWRES_SET_STATUS, reinterpret_cast<uintptr_t>(&id), MWRES_ENABLED);
    req2 = request(O(6));
  });
  EXPECT_EQ(occupied, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_set_status: 22 is occupied. Release it first."), 1u) << tap;
  EXPECT_EQ(free_off, 0);
  EXPECT_EQ(count_of(tap, "mw_resource_set_status: status DISABLED"), 1u);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(req, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_request: resource disabled"), 1u);
  EXPECT_EQ(holders_after, "12:6 22:0") << "the rest of the set is still asked for";
  EXPECT_EQ(lib, -1);
  EXPECT_EQ(count_of(tap, "MW_RESOURCE_LIBERATE: resource already disabled"), 1u);
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_set_status: status 2 not allowed"), 1u);
  EXPECT_EQ(val_rc, 0);
  EXPECT_EQ(val, 1);
  EXPECT_EQ(get_rc, -1);
  // The missing 20 is printed in hexadecimal here, whereas the "is occupied" message above prints
  // 22 in decimal.
  EXPECT_EQ(count_of(tap, "mw_resource_get_status: No such resource 14"), 1u);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(count_of(tap, "mw_resource_set_status: status ENABLED"), 1u);
  EXPECT_EQ(req2, 0) << "enabled again";
}

TEST(Resources, TableLimitsAndUnknownWords) {
  int32_t dup = 0, cat = 0, fill = 0, full = 0, again = 0, unk_req = 0, unk_lib = 0, unk_cmd = 0;
  const std::string tap = run_board([&] {
    ASSERT_EQ(install(), 0);
    // The second install is refused and the table of the first stays in use, which the steps below
    // build on.
    again = install();
    // Resource 4 came with the install, so adding the same id again must be refused.
    resource_add_t rec{4, 1, MWRES_ENABLED};
    dup = mw_resource_add(&rec);
    // A new id, but 24 lies past 22, the highest one with a category, so it is refused for that
    // reason and not as a duplicate.
    rec.id = 24;
    cat = mw_resource_add(&rec);
    for (uint32_t hi : {0x100u, 0x200u})
      for (uint32_t b = 2; b <= 22; b += 2) {
        // Makes ids 0x102 to 0x116 and 0x202 to 0x216: new ids whose low byte still leads to a
        // known category. That is 11 per round, 22 in all, which with the ten installed ones fills
        // the table at 32.
        rec.id = hi | b;
        fill += mw_resource_add(&rec) == 0;
      }
    // Neither a duplicate nor without a category, so the full table is the one reason left to
    // refuse it.
    rec.id = 0x302;
    full = mw_resource_add(&rec);
    // One past the last owner and, on the next line, one before the first, so both ends of the
    // range are checked.
    unk_req = request(MWRES_OWNER_LAST + 1);
    unk_lib = liberate(MWRES_OWNER_FIRST - 1);
    unk_cmd = cmd(0xB8000009);
  });
  EXPECT_EQ(again, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_init: Already initialized"), 1u);
  EXPECT_EQ(dup, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_add: 4 already exist"), 1u) << tap;
  EXPECT_EQ(cat, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_add: No such resource category"), 1u);
  EXPECT_EQ(fill, 22) << "32 in all";
  EXPECT_EQ(full, -1);
  EXPECT_EQ(count_of(tap, "mw_resource_add: Too many resources"), 1u);
  EXPECT_EQ(unk_req, -1);
  EXPECT_EQ(count_of(tap, "MWRES REQUEST: Unknown Operation"), 1u);
  EXPECT_EQ(unk_lib, -1);
  EXPECT_EQ(count_of(tap, "MWRES_LIBERATE: Unknown Operation"), 1u);
  EXPECT_EQ(unk_cmd, -1);
}

// ---- two tasks ----

struct Waiter {
  // In milliseconds; -1 waits without end. rc stays at 99 until the request returns, which is how
  // the test sees that the task is still blocked, and "at" is the board time of that return.
  int32_t tmo;
  int32_t rc = 99;
  uint64_t at = 0;
};
// How the test hands its record to the task. The task reads the pointer again after its request
// returns, so it must be set before the task is created and not be moved on until that task is
// done.
Waiter* waiter;

void waiter_task(VP_INT) {
  waiter->rc = request(O(0), waiter->tmo);
  waiter->at = ktest::now_ms();
}

TEST(Resources, WaiterRunsWhenTheHolderLiberates) {
  Waiter forever{-1}, bounded{100};
  uint64_t freed_at = 0, bounded_from = 0;
  int32_t rc_before = 0;
  std::string after;
  run_board([&] {
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(request(O(0)), 0);
    // A waiter of higher priority: it blocks at once and runs as soon as 22 is given back.
    waiter = &forever;
    // A smaller number is a higher priority, and TA_ACT starts the task on creation, so it runs
    // into the held 22 before acre_tsk returns here.
    T_CTSK t = ktest::task(waiter_task, ktest::ROOT_PRI - 5, 0, TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&t), 0);
    dly_tsk(500);
    rc_before = forever.rc;
    // Read before the liberation: the waiter preempts inside that call and notes its own time
    // there, and the two must be equal.
    freed_at = ktest::now_ms();
    EXPECT_EQ(liberate(O(0)), 0);
    // The waiter asked as owner 0 as well, so "22:0" is its hold. The same owner word doesn't get
    // a held resource a second time; it waits like any other.
    after = holders();
    // Held again by the waiter: the next one gives up after 100 ms.
    waiter = &bounded;
    bounded_from = ktest::now_ms();
    ASSERT_GT(acre_tsk(&t), 0);
    // Longer than the 100 ms time-out, so the second waiter has given up before the body ends.
    dly_tsk(300);
  });
  EXPECT_EQ(rc_before, 99) << "still waiting before the liberation";
  EXPECT_EQ(forever.rc, 0);
  EXPECT_EQ(forever.at, freed_at);
  EXPECT_EQ(after, "22:0") << "taken by the waiter";
  EXPECT_EQ(bounded.rc, -1);
  EXPECT_EQ(bounded.at - bounded_from, 101u)
      << "100 ms, and the tick the kernel adds to every time-out";
}

// ---- the DSP through the resource manager ----

void dsp_ready() {
  // Called on the board before the first command of the DSP test, so the model and both default
  // command set-ups are ready by the time of the boot.
  dspboot::init(0x100000);
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
}

TEST(DspServices, BootSwitchAndHangCheck) {
  int32_t boot = 9, sw = 9, hang = 9, mw_hang = 9;
  uint32_t mode_after_boot = 9, mode_after_switch = 9, mode_before = 9;
  size_t banners_after_boot = 0;
  std::string tap_at_boot;
  const std::string tap = run_board([&] {
    dsp_ready();
    ASSERT_EQ(install(), 0);
    mode_before = iav_get_dsp_op_mode();
    // Argument 0 selects encoding. The mode is unknown before, so this call has to boot; the later
    // call with 1 finds the DSP running and only changes its mode.
    boot = cmd(MWRES_DSP_BOOT, 0);
    mode_after_boot = iav_get_dsp_op_mode();
    // A copy of the log taken part way, so the boot's own banners can be counted apart from what
    // the switch adds.
    tap_at_boot = ktest::board().log_tap();
    sw = cmd(MWRES_DSP_BOOT, 1);
    mode_after_switch = iav_get_dsp_op_mode();
    // The same check is reached twice, by command and by direct call. Each run logs one "VOUT0
    // restart", hence the two counted below.
    hang = cmd(MWRES_DSP_HANG);
    mw_hang = mw_check_dsp_hang();
  });
  banners_after_boot = count_of(tap_at_boot, "================ Booting DSP");
  EXPECT_EQ(mode_before, UNKNOWN_MODE);
  EXPECT_EQ(boot, 0);
  EXPECT_EQ(mode_after_boot, ENCODE_MODE);
  // One banner for the start and one for the end. The counts over the whole log below show that
  // the switch added neither.
  EXPECT_EQ(banners_after_boot, 2u);
  EXPECT_EQ(count_of(tap, "================ Booting DSP start to encode"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "================ Booting DSP end"), 1u);
  EXPECT_EQ(sw, 0);
  EXPECT_EQ(mode_after_switch, DECODE_MODE);
  EXPECT_EQ(count_of(tap, "Booting DSP start to decode"), 0u) << "a switch, no boot";
  EXPECT_EQ(hang, 0) << "the check's own result";
  EXPECT_EQ(mw_hang, 0);
  EXPECT_EQ(count_of(tap, "VOUT0 restart"), 2u) << "both ran the check";
}

// ---- USB against a scripted stand-in of the stack ----

struct UsbScript {
  std::vector<std::string> calls;
  int32_t connected = 0, vbus = 0, configured = 0, speed = 0, mode_flag = 0;
  std::array<msc_lun_t, MSC_UNITS> luns{};
  std::string inquiry;
};
// The stack's table holds plain function pointers, so its lambdas can't capture anything and reach
// the script through this. It must point at a live script before any class is started.
UsbScript* usb;

void rec(const std::string& s) { usb->calls.push_back(s); }

// The entries are matched to the fields of usb_stack_ops by position, so their order must follow
// that struct. The getters are not recorded, which leaves only actions in the call list.
constexpr usb_stack_ops STAND_IN{
    [](uint32_t c) -> int32_t {
      rec("init " + std::to_string(c));
      return c == 4 || c == 6 ? -1 : 0;  // no row for 4 and 6
    },
    [](uint32_t c) { rec("fini " + std::to_string(c)); },
    [](uint32_t c, const void*) -> int32_t {
      rec("strings " + std::to_string(c));
      return 0;
    },
    [](uint32_t c) { rec("shutdown " + std::to_string(c)); },
    [] { rec("phy off"); },
    [] { rec("udc reset"); },
    [] { return usb->connected; },
    [] { return usb->vbus; },
    [] { return usb->configured; },
    [] { return usb->speed; },
    [] { return usb->mode_flag; },
    [](int32_t f) { usb->mode_flag = f; },
    [](int32_t d) -> int32_t {
      rec("mount " + std::to_string(d));
      // Checked before the number is used as an index; a drive outside the units is recorded as a
      // call but changes no unit.
      if (d < 0 || d >= static_cast<int32_t>(MSC_UNITS)) return -1;
      usb->luns[static_cast<size_t>(d)].drive = d;
      return 0;
    },
    [](int32_t d) -> int32_t {
      rec("unmount " + std::to_string(d));
      return 0;
    },
    []() -> int32_t { return -1; },
    [](uint32_t u, const msc_inquiry_t* r) -> int32_t {
      usb->inquiry = std::to_string(u) + " " + r->vendor + "/" + r->product + "/" + r->revision;
      return 0;
    },
    [](uint32_t u, int32_t on) -> int32_t {
      rec("local " + std::to_string(u) + " " + std::to_string(on));
      return 0;
    },
    [](uint32_t u) -> msc_lun_t* { return &usb->luns[u]; },
    [] { return "MSC"; },
    [] { return "1.02"; },
    [] { return "USB stack 3.4"; },
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// cls is the number the start must pass to the stack's init, and recorded is the class read back
// afterwards, 0 when init refused it.
struct StartCase {
  const char* name;
  int32_t (*start)();
  uint32_t cls;
  uint32_t recorded;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class UsbStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(UsbStart, RecordsTheClassItsStackStarted) {
  const StartCase& c = GetParam();
  UsbScript s;
  int32_t rc = 9, stop = 9;
  uint32_t cls = 9;
  run_board([&] {
    usb = &s;
    // Zeroed units would all claim drive 0, so each is marked as having none.
    for (auto& l : s.luns) l.drive = -1;
    mw_usb_set_stack(&STAND_IN);
    rc = c.start();
    cls = mw_usb_get_class();
    stop = mw_usb_stop_class();
  });
  // Holds for classes 4 and 6 too, although their init returns -1: the start's result doesn't show
  // the failure, only the recorded class does.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cls, c.recorded);
  const std::string n = std::to_string(c.cls);
  if (c.recorded) {
    EXPECT_EQ(stop, 0);
    // The order matters as well as the calls: shutdown and controller reset come first, then the
    // PHY goes off, and the class is finalised last.
    EXPECT_EQ(joined(s.calls), "init " + n + ", shutdown " + n + ", udc reset, phy off, fini " + n);
  } else {
    EXPECT_EQ(stop, -1) << "nothing to stop";
    EXPECT_EQ(joined(s.calls), "init " + n);
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, UsbStart,
                         ::testing::Values(StartCase{"msc", mw_usb_start_msc_class, 1, 1},
                                           StartCase{"aaa", mw_usb_start_aaa_class, 2, 2},
                                           StartCase{"bitstream", mw_usb_start_bitstream_class, 3,
                                                     3},
                                           StartCase{"class4", mw_usb_start_class4, 4, 0},
                                           StartCase{"simple", mw_usb_start_simple_class, 5, 5},
                                           StartCase{"class6", mw_usb_start_class6, 6, 0},
                                           StartCase{"video", mw_usb_start_video_class, 7, 7}));

TEST(Usb, SwitchingStopsAndSettings) {
  UsbScript s;
  int32_t msc2 = 0, aaa = 0, bits = 0, stuck = 0, good = 0, none = 0;
  uint32_t cls_stuck = 0, cls_good = 9, mask = 0, flags2 = 0;
  int32_t mode_after0 = 9, mode_after1 = 9, mode_bad = 9, cable = 9, nocable = 9, speeds[3] = {};
  int32_t inq14 = 0, inq0 = 0, byte14 = 0, flag14 = 0, local = 0, info = 0;
  uint32_t info_words[2] = {};
  std::vector<std::string> stop_calls;
  std::string msc_banner, usb_banner;
  const std::string tap = run_board([&] {
    usb = &s;
    for (auto& l : s.luns) l.drive = -1;
    mw_usb_set_stack(&STAND_IN);
    ASSERT_EQ(mw_usb_start_msc_class(), 0);
    // One class at a time: a start is refused while any is recorded, even for the same class.
    msc2 = mw_usb_start_msc_class();
    aaa = mw_usb_start_aaa_class();
    bits = mw_usb_start_bitstream_class();
    // The host keeps the link: the class stays recorded.
    s.calls.clear();
    // The stop looks at the link after shutdown and reset. Still connected, it gives up with -2
    // and leaves the class recorded, so the same stop can be tried again.
    s.connected = 1;
    stuck = mw_usb_stop_class();
    cls_stuck = mw_usb_get_class();
    stop_calls = s.calls;
    s.connected = 0;
    // With the link gone the retry completes and clears the class; the next stop then finds none
    // and returns -1, not -2.
    good = mw_usb_stop_class();
    cls_good = mw_usb_get_class();
    none = mw_usb_stop_class();
    // The middleware's mode is the driver's flag inverted.
    mw_usb_set_mode(0);
    mode_after0 = mw_usb_get_mode();
    mw_usb_set_mode(1);
    mode_after1 = mw_usb_get_mode();
    // A flag that is neither 0 nor 1 matches no mode, so the getter returns -1.
    s.mode_flag = 5;
    mode_bad = mw_usb_get_mode();
    s.vbus = 1;
    cable = AMP_check_usb_cable();
    s.vbus = 0;
    nocable = AMP_check_usb_cable();
    // Speeds 0 and 1 are passed on as they are; 2 is not a known one and gives -1.
    for (int i = 0; i < 3; ++i) {
      s.speed = i;
      speeds[i] = mw_usb_get_speed();
    }
    mw_msc_mount_mask_set(9);
    mask = mw_msc_get_mount_mask();
    // 14 is beyond the units, so it must be refused before it reaches the stack or indexes a unit;
    // the two setters below are tried with the same number.
    inq14 = mw_msc_set_inquiry_strings(14, "V", "P", "R");
    inq0 = mw_msc_set_inquiry_strings(0, "QOVA", "Card", "1.0");
    byte14 = mw_msc_set_lun_byte(14, 1);
    flag14 = mw_msc_set_drive_flag(14, 1);
    // Sets the drive flag, then sets and clears the second flag on the same unit. The 2 that
    // remains shows that clearing takes away only its own bit.
    mw_msc_set_drive_flag(2, 1);
    mw_msc_set_lun_flag2(2, 1);
    mw_msc_set_lun_flag2(2, 0);
    flags2 = s.luns[2].flags;
    // Two different values, so swapped or repeated words in the copy would be noticed.
    s.luns[5].info[0] = 11;
    s.luns[5].info[1] = 22;
    info = mw_msc_get_lun_info(5, info_words);
    local = mw_msc_mount_local(3) + mw_msc_umount_local(3);
    msc_banner = mw_msc_banner();
    usb_banner = mw_usb_banner();
  });
  EXPECT_EQ(msc2, -1);
  EXPECT_EQ(count_of(tap, "Please stop running class before start MSC class"), 1u) << tap;
  EXPECT_EQ(aaa, -1);
  EXPECT_EQ(count_of(tap, "Please stop running class before start AAA class"), 1u);
  EXPECT_EQ(bits, -1);
  EXPECT_EQ(stuck, -2);
  EXPECT_EQ(count_of(tap, "Release failed"), 1u);
  EXPECT_EQ(cls_stuck, 1u);
  EXPECT_EQ(joined(stop_calls), "shutdown 1, udc reset") << "no PHY off, no finalising";
  EXPECT_EQ(good, 0);
  EXPECT_EQ(cls_good, 0u);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(mode_after0, 0);
  EXPECT_EQ(mode_after1, 1);
  EXPECT_EQ(mode_bad, -1);
  EXPECT_EQ(cable, 1);
  EXPECT_EQ(nocable, 0);
  EXPECT_EQ(speeds[0], 0);
  EXPECT_EQ(speeds[1], 1);
  EXPECT_EQ(speeds[2], -1);
  EXPECT_EQ(mask, 9u);
  EXPECT_EQ(inq14, -1);
  EXPECT_EQ(inq0, 0);
  EXPECT_EQ(s.inquiry, "0 QOVA/Card/1.0");
  EXPECT_EQ(byte14, -1);
  EXPECT_EQ(count_of(tap, "[msc] invalid drive: 14"), 1u);
  EXPECT_EQ(flag14, -1);
  EXPECT_EQ(flags2, 2u);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(info_words[0], 11u);
  EXPECT_EQ(info_words[1], 22u);
  EXPECT_EQ(local, 0);
  EXPECT_EQ(msc_banner, "Mass Storage: MSC 1.02");
  EXPECT_EQ(usb_banner, "USB stack 3.4");
}

TEST(Usb, NoStackYet) {
  int32_t start = 9, cable = 9, mode = 9;
  uint32_t cls = 9;
  run_board([&] {
    // Set to null explicitly, so the result doesn't depend on a stack given by an earlier test.
    mw_usb_set_stack(nullptr);
    start = mw_usb_start_msc_class();
    cls = mw_usb_get_class();
    cable = AMP_check_usb_cable();
    mode = mw_usb_get_mode();
  });
  // Without a stack the start still returns 0 but records no class. The cable reads as absent,
  // while the mode has no valid answer and gives -1.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(cls, 0u);
  EXPECT_EQ(cable, 0);
  EXPECT_EQ(mode, -1);
}

}  // namespace
