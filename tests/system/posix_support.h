// Test support for the device layer and the C-library hooks: the layer's start inside a test
// task, heap and descriptor counts for leak checks, a recording node and a recording terminal.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "abs.h"
#include "clib.h"
#include "posix.h"
#include "serial.h"
#include "sys_heap.h"

namespace pxtest {

// Free units of every heap region together.
inline int64_t heap_free() {
  int64_t n = 0;
  for (const sys_heap_cfg* c = sys_heap_regions; c->start; ++c) n += sys_heap_free_units(c->start);
  return n;
}

// What task 1 sets up before the streams: heap, layer, console, dispatcher, locale, serial.
inline void start() {
  ASSERT_EQ(sys_heap_init(), 0);
  ASSERT_EQ(posix_init(), 0);
  ASSERT_NE(vtty_register(), 0u);
  ASSERT_EQ(sys_file_request(SFR_RESET, nullptr, 0, 0, 0), 0);
  clib_start();
  ASSERT_EQ(srl_register(), 0);
}

// Nothing left behind: no descriptor in use and every heap unit back.
struct NoLeak {
  int64_t heap = heap_free();
  int fds = posix_fds_in_use();
  ~NoLeak() {
    EXPECT_EQ(posix_fds_in_use(), fds);
    EXPECT_EQ(heap_free(), heap);
  }
};

// A node whose handler records the requests it sees.
struct Seen {
  uintptr_t op, flags, mode;
  std::string path;
};
inline std::vector<Seen>& seen() {
  static std::vector<Seen> s;
  return s;
}
// How many bytes the recording node's write takes (negative: all).
inline int32_t& rec_write_takes() {
  static int32_t n = -1;
  return n;
}
inline int rec_handler(uintptr_t* r) {
  switch (r[0]) {
    case PX_OP_OPEN:
      seen().push_back({r[0], r[3], r[4], reinterpret_cast<const char*>(r[2])});
      *reinterpret_cast<uintptr_t*>(r[5]) = 0x1234;
      return 0;
    case PX_OP_CLOSE: seen().push_back({r[0], r[3], 0, ""}); return 0;
    case PX_OP_WRITE: {
      auto* n = reinterpret_cast<int32_t*>(r[5]);
      if (rec_write_takes() >= 0) *n = rec_write_takes();
      return 0;
    }
    case PX_OP_FSTAT: reinterpret_cast<posix_stat*>(r[3])->mode = PX_S_IFREG | 0x1FF; return 0;
    case PX_OP_STAT: reinterpret_cast<posix_stat*>(r[3])->mode = PX_S_IFREG | 0x1FF; return 0;
    case PX_OP_SEEK: return 0;
    default: return PX_ENOTSUP;
  }
}

// A stand-in for the host's virtual terminal: records every transfer.
struct Xfer {
  uint32_t op;
  int32_t tid;
  std::string data;
};
inline std::vector<Xfer>& xfers() {
  static std::vector<Xfer> x;
  return x;
}
inline int recording_transfer(vtty_xfer* req, void* xbuf) {
  EXPECT_NE(xbuf, nullptr);
  if (req->op == VTTY_XFER_WRITE) {
    xfers().push_back({req->op, req->tid,
                       std::string(static_cast<const char*>(req->buf),
                                   static_cast<size_t>(*req->count))});
  } else {
    xfers().push_back({req->op, req->tid, ""});
    static const char answer[] = "typed\n";
    const int32_t n = std::min<int32_t>(*req->count, 6);
    std::memcpy(req->buf, answer, static_cast<size_t>(n));
    *req->count = n;
  }
  return 3;
}

}  // namespace pxtest
