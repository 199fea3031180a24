// The DCF number sets: per folder one bit per file number, per group of roots one bit per folder,
// the counters that adding, resizing and protecting objects keep, and the window of previous,
// current and next folders that slides as the user steps from object to object. A folder no
// set in memory holds is read from the card by the direct load behind dcf_load_dir.
#include <algorithm>
#include <cstring>

#include "dcf_priv.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"

namespace {

constexpr uint32_t MAX_FILE_NUM = 9999;

// The result depends only on the digit count, so sets made for the same number of digits have maps
// of equal length and can be copied whole into one another.
uint32_t bitmap_bytes(uint32_t file_digits) {
  uint32_t top = 1;
  for (uint32_t i = 0; i < file_digits; ++i) top *= 10;
  // Rounds up to whole bytes. With 4 digits top is 10000 and (9999 + 7) / 8 gives 1250 bytes, or
  // 10000 bits, so the map has one bit more than there are file numbers; the limit in
  // dcf_next_free_id keeps that last bit from being offered as number 10000.
  return (top - 1 + 7) / 8;
}

// Bits run from the high end of each byte: k = 0 is mask 0x80 of byte 0, and k = 10 is mask 0x20
// of byte 1. The code that sets and clears bits must use the same order. The caller checks the
// range.
bool bit(const uint8_t* map, uint32_t k) { return map[k / 8] & (0x80u >> (k % 8)); }

// The first bit from k on (up to `bits`) that equals `want`; -1 when none.
int32_t scan_up(const uint8_t* map, uint32_t bits, uint32_t k, bool want) {
  // A byte of this value has no bit of the wanted kind, so the scan can pass over all eight at
  // once.
  const uint8_t skip = want ? 0x00 : 0xFF;
  while (k < bits) {
    // The skip applies only on a byte boundary; from k = 3 the scan tests bits 3 to 7 singly,
    // since a wanted bit below k may not be reported but would stop the byte from matching.
    if (k % 8 == 0 && map[k / 8] == skip) {
      k += 8;
      continue;
    }
    if (bit(map, k) == want) return static_cast<int32_t>(k);
    ++k;
  }
  return -1;
}

// The last bit from k down that equals `want`; -1 when none.
int32_t scan_down(const uint8_t* map, int32_t k, bool want) {
  // k is signed here so that stepping below bit 0 gives a negative value and ends the loop; a
  // negative starting k returns -1 at once.
  const uint8_t skip = want ? 0x00 : 0xFF;
  while (k >= 0) {
    // Going down, a whole byte can be skipped only from its last bit, k % 8 == 7; subtracting 8
    // then lands on the last bit of the byte before.
    if (k % 8 == 7 && map[k / 8] == skip) {
      k -= 8;
      continue;
    }
    if (bit(map, static_cast<uint32_t>(k)) == want) return k;
    --k;
  }
  return -1;
}

// A set may exist without a bitmap when its second allocation failed, so the pointer test alone is
// not enough before reading bits.
bool usable(const dcf_dir_info* s) { return s && s->bitmap; }
uint32_t bits_of(const dcf_dir_info* s) { return s->bitmap_len * 8; }

}  // namespace

// ---- pool blocks ----

// Blocks of the heap pool aligned for the records kept in them (the pool itself aligns to 4):
// the distance to the pool's own block is kept in the word just before the aligned one.
void* dcf_pool_get(uint32_t size) {
  void* aligned = nullptr;
  void* raw = nullptr;
  if (mw_mpl_get(HEAP_MPLID, &aligned, &raw, size) < 0 || !aligned) return nullptr;
  // The release call needs the raw address, which cannot be worked out from the aligned one, so
  // the distance travels with the block.
  const auto gap =
      static_cast<uint32_t>(static_cast<uint8_t*>(aligned) - static_cast<uint8_t*>(raw));
  std::memcpy(static_cast<uint8_t*>(aligned) - 4, &gap, 4);
  return aligned;
}

