// Rings, stream copies, H.264 helpers and the decoder feeders on a kernel-test board: parameter
// sets of libx264 frames checked against the avcC ffmpeg writes, the AAC configuration against
// ffmpeg's AAC extradata, the timing NAL unit against a bit writer of the test's own, and the
// feeders against buffer objects.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include "match.h"
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "irq.h"
#include "ktest.h"
#include "mw/format.h"
#include "systest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Boots the simulated board, runs the body there and returns the text the run printed. Callers can
// search that text for reported messages only after the run has ended. A run that stops any way
// other than by powering off fails the test and shows the console.
std::string run_mw(std::function<void()> body) {
  auto r = ktest::run([&] {
    systest::system_start();
    irq_table_init();
    body();
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  return r.tap;
}

// ---- a stand-in stream over a byte vector, recording every transfer ----
struct Fake {
  // One global instance serves every test, so each scenario starts with fake = Fake{} to drop the
  // data, position and transfer logs of the one before.
  Bytes data;
  int64_t pos = 0;
  std::vector<int32_t> writes, reads;
  int32_t short_at = -1;  // the transfer of this index moves one byte less
  // A negative value makes fake_seek return it and leave pos where it was.
  int64_t seek_result = 0;
} fake;

// Delivers at most what is left from pos on, but logs the size asked for. With 10 bytes left, a
// request for 100 logs 100 and returns 10.
int32_t fake_read(STREAM_CONTEXT*, int32_t n, void* buf) {
  int32_t take = static_cast<int32_t>(
      std::max<int64_t>(0, std::min<int64_t>(n, static_cast<int64_t>(fake.data.size()) - fake.pos)));
  // The log's length before the push is this transfer's index, so short_at = 0 means the first
  // read. Reads and writes are counted apart, each in its own log.
  if (static_cast<int32_t>(fake.reads.size()) == fake.short_at) take = std::max(0, take - 1);
  fake.reads.push_back(n);
  std::memcpy(buf, fake.data.data() + fake.pos, static_cast<size_t>(take));
  fake.pos += take;
  return take;
}
// Appends to the end of data whatever pos is; only reads and seeks use the position.
int32_t fake_write(STREAM_CONTEXT*, int32_t n, const void* buf) {
  int32_t take = n;
  if (static_cast<int32_t>(fake.writes.size()) == fake.short_at) take = n - 1;
  fake.writes.push_back(n);
  const auto* b = static_cast<const uint8_t*>(buf);
  fake.data.insert(fake.data.end(), b, b + take);
  return take;
}
// Takes the offset as absolute and ignores the origin argument.
int64_t fake_seek(STREAM_CONTEXT*, int64_t off, int32_t) {
  if (fake.seek_result < 0) return fake.seek_result;
  return fake.pos = off;
}
STREAM_DESC fake_desc() {
  STREAM_DESC d{};
  d.read = fake_read;
  d.write = fake_write;
  d.seek = fake_seek;
  return d;
}

// Consecutive byte values make a shifted or swapped copy visible. They wrap at 256, so iota(300,
// 3) holds 0 at index 253 and repeats from index 256.
Bytes iota(size_t n, uint8_t from = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// ---- ring arithmetic and copies ----

TEST(FmtRing, PointerArithmeticWraps) {
  const std::string tap = run_mw([] {
    std::array<uint8_t, 16> ring{};
    uint8_t* b = ring.data();
    uint8_t* l = b + ring.size();
    struct Case {
      bool add;
      uint32_t n;
      int at;
      int want;
    };
    // With 16 bytes, each answer is the position modulo 16: 3 + 35 = 38 gives 6, and 0 - 33 gives
    // 15, three turns being added to get back above zero.
    const Case cases[] = {
        {true, 2, 14, 0},    // exactly at the limit: the base
        {true, 5, 14, 3},    // past it: continues at the base
        {true, 1, 0, 1},     {true, 0, 7, 7},  {true, 35, 3, 6},  // more than a turn
        {false, 2, 5, 3},    {false, 6, 5, 15},  // below the base: from the limit
        {false, 5, 5, 0},    {false, 33, 0, 15},
    };
    for (const Case& c : cases) {
      uint8_t* got = c.add ? fmt_add_ptr(c.n, b + c.at, b, l) : fmt_minus_ptr(c.n, b + c.at, b, l);
      EXPECT_EQ(got - b, c.want) << c.add << " " << c.n << " " << c.at;
    }
    // A position outside is reported; the answer stays inside.
    EXPECT_EQ(fmt_add_ptr(1, l, b, l), b);
    // A pointer into another array is neither in the ring nor at its limit, and it too must be
    // answered with the base.
    std::array<uint8_t, 4> elsewhere{};
    EXPECT_EQ(fmt_minus_ptr(1, elsewhere.data(), b, l), b);
  });
  EXPECT_NE(tap.find("fmt_add_ptr FMT: ptr"), std::string::npos);
  EXPECT_NE(tap.find("fmt_minus_ptr FMT: ptr"), std::string::npos);
}

TEST(FmtRing, CopiesSplitWhereTheRingWraps) {
  const std::string tap = run_mw([] {
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    Bytes ring = iota(64);
    uint8_t* b = ring.data();
    uint8_t* l = b + ring.size();
    // To a stream: one write, or two adding up to n when the region wraps.
    fake = Fake{};
    EXPECT_EQ(fmt_write_stream(&d, &c, 10, b + 4, b, l), 0);
    // 54 + 20 runs 10 bytes past the limit of 64, so this becomes a write of 10 up to the limit
    // and one of 10 from the base. With the single write before it, that makes the three tens in
    // the log.
    EXPECT_EQ(fmt_write_stream(&d, &c, 20, b + 54, b, l), 0);
    EXPECT_EQ(fake.writes, (std::vector<int32_t>{10, 10, 10}));
    Bytes want(ring.begin() + 4, ring.begin() + 14);
    want.insert(want.end(), ring.begin() + 54, ring.end());
    want.insert(want.end(), ring.begin(), ring.begin() + 10);
    EXPECT_EQ(fake.data, want);
    // Three writes are logged so far. The next wrapping call makes transfers 3 and 4 and succeeds;
    // the one after makes 5 and 6, so index 6 shortens only its second half.
    fake.short_at = 6;
    EXPECT_EQ(fmt_write_stream(&d, &c, 20, b + 54, b, l), 0);
    EXPECT_EQ(fmt_write_stream(&d, &c, 20, b + 54, b, l), -1) << "the second part short";
    EXPECT_EQ(fmt_write_stream(&d, &c, 65, b, b, l), -1) << "more than the ring";
    // The limit itself is no valid start, even for one byte; the report this causes is looked for
    // after the run.
    EXPECT_EQ(fmt_write_stream(&d, &c, 1, l, b, l), -1);

    // From a stream into the ring: the position after, the base when it lands on the limit.
    fake = Fake{};
    fake.data = iota(100, 100);
    // 50 + 14 lands exactly on the limit of 64, and the answer is the base, so a returned position
    // can be passed straight into the next call.
    EXPECT_EQ(fmt_read_stream(&d, &c, 14, b + 50, b, l), b);
    EXPECT_EQ(fmt_read_stream(&d, &c, 20, b + 60, b, l), b + 16);
    EXPECT_EQ(fake.reads, (std::vector<int32_t>{14, 4, 16}));
    // The first read used up source bytes 0 to 13. The wrapping read therefore puts bytes 14 to 17
    // in the last four places of the ring and bytes 18 to 33 at its base.
    EXPECT_TRUE(std::equal(ring.begin() + 60, ring.end(), fake.data.begin() + 14));
    EXPECT_TRUE(std::equal(ring.begin(), ring.begin() + 16, fake.data.begin() + 18));
    // Three reads are logged, so the next one, index 3, comes up a byte short; a short read is
    // answered with a null pointer instead of a position.
    fake.short_at = 3;
    EXPECT_EQ(fmt_read_stream(&d, &c, 8, b, b, l), nullptr);

    // Linear memory.
    Bytes out(30);
    // 24 bytes reach the limit and 6 more come from the base. The answer is the next position in
    // the ring, not in the linear buffer.
    EXPECT_EQ(fmt_write_stream_mem(out.data(), 30, b + 40, b, l), b + 6);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 24, ring.begin() + 40));
    EXPECT_TRUE(std::equal(out.begin() + 24, out.end(), ring.begin()));
    const Bytes in = iota(64, 7);
    // A copy of exactly the ring's size is allowed and ends where it began: the first byte is at 9
    // and the last, 7 + 63 = 70, just behind it at 8. One byte more is refused.
    EXPECT_EQ(fmt_read_stream_mem(in.data(), 64, b + 9, b, l), b + 9);
    EXPECT_EQ(ring[9], 7);
    EXPECT_EQ(ring[8], static_cast<uint8_t>(7 + 63));
    EXPECT_EQ(fmt_read_stream_mem(in.data(), 65, b, b, l), nullptr);
  });
  EXPECT_NE(tap.find("fmt_write_stream: FMT: ptr"), std::string::npos);
}

TEST(FmtRing, StartCodesAndSeiSizesAcrossTheLimit) {
  run_mw([] {
    Bytes ring(32, 0x55);
    uint8_t* b = ring.data();
    uint8_t* l = b + ring.size();
    // An SEI whose start code straddles the limit, followed by a slice at 6.
    ring[30] = 0, ring[31] = 0, ring[0] = 0, ring[1] = 1, ring[2] = 0x06;
    ring[6] = 0, ring[7] = 0, ring[8] = 0, ring[9] = 1, ring[10] = 0x65;
    EXPECT_EQ(fmt_h264_find_start_code(b + 12, b, l), b + 30);
    EXPECT_EQ(fmt_h264_find_start_code(b + 30, b, l), b + 30);
    // From 31 the bytes read 00 00 01, a three-byte start code, yet the search goes on to 6: only
    // the form with three zeros counts. The zero at 30 lies behind the starting point and is not
    // looked at.
    EXPECT_EQ(fmt_h264_find_start_code(b + 31, b, l), b + 6);
    EXPECT_EQ(fmt_h264_get_sei_size(b + 30, b, l), 4u) << "from the header at 2 to 6";
    EXPECT_EQ(fmt_h264_get_sei_size(b + 6, b, l), 0u) << "a slice is no SEI";
    Bytes none(32, 0);
    EXPECT_EQ(fmt_h264_find_start_code(none.data(), none.data(), none.data() + 32), nullptr);
    // A ring that holds a start code and nothing else also counts as having none.
    Bytes four = {0, 0, 0, 1};
    EXPECT_EQ(fmt_h264_find_start_code(four.data(), four.data(), four.data() + 4), nullptr);
  });
}

// ---- parameter sets of libx264 frames ----

// NAL units of an Annex B stream (3- or 4-byte start codes), without their start codes.
std::vector<Bytes> nal_units(const Bytes& s) {
  std::vector<Bytes> out;
  // npos means that no start code has been seen yet, so bytes in front of the first one are not
  // taken for a unit.
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // The match is on 00 00 01, so the extra zero of a four-byte start code still sits at the
        // end of the unit before it. Trimming zeros is sound because an H.264 NAL unit does not
        // end in a zero byte.
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) out.emplace_back(s.begin() + static_cast<long>(start), s.end());
  return out;
}

