// The date index of a DCF drive: one small file per calendar day on the date-sort drive
// ("A:\MISC\D\<key>.DBX", the card's objects of that day as little-endian ascending ids), the
// table of the days present, the build from a card scan, the upkeep on creation and deletion,
// the stepping by day and through a day, and the DCF layer's date-sorted command words.
//
// A day file is never changed in place: the new list goes to the day's work file, which then
// takes the day file's name. A power cut leaves either the old day file, or (cut between the
// removal and the rename) the complete work file alone, which the next use of the day renames;
// the index is rebuilt from the card at every rescan anyway.
#include <algorithm>
#include <cstring>

#include "arch/le.h"
#include "dcf_priv.h"
#include "drv_time.h"
#include "ffuc.h"
#include "mw/async.h"
#include "printk.h"
#include "scm.h"
#include "sysmem.h"

namespace {

constexpr uint32_t NO_DAY = 0xFFFFFFFF;
constexpr uint32_t ST_WP = 0x10000, ST_UNUSABLE = 0x20000, ST_MASK = 0xFF0000;
constexpr uint32_t MAX_ID_PLUS_ONE = 0x47CE2710;
constexpr int CHUNK = 64;  // ids per read or write

const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
// The list of days ends at the first entry that is not above 0 (unused entries hold -1).
bool day_at(const dcf_dbx& x, int i) {
  return i >= 0 && i<DBX_DAYS&& static_cast<int32_t>(x.table[i])> 0;
}

bool usable(const dcf_drive* d) { return d && !(d->flags & ST_MASK); }

// "<folder><key><tail>".
void day_path(const dcf_drive* d, uint32_t key, const char16_t* tail, char16_t* out) {
  wstrcpy(out, d->dbx.folder);
  char16_t num[12] = {};
  int n = 0;
  char16_t rev[12];
  do rev[n++] = static_cast<char16_t>(u'0' + key % 10);
  while ((key /= 10) != 0);
  for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
  wstrcat(out, num);
  wstrcat(out, tail);
}

int32_t fs_errno() {
  uint32_t src = 0;
  int32_t code = 0;
  ff_get_error(&src, &code);
  return code;
}

// A day whose rewrite a power cut stopped after the old file went: the work file is whole.
void settle(const dcf_drive* d, uint32_t key) {
  char16_t day[DBX_PATH] = {}, work[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_STAT st{};
  if (ff_fstat(A(day), &st) >= 0) return;
  day_path(d, key, u"_t.DBX", work);
  if (ff_fstat(A(work), &st) >= 0) ff_rename(A(work), A(day));
}

// The number of ids of a day; -1 when its file cannot be examined.
int32_t count_of(const dcf_drive* d, uint32_t key) {
  settle(d, key);
  char16_t day[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_STAT st{};
  if (ff_fstat(A(day), &st) < 0) return -1;
  return static_cast<int32_t>(st.size / 4);
}

uint32_t read_ids(FF_FILE* f, uint32_t* out, uint32_t n) {
  uint8_t raw[CHUNK * 4];
  uint32_t got = 0;
  while (got < n) {
    const uint32_t want = std::min<uint32_t>(CHUNK, n - got);
    const uint32_t r = ff_fread(raw, 4, want, f);
    for (uint32_t i = 0; i < r; ++i) out[got + i] = get_le32(raw + 4 * i);
    got += r;
    if (r < want) break;
  }
  return got;
}

bool write_ids(FF_FILE* f, const uint32_t* ids, uint32_t n) {
  uint8_t raw[CHUNK * 4];
  for (uint32_t at = 0; at < n;) {
    const uint32_t k = std::min<uint32_t>(CHUNK, n - at);
    for (uint32_t i = 0; i < k; ++i) put_le32(raw + 4 * i, ids[at + i]);
    if (ff_fwrite(raw, 4, k, f) != k) return false;
    at += k;
  }
  return true;
}

// The id at byte offset `pos` of the day's file; -1 when it cannot be read.
int32_t id_at(const dcf_drive* d, uint32_t key, int32_t pos) {
  settle(d, key);
  char16_t day[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_FILE* f = ff_fopen(A(day), A(u"r"));
  if (!f) {
    printk("could not open date file");
    return -1;
  }
  uint32_t id = 0;
  int32_t rc = -1;
  if (ff_fseek(f, pos, 0) < 0) printk("get_curr_file_date_seg::Cannot seek file");
  else if (read_ids(f, &id, 1) == 1) rc = static_cast<int32_t>(id);
  ff_fclose(f);
  return rc;
}

// The index of `id` in the day's file (-1 when absent), and the number of ids in `count`.
int32_t index_in_day(const dcf_drive* d, uint32_t key, uint32_t id, int32_t* count) {
  settle(d, key);
  char16_t day[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_FILE* f = ff_fopen(A(day), A(u"r"));
  if (!f) return -1;
  uint32_t buf[CHUNK];
  int32_t seen = 0, found = -1;
  for (uint32_t n; (n = read_ids(f, buf, CHUNK)) > 0; seen += static_cast<int32_t>(n)) {
    for (uint32_t i = 0; i < n && found < 0; ++i)
      if (buf[i] == id) found = seen + static_cast<int32_t>(i);
    if (n < CHUNK) {
      seen += static_cast<int32_t>(n);
      break;
    }
  }
  ff_fclose(f);
  if (count) *count = seen;
  return found;
}

// The day's file rewritten through its work file with `id` put at its sorted place (`insert`)
// or taken out. The id's index (insert: where it now stands, also when it was there already;
// remove: where it stood), and the ids left in `left`; -1 when the removal found no such id or
// a file could not be written (the old day file then stays).
int32_t rewrite_day(dcf_drive* d, uint32_t key, uint32_t id, bool insert, int32_t* left) {
  char16_t day[DBX_PATH] = {}, work[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  day_path(d, key, u"_t.DBX", work);
  settle(d, key);
  FF_FILE* in = ff_fopen(A(day), A(u"r"));
  if (!in && !insert) {
    printk("could not open date file");
    return -1;
  }
  FF_FILE* out = ff_fopen(A(work), A(u"w"));
  if (!out) {
    if (in) ff_fclose(in);
    printk("could not open date file");
    return -1;
  }
  uint32_t buf[CHUNK], kept[CHUNK + 1];
  int32_t at = -1, written = 0;
  bool ok = true, present = false;
  for (uint32_t n = in ? read_ids(in, buf, CHUNK) : 0;; n = read_ids(in, buf, CHUNK)) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (buf[i] == id) {
        present = true;
        at = written + static_cast<int32_t>(k);
        if (!insert) continue;
      } else if (insert && at < 0 && buf[i] > id) {
        at = written + static_cast<int32_t>(k);
        kept[k++] = id;
      }
      kept[k++] = buf[i];
    }
    if (n < CHUNK && insert && at < 0) {
      at = written + static_cast<int32_t>(k);
      kept[k++] = id;
    }
    ok = ok && write_ids(out, kept, k);
    written += static_cast<int32_t>(k);
    if (n < CHUNK) break;
  }
  if (in) ff_fclose(in);
  ok = ff_fsync(out) >= 0 && ok;
  ff_fclose(out);
  if (left) *left = written;
  if (!ok || (insert && present && in) || (!insert && !present)) {
    ff_remove(A(work));
    if (!ok) return -1;
    if (!insert && !present) return -1;
    return at;  // already indexed: nothing changes
  }
  if (in && ff_remove(A(day)) < 0) {
    printk("delete_from_data_seg:: cannot remove file(%d)", fs_errno());
    ff_remove(A(work));
    return -1;
  }
  if (written == 0) {
    ff_remove(A(work));
    return at;
  }
  const int rc = ff_rename(A(work), A(day));
  if (rc < 0) {
    printk("delete_from_data_seg:: cannot rename file(%d)", fs_errno());
    return rc;
  }
  return at;
}

int32_t find_key(const dcf_dbx& x, uint32_t key) {
  if (day_at(x, x.cur) && x.table[x.cur] == key) return x.cur;
  for (int i = 0; i < DBX_DAYS && day_at(x, i); ++i)
    if (x.table[i] == key) return i;
  return -1;
}

// Enters the key into the table in ascending place; its index, -1 when the table is full.
int32_t enter_key(dcf_dbx& x, uint32_t key) {
  const int32_t have = find_key(x, key);
  if (have >= 0) return have;
  int i = 0;
  while (i < DBX_DAYS && day_at(x, i) && x.table[i] < key) ++i;
  if (i == DBX_DAYS || x.days >= DBX_DAYS) {
    printk("date_table full");
    return -1;
  }
  std::memmove(&x.table[i + 1], &x.table[i], (DBX_DAYS - 1 - i) * sizeof x.table[0]);
  x.table[i] = key;
  ++x.days;
  if (x.cur >= i && x.days > 1) ++x.cur;
  return i;
}

// Takes the current day out of the table.
void drop_cur_day(dcf_dbx& x) {
  const int c = x.cur;
  std::memmove(&x.table[c], &x.table[c + 1], (DBX_DAYS - 1 - c) * sizeof x.table[0]);
  for (int i = std::max(x.days - 1, 0); i < DBX_DAYS; ++i) x.table[i] = NO_DAY;
  if (x.days > 0) --x.days;
  if (x.table[x.cur] == NO_DAY && x.cur > 0) --x.cur;
  x.pos = 0;
}

dcf_drive* drive_of(const dcf_root* r) {
  return r && r->index / 4 < DCF_DRIVES ? &G_dcf.drv[r->index / 4] : nullptr;
}

// Deletes every file of `folder` matching `pattern`; -1 when one could not be deleted.
int32_t remove_matching(const char16_t* folder, const char16_t* pattern) {
  return dcf_each_file_then(
      folder, pattern, [](const char16_t*, const FF_DTA*) { return true; },
      [](const char16_t* p) { return ff_remove(A(p)) < 0 ? -1 : 0; });
}

// The day's last object of a folder takes the folder with it; a folder still holding another
// day's object or a kept file refuses the removal, and stays. The folder set forgets the folder
// as a user's folder deletion would have it forgotten.
void remove_emptied_folder(const dcf_root* r, char16_t* folder) {
  const size_t n = wstrlen(folder);
  if (n > 1 && (folder[n - 1] == u'\\' || folder[n - 1] == u'/')) folder[n - 1] = 0;
  if (ff_rmdir(A(folder)) < 0) return;
  const uintptr_t gone[] = {r->root_type, reinterpret_cast<uintptr_t>(folder)};
  bool served = false;
  dcf_browse_command(DMF_DEL_DIR, reinterpret_cast<uintptr_t>(gone), &served);
}

uint16_t fat_date_of(const char16_t* path) {
  FF_STAT st{};
  if (ff_fstat(A(path), &st) < 0) {
    printk("Cannot access the file");
    return 0;
  }
  return st.wdate;
}

}  // namespace

// ---- keys ----

uint32_t dbx_key(uint32_t year, uint32_t month, uint32_t day) {
  return (year - 1980) << 9 | month << 5 | day;
}

void dbx_key_ymd(uint32_t key, uint32_t* year, uint32_t* month, uint32_t* day) {
  if (year) *year = (key >> 9 & 0x7F) + 1980;
  if (month) *month = key >> 5 & 0xF;
  if (day) *day = key & 0x1F;
}

// ---- initialisation, building ----

int32_t init_date_sort_file(dcf_drive* d, uint16_t index_letter) {
  if (!d) return -1;
  dcf_dbx& x = d->dbx;
  if (x.build) ff_fclose(x.build);
  x.build = nullptr;
  x.cur = x.days = x.pos = 0;
  d->flags &= ~ST_MASK;
  std::fill(std::begin(x.table), std::end(x.table), NO_DAY);
  if (!(G_dcf.cfg.flags & DCF_FL_DATE_SORT)) return 0;
  wstrcpy(x.folder, u"A:\\MISC\\D\\");
  if (index_letter) x.folder[0] = static_cast<char16_t>(index_letter);
  const int slot = (x.folder[0] | 0x20) - u'a';
  SCM_CARD_INFO info{};
  if (scardmgr_get_status(slot, &info) < 0) {
    printk("init_date_sort_file: cannot get card(%d) status...", slot);
    d->flags |= ST_UNUSABLE;
    return -1;
  }
  if (!info.present) {
    printk("init_date_sort_file: no card in slot(%d)", slot);
    d->flags |= ST_UNUSABLE;
    return -1;
  }
  if (info.write_protect) {
    printk("init_date_sort_file: slot(%d) is Write protected", slot);
    d->flags |= ST_WP;
    return -1;
  }
  // A drive without a file system is never formatted on the index's behalf: that would wipe a
  // card chosen as the index drive. Only the user formats.
  if (!dcf_fat_format(info.format)) {
    printk("init_date_sort_file: slot(%d) has no file system", slot);
    d->flags |= ST_UNUSABLE;
    return -1;
  }
  x.folder[8] = d->drive[0];
  x.letter = d->drive[0];
  char16_t dir[DBX_PATH] = {};
  wstrcpy(dir, x.folder);
  dir[wstrlen(dir) - 1] = 0;
  FF_STAT st{};
  if (ff_fstat(A(dir), &st) < 0) {
    dcfu_mkdir_path(x.folder);
    ff_attrib_dir(A(dir), 2);
  } else if (!(st.attr & 0x10)) {
    printk("Date sort init: A File with the cache directory name exists!!");
    d->flags |= ST_UNUSABLE;
    return -1;
  }
  // Whatever an earlier index left (day, work and build files) goes: the scans build it anew.
  remove_matching(x.folder, u"*.DBX");
  return 0;
}

int32_t dbx_build_append(dcf_drive* d, uint32_t key, uint32_t id) {
  if (!usable(d)) return -1;
  dcf_dbx& x = d->dbx;
  if (!x.build) {
    char16_t path[DBX_PATH] = {};
    wstrcpy(path, x.folder);
    wstrcat(path, u"rtmp.DBX");
    x.build = ff_fopen(A(path), A(u"w+"));
    if (!x.build) {
      printk("could not open date file");
      return -1;
    }
  }
  uint8_t rec[8];
  put_le32(rec, key);
  put_le32(rec + 4, id);
  return ff_fwrite(rec, 8, 1, x.build) == 1 ? 0 : -1;
}

int32_t dbx_build_add(dcf_drive* d, uint32_t key, uint32_t id) {
  if (!usable(d) || enter_key(d->dbx, key) < 0) return -1;
  return dbx_build_append(d, key, id);
}

// Fills `buf` with the smallest ids of the day above `above` (at most `cap`; an id the scans
// entered twice may fill two places); 0 at the end of the build file, -1 on an error.
int32_t fillup_buffer(dcf_drive* d, uint32_t key, uint32_t* buf, uint32_t* count, uint32_t cap,
                      uint32_t above) {
  FF_FILE* f = d->dbx.build;
  if (ff_fseek(f, 0, 0) < 0) {
    printk("fillup_buffer: ff_fseek Fail %d", fs_errno());
    return -1;
  }
  uint32_t n = 0;
  uint8_t raw[16 * 8];
  for (;;) {
    const uint32_t r = ff_fread(raw, 8, 16, f);
    for (uint32_t i = 0; i < r; ++i) {
      if (get_le32(raw + 8 * i) != key) continue;
      const uint32_t id = get_le32(raw + 8 * i + 4);
      if (id <= above) continue;
      // The `cap` smallest kept as a max-heap: a larger one waits for a later pass.
      if (n < cap) {
        buf[n++] = id;
        std::push_heap(buf, buf + n);
      } else if (id < buf[0]) {
        std::pop_heap(buf, buf + n);
        buf[n - 1] = id;
        std::push_heap(buf, buf + n);
      }
    }
    if (r < 16) break;
  }
  *count = n;
  return 0;
}

// One day's ids from the build file into its day file, ascending and each once. A day with more
// ids than the buffer holds takes several passes, each the next smallest ids above the last
// written.
int32_t sort_in_file(dcf_drive* d, uint32_t key, uint32_t* buf, uint32_t bytes) {
  if (!d->dbx.build) {
    printk("sort_in_file: Invalid Temp file");
    return -1;
  }
  const uint32_t cap = bytes / 4;
  char16_t day[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_FILE* out = ff_fopen(A(day), A(u"w+"));
  if (!out) {
    printk("sort_in_file: Could not open file(%d)..%d", 1, fs_errno());
    return -1;
  }
  int32_t rc = 0;
  uint32_t last = 0;
  for (;;) {
    uint32_t n = 0;
    if (fillup_buffer(d, key, buf, &n, cap, last) < 0) {
      printk("fail to do fillup_buffer");
      rc = -1;
      break;
    }
    if (n == 0) break;
    std::sort_heap(buf, buf + n);
    const bool all = n < cap;
    n = static_cast<uint32_t>(std::unique(buf, buf + n) - buf);
    if (!write_ids(out, buf, n)) {
      rc = -1;
      break;
    }
    last = buf[n - 1];
    if (all) break;
  }
  ff_fclose(out);
  return rc;
}

int32_t dbx_build_sort(dcf_drive* d) {
  if (!usable(d) || !d->dbx.build) return -1;
  dcf_dbx& x = d->dbx;
  FF_DEVINFO dev{};
  if (ff_getdev(static_cast<char>(d->drive[0]), &dev) < 0) {
    printk("sort_in_file: Cannot get device info");
    return -1;
  }
  const uint32_t bytes = std::max<uint32_t>(dev.bytes_per_sector * dev.sectors_per_cluster, 64);
  auto* buf = static_cast<uint32_t*>(dcf_pool_get(bytes));
  if (!buf) {
    printk("Fail to get mpl, size %x", bytes);
    return -1;
  }
  int32_t rc = 0;
  for (int i = 0; i < DBX_DAYS && day_at(x, i); ++i) {
    std::memset(buf, 0, bytes);
    if (sort_in_file(d, x.table[i], buf, bytes) < 0) rc = -1;
  }
  x.cur = x.pos = 0;
  dcf_pool_rel(buf);
  ff_fclose(x.build);
  x.build = nullptr;
  char16_t path[DBX_PATH] = {};
  wstrcpy(path, x.folder);
  wstrcat(path, u"rtmp.DBX");
  ff_remove(A(path));
  return rc;
}

// ---- upkeep ----

int32_t dbx_insert_sorted(dcf_drive* d, uint32_t id, uint32_t key) {
  if (!usable(d)) return -1;
  dcf_dbx& x = d->dbx;
  // While the index is being built the object joins the build.
  if (x.build) return dbx_build_add(d, key, id);
  const int32_t was = find_key(x, key);
  const int32_t i = was >= 0 ? was : enter_key(x, key);
  if (i < 0) return -1;
  if (i != x.cur || was < 0) x.pos = 0;
  x.cur = i;
  int32_t left = 0;
  const int32_t at = rewrite_day(d, key, id, true, &left);
  if (at < 0) {
    if (was < 0) drop_cur_day(x);
    return -1;
  }
  x.pos = at * 4;
  return 0;
}

int32_t dbx_add_day_and_append(dcf_drive* d, uint32_t key, uint32_t id) {
  return dbx_insert_sorted(d, id, key);
}

int32_t insert_to_date_seg(dcf_drive* d, uint32_t id, uint32_t year, uint32_t month, uint32_t day) {
  return dbx_insert_sorted(d, id, dbx_key(year, month, day));
}

// Takes `id` out of day `i`, which becomes current; the ids left, -1.
int32_t remove_from_day(dcf_drive* d, int32_t i, uint32_t id) {
  dcf_dbx& x = d->dbx;
  if (i != x.cur) x.pos = 0;
  x.cur = i;
  int32_t left = 0;
  const int32_t at = rewrite_day(d, x.table[i], id, false, &left);
  if (at < 0) return -1;
  if (left == 0) drop_cur_day(x);
  else x.pos = std::min(at, left - 1) * 4;
  return left;
}

int32_t delete_from_data_seg(dcf_drive* d, const char16_t* path, uint32_t id) {
  if (!usable(d)) return -1;
  const uint16_t date = fat_date_of(path);
  if (!date) return -1;
  const int32_t i = find_key(d->dbx, date);
  if (i < 0) {
    printk("date file not exists");
    return -1;
  }
  return remove_from_day(d, i, id);
}

// ---- the DCF layer's seams ----

uint32_t dcf_date_today() {
  time_tm tm{};
  time_get(&tm);
  const int32_t year = std::clamp<int32_t>(tm.tm_year, 1980, 2107);
  return dbx_key(static_cast<uint32_t>(year), static_cast<uint32_t>(tm.tm_mon + 1),
                 static_cast<uint32_t>(tm.tm_mday));
}

int32_t init_date_sort_file(dcf_drive* d) { return init_date_sort_file(d, G_dcf.date_drive); }

int32_t dcf_date_scanned(dcf_root* r, dcf_obj_id id, uint16_t date) {
  dcf_drive* d = drive_of(r);
  // The combined root lists every object: its class roots would enter each a second time.
  if (!d || (d->roots[3] && r != d->roots[3]) || !date) return 0;
  return dbx_build_add(d, date, id);
}

int32_t dcf_date_created(dcf_root* r, dcf_obj_id id) {
  return dbx_insert_sorted(drive_of(r), id, dcf_date_today());
}

int32_t dcf_date_remove(dcf_root* r, dcf_obj_id id) {
  dcf_drive* d = drive_of(r);
  if (!usable(d) || d->dbx.busy) return -1;
  const dcf_dbx& x = d->dbx;
  // The object's files may be gone already: its day is the one whose file holds the id.
  for (int k = 0; k < DBX_DAYS; ++k) {
    const int i = (x.cur + k) % DBX_DAYS;
    if (!day_at(x, i)) continue;
    if (index_in_day(d, x.table[i], id, nullptr) >= 0) return remove_from_day(d, i, id);
  }
  return -1;
}

int32_t dcf_date_rebuild(dcf_drive* d) { return dbx_build_sort(d); }

bool dcf_date_sorting() { return (G_dcf.cfg.flags & DCF_FL_DATE_SORT) != 0; }

// ---- deleting a day ----

int32_t delete_files_in_one_date_seg_fdate(dcf_drive* d, dcf_root* r, uint32_t key) {
  if (!usable(d) || !r) return -1;
  SCM_CARD_INFO info{};
  if (scardmgr_get_status(d->slot, &info) >= 0 && info.write_protect) {
    printk("The Card's Write protect is on");
    return -1;
  }
  dcf_dbx& x = d->dbx;
  const int32_t i = find_key(x, key);
  if (i < 0) {
    printk("Could not find the file in table");
    return -1;
  }
  x.cur = i;
  const int32_t n = count_of(d, key);
  if (n < 0) return -1;
  auto* ids = static_cast<uint32_t*>(dcf_pool_get(static_cast<uint32_t>(n + 1) * 4));
  if (!ids) return -1;
  char16_t day[DBX_PATH] = {};
  day_path(d, key, u".DBX", day);
  FF_FILE* f = ff_fopen(A(day), A(u"r"));
  const uint32_t got = f ? read_ids(f, ids, static_cast<uint32_t>(n)) : 0;
  if (f) ff_fclose(f);
  uint32_t kept = 0;
  x.busy = true;  // the object deletions below must not rewrite this day behind the walk
  for (uint32_t k = 0; k < got; ++k) {
    dcf_ele e{};
    char16_t main[DCF_PATH + 1] = {};
    if (get_ele_info(r, &e, ids[k], main) < 0 || !main[0]) continue;  // no file: dropped
    if (e.prot || dcfu_fn_is_readonly(r, main) > 0) {
      ids[kept++] = ids[k];
      continue;
    }
    char16_t folder[DCF_PATH + 32] = {}, pat[DCF_PATH + 64] = {};
    dcfu_make_obj_pattern(r, ids[k], pat, folder);
    const uintptr_t del[] = {r->root_type, reinterpret_cast<uintptr_t>(main), 0};
    bool served = false;
    dcf_obj_command(DMF_DEL_OBJ, reinterpret_cast<uintptr_t>(del), &served);
    const int32_t rc = remove_matching(folder, dcf_base_name(pat));
    if (rc < 0) ids[kept++] = ids[k];
    else if (G_dcf.cfg.flags & DCF_FL_RM_EMPTY) remove_emptied_folder(r, folder);
  }
  x.busy = false;
  ff_remove(A(day));
  int32_t rc = 0;
  if (kept) {
    char16_t work[DBX_PATH] = {};
    day_path(d, key, u"_t.DBX", work);
    FF_FILE* w = ff_fopen(A(work), A(u"w"));
    if (!w) {
      printk("delete_files_in_one_date_seg_fdate: could not open temp file");
      rc = -1;
    } else {
      write_ids(w, ids, kept);
      ff_fclose(w);
      ff_rename(A(work), A(day));
    }
  } else {
    drop_cur_day(x);
  }
  x.pos = 0;
  dcf_pool_rel(ids);
  return rc;
}

int32_t dbx_delete_day(dcf_drive* d, dcf_root* r, uint32_t year, uint32_t month, uint32_t day) {
  return delete_files_in_one_date_seg_fdate(d, r, dbx_key(year, month, day));
}

// ---- navigation by day ----

int32_t dbx_day_count(const dcf_drive* d, uint32_t key) {
  if (!usable(d)) return -1;
  const int32_t n = count_of(d, key);
  if (n < 0) printk("Cannot access the file");
  return n;
}

int32_t dbx_day_amount(const dcf_drive* d) { return usable(d) ? d->dbx.days : -1; }

int32_t dbx_day_index(const dcf_drive* d, uint32_t key) {
  return usable(d) ? find_key(d->dbx, key) : -1;
}

int32_t dbx_day_index_ymd(const dcf_drive* d, uint32_t y, uint32_t m, uint32_t day) {
  return dbx_day_index(d, dbx_key(y, m, day));
}

namespace {
// Makes day `i` current at position 0; its object count.
int32_t go_day(dcf_drive* d, int32_t i) {
  if (!usable(d) || !day_at(d->dbx, i)) return -1;
  const int32_t n = dbx_day_count(d, d->dbx.table[i]);
  if (n < 0) return -1;
  d->dbx.cur = i;
  d->dbx.pos = 0;
  return n;
}
int32_t last_index(const dcf_dbx& x) {
  int i = -1;
  while (i + 1 < DBX_DAYS && day_at(x, i + 1)) ++i;
  return i;
}
int32_t out_day(const dcf_drive* d, int32_t n, uint32_t* key, uint32_t* y, uint32_t* m,
                uint32_t* day) {
  if (n < 0) return -1;
  const uint32_t k = d->dbx.table[d->dbx.cur];
  if (key) *key = k;
  dbx_key_ymd(k, y, m, day);
  return n;
}
}  // namespace

int32_t dbx_set_day(dcf_drive* d, uint32_t y, uint32_t m, uint32_t day) {
  if (!usable(d)) return -1;
  return go_day(d, find_key(d->dbx, dbx_key(y, m, day)));
}

int32_t dbx_select_day(dcf_drive* d, uint32_t key) {
  if (!usable(d)) return -1;
  dcf_dbx& x = d->dbx;
  const int32_t i = find_key(x, key);
  if (i < 0) return -1;
  const int32_t n = dbx_day_count(d, key);
  if (n < 0) return -1;
  if (i != x.cur) x.pos = 0;
  else if (n > 0 && x.pos > (n - 1) * 4) x.pos = (n - 1) * 4;
  x.cur = i;
  return n;
}

int32_t dbx_cur_day_key(const dcf_drive* d, uint32_t* key) {
  if (!usable(d)) return -1;
  const dcf_dbx& x = d->dbx;
  if (!day_at(x, x.cur)) {
    if (key) *key = NO_DAY;
    return -1;
  }
  if (key) *key = x.table[x.cur];
  return dbx_day_count(d, x.table[x.cur]);
}

int32_t dbx_cur_day(const dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day) {
  uint32_t key = 0;
  const int32_t n = dbx_cur_day_key(d, &key);
  if (n >= 0) dbx_key_ymd(key, y, m, day);
  return n;
}

int32_t dbx_next_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day) {
  return usable(d) ? out_day(d, go_day(d, d->dbx.cur + 1), nullptr, y, m, day) : -1;
}
int32_t dbx_prev_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day) {
  return usable(d) ? out_day(d, go_day(d, d->dbx.cur - 1), nullptr, y, m, day) : -1;
}
int32_t dbx_first_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day) {
  return usable(d) ? out_day(d, go_day(d, 0), nullptr, y, m, day) : -1;
}
int32_t dbx_last_day_ymd(dcf_drive* d, uint32_t* y, uint32_t* m, uint32_t* day) {
  return usable(d) ? out_day(d, go_day(d, last_index(d->dbx)), nullptr, y, m, day) : -1;
}
int32_t dbx_next_day(dcf_drive* d, uint32_t* key) {
  return usable(d) ? out_day(d, go_day(d, d->dbx.cur + 1), key, nullptr, nullptr, nullptr) : -1;
}
int32_t dbx_prev_day(dcf_drive* d, uint32_t* key) {
  return usable(d) ? out_day(d, go_day(d, d->dbx.cur - 1), key, nullptr, nullptr, nullptr) : -1;
}
int32_t dbx_first_day(dcf_drive* d, uint32_t* key) {
  return usable(d) ? out_day(d, go_day(d, 0), key, nullptr, nullptr, nullptr) : -1;
}
int32_t get_last_date_seg(dcf_drive* d, uint32_t* key) {
  return usable(d) ? out_day(d, go_day(d, last_index(d->dbx)), key, nullptr, nullptr, nullptr) : -1;
}

// ---- objects of the current day ----

namespace {
// The current day's key and object count; -1 without one.
int32_t cur_day_n(const dcf_drive* d, uint32_t* key) {
  if (!usable(d) || !day_at(d->dbx, d->dbx.cur)) return -1;
  *key = d->dbx.table[d->dbx.cur];
  return count_of(d, *key);
}
int32_t read_at(dcf_drive* d, uint32_t key, int32_t pos) {
  const int32_t id = id_at(d, key, pos);
  if (id >= 0) d->dbx.pos = pos;
  return id;
}
}  // namespace

int32_t dbx_day_first_file(dcf_drive* d) {
  uint32_t key = 0;
  return cur_day_n(d, &key) < 0 ? -1 : read_at(d, key, 0);
}

int32_t dbx_day_last_file(dcf_drive* d) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n <= 0) {
    if (n == 0) printk("get_last_file_date_seg::fseek error");
    return -1;
  }
  return read_at(d, key, (n - 1) * 4);
}

