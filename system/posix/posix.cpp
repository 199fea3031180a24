// The POSIX device layer's calls: path lookup and normalisation, node and device lists
// validated by change counters, the 64 system-wide descriptor slots, open files and directory
// streams.
#include <algorithm>
#include <array>
#include <cstring>

#include "abs.h"
#include "posix_impl.h"
#include "sys_heap.h"
#include "system.h"

int32_t sys_errno;
FW_BSS(sys_errno);

namespace pxi {

State px;
FW_BSS(px);

// A scoped hold on the layer's lock, a semaphore with a count of one: a Guard inside a Guard would
// wait for itself. Until posix_init has made the semaphore, Guard does nothing.
Guard::Guard() {
  if (px.lock > 0) abs_wai_sem(px.lock);
}
Guard::~Guard() {
  if (px.lock > 0) abs_sig_sem(px.lock);
}

void* zalloc(size_t n) {
  void* p = sys_heap_alloc(n);
  if (p) std::memset(p, 0, n);
  return p;
}

void list_init(List& l) {
  l.head.next = l.head.prev = &l.head;
  l.counter = 0;
  l.count = 0;
}

// Walks the list without the lock, then takes the lock and checks that counter has not moved; if
// it has, the walk starts again. With ref set, the reference is added under that same lock, and
// the caller must give it back with release.
Rec* find_name(List& l, const char* name, bool ref) {
  for (;;) {
    const uint32_t seen = l.counter;
    Rec* found = nullptr;
    for (Rec* r = l.head.next; r && r != &l.head; r = r->next)
      if (std::strcmp(r->name, name) == 0) {
        found = r;
        break;
      }
    Guard g;
    if (l.counter != seen) continue;
    if (found && ref) ++found->refs;
    return found;
  }
}

Rec* device_by_handle(uintptr_t handle, bool ref) {
  List& l = px.devices;
  const uint32_t seen = l.counter;
  Rec* found = nullptr;
  for (Rec* r = l.head.next; r && r != &l.head; r = r->next)
    if (r->handle == handle) {
      found = r;
      break;
    }
  Guard g;
  if (!found || l.counter != seen) return nullptr;
  if (ref) ++found->refs;
  return found;
}

// refs is lowered and tested in one locked step, so a single caller sees it reach 0 and frees the
// record, after the lock is gone.
void release(Rec* r) {
  if (!r) return;
  bool gone;
  {
    Guard g;
    gone = --r->refs == 0;
  }
  if (gone) sys_heap_free(r);
}

uintptr_t register_rec(List& l, const char* name, uintptr_t word, posix_handler handler,
                       uintptr_t tag) {
  auto* r = static_cast<Rec*>(zalloc(sizeof(Rec)));
  if (!r) {
    sys_errno = PX_ENOMEM;
    return 0;
  }
  r->word = word;
  r->handler = handler;
  // The list's own reference: as long as users only give back what they took, a listed record is
  // not freed.
  r->refs = 1;
  std::strncpy(r->name, name, PX_NAME_MAX);
  for (;;) {
    const uint32_t seen = l.counter;
    bool exists = false;
    for (Rec* x = l.head.next; x && x != &l.head; x = x->next)
      if (std::strcmp(x->name, r->name) == 0) {
        exists = true;
        break;
      }
    if (exists) {
      sys_heap_free(r);
      sys_errno = PX_EEXIST;
      return 0;
    }
    Guard g;
    if (l.counter != seen) continue;
    r->prev = l.head.prev;
    r->next = &l.head;
    l.head.prev->next = r;
    l.head.prev = r;
    r->handle = W(r) + tag;
    ++l.counter;
    ++l.count;
    return r->handle;
  }
}

// Writes whole posix_dirent records, as many as fit in want, starting at byte position pos. With
// room for three and pos at twice the record size, two records are skipped and up to three
// written, and pos moves on by what was written. At the end of the list count becomes 0.
int fill_entries(List& l, bool root, uintptr_t* req) {
  auto* buf = reinterpret_cast<uint8_t*>(req[4]);
  auto* count = reinterpret_cast<int32_t*>(req[5]);
  auto* in = reinterpret_cast<posix_file*>(req[6]);
  auto* out = reinterpret_cast<posix_file*>(req[7]);
  const int32_t want = *count;
  const int32_t pos = in->pos;
  for (;;) {
    const uint32_t seen = l.counter;
    int32_t skipped = 0, produced = 0;
    Rec* r = l.head.next;
    if (root && r != &l.head) r = r->next;
    for (; r && r != &l.head; r = r->next) {
      if (skipped < pos) {
        skipped += sizeof(posix_dirent);
        continue;
      }
      if (produced + static_cast<int32_t>(sizeof(posix_dirent)) > want) break;
      posix_dirent e{};
      e.reclen = sizeof(posix_dirent);
      // Node names carry their leading slash: /dev is listed as dev.
      const char* name = root && r->name[0] == '/' ? r->name + 1 : r->name;
      std::memcpy(e.name, name, std::min(std::strlen(name), PX_NAME_MAX));
      std::memcpy(buf + produced, &e, sizeof e);
      produced += sizeof(posix_dirent);
    }
    // A list that moved meanwhile is walked again from the start.
    if (l.counter != seen && produced < want) continue;
    *count = produced;
    out->pos = skipped + produced;
    return 0;
  }
}

// Words not given reach the handler as 0. The list may hold at most PX_REQ_WORDS words, as the
// copy does not check.
int call(posix_handler h, std::initializer_list<uintptr_t> words) {
  std::array<uintptr_t, PX_REQ_WORDS> req{};
  std::copy(words.begin(), words.end(), req.begin());
  return h(req.data());
}

}  // namespace pxi

