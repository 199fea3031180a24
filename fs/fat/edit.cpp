// Cluster editing of closed files: inserting and deleting clusters, dividing a file in two and
// appending one file to another, by rewriting FAT links and directory entries. Links are changed
// in an order that a power cut between any two writes leaves lost clusters at worst, never a
// chain that runs into free clusters or into another chain.
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"

namespace {

int32_t (*dirext_hook)(int32_t drive, uint32_t cluster, uint32_t index);

int32_t recorded(PF_VOLUME* vol, int32_t rc) {
  if (rc) pf_record_error(vol, rc);
  return rc;
}

uint32_t cs_of(const PF_VOLUME* vol) { return uint32_t{vol->bytes_per_sector} << vol->cluster_shift; }
uint32_t clusters_for(const PF_VOLUME* vol, uint64_t bytes) {
  return static_cast<uint32_t>((bytes + cs_of(vol) - 1) / cs_of(vol));
}
uint32_t max_clusters(const PF_VOLUME* vol) { return 0xFFFFFFFFu / cs_of(vol) + 1; }

// One FAT link, written through to the medium before the next one. `grows`: the link only adds
// clusters after the end of a chain, so that every place known in a chain stays true.
int32_t link(PF_VOLUME* vol, uint32_t c, uint32_t v, bool grows = false) {
  if (!grows) pf_chain_hints_clear(vol);
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  int32_t rc = pf_fat_put(vol, c, v, &buf);
  if (rc == PF_OK) rc = pf_cache_flush_fat(vol);
  return rc;
}

int32_t read_link(PF_VOLUME* vol, uint32_t c, uint32_t* v) {
  PF_FATBUF buf;
  pf_fatbuf_init(&buf, 0);
  return pf_fat_get(vol, c, v, &buf);
}

// The entry written through to the medium.
int32_t entry_through(PF_DIRENT* e) {
  int32_t rc = pf_write_sfn(e, 0);
  if (rc == PF_OK) rc = pf_cache_flush(e->vol);
  return rc;
}

void stamp(PF_DIRENT* e) {
  uint16_t d = 0, t = 0;
  pf_clock_date(&d, &t);
  e->wdate = e->adate = d;
  e->wtime = t;
}

// The file named by `path`: a closed, writable plain file (or, when allowed, a directory).
int32_t find_file(const PF_STR* path, PF_VOLUME** vol, PF_DIRENT* e, bool dir_ok) {
  if (!path || path->head == path->tail) return PF_E_ARG;
  *vol = pf_volume_of_path(path);
  if (!*vol) return PF_E_NOTMOUNTED;
  int32_t rc = pf_check_write(*vol);
  if (rc == PF_OK) rc = pf_find_entry(e, *vol, path);
  if (rc) return rc;
  if (e->sector == PF_NO_SECTOR) return PF_E_ISDIR;
  if ((e->attr & 0x10) && !dir_ok) return PF_E_ISDIR;
  if (e->attr & 0x01) return PF_E_RDONLY;
  if (e->attr & 0x08) return PF_E_ARG;
  if (pf_file_is_open(e) || pf_find_open_dir(e)) return PF_E_OPEN;
  return PF_OK;
}

// The cluster at index i of a chain starting at `start` (PF_NO_SECTOR past its end).
int32_t cluster_at(PF_VOLUME* vol, uint32_t* start, uint32_t i, uint32_t* c) {
  PF_CHAIN ch;
  PF_PAIR pair;
  pf_chain_init(&ch, &pair, vol, start);
  uint32_t first_new = 0;
  return pf_chain_walk(&ch, i, 0, 0, &first_new, c);
}

// A chain of up to `n` new clusters, runs linked one after the other and ended by an end mark;
// the clusters got (0 with `rc` set when none could be had).
uint32_t alloc_run(PF_VOLUME* vol, uint32_t n, uint32_t* first, uint32_t* last, int32_t* rc) {
  uint32_t word = 0;
  PF_CHAIN tmp;
  PF_PAIR pair;
  pf_chain_init(&tmp, &pair, vol, &word);
  *first = *last = 0;
  uint32_t got = 0;
  *rc = PF_OK;
  while (got < n) {
    uint32_t f = 0, l = 0;
    *rc = pf_cluster_alloc(&tmp, n - got, 1, &f, &l);
    if (*rc || f == PF_NO_SECTOR) break;
    if (*first == 0) {
      *first = f;
    } else if ((*rc = link(vol, *last, f, true)) != PF_OK) {
      pf_chain_free(&tmp, f, PF_NO_SECTOR, 0xFFFFFFFFu);
      break;
    }
    *last = l;
    got += l - f + 1;
  }
  if (got && *rc) {
    pf_chain_free(&tmp, *first, PF_NO_SECTOR, 0xFFFFFFFFu);
    return 0;
  }
  if (got == 0 && *rc == PF_OK) *rc = PF_E_FULL;
  if (got && (*rc = pf_cache_flush_fat(vol)) != PF_OK) {
    pf_chain_free(&tmp, *first, PF_NO_SECTOR, 0xFFFFFFFFu);
    return 0;
  }
  return got;
}

int32_t free_chain(PF_VOLUME* vol, uint32_t first) {
  uint32_t word = 0;
  PF_CHAIN tmp;
  PF_PAIR pair;
  pf_chain_init(&tmp, &pair, vol, &word);
  int32_t rc = pf_chain_free(&tmp, first, PF_NO_SECTOR, 0xFFFFFFFFu);
  if (rc == PF_OK) rc = pf_cache_flush_fat(vol);
  return rc;
}

// The data of the first `n` clusters of the chain at `from` into the chain at `to`.
int32_t copy_clusters(PF_VOLUME* vol, uint32_t from, uint32_t to, uint32_t n) {
  uint8_t buf[4096];
  const uint32_t spc = 1u << vol->cluster_shift;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = vol->first_data_sector + ((from - 2) << vol->cluster_shift);
    const uint32_t d = vol->first_data_sector + ((to - 2) << vol->cluster_shift);
    for (uint32_t k = 0; k < spc; ++k) {
      uint32_t done = 0;
      if (int32_t rc = pf_read_direct(vol, buf, s + k, 1, &done)) return rc;
      if (int32_t rc = pf_write_direct(vol, buf, d + k, 1, &done)) return rc;
    }
    if (i + 1 == n) break;
    if (int32_t rc = read_link(vol, from, &from)) return rc;
    if (int32_t rc = read_link(vol, to, &to)) return rc;
  }
  return PF_OK;
}

}  // namespace

