// The registry shapes every module entry uses: the singleton (one installed descriptor reached
// by plain words), the counted table (ids handed out in registration order, never given back)
// and the framework with implementations registered beside it.
#pragma once
#include <cstdint>
#include <span>

#include "mw/mw.h"
#include "printk.h"

namespace mw {

// How a singleton takes a second install.
enum class install_rule : uint8_t {
  refuse,         // the "has been registered" line and -1; the first stays
  refuse_silent,  // -1 without a line
  replace,        // the new one replaces the old when its init does not answer -1
};

struct singleton_row {
  uint32_t install;  // the install word; create, release, set, get and op7 follow it
  install_rule rule;
  bool seventh;               // the descriptor has a seventh operation (install + 5)
  const char* dup_msg;        // refuse: the line
  const char* none_msg;       // a command while none is installed
  const char* none_func_msg;  // the same for function words, when it differs
};

int32_t singleton_cmd(const singleton_row& row, const MW_MODULE_DESC*& slot, uint32_t cmd,
                      uintptr_t a1, uintptr_t a2);

// Counted registration: refused with `full_msg` (the id word untouched) when the table is full;
// an init that fails gives the id -1 and its result; else the next id. There is no check for a
// descriptor registered twice.
template <class D>
int32_t counted_register(int32_t& count, std::span<const D*> table, const D* desc, int32_t* id,
                         const char* full_msg) {
  if (count >= static_cast<int32_t>(table.size())) {
    printk("%s", full_msg);
    return -1;
  }
  if (!desc || !desc->init) {
    if (id) *id = -1;
    return -1;
  }
  const int32_t rc = desc->init();
  if (rc < 0) {
    if (id) *id = -1;
    return rc;
  }
  if (id) *id = count;
  table[static_cast<size_t>(count)] = desc;
  ++count;
  return rc;
}

// The descriptor of an id below the count; null otherwise.
template <class D>
const D* counted_lookup(int32_t count, std::span<const D*> table, int32_t id) {
  if (id < 0 || id >= count || id >= static_cast<int32_t>(table.size())) return nullptr;
  return table[static_cast<size_t>(id)];
}

}  // namespace mw
