// The client functions: one per function code, each packing its arguments into a request packet
// and waiting for the server's answer.
#include "pf_server.h"
#include "pf_volume.h"

namespace {

// Turns a pointer of whatever type into the integer a packet's ref field holds. The type and its
// constness are lost on the way, so the handler must cast back to exactly what the client passed
// here.
template <class T>
uintptr_t P(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}

// Starts from a value-initialised packet, so a ref or value field that a caller leaves unset holds
// no stack garbage when the handler reads it.
PF_REQ req(uint32_t code) {
  PF_REQ r{};
  r.code = code;
  return r;
}

// Result kinds when pf_request itself fails: -1 for status, errno and flag results, 0 (null) for
// pointer and count results.
int status(PF_REQ& r) { return pf_request(&r) == 0 ? static_cast<int>(r.result) : -1; }
// The handler's count is narrowed to 32 bits. A return of 0 can mean a failed request as well as a
// transfer that moved nothing, and the caller can't tell which from the count alone.
uint32_t count(PF_REQ& r) { return pf_request(&r) == 0 ? static_cast<uint32_t>(r.result) : 0; }
// The handler returns a handle's address in the result word, and it is cast back here. A null
// result from the handler and a request that failed to run look the same to the caller.
template <class T>
T* pointer(PF_REQ& r) {
  return pf_request(&r) == 0 ? reinterpret_cast<T*>(r.result) : nullptr;
}

// The letter goes through uint8_t into the packet and the handlers' letter() reads it back as a
// signed byte, so a char of 0xC3 is carried as 195 and arrives as -61.
PF_REQ drive_req(uint32_t code, char letter) {
  PF_REQ r = req(code);
  r.drive = static_cast<uint8_t>(letter);
  return r;
}

// Shape of the drive requests with one plain number: the letter in drive, the number in value1.
int drive_value(uint32_t code, char letter, uint32_t value) {
  PF_REQ r = drive_req(code, letter);
  r.value1 = value;
  return status(r);
}

// Shape of the drive requests with one record or string. T may be const, which lets pf_setvol pass
// its label through the same helper as the calls that fill a record.
template <class T>
int drive_ref(uint32_t code, char letter, T* rec) {
  PF_REQ r = drive_req(code, letter);
  r.ref1 = P(rec);
  return status(r);
}

// Shape of the requests whose sole argument is one pointer, mostly an open file or directory
// handle.
template <class T>
int ref_req(uint32_t code, T* rec) {
  PF_REQ r = req(code);
  r.ref1 = P(rec);
  return status(r);
}

// The volume-handle requests: the server running a plug-in (the handle's current owner) runs the
// operation in place, since a request to itself would wait for ever; another task sends it.
int volume_request(PF_REQ& r, uint32_t handle) {
  // Owner 1 sends the packet, owner 0 runs it directly, and any other value is refused before a
  // packet goes anywhere.
  const int32_t owner = pf_handle_owner(handle);
  if (owner == 1) return status(r);
  if (owner != 0) return -1;
  // The direct path works on a copy inside a local message, so the answer has to be taken from
  // m.req.result; r.result is not updated.
  PF_MSG m{};
  m.req = r;
  pf_dispatch_request(&m);
  return static_cast<int>(m.req.result);
}

}  // namespace

// ---- 8-bit names ----

PF_HANDLE* pf_fopen(const char* path, const char* mode) {
  // Path and mode travel as addresses, not text, so both strings must stay valid until pf_request
  // returns. The handler reads ref2 as the mode string and ref1 as the path.
  PF_REQ r = req(PF_CODE_FOPEN);
  r.ref1 = P(path), r.ref2 = P(mode);
  return pointer<PF_HANDLE>(r);
}

int pf_fclose(PF_HANDLE* file) { return ref_req(PF_CODE_FCLOSE, file); }

