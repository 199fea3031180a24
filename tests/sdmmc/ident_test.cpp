// Card initialisation: identification of every card family, bus width and clock choices, the
// retries at lower clocks, capacities up to SDXC, card information, the registration of the
// two slots, and a failed attempt on one slot beside an initialised card on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sdtest.h"

using namespace sdtest;
using sim::SdCardKind;
using sim::SdFault;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

bool has(const std::vector<std::string>& v, const std::string& w) {
  return std::find(v.begin(), v.end(), w) != v.end();
}

// The argument the card saw with the last command `index` (an application command if `app`).
int64_t last_arg(unsigned index, bool app) {
  // The result is 64 bits wide so that -1 for a command that was not sent differs from every
  // 32-bit argument, 0xFFFFFFFF included. Later matches overwrite earlier ones, and commands
  // marked automatic are left out.
  int64_t a = -1;
  for (const auto& e : board().sd.trace())
    if (e.index == index && e.app == app && !e.automatic) a = e.arg;
  return a;
}

// One row of the family table: first what is put into the slot and how the initialisation is
// called, then what must be found in the card record, the command trace and the error ring.
struct Ident {
  const char* name;
  SdCardKind kind;
  uint64_t size;
  std::string cmdline;
  unsigned wired_lines;
  // Passed on to sdmmc_init_card: -1 allows a single attempt, a positive number limits the
  // retries, and 0 sets no limit.
  int retries;
  // What the card record shows afterwards.
  uint8_t is_sd, is_mmc, is_sdio;
  uint32_t sd_v2, high_capacity, block_addr;
  uint32_t width;
  // The clock asked for, while `actual_hz` is what the controller produces from 48 MHz. A request
  // for 25000 kHz runs at 24 MHz and one for 52000 kHz at 48 MHz.
  uint32_t clock_khz;
  uint32_t actual_hz;
  uint32_t high_speed;
  uint64_t capacity;
  // A sum of flags, as the rows show: 1 for memory, 2 for I/O, 8 for SD, 16 for MMC and 32 for an
  // SD card of version 2. An SDHC card gives 1 + 8 + 32 = 41.
  int32_t info_type;
  std::vector<std::string> trace_has;
  std::vector<std::string> trace_lacks;
  std::vector<std::pair<unsigned, int64_t>> args;  // (index, argument); index | 0x40 for ACMD
  // Checked both ways: each code listed must be in the ring, and a code in the ring that is not
  // listed fails the row.
  std::vector<int> ring;  // codes the I/O error ring holds
};

void PrintTo(const Ident& c, std::ostream* os) { *os << c.name; }

const std::string DEF = sim::DEFAULT_CMDLINE;  // "mmc8=disable ..."