using namespace pxi;

namespace {

int fail(int32_t err) {
  sys_errno = err;
  return -1;
}

// ---- paths ----

struct Lookup {
  Rec* node = nullptr;
  char* path = nullptr;
  Lookup() = default;
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup() {
    release(node);
    if (path) sys_heap_free(path);
  }
};

// Rebuilds an absolute path in place: "." and empty components dropped, ".." taking the one
// before it away. Only a sole first component may be longer than a name (it then names no
// node); any other long component is refused.
int32_t normalise(char* p) {
  // Every "." and "/" that directly follows the leading "/" goes.
  size_t skip = 1;
  while (p[skip] == '/' || p[skip] == '.') ++skip;
  if (skip > 1) std::memmove(p + 1, p + skip, std::strlen(p + skip) + 1);
  // Trailing "/" characters go, never the first one.
  for (size_t n = std::strlen(p); n > 1 && p[n - 1] == '/'; --n) p[n - 1] = 0;

  struct Comp {
    const char* at;
    size_t len;
  };
  // Each component takes at least two characters, a slash and one more, so half of PX_PATH_MAX
  // entries are enough.
  std::array<Comp, PX_PATH_MAX / 2> comps;
  size_t n = 0;
  bool first = true;
  for (const char* s = p; *s;) {
    while (*s == '/') ++s;
    if (!*s) break;
    const char* start = s;
    while (*s && *s != '/') ++s;
    const size_t len = static_cast<size_t>(s - start);
    if (len > PX_NAME_MAX && (!first || *s == '/')) return PX_ENAMETOOLONG;
    first = false;
    if (len == 1 && start[0] == '.') continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      if (n) --n;
      continue;
    }
    comps[n++] = {start, len};
  }
  // The components still point into p, so the result is built aside and copied back once complete.
  // /a/./b/../c leaves a and c, giving /a/c.
  std::array<char, PX_PATH_MAX> out{};
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    out[o++] = '/';
    std::memcpy(&out[o], comps[i].at, comps[i].len);
    o += comps[i].len;
  }
  if (o == 0) out[o++] = '/';
  out[o] = 0;
  std::memcpy(p, out.data(), o + 1);
  return 0;
}

