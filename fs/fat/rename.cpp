// Changes to existing entries: rename and move, attributes of files and directories, time
// stamps, status, and the current directory.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"

namespace {

int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

bool is_root_cluster(const PF_VOLUME* vol, uint32_t c) {
  return c == 0 || c == 1 || (vol->fat_type == PF_FAT32 && c == vol->root_cluster);
}

// A walk up a tree never takes more steps than this: a ".." cycle ends as a damaged volume.
constexpr uint32_t kMaxDepth = 4096;

// The start cluster of the directory that holds the entry at `sector`.
int32_t dir_of_sector(PF_VOLUME* vol, uint32_t sector, uint32_t* dir) {
  if (sector < vol->first_data_sector) {
    *dir = 1;
    return PF_OK;
  }
  uint32_t c = ((sector - vol->first_data_sector) >> vol->cluster_shift) + 2;
  for (uint32_t k = 0; k < vol->clusters + 1; ++k) {
    uint32_t p = 0;
    const int32_t rc = pf_chain_find_prev(vol, c, c, &p);
    if (rc) return rc;
    if (p == c) {
      *dir = is_root_cluster(vol, c) ? 1 : c;
      return PF_OK;
    }
    c = p;
  }
  return PF_E_CHAIN;
}

bool same_name_bytes(const PF_DIRENT* e, const PF_STR* name) {
  if (e->lfn_count && e->long_name[0]) {
    pf_wchar w[PF_NAME_UNITS + 1];
    pf_str_to_wide(name, w, PF_NAME_UNITS);
    return pf_wcscmp(w, e->long_name) == 0;
  }
  uint8_t t[PF_NAME_UNITS * 2 + 2];
  pf_str_to_8bit(name, t, sizeof t - 1);
  return pf_strcmp(reinterpret_cast<const char*>(t), e->short_name) == 0;
}

}  // namespace

int32_t pf_is_ancestor(PF_VOLUME* vol, uint32_t d, uint32_t target, int* inside) {
  *inside = 0;
  uint32_t c = d;
  for (uint32_t depth = 0; depth < kMaxDepth; ++depth) {
    if (c == target) {
      *inside = 1;
      return PF_OK;
    }
    if (is_root_cluster(vol, c)) return PF_OK;
    PF_DIR_CURSOR cur;
    int32_t rc = pf_dir_init(&cur, vol, c, 0);
    if (rc) return rc == PF_E_RANGE ? PF_E_NOTFAT : rc;
    if (cur.entry[0] != '.' || cur.entry[1] != ' ') return PF_E_NOTFAT;
    rc = pf_dir_next(&cur, 0);
    if (rc) return rc == PF_E_RANGE ? PF_E_NOTFAT : rc;
    if (cur.entry[0] != '.' || cur.entry[1] != '.' || !(cur.entry[11] & 0x10))
      return PF_E_NOTFAT;
    c = uint32_t{get_le16(cur.entry + 20)} << 16 | get_le16(cur.entry + 26);
  }
  return PF_E_NOTFAT;
}

int32_t pf_set_dotdot(PF_VOLUME* vol, uint32_t dir, uint32_t parent) {
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, dir, 1);
  if (rc) return rc;
  if (cur.entry[0] != '.' || cur.entry[1] != '.') return PF_E_NOTFAT;
  uint8_t e[32];
  pf_memcpy(e, cur.entry, 32);
  const uint32_t v = is_root_cluster(vol, parent) ? 0 : parent;
  put_le16(e + 20, static_cast<uint16_t>(v >> 16));
  put_le16(e + 26, static_cast<uint16_t>(v));
  return pf_put_bytes(vol, e, cur.sector, cur.offset, 32);
}

