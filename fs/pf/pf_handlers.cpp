// Request handlers of the volume-level function codes, the public error numbers, and the
// dispatch of a packet by its function code. Codes whose operations the library does not have yet
// have no handler and are answered like unknown codes.
#include <iterator>

#include "pf_server.h"
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"
#include "pf_volops.h"

namespace {

// Holds the replacement handler table, if one has been set.
struct HandlerState {
  const PF_HANDLERS* table;
};
// Static storage starts the pointer at null, so pf_dispatch_request uses the built-in table until
// pf_set_handlers is called.
HandlerState hs;

// Public error numbers of the internal numbers 0 to 41.
constexpr int8_t errnum_table[42] = {0, 22, 22, 2,  16, 90, 28, 8,  17, 8,  22, 13, 88, 8,
                                     8, 8,  13, 5,  8,  13, 2,  23, 24, 21, 13, 1,  8,  8,
                                     8, 8,  12, 22, 22, 8,  2,  8,  8,  27, 9,  46, 88, -1};

// Drive letters are treated as signed: a byte of 0xFF in the packet becomes -1, not 255.
int letter(const PF_REQ* r) { return static_cast<int8_t>(r->drive); }

// The usual pattern for volume operations: run the core function and reduce its internal error to
// 0 or -1. The detailed number is fetched by a separate errnum request.
intptr_t h_mount(PF_REQ* r) { return pf_status_of(pf_mount_core(letter(r))); }
// Reads the error word without clearing it, so asking twice gives the same answer.
intptr_t h_errnum(PF_REQ*) { return pf_errnum_of(pf_lib.last_error); }
// Answers -1 and leaves the last error as it was, unlike h_refused, which records a reason.
intptr_t h_rejected(PF_REQ*) { return -1; }

intptr_t h_attach(PF_REQ* r) {
  auto* const* list = reinterpret_cast<PF_DRIVE* const*>(r->ref1);
  // Both a missing list and one whose first entry is null count as a bad argument. This test also
  // makes the first *list in the loop below valid.
  if (!list || !list[0]) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  // Remembers the first failure. Since nothing is attached after it, a later drive can't overwrite
  // the result.
  int32_t failure = PF_OK;
  for (; *list; ++list) {
    // Once a drive has failed, the rest are not tried but have their letter set to 0. With three
    // drives and a failure on the second, the first stays attached, the third gets letter 0, and
    // the answer is -1.
    if (failure != PF_OK) {
      (*list)->letter = 0;
      continue;
    }
    // This drive's own letter is not cleared here when the attach fails; the clearing above
    // applies to the entries after it.
    failure = pf_attach_drive(*list);
    if (failure != PF_OK) pf_record_error(nullptr, failure);
  }
  return pf_status_of(failure);
}

// Collapses a driver error from 1 to 167 to a plain 1; 0 and other values pass through.
intptr_t h_drverr(PF_REQ* r) { return pf_is_error(pf_last_driver_error(letter(r))); }
// Uses pf_bool_of, so a core result of 1 reaches the caller as 1, where pf_status_of would have
// made it -1.
intptr_t h_unmount(PF_REQ* r) { return pf_bool_of(pf_unmount_core(letter(r), r->value1)); }
intptr_t h_detach(PF_REQ* r) { return pf_status_of(pf_detach_core(letter(r))); }

// Refuses the code but records PF_E_NOTSUP, so a following errnum request can explain the -1.
intptr_t h_refused(PF_REQ*) {
  pf_record_error(nullptr, PF_E_NOTSUP);
  return -1;
}

// ref1 is the plug-in's table of operations, and ref2 is handed on as a raw word without a cast.
intptr_t h_setplugin(PF_REQ* r) {
  return pf_status_of(
      pf_set_plugin(letter(r), reinterpret_cast<const PF_PLUGIN_OPS*>(r->ref1), r->ref2));
}

// The plug-in's answer goes back unconverted, so its meaning is a matter between plug-in and
// caller.
intptr_t h_pluginreq(PF_REQ* r) {
  return pf_plugin_request(letter(r), r->value1, reinterpret_cast<void*>(r->ref1));
}

// ---- path and file handlers ----

PF_HANDLE* file_of(uintptr_t ref) { return reinterpret_cast<PF_HANDLE*>(ref); }

// A path argument as a descriptor; a refusal is recorded.
bool path_of(uintptr_t ref, uint32_t mode, PF_STR* s) {
  // The set-up checks the argument in ref; mode says whether it holds 8-bit or wide characters. On
  // false the descriptor must not be used.
  const int32_t rc = pf_str_init(s, reinterpret_cast<const void*>(ref), mode);
  if (rc) pf_record_error(nullptr, rc);
  return rc == PF_OK;
}

// Common part of the create and open handlers. smode is the character width of the path and mode
// the open flags; both are uint32_t, so the compiler won't notice if they are swapped.
PF_HANDLE* open_path(uintptr_t path, uint32_t smode, uint32_t mode, int32_t* rc) {
  PF_STR s;
  if (!path_of(path, smode, &s)) {
    *rc = PF_E_ARG;
    // path_of has recorded the string's own error by now, while the caller of this function gets
    // PF_E_ARG in rc.
    return nullptr;
  }
  // Starts as null, so an open that fails without setting the handle returns null.
  PF_HANDLE* h = nullptr;
  *rc = pf_open_core(&s, mode, &h);
  return h;
}

// The error in rc is dropped, as this form has just the handle to return; null tells the caller to
// ask for the error number.
template <uint32_t M>
intptr_t h_create(PF_REQ* r) {
  int32_t rc = 0;
  return reinterpret_cast<intptr_t>(open_path(r->ref1, M, 0x19, &rc));
}

intptr_t h_create_posix(PF_REQ* r) {
  int32_t rc = 0;
  PF_HANDLE* h = open_path(r->ref1, PF_STR_8BIT, 0x19, &rc);
  // The output pointer is optional. The handle is stored on failure too, so the caller's variable
  // doesn't keep an old value.
  if (auto* out = reinterpret_cast<PF_HANDLE**>(r->ref2)) *out = h;
  return pf_errnum_of(rc);
}

// Parses the mode string in the width of the request. Both callers take a result of 0 as a string
// that could not be understood.
uint32_t mode_of(uintptr_t ref, uint32_t smode) {
  return smode == PF_STR_WIDE ? pf_open_mode_wide(reinterpret_cast<const pf_wchar*>(ref))
                              : pf_open_mode(reinterpret_cast<const char*>(ref));
}

template <uint32_t M>
intptr_t h_fopen(PF_REQ* r) {
  // The mode is checked before the path, so when both are bad the recorded error is the one for
  // the mode.
  const uint32_t mode = mode_of(r->ref2, M);
  if (!mode) {
    pf_record_error(nullptr, PF_E_ARG);
    return 0;
  }
  int32_t rc = 0;
  return reinterpret_cast<intptr_t>(open_path(r->ref1, M, mode, &rc));
}

// As h_fopen, but with the handle returned through ref3 and the error number as the result.
intptr_t h_fopen_posix(PF_REQ* r) {
  const uint32_t mode = mode_of(r->ref2, PF_STR_8BIT);
  auto* out = reinterpret_cast<PF_HANDLE**>(r->ref3);
  // Cleared first, so the early return for a bad mode also leaves the caller with a null handle.
  if (out) *out = nullptr;
  if (!mode) {
    pf_record_error(nullptr, PF_E_ARG);
    return pf_errnum_of(PF_E_ARG);
  }
  int32_t rc = 0;
  PF_HANDLE* h = open_path(r->ref1, PF_STR_8BIT, mode, &rc);
  if (out) *out = h;
  return pf_errnum_of(rc);
}

// The plain and POSIX forms of an operation call the same core function and differ in how they
// convert its result: 0 or -1 here, a public error number in the next one.
intptr_t h_fclose(PF_REQ* r) { return pf_status_of(pf_close_core(file_of(r->ref1))); }
intptr_t h_fclose_posix(PF_REQ* r) { return pf_errnum_of(pf_close_core(file_of(r->ref1))); }

// The core's status is ignored and its count returned. With n starting at 0, a read that fails
// before setting a count answers 0.
intptr_t h_fread(PF_REQ* r) {
  uint32_t n = 0;
  pf_read_core(reinterpret_cast<void*>(r->ref1), r->value1, r->value2, file_of(r->ref2), &n);
  return n;
}
intptr_t h_fwrite(PF_REQ* r) {
  uint32_t n = 0;
  pf_write_core(reinterpret_cast<const void*>(r->ref1), r->value1, r->value2, file_of(r->ref2), &n);
  return n;
}
// Stores the count even when rc is an error, so the caller learns how much arrived before the
// failure. The count pointer may be null.
intptr_t h_fread_posix(PF_REQ* r) {
  uint32_t n = 0;
  const int32_t rc =
      pf_read_core(reinterpret_cast<void*>(r->ref1), r->value1, r->value2, file_of(r->ref2), &n);
  if (auto* out = reinterpret_cast<uint32_t*>(r->ref3)) *out = n;
  return pf_errnum_of(rc);
}
// Mirrors h_fread_posix: count through ref3, error number as the result.
intptr_t h_fwrite_posix(PF_REQ* r) {
  uint32_t n = 0;
  const int32_t rc = pf_write_core(reinterpret_cast<const void*>(r->ref1), r->value1, r->value2,
                                   file_of(r->ref2), &n);
  if (auto* out = reinterpret_cast<uint32_t*>(r->ref3)) *out = n;
  return pf_errnum_of(rc);
}

// Restores the signs the client removed: a value1 of 0xFFFFFFFF is an offset of -1 again.
int32_t seek_of(PF_REQ* r) {
  return pf_seek_core(file_of(r->ref1), static_cast<int32_t>(r->value1),
                      static_cast<int32_t>(r->value2));
}
intptr_t h_fseek(PF_REQ* r) { return pf_status_of(seek_of(r)); }
intptr_t h_fseek_posix(PF_REQ* r) { return pf_errnum_of(seek_of(r)); }

// A handler over one path: the status, or with errno the public number.
template <uint32_t M, bool Errno, int32_t (*Op)(const PF_STR*)>
intptr_t h_path(PF_REQ* r) {
  // Op is a template argument, so each operation gets its own plain function of type pf_handler
  // that can be put in the table, with no run-time lookup of the operation.
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return Errno ? pf_errnum_of(PF_E_ARG) : -1;
  const int32_t rc = Op(&s);
  return Errno ? pf_errnum_of(rc) : pf_status_of(rc);
}

// Adapts pf_mkdir_path to the one-argument form h_path needs; the null says that no details of the
// new directory are wanted.
int32_t mkdir_op(const PF_STR* s) { return pf_mkdir_path(s, nullptr); }

// Reports the error kept for this one file, whereas h_errnum reports the library's last error.
intptr_t h_ferrnum(PF_REQ* r) { return pf_errnum_of(pf_handle_error(file_of(r->ref1))); }

intptr_t h_feof(PF_REQ* r) { return pf_bool_of(pf_feof_core(file_of(r->ref1))); }
intptr_t h_feof_posix(PF_REQ* r) {
  auto* out = reinterpret_cast<int32_t*>(r->ref2);
  // Without a place for the flag the request is refused with the public number at once, and the
  // file is not looked at.
  if (!out) return 22;
  const int32_t rc = pf_feof_core(file_of(r->ref1));
  *out = static_cast<int32_t>(pf_bool_of(rc));
  // After pf_bool_of, 0 and 1 are valid flags and give error number 0. Something else was stored
  // as -1, and the untouched rc then supplies the number: an internal 38 leaves -1 in *out and
  // answers 9.
  return *out == -1 ? pf_errnum_of(rc) : 0;
}

// ref2 is read as a descriptor the core won't modify through this pointer; value1 selects the
// mode.
intptr_t h_fsetclstlink(PF_REQ* r) {
  return pf_status_of(pf_fsetclstlink_core(file_of(r->ref1), r->value1,
                                           reinterpret_cast<const PF_CLINK_DESC*>(r->ref2)));
}
intptr_t h_fsync(PF_REQ* r) { return pf_status_of(pf_fsync_core(file_of(r->ref1))); }
intptr_t h_fsync_posix(PF_REQ* r) { return pf_errnum_of(pf_fsync_core(file_of(r->ref1))); }
// Answers with the count, as the read and write handlers do, so 0 covers both nothing reserved and
// an error.
intptr_t h_reserve(PF_REQ* r) {
  uint32_t n = 0;
  pf_prealloc_core(file_of(r->ref1), r->value1, &n);
  return n;
}
intptr_t h_trim(PF_REQ* r) { return pf_status_of(pf_trim_core(file_of(r->ref1))); }
intptr_t h_fhstat(PF_REQ* r) {
  return pf_status_of(pf_fstat_handle(file_of(r->ref1), reinterpret_cast<PF_FSTAT*>(r->ref2)));
}
// Bit 8 is set whatever the caller sent, so a value1 of 3 reaches the core as 11 and a client
// can't turn that bit off.
intptr_t h_lock(PF_REQ* r) { return pf_status_of(pf_lock_core(file_of(r->ref1), r->value1 | 8)); }

// Sets the size by path; h_fsetsize below does the same on an open file.
template <uint32_t M>
intptr_t h_setsize(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return -1;
  return pf_status_of(pf_setsize_path(&s, r->value1));
}
intptr_t h_fsetsize(PF_REQ* r) {
  return pf_status_of(pf_setsize_core(file_of(r->ref1), r->value1));
}
intptr_t h_fsetsize_posix(PF_REQ* r) {
  return pf_errnum_of(pf_setsize_core(file_of(r->ref1), r->value1));
}
intptr_t h_fgetpos(PF_REQ* r) {
  return pf_status_of(pf_ftell_core(file_of(r->ref1), reinterpret_cast<uint32_t*>(r->ref2)));
}
// ref2 is the address of a 64-bit position, matching the pointer that pf_fsetpos sends.
intptr_t h_fsetpos(PF_REQ* r) {
  return pf_status_of(pf_setpos_core(file_of(r->ref1), reinterpret_cast<const uint64_t*>(r->ref2)));
}

// Serves both rename and move, chosen at compile time by Move, which is passed on to the core as
// it stands.
template <uint32_t M, bool Errno, int Move>
intptr_t h_rename(PF_REQ* r) {
  PF_STR a, b;
  // Both strings are set up before either result is tested, without path_of, so a request with two
  // bad names records one PF_E_ARG and not two errors.
  const bool ok_a = pf_str_init(&a, reinterpret_cast<const void*>(r->ref1), M) == PF_OK;
  const bool ok_b = pf_str_init(&b, reinterpret_cast<const void*>(r->ref2), M) == PF_OK;
  if (!ok_a || !ok_b) {
    pf_record_error(nullptr, PF_E_ARG);
    return Errno ? pf_errnum_of(PF_E_ARG) : -1;
  }
  const int32_t rc = pf_rename_core(&a, &b, Move);
  return Errno ? pf_errnum_of(rc) : pf_status_of(rc);
}

// For operations on a path and one number, such as attributes. A bad path returns -1 with its
// error already recorded by path_of.
template <uint32_t M, int32_t (*Op)(const PF_STR*, uint32_t)>
intptr_t h_path_word(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return -1;
  return pf_status_of(Op(&s, r->value1));
}

// Rec is the type behind ref2. It is fixed per table row, so that row must name the same record
// type the client function fills or reads. The pointer reaches Op unchecked, null included.
template <uint32_t M, bool Errno, class Rec, int32_t (*Op)(const PF_STR*, Rec*)>
intptr_t h_path_rec(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return Errno ? pf_errnum_of(PF_E_ARG) : -1;
  const int32_t rc = Op(&s, reinterpret_cast<Rec*>(r->ref2));
  return Errno ? pf_errnum_of(rc) : pf_status_of(rc);
}

// Gives the setter the same non-const record parameter as the getter, so that both fit h_path_rec.
int32_t set_times_op(const PF_STR* s, PF_TIMES* t) { return pf_set_times_core(s, t); }

// Codes 72 and 73: the stamps field by field through four pointers.
intptr_t h_gettimes_split(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, PF_STR_8BIT, &s)) return -1;
  PF_TIMES t{};
  const int32_t rc = pf_get_times_core(&s, &t);
  // Leaves before any of the caller's arrays is touched, so they keep their old contents on an
  // error.
  if (rc) return -1;
  auto* cd = reinterpret_cast<uint16_t*>(r->ref2);
  auto* ct = reinterpret_cast<uint16_t*>(r->ref3);
  auto* wd = reinterpret_cast<uint16_t*>(r->ref4);
  auto* wt = reinterpret_cast<uint16_t*>(r->ref5);
  // A null pointer skips its group, so a caller can ask for just the parts it wants. Dates are
  // three 16-bit words: year, month, day.
  if (cd) cd[0] = t.c_year, cd[1] = t.c_month, cd[2] = t.c_day;
  if (ct) ct[0] = t.c_hour, ct[1] = t.c_minute, ct[2] = t.c_second, ct[3] = t.c_fine;
  if (wd) wd[0] = t.w_year, wd[1] = t.w_month, wd[2] = t.w_day;
  // The time arrays need room for four words. The write stamp has no fine part to copy, so its
  // fourth word is set to 0.
  if (wt) wt[0] = t.w_hour, wt[1] = t.w_minute, wt[2] = t.w_second, wt[3] = 0;
  return 0;
}

