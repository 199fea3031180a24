// DSP command paths: ring arithmetic, delivery batches read by the DSP model, the wait above 31
// pending commands, mode-switch refusal, diversion, the hold, the default queue and the trace
// log.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "dsptest.h"

namespace {

using dsptest::cmd;
using dsptest::Pacer;

// Looks the ring up through the control block on each call. iav_cmd_ctrl_get() is null until
// iav_cmd_ring_init has succeeded, so call this only after that.
iav_cmd_ring_t* ring0() { return iav_cmd_ctrl_get()->ring; }

// The log memory comes from a system pool, so the system must be up first. A failed ASSERT here
// returns from this helper only; the calling test carries on.
void start() {
  systest::system_start();
  ASSERT_EQ(iav_msg_mem_init(), 0);
}

TEST(DspCmdRing, Arithmetic) {
  dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    iav_cmd_ring_t* r = ring0();
    // wp and rp name the last byte handled, not the next one, so an empty ring starts at 0xfff and
    // the first slot lands at offset 0. After one 128-byte slot wp is 0xfff + 0x80 = 0x107f, which
    // wraps to 0x7f, the 127 checked below.
    EXPECT_EQ(r->wp, 0xfffu);
    EXPECT_EQ(r->rp, 0xfffu);
    EXPECT_EQ(iav_cmd_ring_free(r), 4096u);
    EXPECT_EQ(iav_cmd_ring_waiting(r), 0u);

    // A 12-byte command takes a whole slot; the rest of the slot is zero, whatever was there.
    std::memset(r->data, 0xee, sizeof r->data);
    // Twelve bytes cover the command word, param[0] and param[1]. Everything from byte 12 of the
    // slot must be zeroed by the send, since the array was just filled with 0xee.
    const dsp_cmd_t c = cmd(0x1002, 0x55555555);
    ASSERT_EQ(iav_send_dsp_cmd(0, &c, 12, 0), 0);
    EXPECT_EQ(r->wp, 127u);
    EXPECT_EQ(iav_cmd_ring_free(r), 3968u);
    EXPECT_EQ(iav_cmd_ring_waiting(r), 128u);
    EXPECT_EQ(r->pending, 1u);
    dsp_cmd_t slot;
    std::memcpy(&slot, r->data, sizeof slot);
    EXPECT_EQ(slot.cmd_code, 0x1002u);
    EXPECT_EQ(slot.param[0], 0x55555555u);
    EXPECT_EQ(slot.param[1], 0x55555555u);
    for (int i = 12; i < 128; ++i) ASSERT_EQ(r->data[i], 0) << i;

    // Delivery: the counter moves, the batch holds the command, padded.
    auto* a = dram_at<dsp_cmd_area>(area);
    dsptest::tick_now(&p);
    EXPECT_EQ(a->counter, 1u);
    EXPECT_EQ(a->num_cmds, 1u);
    EXPECT_EQ(a->cmd[0].cmd_code, 0x1002u);
    EXPECT_EQ(a->cmd[0].param[3], 0u);
    EXPECT_EQ(r->rp, 127u);
    EXPECT_EQ(r->pending, 0u);
    EXPECT_EQ(iav_cmd_ring_free(r), 4096u);

    // Nothing pending: the counter still moves and the batch is empty.
    a->num_cmds = 5;
    dsptest::tick_now(&p);
    EXPECT_EQ(a->counter, 2u);
    // num_cmds was set to 5 by hand before the tick, so a zero here shows that the delivery
    // rewrites the count even when it has nothing to copy.
    EXPECT_EQ(a->num_cmds, 0u);

    // A slot that crosses the end of the data array is written and delivered in two pieces.
    r->wp = r->rp = 0xfbf;
    // With both positions at 0xfbf the ring is still empty, but the next byte is 0xfc0, only 64
    // bytes from the end. The 128-byte slot splits into 64 and 64, and wp becomes 0xfbf + 0x80 =
    // 0x103f, wrapped to 0x3f. Each word carries its own index, so word 16 (0xa0000010) must be
    // the one at offset 0.
    dsp_cmd_t big{};
    for (uint32_t i = 0; i < 32; ++i) reinterpret_cast<uint32_t*>(&big)[i] = 0xa0000000u + i;
    ASSERT_EQ(iav_send_dsp_cmd(0, &big, 128, 0), 0);
    EXPECT_EQ(r->wp, 0x3fu);
    EXPECT_EQ(iav_cmd_ring_waiting(r), 128u);
    uint32_t w;
    std::memcpy(&w, &r->data[0xfc0], 4);
    EXPECT_EQ(w, 0xa0000000u);
    std::memcpy(&w, &r->data[0], 4);
    EXPECT_EQ(w, 0xa0000010u) << "the second half starts the array";
    dsptest::tick_now(&p);
    EXPECT_EQ(std::memcmp(&a->cmd[0], &big, 128), 0);
    EXPECT_EQ(r->rp, 0x3fu);
    // Each tick adds one batch to the pacer's list, the empty one included, so three ticks give
    // three entries.
    ASSERT_EQ(p.batches.size(), 3u);
    EXPECT_EQ(p.batches[1].size(), 0u);
    EXPECT_EQ(p.reader.missed(), 0u);

    // The model notes deliveries it never saw, and a batch claiming more than the area holds.
    systest::in_isr([] {
      // These two deliveries run without the pacer reading the area. The tick that follows makes a
      // third, so the reader sees the counter jump by three and counts two as missed.
      iav_cmd_copy_ring(0);
      iav_cmd_copy_ring(0);
    });
    dsptest::tick_now(&p);
    EXPECT_EQ(p.reader.missed(), 2u);
    // Moving the counter by hand makes the reader take the area for a new batch. Its claim of 40
    // commands is cut to the 31 the area holds. The second read finds the counter unchanged and
    // returns false.
    ++a->counter;
    a->num_cmds = 40;
    std::vector<sim::dsp::Cmd> got;
    EXPECT_TRUE(p.reader.read(&got));
    EXPECT_EQ(got.size(), 31u);
    EXPECT_EQ(p.reader.oversized(), 1u);
    EXPECT_FALSE(p.reader.read(&got)) << "each batch is handed over once";

    // Commands longer than a slot, or without a command word, are refused.
    EXPECT_EQ(iav_send_dsp_cmd(0, &big, 129, 0), -1);
    EXPECT_EQ(iav_send_dsp_cmd(0, nullptr, 12, 0), -1);
    EXPECT_EQ(r->pending, 0u);
  });
}

