// The read-only DCF operations of the players, browsers and the recorder: stepping through the
// objects of a root (first, last, next, previous, current) with the description of the current
// object cached in the root, setting the current file and the last object id, objects by
// position, the facts of an object (mode, size, segments), the counts and totals of a root, the
// companion files of a movie (".IFO", ".THM", the small file), folder browsing and the settling
// of sizes of objects just written.
#include <algorithm>
#include <cstring>

#include "dcf_priv.h"
#include "printk.h"

namespace {

const char16_t* W(uintptr_t w) { return reinterpret_cast<const char16_t*>(w); }
char16_t* WO(uintptr_t w) { return reinterpret_cast<char16_t*>(w); }

struct root_lock {
  ID m;
  explicit root_lock(const dcf_root* r) : m(r->mutex) { dcfu_mtx_lock(m); }
  ~root_lock() { dcfu_mtx_unlock(m); }
  root_lock(const root_lock&) = delete;
  root_lock& operator=(const root_lock&) = delete;
};

dcf_root* root_of(uint32_t vrtype) {
  return vrtype < 4 && dcf_active_drive() ? dcf_get_root(vrtype) : nullptr;
}

dcf_obj_id id_of(const dcf_root* r, const char16_t* path) {
  return path && path[0] && wstrlen(path) < DCF_PATH
             ? dcfu_fn_to_index(path, r->dir_digits, r->file_digits)
             : 0;
}

// The class root of a file by its extension, in the drive of `d`; null for an unknown one.
dcf_root* class_root(dcf_drive* d, const char16_t* path) {
  switch (dcf_ext_to_class(path, 0)) {
    case 1: return d->roots[DMF_VR_VIDEO];
    case 2: return d->roots[DMF_VR_IMAGE];
    case 3: return d->roots[DMF_VR_SOUND];
    default: return nullptr;
  }
}

// Whether `path` lies under the root's folder (names compared without regard to case).
bool under_root(const dcf_root* r, const char16_t* path) {
  const size_t n = wstrlen(r->root_path);
  return wstrlen(path) > n && wstrncasecmp(path, r->root_path, static_cast<int>(n)) == 0 &&
         (path[n] == u'\\' || path[n] == u'/');
}

uint16_t flags_of(const dcf_ele& e) {
  return static_cast<uint16_t>((e.thm ? 1 : 0) | (e.ifo ? 2 : 0) | ((e.small & 1) ? 4 : 0));
}

// The root's cache takes the description of its current object.
void cache(dcf_root* r, dcf_obj_id id, const dcf_ele& e) {
  r->cur_id = id;
  r->seg_count = e.files;
  r->cur_flags = flags_of(e);
  r->cur_mode = e.prot ? 1 : 0;
  r->cur_size = e.size;
}

// Whether the cache describes object `id`: it is current, was described, and is not still being
// written (a recording's size is only known once it is closed).
bool cached(const dcf_root* r, dcf_obj_id id) {
  if (id != r->cur_id || r->seg_count == 0) return false;
  const dcf_drive& d = G_dcf.drv[r->index / 4];
  for (const dcf_root* x : d.roots)
    if (x && dcf_ring_has(&x->ring, id)) return false;
  return true;
}

void clear_out(char16_t* out, uint32_t size) {
  if (out && size) out[0] = 0;
}

// The same current object and cache in another root of the drive (the combined root or a class
// root of the same folders).
int32_t follow(dcf_root* to, dcf_obj_id id, const dcf_ele& e) {
  if (!to) return 0;
  root_lock l(to);
  if (dcf_set_cur_obj(to, id) < 0) return -1;
  cache(to, id, e);
  return 0;
}

enum class step { first, last, next, prev, cur };

// Browsing: the object reached becomes current, its description is cached and its main path
// written to `out`; the object's file count. A failure leaves the output empty and the current
// object as it was.
int32_t browse(uint32_t vrtype, char16_t* out, uint32_t size, step how) {
  clear_out(out, size);
  if (how != step::last) dcf_wait_idle();
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = root_of(vrtype);
  if (!d || !r || !out || !size) return -1;
  dcf_ele e{};
  char16_t path[DCF_PATH + 32] = {};
  dcf_obj_id id = 0;
  {
    root_lock l(r);
    if (!r->obj_count || r->smallest_id > r->max_id) return -1;
    int32_t got = -1;
    switch (how) {
      case step::first: got = static_cast<int32_t>(r->smallest_id); break;
      case step::last: got = static_cast<int32_t>(r->largest_id); break;
      case step::next:
        if (r->cur_id) got = dcf_next_obj(r, r->cur_id);
        break;
      case step::prev:
        if (r->cur_id) got = dcf_prev_obj(r, r->cur_id);
        break;
      case step::cur: got = static_cast<int32_t>(r->cur_id); break;
    }
    if (got <= 0) return -1;
    id = static_cast<dcf_obj_id>(got);
    // First, last and current bring the object's folder into the window; next and previous
    // slid it already.
    if ((how == step::first || how == step::last || how == step::cur) &&
        dcf_load_window(r, static_cast<int32_t>(dcf_obj_dirnum(id))) < 0)
      return -1;
    if (get_ele_info(r, &e, id, path) < 0 || wstrlen(path) >= size) return -1;
    if (id != r->cur_id) dcf_set_cur_obj(r, id);
    cache(r, id, e);
  }
  if (vrtype == 3) follow(class_root(d, path), id, e);
  wstrcpy(out, path);
  return std::max<int32_t>(e.files, 1);
}

// Making a file current in its root and in the root that shares its folders.
int32_t set_cur_file(uint32_t vrtype, const char16_t* path) {
  if (vrtype > 3) {
    printk("invalid root_type in dcf_set_cur_file_at_real_root");
    return -1;
  }
  dcf_wait_idle();
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = root_of(vrtype);
  if (!d || !r) return -1;
  const dcf_obj_id id = id_of(r, path);
  if (!id) {
    printk("dmf_dcf_set_cur_file: invalid filename (1)");
    return -1;
  }
  {
    root_lock l(r);
    if (dcf_set_cur_obj(r, id) < 0) return -1;
  }
  dcf_root* other = nullptr;
  if (vrtype < 3 && d->roots[3]) {
    other = d->roots[3];
    if (!id_of(other, path)) {
      printk("invalid filename (%d)", 1616);
      return -1;
    }
  } else if (vrtype == 3) {
    if (!wstrrchr(dcf_base_name(path), u'.')) {
      printk("dcf_set_cur_file_at_real_root: invalid file");
      return -1;
    }
    other = class_root(d, path);
  }
  if (!other) return 0;
  root_lock l(other);
  return dcf_set_cur_obj(other, id) < 0 ? -1 : 0;
}

// ---- the last object id ----

dcf_root* id_root(uint32_t vrtype) {
  dcf_drive* d = vrtype < 4 ? dcf_active_drive() : nullptr;
  if (!d) return nullptr;
  return d->roots[3] ? d->roots[3] : dcf_get_root(vrtype);
}

// The search set takes folder `dir`: read from the card when the folder exists, else emptied and
// given that number so that new numbers start there.
void search_at(dcf_root* r, uint32_t dir) {
  if (!r->search || r->search->dirnum == dir) return;
  const dcf_dirset* s = dcf_root_dirset(r);
  if (s && dcf_dirset_test(s, static_cast<int32_t>(dir))) {
    dcf_load_dir(r, static_cast<int32_t>(dir), r->search);
  } else {
    dcf_dir_info_reset(r->search);
    r->search->dirnum = dir;
  }
}

int32_t set_last_id(uint32_t vrtype, dcf_obj_id id) {
  dcf_root* r = id_root(vrtype);
  if (!r) return -1;
  if (id == 0x40000000u) {
    root_lock l(r);
    r->last_id = id;
    return 0;
  }
  if (dcf_root_check_id(r, id) < 0) return -1;
  dcf_wait_idle();
  root_lock l(r);
  if (G_dcf.cfg.naming_mode == 3) {
    r->last_id = id;
    search_at(r, dcf_obj_dirnum(id));
    return 0;
  }
  const dcf_obj_id m = std::max(r->last_id, r->largest_id);
  const bool full = r->largest_id == r->max_id;
  if (G_dcf.cfg.flags & DCF_FL_KEEP_LARGEST) {
    if (dcf_obj_filenum(id) < dcf_obj_filenum(m) && !full) return -1;
    r->last_id = dcf_make_obj_id(dcf_obj_dirnum(m), dcf_obj_filenum(id));
    return 0;
  }
  if (id < m && !full) return -1;
  r->last_id = id;
  if (id != m) search_at(r, dcf_obj_dirnum(id));
  return 0;
}

// ---- facts of one object ----

// The mode (bit 0 protected) or size of the object of `path`: from the cache for the current
// object's main file, else from the card.
int32_t fact(uint32_t vrtype, const char16_t* path, uint32_t* out, bool size) {
  dcf_root* r = root_of(vrtype);
  if (!r || !path || !out) return -1;
  const dcf_obj_id id = id_of(r, path);
  root_lock l(r);
  if (id && cached(r, id) && (!size || dcf_fn_check_name(r, dcf_base_name(path)))) {
    *out = size ? r->cur_size : r->cur_mode;
    return 0;
  }
  dcf_ele e{};
  if (check_dcf_ele_by_fn(r, path, &e) < 0) return -1;
  *out = size ? e.size : (e.prot ? 1u : 0u);
  return 0;
}

// First/last tests: 0 for an empty root, -1 for a name without id, 1 when the path's object is
// the smallest (largest), else 0.
int32_t is_end(uint32_t vrtype, const char16_t* path, bool last) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  root_lock l(r);
  if (r->smallest_id == r->max_id + 1) return 0;
  const dcf_obj_id id = id_of(r, path);
  if (!id) return -1;
  return id == (last ? r->largest_id : r->smallest_id) ? 1 : 0;
}