namespace {

// Whether anything of the volume in use lies in the subtree of directory `d`.
int32_t subtree_in_use(PF_VOLUME* vol, uint32_t d, int32_t* why) {
  *why = 0;
  int inside = 0;
  int32_t rc;
  if (vol->cwd_flags & 1) {
    rc = pf_is_ancestor(vol, vol->cwd.start_cluster, d, &inside);
    if (rc) return rc;
    if (inside) {
      *why = PF_E_EOF;
      return PF_OK;
    }
  }
  for (PF_FNODE& fn : vol->fnodes) {
    if ((fn.flags & 3) != 3) continue;
    uint32_t dir = 0;
    rc = dir_of_sector(vol, fn.ent.sector, &dir);
    if (rc == PF_OK) rc = pf_is_ancestor(vol, dir, d, &inside);
    if (rc) return rc;
    if (inside) {
      *why = PF_E_OPEN;
      return PF_OK;
    }
  }
  for (PF_DNODE& dn : vol->dnodes) {
    if (!(dn.flags & 1)) continue;
    rc = pf_is_ancestor(vol, dn.ent.start_cluster, d, &inside);
    if (rc) return rc;
    if (inside) {
      *why = PF_E_OPEN;
      return PF_OK;
    }
  }
  return PF_OK;
}

// After a new name took the old entry's place with `kept` long-name parts, the old entry's
// further parts before them are marked deleted.
int32_t drop_parts(PF_VOLUME* vol, const PF_DIRENT* old, uint32_t kept, uint32_t parts) {
  PF_DIR_CURSOR back;
  pf_dir_at(&back, vol, old->sector, old->offset);
  const uint8_t gone = 0xE5;
  for (uint32_t k = 0; k < parts; ++k) {
    int32_t rc = pf_dir_prev(&back);
    if (rc) return rc;
    if (k < kept) continue;
    if ((back.entry[11] & 0x0F) != 0x0F || back.entry[0] == 0xE5) break;
    rc = pf_put_bytes(vol, &gone, back.sector, back.offset, 1);
    if (rc) return rc;
  }
  return PF_OK;
}

int32_t delete_at(PF_DIRENT* e) {
  PF_DIR_CURSOR at;
  pf_dir_at(&at, e->vol, e->sector, e->offset);
  return pf_delete_entry(e, &at);
}

// Sets or clears moving bits of an entry's case byte, in the record and on the card.
int32_t mark(PF_DIRENT* e, uint8_t bits, bool on) {
  e->case_byte = static_cast<uint8_t>(on ? e->case_byte | bits : e->case_byte & ~bits);
  return pf_put_bytes(e->vol, &e->case_byte, e->sector, e->offset + 12u, 1);
}

struct Sides {
  uint32_t from;  // the directories of the old and the new entry
  uint32_t to;
  bool dotdot;  // a directory changes its parent
};

// A rename or move whose new entry lies apart from the old one: each step reaches the card before
// the next begins, so that a cut leaves the chain with one name or with two marked ones, never
// with none and never with an unmarked second name. FAT[1] is marked unclean, the old entry
// marked leaving, the new one written marked arriving, a moved directory's ".." set to its new
// parent, the old entry deleted, the new one's mark cleared and FAT[1] marked clean again. The
// next mount settles what a cut left (pf_moves_settle).
int32_t move_apart(PF_VOLUME* vol, PF_DIRENT* old, PF_DIRENT* rec, const uint32_t sectors[2],
                   const Sides& sides) {
  int32_t rc = pf_fat_set_clean(vol, 0);
  if (rc) return rc;
  enum { kNothing, kMarked, kWritten, kDotDot, kDeleted } done = kNothing;
  rc = mark(old, PF_CASE_LEAVING, true);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  if (rc == PF_OK) {
    done = kMarked;
    rec->case_byte |= PF_CASE_ARRIVING;
    rc = pf_write_entry(rec, sectors, 0);
  }
  if (rc == PF_OK) {
    done = kWritten;
    pf_dir_hint_added(vol, sides.to, rec);
    rc = pf_cache_flush(vol);
  }
  if (rc == PF_OK && sides.dotdot) {
    done = kDotDot;
    rc = pf_set_dotdot(vol, rec->start_cluster, sides.to);
    if (rc == PF_OK) rc = pf_cache_flush(vol);
  }
  if (rc == PF_OK) {
    rc = delete_at(old);
    if (rc == PF_OK) done = kDeleted;
    if (rc == PF_OK) rc = pf_cache_flush(vol);
  }
  if (rc == PF_OK) rc = mark(rec, PF_CASE_ARRIVING, false);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  if (rc == PF_OK || done == kDeleted) {
    // Once the old entry is gone the new one is the file's; a mark left behind is settled at
    // the next mount.
    if (rc == PF_OK && !(vol->flags & PF_VOL_UNSETTLED)) rc = pf_fat_set_clean(vol, 1);
    return rc;
  }
  // The old name stays the file's.
  if (done >= kDotDot) pf_set_dotdot(vol, rec->start_cluster, sides.from);
  if (done >= kWritten) delete_at(rec);
  if (done >= kMarked) mark(old, PF_CASE_LEAVING, false);
  if (pf_cache_flush(vol) == PF_OK && !(vol->flags & PF_VOL_UNSETTLED)) pf_fat_set_clean(vol, 1);
  return rc;
}

int32_t rename_core(PF_VOLUME* vol, const PF_STR* from, const PF_STR* to, bool move) {
  PF_DIRENT oparent, old;
  PF_STR oname{};
  int32_t rc = pf_find_parent(&oparent, vol, from, &oname);
  if (rc) return rc;
  if (!(oparent.attr & 0x10) || oname.head == oname.tail) return PF_E_BADNAME;
  PF_PATTERN opat;
  pf_pattern_init(&opat, &oname);
  if (opat.wild) return PF_E_BADNAME;
  rc = pf_dir_lookup(vol, oparent.start_cluster, &old, 0, &opat, 0x77, nullptr, nullptr);
  if (rc) return rc;
  PF_DIRENT nparent;
  PF_STR nname{};
  rc = pf_find_parent(&nparent, vol, to, &nname);
  if (rc) return rc;
  if (!(nparent.attr & 0x10) || nname.head == nname.tail) return PF_E_BADNAME;
  PF_PATTERN npat;
  pf_pattern_init(&npat, &nname);
  if (npat.wild) return PF_E_BADNAME;
  const bool dots = npat.len <= 2 && npat.text[0] == u'.' && (npat.len == 1 || npat.text[1] == u'.');
  if (dots) return (old.attr & 0x10) ? PF_E_EOF : PF_E_BADNAME;
  PF_DIRENT hit;
  rc = pf_dir_lookup(vol, nparent.start_cluster, &hit, 0, &npat, 0x77, nullptr, nullptr);
  if (rc == PF_OK) {
    if (hit.sector != old.sector || hit.offset != old.offset) return PF_E_EXISTS;
    uint32_t n = 0;
    int tilde = 0, last = 0;
    uint8_t t[PF_NAME_UNITS * 2 + 2];
    pf_str_to_8bit(&nname, t, sizeof t - 1);
    bool as_short = true;
    for (uint32_t k = 0; as_short && (t[k] || old.short_name[k]); ++k)
      as_short = pf_toupper(t[k]) == pf_toupper(static_cast<uint8_t>(old.short_name[k]));
    const bool tail_variant = as_short && pf_parse_tail(old.short_name, &n, &tilde, &last);
    if (same_name_bytes(&old, &nname) || tail_variant) return move ? PF_OK : PF_E_EXISTS;
  } else if (rc != PF_E_NOTFOUND) {
    return rc;
  }
  const bool same_dir = nparent.start_cluster == oparent.start_cluster;
  if (!move && !same_dir) return PF_E_OTHERDIR;
  const uint32_t units = pf_str_units(&nname);
  if (units > 255 || nparent.path_len + static_cast<int32_t>(units) >= 260) return PF_E_BADNAME;
  if (old.attr & 0x01) return PF_E_RDONLY;
  if (pf_file_is_open(&old) || pf_find_open_dir(&old)) return PF_E_OPEN;
  const bool is_dir = old.attr & 0x10;
  if (is_dir) {
    int32_t why = 0;
    rc = subtree_in_use(vol, old.start_cluster, &why);
    if (rc) return rc;
    if (why) return why;
    int inside = 0;
    rc = pf_is_ancestor(vol, nparent.start_cluster, old.start_cluster, &inside);
    if (rc) return rc;
    if (inside) return PF_E_ARG;
  }
  PF_DIRENT rec;
  rc = pf_new_entry(&rec, &nname, old.attr, 0, same_dir ? &oparent : &nparent, vol);
  if (rc == 1) return PF_E_BADNAME;
  if (rc) return rc;
  rec.size = old.size;
  rec.start_cluster = old.start_cluster;
  rec.ctime_fine = old.ctime_fine;
  rec.ctime = old.ctime;
  rec.cdate = old.cdate;
  rec.adate = old.adate;
  rec.wtime = old.wtime;
  rec.wdate = old.wdate;
  uint32_t sectors[2] = {PF_NO_SECTOR, PF_NO_SECTOR};
  // Long-name parts stored before the old short entry (a name from case bits has none).
  const uint32_t old_lfn = (old.case_byte & 0x18) ? 0 : old.lfn_count;
  // A new name whose entries fit in the old entry's run, where that run lies in one sector,
  // takes the old place: the sector's one write changes the name whole.
  const bool in_place = same_dir && rec.lfn_count <= old_lfn && old.offset / 32u >= old_lfn;
  if (in_place) {
    rec.sector = old.sector;
    rec.offset = old.offset;
  } else {
    PF_DIRENT where;
    rc = pf_find_free_slots(&where, rec.lfn_count + 1u, vol, nparent.start_cluster, sectors,
                            nullptr, 0x77, nullptr);
    if (rc) return rc;
    rec.sector = where.sector;
    rec.offset = where.offset;
  }
  if (in_place) {
    rc = pf_write_entry(&rec, sectors, 0);
    if (rc) {
      pf_write_entry(&old, nullptr, 0);
      return rc;
    }
    // (the old name's places go first: a change of letter case keeps the same ones)
    pf_dir_hint_freed(&old);
    pf_dir_hint_added(vol, nparent.start_cluster, &rec);
    rc = drop_parts(vol, &old, rec.lfn_count, old_lfn);
    return rc ? rc : pf_cache_flush(vol);
  }
  // Where both runs lie in one sector, the sector's one write carries both changes.
  const bool one_sector = old.sector == rec.sector && old.offset / 32u >= old_lfn &&
                          rec.offset / 32u >= rec.lfn_count;
  if (!one_sector) {
    const Sides sides{oparent.start_cluster, nparent.start_cluster, is_dir && !same_dir};
    return move_apart(vol, &old, &rec, sectors, sides);
  }
  rc = pf_write_entry(&rec, sectors, 0);
  if (rc) return rc;
  pf_dir_hint_added(vol, nparent.start_cluster, &rec);
  rc = delete_at(&old);
  if (rc) {
    delete_at(&rec);
    return rc;
  }
  return pf_cache_flush(vol);
}

}  // namespace

