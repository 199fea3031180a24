// The software scaler of the OSD canvases: a layout-sized drawing canvas scaled into the OSD
// canvas of a VOUT when their sizes differ, and turned for a rotated output. Canvases are the
// OSD drawing's (one byte a pixel, a table of row addresses).
#pragma once
#include <cstdint>

#include "appfw/gobj.h"
#include "mw/osd_draw.h"

// Scales a rectangle of `src` into `dst` by the ratio of the two canvases' sizes, each axis
// reduced by its greatest common divisor to p source : q destination pixels: the rectangle is
// widened to whole periods, and within a period destination pixel i takes source pixel
// floor(p x i / q) (a repeated line is a copy of the line above). The destination rectangle is
// handed back. 0, -1 for an empty canvas.
int32_t gobj_scale_periodic(const osd_canvas_t& src, GOBJ_RECT rect, const osd_canvas_t& dst,
                            GOBJ_RECT* out);

// The repeat table of an axis of a source size a shown at size c: one signed entry per source
// pixel, how many destination pixels it gives (all 1 when c = a). Sizes up to 1920.
int32_t gobj_repeat_table(int32_t a, int32_t c, int8_t* table);

// Pixel by pixel: every pixel of the source rectangle written as many times as its column and
// row entries say, turned by 0, 90, 180 or 270 degrees about the rotation offsets (each less one
// when not 0) and clamped to `dst`; pixels of the transparent index are not written. The
// unturned destination is dw x dh. 0, -1 for another angle.
int32_t gobj_scale_turned(const osd_canvas_t& src, GOBJ_RECT rect, const osd_canvas_t& dst,
                          int32_t dw, int32_t dh, int32_t rotation, int32_t off_x, int32_t off_y,
                          uint8_t transparent);

// Rotation offsets of a turned picture A x B on a canvas cw x ch by the position mode 1-9 (left,
// middle, right; each top, middle, bottom); rotation 0 gives (0, 0) and 180 (cw, ch). Modes 0 and
// above 10 leave the offsets as they are.
void gobj_rotation_offsets(int32_t rotation, uint32_t mode, int32_t cw, int32_t ch, int32_t a,
                           int32_t b, int32_t* x, int32_t* y);