int32_t position(uint32_t vrtype, const char16_t* path) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  const dcf_obj_id id = id_of(r, path);
  if (!id) {
    printk("invalid filename (%d)", 3967);
    return -1;
  }
  root_lock l(r);
  return dcf_obj_pos(r, id);
}

// The number of small files of the object of `path` on the card.
int32_t small_files(const char16_t* path) {
  char16_t folder[DCF_PATH + 1] = {}, pat[DCF_PATH + 16] = {};
  if (dcf_folder_of(path, folder) < 0) return 0;
  wstrcpy(pat, dcf_base_name(path));
  *wstrchr(pat, u'_') = 0;
  wstrcat(pat, u"_*");
  int32_t n = 0;
  dcf_each_file(folder, pat, [&](const char16_t* f, const FF_DTA*) {
    if (dcf_fn_has_suffix(dcf_base_name(f))) ++n;
    return true;
  });
  return n;
}

int32_t segment_num(uint32_t vrtype, const char16_t* path) {
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  if (!path || wstrlen(path) >= DCF_PATH) {
    printk("dmf_dcf_get_segment_num: invalid filename (1)");
    return -1;
  }
  if (!under_root(r, path) || dcf_fn_prefix_tail_is_num(r, path)) return 0;
  const char16_t* name = dcf_base_name(path);
  if (!wstrrchr(name, u'.')) {
    printk("dmf_dcf_get_segment_num: invalid filename (2)");
    return -1;
  }
  if (dcf_fn_has_suffix(name)) return small_files(path);
  const dcf_obj_id id = id_of(r, path);
  root_lock l(r);
  if (id && cached(r, id)) return std::max<int32_t>(r->seg_count, 1);
  dcf_ele e{};
  if (!id || check_dcf_ele_by_fn(r, path, &e) < 0) {
    printk("dmf_dcf_get_segment_num: invalid filename (3)");
    return -1;
  }
  return e.files;
}

