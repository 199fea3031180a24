// The SD block drivers' file-system face ("sdfs2"): transfers, disk information and format.
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "bootparam.h"
#include "fat_format.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "sdfs_priv.h"
#include "sdmmc.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

using namespace sdfs_impl;

// ==== the file-system face ====

int32_t sdfs2_pread(int n, uint32_t, void* buf, uint32_t sector, uint32_t count,
                    uint32_t* done) {
  SDFS_INSTANCE* in = fs_request_start(n, FS_READ, buf, done);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  // sdfs2_pwrite holds FSInfo writes back, so the copy can be newer than the card and has to win
  // whenever the request covers that sector.
  if (f.on && f.valid && fsi_in(*in, sector, count)) {
    auto* b = static_cast<uint8_t*>(buf);
    // fsi_in has shown that f.sector lies in the request, so k cannot wrap and is below count.
    const uint32_t k = f.sector - sector;
    if (count > 1) {
      // The other sectors of the request come from the card.
      const int rc = card_request(n, FS_READ, Op::Read, buf, sector, count, done);
      if (rc) return rc;
    }
    Lock lock(f.mtx);
    // Copied last, over the older FSInfo sector that the card read may have put there.
    std::memcpy(b + size_t{k} * SECTOR, f.copy, SECTOR);
    *done = count;
    return 0;
  }
  return card_request(n, FS_READ, Op::Read, buf, sector, count, done);
}

// While the cache is on, a write covering the FSInfo sector always updates the copy. Up to
// SDFS_FSI_DEFER such writes in a row keep that sector off the card; the next one resets the count
// and sends the whole request through.
int32_t sdfs2_pwrite(int n, uint32_t, const void* buf, uint32_t sector, uint32_t count,
                     uint32_t* done) {
  SDFS_INSTANCE* in = fs_request_start(n, FS_WRITE, buf, done);
  if (!in) return -1;
  FsiCache& f = in->fsi;
  auto* b = static_cast<uint8_t*>(const_cast<void*>(buf));
  if (f.on && fsi_in(*in, sector, count)) {
    const uint32_t k = f.sector - sector;
    bool keep;
    {
      // Covers only the copy and its counters, and is released before the card transfers below.
      Lock lock(f.mtx);
      std::memcpy(f.copy, b + size_t{k} * SECTOR, SECTOR);
      f.valid = 1;
      f.dirty = 1;
      keep = f.deferred < SDFS_FSI_DEFER;
      f.deferred = keep ? f.deferred + 1 : 0;
    }
    if (keep) {
      // Only the FSInfo sector stays in the cache: the sectors around it go to the card.
      uint32_t got = 0;
      if (k > 0) {
        const int rc = card_request(n, FS_WRITE, Op::FsWrite, b, sector, k, &got);
        *done = got;
        if (rc) return rc;
      }
      *done = k + 1;
      // The kept sector counts as written. With count 8 and k 1, one sector goes out first, *done
      // becomes 2, and six more from f.sector + 1 bring it to 8.
      if (count - k - 1 > 0) {
        got = 0;
        const int rc = card_request(n, FS_WRITE, Op::FsWrite, b + size_t{k + 1} * SECTOR,
                                    f.sector + 1, count - k - 1, &got);
        *done += got;
        if (rc) return rc;
      }
      return 0;
    }
  }
  return card_request(n, FS_WRITE, Op::FsWrite, b, sector, count, done);
}

int32_t sdfs_disk_info(int n, uint32_t disk, PDM_DISK_INFO* out) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  if (!h || !c || !disk || !out || !inst(n) || !card_in(n) || !c->initialised) return -1;
  const uint32_t ts = total_sectors(c);
  const Chs g = chs_of(ts >> 11, false);
  c->write_protect = static_cast<uint8_t>(h->write_protect(h, c));
  std::memset(out, 0, sizeof *out);
  out->total_sectors = ts;
  const uint32_t cyl = ts / g.heads / g.spt;
  // The field has 16 bits, so a larger quotient is capped instead of wrapping.
  out->cylinders = static_cast<uint16_t>(cyl > 0xFFFF ? 0xFFFF : cyl);
  out->heads = static_cast<uint8_t>(g.heads);
  out->sectors_per_track = static_cast<uint8_t>(g.spt);
  out->bytes_per_sector = SECTOR;
  out->media_flags = c->write_protect ? 9 : 8;
  return 0;
}

