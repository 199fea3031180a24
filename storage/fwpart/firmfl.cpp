// The firmware update from a file and the generation of a firmware file from the flash.
#include "firmfl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "arch/le.h"
#include "crc32.h"
#include "flprog_priv.h"
#include "nand.h"
#include "nftl.h"
#include "nvd.h"
#include "printk.h"
#include "sm.h"
#include "sysutil.h"

using namespace flprog_impl;

namespace {

// Indexed by partition number, for the messages. restore_changed looks up changed[i] for store i,
// so partitions 0 and 1 belong to the two stores below.
constexpr const char* NFTL_NAMES[FIRMFL_NFTL_PARTS] = {"mp-pref", "mp-calib", "mp-raw", "mp-stg",
                                                       "mp-stg2"};
constexpr const char* NVD_NAMES[NVD_INSTANCES] = {"nvd-pref", "nvd-calib"};
constexpr const char* PRE_TEXT = "firmware program pre-process";
constexpr const char* POST_TEXT = "firmware program post-process";

// The generator's head: the built-in sizes and parameters.
constexpr uint32_t GEN_PART_SIZE[FW_PARTS] = {0x800, 0x40000, 0x40000,  0,       0x500000,
                                              0,     0,       0x500000, 0x200000};
constexpr uint32_t GEN_NFTL_SIZE[4] = {0x80000, 0x40000, 0x500000, 0};
constexpr FWPROG_NFTL_PARAM GEN_NFTL_PARAM[5] = {
    {1000, 24, 5, 0}, {1000, 24, 5, 0}, {1000, 24, 24, 0}, {1000, 24, 24, 16}, {1000, 24, 24, 16}};

// The names the generator takes: partition id and slot of the head.
struct GenName {
  const char* name;
  int id;
  int slot;
};
// slot is the index into the head's image table and not always the entry's place in this list: the
// slots run 0, 1, 3, 4, 5, 6 and leave out 2.
constexpr GenName GEN_NAMES[] = {{"bst", FW_BST, 0}, {"bld", FW_BLD, 1}, {"pri", FW_PRI, 3},
                                 {"rmd", FW_RMD, 4}, {"rom", FW_ROM, 5}, {"dsp", FW_DSP, 6}};

bool medium_keeps_backups() {
  const FlMedium m = flprog_medium();
  return m == FlMedium::Nand || m == FlMedium::Sm;
}

// The firmware file's path as a string, however its 32 bytes end.
struct Path {
  char s[sizeof(FIRMFL_CTX::path) + 1] = {};
  explicit Path(const FIRMFL_CTX& c) { std::memcpy(s, c.path, sizeof c.path); }
};

// "b:\fw.bin" gives b; a path without a drive takes the current one. The backup files are placed
// on this same drive.
char drive_letter(const char* path) {
  if (path[0] && path[1] == ':') return path[0];
  return drive_id_to_letter(ff_get_cur_drive());
}

// Instances are 0 and 1.
void backup_name(char letter, int inst, char out[16]) {
  // All 16 bytes are cleared because the whole field is stored in the record. The longest result,
  // such as "a:\nvd_1.bin", has 12 characters and leaves room for the terminator.
  std::memset(out, 0, 16);
  std::snprintf(out, 16, "%c:\\%s%d.bin", letter, "nvd_", inst & 1);
}

uint64_t file_size(const char* path) {
  FF_STAT st{};
  // A failed stat gives a size that no expected length can equal, so the comparisons made with it
  // fail by themselves.
  return ff_fstat(path, &st) == 0 ? st.size : UINT64_MAX;
}

// Bytes the store's object area can hold.
uint64_t store_capacity(int inst) {
  NVD_INFO info{};
  // With a capacity of 0, record_sound accepts nothing but a record without data.
  if (nvd_api_get_info(inst, &info) < 0) return 0;
  uint64_t sectors = info.free;
  // The sectors of the present objects count as room too, since a restore saves over them. 10 free
  // sectors and objects of 3 and 2 give 15 sectors.
  for (const NVD_OBJ& o : info.obj) sectors += o.count;
  return sectors * NVD_SECTOR;
}

// A record read back from a backup file: its name ends within its field, its sizes add up to
// the offsets and the total, none exceeds the largest, and the store can hold them.
bool record_sound(const FIRMFL_NVD_BACKUP& r, uint64_t capacity) {
  if (!std::memchr(r.name, 0, sizeof r.name)) return false;
  if (r.count > NVD_OBJECTS || r.copied > r.count) return false;
  // The sum has 64 bits, so sizes from a damaged record can't wrap around and meet the 32-bit
  // total by chance.
  uint64_t sum = 0;
  uint32_t largest = 0;
  for (int k = 0; k < NVD_OBJECTS; ++k) {
    if (k >= static_cast<int>(r.count) && r.size[k]) return false;
    // Offsets are the running sum of the sizes before them. Sizes 100, 0 and 40, with nothing
    // after them, need offsets 0, 100 and 100, then 140 for the rest, with total 140 and largest
    // 100.
    if (r.offset[k] != sum || r.size[k] > r.largest) return false;
    sum += r.size[k];
    largest = std::max(largest, r.size[k]);
  }
  return sum == r.total && r.largest == largest && sum <= capacity;
}

// The record kept at the head of a backup file, when the file is whole and the record sound.
bool read_record(const char* name, int inst, FIRMFL_NVD_BACKUP* out) {
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) return false;
  uint8_t raw[FIRMFL_CTX_SIZE];
  const bool got = read_at(f, 0, raw, sizeof raw);
  ff_fclose(f);
  if (!got) return false;
  *out = firmfl_ctx_from(raw).nvd[inst];
  // The file has to end exactly where the last object ends, which catches one cut short or grown.
  // *out is filled even when the answer is false.
  return record_sound(*out, store_capacity(inst)) &&
         file_size(name) == uint64_t{FIRMFL_DATA_AT} + out->total;
}