// Takes only pointers handed out by dcf_pool_get, because it reads the word in front of the block
// to find the raw address. Null is accepted and counts as success, which lets dcf_dir_info_free
// pass a missing bitmap.
int32_t dcf_pool_rel(void* p) {
  if (!p) return 0;
  uint32_t gap = 0;
  std::memcpy(&gap, static_cast<uint8_t*>(p) - 4, 4);
  return mw_mpl_rel(HEAP_MPLID, static_cast<uint8_t*>(p) - gap);
}

// ---- file-number sets ----

int32_t dcfu_create_dir_info(dcf_dir_info** out, uint32_t file_digits) {
  // Two blocks are taken, the record and then its bitmap. If the record cannot be had, *out is
  // left as it was; if only the bitmap fails, *out receives the record although the result is -1,
  // so the caller owns something to free in that case too.
  if (!out) return -1;
  const uint32_t len = bitmap_bytes(file_digits);
  void* rec = dcf_pool_get(sizeof(dcf_dir_info));
  if (!rec) {
    printk("dcfu_create_dir_info(1): Fail to get mpl, size %x",
           static_cast<unsigned>(sizeof(dcf_dir_info)));
    return -1;
  }
  auto* s = static_cast<dcf_dir_info*>(rec);
  // Clearing the record first leaves bitmap null and bitmap_len 0, which is what usable tests if
  // the next allocation fails.
  std::memset(s, 0, sizeof *s);
  void* map = dcf_pool_get(len);
  if (!map) {
    printk("dcfu_create_dir_info(2): Fail to get mpl, size %x", len);
    *out = s;  // kept without a bitmap: treated as empty
    return -1;
  }
  s->bitmap = static_cast<uint8_t*>(map);
  s->bitmap_len = len;
  std::memset(s->bitmap, 0, len);
  *out = s;
  return 0;
}

void dcf_dir_info_free(dcf_dir_info* set) {
  if (!set) return;
  // The bitmap goes first, since its address is stored in the record released next.
  dcf_pool_rel(set->bitmap);
  dcf_pool_rel(set);
}

// Empties the set but keeps the bitmap buffer and its length for reuse. With dirnum 0, holds no
// longer matches the set to a folder from 100 up.
void dcf_dir_info_reset(dcf_dir_info* set) {
  if (!set) return;
  if (set->bitmap) std::memset(set->bitmap, 0, set->bitmap_len);
  set->dirnum = 0;
  set->largest_id = 0;
  set->protected_cnt = 0;
  set->obj_cnt = 0;
  set->total_size = 0;
}

// Copies contents, not pointers: each set goes on owning its own bitmap, so either can later be
// reset or freed without touching the other. The shorter length bounds the copy within both
// buffers.
void dcf_dir_info_copy(dcf_dir_info* dst, const dcf_dir_info* src) {
  if (!dst || !src || dst == src) return;
  if (dst->bitmap && src->bitmap)
    std::memcpy(dst->bitmap, src->bitmap, std::min(dst->bitmap_len, src->bitmap_len));
  dst->dirnum = src->dirnum;
  dst->largest_id = src->largest_id;
  dst->protected_cnt = src->protected_cnt;
  dst->obj_cnt = src->obj_cnt;
  dst->total_size = src->total_size;
}

// File numbers start at 1 and number n lives in bit n - 1. An unusable set or a number outside the
// map reads as not present.
int32_t dcf_set_test_num(const dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 1 || static_cast<uint32_t>(n) > bits_of(set)) return 0;
  return bit(set->bitmap, static_cast<uint32_t>(n - 1)) ? 1 : 0;
}

// Sets the bit alone; the counters and largest_id are left to dcf_add_obj_to_sets.
void dcf_set_add_num(dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 1 || static_cast<uint32_t>(n) > bits_of(set)) return;
  const auto k = static_cast<uint32_t>(n - 1);
  set->bitmap[k / 8] = static_cast<uint8_t>(set->bitmap[k / 8] | (0x80u >> (k % 8)));
}

int32_t dcf_set_test(const dcf_dir_info* set, dcf_obj_id id) {
  return dcf_set_test_num(set, static_cast<int32_t>(dcf_obj_filenum(id)));
}

