// The ADC's reads and sampler, and the infrared receiver's decoders, against the board's models:
// levels set on the converter's inputs and remote frames made by the board's encoder.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "adc.h"
#include "input_test.h"
#include "ir.h"
#include "sim/ir_encode.h"

namespace {

using drv::B;
using U = std::vector<uint32_t>;

// ---- ADC ----

TEST(Adc, DirectReads) {
  drv::run([] {
    input::system_up();
    // Both ends of the converter's range are included, and the four levels differ, so swapped
    // channels would show.
    const uint32_t levels[4] = {0, 512, 1023, 77};
    for (unsigned c = 0; c < 4; ++c) B().pwc.set_adc(c, levels[c]);
    uint32_t all[4] = {};
    ASSERT_EQ(adc_read_all(all), 0);
    EXPECT_EQ(U(all, all + 4), U(levels, levels + 4));
    uint32_t a = 9, b = 9, c = 9, d = 9;
    ASSERT_EQ(adc_read4(&a, &b, &c, &d), 0);
    EXPECT_EQ((U{a, b, c, d}), U(levels, levels + 4));
    // The single-channel calls return the level itself. Zero is a valid level here, which is why
    // failure is reported as -1.
    EXPECT_EQ(adc_read_ch0(), 0);
    EXPECT_EQ(adc_read_ch1(), 512);
    EXPECT_EQ(adc_read_ch2(), 1023);
    EXPECT_EQ(adc_read_ch3(), 77);
    uint32_t v = 5;
    EXPECT_EQ(adc_read(3, &v), 0);
    EXPECT_EQ(v, 77u);
    // Back to a value that no channel holds, so a store by the rejected call would be seen.
    v = 5;
    EXPECT_EQ(adc_read(4, &v), -1);
    EXPECT_EQ(v, 5u) << "another channel stores nothing";
  });
}

TEST(Adc, StuckConverterEndsTheReadAndKeepsTheSampler) {
  drv::run([] {
    input::system_up();
    adc_enable();
    // Lets the sampler make some passes first, so the test starts from a running sampler and not
    // an idle one.
    dly_tsk(100);
    adc_status before{};
    adc_get_status(&before);
    B().pwc.set_adc_stuck(true);
    uint32_t all[4] = {1, 2, 3, 4};
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(adc_read_all(all), -1);
    // A failed read leaves the caller's array as it was, with no partial results.
    EXPECT_EQ(U(all, all + 4), (U{1, 2, 3, 4}));
    EXPECT_EQ(adc_read_ch2(), -1);
    EXPECT_LE(ktest::now_ms() - t0, 5u) << "the poll is bounded";
    // Ten periods at the default 30 ms, so a sampler that still completed passes would raise the
    // count.
    dly_tsk(300);
    adc_status during{};
    adc_get_status(&during);
    EXPECT_EQ(during.sampled, before.sampled) << "no pass completes";
    // The sampler is not enabled again: it has to pick up by itself once conversions finish.
    B().pwc.set_adc_stuck(false);
    dly_tsk(100);
    adc_status after{};
    adc_get_status(&after);
    EXPECT_GT(after.sampled, during.sampled);
  });
}

// One call of the watcher callback, kept so the test can check it after the sampler has run.
struct Notice {
  uint32_t mask;
  uint32_t v[4];
};
// Global because the callback has no parameter for a test's own data. It outlives a run, so the
// test clears it first.
std::vector<Notice> notices;
void watch_cb(VP_INT mask, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3) {
  notices.push_back({static_cast<uint32_t>(mask), {v0, v1, v2, v3}});
}
void other_cb(VP_INT, uint32_t, uint32_t, uint32_t, uint32_t) {}

TEST(AdcSampler, WatcherThreshold) {
  drv::run([] {
    input::system_up();
    notices.clear();
    adc_enable();
    B().pwc.set_adc(2, 500);
    // The sampler has to see 500 before the watcher is added, or the move to that level could
    // itself count as a change.
    dly_tsk(100);
    // One threshold for each channel: 10 on channel 2, and 0 for channels that are not watched. A
    // move equal to the threshold is enough.
    const adc_watcher w{watch_cb, {0, 0, 10, 0}};
    adc_add_watcher(&w);
    // Moves of 9 (500 -> 509 -> 500) are not enough; 500 -> 510 is.
    for (uint32_t level : {509u, 500u}) {
      B().pwc.set_adc(2, level);
      dly_tsk(100);
    }
    B().pwc.set_adc(0, 300);  // a channel the watcher does not watch
    dly_tsk(100);
    EXPECT_TRUE(notices.empty());
    B().pwc.set_adc(2, 510);
    dly_tsk(100);
    ASSERT_EQ(notices.size(), 1u);
    // Bit 2 stands for channel 2. The values cover all four channels, so channel 0 shows its new
    // 300 although that move gave no notice; the inputs left unset read 1023.
    EXPECT_EQ(notices[0].mask, 4u);
    EXPECT_EQ((U{notices[0].v[0], notices[0].v[1], notices[0].v[2], notices[0].v[3]}),
              (U{300, 1023, 510, 1023}));
    adc_status s{};
    adc_get_status(&s);
    EXPECT_EQ(s.watchers, 1u);
    EXPECT_EQ(s.triggers, 1u);
    adc_del_watcher(&w);
    // A move of 390 is far over the threshold, so silence here means the watcher is gone.
    B().pwc.set_adc(2, 900);
    dly_tsk(100);
    EXPECT_EQ(notices.size(), 1u);
    // Eight slots: a ninth watcher is ignored.
    const adc_watcher o{other_cb, {1, 0, 0, 0}};
    // The same watcher may be added repeatedly and takes a slot each time. One removal below then
    // clears all eight.
    for (int i = 0; i < 9; ++i) adc_add_watcher(&o);
    adc_get_status(&s);
    EXPECT_EQ(s.watchers, 8u);
    adc_del_watcher(&o);
    adc_get_status(&s);
    EXPECT_EQ(s.watchers, 0u);
  });
}

TEST(AdcSampler, AcquisitionSignalsEveryFourthPass) {
  drv::run([] {
    input::system_up();
    adc_enable();
    std::array<uint16_t, 8> ch1{}, ch3{};
    adc_acq acq{};
    // A channel takes part by having a buffer; channels 0 and 2 stay zeroed. Buffers belong to the
    // caller and must outlive the acquisition, which adc_del_acq ends below.
    acq.ch[1] = {ch1.data(), ch1.size(), 0, 0};
    acq.ch[3] = {ch3.data(), ch3.size(), 0, 0};
    adc_add_acq(&acq);
    B().pwc.set_adc(1, 123);
    B().pwc.set_adc(3, 456);
    adc_status s0{};
    adc_get_status(&s0);
    EXPECT_EQ(s0.acqs, 1u);
    // The first wait lines the test up with a signal. The counters and the time are taken after
    // it, so the following waits span whole periods.
    EXPECT_EQ(adc_wait_acq(&acq, 4), E_OK);
    adc_status s1{};
    adc_get_status(&s1);
    uint64_t last = ktest::now_ms();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(adc_wait_acq(&acq, 4), E_OK);
      const uint64_t now = ktest::now_ms();
      // Four passes at the default 30 ms make 120 ms between signals.
      EXPECT_EQ(now - last, 4 * ADC_DEFAULT_RATE_MS);
      last = now;
    }
    adc_status s2{};
    adc_get_status(&s2);
    EXPECT_EQ(s2.served - s1.served, 3u);
    // Three signals of four passes each. An exact count works because both snapshots were taken
    // right after a signal.
    EXPECT_EQ(s2.sampled - s1.sampled, 12u);
    // wr is the next slot to fill, so the newest sample is one behind it; adding 7 modulo 8 steps
    // back with wrap, as wr 0 gives slot 7.
    EXPECT_EQ(ch1[(acq.ch[1].wr + 7) % 8], 123u);
    EXPECT_EQ(ch3[(acq.ch[3].wr + 7) % 8], 456u);
    EXPECT_EQ(acq.ch[1].wr, acq.ch[3].wr);
    adc_del_acq(&acq);
    adc_get_status(&s2);
    EXPECT_EQ(s2.acqs, 0u);
    adc_acq unknown{};
    EXPECT_EQ(adc_wait_acq(&unknown, 4), E_OK) << "an unknown acquisition does not wait";
    // Nothing is checked afterwards: the call with null just has to return.
    adc_add_acq(nullptr);
  });
}

