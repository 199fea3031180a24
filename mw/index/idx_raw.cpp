// The raw index back-end: regions of whole 128 KB blocks in a flash partition (sector-media
// partition 9 when the sector media is up, else the NAND translation layer's "raw" partition 2),
// with a header in sector 0 that names each record's extent. A region kept by 0xB4001008, or by a
// power cut, keeps its header entry, which a reopen with a negative size finds.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/le.h"
#include "idx_priv.h"
#include "kernel.h"
#include "mw/index.h"
#include "mw/mw_fio.h"
#include "mw/mw_util.h"
#include "nftl.h"
#include "sm.h"
#include "system.h"

namespace {

// Hands out regions of a flash partition as index storage and reads and writes them at byte
// offsets. `raw_init` chooses the device, allocates the sector caches and checks or formats the
// header; `raw_open` then claims a region, `transfer` moves its data and `raw_close` frees it. The
// state is kept twice, as records in memory and as entries in the header sector, and the free run
// is recomputed from the records whenever they change. Users call these operations directly, so
// they take a mutex of their own.
constexpr int MAX_RECORDS = 4;
constexpr uint32_t SECTOR = 512;
constexpr uint32_t BLOCK_BYTES = IDX_RAW_BLOCK * SECTOR;

// `start` and `count` are in sectors of the partition. `number` selects both the header entry and
// the sector cache, so it has to equal the record's index in `rw.rec`.
struct idx_raw_record {
  uint8_t in_use;
  uint8_t number;
  uint32_t start;
  uint32_t count;
};

// The operations that differ between the two media, so that the rest of the code calls through
// `rw.dev`. `init`, `read`, `write` and `erase` are taken as successful only when they return 0;
// `is_init` returns nonzero once the device is up.
struct idx_raw_dev {
  int id;
  uint32_t init_arg;
  uint32_t erase_arg;
  bool nftl;  // the NAND translation layer: regions are erased by block at open
  int (*is_init)(int id);
  int (*init)(int id, uint32_t arg);
  uint32_t (*get_sectors)(int id);
  int (*read)(int id, void* buf, uint32_t sector, uint32_t count);
  int (*write)(int id, const void* buf, uint32_t sector, uint32_t count);
  int (*erase)(int id, uint32_t arg);
};

int sm_is_init(int) { return sm_get_status() != 0; }
int sm_init(int id, uint32_t) { return sm_part_init(id); }
uint32_t sm_sectors(int id) { return sm_get_part_sectors(id); }
int sm_erase(int id, uint32_t) { return sm_erase_part(id); }
int nftl_erase(int id, uint32_t arg) { return nftl_api_erase_partition(id, static_cast<int>(arg)); }

constexpr idx_raw_dev SM_DEVICE = {IDX_RAW_SM_PART, 0, 0, false, sm_is_init, sm_init, sm_sectors,
                                   sm_read, sm_write, sm_erase};
constexpr idx_raw_dev NFTL_DEVICE = {IDX_RAW_NFTL_PART, 0, 1, true, nftl_api_is_init, nftl_api_init,
                                     nftl_api_get_sectors, nftl_api_read, nftl_api_write,
                                     nftl_erase};

// `count` also fixes where the header's cache lies, so it must match the size the caches were
// allocated with. `free_start` and `free_len` hold the last result of `find_free_run` and go stale
// when a record's `in_use` changes without a new search.
struct {
  uint8_t inited;
  uint8_t count;
  uint32_t free_start;
  uint32_t size;  // partition sectors, a multiple of 256
  uint32_t free_len;
  std::array<idx_raw_record, MAX_RECORDS> rec;
  uint8_t* caches;  // one sector per record, then the header's
  void* caches_raw;
  int16_t mtx;
  uint32_t device;  // 0: automatic; else the NAND translation layer
  const idx_raw_dev* dev;
} rw;
FW_BSS(rw);

// Holds the mutex for a scope. `ok` is false before `raw_init` has made the mutex or when locking
// fails; callers must test it, and the destructor then unlocks nothing.
struct Guard {
  bool ok;
  Guard() : ok(rw.mtx > 0 && loc_mtx(rw.mtx) == E_OK) {}
  ~Guard() {
    if (ok) unl_mtx(rw.mtx);
  }
};

// With four records the header's cache starts at byte 4 * 512 = 2048.
uint8_t* header() { return rw.caches + size_t{rw.count} * SECTOR; }

// Refreshes the cached copy, so that a following `set_entry` and `write_header` change one entry
// and keep the others as they are on the medium.
int32_t read_header() { return rw.dev->read(rw.dev->id, header(), 0, 1) == 0 ? 0 : -1; }
int32_t write_header() { return rw.dev->write(rw.dev->id, header(), 0, 1) == 0 ? 0 : -1; }

// Changes only the cached header; `write_header` has to follow. Entry 2, for example, has its
// start at byte 16 and its count at byte 20.
void set_entry(int n, uint32_t start, uint32_t count) {
  put_le32(header() + 8 * n, start);
  put_le32(header() + 8 * n + 4, count);
}

void free_header() {
  std::memset(header(), 0, SECTOR);
  for (int i = 0; i < rw.count; ++i) set_entry(i, IDX_RAW_FREE, 0);
}

using extent = std::pair<uint32_t, uint32_t>;

// At most four extents, sorted by start in place.
void sort_extents(std::array<extent, MAX_RECORDS>& e, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && e[j].first < e[j - 1].first; --j) std::swap(e[j], e[j - 1]);
}

