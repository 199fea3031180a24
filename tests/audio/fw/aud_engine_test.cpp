// The audio framework's engine and start-up on the board: the tasks' tables, refusals, the message
// pools, the interrupt-level notices of the DMA rings, start-up under failing kernel objects and
// heaps, and the flow memory over many start and stop cycles.
#include <array>
#include <functional>
#include <utility>

#include "arch/dram.h"
#include "aud_test.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "audio/postprocess.h"
#include "mqueue.h"
#include "sysmem.h"

namespace {

using namespace audtest;
using drv::B;

void audio_up() {
  input::system_up();
  aud_init();
}

uint32_t pool_free(ID pool) {
  T_RMPL r{};
  EXPECT_EQ(ref_mpl(pool, &r), E_OK);
  return r.fmplsz;
}

aud_sm_t* sm_of(unsigned t) {
  aud_sm_t* const sms[AUD_TASKS] = {&aud_adec()->sm, &aud_aenc()->sm, &aud_ain()->sm, &aud_aout()->sm,
                                    &aud_ext()->sm};
  return sms[t];
}
uint32_t* status_of(unsigned t) {
  aud_ctx_t& c = *aud_ctx();
  uint32_t* const w[AUD_TASKS] = {&c.adec_status, &c.aenc_status, &c.ain_status, &c.aout_status,
                                  &c.ext_status};
  return w[t];
}

// The next state a definition gives, AUD_REFUSED for a refusal.
uint8_t lookup(const aud_task_def_t& d, uint8_t state, unsigned cls, unsigned ev) {
  const aud_class_table_t& t = d.cls[cls];
  if (!t.next) return state;
  if (t.events == 1) return state + ev < d.states ? t.next[state + ev] : AUD_REFUSED;
  return ev < t.events ? t.next[state * t.events + ev] : AUD_REFUSED;
}

TEST(AudioStartUp, BringsUpTasksHeapsAndClocks) {
  drv::run([] {
    input::system_up();
    const size_t mark = drv::log_mark();
    aud_init();
    const std::string log = drv::log_since(mark);
    for (const char* line : {"Global audio cachable heap is created successfully......",
                             "Global audio non-cache heap is allocated successfully......",
                             "audio tasks init done"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find("Global audio cachable heap is created successfully("), std::string::npos);
    for (unsigned i = 0; i < 22; ++i) EXPECT_GT(aud_kobj_ids()[i], 0) << i;
    for (unsigned t = 0; t < AUD_TASKS; ++t) EXPECT_GT(aud_task_ids(t)->task, 0) << t;
    for (unsigned n = 0; n < AUD_CLK_OBJS; ++n) EXPECT_NE(aud_clk_obj(n), nullptr) << n;
    const aud_ctx_t& c = *aud_ctx();
    // This board has no ROM file system: no beep clip, so no clip buffer either.
    EXPECT_EQ(c.alloc_status, AUD_ALLOC_BEEP);
    EXPECT_NE(log.find("alloc Beep Src Buf error"), std::string::npos);
    EXPECT_EQ(c.codec_work_on, 1);
    for (uint8_t* a : {c.dma_area_a, c.dma_area_b, c.dma_area_c, c.dma_area_d}) {
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(dram_phys(a) % 8, 0u);
    }
    EXPECT_EQ(c.out_enable, 1);
    EXPECT_EQ(c.enc_alloc_format, 0xFF);
    // The codec chip is left unmuted with its outputs on, the master clock at 256 x 48000.
    EXPECT_EQ(codec().reg(37), 0xC0);
    EXPECT_EQ(codec().reg(43) & 0x80, 0);
    EXPECT_EQ(get_audio_pll_freq(), 12288000u);
    EXPECT_NEAR(B().i2s.frame_hz(), 48000, 4.8);
    dly_tsk(50);
    // The volume notice at start-up was taken (and, with no transition for it yet, refused).
    EXPECT_EQ(pool_free(aud_task_ids(3)->msg_pool), AUD_MSG_POOL_SIZE);
  });
}

TEST(AudioEngine, EveryTaskFollowsItsTablesInEveryState) {
  drv::run([] {
    audio_up();
    dly_tsk(10);
    for (unsigned t = 0; t < AUD_TASKS; ++t) {
      const aud_task_def_t& d = *aud_task_def(t);
      const aud_task_ids_t& id = *aud_task_ids(t);
      const uint32_t free0 = pool_free(id.msg_pool);
      for (uint8_t s = 0; s < d.states; ++s) {
        for (unsigned cls = 0; cls < AUD_CLASSES; ++cls) {
          const unsigned events = d.cls[cls].next ? d.cls[cls].events + 1 : 1;
          for (unsigned ev = 0; ev < events; ++ev) {
            sm_of(t)->state = s;
            *status_of(t) = 0;
            aud_ctx()->out_enable = 1;
            const auto code = static_cast<uint16_t>(cls << 12 | d.number << 8 | ev);
            ASSERT_EQ(aud_send_msg(id.cmd_q, id.msg_pool, code, 0, 0), 0);
            dly_tsk(1);
            uint8_t next = lookup(d, s, cls, ev);
            const bool refused = next == AUD_REFUSED;
            if (d.number == AUD_EXT) {
              // The external codec's tick keeps states 0 to 4 as they are; the ready request
              // finds no receiver lock on this board and ends in the error state.
              if (cls == 6 && s < 5) next = s;
              if (cls == 0 && s == 1 && next == 2) next = 5;
            }
            if (d.number == AUD_ADEC) {
              // Frame consumed is a pseudo state; a start finds no chunk to match the video and
              // stays ready.
              if (next == 4) next = s;
              if (cls == 0 && s == 1 && (ev == 1 || ev == 9)) next = 1;
            }
            if (d.number == AUD_AOUT) {
              // The output's pseudo states do their work and stay; a beep without a clip is over
              // at once; a beep ring's stop returns to where the beep started.
              if (next == 5 || next == 7 || next == 8 || next == 6) next = s;
              if (s == 6 && cls == 5 && ev == 1) next = aud_aout()->beep_from;
            }
            EXPECT_EQ(sm_of(t)->state, refused ? s : next) << d.name << " " << std::hex << code;
            EXPECT_EQ(*status_of(t) & AUD_ST_REFUSED, refused ? AUD_ST_REFUSED : 0u)
                << d.name << " state " << int{s} << " code " << std::hex << code;
          }
        }
      }
      EXPECT_EQ(pool_free(id.msg_pool), free0) << d.name;
      sm_of(t)->state = 0;
    }
  });
}

// A test machine of the output task's shape with handlers that note which pair ran.
constexpr unsigned N = 13;
std::vector<unsigned> ran;
aud_sm_t test_sm;
template <size_t I>
void spy() {
  ran.push_back(I);
  // The pair (2, 5) is a pseudo state: it does its work and stays.
  if (I == 2 * N + 5) test_sm.next = 2;
}
template <size_t... I>
constexpr std::array<aud_handler_t, sizeof...(I)> spies(std::index_sequence<I...>) {
  return {spy<I>...};
}
constexpr auto SPIES = spies(std::make_index_sequence<N * N>{});

TEST(AudioEngine, TableDrivenLoopRunsTheHandlerOfEachPair) {
  drv::run([] {
    input::system_up();
    static std::array<uint8_t, N * 11> c0;
    static std::array<uint8_t, N * 5> c1;
    static std::array<uint8_t, N> c6;
    for (unsigned i = 0; i < c0.size(); ++i) c0[i] = i % 7 == 3 ? AUD_REFUSED : (i * 5 + 1) % N;
    for (unsigned i = 0; i < c1.size(); ++i) c1[i] = i % 4 == 0 ? AUD_REFUSED : (i * 3) % N;
    for (unsigned i = 0; i < c6.size(); ++i) c6[i] = (i + 2) % N;
    static const aud_task_def_t def{"test", 4, N,
                                    {{c0.data(), 11}, {c1.data(), 5}, {}, {}, {}, {}, {c6.data(), 1}},
                                    SPIES.data(), nullptr, 0};
    static VP_INT qarea[AUD_CMDQ_ENTRIES];
    static uint8_t parea[AUD_MSG_POOL_AREA];
    const T_CDTQ cq{0, AUD_CMDQ_ENTRIES, qarea};
    const T_CMPL cp{0, AUD_MSG_POOL_SIZE, parea};
    aud_task_ids_t id{-1, static_cast<int16_t>(acre_dtq(&cq)), static_cast<int16_t>(acre_mpl(&cp)),
                      -1, -1, -1, -1, -1};
    ASSERT_GT(id.cmd_q, 0);
    ASSERT_GT(id.msg_pool, 0);
    const uint32_t free0 = pool_free(id.msg_pool);
    uint32_t status = 0;
    aud_task_run_t run{&def, &test_sm, &id, &status, nullptr, nullptr, nullptr, nullptr};
    for (uint8_t s = 0; s < N; ++s) {
      for (unsigned cls : {0u, 1u, 2u, 6u}) {
        // One event past each table: refused as well.
        const unsigned events = cls == 0 ? 12 : cls == 1 ? 6 : 1;
        for (unsigned ev = 0; ev < events; ++ev) {
          test_sm.state = s;
          status = 0;
          ran.clear();
          const auto code = static_cast<uint16_t>(cls << 12 | 4 << 8 | ev);
          ASSERT_EQ(aud_send_msg(id.cmd_q, id.msg_pool, code, 7, 9), 0);
          aud_task_step(&run);
          const uint8_t next = lookup(def, s, cls, ev);
          const std::string at = "state " + std::to_string(s) + " code " + std::to_string(code);
          if (next == AUD_REFUSED) {
            EXPECT_EQ(status, AUD_ST_REFUSED) << at;
            EXPECT_TRUE(ran.empty()) << at;
            EXPECT_EQ(test_sm.state, s) << at;
          } else {
            EXPECT_EQ(status, 0u) << at;
            EXPECT_EQ(ran, std::vector<unsigned>{s * N + next}) << at;
            EXPECT_EQ(test_sm.state, s == 2 && next == 5 ? 2 : next) << at;
          }
          EXPECT_EQ(run.msg ? run.msg->param2 : 9u, 9u);
        }
      }
    }
    EXPECT_EQ(pool_free(id.msg_pool), free0) << "every block went back";
    // A full pool (here one of 16 blocks, fewer than the queue holds): the error, -1, nothing
    // posted.
    static uint8_t small[0x100];
    const T_CMPL cs{0, sizeof small, small};
    const ID small_pool = acre_mpl(&cs);
    ASSERT_GT(small_pool, 0);
    const size_t mark = drv::log_mark();
    int posted = 0;
    while (aud_send_msg(id.cmd_q, static_cast<int16_t>(small_pool), 0x400, 0, 0) == 0) ++posted;
    EXPECT_EQ(posted, 16);
    EXPECT_EQ(drv::count(drv::log_since(mark), "Send Audio message Error"), 1u);
    VP_INT w = 0;
    int queued = 0;
    while (prcv_dtq(id.cmd_q, &w) == E_OK) {
      ++queued;
      rel_mpl(small_pool, reinterpret_cast<VP>(w));
    }
    EXPECT_EQ(queued, posted);
  });
}

TEST(AudioEngine, PlaybackBlocksOfOnePollKeepTheirOwnRingIndex) {
  drv::run([] {
    audio_up();
    dly_tsk(10);
    // 256 frames a block (5.3 ms): two blocks now and then finish within one 10 ms poll.
    constexpr uint32_t BYTES = 256 * 8;
    auto* desc = reinterpret_cast<aud_dma_desc_t*>(nc_block(AUD_RING_DESCS * sizeof(aud_dma_desc_t)));
    auto* status = reinterpret_cast<uint32_t*>(nc_block(AUD_RING_DESCS * 4));
    uint8_t* buf = nc_block(BYTES);
    for (uint32_t i = 0; i < AUD_RING_DESCS; ++i) {
      status[i] = 0;
      desc[i] = aud_dma_desc_t{dram_phys(buf), I2S_TX_FIFO, dram_phys(&desc[(i + 1) % AUD_RING_DESCS]),
                               dram_phys(&status[i]), BYTES, AUD_DMA_CTL_PLAYBACK};
    }
    // The notices go to a queue nobody reads, so that each can be looked at.
    static VP_INT qarea[AUD_CMDQ_ENTRIES];
    const T_CDTQ cq{0, AUD_CMDQ_ENTRIES, qarea};
    aud_task_ids_t& out = *aud_task_ids(3);
    const int16_t real_q = out.cmd_q;
    out.cmd_q = static_cast<int16_t>(acre_dtq(&cq));
    i2s_tx_enable();
    aud_clk_watch_on(0);
    ASSERT_EQ(aud_dma_start_out(desc, AUD_RING_DESCS, nullptr, 0), 0);
    dly_tsk(100);
    aud_dma_stop_out();
    dly_tsk(60);
    std::vector<uint32_t> indexes;
    bool stopped = false;
    VP_INT w = 0;
    while (prcv_dtq(out.cmd_q, &w) == E_OK) {
      const auto* m = reinterpret_cast<const audio_msg_t*>(w);
      EXPECT_TRUE(aud_is_static_msg(m));
      EXPECT_FALSE(stopped) << "nothing after the stop notice";
      if (m->code == 0x5401) stopped = true;
      else if (m->code == 0x5400) indexes.push_back(m->param1);
      else ADD_FAILURE() << std::hex << m->code;
    }
    EXPECT_TRUE(stopped);
    ASSERT_GE(indexes.size(), 18u);
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], i % AUD_RING_DESCS) << i;
    EXPECT_EQ(aud_clk_obj(0)->watch, 0u);
    // Through the output task itself: notices from the slots never touch its pool.
    out.cmd_q = real_q;
    const uint32_t free0 = pool_free(out.msg_pool);
    for (uint32_t i = 0; i < AUD_RING_DESCS; ++i) desc[i].attr = AUD_DMA_CTL_PLAYBACK;
    aud_clk_watch_on(0);
    ASSERT_EQ(aud_dma_start_out(desc, AUD_RING_DESCS, nullptr, 0), 0);
    dly_tsk(100);
    aud_dma_stop_out();
    dly_tsk(60);
    EXPECT_EQ(pool_free(out.msg_pool), free0);
    EXPECT_NE(aud_ctx()->aout_status & AUD_ST_REFUSED, 0u);
    // A notice the input task posts itself comes from its pool and goes back there.
    const aud_task_ids_t& in = *aud_task_ids(2);
    const uint32_t in_free = pool_free(in.msg_pool);
    ASSERT_EQ(aud_send_msg(in.cmd_q, in.msg_pool, 0x5300, 0, 0), 0);
    EXPECT_LT(pool_free(in.msg_pool), in_free);
    dly_tsk(5);
    EXPECT_EQ(pool_free(in.msg_pool), in_free);
  });
}