// The node of a path and its normalised absolute form; false with errno set.
bool lookup_path(const char* path, Lookup& lk) {
  if (!path || !*path) {
    sys_errno = PX_ENOENT;
    return false;
  }
  lk.path = static_cast<char*>(zalloc(PX_PATH_MAX));
  if (!lk.path) {
    sys_errno = PX_ENOMEM;
    return false;
  }
  size_t prefix = 0;
  if (path[0] != '/') {
    posix_cwd_take();
    const char* cwd = px.cur ? px.cur->cwd : nullptr;
    const size_t cl = cwd ? std::strlen(cwd) : 0;
    if (cl + 1 < PX_PATH_MAX) {
      if (cwd) std::memcpy(lk.path, cwd, cl);
      lk.path[cl] = '/';
      prefix = cl + 1;
    } else {
      // Too long a directory is not refused here: the impossible prefix fails the length test
      // below, after the ownership has been given back.
      prefix = PX_PATH_MAX;
    }
    posix_cwd_release();
  }
  const size_t len = std::strlen(path);
  if (prefix + len > PX_PATH_MAX - 1) {
    sys_errno = PX_ENAMETOOLONG;
    return false;
  }
  std::memcpy(lk.path + prefix, path, len + 1);
  if (int32_t err = normalise(lk.path)) {
    sys_errno = err;
    return false;
  }
  // The first component names the node; a path of one component is looked up whole.
  char name[PX_PATH_MAX];
  // For /dev/null the name is /dev; for /dev or / there is no second slash and the whole path is
  // the name.
  const char* second = std::strchr(lk.path + 1, '/');
  const size_t nlen = second ? static_cast<size_t>(second - lk.path) : std::strlen(lk.path);
  std::memcpy(name, lk.path, nlen);
  name[nlen] = 0;
  lk.node = find_name(px.nodes, name);
  if (!lk.node) {
    sys_errno = PX_ENOENT;
    return false;
  }
  return true;
}

// ---- descriptors ----

Context& ctx() { return *px.cur; }

// Marks the first free slot from start on with -1, which is neither free nor open; fd_bind or
// fd_cancel must follow. Returns -1 when none is free.
int fd_reserve(int start) {
  if (!px.cur) return -1;
  for (;;) {
    const uint32_t seen = ctx().counter;
    int found = -1;
    for (int i = start; i < PX_FD_MAX; ++i)
      if (ctx().slots[i] == 0) {
        found = i;
        break;
      }
    if (found < 0) return -1;
    Guard g;
    // counter moves only when a slot is freed, so a slot taken by another task meanwhile shows
    // only in the second test.
    if (ctx().counter != seen || ctx().slots[found] != 0) continue;
    ctx().slots[found] = -1;
    return found;
  }
}

// Bit 0 of a slot is the descriptor's own flag, read and set by fcntl, and starts clear. File
// handles have that bit set, so a handle 0x1001 is kept as 0x1000, and readers put the bit back
// before using it.
void fd_bind(int fd, uintptr_t handle) {
  Guard g;
  ctx().slots[fd] = static_cast<intptr_t>(handle & ~uintptr_t{1});
}

void fd_cancel(int fd) {
  Guard g;
  ctx().slots[fd] = 0;
  ++ctx().counter;
}

// Tells whether fd still means this open file, whatever its flag bit says; it may have been closed
// and reused since the lookup. Called with the Guard held.
bool slot_is(int fd, const posix_file* of) {
  const intptr_t s = ctx().slots[fd];
  return s != 0 && s != -1 && (static_cast<uintptr_t>(s) | 1) == of->handle;
}

void fd_free(int fd, const posix_file* of) {
  Guard g;
  if (!slot_is(fd, of)) return;
  ctx().slots[fd] = 0;
  ++ctx().counter;
}

