// What the file commands share: entering the job's working directory, joining paths to it
// within the length a path may have, and walking the matches of a pattern.
#pragma once
#include <cstddef>
#include <cstring>
#include <new>

#include "qovsh.h"

inline constexpr int FCMD_OFFLINE = -9999;
inline constexpr size_t FCMD_PATH = 256;  // the working directory's and the file API's limit

// Makes the job's working directory the file API's current directory; prints the offline text
// and returns false when it cannot be entered.
bool fcmd_enter_cwd(qovsh_env* env);
// dir followed by name into out (FCMD_PATH bytes); false when it would not fit.
bool fcmd_join(const char* dir, const char* name, char* out);
// The length of the directory part of a path: up to and including its last '\'; 0 when none.
size_t fcmd_dir_len(const char* path);
// Whether a path names its drive (second character ':').
inline bool fcmd_absolute(const char* p) { return p[0] && p[1] == ':'; }
bool fcmd_is_dot(const char* name);
// The attribute bits of a search match (none when the record says none is set).
inline uint8_t fcmd_attr(const FF_DTA& d) { return d.attr & 0x40 ? 0 : d.attr; }

struct FcmdMatch {
  const char* path;  // the pattern's directory part followed by the short name
  const char* name;  // the short name
  const FF_DTA* dta;
};

// Calls visit for each match of pattern (volume labels skipped); visit returns 0 to go on, or
// a value that ends the walk and is returned. Returns 0 after the last match, 1 when nothing
// matched (or no search record could be had).
template <class F>
int fcmd_walk(const char* pattern, F&& visit) {
  auto* dta = new (std::nothrow) FF_DTA{};
  if (!dta) return 1;
  const size_t dir = fcmd_dir_len(pattern);
  int rc = 1;
  for (int r = ff_findfirst(pattern, 0x7f, dta); r == 0; r = ff_findnext(dta)) {
    if (fcmd_attr(*dta) & 0x08) continue;
    char path[FCMD_PATH * 2];
    const size_t n = std::strlen(dta->name);
    if (dir + n + 1 > sizeof path) continue;
    std::memcpy(path, pattern, dir);
    std::memcpy(path + dir, dta->name, n + 1);
    if (rc == 1) rc = 0;
    const FcmdMatch m{path, dta->name, dta};
    const int v = visit(m);
    if (v != 0) {
      rc = v;
      break;
    }
  }
  delete dta;
  return rc;
}

// rm and rmdir: removes every file (dirs false) or folder (dirs true, dot entries skipped) that the
// one pattern word matches, printing fail_fmt (the command, the path, the error text) at the first
// failure. Usage -1, offline FCMD_OFFLINE, a failure -2, no match -3.
int fcmd_remove_each(qovsh_env* env, int argc, char** argv, const char* what, bool dirs,
                     int (*remove)(const char*), const char* fail_fmt);
