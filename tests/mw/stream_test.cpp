// Streams on the full image with a card in slot 0: the file stream and the asynchronous stream
// against a host reference under seeded random sequences (the card read back by mcopy and judged
// by fsck.fat), the speed watches on the card model's speed profiles, failures of the card,
// cluster insertion, and the asynchronous stream's buffers, close and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include "match.h"
#include <string>
#include <vector>

#include "arch/dram.h"
#include "ff.h"
#include "host.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "powercut.h"
#include "sysmem.h"
#include "tools.h"

using mwrig::MiB;

namespace {

// The ids are the registration order that the start-up test checks: file 0, MEM IO 1, asynchronous
// 2. Registering a stream ahead of these would make every test below drive the wrong one.
constexpr int FILE_ID = 0, MEMIO_ID = 1, ASYNC_ID = 2;

// System time in milliseconds, joined from its two halves with utime as the upper one, so
// differences such as the 25000 ms check hold when the lower half wraps.
uint64_t ktest_now() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

// Shared by the hook and the tests. Card's constructor empties it, so the counts a test sees
// belong to its own card, summed over all its streams.
std::vector<uint32_t> events;
ER record_event(uint32_t w) {
  events.push_back(w);
  return E_OK;
}
size_t count_events(uint32_t w) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), w));
}

using mwrig::Stream;

// The board with a card, the event hook recording every posted word.
struct Card {
  // Members are destroyed in reverse order, so the rig goes before the directory that holds its
  // image. Keep dir declared first.
  fstest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  // The image must exist before the rig starts on it. The events are cleared once the rig is ready
  // and before the hook goes in, so nothing left from an earlier test is counted.
  explicit Card(const std::string& speed = "instant", uint64_t bytes = 256 * MiB,
                const std::string& mkfs = "") {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes, mkfs);
    CardSpec spec;
    spec.image = img;
    spec.speed = speed;
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
    events.clear();
    EXPECT_TRUE(rig->on_task([] {
      AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&record_event), 0);
      const int32_t root = 3;
      mw_set_root_drive(&root);
    }));
  }
  // Runs the work on a task of the rig. Tests assert the result, because a false one means the
  // checks inside may not have run. The limit is simulated time in nanoseconds, 600 s unless a
  // test expects long waits.
  bool run(std::function<void()> work, sim::ns_t limit = 600 * sim::NS_PER_S) {
    return rig->on_task(std::move(work), limit);
  }
  // Unmounts, then the file as mtools reads it.
  std::vector<uint8_t> file(const std::string& name) {
    // The host tool reads the image file directly, so the volume has to be unmounted first.
    // Streams must be closed, and the asynchronous one flushed, before this is called.
    rig->unmount();
    return mwrig::mcopy(img, name);
  }
};

using mwrig::random_bytes;

// Sizes around the thresholds that matter: the sync policy's 128 bytes, the speed watch's
// 64 KiB, the asynchronous buffers' 128 KiB.
uint32_t pick_size(std::mt19937& r) {
  // Two draws in three take an edge, the third any size from 1 to 300000. The largest result stays
  // below the 400000 bytes of data in random_sequence, which its choice of offset relies on.
  static const uint32_t edges[] = {1,     127,   128,    129,    4096,  65535,
                                   65536, 65537, 131071, 131072, 131073};
  return r() % 3 ? edges[r() % std::size(edges)] : 1 + r() % 300000;
}

// A random sequence of writes and seeks (and, when `reads`, reads checked against the
// reference) on an open stream; the reference it leaves.
// With `reserved`, the file holds whole aligned units beyond the reference's end, which reads
// and the length see.
void random_sequence(Stream& s, uint32_t seed, bool reads, bool from_end, int steps,
                     std::vector<uint8_t>& ref, int* bad, std::string* why = nullptr,
                     bool reserved = false) {
  // Mistakes are counted and noted rather than asserted, so one run shows them all: a wrong read
  // in step 17 adds "read@17 " to the text.
  auto fail = [&](const char* what, int step) {
    ++*bad;
    if (why) *why += std::string(what) + "@" + std::to_string(step) + " ";
  };
  // Everything follows from the seed, so a failing case repeats exactly. The data has its own
  // seed, and choosing another operation does not change the bytes.
  std::mt19937 r(seed);
  const auto data = random_bytes(400000, seed + 1);
  int64_t pos = 0;
  for (int i = 0; i < steps; ++i) {
    // Of ten values, 0 to 4 write, 5 to 7 seek and 8 or 9 read. Without `reads` the last two do
    // nothing but still reach the position check.
    const uint32_t op = r() % 10;
    if (op < 5) {
      const uint32_t n = pick_size(r);
      // Since n is at most 300000, the divisor is at least 100000 and can be neither zero nor
      // negative.
      const size_t at = r() % (data.size() - n);
      if (s.write(data, at, n) != static_cast<int32_t>(n)) fail("write", i);
      // The reference grows only when the write passes its end. With 1000 bytes, position 900 and
      // n = 128 it becomes 1028; at position 100 it stays 1000 and is overwritten in place.
      if (ref.size() < static_cast<size_t>(pos) + n) ref.resize(pos + n);
      std::copy(data.begin() + at, data.begin() + at + n, ref.begin() + pos);
      pos += n;
    } else if (op < 8) {
      // Origin 2 is drawn only when the caller allows it, as a stream with a write alignment
      // refuses a seek from the end. Either way exactly one random number is used, so the rest of
      // the sequence does not depend on from_end.
      const int origin = from_end ? static_cast<int>(r() % 3) : static_cast<int>(r() % 2);
      // The target lies between 0 and the length inclusive, so a later write can append but cannot
      // leave a hole.
      const int64_t target = ref.empty() ? 0 : static_cast<int64_t>(r() % (ref.size() + 1));
      // The same target is expressed for each origin. With 1000 bytes, position 400 and target 250
      // the offset is 250 from the start, -150 from the position and -750 from the end.
      const int64_t off =
          origin == 0 ? target
                      : (origin == 1 ? target - pos : target - static_cast<int64_t>(ref.size()));
      if (s.d->seek(s.ctx, off, origin) < 0) fail("seek", i);
      pos = target;
    } else if (reads) {
      const uint32_t n = pick_size(r);
      std::vector<uint8_t> got(n);
      const int32_t k = s.d->read(s.ctx, static_cast<int32_t>(n), got.data());
      // What the reference can supply from here: at position 900 of 1000, a read of 128 wants 100.
      // Only the bytes that both sides have are compared.
      const int64_t want = std::min<int64_t>(n, static_cast<int64_t>(ref.size()) - pos);
      const int64_t cmp = std::min<int64_t>(k, want);
      // A reserving stream may return more than the reference holds, so there only a shorter count
      // is wrong. The lower bound of 0 keeps an error return of -1 from forming a backward range.
      if ((reserved ? k < want : k != want) ||
          !std::equal(got.begin(), got.begin() + std::max<int64_t>(cmp, 0), ref.begin() + pos))
        fail("read", i);
      if (k > 0) pos += k;
      if (pos > static_cast<int64_t>(ref.size())) {
        // Read into the reserved units: they are part of the file from now on.
        ref.insert(ref.end(), got.begin() + (k - (pos - static_cast<int64_t>(ref.size()))),
                   got.begin() + k);
      }
    }
    // Checked after each step, so a wrong position is pinned to the operation that caused it
    // instead of showing up later as wrong data.
    if (s.d->tell(s.ctx) != pos) fail("tell", i);
  }
  // The length is compared here only for sequences that read, do not seek from the end and reserve
  // nothing. Callers with other settings have to check it themselves.
  if (!from_end && reads && !reserved && s.d->get_length(s.ctx) != static_cast<int64_t>(ref.size()))
    fail("length", steps);
}