intptr_t h_settimes_split(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, PF_STR_8BIT, &s)) return -1;
  const auto* cd = reinterpret_cast<const uint16_t*>(r->ref2);
  const auto* ct = reinterpret_cast<const uint16_t*>(r->ref3);
  const auto* wd = reinterpret_cast<const uint16_t*>(r->ref4);
  const auto* wt = reinterpret_cast<const uint16_t*>(r->ref5);
  // With no group given there would be nothing to set, so this counts as a bad argument.
  if (!cd && !ct && !wd && !wt) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  PF_TIMES t;
  // Fills the record with all-ones bytes so that groups the caller left out differ from real
  // values. With only a write date given, the write time and the whole creation stamp stay all
  // ones.
  pf_memset(&t, 0xFF, sizeof t);
  if (cd) t.c_year = cd[0], t.c_month = cd[1], t.c_day = cd[2];
  // The creation time is read as four words, the write time below as three, so a write-time array
  // may be one word shorter here than for the get request.
  if (ct) t.c_hour = ct[0], t.c_minute = ct[1], t.c_second = ct[2], t.c_fine = ct[3];
  if (wd) t.w_year = wd[0], t.w_month = wd[1], t.w_day = wd[2];
  if (wt) t.w_hour = wt[0], t.w_minute = wt[1], t.w_second = wt[2];
  return pf_status_of(pf_set_times_core(&s, &t));
}