// Size and count are sent separately and not multiplied here. h_fread answers with the number it
// got from the read core, so a short read shows up as a smaller return value and not as -1.
uint32_t pf_fread(void* buf, uint32_t size, uint32_t n, PF_HANDLE* file) {
  PF_REQ r = req(PF_CODE_FREAD);
  r.ref1 = P(buf), r.value1 = size, r.value2 = n, r.ref2 = P(file);
  return count(r);
}

// Same field layout as pf_fread, with the const of the buffer dropped by P and restored by
// h_fwrite.
uint32_t pf_fwrite(const void* buf, uint32_t size, uint32_t n, PF_HANDLE* file) {
  PF_REQ r = req(PF_CODE_FWRITE);
  r.ref1 = P(buf), r.value1 = size, r.value2 = n, r.ref2 = P(file);
  return count(r);
}

// Offset and origin are signed but travel as unsigned bit patterns. An offset of -16 is carried as
// 0xFFFFFFF0, and seek_of casts it back to -16.
int pf_fseek(PF_HANDLE* file, int32_t offset, int32_t origin) {
  PF_REQ r = req(PF_CODE_FSEEK);
  r.ref1 = P(file), r.value1 = static_cast<uint32_t>(offset);
  r.value2 = static_cast<uint32_t>(origin);
  return status(r);
}

namespace {

// C is the character type of the name and isn't recorded in the packet. The function code alone
// tells the handler how wide the characters are, so an 8-bit path must go with an 8-bit code and a
// pf_wchar path with a wide one.
template <class C>
int path1(uint32_t code, const C* path) {
  PF_REQ r = req(code);
  r.ref1 = P(path);
  return status(r);
}

// Order matters: the first path goes in ref1 and is the one acted on, the second in ref2.
template <class C>
int path2(uint32_t code, const C* a, const C* b) {
  PF_REQ r = req(code);
  r.ref1 = P(a), r.ref2 = P(b);
  return status(r);
}

template <class C>
int path_value(uint32_t code, const C* path, uint32_t value) {
  PF_REQ r = req(code);
  r.ref1 = P(path), r.value1 = value;
  return status(r);
}

// The record's address goes in ref2, because ref1 is taken by the path; h_path_rec expects this
// order and casts ref2 to the record type of its code.
template <class C>
int path_ref(uint32_t code, const C* path, void* rec) {
  PF_REQ r = req(code);
  r.ref1 = P(path), r.ref2 = P(rec);
  return status(r);
}

// Here new_path uses ref2 and the offset value1, which is how h_divide unpacks them.
template <class C>
int divide(uint32_t code, const C* path, const C* new_path, uint32_t offset) {
  PF_REQ r = req(code);
  r.ref1 = P(path), r.ref2 = P(new_path), r.value1 = offset;
  return status(r);
}

// Returns how many clusters were handled, so it uses count: a refused path and a failed request
// both give 0.
template <class C>
uint32_t clusters(uint32_t code, const C* path, uint32_t offset, uint32_t n) {
  PF_REQ r = req(code);
  r.ref1 = P(path), r.value1 = offset, r.value2 = n;
  return count(r);
}

// The attribute is cut to its low byte, and h_findfirst masks it again on its side. An attr of
// 0x110 therefore searches with 0x10.
template <class C>
int findfirst(uint32_t code, const C* pattern, uint32_t attr, void* dta) {
  PF_REQ r = req(code);
  r.ref1 = P(pattern), r.value1 = attr & 0xFF, r.ref2 = P(dta);
  return status(r);
}

// The search state lives in the caller's dta, so continuing a search takes no more than its
// address.
int dta_req(uint32_t code, void* dta) {
  PF_REQ r = req(code);
  r.ref1 = P(dta);
  return status(r);
}

// The mode byte rides in the drive field, since this request names no drive; h_dta_op reads it
// from there.
int chmod_req(uint32_t code, void* dta, uint32_t op, uint8_t mode) {
  PF_REQ r = req(code);
  r.ref1 = P(dta), r.value1 = op, r.drive = mode;
  return status(r);
}

// The counter's address is in ref3, as ref1 and ref2 hold the two strings. The return value is the
// status, so the count has to come back through n.
template <class C>
int remove_pattern(uint32_t code, const C* dir, const C* pattern, uint32_t flags,
                   uint32_t* n) {
  PF_REQ r = req(code);
  r.ref1 = P(dir), r.ref2 = P(pattern), r.value1 = flags, r.ref3 = P(n);
  return status(r);
}

// As remove_pattern, with the attribute word added in value2.
template <class C>
int chmoddir(uint32_t code, const C* dir, const C* pattern, uint32_t flags, uint32_t attr,
             uint32_t* n) {
  PF_REQ r = req(code);
  r.ref1 = P(dir), r.ref2 = P(pattern), r.value1 = flags, r.value2 = attr, r.ref3 = P(n);
  return status(r);
}

}  // namespace

