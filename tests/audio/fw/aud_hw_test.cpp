// The audio hardware layers against the board: the codec chip's register sequences as its model
// traces them, the audio PLL's words and the I2S frame rate for every sample rate, and sound taken
// by the capture ring and played by the playback ring, judged by sox.
#include <cmath>
#include <complex>
#include <cstdio>
#include <thread>

#include "../fft.h"
#include "arch/dram.h"
#include "aud_test.h"
#include "host.h"
#include "kernel.h"
#include "sim/rct.h"

namespace {

using namespace audtest;
using drv::B;

// The mute, output and bypass calls in these tests wait on the codec lock, so it is created before
// any of them can run.
void up() {
  input::system_up();
  aud_adda_lock_create();
}

TEST(Tlv320aic31, InitWritesTheTwentySixSteps) {
  drv::run([] {
    up();
    // The set-up takes no argument and finds its rate here, so the rate must be stored before the
    // call. Step 2 of the wanted list holds only for 48000.
    i2s_config()->rate = 48000;
    codec().clear_trace();
    const size_t mark = drv::log_mark();
    tlv320aic31_init();
    // R carries the value read back and W the value written, so a pair such as R(7, 0), W(7, 0x0A)
    // is a read-modify-write. Reads late in the list depend on earlier writes: step 23 reads 0xC0
    // from register 37 because step 15 put it there. Moving a step can therefore change the
    // expected values of later ones, not only their order.
    const std::vector<Access> want = {
        W(0, 0),                                            // 1
        W(0, 0), R(7, 0), W(7, 0), W(2, 0),                 // 2: the rate (48000)
        R(7, 0), W(7, 0x0A),                                // 3
        R(9, 0), W(9, 0x08),                                // 4
        W(12, 0), W(14, 0x80), W(15, 0x7F), W(16, 0x7F),    // 5-7
        W(21, 0x84), W(22, 0x84), W(19, 0x7C), W(24, 0x78), // 8-10
        R(25, 0), W(25, 0x40),                              // 11
        W(26, 0x80), W(29, 0x80), W(27, 0x96), W(30, 0x96), // 12-13
        R(36, 0),                                           // 14
        W(37, 0xC0), W(40, 0x02), W(42, 0x20),              // 15-17
        W(43, 0x0C), W(44, 0x0C), W(47, 0x80), W(64, 0x80), // 18-19
        W(51, 0x9D), W(65, 0x9D), W(82, 0x80), W(92, 0x80), // 20-21
        W(86, 0x0D), W(93, 0x0D),                           // 22
        R(37, 0xC0), W(37, 0xC0),                           // 23
        R(43, 0x0C), W(43, 0x0C), R(44, 0x0C), W(44, 0x0C), // 24
        W(43, 0x20), W(44, 0x20),                           // 25
        R(94, 0),                                           // 26
    };
    // Both sides are compared as text, so an extra, absent or reordered access fails the test and
    // the message prints the two sequences in full.
    EXPECT_EQ(show(codec().trace()), show(want));
    const std::string log = drv::log_since(mark);
    EXPECT_NE(log.find("TLV320AIC31 ADC flag (0x00)"), std::string::npos);
    EXPECT_NE(log.find("TLV320AIC31 DAC flag (0x00)"), std::string::npos);
    // At 44100 Hz register 7 bit 7 is set; 22050 and 11025 leave it clear.
    for (uint32_t rate : {44100u, 22050u, 11025u}) {
      i2s_config()->rate = rate;
      tlv320aic31_set_rate(rate, 0);
      EXPECT_EQ(codec().reg(7) & 0x80, rate == 44100 ? 0x80 : 0) << rate;
    }
  });
}

TEST(Tlv320aic31, VolumeMuteBypassAndOutputsWriteTheirRegisters) {
  drv::run([] {
    up();
    i2s_config()->rate = 48000;
    tlv320aic31_init();
    struct Case {
      const char* call;
      // A plain function pointer is enough because the lambdas in the table capture nothing.
      void (*fn)();
      std::vector<Access> want;
    };
    // The cases share one chip and run in order, so each read value is what an earlier case left
    // behind. Volume 0 leaves 43 and 44 at 0, mute then reads 0 and writes 0x80, and unmute reads
    // that 0x80. Volume 60 is written as it is, while 61 is past the limit and writes 0xFF.
    // Outputs 0 clears bits 3 and 0 and keeps the others, 0x9D to 0x94 and 0x0D to 0x04; outputs 5
    // sets them again. A new case belongs at the end, or the reads after it need new values.
    const Case cases[] = {
        {"volume 60", [] { tlv320aic31_set_dac_volume(60); }, {W(43, 60), W(44, 60)}},
        {"volume 61", [] { tlv320aic31_set_dac_volume(61); }, {W(43, 0xFF), W(44, 0xFF)}},
        {"volume 0", [] { tlv320aic31_set_dac_volume(0); }, {W(43, 0), W(44, 0)}},
        {"mute", [] { aud_adda_mute(); }, {R(37, 0xC0), W(37, 0), R(43, 0), W(43, 0x80), R(44, 0), W(44, 0x80)}},
        {"unmute", [] { aud_adda_unmute(); }, {R(37, 0), W(37, 0xC0), R(43, 0x80), W(43, 0), R(44, 0x80), W(44, 0)}},
        {"bypass on", [] { aud_adda_bypass_on(); }, {W(88, 0x80), W(91, 0x80), W(63, 0x80), W(67, 0x80)}},
        {"bypass off", [] { aud_adda_bypass_off(); }, {W(88, 0), W(91, 0), W(63, 0), W(67, 0)}},
        {"bypass 2", [] { tlv320aic31_set_bypass(2); }, {}},
        {"outputs 0", [] { aud_adda_set_outputs(0); },
         {R(65, 0x9D), W(65, 0x94), R(86, 0x0D), W(86, 0x04), R(93, 0x0D), W(93, 0x04)}},
        {"outputs 5", [] { aud_adda_set_outputs(5); },
         {R(65, 0x94), W(65, 0x9D), R(86, 0x04), W(86, 0x0D), R(93, 0x04), W(93, 0x0D)}},
        {"mic off", [] { tlv320aic31_mic_onoff(1); },
         {R(15, 0x7F), R(16, 0x7F), W(15, 0x80), W(16, 0x80), W(26, 0), W(29, 0)}},
        {"mic on", [] { tlv320aic31_mic_onoff(0); },
         {R(15, 0x80), R(16, 0x80), W(15, 0x7F), W(16, 0x7F), W(26, 0x80), W(29, 0x80)}},
    };
    for (const Case& c : cases) {
      codec().clear_trace();
      const size_t mark = drv::log_mark();
      c.fn();
      EXPECT_EQ(show(codec().trace()), show(c.want)) << c.call;
      // This checks both directions: bypass 2 must log the complaint, and no other case may. The
      // name is turned into a std::string so that the text is compared and not the pointers.
      EXPECT_EQ(drv::log_since(mark).find("wrong parameter") != std::string::npos,
                std::string(c.call) == "bypass 2")
          << c.call;
    }
    // With the microphone off, a later set-up closes the PGAs.
    tlv320aic31_mic_onoff(1);
    codec().clear_trace();
    // The same set-up wrote 0x7F to registers 15 and 16 in the first test. The microphone-off
    // state outlives the call that set it and adds bit 7: 0x7F | 0x80 = 0xFF.
    tlv320aic31_init();
    EXPECT_EQ(codec().reg(15), 0xFF);
    EXPECT_EQ(codec().reg(16), 0xFF);
  });
}

TEST(AudioPll, EveryRateGetsItsRowAndTheI2sClockRunsAtIt) {
  drv::run([] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    struct Rate {
      uint32_t hz;
      unsigned out;
    };
    const Rate rates[] = {{48000, 2}, {44100, 3}, {32000, 6}, {24000, 7}, {22050, 8},
                          {16000, 11}, {12000, 12}, {11025, 13}, {8000, 14}};
    for (const Rate& r : rates) {
      ASSERT_EQ(i2s_set_rate(r.hz), 0) << r.hz;
      // The column numbers have gaps (2, 3, 6, 7, 8, 11 and so on), so a rate's column has to be
      // listed with it and cannot be counted from its place in the table.
      const aud_pll_entry_t& e = aud_pll_entry(2, r.out);
      EXPECT_EQ(B().rct.reg(0x54), e.ctl + 1) << r.hz;
      EXPECT_EQ(B().rct.reg(0x58), e.frac) << r.hz;
      EXPECT_EQ(B().rct.reg(0x5C), e.div) << r.hz;
      EXPECT_EQ(B().rct.reg(0x60), e.div2) << r.hz;
      EXPECT_EQ(B().rct.read(0x2C, 4) & 0x80, 0x80u) << r.hz;
      // The PLL runs at 256 clocks a frame: 48000 Hz needs 12288000 and 8000 Hz needs 2048000.
      EXPECT_EQ(get_audio_pll_freq(), 256 * r.hz);
      // The frame rate is measured at the I2S model, so this covers the whole clock path and not
      // just the register words. The tolerance is 100 parts in a million, 4.8 Hz at 48000.
      EXPECT_NEAR(B().i2s.frame_hz(), r.hz, r.hz * 1e-4) << r.hz;
    }
    // The 27 MHz row as the clock controller's book gives it, for two of the columns.
    EXPECT_EQ(aud_pll_entry(2, 0).frac, 0x5C28F5C3u);
    EXPECT_EQ(aud_pll_entry(2, 14).div, 0x0001002Cu);
    EXPECT_EQ(aud_adda_get_mclk_ratio(8000), 256);
    EXPECT_EQ(aud_adda_get_mclk_ratio(96000), -1);
    uint8_t b = 1;
    // A rate without a clock ratio is replaced by one that has it, 96000 by 48000, while a
    // supported rate comes back unchanged.
    EXPECT_EQ(aud_adda_check_rate(96000, &b), 48000u);
    EXPECT_EQ(aud_adda_check_rate(44100, &b), 44100u);
  });
}

