// The recorder framework on the full image (the middleware start-up installs it with the AV
// recorder's pipe), driven through AMP_recorder_cmd with small stand-in recorders that log what
// reaches them: the routing of every class of word, the pipe and registry limits, transitions in
// the state transition manager's task, the AV recorder's instance, and the mux manager's marks,
// passes, events and lock order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include "match.h"
#include <string>
#include <vector>

#include "dsp/iav_msg.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/recorder.h"
#include "mwboard.h"
#include "mwrig.h"
#include "printk.h"
#include "tools.h"

using mwrig::MiB;

namespace {

using mwboard::count_of;

// Joins the two halves of the kernel's system time into one 64-bit millisecond count, so a
// difference between two readings stays right even when the low 32-bit word wraps between them.
uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

// ---- stand-in recorders: each logs "<tag> <operation> <arguments>" ----

struct Probe {
  std::vector<std::string> log;
  std::array<uint8_t, 16> state{};  // by tag
  // Filled by init. Registering the same tag again creates another flag and replaces the ID kept
  // here, so waits then use the newer one.
  std::array<ID, 16> flag{};        // the state flag of each tag's instance
  uint8_t refuse_target = 0xFF;     // a transition to it leaves the state as it is
  int32_t init_rc = 0;
  ID hold = 0;  // a message with parameter 0xFFFF waits for bit 1 of this flag
} probe;

// Writes one log line with the tag in decimal and three arguments in hexadecimal. Missing
// arguments still print as 0, so an expected line needs all three: deleting instance 1 of tag 1
// reads "1 delete 1 0 0". The longest operation name with three 64-bit values stays well below 96
// characters.
void note(int tag, const char* op, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  char line[96];
  std::snprintf(line, sizeof line, "%d %s %llx %llx %llx", tag, op,
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(c));
  probe.log.emplace_back(line);
}

// The instance number a stand-in hands out is its tag.
template <int Tag>
struct Standin {
  // The flag is created before the result is returned, even when init_rc asks for a refusal. It
  // starts with no bit set, so a wait on it blocks until state_msg has handled a transition.
  static int32_t init() {
    const T_CFLG cflg{TA_WMUL, 0};
    probe.flag[Tag] = acre_flg(&cflg);
    return probe.init_rc;
  }
  static int32_t create(int32_t pipe) {
    note(Tag, "create", static_cast<uint64_t>(pipe));
    return Tag;
  }
  static int32_t del(int32_t inst) {
    note(Tag, "delete", static_cast<uint64_t>(inst));
    return 0;
  }
  static int32_t set(int32_t inst, uint32_t cmd, uintptr_t v) {
    note(Tag, "set", static_cast<uint64_t>(inst), cmd, v);
    return 0;
  }
  static int32_t get(int32_t, uint32_t, uintptr_t) { return -1; }
  // Declared here and defined further down because the body uses script, which is declared after
  // this class.
  static int32_t mux(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2);
  // A transition moves the state to its target (unless refused) and releases the waiter.
  static int32_t state_msg(uint32_t msg, uint32_t param, int32_t inst) {
    note(Tag, "msg", msg, param, static_cast<uint64_t>(inst));
    // Blocks whichever task delivers the message. The wait doesn't clear the bit, so once the gate
    // has been opened a later 0xFFFF would pass straight through.
    if (param == 0xFFFF && probe.hold > 0) {
      FLGPTN got = 0;
      wai_flg(probe.hold, 1, TWF_ANDW, &got);
    }
    if (msg == REC_STMGR_TRANSIT) {
      // The target sits in the low 16 bits and option bits lie above it: parameter 0x100004 moves
      // the state to 4.
      const auto target = static_cast<uint8_t>(param & 0xFFFF);
      if (target != probe.refuse_target) probe.state[Tag] = target;
      // The bit is set for a refused transition too. The waiter then wakes at once and has to
      // compare the state with its target to notice the refusal, rather than running into its
      // time-out.
      set_flg(probe.flag[Tag], REC_PIPE_TRANSIT_DONE);
    }
    return 0;
  }
  static int32_t wait_state(int32_t, uint32_t pattern) {
    FLGPTN got = 0;
    if (twai_flg(probe.flag[Tag], pattern, TWF_ANDW, &got, REC_WAIT_MS) != E_OK) return -1;
    // clr_flg keeps the bits given in its mask, so the complement clears just the bits waited for.
    // Left set, they would let the next waited transition return before it has run.
    clr_flg(probe.flag[Tag], ~pattern);
    return 0;
  }
  static int32_t set_state(int32_t inst, uint32_t pattern) {
    note(Tag, "flags", static_cast<uint64_t>(inst), pattern);
    return 0;
  }
  static int32_t setget(uint32_t cmd, int32_t inst, uintptr_t arg) {
    if (cmd == MW_REC_GET_STATE) return probe.state[Tag];
    note(Tag, "setget", cmd, static_cast<uint64_t>(inst), arg);
    return 0x70 + Tag;
  }
  static constexpr MW_RECORDER_DESC desc{init, create,    del,        set,       get,
                                         mux,  state_msg, wait_state, set_state, setget};
};

// The mux handlers answer from a script: per mark slot the results of successive calls (0 once
// the script runs out), logging "<slot> <word>".
struct MuxScript {
  // Indexed by mark slot; each call takes its result from the front. A list {EOS, EOS, 0} answers
  // three calls and leaves later ones with 0.
  std::array<std::vector<int32_t>, MMGR_MARKS> results;
  std::vector<std::string> calls;
  int busy = 0;         // handlers running now
  int interleaved = 0;  // a handler entered while another ran
  // The sleep falls between the two changes of busy, which gives other tasks the chance to enter a
  // handler while this one is still counted as running.
  bool sleep = false;   // each call sleeps 1 ms in the middle
  int task_calls = 0, caller_calls = 0;
  ID last_task = 0;  // the task the last call ran in
} script;

// Logs the call, notes the task it ran in and answers with the next scripted result. The counts go
// by the message: MMGR_MSG_MOVIE_START counts as a caller's request, everything else as the task's
// work, which fits the stress test where the notices use another word.
template <int Tag>
int32_t Standin<Tag>::mux(uint32_t msg, uint32_t p1, int32_t slot, uint32_t p2) {
  // The old value is tested: nonzero means another handler has entered and not yet left, which is
  // the overlap the stress test looks for.
  if (script.busy++) ++script.interleaved;
  if (script.sleep) dly_tsk(1);
  char line[64];
  std::snprintf(line, sizeof line, "%d %x %x %x", slot, msg, p1, p2);
  script.calls.emplace_back(line);
  get_tid(&script.last_task);
  auto& r = script.results[static_cast<size_t>(slot)];
  int32_t rc = 0;
  if (!r.empty()) {
    rc = r.front();
    r.erase(r.begin());
  }
  (msg == MMGR_MSG_MOVIE_START ? script.caller_calls : script.task_calls)++;
  --script.busy;
  return rc;
}

std::vector<uint32_t> events;
// Collects posted event codes in order. Booted::run hands it to the image at the start of the
// work, so the list holds what comes after that point.
ER event_hook(uint32_t code) {
  events.push_back(code);
  return E_OK;
}

template <int Tag>
int32_t reg() {
  // Returns the number the framework wrote, which is the place in its registry and need not equal
  // the tag. Pipes are created with this number, while the log lines show the tag.
  int32_t id = -1;
  EXPECT_EQ(AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&Standin<Tag>::desc),
                             reinterpret_cast<uintptr_t>(&id)),
            0);
  return id;
}

