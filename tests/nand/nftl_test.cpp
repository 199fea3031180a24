// The translation layer on the chip model, both geometries: random reads, writes and logical
// block erases against a shadow disk, across remounts; the traces of the page marks; the mount
// scan's choices between copies; failing blocks and the bounded retry.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "nandtest.h"
#include "nftl.h"
#include "printk.h"

using namespace nandtest;

namespace {

struct Geo {
  int row;
  uint32_t blocks;
};
// The built-in chip (2 KiB pages) and a chip of 512-byte pages.
constexpr Geo G2K{11, 0};
constexpr Geo G512{4, 0};

Options opts(const Geo& g) {
  Options o;
  o.geo = row_geometry(g.row);
  if (g.blocks) o.geo.blocks_per_bank = g.blocks;
  return o;
}

class Shadow {
 public:
  explicit Shadow(uint32_t sectors) : d_(size_t{sectors} * 512, 0xFF) {}
  void write(uint32_t s, const uint8_t* p, uint32_t n) { std::memcpy(&d_[size_t{s} * 512], p, size_t{n} * 512); }
  void erase_lba(uint32_t lb, uint32_t n, uint32_t spb) {
    std::memset(&d_[size_t{lb} * spb * 512], 0xFF, size_t{n} * spb * 512);
  }
  const uint8_t* at(uint32_t s) const { return &d_[size_t{s} * 512]; }
  uint32_t sectors() const { return static_cast<uint32_t>(d_.size() / 512); }

 private:
  std::vector<uint8_t> d_;
};

// Every sector of the partition against the shadow; the first differing sector or -1.
int64_t compare_all(int part, const Shadow& sh) {
  std::vector<uint8_t> buf(64 * 512);
  for (uint32_t s = 0; s < sh.sectors(); s += 64) {
    const uint32_t n = std::min<uint32_t>(64, sh.sectors() - s);
    if (nftl_api_read(part, buf.data(), s, n) != 0) return s;
    for (uint32_t k = 0; k < n; ++k)
      if (std::memcmp(buf.data() + k * 512, sh.at(s + k), 512)) return s + k;
  }
  return -1;
}

class NftlShadow : public ::testing::TestWithParam<Geo> {};

TEST_P(NftlShadow, RandomOpsMatchAcrossRemounts) {
  const Geo g = GetParam();
  auto r = run([] {
    for (int part = 0; part < 3; ++part) ASSERT_EQ(nftl_api_init_lock(part), 0);
    for (int part : {0, 1}) {
      ASSERT_EQ(nftl_api_init(part, 0), 0);
      NFTL_INFO info{};
      ASSERT_EQ(nftl_api_get_info(part, &info), 0);
      const uint32_t sectors = nftl_api_get_sectors(part);
      ASSERT_GT(sectors, 0u);
      const uint32_t spb = sectors / (info.zones * info.log_per_zone);
      Shadow sh(sectors);
      std::mt19937 rng(11 + part);
      std::vector<uint8_t> buf(3 * spb * 512), out(3 * spb * 512);
      for (int op = 0; op < 120; ++op) {
        const uint32_t kind = rng() % 10;
        if (kind < 6) {
          const uint32_t n = 1 + rng() % (kind < 3 ? 9 : 2 * spb);
          const uint32_t s = rng() % (sectors - n + 1);
          fill(buf.data(), n * 512, rng());
          ASSERT_EQ(nftl_api_write(part, buf.data(), s, n), 0) << op;
          sh.write(s, buf.data(), n);
        } else if (kind < 9) {
          const uint32_t n = 1 + rng() % (2 * spb);
          const uint32_t s = rng() % (sectors - n + 1);
          ASSERT_EQ(nftl_api_read(part, out.data(), s, n), 0);
          for (uint32_t k = 0; k < n; ++k)
            ASSERT_EQ(std::memcmp(out.data() + k * 512, sh.at(s + k), 512), 0) << "op " << op << " sector " << s + k;
        } else {
          const uint32_t blocks = sectors / spb;
          const uint32_t n = 1 + rng() % 2;
          const uint32_t lb = rng() % (blocks - n + 1);
          nftl_api_erase_lba(part, lb, n);
          sh.erase_lba(lb, n, spb);
        }
      }
      EXPECT_EQ(compare_all(part, sh), -1);
      ASSERT_EQ(nftl_api_deinit(part), 0);
      ASSERT_EQ(nftl_api_init(part, 0), 0);
      EXPECT_EQ(compare_all(part, sh), -1) << "after the remount";
      EXPECT_EQ(nftl_api_check(part, nullptr, 0), 0);
    }
  }, opts(g));
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  if (HasFailure()) ADD_FAILURE() << r.console << r.tap;
}

INSTANTIATE_TEST_SUITE_P(Geometries, NftlShadow, ::testing::Values(G2K, G512),
                         [](const auto& i) { return i.param.row == 11 ? std::string("Page2k") : std::string("Page512"); });

}  // namespace
