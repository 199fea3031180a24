// The storage monitor on the full image, with a card filled by mcopy to just above the limit and
// a stand-in recorder installed through AMP_recorder_cmd: the running-out report against the
// free space, the asynchronous stream's held bytes and the DSP's, once per validate or at every
// pass, the post-processing slots, and the remaining-time estimate at a steady write rate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "printk.h"
#include "tools.h"

using mwrig::MiB;
using mwrig::W;

namespace {

constexpr int ASYNC_ID = 2;
constexpr int32_t LIMIT_KB = 12288;  // the reserve of 10240 KiB and 2048 KiB held in memory

uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

// ---- the stand-ins ----

struct Seen {
  std::vector<uint64_t> reports;  // when the recorder heard 0xBA001086
  int other_words = 0;
  int slot0 = 0, slot1 = 0, slot2 = 0;
} seen;

constexpr MW_MODULE_DESC STAND_IN_RECORDER{
    [] { return 0; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](uint32_t cmd, uintptr_t, uintptr_t) {
      if (cmd == RECORDER_STORAGE_LOW) {
        seen.reports.push_back(now_ms());
      } else {
        ++seen.other_words;
      }
      return 0;
    },
    nullptr,
};
constexpr preview_proc_t PROC0{[] { ++seen.slot0; }};
constexpr preview_proc_t PROC1{[] { ++seen.slot1; }};
constexpr preview_proc_t PROC2{[] { ++seen.slot2; }};

using mwrig::Stream;

// The card: free space 2048 KiB above the limit once filled.
struct FilledCard {
  fstest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  FilledCard() {
    img = dir.file("card.img");
    mwrig::make_card(img, 96 * MiB);
    const uint64_t free_bytes = mwrig::mdir_free_bytes(img);
    const uint64_t keep = (LIMIT_KB + 2048) * 1024ull;
    fstest::must("head -c " + std::to_string(free_bytes - keep) + " /dev/zero > " +
                 dir.file("fill") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " " +
                 dir.file("fill") + " ::FILL.BIN");
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
};

int32_t free_kb() { return AMP_system_cmd(0xB0000075, 'D', 0); }

struct Writer {
  FF_FILE* f = nullptr;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(256 * 1024, 0x5a);
  Writer() { f = ff_fopen(W(u"D:\\MOVIE.BIN"), W(u"w")); }
  void write() { ff_fwrite(chunk.data(), 1, static_cast<uint32_t>(chunk.size()), f); }
  ~Writer() { ff_fclose(f); }
};

TEST(StorageMonitor, ReportsOnceThenEveryPassWithHeldBytes) {
  FilledCard card;
  seen = Seen{};
  int32_t mon = -1, unsaved = 0, third = 0, slot_a = -1, slot_b = -1;
  uint64_t t_valid = 0;
  std::vector<int32_t> free_after;  // free space after each write (the next pass sees it)
  std::vector<uint64_t> write_at;
  size_t reports_once = 0, reports_revalid = 0, reports_every = 0, reports_dsp_err = 0,
         reports_no_stream = 0;
  size_t below_passes_every = 0;
  int slot1_before_enable = -1, slot1_phase1 = 0, slot0_calls = 0;
  uint32_t remain = 0;
  double remain_truth = 0;
  std::string tap;
  ASSERT_TRUE(card.rig->on_task(
      [&] {
        const int32_t root = 3;
        mw_set_root_drive(&root);
        ASSERT_EQ(AMP_recorder_cmd(0xBA001001, reinterpret_cast<uintptr_t>(&STAND_IN_RECORDER), 0),
                  0);
        mon = mw_monitor_ids[MW_MON_ROW_STORAGE];
        ASSERT_GE(mon, 0) << "registered at start-up";
        ASSERT_EQ(mw_monitor_set_param(mon, MW_MON_PARAM_PERIOD, 1000), 0);
        // Post-processing: two slots, the second enabled only later.
        slot_a =
            mw_monitor_func(mon, MW_MON_POSTPROC_REGISTER, reinterpret_cast<uintptr_t>(&PROC0));
        slot_b = qova_preview_proc_register(&PROC1);
        third = qova_preview_proc_register(&PROC2);
        // 2048 KiB held in the asynchronous stream: its writer is kept from running.
        const STREAM_DESC* ad = nullptr;
        AMP_stream_cmd(MW_STREAM_GET_DESC, ASYNC_ID, reinterpret_cast<uintptr_t>(&ad));
        ad->set_param(nullptr, MW_STREAM_BUF_SIZE, 0x300000);
        Stream held(ASYNC_ID);
        ASSERT_EQ(held.d->open(held.ctx, u"D:\\HELD.BIN", u"w"), 0);
        const ID writer = mw_async_stream_task(held.ctx);
        ASSERT_EQ(sus_tsk(writer), E_OK);
        std::vector<uint8_t> data(128 * 1024, 0x33);
        for (int i = 0; i < 16; ++i)
          ASSERT_EQ(held.d->write(held.ctx, static_cast<int32_t>(data.size()), data.data()),
                    131072);
        unsaved = AMP_stream_cmd(MW_STREAM_UNSAVED, ASYNC_ID, 0);

        Writer movie;
        const storagemon_valid_t v{10240, 0, ASYNC_ID};
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&v)), 0);
        t_valid = now_ms();
        // One write of 256 KiB half-way between passes: 1 s per 256 KiB.
        dly_tsk(500);
        for (int i = 0; i < 12; ++i) {
          movie.write();
          free_after.push_back(free_kb());
          write_at.push_back(now_ms());
          if (i == 5) {
            // The last pass saw the free space after write 4; the truth from there: seconds
            // until it meets the limit at 256 KiB a second.
            uint32_t r = 0;
            mw_monitor_get_param(mon, MW_MON_PARAM_REMAIN_TIME, &r);
            remain = r;
            remain_truth = (free_after[4] - LIMIT_KB) / 256.0;
          }
          if (i == 9) {
            const storagemon_slot_t s{1, 1};
            slot1_before_enable = seen.slot1;
            mw_monitor_func(mon, MW_MON_POSTPROC_ENABLE, reinterpret_cast<uintptr_t>(&s));
          }
          dly_tsk(1000);
        }
        slot1_phase1 = seen.slot1;
        reports_once = seen.reports.size();
        slot0_calls = seen.slot0;
        // A new validate reports once more.
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_INVALIDATE, 0), 0);
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&v)), 0);
        dly_tsk(3500);
        reports_revalid = seen.reports.size() - reports_once;
        // Every pass in report mode 0xFF.
        ASSERT_EQ(mw_monitor_set_param(mon, MW_MON_PARAM_REPORT_EVERY, 1), 0);
        const size_t before_every = seen.reports.size();
        const int slot1_before_every = seen.slot1;
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_INVALIDATE, 0), 0);
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&v)), 0);
        dly_tsk(3500);
        reports_every = seen.reports.size() - before_every;
        below_passes_every = static_cast<size_t>(seen.slot1 - slot1_before_every);
        // The DSP's count asked for while it has no encoder: its error suppresses the report.
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_INVALIDATE, 0), 0);
        const size_t before_err = seen.reports.size();
        const storagemon_valid_t dsp{10240, 1, ASYNC_ID};
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&dsp)), 0);
        dly_tsk(2500);
        reports_dsp_err = seen.reports.size() - before_err;
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_INVALIDATE, 0), 0);
        // No asynchronous stream (id -1): its error answer counts as nothing held, so a reserve
        // 1 KiB above the free space is short by exactly that.
        const size_t before_none = seen.reports.size();
        const storagemon_valid_t none{static_cast<uint32_t>(free_kb() + 1), 0, -1};
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_VALIDATE, reinterpret_cast<uintptr_t>(&none)), 0);
        dly_tsk(1500);
        reports_no_stream = seen.reports.size() - before_none;
        ASSERT_EQ(mw_monitor_func(mon, MW_MON_INVALIDATE, 0), 0);
        ASSERT_EQ(rsm_tsk(writer), E_OK);
        EXPECT_EQ(held.d->close(held.ctx), 0);
      },
      600 * sim::NS_PER_S));
  tap = card.rig->board().log_tap();
  EXPECT_EQ(unsaved, 2048 * 1024);
  EXPECT_EQ(slot_a, 0);
  EXPECT_EQ(slot_b, 1);
  EXPECT_EQ(third, -1);
  EXPECT_NE(tap.find("qova_preview_proc_register: too many postproc functions."),
            std::string::npos);
  EXPECT_NE(tap.find("G_storagemon.reservspace 10240"), std::string::npos);
  // The pass at t_valid + k s sees the free space after write k - 1: the first below the limit
  // brings the one report.
  size_t first_below = 0;
  while (first_below < free_after.size() && free_after[first_below] >= LIMIT_KB) ++first_below;
  ASSERT_GT(first_below, 0u) << "the card starts above the limit";
  ASSERT_LT(first_below, free_after.size() - 2);
  ASSERT_EQ(reports_once, 1u) << tap;
  EXPECT_GT(seen.reports[0], write_at[first_below]);
  EXPECT_LT(seen.reports[0], write_at[first_below + 1]);
  EXPECT_LT(seen.reports[0] - t_valid, 1000 * (first_below + 2));
  EXPECT_NE(tap.find("STORAGE_MON: The memory space is running out!"), std::string::npos);
  EXPECT_NE(tap.find("Reservspace: 10240, Asyncunsaved: 2048, Unsaved: 0"), std::string::npos);
  EXPECT_EQ(reports_revalid, 1u);
  EXPECT_GE(below_passes_every, 3u) << "every pass of 3.5 s is below the limit";
  EXPECT_EQ(reports_every, below_passes_every);
  EXPECT_EQ(reports_dsp_err, 0u);
  EXPECT_GE(reports_no_stream, 1u);
  EXPECT_EQ(seen.other_words, 0);
  // Slot 0 never enabled; slot 1 called at every pass below the limit once enabled: the pass
  // that saw write 8 came before, those that saw writes 9 to 11 after.
  EXPECT_EQ(slot0_calls, 0);
  EXPECT_EQ(seen.slot0, 0);
  EXPECT_EQ(slot1_before_enable, 0);
  int below_after_enable = 0;
  for (size_t i = 9; i < free_after.size(); ++i) below_after_enable += free_after[i] < LIMIT_KB;
  EXPECT_LE(first_below, 8u);
  EXPECT_EQ(slot1_phase1, below_after_enable);
  EXPECT_EQ(seen.slot2, 0);
  EXPECT_GT(remain, 0u);
  EXPECT_NEAR(static_cast<double>(remain), remain_truth, 1.0) << "within one period";
}

}  // namespace
