// The synthetic DSP microcode: images of the board's own format (ucode_format.h) with
// deterministic content, and the DSP partition image that carries them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ucode/ucode_format.h"

namespace ucode {

struct GenOptions {
  uint32_t size[IMAGES] = {0x10000, 0x40000, 0x8000};
  uint16_t major = 3, minor = 7;
  uint16_t year = 2026;
  uint8_t month = 1, day = 15;
};

// One image: header, then (code) the version and date words, then filler from a fixed seed.
std::vector<uint8_t> make_image(Image which, const GenOptions& o = {});
// The partition image: the offset table, then the images one after the other.
std::vector<uint8_t> make_partition(const std::vector<uint8_t> (&images)[IMAGES]);
std::vector<uint8_t> make_partition(const GenOptions& o = {});
// Writes the three image files and "dsp.bin" into `dir`; false with a reason.
bool write_files(const std::string& dir, const GenOptions& o, std::string* err);

}  // namespace ucode
