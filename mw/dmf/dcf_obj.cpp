// The DCF operations that change the set of objects on a card: taking objects out of the lists,
// deleting their files (whole objects or trailing segments), reusing a cyclic number for loop
// recording, copying and moving objects between drives through the file jobs, protecting one
// object or all, and the names of segment files.
#include <algorithm>
#include <cstring>
#include <utility>

#include "dcf_priv.h"
#include "mw/async.h"
#include "printk.h"

namespace {

const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
const char16_t* W(uintptr_t w) { return reinterpret_cast<const char16_t*>(w); }

void folder_of(const char16_t* path, char16_t* out) {
  if (dcf_folder_of(path, out) < 0) out[0] = 0;
}

// The pattern of every file carrying the object's number in `folder`.
void object_files(const dcf_root* r, const char16_t* path, char16_t* folder, char16_t* names) {
  folder_of(path, folder);
  names[0] = 0;
  for (size_t i = 0, k = wstrlen(r->prefix); i < k; ++i) wstrcat(names, u"?");
  const dcf_obj_id id = dcfu_fn_to_index(path, r->dir_digits, r->file_digits);
  wstrnumcat(names, static_cast<int>(dcf_obj_filenum(id)), r->file_digits);
  wstrcat(names, u"*");
}

dcf_obj_id path_id(const dcf_root* r, const char16_t* path) { return dcf_path_obj_id(r, path); }

dcf_root* partner_of(dcf_drive* d, dcf_root* r, const char16_t* path) {
  if (!d->roots[3]) return nullptr;
  if (r != d->roots[3]) return d->roots[3];
  const int32_t cls = dcf_fn_to_mtype(path);
  return cls >= 0 && cls < 3 ? d->roots[cls] : nullptr;
}

// The root holding the ring of new objects: the class root when there is a partner.
dcf_root* ring_root(dcf_root* r, dcf_root* partner) {
  return partner && r->root_type == 3 ? partner : r;
}

int32_t take_out_one(dcf_root* r, dcf_obj_id id, uint64_t size, const char16_t* path) {
  dcfu_mtx_lock(r->mutex);
  const int32_t rc = del_dcf_ele(r, id, size, path);
  dcfu_mtx_unlock(r->mutex);
  return rc;
}

// Takes the object of `path` out of the lists of the root and its partner.
int32_t take_out(dcf_drive* d, dcf_root* r, const char16_t* path, uint64_t size, bool sized) {
  const char16_t* name = dcf_base_name(path);
  if (dcf_fn_is_thm(name) || dcf_fn_is_ifo(name) || dcf_fn_has_suffix(name)) return 0;
  const dcf_obj_id id = path_id(r, path);
  if (!id) return -1;
  if (!sized) {
    dcf_ele e{};
    if (check_dcf_ele_by_fn(r, path, &e) < 0) return -1;
    size = e.size;
  }
  dcf_root* p = partner_of(d, r, path);
  for (dcf_root* x : {r, p})
    if (x) dcf_ring_remove(&x->ring, id);
  if (take_out_one(r, id, size, path) < 0) return -1;
  return p ? take_out_one(p, id, size, path) : 0;
}

// Replaces the two characters before the file number with segment `seg` (1 to 99).
bool segment_name(const dcf_root* r, char16_t* path, uint32_t seg) {
  const char16_t* name = dcf_base_name(path);
  const char16_t* end = wstrchr(name, u'_');
  if (!end) end = wstrrchr(name, u'.');
  if (!end || end - name < static_cast<ptrdiff_t>(r->file_digits) + 2 || seg > 99) return false;
  char16_t* tail = path + (end - path) - r->file_digits - 2;
  tail[0] = static_cast<char16_t>(u'0' + seg / 10);
  tail[1] = static_cast<char16_t>(u'0' + seg % 10);
  return true;
}

// The segment number of a path (0 for a main file).
uint32_t segment_of(const dcf_root* r, const char16_t* path) {
  char16_t two[3] = {};
  if (!dcf_fn_prefix_tail(r, path, two)) return 0;
  return static_cast<uint32_t>((two[0] - u'0') * 10 + (two[1] - u'0'));
}

int32_t post_remove(const char16_t* path) {
  return mw_async_cmd(MW_ASYNC_REMOVE, reinterpret_cast<uintptr_t>(path), 1);
}

// ---- deleting ----

// Deletes segment `s` and every later one of the video object of `path`.
int32_t delete_segments(dcf_drive* d, dcf_root* r, const char16_t* path, uint32_t s) {
  dcf_root* video = d->roots[DMF_VR_VIDEO];
  dcf_root* all = d->roots[3];
  dcf_root* any = video ? video : all;
  char16_t main[DCF_PATH + 1] = {};
  wstrcpy(main, path);
  char16_t* tail = main + (dcf_base_name(main) - main) + wstrlen(any->prefix) - 2;
  tail[0] = any->prefix[wstrlen(any->prefix) - 2];
  tail[1] = any->prefix[wstrlen(any->prefix) - 1];
  dcf_ele e{};
  if (check_dcf_ele_by_fn(any, main, &e) < 0) {
    printk("DCF object(%d) was not created", static_cast<int32_t>(path_id(r, path)));
    return -1;
  }
  const dcf_obj_id id = path_id(r, path);
  if (e.prot) {
    printk("DCF object(%d) is locked", static_cast<int32_t>(id));
    return -1;
  }
  for (uint32_t k = s; k < e.files; ++k) {
    char16_t seg[DCF_PATH + 1] = {};
    wstrcpy(seg, path);
    segment_name(r, seg, k);
    FF_STAT st{};
    if (ff_fstat(A(seg), &st) < 0) continue;
    post_remove(seg);
    for (dcf_root* x : {video, all})
      if (x) {
        dcfu_mtx_lock(x->mutex);
        dcf_sub_obj_size(x, id, st.size);
        dcfu_mtx_unlock(x->mutex);
      }
    // The segment's small file goes with it.
    char16_t folder[DCF_PATH + 1] = {}, small[DCF_PATH + 16] = {};
    folder_of(seg, folder);
    wstrcpy(small, dcf_base_name(seg));
    *wstrrchr(small, u'.') = 0;
    wstrcat(small, u"_*");
    dcf_each_file(folder, small, [&](const char16_t* p, const FF_DTA*) {
      post_remove(p);
      return true;
    });
  }
  return 0;
}

int32_t add_obj(const uintptr_t* a);

// A folder that was full may hold objects its scan left out; once a deletion leaves one place
// free, the first of them in listing order becomes an object (the deleted one is not taken
// again: its files may not be gone yet).
void register_kept_out(dcf_root* r, dcf_obj_id gone) {
  const uint32_t most = G_dcf.cfg.max_file_num;
  const auto dir = static_cast<int32_t>(dcf_obj_dirnum(gone));
  if (most == 9999 || !r->dir_counts || dir < 100 || dir >= 100 + DCF_DIRS ||
      r->dir_counts[dir - 100] + 1u != most)
    return;
  const dcf_dir_info* held = nullptr;
  for (const dcf_dir_info* s : {r->search, r->cur, r->next, r->prev})
    if (!held && s && s->bitmap && s->dirnum == static_cast<uint32_t>(dir)) held = s;
  if (!held) return;
  char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {}, found[DCF_PATH + 1] = {};
  dcfu_make_obj_pattern(r, dcf_make_obj_id(static_cast<uint32_t>(dir), 0), pat, folder);
  dcf_each_file(folder, u"*", [&](const char16_t* f, const FF_DTA* e) {
    const char16_t* n = dcf_base_name(f);
    if ((e->attr & 0x10) || !dcf_fn_check_name(r, n) ||
        !dcf_fn_digits_before_dot(n, r->file_digits) || wstrlen(f) > DCF_PATH)
      return true;
    const int32_t cls = dcf_fn_to_mtype(n);
    if (r->root_type != 3 && cls != static_cast<int32_t>(r->root_type)) return true;
    const dcf_obj_id id = dcf_path_obj_id(r, f);
    if (!id || id == gone || dcf_set_test(held, id)) return true;
    wstrcpy(found, f);
    return false;
  });
  if (!found[0]) return;
  const uintptr_t reg[] = {r->root_type, reinterpret_cast<uintptr_t>(found)};
  add_obj(reg);
}

int32_t delete_file(const uintptr_t* a) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(static_cast<uint32_t>(a[0])) : nullptr;
  const char16_t* path = W(a[1]);
  if (!r || !path) return -1;
  dcf_root* p = partner_of(d, r, path);
  dcf_ring_settle(ring_root(r, p), ring_root(r, p) == r ? p : r);
  const dcf_obj_id id = path_id(r, path);
  if (!id) return -1;
  const uint32_t s = segment_of(r, path);
  if (s > 0 && dcf_fn_to_mtype(path) == DMF_VR_VIDEO) return delete_segments(d, r, path, s);
  const int32_t ro = dcfu_fn_is_readonly(r, path);
  if (ro < 0) {
    printk("DCF object(%d) was not created", static_cast<int32_t>(id));
    return -1;
  }
  dcf_ele e{};
  if (ro > 0 || (check_dcf_ele_by_fn(r, path, &e) == 0 && e.prot)) {
    printk("DCF object(%d) is locked", static_cast<int32_t>(id));
    return -1;
  }
  char16_t folder[DCF_PATH + 1] = {}, names[40] = {};
  object_files(r, path, folder, names);
  const int32_t cls = dcf_fn_to_mtype(path);
  bool out = false;
  int32_t rc = 0;
  char16_t other[DCF_PATH + 1] = {};  // a file of another class sharing the number
  dcf_each_file(folder, names, [&](const char16_t* f, const FF_DTA*) {
    const char16_t* n = dcf_base_name(f);
    const bool companion = dcf_fn_is_thm(n) || dcf_fn_is_ifo(n);
    if (!companion && dcf_fn_to_mtype(n) != cls) {
      if (!other[0] && dcf_fn_to_mtype(n) >= 0 && dcf_fn_check_name(r, n) &&
          wstrlen(f) <= DCF_PATH)
        wstrcpy(other, f);
      return true;
    }
    if (!out) {
      out = true;
      if (take_out(d, r, path, e.size, true) < 0) {
        printk("%d: Fail to dcf_del_file_at_real_root", static_cast<int32_t>(id));
        rc = -1;
        return false;
      }
    }
    post_remove(f);
    return true;
  });
  if (rc == 0 && out && dcf_date_sorting()) dcf_date_remove(r, id);
  if (rc == 0 && out) {
    // The number stays taken by the other class's file: it is an object of that class again.
    if (other[0]) {
      const uintptr_t again[] = {static_cast<uintptr_t>(dcf_fn_to_mtype(other)),
                                 reinterpret_cast<uintptr_t>(other)};
      add_obj(again);
    }
    register_kept_out(r, id);
  }
  return rc;
}

