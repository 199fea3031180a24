// The CAVLC encode service on a board: the DSP's part played here (header ring, pjpeg ring and
// descriptors written as the DSP writes them), the task coding the pictures into the video buffer
// object, the results reports, the notifications, the drain and the statistics lines.
#include "cavlc_gen.h"
#include "dsp/cavlc_task.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dsptest.h"
#include "mqueue.h"
#include "rct.h"

namespace {

using namespace cavlc_gen;

constexpr uint32_t POOL = 8u << 20;
constexpr uint32_t DESC_SLOTS = 32;

struct Board {
  uint32_t obj = 0;
  int q = 0;
  cavlc_config_t* es = nullptr;
};

Board start(uint32_t bits_size, uint32_t thres, int queue_size = 16) {
  Board b;
  systest::system_start();
  EXPECT_EQ(iav_msg_mem_init(), 0);
  EXPECT_EQ(iav_cmd_ring_init(dsptest::new_area()), 0);
  EXPECT_EQ(iav_alloc_cmd_bufs(), 0);
  iav_default_cmd_building_set(0);
  iav_set_dsp_cmd_log(1);
  EXPECT_EQ(iavobj_init(POOL), 0);
  b.obj = iavobj_create(bits_size, DESC_SLOTS * sizeof(bits_info_t));
  EXPECT_NE(b.obj, 0u);
  EXPECT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, b.obj), 0);
  b.q = acre_mqueue(queue_size);
  EXPECT_GT(b.q, 0);
  EXPECT_EQ(iavobj_set_frame_thres(static_cast<int16_t>(b.q), b.obj, thres), 0);
  cavlc_task_init();
  cavlc_encode_init(&b.es);
  EXPECT_EQ(cavlc_alloc_mem(CAVLC_PJPEG_RING_SIZE, CAVLC_HEADER_RING_SIZE), 0);
  cavlc_encode_setup(b.obj);
  return b;
}

// The DSP's side: header data and records into the rings, descriptors into the object.
struct Dsp {
  const Board& b;
  uint32_t hdr_off = 0, pj_off = 0, descs = 0, frame = 0;
  explicit Dsp(const Board& board) : b(board) {}

  uint32_t hdr_size() const { return b.es->src_end - b.es->src_start + 1; }
  uint32_t pj_size() const { return b.es->aux_end - b.es->aux_start + 1; }

  void desc(uint32_t frame_num, uint32_t start, uint32_t size, uint32_t type) {
    uint32_t at = iavobj_get_desc_base(b.obj) + descs++ % DESC_SLOTS * sizeof(bits_info_t);
    *dram_at<bits_info_t>(at) = {frame_num, 0, start & 0x0fffffffu, size << 8 | type};
  }
  void picture(const Input& in) {
    uint32_t at = b.es->src_start + hdr_off;
    ring_write(b.es->src_start, hdr_size(), at, in.hdr);
    ring_write(b.es->aux_start, pj_size(), b.es->aux_start + pj_off, in.pj);
    hdr_off = (hdr_off + ((static_cast<uint32_t>(in.hdr.size()) + 31) & ~31u)) % hdr_size();
    pj_off = (pj_off + ((static_cast<uint32_t>(in.pj.size()) + 31) & ~31u)) % pj_size();
    desc(frame++, at, static_cast<uint32_t>(in.hdr.size()), in.pic.slice_type == 2 ? 1 : 3);
  }
  void other(const Bytes& data) {
    uint32_t at = b.es->src_start + hdr_off;
    ring_write(b.es->src_start, hdr_size(), at, data);
    hdr_off = (hdr_off + ((static_cast<uint32_t>(data.size()) + 31) & ~31u)) % hdr_size();
    desc(frame++, at, static_cast<uint32_t>(data.size()), 5);
  }
  void eos() { desc(0xffffffffu, 0, 0xffffff, 0); }
};

void post(const Board& b, uint16_t mode, int32_t count) {
  const cavlc_task_ids_t* ids = cavlc_task_ids();
  EXPECT_EQ(cavlc_send_msg(ids->dtq, ids->mpl, mode, count, b.obj), 0);
  tslp_tsk(20);  // the task runs
}

// The published frames, oldest first, consumed.
std::vector<Bytes> take_frames(const Board& b) {
  std::vector<Bytes> out;
  uint32_t base = iavobj_get_bits_base(b.obj), lim = iavobj_get_bits_limit(b.obj);
  while (iavobj_get_avail_desc_count(b.obj) > 0) {
    uint32_t d = iavobj_peek_next_frame(b.obj, 1);
    const bits_info_t& di = *dram_at<bits_info_t>(d);
    if (di.frame_num == BITS_FRAME_EOS) {
      iavobj_remove_next_frame(b.obj);
      break;
    }
    out.push_back(ring_read(base, lim - base + 1, di.start_addr, bits_pic_size(di)));
    iavobj_remove_next_frame(b.obj);
  }
  return out;
}