int32_t pf_rename_core(const PF_STR* from, const PF_STR* to, int move) {
  if (!from || !to || from->head == from->tail || to->head == to->tail)
    return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(from);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  const uint8_t* after = pf_path_after_drive(to);
  if (after != to->head && pf_volume_of_path(to) != vol) return recorded(vol, PF_E_OTHERVOL);
  int32_t rc = pf_check_write(vol);
  if (rc == PF_OK) rc = rename_core(vol, from, to, move != 0);
  return recorded(vol, rc);
}

// ---- moves cut short ----

namespace {

// An entry a move marked, as the walk found it.
struct Moving {
  uint32_t sector;
  uint16_t offset;
  uint8_t case_byte;
  uint8_t attr;
  uint8_t lfn_count;
  bool settled;
  uint32_t start;
  uint32_t dir;  // the directory that holds it
};

// One move at a time leaves marks; a few more are room for moves whose settling failed.
constexpr uint32_t kMovingMax = 8;

struct Marks {
  Moving m[kMovingMax];
  uint32_t n;
  uint8_t* owned;  // a bit for every cluster an entry's chain reaches
};

// The marks' memory goes back to the heap however the settling ends.
struct OwnedBits {
  uint8_t* bits;
  ~OwnedBits() {
    if (bits) pf_os_mem_rel(bits);
  }
};

int32_t note_moving(void* ctx, const PF_DIRENT* e, uint32_t dir) {
  Marks* marks = static_cast<Marks*>(ctx);
  if (e->start_cluster >= 2) {
    if (const int32_t rc = pf_chain_mark_owned(e->vol, e->start_cluster, marks->owned)) return rc;
  }
  if (!pf_chain_maybe_shared(e)) return PF_OK;
  // (a moved directory's subtree is walked under both its names)
  for (uint32_t k = 0; k < marks->n; ++k)
    if (marks->m[k].sector == e->sector && marks->m[k].offset == e->offset) return PF_OK;
  if (marks->n == kMovingMax) return PF_E_NOTFAT;
  marks->m[marks->n++] = Moving{e->sector,    e->offset, e->case_byte,     e->attr,
                                e->lfn_count, false,     e->start_cluster, dir};
  return PF_OK;
}

// What deleting the entry or rewriting its case byte needs of its record.
PF_DIRENT record_of(PF_VOLUME* vol, const Moving& m) {
  PF_DIRENT e{};
  e.vol = vol;
  e.sector = m.sector;
  e.offset = m.offset;
  e.case_byte = m.case_byte;
  e.attr = m.attr;
  e.lfn_count = m.lfn_count;
  return e;
}

// The name kept: its mark cleared and, for a directory, its ".." set to the directory holding it.
int32_t keep(PF_VOLUME* vol, Moving* m) {
  int32_t rc = PF_OK;
  if (m->attr & 0x10) rc = pf_set_dotdot(vol, m->start, m->dir);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  PF_DIRENT e = record_of(vol, *m);
  if (rc == PF_OK) rc = mark(&e, PF_CASE_MOVING, false);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  m->settled = rc == PF_OK;
  return rc;
}

}  // namespace

