// CRC-protected streams, corrupt frames and seeded mutations: every call returns, bad frames
// are concealed, and the output comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "aac_dec_streams.h"
#include "aacdec_driver.h"

using namespace aactest;

namespace {

const stream_spec& spec(const char* name) {
  for (const auto& s : stream_table())
    if (std::string(s.name) == name) return s;
  return stream_table()[0];
}

uint16_t crc_bits(uint16_t crc, const uint8_t* p, int bits) {
  for (int i = 0; i < bits; ++i) {
    unsigned bit = (p[i / 8] >> (7 - i % 8)) & 1;
    unsigned top = (crc >> 15) & 1;
    crc = static_cast<uint16_t>(crc << 1);
    if (bit ^ top) crc ^= 0x8005;
  }
  return crc;
}

// The stream with a CRC word in every header: over the header and the first 192 bits of the
// frame's single channel element.
std::vector<uint8_t> protect(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  for (const adts_frame& f : adts_frames(s)) {
    std::vector<uint8_t> h(s.begin() + static_cast<long>(f.offset), s.begin() + static_cast<long>(f.offset + 7));
    size_t len = f.length - f.header + 9;
    h[1] &= 0xFE;  // protection_absent = 0
    h[3] = static_cast<uint8_t>((h[3] & 0xFC) | ((len >> 11) & 3));
    h[4] = static_cast<uint8_t>(len >> 3);
    h[5] = static_cast<uint8_t>((h[5] & 0x1F) | ((len & 7) << 5));
    std::vector<uint8_t> body(s.begin() + static_cast<long>(f.offset + f.header), s.begin() + static_cast<long>(f.offset + f.length));
    // The frame's single channel element follows ffmpeg's fill elements.
    size_t bit = 0;
    auto get = [&](int n) {
      uint32_t v = 0;
      for (int i = 0; i < n; ++i, ++bit) v = (v << 1) | ((body[bit / 8] >> (7 - bit % 8)) & 1);
      return v;
    };
    while (get(3) == 6) {
      uint32_t count = get(4);
      if (count == 15) count += get(8) - 1;
      bit += count * 8;
    }
    bit -= 3;
    std::vector<uint8_t> first(24, 0);
    for (int i = 0; i < 192; ++i, ++bit)
      if ((body[bit / 8] >> (7 - bit % 8)) & 1) first[i / 8] = static_cast<uint8_t>(first[i / 8] | (0x80 >> (i % 8)));
    uint16_t crc = crc_bits(0xFFFF, h.data(), 56);
    crc = crc_bits(crc, first.data(), 192);
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(static_cast<uint8_t>(crc >> 8));
    out.push_back(static_cast<uint8_t>(crc));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

TEST(AacDecRobust, ProtectedAdtsDecodesLikeTheOriginalAndAFlipIsCaught) {
  const stream_spec& s = spec("pluck16m");
  std::vector<uint8_t> clean = read_file(stream_path(s, "adts"));
  std::vector<uint8_t> prot = protect(clean);
  decoded a = decode(AACDEC_ADTS, clean);
  decoded b = decode(AACDEC_ADTS, prot);
  ASSERT_EQ(a.frames.size(), b.frames.size());
  for (const auto& f : b.frames) EXPECT_EQ(f.code, 0);
  EXPECT_EQ(a.pcm32, b.pcm32);
  // ffmpeg skips the CRC word and decodes the protected stream as the original.
  std::string path = temp_dir() + "/protected.aac";
  write_file(path, prot);
  run("ffmpeg -y -c:a aac -i " + path + " -f s16le " + path + ".s16");
  std::vector<int16_t> ref = read_s16(path + ".s16");
  ASSERT_EQ(ref.size(), b.pcm16.size() / 2);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_LE(std::abs(ref[i] - b.pcm16[2 * i]), 1) << i;

  // A flipped bit inside the element's protected region.
  std::vector<adts_frame> frames = adts_frames(prot);
  const size_t k = 5;
  std::vector<uint8_t> bad = prot;
  bad[frames[k].offset + 9 + 14] ^= 0x10;
  decoded c = decode(AACDEC_ADTS, bad);
  ASSERT_EQ(c.frames.size(), b.frames.size());
  EXPECT_EQ(c.frames[k].code, AACDEC_CRC_CHECK_ERROR);
  const size_t fs = 2048;
  EXPECT_TRUE(std::equal(b.pcm32.begin(), b.pcm32.begin() + static_cast<long>(k * fs), c.pcm32.begin()));
  // The concealed frame plays the previous frame's tail, a decoded frame with no spectrum.
  EXPECT_FALSE(std::equal(b.pcm32.begin() + static_cast<long>(k * fs), b.pcm32.begin() + static_cast<long>((k + 1) * fs),
                          c.pcm32.begin() + static_cast<long>(k * fs)));
  EXPECT_TRUE(std::equal(b.pcm32.begin() + static_cast<long>((k + 2) * fs), b.pcm32.end(),
                         c.pcm32.begin() + static_cast<long>((k + 2) * fs)));
  // The tail fades: the concealed frame ends far quieter than it starts.
  int64_t head = 0, tail = 0;
  for (size_t i = 0; i < 256; ++i) {
    head += std::abs(c.pcm32[k * fs + 2 * i]);
    tail += std::abs(c.pcm32[(k + 1) * fs - 2 - 2 * i]);
  }
  EXPECT_LT(tail, head);
}

TEST(AacDecRobust, OneCorruptFrameInAHundredCostsItAndTheNextOverlap) {
  stream_spec s = spec("pluck44s");
  std::vector<uint8_t> clean = read_file(stream_path(s, "adts", 3.0));
  std::vector<adts_frame> frames = adts_frames(clean);
  ASSERT_GE(frames.size(), 100u);
  decoded a = decode(AACDEC_ADTS, clean);
  std::vector<int16_t> ref = read_s16(reference_path(s, "adts", "s16le", 3.0));
  std::mt19937 rng(21);
  for (int trial = 0; trial < 6; ++trial) {
    size_t k = 40 + static_cast<size_t>(trial) * 9;
    std::vector<uint8_t> bad = clean;
    // Damage the frame's payload (its header stays, so the stream keeps its sync).
    size_t body = frames[k].offset + frames[k].header;
    size_t len = frames[k].length - frames[k].header;
    for (int i = 0; i < 8; ++i) bad[body + rng() % len] ^= static_cast<uint8_t>(1u << (rng() % 8));
    decoded c = decode(AACDEC_ADTS, bad);
    ASSERT_EQ(c.frames.size(), a.frames.size()) << trial;
    const size_t fs = 2048;
    EXPECT_TRUE(std::equal(a.pcm32.begin(), a.pcm32.begin() + static_cast<long>(k * fs), c.pcm32.begin())) << trial;
    EXPECT_TRUE(std::equal(a.pcm32.begin() + static_cast<long>((k + 2) * fs), a.pcm32.end(),
                           c.pcm32.begin() + static_cast<long>((k + 2) * fs)))
        << trial;
    // From the second frame after the damage on, ffmpeg's decode of the clean stream again.
    for (size_t i = (k + 2) * fs; i < c.pcm16.size(); ++i) ASSERT_LE(std::abs(c.pcm16[i] - ref[i]), 1) << trial;
  }
}

// Seeded mutations of the stream table through every transport.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, std::mt19937& rng) {
  std::vector<uint8_t> v = in;
  if (v.empty()) return v;
  switch (rng() % 4) {
    case 0:  // bit flips
      for (unsigned i = 0, n = 1 + rng() % 40; i < n; ++i) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // truncation
      v.resize(rng() % v.size());
      break;
    case 2:
    case 3: {  // runs of 0x00 or 0xFF
      uint8_t fill = (rng() & 1) ? 0xFF : 0x00;
      size_t at = rng() % v.size(), n = 1 + rng() % 600;
      for (size_t i = at; i < std::min(v.size(), at + n); ++i) v[i] = fill;
      break;
    }
  }
  return v;
}

TEST(AacDecRobust, SeededMutationsAlwaysReturn) {
  std::mt19937 rng(1234);
  const char* names[] = {"tone8m", "clicks22s", "pluck44s", "low48is", "noise44pns", "tone96s"};
  for (const char* name : names) {
    const stream_spec& s = spec(name);
    std::vector<uint8_t> adts = read_file(stream_path(s, "adts"));
    std::vector<uint8_t> latm = read_file(stream_path(s, "latm20"));
    int sfi = 0;
    while (sfi < 12 && std::string(std::to_string(s.rate)) != std::to_string(std::array<int, 12>{
               96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000}[sfi])) ++sfi;
    std::vector<uint8_t> adif = make_adif(adts, sfi, s.channels);
    for (int t = 0; t < 12; ++t) {
      // Every entry call consumes input, so a stream ends within its byte count of frames.
      size_t limit = adts.size() + latm.size() + 10;
      decoded d = decode(AACDEC_ADTS, mutate(adts, rng), 0, nullptr, limit);
      EXPECT_LT(d.frames.size(), limit) << name;
      d = decode(AACDEC_LATM, mutate(latm, rng), 0, nullptr, limit);
      EXPECT_LT(d.frames.size(), limit) << name;
      d = decode(AACDEC_ADIF, mutate(adif, rng), 0, nullptr, limit);
      EXPECT_LT(d.frames.size(), limit) << name;
      std::vector<std::vector<uint8_t>> blocks = raw_blocks(adts);
      for (auto& b : blocks)
        if (rng() % 4 == 0) b = mutate(b, rng);
      d = decode(AACDEC_RAW, {}, s.rate, &blocks);
      EXPECT_EQ(d.frames.size(), blocks.size()) << name;
      for (const auto& f : d.frames) {
        // Every result is one of the decoder's codes.
        EXPECT_TRUE(f.code == 0 || (f.code >= 0x1000 && f.code <= 0x1012)) << f.code;
      }
    }
  }
}

// Access units each in a heap buffer of exactly its size: the reader's fast window must stop
// short of the buffer's end (the sanitizer build catches any read past it), and the output is
// the same as from buffers with room behind the unit. Units cut short decode without reading
// past their buffers either.
TEST(AacDecRobust, CutUnitsInExactBuffers) {
  std::mt19937 rng(77);
  for (const stream_spec& s : stream_table()) {
    std::vector<uint8_t> adts = read_file(stream_path(s, "adts"));
    std::vector<std::vector<uint8_t>> exact = raw_blocks(adts);
    ASSERT_FALSE(exact.empty()) << s.name;
    std::vector<std::vector<uint8_t>> padded = exact;
    for (auto& b : padded) b.resize(b.size() + 64, 0xA5);
    decoded a = decode(AACDEC_RAW, {}, s.rate, &exact);
    decoded b = decode(AACDEC_RAW, {}, s.rate, &padded);
    ASSERT_EQ(a.frames.size(), exact.size()) << s.name;
    for (const auto& f : a.frames) EXPECT_EQ(f.code, 0) << s.name;
    EXPECT_EQ(a.pcm32, b.pcm32) << s.name;
    std::vector<std::vector<uint8_t>> cut = exact;
    for (auto& u : cut) {
      u.resize(1 + rng() % u.size());
      u.shrink_to_fit();
    }
    decoded c = decode(AACDEC_RAW, {}, s.rate, &cut);
    EXPECT_EQ(c.frames.size(), cut.size()) << s.name;
    for (const auto& f : c.frames) EXPECT_TRUE(f.code == 0 || (f.code >= 0x1000 && f.code <= 0x1012)) << f.code;
  }
}

TEST(AacDecRobust, HeaderCallsPerTransport) {
  const stream_spec& s = spec("tone24s");
  std::vector<uint8_t> adts = read_file(stream_path(s, "adts"));
  decoded adif = decode(AACDEC_ADIF, make_adif(adts, 6, 2));
  ASSERT_GT(adif.frames.size(), 2u);
  for (const auto& f : adif.frames) {
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.core_calls, 1);
  }
  EXPECT_EQ(aacdec_frame_count(), adif.frames.size());
  // A short ADTS input: the frame runs out of bits and fails; nothing beyond the input is used.
  std::vector<uint8_t> tiny(adts.begin(), adts.begin() + 10);
  decoded t = decode(AACDEC_ADTS, tiny);
  ASSERT_FALSE(t.frames.empty());
  EXPECT_NE(t.frames.back().code, 0);
  EXPECT_LE(t.consumed, tiny.size());
  // Ten bytes of no header at all: the entry layer's sync-word code.
  std::vector<uint8_t> junk(10, 0x11);
  t = decode(AACDEC_ADTS, junk);
  ASSERT_FALSE(t.frames.empty());
  EXPECT_EQ(t.frames.back().code, AACDEC_ADTS_SYNCWORD_ERROR);
}

}  // namespace