// For inserting and deleting clusters. Op's status is dropped and the count returned, so a bad
// path has to answer 0 as well, not -1.
template <uint32_t M, int32_t (*Op)(const PF_STR*, uint32_t, uint32_t, uint32_t*)>
intptr_t h_clusters(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return 0;
  uint32_t n = 0;
  Op(&s, r->value1, r->value2, &n);
  return n;
}

// Insert at the start, all or nothing.
template <uint32_t M>
intptr_t h_cinsert_all(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return -1;
  uint32_t n = 0;
  pf_cinsert_core(&s, 0, r->value1, &n);
  // Success needs the full count and at least one cluster: a request for 0 clusters is answered
  // -1.
  if (n == r->value1 && n != 0) return 0;
  // Takes back a partial insert. If 5 were asked for and 3 inserted, those 3 are at offset 0 and
  // are deleted from there, and the answer is still -1.
  if (n) {
    // The delete gets a descriptor set up anew from the caller's path, not the one already handed
    // to the insert.
    PF_STR again;
    if (path_of(r->ref1, M, &again)) {
      // The undo's own result is not looked at; the request has failed either way.
      uint32_t gone = 0;
      pf_cdelete_core(&again, 0, n, &gone);
    }
  }
  return -1;
}

// value1 is the offset here, not a count as in h_cinsert_all; the count is fixed at one cluster.
template <uint32_t M>
intptr_t h_cdelete_one(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return -1;
  uint32_t n = 0;
  pf_cdelete_core(&s, r->value1, 1, &n);
  return n == 1 ? 0 : -1;
}

