/*
 * Builds the image in memory: collect turns a directory tree into a list of named files, and pack
 * lays out such a list. pack reserves the header and entry table first, then appends the data file
 * by file, noting in each entry the offset reached so far.
 */
#include "romfs_pack.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace romfs_pack {

namespace {
constexpr uint32_t PAGE = 2048;
constexpr uint32_t NAME = 116;
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// 2049 becomes 4096 and 0 stays 0, so an empty file takes no page and shares its offset with the
// next one.
size_t round_up(size_t n) { return (n + PAGE - 1) / PAGE * PAGE; }
}  // namespace

bool pack(const std::vector<File>& files, std::vector<uint8_t>* image, std::string* err) {
  const size_t count = files.size();
  size_t at = round_up(PAGE + 128 * count);
  std::vector<uint8_t> v(at, 0xFF);
  put32(v, 0, static_cast<uint32_t>(count));
  put32(v, 4, 0x66FC328A);
  for (size_t i = 0; i < count; ++i) {
    const File& f = files[i];
    // The limit leaves at least one zero byte behind the name. On failure *image is untouched.
    if (f.name.empty() || f.name.size() >= NAME || f.name.find('\0') != std::string::npos) {
      if (err) *err = "name does not fit an entry: " + f.name;
      return false;
    }
    const size_t e = PAGE + 128 * i;
    std::fill(v.begin() + e, v.begin() + e + NAME, 0);
    std::copy(f.name.begin(), f.name.end(), v.begin() + e);
    put32(v, e + 116, static_cast<uint32_t>(at));
    put32(v, e + 120, static_cast<uint32_t>(f.data.size()));
    put32(v, e + 124, 0x2387AB76);
    v.resize(at + round_up(f.data.size()), 0xFF);
    std::copy(f.data.begin(), f.data.end(), v.begin() + at);
    at = v.size();
  }
  *image = std::move(v);
  return true;
}

bool collect(const std::string& dir, bool leading_slash, std::vector<File>* files, std::string* err) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (err) *err = dir + ": not a directory";
    return false;
  }
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), dir).generic_string());
  // Directory iteration has no fixed order; sorting makes the image repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::ifstream in(fs::path(dir) / n, std::ios::binary);
    if (!in) {
      if (err) *err = n + ": cannot read";
      return false;
    }
    File f{leading_slash ? "/" + n : n, {std::istreambuf_iterator<char>(in), {}}};
    // Appends, so entries the caller already had stay in front.
    files->push_back(std::move(f));
  }
  return true;
}

}  // namespace romfs_pack
