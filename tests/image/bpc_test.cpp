// The bad-pixel maps' run-length codes and shifted copies against a short Python reference
// (numpy for the bit shifts), and the bounds of the store's pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/img_bpc.h"
#include "ktest.h"
#include "nandtest.h"

namespace {

struct MapCase {
  const char* name;
  uint32_t pitch, rows;
  std::vector<uint32_t> bad;  // bit positions; empty with `random` for a seeded set
  uint32_t random;
};

const MapCase MAPS[] = {
    {"Clear", 64, 40, {}, 0},
    {"FirstAndAdjacentBits", 32, 4, {0, 1, 2, 300, 555}, 0},
    {"LastBit", 32, 4, {32 * 4 * 8 - 1}, 0},
    {"SeededFullRowWidth", 256, 60, {}, 400},
};

std::vector<uint8_t> make_map(const MapCase& k) {
  std::vector<uint8_t> m(k.pitch * k.rows);
  std::vector<uint32_t> bad = k.bad;
  std::mt19937 rng(k.random);
  for (uint32_t i = 0; i < k.random; ++i) bad.push_back(rng() % (m.size() * 8));
  for (uint32_t b : bad) m[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return m;
}

std::vector<uint8_t> ref(hosttest::TempDir& dir, const std::string& args) {
  const std::string out = dir / "ref.bin";
  const auto c =
      hosttest::run(hosttest::pillow_python() + " " BPC_REF_PY " " + args + " '" + out + "'");
  EXPECT_EQ(c.rc, 0) << c.out;
  return hosttest::read_file(out);
}

class BpcMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(BpcMap, CodesAndCopiesMatchTheReference) {
  const MapCase& k = GetParam();
  hosttest::TempDir dir;
  const auto map = make_map(k);
  const std::string map_file = dir / "map.bin";
  ASSERT_TRUE(hosttest::write_file(map_file, map));
  const uint32_t bits = static_cast<uint32_t>(map.size() * 8);

  std::vector<uint8_t> codes(map.size() * 2), back(map.size(), 0xEE), turned(map.size(), 0);
  uint32_t size = 0, back_size = 0, turned_size = 0;
  int count = 0, back_count = 0;
  const uint32_t width_bytes = k.pitch - 8;
  std::vector<std::vector<uint8_t>> copies(BPC_COPIES, std::vector<uint8_t>(map.size()));
  copies[0] = map;
  bpc_map_desc d{static_cast<uint16_t>(k.pitch * 8), static_cast<uint16_t>(k.rows), 0, 0, {}};
  for (int c = 0; c < BPC_COPIES; ++c) d.copy[c] = copies[c].data();
  int built = -1;
  const auto run = ktest::run([&] {
    count = img_pack_bad_pixel_mask(map, bits, codes, &size);
    codes.resize(size);
    back_count = img_unpack_bad_pixel_mask(codes, back, &back_size);
    img_unpack_reverse(codes, turned, &turned_size, width_bytes, k.pitch);
    built = img_build_bad_pixel_maps(d);
  });
  ASSERT_EQ(built, 0) << run.tap;
  EXPECT_EQ(codes, ref(dir, "pack '" + map_file + "' " + std::to_string(bits)));
  uint32_t want_count = 0;
  for (uint8_t b : map) want_count += static_cast<uint32_t>(__builtin_popcount(b));
  EXPECT_EQ(count, static_cast<int>(want_count));

  EXPECT_EQ(back_count, count);
  EXPECT_EQ(back_size, map.size());
  EXPECT_EQ(back, map);
  const std::string codes_file = dir / "codes.bin";
  ASSERT_TRUE(hosttest::write_file(codes_file, codes));
  EXPECT_EQ(ref(dir, "unpack '" + codes_file + "'"), map);

  // Turned by 180 degrees: every pixel (r, c) lands on (rows - 1 - r, width - 1 - c).
  EXPECT_EQ(turned_size, map.size());
  for (uint32_t r = 0; r < k.rows; ++r)
    for (uint32_t c = 0; c < width_bytes * 8; ++c) {
      const uint32_t from = r * k.pitch * 8 + c,
                     to = (k.rows - 1 - r) * k.pitch * 8 + (width_bytes * 8 - 1 - c);
      ASSERT_EQ((map[from / 8] >> (from % 8)) & 1, (turned[to / 8] >> (to % 8)) & 1)
          << r << "," << c;
    }

  const auto shifted = ref(dir, "shifts '" + map_file + "' " + std::to_string(k.pitch));
  ASSERT_EQ(shifted.size(), 7 * map.size());
  for (int s = 1; s < BPC_COPIES; ++s)
    EXPECT_TRUE(
        std::equal(copies[s].begin(), copies[s].end(), shifted.begin() + (s - 1) * map.size()))
        << "copy " << s;
}

INSTANTIATE_TEST_SUITE_P(Maps, BpcMap, ::testing::ValuesIn(MAPS),
                         [](const auto& p) { return std::string(p.param.name); });

// Codes that do not fit the page, or a map the codes overrun, are refused with size 0.
TEST(BpcMapBounds, OversizeRefused) {
  std::vector<uint8_t> map(64 * 100, 0x55);  // every other pixel bad: a code per pixel
  std::vector<uint8_t> page(BPC_PAGE_CAP[2]), codes(100, 0), small(8);
  uint32_t packed = 1, unpacked = 1;
  uintptr_t addr = 7;
  int addr_rc = 0;
  const auto r = ktest::run([&] {
    img_pack_bad_pixel_mask(map, static_cast<uint32_t>(map.size() * 8), page, &packed);
    img_unpack_bad_pixel_mask(codes, small, &unpacked);
    addr_rc = img_get_bad_pixel_map_addr(3, &addr);
  });
  EXPECT_EQ(packed, 0u);
  EXPECT_EQ(unpacked, 0u);
  EXPECT_NE(r.tap.find("compressed badpix mask exceed limitation"), std::string::npos) << r.tap;
  EXPECT_NE(r.tap.find("decompressed badpix mask exceed limitation"), std::string::npos) << r.tap;
  // The pages end where the area ends.
  EXPECT_EQ(BPC_PAGE_AT[2] + BPC_PAGE_CAP[2], BPC_AREA_SIZE);
  EXPECT_EQ(addr_rc, -1);
  EXPECT_EQ(addr, 7u);
}

}  // namespace

namespace {

// Detection over raw frames of a dark or an evenly lit scene with seeded defects: the marked
// pixels are the injected ones, for each type and method.
constexpr uint32_t W = 320, H = 200;
struct Defect {
  uint32_t x, y;
  uint16_t value;
};
const Defect DEFECTS[] = {
    {5, 7, 4000}, {100, 33, 3600}, {319, 199, 3900}, {161, 80, 0}, {40, 150, 10}};

struct DetectCase {
  const char* name;
  uint8_t type, method, frames;
  uint16_t level;              // the scene's level
  std::vector<uint32_t> want;  // indexes into DEFECTS
};

const DetectCase DETECTS[] = {
    {"BrightOnDarkAverage", 0, 0, 3, 60, {0, 1, 2}},
    {"BrightOnDarkOr", 0, 1, 2, 60, {0, 1, 2}},
    {"DarkOnFlatAverage", 1, 0, 2, 2000, {3, 4}},
    {"BothOnFlatOr", 2, 1, 1, 2000, {0, 1, 2, 3, 4}},
};

std::vector<uint16_t> frame_of(uint16_t level, uint32_t n) {
  std::vector<uint16_t> f(W * H);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x)
      f[y * W + x] =
          static_cast<uint16_t>(level + ((x & 1) + (y & 1)) * level / 10 + (x * 3 + y * 5 + n) % 4);
  for (const Defect& d : DEFECTS) f[d.y * W + d.x] = d.value;
  return f;
}

struct Source {
  uint16_t level;
  uint32_t frames;
  std::vector<uint16_t> frame;
};
Source source;

int capture(uint8_t, const uint16_t** out, uint32_t* w, uint32_t* h, uint8_t* bayer) {
  source.frame = frame_of(source.level, source.frames++);
  *out = source.frame.data();
  *w = W;
  *h = H;
  *bayer = 1;
  return 0;
}

class BpcDetect : public ::testing::TestWithParam<DetectCase> {};

TEST_P(BpcDetect, MarksTheInjectedPixels) {
  const DetectCase& k = GetParam();
  uint8_t param[bpc_det::SIZE] = {k.frames, k.type, k.method, 6,  0, 0,    0,    0,
                                  0,        0,      0,        10, 0, 0xE8, 0x03, 0};
  param[bpc_det::UPPER] = 0xF4;  // 500: half again the block's average
  param[bpc_det::UPPER + 1] = 0x01;
  param[bpc_det::LOWER] = 0x2C;  // 300
  param[bpc_det::LOWER + 1] = 0x01;
  int count = 0, refused = 0;
  std::vector<uint32_t> found;
  uint32_t frames = 0;
  nandtest::Options o;
  o.host = false;
  const auto r = nandtest::run(
      [&] {
        source = {k.level, 0, {}};
        img_raw.capture = capture;
        img_bad_pixel_init_maps();
        uint8_t none[bpc_det::SIZE] = {};
        refused = img_detect_bad_pixel(4, none);
        count = img_detect_bad_pixel(0, param);
        frames = source.frames;
        const bpc_map_desc& d = img_bpc_map(0);
        const uint32_t pitch = d.width / 8;
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x = 0; x < W; ++x)
            if (d.copy[0][y * pitch + x / 8] >> (x % 8) & 1) found.push_back(y * W + x);
        img_raw.capture = img_raw_capture_dsp;
      },
      o);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(frames, k.frames);
  std::vector<uint32_t> want;
  for (uint32_t i : k.want) want.push_back(DEFECTS[i].y * W + DEFECTS[i].x);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want) << r.tap;
  EXPECT_EQ(count, static_cast<int>(want.size()));
  EXPECT_NE(r.tap.find("Bad pixel detection(320x200) count:" + std::to_string(want.size())),
            std::string::npos)
      << r.tap;
}

