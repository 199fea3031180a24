// The CAVLC results report 0x4011: the bits the ARM's CAVLC coding produced per picture of a
// batch, per macroblock category and in total, for the DSP's rate control.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dsp/cavlc.h"

struct dsp_cavlc_results_report_cmd_t {  // 0x4011
  uint32_t cmd_code;
  uint8_t num_of_cavlc_results;
  uint8_t reserved[3];
  uint32_t cavlcBits_A[CAVLC_RESULTS_MAX];
  uint32_t cavlcBits_B[CAVLC_RESULTS_MAX];
  uint32_t cavlcBits_C[CAVLC_RESULTS_MAX];
  uint32_t cavlcBits_D[CAVLC_RESULTS_MAX];
  uint32_t totCavlcBits[CAVLC_RESULTS_MAX];
};
static_assert(sizeof(dsp_cavlc_results_report_cmd_t) == 128);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, num_of_cavlc_results) == 4);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, cavlcBits_A) == 8);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, cavlcBits_B) == 32);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, cavlcBits_C) == 56);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, cavlcBits_D) == 80);
static_assert(offsetof(dsp_cavlc_results_report_cmd_t, totCavlcBits) == 104);

// Reports results 0 .. count - 1 of the coder state (count 1 to 6; anything else is refused).
int dsp_cavlc_results_report_cmd(const cavlc_config_t* st, uint32_t count);