// Finds a FAT size and a volume start that agree: a guessed FAT size fixes the system area and the
// start, the clusters left over give the FAT size they need, and the loop repeats until both
// match. out is written only on success.
int sdfs_sd_layout(uint32_t ts, SDFS_LAYOUT* out) {
  if (!out || ts == 0) return -1;
  const uint32_t mb = ts >> 11;
  const Chs g = chs_of(mb, true);
  SDFS_LAYOUT l{};
  l.heads = g.heads;
  l.spt = g.spt;
  l.cylinders = static_cast<uint16_t>(ts / g.heads / g.spt > 0xFFFF ? 0xFFFF
                                                                    : ts / g.heads / g.spt);
  if (mb < 16) l.fat_bits = 12, l.part_type = 1, l.spc = 16;
  else if (mb < 64) l.fat_bits = 12, l.part_type = 1, l.spc = 32;
  else if (mb < 1024) l.fat_bits = 16, l.part_type = 6, l.spc = 32;
  else if (mb < 2048) l.fat_bits = 16, l.part_type = 6, l.spc = 64;
  // Just past 2 GiB, 32 KiB clusters are too few for FAT32 (and too many for FAT16).
  else if (mb < 2056) l.fat_bits = 32, l.part_type = 0x0B, l.spc = 32;
  else l.fat_bits = 32, l.part_type = 0x0B, l.spc = 64;
  const uint64_t bu = mb < 8 ? 16 : mb < 64 ? 32 : mb < 256 ? 64 : mb < 2048 ? 128 : 8192;
  const bool fat32 = l.fat_bits == 32;
  const auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  // A FAT sector holds 4096 bits. Counting the whole card as clusters makes the first guess high:
  // 16777216 sectors (8 GiB) at 64 per cluster give 2048.
  uint64_t sf = ceil_div(uint64_t{ts} * l.fat_bits, uint64_t{l.spc} * 4096);
  uint64_t rsc = 1, ssa = 0, nom = 0;
  // Sizes the reserved area so that it and the two FATs together fill whole units of bu, with at
  // least 9 sectors reserved. For sf = 2047, 8192 - 4094 gives 4098.
  const auto reserved = [&] {
    uint64_t n = 1;
    if (bu <= 2 * sf) {
      n = 2;
      while (n * bu <= 2 * sf) ++n;
    }
    rsc = n * bu - 2 * sf;
    if (rsc < 9) rsc += bu;
  };
  // The 33 sectors are one boot sector and 32 for 512 root entries of 32 bytes.
  const auto system = [&] { ssa = fat32 ? rsc + 2 * sf : 33 + 2 * sf; };
  // Makes nom + ssa a multiple of bu. With bu = 128 and ssa = 289, m stops at 384 and nom is 95 +
  // 128 = 223, so data begins at sector 512.
  const auto offset = [&] {
    uint64_t m = bu;
    while (m < ssa) m += bu;
    nom = m - ssa;
    if (nom != bu) nom += bu;
  };
  if (fat32) reserved();
  system();
  offset();
  for (int guard = 0;; ++guard) {
    if (guard > 100000 || nom + ssa >= ts) return -1;
    const uint64_t max = (ts - nom - ssa) / l.spc;
    // Two FAT entries stand for no cluster, hence max + 2. On the 8 GiB card 261888 clusters need
    // 2047 sectors, one less than the guess, and the second round settles there.
    const uint64_t sf2 = ceil_div((max + 2) * l.fat_bits, 4096);
    if (sf2 == sf) break;
    if (sf2 < sf) {
      if (fat32) {
        --sf;
        reserved();
      } else {
        sf = sf2;
      }
      system();
      offset();
    } else if (fat32) {
      rsc += bu;
      nom += bu;
    } else {
      // A FAT that is too small is not enlarged: the start moves on by one unit, which keeps the
      // alignment and leaves fewer clusters to map.
      nom += bu;
    }
  }
  l.hidden = static_cast<uint32_t>(nom);
  l.sectors = static_cast<uint32_t>(ts - nom);
  l.reserved = static_cast<uint32_t>(fat32 ? rsc : 1);
  l.fat_sectors = static_cast<uint32_t>(sf);
  l.root_entries = fat32 ? 0 : 512;
  *out = l;
  return 0;
}