// Returns -1 when the number is already in the set. Only the file number of the id is looked at,
// so the caller must pick the set of the right folder.
int32_t dcf_set_add(dcf_dir_info* set, dcf_obj_id id) {
  if (dcf_set_test(set, id)) return -1;
  dcf_set_add_num(set, static_cast<int32_t>(dcf_obj_filenum(id)));
  return 0;
}

// Clears the bit and nothing else: obj_cnt, total_size, protected_cnt and largest_id keep their
// values.
void dcf_set_remove(dcf_dir_info* set, dcf_obj_id id) {
  const uint32_t n = dcf_obj_filenum(id);
  if (!usable(set) || n < 1 || n > bits_of(set)) return;
  const uint32_t k = n - 1;
  set->bitmap[k / 8] = static_cast<uint8_t>(set->bitmap[k / 8] & ~(0x80u >> (k % 8)));
}

int32_t dcf_set_next(const dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 0) return -1;
  // Bit n belongs to number n + 1, so passing n unchanged starts just above it. With 3 and 7 in
  // the set, n = 3 starts at bit 3, finds bit 6 and returns 7; n = 0 finds the first number.
  const int32_t k = scan_up(set->bitmap, bits_of(set), static_cast<uint32_t>(n), true);
  return k < 0 ? -1 : k + 1;
}

int32_t dcf_set_prev(const dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 2) return -1;
  // Bit n - 2 belongs to number n - 1. With 3 and 7 in the set, n = 7 starts at bit 5, finds bit 2
  // and returns 3. The minimum pulls a number beyond the map back to its last bit.
  const int32_t from = std::min<int32_t>(n - 2, static_cast<int32_t>(bits_of(set)) - 1);
  const int32_t k = scan_down(set->bitmap, from, true);
  return k < 0 ? -1 : k + 1;
}

int32_t dcf_set_next_free(const dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 0) return -1;
  const int32_t k = scan_up(set->bitmap, bits_of(set), static_cast<uint32_t>(n), false);
  return k < 0 ? -1 : k + 1;
}

int32_t dcf_set_prev_free(const dcf_dir_info* set, int32_t n) {
  if (!usable(set) || n < 2) return -1;
  const int32_t from = std::min<int32_t>(n - 2, static_cast<int32_t>(bits_of(set)) - 1);
  const int32_t k = scan_down(set->bitmap, from, false);
  return k < 0 ? -1 : k + 1;
}

int32_t dcf_next_id_in_set(const dcf_dir_info* set, dcf_obj_id id) {
  const int32_t n = dcf_set_next(set, static_cast<int32_t>(dcf_obj_filenum(id)));
  // The folder comes from the set, not from the id passed in. Reading set->dirnum is fine at this
  // point because a null set has already made n negative.
  return n < 0 ? -1 : static_cast<int32_t>(dcf_make_obj_id(set->dirnum, static_cast<uint32_t>(n)));
}

int32_t dcf_prev_id_in_set(const dcf_dir_info* set, dcf_obj_id id) {
  const int32_t n = dcf_set_prev(set, static_cast<int32_t>(dcf_obj_filenum(id)));
  return n < 0 ? -1 : static_cast<int32_t>(dcf_make_obj_id(set->dirnum, static_cast<uint32_t>(n)));
}

// A free number above 9999 is never offered, whatever the digits.
int32_t dcf_next_free_id(const dcf_dir_info* set, dcf_obj_id id) {
  const int32_t n = dcf_set_next_free(set, static_cast<int32_t>(dcf_obj_filenum(id)));
  if (n < 0 || static_cast<uint32_t>(n) > MAX_FILE_NUM) return -1;
  return static_cast<int32_t>(dcf_make_obj_id(set->dirnum, static_cast<uint32_t>(n)));
}

int32_t dcf_prev_free_id(const dcf_dir_info* set, dcf_obj_id id) {
  const int32_t n = dcf_set_prev_free(set, static_cast<int32_t>(dcf_obj_filenum(id)));
  return n < 0 ? -1 : static_cast<int32_t>(dcf_make_obj_id(set->dirnum, static_cast<uint32_t>(n)));
}

int32_t dcf_first_free_id(const dcf_dir_info* set) {
  if (!usable(set)) return -1;
  // File number 0 is used as a start value only; the scan begins at bit 0, so number 1 can be the
  // answer.
  return dcf_next_free_id(set, dcf_make_obj_id(set->dirnum, 0));
}