TEST(AdcSampler, RatesAndDisable) {
  drv::run([] {
    input::system_up();
    adc_status s{};
    adc_get_status(&s);
    EXPECT_EQ(s.enabled, 0u);
    EXPECT_EQ(s.rate, 30u);
    dly_tsk(100);
    adc_get_status(&s);
    EXPECT_EQ(s.sampled, 0u) << "the sampler waits for adc_enable";
    adc_enable();
    EXPECT_EQ(B().pwc.read(sim::Pwc::ADC_ENABLE, 4), 1u);
    EXPECT_EQ(B().pwc.read(sim::Pwc::ADC_POWER, 4), 1u);
    dly_tsk(300);
    adc_get_status(&s);
    // 300 ms hold ten periods of 30 ms; nine are accepted because the wait need not start on a
    // pass.
    EXPECT_GE(s.sampled, 9u);
    EXPECT_LE(s.sampled, 10u);
    adc_set_rate(100);
    // Counting from here leaves out the passes made at the old rate.
    uint32_t from = s.sampled;
    dly_tsk(1000);
    adc_get_status(&s);
    EXPECT_EQ(s.rate, 100u);
    EXPECT_GE(s.sampled - from, 9u);
    EXPECT_LE(s.sampled - from, 10u);
    // A rate of zero switches the sampler off, including the converter's enable register, and does
    // not mean sampling without pause.
    adc_set_rate(0);
    adc_get_status(&s);
    EXPECT_EQ(s.enabled, 0u);
    EXPECT_EQ(B().pwc.read(sim::Pwc::ADC_ENABLE, 4), 0u);
    from = s.sampled;
    dly_tsk(500);
    adc_get_status(&s);
    EXPECT_EQ(s.sampled, from);
    adc_set_rate(30);
    // After a zero rate the test sets a usable rate and then enables, in that order, to get passes
    // again.
    adc_enable();
    dly_tsk(100);
    adc_get_status(&s);
    EXPECT_GT(s.sampled, from);
    adc_disable();
    from = s.sampled;
    // More than three periods at 30 ms, so a sampler still running would be noticed.
    dly_tsk(100);
    adc_get_status(&s);
    EXPECT_EQ(s.sampled, from);
  });
}

