// Thousands of seeded mutations of Layer I and II streams, fed in random chunks: the decoder
// stays inside its buffers (the sanitizer build reports nothing) and its results stay in range.
#include <gtest/gtest.h>

#include <random>

#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

// Runs an MPEG audio decoder over damaged streams and checks its reported counts after each call.
// Each test encodes short signals into seed streams, and each round copies one seed, damages the
// copy and feeds it to a freshly set-up decoder in random pieces. One generator drives both the
// damage and the chunk sizes, so a round depends on all draws before it and a failure is
// reproduced by rerunning from the same seed. Input and output pass through the global
// mpegdec_cfg, which is refilled before each decode call.
void feed_mutated(const Bytes& s, std::mt19937& rng) {
  mpeg_dec_setup();
  static int16_t out[4608 / 2 + 64];
  Bytes window;
  size_t at = 0;
  int idle = 0;
  while (at < s.size() || idle < 2) {
    // Once the stream is used up this gives 0, so the last pass offers the decoder only what is
    // left in the window.
    const size_t n = std::min<size_t>(1 + rng() % 1500, s.size() - at);
    window.insert(window.end(), s.begin() + long(at), s.begin() + long(at + n));
    at += n;
    // The cap bounds the work per chunk; bytes left over stay in the window for the next one.
    for (int calls = 0; calls < 64; ++calls) {
      // Set again on each call, since inserting into or erasing from the vector can move its data.
      mpegdec_cfg.in_ptr = window.data();
      mpegdec_cfg.in_bytes = uint32_t(window.size());
      mpegdec_cfg.out_ptr = out;
      mpeg_dec_decode();
      // Must come before the erase below, which would run past the end if more were consumed than
      // offered.
      ASSERT_LE(mpegdec_cfg.consumed, window.size());
      ASSERT_LE(mpegdec_cfg.out_bytes, 4608u);
      ASSERT_LE(mpegdec_cfg.result, 1);
      window.erase(window.begin(), window.begin() + long(mpegdec_cfg.consumed));
      if (mpegdec_cfg.consumed == 0 && mpegdec_cfg.out_bytes == 0) break;
    }
    if (at >= s.size()) ++idle;
  }
}

Bytes mutate(const Bytes& src, std::mt19937& rng) {
  Bytes s = src;
  // Drawn once, so all 1 to 12 edits of a stream are of the same kind.
  const int kind = int(rng() % 7);
  const int count = 1 + int(rng() % 12);
  // Cuts and erasures can empty the stream, and rng() % 0 would be undefined.
  for (int i = 0; i < count && !s.empty(); ++i) {
    const size_t pos = rng() % s.size();
    switch (kind) {
      case 0: s[pos] = uint8_t(rng()); break;                         // any byte
      case 1: s[pos] = 0xFF; break;                                   // allocation 15, scale factor 63
      case 2: s[pos] ^= uint8_t(1u << (rng() % 8)); break;            // one bit
      case 3:                                                         // a header's mode bits: bounds past the limit
        for (size_t k = pos; k + 3 < s.size(); ++k)
          if (s[k] == 0xFF && (s[k + 1] & 0xE0) == 0xE0) {
            // Sets the mode extension to 3 and the mode to joint stereo or mono: 0x04 becomes 0x74
            // or 0xF4.
            s[k + 3] = uint8_t((s[k + 3] & 0x0F) | 0x70 | (rng() % 2 ? 0x80 : 0));
            break;
          }
        break;
      case 4: s.resize(pos); break;                                   // cut mid-header or mid-data
      case 5:                                                         // side information after a header
        for (size_t k = pos; k + 40 < s.size(); ++k)
          if (s[k] == 0xFF && (s[k + 1] & 0xE0) == 0xE0) {
            // Touches offsets 4 to 35 past the sync byte, which the k + 40 limit keeps inside the
            // stream.
            s[k + 4 + rng() % 32] ^= uint8_t(rng());
            break;
          }
        break;
      // Removes 1 to 700 bytes, clipped at the end, so later frames move up against a broken one.
      default: s.erase(s.begin() + long(pos), s.begin() + long(std::min(s.size(), pos + 1 + rng() % 700))); break;
    }
  }
  return s;
}