// An empty set gives 0 and an unusable one -1, so callers can tell them apart; last_in treats both
// as no object.
int32_t dcf_set_last(const dcf_dir_info* set) {
  if (!usable(set)) return -1;
  const int32_t k = scan_down(set->bitmap, static_cast<int32_t>(bits_of(set)) - 1, true);
  return k < 0 ? 0 : k + 1;
}

// For an empty set the id returned has file number 0 in the set's folder, and only an unusable set
// gives -1.
int32_t get_last_file_index(const dcf_dir_info* set) {
  if (!usable(set)) {
    printk("get_last_file_index error");
    return -1;
  }
  return static_cast<int32_t>(
      dcf_make_obj_id(set->dirnum, static_cast<uint32_t>(dcf_set_last(set))));
}

// ---- folder sets ----

namespace {
constexpr uint32_t DIR_BITS = DCF_DIRSET_BYTES * 8;
// Folder numbers start at 100, which is bit 0 and index 0 of dir_counts; folder 105, for instance,
// is bit 5.
bool dir_ok(int32_t d) { return d >= 100 && d < 100 + DCF_DIRS; }
}  // namespace

void dcf_dirset_add(dcf_dirset* s, int32_t dir) {
  if (!s || !dir_ok(dir)) return;
  const auto k = static_cast<uint32_t>(dir - 100);
  s->bitmap[k / 8] = static_cast<uint8_t>(s->bitmap[k / 8] | (0x80u >> (k % 8)));
}

void dcf_dirset_remove(dcf_dirset* s, int32_t dir) {
  if (!s || !dir_ok(dir)) return;
  const auto k = static_cast<uint32_t>(dir - 100);
  s->bitmap[k / 8] = static_cast<uint8_t>(s->bitmap[k / 8] & ~(0x80u >> (k % 8)));
}

int32_t dcf_dirset_test(const dcf_dirset* s, int32_t dir) {
  if (!s || !dir_ok(dir)) return 0;
  return bit(s->bitmap, static_cast<uint32_t>(dir - 100)) ? 1 : 0;
}

int32_t dcf_dirset_next(const dcf_dirset* s, int32_t dir) {
  if (!s) return -1;
  // Anything below 100 is lifted to the first folder, so 99 works as a start value for searching
  // from the beginning. From 102 the scan starts at bit 3, which is folder 103.
  const int32_t from = std::max(dir + 1, 100) - 100;
  const int32_t k =
      scan_up(s->bitmap, std::min<uint32_t>(DIR_BITS, DCF_DIRS), static_cast<uint32_t>(from), true);
  return k < 0 ? -1 : k + 100;
}

int32_t dcf_dirset_prev(const dcf_dirset* s, int32_t dir) {
  if (!s || dir <= 100) return -1;
  // Bit dir - 101 is the folder just below dir: 105 starts at bit 4, folder 104. A dir beyond the
  // range is cut back to the last folder.
  const int32_t k = scan_down(s->bitmap, std::min(dir - 101, DCF_DIRS - 1), true);
  return k < 0 ? -1 : k + 100;
}

int32_t dcf_dirset_first(const dcf_dirset* s) { return dcf_dirset_next(s, 99); }

// An empty set gives 0 here, whereas dcf_dirset_first gives -1.
int32_t dcf_dirset_last(const dcf_dirset* s) {
  const int32_t d = dcf_dirset_prev(s, 100 + DCF_DIRS);
  return d < 0 ? 0 : d;
}

int32_t dcf_dirset_count(const dcf_dirset* s) {
  if (!s) return 0;
  int32_t n = 0;
  for (int32_t d = 100; d < 100 + DCF_DIRS; ++d) n += dcf_dirset_test(s, d);
  return n;
}

// ---- the sets of a root ----