// Sector 0 is formatted when each entry is free or an extent in the regions' area (whole blocks,
// inside the partition, overlapping no other).
bool header_valid(uint32_t size) {
  std::array<extent, MAX_RECORDS> ext{};
  int n = 0;
  for (int i = 0; i < rw.count; ++i) {
    const uint32_t start = get_le32(header() + 8 * i), count = get_le32(header() + 8 * i + 4);
    if (start == IDX_RAW_FREE && count == 0) continue;
    // The sum is taken in 64 bits because a corrupt entry could wrap in 32: 0xFFFFFF00 + 0x200
    // would come out as 0x100 and pass.
    if (start < IDX_RAW_FIRST || start % IDX_RAW_BLOCK || count % IDX_RAW_BLOCK ||
        uint64_t{start} + count > size)
      return false;
    ext[static_cast<size_t>(n++)] = {start, count};
  }
  sort_extents(ext, n);
  // Once sorted, comparing neighbours is enough. Extents may touch but not overlap: one of 512
  // sectors at 1024 allows the next to start at 1536, not at 1280.
  for (int i = 1; i < n; ++i)
    if (ext[i - 1].first + ext[i - 1].second > ext[i].first) return false;
  return true;
}

// The longest gap between the extents in use, the earlier one on a tie.
void find_free_run() {
  // Only records in use count here. A region that is named in the header alone does not reserve
  // its sectors.
  std::array<extent, MAX_RECORDS> ext{};
  int n = 0;
  for (int i = 0; i < rw.count && n < MAX_RECORDS; ++i)
    if (rw.rec[i].in_use) ext[static_cast<size_t>(n++)] = {rw.rec[i].start, rw.rec[i].count};
  sort_extents(ext, n);
  uint32_t at = IDX_RAW_FIRST, best_start = IDX_RAW_FIRST, best_len = 0;
  // `at` is the end of the space covered so far. With extents of 512 sectors at 1024 and 256 at
  // 2048 in a partition of 4096, the gaps include 1536 to 2048 (512) and the tail from 2304
  // (1792), and the tail wins.
  for (int i = 0; i < n; ++i) {
    if (ext[i].first > at && ext[i].first - at > best_len) {
      best_start = at;
      best_len = ext[i].first - at;
    }
    at = std::max(at, ext[i].first + ext[i].second);
  }
  // The first comparison keeps the unsigned difference from wrapping. With no gap at all the
  // length stays 0.
  if (rw.size > at && rw.size - at > best_len) {
    best_start = at;
    best_len = rw.size - at;
  }
  rw.free_start = best_start;
  rw.free_len = best_len;
}

// Four records need (4 + 1) * 512 = 2560 bytes. The records are cleared too, so no region may be
// open; on failure nothing in `rw` changes.
int32_t take_caches(uint8_t count) {
  void* aligned = nullptr;
  void* raw = nullptr;
  if (get_mpl_align_buf(&aligned, &raw, (count + 1u) * SECTOR, 32, mw_get_mpl_id(2)) < 0 ||
      !aligned)
    return -1;
  rw.caches = static_cast<uint8_t*>(aligned);
  rw.caches_raw = raw;
  rw.count = count;
  rw.rec = {};
  return 0;
}

// Does nothing harmful when no caches were taken, which the failure path of `raw_init` relies on.
// `rw.count` is kept.
void drop_caches() {
  if (rw.caches_raw) rel_mpl_align_buf(rw.caches_raw, mw_get_mpl_id(2));
  rw.caches = nullptr;
  rw.caches_raw = nullptr;
}

