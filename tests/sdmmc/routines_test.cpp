// The command routines: every routine's command, argument, response type, data phase, tries
// and time-out, judged against the card standards' command tables by the card model and the
// command register the driver writes; the card-status and SDIO flag errors with their texts in
// the drive's I/O error ring.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "sdtest.h"

using namespace sdtest;
using sim::SdCardKind;
using sim::SdFault;

namespace {

// The standards' response types, as the command register's response bits.
enum class Rsp : uint8_t { None, R1, R1b, R2, R3, R4, R5, R6, R7 };
// Gives the response bits the driver must write for a standard response. The low two bits are one
// field (0 none, 1 for 136 bits, 2 for 48, 3 for 48 with busy), 0x08 asks for the CRC check and
// 0x10 for the index check. R1 is thus 0x10 + 0x08 + 0x02 = 0x1A, and R1b is 0x1B because its
// length field is 3.
uint16_t reg_bits(Rsp r) {
  switch (r) {
    case Rsp::None: return 0x00;
    case Rsp::R1: case Rsp::R5: case Rsp::R6: case Rsp::R7: return 0x1A;  // 48 bits, CRC, index
    case Rsp::R1b: return 0x1B;                                          // and busy
    case Rsp::R2: return 0x09;                                           // 136 bits, CRC
    case Rsp::R3: case Rsp::R4: return 0x02;                             // 48 bits, no checks
  }
  // Reached only for a value outside the enumeration. 0xFF equals none of the values above, so a
  // comparison with one of them fails.
  return 0xFF;
}

// Picks the card model through kind_of() and is the parameter of the Routines suite. The families
// must be kept apart because they share command numbers: CMD8 is sdmmc_send_if_cond for SD and
// sdmmc_send_ext_csd for MMC.
enum class Family : uint8_t { Sd, Mmc, Sdio };
// Which of the two adjustable waits a routine uses: A is the one set as SDMMC_TMO_IDENT, T the one
// set as SDMMC_TMO_XFER.
enum class Tmo : uint8_t { A, T };

uint8_t* buf() { return dram(BUF); }
// The card address goes in the upper 16 bits of the argument, so address 5 gives 0x00050000. It is
// read when the check runs, because fresh() identifies the card anew for each case.
uint32_t rca_arg(const SDMMC_CARD* c) { return uint32_t{c->rca} << 16; }

struct Case {
  const char* routine;
  Family family;
  uint8_t opcode;
  bool app;
  Rsp std_rsp;   // the card standard's response of the command
  bool data;     // the command has a data phase on the bus
  uint16_t blocks;  // blocks of the data phase (0: until stopped)
  // How often the command is sent while the card stays silent; 1 means that it is not repeated.
  uint8_t tries;
  Tmo tmo;
  // A function and not a number, because the relative card address is known only after
  // identification.
  std::function<uint32_t(const SDMMC_CARD*)> arg;
  // May send preparing commands first, whose results are dropped. The routine under test must come
  // last, since its result is the one returned.
  std::function<int(SDMMC_HOST*, SDMMC_CARD*)> call;
  bool answers;  // the card model takes it in the state the test leaves the card in
};

uint32_t fixed(uint32_t v, const SDMMC_CARD*) { return v; }
// The value is pasted into a lambda that captures nothing, so it has to be a constant expression
// and not a local variable.
#define ARG(v) [](const SDMMC_CARD* c) { return fixed(v, c); }

// A routine may have a row in two families: sdmmc_send_relative_addr expects R6 from an SD card
// and R1 from an MMC. Arguments are written out packed, so sdmmc_switch(3, 185, 1, 0) is 3 << 24 |
// 185 << 16 | 1 << 8 = 0x03B90100. No row relies on an earlier one, as the card is set up again
// before each.
const Case cases[] = {
    // SD memory card, selected and in the transfer state.
    {"sdmmc_go_idle", Family::Sd, 0, false, Rsp::None, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_go_idle(h, c); }, true},
    {"sdmmc_all_send_cid", Family::Sd, 2, false, Rsp::R2, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_all_send_cid(h, c); }, false},
    {"sdmmc_send_relative_addr", Family::Sd, 3, false, Rsp::R6, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_relative_addr(h, c, 0); }, false},
    {"sdmmc_set_dsr", Family::Sd, 4, false, Rsp::None, false, 0, 1, Tmo::A, ARG(0x12340000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_dsr(h, c, 0x1234); }, true},
    {"sdmmc_switch_func", Family::Sd, 6, false, Rsp::R1, true, 1, 3, Tmo::A, ARG(0x80FFFF01),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_switch_func(h, c, 1, 1, 0, buf()); }, true},
    {"sdmmc_select_card", Family::Sd, 7, false, Rsp::R1b, false, 0, 1, Tmo::A, rca_arg,
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_select_card(h, c, c->rca); }, false},
    {"sdmmc_send_if_cond", Family::Sd, 8, false, Rsp::R7, false, 0, 1, Tmo::A, ARG(0x1AA),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_if_cond(h, c); }, false},
    {"sdmmc_send_csd", Family::Sd, 9, false, Rsp::R2, false, 0, 1, Tmo::A, rca_arg,
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_csd(h, c); }, false},
    {"sdmmc_send_cid", Family::Sd, 10, false, Rsp::R2, false, 0, 1, Tmo::A, rca_arg,
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_cid(h, c); }, false},
    {"sdmmc_stop_transmission", Family::Sd, 12, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_stop_transmission(h, c); }, false},
    {"sdmmc_send_status", Family::Sd, 13, false, Rsp::R1, false, 0, 1, Tmo::A, rca_arg,
     [](SDMMC_HOST* h, SDMMC_CARD* c) { uint32_t st; return sdmmc_send_status(h, c, &st); }, true},
    {"sdmmc_go_inactive", Family::Sd, 15, false, Rsp::None, false, 0, 1, Tmo::A, rca_arg,
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_go_inactive(h, c); }, true},
    {"sdmmc_set_blocklen", Family::Sd, 16, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(512),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_blocklen(h, c, 512); }, true},
    {"sdmmc_read_single", Family::Sd, 17, false, Rsp::R1, true, 1, 3, Tmo::T, ARG(5),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_read_single(h, c, 5, buf()); }, true},
    {"sdmmc_read_multi", Family::Sd, 18, false, Rsp::R1, true, 4, 3, Tmo::T, ARG(8),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_read_multi(h, c, 8, buf(), 4); }, true},
    {"sdmmc_write_single", Family::Sd, 24, false, Rsp::R1, true, 1, 3, Tmo::T, ARG(9),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_write_single(h, c, 9, buf()); }, true},
    {"sdmmc_write_multi", Family::Sd, 25, false, Rsp::R1, true, 3, 3, Tmo::T, ARG(16),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_write_multi(h, c, 16, buf(), 3); }, true},
    {"sdmmc_program_csd", Family::Sd, 27, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_program_csd(h, c); }, true},
    {"sdmmc_set_write_prot", Family::Sd, 28, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(7),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_write_prot(h, c, 7); }, false},
    {"sdmmc_clr_write_prot", Family::Sd, 29, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(7),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_clr_write_prot(h, c, 7); }, false},
    {"sdmmc_send_write_prot", Family::Sd, 30, false, Rsp::R1, true, 1, 1, Tmo::T, ARG(7),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_write_prot(h, c, 7, buf()); }, false},
    {"sdmmc_erase_wr_blk_start", Family::Sd, 32, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(100),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_erase_wr_blk_start(h, c, 100); }, true},
    {"sdmmc_erase_wr_blk_end", Family::Sd, 33, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(200),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       // CMD33 closes a range that CMD32 opened, so the start has to be sent first.
       sdmmc_erase_wr_blk_start(h, c, 100);
       return sdmmc_erase_wr_blk_end(h, c, 200);
     }, true},
    {"sdmmc_erase", Family::Sd, 38, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       // An erase without both ends of its range is refused (ErrorsTheCardItselfReports gets -203
       // for it), so both are set before CMD38.
       sdmmc_erase_wr_blk_start(h, c, 100);
       sdmmc_erase_wr_blk_end(h, c, 200);
       return sdmmc_erase(h, c);
     }, true},
    // The card answers R1 and signals no busy; the busy check the driver asks for passes.
    {"sdmmc_lock_unlock", Family::Sd, 42, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_lock_unlock(h, c); }, false},
    {"sdmmc_set_bus_width", Family::Sd, 6, true, Rsp::R1, false, 0, 1, Tmo::A, ARG(2),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_bus_width(h, c, 2); }, true},
    {"sdmmc_sd_status", Family::Sd, 13, true, Rsp::R1, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_sd_status(h, c); }, true},
    {"sdmmc_send_num_wr_blocks", Family::Sd, 22, true, Rsp::R1, false, 0, 1, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_num_wr_blocks(h, c, 0); }, true},
    {"sdmmc_set_wr_blk_erase_count", Family::Sd, 23, true, Rsp::R1, false, 0, 1, Tmo::A, ARG(16),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_wr_blk_erase_count(h, c, 16); }, true},
    {"sdmmc_app_send_op_cond", Family::Sd, 41, true, Rsp::R3, false, 0, 1, Tmo::A, ARG(0x40FF8000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       uint32_t ocr;
       // ACMD41 belongs to the idle state, while fresh() leaves the card set up, so CMD0 takes it
       // back first. The expected argument is the voltage window 0x00FF8000 with bit 30 added for
       // the 1 that is passed: 0x40FF8000.
       sdmmc_go_idle(h, c);
       return sdmmc_app_send_op_cond(h, c, 0x00FF8000, 1, &ocr);
     }, true},
    {"sdmmc_set_clr_card_detect", Family::Sd, 42, true, Rsp::R1, false, 0, 1, Tmo::A, ARG(1),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_clr_card_detect(h, c, 1); }, true},
    {"sdmmc_send_scr", Family::Sd, 51, true, Rsp::R1, true, 1, 3, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_scr(h, c, buf()); }, true},
    // MMC 4.x, selected and in the transfer state.
    {"sdmmc_send_op_cond", Family::Mmc, 1, false, Rsp::R3, false, 0, 1, Tmo::A, ARG(0x40FF0000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       uint32_t ocr;
       // CMD1 needs the idle state too. Here the caller puts bit 30 into the value itself, and
       // 0x40FF0000 goes out unchanged.
       sdmmc_go_idle(h, c);
       return sdmmc_send_op_cond(h, c, 0x40FF0000, &ocr);
     }, true},
    {"sdmmc_send_relative_addr", Family::Mmc, 3, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(0x00050000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_relative_addr(h, c, 5); }, false},
    {"sdmmc_switch", Family::Mmc, 6, false, Rsp::R1b, false, 0, 1, Tmo::A, ARG(0x03B90100),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_switch(h, c, 3, 185, 1, 0); }, true},
    {"sdmmc_send_ext_csd", Family::Mmc, 8, false, Rsp::R1, true, 1, 3, Tmo::A, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_send_ext_csd(h, c, buf()); }, true},
    {"sdmmc_bustest_write", Family::Mmc, 19, false, Rsp::R1, true, 1, 1, Tmo::T, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_bustest_write(h, c, buf(), 512); }, true},
    {"sdmmc_bustest_read", Family::Mmc, 14, false, Rsp::R1, true, 1, 1, Tmo::T, ARG(0),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       // CMD14 reads back the pattern that CMD19 sent, so the write has to come first.
       sdmmc_bustest_write(h, c, buf(), 512);
       return sdmmc_bustest_read(h, c, buf(), 512);
     }, true},
    {"sdmmc_set_block_count", Family::Mmc, 23, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(4),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_set_block_count(h, c, 4); }, true},
    {"sdmmc_erase_group_start", Family::Mmc, 35, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(0x1000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) { return sdmmc_erase_group_start(h, c, 0x1000); }, true},
    {"sdmmc_erase_group_end", Family::Mmc, 36, false, Rsp::R1, false, 0, 1, Tmo::A, ARG(0x2000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       sdmmc_erase_group_start(h, c, 0x1000);
       return sdmmc_erase_group_end(h, c, 0x2000);
     }, true},
    // SDIO card, selected.
    {"sdmmc_io_send_op_cond", Family::Sdio, 5, false, Rsp::R4, false, 0, 1, Tmo::A, ARG(0x00FF8000),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       SDMMC_IO_OCR io;
       return sdmmc_io_send_op_cond(h, c, 0x00FF8000, &io);
     }, true},
    {"sdmmc_io_rw_direct", Family::Sdio, 52, false, Rsp::R5, false, 0, 1, Tmo::A,
     ARG(0x80000000u | 1u << 28 | 1u << 27 | 0x1234u << 9 | 0x5A),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       // The expected argument is the write flag in bit 31, function 1 from bit 28, the raw flag
       // in bit 27, the address from bit 9 and the data byte: 0x80000000 + 0x10000000 + 0x08000000
       // + 0x00246800 + 0x5A = 0x9824685A.
       uint8_t out;
       return sdmmc_io_rw_direct(h, c, 1, 1, 1, 0x1234, 0x5A, &out);
     }, true},
    {"sdmmc_io_rw_extended", Family::Sdio, 53, false, Rsp::R5, true, 2, 3, Tmo::T,
     ARG(1u << 28 | 1u << 27 | 1u << 26 | 0x100u << 9 | 2),
     [](SDMMC_HOST* h, SDMMC_CARD* c) {
       uint8_t out;
       // Function 1's block size: 64 bytes.
       sdmmc_io_rw_direct(h, c, 1, 0, 0, 0x110, 64, &out);
       // The size is stored low byte first, 64 at 0x110 and 0 here. It has to agree with the 64
       // given to the transfer below, which moves 2 blocks, 128 bytes in all.
       sdmmc_io_rw_direct(h, c, 1, 0, 0, 0x111, 0, &out);
       return sdmmc_io_rw_extended(h, c, 0, 1, 1, 1, 0x100, 2, 64, buf());
     }, true},
};

