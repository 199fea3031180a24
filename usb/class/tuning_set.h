// The descriptor set that the image-tuning and bit-stream classes share: one vendor interface
// with a bulk OUT and a bulk IN endpoint.
#pragma once
#include <cstdint>

const uint8_t* const* tuning_desc_tables();
// Starts a class on the shared set: its copy in *block (the last one released), the stack on it,
// the class registered as configuration 1's interface 0, then the stack started. 0 or -1.
int32_t tuning_class_init(void** block, const uint8_t** set, int32_t (*start)(),
                          int32_t (*terminate)());
