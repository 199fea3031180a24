// Test helpers: temporary directories, outside tools, files and ADTS framing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace aactest {

using hosttest::Cmd;
using hosttest::read_file;
using hosttest::run;
using hosttest::TempDir;
using hosttest::write_file;

// Splits an ADTS stream into its raw data blocks (header and CRC removed).
std::vector<std::vector<uint8_t>> adts_payloads(const std::vector<uint8_t>& stream);

// 16-bit samples of a raw little-endian PCM file.
std::vector<int16_t> read_s16(const std::string& path);

}  // namespace aactest