INSTANTIATE_TEST_SUITE_P(Frames, BpcDetect, ::testing::ValuesIn(DETECTS),
                         [](const auto& p) { return std::string(p.param.name); });

// Blocks of 1000 pixels are 160 wide: a frame 1000 wide has six blocks of 160 and one of 40, and
// a pixel at 0.69 of its channel's average is dark with lower = 300 while one at 0.71 is not.
TEST(BpcMark, BlockEdgesAndTheDarkLimit) {
  constexpr uint32_t FW = 1000, FH = 4;
  std::vector<uint16_t> f(FW * FH, 1000);
  f[FW + 980] = 690;  // in the last block of 40
  f[3 * FW + 500] = 710;
  f[2 * FW + 10] = 690;
  std::vector<uint8_t> map(128 * FH);
  int total = 0;
  ktest::run([&] {
    total = img_bpc_mark_frame(f, FW, FH, FW, {1, 0, 300, 160, 160, 0}, map, 128);
  });
  EXPECT_EQ(total, 2);
  EXPECT_TRUE(map[128 + 980 / 8] >> (980 % 8) & 1);
  EXPECT_FALSE(map[3 * 128 + 500 / 8] >> (500 % 8) & 1);
}

// The block sizes of the parameters are clamped to 24..160: blocks asked 10 wide are 24 wide, so
// that columns of two levels changing every 24 pixels give no block of mixed levels; blocks asked
// 1000 wide are 160 wide, so that a frame of two halves of 160 gives none either. Unclamped,
// both would mark the darker level's pixels of the mixed blocks.
struct ClampCase {
  const char* name;
  uint16_t block_w;
  uint32_t period;  // columns of a level
};
const ClampCase CLAMPS[] = {{"TenIsTwentyFour", 10, 24}, {"ThousandIsOneSixty", 1000, 160}};