// A store that holds no object while its backup record holds some.
bool store_emptied(int inst, const FIRMFL_NVD_BACKUP& r) {
  NVD_INFO info{};
  return r.total && nvd_api_get_info(inst, &info) == 0 && info.present == 0;
}

// The context at the head of a backup file, whole or not at all.
bool read_ctx(const char* name, FIRMFL_CTX* out) {
  FF_FILE* f = ff_fopen(name, "r");
  if (!f) return false;
  uint8_t raw[FIRMFL_CTX_SIZE];
  const bool got = read_at(f, 0, raw, sizeof raw);
  ff_fclose(f);
  if (got) *out = firmfl_ctx_from(raw);
  return got;
}

// Writes the context over the head of both backup files.
bool write_ctx(const FIRMFL_CTX& ctx) {
  uint8_t raw[FIRMFL_CTX_SIZE];
  firmfl_ctx_to(ctx, raw);
  // "r+" writes over the head and leaves the objects behind it in place. Both files get the same
  // context. A failure stops the loop, so the first file may already have the new head while the
  // second still has the old one.
  for (const FIRMFL_NVD_BACKUP& r : ctx.nvd) {
    FF_FILE* f = ff_fopen(r.name, "r+");
    if (!f) return false;
    const bool ok = ff_fwrite(raw, 1, sizeof raw, f) == sizeof raw;
    // The result of the close counts as well, since buffered data may not reach the file before
    // it.
    if (ff_fclose(f) != 0 || !ok) return false;
  }
  return true;
}