int32_t del_obj(const uintptr_t* a) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(static_cast<uint32_t>(a[0])) : nullptr;
  const char16_t* path = W(a[1]);
  if (!r || !path) return -1;
  const dcf_obj_id id = path_id(r, path);
  if (!id) {
    printk("dmf_dcf_del_obj: invalid filename (1)");
    return -1;
  }
  if (a[2]) {
    const int32_t ro = dcfu_fn_is_readonly(r, path);
    if (ro < 0) {
      printk("DCF object(%d) was not created", static_cast<int32_t>(id));
      return -1;
    }
    if (ro > 0) {
      printk("DCF object(%d) is locked", static_cast<int32_t>(id));
      return 1;
    }
  }
  if (take_out(d, r, path, 0, false) < 0) return -1;
  if (dcf_fn_to_mtype(path) == DMF_VR_VIDEO) {
    char16_t thm[DCF_PATH + 8] = {};
    wstrcpy(thm, path);
    char16_t* dot = wstrrchr(thm, u'.');
    *dot = 0;
    wstrcat(thm, u".THM");
    if (dcfu_path_exists(thm)) post_remove(thm);
  }
  if (dcf_date_sorting()) dcf_date_remove(r, id);
  return 0;
}

// ---- protection ----

int32_t set_file_mode(const uintptr_t* a) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(static_cast<uint32_t>(a[0])) : nullptr;
  const char16_t* path = W(a[1]);
  if (!r || !path) return -1;
  const int32_t was = dcfu_fn_is_readonly(r, path);
  if (was < 0) return -1;
  const uint32_t attr = a[2] ? 0x01 : 0x20;
  const int32_t cls = dcf_fn_to_mtype(path);
  if (cls == DMF_VR_VIDEO || (G_dcf.cfg.flags & DCF_FL_SYNC_PROTECT)) {
    char16_t folder[DCF_PATH + 1] = {}, names[40] = {};
    object_files(r, path, folder, names);
    const int32_t done = dcf_each_file_then(
        folder, names,
        [&](const char16_t* n, const FF_DTA* e) {
          return (e->attr & 0x01) != (attr & 0x01) &&
                 (dcf_fn_is_thm(n) || dcf_fn_is_ifo(n) || dcf_fn_to_mtype(n) == cls);
        },
        [&](const char16_t* f) { return ff_attrib(A(f), attr); });
    if (done < 0) return -1;
  } else if (ff_attrib(A(path), attr) < 0) {
    return -1;
  }
  const bool now = a[2] != 0;
  if (now != (was > 0)) {
    const dcf_obj_id id = path_id(r, path);
    for (dcf_root* x : {r, partner_of(d, r, path)})
      if (x) {
        dcfu_mtx_lock(x->mutex);
        dcf_update_protect_count(x, id, now ? 1 : 0);
        if (x->cur_id == id) x->cur_mode = now ? 1 : 0;
        dcfu_mtx_unlock(x->mutex);
      }
  }
  return 0;
}

