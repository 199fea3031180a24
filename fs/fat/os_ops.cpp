// The operating system as the FAT library sees it. Until a kernel installs its operations (the
// server start does), the library runs as one task with nothing to share: no lock is needed, the
// task id is 0, and the formatter's buffer is a static block.
#include <cstdio>

#include "pf_base.h"

namespace {

struct PfOsState {
  const PF_OS_OPS* ops;
  char last_line[160];
  bool block_taken;
  alignas(8) uint8_t block[16384];
};
PfOsState os;

}  // namespace

void pf_os_install(const PF_OS_OPS* ops) { os.ops = ops; }

int32_t pf_os_get_tid(int32_t* id) {
  if (os.ops && os.ops->get_tid) return os.ops->get_tid(id);
  *id = 0;
  return 0;
}

void pf_os_lock() {
  if (os.ops && os.ops->cpu_lock) os.ops->cpu_lock();
}

void pf_os_unlock() {
  if (os.ops && os.ops->cpu_unlock) os.ops->cpu_unlock();
}

void pf_os_pause() {
  if (os.ops && os.ops->pause) os.ops->pause();
}

void* pf_os_mem_get(uint32_t size) {
  if (os.ops && os.ops->mem_get) return os.ops->mem_get(size);
  if (os.block_taken || size > sizeof os.block) return nullptr;
  os.block_taken = true;
  return os.block;
}

int32_t pf_os_mem_rel(void* block) {
  if (os.ops && os.ops->mem_rel) return os.ops->mem_rel(block);
  if (block != os.block || !os.block_taken) return -1;
  os.block_taken = false;
  return 0;
}

// Without a clock the library stamps the first day of its epoch.
void pf_os_get_clock(uint16_t date[3], uint16_t time[4]) {
  date[0] = 1980, date[1] = 1, date[2] = 1;
  time[0] = time[1] = time[2] = 0, time[3] = 1;
  if (os.ops && os.ops->get_clock) os.ops->get_clock(date, time);
}

// Without a kernel nothing can wait, so a lock needs no semaphore: a stand-in id serves.
int32_t pf_os_sem_create() {
  if (os.ops && os.ops->sem_create) return os.ops->sem_create();
  return 1;
}
int32_t pf_os_sem_take(uint32_t id) {
  return (os.ops && os.ops->sem_take) ? os.ops->sem_take(id) : 0;
}
int32_t pf_os_sem_give(uint32_t id) {
  return (os.ops && os.ops->sem_give) ? os.ops->sem_give(id) : 0;
}
int32_t pf_os_sem_delete(uint32_t id) {
  return (os.ops && os.ops->sem_delete) ? os.ops->sem_delete(id) : 0;
}

void pf_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(os.last_line, sizeof os.last_line, fmt, ap);
  va_end(ap);
  if (os.ops && os.ops->print) os.ops->print(os.last_line);
}

const char* pf_last_print() { return os.last_line; }
