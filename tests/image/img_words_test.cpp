// Every sensor image command word as its row says: posted words leave one message of their code
// with their values narrowed and their records copied into pool blocks of their size, direct
// words act at once (read back through their getters), the words without a row and the spare
// wrappers answer as unknown; then the tuning-file loader against a generated file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "image/img_adj_file.h"
#include "image/img_api.h"
#include "image/img_face.h"
#include "image/yuv_img.h"
#include "img_rig.h"

using namespace img_rig;

namespace {

uint8_t word_recs[2][0x604];

enum class Kind : uint8_t { V, B };  // a plain value or a block of a size
struct PostRow {
  uint32_t word;
  uintptr_t a, b;  // REC0/REC1 name the test's records
  uint32_t code;
  Kind k1;
  uint32_t v1;  // the value, or the block size
  Kind k2;
  uint32_t v2;
};
constexpr uintptr_t REC0 = 0xF0, REC1 = 0xF1;

// Source of a block: the record the word copies.
const PostRow POSTS[] = {
    {0xB6000810, 0x1FF, 0, 3, Kind::V, 0xFF, Kind::V, 0},
    {0xB6000824, REC0, 0, 4, Kind::B, 8, Kind::V, 0},
    {0xB6000825, 0x104, REC1, 5, Kind::V, 4, Kind::B, 9},
    {0xB6000829, 0x101, REC1, 6, Kind::V, 1, Kind::B, 24},
    {0xB600082A, 0x1234, 0, 7, Kind::V, 0x34, Kind::V, 0},
    {0xB600082B, 0x104, REC1, 9, Kind::V, 4, Kind::B, 18},
    {0xB600082C, 0x101, REC1, 10, Kind::V, 1, Kind::B, 0x604},
    {0xB600082D, 0x104, REC1, 11, Kind::V, 4, Kind::B, 24},
    {0xB600082E, REC0, 0, 12, Kind::B, 8, Kind::V, 0},
    {0xB600082F, static_cast<uintptr_t>(-3), 0, 13, Kind::V, 0xFFFD, Kind::V, 0},
    {0xB6000830, 0x12345, 0, 14, Kind::V, 0x2345, Kind::V, 0},
    {0xB6000831, 0x10080, 0, 15, Kind::V, 0x80, Kind::V, 0},
    {0xB6000832, static_cast<uintptr_t>(-20), 0, 16, Kind::V, 0xFFEC, Kind::V, 0},
    {0xB6000833, 0x102, 0, 17, Kind::V, 2, Kind::V, 0},
    {0xB6000834, REC0, 0, 19, Kind::B, 11, Kind::V, 0},
    {0xB6000835, REC0, 0, 20, Kind::B, 10, Kind::V, 0},
    {0xB6000836, 0x10400, 0, 21, Kind::V, 0x400, Kind::V, 0},
    {0xB6000837, 0x101, 0, 22, Kind::V, 1, Kind::V, 0},
    {0xB6000838, 0x101, 0, 23, Kind::V, 1, Kind::V, 0},
    {0xB6000839, REC0, 0, 70, Kind::B, 2, Kind::V, 0},
    {0xB600083A, REC0, 0, 71, Kind::B, 9, Kind::V, 0},
    {0xB600083B, REC0, 0, 18, Kind::B, 20, Kind::V, 0},
    {0xB600084A, REC0, REC1, 86, Kind::B, 24, Kind::B, 17},
    {0xB6000847, REC0, 0, 76, Kind::B, 6, Kind::V, 0},
    {0xB6000850, 0x101, 0x12345, 24, Kind::V, 1, Kind::V, 0x2345},
    {0xB6000852, 0x101, 0, 25, Kind::V, 1, Kind::V, 0},
    {0xB6000855, REC0, 0, 26, Kind::B, 4, Kind::V, 0},
    {0xB6000857, REC0, 0, 27, Kind::B, 8, Kind::V, 0},
    {0xB6000858, REC0, 0, 31, Kind::B, 24, Kind::V, 0},
    {0xB600085C, static_cast<uintptr_t>(-4), 0, 57, Kind::V, 0, Kind::V, 0},
    {0xB600085C, 4, 0, 57, Kind::V, 8, Kind::V, 0},
    {0xB600085D, 0x10100, 0, 66, Kind::V, 0x100, Kind::V, 0},
    {0xB600085F, 0x10010, 0, 52, Kind::V, 0x10, Kind::V, 0},
    {0xB6000861, static_cast<uintptr_t>(-64), 0, 36, Kind::V, 0xFFC0, Kind::V, 0},
    {0xB6000863, REC0, 0, 30, Kind::B, 0x460, Kind::V, 0},
    {0xB6000864, 0x103, 0, 38, Kind::V, 3, Kind::V, 0},
    {0xB6000866, 0x101, REC1, 39, Kind::V, 1, Kind::B, 6},
    {0xB600086B, 0x12345678, 0, 40, Kind::V, 0x12345678, Kind::V, 0},
    {0xB600086D, REC0, 0, 37, Kind::B, 0x304, Kind::V, 0},
    {0xB6000871, 0x101, REC1, 28, Kind::V, 1, Kind::B, 20},
    {0xB6000872, REC0, 0, 34, Kind::B, 210, Kind::V, 0},
    {0xB6000879, REC0, 0, 42, Kind::B, 14, Kind::V, 0},
    {0xB600087B, 0x101, REC1, 29, Kind::V, 1, Kind::B, 20},
    {0xB600087C, REC0, 0, 43, Kind::B, 98, Kind::V, 0},
    {0xB6000883, REC0, 0, 72, Kind::B, 80, Kind::V, 0},
    {0xB6000890, REC0, 0, 44, Kind::B, 12, Kind::V, 0},
    {0xB6000891, 0, 0, 45, Kind::V, 0, Kind::V, 0},
    {0xB6000893, 0x1234, 0, 51, Kind::V, 0x1234, Kind::V, 0},
    {0xB6000896, REC0, 0, 46, Kind::B, 8, Kind::V, 0},
    {0xB6000897, 0, 0, 47, Kind::V, 0, Kind::V, 0},
    {0xB6000898, 0x103, 0, 77, Kind::V, 3, Kind::V, 0},
    {0xB600089D, REC0, 0, 48, Kind::B, 8, Kind::V, 0},
    {0xB600089E, 0, 0, 49, Kind::V, 0, Kind::V, 0},
    {0xB60008A0, 0x104, 0, 78, Kind::V, 4, Kind::V, 0},
    {0xB60008A1, 0x10002, 0, 53, Kind::V, 0x10002, Kind::V, 0},
    {0xB60008AA, 0x105, 0, 85, Kind::V, 5, Kind::V, 0},
    {0xB60008B0, 0x10F, 0x11E, 67, Kind::V, 0x0F, Kind::V, 0x1E},
    {0xB60008C6, REC0, 0, 89, Kind::B, 764, Kind::V, 0},
    {0xB60008C7, REC0, REC1, 90, Kind::B, 764, Kind::B, 764},
};

uintptr_t word_arg(uintptr_t v) {
  return v == REC0 ? ptr(word_recs[0]) : v == REC1 ? ptr(word_recs[1]) : v;
}

struct PostSeen {
  int32_t rc = 9;
  uint32_t code = 0, p1 = 0, p2 = 0;
  int posted = 0;
  bool b1_ok = true, b2_ok = true;
};

bool block_holds(uint32_t block, const uint8_t* rec, uint32_t size, uint32_t used) {
  // The block holds the record, and the pool gave exactly what a block of the size takes (the
  // block goes back first: the largest records fill most of the pool).
  const bool same = std::memcmp(dram_ptr(block), rec, size) == 0;
  rel_mpl(img_mgr().pool, dram_ptr(block));
  const uint32_t free_before = pool_free();
  const uint32_t probe = img_mgr_block(nullptr, size);
  if (!probe) return false;
  const uint32_t taken = free_before - pool_free();
  rel_mpl(img_mgr().pool, dram_ptr(probe));
  return same && taken == used;
}

}  // namespace