// Whether the name has one of the class's own extensions (companions are not among them).
bool class_ext(uint32_t vrtype, const char16_t* name) {
  if (dcf_fn_is_thm(name) || dcf_fn_is_ifo(name)) return false;
  const int32_t cls = dcf_fn_to_mtype(name);
  return cls >= 0 && (vrtype == 3 || cls == static_cast<int32_t>(vrtype));
}

int32_t set_all_file_mode(const uintptr_t* a) {
  const auto vrtype = static_cast<uint32_t>(a[0]);
  if (vrtype > 3) {
    printk("dmf_dcf_set_all_file_mode: invalid root_type(%d)", static_cast<int32_t>(vrtype));
    return -1;
  }
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(vrtype) : nullptr;
  if (!r) return -1;
  const uint32_t attr = a[1] ? 0x01 : 0x20;
  int32_t rc = 0;
  const dcf_dirset* set = dcf_root_dirset(r);
  for (int32_t dir = set ? dcf_dirset_first(set) : -1; dir > 0 && rc == 0;
       dir = dcf_dirset_next(set, dir)) {
    char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {};
    dcfu_make_obj_pattern(r, dcf_make_obj_id(static_cast<uint32_t>(dir), 0), pat, folder);
    rc = dcf_each_file_then(
        folder, u"*",
        [&](const char16_t* n, const FF_DTA* e) {
          return (e->attr & 0x01) != (attr & 0x01) && class_ext(vrtype, n) &&
                 dcf_fn_digits_before_dot(n, r->file_digits);
        },
        [&](const char16_t* f) {
          if (ff_attrib(A(f), attr) >= 0) return 0;
          printk("dmf_dcf_set_all_file_mode: ff_chmod fail (%d)", ff_errnum());
          return -1;
        });
  }
  if (rc < 0) return -1;
  for (dcf_root* x : d->roots) {
    if (!x) continue;
    dcfu_mtx_lock(x->mutex);
    x->prot_count = a[1] ? x->obj_count : 0;
    for (dcf_dir_info* s : {x->search, x->cur, x->prev, x->next, x->spare})
      if (s && s->bitmap) s->protected_cnt = a[1] ? s->obj_cnt : 0;
    x->cur_mode = a[1] ? 1 : 0;
    dcfu_mtx_unlock(x->mutex);
  }
  return 0;
}

