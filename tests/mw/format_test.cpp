// The container-format framework's helpers on a kernel-test board: the byte-order families and
// the memory stream, media contexts and their recovery copy, movie time, the split decision and
// the extension table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "dmf_standin.h"
#include "irq.h"
#include "ktest.h"
#include "mw/fmt_io.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "systest.h"

namespace {

// Runs the body inside the simulated kernel, with the system started and the interrupt table set
// up first. An ASSERT that fails in a body leaves just that lambda, so the run still goes on to
// power-off and the stop reason is still checked. The returned tap text is what ExtensionTable
// searches for a reported error.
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
  // The lengths asked for, not the lengths moved: a shortened write is recorded with its full n.
  std::vector<int32_t> writes;
  int reads = 0;
  // The -1 matches no index, so writes are complete unless a test sets this after fake_reset.
  int32_t short_after = -1;  // a write of this index moves one byte less
} fake;

// Gives what is left when less than n remains, and 0 at the end, so a getter that needs a full
// value has to notice the short count itself.
int32_t fake_read(STREAM_CONTEXT*, int32_t n, void* buf) {
  ++fake.reads;
  const int64_t left = static_cast<int64_t>(fake.data.size()) - fake.pos;
  // A seek may leave the position past the end. With 10 bytes and a position of 12, left is -2,
  // and the lower bound turns that into 0 instead of a negative count that would become a huge
  // size_t.
  const int32_t take = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(n, left)));
  std::memcpy(buf, fake.data.data() + fake.pos, static_cast<size_t>(take));
  fake.pos += take;
  return take;
}
int32_t fake_write(STREAM_CONTEXT*, int32_t n, const void* buf) {
  int32_t take = n;
  // The comparison comes before push_back, so the size of the list is still the index of this
  // write.
  if (static_cast<int32_t>(fake.writes.size()) == fake.short_after) take = n - 1;
  fake.writes.push_back(n);
  const auto* b = static_cast<const uint8_t*>(buf);
  // Grows the data only when the write runs past its end. Writing inside it overwrites in place,
  // which is what lets a box size be patched after the body has been laid out.
  if (fake.data.size() < static_cast<size_t>(fake.pos + take)) fake.data.resize(fake.pos + take);
  std::memcpy(fake.data.data() + fake.pos, b, static_cast<size_t>(take));
  fake.pos += take;
  return take;
}
// Origin 0 counts from the start, 1 from the current position, and other values from the end.
// Nothing is clamped here, unlike in the memory stream tested below.
int64_t fake_seek(STREAM_CONTEXT*, int64_t off, int32_t origin) {
  fake.pos = origin == 0 ? off : origin == 1 ? fake.pos + off : static_cast<int64_t>(fake.data.size()) + off;
  return fake.pos;
}
int64_t fake_tell(STREAM_CONTEXT*) { return fake.pos; }

// The four transfer functions work on the global fake and ignore their context argument, so an
// empty STREAM_CONTEXT will do. Members not set here stay null.
STREAM_DESC fake_desc() {
  STREAM_DESC d{};
  d.read = fake_read;
  d.write = fake_write;
  d.seek = fake_seek;
  d.tell = fake_tell;
  return d;
}

// Replaces the whole state, including short_after, so a test that wants a short write must set the
// index after this call.
void fake_reset() { fake = Fake{}; }

using Bytes = std::vector<uint8_t>;

