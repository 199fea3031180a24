// The editor wrappers and the file-operation wrappers of the applications.
#include "vireo/app_edit.h"

#include "ff.h"
#include "ffuc.h"
#include "mw/async.h"
#include "mw/dpof.h"
#include "mw/editor.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

namespace {

// The instance rows of the six container types: the ISO editor's, the two further edit
// formats' (the chapters' one with a mark record), the EXIF editor's and the AVI editor's.
constexpr int ROWS[APP_EDIT_TYPES] = {MW_ROW_EDITOR_ISO, MW_ROW_EDITOR_2,    MW_ROW_EDITOR_3,
                                      MW_ROW_EDITOR_3,   MW_ROW_EDITOR_EXIF, MW_ROW_EDITOR_AVI};

// Types 0, 1, 2, 3 and 5 edit movies; 4 only takes a list (the picture orientation).
bool edits_movies(uint32_t type) { return type < APP_EDIT_TYPES && type != 4; }

// `arg` is a plain value or a pointer, depending on the command. An out-of-range type would send
// instance -1, so callers check the type first.
int32_t send(uint32_t type, uint32_t cmd, uintptr_t arg) {
  return amp_rec_entries.editor(cmd, static_cast<uintptr_t>(app_edit_instance(type)), arg);
}

// Gives the same -1 as a failed command; only the log tells them apart.
int refused() {
  printk("ERROR: do not support this editting !!!");
  return -1;
}

// A movie command whose result the caller does not wait for.
int started(uint32_t type, uint32_t cmd, uintptr_t arg) {
  // Any non-negative answer from the editor is folded into 0, so commands whose answer matters
  // must call send() themselves.
  if (!edits_movies(type)) return refused();
  return send(type, cmd, arg) < 0 ? -1 : 0;
}

}  // namespace

// Types 2 and 3 share a row and so reach the same editor instance: what is added to the list for
// one is there for the other.
int32_t app_edit_instance(uint32_t type) {
  return type < APP_EDIT_TYPES ? mw_impl_ids[ROWS[type]] : -1;
}

// Accepts type 4 as well, unlike the movie commands, since the picture orientation needs the list.
int app_edit_list_add(uint32_t type, const char16_t* path) {
  if (type >= APP_EDIT_TYPES) return refused();
  const int32_t stream = mw_impl_ids[MW_ROW_STREAM_FILE];
  // The record lives on this stack frame, so the pointer to it is good only until send() returns.
  const edt_add_t add{path, stream, stream};
  return send(type, EDT_ADD_LIST, reinterpret_cast<uintptr_t>(&add));
}

int app_edit_list_clean(uint32_t type) {
  if (type >= APP_EDIT_TYPES) return refused();
  return send(type, EDT_CLEAN_LIST, 0);
}

int app_edit_merge(uint32_t type) { return started(type, EDT_MERGE, 0); }
int app_edit_cmd(uint32_t type) { return started(type, EDT_CROP, 0); }
int app_edit_cmd29(uint32_t type) { return started(type, EDT_PARTIAL_DELETE, 0); }
// The mark is in milliseconds and travels as the argument itself, not through a pointer.
int app_edit_set_param7(uint32_t type, uint32_t ms) { return started(type, EDT_SET_MARK_A, ms); }
int app_edit_set_param8(uint32_t type, uint32_t ms) { return started(type, EDT_SET_MARK_B, ms); }
int app_edit_cmd15(uint32_t type) {
  if (!edits_movies(type)) return refused();
  // Returns the editor's own answer rather than going through started(), which would reduce it to
  // 0 or -1.
  return send(type, EDT_CHECK_MERGE, 0);
}

// A non-zero `extra` is sent first as the divide name, so that it is in place when the command
// arrives. Neither answer is passed on: 0 says only that the type was accepted.
int app_edit_send(uint32_t type, uint32_t cmd, uint32_t value, uintptr_t extra) {
  if (!edits_movies(type)) return refused();
  if (extra) send(type, EDT_SET_DIVIDE_NAME, extra);
  send(type, cmd, value);
  return 0;
}

// Adds the picture to the list, processes it and empties the list again.
int app_edit_set_orientation(const char16_t* path, uint32_t orientation) {
  constexpr uint32_t PICTURE = 4;
  int rc = app_edit_list_add(PICTURE, path);
  if (rc < 0) {
    printk("Cannot add ediit list");
    return rc;
  }
  // EDT_WAIT is needed because the list is cleaned right after this, and the picture must be
  // finished by then.
  rc = send(PICTURE, EDT_FORMAT_PROCESS | EDT_WAIT, orientation);
  if (rc < 0) {
    printk("Cannot set orientation");
    // Cleans up on failure too, or the next call would find this picture still in the list.
    app_edit_list_clean(PICTURE);
    return rc;
  }
  rc = app_edit_list_clean(PICTURE);
  if (rc < 0) printk("Cannot clean list");
  return rc;
}

// ---- print orders ----

namespace {

uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A print order for the job task; the path is copied into the job's record.
int32_t queue_order(uint32_t job, const char16_t* path, uint32_t qty, uint32_t type,
                    uint32_t write) {
  // The length must stay below the limit, not equal it, to leave a unit for the terminator.
  if (!path || wstrlen(path) >= MW_ASYNC_PATH_UNITS) return -1;
  mw_async_rec rec{};
  wstrcpy(rec.path, path);
  rec.a = qty;
  rec.b = type;
  rec.c = write;
  return mw_async_cmd(job, P(&rec), 0);
}

}  // namespace