int32_t make_pipe(int32_t rec_id) {
  // The command's result is dropped; starting from -1 makes a creation that writes no pipe number
  // read as a failure. Tests that need the return code issue the command themselves.
  int32_t pipe = -1;
  AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(rec_id),
                   reinterpret_cast<uintptr_t>(&pipe));
  return pipe;
}

// A booted image with a small card; the stand-ins' log and the events cleared.
struct Booted {
  // Declared before rig so that it is destroyed after it: the directory with the card image has to
  // outlast the board using it.
  fstest::TempDir dir;
  std::unique_ptr<mwrig::Rig> rig;
  Booted() {
    const std::string img = dir.file("card.img");
    mwrig::make_card(img, 64 * MiB);
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    probe = Probe{};
    script = MuxScript{};
    events.clear();
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) {
    // The work runs in a task of the image, because the calls under test block and use kernel
    // services. The result is false if it doesn't complete within the 120 s limit, hence the
    // ASSERT_TRUE around each use.
    return rig->on_task(
        [&] {
          AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&event_hook), 0);
          work();
        },
        120 * sim::NS_PER_S);
  }
  std::string tap() const { return rig->board().log_tap(); }
  // No lock bit of the framework flag may be found held in a normal run: a time-out line means a
  // holder that forgot to give it back, or a race.
  ~Booted() { EXPECT_EQ(count_of(tap(), "recorder_wait_flags: timeout"), 0u) << tap(); }
};

// ---- start-up and routing ----

TEST(RecorderFramework, StartUpInstallsTheFrameworkAndTheAvPipe) {
  Booted b;
  ASSERT_TRUE(b.run([] {
    EXPECT_EQ(mw_ctx.recorder_fw, &mw_rec_fw_desc);
    EXPECT_EQ(mw_ctx.recorders[mw_impl_ids[MW_ROW_REC_AV]], &mw_av_recorder_desc);
    EXPECT_EQ(mw_impl_ids[MW_ROW_REC_AV_PIPE], 1);
    EXPECT_EQ(mw_monitor_ids[MW_MON_ROW_AV_PIPE], 1);
    EXPECT_EQ(iav_state_get()->illegal_vsig_q, rec_stmgr_queue()) << "illegal-signal notices";
    EXPECT_GT(mmgr_queue(), 0);
    // The same descriptor is offered again, so the pointer check below can't tell the two installs
    // apart; the -1 and the single "Already initialized" line are what show the refusal.
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_INSTALL, reinterpret_cast<uintptr_t>(&mw_rec_fw_desc), 0), -1)
        << "a second init is refused, the first framework stays";
    EXPECT_EQ(mw_ctx.recorder_fw, &mw_rec_fw_desc);
  }));
  const std::string tap = b.tap();
  EXPECT_EQ(count_of(tap, "Recoder module init OK"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "mw_recorder_init: Already initialized"), 1u);
  EXPECT_EQ(count_of(tap, "State transition manager ready, mbx_id = "), 1u);
  EXPECT_EQ(count_of(tap, "Recorder Mux Manager ready, mbxid = "), 1u);
}

// The stand-ins' pipes follow the AV pipe: the start-up's other pipes are given back first.
void only_the_av_pipe() {
  // Starts at 2 because pipe 1 is the AV recorder's. Empty slots are skipped, since releasing a
  // free pipe fails and logs a line of its own.
  for (int n = 2; n < REC_PIPES; ++n)
    if (mw_rec_pipe(n)) AMP_recorder_cmd(MW_REC_RELEASE, static_cast<uintptr_t>(n), 0);
}

struct Route {
  const char* name;
  uint32_t cmd;
  uintptr_t a1;
  uintptr_t a2;
  int32_t rc;
  std::vector<std::string> log;  // what the stand-ins received, in order
};