posix_file* file_of(uintptr_t handle) { return reinterpret_cast<posix_file*>(handle - PX_TAG_FILE); }

// The open file of a descriptor, its reference count raised; null with errno 109.
posix_file* fd_lookup(int fd) {
  if (!px.cur || fd < 0 || fd >= PX_FD_MAX) {
    sys_errno = PX_EBADF;
    return nullptr;
  }
  Guard g;
  const intptr_t s = ctx().slots[fd];
  if (s == 0 || s == -1) {
    sys_errno = PX_EBADF;
    return nullptr;
  }
  posix_file* of = file_of(static_cast<uintptr_t>(s) | 1);
  // Taken under the lock, so the file outlives a close by another task until file_release is
  // called.
  ++of->refs;
  return of;
}

Rec* node_of(const posix_file* of) { return rec_of(of->node_handle, PX_TAG_NODE); }

// The last holder takes node_handle out under the lock, so the driver gets one PX_OP_CLOSE, and
// makes that call with the lock released. Its own count is dropped only afterwards, because the
// call still reads the file. The driver's answer is ignored.
void file_release(posix_file* of) {
  uintptr_t nh = 0;
  {
    Guard g;
    if (of->refs == 1) {
      nh = of->node_handle;
      of->node_handle = 0;
    }
  }
  if (nh) {
    Rec* node = rec_of(nh, PX_TAG_NODE);
    call(node->handler, {PX_OP_CLOSE, node->word, of->drv_word, of->flags});
    release(node);
  }
  bool gone;
  {
    Guard g;
    gone = --of->refs == 0;
  }
  if (gone) sys_heap_free(of);
}

// A descriptor's open file held for one call.
struct FileRef {
  posix_file* of;
  explicit FileRef(int fd) : of(fd_lookup(fd)) {}
  ~FileRef() {
    if (of) file_release(of);
  }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
};

int fstat_of(posix_file* of, posix_stat* st) {
  *st = {};
  const Rec* node = node_of(of);
  return call(node->handler, {PX_OP_FSTAT, node->word, of->drv_word, W(st)});
}

// Shared path of read and write; need is the access bit that the open must have had. n goes in as
// the size asked for and comes back as the number of bytes moved. The file is passed twice, as the
// position to start from and the one to update.
int rw(int fd, void* buf, int32_t count, uintptr_t op, uint16_t need) {
  FileRef f(fd);
  if (!f.of) return -1;
  if (!(f.of->flags & need)) return fail(PX_EACCES);
  if (count < 0) return fail(PX_EINVAL);
  const Rec* node = node_of(f.of);
  int32_t n = count;
  const int ans = call(node->handler, {op, node->word, f.of->drv_word, f.of->flags, W(buf), W(&n),
                                       W(f.of), W(f.of)});
  if (ans) return fail(ans);
  return n;
}

// A name call over one path.
int name_call(const char* path, uintptr_t op, uintptr_t extra, bool with_extra) {
  Lookup lk;
  if (!lookup_path(path, lk)) return -1;
  const int ans = with_extra ? call(lk.node->handler, {op, lk.node->word, W(lk.path), extra})
                             : call(lk.node->handler, {op, lk.node->word, W(lk.path)});
  return ans ? fail(ans) : 0;
}

}  // namespace

// ---- start and registration ----

int posix_root_init() {
  list_init(px.nodes);
  // Must be the first node registered, since fill_entries skips the first record when it lists the
  // root.
  px.root_handle = posix_register_node("/", PX_NODE_RDONLY, root_handler);
  return px.root_handle ? 0 : -1;
}

int posix_dev_init() {
  list_init(px.devices);
  px.dev_handle = posix_register_node("/dev", 0, dev_handler);
  return px.dev_handle ? 0 : -1;
}

int posix_null_init() {
  return posix_register_device("/dev/null", PX_DEV_CHAR, null_handler) ? 0 : -1;
}