// ---- copies and moves ----

int32_t ctx_of(const char16_t* path) {
  if (!path || !path[0]) return -1;
  const uint16_t letter = path[0] >= u'a' && path[0] <= u'z' ? path[0] - 32 : path[0];
  for (int32_t i = 0; i < DCF_DRIVES; ++i)
    if (G_dcf.letters[i] == letter) return i;
  return -1;
}

int32_t copy_or_move(const uintptr_t* a, bool move) {
  const auto vrtype = static_cast<uint32_t>(a[0]);
  const char16_t* src = W(a[1]);
  const char16_t* dst = W(a[2]);
  if (vrtype > 3 || !src || !dst || wstrlen(src) >= DCF_PATH || wstrlen(dst) >= DCF_PATH) return -1;
  const int32_t sc = ctx_of(src), dc = ctx_of(dst);
  if (sc < 0 || dc < 0) return -1;
  dcf_drive& sd = G_dcf.drv[sc];
  dcf_drive& dd = G_dcf.drv[dc];
  dcf_root* sr = sd.roots[vrtype] ? sd.roots[vrtype] : sd.roots[3];
  const uint32_t type = dd.roots[vrtype] ? vrtype : 3;
  dcf_root* dr = dd.roots[type];
  if (!sr || !dr || !sd.roots[type]) return -1;
  const dcf_obj_id sid = path_id(sr, src), did = path_id(dr, dst);
  if (!sid || !did) return -1;
  dcf_ele e{};
  if (check_dcf_ele_by_fn(sr, src, &e) < 0) return -1;
  // The whole object must fit the destination's free space before anything is accounted.
  FF_DEVINFO dev{};
  if (ff_getdev(static_cast<char>(dst[0]), &dev) < 0) return -1;
  const uint64_t free_kb =
      dev.empty_clusters * dev.sectors_per_cluster * dev.bytes_per_sector / 1024;
  if ((e.size + 1023) / 1024 > free_kb) return -1;
  const int32_t rc = copy_dcf_ele(type, sc, dc, sid, did, dst);
  if (rc < 0) return -1;
  char16_t sfolder[DCF_PATH + 1] = {}, names[40] = {}, dfolder[DCF_PATH + 1] = {};
  object_files(sr, src, sfolder, names);
  folder_of(dst, dfolder);
  const char16_t* dbase = dcf_base_name(dst);
  const size_t dplen = wstrlen(dr->prefix);
  if (move && rc == 1) {
    char16_t dnames[40] = {};
    object_files(dr, dst, dfolder, dnames);
    dcf_each_file(dfolder, dnames, [&](const char16_t* f, const FF_DTA*) {
      post_remove(f);
      return true;
    });
  }
  const uint32_t word = move ? MW_ASYNC_MOVE : MW_ASYNC_COPY;
  const size_t splen = wstrlen(sr->prefix);
  int32_t res = 0;
  dcf_each_file(sfolder, names, [&](const char16_t* f, const FF_DTA*) {
    const char16_t* n = dcf_base_name(f);
    if (wstrlen(n) < splen + sr->file_digits) return true;
    // The destination name: its prefix (with the source's segment digits), its number, and
    // what follows the source's number (".MP4", "_SMALL.MP4", ".THM" ...).
    char16_t to[DCF_PATH + 32] = {};
    wstrcpy(to, dfolder);
    const size_t at = wstrlen(to);
    wstrncat(to, dbase, static_cast<int>(dplen + dr->file_digits));
    if (dcf_fn_prefix_tail_is_num(sr, f)) {
      to[at + dplen - 2] = n[splen - 2];
      to[at + dplen - 1] = n[splen - 1];
    }
    wstrcat(to, n + splen + sr->file_digits);
    if (mw_async_cmd(word, reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(to)) < 0)
      res = -1;
    return true;
  });
  if (move) take_out(&sd, sr, src, e.size, true);
  return res;
}

