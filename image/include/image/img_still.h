// Still capture sequencing: the per-frame sequence of a still photo (the sensor's still read-out,
// the still settings and exposure of each shot, the video-input window, the strobe, the capture
// request to the recorder and the close on the DSP's done status), its set-up with the "Snapshot"
// task that times the exposures of mechanical-shutter sensors, and the pre-flash.
#pragma once
#include <cstdint>

#include "image/img_types.h"
#include "kernel.h"

// The state the sequence keeps across the frames of a capture (read by the console and tests).
struct img_still_snap {
  uint8_t running;  // the "Snapshot" task loops while 1
  ID flag, task;
  uint8_t flash_arm;
  uint32_t events, vsync_diff, exposure_start, exposure_end;
  uint8_t strobe_enable, strobe_one;
  uint16_t strobe_start, strobe_width;
  uint8_t status[4];  // 0 from a capture's start, 1 at its end
  uint8_t flash_present, flash_pin, flash_trigger;
  uint8_t shutter_present, shutter_pin, shutter_trigger;
  uint8_t count, remaining;  // the shots of the capture, those still to take
  uint8_t mshutter;          // 1: this capture closes the mechanical shutter itself
  uint8_t start_flag;        // 2 or 3: how the exposure start was programmed
  uint32_t start_ms;
  uint8_t preflash_state;
  uint16_t pulse_length;  // the pre-flash pulse, in hundreds of busy-loop passes
};
const img_still_snap& img_still_state();

// Slot 2 of the 3A callback table: the event flag and the "Snapshot" task, the strobe and
// mechanical-shutter pins.
int img_snapshot_init();
// Slot 3: one VDSP frame of a still capture; 1 once the capture is closed.
uint8_t img_still_capture_step(img_state* st, aaa_result* res);
// One VDSP frame of the pre-flash (pipeline mode 3).
void img_preflash_step();
// The exposure timing of the mechanical-shutter sequences.
void img_mshutter_timing();
// The pre-flash step byte (1 starts the pre-flash; 6 once its pulse was metered) and the AE tiles
// it metered, which stand for the DSP's statistics while the pipeline is in pre-flash.
uint8_t& img_preflash_state();
const aaa_stat_block& img_preflash_stat();
