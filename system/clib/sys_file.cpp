// The file-operation dispatcher: named file operations over the device layer, answered with the
// classic error numbers.
#include "clib.h"
#include "dbg.h"
#include "posix.h"
#include "sys_heap.h"
#include "system.h"

namespace {

// Outcome of the latest request, written after the dispatch. A reset clears it first and is then
// recorded itself, as its own op with result 0.
struct SfrState {
  int last_op;
  int last_result;
};
SfrState sfr;
FW_BSS(sfr);

constexpr int32_t COPY_CHUNK = 512;

int copy_file(const char* from, const char* to) {
  const int in = posix::open(from, PX_O_RDONLY, 0);
  if (in < 0) return -1;
  const int out = posix::open(to, PX_O_RDWR | PX_O_CREAT | PX_O_TRUNC, 0x1FF);
  if (out < 0) {
    const int32_t err = sys_errno;
    posix::close(in);
    sys_errno = err;
    return -1;
  }
  void* buf = sys_heap_alloc(COPY_CHUNK);
  int rc = buf ? 0 : -1;
  if (!buf) sys_errno = PX_ENOMEM;
  // With full reads a 1200-byte file goes over in pieces of 512, 512 and 176; the read that
  // returns 0 then ends the loop with rc still 0. A short write counts as a failure.
  while (buf) {
    const int n = posix::read(in, buf, COPY_CHUNK);
    if (n < 0) rc = -1;
    if (n <= 0) break;
    if (posix::write(out, buf, n) != n) {
      rc = -1;
      break;
    }
  }
  if (buf) sys_heap_free(buf);
  // The closes may set sys_errno themselves, so the code of the copy is kept across them for
  // sys_file_request to convert.
  const int32_t err = sys_errno;
  posix::close(in);
  posix::close(out);
  sys_errno = err;
  return rc;
}

int dispatch(int op, const char* path, uintptr_t a2, uintptr_t a3) {
  // A reset comes before the range and path checks because it carries no path.
  if (op == SFR_RESET) {
    sfr = {};
    // The host's files appear under "/host" when a debugger lends them.
    hostfs_mount(nullptr);
    return 0;
  }
  if (op < 0 || op >= SFR_OPS) {
    sys_errno = PX_ENOTSUP;
    return -1;
  }
  if (!path || !*path) {
    sys_errno = PX_EINVAL;
    return -1;
  }
  switch (op) {
    case SFR_CREATE: {
      const int fd = posix::open(path, PX_O_WRONLY | PX_O_CREAT | PX_O_TRUNC, 0x1FF);
      return fd < 0 ? -1 : posix::close(fd);
    }
    case SFR_MKDIR: return posix::mkdir(path, 0x1FF);
    case SFR_REMOVE: return posix::unlink(path);
    case SFR_RMDIR: return posix::rmdir(path);
    case SFR_STAT: {
      posix_stat st;
      if (posix::stat(path, &st)) return -1;
      if (auto* out = reinterpret_cast<posix_stat*>(a2)) *out = st;
      return 0;
    }
    case SFR_RENAME: {
      const auto* to = reinterpret_cast<const char*>(a2);
      if (!to || !*to) {
        sys_errno = PX_EINVAL;
        return -1;
      }
      posix_stat st;
      if (posix::stat(path, &st)) return -1;
      // Directories are refused ahead of both branches below: a nonzero a3 copies and leaves the
      // source in place, zero renames.
      if ((st.mode & PX_S_IFMT) == PX_S_IFDIR) {
        sys_errno = PX_EISDIR;
        return -1;
      }
      return a3 ? copy_file(path, to) : posix::rename(path, to);
    }
    default:
      sys_errno = PX_ENOTSUP;
      return -1;
  }
}

}  // namespace

int sys_file_request(int op, const char* path, uintptr_t a2, uintptr_t a3, uintptr_t) {
  const int rc = dispatch(op, path, a2, a3);
  // sys_errno is read only after a failure, so a stale value cannot turn a success into an error.
  const int result = rc == 0 ? 0 : posix_errno_convert(sys_errno, 1);
  sfr.last_op = op;
  sfr.last_result = result;
  return result;
}