// One instance into its backup file.
int backup_one(FIRMFL_CTX* ctx, int inst, char letter) {
  // Saves the objects of one store to its file: sizes and offsets are planned first, then the
  // space is checked, the objects are copied one by one, and the head is written last. A file that
  // an unfinished post-processing still depends on is taken over instead of being written anew.
  FIRMFL_NVD_BACKUP& rec = ctx->nvd[inst];
  rec = FIRMFL_NVD_BACKUP{};
  backup_name(letter, inst, rec.name);
  ctx->keep = 0;
  NVD_INFO info{};
  if (nvd_api_get_info(inst, &info) < 0) return FIRMFL_ERR_BACKUP;
  rec.count = NVD_OBJECTS;
  for (int k = 0; k < NVD_OBJECTS; ++k) {
    // The offset is taken before the object's size is added. Empty objects get an offset too, as
    // record_sound expects.
    rec.offset[k] = rec.total;
    rec.size[k] = info.obj[k].size;
    rec.total += rec.size[k];
    rec.largest = std::max(rec.largest, rec.size[k]);
  }
  // A post-processing that decided to rebuild the store's partition and did not finish left
  // the store in doubt: its file is what is left of the objects, and the rebuild is still due.
  FIRMFL_CTX old{};
  if (read_ctx(rec.name, &old) && old.changed[inst] &&
      read_record(rec.name, inst, &old.nvd[inst])) {
    // read_record has just replaced the record, name included, with what the file says. The name
    // is set again so that it points to the drive used now.
    backup_name(letter, inst, old.nvd[inst].name);
    rec = old.nvd[inst];
    // The flags of all partitions are merged, not just this store's, because the rebuild that was
    // cut short may cover others as well.
    for (int p = 0; p < FIRMFL_NFTL_PARTS; ++p) ctx->changed[p] |= old.changed[p];
    printk("%s backup kept: %s holds what the store had", NVD_NAMES[inst], rec.name);
    return 0;
  }
  FF_DEVINFO dev{};
  if (ff_getdev(letter, &dev) != 0) {
    printk("ff_getdev failed");
    return FIRMFL_ERR_BACKUP;
  }
  const uint64_t free_bytes = dev.empty_clusters * dev.sectors_per_cluster * dev.bytes_per_sector;
  if (free_bytes < uint64_t{FIRMFL_DATA_AT} + rec.total) {
    printk("not enough space in %c to backup pref and calib data", letter);
    return FIRMFL_ERR_BACKUP;
  }
  // One buffer serves for the empty head and for each object, so it needs the larger of the two
  // sizes.
  AlignBuf buf(std::max<uint32_t>(rec.largest, FIRMFL_DATA_AT));
  if (!buf) return FIRMFL_ERR_BACKUP;
  FF_FILE* f = ff_fopen(rec.name, "w");
  if (!f) {
    printk("fopen '%s' failed", rec.name);
    return FIRMFL_ERR_BACKUP;
  }
  int r = 0;
  auto put = [&](const void* p, uint32_t n) {
    const uint32_t w = ff_fwrite(p, 1, n, f);
    if (w == n) return true;
    printk("ff_fwrite only (%d) but should be (%d)", static_cast<int>(w), static_cast<int>(n));
    return false;
  };
  // The head's room first, so that the objects begin at byte 512.
  std::memset(buf.get(), 0, FIRMFL_DATA_AT);
  if (!put(buf.get(), FIRMFL_DATA_AT)) r = FIRMFL_ERR_BACKUP;
  for (int k = 0; r == 0 && k < NVD_OBJECTS; ++k) {
    // An empty object takes no bytes in the file, and firmfl_restore_nvd skips it in the same way.
    if (!rec.size[k]) continue;
    if (nvd_api_load(inst, k, buf.get(), rec.size[k]) < 0) {
      r = FIRMFL_ERR_BACKUP;
      break;
    }
    ++rec.copied;
    printk("%s object %d load", NVD_NAMES[inst], k);
    if (!put(buf.get(), rec.size[k])) r = FIRMFL_ERR_BACKUP;
  }
  // The head can be written only now, because copied is final after the loop. Until then it is all
  // zeros, and since zero flags call for no rebuild, backup_one does not mistake a file cut short
  // for one to keep.
  if (r == 0) {
    uint8_t raw[FIRMFL_CTX_SIZE];
    firmfl_ctx_to(*ctx, raw);
    if (ff_fseek(f, 0, FF_SEEK_SET) < 0) r = FIRMFL_ERR_RESTORE;
    else if (!put(raw, sizeof raw)) r = FIRMFL_ERR_BACKUP;
  }
  if (ff_fclose(f) != 0) {
    printk("fclose failed");
    // An earlier error is kept; the close sets one only when all went well before.
    if (r == 0) r = FIRMFL_ERR_BACKUP;
  }
  if (buf.release() != 0) printk("rel_align_buf failed");
  return r;
}

void remove_backups(const FIRMFL_CTX& ctx) {
  for (const FIRMFL_NVD_BACKUP& r : ctx.nvd)
    if (ff_remove(r.name) != 0) printk("remove %s failed", r.name);
}

// Restores the instances whose layout changed, and those whose store an earlier pass emptied;
// then the backup files go unless kept (and kept ones no longer call for a rebuild).
int restore_changed(FIRMFL_CTX* ctx) {
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    // A store whose partition stayed as it was still has its objects and is left alone, unless it
    // is found empty while its record holds data.
    if (!ctx->changed[i] && !store_emptied(i, ctx->nvd[i])) continue;
    if (firmfl_restore_nvd(i, ctx) < 0) {
      printk("%s restore failed", NVD_NAMES[i]);
      // Returning here leaves both backup files where they are, so that another pass can restore
      // from them.
      return FIRMFL_ERR_RESTORE;
    }
    printk(ctx->nvd[i].copied ? "%s restore success" : "%s no object save", NVD_NAMES[i]);
  }
  if (!ctx->keep) {
    remove_backups(*ctx);
  } else if (std::any_of(std::begin(ctx->changed), std::end(ctx->changed),
                         [](uint8_t c) { return c; })) {
    // The flags are cleared in the files but not in the caller's context. If they stayed set, the
    // next backup_one would keep the old file instead of saving the store's newer objects.
    FIRMFL_CTX done = *ctx;
    std::fill(std::begin(done.changed), std::end(done.changed), 0);
    if (!write_ctx(done)) printk("%s: can't clear the partitions to rebuild", done.nvd[1].name);
  }
  return 0;
}

// A difference in any of these fields makes flprog_post_process erase and rebuild the partition.
bool equal_plan(const NAND_PLAN& a, const NAND_PLAN& b) {
  return a.first == b.first && a.blocks == b.blocks && a.reserve == b.reserve &&
         a.zones == b.zones && a.table_factor == b.table_factor;
}

bool write_zeros(FF_FILE* f, uint32_t n) {
  static constexpr uint8_t ZERO[2048] = {};
  while (n) {
    // Goes in pieces of at most 2048 bytes: 5000 bytes are written as 2048, 2048 and 904.
    const uint32_t k = std::min<uint32_t>(n, sizeof ZERO);
    if (ff_fwrite(ZERO, 1, k, f) != k) return false;
    n -= k;
  }
  return true;
}

