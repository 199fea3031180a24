// DCF elements: one object with every file carrying its number (main file, segments, small file,
// thumbnail and info file) as the card holds it; keeping its files' protection alike; taking a
// deleted object out of a root's counters; accounting a copied object in its destination; and
// the two queues of objects whose size is not final yet (the pending ring of recordings being
// written, the pending list of sizes met during a folder scan); and the object list utility.
#include <algorithm>
#include <cstring>

#include "dcf_priv.h"
#include "mw/async.h"
#include "printk.h"

namespace {

// Turns the files that share one object number into a single dcf_ele and keeps a root's counters
// and folder sets in step with them. Both lookups, by id and by path, end in describe; copying and
// ring settling take their sizes from those lookups. A folder may be loaded in several of a root's
// five sets, so a change has to reach each set holding it. del_dcf_ele takes no lock and relies on
// its caller for that, while account locks the root's mutex itself. The pending list and the
// object list work on pool memory and touch no root.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }

// Accepts a null set or one without a bitmap and answers false, so loops over the five set
// pointers need no checks of their own.
bool holds(const dcf_dir_info* s, uint32_t dir) { return s && s->bitmap && s->dirnum == dir; }

// The name pattern of object number `n`: one "?" per prefix character, the number, "*".
void number_pattern(const dcf_root* r, uint32_t n, char16_t* out) {
  out[0] = 0;
  for (size_t i = 0, k = wstrlen(r->prefix); i < k; ++i) wstrcat(out, u"?");
  wstrnumcat(out, static_cast<int>(n), r->file_digits);
  wstrcat(out, u"*");
}

// Describes the element of file number `n` in `folder`; `main` receives the main file's name.
int32_t describe(const dcf_root* r, const char16_t* folder, uint32_t n, dcf_ele* out,
                 char16_t* main, bool by_name_ext, const char16_t* want_ext) {
  std::memset(out, 0, sizeof *out);
  char16_t pat[40] = {};
  number_pattern(r, n, pat);
  const size_t plen = wstrlen(r->prefix);
  // The 4 is a dot and a three-letter extension: prefix 4 and 4 digits give 12 characters. A
  // digit-tailed name of another length is not counted as a segment.
  const size_t seg_len = plen + r->file_digits + 4;
  bool have_main = false;
  uint64_t main_size = 0, seg_size = 0;
  uint32_t segs = 0;
  char16_t main_name[DCF_PATH + 1] = {};
  const int32_t rc = dcf_each_file(folder, pat, [&](const char16_t*, const FF_DTA* d) {
    const char16_t* name = dcf_dta_name(d);
    // Returning true goes on to the next file; only an enumeration error or a missing main file
    // makes the call fail.
    if (wstrlen(name) > 64 || !wstrchr(name, u'.')) return true;
    // Tested before the file is classified, so one read-only thumbnail or info file is enough to
    // report the whole object as protected.
    if (d->attr & 0x01) out->prot = 1;
    if (dcf_fn_is_thm(name)) {
      out->thm = 1;
    } else if (dcf_fn_is_ifo(name)) {
      out->ifo = 1;
    } else if (dcf_fn_has_suffix(name)) {
      // Bit 0 says a small file exists and the container code starts at bit 4: code 2 gives 1 |
      // 0x20 = 0x21. Merging compares this value, so objects whose small files differ in container
      // are refused.
      out->small = static_cast<uint8_t>(1 | (dcf_ext_to_container(name) << 4));
    } else if (dcf_fn_prefix_tail_is_num(r, name)) {
      if (wstrlen(name) == seg_len && dcf_fn_to_mtype(name) == DMF_VR_VIDEO) {
        ++segs;
        seg_size += d->size;
      }
    } else if (!have_main && dcf_fn_digits_before_dot(name, r->file_digits) &&
               (r->root_type == 3 || dcf_fn_to_mtype(name) == static_cast<int32_t>(r->root_type))) {
      const char16_t* dot = wstrrchr(name, u'.');
      // Both strings start at the dot. In a lookup by path, a file with the same number but
      // another extension must not pass for the main file.
      if (by_name_ext && wstrcasecmp(dot, want_ext)) return true;
      have_main = true;
      main_size = d->size;
      wstrcpy(main_name, name);
    }
    return true;
  });
  // Segments or companions without a main file are no object. Clearing again keeps flags gathered
  // on the way from reaching the caller.
  if (rc < 0 || !have_main) {
    std::memset(out, 0, sizeof *out);
    return -1;
  }
  if (dcf_fn_to_mtype(main_name) == DMF_VR_VIDEO) {
    // The main file counts too: 3 segments give 4. Valid segment numbers therefore run from 1 to
    // files - 1, the bound used when segments are deleted or named.
    out->files = static_cast<uint8_t>(std::min<uint32_t>(segs + 1, 255));
    out->size = static_cast<uint32_t>(main_size + seg_size);
  } else {
    // Only protection survives the clearing: an element that is not video reports one file and no
    // thumbnail, info or small flags.
    const uint32_t prot = out->prot;
    std::memset(out, 0, sizeof *out);
    out->files = 1;
    out->prot = prot;
    out->size = static_cast<uint32_t>(main_size);
  }
  if (main) wstrcpy(main, main_name);
  return 0;
}

}  // namespace

