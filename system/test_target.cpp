// The test-target chain. Registered records and their name copies are blocks of pool 1; the
// chain is changed under the CPU lock.
#include "test_target.h"

#include <cstring>
#include <functional>

#include "kernel.h"
#include "sysmem.h"
#include "system.h"

namespace {

// The compiled-in targets, closed by a record without the magic. Their handlers come with the
// commands that own them.
constexpr test_target STATIC_TARGETS[] = {
    {TEST_TARGET_MAGIC, "help", nullptr, nullptr},
    {TEST_TARGET_MAGIC, "iavinfo", nullptr, nullptr},
    {TEST_TARGET_MAGIC, "app", nullptr, nullptr},
    {TEST_TARGET_MAGIC, "img", nullptr, nullptr},
    {0, nullptr, nullptr, nullptr},
};
constexpr size_t STATIC_COUNT = sizeof STATIC_TARGETS / sizeof STATIC_TARGETS[0];

// The records as the image's initialised data holds them: loaded afresh at every boot.
struct TargetState {
  test_target table[STATIC_COUNT];
  bool loaded;
};
TargetState tt;
FW_BSS(tt);

test_target* static_targets() {
  if (!tt.loaded) {
    for (size_t i = 0; i < STATIC_COUNT; ++i) tt.table[i] = STATIC_TARGETS[i];
    tt.loaded = true;
  }
  return tt.table;
}

bool is_static(const test_target* t) {
  std::less_equal<const test_target*> le;
  return t && le(&tt.table[0], t) && le(t, &tt.table[STATIC_COUNT - 1]);
}

// The last compiled-in record that the chain reaches: the one registered records follow.
test_target* last_linked_static() {
  test_target* t = static_targets();
  while (is_static(t->next) && t->next->magic == TEST_TARGET_MAGIC) t = t->next;
  return t;
}

// A record from pool 1. The pool grants the target's word alignment; the host's record of
// pointers needs more, so it starts at the first suitable address behind a word that keeps the
// block's own address for the release.
test_target* record_new() {
  constexpr size_t ALIGN = alignof(test_target), LINK = sizeof(void*);
  VP raw = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(sizeof(test_target) + ALIGN + LINK), &raw) != E_OK)
    return nullptr;
  const auto at = (reinterpret_cast<uintptr_t>(raw) + LINK + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
  reinterpret_cast<VP*>(at)[-1] = raw;
  return reinterpret_cast<test_target*>(at);
}

void record_free(test_target* t) { rel_mpl(HEAP_MPLID, reinterpret_cast<VP*>(t)[-1]); }

}  // namespace

test_target* cmd_list_head() { return static_targets(); }

void cmd_static_link() {
  loc_cpu();
  // Targets registered before the link keep their place behind the compiled-in ones.
  test_target* reg_first = last_linked_static()->next;
  if (is_static(reg_first)) reg_first = nullptr;
  test_target* reg_last = reg_first;
  while (reg_last && reg_last->next && !is_static(reg_last->next)) reg_last = reg_last->next;
  test_target* table = static_targets();
  for (size_t i = 0; i + 1 < STATIC_COUNT && table[i].magic == TEST_TARGET_MAGIC; ++i)
    table[i].next = &table[i + 1];
  if (reg_first) {
    test_target* last = last_linked_static();
    reg_last->next = last->next;
    last->next = reg_first;
  }
  unl_cpu();
}

int cmd_register(const char* name, test_target_fn handler) {
  if (!name) return -1;
  if (!handler) return -2;
  VP copy = nullptr;
  const size_t len = std::strlen(name) + 1;
  test_target* t = record_new();
  if (!t) return -3;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(len), &copy) != E_OK) {
    record_free(t);
    return -3;
  }
  std::memcpy(copy, name, len);
  *t = test_target{TEST_TARGET_MAGIC, static_cast<const char*>(copy), handler, nullptr};
  loc_cpu();
  test_target* after = last_linked_static();
  t->next = after->next;
  after->next = t;
  unl_cpu();
  return 0;
}

int cmd_unregister(const char* name, test_target_fn handler) {
  if (!name) return -1;
  test_target* found = nullptr;
  loc_cpu();
  for (test_target* prev = cmd_list_head(); prev->next; prev = prev->next) {
    test_target* t = prev->next;
    if (!is_static(t) && t->handler == handler && std::strcmp(t->name, name) == 0) {
      prev->next = t->next;
      found = t;
      break;
    }
  }
  unl_cpu();
  if (!found) return -1;
  rel_mpl(HEAP_MPLID, const_cast<char*>(found->name));
  record_free(found);
  return 0;
}

int cmd_static_handler(const char* name, test_target_fn handler) {
  if (!name || !handler) return -1;
  test_target* table = static_targets();
  for (size_t i = 0; i + 1 < STATIC_COUNT; ++i) {
    if (table[i].name && std::strcmp(table[i].name, name) == 0) {
      loc_cpu();
      table[i].handler = handler;
      unl_cpu();
      return 0;
    }
  }
  return -1;
}