// A fresh card of the family in slot 0, identified and set up.
void fresh() {
  SDMMC_HOST* h = host();
  SDMMC_CARD* c = card(0);
  // Faults go first: TriesWhenTheCardNeverAnswers leaves one armed at the end of a case, and it
  // could break the identification that follows.
  board().sd.card(0)->clear_faults();
  sdmmc_reset_card(h, c);
  ASSERT_EQ(sdmmc_init_card(h, c, -1, 0), 0);
}

// The SD family runs on a high-capacity card, which counts in sectors. That is why the rows expect
// the plain sector number, such as argument 5 for a read of sector 5.
sim::SdCardKind kind_of(Family f) {
  return f == Family::Sd ? SdCardKind::SdHc : f == Family::Mmc ? SdCardKind::Mmc4 : SdCardKind::Sdio;
}

// Runs `check` for every case of a family on one board.
void for_family(Family f, const std::function<void(const Case&)>& check) {
  run([&] {
    insert(0, make_card(kind_of(f), 64ull << 20));
    for (const Case& k : cases) {
      if (k.family != f) continue;
      SCOPED_TRACE(k.routine);
      fresh();
      // Cleared after fresh(), because the identification sends commands that cases look for, such
      // as CMD2 and CMD3. What `check` finds then comes from its own calls.
      tap().clear();
      board().sd.clear_trace();
      check(k);
    }
  });
}

