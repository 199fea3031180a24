// Going through directories: the search record of findfirst and findnext and the operations on
// the entry it holds, directory handles, and the tree operations that apply one step to every
// matching entry below a directory (removal by pattern, removal of a tree, attributes).
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"
#include "pf_volops.h"

namespace {

// Hands rc back unchanged, so a return statement can note a failure and leave in one step. Callers
// pass null for vol when the failure comes before a volume is known.
int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

// Cluster 1 counts as the root on any FAT type. On FAT32 the root is also an ordinary cluster
// chain, so its real first cluster has to match too.
bool is_root(const PF_VOLUME* vol, uint32_t c) {
  return c == 1 || (vol->fat_type == PF_FAT32 && c == vol->root_cluster);
}

// Bit 2 of pattern_flags selects the UTF-16 pattern and anything else the 8-bit one. The pattern
// is rebuilt from the record on each search step, so the record has to keep its text between
// calls.
void pattern_of(const PF_DTA* d, PF_PATTERN* p) {
  PF_STR s;
  if (d->pattern_flags & 2)
    pf_str_init(&s, d->pattern16, PF_STR_WIDE);
  else
    pf_str_init(&s, d->pattern8, PF_STR_8BIT);
  pf_pattern_init(p, &s);
}

// Copies a UTF-16 name into `n` units at most (NUL included), cut safely.
void copy_wide(pf_wchar* dst, const pf_wchar* src, uint32_t n) {
  // The test on k + 1 keeps one unit back for the NUL: with n = 256 at most 255 units are copied.
  // n must be at least 1, because the NUL is written in any case.
  uint32_t k = 0;
  for (; k + 1 < n && src[k]; ++k) dst[k] = src[k];
  dst[k] = 0;
}

// Prefers the record held by an open file or an open directory node to the one just read from the
// directory, so that find_next reports the size, times and attributes held there. The result may
// point at the argument itself, so it must not outlive it.
const PF_DIRENT* live(const PF_DIRENT* e) {
  if (const PF_DIRENT* f = pf_find_open(e)) return f;
  if (const PF_DNODE* d = pf_find_open_dir(e)) return &d->ent;
  return e;
}

// One search step, shared by findfirst and findnext. d->next is one past the entry last found, so
// a hit at index 7 stores 8 and 0 means nothing has been found yet; pf_dta_op relies on this to
// get back to the entry. A failed lookup returns before the record is changed, so the last hit
// stays in place.
int32_t find_next(PF_DTA* d) {
  if (d->next > PF_DIR_NOINDEX - 1) return PF_E_ARG;
  PF_PATTERN pat;
  pattern_of(d, &pat);
  PF_DIRENT e;
  uint32_t index = 0;
  const int32_t rc = pf_dir_lookup(d->vol, d->dir_start, &e, d->next, &pat, d->mask, nullptr,
                                   &index);
  if (rc) return rc;
  d->next = index + 1;
  pf_strcpy(d->short_name, e.short_name);
  PF_STR s;
  pf_str_init(&s, e.short_name, PF_STR_8BIT);
  pf_str_to_wide(&s, d->short16, 12);
  // With a case bit (0x18) set, the long name is still copied, but slot count, ordinal and
  // checksum are given as 0. pf_dta_op then starts its lookup at the entry itself instead of some
  // slots before it.
  const bool from_case = e.lfn_count && (e.case_byte & 0x18);
  if (e.lfn_count && e.long_name[0]) {
    copy_wide(d->long16, e.long_name, 256);
    PF_STR l;
    pf_str_init(&l, e.long_name, PF_STR_WIDE);
    pf_str_to_8bit(&l, reinterpret_cast<uint8_t*>(d->long8), sizeof d->long8 - 1);
  } else {
    d->long16[0] = 0;
    d->long8[0] = 0;
  }
  const uint32_t len = e.long_name[0] ? pf_wcslen(e.long_name) : pf_strlen(e.short_name);
  // The low half holds the length of the found name, the high half the directory path length set
  // by findfirst. A path length of 5 and a name of 12 units give 0x0005000C.
  d->lengths = (d->lengths & 0xFFFF0000u) | (len & 0xFFFF);
  const PF_DIRENT* r = live(&e);
  d->size = r->size;
  d->wtime = r->wtime;
  d->wdate = r->wdate;
  // An entry with no attribute bits is reported as 0x40, so a found entry does not show 0 here.
  // pf_dta_op keeps to the same rule after changing attributes.
  d->attr = r->attr ? r->attr : 0x40;
  d->lfn_count = from_case ? 0 : e.lfn_count;
  d->ordinal = from_case ? 0 : e.ordinal;
  d->checksum = from_case ? 0 : e.checksum;
  return PF_OK;
}

}  // namespace