TEST(RecorderFramework, EveryClassOfWordReachesItsOperation) {
  // Pipes: 1 the AV recorder's, 2 stand-in 1 (instance 1), 3 stand-in 2 (instance 2).
  const std::vector<Route> routes = {
      {"pipe get", 0xBA001210, 2, 5, 0x71, {"1 setget ba001210 1 5"}},
      {"pipe set, pipe 0 to every pipe",
       0xBA001210,
       0,
       6,
       0,
       {"1 setget ba001210 1 6", "2 setget ba001210 2 6"}},
      {"argument replaced by 0", 0xBA001205, 3, 9, 0x72, {"2 setget ba001205 2 0"}},
      {"always to every pipe",
       0xBA00120A,
       3,
       4,
       0,
       {"1 setget ba00120a 1 4", "2 setget ba00120a 2 4"}},
      {"nothing", 0xBA00123D, 2, 4, 0, {}},
      {"to the set operation", 0xBA001247, 2, 3, 0, {"1 set 0 ba001247 3"}},
      {"free pipe", 0xBA001210, 9, 0, -1, {}},
      {"pipe 16", 0xBA001210, 16, 0, -1, {}},
      {"transition", 0xBA001102, 2, 0, 0, {"1 msg 40010001 1 1"}},
      {"transition options kept", 0xBA101105, 3, 0, 0, {"2 msg 40010001 100004 2"}},
      {"unknown transition word asks for idle", 0xBA001109, 2, 0, 0, {"1 msg 40010001 0 1"}},
      {"transition of a free pipe", 0xBA001102, 9, 0, -1, {}},
      {"state manager event", 0xBA001081, 77, 3, 0, {"2 msg ba001081 4d 2"}},
      {"event of a free pipe goes nowhere", 0xBA00108D, 1, 9, 0, {}},
      {"acknowledgement bit", 0xBA001043, 2, 0, 0, {"1 flags 1 4 0"}},
      {"acknowledgement bit 0x44", 0xBA001044, 3, 0, 0, {"2 flags 2 20 0"}},
      {"acknowledgement to every pipe",
       0xBA00104F,
       0,
       0,
       0,
       {"1 flags 1 1000000 0", "2 flags 2 1000000 0"}},
      {"outside 0x41-0x4F", 0xBA001050, 2, 0, -1, {}},
      {"no class", 0xBA001010, 2, 0, -1, {}},
      {"no class either", 0xBA001000, 2, 0, -1, {}},
  };
  Booted b;
  // Room for 32 rows, of which 20 are used; a longer table needs both arrays enlarged, as the loop
  // below runs over the table's own size.
  std::vector<std::string> seen[32];
  int32_t rcs[32] = {};
  int32_t ids[2] = {}, pipes[2] = {};
  ASSERT_TRUE(b.run([&] {
    only_the_av_pipe();
    ids[0] = reg<1>();
    ids[1] = reg<2>();
    pipes[0] = make_pipe(ids[0]);
    pipes[1] = make_pipe(ids[1]);
    for (size_t i = 0; i < routes.size(); ++i) {
      probe.log.clear();
      probe.state = {};
      rcs[i] = AMP_recorder_cmd(routes[i].cmd, routes[i].a1, routes[i].a2);
      // Copied straight after the command, so rows that go through the manager's task pass only if
      // that task has handled the message by the time the command returns.
      seen[i] = probe.log;
    }
  }));
  EXPECT_EQ(pipes[0], 2);
  EXPECT_EQ(pipes[1], 3);
  for (size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(rcs[i], routes[i].rc) << routes[i].name;
    EXPECT_EQ(seen[i], routes[i].log) << routes[i].name;
  }
  const std::string tap = b.tap();
  // Three rows name pipe 9 but the line is expected once: the transition and the event to a free
  // pipe have to take other paths than the get and set words.
  EXPECT_EQ(count_of(tap, "Pipeline 9 is not active"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "Pipeline 16 is not active"), 1u);
  EXPECT_EQ(count_of(tap, "ID unknow pipe"), 1u);
}

TEST(RecorderFramework, RegistryAndPipeLimits) {
  Booted b;
  int32_t full_rc = 0, failing_rc = 0, failing_id = 0, count = 0, count_after = 0;
  int32_t last_pipe = 0, pipe16 = 0, pipe16_rc = 0, again = 0, release_free = 0, unknown = 0;
  const MW_RECORDER_DESC* table_before[MW_RECORDER_MAX] = {};
  std::vector<std::string> release_log;
  ASSERT_TRUE(b.run([&] {
    only_the_av_pipe();
    probe.init_rc = -5;
    // 0x5A is a value the framework wouldn't hand out here, so it tells a written result from an
    // untouched one. A refused init must overwrite it with -1, while a full registry, tested
    // below, must leave it alone.
    failing_id = 0x5A;
    failing_rc = AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&Standin<3>::desc),
                                  reinterpret_cast<uintptr_t>(&failing_id));
    probe.init_rc = 0;
    const int32_t standin = reg<1>();
    while (mw_ctx.recorder_count < MW_RECORDER_MAX) reg<1>();
    count = mw_ctx.recorder_count;
    // A snapshot of the full table. Comparing it after the refused registration shows that no
    // entry was overwritten, which the count alone wouldn't reveal.
    std::copy(std::begin(mw_ctx.recorders), std::end(mw_ctx.recorders), table_before);
    int32_t id = 0x5A;
    full_rc = AMP_recorder_cmd(MW_REC_REGISTER, reinterpret_cast<uintptr_t>(&Standin<2>::desc),
                               reinterpret_cast<uintptr_t>(&id));
    EXPECT_EQ(id, 0x5A);
    count_after = mw_ctx.recorder_count;
    EXPECT_TRUE(
        std::equal(std::begin(table_before), std::end(table_before), std::begin(mw_ctx.recorders)));
    // Fourteen creations from one recorder fill the slots left beside the AV pipe, so the last
    // number returned has to be 15.
    for (int n = 2; n <= 15; ++n) last_pipe = make_pipe(standin);
    pipe16 = 0x5A;
    pipe16_rc = AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(standin),
                                 reinterpret_cast<uintptr_t>(&pipe16));
    probe.log.clear();
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_RELEASE, 7, 0), 0);
    release_log = probe.log;
    again = make_pipe(standin);
    release_free = AMP_recorder_cmd(MW_REC_RELEASE, 0, 0);
    unknown = AMP_recorder_cmd(MW_REC_CREATE, 15, 0);
  }));
  EXPECT_EQ(failing_rc, -1) << "a refused registration is -1, whatever the init said";
  EXPECT_EQ(failing_id, -1);
  EXPECT_EQ(count, MW_RECORDER_MAX);
  EXPECT_EQ(full_rc, -1);
  EXPECT_EQ(count_after, MW_RECORDER_MAX) << "the 16th changes nothing";
  EXPECT_EQ(last_pipe, 15);
  EXPECT_EQ(pipe16_rc, -1);
  EXPECT_EQ(release_log, std::vector<std::string>{"1 delete 1 0 0"})
      << "the recorder's instance goes back with its pipe";
  EXPECT_EQ(again, 7) << "the freed slot is taken again";
  EXPECT_EQ(release_free, -1);
  EXPECT_EQ(unknown, -1);
  const std::string tap = b.tap();
  EXPECT_EQ(count_of(tap, "Too many MW recorder implementation were registered."), 1u);
  EXPECT_EQ(count_of(tap, "Too many instances RECORDER_CONTEXT"), 1u);
  EXPECT_EQ(count_of(tap, "ID=0 recorder context not used"), 1u);
  EXPECT_EQ(count_of(tap, "recorder id not yet register"), 1u);
}