// The routine's command as the driver wrote it: the last one with the case's index (the
// preparations of a case come first), an application command right after its CMD55.
const SdTap::Cmd* routine_cmd(const Case& k) {
  const SdTap::Cmd* found = nullptr;
  const auto& cmds = tap().cmds;
  for (size_t i = 0; i < cmds.size(); ++i) {
    // The command before tells CMD6 from ACMD6, and likewise 13 and 42, which the table holds in
    // both forms. The result points into the tap's own list, so it must be used before that list
    // is cleared or grows.
    const bool after55 = i > 0 && cmds[i - 1].index() == 55;
    if (cmds[i].index() == k.opcode && after55 == k.app) found = &cmds[i];
  }
  return found;
}

class Routines : public ::testing::TestWithParam<Family> {};

// Compares the driver's table with the cases in both directions: a routine without a case stops
// the loop, and the count at the end shows a case name that the driver does not have.
TEST(RoutineTable, EveryRoutineIsTabledOnceWithTheStandardsResponse) {
  std::set<std::string> names;
  for (const Case& c : cases) names.insert(c.routine);
  int n = 0;
  for (const SDMMC_ROUTINE* r = sdmmc_routines; r->name; ++r, ++n) {
    SCOPED_TRACE(r->name);
    // The first row of the name is taken. For sdmmc_send_relative_addr that is the SD one, and the
    // MMC row would pass as well, since R6 and R1 have the same register bits.
    const Case* k = nullptr;
    for (const Case& c : cases)
      if (std::string(c.routine) == r->name && !k) k = &c;
    ASSERT_NE(k, nullptr) << "no case for the routine";
    EXPECT_EQ(r->opcode, k->opcode);
    EXPECT_EQ(r->app != 0, k->app);
    EXPECT_EQ(sdmmc_rsp_bits(r->resp_type), reg_bits(k->std_rsp));
    EXPECT_EQ(r->retries, k->tries);
    EXPECT_EQ(r->timeout == SDMMC_TMO_T, k->tmo == Tmo::T);
  }
  // Compared with the distinct names, as a routine with rows in two families stands once in the
  // driver's table.
  EXPECT_EQ(n, static_cast<int>(names.size()));
}