// ref1 is the file to split, ref2 the name for the new one and value1 the offset. As in h_rename,
// a bad name of either kind records a single PF_E_ARG.
template <uint32_t M>
intptr_t h_divide(PF_REQ* r) {
  PF_STR a, b;
  const bool ok_a = pf_str_init(&a, reinterpret_cast<const void*>(r->ref1), M) == PF_OK;
  const bool ok_b = pf_str_init(&b, reinterpret_cast<const void*>(r->ref2), M) == PF_OK;
  if (!ok_a || !ok_b) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  return pf_status_of(pf_divide_core(&a, &b, r->value1));
}

// Used by both combine codes, which differ in number but not in behaviour.
template <uint32_t M>
intptr_t h_combine(PF_REQ* r) {
  PF_STR a, b;
  const bool ok_a = pf_str_init(&a, reinterpret_cast<const void*>(r->ref1), M) == PF_OK;
  const bool ok_b = pf_str_init(&b, reinterpret_cast<const void*>(r->ref2), M) == PF_OK;
  if (!ok_a || !ok_b) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  return pf_status_of(pf_combine_core(&a, &b));
}

template <uint32_t M, bool Errno>
intptr_t h_findfirst(PF_REQ* r) {
  PF_STR s;
  auto* d = reinterpret_cast<PF_DTA*>(r->ref2);
  if (!path_of(r->ref1, M, &s)) {
    // With a bad path the core never sees the record, so its volume is cleared here; otherwise it
    // could still point to the volume of an earlier search.
    if (d) d->vol = nullptr;
    return Errno ? pf_errnum_of(PF_E_ARG) : -1;
  }
  // d may be null and is passed on without a check; the mask keeps the low byte of the attributes.
  const int32_t rc = pf_findfirst_core(&s, r->value1 & 0xFF, d);
  return Errno ? pf_errnum_of(rc) : pf_status_of(rc);
}
// Takes no path, which is why the 8-bit and the wide code can share this one function.
intptr_t h_findnext(PF_REQ* r) {
  return pf_status_of(pf_findnext_core(reinterpret_cast<PF_DTA*>(r->ref1)));
}

PF_DIR_HANDLE* dir_of(uintptr_t ref) { return reinterpret_cast<PF_DIR_HANDLE*>(ref); }