TEST(RecorderFramework, SettingsAndLockBits) {
  Booted b;
  ASSERT_TRUE(b.run([] {
    // A reference to the live settings, so the checks after each command see what that command
    // changed.
    const MW_REC_FW_STATE& s = mw_rec_fw_state();
    EXPECT_EQ(s.capture_limit, 16u);
    EXPECT_EQ(s.rate_min, 50);
    EXPECT_EQ(s.mux_wait_ms, 10000u);
    EXPECT_EQ(s.source_kind, 2);
    // The call succeeds, yet the limit still reads 16. The following set to 3 shows that a value
    // below the limit does get through.
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_CAPTURE_LIMIT, 40), 0);
    EXPECT_EQ(s.capture_limit, 16u);
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_CAPTURE_LIMIT, 3), 0);
    EXPECT_EQ(s.capture_limit, 3u);
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_RATE_MIN, 100), 0);
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_RATE_MIN, 101), -1);
    EXPECT_EQ(s.rate_min, 100) << "the old value stays";
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002002, 1), -1) << "a word that sets nothing";
    // Preset to a nonzero value so that reading 0 afterwards proves the get wrote its result.
    uint32_t raw = 0x5A;
    EXPECT_EQ(
        AMP_recorder_cmd(MW_REC_FW_GET, MW_REC_GET_RAW_CHROMA, reinterpret_cast<uintptr_t>(&raw)),
        0);
    EXPECT_EQ(raw, 0u);
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_FW_GET, 0xBA00200B, reinterpret_cast<uintptr_t>(&raw)), -1);

    // Every lock bit is free after start-up; a taken one reads as not set.
    EXPECT_EQ(recorder_ref_flags(0x3FBF), 0);
    EXPECT_EQ(recorder_wait_flags(REC_LOCK_FADE, 1000), 0);
    EXPECT_EQ(recorder_ref_flags(REC_LOCK_FADE), -1);
    EXPECT_EQ(recorder_ref_flags(REC_LOCK_FADE | REC_LOCK_CAPTURE), -1);
    EXPECT_EQ(recorder_set_flags(REC_LOCK_FADE), 0);
    EXPECT_EQ(recorder_ref_flags(REC_LOCK_FADE), 0);
  }));
  EXPECT_EQ(count_of(b.tap(), "RES_RATE_MIN Valid value is between 0 and 100"), 1u);
}

// A lock bit that its holder never gives back: the next taker goes on after its time-out, with
// the line every normal run is checked for.
TEST(RecorderFramework, LockNeverGivenBackEndsInItsTimeoutLine) {
  // Starts the image by hand instead of through Booted, whose destructor fails the test on the
  // very time-out line this one provokes.
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 64 * MiB);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  uint64_t waited = 0;
  int32_t rc = 0;
  ASSERT_TRUE(rig.on_task([&] {
    recorder_wait_flags(REC_LOCK_ENC_PARAM, 10000);
    const uint64_t t0 = now_ms();
    // The same task asks for the bit it already holds. The lock doesn't count its owner's takes,
    // so the call waits the full 1000 ms and then returns 0 as if the bit had been obtained.
    rc = recorder_wait_flags(REC_LOCK_ENC_PARAM, 1000);
    waited = now_ms() - t0;
    recorder_set_flags(REC_LOCK_ENC_PARAM);
  }));
  EXPECT_EQ(rc, 0) << "the holder goes on";
  EXPECT_GE(waited, 1000u);
  EXPECT_EQ(count_of(rig.board().log_tap(), "recorder_wait_flags: timeout waiting 4"), 1u);
}

// ---- transitions ----

TEST(RecorderStateManager, OnePipeOutOfIdleAndWaitedTransitions) {
  Booted b;
  int32_t other = 0, same = 0, waited = 0, refused = 0;
  uint8_t state_after_refused = 0;
  std::vector<std::string> log_other;
  ASSERT_TRUE(b.run([&] {
    const int32_t a = make_pipe(reg<1>());
    const int32_t c = make_pipe(reg<2>());
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_TO_PREVIEW | MW_REC_OPT_WAIT, static_cast<uintptr_t>(a), 0),
              0);
    EXPECT_EQ(probe.state[1], REC_ST_PREVIEW);
    probe.log.clear();
    other = AMP_recorder_cmd(MW_REC_TO_PREVIEW, static_cast<uintptr_t>(c), 0);
    log_other = probe.log;
    same = AMP_recorder_cmd(MW_REC_TO_MRECORD, static_cast<uintptr_t>(a), 0);
    waited = AMP_recorder_cmd(MW_REC_TO_PRERECORD | MW_REC_OPT_WAIT, static_cast<uintptr_t>(a), 0);
    probe.refuse_target = 6;
    refused = AMP_recorder_cmd(MW_REC_TO_STATE6 | MW_REC_OPT_WAIT, static_cast<uintptr_t>(a), 0);
    state_after_refused = probe.state[1];
  }));
  EXPECT_EQ(other, -1);
  EXPECT_TRUE(log_other.empty()) << "a refused transition leaves every pipe untouched";
  EXPECT_EQ(same, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(refused, -1) << "the pipe ended in another state than the target";
  EXPECT_EQ(state_after_refused, REC_ST_PRERECORD);
  EXPECT_EQ(count_of(b.tap(), "other recorder pipe is action"), 1u);
}

TEST(RecorderStateManager, DspNoticesReachOnlyPipesOutOfIdle) {
  Booted b;
  std::vector<std::string> all_idle, one_busy;
  ASSERT_TRUE(b.run([&] {
    make_pipe(reg<1>());
    make_pipe(reg<2>());
    make_pipe(reg<3>());
    probe.log.clear();
    snd_mqueue(rec_stmgr_queue(), 0x50000041, 0, 0);
    all_idle = probe.log;
    probe.state[2] = REC_ST_MRECORD;
    probe.state[3] = REC_ST_PREVIEW;
    snd_mqueue(rec_stmgr_queue(), 0x50000009, 5, 0);
    one_busy = probe.log;
  }));
  EXPECT_TRUE(all_idle.empty()) << "dropped with every pipe idle";
  EXPECT_EQ(one_busy, (std::vector<std::string>{"2 msg 50000009 5 2", "3 msg 50000009 5 3"}));
}

void open_gate_later(VP_INT) {
  dly_tsk(50);
  // Opens the gate for the manager's task, which is waiting in state_msg. The delay gives the
  // sender time to fill the queue and block on it.
  set_flg(probe.hold, 1);
  ext_tsk();
}