std::vector<std::array<uint32_t, 3>> notes(const Board& b) {
  std::vector<std::array<uint32_t, 3>> out;
  std::array<uint32_t, 3> m{};
  while (prcv_mqueue(b.q, &m[0], &m[1], &m[2]) == 0) out.push_back(m);
  return out;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// I P P B and three more P pictures: seven pictures in one report are coded and reported as six
// and one, the first batch is announced at once, and the access units equal the library's on
// plain rings (the output buffer small enough to wrap) and decode cleanly.
TEST(CavlcTask, SevenPicturesInOneReport) {
  std::vector<Pic> pics = kIPPB;
  for (uint32_t k = 0; k < 3; k++) pics.push_back({0, 4 + k, static_cast<uint32_t>(24 + 8 * k), 2, 1, 1});
  auto inputs = make_inputs(pics, 21);
  Movie want = code_movie(inputs, kPlain, 0, 0, 0);
  std::vector<Bytes> got;
  std::vector<std::array<uint32_t, 3>> got_notes;
  cavlc_stats_t stats{};
  uint32_t core_hz = 0;
  auto res = dsptest::run([&] {
    core_hz = rct_get_core_freq();
    Board b = start(0x8000, 30);
    Dsp dsp(b);
    for (const auto& in : inputs) dsp.picture(in);
    post(b, CAVLC_MODE_CODE, 7);
    got = take_frames(b);
    got_notes = notes(b);
    stats = *cavlc_stats_get();
    cavlc_release_mem();
  });
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", res.tap.c_str());
  ASSERT_EQ(got.size(), want.aus.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want.aus[i]) << i;
  Movie m = want;
  m.aus = got;
  check_with_ffmpeg(m, "task.264");
  ASSERT_EQ(got_notes.size(), 1u);
  EXPECT_EQ(got_notes[0], (std::array<uint32_t, 3>{0x50000000u, 7, 0}));
  EXPECT_EQ(count(res.tap, "DSP_LOG: num_of_cavlc_results = 6"), 1u) << res.tap;
  EXPECT_EQ(count(res.tap, "DSP_LOG: num_of_cavlc_results = 1"), 1u);
  // The report's totals are the pictures' output bits.
  EXPECT_NE(res.tap.find("DSP_LOG: totCavlcBits[0] = " + std::to_string(want.aus[0].size() * 8)),
            std::string::npos);
  // Statistics: one I and five P pictures (B is not counted).
  EXPECT_EQ(stats.i_count, 1u);
  EXPECT_EQ(stats.p_count, 5u);
  uint32_t i_b = stats.i_bytes / stats.i_count, p_b = stats.p_bytes / stats.p_count;
  EXPECT_EQ(stats.i_bytes, want.aus[0].size());
  uint32_t i_t = stats.i_time / stats.i_count, p_t = stats.p_time / stats.p_count;
  char line[160];
  std::snprintf(line, sizeof line, "CAVLC ENC I: TIME_AVE= %u ms, SIZE_AVE=%u byte, FRAME=1", i_t, i_b);
  EXPECT_NE(res.tap.find(line), std::string::npos) << line;
  std::snprintf(line, sizeof line, "CAVLC ENC P: TIME_AVE =%u ms, SIZE_AVE=%u byte ,FRAME=5", p_t, p_b);
  EXPECT_NE(res.tap.find(line), std::string::npos) << line;
  std::snprintf(line, sizeof line, "CAVLC ENC MIPS=%u, BITRATE=%u kbps,",
                ((i_t + 29 * p_t) * (core_hz / 1000000) + 500) / 1000, (i_b + 29 * p_b) * 8 / 1000);
  EXPECT_NE(res.tap.find(line), std::string::npos) << line;
}

// Later batches wait for the threshold; a JPEG frame passes unchanged and an empty one only
// takes the output position; a report of none codes nothing and only notifies.
TEST(CavlcTask, ThresholdJpegFramesAndEmptyReports) {
  auto inputs = make_inputs(kIPPB, 22);
  Bytes jpeg(1000);
  for (size_t k = 0; k < jpeg.size(); k++) jpeg[k] = static_cast<uint8_t>(k * 7 + 1);
  std::vector<Bytes> got;
  std::vector<std::vector<std::array<uint32_t, 3>>> got_notes;
  auto res = dsptest::run([&] {
    Board b = start(0x40000, 2);
    Dsp dsp(b);
    dsp.picture(inputs[0]);
    post(b, CAVLC_MODE_CODE, 1);  // the first: at once
    got_notes.push_back(notes(b));
    dsp.picture(inputs[1]);
    post(b, CAVLC_MODE_CODE, 1);  // below the threshold of 2
    got_notes.push_back(notes(b));
    dsp.other(jpeg);
    dsp.desc(dsp.frame++, b.es->src_start, 0, 5);
    dsp.picture(inputs[2]);
    post(b, CAVLC_MODE_CODE, 3);
    got_notes.push_back(notes(b));
    post(b, CAVLC_MODE_CODE, 0);
    got_notes.push_back(notes(b));
    got = take_frames(b);
  });
  using N = std::vector<std::array<uint32_t, 3>>;
  ASSERT_EQ(got_notes.size(), 4u);
  EXPECT_EQ(got_notes[0], (N{{0x50000000u, 1, 0}}));
  EXPECT_EQ(got_notes[1], N{});
  EXPECT_EQ(got_notes[2], (N{{0x50000000u, 2, 0}, {0x50000001u, 2, 0}}));
  EXPECT_EQ(got_notes[3], N{});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], jpeg);
  EXPECT_TRUE(got[3].empty());
  EXPECT_EQ(count(res.tap, "cavlc results report command"), 3u);
}

