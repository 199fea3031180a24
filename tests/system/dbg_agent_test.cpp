// The debugger's run-control half against the tests' own host: the breakpoint patterns and the
// next-instruction rules (judged by an emulator), the object browser's kernel dump (parsed by
// tools/dbghost.py and compared with the kernel's reference services), its module table and
// event trace, and the debug agent's protocol: attach, stop, report, continue, registers,
// memory, breakpoints, connect and the busy bit. Everything runs in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "abs.h"
#include "arch/dram.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "dbg_host.h"
#include "kobj_dump.h"
#include "ktest.h"
#include "sim/sched.h"
#include "sys_heap.h"

namespace {

using dbgtest::Bytes;
using dbgtest::Host;
using dbgtest::with_host;


Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w) dbgtest::le32(b, v);
  return b;
}
uint32_t word(const Bytes& b, size_t i) { return b.size() >= 4 * (i + 1) ? dbgtest::rd32(b.data() + 4 * i) : 0xDEADBEEF; }

// A request to a target port and its answer (type and data); the caller's task waits in
// virtual time.
struct Answer {
  bool came = false;
  uint16_t type = 0;
  Bytes data;
};
Answer ask(Host& h, uint16_t port, const Bytes& req, uint16_t reply_max = 1400, int wait_ms = 3000) {
  const uint16_t s = h.request(port, req, reply_max);
  for (int t = 0; t < wait_ms; t += 5) {
    for (auto& d : h.replies)
      if (d.w6 == s) return Answer{true, d.type, d.data};
    dly_tsk(5);
  }
  return Answer{};
}
// The answer to an earlier request, once it comes.
Answer answer_of(Host& h, uint16_t seq, int wait_ms = 3000) {
  for (int t = 0; t < wait_ms; t += 5) {
    for (auto& d : h.replies)
      if (d.w6 == seq) return Answer{true, d.type, d.data};
    dly_tsk(5);
  }
  return Answer{};
}

// A patchable code region in DRAM, aligned to 4 KB.
uint32_t code_region(size_t bytes) {
  auto* p = static_cast<uint8_t*>(sys_heap_alloc(bytes + 0x1000));
  const uint32_t a = (dram_phys(p) + 0xFFF) & ~0xFFFu;
  return a;
}
void put32(uint32_t a, uint32_t v) { std::memcpy(dram_ptr(a), &v, 4); }
void put16(uint32_t a, uint16_t v) { std::memcpy(dram_ptr(a), &v, 2); }
uint32_t get32(uint32_t a) { return dbg_code_read32(a); }

std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// ---- patterns ----

