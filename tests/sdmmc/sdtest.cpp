/*
 * Runs a test body inside a booted simulated board, with a tap mapped over the SD host's
 * registers. Driver accesses go through the tap, which logs selected writes, applies the faults a
 * test has armed and passes the rest to the model. run() owns the shared state, namely the tap,
 * the scratch directory and the card counter, so the helpers that use them belong inside a body or
 * the before hook. The tap and the image files are gone once run() returns.
 */
#include "sdtest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "arch/dram.h"
#include "bootparam.h"
#include "printk.h"
#include "sim/bus.h"
#include "stg_links.h"
#include "sysmem.h"

namespace sdtest {

namespace {

std::unique_ptr<SdTap> g_tap;
std::filesystem::path g_dir;
unsigned g_cards = 0;

}  // namespace

// ---- the tap ----

uint32_t SdTap::read(uint32_t offset, unsigned size) {
  // The model is not asked here: the three low bits stay set, so a driver polling for the end of
  // the reset keeps seeing it pending.
  if (stuck_reset && offset == sim::SdHost::SOFTWARE_RESET) return 0x07;
  uint32_t v = host_.read(offset, size);
  // One shot: the first read of this offset after the chosen command gets the extra bits, and
  // later reads see the model's own value.
  if (offset == sim::SdHost::RESPONSE && or_armed_) {
    or_armed_ = false;
    v |= or_bits_;
  }
  return v;
}

void SdTap::write(uint32_t offset, uint32_t value, unsigned size) {
  // Kept because the command write carries no argument; the log entry made below takes the last
  // one written.
  if (offset == sim::SdHost::ARGUMENT && size == 4) arg_ = value;
  if (offset == sim::SdHost::SDMA_ADDRESS && size == 4) dma_addrs.push_back(value);
  if (offset == sim::SdHost::BLOCK_SIZE && size == 2) block_sizes.push_back(static_cast<uint16_t>(value));
  // The divider is set with the internal clock enabled and the card clock still off.
  if (offset == sim::SdHost::CLOCK_CONTROL && size == 2 && (value & 5) == 1) dividers.push_back(value >> 8);
  if (offset == sim::SdHost::COMMAND && size == 2) {
    Cmd c{sim::sched().now(), static_cast<uint16_t>(value), arg_, false};
    const int index = static_cast<int>(c.index());
    // After swallow(17, 2), two writes of command 17 are logged as swallowed and never reach the
    // model; the third passes, as the count is then 0.
    if (index == swallow_index_ && swallow_n_) {
      --swallow_n_;
      c.swallowed = true;
      cmds.push_back(c);
      return;
    }
    cmds.push_back(c);
    host_.write(offset, value, size);
    // Arming at the command write, not in status_bits(), leaves the responses to earlier commands
    // untouched.
    if (index == or_index_) {
      or_index_ = -1;
      or_armed_ = true;
    }
    if (index == force_index_) {
      // Dropped after one use, so a retry of the same command runs without the forced error.
      force_index_ = -1;
      host_.write(sim::SdHost::FORCE_ERROR, force_bits_, 2);
    }
    return;
  }
  host_.write(offset, value, size);
}

// Empties the logs and disarms pending faults, but keeps arg_, which still mirrors the last
// argument written.
void SdTap::clear() {
  cmds.clear();
  dma_addrs.clear();
  block_sizes.clear();
  dividers.clear();
  swallow_index_ = -1;
  swallow_n_ = 0;
  stuck_reset = false;
  or_index_ = -1;
  or_armed_ = false;
  force_index_ = -1;
}

// ---- the harness ----

sim::Board& board() { return ktest::board(); }
SdTap& tap() { return *g_tap; }
SDMMC_HOST* host() { return sdmmc_get_host(0); }
SDMMC_CARD* card(unsigned slot) { return &host()->card[slot]; }

ktest::Result run(std::function<void()> body, const Options& opt) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "run";
  // Parameterised tests have slashes in their names, which would otherwise split the directory
  // name into levels.
  for (char& ch : name)
    if (ch == '/') ch = '_';
  g_dir = std::filesystem::temp_directory_path() /
          ("sdmmc_test_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::create_directories(g_dir);
  g_cards = 0;
  auto r = ktest::run(
      [&] {
        bp_load();
        mmu_setup();
        tsk_name_init();
        rtksys_init();
        rct_pll_init();
        irq_table_init();
        gpio_init();
        sim::Board& b = board();
        g_tap = std::make_unique<SdTap>(b.sd);
        // Mapped ahead of the before hook and the SD host's start, so the bring-up's register
        // accesses already pass through the tap.
        sim::bus().map(sim::SdHost::BASE, 0x1000, g_tap.get());
        b.sd.set_trace(true);
        if (opt.before) opt.before();
        stg_links = STG_LINKS{};
        if (opt.start == Options::Storage) sdmmc_storage_link();
        scm_init();
        storage_drives_init();
        if (opt.start == Options::Test) {
          EXPECT_EQ(sdqov_host_init(0), 0);
        }
        body();
        // The model goes back on the bus before g_tap is freed below. A body left early by a
        // failed ASSERT still gets here, since that returns from the body alone.
        sim::bus().map(sim::SdHost::BASE, 0x1000, &b.sd);
      },
      opt.limit, opt.cmdline);
  g_tap.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return r;
}

std::shared_ptr<sim::SdCard> make_card(sim::SdCardKind kind, uint64_t size, const std::string& speed,
                                       const std::function<void(sim::SdCardConfig&)>& tweak) {
  sim::SdCardConfig cfg;
  cfg.kind = kind;
  if (kind != sim::SdCardKind::Sdio) cfg.image = (g_dir / ("card" + std::to_string(g_cards++) + ".img")).string();
  cfg.size = size;
  EXPECT_TRUE(sim::sd_speed_profile(speed, &cfg.speed));
  // Runs last before the card is opened, so a tweak can override any setting made above, the image
  // path and speed included.
  if (tweak) tweak(cfg);
  std::string err;
  auto c = sim::SdCard::open(cfg, &err);
  EXPECT_TRUE(c) << err;
  return c;
}

void insert(unsigned slot, std::shared_ptr<sim::SdCard> c) {
  EXPECT_TRUE(board().sd.insert(slot, std::move(c)));
  // Let the card-detect interrupt in.
  dly_tsk(1);
}

int ready(unsigned slot, sim::SdCardKind kind, uint64_t size, const std::string& speed,
          const std::function<void(sim::SdCardConfig&)>& tweak) {
  insert(slot, make_card(kind, size, speed, tweak));
  return sdmmc_init_card(host(), card(slot), -1, 0);
}

uint8_t* dram(uint32_t phys) { return dram_at<uint8_t>(phys); }

std::vector<SCM_IOERR> ioerrs(int drive) {
  SCM_IOERR e[SCM_IOERR_NUM] = {};
  std::vector<SCM_IOERR> v;
  // A drive that cannot be read gives an empty list, the same as a drive without errors.
  if (scm_read_ioerr(drive, e, SCM_IOERR_NUM) != 0) return v;
  for (const SCM_IOERR& x : e)
    if (x.code) v.push_back(x);
  return v;
}

std::vector<std::string> trace_words(int slot) {
  std::vector<std::string> v;
  for (const auto& t : board().sd.trace()) {
    if (slot >= 0 && t.slot != slot) continue;
    std::string w = t.automatic ? "auto CMD" : t.app ? "ACMD" : "CMD";
    v.push_back(w + std::to_string(t.index));
  }
  return v;
}

std::vector<uint8_t> image(sim::SdCard& c, uint64_t byte, size_t len) {
  std::vector<uint8_t> v(len);
  EXPECT_TRUE(c.peek(byte, v.data(), len));
  return v;
}

void fill(uint8_t* p, size_t n, uint32_t seed) {
  // The seed fixes the whole sequence, so a test can rebuild the same pattern later from the seed
  // alone.
  std::mt19937 g(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(g());
}

}  // namespace sdtest
