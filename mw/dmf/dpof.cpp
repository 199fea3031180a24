// The print order: orders in linked blocks of 64 entries from the heap pool, the DPOF 1.10 text
// file written from them and read back into them. Orders come from the application task and from
// the asynchronous job task, so every change holds the module mutex; the writer runs with it.
#include "mw/dpof.h"

#include <cstdio>
#include <cstring>

#include "dcf_priv.h"
#include "ffuc.h"
#include "kernel.h"
#include "mw/async.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "system.h"
#include "wstr.h"

namespace {

// ctx is null until dpof_init has run. The mutex id lives inside the context, so the operations
// test ctx before they build a lock.
struct dpof_record {
  dpof_ctx* ctx;
};
dpof_record S;
FW_BSS(S);

// A file larger than any order list this module writes is not taken for one; a line longer
// than any it writes is not an order line.
constexpr uint32_t MRK_MAX_BYTES = 256 * 1024;
constexpr uint32_t MRK_MAX_LINE = 300;
constexpr uint32_t WRITE_BUF = 128 * 1024;
constexpr uint32_t BLOCK_BYTES = sizeof(dpof_job_block);

// Reinterprets the pointer and converts nothing: the ff_ calls still receive UTF-16 text, which is
// why an ffuc_scope is opened ahead of them.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }

// Holds the module mutex for a scope, so that the early returns release it too. write_file,
// add_order and the other helpers take no lock of their own and count on the caller's.
struct lock {
  explicit lock(dpof_ctx* c) : id(c->mutex) { loc_mtx(id); }
  ~lock() { unl_mtx(id); }
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
  ID id;
};

void* take(uint32_t size) {
  void* p = dcf_pool_get(size);
  if (!p) printk("Fail to get mpl, size %x", size);
  else std::memset(p, 0, size);
  return p;
}

bool root_drive(char16_t* letter) {
  const int32_t n = mw_get_root_drive();
  if (n < 0 || n >= 26) return false;
  *letter = static_cast<char16_t>(u'A' + n);
  return true;
}

// The still-image serving id on the root drive and the object id of a path (0 when none).
uint32_t obj_id_of(const char16_t* path) {
  const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(u"X:"), DMF_VR_IMAGE);
  const uintptr_t block[] = {DMF_VR_IMAGE, reinterpret_cast<uintptr_t>(path)};
  const int32_t obj =
      AMP_dmf_cmd(DMF_FN_TO_ID, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block));
  return obj > 0 ? static_cast<uint32_t>(obj) : 0;
}

// Linear search over the used entries. The pointer goes straight into a block, so it holds good
// only under the lock and until remove_order shifts entries or free_blocks gives the block back.
dpof_job* find(uint32_t obj) {
  for (dpof_job_block* b = S.ctx->first; b; b = b->next)
    for (uint32_t i = 0; i < b->used; ++i)
      if (b->jobs[i].obj_id == obj) return &b->jobs[i];
  return nullptr;
}

void free_blocks(bool keep_first) {
  dpof_job_block* b = S.ctx->first;
  if (!b) return;
  // The rest of the chain is picked up before the first block is cleared or released, since either
  // step destroys its next pointer.
  dpof_job_block* rest = b->next;
  if (keep_first) {
    std::memset(b, 0, BLOCK_BYTES);
  } else {
    dcf_pool_rel(b);
    S.ctx->first = nullptr;
  }
  while (rest) {
    dpof_job_block* n = rest->next;
    dcf_pool_rel(rest);
    rest = n;
  }
  S.ctx->total = 0;
}

// A path already ordered gets the new quantity and keeps its place and its old type. Otherwise the
// order goes behind the last entry of the last block; gaps that remove_order left in earlier
// blocks are not refilled.
int32_t add_order(const char16_t* path, uint32_t qty, uint32_t type) {
  dpof_ctx& c = *S.ctx;
  if (!c.first && !(c.first = static_cast<dpof_job_block*>(take(BLOCK_BYTES)))) return -1;
  const uint32_t obj = obj_id_of(path);
  // An image without an object id could be neither found nor written: it is no order at all.
  if (!obj) return -1;
  if (dpof_job* j = find(obj)) {
    // total stays the sum of the quantities: with a total of 5, changing an order from 2 to 3
    // gives 5 - 2 + 3 = 6.
    c.total = c.total - j->qty + qty;
    j->qty = qty;
    return 0;
  }
  dpof_job_block* last = c.first;
  while (last->next) last = last->next;
  if (last->used == DPOF_JOBS_PER_BLOCK) {
    auto* b = static_cast<dpof_job_block*>(take(BLOCK_BYTES));
    if (!b) return -1;
    last->next = b;
    last = b;
  }
  last->jobs[last->used++] = dpof_job{0, type, qty, obj};
  c.total += qty;
  return 0;
}

