// Layer III: side information, the step back into the bit reservoir, the granules.
#include "internal.h"

namespace mpegdec {

void layer3_setup() {}

// Until Layer III decoding is built its frames pass through without audio: the side information
// is not read and the whole frame is skipped as its remaining bytes.
int32_t layer3_side_info() { return 0; }

void decode_layer3(int16_t*, uint32_t&) {}

}  // namespace mpegdec
