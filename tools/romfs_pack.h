// The ROM file-system image packer (host side): a directory, or a list of named files, into the
// image the ROM reader reads (a 2048-byte header, 128-byte entries, file data on 2048-byte
// boundaries padded with 0xFF, all words little-endian).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace romfs_pack {

struct File {
  std::string name;  // '/'-separated path, at most 115 bytes
  std::vector<uint8_t> data;
};

// The image of `files` in the given order; false (with a message) for a name that does not fit.
bool pack(const std::vector<File>& files, std::vector<uint8_t>* image, std::string* err);

// Every regular file under `dir`, named by its path relative to it (sorted; with a leading '/'
// when asked).
bool collect(const std::string& dir, bool leading_slash, std::vector<File>* files, std::string* err);

}  // namespace romfs_pack