TEST(Breakpoints, SharedAddressesSideTableAndStepOver) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    dbg_bkpt_reset();
    static bool bound[DBG_CONTEXTS] = {false, true, true};
    dbg_bkpt_set_ctx_query({[](int) { return true; }, [](int c) { return bound[c]; }});
    const uint32_t base = code_region(0x1000);
    constexpr uint32_t NOP = 0xE1A00000, ADD = 0xE0810002;
    for (uint32_t i = 0; i < 0x100; ++i) put32(base + 4 * i, NOP);
    put32(base + 0x10, ADD);
    dbg_host_bp* bp = dbg_bp_table();

    // A host and a step breakpoint on one ARM instruction.
    bp[0] = dbg_host_bp{};
    bp[0].used = true, bp[0].ctx = 1, bp[0].addr = base + 0x10, bp[0].kind = 1;
    ASSERT_EQ(dbg_set_breakpoint(0), 0);
    EXPECT_EQ(get32(base + 0x10), BKPT_ARM | BKF_STOP | (1u << 16));
    dbg_step_bp* s = dbg_step_table(2);
    s[0] = dbg_step_bp{base + 0x10, 0, false, false};
    ASSERT_EQ(dbg_set_step_breakpoint(2, 0), 0);
    EXPECT_EQ(get32(base + 0x10), BKPT_ARM | BKF_STOP | BKF_STEP | (1u << 16));
    ASSERT_EQ(dbg_remove_step_breakpoint(2, 0, true), 0);
    EXPECT_EQ(get32(base + 0x10), BKPT_ARM | BKF_STOP | (1u << 16));
    ASSERT_EQ(dbg_remove_breakpoint(0, true), 0);
    EXPECT_EQ(get32(base + 0x10), ADD);

    // Two contexts on one address: removing one clears only its bit.
    for (int i : {0, 1}) {
      bp[i] = dbg_host_bp{};
      bp[i].used = true, bp[i].ctx = 1 + i, bp[i].addr = base + 0x10, bp[i].kind = 1;
      ASSERT_EQ(dbg_set_breakpoint(i), 0);
    }
    EXPECT_EQ(get32(base + 0x10), BKPT_ARM | BKF_STOP | (1u << 16) | (1u << 17));
    dbg_remove_breakpoint(0, true);
    EXPECT_EQ(get32(base + 0x10), BKPT_ARM | BKF_STOP | (1u << 17));
    dbg_remove_breakpoint(1, true);
    EXPECT_EQ(get32(base + 0x10), ADD);

    // A step breakpoint on a plain instruction, a trace point, and a foreign pattern.
    s[0] = dbg_step_bp{base + 0x20, 0, false, false};
    ASSERT_EQ(dbg_set_step_breakpoint(2, 0), 0);
    EXPECT_EQ(get32(base + 0x20), BKPT_ARM_STEP);
    dbg_remove_step_breakpoint(2, 0, true);
    EXPECT_EQ(get32(base + 0x20), NOP);
    dbg_trace_point* tp = dbg_trace_table();
    tp[0] = dbg_trace_point{};
    tp[0].addr = base + 0x24;
    ASSERT_EQ(dbg_set_trace_point(0), 0);
    EXPECT_EQ(get32(base + 0x24), BKPT_ARM_TRACE);
    dbg_remove_trace_point(0);
    EXPECT_EQ(get32(base + 0x24), NOP);
    put32(base + 0x28, BKPT_ARM);  // an undefined pattern nobody here planted
    bp[0] = dbg_host_bp{};
    bp[0].used = true, bp[0].ctx = 1, bp[0].addr = base + 0x28, bp[0].kind = 1;
    EXPECT_EQ(dbg_set_breakpoint(0), -1);
    EXPECT_EQ(get32(base + 0x28), BKPT_ARM);
    bp[0] = dbg_host_bp{};

    // Thumb: 64 side entries, the 65th breakpoint fails and changes nothing.
    const uint32_t th = base + 0x400;
    for (uint32_t i = 0; i < 0x100; ++i) put16(th + 2 * i, static_cast<uint16_t>(0x4600 + i));
    for (int i = 0; i < DBG_SIDE_ENTRIES; ++i) {
      tp[i % DBG_TRACE_POINTS] = dbg_trace_point{};
      dbg_step_bp* st = dbg_step_table(i % 9);
      st[0] = dbg_step_bp{th + 2 * static_cast<uint32_t>(i), 0, false, true};
      ASSERT_EQ(dbg_set_step_breakpoint(i % 9, 0), 0) << i;
      st[0].in_use = false;  // the pattern stays; the slot is reused for the next address
    }
    EXPECT_EQ(dbg_code_read16(th + 2 * 63), BKPT_THUMB + 63 * 8);
    dbg_step_bp* st = dbg_step_table(1);
    st[1] = dbg_step_bp{th + 2 * 64, 0, false, true};
    EXPECT_EQ(dbg_set_step_breakpoint(1, 1), -1);
    EXPECT_EQ(dbg_code_read16(th + 2 * 64), 0x4600 + 64);
    dbg_bkpt_reset();

    // Step-over: the displaced instruction runs once (traps at both possible successors of a
    // conditional branch) and the pattern comes back when the trap is hit.
    constexpr uint32_t BEQ = 0x0A000002;  // beq +8 + 8
    put32(base + 0x40, BEQ);
    bp[0] = dbg_host_bp{};
    bp[0].used = true, bp[0].ctx = 1, bp[0].addr = base + 0x40, bp[0].kind = 1;
    ASSERT_EQ(dbg_set_breakpoint(0), 0);
    const uint32_t planted = get32(base + 0x40);
    dbg_regs regs{};
    regs.cpsr = 0x1F;
    ASSERT_EQ(dbg_step_over(base + 0x40, regs), 0);
    EXPECT_EQ(get32(base + 0x40), BEQ);
    EXPECT_EQ(get32(base + 0x44), BKPT_ARM_STEPOVER);
    EXPECT_EQ(get32(base + 0x50), BKPT_ARM_STEPOVER);
    EXPECT_EQ(dbg_step_over_flags() & 1, 1u);
    dbg_step_over_done();
    EXPECT_EQ(get32(base + 0x40), planted);
    EXPECT_EQ(get32(base + 0x44), NOP);
    EXPECT_EQ(get32(base + 0x50), NOP);
    EXPECT_EQ(dbg_step_over_flags(), 0u);
    EXPECT_EQ(dbg_step_over(base + 0x80, regs), -1);
    EXPECT_EQ(dbg_step_over_flags() & 8, 8u);
    dbg_bkpt_reset();
  });
}

