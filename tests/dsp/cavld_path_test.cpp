// The software decode path on a board: units of libx264 CAVLC clips pushed into the job ring as a
// demuxer feeds them, converted by the start-up batch and by the worker's step into the output
// object, each word most significant byte first, and handed over with 0x5006 as the DSP model's
// reader sees it. Units wrapping round the input ring, a full output object, trick-play pacing,
// the worker's start and stop, the thumbnail conversion and the units too large to convert.
#include "dsp/cavld_path.h"

#include <gtest/gtest.h>

#include <map>

#include "cavld_clips.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/dsp_map.h"
#include "dsptest.h"

namespace {

using cavld_clips::Bytes;

constexpr uint32_t IN_SIZE = 512 * 1024;
constexpr uint32_t OUT_SIZE = 1024 * 1024;

struct Clip {
  std::vector<Bytes> units;
  std::vector<Bytes> ref;  // the library's output of each unit, in order
};

const Clip& clip(int keyint) {
  static std::map<int, Clip> clips;
  auto it = clips.find(keyint);
  if (it != clips.end()) return it->second;
  Clip c;
  c.units = cavld_clips::access_units(cavld_clips::x264_clip(
      "k" + std::to_string(keyint), "176x144", 24,
      "partitions=i4x4:ref=2:scenecut=0:keyint=" + std::to_string(keyint)));
  c.ref = cavld_clips::reference(c.units);
  return clips[keyint] = c;
}

// The board: commands read by the DSP model's reader, an input object the test feeds like a
// demuxer and the path's output object in the DSP's decode role.
struct Path {
  dsptest::CmdBench bench;
  uint32_t in = 0, out = 0, in_base = 0;
  uint32_t at = 0;   // where the next unit goes, offset in the input buffer
  uint64_t fed = 0;  // bytes fed

  void start(bool board = true) {
    if (board) bench.start();
    in = iavobj_create(IN_SIZE, 0);
    ASSERT_NE(in, 0u);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC2, in), 0);
    in_base = iavobj_get_bits_base(in);
    cavlc_decode_init();
    out = cavld_create_output(OUT_SIZE);
    ASSERT_NE(out, 0u);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, out), 0);
    ASSERT_EQ(cavld_alloc_buffers(), 0);
    cavld_setup(in);
  }
  // Writes the unit at offset `at` (wrapping round the input buffer) and pushes its job.
  void feed(const Bytes& u, uint32_t pics = 1) {
    uint8_t* b = dram_at<uint8_t>(in_base);
    for (size_t i = 0; i < u.size(); i++) b[(at + i) % IN_SIZE] = u[i];
    const uint32_t end = (at + static_cast<uint32_t>(u.size()) - 1) % IN_SIZE;
    cavlcq_push(in_base + at, in_base + end, pics);
    fed += u.size();
    at = (end + 1) % IN_SIZE;
  }
  // Bytes given back so far (modulo the buffer's size), and the same of the bytes fed.
  uint32_t released() const { return (iavobj_get_bits_buf_rp(in) - in_base) % IN_SIZE; }
  uint32_t fed_mod() const { return static_cast<uint32_t>(fed % IN_SIZE); }
  // The output object's bytes from `from` (an offset) for n bytes, round its end.
  Bytes output(uint32_t from, size_t n) const {
    const uint8_t* b = dram_at<uint8_t>(iavobj_get_bits_base(out));
    Bytes o(n);
    for (size_t i = 0; i < n; i++) o[i] = b[(from + i) % OUT_SIZE];
    return o;
  }
  uint32_t out_wp() const { return iavobj_get_bits_buf_wp(out) - iavobj_get_bits_base(out); }
  // The bits FIFO updates delivered since the last call: {start, end, num_pics}.
  std::vector<std::array<uint32_t, 3>> updates() {
    std::vector<std::array<uint32_t, 3>> v;
    for (const auto& c : bench.deliver()) {
      if (sim::dsp::cmd_code(c) != 0x5006) continue;
      sim::dsp::CmdDecoding d;
      sim::dsp::decode_command(c, &d);
      std::array<uint32_t, 3> f{};
      for (const auto& x : d.fields) {
        if (x.name == "bits_fifo_start") f[0] = x.value;
        if (x.name == "bits_fifo_end") f[1] = x.value;
        if (x.name == "num_pics") f[2] = x.value;
      }
      v.push_back(f);
    }
    return v;
  }
  void stop(bool board = true) {
    cavld_free();
    cavld_end();
    iavobj_delete(in);
    if (board) bench.stop();
  }
};

