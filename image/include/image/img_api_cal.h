// The image API's measurements for the calibration runs: the stabiliser switch, the black level
// of the raw read-out over the AGC steps and the white-balance gains of a grey target.
#pragma once
#include <cstdint>

// The white-balance measurement request (13 bytes, unaligned little-endian, read by offset):
// kind (0 test, 1 low colour temperature, 2 high, 3 unity, 4 print), the measured R, G, B
// (written), the reference R, G, B.
namespace img_wb_cal_at {
inline constexpr uint32_t KIND = 0, MEASURED = 1, REFERENCE = 7, SIZE = 13;
}
// The white-balance calibration record of the image state: measured R, G, B at the low colour
// temperature, at the high one, then the reference R, G, B of each (twelve 16-bit gains).
inline constexpr uint32_t IMG_WB_CAL_VALUES = 12;

// 0xB6000828: the measurement by kind; 0, or -1 without a request.
int qova_img_wb_calibrate(uint8_t* req);
// 0xB60008B6: ten video then ten still black levels (the negated largest Bayer-channel average
// of the raw frame's centre at AGC steps 0, 6, 12, 18, 24 dB, entries 0 to 4); 0, or -1 when a
// raw frame could not be had (the entries left as they were).
int qova_img_measure_black_level(int16_t out[20]);
// The stabiliser on (non-zero) or off; -1 while the recorder is in state 0, 7 or 8.
int qova_img_eis_switch(uint32_t on);
