// The ff operations on names: search, status, directory change, create, remove, rename, move,
// attributes, cluster editing, drive information, volume label and the format of a drive.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "ff_priv.h"
#include "ffuc.h"
#include "pf_dir.h"
#include "pf_file.h"
#include "pf_volops.h"
#include "printk.h"
#include "wstr.h"

// Routes operations on names to whatever serves the drive they address. A path goes through
// ff_path_drive, or a bare letter through ff_get_fstype, and the type found selects the FAT side,
// a ROM hook of ff_rom_ops where one is set, or an error code. A search keeps its type in the
// FF_DTA, so ff_findnext and ff_chmod need no path but do need a record that ff_findfirst has
// filled. FAT results are copied out of areas inside the caller's structures, hence the layout
// checks at build time. Formatting goes to a storage link instead.
static_assert(sizeof(PF_DTA) == FF_PF_DTA_SIZE && alignof(PF_DTA) <= 8);
static_assert(sizeof(PF_STAT) == FF_PF_STAT_SIZE && alignof(PF_STAT) <= 4);
static_assert(sizeof(PF_LABEL_INFO) == sizeof(FF_PF_VOLINFO) &&
              offsetof(PF_LABEL_INFO, attr) == offsetof(FF_PF_VOLINFO, attr) &&
              offsetof(PF_LABEL_INFO, date) == offsetof(FF_PF_VOLINFO, date) &&
              offsetof(PF_LABEL_INFO, time) == offsetof(FF_PF_VOLINFO, time));
// pf_getdev is handed the FF_DEVINFO itself, so these pf_ members must lie where the FAT library's
// own record has them; ff_getdev then copies them to the public members.
static_assert(offsetof(FF_DEVINFO, pf_clusters) == offsetof(PF_DEVINFO, clusters) &&
              offsetof(FF_DEVINFO, pf_free) == offsetof(PF_DEVINFO, free_clusters) &&
              offsetof(FF_DEVINFO, pf_sectors_per_cluster) ==
                  offsetof(PF_DEVINFO, sectors_per_cluster));

