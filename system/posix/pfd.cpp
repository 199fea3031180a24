// The POSIX file driver over the FAT file system's request stubs. Every file-system request runs
// under the driver's semaphore; directories take one of three slots.
#include "pfd.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel.h"
#include "posix.h"
#include "sys_heap.h"
#include "system.h"

namespace {

// One file-system code, the bit that stands for it in the M_ masks, and the error number it
// becomes.
struct MaskRow {
  int code;
  uint32_t bit;
  int32_t err;
};
constexpr std::array<MaskRow, 18> mask_table{{
    {1, 0x1, 101},       {2, 0x2, 102},       {5, 0x4, 105},       {8, 0x8, 108},
    {9, 0x10, 109},      {12, 0x20, 112},     {13, 0x40, 113},     {16, 0x80, 116},
    {17, 0x100, 117},    {21, 0x200, 121},    {22, 0x400, 122},    {23, 0x800, 123},
    {24, 0x1000, 124},   {27, 0x2000, 127},   {28, 0x4000, 128},   {46, 0x8000, 138},
    {88, 0x10000, 154},  {90, 0x20000, 155},
}};

// The errors each request may report; any other code answers -1.
constexpr uint32_t M_OPEN = 0x1 | 0x2 | 0x4 | 0x40 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 |
                            0x4000;
// FS_END has bit 0x8, which is not here: op_rw must turn a plain end of file into 0 before
// mapping.
constexpr uint32_t M_IO = 0x4 | 0x10 | 0x40 | 0x400 | 0x2000 | 0x4000;
constexpr uint32_t M_NAME = 0x1 | 0x2 | 0x4 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x4000 |
                            0x10000;
// Code 23 (bit 0x800) is left out, so pfd_map_error would answer -1 for it; open_dir handles that
// code itself.
constexpr uint32_t M_DIR = 0x2 | 0x4 | 0x10 | 0x400 | 0x1000;

// The file system's code for "no record left" (an open file or directory).
constexpr int FS_NO_RECORD = 23;
// Its code for the end of a file or directory, among others.
constexpr int FS_END = 8;

// A directory open in the file system. A null handle marks the slot free; refs counts the opens
// that got the same handle, and path is a heap copy owned by the slot, which op_close frees with
// the last of them.
struct DirSlot {
  void* handle;
  int refs;
  char* path;
};

struct PfdState {
  ID sem;
  const pfd_fs_ops* fs;
  DirSlot dirs[PFD_DIR_SLOTS];
};
PfdState pfd;
FW_BSS(pfd);

// The file system's OS adaptation makes the same semaphore (FIFO, count 1, maximum 1).
class PfdGuard {
 public:
  // The semaphore has a count of one, so a task that takes it twice waits for itself: nothing
  // called under a PfdGuard may take another, and stat_path takes one.
  PfdGuard() { pfd_lock(); }
  ~PfdGuard() { pfd_unlock(); }
  PfdGuard(const PfdGuard&) = delete;
  PfdGuard& operator=(const PfdGuard&) = delete;
};

struct Path {
  char* p;
  explicit Path(char* s) : p(s) {}
  ~Path() {
    if (p) sys_heap_free(p);
  }
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
};

// Success must be caught here, as pfd_map_error has no row for 0 and would answer -1.
int mapped(int code, uint32_t mask) { return code == 0 ? 0 : pfd_map_error(code, mask); }

// A directory's word is PFD_DIR_BASE plus its slot number and a file's is its handle pointer, so
// this range must not overlap real handles.
bool is_dir_word(uintptr_t w) { return w >= PFD_DIR_BASE && w < PFD_DIR_BASE + PFD_DIR_SLOTS; }
DirSlot& slot_of(uintptr_t w) { return pfd.dirs[w - PFD_DIR_BASE]; }

// The status of a converted path: 0, or an error number.
int stat_path(const char* path, uint32_t* size, uint32_t* attr) {
  // The volume's root has no entry of its own.
  if (std::strlen(path) <= 3) {
    *size = 0;
    *attr = PFD_ATTR_DIR;
    // A converted path begins with three characters such as A:/, so a length of 3 means that
    // nothing followed the mount name.
    return 0;
  }
  PfdGuard g;
  return mapped(pfd.fs->stat(path, size, attr), M_NAME);
}

uint32_t mode_of(uint32_t attr) {
  if (attr & PFD_ATTR_DIR) return PX_S_IFDIR | 0x1FF;
  return PX_S_IFREG | ((attr & PFD_ATTR_RDONLY) ? 0x16D : 0x1FF);
}

void put_stat(uintptr_t buf, uint32_t mode, uint32_t size) {
  auto* st = reinterpret_cast<posix_stat*>(buf);
  *st = {};
  st->mode = mode;
  st->size = size;
}

int open_dir(const char* path, const char* posix_path, uintptr_t* out) {
  void* h = nullptr;
  PfdGuard g;
  if (int rc = pfd.fs->opendir(path, &h)) {
    // The file system keeps as many directory records as the driver has slots: running out of
    // them is running out of slots.
    return rc == FS_NO_RECORD ? static_cast<int>(PX_EMFILE) : mapped(rc, M_DIR);
  }
  // If a slot already holds this handle, that slot is shared and keeps the path of its first open.
  for (int i = 0; i < PFD_DIR_SLOTS; ++i)
    if (pfd.dirs[i].handle == h) {
      ++pfd.dirs[i].refs;
      *out = PFD_DIR_BASE + i;
      return 0;
    }
  for (int i = 0; i < PFD_DIR_SLOTS; ++i) {
    DirSlot& s = pfd.dirs[i];
    if (s.handle) continue;
    s.path = static_cast<char*>(sys_heap_alloc(std::strlen(posix_path) + 1));
    if (!s.path) {
      pfd.fs->closedir(h);
      return PX_ENOMEM;
    }
    std::strcpy(s.path, posix_path);
    s.handle = h;
    s.refs = 1;
    *out = PFD_DIR_BASE + i;
    return 0;
  }
  pfd.fs->closedir(h);
  return PX_EMFILE;
}

int open_file(const char* path, uintptr_t flags, uintptr_t* out) {
  uint32_t size = 0, attr = 0;
  // stat_path takes the guard itself, which is why this runs before open_file takes its own below.
  const int st = stat_path(path, &size, &attr);
  const bool exists = st == 0;
  if (exists && (flags & PX_O_CREAT) && (flags & PX_O_EXCL)) return PX_EEXIST;
  if (exists && (attr & PFD_ATTR_DIR)) return (flags & PX_O_WRONLY) ? PX_EISDIR : -1;
  if (!exists && !(flags & PX_O_CREAT)) return st == PX_ENOENT || st == -1 ? PX_ENOENT : st;
  const char* mode = "r";
  // A missing or truncated file is made empty with w+. An existing one opened for writing gets r+,
  // which keeps its contents, or a+ when appending.
  if (!exists || (flags & PX_O_TRUNC)) mode = "w+";
  else if (flags & PX_O_APPEND) mode = "a+";
  else if (flags & PX_O_WRONLY) mode = "r+";
  void* f = nullptr;
  PfdGuard g;
  if (int rc = pfd.fs->open(path, mode, &f)) return mapped(rc, M_OPEN);
  *out = reinterpret_cast<uintptr_t>(f);
  return 0;
}

int op_open(uintptr_t* r) {
  Path path(pfd_convert_path(reinterpret_cast<const char*>(r[2]), r[1]));
  if (!path.p) return sys_errno;
  auto* out = reinterpret_cast<uintptr_t*>(r[5]);
  const uintptr_t flags = r[3];
  uint32_t size = 0, attr = 0;
  // Only an open without write, create or truncate flags can yield a directory slot. If stat_path
  // fails here, open_file asks again and reports the error. r[4], the creation mode, is not used.
  if (!(flags & (PX_O_WRONLY | PX_O_CREAT | PX_O_TRUNC)) && stat_path(path.p, &size, &attr) == 0 &&
      (attr & PFD_ATTR_DIR))
    return open_dir(path.p, reinterpret_cast<const char*>(r[2]), out);
  return open_file(path.p, flags, out);
}

int op_close(uintptr_t w) {
  PfdGuard g;
  if (is_dir_word(w)) {
    DirSlot& s = slot_of(w);
    if (!s.handle) return PX_EBADF;
    // Earlier closes of a shared slot only lower refs; the last one closes the handle and empties
    // the slot even when closedir fails.
    if (--s.refs > 0) return 0;
    const int rc = pfd.fs->closedir(s.handle);
    sys_heap_free(s.path);
    s = {};
    return mapped(rc, M_DIR);
  }
  return mapped(pfd.fs->close(reinterpret_cast<void*>(w)), M_IO);
}

int op_rw(uintptr_t* r, bool write) {
  const uintptr_t w = r[2];
  if (is_dir_word(w)) return PX_EISDIR;
  void* f = reinterpret_cast<void*>(w);
  auto* buf = reinterpret_cast<void*>(r[4]);
  auto* count = reinterpret_cast<int32_t*>(r[5]);
  auto* in = reinterpret_cast<posix_file*>(r[6]);
  auto* out = reinterpret_cast<posix_file*>(r[7]);
  uint32_t done = 0;
  PfdGuard g;
  const bool append = write && (r[3] & PX_O_APPEND);
  // The position lives in the posix_file, so each transfer first seeks to it, or to the end when
  // appending. This is why PX_OP_SEEK has nothing to do for files.
  int rc = pfd.fs->seek(f, append ? 0 : in->pos, append ? 2 : 0);
  if (rc == 0)
    rc = write ? pfd.fs->write(buf, static_cast<uint32_t>(*count), f, &done)
               : pfd.fs->read(buf, static_cast<uint32_t>(*count), f, &done);
  uint32_t size = 0, pos = 0;
  // The new position comes from the file system, not from done, so an append updates pos as well.
  // If 10 bytes are read from position 90 of a 100-byte file and FS_END comes back, pos and size
  // are both 100 and the result is 0.
  const bool known = pfd.fs->fsize(f, &size, &pos) == 0;
  if (known) out->pos = static_cast<int32_t>(pos);
  *count = static_cast<int32_t>(done);
  // A read that reaches the end of the file is no error: it returns what it got.
  if (!write && rc == FS_END && known && pos >= size) rc = 0;
  return mapped(rc, M_IO);
}

int op_entries(uintptr_t* r) {
  const uintptr_t w = r[2];
  if (!is_dir_word(w)) return PX_ENOTDIR;
  auto* e = reinterpret_cast<posix_dirent*>(r[4]);
  auto* count = reinterpret_cast<int32_t*>(r[5]);
  auto* in = reinterpret_cast<posix_file*>(r[6]);
  auto* out = reinterpret_cast<posix_file*>(r[7]);
  if (*count < static_cast<int32_t>(sizeof(posix_dirent))) return PX_EINVAL;
  std::array<char, 512 + 16> name{};
  PfdGuard g;
  DirSlot& s = slot_of(w);
  if (!s.handle) return PX_EBADF;
  // Positions are byte offsets in a run of posix_dirent records: the third entry is at twice the
  // record size and gives index 2. One call returns one entry, however large the buffer.
  const uint32_t index = static_cast<uint32_t>(in->pos) / sizeof(posix_dirent);
  int rc = pfd.fs->seekdir(s.handle, index);
  if (rc == 0) rc = pfd.fs->readdir(s.handle, name.data(), name.size());
  if (rc != 0) {
    // The end of the directory reads as no entry.
    *count = 0;
    return rc == 2 ? 0 : mapped(rc, M_DIR);
  }
  *e = {};
  e->reclen = sizeof(posix_dirent);
  // One byte stays free for the terminator, already zero from the clearing above; longer names are
  // cut.
  const size_t n = std::min(std::strlen(name.data()), sizeof e->name - 1);
  std::memcpy(e->name, name.data(), n);
  *count = sizeof(posix_dirent);
  out->pos = in->pos + static_cast<int32_t>(sizeof(posix_dirent));
  return 0;
}

// A request over one converted path.
template <class F>
int with_path(uintptr_t* r, F fn) {
  // fn runs without the guard and must take it itself, or leave that to stat_path; the path is
  // freed after fn returns.
  Path path(pfd_convert_path(reinterpret_cast<const char*>(r[2]), r[1]));
  if (!path.p) return sys_errno;
  return fn(path.p);
}

}  // namespace

