// Per-task file-name modes and the wrappers that choose the 8-bit or the UTF-16 request.
#include "ffuc.h"

#include "kernel.h"
#include "system.h"

namespace {

// Keeps one file-name mode per task and uses it to pick between the 8-bit and the UTF-16 form of
// each FAT request. The setters write the table under a CPU lock, and the wrappers ask ffuc_wide
// again on every call. They pass names on without converting them, so a task's strings must
// already be in the width its mode selects.
struct FfucState {
  uint8_t mode[FFUC_TASKS];
};
FfucState fu;
FW_BSS(fu);

// The calling task's id: 0 with the id, or a negative code.
int own_id(ID* id) {
  // Outside task context there is no calling task whose mode could be meant, so a handler gets -1
  // before get_tid is tried.
  if (sns_ctx()) return -1;
  const ER er = get_tid(id);
  return er == E_OK ? 0 : er;
}

// A short section shared with every task and handler: the CPU lock of the caller's context.
struct CpuLock {
  // Initialised before the constructor body runs, so locking and unlocking use the same variant,
  // the i-prefixed calls in a handler. The destructor unlocks without looking at an earlier state,
  // so callers should not already hold the CPU lock.
  bool handler = sns_ctx();
  CpuLock() { handler ? iloc_cpu() : loc_cpu(); }
  ~CpuLock() { handler ? iunl_cpu() : unl_cpu(); }
};

template <class T>
const T* as(const char* p) {
  return reinterpret_cast<const T*>(p);
}
// This changes only the pointer type; the bytes behind it must already be UTF-16 and end in a
// 16-bit zero.
const pf_wchar* W(const char* p) { return as<pf_wchar>(p); }

}  // namespace

int ffuc_get() {
  ID id = 0;
  // A handler, or a task whose id lies outside the table, gets FFUC_NONE instead of a stored mode.
  if (own_id(&id) != 0 || id < 0 || id >= FFUC_TASKS) return FFUC_NONE;
  return fu.mode[id];
}

int ffuc_set(int mode) {
  ID id = 0;
  const int rc = own_id(&id);
  if (rc != 0) return rc;
  return ffuc_set_task(id, mode);
}

int ffuc_get_task(int tid) {
  if (tid < 0 || tid >= FFUC_TASKS) return FFUC_NONE;
  return fu.mode[tid];
}

int ffuc_set_task(int tid, int mode) {
  if (tid < 0 || tid >= FFUC_TASKS) return -1;
  CpuLock lock;
  // Only the low two bits are kept, so a mode of 5 is stored as 1.
  fu.mode[tid] = static_cast<uint8_t>(mode & 3);
  return 0;
}

void ffuc_set_all(int mode) {
  // One lock spans the whole loop, so no other task runs on this CPU while only part of the table
  // has changed.
  CpuLock lock;
  for (uint8_t& m : fu.mode) m = static_cast<uint8_t>(mode);
}

PF_HANDLE* ffuc_fopen(const char* path, const char* mode) {
  // The mode text needs the same width as the path, which is why ff_copy chooses between "r" and
  // u"r".
  return ffuc_wide() ? pf_wfopen(W(path), W(mode)) : pf_fopen(path, mode);
}
int ffuc_remove(const char* path) { return ffuc_wide() ? pf_wremove(W(path)) : pf_remove(path); }
int ffuc_rename(const char* a, const char* b) {
  return ffuc_wide() ? pf_wrename(W(a), W(b)) : pf_rename(a, b);
}
int ffuc_mkdir(const char* path) { return ffuc_wide() ? pf_wmkdir(W(path)) : pf_mkdir(path); }
int ffuc_rmdir(const char* path) { return ffuc_wide() ? pf_wrmdir(W(path)) : pf_rmdir(path); }
int ffuc_chdir(const char* path) { return ffuc_wide() ? pf_wchdir(W(path)) : pf_chdir(path); }
int ffuc_fstat(const char* path, void* stat) {
  return ffuc_wide() ? pf_wfstat(W(path), stat) : pf_fstat(path, stat);
}
int ffuc_attrib(const char* path, uint32_t attr) {
  return ffuc_wide() ? pf_wattrib(W(path), attr) : pf_attrib(path, attr);
}
int ffuc_attrib_dir(const char* path, uint32_t attr) {
  return ffuc_wide() ? pf_wattribdir(W(path), attr) : pf_attribdir(path, attr);
}
int ffuc_findfirst(const char* pattern, uint32_t attr, void* dta) {
  // Only the low eight bits of the attribute mask reach the library, in either width.
  return ffuc_wide() ? pf_wfindfirst(W(pattern), attr & 0xFF, dta)
                     : pf_findfirst(pattern, attr & 0xFF, dta);
}
// The width is not remembered from ffuc_findfirst, so a task should keep its mode unchanged until
// the search ends.
int ffuc_findnext(void* dta) { return ffuc_wide() ? pf_wfindnext(dta) : pf_findnext(dta); }
int ffuc_chmod(void* dta, uint32_t op, uint8_t arg) {
  return ffuc_wide() ? pf_wchmod(dta, op, arg) : pf_chmod(dta, op, arg);
}
int ffuc_combine(const char* a, const char* b) {
  return ffuc_wide() ? pf_wcombine(W(a), W(b)) : pf_combine(a, b);
}
int ffuc_divide(const char* a, const char* b, uint32_t offset) {
  return ffuc_wide() ? pf_wdivide(W(a), W(b), offset) : pf_divide(a, b, offset);
}
int ffuc_move(const char* a, const char* b) {
  return ffuc_wide() ? pf_wmove(W(a), W(b)) : pf_move(a, b);
}
uint32_t ffuc_cinsert(const char* path, uint32_t offset, uint32_t count) {
  return ffuc_wide() ? pf_wcinsert(W(path), offset, count) : pf_cinsert(path, offset, count);
}
uint32_t ffuc_cdelete(const char* path, uint32_t offset, uint32_t count) {
  return ffuc_wide() ? pf_wcdelete(W(path), offset, count) : pf_cdelete(path, offset, count);
}
int ffuc_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* count) {
  return ffuc_wide() ? pf_wremove_pattern(W(dir), W(pattern), flags, count)
                     : pf_remove_pattern(dir, pattern, flags, count);
}
int ffuc_rmtree(const char* path) { return ffuc_wide() ? pf_wrmtree(W(path)) : pf_rmtree(path); }
int ffuc_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                  uint32_t* count) {
  return ffuc_wide() ? pf_wchmoddir(W(dir), W(pattern), flags, attr, count)
                     : pf_chmoddir(dir, pattern, flags, attr, count);
}
