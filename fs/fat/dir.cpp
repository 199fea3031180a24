// Directories: the cursor that reads a directory entry by entry through the sector cache and
// grows it on demand, the path walk that turns a path into an entry record, the directory search
// with long names, free-slot runs for new entries, and the records of open directories.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"

namespace {

bool is_sep(uint32_t c) { return c == '\\' || c == '/'; }

// One character of a path: its code (a double-byte character as lead << 8 | trail) and bytes.
uint32_t char_at(const uint8_t* p, const uint8_t* end, uint32_t mode, uint32_t* bytes) {
  if (p >= end) {
    *bytes = 0;
    return 0;
  }
  if (mode == PF_STR_WIDE) {
    *bytes = 2;
    return get_le16(p);
  }
  const uint8_t b = p[0];
  if (b >= 0x80 && pf_lib.cp.byte_class && pf_lib.cp.byte_class(b, 1) == 1) {
    *bytes = 2;
    if (p + 1 >= end) return 0xFFFFFFFFu;  // a lead byte without its trail
    return uint32_t{b} << 8 | p[1];
  }
  *bytes = 1;
  return b;
}

bool is_root_start(const PF_VOLUME* vol, uint32_t start) {
  return start == 1 || (vol->fat_type == PF_FAT32 && start == vol->root_cluster);
}

// The name length of a record in characters (long name if it has one).
int32_t name_length(const PF_DIRENT* ent) {
  if (ent->long_name[0]) return static_cast<int32_t>(pf_wcslen(ent->long_name));
  return static_cast<int32_t>(pf_strlen(ent->short_name));
}

bool is_dot(const PF_PATTERN* p) { return p->len == 1 && p->text[0] == u'.'; }
bool is_dotdot(const PF_PATTERN* p) {
  return p->len == 2 && p->text[0] == u'.' && p->text[1] == u'.';
}

}  // namespace

// ---- the cursor ----

int32_t pf_dir_init(PF_DIR_CURSOR* cur, PF_VOLUME* vol, uint32_t start, uint32_t index) {
  pf_memset(cur, 0, sizeof *cur);
  cur->vol = vol;
  cur->start = start;
  pf_chain_init(&cur->chain, &cur->pair, vol, &cur->start);
  cur->shift = static_cast<uint8_t>(vol->sector_shift - 5);
  cur->mask = static_cast<uint16_t>((1u << cur->shift) - 1);
  cur->sec_index = -1;
  cur->sector = PF_NO_SECTOR;
  cur->index = PF_DIR_NOINDEX;
  return pf_dir_seek(cur, index, 0);
}

int32_t pf_dir_seek(PF_DIR_CURSOR* cur, uint32_t index, int extend) {
  PF_VOLUME* vol = cur->vol;
  const uint32_t old_index = cur->index;
  const int32_t old_sec = cur->sec_index;
  const uint32_t old_sector = cur->sector;
  const uint16_t old_offset = cur->offset;
  auto restore = [&](int32_t rc) {
    cur->index = old_index;
    cur->sec_index = old_sec;
    cur->sector = old_sector;
    cur->offset = old_offset;
    return rc;
  };
  if (index >= PF_DIR_NOINDEX) return restore(PF_E_RANGE);
  cur->index = index;
  const auto si = static_cast<int32_t>(index >> cur->shift);
  if (si != cur->sec_index || cur->sector == PF_NO_SECTOR) {
    uint32_t s = PF_NO_SECTOR;
    int32_t rc = pf_chain_sector(&cur->chain, static_cast<uint32_t>(si), 0, &s, nullptr);
    if (rc) return restore(rc);
    if (s == PF_NO_SECTOR && extend) {
      uint32_t fresh = PF_NO_SECTOR;
      rc = pf_chain_sector(&cur->chain, static_cast<uint32_t>(si), 1, &s, &fresh);
      if (rc) return restore(rc);
      if (fresh != PF_NO_SECTOR) {
        // A grown directory reads as end-of-directory entries throughout its new cluster.
        rc = pf_init_dir_cluster(vol, vol->first_data_sector + ((fresh - 2) << vol->cluster_shift),
                                 vol->sectors_per_cluster, 0, nullptr, nullptr);
        if (rc) return restore(rc);
      }
    }
    cur->sec_index = si;
    cur->sector = s;
  }
  cur->offset = static_cast<uint16_t>((index & cur->mask) * 32);
  if (cur->sector == PF_NO_SECTOR) return restore(PF_E_RANGE);
  // A walk reads one sector entry by entry: the page just used still holds it.
  if (pf_data_peek(vol, cur->sector, cur->offset, cur->entry, 32)) return PF_OK;
  uint32_t done = 0;
  const int32_t rc =
      pf_data_read_part(vol, cur->entry, cur->sector, cur->offset, 32, &done, 0);
  if (rc) return restore(rc);
  if (done < 32) return restore(PF_E_IO);
  return PF_OK;
}

int32_t pf_dir_next(PF_DIR_CURSOR* cur, int extend) {
  const uint32_t next = cur->index + 1;
  // The next entry of the sector just read, still in the cache: a search steps through whole
  // directories this way, so it goes straight to the page.
  if (next < PF_DIR_NOINDEX && (next & cur->mask) != 0 && cur->sector != PF_NO_SECTOR) {
    const auto offset = static_cast<uint16_t>(cur->offset + 32);
    if (pf_data_peek(cur->vol, cur->sector, offset, cur->entry, 32)) {
      cur->index = next;
      cur->offset = offset;
      return PF_OK;
    }
  }
  return pf_dir_seek(cur, next, extend);
}

int32_t pf_dir_reread(PF_DIR_CURSOR* cur) {
  if (cur->sector == PF_NO_SECTOR) return PF_E_RANGE;
  uint32_t done = 0;
  const int32_t rc =
      pf_data_read_part(cur->vol, cur->entry, cur->sector, cur->offset, 32, &done, 0);
  if (rc) return rc;
  return done < 32 ? PF_E_IO : PF_OK;
}

int32_t pf_dir_prev(PF_DIR_CURSOR* cur) {
  if (cur->index == 0 || cur->index == PF_DIR_NOINDEX) return PF_E_CLUSTER;
  if (cur->offset >= 32) {
    --cur->index;
    cur->offset = static_cast<uint16_t>(cur->offset - 32);
    return pf_dir_reread(cur);
  }
  uint32_t s = PF_NO_SECTOR;
  const int32_t rc = pf_prev_sector(&s, cur->vol, cur->sector);
  if (rc) return rc;
  --cur->index;
  --cur->sec_index;
  cur->sector = s;
  cur->offset = static_cast<uint16_t>(cur->mask * 32u);
  return pf_dir_reread(cur);
}