TEST(FmtIo, StreamFamilyLaysOutBytes) {
  run_mw([] {
    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    struct Case {
      // Deferred in a lambda so that the put runs after the reset in the loop, not while the table
      // is being built.
      std::function<int32_t()> put;
      Bytes want;
      // The 64-bit puts are expected to go out as two 32-bit writes: low word first for
      // little-endian, high word first for big-endian.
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
    // Thirteen bytes: four that are read twice, eight for the 64-bit getter and one for the byte
    // getter.
    fake.data = {0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 0xAB};
    uint32_t be32 = 0, le32 = 0;
    uint64_t be64 = 0;
    uint8_t b = 0;
    EXPECT_EQ(get_be32(&d, &c, &be32), 0);
    // Rewinds so that the little-endian getter sees the same four bytes, which it must give as
    // 0x78563412.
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
    // On success the result is the number of zeros, not 0 as with the other puts. 1025 is split
    // into pieces of at most 512: 512 + 512 + 1.
    EXPECT_EQ(put_zeros(&d, &c, 1025), 1025);
    EXPECT_EQ(fake.writes, (std::vector<int32_t>{512, 512, 1}));
    EXPECT_EQ(fake.data, Bytes(1025, 0));
    fake_reset();
    // The second piece moves 511 of its 512 bytes. The call must fail as a whole and stop there,
    // so the third piece is not tried and two writes are recorded.
    fake.short_after = 1;
    EXPECT_EQ(put_zeros(&d, &c, 1025), -1);
    EXPECT_EQ(fake.writes.size(), 2u);
    fake_reset();
    // Three of the four bytes are moved, and a partly written value counts as a failure.
    fake.short_after = 0;
    EXPECT_EQ(put_be32(&d, &c, 1), -1);
  });
}

TEST(FmtIo, MemoryFamilyStaysInItsWindow) {
  run_mw([] {
    std::array<uint8_t, 16> win{};
    const auto base = reinterpret_cast<uintptr_t>(win.data());
    // One past the last byte, so a cursor equal to it means the window is full.
    const uintptr_t limit = base + win.size();
    uintptr_t cur = base;
    EXPECT_EQ(mem_put_be32(&cur, base, limit, 0x12345678), 0);
    EXPECT_EQ(mem_put_le16(&cur, base, limit, 0x1234), 0);
    EXPECT_EQ(mem_put_byte(&cur, base, limit, 0xEE), 0);
    EXPECT_EQ(mem_put_le32(&cur, base, limit, 0xA0B0C0D0), 0);
    EXPECT_EQ(mem_put_be16(&cur, base, limit, 0x0102), 0);
    // 4 + 2 + 1 + 4 + 2 bytes have been laid out, and the cursor moves by exactly the size of each
    // value.
    EXPECT_EQ(cur, base + 13);
    EXPECT_EQ(Bytes(win.begin(), win.begin() + 13),
              (Bytes{0x12, 0x34, 0x56, 0x78, 0x34, 0x12, 0xEE, 0xD0, 0xC0, 0xB0, 0xA0, 1, 2}));
    // Three bytes left: a 32-bit value does not fit and nothing moves.
    EXPECT_EQ(mem_put_be32(&cur, base, limit, 0xFFFFFFFF), -1);
    EXPECT_EQ(cur, base + 13);
    EXPECT_EQ(win[13], 0);
    EXPECT_EQ(mem_put_zeros(&cur, base, limit, 4), -1);
    const uint8_t src[5] = {9, 9, 9, 9, 9};
    // Unlike the fixed-size puts, a buffer is cut to what fits: three of the five bytes go in and
    // the count says so.
    EXPECT_EQ(mem_put_buffer(&cur, base, limit, src, 5), 3);
    EXPECT_EQ(cur, limit);
    // With no room left the answer is -1, not a count of 0.
    EXPECT_EQ(mem_put_buffer(&cur, base, limit, src, 1), -1);
    EXPECT_EQ(mem_put_byte(&cur, base, limit, 1), -1);
    // The lower bound is checked as well: a cursor one byte before the window is refused.
    uintptr_t before = base - 1;
    EXPECT_EQ(mem_put_byte(&before, base, limit, 1), -1);
  });
}

TEST(FmtIo, MemoryStreamOverAWindow) {
  run_mw([] {
    std::array<uint8_t, 64> win{};
    for (size_t i = 0; i < win.size(); ++i) win[i] = static_cast<uint8_t>(i);
    uintptr_t cur = 0;
    // The stream keeps a pointer to the cursor, not a copy, so the cursor variable must outlive
    // it.
    fmt_memstream_t m{&cur, reinterpret_cast<uintptr_t>(win.data()),
                      reinterpret_cast<uintptr_t>(win.data()) + 64};
    // The cursor is an address, not an offset, so it has to start at the base and not at 0.
    cur = m.base;
    EXPECT_EQ(fmt_memstream_ops.length(&m), 64);
    EXPECT_EQ(fmt_memstream_ops.seek(&m, 24, 0), 0);
    std::array<uint8_t, 100> out{};
    // From offset 24 of 64 there are 40 bytes left, so a request for 100 gives 40 and stops at the
    // end.
    EXPECT_EQ(fmt_memstream_ops.read(&m, 100, out.data()), 40);
    EXPECT_EQ(out[0], 24);
    EXPECT_EQ(fmt_memstream_ops.tell(&m), 64);
    struct Seek {
      int64_t pos;
      int32_t origin;
      int64_t at;
    };
    fmt_memstream_ops.seek(&m, 10, 0);
    // The steps run in sequence from position 10: 10 + 5 = 15; 15 - 100 is held at 0; origin 2
    // counts backwards, so 64 - 4 = 60; 1000 is held at 64; one past the end is held at 64; and
    // the unknown origin 7 goes to 0.
    for (const Seek& s : {Seek{5, 1, 15}, Seek{-100, 1, 0}, Seek{4, 2, 60}, Seek{1000, 0, 64},
                          Seek{-1, 2, 64}, Seek{3, 7, 0}}) {
      fmt_memstream_ops.seek(&m, s.pos, s.origin);
      EXPECT_EQ(fmt_memstream_ops.tell(&m), s.at) << s.pos << " " << s.origin;
    }
    uint32_t v = 0;
    // The last seek left the position at 0, so the two getters take bytes 0 to 3 and then 4 to 7.
    EXPECT_EQ(mem_get_be32(&m, &v), 0);
    EXPECT_EQ(v, 0x00010203u);
    EXPECT_EQ(mem_get_le32(&m, &v), 0);
    EXPECT_EQ(v, 0x07060504u);
    // One byte before the end: a 16-bit value does not fit in what is left, so the getter fails.
    fmt_memstream_ops.seek(&m, 1, 2);
    uint16_t h = 0;
    EXPECT_EQ(mem_get_be16(&m, &h), -1);
    const uint8_t w[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    fmt_memstream_ops.seek(&m, 2, 2);
    // Two bytes are left, so two of the four are stored. The next write finds the window full and
    // gives -1 instead of 0.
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
    // Two whole blocks of 512 bytes and a last one of 276.
    fake.data.resize(1300);
    for (size_t i = 0; i < fake.data.size(); ++i) fake.data[i] = static_cast<uint8_t>(i * 7);
    fake.pos = 77;  // the backing stream's own position survives every load
    std::array<uint8_t, 512> cache{};
    uintptr_t cur = 0;
    // The base is 0 here, so the cursor is an offset into the backing stream. The first read must
    // load both blocks it touches, so the all-ones value behind the cache pointer has to match
    // neither of them.
    fmt_memstream_t m{&cur, 0, 1300, cache.data(), ~uint64_t{0}, 512, 0, &d, &c};
    fmt_memstream_ops.seek(&m, 508, 0);
    std::array<uint8_t, 10> out{};
    // Bytes 508 to 517 lie across the edge at 512: four come from the first block and six from the
    // second, hence two loads.
    EXPECT_EQ(fmt_memstream_ops.read(&m, 10, out.data()), 10);
    EXPECT_EQ(fake.reads, 2);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<uint8_t>((508 + i) * 7));
    EXPECT_EQ(fake.pos, 77);
    // The same block again costs nothing; the short last block gives what it holds.
    uint8_t b = 0;
    // Byte 518 is in the block loaded last, so the backing stream is not read again.
    EXPECT_EQ(mem_get_byte(&m, &b), 0);
    EXPECT_EQ(fake.reads, 2);
    // The third block starts at 1024 and holds 276 bytes, so ten are left from 1290 and the
    // request for 64 gives ten.
    fmt_memstream_ops.seek(&m, 1290, 0);
    std::array<uint8_t, 64> tail{};
    EXPECT_EQ(fmt_memstream_ops.read(&m, 64, tail.data()), 10);
    EXPECT_EQ(tail[9], static_cast<uint8_t>(1299 * 7));
  });
}

// ---- media contexts ----

fmt_media_context_t movie(uint32_t tick, uint16_t m_dist, uint32_t scale = 90000) {
  fmt_media_context_t c{};
  // The type has to be set before the reset, which reads it to decide how much of the record to
  // clear and fails on a type it does not know.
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
    // Fills the record with a value other than 0, so that cleared bytes can be told from untouched
    // ones.
    std::memset(static_cast<void*>(&a), 0x5A, sizeof a);
    a.head.type = FMT_CTX_SOUND;
    // Longer than the 64 units of the name field: the first 63 are kept and the last unit is the
    // terminator.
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
    // The target is given its own type and name first. The copy then brings over the movie's
    // values but leaves that name in place.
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
    // Flags 5 and 6 lead to stream 2 with an ordinary frame number. With flag 1 the frame number
    // decides: 0x7FFFFFFF and 0x80000001 give stream 1, while 0xFFFFFFFF and a plain 12 give
    // stream 0.
    for (const DescCase& k : {DescCase{5, 5, 2}, DescCase{5, 6, 2}, DescCase{0x7FFFFFFF, 1, 1},
                              DescCase{0x80000001, 1, 1}, DescCase{0xFFFFFFFF, 1, 0},
                              DescCase{12, 1, 0}}) {
      d.frame_num = k.frame_num;
      d.size_flags = bits_size_flags(100, k.flags);
      EXPECT_EQ(fmt_desc_to_stream_index(&d), k.want) << std::hex << k.frame_num;
    }
    int32_t t = 9;
    // The first three values also carry the next lower flag, so the highest bit set must win:
    // 0x8000 gives 2, 0x4000 gives 0, 0x2000 gives 1 and 0x1000 gives -1.
    EXPECT_EQ(fmt_frame_type_from_flags(0xC000, &t), 0);
    EXPECT_EQ(t, 2);
    EXPECT_EQ(fmt_frame_type_from_flags(0x6000, &t), 0);
    EXPECT_EQ(t, 0);
    EXPECT_EQ(fmt_frame_type_from_flags(0x3000, &t), 0);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(fmt_frame_type_from_flags(0x1000, &t), 0);
    EXPECT_EQ(t, -1);
    // Here -1 is the result of the call: none of the four flags is set. In the case before it the
    // call succeeds and -1 is the type.
    EXPECT_EQ(fmt_frame_type_from_flags(0x0800, &t), -1);
  });
}