// Looks at each command from two sides: the tap shows what the driver wrote to the controller, the
// trace what arrived at the card. Where `answers` is false the result is left unchecked, but the
// command itself must still be right.
TEST_P(Routines, CommandArgumentResponseAndDataAsTheCardSeesThem) {
  for_family(GetParam(), [](const Case& k) {
    const int r = k.call(host(), card(0));
    if (k.answers) {
      EXPECT_EQ(r, 0);
    }
    const SdTap::Cmd* c = routine_cmd(k);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rsp(), reg_bits(k.std_rsp)) << "response bits of CMD" << int(k.opcode);
    EXPECT_EQ(c->data(), k.data);
    EXPECT_EQ(c->arg, k.arg(card(0)));
    // The card's view: index, application command, argument, data phase.
    const sim::SdHost::TraceEntry* t = nullptr;
    // The last match is kept, so commands sent in preparation do not count. Commands the
    // controller issued by itself are left out.
    for (const auto& e : board().sd.trace())
      if (e.index == k.opcode && !e.automatic && e.app == k.app) t = &e;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->app, k.app);
    EXPECT_EQ(t->arg, k.arg(card(0)));
    EXPECT_EQ(t->data, k.data);
    if (k.data) {
      EXPECT_EQ(t->blocks, k.blocks);
    }
    if (k.answers) {
      // A command without a response cannot be marked as answered, so Rsp::None is let through.
      EXPECT_TRUE(t->answered || k.std_rsp == Rsp::None);
    }
    // A multi-block transfer ends with the controller's own stop.
    bool auto_stop = false;
    for (const auto& e : board().sd.trace()) auto_stop |= e.automatic;
    // Only the rows with CMD18 and CMD25 may show a stop. CMD53 moves two blocks as well but has
    // none, since its argument carries the block count.
    EXPECT_EQ(auto_stop, k.opcode == 18 || k.opcode == 25);
  });
}