int32_t pf_dir_end_check(PF_DIR_CURSOR* cur, int* end) {
  *end = 0;
  if (cur->sector != PF_NO_SECTOR && cur->entry[0] != 0 && cur->index < PF_DIR_NOINDEX)
    return PF_OK;
  *end = 1;
  if (cur->index >= PF_DIR_NOINDEX) return PF_OK;
  const uint32_t next = ((cur->index >> cur->shift) + 1) << cur->shift;
  const int32_t rc = pf_dir_seek(cur, next, 0);
  if (rc == PF_E_RANGE) return PF_OK;
  if (rc) return rc;
  *end = 0;
  return PF_OK;
}

int pf_dir_at_end(PF_DIR_CURSOR* cur) {
  int end = 1;
  return pf_dir_end_check(cur, &end) == PF_OK ? end : 1;
}

void pf_dir_fill_entry(PF_DIR_CURSOR* cur, PF_DIRENT* ent) {
  pf_dirent_from_sfn(ent, cur->entry);
  ent->vol = cur->vol;
  ent->sector = cur->sector;
  ent->offset = cur->offset;
  if ((ent->attr & 0x10) && ent->start_cluster == 0) ent->start_cluster = 1;
}

// ---- search ----

namespace {

// Walks the entries from the cursor on, gathering each short entry's long name, until `take`
// accepts a short entry (returning true, having filled *out) or the directory ends. A long name
// that does not lead up to the entry it ends at is dropped.
template <typename Take>
int32_t walk_short_entries(PF_DIR_CURSOR* cur, PF_DIRENT* out, Take take) {
  pf_lfn_clear(out);
  return pf_dir_each(cur, [&](const uint8_t* e) {
    if (e[0] == 0xE5) {
      pf_lfn_clear(out);
    } else if ((e[11] & 0x0F) == 0x0F) {
      pf_lfn_gather(out, e, 0);
    } else if (take(e)) {
      return true;
    } else {
      pf_lfn_clear(out);
    }
    return false;
  });
}

// The short entry under the cursor into *out, with the long name gathered before it where that
// belongs to it, or else the name its case bits give.
void fill_short_entry(PF_DIR_CURSOR* cur, PF_DIRENT* out) {
  pf_dir_fill_entry(cur, out);
  if (out->lfn_count && (out->ordinal != 1 || out->checksum != pf_sfn_checksum_raw(cur->entry)))
    pf_lfn_clear(out);
  if (!out->lfn_count && (out->case_byte & 0x18) && !(out->attr & 0x08)) pf_lfn_from_case(out);
}

// A plain pattern that can only be a short name ("NAME.EXT", printable ASCII without spaces or
// wildcards) in the 11-byte form of a directory entry; false for any other pattern.
bool pack_plain(const PF_PATTERN* pat, uint8_t out[11]) {
  if (pat->wild || pat->star_dot || pat->len == 0 || pat->len > 12) return false;
  pf_memset(out, ' ', 11);
  uint32_t at = 0, base = 0, ext = 0;
  bool dot = false;
  for (uint32_t k = 0; k < pat->len; ++k) {
    const pf_wchar c = pat->text[k];
    if (c <= 0x20 || c >= 0x7F) return false;
    if (c == u'.') {
      if (dot || base == 0) return false;
      dot = true;
      at = 8;
      continue;
    }
    if (dot ? ++ext > 3 : ++base > 8) return false;
    out[at++] = static_cast<uint8_t>(c);
  }
  return !dot || ext > 0;
}

// An entry without a long name answers the plain pattern packed above only when its 11 name
// bytes are the pattern's, letter case aside; -1 when its bytes need the full comparison.
int plain_equal(const uint8_t* e, const uint8_t packed[11]) {
  for (int k = 0; k < 11; ++k) {
    uint8_t b = e[k];
    if (b >= 0x80 || b == 0x05) return -1;
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    if (b != packed[k]) return 0;
  }
  return 1;
}

}  // namespace

// ---- the hints of a big directory ----

