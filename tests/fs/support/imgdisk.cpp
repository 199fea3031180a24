/*
 * Serves the disk manager's driver calls from host image files and lays down a FAT volume through
 * the same write path. new_disk gives each disk a driver word, open registers it, and the
 * operations turn a handle back into its disk through that word. The public fields of ImgDisk
 * steer the operations (presence, write protection, faults, power cut) and collect their counts.
 * Transfers are counted in 512-byte units even when the disk reports larger sectors. reset_all
 * must come before the disks a test creates, since it destroys the existing ones.
 */
#include "imgdisk.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "pflib.h"

namespace fstest {

namespace {

// Owns the disks. The pointers keep an ImgDisk at the same address while the vector grows; its
// position plus one is its driver word.
std::vector<std::unique_ptr<ImgDisk>> disks;

ImgDisk* of(uint32_t handle) {
  // Word 0 means no disk, and word 1 is disks[0].
  const uint32_t word = pdm_disk_driver_word(handle);
  if (word == 0 || word > disks.size()) return nullptr;
  return disks[word - 1].get();
}

constexpr int32_t ERR_NOMEDIUM = 0x70;
constexpr int32_t ERR_RANGE = 0x71;
constexpr int32_t ERR_WP = 0x72;
constexpr int32_t ERR_IO = 0x73;

bool fault(ImgDisk* d, bool read, uint32_t sector, uint32_t count, int32_t* code) {
  for (Fault& f : d->faults) {
    if (f.on_read != read || f.times == 0) continue;
    // The two half-open ranges must overlap: a transfer of 4 units at 10 covers 10 to 13, so it
    // hits a fault on 13..14 and misses one on 14..15. The first match decides, and a positive
    // count drops by one until the fault is spent at 0; a negative count never runs out.
    if (sector < f.to && sector + count > f.from) {
      if (f.times > 0) --f.times;
      *code = f.code;
      return true;
    }
  }
  return false;
}

int32_t op_init(uint32_t h) {
  ImgDisk* d = of(h);
  if (!d) return ERR_IO;
  ++d->inits;
  return 0;
}
int32_t op_finalize(uint32_t) { return 0; }
int32_t op_mount(uint32_t h) {
  ImgDisk* d = of(h);
  if (!d || !d->present) return ERR_NOMEDIUM;
  ++d->mounts;
  return 0;
}
int32_t op_unmount(uint32_t h) {
  ImgDisk* d = of(h);
  if (d) ++d->unmounts;
  return 0;
}
int32_t op_format(uint32_t, uintptr_t) { return 0; }

int32_t op_read(uint32_t h, void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  ImgDisk* d = of(h);
  *done = 0;
  if (!d || !d->present) return ERR_NOMEDIUM;
  // Counted before the fault and range checks, so failed attempts count as well, while units_read
  // grows just on success.
  ++d->reads;
  int32_t code;
  if (fault(d, true, sector, count, &code)) return code;
  // The sum is widened to 64 bits so that a high sector number cannot wrap round and pass the
  // check.
  if ((uint64_t{sector} + count) * 512 > d->bytes) return ERR_RANGE;
  const ssize_t n = pread(d->fd, buf, size_t{count} * 512, off_t(sector) * 512);
  if (n != ssize_t(count) * 512) return ERR_IO;
  d->units_read += count;
  *done = count;
  return 0;
}

int32_t op_write(uint32_t h, const void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  ImgDisk* d = of(h);
  *done = 0;
  if (!d || !d->present) return ERR_NOMEDIUM;
  // Refused before the counter, so writes to a protected card do not show in it.
  if (d->wp) return ERR_WP;
  ++d->writes;
  int32_t code;
  if (fault(d, false, sector, count, &code)) return code;
  if ((uint64_t{sector} + count) * 512 > d->bytes) return ERR_RANGE;
  // The budget drops by one per write call, whatever its count. With a budget of 2, two calls
  // reach the image; the third reports full success but changes just lost_writes.
  if (d->persist_budget >= 0) {
    if (d->persist_budget == 0) {
      ++d->lost_writes;
      *done = count;
      return 0;
    }
    --d->persist_budget;
  }
  const size_t len = size_t{count} * 512;
  const auto* p = static_cast<const uint8_t*>(buf);
  bool zero = true;
  for (size_t i = 0; i < len && zero; ++i) zero = p[i] == 0;
  // Zeros become holes, so that formatting a big card keeps its image sparse.
  if (zero) {
    // A punched hole reads back as zeros, and KEEP_SIZE holds the file's length, from which the
    // card's size is taken.
    if (fallocate(d->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(sector) * 512,
                  off_t(len)) != 0)
      return ERR_IO;
  } else if (pwrite(d->fd, buf, len, off_t(sector) * 512) != ssize_t(len)) {
    return ERR_IO;
  }
  d->units_written += count;
  *done = count;
  return 0;
}

int32_t op_info(uint32_t h, PDM_DISK_INFO* info) {
  ImgDisk* d = of(h);
  if (!d || !d->present) return ERR_NOMEDIUM;
  ++d->infos;
  *info = PDM_DISK_INFO{};
  // The size is given in the disk's own sectors: a 64 MiB image with 2048-byte sectors reports
  // 32768.
  info->total_sectors = static_cast<uint32_t>(d->bytes / d->bps);
  info->bytes_per_sector = d->bps;
  info->heads = 255;
  info->sectors_per_track = 63;
  info->media_flags = (d->wp ? PDM_MEDIA_WP : 0) | d->extra_media_flags;
  info->format_param = d->format_param;
  return 0;
}

const PDM_DRIVER_OPS ops = {op_init, op_finalize, op_mount, op_unmount,
                            op_format, op_read, op_write, op_info};

int32_t table_init(PDM_DRIVER_AREA* area, uint32_t word) {
  area->ops = &ops;
  area->word = word;
  return 0;
}

// The formatter's write callback has no parameter for a disk, so format_disk must set this before
// the first format_write.
ImgDisk* writing = nullptr;  // the disk format_disk writes to
int32_t format_write(const void* mem, uint32_t first, uint32_t count) {
  uint32_t done = 0;
  const int32_t rc = op_write(writing->handle, mem, first, count, &done);
  // A short write counts as a failure too, since the formatter just sees the sign.
  return (rc || done != count) ? -1 : 0;
}

}  // namespace

int32_t ImgDisk::open() { return pdm_open_disk(&table, &handle); }

// Replaces the image of an earlier card, closing its file first. The disk manager is told last,
// once size, sector size and presence describe the new card. A file that cannot be opened throws.
void ImgDisk::insert(const std::string& file, uint16_t sector_size) {
  if (fd >= 0) ::close(fd);
  fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) throw std::runtime_error("cannot open " + file);
  struct stat st {};
  fstat(fd, &st);
  // A card is read a few sectors at a time, here and there, like the board's card model reads
  // its image: the host's readahead would put the image's pages in large folios, and every later
  // write of a sector into one walks all of the folio's blocks (a shuffled delete in a big folder
  // cost three times one in a small folder, all of it in the host kernel).
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  path = file;
  bytes = static_cast<uint64_t>(st.st_size);
  bps = sector_size;
  present = true;
  pdm_disk_media_inserted(handle);
}