// ---- counts and totals ----

int32_t total_count(uint32_t vrtype) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  root_lock l(r);
  uint32_t n = 0;
  if (r->dir_counts)
    for (int i = 0; i < DCF_DIRS; ++i) n += r->dir_counts[i];
  r->obj_count = n;
  return static_cast<int32_t>(n);
}

// The pending ring of a class root is settled into it and into the combined root.
int32_t settle(dcf_drive* d, uint32_t vrtype) {
  dcf_root* r = d->roots[vrtype];
  if (!r) return 0;
  dcf_root* all = d->roots[3] != r ? d->roots[3] : nullptr;
  root_lock l(r);
  if (all) {
    root_lock la(all);
    return dcf_ring_settle(r, all);
  }
  return dcf_ring_settle(r, nullptr);
}

int32_t total_size(uint32_t vrtype, uint64_t* out) {
  dcf_wait_idle();
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = root_of(vrtype);
  if (!d || !r || !out) return -1;
  for (uint32_t t = 0; t < 4; ++t) settle(d, t);
  root_lock l(r);
  *out = r->total_size;
  return 0;
}

int32_t update_fsize(uint32_t vrtype) {
  if (vrtype >= 3) {
    printk("dmf_dcf_upadte_fsize: Invalid root_type(%d)", static_cast<int32_t>(vrtype));
    return -1;
  }
  dcf_drive* d = dcf_active_drive();
  if (!d || !dcf_get_root(vrtype)) return -1;
  return settle(d, vrtype) < 0 ? -1 : 0;
}