// Reads the hex dump ffprobe prints below "key=". Lines are taken until one does not look like a
// dump line; a missing key gives an empty vector, which callers must check for.
Bytes hex_dump_bytes(const std::string& text, const std::string& key) {
  Bytes v;
  const size_t at = text.find(key + "=\n");
  if (at == std::string::npos) return v;
  // Each hex group may be followed by one space only, so the match ends at the wider gap before
  // the text column and its characters are not read as bytes.
  hosttest::regex line("^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+)");
  size_t p = at + key.size() + 2;
  while (p < text.size()) {
    const size_t e = text.find('\n', p);
    const std::string l = text.substr(p, e - p);
    hosttest::smatch m;
    if (!hosttest::regex_search(l, m, line)) break;
    const std::string hex = m[1];
    for (size_t k = 0; k + 1 < hex.size(); ++k) {
      if (hex[k] == ' ') continue;
      v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
      // Together with the loop's own step this moves past both digits of a byte, while a space
      // moves on by one: "0164 00" gives 01, 64, 00.
      ++k;
    }
    p = e + 1;
  }
  return v;
}

struct X264 {
  Bytes frame;  // SPS, PPS and the IDR slice, each behind 00 00 00 01 as the encoder writes them
  Bytes sps, pps;  // from the avcC ffmpeg writes into an MP4
};

