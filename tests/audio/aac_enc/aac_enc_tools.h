// Test helpers: temporary directories, outside tools, files and ADTS framing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aactest {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct Cmd {
  int rc;
  std::string out;
};
// Runs a shell command, stdout and stderr together.
Cmd run(const std::string& cmd);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& data);

// Splits an ADTS stream into its raw data blocks (header and CRC removed).
std::vector<std::vector<uint8_t>> adts_payloads(const std::vector<uint8_t>& stream);

// 16-bit samples of a raw little-endian PCM file.
std::vector<int16_t> read_s16(const std::string& path);

}  // namespace aactest