// Finds the element from its id alone, accepting whichever extension of the root's class comes
// first. `path` is optional, is written only on success, and needs room for the folder plus the
// name.
int32_t get_ele_info(dcf_root* r, dcf_ele* out, dcf_obj_id id, char16_t* path) {
  if (!r || !out) return -1;
  char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {};
  dcfu_make_obj_pattern(r, id, pat, folder);
  char16_t main[DCF_PATH + 1] = {};
  if (describe(r, folder, dcf_obj_filenum(id), out, main, false, nullptr) < 0) return -1;
  if (path) {
    wstrcpy(path, folder);
    wstrcat(path, main);
  }
  return 0;
}

// Only the folder, number and extension of `path` are used, so a segment's path describes the
// whole object it belongs to. A root of one class finds no main file for a name of another class.
int32_t check_dcf_ele_by_fn(dcf_root* r, const char16_t* path, dcf_ele* out) {
  if (!r || !path || !out) return -1;
  std::memset(out, 0, sizeof *out);
  const char16_t* name = dcf_base_name(path);
  const char16_t* dot = wstrrchr(name, u'.');
  if (!dot) {
    printk("check_dcf_ele_by_fn: invalid filename (1)");
    return -1;
  }
  if (!dcf_fn_digits_before_dot(name, r->file_digits)) {
    printk("check_dcf_ele_by_fn: invalid filename (2)");
    return -1;
  }
  char16_t folder[DCF_PATH + 1] = {};
  // The length is tested first because `folder` holds no more than DCF_PATH characters.
  if (wstrlen(path) > DCF_PATH || dcf_folder_of(path, folder) < 0) {
    printk("check_dcf_ele_by_fn: invalid filename (3)");
    return -1;
  }
  // The digit check above guarantees that file_digits characters stand before the dot, so stepping
  // back stays inside the name.
  const auto n = static_cast<uint32_t>(wstratoi(dot - r->file_digits));
  return describe(r, folder, n, out, nullptr, true, dot);
}

// ---- protection ----

int32_t dcfu_obj_protect_sync(dcf_root* r, dcf_obj_id id, uint32_t* prot) {
  // Works in two passes: the first looks for one read-only file, the second makes the remaining
  // files read-only. Protection only spreads; no file is ever unprotected here.
  if (!r) return -1;
  char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {}, names[40] = {};
  dcfu_make_obj_pattern(r, id, pat, folder);
  number_pattern(r, dcf_obj_filenum(id), names);
  bool any = false;
  if (dcf_each_file(folder, names, [&](const char16_t*, const FF_DTA* d) {
        any = any || (d->attr & 0x01);
        // Returning false ends the scan at the first read-only file, as one settles the answer.
        return !any;
      }) < 0)
    return -1;
  // Set before any attribute changes, so the caller has the answer even when the second pass
  // fails.
  if (prot) *prot = any ? 1 : 0;
  if (!any) return 0;
  return dcf_each_file_then(
      folder, names, [](const char16_t*, const FF_DTA* d) { return !(d->attr & 0x01); },
      [](const char16_t* path) {
        if (ff_attrib(A(path), 0x01) >= 0) return 0;
        printk("could not change file mode(0x%x):%d", 0x01, ff_errnum());
        return -1;
      });
}

