// Buffered file streams of the middleware: an open file that remembers its length and, when the
// writer sets a write alignment, grows the file by whole aligned blocks of clusters inserted at
// its end ahead of the data, so that a movie's clusters come in long runs. Six streams, all
// calls serialised by one mutex. Names are UTF-16: the calling task is in name mode 1.
#pragma once
#include <cstdint>

#include "ff.h"

inline constexpr int CFS_STREAMS = 6;
inline constexpr int CFS_PATH_UNITS = 64;
inline constexpr uint32_t CFS_READ = 0x10000000;
inline constexpr uint32_t CFS_WRITE = 0x20000000;

struct CFS_STREAM {
  FF_FILE* file;      // null: free, unless broken
  uint32_t broken;    // 1: the file was lost while the stream held it; only the close helps
  int64_t pos;        // after the last write or seek through the stream
  int64_t end;        // the file's length including reserved space; -1 until first needed
  uint32_t flags;     // CFS_READ or CFS_WRITE
  uint32_t alignment; // bytes; 0: no reservation
  char16_t path[CFS_PATH_UNITS];
};

int cfs_init();
int cfs_fopen(const char16_t* path, const char16_t* mode);
int cfs_fclose(int index);
uint32_t cfs_fread(void* buf, uint32_t size, uint32_t count, int index);
uint32_t cfs_fwrite(const void* buf, uint32_t size, uint32_t count, int index);
int cfs_fseek(int index, int64_t offset, int origin);
int64_t cfs_ftell(int index);
int cfs_eof(int index);
int cfs_fsync(int index);
int64_t cfs_getlen(int index);
int cfs_set_alignment(int index, uint32_t alignment);
int cfs_pre_alloc(int index, int64_t bytes);
int cfs_dmup(int index);
// A copy of a stream's record (tests and diagnostics).
int cfs_get_stream(int index, CFS_STREAM* out);