int32_t raw_init() {
  if (rw.inited) return IDX_FAIL(IDX_ERR_INITED);
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID id = acre_mtx(&cm);
  if (id <= 0 || id > INT16_MAX) return IDX_FAIL(IDX_ERR_MUTEX);
  rw.mtx = static_cast<int16_t>(id);
  // A count set through IDX_PARAM_RECORDS before this call is kept.
  if (!rw.count) rw.count = MAX_RECORDS;
  rw.dev = rw.device == 0 && sm_get_status() ? &SM_DEVICE : &NFTL_DEVICE;
  // Gives back what has been taken so far and zeroes the mutex id, so that initialisation can be
  // tried again.
  auto undo = [](uint32_t word, const char* file, unsigned line) {
    drop_caches();
    del_mtx(rw.mtx);
    rw.mtx = 0;
    return mw::index::fail(file, line, word);
  };
  if (!rw.dev->is_init(rw.dev->id) && rw.dev->init(rw.dev->id, rw.dev->init_arg) != 0)
    return undo(IDX_ERR_NO_MEM, __FILE__, __LINE__);
  if (take_caches(rw.count) < 0) return undo(IDX_ERR_NO_MEM, __FILE__, __LINE__);
  // Rounds down to whole blocks: 1000 sectors become 768.
  rw.size = rw.dev->get_sectors(rw.dev->id) / IDX_RAW_BLOCK * IDX_RAW_BLOCK;
  if (rw.size <= IDX_RAW_FIRST) return undo(IDX_ERR_NO_MEM, __FILE__, __LINE__);
  if (read_header() < 0) return undo(IDX_ERR_READ, __FILE__, __LINE__);
  if (!header_valid(rw.size)) {
    // Neither free entries nor sound extents: an unformatted partition.
    if (rw.dev->erase(rw.dev->id, rw.dev->erase_arg) != 0)
      return undo(IDX_ERR_WRITE, __FILE__, __LINE__);
    free_header();
    if (write_header() < 0) return undo(IDX_ERR_WRITE, __FILE__, __LINE__);
  }
  // Regions named in the header are not claimed here, so the whole area counts as free. A region
  // to be recovered must be reopened with a negative size before a new one is opened.
  rw.free_start = IDX_RAW_FIRST;
  rw.free_len = rw.size - IDX_RAW_FIRST;
  rw.inited = 1;
  return 0;
}

int32_t raw_set_param(INDEX_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  // Both parameters belong to the back-end as a whole, so a context is refused.
  if (ctx) return IDX_FAIL(IDX_ERR_CONTEXT);
  switch (id) {
    case IDX_PARAM_RECORDS: {
      // The free-run search considers four extents: more records are refused.
      if (value < 1 || value > MAX_RECORDS) return IDX_FAIL(IDX_ERR_UNSUPPORTED);
      if (!rw.inited) {
        rw.count = static_cast<uint8_t>(value);
        return 0;
      }
      Guard g;
      if (!g.ok) return IDX_FAIL(0);
      // An open region would lose its record and its cache in the exchange below.
      for (const auto& r : rw.rec)
        if (r.in_use) return IDX_FAIL(IDX_ERR_CONTEXT);
      drop_caches();
      if (take_caches(static_cast<uint8_t>(value)) < 0) {
        // With no records left, opening a new region ends in IDX_ERR_NO_RECORD.
        rw.count = 0;
        return IDX_FAIL(IDX_ERR_NO_MEM);
      }
      find_free_run();
      return 0;
    }
    // Read only by `raw_init`, so it has to be set before that.
    case IDX_PARAM_DEVICE: rw.device = static_cast<uint32_t>(value); return 0;
    default: return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  }
}

int32_t raw_get_param(INDEX_CONTEXT* ctx, uint32_t id, uint32_t* out) {
  if (ctx) return IDX_FAIL(IDX_ERR_CONTEXT);
  if (!out) return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  switch (id) {
    // The whole area for regions in bytes, whether or not parts of it are open.
    case IDX_PARAM_SIZE:
      if (!rw.inited) return IDX_FAIL(IDX_ERR_CONTEXT);
      *out = (rw.size - IDX_RAW_FIRST) * SECTOR;
      return 0;
    case IDX_PARAM_SECTOR: *out = SECTOR; return 0;
    case IDX_PARAM_PAGE: *out = 2048; return 0;
    case IDX_PARAM_CLUSTER: *out = BLOCK_BYTES; return 0;
    default: return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  }
}

