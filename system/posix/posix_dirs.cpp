// The device layer's own drivers: the root directory "/", the "/dev" directory that serves its
// devices, and "/dev/null".
#include <cstring>

#include "posix_impl.h"

namespace pxi {

namespace {

// Octal 040555: the directory type bit plus read and search for everyone, with no write bits, in
// step with the drivers refusing write opens of "/" and "/dev".
constexpr uint32_t DIR_MODE = 0x416D;

bool is_root(uintptr_t path) { return std::strcmp(reinterpret_cast<const char*>(path), "/") == 0; }
bool is_dev(uintptr_t path) {
  return std::strcmp(reinterpret_cast<const char*>(path), "/dev") == 0;
}
// The device name of a "/dev/name" path.
const char* dev_name(uintptr_t path) { return reinterpret_cast<const char*>(path) + 5; }

void put_stat(uintptr_t buf, uint32_t mode, uint32_t size) {
  auto* st = reinterpret_cast<posix_stat*>(buf);
  *st = {};
  st->mode = mode;
  st->size = size;
}

// The block bit is tested first, so a type carrying both bits reports as a block device. In octal
// the results are 060666, 020666 and, with neither bit, a bare 0666 without file type bits.
uint32_t device_mode(uint32_t type) {
  if (type & PX_DEV_BLOCK) return 0x61B6;
  if (type & PX_DEV_CHAR) return 0x21B6;
  return 0x1B6;
}

// The size must cover the terminating NUL: "/dev" needs 5 bytes, so a size of 4 gives PX_ERANGE
// and leaves the buffer untouched.
int put_path(uintptr_t buf, uintptr_t size, const char* text) {
  const size_t n = std::strlen(text) + 1;
  if (size < n) return PX_ERANGE;
  std::memcpy(reinterpret_cast<char*>(buf), text, n);
  return 0;
}

}  // namespace

// Word 0 selects the operation. Word 2 is a path for open, stat, access and isdir, but a handle
// for close, fstat and entries, so a mismatch gives a path error or PX_EBADF accordingly.
int root_handler(uintptr_t* r) {
  switch (r[0]) {
    case PX_OP_OPEN:
      if (!is_root(r[2])) return PX_ENOENT;
      if (r[3] & PX_O_WRONLY) return PX_EROFS;
      *reinterpret_cast<uintptr_t*>(r[5]) = px.root_handle;
      return 0;
    case PX_OP_CLOSE: return r[2] == px.root_handle ? 0 : PX_EBADF;
    case PX_OP_READ: case PX_OP_WRITE: case PX_OP_CONTROL: return PX_ENOTSUP;
    case PX_OP_STAT:
    case PX_OP_FSTAT:
      if (r[0] == PX_OP_STAT ? !is_root(r[2]) : r[2] != px.root_handle)
        return r[0] == PX_OP_STAT ? PX_ENOENT : PX_EBADF;
      // The root listing skips the list's first member, so the size does too: three nodes count as
      // two entries.
      put_stat(r[3], DIR_MODE, sizeof(posix_dirent) * (px.nodes.count - 1u));
      return 0;
    case PX_OP_ACCESS:
      if (!is_root(r[2])) return PX_ENOENT;
      return (r[3] & PX_O_WRONLY) ? PX_EACCES : 0;
    case PX_OP_ENTRIES:
      if (r[2] != px.root_handle) return PX_EBADF;
      return fill_entries(px.nodes, true, r);
    case PX_OP_ISDIR: return is_root(r[2]) ? 0 : PX_ENOTDIR;
    case PX_OP_PATH: return put_path(r[3], r[4], "/");
    default: return PX_ENOTSUP;
  }
}

int dev_handler(uintptr_t* r) {
  const uintptr_t op = r[0];
  switch (op) {
    case PX_OP_OPEN: {
      if (is_dev(r[2])) {
        if (r[3] & PX_O_WRONLY) return PX_EROFS;
        *reinterpret_cast<uintptr_t*>(r[5]) = px.dev_handle;
        return 0;
      }
      // The lookup raises the record's reference count, which keeps the record alive through the
      // unlocked handler call below; each path that found a device must release it.
      Rec* d = find_name(px.devices, dev_name(r[2]));
      if (!d) return PX_ENOENT;
      uint16_t before;
      {
        Guard g;
        // The driver receives the count from before this open, so 0 tells it that this is the
        // first one.
        before = d->open_count++;
      }
      const int ans = call(d->handler, {PX_OP_OPEN, d->word, r[3], before});
      // A refused open takes back its own increment rather than restoring the old value, since
      // other opens or closes may have moved the count during the call.
      if (ans) {
        Guard g;
        --d->open_count;
      } else {
        *reinterpret_cast<uintptr_t*>(r[5]) = d->handle;
      }
      release(d);
      return ans;
    }
    case PX_OP_CLOSE: {
      if (r[2] == px.dev_handle) return 0;
      Rec* d = device_by_handle(r[2]);
      if (!d) return PX_EBADF;
      int ans = 0;
      uint16_t before = 0;
      {
        Guard g;
        before = d->open_count;
        // Without this test a surplus close would wrap the 16-bit count from 0 to 65535. Such a
        // close skips the driver and returns 0, while the last real close passes 1.
        if (before) --d->open_count;
      }
      if (before) ans = call(d->handler, {PX_OP_CLOSE, d->word, r[3], before});
      release(d);
      return ans;
    }
    case PX_OP_READ:
    case PX_OP_WRITE:
    case PX_OP_CONTROL: {
      if (r[2] == px.dev_handle) return PX_ENOTSUP;
      Rec* d = device_by_handle(r[2]);
      if (!d) return PX_EBADF;
      // The driver gets its registered word in place of the handle, and the remaining words move
      // down one: the caller's word 5 arrives as word 4.
      const int ans = op == PX_OP_CONTROL
                          ? call(d->handler, {op, d->word, r[3], r[4], r[5], r[6], r[7]})
                          : call(d->handler, {op, d->word, r[3], r[4], r[5]});
      release(d);
      return ans;
    }
    case PX_OP_STAT:
    case PX_OP_FSTAT: {
      const bool dir = op == PX_OP_STAT ? is_dev(r[2]) : r[2] == px.dev_handle;
      if (dir) {
        put_stat(r[3], DIR_MODE, sizeof(posix_dirent) * px.devices.count);
        return 0;
      }
      Rec* d = op == PX_OP_STAT ? find_name(px.devices, dev_name(r[2])) : device_by_handle(r[2]);
      if (!d) return op == PX_OP_STAT ? PX_ENOENT : PX_EBADF;
      put_stat(r[3], device_mode(static_cast<uint32_t>(d->word)), 0);
      release(d);
      return 0;
    }
    case PX_OP_ACCESS: {
      if (is_dev(r[2])) return (r[3] & PX_O_WRONLY) ? PX_EACCES : 0;
      Rec* d = find_name(px.devices, dev_name(r[2]));
      if (!d) return PX_ENOENT;
      release(d);
      return 0;
    }
    case PX_OP_ENTRIES:
      if (r[2] != px.dev_handle) return PX_EACCES;
      return fill_entries(px.devices, false, r);
    case PX_OP_ISDIR: return is_dev(r[2]) ? 0 : PX_ENOTDIR;
    case PX_OP_PATH: return r[2] == px.dev_handle ? put_path(r[3], r[4], "/dev") : PX_EBADF;
    case PX_OP_REMOVE: {
      if (is_dev(r[2])) return PX_EPERM;
      Rec* d = find_name(px.devices, dev_name(r[2]));
      if (!d) return PX_ENOENT;
      bool removed = false;
      {
        Guard g;
        // Two removals can both find the record before either takes the lock. The first nulls the
        // links, so the second sees null here and neither unlinks again nor drops the
        // registration's reference twice.
        if (d->next) {
          d->name[0] = 0;
          d->prev->next = d->next;
          d->next->prev = d->prev;
          d->next = d->prev = nullptr;
          --px.devices.count;
          // Lets a list walk in progress notice that the ring changed under it.
          ++px.devices.counter;
          removed = true;
        }
      }
      // The registration's reference goes; the record is freed once no call holds it.
      if (removed) release(d);
      // Gives back the reference taken by find_name above.
      release(d);
      return 0;
    }
    default: return PX_ENOTSUP;
  }
}

int null_handler(uintptr_t* r) {
  switch (r[0]) {
    // Stores a transferred count of zero, so a reader sees end of file at once.
    case PX_OP_READ: *reinterpret_cast<int32_t*>(r[4]) = 0; return 0;
    case PX_OP_OPEN: case PX_OP_CLOSE: case PX_OP_WRITE: case PX_OP_CONTROL: return 0;
    default: return PX_ENOTSUP;
  }
}

}  // namespace pxi
