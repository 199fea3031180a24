// The processor of the simulated board. Every firmware context (the reset path, each task
// incarnation) runs on a host thread of its own; a baton handed from thread to thread makes
// sure that exactly one of them runs at a time, as on the single core. The host thread that
// drives the board (the supervisor's child, or a test) holds the baton while the firmware is
// stopped.
#include "sim/cpu.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <ucontext.h>

#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "arch/io.h"
#include "sim/sched.h"
#include "sim/bus.h"
#include "sim/log.h"

// A context's turn word: waiting for the CPU (spinning or running), handed the CPU, or asleep in
// the kernel waiting for it (only then does the giver need a wake-up call).
constexpr uint32_t TURN_WAITING = 0, TURN_GIVEN = 1, TURN_ASLEEP = 2;

struct arch_ctx {
  arch_entry_fn start = nullptr;
  arch_entry_fn on_exit = nullptr;
  intptr_t arg = 0;
  uint32_t cpsr = 0;
  bool started = false;
  bool killed = false;
  bool dying = false;
  bool controller = false;
  bool in_exception = false;    // running an exception vector entered from a host signal
  uint32_t fp_traps = 0;        // the traps this thread's floating-point unit has enabled
  arch_ctx* reaper = nullptr;   // who ends a killed context and gets the CPU back
  arch_ctx* exit_to = nullptr;  // where an ending context hands the CPU
  pthread_t thread{};           // its host thread, once started
  bool refloat = false;         // woken free of the board's host CPU, to see where it lands
  std::atomic<uint32_t> turn{0};  // TURN_WAITING, TURN_GIVEN or TURN_ASLEEP
  std::string name;
};

namespace {

// Thrown to abandon a context's call stack; caught only at the top of its thread.
struct Unwind {};

#ifdef CARDV_SANITIZE
constexpr size_t HOST_STACK = 4u << 20;
#else
constexpr size_t HOST_STACK = 1u << 20;
#endif

struct CpuState {
  std::mutex m;
  std::atomic<arch_ctx*> running{nullptr};  // the baton's own check
  std::atomic<unsigned> concurrent{0};
  unsigned max_concurrent = 0;
  uint32_t cpsr = CPSR_I | CPSR_F | CPSR_MODE_SVC;
  bool irq = false;
  bool realtime = false;
  bool halted = false;
  std::string halt_reason;
  std::vector<std::pair<uint32_t, arch_reset_entry_t>> images;
  // The host entries of the boot programs, by the program number of their host-image record.
  std::vector<std::pair<uint32_t, arch_reset_entry_t>> programs;
  std::vector<sim::Cpu::Jump> jumps;
  arch_vector_fn vectors[ARCH_VEC_COUNT] = {};
  arch_ctx controller;
  arch_ctx* resume = nullptr;  // firmware context to hand the CPU to at the next run
  sim::ns_t stop_at = 0;
  sim::Stop stop_req = sim::Stop::None;
  sim::Stop stopped = sim::Stop::None;
  std::vector<arch_ctx*> live;
  std::condition_variable threads_cv;
  unsigned threads = 0;
  // Threads of ended contexts, joined before new threads start and at shutdown, so that no thread
  // is still tearing down its thread-local data when the board (or the process) goes away.
  std::vector<pthread_t> ended;
  uint64_t switches = 0;
  // The host CPU every firmware context's thread is bound to (-1: not bound). A hand-off between
  // threads on one CPU is a plain switch there; across CPUs each wake-up is an interrupt to the
  // other CPU and a sleep of this one (a fifth of a small-mode recording's CPU on a virtual host).
  std::atomic<int> board_cpu{-1};  // read by waiting threads and the DSP worker
  bool bind = true;
  cpu_set_t allowed{};  // the CPUs the process may use
  uint64_t next_refloat = 0;
  uint64_t irqs = 0;
  std::chrono::steady_clock::time_point wall0;
  sim::ns_t virt0 = 0;
  // Progress as the simulation watchdog sees it from its own thread.
  std::atomic<uint64_t> points{0};
  std::atomic<sim::ns_t> virt_seen{0};
  std::atomic<bool> firmware_running{false};
  std::atomic<unsigned> watchdog_seconds{60};
  std::once_flag watchdog_started;
  arch_exc_frame frame{};
  uint32_t fp_cause = 0;
  uint32_t fp_traps = 0;  // wanted for every firmware context

