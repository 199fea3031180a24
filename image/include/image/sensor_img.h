// The sensor image object QOVA_SENSOR_IMG: the one implementation registered with the sensor
// image manager (command words 0xB60008xx), and its control, which runs each word directly in the
// caller's task or posts it to the "Image Manager" task.
#pragma once
#include <cstdint>

#include "mw/mw.h"

extern const MW_MODULE_DESC qova_sensor_img;

// Registers the object with the middleware (0xB6000801), which creates the image manager; the
// bring-up calls it after the middleware start-up. Installs the tuning tables first.
int sensor_img_register();
// The image manager's message link: its queue and its parameter-block pool.
void sensor_img_link(int16_t queue, int16_t pool);
int32_t qova_sensor_img_control(uint32_t cmd, uintptr_t a, uintptr_t b);

// The spare tuning word of 0xB600084D / 0xB600084E.
uint32_t sensor_img_spare_word();

// The record of 0xB6000877 and 0xB6000878: bins per output bin, the bin count out, and the luma
// output or the R, G and B outputs.
struct sensor_img_hist_req {
  uint8_t n;
  uint8_t* bins;
  uint32_t* out[3];
};

// The lens calibration by kind (0xB60008A9 and the lens sites), over a data area of `size` bytes
// (0: as large as the result): the lens-calibration dispatcher, which answers the fixed lens -1
// with 2 in the first data byte.
struct img_lens_cal_seam {
  int (*calibrate)(uint8_t kind, uint8_t* data, uint16_t size);
};
extern img_lens_cal_seam img_lens_cal;

// The flags of the control record's two recorder options (0xB60008C1, 0xB60008C2).
uint8_t sensor_img_option_flag(int which);

// Wrappers nothing in the firmware calls: 0xB600088C with a record whose first word takes the
// pipeline's frame word, 0xB600088D and 0xB600088E with the slow-shutter word's place;
// 0xB600088F and 0xB60008A8 have no row and answer through the unknown-command path.
struct sensor_img_rec88c {
  uint32_t w[4];
};
int32_t sensor_img_cmd88c(sensor_img_rec88c* r);
int32_t sensor_img_cmd88d(uint32_t* out);
int32_t sensor_img_cmd88e(const uint32_t* in);
int32_t sensor_img_cmd88f(uintptr_t a);
int32_t sensor_img_cmd8a8(uintptr_t a);
