// The image buffers set up once at start-up, the raw encode run from still mode, the raw-capture
// poll the still sequences use, the recorder capture parameter, the read-out window and the
// console dump of the AE statistics.
#pragma once
#include <cstdint>

#include "image/img_types.h"
#include "kernel.h"

// Statistics grid of a read-out for 64-pixel tiles, and its two halvings.
struct img_vignette_grid {
  uint16_t cols, rows;
};
// Level 0: width / 64 + 1 (+1 for a part tile); each further level ((n + 1) / 2 + 1).
img_vignette_grid img_vignette_grid_of(uint32_t w, uint32_t h, int level);

// Image buffer set-up (the image manager's initialisation): unity vignette tables, the grids of
// the sensor's full read-out, the calibration record with the two green channels swapped, the
// sensor's bayer and binning bytes and the mode windows.
void img_alloc_aaa_stat_buf();
// The three calibration levels' tables of one channel (R, Gr, Gb, B); null when none.
uint8_t* img_vignette_level(int level, int channel);
img_vignette_grid img_vignette_level_grid(int level);
// Calibration record address of level `level`, slot `slot` (channel order 0, 2, 1, 3).
uint32_t img_vignette_cal_addr(int level, int slot);

// Message 86: the calibrated tables of `cfg` (its columns x rows, one byte per tile) as the level
// of the descriptor's read-out mode, the smaller levels averaged from them; -1 for an unknown mode.
int img_load_vignette_cal(const uint8_t cfg[24], const uint8_t desc[17]);
img_vignette_grid img_vignette_cal_grid(int level);
// The calibrated tables cut for the capture windows: the level and the DSP tile size chosen by the
// window's read-out mode and width (height for still) and the levels available, the columns and
// rows from the window's origin against the calibration's, flipped by the sensor's flip word, into
// the video and still records and their DSP tables. -1 before the buffers exist.
int img_extract_vignette();
// The vignette window of a mode (IMG_MODE_STILL the sensor's full read-out, else the capture
// window of the current read-out) in the calibration descriptor's 17-byte layout.
void img_vignette_window(uint8_t mode, uint8_t out[17]);
// Selects the sensor read-out the record's byte 4 names (a column of the read-out table; -1 for
// none); with calibrated and active vignette data on a sensor source the tables are cut again.
int img_set_sensor_readout(const uint8_t* rec);
// Direction 0: compact columns x rows tables to 20-byte rows padded with 0 (20 columns at most);
// 1: back to compact; other directions -1. The destination record names the tables written.
int img_vignette_repack(uint32_t direction, const uint8_t src[24], const uint8_t dst[24]);

// One still frame k of a raw encode (capture flag bit 1); 1 when the encode is done (frame 5).
uint8_t img_raw_encode_step(uint32_t k);

// The bad-pixel detection the two detection captures serve: on while a detection runs, its
// sensor gain in dB and shutter index (the bad-pixel detection fills it).
struct img_bpd_detect {
  uint8_t on;
  uint8_t gain_db;
  uint16_t shutter_index;
};
img_bpd_detect& img_bpd_detection();
// One still frame k of the bad-pixel detection capture in the video read-out (capture flags 0x20
// without 0x01): the detection's exposure and the vignette tables at frame 2, the recorder's
// capture parameter {0, 1} at 3, the still word at 5, then done (1) once the DSP, idle in raw
// JPEG mode, has the pictures asked for or the picture limit is reached.
uint8_t img_bpd_video_step(uint32_t k, uint8_t picture_limit);
// The same in the still read-out (capture flags 0x21 with AE off): still vignette and timer mode
// at frame 1, the still sensor mode and the exposure at 3, the still word, the capture parameter
// and the read-out window at 5, then from 8 the raw-capture poll; done (1) when it is ready.
uint8_t img_bpd_still_step(uint32_t k);

struct img_raw_poll {
  uint32_t pictures;
  uint8_t ready;
  uint8_t capture_started;
};
int img_raw_capture_poll(img_raw_poll* out);
// The still sequences' GPIO interrupt callbacks, each acknowledging its interrupt afterwards:
// the sync input sets bit 0 of the "Snapshot" task's event flag; the mechanical-shutter input
// closes the shutter; the flash input turns the strobe on at its first call, off at the next.
// The still sequences give the flag and the pins first.
void img_still_gpio_config(ID snapshot_flag, uint32_t flash_pin, uint32_t shutter_pin);
void img_still_sync_isr(VP_INT);
void img_still_shutter_isr(VP_INT);
void img_still_flash_isr(VP_INT);
// The still-capture request (MW_REC_STILL_CAPTURE) with {value, 0}.
int img_capture_param(uint32_t value);
// The video-input window of the current read-out source.
int img_set_readout_window();
// Prints the AE statistics of `blk` laid out by the tile layout of the mode.
void img_dump_ae_stat(const aaa_stat_block& blk);
