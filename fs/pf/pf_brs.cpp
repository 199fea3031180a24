// The file system's module of the object browser: a snapshot of the FAT library for the host
// debugger, the mounted volumes with their open files and folders.
//
// The dump (little-endian words; the host program tools/dbghost.py reads it):
//   header   "PFSD", version 1, the library's state word, volumes in the dump, 1 when records
//            were left out for want of room
//   volume   letter, FAT width in bits, volume flags, bytes per sector, sectors per cluster, clusters,
//            free clusters, open files, open folders, 12 bytes of label, records in it
//   record   kind (1 file, 2 folder), handles or references, size, first cluster, attributes,
//            16 bytes of short name, 12 bytes of the last write's date as "YYYY/MM/DD"
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "dbg_agent.h"
#include "pf_base.h"
#include "pf_server.h"
#include "pf_volume.h"
#include "sys_heap.h"
#include "system.h"

namespace {

constexpr uint32_t DUMP_SIZE = 3604;
constexpr uint32_t DUMP_MAGIC = 0x44534650;  // "PFSD"
constexpr size_t HEADER_BYTES = 20;
constexpr size_t VOLUME_BYTES = 9 * 4 + 12 + 4;
constexpr size_t RECORD_BYTES = 5 * 4 + 16 + 12;

struct PfBrs {
  brs_module mod;
  uint8_t* state;  // the information record: the library's state word, refreshed at each look
} pf_brs;
FW_BSS(pf_brs);

// The information record lives in the chip's memory, where the host can read it; it is taken
// at the first look when the system's heap was not yet there at registration.
void refresh_state() {
  if (!pf_brs.state && sys_heap_ready()) {
    pf_brs.state = static_cast<uint8_t*>(sys_heap_alloc(4));
    if (pf_brs.state) pf_brs.mod.info_addr = dram_phys(pf_brs.state);
  }
  if (pf_brs.state) put_le32(pf_brs.state, pf_lib.flags);
}

void nothing() {}

void enable(brs_module& m) { m.dump_size = DUMP_SIZE; }

int query() {
  refresh_state();
  return pf_brs.state && (get_le32(pf_brs.state) & 1) ? 1 : 0;
}

// Writes bytes into the dump while they fit.
struct Cursor {
  std::span<uint8_t> out;
  size_t at = 0;
  uint8_t* take(size_t n) {
    if (out.size() - at < n) return nullptr;
    uint8_t* p = out.data() + at;
    at += n;
    return p;
  }
};

// The packed FAT date as "YYYY/MM/DD".
void date_text(uint16_t d, uint8_t out[12]) {
  char text[16];
  std::snprintf(text, sizeof text, "%04u/%02u/%02u", 1980u + (d >> 9), (d >> 5) & 15u, d & 31u);
  std::memset(out, 0, 12);
  std::memcpy(out, text, std::min<size_t>(std::strlen(text), 11));
}

bool put_record(Cursor& c, uint32_t kind, uint32_t users, const PF_DIRENT& e) {
  uint8_t* p = c.take(RECORD_BYTES);
  if (!p) return false;
  put_le32(p, kind);
  put_le32(p + 4, users);
  put_le32(p + 8, e.size);
  put_le32(p + 12, e.start_cluster);
  put_le32(p + 16, e.attr);
  std::memset(p + 20, 0, 16);
  std::memcpy(p + 20, e.short_name, strnlen(e.short_name, sizeof e.short_name - 1));
  date_text(e.wdate, p + 36);
  return true;
}

size_t fill(std::span<uint32_t> words) {
  refresh_state();
  Cursor c{std::span<uint8_t>(reinterpret_cast<uint8_t*>(words.data()),
                             std::min<size_t>(words.size_bytes(), DUMP_SIZE))};
  uint8_t* header = c.take(HEADER_BYTES);
  if (!header) return 0;
  uint32_t volumes = 0, short_of_room = 0;
  for (const PF_VOLUME& v : pf_lib.vol) {
    if (!(v.flags & PF_VOL_MOUNTED)) continue;
    uint8_t* p = c.take(VOLUME_BYTES);
    if (!p) {
      short_of_room = 1;
      break;
    }
    ++volumes;
    put_le32(p, v.letter);
    put_le32(p + 4, v.fat_type == PF_FAT12 ? 12u : v.fat_type == PF_FAT16 ? 16u : 32u);
    put_le32(p + 8, v.flags);
    put_le32(p + 12, v.bytes_per_sector);
    put_le32(p + 16, v.sectors_per_cluster);
    put_le32(p + 20, v.clusters);
    put_le32(p + 24, v.free_count);
    put_le32(p + 28, v.open_files);
    put_le32(p + 32, v.open_dirs);
    std::memcpy(p + 36, v.label, 12);
    uint32_t records = 0;
    for (const PF_FNODE& f : v.fnodes) {
      if ((f.flags & 3) != 3) continue;
      if (!put_record(c, 1, f.handles, f.ent)) short_of_room = 1;
      else ++records;
    }
    for (const PF_DNODE& d : v.dnodes) {
      if ((d.flags & 0x40000003u) != 0x40000003u) continue;
      if (!put_record(c, 2, d.refs, d.ent)) short_of_room = 1;
      else ++records;
    }
    put_le32(p + 48, records);
  }
  put_le32(header, DUMP_MAGIC);
  put_le32(header + 4, 1);
  put_le32(header + 8, pf_lib.flags);
  put_le32(header + 12, volumes);
  put_le32(header + 16, short_of_room);
  return c.at;
}

}  // namespace

void pf_brs_register() {
  brs_module& m = pf_brs.mod;
  m = brs_module{};
  m.info_size = 4;
  m.disable = nothing;
  m.enable = enable;
  m.query = query;
  m.reset = nothing;
  m.fill = fill;
  if (pf_brs.state) m.info_addr = dram_phys(pf_brs.state);
  refresh_state();
  brs_register_module(3, &m);
}