// ---- companion files ----

// The name of companion `kind` of the movie `path` in `out`: ".IFO" or ".THM" in place of the
// extension, or the small file's pattern. 0, -1 (with the message of `who`); -2 for a kind
// not served.
int32_t cor_name(uint32_t kind, const char16_t* path, char16_t* out, const char* who, bool small) {
  if (!out || !path) {
    printk("%s: invalid filename (1)", who);
    return -1;
  }
  out[0] = 0;
  const char16_t* dot = wstrrchr(dcf_base_name(path), u'.');
  if (!dot || wstrlen(path) >= DCF_PATH) {
    printk("%s: invalid filename (2)", who);
    return -1;
  }
  const char16_t* ext = kind == DCF_COR_IFO ? u".IFO" : kind == DCF_COR_THM ? u".THM" : nullptr;
  if (!ext && !(small && kind == DCF_COR_SMALL)) {
    printk("%s: Not Support\n", who);
    return -2;
  }
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? (d->roots[DMF_VR_VIDEO] ? d->roots[DMF_VR_VIDEO] : d->roots[3]) : nullptr;
  // Only the movies of the video root have companions, and a segment file has none of its own.
  if (!r || !under_root(r, path) || dcf_fn_to_mtype(path) != DMF_VR_VIDEO ||
      dcf_fn_prefix_tail_is_num(r, path)) {
    if (small) printk("%s: invalid filename (3)", who);
    return -1;
  }
  const auto stem = static_cast<size_t>(dot - path);
  wstrncpy(out, path, static_cast<int>(stem));
  out[stem] = 0;
  if (ext) {
    wstrcat(out, ext);
  } else {
    char16_t tail[16] = {};
    dcf_make_suffix_pattern(tail);
    wstrcat(out, tail);
    wstrcat(out, u".*");
  }
  return 0;
}

int32_t create_cor_file(const uintptr_t* a) {
  const int32_t rc =
      cor_name(static_cast<uint32_t>(a[0]), W(a[3]), WO(a[1]), "dmf_dcf_create_cor_file", false);
  return rc < 0 ? -1 : 0;
}

// 1 when the companion is on the card (its name in the output), else 0 and an empty output.
int32_t check_cor_file(const uintptr_t* a) {
  const auto kind = static_cast<uint32_t>(a[0]);
  char16_t* out = WO(a[1]);
  char16_t name[DCF_PATH + 16] = {};
  if (cor_name(kind, W(a[3]), out ? name : nullptr, "dmf_dcf_get_cor_file", true) < 0) {
    if (out) out[0] = 0;
    return -1;
  }
  out[0] = 0;
  if (kind != DCF_COR_SMALL) {
    if (!dcfu_path_exists(name)) return 0;
    wstrcpy(out, name);
    return 1;
  }
  char16_t folder[DCF_PATH + 1] = {};
  if (dcf_folder_of(name, folder) < 0) return 0;
  dcf_each_file(folder, dcf_base_name(name), [&](const char16_t* f, const FF_DTA*) {
    if (!dcf_fn_has_suffix(dcf_base_name(f))) return true;
    wstrcpy(out, f);
    return false;
  });
  return out[0] ? 1 : 0;
}