namespace {

// A directory of many entries keeps hints, so that creating, finding or deleting one file does
// not read it from its first entry: no entry but "." and ".." is in use before `live_from`, none
// is free before `free_from`, a filter holds the names of its entries (a name whose bits are not
// all set is in none of them) and a table of places holds where each name's entries begin. The
// hints are lower bounds and the filter only ever gains names: a stale hint costs a longer walk,
// never a wrong answer. While `names` holds, every entry in use is in the filter and has a place
// under each name it answers to (its long name and its short name), so a name that no place leads
// to is not there; a name that could not be placed clears it until a walk fills them again. The
// two directories used last keep their hints (a recorder writes to two folders in turn); a mount,
// an unmount and every change the hints cannot follow forget them.
// The entries one walk reads from which a directory keeps hints.
constexpr uint32_t kBigEntries = 256;
constexpr uint32_t kBigDirs = 2;
constexpr uint32_t kFilterBits = 1u << 18;
// A place is its distance from its name's home slot + 1 above its entry's index + 1. A directory
// has at most 65,536 entries and a name with a place of its own takes at least one of them (a
// long name and its short one: two), so the table holds any directory at most half full.
constexpr uint32_t kPlaceBits = 17;
constexpr uint32_t kPlaces = 1u << kPlaceBits;
constexpr uint32_t kPlaceMask = kPlaces - 1;
constexpr uint32_t kPlaceIndexBits = 17;
constexpr uint32_t kPlaceIndexMask = (1u << kPlaceIndexBits) - 1;
constexpr uint32_t kPlaceDistMax = (1u << (32 - kPlaceIndexBits)) - 2;
constexpr uint32_t kPlacesMax = kPlaces / 4 * 3;  // past this the probes grow long
// A directory's 65,536 entries take 2 MiB: in clusters of 1 KiB or more the table holds every
// cluster of its chain; in smaller ones every cluster of the first half of the table and every
// fourth beyond, a walk of three chain links at most from any entry's cluster.
constexpr uint32_t kDirClusters = 2048;
constexpr uint32_t kDirClustersNear = kDirClusters / 2;
constexpr int kDirBytesShift = 21;
static_assert(kPlaceIndexMask > 65536 && kPlacesMax >= 65536);
struct BigDir {
  PF_VOLUME* vol;  // none: no directory
  uint32_t start;  // the directory's start cluster, 1 for a root
  uint32_t used;   // when it was used last: the least recent gives way to a new one
  uint32_t live_from;
  uint32_t free_from;
  // Places of the directory's chain at or before those two entries: a walk to them starts there
  // (true for as long as the directory's chain only grows; a freed or edited one is forgotten).
  PF_PAIR live_place;
  PF_PAIR free_place;
  bool names;    // the filter and the places hold every name of the directory
  bool pending;  // a free run was handed out for a name the filter may lack
  uint32_t found_sector;  // the entry the last search found there, and its index
  uint16_t found_offset;
  uint32_t found_index;
  // The free run handed out last (its slot and first entry): the entry a create then writes.
  uint32_t run_sector;
  uint16_t run_offset;
  uint32_t run_first;
  uint32_t bits[kFilterBits / 32];
  // Where names begin: an open-addressed table of the entries' first indexes under the home
  // slots of their names, so a look-up reads the few entries whose names share that slot instead
  // of the directory up to the name. A place is only a candidate (the entry read there must
  // answer the name), so stale places cost a read, never a wrong answer.
  uint32_t place_count;
  uint32_t places[kPlaces];
  // The directory's clusters by their index in its chain (0: not known), so a place is reached
  // without walking the chain from its first cluster.
  uint32_t clusters[kDirClusters];
  uint8_t cluster_step;  // log2 of the chain indexes between two clusters held past the near half
};
BigDir bigs[kBigDirs];
uint32_t big_clock;
// The entry the last search of any directory found: a delete of it is no big directory's news.
uint32_t last_found_sector = PF_NO_SECTOR;
uint16_t last_found_offset;

uint32_t dir_key(const PF_VOLUME* vol, uint32_t start) {
  return is_root_start(vol, start) ? 1 : start;
}

BigDir* big_of(const PF_VOLUME* vol, uint32_t start) {
  const uint32_t key = dir_key(vol, start);
  for (BigDir& d : bigs) {
    if (d.vol && d.vol == vol && d.start == key) {
      d.used = ++big_clock;
      return &d;
    }
  }
  return nullptr;
}

void places_clear(BigDir& d) {
  d.place_count = 0;
  pf_memset(d.places, 0, sizeof d.places);
  pf_memset(d.clusters, 0, sizeof d.clusters);
}

// The directory's record: its own, else a free one, else the one used least recently.
BigDir& big_take(PF_VOLUME* vol, uint32_t start, uint32_t live_from, uint32_t free_from) {
  const uint32_t key = dir_key(vol, start);
  BigDir* d = &bigs[0];
  for (BigDir& o : bigs) {
    if (o.vol == vol && o.start == key) {
      d = &o;
      break;
    }
    if (d->vol && (!o.vol || o.used < d->used)) d = &o;
  }
  d->vol = vol;
  d->start = key;
  d->used = ++big_clock;
  d->live_from = live_from;
  d->free_from = free_from;
  d->live_place = d->free_place = PF_PAIR{};
  d->names = d->pending = false;
  d->found_sector = PF_NO_SECTOR;
  d->run_sector = PF_NO_SECTOR;
  const int chain_shift = kDirBytesShift - vol->sector_shift - vol->cluster_shift;
  const uint32_t chain = chain_shift > 0 ? 1u << chain_shift : 1;
  d->cluster_step = 0;
  while (chain > kDirClusters &&
         kDirClustersNear + ((chain - kDirClustersNear) >> d->cluster_step) > kDirClusters)
    ++d->cluster_step;
  places_clear(*d);
  return *d;
}

pf_wchar up_unit(pf_wchar u) {
  if (u >= u'a' && u <= u'z') return static_cast<pf_wchar>(u - u'a' + u'A');
  if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<pf_wchar>(u - 0xFF41 + 0xFF21);
  return u;
}

uint32_t name_hash(const pf_wchar* u, uint32_t n) {
  uint32_t h = 2166136261u;
  for (uint32_t k = 0; k < n; ++k) h = (h ^ up_unit(u[k])) * 16777619u;
  return h;
}

// Two bits of the filter for a name, letter case aside.
void name_bits(uint32_t h, uint32_t* a, uint32_t* b) {
  *a = h % kFilterBits;
  *b = (h >> 14 ^ h * 2654435761u) % kFilterBits;
}

void filter_add(BigDir& d, uint32_t h) {
  uint32_t a = 0, b = 0;
  name_bits(h, &a, &b);
  d.bits[a / 32] |= 1u << (a % 32);
  d.bits[b / 32] |= 1u << (b % 32);
}

bool filter_may_hold(const BigDir& d, const PF_PATTERN* pat) {
  uint32_t a = 0, b = 0;
  name_bits(name_hash(pat->text, pat->len), &a, &b);
  return (d.bits[a / 32] >> (a % 32) & 1) && (d.bits[b / 32] >> (b % 32) & 1);
}

// ---- places ----

// (the name hash's last characters move only its low bits: they are mixed into the top ones)
uint32_t place_home(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h >> (32 - kPlaceBits);
}

uint32_t slot_home(uint32_t slot, uint32_t v) {
  return (slot - ((v >> kPlaceIndexBits) - 1)) & kPlaceMask;
}

// The table's slot of a chain index, and the chain index of a slot.
uint32_t cluster_slot(const BigDir& d, uint32_t index) {
  if (index < kDirClustersNear) return index;
  return kDirClustersNear + ((index - kDirClustersNear) >> d.cluster_step);
}
uint32_t slot_cluster_index(const BigDir& d, uint32_t slot) {
  if (slot < kDirClustersNear) return slot;
  return kDirClustersNear + ((slot - kDirClustersNear) << d.cluster_step);
}

void cluster_note(BigDir& d, const PF_PAIR& p) {
  const uint32_t slot = cluster_slot(d, p.index);
  if (p.cluster && slot < kDirClusters && slot_cluster_index(d, slot) == p.index)
    d.clusters[slot] = p.cluster;
}

// Seeks a cursor to an entry from the nearest known cluster of the directory at or before it.
int32_t seek_near(BigDir& d, PF_DIR_CURSOR* cur, uint32_t index) {
  const PF_VOLUME* vol = cur->vol;
  const uint32_t want = (index >> cur->shift) >> vol->cluster_shift;
  uint32_t slot = cluster_slot(d, want);
  if (slot >= kDirClusters) slot = kDirClusters - 1;
  while (slot && !d.clusters[slot]) --slot;
  const uint32_t ci = slot_cluster_index(d, slot);
  // (the cursor's own place serves when it lies between)
  if (slot && !(cur->pair.cluster && cur->pair.index > ci && cur->pair.index <= want))
    cur->pair = PF_PAIR{ci, d.clusters[slot]};
  const int32_t rc = pf_dir_seek(cur, index, 0);
  if (rc == PF_OK) cluster_note(d, cur->pair);
  return rc;
}

void place_add(BigDir& d, uint32_t h, uint32_t first) {
  if (first + 1 > kPlaceIndexMask) {
    d.names = false;
    return;
  }
  if (d.place_count >= kPlacesMax) {
    // Full of names and stale places: built again from the directory by the next walk that
    // fills the filter.
    places_clear(d);
    d.names = false;
    return;
  }
  const uint32_t home = place_home(h);
  for (uint32_t dist = 0, i = home;; ++dist, i = (i + 1) & kPlaceMask) {
    const uint32_t v = d.places[i];
    if (v == 0) {
      if (dist > kPlaceDistMax) {
        d.names = false;
        return;
      }
      d.places[i] = (dist + 1) << kPlaceIndexBits | (first + 1);
      ++d.place_count;
      return;
    }
    if ((v & kPlaceIndexMask) == first + 1 && slot_home(i, v) == home) return;
  }
}

// Takes a place out, moving the places probed past it back so no probe stops short.
void place_remove(BigDir& d, uint32_t h, uint32_t first) {
  const uint32_t home = place_home(h);
  uint32_t i = home;
  for (;; i = (i + 1) & kPlaceMask) {
    const uint32_t v = d.places[i];
    if (v == 0) return;
    if ((v & kPlaceIndexMask) == first + 1 && slot_home(i, v) == home) break;
  }
  for (uint32_t j = (i + 1) & kPlaceMask; d.places[j]; j = (j + 1) & kPlaceMask) {
    const uint32_t k = slot_home(j, d.places[j]);
    // The place at j may fill the hole at i unless its home lies cyclically in (i, j].
    if (((j - k) & kPlaceMask) >= ((j - i) & kPlaceMask)) {
      d.places[i] =
          (((i - k) & kPlaceMask) + 1) << kPlaceIndexBits | (d.places[j] & kPlaceIndexMask);
      i = j;
    }
  }
  d.places[i] = 0;
  --d.place_count;
}

// The hash of every name an entry answers to, its long name and its short name, to `visit`;
// false when the short name could not be read.
template <typename Visit>
bool each_name(const PF_DIRENT* e, Visit visit) {
  if (e->lfn_count && e->long_name[0]) visit(name_hash(e->long_name, pf_wcslen(e->long_name)));
  PF_STR s{};
  pf_wchar w[14];
  if (pf_str_init(&s, e->short_name, PF_STR_8BIT) != PF_OK) return false;
  visit(name_hash(w, pf_str_to_wide(&s, w, 13)));
  return true;
}

// An entry's names into the filter and its places, its entries beginning at `first`.
void entry_add(BigDir& d, const PF_DIRENT* e, uint32_t first) {
  if (!each_name(e, [&](uint32_t h) {
        filter_add(d, h);
        place_add(d, h, first);
      }))
    d.names = false;
}

// Whether a plain name is surely in no entry of the directory.
bool surely_absent(const BigDir* b, const PF_PATTERN* pat) {
  return b && b->names && !b->pending && !pat->wild && !pat->star_dot && pat->len &&
         !filter_may_hold(*b, pat);
}

// The names of every entry of the big directory into a cleared filter and places; with `learn`
// from its first entry, learning where entries in use and free ones begin.
int32_t fill_names(BigDir& d, PF_VOLUME* vol, uint32_t dir_start, bool learn) {
  pf_memset(d.bits, 0, sizeof d.bits);
  places_clear(d);
  d.pending = false;
  d.names = true;  // until a name finds no place
  const uint32_t from = learn ? 0 : d.live_from;
  uint32_t first_used = PF_DIR_NOINDEX, first_free = PF_DIR_NOINDEX;
  PF_PAIR used_place{}, free_place{};
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, dir_start, from);
  if (rc == PF_E_RANGE) {
    rc = PF_OK;
    first_free = from;
  } else if (rc == PF_OK) {
    PF_DIRENT e;
    pf_lfn_clear(&e);
    rc = pf_dir_each(&cur, [&](const uint8_t* raw) {
      cluster_note(d, cur.pair);
      if (raw[0] == 0xE5) {
        if (first_free == PF_DIR_NOINDEX) first_free = cur.index, free_place = cur.pair;
        pf_lfn_clear(&e);
        return false;
      }
      if (first_used == PF_DIR_NOINDEX && raw[0] != '.')
        first_used = cur.index, used_place = cur.pair;
      if ((raw[11] & 0x0F) == 0x0F) {
        pf_lfn_gather(&e, raw, 0);
        return false;
      }
      // A volume label answers to its name too (a search that takes labels).
      if (raw[11] & 0x08) pf_lfn_clear(&e);
      // (long entries that come to nothing are not the name's: its place is the short entry)
      const uint32_t parts =
          e.lfn_count && e.ordinal == 1 && e.checksum == pf_sfn_checksum_raw(raw) ? e.lfn_count : 0;
      fill_short_entry(&cur, &e);
      entry_add(d, &e, cur.index - parts);
      pf_lfn_clear(&e);
      return false;
    });
    // The entry that ends the directory, or the first one past its clusters, is free.
    if (rc == PF_OK && first_free == PF_DIR_NOINDEX)
      first_free = cur.entry[0] == 0 ? cur.index : cur.index + 1, free_place = cur.pair;
  }
  if (learn && rc == PF_OK) {
    d.live_from = first_used == PF_DIR_NOINDEX ? first_free : first_used;
    d.live_place = first_used == PF_DIR_NOINDEX ? free_place : used_place;
    d.free_from = first_free;
    d.free_place = free_place;
  }
  d.names = d.names && rc == PF_OK;
  return rc;
}