// Moves to the next 2048-byte boundary (a whole 2048 when already on one).
bool pad_2048(FF_FILE* f) {
  const int64_t pos = ff_ftell(f);
  // From position 2100 this writes 1996 bytes and ends at 4096; from 4096 it writes 2048 and ends
  // at 6144. A negative position means that the tell failed.
  return pos >= 0 && write_zeros(f, 2048 - static_cast<uint32_t>(pos % 2048));
}

}  // namespace

// Lays the context out byte by byte, with numbers in little-endian order, so that the file does
// not depend on the structure's layout in memory. The path is at 0, the flags at 32, keep at 37,
// and the two records of 72 bytes are at 40 and 112. firmfl_ctx_from has to use the same offsets,
// because a later run reads these files.
void firmfl_ctx_to(const FIRMFL_CTX& c, uint8_t out[FIRMFL_CTX_SIZE]) {
  std::memset(out, 0, FIRMFL_CTX_SIZE);
  std::memcpy(out, c.path, sizeof c.path);
  std::memcpy(out + 32, c.changed, sizeof c.changed);
  out[37] = c.keep;
  for (int i = 0; i < 2; ++i) {
    const FIRMFL_NVD_BACKUP& r = c.nvd[i];
    // Within a record: count and copied at 0 and 4, five offsets from 8, five sizes from 28, the
    // name at 48, the total at 64 and the largest size at 68.
    uint8_t* p = out + 40 + 72 * i;
    put_le32(p, r.count);
    put_le32(p + 4, r.copied);
    for (int k = 0; k < 5; ++k)
      put_le32(p + 8 + 4 * k, r.offset[k]), put_le32(p + 28 + 4 * k, r.size[k]);
    std::memcpy(p + 48, r.name, sizeof r.name);
    put_le32(p + 64, r.total);
    put_le32(p + 68, r.largest);
  }
}

// Only unpacks and judges nothing: the name may lack its terminator and the sizes may disagree, so
// the record has to pass record_sound before it is used.
FIRMFL_CTX firmfl_ctx_from(const uint8_t in[FIRMFL_CTX_SIZE]) {
  FIRMFL_CTX c{};
  std::memcpy(c.path, in, sizeof c.path);
  std::memcpy(c.changed, in + 32, sizeof c.changed);
  c.keep = in[37];
  for (int i = 0; i < 2; ++i) {
    FIRMFL_NVD_BACKUP& r = c.nvd[i];
    const uint8_t* p = in + 40 + 72 * i;
    r.count = get_le32(p);
    r.copied = get_le32(p + 4);
    for (int k = 0; k < 5; ++k)
      r.offset[k] = get_le32(p + 8 + 4 * k), r.size[k] = get_le32(p + 28 + 4 * k);
    std::memcpy(r.name, p + 48, sizeof r.name);
    r.total = get_le32(p + 64);
    r.largest = get_le32(p + 68);
  }
  return c;
}

int firmfl_backup_nvd(FIRMFL_CTX* ctx) {
  const char letter = drive_letter(Path(*ctx).s);
  // Store 0 is written to its file before the record of store 1 is filled in. The head of each
  // fresh file can therefore be relied on just for its own record, which is how firmfl_postpro
  // reads them.
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    const int r = backup_one(ctx, i, letter);
    if (r < 0) {
      printk("%s backup failed", NVD_NAMES[i]);
      return r;
    }
    printk(ctx->nvd[i].copied ? "%s backup success" : "%s no object load", NVD_NAMES[i]);
  }
  return 0;
}

int firmfl_restore_nvd(int inst, FIRMFL_CTX* ctx) {
  if (inst < 0 || inst >= NVD_INSTANCES) return FIRMFL_ERR_RESTORE;
  const FIRMFL_NVD_BACKUP& r = ctx->nvd[inst];
  // Nothing is read from a file whose record does not hold together.
  if (!record_sound(r, store_capacity(inst)) ||
      file_size(r.name) != uint64_t{FIRMFL_DATA_AT} + r.total)
    return FIRMFL_ERR_RESTORE;
  // At least one byte is requested, so that a record without data does not ask for an empty
  // buffer.
  AlignBuf buf(std::max<uint32_t>(r.largest, 1));
  if (!buf) return FIRMFL_ERR_RESTORE;
  FF_FILE* f = ff_fopen(r.name, "r");
  if (!f) {
    printk("fopen '%s' failed", r.name);
    return FIRMFL_ERR_RESTORE;
  }
  // The objects follow the head without gaps and in index order, so after this one seek, reading
  // on in sequence meets each of them at its recorded offset.
  int result = ff_fseek(f, FIRMFL_DATA_AT, FF_SEEK_SET) < 0 ? FIRMFL_ERR_RESTORE : 0;
  for (int k = 0; result == 0 && k < NVD_OBJECTS; ++k) {
    if (!r.size[k]) continue;
    const uint32_t got = ff_fread(buf.get(), 1, r.size[k], f);
    if (got != r.size[k]) {
      printk("ff_fread only (%d) but should be (%d)", static_cast<int>(got),
             static_cast<int>(r.size[k]));
      // The first failure ends the loop; objects saved up to then stay in the store.
      result = FIRMFL_ERR_RESTORE;
    } else if (nvd_api_save(inst, k, buf.get(), r.size[k]) < 0) {
      result = FIRMFL_ERR_RESTORE;
    } else {
      printk("%s object %d save", NVD_NAMES[inst], k);
    }
  }
  // The file was only read, so a failed close is reported but does not undo a restore that worked.
  if (ff_fclose(f) != 0) printk("fclose failed");
  if (buf.release() != 0) printk("rel_align_buf failed");
  return result;
}