int32_t pf_findfirst_core(const PF_STR* path, uint32_t mask, PF_DTA* d) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  if (!d) return recorded(vol, PF_E_ARG);
  // The record counts as unusable until it is completely filled: pf_findnext_core and pf_dta_op
  // refuse one whose vol is null, so an early return below leaves nothing that could be continued.
  d->vol = nullptr;
  mask &= 0xFF;
  // The label bit 0x08 and the directory bit 0x10 may be asked for together only in the full mask
  // 0x7F. So 0x18 and 0xFF are refused, while 0x10 and 0x08 pass.
  if (mask != 0x7F && (mask & 0x18) == 0x18) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  PF_DIRENT dir;
  PF_STR pat{};
  rc = pf_walk_path(&dir, vol, path, 1, 1, &pat);
  if (rc) return recorded(vol, rc);
  if (!(dir.attr & 0x10)) return recorded(vol, PF_E_NOTDIR);
  if (pat.head == pat.tail) return recorded(vol, PF_E_BADNAME);
  d->spare = 0;
  d->handle = nullptr;
  d->dir_start = dir.start_cluster;
  d->next = 0;
  d->mask = static_cast<uint8_t>(mask);
  d->lengths = static_cast<uint32_t>(dir.path_len) << 16;
  if (pat.mode == PF_STR_WIDE) {
    d->pattern_flags = 2;
    const uint32_t n = pf_str_to_wide(&pat, d->pattern16, 259);
    d->pattern16[n] = 0;
    pf_str_to_8bit(&pat, reinterpret_cast<uint8_t*>(d->pattern8), sizeof d->pattern8 - 1);
    // The pattern *.* is cut to * by ending it after the first character, so names without a dot
    // match as well. The 8-bit copy gets the same cut below, whichever mode the path came in.
    if (n == 3 && d->pattern16[0] == u'*' && d->pattern16[1] == u'.' && d->pattern16[2] == u'*')
      d->pattern16[1] = 0;
  } else {
    d->pattern_flags = 1;
    pf_str_to_8bit(&pat, reinterpret_cast<uint8_t*>(d->pattern8), sizeof d->pattern8 - 1);
    d->pattern16[0] = 0;
  }
  if (pf_strcmp(d->pattern8, "*.*") == 0) d->pattern8[1] = 0;
  // find_next reads the volume from the record, so it has to be set before the first step and is
  // taken back if that step fails.
  d->vol = vol;
  rc = find_next(d);
  if (rc) {
    d->vol = nullptr;
    return recorded(vol, rc);
  }
  return PF_OK;
}

// At the end of the directory the lookup's error is returned and d->next stays as it was, so a
// further call searches again from the same place.
int32_t pf_findnext_core(PF_DTA* d) {
  if (!d || !d->vol) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = d->vol;
  int32_t rc = pf_check_read(vol);
  if (rc == PF_OK) rc = find_next(d);
  return recorded(vol, rc);
}

// ---- directory handles ----

