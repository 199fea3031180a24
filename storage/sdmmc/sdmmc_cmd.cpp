// The command layer: the routine table, the common wrapper with its tries, stop and recovery,
// the card-status checks, the error texts and the I/O error records.
#include <cstring>
#include <iterator>
#include <utility>

#include "arch/dram.h"
#include "printk.h"
#include "sdmmc_priv.h"
#include "sysmem.h"

using namespace sdmmc;

namespace {

// One error code with the text that goes into its I/O error record.
struct ErrText {
  int code;
  const char* text;
};

// Searched linearly by sdmmc_strerror(). The entries from -200 down to -218 follow the card status
// bits from 31 down to 13, the same order in which status_error() counts, so the two must be
// changed together.
constexpr ErrText err_texts[] = {
    {0, "No error."},
    {-1, "Timeout in SD I/O."},
    {-2, "CRC error in SD I/O."},
    {-3, "Command failure in SD I/O."},
    {-4, "Invalid command/argument in SD I/O."},
    {-5, "Unusable card."},
    {-10, "Can't wait SD/MMC ISR and timeout in SD driver."},
    {-11, "Can't wait SD/MMC data line ready and timeout in SD driver."},
    {-12, "Can't wait SD/MMC command line ready and timeout in SD driver."},
    {-13, "No card."},
    {-200, "The command\x92s argument was out of the allowed range for this card."},
    {-201, "A misaligned address which did not match the block length was used in the command."},
    {-202, "The transferred block length is not allowed for this card"},
    {-203, "An error in the sequence of erase commands occurred."},
    {-204, "An invalid selection of write-blocks for erase occurred."},
    {-205, "When the host attempts to write to a protected block or to the temporary or permanent "
           "write protected card."},
    {-206, "The card is locked by the host."},
    {-207, "When a sequence or password error has been detected in lock/unlock card command."},
    {-208, "The CRC check of the previous command failed."},
    {-209, "Command not legal for the card state."},
    {-210, "Card internal ECC was applied but failed to correct the data."},
    {-211, "Internal card controller error."},
    {-212, "A general or an unknown error occurred during the operation."},
    {-213, "Reserved (18th bit)"},
    {-214, "Resvered (17th bit)"},
    {-215, "CSD over write error"},
    {-216, "When only partial address space was erased due to existing write protected blocks or "
           "the temporary or permanent write protected card was erased."},
    {-217, "The command has been executed without using the internal ECC."},
    {-218, "An erase sequence was cleared before executing because an out of erase sequence "
           "command was received."},
    {-300, "Update SD/MMC status error"},
    {-301, "Allocate memory buffer failed."},
};

// The position in the table is the response type, so a new type needs its entry at the matching
// index.
constexpr uint16_t rsp_bits_table[] = {0x00, 0x1A, 0x1B, 0x09, 0x02, 0x02, 0x1A, 0x1B, 0x1A, 0x1A};

}  // namespace

// A code without an entry yields null, and record() passes that on as it is.
const char* sdmmc_strerror(int code) {
  for (const ErrText& e : err_texts)
    if (e.code == code) return e.text;
  return nullptr;
}

// A type beyond the table gives 0 instead of reading past its end.
uint16_t sdmmc_rsp_bits(uint32_t type) {
  return type < std::size(rsp_bits_table) ? rsp_bits_table[type] : 0;
}

// Bits are numbered as in a 128-bit register whose top word is resp[0]: bits 127 to 96 lie in
// resp[0], bits 31 to 0 in resp[3]. For hi 39 and lo 8 the loop takes bits 7 to 0 of resp[2], then
// bits 31 to 8 of resp[3], which makes 32 bits. hi must not exceed 127, and a range wider than 32
// bits loses its upper end.
uint32_t sdmmc_resp_bits(const SDMMC_CMD* cmd, unsigned hi, unsigned lo) {
  uint32_t v = 0;
  for (unsigned b = hi + 1; b-- > lo;) v = v << 1 | ((cmd->resp[3 - b / 32] >> (b % 32)) & 1);
  return v;
}