// Returns the handle itself, null on failure, so the core's error number is dropped here.
template <uint32_t M>
intptr_t h_opendir(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return 0;
  PF_DIR_HANDLE* h = nullptr;
  pf_opendir_core(&s, &h);
  return reinterpret_cast<intptr_t>(h);
}
intptr_t h_opendir_posix(PF_REQ* r) {
  auto* out = reinterpret_cast<PF_DIR_HANDLE**>(r->ref2);
  PF_STR s;
  if (!path_of(r->ref1, PF_STR_8BIT, &s)) return pf_errnum_of(PF_E_ARG);
  PF_DIR_HANDLE* h = nullptr;
  // The error number is the result, so the handle goes out through ref2, which may be null.
  const int32_t rc = pf_opendir_core(&s, &h);
  if (out) *out = h;
  return pf_errnum_of(rc);
}
intptr_t h_closedir(PF_REQ* r) { return pf_status_of(pf_closedir_core(dir_of(r->ref1))); }
intptr_t h_closedir_posix(PF_REQ* r) { return pf_errnum_of(pf_closedir_core(dir_of(r->ref1))); }
// The entry buffer is passed as plain bytes; its size isn't in the packet, so the caller must
// provide enough room.
intptr_t h_readdir(PF_REQ* r) {
  return pf_status_of(pf_readdir_core(dir_of(r->ref1), reinterpret_cast<char*>(r->ref2)));
}
intptr_t h_readdir_posix(PF_REQ* r) {
  return pf_errnum_of(pf_readdir_core(dir_of(r->ref1), reinterpret_cast<char*>(r->ref2)));
}
intptr_t h_telldir(PF_REQ* r) {
  return pf_status_of(pf_telldir_core(dir_of(r->ref1), reinterpret_cast<uint32_t*>(r->ref2)));
}
// The position is cast back to signed before the core sees it, so values of 0x80000000 and above
// arrive as negative.
intptr_t h_seekdir(PF_REQ* r) {
  return pf_status_of(pf_seekdir_core(dir_of(r->ref1), static_cast<int32_t>(r->value1)));
}
intptr_t h_seekdir_posix(PF_REQ* r) {
  return pf_errnum_of(pf_seekdir_core(dir_of(r->ref1), static_cast<int32_t>(r->value1)));
}
// Rewinding is a seek to position 0 and has no core function of its own.
intptr_t h_rewinddir(PF_REQ* r) { return pf_status_of(pf_seekdir_core(dir_of(r->ref1), 0)); }
intptr_t h_fchdir(PF_REQ* r) { return pf_status_of(pf_fchdir_core(dir_of(r->ref1))); }

// The directory is in ref1 and the pattern in ref2. ref3 is handed on as the address of the
// counter.
template <uint32_t M>
intptr_t h_remove_pattern(PF_REQ* r) {
  PF_STR a, b;
  const bool ok_a = pf_str_init(&a, reinterpret_cast<const void*>(r->ref1), M) == PF_OK;
  const bool ok_b = pf_str_init(&b, reinterpret_cast<const void*>(r->ref2), M) == PF_OK;
  if (!ok_a || !ok_b) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  return pf_status_of(
      pf_remove_pattern_core(&a, &b, r->value1, reinterpret_cast<uint32_t*>(r->ref3)));
}

template <uint32_t M>
intptr_t h_chmoddir(PF_REQ* r) {
  PF_STR a, b;
  const bool ok_a = pf_str_init(&a, reinterpret_cast<const void*>(r->ref1), M) == PF_OK;
  const bool ok_b = pf_str_init(&b, reinterpret_cast<const void*>(r->ref2), M) == PF_OK;
  if (!ok_a || !ok_b) {
    pf_record_error(nullptr, PF_E_ARG);
    return -1;
  }
  // value1 holds the flags and value2 the attributes, the order in which the client's chmoddir
  // packs them.
  const int32_t rc =
      pf_chmoddir_core(&a, &b, r->value1, r->value2, reinterpret_cast<uint32_t*>(r->ref3));
  // This code leaves its own result in the error word, success included.
  pf_lib.last_error = rc;
  return pf_status_of(rc);
}

// Only the low byte of the mode counts: 0x102 is taken as 2.
intptr_t h_setbufmode(PF_REQ* r) {
  return pf_status_of(pf_setbufmode_core(letter(r), r->value1 & 0xFF));
}
intptr_t h_getdev(PF_REQ* r) {
  return pf_status_of(pf_getdev_core(letter(r), reinterpret_cast<PF_DEVINFO*>(r->ref1)));
}
// The label isn't a path but is set up as one, always with 8-bit characters, since this request
// has no wide form.
intptr_t h_setvol(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, PF_STR_8BIT, &s)) return -1;
  return pf_status_of(pf_setvol_core(letter(r), &s));
}
intptr_t h_getvol(PF_REQ* r) {
  return pf_status_of(pf_getvol_core(letter(r), reinterpret_cast<PF_LABEL_INFO*>(r->ref1)));
}
intptr_t h_rmvol(PF_REQ* r) { return pf_status_of(pf_remove_label(letter(r))); }
// Keeps 16 bits even though the client masks too, so packets built in another way are cut the
// same.
intptr_t h_setupfsi(PF_REQ* r) {
  return pf_status_of(pf_setupfsi_core(letter(r), r->value1 & 0xFFFF));
}
intptr_t h_sync(PF_REQ* r) { return pf_status_of(pf_sync_core(letter(r), r->value1)); }
intptr_t h_tailbitmap(PF_REQ* r) {
  return pf_status_of(
      pf_set_tail_bitmap(letter(r), r->value1, reinterpret_cast<uint32_t*>(r->ref1)));
}
intptr_t h_setvolcfg(PF_REQ* r) {
  return pf_status_of(pf_setvolcfg_core(letter(r), reinterpret_cast<const PF_VOLCFG*>(r->ref1)));
}
intptr_t h_getvolcfg(PF_REQ* r) {
  return pf_status_of(pf_getvolcfg_core(letter(r), reinterpret_cast<PF_VOLCFG*>(r->ref1)));
}
// Takes no drive letter: the table in ref1 is set without naming a volume.
intptr_t h_codepage(PF_REQ* r) {
  return pf_status_of(pf_set_codepage(reinterpret_cast<const PF_CODEPAGE_OPS*>(r->ref1)));
}
// ref1 is passed as a raw integer, just as pf_format stored it.
intptr_t h_format(PF_REQ* r) { return pf_status_of(pf_format_volume(letter(r), r->ref1)); }
intptr_t h_vollink(PF_REQ* r) {
  return pf_status_of(
      pf_set_volume_link(letter(r), r->value1, reinterpret_cast<const PF_VOLLINK*>(r->ref1)));
}
intptr_t h_sfnmode(PF_REQ* r) { return pf_status_of(pf_set_name_mode(r->value1)); }