namespace {

// Compares addresses as numbers and reads through h only once it is known to be the exact start of
// a slot in some volume's handle table. A null, stray or misaligned pointer therefore just fails.
// A closed handle fails too, since closing clears bit 0 of its flags.
bool dir_handle_valid(const PF_DIR_HANDLE* h, PF_VOLUME** vol) {
  const auto a = reinterpret_cast<uintptr_t>(h);
  for (PF_VOLUME& v : pf_lib.vol) {
    const auto lo = reinterpret_cast<uintptr_t>(&v.dir_handles[0]);
    const auto hi = reinterpret_cast<uintptr_t>(&v.dir_handles[PF_DIRS]);
    if (a >= lo && a < hi && (a - lo) % sizeof(PF_DIR_HANDLE) == 0) {
      if (!(h->flags & 0x80000000u) || !(h->flags & 1) || !h->dnode || !(h->dnode->flags & 1))
        return false;
      *vol = &v;
      return true;
    }
  }
  return false;
}

// All handles on one directory share a node, with refs counting them. Bit 0 of flags marks a node
// or a handle slot as taken; a free slot is zeroed before use, which puts a new handle at position
// 0.
int32_t open_dir(PF_VOLUME* vol, const PF_DIRENT* e, PF_DIR_HANDLE** out) {
  PF_DNODE* node = pf_find_open_dir(e);
  bool fresh = false;
  if (node) {
    ++node->refs;
  } else {
    for (PF_DNODE& dn : vol->dnodes) {
      if (dn.flags & 1) continue;
      node = &dn;
      break;
    }
    if (!node) return PF_E_NORECORD;
    pf_memset(node, 0, sizeof *node);
    node->flags = 0x40000003;
    node->refs = 1;
    pf_memcpy(&node->ent, e, sizeof *e);
    // Comes after the copy of the entry, because the chain is given the address of the start
    // cluster inside the node.
    pf_chain_init(&node->chain, nullptr, vol, &node->ent.start_cluster);
    fresh = true;
  }
  for (PF_DIR_HANDLE& h : vol->dir_handles) {
    if (h.flags & 1) continue;
    pf_memset(&h, 0, sizeof h);
    h.flags = 0x80000001u;
    h.dnode = node;
    ++vol->open_dirs;
    *out = &h;
    return PF_OK;
  }
  // No handle slot was free, so the reference taken above is given back. A node shared with two
  // other handles goes from 3 back to 2 and stays in use; a new one is released.
  if (--node->refs == 0 || fresh) node->flags = 0;
  return PF_E_NOHANDLE;
}

// The directory a path names for opendir and the tree operations: the root forms, a bare
// drive (its current directory), or a full walk.
int32_t dir_of_path(PF_VOLUME* vol, const PF_STR* path, PF_DIRENT* e) {
  return pf_find_entry(e, vol, path);
}

}  // namespace

int32_t pf_opendir_core(const PF_STR* path, PF_DIR_HANDLE** out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  *out = nullptr;
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  int32_t rc = pf_check_read(vol);
  PF_DIRENT e;
  if (rc == PF_OK) rc = dir_of_path(vol, path, &e);
  if (rc == PF_OK && !(e.attr & 0x10)) rc = PF_E_BADPATH;
  if (rc == PF_OK) rc = open_dir(vol, &e, out);
  return recorded(vol, rc);
}

// The node is released with its last handle. The handle keeps its top flag bit but loses bit 0,
// which makes the slot free for open_dir and invalid for any further call.
int32_t pf_closedir_core(PF_DIR_HANDLE* h) {
  PF_VOLUME* vol = nullptr;
  if (!dir_handle_valid(h, &vol)) return recorded(nullptr, PF_E_ARG);
  if (--h->dnode->refs == 0) h->dnode->flags = 0;
  h->flags = 0x80000000u;
  h->dnode = nullptr;
  if (vol->open_dirs) --vol->open_dirs;
  return PF_OK;
}