TEST_P(Routines, TriesWhenTheCardNeverAnswers) {
  for_family(GetParam(), [](const Case& k) {
    if (k.std_rsp == Rsp::None) return;  // nothing to miss
    SdFault f;
    f.kind = SdFault::NoResponse;
    // For an application command the fault is bound to the ACMD number, so that its CMD55 is still
    // answered and can be counted below.
    f.opcode = k.app ? sim::SD_ACMD(k.opcode) : k.opcode;
    // With a count of 0 one injection has to hold through all tries of a routine, up to three
    // here.
    f.count = 0;
    // The fault goes by command number, so the other commands that a case sends in preparation are
    // still answered.
    auto run_case = [&] {
      board().sd.card(0)->inject(f);
      return k.call(host(), card(0));
    };
    // Preparations of the case are sent before the fault is armed.
    const int r = run_case();
    EXPECT_LT(r, 0);
    // For sdmmc_send_scr the card sees 55, 51, 55, 51, 55, 51 with each 51 unanswered, which gives
    // 3 for both counters. A driver that repeated the 51 alone would reach 3 and 1.
    unsigned sent = 0, app55 = 0;
    const auto& tr = board().sd.trace();
    for (size_t i = 0; i < tr.size(); ++i) {
      const auto& e = tr[i];
      if (e.index == k.opcode && e.app == k.app && !e.automatic && !e.answered) {
        ++sent;
        if (k.app && i > 0 && tr[i - 1].index == 55 && tr[i - 1].answered) ++app55;
      }
    }
    EXPECT_EQ(sent, k.tries);
    if (k.app) {
      EXPECT_EQ(app55, k.tries) << "every try of an application command follows its CMD55";
    }
  });
}