TEST(DspCmdRing, ThirtySecondCommandWaitsForTheNextDelivery) {
  // Static, so that the task entry, a lambda without captures, can reach them.
  static uint32_t area;
  static int sent;
  auto res = dsptest::run([] {
    start();
    area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    sent = 0;
    const T_CTSK t = ktest::task(
        [](VP_INT) {
          for (uint32_t i = 0; i < 32; ++i) {
            const dsp_cmd_t c = cmd(0x3000 + i);
            EXPECT_EQ(iav_send_dsp_cmd(0, &c, 16, 0), 0);
            ++sent;
          }
        },
        ktest::ROOT_PRI - 10, 0, TA_HLNG | TA_ACT);
    // TA_ACT starts the task on creation, and its priority number is below the root's, which means
    // more urgent. It therefore runs until it blocks before the root goes on, and the counts can
    // be checked at once without a delay.
    ASSERT_GT(acre_tsk(&t), 0);
    EXPECT_EQ(sent, 31) << "the 32nd waits";
    EXPECT_EQ(ring0()->pending, 31u);
    EXPECT_EQ(ring0()->waiting, 1u);
    // The first delivery empties the ring and wakes the sender, which queues its last command too
    // late for that batch. 0x301e is the 31st command and 0x301f the 32nd, so the second batch
    // holds just the latter.
    dsptest::tick_now(&p);
    EXPECT_EQ(sent, 32);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 2u);
    EXPECT_EQ(p.batches[0].size(), 31u);
    EXPECT_EQ(p.batches[0].back(), 0x301eu);
    EXPECT_EQ(p.batches[1], std::vector<uint32_t>{0x301f});
  });
  EXPECT_NE(res.tap.find("----iav wait flg----\r\n----iav get flg----"), std::string::npos);
}