// clang-format off
const SDMMC_ROUTINE sdmmc_routines[] = {
    // name                            op app type            tries timeout      status
    {"sdmmc_go_idle",                  0, 0, SDMMC_RSP_NONE, 1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_send_op_cond",             1, 0, SDMMC_RSP_R3,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_all_send_cid",             2, 0, SDMMC_RSP_R2,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_send_relative_addr",       3, 0, SDMMC_RSP_R6,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_set_dsr",                  4, 0, SDMMC_RSP_NONE, 1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_io_send_op_cond",          5, 0, SDMMC_RSP_R4,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_switch",                   6, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_switch_func",              6, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_A, SDMMC_ST_R1},
    {"sdmmc_select_card",              7, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_send_if_cond",             8, 0, SDMMC_RSP_R7,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_send_ext_csd",             8, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_A, SDMMC_ST_R1},
    {"sdmmc_send_csd",                 9, 0, SDMMC_RSP_R2,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_send_cid",                10, 0, SDMMC_RSP_R2,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_stop_transmission",       12, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_send_status",             13, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_R1},
    {"sdmmc_bustest_read",            14, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_go_inactive",             15, 0, SDMMC_RSP_NONE, 1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_set_blocklen",            16, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_R1},
    {"sdmmc_read_single",             17, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_read_multi",              18, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_bustest_write",           19, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_set_block_count",         23, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_write_single",            24, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_write_multi",             25, 0, SDMMC_RSP_R1,   3, SDMMC_TMO_T, SDMMC_ST_CMD13_ON_FAIL},
    {"sdmmc_program_csd",             27, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_R1},
    {"sdmmc_set_write_prot",          28, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_clr_write_prot",          29, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_send_write_prot",         30, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_T, SDMMC_ST_R1},
    {"sdmmc_erase_wr_blk_start",      32, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_erase_wr_blk_end",        33, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_erase_group_start",       35, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_erase_group_end",         36, 0, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_erase",                   38, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_lock_unlock",             42, 0, SDMMC_RSP_R1B,  1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_io_rw_direct",            52, 0, SDMMC_RSP_R5,   1, SDMMC_TMO_A, SDMMC_ST_R5},
    {"sdmmc_io_rw_extended",          53, 0, SDMMC_RSP_R5,   3, SDMMC_TMO_T, SDMMC_ST_R5},
    {"sdmmc_set_bus_width",            6, 1, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_sd_status",               13, 1, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_send_num_wr_blocks",      22, 1, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_set_wr_blk_erase_count",  23, 1, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13_ON_FAIL},
    {"sdmmc_app_send_op_cond",        41, 1, SDMMC_RSP_R3,   1, SDMMC_TMO_A, SDMMC_ST_NONE},
    {"sdmmc_set_clr_card_detect",     42, 1, SDMMC_RSP_R1,   1, SDMMC_TMO_A, SDMMC_ST_CMD13},
    {"sdmmc_send_scr",                51, 1, SDMMC_RSP_R1,   3, SDMMC_TMO_A, SDMMC_ST_R1},
    {nullptr, 0, 0, 0, 0, 0, 0},
};
// clang-format on

const SDMMC_ROUTINE* sdmmc_find_routine(const char* name) {
  // The row with the null name ends the walk. ROUTINE dereferences the result without a test, so
  // each name used there must match a row exactly.
  for (const SDMMC_ROUTINE* r = sdmmc_routines; r->name; ++r)
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

namespace {

// The routine of this source's table, by name (looked up once per routine).
#define ROUTINE(name)                                              \
  static const SDMMC_ROUTINE& rt = *sdmmc_find_routine(#name);

// The highest status bit, which status_error() tests first. sdmmc_read_multi() clears it after a
// read up to the end of the card.
constexpr uint32_t CARD_STATUS_OUT_OF_RANGE = 1u << 31;

// Maps the two timeout kinds of the table to the two timeout classes of sdmmc_get_timeout():
// SDMMC_TMO_T selects the transfer class, every other kind the identification class.
uint32_t timeout_of(const SDMMC_HOST* h, const SDMMC_CARD* c, uint8_t kind) {
  uint32_t ms = 0;
  sdmmc_get_timeout(sdmmc_slot_index(h, c), kind == SDMMC_TMO_T ? SDMMC_TMO_XFER : SDMMC_TMO_IDENT,
                    &ms);
  return ms;
}

// Built from the card record for each request, so bus_width and high_speed must describe how the
// card is set at that moment. A width other than 4 or 8 sets no width flag.
uint32_t data_flags(const SDMMC_CARD* c, bool write) {
  uint32_t f = write ? SDMMC_DATA_WRITE : 0;
  if (c->bus_width == 4) f |= SDMMC_DATA_4BIT;
  if (c->bus_width == 8) f |= SDMMC_DATA_8BIT;
  if (c->high_speed) f |= SDMMC_DATA_HS;
  return f;
}

// During probing a timeout is an ordinary answer, since a card stays silent on a command it does
// not know. Other errors are recorded even then.
void record(SDMMC_HOST* h, SDMMC_CARD* c, int err) {
  if (sdm.probing && err == SDMMC_ERR_TIMEOUT) return;
  scm_record_ioerr(sdmmc_drive_index(h, c), err, sdmmc_strerror(err));
}

// One command with `tries` tries and nothing recorded: the housekeeping commands of the
// routines (the stop after a failed transfer, the status read-back).
int plain(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t opcode, uint32_t arg, uint32_t type,
          SDMMC_CMD* out = nullptr) {
  // The request goes straight to the host and not through sdmmc_recovery(). That lets tries() and
  // finish() call this in the middle of error handling without starting another round of tries or
  // a re-initialisation.
  SDMMC_CMD cmd{};
  cmd.opcode = opcode;
  cmd.arg = arg;
  cmd.resp_type = type;
  cmd.retries = 1;
  cmd.timeout_ms = timeout_of(h, c, SDMMC_TMO_A);
  SDMMC_REQ req{&cmd, nullptr, nullptr};
  cmd.error = 0;
  h->request(h, c, &req);
  // Copied after a failure too, so the caller has to look at the returned error before using the
  // response.
  if (out) *out = cmd;
  return cmd.error;
}

// The card status read back with CMD13.
int read_status(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t* status) {
  SDMMC_CMD cmd{};
  int err = plain(h, c, 13, uint32_t{c->rca} << 16, SDMMC_RSP_R1, &cmd);
  // Bits 39 to 8 of a 48-bit R1 response are the 32-bit card status. On an error *status keeps its
  // old value.
  if (!err) *status = sdmmc_resp_bits(&cmd, 39, 8);
  return err;
}

// After a failed transfer the card may still be in its data, receive or bus-test state, where
// it refuses every command but a stop; the controller sends no automatic stop after an error.
// The stop goes only to a card in such a state: any other card would flag it as illegal in
// the response to the next command.
void stop_if_transferring(SDMMC_HOST* h, SDMMC_CARD* c) {
  uint32_t st = 0;
  if (read_status(h, c, &st) != 0) return;
  // The state is held in status bits 12 to 9. A status of 0xB00 gives 5, the data state, and a
  // stop is sent; 0x900 gives 4, the transfer state, where the card is already idle and no stop is
  // needed.
  const uint32_t state = (st >> 9) & 0xF;
  if (state == 5 || state == 6 || state == 9) plain(h, c, 12, 0, SDMMC_RSP_R1B);
}

// Tries of one request.
int tries(SDMMC_HOST* h, SDMMC_CARD* c, SDMMC_REQ* req, uint32_t n) {
  SDMMC_CMD* cmd = req->cmd;
  SDMMC_DATA* data = req->data;
  for (;;) {
    // The same records serve each try, so errors left by the previous one have to be cleared
    // first.
    cmd->error = 0;
    if (req->stop) req->stop->error = 0;
    if (data) data->error = 0;
    h->request(h, c, req);
    // A data error takes precedence over a command error.
    const int err = data && data->error ? data->error : cmd->error;
    if (err == 0) return 0;
    // This runs after the last failed try as well, so that the card accepts the status read-back
    // or re-initialisation that may follow. CMD53 is left out because I/O transfers are not ended
    // with CMD12.
    if (data && sdm.issued && cmd->opcode != 53) stop_if_transferring(h, c);
    if (--n == 0) return err;
  }
}

}  // namespace

// Sends the request with its tries and, if a data error remains, re-initialises the card and sends
// it again. Each re-initialisation is followed by one try, so a command with 3 retries whose data
// keeps failing is sent at most 3 + 3 = 6 times. Requests without data get their plain tries only.
int sdmmc_recovery(SDMMC_HOST* h, SDMMC_CARD* c, SDMMC_REQ* req) {
  SDMMC_CMD* cmd = req->cmd;
  if (cmd->retries < 1) cmd->retries = 1;
  int err = tries(h, c, req, cmd->retries);
  int reinits = 0;
  // Re-initialisation needs a data error, a positive c->format and a card that is still present. A
  // transfer that fails for its command alone is returned to the caller.
  while (err && req->data && req->data->error && c->format > 0 && reinits < 3 &&
         h->card_present(h, c)) {
    // The host's command and data logic is reset before the initialisation sends its first
    // command.
    h->reset_cmd_data(h);
    // The re-initialisation's own transfers must not recover in turn.
    const int32_t format = c->format;
    // A format that is not positive keeps the loop above from running in the nested calls that
    // sdmmc_init_card() leads to.
    c->format = -1;
    const int r = sdmmc_init_card(h, c, 1, 0);
    ++reinits;
    if (r) {
      printk("sdmmc recovery...fail(%d)", r);
      // The value stays negative after the return, so later requests do not try to recover this
      // card until the format is set anew. The caller gets the initialisation's error instead of
      // the transfer's.
      c->format = -2;
      return r;
    }
    printk("sdmmc recovery...success");
    // The format must be back before the next loop test, or a second re-initialisation could not
    // happen.
    c->format = format;
    ++sdm.recoveries;
    err = tries(h, c, req, 1);
  }
  return err;
}

namespace {

// The data phase of one command: `blocks` blocks of `blksz` bytes, with `write` meaning from host
// to card. exec() takes a null pointer for a command without data.
struct Xfer {
  void* buf;
  uint32_t blksz;
  uint32_t blocks;
  bool write;
};

// Sends a routine's command (an application command after its CMD55) with the routine's tries;
// `out` receives the command record.
int exec(SDMMC_HOST* h, SDMMC_CARD* c, const SDMMC_ROUTINE& r, uint32_t arg, const Xfer* x,
         SDMMC_CMD* out) {
  // The command, stop and data records live in this stack frame, and errors are read as soon as
  // h->request() returns. The host must therefore be done with them by then.
  SDMMC_CMD cmd{};
  cmd.opcode = r.opcode;
  cmd.arg = arg;
  cmd.resp_type = r.resp_type;
  cmd.timeout_ms = timeout_of(h, c, r.timeout);
  SDMMC_CMD stop{};
  stop.opcode = 12;
  stop.resp_type = SDMMC_RSP_R1B;
  SDMMC_DATA data{};
  SDMMC_REQ req{&cmd, nullptr, nullptr};
  if (x) {
    data.buf = x->buf;
    data.blksz = x->blksz;
    data.blocks = x->blocks;
    data.flags = data_flags(c, x->write);
    req.data = &data;
    // Only the multi-block commands CMD18 and CMD25 carry a stop, since their transfer is
    // open-ended for the card.
    if (r.opcode == 18 || r.opcode == 25) req.stop = &stop;
  }
  int err;
  if (!r.app) {
    cmd.retries = r.retries;
    err = sdmmc_recovery(h, c, &req);
    *out = cmd;
    return err;
  }
  // Each try of an application command needs its CMD55 first: without it the card takes the
  // index for a plain command.
  for (uint32_t n = r.retries ? r.retries : 1;; ) {
    SDMMC_CMD app{};
    app.opcode = 55;
    // Before ACMD41 the card has no address yet, so CMD55 goes out with 0. Otherwise the address
    // fills the upper half: 0x1234 becomes 0x12340000.
    app.arg = r.opcode == 41 ? 0 : uint32_t{c->rca} << 16;
    app.resp_type = SDMMC_RSP_R1;
    app.retries = 1;
    app.timeout_ms = timeout_of(h, c, SDMMC_TMO_A);
    SDMMC_REQ areq{&app, nullptr, nullptr};
    err = sdmmc_recovery(h, c, &areq);
    // A failed CMD55 ends the routine at once, whatever tries remain, and the caller receives the
    // record of CMD55 instead of that of the routine's command.
    if (err) {
      *out = app;
      return err;
    }
    // One try per round, because this loop does the counting: each new round starts again with
    // CMD55.
    cmd.retries = 1;
    err = sdmmc_recovery(h, c, &req);
    if (!err || --n == 0) break;
  }
  *out = cmd;
  return err;
}

// The highest set bit decides when several are set. With bit 23 set, 31 - 23 = 8, so the result is
// SDMMC_ERR_STATUS_BASE - 8. Bits 12 to 0, which include the card state, are not looked at.
int status_error(uint32_t st) {
  for (int b = 31; b >= 13; --b)
    if (st & (1u << b)) return SDMMC_ERR_STATUS_BASE - (31 - b);
  return 0;
}

// The tests run in order of priority, so 0x48 gives -231. The mask 0x30 is not tested: in an R5
// response it holds the card's I/O state, not an error.
int r5_error(uint32_t flags) {
  if (flags & 0x80) return -230;
  if (flags & 0x40) return -231;
  if (flags & 0x08) return -232;
  if (flags & 0x02) return -233;
  if (flags & 0x01) return -234;
  return 0;
}

// What every routine does after its command: the card status (from the response, from a
// CMD13, or the R5 flags), the error record, and the status check.
int finish(SDMMC_HOST* h, SDMMC_CARD* c, const SDMMC_ROUTINE& r, int err, const SDMMC_CMD& cmd,
           bool status_ready = false) {
  // Failures before the controller was reached (no card, suspended card) leave nothing to
  // read back.
  const bool reached = err != SDMMC_ERR_NO_CARD && err != SDMMC_ERR_UNUSABLE;
  // The status kind of the table row picks the source of c->status. SDMMC_ST_R1 and
  // SDMMC_ST_CMD13_ON_FAIL behave alike here: the response serves after a success, CMD13 after a
  // failure.
  switch (r.status) {
    case SDMMC_ST_R1:
    case SDMMC_ST_CMD13_ON_FAIL:
    case SDMMC_ST_CMD13:
      if (!err) {
        if (r.status == SDMMC_ST_CMD13) {
          // The status after the command has run (after its busy), with what the command's
          // own response reported: the card clears those bits once it has sent them.
          uint32_t st = 0;
          if (read_status(h, c, &st) == 0) c->status = st | sdmmc_resp_bits(&cmd, 39, 8);
          else err = SDMMC_ERR_STATUS;
        } else if (!status_ready) {
          // Skipped when the caller has already prepared c->status, as sdmmc_read_multi() does;
          // this would bring back the flag it removed.
          c->status = sdmmc_resp_bits(&cmd, 39, 8);
        }
      } else if (reached && r.opcode != 13) {
        // CMD13 itself is excluded above, as its failure would only be followed by the same
        // command. If the read-back fails too, SDMMC_ERR_STATUS replaces the first error.
        uint32_t st = 0;
        if (read_status(h, c, &st) == 0) c->status = st;
        else err = SDMMC_ERR_STATUS;
      }
      break;
    case SDMMC_ST_R5:
      // Only the 8 flag bits of the R5 response are kept, so c->status then has the layout
      // r5_error() expects and not that of a card status.
      if (!err) c->status = sdmmc_resp_bits(&cmd, 23, 16);
      break;
    default: break;
  }
  // A command error is recorded and returned before the status check, so a status bit cannot
  // replace it.
  if (err < 0) {
    record(h, c, err);
    return err;
  }
  // Such a routine leaves c->status unchanged, so checking it would judge an older command.
  if (r.status == SDMMC_ST_NONE) return 0;
  err = r.status == SDMMC_ST_R5 ? r5_error(c->status) : status_error(c->status);
  if (err) record(h, c, err);
  return err;
}

// A single-block buffer that crosses a DMA window is replaced by an aligned one from the
// cached heap.
class SingleBuf {
 public:
  SingleBuf(uint8_t* user, uint32_t len, uint32_t align) : user_(user), len_(len) {
    const uint32_t p = dram_phys(user);
    // The first and last byte lie in one window when their addresses differ only below the window
    // size, which must be a power of two. With a window of 0x1000, p = 0xFF0 and len = 0x20 end at
    // 0x100F; the XOR is 0x1FFF, a bit survives the mask, and the buffer is replaced. `align`
    // applies to the replacement only, and len must not be 0.
    if (((p ^ (p + len - 1)) & ~(SDQOV_DMA_WINDOW - 1)) == 0) {
      buf_ = user;
      return;
    }
    void* a = nullptr;
    // If the allocation fails, buf_ stays null, and the caller must test get() for it.
    if (get_align_buf(&a, &raw_, len, align, 1) == 0) buf_ = static_cast<uint8_t*>(a);
  }
  ~SingleBuf() {
    // raw_ is what the allocator has to get back; buf_ may be an aligned address inside it. It is
    // null when the caller's own buffer is used.
    if (raw_) rel_align_buf(raw_, 1);
  }
  // A copy would release raw_ a second time.
  SingleBuf(const SingleBuf&) = delete;
  SingleBuf& operator=(const SingleBuf&) = delete;
  uint8_t* get() const { return buf_; }
  void to_card() {
    if (buf_ && buf_ != user_) std::memcpy(buf_, user_, len_);
  }
  void to_user() {
    if (buf_ && buf_ != user_) std::memcpy(user_, buf_, len_);
  }

 private:
  uint8_t* user_;
  uint32_t len_;
  uint8_t* buf_ = nullptr;
  void* raw_ = nullptr;
};

// A routine without data.
int simple(SDMMC_HOST* h, SDMMC_CARD* c, const SDMMC_ROUTINE& r, uint32_t arg) {
  SDMMC_CMD cmd{};
  int err = exec(h, c, r, arg, nullptr, &cmd);
  return finish(h, c, r, err, cmd);
}

// A routine with a data phase into or out of `buf` (in DRAM).
int transfer(SDMMC_HOST* h, SDMMC_CARD* c, const SDMMC_ROUTINE& r, uint32_t arg, void* buf,
             uint32_t blksz, uint32_t blocks, bool write) {
  // The buffer is used as it is: unlike single(), nothing here checks whether it crosses a DMA
  // window.
  SDMMC_CMD cmd{};
  const Xfer x{buf, blksz, blocks, write};
  int err = exec(h, c, r, arg, &x, &cmd);
  return finish(h, c, r, err, cmd);
}

// A single-block routine, through an aligned buffer when the caller's crosses a window.
int single(SDMMC_HOST* h, SDMMC_CARD* c, const SDMMC_ROUTINE& r, uint32_t arg, uint8_t* buf,
           uint32_t len, uint32_t align, bool write, SDMMC_CMD* out = nullptr) {
  SingleBuf sb(buf, len, align);
  if (!sb.get()) {
    // No command has been sent, so the error is recorded directly and there is no status to read
    // back through finish().
    record(h, c, SDMMC_ERR_NOMEM);
    return SDMMC_ERR_NOMEM;
  }
  if (write) sb.to_card();
  SDMMC_CMD cmd{};
  const Xfer x{sb.get(), len, 1, write};
  int err = exec(h, c, r, arg, &x, &cmd);
  // The copy is made before the status check in finish(), so the caller may hold new data although
  // a status error is returned. After a failed command a replaced buffer leaves the caller's bytes
  // untouched.
  if (!err && !write) sb.to_user();
  if (out) *out = cmd;
  return finish(h, c, r, err, cmd);
}

void decode_cid(SDMMC_CARD* c, const SDMMC_CMD& cmd) {
  SDMMC_CID& d = c->cid;
  d.mid = static_cast<uint8_t>(sdmmc_resp_bits(&cmd, 127, 120));
  d.oid = static_cast<uint16_t>(sdmmc_resp_bits(&cmd, 119, 104));
  // Six bytes from bit 103 downwards: i = 0 takes bits 103 to 96, i = 5 takes bits 63 to 56. No
  // terminating null is added.
  for (unsigned i = 0; i < 6; ++i)
    d.pnm[i] = static_cast<uint8_t>(sdmmc_resp_bits(&cmd, 103 - 8 * i, 96 - 8 * i));
  d.psn = sdmmc_resp_bits(&cmd, 55, 24);
  d.year = static_cast<uint8_t>(sdmmc_resp_bits(&cmd, 19, 12));
  d.month = static_cast<uint8_t>(sdmmc_resp_bits(&cmd, 11, 8));
}

void decode_csd(SDMMC_CARD* c, const SDMMC_CMD& cmd) {
  SDMMC_CSD& d = c->csd;
  // Cuts the value to 8 bits, so wider fields such as ccc and c_size are read without it.
  auto b = [&](unsigned hi, unsigned lo) { return static_cast<uint8_t>(sdmmc_resp_bits(&cmd, hi, lo)); };
  // Clears the whole record first: the high-capacity branch sets no current limits and no
  // c_size_mult, which would otherwise keep values of an earlier decode.
  d = SDMMC_CSD{};
  d.csd_structure = b(127, 126);
  d.spec_vers = b(125, 122);
  d.taac = b(119, 112);
  d.nsac = b(111, 104);
  d.tran_speed = b(103, 96);
  d.ccc = static_cast<uint16_t>(sdmmc_resp_bits(&cmd, 95, 84));
  d.read_bl_len = b(83, 80);
  d.read_bl_partial = b(79, 79);
  d.write_blk_misalign = b(78, 78);
  d.read_blk_misalign = b(77, 77);
  d.dsr_imp = b(76, 76);
  // The layout is chosen by c->high_capacity and not by csd_structure, so that flag must be
  // settled before the CSD is read.
  if (c->high_capacity) {
    // All 22 bits: cards above 32 GiB describe their size with the upper six.
    d.c_size = sdmmc_resp_bits(&cmd, 69, 48);
  } else {
    d.c_size = sdmmc_resp_bits(&cmd, 73, 62);
    d.vdd_r_curr_min = b(61, 59);
    d.vdd_r_curr_max = b(58, 56);
    d.vdd_w_curr_min = b(55, 53);
    d.vdd_w_curr_max = b(52, 50);
    d.c_size_mult = b(49, 47);
  }
  d.erase_blk_en = b(46, 46);
  d.sector_size = b(45, 39);
  d.wp_grp_size = b(38, 32);
  d.wp_grp_enable = b(31, 31);
  d.r2w_factor = b(28, 26);
  d.write_bl_len = b(25, 22);
  d.write_bl_partial = b(21, 21);
  d.file_format_grp = b(15, 15);
  d.copy = b(14, 14);
  d.perm_write_protect = b(13, 13);
  d.tmp_write_protect = b(12, 12);
  d.file_format = b(11, 10);
}

}  // namespace

// ---- the routines ----

int sdmmc_go_idle(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_go_idle);
  int err = simple(h, c, rt, 0);
  // Both cards of the host lose their stored status, whichever card was passed and whether or not
  // the command succeeded.
  h->card[0].status = 0;
  h->card[1].status = 0;
  return err;
}

// Sends CMD1 once; repeating it until the card reports ready is left to the caller. *ocr_out is
// written only on success.
int sdmmc_send_op_cond(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t ocr, uint32_t* ocr_out) {
  ROUTINE(sdmmc_send_op_cond);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, ocr, nullptr, &cmd);
  if (!err && ocr_out) *ocr_out = sdmmc_resp_bits(&cmd, 39, 8);
  return finish(h, c, rt, err, cmd);
}

int sdmmc_all_send_cid(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_all_send_cid);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, 0, nullptr, &cmd);
  if (!err) decode_cid(c, cmd);
  return finish(h, c, rt, err, cmd);
}

int sdmmc_send_relative_addr(SDMMC_HOST* h, SDMMC_CARD* c, uint16_t rca) {
  ROUTINE(sdmmc_send_relative_addr);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, uint32_t{rca} << 16, nullptr, &cmd);
  // With a non-zero rca the host assigns the address, as for MMC. With 0 an SD card chooses its
  // own and returns it in the upper half of the response: 0x12340500 gives 0x1234. Later commands
  // such as CMD13 address the card by this value.
  if (!err) c->rca = rca ? rca : static_cast<uint16_t>(sdmmc_resp_bits(&cmd, 39, 24));
  return finish(h, c, rt, err, cmd);
}

int sdmmc_set_dsr(SDMMC_HOST* h, SDMMC_CARD* c, uint16_t dsr) {
  ROUTINE(sdmmc_set_dsr);
  return simple(h, c, rt, uint32_t{dsr} << 16);
}

int sdmmc_io_send_op_cond(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t ocr, SDMMC_IO_OCR* out) {
  ROUTINE(sdmmc_io_send_op_cond);
  SDMMC_CMD cmd{};
  // Only the 24 voltage bits are sent; anything above them is dropped.
  int err = exec(h, c, rt, ocr & 0xFFFFFF, nullptr, &cmd);
  if (!err && out) {
    out->ready = sdmmc_resp_bits(&cmd, 39, 39);
    out->functions = sdmmc_resp_bits(&cmd, 38, 36);
    out->mem_present = sdmmc_resp_bits(&cmd, 35, 35);
    out->ocr = sdmmc_resp_bits(&cmd, 31, 8);
  }
  return finish(h, c, rt, err, cmd);
}

int sdmmc_switch(SDMMC_HOST* h, SDMMC_CARD* c, uint8_t access, uint8_t index, uint8_t value,
                 uint8_t cmd_set) {
  ROUTINE(sdmmc_switch);
  // Access mode 3, index 0xB9, value 1 and command set 0 give the argument 0x03B90100.
  return simple(h, c, rt,
                uint32_t{access} << 24 | uint32_t{index} << 16 | uint32_t{value} << 8 |
                    (cmd_set & 7u));
}

int sdmmc_switch_func(SDMMC_HOST* h, SDMMC_CARD* c, int mode, uint8_t group1, uint8_t group2,
                      uint8_t* status) {
  ROUTINE(sdmmc_switch_func);
  // Bit 31 selects switching instead of a mere check. Function groups 3 to 6 are set to 0xF, which
  // means no change; a caller passes 0xF to leave group 1 or 2 alone. Mode 1, group1 1 and group2
  // 0xF give 0x80FFFFF1.
  const uint32_t arg = uint32_t(mode ? 1 : 0) << 31 | 0x00FFFF00u | (group2 & 0xFu) << 4 |
                       (group1 & 0xFu);
  int err = single(h, c, rt, arg, status, 64, 8, false);
  if (!err) {
    // The 16-bit fields (maximum current, support and busy of each group) in host order.
    auto swap = [&](unsigned from, unsigned to) {
      // The card sends the high byte first, so each pair is exchanged in place. Bytes 14 to 17,
      // between the two ranges, hold packed function codes and stay as they are. After any error
      // nothing is swapped.
      for (unsigned i = from; i + 1 <= to; i += 2) std::swap(status[i], status[i + 1]);
    };
    swap(0, 13);
    swap(18, 29);
  }
  return err;
}

int sdmmc_select_card(SDMMC_HOST* h, SDMMC_CARD* c, uint16_t rca) {
  ROUTINE(sdmmc_select_card);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, uint32_t{rca} << 16, nullptr, &cmd);
  // Remembers which card is selected; an rca of 0 deselects the card.
  if (!err) h->rca = rca;
  return finish(h, c, rt, err, cmd);
}