// Encodes one frame and then copies the same stream into an MP4 without encoding it again, so the
// avcC holds the very parameter sets that are in the frame.
X264 x264_frame(const std::string& opts) {
  hosttest::TempDir dir;
  const std::string es = dir / "a.264", mp4 = dir / "a.mp4";
  auto r = hosttest::run("ffmpeg -v error -y -f lavfi -i testsrc=" + opts +
                         " -frames:v 1 -c:v libx264 -bsf:v h264_mp4toannexb -f h264 " + es +
                         " && ffmpeg -v error -y -i " + es + " -c copy " + mp4);
  EXPECT_EQ(r.rc, 0) << r.out;
  X264 x;
  for (const Bytes& n : nal_units(hosttest::read_file(es))) {
    const int type = n.empty() ? 0 : n[0] & 0x1F;
    // Keeps SPS (7), PPS (8) and IDR slice (5). Others, such as the SEI libx264 writes, are
    // dropped so that the frame has just the layout the extraction is tested on.
    if (type != 7 && type != 8 && type != 5) continue;
    x.frame.insert(x.frame.end(), {0, 0, 0, 1});
    x.frame.insert(x.frame.end(), n.begin(), n.end());
  }
  const auto probe = hosttest::run("ffprobe -v error -show_streams -show_data " + mp4);
  const Bytes avcc = hex_dump_bytes(probe.out, "extradata");
  EXPECT_GT(avcc.size(), 8u) << probe.out;
  // The expectation above does not stop the function, so this keeps the indexing below off a short
  // or empty dump.
  if (avcc.size() > 8) {
    // In an avcC the 16-bit big-endian SPS length is at bytes 6 and 7 and the SPS starts at 8. The
    // PPS count byte follows it and is skipped: with an SPS of 24 bytes, that byte is at 32, the
    // PPS length at 33 and the PPS at 35.
    const size_t sl = avcc[6] << 8 | avcc[7];
    x.sps.assign(avcc.begin() + 8, avcc.begin() + 8 + static_cast<long>(sl));
    const size_t p = 8 + sl + 1;
    const size_t pl = avcc[p] << 8 | avcc[p + 1];
    x.pps.assign(avcc.begin() + static_cast<long>(p + 2), avcc.begin() + static_cast<long>(p + 2 + pl));
  }
  return x;
}