void ImgDisk::eject() {
  present = false;
  if (fd >= 0) ::close(fd);
  fd = -1;
  pdm_disk_media_ejected(handle);
}

ImgDisk::~ImgDisk() {
  if (fd >= 0) ::close(fd);
}

ImgDisk* new_disk() {
  auto d = std::make_unique<ImgDisk>();
  d->index = static_cast<int>(disks.size());
  // The + 1 keeps the word off 0, which stands for no disk.
  d->table = PDM_DISK_TABLE{table_init, static_cast<uint32_t>(disks.size() + 1)};
  disks.push_back(std::move(d));
  return disks.back().get();
}

// Pointers handed out by new_disk are dangling after this.
void reset_disks() { disks.clear(); }

void reset_all() {
  reset_disks();
  pdm_init_diskmanager(0, 0);
  pf_lib_init(0, 0);
}

Drive::Drive(uint32_t part, char letter, uint16_t fat_units, uint16_t data_units,
             uint32_t fat_size, uint32_t data_size) {
  bufs.resize(size_t{fat_units} + data_units);
  // 128 words of 4 bytes make 512 bytes for each buffer: 8 FAT and 64 data units take 72 * 512 =
  // 36864 bytes.
  mem.resize((size_t{fat_units} + data_units) * 128);
  cfg = PF_CACHE_CFG{bufs.data(), reinterpret_cast<uint8_t*>(mem.data()), fat_units, data_units,
                     fat_size, data_size};
  // The record points to cfg, and cfg points into the two vectors. A copied Drive would still
  // refer to the memory of the first, so keep it in place, for example behind a unique_ptr.
  rec = PF_DRIVE{part, &cfg, static_cast<int8_t>(letter), 0, {}};
}

int32_t format_disk(ImgDisk* d, uint32_t first, uint32_t sectors, const char* options,
                    FAT_FORMAT_PARAM* out) {
  FAT_FORMAT_PARAM p{};
  p.first_sector = first;
  p.last_sector = first + sectors - 1;
  p.sectors = sectors;
  p.heads = 255;
  p.sectors_per_track = 63;
  p.drive_selector = 1;
  // 2048 sectors of 512 bytes are 1 MiB, so 131072 sectors are passed as 64.
  int32_t rc = fat_format_options(sectors / 2048, options, &p);
  if (rc) return rc;
  const uint32_t reserved = p.reserved ? p.reserved : (p.fat_width == 32 ? 32 : 1);
  // Directory entries take 32 bytes, so the default of 256 fills 16 sectors. FAT32 keeps its root
  // in a cluster, hence 0.
  const uint32_t root = p.fat_width == 32 ? 0 : (p.root_entries ? p.root_entries : 256) * 32 / 512;
  p.sectors_per_fat =
      fat_size_by_iteration(p.fat_width, sectors, reserved, root, p.sectors_per_cluster);
  // Copied out before the check, so the caller can inspect parameters that were refused.
  if (out) *out = p;
  if (fat_format_check(&p) != 0) return -1;
  writing = d;
  // The system area: reserved sectors, both FATs, the root directory or the root cluster.
  const uint32_t system = reserved + 2 * p.sectors_per_fat + root +
                          (p.fat_width == 32 ? p.sectors_per_cluster : 0);
  std::vector<uint8_t> zeros(size_t{512} * 256, 0);
  // Zeroing goes in pieces of at most 256 sectors: 600 are written as 256, 256 and 88. It must
  // precede the boot sectors and FATs, which lie inside this area.
  for (uint32_t s = 0; s < system;) {
    const uint32_t n = system - s < 256 ? system - s : 256;
    if (format_write(zeros.data(), first + s, n) < 0) return -1;
    s += n;
  }
  uint8_t mbr[512];
  fat_build_mbr(&p, mbr);
  // The MBR goes to sector 0 of the disk, not to the start of the volume.
  if (format_write(mbr, 0, 1) < 0) return -1;
  rc = fat_write_boot_sectors(&p, format_write);
  if (rc < 0) return rc;
  uint8_t boot[512];
  fat_build_boot_sector(&p, boot);
  rc = create_fat(&p, boot, format_write);
  // Positive results from create_fat are folded into 0.
  return rc < 0 ? rc : 0;
}

}  // namespace fstest
