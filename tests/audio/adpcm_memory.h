// Memory watches for the codec tests: a count of heap allocations made while a guard is alive,
// and buffers that end exactly at an inaccessible page, so that a read or write one byte past
// them faults in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace adpcmtest {

// Counts operator new, malloc, calloc and realloc calls between its construction and `count()`.
class AllocationWatch {
 public:
  AllocationWatch();
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;
  long count() const;
};

// `size` bytes whose last byte is followed by a page that cannot be read or written.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace adpcmtest