int32_t app_dpof_enable(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t rec[] = {a, b, c};
  return AMP_dpof_cmd(MW_DPOF_ENABLE, P(rec), 0);
}
int32_t app_dpof_get_file_qty(const char16_t* path) {
  return AMP_dpof_cmd(MW_DPOF_GET_FILE_QTY, P(path), 0);
}
int32_t app_dpof_get_total_qty() { return AMP_dpof_cmd(MW_DPOF_GET_TOTAL_QTY, 0, 0); }
int32_t app_dpof_clear() { return AMP_dpof_cmd(MW_DPOF_CLEAR, 0, 0); }
// Same as app_dpof_set_file2 with `write` set to 1.
int32_t app_dpof_set_file(const char16_t* path, uint32_t qty, uint32_t type) {
  return app_dpof_set_file2(path, qty, type, 1);
}
int32_t app_dpof_set_file2(const char16_t* path, uint32_t qty, uint32_t type, uint32_t write) {
  return queue_order(MW_ASYNC_DPOF_SET, path, qty, type, write);
}
int32_t app_dpof_remove_file(const char16_t* path) { return app_dpof_remove_file2(path, 1); }
// Removal is a job of its own that uses the same record, with quantity and type left at 0.
int32_t app_dpof_remove_file2(const char16_t* path, uint32_t write) {
  return queue_order(MW_ASYNC_DPOF_VALUE, path, 0, 0, write);
}

// ---- file operations ----

namespace {
// Only changes the pointer type; the text stays UTF-16. The ff_ call must run under an FFUC_ALWAYS
// scope, or on a little-endian CPU "D:" would read as "D", ending at the zero byte after it.
const char* A(const char16_t* s) { return reinterpret_cast<const char*>(s); }
}  // namespace

int app_rename(const char16_t* from, const char16_t* to) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_rename(A(from), A(to));
}
// Hands both pointers to the job as they are, without the length check that queue_order makes.
int32_t app_async_copy_file(const char16_t* from, const char16_t* to) {
  return mw_async_cmd(MW_ASYNC_COPY, P(from), P(to));
}
int32_t app_async_move_file(const char16_t* from, const char16_t* to) {
  return mw_async_cmd(MW_ASYNC_MOVE, P(from), P(to));
}
int32_t app_async_del_file(const char16_t* path) {
  return mw_async_cmd(MW_ASYNC_REMOVE, P(path), 0);
}
int32_t app_async_remove_pattern(const char16_t* dir, const char16_t* pattern) {
  const mw_async_pattern rec{dir, pattern};
  return mw_async_cmd(MW_ASYNC_REMOVE_PATTERN, P(&rec), 0);
}
int app_mkdir(const char16_t* path) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_mkdir(A(path));
}
int app_rmdir(const char16_t* path) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_rmdir(A(path));
}
int app_chdir(const char16_t* path) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_chdir(A(path));
}
int app_set_attrib(const char16_t* path, uint32_t attr) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_attrib(A(path), attr);
}
int app_remove_pattern(const char16_t* dir, const char16_t* pattern, uint32_t flags,
                       uint32_t* count) {
  const ffuc_scope wide(FFUC_ALWAYS);
  return ff_remove_pattern(A(dir), A(pattern), flags, count);
}
// `out` may be null, and is left untouched when the file cannot be read.
int app_file_info(const char16_t* path, app_file_facts* out) {
  const ffuc_scope wide(FFUC_ALWAYS);
  FF_STAT st{};
  const int rc = ff_fstat(A(path), &st);
  if (rc >= 0 && out)
    *out = {static_cast<uint32_t>(st.size), st.wtime, st.wdate, static_cast<uint8_t>(st.attr)};
  return rc;
}

namespace {

// Carries the search from app_find_first to app_find_next. Starting a second search replaces the
// first, so searches cannot be nested.
FF_DTA dta;  // one search for the whole application

// `out` must hold 64 units. A long name of 1 to 62 units is used; an empty one or one of 63 and
// more gives way to the short name.
void found_name(char16_t* out) {
  const auto* lng = reinterpret_cast<const char16_t*>(dta.long_name);
  const size_t n = wstrlen(lng);
  wstrncpy(out, n >= 1 && n <= 62 ? lng : reinterpret_cast<const char16_t*>(dta.name), 63);
  // At most 63 units are copied, and a name that fills them all would otherwise have no
  // terminator.
  out[63] = 0;
}

}  // namespace

// Returns 0 on a match. `name` may be null and is written only on a match.
int app_find_first(const char16_t* pattern, uint8_t attr, char16_t* name) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const int rc = ff_findfirst(reinterpret_cast<const char*>(pattern), attr, &dta);
  if (rc == 0 && name) found_name(name);
  return rc;
}

// Continues the search held in `dta`, so app_find_first must have succeeded before it.
int app_find_next(char16_t* name) {
  const ffuc_scope wide(FFUC_ALWAYS);
  const int rc = ff_findnext(&dta);
  if (rc == 0 && name) found_name(name);
  return rc;
}