namespace {

// A set that already exists is emptied and reused rather than allocated again. One that was kept
// without a bitmap is not given a new one, so it keeps returning -1.
int32_t make_set(dcf_dir_info** p, uint32_t digits) {
  if (*p) {
    dcf_dir_info_reset(*p);
    return (*p)->bitmap ? 0 : -1;
  }
  if (dcfu_create_dir_info(p, digits) < 0) {
    printk("Fail to get mpl, size %x", bitmap_bytes(digits));
    return -1;
  }
  return 0;
}

bool holds(const dcf_dir_info* s, uint32_t dir) { return usable(s) && s->dirnum == dir; }
bool has_objects(const dcf_dir_info* s) { return usable(s) && s->obj_cnt > 0; }

// Reads as 0 when there is no count table or the folder is out of range, which makes such a folder
// look empty to the searches below.
uint16_t count_of(const dcf_root* r, int32_t dir) {
  return r->dir_counts && dir_ok(dir) ? r->dir_counts[dir - 100] : 0;
}

// The first folder after `dir` (or before it) that holds objects; -1 when none.
int32_t folder_after(const dcf_root* r, int32_t dir) {
  // Works on the root's counts, so no folder needs to be loaded. It does not wrap: with objects in
  // 100 and 103 only, 103 gives -1, and callers search again from 99 to reach 100.
  for (int32_t d = std::max(dir + 1, 100); d < 100 + DCF_DIRS; ++d)
    if (count_of(r, d)) return d;
  return -1;
}
int32_t folder_before(const dcf_root* r, int32_t dir) {
  // The upper limit lets callers pass 100 + DCF_DIRS to start from the last folder when they wrap
  // backwards.
  for (int32_t d = std::min(dir - 1, 99 + DCF_DIRS); d >= 100; --d)
    if (count_of(r, d)) return d;
  return -1;
}

// Fills `dst` with folder `dir`: copied from another set of the root that holds it, else read
// from the card.
int32_t fill(dcf_root* r, dcf_dir_info* dst, int32_t dir) {
  if (!usable(dst)) return -1;
  // A set that already holds the folder is left as it is, without a copy or a card read.
  if (holds(dst, static_cast<uint32_t>(dir))) return 0;
  for (dcf_dir_info* s : {r->search, r->cur, r->prev, r->next, r->spare}) {
    // A set other than search must have objects counted before it is used as a source; if it has
    // none, the folder is looked up elsewhere or read from the card. The search set is accepted
    // even when empty.
    if (s != dst && holds(s, static_cast<uint32_t>(dir)) && (s->obj_cnt || s == r->search)) {
      dcf_dir_info_copy(dst, s);
      return 0;
    }
  }
  return dcf_load_dir(r, dir, dst);
}

int32_t first_in(const dcf_dir_info* s) {
  const int32_t n = dcf_set_next(s, 0);
  return n < 0 ? -1 : static_cast<int32_t>(dcf_make_obj_id(s->dirnum, static_cast<uint32_t>(n)));
}
int32_t last_in(const dcf_dir_info* s) {
  const int32_t n = dcf_set_last(s);
  return n <= 0 ? -1 : static_cast<int32_t>(dcf_make_obj_id(s->dirnum, static_cast<uint32_t>(n)));
}

}  // namespace

// Needs file_digits set beforehand, as it fixes the bitmap size. Stops at the first failure and
// leaves the sets made so far in the root; another call empties and reuses them.
int32_t dcf_alloc_window_sets(dcf_root* r) {
  if (!r) return -1;
  for (dcf_dir_info** p : {&r->cur, &r->prev, &r->next})
    if (make_set(p, r->file_digits) < 0) return -1;
  return 0;
}

int32_t dcf_alloc_search_set(dcf_root* r) {
  if (!r) return -1;
  if (make_set(&r->search, r->file_digits) < 0) return -1;
  // The table has one 16-bit count per folder. Unlike the set, an existing table is not cleared
  // here; dcf_root_reset_counts does that.
  if (!r->dir_counts) {
    void* p = dcf_pool_get(DCF_DIRS * 2);
    if (!p) {
      printk("Fail to get mpl, size %x", DCF_DIRS * 2);
      return -1;
    }
    r->dir_counts = static_cast<uint16_t*>(p);
    std::memset(p, 0, DCF_DIRS * 2);
  }
  return 0;
}

