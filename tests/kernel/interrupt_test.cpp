// Interrupts and the CPU: source decoding, the interrupt services, the CPU lock, dispatching on
// the return of the outermost interrupt, the default handler, the context check and the
// processor helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_helpers.h"
#include "intc.h"
#include "kcalls.h"
#include "kernel_impl.h"
#include "ktest.h"
#include "sim/bus.h"
#include "sim/cpu.h"

namespace {

using kcalls::Call;
using kcalls::PENDING;
using kcalls::spawn;
using ktest::run;

constexpr INTNO LINE_A = 20, LINE_B = 21, LINE_C = 23;

ktest::Trace trace;

// A handler for an edge source: logs the number and clears the latched edge. (The service
// leaves the processor unmasked: another pending source may nest from there on.)
void log_and_clear(INTNO n) {
  trace.add(std::to_string(n));
  clr_int(n);
}

void install(INTNO n, void (*h)(INTNO), uint32_t trigger = 0) {
  T_DINH d{0, h};
  ASSERT_EQ(def_inh(n, &d), E_OK);
  intc_set_trigger(n, trigger);
  ASSERT_EQ(ena_int(n), E_OK);
}

void pulse(unsigned line) { ktest::board().intc.pulse(line); }

TEST(Interrupts, LowerOfTwoPendingSourcesFirst) {
  trace = {};
  run([] {
    install(LINE_A, log_and_clear);
    install(LINE_B, log_and_clear);
    // Both latch before the next interrupt point.
    pulse(LINE_B);
    pulse(LINE_A);
    trace.add("raised");
    ID id;
    EXPECT_EQ(get_tid(&id), E_OK);  // an interrupt point
    EXPECT_EQ(sns_ctx(), 0);
    trace.add("task");
  });
  EXPECT_EQ(trace.text, "raised 20 21 task");
}

// A bank of GPIO pins as the kernel's decoder sees it, only for this test: pending pins, a
// mask, and the cascade line to the controller's source 10 (level, high while a pin is
// pending and enabled).
class GpioBank : public sim::Model {
 public:
  const char* name() const override { return "test gpio bank"; }
  uint32_t read(uint32_t off, unsigned) override {
    switch (off) {
      case 0x08: return sense_;
      case 0x0c: return both_;
      case 0x10: return event_;
      case 0x14: return mask_;
      case 0x20: return pending_ & mask_;
      default: return 0;
    }
  }
  void write(uint32_t off, uint32_t v, unsigned) override {
    switch (off) {
      case 0x08: sense_ = v; break;
      case 0x0c: both_ = v; break;
      case 0x10: event_ = v; break;
      case 0x14: mask_ = v; break;
      case 0x24: pending_ &= ~v; break;
      default: break;
    }
    update();
  }
  void raise(unsigned pin) {
    pending_ |= 1u << pin;
    update();
  }