int sdmmc_send_if_cond(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_send_if_cond);
  SDMMC_CMD cmd{};
  // The argument holds the voltage range 1 in bits 11 to 8 and the check pattern 0xAA below. A
  // version 2 card echoes both, and they appear 8 bits higher in the response, at 19 to 16 and 15
  // to 8.
  int err = exec(h, c, rt, 0x1AA, nullptr, &cmd);
  if (!err) {
    if (sdmmc_resp_bits(&cmd, 19, 16) == 1 && sdmmc_resp_bits(&cmd, 15, 8) == 0xAA) {
      c->sd_v2 = 1;
    } else {
      c->sd_v2 = 0;
      // A wrong echo counts as a failure even though the command itself succeeded. If the card
      // does not answer at all, sd_v2 keeps its former value.
      err = SDMMC_ERR_UNUSABLE;
    }
  }
  return finish(h, c, rt, err, cmd);
}

// Shares opcode 8 with sdmmc_send_if_cond(): MMC cards answer it with a 512-byte block. The buffer
// must have room for all of it.
int sdmmc_send_ext_csd(SDMMC_HOST* h, SDMMC_CARD* c, uint8_t* buf512) {
  ROUTINE(sdmmc_send_ext_csd);
  return transfer(h, c, rt, 0, buf512, 512, 1, false);
}