// The context's pointer is only compared with the records, not followed. A context whose record
// was released by IDX_CMD_KEEP or IDX_CMD_REMOVE_ALL therefore yields null while that record stays
// unused.
idx_raw_record* record_of(INDEX_CONTEXT* ctx) {
  if (!ctx || !rw.inited) return nullptr;
  for (int i = 0; i < rw.count; ++i)
    if (ctx->rec == &rw.rec[i] && rw.rec[i].in_use) return &rw.rec[i];
  return nullptr;
}

// `in_use` must be set before the search, or the new region would still count as free. The result
// is the region's real size, rounded up to blocks: a request for 200000 bytes returns 262144.
int32_t opened(INDEX_CONTEXT* ctx, idx_raw_record& r, int32_t size) {
  r.in_use = 1;
  find_free_run();
  printk("%s(%d): ctxid[%u], start_sector=%u, sector_count=%u",
             "idx_raw_open", static_cast<int>(size), static_cast<unsigned>(r.number),
             static_cast<unsigned>(r.start), static_cast<unsigned>(r.count));
  ctx->rec = &r;
  return static_cast<int32_t>(r.count * SECTOR);
}

int32_t raw_open(INDEX_CONTEXT* ctx, const char16_t*, int32_t size) {
  if (!ctx || !rw.inited) return IDX_FAIL(IDX_ERR_CONTEXT);
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  // A context that holds a region would lose it.
  if (record_of(ctx)) return IDX_FAIL(IDX_ERR_CONTEXT);
  // A negative size reopens a region from the header. The first entry that is not free decides: if
  // its record is in use or its extent leaves the partition, the open fails without trying later
  // entries.
  if (size < 0) {
    if (read_header() < 0) return IDX_FAIL(IDX_ERR_READ);
    for (int i = 0; i < rw.count; ++i) {
      const uint32_t start = get_le32(header() + 8 * i), count = get_le32(header() + 8 * i + 4);
      if (start == IDX_RAW_FREE) continue;
      idx_raw_record& r = rw.rec[i];
      if (r.in_use || start < IDX_RAW_FIRST || uint64_t{start} + count > rw.size)
        return IDX_FAIL(IDX_ERR_OPEN);
      r = idx_raw_record{0, static_cast<uint8_t>(i), start, count};
      return opened(ctx, r, size);
    }
    return IDX_FAIL(IDX_ERR_OPEN);
  }
  idx_raw_record* r = nullptr;
  for (int i = 0; i < rw.count && !r; ++i)
    if (!rw.rec[i].in_use) r = &rw.rec[i];
  if (!r) return IDX_FAIL(IDX_ERR_NO_RECORD);
  const int n = static_cast<int>(r - rw.rec.data());
  // Rounds up to whole blocks: 1 byte takes one block, 131073 bytes take two, and 0 bytes give an
  // empty region.
  const uint32_t blocks = (static_cast<uint32_t>(size) + BLOCK_BYTES - 1) / BLOCK_BYTES;
  const uint32_t sectors = blocks * IDX_RAW_BLOCK;
  if (sectors > rw.free_len) return IDX_FAIL(IDX_ERR_OPEN);
  const uint32_t start = rw.free_start;
  // Erasing ahead spares the writes an erase; sector media need none.
  if (rw.dev->nftl && start % IDX_RAW_BLOCK == 0) {
    printk("%s, start_sector = %u, need_sectors = %u",
               "idx_raw_cleanup", static_cast<unsigned>(start), static_cast<unsigned>(sectors));
    // This call counts in blocks, so start sector 512 becomes block 2.
    if (blocks && nftl_api_erase_lba(rw.dev->id, start / IDX_RAW_BLOCK, blocks) < 0)
      return IDX_FAIL(IDX_ERR_OPEN);
  }
  // The header is written before the record is filled in, so a failure here leaves the records and
  // the free run untouched, and a power cut afterwards leaves an entry that can be reopened.
  if (read_header() < 0) return IDX_FAIL(IDX_ERR_READ);
  set_entry(n, start, sectors);
  if (write_header() < 0) return IDX_FAIL(IDX_ERR_WRITE);
  *r = idx_raw_record{0, static_cast<uint8_t>(n), start, sectors};
  return opened(ctx, *r, size);
}

int32_t raw_close(INDEX_CONTEXT* ctx) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_raw_record* r = record_of(ctx);
  if (!r) return IDX_FAIL(IDX_ERR_CONTEXT);
  // A header failure is reported, but the record is released all the same.
  int32_t rc = 0;
  if (read_header() < 0) {
    rc = IDX_FAIL(IDX_ERR_READ);
  } else {
    set_entry(r->number, IDX_RAW_FREE, 0);
    if (write_header() < 0) rc = IDX_FAIL(IDX_ERR_WRITE);
  }
  // Resetting the record would zero its number, which must go on matching its index.
  const uint8_t number = r->number;
  *r = idx_raw_record{};
  r->number = number;
  find_free_run();
  ctx->rec = nullptr;
  return rc;
}