Bytes join(const std::vector<Bytes>& v, size_t from, size_t to) {
  Bytes o;
  for (size_t i = from; i < to; i++) o.insert(o.end(), v[i].begin(), v[i].end());
  return o;
}

// A unit wrapping round the input ring converts from the staging buffer exactly as in place, in
// the start-up batch and in the worker's step; each job's input is given back and each converted
// unit handed over with its addresses and picture count.
TEST(CavldPath, WrappedUnitsConvertInTheBatchAndTheStep) {
  const Clip& c = clip(12);
  ASSERT_GE(c.units.size(), 10u);
  for (const Bytes& r : c.ref) ASSERT_FALSE(r.empty());
  dsptest::run([&] {
    Path p;
    p.start();
    // Unit 0 wraps: its first 100 bytes at the end of the buffer.
    p.at = IN_SIZE - 100;
    for (size_t i = 0; i < 6; i++) p.feed(c.units[i]);
    cavlc_job_t job{{0, 0}, p.in_base + IN_SIZE - 100, 0, 5};
    cavld_decode_frames(&job);
    const size_t batch = join(c.ref, 0, 5).size();
    EXPECT_EQ(job.start, iavobj_get_bits_base(p.out));
    EXPECT_EQ(job.end, iavobj_get_bits_base(p.out) + batch - 1);
    EXPECT_EQ(job.num_pics, 5u);
    EXPECT_EQ(p.output(0, batch), join(c.ref, 0, 5));
    EXPECT_EQ(p.released(), join(c.units, 0, 5).size() % IN_SIZE);
    EXPECT_EQ(cavlcq_count(), 1u);
    EXPECT_TRUE(p.updates().empty()) << "the batch goes with the decode command";
    // The worker's step: unit 5 in place, unit 6 wrapping, unit 7 in place after it.
    uint32_t wp = p.out_wp();
    cavld_job_step();
    p.at = IN_SIZE - 7;
    p.feed(c.units[6], 1);
    p.feed(c.units[7], 2);
    for (size_t i = 5; i < 8; i++) {
      if (i > 5) cavld_job_step();
      const auto u = p.updates();
      ASSERT_EQ(u.size(), 1u) << i;
      const uint32_t base = dsp_addr_of(iavobj_get_bits_base(p.out));
      EXPECT_EQ(u[0][0], base + wp) << i;
      EXPECT_EQ(u[0][1], base + wp + c.ref[i].size() - 1) << i;
      EXPECT_EQ(u[0][2], i == 7 ? 2u : 1u);
      EXPECT_EQ(p.output(wp, c.ref[i].size()), c.ref[i]) << i;
      wp += static_cast<uint32_t>(c.ref[i].size());
    }
    EXPECT_EQ(cavlcq_count(), 0u);
    EXPECT_EQ(p.released(), p.fed_mod()) << "every job's bytes given back";
    p.stop();
  });
}

// With less than 384 KB free in the output object the job stays in the ring; room made by the
// DSP's reading lets the next tick take it.
TEST(CavldPath, AFullOutputObjectDelaysTheJob) {
  const Clip& c = clip(12);
  dsptest::run([&] {
    Path p;
    p.start();
    p.feed(c.units[0]);
    ASSERT_EQ(iavobj_update_bits_buf_wp(p.out, OUT_SIZE - CAVLD_MIN_OUT_SPACE + 1), 0);
    ASSERT_LT(iavobj_query_bits_space(p.out), static_cast<int32_t>(CAVLD_MIN_OUT_SPACE));
    cavld_job_step();
    EXPECT_EQ(cavlcq_count(), 1u);
    EXPECT_TRUE(p.updates().empty());
    EXPECT_EQ(p.released(), 0u);
    ASSERT_EQ(iavobj_dsp_update_bits_rp(p.out, 4096), 0);
    cavld_job_step();
    EXPECT_EQ(cavlcq_count(), 0u);
    EXPECT_EQ(p.updates().size(), 1u);
    EXPECT_EQ(p.released(), c.units[0].size());
    p.stop();
  });
}

