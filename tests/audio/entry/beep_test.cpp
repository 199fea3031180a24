// The beep clips of the ROM file system as the codec chip plays them: at each rate of the 48 kHz
// family the clip with its samples repeated (4, 2 or 1 times) on both channels; in the 44.1 kHz
// family no clip is named, so the beep is over at once and nothing is played; a beep while the
// output stops or another beep plays is refused, and two tasks' beeps follow each other.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "audio/aud_fw.h"
#include "audio/aud_play.h"
#include "audio/aud_settings.h"
#include "drv_time.h"
#include "fw_part.h"
#include "host.h"
#include "idc.h"
#include "nandtest.h"
#include "peri_task.h"
#include "romfs.h"
#include "romfs_pack.h"
#include "sim/tlv320aic31.h"
#include "sysmem.h"
#include "system.h"

using namespace nandtest;

namespace {

std::vector<int16_t> clip(const char* name) {
  const auto b = hosttest::read_file(std::string(CARDV_ROMFS_SRC) + "/" + name);
  std::vector<int16_t> s(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

// The played frames from the first sound on (interleaved left, right).
std::vector<int16_t> sound(const std::vector<int16_t>& played) {
  size_t i = 0;
  while (i < played.size() && played[i] == 0) ++i;
  i -= i % 2;
  return {played.begin() + static_cast<std::ptrdiff_t>(i), played.end()};
}

// Whether `got` begins with `c`, each sample `times` over on both channels (the clip's first
// samples are 0: the sound starts at the first non-zero one), at one gain (the codec's volume)
// within rounding.
::testing::AssertionResult plays(const std::vector<int16_t>& got, const std::vector<int16_t>& c,
                                 unsigned times) {
  size_t lead = 0;
  while (lead < c.size() && c[lead] == 0) ++lead;
  const size_t n = c.size() - lead;
  if (n == 0 || got.size() < 2 * times * n)
    return ::testing::AssertionFailure() << "short: " << got.size();
  auto at = [&](size_t k, unsigned r, unsigned ch) { return got[2 * (times * k + r) + ch]; };
  double gc = 0, cc = 0;
  for (size_t k = 0; k < n; ++k) {
    gc += static_cast<double>(at(k, 0, 0)) * c[lead + k];
    cc += static_cast<double>(c[lead + k]) * c[lead + k];
  }
  const double g = gc / cc;
  if (g < 0.05 || g > 1.01) return ::testing::AssertionFailure() << "gain " << g;
  for (size_t k = 0; k < n; ++k)
    for (unsigned r = 0; r < times; ++r)
      for (unsigned ch = 0; ch < 2; ++ch)
        if (std::abs(at(k, r, ch) - g * c[lead + k]) > 2)
          return ::testing::AssertionFailure() << "sample " << k << " x" << r << ": "
                                               << at(k, r, ch) << " for " << g * c[lead + k];
  return ::testing::AssertionSuccess();
}

void rom_and_audio() {
  peri_task_init();
  idc_init();
  time_init();
  ASSERT_EQ(fw_part_init(), 0);
  ASSERT_EQ(romfs_init(), 0);
  aud_init();
}

Options with_rom() {
  static std::vector<uint8_t> image;
  if (image.empty()) {
    std::vector<romfs_pack::File> files;
    std::string err;
    EXPECT_TRUE(romfs_pack::collect(CARDV_ROMFS_SRC, false, &files, &err)) << err;
    EXPECT_TRUE(romfs_pack::pack(files, &image, &err)) << err;
  }
  Options o;
  o.before = [](sim::NandChip& chip) {
    std::string err;
    ASSERT_TRUE(sim::nand_factory(chip, {{}, image}, &err)) << err;
  };
  return o;
}

TEST(BeepClips, EachRateOfTheFamilyRepeatsTheClipAndTheOtherFamilyPlaysNothing) {
  const auto optone = clip("optone_12k.pcm");
  ASSERT_FALSE(optone.empty());
  auto res = run(
      [&] {
        rom_and_audio();
        ASSERT_EQ(aud_ctx()->alloc_status & AUD_ALLOC_BEEP, 0u);
        EXPECT_EQ(aud_beep()->clip[0][2].size, optone.size() * 2);
        EXPECT_EQ(aud_beep()->clip[1][2].size, AUD_BEEP_NO_CLIP);
        sim::Tlv320aic31& codec = board().codec;
        struct Case {
          uint32_t rate;
          unsigned times;  // 0: nothing plays
        };
        for (const Case c : {Case{48000, 4}, Case{24000, 2}, Case{12000, 1}, Case{44100, 0}}) {
          aud_set_sample_freq(c.rate, 1);
          codec.clear_played();
          const std::string& log = board().log_tap();
          const size_t mark = log.size();
          SYSTIM t0{}, t1{};
          get_tim(&t0);
          ASSERT_EQ(aud_beep_play(2), 0) << c.rate;
          get_tim(&t1);
          EXPECT_EQ(aud_get_aout_state(), 0) << c.rate;
          EXPECT_EQ(aud_get_aout_tx_on(), 0) << c.rate;
          if (c.times) {
            EXPECT_TRUE(plays(sound(codec.played()), optone, c.times)) << c.rate;
          } else {
            EXPECT_LE(t1.ltime - t0.ltime, 2u) << "over at once";
            EXPECT_TRUE(sound(codec.played()).empty());
            EXPECT_NE(log.find("Beep Type = 2 : ROM FS Read Fail", mark), std::string::npos);
          }
        }
        aud_set_sample_freq(48000, 1);
      },
      with_rom());
  EXPECT_EQ(res.stop, sim::Stop::PowerOff) << res.console;
}

// One task's power-on beep plays; the other's key beep meanwhile is refused; once the first is
// over the second plays after it. A beep while the output stops is refused at once.
TEST(BeepClips, BeepsOfTwoTasksAreSerialisedAndAStopRefusesThem) {
  const auto poweron = clip("poweron_12k.pcm"), optone = clip("optone_12k.pcm");
  auto res = run(
      [&] {
        rom_and_audio();
        sim::Tlv320aic31& codec = board().codec;
        codec.clear_played();
        static int first = 1;
        static std::array<uint8_t, 0x2000> stack;
        const T_CTSK t{TA_HLNG | TA_ACT, 0,           [](VP_INT) { first = aud_beep_play(0); }, 60,
                       stack.size(),     stack.data()};
        ASSERT_GT(acre_tsk(&t), 0);
        dly_tsk(50);
        EXPECT_EQ(aud_get_aout_state(), 6) << "the first beep plays alone";
        EXPECT_EQ(aud_beep_play(2), -1) << "a beep plays";
        EXPECT_EQ(aud_beep_play_nowait(2, 10), -1);
        while (first == 1) dly_tsk(10);
        EXPECT_EQ(first, 0);
        const size_t after_first = codec.played().size();
        ASSERT_EQ(aud_beep_play(2), 0);
        const std::vector<int16_t> all = sound(codec.played());
        EXPECT_TRUE(plays(all, poweron, 4));
        const std::vector<int16_t> second(
            codec.played().begin() + static_cast<std::ptrdiff_t>(after_first),
            codec.played().end());
        EXPECT_TRUE(plays(sound(second), optone, 4));

        aud_aout()->sm.state = 3;
        SYSTIM t0{}, t1{};
        get_tim(&t0);
        EXPECT_EQ(aud_beep_play(2), -1) << "the output is stopping";
        get_tim(&t1);
        EXPECT_LE(t1.ltime - t0.ltime, 2u);
        aud_aout()->sm.state = 0;
      },
      with_rom());
  EXPECT_EQ(res.stop, sim::Stop::PowerOff) << res.console;
}

}  // namespace
