// The DSP boot, mode switches, interrupts and result queue against the board's DSP model: the
// init data and the boot configuration, ENCODE to DECODE and back, the failures (corrupt
// microcode, a DSP that never goes idle or never reports the new mode, a hang and its wake-up),
// the accessors across modes, the command-window watchdog and repeatable live view.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "arch/io.h"
#include "irq.h"
#include "mqueue.h"
#include "ktest.h"
#include "systest.h"

namespace {

sim::Board& board() { return ktest::board(); }

// What the start-up and the microcode loader leave: the interface started and the microcode in
// place (one byte of image `flip` changed when it is 0 to 2).
void start(int flip = -1) {
  dspboot::start(0x100000, flip);
  // The recorder's pipes build the boot configuration before the first boot.
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::vector<uint32_t> codes(sim::dsp::Source src) {
  std::vector<uint32_t> v;
  for (const auto& e : board().dsp.trace())
    if (e.source == src) v.push_back(e.code);
  return v;
}

TEST(DspBoot, IntoEncodeMode) {
  uint32_t init[13] = {}, expect[13] = {};
  auto r = ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    EXPECT_EQ(iav_boot_dsp(ENCODE_MODE), 0) << "a second boot changes nothing";
    std::memcpy(init, dram_ptr(DSP_INIT_DATA_ADDR), sizeof init);
    const iav_boot_rec_t* b = iav_boot_rec_get();
    const uint32_t table[13] = {0x07eb9c00, dsp_addr_of(b->cmd_area), 0x1000,
                                dsp_addr_of(b->result_queue), 0x800, 0x07ef9c00,
                                dsp_addr_of(b->vout_area), ENCODE_MODE, dsp_addr_of(b->default_area),
                                0x1000, 0x03500000, 0x4b00000 - 0x200000, 0};
    std::memcpy(expect, table, sizeof table);
    EXPECT_EQ(board().dsp.dram_dsp_base(), 0x7e007fu);
    EXPECT_TRUE(board().dsp.running());
    EXPECT_EQ(iav_get_encode_state(), ENC_IDLE_STATE);
    EXPECT_EQ(iav_get_dsp_op_mode(), ENCODE_MODE);
    dly_tsk(200);
    EXPECT_GT(iav_state_get()->vdsp_count, 4u) << "the DSP reports every frame";
    EXPECT_GT(iav_state_get()->vdsp_passes, 4u);
    EXPECT_EQ(board().dsp.guard_errors(), 0u);
  });
  for (int i = 0; i < 13; ++i) EXPECT_EQ(init[i], expect[i]) << "init word " << i;
  for (const char* line : {" **** BOOT START", "u_code version = 2026/1/15 3.7",
                           " **** BOOT DONE in ENCODE_MODE", "DSP boot done in ENCODE_MODE",
                           "ON : dsp default configuration", "DRAM_DSP_BASE register setting is 0x7E007F"})
    EXPECT_TRUE(has(r.tap, line)) << line << "\n" << r.tap;
}

TEST(DspBoot, TheTraceShowsTheDefaultQueueWithTheChipSelectFirst) {
  std::vector<uint32_t> defaults;
  std::string first;
  ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    defaults = codes(sim::dsp::Source::Default);
    first = sim::dsp::trace_line(board().dsp.trace().front());
  });
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults.front(), 0x1009u);
  EXPECT_TRUE(has(first, "default 0x1009 ")) << first;
  EXPECT_TRUE(has(first, "chip_type=1")) << first;
}

// A task above the interface tasks watches the switch: the queue head the old mode's interrupt
// wrote, and a command sent meanwhile.
struct Watch {
  bool saw_minus_one = false;
  int rejected = 1;
};
Watch* watch;