// ---- the file stream ----

struct SeqCase {
  const char* name;
  uint32_t seed;
  bool aligned;  // a write alignment of four clusters
};
// GoogleTest finds this by argument lookup and prints the case by name instead of as raw bytes.
void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.name; }
class FileSequences : public ::testing::TestWithParam<SeqCase> {};

TEST_P(FileSequences, EqualTheReference) {
  const SeqCase& c = GetParam();
  Card card;
  std::vector<uint8_t> ref;
  int bad = 0;
  std::string why;
  ASSERT_TRUE(card.run([&] {
    Stream s(FILE_ID);
    // Opening with "w" and closing creates an empty file, so that "r+" can then open it for both
    // reading and writing. This is why two closed events are expected at the end.
    ASSERT_EQ(s.open(u"D:\\SEQ.BIN", u"w"), 0);
    ASSERT_EQ(s.close(), 0);
    ASSERT_EQ(s.open(u"D:\\SEQ.BIN", u"r+"), 0);
    if (c.aligned) {
      const int32_t cl = mw_get_cluster_size('D');
      // The alignment is set while the file is still empty. The refused value must not disturb the
      // one that follows, which is read back to prove it was taken.
      EXPECT_EQ(s.set(MW_STREAM_WR_ALIGNMENT, cl * 4 + 1), -1) << "not a cluster multiple";
      EXPECT_EQ(s.set(MW_STREAM_WR_ALIGNMENT, cl * 4), 0);
      uintptr_t v = 0;
      EXPECT_EQ(s.d->get_param(s.ctx, MW_STREAM_WR_ALIGNMENT, &v), 0);
      EXPECT_EQ(v, static_cast<uintptr_t>(cl * 4));
    }
    // The aligned cases pass their flag on as `reserved` and no case seeks from the end, because
    // the alignment forbids it.
    random_sequence(s, c.seed, true, false, 60, ref, &bad, &why, c.aligned);
    EXPECT_EQ(s.d->get_status(s.ctx), 1);
    EXPECT_EQ(s.close(), 0);
  }));
  EXPECT_EQ(bad, 0) << why;
  const auto got = card.file("SEQ.BIN");
  // With an alignment the file may end in reserved units, so it may be longer than the reference
  // and only the common part must match. The exact size is checked for the plain cases alone.
  ASSERT_GE(got.size(), ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin())) << "the card's bytes";
  if (!c.aligned) {
    EXPECT_EQ(got.size(), ref.size());
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
  EXPECT_EQ(count_events(MW_STREAM_EV_CLOSED), 2u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileSequences,
                         ::testing::Values(SeqCase{"plain1", 1, false}, SeqCase{"plain2", 2, false},
                                           SeqCase{"aligned3", 3, true},
                                           SeqCase{"aligned4", 4, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FileStream, InstancesSeeksAndTheEndOfFile) {
  Card card;
  ASSERT_TRUE(card.run([] {
    std::vector<std::unique_ptr<Stream>> open;
    const char16_t* names[] = {u"D:\\A0.BIN", u"D:\\A1.BIN", u"D:\\A2.BIN",
                               u"D:\\A3.BIN", u"D:\\A4.BIN", u"D:\\A5.BIN"};
    // Five file streams can be open at once. The sixth open must fail with -1 and one event, and
    // leave the other five usable, as the writes and closes below show.
    for (int i = 0; i < 5; ++i) {
      open.push_back(std::make_unique<Stream>(FILE_ID));
      EXPECT_EQ(open.back()->open(names[i], u"w"), 0) << i;
    }
    auto sixth = std::make_unique<Stream>(FILE_ID);
    EXPECT_EQ(sixth->open(names[5], u"w"), -1);
    sixth.reset();
    EXPECT_EQ(count_events(MW_STREAM_ERR_NO_INSTANCE), 1u);
    const auto data = random_bytes(1000, 5);
    EXPECT_EQ(open[0]->write(data, 0, 1000), 1000);
    // From the end with an alignment: refused, the instance failed.
    const int32_t cl = mw_get_cluster_size('d');
    EXPECT_EQ(open[1]->set(MW_STREAM_WR_ALIGNMENT, cl), 0);
    // This instance goes to status 2 and refuses the next write, yet its close below must still
    // return 0: a failed instance is given back only by closing it.
    EXPECT_EQ(open[1]->d->seek(open[1]->ctx, 0, 2), -1);
    EXPECT_EQ(count_events(MW_STREAM_ERR_UNSUPPORTED), 1u);
    EXPECT_EQ(open[1]->d->get_status(open[1]->ctx), 2);
    EXPECT_EQ(open[1]->write(data, 0, 10), -1) << "a failed instance refuses";
    for (auto& s : open) EXPECT_EQ(s->close(), 0);
    open.clear();
    // A short read at the end of the file is no failure.
    Stream r(FILE_ID);
    ASSERT_EQ(r.open(u"D:\\A0.BIN", u"r"), 0);
    std::vector<uint8_t> got(4096);
    // The file has 1000 bytes, so 4096 asked for gives 1000 and the end-of-stream mark, and the
    // next read gives 0. The status stays 1 and no read error is posted.
    EXPECT_EQ(r.d->read(r.ctx, 4096, got.data()), 1000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_EQ(r.d->eos(r.ctx), 1);
    EXPECT_EQ(r.d->read(r.ctx, 10, got.data()), 0);
    EXPECT_EQ(r.d->get_length(r.ctx), 1000);
    EXPECT_EQ(r.d->get_status(r.ctx), 1);
    EXPECT_EQ(r.close(), 0);
    EXPECT_EQ(count_events(MW_STREAM_ERR_READ), 0u);
    uintptr_t attr = 0;
    // Asked with a null context after the close: the attribute belongs to the kind of stream, not
    // to an open instance.
    EXPECT_EQ(r.d->get_param(nullptr, MW_STREAM_ATTR, &attr), 0);
    EXPECT_EQ(attr, 0x00030101u);
  }));
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- the speed watches ----

struct SpeedCase {
  const char* speed;
  int stream;
  // Over both files together: 2 means one report for each, 0 means none at all.
  size_t want_reports;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.speed << "_" << c.stream; }
class SpeedWatch : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedWatch, ReportsASlowCardOncePerFile) {
  const SpeedCase& c = GetParam();
  Card card(c.speed);
  // Bytes of the current file written when the first report was noticed; 0 stands for no report
  // yet, which is why it is set only once.
  uint64_t written_at_report = 0;
  ASSERT_TRUE(card.run([&] {
    Stream s(c.stream);
    if (c.stream == ASYNC_ID) {
      // Measurement on; every timed buffer a sample; no slow time tolerated.
      ASSERT_EQ(s.d->func(MW_STREAM_SPEED_ON, 0, 0), 0);
      ASSERT_EQ(s.d->set_param(nullptr, MW_STREAM_SLOW_TIME, 0), 0);
      ASSERT_EQ(s.d->set_param(nullptr, MW_STREAM_SPEED_SKIP, 0), 0);
    }
    const auto data = random_bytes(65536, 9);
    for (int file = 0; file < 2; ++file) {
      const std::u16string name = u"D:\\SPEED" + std::u16string(1, char16_t(u'0' + file)) + u".BIN";
      ASSERT_EQ(s.open(name.c_str(), u"w"), 0);
      uint64_t written = 0;
      // Each file gets 256 writes of 64 KiB, 16,777,216 bytes, well past the 3,000,000 slow bytes
      // that a report needs. A second report for the same file would show in the count.
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(s.write(data, 0, data.size()), 65536);
        written += 65536;
        if (!written_at_report && count_events(MW_STREAM_EV_SLOW)) written_at_report = written;
      }
      ASSERT_EQ(s.close(), 0);
      // The close returns while data is still in memory. Flushing here ends the first file's card
      // writes, and any report from them, before the second file starts.
      if (c.stream == ASYNC_ID) AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0);
    }
    if (c.stream == ASYNC_ID) {
      // These settings were made with a null context rather than on s, so they are set back
      // explicitly instead of being left to the close.
      s.d->set_param(nullptr, MW_STREAM_SLOW_TIME, 2000);
      s.d->set_param(nullptr, MW_STREAM_SPEED_SKIP, 16);
      s.d->func(MW_STREAM_SPEED_OFF, 0, 0);
    }
  }));
  EXPECT_EQ(count_events(MW_STREAM_EV_SLOW), c.want_reports);
  if (c.want_reports && c.stream == FILE_ID) {
    // The count moves in steps of 65536, so the lowest value that passes is 46 writes, 3,014,656
    // bytes; 45 writes are only 2,949,120.
    EXPECT_GT(written_at_report, 3000000u) << "after more than 3,000,000 slow bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SpeedWatch,
    ::testing::Values(SpeedCase{"slow", FILE_ID, 2}, SpeedCase{"class10", FILE_ID, 0},
                      SpeedCase{"instant", FILE_ID, 0}, SpeedCase{"slow", ASYNC_ID, 2},
                      SpeedCase{"class10", ASYNC_ID, 0}, SpeedCase{"instant", ASYNC_ID, 0}),
    [](const auto& p) {
      // The stream id doubles as the flag: 0 is the file stream, anything else the asynchronous
      // one. Both parts are needed, as each speed occurs twice and test names must be unique.
      return std::string(p.param.speed) + (p.param.stream ? "_async" : "_file");
    });

// ---- failures ----

TEST(Failures, AFullCardFailsTheWriteAndKeepsTheInstanceUntilClosed) {
  Card card("instant", 64 * MiB);
  ASSERT_TRUE(card.run([] {
    Stream keep(FILE_ID);
    ASSERT_EQ(keep.open(u"D:\\KEEP.BIN", u"w"), 0);
    const auto data = random_bytes(1 << 20, 3);
    ASSERT_EQ(keep.write(data, 0, 1000), 1000);
    ASSERT_EQ(keep.close(), 0);

    Stream s(FILE_ID);
    ASSERT_EQ(s.open(u"D:\\FULL.BIN", u"w"), 0);
    int32_t last = 0;
    for (int i = 0; i < 100 && last == static_cast<int32_t>(data.size()); ++i)
      last = s.write(data, 0, data.size());
    // Whole writes of 1 MiB go on until one comes back short. The loop ends because the card has
    // only 64 MiB.
    last = s.write(data, 0, data.size());
    while (last == static_cast<int32_t>(data.size())) last = s.write(data, 0, data.size());
    // A full card gives the number of bytes that still fitted, possibly 0, and not -1. The failure
    // itself shows in the one event and in status bit 2, tested as the value 4.
    EXPECT_GE(last, 0);
    EXPECT_LT(last, static_cast<int32_t>(data.size())) << "the short count";
    EXPECT_EQ(count_events(MW_STREAM_ERR_WRITE), 1u);
    EXPECT_EQ(s.d->get_status(s.ctx) & 4, 4);
    // Meanwhile another open gets another instance, which reads its own file.
    Stream r(FILE_ID);
    ASSERT_EQ(r.open(u"D:\\KEEP.BIN", u"r"), 0);
    // The failed stream is still open here and must keep its instance. It is closed before r
    // reads, so the read also proves that this close did not touch the file of r.
    EXPECT_NE(r.ctx->instance, s.ctx->instance);
    EXPECT_EQ(s.close(), 0) << "the failed one closes its own file";
    std::vector<uint8_t> got(1000);
    EXPECT_EQ(r.d->read(r.ctx, 1000, got.data()), 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(r.close(), 0);
  }));
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// ---- cluster insertion ----

class ClusterInsert : public ::testing::TestWithParam<int> {};

TEST_P(ClusterInsert, GrowsTheFileInFront) {
  const int id = GetParam();
  Card card;
  std::vector<uint8_t> before;
  int32_t cl = 0;
  const uint32_t count = 3;
  ASSERT_TRUE(card.run([&] {
    cl = mw_get_cluster_size('D');
    Stream s(id);
    ASSERT_EQ(s.open(u"D:\\INS.BIN", u"w"), 0);
    // Five whole clusters and a tail of 123 bytes, so the insertion has to move a file that does
    // not end on a cluster boundary.
    before = random_bytes(static_cast<size_t>(cl) * 5 + 123, 11);
    ASSERT_EQ(s.write(before, 0, before.size()), static_cast<int32_t>(before.size()));
    // Asks for three clusters at the front. The call answers with the number inserted, and the
    // context is passed as an integer because func has no context parameter.
    STREAM_CLUSTER_INSERT rec{0, count};
    ASSERT_EQ(s.d->func(MW_STREAM_CLUSTER_INSERT, reinterpret_cast<uintptr_t>(s.ctx),
                        reinterpret_cast<uintptr_t>(&rec)),
              static_cast<int32_t>(count));
    EXPECT_EQ(s.d->tell(s.ctx), 0) << "at the first inserted cluster";
    // The inserted clusters are written through the stream.
    const auto head = random_bytes(static_cast<size_t>(cl) * count, 12);
    ASSERT_EQ(s.write(head, 0, head.size()), static_cast<int32_t>(head.size()));
    ASSERT_EQ(s.close(), 0);
    // Needed for the asynchronous stream, whose close returns before its writer is done; without
    // it the card could be read back too early.
    AMP_stream_cmd(MW_STREAM_FLUSH, id, 0);
    before.insert(before.begin(), head.begin(), head.end());
  }));
  const auto got = card.file("INS.BIN");
  // Comparing the vectors checks the length too. With clusters of 4096 bytes the file must be 8 *
  // 4096 + 123 = 32891 bytes, the new head followed by the old contents.
  EXPECT_EQ(got, before);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(Streams, ClusterInsert, ::testing::Values(FILE_ID, ASYNC_ID),
                         [](const auto& p) { return std::string(p.param ? "async" : "file"); });

// ---- the asynchronous stream ----

TEST(AsyncStream, WritesEqualTheFileStreams) {
  Card card;
  std::vector<uint8_t> ref_file, ref_async;
  int bad = 0;
  ASSERT_TRUE(card.run([&] {
    for (int id : {FILE_ID, ASYNC_ID}) {
      Stream s(id);
      ASSERT_EQ(s.open(id == FILE_ID ? u"D:\\F.BIN" : u"D:\\A.BIN", u"w"), 0);
      // Both streams get the same seed, and from_end changes only the origin of a seek, not its
      // target. The two files therefore go through the same writes at the same positions, the
      // asynchronous one also seeking from the end.
      random_sequence(s, 21, false, id == ASYNC_ID, 80, id == FILE_ID ? ref_file : ref_async, &bad);
      // Asked before the close, so the asynchronous stream has to count bytes that its writer may
      // not have put on the card yet.
      EXPECT_EQ(s.d->get_length(s.ctx),
                static_cast<int64_t>((id == FILE_ID ? ref_file : ref_async).size()));
      ASSERT_EQ(s.close(), 0);
    }
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0), 0);
  }));
  EXPECT_EQ(bad, 0);
  card.rig->unmount();
  EXPECT_EQ(mwrig::mcopy(card.img, "F.BIN"), ref_file);
  EXPECT_EQ(mwrig::mcopy(card.img, "A.BIN"), ref_async);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(AsyncStream, ReadAheadWithItsSeekCases) {
  Card card;
  // Three full buffers of 128 KiB and 5000 bytes more, 398216 in all, so the reads cross buffers
  // and the last one is partly filled.
  const auto data = random_bytes(3 * 131072 + 5000, 31);
  hosttest::write_file(card.dir.file("r.bin"), data);
  card.rig->unmount();
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(card.img) + " " +
               card.dir.file("r.bin") + " ::R.BIN");
  CardSpec spec;
  spec.image = card.img;
  spec.speed = "class10";
  // The old rig is dropped first; a plain assignment would build the new one while the old still
  // had the image. The new rig does not repeat the constructor's set-up, and this test counts no
  // events.
  card.rig.reset();
  card.rig = std::make_unique<mwrig::Rig>(spec);
  int bad = 0;
  ASSERT_TRUE(card.run([&] {
    Stream s(ASYNC_ID);
    ASSERT_EQ(s.open(u"D:\\R.BIN", u"r"), 0);
    std::vector<uint8_t> got(200000);
    int64_t pos = 0;
    auto read = [&](uint32_t n) {
      const int32_t k = s.d->read(s.ctx, static_cast<int32_t>(n), got.data());
      const int64_t want = std::min<int64_t>(n, static_cast<int64_t>(data.size()) - pos);
      // The count is compared first, so an error return of -1 ends the test there and no range is
      // formed from it.
      if (k != want || !std::equal(got.begin(), got.begin() + k, data.begin() + pos)) ++bad;
      pos += std::max(k, 0);
    };
    // Only absolute seeks are used. The position is updated from the target, so a seek that lands
    // elsewhere fails here and again in the next read's comparison.
    auto seek = [&](int64_t target) {
      if (s.d->seek(s.ctx, target, 0) < 0) ++bad;
      pos = target;
      if (s.d->tell(s.ctx) != pos) ++bad;
    };
    read(1000);
    dly_tsk(200);     // the read-ahead fills the ring
    seek(5000);       // (a) forward inside the buffered bytes
    // Runs from 5000 to 155000 and so passes the boundary at 131072. The seek back to 154900 then
    // stays inside the second buffer, while the seek to 10 leaves it.
    read(150000);     // across a buffer's end
    seek(pos);        // (b) where it stands
    seek(pos - 100);  // (c) back inside the current buffer
    read(300);
    seek(10);  // (d) back out of the buffers
    read(131072);
    // Moves to 398206, 10 bytes before the end, so the read of 1000 must return 10 and the one
    // after it 0.
    seek(static_cast<int64_t>(data.size()) - 10);  // near the end
    read(1000);                                    // a short read at the end
    EXPECT_EQ(s.d->read(s.ctx, 100, got.data()), 0) << "at the end";
    EXPECT_EQ(s.close(), 0);
  }));
  EXPECT_EQ(bad, 0);
}

struct AreaCase {
  uint32_t area;
  uint32_t count;
  // When this is -1 the two expected values below are not looked at, since the test stops after
  // the failed open.
  int32_t open_rc;
  uint32_t want_count;
  uint32_t want_size;
};
void PrintTo(const AreaCase& c, std::ostream* os) { *os << std::hex << c.area << "x" << c.count; }
class AsyncAreas : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AsyncAreas, BufferTable) {
  const AreaCase& c = GetParam();
  Card card;
  ASSERT_TRUE(card.run([&] {
    Stream s(ASYNC_ID);
    // Reserving gives the context an instance before the open, so the area and the count can be
    // set on it; the open then divides the area.
    ASSERT_EQ(s.d->func(MW_STREAM_RESERVE, reinterpret_cast<uintptr_t>(s.ctx), 0), 0);
    ASSERT_EQ(s.set(MW_STREAM_BUF_SIZE, c.area), 0);
    ASSERT_EQ(s.set(MW_STREAM_BUF_NUM, c.count), 0);
    EXPECT_EQ(s.open(u"D:\\AREA.BIN", u"w"), c.open_rc);
    if (c.open_rc != 0) {
      EXPECT_EQ(count_events(MW_STREAM_ERR_OPEN), 1u);
      return;
    }
    uintptr_t n = 0, size = 0, base = 0;
    EXPECT_EQ(s.d->get_param(s.ctx, MW_STREAM_BUF_COUNT, &n), 0);
    // The same parameter has two meanings here: set before the open it is the whole area, read
    // after it the size of one buffer.
    EXPECT_EQ(s.d->get_param(s.ctx, MW_STREAM_BUF_SIZE, &size), 0);
    EXPECT_EQ(s.d->get_param(s.ctx, MW_STREAM_MEM_ADDR, &base), 0);
    EXPECT_EQ(n, c.want_count);
    EXPECT_EQ(size, c.want_size);
    // Checked on the physical address, as the virtual one need not show the same alignment.
    EXPECT_EQ(dram_phys(reinterpret_cast<void*>(base)) % 131072, 0u);
    EXPECT_EQ(s.close(), 0);
    AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0);
    // The flush comes first so that the writer is finished with the buffers before the spare
    // memory is given back.
    EXPECT_EQ(s.d->func(MW_STREAM_FREE_SPARE, 0, 0), 0);
  }));
}

// 0x80000 over 4 gives buffers of 0x20000, a multiple of 128 KiB, so all four are used. 0x60000
// over 4 would give 0x18000, which is not, so the whole area becomes one buffer. 0x50000 is no
// multiple of 128 KiB itself and the open fails. A count of 9 is refused although the area is a
// good one.
INSTANTIATE_TEST_SUITE_P(Areas, AsyncAreas,
                         ::testing::Values(AreaCase{0x80000, 4, 0, 4, 0x20000},
                                           AreaCase{0x60000, 4, 0, 1, 0x60000},
                                           AreaCase{0x50000, 4, -1, 0, 0},
                                           AreaCase{0x80000, 9, -1, 0, 0}));

TEST(AsyncStream, CloseReturnsBeforeTheCardHasTheData) {
  Card card("slow");
  // Each start value is the opposite of what is expected, so a task that stops early cannot pass
  // the checks by leaving them untouched.
  bool on_card_at_close = true, on_card_after_flush = false;
  int64_t unsaved = -1;
  ASSERT_TRUE(card.run([&] {
    Stream s(ASYNC_ID);
    ASSERT_EQ(s.open(u"D:\\LATE.BIN", u"w"), 0);
    const auto data = random_bytes(3 * 131072, 41);
    ASSERT_EQ(s.write(data, 0, data.size()), static_cast<int32_t>(data.size()));
    unsaved = AMP_stream_cmd(MW_STREAM_UNSAVED, ASYNC_ID, 0);
    ASSERT_EQ(s.close(), 0);
    // Must be taken straight after the close: any wait in between would give the writer time to
    // finish, even on the slow card.
    on_card_at_close = mw_get_file_size(u"D:\\LATE.BIN") == data.size();
    // Reopened while closing: the same instance once the task has finished.
    void* was = s.ctx->instance;
    ASSERT_EQ(s.open(u"D:\\LATE2.BIN", u"w"), 0);
    EXPECT_EQ(s.ctx->instance, was);
    ASSERT_EQ(s.close(), 0);
    // This flush names the second file. The first is complete by then as well, because the second
    // open had to wait for the same instance to finish with it.
    EXPECT_EQ(
        AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, reinterpret_cast<uintptr_t>(u"D:\\LATE2.BIN")),
        0);
    on_card_after_flush = mw_get_file_size(u"D:\\LATE.BIN") == data.size();
  }));
  EXPECT_GT(unsaved, 0) << "bytes still in memory";
  EXPECT_FALSE(on_card_at_close);
  EXPECT_TRUE(on_card_after_flush);
  EXPECT_EQ(count_events(MW_STREAM_EV_CLOSED), 2u);
  card.rig->unmount();
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

TEST(AsyncStream, UnsavedBytesPerInstanceAndInAll) {
  Card card;
  std::vector<int32_t> got;
  ASSERT_TRUE(card.run([&] {
    Stream a(ASYNC_ID), b(ASYNC_ID);
    ASSERT_EQ(a.open(u"D:\\UA.BIN", u"w"), 0);
    ASSERT_EQ(b.open(u"D:\\UB.BIN", u"w"), 0);
    const ID ta = mw_async_stream_task(a.ctx), tb = mw_async_stream_task(b.ctx);
    // With both writers suspended nothing drains, so the counts below are exact and do not depend
    // on timing.
    ASSERT_EQ(sus_tsk(ta), E_OK);
    ASSERT_EQ(sus_tsk(tb), E_OK);
    const auto data = random_bytes(300000, 91);
    ASSERT_EQ(a.write(data, 0, 300000), 300000);
    ASSERT_EQ(b.write(data, 0, 50000), 50000);
    got.push_back(AMP_stream_cmd(MW_STREAM_UNSAVED, ASYNC_ID, 0));
    // The argument is the instance and not the context, unlike for cluster insertion; 0 asks for
    // the sum over all instances.
    got.push_back(a.d->func(MW_STREAM_UNSAVED, reinterpret_cast<uintptr_t>(a.ctx->instance), 0));
    got.push_back(a.d->func(MW_STREAM_UNSAVED, reinterpret_cast<uintptr_t>(b.ctx->instance), 0));
    // Both writers must run again before the flush, which waits for their data to reach the card.
    rsm_tsk(ta);
    rsm_tsk(tb);
    ASSERT_EQ(a.close(), 0);
    ASSERT_EQ(b.close(), 0);
    ASSERT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0), 0);
    got.push_back(AMP_stream_cmd(MW_STREAM_UNSAVED, ASYNC_ID, 0));
  }));
  // The sum, then a, b, and 0 after the flush. 300000 is two buffers of 131072 and 37856 bytes, so
  // bytes in a partly filled buffer are counted too, not whole buffers.
  EXPECT_EQ(got, (std::vector<int32_t>{350000, 300000, 50000, 0}));
  EXPECT_EQ(card.file("UA.BIN").size(), 300000u);
}

