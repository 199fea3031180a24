// The digital-zoom scan's records on the card: the status file (step count, current step, one
// state byte per step), the table file (raw zoom rows), the error file (frame-rate errors and
// dropped samples per step), the resume after a reset in a running step, and the listing of the
// tested table as C source with the measured errors. The scan reads counts from the card: every
// count is checked against the file's size and a table's capacity before it sizes anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "image/img_dzoom.h"

// The states of a step.
enum : uint8_t {
  DZS_UNTESTED = 0,
  DZS_ZOOM = 1,
  DZS_ZOOM_PASS = 2,
  DZS_ZOOM_FAIL = 3,
  DZS_ZOOM_HANG = 4,
  DZS_RECORD = 5,
  DZS_RECORD_PASS = 6,
  DZS_RECORD_FAIL = 7,
  DZS_RECORD_HANG = 8,
  DZS_VCAP = 9,
  DZS_VCAP_PASS = 10,
  DZS_VCAP_HANG = 11,
  DZS_STILL = 12,
  DZS_STILL_PASS = 13,
  DZS_STILL_HANG = 14,
  DZS_DSP_RESTART = 15,
};

struct dzscan_status {
  uint16_t n, c;  // steps, current step
  uint8_t state[DZOOM_MAX_ROWS];
};
inline constexpr size_t DZSCAN_STATUS_HEAD = 4;
inline constexpr size_t DZSCAN_STATUS_MAX = DZSCAN_STATUS_HEAD + DZOOM_MAX_ROWS;

struct dzscan_errors {
  uint16_t fr_error[DZOOM_MAX_ROWS + 1];
  uint32_t drop[DZOOM_MAX_ROWS + 1];
};
inline constexpr size_t DZSCAN_ERRORS_MAX = (DZOOM_MAX_ROWS + 1) * 6;

// 0, or -1 for a file shorter or longer than its count says, more steps than a table holds, or a
// current step past the last.
int dzscan_parse_status(std::span<const uint8_t> file, dzscan_status* out);
size_t dzscan_format_status(const dzscan_status& s, std::span<uint8_t> out);
// Exactly n rows; -1 otherwise.
int dzscan_parse_table(std::span<const uint8_t> file, uint16_t n, std::span<dzoom_step_t> rows);
// n + 1 16-bit counts, then n + 1 32-bit counts (a fresh file holds the first half only).
int dzscan_parse_errors(std::span<const uint8_t> file, uint16_t n, dzscan_errors* out);
size_t dzscan_format_errors(const dzscan_errors& e, uint16_t n, std::span<uint8_t> out);
// A step left in a running state was reset in it: marked hung, the current step after it. True
// when a step was marked.
bool dzscan_resume(dzscan_status& s);
// The table as C source, each row with its measured errors when `e` is given; the length written
// (the text cut at `out`'s size, always terminated).
size_t dzscan_listing(std::span<const dzoom_step_t> rows, const dzscan_errors* e,
                      std::span<char> out);

// What the scan asks of the application above the image pipeline. A missing hook leaves its part
// out: without `prepare` the scan runs on the live view as the caller set it up.
struct img_dzscan_hooks_t {
  // The display output, windows, recorder mode pair, frame-rate monitor and encoder set-up of
  // input mode v and output mode l, in that order; -1 for an input mode the board has none for.
  // The window ids are printed with each step.
  int (*prepare)(uint8_t v, uint8_t l, int* main_window, int* vout_window);
  // The application's recorder configuration (state, flags): 5 records, 1 back to live view, 4
  // captures.
  int32_t (*config)(uint32_t stm, uint32_t flag);
  // The encoder type of input mode v, its encoder configuration applied.
  int (*encoder)(uint8_t v, uint32_t type);
};
extern img_dzscan_hooks_t img_dzscan_hooks;

// 0xB60008F0 with {video-input mode v, output mode l, file set s}: the scan's files on drive D
// read and checked (a missing, short or oversized file: "status.bin or table.bin not exist!!!"
// and -1), a fresh run's error file made, a step left running by a reset marked hung, then the
// steps tested one by one under the hardware watchdog, both files saved after each; the chip is
// reset after a failed step and before each untested one, so that every step starts from a fresh
// boot and the command run again continues with it. A finished scan writes the listing of its
// table with the measured errors and answers 0.
int sensor_img_dzoom_scan(const uint8_t* rec);
