// Tries and recovery: CRC and time-out errors of the card make the command routines try again
// (after stopping a card that a failed transfer left sending or receiving), and a card with a
// recognised file system is initialised again, at most three times per call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdtest.h"

using namespace sdtest;
using sim::SdCardKind;
using sim::SdFault;

namespace {

// Runs the sector read and write routines against a simulated card and compares what they return
// with what the card saw. A test body first gets an initialised card in slot 0, then sets the
// card's format where recovery matters, injects faults and calls one routine. Its verdict comes
// from the return code, the trace of commands, the error records and the text that run() hands
// back. Faults go in and the trace is cleared only after initialisation, so the counted commands
// belong to the call under test alone.
constexpr uint64_t MiB = 1ull << 20;

// Counts matches that do not overlap, since the search resumes behind each match. The searched
// text must not be empty: p would then never advance and the loop would not end.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// By default the fault strikes once, so the next try succeeds; a count of 0 makes it strike every
// time. Blocks are numbered from 0, so block 2 is the third one.
SdFault fault(SdFault::Kind kind, int opcode, unsigned count = 1, unsigned block = 0) {
  SdFault f;
  f.kind = kind;
  f.opcode = opcode;
  f.count = count;
  f.block = block;
  return f;
}

struct RetryCase {
  const char* name;
  SdFault f;
  bool write;
  std::vector<std::string> trace;
};

// The traces are compared word for word. CMD13 follows each failed try, and a plain CMD12 comes
// only where the card was left in a transfer: a lost CMD18 never started one, and a single block
// needs no stop. "auto CMD12" closes the multi-block try that succeeds.
TEST(Retries, AFailedTryIsStoppedAndTriedAgain) {
  const RetryCase table[] = {
      {"data CRC in the third block of a read", fault(SdFault::DataCrc, 18, 1, 2), false,
       {"CMD18", "CMD13", "CMD12", "CMD18", "auto CMD12"}},
      {"time-out in the second block of a read", fault(SdFault::DataTimeout, 18, 1, 1), false,
       {"CMD18", "CMD13", "CMD12", "CMD18", "auto CMD12"}},
      {"bad response CRC of a read", fault(SdFault::ResponseCrc, 18), false,
       {"CMD18", "CMD13", "CMD12", "CMD18", "auto CMD12"}},
      {"lost read command", fault(SdFault::NoResponse, 18), false,
       {"CMD18", "CMD13", "CMD18", "auto CMD12"}},
      {"data CRC in a write", fault(SdFault::DataCrc, 25, 1, 3), true,
       {"CMD25", "CMD13", "CMD12", "CMD25", "auto CMD12"}},
      {"time-out in a write", fault(SdFault::DataTimeout, 25, 1, 0), true,
       {"CMD25", "CMD13", "CMD12", "CMD25", "auto CMD12"}},
      {"data CRC of a single block", fault(SdFault::DataCrc, 17), false,
       {"CMD17", "CMD13", "CMD17"}},
  };
  for (const RetryCase& k : table) {
    SCOPED_TRACE(k.name);
    run([&] {
      auto c = make_card(SdCardKind::SdHc, 64 * MiB);
      insert(0, c);
      ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
      uint8_t* b = dram(BUF);
      const uint32_t n = k.f.opcode == 17 ? 1 : 8;
      fill(b, n * 512, 11);
      // For a read, the expected data is taken from the card beforehand, while the buffer holds
      // the fill pattern.
      std::vector<uint8_t> want = k.write ? std::vector<uint8_t>(b, b + n * 512) : image(*c, 40 * 512, n * 512);
      c->inject(k.f);
      board().sd.clear_trace();
      // Compared by size, so records left by the initialisation do not matter.
      const size_t ring = ioerrs(3).size();
      int r;
      if (k.write) r = sdmmc_write_multi(host(), card(0), 40, b, n);
      else if (n == 1) r = sdmmc_read_single(host(), card(0), 40, b);
      else r = sdmmc_read_multi(host(), card(0), 40, b, n);
      EXPECT_EQ(r, 0);
      EXPECT_EQ(trace_words(), k.trace);
      EXPECT_EQ(ioerrs(3).size(), ring) << "a routine that succeeded records nothing";
      if (k.write) EXPECT_EQ(image(*c, 40 * 512, n * 512), want);
      else EXPECT_EQ(std::vector<uint8_t>(b, b + n * 512), want);
      EXPECT_EQ(c->state(), sim::SdCard::State::Tran);
    });
  }
}

// With a count of 0 no try can succeed. Exactly three CMD18 also show that no recovery ran, as
// that would have added a further try.
TEST(Retries, ThreeTriesThenTheError) {
  struct {
    SdFault f;
    int code;
  } const table[] = {
      {fault(SdFault::DataCrc, 18, 0), -2},
      {fault(SdFault::DataTimeout, 18, 0), -1},
      // The command fails, so its data phase ends without a data error bit: -4.
      {fault(SdFault::NoResponse, 18, 0), -4},
      {fault(SdFault::ResponseCrc, 18, 0), -4},
      {fault(SdFault::ResponseEndBit, 18, 0), -4},
  };
  for (const auto& k : table) {
    SCOPED_TRACE(k.code);
    run([&] {
      ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
      board().sd.card(0)->inject(k.f);
      board().sd.clear_trace();
      EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, dram(BUF), 4), k.code);
      unsigned tries = 0;
      for (const auto& w : trace_words()) tries += w == "CMD18";
      EXPECT_EQ(tries, 3u);
      EXPECT_EQ(ioerrs(3)[0].code, k.code);
      // The card is still usable.
      board().sd.card(0)->clear_faults();
      EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, dram(BUF), 4), 0);
    });
  }
}