TEST(AsyncStream, AWriterHeldPast25SecondsFailsTheWrite) {
  Card card;
  uint32_t pool_before = 0, pool_after = 0;
  ASSERT_TRUE(card.run(
      [&] {
        T_RMPL r{};
        ref_mpl(HEAP_MPLID, &r);
        // Free bytes of the heap pool before any stream is opened. The same figure is expected at
        // the end, so a buffer or control block left behind by the failed write would show.
        pool_before = r.fmplsz;
        Stream held(ASYNC_ID), other(ASYNC_ID);
        ASSERT_EQ(held.open(u"D:\\HELD.BIN", u"w"), 0);
        ASSERT_EQ(other.open(u"D:\\OTHER.BIN", u"w"), 0);
        const ID writer = mw_async_stream_task(held.ctx);
        ASSERT_GT(writer, 0);
        ASSERT_EQ(sus_tsk(writer), E_OK);
        const auto data = random_bytes(131072, 51);
        const uint64_t t0 = ktest_now();
        int32_t rc = 0;
        // Each write fills one buffer. With the writer held the ring runs full, and the write that
        // finds no free buffer waits until the time limit and gives -1, which ends the loop.
        for (int i = 0; i < 8 && rc >= 0; ++i) rc = held.write(data, 0, data.size());
        EXPECT_EQ(rc, -1);
        EXPECT_GE(ktest_now() - t0, 25000u);
        EXPECT_EQ(count_events(MW_STREAM_ERR_WRITE), 1u);
        EXPECT_EQ(held.d->get_status(held.ctx) & 4, 4);
        // The other instance is unharmed.
        EXPECT_EQ(other.write(data, 0, data.size()), 131072);
        EXPECT_EQ(other.close(), 0);
        // The close has to succeed while the writer is still suspended. Only after the task is
        // resumed can the flush finish, and only after the flush can the spare memory be released
        // and the pool measured.
        EXPECT_EQ(held.close(), 0);
        ASSERT_EQ(rsm_tsk(writer), E_OK);
        EXPECT_EQ(AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0), 0);
        EXPECT_EQ(held.d->func(MW_STREAM_FREE_SPARE, 0, 0), 0);
        ref_mpl(HEAP_MPLID, &r);
        pool_after = r.fmplsz;
      },
      900 * sim::NS_PER_S));
  EXPECT_EQ(pool_after, pool_before);
  card.rig->unmount();
  EXPECT_EQ(mwrig::mcopy(card.img, "OTHER.BIN").size(), 131072u);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// An injected write error of the card: the short count, the event and status bit 2; the