// Gathers the paths first and renames after the scan, so the folder listing is not walked while
// its names change. Thumbnail and info files keep their extensions.
int32_t dcfu_set_obj_ext(dcf_root* r, dcf_obj_id id, const char16_t* ext) {
  if (!r || !ext || !r->obj_count) return -1;
  char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {}, names[40] = {};
  dcfu_make_obj_pattern(r, id, pat, folder);
  number_pattern(r, dcf_obj_filenum(id), names);
  char16_t todo[16][DCF_PATH + 1] = {};
  int k = 0;
  dcf_each_file(folder, names, [&](const char16_t* p, const FF_DTA* d) {
    const char16_t* name = dcf_dta_name(d);
    if (dcf_fn_is_thm(name) || dcf_fn_is_ifo(name)) return true;
    const char16_t* dot = wstrrchr(name, u'.');
    // `ext` comes without its dot, hence the comparison one character further on.
    if (dot && !wstrcasecmp(dot + 1, ext)) return false;
    if (k < 16) wstrcpy(todo[k++], p);
    return true;
  });
  for (int i = 0; i < k; ++i) {
    char16_t to[DCF_PATH + 16] = {};
    wstrcpy(to, todo[i]);
    char16_t* dot = wstrrchr(to, u'.');
    if (!dot) continue;
    // Cuts just after the dot, which stays: "X.MOV" with "MP4" becomes "X." and then "X.MP4".
    dot[1] = 0;
    wstrcat(to, ext);
    ff_rename(A(todo[i]), A(to));
  }
  return 0;
}

// ---- taking an object out ----

int32_t del_dcf_ele(dcf_root* r, dcf_obj_id id, uint64_t size, const char16_t* path) {
  // The caller holds the root's mutex and calls once per root, since an object is accounted in its
  // class root and in the root of all classes.
  if (!r) return -1;
  dcf_sub_obj_size(r, id, size);
  if (path && dcf_fn_prefix_tail_is_num(r, path)) return 0;  // a segment: only its bytes go
  const uint32_t dir = dcf_obj_dirnum(id);
  if (r->obj_count) --r->obj_count;
  uint16_t was = 0;
  if (r->dir_counts && dir >= 100 && dir < 100 + DCF_DIRS) {
    // Folder numbers start at 100, so folder 103 is entry 3. The count before the decrement is
    // kept: 1 means this was the folder's last object.
    was = r->dir_counts[dir - 100];
    if (was) --r->dir_counts[dir - 100];
  }
  if ((G_dcf.cfg.flags & DCF_FL_RM_EMPTY) && was == 1) {
    char16_t folder[DCF_PATH + 1] = {};
    if (!path || dcf_folder_of(path, folder) < 0) {
      printk("del_dcf_ele: Fail to Remove Empty Dir");
    } else {
      // Drops the trailing separator, so the job gets the folder's own name.
      folder[wstrlen(folder) - 1] = 0;
      mw_async_cmd(MW_ASYNC_RMDIR, reinterpret_cast<uintptr_t>(folder), 0x10000u + r->root_type);
    }
  }
  dcf_dir_info* sets[] = {r->search, r->cur, r->prev, r->next, r->spare};
  dcf_dir_info* first = nullptr;
  for (dcf_dir_info* s : sets) {
    // Skipping sets without the number keeps obj_cnt equal to the bits removed, even if two
    // pointers lead to the same set.
    if (!holds(s, dir) || !dcf_set_test(s, id)) continue;
    if (!first) first = s;
    dcf_set_remove(s, id);
    if (s->obj_cnt) --s->obj_cnt;
  }
  // The replacement is the next object in the same folder, or else the one before it. A `rid` of 0
  // means neither exists.
  int32_t repl = first ? dcf_next_id_in_set(first, id) : -1;
  if (repl <= 0) repl = dcf_prev_obj(r, id);
  const auto rid = repl > 0 ? static_cast<dcf_obj_id>(repl) : 0u;
  for (dcf_dir_info* s : sets)
    if (holds(s, dir) && s->largest_id == id) {
      // Read from the bitmap after the removal; an emptied set gets 0.
      const int32_t last = dcf_set_last(s);
      s->largest_id = last > 0 ? dcf_make_obj_id(dir, static_cast<uint32_t>(last)) : 0;
    }
  if (r->cur_id == id) r->cur_id = rid;
  if (!(G_dcf.cfg.flags & DCF_FL_KEEP_DIR) && first == r->search && id == r->last_id) {
    const uint32_t sdir = r->search->dirnum;
    // With this flag last_id may follow the replacement into another folder. Without it last_id
    // stays in the search folder: if that is 101 and the replacement lies in 100, it becomes
    // folder 101 with file number 0.
    if (G_dcf.cfg.flags & DCF_FL_RM_EMPTY)
      r->last_id = rid ? rid : dcf_make_obj_id(G_dcf.cfg.min_dir_num, 0);
    else r->last_id = rid && dcf_obj_dirnum(rid) == sdir ? rid : dcf_make_obj_id(sdir, 0);
  }
  if (r->largest_id == id) r->largest_id = rid;
  // With no object left, a value above the highest id lets the next `id < smallest_id` test accept
  // whatever object comes first.
  if (r->smallest_id == id) r->smallest_id = rid ? rid : r->max_id + 1;
  return 0;
}