// The manager busy in a handler while a sender fills its queue: the sender waits for room, and
// every message arrives in order.
TEST(RecorderStateManager, FullQueueBlocksTheSenderAndLosesNothing) {
  Booted b;
  // More than twice the 128 messages the queue holds, so the sender has to block while the manager
  // is held. The parameters run to 299 and so don't hit the 0xFFFF that holds a handler.
  constexpr uint32_t N = 300;
  std::vector<uint32_t> params;
  uint64_t sent_at = 0;
  mqueue_stat st{};
  ASSERT_TRUE(b.run([&] {
    const int32_t a = make_pipe(reg<1>());
    const T_CFLG cflg{TA_WMUL, 0};
    probe.hold = acre_flg(&cflg);
    // The first message holds the manager until a helper opens the gate 50 ms later.
    static uint8_t stack[0x4000];
    const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, open_gate_later, 60, sizeof stack, stack};
    ASSERT_GT(acre_tsk(&ctsk), 0);
    probe.log.clear();
    const uint64_t t0 = now_ms();
    rec_stmgr_snd_msg(0xBA001081, 0xFFFF, static_cast<uint32_t>(a));
    for (uint32_t i = 0; i < N; ++i) rec_stmgr_snd_msg(0xBA001082, i, static_cast<uint32_t>(a));
    sent_at = now_ms() - t0;
    // Gives the manager time to work off what is still queued when the last send returns; the log
    // is parsed after that.
    dly_tsk(10);
    mqueue_ref(rec_stmgr_queue(), &st);
    for (const auto& line : probe.log) {
      unsigned msg = 0, param = 0;
      // Keeps the parameters of the numbered messages and skips the 0xBA001081 one that held the
      // manager. The log prints hexadecimal, hence %x.
      if (std::sscanf(line.c_str(), "1 msg %x %x", &msg, &param) == 2 && msg == 0xBA001082)
        params.push_back(param);
    }
  }));
  ASSERT_EQ(params.size(), N);
  for (uint32_t i = 0; i < N; ++i) EXPECT_EQ(params[i], i);
  EXPECT_GE(sent_at, 50u) << "the sender waited for room";
  EXPECT_EQ(st.high_water, 128);
  EXPECT_EQ(st.dropped, 0);
}

// ---- the AV recorder ----

TEST(AvRecorder, StartValuesAndItsOnePipe) {
  Booted b;
  av_private_context snap{};
  iav_encode_setup_rec video[3]{};
  av_movie_cfg_t movie{};
  av_enc_param_t enc{};
  av_audio_cfg_t audio{};
  av_still_cfg_t still{};
  av_mctf_t strength{}, info{};
  rec_gps_param_t ext[2]{};
  uint8_t q95[128], q85[128], main_q[128], scr_q[128], cap_q[128];
  uint8_t preproc0 = 0, main_rate = 0;
  av_capture_t capture{};
  uint32_t scr_flag = 0;
  int32_t second = 0, recreate = 0, recreated_pipe = 0;
  bool records_kept = false;
  ASSERT_TRUE(b.run([&] {
    const RECORDER_PIPE* p = mw_rec_pipe(1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->rec, &mw_av_recorder_desc);
    av_private_context* c = mw_av_rec_instance(p->instance);
    ASSERT_NE(c, nullptr);
    // Copies the context but not the records its pointers lead to, so those are copied one by one
    // below. The checks after the run then use the test's own memory, holding the values from
    // before the pipe is released and created again.
    snap = *c;
    std::copy_n(c->video_cfg, 3, video);
    movie = c->movie_cfg[2];
    enc = *c->enc_param;
    audio = *c->audio_cfg;
    still = *c->still_cfg;
    strength = *c->mctf_strength;
    info = *c->mctf_info;
    std::copy_n(c->ext_tracks, 2, ext);
    std::copy_n(c->main_jpeg->quant_matrix, 128, main_q);
    std::copy_n(c->scrnail_jpeg->quant_matrix, 128, scr_q);
    std::copy_n(c->capture_jpeg->quant_matrix, 128, cap_q);
    // The expected tables come from the middleware's own scaling function, so the comparisons
    // check which quality each encoder was given, not the scaling itself.
    mw_scale_jpeg_qtables(q95, 95);
    mw_scale_jpeg_qtables(q85, 85);
    preproc0 = c->preproc[0];
    main_rate = c->main_jpeg->frame_rate;
    capture = *c->capture;
    scr_flag = *c->scrnail_flag;
    EXPECT_EQ(mw_rec_av_refer(p->instance, REC_PIPE_TOKEN), 0) << "the transition token";
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_GET_STATE, 1, 0), REC_ST_IDLE);

    // The AV recorder's single instance belongs to pipe 1, so a second pipe must fail although
    // slots may be free. Once pipe 1 is released, the same request succeeds and gets number 1
    // again.
    second = make_pipe(mw_impl_ids[MW_ROW_REC_AV]);
    EXPECT_EQ(AMP_recorder_cmd(MW_REC_RELEASE, 1, 0), 0);
    recreate = AMP_recorder_cmd(MW_REC_CREATE, static_cast<uintptr_t>(mw_impl_ids[MW_ROW_REC_AV]),
                                reinterpret_cast<uintptr_t>(&recreated_pipe));
    // Read after the pipe was created again: the audio record must still be reachable from the
    // instance and hold its start value.
    records_kept = mw_av_rec_instance(0)->audio_cfg->bit_rate == 192000;
  }));
  EXPECT_EQ(snap.in_use, 1);
  EXPECT_EQ(snap.pipe, 1);
  EXPECT_EQ(snap.state, REC_ST_IDLE);
  EXPECT_EQ(snap.mux.b0, 10);
  EXPECT_NE(snap.mux.block, nullptr);
  for (const auto& v : video) {
    EXPECT_EQ(v.mode, 1);
    EXPECT_EQ(v.M, 4);
    EXPECT_EQ(v.N, 32);
    EXPECT_EQ(v.quality, 0x64);
    EXPECT_EQ(v.idr_interval, 4u);
    EXPECT_EQ(v.average_bitrate, 15000000u);
    EXPECT_EQ(v.vbr_cntl, 0x30323232u);
    EXPECT_EQ(v.rc_bits, 1u);
    EXPECT_EQ(v.vin_frame_rate, 3);
    EXPECT_EQ(v.vout_frame_rate, 3);
    EXPECT_EQ(v.bits_obj, 0u);
  }
  EXPECT_EQ(movie.frame_duration, 3003u);
  EXPECT_EQ(movie.w1, 0x80000u);
  EXPECT_EQ(movie.w2, 4u);
  EXPECT_EQ(enc.w[0], -1);
  EXPECT_EQ(enc.w[1], -1);
  EXPECT_EQ(std::vector<uint8_t>(enc.b, enc.b + 8),
            (std::vector<uint8_t>{1, 0, 40, 0, 0, 2, 2, 1}));
  EXPECT_EQ(enc.win_w, 1440);
  EXPECT_EQ(enc.win_h, 1080);
  EXPECT_EQ(enc.win_x + enc.win_y, 0);
  // Only the low four bits are compared; the rest of the options word is left unchecked.
  EXPECT_EQ(enc.options & 0xF, 0xCu);
  EXPECT_EQ(std::vector<uint8_t>(enc.b2, enc.b2 + 4), (std::vector<uint8_t>{5, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint8_t>(enc.i_qp_adj, enc.i_qp_adj + 5),
            (std::vector<uint8_t>{12, 10, 3, 8, 3}));
  EXPECT_EQ(enc.first_gop_start_b, 1);
  EXPECT_EQ(audio.first, 0);
  EXPECT_EQ(audio.enc_type, 0x20);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(audio.sample_rate[i], 48000u);
    EXPECT_EQ(audio.channels[i], 2u);
  }
  EXPECT_EQ(audio.bit_rate, 192000u);
  EXPECT_EQ(audio.v16[0], 10);
  EXPECT_EQ(audio.v16[1], 10);
  EXPECT_EQ(audio.b5, 5);
  EXPECT_EQ(audio.b1, 1);
  EXPECT_EQ(still.kind, 5);
  EXPECT_EQ(still.b_ff, 0xFF);
  EXPECT_EQ(still.still_number, 1u);
  EXPECT_EQ(still.thumb_w, 160);
  EXPECT_EQ(still.thumb_h, 120);
  EXPECT_EQ(still.scale_x, 0x10000u);
  EXPECT_EQ(still.scale_y, 0x10000u);
  const std::vector<uint8_t> mctf{6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54};
  EXPECT_EQ(std::vector<uint8_t>(strength.alpha, strength.alpha + 4),
            (std::vector<uint8_t>{0x40, 0x6E, 0xAA, 0xD2}));
  EXPECT_EQ(std::vector<uint8_t>(strength.v, strength.v + 13), mctf);
  EXPECT_EQ(std::vector<uint8_t>(info.alpha, info.alpha + 4),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(info.v, info.v + 13), mctf);
  for (const auto& e : ext) {
    EXPECT_EQ(e.task_id, 0xFF);
    EXPECT_EQ(e.bits_size, 0x2000u);
    EXPECT_EQ(e.desc_size, 0x400u);
  }
  EXPECT_TRUE(std::equal(main_q, main_q + 128, q95)) << "main JPEG quality 95";
  EXPECT_TRUE(std::equal(cap_q, cap_q + 128, q95)) << "capture JPEG quality 95";
  EXPECT_TRUE(std::equal(scr_q, scr_q + 128, q85)) << "screen-nail JPEG quality 85";
  EXPECT_EQ(main_rate, 30);
  EXPECT_EQ(preproc0, 0xFF);
  EXPECT_EQ(capture.count, -1);
  EXPECT_EQ(scr_flag, 1u);
  EXPECT_EQ(snap.encode_type, 1u);
  EXPECT_EQ(snap.audio_mode, 0);
  EXPECT_EQ(snap.thumb_w, 160);
  EXPECT_EQ(snap.thumb_h, 120);
  EXPECT_EQ(snap.video_reserve, 3u);
  EXPECT_EQ(snap.audio_reserve, 1u);
  EXPECT_EQ(snap.mode, 1);
  EXPECT_EQ(snap.w30, 30u);

  EXPECT_EQ(second, -1) << "one instance";
  EXPECT_EQ(recreate, 0) << "a released pipe gives its instance back";
  EXPECT_EQ(recreated_pipe, 1);
  EXPECT_TRUE(records_kept);
  const std::string tap = b.tap();
  EXPECT_EQ(count_of(tap, "QOVA av_recorder has too many instances"), 1u) << tap;
  // The address differs between runs, so any hexadecimal digits match. Two lines are expected over
  // the whole run, one per entry, so creating the pipe a second time must not print them again.
  const hosttest::regex entry("-----------------[0-9a-f]+ 36");
  EXPECT_EQ(
      std::distance(hosttest::sregex_iterator(tap.begin(), tap.end(), entry), hosttest::sregex_iterator()), 2)
      << "each extension-track entry printed with its size";
}