// ---- registering and deleting a whole class ----

// Registers the file an editor made as an object of the root (and its partner) when its folder
// is one of the root's sets; the global id, 0 when no set holds the folder, -1.
int32_t add_obj(const uintptr_t* a) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(static_cast<uint32_t>(a[0])) : nullptr;
  const char16_t* path = W(a[1]);
  if (!r || !path) return -1;
  dcf_ele e{};
  const dcf_obj_id id = path_id(r, path);
  if (!id || check_dcf_ele_by_fn(r, path, &e) < 0) return -1;
  const uint32_t dir = dcf_obj_dirnum(id);
  int32_t target = 0;
  const std::pair<dcf_dir_info*, int32_t> sets[] = {
      {r->search, 3}, {r->cur, 9}, {r->next, 8}, {r->prev, 7}};
  for (const auto& [set, t] : sets)
    if (!target && set && set->bitmap && set->dirnum == dir) target = t;
  if (!target) return 0;
  for (dcf_root* x : {r, partner_of(d, r, path)})
    if (x) {
      dcfu_mtx_lock(x->mutex);
      dcf_add_obj_to_sets(x, id, e.prot, e.size, target);
      dcfu_mtx_unlock(x->mutex);
    }
  return static_cast<int32_t>((r->index << 27) | (id & 0x7FFFFFF));
}