void pfd_install_fs(const pfd_fs_ops* ops) { pfd.fs = ops; }

int pfd_init() {
  const T_CSEM csem{TA_TFIFO, 1, 1};
  const ER_ID id = acre_sem(&csem);
  // The installed operations outlive the clearing, so pfd_install_fs may come before pfd_init.
  const pfd_fs_ops* fs = pfd.fs;
  pfd = {};
  pfd.fs = fs;
  sys_errno = 0;
  if (id <= 0) return -1;
  pfd.sem = static_cast<ID>(id);
  return 0;
}

int pfd_deinit() {
  if (pfd.sem <= 0) return -1;
  const ER er = del_sem(pfd.sem);
  pfd.sem = 0;
  return er == E_OK ? 0 : -1;
}

// Before pfd_init and after pfd_deinit there is no semaphore, and the lock does nothing.
void pfd_lock() {
  if (pfd.sem > 0) wai_sem(pfd.sem);
}
void pfd_unlock() {
  if (pfd.sem > 0) sig_sem(pfd.sem);
}

// Code 13 has bit 0x40: under M_IO it becomes 113, under M_DIR, which lacks the bit, -1. An
// unknown code is -1 too.
int32_t pfd_map_error(int code, uint32_t mask) {
  for (const MaskRow& m : mask_table)
    if (m.code == code) return (mask & m.bit) ? m.err : -1;
  return -1;
}

