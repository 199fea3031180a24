// What the movie editors share: requests named by DRAM words, names narrowed for messages, and
// the index back-end held for an operation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "arch/dram.h"
#include "fmt_priv.h"
#include "mw/format.h"
#include "mw/index.h"

namespace mw::format::edit {

inline uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A record of a request, named by its DRAM address; null for a word outside DRAM.
template <class T>
T* in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + sizeof(T) <= DRAM_SIZE
             ? static_cast<T*>(dram_ptr(w))
             : nullptr;
}
inline const char16_t* name_in_dram(uint32_t w) {
  return w >= DRAM_PHYS_BASE && w - DRAM_PHYS_BASE + 2 * FMT_NAME_UNITS <= DRAM_SIZE
             ? static_cast<const char16_t*>(dram_ptr(w))
             : nullptr;
}

// A name narrowed to 8 bits for messages.
struct Narrow {
  char s[FMT_NAME_UNITS + 1];
  explicit Narrow(const char16_t* w) {
    size_t i = 0;
    for (; w && i < FMT_NAME_UNITS && w[i]; ++i) s[i] = static_cast<char>(w[i]);
    s[i] = 0;
  }
};

inline bool same_name(const char16_t* a, const char16_t* b) {
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  for (int i = 0; i < FMT_NAME_UNITS; ++i) {
    if (up(a[i]) != up(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

inline const char* path_of(const char16_t* w) { return reinterpret_cast<const char*>(w); }

// An index back-end context taken for a scope; the region it opens is closed (and so discarded)
// only when the operation succeeded, else kept for the editor manager to decide on.
struct IndexUse {
  const INDEX_DESC* d = nullptr;
  INDEX_CONTEXT* c = nullptr;
  bool open = false, discard = false;
  explicit IndexUse(uint8_t id) {
    if (AMP_index_cmd(IDX_CMD_GET_DESC, id, U(&d)) < 0 || !d) d = nullptr;
    if (d && AMP_index_cmd(IDX_CMD_TAKE_CTX, 0, U(&c)) < 0) c = nullptr;
  }
  ~IndexUse() {
    if (open) {
      uint32_t rec = 0;
      if (discard || !d->get_param || d->get_param(c, IDX_PARAM_RECORD, &rec) < 0 ||
          AMP_index_cmd(IDX_CMD_KEEP, rec, 0) < 0)
        d->close(c);
    }
    if (c) AMP_index_cmd(IDX_CMD_RELEASE_CTX, 0, U(c));
    if (d) AMP_index_cmd(IDX_CMD_PUT_DESC, U(&d), 0);
  }
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;
};

}  // namespace mw::format::edit