// A card accepts CMD9 only in standby, so this has to run before the card is selected.
int sdmmc_send_csd(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_send_csd);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, uint32_t{c->rca} << 16, nullptr, &cmd);
  if (!err) decode_csd(c, cmd);
  return finish(h, c, rt, err, cmd);
}

int sdmmc_send_cid(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_send_cid);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, uint32_t{c->rca} << 16, nullptr, &cmd);
  if (!err) decode_cid(c, cmd);
  return finish(h, c, rt, err, cmd);
}

int sdmmc_stop_transmission(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_stop_transmission);
  return simple(h, c, rt, 0);
}

int sdmmc_send_status(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t* status) {
  ROUTINE(sdmmc_send_status);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, uint32_t{c->rca} << 16, nullptr, &cmd);
  // Stored before the check in finish(), so the caller sees the status even when an error bit in
  // it makes the routine fail.
  if (!err && status) *status = sdmmc_resp_bits(&cmd, 39, 8);
  return finish(h, c, rt, err, cmd);
}

int sdmmc_bustest_read(SDMMC_HOST* h, SDMMC_CARD* c, uint8_t* buf, uint32_t len) {
  ROUTINE(sdmmc_bustest_read);
  return transfer(h, c, rt, 0, buf, len, 1, false);
}

int sdmmc_go_inactive(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_go_inactive);
  return simple(h, c, rt, uint32_t{c->rca} << 16);
}