// Moves the flash to the layout described in the firmware file's head. It plans first and records
// the decision, then takes stores and partitions down, applies the plan, erases what changed,
// brings everything up again and restores the objects. Errors before the teardown return at once;
// later ones are counted, so that the remaining partitions still come up.
int flprog_post_process(FF_FILE* file, FIRMFL_CTX* ctx) {
  NAND_HOST* h = nand_get_host();
  if (!h || !h->present) {
    printk("nand dev/host is NULL");
    return FIRMFL_ERR_RESTORE;
  }
  uint8_t raw[FWPROG_HEAD_SIZE];
  if (!read_at(file, 0, raw, sizeof raw)) return FIRMFL_ERR_RESTORE;
  const FWPROG_HEAD head = fwprog_head_from(raw);
  uint32_t first_free = 0;
  // The plan starts behind the firmware partition that ends last. Partitions at 0 with 4 blocks
  // and at 4 with 20 give 24.
  for (const FLASH_PART& p : flash_info.part) first_free = std::max(first_free, p.first + p.count);
  NAND_PLAN plan[NAND_PARTS];
  // A plan that does not fit stops here, before any partition is released.
  if (flprog_plan_nand(head, h, first_free, plan) < 0) return FIRMFL_ERR_RESTORE;
  // A partition stays due for its rebuild when an earlier pass decided it and did not finish.
  bool rebuild = false;
  for (int p = 0; p < NAND_PARTS; ++p) {
    // The flag is set by a difference from the plan in force or by an earlier pass. The second
    // matters when that pass had already applied the new plan but not finished: the plans are then
    // equal, yet the partition still needs its rebuild.
    ctx->changed[p] = (ctx->changed[p] || !equal_plan(plan[p], h->plan[p])) ? 1 : 0;
    rebuild |= ctx->changed[p] != 0;
  }
  // The decision goes into the backup files before anything is erased, so that a pass cut
  // short is finished by the next one, whatever layout that one finds.
  if (rebuild && !write_ctx(*ctx)) {
    printk("%s: can't record the partitions to rebuild", ctx->nvd[1].name);
    return FIRMFL_ERR_RESTORE;
  }

  int fails = 0;
  for (int p = 0; p < NAND_PARTS; ++p) {
    if (nftl_api_is_init(p) == 1 && nftl_api_deinit(p) < 0) {
      printk("%s nftl_api_deinit fail", NFTL_NAMES[p]);
      ++fails;
    }
  }
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    if (nvd_api_deinit(i) < 0) {
      printk("%s nvd_deinit fail", NVD_NAMES[i]);
      ++fails;
    }
  }
  // The old layouts are cleared before the plan is applied, so the loops below can tell by a block
  // count of zero which partitions to leave out.
  std::fill(std::begin(h->layout), std::end(h->layout), NAND_LAYOUT{});
  h->error = 0;
  if (nand_part_apply(h, plan) < 0) ++fails;
  for (int p = 0; p < NAND_PARTS; ++p) {
    // An unchanged partition is not erased and keeps its data across the update.
    if (!h->layout[p].blocks || !ctx->changed[p]) continue;
    printk("%s erase partition!", NFTL_NAMES[p]);
    if (nftl_api_erase_partition(p, 1) != 0) {
      printk("%s nftl_api_erase_partition fail", NFTL_NAMES[p]);
      ++fails;
    }
  }
  for (int p = 0; p < NAND_PARTS; ++p) {
    if (!h->layout[p].blocks) continue;
    // A partition that is already up at this point is taken down first, so that the init below
    // starts afresh with the new layout.
    if (nftl_api_is_init(p) == 1 && nftl_api_deinit(p) < 0) {
      printk("%s nftl_api_deinit fail", NFTL_NAMES[p]);
      ++fails;
    }
    const int r = nftl_api_init(p, p < 3 ? 0 : NFTL_OPT_TABLE);
    if (r < 0) {
      printk("%s nftl_api_init fail", NFTL_NAMES[p]);
      ++fails;
    } else if ((p == 3 || p == 4) && ctx->changed[p]) {
      const char letter = p == 3 ? 'a' : 'h';
      if (ff_format(letter, "") == 0) printk("format %c success", letter);
      else printk("format %c fail in flprog_post_process", letter);
    }
  }
  // The stores come up after the partitions, and before restore_changed, which asks them for their
  // capacity and saves objects into them.
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    if (nvd_api_init(i) < 0) {
      printk("%s nvd_init fail", NVD_NAMES[i]);
      ++fails;
    }
  }
  // The objects stay in their backup files until a post-processing goes through.
  if (fails) return FIRMFL_ERR_RESTORE;
  return restore_changed(ctx);
}

