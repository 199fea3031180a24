// Per-task file-name modes: in a task of mode 1 every name given to an ff_ call is a UTF-16
// string, in any other a string of 8-bit characters. The wrappers below send the FAT request of
// the caller's width.
#pragma once
#include <cstdint>

#include "pf.h"

inline constexpr int FFUC_TASKS = 96;
enum : int { FFUC_NONE = 0, FFUC_ALWAYS = 1, FFUC_AUTO = 2 };

// The calling task's mode; 0 outside a task or for a task id beyond the table.
int ffuc_get();
// Sets the calling task's mode (the low two bits): 0, a negative code when the task id cannot
// be read, -1 for an id beyond the table.
int ffuc_set(int mode);
int ffuc_get_task(int tid);
int ffuc_set_task(int tid, int mode);
// Stores the byte as every task's mode.
void ffuc_set_all(int mode);
// True when the calling task takes UTF-16 names.
inline bool ffuc_wide() { return ffuc_get() == FFUC_ALWAYS; }

// The calling task in `mode` for a scope, its own mode back at the end.
class ffuc_scope {
 public:
  explicit ffuc_scope(int mode) : old_(ffuc_get()) { ffuc_set(mode); }
  ~ffuc_scope() { ffuc_set(old_); }
  ffuc_scope(const ffuc_scope&) = delete;
  ffuc_scope& operator=(const ffuc_scope&) = delete;

 private:
  int old_;
};

// The FAT requests by the caller's width; each answers what its request stub answers.
PF_HANDLE* ffuc_fopen(const char* path, const char* mode);
int ffuc_remove(const char* path);
int ffuc_rename(const char* old_path, const char* new_path);
int ffuc_mkdir(const char* path);
int ffuc_rmdir(const char* path);
int ffuc_chdir(const char* path);
int ffuc_fstat(const char* path, void* stat);
int ffuc_attrib(const char* path, uint32_t attr);
int ffuc_attrib_dir(const char* path, uint32_t attr);
int ffuc_findfirst(const char* pattern, uint32_t attr, void* dta);
int ffuc_findnext(void* dta);
int ffuc_chmod(void* dta, uint32_t op, uint8_t arg);
int ffuc_combine(const char* path, const char* second);
int ffuc_divide(const char* path, const char* new_path, uint32_t offset);
int ffuc_move(const char* path, const char* new_path);
uint32_t ffuc_cinsert(const char* path, uint32_t offset, uint32_t count);
uint32_t ffuc_cdelete(const char* path, uint32_t offset, uint32_t count);
int ffuc_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* count);
int ffuc_rmtree(const char* path);
int ffuc_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                  uint32_t* count);