// ---- copies ----

namespace {

// Folds a bad drive index, a bad type and an absent root into one null, so callers test once.
dcf_root* ctx_root(int32_t c, uint32_t t) {
  return c >= 0 && c < DCF_DRIVES && t < 4 ? G_dcf.drv[c].roots[t] : nullptr;
}

// The first set of the root holding the folder of `id`.
dcf_dir_info* first_set(dcf_root* r, dcf_obj_id id) {
  for (dcf_dir_info* s : {r->search, r->cur, r->prev, r->next, r->spare})
    if (holds(s, dcf_obj_dirnum(id))) return s;
  return nullptr;
}

// What accounting a copy in one destination root replaces: whether the number is there already
// and, then, the element it had. -1 when that element cannot be read.
int32_t replaced(dcf_root* r, dcf_obj_id id, const char16_t* dst_path, dcf_ele* old) {
  // A zeroed element stands for "nothing replaced": its size and protection of 0 let account use
  // the same arithmetic in both cases.
  std::memset(old, 0, sizeof *old);
  dcf_dir_info* first = first_set(r, id);
  if (!first || !dcf_set_test(first, id)) return 0;
  if (check_dcf_ele_by_fn(r, dst_path, old) < 0) {
    printk("copy_dcf_ele: could not get existing dst file");
    return -1;
  }
  return 1;
}

// Accounts the element in one destination root, `old` being what it replaces (when `replacing`).
void account(dcf_root* r, dcf_obj_id id, const dcf_ele& e, bool replacing, const dcf_ele& old) {
  const uint32_t dir = dcf_obj_dirnum(id);
  dcfu_mtx_lock(r->mutex);
  dcf_dir_info* first = first_set(r, id);
  if (!replacing) {
    ++r->obj_count;
    if (r->dir_counts && dir >= 100 && dir < 100 + DCF_DIRS) ++r->dir_counts[dir - 100];
  }
  // The subtraction is capped so the unsigned total cannot wrap: total 100, old 150, new 30 gives
  // 100 - 100 + 30 = 30.
  r->total_size = r->total_size - std::min<uint64_t>(r->total_size, old.size) + e.size;
  // The count moves only when protection changes; a protected object replacing a protected one
  // leaves it alone.
  if (e.prot && !old.prot) ++r->prot_count;
  if (!e.prot && old.prot && r->prot_count) --r->prot_count;
  r->largest_id = std::max(r->largest_id, id);
  if (id < r->smallest_id) r->smallest_id = id;
  if (first) {
    if (!replacing) {
      dcf_set_add(first, id);
      ++first->obj_cnt;
    }
    first->total_size =
        first->total_size - std::min<uint64_t>(first->total_size, old.size) + e.size;
    if (e.prot && !old.prot) ++first->protected_cnt;
    if (!e.prot && old.prot && first->protected_cnt) --first->protected_cnt;
    first->largest_id = std::max(first->largest_id, id);
    // One set is updated by hand and the others holding this folder are copied from it, so they
    // cannot drift apart.
    for (dcf_dir_info* s : {r->search, r->cur, r->prev, r->next, r->spare})
      if (s != first && holds(s, dir)) dcf_dir_info_copy(s, first);
  }
  dcfu_mtx_unlock(r->mutex);
}

}  // namespace