TEST(FmtH264, ParameterSetsOfLibx264FramesWithTheirPadding) {
  // The frames are made by host commands before the board is started.
  const std::vector<X264> frames = {x264_frame("size=176x144:rate=25"),
                                    x264_frame("size=1280x720:rate=30 -pix_fmt yuv420p -profile:v baseline"),
                                    x264_frame("size=640x360:rate=30 -pix_fmt yuv420p -profile:v high -level 4.1")};
  run_mw([&] {
    for (const X264& x : frames) {
      ASSERT_FALSE(x.sps.empty());
      std::array<uint8_t, 64> sps{}, pps{};
      // A non-zero fill proves that the padding zeros checked below were written by the extraction
      // and were not there before.
      sps.fill(0xEE);
      pps.fill(0xEE);
      // Padding ranges from 0 to 3, so a 9 left over would show that an output was not set.
      uint32_t sl = 0, pl = 0, spad = 9, ppad = 9;
      const uint32_t total = fmt_h264_extract_sps_pps(&sl, &pl, sps, pps, x.frame, &spad, &ppad);
      // The total counts both sets unpadded plus a four-byte start code for each, whereas sl and
      // pl include the padding.
      EXPECT_EQ(total, x.sps.size() + x.pps.size() + 8);
      // The outer modulo turns a padding of 4 into 0: 25 bytes need 3 more, 24 bytes need none.
      EXPECT_EQ(spad, (4 - x.sps.size() % 4) % 4);
      EXPECT_EQ(ppad, (4 - x.pps.size() % 4) % 4);
      EXPECT_EQ(sl, x.sps.size() + spad);
      EXPECT_EQ(pl, x.pps.size() + ppad);
      EXPECT_TRUE(std::equal(x.sps.begin(), x.sps.end(), sps.begin()));
      EXPECT_TRUE(std::equal(x.pps.begin(), x.pps.end(), pps.begin()));
      for (uint32_t k = static_cast<uint32_t>(x.sps.size()); k < sl; ++k) EXPECT_EQ(sps[k], 0);
      for (uint32_t k = static_cast<uint32_t>(x.pps.size()); k < pl; ++k) EXPECT_EQ(pps[k], 0);
      // Once stored, the total comes from the lengths.
      EXPECT_EQ(fmt_h264_extract_sps_pps(&sl, &pl, sps, pps, {}, &spad, &ppad), total);
      // A buffer one unit short of the padded set refuses it and keeps what it held.
      std::array<uint8_t, 64> small{};
      small.fill(0xEE);
      // Fresh zero lengths are needed here, since lengths already stored would give the total
      // without reading the frame.
      uint32_t sl2 = 0, pl2 = 0, s2 = 0, p2 = 0;
      EXPECT_EQ(fmt_h264_extract_sps_pps(&sl2, &pl2, std::span(small).first(sl - 1), pps, x.frame,
                                         &s2, &p2),
                0u);
      EXPECT_EQ(fmt_h264_extract_sps_pps(&sl2, &pl2, sps, std::span(small).first(pl - 1), x.frame,
                                         &s2, &p2),
                0u);
      // Still zero after both refusals, including the second, where the SPS had room and only the
      // PPS did not.
      EXPECT_EQ(sl2, 0u);
      EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t v) { return v == 0xEE; }));
      // A frame that does not open with an SPS.
      Bytes slice(x.frame.begin() + 4 + static_cast<long>(x.sps.size()), x.frame.end());
      EXPECT_EQ(fmt_h264_extract_sps_pps(&sl2, &pl2, sps, pps, slice, &s2, &p2), 0u);
    }
    // A PPS of 5 bytes is padded by 3.
    const Bytes frame = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 5, 6, 7, 0, 0, 0, 1, 0x65};
    std::array<uint8_t, 16> sps{}, pps{};
    uint32_t sl = 0, pl = 0, spad = 0, ppad = 0;
    EXPECT_EQ(fmt_h264_extract_sps_pps(&sl, &pl, sps, pps, frame, &spad, &ppad), 4u + 5u + 8u);
    EXPECT_EQ(ppad, 3u);
    EXPECT_EQ(pl, 8u);
    EXPECT_EQ(spad, 0u);
  });
}

