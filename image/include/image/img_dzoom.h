// Digital zoom: the capture window moved over the sensor read-out one table row per video-input
// frame by the "Digital Zoom" task, the read-out switched where a row asks for it, the recorder
// told the new window and the statistics tiles refitted; AE, AWB and AF rest while it moves.
#pragma once
#include <cstdint>

// One row of a zoom table, as the sensor driver's configuration and the scan's table files hold
// it (little-endian, packed).
struct __attribute__((packed)) dzoom_step_t {
  uint16_t ratio;                           // x 1000 against the widest step
  uint16_t cap_w, cap_h, start_x, start_y;  // capture window inside the read-out
  uint8_t bayer;
  uint16_t col_start, row_start, col_size, row_size;  // sensor read-out window
  uint16_t blank_h, blank_v;                          // line and frame length of the read-out
  uint8_t binning, status;
  uint8_t readout;  // read-out mode: a change between two rows switches the sensor's read-out
};
static_assert(sizeof(dzoom_step_t) == 26);

inline constexpr unsigned DZOOM_MAX_ROWS = 41;
inline constexpr unsigned DZOOM_SOURCES = 13;  // sensor sources 1, 3..6, 8..14, 16

struct dzoom_table {
  uint16_t count;  // rows in use; 0: a source without zoom
  dzoom_step_t row[DZOOM_MAX_ROWS];
};

// The zoom configuration, copied from the sensor driver at initialisation and reset.
struct dzoom_config {
  uint16_t last, first;  // step indexes
  dzoom_table source[DZOOM_SOURCES];
  dzoom_table still;
};

// Message 63's record: direction 0 in, 1 out (others keep the step), speed 1..5 (others pace as
// 3), distance in steps.
struct img_dzoom_request {
  uint8_t direction, pad;
  uint16_t speed;
  uint32_t distance;
};
static_assert(sizeof(img_dzoom_request) == 8);

struct img_dzoom_report {
  uint8_t state, busy;
  uint16_t step;
};
static_assert(sizeof(img_dzoom_report) == 4);

// 0xB60008A2: word 0 the last step index with the maximum ratio above it, word 1 the record's next
// word.
int img_get_dzoom_info(uint32_t out[2]);
// 0xB60008A5.
int img_get_dzoom_status(img_dzoom_report* out);

// Messages 63, 64 and 65, in the image manager task.
int img_dzoom_start(const img_dzoom_request& r);
int img_dzoom_stop();
int img_dzoom_reset();
// The zoom record and tables for the current source (initialisation, reset, source change).
void img_dzoom_init();
// One video-input frame of the "Digital Zoom" task: a round of the four stages, then the end
// check that brings 3A back three frames after a move.
void img_dzoom_frame();
void img_dzoom_end();
// The scan's move to the next row: k steps from step 0, else one.
int img_dzoom_scan_move(uint32_t k);
// The scan's table in place of the current source's (its last step index the last row's); 0, or
// -1 without a source table or for more rows than a table holds.
int img_dzoom_load_table(const dzoom_step_t* rows, uint16_t n);
// Waits, without a time-out, for the move under way to end (3A back on); at once when none runs.
void img_dzoom_wait_done();

// The configuration in use (the scan loads its table into it) and the table of the current source
// (null when it has none).
dzoom_config& img_dzoom_config();
const dzoom_table* img_dzoom_table();
// The row of the current step: the still table for mode 4, else the video table; -1 without one.
int img_get_dzoom_step(uint8_t mode, dzoom_step_t* out);
// The current step's ratio to the first step in thousandths (0 without a table).
uint32_t img_dzoom_ratio();
// Windows of the current step's row: the capture window {start x, start y, width, height} of the
// still table (mode 4) or the video table, and the sensor's read-out window {col_start, row_start,
// col_size, row_size}; -1 without a table. The stabilisation table is never the one: this board's
// gyro information names no stabilisation input.
struct dzoom_window {
  uint16_t x, y, w, h;
};
int img_dzoom_capture_window(uint8_t mode, dzoom_window* out);
int img_dzoom_readout_window(dzoom_window* out);
// The bayer byte of the current step's row, still (mode 4) or video; -1 without a table.
int img_dzoom_bayer(uint8_t mode);

// 0xB60008A3 and 0xB60008A4 as the control runs them: the guards, then the post; the stop waits
// for the done flag, bounded a few frames beyond the longest step's drain.
int sensor_img_set_dzoom(const img_dzoom_request* r);
int sensor_img_stop_dzoom();
// Frames after a mode switch before a move is accepted.
inline constexpr uint32_t DZOOM_MODE_SETTLE_FRAMES = 5;