class BpcClamp : public ::testing::TestWithParam<ClampCase> {};

uint32_t clamp_period;
int two_levels(uint8_t, const uint16_t** out, uint32_t* w, uint32_t* h, uint8_t* bayer) {
  source.frame.assign(W * H, 0);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) source.frame[y * W + x] = x / clamp_period % 2 ? 2000 : 1000;
  *out = source.frame.data();
  *w = W;
  *h = H;
  *bayer = 1;
  return 0;
}

TEST_P(BpcClamp, BlocksKeepToTheirBounds) {
  const ClampCase& k = GetParam();
  uint8_t param[bpc_det::SIZE] = {1, 1, 1};
  put_le16(param + bpc_det::LOWER, 300);
  put_le16(param + bpc_det::BLOCK_W, k.block_w);
  put_le16(param + bpc_det::BLOCK_H, 40);
  int count = -2;
  nandtest::Options o;
  o.host = false;
  const auto r = nandtest::run(
      [&] {
        clamp_period = k.period;
        img_raw.capture = two_levels;
        img_bad_pixel_init_maps();
        count = img_detect_bad_pixel(0, param);
        img_raw.capture = img_raw_capture_dsp;
      },
      o);
  EXPECT_EQ(count, 0) << r.tap;
}

INSTANTIATE_TEST_SUITE_P(Params, BpcClamp, ::testing::ValuesIn(CLAMPS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