// Here the drive field holds the mode byte, not a letter. It is read directly and not through
// letter(), so 0x80 stays 128 and doesn't turn negative.
intptr_t h_dta_op(PF_REQ* r) {
  return pf_status_of(pf_dta_op(reinterpret_cast<PF_DTA*>(r->ref1), r->value1, r->drive));
}
intptr_t h_dta_op_posix(PF_REQ* r) {
  return pf_errnum_of(pf_dta_op(reinterpret_cast<PF_DTA*>(r->ref1), r->value1, r->drive));
}

template <uint32_t M>
intptr_t h_mkdir_find(PF_REQ* r) {
  PF_STR s;
  if (!path_of(r->ref1, M, &s)) return -1;
  // Filled in by pf_mkdir_path with what it knows of the new directory, including the volume used
  // below.
  PF_MKDIR_INFO info{};
  auto* d = reinterpret_cast<PF_DTA*>(r->ref2);
  const int32_t rc = pf_mkdir_path(&s, &info);
  // The search record is touched only if the directory was made and the caller gave one; a null
  // ref2 makes this an ordinary mkdir.
  if (rc == PF_OK && d) {
    PF_STR dir{}, name{};
    // The record needs the last part of the path as a name, so the path is split again here; the
    // dir half is not used further.
    pf_split_path(&s, &dir, &name, 0);
    pf_dta_from_mkdir(d, info.ent.vol, &info, &name);
  }
  return pf_status_of(rc);
}

// The count comes in ref3 as a number and is cut to 32 bits, while ref1 and ref2 are real
// addresses. value1 is a volume handle, so no drive letter is read.
intptr_t h_fat_entries(PF_REQ* r) {
  return pf_status_of(pf_read_fat_entries(r->value1, r->value2, static_cast<uint32_t>(r->ref3),
                                          reinterpret_cast<int32_t*>(r->ref1),
                                          reinterpret_cast<uint32_t*>(r->ref2)));
}
// Unpacks the same layout as h_fat_entries; ref1 receives the first cluster and ref2 the length.
intptr_t h_free_run(PF_REQ* r) {
  return pf_status_of(pf_find_free_run(r->value1, r->value2, static_cast<uint32_t>(r->ref3),
                                       reinterpret_cast<uint32_t*>(r->ref1),
                                       reinterpret_cast<uint32_t*>(r->ref2)));
}

intptr_t h_geometry(PF_REQ* r) {
  return pf_status_of(pf_volume_geometry(r->value1, reinterpret_cast<PF_GEOMETRY*>(r->ref1)));
}

// One row per request: the code of its 8-bit-name form and that form's handler, the wide-name
// form's code (PF_CODE_WIDE + the offset given) and handler, and the handler of the POSIX form
// (code PF_CODE_POSIX + the row's code). A form the library does not serve has none.
struct HandlerRow {
  // Also the index into the base table and, if small enough, into the POSIX table.
  uint32_t code;
  pf_handler base;
  // Offset into the wide table, or NO_WIDE. It is listed per row because the wide forms are
  // numbered without gaps and so don't follow the 8-bit codes.
  int wide;
  pf_handler wide_handler;
  // Null where there is no such form; the dispatcher then answers -1.
  pf_handler posix;
};
// Has to be negative, because 0 is a real offset, used by the create row.
constexpr int NO_WIDE = -1;
// Short names that keep the template arguments in the table readable.
constexpr uint32_t N = PF_STR_8BIT, W = PF_STR_WIDE;

