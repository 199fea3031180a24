// The CAVLC results report command.
#include "dsp/dsp_cmd_cavlc.h"

#include <array>
#include <cstring>

#include "dsp_cmd_frame.h"

// Packs the per-slot bit counts and sizes of the first count slots into one report command, one
// array per quantity with the slot as index, then issues it with a trace table cut to the same
// count. A null state or a count outside 1 to CAVLC_RESULTS_MAX sets result -1 and issues nothing.
int dsp_cavlc_results_report_cmd(const cavlc_config_t* st, uint32_t count) {
  constexpr const dsp_cmd_info_t& row = dsp_cmd_row("dsp_cavlc_results_report_cmd", 0x4011);
  static_assert(row.size == sizeof(dsp_cavlc_results_report_cmd_t));
  if (!st || count < 1 || count > CAVLC_RESULTS_MAX) return dsp_cmd_set_result(-1);
  dsp_cavlc_results_report_cmd_t c;
  // Array entries from count upwards are not written below, so this is what makes them zero in the
  // command.
  std::memset(&c, 0, sizeof c);
  c.cmd_code = row.code;
  c.num_of_cavlc_results = static_cast<uint8_t>(count);
  for (uint32_t i = 0; i < count; i++) {
    c.cavlcBits_A[i] = st->slot_stats[i].bits_a;
    c.cavlcBits_B[i] = st->slot_stats[i].bits_b;
    c.cavlcBits_C[i] = st->slot_stats[i].bits_c;
    c.cavlcBits_D[i] = st->slot_stats[i].bits_d;
    c.totCavlcBits[i] = st->slot_sizes[i];
  }
  // The trace prints the results present only.
  using T = dsp_cavlc_results_report_cmd_t;
  const auto n = static_cast<uint8_t>(count);
  const std::array<dsp_cmd_field_t, 7> fields{{
      {"cmd_code", 0, 4},
      DSP_FIELD_DEC(T, num_of_cavlc_results),
      {"cavlcBits_A", offsetof(T, cavlcBits_A), 4, 0, 0, n, true},
      {"cavlcBits_B", offsetof(T, cavlcBits_B), 4, 0, 0, n, true},
      {"cavlcBits_C", offsetof(T, cavlcBits_C), 4, 0, 0, n, true},
      {"cavlcBits_D", offsetof(T, cavlcBits_D), 4, 0, 0, n, true},
      {"totCavlcBits", offsetof(T, totCavlcBits), 4, 0, 0, n, true},
  }};
  return dsp_cmd_issue(row, &c, fields);
}