// Three senders of different priorities and a delivery every 33 ms: every command arrives once,
// in each sender's order, and no pool block is taken on the way.
TEST(DspCmdRing, RandomSendersAgainstTheModelsReader) {
  static constexpr int TASKS = 3;
  static constexpr uint32_t PER_TASK = 1200;
  static int done;
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    static Pacer* pp;
    Pacer p(area);
    pp = &p;
    done = 0;
    T_RMPL before1{}, before2{};
    // Measured before the pacer and the senders exist, so anything they took from these two pools
    // and kept would show up in the later comparison as well.
    ref_mpl(HEAP_MPLID, &before1);
    ref_mpl(NC_HEAP_MPLID, &before2);
    const ID cyc = dsptest::start_pacer(&p, 33);
    for (int k = 0; k < TASKS; ++k) {
      const T_CTSK t = ktest::task(
          [](VP_INT who) {
            // A seed of its own gives each sender a different but repeatable run of lengths and
            // pauses.
            std::mt19937 rng(static_cast<uint32_t>(who) * 7919u);
            for (uint32_t i = 0; i < PER_TASK; ++i) {
              // The sender goes in the top 8 bits and its running index in the low 24, so command
              // 5 of sender 2 is 0x02000005. This lets the check below sort a mixed batch by
              // sender.
              const dsp_cmd_t c = cmd((static_cast<uint32_t>(who) << 24) | i, i);
              // The length runs from 4 to 128 bytes in steps of 4: at least the command word, at
              // most a full slot. Longer commands would be refused.
              ASSERT_EQ(iav_send_dsp_cmd(0, &c, 4 + 4 * (rng() % 32), 0), 0);
              if (rng() % 8 == 0) dly_tsk(rng() % 20);
            }
            ++done;
          },
          20 + 10 * k, k + 1, TA_HLNG | TA_ACT);
      ASSERT_GT(acre_tsk(&t), 0);
    }
    while (done < TASKS || ring0()->pending) dly_tsk(33);
    // 70 ms spans two 33 ms periods, so the last batch has been delivered and read before the
    // pacer stops.
    dly_tsk(70);
    stp_cyc(cyc);
    T_RMPL after1{}, after2{};
    ref_mpl(HEAP_MPLID, &after1);
    ref_mpl(NC_HEAP_MPLID, &after2);
    EXPECT_EQ(after1.fmplsz, before1.fmplsz);
    EXPECT_EQ(after2.fmplsz, before2.fmplsz);

    // A sender not seen yet reads as 0, the index its first command must carry. A loss, a repeat
    // or a swap fails the comparison, and the expected index is then set from the command just
    // seen, so one lost command is reported once and not for all that follow.
    std::map<uint32_t, uint32_t> next;
    size_t total = 0;
    for (const auto& b : pp->batches) {
      EXPECT_LE(b.size(), 31u);
      for (uint32_t code : b) {
        const uint32_t who = code >> 24;
        EXPECT_EQ(code & 0xffffff, next[who]) << "task " << who;
        next[who] = (code & 0xffffff) + 1;
        ++total;
      }
    }
    EXPECT_EQ(total, size_t{TASKS} * PER_TASK);
    for (uint32_t who = 1; who <= TASKS; ++who) EXPECT_EQ(next[who], PER_TASK);
    EXPECT_EQ(pp->reader.missed(), 0u);
    EXPECT_EQ(pp->reader.oversized(), 0u);
    // 3600 commands at no more than 31 per batch need at least 117 batches.
    EXPECT_GT(pp->batches.size(), 100u);
  }, 600 * sim::NS_PER_S);
  EXPECT_NE(res.tap.find("----iav wait flg----"), std::string::npos) << "senders had to wait";
}

