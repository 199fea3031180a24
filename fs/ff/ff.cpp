// The file layer's start, the drive dispatch, the table of open files with its handle
// operations, the write-through mode, the current directories and the error record.
#include <cstdio>
#include <cstring>

#include "bootparam.h"
#include "ff_priv.h"
#include "ffuc.h"
#include "kernel.h"
#include "pdm.h"
#include "pf_posix_ops.h"
#include "pf_volume.h"
#include "posix.h"
#include "printk.h"
#include "system.h"
#include "wstr.h"

FF_LINKS ff_links;

namespace {

struct FfState {
  FF_FILE file[FF_FILES];
  FF_DRIVE_DIR dir[FF_DRIVES];
  uint32_t write_mode;
  uint32_t err_source;
  int32_t err_code;
  PF_DRIVE* drives[FF_DRIVE_SLOTS + 1];  // handed to the FAT library; null-terminated
  uint32_t mixedvol;
  ID mtx;
  uint32_t opens;  // files of the drives opened since start
};
FfState ff;
FW_BSS(ff);

constexpr int32_t CARD_UDF = 0x8b;
constexpr int32_t CARD_ROMFS = 0x8c;
constexpr int FSI_FLAGS = 14;

// The ff mutex around the search and reservation of a slot; nothing is locked outside a task.
struct SlotLock {
  bool held = false;
  SlotLock() {
    if (!sns_ctx() && ff.mtx > 0) held = loc_mtx(ff.mtx) == E_OK;
  }
  ~SlotLock() {
    if (held) unl_mtx(ff.mtx);
  }
};

int current_index() {
  for (int i = 0; i < FF_DRIVES; ++i)
    if (ff.dir[i].flags & 1) return i;
  return 0;
}

bool attached_by_library(int index) {
  if (index >= FF_DRIVE_SLOTS) return false;
  for (PF_DRIVE* d : ff.drives)
    // A null drive (no cache settings) holds its letter but serves no file system.
    if (d && d->cache && (d->status & PF_DRIVE_ATTACHED) && d->letter == 'A' + index) return true;
  return false;
}

int type_of_card(int32_t card) {
  switch (card & 0xFF) {
    case 1: case 4: case 5: case 6: case 11: case 12: case 14: case 15:
      return FF_FS_FAT;
    default:
      break;
  }
  if (card == CARD_UDF) return FF_FS_UDF;
  if (card == CARD_ROMFS) return FF_FS_ROMFS;
  return FF_FS_NONE;
}

void free_slot(FF_FILE* f) { std::memset(f, 0, sizeof *f); }

// The first free slot, cleared; null when every slot is taken. The caller holds the slot lock.
FF_FILE* take_slot() {
  for (FF_FILE& s : ff.file) {
    if (s.type == FF_FS_NONE) {
      free_slot(&s);
      return &s;
    }
  }
  return nullptr;
}

// A device-layer file's slot: no drive of the file API is its own, so a drive's going away
// never touches it.
constexpr uint32_t DEV_DRIVE = FF_DRIVES;

// The device layer's open flags for a file API mode ("r", "w", "a", each with an optional '+').
bool dev_flags(const char* mode, uint32_t* flags) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': *flags = plus ? PX_O_RDWR : PX_O_RDONLY; return true;
    case 'w': *flags = (plus ? PX_O_RDWR : PX_O_WRONLY) | PX_O_CREAT | PX_O_TRUNC; return true;
    case 'a': *flags = (plus ? PX_O_RDWR : PX_O_WRONLY) | PX_O_CREAT | PX_O_APPEND; return true;
    default: return false;
  }
}

FF_FILE* dev_fopen(const char* path, const char* mode) {
  uint32_t flags = 0;
  if (!dev_flags(mode, &flags)) return nullptr;
  FF_FILE* f = nullptr;
  {
    SlotLock lock;
    f = take_slot();
    if (!f) return nullptr;
    f->drive = DEV_DRIVE;
    f->type = FF_FS_DEV;
    f->fd = -1;
  }
  f->fd = posix::open(path, flags, 0666);
  if (f->fd < 0) {
    free_slot(f);
    return nullptr;
  }
  return f;
}

// size × count bytes of a device-layer transfer, or 0 when they do not fit one call.
uint32_t dev_bytes(uint32_t size, uint32_t count) {
  uint32_t n = 0;
  if (__builtin_mul_overflow(size, count, &n) || n > INT32_MAX) return 0;
  return n;
}

// Mode bits of the FAT library's open modes that write.
constexpr uint32_t MODE_WRITES = 0x1 | 0x4 | 0x8;

}  // namespace