// The batch stops at 8 units, at the count asked, or after the fourth I slice.
TEST(CavldPath, TheStartUpBatchStops) {
  struct Case {
    int keyint;
    uint32_t asked, want;
  } cases[] = {{12, 20, 8}, {12, 3, 3}, {2, 20, 7}};
  for (const Case& k : cases) {
    const Clip& c = clip(k.keyint);
    uint32_t got = 0, left = 0;
    size_t bytes = 0;
    Bytes out;
    dsptest::run([&] {
      Path p;
      p.start();
      for (size_t i = 0; i < 12; i++) p.feed(c.units[i]);
      cavlc_job_t job{{0, 0}, p.in_base, 0, k.asked};
      cavld_decode_frames(&job);
      got = job.num_pics;
      left = cavlcq_count();
      bytes = job.end - job.start + 1;
      out = p.output(0, bytes);
      p.stop();
    });
    EXPECT_EQ(got, k.want) << k.keyint << " " << k.asked;
    EXPECT_EQ(left, 12 - k.want);
    EXPECT_EQ(out, join(c.ref, 0, k.want));
  }
}

// Trick speeds 2, 4 and 8 convert on every eighth, fourth and second tick from the first; any
// other speed on every tick.
TEST(CavldPath, TrickSpeedsPaceTheTicks) {
  const Clip& c = clip(12);
  struct Case {
    uint32_t speed;
    std::vector<int> ticks;
  } cases[] = {{2, {0, 8}}, {4, {0, 4, 8, 12}}, {8, {0, 2, 4, 6, 8, 10, 12, 14}}, {1, {}}};
  for (int i = 0; i < 16; i++) cases[3].ticks.push_back(i);
  for (const Case& k : cases) {
    std::vector<int> ran;
    dsptest::run([&] {
      Path p;
      p.start();
      for (size_t i = 0; i < 16; i++) p.feed(c.units[i]);
      cavld_set_trick_speed(k.speed);
      for (int t = 0; t < 16; t++) {
        const uint32_t before = cavlcq_count();
        cavld_job_step();
        if (cavlcq_count() != before) ran.push_back(t);
        p.updates();
      }
      cavld_set_trick_speed(1);
      p.stop();
    });
    EXPECT_EQ(ran, k.ticks) << "speed " << k.speed;
  }
}

// The worker converts on its own 16 ms ticks between start and stop; stopping one that is not
// running gives 1, starting one that runs changes nothing.
TEST(CavldPath, TheWorkerStartsAndStops) {
  const Clip& c = clip(12);
  dsptest::run([&] {
    Path p;
    p.start();
    const cavld_worker_t* w = cavld_worker_get();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cavld_stop(), 1);
    for (size_t i = 0; i < 4; i++) p.feed(c.units[i]);
    dly_tsk(100);
    EXPECT_EQ(cavlcq_count(), 4u) << "nothing converts before the start";
    EXPECT_EQ(cavlcq_space(), CAVLD_JOBS - 4);
    EXPECT_EQ(cavld_start(), 0);
    EXPECT_EQ(cavld_start(), 0);
    EXPECT_TRUE(w->running);
    dly_tsk(100);
    EXPECT_EQ(cavlcq_count(), 0u);
    EXPECT_EQ(p.updates().size(), 4u);
    T_RTSK r{};
    ASSERT_EQ(ref_tsk(w->tsk_id, &r), E_OK);
    EXPECT_EQ(r.tskpri, CAVLD_WORKER_PRI);
    EXPECT_EQ(cavld_stop(), 0);
    EXPECT_FALSE(w->running);
    ASSERT_EQ(ref_tsk(w->tsk_id, &r), E_OK);
    EXPECT_EQ(r.tskstat, TTS_DMT);
    EXPECT_EQ(cavld_stop(), 1);
    p.feed(c.units[4]);
    dly_tsk(100);
    EXPECT_EQ(cavlcq_count(), 1u) << "a stopped worker takes nothing";
    p.stop();
  });
}

