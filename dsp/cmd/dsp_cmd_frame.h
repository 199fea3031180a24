// What every builder shares: the description of a command's fields for its trace, and the frame
// that queues a built command by its table row, records the result and traces it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "dsp/dsp_cmd.h"
#include "dsp/dsp_map.h"

// One traced field: a unit of 1, 2 or 4 bytes at `offset`, or the bits [shift, shift + bits) of
// it; `count` consecutive units make an array, printed one line per element with its index.
struct dsp_cmd_field_t {
  const char* name;
  uint8_t offset;
  uint8_t unit;
  uint8_t shift = 0;
  uint8_t bits = 0;  // 0: the whole unit
  uint8_t count = 1;
  bool dec = false;  // dimensions and counts print with %d
  uint8_t first_index = 0;  // index printed for the first element of an array
};

// A whole member of a command record; DSP_FIELD_DEC for dimensions and counts; DSP_FIELD_BITS
// for a bit field of a member.
#define DSP_FIELD(T, m) dsp_cmd_field_t{#m, offsetof(T, m), sizeof(T::m)}
#define DSP_FIELD_DEC(T, m) dsp_cmd_field_t{#m, offsetof(T, m), sizeof(T::m), 0, 0, 1, true}
#define DSP_FIELD_BITS(T, m, name, shift, bits) \
  dsp_cmd_field_t{name, offsetof(T, m), sizeof(T::m), shift, bits}

// Steps 3 to 7 of every builder: prints the header when the command's switch is on, queues
// `size` bytes of `cmd` on the row's path, stores the result in last_result, prints the fields
// when queued and traced, and returns the result.
int dsp_cmd_issue(const dsp_cmd_info_t& row, const void* cmd,
                  std::span<const dsp_cmd_field_t> fields);
// Whether the row's switch traces it now.
bool dsp_cmd_traced(const dsp_cmd_info_t& row);
// Prints the fields of a built command as its trace does.
void dsp_cmd_print_fields(const void* cmd, std::span<const dsp_cmd_field_t> fields);
// Records a result that did not come from dsp_cmd_issue (a builder that refuses before queueing).
int dsp_cmd_set_result(int r);
// The builders' parameter buffer i as an ARM address; 0 when the buffers were never taken.
uint32_t dsp_cmd_buf(uint32_t i);
// The module record, for the builders of the no-delay area.
dsp_cmd_builder_state& dsp_cmd_state();