// Every sender waiting for space is woken by the delivery that makes room, not only the first.
TEST(DspCmdRing, OneDeliveryWakesEveryWaitingSender) {
  static int sent;
  dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    // The limit is the 31 commands the area holds, not the ring's bytes: 31 slots take 3968 of
    // 4096, so one slot's worth of space stays unused.
    for (uint32_t i = 0; i < 31; ++i) {
      const dsp_cmd_t c = cmd(0x2500 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    }
    sent = 0;
    for (int k = 0; k < 3; ++k) {
      const T_CTSK t = ktest::task(
          [](VP_INT who) {
            const dsp_cmd_t c = cmd(0x2600 + static_cast<uint32_t>(who));
            EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
            ++sent;
          },
          20 + k, k, TA_HLNG | TA_ACT);
      // Each sender runs on creation and blocks in its send. The differing priorities fix the
      // order in which they queue once woken, which is what the second batch is checked for.
      ASSERT_GT(acre_tsk(&t), 0);
    }
    EXPECT_EQ(sent, 0);
    dsptest::tick_now(&p);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(ring0()->pending, 3u);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 2u);
    EXPECT_EQ(p.batches[0].size(), 31u);
    EXPECT_EQ(p.batches[1], (std::vector<uint32_t>{0x2600, 0x2601, 0x2602}));
  });
}

// The holder skips the wait for space, yet the ring still takes no more than the area holds.
TEST(DspCmdRing, HolderCannotOverfillTheRing) {
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    const ID cyc = dsptest::start_pacer(&p, 33);
    ASSERT_EQ(iav_cmd_hold(), 0);
    for (uint32_t i = 0; i < 31; ++i) {
      const dsp_cmd_t c = cmd(0x2700 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    }
    const dsp_cmd_t c = cmd(0x27ff);
    // The holder gets an error instead of a wait: the delivery it would wait for is kept back by
    // its own hold.
    EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), -1);
    EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), -1) << "and no more after it";
    // Three delivery periods pass under the hold. After the release, 40 ms is enough for one more,
    // which must bring the 31 accepted commands and neither of the refused ones.
    dly_tsk(100);
    EXPECT_EQ(iav_cmd_release(), 0);
    dly_tsk(40);
    stp_cyc(cyc);
    size_t got = 0;
    for (const auto& b : p.batches) got += b.size();
    EXPECT_EQ(got, 31u);
    EXPECT_EQ(p.reader.oversized(), 0u);
  });
  EXPECT_NE(res.tap.find("sp_ring[0] buffer full\r\n"), std::string::npos);
}

TEST(DspCmdRing, ResetEmptiesTheRingAndRefusesUntilTheSwitchEnds) {
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    for (uint32_t i = 0; i < 3; ++i) {
      const dsp_cmd_t c = cmd(0x2000 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    }
    const dsp_cmd_t reset = cmd(0x1005);
    // The last argument marks the command that starts a switch. It throws away the three commands
    // already queued, so pending is 1 and not 4, and ordinary commands are refused from here on.
    ASSERT_EQ(iav_send_dsp_cmd(0, &reset, 8, 1), 0);
    EXPECT_EQ(ring0()->pending, 1u);
    const dsp_cmd_t later = cmd(0x2101);
    EXPECT_EQ(iav_send_dsp_cmd(0, &later, 8, 0), -1);
    iav_mode_switch_set(1);
    dsptest::tick_now(&p);
    EXPECT_EQ(iav_send_dsp_cmd(0, &later, 8, 0), -1) << "the switch is still in progress";
    // Clearing the switch flag does not reopen the ring by itself; the next delivery does. That
    // delivery has nothing to carry, hence the empty second batch.
    iav_mode_switch_set(0);
    EXPECT_EQ(iav_send_dsp_cmd(0, &later, 8, 0), -1) << "until a delivery after it";
    dsptest::tick_now(&p);
    EXPECT_EQ(iav_send_dsp_cmd(0, &later, 8, 0), 0);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 3u);
    EXPECT_EQ(p.batches[0], std::vector<uint32_t>{0x1005});
    EXPECT_TRUE(p.batches[1].empty());
    EXPECT_EQ(p.batches[2], std::vector<uint32_t>{0x2101});
  });
  EXPECT_NE(res.tap.find("Reject dsp command 0x2101 during switch mode\r\n"), std::string::npos);
}