bool remove_order(uint32_t obj) {
  dpof_ctx& c = *S.ctx;
  dpof_job_block* prev = nullptr;
  for (dpof_job_block* b = c.first; b; prev = b, b = b->next) {
    for (uint32_t i = 0; i < b->used; ++i) {
      if (b->jobs[i].obj_id != obj) continue;
      c.total -= b->jobs[i].qty;
      // Closes the gap inside this block only: with 5 used and i = 2, the 2 entries behind it move
      // down, and the slot freed at the end is cleared.
      std::memmove(&b->jobs[i], &b->jobs[i + 1], (b->used - i - 1) * sizeof(dpof_job));
      b->jobs[--b->used] = dpof_job{};
      // An emptied block leaves the chain unless it is the only one, which stays for the next
      // order. When the first of several empties, c.first moves on to its successor.
      if (b->used == 0 && (b != c.first || b->next)) {
        (prev ? prev->next : c.first) = b->next;
        dcf_pool_rel(b);
      }
      return true;
    }
  }
  return false;
}

// ---- the writer ----

struct writer {
  FF_FILE* f;
  char* buf;
  uint32_t cap, used;
  // Drops to false on a failure and is not set back, so write_file can send its lines without
  // testing each and look at the result once.
  bool ok = true;
  void flush() {
    if (used && ff_fwrite(buf, 1, used, f) != used) ok = false;
    used = 0;
  }
  template <typename... T>
  void line(const char* fmt, T... v) {
    if (cap - used < 64) flush();
    const int n = std::snprintf(buf + used, cap - used, fmt, v...);
    // snprintf returns the length the text needed, so a result equal to or above the room left
    // means it was cut. used then stays put and the cut piece does not reach the file.
    if (n < 0 || static_cast<uint32_t>(n) >= cap - used) {
      ok = false;
      return;
    }
    used += static_cast<uint32_t>(n);
  }
};

constexpr const char* CRLF = "\r\n";

// The image's path relative to the MISC folder: "../DCIM/100MEDIA/QOVA0001.JPG".
bool relative_path(uint32_t obj, char* out, size_t size) {
  const int32_t id = AMP_dmf_cmd(DMF_FIND, reinterpret_cast<uintptr_t>(u"X:"), DMF_VR_IMAGE);
  char16_t path[DCF_PATH] = {};
  const uintptr_t block[] = {obj, reinterpret_cast<uintptr_t>(path), 0};
  if (AMP_dmf_cmd(DMF_ID_TO_FN, static_cast<uintptr_t>(id), reinterpret_cast<uintptr_t>(block)) <
          0 ||
      wstrlen(path) < 2 || wstrlen(path) + 1 > size)
    return false;
  out[0] = out[1] = '.';
  size_t k = 2;
  for (const char16_t* p = path + 2; *p; ++p) out[k++] = *p == u'\\' ? '/' : static_cast<char>(*p);
  out[k] = 0;
  return true;
}