// Changes counters only; the caller queues the file jobs. Returns 1 when the number was taken in
// `dst`, 0 when it is new there and -1 on failure. A move relies on the 1 to remove the old
// destination files first.
int32_t copy_dcf_ele(uint32_t root_type, int32_t src_ctx, int32_t dst_ctx, dcf_obj_id src_id,
                     dcf_obj_id dst_id, const char16_t* dst_path) {
  dcf_root* src = ctx_root(src_ctx, root_type);
  dcf_root* dst = ctx_root(dst_ctx, root_type);
  if (!src || !dst || !dst_path) return -1;
  dcf_root* second = nullptr;
  // An object counts in two roots: its class root and root 3. Whichever was not named becomes
  // `second`, and it may be null.
  if (root_type == 3) {
    const int32_t cls = dcf_fn_to_mtype(dst_path);
    second = cls >= 0 ? ctx_root(dst_ctx, static_cast<uint32_t>(cls)) : nullptr;
  } else {
    second = ctx_root(dst_ctx, 3);
  }
  dcf_ele e{};
  // Size and protection come from the source, as the destination files are not written yet.
  if (get_ele_info(src, &e, src_id, nullptr) < 0) {
    printk("can not get src ele info");
    return -1;
  }
  const dcf_dirset* set = dcf_root_dirset(dst);
  if (!set || !dcf_dirset_test(set, static_cast<int32_t>(dcf_obj_dirnum(dst_id)))) {
    if (dcfu_create_obj_dir(&G_dcf.drv[dst_ctx], dst, dst_id) < 0) {
      printk("copy_dcf_ele:Could not create dst dir");
      return -1;
    }
  }
  // Everything that may fail is read before any counter moves: a failure leaves both roots as
  // they were.
  dcf_ele old{}, old2{};
  const int32_t rc = replaced(dst, dst_id, dst_path, &old);
  // Each root has its own sets, so the number can be a replacement in one and new in the other.
  const int32_t rc2 = second ? replaced(second, dst_id, dst_path, &old2) : 0;
  if (rc < 0 || rc2 < 0) return -1;
  account(dst, dst_id, e, rc == 1, old);
  if (second) account(second, dst_id, e, rc2 == 1, old2);
  return rc;
}

// Copying an object onto itself succeeds without touching the counters.
int32_t dcfu_copy_ele_checked(uint32_t root_type, int32_t src_ctx, int32_t dst_ctx,
                              dcf_obj_id src_id, dcf_obj_id dst_id, const char16_t* dst_path) {
  if (dst_ctx < 0 || !ctx_root(src_ctx, root_type) || !ctx_root(dst_ctx, root_type)) return -1;
  if (src_ctx == dst_ctx && src_id == dst_id) return 0;
  return copy_dcf_ele(root_type, src_ctx, dst_ctx, src_id, dst_id, dst_path);
}

// ---- the pending ring ----

void dcf_ring_init(dcf_ring* ring) {
  // Zeroing makes head equal tail, which is the empty state.
  if (ring) std::memset(ring, 0, sizeof *ring);
}

