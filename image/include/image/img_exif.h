// The capture information of the stills: one record in the EXIF writer's layout, filled for each
// capture from the sensor, the lens and the still exposure, five per-capture copies of its exposure
// fields for the shots of a burst, and the writer's call that reads it.
#pragma once
#include <cstdint>

#include "mw/exif.h"

inline constexpr uint32_t IMG_EXIF_SLOTS = 5;

// The record and all five slots back to 1/60 s, f/2.8, 6.7 mm, ISO 100; hands the record to the
// EXIF writer.
void img_exif_info_defaults();
// Fills the record for the capture running now (the still sequence calls it once per shot).
int img_fill_exif_info();
// The one-call form the 3A callback table holds.
int img_exif_fill_forward();
// Slot n's exposure time, shutter speed value and ISO into the record, then the record to `out`.
int img_exif_slot_load(uint32_t slot, fmt_exif_capture_info_t* out);
int img_exif_slot_load_first(fmt_exif_capture_info_t* out);
// The record from `in`, then its exposure time, shutter speed value and ISO into slot n.
int img_exif_slot_save(uint32_t slot, const fmt_exif_capture_info_t* in);
int img_exif_slot_save_first(const fmt_exif_capture_info_t* in);
int img_exif_set_private(uint32_t a, uint32_t b);
// The shots of the capture running (0 for a single picture) and the one being taken; the fill
// picks its slot from them.
void img_exif_set_capture(uint8_t count, uint8_t index);
// The EXIF flash word: "no flash function" (0x20) for a picture from video or a lens without a
// flash; else the fired bit with the mode's bits (0 automatic, 1 forced, 2 off).
uint16_t img_exif_flash(uint8_t image_mode, uint8_t lens_flash, uint16_t fired, uint8_t flash_mode);
// The record as it stands.
const fmt_exif_capture_info_t& img_exif_record();