void pf_set_dirext_hook(int32_t (*hook)(int32_t drive, uint32_t cluster, uint32_t index)) {
  dirext_hook = hook;
}
void pf_clear_dirext_hook() { dirext_hook = nullptr; }

int32_t pf_cinsert_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  *out = 0;
  PF_VOLUME* vol = nullptr;
  PF_DIRENT e;
  int32_t rc = find_file(path, &vol, &e, true);
  if (rc) return recorded(vol, rc);
  const bool dir = e.attr & 0x10;
  if (dir && (vol->fat_type == PF_FAT12 || !dirext_hook)) return recorded(vol, PF_E_ISDIR);
  const uint32_t have = dir ? 1 : clusters_for(vol, e.size);
  if (b == 0 || (!dir && a > have) || (dir && a != 0)) return recorded(vol, PF_E_ARG);
  const uint32_t eoc = pf_fat_eoc_value(vol);
  // p: the cluster before the insertion point; q: what follows it.
  uint32_t p = 0, q = eoc;
  if (dir) {
    p = e.start_cluster;
    rc = read_link(vol, p, &q);
  } else if (a > 0) {
    rc = cluster_at(vol, &e.start_cluster, a - 1, &p);
    if (rc == PF_OK && p == PF_NO_SECTOR) rc = PF_E_CHAIN;
    if (rc == PF_OK) rc = read_link(vol, p, &q);
  } else if (e.start_cluster >= 2) {
    q = e.start_cluster;
  }
  if (rc) return recorded(vol, rc);
  if (!dir && uint64_t{have} + b > max_clusters(vol)) b = max_clusters(vol) - have;
  // Inside a file the clusters before the insertion point are copied into a new head that leads
  // into the run, so that one directory entry write switches the whole file. The head is taken
  // first: the run gets what is left.
  const bool middle = !dir && a > 0 && a < have;
  uint32_t head = 0, copy_last = 0;
  if (middle) {
    const uint32_t n = alloc_run(vol, a, &head, &copy_last, &rc);
    if (n == 0) return recorded(vol, rc);
    if (n < a) {
      free_chain(vol, head);
      return recorded(vol, PF_E_FULL);
    }
  }
  uint32_t first = 0, last = 0;
  const uint32_t got = alloc_run(vol, b, &first, &last, &rc);
  if (got == 0) {
    if (middle) free_chain(vol, head);
    return recorded(vol, rc);
  }
  if (!middle) head = first;
  // Every write below leaves the old file or the new one, and at worst lost clusters:
  // 1. The new run leads on to the rest of the chain; no file reaches it yet.
  const bool at_end = q >= pf_fat_eoc_min(vol);
  if (!at_end) rc = link(vol, last, q);
  // 2. The copied head leads into the run.
  bool joined = false;
  if (rc == PF_OK && middle) {
    rc = copy_clusters(vol, e.start_cluster, head, a);
    if (rc == PF_OK) rc = link(vol, copy_last, first);
    joined = rc == PF_OK;
    if (rc == PF_OK) rc = pf_cache_flush(vol);
  }
  if (rc) {
    // Each new chain is cut off before it is freed (else it stays lost).
    if (at_end || link(vol, last, eoc) == PF_OK) free_chain(vol, first);
    if (middle && (!joined || link(vol, copy_last, eoc) == PF_OK)) free_chain(vol, head);
    return recorded(vol, rc);
  }
  // 3. The file takes the run: the entry alone at the start or inside the file; at the end the
  //    link comes first, which leaves the old file with a chain longer than it until the size.
  const uint32_t old_start = e.start_cluster;
  if (dir || (a > 0 && !middle)) rc = link(vol, p, first, !dir && a == have);
  else e.start_cluster = head;
  if (rc == PF_OK && !dir) {
    const uint32_t cs = cs_of(vol);
    uint64_t size = uint64_t{e.size} + uint64_t{got} * cs;
    if (a == have && e.size % cs) size += cs - e.size % cs;
    e.size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    stamp(&e);
    rc = entry_through(&e);
  }
  if (!dir && !middle && a == have && rc == PF_OK) {
    // Clusters added at the end change no place known in the chain: its new end is one more,
    // so that the next reservation and the reopened stream start there, not at the file's
    // first cluster.
    pf_chain_hint_end(vol, e.start_cluster, have + got - 1, last);
  } else {
    pf_chain_hints_clear(vol);
  }
  // 4. The old head is given back: cut off from the rest first, so a cut leaves lost clusters.
  if (rc == PF_OK && middle) {
    rc = link(vol, p, eoc);
    if (rc == PF_OK) rc = free_chain(vol, old_start);
  }
  if (rc) return recorded(vol, rc);
  *out = got;
  if (dir) {
    stamp(&e);
    e.size = 0;
    rc = entry_through(&e);
    if (rc == PF_OK) {
      // The directory's entries after its first cluster moved on.
      pf_dir_hints_forget(vol);
      pf_cache_invalidate(vol);
      int l = vol->letter;
      l = (l >= 'a' && l <= 'z') ? l - 'a' : l - 'A';
      uint32_t n = 0;
      PF_CHAIN ch;
      PF_PAIR pp;
      pf_chain_init(&ch, &pp, vol, &e.start_cluster);
      pf_chain_length(&ch, &n);
      if (dirext_hook(l, e.start_cluster, n ? n - 1 : 0) < 0) rc = -1;
    }
  }
  return recorded(vol, rc);
}