// The movie pipe without its state machine never ends a transition: the waiting caller gets -1
// after 10000 ms.
TEST(AvRecorder, WaitedTransitionTimesOut) {
  Booted b;
  int32_t rc = 0;
  uint64_t waited = 0;
  ASSERT_TRUE(b.run([&] {
    // The pipe's transition token is held elsewhere: the transition cannot run in time.
    mw_av_rec_clr_state(0, REC_PIPE_TOKEN);
    const uint64_t t0 = now_ms();
    rc = AMP_recorder_cmd(MW_REC_TO_PREVIEW | MW_REC_OPT_WAIT, 1, 0);
    waited = now_ms() - t0;
  }));
  EXPECT_EQ(rc, -1);
  // The upper bound matters as much as the lower one: it catches a second wait added on top of the
  // 10000 ms.
  EXPECT_GE(waited, 10000u);
  EXPECT_LT(waited, 10100u);
  // -50 is the kernel's E_TMOUT, so the wait has to end by time-out and not by some other error.
  EXPECT_EQ(count_of(b.tap(), "STM wait flag failed ErrorCode: -50 40000000"), 1u) << b.tap();
}

// ---- the mux manager ----

mmgr_context make_ctx(uint32_t type = MMGR_TYPE_MOVIE) {
  mmgr_context c{};
  c.in_use = 1;
  c.type = type;
  return c;
}

// The stand-in's contexts finish by unmarking themselves.
int32_t finish_ctx(mmgr_context* c) {
  // The mark slot must have been stored in the context when it was marked, since that is the only
  // way back to its mark.
  c->in_use = 0;
  return mw_mmgr_unmark(c->mark_slot);
}

std::vector<int32_t> run_slots() {
  mmgr_context* list[MMGR_MARKS] = {};
  // The list gives the contexts in the order the manager would run them. Their mark_slot fields
  // are set by the tests from mw_mmgr_mark's result, so a context whose result wasn't stored would
  // show up here as slot 0.
  const int32_t n = mmgr_run_list(list, MMGR_MARKS);
  std::vector<int32_t> slots;
  for (int32_t i = 0; i < n; ++i) slots.push_back(list[i]->mark_slot);
  return slots;
}

