// The container-format framework's helpers on a kernel-test board: the byte-order families and
// the memory stream, media contexts and their recovery copy, movie time, the split decision and
// the extension table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "irq.h"
#include "ktest.h"
#include "mw/fmt_io.h"
#include "mw/format.h"
#include "systest.h"

namespace {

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
  std::vector<uint8_t> data;
  int64_t pos = 0;
  std::vector<int32_t> writes;
  int reads = 0;
  int32_t short_after = -1;  // a write of this index moves one byte less
} fake;

int32_t fake_read(STREAM_CONTEXT*, int32_t n, void* buf) {
  ++fake.reads;
  const int64_t left = static_cast<int64_t>(fake.data.size()) - fake.pos;
  const int32_t take = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(n, left)));
  std::memcpy(buf, fake.data.data() + fake.pos, static_cast<size_t>(take));
  fake.pos += take;
  return take;
}
int32_t fake_write(STREAM_CONTEXT*, int32_t n, const void* buf) {
  int32_t take = n;
  if (static_cast<int32_t>(fake.writes.size()) == fake.short_after) take = n - 1;
  fake.writes.push_back(n);
  const auto* b = static_cast<const uint8_t*>(buf);
  if (fake.data.size() < static_cast<size_t>(fake.pos + take)) fake.data.resize(fake.pos + take);
  std::memcpy(fake.data.data() + fake.pos, b, static_cast<size_t>(take));
  fake.pos += take;
  return take;
}
int64_t fake_seek(STREAM_CONTEXT*, int64_t off, int32_t origin) {
  fake.pos = origin == 0 ? off : origin == 1 ? fake.pos + off : static_cast<int64_t>(fake.data.size()) + off;
  return fake.pos;
}
int64_t fake_tell(STREAM_CONTEXT*) { return fake.pos; }

STREAM_DESC fake_desc() {
  STREAM_DESC d{};
  d.read = fake_read;
  d.write = fake_write;
  d.seek = fake_seek;
  d.tell = fake_tell;
  return d;
}

void fake_reset() { fake = Fake{}; }

using Bytes = std::vector<uint8_t>;