void watcher(VP_INT) {
  for (int i = 0; i < 3000; ++i) {
    const iav_state_t* st = iav_state_get();
    if (st->switching && (st->to_decode || st->to_encode)) {
      const uint32_t head = *dram_at<uint32_t>(iav_boot_rec_get()->result_queue);
      if (head == 0xffffffffu) watch->saw_minus_one = true;
      const dsp_cmd_t c{0x1009, {1}};
      watch->rejected = iav_send_dsp_cmd(0, &c, 8, 0);
      break;
    }
    dly_tsk(1);
  }
  ext_tsk();
}

TEST(DspBoot, EncodeToDecodeAndBack) {
  Watch w[2];
  uint32_t cursor_after[2] = {}, base = 0, counts_after[2] = {};
  auto r = ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(100);
    base = iav_boot_rec_get()->result_queue;
    for (int k = 0; k < 2; ++k) {
      watch = &w[k];
      const T_CTSK t = ktest::task(watcher, 5, 0, TA_HLNG | TA_ACT);
      ASSERT_GT(acre_tsk(&t), 0);
      const uint32_t to = k == 0 ? DECODE_MODE : ENCODE_MODE;
      ASSERT_EQ(iav_change_dsp_mode(to), 0);
      cursor_after[k] = iav_rq_current();
      counts_after[k] = iav_state_get()->vdsp_count + iav_state_get()->vout_count;
      EXPECT_EQ(iav_get_dsp_op_mode(), to);
      EXPECT_EQ(board().dsp.mode(), to);
      EXPECT_EQ(dram_at<uint32_t>(DSP_INIT_DATA_ADDR)[7], to);
      if (to == DECODE_MODE) {
        EXPECT_EQ(iav_get_encode_state(), ENC_UNKNOWN_STATE) << "the encode copy is cleared";
        dly_tsk(100);
        EXPECT_EQ(iav_get_decode_state(), DEC_IDLE_STATE);
        EXPECT_GT(iav_state_get()->vout_passes, 3u);
      } else {
        EXPECT_EQ(iav_get_decode_state(), DEC_UNKNOWN_STATE);
        dly_tsk(100);
        EXPECT_EQ(iav_get_encode_state(), ENC_IDLE_STATE);
      }
      EXPECT_EQ(iav_change_dsp_mode(to), 0) << "to the mode it is in";
    }
  });
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(w[k].saw_minus_one) << k;
    EXPECT_EQ(w[k].rejected, -1) << k;
    EXPECT_LE(cursor_after[k], base + 0x80) << k << ": the cursor starts again at slot 0";
    EXPECT_LE(counts_after[k], 2u) << k << ": counters cleared";
  }
  for (const char* line : {"Reject dsp command 0x1009 during switch mode", "wait for entering timer mode",
                           "entering timer mode successfully", "DSP change mode done in DECODE_MODE",
                           "DSP change mode done in ENCODE_MODE", "DSP is in DECODE_MODE", "DSP is in ENCODE_MODE"})
    EXPECT_TRUE(has(r.tap, line)) << line << "\n" << r.tap;
  // In the trace: the timer mode written directly, the reset in a batch, and the chip select
  // after entering DECODE_MODE.
  std::string t;
  ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    ASSERT_EQ(iav_change_dsp_mode(DECODE_MODE), 0);
    dly_tsk(100);
    t = board().dsp.trace_text();
  });
  const size_t timer = t.find(" 0x1008 "), reset = t.find("batch 0x1006 "),
               chip = t.find("batch 0x1009 ");
  EXPECT_NE(timer, std::string::npos) << t;
  EXPECT_NE(reset, std::string::npos) << t;
  EXPECT_NE(chip, std::string::npos) << t;
  EXPECT_LT(timer, reset);
  EXPECT_LT(reset, chip);
}

