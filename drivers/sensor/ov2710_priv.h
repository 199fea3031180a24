// What the OV2710 driver's set-up side and its exposure side share.
#pragma once
#include "ov2710.h"

// The status record the image pipeline copies out.
ov2710_status& ov2710_status_record();
// Fills the AGC information (at the first sensor start).
void ov2710_fill_agc_info();