TEST(DspCmdRing, DiversionHoldsAtMostWhatTheAreaTakes) {
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    p.enable_on_tick = true;
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 20; ++i) {
      const dsp_cmd_t c = cmd(0x2200 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
      want.push_back(c.cmd_code);
    }
    // From here sends go to the temporary buffer and the ring's count stays at 20. With 11 held,
    // 20 + 11 fills the area's 31 slots exactly, and the twelfth, 0x230b, is refused.
    iav_cmd_disable();
    for (uint32_t i = 0; i < 11; ++i) {
      const dsp_cmd_t c = cmd(0x2300 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0) << i;
      want.push_back(c.cmd_code);
    }
    const dsp_cmd_t twelfth = cmd(0x230b);
    EXPECT_EQ(iav_send_dsp_cmd(0, &twelfth, 8, 0), -1);
    EXPECT_EQ(iav_cmd_ctrl_get()->tmp->count, 11u);
    EXPECT_EQ(ring0()->pending, 20u);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 1u);
    EXPECT_EQ(p.batches[0], want) << "the held commands follow the ring's batch";
    EXPECT_EQ(iav_cmd_ctrl_get()->tmp->count, 0u);

    // The direct path writes into the area as it stands, and queues once it is full.
    auto* a = dram_at<dsp_cmd_area>(area);
    const dsp_cmd_t d = cmd(0x1111);
    // The direct path returns 0 when it wrote into the area and 1 when the command was queued
    // instead. With num_cmds lowered to 2 by hand, the next one goes to cmd[2] and raises the
    // count to 3.
    EXPECT_EQ(iav_send_dsp_cmd_direct(&d, 8), 1) << "31 listed already";
    a->num_cmds = 2;
    EXPECT_EQ(iav_send_dsp_cmd_direct(&d, 8), 0);
    EXPECT_EQ(a->num_cmds, 3u);
    EXPECT_EQ(a->cmd[2].cmd_code, 0x1111u);
  });
  EXPECT_NE(res.tap.find("ERR: temp command buffer full, cmd 0x230b is skipped\r\n"), std::string::npos);
}

// The temporary buffer is appended after commands already in the area, never beyond its 31
// slots: what does not fit goes with the next batch.
TEST(DspCmdRing, TemporaryBufferNeverOverfillsTheArea) {
  dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    Pacer p(area);
    auto* a = dram_at<dsp_cmd_area>(area);
    iav_cmd_disable();
    for (uint32_t i = 0; i < 5; ++i) {
      const dsp_cmd_t c = cmd(0x2400 + i);
      ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    }
    a->num_cmds = 29;  // written directly since the last delivery
    // With 29 listed, only slots 29 and 30 are free. They take 0x2400 and 0x2401; the other three
    // stay in the buffer, in order, for the next delivery.
    iav_cmd_copy_temp();
    EXPECT_EQ(a->num_cmds, 31u);
    EXPECT_EQ(a->cmd[30].cmd_code, 0x2401u);
    EXPECT_EQ(iav_cmd_ctrl_get()->tmp->count, 3u);
    dsptest::tick_now(&p);
    ASSERT_EQ(p.batches.size(), 1u);
    EXPECT_EQ(p.batches[0], (std::vector<uint32_t>{0x2402, 0x2403, 0x2404}));
  });
}