// On NAND the partitions may have to be rebuilt before the restore. On SM there is no rebuild: the
// firmware file must still yield its head, then the stores that need it are restored. Other media
// are refused.
int firmfl_restore(FF_FILE* file, FIRMFL_CTX* ctx) {
  const FlMedium m = flprog_medium();
  if (m == FlMedium::Nand) return flprog_post_process(file, ctx);
  if (m != FlMedium::Sm) return FIRMFL_ERR;
  uint8_t raw[FWPROG_HEAD_SIZE];
  if (!read_at(file, 0, raw, sizeof raw)) return FIRMFL_ERR_RESTORE;
  return restore_changed(ctx);
}

// Programs the file without saving or restoring the stores.
int firmfl_prog_only(const char* path, flprog_progress progress, void* arg) {
  FF_STAT st{};
  if (const int r = ff_fstat(path, &st); r != 0) {
    printk("can't stat firmware file(%s)", path);
    return r;
  }
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return FIRMFL_ERR;
  }
  const int r = flprog_prog_file(f, static_cast<uint32_t>(std::min<uint64_t>(st.size, UINT32_MAX)),
                                 progress, arg);
  if (r < 0) printk("%s: firmware program failed", path);
  int c = 0;
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    c = FIRMFL_ERR;
  }
  // An error from programming takes precedence over one from the close.
  return r < 0 ? r : c;
}

// The first half of an update done in separate calls. The context is lost on return;
// firmfl_postpro gets it back from the heads of the backup files.
int firmfl_prepro(const char* path) {
  FIRMFL_CTX ctx{};
  // A path of 32 characters or more fills the field without a terminator, and the rest is cut off.
  // Path adds the missing zero when the field is read as a string.
  std::memcpy(ctx.path, path, std::min(std::strlen(path), sizeof ctx.path));
  printk("%s", PRE_TEXT);
  const int r = medium_keeps_backups() ? firmfl_backup_nvd(&ctx) : FIRMFL_ERR;
  printk(r < 0 ? "%s failure\n" : "%s success\n", PRE_TEXT);
  return r;
}

// The whole update in one call: check the file, back up the stores, program, restore. The same
// open file serves all steps, since the post-processing reads the layout from its head.
int firmfl_prog(const char* path, flprog_progress progress, void* arg) {
  FF_STAT st{};
  if (const int r = ff_fstat(path, &st); r != 0) {
    printk("can't stat firmware file(%s)", path);
    return r;
  }
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(st.size, UINT32_MAX));
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return FIRMFL_ERR;
  }
  // A file that would be refused leaves the card as it was too: no backup files.
  int r = flprog_check_file(f, size, nullptr);
  if (r < 0) {
    printk("%s: firmware program failed", path);
    ff_fclose(f);
    return r;
  }
  FIRMFL_CTX ctx{};
  std::memcpy(ctx.path, path, std::min(std::strlen(path), sizeof ctx.path));
  printk("%s", PRE_TEXT);
  r = medium_keeps_backups() ? firmfl_backup_nvd(&ctx) : FIRMFL_ERR;
  printk(r < 0 ? "%s failure\n" : "%s success\n", PRE_TEXT);
  // Programming starts only when the backup is complete. If programming fails, the restore is
  // skipped and the backup files stay on the drive.
  if (r == 0) {
    r = flprog_prog_file(f, size, progress, arg);
    if (r < 0) {
      printk("%s: firmware program failed", path);
    } else {
      printk("%s", POST_TEXT);
      // keep is 0 in this context, so a successful restore also removes the backup files.
      r = firmfl_restore(f, &ctx);
      printk(r < 0 ? "%s failure" : "%s success", POST_TEXT);
    }
  }
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    if (r == 0) r = FIRMFL_ERR;
  }
  return r;
}