TEST(FmtContext, MuxStateReset) {
  run_mw([] {
    fmt_media_context_t c = movie(3003, 1);
    // The top bit is a mark beside the limit. The reset drops it and keeps the rest, 0x1000.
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
    // The old count of 9 is saved before the counter goes back to 0, and the last descriptor is
    // likewise moved to prev_desc.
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
    // Case does not matter and the last dot counts. JPG is in the table but JPEG is not; a missing
    // name, an empty one, and one that ends in its dot all give 0.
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
    // Needs more than 32 bits, as the next value needs its sign and the factor its fraction: a
    // field stored too narrow would show after the round trip.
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
    // Cuts in steps of seven bytes, over a blank image and over a complete older one. The second
    // is the harder case, as the tail then holds plausible values from another recording.
    for (size_t cut = 0; cut < FMT_MOVIE_COPY_SIZE; cut += 7) {
      using Image = std::array<uint8_t, FMT_MOVIE_COPY_SIZE>;
      for (const Image* under : std::array<const Image*, 2>{nullptr, &old_img}) {
        std::array<uint8_t, FMT_MOVIE_COPY_SIZE> torn{};
        // A null pointer leaves the zeroed image as the background.
        if (under) torn = *under;
        std::copy(img.begin(), img.begin() + static_cast<ptrdiff_t>(cut), torn.begin());
        // At cut 0 over the older copy nothing has been replaced, and a cut near the end can leave
        // bytes that happen to agree with the new copy. Such images are complete and may be read.
        if (torn == img || torn == old_img) continue;  // a whole copy, new or old
        // The tick of 1 differs from both images (3003 and 1001), so a refused read that had
        // already filled in some fields would be seen.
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
    // Chosen so that the second picture comes just below 2^30 and the third just past it.
    c.movie.first_pts = 0x3FFFFFF0 - 3003;
    // Both times are seeded by hand after the reset: first_pts is what frame times count from, and
    // unwrapped_pts is what a wrap is judged against.
    c.movie.unwrapped_pts = c.movie.first_pts;
    std::vector<uint64_t> times;
    // The third stamp is 0x3FFFFFF0 + 3003 - 2^30 = 2987. It must be taken as one tick after the
    // second, giving 6006, and not as a jump back.
    for (uint32_t pts : {0x3FFFFFF0u - 3003, 0x3FFFFFF0u, 0x3FFFFFF0u + 3003 - 0x40000000u}) {
      ASSERT_EQ(fmt_calc_frame_time(&c, pts), 0);
      times.push_back(c.movie.frame_time);
      // fmt_calc_frame_time does not advance the counter, so its caller does.
      ++c.movie.video_frame_counter;
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 3003, 6006}));
    EXPECT_EQ(c.movie.unwrapped_pts, 0x3FFFFFF0ull + 3003);
  });
}

// A picture older than the kept time (a B picture after the reference it was taken from) is not a
// wrap, on either side of one.
TEST(FmtTime, OlderPicturesAroundTheKeptTimeAreNoWrap) {
  run_mw([] {
    fmt_media_context_t c = movie(3000, 4);
    fmt_reset_video_time(&c);
    c.movie.hierarchy = 1;
    // 30000 ticks below the top of the counter, so the first pictures lie before the wrap and the
    // later ones reach it.
    c.movie.first_pts = 0x3FFFFFFF - 30000;
    c.movie.unwrapped_pts = c.movie.first_pts + 12000;  // kept from the group's P picture
    // This picture is 9000 ticks older than the kept time. Taken for a wrap it would gain 2^30
    // ticks, far above the bound of 30000. With the start delay of 3 x 3000 the time should be
    // near 12000.
    ASSERT_EQ(fmt_calc_frame_time(&c, static_cast<uint32_t>(c.movie.first_pts + 3000)), 0);
    const uint64_t b = c.movie.frame_time;
    EXPECT_LT(b, 30000u);
    ASSERT_EQ(fmt_calc_frame_time(&c, static_cast<uint32_t>(c.movie.first_pts + 6000)), 0);
    EXPECT_EQ(c.movie.frame_time - b, 3000u);
    // Kept time past the wrap, picture before it.
    c.movie.video_frame_counter = 1;  // not a picture the kept time is taken from
    c.movie.unwrapped_pts = 0x40000000ull + 100;
    // The stamp is almost 2^30 above the low bits of the kept time but lies before the wrap, so it
    // must not be given the kept time's extra 2^30.
    ASSERT_EQ(fmt_calc_frame_time(&c, 0x3FFFFFFF - 2900), 0);
    const uint64_t before = c.movie.frame_time;
    EXPECT_LT(before, 60000u);
    ASSERT_EQ(fmt_calc_frame_time(&c, 100), 0);
    // The two stamps are 3001 apart across the wrap. The expected 3000 shows that times are put on
    // the grid of the frame tick.
    EXPECT_EQ(c.movie.frame_time - before, 3000u);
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
    // Worked through: with m = 3 the first time is 3003 x 2 = 6006. At a scale of 180000 the stamp
    // 1501 doubles to 3002 and is moved to 3003, and 4504 doubles to 9008 and becomes 9009. With
    // factor 0.5 and a tick of 1, 3 becomes 1.5 and then 1, and 5 becomes 2.5 and then 2.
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
      // The offset is negative, and subtracting it delays the first frame by m - 1 ticks.
      EXPECT_EQ(c.movie.start_offset, -static_cast<int64_t>(k.tick) * (k.m - 1)) << k.what;
      // The time stamps do not start at 0, so a calculation that forgot to subtract the first one
      // would be off by 1000.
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

// Starts from a valid movie and zeroes one field per round, so a failure can be put down to that
// field alone.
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
      // A value to recognise: a failing call must leave the previous frame time as it was.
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
    // The time equals the kept one, so there is no gap to follow and the tick stays as it is.
    EXPECT_EQ(fmt_set_vfr_scale(&c, 30000, 1), 0);
    EXPECT_EQ(c.movie.frame_tick, 3000u);
    // The time is 3000 past the kept one, so the frame is lengthened by that gap: 3000 + 3000 =
    // 6000. The divisor goes from 3 to 6 with it, which keeps the grid at 6000 / 6 = 1000.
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
    // The no-time marker is not used as a number: the call succeeds and changes nothing.
    EXPECT_EQ(fmt_set_vfr_scale(&n, 1, 1), 0);
    EXPECT_EQ(n.movie.frame_tick, 3000u);
  });
}