TEST(DspCmdRing, HoldCollectsOneBatch) {
  static ktest::Trace trace;
  static ID a_id;
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    static Pacer* pp;
    Pacer p(area);
    pp = &p;
    trace = {};
    const ID cyc = dsptest::start_pacer(&p, 33);
    const T_CTSK ta = ktest::task(
        [](VP_INT) {
          EXPECT_EQ(iav_cmd_hold(), 0);
          // Holds do not nest: a second one by the owner is refused, so a single release ends the
          // hold.
          EXPECT_EQ(iav_cmd_hold(), -1);
          trace.add("A-held");
          for (uint32_t i = 0; i < 3; ++i) {
            const dsp_cmd_t c = cmd(0x3100 + i);
            EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
            dly_tsk(40);  // deliveries pass meanwhile
          }
          trace.add("A-release");
          EXPECT_EQ(iav_cmd_release(), 0);
        },
        30, 0, TA_HLNG | TA_ACT);
    // A sends at about 0, 40 and 80 ms and releases at about 120, so at least three deliveries
    // pass while its commands are held.
    a_id = acre_tsk(&ta);
    ASSERT_GT(a_id, 0);
    dly_tsk(50);
    const T_CTSK tb = ktest::task(
        [](VP_INT) {
          EXPECT_EQ(iav_cmd_release(), 0) << "not the owner: nothing happens";
          trace.add("B-send");
          const dsp_cmd_t c = cmd(0x3200);
          // B blocks here until A releases. Being the more urgent task, it then queues its command
          // before the next delivery, so 0x3200 joins A's three in one batch.
          EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
          trace.add("B-sent");
        },
        25, 0, TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&tb), 0);
    dly_tsk(400);
    stp_cyc(cyc);
    std::vector<uint32_t> with;
    // Keeps the first batch that is not empty; those delivered during the hold carry nothing.
    for (const auto& b : pp->batches)
      if (!b.empty()) with = with.empty() ? b : with;
    EXPECT_EQ(with, (std::vector<uint32_t>{0x3100, 0x3101, 0x3102, 0x3200}));
    EXPECT_EQ(iav_cmd_ctrl_get()->hold->owner, IAV_HOLD_NOBODY);
  });
  EXPECT_EQ(trace.text, "A-held B-send A-release B-sent");
}

TEST(DspCmdQueue, DefaultQueueTakesThirtyOne) {
  auto res = dsptest::run([] {
    start();
    const uint32_t area = dsptest::new_area();
    auto* a = dram_at<dsp_cmd_area>(area);
    a->num_cmds = 7;
    // This queue writes straight into the area, without the ring. Init clears the stale count of
    // 7, and a capacity of 32 still admits only 31 commands.
    ASSERT_EQ(iav_default_cmd_init(area, 32), 0);
    EXPECT_EQ(a->num_cmds, 0u);
    for (uint32_t i = 0; i < 31; ++i) {
      const dsp_cmd_t c = cmd(0x1000 + i, 0xffffffff);
      ASSERT_EQ(iav_default_cmd_append(&c, 8), 0);
    }
    const dsp_cmd_t c = cmd(0x10ff);
    EXPECT_EQ(iav_default_cmd_append(&c, 8), -1);
    EXPECT_EQ(a->num_cmds, 31u);
    EXPECT_EQ(a->cmd[30].cmd_code, 0x101eu);
    EXPECT_EQ(a->cmd[30].param[0], 0xffffffffu);
    // Eight bytes cover the command word and param[0]; the rest of the slot is zeroed.
    EXPECT_EQ(a->cmd[30].param[1], 0u);
    // A capacity beyond the area's is held to the area.
    ASSERT_EQ(iav_default_cmd_init(area, 100), 0);
    for (uint32_t i = 0; i < 31; ++i) ASSERT_EQ(iav_default_cmd_append(&c, 8), 0);
    EXPECT_EQ(iav_default_cmd_append(&c, 8), -1);
  });
  EXPECT_NE(res.tap.find("ERR: default command is over MAX command = 31, cmd 0x10ff is skipped\r\n"),
            std::string::npos);
}

TEST(DspCmdTrace, NoLogWithoutItsMemory) {
  auto res = dsptest::run([] {
    // The shared start() is not used, because it requires the log memory that this test first
    // takes away.
    systest::system_start();
    std::vector<VP> taken;
    // Halving the size on each failure uses up the pool until not even 0x100 bytes can be had, far
    // less than the log's 0x3c00. Once the blocks are returned, the same init call succeeds.
    for (uint32_t sz = 0x10000; sz >= 0x100; sz /= 2) {
      VP b = nullptr;
      while (pget_mpl(NC_HEAP_MPLID, sz, &b) == E_OK) taken.push_back(b);
    }
    EXPECT_EQ(iav_msg_mem_init(), -1);
    EXPECT_EQ(iav_cmd_trace(1, 0, "lost"), -1);
    for (VP b : taken) rel_mpl(NC_HEAP_MPLID, b);
    EXPECT_EQ(iav_msg_mem_init(), 0);
    EXPECT_EQ(iav_cmd_trace(1, 0, "kept"), 0);
    EXPECT_EQ(std::string(iav_msg_get()->base, 5), "kept\n");
  });
  EXPECT_NE(res.tap.find("loacte 0x3c00 byte non-cache memory for iav msg failed\r\n"), std::string::npos);
  EXPECT_NE(res.tap.find("iav_msg.base at 0x"), std::string::npos);
}