// ---- the AAC configuration against ffmpeg ----

TEST(FmtAac, AudioSpecificConfigEqualsFfmpegsExtradata) {
  hosttest::TempDir dir;
  for (uint32_t rate : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u}) {
    for (uint32_t ch : {1u, 2u}) {
      const std::string mp4 = dir / "a.mp4";
      auto r = hosttest::run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=" +
                             std::to_string(rate) + " -t 0.1 -ac " + std::to_string(ch) +
                             " -c:a aac " + mp4 + " && ffprobe -v error -show_streams -show_data " + mp4);
      ASSERT_EQ(r.rc, 0) << r.out;
      const Bytes x = hex_dump_bytes(r.out, "extradata");
      ASSERT_GE(x.size(), 2u) << r.out;
      // The extradata may be longer than the configuration; only its first two bytes are compared,
      // as one big-endian number. 44100 Hz stereo AAC-LC, for example, is 12 10, or 0x1210.
      EXPECT_EQ(fmt_aac_audio_specific_config(rate, ch), uint32_t{x[0]} << 8 | x[1])
          << rate << " Hz, " << ch;
    }
  }
}

// ---- the timing NAL unit ----

// The test's own writer: bits most significant first.
struct BitWriter {
  Bytes out;
  int bits = 0;
  // n is already lowered when the body runs, so the shifts go from n - 1 down to 0. A new zero
  // byte is added at each multiple of 8 bits: put(5, 3) on an empty writer leaves 0xA0.
  void put(uint64_t v, int n) {
    while (n--) {
      if (bits % 8 == 0) out.push_back(0);
      if (v >> n & 1) out.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

Bytes expected_timing_nal(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t tick,
                          uint32_t scale, uint32_t t) {
  BitWriter w;
  // Seven bytes: the four-byte start code and three fixed bytes. With 2 flag bits, 3 x 34 bits of
  // values and 16 closing bits this makes 176 bits, or 22 bytes, so no partial byte is left.
  w.put(0x000000017A0101, 56);
  w.put(a, 1);
  w.put(b, 1);
  for (uint32_t v : {tick, scale, t}) {
    w.put(v >> 16, 16);
    // A one after each 16-bit half keeps runs of zeros inside the values too short to look like a
    // start code.
    w.put(1, 1);
    w.put(v & 0xFFFF, 16);
    w.put(1, 1);
  }
  w.put(d, 8);
  w.put(c, 4);
  w.put(0, 4);
  return w.out;
}

TEST(FmtH264, TimingNalEqualsABitWriter) {
  run_mw([] {
    struct Case {
      uint32_t a, b, c, d, tick, scale;
      uint64_t start;
      uint32_t t;  // the start on the frame grid, in 90 kHz
    };
    // The start is converted to 90 kHz and moved to a multiple of tick: 30000 at scale 30000 is
    // 90000, or 29.97 ticks of 3003, and becomes 30 x 3003 = 90090. Rounding up begins just above
    // a half, between 4529 and 4530 for a tick of 3000. The start of 360000000 needs 64 bits when
    // multiplied by 90000.
    const Case cases[] = {
        {1, 0, 3, 0x21, 3003, 30000, 0, 0},
        {0, 1, 15, 0xFF, 3003, 30000, 30000, 90090},       // 1 s: 29.97 frames, 30 taken
        {1, 1, 0, 0, 3000, 90000, 4529, 3000},             // 1.5097 frames: down
        {0, 0, 1, 7, 3000, 90000, 4530, 6000},             // 1.51 frames: up
        {0, 1, 1, 7, 3000, 90000, 4500, 3000},             // an exact half: down
        {1, 0, 2, 1, 1501, 180000, 360000000, 0x7FFFFFFF & (119920u * 1501u)},
        {0, 0, 0, 0, 0xFFFFFFFF, 0xF0F0F0F0, 0, 0},
    };
    for (const Case& k : cases) {
      std::array<uint8_t, FMT_TIMING_NAL_SIZE> got{};
      ASSERT_EQ(fmt_timing_nal(got, k.a, k.b, k.c, k.d, k.tick, k.scale, k.start), 0);
      EXPECT_EQ(Bytes(got.begin(), got.end()), expected_timing_nal(k.a, k.b, k.c, k.d, k.tick, k.scale, k.t))
          << k.tick << " " << k.scale << " " << k.start;
    }
    std::array<uint8_t, FMT_TIMING_NAL_SIZE> got{};
    // Without a tick or a scale there is no frame grid to place the start on, so either zero is
    // refused.
    EXPECT_EQ(fmt_timing_nal(got, 0, 0, 0, 0, 0, 90000, 5), -1);
    EXPECT_EQ(fmt_timing_nal(got, 0, 0, 0, 0, 3003, 0, 5), -1);
  });
}

// ---- the feeders ----

constexpr uint32_t POOL = 8u << 20;

// Object ids start at 1 while the array starts at 0, so id 0 must not be passed.
iavobj_t* obj(uint32_t id) { return const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[id - 1]); }
Bytes ring_bytes(uint32_t addr, size_t n) {
  // Reads straight on in memory without wrapping, so the range asked for must end before the
  // ring's limit.
  const auto* p = dram_at<uint8_t>(addr);
  return Bytes(p, p + n);
}

TEST(FmtFeed, VideoRingGetsEosTimingAndPaddedThumbnails) {
  const std::string tap = run_mw([] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    const uint32_t v = iavobj_create(0x10000, 0x1000);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, v), 0);
    fmt_media_context_t ctx{};
    ctx.head.type = FMT_CTX_MOVIE;
    ctx.movie.video_obj = obj(v);
    ctx.movie.frame_tick = 3003;
    ctx.movie.time_scale = 30000;
    // Taken before anything is fed; the later positions are counted from it: 5 bytes of end
    // marker, then 22 of timing unit, so 27 are used when the thumbnail comes.
    const uint32_t wp0 = iavobj_get_bits_buf_wp(v);
    ASSERT_EQ(fmt_demux_feed_eos(&ctx), 0);
    EXPECT_EQ(ring_bytes(wp0, 5), (Bytes{0, 0, 0, 1, 0x0A}));
    EXPECT_EQ(iavobj_get_bits_buf_wp(v), wp0 + 5);
    ASSERT_EQ(fmt_demux_feed_timing_nal(&ctx, 1, 0, 2, 3, 30000), 0);
    std::array<uint8_t, FMT_TIMING_NAL_SIZE> nal{};
    // The function itself can supply the expected bytes here because TimingNalEqualsABitWriter
    // checks it against an independent writer.
    fmt_timing_nal(nal, 1, 0, 2, 3, 3003, 30000, 30000);
    EXPECT_EQ(ring_bytes(wp0 + 5, 22), Bytes(nal.begin(), nal.end()));
    // A thumbnail starts and ends on 32 bytes, zeros before and after.
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    fake = Fake{};
    fake.data = iota(300, 3);
    ctx.movie.thumb_data_size = 100;
    ASSERT_EQ(fmt_demux_feed_thumb(&ctx, &d, &c, 50), 0);
    // Rounds the write position up to the next multiple of 32. The 100 bytes of picture are then
    // filled up to 128, which leaves 28 zeros behind them.
    const uint32_t at = (wp0 + 27 + 31) & ~31u;
    EXPECT_EQ(ring_bytes(wp0 + 27, at - (wp0 + 27)), Bytes(at - (wp0 + 27), 0));
    EXPECT_EQ(ring_bytes(at, 100), Bytes(fake.data.begin() + 50, fake.data.begin() + 150));
    EXPECT_EQ(iavobj_get_bits_buf_wp(v), at + 128);
    EXPECT_EQ(ring_bytes(at + 100, 28), Bytes(28, 0));
    // A failing seek marks the context.
    fake.seek_result = -5;
    EXPECT_EQ(fmt_demux_feed_thumb(&ctx, &d, &c, 0), -1);
    EXPECT_EQ(ctx.head.io_error, 1);
    // A context without a frame tick or time scale cannot place the timing unit.
    ctx.movie.frame_tick = 0;
    EXPECT_EQ(fmt_demux_feed_timing_nal(&ctx, 0, 0, 0, 0, 0), -1);
  });
  EXPECT_NE(tap.find("fmt_demux_feed_thumb() p_source->seek fail -5"), std::string::npos);
}

