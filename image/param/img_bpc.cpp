#include "image/img_bpc.h"

int img_load_bad_pixel_map(uint8_t mode) { return mode == 0 ? -1 : 0; }