// ---- folders ----

// The path of folder `dir` of the root without a closing separator.
void folder_name(const dcf_root* r, int32_t dir, char16_t* out) {
  wstrcpy(out, r->root_path);
  const char16_t sep[2] = {r->sep, 0};
  wstrcat(out, sep);
  wstrnumcat(out, dir, r->dir_digits);
  const char16_t* own = G_dcf.dir_suffix[dir - 100];
  wstrcat(out, own[0] ? own : r->suffix);
}

enum class dirstep { first, next, prev, last, here };

// The folder reached from the browse position becomes it; the folder's object count.
int32_t browse_dir(uint32_t vrtype, char16_t* out, uint32_t size, dirstep how) {
  clear_out(out, size);
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  dcf_dirset* s = r ? dcf_root_dirset(r) : nullptr;
  if (!s || !out || !r->dir_digits) return -1;
  root_lock l(r);
  const auto at = static_cast<int32_t>(s->browse_index);
  int32_t dir = -1;
  switch (how) {
    case dirstep::first: dir = dcf_dirset_first(s); break;
    case dirstep::last: dir = dcf_dirset_last(s); break;
    case dirstep::next: dir = dcf_dirset_next(s, at); break;
    case dirstep::prev: dir = at > 100 ? dcf_dirset_prev(s, at) : -1; break;
    case dirstep::here: dir = dcf_dirset_test(s, at) ? at : -1; break;
  }
  if (dir < 100) return -1;
  char16_t path[DCF_PATH + 16] = {};
  folder_name(r, dir, path);
  if (wstrlen(path) >= size) return -1;
  wstrcpy(out, path);
  s->browse_index = static_cast<uint32_t>(dir);
  return r->dir_counts ? r->dir_counts[dir - 100] : 0;
}

// The folder number of a folder path's last component; -1 when it is no folder of the root.
int32_t dir_of_path(const dcf_root* r, const char16_t* path) {
  if (!path || wstrlen(path) >= DCF_PATH) return -1;
  char16_t p[DCF_PATH] = {};
  wstrcpy(p, path);
  for (size_t n = wstrlen(p); n && (p[n - 1] == u'\\' || p[n - 1] == u'/'); --n) p[n - 1] = 0;
  int32_t num = -1;
  if (dcf_dirname_to_num(r, dcf_base_name(p), &num) < 0 || num < 100 || num >= 100 + DCF_DIRS)
    return -1;
  return num;
}

int32_t set_browse_dir(uint32_t vrtype, const char16_t* path) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  dcf_dirset* s = r ? dcf_root_dirset(r) : nullptr;
  const int32_t dir = s ? dir_of_path(r, path) : -1;
  if (dir < 0 || !dcf_dirset_test(s, dir)) return -1;
  root_lock l(r);
  s->browse_index = static_cast<uint32_t>(dir);
  return 0;
}

int32_t dir_count(uint32_t vrtype) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  const dcf_dirset* s = r ? dcf_root_dirset(r) : nullptr;
  return s ? dcf_dirset_count(s) : -1;
}

// The folder leaves the folder set and the folder table; its files stay on the card.
int32_t forget_dir(uint32_t vrtype, const char16_t* path) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = root_of(vrtype);
  dcf_dirset* s = r ? dcf_root_dirset(r) : nullptr;
  const int32_t dir = s ? dir_of_path(r, path) : -1;
  if (dir < 0) return -1;
  dcf_root* group[5] = {};
  dcf_group_roots(d, r, group);
  for (int i = 0; group[i]; ++i) dcfu_mtx_lock(group[i]->mutex);
  dcf_dirset_remove(s, dir);
  G_dcf.dir_marker[dir - 100] = 0;
  std::memset(G_dcf.dir_suffix[dir - 100], 0, sizeof G_dcf.dir_suffix[0]);
  for (int i = 0; group[i]; ++i) group[i]->dir_count = static_cast<uint32_t>(dcf_dirset_count(s));
  for (int i = 0; group[i]; ++i) dcfu_mtx_unlock(group[i]->mutex);
  return 0;
}