TEST(FmtTime, SplitDuration) {
  run_mw([] {
    struct Case {
      // Space and rate are in KB, the index figures in bytes, which is why the expected reserves
      // divide the index part by 1024.
      uint32_t free, rate, split, limit, irate, ibase;
      int32_t rc;
      uint32_t duration, reserve;
    };
    // In the first case 100000 / 1000 = 100 s, less 5 s of working time is 95. The reserve is 5 x
    // 1000 plus (1600 + 4096) / 1024 = 5, so 5005 KB. In the third, the split size alone would
    // allow 20 s. In the fourth, there is space for 1000 s but the index limit allows 100 s.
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
      // What the three outputs hold after a refusal is left open, so they are compared only on
      // success.
      if (k.rc == 0) {
        EXPECT_EQ(dur, k.duration) << i;
        EXPECT_EQ(resv, k.reserve) << i;
        EXPECT_EQ(work, 5u) << i;
      }
    }
  });
}

// ---- the format module: registry, handles and pools ----

std::u16string ext_of(const char16_t* name) {
  // Gives the extension in capitals, so that names in either case match the upper-case lists kept
  // in stands.
  std::u16string s(name);
  // Searches from the end, so a.b.mov gives MOV.
  const size_t dot = s.rfind(u'.');
  if (dot == std::u16string::npos) return u"";
  std::u16string e = s.substr(dot + 1);
  for (char16_t& c : e)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return e;
}

// A stand-in format: its kind, the extensions it takes, its probe answer.
struct Stand {
  uint32_t kind;
  // In capitals and without the dot, because ext_of returns them in that form.
  std::vector<std::u16string> exts;
  // What a probe returns when the extension matches. The different values let a test tell which
  // format answered.
  int32_t answer;
  // A non-zero value makes the registration of this format fail.
  int32_t init_rc = 0;
};
// Filled in by a test before it registers the format with the same index. The size must not fall
// below the number of entries in all_ops, as each Fmt reads the element with its own index.
std::vector<Stand> stands(40);
// Counts the times a header was read, which shows whether a take was served from the cache.
int gathers = 0;
uint32_t gather_width = 1920;
uint32_t gather_tick = 3003;

// The operations are plain function pointers, and init gets no argument that could say which
// format is meant. One instance per index builds the number into the functions.
template <int I>
struct Fmt {
  static int32_t init() { return stands[I].init_rc; }
  static int32_t func(uintptr_t, uint32_t cmd, uintptr_t arg) {
    if (cmd == FMT_FN_KIND) return static_cast<int32_t>(stands[I].kind);
    if (cmd == FMT_FN_PROBE) {
      const std::u16string e = ext_of(reinterpret_cast<const char16_t*>(arg));
      for (const auto& x : stands[I].exts)
        if (x == e) return stands[I].answer;
      return -1;
    }
    // The result carries the index, so a test can see that the command reached the format it was
    // addressed to.
    if (cmd == 0xB3001277) return 1000 + I;
    return -1;
  }
  // The demuxer's side of gathering information: what a tiny header would tell.
  static int32_t open(fmt_handle_t* h) { return h->ctx ? 0 : -1; }
  static int32_t close(fmt_handle_t*) { return 0; }
  static int32_t process(fmt_handle_t* h, uint32_t mode, uint32_t, uint32_t) {
    if (mode != FMT_OP_INFO) return -1;
    ++gathers;
    // These two marks let a later take use the cached record. With file_parsed cleared, the take
    // gathers again.
    h->ctx->head.info_present = h->ctx->head.file_parsed = 1;
    if (h->ctx->head.type == FMT_CTX_SOUND) {
      h->ctx->sound.format_code = 0x55;
      return 0;
    }
    // Records that are neither sound nor movie, such as images, get the two marks and nothing
    // else.
    if (h->ctx->head.type != FMT_CTX_MOVIE) return 0;
    h->ctx->movie.width = gather_width;
    h->ctx->movie.height = 480;
    h->ctx->movie.time_scale = 90000;
    h->ctx->movie.frame_tick = gather_tick;
    h->ctx->movie.size_limit = 1000;  // a demuxer's duration in ms
    return 0;
  }
  static constexpr fmt_ops_t ops = {init,    nullptr, nullptr, nullptr, nullptr,
                                    func,    nullptr, open,    close,   process};
};

// Expands the index list into the addresses of the instances' operations, in order, so that entry
// i belongs to stands[i].
template <int... I>
constexpr std::array<const fmt_ops_t*, sizeof...(I)> ops_table(std::integer_sequence<int, I...>) {
  return {&Fmt<I>::ops...};
}
const auto all_ops = ops_table(std::make_integer_sequence<int, 40>{});

// The command interface takes its two arguments as integers, so pointers are converted here. Calls
// with real numbers use AMP_format_cmd directly.
int32_t cmd(uint32_t c, const void* p1, const void* p2 = nullptr) {
  return AMP_format_cmd(c, reinterpret_cast<uintptr_t>(p1), reinterpret_cast<uintptr_t>(p2));
}