// Back from a playback: the configuration the recorder builds before its switch into ENCODE_MODE
// (the sensor input's preprocessing here) reaches the DSP after the switch, in ENCODE_MODE, as a
// boot would read it; a later switch with nothing built sends nothing again.
TEST(DspBoot, AConfigurationBuiltForTheSwitchBackToEncodeReachesTheDsp) {
  std::vector<uint32_t> first, second;
  ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
    dly_tsk(50);
    iav_default_cmd_config(1);
    dsp_video_preprocessing_cmd_t pp{};
    pp.cmd_code = 0x3001;
    pp.vidcap_w = 1280;
    pp.vin_frame_rate = 25;
    ASSERT_EQ(iav_default_cmd_append(&pp, sizeof pp), 0);
    iav_default_cmd_config(0);
    const size_t from = board().dsp.trace().size();
    ASSERT_EQ(iav_change_dsp_mode(ENCODE_MODE), 0);
    dly_tsk(100);
    for (size_t i = from; i < board().dsp.trace().size(); ++i) {
      const auto& e = board().dsp.trace()[i];
      if (e.source == sim::dsp::Source::Batch && !e.ignored) first.push_back(e.code);
    }
    ASSERT_EQ(iav_change_dsp_mode(DECODE_MODE), 0);
    const size_t again = board().dsp.trace().size();
    ASSERT_EQ(iav_change_dsp_mode(ENCODE_MODE), 0);
    dly_tsk(100);
    for (size_t i = again; i < board().dsp.trace().size(); ++i)
      second.push_back(board().dsp.trace()[i].code);
  });
  EXPECT_EQ(first, (std::vector<uint32_t>{0x1006, 0x1009, 0x3001}))
      << "the reset, then the built queue: its chip select and the preprocessing";
  EXPECT_EQ(second, (std::vector<uint32_t>{0x1006}));
}

// A switch while encoding is refused (checked from a task the flows cannot interrupt).
TEST(DspBoot, SwitchWhileEncodingIsRefused) {
  static int result = 0;
  auto r = ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    const T_CTSK t = ktest::task(
        [](VP_INT) {
          iav_encode_msg_rw()->state = ENC_BUSY_STATE;
          result = iav_change_dsp_mode(DECODE_MODE);
          ext_tsk();
        },
        2, 0, TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&t), 0);
    dly_tsk(10);
    EXPECT_EQ(board().dsp.mode(), ENCODE_MODE);
  });
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(has(r.tap, "ERR: DSP is not in ENC_IDLE_STATE")) << r.tap;
}

TEST(DspBoot, Failures) {
  struct Case {
    const char* name;
    int flip;
    void (*fault)(sim::Dsp&);
    int boot;
    const char* line;
  } cases[] = {
      {"corrupt microcode", 0, nullptr, -1, "ERR: DSP boot time out"},
      {"never idle", -1, [](sim::Dsp& d) { d.fail_never_idle(true); }, -1, "ERR: DSP boot time out"},
  };
  for (const Case& c : cases) {
    int boot = 0;
    bool running = true;
    auto r = ktest::run([&] {
      start(c.flip);
      if (c.fault) c.fault(board().dsp);
      boot = iav_boot_dsp(ENCODE_MODE);
      running = board().dsp.running();
      EXPECT_EQ(iav_boot_rec_get()->booted, 0) << c.name;
    });
    EXPECT_EQ(boot, c.boot) << c.name;
    EXPECT_FALSE(running) << c.name;
    EXPECT_TRUE(has(r.tap, c.line)) << c.name << "\n" << r.tap;
    EXPECT_FALSE(has(r.tap, "DSP boot done")) << c.name;
  }
  // No microcode at all: the DSP is never released.
  auto r = ktest::run([] {
    systest::system_start();
    irq_table_init();
    iav_init(0xc3500000, 0x4b00000, 0x100000);
    EXPECT_EQ(iav_boot_dsp(ENCODE_MODE), -1);
    EXPECT_FALSE(board().dsp.running());
    EXPECT_TRUE(board().dsp.refusal().empty()) << "not even released";
  });
  EXPECT_TRUE(has(r.tap, "ERR: no DSP microcode, the DSP is not booted")) << r.tap;
}