// The order matters: the lock comes first, then the root and /dev nodes, then the null device,
// whose registration looks up /dev. px.cur is set only after them, so these lookups run without a
// current directory.
int posix_init() {
  px.lock = abs_cre_sem(1, 1);
  if (px.lock <= 0) return -1;
  px.waiters.next = px.waiters.prev = &px.waiters;
  if (posix_root_init() || posix_dev_init() || posix_null_init()) return -1;
  px.cur = &px.ctx;
  px.ctx = {};
  return 0;
}

uintptr_t posix_register_node(const char* name, uintptr_t word, posix_handler handler) {
  if (!name || !*name) return fail(PX_EINVAL), 0;
  if (std::strlen(name) > PX_NAME_MAX) return fail(PX_ENAMETOOLONG), 0;
  if (name[0] != '/') return fail(PX_EPERM), 0;
  return register_rec(px.nodes, name, word, handler, PX_TAG_NODE);
}

// The path must literally begin with /dev/, as the name is cut from it unnormalised: /dev/null is
// stored as null. type is kept in the record's word, where posix_device_type finds it.
uintptr_t posix_register_device(const char* path, uint32_t type, posix_handler handler) {
  {
    Lookup lk;
    if (!lookup_path(path, lk)) return 0;
    if (!px.dev_handle || lk.node->handle != px.dev_handle || std::strncmp(path, "/dev/", 5) != 0)
      return fail(PX_EPERM), 0;
  }
  const char* name = path + 5;
  if (!*name) return fail(PX_EINVAL), 0;
  if (std::strlen(name) > PX_NAME_MAX) return fail(PX_ENAMETOOLONG), 0;
  return register_rec(px.devices, name, type, handler, PX_TAG_DEVICE);
}

// Direction 1 takes 100 off and direction 2 adds it, so 109 and 9 convert to each other. 33 and 34
// are exceptions, paired with 1 and 2. A number outside the ranges, such as 133, is returned
// unchanged.
int32_t posix_errno_convert(int32_t n, int direction) {
  if (direction == 1) {
    if ((n >= 101 && n <= 132) || (n >= 135 && n <= 159)) return n - 100;
    if (n == 1) return 33;
    if (n == 2) return 34;
  } else if (direction == 2) {
    if ((n >= 1 && n <= 32) || (n >= 35 && n <= 59)) return n + 100;
    if (n == 33) return 1;
    if (n == 34) return 2;
  }
  return n;
}

// Makes this task the owner of the current directory, sleeping while another has it. A task that
// already owns it returns at once and no depth is kept, so one release ends the ownership.
void posix_cwd_take() {
  if (!px.cur) return;
  const int me = abs_get_tid();
  for (;;) {
    Waiter w{};
    {
      Guard g;
      if (px.cur->owner == 0 || px.cur->owner == me) {
        px.cur->owner = me;
        return;
      }
      w.tid = me;
      w.word = &px.cur->owner;
      w.prev = px.waiters.prev;
      w.next = &px.waiters;
      px.waiters.prev->next = &w;
      px.waiters.prev = &w;
    }
    // The kernel counts a wake-up that comes before the sleep, so one sent since the lock was
    // released is not lost.
    abs_slp_tsk();
    Guard g;
    // A wake from posix_cwd_release has already unlinked w and cleared next. After another wake w
    // is still listed and must come off, as it lives on this stack and ends with this turn of the
    // loop.
    if (w.next) {
      w.prev->next = w.next;
      w.next->prev = w.prev;
    }
  }
}

int posix_cwd_release() {
  if (!px.cur) return -1;
  int wake = 0;
  {
    Guard g;
    if (px.cur->owner != abs_get_tid()) return -1;
    // Ownership is not handed over: the owner becomes 0 and the first waiter for this word is
    // woken to try again.
    px.cur->owner = 0;
    for (Waiter* w = px.waiters.next; w && w != &px.waiters; w = w->next) {
      if (w->word != &px.cur->owner) continue;
      w->prev->next = w->next;
      w->next->prev = w->prev;
      w->next = w->prev = nullptr;
      wake = w->tid;
      break;
    }
  }
  if (wake) abs_wup_tsk(wake);
  return 0;
}