// ---- the next instruction, against the emulator ----

TEST(Breakpoints, NextPcAgreesWithTheEmulator) {
  ktest::run([] {
    ASSERT_EQ(sys_heap_init(), 0);
    const uint32_t base = code_region(0x2000);
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "%s %s 0x%08x", EMU_PYTHON3, NEXTPC_REF, base);
    const std::string out = run_cmd(cmd);
    // The data area the script's loads read.
    for (uint32_t k = 0; k < 0x400; ++k) put32(base + 0x1000 + 4 * k, base + 0x3000 + 16 * k + (k & 1));
    std::istringstream in(out);
    std::string line;
    int cases = 0;
    std::set<std::string> kinds;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string name, code;
      int thumb;
      ls >> name >> thumb >> code;
      dbg_regs r{};
      ls >> std::hex >> r.cpsr;
      for (auto& v : r.r) ls >> v;
      uint32_t truth;
      int truth_thumb;
      ls >> truth >> std::dec >> truth_thumb;
      uint32_t instr = static_cast<uint32_t>(std::stoul(code.substr(0, 8), nullptr, 16));
      put32(base, instr);
      uint32_t target = 0;
      bool tt = false;
      const int res = dbg_next_pc(instr, r, &target, &tt);
      // What follows without a branch: the next instruction, past a BL pair's second half.
      const uint32_t follow = base + (thumb ? ((instr & 0xF800) == 0xF000 ? 4 : 2) : 4);
      SCOPED_TRACE(line);
      if (res == 0) {
        EXPECT_EQ(truth, follow);
      } else if (res == 2) {
        EXPECT_EQ(truth, target);
        EXPECT_EQ(truth_thumb, tt ? 1 : 0);
      } else {
        ASSERT_EQ(res, 1);
        if (truth == target && target != follow) EXPECT_EQ(truth_thumb, tt ? 1 : 0);
        else EXPECT_EQ(truth, follow);
      }
      kinds.insert(name);
      ++cases;
    }
    EXPECT_GT(cases, 200) << out;
    EXPECT_GT(kinds.size(), 60u);
  });
}

// ---- the object browser ----

// The host's side of a dump: information record, enable, dump, bulk read, free.
Bytes fetch_dump(Host& host, uint32_t values_addr) {
  Answer a = ask(host, BRS_PORT, words({0x20001, 1}), 12);
  EXPECT_TRUE(a.came);
  const uint32_t info = word(a.data, 1);
  EXPECT_EQ(info, brs_info_address());
  Bytes rec(BRS_INFO_SIZE, 0);
  auto set = [&](int w, uint32_t v) { for (int i = 0; i < 4; ++i) rec[4 * w + i] = static_cast<uint8_t>(v >> (8 * i)); };
  set(0, values_addr);
  set(1, values_addr + 4);
  set(2, values_addr + 8);
  host.bulk_write(info, rec);
  for (int t = 0; t < 2000 && !host.bulk_done; t += 5) dly_tsk(5);
  EXPECT_TRUE(host.bulk_done);
  EXPECT_EQ(word(ask(host, BRS_PORT, words({0x20002, 1}), 12).data, 0), 0u);
  a = ask(host, BRS_PORT, words({0x20005, 1}), 12);
  EXPECT_EQ(word(a.data, 0), 0u);
  const uint32_t addr = word(a.data, 1), bytes = word(a.data, 2);
  host.bulk_read(addr, bytes);
  for (int t = 0; t < 5000 && !host.bulk_done; t += 5) dly_tsk(5);
  EXPECT_TRUE(host.bulk_done);
  Bytes dump = host.bulk_in;
  dump.resize(bytes);
  EXPECT_EQ(word(ask(host, BRS_PORT, words({0x20006, 1, addr}), 12).data, 0), 0u);
  return dump;
}

