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