int32_t digits(const uintptr_t* a) {
  dcf_root* r = root_of(static_cast<uint32_t>(a[0]));
  if (!r) return -1;
  if (a[1]) *reinterpret_cast<uint32_t*>(a[1]) = r->file_digits;
  if (a[2]) *reinterpret_cast<uint32_t*>(a[2]) = r->dir_digits;
  if (a[3]) *reinterpret_cast<uint32_t*>(a[3]) = static_cast<uint32_t>(wstrlen(r->prefix));
  return 0;
}

// The temporary file of the folder set's last video object, when `ref` names it: 0 with its
// name, -1 with an empty output; 1 when `ref` is another object (the folders are searched).
int32_t last_video_tmp(char16_t* out, const char16_t* ref) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? (d->roots[DMF_VR_VIDEO] ? d->roots[DMF_VR_VIDEO] : d->roots[3]) : nullptr;
  const dcf_dirset* s = r ? dcf_root_dirset(r) : nullptr;
  if (!s || !s->last_video_id || !ref || !under_root(r, ref) || id_of(r, ref) != s->last_video_id ||
      dcf_fn_has_suffix(dcf_base_name(ref)) || dcf_fn_prefix_tail_is_num(r, ref))
    return 1;
  if (!wstrrchr(dcf_base_name(ref), u'.')) {
    printk("dmf_dcf_check_tmp_file: Invalid Ref_File");
    return -1;
  }
  char16_t idx[DCF_PATH + 8] = {};
  if (dcf_get_tmp_file_ext(idx, DCF_PATH + 8, ref, u"IDX") < 0) return -1;
  FF_STAT st{};
  if (ff_fstat(reinterpret_cast<const char*>(idx), &st) < 0 || (st.attr & 0x10)) return -1;
  wstrcpy(out, idx);
  return 0;
}

}  // namespace

int32_t dcf_get_file_at_pos(uint32_t vrtype, uint32_t pos, char16_t* out, uint32_t size) {
  if (vrtype > 3) {
    printk("invalid root_type in dmf_dcf_get_file_at_pos");
    return -1;
  }
  if (!out || !size) {
    printk("dmf_dcf_get_file_at_pos: invalid filename buffer.");
    return -1;
  }
  out[0] = 0;
  dcf_wait_idle();
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = root_of(vrtype);
  if (!d || !r || !r->dir_counts) return -1;
  dcf_ele e{};
  char16_t path[DCF_PATH + 32] = {};
  dcf_obj_id id = 0;
  {
    root_lock l(r);
    const int limit = std::min<int>(G_dcf.cfg.dir_count_limit, DCF_DIRS);
    uint32_t before = 0;
    int dir = -1;
    for (int i = 0; i < limit; ++i) {
      if (pos < before + r->dir_counts[i]) {
        dir = 100 + i;
        break;
      }
      before += r->dir_counts[i];
    }
    if (dir < 0) {
      printk("dmf_dcf_get_file_at_pos: invalid pos. Reach max limit.");
      return -1;
    }
    if (dcf_load_window(r, dir) < 0) return -1;
    const int32_t n = get_dcf_ele_fnum_at_pos(r, static_cast<int32_t>(pos - before + 1));
    if (n < 0) {
      printk("dmf_dcf_get_file_at_pos: get_dcf_ele_fnum_at_pos fail.");
      return -1;
    }
    id = dcf_make_obj_id(static_cast<uint32_t>(dir), static_cast<uint32_t>(n));
    if (dcf_set_cur_obj(r, id) < 0) return -1;
    if (get_ele_info(r, &e, id, path) < 0) {
      printk("dmf_dcf_get_file_at_pos: get_ele_info fail.");
      return -1;
    }
    cache(r, id, e);
  }
  if (vrtype < 3 && d->roots[3]) {
    if (follow(d->roots[3], id, e) < 0) {
      printk("dmf_dcf_get_file_at_pos: sync root info fail (DCF_DCIM_ROOT).");
      return -1;
    }
  } else if (vrtype == 3) {
    dcf_root* c = class_root(d, path);
    if (!c) {
      printk("dmf_dcf_get_file_at_pos: invalid file extention");
      return -1;
    }
    if (follow(c, id, e) < 0) {
      printk("dmf_dcf_get_file_at_pos: sync root info fail (%d).",
             static_cast<int32_t>(c->root_type));
      return -1;
    }
  }
  if (wstrlen(path) >= size) return -1;
  wstrcpy(out, path);
  return std::max<int32_t>(e.files, 1);
}