// Turns /mnt/dir/file with word 0x200 into C:/dir/file: the letter is A plus bits 8 to 12 of the
// word, and the mount name is only measured, not compared. The caller frees the result; null means
// sys_errno holds the reason.
char* pfd_convert_path(const char* path, uintptr_t word) {
  if (!path || path[0] != '/') {
    sys_errno = PX_ENOENT;
    return nullptr;
  }
  const char* mount = path + 1;
  const char* slash = std::strchr(mount, '/');
  const size_t mlen = slash ? static_cast<size_t>(slash - mount) : std::strlen(mount);
  const char* rest = slash ? slash + 1 : "";
  if (mlen == 0) {
    sys_errno = PX_ENOENT;
    return nullptr;
  }
  if (mlen > PFD_MOUNT_MAX || std::strlen(rest) > PFD_REST_MAX) {
    sys_errno = PX_ENAMETOOLONG;
    return nullptr;
  }
  auto* out = static_cast<char*>(sys_heap_alloc(PX_PATH_MAX));
  if (!out) {
    sys_errno = PX_ENOMEM;
    return nullptr;
  }
  out[0] = static_cast<char>('A' + ((word >> 8) & 0x1F));
  out[1] = ':';
  out[2] = '/';
  // PFD_REST_MAX has to leave room in PX_PATH_MAX for the three-character prefix and the
  // terminator.
  std::strcpy(out + 3, rest);
  return out;
}