int32_t dbx_day_next_file(dcf_drive* d) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n <= 0) return -1;
  const int32_t pos = d->dbx.pos + 4 >= n * 4 ? 0 : d->dbx.pos + 4;
  return read_at(d, key, pos);
}

int32_t dbx_day_prev_file(dcf_drive* d) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n <= 0) {
    if (n == 0) printk("fseek error");
    return -1;
  }
  const int32_t pos = d->dbx.pos - 4 < 0 ? (n - 1) * 4 : d->dbx.pos - 4;
  return read_at(d, key, pos);
}

int32_t dbx_day_cur_file(dcf_drive* d) {
  uint32_t key = 0;
  return cur_day_n(d, &key) < 0 ? -1 : id_at(d, key, d->dbx.pos);
}

int32_t dbx_is_day_first_file(dcf_drive* d, uint32_t id) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n < 0) return -1;
  return n > 0 && id_at(d, key, 0) == static_cast<int32_t>(id) ? 1 : 0;
}

int32_t dbx_is_day_last_file(dcf_drive* d, uint32_t id) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n < 0) return -1;
  return n > 0 && id_at(d, key, (n - 1) * 4) == static_cast<int32_t>(id) ? 1 : 0;
}

int32_t get_file_pos_date_seg(dcf_drive* d, uint32_t id) {
  uint32_t key = 0;
  if (cur_day_n(d, &key) < 0) return -1;
  return index_in_day(d, key, id, nullptr);
}

