// The built-in resource files read by the loaders straight from the build tree: "Z:\name" is
// `dir`/name on the host.
#pragma once
#include <cstdio>
#include <string>

#include "appfw/gres.h"

namespace gres_host {

inline std::string& dir() {
  static std::string d;
  return d;
}
inline void* open(const char16_t* path) {
  std::string name = dir() + "/";
  for (const char16_t* p = path + 3; *p; ++p) name.push_back(static_cast<char>(*p));
  return std::fopen(name.c_str(), "rb");
}
inline uint32_t read(void* f, uint32_t at, void* buf, uint32_t n) {
  auto* fp = static_cast<std::FILE*>(f);
  return std::fseek(fp, at, SEEK_SET) ? 0 : static_cast<uint32_t>(std::fread(buf, 1, n, fp));
}
inline uint32_t size(void* f) {
  auto* fp = static_cast<std::FILE*>(f);
  std::fseek(fp, 0, SEEK_END);
  return static_cast<uint32_t>(std::ftell(fp));
}
inline void close(void* f) { std::fclose(static_cast<std::FILE*>(f)); }
inline const GRES_IO IO{open, read, size, close};

// Hands the loaders the files of `d`.
inline void use(const std::string& d) {
  dir() = d;
  gres_set_io(&IO);
}

}  // namespace gres_host
