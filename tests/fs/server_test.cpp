// The file-system server on the simulated board: client functions against a recording handler,
// unknown codes, mailbox order of concurrent requests, start failures and media changes seen
// while a driver is still reporting them.
#include <gtest/gtest.h>

#include <functional>

#include "imgdisk.h"
#include "ktest.h"
#include "pf_server.h"
#include "pflib.h"
#include "printk.h"
#include "tools.h"

namespace {

using namespace fstest;

// What `record` was given last, how often it ran and what it is to answer. They are globals
// because a handler gets nothing but the request; the test reads them only after the client call
// has come back, when the server is done with it.
PF_REQ g_last;
int g_calls;
intptr_t g_answer;

intptr_t record(PF_REQ* r) {
  g_last = *r;
  ++g_calls;
  return g_answer;
}

// Each entry of the four groups points to `record`, so a request sent with the wrong code is still
// caught, and the wrong number shows in g_last.code instead of the call just failing.
constexpr PF_HANDLERS all_recording() {
  PF_HANDLERS t{};
  for (auto& h : t.base) h = record;
  for (auto& h : t.wide) h = record;
  for (auto& h : t.posix) h = record;
  for (auto& h : t.volume) h = record;
  return t;
}
const PF_HANDLERS recording = all_recording();

// How a client function shows that its request could not be delivered: STATUS gives -1, POINTER
// gives null and COUNT gives 0 items.
enum Kind { STATUS, POINTER, COUNT };

struct Fields {
  uint8_t drive;
  uint32_t v1, v2;
  uintptr_t r1, r2, r3;
};

// One client call and the request it should produce. `name` is the call's own source text, printed
// with each check to tell which row failed.
struct StubCase {
  const char* name;
  Kind kind;
  uint32_t code;
  std::function<intptr_t()> call;
  Fields f;
};

// Makes a pointer out of a plain number. Nothing lies behind these addresses, so a client function
// that looked at one would most likely crash; they may only be carried into the request.
template <class T = void>
T* A(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

std::vector<StubCase> stub_cases() {
  auto* F = A<PF_HANDLE>(0xF11E);
  auto* D = A<PF_DIR_HANDLE>(0xD1D1);
  const char* p = A<const char>(0x1001);
  const char* q = A<const char>(0x2002);
  const pf_wchar* w = A<const pf_wchar>(0x3003);
  const pf_wchar* x = A<const pf_wchar>(0x4004);
  void* rec = A(0x5005);
  auto* cnt = A<uint32_t>(0x6006);
  auto* drives = A<PF_DRIVE* const>(0x7007);
  const uint32_t V = 0x11223344, W = 0x55667788;
  const uintptr_t P = 0x1001, Q = 0x2002, WP = 0x3003, XP = 0x4004, R = 0x5005, C = 0x6006;
// Turns one call into a row. The lambda copies the locals, so it can run after stub_cases has
// returned, and the cast brings pointers, counts and statuses to one result type.
#define S(kind, code, expr, ...) \
  StubCase { #expr, kind, code, [=]() -> intptr_t { return (intptr_t)(expr); }, {__VA_ARGS__} }
  // Some rows expect less than was passed: the mask of pf_findfirst keeps 8 bits (0x1FF becomes
  // 0xFF), pf_setupfsi keeps 16 (0x12345 becomes 0x2345). An offset of -5 travels as 0xFFFFFFFB.
  // Codes 301 and 302 have three numbers for two value fields, so the third, W, goes into ref3.
  return {
      S(POINTER, 1, pf_fopen(p, q), 0, 0, 0, P, Q, 0),
      S(STATUS, 2, pf_fclose(F), 0, 0, 0, 0xF11E, 0, 0),
      S(COUNT, 3, pf_fread(rec, V, W, F), 0, V, W, R, 0xF11E, 0),
      S(COUNT, 4, pf_fwrite(rec, V, W, F), 0, V, W, R, 0xF11E, 0),
      S(STATUS, 5, pf_fseek(F, -5, 2), 0, 0xFFFFFFFB, 2, 0xF11E, 0, 0),
      S(STATUS, 7, pf_remove(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 8, pf_rename(p, q), 0, 0, 0, P, Q, 0),
      S(STATUS, 9, pf_mkdir(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 10, pf_rmdir(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 11, pf_chdir(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 12, pf_fstat(p, rec), 0, 0, 0, P, R, 0),
      S(STATUS, 13, pf_attrib(p, V), 0, V, 0, P, 0, 0),
      S(STATUS, 14, pf_mount('d'), 'd', 0, 0, 0, 0, 0),
      S(STATUS, 15, pf_format('D', 0xABC), 'D', 0, 0, 0xABC, 0, 0),
      S(STATUS, 16, pf_setbufmode('A', V), 'A', V, 0, 0, 0, 0),
      S(STATUS, 18, pf_feof(F), 0, 0, 0, 0xF11E, 0, 0),
      S(STATUS, 19, ff_errnum(), 0, 0, 0, 0, 0, 0),
      S(STATUS, 20, pf_getdev('B', rec), 'B', 0, 0, R, 0, 0),
      S(STATUS, 21, pf_setvol('B', p), 'B', 0, 0, P, 0, 0),
      S(STATUS, 22, pf_getvol('B', rec), 'B', 0, 0, R, 0, 0),
      S(STATUS, 24, pf_attribdir(p, V), 0, V, 0, P, 0, 0),
      S(STATUS, 27, pf_attach(drives), 0, 0, 0, 0x7007, 0, 0),
      S(STATUS, 28, pf_findfirst(p, 0x1FF, rec), 0, 0xFF, 0, P, R, 0),
      S(STATUS, 29, pf_findnext(rec), 0, 0, 0, R, 0, 0),
      S(STATUS, 30, pf_setupfsi('C', 0x12345), 'C', 0x2345, 0, 0, 0, 0),
      S(STATUS, 32, pf_fsetclstlink(F, V, rec), 0, V, 0, 0xF11E, R, 0),
      S(STATUS, 33, pf_sync('C', 1), 'C', 1, 0, 0, 0, 0),
      S(STATUS, 34, pf_fsync(F), 0, 0, 0, 0xF11E, 0, 0),
      S(STATUS, 38, pf_chmod(rec, V, 0x5A), 0x5A, V, 0, R, 0, 0),
      S(STATUS, 39, pf_unmount('E', 1), 'E', 1, 0, 0, 0, 0),
      S(STATUS, 40, pf_combine(p, q), 0, 0, 0, P, Q, 0),
      S(STATUS, 41, pf_detach('F'), 'F', 0, 0, 0, 0, 0),
      S(STATUS, 42, pf_divide(p, q, V), 0, V, 0, P, Q, 0),
      S(STATUS, 46, pf_move(p, q), 0, 0, 0, P, Q, 0),
      S(COUNT, 47, pf_cinsert(p, V, W), 0, V, W, P, 0, 0),
      S(COUNT, 49, pf_cdelete(p, V, W), 0, V, W, P, 0, 0),
      S(STATUS, 51, pf_setvolcfg('G', rec), 'G', 0, 0, R, 0, 0),
      S(STATUS, 52, pf_getvolcfg('G', rec), 'G', 0, 0, R, 0, 0),
      S(STATUS, 66, pf_remove_pattern(p, q, V, cnt), 0, V, 0, P, Q, C),
      S(STATUS, 67, pf_rmtree(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 75, pf_fsetpos(F, A<const uint64_t>(0x5005)), 0, 0, 0, 0xF11E, R, 0),
      S(STATUS, 76, pf_chmoddir(p, q, V, W, cnt), 0, V, W, P, Q, C),
      S(POINTER, 101, pf_wfopen(w, x), 0, 0, 0, WP, XP, 0),
      S(STATUS, 102, pf_wremove(w), 0, 0, 0, WP, 0, 0),
      S(STATUS, 103, pf_wrename(w, x), 0, 0, 0, WP, XP, 0),
      S(STATUS, 104, pf_wmkdir(w), 0, 0, 0, WP, 0, 0),
      S(STATUS, 105, pf_wrmdir(w), 0, 0, 0, WP, 0, 0),
      S(STATUS, 106, pf_wchdir(w), 0, 0, 0, WP, 0, 0),
      S(STATUS, 107, pf_wfstat(w, rec), 0, 0, 0, WP, R, 0),
      S(STATUS, 108, pf_wattrib(w, V), 0, V, 0, WP, 0, 0),
      S(STATUS, 109, pf_wattribdir(w, V), 0, V, 0, WP, 0, 0),
      S(STATUS, 111, pf_wfindfirst(w, 0x177, rec), 0, 0x77, 0, WP, R, 0),
      S(STATUS, 112, pf_wfindnext(rec), 0, 0, 0, R, 0, 0),
      S(STATUS, 113, pf_wchmod(rec, V, 3), 3, V, 0, R, 0, 0),
      S(STATUS, 114, pf_wcombine(w, x), 0, 0, 0, WP, XP, 0),
      S(STATUS, 115, pf_wdivide(w, x, V), 0, V, 0, WP, XP, 0),
      S(STATUS, 117, pf_wmove(w, x), 0, 0, 0, WP, XP, 0),
      S(COUNT, 118, pf_wcinsert(w, V, W), 0, V, W, WP, 0, 0),
      S(COUNT, 120, pf_wcdelete(w, V, W), 0, V, W, WP, 0, 0),
      S(STATUS, 124, pf_wremove_pattern(w, x, V, cnt), 0, V, 0, WP, XP, C),
      S(STATUS, 125, pf_wrmtree(w), 0, 0, 0, WP, 0, 0),
      S(STATUS, 129, pf_wchmoddir(w, x, V, W, cnt), 0, V, W, WP, XP, C),
      S(STATUS, 201, pf_posix_req201(p, q, A<PF_HANDLE*>(0x5005)), 0, 0, 0, P, Q, R),
      S(STATUS, 202, pf_posix_req202(F), 0, 0, 0, 0xF11E, 0, 0),
      S(STATUS, 203, pf_posix_req203(rec, V, W, F, cnt), 0, V, W, R, 0xF11E, C),
      S(STATUS, 204, pf_posix_req204(rec, V, W, F, cnt), 0, V, W, R, 0xF11E, C),
      S(STATUS, 205, pf_posix_req205(F, 9, 1), 0, 9, 1, 0xF11E, 0, 0),
      S(STATUS, 207, pf_posix_req207(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 208, pf_posix_req208(p, q), 0, 0, 0, P, Q, 0),
      S(STATUS, 209, pf_posix_req209(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 210, pf_posix_req210(p), 0, 0, 0, P, 0, 0),
      S(STATUS, 212, pf_posix_req212(p, rec), 0, 0, 0, P, R, 0),
      S(STATUS, 218, pf_posix_req218(F, A<int32_t>(0x6006)), 0, 0, 0, 0xF11E, C, 0),
      S(STATUS, 228, pf_posix_req228(p, 0x110, rec), 0, 0x10, 0, P, R, 0),
      S(STATUS, 234, pf_posix_req234(F), 0, 0, 0, 0xF11E, 0, 0),
      S(STATUS, 238, pf_posix_req238(rec, V, 7), 7, V, 0, R, 0, 0),
      S(STATUS, 254, pf_posix_req254(p, A<PF_DIR_HANDLE*>(0x5005)), 0, 0, 0, P, R, 0),
      S(STATUS, 255, pf_posix_req255(D), 0, 0, 0, 0xD1D1, 0, 0),
      S(STATUS, 256, pf_posix_req256(D, rec), 0, 0, 0, 0xD1D1, R, 0),
      S(STATUS, 258, pf_posix_req258(D, V), 0, V, 0, 0xD1D1, 0, 0),
      S(STATUS, 269, pf_posix_req269(F, V), 0, V, 0, 0xF11E, 0, 0),
      S(STATUS, 270, pf_posix_req270(p, rec), 0, 0, 0, P, R, 0),
      S(STATUS, 271, pf_posix_req271(p, rec), 0, 0, 0, P, R, 0),
      S(STATUS, 300, pf_geometry_by_handle(0x603, A<PF_GEOMETRY>(0x5005)), 0, 0x603, 0, R, 0, 0),
      S(STATUS, 301, pf_fat_entries_by_handle(0x604, V, W, A<int32_t>(0x5005), cnt), 0, 0x604,
        V, R, C, W),
      S(STATUS, 302, pf_free_run_by_handle(0x605, V, W, A<uint32_t>(0x5005), cnt), 0, 0x605, V,
        R, C, W),
  };
#undef S
}

// No SCOPED_TRACE in task context: its per-thread record would outlive the task's host thread.
TEST(FsServer, EveryClientFunctionPacksItsArgumentsAndPassesTheResult) {
  // The lambda runs as a task on the simulated board. An ASSERT inside only leaves the lambda, so
  // the check of r.stop afterwards still runs and tells whether the board came to its normal end.
  const auto r = ktest::run([] {
    pf_lib_init(0, 0);
    // Before the server exists every request fails at once, with each kind's failure value.
    for (const StubCase& c : stub_cases()) {
      EXPECT_EQ(c.call(), c.kind == STATUS ? -1 : 0) << c.name;
    }
    ASSERT_EQ(pf_server_start(), 0);
    pf_set_handlers(&recording);
    for (const StubCase& c : stub_cases()) {
      // Cleared for each row, or a call that never reached the handler could pass on what the
      // previous row left.
      g_last = PF_REQ{};
      g_calls = 0;
      g_answer = 0x4321;
      EXPECT_EQ(c.call(), 0x4321) << c.name;
      // Fatal, since the fields below mean nothing unless the handler ran exactly once.
      ASSERT_EQ(g_calls, 1) << c.name;
      EXPECT_EQ(g_last.tid, ktest::ROOT_ID) << c.name;
      EXPECT_EQ(g_last.code, c.code) << c.name;
      EXPECT_EQ(g_last.drive, c.f.drive) << c.name;
      EXPECT_EQ(g_last.value1, c.f.v1) << c.name;
      EXPECT_EQ(g_last.value2, c.f.v2) << c.name;
      EXPECT_EQ(g_last.ref1, c.f.r1) << c.name;
      EXPECT_EQ(g_last.ref2, c.f.r2) << c.name;
      EXPECT_EQ(g_last.ref3, c.f.r3) << c.name;
      EXPECT_EQ(g_last.ref4, 0u) << c.name;
      EXPECT_EQ(g_last.ref5, 0u) << c.name;
      // Failures of the operation come back as the handler gave them.
      g_answer = -1;
      // An unsigned 32-bit count turns -1 into 0xFFFFFFFF, and widening it to intptr_t adds zeros;
      // a status or pointer keeps the full -1.
      EXPECT_EQ(c.call(), c.kind == COUNT ? intptr_t{0xFFFFFFFF} : -1) << c.name;
    }
    pf_set_handlers(nullptr);
    // A stopped server: the kinds' failure values again.
    pf_server_stop();
    for (const StubCase& c : stub_cases()) {
      EXPECT_EQ(c.call(), c.kind == STATUS ? -1 : 0) << c.name;
    }
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// pf_request has two results: its return value says whether the server served the request, and
// `result` holds the operation's answer. An unknown code is served, so the call gives 0 while
// `result` becomes -1.
TEST(FsServer, UnknownCodesAnswerMinusOneAndLeaveTheErrorNumber) {
  const auto r = ktest::run([] {
    ASSERT_EQ(pf_init_rividu2(0, 0), 0);
    PF_REQ q{};
    q.code = PF_CODE_REFUSED1;
    ASSERT_EQ(pf_request(&q), 0);
    EXPECT_EQ(q.result, -1);
    // Leaves 8 behind as the marker for the loop below, where it must still be there after each
    // unknown code.
    EXPECT_EQ(ff_errnum(), 8);
    // None of these has a row in stub_cases. Some lie between used codes, such as 26, 206 and 259;
    // others come right after the last one used in a group, such as 130, 272 and 303.
    for (uint32_t code : {79u, 99u, 130u, 199u, 206u, 211u, 259u, 272u, 299u, 303u, 399u, 400u,
                          999u, 26u}) {
      PF_REQ u{};
      u.code = code;
      u.result = 55;
      ASSERT_EQ(pf_request(&u), 0) << code;
      EXPECT_EQ(u.result, -1) << code;
      EXPECT_EQ(ff_errnum(), 8) << code;
    }
    PF_REQ reserved{};
    reserved.code = PF_CODE_RESERVED;
    reserved.result = 1234;
    ASSERT_EQ(pf_request(&reserved), 0);
    EXPECT_EQ(reserved.result, 1234);
    // A second start makes no second mailbox or task.
    uint32_t task = 0, mbx = 0, task2 = 0, mbx2 = 0;
    pf_server_ids(&task, &mbx);
    EXPECT_STREQ(get_tsk_name(static_cast<ID>(task)), "rividu2");
    ASSERT_EQ(pf_server_start(), 0);
    pf_server_ids(&task2, &mbx2);
    EXPECT_EQ(task, task2);
    EXPECT_EQ(mbx, mbx2);
    EXPECT_EQ(pf_init_rividu2(0x30000, 0), -1);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

ktest::Trace g_trace;
intptr_t g_result_low, g_result_high, g_result_block;

// Notes the drive letter and answers three times the value, so each caller can be checked for its
// own answer: 1, 10 and 20 give 3, 30 and 60. The delay for B runs in the server's task and lets
// other requests pile up behind it.
intptr_t ordered(PF_REQ* r) {
  g_trace.add(std::string(1, static_cast<char>(r->drive)));
  if (r->drive == 'B') dly_tsk(50);
  return static_cast<intptr_t>(r->value1) * 3;
}

// Only this entry is filled, so pf_setbufmode is the one request to send while the table is in
// place.
constexpr PF_HANDLERS order_table() {
  PF_HANDLERS t{};
  t.base[PF_CODE_SETBUFMODE] = ordered;
  return t;
}
const PF_HANDLERS ordering = order_table();

// B occupies the server for 50 ms, L queues at 10 ms and H at 20 ms, so both are waiting when B is
// done.
TEST(FsServer, ConcurrentRequestsAreServedInMailboxOrder) {
  const auto r = ktest::run([] {
    g_trace = {};
    ASSERT_EQ(pf_init_rividu2(0, 0), 0);
    pf_set_handlers(&ordering);
    // A request that keeps the server busy while the two others queue up: the less urgent task
    // sends first and is served first.
    T_CTSK blocker = ktest::task([](VP_INT) {
      g_result_block = pf_setbufmode('B', 1);
      ext_tsk();
    }, 45, 0, TA_ACT);
    T_CTSK low = ktest::task([](VP_INT) {
      dly_tsk(10);
      g_result_low = pf_setbufmode('L', 10);
      g_trace.add("l-done");
      ext_tsk();
    }, 60, 0, TA_ACT);
    T_CTSK high = ktest::task([](VP_INT) {
      dly_tsk(20);
      g_result_high = pf_setbufmode('H', 20);
      g_trace.add("h-done");
      ext_tsk();
    }, 40, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&blocker), 0);
    ASSERT_GT(acre_tsk(&low), 0);
    ASSERT_GT(acre_tsk(&high), 0);
    dly_tsk(200);
    // L is served before H although its task is less urgent. The finishing order is the other way
    // round: the woken low task, priority 60, does not get to run until the server has answered H
    // and the high task, priority 40, has finished.
    EXPECT_EQ(g_trace.text, "B L H h-done l-done");
    EXPECT_EQ(g_result_block, 3);
    EXPECT_EQ(g_result_low, 30);
    EXPECT_EQ(g_result_high, 60);
    pf_set_handlers(nullptr);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

intptr_t slow(PF_REQ* r) {
  dly_tsk(30);
  return static_cast<intptr_t>(r->value1) + 1;
}

constexpr PF_HANDLERS slow_table() {
  PF_HANDLERS t{};
  t.base[PF_CODE_SETBUFMODE] = slow;
  return t;
}
const PF_HANDLERS slowly = slow_table();

TEST(FsServer, OnlyTheServersWakeUpEndsARequest) {
  const auto r = ktest::run([] {
    ASSERT_EQ(pf_init_rividu2(0, 0), 0);
    pf_set_handlers(&slowly);
    // A wake-up counted before the request, and another sent while it is being served.
    ASSERT_EQ(wup_tsk(TSK_SELF), E_OK);
    T_CTSK waker = ktest::task([](VP_INT) {
      dly_tsk(10);
      wup_tsk(ktest::ROOT_ID);
      ext_tsk();
    }, 40, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&waker), 0);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(pf_setbufmode('S', 41), 42);
    EXPECT_GE(ktest::now_ms() - t0, 30u);
    EXPECT_EQ(pf_setbufmode('S', 7), 8);
    pf_set_handlers(nullptr);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(FsServer, FailedCreationsFailTheStart) {
  const auto r = ktest::run([] {
    // No mailbox left: the start fails and requests fail at once instead of sleeping for ever.
    std::vector<ID> mbxs;
    const T_CMBX cmbx{};
    // acre_mbx answers an id above 0 or a negative error, so this takes mailboxes until the kernel
    // has none.
    for (ER id; (id = acre_mbx(&cmbx)) > 0;) mbxs.push_back(id);
    EXPECT_EQ(pf_init_rividu2(0, 0), -1);
    uint32_t task = 9, mbx = 9;
    pf_server_ids(&task, &mbx);
    EXPECT_EQ(task, 0u);
    EXPECT_EQ(mbx, 0u);
    EXPECT_EQ(pf_mount('D'), -1);
    // No task left: the mailbox made for the server is given back.
    del_mbx(mbxs.back());
    mbxs.pop_back();
    std::vector<ID> tasks;
    const T_CTSK dormant = ktest::task([](VP_INT) {}, 100);
    for (ER id; (id = acre_tsk(&dormant)) > 0;) tasks.push_back(id);
    EXPECT_EQ(pf_server_start(), -1);
    // One mailbox can be made and no second. Had the failed start kept its own, this first one
    // would fail too.
    const ER spare = acre_mbx(&cmbx);
    EXPECT_GT(spare, 0);
    EXPECT_LT(acre_mbx(&cmbx), 0);
    del_mbx(spare);
    // ff_errnum is itself a request, so with no server its -1 is the failure to send and not an
    // error number.
    EXPECT_EQ(ff_errnum(), -1);
    // With room again the server starts and answers.
    del_tsk(tasks.back());
    ASSERT_EQ(pf_server_start(), 0);
    EXPECT_EQ(ff_errnum(), 0);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

ImgDisk* g_disk;
std::string g_next_card;

void slow_listener(uint32_t, uintptr_t) {
  g_trace.add("cb-start");
  dly_tsk(30);
  g_trace.add("cb-end");
}

// One task ejects the card while the server is asked about it. The request has to wait until the
// ejection has been fully reported and then fail, and a new card must be picked up by the next
// request without a call to pf_mount.
TEST(FsServer, MediaChangeBeingReportedIsWaitedForThroughTheKernel) {
  TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img");
  // 16 MiB for FAT16 and 40 MiB for FAT32, so fat_type 1 or 2 tells later which card is mounted.
  make_sparse(a, 16 << 20);
  make_sparse(b, 40 << 20);
  must("mkfs.fat --invariant -F 16 '" + a + "' && mkfs.fat --invariant -F 32 '" + b + "'");
  g_next_card = b;
  const auto r = ktest::run([a] {
    g_trace = {};
    reset_all();
    ASSERT_EQ(pf_server_start(), 0);
    g_disk = new_disk();
    ASSERT_EQ(g_disk->open(), 0);
    g_disk->insert(a);
    uint32_t p0 = 0, p1 = 0;
    // Two opens on the same disk: p0 serves drive D, p1 only carries the slow listener.
    ASSERT_EQ(pdm_open_partition(g_disk->handle, 0, &p0), 0);
    ASSERT_EQ(pdm_open_partition(g_disk->handle, 1, &p1), 0);
    // Another listener on the same disk that takes its time while the ejection is recorded.
    ASSERT_EQ(pdm_part_set_event(p1, slow_listener, 0), 0);
    Drive drive(p0, 'D');
    PF_DRIVE* list[] = {&drive.rec, nullptr};
    ASSERT_EQ(pf_attach(list), 0);
    ASSERT_EQ(drive.rec.status, PF_DRIVE_ATTACHED | PF_DRIVE_MOUNTED | PF_DRIVE_PRESENT);
    PF_GEOMETRY g{};
    ASSERT_EQ(pf_geometry_by_handle(0x603, &g), 0);
    EXPECT_EQ(g.fat_type, 1);
    T_CTSK ejector = ktest::task([](VP_INT) {
      g_disk->eject();
      g_trace.add("ejected");
      ext_tsk();
    }, 60, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&ejector), 0);
    // Gives the ejector time to get into the listener's 30 ms. About 20 of them are then left, and
    // the check for at least 15 leaves some room.
    dly_tsk(10);
    const uint64_t t0 = ktest::now_ms();
    g_trace.add("request");
    EXPECT_EQ(pf_geometry_by_handle(0x603, &g), -1);
    g_trace.add("answered");
    EXPECT_GE(ktest::now_ms() - t0, 15u);
    // The answer comes last, so the server gave up the processor while waiting; a busy loop would
    // keep the ejector, at priority 60, from getting to cb-end.
    EXPECT_EQ(g_trace.text, "cb-start request cb-end ejected answered");
    EXPECT_EQ(pf_mount('D'), -1);
    EXPECT_EQ(ff_errnum(), 22);
    // Another card: the next request mounts it.
    g_disk->insert(g_next_card);
    ASSERT_EQ(pf_geometry_by_handle(0x603, &g), 0);
    EXPECT_EQ(g.fat_type, 2);
    EXPECT_EQ(pf_unmount('D', 0), 0);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(FsServer, FileRequestsThroughTheServer) {
  TempDir dir;
  const std::string a = dir.file("a.img");
  make_sparse(a, 16 << 20);
  must("mkfs.fat --invariant -F 16 '" + a + "'");
  const auto r = ktest::run([a] {
    reset_all();
    ASSERT_EQ(pf_init_rividu2(0, 0), 0);
    g_disk = new_disk();
    ASSERT_EQ(g_disk->open(), 0);
    g_disk->insert(a);
    uint32_t p0 = 0;
    ASSERT_EQ(pdm_open_partition(g_disk->handle, 0, &p0), 0);
    Drive drive(p0, 'D');
    PF_DRIVE* list[] = {&drive.rec, nullptr};
    ASSERT_EQ(pf_attach(list), 0);
    // Refused mode strings and paths.
    EXPECT_EQ(pf_fopen("D:\\x", "r+b"), nullptr);
    EXPECT_EQ(ff_errnum(), 22);
    EXPECT_EQ(pf_fopen(nullptr, "w"), nullptr);
    EXPECT_EQ(ff_errnum(), 22);
    EXPECT_EQ(pf_wfopen(u"D:\\x", nullptr), nullptr);
    EXPECT_EQ(ff_errnum(), 22);
    EXPECT_EQ(pf_fopen("D:\\none", "r"), nullptr);
    EXPECT_EQ(ff_errnum(), 2);
    // Write, seek, read, end of file, position.
    PF_HANDLE* f = pf_fopen("D:\\Server File.txt", "w+");
    ASSERT_NE(f, nullptr);
    const char text[] = "written through rividu2";
    // sizeof counts the closing NUL, so 24 bytes go into the file; the check with mtype at the end
    // expects that NUL too.
    EXPECT_EQ(pf_fwrite(text, 1, sizeof text, f), sizeof text);
    EXPECT_EQ(pf_fseek(f, 8, 0), 0);
    char back[8] = {};
    EXPECT_EQ(pf_fread(back, 1, 7, f), 7u);
    EXPECT_EQ(std::string(back, 7), "through");
    EXPECT_EQ(pf_feof(f), 0);
    // A request built by hand for FGETPOS: the file in ref1, the place for the answer in ref2. The
    // seek to 8 and the 7 bytes read make it 15.
    PF_REQ q{};
    q.code = PF_CODE_FGETPOS;
    uint32_t pos = 0;
    q.ref1 = reinterpret_cast<uintptr_t>(f), q.ref2 = reinterpret_cast<uintptr_t>(&pos);
    ASSERT_EQ(pf_request(&q), 0);
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(pos, 15u);
    EXPECT_EQ(pf_fseek(f, 0, 2), 0);
    // Being at the end is enough here, unlike C's feof, which needs a read that has failed first.
    EXPECT_EQ(pf_feof(f), 1);
    EXPECT_EQ(pf_fread(back, 1, 1, f), 0u);
    q = PF_REQ{};
    q.code = PF_CODE_FERRNUM;
    q.ref1 = reinterpret_cast<uintptr_t>(f);
    ASSERT_EQ(pf_request(&q), 0);
    EXPECT_EQ(q.result, 8);  // end of file
    EXPECT_EQ(pf_fclose(f), 0);
    EXPECT_EQ(pf_fclose(f), -1);
    EXPECT_EQ(ff_errnum(), 22);
    // The POSIX-style codes answer public error numbers.
    PF_HANDLE* g = nullptr;
    // These functions return the error number itself, so ff_errnum is not needed, and hand their
    // results back through pointers.
    EXPECT_EQ(pf_posix_req201("D:\\posix.bin", "wb", &g), 0);
    ASSERT_NE(g, nullptr);
    uint32_t done = 0;
    EXPECT_EQ(pf_posix_req204("abc", 1, 3, g, &done), 0);
    EXPECT_EQ(done, 3u);
    int32_t eof = -5;
    EXPECT_EQ(pf_posix_req218(g, nullptr), 22);
    EXPECT_EQ(pf_posix_req218(g, &eof), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(pf_posix_req203(back, 1, 1, g, &done), 22);  // "w" cannot read
    EXPECT_EQ(pf_posix_req202(g), 0);
    EXPECT_EQ(pf_posix_req201("D:\\posix.bin", "rw", &g), 22);
    EXPECT_EQ(pf_posix_req209("D:\\dir"), 0);
    EXPECT_EQ(pf_posix_req209("D:\\dir"), 17);
    EXPECT_EQ(pf_mkdir("D:\\dir\\sub"), 0);
    // sub makes the directory non-empty. The number 8 is also what end of file gave above, so it
    // does not name one cause.
    EXPECT_EQ(pf_rmdir("D:\\dir"), -1);
    EXPECT_EQ(ff_errnum(), 8);
    EXPECT_EQ(pf_wrmdir(u"D:\\dir\\sub"), 0);
    EXPECT_EQ(pf_posix_req210("D:\\dir"), 0);
    EXPECT_EQ(pf_posix_req207("D:\\none"), 2);
    EXPECT_EQ(pf_remove("D:\\posix.bin"), 0);
    // Create (code 0) refuses an existing name.
    q = PF_REQ{};
    q.code = PF_CODE_CREATE;
    q.ref1 = reinterpret_cast<uintptr_t>("D:\\Server File.txt");
    ASSERT_EQ(pf_request(&q), 0);
    // 0 is the failure value for this code, where a status function would mean success by it; the
    // reason is left to ff_errnum.
    EXPECT_EQ(q.result, 0);
    EXPECT_EQ(ff_errnum(), 17);
    EXPECT_EQ(pf_unmount('D', 0), 0);
    pf_server_stop();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(must("MTOOLS_SKIP_CHECK=1 mtype -i '" + a + "' '::/Server File.txt'"),
            std::string("written through rividu2") + '\0');
  const Fsck f = fsck(a);
  EXPECT_EQ(f.messages, "");
}

}  // namespace