TEST_P(Routines, TimeOutOfTheWaitForTheController) {
  for_family(GetParam(), [](const Case& k) {
    // The two waits lie far enough apart that the accepted ranges, 40 to 43 ms and 130 to 133 ms,
    // show which one the routine used.
    constexpr uint32_t A = 40, T = 130;
    sdmmc_set_timeout(0, SDMMC_TMO_IDENT, A);
    sdmmc_set_timeout(0, SDMMC_TMO_XFER, T);
    // The routine's command reaches the controller once without anything coming back.
    tap().swallow(k.opcode, 1);
    k.call(host(), card(0));
    // Taken before anything else happens, because it ends the measured wait when the routine sends
    // nothing more.
    const sim::ns_t end = board().now();
    // The longer waits come back before the next case, whose fresh() would otherwise run under the
    // short ones.
    sdmmc_set_timeout(0, SDMMC_TMO_IDENT, 1000);
    sdmmc_set_timeout(0, SDMMC_TMO_XFER, 5000);
    const auto& cmds = tap().cmds;
    size_t i = 0;
    while (i < cmds.size() && !cmds[i].swallowed) ++i;
    ASSERT_LT(i, cmds.size());
    // Until the routine sent its next command, or returned.
    const sim::ns_t next = i + 1 < cmds.size() ? cmds[i + 1].at : end;
    // From the swallowed command to the next one, whether a repeat or a follow-up, or to the
    // return. A routine with three tries is thus measured over its first wait alone.
    const double waited_ms = double(next - cmds[i].at) / 1e6;
    const double want = k.tmo == Tmo::A ? A : T;
    EXPECT_GE(waited_ms, want);
    EXPECT_LT(waited_ms, want + 3);
  });
}

INSTANTIATE_TEST_SUITE_P(Families, Routines,
                         ::testing::Values(Family::Sd, Family::Mmc, Family::Sdio),
                         [](const auto& p) {
                           // These become part of the test names, where GoogleTest takes letters,
                           // digits and underscores only.
                           return p.param == Family::Sd    ? std::string("SdMemory")
                                  : p.param == Family::Mmc ? std::string("Mmc4")
                                                           : std::string("Sdio");
                         });

// ---- card status and SDIO flags ----

std::string cut31(const char* s) { return std::string(s).substr(0, 31); }

TEST(CardStatus, Bits31To13GiveMinus200ToMinus218WithTheirTextInTheRing) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64ull << 20), 0);
    for (int b = 31; b >= 13; --b) {
      SCOPED_TRACE(b);
      tap().status_bits(16, 1u << b);
      // Bit 31 gives -200, bit 19 gives -200 - 12 = -212 and bit 13 gives -218.
      const int want = -200 - (31 - b);
      EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), want);
      auto ring = ioerrs(3);
      // An empty ring has to end the test here, since the lines below read its first entry. Entry
      // 0 is the newest.
      ASSERT_FALSE(ring.empty());
      EXPECT_EQ(ring[0].code, want);
      ASSERT_NE(sdmmc_strerror(want), nullptr);
      EXPECT_EQ(std::string(ring[0].text), cut31(sdmmc_strerror(want)));
    }
    // The first set bit from the top wins.
    tap().status_bits(16, 1u << 26 | 1u << 19 | 1u << 13);
    // Bits 26, 19 and 13 stand for -205, -212 and -218; the highest bit decides.
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -205);
    // Bits below 13 (the state, ready-for-data, application command) are no errors.
    tap().status_bits(16, 0x1FFF);
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), 0);
  });
}

TEST(CardStatus, TextsOfTheTable) {
  EXPECT_STREQ(sdmmc_strerror(0), "No error.");
  EXPECT_STREQ(sdmmc_strerror(-13), "No card.");
  // The apostrophe is the single byte 0x92. The escape ends before the s, which is no hexadecimal
  // digit.
  EXPECT_STREQ(sdmmc_strerror(-200),
               "The command\x92s argument was out of the allowed range for this card.");
  EXPECT_STREQ(sdmmc_strerror(-214), "Resvered (17th bit)");
  EXPECT_STREQ(sdmmc_strerror(-301), "Allocate memory buffer failed.");
  // The SDIO flag codes have no text, which is why SdioResponseFlags expects an empty string in
  // the ring.
  EXPECT_EQ(sdmmc_strerror(-230), nullptr);
  EXPECT_EQ(sdmmc_strerror(-6), nullptr);
}

