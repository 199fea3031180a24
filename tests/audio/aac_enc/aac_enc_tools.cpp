#include "aac_enc_tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace aactest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/cardv-aac-XXXXXX";
  if (mkdtemp(tmpl)) path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

Cmd run(const std::string& cmd) {
  Cmd r{0, {}};
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::vector<uint8_t>> adts_payloads(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
    const bool crc = !(s[pos + 1] & 1);
    const size_t len = (size_t{s[pos + 3]} & 3) << 11 | size_t{s[pos + 4]} << 3 | s[pos + 5] >> 5;
    const size_t head = crc ? 9 : 7;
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
