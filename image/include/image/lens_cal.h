// The lens focus calibration: the dispatcher by lens id and kind (1 focus curve, 2 iris, 3
// mechanical shutter) and the procedures of the motor lenses. The fixed lens is refused at once.
#pragma once
#include <cstdint>

// The calibration of `kind` for the fitted lens over a data area of `size` bytes (0: as large as
// the result). 0 on success; -1 with 2 in the first data byte for a lens or kind without one.
int img_lens_calibrate(uint8_t kind, uint8_t* data, uint16_t size);

// The mean focus value of the AF tiles now.
uint32_t lens_cal_mean_fv();

// The procedures of the lenses with a mechanical shutter or a zoom/AF lens (ids 9..13), reached
// through the dispatcher: 0 success, -1 no mechanical shutter / refused kind, -2 no convergence,
// -3 abnormal lighting.
int cal_mshutter_run(uint8_t* data, uint16_t size);
// The average level of three raw captures' centre region (one Bayer colour), with the mechanical
// shutter or the electronic one.
uint32_t cal_mshutter_measure(bool mechanical, bool save, uint16_t shutter, uint16_t delay);
int cal_aaa_site(uint8_t kind, uint8_t* data, uint16_t size);
int cal_af_lens_calibrate(uint8_t kind, uint8_t* data, uint16_t size);

// The focus curve: entry count, second word, then one offset per interpolated zoom position.
inline constexpr int LENS_CURVE_POINTS = 126;
inline constexpr int LENS_CAL_ZOOM_POINTS = 12;