// Rewrites the whole file from the list; the caller holds the lock. Neighbouring index images
// share one [JOB], while a standard image gets its own. The list standard a, index b, index c,
// standard d gives job 001 with a, 002 with b and c, and 003 with d.
int32_t write_file() {
  char16_t letter = 0;
  if (!root_drive(&letter)) return -1;
  const dpof_ctx& c = *S.ctx;
  uint32_t cap = WRITE_BUF;
  char* buf = nullptr;
  // Halves the request from 128 KiB down to 256 bytes until the pool can meet it. cap ends as the
  // size really obtained, which the writer must be given.
  for (; cap >= 256 && !(buf = static_cast<char*>(dcf_pool_get(cap))); cap /= 2) {}
  if (!buf) {
    printk("Fail to get mpl, size %x", cap);
    return -1;
  }
  std::memset(buf, 0, cap);
  const ffuc_scope wide(FFUC_ALWAYS);
  const char16_t path[] = {letter, u':', u'\\', u'M', u'I', u'S', u'C', u'\\', u'A', u'U', u'T',
                           u'P',   u'R', u'I',  u'N', u'T', u'.', u'M', u'R',  u'K', 0};
  FF_FILE* f = ff_fopen(A(path), A(u"w"));
  if (!f) {
    dcf_pool_rel(buf);
    return -1;
  }
  writer w{f, buf, cap, 0};
  w.line("[HDR]%s", CRLF);
  w.line("GEN REV=%02d.%02d%s", c.rev_major, c.rev_minor, CRLF);
  w.line("GEN CRT=\"%s\" -%02d.%02d%s%s", c.creator, c.rev_major, c.rev_minor, CRLF, CRLF);
  uint32_t pid = 1;
  bool after_index = false;
  for (const dpof_job_block* b = c.first; b; b = b->next) {
    for (uint32_t i = 0; i < b->used; ++i) {
      const dpof_job& j = b->jobs[i];
      const uint32_t kind = j.type >> DPOF_TYPE_SHIFT;
      char rel[DCF_PATH] = {};
      // Skipped before pid and after_index are touched, so an entry without a usable path leaves
      // no gap in the numbering and does not split an index job.
      if (!j.obj_id || kind > DPOF_IDX || !relative_path(j.obj_id, rel, sizeof rel)) continue;
      if (kind == DPOF_IDX && after_index) {
        w.line("IMG SRC = \"%s\"%s", rel, CRLF);
        continue;
      }
      // A standard image ends with its own blank line and an index job does not, so one is added
      // here.
      if (kind == DPOF_STD && after_index) w.line("%s", CRLF);
      w.line("[JOB]%s", CRLF);
      w.line("PRT PID=%03u%s", pid++, CRLF);
      w.line("PRT TYP=%s%s", kind == DPOF_IDX ? "IDX" : "STD", CRLF);
      w.line("PRT QTY=%03u%s", j.qty, CRLF);
      w.line("IMG FMT=EXIF2 -J%s", CRLF);
      if (kind == DPOF_IDX) w.line("IMG SRC = \"%s\"%s", rel, CRLF);
      else w.line("<IMG SRC = \"%s\">%s%s", rel, CRLF, CRLF);
      after_index = kind == DPOF_IDX;
    }
  }
  w.flush();
  ff_fclose(f);
  dcf_pool_rel(buf);
  return w.ok ? 0 : -1;
}

// ---- the reader ----

// The text after the line's "=" (blanks skipped); null when there is none.
const char* value_of(const char* line) {
  const char* eq = std::strchr(line, '=');
  if (!eq) return nullptr;
  for (++eq; *eq == ' '; ++eq) {}
  return eq;
}

// One line of the file (NUL-terminated, without its CR LF), with the job's quantity and type.
void read_line(const char* line, uint32_t len, uint32_t* qty, uint32_t* type) {
  if (len == 0 || len > MRK_MAX_LINE) return;
  if (line[0] == '[') {
    // A new job starts with quantity 1 in case it has no PRT QTY line; "[HDR]" changes nothing.
    if (len >= 2 && line[1] != 'H') *qty = 1;
    return;
  }
  // The fifth character tells the lines apart: "PRT QTY=005" gives 'Q' and "IMG SRC" gives 'S'. In
  // "<IMG SRC" the text sits one place further right, so the opening bracket itself stands for
  // 'S'. Other keys, such as the 'F' of "IMG FMT", are passed over.
  const char key = line[0] == '<' ? 'S' : len >= 5 ? line[4] : 0;
  const char* v = value_of(line);
  if (!v) return;
  if (key == 'Q') {
    uint32_t n = 0;
    // Nine digits at most: 999999999 still fits 32 bits, so n cannot overflow. "005" gives 5.
    for (int k = 0; k < 9 && *v >= '0' && *v <= '9'; ++k, ++v)
      n = n * 10 + static_cast<uint32_t>(*v - '0');
    *qty = n;
  } else if (key == 'T') {
    if (*v == 'S') *type = 0;
    else if (*v == 'I') *type = 1u << DPOF_TYPE_SHIFT;
    else if (*v == 'M') *type = 2u << DPOF_TYPE_SHIFT;
  } else if (key == 'S') {
    const char* open = std::strchr(v, '"');
    const char* close = open ? std::strchr(open + 1, '"') : nullptr;
    if (!close || close - open - 1 <= 0 || close - open - 1 >= DCF_PATH) return;
    char16_t path[DCF_PATH] = {};
    for (const char* p = open + 1; p < close; ++p)
      path[p - open - 1] = static_cast<char16_t>(static_cast<uint8_t>(*p));
    // The result is not looked at: a line whose image has no object id adds nothing, and reading
    // goes on with the next line.
    add_order(path, *qty, *type);
  }
}