TEST(DspCmdTrace, LogWrapsAtItsLastByte) {
  dsptest::run([] {
    systest::system_start();
    EXPECT_EQ(iav_cmd_trace(1, 0, "no log yet"), -1);
    ASSERT_EQ(iav_msg_mem_init(), 0);
    auto* m = const_cast<iav_msg_t*>(iav_msg_get());
    ASSERT_EQ(m->last - m->base, 15359);
    // last is the log's final byte, so 11 bytes are left from here. The text is 15 characters, the
    // digit 7 and the newline that the trace adds, 17 in all: 11 fit before the end and 6 go to
    // the start. Unlike the ring's, this wp names the next byte to write.
    m->wp = m->last - 10;
    ASSERT_EQ(iav_cmd_trace(1, 0, "%s%d", "0123456789ABCDE", 7), 0);
    EXPECT_EQ(std::string(m->last - 10, 11), "0123456789A");
    EXPECT_EQ(std::string(m->base, 6), "BCDE7\n");
    EXPECT_EQ(m->wp, m->base + 6);
    EXPECT_EQ(m->count, 17u);
    // The count stops at the log's size.
    for (int i = 0; i < 100; ++i) iav_cmd_trace(1, 0, "%0200d", i);
    // A hundred lines of 200 digits and a newline make 20100 bytes, more than the log's 15360, so
    // the count must have hit its limit.
    EXPECT_EQ(m->count, IAV_MSG_SIZE);
  });
}

TEST(DspCmdRing, MemoryIsTakenOnceAndAFailureIsReported) {
  auto res = dsptest::run([] {
    start();
    // Pool 1 exhausted: the rings cannot be had.
    std::vector<VP> taken;
    for (uint32_t sz = 0x1000000; sz >= 0x100; sz /= 2) {
      VP b = nullptr;
      while (pget_mpl(HEAP_MPLID, sz, &b) == E_OK) taken.push_back(b);
    }
    const uint32_t area = 0xC0000000u + 0x200000u;
    T_RMPL before{};
    ref_mpl(HEAP_MPLID, &before);
    EXPECT_EQ(iav_cmd_ring_init(area), -1);
    EXPECT_EQ(iav_cmd_ctrl_get(), nullptr);
    const dsp_cmd_t c = cmd(0x1001);
    // With no control block, a send is refused instead of reaching for a ring.
    EXPECT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), -1);
    T_RMPL after{};
    ref_mpl(HEAP_MPLID, &after);
    EXPECT_EQ(after.fmplsz, before.fmplsz) << "what was taken is given back";
    for (VP b : taken) rel_mpl(HEAP_MPLID, b);

    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    const iav_cmd_ring_t* first = ring0();
    ASSERT_EQ(iav_send_dsp_cmd(0, &c, 8, 0), 0);
    ref_mpl(HEAP_MPLID, &before);
    // One command is still queued from above. Each further init must reuse the same ring memory,
    // drop that command and point the ring at the new area.
    for (int boot = 0; boot < 5; ++boot) ASSERT_EQ(iav_cmd_ring_init(area + 0x1000), 0);
    ref_mpl(HEAP_MPLID, &after);
    EXPECT_EQ(after.fmplsz, before.fmplsz);
    EXPECT_EQ(ring0(), first);
    EXPECT_EQ(ring0()->pending, 0u) << "every boot starts with empty rings";
    EXPECT_EQ(ring0()->dsp_area, dram_at<dsp_cmd_area>(area + 0x1000));
  });
  EXPECT_NE(res.tap.find("iav_cmd_ring_init: no memory for the command rings"), std::string::npos);
}

}  // namespace