// ---- infrared ----

std::vector<uint32_t> codes;
void ir_cb(uint32_t code) { codes.push_back(code); }

// The system must come up first, since the ir calls do nothing but log an error before
// initialization. Old codes are dropped so that each test counts its own.
void ir_up(uint32_t protocol) {
  input::system_up();
  codes.clear();
  ir_add_callback(ir_cb);
  ir_set_protocol(protocol);
  dly_tsk(50);  // the line has been quiet for a while before the first frame
}

// Sends a train and waits long enough for the receiver's idle interrupt and the event task.
void send(const std::vector<uint32_t>& train) {
  B().ir.send(train);
  uint64_t us = 0;
  for (uint32_t d : train) us += d;
  // The widths are in microseconds and the delay in milliseconds. A train of 67500 us waits 67 +
  // 30 = 97 ms; the margin also covers the rounding down.
  dly_tsk(static_cast<RELTIM>(us / 1000 + 30));
}

struct Spread {
  uint32_t protocol;
  std::vector<uint32_t> codes;
};

TEST(Infrared, EveryProtocolOverASpreadOfCodes) {
  // The codes include the extremes of each format: for SIRC, 0x001F007F fills five address bits
  // and seven command bits, and for RC5, 0x001F003F fills five and six.
  const Spread spreads[] = {
      {IR_PROTO_NEC, {0x00FF00FF, 0x20DF10EF, 0x00000000, 0xFFFFFFFF, 0x12345678, 0x80000001}},
      {IR_PROTO_AEHA, {0x0100BCBD, 0xFFFFFFFF, 0x00000000, 0xA5A55A5A, 0x00000001}},
      {IR_PROTO_SIRC, {0x00010015, 0x00000000, 0x001F007F, 0x00100040, 0x00010001}},
      {IR_PROTO_RC5, {0x0000000C, 0x001F003F, 0x00000000, 0x00150020, 0x00010001}},
  };
  for (const Spread& s : spreads) {
    drv::run([&] {
      ir_up(s.protocol);
      EXPECT_EQ(ir_get_protocol(), s.protocol);
      for (uint32_t code : s.codes) {
        for (uint32_t toggle : {0u, 1u}) {
          codes.clear();
          // RC5 gets its toggle bit, the others two different extra values. The code delivered has
          // to be the same for both.
          const uint32_t extra = s.protocol == IR_PROTO_RC5 ? toggle : 0x2002 + toggle;
          send(sim::ir_encode(s.protocol, code, extra));
          EXPECT_EQ(codes, U{code}) << std::hex << s.protocol << " " << code << " " << toggle;
        }
      }
      // Widths left in the ring would be read as the beginning of the next frame.
      EXPECT_EQ(ir_ring_count(), 0u);
    });
  }
}