// Start-up with one kind of kernel object or heap running out: every case completes, sets what
// it must and touches no null block.
struct Starve {
  const char* what;
  std::function<void()> take;  // leaves the shortage
  const char* says;            // a line start-up prints (null: none)
  uint32_t alloc_bits;
};

template <class Make>
void exhaust_leaving(unsigned leave, Make make, ER (*del)(ID)) {
  std::vector<ID> got;
  for (;;) {
    const ER_ID id = make();
    if (id <= 0) break;
    got.push_back(id);
  }
  for (unsigned i = 0; i < leave && !got.empty(); ++i) {
    del(got.back());
    got.pop_back();
  }
}

void drain_pool(ID pool) {
  for (UINT size = 1u << 24; size >= 16; size /= 2) {
    VP b = nullptr;
    while (pget_mpl(pool, size, &b) == E_OK) {
    }
  }
}

uint8_t spare_area[64];
void noop_cyc(VP_INT) {}
void idle_task(VP_INT) {}

TEST(AudioStartUp, EachShortageIsSurvived) {
  const Starve cases[] = {
      {"data queues", [] { exhaust_leaving(0, [] { const T_CDTQ c{0, 0, nullptr}; return acre_dtq(&c); }, del_dtq); },
       nullptr, 0},
      {"frame queues", [] { exhaust_leaving(5, [] { const T_CDTQ c{0, 0, nullptr}; return acre_dtq(&c); }, del_dtq); },
       nullptr, 0},
      {"message pools and heaps",
       [] { exhaust_leaving(0, [] { const T_CMPL c{0, 16, spare_area}; return acre_mpl(&c); }, del_mpl); },
       "Global audio cachable heap creation fiailed ......", AUD_ALLOC_AREA},
      {"the heaps' pools",
       [] { exhaust_leaving(7, [] { const T_CMPL c{0, 16, spare_area}; return acre_mpl(&c); }, del_mpl); },
       "Global audio non-cache heap creation fiailed ......", AUD_ALLOC_AREA},
      {"cached memory", [] { drain_pool(HEAP_MPLID); }, "Global audio cachable heap creation fiailed ......",
       AUD_ALLOC_AREA},
      {"non-cached memory", [] { drain_pool(NC_HEAP_MPLID); },
       "Global audio non-cache heap allocation fiailed ......", AUD_ALLOC_AREA},
      {"mutexes", [] { exhaust_leaving(0, [] { const T_CMTX c{0, 2}; return acre_mtx(&c); }, del_mtx); }, nullptr, 0},
      {"event flags", [] { exhaust_leaving(0, [] { const T_CFLG c{0, 0}; return acre_flg(&c); }, del_flg); },
       "BEEP FLAG Error", 0},
      {"semaphores", [] { exhaust_leaving(0, [] { const T_CSEM c{0, 0, 1}; return acre_sem(&c); }, del_sem); },
       "AUDIO WAND Error", 0},
      {"tasks", [] { exhaust_leaving(2, [] { const T_CTSK t = ktest::task(idle_task, 100); return acre_tsk(&t); }, del_tsk); },
       nullptr, 0},
      {"cyclic handlers",
       [] { exhaust_leaving(3, [] { const T_CCYC c{0, 0, noop_cyc, 1000, 0}; return acre_cyc(&c); }, del_cyc); },
       "Create audio clock objects fail!", 0},
  };
  for (const Starve& c : cases) {
    SCOPED_TRACE(c.what);
    drv::run([&] {
      input::system_up();
      c.take();
      const size_t mark = drv::log_mark();
      aud_init();
      const std::string log = drv::log_since(mark);
      EXPECT_NE(log.find("audio tasks init done"), std::string::npos);
      if (c.says) {
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
      }
      EXPECT_EQ(aud_ctx()->alloc_status & c.alloc_bits, c.alloc_bits);
      // The framework keeps going: flows ask for memory, messages are sent, the clocks tick.
      aud_adec()->samples_per_frame = 1024;
      aud_aout()->samples_per_frame = 1024;
      aud_alloc_dec_flow_mem();
      aud_alloc_enc_flow_mem();
      aud_alloc_beep_flow_mem();
      aud_set_output_volume(10);
      aud_adda_mute();
      aud_clk_watch_on(0);
      dly_tsk(50);
      aud_free_dec_flow_mem();
      aud_free_enc_flow_mem();
      aud_free_beep_flow_mem();
    });
  }
}