// The entries whose first index the places keep under the name's home slot, each read and tested
// as the walk would test it: *found when one answers the name; *doubt when one answers it but
// the walk may judge it otherwise (a label, another attribute, a long name the place does not
// lead up to), so that only the walk can tell.
int32_t search_places(BigDir& d, PF_DIR_CURSOR* cur, PF_DIRENT* out, const PF_PATTERN* pat,
                      uint32_t mask, int* found, bool* doubt) {
  const uint32_t home = place_home(name_hash(pat->text, pat->len));
  for (uint32_t i = home; d.places[i]; i = (i + 1) & kPlaceMask) {
    const uint32_t v = d.places[i];
    if (slot_home(i, v) != home) continue;
    const uint32_t first = (v & kPlaceIndexMask) - 1;
    int32_t rc = seek_near(d, cur, first);
    if (rc == PF_E_RANGE) continue;
    if (rc) return rc;
    // The name's long entries from its first one (the one with the last-part mark), then its
    // short entry.
    pf_lfn_clear(out);
    for (uint32_t k = 0; k <= 20; ++k) {
      const uint8_t* e = cur->entry;
      if (e[0] == 0 || e[0] == 0xE5) break;
      if ((e[11] & 0x0F) == 0x0F) {
        if (k == 0 && !(e[0] & 0x40)) break;
        pf_lfn_gather(out, e, 0);
        rc = pf_dir_next(cur, 0);
        if (rc == PF_E_RANGE) break;
        if (rc) return rc;
        continue;
      }
      if (e[11] & 0x08) pf_lfn_clear(out);
      fill_short_entry(cur, out);
      if (!pf_name_match(out, pat)) break;
      if ((k == 0 || out->lfn_count == k) && pf_attr_match(mask, e[11]) && !(e[11] & 0x08)) {
        *found = 1;
        return PF_OK;
      }
      *doubt = true;
      break;
    }
  }
  return PF_OK;
}

}  // namespace