// One slot always stays free, because a full ring would otherwise look empty: with 8 slots, 7 ids
// fit. Duplicates are not checked here.
int32_t dcf_ring_push(dcf_ring* ring, dcf_obj_id id) {
  if (!ring) return -1;
  const auto next = static_cast<uint8_t>((ring->tail + 1) % DCF_PENDING);
  if (next == ring->head) return -1;
  ring->ids[ring->tail] = id;
  ring->tail = next;
  return 0;
}

// Only the oldest or the newest id can be taken out; one in the middle stays and gives -1.
int32_t dcf_ring_remove(dcf_ring* ring, dcf_obj_id id) {
  if (!ring || ring->head == ring->tail) return -1;
  if (ring->ids[ring->head] == id) {
    ring->ids[ring->head] = 0;
    ring->head = static_cast<uint8_t>((ring->head + 1) % DCF_PENDING);
    return 0;
  }
  // Adding DCF_PENDING before subtracting keeps the index from going negative: with 8 slots and
  // tail 0 it is 7.
  const auto last = static_cast<uint8_t>((ring->tail + DCF_PENDING - 1) % DCF_PENDING);
  if (ring->ids[last] == id) {
    ring->ids[last] = 0;
    ring->tail = last;
    return 0;
  }
  return -1;
}

int32_t dcf_ring_has(const dcf_ring* ring, dcf_obj_id id) {
  if (!ring) return 0;
  for (uint8_t i = ring->head; i != ring->tail; i = static_cast<uint8_t>((i + 1) % DCF_PENDING))
    if (ring->ids[i] == id) return 1;
  return 0;
}

// Drains the ring of `r` from the oldest id and stops at the first one that cannot be read, so
// later ids wait behind it. Only sizes are added to both roots; object counts and bitmaps stay as
// they are.
int32_t dcf_ring_settle(dcf_root* r, dcf_root* second) {
  if (!r) return -1;
  dcf_ring& ring = r->ring;
  while (ring.head != ring.tail) {
    const dcf_obj_id id = ring.ids[ring.head];
    dcf_ele e{};
    if (get_ele_info(r, &e, id, nullptr) < 0) return 0;  // still being written
    for (dcf_root* x : {r, second}) {
      if (!x) continue;
      x->total_size += e.size;
      for (dcf_dir_info* s : {x->search, x->cur, x->prev, x->next, x->spare})
        if (holds(s, dcf_obj_dirnum(id))) s->total_size += e.size;
    }
    ring.ids[ring.head] = 0;
    ring.head = static_cast<uint8_t>((ring.head + 1) % DCF_PENDING);
  }
  return 0;
}

// ---- the pending list ----

int32_t dcf_pending_add(dcf_pending_node** list, uint32_t key, uint64_t amount) {
  if (!list) return -1;
  dcf_pending_node* tail = nullptr;
  for (dcf_pending_node* n = *list; n; n = n->next) {
    // A key has one node at most: adding 100 and then 50 leaves a single node of 150.
    if (n->key == key) {
      n->amount += amount;
      return 0;
    }
    tail = n;
  }
  auto* n = static_cast<dcf_pending_node*>(dcf_pool_get(sizeof(dcf_pending_node)));
  if (!n) {
    printk("Fail to get mpl, size %x", static_cast<unsigned>(sizeof(dcf_pending_node)));
    return -1;
  }
  *n = {tail, nullptr, key, amount};
  if (tail) tail->next = n;
  else *list = n;
  return 0;
}

// Hands out the amount once and drops its node, so a second call with the same key gives 0, as
// does an unknown key.
uint64_t check_pending_dcf_ele(dcf_pending_node** list, uint32_t key) {
  if (!list) return 0;
  for (dcf_pending_node* n = *list; n; n = n->next) {
    if (n->key != key) continue;
    // Read before the node goes back to the pool, after which it must not be touched.
    const uint64_t amount = n->amount;
    if (n->prev) n->prev->next = n->next;
    else *list = n->next;
    if (n->next) n->next->prev = n->prev;
    if (dcf_pool_rel(n) < 0) {
      printk("check_pending_dcf_ele: Cannot remove Node");
      return 0;
    }
    return amount;
  }
  return 0;
}