// Some arguments tell rows apart. ACMD41 carries bit 30 (0x40FF8000) for cards that answered CMD8
// and lacks it for the 1.x card. In the MMC switch command, 0x03B70100 selects four lines and
// 0x03B70200 eight; the 1-bit row ends with 0x03B90100, the timing switch, as no width switch
// follows. For SD, 0x80FFFF01 sets high speed, whereas 0x00FFFF01 just asks and is the last one
// seen when the card cannot do it.
const Ident families[] = {
    {"sd1", SdCardKind::SdV1, 128 * MiB, DEF, 4, -1, 1, 0, 0, 0, 0, 0, 4, 25000, 24000000, 0,
     128 * MiB, 1 + 8, {"CMD5", "CMD8", "ACMD41", "CMD17", "CMD18"}, {"CMD1"},
     {{0x40 | 41, 0x00FF8000}, {16, 512}}, {}},
    {"sd2", SdCardKind::SdV2, 1 * GiB, DEF, 4, -1, 1, 0, 0, 1, 0, 0, 4, 25000, 24000000, 0,
     1 * GiB, 1 + 8 + 32, {"CMD8", "ACMD41", "ACMD6"}, {"CMD1"}, {{0x40 | 41, 0x40FF8000}}, {}},
    {"sdhc", SdCardKind::SdHc, 4 * GiB, DEF, 4, -1, 1, 0, 0, 1, 1, 1, 4, 25000, 24000000, 0,
     4 * GiB, 1 + 8 + 32, {"ACMD42", "ACMD6", "CMD16"}, {"CMD6"}, {{0x40 | 42, 0}, {0x40 | 6, 2}},
     {}},
    {"sdxc", SdCardKind::SdHc, 64 * GiB, DEF, 4, -1, 1, 0, 0, 1, 1, 1, 4, 25000, 24000000, 0,
     64 * GiB, 1 + 8 + 32, {}, {}, {}, {}},
    {"sdhc high speed", SdCardKind::SdHc, 64 * MiB, DEF + " sdspeed=high", 4, -1, 1, 0, 0, 1, 1, 1,
     4, 50000, 48000000, 1, 64 * MiB, 41, {"CMD6"}, {}, {{6, 0x80FFFF01}}, {}},
    {"sd1 without high speed", SdCardKind::SdV1, 64 * MiB, DEF + " sdspeed=high", 4, -1, 1, 0, 0,
     0, 0, 0, 4, 25000, 24000000, 0, 64 * MiB, 9, {"CMD6"}, {}, {{6, 0x00FFFF01}}, {}},
    // Rated 20 MHz: the first read test at 24 MHz fails, the next attempt runs at 12 MHz.
    {"mmc3", SdCardKind::Mmc3, 64 * MiB, DEF, 4, 20, 0, 1, 0, 0, 0, 0, 1, 12500, 12000000, 0,
     64 * MiB, 1 + 16, {"CMD1", "CMD17"}, {"CMD19", "CMD14", "ACMD41"},
     {{1, 0x40FF0000}, {3, 0x00020000}}, {-2}},  // RCA 2: the second identification
    {"mmc4 4-bit", SdCardKind::Mmc4, 256 * MiB, DEF, 4, -1, 0, 1, 0, 0, 0, 0, 4, 52000, 48000000,
     1, 256 * MiB, 17, {"CMD8", "CMD19", "CMD14"}, {}, {{6, 0x03B70100}, {3, 0x00010000}}, {}},
    {"mmc4 8-bit", SdCardKind::Mmc4, 256 * MiB, "vireo=cardv_type", 8, -1, 0, 1, 0, 0, 0, 0, 8,
     52000, 48000000, 1, 256 * MiB, 17, {"CMD19", "CMD14"}, {}, {{6, 0x03B70200}}, {}},
    // The socket carries four lines: the 8-bit test fails, the next attempt (at half the clock)
    // tests 4 bits.
    {"mmc4 8-bit test on a 4-line socket", SdCardKind::Mmc4, 256 * MiB, "vireo=cardv_type", 4, 20,
     0, 1, 0, 0, 0, 0, 4, 26000, 24000000, 1, 256 * MiB, 17, {"CMD19", "CMD14"}, {},
     {{6, 0x03B70100}}, {}},
    {"mmc4 1-bit", SdCardKind::Mmc4, 256 * MiB, DEF + " mmc4=disable", 4, -1, 0, 1, 0, 0, 0, 0, 1,
     52000, 48000000, 1, 256 * MiB, 17, {"CMD8"}, {"CMD19", "CMD14"}, {{6, 0x03B90100}}, {}},
    {"mmc4 sector mode", SdCardKind::Mmc4, 4 * GiB, DEF, 4, -1, 0, 1, 0, 0, 0, 1, 4, 52000,
     48000000, 1, 4 * GiB, 17, {"CMD8"}, {}, {{1, 0x40FF0000}}, {}},
    // No clock is chosen for an I/O card: it stays at the identification clock.
    {"sdio", SdCardKind::Sdio, 0, DEF, 4, -1, 0, 0, 1, 0, 0, 0, 1, 100, 187500, 0, 0, 2,
     {"CMD5", "CMD3", "CMD7", "CMD52"}, {"CMD0", "CMD17"}, {{52, 0x10B << 9}}, {}},
    {"combo", SdCardKind::Combo, 64 * MiB, DEF, 4, -1, 1, 0, 1, 1, 1, 1, 4, 25000, 24000000, 0,
     64 * MiB, 1 + 2 + 8 + 32, {"CMD5", "CMD52", "CMD0", "ACMD41", "CMD17"}, {}, {}, {}},
};

class Identification : public ::testing::TestWithParam<Ident> {};