TEST(Infrared, NecRepeatFrameGivesCodeZero) {
  drv::run([] {
    ir_up(IR_PROTO_NEC);
    B().ir.send(sim::ir_encode(sim::IR_NEC, 0x20DF10EF));
    B().ir.pause(40000);
    B().ir.send(sim::ir_encode_nec_repeat());
    dly_tsk(200);
    EXPECT_EQ(codes, (U{0x20DF10EF, 0}));
    // The scenario event: a frame and three repeats at the format's period.
    codes.clear();
    input::play("0 ir nec 0x00FF00FF repeat 3\n");
    // Three repeats at the usual 108 ms of NEC end after some 340 ms, so all of them arrive within
    // this wait.
    dly_tsk(500);
    EXPECT_EQ(codes, (U{0x00FF00FF, 0, 0, 0}));
  });
}

TEST(Infrared, NoiseBeforeAFrameIsDropped) {
  drv::run([] {
    ir_up(IR_PROTO_NEC);
    // Noise, including a leader mark whose space is wrong and a stray bit, then a frame.
    std::vector<uint32_t> train{300, 2000, 9000, 1000, 562, 562, 5000, 800};
    const std::vector<uint32_t> frame = sim::ir_encode(sim::IR_NEC, 0xCAFE0102);
    train.push_back(3000);
    train.insert(train.end(), frame.begin(), frame.end());
    send(train);
    // The 9000 us mark followed by 1000 us resembles a leader, but NEC needs a space of about 4500
    // us. The decoder has to reject it and still find the real leader further on.
    EXPECT_EQ(codes, U{0xCAFE0102});
    EXPECT_EQ(ir_ring_count(), 0u);
  });
}

TEST(Infrared, WrongProtocolGivesNoCode) {
  const uint32_t protos[] = {IR_PROTO_NEC, IR_PROTO_AEHA, IR_PROTO_SIRC, IR_PROTO_RC5};
  drv::run([&] {
    ir_up(IR_PROTO_NEC);
    for (uint32_t rx : protos) {
      ir_set_protocol(rx);
      for (uint32_t tx : protos) {
        if (tx == rx) continue;
        codes.clear();
        // 0x15 fits five bits and 0x25 fits six, so this code can be sent in all four formats.
        send(sim::ir_encode(tx, 0x00150025));
        EXPECT_EQ(codes, U{}) << std::hex << "sent " << tx << " read as " << rx;
      }
    }
  });
}

