// The temporary-file index back-end: four records (the two streams of a recording, an event clip
// or the editor's output beside them, and one more), each a file "*.IDX" on the card next to the
// movie whose clusters are inserted once at open, so that the muxer's writes never allocate. A
// file closed with 0xB4001008, or left by a power cut, stays in the current folder; a reopen with
// a negative size finds it there through the media-file layer.
#include <array>
#include <cstring>

#include "ff.h"
#include "idx_priv.h"
#include "kernel.h"
#include "mw/index.h"
#include "mw/mw_fio.h"
#include "mw/mw_util.h"
#include "scm.h"
#include "system.h"

namespace {

// The table size and the bound IDX_CMD_KEEP checks; a record's number is its slot, so 0 to 3 are
// valid.
constexpr int RECORDS = 4;
constexpr size_t PATH_UNITS = 63;

// A record is free when in_use and kept are both 0. opened sets in_use; closing frees the record,
// while IDX_CMD_KEEP swaps in_use for kept so that the path survives without an open file. The
// path is UTF-16, zero-terminated, with the drive letter in its first unit.
struct idx_temp_record {
  uint8_t in_use;
  uint8_t kept;  // closed by 0xB4001008, its file left for a reopen
  uint8_t number;
  FF_FILE* file;
  uint32_t size;
  char16_t path[PATH_UNITS + 1];
};

// State shared by every context. Apart from temp_init, the entry points take mtx through Guard
// before they touch it; limit and drive apply to the whole back-end, not to one context. msg is
// scratch space for the log line in opened.
struct {
  uint8_t inited;
  uint8_t count;
  std::array<idx_temp_record, RECORDS> rec;
  int16_t mtx;
  uint32_t limit;
  uint16_t drive;
  char msg[PATH_UNITS + 1];
} tm;
FW_BSS(tm);

const char* as_path(const char16_t* p) { return reinterpret_cast<const char*>(p); }

// Holds the mutex for the scope. Before temp_init has made a mutex tm.mtx is 0, so ok stays false
// and the caller must leave without touching tm.
struct Guard {
  bool ok;
  Guard() : ok(tm.mtx > 0 && loc_mtx(tm.mtx) == E_OK) {}
  ~Guard() {
    if (ok) unl_mtx(tm.mtx);
  }
};

// Matches ctx->rec by address against the table instead of dereferencing it, so a pointer whose
// record has since been closed, kept or removed yields null. Call it with the mutex held.
idx_temp_record* record_of(INDEX_CONTEXT* ctx) {
  if (!ctx) return nullptr;
  for (auto& r : tm.rec)
    if (ctx->rec == &r && r.in_use && r.file) return &r;
  return nullptr;
}

// Hands out a cleared record but does not mark it taken; opened does that at the end. The caller
// must hold the mutex until then, or a second open could get the same slot. Kept records are
// passed over because their path is still needed.
idx_temp_record* free_record() {
  for (uint8_t i = 0; i < tm.count && i < RECORDS; ++i) {
    idx_temp_record& r = tm.rec[i];
    if (!r.in_use && !r.kept) {
      r = idx_temp_record{};
      r.number = i;
      return &r;
    }
  }
  printk_lvl(mw::index::MOD_INDEX, 1, 0, "%s: no free record", "idx_temp_open");
  return nullptr;
}

// Must succeed before any other call can get past Guard. inited is set last, so a failed mutex
// creation leaves it 0 and the call can be repeated.
int32_t temp_init() {
  if (tm.inited) return IDX_FAIL(IDX_ERR_INITED);
  std::memset(static_cast<void*>(&tm), 0, sizeof tm);
  const T_CMTX cm{TA_TFIFO, 0};
  const ER_ID id = acre_mtx(&cm);
  // The handle is stored in 16 bits, so an id that would not fit is refused.
  if (id <= 0 || id > INT16_MAX) return IDX_FAIL(IDX_ERR_MUTEX);
  tm.mtx = static_cast<int16_t>(id);
  tm.count = RECORDS;
  tm.limit = IDX_TEMP_LIMIT;
  tm.inited = 1;
  return 0;
}

// The drive a parameter asks about: the record's, the set letter, or the root drive.
uint32_t drive_of(INDEX_CONTEXT* ctx) {
  if (const idx_temp_record* r = record_of(ctx)) return r->path[0];
  if (tm.drive) return tm.drive;
  const int32_t root = mw_get_root_drive();
  return root >= 0 ? static_cast<uint32_t>('A' + root) : 0;
}

// The values are stored for the back-end as a whole; ctx just has to be non-null. The drive is a
// letter that replaces the first unit of paths at the next open, and 0 turns the replacement off.
int32_t temp_set_param(INDEX_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  if (!ctx) return IDX_FAIL(IDX_ERR_CONTEXT);
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  switch (id) {
    case IDX_PARAM_SIZE: tm.limit = static_cast<uint32_t>(value); return 0;
    case IDX_PARAM_DRIVE: tm.drive = static_cast<uint16_t>(value); return 0;
    case IDX_PARAM_IGNORED: return 0;
    default: return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  }
}

int32_t temp_get_param(INDEX_CONTEXT* ctx, uint32_t id, uint32_t* out) {
  if (!out) return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  switch (id) {
    case IDX_PARAM_SIZE: {
      const int32_t kb = mw_get_free_space(drive_of(ctx));
      if (kb < 0) return IDX_FAIL(IDX_ERR_UNSUPPORTED);
      // Widened before the multiplication: 8,388,608 KB is 8 GB, which would overflow 32 bits. The
      // result is then capped at the limit, so it fits the 32-bit output.
      const uint64_t free = uint64_t{static_cast<uint32_t>(kb)} * 1024;
      *out = free < tm.limit ? static_cast<uint32_t>(free) : tm.limit;
      return 0;
    }
    case IDX_PARAM_SECTOR:
    case IDX_PARAM_PAGE: *out = 512; return 0;
    case IDX_PARAM_CLUSTER: {
      const int32_t c = mw_get_cluster_size(drive_of(ctx));
      if (c < 1) return IDX_FAIL(IDX_ERR_UNSUPPORTED);
      *out = static_cast<uint32_t>(c);
      return 0;
    }
    // Gives the number that IDX_CMD_KEEP expects as its argument.
    case IDX_PARAM_RECORD: {
      for (uint32_t i = 0; i < RECORDS; ++i)
        if (ctx && ctx->rec == &tm.rec[i] && tm.rec[i].in_use) {
          *out = i;
          return 0;
        }
      return IDX_FAIL(IDX_ERR_CONTEXT);
    }
    default: return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  }
}

// The record's file closed with its name cleared off the record; a failing step fails the open.
int32_t open_failed(idx_temp_record& r, const char* file, unsigned line) {
  if (r.file) ff_fclose(r.file);
  r = idx_temp_record{};
  return mw::index::fail(file, line, IDX_ERR_OPEN);
}
// A macro, so that __FILE__ and __LINE__ name the step that failed and not the helper.
#define OPEN_FAIL(r) open_failed((r), __FILE__, __LINE__)

// Last step of both kinds of open: only here does the record become in use and the context get
// bound to it, so a failure earlier leaves ctx->rec as it was. Returns the file's size in bytes.
int32_t opened(INDEX_CONTEXT* ctx, idx_temp_record& r, int32_t size) {
  printk("%s(%d): ctxid[%u], url=%s, size=%u", "idx_temp_open",
             static_cast<int>(size), static_cast<unsigned>(r.number),
             mw::index::narrow(r.path, tm.msg, sizeof tm.msg), static_cast<unsigned>(r.size));
  r.in_use = 1;
  ctx->rec = &r;
  return static_cast<int32_t>(r.size);
}

// Builds the path from the movie's URL, checks the space, creates an empty file, inserts its
// clusters and opens it again for update. The size is rounded up to whole clusters, and that
// rounded size is what the caller gets back.
int32_t open_new(INDEX_CONTEXT* ctx, idx_temp_record& r, const char16_t* url, int32_t size) {
  size_t n = 0;
  while (url[n] && n < PATH_UNITS) {
    r.path[n] = url[n];
    ++n;
  }
  r.path[n] = 0;
  // The extension becomes "IDX": a URL without a '.', or without room for three units after
  // it, has nowhere to put it.
  size_t dot = 0;
  while (dot < n && r.path[dot] != u'.') ++dot;
  // The highest dot that passes is 59, which puts the terminator written below at index 63 at
  // most, the array's last unit.
  if (dot == n || dot + 3 >= PATH_UNITS) return OPEN_FAIL(r);
  // True when fewer than three units follow the dot, so the old terminator gets overwritten.
  // "A:\X.TS" has n = 7 and dot = 4: I, D, X go to 5, 6, 7 and a new terminator to 8. With
  // "A:\X.MOV" the one at 8 is still there.
  const bool short_ext = dot + 3 >= n;
  r.path[dot + 1] = u'I';
  r.path[dot + 2] = u'D';
  r.path[dot + 3] = u'X';
  if (short_ext) r.path[dot + 4] = 0;
  if (tm.drive) r.path[0] = tm.drive;
  const int32_t cluster = mw_get_cluster_size(r.path[0]);
  if (cluster < 1) return OPEN_FAIL(r);
  // Rounds up to whole clusters in 64 bits: 100,000 bytes with 32,768-byte clusters become 4
  // clusters, 131,072 bytes.
  const uint64_t alloc = (uint64_t{static_cast<uint32_t>(size)} + static_cast<uint32_t>(cluster) - 1) /
                         static_cast<uint32_t>(cluster) * static_cast<uint32_t>(cluster);
  const int32_t kb = mw_get_free_space(r.path[0]);
  // Passing the limit test also proves that alloc fits in 32 bits, which the narrowing casts below
  // rely on.
  if (alloc > tm.limit || kb < 0 || alloc > uint64_t{static_cast<uint32_t>(kb)} * 1024)
    return OPEN_FAIL(r);
  // Mode "w" creates the file, or empties an old one of that name, so the insertion at offset 0
  // starts from nothing.
  FF_FILE* f = ff_fopen(as_path(r.path), as_path(u"w"));
  if (!f) return OPEN_FAIL(r);
  ff_fclose(f);
  const auto clusters = static_cast<int>(alloc / static_cast<uint32_t>(cluster));
  // Fewer clusters than asked for count as a failure, since later writes count on the full length.
  if (ff_cinsert(as_path(r.path), 0, static_cast<uint32_t>(clusters)) != clusters)
    return OPEN_FAIL(r);
  // "r+" keeps the inserted clusters; opening with "w" again would truncate them away.
  r.file = ff_fopen(as_path(r.path), as_path(u"r+"));
  if (!r.file) return OPEN_FAIL(r);
  r.size = static_cast<uint32_t>(alloc);
  return opened(ctx, r, size);
}

// The index file an interrupted recording left in the current folder of the root drive.
int32_t reopen(INDEX_CONTEXT* ctx, idx_temp_record& r, int32_t size) {
  const int32_t root = mw_get_root_drive();
  SCM_CARD_INFO info{};
  if (root < 0 || scardmgr_get_status(root, &info) < 0 || !info.present || info.format == 0)
    return OPEN_FAIL(r);
  char16_t rootpath[4] = {static_cast<char16_t>('A' + root), u':', u'\\', 0};
  const int32_t handle = AMP_dmf_cmd(0xBC000004, reinterpret_cast<uintptr_t>(rootpath), 0);
  char16_t folder[64] = {};
  IDX_DMF_PATH_REQ req{2, folder, 64};
  if (AMP_dmf_cmd(0xBC000073, static_cast<uintptr_t>(handle), reinterpret_cast<uintptr_t>(&req)) < 0)
    return OPEN_FAIL(r);
  folder[63] = 0;
  if (tm.drive && folder[0]) folder[0] = tm.drive;
  size_t fl = 0;
  while (folder[fl]) ++fl;
  // Drops a trailing backslash, because both the pattern and the final path add their own.
  if (fl && folder[fl - 1] == u'\\') --fl;
  static constexpr char16_t PATTERN[] = u"\\*.IDX";
  // Room for at most 63 folder units plus the 7 of PATTERN with its terminator.
  char16_t pattern[64 + 8] = {};
  std::memcpy(pattern, folder, fl * 2);
  std::memcpy(pattern + fl, PATTERN, sizeof PATTERN);
  // Static, so shared between calls; the mutex temp_open holds keeps two searches from using it at
  // once.
  static FF_DTA dta;
  if (ff_findfirst(as_path(pattern), 0x60, &dta) < 0) return OPEN_FAIL(r);
  const auto* lname = reinterpret_cast<const char16_t*>(dta.long_name);
  const auto* sname = reinterpret_cast<const char16_t*>(dta.name);
  // The short name is used when there is no long name or when the long one contains a '~'.
  bool tilde = !lname[0];
  for (size_t i = 0; lname[i]; ++i) tilde |= lname[i] == u'~';
  const char16_t* name = tilde ? sname : lname;
  size_t nl = 0;
  while (name[nl]) ++nl;
  if (fl + 1 + nl > PATH_UNITS) return OPEN_FAIL(r);
  std::memcpy(r.path, folder, fl * 2);
  r.path[fl] = u'\\';
  std::memcpy(r.path + fl + 1, name, nl * 2);
  r.path[fl + 1 + nl] = 0;
  // A file this run kept is reopened under the record that kept it.
  idx_temp_record* use = &r;
  // Whole arrays can be compared because free_record zeroed them, leaving zeros after the
  // terminator. On a match the fresh record is given back and the kept one goes on, so the file is
  // again known by its earlier number.
  for (auto& k : tm.rec) {
    if (&k != &r && k.kept && std::memcmp(k.path, r.path, sizeof r.path) == 0) {
      k.kept = 0;
      std::memcpy(k.path, r.path, sizeof r.path);
      const uint8_t number = r.number;
      r = idx_temp_record{};
      r.number = number;
      use = &k;
    }
  }
  idx_temp_record& u = *use;
  static FF_STAT st;
  if (ff_fstat(as_path(u.path), &st) < 0) return OPEN_FAIL(u);
  u.file = ff_fopen(as_path(u.path), as_path(u"r+"));
  if (!u.file) return OPEN_FAIL(u);
  // Origin 2 is the end of the file, so the position read next is its length.
  if (ff_fseek(u.file, 0, 2) != 0) return OPEN_FAIL(u);
  const int64_t end = ff_ftell(u.file);
  // The size is returned as an int32_t, so a longer file cannot be reported.
  if (end < 0 || end > INT32_MAX) return OPEN_FAIL(u);
  u.size = static_cast<uint32_t>(end);
  return opened(ctx, u, size);
}

// A negative size reopens a file that was left behind and ignores url; otherwise url is required.
// The guard spans the whole open, which covers the time between free_record and opened.
int32_t temp_open(INDEX_CONTEXT* ctx, const char16_t* url, int32_t size) {
  if (!ctx) return IDX_FAIL(IDX_ERR_CONTEXT);
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  // A context that holds a file would lose it.
  if (record_of(ctx)) return IDX_FAIL(IDX_ERR_CONTEXT);
  idx_temp_record* r = free_record();
  if (!r) return IDX_FAIL(IDX_ERR_NO_RECORD);
  if (size < 0) return reopen(ctx, *r, size);
  if (!url) return OPEN_FAIL(*r);
  return open_new(ctx, *r, url, size);
}

// Closes and deletes the file. Both steps are tried and the record is released even if one fails,
// so an error here does not mean the context is still open. To leave the file on the card use
// IDX_CMD_KEEP instead.
int32_t temp_close(INDEX_CONTEXT* ctx) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_temp_record* r = record_of(ctx);
  if (!r) return IDX_FAIL(IDX_ERR_CONTEXT);
  int32_t rc = 0;
  if (ff_fclose(r->file) < 0) rc = IDX_FAIL(0);
  if (ff_remove(as_path(r->path)) < 0) rc = IDX_FAIL(0);
  const uint8_t number = r->number;
  *r = idx_temp_record{};
  r->number = number;
  ctx->rec = nullptr;
  return rc;
}