int sdmmc_set_blocklen(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t len) {
  ROUTINE(sdmmc_set_blocklen);
  return simple(h, c, rt, len);
}

int sdmmc_read_single(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr, uint8_t* buf) {
  ROUTINE(sdmmc_read_single);
  return single(h, c, rt, addr, buf, 512, 512, false);
}

int sdmmc_read_multi(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr, uint8_t* buf, uint32_t count) {
  ROUTINE(sdmmc_read_multi);
  SDMMC_CMD cmd{};
  const Xfer x{buf, 512, count, false};
  int err = exec(h, c, rt, addr, &x, &cmd);
  bool status_ready = false;
  if (!err) {
    // Set here so that the flag can be removed below; status_ready then tells finish() to keep
    // this value.
    c->status = sdmmc_resp_bits(&cmd, 39, 8);
    // A read that ends at the card's last sector makes the card flag out-of-range after the
    // automatic stop: read that status away and drop the flag.
    const uint64_t sector = c->block_addr ? addr : addr / 512;
    // Capacity is in bytes, while addr is in sectors or bytes depending on block_addr. On a 1 GiB
    // card with 2097152 sectors, 8 sectors read from 2097144 meet the condition. The 64-bit sum
    // cannot wrap.
    if (sector + count == c->capacity / 512) {
      uint32_t st = 0;
      if (read_status(h, c, &st) == 0) c->status = st;
      // Dropped even if the read-back failed, since CMD18's own response is then still in
      // c->status.
      c->status &= ~CARD_STATUS_OUT_OF_RANGE;
    }
    status_ready = true;
  }
  return finish(h, c, rt, err, cmd, status_ready);
}