// instance stays taken, failed, until its user closes it. RESERVING is the file stream with a
// write alignment, which holds small writes back until a whole piece is gathered.
constexpr int RESERVING = 100;
class CardFaults : public ::testing::TestWithParam<int> {};

TEST_P(CardFaults, AWriteErrorFailsTheStream) {
  // RESERVING is no stream id but a marker for the file stream with an alignment, so it is mapped
  // before any stream is made.
  const int id = GetParam() == RESERVING ? FILE_ID : GetParam();
  Card card;
  // A plain pointer, because the stream lives across three runs while the fault is set and cleared
  // between them. It is made and deleted inside the tasks.
  Stream* s = nullptr;
  const auto data = random_bytes(1 << 20, 61);
  ASSERT_TRUE(card.run([&] {
    s = new Stream(id);
    ASSERT_EQ(s->open(u"D:\\ERR.BIN", u"w"), 0);
    if (GetParam() == RESERVING) {
      ASSERT_EQ(s->set(MW_STREAM_WR_ALIGNMENT, mw_get_cluster_size('D') * 4), 0);
    }
    // Written before the fault is set, so it must be accepted. With an alignment these 1000 bytes
    // are only held back, yet the position already counts them.
    ASSERT_EQ(s->write(data, 0, 1000), 1000);
    EXPECT_EQ(s->d->tell(s->ctx), 1000);
  }));
  // Every multi-block write from now on arrives with a bad CRC.
  sim::SdFault f;
  f.kind = sim::SdFault::DataCrc;
  // Command 25 is the SD card's write of multiple blocks; single-block writes, command 24, still
  // go through.
  f.opcode = 25;
  f.count = 0;
  card.rig->board().sd.card(0)->inject(f);
  int32_t last = 0;
  int status = 0;
  ASSERT_TRUE(card.run([&] {
    for (int i = 0; i < 20; ++i) {
      last = s->write(data, 0, data.size());
      if (last != static_cast<int32_t>(data.size())) break;
    }
    if (id == ASYNC_ID) {
      // The writer finds the failure; the next write sees it.
      for (int i = 0; i < 100 && s->d->get_status(s->ctx) < 2; ++i) dly_tsk(10);
      // The loop before this waits at most 100 times 10 ms for the writer to mark the failure; the
      // small write then meets a stream that has already failed.
      last = s->write(data, 0, 10);
    }
    status = s->d->get_status(s->ctx);
  }));
  // Cleared before the close, so that what the close still writes reaches the card and the volume
  // can be judged by fsck.
  card.rig->board().sd.card(0)->clear_faults();
  ASSERT_TRUE(card.run([&] {
    EXPECT_EQ(s->close(), 0);
    AMP_stream_cmd(MW_STREAM_FLUSH, id, 0);
    delete s;
  }));
  EXPECT_LT(last, static_cast<int32_t>(data.size()));
  EXPECT_EQ(status & 4, 4);
  EXPECT_GE(count_events(MW_STREAM_ERR_WRITE), 1u);
  card.rig->unmount();
  // The file layer links each cluster on the card as it takes it (so that a power cut loses
  // none), so the clusters it took for the failed write either stay lost or stay on the file's
  // chain past its size, with the free count that goes with them: no byte of the file is lost,
  // and nothing else may be wrong.
  const std::string text = mwrig::fsck(card.img);
  // Accepted messages are removed and whatever is left fails the test. The chain message is
  // accepted only for ERR.BIN with a size of 1024 bytes; another file or another size stays in the
  // text.
  const std::string lost = hosttest::regex_replace(
      text,
      hosttest::regex("fsck.fat failed: |Reclaimed [0-9]+ unused clusters \\([0-9]+ bytes\\)\\.\n|"
                 "/ERR\\.BIN\n  File size is 1024 bytes, cluster chain length is > 1024 bytes\\.\n"
                 "  Truncating file to 1024 bytes\\.\n|"
                 "Free cluster summary wrong \\([0-9]+ vs\\. really [0-9]+\\)\n  Auto-correcting\\.\n|"
                 "\n?Leaving filesystem unchanged\\.\n"),
      "");
  EXPECT_EQ(lost, "") << text;
}