// Rows are placed by their code, so their order here has no effect, but two rows with the same
// code or wide offset would silently overwrite each other. To add a request, add a row and keep
// its wide offset in step with the number the client sends.
constexpr HandlerRow HANDLER_ROWS[] = {
    {PF_CODE_CREATE, h_create<N>, 0, h_create<W>, h_create_posix},
    {PF_CODE_FOPEN, h_fopen<N>, 1, h_fopen<W>, h_fopen_posix},
    {PF_CODE_FCLOSE, h_fclose, NO_WIDE, nullptr, h_fclose_posix},
    {PF_CODE_FREAD, h_fread, NO_WIDE, nullptr, h_fread_posix},
    {PF_CODE_FWRITE, h_fwrite, NO_WIDE, nullptr, h_fwrite_posix},
    {PF_CODE_FSEEK, h_fseek, NO_WIDE, nullptr, h_fseek_posix},
    {PF_CODE_REMOVE, h_path<N, false, pf_remove_core>, 2, h_path<W, false, pf_remove_core>,
     h_path<N, true, pf_remove_core>},
    {PF_CODE_RENAME, h_rename<N, false, 0>, 3, h_rename<W, false, 0>, h_rename<N, true, 0>},
    {PF_CODE_MKDIR, h_path<N, false, mkdir_op>, 4, h_path<W, false, mkdir_op>,
     h_path<N, true, mkdir_op>},
    {PF_CODE_RMDIR, h_path<N, false, pf_rmdir_core>, 5, h_path<W, false, pf_rmdir_core>,
     h_path<N, true, pf_rmdir_core>},
    {PF_CODE_CHDIR, h_path<N, false, pf_chdir_core>, 6, h_path<W, false, pf_chdir_core>, nullptr},
    {PF_CODE_FSTAT, h_path_rec<N, false, PF_STAT, pf_stat_core>, 7,
     h_path_rec<W, false, PF_STAT, pf_stat_core>, h_path_rec<N, true, PF_STAT, pf_stat_core>},
    {PF_CODE_ATTRIB, h_path_word<N, pf_attrib_core>, 8, h_path_word<W, pf_attrib_core>, nullptr},
    {PF_CODE_MOUNT, h_mount, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FORMAT, h_format, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SETBUFMODE, h_setbufmode, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FERRNUM, h_ferrnum, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FEOF, h_feof, NO_WIDE, nullptr, h_feof_posix},
    {PF_CODE_ERRNUM, h_errnum, NO_WIDE, nullptr, nullptr},
    {PF_CODE_GETDEV, h_getdev, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SETVOL, h_setvol, NO_WIDE, nullptr, nullptr},
    {PF_CODE_GETVOL, h_getvol, NO_WIDE, nullptr, nullptr},
    {PF_CODE_RMVOL, h_rmvol, NO_WIDE, nullptr, nullptr},
    {PF_CODE_ATTRIBDIR, h_path_word<N, pf_attribdir_core>, 9, h_path_word<W, pf_attribdir_core>,
     nullptr},
    {PF_CODE_COMBINE2, h_combine<N>, 10, h_combine<W>, nullptr},
    {PF_CODE_REJECTED, h_rejected, NO_WIDE, nullptr, nullptr},
    {PF_CODE_ATTACH, h_attach, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FINDFIRST, h_findfirst<N, false>, 11, h_findfirst<W, false>, h_findfirst<N, true>},
    {PF_CODE_FINDNEXT, h_findnext, 12, h_findnext, nullptr},
    {PF_CODE_SETUPFSI, h_setupfsi, NO_WIDE, nullptr, nullptr},
    {PF_CODE_VOLCLINK, h_vollink, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FSETCLSTLINK, h_fsetclstlink, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SYNC, h_sync, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FSYNC, h_fsync, NO_WIDE, nullptr, h_fsync_posix},
    {PF_CODE_RESERVE, h_reserve, NO_WIDE, nullptr, nullptr},
    {PF_CODE_TAILBITMAP, h_tailbitmap, NO_WIDE, nullptr, nullptr},
    {PF_CODE_DRVERR, h_drverr, NO_WIDE, nullptr, nullptr},
    {PF_CODE_CHMOD, h_dta_op, 13, h_dta_op, h_dta_op_posix},
    {PF_CODE_UNMOUNT, h_unmount, NO_WIDE, nullptr, nullptr},
    {PF_CODE_COMBINE, h_combine<N>, 14, h_combine<W>, nullptr},
    {PF_CODE_DETACH, h_detach, NO_WIDE, nullptr, nullptr},
    {PF_CODE_DIVIDE, h_divide<N>, 15, h_divide<W>, nullptr},
    {PF_CODE_DIVIDE2, h_divide<N>, 16, h_divide<W>, nullptr},
    {PF_CODE_TRUNCATE_CLUSTERS, h_trim, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FHSTAT, h_fhstat, NO_WIDE, nullptr, nullptr},
    {PF_CODE_MOVE, h_rename<N, false, 1>, 17, h_rename<W, false, 1>, nullptr},
    {PF_CODE_CINSERT, h_clusters<N, pf_cinsert_core>, 18, h_clusters<W, pf_cinsert_core>, nullptr},
    {PF_CODE_CINSERT_ALL, h_cinsert_all<N>, 19, h_cinsert_all<W>, nullptr},
    {PF_CODE_CDELETE, h_clusters<N, pf_cdelete_core>, 20, h_clusters<W, pf_cdelete_core>, nullptr},
    {PF_CODE_CDELETE_ONE, h_cdelete_one<N>, 21, h_cdelete_one<W>, nullptr},
    {PF_CODE_SETVOLCFG, h_setvolcfg, NO_WIDE, nullptr, nullptr},
    {PF_CODE_GETVOLCFG, h_getvolcfg, NO_WIDE, nullptr, nullptr},
    {PF_CODE_CODEPAGE, h_codepage, NO_WIDE, nullptr, nullptr},
    {PF_CODE_OPENDIR, h_opendir<N>, 22, h_opendir<W>, h_opendir_posix},
    {PF_CODE_CLOSEDIR, h_closedir, NO_WIDE, nullptr, h_closedir_posix},
    {PF_CODE_READDIR, h_readdir, NO_WIDE, nullptr, h_readdir_posix},
    {PF_CODE_TELLDIR, h_telldir, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SEEKDIR, h_seekdir, NO_WIDE, nullptr, h_seekdir_posix},
    {PF_CODE_REWINDDIR, h_rewinddir, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FCHDIR, h_fchdir, NO_WIDE, nullptr, nullptr},
    {PF_CODE_REFUSED1, h_refused, NO_WIDE, nullptr, nullptr},
    {PF_CODE_REFUSED2, h_refused, NO_WIDE, nullptr, nullptr},
    {PF_CODE_LOCK, h_lock, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SFNMODE, h_sfnmode, NO_WIDE, nullptr, nullptr},
    {PF_CODE_MKDIR_FIND, h_mkdir_find<N>, 23, h_mkdir_find<W>, nullptr},
    {PF_CODE_REMOVE_PATTERN, h_remove_pattern<N>, 24, h_remove_pattern<W>, nullptr},
    {PF_CODE_RMTREE, h_path<N, false, pf_rmtree_core>, 25, h_path<W, false, pf_rmtree_core>,
     nullptr},
    {PF_CODE_SETSIZE, h_setsize<N>, 26, h_setsize<W>, nullptr},
    {PF_CODE_FSETSIZE, h_fsetsize, NO_WIDE, nullptr, h_fsetsize_posix},
    {PF_CODE_GETTIMES, h_path_rec<N, false, PF_TIMES, pf_get_times_core>, 27,
     h_path_rec<W, false, PF_TIMES, pf_get_times_core>,
     h_path_rec<N, true, PF_TIMES, pf_get_times_core>},
    {PF_CODE_SETTIMES, h_path_rec<N, false, PF_TIMES, set_times_op>, 28,
     h_path_rec<W, false, PF_TIMES, set_times_op>, h_path_rec<N, true, PF_TIMES, set_times_op>},
    {PF_CODE_GETTIMES_F, h_gettimes_split, NO_WIDE, nullptr, nullptr},
    {PF_CODE_SETTIMES_F, h_settimes_split, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FGETPOS, h_fgetpos, NO_WIDE, nullptr, nullptr},
    {PF_CODE_FSETPOS, h_fsetpos, NO_WIDE, nullptr, nullptr},
    {PF_CODE_CHMODDIR, h_chmoddir<N>, 29, h_chmoddir<W>, nullptr},
    {PF_CODE_SETPLUGIN, h_setplugin, NO_WIDE, nullptr, nullptr},
    {PF_CODE_PLUGINREQ, h_pluginreq, NO_WIDE, nullptr, nullptr},
};