TEST(DspBoot, NeverReportsTheNewMode) {
  auto r = ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    board().dsp.fail_never_new_mode(true);
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(iav_change_dsp_mode(DECODE_MODE), -1);
    EXPECT_GE(ktest::now_ms() - t0, 5000u);
    EXPECT_EQ(iav_get_dsp_op_mode(), ENCODE_MODE);
    EXPECT_EQ(dram_at<uint32_t>(DSP_INIT_DATA_ADDR)[7], ENCODE_MODE) << "the init data says so too";
    // Commands are accepted again and reach the DSP.
    const dsp_cmd_t c{0x100a, {1}};
    EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    dly_tsk(100);
    bool seen = false;
    for (const auto& e : board().dsp.trace()) seen |= e.code == 0x100a;
    EXPECT_TRUE(seen);
    EXPECT_GT(iav_state_get()->vdsp_passes, 2u);
  });
  EXPECT_TRUE(has(r.tap, "DSP change mode timeout.")) << r.tap;
}

TEST(DspBoot, HangCheckAndWakeUp) {
  uint32_t restarts = 0;
  auto r = ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(100);
    // A running DSP: it is only sent into timer mode.
    iav_check_dsp_hang();
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    // A hung one already in timer mode is left as it is.
    board().dsp.fail_hang(true);
    dly_tsk(100);
    const uint32_t before = board().vin.restarts();
    const uint32_t c0 = iav_state_get()->vdsp_count;
    dly_tsk(100);
    EXPECT_EQ(iav_state_get()->vdsp_count, c0) << "hung";
    iav_check_dsp_hang();
    restarts = board().vin.restarts() - before;
  });
  EXPECT_EQ(restarts, 1u);
  for (const char* line : {"DSP NO HANG", "force dsp to timer mode", "DSP HANG vdsp_count = ",
                           "DSP is in the TIMER MODE but dsp still hang", "VOUT0 reset, 0", "VOUT0 restart, 0"})
    EXPECT_TRUE(has(r.tap, line)) << line << "\n" << r.tap;
}

TEST(DspBoot, HangOutsideTimerModeIsWokenUp) {
  auto r = ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    board().dsp.fail_hang(true);
    dly_tsk(200);
    iav_check_dsp_hang();
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    const uint32_t c1 = iav_state_get()->vdsp_count;
    dly_tsk(100);
    EXPECT_GT(iav_state_get()->vdsp_count, c1);
  });
  for (const char* line : {"DSP HANG vdsp_count = ", "wake up dsp"})
    EXPECT_TRUE(has(r.tap, line)) << line << "\n" << r.tap;
}