// Each row is checked from several sides: the driver's record, the simulated card's own state, the
// commands on the bus, the error ring and the public card information. A driver that records a
// width or speed the card has not taken over is caught that way.
TEST_P(Identification, RecordsWidthClockAndCapacity) {
  const Ident& k = GetParam();
  Options o;
  o.cmdline = k.cmdline;
  run([&] {
    // The number of wired lines has to be set before the initialisation, since the MMC bus test
    // finds out during it whether the lines carry data.
    board().sd.set_wired_lines(0, k.wired_lines);
    auto c = make_card(k.kind, k.size);
    insert(0, c);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), k.retries, 0), 0);
    const SDMMC_CARD* r = card(0);
    EXPECT_EQ(r->initialised, 1);
    EXPECT_EQ(r->is_sd, k.is_sd);
    EXPECT_EQ(r->is_mmc, k.is_mmc);
    EXPECT_EQ(r->is_sdio, k.is_sdio);
    EXPECT_EQ(r->sd_v2, k.sd_v2);
    EXPECT_EQ(r->high_capacity, k.high_capacity);
    EXPECT_EQ(r->block_addr, k.block_addr);
    EXPECT_EQ(r->bus_width, k.width);
    EXPECT_EQ(r->clock_khz, k.clock_khz);
    EXPECT_EQ(host()->bus.actual_hz, k.actual_hz);
    EXPECT_EQ(r->high_speed, k.high_speed);
    EXPECT_EQ(r->capacity, k.capacity);
    EXPECT_NE(r->rca, 0);
    // The card agrees.
    EXPECT_EQ(c->bus_width(), k.is_sdio && !k.is_sd ? 1u : k.width);
    EXPECT_EQ(c->high_speed_mode(), k.high_speed != 0);
    // A pure I/O card has no memory, so its capacity is 0 and the checks of size and transfer
    // state do not apply.
    if (k.capacity) {
      EXPECT_EQ(c->capacity(), k.capacity);
      EXPECT_EQ(c->state(), sim::SdCard::State::Tran);
    }
    auto words = trace_words();
    for (const auto& w : k.trace_has) EXPECT_TRUE(has(words, w)) << w;
    for (const auto& w : k.trace_lacks) EXPECT_FALSE(has(words, w)) << w;
    // Bit 0x40 marks an application command: 0x40 | 41 is 0x69, which splits into index 41 and the
    // flag. The trace keeps the same distinction, so CMD6 and ACMD6 are not mixed up.
    for (const auto& [index, arg] : k.args) EXPECT_EQ(last_arg(index & 0x3F, index & 0x40), arg) << index;
    // The errors of slot 0 are filed under its drive number, 3.
    auto ring = ioerrs(3);
    for (int code : k.ring) {
      EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [&](const SCM_IOERR& e) { return e.code == code; }))
          << code;
    }
    // Nothing else: a probe the card leaves unanswered is no error.
    for (const SCM_IOERR& e : ring)
      EXPECT_TRUE(std::find(k.ring.begin(), k.ring.end(), e.code) != k.ring.end()) << e.code << " " << e.text;
    SCM_CARD_INFO info{};
    ASSERT_EQ(sdmmc_get_card_info(0, 0, &info), 0);
    EXPECT_EQ(info.present, 1);
    EXPECT_EQ(info.type, k.info_type);
    EXPECT_EQ(info.bus_width, k.width);
    EXPECT_EQ(info.total_sectors, k.capacity / 512);
    if (k.capacity) {
      EXPECT_EQ(info.sector_size, 512);
      // The speed text shows the clock the controller really runs, such as 24000000 Hz, and not
      // the 25000 kHz that was asked for.
      EXPECT_EQ(std::string(info.speed), std::to_string(k.actual_hz) + " Hz");
    }
  }, o);
}

INSTANTIATE_TEST_SUITE_P(Families, Identification, ::testing::ValuesIn(families),
                         [](const auto& p) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "mmc4 4-bit" becomes mmc4_4_bit. The cast keeps isalnum
                           // defined for characters with negative values.
                           std::string n = p.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Identification, ProbingLeavesNoRecord) {
  // An SD card does not answer the I/O probe; a 1.x card neither the interface condition; an
  // MMC no application command. Each silence tells the card's kind: a healthy card of every
  // kind leaves the I/O error ring empty.
  for (const SdCardKind kind : {SdCardKind::SdHc, SdCardKind::SdV1, SdCardKind::Mmc4}) {
    run([&] {
      insert(0, make_card(kind, 64 * MiB));
      ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
      EXPECT_TRUE(ioerrs(3).empty());
    });
  }
}