std::string ids(const std::vector<ID>& v) {
  std::string s;
  for (ID i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s.empty() ? "-" : s;
}

TEST(ObjectBrowser, KernelDumpParsedByTheHostProgramMatchesTheReferenceServices) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    ASSERT_EQ(dbg_agent_start(), 0);
    // Waiters: tasks more urgent than the body run at once and block.
    static ID sem1, sem2, flg1, dtq1, dtq2, mpl1;
    T_CSEM cs{0, 0, 5};
    sem1 = acre_sem(&cs);
    cs = T_CSEM{0, 3, 10};
    sem2 = acre_sem(&cs);
    T_CFLG cf{TA_WMUL, 0x5};
    flg1 = acre_flg(&cf);
    T_CDTQ cd{0, 2, sys_heap_alloc(64)};
    dtq1 = acre_dtq(&cd);
    cd = T_CDTQ{0, 1, sys_heap_alloc(64)};
    dtq2 = acre_dtq(&cd);
    T_CMPL cm{0, 1024, sys_heap_alloc(1024)};
    mpl1 = acre_mpl(&cm);
    ASSERT_GT(sem1, 0);
    ASSERT_GT(mpl1, 0);
    VP blk;
    ASSERT_EQ(get_mpl(mpl1, 800, &blk), E_OK);
    snd_dtq(dtq1, 1);
    snd_dtq(dtq1, 2);
    auto mk = [](TASK_FP fn, PRI pri) {
      T_CTSK t = ktest::task(fn, pri);
      return acre_tsk(&t);
    };
    const ID w1 = mk([](VP_INT) { twai_sem(sem1, 300); ext_tsk(); }, 40);
    const ID w2 = mk([](VP_INT) { tslp_tsk(100); ext_tsk(); }, 40);
    const ID w3 = mk([](VP_INT) { wai_sem(sem1); ext_tsk(); }, 40);
    const ID w4 = mk([](VP_INT) { FLGPTN p; wai_flg(flg1, 0x30, TWF_ANDW, &p); ext_tsk(); }, 40);
    const ID w5 = mk([](VP_INT) { snd_dtq(dtq1, 3); ext_tsk(); }, 40);
    const ID w6 = mk([](VP_INT) { VP_INT d; rcv_dtq(dtq2, &d); ext_tsk(); }, 40);
    const ID w7 = mk([](VP_INT) { VP b; get_mpl(mpl1, 500, &b); ext_tsk(); }, 40);
    const ID w8 = mk([](VP_INT) { slp_tsk(); ext_tsk(); }, 40);
    const ID dormant = mk([](VP_INT) { ext_tsk(); }, 70);
    for (ID t : {w1, w2, w3, w4, w5, w6, w7, w8}) ASSERT_EQ(act_tsk(t), E_OK);
    ASSERT_EQ(sus_tsk(w8), E_OK);

    // Over the link, as the host program fetches it: the information record's words are read.
    auto* vals = static_cast<uint32_t*>(sys_heap_alloc(16));
    vals[0] = 0x2000, vals[1] = 0x1234, vals[2] = 0x5678;
    const Bytes fetched = fetch_dump(host, dram_phys(vals));
    ASSERT_GT(fetched.size(), 27u * 4);
    EXPECT_EQ(word(fetched, 3), 0x2000u);
    EXPECT_EQ(word(fetched, 9), 0x5678u);
    EXPECT_EQ(word(fetched, 10), 0x1234u);

    // Tasks ready behind the running body, in priority order and first come first served; the
    // dump taken now, while the body runs (over the link the body would be waiting for it).
    const ID ra = mk([](VP_INT) { ext_tsk(); }, 60);
    const ID rb = mk([](VP_INT) { ext_tsk(); }, 60);
    const ID rc = mk([](VP_INT) { ext_tsk(); }, 55);
    for (ID t : {ra, rb, rc}) ASSERT_EQ(act_tsk(t), E_OK);
    uint32_t rep[3];
    ASSERT_EQ(brs_module_command(brs_request{{0x20005, 1, 0, 0, 0}}, rep), 12u);
    ASSERT_EQ(rep[0], 0u);
    const auto* raw = static_cast<const uint8_t*>(dram_ptr(rep[1]));
    const Bytes dump(raw, raw + rep[2]);
    brs_module_command(brs_request{{0x20006, 1, rep[1], 0, 0}}, rep);
    const ID mine[] = {ktest::ROOT_ID, w1, w2, w3, w4, w5, w6, w7, w8, ra, rb, rc, dormant};

    // What the reference services say, in the host program's lines.
    std::ostringstream want;
    for (ID t : mine) {
      T_RTSK r{};
      ASSERT_EQ(ref_tsk(t, &r), E_OK);
      // A dormant task shows its initial priority.
      const int pri = t == dormant ? 70 : r.tskpri, bpri = t == dormant ? 70 : r.tskbpri;
      want << "task " << t << " state " << r.tskstat << " pri " << pri << " bpri " << bpri
           << " wait " << r.tskwait << " obj " << r.wobjid << " act " << r.actcnt << " wup "
           << r.wupcnt << " sus " << r.suscnt << "\n";
    }
    for (ID s : {sem1, sem2}) {
      T_RSEM r{};
      ASSERT_EQ(ref_sem(s, &r), E_OK);
      want << "sem " << s << " count " << r.semcnt << " waiting "
           << ids(s == sem1 ? std::vector<ID>{w1, w3} : std::vector<ID>{}) << "\n";
    }
    T_RFLG rf{};
    ASSERT_EQ(ref_flg(flg1, &rf), E_OK);
    want << "flg " << flg1 << " pattern " << rf.flgptn << " waiting " << ids({w4}) << "\n";
    want << "dtq " << dtq1 << " count 2 send " << ids({w5}) << " recv -\n";
    want << "dtq " << dtq2 << " count 0 send - recv " << ids({w6}) << "\n";
    T_RMPL rm{};
    ASSERT_EQ(ref_mpl(mpl1, &rm), E_OK);
    EXPECT_EQ(rm.wtskid, w7);
    want << "mpl " << mpl1 << " size 1024 waiting " << ids({w7}) << "\n";
    want << "ready " << ids({ktest::ROOT_ID, rc, ra, rb}) << "\n";
    want << "timeout " << ids({w2, w1}) << "\n";
    want << "header stack 8192 words 22136 4660\n";
    // The host program's parse of the dump.
    const auto dir = std::filesystem::temp_directory_path() / ("cardv-dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "dump.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(dump.data()), static_cast<long>(dump.size()));
    std::string sel;
    for (ID t : mine) sel += (sel.empty() ? "" : ",") + std::to_string(t);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "%s %s --parse-dump %s --tasks %s --sems %d,%d --flgs %d --dtqs %d,%d --mpls %d",
                  PYTHON3, DBGHOST_PY, file.c_str(), sel.c_str(), sem1, sem2, flg1, dtq1, dtq2, mpl1);
    const std::string got = run_cmd(cmd);
    EXPECT_EQ(got, want.str());
    // Every interrupt and exception slot, and the dump's size bounded by the formula.
    const std::string counts = run_cmd(std::string(PYTHON3) + " " + DBGHOST_PY + " --parse-dump " + file.string() + " --counts");
    EXPECT_NE(counts.find("interrupts 128 exceptions 8 routines 0"), std::string::npos) << counts;
    kobj_work w{};
    kobj_kernel_counts(w.slots, w.statics);
    size_t formula = 124 + 1640 + 4;
    constexpr uint32_t res[KOBJ_KINDS] = {116, 28, 20, 32, 28, 20, 32, 36, 36, 28};
    for (int k = 0; k < KOBJ_KINDS; ++k) formula += w.slots[k] * res[k] + 4;
    EXPECT_EQ(kobj_dump_size(w), formula);
    EXPECT_LE(dump.size(), formula);
    if (!HasFailure()) std::filesystem::remove_all(dir);
  });
}