int32_t pf_dir_search(PF_DIR_CURSOR* cur, PF_DIRENT* out, const PF_PATTERN* pat, uint32_t mask,
                      int* found, uint32_t* index, uint32_t* count, int start_mode) {
  *found = 0;
  PF_VOLUME* vol = cur->vol;
  const bool root = is_root_start(vol, cur->start);
  if (is_dotdot(pat) && root) return PF_E_BADNAME;
  if (is_dot(pat)) {
    if (!pf_attr_match(mask, 0x10)) return PF_OK;
    if (start_mode) {
      *found = 1;
      return PF_OK;
    }
    if (root) {
      const int32_t rc = pf_root_entry(vol, out);
      if (rc) return rc;
      *found = 1;
      return PF_OK;
    }
  }
  // In a big directory a look-up of one name from the start begins where entries in use begin
  // ("." and ".." aside, which answer no other name), a name the filter does not hold is not
  // there, and while the places hold every name, neither is one they do not lead to.
  const bool one_name =
      cur->index == 0 && !count && !pat->wild && !pat->star_dot && !is_dot(pat) && !is_dotdot(pat);
  BigDir* b = big_of(vol, cur->start);
  auto note_found = [&](BigDir* d) {
    last_found_sector = cur->sector;
    last_found_offset = cur->offset;
    if (!d) return;
    d->found_sector = cur->sector;
    d->found_offset = cur->offset;
    d->found_index = cur->index;
    cluster_note(*d, cur->pair);
  };
  if (b && one_name) {
    if (surely_absent(b, pat)) return PF_OK;
    bool doubt = false;
    if (b->place_count) {
      int hit = 0;
      const int32_t rc = search_places(*b, cur, out, pat, mask, &hit, &doubt);
      if (rc) return rc;
      if (hit) {
        *found = 1;
        if (index) *index = cur->index;
        note_found(b);
        return PF_OK;
      }
    }
    if (b->names && !b->pending && !doubt) return PF_OK;
    if (b->live_from || cur->index) {
      cur->pair = b->live_place;
      const int32_t rc = pf_dir_seek(cur, b->live_from, 0);
      if (rc) return rc == PF_E_RANGE ? PF_OK : rc;
    }
    while (cur->entry[0] == 0xE5 || cur->entry[0] == '.') {
      const int32_t rc = pf_dir_next(cur, 0);
      if (rc == PF_E_RANGE) return PF_OK;
      if (rc) return rc;
    }
    b->live_from = cur->index;
    b->live_place = cur->pair;
  }
  // Looking up one name in a big directory, most entries are told apart by their name bytes
  // alone, before their record is filled.
  uint8_t packed[11];
  const bool plain = pack_plain(pat, packed);
  const uint32_t walk_from = cur->index;
  int32_t rc = walk_short_entries(cur, out, [&](const uint8_t* e) {
    if (!pf_attr_match(mask, e[11])) return false;
    if (e[11] & 0x08) {
      pf_lfn_clear(out);
    } else if (plain && out->lfn_count == 0 && plain_equal(e, packed) == 0) {
      if (count) ++*count;
      return false;
    }
    fill_short_entry(cur, out);
    if (pf_name_match(out, pat)) {
      *found = 1;
      if (index) *index = cur->index;
      return true;
    }
    if (count) ++*count;
    return false;
  });
  // A long walk for one name (the first look-up after a mount, or one the hints could not
  // answer) reads the directory once more to fill its hints, so the next ones need no walk.
  if (rc == PF_OK && one_name && cur->index - walk_from >= kBigEntries &&
      (!b || !b->names || b->pending)) {
    if (!b) b = &big_take(vol, cur->start, 0, 0);
    rc = fill_names(*b, vol, cur->start, b->live_from == 0);
  }
  if (rc == PF_OK && *found) note_found(b);
  return rc;
}

int32_t pf_dir_lookup(PF_VOLUME* vol, uint32_t start, PF_DIRENT* out, uint32_t from,
                      const PF_PATTERN* pat, uint32_t mask, uint32_t* count, uint32_t* index) {
  if (!vol || !out || !pat) return PF_E_ARG;
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, start, from);
  if (rc == PF_E_RANGE) return PF_E_NOTFOUND;
  if (rc) return rc;
  int found = 0;
  rc = pf_dir_search(&cur, out, pat, mask, &found, index, count, 0);
  if (rc) return rc;
  return found ? PF_OK : PF_E_NOTFOUND;
}

int32_t pf_find_by_cluster(PF_DIR_CURSOR* cur, PF_DIRENT* out, uint32_t cluster, int* found) {
  *found = 0;
  return walk_short_entries(cur, out, [&](const uint8_t* e) {
    const uint32_t c = uint32_t{get_le16(e + 20)} << 16 | get_le16(e + 26);
    if (!(e[11] & 0x10) || (e[11] & 0x08) || c != cluster || e[0] == '.') return false;
    fill_short_entry(cur, out);
    *found = 1;
    return true;
  });
}

// ---- paths ----

PF_VOLUME* pf_volume_of_path(const PF_STR* path) {
  uint32_t b0 = 0, b1 = 0;
  const uint32_t c0 = char_at(path->head, path->tail, path->mode, &b0);
  const uint32_t c1 = b0 ? char_at(path->head + b0, path->tail, path->mode, &b1) : 0;
  if (c0 && c1 == ':') return pf_volume_of_letter(static_cast<int>(c0 & 0xFF));
  return pf_get_current_volume();
}