TEST(MuxManager, MarksAndRunOrder) {
  Booted b;
  std::vector<int32_t> marked, order;
  int32_t ninth = 0, unmark_free = 0, id = -1;
  std::vector<uint32_t> ev_ninth;
  ASSERT_TRUE(b.run([&] {
    id = reg<1>();
    // Static because the manager keeps pointers to marked contexts, and slots 0, 1, 2 and 4 are
    // still marked when this work ends. There is one context more than the eight slots.
    static std::array<mmgr_context, 9> ctx;
    for (auto& c : ctx) c = make_ctx();
    for (int i = 0; i < 8; ++i) {
      ctx[static_cast<size_t>(i)].mark_slot =
          mw_mmgr_mark(static_cast<uint32_t>(id), 1, &ctx[static_cast<size_t>(i)]);
      marked.push_back(ctx[static_cast<size_t>(i)].mark_slot);
    }
    ninth = mw_mmgr_mark(static_cast<uint32_t>(id), 1, &ctx[8]);
    // Copied before the unmarks so that the comparison covers the events of the nine marks alone.
    ev_ninth = events;
    // Leaves 0, 1, 2 and 4: the run list has to skip the gap at 3 and keep the remaining order.
    // Unmarking 3 again further down finds nothing and gives -1.
    for (int s : {7, 6, 5}) mw_mmgr_unmark(s);
    mw_mmgr_unmark(3);
    order = run_slots();
    unmark_free = mw_mmgr_unmark(3);
  }));
  EXPECT_EQ(marked, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ninth, -1);
  EXPECT_EQ(ev_ninth, std::vector<uint32_t>{MMGR_EV_REC_ERROR});
  EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 4}));
  EXPECT_EQ(unmark_free, -1);
  const std::string tap = b.tap();
  EXPECT_EQ(count_of(tap, "mw_mmgr_mark(" + std::to_string(id) + "): too many instances"), 1u)
      << tap;
  EXPECT_EQ(count_of(tap, "mw_mmgr_unmark(3): not found"), 1u);
}

// One queued notice: handlers in run order, a context asking again runs again in the same
// cycle, errors are posted once per pass, a finishing context is finished only once its frames
// are released, and only the first picture context runs.
TEST(MuxManager, CyclesAndResults) {
  Booted b;
  std::vector<std::string> calls, cycle;
  std::vector<uint32_t> ev, first_ev;
  // The release operations are lambdas without captures, so they can reach the local order list
  // only through a static pointer.
  static std::vector<std::string>* trace = nullptr;
  std::vector<std::string> order;
  int32_t stop_rc = 0, unsupported = 0;
  uint64_t stop_ms = 1;
  std::vector<int32_t> left;
  ASSERT_TRUE(b.run([&] {
    const auto id = static_cast<uint32_t>(reg<1>());
    static std::array<mmgr_context, 5> ctx;
    // Marked in this order, the contexts get slots 0 to 4: movie, movie, picture, picture, movie.
    // The first pass runs 0, 1, 2 and 4; slot 0 then runs alone twice more because of its two EOS
    // results, which makes six calls for one notice.
    ctx = {make_ctx(), make_ctx(), make_ctx(MMGR_TYPE_PICTURE), make_ctx(MMGR_TYPE_PICTURE),
           make_ctx()};
    for (auto& c : ctx) {
      c.finish = finish_ctx;
      c.mark_slot = mw_mmgr_mark(id, 1, &c);
    }
    // Slot 0 asks again twice, slots 1 and 4 report errors, slot 3 (the second picture) is not
    // run.
    script.results[0] = {MMGR_RES_EOS, MMGR_RES_EOS, 0};
    script.results[1] = {0x81};
    script.results[4] = {0x83};
    trace = &order;
    mmgr_set_release_op([] { trace->push_back("release"); });
    snd_mqueue(mmgr_queue(), 0x50000000, 3, 0);
    calls = script.calls;
    first_ev = events;

    // Slot 4 finishing while it holds frames: finished after the release pass gives them back.
    order.clear();
    events.clear();
    // Ended with two frames held, and each release gives one back: 2 becomes 1 after the pass and
    // 0 with the extra release, and only then may finish_ctx run. That is why two releases are
    // expected and slot 4 is missing from both the calls and the run list.
    ctx[4].state = MMGR_CTX_ENDED;
    ctx[4].unreleased = 2;
    mmgr_set_release_op([] {
      trace->push_back("release");
      if (ctx[4].unreleased) --ctx[4].unreleased;
    });
    script.calls.clear();
    snd_mqueue(mmgr_queue(), 0x50000001, 0, 0);
    cycle = script.calls;
    left = run_slots();
    ev = events;
    // Taken off again because trace points at a list local to this test.
    mmgr_set_release_op(nullptr);

    unsupported = mmgr_func_impl(5, 9, 0, 0);
    // Each slot's flag bit is set before its mark is given up, so the stop below starts with
    // nothing left to wait for and should take no time at all.
    for (int s : {0, 1, 2, 3}) {
      recorder_mmgr_set_flags(1, static_cast<uint32_t>(s));
      mw_mmgr_unmark(s);
    }
    const uint64_t t0 = now_ms();
    stop_rc = mmgr_stop_all();
    stop_ms = now_ms() - t0;
  }));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"0 50000000 3 0", "1 50000000 3 0", "2 50000000 3 0",
                                      "4 50000000 3 0", "0 50000000 3 0", "0 50000000 3 0"}));
  EXPECT_EQ(first_ev, (std::vector<uint32_t>{MMGR_EV_ERROR, MMGR_EV_REC_ERROR}))
      << "two errors in one pass post once";
  EXPECT_EQ(order, (std::vector<std::string>{"release", "release"}))
      << "one after the pass, one more before the finish";
  EXPECT_EQ(cycle, (std::vector<std::string>{"0 50000001 0 0", "1 50000001 0 0", "2 50000001 0 0"}))
      << "a finishing context is not run";
  EXPECT_EQ(left, (std::vector<int32_t>{0, 1, 2, 3})) << "slot 4 finished and unmarked";
  EXPECT_EQ(ev, std::vector<uint32_t>{MMGR_EV_CTX_DONE});
  EXPECT_EQ(unsupported, -1);
  EXPECT_EQ(stop_rc, 0);
  EXPECT_EQ(stop_ms, 0u) << "nothing marked: every bit is set";
  const std::string tap = b.tap();
  EXPECT_EQ(count_of(tap, "!!! MMGR TASK: Error 81 detected on context 1"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "!!! MMGR TASK: Error 83 detected on context 4"), 1u);
  EXPECT_EQ(count_of(tap, "mmgr_func_impl(5, 9, 0, 0) not supported!!"), 1u);
}