TEST(CardStatus, ErrorsTheCardItselfReports) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64ull << 20), 0);
    // The number of sectors is also the first sector number past the end, since counting starts at
    // 0.
    const uint32_t sectors = static_cast<uint32_t>(card(0)->capacity / 512);
    // An erase that starts beyond the last sector.
    EXPECT_EQ(sdmmc_erase_wr_blk_start(host(), card(0), sectors), -200);
    // A block length the card cannot take.
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 1024), -202);
    // An erase without its start and end.
    EXPECT_EQ(sdmmc_erase(host(), card(0)), -203);
    // A command the card cannot take now is flagged in the next response.
    EXPECT_EQ(sdmmc_all_send_cid(host(), card(0)), -1);
    // The block length is valid here. The -209 is bit 22, left over from the CMD2 that the card
    // did not take.
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -209);
    auto ring = ioerrs(3);
    // The five failures above, newest first; the code must have logged each of them once.
    ASSERT_EQ(ring.size(), 5u);
    EXPECT_EQ(ring[0].code, -209);
    EXPECT_EQ(ring[1].code, -1);
    EXPECT_EQ(ring[2].code, -203);
    EXPECT_EQ(ring[3].code, -202);
    EXPECT_EQ(ring[4].code, -200);
    EXPECT_EQ(std::string(ring[4].text), cut31(sdmmc_strerror(-200)));
  });
}

TEST(CardStatus, StatusThatCannotBeReadBackGivesMinus300) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::SdHc, 64ull << 20), 0);
    SdFault f;
    f.kind = SdFault::NoResponse;
    f.opcode = 16;
    board().sd.card(0)->inject(f);
    // A failing command with a status that can still be read back keeps its error.
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -1);
    // After a failed command the driver asks for the status with CMD13. With both commands silent,
    // -300 replaces the -1 seen above, and the trace shows that neither is repeated.
    f.opcode = 13;
    board().sd.card(0)->inject(f);
    f.opcode = 16;
    board().sd.card(0)->inject(f);
    board().sd.clear_trace();
    EXPECT_EQ(sdmmc_set_blocklen(host(), card(0), 512), -300);
    EXPECT_EQ(trace_words(), (std::vector<std::string>{"CMD16", "CMD13"}));
    EXPECT_EQ(ioerrs(3)[0].code, -300);
    EXPECT_EQ(std::string(ioerrs(3)[0].text), "Update SD/MMC status error");
  });
}

TEST(CardStatus, SdioResponseFlags) {
  run([] {
    ASSERT_EQ(ready(0, SdCardKind::Sdio, 0), 0);
    struct {
      uint32_t flag;
      int code;
    } const table[] = {{0x80, -230}, {0x40, -231}, {0x08, -232}, {0x02, -233}, {0x01, -234},
                       {0xC9, -230}, {0x30, 0}};
    for (const auto& t : table) {
      SCOPED_TRACE(t.flag);
      uint8_t out = 0;
      // The flags of an R5 response lie in its bits 15 to 8, hence the shift. 0xC9 holds four
      // errors and the top one, 0x80, decides; 0x30 is the card's state and no error.
      tap().status_bits(52, t.flag << 8);
      EXPECT_EQ(sdmmc_io_rw_direct(host(), card(0), 0, 0, 0, 0x00, 0, &out), t.code);
      if (t.code) {
        EXPECT_EQ(ioerrs(3)[0].code, t.code);
        EXPECT_STREQ(ioerrs(3)[0].text, "");
      }
    }
    uint8_t out = 0;
    // Nothing is planted here: the card model itself raises flag 0x02 for a function it does not
    // have.
    EXPECT_EQ(sdmmc_io_rw_direct(host(), card(0), 0, 7, 0, 0, 0, &out), -233) << "no function 7";
  });
}

}  // namespace