int32_t dcf_get_tmp_file_ext(char16_t* out, uint32_t size, const char16_t* ref,
                             const char16_t* ext) {
  if (!out || !ref || !ext) return -1;
  if (wstrlen(ext) > 6) {
    printk("Extension too long. Maximal length is 6 chars");
    if (size) out[0] = 0;
    return -1;
  }
  const char16_t* dot = wstrrchr(ref, u'.');
  const size_t stem = dot ? static_cast<size_t>(dot - ref) : 0;
  if (!dot || stem + 2 + wstrlen(ext) > size) {
    if (size) out[0] = 0;
    return -1;
  }
  wstrncpy(out, ref, static_cast<int>(stem));
  out[stem] = u'.';
  out[stem + 1] = 0;
  wstrcat(out, ext);
  return 0;
}

int32_t dcf_get_cur_gid(uint32_t vrtype) {
  const dcf_root* r = id_root(vrtype);
  if (!r || !(r->last_id & 0x1FFFF)) return -1;
  return static_cast<int32_t>((r->index << 27) | (r->last_id & 0x7FFFFFF));
}

int32_t dcf_set_cur_id_by_path(uint32_t vrtype, const char16_t* path) {
  dcf_root* r = id_root(vrtype);
  if (!r) return -1;
  const dcf_obj_id id = id_of(r, path);
  if (!id || dcf_root_check_id(r, id) < 0) return -1;
  root_lock l(r);
  r->last_id = id;
  return 0;
}

int32_t dcf_get_search_count(uint32_t vrtype) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  root_lock l(r);
  return r->search ? static_cast<int32_t>(r->search->obj_cnt) : 0;
}

int32_t dcf_get_dir_count(uint32_t vrtype) {
  dcf_wait_idle();
  dcf_root* r = root_of(vrtype);
  if (!r) return -1;
  root_lock l(r);
  return static_cast<int32_t>(r->dir_count);
}

int32_t dcf_check_tmp_last(char16_t* out, const char16_t* ref) {
  if (!out) return -1;
  out[0] = 0;
  return last_video_tmp(out, ref);
}