  CpuState() {
    controller.controller = true;
    controller.started = true;
    controller.name = "host";
    running = &controller;
    concurrent = 1;
  }
};

// Every register access and kernel service reaches the state several times: it is kept inline,
// so that an interrupt point costs a guard test and no call.
[[gnu::always_inline]] inline CpuState& S() {
  static CpuState s;
  return s;
}

thread_local arch_ctx* tl_self = nullptr;

[[gnu::always_inline]] inline arch_ctx* self() { return tl_self ? tl_self : &S().controller; }

constexpr uint32_t FP_INVALID = 0x4000000, FP_DIVBYZERO = 0x8000000, FP_OVERFLOW = 0x10000000,
                   FP_UNDERFLOW = 0x20000000, FP_INEXACT = 0x40000000;
constexpr struct { uint32_t cause; int fe; } FP_MAP[] = {
    {FP_INVALID, FE_INVALID}, {FP_DIVBYZERO, FE_DIVBYZERO}, {FP_OVERFLOW, FE_OVERFLOW},
    {FP_UNDERFLOW, FE_UNDERFLOW}, {FP_INEXACT, FE_INEXACT}};

// The floating-point control of a host thread is its own: a firmware context takes the wanted
// traps when it gets the CPU.
void apply_fp_traps(arch_ctx* c) {
  int on = 0;
  for (auto m : FP_MAP)
    if (S().fp_traps & m.cause) on |= m.fe;
  std::feclearexcept(FE_ALL_EXCEPT);
  fedisableexcept(FE_ALL_EXCEPT & ~on);
  if (on) feenableexcept(on);
  c->fp_traps = S().fp_traps;
}

void acquired(arch_ctx* c) {
  CpuState& s = S();
  arch_ctx* expected = nullptr;
  unsigned n = ++s.concurrent;
  if (n > s.max_concurrent) s.max_concurrent = n;
  if (!s.running.compare_exchange_strong(expected, c) || n != 1)
    sim::board_fatal("baton: context '%s' runs while '%s' holds the CPU", c->name.c_str(),
                     expected ? expected->name.c_str() : "?");
  s.cpsr = c->cpsr;
  if (!c->controller && c->fp_traps != s.fp_traps) apply_fp_traps(c);
}

void released(arch_ctx* c) {
  CpuState& s = S();
  c->cpsr = s.cpsr;
  --s.concurrent;
  arch_ctx* expected = c;
  if (!s.running.compare_exchange_strong(expected, nullptr))
    sim::board_fatal("baton: context '%s' gives up a CPU it does not hold", c->name.c_str());
}

[[gnu::always_inline]] inline void check_holder(arch_ctx* c) {
  if (S().running.load(std::memory_order_relaxed) != c)
    sim::board_fatal("baton: context '%s' runs without the CPU", c->name.c_str());
}

void* thread_top(void* p);

void join_ended() {
  std::vector<pthread_t> ended;
  {
    std::lock_guard<std::mutex> lk(S().m);
    ended.swap(S().ended);
  }
  for (pthread_t t : ended) pthread_join(t, nullptr);
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, val,
                 nullptr, nullptr, 0);
}

constexpr uint64_t REFLOAT_EVERY = 1u << 12;

// Binds every started context's thread to the CPU the caller runs on now. Only the baton holder
// calls it, so no context starts or ends meanwhile.
void bind_here() {
  CpuState& s = S();
  if (!s.bind) return;
  // CARDV_UNBOUND=1 leaves the threads wherever the host puts them, to compare the costs.
  if (s.board_cpu < 0 && (std::getenv("CARDV_UNBOUND") ||
                          sched_getaffinity(0, sizeof s.allowed, &s.allowed) != 0)) {
    s.bind = false;
    return;
  }
  const int cpu = sched_getcpu();
  if (cpu < 0 || cpu == s.board_cpu) return;
  s.board_cpu = cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  std::lock_guard<std::mutex> lk(s.m);
  for (arch_ctx* c : s.live)
    if (c->started && c->thread) pthread_setaffinity_np(c->thread, sizeof one, &one);
}