int32_t dbx_file_pos_by_path(dcf_drive* d, const char16_t* path, uint32_t id) {
  if (!usable(d)) return -1;
  const uint16_t date = fat_date_of(path);
  if (!date) return -1;
  if (dbx_select_day(d, date) < 0) {
    printk("Could not find the file in table");
    return -1;
  }
  const int32_t at = index_in_day(d, date, id, nullptr);
  if (at < 0) return -1;
  d->dbx.pos = at * 4;
  return 0;
}

int32_t dbx_global_pos(const dcf_drive* d) {
  if (!usable(d)) return -1;
  int32_t n = 0;
  for (int i = 0; i < d->dbx.cur && day_at(d->dbx, i); ++i) {
    const int32_t c = count_of(d, d->dbx.table[i]);
    if (c < 0) return -1;
    n += c;
  }
  return n + d->dbx.pos / 4;
}

// ---- objects across days ----

int32_t dbx_next_file(dcf_drive* d) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n < 0) return -1;
  if (d->dbx.pos + 4 < n * 4) return read_at(d, key, d->dbx.pos + 4);
  const int32_t next =
      d->dbx.cur + 1 < DBX_DAYS - 1 && day_at(d->dbx, d->dbx.cur + 1) ? d->dbx.cur + 1 : 0;
  if (go_day(d, next) < 0) return -1;
  return read_at(d, d->dbx.table[next], 0);
}

