// A small RIFF walker for the AVI tests: every chunk of a file with its path, position and size,
// word alignment and list bounds checked.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/le.h"
#include "isorig.h"

namespace riffwalk {

using isorig::Bytes;

inline uint32_t le32_at(const Bytes& f, uint64_t at) { return get_le32(&f[at]); }
inline uint16_t le16_at(const Bytes& f, uint64_t at) { return get_le16(&f[at]); }
inline uint32_t be32_at(const Bytes& f, uint64_t at) {
  return uint32_t{f[at]} << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
}
inline std::string cc(const Bytes& f, uint64_t at) {
  return std::string(reinterpret_cast<const char*>(&f[at]), 4);
}

// ---- a RIFF walker: every chunk with its path, position and size ----

struct Chunk {
  std::string path;  // "RIFF/hdrl/strl/strh"; lists by their list type
  std::string id;
  uint64_t at, size;  // at: the chunk id's position; size: the chunk's size field
};

// Walks [from, to) of a list's body. A chunk that does not start on a word boundary, or a size
// that runs past its list, is an error.
inline bool walk(const Bytes& f, uint64_t from, uint64_t to, const std::string& path,
                 std::vector<Chunk>& out, std::string& err) {
  for (uint64_t at = from; at + 8 <= to;) {
    if (at % 2) {
      err = "chunk at odd position " + std::to_string(at) + " in " + path;
      return false;
    }
    const std::string id = cc(f, at);
    const uint64_t size = le32_at(f, at + 4);
    if (at + 8 + size > to) {
      err = id + " at " + std::to_string(at) + " runs past its list";
      return false;
    }
    if (id == "RIFF" || id == "LIST") {
      const std::string type = cc(f, at + 8);
      out.push_back({path + type, id, at, size});
      if (!walk(f, at + 12, at + 8 + size, path + type + "/", out, err)) return false;
    } else {
      out.push_back({path + id, id, at, size});
    }
    at += 8 + size + (size & 1);
  }
  return true;
}

inline std::vector<Chunk> riff(const Bytes& f, std::string* err_out = nullptr) {
  std::vector<Chunk> v;
  std::string err;
  EXPECT_TRUE(walk(f, 0, f.size(), "", v, err)) << err;
  if (err_out) *err_out = err;
  return v;
}

inline const Chunk* chunk(const std::vector<Chunk>& v, const std::string& path, size_t nth = 0) {
  for (const Chunk& c : v)
    if (c.path == path && nth-- == 0) return &c;
  return nullptr;
}
inline size_t count_path(const std::vector<Chunk>& v, const std::string& path) {
  return static_cast<size_t>(
      std::count_if(v.begin(), v.end(), [&](const Chunk& c) { return c.path == path; }));
}

}  // namespace riffwalk