int pf_remove(const char* path) { return path1(PF_CODE_REMOVE, path); }
int pf_rename(const char* a, const char* b) { return path2(PF_CODE_RENAME, a, b); }
int pf_mkdir(const char* path) { return path1(PF_CODE_MKDIR, path); }
int pf_rmdir(const char* path) { return path1(PF_CODE_RMDIR, path); }
int pf_chdir(const char* path) { return path1(PF_CODE_CHDIR, path); }
int pf_fstat(const char* path, void* stat) { return path_ref(PF_CODE_FSTAT, path, stat); }
int pf_attrib(const char* path, uint32_t attr) { return path_value(PF_CODE_ATTRIB, path, attr); }

// Needs nothing beyond the letter; the handler returns 0 or -1, and ff_errnum gives the reason.
int pf_mount(char letter) {
  PF_REQ r = drive_req(PF_CODE_MOUNT, letter);
  return status(r);
}

// The parameter is already an integer and goes into ref1 without P. The handler passes it on to
// the format routine as it stands.
int pf_format(char letter, uintptr_t param) {
  PF_REQ r = drive_req(PF_CODE_FORMAT, letter);
  r.ref1 = param;
  return status(r);
}

int pf_setbufmode(char letter, uint32_t mode) {
  return drive_value(PF_CODE_SETBUFMODE, letter, mode);
}

// The answer has three values: 0 or 1 for the flag and -1 for an error, so testing it merely for
// non-zero would take an error for the end of the file.
int pf_feof(PF_HANDLE* file) { return ref_req(PF_CODE_FEOF, file); }

// The handler translates the library's last recorded error to its public number. A -1 can also
// mean that this request itself failed.
int ff_errnum() {
  PF_REQ r = req(PF_CODE_ERRNUM);
  return status(r);
}

int pf_getdev(char letter, void* info) { return drive_ref(PF_CODE_GETDEV, letter, info); }

// The label goes in ref1 as text of 8-bit characters, and the handler runs it through the same
// string set-up as a path.
int pf_setvol(char letter, const char* label) { return drive_ref(PF_CODE_SETVOL, letter, label); }

int pf_getvol(char letter, void* info) { return drive_ref(PF_CODE_GETVOL, letter, info); }

int pf_attribdir(const char* path, uint32_t attr) {
  return path_value(PF_CODE_ATTRIBDIR, path, attr);
}

// Takes a list of drive pointers that ends with a null entry. The handler refuses a null or empty
// list and may change the letter of the drives in it, despite the const on the list itself.
int pf_attach(PF_DRIVE* const* drives) { return ref_req(PF_CODE_ATTACH, drives); }

// The dta filled here is what pf_findnext continues from, so it has to be kept between the calls.
int pf_findfirst(const char* pattern, uint32_t attr, void* dta) {
  return findfirst(PF_CODE_FINDFIRST, pattern, attr, dta);
}

int pf_findnext(void* dta) { return dta_req(PF_CODE_FINDNEXT, dta); }

