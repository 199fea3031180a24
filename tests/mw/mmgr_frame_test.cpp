// The mux manager's frame access and release on a kernel-test board: buffer objects in DRAM
// filled with descriptors of streams 0, 1 and 2, read by marked mux contexts in random
// interleavings, with a model of which descriptors may leave the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "irq.h"
#include "ktest.h"
#include "mw/format.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "systest.h"

namespace {

constexpr uint32_t POOL = 8u << 20;
constexpr uint32_t RING = 64;  // descriptors

std::string run_mw(std::function<void()> body) {
  auto r = ktest::run(
      [&] {
        systest::system_start();
        irq_table_init();
        body();
      },
      600 * sim::NS_PER_S);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  return r.tap;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

iavobj_t* obj(uint32_t id) { return const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[id - 1]); }

// A video object of the encoder's role with a ring of RING descriptors; the descriptor of
// sequence number seq for a stream: the second stream by the top bit of the frame word, the
// pictures by their picture type.
struct Video {
  uint32_t id = 0;
  uint32_t seq = 0;
  Video() {
    id = iavobj_create(0x10000, RING * 16);
    iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, id);
  }
  void add(uint32_t stream) {
    const uint32_t base = iavobj_get_bits_base(id);
    bits_info_t d{};
    d.frame_num = (++seq) | (stream == 1 ? 0x80000000u : 0);
    d.start_addr = base + (seq % RING) * 64;
    d.size_flags = bits_size_flags(32, stream == 2 ? 5 : 3);
    iavobj_add_desc(id, &d);
  }
  void eos() {
    bits_info_t d{0xFFFFFFFFu, 0, iavobj_get_bits_base(id), bits_size_flags(BITS_PIC_EOS, 0)};
    iavobj_add_desc(id, &d);
  }
  int32_t avail() const { return iavobj_get_avail_desc_count(id); }
  uint32_t oldest() const {
    return dram_at<bits_info_t>(iavobj_peek_next_frame(id, 1))->frame_num & 0x7FFFFFFF;
  }
};

// A movie mux context reading one stream of the video object, marked with the manager.
struct Reader {
  fmt_media_context_t media{};
  mmgr_context c{};
  void mark(iavobj_t* o, uint32_t stream) {
    media.head.type = FMT_CTX_MOVIE;
    media.head.stream_index = stream;
    media.movie.video_obj = o;
    c.in_use = 1;
    c.type = MMGR_TYPE_MOVIE;
    c.media = &media;
    c.mark_slot = mw_mmgr_mark(1, 0, &c);
  }
  void unmark() { mw_mmgr_unmark(c.mark_slot); }
};

uint32_t stream_of(const bits_info_t* d) { return fmt_desc_to_stream_index(d); }

}  // namespace