// The card manager resets the controller before it identifies a card, and a reset after a
// power-off applies settings without a supply, which the controller's bus-power bit ignores:
// the identification still powers the card, which answers its first attempt.
TEST(Identification, ResetAfterPowerOffStillPowersTheCard) {
  run([] {
    insert(0, make_card(SdCardKind::SdHc, 64 * MiB));
    host()->power_off(host(), card(0));
    host()->reset_all(host(), card(0));
    ASSERT_EQ(sdmmc_init_card(host(), card(0), 20, 0), 0);
    // The limit of 20 retries would hide a failed first attempt behind a successful return, so the
    // retry counter has to be checked as well.
    EXPECT_EQ(card(0)->init_retries, 0u);
    EXPECT_TRUE(ioerrs(3).empty());
  });
}

// The size field counts units of 512 KiB, less one. 32 GiB gives 65535, the last value that fits
// into 16 bits, and 33 GiB gives 67583, so a driver that drops the upper bits of the field fails
// from the second row on.
TEST(Identification, CapacityUsesAllOfTheHighCapacitySizeField) {
  struct {
    uint64_t size;
  } const table[] = {{32 * GiB}, {33 * GiB}, {64 * GiB}, {128 * GiB}};
  for (const auto& k : table) {
    run([&] {
      insert(0, make_card(SdCardKind::SdHc, k.size));
      ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
      EXPECT_EQ(card(0)->capacity, k.size);
      EXPECT_EQ(card(0)->csd.c_size, k.size / (512 * 1024) - 1);
      SCM_CARD_INFO info{};
      ASSERT_EQ(sdmmc_get_card_info(0, 0, &info), 0);
      EXPECT_EQ(info.total_sectors, k.size / 512);
      // The last sector is reachable.
      uint8_t* b = dram(BUF);
      // Reads the last two sectors. For 128 GiB the address is 268435454, which still fits into
      // the 32-bit sector argument.
      EXPECT_EQ(sdmmc_read_multi(host(), card(0), static_cast<uint32_t>(k.size / 512 - 2), b, 2), 0);
    });
  }
}

TEST(Identification, SdioCardsAndTheirCisPointers) {
  run([] {
    // Three functions are configured, so together with function 0, the card's common part, four
    // CIS pointers are expected and the remaining entries of the array stay 0.
    insert(0, make_card(SdCardKind::Sdio, 0, "instant",
                        [](sim::SdCardConfig& c) { c.sdio_functions = 3; }));
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    EXPECT_EQ(card(0)->io_functions, 3);
    EXPECT_EQ(card(0)->io_mem_present, 0);
    const uint32_t want[8] = {0x1000, 0x1100, 0x1200, 0x1300, 0, 0, 0, 0};
    for (unsigned f = 0; f < 8; ++f) EXPECT_EQ(card(0)->cis[f], want[f]) << f;
    unsigned reads = 0;
    for (const auto& w : trace_words()) reads += w == "CMD52";
    // A CIS pointer is three bytes long and CMD52 reads one byte, so four pointers take twelve
    // commands. The exact count also shows that functions the card lacks are not probed.
    EXPECT_EQ(reads, 4u * 3u);
  });
}

TEST(Identification, CardInformation) {
  run([] {
    SCM_CARD_INFO info{};
    // The first argument is the host and the second the slot. There is one host with two slots, so
    // slot 2 and host 1 are both refused.
    EXPECT_EQ(sdmmc_get_card_info(0, 2, &info), -1);
    EXPECT_EQ(sdmmc_get_card_info(1, 1, &info), -1);
    // An empty slot is a valid question: the call succeeds and reports the absence in the
    // structure.
    ASSERT_EQ(sdmmc_get_card_info(0, 0, &info), 0);
    EXPECT_EQ(info.present, 0);
    EXPECT_EQ(info.format, -1);
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB, "instant",
                    [](sim::SdCardConfig& c) { c.serial = 0x1234; }),
              0);
    // Goes through the operation registered for the drive, so the way from the storage layer to
    // the card information is covered too.
    ASSERT_EQ(drive(3)->get_info(&info), 0);
    EXPECT_EQ(info.present, 1);
    EXPECT_EQ(info.type, 41);
    EXPECT_EQ(info.bus_width, 4);
    EXPECT_EQ(info.maker_id, 0x1d);
    EXPECT_EQ(info.device_id, 0x10);  // the revision byte
    // The revision byte 0x10 follows the five characters of the product name as a sixth one.
    EXPECT_EQ(std::string(info.name), std::string("CARDV\x10"));
    EXPECT_EQ(info.total_sectors, 64 * MiB / 512);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.write_protect, 0);
    // The format stays at -1 because the identification alone does not look at the partition
    // table.
    EXPECT_EQ(info.format, -1);
    EXPECT_STREQ(info.speed, "24000000 Hz");
    EXPECT_EQ(card(0)->cid.psn, 0x1234u);
    // The two identifier characters are kept with the first one in the high byte, giving 0x4356.
    EXPECT_EQ(card(0)->cid.oid, ('C' << 8) | 'V');
  });
}

