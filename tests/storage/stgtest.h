// Test support of the storage layer: stand-ins for the modules the storage layer calls (the SD
// host and block driver, the NAND host with its translation layer, the file API), drives for the
// card manager that record their calls, a recorder of card events, and the scenario player.
// Every stand-in notes its calls in one log with the time in ms since the test's mark.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel.h"
#include "ktest.h"
#include "scm.h"
#include "stg_links.h"
#include "stk.h"

namespace stgtest {

// Runs `body` on a board as ktest::run does, and fails the test unless the body ran to its end
// (a halted or stalled board would otherwise skip the body's checks).
ktest::Result run(std::function<void()> body, sim::ns_t limit = 120 * sim::NS_PER_S);

// ---- the call log ----
// The time origin of the notes.
void mark();
uint64_t since_mark_ms();
// Appends "what@ms" (or "what" without time) to the log.
void note(const std::string& what, bool with_time = true);
std::string log();
void clear_log();

// ---- the SD host stand-in: drives 3 (slot 0) and 11 (slot 1) ----
struct FakeSd {
  // The socket: slot 0 reads the board's card-detect switch on GPIO 67 when `follow_switch` is
  // set.
  bool socket[2] = {false, false};
  bool follow_switch = false;
  // The card record.
  bool stored[2] = {false, false};
  int format[2] = {0, 0};
  int init_result[2] = {0, 0};
  uint64_t capacity[2] = {0, 0};
  // Transfers: results, and the data a read returns (byte = sector number's low byte + offset).
  int read_result = 0;
  int write_result = 0;
  bool log_transfers = true;
  std::vector<std::string> writes;  // "first+count"
  int nonzero_writes = 0;           // writes whose data held a byte other than 0
};
FakeSd& sd();
int slot_of(int index);

// ---- the NAND stand-in ----
struct FakeNand {
  int state = -1;  // -1 no host, else STG_NAND_PRESENT | STG_NAND_ERROR
  int format = 0;
  int init_result = 0;
  int deinit_result = 0;
};
FakeNand& nand();

// ---- the file API stand-in: files in host memory ----
struct FakeFs {
  std::map<std::string, std::vector<uint8_t>> files;
  int fstype = 1;
  int format_result = 0;
  bool fail_open = false;
  // The n-th fwrite (from 1) writes nothing; 0 for none.
  int fail_write_at = 0;
  // fread hands back at most this many bytes in all; -1 for no limit.
  int64_t read_limit = -1;
  int writes = 0;
  int open_files = 0;
};
FakeFs& fs();

// Which stand-ins the links point at.
enum Links : unsigned { LINK_SD = 1, LINK_NAND = 2, LINK_FS = 4, LINK_ALL = 7 };
void install(unsigned which);

// What the firmware's first configuration routine and the main task do before storage starts,
// the stand-ins reset and installed, the log cleared and marked.
void start(unsigned links = LINK_ALL);

// ---- drives that record their calls ----
struct FakeDrive {
  STG_DRIVE drv{};
  SCM_CARD_INFO info{};
  int info_result = 0;
  int suspend_result = 0;
  uint8_t boot[512] = {};
  // What fsi_flush posts to the flusher: the cached FSInfo sector.
  STK_WRITE_REQ req{};
  uint8_t fsinfo[512] = {};
};
// A drive for index 0, 3 or 11 with every operation, or only get_info when `minimal`.
STG_DRIVE* fake_drive(int index, bool minimal = false);
FakeDrive& drive_state(int index);

// ---- card events ----
// Registers a handler that notes "ev slot:event".
void record_events();

// ---- scenario ----
// Schedules the scenario's entries from now (its times relative to this moment).
void play(const std::string& scenario);

// Sleeps in steps until the kernel time is at least `ms` after the mark.
void sleep_until(uint64_t ms);

}  // namespace stgtest