TEST(AudioFlowMemory, StartsAndStopsReturnTheHeapsToTheirBaseline) {
  drv::run([] {
    audio_up();
    aud_ctx_t& c = *aud_ctx();
    const uint32_t heap0 = pool_free(c.heap_id), nc0 = pool_free(NC_HEAP_MPLID);
    // A second decode allocation takes nothing; an encode release with nothing held says so.
    aud_adec()->samples_per_frame = 1024;
    aud_adec()->out_channels = 2;
    aud_aout()->samples_per_frame = 1023;
    const size_t mark = drv::log_mark();
    ASSERT_EQ(aud_alloc_dec_flow_mem(), 0);
    EXPECT_EQ(aud_aout()->odd_frame, 1);
    const uint32_t after_one = pool_free(c.heap_id);
    // Ring: 16 frames of 4 x 1024 x 2 bytes; playback: 16 x (72 + 4 x 1024 x 2): the odd length
    // is sized as the next even one, each stereo word taking two 24-bit slots on the port; bits
    // 8192; each block with its 4-byte header, rounded to words.
    EXPECT_EQ(heap0 - after_one,
              (16u * 4 * 1024 * 2 + 4) + (16u * (72 + 4 * 1024 * 2) + 4) + (8192 + 4));
    ASSERT_EQ(aud_alloc_dec_flow_mem(), 0);
    EXPECT_EQ(pool_free(c.heap_id), after_one);
    aud_free_dec_flow_mem();
    aud_free_enc_flow_mem();
    const std::string log = drv::log_since(mark);
    EXPECT_NE(log.find("audio decode flow mem had been allocated"), std::string::npos);
    EXPECT_NE(log.find("audio encode flow mem had been released"), std::string::npos);
    EXPECT_EQ(pool_free(c.heap_id), heap0);
    // Many cycles with format and size changes, in mixed orders.
    for (unsigned i = 0; i < 60; ++i) {
      aud_adec()->samples_per_frame = static_cast<uint16_t>(1024 + i % 3);
      aud_aout()->samples_per_frame = static_cast<uint16_t>(1024 + i % 2);
      aud_aenc()->channels = static_cast<uint8_t>(1 + i % 2);
      aud_aenc()->samples_per_frame = 1024;
      aud_ain()->dma_slots = 2;
      aud_ain()->block_len = static_cast<uint16_t>(256 + i);
      aud_ain()->drift_margin = 8;
      c.enc_format = i % 3 == 0 ? 0x50 : 0x10;
      aud_beep()->ring_mode = i % 2;
      aud_beep()->samples_per_block = 128;
      aud_ext()->blocks = 4 + i % 3;
      aud_ext()->frames_per_block = 64;
      EXPECT_EQ(aud_alloc_enc_flow_mem(), 0) << i;
      EXPECT_EQ(aud_alloc_dec_flow_mem(), 0) << i;
      EXPECT_EQ(aud_alloc_beep_flow_mem(), 0) << i;
      EXPECT_EQ(aud_alloc_ext_flow_mem(), 0) << i;
      if (i % 4 == 1) {
        // A new format while the old memory is held: the old blocks go back first.
        c.enc_format = 0x20;
        EXPECT_EQ(aud_alloc_enc_flow_mem(), 0) << i;
      }
      if (i % 2) aud_alloc_ext_flow_mem();
      aud_free_beep_flow_mem();
      aud_free_dec_flow_mem();
      if (i % 5 != 4) aud_free_enc_flow_mem();
      aud_free_ext_flow_mem();
      if (i % 5 == 4) aud_free_enc_flow_mem();
    }
    EXPECT_EQ(pool_free(c.heap_id), heap0);
    EXPECT_EQ(pool_free(NC_HEAP_MPLID), nc0);
    EXPECT_EQ(c.alloc_status, AUD_ALLOC_BEEP) << "only the clip buffer this board has no clips for";
    EXPECT_EQ(c.ext_status, 0u);
  });
}