int sdfs_format(int n, uint32_t, const char* options) {
  SDMMC_HOST* h = host_of(n);
  SDMMC_CARD* c = card_of(n);
  if (!h || !c || sdfs_drive_index(n) < 0 || !inst(n) || !card_in(n)) return -1;
  if (h->write_protect(h, c)) return -1;
  const uint32_t ts = total_sectors(c);
  const uint32_t mb = ts >> 11;
  if (ts == 0) return -1;
  FAT_FORMAT_PARAM p{};
  p.drive_selector = SDFS_DRIVE_KIND[n];
  p.last_sector = ts - 1;
  if (!options || !*options) {
    SDFS_LAYOUT l{};
    if (sdfs_sd_layout(ts, &l) != 0) return -1;
    p.first_sector = l.hidden;
    p.reserved = l.reserved;
    p.sectors = l.sectors;
    p.heads = l.heads;
    p.sectors_per_track = l.spt;
    p.caller_word = l.cylinders;
    p.sectors_per_cluster = l.spc;
    p.sectors_per_fat = l.fat_sectors;
    p.root_entries = l.root_entries;
    p.fat_width = l.fat_bits;
    p.part_type = l.part_type;
  } else {
    if (fat_format_options(mb, options, &p) != 0) return -1;
    const Chs g = chs_of(mb, false);
    p.heads = g.heads;
    p.sectors_per_track = g.spt;
    p.caller_word = static_cast<uint16_t>(ts / g.heads / g.spt > 0xFFFF ? 0xFFFF
                                                                        : ts / g.heads / g.spt);
    // With no boot sector given, the volume starts one track into the card.
    p.first_sector = p.boot_sector ? p.boot_sector : g.spt;
    if (p.first_sector >= ts) return -1;
    p.sectors = ts - p.first_sector;
    const bool fat32 = p.fat_width == 32;
    p.reserved = fat32 ? 32 : 1;
    p.sectors_per_fat = fat_size_by_iteration(p.fat_width, p.sectors, p.reserved,
                                              fat32 ? p.sectors_per_cluster : 16,
                                              p.sectors_per_cluster);
  }
  // A layout the formatter would refuse is refused before anything is written.
  if (fat_format_check(&p) != 0) return -1;

  void* raw = nullptr;
  void* a = nullptr;
  if (get_align_buf(&a, &raw, FORMAT_BUF, 8, 1) != 0 || !a) {
    printk("get_align_buf() failed for sdfs_format buffer");
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(a);
  // The callback is given no slot number, so the template fixes it; inst(n) above lets only 0 and
  // 2 through.
  const fat_write_fn write = n == 0 ? format_write<0> : format_write<2>;
  uint8_t boot[SECTOR];
  fat_build_boot_sector(&p, boot);
  // The 16-bit FAT size is zero on FAT32, where the field at 36 holds it.
  const uint32_t spf = get_le16(boot + 22) ? get_le16(boot + 22) : get_le32(boot + 36);
  uint32_t end = p.first_sector + get_le16(boot + 14) + boot[16] * spf;
  // Adds the root directory: 16 entries fit a sector, rounded up, while FAT32 keeps its root in
  // clusters, so one cluster is added. For example, 223 + 1 + 2 * 128 + 32 = 512.
  end += p.fat_width == 32 ? boot[13] : (get_le16(boot + 17) + 15) / 16;
  int rc = 0;
  std::memset(buf, 0, FORMAT_BUF);
  // FORMAT_ZERO_SECTORS sectors are exactly FORMAT_BUF bytes, so a larger step would read past
  // buf.
  for (uint32_t s = 0; s < end && rc == 0;) {
    const uint32_t k = end - s < FORMAT_ZERO_SECTORS ? end - s : FORMAT_ZERO_SECTORS;
    rc = write(buf, s, k);
    s += k;
  }
  if (rc == 0) {
    // The zeroing covers sector 0, so the partition table has to come after it.
    fat_build_mbr(&p, buf);
    rc = write(buf, 0, 1);
  }
  if (rc == 0) rc = fat_write_boot_sectors(&p, write);
  if (rc == 0) rc = create_fat(&p, boot, write);
  // The buffer is released even when a write failed, and a failed release fails the whole call.
  if (rel_align_buf(raw, 1) != 0) {
    printk("rel_align_buf() failed for sdfs_format buffer");
    return -1;
  }
  return rc < 0 ? -1 : 0;
}