TEST(ImgWords, PostedRowsCodesNarrowingAndBlocks) {
  for (int i = 0; i < 2; ++i)
    for (size_t j = 0; j < sizeof word_recs[i]; ++j) word_recs[i][j] = static_cast<uint8_t>(j * 7 + i + 1);
  std::vector<PostSeen> seen(std::size(POSTS));
  std::vector<int32_t> exhausted, api_rc;
  int exhausted_posted = -1;
  run_image([&] {
    sus_tsk(img_mgr().task);
    while (queued() > 0) {
      uint32_t c, x, y;
      prcv_mqueue(img_mgr().queue, &c, &x, &y);
      img_mgr_dispatch(c, x, y);
    }
    for (size_t i = 0; i < std::size(POSTS); ++i) {
      const PostRow& r = POSTS[i];
      PostSeen& s = seen[i];
      const uint32_t full = pool_free();
      s.rc = cmd(r.word, word_arg(r.a), word_arg(r.b));
      s.posted = queued();
      if (prcv_mqueue(img_mgr().queue, &s.code, &s.p1, &s.p2) < 0) continue;
      const uint32_t used = full - pool_free();
      // 0xB6000855 carries the byte its record starts with, in a block of four.
      static uint8_t flag[4];
      flag[0] = word_recs[0][0];
      const auto src = [&](uintptr_t v) {
        return r.word == 0xB6000855 ? flag : v == REC1 ? word_recs[1] : word_recs[0];
      };
      // The records are patterns, not settings: the blocks go back unhandled.
      if (r.k1 == Kind::B && r.k2 == Kind::B) {
        s.b1_ok = std::memcmp(dram_ptr(s.p1), src(r.a), r.v1) == 0;
        s.b2_ok = std::memcmp(dram_ptr(s.p2), src(r.b), r.v2) == 0;
        rel_mpl(img_mgr().pool, dram_ptr(s.p1));
        rel_mpl(img_mgr().pool, dram_ptr(s.p2));
      } else if (r.k1 == Kind::B) {
        s.b1_ok = block_holds(s.p1, src(r.a), r.v1, used);
      } else if (r.k2 == Kind::B) {
        s.b2_ok = block_holds(s.p2, src(r.b), r.v2, used);
      }
    }
    // The pool used up: every word that takes a block refuses and posts nothing.
    std::vector<VP> taken;
    for (VP b = nullptr; pget_mpl(img_mgr().pool, 16, &b) == E_OK; b = nullptr) taken.push_back(b);
    for (const PostRow& r : POSTS)
      if (r.k1 == Kind::B || r.k2 == Kind::B) exhausted.push_back(cmd(r.word, word_arg(r.a), word_arg(r.b)));
    // The image API's record entries alike; its entry of message 31 with a mode and AE
    // information refuses whatever the pool holds.
    exhausted.push_back(qova_img_set_black_level(word_recs[0]));
    exhausted.push_back(qova_img_load_vignette_cal(word_recs[0], word_recs[1]));
    exhausted_posted = queued();
    for (VP b : taken) rel_mpl(img_mgr().pool, b);
    api_rc.push_back(qova_img_set_ae_info(1, word_recs[0]));
    api_rc.push_back(qova_img_set_wb_gain(4, word_recs[1]));
    api_rc.push_back(queued());
    uint32_t c = 0, x = 0, y = 0;
    prcv_mqueue(img_mgr().queue, &c, &x, &y);
    api_rc.push_back(static_cast<int32_t>(c));
    api_rc.push_back(static_cast<int32_t>(x));
    api_rc.push_back(std::memcmp(dram_ptr(y), word_recs[1], 6));
    rel_mpl(img_mgr().pool, dram_ptr(y));
    rsm_tsk(img_mgr().task);
  });
  for (size_t i = 0; i < std::size(POSTS); ++i) {
    const PostRow& r = POSTS[i];
    const PostSeen& s = seen[i];
    SCOPED_TRACE(testing::Message() << std::hex << r.word);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.posted, 1);
    EXPECT_EQ(s.code, r.code);
    if (r.k1 == Kind::V) {
      EXPECT_EQ(s.p1, r.v1);
    }
    if (r.k2 == Kind::V) {
      EXPECT_EQ(s.p2, r.v2);
    }
    EXPECT_TRUE(s.b1_ok) << "first block";
    EXPECT_TRUE(s.b2_ok) << "second block";
  }
  EXPECT_EQ(exhausted, std::vector<int32_t>(exhausted.size(), -1));
  EXPECT_EQ(exhausted_posted, 0);
  EXPECT_EQ(api_rc, (std::vector<int32_t>{-1, 0, 1, 39, 4, 0}));
}

