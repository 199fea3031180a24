// The digital-zoom scan application: one step of the step file on the card per boot, the chip
// reset after each, the results written back into the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t DZSCAN_STEPS_MAX = 255;

struct dzscan_step_t {
  uint8_t a, b, result;  // result: 0 not run, 1 the scan answered non-zero, 2 it answered 0
};
static_assert(sizeof(dzscan_step_t) == 3);

struct dzscan_steps_t {
  uint8_t n, k;  // steps, the next step
  dzscan_step_t step[DZSCAN_STEPS_MAX];
};

// The step file's header and records; -1 (with a line) for a file shorter than its header, a
// count whose records the file does not hold, or a next step past the count.
int dzscan_steps_parse(std::span<const uint8_t> file, dzscan_steps_t* out);
// Header and records as the file holds them; the length written.
size_t dzscan_steps_format(const dzscan_steps_t& s, std::span<uint8_t> out);

// The recorder's video source for the scan's input mode v while the recorder shows source `live`;
// 0 when the board has none for it.
uint8_t dzscan_source_of(uint8_t v, uint8_t live);

int app_dzscan(uint32_t msg, uint32_t p1, uint32_t p2);
int app_dzscan_start();
int app_dzscan_stop();
// The scan of one boot: the step file read, the next step run and the chip reset; returns when
// there is no file or no step left.
void app_dzscan_run();
void app_dzscan_install();
