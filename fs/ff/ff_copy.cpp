// ff copy, move and removal of matching files: composite operations on the ff calls, which
// record their failures in the layer's error record.
#include <cstring>

#include "ff_priv.h"
#include "ffuc.h"
#include "kernel.h"
#include "sysmem.h"
#include "wstr.h"

namespace {

constexpr uint32_t COPY_CHUNK = 0x20000;
constexpr uint32_t NAME_BYTES = 512;
constexpr uint8_t SKIPPED = 0x08 | 0x10;  // volume labels and directories
constexpr int ENOENT_NUMBER = 2;          // the library's public number for "no such entry"

// A block of the cached heap, taken without waiting and given back with the guard.
struct HeapBlock {
  void* p = nullptr;
  explicit HeapBlock(uint32_t size) {
    VP blk = nullptr;
    if (pget_mpl(HEAP_MPLID, size, &blk) == E_OK) p = blk;
  }
  ~HeapBlock() {
    if (p) rel_mpl(HEAP_MPLID, p);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
};

int fail() {
  ff_set_error(FF_SRC_FF, -1);
  return -1;
}

// Names of the caller's width, handled through one small set of operations.
struct Names {
  bool wide;
  size_t len(const char* s) const {
    return wide ? wstrlen(reinterpret_cast<const char16_t*>(s)) : std::strlen(s);
  }
  size_t unit() const { return wide ? 2 : 1; }
  bool has(const char* s, char c) const {
    return wide ? wstrchr(reinterpret_cast<const char16_t*>(s), c) != nullptr
                : std::strchr(s, c) != nullptr;
  }
  // Units up to and including the last backslash (0 when there is none).
  size_t dir_len(const char* s) const {
    if (wide) {
      const auto* w = reinterpret_cast<const char16_t*>(s);
      const char16_t* b = wstrrchr(w, u'\\');
      return b ? static_cast<size_t>(b - w) + 1 : 0;
    }
    const char* b = std::strrchr(s, '\\');
    return b ? static_cast<size_t>(b - s) + 1 : 0;
  }
  bool equals(const char* s, const char* ascii) const {
    if (!wide) return std::strcmp(s, ascii) == 0;
    const auto* w = reinterpret_cast<const char16_t*>(s);
    size_t i = 0;
    for (; ascii[i]; ++i)
      if (w[i] != static_cast<uint8_t>(ascii[i])) return false;
    return w[i] == 0;
  }
};

// Builds a name of parts into a buffer of NAME_BYTES; false when it does not fit.
class Builder {
 public:
  Builder(const Names& n, char* buf) : n_(n), buf_(buf) {}
  Builder& part(const char* s, size_t units) {
    if ((used_ + units + 1) * n_.unit() > NAME_BYTES) {
      ok_ = false;
      return *this;
    }
    std::memcpy(buf_ + used_ * n_.unit(), s, units * n_.unit());
    used_ += units;
    return *this;
  }
  Builder& all(const char* s) { return part(s, n_.len(s)); }
  Builder& slash() { return n_.wide ? part(reinterpret_cast<const char*>(u"\\"), 1) : part("\\", 1); }
  bool done() {
    if (ok_) std::memset(buf_ + used_ * n_.unit(), 0, n_.unit());
    return ok_;
  }