int firmfl_postpro(const char* path) {
  FF_STAT st{};
  if (const int r = ff_fstat(path, &st); r != 0) {
    printk("can't stat firmware file(%s)", path);
    return r;
  }
  const char letter = drive_letter(path);
  FIRMFL_CTX ctx{};
  // Each file contributes the record of its own store, while path and flags are taken from the
  // last file read.
  for (int i = 0; i < NVD_INSTANCES; ++i) {
    char name[16];
    backup_name(letter, i, name);
    FF_FILE* f = ff_fopen(name, "r");
    if (!f) {
      printk("%s: fopen failed", name);
      return FIRMFL_ERR;
    }
    uint8_t raw[FIRMFL_CTX_SIZE];
    const bool got = read_at(f, 0, raw, sizeof raw);
    if (ff_fclose(f) != 0) {
      printk("%s: fclose failed", name);
      return FIRMFL_ERR;
    }
    if (!got) return FIRMFL_ERR_RESTORE;
    const FIRMFL_CTX c = firmfl_ctx_from(raw);
    std::memcpy(ctx.path, c.path, sizeof ctx.path);
    std::memcpy(ctx.changed, c.changed, sizeof ctx.changed);
    ctx.nvd[i] = c.nvd[i];
    // The files are the ones named after the firmware file's drive, whatever a record says.
    if (!std::memchr(ctx.nvd[i].name, 0, sizeof ctx.nvd[i].name)) return FIRMFL_ERR_RESTORE;
    backup_name(letter, i, ctx.nvd[i].name);
  }
  // Keeps the backup files after the restore; restore_changed then clears the rebuild flags in
  // them.
  ctx.keep = 1;
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    printk("%s: fopen failed", path);
    return FIRMFL_ERR;
  }
  printk("%s", POST_TEXT);
  const int r = firmfl_restore(f, &ctx);
  printk(r < 0 ? "%s failure" : "%s success", POST_TEXT);
  int c = 0;
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    c = FIRMFL_ERR;
  }
  return r < 0 ? r : c;
}

// Describes the running flash in a new head. The partition positions are filled in for NAND or SM,
// according to the medium, and stay zero for the other one; the sizes and parameters are the
// built-in ones whatever the medium.
void firmfl_fill_head(FWPROG_HEAD* head) {
  *head = FWPROG_HEAD{};
  head->magic = FWPROG_MAGIC;
  const FlMedium m = flprog_medium();
  for (int k = 0; k < FW_PARTS; ++k) {
    if (m == FlMedium::Nand)
      head->nand[k] = FWPROG_PAIR{flash_info.part[k].first, flash_info.part[k].count};
    if (m == FlMedium::Sm)
      if (const SM_PART* p = sm_get_part(k)) head->sm[k] = FWPROG_PAIR{p->first, p->count};
    head->part_size[k] = GEN_PART_SIZE[k];
  }
  std::copy(std::begin(GEN_NFTL_SIZE), std::end(GEN_NFTL_SIZE), head->nftl_size);
  std::copy(std::begin(GEN_NFTL_PARAM), std::end(GEN_NFTL_PARAM), head->nftl_param);
}

void firmfl_print_header(const char* name, const PTB_ENTRY& e) {
  // No image: the length is 0, or all ones as in erased flash. Nothing is printed, not even the
  // note about damage.
  if (e.img_len == 0 || e.img_len == 0xFFFFFFFF) return;
  if (e.magic != PTB_MAGIC) {
    printk("%s: partition appears damaged...", name);
    return;
  }
  printk("--- %s ---", name);
  printk("crc32:\t\t0x%08x", static_cast<unsigned>(e.crc32));
  // The version has its two numbers in the upper and lower half: 0x00010002 prints 1.2. The date
  // has the year in the upper half, then month and day: 0x07D50A0F prints 2005/10/15.
  printk("ver_num:\t%d.%d", static_cast<int>(e.ver_num >> 16),
         static_cast<int>(e.ver_num & 0xFFFF));
  printk("ver_date:\t%d/%d/%d", static_cast<int>(e.ver_date >> 16),
         static_cast<int>((e.ver_date >> 8) & 0xFF), static_cast<int>(e.ver_date & 0xFF));
  printk("img_len:\t%d", static_cast<int>(e.img_len));
  printk("mem_addr:\t0x%08x", static_cast<unsigned>(e.mem_addr));
  printk("flag:\t\t0x%08x", static_cast<unsigned>(e.flag));
}