int32_t pf_cdelete_core(const PF_STR* path, uint32_t a, uint32_t b, uint32_t* out) {
  if (!out) return recorded(nullptr, PF_E_ARG);
  *out = 0;
  PF_VOLUME* vol = nullptr;
  PF_DIRENT e;
  int32_t rc = find_file(path, &vol, &e, false);
  if (rc) return recorded(vol, rc);
  const uint32_t cs = cs_of(vol);
  const uint32_t have = clusters_for(vol, e.size);
  if (b == 0 || e.size == 0 || a >= have) return recorded(vol, PF_E_ARG);
  uint32_t p = 0, r = 0;
  if (a > 0) {
    rc = cluster_at(vol, &e.start_cluster, a - 1, &p);
    if (rc == PF_OK && p == PF_NO_SECTOR) rc = PF_E_CHAIN;
    if (rc == PF_OK) rc = read_link(vol, p, &r);
  } else {
    r = e.start_cluster;
  }
  if (rc == PF_OK && (r < 2 || r >= pf_fat_bad_value(vol))) rc = PF_E_CHAIN;
  if (rc) return recorded(vol, rc);
  const uint64_t rest = uint64_t{e.size} - uint64_t{a} * cs;
  const uint32_t bytes = static_cast<uint32_t>(rest < uint64_t{b} * cs ? rest : uint64_t{b} * cs);
  // L: the last removed cluster; s: what follows it.
  uint32_t word = e.start_cluster;
  PF_CHAIN ch;
  PF_PAIR pair;
  pf_chain_init(&ch, &pair, vol, &word);
  pair = PF_PAIR{a, r};  // where the removed run starts in the chain
  uint32_t last = 0, s = 0;
  rc = pf_chain_advance(&ch, r, bytes, &last, &s);
  if (rc) return recorded(vol, rc);
  const uint32_t eoc = pf_fat_eoc_value(vol);
  const bool s_end = s >= pf_fat_eoc_min(vol) || s == pf_fat_bad_value(vol);
  // The entry goes out before any link that shortens the file's chain, so that a cut leaves the
  // old file or the new one and at worst lost clusters, never a size beyond the chain:
  // - at the start the entry alone switches the file to what follows the run;
  // - at the end the smaller size comes first, which leaves a chain longer than the file until
  //   the cluster before the run is linked on past it;
  // - inside the file the clusters before the run are copied into a new head that leads on to
  //   what follows it, and the entry switches the file to that head. On a card with no room for
  //   the copy the links are changed in place, as a delete never failed for want of space.
  const bool at_end = bytes == rest;
  const uint32_t old_start = e.start_cluster;
  uint32_t head = 0, copy_last = 0;
  if (a > 0 && !at_end) {
    int32_t arc = PF_OK;
    const uint32_t n = alloc_run(vol, a, &head, &copy_last, &arc);
    if (n && n < a) free_chain(vol, head);
    if (n < a) head = 0;
    if (head) {
      rc = copy_clusters(vol, old_start, head, a);
      if (rc == PF_OK) rc = link(vol, copy_last, s);
      if (rc == PF_OK) rc = pf_cache_flush(vol);
      if (rc) {
        // The copy is cut off before it is freed (else it stays lost).
        if (link(vol, copy_last, eoc) == PF_OK) free_chain(vol, head);
        return recorded(vol, rc);
      }
    }
  }
  const bool in_place = a > 0 && !at_end && head == 0;
  // 1. In place only: the removed run ends in itself, the file skips it.
  if (in_place) {
    rc = link(vol, last, eoc);
    if (rc == PF_OK) rc = link(vol, p, s);
  }
  // 2. The entry: its new start and size.
  if (rc == PF_OK) {
    if (a == 0) e.start_cluster = s_end || at_end ? 0 : s;
    else if (head) e.start_cluster = head;
    e.size -= bytes;
    stamp(&e);
    rc = entry_through(&e);
  }
  pf_chain_hints_clear(vol);
  // 3. The chain that is left no longer reaches the run: the run, now lost, ends in itself. At
  //    the end, clusters past the old size (a reservation, or runs a write cut by a power loss
  //    linked on before the size followed them) go with the run: past the new end nothing can
  //    reach them, and a chain longer than its file is damage to a file-system check.
  if (rc == PF_OK && at_end && a > 0) rc = link(vol, p, eoc);
  if (rc == PF_OK && !in_place && !s_end && !at_end) rc = link(vol, last, eoc);
  // 4. Only then are the run (and a replaced head) freed.
  if (rc == PF_OK) rc = free_chain(vol, head ? old_start : r);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  if (rc) return recorded(vol, rc);
  *out = clusters_for(vol, bytes);
  return PF_OK;
}