// Deletes every file of the class (and thumbnails for video) in every numbered folder of the
// root, then clears the root's counters.
int32_t del_all_object(const uintptr_t* a) {
  const auto vrtype = static_cast<uint32_t>(a[0]);
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(vrtype) : nullptr;
  if (!r) return -1;
  const bool thm = vrtype == DMF_VR_VIDEO || vrtype == 3;
  auto clean = [&](const char16_t* folder) {
    return dcf_each_file_then(
        folder, u"*",
        [&](const char16_t* n, const FF_DTA*) {
          return class_ext(vrtype, n) || (thm && dcf_fn_is_thm(n));
        },
        [](const char16_t* f) { return ff_remove(A(f)); });
  };
  const dcf_dirset* set = dcf_root_dirset(r);
  if (!r->dir_digits || !set) {
    char16_t folder[DCF_PATH + 4] = {};
    wstrcpy(folder, r->root_path);
    const char16_t sep[2] = {r->sep, 0};
    wstrcat(folder, sep);
    if (clean(folder) < 0) return -1;
  } else {
    for (int32_t dir = dcf_dirset_first(set); dir > 0; dir = dcf_dirset_next(set, dir)) {
      char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {};
      dcfu_make_obj_pattern(r, dcf_make_obj_id(static_cast<uint32_t>(dir), 0), pat, folder);
      if (clean(folder) < 0) return -1;
      if (G_dcf.cfg.flags & DCF_FL_RM_EMPTY) {
        folder[wstrlen(folder) - 1] = 0;
        mw_async_cmd(MW_ASYNC_RMDIR, reinterpret_cast<uintptr_t>(folder), 0x10000u + r->root_type);
      }
    }
  }
  if (G_dcf.cfg.flags & DCF_FL_KEEP_DIR) d->flags |= 1u;
  for (dcf_root* x : d->roots)
    if (x && (x == r || x->root_type == 3 || vrtype == 3)) {
      dcfu_mtx_lock(x->mutex);
      const uint32_t folders = x->dir_count;  // the folders stay unless emptied ones go
      dcf_root_reset_counts(x, (d->flags & 1u) ? 1 : 0);
      if (!(G_dcf.cfg.flags & DCF_FL_RM_EMPTY)) x->dir_count = folders;
      for (dcf_dir_info* s : {x->cur, x->prev, x->next})
        if (s && s->bitmap) dcf_dir_info_reset(s);
      dcfu_mtx_unlock(x->mutex);
    }
  return 0;
}

// ---- segment names ----

int32_t split_file(const uintptr_t* a) {
  const char16_t* path = W(a[1]);
  auto* out = reinterpret_cast<char16_t*>(a[2]);
  const auto seg = static_cast<uint32_t>(a[4]);
  if (!path || !out || wstrlen(path) >= DCF_PATH) return -1;
  if (seg == 0) {
    wstrcpy(out, path);
    return 0;
  }
  out[0] = 0;
  dcf_root* r = dcf_get_root(static_cast<uint32_t>(a[0]));
  if (!r) return -1;
  dcf_ele e{};
  if (check_dcf_ele_by_fn(r, path, &e) < 0 || seg >= e.files) return -1;
  char16_t name[DCF_PATH + 1] = {};
  wstrcpy(name, path);
  if (!segment_name(r, name, seg)) return -1;
  wstrcpy(out, name);
  return 0;
}

// ---- temporary index files ----

// The ".IDX" file a movie has while it is written: the movie's path with that extension.
int32_t tmp_file_name(const uintptr_t* a) {
  return dcf_get_tmp_file_ext(reinterpret_cast<char16_t*>(a[0]), static_cast<uint32_t>(a[1]),
                              W(a[2]), u"IDX");
}