int32_t release_pending_list(dcf_pending_node** list) {
  if (!list) return -1;
  // Finds the last node and releases backwards, reading each `prev` link before its node goes.
  dcf_pending_node* tail = *list;
  while (tail && tail->next) tail = tail->next;
  while (tail) {
    dcf_pending_node* prev = tail->prev;
    if (dcf_pool_rel(tail) < 0) {
      printk("release_pending_list: Cannot remove Node");
      return -1;
    }
    tail = prev;
  }
  *list = nullptr;
  return 0;
}

// ---- the object list ----

int32_t dcf_objlist_create(dcf_objlist* list) {
  if (!list) return -1;
  constexpr uint32_t BLOCK = sizeof(dcf_objlist_entry) * DCF_OBJLIST_ENTRIES;
  auto* block = static_cast<dcf_objlist_entry*>(dcf_pool_get(BLOCK));
  if (!block) {
    printk("Fail to get mpl, size %x", static_cast<unsigned>(BLOCK));
    return -1;
  }
  std::memset(block, 0, BLOCK);
  *list = {0, block, DCF_OBJLIST_FIRST_LIMIT};
  return 0;
}

// The list is cleared only after the release succeeded; a second call then finds no entries and
// returns -1.
int32_t dcf_objlist_free(dcf_objlist* list) {
  if (!list || !list->entries) return -1;
  if (dcf_pool_rel(list->entries) < 0) return -1;
  *list = {};
  return 0;
}

// Thumbnails and entries of the free kind raise the limit by one and so use up none of it. With
// limit 10, nine ordinary entries and one ".thm" give count 10 and limit 11, leaving room for one
// more.
int32_t dcf_objlist_add(dcf_objlist* list, uint8_t tag, uint8_t kind, uint32_t key, uint32_t value,
                        const char16_t* name, const char16_t* ext) {
  if (!list || !list->entries) return -1;
  // A raised limit never reaches past the block.
  if (list->count >= std::min(list->limit, DCF_OBJLIST_ENTRIES)) {
    printk("ERROR: Reached the maximun value: %d", static_cast<int>(list->limit));
    return -1;
  }
  dcf_objlist_entry& e = list->entries[list->count++];
  e = {tag, kind, key, value, {}, {}};
  // Copying one less than the array size into a zeroed entry keeps the terminator; longer names
  // are cut.
  if (name) wstrncpy(e.name, name, std::size(e.name) - 1);
  if (ext) wstrncpy(e.ext, ext, std::size(e.ext) - 1);
  // Card names are upper case: a thumbnail's extension is matched whatever its case.
  if ((ext && wstrcasecmp(e.ext, u".thm") == 0) || kind == DCF_OBJLIST_FREE_KIND) ++list->limit;
  return 0;
}

int32_t dcf_objlist_remove(dcf_objlist* list, uint32_t key) {
  if (!list || !list->entries) return -1;
  dcf_objlist_entry* const end = list->entries + list->count;
  dcf_objlist_entry* at =
      std::find_if(list->entries, end, [key](const dcf_objlist_entry& e) { return e.key == key; });
  if (at == end) return -1;
  // Closes the gap and keeps the order: removing index 1 of 5 moves 3 entries, and removing the
  // last moves none. Only the first entry with the key goes.
  std::memmove(at, at + 1, (end - at - 1) * sizeof *at);
  *(end - 1) = {};
  --list->count;
  return 0;
}

int32_t dcf_objlist_sort(dcf_objlist* list) {
  if (!list || !list->entries) return -1;
  if (list->count >= 2) {
    const auto by_key = [](const dcf_objlist_entry& a, const dcf_objlist_entry& b) {
      return a.key < b.key;
    };
    // Sorts in place by ascending key without extra memory; entries with equal keys may change
    // places.
    std::make_heap(list->entries, list->entries + list->count, by_key);
    std::sort_heap(list->entries, list->entries + list->count, by_key);
  }
  // Sorting also replaces the limit, dropping what thumbnails had added, even when there was
  // nothing to sort.
  list->limit = G_dcf.cfg.max_file_num;
  return 0;
}