int32_t pf_divide_core(const PF_STR* path1, const PF_STR* path2, uint32_t n) {
  if (!path1 || !path2 || path2->head == path2->tail) return recorded(nullptr, PF_E_ARG);
  PF_VOLUME* vol = nullptr;
  PF_DIRENT e1;
  int32_t rc = find_file(path1, &vol, &e1, false);
  if (rc) return recorded(vol, rc);
  if (pf_path_after_drive(path2) != path2->head && pf_volume_of_path(path2) != vol)
    return recorded(vol, PF_E_OTHERVOL);
  if (e1.size == 0 || n > e1.size) return recorded(vol, PF_E_ARG);
  if (vol->open_files >= PF_FILES) return recorded(vol, PF_E_NORECORD);
  // The second file, new and empty.
  PF_HANDLE* h = nullptr;
  rc = pf_open_core(path2, 0x19, &h);
  if (rc) return recorded(vol, rc == PF_E_ISDIR ? PF_E_BADPATH : rc);
  PF_DIRENT e2 = h->fnode->ent;
  pf_close_core(h);
  const PF_DIRENT before = e1;
  const uint32_t cs = cs_of(vol);
  const uint32_t eoc = pf_fat_eoc_value(vol);
  uint32_t second_start = 0, second_size = 0;
  uint32_t L = 0, N = 0, C = 0;
  bool linked = false;
  if (n == 0) {
    second_start = e1.start_cluster;
    second_size = e1.size;
  } else {
    uint32_t word = e1.start_cluster;
    PF_CHAIN ch;
    PF_PAIR pair;
    pf_chain_init(&ch, &pair, vol, &word);
    rc = pf_chain_advance(&ch, e1.start_cluster, n, &L, &N);
    const bool n_end = N >= pf_fat_eoc_min(vol) || N == pf_fat_bad_value(vol);
    if (rc == PF_OK && n == e1.size) {
      // Clusters beyond the size go to the second file, which starts empty.
      second_start = n_end ? 0 : N;
      second_size = 0;
    } else if (rc == PF_OK && n % cs != 0) {
      // The boundary cluster is copied: each file has its own, never one shared.
      uint32_t w2 = 0;
      PF_CHAIN tmp;
      PF_PAIR p2;
      pf_chain_init(&tmp, &p2, vol, &w2);
      uint32_t f = 0, l = 0;
      rc = pf_cluster_alloc(&tmp, 1, 1, &f, &l);
      if (rc == PF_OK && f == PF_NO_SECTOR) rc = PF_E_FULL;
      if (rc == PF_OK) {
        C = f;
        if (!n_end) rc = link(vol, C, N);
      }
      if (rc == PF_OK) {
        PF_BUF* page = nullptr;
        rc = pf_data_get_page(vol, PF_NO_SECTOR, &page);
        if (rc == PF_OK) {
          const uint32_t per = pf_page_capacity(vol, page) >> vol->sector_shift;
          const uint32_t from = vol->first_data_sector + ((L - 2) << vol->cluster_shift);
          const uint32_t to = vol->first_data_sector + ((C - 2) << vol->cluster_shift);
          for (uint32_t k = 0; rc == PF_OK && k < vol->sectors_per_cluster; k += per) {
            const uint32_t cnt = vol->sectors_per_cluster - k < per ? vol->sectors_per_cluster - k : per;
            uint32_t done = 0;
            rc = pf_read_direct(vol, page->mem, from + k, cnt, &done);
            if (rc == PF_OK && done < cnt) rc = PF_E_IO;
            if (rc == PF_OK) rc = pf_write_direct(vol, page->mem, to + k, cnt, &done);
            if (rc == PF_OK && done < cnt) rc = PF_E_IO;
          }
          pf_data_release(vol, page);
        }
      }
      second_start = C;
      second_size = e1.size - n + n % cs;
    } else if (rc == PF_OK) {
      second_start = n_end ? 0 : N;
      second_size = e1.size - n;
    }
  }
  // The first file's smaller size goes out before the link that shortens its chain: a cut between
  // leaves a chain longer than the file (clusters a check frees), never a file longer than its
  // chain.
  if (rc == PF_OK) {
    e1.size = n;
    if (n == 0) e1.start_cluster = 0;
    stamp(&e1);
    rc = entry_through(&e1);
  }
  if (rc == PF_OK && n != 0) {
    rc = link(vol, L, eoc);
    linked = rc == PF_OK;
  }
  if (rc == PF_OK) {
    e2.start_cluster = second_start;
    e2.size = second_size;
    e2.wdate = e1.wdate;
    e2.wtime = e1.wtime;
    e2.adate = e1.adate;
    e2.attr = e1.attr;
    rc = entry_through(&e2);
  }
  if (rc) {
    // Everything as it was: the first file whole, no second file.
    if (linked && N) link(vol, L, N);
    if (C) {
      uint32_t w = C;
      PF_CHAIN tmp;
      PF_PAIR p2;
      pf_chain_init(&tmp, &p2, vol, &w);
      link(vol, C, eoc);
      pf_chain_free(&tmp, C, PF_NO_SECTOR, 0xFFFFFFFFu);
    }
    PF_DIRENT old = before;
    pf_write_sfn(&old, 0);
    e2.start_cluster = 0;
    e2.size = 0;
    pf_remove_entry(&e2);
    pf_cache_flush(vol);
    return recorded(vol, rc);
  }
  return recorded(vol, pf_cache_flush(vol));
}