// ---- retries at lower clocks ----

TEST(InitRetries, EachFailedReadTestHalvesTheClock) {
  // The simulated card fails its transfers above the given clock. With a limit of 7 MHz the
  // attempts at 24 and 12 MHz fail and the one at 6 MHz succeeds, which makes two retries and
  // leaves a request of 6250 kHz.
  struct {
    uint64_t fails_above;
    uint32_t khz;
    uint32_t hz;
    uint32_t retries;
  } const table[] = {{13000000, 12500, 12000000, 1},
                     {7000000, 6250, 6000000, 2},
                     {4000000, 3125, 3000000, 3}};
  for (const auto& k : table) {
    SCOPED_TRACE(k.khz);
    run([&] {
      auto c = make_card(SdCardKind::SdHc, 64 * MiB);
      c->fail_above_hz(k.fails_above);
      insert(0, c);
      ASSERT_EQ(sdmmc_init_card(host(), card(0), 20, 0), 0);
      EXPECT_EQ(card(0)->clock_khz, k.khz);
      // The lowered clock is also kept as the imposed one, which is what holds the next attempt to
      // the lower value.
      EXPECT_EQ(card(0)->imposed_khz, k.khz);
      EXPECT_EQ(host()->bus.actual_hz, k.hz);
      EXPECT_EQ(card(0)->init_retries, k.retries);
    });
  }
}

// The scheduler receives a pointer to this event, which must still be valid when it fires two
// simulated seconds later; at namespace scope it outlives the run.
sim::Event pull;
// The callback is a plain function without captures, so it reaches the simulated board through
// Board::current().
void pull_slot0(sim::Event*) { sim::Board::current()->sd.eject(0); }

// A retry argument of 0 sets no limit. The card fails at 24 MHz and the clock is not lowered, so
// the initialisation would go on for ever; pulling the card after two seconds is what ends it.
TEST(InitRetries, WithoutRetryLimitEveryAttemptChoosesAgainUntilTheCardIsPulled) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    c->fail_above_hz(13000000);
    insert(0, c);
    pull.fire = pull_slot0;
    sim::sched().schedule_in(&pull, 2 * sim::NS_PER_S);
    // Empties the log so that the dividers examined below come from this initialisation alone.
    tap().clear();
    EXPECT_LT(sdmmc_init_card(host(), card(0), 0, 0), 0);
    EXPECT_GE(card(0)->init_retries, 4u);
    EXPECT_EQ(card(0)->initialised, 0);
    // Every attempt asked for 25 MHz (divider 1 of 48 MHz), never for less.
    const auto& d = tap().dividers;
    EXPECT_TRUE(std::find(d.begin(), d.end(), 1u) != d.end());
    // Divider 2 would be 12 MHz, the clock at which this card would have worked. Its absence
    // proves that no attempt was slowed down.
    EXPECT_TRUE(std::find(d.begin(), d.end(), 2u) == d.end());
    EXPECT_FALSE(board().sd.bus_powered()) << "the slot is left powered off";
  });
}

// The one attempt fails its read test and its error, -2, is returned as it is.
TEST(InitRetries, NegativeRetriesMeansOneAttempt) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    c->fail_above_hz(13000000);
    insert(0, c);
    EXPECT_EQ(sdmmc_init_card(host(), card(0), -1, 0), -2);
    EXPECT_EQ(card(0)->init_retries, 0u);
    // The failure path halves the clock even though no attempt follows, so a caller finds the
    // reduced value in the record.
    EXPECT_EQ(card(0)->clock_khz, 12500u) << "halved after the attempt";
  });
}

// ---- both slots ----