// buf receives two names: the long one at offset 0, empty if there is none, and the short one at
// offset 512. It must therefore hold 512 bytes plus a short name.
int32_t pf_readdir_core(PF_DIR_HANDLE* h, char* buf) {
  PF_VOLUME* vol = nullptr;
  if (!dir_handle_valid(h, &vol) || !buf) return recorded(nullptr, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  // delivered counts the entries passed since the start and requested is the position wanted.
  // Lookups run forwards only, so a position behind the current one means starting over from index
  // 0.
  if (h->requested < h->delivered) {
    h->next = 0;
    h->delivered = 0;
  }
  PF_PATTERN all;
  PF_STR star;
  pf_str_init(&star, "*", PF_STR_8BIT);
  pf_pattern_init(&all, &star);
  for (;;) {
    PF_DIRENT e;
    uint32_t index = 0;
    rc = pf_dir_lookup(vol, h->dnode->ent.start_cluster, &e, h->next, &all, 0x7F, nullptr, &index);
    if (rc) return recorded(vol, rc);
    h->next = index + 1;
    // Entries before the wanted position are read and dropped. After a seek to 3 from position 5,
    // the scan restarts, drops entries 0, 1 and 2, returns the fourth and leaves both counters at
    // 4. In plain sequential reading the counters are equal and the first hit is returned.
    const bool wanted = h->delivered == h->requested;
    ++h->delivered;
    if (!wanted) continue;
    h->requested = h->delivered;
    buf[0] = 0;
    if (e.lfn_count && e.long_name[0]) {
      PF_STR l;
      pf_str_init(&l, e.long_name, PF_STR_WIDE);
      pf_str_to_8bit(&l, reinterpret_cast<uint8_t*>(buf), 511);
    }
    pf_strcpy(buf + 512, e.short_name);
    return PF_OK;
  }
}

int32_t pf_telldir_core(PF_DIR_HANDLE* h, uint32_t* pos) {
  PF_VOLUME* vol = nullptr;
  if (!dir_handle_valid(h, &vol) || !pos) return recorded(nullptr, PF_E_ARG);
  *pos = h->requested ? h->requested : h->delivered;
  return PF_OK;
}

// Just notes the position; the directory is not touched until the next pf_readdir_core does the
// skipping. A position past the end is thus accepted here and fails there.
int32_t pf_seekdir_core(PF_DIR_HANDLE* h, int32_t pos) {
  PF_VOLUME* vol = nullptr;
  if (!dir_handle_valid(h, &vol) || pos < 0) return recorded(nullptr, PF_E_ARG);
  h->requested = static_cast<uint32_t>(pos);
  return PF_OK;
}

int32_t pf_fchdir_core(PF_DIR_HANDLE* h) {
  PF_VOLUME* vol = nullptr;
  if (!dir_handle_valid(h, &vol)) return recorded(nullptr, PF_E_ARG);
  const int32_t rc = pf_set_cwd(vol, &h->dnode->ent);
  if (rc) return recorded(vol, rc);
  // Reached only when the new directory was accepted, so a failure leaves both the flag and the
  // current volume as they were.
  vol->cwd_flags |= 1;
  pf_set_current_volume(vol);
  return PF_OK;
}

// ---- tree operations ----

namespace {

// The stack of levels is a local array of tree_walk, so this bounds its stack use: 128 levels of
// 16 bytes are 2 KB.
constexpr int kLevels = 128;

// One directory being walked. next is the index at which its next lookup begins, and left becomes
// true once something in it or below it did not match and so stays.
struct Level {
  uint32_t start;
  uint32_t next;
  uint32_t at;  // index of the directory's own entry in its parent
  bool left;
};

// What one walk carries. In flags, 0x10000 keeps it from entering subdirectories, 0x100000 asks
// for a check without changes and 0x10000000 includes the start directory itself. count goes up
// for each step that returns PF_OK, in a check as well.
struct Walk {
  PF_VOLUME* vol;
  PF_PATTERN pat;
  uint32_t flags;
  uint32_t mask;
  int32_t (*step)(Walk*, PF_DIRENT*, bool left_below);
  uint32_t attr_word;
  uint32_t count;
  // Shown every entry the walk finds, with the start cluster of its directory, before the walk
  // goes into it (pf_tree_visit).
  int32_t (*visit)(void* ctx, const PF_DIRENT* e, uint32_t dir);
  void* ctx;
};

bool check_only(const Walk* w) { return w->flags & 0x100000; }

// The refusals come before the check_only test, so a check meets the same ones as a real run. A
// directory must have an entry of its own, not be open, not be the current one and have nothing
// left below it.
int32_t remove_one(Walk* w, PF_DIRENT* e, bool left_below) {
  PF_VOLUME* vol = w->vol;
  if (e->attr & 0x10) {
    if (is_root(vol, e->start_cluster) || e->sector == PF_NO_SECTOR) return PF_E_BADNAME;
    if (pf_find_open_dir(e)) return PF_E_OPEN;
    if (pf_is_cwd(vol, e->start_cluster)) return PF_E_EOF;
    if (left_below) return PF_E_NOTEMPTY;
    if (check_only(w)) return PF_OK;
    PF_DIR_CURSOR at;
    pf_dir_at(&at, vol, e->sector, e->offset);
    return pf_rmdir_empty(vol, e, &at);
  }
  if (e->attr & 0x08) return PF_E_ARG;
  if (pf_file_is_open(e)) return PF_E_OPEN;
  if (check_only(w)) return PF_OK;
  return pf_remove_entry(e);
}

// The checks are made here only for a check run; a real run leaves them to pf_set_attr_core. What
// was left below a directory does not matter for attributes, so that argument is unnamed.
int32_t chmod_one(Walk* w, PF_DIRENT* e, bool) {
  if (e->sector == PF_NO_SECTOR) return PF_E_BADNAME;
  if (check_only(w)) {
    if ((e->attr & 0x10) && pf_find_open_dir(e)) return PF_E_OPEN;
    if (!(e->attr & 0x10) && (e->attr & 0x08)) return PF_E_ARG;
    if (!(e->attr & 0x10) && pf_file_is_open(e)) return PF_E_OPEN;
    return PF_OK;
  }
  return pf_set_attr_core(e, w->attr_word);
}

bool matches(const Walk* w, const PF_DIRENT* e) {
  return pf_attr_match(w->mask, e->attr) && pf_name_match(e, &w->pat);
}

// The record of a directory whose entry is at `at` of the directory `parent`, long name included.
int32_t record_at(PF_VOLUME* vol, uint32_t parent, uint32_t at, uint32_t start, PF_DIRENT* e) {
  PF_DIR_CURSOR cur;
  // A long name lies in slots before its short entry, at most 20 of them, so the search begins 21
  // slots early to take them in: entry 30 is searched from 9, entry 5 from 0. Matching by start
  // cluster keeps a neighbour in that range from being taken instead.
  int32_t rc = pf_dir_init(&cur, vol, parent, at > 21 ? at - 21 : 0);
  if (rc) return rc;
  int found = 0;
  rc = pf_find_by_cluster(&cur, e, start, &found);
  if (rc) return rc;
  return found ? PF_OK : PF_E_NOTFOUND;
}

// The walk of the start directory's subtree, post-order, bounded to 128 levels.
int32_t tree_walk(Walk* w, PF_DIRENT* start) {
  Level stack[kLevels];
  int depth = 0;
  // A directory other than the root begins with the entries . and .., so its lookup starts at
  // index 2. Without this the walk would enter itself and its parent.
  stack[0] = Level{start->start_cluster, is_root(w->vol, start->start_cluster) ? 0u : 2u, 0, false};
  PF_PATTERN all;
  PF_STR star;
  pf_str_init(&star, "*", PF_STR_8BIT);
  pf_pattern_init(&all, &star);
  int32_t rc = PF_OK;
  while (depth >= 0 && rc == PF_OK) {
    Level& lv = stack[depth];
    PF_DIRENT e;
    uint32_t index = 0;
    // Looks for every name, not just the caller's pattern, because a directory that does not match
    // may hold entries that do: with *.tmp the walk still enters src. matches applies the pattern
    // and mask later.
    rc = pf_dir_lookup(w->vol, lv.start, &e, lv.next, &all, 0x77, nullptr, &index);
    if (rc == PF_E_NOTFOUND) {
      rc = PF_OK;
      if (depth == 0) break;
      // This directory is done: back to its parent, where it is offered like a file.
      const Level done = lv;
      --depth;
      PF_DIRENT self;
      // The stack keeps only the index and start cluster of a directory, so its full record is
      // read again from the parent before it is offered to the step.
      rc = record_at(w->vol, stack[depth].start, done.at, done.start, &self);
      if (rc) break;
      if (matches(w, &self)) {
        rc = w->step(w, &self, done.left);
        if (rc == PF_OK) ++w->count;
      } else {
        stack[depth].left = true;
      }
      // Passed upwards even when this directory matched, so an entry that stays deep in the tree
      // marks each directory above it.
      if (done.left) stack[depth].left = true;
      continue;
    }
    if (rc) break;
    // Moved on before going down, so that on return the parent continues behind this subdirectory
    // instead of entering it again.
    lv.next = index + 1;
    if (w->visit) {
      rc = w->visit(w->ctx, &e, lv.start);
      if (rc) break;
    }
    if ((e.attr & 0x10) && !(w->flags & 0x10000)) {
      if (depth + 1 >= kLevels) {
        rc = PF_E_EOF;  // deeper than a walk goes
        break;
      }
      ++depth;
      stack[depth] = Level{e.start_cluster, 2, index, false};
      continue;
    }
    if (matches(w, &e)) {
      rc = w->step(w, &e, false);
      if (rc == PF_OK) ++w->count;
    } else {
      lv.left = true;
    }
  }
  if (rc) return rc;
  if (w->flags & 0x10000000) {
    // The root has no entry to act on. If the mask admits directories, the result is 1, which is
    // not an error: everything below was done and just the start itself was not.
    if (is_root(w->vol, start->start_cluster) || start->sector == PF_NO_SECTOR)
      return pf_attr_match(w->mask, 0x10) ? 1 : PF_E_BADNAME;
    if (matches(w, start)) {
      rc = w->step(w, start, stack[0].left);
      if (rc == PF_OK) ++w->count;
    }
  }
  return rc;
}

int32_t tree_op(const PF_STR* dir, const PF_STR* pattern, uint32_t flags, uint32_t mask,
                int32_t (*step)(Walk*, PF_DIRENT*, bool), uint32_t attr_word, uint32_t* count) {
  if (!dir || !pattern || dir->head == dir->tail || pattern->head == pattern->tail)
    return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(dir);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  int32_t rc = pf_check_write(vol);
  PF_DIRENT start;
  if (rc == PF_OK) rc = dir_of_path(vol, dir, &start);
  if (rc) return recorded(vol, rc);
  if (!(start.attr & 0x10)) return recorded(vol, PF_E_NOTDIR);
  if (pf_find_open_dir(&start)) return recorded(vol, PF_E_OPEN);
  Walk w{};
  w.vol = vol;
  pf_pattern_init(&w.pat, pattern);
  pf_pattern_star(&w.pat);
  // A pattern of . or .. names no entry to work on: the call succeeds with a count of 0.
  if (w.pat.len <= 2 && w.pat.text[0] == u'.' && (w.pat.len == 1 || w.pat.text[1] == u'.')) {
    if (count) *count = 0;
    return PF_OK;
  }
  w.flags = flags;
  w.mask = mask;
  w.step = step;
  w.attr_word = attr_word;
  rc = tree_walk(&w, &start);
  if (count) *count = w.count;
  // Changes already made are written out even if the walk failed later. If the fourth removal
  // fails, the first three are flushed and the walk's error is still what the caller gets.
  if (w.count || rc == PF_OK) {
    const int32_t frc = pf_cache_flush(vol);
    if (rc == PF_OK) rc = frc;
  }
  // The result 1 from tree_walk goes back to the caller without being recorded as an error.
  if (rc > 0 && rc != 1) return recorded(vol, rc);
  if (rc < 0) return recorded(vol, rc);
  return rc;
}

int32_t nothing(Walk*, PF_DIRENT*, bool) { return PF_OK; }

// Exactly one of 0x10000 (stay in the directory) and 0x20000 (go below) is required, and at least
// one bit of 0x17F. So 0x20020 passes, while 0x20, 0x30020 and 0x20110 fail. The bit 0x10000000 is
// refused, so callers of the pattern operations cannot include the start directory.
bool flags_ok(uint32_t f) {
  if (f & ~(0x01FFu | 0x1000u | 0x10000u | 0x20000u | 0x100000u)) return false;
  if (((f & 0x10000) != 0) == ((f & 0x20000) != 0)) return false;
  if (!(f & 0x017F)) return false;
  if ((f & 0x7F) != 0x7F && (f & 0x100) && (f & 0x18)) return false;
  if ((f & 0x80) && (f & 0x1000)) return false;
  return true;
}

}  // namespace

int32_t pf_remove_pattern_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags,
                               uint32_t* count) {
  // A check without a count has nowhere to put its result, so it ends here, before the flags are
  // looked at.
  if (!count && (flags & 0x100000)) return PF_OK;
  if (!flags_ok(flags)) return recorded(nullptr, PF_E_ARG);
  // One word carries both behaviour and attribute mask, and bit 0x1000 goes into both parts:
  // 0x21020 gives flags 0x21000 and mask 0x1020.
  return tree_op(dir, pattern, flags & 0xFFFFFE00u, flags & 0x11FF, remove_one, 0, count);
}

