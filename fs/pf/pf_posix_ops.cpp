// The file-system side of the POSIX file driver: the request stubs it calls, with the records
// that only the file system knows (status and directory entries) turned into plain values.
#include "pf_posix_ops.h"

#include <cstring>

#include "pf.h"
#include "pfd.h"
#include "pflib.h"

namespace {

PF_HANDLE* file(void* f) { return static_cast<PF_HANDLE*>(f); }
PF_DIR_HANDLE* dir(void* d) { return static_cast<PF_DIR_HANDLE*>(d); }

// The handle starts null and is handed out whatever the result, so a failed open yields null
// unless the request stored something.
int open_file(const char* path, const char* mode, void** out) {
  PF_HANDLE* h = nullptr;
  const int rc = pf_posix_req201(path, mode, &h);
  *out = h;
  return rc;
}

int read_file(void* buf, uint32_t count, void* f, uint32_t* done) {
  return pf_posix_req203(buf, 1, count, file(f), done);
}

int write_file(const void* buf, uint32_t count, void* f, uint32_t* done) {
  return pf_posix_req204(buf, 1, count, file(f), done);
}

int close_file(void* f) { return pf_posix_req202(file(f)); }
int seek_file(void* f, int32_t offset, int32_t origin) { return pf_posix_req205(file(f), offset, origin); }

// Only a zero result writes size and attr; on failure the caller's values stay as they were.
int stat_path(const char* path, uint32_t* size, uint32_t* attr) {
  PF_STAT st{};
  const int rc = pf_posix_req212(path, &st);
  if (rc == 0) {
    *size = st.size;
    *attr = st.attr;
  }
  return rc;
}

// Fills the request packet directly, with the handle and the address of st as integers. st can
// live on this stack because pf_request returns 0 only after the server has finished with the
// packet. A request that was not served gives -1.
int file_size(void* f, uint32_t* size, uint32_t* position) {
  PF_FSTAT st{};
  PF_REQ r{};
  r.code = PF_CODE_FHSTAT;
  r.ref1 = reinterpret_cast<uintptr_t>(f);
  r.ref2 = reinterpret_cast<uintptr_t>(&st);
  if (pf_request(&r) != 0) return -1;
  if (r.result != 0) return 9;  // a bad file handle
  *size = st.size;
  *position = st.position;
  return 0;
}

int open_dir(const char* path, void** out) {
  PF_DIR_HANDLE* h = nullptr;
  const int rc = pf_posix_req254(path, &h);
  *out = h;
  return rc;
}

int close_dir(void* d) { return pf_posix_req255(dir(d)); }

// The entry's long name when it has one, else its short name.
int read_dir(void* d, char* name, size_t size) {
  // The long name takes the first 512 bytes and the short name the 16 after it; zeroing leaves a
  // part that is not filled in empty.
  char buf[512 + 16] = {};
  const int rc = pf_posix_req256(dir(d), buf);
  if (rc) return rc;
  const char* n = buf[0] ? buf : buf + 512;
  // strncpy adds no terminator when the name fills the space, so the next line does. With size 8,
  // "longname.txt" becomes "longnam". size must be at least 1, since size - 1 wraps at 0.
  std::strncpy(name, n, size - 1);
  name[size - 1] = 0;
  return 0;
}

// A rename into another directory is a move for the file system.
bool same_dir(const char* a, const char* b) {
  const char* sa = std::strrchr(a, '/');
  const char* sb = std::strrchr(b, '/');
  // The length before the last slash: "a/x" and "a/y" both give 1 and match. The comparison is by
  // exact text, so "A/x" and "a/x" count as different directories.
  const size_t la = sa ? static_cast<size_t>(sa - a) : 0, lb = sb ? static_cast<size_t>(sb - b) : 0;
  return la == lb && std::strncmp(a, b, la) == 0;
}

int rename_path(const char* from, const char* to) {
  if (same_dir(from, to)) return pf_posix_req208(from, to);
  if (pf_move(from, to) == 0) return 0;
  // The reason for a failed move comes from the error number; -1 replaces a value that is not
  // positive, so the failure never reads as 0.
  const int err = ff_errnum();
  return err > 0 ? err : -1;
}

int seek_dir(void* d, uint32_t index) { return pf_posix_req258(dir(d), index); }
int truncate_file(void* f, uint32_t size) { return pf_posix_req269(file(f), size); }

// Seconds since 1970 as {year, month, day, hour, minute, second} (the proleptic Gregorian
// calendar, UTC).
void civil(uint32_t secs, uint16_t out[6]) {
  // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
  // For secs 0, z is 719468, era 4, yoe 369 and doy 306, which gives 1 January 1970.
  const int64_t z = secs / 86400 + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February and belong to the next
  // calendar year.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const uint32_t rem = secs % 86400;
  out[0] = static_cast<uint16_t>(y);
  out[1] = static_cast<uint16_t>(m);
  out[2] = static_cast<uint16_t>(d);
  out[3] = static_cast<uint16_t>(rem / 3600);
  out[4] = static_cast<uint16_t>(rem / 60 % 60);
  out[5] = static_cast<uint16_t>(rem % 60);
}

// The creation stamp stays; the modification and access stamps take the given times.
int set_times(const char* path, const uint32_t* times) {
  PF_TIMES t{};
  // The stamps are read first because the same record is written back: its creation fields must
  // hold what the file already has.
  if (int rc = pf_posix_req270(path, &t)) return rc;
  uint16_t w[6], a[6];
  if (times) {
    // times[0] is the access time and times[1] the modification time; a null times means now for
    // both.
    civil(times[1], w);
    civil(times[0], a);
  } else {
    uint16_t date[3], time[4];
    pf_os_get_clock(date, time);
    const uint16_t now[6] = {date[0], date[1], date[2], time[0], time[1], time[2]};
    std::memcpy(w, now, sizeof w);
    std::memcpy(a, now, sizeof a);
  }
  t.w_year = w[0], t.w_month = w[1], t.w_day = w[2];
  t.w_hour = w[3], t.w_minute = w[4], t.w_second = w[5];
  // The access stamp takes only a date, so the hours, minutes and seconds in a are dropped.
  t.a_year = a[0], t.a_month = a[1], t.a_day = a[2];
  return pf_posix_req271(path, &t);
}

// The entries are matched by position, so their order must follow the members of pfd_fs_ops.
constexpr pfd_fs_ops ops{open_file,       close_file,        read_file, write_file,
                         seek_file,       pf_posix_req207,   rename_path,
                         pf_posix_req209, pf_posix_req210,   stat_path, file_size,
                         open_dir,        close_dir,         read_dir,  seek_dir,
                         truncate_file,   set_times};

}  // namespace

void pf_posix_install() { pfd_install_fs(&ops); }