int firmfl_gen_image(FF_FILE* file, PTB_ENTRY* e, uint32_t first, uint32_t count,
                     flprog_progress progress, void* arg) {
  if (e->magic != PTB_MAGIC) {
    printk("partition appears damaged\r\n");
    return FIRMFL_ERR;
  }
  if (e->img_len == 0 || e->img_len == 0xFFFFFFFF) {
    printk("image absent\r\n");
    return FIRMFL_ERR;
  }
  img_header h{};
  h.ver_num = e->ver_num;
  h.ver_date = e->ver_date;
  h.img_len = e->img_len;
  h.mem_addr = e->mem_addr;
  h.flag = e->flag;
  h.magic = IMG_MAGIC;
  uint8_t raw[IMG_HEADER_SIZE];
  img_header_to(h, raw);
  // The header is written twice. This first one, with a checksum of zero, holds the place; at
  // remembers where it lies, so that it can be written again once the data has passed through the
  // checksum.
  const int64_t at = ff_ftell(file);
  if (at < 0 || ff_fwrite(raw, 1, sizeof raw, file) != sizeof raw) return FIRMFL_ERR;
  struct Out {
    FF_FILE* file;
    const PTB_ENTRY* e;
    flprog_progress progress;
    void* arg;
    uint32_t remaining, crc;
  } out{file, e, progress, arg, e->img_len, 0xFFFFFFFFu};
  // Receives the partition piece by piece: writes it, adds it to the checksum and reports
  // progress. Its state comes in through the void pointer. Returning false tells the reader that
  // the file could not take the data.
  const PartSink put = [](void* c, const uint8_t* p, uint32_t n) {
    Out& o = *static_cast<Out*>(c);
    if (ff_fwrite(p, 1, n, o.file) != n) return false;
    o.crc = crc32_update(p, n, o.crc);
    o.remaining -= n;
    // The product is formed in 64 bits, because 100 times a length above about 42 MB no longer
    // fits in 32. With a length of 1000 and 750 remaining, the report is 25.
    if (o.progress)
      o.progress(static_cast<int>(uint64_t{o.e->img_len - o.remaining} * 100 / o.e->img_len),
                 o.arg);
    return true;
  };
  const FlMedium m = flprog_medium();
  if (m == FlMedium::Nand || m == FlMedium::Sm) read_partition(first, count, e->img_len, put, &out);
  if (m == FlMedium::Nand) printk("\nloading done.");
  if (m == FlMedium::Nor) return 0;
  const uint32_t crc = crc32_final(out.crc);
  // This also stands in for the result of read_partition: if the copy ended early, remaining is
  // not zero, and data read wrongly fails against the checksum in the partition table.
  if (out.remaining || crc != e->crc32) {
    printk("The crc of partition image check failed!");
    return FIRMFL_ERR;
  }
  h.crc32 = crc;
  img_header_to(h, raw);
  if (ff_fseek(file, at, FF_SEEK_SET) < 0 || ff_fwrite(raw, 1, sizeof raw, file) != sizeof raw)
    return FIRMFL_ERR;
  // Returns to the end of the image, because firmfl_gen takes the file position as the image's end
  // and pads from there.
  return ff_fseek(file, at + IMG_HEADER_SIZE + e->img_len, FF_SEEK_SET) < 0 ? FIRMFL_ERR : 0;
}

int firmfl_gen(const char* path, int count, const char* const* names, flprog_progress progress,
               void* arg) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    printk("%s: fopen failed", path);
    return FIRMFL_ERR;
  }
  uint8_t ptb[PTB_SIZE];
  flprog_get_ptb(ptb);
  FWPROG_HEAD head{};
  // Reserves the head with zeros. The real one is written after the last image, when all positions
  // are known, so a file abandoned before that has no magic number.
  bool ok = write_zeros(f, FWPROG_HEAD_SIZE);
  firmfl_fill_head(&head);
  for (int i = 0; ok && i < count; ++i) {
    const GenName* g = nullptr;
    for (const GenName& n : GEN_NAMES)
      if (names[i] && std::strcmp(names[i], n.name) == 0) g = &n;
    // An unknown or null name ends the generation. The padding puts each image on a 2048-byte
    // boundary.
    if (!g || !pad_2048(f)) {
      ok = false;
      break;
    }
    PTB_ENTRY e = ptb_entry_from(ptb + ptb_entry_of(g->id) * PTB_ENTRY_SIZE);
    firmfl_print_header(g->name, e);
    head.image[g->slot].first = static_cast<uint32_t>(ff_ftell(f));
    // Only the header of the generated image takes these values, since e is a local copy. The
    // checksum covers the image data alone and is not affected.
    if (g->id == FW_BST) e.mem_addr = 0, e.flag = 1;
    uint32_t first = 0, n = 0;
    flprog_get_part_range(g->id, &first, &n);
    if (firmfl_gen_image(f, &e, first, n, progress, arg) != 0) {
      ok = false;
      break;
    }
    // Despite its name, the field receives the file position behind the image, header included,
    // and not a length.
    head.image[g->slot].count = static_cast<uint32_t>(ff_ftell(f));
  }
  if (ok) {
    uint8_t raw[FWPROG_HEAD_SIZE];
    fwprog_head_to(head, raw);
    // The last padding has to come before the seek, while the position is still at the end of the
    // data.
    ok = pad_2048(f) && ff_fseek(f, 0, FF_SEEK_SET) == 0 &&
         ff_fwrite(raw, 1, sizeof raw, f) == sizeof raw;
  }
  if (!ok) {
    printk("%s: firmware program failed", path);
    ff_fclose(f);
    return FIRMFL_ERR;
  }
  if (ff_fclose(f) != 0) {
    printk("%s: fclose failed", path);
    return FIRMFL_ERR;
  }
  return 0;
}