int32_t pf_moves_settle(PF_VOLUME* vol) {
  int clean = 1;
  int32_t rc = pf_fat_clean(vol, &clean);
  if (rc || clean) return rc;
  if (pf_write_protected(vol)) return PF_E_WP;
  // A delete cut between its entry and its chain left clusters no entry reaches: the walk marks
  // every reachable one, and the rest is freed once the moves are settled. Without the memory for
  // the marks nothing is freed, and the volume stays unsettled.
  const uint32_t bytes = (vol->clusters + 2 + 7) / 8;
  Marks marks{};
  const OwnedBits held{static_cast<uint8_t*>(pf_os_mem_get(bytes))};
  marks.owned = held.bits;
  if (!marks.owned) return PF_E_NOCACHE;
  pf_memset(marks.owned, 0, bytes);
  if (vol->fat_type == PF_FAT32) rc = pf_chain_mark_owned(vol, vol->root_cluster, marks.owned);
  if (rc == PF_OK) rc = pf_tree_visit(vol, note_moving, &marks);
  if (rc) return rc;
  // The new name is kept where both are on the card (the old one goes, its chain left to the
  // new one); a name alone keeps the file.
  for (uint32_t k = 0; k < marks.n && rc == PF_OK; ++k) {
    Moving& a = marks.m[k];
    if ((a.case_byte & PF_CASE_MOVING) != PF_CASE_ARRIVING) continue;
    for (uint32_t j = 0; j < marks.n && rc == PF_OK; ++j) {
      Moving& l = marks.m[j];
      if (l.settled || !(l.case_byte & PF_CASE_LEAVING) || l.start != a.start) continue;
      PF_DIRENT e = record_of(vol, l);
      rc = delete_at(&e);
      if (rc == PF_OK) rc = pf_cache_flush(vol);
      l.settled = rc == PF_OK;
    }
    if (rc == PF_OK) rc = keep(vol, &a);
  }
  for (uint32_t k = 0; k < marks.n && rc == PF_OK; ++k)
    if (!marks.m[k].settled) rc = keep(vol, &marks.m[k]);
  if (rc == PF_OK) rc = pf_chain_reclaim(vol, marks.owned);
  return rc ? rc : pf_fat_set_clean(vol, 1);
}