// Reads exactly size bytes from an absolute offset; a short read is an error, not a partial count.
// The guard keeps the seek and the read together. A null buffer is accepted for size 0.
int32_t temp_read(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, void* buf) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_temp_record* r = record_of(ctx);
  if (!r || (!buf && size)) return IDX_FAIL(IDX_ERR_CONTEXT);
  if (ff_fseek(r->file, offset, 0) != 0) return IDX_FAIL(IDX_ERR_SEEK);
  if (mw_fio_read(buf, 1, size, r->file) < size) return IDX_FAIL(IDX_ERR_READ);
  return static_cast<int32_t>(size);
}

// Same contract as temp_read: absolute offset, and fewer bytes written than asked for is an error.
int32_t temp_write(INDEX_CONTEXT* ctx, uint32_t offset, uint32_t size, const void* buf) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_temp_record* r = record_of(ctx);
  if (!r || (!buf && size)) return IDX_FAIL(IDX_ERR_CONTEXT);
  if (ff_fseek(r->file, offset, 0) != 0) return IDX_FAIL(IDX_ERR_SEEK);
  if (ff_fwrite(buf, 1, size, r->file) < size) return IDX_FAIL(IDX_ERR_WRITE);
  return static_cast<int32_t>(size);
}

int32_t temp_sync(INDEX_CONTEXT* ctx) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  idx_temp_record* r = record_of(ctx);
  if (!r) return -1;
  return ff_fsync(r->file) == 0 ? 0 : IDX_FAIL(IDX_ERR_WRITE);
}