TEST(FmtFeed, AudioDescriptorsCarryTheEndBitInPlayModesZeroTwoAndThree) {
  run_mw([] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    const uint32_t a = iavobj_create(0x8000, 0x40);  // four descriptors
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, a), 0);
    ASSERT_EQ(iavobj_set_bits_unit(1, 0x800), 0);
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    struct Case {
      uint32_t mode, end;
      uint32_t consumed, frames;
      uint32_t want_flags;
    };
    // Frame 8 of 9 is the last, so it gets the end bit in modes 0, 2 and 3 but not in mode 1.
    // Frame 7 does not get it, and the last case shows that the caller's end argument sets it in
    // mode 1 at any frame.
    const Case cases[] = {
        {0, 0, 8, 9, 1}, {2, 0, 8, 9, 1}, {3, 0, 8, 9, 1}, {1, 0, 8, 9, 0},
        {0, 0, 7, 9, 0}, {1, 1, 2, 9, 1},
    };
    for (const Case& k : cases) {
      fmt_media_context_t ctx{};
      ctx.head.type = FMT_CTX_MOVIE;
      ctx.movie.audio_obj = obj(a);
      ctx.movie.stream1 = &d;
      ctx.movie.stream1_ctx = &c;
      ctx.movie.time_scale = 48000;
      ctx.movie.audio_last_pts = 96000 + 1024;
      ctx.movie.play_mode = k.mode;
      ctx.movie.audio_consumed = k.consumed;
      ctx.movie.audio_frames = k.frames;
      fake = Fake{};
      fake.data = iota(600, static_cast<uint8_t>(k.mode));
      // The slot must be noted before feeding, because feeding moves the descriptor write position
      // on.
      const uint32_t slot = iavobj_get_desc_buf_wp(a);
      ASSERT_NE(slot, IAVOBJ_NO_ADDR);
      ASSERT_EQ(fmt_demux_feed_audio(FMT_CTX_MOVIE, &ctx, 600, k.end), 600);
      const bits_info_t desc = *dram_at<bits_info_t>(slot);
      EXPECT_EQ(desc.frame_num, k.consumed);
      // The time goes from the track's scale to 90 kHz: 97024 x 90000 / 48000 = 181920.
      EXPECT_EQ(desc.aux, uint64_t{96000 + 1024} * 90000 / 48000);
      EXPECT_EQ(bits_pic_size(desc), 600u);
      EXPECT_EQ(bits_flags(desc), k.want_flags) << k.mode << " " << k.consumed;
      const iavobj_t* o = obj(a);
      EXPECT_GE(desc.start_addr, o->bits_base) << "a physical address in the ring";
      // bits_lim is the address of the ring's last byte, so a frame may end one past it.
      EXPECT_LE(desc.start_addr + 600, o->bits_lim + 1);
      EXPECT_EQ(ring_bytes(desc.start_addr, 600), fake.data);
      // Gives back the descriptor and its 0x800-byte slot; without this the six cases would not
      // fit into four descriptors.
      iavobj_update_desc_buf_rp(a);
      iavobj_dsp_update_bits_rp(a, 0x800);
    }
    // A sound context: its own counter and time, never the end bit.
    fmt_media_context_t snd{};
    snd.head.type = FMT_CTX_SOUND;
    snd.sound.obj = obj(a);
    snd.sound.stream1 = &d;
    snd.sound.stream1_ctx = &c;
    snd.sound.frames = 12;
    snd.sound.last_pts = 0x80000005;
    fake = Fake{};
    fake.data = iota(100);
    const uint32_t slot = iavobj_get_desc_buf_wp(a);
    ASSERT_EQ(fmt_demux_feed_audio(FMT_CTX_SOUND, &snd, 100, 1), 100);
    const bits_info_t desc = *dram_at<bits_info_t>(slot);
    EXPECT_EQ(desc.frame_num, 12u);
    // The top bit of the time is dropped and no scaling is applied: 0x80000005 becomes 5.
    EXPECT_EQ(desc.aux, 5u);
    // The size sits above the low 8 flag bits, which stay zero although the call passed an end
    // argument of 1.
    EXPECT_EQ(desc.size_flags, 100u << 8);
    // Refusals: a frame larger than its slot, a short read, another context type, and no
    // free descriptor.
    fmt_media_context_t m{};
    m.head.type = FMT_CTX_MOVIE;
    m.movie.audio_obj = obj(a);
    m.movie.stream1 = &d;
    m.movie.stream1_ctx = &c;
    m.movie.time_scale = 48000;
    // One byte more than the 0x800-byte slot.
    EXPECT_EQ(fmt_demux_feed_audio(FMT_CTX_MOVIE, &m, 0x801, 0), -1);
    fake = Fake{};
    fake.data = iota(10);
    EXPECT_EQ(fmt_demux_feed_audio(FMT_CTX_MOVIE, &m, 100, 0), -1);
    EXPECT_EQ(m.head.io_error, 1);
    // An unsupported context type gives 0, not the -1 of a failure.
    EXPECT_EQ(fmt_demux_feed_audio(FMT_CTX_IMAGE, &m, 100, 0), 0);
    m.movie.time_scale = 0;
    EXPECT_EQ(fmt_demux_feed_audio(FMT_CTX_MOVIE, &m, 100, 0), -1) << "a time scale of 0";
    m.movie.time_scale = 48000;
    fake.data = iota(2000);
    int32_t rc = 1;
    // Six tries are more than the four descriptors can take, and the sound frame above was not
    // given back. Running out is answered with 0, so a caller can tell a full ring from an error.
    for (int i = 0; i < 6 && rc > 0; ++i) rc = fmt_demux_feed_audio(FMT_CTX_MOVIE, &m, 100, 0);
    EXPECT_EQ(rc, 0) << "every descriptor taken";
  });
}