// The playback side's calls while nothing plays: the decoder's notices reach the player's queue,
// the middleware's flag word, the played time (halved with the extra-channel slot modes), the
// output control's message, refused beeps and a beep wait that finds nothing beeping.
TEST(AudioPlaybackCalls, NoticesFlagsTimeAndBeepsWhileNothingPlays) {
  drv::run([] {
    audio_up();
    const int q = acre_mqueue(8);
    ASSERT_GT(q, 0);
    EXPECT_EQ(aud_set_adec_notify_queue(q), q);
    aud_adec_notify();
    aud_adec_notify();
    for (int i = 0; i < 2; ++i) {
      uint32_t a = 0, b = 1, c = 1;
      ASSERT_EQ(prcv_mqueue(q, &a, &b, &c), E_OK) << i;
      EXPECT_EQ(a, 0x50000024u);
      EXPECT_EQ(b, 0u);
      EXPECT_EQ(c, 0u);
    }
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_NE(prcv_mqueue(q, &a, &b, &c), E_OK);

    aud_dec_flag_set();
    EXPECT_EQ(aud_adec()->mw_flag, 1u);
    aud_dec_flag_clear();
    EXPECT_EQ(aud_adec()->mw_flag, 0u);

    uint32_t ms = 1;
    aud_set_i2s_slot_mode(0);
    aud_get_play_time_ms(&ms);
    EXPECT_EQ(ms, 0u) << "nothing played";
    aud_aout()->time_ms = 3000;
    aud_get_play_time_ms(&ms);
    EXPECT_EQ(ms, 3000u);
    aud_set_i2s_slot_mode(2);
    aud_get_play_time_ms(&ms);
    EXPECT_EQ(ms, 1500u);
    aud_aout()->time_ms = 0;
    aud_set_i2s_slot_mode(0);

    // The output task takes the control's message: stage 0 on with its parameter (argument - 1),
    // the output still idle; a zero argument sends nothing.
    dly_tsk(10);
    uint32_t& st = aud_ctx()->aout_status;
    st = 0;
    postproc_config.stage_mask = postproc_config.applied_mask = 0;
    aud_output_ctl(0);
    dly_tsk(10);
    EXPECT_EQ(postproc_config.stage_mask, 0u);
    aud_output_ctl(9);
    dly_tsk(10);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(postproc_config.stage_mask, 1u);
    EXPECT_EQ(postproc_config.applied_mask, 1u);
    EXPECT_EQ(postproc_config.stage_param[0], 8u);
    EXPECT_EQ(aud_get_aout_state(), 0);
    EXPECT_EQ(pool_free(aud_task_ids(3)->msg_pool), AUD_MSG_POOL_SIZE);

    // No ROM file system here, so no clip buffer: there is no beep to play.
    EXPECT_EQ(aud_beep_play(2), -1);
    EXPECT_EQ(aud_beep_play_vol(2, 8), -1);
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    EXPECT_EQ(aud_wait_beep_end(), 0);
    get_tim(&t1);
    EXPECT_LE(t1.ltime - t0.ltime, 2u) << "the last beep is done and nothing is busy";
    FLGPTN f = 0;
    EXPECT_EQ(twai_flg(aud_ctx()->flag_id, 0x2, TWF_ORW, &f, 0), E_TMOUT) << "no new beeps";
    aud_aout()->beeping = 1;
    EXPECT_EQ(aud_wait_beep_end(), -1) << "an output still beeping";
    aud_aout()->beeping = 0;
    aud_notify_aout_stopped();
    EXPECT_EQ(twai_flg(aud_ctx()->flag_id, 0x2, TWF_ORW, &f, 0), E_OK);
  });
}

}  // namespace