int32_t dcf_root_reset_counts(dcf_root* r, int32_t keep) {
  if (!r) return -1;
  r->largest_id = 0;
  // One above the highest id, so the first object added becomes the smallest.
  r->smallest_id = r->max_id + 1;
  r->obj_count = r->prot_count = r->dir_count = 0;
  r->total_size = 0;
  r->cur_id = 0;
  if (r->dir_counts) std::memset(r->dir_counts, 0, DCF_DIRS * 2);
  dcf_ring_init(&r->ring);
  // Only the search set is emptied; cur, prev and next keep their folders and counters.
  dcf_dir_info_reset(r->search);
  // With keep equal to 1 last_id survives the reset; otherwise it goes back to file number 0 of
  // folder 100, or of folder 0 when the root has no folder digits.
  if (keep != 1) r->last_id = dcf_make_obj_id(r->dir_digits ? 100 : 0, 0);
  return 0;
}

// The target picks the set and how far the update goes. 1, 4, 5, 6 and 10 change only their set;
// 3, 7, 8, 9 and 11 also stamp the set with the folder and update the root's totals. Other values
// touch no set and update the root alone. Returns 1 when the number was already present or flag
// 0x80 ended the work early.
int32_t dcf_add_obj_to_sets(dcf_root* r, dcf_obj_id id, uint32_t flags, uint64_t size,
                            int32_t target) {
  if (!r || dcf_root_check_id(r, id) < 0) return -1;
  const bool prot = flags & 0x1;
  const bool uncounted = flags & 0x80;
  dcf_dir_info* set = nullptr;
  switch (target) {
    case 1:
    case 3: set = r->search; break;
    case 4:
    case 9: set = r->cur; break;
    case 5:
    case 7: set = r->prev; break;
    case 6:
    case 8: set = r->next; break;
    case 10:
    case 11: set = r->spare; break;
    default: break;
  }
  if (set) {
    // A number the set already holds changes nothing: rescans and registrations of the same
    // object must not make the size and protected counters drift.
    if (dcf_set_test(set, id)) return 1;
    if (prot) ++set->protected_cnt;
    set->total_size += size;
    // With flag 0x80 the set takes the size and protection but no bit and no object count, and
    // neither the folder stamp nor the root's totals are reached.
    if (uncounted) return 1;
    dcf_set_add(set, id);
    ++set->obj_cnt;
    if (id > set->largest_id) set->largest_id = id;
  }
  // The stamp must come before the refresh below, which compares folder numbers to find the window
  // sets to update.
  if (set && (target == 3 || target == 7 || target == 8 || target == 9 || target == 11))
    set->dirnum = dcf_obj_dirnum(id);
  if (target == 3 && set) {
    // A window set showing the same folder gets the whole search set, so the new object can be
    // stepped to without a reload.
    for (dcf_dir_info* w : {r->cur, r->next, r->prev})
      if (holds(w, set->dirnum)) dcf_dir_info_copy(w, set);
  }
  if (target == 1 || target == 4 || target == 5 || target == 6 || target == 10) return 0;
  if (prot) ++r->prot_count;
  // Reached with flag 0x80 only for targets without a set; the root then counts the protection but
  // not the object or its size.
  if (uncounted) return 0;
  ++r->obj_count;
  r->total_size += size;
  const int32_t d = static_cast<int32_t>(dcf_obj_dirnum(id));
  if (r->dir_counts && dir_ok(d)) ++r->dir_counts[d - 100];
  if (id > r->largest_id) r->largest_id = id;
  if (id > r->cur_id) r->cur_id = id;
  // The signed test also replaces a smallest_id whose top bit is set, which a plain comparison
  // might never do.
  if (id < r->smallest_id || static_cast<int32_t>(r->smallest_id) < 0) r->smallest_id = id;
  return 0;
}

namespace {

// Moves the byte counters of the root and of every set holding the object's folder.
int32_t change_obj_size(dcf_root* r, dcf_obj_id id, uint64_t size, bool add) {
  if (!r) return -1;
  // Subtraction stops at zero instead of wrapping: taking 800 from a total of 500 leaves 0.
  auto step = [&](uint64_t& total) { total = add ? total + size : total - std::min(total, size); };
  step(r->total_size);
  for (dcf_dir_info* s : {r->search, r->cur, r->prev, r->next, r->spare})
    if (holds(s, dcf_obj_dirnum(id))) step(s->total_size);
  return 0;
}

}  // namespace