int32_t dcf_browse_command(uint32_t cmd, uintptr_t arg, bool* served) {
  const auto value = static_cast<uint32_t>(arg);
  *served = true;
  // Words taking a value instead of a block.
  switch (cmd) {
    case DMF_GET_TOTAL_FNUM: return total_count(value);
    case DMF_GET_LAST_ID: {
      const dcf_root* r = id_root(value);
      return r ? static_cast<int32_t>(r->last_id) : -1;
    }
    case DMF_GET_DIR_COUNT: return dir_count(value);
    case DMF_UPDATE_FSIZE: return update_fsize(value);
    default: break;
  }
  const bool known =
      (cmd >= DMF_SET_CUR_FILE && cmd <= DMF_GET_FILE_POS && cmd != 0xBC000018) ||
      cmd == DMF_GET_TOTAL_FSIZE || cmd == DMF_GET_TOTAL_FMODE || cmd == DMF_GET_COR_FILE ||
      cmd == DMF_CHECK_COR_FILE || cmd == DMF_GET_SEGMENT_NUM || cmd == DMF_SET_LAST_ID ||
      cmd == DMF_FN_TO_ID || cmd == DMF_DEL_DIR || cmd == DMF_GET_DIGITS ||
      (cmd >= DMF_GET_FIRST_DIR && cmd <= DMF_SET_BROWSE_DIR) || cmd == DMF_GET_MOVIE_SEGMENT_NUM;
  if (!known) {
    *served = false;
    return -1;
  }
  const auto* a = reinterpret_cast<const uintptr_t*>(arg);
  if (!a) return -1;
  const auto vr = static_cast<uint32_t>(a[0]);
  // The third word is the output's size (in characters) for the words that write a path.
  const bool sized = (cmd >= DMF_GET_CUR_FILE && cmd <= DMF_GET_LAST_FILE) ||
                     (cmd >= DMF_GET_FIRST_DIR && cmd <= DMF_GET_BROWSE_DIR);
  const auto size = sized ? static_cast<uint32_t>(a[2]) : 0u;
  switch (cmd) {
    case DMF_SET_CUR_FILE: return set_cur_file(vr, W(a[1]));
    case DMF_GET_CUR_FILE: return browse(vr, WO(a[1]), size, step::cur);
    case DMF_GET_NEXT_FILE: return browse(vr, WO(a[1]), size, step::next);
    case DMF_GET_PREV_FILE: return browse(vr, WO(a[1]), size, step::prev);
    case DMF_GET_FIRST_FILE: return browse(vr, WO(a[1]), size, step::first);
    case DMF_GET_LAST_FILE: return browse(vr, WO(a[1]), size, step::last);
    case DMF_IS_FIRST_FILE: return is_end(vr, W(a[1]), false);
    case DMF_IS_LAST_FILE: return is_end(vr, W(a[1]), true);
    case DMF_GET_FILE_MODE: return fact(vr, W(a[1]), reinterpret_cast<uint32_t*>(a[2]), false);
    case DMF_GET_FILE_SIZE: return fact(vr, W(a[1]), reinterpret_cast<uint32_t*>(a[2]), true);
    case DMF_GET_FILE_POS: return position(vr, W(a[1]));
    case DMF_GET_TOTAL_FSIZE: return total_size(vr, reinterpret_cast<uint64_t*>(a[1]));
    case DMF_GET_TOTAL_FMODE: {
      dcf_wait_idle();
      dcf_root* r = root_of(vr);
      if (!r || !a[1]) return -1;
      *reinterpret_cast<uint32_t*>(a[1]) = r->prot_count > 0 ? 1 : 0;
      return 0;
    }
    case DMF_GET_COR_FILE: return create_cor_file(a);
    case DMF_CHECK_COR_FILE: return check_cor_file(a);
    case DMF_GET_SEGMENT_NUM: return segment_num(vr, W(a[1]));
    case DMF_GET_MOVIE_SEGMENT_NUM:
      return W(a[1]) && dcf_fn_to_mtype(W(a[1])) == DMF_VR_VIDEO ? segment_num(vr, W(a[1])) : 1;
    case DMF_SET_LAST_ID: return set_last_id(vr, static_cast<dcf_obj_id>(a[1]));
    case DMF_FN_TO_ID: {
      dcf_root* r = root_of(vr);
      return r ? static_cast<int32_t>(id_of(r, W(a[1]))) : -1;
    }
    case DMF_DEL_DIR: return forget_dir(vr, W(a[1]));
    case DMF_GET_DIGITS: return digits(a);
    case DMF_GET_FIRST_DIR: return browse_dir(vr, WO(a[1]), size, dirstep::first);
    case DMF_GET_NEXT_DIR: return browse_dir(vr, WO(a[1]), size, dirstep::next);
    case DMF_GET_PREV_DIR: return browse_dir(vr, WO(a[1]), size, dirstep::prev);
    case DMF_GET_LAST_DIR: return browse_dir(vr, WO(a[1]), size, dirstep::last);
    case DMF_GET_BROWSE_DIR: return browse_dir(vr, WO(a[1]), size, dirstep::here);
    case DMF_SET_BROWSE_DIR: return set_browse_dir(vr, W(a[1]));
    default: *served = false; return -1;
  }
}