int32_t pf_combine_core(const PF_STR* path1, const PF_STR* path2) {
  PF_VOLUME* vol = nullptr;
  PF_VOLUME* vol2 = nullptr;
  PF_DIRENT e1, e2;
  int32_t rc = find_file(path1, &vol, &e1, false);
  if (rc) return recorded(vol, rc);
  rc = find_file(path2, &vol2, &e2, false);
  if (rc) return recorded(vol2, rc);
  if (vol != vol2 || (e1.sector == e2.sector && e1.offset == e2.offset))
    return recorded(vol, PF_E_ARG);
  const uint32_t cs = cs_of(vol);
  const uint64_t used1 = uint64_t{clusters_for(vol, e1.size)} * cs;
  if (used1 + e2.size > 0xFFFFFFFFu) return recorded(vol, PF_E_TOOBIG);
  const uint32_t eoc = pf_fat_eoc_value(vol);
  // The first file's unused clusters go; its last data cluster ends the chain.
  uint32_t L = 0;
  if (e1.size) {
    uint32_t w = e1.start_cluster, next = 0;
    PF_CHAIN ch;
    PF_PAIR pair;
    pf_chain_init(&ch, &pair, vol, &w);
    rc = pf_chain_advance(&ch, e1.start_cluster, e1.size, &L, &next);
    if (rc == PF_OK && next >= 2 && next < pf_fat_eoc_min(vol)) {
      rc = link(vol, L, eoc);
      if (rc == PF_OK) rc = pf_chain_free(&ch, next, PF_NO_SECTOR, 0xFFFFFFFFu);
    }
  } else if (e1.start_cluster >= 2) {
    const uint32_t unused = e1.start_cluster;
    e1.start_cluster = 0;
    rc = entry_through(&e1);
    uint32_t w = unused;
    PF_CHAIN ch;
    PF_PAIR pair;
    pf_chain_init(&ch, &pair, vol, &w);
    if (rc == PF_OK) rc = pf_chain_free(&ch, unused, PF_NO_SECTOR, 0xFFFFFFFFu);
  }
  if (rc) return recorded(vol, rc);
  // The second file's clusters beyond what a file can hold are cut from its end.
  const uint32_t second = e2.start_cluster;
  if (second >= 2) {
    uint32_t w = second, total = 0;
    PF_CHAIN ch;
    PF_PAIR pair;
    pf_chain_init(&ch, &pair, vol, &w);
    rc = pf_chain_length(&ch, &total);
    const uint64_t room = max_clusters(vol) - clusters_for(vol, e1.size);
    if (rc == PF_OK && total > room) {
      uint32_t keep = 0;
      rc = cluster_at(vol, &w, static_cast<uint32_t>(room) - 1, &keep);
      uint32_t cut = 0;
      if (rc == PF_OK) rc = read_link(vol, keep, &cut);
      if (rc == PF_OK) rc = link(vol, keep, eoc);
      if (rc == PF_OK) rc = pf_chain_free(&ch, cut, PF_NO_SECTOR, 0xFFFFFFFFu);
    }
  }
  if (rc) return recorded(vol, rc);
  // The second name goes before its clusters join the first file: a cut leaves them lost.
  PF_DIR_CURSOR at;
  pf_dir_at(&at, vol, e2.sector, e2.offset);
  rc = pf_delete_entry(&e2, &at);
  if (rc == PF_OK) rc = pf_cache_flush(vol);
  if (rc == PF_OK && second >= 2) {
    if (e1.start_cluster >= 2)
      rc = link(vol, L, second);
    else
      e1.start_cluster = second;
  }
  if (rc) {
    pf_write_entry(&e2, nullptr, 0);
    pf_dir_hints_forget(vol);
    if (L) link(vol, L, eoc);
    pf_cache_flush(vol);
    return recorded(vol, rc);
  }
  e1.size = static_cast<uint32_t>(used1 + e2.size);
  stamp(&e1);
  rc = entry_through(&e1);
  return recorded(vol, rc);
}
