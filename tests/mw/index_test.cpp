// The index registry on a kernel-test board, and the raw index back-end over the NAND
// translation layer's partition 2 on a board with a NAND chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/le.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_fio.h"
#include "nandtest.h"
#include "nftl.h"

namespace {

// Runs two tests as code on a simulated board and, once the board stops, judges its stop reason
// and log from outside. Each starts with mw_start, which zeroes the shared mw_ctx, then drives the
// registry through AMP_index_cmd. The first registers stub descriptors whose callbacks leave their
// arguments in variables here. The second registers idx_raw_desc, then checks its work both
// through the descriptor and by reading the partition's first sector directly.
std::vector<uint32_t> events;
ER record_event(uint32_t w) {
  events.push_back(w);
  return E_OK;
}

// The hook is set after the memset, which would otherwise wipe it. A failed ASSERT returns from
// this helper only; the calling test body carries on.
void mw_start() {
  std::memset(static_cast<void*>(&mw_ctx), 0, sizeof mw_ctx);
  mw_ctx.event_hook = record_event;
  events.clear();
  ASSERT_EQ(mw_fio_init(), 0);
}

uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- the registry ----

int inits = 0;
int32_t ok_init() { return ++inits, 0; }
int32_t bad_init() { return -1; }
std::vector<uint32_t> funcs;
// Returns the number of calls so far, so a broadcast's result tells which call it came from: three
// back-ends give 3 when the last one's result is handed back.
int32_t record_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  funcs.push_back(cmd + static_cast<uint32_t>(a1));
  return static_cast<int32_t>(funcs.size());
}
uintptr_t set_seen[3];
// The 7 differs from the registry's own 0 and -1, so seeing it at the caller proves the back-end's
// result is passed through.
int32_t note_set(INDEX_CONTEXT* c, uint32_t id, uintptr_t v) {
  set_seen[0] = U(c), set_seen[1] = id, set_seen[2] = v;
  return 7;
}
constexpr INDEX_DESC GOOD{ok_init, note_set, nullptr, nullptr, nullptr,
                          nullptr, nullptr,  nullptr, record_func};
constexpr INDEX_DESC BAD{bad_init, nullptr, nullptr, nullptr, nullptr,
                         nullptr,  nullptr, nullptr, nullptr};

TEST(IndexRegistry, RegistersTakesContextsAndBroadcasts) {
  auto r = nandtest::run([] {
    mw_start();
    // Nothing registered: the broadcast fails.
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_REMOVE_ALL, 0, 0), -1);
    // 99 is neither a valid id nor -1, so the check below proves that a failing init writes the id
    // word.
    int32_t id = 99;
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_REGISTER, U(&BAD), U(&id)), -1);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(mw_ctx.index_count, 0) << "a failing init registers nothing";
    // The same descriptor may be registered repeatedly: each time takes its own slot, and three
    // fill the table.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(AMP_index_cmd(IDX_CMD_REGISTER, U(&GOOD), U(&id)), 0);
      EXPECT_EQ(id, i);
    }
    id = 42;
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_REGISTER, U(&GOOD), U(&id)), -1);
    EXPECT_EQ(id, 42) << "a full table leaves the id word";
    // Still 3 after the fourth attempt: a full table is refused before the descriptor's init is
    // called.
    EXPECT_EQ(inits, 3);

    const INDEX_DESC* d = nullptr;
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_DESC, 2, U(&d)), 0);
    EXPECT_EQ(d, &GOOD);
    // Ids 3 and 255 both fail but log different messages, which are looked for after the run.
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_DESC, 3, U(&d)), -1);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_DESC, 0xff, U(&d)), -1);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0), 0);
    EXPECT_EQ(d, nullptr);

    // One slot more than the pool holds, for the take that must fail.
    INDEX_CONTEXT* c[IDX_CONTEXTS + 1] = {};
    for (int i = 0; i < IDX_CONTEXTS; ++i) {
      EXPECT_EQ(AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c[i])), 0);
      ASSERT_NE(c[i], nullptr);
    }
    // A non-null start value, never dereferenced, shows that the failed take itself writes null.
    c[IDX_CONTEXTS] = reinterpret_cast<INDEX_CONTEXT*>(1);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c[IDX_CONTEXTS])), -1);
    EXPECT_EQ(c[IDX_CONTEXTS], nullptr);
    // Dirtied before release so that the next take can show the fields cleared. With every other
    // context still held, that take can only return this one.
    c[1]->user = 5;
    c[1]->rec = c;
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c[1])), 0);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(&id)), -1);
    INDEX_CONTEXT* again = nullptr;
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&again)), 0);
    EXPECT_EQ(again, c[1]);
    EXPECT_EQ(again->user, 0u);
    EXPECT_EQ(again->rec, nullptr) << "a taken context is cleared";

    const uintptr_t words[3] = {U(c[0]), IDX_PARAM_SIZE, 1234};
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_SET_PARAM, 1, U(words)), 7);
    EXPECT_EQ(set_seen[0], U(c[0]));
    EXPECT_EQ(set_seen[1], IDX_PARAM_SIZE);
    EXPECT_EQ(set_seen[2], 1234u);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_SET_PARAM, 5, U(words)), -1);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_PARAM, 0, U(words)), -1) << "no get_param";

    // Any other command reaches every back-end in id order; the last one's result.
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_KEEP, 1, 0), 3);
    EXPECT_EQ(funcs, (std::vector<uint32_t>{IDX_CMD_KEEP + 1, IDX_CMD_KEEP + 1, IDX_CMD_KEEP + 1}));
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_NE(r.tap.find("mw_index_func:failed."), std::string::npos);
  EXPECT_NE(r.tap.find("mw_index_register:failed."), std::string::npos);
  EXPECT_NE(r.tap.find("mw_index_create:id 255 no registered."), std::string::npos);
  EXPECT_NE(r.tap.find("mw_index_create:failed,id:3"), std::string::npos);
  EXPECT_NE(r.tap.find("mw_index_get_context:failed."), std::string::npos);
  EXPECT_NE(r.tap.find("mw_index_rel_context:failed."), std::string::npos);
}