 private:
  const Names& n_;
  char* buf_;
  size_t used_ = 0;
  bool ok_ = true;
};

// Whether a failed search means only that nothing (more) matches.
bool nothing_found(int rc) { return rc != 0 && rc != FF_ERR_PARAM && rc != FF_ERR_FSTYPE && ff_errnum() == ENOENT_NUMBER; }

// Copies one open file into another; false on any failed or short transfer.
bool copy_data(FF_FILE* in, FF_FILE* out, void* buf) {
  for (;;) {
    const uint32_t n = ff_fread(buf, 1, COPY_CHUNK, in);
    if (n == 0) return ff_feof(in) == 1;
    if (ff_fwrite(buf, 1, n, out) != n) return false;
    if (n < COPY_CHUNK) return ff_feof(in) == 1;
  }
}

}  // namespace

int ff_copy(const char* src, const char* dst) {
  if (!src || !src[0] || !dst || !dst[0]) return fail();
  HeapBlock data(COPY_CHUNK), from(NAME_BYTES), to(NAME_BYTES);
  if (!data.p || !from.p || !to.p) return fail();
  auto* src_name = static_cast<char*>(from.p);
  auto* dst_name = static_cast<char*>(to.p);
  const Names n{ffuc_wide()};
  const char* mode_r = n.wide ? reinterpret_cast<const char*>(u"r") : "r";
  const char* mode_w = n.wide ? reinterpret_cast<const char*>(u"w") : "w";
  const bool wild = n.has(src, '*');

  FF_DTA dta;
  int rc = ff_findfirst(src, 0x7f, &dta);
  if (rc != 0) return nothing_found(rc) ? 0 : fail();
  bool failed = false;
  for (; rc >= 0; rc = wild ? ff_findnext(&dta) : -1) {
    if (dta.attr & SKIPPED) continue;
    const char* name = n.len(dta.long_name) ? dta.long_name : dta.name;
    bool fits = Builder(n, src_name).part(src, n.dir_len(src)).all(name).done();
    if (wild) {
      if (n.dir_len(dst)) fits = fits && Builder(n, dst_name).part(dst, n.dir_len(dst)).all(name).done();
      else fits = fits && Builder(n, dst_name).all(dst).slash().all(name).done();
    } else if (n.equals(dst, ".") || n.equals(dst, "..")) {
      fits = fits && Builder(n, dst_name).all(dst).slash().all(name).done();
    } else {
      fits = fits && Builder(n, dst_name).all(dst).done();
    }
    if (!fits) {
      failed = true;
      continue;
    }
    FF_FILE* in = ff_fopen(src_name, mode_r);
    if (!in) return fail();
    FF_FILE* out = ff_fopen(dst_name, mode_w);
    if (!out) {
      ff_fclose(in);
      return fail();
    }
    if (!copy_data(in, out, data.p)) failed = true;
    if (ff_fclose(in) != 0) failed = true;
    if (ff_fclose(out) != 0) failed = true;
  }
  return failed ? fail() : 0;
}

int ff_remove_matching(const char* pattern) {
  if (!pattern || !pattern[0]) return fail();
  FF_DTA dta;
  int rc = ff_findfirst(pattern, 0x7f, &dta);
  if (rc != 0) return nothing_found(rc) ? 0 : fail();
  const char* slash = std::strrchr(pattern, '\\');
  const size_t dir = slash ? static_cast<size_t>(slash - pattern) + 1 : 0;
  bool failed = false;
  char full[520];
  for (; rc >= 0; rc = ff_findnext(&dta)) {
    if (dta.attr & SKIPPED) continue;
    const size_t len = std::strlen(dta.name);
    if (dir + len >= sizeof full) {
      failed = true;
      continue;
    }
    std::memcpy(full, pattern, dir);
    std::memcpy(full + dir, dta.name, len + 1);
    if (ff_remove(full) < 0) failed = true;
  }
  return failed ? fail() : 0;
}

int ff_move_any(const char* src, const char* dst) {
  if (!src || !src[0] || !dst || !dst[0]) return fail();
  if (std::strchr(dst, '*')) return fail();
  if (std::strchr(src, '*') || std::strchr(dst, '\\') || dst[0] == '.') {
    // A copy that did not complete keeps its source.
    if (ff_copy(src, dst) != 0) return fail();
    if (ff_remove_matching(src) != 0) return fail();
    return 0;
  }
  int letter = 0, type = 0;
  const int rc = ff_path_drive(src, &letter, &type);
  if (rc) return fail();
  if (type != FF_FS_FAT) return fail();
  const int r = pf_rename(src, dst);
  return r < 0 ? fail() : r;
}
