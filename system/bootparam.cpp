// Boot options. The command line is copied once from the boot loader's tag list into a buffer
// that never changes again; the entries are built at the first lookup, from pool 1, and kept
// for the whole run.
#include "bootparam.h"

#include <cstring>

#include "arch/dram.h"
#include "kernel.h"
#include "sysmem.h"
#include "system.h"

namespace {

struct BootParamState {
  char cmdline[BP_CMDLINE_SIZE];
  int parsed;
  bp_entry* head;
};
BootParamState bp;
FW_BSS(bp);

// The tag-list words are read only where they lie wholly inside the DRAM window, so a corrupt
// size can neither leave DRAM nor loop.
bool in_window(uint64_t phys, uint64_t len) {
  return phys >= BP_TAGS_LOW && phys + len <= BP_TAGS_HIGH &&
         phys - DRAM_PHYS_BASE + len <= DRAM_SIZE;
}

uint32_t tag_word(uint32_t phys) {
  uint32_t v;
  std::memcpy(&v, dram_ptr(phys), sizeof v);
  return v;
}

bool skipped_tag(uint32_t id) {
  switch (id) {
    case ATAG_MEM: case ATAG_VIDEOTEXT: case ATAG_RAMDISK: case ATAG_INITRD: case ATAG_INITRD2:
    case ATAG_SERIAL: case ATAG_REVISION: case ATAG_VIDEOLFB: case ATAG_ACORN: case ATAG_MEMCLK:
      return true;
    default:
      return false;
  }
}

// Copies the command-line tag whose header lies at `tag`: its size word is the string's length
// plus 3.
void take_cmdline(uint32_t tag, uint32_t size) {
  if (size - 2 > BP_CMDLINE_SIZE) return;  // unsigned: sizes 0 and 1 are refused too
  const uint32_t len = size - 3;
  if (!in_window(uint64_t{tag} + 8, len)) return;
  const auto* s = static_cast<const unsigned char*>(dram_ptr(tag + 8));
  for (uint32_t i = 0; i < len; ++i)
    if (s[i] < 0x20 || s[i] > 0x7E) return;
  std::memcpy(bp.cmdline, s, len);
}

void* pool_get(size_t n) {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(n), &blk) != E_OK) return nullptr;
  return blk;
}

// The pool grants the target's word alignment; the host's records of pointers need more. The
// entries are never given back, so the block may start a little before the record.
template <class T>
T* pool_new() {
  void* p = pool_get(sizeof(T) + alignof(T) - 1);
  if (!p) return nullptr;
  const auto a = (reinterpret_cast<uintptr_t>(p) + alignof(T) - 1) & ~uintptr_t{alignof(T) - 1};
  return reinterpret_cast<T*>(a);
}

char* pool_strndup(const char* s, size_t n) {
  auto* d = static_cast<char*>(pool_get(n + 1));
  if (!d) return nullptr;
  std::memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

// One token key[=word,word,...]; false when pool 1 ran dry (the entries made so far stay).
bool add_token(const char* tok, size_t len, bp_entry**& tail) {
  const char* eq = static_cast<const char*>(std::memchr(tok, '=', len));
  const size_t klen = eq ? static_cast<size_t>(eq - tok) : len;
  auto* e = pool_new<bp_entry>();
  if (!e) return false;
  *e = bp_entry{pool_strndup(tok, klen), 0, nullptr, nullptr};
  if (!e->key) return false;
  *tail = e;
  tail = &e->next;
  if (!eq) return true;
  bp_word** wtail = &e->words;
  const char* p = eq + 1;
  const char* end = tok + len;
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    auto* w = pool_new<bp_word>();
    if (!w) return false;
    *w = bp_word{pool_strndup(p, static_cast<size_t>(stop - p)), nullptr};
    if (!w->word) return false;
    *wtail = w;
    wtail = &w->next;
    ++e->count;
    if (!comma) return true;
    p = comma + 1;
  }
}

const bp_entry* first_entry(const char* key) {
  if (!key || !*key) return nullptr;
  if (!bp.parsed) bp_parse();
  for (const bp_entry* e = bp.head; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e;
  return nullptr;
}

}  // namespace

void bp_load() {
  std::memset(bp.cmdline, 0, sizeof bp.cmdline);
  uint32_t tag = boot_arg_r2;
  if (!in_window(tag, 8) || tag_word(tag + 4) != ATAG_CORE) return;
  for (;;) {
    const uint32_t size = tag_word(tag);
    const uint32_t id = tag_word(tag + 4);
    if (id == ATAG_CMDLINE) {
      take_cmdline(tag, size);
      return;
    }
    // A tag shorter than its own header would never move the walk on.
    if ((id != ATAG_CORE && !skipped_tag(id)) || size < 2) return;
    const uint64_t next = uint64_t{tag} + uint64_t{size} * 4;
    if (!in_window(next, 8)) return;
    tag = static_cast<uint32_t>(next);
  }
}

void bp_parse() {
  bp.parsed = 1;
  const size_t len = std::strlen(bp.cmdline);
  char* copy = pool_strndup(bp.cmdline, len);
  if (!copy) return;
  bp_entry** tail = &bp.head;
  for (size_t i = 0; i < len;) {
    while (i < len && copy[i] == ' ') ++i;
    const size_t start = i;
    while (i < len && copy[i] != ' ') ++i;
    if (i > start && !add_token(copy + start, i - start, tail)) break;
  }
  rel_mpl(HEAP_MPLID, copy);
}

const char* bp_get_cmdline() { return bp.cmdline; }

int32_t bp_get_count(const char* key) {
  const bp_entry* e = first_entry(key);
  return e ? static_cast<int32_t>(e->count) : -1;
}

const char* bp_get_value(const char* key, int32_t n) {
  const bp_entry* e = first_entry(key);
  if (!e || n < 1) return "";
  const bp_word* w = e->words;
  for (int32_t i = 1; w && i < n; ++i) w = w->next;
  return w && w->word ? w->word : "";
}

int bp_exists(const char* key, const char* word) {
  if (!word || !*word) return 0;
  if (!first_entry(key)) return 0;
  for (const bp_entry* e = bp.head; e; e = e->next) {
    if (std::strcmp(e->key, key) != 0) continue;
    for (const bp_word* w = e->words; w; w = w->next)
      if (std::strcmp(w->word, word) == 0) return 1;
  }
  return 0;
}
