// Bad-pixel maps: loading the stored map of a read-out mode into the correction.
#pragma once
#include <cstdint>

// 0xB6000840: mode 0 is refused (-1); other modes would unpack the pages the calibration store
// holds. The store's "badpixel" area is not part of this build: no page has a packed size, nothing
// is unpacked and the correction stays as it is.
int img_load_bad_pixel_map(uint8_t mode);