TEST(AudioPll, NeverLockingGivesTheErrorOnceAndKeepsTheFrequency) {
  drv::run([] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    // The starting value, 256 x 48000, is pinned down here because the check after the failed
    // change relies on it.
    ASSERT_EQ(get_audio_pll_freq(), 12288000u);
    B().rct.set_never_lock(sim::Rct::LOCK_AUDIO, true);
    const size_t mark = drv::log_mark();
    EXPECT_EQ(i2s_set_rate(8000), -1);
    EXPECT_EQ(drv::count(drv::log_since(mark), "audio pll lock fail"), 1u);
    // The reported frequency is the last one that locked, not the one asked for. It stays at
    // 12288000 although the I2S clock itself has stopped.
    EXPECT_EQ(get_audio_pll_freq(), 12288000u);
    EXPECT_EQ(B().i2s.frame_hz(), 0.0) << "no clock without lock";
    // Once it locks again the next rate change programs it afresh.
    B().rct.set_never_lock(sim::Rct::LOCK_AUDIO, false);
    EXPECT_EQ(i2s_set_rate(8000), 0);
    EXPECT_EQ(get_audio_pll_freq(), 2048000u);
  }, 120 * sim::NS_PER_S);
}

TEST(AudioRings, ToneCapturedAndPlayedBackReachesTheSpeakerWhole) {
  hosttest::TempDir dir;
  const std::string wav = dir / "out.wav";
  // The samples are copied out here so that they can be judged after the board's run has ended. An
  // ASSERT inside the lambda leaves only the lambda, so the size check after the run also catches
  // a run that was cut short.
  std::vector<int16_t> p;
  drv::run([&] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    ASSERT_TRUE(codec().set_source("tone:1000,0.5"));
    ASSERT_TRUE(codec().set_sink(wav));
    // The DAC without attenuation: the speaker gets the microphone's level.
    tlv320aic31_set_dac_volume(0);
    aud_dma_ring_init();
    // 256 frames a block: 24-bit samples, two words a frame.
    constexpr uint32_t BYTES = 256 * 8;
    uint8_t* bufs[AUD_RING_DESCS];
    for (auto& b : bufs) b = nc_block(BYTES);
    // Both rings point at the same buffers, so playback sends out what capture wrote without any
    // copy. It must stay behind capture and less than one ring behind it.
    Ring cap = make_ring(true, bufs, BYTES), play = make_ring(false, bufs, BYTES);
    i2s_rx_enable();
    ASSERT_EQ(aud_dma_start_in(cap.desc, AUD_RING_DESCS, nullptr, 0), 0);
    // Playback follows four blocks behind, from the same buffers.
    while (finished(AUD_RING_CAPTURE) < 4) dly_tsk(1);
    // Capture has filled four blocks by now, 4 x 256 / 48000 = 21 ms of sound. Both directions run
    // at the same frame rate, so this distance holds for the rest of the run.
    i2s_tx_enable();
    ASSERT_EQ(aud_dma_start_out(play.desc, AUD_RING_DESCS, nullptr, 0), 0);
    // One second is about 187 blocks, so the 16 descriptors are gone round more than eleven times
    // and a fault at the wrap would show.
    dly_tsk(1000);
    EXPECT_EQ(B().i2s.tx_gaps(), 0u);
    EXPECT_EQ(B().i2s.rx_lost(), 0u);
    // A stop at index 14 marks descriptors 15, 0 and 1; the ring ends within three blocks.
    uint32_t index = 0, stopped = 0, done = 0;
    // Index 14 is waited for because the three descriptors after it wrap round the end of the
    // ring: 15, then 16 and 17, which become 0 and 1.
    do {
      dly_tsk(1);
      aud_dma_ring_status(AUD_RING_PLAYBACK, &index, &stopped, &done);
    } while (index != 14);
    // With the CPU locked no block can be counted between the stop and the status read, so done is
    // exactly the count at the stop and the later difference is meaningful.
    loc_cpu();
    aud_dma_stop_out();
    aud_dma_ring_status(AUD_RING_PLAYBACK, &index, &stopped, &done);
    unl_cpu();
    ASSERT_EQ(index, 14u);
    for (uint32_t i = 0; i < AUD_RING_DESCS; ++i)
      EXPECT_EQ(play.desc[i].attr & AUD_DMA_STOP, i == 15 || i == 0 || i == 1 ? AUD_DMA_STOP : 0u) << i;
    // Three blocks last 16 ms, so 40 ms is ample for the ring to run out.
    dly_tsk(40);
    uint32_t after = 0;
    aud_dma_ring_status(AUD_RING_PLAYBACK, &index, &stopped, &after);
    EXPECT_EQ(stopped, 1u);
    EXPECT_LE(after - done, 3u);
    EXPECT_EQ(index, 0u) << "the chain ends after descriptor 15";
    aud_dma_stop_in();
    // The ports stay enabled during this wait, since the rings move only while frames do.
    dly_tsk(40);
    i2s_rx_disable();
    i2s_tx_disable();
    codec().flush();
    p = codec().played();
  });
  // What the speaker played: a 1 kHz tone at half scale, continuous from its first sample.
  ASSERT_GT(p.size(), 2u * 48000);
  int worst = 0;
  // The samples are interleaved, so a step of two compares neighbours within the first channel.
  for (size_t i = 2; i < p.size(); i += 2) worst = std::max(worst, std::abs(p[i] - p[i - 2]));
  // A 1 kHz sine at 16384 moves at most 2 pi 1000 / 48000 x 16384 = 2145 a sample; a gap or a
  // lost block jumps further.
  EXPECT_LE(worst, 2200);
  // The size is a power of two for the transform, and covers 0.68 s of the first channel. The size
  // check above guarantees more than the 65535 samples this reads.
  std::vector<std::complex<double>> a(32768);
  for (size_t i = 0; i < a.size(); ++i) a[i] = p[2 * i];
  audiotest::fft(a);
  // Bin 0 is left out because it holds the constant offset, and the upper half because it mirrors
  // the lower for real input.
  size_t peak = 1;
  for (size_t k = 1; k < a.size() / 2; ++k)
    if (std::abs(a[k]) > std::abs(a[peak])) peak = k;
  // A bin is 48000 / 32768 = 1.46 Hz wide. 1000 Hz falls at bin 682.67, so the peak should be bin
  // 683, or 1000.5 Hz, within the one bin allowed.
  EXPECT_NEAR(peak * 48000.0 / a.size(), 1000.0, 48000.0 / a.size());
  // The stat effect prints to stderr, hence the redirection.
  const hosttest::Cmd st = hosttest::run("sox " + wav + " -n remix 1 stat 2>&1");
  ASSERT_EQ(st.rc, 0) << st.out;
  // Both start at 0, so a label that is not found in the output fails the checks below instead of
  // passing unnoticed.
  double maxamp = 0, freq = 0;
  for (size_t at = 0; at < st.out.size();) {
    const size_t nl = st.out.find('\n', at);
    // On a last line without a newline nl is npos; substr then stops at the end of the text and
    // the next statement ends the loop.
    const std::string line = st.out.substr(at, nl - at);
    at = nl == std::string::npos ? st.out.size() : nl + 1;
    if (line.rfind("Maximum amplitude:", 0) == 0) maxamp = std::stod(line.substr(line.find(':') + 1));
    if (line.rfind("Rough   frequency:", 0) == 0) freq = std::stod(line.substr(line.find(':') + 1));
  }
  EXPECT_NEAR(maxamp, 0.5, 0.01) << st.out;
  EXPECT_NEAR(freq, 1000, 20) << st.out;
}