INSTANTIATE_TEST_SUITE_P(Streams, CardFaults, ::testing::Values(FILE_ID, ASYNC_ID, RESERVING),
                         [](const auto& p) {
                           // RESERVING is not zero either, so it has to be tested before the
                           // choice between the two streams, or it would share the name "async".
                           return std::string(p.param == RESERVING ? "reserving" : p.param ? "async" : "file");
                         });

// The card pulled while both file-backed streams write: every call fails cleanly, and nothing
// reaches a card put in afterwards, not even the closes.
TEST(CardPulled, EveryCallFailsAndNothingReachesTheNextCard) {
  Card card;
  fstest::TempDir dir2;
  const std::string second = dir2.file("second.img");
  mwrig::make_card(second, 128 * MiB);
  // The whole image is kept in memory before the card is ever inserted, as the reference for a
  // comparison byte by byte.
  const auto second_before = hosttest::read_file(second);
  std::unique_ptr<Stream> f, a;
  const auto data = random_bytes(1 << 20, 71);
  ASSERT_TRUE(card.run([&] {
    f = std::make_unique<Stream>(FILE_ID);
    a = std::make_unique<Stream>(ASYNC_ID);
    ASSERT_EQ(f->open(u"D:\\F.BIN", u"w"), 0);
    ASSERT_EQ(a->open(u"D:\\A.BIN", u"w"), 0);
    ASSERT_EQ(f->write(data, 0, data.size()), static_cast<int32_t>(data.size()));
    ASSERT_EQ(a->write(data, 0, data.size()), static_cast<int32_t>(data.size()));
  }));
  card.rig->board().sd.eject(0);
  // Gives the system half a second of simulated time to notice that the card has gone before the
  // next calls are made.
  card.rig->board().run_for(500 * sim::NS_PER_MS);
  int failures = 0;
  ASSERT_TRUE(card.run([&] {
    for (int i = 0; i < 4; ++i) {
      if (f->write(data, 0, data.size()) != static_cast<int32_t>(data.size())) ++failures;
      if (a->write(data, 0, data.size()) != static_cast<int32_t>(data.size())) ++failures;
      dly_tsk(50);
    }
    EXPECT_LT(f->d->seek(f->ctx, 0, 0), 0);
  }));
  // Of the eight writes only two have to fail, as the asynchronous stream can still take data into
  // memory before its writer meets the missing card.
  EXPECT_GE(failures, 2);
  CardSpec spec;
  spec.image = second;
  spec.speed = "instant";
  std::string why;
  auto c2 = open_card(spec, &why);
  ASSERT_TRUE(c2) << why;
  ASSERT_TRUE(card.rig->board().sd.insert(0, c2));
  // Two seconds for the second card to be recognised, so that the late closes happen with a usable
  // card in the slot, which is the case under test.
  card.rig->board().run_for(2 * sim::NS_PER_S);
  ASSERT_TRUE(card.run([&] {
    // The results are not checked: the closes belong to files of the first card, and what matters
    // is only that the second stays unchanged.
    f->close();
    a->close();
    AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0);
    f.reset();
    a.reset();
  }));
  card.rig->board().sd.eject(0);
  // The last reference is dropped after the eject, before the image file is read. The comparison
  // is a plain bool so that a failure does not print 128 MiB.
  c2.reset();
  EXPECT_TRUE(hosttest::read_file(second) == second_before) << "the second card was written";
}