// A context woken free of the board's CPU: the contexts follow it where it landed.
void settle(arch_ctx* me) {
  me->refloat = false;
  CpuState& s = S();
  const int was = s.board_cpu;
  bind_here();
  if (s.board_cpu == was) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(was, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
}

// Hands the baton to `to`. Only the baton holder calls it, so the hand-over itself needs no lock:
// the receiver's turn word carries it.
void give(arch_ctx* to) {
  CpuState& s = S();
  ++s.switches;
  if (to->started) {
    if (s.board_cpu >= 0 && !to->controller && s.switches >= s.next_refloat) {
      // Now and then one receiver wakes where the host's scheduler likes best; the contexts
      // follow it there (settle), so that a CPU another process came to share is left.
      s.next_refloat = s.switches + REFLOAT_EVERY;
      to->refloat = true;
      pthread_setaffinity_np(to->thread, sizeof s.allowed, &s.allowed);
    }
    // Only a receiver that went to sleep needs the kernel to wake it; one still spinning sees
    // its turn by itself.
    if (to->turn.exchange(TURN_GIVEN, std::memory_order_acq_rel) == TURN_ASLEEP)
      futex(&to->turn, FUTEX_WAKE, 1);
    return;
  }
  to->started = true;
  to->turn.store(TURN_GIVEN, std::memory_order_release);
  join_ended();
  {
    std::lock_guard<std::mutex> lk(s.m);
    ++s.threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, HOST_STACK);
  if (s.board_cpu < 0 && s.bind) bind_here();
  if (s.board_cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(s.board_cpu, &one);
    pthread_attr_setaffinity_np(&attr, sizeof one, &one);
  }
  pthread_t th;
  if (pthread_create(&th, &attr, thread_top, to) != 0)
    sim::board_fatal("cannot start a host thread for context '%s'", to->name.c_str());
  pthread_attr_destroy(&attr);
}

// Waits for this context's turn. A short spin first: a task that blocks is often handed the CPU
// back within microseconds, sooner than a sleep and a wake-up would take, and a receiver still
// spinning spares the giver its wake-up call. The spin never yields the host CPU: on a busy host
// a yield hands it to another process for a whole time slice, and a power-cut sweep of the card
// took twice the wall time it takes with a pause-only spin.
// Threads bound to one CPU do not spin: the receiver runs there only once the giver sleeps.
void wait_for_cpu(arch_ctx* me) {
  const int spin = S().board_cpu >= 0 ? 0 : 100;
  for (int i = 0; i < spin; ++i) {
    if (me->turn.load(std::memory_order_acquire) == TURN_GIVEN) {
      me->turn.store(TURN_WAITING, std::memory_order_relaxed);
      return;
    }
    __builtin_ia32_pause();
  }
  for (;;) {
    uint32_t v = me->turn.load(std::memory_order_acquire);
    if (v == TURN_GIVEN) break;
    // Say that this context sleeps, unless the turn came in between.
    if (v == TURN_WAITING &&
        !me->turn.compare_exchange_strong(v, TURN_ASLEEP, std::memory_order_acq_rel))
      continue;
    futex(&me->turn, FUTEX_WAIT, TURN_ASLEEP);
  }
  me->turn.store(TURN_WAITING, std::memory_order_relaxed);
}

void forget(arch_ctx* c) {
  auto& v = S().live;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

// The last act of a context's thread: hand the CPU on and let the thread end.
void finish_thread(arch_ctx* me, arch_ctx* to) {
  CpuState& s = S();
  released(me);
  {
    std::lock_guard<std::mutex> lk(s.m);
    forget(me);
    s.ended.push_back(pthread_self());
  }
  delete me;
  give(to);
  std::lock_guard<std::mutex> lk(s.m);
  --s.threads;
  s.threads_cv.notify_all();
}

// Host signals of a firmware context enter the CPU's exception vectors: SIGSEGV and SIGBUS the
// data abort, SIGILL the undefined instruction, SIGFPE the division-by-zero or floating-point
// trap. In the board's own threads they keep their default effect.
void fill_frame(const ucontext_t* uc) {
  arch_exc_frame& f = S().frame;
  std::memset(&f, 0, sizeof f);
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  const int regs[13] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX, REG_R8, REG_R9, REG_R10, REG_R11,
                        REG_R12, REG_R13, REG_R14, REG_R15, REG_RBX};
  for (int i = 0; i < 13; ++i) f.r[i] = static_cast<uint32_t>(g[regs[i]]);
  f.sp = static_cast<uint32_t>(g[REG_RSP]);
  f.lr = static_cast<uint32_t>(g[REG_RBP]);
  f.pc = static_cast<uint32_t>(g[REG_RIP]);
#else
  (void)uc;
#endif
  f.cpsr = S().cpsr;
}

uint32_t fp_cause_of(int code) {
  switch (code) {
    case FPE_FLTDIV: return FP_DIVBYZERO;
    case FPE_FLTOVF: return FP_OVERFLOW;
    case FPE_FLTUND: return FP_UNDERFLOW;
    case FPE_FLTRES: return FP_INEXACT;
    default: return FP_INVALID;
  }
}

[[noreturn]] void take_exception(arch_vector v) {
  S().cpsr |= CPSR_I;
  if (arch_vector_fn fn = S().vectors[v]) fn();
  // The faulting host instruction cannot be stepped over: a handler that returns stops the CPU.
  arch_halt();
}

void on_host_signal(int sig, siginfo_t* info, void* ucv) {
  arch_ctx* me = tl_self;
  CpuState& s = S();
  if (!me || me->controller || me->in_exception || s.running.load() != me) {
    signal(sig, SIG_DFL);
    return;  // the faulting instruction runs again and takes the default action
  }
  me->in_exception = true;
  fill_frame(static_cast<const ucontext_t*>(ucv));
  arch_vector v = ARCH_VEC_DABT;
  if (sig == SIGILL) v = ARCH_VEC_UNDEF;
  if (sig == SIGFPE) {
    bool integer = info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF;
    v = integer ? ARCH_TRAP_DIV0 : ARCH_TRAP_FP;
    s.fp_cause = integer ? 0 : fp_cause_of(info->si_code);
  }
  take_exception(v);
}

void install_signal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_host_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
  });
}