// A full ring refuses the next job rather than overwrite one not yet converted.
TEST(CavldPath, AFullRingRefusesTheNextJob) {
  const Clip& c = clip(12);
  int last = 0;
  uint32_t count = 0, space = 99, first_start = 0;
  dsptest::run([&] {
    Path p;
    p.start();
    for (uint32_t i = 0; i < CAVLD_JOBS; i++) ASSERT_EQ(cavlcq_push(p.in_base + i, p.in_base + i, 1), 0);
    last = cavlcq_push(p.in_base + 999, p.in_base + 999, 1);
    count = cavlcq_count();
    space = cavlcq_space();
    first_start = cavlcq_peek()->start - p.in_base;
    cavlcq_reset();
    EXPECT_EQ(cavlcq_count(), 0u);
    p.feed(c.units[0]);
    cavlcq_set_last_end(p.in_base + 5);
    EXPECT_EQ(cavlcq_peek()->end, p.in_base + 5);
    p.stop();
  });
  EXPECT_EQ(last, -1);
  EXPECT_EQ(count, CAVLD_JOBS);
  EXPECT_EQ(space, 0u);
  EXPECT_EQ(first_start, 0u) << "the oldest job is intact";
}

// A thumbnail: one unit converted in place in the object's buffer.
TEST(CavldPath, AThumbnailConvertsInPlace) {
  const Clip& c = clip(12);
  dsptest::run([&] {
    dsptest::CmdBench bench;
    bench.start();
    const uint32_t obj = iavobj_create(IN_SIZE, 0);
    ASSERT_NE(obj, 0u);
    cavld_io_clear();
    ASSERT_EQ(cavld_thumb_alloc(), 0);
    cavld_prepare_input(obj);
    const uint32_t at = iavobj_get_bits_base(obj) + 4096;
    std::memcpy(dram_ptr(at), c.units[0].data(), c.units[0].size());
    const uint32_t n = cavld_thumb_convert(at, static_cast<uint32_t>(c.units[0].size()));
    ASSERT_EQ(n, c.ref[0].size());
    EXPECT_EQ(Bytes(dram_at<uint8_t>(at), dram_at<uint8_t>(at) + n), c.ref[0]);
    cavld_thumb_end();
    cavld_thumb_free();
    bench.stop();
  });
}

// Units the buffers cannot hold are dropped with a message, their input given back, and the
// stream goes on: a wrapped unit longer than the 64 KB staging buffer, and a unit whose output
// would pass 128 KB (a 720x480 I picture coded near lossless).
TEST(CavldPath, UnitsTooLargeAreDroppedAndTheStreamGoesOn) {
  const std::vector<Bytes> big = cavld_clips::access_units(cavld_clips::x264_clip(
      "big", "720x480", 3, "partitions=i4x4:ref=2:keyint=12:scenecut=0:zones=0,0,q=24",
      "noise=alls=30"));
  ASSERT_EQ(big.size(), 3u);
  ASSERT_LT(big[0].size() + big[1].size() + big[2].size(), IN_SIZE);
  const std::vector<Bytes> ref = cavld_clips::reference(big);
  ASSERT_TRUE(ref[0].empty()) << "the I picture's output passes 128 KB";
  const Clip& c = clip(12);
  uint32_t err = 0, left = 99;
  std::vector<size_t> updates;
  Bytes out_small;
  ktest::Result r = dsptest::run([&] {
    Path p;
    p.start();
    // Too long to stage: 70 KB wrapping round the buffer's end.
    p.at = IN_SIZE - 1000;
    p.feed(Bytes(70 * 1024, 0x5a));
    p.feed(c.units[0]);
    cavld_job_step();
    cavld_job_step();
    updates.push_back(p.updates().size());
    out_small = p.output(0, c.ref[0].size());
    EXPECT_EQ(p.released(), p.fed_mod());
    p.stop(false);
    Path q;
    q.bench.reader = std::move(p.bench.reader);
    q.start(false);
    for (const Bytes& u : big) q.feed(u);
    for (int i = 0; i < 3; i++) cavld_job_step();
    updates.push_back(q.updates().size());
    err = cavld_io_get()->err;
    left = cavlcq_count();
    EXPECT_EQ(q.released(), q.fed_mod());
    q.stop();
  });
  EXPECT_EQ(out_small, c.ref[0]);
  EXPECT_EQ(updates, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(err, 0u) << "the stream is not at fault";
  EXPECT_EQ(left, 0u);
  const std::string log = r.console + r.tap;
  EXPECT_NE(log.find("does not fit the staging buffer, dropped"), std::string::npos);
  EXPECT_NE(log.find("passes the 131072-byte staging buffer, dropped"), std::string::npos);
}

}  // namespace