TEST(ObjectBrowser, ModuleTableAndTheEventTrace) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    ASSERT_EQ(dbg_agent_start(), 0);
    struct Case {
      uint32_t code, module;
      int32_t status;
    };
    for (const Case& c : {Case{0x20001, 0, -14}, Case{0x20001, 5, -14}, Case{0x20001, 2, -15},
                          Case{0x20001, 4, -15}, Case{0x20099, 1, -16}, Case{0x20004, 1, 0},
                          Case{0x20005, 1, -16}}) {
      const Answer a = ask(host, BRS_PORT, words({c.code, c.module}), 12);
      EXPECT_EQ(static_cast<int32_t>(word(a.data, 0)), c.status) << std::hex << c.code << " " << c.module;
    }
    EXPECT_EQ(word(ask(host, BRS_PORT, words({0x20004, 1}), 12).data, 1), 1u);
    // A request of another class: a 4-byte error reply.
    Answer a = ask(host, BRS_PORT, words({0x30001}), 12);
    EXPECT_EQ(a.type, DGRAM_ERROR_REPLY);

    // The trace: configure, start twice, the deferred request answered at the next event.
    auto trace = [&](std::initializer_list<uint32_t> w) { return static_cast<int32_t>(word(ask(host, BRS_PORT, words(w), 20).data, 0)); };
    EXPECT_EQ(trace({0x10001}), -17);       // nothing configured
    EXPECT_EQ(trace({0x10007, 0, 4096, 0, 0}), 0);
    EXPECT_EQ(trace({0x10007, 0, 4096, 0, 0}), -13);  // already configured
    EXPECT_EQ(word(ask(host, BRS_PORT, words({0x10005}), 20).data, 1), 128u);
    EXPECT_EQ(word(ask(host, BRS_PORT, words({0x10006}), 20).data, 1), 1000u);
    EXPECT_EQ(trace({0x1FFFF}), -4);
    const uint16_t held = host.request(BRS_PORT, words({0x10101}), 20);
    dly_tsk(50);
    EXPECT_FALSE(answer_of(host, held, 10).came);
    EXPECT_EQ(trace({0x1000E}), 0);
    a = answer_of(host, held, 500);  // the event task answers with the start's notification
    ASSERT_TRUE(a.came);
    EXPECT_EQ(word(a.data, 1), 1u);
    EXPECT_EQ(trace({0x1000E}), -19);  // recording already runs
    // Records, then a stop filter that ends the recording.
    uint8_t rec[32] = {10, 0, 3, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(brs_trace_record(rec), 0);
    EXPECT_EQ(brs_trace_count(), 5u);
    const Answer st = ask(host, BRS_PORT, words({0x1000A}), 20);
    EXPECT_EQ(static_cast<int32_t>(word(st.data, 0)), -131);
    uint8_t* stage = static_cast<uint8_t*>(dram_ptr(word(st.data, 1)));
    std::memset(stage, 0, 16);
    stage[0] = 10;
    std::memset(stage + 4, 0xFF, 8);
    stage[15] = 2;  // the second match counts
    EXPECT_EQ(trace({0x10012, 1, 2}), 0);
    rec[8] = 1;
    brs_trace_record(rec);
    EXPECT_EQ(brs_trace_flags() & 4, 4u);
    brs_trace_record(rec);
    EXPECT_EQ(brs_trace_flags() & 4, 0u);
    EXPECT_EQ(brs_trace_count(), 6u);
    // Sixteen pending events are kept, the seventeenth dropped (nobody asks meanwhile).
    EXPECT_EQ(trace({0x10003}), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(brs_post_event(100 + i), 0);
    EXPECT_EQ(brs_post_event(200), -1);
    EXPECT_EQ(brs_pending_events(), 16);
    // The connect's reset empties the ring.
    EXPECT_EQ(word(ask(host, DBG_PORT, words({0x20010}), 12).data, 2), DBG_CONNECT_MAGIC);
    EXPECT_EQ(brs_pending_events(), 0);
  });
}

