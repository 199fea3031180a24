// Vignette calibration: the lens shading of one raw frame of an evenly lit flat field, measured
// on a grid of points, and the per-channel gains of one zoom step's table.
#pragma once
#include <cstdint>
#include <span>

#include "image/img_bpc.h"

struct img_vignette_cal_req {
  uint8_t mode;               // 0 still read-out, 1 video read-out
  uint16_t threshold;         // largest shading ratio allowed (x 1024); 0 no limit
  const void* ae;             // still exposure to apply first, or null
  uint8_t grid;               // 3: a point every 128 pixels; else every 64
  uint8_t save;               // files to write
  uint8_t lookup_shift;       // 1: unity gain 128; 0: unity 64
  uint16_t compensate_ratio;  // 1024 full compensation
  uint16_t max_ratio;         // out
  uint8_t tiles_h, tiles_v;   // out
  uint8_t* output;            // the step table (0x301A bytes)
};

inline constexpr uint32_t VIG_TABLE_SIZE = 0x301A;
inline constexpr uint32_t VIG_PLANE_SIZE = 0xC00;
inline constexpr uint32_t VIG_PLANE_AT[4] = {26, 0xC1A, 0x181A, 0x241A};
// Header: valid, grid, tiles across and down, lookup shift, then the zoom position and the
// 17-byte window of the mode.
inline constexpr uint32_t VIG_ZOOM_AT = 5, VIG_WINDOW_AT = 9;
static_assert(VIG_WINDOW_AT + 17 == VIG_PLANE_AT[0]);
static_assert(VIG_PLANE_AT[3] + VIG_PLANE_SIZE == VIG_TABLE_SIZE);

// Grid points along `len` pixels with spacing `s`: the last one on the frame's edge.
inline constexpr uint32_t vig_points(uint32_t len, uint32_t s) {
  return len / s + (len % s ? 1 : 0) + 1;
}

// Steps 4 to 8 over one frame of 12-bit samples (row after row, `bayer` the sensor's pattern
// 0-3): tile medians, the shading ratio, the gains, the planes in the cell order of the pattern
// and the table's grid bytes. -1 when the ratio reaches the threshold (the table untouched).
int img_vignette_measure(std::span<const uint16_t> raw, uint32_t width, uint32_t height,
                         uint8_t bayer, img_vignette_cal_req* req);

// 0xB60008B4: vignette off, 3A off and the given exposure for one raw frame, the measurement into
// the request's step table with its header, 3A back; with the save flags the raw frame
// ("D:\vigcal_before_N.raw") and the gain planes ("D:\vigcal_gain_R_N.bin" and .txt, and the Gr,
// Gb and B planes alike) go to the card. The result of the measurement, or -1 without a frame.
int qova_img_cal_vignette(img_vignette_cal_req* req);