int32_t dcf_sub_obj_size(dcf_root* r, dcf_obj_id id, uint64_t size) {
  return change_obj_size(r, id, size, false);
}

int32_t dcf_add_obj_size(dcf_root* r, dcf_obj_id id, uint64_t size) {
  return change_obj_size(r, id, size, true);
}

int32_t dcf_update_protect_count(dcf_root* r, dcf_obj_id id, int32_t on) {
  if (!r) return -1;
  // Only the value 1 counts up; every other value counts down, and not below zero.
  auto step = [on](uint32_t& c) {
    if (on == 1) ++c;
    else if (c) --c;
  };
  step(r->prot_count);
  for (dcf_dir_info* s : {r->search, r->cur, r->prev, r->next, r->spare})
    if (holds(s, dcf_obj_dirnum(id))) step(s->protected_cnt);
  return 0;
}

// Gives the zero-based position of the object among all objects of the root, or -1 if it is not in
// cur. It does not load folders: the object's folder must already be in cur or in search, and in
// the second case cur is overwritten.
int32_t dcf_obj_pos(dcf_root* r, dcf_obj_id id) {
  if (!r) return -1;
  const uint32_t d = dcf_obj_dirnum(id);
  if (holds(r->search, d) && r->cur != r->search) dcf_dir_info_copy(r->cur, r->search);
  if (!holds(r->cur, d) || !dcf_set_test(r->cur, id)) return -1;
  int32_t pos = 0;
  for (int32_t n = dcf_set_next(r->cur, 0);
       n > 0 && static_cast<uint32_t>(n) <= dcf_obj_filenum(id); n = dcf_set_next(r->cur, n))
    ++pos;
  // Earlier folders count by their totals. With 5 objects in folder 100, the third object of 101
  // gives 3 + 5 - 1 = 7.
  for (int32_t f = 100; f < static_cast<int32_t>(d); ++f) pos += count_of(r, f);
  return pos - 1;
}

// k counts from 1 within the current folder, unlike the result of dcf_obj_pos. With files 3, 7 and
// 9, k = 2 steps from 0 to 3 to 7 and returns 7; a k beyond the last file gives -1.
int32_t get_dcf_ele_fnum_at_pos(const dcf_root* r, int32_t k) {
  if (!r || !usable(r->cur) || k < 1) return -1;
  int32_t n = 0;
  for (int32_t i = 0; i < k; ++i) {
    n = dcf_set_next(r->cur, n);
    if (n < 0) return -1;
  }
  return n;
}

// Steps within the folder while it can, then slides the window to the following folder with
// objects, wrapping past the last one. It moves the sets but not cur_id; dcf_set_cur_obj does
// that.
int32_t dcf_next_obj(dcf_root* r, dcf_obj_id id) {
  if (!r || !usable(r->cur)) return -1;
  const auto d = static_cast<int32_t>(dcf_obj_dirnum(id));
  if (holds(r->cur, static_cast<uint32_t>(d))) {
    const int32_t n = dcf_next_id_in_set(r->cur, id);
    if (n > 0) return n;
  }
  int32_t t = folder_after(r, d);
  if (t < 0) t = folder_after(r, 99);
  // No folder has a count, so the step stays in the folder of the id or falls back to 100,
  // depending on the configuration flag.
  if (t < 0) t = (G_dcf.cfg.flags & DCF_FL_KEEP_DIR) ? d : 100;
  // The wanted folder is already in next, so two copies replace a card read. cur must be saved to
  // prev before it is overwritten. With folders 100, 101 and 105, leaving 101 makes prev 101 and
  // cur 105, and next is then refilled with 100. If cur itself holds the target, as with a single
  // folder, neither branch runs and the step wraps to its first file.
  if (usable(r->next) && holds(r->next, static_cast<uint32_t>(t)) && r->next != r->cur) {
    if (has_objects(r->cur)) dcf_dir_info_copy(r->prev, r->cur);
    if (has_objects(r->next)) dcf_dir_info_copy(r->cur, r->next);
  } else if (!holds(r->cur, static_cast<uint32_t>(t))) {
    if (has_objects(r->cur)) dcf_dir_info_copy(r->prev, r->cur);
    if (fill(r, r->cur, t) < 0) return -1;
  }
  const int32_t result = first_in(r->cur);
  // Bring the next set to the folder after the current one, wrapping to the first.
  int32_t nt = folder_after(r, static_cast<int32_t>(r->cur->dirnum));
  if (nt < 0) nt = folder_after(r, 99);
  // The result of this fill is not passed on, because the object has already been found; if next
  // lacks the folder at the following step, that step fills cur directly.
  if (nt > 0 && usable(r->next)) fill(r, r->next, nt);
  return result;
}