TEST(AddaLock, HammeringTasksNeverInterleaveTheirSequences) {
  drv::run([] {
    up();
    i2s_config()->rate = 48000;
    tlv320aic31_init();
    // The task bodies must be plain functions and cannot capture, so the counter and the number of
    // rounds are static. The counter is set to 0 separately because a static is initialised only
    // once.
    static int done;
    done = 0;
    static constexpr int ROUNDS = 12;
    auto body = [](VP_INT which) {
      for (int i = 0; i < ROUNDS; ++i) {
        if (which == 0) aud_adda_mute();
        else if (which == 1) aud_adda_set_outputs(5);
        else aud_adda_bypass_on();
      }
      ++done;
      ext_tsk();
    };
    // A holder keeps the lock far beyond ten ticks: the waiting operation waits for it, and does
    // not run beside it.
    ASSERT_EQ(aud_adda_lock(), 0);
    codec().clear_trace();
    const T_CTSK waiter = ktest::task([](VP_INT) {
      aud_adda_mute();
      ++done;
      ext_tsk();
    }, 60, 0, TA_ACT);
    ASSERT_GT(acre_tsk(&waiter), 0);
    dly_tsk(100);
    EXPECT_TRUE(codec().trace().empty()) << show(codec().trace());
    EXPECT_EQ(done, 0);
    aud_adda_unlock();
    while (done < 1) dly_tsk(1);
    // One mute is a read and a write on each of three registers, so six accesses show that the
    // waiter ran its whole sequence once it got the lock.
    EXPECT_EQ(codec().trace().size(), 6u);
    done = 0;
    codec().clear_trace();
    // All three tasks have the same priority and share one body; the argument chooses the
    // operation each repeats.
    for (VP_INT w = 0; w < 3; ++w) {
      const T_CTSK t = ktest::task(body, 60, w, TA_ACT);
      ASSERT_GT(acre_tsk(&t), 0);
    }
    while (done < 3) dly_tsk(5);
    // Every operation's accesses stand together: mute touches 37, 43, 44; the outputs 65, 86,
    // 93; the bypass 88, 91, 63, 67.
    const std::vector<Access>& t = codec().trace();
    // That is 12 x 16 = 192 accesses. The outputs count six in every round because the registers
    // are read and written even when the value does not change.
    ASSERT_EQ(t.size(), size_t{ROUNDS} * (6 + 6 + 4));
    for (size_t i = 0; i < t.size();) {
      const uint8_t r = t[i].reg;
      // The first register of a group tells which operation it must be, and the inner loop then
      // demands the rest of that sequence. A trace of 37, 37, 65 fails at the third access, where
      // 43 is due. A stray register at the start of a group falls to the bypass sequence and fails
      // against 88. Only the inner loop advances i.
      const std::vector<uint8_t> seq = r == 37   ? std::vector<uint8_t>{37, 37, 43, 43, 44, 44}
                                       : r == 65 ? std::vector<uint8_t>{65, 65, 86, 86, 93, 93}
                                                 : std::vector<uint8_t>{88, 91, 63, 67};
      for (uint8_t want : seq) {
        ASSERT_LT(i, t.size());
        ASSERT_EQ(t[i].reg, want) << "at " << i << ": " << show(t);
        ++i;
      }
    }
  });
}