// The number of writes is three first tries plus one for each successful recovery. With five
// failures, tries 1 to 3 fail, then 4 and 5 fail after a recovery each, and the sixth succeeds
// after the third recovery.
struct RecoveryCase {
  const char* name;
  int32_t format;
  unsigned fault_count;    // writes that fail (0: all of them)
  bool reinit_fails;
  int result;
  size_t successes;        // "sdmmc recovery...success"
  size_t failures;         // "sdmmc recovery...fail"
  unsigned writes;         // CMD25 sent
  int32_t format_after;
};

TEST(Recovery, OnlyCardsWithAFileSystemAndAtMostThreeTimes) {
  const RecoveryCase table[] = {
      {"no file system", 0, 0, false, -2, 0, 0, 3, 0},
      {"unknown format", -1, 0, false, -2, 0, 0, 3, -1},
      {"three failed tries, then one more after the recovery", 11, 3, false, 0, 1, 0, 4, 11},
      {"four failed tries", 6, 4, false, 0, 2, 0, 5, 6},
      {"five failed tries", 12, 5, false, 0, 3, 0, 6, 12},
      {"never again", 11, 0, false, -2, 3, 0, 6, 11},
      // The status cannot be read back from a card that lost its address.
      {"the card no longer initialises", 11, 0, true, -300, 0, 1, 3, -2},
  };
  for (const RecoveryCase& k : table) {
    SCOPED_TRACE(k.name);
    auto r = run([&] {
      auto c = make_card(SdCardKind::SdHc, 64 * MiB);
      insert(0, c);
      ASSERT_EQ(sdmmc_init_card(host(), card(0), -1, 0), 0);
      // Set by hand, as the test puts no file system on the card; this field decides whether
      // recovery is attempted.
      card(0)->format = k.format;
      c->inject(fault(SdFault::DataCrc, 25, k.fault_count));
      // CMD2 belongs to the initialisation, so leaving it unanswered makes the recovery itself
      // fail. Injected before line-up with the first initialisation, it would break the setup
      // instead.
      if (k.reinit_fails) c->inject(fault(SdFault::NoResponse, 2, 0));
      board().sd.clear_trace();
      uint8_t* b = dram(BUF);
      fill(b, 16 * 512, 4);
      EXPECT_EQ(sdmmc_write_multi(host(), card(0), 100, b, 16), k.result);
      unsigned writes = 0;
      for (const auto& w : trace_words()) writes += w == "CMD25";
      EXPECT_EQ(writes, k.writes);
      EXPECT_EQ(card(0)->format, k.format_after);
      // After a failed write the card may hold part of the data, so the image is checked only on
      // success.
      if (k.result == 0) {
        EXPECT_EQ(image(*c, 100 * 512, 16 * 512), std::vector<uint8_t>(b, b + 16 * 512));
      }
    });
    EXPECT_EQ(count(r.tap, "sdmmc recovery...success"), k.successes);
    EXPECT_EQ(count(r.tap, "sdmmc recovery...fail("), k.failures);
    if (k.failures) {
      EXPECT_NE(r.tap.find("sdmmc recovery...fail(-1)"), std::string::npos);
    }
  }
}

// The format would allow recovery here, so its absence is due to the kind of command. The shorter
// search text covers both success and failure messages.
TEST(Recovery, CommandsWithoutDataAreNotRecovered) {
  auto r = run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    card(0)->format = 11;
    board().sd.card(0)->inject(fault(SdFault::NoResponse, 16, 0));
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -1);
  });
  EXPECT_EQ(count(r.tap, "sdmmc recovery"), 0u);
}

TEST(Recovery, APulledCardIsNotRecovered) {
  auto r = run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64 * MiB), 0);
    card(0)->format = 11;
    board().sd.eject(0);
    // Gives the removal time to be noticed, so that the read starts with the slot already empty
    // and returns -13.
    dly_tsk(1);
    EXPECT_EQ(sdmmc_read_multi(host(), card(0), 0, dram(BUF), 8), -13);
  });
  EXPECT_EQ(count(r.tap, "sdmmc recovery"), 0u);
}

}  // namespace