void run_mutations_impl(const std::vector<Bytes>& seeds, int rounds, unsigned seed);
void run_mutations(const std::vector<Bytes>& seeds, int rounds, unsigned seed) { run_mutations_impl(seeds, rounds, seed); }

}  // namespace

TEST(MpegFuzz, MutatedLayer1And2Streams) {
  TempDir dir;
  const std::string w48 = dir / "s48.wav", w32 = dir / "s32.wav", w24 = dir / "m24.wav";
  write_signal_wav(w48, 48000, 2, 0.15);
  write_signal_wav(w32, 32000, 2, 0.2);
  write_signal_wav(w24, 24000, 1, 0.3);
  std::string out;
  // The encoders run in parallel. A bare wait returns 0 whatever their exit codes, so the seed
  // size checks below also matter.
  ASSERT_EQ(run("( twolame --quiet -b 192 -m j " + w48 + " " + (dir / "j.mp2") + " & ffmpeg -hide_banner -loglevel error -y -i " + w32 +
                    " -c:a mp2 -b:a 48k " + (dir / "t3.mp2") + " & twolame --quiet -b 32 -m m " + w24 + " " + (dir / "l.mp2") +
                    " & twolame --quiet --freeformat -b 192 " + w48 + " " + (dir / "f.mp2") + " & wait )",
                &out),
            0)
      << out;
  std::vector<Bytes> seeds;
  for (const char* f : {"j.mp2", "t3.mp2", "l.mp2", "f.mp2"}) seeds.push_back(read_file(dir / f));
  // A Layer I stream: a header of each joint bound, then bytes of every value.
  {
    Bytes l1;
    std::mt19937 rng(3);
    for (int f = 0; f < 8; ++f) {
      const uint8_t h[4] = {0xFF, 0xFF, 0xA4, uint8_t(0x40 | ((f & 3) << 4))};  // 48 kHz 320 kbit/s joint
      l1.insert(l1.end(), h, h + 4);
      for (int i = 0; i < 320 - 4; ++i) l1.push_back(uint8_t(rng()));
    }
    seeds.push_back(l1);
  }
  for (const Bytes& s : seeds) ASSERT_GT(s.size(), 100u);
  run_mutations(seeds, 2000, 2024);
}

TEST(MpegFuzz, MutatedLayer3Streams) {
  TempDir dir;
  const std::string w44 = dir / "s44.wav", w22 = dir / "m22.wav", w8 = dir / "s8.wav", w48 = dir / "s48.wav";
  write_signal_wav(w44, 44100, 2, 0.15);
  write_signal_wav(w22, 22050, 1, 0.3);
  write_signal_wav(w8, 8000, 2, 0.6);
  write_signal_wav(w48, 48000, 2, 0.15);
  std::string out;
  ASSERT_EQ(run("( lame --quiet -t -b 128 " + w44 + " " + (dir / "a.mp3") + " & lame --quiet -t -m m -b 32 -p " + w22 +
                    " " + (dir / "b.mp3") + " & lame --quiet -t -b 16 " + w8 + " " + (dir / "c.mp3") +
                    " & lame --quiet -t --freeformat -b 160 " + w48 + " " + (dir / "d.mp3") +
                    " & lame --quiet -t -m f -V 2 " + w44 + " " + (dir / "e.mp3") + " & wait )",
                &out),
            0)
      << out;
  std::vector<Bytes> seeds;
  for (const char* f : {"a.mp3", "b.mp3", "c.mp3", "d.mp3", "e.mp3"}) seeds.push_back(read_file(dir / f));
  for (const Bytes& s : seeds) ASSERT_GT(s.size(), 100u);
  // With five seeds taken in turn, each gets 400 mutations.
  run_mutations(seeds, 2000, 77);
}

namespace {
void run_mutations_impl(const std::vector<Bytes>& seeds, int rounds, unsigned seed) {
  std::mt19937 rng(seed);
  for (int r = 0; r < rounds; ++r) {
    const Bytes m = mutate(seeds[size_t(r) % seeds.size()], rng);
    feed_mutated(m, rng);
    // A failed ASSERT only returns from feed_mutated, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}
}  // namespace