// CMD19 takes an MMC card into its bus-test state, and sdmmc_bustest_read() is the step that
// fetches the answer and ends it.
int sdmmc_bustest_write(SDMMC_HOST* h, SDMMC_CARD* c, uint8_t* buf, uint32_t len) {
  ROUTINE(sdmmc_bustest_write);
  return transfer(h, c, rt, 0, buf, len, 1, true);
}

// The count applies to the multi-block command that follows directly.
int sdmmc_set_block_count(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t count) {
  ROUTINE(sdmmc_set_block_count);
  return simple(h, c, rt, count);
}

int sdmmc_write_single(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr, uint8_t* buf) {
  ROUTINE(sdmmc_write_single);
  return single(h, c, rt, addr, buf, 512, 512, true);
}

// After a success c->status is the response to CMD25, which the card sent before the data; CMD13
// is used only after a failure.
int sdmmc_write_multi(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr, uint8_t* buf, uint32_t count) {
  ROUTINE(sdmmc_write_multi);
  return transfer(h, c, rt, addr, buf, 512, count, true);
}

int sdmmc_program_csd(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_program_csd);
  return simple(h, c, rt, 0);
}

int sdmmc_set_write_prot(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_set_write_prot);
  return simple(h, c, rt, addr);
}

int sdmmc_clr_write_prot(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_clr_write_prot);
  return simple(h, c, rt, addr);
}

