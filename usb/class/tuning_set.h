// The descriptor set that the image-tuning and bit-stream classes share: one vendor interface
// with a bulk OUT and a bulk IN endpoint.
#pragma once
#include <cstdint>

const uint8_t* const* tuning_desc_tables();