int32_t posix_device_type(uintptr_t handle) {
  Rec* d = device_by_handle(handle, false);
  return d ? static_cast<int32_t>(d->word) : -1;
}

int posix_device_count() { return px.devices.count; }
int posix_node_count() { return px.nodes.count; }

int posix_fds_in_use() {
  if (!px.cur) return 0;
  int n = 0;
  for (intptr_t s : px.cur->slots) n += s != 0;
  return n;
}

// ---- descriptor calls ----

namespace posix {

int open(const char* path, uint32_t flags, uint32_t mode) {
  Lookup lk;
  if (!lookup_path(path, lk)) return -1;
  if ((flags & (PX_O_WRONLY | PX_O_CREAT | PX_O_TRUNC)) && (lk.node->word & PX_NODE_RDONLY))
    return fail(PX_EROFS);
  if (!(flags & PX_O_RDWR)) return fail(PX_EINVAL);
  // The slot stays at -1 until the driver has opened the file, so no other task can use the
  // descriptor early. On failure the slot and the memory are given back; the open file's node
  // reference is added only after success.
  const int fd = fd_reserve(0);
  if (fd < 0) return fail(PX_EMFILE);
  auto* of = static_cast<posix_file*>(zalloc(sizeof(posix_file)));
  if (!of) {
    fd_cancel(fd);
    return fail(PX_ENOMEM);
  }
  const uint32_t umask = px.cur->umask;
  // The type bits of mode are replaced by PX_S_IFREG: octal 666 with a umask of 022 gives 644 and
  // that type.
  const uint32_t m = (flags & PX_O_CREAT) ? (((mode & ~PX_S_IFMT) & ~umask) | PX_S_IFREG) : 0;
  of->pos = 0;
  of->refs = 1;
  of->flags = static_cast<uint16_t>(flags & ~0xF00u);
  of->node_handle = lk.node->handle;
  of->node_word = lk.node->word;
  const int ans = call(lk.node->handler, {PX_OP_OPEN, lk.node->word, W(lk.path), flags, m,
                                          W(&of->drv_word)});
  if (ans) {
    sys_heap_free(of);
    fd_cancel(fd);
    return fail(ans);
  }
  of->handle = W(of) + PX_TAG_FILE;
  {
    Guard g;
    ++lk.node->refs;  // the open file's own reference to its node
  }
  fd_bind(fd, of->handle);
  return fd;
}

int creat(const char* path, uint32_t mode) {
  return open(path, PX_O_WRONLY | PX_O_CREAT | PX_O_TRUNC, mode);
}

int close(int fd) {
  posix_file* of = fd_lookup(fd);
  if (!of) return -1;
  fd_free(fd, of);
  // open left one reference and fd_lookup added another: the two releases take 2 to 0 when no one
  // else holds the file, and the second sends the driver its close.
  file_release(of);
  file_release(of);
  return 0;
}

int read(int fd, void* buf, int32_t count) { return rw(fd, buf, count, PX_OP_READ, PX_O_RDONLY); }

int write(int fd, const void* buf, int32_t count) {
  return rw(fd, const_cast<void*>(buf), count, PX_OP_WRITE, PX_O_WRONLY);
}

int32_t lseek(int fd, int32_t offset, int whence) {
  FileRef f(fd);
  if (!f.of) return -1;
  posix_stat st;
  if (int ans = fstat_of(f.of, &st)) return fail(ans);
  if ((st.mode & PX_S_IFMT) == PX_S_IFIFO) return fail(PX_ESPIPE);
  // 64 bits keep the sum exact: 2147483647 plus 1 is seen to exceed INT32_MAX and is refused, with
  // the old position kept. An unknown whence gives -1 and ends the same way.
  int64_t np;
  {
    Guard g;
    switch (whence) {
      case 0: np = offset; break;
      case 1: np = int64_t{f.of->pos} + offset; break;
      case 2: np = int64_t{st.size} + offset; break;
      default: np = -1; break;
    }
    if (np >= 0 && np <= INT32_MAX) f.of->pos = static_cast<int32_t>(np);
  }
  if (np < 0 || np > INT32_MAX) return fail(PX_EINVAL);
  const Rec* node = node_of(f.of);
  // This request carries the driver's word in place 1, without the node's word; its answer is not
  // used.
  call(node->handler, {PX_OP_SEEK, f.of->drv_word, W(f.of)});
  return static_cast<int32_t>(np);
}

int fstat(int fd, posix_stat* st) {
  if (!st) return fail(PX_EINVAL);
  FileRef f(fd);
  if (!f.of) return -1;
  const int ans = fstat_of(f.of, st);
  return ans ? fail(ans) : 0;
}

int stat(const char* path, posix_stat* st) {
  if (!st) return fail(PX_EINVAL);
  *st = {};
  return name_call(path, PX_OP_STAT, W(st), true);
}

int isatty(int fd) {
  FileRef f(fd);
  if (!f.of) return 0;
  posix_stat st;
  if (int ans = fstat_of(f.of, &st)) return fail(ans), 0;
  if ((st.mode & PX_S_IFMT) != PX_S_IFCHR) return 0;
  const int32_t type = posix_device_type(f.of->drv_word);
  return type >= 0 && (type & PX_DEV_TERMINAL) ? 1 : 0;
}

int fcntl(int fd, int cmd, int arg) {
  FileRef f(fd);
  if (!f.of) return -1;
  switch (cmd) {
    case 0: {
      if (arg < 0 || arg > PX_FD_MAX) return fail(PX_EINVAL);
      const int nfd = fd_reserve(arg);
      if (nfd < 0) return fail(PX_EMFILE);
      {
        Guard g;
        // The new descriptor shares the open file, its position and flags included; the reference
        // is added before the slot can be used.
        ++f.of->refs;
      }
      fd_bind(nfd, f.of->handle);
      return nfd;
    }
    case 1: {
      Guard g;
      return slot_is(fd, f.of) ? static_cast<int>(ctx().slots[fd] & 1) : fail(PX_EBADF);
    }
    case 2: {
      Guard g;
      if (!slot_is(fd, f.of)) return fail(PX_EBADF);
      const int prev = static_cast<int>(ctx().slots[fd] & 1);
      ctx().slots[fd] = (ctx().slots[fd] & ~intptr_t{1}) | (arg & 1);
      return prev;
    }
    case 3: return f.of->flags & 0x301F;
    case 4: {
      Guard g;
      const int prev = f.of->flags & 0x301F;
      // Only bits 0x301C change: flags 0x1 with arg 0x16 become 0x15, and the call returns 0x1.
      f.of->flags = static_cast<uint16_t>((f.of->flags & ~0x301Cu) | (static_cast<uint32_t>(arg) & 0x301Cu));
      return prev;
    }
    case 5: case 6: case 7: return 0;
    default: return fail(PX_EINVAL);
  }
}

int dup(int fd) { return fcntl(fd, 0, 0); }

int mkdir(const char* path, uint32_t mode) {
  const uint32_t umask = px.cur ? px.cur->umask : 0;
  return name_call(path, PX_OP_MKDIR, mode & ~umask, true);
}

int unlink(const char* path) { return name_call(path, PX_OP_REMOVE, 0, false); }

int rmdir(const char* path) {
  posix_stat st;
  if (stat(path, &st)) return -1;
  if ((st.mode & PX_S_IFMT) != PX_S_IFDIR) return fail(PX_ENOTDIR);
  return name_call(path, PX_OP_RMDIR, 0, false);
}

int rename(const char* from, const char* to) {
  Lookup a, b;
  if (!lookup_path(from, a) || !lookup_path(to, b)) return -1;
  // One handler with one node word receives both paths, so they must belong to the same node.
  if (a.node != b.node) return fail(PX_ENXIO);
  const int ans = call(a.node->handler, {PX_OP_RENAME, a.node->word, W(a.path), W(b.path)});
  return ans ? fail(ans) : 0;
}

int utime(const char* path, const uint32_t* times) {
  return name_call(path, PX_OP_UTIME, W(times), true);
}

posix_dir* opendir(const char* path) {
  const int fd = open(path, PX_O_RDONLY, 0);
  if (fd < 0) return nullptr;
  posix_stat st;
  if (fstat(fd, &st) || (st.mode & PX_S_IFMT) != PX_S_IFDIR) {
    const int32_t err = (st.mode & PX_S_IFMT) != PX_S_IFDIR ? PX_ENOTDIR : sys_errno;
    // close may change sys_errno, so the error is chosen before it and set after it.
    close(fd);
    sys_errno = err;
    return nullptr;
  }
  const int flag = fcntl(fd, 1, 0);
  fcntl(fd, 2, (flag < 0 ? 0 : flag) | 1);
  auto* d = static_cast<posix_dir*>(zalloc(sizeof(posix_dir)));
  if (!d) {
    close(fd);
    sys_errno = PX_ENOMEM;
    return nullptr;
  }
  d->fd = fd;
  return d;
}

int closedir(posix_dir* d) {
  if (!d) return fail(PX_EBADF);
  const int rc = close(d->fd);
  if (d->entry) sys_heap_free(d->entry);
  sys_heap_free(d);
  return rc;
}

void rewinddir(posix_dir* d) {
  if (d) lseek(d->fd, 0, 0);
}

// The entry is allocated on first use and filled again by later calls, so a returned pointer lasts
// until the next readdir or closedir. At the end of the directory it returns null and sets no
// error.
posix_dirent* readdir(posix_dir* d) {
  if (!d) return fail(PX_EBADF), nullptr;
  if (!d->entry) {
    d->entry = static_cast<posix_dirent*>(zalloc(sizeof(posix_dirent)));
    if (!d->entry) return fail(PX_ENOMEM), nullptr;
  }
  FileRef f(d->fd);
  if (!f.of) return nullptr;
  const Rec* node = node_of(f.of);
  int32_t n = sizeof(posix_dirent);
  const int ans = call(node->handler, {PX_OP_ENTRIES, node->word, f.of->drv_word, f.of->flags,
                                       W(d->entry), W(&n), W(f.of), W(f.of)});
  if (ans) return fail(ans), nullptr;
  return n ? d->entry : nullptr;
}

}  // namespace posix

// ---- string functions ----

const void* mem_copy_aligned(const void* src, void* dst, size_t count) {
  auto* s = static_cast<const uint8_t*>(src);
  auto* d = static_cast<uint8_t*>(dst);
  const uintptr_t common = reinterpret_cast<uintptr_t>(s) | reinterpret_cast<uintptr_t>(d);
  // The widest unit both addresses allow, then bytes for the tail.
  const size_t unit = (common & 3) == 0 ? 4 : (common & 1) == 0 ? 2 : 1;
  // Ten bytes at word-aligned addresses go as 8 and then 2. Both parts are copied by memcpy, so
  // the areas must not overlap.
  const size_t body = count - count % unit;
  std::memcpy(d, s, body);
  std::memcpy(d + body, s + body, count - body);
  return s + count;
}

size_t posix_strlen(const char* s) { return std::strlen(s); }
char* posix_strcpy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* posix_strcat(char* dst, const char* src) { return std::strcat(dst, src); }
int posix_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
const char* posix_strchr(const char* s, int c) { return std::strchr(s, c); }
void* posix_memset(void* dst, int c, size_t n) { return std::memset(dst, c, n); }