// ---- the debug agent ----

std::atomic<uint32_t> g_ticks, g_hits;
void ticker(VP_INT) {
  for (;;) {
    ++g_ticks;
    dly_tsk(1);
  }
}

TEST(DebugAgent, AttachStopReportContinueRegistersMemoryAndBreakpoints) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    ASSERT_EQ(dbg_agent_start(), 0);
    auto req = [&](std::initializer_list<uint32_t> w, uint16_t max = 64) { return ask(host, DBG_PORT, words(w), max); };
    auto st = [&](std::initializer_list<uint32_t> w) { return static_cast<int32_t>(word(req(w).data, 0)); };
    const Answer c = req({0x20010}, 12);
    EXPECT_EQ(word(c.data, 0), 0u);
    EXPECT_EQ(word(c.data, 1), DBG_CONNECT_VERSION);
    EXPECT_EQ(word(c.data, 2), DBG_CONNECT_MAGIC);

    T_CTSK tk = ktest::task(ticker, 40);
    const ID t = acre_tsk(&tk);
    ASSERT_EQ(act_tsk(t), E_OK);
    T_CTSK hk = ktest::task([](VP_INT) { slp_tsk(); }, 1);
    const ID high = acre_tsk(&hk);
    act_tsk(high);

    EXPECT_EQ(st({0x2000D, 0, 0xFFFFFFFF, 0}), 1);       // context 0: the target
    EXPECT_EQ(st({0x2000D, 1, static_cast<uint32_t>(t), 0}), 1);
    EXPECT_EQ(st({0x2000D, 2, static_cast<uint32_t>(high), 0}), -9);
    EXPECT_EQ(st({0x2000D, 3, 0xFFFFFFFF, 0}), 1);       // every task
    EXPECT_EQ(st({0x20016, 3}), -6);                     // no one task to stop
    EXPECT_EQ(st({0x20016, 0}), -1);

    // Stop: the task stays where it is while the rest runs on.
    EXPECT_EQ(st({0x20016, 1}), 0);
    EXPECT_EQ(dbg_context_state(1), 2u);
    const uint32_t frozen = g_ticks;
    dly_tsk(100);
    EXPECT_EQ(g_ticks, frozen);
    EXPECT_EQ(st({0x20016, 1}), -8);  // already stopped
    Answer regs = req({0x20004, 1, 2, (1u << 13) | (1u << 15)});
    EXPECT_EQ(word(regs.data, 0), 2u);
    EXPECT_EQ(word(regs.data, 2), kobj_task_entry(t));
    EXPECT_EQ(st({0x20004, 1, 3, (1u << 13) | (1u << 15)}), -1);  // count and mask disagree
    EXPECT_EQ(st({0x20004, 0, 0, 0}), 0);
    EXPECT_EQ(st({0x20004, 0, 1, 1}), -1);
    // Writing registers: the length must match the count.
    EXPECT_EQ(st({0x20005, 1, 1, 1, 0, 0, 0, 0, 0, 7}), 0);
    EXPECT_EQ(st({0x20005, 1, 1, 1, 0, 0, 0, 0, 0}), -1);
    EXPECT_EQ(word(req({0x20004, 1, 1, 1}).data, 1), 7u);

    // Continue: nothing is answered now; the next stop's report goes to this request.
    const uint16_t cont = host.request(DBG_PORT, words({0x20008, 1, 0, 0, 0, 0, 0, 0, 0}), 512);
    dly_tsk(100);
    EXPECT_FALSE(answer_of(host, cont, 5).came);
    EXPECT_GT(g_ticks, frozen + 50);
    EXPECT_EQ(st({0x20016, 1}), 0);
    Answer report = answer_of(host, cont, 1000);
    ASSERT_TRUE(report.came);
    ASSERT_EQ(report.data.size(), 44u);
    EXPECT_EQ(word(report.data, 0), 1u);
    EXPECT_EQ(word(report.data, 2), static_cast<uint32_t>(t));
    EXPECT_EQ(word(report.data, 3), kobj_task_entry(t));
    EXPECT_EQ(word(report.data, 10), 0u);

    // Memory: an odd address with access size 4, fills and their bounds.
    auto* mem = static_cast<uint8_t*>(sys_heap_alloc(256));
    for (int i = 0; i < 256; ++i) mem[i] = static_cast<uint8_t>(i);
    const uint32_t pa = dram_phys(mem);
    Answer rd = req({0x40009, 0, pa + 1, 10, 4}, 64);
    ASSERT_EQ(rd.data.size(), 14u);
    EXPECT_EQ(word(rd.data, 0), 0u);
    EXPECT_EQ(Bytes(rd.data.begin() + 4, rd.data.end()), Bytes(mem + 1, mem + 11));
    uint8_t plan[64];
    size_t nplan = 0;
    dbg_mem_copy_plan((pa & ~3u) + 1, 10, 4, plan, &nplan);
    EXPECT_EQ(Bytes(plan, plan + nplan), (Bytes{1, 2, 4, 2, 1}));
    EXPECT_NE(word(req({0x40009, 0, pa, 100, 4}, 64).data, 0), 0u);  // longer than the reply
    EXPECT_NE(word(req({0x40009, 0, 0x100, 4, 4}, 64).data, 0), 0u); // outside DRAM
    Bytes fill = words({0x4000C, 0, pa + 16, 3, 4});
    fill.insert(fill.end(), {'a', 'b', 'c'});
    EXPECT_EQ(word(ask(host, DBG_PORT, fill, 16).data, 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem + 16), 12), "abcabcabcabc");
    EXPECT_EQ(mem[28], 28);
    EXPECT_EQ(st({0x4000C, 0, pa, 0, 4}), -1);            // empty pattern
    EXPECT_EQ(st({0x4000C, 1, pa, 1, 4, 0}), -1);         // second word not 0
    EXPECT_EQ(st({0x4000C, 0, pa, 0x2000 - 19, 1, 0}), -1);
    EXPECT_EQ(st({0x4000C, 0, pa, 4, 0x40000000, 0}), -1);  // past DRAM
    EXPECT_EQ(st({0x4000C, 0, pa, 8, 1, 0}), -1);          // a pattern longer than the request
    EXPECT_EQ(st({0x4000A, 0, pa, 0, 4}), -1);
    EXPECT_EQ(st({0x4000B}), -3);

    // Host breakpoints: 32 fit, a 33rd, a kind of 0 and a foreign pattern are refused.
    const uint32_t code = code_region(0x400);
    for (uint32_t i = 0; i < 0x100; ++i) put32(code + 4 * i, 0xE1A00000);
    for (uint32_t i = 0; i < 32; ++i)
      ASSERT_EQ(st({0x20006, 1, 1, code + 4 * i, 1, 0xE1A00000, 0}), 0) << i;
    EXPECT_EQ(get32(code), BKPT_ARM | BKF_STOP | (1u << 16));
    EXPECT_EQ(st({0x20006, 1, 1, code + 0x200, 1, 0xE1A00000, 0}), -1);
    EXPECT_EQ(get32(code + 0x200), 0xE1A00000u);
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(st({0x20007, 1, 1, code + 4 * i, 0}), 0);
    EXPECT_EQ(get32(code), 0xE1A00000u);
    EXPECT_EQ(st({0x20006, 1, 1, code, 0, 0xE1A00000, 0}), -1);
    put32(code + 8, BKPT_ARM);
    EXPECT_EQ(st({0x20006, 1, 1, code + 8, 1, BKPT_ARM, 0}), -1);
    EXPECT_EQ(st({0x20007, 1, 1, code + 12, 0}), -1);  // nothing there

    // A breakpoint hit: the task raises the undefined-instruction exception at the pattern and
    // stops; the continue's request gets the report with reason 2.
    put32(code + 8, 0xE1A00000);
    ASSERT_EQ(st({0x20006, 1, 1, code + 0x40, 1, 0xE1A00000, 0}), 0);
    const uint16_t cont2 = host.request(DBG_PORT, words({0x20008, 1, 0, 0, 0, 0, 0, 0, 0}), 512);
    dly_tsk(20);
    EXPECT_EQ(dbg_context_state(1), 1u);
    static uint32_t hit_at;
    hit_at = code + 0x40;
    T_CTSK bk = ktest::task([](VP_INT) { dbg_exception_hook(1, hit_at); ++g_hits; slp_tsk(); }, 45);
    const ID hitter = acre_tsk(&bk);
    EXPECT_EQ(st({0x2000E, 1}), 0);  // detach the ticker's context, attach the hitter's
    EXPECT_EQ(st({0x2000D, 4, static_cast<uint32_t>(hitter), 0}), 1);
    ASSERT_EQ(st({0x20006, 1, 4, code + 0x40, 1, 0xE1A00000, 0}), 0);
    const uint16_t cont4 = host.request(DBG_PORT, words({0x20008, 4, 0, 0, 0, 0, 0, 0, 0}), 512);
    dly_tsk(20);
    // The context was running: continue refuses it.
    Answer refused = answer_of(host, cont4, 200);
    ASSERT_TRUE(refused.came);
    EXPECT_EQ(static_cast<int32_t>(word(refused.data, 0)), -1);
    EXPECT_FALSE(answer_of(host, cont2, 5).came);  // context 1 is gone; its request was never due
    (void)cont2;
    const uint16_t pending = host.request(DBG_PORT, words({0x20017}), 64);  // reports of stops
    dly_tsk(20);
    ASSERT_EQ(act_tsk(hitter), E_OK);
    const uint32_t before = g_hits;
    Answer ev = answer_of(host, pending, 1000);
    ASSERT_TRUE(ev.came);
    EXPECT_EQ(word(ev.data, 0), 2u);
    EXPECT_EQ(word(ev.data, 1), code + 0x40);
    EXPECT_EQ(word(ev.data, 3), static_cast<uint32_t>(hitter));
    EXPECT_EQ(dbg_context_state(4), 2u);
    EXPECT_EQ(g_hits, before);  // held at the breakpoint

    // The busy bit: after a request marked busy, others get an error until the release.
    EXPECT_EQ(word(req({0x120004, 0, 0, 0}).data, 0), 0u);
    EXPECT_EQ(req({0x20004, 0, 0, 0}).type, DGRAM_ERROR_REPLY);
    EXPECT_TRUE(dbg_busy());
    const Answer rel = req({0x210000});
    EXPECT_TRUE(rel.came);
    EXPECT_EQ(rel.data.size(), 0u);
    EXPECT_EQ(st({0x20004, 0, 0, 0}), 0);

    // Connect: a full reset; stopped tasks go on.
    EXPECT_EQ(word(req({0x20010}, 12).data, 2), DBG_CONNECT_MAGIC);
    EXPECT_EQ(dbg_context_state(4), 0u);
    dly_tsk(20);
    EXPECT_EQ(g_hits, before + 1);
    ter_tsk(t);
  });
}

}  // namespace
