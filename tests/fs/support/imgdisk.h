// Test support: a block driver of the disk manager's interface over a host image file, with
// insertion, ejection, write protection, error injection and call counters; drive records with
// their cache memory; and the formatter's call sequence as a block driver's format operation runs
// it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fat_format.h"
#include "pdm.h"
#include "pf.h"

namespace fstest {

struct Fault {
  bool on_read = true;     // read or write
  uint32_t from = 0;       // 512-byte units
  uint32_t to = 0;         // exclusive
  int32_t code = 5;        // the driver's own error code
  int times = -1;          // how many transfers fail; -1 = every one
};

struct ImgDisk {
  int index = 0;
  PDM_DISK_TABLE table{};
  uint32_t handle = 0;
  std::string path;
  int fd = -1;
  uint16_t bps = 512;           // the disk's bytes per sector
  uint64_t bytes = 0;
  bool present = false;
  bool wp = false;
  uint32_t extra_media_flags = 0;
  uint32_t format_param = 0;
  std::vector<Fault> faults;
  // Power cut: after this many more sector writes, writes are acknowledged but not kept (-1: no
  // cut).
  int64_t persist_budget = -1;
  uint64_t lost_writes = 0;  // writes acknowledged after the cut and not kept
  // counters
  uint32_t inits = 0, mounts = 0, unmounts = 0, infos = 0, reads = 0, writes = 0;
  uint64_t units_read = 0, units_written = 0;

  // Opens the disk with the disk manager (handle set).
  int32_t open();
  // A card arrives: the image at `file`, seen with `sector_size`-byte sectors.
  void insert(const std::string& file, uint16_t sector_size = 512);
  void eject();
  ~ImgDisk();
};

// A new disk of the test driver (the driver word tells them apart).
ImgDisk* new_disk();
// Forgets every disk (with their files closed).
void reset_disks();
// Starts a test from nothing: disk manager, library state, disks.
void reset_all();

// A drive record with its cache memory.
struct Drive {
  PF_DRIVE rec{};
  PF_CACHE_CFG cfg{};
  std::vector<PF_BUF> bufs;
  std::vector<uint32_t> mem;  // 4-byte aligned page memory
  Drive(uint32_t part, char letter, uint16_t fat_units = 8, uint16_t data_units = 32,
        uint32_t fat_size = 2, uint32_t data_size = 4);
  PF_DRIVE* operator&() { return &rec; }
};

// The formatter's blocks in the order a block driver's format operation calls them, writing
// through the disk `d` (its 512-byte units): options, FAT size, checks, system area zeroed, MBR,
// boot sectors, FAT copies. The volume starts at `first` and takes `sectors`. Answers the
// formatter's first refusal or failure (negative), or 0.
int32_t format_disk(ImgDisk* d, uint32_t first, uint32_t sectors, const char* options,
                    FAT_FORMAT_PARAM* out = nullptr);

}  // namespace fstest