const uint8_t* pf_path_after_drive(const PF_STR* path) {
  uint32_t b0 = 0, b1 = 0;
  const uint32_t c0 = char_at(path->head, path->tail, path->mode, &b0);
  const uint32_t c1 = b0 ? char_at(path->head + b0, path->tail, path->mode, &b1) : 0;
  if (c0 && c1 == ':') return path->head + b0 + b1;
  return path->head;
}

int32_t pf_next_component(const PF_STR* path, const uint8_t** pos, PF_STR* comp, int wild) {
  const uint8_t* p = *pos;
  const uint8_t* end = path->tail;
  comp->mode = path->mode;
  if (p >= end) {
    comp->head = comp->tail = nullptr;
    return PF_OK;
  }
  uint32_t n = 0;
  uint32_t c = char_at(p, end, path->mode, &n);
  if (is_sep(c)) {
    p += n;
    c = char_at(p, end, path->mode, &n);
    if (is_sep(c)) return PF_E_BADNAME;
  }
  comp->head = p;
  const bool check = !(pf_lib.config & PF_CFG_NOCHECK);
  while (p < end) {
    c = char_at(p, end, path->mode, &n);
    if (is_sep(c)) break;
    if (c == 0xFFFFFFFFu) return PF_E_BADNAME;
    if (path->mode == PF_STR_8BIT && n == 2) {
      if (!pf_lib.cp.byte_class || pf_lib.cp.byte_class(static_cast<uint8_t>(c), 2) != 1 ||
          (c & 0xFF) == 0)
        return PF_E_BADNAME;
    } else if (check && c < 0x80 && !pf_char_ok(c, 0)) {
      if (!(wild && (c == '*' || c == '?'))) return PF_E_BADNAME;
    }
    p += n;
  }
  comp->tail = p;
  *pos = p;
  return PF_OK;
}

// True when nothing but the end follows `pos` (a trailing separator counts as an empty last
// component, not as the end).
static bool path_ends(const PF_STR* path, const uint8_t* pos) { return pos >= path->tail; }

int32_t pf_split_path(const PF_STR* path, PF_STR* dir, PF_STR* last, int wild) {
  const uint8_t* start = pf_path_after_drive(path);
  const uint8_t* pos = start;
  PF_STR comp{};
  const uint8_t* last_head = start;
  dir->mode = last->mode = path->mode;
  bool any = false;
  for (;;) {
    const uint8_t* before = pos;
    const int32_t rc = pf_next_component(path, &pos, &comp, wild);
    if (rc) return rc;
    if (!comp.head) break;
    any = true;
    last_head = comp.head;
    *last = comp;
    if (pos == before) break;
    if (path_ends(path, pos)) break;
  }
  if (!any) return PF_E_BADNAME;
  dir->head = path->head;
  dir->tail = last_head;
  if (last->head == last->tail) return PF_E_BADNAME;
  return PF_OK;
}

int32_t pf_walk_path(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, int wild,
                     int stop_before_last, PF_STR* last) {
  const uint8_t* pos = pf_path_after_drive(path);
  uint32_t n = 0;
  int32_t rc;
  if (is_sep(char_at(pos, path->tail, path->mode, &n))) {
    rc = pf_root_entry(vol, out);
    // A path that is only a separator names the root itself.
    if (rc == PF_OK && pos + n >= path->tail) {
      if (last) {
        last->head = last->tail = path->tail;
        last->mode = path->mode;
      }
      return PF_OK;
    }
  } else {
    rc = pf_get_cwd(vol, out);
  }
  if (rc) return rc;
  if (last) {
    last->head = last->tail = pos;
    last->mode = path->mode;
  }
  PF_DIRENT found;
  for (;;) {
    PF_STR comp{};
    rc = pf_next_component(path, &pos, &comp, wild);
    if (rc) return rc;
    if (!comp.head) {
      // "\" alone, or the path ended after a separator-free walk.
      if (last && stop_before_last) {
        last->head = last->tail = pos;
      }
      return PF_OK;
    }
    const bool is_last = path_ends(path, pos);
    if (stop_before_last && is_last) {
      if (last) *last = comp;
      return PF_OK;
    }
    PF_PATTERN pat;
    pf_pattern_init(&pat, &comp);
    if (is_dot(&pat)) continue;
    if (!(out->attr & 0x10) || comp.head == comp.tail) return PF_E_BADNAME;
    PF_DIR_CURSOR cur;
    rc = pf_dir_init(&cur, vol, out->start_cluster, 0);
    if (rc && rc != PF_E_RANGE) return rc;
    int32_t noted = 0;
    const bool up = is_dotdot(&pat);
    if (up) {
      const bool self_dots = out->short_name[0] == '.';
      noted = self_dots ? 0 : name_length(out) + 1;
    }
    int hit = 0;
    uint32_t idx = 0;
    if (rc == PF_OK) {
      rc = pf_dir_search(&cur, &found, &pat, 0x77, &hit, &idx, nullptr, 0);
      if (rc) return rc;
    }
    if (!hit) return is_last ? PF_E_NOTFOUND : PF_E_BADNAME;
    int32_t len = out->path_len;
    if (is_root_start(vol, found.start_cluster)) {
      len = 3;
    } else if (up) {
      if (noted == 0) {
        // The record left was itself reached through dots: its name comes from its parent.
        PF_DIR_CURSOR pc;
        PF_DIRENT named;
        int got = 0;
        rc = pf_dir_init(&pc, vol, found.start_cluster, 0);
        if (rc == PF_OK) rc = pf_find_by_cluster(&pc, &named, out->start_cluster, &got);
        if (rc && rc != PF_E_RANGE) return rc;
        if (!got) return PF_E_BADNAME;
        noted = name_length(&named) + 1;
      }
      len -= noted;
    } else if (!(found.short_name[0] == '.' && found.short_name[1] == 0)) {
      len += static_cast<int32_t>(pf_str_units(&comp)) + ((found.attr & 0x10) ? 1 : 0);
    }
    pf_memcpy(out, &found, sizeof found);
    out->path_len = len;
  }
}

int32_t pf_find_entry(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path) {
  if (!out || !vol || !path || path->head == path->tail) return PF_E_ARG;
  return pf_walk_path(out, vol, path, 0, 0, nullptr);
}