 private:
  void update() { ktest::board().intc.set_line(10, (pending_ & mask_) != 0); }
  uint32_t sense_ = 0, both_ = 0, event_ = 0, mask_ = 0, pending_ = 0;
};

TEST(Interrupts, GpioPinsDecodeThroughTheirBankLowerPinFirst) {
  static GpioBank bank;
  trace = {};
  run([] {
    sim::bus().map(0x70009000, 0x1000, &bank);
    intc_set_trigger(10, 4);  // the cascade: high level
    ASSERT_EQ(ena_int(10), E_OK);
    for (INTNO n : {32 + 3, 32 + 17}) install(n, log_and_clear, 0);
    bank.raise(17);
    bank.raise(3);
    trace.add("raised");
    ID id;
    get_tid(&id);  // an interrupt point
    trace.add("task");
    // dis_int on a pin clears its mask bit and what it had pending.
    bank.raise(5);
    EXPECT_EQ(dis_int(32 + 5), E_OK);
    EXPECT_EQ(bank.read(0x20, 4), 0u);
  });
  EXPECT_EQ(trace.text, "raised 35 49 task");
}

TEST(Interrupts, ServiceArgumentLimits) {
  run([] {
    struct {
      const char* what;
      ER got, want;
    } cases[] = {
        {"dis_int 150", dis_int(150), E_OK},   {"dis_int 191", dis_int(191), E_OK},
        {"dis_int 192", dis_int(192), E_PAR},  {"ena_int 191", ena_int(191), E_OK},
        {"ena_int 192", ena_int(192), E_PAR},  {"clr_int 190", clr_int(190), E_OK},
        {"clr_int 191", clr_int(191), E_PAR},  {"def_inh 127", def_inh(127, nullptr), E_OK},
        {"def_inh 128", def_inh(128, nullptr), E_PAR}, {"def_exc 7", def_exc(7, nullptr), E_OK},
        {"def_exc 8", def_exc(8, nullptr), E_PAR},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(ktest::board().bus_errors(), 0u);
  });
}

TEST(Interrupts, UnlockRestoresTheEnablesSavedByTheLock) {
  trace = {};
  run([] {
    install(LINE_A, log_and_clear);
    install(LINE_B, log_and_clear);
    sim::Intc& intc = ktest::board().intc;
    const uint32_t before = intc.enabled();
    ASSERT_EQ(loc_cpu(), E_OK);
    ASSERT_EQ(loc_cpu(), E_OK);  // no nesting: one unlock undoes both
    EXPECT_EQ(intc.enabled(), 0u) << "every source off while locked";
    EXPECT_FALSE(arch_cpsr_get() & CPSR_I) << "the service left the processor unmasked";
    pulse(LINE_A);
    EXPECT_EQ(dis_int(LINE_B), E_OK);
    EXPECT_EQ(dly_tsk(1), E_CTX) << "no wait inside a locked section";
    trace.add("locked");
    ASSERT_EQ(unl_cpu(), E_OK);
    EXPECT_EQ(intc.enabled(), before) << "the saved mask wins over dis_int";
    trace.add("unlocked");
    EXPECT_EQ(unl_cpu(), E_OK);
    EXPECT_EQ(iloc_cpu(), E_OK);
    EXPECT_EQ(intc.enabled(), 0u);
    EXPECT_EQ(iunl_cpu(), E_OK);
    EXPECT_EQ(intc.enabled(), before);
  });
  EXPECT_EQ(trace.text, "locked 20 unlocked");
}

TEST(Interrupts, TaskEndingInsideALockedSectionGivesTheEnablesBack) {
  static Call c;
  run([] {
    const uint32_t before = ktest::board().intc.enabled();
    c = Call{};
    c.fn = [] { return loc_cpu(); };  // and ends with the CPU locked
    spawn(c);
    EXPECT_EQ(c.result, E_OK);
    EXPECT_EQ(ktest::board().intc.enabled(), before);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(dly_tsk(3), E_OK) << "the tick still runs";
    EXPECT_EQ(ktest::now_ms() - t0, 4u);
  });
}

// The inner handler readies a more urgent task; it runs only once the outer handler is done.
ID urgent;
void inner(INTNO n) {
  clr_int(n);
  trace.add("inner");
  EXPECT_EQ(iwup_tsk(urgent), E_OK);
}
void outer(INTNO n) {
  clr_int(n);  // leaves the processor unmasked: the inner interrupt may nest from here
  trace.add("outer-in");
  pulse(LINE_B);
  clr_int(n);  // an interrupt point
  trace.add("outer-out");
}

TEST(Interrupts, UrgentTaskReadiedByAHandlerRunsWhenTheOutermostInterruptReturns) {
  static Call u;
  trace = {};
  run([] {
    u = Call{};
    u.fn = [] { return slp_tsk(); };
    u.after = [] { trace.add("urgent"); };
    urgent = spawn(u, 10);
    install(LINE_A, outer);
    install(LINE_B, inner);
    pulse(LINE_A);
    get_tid(&urgent);  // an interrupt point
    trace.add("root");
  });
  EXPECT_EQ(trace.text, "outer-in inner outer-out urgent root");
}

TEST(Interrupts, HandlerWakesATaskWhileTheBoardIdles) {
  static Call w;
  run([] {
    T_CSEM pk{TA_TFIFO, 0, 1};
    static ID s;
    s = acre_sem(&pk);
    install(LINE_A, [](INTNO n) {
      clr_int(n);
      EXPECT_EQ(isig_sem(s), E_OK);
    });
    // The board raises the line 5 ms from now, while the root waits.
    static sim::Event ev;
    ev.fire = [](sim::Event*) { ktest::board().intc.pulse(LINE_A); };
    sim::sched().schedule_in(&ev, 5 * sim::NS_PER_MS + 1000);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(twai_sem(s, 100), E_OK);
    EXPECT_EQ(ktest::now_ms() - t0, 5u);
  });
}

TEST(Interrupts, UnregisteredSourceIsDisabledAndReportedOnce) {
  auto res = run([] {
    sim::Intc& intc = ktest::board().intc;
    intc_set_trigger(LINE_C, 4);  // high level: it would interrupt for as long as it is high
    intc.set_line(LINE_C, true);
    ASSERT_EQ(ena_int(LINE_C), E_OK);
    EXPECT_EQ(intc.enabled() & (1u << LINE_C), 0u);
    ASSERT_EQ(ena_int(LINE_C), E_OK);  // again: disabled again, not reported again
    EXPECT_EQ(intc.enabled() & (1u << LINE_C), 0u);
    // def_inh with a null packet restores this default handler.
    install(LINE_A, log_and_clear);
    ASSERT_EQ(def_inh(LINE_A, nullptr), E_OK);
    pulse(LINE_A);
    EXPECT_EQ(dly_tsk(2), E_OK);
  });
  EXPECT_EQ(res.stop, sim::Stop::PowerOff);
  const std::string msg = "default_inthdr: interrupt 23 has no handler, disabled";
  // The report goes to the core log (the console's output switch is off).
  const size_t first = res.tap.find(msg);
  ASSERT_NE(first, std::string::npos) << res.tap;
  EXPECT_EQ(res.tap.find(msg, first + 1), std::string::npos) << "reported once";
  EXPECT_NE(res.tap.find("default_inthdr: interrupt 20 has no handler"), std::string::npos);
}

// ---- the context check ----

struct CheckCase {
  const char* svc;
  bool from_handler;  // else from the root task
  int line;
  std::function<void()> call;
};

std::function<void()> handler_call;
void calling_handler(INTNO n) {
  clr_int(n);
  handler_call();
}

ID sem1() {
  T_CSEM pk{TA_TFIFO, 1, 1};
  return acre_sem(&pk);
}

TEST(ContextCheck, WrongContextStopsWithTheServicesLine) {
  static ID s, f, q, t;
  static VP_INT w;
  static FLGPTN p;
  const std::vector<CheckCase> cases = {
      {"wai_sem", true, 49, [] { wai_sem(s); }},
      {"twai_sem", true, 50, [] { twai_sem(s, 1); }},
      {"pol_sem", true, 49, [] { pol_sem(s); }},
      {"sig_sem", true, 49, [] { sig_sem(s); }},
      {"set_flg", true, 50, [] { set_flg(f, 1); }},
      {"wai_flg", true, 54, [] { wai_flg(f, 1, TWF_ORW, &p); }},
      {"twai_flg", true, 56, [] { twai_flg(f, 1, TWF_ORW, &p, 1); }},
      {"trcv_dtq", true, 51, [] { trcv_dtq(q, &w, 1); }},
      {"fsnd_dtq", true, 52, [] { fsnd_dtq(q, 1); }},
      {"act_tsk", true, 53, [] { act_tsk(t); }},
      {"loc_cpu", true, 50, [] { loc_cpu(); }},
      {"iset_flg", false, 50, [] { iset_flg(f, 1); }},
      {"isig_sem", false, 49, [] { isig_sem(s); }},
      {"ifsnd_dtq", false, 52, [] { ifsnd_dtq(q, 1); }},
      {"ipsnd_dtq", false, 50, [] { ipsnd_dtq(q, 1); }},
      {"iact_tsk", false, 53, [] { iact_tsk(t); }},
      {"iloc_cpu", false, 50, [] { iloc_cpu(); }},
      {"iunl_cpu", false, 49, [] { iunl_cpu(); }},
      {"isig_tim", false, 49, [] { isig_tim(); }},
  };
  for (const CheckCase& c : cases) {
    for (bool on : {true, false}) {
      trace = {};
      handler_call = c.call;
      const bool from_handler = c.from_handler;
      auto res = run([on, from_handler] {
        // The objects are made before the check is switched on.
        s = sem1();
        T_CFLG fk{TA_WMUL, 0};
        f = acre_flg(&fk);
        static VP_INT ring[2];
        T_CDTQ qk{TA_TFIFO, 2, ring};
        q = acre_dtq(&qk);
        T_CTSK tk = ktest::task([](VP_INT) { ext_tsk(); }, 60);
        t = acre_tsk(&tk);
        kernel::ks.ctx_check = on ? 1 : 0;
        if (from_handler) {
          install(LINE_A, calling_handler);
          pulse(LINE_A);
          ID id;
          get_tid(&id);  // an interrupt point: the handler runs here
        } else {
          handler_call();
        }
        kernel::ks.ctx_check = 0;
        trace.add("survived");
      });
      const std::string want = "RTKSYS CONTEXT ASSERTION!(RTK\\kernel\\kw\\" +
                               std::string(c.svc) + ":" + std::to_string(c.line) + ")";
      if (on) {
        EXPECT_EQ(res.stop, sim::Stop::Halted) << c.svc;
        EXPECT_NE(res.console.find(want), std::string::npos) << c.svc << ": " << res.console;
        EXPECT_EQ(trace.text, "") << c.svc;
      } else {
        EXPECT_EQ(res.stop, sim::Stop::PowerOff) << c.svc << " with the check off";
        EXPECT_EQ(res.console.find("RTKSYS"), std::string::npos) << c.svc;
        EXPECT_EQ(trace.text, "survived") << c.svc;
      }
    }
  }
}

TEST(ContextCheck, RightContextPasses) {
  static ID s;
  auto res = run([] {
    s = sem1();
    kernel::ks.ctx_check = 1;
    install(LINE_A, [](INTNO n) {
      clr_int(n);
      EXPECT_EQ(isig_sem(s), E_QOVR);
      EXPECT_EQ(iloc_cpu(), E_OK);
      EXPECT_EQ(iunl_cpu(), E_OK);
      T_RSEM r;
      EXPECT_EQ(ref_sem(s, &r), E_OK);  // never checked
    });
    pulse(LINE_A);
    EXPECT_EQ(wai_sem(s), E_OK);
    EXPECT_EQ(loc_cpu(), E_OK);
    EXPECT_EQ(unl_cpu(), E_OK);
    EXPECT_EQ(dly_tsk(2), E_OK);
  });
  EXPECT_EQ(res.stop, sim::Stop::PowerOff);
  EXPECT_EQ(res.console.find("RTKSYS"), std::string::npos);
}

// ---- processor helpers ----

TEST(CpuHelpers, MasksCopiesAndTheWaitForAnInterrupt) {
  trace = {};
  run([] {
    install(LINE_A, log_and_clear);
    uint32_t v = cpsr_irq_fiq_off();
    EXPECT_EQ(v & (CPSR_I | CPSR_F), CPSR_I | CPSR_F);
    pulse(LINE_A);
    trace.add("masked");
    v = cpsr_irq_fiq_on();  // the pending interrupt is taken right here
    trace.add("unmasked");
    EXPECT_EQ(v & (CPSR_I | CPSR_F), 0u);

    uint32_t saved = 0;
    const uint32_t old = cpsr_save_irq_off(&saved);
    EXPECT_EQ(old, saved);
    EXPECT_TRUE(arch_cpsr_get() & CPSR_I);
    EXPECT_FALSE(arch_cpsr_get() & CPSR_F);
    cpsr_restore(saved);
    EXPECT_FALSE(arch_cpsr_get() & CPSR_I);
    EXPECT_TRUE(cpsr_irq_off() & CPSR_I);
    EXPECT_FALSE(cpsr_irq_on() & CPSR_I);
    irq_fiq_disable();
    EXPECT_EQ(arch_cpsr_get() & (CPSR_I | CPSR_F), CPSR_I | CPSR_F);
    irq_fiq_enable();
    EXPECT_EQ(arch_cpsr_get() & (CPSR_I | CPSR_F), 0u);

    uint8_t src[100], dst[100] = {};
    for (int i = 0; i < 100; ++i) src[i] = static_cast<uint8_t>(i + 1);
    for (auto copy : {blk_copy_w2w, blk_copy_w2h, blk_copy_w2b, blk_copy_h2w, blk_copy_b2w}) {
      std::fill(std::begin(dst), std::end(dst), 0);
      copy(dst, src, 100);  // three whole blocks
      EXPECT_EQ(std::memcmp(dst, src, 96), 0);
      EXPECT_EQ(dst[96], 0);
    }
    inv_idcache_all();
    clean_inv_dcache_all();
    drain_write_buffer();

    // The processor sleeps until the next event; the tick is one.
    const uint64_t t0 = ktest::now_ms();
    const sim::ns_t before = ktest::board().now();
    wait_for_interrupt();
    EXPECT_GT(ktest::board().now(), before);
    EXPECT_LE(ktest::now_ms() - t0, 1u);
  });
  EXPECT_EQ(trace.text, "masked 20 unmasked");
}

}  // namespace