namespace {

// The FAT library's search record inside an FF_DTA.
PF_DTA* pf_dta(FF_DTA* d) { return reinterpret_cast<PF_DTA*>(d->pf); }

bool blank(const char* p) { return !p || !p[0]; }

// One path: the FAT operation on a FAT drive; the ROM drive refuses every change (-1), any other
// drive has no file system that is served.
template <class Fat>
int change(const char* path, Fat fat) {
  int letter = 0, type = 0;
  const int rc = ff_path_drive(path, &letter, &type);
  if (rc) return rc;
  // The callable runs only here, once the path has passed the checks, so its wrapper is not called
  // with a null or empty first path.
  if (type == FF_FS_FAT) return fat();
  return type == FF_FS_ROMFS ? -1 : FF_ERR_FSTYPE;
}

// Two paths, both checked; the first one's drive decides.
template <class Fat>
int change2(const char* a, const char* b, Fat fat) {
  if (blank(a) || blank(b)) return FF_ERR_PARAM;
  return change(a, fat);
}

// A read on a path: FAT drives only, for now.
template <class Fat>
int inspect(const char* path, int* type, Fat fat) {
  int letter = 0;
  // The type is stored through the caller's pointer before fat runs; the lambda in ff_fstat
  // depends on that order.
  const int rc = ff_path_drive(path, &letter, type);
  if (rc) return rc;
  return *type == FF_FS_FAT ? fat() : FF_ERR_FSTYPE;
}

// Copies a name of the caller's width into a field of `room` bytes, cut and terminated.
void copy_name8(char* dst, const char* src, size_t room) {
  size_t n = 0;
  // Room counts the terminator: with 12 bytes at most 11 are copied and the zero lands at index 11
  // or earlier. Room must be at least 1.
  while (n + 1 < room && src[n]) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}
void copy_name16(char* dst, const pf_wchar* src, size_t room) {
  auto* d = reinterpret_cast<char16_t*>(dst);
  // Room is in bytes here too, so 24 bytes hold 11 UTF-16 units and the terminator.
  const size_t units = room / 2;
  size_t n = 0;
  while (n + 1 < units && src[n]) {
    d[n] = src[n];
    ++n;
  }
  d[n] = 0;
}

void fill_found(FF_DTA* d) {
  const PF_DTA* p = pf_dta(d);
  d->wtime = p->wtime;
  d->wdate = p->wdate;
  d->size = p->size;
  d->attr = p->attr;
  // The width is looked up for each entry found, so both names come out in the width the task uses
  // at that moment.
  if (ffuc_wide()) {
    copy_name16(d->name, p->short16, sizeof d->name);
    copy_name16(d->long_name, p->long16, sizeof d->long_name);
  } else {
    copy_name8(d->name, p->short_name, sizeof d->name);
    copy_name8(d->long_name, p->long8, sizeof d->long_name);
  }
}

// Where the last component of a text of the caller's width ends, for the ".." of a directory
// change: the text is cut back to its last backslash, but never into the drive's root.
void cut_component(char* text) {
  char* b = std::strrchr(text, '\\');
  // Offset 2 is the root's backslash in "A:\", so a last backslash there, or none at all, trims
  // the text to its first three characters. "A:\dir\sub" becomes "A:\dir", and "A:\dir" becomes
  // "A:\". The buffer needs at least four bytes.
  if (!b || b - text < 3) {
    text[3] = 0;
    return;
  }
  *b = 0;
}

// Words are slices of the option text without a terminator of their own, so the length must match
// as well: "FAT1" is not taken for "FAT12".
bool token_is(const char* t, size_t len, const char* word) {
  return std::strlen(word) == len && std::strncmp(t, word, len) == 0;
}

bool number_from(const char* t, size_t len, size_t at, uint32_t* v) {
  // At least one digit is required: for "spc=" the start equals the length and the word is
  // refused. The output is written only when every remaining character is a digit.
  if (at >= len) return false;
  uint32_t n = 0;
  for (size_t i = at; i < len; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    n = n * 10 + static_cast<uint32_t>(t[i] - '0');
  }
  *v = n;
  return true;
}

// FORMATTER and MEDIA words both let ff_format go on; UDF and BAD each stop it, with different
// return codes.
enum class Piece { FORMATTER, MEDIA, UDF, BAD };

// One comma-separated word of a format's option text.
Piece classify(const char* t, size_t len) {
  // An empty word is accepted, so an empty option text or a trailing comma does not refuse the
  // format.
  if (len == 0) return Piece::MEDIA;
  if (token_is(t, len, "udf") || token_is(t, len, "UDF")) return Piece::UDF;
  if (token_is(t, len, "DVD-RAM") || token_is(t, len, "DVD-SINGLE") ||
      token_is(t, len, "DVD-MULTI"))
    return Piece::MEDIA;
  for (const char* w : {"FAT12", "fat12", "FAT16", "fat16", "FAT32", "fat32", "ll1", "ll2", "ll3"})
    if (token_is(t, len, w)) return Piece::FORMATTER;
  uint32_t v = 0;
  // The value must be a power of two from 1 to 128. For "spc=8", 8 & 7 is 0 and the word passes;
  // for "spc=12", 12 & 11 is 8 and it falls through to BAD.
  if (len > 3 && std::strncmp(t, "spc", 3) == 0 && (t[3] == '=' || t[3] == ' ') &&
      number_from(t, len, 4, &v) && v && v <= 128 && (v & (v - 1)) == 0)
    return Piece::FORMATTER;
  // Only the form is checked here, a separator and then digits; the size itself is not limited at
  // this point.
  if (len > 2 && std::strncmp(t, "bs", 2) == 0 && (t[2] == '=' || t[2] == ' ') &&
      number_from(t, len, 3, &v))
    return Piece::FORMATTER;
  return Piece::BAD;
}

}  // namespace

