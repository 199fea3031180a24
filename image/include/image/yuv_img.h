// The YUV image object QOVA_YUVIMG: the implementation registered with the YUV image manager
// (command words 0xB60000xx and 0xB6000848) when the picture comes from the analog video decoder.
// It selects the decoder's input, keeps the YUV signal monitor told, reports the input's video
// format in the sensor path's record layout and answers the recorder's state changes and a raw
// capture's notice (0xB6000902) as the sensor pipeline's frame step does.
#pragma once
#include <cstdint>

#include "mw/mw.h"

extern const MW_MODULE_DESC qova_yuv_img;

// Registers the object (0xB6000001); the bring-up calls it beside the sensor image object.
int yuv_img_register();
int32_t qova_yuv_img_control(uint32_t cmd, uintptr_t a, uintptr_t b);

// YUV sources are numbered from this one: the decoder's format code is the source less it.
inline constexpr uint32_t YUV_SOURCE_BASE = 100;
inline constexpr uint32_t YUV_NONE = 0xFF;

// One record of the decoder's table of 32 video formats, as the decoder driver hands it.
struct yuv_format_rec {
  uint8_t a, b, c, d, e;
  uint8_t skip[9];
  uint16_t w, h, p;
};
static_assert(sizeof(yuv_format_rec) == 20);
inline constexpr unsigned YUV_FORMATS = 32;