// An alternate stack, so that a task that overflowed its stack still reaches its report. The
// address sanitizer gives every thread one of its own, and frees it itself.
void set_signal_stack() {
#ifndef CARDV_SANITIZE
  static thread_local std::vector<char> alt(1u << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  sigaltstack(&ss, nullptr);
#endif
}

void* thread_top(void* p) {
  auto* me = static_cast<arch_ctx*>(p);
  tl_self = me;
  me->thread = pthread_self();
  set_signal_stack();
  wait_for_cpu(me);
  acquired(me);
  if (!me->killed) {
    try {
      me->start(me->arg);
    } catch (const Unwind&) {
    }
    me->dying = false;
  }
  // A context that returned from its start routine, or abandoned it, ends in on_exit; one that
  // left through arch_ctx_exit_to or was killed is done.
  if (!me->killed && !me->exit_to) {
    try {
      me->on_exit(me->arg);
      sim::board_fatal("context '%s' left its exit routine", me->name.c_str());
    } catch (const Unwind&) {
    }
  }
  finish_thread(me, me->killed ? me->reaper : me->exit_to);
  tl_self = nullptr;
  return nullptr;
}

// A context killed while it stood in a host signal handler cannot abandon its stack: it hands the
// CPU back and its thread sleeps for good.
[[noreturn]] void park_forever(arch_ctx* me) {
  CpuState& s = S();
  released(me);
  {
    std::lock_guard<std::mutex> lk(s.m);
    forget(me);
  }
  give(me->reaper);
  std::unique_lock<std::mutex> lk(s.m);
  --s.threads;
  s.threads_cv.notify_all();
  std::condition_variable never;
  for (;;) never.wait(lk);
}

// Suspends the calling context until the CPU comes back to it.
void switch_to(arch_ctx* me, arch_ctx* to) {
  released(me);
  give(to);
  wait_for_cpu(me);
  acquired(me);
  if (me->refloat) settle(me);
  if (me->killed) {
    if (me->in_exception) park_forever(me);
    me->dying = true;
    throw Unwind{};
  }
}

void pause(sim::Stop why) {
  CpuState& s = S();
  arch_ctx* me = self();
  s.stopped = why;
  s.resume = me;
  switch_to(me, &s.controller);
}

[[gnu::always_inline]] inline bool stop_due() {
  CpuState& s = S();
  return s.stop_req != sim::Stop::None || sim::sched().now() >= s.stop_at;
}

void pause_for_stop() {
  CpuState& s = S();
  sim::Stop why = s.stop_req != sim::Stop::None ? s.stop_req : sim::Stop::TimeReached;
  if (why != sim::Stop::Reset && why != sim::Stop::PowerOff) s.stop_req = sim::Stop::None;
  pause(why);
}

void take_irqs() {
  CpuState& s = S();
  while (s.irq && !(s.cpsr & CPSR_I)) {
    uint32_t saved = s.cpsr;
    s.cpsr |= CPSR_I;
    ++s.irqs;
    sim::sched().advance_to(sim::sched().now() + sim::Cpu::IRQ_ENTRY_NS);
    if (arch_vector_fn v = s.vectors[ARCH_VEC_IRQ]) v();
    s.cpsr = saved;
    if (stop_due()) pause_for_stop();
  }
}

void pace_to_wall(sim::ns_t t) {
  CpuState& s = S();
  if (!s.realtime) return;
  auto target = s.wall0 + std::chrono::nanoseconds(t - s.virt0);
  std::this_thread::sleep_until(target);
}

void charge(sim::ns_t dt) {
  sim::Scheduler& q = sim::sched();
  q.advance_to(q.now() + dt);
}

}  // namespace

