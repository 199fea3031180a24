// The device layer's records, lists and lock, shared by the layer's calls and its two
// directory drivers.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "posix.h"

namespace pxi {

// Node and device records share one layout.
struct Rec {
  Rec* next;
  Rec* prev;
  uintptr_t handle;
  uint16_t open_count;
  uint16_t refs;
  uintptr_t word;
  posix_handler handler;
  char name[PX_NAME_MAX + 2];
};

// A ring with a sentinel; the counter moves at every insertion and removal.
struct List {
  Rec head;
  uint32_t counter;
  uint16_t count;
};

struct Waiter {
  Waiter* next;
  Waiter* prev;
  int tid;
  int* word;
};

struct Context {
  int owner;
  uint32_t umask;
  char* cwd;
  uint32_t counter;
  intptr_t slots[PX_FD_MAX];
};

struct State {
  int lock;
  List nodes;
  List devices;
  Context ctx;
  Context* cur;
  Waiter waiters;
  uintptr_t root_handle;
  uintptr_t dev_handle;
};
extern State px;

// The layer's lock, held only around a few accesses, never across a handler call or a sleep.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

void* zalloc(size_t n);
void list_init(List& l);
// Finds a record by its exact name and raises its reference count; null when none.
Rec* find_name(List& l, const char* name, bool ref = true);
// Finds a device by handle (raising its count when `ref`); null when it is not registered or
// the list moved during the walk.
Rec* device_by_handle(uintptr_t handle, bool ref = true);
void release(Rec* r);
uintptr_t register_rec(List& l, const char* name, uintptr_t word, posix_handler handler,
                       uintptr_t tag);
inline Rec* rec_of(uintptr_t handle, uintptr_t tag) { return reinterpret_cast<Rec*>(handle - tag); }

// Fills directory entries from a list (the root skips its first member and the leading "/").
int fill_entries(List& l, bool root, uintptr_t* req);

int call(posix_handler h, std::initializer_list<uintptr_t> words);

int root_handler(uintptr_t* req);
int dev_handler(uintptr_t* req);
int null_handler(uintptr_t* req);

template <class T>
uintptr_t W(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

}  // namespace pxi