TEST(DspBoot, AccessorsAcrossModes) {
  ktest::run([] {
    start();
    EXPECT_EQ(iav_get_encode_state(), ENC_UNKNOWN_STATE) << "before the first message";
    EXPECT_EQ(iav_get_decode_state(), DEC_UNKNOWN_STATE);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(100);
    uint32_t w[5] = {7, 7, 7, 7, 7};
    struct Case {
      const char* name;
      int enc, dec;  // result in ENCODE_MODE, in DECODE_MODE
      int (*get)(uint32_t* out);
    } cases[] = {
        {"latest pts", -2, 0, [](uint32_t*) { return static_cast<int>(iav_get_latest_pts() == -1 ? -2 : 0); }},
        {"decoded pics", -1, 0, [](uint32_t*) { return static_cast<int>(iav_get_decoded_pic_number()); }},
        {"pts and clock", -1, 0, [](uint32_t* o) { return iav_get_pts_and_clock(o); }},
        {"raw info", 0, -1, [](uint32_t* o) { return iav_get_raw_pic_info(o); }},
        {"raw addr", 1, 0, [](uint32_t*) { return iav_get_raw_pic_addr() == 0xdeadbeefu ? 1 : 0; }},
        {"thumbnail", 0, -1, [](uint32_t* o) { return iav_get_thumbnail_info(o); }},
        {"encode yuv", 0, -1, [](uint32_t* o) { return iav_get_encode_yuv_info(o); }},
        {"preview yuv", 0, -1, [](uint32_t* o) { return iav_get_preview_yuv_info(o); }},
        {"encode pts", 1, 0, [](uint32_t*) { return iav_get_encode_pts() ? 1 : 0; }},
        {"decode yuv", -1, 0, [](uint32_t* o) { return iav_get_decode_yuv_addr(o); }},
        {"jpeg decode", -1, 0, [](uint32_t* o) { return iav_get_jpeg_decode_info(o); }},
        {"rescale", -1, -1, [](uint32_t*) {
           uint32_t p, y, uv;
           uint16_t wd, h;
           return iav_get_jpeg_rescale_info(&p, &wd, &h, &y, &uv);
         }},
    };
    for (int mode = 0; mode < 2; ++mode) {
      if (mode == 1) {
        ASSERT_EQ(iav_change_dsp_mode(DECODE_MODE), 0);
        dly_tsk(100);
      }
      for (const Case& c : cases) {
        std::fill(std::begin(w), std::end(w), 7u);
        const int got = c.get(w);
        EXPECT_EQ(got, mode == 0 ? c.enc : c.dec) << c.name << " in mode " << mode;
        if (got < 0) {
          EXPECT_EQ(w[0], 7u) << c.name << ": refused, nothing written";
        }
      }
    }
    EXPECT_EQ(iav_get_raw_pic_addr(), 0u);
    EXPECT_EQ(iav_get_total_h264_pics(), 0u);
    EXPECT_EQ(iav_get_latest_stat_buf(), 0u);
    iav_set_cmd_window_state(0);
    iav_set_cmd_window_state(3);
    EXPECT_EQ(iav_state_get()->cmd_window, 0) << "3 does not replace 0";
  });
}

// The command window: the watchdog diverts new commands into the temporary buffer `period` ms
// after a VDSP interrupt (28 ms, and 50 ms at 15 frames a second, whose countdown is not a
// multiple of 4), and they arrive with the next batch.
TEST(DspBoot, CommandWindowWatchdog) {
  for (int period : {28, 50}) {
    std::string log;
    int frames_between = -1;
    uint64_t closed_after = 0;
    ktest::run([&] {
      start();
      ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
      if (period == 50) {
        dsp_cmd_t pre{0x3001, {}};
        reinterpret_cast<uint8_t*>(&pre)[7] = 15;
        ASSERT_EQ(iav_send_dsp_cmd(0, &pre, 64, 0), 0);
      }
      iav_set_watchdog_period(0, period);
      dly_tsk(300);
      const uint32_t c = iav_state_get()->vdsp_count;
      while (iav_state_get()->vdsp_count == c) dly_tsk(1);
      const uint64_t t0 = ktest::now_ms();
      const uint64_t f0 = board().dsp.frames();
      while (!iav_cmd_ctrl_get()->sync->to_temp && ktest::now_ms() - t0 < 100) dly_tsk(1);
      closed_after = ktest::now_ms() - t0;
      const dsp_cmd_t cmd{0x100a, {1}};
      ASSERT_EQ(iav_send_dsp_cmd(0, &cmd, 8, 0), 0);
      dly_tsk(200);
      for (const auto& e : board().dsp.trace())
        if (e.code == 0x100a) frames_between = static_cast<int>(e.frame - f0);
      const iav_msg_t* m = iav_msg_get();
      log.assign(m->base, m->count < IAV_MSG_SIZE ? m->count : IAV_MSG_SIZE);
    });
    EXPECT_NEAR(static_cast<double>(closed_after), period, 4.0) << period;
    EXPECT_TRUE(has(log, "wr to tmp 0x100a")) << period << "\n" << log;
    EXPECT_EQ(frames_between, 2) << period << ": with the next batch the DSP reads";
  }
}

