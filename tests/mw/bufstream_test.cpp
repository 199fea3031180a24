// The BUFFER IO, external and null streams on the full image with a card in slot 0: BUFFER IO and
// the file stream write the same bytes for a table of write sizes and seeks (read back by mcopy,
// judged by fsck.fat), the buffer's own rules, the speed watch on a card without delays, the
// external stream's frame header and the null stream's positions and lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "tools.h"

using mwrig::MiB;
using mwrig::Stream;

namespace {

constexpr uint32_t KiB = 1024;

using mwrig::count_event;
using mwrig::random_bytes;

struct Card : mwrig::CardRig {
  explicit Card(const std::string& speed = "instant") : CardRig(128 * MiB, speed) {
    EXPECT_TRUE(rig->ready());
    EXPECT_TRUE(rig->on_task(mwrig::record_events));
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  // Writes the drives' caches back (the FSInfo sector among them) and unmounts.
  void unmount() {
    rig->on_task([] { mw_sync_all_drives(); });
    rig->unmount();
  }
};

int id(int row) { return mw_impl_ids[row]; }

using mwrig::fsck;

// ---- the same bytes as the file stream ----

// One step: a write of `n` bytes, or (n = 0) a seek to `to` from the start (or, with `rel`, by
// `to` from the position).
struct Step {
  uint32_t n;
  int64_t to;
  bool rel;
};
struct SeqCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.name; }
class SameBytes : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SameBytes, AsTheFileStream) {
  const SeqCase& c = GetParam();
  Card card;
  const auto data = random_bytes(2 * MiB, 7);
  std::vector<uint8_t> ref;
  ASSERT_TRUE(card.run([&] {
    Stream b(id(MW_ROW_STREAM_BUFFILE)), f(id(MW_ROW_STREAM_FILE));
    ASSERT_EQ(b.open(u"D:\\B.BIN", u"w"), 0);
    ASSERT_EQ(f.open(u"D:\\F.BIN", u"w"), 0);
    size_t at = 0;
    int64_t pos = 0;
    for (const Step& s : c.steps) {
      if (s.n) {
        ASSERT_EQ(b.write(data, at, s.n), static_cast<int32_t>(s.n));
        ASSERT_EQ(f.write(data, at, s.n), static_cast<int32_t>(s.n));
        if (ref.size() < static_cast<size_t>(pos) + s.n) ref.resize(static_cast<size_t>(pos) + s.n);
        std::copy(data.begin() + at, data.begin() + at + s.n, ref.begin() + pos);
        pos += s.n;
        at = (at + s.n * 7 + 1) % (data.size() - 700 * KiB);
      } else {
        ASSERT_EQ(b.d->seek(b.ctx, s.to, s.rel ? 1 : 0), 0);
        ASSERT_EQ(f.d->seek(f.ctx, s.to, s.rel ? 1 : 0), 0);
        pos = s.rel ? pos + s.to : s.to;
        // After a seek nothing is held back: the position is the file's.
        EXPECT_EQ(b.d->tell(b.ctx), pos);
      }
    }
    EXPECT_EQ(b.d->get_status(b.ctx), 1);
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(f.close(), 0);
  }));
  card.unmount();
  EXPECT_EQ(fsck(card.img), "");
  const auto got_b = mwrig::mcopy(card.img, "B.BIN"), got_f = mwrig::mcopy(card.img, "F.BIN");
  EXPECT_TRUE(got_b == got_f) << "the two files differ";
  EXPECT_TRUE(got_b == ref) << "the reference differs";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SameBytes,
    ::testing::Values(
        SeqCase{"small", {{1, 0, false}, {127, 0, false}, {4096, 0, false}, {3, 0, false}}},
        SeqCase{"fill_exactly", {{256 * KiB, 0, false}, {256 * KiB, 0, false}, {1, 0, false}}},
        SeqCase{"three_of_200k",
                {{200 * KiB, 0, false}, {200 * KiB, 0, false}, {200 * KiB, 0, false}}},
        SeqCase{"larger_than_buffer", {{100, 0, false}, {600 * KiB, 0, false}, {5, 0, false}}},
        SeqCase{"seek_back_and_over",
                {{70000, 0, false},
                 {0, 1000, false},
                 {333, 0, false},
                 {0, 500, true},
                 {100 * KiB, 0, false},
                 {0, 0, false},
                 {10, 0, false}}},
        SeqCase{"seek_past_end", {{5000, 0, false}, {0, 9000, false}, {77, 0, false}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BufferIo, TheBufferRules) {
  Card card;
  const auto data = random_bytes(MiB, 9);
  ASSERT_TRUE(card.run([&] {
    Stream b(id(MW_ROW_STREAM_BUFFILE));
    ASSERT_EQ(b.open(u"D:\\R.BIN", u"w"), 0);
    EXPECT_EQ(b.d->func(MW_STREAM_UNSAVED, reinterpret_cast<uintptr_t>(b.ctx), 0), 512 * 1024);
    // Three writes of 200 KiB: the third makes the file take the first 400 KiB, then waits.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(b.write(data, 0, 200 * KiB), 200 * 1024);
    EXPECT_EQ(b.d->tell(b.ctx), 0);
    ASSERT_EQ(b.write(data, 0, 200 * KiB), 200 * 1024);
    EXPECT_EQ(b.d->tell(b.ctx), 400 * 1024);
    EXPECT_EQ(b.d->func(MW_STREAM_UNSAVED, reinterpret_cast<uintptr_t>(b.ctx), 0), 312 * 1024);
    // Larger than the buffer: what it held goes first, then the write itself.
    ASSERT_EQ(b.write(data, 0, 600 * KiB), 600 * 1024);
    EXPECT_EQ(b.d->tell(b.ctx), 1200 * 1024);
    EXPECT_EQ(b.d->get_length(b.ctx), 0) << "the length the file had at open";
    // Two instances.
    Stream c(id(MW_ROW_STREAM_BUFFILE)), d(id(MW_ROW_STREAM_BUFFILE));
    ASSERT_EQ(c.open(u"D:\\C.BIN", u"w"), 0);
    EXPECT_EQ(d.open(u"D:\\D.BIN", u"w"), -1);
    EXPECT_EQ(count_event(MW_STREAM_ERR_NO_INSTANCE), 1u);
    EXPECT_EQ(c.close(), 0);
    EXPECT_EQ(b.close(), 0);
    // The closed files' buffers wait for the next files, and go back to the heap on request.
    ASSERT_EQ(b.open(u"D:\\R.BIN", u"r"), 0);
    EXPECT_EQ(b.d->get_length(b.ctx), 1200 * 1024);
    std::vector<uint8_t> back(600 * KiB);
    EXPECT_EQ(b.d->read(b.ctx, 600 * 1024, back.data()), 600 * 1024);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 200 * KiB, data.begin()));
    EXPECT_EQ(b.close(), 0);
    EXPECT_EQ(b.d->func(MW_STREAM_FREE_SPARE, 0, 0), 0);
    uintptr_t attr = 0;
    EXPECT_EQ(b.d->get_param(nullptr, MW_STREAM_ATTR, &attr), 0);
    EXPECT_EQ(attr, 0x00030301u);
    EXPECT_EQ(b.d->set_param(nullptr, MW_STREAM_WR_ALIGNMENT, 48), -1) << "not a multiple of 32";
  }));
  card.unmount();
  EXPECT_EQ(fsck(card.img), "");
  EXPECT_EQ(mwrig::mcopy(card.img, "R.BIN").size(), 1200 * KiB);
}

// On a card without delays a transfer takes no time: the speed watch skips such samples instead of
// dividing by them, and reports nothing.
TEST(BufferIo, SpeedWatchOnACardWithoutDelays) {
  Card card("instant");
  const auto data = random_bytes(2 * MiB, 4);
  ASSERT_TRUE(card.run([&] {
    Stream b(id(MW_ROW_STREAM_BUFFILE));
    ASSERT_EQ(b.set(MW_STREAM_SPEED_SKIP, 0), -1) << "no instance yet";
    ASSERT_EQ(b.open(u"D:\\S.BIN", u"w"), 0);
    ASSERT_EQ(b.set(MW_STREAM_SPEED_SKIP, 0), 0);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(b.write(data, 0, 2 * MiB), 2 * 1024 * 1024);
    EXPECT_EQ(b.close(), 0);
  }));
  EXPECT_EQ(count_event(MW_STREAM_EV_SLOW), 0u);
  card.unmount();
  EXPECT_EQ(fsck(card.img), "");
}

// A slow card is reported once per file; the 64-bit sums keep an 8 MiB sample's speed right.
TEST(BufferIo, SpeedWatchReportsASlowCardOnce) {
  Card card("class4");
  const auto data = random_bytes(8 * MiB, 4);
  ASSERT_TRUE(card.run([&] {
    Stream b(id(MW_ROW_STREAM_BUFFILE));
    // Every timed write a sample, no slow time tolerated, and a speed no card reaches.
    ASSERT_EQ(b.d->set_param(nullptr, MW_STREAM_SPEED_SKIP, 0), 0);
    ASSERT_EQ(b.d->set_param(nullptr, MW_STREAM_SLOW_TIME, 0), 0);
    ASSERT_EQ(b.d->set_param(nullptr, MW_STREAM_SPEED_MARGIN, 200000000), 0);
    ASSERT_EQ(b.open(u"D:\\S.BIN", u"w"), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.write(data, 0, 8 * MiB), 8 * 1024 * 1024);
    EXPECT_EQ(b.close(), 0);
  }));
  EXPECT_EQ(count_event(MW_STREAM_EV_SLOW), 1u);
}

// ---- the external and null streams ----

TEST(ExternalStream, FrameHeaderAndDiscardedWrites) {
  Card card;
  ASSERT_TRUE(card.run([] {
    Stream e(id(MW_ROW_STREAM_EXTERNAL));
    ASSERT_EQ(e.open(u"X", u"w"), 0);
    const uint32_t info[8] = {11, 22, 33, 0, 0xA5, 0, 66, 77};
    EXPECT_EQ(e.d->func(MW_STREAM_FRAME_INFO, reinterpret_cast<uintptr_t>(e.ctx),
                        reinterpret_cast<uintptr_t>(info)),
              0);
    std::vector<uint8_t> buf(1000, 1);
    EXPECT_EQ(e.write(buf, 0, 1000), 1000);
    const uint32_t* h = mw_external_frame_header();
    EXPECT_EQ(h[0], 0x41564F51u) << "QOVA";
    EXPECT_EQ(h[1], 11u);
    EXPECT_EQ(h[2], 22u);
    EXPECT_EQ(h[3], 33u);
    EXPECT_EQ(h[4], 1000u << 8 | 0xA5);
    EXPECT_EQ(h[5], 0u) << "host memory has no physical address";
    EXPECT_EQ(h[6], 66u);
    EXPECT_EQ(h[7], 77u);
    EXPECT_EQ(e.d->read(e.ctx, 10, buf.data()), 0);
    EXPECT_EQ(e.d->tell(e.ctx), 0);
    std::vector<std::unique_ptr<Stream>> more;
    for (int i = 0; i < 4; ++i) {
      more.push_back(std::make_unique<Stream>(id(MW_ROW_STREAM_EXTERNAL)));
      EXPECT_EQ(more.back()->open(u"X", u"w"), i < 3 ? 0 : -1) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(more[i]->close(), 0);
    EXPECT_EQ(e.close(), 0);
    EXPECT_EQ(e.close(), -1);
    EXPECT_EQ(e.d->set_param(nullptr, MW_STREAM_SYNC_ENABLE, 1), -1);
  }));
}

TEST(NullStream, PositionsAndLengths) {
  Card card;
  ASSERT_TRUE(card.run([] {
    Stream w(id(MW_ROW_STREAM_NULL));
    ASSERT_EQ(w.open(u"N", u"w"), 0);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(w.d->read(w.ctx, 10, buf.data()), 0) << "empty";
    EXPECT_EQ(w.write(buf, 0, 100), 100);
    EXPECT_EQ(w.d->seek(w.ctx, 500, 0), 0);
    EXPECT_EQ(w.d->get_length(w.ctx), 500);
    EXPECT_EQ(w.d->tell(w.ctx), 500);
    EXPECT_EQ(w.d->eos(w.ctx), 1);
    EXPECT_EQ(w.d->seek(w.ctx, 100, 2), 0);
    EXPECT_EQ(w.d->tell(w.ctx), 400);
    EXPECT_EQ(w.d->read(w.ctx, 1000, buf.data()), 100);
    const STREAM_CLUSTER_INSERT rec{0, 7};
    EXPECT_EQ(w.d->func(MW_STREAM_CLUSTER_INSERT, reinterpret_cast<uintptr_t>(w.ctx),
                        reinterpret_cast<uintptr_t>(&rec)),
              7);
    // A length far beyond 4 GiB: reads still see what is left.
    EXPECT_EQ(w.d->seek(w.ctx, int64_t{5} << 32, 0), 0);
    EXPECT_EQ(w.d->seek(w.ctx, 0, 0), 0);
    EXPECT_EQ(w.d->read(w.ctx, 64, buf.data()), 64);
    EXPECT_EQ(w.close(), 0);
    Stream r(id(MW_ROW_STREAM_NULL));
    ASSERT_EQ(r.open(u"N", u"r"), 0);
    EXPECT_EQ(r.d->seek(r.ctx, 10, 0), -1) << "a reader does not grow the stream";
    EXPECT_EQ(r.d->tell(r.ctx), 0);
    std::vector<std::unique_ptr<Stream>> more;
    for (int i = 0; i < 4; ++i) {
      more.push_back(std::make_unique<Stream>(id(MW_ROW_STREAM_NULL)));
      EXPECT_EQ(more.back()->open(u"N", u"w"), i < 3 ? 0 : -1) << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(more[i]->close(), 0);
    EXPECT_EQ(r.close(), 0);
  }));
}

}  // namespace

namespace {

// A file written through BUFFER IO and closed, cut by power failures after each card write: after
// the next boot the volume has at most lost clusters, a file written before stays whole, and once
// the close was reached the new file reads back whole.
TEST(BufferIo, WritesUnderPowerCuts) {
  hosttest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  mwrig::make_card(start, 64 * MiB, "-s 1");
  const auto keep = random_bytes(5000, 51), data = random_bytes(9000, 52);
  hosttest::write_file(dir.file("keep.bin"), keep);
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(start) + " " + dir.file("keep.bin") +
               " ::KEEP.BIN");
  std::unique_ptr<mwrig::Rig> rig;
  bool lost = false, closed = false;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  const powercut::Medium medium = mwrig::card_medium(rig, start, img, lost);
  int wrong = 0;
  const powercut::Run run{[&] {
                            rig.reset();
                            rig = std::make_unique<mwrig::Rig>(spec);
                          },
                          [&] {
                            closed = false;
                            rig->on_task([&] {
                              Stream b(id(MW_ROW_STREAM_BUFFILE));
                              if (b.open(u"D:\\B.BIN", u"w") != 0) return;
                              for (size_t at = 0; at < data.size(); at += 3000)
                                b.write(data, at, 3000);
                              closed = b.close() == 0 && !lost;
                              mw_sync_all_drives();
                            });
                          },
                          [&](int64_t cut) {
                            rig->unmount();
                            rig.reset();
                            const std::string f = mwrig::fsck(img);
                            bool bad = mwrig::damaged(f) ||
                                       mwrig::mcopy(img, "KEEP.BIN") != keep;
                            if (closed) bad |= mwrig::mcopy(img, "B.BIN") != data;
                            if (bad) {
                              ++wrong;
                              ADD_FAILURE() << "cut after write " << cut << ": " << f;
                            }
                          }};
  mwrig::expect_sweep(medium, run, 100, wrong);
}

}  // namespace