int32_t pf_find_parent(PF_DIRENT* out, PF_VOLUME* vol, const PF_STR* path, PF_STR* last) {
  if (!out || !vol || !path || path->head == path->tail) return PF_E_ARG;
  return pf_walk_path(out, vol, path, 0, 1, last);
}

// ---- free slots ----

namespace {

pf_wchar up(pf_wchar u) {
  if (u >= u'a' && u <= u'z') return static_cast<pf_wchar>(u - u'a' + u'A');
  if (u >= 0xFF41 && u <= 0xFF5A) return static_cast<pf_wchar>(u - 0xFF41 + 0xFF21);
  return u;
}

// Whether a long-name entry's 13 units agree with the name at their place (and, on the entry
// that ends the name, with its length).
bool lfn_chunk_matches(const uint8_t* e, const PF_PATTERN* name) {
  static constexpr uint8_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const uint32_t o = e[0] & 0x3F;
  if (o == 0 || o > 20) return false;
  const uint32_t base = 13 * (o - 1);
  for (uint32_t k = 0; k < 13; ++k) {
    const pf_wchar u = get_le16(e + at[k]);
    const uint32_t i = base + k;
    if (u == 0) return (e[0] & 0x40) ? i == name->len : false;
    if (i >= name->len || up(u) != name->text[i]) return false;
  }
  return (e[0] & 0x40) ? base + 13 == name->len : true;
}

// The packed 11-byte form of a name that can itself be a short name, upper-cased.
bool short_form(const PF_PATTERN* name, uint8_t out[11]) {
  uint32_t dot = name->len;
  for (uint32_t k = 0; k < name->len; ++k) {
    const pf_wchar u = name->text[k];
    if (u >= 0x80 || u == u' ') return false;
    if (u == u'.') {
      if (dot != name->len || k == 0) return false;
      dot = k;
    } else if (!pf_char_ok(u, 1)) {
      return false;
    }
  }
  const uint32_t ext = dot < name->len ? name->len - dot - 1 : 0;
  if (dot == 0 || dot > 8 || ext > 3 || (dot < name->len && ext == 0)) return false;
  for (uint32_t k = 0; k < 11; ++k) out[k] = ' ';
  for (uint32_t k = 0; k < dot; ++k) out[k] = static_cast<uint8_t>(name->text[k]);
  for (uint32_t k = 0; k < ext; ++k) out[8 + k] = static_cast<uint8_t>(name->text[dot + 1 + k]);
  return true;
}

}  // namespace

int32_t pf_find_free_slots(PF_DIRENT* out, uint32_t n, PF_VOLUME* vol, uint32_t dir_start,
                           uint32_t sectors[2], const PF_PATTERN* name, uint32_t mask,
                           uint32_t* index) {
  if (n < 1 || n > 21 || !vol || !out) return PF_E_ARG;
  if (name && name->len == 0) return PF_E_ARG;
  sectors[0] = sectors[1] = PF_NO_SECTOR;
  // In a big directory a name the filter does not hold, or one its places answer, needs no
  // test: the run is looked for from the first place that may be free.
  BigDir* b = big_of(vol, dir_start);
  if (b && name && surely_absent(b, name)) {
    name = nullptr;
  } else if (b && name && b->names && !b->pending && !name->wild && !name->star_dot) {
    const int32_t lrc = pf_dir_lookup(vol, dir_start, out, 0, name, mask, nullptr, nullptr);
    if (lrc == PF_OK) return PF_E_EXISTS;
    if (lrc != PF_E_NOTFOUND) return lrc;
    name = nullptr;
  }
  const uint32_t from = b && !name ? b->free_from : 0;
  PF_DIR_CURSOR cur;
  int32_t rc = pf_dir_init(&cur, vol, dir_start, 0);
  if (rc == PF_OK && from) {
    cur.pair = b->free_place;
    rc = pf_dir_seek(&cur, from, 0);
  }
  if (rc == PF_E_RANGE) rc = pf_dir_seek(&cur, from, 1);
  if (rc == PF_E_RANGE) return PF_E_DIRFULL;
  if (rc) return rc;
  uint32_t run = 0;
  uint32_t run_sectors[3] = {PF_NO_SECTOR, PF_NO_SECTOR, PF_NO_SECTOR};
  uint32_t nsec = 0;
  bool have = false;
  uint32_t slot_index = 0, slot_sector = 0;
  uint16_t slot_offset = 0;
  PF_DIRENT probe;
  pf_lfn_clear(&probe);
  // The quick name test: a plain name (no wildcard) and, when it can be one, its packed short
  // form.
  const bool quick = name && !name->wild && !name->star_dot;
  bool skip = false;
  uint8_t packed[11];
  const bool sfn_ok = quick && short_form(name, packed);
  uint32_t used = 0, first_used = PF_DIR_NOINDEX, first_free = PF_DIR_NOINDEX;
  PF_PAIR free_place{};
  for (;;) {
    const uint8_t* e = cur.entry;
    const bool free_entry = e[0] == 0 || e[0] == 0xE5;
    if (free_entry) {
      if (first_free == PF_DIR_NOINDEX) {
        first_free = cur.index;
        free_place = cur.pair;
      }
    } else {
      if (first_used == PF_DIR_NOINDEX && e[0] != '.') first_used = cur.index;
      ++used;
    }
    if (have && e[0] == 0) break;
    if (!have) {
      if (free_entry) {
        if (run == 0) nsec = 0;
        if (nsec == 0 || run_sectors[nsec - 1] != cur.sector) {
          if (nsec < 3) run_sectors[nsec++] = cur.sector;
        }
        if (++run == n) {
          have = true;
          slot_index = cur.index;
          slot_sector = cur.sector;
          slot_offset = cur.offset;
          if (!name) break;
        }
      } else {
        run = 0;
        nsec = 0;
      }
    }
    if (name && quick) {
      // Most entries differ from the new name in their first characters: they are dismissed
      // without assembling their names.
      if (e[0] == 0xE5 || e[0] == 0) {
        skip = false;
        pf_lfn_clear(&probe);
      } else if ((e[11] & 0x0F) == 0x0F) {
        if (!(e[0] & 0x40) && skip) {
          // the rest of a run already dismissed
        } else if (!lfn_chunk_matches(e, name)) {
          skip = true;
          pf_lfn_clear(&probe);
        } else {
          skip = false;
          pf_lfn_gather(&probe, e, 0);
        }
      } else {
        const bool lfn_candidate = !skip && probe.lfn_count;
        skip = false;
        bool hit = false;
        if (pf_attr_match(mask, e[11]) && !(e[11] & 0x08)) {
          if (lfn_candidate) {
            pf_dir_fill_entry(&cur, &probe);
            hit = probe.ordinal == 1 && probe.checksum == pf_sfn_checksum_raw(cur.entry) &&
                  pf_name_match(&probe, name);
          }
          if (!hit && sfn_ok) {
            // The stored name as it is, but for the stand-in for a leading 0xE5.
            const uint8_t first = e[0] == 0x05 ? 0xE5 : e[0];
            hit = first == packed[0] && pf_memcmp(e + 1, packed + 1, 10) == 0;
          }
        }
        pf_lfn_clear(&probe);
        // The existing entry is returned whole, with the long name the quick test skipped.
        if (hit) {
          const int32_t lrc = pf_dir_lookup(vol, dir_start, out, 0, name, mask, nullptr, nullptr);
          return lrc == PF_OK ? PF_E_EXISTS : lrc;
        }
      }
    } else if (name) {
      if (e[0] == 0xE5 || e[0] == 0) {
        pf_lfn_clear(&probe);
      } else if ((e[11] & 0x0F) == 0x0F) {
        pf_lfn_gather(&probe, e, 0);
      } else if (!pf_attr_match(mask, e[11])) {
        pf_lfn_clear(&probe);
      } else {
        if (e[11] & 0x08) pf_lfn_clear(&probe);
        pf_dir_fill_entry(&cur, &probe);
        if (probe.lfn_count &&
            (probe.ordinal != 1 || probe.checksum != pf_sfn_checksum_raw(cur.entry)))
          pf_lfn_clear(&probe);
        if (!probe.lfn_count && (probe.case_byte & 0x18)) pf_lfn_from_case(&probe);
        if (pf_name_match(&probe, name)) {
          pf_memcpy(out, &probe, sizeof probe);
          return PF_E_EXISTS;
        }
        pf_lfn_clear(&probe);
      }
    }
    rc = pf_dir_next(&cur, have ? 0 : 1);
    if (rc == PF_E_RANGE) {
      if (have) break;
      return PF_E_DIRFULL;
    }
    if (rc) return rc;
  }
  // What the walk learnt: where free entries begin; from the start, where entries in use begin;
  // and whether the directory is big enough to keep its hints.
  const uint32_t run_first = slot_index - (n - 1);
  if (b) {
    b->free_from = first_free;
    b->free_place = free_place;
  } else if (from == 0 && used >= kBigEntries) {
    b = &big_take(vol, dir_start, first_used < run_first ? first_used : run_first, first_free);
    b->free_place = free_place;
  }
  if (b) {
    if (name && from == 0 && (!b->names || b->pending)) {
      // The walk went to the end: the names of the directory go into the filter once.
      rc = fill_names(*b, vol, dir_start, false);
      if (rc) return rc;
    }
    if (run_first < b->live_from) b->live_from = run_first;
    b->pending = true;
    b->run_sector = slot_sector;
    b->run_offset = slot_offset;
    b->run_first = run_first;
    cluster_note(*b, cur.pair);
  }
  // The sectors of the run before the slot's own, for the writer of the long-name entries.
  uint32_t k = 0;
  for (uint32_t i = 0; i < nsec && k < 2; ++i)
    if (run_sectors[i] != slot_sector) sectors[k++] = run_sectors[i];
  // Newest first: the writer walks backwards from the slot.
  if (k == 2) {
    const uint32_t t = sectors[0];
    sectors[0] = sectors[1];
    sectors[1] = t;
  }
  out->vol = vol;
  out->sector = slot_sector;
  out->offset = slot_offset;
  if (index) *index = slot_index;
  return PF_OK;
}