// A walk whose step does nothing; the work is done by visit. A nonzero result from visit ends the
// walk and is returned, except 1, which ends it early and comes back as PF_OK.
int32_t pf_tree_visit(PF_VOLUME* vol, int32_t (*visit)(void*, const PF_DIRENT*, uint32_t),
                      void* ctx) {
  PF_DIRENT root;
  int32_t rc = pf_root_entry(vol, &root);
  if (rc) return rc;
  PF_STR star;
  pf_str_init(&star, "*", PF_STR_8BIT);
  Walk w{};
  w.vol = vol;
  pf_pattern_init(&w.pat, &star);
  w.flags = 0x20000;
  w.mask = 0x77;
  w.step = nothing;
  w.visit = visit;
  w.ctx = ctx;
  rc = tree_walk(&w, &root);
  return rc == 1 ? PF_OK : rc;
}

// Goes below and includes the start directory. The walk ends at the first entry that cannot be
// removed, and what was removed before that stays removed.
int32_t pf_rmtree_core(const PF_STR* path) {
  PF_STR star;
  pf_str_init(&star, "*", PF_STR_8BIT);
  return tree_op(path, &star, 0x10020000, 0x77, remove_one, 0, nullptr);
}

int32_t pf_chmoddir_core(const PF_STR* dir, const PF_STR* pattern, uint32_t flags, uint32_t attr,
                         uint32_t* count) {
  if (!count && (flags & 0x100000)) return PF_OK;
  if (!flags_ok(flags)) return recorded(nullptr, PF_E_ARG);
  const uint32_t how = attr & 0x6000;
  // Bits 0x2000 and 0x4000 exclude each other, at least one attribute must be given, and 0x40
  // cannot go with 0x27. So 0x2001 and 0x40 pass, while 0x6001, 0x41 and 0x2000 alone fail.
  if ((attr & ~0x6067u) || how == 0x6000 || !(attr & 0x67) || ((attr & 0x40) && (attr & 0x27)))
    return recorded(nullptr, PF_E_ARG);
  return tree_op(dir, pattern, flags & 0xFFFFFE00u, flags & 0x11FF, chmod_one, attr, count);
}

