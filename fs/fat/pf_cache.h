// The FAT library's sector cache: the FAT and data page rings of a volume.
// Everything here runs in the file-system server task and takes no locks.
#pragma once
#include <cstdint>

#include "pf_volume.h"

// ---- sector cache ----
void pf_cache_layout(PF_VOLUME* vol, PF_BUF* bufs, uint8_t* mem, uint16_t fat_units,
                     uint16_t data_units);
void pf_cache_set_fat_size(PF_VOLUME* vol, uint32_t s);
void pf_cache_set_data_size(PF_VOLUME* vol, uint32_t s);
int32_t pf_cache_init(PF_VOLUME* vol);
int32_t pf_get_page(PF_VOLUME* vol, uint16_t ring, uint32_t sector, PF_BUF** page, int* found);
int32_t pf_fat_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
int32_t pf_data_get_page(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
// Bytes of memory behind a page (what a scratch user may fill).
uint32_t pf_page_capacity(const PF_VOLUME* vol, const PF_BUF* page);
int32_t pf_fat_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page);
int32_t pf_data_fetch(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
int32_t pf_data_fetch_owned(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
int32_t pf_data_fetch_for_write(PF_VOLUME* vol, uint32_t sector, PF_BUF** page, int owner_flag);
void pf_page_dirty(PF_VOLUME* vol, PF_BUF* page, uint32_t n);
int32_t pf_fat_page_done(PF_VOLUME* vol, PF_BUF* page);
int32_t pf_data_page_done(PF_VOLUME* vol, PF_BUF* page, int owner_flag);
int32_t pf_page_write_back(PF_VOLUME* vol, PF_BUF* page);
void pf_page_release(PF_BUF** ring, PF_BUF* page);
void pf_fat_release(PF_VOLUME* vol, PF_BUF* page);
void pf_data_release(PF_VOLUME* vol, PF_BUF* page);
int32_t pf_cache_flush_fat(PF_VOLUME* vol);
int32_t pf_cache_flush_data(PF_VOLUME* vol);
int32_t pf_cache_flush(PF_VOLUME* vol);
int32_t pf_cache_flush_owner(PF_VOLUME* vol, const void* owner);
int32_t pf_cache_write_through_on(PF_VOLUME* vol);
void pf_cache_write_through_off(PF_VOLUME* vol);
void pf_cache_invalidate(PF_VOLUME* vol);
// Every page released, the places known in chains kept: for a cache just written back, whose
// medium holds what the library made of it.
void pf_cache_drop_pages(PF_VOLUME* vol);
PF_BUF* pf_data_find(PF_VOLUME* vol, uint32_t sector);
// Copies bytes of a sector that the most recently used data page holds; 0 when it holds none.
int pf_data_peek(PF_VOLUME* vol, uint32_t sector, uint32_t offset, void* out, uint32_t len);
int32_t pf_fat_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector);
int32_t pf_data_write_sector(PF_VOLUME* vol, const void* mem, uint32_t sector);
int32_t pf_read_direct(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t count,
                       uint32_t* done);
int32_t pf_write_direct(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t count,
                        uint32_t* done);
int32_t pf_fat_read_bytes(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len);
int32_t pf_fat_write_bytes(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len);
int32_t pf_data_read_part(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t offset,
                          uint32_t len, uint32_t* done, int owner_flag);
int32_t pf_data_write_part(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t offset,
                           uint32_t len, uint32_t* done, int owner_flag, int partial);
int32_t pf_data_read(PF_VOLUME* vol, void* mem, uint32_t sector, uint32_t bytes,
                     uint32_t* done, int owner_flag);
int32_t pf_data_write(PF_VOLUME* vol, const void* mem, uint32_t sector, uint32_t bytes,
                      uint32_t* done, int owner_flag, int partial);
void pf_cache_stats(PF_VOLUME* vol, uint32_t* fat_read, uint32_t* fat_written,
                    uint32_t* data_read, uint32_t* data_written);
void pf_cache_stats_reset(PF_VOLUME* vol);
