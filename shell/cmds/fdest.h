// The destination of one match of a copy or a move, formed alike by both.
#pragma once
#include <cstring>

#include "fcmd.h"

// wildcard: TO's directory part and the name when TO has a '\', else TO, '\' and the name;
// plain: TO as typed, except "." and ".." take a '\' and the name. False when it would not fit.
inline bool fcmd_dest(const char* to, bool wildcard, const char* name, char* out) {
  char dir[FCMD_PATH];
  if (wildcard) {
    const size_t d = fcmd_dir_len(to);
    if (d > 0) {
      std::memcpy(dir, to, d);
      dir[d] = 0;
      return fcmd_join(dir, name, out);
    }
  } else if (!fcmd_is_dot(to)) {
    return fcmd_join(to, "", out);
  }
  if (!fcmd_join(to, "\\", dir)) return false;
  return fcmd_join(dir, name, out);
}