// Cuts the text in place by writing a zero over the CR. With "[HDR]" at the start, end is 5 and
// the next line begins at 7. qty and type live here because a PRT line sets them for the IMG SRC
// lines after it.
void read_text(char* text, uint32_t size) {
  uint32_t qty = 0, type = 0;
  for (uint32_t at = 0; at < size;) {
    uint32_t end = at;
    while (end + 1 < size && !(text[end] == '\r' && text[end + 1] == '\n')) ++end;
    if (end + 1 >= size) break;  // a last line without CR LF is not read
    text[end] = 0;
    read_line(text + at, end - at, &qty, &type);
    at = end + 2;
  }
}

}  // namespace

// ---- the operations ----

const dpof_ctx* dpof_state() { return S.ctx; }

int32_t dpof_init() {
  if (!S.ctx) {
    S.ctx = static_cast<dpof_ctx*>(take(sizeof(dpof_ctx)));
    if (!S.ctx) return -1;
  }
  const T_CMTX cm{0, 0};
  const ER_ID id = acre_mtx(&cm);
  if (id <= 0) {
    printk("QOVA DPOF can't create mutex");
    return -1;
  }
  S.ctx->mutex = static_cast<uint16_t>(id);
  S.ctx->rev_major = 1;
  S.ctx->rev_minor = 10;
  std::snprintf(S.ctx->creator, sizeof S.ctx->creator, "%s", "Zarvenic");
  return 0;
}

// Turns ordering on or off by rec[0]; a null rec leaves it off. created is not cleared by
// dpof_disable, and dpof_load refuses to work before it is set.
int32_t dpof_enable(const uint32_t* rec) {
  if (!S.ctx) return -1;
  const lock l(S.ctx);
  S.ctx->created = 1;
  S.ctx->enable = rec ? rec[0] : 0;
  return 0;
}

// Clears just the flag: the orders stay in memory, the file stays on the card, and
// dpof_get_total_qty still counts them.
int32_t dpof_disable() {
  if (!S.ctx) return -1;
  const lock l(S.ctx);
  S.ctx->enable = 0;
  return 0;
}

int32_t dpof_set_creator(const char* name) {
  if (!S.ctx || !name) return -1;
  const lock l(S.ctx);
  std::snprintf(S.ctx->creator, sizeof S.ctx->creator, "%s", name);
  return 0;
}

// rec carries the image path, the quantity in a, the type in b and, with c equal to 1, the wish to
// write the file at once. While ordering is off it returns 0 and changes nothing.
int32_t dpof_set(const mw_async_rec* rec) {
  char16_t letter = 0;
  if (!S.ctx || !rec || !root_drive(&letter)) return -1;
  const ffuc_scope wide(FFUC_ALWAYS);
  const lock l(S.ctx);
  if (!S.ctx->enable) return 0;
  FF_STAT st{};
  if (ff_fstat(A(rec->path), &st) < 0) return -1;
  const uint32_t type = rec->b == DPOF_STD   ? 0
                        : rec->b == DPOF_IDX ? 1u << DPOF_TYPE_SHIFT
                                             : rec->b;
  if (add_order(rec->path, rec->a, type) < 0) return -1;
  if (rec->c == 1) write_file();
  return 0;
}

int32_t dpof_remove_file(const char16_t* path, uint32_t write) {
  if (!S.ctx || !path) return -1;
  const ffuc_scope wide(FFUC_ALWAYS);
  const lock l(S.ctx);
  if (!S.ctx->enable) return 0;
  const uint32_t obj = obj_id_of(path);
  if (obj && remove_order(obj) && write == 1) write_file();
  return 0;
}