// ---- attributes ----

namespace {

bool attr_word_ok(uint32_t w, uint32_t refused) {
  if (w == 0 || w == 0x80 || (w & refused)) return false;
  if ((w & 0x40) && (w & 0xFF & ~0xC0u)) return false;
  return true;
}

int32_t attrib(const PF_STR* path, uint32_t word, bool dir) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  if (!attr_word_ok(word, dir ? 0x0C : 0x18)) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  if (rc) return recorded(vol, rc);
  PF_DIRENT e;
  rc = pf_find_entry(&e, vol, path);
  if (rc == PF_OK && (e.attr & 0x10) != (dir ? 0x10 : 0)) rc = PF_E_ARG;
  if (rc == PF_OK) rc = pf_set_attr_core(&e, dir ? (word | 0x10) : word);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  return recorded(vol, rc);
}

// The record to report: an open file's or open directory's record is newer than the entry.
const PF_DIRENT* live(const PF_DIRENT* e) {
  if (const PF_DIRENT* f = pf_find_open(e)) return f;
  if (const PF_DNODE* d = pf_find_open_dir(e)) return &d->ent;
  return e;
}

}  // namespace

int32_t pf_attrib_core(const PF_STR* path, uint32_t word) { return attrib(path, word, false); }
int32_t pf_attribdir_core(const PF_STR* path, uint32_t word) { return attrib(path, word, true); }

// ---- status and time stamps ----