TEST(TwoSlots, AFailedAttemptOnOneSlotKeepsTheOtherCardPowered) {
  Options o;
  o.cmdline = DEF + " sdio=enable";
  run([] {
    auto a = make_card(SdCardKind::SdHc, 64 * MiB);
    insert(0, a);
    ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
    auto b = make_card(SdCardKind::SdHc, 64 * MiB);
    // CMD2 of the second card is left without an answer. One retry is enough below, so the fault
    // spoils a single attempt and drives the driver through its failure path once.
    SdFault f;
    f.kind = SdFault::NoResponse;
    f.opcode = 2;
    b->inject(f);
    insert(1, b);
    // Slot 0 was identified before this point; clearing the trace removes those commands so that
    // the loop below can tell whether it was identified again.
    board().sd.clear_trace();
    ASSERT_EQ(sdmmc_init_card(host(), card(1), 20, 0), 0);
    EXPECT_EQ(card(1)->init_retries, 1u);
    // The card in slot 0 kept its state through the other slot's failure path.
    EXPECT_EQ(a->state(), sim::SdCard::State::Tran);
    EXPECT_TRUE(a->powered());
    uint8_t* buf = dram(BUF);
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, buf, 8), 0);
    EXPECT_EQ(sdmmc_read_multi(host(), card(1), 0, buf, 8), 0);
    // CMD0 resets a card and CMD2 starts its identification. Either of them on slot 0 would mean
    // that the failure on slot 1 had disturbed the other card.
    for (const auto& e : board().sd.trace()) {
      if (e.slot != 0) continue;
      EXPECT_NE(e.index, 0) << "slot 0 was not identified again";
      EXPECT_NE(e.index, 2);
    }
    // Removing the card of slot 1 keeps slot 0 powered too.
    board().sd.eject(1);
    // The record of the removed card is reset after it has gone. If this cut the supply of the
    // host as a whole, the card in slot 0 would lose its state and the read would fail.
    sdmmc_reset_card(host(), card(1));
    EXPECT_TRUE(a->powered());
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, buf, 8), 0);
  }, o);
}

TEST(Registration, TwoDrivesWithTheOperationsOfThisLayer) {
  run([] {
    ASSERT_NE(drive(3), nullptr);
    ASSERT_NE(drive(11), nullptr);
    EXPECT_STREQ(drive(3)->name, "SD/MMC");
    EXPECT_STREQ(drive(11)->name, "SDIO");
    // Both drives must offer the full set of operations, because the storage layer calls them
    // through these pointers. The `insert` entry is left null.
    for (int index : {3, 11}) {
      const STG_DRIVE* d = drive(index);
      EXPECT_TRUE(d->get_info && d->suspend && d->resume && d->reinit);
      // The sector operations are the SD block driver's.
      EXPECT_TRUE(d->read && d->write && d->iostat_enable && d->get_iostat && d->locked_write &&
                  d->fsi_cache_set && d->fsi_cache_status && d->fsi_free_clusters &&
                  d->fsi_flush && d->get_boot_sector);
      EXPECT_EQ(d->insert, nullptr);
    }
    EXPECT_EQ(card(0)->format, -1);
    EXPECT_EQ(card(1)->format, -1);
    EXPECT_EQ(card(1)->slot, 1);
    // There is a single host controller, so a query for host 1 yields null and its initialisation
    // is refused.
    EXPECT_EQ(sdmmc_get_host(1), nullptr);
    EXPECT_EQ(sdqov_host_init(1), -1);
  });
}

// The handler is a plain function and has no object to write to, so the log lives in a
// function-local static. It outlasts a run, and the tests therefore clear it before they register
// the handler.
std::vector<std::string>& events() {
  static std::vector<std::string> v;
  return v;
}
// Records drive and event as text: "3:1" is an insertion on drive 3 and "3:2" a removal.
void on_card_event(int slot, int event) {
  events().push_back(std::to_string(slot) + ":" + std::to_string(event));
}

// A card in its slot from power-on: no edge on the card-detect line.
void at_power_on(unsigned slot, std::shared_ptr<sim::SdCard> c) {
  board().sd.insert(slot, std::move(c));
  // Inserting the card raises the edge of the card-detect line. Clearing it leaves the insertion
  // that the registration posts as the single notice, as with a card that was there before the
  // power came on.
  board().intc.write(sim::Intc::EDGE_CLR, 1u << SDQOV_CD_IRQ, 4);
}