// ---- changes ----

int ff_mkdir(const char* p) { return change(p, [&] { return ffuc_mkdir(p); }); }
int ff_rmdir(const char* p) { return change(p, [&] { return ffuc_rmdir(p); }); }
int ff_remove(const char* p) { return change(p, [&] { return ffuc_remove(p); }); }
int ff_rename(const char* a, const char* b) {
  return change2(a, b, [&] { return ffuc_rename(a, b); });
}
int ff_move(const char* a, const char* b) {
  return change2(a, b, [&] { return ffuc_move(a, b); });
}
int ff_attrib(const char* p, uint32_t attr) {
  return change(p, [&] { return ffuc_attrib(p, attr); });
}
int ff_attrib_dir(const char* p, uint32_t attr) {
  return change(p, [&] { return ffuc_attrib_dir(p, attr); });
}
int ff_deletedir(const char* p) { return change(p, [&] { return ffuc_rmtree(p); }); }
// The directory alone selects the drive and the pattern is passed on as given, whereas ff_chmoddir
// goes through change2, which also refuses a blank pattern.
int ff_remove_pattern(const char* dir, const char* pattern, uint32_t flags, uint32_t* count) {
  return change(dir, [&] { return ffuc_remove_pattern(dir, pattern, flags, count); });
}
int ff_chmoddir(const char* dir, const char* pattern, uint32_t flags, uint32_t attr,
                uint32_t* count) {
  return change2(dir, pattern, [&] { return ffuc_chmoddir(dir, pattern, flags, attr, count); });
}
int ff_cinsert(const char* p, uint32_t offset, uint32_t count) {
  // The wrapper's unsigned result becomes an int, so a value with the top bit set reaches the
  // caller as negative.
  return change(p, [&] { return static_cast<int>(ffuc_cinsert(p, offset, count)); });
}
int ff_cdelete(const char* p, uint32_t offset, uint32_t count) {
  return change(p, [&] { return static_cast<int>(ffuc_cdelete(p, offset, count)); });
}
int ff_divide(const char* a, const char* b, uint32_t offset) {
  return change(a, [&] { return ffuc_divide(a, b, offset); });
}
int ff_combine(const char* a, const char* b) {
  return change(a, [&] { return ffuc_combine(a, b); });
}

// ---- status and search ----

int ff_fstat(const char* path, FF_STAT* st) {
  if (!st) return FF_ERR_PARAM;
  int type = 0;
  {
    int letter = 0;
    // The ROM hook is tried first because it takes an 8-bit name and fills the caller's FF_STAT
    // itself. If the drive lookup fails here, inspect repeats it and returns the error code.
    if (ff_path_drive(path, &letter, &type) == 0 && type == FF_FS_ROMFS && ff_rom_ops.stat) {
      char name[FF_PATH_MAX * 2];
      ff_narrow_path(path, name, sizeof name);
      return ff_rom_ops.stat(name, st);
    }
  }
  return inspect(path, &type, [&] {
    st->type = type;
    const int rc = ffuc_fstat(path, st->pf);
    if (rc != 0) return rc;
    PF_STAT s;
    // The raw area is copied into a real PF_STAT before its members are read, so the bytes need no
    // pointer cast.
    std::memcpy(&s, st->pf, sizeof s);
    st->size = s.size;
    st->adate = s.adate;
    st->wtime = s.wtime;
    st->wdate = s.wdate;
    st->ctime = s.ctime;
    st->cdate = s.cdate;
    st->fine = s.fine;
    st->attr = s.attr;
    return 0;
  });
}