// Random interleavings: a descriptor leaves only after every reader of its stream consumed it,
// oldest first; each reader gets exactly its stream's frames in order; the counts follow the
// releases across a wrap of more than twice the ring.
TEST(MmgrFrames, ReleaseFollowsEveryReaderInRingOrder) {
  std::vector<std::string> failures;
  uint64_t taken = 0, released = 0;
  run_mw([&] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    ASSERT_EQ(mmgr_init(), 0);
    mmgr_set_release_op(nullptr);
    constexpr std::array<std::array<uint32_t, 3>, 4> LAYOUTS{
        {{0, 1, 9}, {0, 0, 1}, {0, 1, 2}, {1, 2, 0}}};  // 9: no third reader
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      std::mt19937 rng(seed);
      const auto& layout = LAYOUTS[seed % LAYOUTS.size()];
      Video v;
      std::array<Reader, 3> rd{};
      std::vector<size_t> readers;
      for (size_t i = 0; i < 3; ++i)
        if (layout[i] < 3) {
          rd[i].mark(obj(v.id), layout[i]);
          readers.push_back(i);
        }
      std::vector<uint32_t> streams_read;
      for (size_t i : readers) streams_read.push_back(layout[i]);
      // The model: descriptors in the ring (stream, ordinal in its stream) and each reader's
      // consumed count in its stream.
      std::deque<std::pair<uint32_t, uint32_t>> ring;
      std::array<uint32_t, 3> produced_of{}, released_of{};
      std::array<uint32_t, 3> consumed{};
      std::array<std::vector<uint32_t>, 3> seq_of;  // sequence numbers per stream, in order
      uint32_t produced = 0;
      auto fail = [&](const std::string& what) {
        if (failures.size() < 10) failures.push_back("seed " + std::to_string(seed) + ": " + what);
      };
      while (produced < 3 * RING || ring.size()) {
        const int action = static_cast<int>(rng() % 4);
        if (action == 0 && produced < 3 * RING && ring.size() < RING) {
          const uint32_t s = streams_read[rng() % streams_read.size()];
          v.add(s);
          seq_of[s].push_back(v.seq);
          ring.emplace_back(s, produced_of[s]++);
          ++produced;
        } else if (action == 1 || action == 2) {
          const size_t i = readers[rng() % readers.size()];
          const uint32_t s = layout[i];
          bits_info_t* d = nullptr;
          const int32_t rc = mmgr_next_video_frame(&rd[i].c, 1, &d);
          if (consumed[i] < produced_of[s]) {
            if (rc != MMGR_FRAME_OK || !d) {
              fail("reader " + std::to_string(i) + " got " + std::to_string(rc));
              break;
            }
            if (stream_of(d) != s || (d->frame_num & 0x7FFFFFFF) != seq_of[s][consumed[i]])
              fail("reader " + std::to_string(i) + " got frame " +
                   std::to_string(d->frame_num & 0x7FFFFFFF));
            mmgr_video_frame_done(&rd[i].c);
            ++consumed[i];
            ++taken;
          } else if (rc != MMGR_FRAME_NONE) {
            fail("reader " + std::to_string(i) + " found a frame past the newest");
          }
        } else {
          mmgr_release_pass();
          // What may leave: the oldest descriptors whose ordinal every reader of its stream
          // passed.
          while (!ring.empty()) {
            const auto [s, ord] = ring.front();
            uint32_t least = UINT32_MAX;
            for (size_t i : readers)
              if (layout[i] == s) least = std::min(least, consumed[i]);
            if (ord >= least) break;
            ring.pop_front();
            ++released_of[s];
            ++released;
          }
          if (static_cast<size_t>(v.avail()) != ring.size())
            fail("ring holds " + std::to_string(v.avail()) + ", model " +
                 std::to_string(ring.size()));
          for (size_t i : readers)
            if (rd[i].c.frames.video_consumed != consumed[i] - released_of[layout[i]])
              fail("reader " + std::to_string(i) + " counts " +
                   std::to_string(rd[i].c.frames.video_consumed));
        }
        if (!failures.empty()) break;
      }
      for (size_t i : readers) rd[i].unmark();
      iavobj_delete(v.id);
      if (!failures.empty()) break;
    }
  });
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Every frame produced (three rings' worth per seed) was read and left the ring.
  EXPECT_GE(taken, 12u * 3 * RING);
  EXPECT_EQ(released, 12u * 3 * RING);
}

// Edge cases of the pass and of the scan.
TEST(MmgrFrames, OldestOfAnUnreadStreamHoldsTheRingAndUnknownStreamsTakeNoPart) {
  struct Seen {
    int32_t empty = -1, eos = -1;
    int32_t held = -1, after = -1;
    uint32_t s0 = 0, s1 = 0;
    int32_t unknown_avail = -1;
    uint16_t unknown_count = 0;
  } seen;
  const std::string tap = run_mw([&] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    ASSERT_EQ(mmgr_init(), 0);
    Video v;
    Reader a, b;
    a.mark(obj(v.id), 0);
    b.mark(obj(v.id), 1);
    bits_info_t* d = nullptr;
    seen.empty = mmgr_next_video_frame(&a.c, 1, &d);
    // Stream 1 first, then stream 0: the main reader takes both of its frames, the second
    // none; the oldest belongs to a stream whose reader has consumed nothing: nothing leaves.
    v.add(1);
    v.add(0);
    v.add(0);
    for (int k = 0; k < 2; ++k) {
      mmgr_next_video_frame(&a.c, 1, &d);
      mmgr_video_frame_done(&a.c);
    }
    mmgr_release_pass();
    seen.held = v.avail();
    // Once the second reader took its frame, all three leave; the counts drop by their rows.
    mmgr_next_video_frame(&b.c, 1, &d);
    mmgr_video_frame_done(&b.c);
    mmgr_release_pass();
    seen.after = v.avail();
    seen.s0 = a.c.frames.video_consumed;
    seen.s1 = b.c.frames.video_consumed;
    v.eos();
    seen.eos = mmgr_next_video_frame(&a.c, 1, &d);
    a.unmark();
    b.unmark();
    // A context on stream 3 is named and left out: its frames stay.
    Video w;
    Reader x;
    x.mark(obj(w.id), 3);
    x.c.frames.video_consumed = 1;
    w.add(0);
    mmgr_release_pass();
    seen.unknown_avail = w.avail();
    seen.unknown_count = x.c.frames.video_consumed;
    x.unmark();
  });
  EXPECT_EQ(seen.empty, MMGR_FRAME_NONE);
  EXPECT_EQ(seen.held, 3);
  EXPECT_EQ(seen.after, 0);
  EXPECT_EQ(seen.s0, 0u);
  EXPECT_EQ(seen.s1, 0u);
  EXPECT_EQ(seen.eos, MMGR_FRAME_EOS);
  EXPECT_EQ(seen.unknown_avail, 1);
  EXPECT_EQ(seen.unknown_count, 1u);
  EXPECT_GE(count_of(tap, "mmgr_stream_to_index(3) Unknown stream_id"), 1u) << tap;
}