TEST(IdcTarget, UsageTextIsTheShellsByteForByte) {
  std::string out;
  // The text is collected through a callback and its context pointer, so the number of pieces it
  // arrives in does not matter, only their sum.
  tlv320aic31_idc_usage([](void* c, const char* s) { *static_cast<std::string*>(c) += s; }, &out, "idc");
  const std::string want =
      "Usage: t idc [option]\nOptions:\n  config <instance> <slave_addr> <protocol>\n"
      "\t\t\t\tMake connection and select protocol\n  speed  [10|100|400]\t\tChange operation mode\n"
      "  write  <addr> <data>...\tWrite data to specific register\n"
      "  read   <addr> <size>\t\tRead data from registers\n"
      "  check\t\t\t\tCheck the current IDC configuration\n"
      "  scan   <instance> <protocol> <reg_addr>\n\t\t\t\tLook for one or more valid slave addresses.\n"
      "\n    PROTOCOL SLV_ADDR REG_ADDR   DATA      PROTOCOL SLV_ADDR REG_ADDR   DATA\n"
      "    -----------------------------------    -----------------------------------\n"
      "      0       8-bit    ------    8-bit       6       16-bit   ------    8-bit \n"
      "      1       8-bit    ------   16-bit       7       16-bit   ------   16-bit \n"
      "      2       8-bit     8-bit    8-bit       8       16-bit    8-bit    8-bit \n"
      "      3       8-bit     8-bit   16-bit       9       16-bit    8-bit   16-bit \n"
      "      4       8-bit    16-bit    8-bit       10      16-bit   16-bit    8-bit \n"
      "      5       8-bit    16-bit   16-bit       11      16-bit   16-bit   16-bit \n"
      "    -----------------------------------    -----------------------------------\n";
  EXPECT_EQ(out, want);
}

}  // namespace