// The four bytes stay in the order the card sent them, without the swap that sdmmc_switch_func()
// makes.
int sdmmc_send_write_prot(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr, uint8_t* buf4) {
  ROUTINE(sdmmc_send_write_prot);
  return single(h, c, rt, addr, buf4, 4, 8, false);
}

// The card expects start, end and sdmmc_erase() in this order and reports a sequence error
// otherwise.
int sdmmc_erase_wr_blk_start(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_erase_wr_blk_start);
  return simple(h, c, rt, addr);
}

int sdmmc_erase_wr_blk_end(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_erase_wr_blk_end);
  return simple(h, c, rt, addr);
}

// The MMC counterpart of the pair above, which selects whole erase groups; the order of calls is
// the same.
int sdmmc_erase_group_start(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_erase_group_start);
  return simple(h, c, rt, addr);
}

int sdmmc_erase_group_end(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t addr) {
  ROUTINE(sdmmc_erase_group_end);
  return simple(h, c, rt, addr);
}

int sdmmc_erase(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_erase);
  return simple(h, c, rt, 0);
}

int sdmmc_lock_unlock(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_lock_unlock);
  return simple(h, c, rt, 0);
}

int sdmmc_io_rw_direct(SDMMC_HOST* h, SDMMC_CARD* c, int write, unsigned fn, int raw,
                       uint32_t addr, uint8_t data, uint8_t* out) {
  ROUTINE(sdmmc_io_rw_direct);
  // A write of 0x20 to address 0x10 of function 1 without raw gives 0x90002020. The address is cut
  // to 17 bits.
  const uint32_t arg = uint32_t(write ? 1 : 0) << 31 | (fn & 7u) << 28 | uint32_t(raw ? 1 : 0) << 27 |
                       (addr & 0x1FFFFu) << 9 | data;
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, arg, nullptr, &cmd);
  // The data byte of the response: the register's content for a read or for a write with raw set.
  if (!err && out) *out = static_cast<uint8_t>(sdmmc_resp_bits(&cmd, 15, 8));
  return finish(h, c, rt, err, cmd);
}