TEST(FmtRegistry, RegistrationAndProbes) {
  run_mw([] {
    // Format 0 takes MP4 but is a muxer, so the demuxer searches below must pass over it and find
    // format 1.
    stands[0] = {FMT_KIND_MUXER, {u"MP4"}, 1};
    stands[1] = {FMT_KIND_DEMUXER, {u"MP4", u"MOV"}, 1};
    stands[2] = {FMT_KIND_DEMUXER, {u"THM", u"JPG", u"JPEG"}, 2};
    stands[3] = {FMT_KIND_EDITOR, {u"MP4", u"MOV"}, 1};
    stands[4] = {FMT_KIND_DEMUXER, {u"MOV", u"THM"}, 7};  // later: never the first match
    stands[5] = {FMT_KIND_DEMUXER, {}, 0, -1};             // its init fails
    for (int i = 0; i < 5; ++i) {
      int32_t id = -9;
      ASSERT_EQ(cmd(FMT_REGISTER, all_ops[i], &id), 0);
      EXPECT_EQ(id, i);
    }
    int32_t id = 0;
    // A failing init writes -1 as the id and uses no slot, so the count stays at five.
    EXPECT_EQ(cmd(FMT_REGISTER, all_ops[5], &id), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(mw_ctx.format_count, 5);

    struct Probe {
      const char16_t* name;
      int32_t index;  // of the demuxer; -1 none
      uint32_t answer;
    };
    for (const Probe& k : {Probe{u"a.mp4", 1, 1}, Probe{u"A.MoV", 1, 1}, Probe{u"x.JPEG", 2, 2},
                           Probe{u"x.thm", 2, 2}, Probe{u"noext", -1, 0},
                           Probe{u"a.b.mov", 1, 1}}) {
      uint32_t answer = 99, index = 99;
      // The probe succeeds even when nobody takes the name and then answers 0, whereas the demuxer
      // search reports that as a failure.
      EXPECT_EQ(cmd(FMT_PROBE, &answer, k.name), 0);
      EXPECT_EQ(answer, k.answer) << std::string(k.name, k.name + 3);
      fmt_find_result_t out{&index, &answer};
      EXPECT_EQ(cmd(FMT_FIND_DEMUXER, k.name, &out), k.index < 0 ? -1 : 0);
      if (k.index >= 0) {
        EXPECT_EQ(index, static_cast<uint32_t>(k.index));
      }
    }
    uint32_t index = 99;
    fmt_find_kind_t editor{u"C.MOV", FMT_KIND_EDITOR};
    EXPECT_EQ(cmd(FMT_FIND_KIND, &editor, &index), 0);
    EXPECT_EQ(index, 3u);
    // The muxer takes MP4 alone, so the search must not fall back to a format of another kind that
    // takes MOV.
    fmt_find_kind_t muxer{u"C.MOV", FMT_KIND_MUXER};
    EXPECT_EQ(cmd(FMT_FIND_KIND, &muxer, &index), -1);

    const fmt_ops_t* got = nullptr;
    EXPECT_EQ(AMP_format_cmd(FMT_GET_OPS, 4, reinterpret_cast<uintptr_t>(&got)), 0);
    EXPECT_EQ(got, all_ops[4]);
    // Giving the operations back also clears the caller's pointer.
    EXPECT_EQ(cmd(FMT_PUT_OPS, &got), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(AMP_format_cmd(FMT_GET_OPS, 5, reinterpret_cast<uintptr_t>(&got)), -1);
    EXPECT_EQ(AMP_format_cmd(0xB3001277, 2, 0), 1002);

    // The table holds 31; the 32nd is refused and the count stays.
    for (int i = 5; i < 31; ++i) {
      stands[i] = {FMT_KIND_MUXER, {}, 0};
      ASSERT_EQ(cmd(FMT_REGISTER, all_ops[i], &id), 0) << i;
    }
    stands[31] = {FMT_KIND_MUXER, {}, 0};
    id = 77;
    EXPECT_EQ(cmd(FMT_REGISTER, all_ops[31], &id), -1);
    // A full table is refused without touching the caller's id, unlike a failed init, which sets
    // it to -1.
    EXPECT_EQ(id, 77);
    EXPECT_EQ(mw_ctx.format_count, 31);
    EXPECT_EQ(cmd(0xB3001000, nullptr), -1);  // neither a framework nor a general command
    EXPECT_EQ(cmd(0xB30011FF, nullptr), -1);
  });
}

fmt_open_param_t param(const char16_t* name, const fmt_ops_t* demuxer = nullptr) {
  fmt_open_param_t p{};
  // Stops one unit early. The structure starts zeroed, so the name is terminated even when it is
  // cut.
  for (int i = 0; name[i] && i < FMT_NAME_UNITS - 1; ++i) p.name[i] = name[i];
  p.demuxer = demuxer;
  return p;
}

// Two letters count in base 26: 0 gives MAA, 8 gives MAI and 27 gives MBB, which is enough
// distinct names for the 64 contexts.
std::u16string movie_name(int i) {
  return u"D:\\M" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
         std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + u".MP4";
}

TEST(FmtPools, HandlesTakesAndTheCache) {
  run_mw([] {
    ASSERT_EQ(cmd(FMT_POOL_SETUP, nullptr), 0);
    EXPECT_EQ(cmd(FMT_POOL_SETUP, nullptr), -1);
    uint8_t sizes[3] = {};
    EXPECT_EQ(cmd(FMT_POOL_SIZES, sizes), 0);
    EXPECT_EQ(Bytes(sizes, sizes + 3), (Bytes{64, 64, 1}));

    // 32 handles; the 33rd is refused.
    std::vector<fmt_handle_t*> hs(33, nullptr);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(cmd(FMT_TAKE_HANDLE, nullptr, &hs[i]), 0);
    EXPECT_EQ(cmd(FMT_TAKE_HANDLE, nullptr, &hs[32]), -1);
    // A handle that does not come from the pool must not be accepted back.
    fmt_handle_t stranger{};
    EXPECT_EQ(cmd(FMT_GIVE_HANDLE, nullptr, &stranger), -1);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(cmd(FMT_GIVE_HANDLE, nullptr, hs[i]), 0);

    // Every movie context held: a further take fails.
    std::vector<fmt_media_context_t*> held(64, nullptr);
    for (int i = 0; i < 64; ++i) {
      const fmt_open_param_t p = param(movie_name(i).c_str());
      ASSERT_EQ(cmd(FMT_TAKE_MOVIE, &held[i], &p), 0) << i;
    }
    fmt_media_context_t* c = nullptr;
    const fmt_open_param_t extra = param(u"D:\\EXTRA.MP4");
    EXPECT_EQ(cmd(FMT_TAKE_MOVIE, &c, &extra), -1);
    // The address given is not one of the pool's contexts.
    EXPECT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(&extra), 2), -1);

    // Some given back as cache: the round-robin oldest of them is reused first.
    for (int i = 5; i < 15; ++i)
      ASSERT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(held[i]), 2), 0);
    EXPECT_EQ(cmd(FMT_TAKE_MOVIE, &c, &extra), 0);
    EXPECT_EQ(c, held[5]);
    EXPECT_EQ(std::u16string(c->head.name), u"D:\\EXTRA.MP4");
    const fmt_open_param_t extra2 = param(u"D:\\EXTRA2.MP4");
    EXPECT_EQ(cmd(FMT_TAKE_MOVIE, &c, &extra2), 0);
    EXPECT_EQ(c, held[6]);
    // A cached name is found again, untouched.
    held[8]->movie.width = 640;
    const std::u16string n8 = movie_name(8);
    EXPECT_EQ(cmd(FMT_CACHE_MOVIE, &c, n8.c_str()), 0);
    EXPECT_EQ(c, held[8]);
    EXPECT_EQ(c->movie.width, 640u);

    // With a demuxer: gathered once, cached, gathered again when the size changed or asked to.
    stands[0] = {FMT_KIND_DEMUXER, {u"MP4"}, 1};
    // Mode 2 is the one used where a record is to stay in the cache; these go back with 0, to make
    // room for the takes that follow.
    for (int i = 9; i < 15; ++i) AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(held[i]), 0);
    fmt_open_param_t v = param(u"D:\\V.MP4", all_ops[0]);
    fmt_handle_t h{};
    // The take connects the caller's handle to the context and sets its type, which is checked
    // below.
    v.handle = &h;
    gathers = 0;
    ASSERT_EQ(cmd(FMT_TAKE_MOVIE, &c, &v), 0);
    EXPECT_EQ(gathers, 1);
    EXPECT_EQ(h.ctx, c);
    EXPECT_EQ(h.type, FMT_CTX_MOVIE);
    EXPECT_EQ(c->movie.width, 1920u);
    fmt_media_context_t* v_ctx = c;
    struct Again {
      std::function<void()> before;
      int gathers;
    };
    // The counts add up over the rounds. The first changes nothing and stays at 1. The refresh
    // request remains set until the fourth round clears it, so that round's gathering is due to
    // file_parsed alone.
    for (const Again& a : {Again{[] {}, 1}, Again{[&] { v_ctx->head.file_size = 12345; }, 2},
                           Again{[&] { v.refresh = 1; }, 3},
                           Again{[&] { v.refresh = 0; v_ctx->head.file_parsed = 0; }, 4}}) {
      ASSERT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(v_ctx), 2), 0);
      // Must come after the give-back, so that the change is made to the record as it lies in the
      // cache.
      a.before();
      ASSERT_EQ(cmd(FMT_TAKE_MOVIE, &c, &v), 0);
      EXPECT_EQ(c, v_ctx);
      EXPECT_EQ(gathers, a.gathers);
    }
    // The cache look-up clears the information of a file whose size changed.
    ASSERT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(v_ctx), 2), 0);
    v_ctx->head.file_size = 1;
    EXPECT_EQ(cmd(FMT_CACHE_MOVIE, &c, u"D:\\V.MP4"), 0);
    EXPECT_EQ(c, v_ctx);
    EXPECT_EQ(c->head.info_present, 0);

    // An empty-name flush clears the pool.
    for (auto* x : held) AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(x), 2);
    EXPECT_EQ(cmd(FMT_FLUSH, u"", reinterpret_cast<const void*>(uintptr_t{FMT_CTX_MOVIE})), 0);
    EXPECT_EQ(cmd(FMT_CACHE_MOVIE, &c, n8.c_str()), 0);
    // This record had a width of 640, so 0 shows that the flush cleared it.
    EXPECT_EQ(c->movie.width, 0u);
    EXPECT_EQ(cmd(FMT_FLUSH, u"", reinterpret_cast<const void*>(uintptr_t{7})), -1);
  });
}