TEST(Registration, TheStorageLayerBringsTheCardsUp) {
  Options o;
  o.cmdline = DEF + " sdio=enable";
  o.start = Options::Storage;
  // Runs before the storage layer starts, so both cards are in place when it registers its drives.
  o.before = [] {
    at_power_on(0, make_card(SdCardKind::SdHc, 64 * MiB));
    at_power_on(1, make_card(SdCardKind::Mmc4, 64 * MiB));
  };
  auto r = run([] {
    events().clear();
    scm_register_handler(on_card_event);
    // The registration posted both first insertions; the storage task lets slot 0 settle.
    dly_tsk(2000);
    EXPECT_EQ(card(0)->initialised, 1);
    EXPECT_EQ(card(1)->initialised, 1);
    EXPECT_EQ(card(0)->present, 1);
    EXPECT_EQ(card(1)->is_mmc, 1);
    // Drive 11 reports first although its card is in the second slot, because slot 0 is given time
    // to settle.
    EXPECT_EQ(events(), (std::vector<std::string>{"11:1", "3:1"}));
    uint32_t ms = 0;
    sdmmc_get_timeout(0, SDMMC_TMO_XFER, &ms);
    // The initialisation works with a different time-out; a value left over from it would cut long
    // transfers short.
    EXPECT_EQ(ms, 5000u) << "back to the transfer time-out after the initialisation";
    SCM_CARD_INFO info{};
    EXPECT_EQ(scardmgr_get_status(3, &info), 0);
    EXPECT_EQ(info.type, 41);
    EXPECT_EQ(scardmgr_get_status(11, &info), 0);
    EXPECT_EQ(info.type, 17);
    // Out and in again: the card-detect interrupt, the debounce, the storage task.
    board().sd.eject(0);
    // 200 ms covers the debounce and the handling of a removal. The insertion further down gets
    // 2500 ms, as it includes settling and a whole identification.
    dly_tsk(200);
    EXPECT_EQ(card(0)->initialised, 0);
    EXPECT_EQ(card(0)->format, -1);
    board().sd.insert(0, make_card(SdCardKind::SdV2, 64 * MiB));
    dly_tsk(2500);
    EXPECT_EQ(card(0)->initialised, 1);
    EXPECT_EQ(card(0)->sd_v2, 1);
    // The list still holds the first two events; the removal and the second insertion of drive 3
    // are added behind them.
    EXPECT_EQ(events(), (std::vector<std::string>{"11:1", "3:1", "3:2", "3:1"}));
    uint8_t* b = dram(BUF);
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, b, 8), 0);
    // The card in slot 1 was not touched by the exchange in slot 0 and must still transfer data.
    EXPECT_EQ(sdmmc_read_multi(host(), card(1), 0, b, 8), 0);
  }, o);
  EXPECT_NE(r.tap.find("Initialize QOV SD host controller 0"), std::string::npos);
  EXPECT_EQ(r.tap.find("sdmmc_init_card - "), std::string::npos);
}

TEST(Registration, AFailedInitialisationIsReported) {
  Options o;
  o.start = Options::Storage;
  o.before = [] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    SdFault f;
    f.kind = SdFault::NoResponse;
    f.opcode = 2;
    // A count of 0 keeps the fault active, so each attempt fails at CMD2 and the storage task uses
    // up its 20 retries.
    f.count = 0;
    c->inject(f);
    at_power_on(0, c);
  };
  auto r = run([] {
    events().clear();
    scm_register_handler(on_card_event);
    // Fifteen seconds leave room for the first attempt and all retries to run into their
    // time-outs.
    dly_tsk(15000);
    EXPECT_EQ(card(0)->initialised, 0);
    // A failed initialisation leaves -2, which differs from the -1 of a slot that is empty or not
    // yet examined.
    EXPECT_EQ(card(0)->format, -2);
    EXPECT_EQ(card(0)->init_retries, 20u);
    // The insertion is reported even though the card could not be used, so a handler must look at
    // the card's status as well.
    EXPECT_EQ(events(), (std::vector<std::string>{"3:1"}));
  }, o);
  EXPECT_NE(r.tap.find("sdmmc_init_card - SD_CARD fail"), std::string::npos);
}