// The volume requests (codes PF_CODE_GEOMETRY to PF_CODE_FREERUN), in code order.
constexpr pf_handler VOLUME_HANDLERS[] = {h_geometry, h_fat_entries, h_free_run};

// Spreads the rows over the tables that the dispatcher indexes directly, which saves it a search.
constexpr PF_HANDLERS make_handlers() {
  // Slots that no row fills stay null, and the dispatcher relies on this to recognise codes
  // without a handler.
  PF_HANDLERS t{};
  for (const HandlerRow& r : HANDLER_ROWS) {
    t.base[r.code] = r.base;
    if (r.wide != NO_WIDE) t.wide[r.wide] = r.wide_handler;
    // The POSIX table is shorter than the base table, so the bound keeps the write inside it. A
    // POSIX handler given in a row beyond that bound would be dropped without notice.
    if (r.code <= PF_CODE_POSIX_LAST - PF_CODE_POSIX) t.posix[r.code] = r.posix;
  }
  // Position i stands for code PF_CODE_GEOMETRY + i, so unlike the rows above, the order of this
  // list is significant.
  for (size_t i = 0; i < std::size(VOLUME_HANDLERS); ++i) t.volume[i] = VOLUME_HANDLERS[i];
  return t;
}

}  // namespace

// The default table, used while no other one is set.
const PF_HANDLERS pf_handlers = make_handlers();

// Maps an internal error to its public number: 38 gives 9, for example. 0 and numbers not covered
// by the two tests come back unchanged.
int32_t pf_errnum_of(int32_t err) {
  if (err >= 1 && err <= 41) return errnum_table[err];
  // The driver error has its own test because the range check above does not have to cover it.
  if (err == PF_E_DRIVER) return 5;
  return err;
}

// Internal errors are positive numbers, so a raw one could pass for a valid answer; here each
// non-zero value becomes -1.
intptr_t pf_status_of(int32_t value) { return value == 0 ? 0 : -1; }
// For results where 1 is an answer: 0 and 1 stay as they are, and 5 or -3 becomes -1.
intptr_t pf_bool_of(int32_t value) { return (value == 0 || value == 1) ? value : -1; }
// Errors from 1 to 167 become 1. Values outside, such as 0, 168 or a negative number, are returned
// as they are.
intptr_t pf_is_error(int32_t value) { return (value >= 1 && value <= 167) ? 1 : value; }

// Keeps the pointer, not a copy, so the table must live as long as it is in use. Null brings back
// the built-in table.
void pf_set_handlers(const PF_HANDLERS* table) { hs.table = table; }

void pf_dispatch_request(PF_MSG* msg) {
  PF_REQ* r = &msg->req;
  // The table is chosen anew for each request, so a change takes effect with the next packet.
  const PF_HANDLERS* t = hs.table ? hs.table : &pf_handlers;
  const uint32_t code = r->code;
  pf_handler h = nullptr;
  if (code < PF_CODE_WIDE) {
    // Returns without writing the result, so this code leaves whatever the packet already held
    // there.
    if (code == PF_CODE_RESERVED) return;
    // Each range has its own upper bound, since the codes run on past the end of the table. A code
    // between the last entry and the start of the next range leaves h null.
    if (code <= PF_CODE_LAST8) h = t->base[code];
  } else if (code < PF_CODE_POSIX) {
    if (code <= PF_CODE_WLAST) h = t->wide[code - PF_CODE_WIDE];
  } else if (code < PF_CODE_GEOMETRY) {
    if (code <= PF_CODE_POSIX_LAST) h = t->posix[code - PF_CODE_POSIX];
  } else if (code < 400) {
    // Volume codes start at PF_CODE_GEOMETRY, so that code uses entry 0. Codes from 400 up match
    // no branch at all.
    if (code <= PF_CODE_FREERUN) h = t->volume[code - PF_CODE_GEOMETRY];
  }
  // Unknown codes and empty slots meet here and get -1 with no error recorded, so a following
  // errnum request reports an older error, if there was one.
  r->result = h ? h(r) : -1;
}