// Commands that act on the table without a context. Contexts bound to the records touched are not
// updated; record_of turns them away because in_use is 0.
int32_t temp_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  Guard g;
  if (!g.ok) return IDX_FAIL(0);
  switch (cmd) {
    case IDX_CMD_REMOVE_ALL: {
      int32_t rc = 0;
      for (auto& r : tm.rec) {
        if (r.in_use && r.file && ff_fclose(r.file) < 0) rc = IDX_FAIL(0);
        // Kept files are deleted as well, though they are already closed. An error is remembered
        // while the loop goes on to the remaining records.
        if ((r.in_use || r.kept) && r.path[0] && ff_remove(as_path(r.path)) < 0) rc = IDX_FAIL(0);
        const uint8_t number = r.number;
        r = idx_temp_record{};
        r.number = number;
      }
      return rc;
    }
    case IDX_CMD_KEEP: {
      if (a1 >= RECORDS) return IDX_FAIL(IDX_ERR_CONTEXT);
      idx_temp_record& r = tm.rec[a1];
      // A record with no file open has nothing to close: the recovery's check asks this of
      // record 0 before its walk, whatever the record holds.
      if (!r.in_use) return 0;
      const int rc = r.file ? ff_fclose(r.file) : 0;
      r.file = nullptr;
      r.in_use = 0;
      // Set even if the close failed, so the path stays reserved until a reopen matches it or
      // IDX_CMD_REMOVE_ALL clears it.
      r.kept = 1;
      return rc < 0 ? IDX_FAIL(0) : 0;
    }
    default: return IDX_FAIL(IDX_ERR_UNSUPPORTED);
  }
}

}  // namespace

const INDEX_DESC idx_temp_desc = {temp_init,  temp_set_param, temp_get_param,
                                  temp_open,  temp_close,     temp_read,
                                  temp_write, temp_sync,      temp_func};