// A movie left unclosed (power lost, card pulled) keeps its ".IDX" file beside it. Each folder of
// the video root is searched for its first ".IDX" file: one without its movie is deleted and the
// search goes on; a movie of size 0 is deleted with it (-1); a movie with data is returned for
// recovery: `out` the ".IDX" path, `ref` the movie's path (0).
int32_t check_tmp_file(const uintptr_t* a) {
  auto* out = reinterpret_cast<char16_t*>(a[0]);
  auto* ref = reinterpret_cast<char16_t*>(a[2]);
  if (!out) return -1;
  out[0] = 0;
  // The movie being recorded last is answered without a search.
  if (const int32_t last = dcf_check_tmp_last(out, ref); last <= 0) return last;
  dcf_root* r = dcf_get_root(DMF_VR_VIDEO);
  if (!r) r = dcf_get_root(DMF_VR_ALL);
  if (!r) return -1;
  char16_t root[DCF_PATH + 4] = {};
  wstrcpy(root, r->root_path);
  wstrcat(root, u"\\");
  // The folders first, then each searched (no search runs over a folder while files change).
  constexpr int FOLDERS = 32;
  char16_t folders[FOLDERS][16] = {};
  int n = 0;
  if (r->dir_digits == 0) {
    n = 1;
  } else {
    dcf_dta_guard g;
    if (!g.dta) return -1;
    char16_t pattern[DCF_PATH + 8] = {};
    wstrcpy(pattern, root);
    wstrcat(pattern, u"*");
    for (int rc = ff_findfirst(A(pattern), 0x7F, g.dta); rc >= 0 && n < FOLDERS;
         rc = ff_findnext(g.dta)) {
      const char16_t* name = dcf_dta_name(g.dta);
      if (!(g.dta->attr & 0x10) || name[0] == u'.' || wstrlen(name) >= 16) continue;
      wstrcpy(folders[n++], name);
    }
    if (n == 0) {
      printk("(%s:%d)Could not find the Dir\n", "mw/dmf/dcf_obj.cpp", __LINE__);
      return -1;
    }
  }
  for (int k = 0; k < n; ++k) {
    char16_t folder[DCF_PATH + 20] = {};
    wstrcpy(folder, root);
    if (folders[k][0]) {
      wstrcat(folder, folders[k]);
      wstrcat(folder, u"\\");
    }
    char16_t idx[DCF_PATH + 80] = {};
    dcf_each_file(folder, u"*.IDX", [&](const char16_t* f, const FF_DTA*) {
      wstrcpy(idx, f);
      return false;
    });
    if (!idx[0]) continue;
    char16_t* dot = wstrrchr(idx, u'.');
    if (!dot) {
      printk("%d: Found invalid tmp file", __LINE__);
      continue;
    }
    char16_t stem[DCF_PATH + 80] = {};
    wstrncpy(stem, dcf_base_name(idx), static_cast<int>(dot - dcf_base_name(idx)));
    wstrcat(stem, u".*");
    char16_t movie[DCF_PATH + 80] = {};
    uint64_t size = 0;
    dcf_each_file(folder, stem, [&](const char16_t* f, const FF_DTA* d) {
      const char16_t* ext = wstrrchr(f, u'.');
      if (!ext || ext[1] == u'I' || ext[1] == u'i') return true;
      wstrcpy(movie, f);
      size = d->size;
      return false;
    });
    if (!movie[0]) {
      printk("%d: Could not find tmp ref file", __LINE__);
      ff_remove(A(idx));
      continue;
    }
    if (size == 0) {
      const uintptr_t del[] = {DMF_VR_VIDEO, reinterpret_cast<uintptr_t>(movie)};
      if (delete_file(del) < 0) ff_remove(A(movie));
      ff_remove(A(idx));
      return -1;
    }
    wstrcpy(out, idx);
    if (ref) wstrcpy(ref, movie);
    return 0;
  }
  return -1;
}

// ---- merging ----

// The object's main file: the segment digits before the number give way to the prefix's tail.
void main_of(const dcf_root* r, const char16_t* path, char16_t* out) {
  wstrcpy(out, path);
  if (!segment_of(r, out)) return;
  const size_t k = wstrlen(r->prefix);
  char16_t* tail = out + (dcf_base_name(out) - out) + k - 2;
  tail[0] = r->prefix[k - 2];
  tail[1] = r->prefix[k - 1];
}

// Moves `from` and its small files to segment `seg` of the object whose main file is `first`.
int32_t rename_as_segment(const dcf_root* r, const char16_t* from, const char16_t* first,
                          uint32_t seg) {
  char16_t to[DCF_PATH + 1] = {};
  wstrcpy(to, first);
  if (!segment_name(r, to, seg) || ff_move(A(from), A(to)) != 0) return -1;
  char16_t folder[DCF_PATH + 1] = {}, smalls[DCF_PATH + 16] = {};
  folder_of(from, folder);
  wstrcpy(smalls, dcf_base_name(from));
  *wstrrchr(smalls, u'.') = 0;
  wstrcat(smalls, u"_*");
  const size_t stem = wstrlen(dcf_base_name(to)) - wstrlen(wstrrchr(to, u'.'));
  return dcf_each_file_then(
      folder, smalls, [](const char16_t*, const FF_DTA*) { return true; },
      [&](const char16_t* small) {
        char16_t dst[DCF_PATH + 16] = {};
        wstrcpy(dst, to);
        dst[dcf_base_name(to) - to + stem] = 0;
        wstrcat(dst, wstrchr(dcf_base_name(small), u'_'));
        return ff_move(A(small), A(dst));
      });
}