// The message pool runs out ("Send CAVLC message Error"), a full notification queue keeps the
// count for later, an unknown mode is refused, and a drain with the service disabled ends.
TEST(CavlcTask, ExhaustedPoolFullQueueAndDisabledDrain) {
  auto inputs = make_inputs(kIPPB, 23);
  std::vector<std::vector<std::array<uint32_t, 3>>> got_notes;
  int refused = 0;
  auto res = dsptest::run([&] {
    Board b = start(0x40000, 1, 1);
    Dsp dsp(b);
    const cavlc_task_ids_t* ids = cavlc_task_ids();
    // Every block of the message pool taken: the report is refused and lost.
    std::vector<VP> held;
    for (VP blk = nullptr; held.size() < 1000 && pget_mpl(ids->mpl, sizeof(cavlc_msg_t), &blk) == E_OK;)
      held.push_back(blk);
    refused = cavlc_send_msg(ids->dtq, ids->mpl, CAVLC_MODE_CODE, 1, b.obj) != 0;
    for (VP blk : held) rel_mpl(ids->mpl, blk);
    dsp.picture(inputs[0]);
    post(b, CAVLC_MODE_CODE, 1);  // first batch: announced
    dsp.picture(inputs[3]);
    post(b, CAVLC_MODE_CODE, 1);  // the queue holds one message: this one finds it full
    got_notes.push_back(notes(b));
    dsp.picture(inputs[3]);
    post(b, CAVLC_MODE_CODE, 1);  // the kept count goes with this one
    got_notes.push_back(notes(b));
    post(b, 7, 1);
    cavlc_release_mem();
    dsp.eos();
    post(b, CAVLC_MODE_DRAIN, 1);
    got_notes.push_back(notes(b));
  });
  EXPECT_EQ(refused, 1);
  EXPECT_NE(res.tap.find("Send CAVLC message Error"), std::string::npos);
  using N = std::vector<std::array<uint32_t, 3>>;
  ASSERT_EQ(got_notes.size(), 3u);
  EXPECT_EQ(got_notes[0], (N{{0x50000000u, 1, 0}}));
  EXPECT_EQ(got_notes[1], (N{{0x50000000u, 2, 0}}));
  EXPECT_EQ(got_notes[2], (N{{0x50000000u, 0xffff, 0}}));
  EXPECT_NE(res.tap.find("ERR: snd msg in cavlc encode busy mode"), std::string::npos);
  EXPECT_NE(res.tap.find("ERR: unknown cavlc encode mode 7"), std::string::npos);
  EXPECT_NE(res.tap.find("===CAVLC_ENCODE_IDLE==="), std::string::npos);
  // Released with an I and no P picture: no statistics.
  EXPECT_EQ(res.tap.find("CAVLC ENC I:"), std::string::npos);
}

// The drain codes what is left and publishes the end of the stream with its notification; the
// output wraps at the end of the bits buffer.
TEST(CavlcTask, DrainToTheEndOfTheStream) {
  auto inputs = make_inputs(kIPPB, 24);
  Movie want = code_movie(inputs, kPlain, 0, 0, 0);
  std::vector<Bytes> got;
  std::vector<std::array<uint32_t, 3>> got_notes;
  auto res = dsptest::run([&] {
    // A bits buffer the second batch wraps round.
    Board b = start(0x1800, 30);
    Dsp dsp(b);
    dsp.picture(inputs[0]);
    dsp.picture(inputs[1]);
    post(b, CAVLC_MODE_CODE, 2);
    got = take_frames(b);
    dsp.picture(inputs[2]);
    dsp.picture(inputs[3]);
    dsp.eos();
    post(b, CAVLC_MODE_DRAIN, 1);
    for (auto& f : take_frames(b)) got.push_back(f);
    got_notes = notes(b);
  });
  size_t total = 0;
  for (const auto& au : want.aus) total += (au.size() + 31) & ~size_t{31};
  EXPECT_GT(total, 0x1800u) << "the output did not wrap";
  EXPECT_EQ(got, want.aus);
  using N = std::vector<std::array<uint32_t, 3>>;
  EXPECT_EQ(got_notes, (N{{0x50000000u, 2, 0}, {0x50000000u, 0xffff, 0}}));
  EXPECT_EQ(count(res.tap, "cavlc results report command"), 1u);
}

}  // namespace