// Live view twice: the same trace and the same messages, byte for byte.
TEST(DspBoot, LiveViewIsRepeatable) {
  std::string trace[2];
  uint64_t digest[2] = {};
  for (int run = 0; run < 2; ++run) {
    ktest::run(
        [&] {
          start();
          ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
          dly_tsk(60000);
          trace[run] = board().dsp.trace_text();
          digest[run] = board().dsp.message_digest();
          EXPECT_GT(board().dsp.frames(), 1700u);
        },
        120 * sim::NS_PER_S);
  }
  EXPECT_EQ(trace[0], trace[1]);
  EXPECT_EQ(digest[0], digest[1]);
}

// The DSP follows the video input: VDSP a few milliseconds after each input frame; when the
// signal is lost it enters timer mode by itself and the firmware hears of it; the video-input
// interrupt copies the input's field id into the shadow word.
TEST(DspBoot, FollowsTheVideoInputAndItsLoss) {
  static int q = 0;
  uint32_t msg[3] = {};
  auto r = ktest::run([&] {
    start();
    board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
    writel(VIN_BASE, 1u << 7);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    q = acre_mqueue(8);
    ASSERT_GT(q, 0);
    iav_set_illegal_vsig_id(q);
    dly_tsk(500);
    const uint32_t vin = iav_state_get()->vin_count, vdsp = iav_state_get()->vdsp_count;
    dly_tsk(1000);
    EXPECT_NEAR(static_cast<double>(iav_state_get()->vin_count - vin), 30.0, 1.0);
    EXPECT_NEAR(static_cast<double>(iav_state_get()->vdsp_count - vdsp), 30.0, 1.0);
    EXPECT_EQ(iav_get_encode_op_mode(), VIDEO_MODE);
    board().vin.set_signal(false);
    dly_tsk(300);
    EXPECT_EQ(iav_get_encode_op_mode(), TIMER_MODE);
    EXPECT_EQ(prcv_mqueue(q, &msg[0], &msg[1], &msg[2]), 0);
    const uint32_t c = iav_state_get()->vdsp_count;
    dly_tsk(300);
    EXPECT_GT(iav_state_get()->vdsp_count, c + 6) << "on the DSP's own timer";
    EXPECT_EQ(readl(VIN_BASE + 8) & 0x40, 0u) << "no field id without a signal";
    board().vin.set_signal(true);
    const uint32_t v = iav_state_get()->vin_count;
    dly_tsk(300);
    EXPECT_GT(iav_state_get()->vin_count, v + 6);
    // The interrupt comes at the start of a frame, when the field id reads 1.
    EXPECT_EQ(dram_at<uint32_t>(iav_dsp_mem_get()->vin_shadow)[0], 0x40u);
  });
  EXPECT_EQ(msg[0], 0x50000041u);
  EXPECT_TRUE(has(r.tap, "Illegal signal detected by DSP. Enter TIMER_MODE automatically.")) << r.tap;
}

// The trace as the run option keeps it: the same lines in the file.
TEST(DspBoot, TraceFile) {
  const std::string path = ::testing::TempDir() + "dsp_trace_" + std::to_string(::getpid()) + ".txt";
  std::remove(path.c_str());
  std::string text;
  ktest::run([&] {
    board().dsp.set_trace_file(path);
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    ASSERT_EQ(iav_change_dsp_mode(DECODE_MODE), 0);
    text = board().dsp.trace_text();
    board().dsp.set_trace_file("");
  });
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string file;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(file, text);
  EXPECT_TRUE(has(file, "batch 0x1006 reset_operation")) << file;
  std::remove(path.c_str());
}