int32_t pf_stat_core(const PF_STR* path, PF_STAT* out) {
  if (!path || !out || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  int32_t rc = pf_check_read(vol);
  PF_DIRENT e;
  if (rc == PF_OK) rc = pf_find_entry(&e, vol, path);
  if (rc) return recorded(vol, rc);
  const PF_DIRENT* r = live(&e);
  out->size = r->size;
  out->adate = r->adate;
  out->wtime = r->wtime;
  out->wdate = r->wdate;
  out->ctime = r->ctime;
  out->cdate = r->cdate;
  out->fine = r->ctime_fine;
  out->attr = r->attr ? r->attr : 0x40;
  return PF_OK;
}

namespace {

void decode(uint16_t date, uint16_t time, uint16_t* out) {
  pf_date_decode(date, &out[0], &out[1], &out[2]);
  out[3] = time >> 11;
  out[4] = (time >> 5) & 63;
  out[5] = static_cast<uint16_t>((time & 31) * 2);
}

bool field_ok(uint16_t v, uint16_t lo, uint16_t hi) { return v == 0xFFFF || (v >= lo && v <= hi); }

bool times_ok(const PF_TIMES* t) {
  const uint16_t* f = &t->c_year;
  for (int k = 0; k < 3; ++k) {
    const uint16_t* s = f + (k == 0 ? 0 : k == 1 ? 7 : 14);
    if (!field_ok(s[0], 1980, 2107) || !field_ok(s[1], 1, 12) || !field_ok(s[2], 1, 31))
      return false;
    if (k < 2 && (!field_ok(s[3], 0, 23) || !field_ok(s[4], 0, 59) || !field_ok(s[5], 0, 59)))
      return false;
  }
  return field_ok(t->c_fine, 0, 199);
}

uint16_t merge_date(uint16_t stored, const uint16_t* f) {
  uint16_t d[6];
  decode(stored, 0, d);
  for (int i = 0; i < 3; ++i)
    if (f[i] != 0xFFFF) d[i] = f[i];
  return pf_date_encode(d[0], d[1], d[2]);
}

uint16_t merge_time(uint16_t stored, const uint16_t* f) {
  uint16_t d[6];
  decode(0, stored, d);
  for (int i = 3; i < 6; ++i)
    if (f[i] != 0xFFFF) d[i] = f[i];
  return static_cast<uint16_t>(d[3] << 11 | d[4] << 5 | d[5] / 2);
}

}  // namespace

int32_t pf_get_times_core(const PF_STR* path, PF_TIMES* out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  PF_STAT st;
  const int32_t rc = pf_stat_core(path, &st);
  if (rc) return rc;
  uint16_t* f = &out->c_year;
  decode(st.cdate, st.ctime, f);
  f[6] = st.fine;
  decode(st.wdate, st.wtime, f + 7);
  f[13] = 0;
  uint16_t a[6];
  decode(st.adate, 0, a);
  f[14] = a[0], f[15] = a[1], f[16] = a[2];
  return PF_OK;
}

int32_t pf_set_times_core(const PF_STR* path, const PF_TIMES* in) {
  if (!path || !in || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  if (!times_ok(in)) return recorded(vol, PF_E_ARG);
  int32_t rc = pf_check_write(vol);
  PF_DIRENT e;
  if (rc == PF_OK) rc = pf_find_entry(&e, vol, path);
  if (rc == PF_OK && e.sector == PF_NO_SECTOR) rc = PF_E_BADNAME;
  if (rc == PF_OK && (e.attr & 0x01)) rc = PF_E_WP;
  if (rc == PF_OK && (pf_file_is_open(&e) || pf_find_open_dir(&e))) rc = PF_E_OPEN;
  if (rc) return recorded(vol, rc);
  const uint16_t* f = &in->c_year;
  e.cdate = merge_date(e.cdate, f);
  e.ctime = merge_time(e.ctime, f);
  if (f[6] != 0xFFFF) e.ctime_fine = static_cast<uint8_t>(f[6]);
  e.wdate = merge_date(e.wdate, f + 7);
  e.wtime = merge_time(e.wtime, f + 7);
  e.adate = merge_date(e.adate, f + 14);
  rc = pf_write_sfn(&e, 0);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  return recorded(vol, rc);
}

// ---- the current directory ----

int32_t pf_chdir_core(const PF_STR* path) {
  if (!path || path->head == path->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = pf_volume_of_path(path);
  if (!vol) return recorded(nullptr, PF_E_NOTMOUNTED);
  int32_t rc = pf_check_read(vol);
  if (rc) return recorded(vol, rc);
  const uint8_t* after = pf_path_after_drive(path);
  if (after >= path->tail) {
    pf_set_current_volume(vol);  // a bare drive prefix
    return PF_OK;
  }
  PF_DIRENT e;
  rc = pf_find_entry(&e, vol, path);
  if (rc == PF_OK && !(e.attr & 0x10)) rc = PF_E_NOTDIR;
  if (rc == PF_OK) rc = pf_set_cwd(vol, &e);
  if (rc) return recorded(vol, rc);
  vol->cwd_flags |= 1;
  pf_set_current_volume(vol);
  return PF_OK;
}