// ---- two tasks, one movie ----
struct Second {
  // Neither 0 nor -1, so a take that has not returned yet cannot be mistaken for a result.
  int32_t rc = 1;
  uint64_t waited = 0;
  fmt_media_context_t* ctx = nullptr;
  bool done = false;
} second;

void second_taker(VP_INT) {
  const fmt_open_param_t p = param(u"D:\\SHARED.MP4", all_ops[0]);
  // Taken right before the call, so the time measured is the wait inside the take.
  const uint64_t t0 = ktest::now_ms();
  second.rc = cmd(FMT_TAKE_MOVIE, &second.ctx, &p);
  second.waited = ktest::now_ms() - t0;
  second.done = true;
  // Stays alive until the root task ends it with ter_tsk.
  for (;;) dly_tsk(1000);
}

// The parameter says whether the holder gives the movie back while the second task is still
// waiting for it.
class TwoTasks : public ::testing::TestWithParam<bool> {};

TEST_P(TwoTasks, OneMovieIsNeverShared) {
  const bool give_back_early = GetParam();
  run_mw([&] {
    stands[0] = {FMT_KIND_DEMUXER, {u"MP4"}, 1};
    ASSERT_EQ(cmd(FMT_REGISTER, all_ops[0], nullptr), 0);
    ASSERT_EQ(cmd(FMT_POOL_SETUP, nullptr), 0);
    const fmt_open_param_t p = param(u"D:\\SHARED.MP4", all_ops[0]);
    fmt_media_context_t* mine = nullptr;
    ASSERT_EQ(cmd(FMT_TAKE_MOVIE, &mine, &p), 0);
    mine->movie.frame_tick = 3003;  // the holder's own work on its record
    // A smaller number is a higher priority, so the new task runs as soon as it is activated and
    // is already waiting when the root task goes on.
    const T_CTSK t = ktest::task(second_taker, ktest::ROOT_PRI - 1);
    const ER_ID id = acre_tsk(&t);
    ASSERT_GT(id, 0);
    ASSERT_EQ(act_tsk(id), E_OK);
    if (give_back_early) {
      dly_tsk(1000);
      ASSERT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(mine), 2), 0);
      // A short delay for the waiting task to notice the give-back. Its wait may therefore be up
      // to 10 ms longer than the 1000 ms before it.
      dly_tsk(10);
      EXPECT_TRUE(second.done);
      EXPECT_EQ(second.rc, 0);
      EXPECT_EQ(second.ctx, mine);
      EXPECT_LE(second.waited, 1010u);
    } else {
      // Outlasts the 8 s after which the waiting take gives up.
      dly_tsk(9000);
      EXPECT_TRUE(second.done);
      EXPECT_EQ(second.rc, -1);
      EXPECT_GE(second.waited, 8000u);
      EXPECT_LT(second.waited, 8100u);
      EXPECT_EQ(second.ctx, nullptr);
      // The take that timed out must leave the holder's record alone, both this value and the
      // name.
      EXPECT_EQ(mine->movie.frame_tick, 3003u);
      EXPECT_EQ(std::u16string(mine->head.name), u"D:\\SHARED.MP4");
      // Still the holder's: a give-back and a fresh take work as before.
      ASSERT_EQ(AMP_format_cmd(FMT_GIVE_MOVIE, reinterpret_cast<uintptr_t>(mine), 2), 0);
    }
    ter_tsk(id);
  });
}
INSTANTIATE_TEST_SUITE_P(GiveBack, TwoTasks, ::testing::Values(false, true));