// Objects bound in their roles reach the message records the DSP side keeps.
TEST(DspBoot, ObjectsBoundOnTheDspSide) {
  ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    const uint32_t stat = iavobj_create(0x10000, 0x100);
    const uint32_t video = iavobj_create(0x40000, 0x1000);
    ASSERT_NE(stat, 0u);
    ASSERT_NE(video, 0u);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_STAT_6, stat), 0);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, video), 0);
    EXPECT_EQ(iav_get_latest_stat_buf(), iavobj_get_bits_base(stat));
    EXPECT_EQ(iav_encode_msg_get()->aaa_data_size, 0xa00u);
    EXPECT_EQ(iav_state_get()->obj_id[IAV_OBJ_VIDEO_ENC], video);
    ASSERT_EQ(iav_change_dsp_mode(DECODE_MODE), 0);
    const uint32_t dec = iavobj_create(0x40000, 0x1000);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, dec), 0);
    EXPECT_EQ(iav_decode_msg_get()->h264_bits_fifo, iavobj_get_bits_base(dec));
    EXPECT_EQ(iav_decode_msg_get()->bits_fifo_length, 0x40000u);
  });
}

TEST(DspBoot, IntoDecodeModeThenChipSelect) {
  std::string t;
  auto r = ktest::run([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
    EXPECT_EQ(iav_get_decode_state(), DEC_IDLE_STATE);
    dly_tsk(100);
    EXPECT_GT(iav_state_get()->vout_passes, 3u) << "paced by the video output";
    EXPECT_EQ(iav_state_get()->vdsp_count, 0u);
    t = board().dsp.trace_text();
  });
  EXPECT_TRUE(has(r.tap, "DSP boot done in DECODE_MODE")) << r.tap;
  EXPECT_TRUE(has(t, "batch 0x1009 chip_select")) << t;
}

// Suspend and resume stop and restart the frames; a stop resets the DSP and the restart releases
// it again in the mode it had.
TEST(DspBoot, SuspendResumeStopRestart) {
  auto r = ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(100);
    iav_suspend_dsp();
    EXPECT_TRUE(board().dsp.suspended());
    uint32_t c = iav_state_get()->vdsp_count;
    dly_tsk(200);
    EXPECT_EQ(iav_state_get()->vdsp_count, c);
    iav_resume_dsp();
    dly_tsk(200);
    EXPECT_GT(iav_state_get()->vdsp_count, c + 4);
    iav_dsp_stop_reset();
    EXPECT_FALSE(board().dsp.running());
    EXPECT_EQ(iav_get_dsp_op_mode(), UNKNOWN_MODE);
    EXPECT_EQ(iav_state_get()->vdsp_count, 0u);
    dly_tsk(100);
    EXPECT_EQ(iav_state_get()->vdsp_count, 0u);
    iav_dsp_restart();
    EXPECT_TRUE(board().dsp.running());
    EXPECT_EQ(iav_get_dsp_op_mode(), ENCODE_MODE);
    dly_tsk(200);
    EXPECT_GT(iav_state_get()->vdsp_passes, 4u);
    EXPECT_EQ(iav_get_encode_state(), ENC_IDLE_STATE);
    iav_dsp_hw_reset();
    EXPECT_FALSE(board().dsp.running());
  });
  EXPECT_TRUE(has(r.tap, "suspend DSP")) << r.tap;
  EXPECT_TRUE(has(r.tap, "resume DSP")) << r.tap;
}

// One interrupt the DSP never raises: its frame and message happen, the firmware misses one.
TEST(DspBoot, DroppedInterrupt) {
  ktest::run([] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(100);
    const uint64_t f0 = board().dsp.frames();
    const uint32_t v0 = iav_state_get()->vdsp_count;
    board().dsp.drop_next_interrupt();
    dly_tsk(200);
    EXPECT_EQ((board().dsp.frames() - f0) - (iav_state_get()->vdsp_count - v0), 1u);
  });
}

}  // namespace