// A recording written through the asynchronous stream and closed by its writer, cut by a power
// failure after each of its card writes: after the next boot the volume has at most lost
// clusters (no cross-links, no file longer than its chain) and a file closed before reads back
// whole.
TEST(PowerCut, AsynchronousRecording) {
  fstest::TempDir dir;
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  // One sector per cluster makes even a small file take several: the 3000 bytes recorded below
  // need six clusters of 512 bytes, which gives more distinct places to cut.
  mwrig::make_card(start, 80 * MiB, "-s 1");
  const auto keep = random_bytes(4096 * 3 + 100, 81);
  hosttest::write_file(dir.file("keep.bin"), keep);
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(start) + " " + dir.file("keep.bin") +
               " ::KEEP.BIN");
  std::unique_ptr<mwrig::Rig> rig;
  bool lost = false;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  const powercut::Medium medium = mwrig::card_medium(rig, start, img, lost);
  int wrong = 0;
  // The three steps are run for each cut: start a rig on the image, do the recording, then judge
  // the image. None may depend on state left in memory by the previous cut.
  const powercut::Run run{
      [&] {
        // The old rig has to release the image before a new one is built on it.
        rig.reset();
        rig = std::make_unique<mwrig::Rig>(spec);
      },
      [&] {
        // Neither the result of the task nor a failed open is reported, because the power may go
        // at any point and the calls then fail as expected. Only the image left behind is judged.
        rig->on_task([] {
          Stream s(ASYNC_ID);
          if (s.open(u"D:\\REC.BIN", u"w") != 0) return;
          const auto data = random_bytes(3000, 82);
          s.write(data, 0, data.size());
          s.close();
          // Waits for the writer to write the data and close the file, so that those card writes
          // also fall inside the part being cut.
          AMP_stream_cmd(MW_STREAM_FLUSH, ASYNC_ID, 0);
        });
        rig->unmount();
      },
      [&](int64_t cut) {
        // The volume is released and the rig dropped before the host tools open the image, so
        // nothing can change while they read it.
        rig->unmount();
        rig.reset();
        const std::string f = mwrig::fsck(img);
        // REC.BIN is not compared, since a cut may leave any part of it; the volume must be
        // undamaged and the file from before the recording must read back in full.
        if (mwrig::damaged(f) || mwrig::mcopy(img, "KEEP.BIN") != keep) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << f;
        }
      }};
  mwrig::expect_sweep(medium, run, 200, wrong);
}

}  // namespace