int32_t get_prev_file_date_seg(dcf_drive* d) {
  uint32_t key = 0;
  const int32_t n = cur_day_n(d, &key);
  if (n < 0) return -1;
  if (d->dbx.pos - 4 >= 0 && n > 0) return read_at(d, key, d->dbx.pos - 4);
  const int32_t prev = d->dbx.cur > 0 ? d->dbx.cur - 1 : last_index(d->dbx);
  const int32_t m = go_day(d, prev);
  if (m < 0) {
    printk("get_prev_file_date_seg::fail to get_last_date_seg");
    return -1;
  }
  if (m == 0) {
    printk("fseek error");
    return -1;
  }
  return read_at(d, d->dbx.table[prev], (m - 1) * 4);
}

int32_t get_first_file_date_seg(dcf_drive* d) {
  if (go_day(d, 0) < 0) {
    printk("get_first_file_date_seg::fail to get_first_date_seg");
    return -1;
  }
  return read_at(d, d->dbx.table[0], 0);
}

int32_t get_last_file_date_seg(dcf_drive* d) {
  const int32_t n = usable(d) ? go_day(d, last_index(d->dbx)) : -1;
  if (n <= 0) {
    printk("get_last_file_date_seg::fail to get_last_date_seg");
    return -1;
  }
  return read_at(d, d->dbx.table[d->dbx.cur], (n - 1) * 4);
}