TEST(Registration, TimeOutTables) {
  run([] {
    uint32_t ms = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(sdmmc_get_timeout(i, SDMMC_TMO_IDENT, &ms), 0);
      EXPECT_EQ(ms, 1000u);
      EXPECT_EQ(sdmmc_get_timeout(i, SDMMC_TMO_XFER, &ms), 0);
      EXPECT_EQ(ms, 5000u);
    }
    // Set and read back on one entry; the others keep their defaults because each index has its
    // own pair of values.
    EXPECT_EQ(sdmmc_set_timeout(2, SDMMC_TMO_XFER, 150), 0);
    EXPECT_EQ(sdmmc_get_timeout(2, SDMMC_TMO_XFER, &ms), 0);
    EXPECT_EQ(ms, 150u);
    // Kinds 0 and 3 lie outside the two defined ones, and both the setter and the getter answer
    // them with -1.
    EXPECT_EQ(sdmmc_set_timeout(0, 3, 10), -1);
    EXPECT_EQ(sdmmc_get_timeout(0, 0, &ms), -1);
    // The index of the second slot's card is 2 and not 1, and its drive number is 11.
    EXPECT_EQ(sdmmc_slot_index(host(), card(1)), 2);
    EXPECT_EQ(sdmmc_drive_index(host(), card(1)), 11);
  });
}

TEST(Registration, SdioPrintRoutines) {
  auto r = run([] {
    sdmmc_print_sdio_interface(0x07);
    sdmmc_print_sdio_interface(0x09);
    sdmmc_print_sdio_interface(0xFF);
    sdmmc_print_sdio_capability(0x42);
  });
  // The expected text is one unbroken run. Three interface codes produce two lines, so a code
  // without a text of its own must print nothing, not even an empty line. In 0x42, bit 1 gives the
  // multi-block line and bit 6 the low-speed line.
  EXPECT_NE(r.tap.find("SDIO WLAN interface\r\n"
                       "Identify SDIO function code in extended function code\r\n"
                       "card support multi-block\r\n"
                       "card is a low speed card\r\n"),
            std::string::npos);
}

}  // namespace

namespace {

// The low three bits of the rate byte choose a unit and the next four a factor. 0x32 is unit 2, 10
// MHz, with factor 6, 2.5, hence 25 MHz. 0x0C has a reserved unit, and 0x07 and 0x01 have the
// reserved factor 0, so these give 0.
TEST(Registers, TransferRateAndCapacityFromTheCsd) {
  struct {
    uint8_t tran_speed;
    uint32_t hz;
  } const rates[] = {{0x32, 25000000}, {0x5A, 50000000}, {0x2A, 20000000}, {0x0A, 10000000},
                     {0x0B, 100000000}, {0x48, 400000}, {0x0C, 0}, {0x07, 0}, {0x01, 0}};
  for (const auto& k : rates) EXPECT_EQ(sdmmc_tran_speed_hz(k.tran_speed), k.hz) << int(k.tran_speed);

  SDMMC_CSD csd{};
  csd.c_size = 4095;
  csd.c_size_mult = 7;
  csd.read_bl_len = 10;
  // The old formula is (4095 + 1) * 2^(7 + 2) * 2^10 = 2 GiB, already too much for a signed 32-bit
  // result.
  EXPECT_EQ(sdmmc_csd_capacity(&csd, 0), 2 * GiB);
  csd.c_size = 0x3FFFFF;  // the largest 22-bit size
  // With the second argument set, the size is (c_size + 1) * 512 KiB: 4194304 units make 2048 GiB,
  // which needs 64-bit arithmetic.
  EXPECT_EQ(sdmmc_csd_capacity(&csd, 1), 2048 * GiB);
  csd.c_size = 0x1FFFF;
  EXPECT_EQ(sdmmc_csd_capacity(&csd, 1), 64 * GiB);
}

TEST(Registers, DecodedAfterIdentification) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    const SDMMC_CARD* c = card(0);
    EXPECT_EQ(c->max_rate_hz, 25000000u);
    EXPECT_EQ(c->csd.csd_structure, 1);
    EXPECT_EQ(c->csd.read_bl_len, 9);
    EXPECT_EQ(c->csd.write_bl_len, 9);
    // 64 MiB are 128 units of 512 KiB and the field holds one less.
    EXPECT_EQ(c->csd.c_size, 127u);
    EXPECT_EQ(c->cid.mid, 0x1d);
    // The product name in the register has no terminating zero, so the length of 5 must be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->cid.pnm), 5), "CARDV");
    EXPECT_EQ(c->cid.year, 12);
    EXPECT_EQ(c->cid.month, 6);
    EXPECT_EQ(c->ocr & 0xC0000000u, 0xC0000000u) << "powered up, high capacity";
  });
}

}  // namespace
