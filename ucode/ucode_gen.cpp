// The synthetic DSP microcode generator.
#include "ucode/ucode_gen.h"

#include <algorithm>
#include <cstdio>

namespace ucode {

std::vector<uint8_t> make_image(Image which, const GenOptions& o) {
  // CODE has fixed fields up to LOG_TEXTS_END, so a smaller requested size is raised to that;
  // otherwise the writes below would run past the vector.
  const uint32_t min = which == CODE ? LOG_TEXTS_END : HEADER_SIZE;
  const uint32_t len = o.size[which] < min ? min : o.size[which];
  std::vector<uint8_t> v(len);
  // A xorshift sequence seeded per image: the same bytes on every build.
  uint32_t x = 0x9e3779b9u ^ (static_cast<uint32_t>(which) + 1) * 0x85ebca6bu;
  for (uint32_t i = HEADER_SIZE; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  put32(v.data(), SLOTS[which].magic);
  put32(v.data() + 4, len);
  put32(v.data() + 12, 0);
  if (which == CODE) {
    put32(v.data() + VERSION_AT, uint32_t{o.major} << 16 | o.minor);
    put32(v.data() + DATE_AT, uint32_t{o.year} << 16 | uint32_t{o.month} << 8 | o.day);
    // Clearing the text area first leaves zeros behind the copied texts, which are copied without
    // their terminators.
    std::fill(v.begin() + LOG_CMD.at, v.begin() + LOG_TEXTS_END, 0);
    for (const LogFormat& f : {LOG_CMD, LOG_FRAME})
      std::copy_n(f.text, std::char_traits<char>::length(f.text), v.begin() + f.at);
  }
  // The CRC covers the bytes after the header, so it has to follow the last change to them.
  put32(v.data() + 8, crc32({v.data() + HEADER_SIZE, len - HEADER_SIZE}));
  return v;
}

std::vector<uint8_t> make_partition(const std::vector<uint8_t> (&images)[IMAGES]) {
  std::vector<uint8_t> out(TABLE_SIZE, 0);
  for (int i = 0; i < IMAGES; ++i) {
    // The offset is taken before the append: the first image starts at TABLE_SIZE, the second at
    // TABLE_SIZE plus the first image's size.
    put32(out.data() + 16 * i, static_cast<uint32_t>(out.size()));
    put32(out.data() + 16 * i + 4, static_cast<uint32_t>(images[i].size()));
    out.insert(out.end(), images[i].begin(), images[i].end());
  }
  return out;
}

std::vector<uint8_t> make_partition(const GenOptions& o) {
  const std::vector<uint8_t> images[IMAGES] = {make_image(CODE, o), make_image(MEMD, o),
                                               make_image(DBIN, o)};
  return make_partition(images);
}

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& v, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(v.data(), 1, v.size(), f) == v.size();
  // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
  // write.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok && err) *err = path + ": cannot be written";
  return ok;
}

}  // namespace

bool write_files(const std::string& dir, const GenOptions& o, std::string* err) {
  for (int i = 0; i < IMAGES; ++i) {
    if (o.size[i] > SLOTS[i].max) {
      if (err) *err = std::string(SLOTS[i].file) + ": larger than its slot";
      return false;
    }
  }
  const std::vector<uint8_t> images[IMAGES] = {make_image(CODE, o), make_image(MEMD, o),
                                               make_image(DBIN, o)};
  const std::vector<uint8_t> part = make_partition(images);
  // Images that fit their own slots can still be too large together with the table.
  if (part.size() > PARTITION_MAX) {
    if (err) *err = "the images do not fit the DSP partition";
    return false;
  }
  for (int i = 0; i < IMAGES; ++i)
    if (!write_file(dir + "/" + SLOTS[i].file, images[i], err)) return false;
  return write_file(dir + "/dsp.bin", part, err);
}

}  // namespace ucode