// Mirrors dcf_next_obj: the old cur goes to next, prev becomes cur, and the step lands on the last
// object of the folder before, wrapping from the first folder to the last.
int32_t dcf_prev_obj(dcf_root* r, dcf_obj_id id) {
  if (!r || !usable(r->cur)) return -1;
  const auto d = static_cast<int32_t>(dcf_obj_dirnum(id));
  if (holds(r->cur, static_cast<uint32_t>(d))) {
    const int32_t n = dcf_prev_id_in_set(r->cur, id);
    if (n > 0) return n;
  }
  int32_t t = folder_before(r, d);
  if (t < 0) t = folder_before(r, 100 + DCF_DIRS);
  if (t < 0) t = (G_dcf.cfg.flags & DCF_FL_KEEP_DIR) ? d : 100;
  if (usable(r->prev) && holds(r->prev, static_cast<uint32_t>(t)) && r->prev != r->cur) {
    if (has_objects(r->cur)) dcf_dir_info_copy(r->next, r->cur);
    if (has_objects(r->prev)) dcf_dir_info_copy(r->cur, r->prev);
  } else if (!holds(r->cur, static_cast<uint32_t>(t))) {
    if (has_objects(r->cur)) dcf_dir_info_copy(r->next, r->cur);
    if (fill(r, r->cur, t) < 0) return -1;
  }
  const int32_t result = last_in(r->cur);
  int32_t pt = folder_before(r, static_cast<int32_t>(r->cur->dirnum));
  if (pt < 0) pt = folder_before(r, 100 + DCF_DIRS);
  if (pt > 0 && usable(r->prev)) fill(r, r->prev, pt);
  return result;
}

// Centres the window on folder d. When cur already holds d the neighbours are not looked at. If d
// is the only folder with objects, both wrapped searches return d and all three sets hold it.
int32_t dcf_load_window(dcf_root* r, int32_t d) {
  if (!r || !usable(r->cur)) return -1;
  if (holds(r->cur, static_cast<uint32_t>(d))) return 0;
  if (fill(r, r->cur, d) < 0) return -1;
  int32_t p = folder_before(r, d);
  if (p < 0) p = folder_before(r, 100 + DCF_DIRS);
  // A neighbour is required: with no counted folder the call fails, although cur has already been
  // changed to d.
  if (p < 0 || fill(r, r->prev, p) < 0) {
    printk("could not update prev buffer");
    return -1;
  }
  int32_t n = folder_after(r, d);
  if (n < 0) n = folder_after(r, 99);
  if (n < 0 || fill(r, r->next, n) < 0) {
    printk("could not update next buffer");
    return -1;
  }
  return 0;
}

int32_t dcf_set_cur_obj(dcf_root* r, dcf_obj_id id) {
  if (!r || !r->obj_count || !usable(r->cur)) return -1;
  if (dcf_load_window(r, static_cast<int32_t>(dcf_obj_dirnum(id))) < 0) return -1;
  // The window may have moved by now, but cur_id changes only for an object that is really in the
  // set.
  if (!dcf_set_test(r->cur, id)) return -1;
  // The segment count, flags, mode and size belong to the previous object and are cleared on a
  // change; choosing the same object again keeps them.
  if (id != r->cur_id) {
    r->cur_id = id;
    r->seg_count = 0;
    r->cur_flags = r->cur_mode = 0;
    r->cur_size = 0;
  }
  return static_cast<int32_t>(r->cur_id);
}