int sdmmc_io_rw_extended(SDMMC_HOST* h, SDMMC_CARD* c, int write, unsigned fn, int block,
                         int incrementing, uint32_t addr, uint32_t count, uint32_t blksz,
                         uint8_t* buf) {
  ROUTINE(sdmmc_io_rw_extended);
  // The count field has 9 bits. In byte mode 512 becomes 0, which the card takes as 512. In block
  // mode the count must stay below 512, or the field no longer agrees with the blocks given to
  // transfer().
  const uint32_t arg = uint32_t(write ? 1 : 0) << 31 | (fn & 7u) << 28 | uint32_t(block ? 1 : 0) << 27 |
                       uint32_t(incrementing ? 1 : 0) << 26 | (addr & 0x1FFFFu) << 9 |
                       (count & 0x1FFu);
  // Block mode moves `count` blocks of `blksz` bytes; byte mode moves one block of `count` bytes
  // and ignores blksz.
  return transfer(h, c, rt, arg, buf, block ? blksz : count, block ? count : 1, write != 0);
}

// Changes the card's side only. c->bus_width, from which data_flags() sets up the host's
// transfers, has to be updated by the caller.
int sdmmc_set_bus_width(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t width_code) {
  ROUTINE(sdmmc_set_bus_width);
  return simple(h, c, rt, width_code);
}

int sdmmc_sd_status(SDMMC_HOST* h, SDMMC_CARD* c) {
  ROUTINE(sdmmc_sd_status);
  return simple(h, c, rt, 0);
}

int sdmmc_send_num_wr_blocks(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t arg) {
  ROUTINE(sdmmc_send_num_wr_blocks);
  return simple(h, c, rt, arg);
}

// Tells the card how many blocks to erase in advance for the multi-block write that follows.
int sdmmc_set_wr_blk_erase_count(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t count) {
  ROUTINE(sdmmc_set_wr_blk_erase_count);
  return simple(h, c, rt, count);
}

int sdmmc_app_send_op_cond(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t ocr, int hcs,
                           uint32_t* ocr_out) {
  ROUTINE(sdmmc_app_send_op_cond);
  SDMMC_CMD cmd{};
  int err = exec(h, c, rt, ocr | uint32_t(hcs ? 1 : 0) << 30, nullptr, &cmd);
  if (!err) {
    if (ocr_out) *ocr_out = sdmmc_resp_bits(&cmd, 39, 8);
    // Bit 38 of the response is bit 30 of the OCR, the capacity flag. It is valid only once the
    // card reports ready in bit 31, so the value from the last repeated call counts. decode_csd()
    // depends on it.
    c->high_capacity = sdmmc_resp_bits(&cmd, 38, 38);
  }
  return finish(h, c, rt, err, cmd);
}

int sdmmc_set_clr_card_detect(SDMMC_HOST* h, SDMMC_CARD* c, int connect) {
  ROUTINE(sdmmc_set_clr_card_detect);
  // Only the exact value 1 connects the card-detect resistor; any other value, even a non-zero
  // one, disconnects it.
  return simple(h, c, rt, connect == 1 ? 1 : 0);
}

// The 8 bytes are left in the order the card sent them, and the buffer goes to the host directly.
int sdmmc_send_scr(SDMMC_HOST* h, SDMMC_CARD* c, uint8_t* buf8) {
  ROUTINE(sdmmc_send_scr);
  return transfer(h, c, rt, 0, buf8, 8, 1, false);
}