// ---- operations on the entry a search record holds ----

int32_t pf_dta_op(PF_DTA* d, uint32_t op, uint32_t arg) {
  const uint32_t kinds = op & (0x01 | 0x04 | 0x10 | 0x20);
  // The last test lets through at most one of the four kinds: for 0x11, 0x11 & 0x10 is not zero,
  // so removing and opening in one call is refused.
  if (!d || !d->vol || op == 0 || (op & ~(0x80000077u)) || (kinds & (kinds - 1)))
    return recorded(d ? d->vol : nullptr, PF_E_ARG);
  PF_VOLUME* vol = d->vol;
  const bool by_position = op & 0x80000000u;
  if (!by_position && (d->short_name[0] == 0 || (d->attr & 0x08))) return recorded(vol, PF_E_ARG);
  if ((op & 0x06) && (arg == 0 || arg == 0x80 || (arg & 0x08) || ((arg & 0x40) && (arg & 0x3F))))
    return recorded(vol, PF_E_ARG);
  if ((op & 0x10) && arg > 15) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  // Changing attributes, removing and opening all need a writable volume, except opening with arg
  // 2.
  if (((op & 0x07) || ((op & 0x10) && arg != 2)) && pf_write_protected(vol))
    return recorded(vol, PF_E_WP);
  if (d->next == 0) return recorded(vol, PF_E_NOTFOUND);
  // The held entry again: by its short name from where it was found, or by its position.
  const uint32_t at = d->next - 1;
  // Goes back over the long name slots so that the lookup sees the whole name: with the entry at
  // 10 and two slots, it starts at 8.
  const uint32_t from = at > d->lfn_count ? at - d->lfn_count : 0;
  PF_DIRENT e;
  uint32_t index = 0;
  PF_PATTERN pat;
  PF_STR s;
  PF_DIRENT shortonly;
  if (by_position) {
    PF_DIR_CURSOR cur;
    rc = pf_dir_init(&cur, vol, d->dir_start, at);
    if (rc == PF_E_RANGE) rc = PF_E_NOTFOUND;
    // The raw slot may have changed since the search. A first byte of 0 marks the end of the
    // directory, 0xE5 a deleted entry, and a low attribute nibble of 0x0F a long name slot; none
    // of these is an entry to act on.
    if (rc == PF_OK && (cur.entry[0] == 0 || cur.entry[0] == 0xE5 || (cur.entry[11] & 0x0F) == 0x0F))
      rc = PF_E_NOTFOUND;
    if (rc) return recorded(vol, rc);
    if (cur.entry[11] & 0x08) return recorded(vol, PF_E_ARG);
    pf_dir_fill_entry(&cur, &shortonly);
    pf_str_init(&s, shortonly.short_name, PF_STR_8BIT);
  } else {
    pf_str_init(&s, d->short_name, PF_STR_8BIT);
  }
  pf_pattern_init(&pat, &s);
  rc = pf_dir_lookup(vol, d->dir_start, &e, from, &pat, 0x77, nullptr, &index);
  // The name read from the slot is looked up again to get the full record, and the hit must be
  // that very slot. The names stored in the search record are not compared in this mode.
  if (rc == PF_OK && by_position && index != at) rc = PF_E_NOTFOUND;
  if (rc == PF_OK && !by_position) {
    // Guards against another file that has since taken the same short name. A record without a
    // long name accepts any long name, but one with a long name refuses an entry that has none.
    const bool same_long = e.lfn_count && e.long_name[0]
                               ? pf_wcscmp(e.long_name, d->long16) == 0 || d->long16[0] == 0
                               : d->long16[0] == 0;
    if (pf_strcmp(e.short_name, d->short_name) != 0 || !same_long) rc = PF_E_NOTFOUND;
  }
  if (rc) return recorded(vol, rc);
  const bool dir = e.attr & 0x10;
  if ((op & 0x10) && dir) return recorded(vol, PF_E_ISDIR);
  if ((op & 0x20) && !dir) return recorded(vol, PF_E_NOTDIR);
  if (op & 0x06) {
    // The argument check above does not demand the directory bit, so it is added here for a
    // directory.
    rc = pf_set_attr_core(&e, dir ? (arg | 0x10) : arg);
    if (rc == PF_OK && !by_position) d->attr = e.attr ? e.attr : 0x40;
    if (rc == PF_OK) rc = pf_cache_flush(vol);
    return recorded(vol, rc);
  }
  if (op & 0x01) {
    if (e.attr & 0x01) return recorded(vol, PF_E_RDONLY);
    if (dir) {
      if (is_root(vol, e.start_cluster)) return recorded(vol, PF_E_EOF);
      PF_DIR_CURSOR c;
      pf_dir_at(&c, vol, e.sector, e.offset);
      rc = pf_rmdir_empty(vol, &e, &c);
    } else {
      rc = pf_remove_entry_checked(vol, &e);
    }
    if (rc == PF_OK) rc = pf_cache_flush(vol);
    return recorded(vol, rc);
  }
  if (op & 0x10) {
    PF_HANDLE* h = nullptr;
    rc = pf_open_entry(&e, arg, &h);
    if (rc) return recorded(vol, rc);
    // Counted here for files, whereas open_dir raises the count of open directories itself.
    ++vol->open_files;
    d->handle = h;
    return PF_OK;
  }
  if (op & 0x20) {
    PF_DIR_HANDLE* h = nullptr;
    rc = open_dir(vol, &e, &h);
    if (rc) return recorded(vol, rc);
    d->handle = h;
    return PF_OK;
  }
  // 0x40: the tree below and the directory itself.
  if (!dir) return recorded(vol, PF_E_NOTDIR);
  if (pf_find_open_dir(&e)) return recorded(vol, PF_E_OPEN);
  Walk w{};
  w.vol = vol;
  PF_STR star;
  pf_str_init(&star, "*", PF_STR_8BIT);
  pf_pattern_init(&w.pat, &star);
  w.flags = 0x10020000;
  w.mask = 0x77;
  w.step = remove_one;
  rc = tree_walk(&w, &e);
  const int32_t frc = pf_cache_flush(vol);
  if (rc == PF_OK) rc = frc;
  return recorded(vol, rc);
}