int32_t dev_read_blocks(uintptr_t, void* buf, uint32_t first, uint32_t count) {
  return rw.dev->read(rw.dev->id, buf, first, count) == 0 ? 0 : -1;
}

// [offset, offset + size) of the region: a partial head sector, whole sectors, a partial tail;
// the partial ones through the record's sector cache.
int32_t transfer(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, uint8_t* in,
                 const uint8_t* out) {
  // `in` receives data on a read and `out` supplies it on a write; the callers pass null for the
  // other.
  const bool writing = out != nullptr;
  const uint32_t err = writing ? IDX_ERR_WRITE : IDX_ERR_READ;
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_raw_record* r = record_of(ctx);
  if (!r || (size && !in && !out)) return IDX_FAIL(IDX_ERR_CONTEXT);
  if (uint64_t{offset} + size > uint64_t{r->count} * SECTOR) return IDX_FAIL(err);
  uint8_t* cache = rw.caches + size_t{r->number} * SECTOR;
  const int id = rw.dev->id;
  uint32_t sector = r->start + offset / SECTOR;
  uint32_t in_sector = offset % SECTOR;
  uint32_t done = 0;
  // Offset 700 and size 1000 in a region at sector 256 start at byte 188 of sector 257: 324 bytes
  // go through the cache, sector 258 moves whole, and the last 164 bytes come from sector 259.
  while (done < size) {
    const uint32_t left = size - done;
    if (in_sector || left < SECTOR) {
      const uint32_t n = std::min(left, SECTOR - in_sector);
      // A write reads the sector first as well, so that the bytes around the changed part survive.
      if (rw.dev->read(id, cache, sector, 1) != 0) return IDX_FAIL(err);
      if (writing) {
        std::memcpy(cache + in_sector, out + done, n);
        if (rw.dev->write(id, cache, sector, 1) != 0) return IDX_FAIL(err);
      } else {
        std::memcpy(in + done, cache + in_sector, n);
      }
      done += n;
      ++sector;
      in_sector = 0;
      continue;
    }
    // Whole sectors bypass the cache. A failure leaves the parts already moved in place.
    const uint32_t whole = left / SECTOR;
    const int rc = writing ? rw.dev->write(id, out + done, sector, whole)
                           : mw_fio_read_blocks(dev_read_blocks, 0, in + done, sector, whole, SECTOR);
    if (rc != 0) return IDX_FAIL(err);
    done += whole * SECTOR;
    sector += whole;
  }
  return static_cast<int32_t>(size);
}

int32_t raw_read(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, void* buf) {
  return transfer(ctx, offset, size, static_cast<uint8_t*>(buf), nullptr);
}
int32_t raw_write(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, const void* buf) {
  return transfer(ctx, offset, size, nullptr, static_cast<const uint8_t*>(buf));
}
// `transfer` writes each changed sector to the device before it returns, so no data waits here.
int32_t raw_sync(INDEX_CONTEXT*) { return 0; }

int32_t raw_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  if (!rw.inited) return IDX_FAIL(IDX_ERR_CONTEXT);
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  switch (cmd) {
    case IDX_CMD_REMOVE_ALL: {
      // The header is rebuilt from nothing, so it needs no read first. Contexts still holding a
      // region are refused by `record_of` afterwards.
      free_header();
      for (int i = 0; i < rw.count; ++i) rw.rec[i] = idx_raw_record{0, static_cast<uint8_t>(i), 0, 0};
      find_free_run();
      return write_header() < 0 ? IDX_FAIL(IDX_ERR_WRITE) : 0;
    }
    // Releases record `a1` in memory but leaves its header entry, which a reopen looks for. Its
    // sectors count as free from here on.
    case IDX_CMD_KEEP:
      if (a1 >= rw.count) return IDX_FAIL(IDX_ERR_CONTEXT);
      rw.rec[a1] = idx_raw_record{0, static_cast<uint8_t>(a1), 0, 0};
      find_free_run();
      return 0;
    default: return IDX_FAIL(IDX_ERR_CONTEXT);
  }
}

}  // namespace

const INDEX_DESC idx_raw_desc = {raw_init,  raw_set_param, raw_get_param, raw_open, raw_close,
                                 raw_read,  raw_write,     raw_sync,      raw_func};