// Each request word is carried out where it belongs: run words in the caller's task (one pass),
// queued words and forwarded ones in the manager's task, the kind words nowhere.
TEST(MuxManager, RequestsRunInTheCallerOrInTheTask) {
  struct Req {
    const char* name;
    std::function<int32_t()> call;
    int32_t rc;
    bool in_task;
    // Three cases: a null pointer accepts any call as long as there was one, an empty string
    // demands that no handler ran, and other text must match the last call exactly.
    const char* line;  // what the handler saw; empty: not called
  };
  const auto post = [](uint32_t w) { return [w] { return mmgr_post(w); }; };
  const auto impl = [](uint32_t id, uint32_t op, uint32_t a, uint32_t b) {
    // Captures by value because the closure is called later, inside the image, when the arguments
    // of this call are gone.
    return [=] { return mmgr_func_impl(id, op, a, b); };
  };
  std::vector<Req> reqs;
  for (uint32_t w : {0x40030011u, 0x40030012u, 0x40030013u, 0x40030016u, 0x40030022u, 0x40030024u,
                     0x40030031u, 0x40030032u, 0x40030033u})
    reqs.push_back({"run word", post(w), 0, false, nullptr});
  for (uint32_t w : {0x40030015u, 0x40030034u})
    reqs.push_back({"queued word", post(w), 0, true, nullptr});
  for (uint32_t w : {0x40030021u, 0x40030023u, 0x40030041u})
    reqs.push_back({"kind word", post(w), 0, false, ""});
  reqs.push_back({"unlisted word", post(0x40030014), -1, false, ""});
  reqs.push_back({"forwarded", impl(~0u, 0x40030051, 7, 8), 0, true, "0 40030051 7 8"});
  // The handler sees the request's first argument as p1 and its value as p2, in hexadecimal: an
  // interval of 40 reads 28 and a split time of 900 reads 384. The two format switches pass a
  // request slot number instead, 0 and then 1, and their values are found in that slot.
  reqs.push_back({"switch stream", impl(3, 0, 5, 0), 0, false, "0 40030061 3 5"});
  reqs.push_back({"start one", impl(3, 1, 9, 0), 0, true, "0 40030062 3 9"});
  reqs.push_back({"switch format", impl(3, 2, 0xA, 0xB), 0, false, "0 40030063 3 0"});
  reqs.push_back({"switch format and stream", impl(3, 5, 0xC, 0xD), 0, false, "0 40030063 3 1"});
  reqs.push_back({"interval", impl(3, 3, 40, 0), 0, false, "0 40030064 3 28"});
  reqs.push_back({"split time", impl(3, 4, 900, 0), 0, false, "0 40030065 3 384"});
  Booted b;
  std::vector<int32_t> rcs;
  std::vector<std::string> lines;
  std::vector<bool> in_task;
  mmgr_request slots[2]{};
  ASSERT_TRUE(b.run([&] {
    const auto id = static_cast<uint32_t>(reg<1>());
    static mmgr_context ctx;
    ctx = make_ctx();
    ctx.mark_slot = mw_mmgr_mark(id, 1, &ctx);
    ID self = 0;
    get_tid(&self);
    for (const Req& r : reqs) {
      script.calls.clear();
      // Cleared so that a word which reaches no handler isn't credited with the previous word's
      // task. A nonzero ID other than our own means the manager's task made the call.
      script.last_task = 0;
      rcs.push_back(r.call());
      lines.push_back(script.calls.empty() ? "" : script.calls.back());
      in_task.push_back(script.last_task != 0 && script.last_task != self);
    }
    slots[0] = *mmgr_request_slot(0);
    slots[1] = *mmgr_request_slot(1);
  }));
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Req& r = reqs[i];
    EXPECT_EQ(rcs[i], r.rc) << r.name << " " << i;
    // For a word that must reach no handler, the checks below would demand a call, so the loop
    // goes on to the next request.
    if (r.line && !*r.line) {
      EXPECT_EQ(lines[i], "") << r.name << " " << i;
      continue;
    }
    if (r.line) {
      EXPECT_EQ(lines[i], r.line) << r.name;
    }
    EXPECT_FALSE(lines[i].empty()) << r.name << " " << i;
    EXPECT_EQ(in_task[i], r.in_task) << r.name << " " << i;
  }
  EXPECT_EQ(slots[0].a, 0xAu);
  EXPECT_EQ(slots[0].b, 0xBu);
  EXPECT_EQ(slots[0].flag, 1);
  EXPECT_EQ(slots[0].in_use, 1) << "the handler frees it";
  EXPECT_EQ(slots[1].a, 0xCu);
  EXPECT_EQ(slots[1].flag, 0);
}

// A recorder task sending run requests while the task cycles on frame notices, for many virtual
// seconds: the request mutex keeps a request out of a cycle even while the context mutex is given
// back around each handler (each handler sleeps in the middle to invite the overlap).
struct Stress {
  // Bit 1 is set by the notifier and bit 2 by the requester as each ends; the test waits for both.
  ID done = 0;
  uint64_t until = 0;
} stress;

void notifier(VP_INT) {
  while (now_ms() < stress.until) {
    snd_mqueue(mmgr_queue(), 0x50000000, 1, 0);
    dly_tsk(5);
  }
  set_flg(stress.done, 1);
  ext_tsk();
}

void requester(VP_INT) {
  while (now_ms() < stress.until) {
    // A refused request ends the loop, but the done bit is still set. The failure then shows in
    // the number of calls instead of as a wait that runs out.
    if (mmgr_post(MMGR_MSG_MOVIE_START) != 0) break;
    dly_tsk(7);
  }
  set_flg(stress.done, 2);
  ext_tsk();
}

TEST(MuxManager, RunRequestsNeverInterleaveWithCycles) {
  Booted b;
  ASSERT_TRUE(b.run([&] {
    const auto id = static_cast<uint32_t>(reg<1>());
    static std::array<mmgr_context, 3> ctx;
    for (auto& c : ctx) {
      c = make_ctx();
      c.mark_slot = mw_mmgr_mark(id, 1, &c);
    }
    script.sleep = true;
    const T_CFLG cflg{TA_WMUL, 0};
    stress.done = acre_flg(&cflg);
    // Set together with the flag before either task is created, because both start at once and
    // read them straight away.
    stress.until = now_ms() + 10000;
    static uint8_t stacks[2][0x4000];
    const T_CTSK n{TA_HLNG | TA_ACT, 0, notifier, 90, sizeof stacks[0], stacks[0]};
    // The lower number is the higher priority, so the requester at 55 can preempt the notifier at
    // 90.
    const T_CTSK r{TA_HLNG | TA_ACT, 0, requester, 55, sizeof stacks[1], stacks[1]};
    ASSERT_GT(acre_tsk(&n), 0);
    ASSERT_GT(acre_tsk(&r), 0);
    FLGPTN got = 0;
    // Twice the 10000 ms the tasks run for, so a time-out here means that at least one of them is
    // stuck.
    EXPECT_EQ(twai_flg(stress.done, 3, TWF_ANDW, &got, 20000), E_OK) << "no deadlock";
  }));
  EXPECT_EQ(script.interleaved, 0);
  // Notices come at most every 5 ms, so 10 s allow about 2000 of them and, with three contexts,
  // about 6000 calls. The lower bounds leave room for slower cycles but still show that both sides
  // kept running; without them, zero overlaps could simply mean that one side stood still.
  EXPECT_GT(script.task_calls, 3000);
  EXPECT_GT(script.caller_calls, 1000);
}

}  // namespace