// ---- drives and paths ----

int ff_letter_index(int letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

bool ff_path_has_drive(const char* path) {
  if (!path || !path[0]) return false;
  if (ffuc_wide()) return reinterpret_cast<const uint8_t*>(path)[2] == ':';
  return path[1] == ':';
}

int ff_path_letter(const char* path) {
  if (!path) return 0;
  const bool wide = ffuc_wide();
  if (ff_path_has_drive(path)) {
    return wide ? reinterpret_cast<const char16_t*>(path)[0] : static_cast<uint8_t>(path[0]);
  }
  const FF_DRIVE_DIR& d = ff.dir[current_index()];
  return wide ? d.wcwd[0] : static_cast<uint8_t>(d.cwd[0]);
}

int ff_path_drive(const char* path, int* letter, int* type) {
  if (!path || !path[0]) return FF_ERR_PARAM;
  *letter = ff_path_letter(path);
  if (!*letter) return FF_ERR_INTERNAL;
  *type = ff_get_fstype(static_cast<char>(*letter));
  return 0;
}

int ff_get_fstype(char letter) {
  const int index = ff_letter_index(static_cast<uint8_t>(letter));
  if (index < 0) return FF_FS_NONE;
  int32_t format = 0;
  const int rc = ff_links.stg_card_format ? ff_links.stg_card_format(index, &format) : -1;
  if (rc >= 0) return type_of_card(format);
  // A drive the card manager does not know is served when the FAT library has it attached.
  return attached_by_library(index) ? FF_FS_FAT : rc;
}

int ff_get_cur_drive() { return current_index(); }

FF_ROM_OPS ff_rom_ops;

// A path of the caller's width in 8-bit form for the ROM side (which takes 8-bit names).
void ff_narrow_path(const char* path, char* out, size_t room) {
  if (ffuc_wide()) {
    const auto* w = reinterpret_cast<const char16_t*>(path);
    size_t n = 0;
    for (; w[n] && n + 1 < room; ++n) out[n] = static_cast<char>(w[n]);
    out[n] = 0;
  } else {
    std::snprintf(out, room, "%s", path);
  }
}

uint32_t ff_mixed_volume() { return ff.mixedvol; }

// ---- start-up ----

int ff_init() {
  ff.mixedvol = bp_exists("zod2", "mixedvol") ? 1 : 0;
  for (int i = 0; i < FSI_FLAGS; ++i)
    if (ff_links.stg_set_fsi_flag) ff_links.stg_set_fsi_flag(i, 0);
  for (PF_DRIVE*& d : ff.drives) d = nullptr;

  int32_t rc = pdm_init_diskmanager(0, 0);
  if (rc != 0) printk("pdm_init_diskmanager failed");
  rc = pf_init_rividu2(0, 0);
  if (rc < 0) printk("pf_init_rividu2 failed");
  pf_posix_install();
  pf_lib.mixed_volume = ff.mixedvol;
  // The library's start forgets its hooks: they are installed once it runs.
  if (ff_links.stg_count_free_clusters) pf_set_free_hook(ff_links.stg_count_free_clusters);
  if (ff_links.stg_set_fast_count) ff_links.stg_set_fast_count(1);
  if (ff_links.stg_clear_dir_clusters) pf_set_dirext_hook(ff_links.stg_clear_dir_clusters);

  int n = 0;
  for (int slot = 0; slot < FF_DRIVE_SLOTS; ++slot) {
    PF_DRIVE* d = nullptr;
    if (slot == 0) {
      if (ff_links.flfs_init) d = ff_links.flfs_init();
    } else if (slot == 3 || slot == 11) {
      if (ff_links.sdfs_init) d = ff_links.sdfs_init(slot == 3 ? 0 : 2);
    } else if (ff_links.nullfs_init_drive) {
      d = ff_links.nullfs_init_drive(slot);
    }
    if (d) ff.drives[n++] = d;
  }
  if (n == 0) return 0;
  rc = pf_attach(ff.drives);
  if (rc < 0) printk("pf_attach failed. rval %d", rc);
  return rc;
}

int ff_init_tables() {
  std::memset(ff.file, 0, sizeof ff.file);
  std::memset(ff.dir, 0, sizeof ff.dir);
  ff.dir[0].flags = 1;
  for (int i = 0; i < FF_DRIVES; ++i) snprintf(ff.dir[i].cwd, FF_PATH_MAX, "%c:\\", 'a' + i);
  const T_CMTX cmtx{TA_TFIFO, 0};
  ff.mtx = acre_mtx(&cmtx);
  return 0;
}

// ---- open files ----

FF_FILE* ff_fopen(const char* path, const char* mode) {
  if (!path || !path[0] || !mode) return nullptr;
  if (path[0] == '/') return dev_fopen(path, mode);
  FF_FILE* f = nullptr;
  {
    SlotLock lock;
    const int letter = ff_path_letter(path);
    if (!letter) return nullptr;
    const int index = ff_letter_index(letter);
    const int type = ff_get_fstype(static_cast<char>(letter));
    // Only a served file system reserves a slot: a slot is taken by its type.
    if (index < 0 || (type != FF_FS_FAT && !(type == FF_FS_ROMFS && ff_rom_ops.open))) return nullptr;
    f = take_slot();
    if (!f) return nullptr;
    f->drive = static_cast<uint32_t>(index);
    f->type = type;
  }
  if (f->type == FF_FS_ROMFS) {
    char name[FF_PATH_MAX * 2];
    ff_narrow_path(path, name, sizeof name);
    if (ff_rom_ops.open(name, mode, f->rom) < 0) {
      free_slot(f);
      return nullptr;
    }
    ++ff.opens;
    return f;
  }
  PF_HANDLE* h = ffuc_fopen(path, mode);
  if (!h) {
    free_slot(f);
    return nullptr;
  }
  f->pf = h;
  ++ff.opens;
  return f;
}

uint32_t ff_open_count() { return ff.opens; }

int ff_fclose(FF_FILE* f) {
  if (!f) return FF_ERR_PARAM;
  int rc;
  switch (f->type) {
    case FF_FS_FAT: {
      const uint32_t mode = f->pf ? f->pf->mode : 0;
      rc = pf_fclose(f->pf);
      if (ff.write_mode == FF_WRITE_THROUGH && rc == 0 && (mode & MODE_WRITES))
        pf_sync(static_cast<char>('A' + f->drive), 1);
      break;
    }
    case FF_FS_ROMFS:
      rc = ff_rom_ops.close ? ff_rom_ops.close(f->rom) : -1;
      break;
    case FF_FS_DEV:
      rc = posix::close(f->fd) == 0 ? 0 : -1;
      break;
    case FF_FS_GONE:
      // Its medium went away: the library forgot the file with it.
      rc = FF_ERR_FSTYPE;
      break;
    default:
      return FF_ERR_FSTYPE;
  }
  free_slot(f);
  return rc;
}

uint32_t ff_fread(void* buf, uint32_t size, uint32_t count, FF_FILE* f) {
  if (buf && f && f->type == FF_FS_ROMFS && ff_rom_ops.read) return ff_rom_ops.read(buf, size, count, f->rom);
  if (buf && f && f->type == FF_FS_DEV && size) {
    const int n = posix::read(f->fd, buf, static_cast<int32_t>(dev_bytes(size, count)));
    return n > 0 ? static_cast<uint32_t>(n) / size : 0;
  }
  if (!buf || !f || f->type != FF_FS_FAT) return 0;
  return pf_fread(buf, size, count, f->pf);
}

uint32_t ff_fwrite(const void* buf, uint32_t size, uint32_t count, FF_FILE* f) {
  if (buf && f && f->type == FF_FS_DEV && size) {
    const int n = posix::write(f->fd, buf, static_cast<int32_t>(dev_bytes(size, count)));
    return n > 0 ? static_cast<uint32_t>(n) / size : 0;
  }
  if (!buf || !f || f->type != FF_FS_FAT) return 0;
  return pf_fwrite(buf, size, count, f->pf);
}

int ff_fseek(FF_FILE* f, int64_t offset, int origin) {
  if (!f) return FF_ERR_PARAM;
  if (f->type == FF_FS_ROMFS && ff_rom_ops.seek) {
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    return ff_rom_ops.seek(f->rom, static_cast<int32_t>(offset), origin);
  }
  if (f->type == FF_FS_DEV) {
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    return posix::lseek(f->fd, static_cast<int32_t>(offset), origin) < 0 ? -1 : 0;
  }
  if (f->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  if (ff_get_fstype(static_cast<char>('a' + f->drive)) != FF_FS_FAT) {
    printk("ff_seek failed");
    return -1;
  }
  const PF_HANDLE* h = f->pf;
  int64_t base;
  switch (origin) {
    case FF_SEEK_SET: base = 0; break;
    case FF_SEEK_CUR: base = h->position; break;
    case FF_SEEK_END: base = h->fnode ? h->fnode->ent.size : 0; break;
    default: return -1;
  }
  // FAT positions are 32-bit: a target outside the file system's reach is refused, not wrapped.
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > 0xFFFFFFFFll) {
    printk("ff_seek failed");
    return -1;
  }
  const uint64_t pos = static_cast<uint64_t>(target);
  return pf_fsetpos(f->pf, &pos);
}

int64_t ff_ftell(FF_FILE* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->type == FF_FS_ROMFS && ff_rom_ops.tell) return ff_rom_ops.tell(f->rom);
  if (f->type == FF_FS_DEV) return posix::lseek(f->fd, 0, FF_SEEK_CUR);
  if (f->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  return f->pf->position;
}

int ff_feof(FF_FILE* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->type == FF_FS_ROMFS && ff_rom_ops.eof) return ff_rom_ops.eof(f->rom);
  if (f->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  return pf_feof(f->pf);
}

int ff_fsync(FF_FILE* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->type == FF_FS_ROMFS) return -1;
  if (f->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  return pf_fsync(f->pf);
}

int ff_ftrim(FF_FILE* f) {
  if (!f) return FF_ERR_PARAM;
  if (f->type != FF_FS_FAT) return FF_ERR_FSTYPE;
  return pf_ftrim(f->pf);
}

// ---- drives ----

int ff_sync(char letter, uint32_t mode) {
  const int type = ff_get_fstype(letter);
  if (type == FF_FS_FAT) return pf_sync(letter, mode);
  return type == FF_FS_ROMFS ? -1 : FF_ERR_FSTYPE;
}

int ff_setbufmode(char letter, uint32_t mode) {
  const int type = ff_get_fstype(letter);
  if (type == FF_FS_ROMFS) return -1;
  if (type != FF_FS_FAT) return FF_ERR_FSTYPE;
  ff.write_mode = mode;
  return pf_setbufmode(letter, mode == FF_WRITE_THROUGH ? 0 : mode);
}

int ff_invalidate_drive_files(int index) {
  SlotLock lock;
  for (FF_FILE& f : ff.file) {
    if (f.type != FF_FS_NONE && f.drive == static_cast<uint32_t>(index)) {
      // The slot stays taken, dead, until its owner closes it: a later open cannot get it, so
      // the old handle never reaches another file.
      f.type = FF_FS_GONE;
    }
  }
  return index;
}

// ---- errors ----

void ff_set_error(uint32_t source, int32_t code) {
  ff.err_source = source;
  ff.err_code = code;
}

void ff_get_error(uint32_t* source, int32_t* code) {
  if (source) *source = ff.err_source;
  if (code) *code = ff.err_code;
  ff.err_source = 0;
  ff.err_code = 0;
}

const char* ff_strerror(int code) {
  switch (code) {
    case FF_ERR_INTERNAL: return "internal ff_fs error";
    case FF_ERR_PARAM: return "parameter error";
    case FF_ERR_UDFIF: return "udfif internal error";
    case FF_ERR_UNKNOWN: return "unknown ff_fs error";
    case FF_ERR_FSTYPE: return "unknown file system type";
    case FF_ERR_ROMFS: return "romfs internal error";
    default: return "unknown fatal error";
  }
}

// ---- current directories ----

int ff_cwd_read(char* buf) {
  if (!buf) return FF_ERR_PARAM;
  const FF_DRIVE_DIR& d = ff.dir[current_index()];
  if (ffuc_wide()) wstrcpy(reinterpret_cast<char16_t*>(buf), d.wcwd);
  else std::strcpy(buf, d.cwd);
  return 0;
}

int ff_cwd_write(const char* text) {
  if (!text) return FF_ERR_PARAM;
  FF_DRIVE_DIR& d = ff.dir[current_index()];
  if (ffuc_wide()) {
    const auto* w = reinterpret_cast<const char16_t*>(text);
    const size_t n = wstrlen(w);
    const bool slash = n && w[n - 1] == u'\\';
    if (n + (slash ? 0 : 1) + 1 > FF_PATH_MAX) return -1;
    wstrcpy(d.wcwd, w);
    if (!slash) wstrcat(d.wcwd, u"\\");
    return 0;
  }
  const size_t n = std::strlen(text);
  const bool slash = n && text[n - 1] == '\\';
  if (n >= FF_PATH_MAX || n + (slash ? 0 : 1) + 1 > FF_PATH_MAX) return -1;
  std::memmove(d.cwd, text, n + 1);
  if (!slash) std::strcat(d.cwd, "\\");
  return 0;
}

void ff_cwd_make_current(int index) {
  if (index < 0 || index >= FF_DRIVES) return;
  ff.dir[current_index()].flags &= ~1u;
  ff.dir[index].flags |= 1;
}
