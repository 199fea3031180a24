/*
 * Splits an ADTS stream into its frame payloads by walking from header to header, and turns the
 * bytes of a PCM file into samples.
 */
#include "aac_enc_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace aactest {


std::vector<std::vector<uint8_t>> adts_payloads(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
    const bool crc = !(s[pos + 1] & 1);
    // The 13-bit length counts the header too: bytes 0x80, 0x17, 0x3F give 0 + 184 + 1 = 185.
    const size_t len = (size_t{s[pos + 3]} & 3) << 11 | size_t{s[pos + 4]} << 3 | s[pos + 5] >> 5;
    const size_t head = crc ? 9 : 7;
    // Also keeps pos moving forward, as len is at least 7 afterwards.
    if (len < head || pos + len > s.size()) break;
    out.emplace_back(s.begin() + static_cast<long>(pos + head), s.begin() + static_cast<long>(pos + len));
    pos += len;
  }
  return out;
}

std::vector<int16_t> read_s16(const std::string& path) {
  const auto bytes = read_file(path);
  std::vector<int16_t> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return v;
}

}  // namespace aactest