// The simulation's own watchdog: a firmware context that runs for a long wall-clock time without
// reaching an interrupt point, or a run whose simulated time no longer advances, is reported and
// the program stops, rather than hanging a test run.
void watchdog_thread() {
  CpuState& s = S();
  uint64_t last_points = 0;
  sim::ns_t last_virt = 0;
  unsigned still = 0, frozen = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!s.firmware_running.load()) {
      still = frozen = 0;
      continue;
    }
    uint64_t p = s.points.load(std::memory_order_relaxed);
    sim::ns_t v = s.virt_seen.load(std::memory_order_relaxed);
    still = p == last_points ? still + 1 : 0;
    frozen = v == last_virt ? frozen + 1 : 0;
    last_points = p;
    last_virt = v;
    const unsigned limit = s.watchdog_seconds.load();
    arch_ctx* r = s.running.load();
    if (still >= limit)
      sim::board_fatal("watchdog: context '%s' ran %u s without reaching an interrupt point",
                       r ? r->name.c_str() : "?", still);
    if (frozen >= limit)
      sim::board_fatal("watchdog: simulated time stopped advancing at %.6f s",
                       static_cast<double>(v) / 1e9);
  }
}

// ---- the processor as the firmware sees it ----

namespace {
// Progress for the watchdog. Only the baton holder counts, so a plain load and store do (no
// locked add on every register access); the watchdog's thread only reads.
inline void count_point(sim::ns_t now) {
  CpuState& s = S();
  s.points.store(s.points.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  s.virt_seen.store(now, std::memory_order_relaxed);
}
}  // namespace

uint32_t arch_cpsr_get() { return S().cpsr; }
void arch_cpsr_set(uint32_t cpsr) { S().cpsr = cpsr; }

void arch_interrupt_point() {
  arch_ctx* me = self();
  if (me->dying || me->controller) return;
  check_holder(me);
  sim::Scheduler& q = sim::sched();
  count_point(q.now());
  if (q.next_due() <= q.now()) q.advance_to(q.now());
  if (stop_due()) pause_for_stop();
  take_irqs();
}

void arch_wait_for_interrupt() {
  CpuState& s = S();
  arch_ctx* me = self();
  check_holder(me);
  count_point(sim::sched().now());
  if (s.irq && !(s.cpsr & CPSR_I)) return take_irqs();
  if (stop_due()) return pause_for_stop();
  sim::Scheduler& q = sim::sched();
  sim::ns_t next = q.next_due();
  if (next > s.stop_at) {
    q.advance_to(s.stop_at);
    return pause_for_stop();
  }
  pace_to_wall(next);
  q.advance_to(next);
  take_irqs();
}

arch_ctx* arch_ctx_new(arch_entry_fn start, arch_entry_fn on_exit, intptr_t arg, uint32_t cpsr,
                       const char* name) {
  auto* c = new arch_ctx;
  c->start = start;
  c->on_exit = on_exit;
  c->arg = arg;
  c->cpsr = cpsr;
  c->name = name ? name : "";
  std::lock_guard<std::mutex> lk(S().m);
  S().live.push_back(c);
  return c;
}

arch_ctx* arch_ctx_self() { return self(); }

void arch_ctx_switch(arch_ctx* to) {
  arch_ctx* me = self();
  if (to == me) return;
  switch_to(me, to);
}

void arch_ctx_exit_to(arch_ctx* to) {
  arch_ctx* me = self();
  me->exit_to = to;
  me->dying = true;
  throw Unwind{};
}

void arch_ctx_unwind() {
  self()->dying = true;
  throw Unwind{};
}

bool arch_ctx_dying() { return self()->dying; }

void arch_require_firmware_context(const char* what) {
  if (self()->controller)
    sim::board_fatal("%s called from the host thread that drives the board, not from a firmware "
                     "context", what);
}

void arch_ctx_kill(arch_ctx* victim) {
  arch_ctx* me = self();
  if (victim == me || victim->controller) sim::board_fatal("arch_ctx_kill: cannot kill itself");
  if (!victim->started) {
    std::lock_guard<std::mutex> lk(S().m);
    forget(victim);
    delete victim;
    return;
  }
  victim->killed = true;
  victim->reaper = me;
  // The victim abandons its stack while it holds the CPU, then hands it back here.
  switch_to(me, victim);
  if (S().resume == victim) S().resume = nullptr;
}

void arch_set_vector(arch_vector v, arch_vector_fn fn) {
  if (v < ARCH_VEC_COUNT) S().vectors[v] = fn;
}

const arch_exc_frame* arch_exception_frame() { return &S().frame; }

void arch_raise(arch_vector v) {
  arch_ctx* me = tl_self;
  if (!me || me->controller || me->in_exception || S().running.load() != me) {
    std::fprintf(stderr, "arch_raise(%d) outside a running firmware context\n", v);
    std::abort();
  }
  me->in_exception = true;
  arch_exc_frame& f = S().frame;
  std::memset(&f, 0, sizeof f);
  f.pc = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  f.sp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  f.cpsr = S().cpsr;
  take_exception(v);
}
uint32_t arch_fp_trap_cause() { return S().fp_cause; }

void arch_fp_traps_enable(uint32_t causes) {
  S().fp_traps = causes;
  arch_ctx* me = self();
  if (!me->controller) apply_fp_traps(me);
}

void arch_halt() {
  CpuState& s = S();
  s.cpsr |= CPSR_I | CPSR_F;
  s.halted = true;
  for (;;) pause(sim::Stop::Halted);
}

void arch_halt_because(const char* why) {
  S().halt_reason = why ? why : "";
  std::fprintf(stderr, "board halted: %s\n", S().halt_reason.c_str());
  arch_halt();
}

void arch_spin(uint32_t counts) {
  CpuState& s = S();
  sim::Scheduler& q = sim::sched();
  const sim::ns_t end = q.now() + static_cast<sim::ns_t>(counts) * sim::Cpu::SPIN_COUNT_NS;
  if (self()->controller) return q.advance_to(end);
  // Step from event to event, so that a tick falling due on the way is taken where it falls.
  while (q.now() < end) {
    sim::ns_t to = std::min({end, q.next_due(), std::max(s.stop_at, q.now())});
    q.advance_to(std::max(to, q.now()));
    arch_interrupt_point();
  }
}

// ---- register accessors ----

namespace {
uint32_t reg_read(uint32_t addr, unsigned size) {
  charge(sim::Cpu::REG_ACCESS_NS);
  uint32_t v = sim::bus().read(addr, size);
  arch_interrupt_point();
  return v;
}
void reg_write(uint32_t addr, uint32_t value, unsigned size) {
  charge(sim::Cpu::REG_ACCESS_NS);
  sim::bus().write(addr, value, size);
  arch_interrupt_point();
}
}  // namespace

uint32_t readl(uint32_t addr) { return reg_read(addr, 4); }
uint16_t readw(uint32_t addr) { return static_cast<uint16_t>(reg_read(addr, 2)); }
uint8_t readb(uint32_t addr) { return static_cast<uint8_t>(reg_read(addr, 1)); }
void writel(uint32_t addr, uint32_t value) { reg_write(addr, value, 4); }
void writew(uint32_t addr, uint16_t value) { reg_write(addr, value, 2); }
void writeb(uint32_t addr, uint8_t value) { reg_write(addr, value, 1); }
bool io_claimed(uint32_t addr) { return sim::bus().claims(addr); }

// ---- the board side ----

namespace sim {

const char* stop_name(Stop s) {
  switch (s) {
    case Stop::None: return "none";
    case Stop::TimeReached: return "time reached";
    case Stop::PowerOff: return "power off";
    case Stop::Reset: return "reset";
    case Stop::Halted: return "halted";
    case Stop::Stalled: return "stalled";
  }
  return "?";
}

Cpu& cpu() {
  static Cpu c;
  return c;
}

namespace {
struct BootArgs {
  arch_reset_entry_t entry;
  uint32_t r0, r1, r2;
} boot_args;
void boot_entry(intptr_t) { boot_args.entry(boot_args.r0, boot_args.r1, boot_args.r2); }
void boot_exit(intptr_t) { board_fatal("the reset path ended"); }
}  // namespace
}  // namespace sim

namespace {

const char* program_name(uint32_t program) {
  switch (program) {
    case HOSTIMG_BST: return "bootstrap";
    case HOSTIMG_BLD: return "boot loader";
    case HOSTIMG_PRI: return "firmware";
    case HOSTIMG_FWPROG: return "flash programmer";
    default: return "program";
  }
}

}  // namespace

arch_reset_entry_t sim_program_entry(const uint8_t* record, char* why, size_t why_size) {
  uint32_t w[2];
  std::memcpy(w, record, sizeof w);
  if (w[0] != HOSTIMG_MAGIC) {
    bool blank = true;
    for (uint32_t i = 0; i < HOSTIMG_SIZE; ++i) blank = blank && record[i] == 0xff;
    std::snprintf(why, why_size, "%s", blank ? "erased: no program there" : "no program image there");
    return nullptr;
  }
  for (auto& [program, fn] : S().programs)
    if (program == w[1]) {
      sim::board_log("%.3f s: %s entered", static_cast<double>(sim::sched().now()) / 1e9,
                     program_name(program));
      return fn;
    }
  std::snprintf(why, why_size, "a program (%u) this board does not run", w[1]);
  return nullptr;
}

void arch_jump(uint32_t entry, uint32_t r0, uint32_t r1, uint32_t r2) {
  CpuState& s = S();
  s.jumps.push_back({entry, r0, r1, r2});
  s.cpsr |= CPSR_I | CPSR_F;
  arch_reset_entry_t image = nullptr;
  for (auto& [addr, fn] : s.images)
    if (addr == entry) image = fn;
  char why[96] = "";
  // Otherwise what lies in memory there decides: a program's host-image record enters that
  // program; anything else is garbage the processor would run into.
  if (!image && entry >= DRAM_PHYS_BASE && entry - DRAM_PHYS_BASE <= DRAM_SIZE - HOSTIMG_SIZE)
    image = sim_program_entry(dram_at<uint8_t>(entry), why, sizeof why);
  if (!image) {
    char full[160];
    std::snprintf(full, sizeof full, "jump to 0x%08x, where no image is%s%s", entry,
                  why[0] ? ": " : "", why);
    arch_halt_because(full);
  }
  // The image that starts owns the vectors from now on.
  for (auto& v : s.vectors) v = nullptr;
  sim::boot_args = {image, r0, r1, r2};
  arch_ctx_exit_to(arch_ctx_new(sim::boot_entry, sim::boot_exit, 0, CPSR_I | CPSR_F | CPSR_MODE_SVC, "image"));
}

namespace sim {

void Cpu::power_on(arch_reset_entry_t entry, uint32_t r0, uint32_t r1, uint32_t r2) {
  CpuState& s = S();
  boot_args = {entry, r0, r1, r2};
  s.halted = false;
  s.halt_reason.clear();
  s.jumps.clear();
  s.stop_req = Stop::None;
  s.fp_traps = 0;
  install_signal_handlers();
  s.resume = arch_ctx_new(boot_entry, boot_exit, 0, CPSR_I | CPSR_F | CPSR_MODE_SVC, "reset");
}

Stop Cpu::run_until(ns_t t) {
  CpuState& s = S();
  arch_ctx* me = &s.controller;
  if (tl_self && tl_self != me) board_fatal("run_until called from a firmware context");
  if (!s.resume) return Stop::Stalled;
  if (s.halted) return Stop::Halted;
  if (s.stop_req == Stop::Reset || s.stop_req == Stop::PowerOff) return s.stop_req;
  s.stop_at = t;
  s.stopped = Stop::None;
  s.wall0 = std::chrono::steady_clock::now();
  s.virt0 = sched().now();
  std::call_once(s.watchdog_started, [] { std::thread(watchdog_thread).detach(); });
  if (s.board_cpu >= 0) bind_here();
  s.firmware_running = true;
  switch_to(me, s.resume);
  s.firmware_running = false;
  return s.stopped;
}

void Cpu::request_stop(Stop why) { S().stop_req = why; }
void Cpu::set_watchdog_seconds(unsigned s) { S().watchdog_seconds = s ? s : 1; }

void Cpu::shutdown() {
  CpuState& s = S();
  for (;;) {
    arch_ctx* victim = nullptr;
    {
      std::lock_guard<std::mutex> lk(s.m);
      if (!s.live.empty()) victim = s.live.front();
    }
    if (!victim) break;
    arch_ctx_kill(victim);
  }
  {
    std::unique_lock<std::mutex> lk(s.m);
    s.threads_cv.wait(lk, [&] { return s.threads == 0; });
  }
  join_ended();
  s.resume = nullptr;
  s.halted = false;
  s.irq = false;
  s.stop_req = Stop::None;
  s.cpsr = CPSR_I | CPSR_F | CPSR_MODE_SVC;
  for (auto& v : s.vectors) v = nullptr;
}

void Cpu::set_irq(bool asserted) { S().irq = asserted; }
bool Cpu::irq() const { return S().irq; }
void Cpu::free_host_thread() {
  CpuState& s = S();
  if (s.board_cpu >= 0) pthread_setaffinity_np(pthread_self(), sizeof s.allowed, &s.allowed);
}

void Cpu::set_realtime(bool on) { S().realtime = on; }
bool Cpu::halted() const { return S().halted; }
const std::string& Cpu::halt_reason() const { return S().halt_reason; }
const std::vector<Cpu::Jump>& Cpu::jumps() const { return S().jumps; }
void Cpu::place_image(uint32_t addr, arch_reset_entry_t entry) {
  for (auto& [a, fn] : S().images)
    if (a == addr) {
      fn = entry;
      return;
    }
  S().images.emplace_back(addr, entry);
}
void Cpu::place_program(uint32_t program, arch_reset_entry_t entry) {
  for (auto& [p, fn] : S().programs)
    if (p == program) {
      fn = entry;
      return;
    }
  S().programs.emplace_back(program, entry);
}
uint64_t Cpu::context_switches() const { return S().switches; }
uint64_t Cpu::irqs_taken() const { return S().irqs; }
unsigned Cpu::max_concurrent() const { return S().max_concurrent; }
unsigned Cpu::live_contexts() const {
  std::lock_guard<std::mutex> lk(S().m);
  return static_cast<unsigned>(S().live.size());
}

}  // namespace sim