// The thumbnail's copy of the preview picture never runs past the thumbnail buffer, whatever
// span the preview information gives, and reads nothing at an address outside memory (the
// preview information before the DSP's first picture).
TEST(MovieThumbnail, PreviewCopyStopsAtTheBuffer) {
  struct {
    int32_t big = 0, small = 0, bad = 0, nowhere = 0, past_end = 0;
    uint32_t size = 0;
    bool same = false;
    uint8_t after = 0;
  } seen;
  run_mw([&] {
    ASSERT_EQ(iavobj_init(POOL), 0);
    const uint32_t id = iavobj_create(0x10000, 0x400);
    const uint32_t y = iavobj_get_bits_base(id);
    uint8_t* pic = dram_at<uint8_t>(y);
    for (uint32_t i = 0; i < 4096; ++i) pic[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> buf(1016, 0xEE);
    const uint32_t info[3] = {y, y + 2048, 64};  // a span of 4096 bytes
    seen.big = rec_preview_copy(info, buf.data(), 1000, &seen.size);
    seen.same = std::equal(buf.begin(), buf.begin() + 1000, pic);
    seen.after = buf[1000];
    const uint32_t small[3] = {y, y + 100, 64};
    seen.small = rec_preview_copy(small, buf.data(), 1000, nullptr);
    const uint32_t bad[3] = {y + 100, y, 64};
    seen.bad = rec_preview_copy(bad, buf.data(), 1000, nullptr);
    const uint32_t nowhere[3] = {0xDEADBEEF, 0xDEADBEEF + 2048, 64};
    seen.nowhere = rec_preview_copy(nowhere, buf.data(), 1000, nullptr);
    const uint32_t end = DRAM_PHYS_BASE + DRAM_SIZE - 100;
    const uint32_t past[3] = {end, end + 2048, 64};
    seen.past_end = rec_preview_copy(past, buf.data(), 1000, nullptr);
  });
  EXPECT_EQ(seen.big, 1000);
  EXPECT_EQ(seen.size, 1000u);
  EXPECT_TRUE(seen.same);
  EXPECT_EQ(seen.after, 0xEE) << "nothing past the buffer";
  EXPECT_EQ(seen.small, 200);
  EXPECT_EQ(seen.bad, -1);
  EXPECT_EQ(seen.nowhere, -1);
  EXPECT_EQ(seen.past_end, -1);
}

// The pre-record frame count of a buffer at a bit rate, in whole frames; a rate below 8000 would
// divide by zero and is refused with its line.
TEST(MoviePrerecord, FramesRefuseARateThatWouldDivideByZero) {
  std::vector<int32_t> got;
  const std::string tap = run_mw([&] {
    // 2 MB of buffer at 8 Mbit/s: 1 MB spare.
    got.push_back(rec_prerecord_frames(2000000, 8000000, 180000, 6006));
    got.push_back(rec_prerecord_frames(2000000, 8000, 180000, 6006));
    got.push_back(rec_prerecord_frames(2000000, 7999, 180000, 6006));
    got.push_back(rec_prerecord_frames(2000000, 0, 180000, 6006));
    got.push_back(rec_prerecord_frames(2000000, 8000000, 180000, 0));
  });
  // One second of spare at 8 Mbit/s holds 29 whole frames at 29.97 per second (not 29970).
  EXPECT_EQ(got, (std::vector<int32_t>{29, 59910, -1, -1, -1}));
  EXPECT_EQ(count_of(tap, "mw/recorder/avrecorder/av_movie.cpp:"), 3u) << tap;
}