uint32_t face_detect(uint32_t a, uint32_t, uint32_t, uint32_t, uint32_t e) { return a == e; }

// Words answered in the caller's task, each read back, and the words that refuse.
TEST(ImgWords, DirectRowsRefusalsAndUnknownWords) {
  std::vector<int32_t> rc;
  std::vector<uint32_t> back;
  int posted = -1;
  const std::string tap = run_image([&] {
    uint32_t v32 = 0;
    uint8_t v8 = 0;
    int16_t v16 = 0;
    sus_tsk(img_mgr().task);
    // The spare word never below 4.
    for (uintptr_t a : {0u, 3u, 4u, 9u}) {
      cmd(0xB600084D, a);
      cmd(0xB600084E, ptr(&v32));
      back.push_back(v32);
    }
    // The AE-information shape of message 31, the out-of-range AE stops.
    const int before = queued();
    rc.push_back(cmd(0xB600085A, 1, ptr(word_recs[0])));
    rc.push_back(cmd(0xB600085C, 5));
    rc.push_back(cmd(0xB600085C, static_cast<uintptr_t>(-5)));
    posted = queued() - before;
    rsm_tsk(img_mgr().task);
    // Colour style: a direct write the next read sees.
    cmd(0xB6000889, 2);
    cmd(0xB600088A, ptr(&v8));
    back.push_back(v8);
    cmd(0xB60008AB, static_cast<uintptr_t>(-7));
    cmd(0xB60008AC, ptr(&v16));
    back.push_back(static_cast<uint16_t>(v16));
    // The fixed lens's calibration answer.
    uint8_t lens[4] = {9, 9, 9, 9};
    rc.push_back(cmd(0xB60008A9, 1, ptr(lens)));
    back.push_back(lens[0]);
    // The AF report copy.
    std::memset(img_aaa_result().af_report, 0x5A, sizeof img_aaa_result().af_report);
    uint8_t report[0x192 + 1] = {};
    rc.push_back(cmd(0xB600088B, ptr(report)));
    back.push_back(report[0] == 0x5A && report[0x191] == 0x5A && report[0x192] == 0);
    // Face detection: nothing installed, then a detector installed once.
    const uint32_t rect[5] = {3, 0, 0, 0, 3};
    rc.push_back(cmd(0xB60008C4, ptr(rect)));
    static const face_detect_ops ops{nullptr, nullptr, face_detect};
    rc.push_back(cmd(0xB60008C5, ptr(&ops)));
    rc.push_back(cmd(0xB60008C5, ptr(&ops)));
    rc.push_back(cmd(0xB60008C4, ptr(rect)));
    const uint8_t ref[16] = {1, 2, 3};
    rc.push_back(cmd(0xB60008C8, ptr(ref)));
    back.push_back(img_ct.ref_set);
    // The recorder options: refused while the control record is empty, then told the recorder.
    words.clear();
    rc.push_back(cmd(0xB60008C1, 1));
    back.push_back(sensor_img_option_flag(0));
    uint8_t blk[764] = {};
    put_le32(blk, 0x11);
    put_le32(blk + 4, 0x22);
    cmd(0xB60008C6, ptr(blk));
    dly_tsk(20);
    rc.push_back(cmd(0xB60008C2, 0x101));
    back.push_back(sensor_img_option_flag(1));
    back.push_back(words.empty() ? 0 : words.back());
    back.push_back(word_args.empty() ? 0 : static_cast<uint32_t>(word_args.back()));
    // Words without a row and the spare wrappers.
    for (uint32_t w : {0xB6000800u, 0xB6000811u, 0xB600083Cu, 0xB6000846u, 0xB600087Fu,
                       0xB60008AEu, 0xB60008C9u, 0xB60008D4u, 0xB60008E1u, 0xB6000904u})
      rc.push_back(cmd(w));
    rc.push_back(sensor_img_cmd88f(0));
    rc.push_back(sensor_img_cmd8a8(0));
  });
  EXPECT_EQ(back, (std::vector<uint32_t>{4, 4, 4, 9, 2, 0xFFF9, 2, 1, 1, 0, 1, 0xBA00126D, 0x22}));
  EXPECT_EQ(rc, (std::vector<int32_t>{-1, -1, -1, -1, 0, -1, 0, -1, 0, 0, 0, 0, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(posted, 0) << "refused words post nothing";
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG: unknown command B600088F"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG: unknown command B60008A8"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG: unknown command B6000904"), 1u);
}

// The YUV image object: the input selection stores source - 100 even when no decoder takes the
// format, the recorder's states and a raw capture's notice answered, and the NTSC input's format
// from the decoder's table.
TEST(YuvImg, InputStatesAndVideoInputInformation) {
  std::vector<int32_t> rc;
  std::vector<uint32_t> channels;
  std::vector<std::vector<uint32_t>> told;
  uint8_t info[32];
  std::memset(info, 0xEE, sizeof info);
  const std::string tap = run_image([&] {
    rc.push_back(AMP_yuv_img_cmd(0xB6000001, ptr(&qova_yuv_img), 0));
    uint32_t ch = 0;
    // No decoder behind the jack: the format is refused, the selection kept.
    yuvdec_unregister();
    rc.push_back(AMP_yuv_img_cmd(0xB6000848, 115, 1));
    AMP_yuv_img_cmd(0xB6000014, ptr(&ch), 0);
    channels.push_back(ch);
    rc.push_back(AMP_yuv_img_cmd(0xB6000848, 100, 1));
    AMP_yuv_img_cmd(0xB6000014, ptr(&ch), 0);
    channels.push_back(ch);
    for (uint32_t state : {1u, 2u, 3u, 4u, 5u, 0u}) {
      words.clear();
      rc.push_back(AMP_yuv_img_cmd(0xB6000012, state, 0));
      told.push_back(words);
    }
    // A raw capture announced with no picture coming: the recorder is let go on all the same.
    words.clear();
    rc.push_back(AMP_yuv_img_cmd(0xB6000902, 0, 0));
    told.push_back(words);
    AMP_yuv_img_cmd(0xB6000014, ptr(&ch), 0);
    channels.push_back(ch);
    // The decoder behind the jack with an NTSC source.
    const sim::Scenario::Handler* av = sim::Scenario::handler("av-in");
    ASSERT_NE(av, nullptr);
    ASSERT_EQ((*av)(ktest::board(), "ntsc"), "");
    yuvdec_class_init();
    rc.push_back(AMP_yuv_img_cmd(0xB6000848, 115, 1));
    rc.push_back(AMP_yuv_img_cmd(0xB6000016, ptr(info), 0));
    rc.push_back(AMP_yuv_img_cmd(0xB6000005, 3, 0));
    rc.push_back(AMP_yuv_img_cmd(0xB6000017, 0, 0));
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{0, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1}));
  EXPECT_EQ(channels, (std::vector<uint32_t>{15, 0, 0xFF}));
  EXPECT_EQ(told, (std::vector<std::vector<uint32_t>>{{0xBA001042},
                                                       {0xBA001043},
                                                       {},
                                                       {0xBA001045},
                                                       {0xBA001046},
                                                       {0xBA001041},
                                                       {0xBA00104D}}));
  EXPECT_EQ(count_of(tap, "QOVA_YUVIMG: init_yuv_device() fail"), 2u);
  EXPECT_EQ(count_of(tap, "QOVA_YUVIMG didn't have parameter 3"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_YUVIMG: unknown command B6000017"), 1u);
  // Analog input, interlaced, 29.97 frames a second: 720 wide, two fields of 240 lines.
  EXPECT_EQ(info[0], 2);
  EXPECT_EQ(info[1], 1) << "interlaced";
  EXPECT_EQ(info[2], 0) << "29.97 frames";
  EXPECT_EQ(info[3], 0xEE) << "left as it was";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get_le16(info + 8 + 4 * i), 720);
    EXPECT_EQ(2 * get_le16(info + 10 + 4 * i), 480);
  }
  EXPECT_EQ(info[24] | info[25] | info[26], 0);
}