// Appends the second object's files to the first as its next segments.
int32_t merge_objects(const uintptr_t* a) {
  dcf_drive* d = dcf_active_drive();
  dcf_root* r = d ? dcf_get_root(static_cast<uint32_t>(a[0])) : nullptr;
  if (!r || !W(a[1]) || !W(a[2])) return -1;
  char16_t first[DCF_PATH + 1] = {}, second[DCF_PATH + 1] = {};
  if (wstrlen(W(a[1])) > DCF_PATH || wstrlen(W(a[2])) > DCF_PATH) return -1;
  main_of(r, W(a[1]), first);
  main_of(r, W(a[2]), second);
  const dcf_obj_id id1 = path_id(r, first), id2 = path_id(r, second);
  dcf_ele e1{}, e2{};
  if (!id1 || !id2 || id1 == id2 || check_dcf_ele_by_fn(r, first, &e1) < 0 ||
      check_dcf_ele_by_fn(r, second, &e2) < 0 || e1.small != e2.small)
    return -1;
  if (take_out(d, r, second, e2.size, true) < 0) return -1;
  if (dcf_fn_to_mtype(second) == DMF_VR_VIDEO) {
    char16_t thm[DCF_PATH + 8] = {};
    wstrcpy(thm, second);
    *wstrrchr(thm, u'.') = 0;
    wstrcat(thm, u".THM");
    if (dcfu_path_exists(thm)) ff_remove(A(thm));
  }
  for (dcf_root* x : {r, partner_of(d, r, first)})
    if (x) {
      dcfu_mtx_lock(x->mutex);
      dcf_add_obj_size(x, id1, e2.size);
      dcfu_mtx_unlock(x->mutex);
    }
  // Segment k of the second object becomes segment e1.files + k of the first; the first rename
  // that fails ends the merge, the files before it already moved.
  for (uint32_t k = 0; k < e2.files; ++k) {
    char16_t from[DCF_PATH + 1] = {};
    wstrcpy(from, second);
    if (k && !segment_name(r, from, k)) return -1;
    if (rename_as_segment(r, from, first, e1.files + k) < 0) return -1;
  }
  return 0;
}

}  // namespace

// Deletes every file of number `id` (in folder `id`) before the number is taken again; -1 when
// one of them is protected (nothing is deleted then).
int32_t dcf_recycle_number(dcf_drive* d, dcf_root* r, dcf_obj_id id) {
  char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {}, names[40] = {};
  dcfu_make_obj_pattern(r, id, pat, folder);
  wstrcpy(names, pat + wstrlen(folder));
  bool locked = false;
  char16_t main[DCF_PATH + 1] = {};
  dcf_each_file(folder, names, [&](const char16_t* f, const FF_DTA* e) {
    if (e->attr & 0x01) locked = true;
    if (!main[0] && dcf_fn_check_name(r, dcf_base_name(f))) wstrcpy(main, f);
    return !locked;
  });
  if (locked) return -1;
  if (main[0]) take_out(d, r, main, 0, false);
  // Deleted now, not by a file job: the new recording takes this very name next.
  return dcf_each_file_then(
      folder, names, [](const char16_t*, const FF_DTA*) { return true; },
      [](const char16_t* f) { return ff_remove(A(f)); });
}

int32_t dcf_obj_command(uint32_t cmd, uintptr_t arg, bool* served) {
  const auto* a = reinterpret_cast<const uintptr_t*>(arg);
  *served = true;
  switch (cmd) {
    case 0xBC000018: return a ? set_file_mode(a) : -1;
    case 0xBC00001C: return a ? delete_file(a) : -1;
    case 0xBC000020:
      return a ? mw_async_cmd(a[2] == 0 ? MW_ASYNC_DEL_EACH : MW_ASYNC_DEL_ALL, a[0], a[1]) : -1;
    case 0xBC000022: return a ? copy_or_move(a, false) : -1;
    case 0xBC000023: return a ? copy_or_move(a, true) : -1;
    case DMF_MERGE_FILE: return a ? merge_objects(a) : -1;
    case 0xBC000025:
      printk(
          "dmf_dcf_mod_filename: this command is no longer support, use move command "
          "instead.");
      return -1;
    case DMF_GET_SPLIT_FILE:
    case 0xBC000080: return a ? split_file(a) : -1;
    case DMF_GET_TMP_FILE: return a ? tmp_file_name(a) : -1;
    case DMF_CHECK_TMP_FILE: return a ? check_tmp_file(a) : -1;
    case DMF_DEL_OBJ: return a ? del_obj(a) : -1;
    case DMF_ADD_OBJ: return a ? add_obj(a) : -1;
    case DMF_DEL_ALL_OBJECT: return a ? del_all_object(a) : -1;
    case 0xBC000036: return a ? set_all_file_mode(a) : -1;
    default: *served = false; return -1;
  }
}