TEST(FmtModule, Conversions) {
  run_mw([] {
    struct Chunk {
      fmt_chunk_args_t k;
      uint32_t want;
    };
    for (const Chunk& c : {Chunk{{4, 10, 3, 0x100}, 1}, Chunk{{4, 10, 3, 0x400}, 4},
                           Chunk{{6, 10, 3, 0x400}, 6}, Chunk{{3, 10, 3, 0x400}, 10},
                           Chunk{{1, 5, 7, 0x400}, 7}, Chunk{{1, 5, 3, 0x800}, 9}}) {
      uint32_t r = 0;
      EXPECT_EQ(cmd(FMT_CHUNK_RULE, &r, &c.k), 0);
      EXPECT_EQ(r, c.want) << c.k.a << " " << c.k.d;
    }
    fmt_media_context_t m = movie(3003, 1);
    m.movie.sample_rate = 48000;
    m.movie.audio_samples_per_frame = 1024;
    uint64_t out = 0;
    fmt_frame_conv_t a{&m, 9, &out};
    EXPECT_EQ(cmd(FMT_FRAME_TO_TIME, nullptr, &a), 0);
    // Frame 9 gives 10 x 3003 = 30030, one tick more than 9 x 3003.
    EXPECT_EQ(out, 30030u);
    EXPECT_EQ(cmd(FMT_FRAME_TO_TICKS, nullptr, &a), 0);
    // One audio frame is 90000 x 1024 / 48000 = 1920 ticks, so nine of them are 17280.
    EXPECT_EQ(out, 9u * (90000u * 1024 / 48000));
    // The sample rate is the divisor, so 0 must make the call fail.
    m.movie.sample_rate = 0;
    EXPECT_EQ(cmd(FMT_FRAME_TO_TICKS, nullptr, &a), -1);
    uint32_t tick = 0;
    EXPECT_EQ(cmd(FMT_FRAME_TICK, &tick, &m), 0);
    EXPECT_EQ(tick, 3003u);
    // 90 kHz to the audio clock and back, the counter's low word taking over.
    fmt_audio_pos_t pos{90000, 0, 12288000, 48000};
    uint32_t v = 0;
    EXPECT_EQ(cmd(FMT_AUDIO_POS, &v, &pos), 0);
    EXPECT_EQ(v, 90000u);
    EXPECT_EQ(fmt_index_block_entries(), 1024u);
    // The entry count is passed as the argument itself, not through a pointer, and replaces the
    // default of 1024.
    EXPECT_EQ(AMP_format_cmd(FMT_INDEX_ENTRIES, 512, 0), 0);
    EXPECT_EQ(fmt_index_block_entries(), 512u);
  });
}

}  // namespace

namespace {

TEST(FmtHelpers, ExtensionBoxesAudioConfigAndLevels) {
  run_mw([] {
    // The result starts after the last dot with its case kept. Without a dot it is null, not an
    // empty string.
    EXPECT_EQ(std::u16string(fmt_get_file_ext(u"a.b.mov")), u"mov");
    EXPECT_EQ(std::u16string(fmt_get_file_ext(u".thm")), u"thm");
    EXPECT_EQ(fmt_get_file_ext(u"noext"), nullptr);
    EXPECT_EQ(fmt_get_file_ext(u""), nullptr);

    const STREAM_DESC d = fake_desc();
    STREAM_CONTEXT c{};
    fake_reset();
    uint64_t start = 9;
    // Puts the box at offset 4, so that a start position wrongly taken as 0 would show.
    put_be32(&d, &c, 0xAAAAAAAA);
    ASSERT_EQ(fmt_put_box_start(&d, &c, &start), 0);
    EXPECT_EQ(start, 4u);
    put_zeros(&d, &c, 12);
    // Goes back to the start, writes the size there and returns to the end. The size includes its
    // own four bytes: 4 + 12 = 16, and the stream stands at 4 + 16 = 20.
    ASSERT_EQ(fmt_put_box_end(&d, &c, start), 0);
    EXPECT_EQ(fake.pos, 20);
    EXPECT_EQ(Bytes(fake.data.begin() + 4, fake.data.begin() + 8), (Bytes{0, 0, 0, 16}));

    struct Asc {
      uint32_t rate, ch, want;
    };
    // The value is the object type 2 shifted by 11, the rate's index by 7 and the channel count by
    // 3. For 48000 Hz stereo that is 0x1000 + (3 << 7) + (2 << 3) = 0x1190. A rate without an
    // index gives 0.
    for (const Asc& a : {Asc{48000, 2, 0x1190}, Asc{44100, 2, 0x1210}, Asc{8000, 1, 0x1588},
                         Asc{16000, 1, 0x1408}, Asc{32000, 2, 0x1290}, Asc{22050, 1, 0x1388},
                         Asc{12345, 1, 0}}) {
      EXPECT_EQ(fmt_aac_audio_specific_config(a.rate, a.ch), a.want) << a.rate;
    }

    fmt_media_context_t m = movie(3003, 4);
    m.movie.hierarchy = 1;
    EXPECT_EQ(fmt_gop_level(&m, 0), 2u);
    std::vector<uint32_t> levels;
    for (uint32_t f = 1; f <= 8; ++f) levels.push_back(fmt_gop_level(&m, f));
    // From frame 1 on the pattern repeats with m = 4: 1, 2, 2, 0. Frame 0 stands apart, giving 2
    // where frames 4 and 8 give 0.
    EXPECT_EQ(levels, (std::vector<uint32_t>{1, 2, 2, 0, 1, 2, 2, 0}));
    fmt_media_context_t flat = movie(3003, 3);
    EXPECT_EQ(fmt_gop_level(&flat, 0), 1u);
    EXPECT_EQ(fmt_gop_level(&flat, 2), 1u);  // index 3
    EXPECT_EQ(fmt_gop_level(&flat, 3), 0u);  // index 1: the reference frame
  });
}

}  // namespace