// Keeps the low 16 bits of the flags: 0x10003 is sent as 3. The handler applies the same mask.
int pf_setupfsi(char letter, uint32_t flags) {
  PF_REQ r = drive_req(PF_CODE_SETUPFSI, letter);
  r.value1 = flags & 0xFFFF;
  return status(r);
}

// The file is in ref1 and buf in ref2, where the handler reads it as a PF_CLINK_DESC.
int pf_fsetclstlink(PF_HANDLE* file, uint32_t mode, void* buf) {
  PF_REQ r = req(PF_CODE_FSETCLSTLINK);
  r.ref1 = P(file), r.value1 = mode, r.ref2 = P(buf);
  return status(r);
}

int pf_sync(char letter, uint32_t mode) { return drive_value(PF_CODE_SYNC, letter, mode); }

int pf_fsync(PF_HANDLE* file) { return ref_req(PF_CODE_FSYNC, file); }

int pf_ftrim(PF_HANDLE* file) { return ref_req(PF_CODE_TRUNCATE_CLUSTERS, file); }

int pf_chmod(void* dta, uint32_t op, uint8_t mode) { return chmod_req(PF_CODE_CHMOD, dta, op, mode); }

int pf_unmount(char letter, uint32_t mode) { return drive_value(PF_CODE_UNMOUNT, letter, mode); }

int pf_combine(const char* a, const char* b) { return path2(PF_CODE_COMBINE, a, b); }

int pf_detach(char letter) {
  PF_REQ r = drive_req(PF_CODE_DETACH, letter);
  return status(r);
}

int pf_divide(const char* path, const char* new_path, uint32_t offset) {
  return divide(PF_CODE_DIVIDE, path, new_path, offset);
}

// Shares its handler template with pf_rename; the function code selects the instance built with
// the move flag set.
int pf_move(const char* path, const char* new_path) {
  return path2(PF_CODE_MOVE, path, new_path);
}

// Compare the return value with n: a smaller number means that part of the request was not carried
// out.
uint32_t pf_cinsert(const char* path, uint32_t offset, uint32_t n) {
  return clusters(PF_CODE_CINSERT, path, offset, n);
}

uint32_t pf_cdelete(const char* path, uint32_t offset, uint32_t n) {
  return clusters(PF_CODE_CDELETE, path, offset, n);
}

int pf_setvolcfg(char letter, void* cfg) { return drive_ref(PF_CODE_SETVOLCFG, letter, cfg); }

int pf_getvolcfg(char letter, void* cfg) { return drive_ref(PF_CODE_GETVOLCFG, letter, cfg); }

int pf_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* n) {
  return remove_pattern(PF_CODE_REMOVE_PATTERN, dir, pattern, flags, n);
}

int pf_rmtree(const char* path) { return path1(PF_CODE_RMTREE, path); }

// The position is passed by address because it has 64 bits and the packet's value words are used
// as 32-bit numbers. It must stay readable until the request is answered.
int pf_fsetpos(PF_HANDLE* file, const uint64_t* pos) {
  PF_REQ r = req(PF_CODE_FSETPOS);
  r.ref1 = P(file), r.ref2 = P(pos);
  return status(r);
}

int pf_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                uint32_t* n) {
  return chmoddir(PF_CODE_CHMODDIR, dir, pattern, flags, attr, n);
}

// ---- UTF-16 names ----

PF_HANDLE* pf_wfopen(const pf_wchar* path, const pf_wchar* mode) {
  // The wide codes are plain numbers and must agree with the wide column of the handler table,
  // where fopen has offset 1, remove 2 and so on. The packet layout is the same as in the 8-bit
  // form.
  PF_REQ r = req(101);
  r.ref1 = P(path), r.ref2 = P(mode);
  return pointer<PF_HANDLE>(r);
}

