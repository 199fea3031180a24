// The FAT library's FAT entries and cluster chains.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_volume.h"

// ---- FAT entries and cluster chains ----
uint32_t pf_fat_bad_value(const PF_VOLUME* vol);
uint32_t pf_fat_eoc_min(const PF_VOLUME* vol);
uint32_t pf_fat_eoc_value(const PF_VOLUME* vol);
uint32_t pf_fat_mask(const PF_VOLUME* vol);
int32_t pf_fat_load_sector(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, uint32_t* held);
void pf_fatbuf_init(PF_FATBUF* buf, uint32_t mode);
int32_t pf_fat_load(PF_VOLUME* vol, PF_FATBUF* buf, uint32_t cluster);
int32_t pf_fat_get(PF_VOLUME* vol, uint32_t cluster, uint32_t* value, PF_FATBUF* buf);
int32_t pf_fat_put(PF_VOLUME* vol, uint32_t cluster, uint32_t value, PF_FATBUF* buf);
int32_t pf_fatbuf_flush(PF_VOLUME* vol, PF_FATBUF* buf);
// The clean bit of FAT[1]: cleared while a move has two entries on the card or a delete has
// dropped an entry but not yet freed its chain, so that the next
// mount knows to settle them (pf_moves_settle); setting it writes the cache back.
int32_t pf_fat_clean(PF_VOLUME* vol, int* clean);
int32_t pf_fat_set_clean(PF_VOLUME* vol, int clean);
// Sets the clean bit again after a step that cleared it, unless a failed settling left the
// volume to the next mount.
int32_t pf_fat_reclean(PF_VOLUME* vol);

void pf_pair_clear(PF_PAIR* p);
void pf_chain_init(PF_CHAIN* ch, PF_PAIR* pair, PF_VOLUME* vol, uint32_t* start);
void pf_chain_reset(PF_CHAIN* ch, uint32_t* start);
void pf_chain_bind(PF_CHAIN* ch, PF_PAIR* pair);
void pf_chain_remember(PF_CHAIN* ch, const PF_PAIR* pair);
// Clusters from `index` on were freed: what the cursor knew about them is forgotten.
void pf_chain_forget_from(PF_CHAIN* ch, uint32_t index);
// Forgets every known place in the volume's chains (a chain was freed, cut or edited).
void pf_chain_hints_clear(PF_VOLUME* vol);
// Learns that the chain starting at `start` now ends with `cluster` at `index` (clusters added
// at a chain's end keep every place known in it true).
void pf_chain_hint_end(PF_VOLUME* vol, uint32_t start, uint32_t index, uint32_t cluster);
int32_t pf_chain_next(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t* next, PF_FATBUF* buf);
int32_t pf_chain_set(PF_CHAIN* ch, uint32_t c, uint32_t i, uint32_t value, int update,
                     PF_FATBUF* buf);
int32_t pf_chain_walk(PF_CHAIN* ch, uint32_t target, int mode, uint32_t extra,
                      uint32_t* first_new, uint32_t* out);
int32_t pf_chain_map(PF_CHAIN* ch, uint32_t s, int mode, uint32_t bytes, uint32_t* sector,
                     uint32_t* count, uint32_t* fresh);
int32_t pf_chain_sector(PF_CHAIN* ch, uint32_t s, int extend, uint32_t* sector,
                        uint32_t* fresh);
int32_t pf_chain_sector_alloc(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector,
                              uint32_t* count);
int32_t pf_chain_run(PF_CHAIN* ch, uint32_t s, uint32_t bytes, uint32_t* sector, uint32_t* nsec);
int32_t pf_chain_count(PF_CHAIN* ch, uint32_t bytes, uint32_t* n);
int32_t pf_chain_length(PF_CHAIN* ch, uint32_t* n);
int32_t pf_chain_advance(PF_CHAIN* ch, uint32_t a, uint32_t b, uint32_t* last, uint32_t* next);
int32_t pf_chain_free(PF_CHAIN* ch, uint32_t first, uint32_t index, uint32_t bytes);
// `tail`: a cluster whose entry is to point at the run (0: none), written to the card with it.
int32_t pf_cluster_alloc(PF_CHAIN* ch, uint32_t n, uint32_t x, uint32_t* first, uint32_t* last,
                         uint32_t tail = 0);
int32_t pf_alloc_bytes(PF_CHAIN* ch, uint32_t bytes, uint32_t* first, uint32_t* last,
                       uint32_t* got);
// Clusters no entry owns, as a cut between a delete's two steps leaves them: `owned` holds a bit
// for every cluster (cluster 0 first); marking sets the bits of the chain from `start`, and
// reclaiming frees every allocated cluster whose bit is clear, bad clusters kept, the free
// count and FSInfo following.
int32_t pf_chain_mark_owned(PF_VOLUME* vol, uint32_t start, uint8_t* owned);
int32_t pf_chain_reclaim(PF_VOLUME* vol, const uint8_t* owned);
int32_t pf_search_free(PF_VOLUME* vol, uint32_t start, uint32_t end, uint32_t n, uint32_t* first,
                       uint32_t* last);
int32_t pf_chain_find_prev(PF_VOLUME* vol, uint32_t c, uint32_t v, uint32_t* out);
int32_t pf_prev_sector(uint32_t* out, PF_VOLUME* vol, uint32_t s);
int32_t pf_clink_lookup(PF_CHAIN* ch, uint32_t index, uint32_t* out, int* found);
int32_t pf_free_count(PF_VOLUME* vol, uint32_t* out);
// True only when the FAT itself has no free cluster (a cached count of 0 is checked).
bool pf_known_full(PF_VOLUME* vol);
int32_t pf_fsinfo_update(PF_VOLUME* vol);
// Writes the FSInfo count when the FAT changed since it was last written.
int32_t pf_fsinfo_flush(PF_VOLUME* vol);
int32_t pf_read_fat_entries(uint32_t handle, uint32_t start, uint32_t count, int32_t* values,
                            uint32_t* done);
int32_t pf_find_free_run(uint32_t handle, uint32_t start, uint32_t count, uint32_t* first,
                         uint32_t* length);