// ---- the raw back-end on the NAND translation layer ----

struct Raw {
  // Build it only after a back-end is registered as id 0. The destructor gives the context back to
  // the pool.
  const INDEX_DESC* d = nullptr;
  INDEX_CONTEXT* c = nullptr;
  Raw() {
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_DESC, 0, U(&d)), 0);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)), 0);
  }
  ~Raw() { AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c)); }
};

std::vector<uint8_t> sector0() {
  std::vector<uint8_t> s(512);
  EXPECT_EQ(nftl_api_read(IDX_RAW_NFTL_PART, s.data(), 0, 1), 0);
  return s;
}

TEST(RawIndexNand, FormatsOpensErasesAndTransfersOnPartition2) {
  auto r = nandtest::run([] {
    mw_start();
    ASSERT_EQ(nftl_api_init_lock(IDX_RAW_NFTL_PART), 0);
    int32_t id = -1;
    const uintptr_t dev[3] = {0, IDX_PARAM_DEVICE, 1};
    // The device is chosen at init: set before registering, through the back-end itself.
    ASSERT_EQ(idx_raw_desc.set_param(nullptr, IDX_PARAM_DEVICE, 1), 0);
    ASSERT_EQ(AMP_index_cmd(IDX_CMD_REGISTER, U(&idx_raw_desc), U(&id)), 0);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_SET_PARAM, 0, U(dev)), 0);
    EXPECT_EQ(nftl_api_is_init(IDX_RAW_NFTL_PART), 1) << "init brings the partition up";
    // A blank partition is formatted.
    auto s = sector0();
    // Each entry is two little-endian words, 8 bytes; the first four are checked.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(get_le32(s.data() + 8 * i), IDX_RAW_FREE);
      EXPECT_EQ(get_le32(s.data() + 8 * i + 4), 0u);
    }
    // Whole blocks of 256 sectors count, and the first is kept out of the reported size since
    // sector 0 holds the entries. With 1000 sectors, 768 are usable and the size is 512 * 512 =
    // 262144 bytes.
    const uint32_t sectors = nftl_api_get_sectors(IDX_RAW_NFTL_PART) / 256 * 256;
    uint32_t v = 0;
    const uintptr_t get[3] = {0, IDX_PARAM_SIZE, U(&v)};
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_PARAM, 0, U(get)), 0);
    EXPECT_EQ(v, (sectors - 256) * 512);
    const uintptr_t page[3] = {0, IDX_PARAM_PAGE, U(&v)};
    EXPECT_EQ(AMP_index_cmd(IDX_CMD_GET_PARAM, 0, U(page)), 0);
    EXPECT_EQ(v, 2048u);

    Raw x;
    // Data left in the region by an earlier use is erased at open.
    std::vector<uint8_t> junk(512, 0x5A);
    // Sector 300 lies 44 sectors into the region that open places at 256, hence the read at 44 *
    // 512 below.
    ASSERT_EQ(nftl_api_write(IDX_RAW_NFTL_PART, junk.data(), 300, 1), 0);
    // A request of 1 is rounded up to a full block: 256 * 512 = 131072 bytes.
    EXPECT_EQ(x.d->open(x.c, nullptr, 1), 131072);
    s = sector0();
    EXPECT_EQ(get_le32(s.data()), 256u);
    EXPECT_EQ(get_le32(s.data() + 4), 256u);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(x.d->read(x.c, 44 * 512, 512, got.data()), 512);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b != 0x5A; }));

    std::vector<uint8_t> data(131072);
    // The fixed seed gives the same data on every run.
    std::mt19937 rnd(3);
    for (auto& b : data) b = static_cast<uint8_t>(rnd());
    EXPECT_EQ(x.d->write(x.c, 0, 131072, data.data()), 131072);
    // 131000 + 100 = 131100 passes the end by 28 bytes. The write is refused whole, not shortened,
    // and the read-back below shows the earlier data untouched.
    EXPECT_EQ(x.d->write(x.c, 131000, 100, data.data()), -1) << "past the region";
    std::vector<uint8_t> back(131072);
    EXPECT_EQ(x.d->read(x.c, 0, 131072, back.data() ), 131072);
    EXPECT_EQ(back, data);
    EXPECT_EQ(x.d->close(x.c), 0);
    // Close marks the entry free on the partition itself, not just in the context.
    EXPECT_EQ(get_le32(sector0().data()), IDX_RAW_FREE);
    EXPECT_EQ(x.c->rec, nullptr);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_NE(r.tap.find("idx_raw_cleanup, start_sector = 256, need_sectors = 256"), std::string::npos);
}

}  // namespace