int pf_wremove(const pf_wchar* path) { return path1(102, path); }
int pf_wrename(const pf_wchar* a, const pf_wchar* b) { return path2(103, a, b); }
int pf_wmkdir(const pf_wchar* path) { return path1(104, path); }
int pf_wrmdir(const pf_wchar* path) { return path1(105, path); }
int pf_wchdir(const pf_wchar* path) { return path1(106, path); }
int pf_wfstat(const pf_wchar* path, void* stat) { return path_ref(107, path, stat); }
int pf_wattrib(const pf_wchar* path, uint32_t attr) { return path_value(108, path, attr); }
int pf_wattribdir(const pf_wchar* path, uint32_t attr) { return path_value(109, path, attr); }
// Goes through the same helper as the 8-bit form, so the attribute is masked here too; only the
// code and the character type differ.
int pf_wfindfirst(const pf_wchar* pattern, uint32_t attr, void* dta) {
  return findfirst(111, pattern, attr, dta);
}
int pf_wfindnext(void* dta) { return dta_req(112, dta); }
int pf_wchmod(void* dta, uint32_t op, uint8_t mode) { return chmod_req(113, dta, op, mode); }
int pf_wcombine(const pf_wchar* a, const pf_wchar* b) { return path2(114, a, b); }
// Divide and move aren't neighbours in this numbering, nor are insert and delete below; the gaps
// belong to further wide handlers, so the numbers can't be derived by counting on.
int pf_wdivide(const pf_wchar* path, const pf_wchar* new_path, uint32_t offset) {
  return divide(115, path, new_path, offset);
}
int pf_wmove(const pf_wchar* path, const pf_wchar* new_path) { return path2(117, path, new_path); }
uint32_t pf_wcinsert(const pf_wchar* path, uint32_t offset, uint32_t n) {
  return clusters(118, path, offset, n);
}
uint32_t pf_wcdelete(const pf_wchar* path, uint32_t offset, uint32_t n) {
  return clusters(120, path, offset, n);
}
int pf_wremove_pattern(const pf_wchar* dir, const pf_wchar* pattern, uint32_t flags,
                       uint32_t* n) {
  return remove_pattern(124, dir, pattern, flags, n);
}
int pf_wrmtree(const pf_wchar* path) { return path1(125, path); }
int pf_wchmoddir(const pf_wchar* dir, const pf_wchar* pattern, uint32_t flags, uint32_t attr,
                 uint32_t* n) {
  return chmoddir(129, dir, pattern, flags, attr, n);
}

// ---- the POSIX-style file driver ----

int pf_posix_req201(const char* path, const char* mode, PF_HANDLE** file) {
  // The result word carries an error number in this family, so the new file comes back through the
  // third argument. status passes a positive number on unchanged, and -1 means the request didn't
  // run.
  PF_REQ r = req(201);
  r.ref1 = P(path), r.ref2 = P(mode), r.ref3 = P(file);
  return status(r);
}

int pf_posix_req202(PF_HANDLE* file) { return ref_req(202, file); }

// The element count returns through done, which frees the return value for the error number. That
// lets a caller see a partial transfer and its error together.
int pf_posix_req203(void* buf, uint32_t size, uint32_t n, PF_HANDLE* file, uint32_t* done) {
  PF_REQ r = req(203);
  r.ref1 = P(buf), r.value1 = size, r.value2 = n, r.ref2 = P(file), r.ref3 = P(done);
  return status(r);
}

// Same layout as request 203, with the data flowing the other way.
int pf_posix_req204(const void* buf, uint32_t size, uint32_t n, PF_HANDLE* file,
                    uint32_t* done) {
  PF_REQ r = req(204);
  r.ref1 = P(buf), r.value1 = size, r.value2 = n, r.ref2 = P(file), r.ref3 = P(done);
  return status(r);
}