namespace {

// ---- contexts with their stream contexts, and the application's media information ----

int32_t stream_init() { return 0; }
// Has an init function and nothing else, which is enough for registration and for contexts whose
// streams are not read.
constexpr STREAM_DESC STANDIN_STREAM = {stream_init};

int32_t dmf_init() { return 0; }
int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
// A recording of two files: A.MP4 and A2.MP4.
int32_t dmf_func(uint32_t c, uintptr_t, uintptr_t a2) {
  if (c == FMT_DMF_SPLIT_COUNT) return 2;
  if (c != FMT_DMF_SPLIT_NAME) return -1;
  // The request is an array of integers: element 4 is the index of the file in the recording and
  // element 2 the address that receives its name.
  const auto* r = reinterpret_cast<const uintptr_t*>(a2);
  const std::u16string n = r[4] == 0 ? u"D:\\A.MP4" : u"D:\\A2.MP4";
  // The length is in 16-bit units, so one is added for the terminator and the sum is doubled to
  // give bytes.
  std::memcpy(reinterpret_cast<char16_t*>(r[2]), n.c_str(), (n.size() + 1) * 2);
  return 0;
}
constexpr MW_MODULE_DESC DMF{dmf_init, nullptr, nullptr, dmf_layout, nullptr, dmf_func, nullptr};

TEST(FmtMedia, CreateDuplicateDeleteAndTheMediaInformation) {
  run_mw([] {
    gather_tick = 3003;
    // One demuxer takes all three kinds of file. Its process tells them apart by the type of the
    // context.
    stands[0] = {FMT_KIND_DEMUXER, {u"MP4", u"WAV", u"JPG"}, 1};
    int32_t id = -1;
    ASSERT_EQ(cmd(FMT_POOL_SETUP, nullptr), 0);
    ASSERT_EQ(cmd(FMT_REGISTER, all_ops[0], &id), 0);
    int32_t sid = -1;
    ASSERT_EQ(AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&STANDIN_STREAM),
                             reinterpret_cast<uintptr_t>(&sid)), 0);
    ASSERT_GE(sid, 0);
    const STREAM_DESC* s = &STANDIN_STREAM;

    fmt_open_param_t p{};
    EXPECT_EQ(fmt_fill_open_param(&p, u"D:\\A.TXT", s, nullptr, 1), -1) << "no demuxer takes it";
    ASSERT_EQ(fmt_fill_open_param(&p, u"D:\\A.MP4", s, nullptr, 1), 0);
    EXPECT_EQ(p.demuxer, all_ops[0]);
    EXPECT_NE(p.handle, nullptr);
    EXPECT_EQ(p.refresh, 1u);
    EXPECT_EQ(std::u16string(p.name), u"D:\\A.MP4");
    // Filling the parameters took a handle from the pool. Without this the count of 32 handles
    // further down would come up short.
    cmd(FMT_GIVE_HANDLE, nullptr, p.handle);

    for (int round = 0; round < 8; ++round) {  // more rounds than stream contexts: none leaks
      fmt_media_context_t* a = fmt_create_movie_context(u"D:\\A.MP4", s, nullptr, 0);
      ASSERT_NE(a, nullptr) << round;
      EXPECT_EQ(a->movie.width, 1920u);
      EXPECT_EQ(a->movie.stream1, s);
      EXPECT_NE(a->movie.stream1_ctx, nullptr);
      // A null second stream gets no stream context, while the duplicate made below asks for two
      // streams and has one for the second.
      EXPECT_EQ(a->movie.stream2_ctx, nullptr);
      fmt_media_context_t* b = fmt_dup_movie_context(u"D:\\B.MP4", a, s, s);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->movie.width, 1920u);
      EXPECT_EQ(std::u16string(b->head.name), u"D:\\B.MP4");
      EXPECT_NE(b->movie.stream2_ctx, nullptr);
      EXPECT_EQ(fmt_delete_dup_movie_context(b), 0);
      EXPECT_EQ(fmt_delete_movie_context(a), 0);
      fmt_media_context_t* cached = nullptr;
      EXPECT_EQ(cmd(FMT_CACHE_MOVIE, &cached, u"D:\\A.MP4"), 0);
      EXPECT_EQ(cached, a) << "given back as cache";
      fmt_media_context_t* i = fmt_create_image_context_by_id(u"D:\\P.JPG", sid);
      ASSERT_NE(i, nullptr);
      EXPECT_EQ(fmt_delete_image_context_by_id(i), 0);
      fmt_media_context_t* w = fmt_create_sound_context(u"D:\\S.WAV", s, nullptr, 0);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(fmt_delete_sound_context(w), 0);
    }
    // No stream was registered under that id.
    EXPECT_EQ(fmt_create_movie_context_by_id(u"D:\\A.MP4", sid + 5, -1), nullptr);
    EXPECT_EQ(fmt_delete_movie_context(nullptr), 0);
    // Every handle came back.
    std::vector<fmt_handle_t*> hs(32, nullptr);
    for (auto& h : hs) EXPECT_EQ(cmd(FMT_TAKE_HANDLE, nullptr, &h), 0);
    for (auto* h : hs) cmd(FMT_GIVE_HANDLE, nullptr, h);

    // The media information of a movie on the root drive adds the recording's other files.
    dmf_stand_in(&DMF);
    // Drives are counted from 0 for A, so 3 is D, where the files named here are.
    const int32_t root = 3;
    mw_set_root_drive(&root);
    std::array<uint32_t, FMT_MEDIA_INFO_WORDS> info{};
    // The first word tells the kind of media wanted: 1 asks for a movie and 3 for a sound, while 4
    // is refused below.
    info[0] = 1;
    const fmt_media_info_req_t req{all_ops[0], u"D:\\A.MP4", info.data(), sid};
    ASSERT_EQ(fmt_get_media_info2(&req), 0);
    EXPECT_EQ(info[2], 1920u);
    EXPECT_EQ(info[3], 480u);
    // The demuxer reports 1000 ms for a file, and the two files of the recording are added up.
    EXPECT_EQ(info[4], 2000u) << "A.MP4 and A2.MP4";
    double fps = 0;
    // The frame rate is a double stored across two 32-bit words, so it is copied out bytewise.
    // 90000 / 3003 gives about 29.97.
    std::memcpy(&fps, &info[6], sizeof fps);
    EXPECT_NEAR(fps, 29.97, 0.001);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(info.data())[116], 1) << "an NTSC rate";
    std::array<uint32_t, FMT_MEDIA_INFO_WORDS> snd{};
    snd[0] = 3;
    const fmt_media_info_req_t sreq{all_ops[0], u"D:\\S.WAV", snd.data(), sid};
    ASSERT_EQ(fmt_get_media_info2(&sreq), 0);
    EXPECT_EQ(snd[2] & 0xFFFF, 0x55u);
    std::array<uint32_t, FMT_MEDIA_INFO_WORDS> bad{};
    bad[0] = 4;
    const fmt_media_info_req_t breq{all_ops[0], u"D:\\A.MP4", bad.data(), sid};
    EXPECT_EQ(fmt_get_media_info2(&breq), -1);
    // A context whose frame tick is 0 gives no frame rate: the request fails.
    gather_tick = 0;
    info[0] = 1;
    // A name not used before, so the information is gathered anew with the tick of 0 and not taken
    // from the cache.
    const fmt_media_info_req_t zreq{all_ops[0], u"D:\\Z.MP4", info.data(), sid};
    EXPECT_EQ(fmt_get_media_info2(&zreq), -1);
    // The tick is a global shared by the formats, so it is put back after use.
    gather_tick = 3003;
    // The alignment command reaches the buffer-object helper.
    EXPECT_EQ(AMP_format_cmd(FMT_ALIGN_BITS, 0, 32), -1);
  });
}

}  // namespace