void pf_dir_hint_added(PF_VOLUME* vol, uint32_t dir_start, const PF_DIRENT* rec) {
  BigDir* b = big_of(vol, dir_start);
  if (!b) return;
  b->pending = false;
  const uint32_t parts = (rec->case_byte & 0x18) ? 0 : rec->lfn_count;
  uint32_t first;
  if (rec->sector == b->run_sector && rec->offset == b->run_offset) {
    first = b->run_first;
    b->run_sector = PF_NO_SECTOR;
  } else if (rec->sector == b->found_sector && rec->offset == b->found_offset &&
             b->found_index >= parts) {
    // A new name over the entry just found (a rename in its place).
    first = b->found_index - parts;
  } else {
    // An entry the hints cannot place: the filter keeps its names, the next walk fills the
    // places again.
    b->names = false;
    each_name(rec, [&](uint32_t h) { filter_add(*b, h); });
    return;
  }
  entry_add(*b, rec, first);
}

void pf_dir_hint_freed(const PF_DIRENT* rec) {
  const uint32_t parts = (rec->case_byte & 0x18) ? 0 : rec->lfn_count;
  const bool placed = rec->sector == last_found_sector && rec->offset == last_found_offset;
  for (BigDir& d : bigs) {
    if (!d.vol || d.vol != rec->vol) continue;
    if (rec->attr & 0x10) {
      // A directory goes: its clusters may come back as another one's.
      pf_dir_hints_forget(rec->vol);
      return;
    }
    if (rec->sector == d.found_sector && rec->offset == d.found_offset && d.found_index >= parts) {
      const uint32_t first = d.found_index - parts;
      each_name(rec, [&](uint32_t h) { place_remove(d, h, first); });
      if (first < d.free_from) d.free_from = first;
      return;
    }
  }
  // An entry found in a directory without hints is none of theirs; of any other, no directory
  // knows where free entries begin any more.
  if (placed) return;
  for (BigDir& d : bigs)
    if (d.vol == rec->vol) d.free_from = 0;
}

void pf_dir_hints_forget(PF_VOLUME* vol) {
  for (BigDir& d : bigs)
    if (d.vol == vol) d.vol = nullptr;
}

// ---- open directories ----

PF_DNODE* pf_find_open_dir(const PF_DIRENT* ent) {
  if (!ent || !ent->vol) return nullptr;
  for (PF_DNODE& d : ent->vol->dnodes) {
    if ((d.flags & 1) && d.ent.vol == ent->vol && d.ent.sector == ent->sector &&
        d.ent.offset == ent->offset)
      return &d;
  }
  return nullptr;
}

void pf_dir_reset(PF_VOLUME* vol) {
  pf_dir_hints_forget(vol);
  for (PF_DNODE& d : vol->dnodes) d.flags = 0, d.refs = 0;
  for (PF_DIR_HANDLE& h : vol->dir_handles) h.flags = 0, h.dnode = nullptr;
  vol->open_dirs = 0;
}