// Serves one request: r[0] selects it, and r[1] is the node's word wherever a path is converted.
// Answers 0, an error number, or -1 for a file-system code the request may not report.
int pfd_handler(uintptr_t* r) {
  if (!pfd.fs) return PX_ENXIO;
  switch (r[0]) {
    case PX_OP_OPEN: return op_open(r);
    case PX_OP_CLOSE: return op_close(r[2]);
    case PX_OP_READ: return op_rw(r, false);
    case PX_OP_WRITE: return op_rw(r, true);
    case PX_OP_STAT:
      return with_path(r, [&](const char* p) {
        uint32_t size = 0, attr = 0;
        if (int rc = stat_path(p, &size, &attr)) return rc;
        put_stat(r[3], mode_of(attr), size);
        return 0;
      });
    case PX_OP_FSTAT: {
      const uintptr_t w = r[2];
      if (is_dir_word(w)) {
        put_stat(r[3], PX_S_IFDIR | 0x1FF, 0);
        return 0;
      }
      uint32_t size = 0, pos = 0;
      PfdGuard g;
      if (int rc = pfd.fs->fsize(reinterpret_cast<void*>(w), &size, &pos)) return mapped(rc, M_IO);
      put_stat(r[3], PX_S_IFREG | 0x1FF, size);
      return 0;
    }
    case PX_OP_ACCESS:
      return with_path(r, [](const char* p) {
        uint32_t size = 0, attr = 0;
        return stat_path(p, &size, &attr);
      });
    case PX_OP_ENTRIES: return op_entries(r);
    case PX_OP_PATH: {
      if (!is_dir_word(r[2])) return PX_EBADF;
      PfdGuard g;
      const DirSlot& s = slot_of(r[2]);
      if (!s.handle) return PX_EBADF;
      const size_t n = std::strlen(s.path) + 1;
      if (r[4] < n) return PX_ERANGE;
      std::memcpy(reinterpret_cast<char*>(r[3]), s.path, n);
      return 0;
    }
    case PX_OP_ISDIR:
      return with_path(r, [](const char* p) {
        uint32_t size = 0, attr = 0;
        if (int rc = stat_path(p, &size, &attr)) return rc;
        return (attr & PFD_ATTR_DIR) ? 0 : static_cast<int>(PX_ENOTDIR);
      });
    case PX_OP_REMOVE:
      return with_path(r, [](const char* p) {
        PfdGuard g;
        return mapped(pfd.fs->remove(p), M_NAME);
      });
    case PX_OP_RENAME: {
      Path from(pfd_convert_path(reinterpret_cast<const char*>(r[2]), r[1]));
      if (!from.p) return sys_errno;
      // Both paths are converted with the same word, so a rename stays on one volume.
      Path to(pfd_convert_path(reinterpret_cast<const char*>(r[3]), r[1]));
      if (!to.p) return sys_errno;
      PfdGuard g;
      return mapped(pfd.fs->rename(from.p, to.p), M_NAME);
    }
    case PX_OP_UTIME:
      return with_path(r, [&](const char* p) {
        PfdGuard g;
        return mapped(pfd.fs->set_times(p, reinterpret_cast<const uint32_t*>(r[3])), M_NAME);
      });
    case PX_OP_MKDIR:
      return with_path(r, [](const char* p) {
        PfdGuard g;
        return mapped(pfd.fs->mkdir(p), M_NAME);
      });
    case PX_OP_RMDIR:
      return with_path(r, [](const char* p) {
        PfdGuard g;
        return mapped(pfd.fs->rmdir(p), M_NAME);
      });
    case PX_OP_SEEK: {
      // r[1] is the driver's word here, r[2] the open file.
      if (!is_dir_word(r[1])) return 0;
      PfdGuard g;
      DirSlot& s = slot_of(r[1]);
      const auto* of = reinterpret_cast<const posix_file*>(r[2]);
      return s.handle ? mapped(pfd.fs->seekdir(s.handle, static_cast<uint32_t>(of->pos) /
                                                              sizeof(posix_dirent)), M_DIR)
                      : 0;
    }
    default: return PX_ENOTSUP;
  }
}