// ---- the date-sorted command words ----

namespace {

bool big_enough() {
  if (sys_mem_map.total >= 0x8000000) return true;
  printk("Date Sorting only apply to 1GB Platform");
  return false;
}

void lock_all_roots(bool lock) {
  for (dcf_root& r : G_dcf.roots)
    if (r.in_use) lock ? dcfu_mtx_lock(r.mutex) : dcfu_mtx_unlock(r.mutex);
}

int32_t set_date_sort(uint32_t on, uint16_t letter) {
  if (!on) {
    lock_all_roots(true);
    G_dcf.cfg.flags &= ~uint32_t{DCF_FL_DATE_SORT};
    lock_all_roots(false);
    return 0;
  }
  if (!(G_dcf.cfg.flags & DCF_FL_DATE_SORT)) {
    lock_all_roots(true);
    G_dcf.cfg.flags |= DCF_FL_DATE_SORT;
    G_dcf.date_drive = letter;
    lock_all_roots(false);
  }
  const int slot = (G_dcf.date_drive | 0x20) - u'a';
  SCM_CARD_INFO info{};
  if (slot < 0 || scardmgr_get_status(slot, &info) < 0 || !info.present || info.write_protect)
    return -1;
  printk("Initialize Date sorting,it might take some time. Please wait...");
  return dcf_rescan_active(false);
}

// A date-order answer: the object's main file into {vrtype, out, size} and its segment count.
int32_t name_out(dcf_drive* d, const uintptr_t* a, int32_t id) {
  auto* out = reinterpret_cast<char16_t*>(a[1]);
  const auto size = static_cast<uint32_t>(a[2]);
  if (out && size) out[0] = 0;
  if (id <= 0 || !d->roots[3]) return -1;
  dcf_ele e{};
  char16_t main[DCF_PATH + 1] = {};
  if (get_ele_info(d->roots[3], &e, static_cast<dcf_obj_id>(id), main) < 0) return -1;
  if (out && wstrlen(main) < size) wstrcpy(out, main);
  return e.files;
}

}  // namespace