TEST(Infrared, FifoOverflowGivesNoFalseCode) {
  drv::run([] {
    ir_up(IR_PROTO_NEC);
    ir_disable();
    // With the interrupt off, a long burst of frames overruns the FIFO before the clean-up.
    std::vector<uint32_t> burst;
    // Gaps of 1 ms keep the three frames together as one burst, with no long quiet time in
    // between.
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint32_t> f = sim::ir_encode(sim::IR_NEC, 0x11223344);
      burst.insert(burst.end(), f.begin(), f.end());
      burst.push_back(1000);
    }
    send(burst);
    // Longer than the 250 ms clean-up period, so at least one clean-up falls within the wait.
    dly_tsk(300);
    EXPECT_GT(B().ir.widths_lost(), 0u);
    EXPECT_FALSE(B().ir.overflowed()) << "the clean-up re-armed the receiver";
    // Codes may be missing after an overflow, so the loop accepts an empty list and rejects just
    // wrong values.
    for (uint32_t c : codes) EXPECT_EQ(c, 0x11223344u) << "no false code";
    codes.clear();
    ir_restart();
    send(sim::ir_encode(sim::IR_NEC, 0x55AA00FF));
    EXPECT_EQ(codes, U{0x55AA00FF});
  });
}

TEST(Infrared, SetProtocolKeepsAnUnknownOneAndClearsTheRing) {
  drv::run([] {
    ir_up(IR_PROTO_SIRC);
    // Half a frame waits in the ring for the rest of it.
    const std::vector<uint32_t> frame = sim::ir_encode(sim::IR_SIRC, 0x00010015);
    // Eleven widths are the leader pair and four and a half bits, too few for a code.
    send(std::vector<uint32_t>(frame.begin(), frame.begin() + 11));
    EXPECT_GT(ir_ring_count(), 0u);
    ir_set_protocol(0x50);
    EXPECT_EQ(ir_get_protocol(), IR_PROTO_SIRC);
    // The ring is emptied even though the protocol was refused. Otherwise the half frame would
    // stand in front of the full one sent next.
    EXPECT_EQ(ir_ring_count(), 0u);
    send(frame);
    EXPECT_EQ(codes, U{0x00010015});
  });
}

TEST(Infrared, FrameCutByTheCleanUpIsKept) {
  drv::run([] {
    ir_up(IR_PROTO_NEC);
    // Frames sent back to back for more than a second: the 250 ms clean-up runs inside some.
    std::vector<uint32_t> train;
    for (uint32_t i = 0; i < 20; ++i) {
      const std::vector<uint32_t> f = sim::ir_encode(sim::IR_NEC, 0x01020300 + i);
      train.insert(train.end(), f.begin(), f.end());
      train.push_back(20000);
    }
    send(train);
    U want;
    // Each frame has its own code, so a lost, doubled or reordered frame shows in the comparison.
    for (uint32_t i = 0; i < 20; ++i) want.push_back(0x01020300 + i);
    EXPECT_EQ(codes, want);
  });
}

TEST(Infrared, CallbacksAndCallsBeforeInit) {
  drv::run([] {
    const size_t mark = drv::log_mark();
    ir_set_protocol(IR_PROTO_RC5);
    ir_add_callback(ir_cb);
    ir_del_callback(ir_cb);
    ir_disable();
    ir_restart();
    // Five calls give six messages, so the expected count is not simply one per call.
    EXPECT_EQ(drv::count(drv::log_since(mark), "IR is not initialized!"), 6u);
    // None of the calls, not even ir_restart, may start the receiver before initialization.
    EXPECT_FALSE(B().ir.running());
  });
  drv::run([] {
    ir_up(IR_PROTO_NEC);
    ir_add_callback(ir_cb);  // twice: two slots, two calls
    send(sim::ir_encode(sim::IR_NEC, 0xABCD1234));
    EXPECT_EQ(codes, (U{0xABCD1234, 0xABCD1234}));
    codes.clear();
    ir_del_callback(ir_cb);  // clears every matching slot
    send(sim::ir_encode(sim::IR_NEC, 0xABCD1234));
    EXPECT_EQ(codes, U{});
  });
}

}  // namespace