// The search record of a directory just made, as if a search had found it.
void pf_dta_from_mkdir(PF_DTA* d, PF_VOLUME* vol, const PF_MKDIR_INFO* info, const PF_STR* name) {
  // Clearing first leaves the handle null and the names not filled in below empty.
  pf_memset(d, 0, sizeof *d);
  const PF_DIRENT& e = info->ent;
  d->vol = vol;
  d->dir_start = info->parent_start;
  // One past the slot, as find_next leaves it, so pf_dta_op finds the new directory again: slot 6
  // gives 7, and from that it gets back to 6. A findnext on this record continues behind it with
  // the given name as pattern.
  d->next = info->slot + 1;
  d->lfn_count = e.lfn_count;
  d->ordinal = e.lfn_count ? 1 : 0;
  d->checksum = e.lfn_count ? e.checksum : 0;
  d->mask = 0x77;
  d->attr = e.attr;
  d->wtime = e.wtime;
  d->wdate = e.wdate;
  d->size = e.size;
  const uint32_t len = e.long_name[0] ? pf_wcslen(e.long_name) : pf_strlen(e.short_name);
  d->lengths = (static_cast<uint32_t>(info->parent_len) << 16) | (len & 0xFFFF);
  pf_str_to_8bit(name, reinterpret_cast<uint8_t*>(d->pattern8), sizeof d->pattern8 - 1);
  d->pattern_flags = name->mode == PF_STR_WIDE ? 2 : 1;
  if (name->mode == PF_STR_WIDE) pf_str_to_wide(name, d->pattern16, 259);
  pf_strcpy(d->short_name, e.short_name);
  PF_STR s;
  pf_str_init(&s, e.short_name, PF_STR_8BIT);
  pf_str_to_wide(&s, d->short16, 12);
  if (e.lfn_count && e.long_name[0]) {
    copy_wide(d->long16, e.long_name, 256);
    PF_STR l;
    pf_str_init(&l, e.long_name, PF_STR_WIDE);
    pf_str_to_8bit(&l, reinterpret_cast<uint8_t*>(d->long8), sizeof d->long8 - 1);
  }
}