int32_t dcf_date_command(uint32_t cmd, uintptr_t arg, bool* served) {
  *served = cmd >= 0xBC000040 && (cmd <= 0xBC000051 || (cmd >= 0xBC00005B && cmd <= 0xBC00005D));
  if (!*served) return -1;
  const auto* a = reinterpret_cast<const uintptr_t*>(arg);
  const bool by_file = cmd >= 0xBC000049 && cmd <= 0xBC000051;
  if (!by_file && !big_enough()) return -1;
  if (!(G_dcf.cfg.flags & DCF_FL_DATE_SORT) && cmd != 0xBC000040) {
    if (cmd <= 0xBC000048) printk("!!!!!! Date sorting is not enabled!");
    return -1;
  }
  if (cmd != 0xBC000040 && cmd != 0xBC00005B) dcf_wait_idle();
  if (cmd == 0xBC000040)
    return a ? set_date_sort(static_cast<uint32_t>(a[0]), static_cast<uint16_t>(a[1])) : -1;
  if (cmd == 0xBC00005B)
    return a ? mw_async_cmd(MW_ASYNC_DATE_SEG, a[0],
                            dbx_key(static_cast<uint32_t>(a[1]), static_cast<uint32_t>(a[2]),
                                    static_cast<uint32_t>(a[3])))
             : -1;
  dcf_drive* d = dcf_active_drive();
  if (!d) return -1;
  if (cmd == 0xBC00005C) return init_date_sort_file(d);
  if (!a) return -1;
  // A command's block holds only its own words: each is read where the command takes it.
  const auto w = [&](int k) { return static_cast<uint32_t>(a[k]); };
  const auto out = [&](int k) { return reinterpret_cast<uint32_t*>(a[k]); };
  if (by_file && a[0] != 3) return -1;
  const auto* path = reinterpret_cast<const char16_t*>(a[1]);
  const auto path_id = [&](const char* bad) -> dcf_obj_id {
    const dcf_obj_id id = d->roots[3] && path ? dcf_path_obj_id(d->roots[3], path) : 0;
    if (!id) printk(bad, 4005);
    return id;
  };
  switch (cmd) {
    case 0xBC000041: return dbx_set_day(d, w(1), w(2), w(3));
    case 0xBC000042: return dbx_cur_day(d, out(1), out(2), out(3));
    case 0xBC000043: return dbx_next_day_ymd(d, out(1), out(2), out(3));
    case 0xBC000044: return dbx_prev_day_ymd(d, out(1), out(2), out(3));
    case 0xBC000045: return dbx_first_day_ymd(d, out(1), out(2), out(3));
    case 0xBC000046: return dbx_last_day_ymd(d, out(1), out(2), out(3));
    case 0xBC000047: return dbx_day_index_ymd(d, w(1), w(2), w(3));
    case 0xBC000048: {
      const int32_t n = dbx_day_amount(d);
      if (n < 0 || !a[1]) return -1;
      *reinterpret_cast<uint32_t*>(a[1]) = static_cast<uint32_t>(n);
      return 0;
    }
    case 0xBC000049: {
      const dcf_obj_id id = path_id("dmf_dcf_set_cur_file: invalid filename (1)");
      return id ? dbx_file_pos_by_path(d, path, id) : -1;
    }
    case 0xBC00004A: return name_out(d, a, dbx_day_cur_file(d));
    case 0xBC00004B: return name_out(d, a, dbx_day_next_file(d));
    case 0xBC00004C: return name_out(d, a, dbx_day_prev_file(d));
    case 0xBC00004D: return name_out(d, a, dbx_day_first_file(d));
    case 0xBC00004E: return name_out(d, a, dbx_day_last_file(d));
    case 0xBC00004F:
    case 0xBC000050: {
      if (!d->roots[3] || d->roots[3]->obj_count == 0) return 0;
      const dcf_obj_id id = path ? dcf_path_obj_id(d->roots[3], path) : 0;
      if (!id) return -1;
      return cmd == 0xBC00004F ? dbx_is_day_first_file(d, id) : dbx_is_day_last_file(d, id);
    }
    case 0xBC000051: {
      const dcf_obj_id id = path_id("invalid filename (%d)");
      return id ? get_file_pos_date_seg(d, id) : -1;
    }
    case 0xBC00005D: {
      dcf_root* r = w(0) < 4 ? d->roots[w(0)] : nullptr;
      return delete_files_in_one_date_seg_fdate(d, r, w(1));
    }
    default: return -1;
  }
}