int32_t dpof_get_file_qty(const char16_t* path) {
  char16_t letter = 0;
  if (!S.ctx || !path || !root_drive(&letter)) return -1;
  const ffuc_scope wide(FFUC_ALWAYS);
  const lock l(S.ctx);
  if (!S.ctx->enable) return -1;
  const uint32_t obj = obj_id_of(path);
  const dpof_job* j = obj ? find(obj) : nullptr;
  return j ? static_cast<int32_t>(j->qty) : -1;
}

int32_t dpof_get_total_qty() {
  if (!S.ctx) return -1;
  const lock l(S.ctx);
  return static_cast<int32_t>(S.ctx->total);
}

// Works whether ordering is on or off. The first block is kept, zeroed, so the next order needs no
// pool request. Without a block the file is left alone.
int32_t dpof_clear() {
  char16_t letter = 0;
  if (!S.ctx || !root_drive(&letter)) return -1;
  const lock l(S.ctx);
  if (!S.ctx->first) return 0;
  free_blocks(true);
  write_file();
  return 0;
}

int32_t dpof_load(const char16_t* drive) {
  char16_t letter = 0;
  if (!S.ctx || !drive || !root_drive(&letter)) return -1;
  const char16_t own = static_cast<char16_t>(drive[0] & ~0x20);
  if (own < u'A' || own > u'Z') return -1;
  const ffuc_scope wide(FFUC_ALWAYS);
  const lock l(S.ctx);
  dpof_ctx& c = *S.ctx;
  if (!c.created) return -1;
  const char16_t misc[] = {own, u':', u'\\', u'M', u'I', u'S', u'C', 0};
  FF_STAT st{};
  if (!(c.enable || c.spare[0] || c.spare[1])) return 0;
  if (ff_fstat(A(misc), &st) < 0) ff_mkdir(A(misc));
  // The file replaces the list and is not merged into it: the old orders are gone even when the
  // file turns out missing, empty or too large.
  free_blocks(false);
  const char16_t mrk[] = {own,  u':', u'\\', u'M', u'I', u'S', u'C', u'\\', u'A', u'U', u'T',
                          u'P', u'R', u'I',  u'N', u'T', u'.', u'M', u'R',  u'K', 0};
  if (ff_fstat(A(mrk), &st) < 0 || st.size == 0) return 0;
  if (st.size > MRK_MAX_BYTES) {
    printk("dpof_load: print order file too large (%u bytes), not read",
           static_cast<uint32_t>(st.size));
    return 0;
  }
  const auto size = static_cast<uint32_t>(st.size);
  auto* text = static_cast<char*>(take(size + 1));
  if (!text) return 0;
  FF_FILE* f = ff_fopen(A(mrk), A(u"r"));
  const uint32_t got = f ? ff_fread(text, 1, size, f) : 0;
  if (f) ff_fclose(f);
  text[got] = 0;
  read_text(text, got);
  // Given back before write_file, which asks the same pool for up to 128 KiB. The rewrite leaves
  // out images that got no object id.
  dcf_pool_rel(text);
  write_file();
  return 0;
}

namespace {

int32_t d_init() { return dpof_init(); }
int32_t d_create(uintptr_t a1, uintptr_t) {
  return dpof_enable(reinterpret_cast<const uint32_t*>(a1));
}
int32_t d_release(uintptr_t, uintptr_t) { return dpof_disable(); }
int32_t d_zero(uintptr_t, uintptr_t) { return 0; }

int32_t d_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  switch (cmd) {
    case MW_DPOF_SET_CREATOR: return dpof_set_creator(reinterpret_cast<const char*>(a1));
    case MW_DPOF_LOAD: return dpof_load(reinterpret_cast<const char16_t*>(a1));
    case MW_DPOF_REMOVE_FILE:
      return dpof_remove_file(reinterpret_cast<const char16_t*>(a1), static_cast<uint32_t>(a2));
    case MW_DPOF_SET_FILE: return dpof_set(reinterpret_cast<const mw_async_rec*>(a1));
    case MW_DPOF_GET_FILE_QTY: return dpof_get_file_qty(reinterpret_cast<const char16_t*>(a1));
    case MW_DPOF_GET_TOTAL_QTY: return dpof_get_total_qty();
    case MW_DPOF_CLEAR: return dpof_clear();
    default: return 0;
  }
}

}  // namespace

const MW_MODULE_DESC dpof_desc{d_init, d_create, d_release, d_zero, d_zero, d_func, nullptr};