TEST(FmtIo, StreamFamilyLaysOutBytes) {
  run_mw([] {
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    struct Case {
      std::function<int32_t()> put;
      Bytes want;
      size_t writes;
    };
    const std::vector<Case> cases = {
        {[&] { return put_be32(&d, &c, 0x12345678); }, {0x12, 0x34, 0x56, 0x78}, 1},
        {[&] { return put_le32(&d, &c, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}, 1},
        {[&] { return put_le64(&d, &c, 0x0000000100000002ull); }, {2, 0, 0, 0, 1, 0, 0, 0}, 2},
        {[&] { return put_be64(&d, &c, 0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}, 2},
        {[&] { return put_le16(&d, &c, 0xA1B2); }, {0xB2, 0xA1}, 1},
        {[&] { return put_be16(&d, &c, 0xA1B2); }, {0xA1, 0xB2}, 1},
        {[&] { return put_byte(&d, &c, 0x7F); }, {0x7F}, 1},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
      fake_reset();
      EXPECT_EQ(cases[i].put(), 0) << i;
      EXPECT_EQ(fake.data, cases[i].want) << i;
      EXPECT_EQ(fake.writes.size(), cases[i].writes) << i;
    }
    // Getters read back what was laid out, each with one read.
    fake_reset();
    fake.data = {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB};
    uint32_t be32 = 0, le32 = 0;
    uint64_t be64 = 0;
    uint8_t b = 0;
    EXPECT_EQ(get_be32(&d, &c, &be32), 0);
    fake.pos = 0;
    EXPECT_EQ(get_le32(&d, &c, &le32), 0);
    EXPECT_EQ(get_be64(&d, &c, &be64), 0);
    EXPECT_EQ(get_byte(&d, &c, &b), 0);
    EXPECT_EQ(be32, 0x12345678u);
    EXPECT_EQ(le32, 0x78563412u);
    EXPECT_EQ(be64, 0x0102030405060708ull);
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(fake.reads, 4);
    uint16_t v16 = 0;
    EXPECT_EQ(get_le16(&d, &c, &v16), -1);  // nothing left
    EXPECT_EQ(bswap32(0x12345678), 0x78563412u);
    EXPECT_EQ(bswap64(0x0102030405060708ull), 0x0807060504030201ull);
  });
}

TEST(FmtIo, ZerosInPiecesAndShortWrites) {
  run_mw([] {
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    fake_reset();
    EXPECT_EQ(put_zeros(&d, &c, 1025), 1025);
    EXPECT_EQ(fake.writes, (std::vector<int32_t>{512, 512, 1}));
    EXPECT_EQ(fake.data, Bytes(1025, 0));
    fake_reset();
    fake.short_after = 1;
    EXPECT_EQ(put_zeros(&d, &c, 1025), -1);
    EXPECT_EQ(fake.writes.size(), 2u);
    fake_reset();
    fake.short_after = 0;
    EXPECT_EQ(put_be32(&d, &c, 1), -1);
  });
}

TEST(FmtIo, MemoryFamilyStaysInItsWindow) {
  run_mw([] {
    std::array<uint8_t, 16> win{};
    const auto base = reinterpret_cast<uintptr_t>(win.data());
    const uintptr_t limit = base + win.size();
    uintptr_t cur = base;
    EXPECT_EQ(mem_put_be32(&cur, base, limit, 0x12345678), 0);
    EXPECT_EQ(mem_put_le16(&cur, base, limit, 0x1234), 0);
    EXPECT_EQ(mem_put_byte(&cur, base, limit, 0xEE), 0);
    EXPECT_EQ(mem_put_le32(&cur, base, limit, 0xA0B0C0D0), 0);
    EXPECT_EQ(mem_put_be16(&cur, base, limit, 0x0102), 0);
    EXPECT_EQ(cur, base + 13);
    EXPECT_EQ(Bytes(win.begin(), win.begin() + 13),
              (Bytes{0x12, 0x34, 0x56, 0x78, 0x34, 0x12, 0xEE, 0xD0, 0xC0, 0xB0, 0xA0, 1, 2}));
    // Three bytes left: a 32-bit value does not fit and nothing moves.
    EXPECT_EQ(mem_put_be32(&cur, base, limit, 0xFFFFFFFF), -1);
    EXPECT_EQ(cur, base + 13);
    EXPECT_EQ(win[13], 0);
    EXPECT_EQ(mem_put_zeros(&cur, base, limit, 4), -1);
    const uint8_t src[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(mem_put_buffer(&cur, base, limit, src, 5), 3);
    EXPECT_EQ(cur, limit);
    EXPECT_EQ(mem_put_buffer(&cur, base, limit, src, 1), -1);
    EXPECT_EQ(mem_put_byte(&cur, base, limit, 1), -1);
    uintptr_t before = base - 1;
    EXPECT_EQ(mem_put_byte(&before, base, limit, 1), -1);
  });
}

TEST(FmtIo, MemoryStreamOverAWindow) {
  run_mw([] {
    std::array<uint8_t, 64> win{};
    for (size_t i = 0; i < win.size(); ++i) win[i] = static_cast<uint8_t>(i);
    uintptr_t cur = 0;
    fmt_memstream_t m{&cur, reinterpret_cast<uintptr_t>(win.data()),
                      reinterpret_cast<uintptr_t>(win.data()) + 64};
    cur = m.base;
    EXPECT_EQ(fmt_memstream_ops.length(&m), 64);
    EXPECT_EQ(fmt_memstream_ops.seek(&m, 24, 0), 0);
    std::array<uint8_t, 100> out{};
    EXPECT_EQ(fmt_memstream_ops.read(&m, 100, out.data()), 40);
    EXPECT_EQ(out[0], 24);
    EXPECT_EQ(fmt_memstream_ops.tell(&m), 64);
    struct Seek {
      int64_t pos;
      int32_t origin;
      int64_t at;
    };
    fmt_memstream_ops.seek(&m, 10, 0);
    for (const Seek& s : {Seek{5, 1, 15}, Seek{-100, 1, 0}, Seek{4, 2, 60}, Seek{1000, 0, 64},
                          Seek{-1, 2, 64}, Seek{3, 7, 0}}) {
      fmt_memstream_ops.seek(&m, s.pos, s.origin);
      EXPECT_EQ(fmt_memstream_ops.tell(&m), s.at) << s.pos << " " << s.origin;
    }
    uint32_t v = 0;
    EXPECT_EQ(mem_get_be32(&m, &v), 0);
    EXPECT_EQ(v, 0x00010203u);
    EXPECT_EQ(mem_get_le32(&m, &v), 0);
    EXPECT_EQ(v, 0x07060504u);
    fmt_memstream_ops.seek(&m, 1, 2);
    uint16_t h = 0;
    EXPECT_EQ(mem_get_be16(&m, &h), -1);
    const uint8_t w[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    fmt_memstream_ops.seek(&m, 2, 2);
    EXPECT_EQ(fmt_memstream_ops.write(&m, 4, w), 2);
    EXPECT_EQ(win[62], 0xAA);
    EXPECT_EQ(fmt_memstream_ops.write(&m, 4, w), -1);
  });
}

TEST(FmtIo, BlockCacheAcrossABlockEdge) {
  run_mw([] {
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    fake_reset();
    fake.data.resize(1300);
    for (size_t i = 0; i < fake.data.size(); ++i) fake.data[i] = static_cast<uint8_t>(i * 7);
    fake.pos = 77;  // the backing stream's own position survives every load
    std::array<uint8_t, 512> cache{};
    uintptr_t cur = 0;
    fmt_memstream_t m{&cur, 0, 1300, cache.data(), ~uint64_t{0}, 512, 0, &d, &c};
    fmt_memstream_ops.seek(&m, 508, 0);
    std::array<uint8_t, 10> out{};
    EXPECT_EQ(fmt_memstream_ops.read(&m, 10, out.data()), 10);
    EXPECT_EQ(fake.reads, 2);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<uint8_t>((508 + i) * 7));
    EXPECT_EQ(fake.pos, 77);
    // The same block again costs nothing; the short last block gives what it holds.
    uint8_t b = 0;
    EXPECT_EQ(mem_get_byte(&m, &b), 0);
    EXPECT_EQ(fake.reads, 2);
    fmt_memstream_ops.seek(&m, 1290, 0);
    std::array<uint8_t, 64> tail{};
    EXPECT_EQ(fmt_memstream_ops.read(&m, 64, tail.data()), 10);
    EXPECT_EQ(tail[9], static_cast<uint8_t>(1299 * 7));
  });
}

// ---- media contexts ----

fmt_media_context_t movie(uint32_t tick, uint16_t m_dist, uint32_t scale = 90000) {
  fmt_media_context_t c{};
  c.head.type = FMT_CTX_MOVIE;
  fmt_reset_media_context(&c, u"D:\\DCIM\\A.MP4");
  c.movie.frame_tick = tick;
  c.movie.video_tick = tick;
  c.movie.rate_divisor = 1;
  c.movie.time_scale = scale;
  c.movie.pts_clock = 90000;
  c.movie.m = m_dist;
  c.movie.n = 15;
  c.movie.rate_factor = 1.0;
  c.movie.video_type = 1;
  return c;
}

TEST(FmtContext, ResetCopyAndTypes) {
  run_mw([] {
    fmt_media_context_t a{};
    std::memset(static_cast<void*>(&a), 0x5A, sizeof a);
    a.head.type = FMT_CTX_SOUND;
    std::u16string longname(80, u'x');
    EXPECT_EQ(fmt_reset_media_context(&a, longname.c_str()), 0);
    EXPECT_EQ(a.head.magic, FMT_CTX_MAGIC);
    EXPECT_EQ(a.head.name[62], u'x');
    EXPECT_EQ(a.head.name[63], 0);
    // Only the sound record's bytes are cleared: a shorter pool record is never overrun.
    const auto* raw = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ(raw[FMT_SOUND_CTX_SIZE - 1], 0);
    EXPECT_EQ(raw[FMT_SOUND_CTX_SIZE], 0x5A);
    a.head.type = 7;
    EXPECT_EQ(fmt_reset_media_context(&a, u"x"), -1);

    fmt_media_context_t src = movie(3003, 3);
    src.movie.width = 1920;
    fmt_media_context_t dst{};
    dst.head.type = FMT_CTX_MOVIE;
    fmt_reset_media_context(&dst, u"B.MP4");
    EXPECT_EQ(fmt_copy_media_context(&dst, &src), 0);
    EXPECT_EQ(dst.movie.width, 1920u);
    EXPECT_EQ(std::u16string(dst.head.name), u"B.MP4");

    bits_info_t d{};
    struct DescCase {
      uint32_t frame_num, flags;
      uint32_t want;
    };
    for (const DescCase& k : {DescCase{5, 5, 2}, DescCase{5, 6, 2}, DescCase{0x7FFFFFFF, 1, 1},
                              DescCase{0x80000001, 1, 1}, DescCase{0xFFFFFFFF, 1, 0},
                              DescCase{12, 1, 0}}) {
      d.frame_num = k.frame_num;
      d.size_flags = bits_size_flags(100, k.flags);
      EXPECT_EQ(fmt_desc_to_stream_index(&d), k.want) << std::hex << k.frame_num;
    }
    int32_t t = 9;
    EXPECT_EQ(fmt_frame_type_from_flags(0xC000, &t), 0);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(fmt_frame_type_from_flags(0x6000, &t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(fmt_frame_type_from_flags(0x3000, &t), 0);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(fmt_frame_type_from_flags(0x1000, &t), 0);
    EXPECT_EQ(t, -1);
    EXPECT_EQ(fmt_frame_type_from_flags(0x0800, &t), -1);
  });
}

TEST(FmtContext, MuxStateReset) {
  run_mw([] {
    fmt_media_context_t c = movie(3003, 1);
    c.movie.size_limit = 0x80001000;
    c.movie.audio_frames = 4;
    c.movie.video_frames = 9;
    c.movie.audio_last_pts = 100;
    c.movie.extra[1].frames = 3;
    c.movie.last_desc.frame_num = 42;
    EXPECT_EQ(fmt_reset_mux_state(&c), 0);
    EXPECT_EQ(c.movie.size_limit, 0x1000u);
    EXPECT_EQ(c.movie.audio_frames, 0u);
    EXPECT_EQ(c.movie.video_frames, 0u);
    EXPECT_EQ(c.movie.audio_last_pts, FMT_NO_TIME);  // no audio
    EXPECT_EQ(c.movie.video_last_pts, 0u);
    EXPECT_EQ(c.movie.extra[1].frames, 0u);
    EXPECT_EQ(c.movie.reset_video_frames, 9u);
    EXPECT_EQ(c.movie.prev_desc.frame_num, 42u);
  });
}

TEST(FmtContext, ExtensionTable) {
  run_mw([] {
    struct Case {
      const char16_t* name;
      uint32_t code;
    };
    for (const Case& k : {Case{u"a.mp4", 3}, Case{u"A.MoV", 2}, Case{u"x.ts", 0x1000},
                          Case{u"x.M2TS", 0x1002}, Case{u"x.mts", 0x1002}, Case{u"x.jpg", 5},
                          Case{u"x.THM", 0x10}, Case{u"x.pls", 0x11}, Case{u"x.MPL", 0x11},
                          Case{u"x.aac", 0x12}, Case{u"x.ac3", 0x13}, Case{u"x.pcm", 0x14},
                          Case{u"x.mp3", 0x15}, Case{u"x.wav", 0x16}, Case{u"x.tdt", 0x18},
                          Case{u"x.avi", 0x19}, Case{u"a.b.mov", 2}, Case{u"noext", 0},
                          Case{u"", 0}, Case{u"x.JPEG", 0}, Case{u"x.", 0}, Case{nullptr, 0}}) {
      EXPECT_EQ(fmt_get_media_type_by_ext(k.name), k.code);
    }
  });
  // Only a real but unknown extension is reported.
  const std::string tap = run_mw([] { fmt_get_media_type_by_ext(u"noext"); });
  EXPECT_EQ(tap.find("FMT_UNKNOWN"), std::string::npos);
  EXPECT_NE(run_mw([] { fmt_get_media_type_by_ext(u"x.JPEG"); }).find("FMT_UNKNOWN"),
            std::string::npos);
}

TEST(FmtContext, RecoveryCopyRoundTripsAndTornCopiesAreRefused) {
  run_mw([] {
    fmt_media_context_t c = movie(3003, 3, 30000);
    std::strcpy(c.movie.date, "2026-12-12");
    c.movie.first_pts = 0x123456789ull;
    c.movie.start_offset = -6006;
    c.movie.rate_factor = 0.5;
    c.movie.extra[1].last_pts = 77;
    c.movie.last_desc = {1, 2, 3, 4};
    c.movie.stream1 = reinterpret_cast<const STREAM_DESC*>(&c);  // references are not kept
    std::array<uint8_t, FMT_MOVIE_COPY_SIZE> img{};
    ASSERT_EQ(fmt_movie_copy_write(&c, img), 0);
    fmt_media_context_t back{};
    ASSERT_EQ(fmt_movie_copy_read(&back, img), 0);
    EXPECT_EQ(std::string(back.movie.date), "2026-12-12");
    EXPECT_EQ(back.movie.first_pts, 0x123456789ull);
    EXPECT_EQ(back.movie.start_offset, -6006);
    EXPECT_EQ(back.movie.rate_factor, 0.5);
    EXPECT_EQ(back.movie.extra[1].last_pts, 77u);
    EXPECT_EQ(back.movie.last_desc.size_flags, 4u);
    EXPECT_EQ(back.movie.frame_tick, 3003u);
    EXPECT_EQ(back.movie.stream1, nullptr);
    EXPECT_EQ(std::u16string(back.head.name), std::u16string(c.head.name));
    // Little-endian at fixed places: the magic leads.
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 4), (Bytes{'M', 'C', 'T', 'X'}));

    // A copy cut short anywhere (the rest still blank or an older copy's) is refused and the
    // context is left as it was.
    fmt_media_context_t older = movie(1001, 1);
    std::array<uint8_t, FMT_MOVIE_COPY_SIZE> old_img{};
    ASSERT_EQ(fmt_movie_copy_write(&older, old_img), 0);
    for (size_t cut = 0; cut < FMT_MOVIE_COPY_SIZE; cut += 7) {
      using Image = std::array<uint8_t, FMT_MOVIE_COPY_SIZE>;
      for (const Image* under : std::array<const Image*, 2>{nullptr, &old_img}) {
        std::array<uint8_t, FMT_MOVIE_COPY_SIZE> torn{};
        if (under) torn = *under;
        std::copy(img.begin(), img.begin() + static_cast<ptrdiff_t>(cut), torn.begin());
        if (torn == img || torn == old_img) continue;  // a whole copy, new or old
        fmt_media_context_t keep = movie(1, 1);
        EXPECT_EQ(fmt_movie_copy_read(&keep, torn), -1) << cut;
        EXPECT_EQ(keep.movie.frame_tick, 1u);
      }
    }
  });
}

// ---- movie time ----

TEST(FmtTime, WrapOfTheThirtyBitCounter) {
  run_mw([] {
    fmt_media_context_t c = movie(3003, 1);
    fmt_reset_video_time(&c);
    c.movie.first_pts = 0x3FFFFFF0 - 3003;
    c.movie.unwrapped_pts = c.movie.first_pts;
    std::vector<uint64_t> times;
    for (uint32_t pts : {0x3FFFFFF0u - 3003, 0x3FFFFFF0u, 0x3FFFFFF0u + 3003 - 0x40000000u}) {
      ASSERT_EQ(fmt_calc_frame_time(&c, pts), 0);
      times.push_back(c.movie.frame_time);
      ++c.movie.video_frame_counter;
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 3003, 6006}));
    EXPECT_EQ(c.movie.unwrapped_pts, 0x3FFFFFF0ull + 3003);
  });
}

TEST(FmtTime, FrameTimes) {
  run_mw([] {
    struct Case {
      const char* what;
      uint32_t tick;
      uint16_t m;
      uint32_t scale;
      double factor;
      uint32_t time_offset;
      std::vector<uint32_t> pts;  // offsets from the first time stamp
      std::vector<uint64_t> want;
    };
    const std::vector<Case> cases = {
        {"M=3 starts two frames late", 3003, 3, 90000, 1.0, 0, {0, 3003}, {6006, 9009}},
        {"time offset added", 3003, 3, 90000, 1.0, 100, {0}, {6106}},
        {"tick 3003 at 180000 on the grid", 3003, 1, 180000, 1.0, 0,
         {0, 1501, 3003, 4504, 6006}, {0, 3003, 6006, 9009, 12012}},
        {"factor 0.5 halves", 3000, 1, 90000, 0.5, 0, {0, 6000, 12000}, {0, 3000, 6000}},
        {"factor 0.5 rounds a half down", 1, 1, 90000, 0.5, 0, {3, 5}, {1, 2}},
        {"factor 1.0 untouched", 1, 1, 90000, 1.0, 0, {3, 5}, {3, 5}},
    };
    for (const Case& k : cases) {
      fmt_media_context_t c = movie(k.tick, k.m, k.scale);
      c.movie.rate_factor = k.factor;
      c.movie.time_offset = k.time_offset;
      fmt_reset_video_time(&c);
      EXPECT_EQ(c.movie.start_offset, -static_cast<int64_t>(k.tick) * (k.m - 1)) << k.what;
      c.movie.first_pts = 1000;
      c.movie.unwrapped_pts = 1000;
      std::vector<uint64_t> got;
      for (uint32_t p : k.pts) {
        ASSERT_EQ(fmt_calc_frame_time(&c, 1000 + p), 0) << k.what;
        got.push_back(c.movie.frame_time);
        c.movie.video_frame_counter += k.m;  // every frame a reference frame
      }
      EXPECT_EQ(got, k.want) << k.what;
    }
  });
}

TEST(FmtTime, ZeroDivisorsFailTheCall) {
  run_mw([] {
    using Set = void (*)(fmt_movie_info_t&);
    for (Set set : {Set{[](fmt_movie_info_t& m) { m.m = 0; }},
                    Set{[](fmt_movie_info_t& m) { m.rate_divisor = 0; }},
                    Set{[](fmt_movie_info_t& m) { m.frame_tick = 0; }},
                    Set{[](fmt_movie_info_t& m) { m.time_scale = 0; }},
                    Set{[](fmt_movie_info_t& m) { m.pts_clock = 0; }}}) {
      fmt_media_context_t c = movie(3003, 1);
      set(c.movie);
      c.movie.frame_time = 77;
      EXPECT_EQ(fmt_calc_frame_time(&c, 5000), -1);
      EXPECT_EQ(c.movie.frame_time, 77u);
    }
  });
}

TEST(FmtTime, FrameRateChange) {
  run_mw([] {
    fmt_media_context_t c = movie(3000, 1);
    c.movie.rate_divisor = 3;  // grid of 1000
    c.movie.video_last_pts = 30000;
    EXPECT_EQ(fmt_set_vfr_scale(&c, 30000, 1), 0);
    EXPECT_EQ(c.movie.frame_tick, 3000u);
    EXPECT_EQ(fmt_set_vfr_scale(&c, 33000, 1), 0);
    EXPECT_EQ(c.movie.frame_tick, 6000u);
    EXPECT_EQ(c.movie.video_tick, 6000.0);
    EXPECT_EQ(c.movie.rate_divisor, 6);
    EXPECT_EQ(c.movie.video_last_pts, 33000u);
    // With B frames the change is not followed.
    fmt_media_context_t b = movie(3000, 3);
    b.movie.video_last_pts = 30000;
    EXPECT_EQ(fmt_set_vfr_scale(&b, 40000, 1), -1);
    EXPECT_EQ(fmt_set_vfr_scale(&b, 40000, 4), -1);
    EXPECT_EQ(b.movie.frame_tick, 3000u);
    // No video: nothing to follow.
    fmt_media_context_t n = movie(3000, 1);
    n.movie.video_last_pts = FMT_NO_TIME;
    EXPECT_EQ(fmt_set_vfr_scale(&n, 1, 1), 0);
    EXPECT_EQ(n.movie.frame_tick, 3000u);
  });
}

TEST(FmtTime, SplitDuration) {
  run_mw([] {
    struct Case {
      uint32_t free, rate, split, limit, irate, ibase;
      int32_t rc;
      uint32_t duration, reserve;
    };
    const std::vector<Case> cases = {
        // 100 s of space at 1000 KB/s: 95 s of recording, 5 s and the index in reserve.
        {100000, 1000, 0, 1u << 30, 16, 4096, 0, 95, 5000 + (100 * 16 + 4096) / 1024},
        {4000, 1000, 0, 1u << 30, 16, 4096, -1, 0, 0},  // 4 s is below the working time
        {100000, 1000, 20000, 1u << 30, 16, 0, 0, 60, 5000 + 65 * 16 / 1024},  // raised to 65
        {1000000, 1000, 0, 100 * 1024, 1024, 0, 0, 95, 5000 + 100},  // the index bounds it
        {1000000, 1000, 0, 60 * 1024, 1024, 0, -1, 0, 0},            // below the minimum then
        {100000, 0, 0, 1u << 30, 16, 0, -1, 0, 0},                   // no rate
        {1000000, 1000, 0, 1u << 30, 0, 0, -1, 0, 0},                // no index rate to divide by
        {0, 1000, 0, 1u << 30, 16, 0, -1, 0, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& k = cases[i];
      uint32_t dur = 0, resv = 0, work = 0;
      EXPECT_EQ(fmt_duration_for_space(k.free, k.rate, k.split, k.limit, k.irate, k.ibase, &dur,
                                       &resv, &work),
                k.rc)
          << i;
      if (k.rc == 0) {
        EXPECT_EQ(dur, k.duration) << i;
        EXPECT_EQ(resv, k.reserve) << i;
        EXPECT_EQ(work, 5u) << i;
      }
    }
  });
}

}  // namespace