int ff_findfirst(const char* pattern, uint8_t attr, FF_DTA* dta) {
  if (blank(pattern) || !dta) return FF_ERR_PARAM;
  int letter = 0, type = 0;
  const int rc = ff_path_drive(pattern, &letter, &type);
  if (rc) return rc;
  // Clearing comes before the type is stored, and the type must be stored before a search that
  // ff_findnext will continue. A FAT search that finds nothing leaves the names empty.
  std::memset(dta, 0, sizeof *dta);
  dta->type = type;
  if (type == FF_FS_ROMFS && ff_rom_ops.findfirst) {
    char name[FF_PATH_MAX * 2];
    ff_narrow_path(pattern, name, sizeof name);
    return ff_rom_ops.findfirst(name, attr, dta);
  }
  if (type != FF_FS_FAT) return FF_ERR_FSTYPE;
  const int r = ffuc_findfirst(pattern, attr, dta->pf);
  // The public fields are filled only on success, since otherwise the FAT record holds no entry to
  // publish.
  if (r == 0) fill_found(dta);
  return r;
}

int ff_findnext(FF_DTA* dta) {
  if (!dta) return FF_ERR_PARAM;
  // The type saved by ff_findfirst decides the route, as there is no path here to take a drive
  // from.
  if (dta->type == FF_FS_ROMFS && ff_rom_ops.findnext) return ff_rom_ops.findnext(dta);
  if (dta->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  const int r = ffuc_findnext(dta->pf);
  if (r == 0) fill_found(dta);
  return r;
}

int ff_chmod(FF_DTA* dta, uint32_t op, uint8_t arg) {
  if (!dta) return FF_ERR_PARAM;
  if (dta->type != FF_FS_FAT) return op == 3 ? FF_ERR_PARAM : FF_ERR_FSTYPE;
  const int r = ffuc_chmod(dta->pf, op, arg);
  // The FAT call works on the record inside the FF_DTA, so the public fields are copied again to
  // match it.
  if (r == 0) fill_found(dta);
  return r;
}

// ---- directory change ----

int ff_chdir(const char* path) {
  int letter = 0, type = 0;
  int rc = ff_path_drive(path, &letter, &type);
  if (rc) return rc;
  if (type == FF_FS_ROMFS && ff_rom_ops.chdir) {
    char name[FF_PATH_MAX * 2];
    ff_narrow_path(path, name, sizeof name);
    return ff_rom_ops.chdir(name);
  }
  if (type != FF_FS_FAT) return FF_ERR_FSTYPE;
  const bool wide = ffuc_wide();
  // The new text, of the caller's width; it must fit the record with a closing backslash.
  union {
    char c[FF_PATH_MAX];
    char16_t w[FF_PATH_MAX];
  } text{};
  if (ff_path_has_drive(path)) {
    if (wide) {
      const auto* p = reinterpret_cast<const char16_t*>(path);
      // The 2 covers a closing backslash and the terminator. The check precedes ffuc_chdir, so a
      // path too long to record leaves the directory unchanged.
      if (wstrlen(p) + 2 > FF_PATH_MAX) return -1;
      wstrcpy(text.w, p);
    } else {
      if (std::strlen(path) + 2 > FF_PATH_MAX) return -1;
      std::strcpy(text.c, path);
    }
    rc = ffuc_chdir(path);
    if (rc < 0) return rc;
    // The drive becomes current only after the FAT side has accepted the directory; a refused
    // change keeps the old drive.
    ff_cwd_make_current(ff_letter_index(letter));
  } else {
    // A path without a drive is appended straight to the recorded directory, with no separator
    // added, so the record has to end in a backslash: "A:\dir\" and "sub" give "A:\dir\sub".
    ff_cwd_read(text.c);
    if (wide) {
      const auto* p = reinterpret_cast<const char16_t*>(path);
      if (wstrlen(text.w) + wstrlen(p) + 2 > FF_PATH_MAX) return -1;
      wstrcat(text.w, p);
    } else {
      if (std::strlen(text.c) + std::strlen(path) + 2 > FF_PATH_MAX) return -1;
      std::strcat(text.c, path);
    }
    rc = ffuc_chdir(text.c);
    if (rc < 0) return rc;
  }
  if (!wide && std::strcmp(path, "..") == 0) {
    // Two cuts are needed, one for the ".." and one for the directory it leaves: "A:\dir\sub\.."
    // becomes "A:\dir\sub" and then "A:\dir". At the root both cuts stop at "A:\".
    cut_component(text.c);
    cut_component(text.c);
  }
  return ff_cwd_write(text.c) < 0 ? -1 : 0;
}

// ---- drives ----

int ff_getdev(char letter, FF_DEVINFO* info) {
  if (!info) return FF_ERR_PARAM;
  const int type = ff_get_fstype(letter);
  // The type is set before the drive is served, so the caller can read it even when an error is
  // returned.
  info->type = type;
  if (type == FF_FS_ROMFS && ff_rom_ops.getdev) return ff_rom_ops.getdev(letter, info);
  if (type != FF_FS_FAT) return FF_ERR_FSTYPE;
  const int rc = pf_getdev(letter, info);
  if (rc == 0) {
    info->total_clusters = info->pf_clusters;
    info->empty_clusters = info->pf_free;
    info->bytes_per_sector = info->pf_bytes_per_sector;
    info->sectors_per_cluster = info->pf_sectors_per_cluster;
  }
  return rc;
}

int ff_getvol(char letter, FF_VOLINFO* info) {
  if (!info) return FF_ERR_PARAM;
  const int type = ff_get_fstype(letter);
  info->type = type;
  if (type == FF_FS_ROMFS && ff_rom_ops.getvol) return ff_rom_ops.getvol(letter, info);
  if (type != FF_FS_FAT) return FF_ERR_FSTYPE;
  const int rc = pf_getvol(letter, &info->pf);
  if (rc == 0) {
    std::memset(info->label, 0, sizeof info->label);
    // The label is copied as 8-bit text whatever the task's width, at most 11 characters and a
    // terminator.
    copy_name8(info->label, info->pf.label, 12);
    info->attr = info->pf.attr;
    info->date = static_cast<uint8_t>(info->pf.date);
    info->time = static_cast<uint8_t>(info->pf.time);
  }
  return rc;
}

int ff_setvol(char letter, const char* label) {
  if (!label) return FF_ERR_PARAM;
  const int type = ff_get_fstype(letter);
  if (type == FF_FS_FAT) return pf_setvol(letter, label);
  return type == FF_FS_ROMFS ? -1 : FF_ERR_FSTYPE;
}

// ---- format ----

int ff_format(char letter, const char* options) {
  if (!options) return FF_ERR_PARAM;
  const size_t len = std::strlen(options);
  if (len >= 128) return FF_ERR_PARAM;
  char copy[128];
  std::memcpy(copy, options, len + 1);
  // Every word is checked before anything is written: a format that cannot be served as asked
  // is refused whole.
  for (const char* s = copy;;) {
    // The text is only scanned, not split in place, so the storage link later gets all of it,
    // commas included. "FAT32,spc=8" is checked as "FAT32" and then as "spc=8".
    size_t n = 0;
    while (s[n] && s[n] != ',') ++n;
    switch (classify(s, n)) {
      case Piece::UDF:
        printk("UDF is not suppport, do nothing");
        return -1;
      case Piece::BAD:
        printk("ff_format: option not supported");
        return FF_ERR_PARAM;
      default:
        break;
    }
    if (!s[n]) break;
    s += n + 1;
  }
  if (ff_letter_index(static_cast<uint8_t>(letter)) < 0) return FF_ERR_PARAM;
  // The link may be unset, and formatting then fails with -1 after the options and the letter have
  // passed.
  if (!ff_links.stg_format_drive) return -1;
  return ff_links.stg_format_drive(letter, copy);
}