// Signed values are carried as bit patterns, as in pf_fseek.
int pf_posix_req205(PF_HANDLE* file, int32_t offset, int32_t origin) {
  PF_REQ r = req(205);
  r.ref1 = P(file), r.value1 = static_cast<uint32_t>(offset);
  r.value2 = static_cast<uint32_t>(origin);
  return status(r);
}

int pf_posix_req207(const char* path) { return path1(207, path); }
int pf_posix_req208(const char* a, const char* b) { return path2(208, a, b); }
int pf_posix_req209(const char* path) { return path1(209, path); }
int pf_posix_req210(const char* path) { return path1(210, path); }
int pf_posix_req212(const char* path, void* stat) { return path_ref(212, path, stat); }

// The flag is written through eof and the return value is kept for the error number, so the two
// can't be confused.
int pf_posix_req218(PF_HANDLE* file, int32_t* eof) {
  PF_REQ r = req(218);
  r.ref1 = P(file), r.ref2 = P(eof);
  return status(r);
}

int pf_posix_req228(const char* pattern, uint32_t attr, void* dta) {
  return findfirst(228, pattern, attr, dta);
}

int pf_posix_req234(PF_HANDLE* file) { return ref_req(234, file); }

int pf_posix_req238(void* dta, uint32_t op, uint8_t mode) { return chmod_req(238, dta, op, mode); }
// Returns the directory handle through dir; requests 255, 256 and 258 then take that handle as
// their first argument.
int pf_posix_req254(const char* path, PF_DIR_HANDLE** dir) {
  PF_REQ r = req(254);
  r.ref1 = P(path), r.ref2 = P(dir);
  return status(r);
}

int pf_posix_req255(PF_DIR_HANDLE* dir) { return ref_req(255, dir); }

int pf_posix_req256(PF_DIR_HANDLE* dir, void* entry) {
  PF_REQ r = req(256);
  r.ref1 = P(dir), r.ref2 = P(entry);
  return status(r);
}

// The position goes in value1, which the seek handlers read back as a signed number.
int pf_posix_req258(PF_DIR_HANDLE* dir, uint32_t pos) {
  PF_REQ r = req(258);
  r.ref1 = P(dir), r.value1 = pos;
  return status(r);
}

int pf_posix_req269(PF_HANDLE* file, uint32_t size) {
  PF_REQ r = req(269);
  r.ref1 = P(file), r.value1 = size;
  return status(r);
}

// The two times requests share one layout, with the record in ref2: one fills it, the other reads
// it.
int pf_posix_req270(const char* path, void* times) { return path_ref(270, path, times); }
int pf_posix_req271(const char* path, void* times) { return path_ref(271, path, times); }

// ---- volume-handle requests ----

int pf_geometry_by_handle(uint32_t handle, PF_GEOMETRY* geometry) {
  // The handle is used twice: in the packet for the operation, and as the argument by which
  // volume_request picks the direct or the queued path.
  PF_REQ r = req(PF_CODE_GEOMETRY);
  r.value1 = handle, r.ref1 = P(geometry);
  return volume_request(r, handle);
}

int pf_fat_entries_by_handle(uint32_t handle, uint32_t start, uint32_t n, int32_t* values,
                             uint32_t* done) {
  // Handle and start occupy both value words, so n travels in ref3 as a plain number, not an
  // address. The handler casts it back to 32 bits.
  PF_REQ r = req(PF_CODE_FATENTRIES);
  r.value1 = handle, r.value2 = start, r.ref3 = n, r.ref1 = P(values), r.ref2 = P(done);
  return volume_request(r, handle);
}

int pf_free_run_by_handle(uint32_t handle, uint32_t start, uint32_t n, uint32_t* first,
                          uint32_t* length) {
  // Same layout as the FAT entry request: n in ref3 as a number, the two output addresses in ref1
  // and ref2.
  PF_REQ r = req(PF_CODE_FREERUN);
  r.value1 = handle, r.value2 = start, r.ref3 = n, r.ref1 = P(first), r.ref2 = P(length);
  return volume_request(r, handle);
}