TEST(FmtFeed, ExtraTrackDataWithItsDescriptor) {
  run_mw([] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    const uint32_t x = iavobj_create(0x4000, 0x100);
    ASSERT_EQ(iavobj_set_ext_use_mode(x), 0);
    fmt_media_context_t ctx{};
    ctx.head.type = FMT_CTX_MOVIE;
    ctx.movie.extra_count = 1;
    ctx.movie.extra[0].obj = obj(x);
    ctx.movie.extra[0].frames = 4;
    ctx.movie.extra[0].period = 3003;
    // The top bit is set to show that it is dropped from the sum: the descriptor gets 9000 + 3003
    // = 12003, and the frame number is likewise one above the stored count.
    ctx.movie.extra[0].last_pts = 0x80000000u + 9000;
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    fake = Fake{};
    fake.data = iota(40, 9);
    const uint32_t wp = iavobj_get_bits_buf_wp(x);
    const uint32_t slot = iavobj_get_desc_buf_wp(x);
    bits_info_t out{};
    ASSERT_EQ(fmt_demux_feed_misc(&ctx, 0, &d, &c, 40, &out), 0);
    const bits_info_t desc = *dram_at<bits_info_t>(slot);
    EXPECT_EQ(desc.frame_num, 5u);
    EXPECT_EQ(desc.aux, 9000u + 3003u);
    EXPECT_EQ(desc.start_addr, wp);
    EXPECT_EQ(desc.size_flags, 40u << 8);
    // The caller's copy must match the stored descriptor byte for byte.
    EXPECT_EQ(std::memcmp(&out, &desc, sizeof desc), 0);
    EXPECT_EQ(ring_bytes(wp, 40), fake.data);
    EXPECT_EQ(iavobj_get_bits_buf_wp(x), wp + 40);
    // The index must be below extra_count, which is 1 here.
    EXPECT_EQ(fmt_demux_feed_misc(&ctx, 1, &d, &c, 40, &out), -1) << "no second track";
    ctx.movie.extra[0].obj = nullptr;
    EXPECT_EQ(fmt_demux_feed_misc(&ctx, 0, &d, &c, 40, &out), -1);
    EXPECT_EQ(ctx.head.io_error, 1);
  });
}

}  // namespace
