// The POSIX device layer: descriptors, paths and directory nodes whose drivers serve request
// packets, the "/dev" directory with its devices, and directory streams. Every call reports a
// failure through the system-wide error cell and -1 (or null). The calls keep their POSIX names
// inside the namespace `posix`, apart from the host's C library.
#pragma once
#include <cstddef>
#include <cstdint>

// The system-wide error cell (one for all tasks); the C library's errno address points here.
extern int32_t sys_errno;

// Error numbers: 100 plus the classic number; 1 and 2 are the C library's own domain and range
// errors (2 also a buffer too small for a directory's path).
enum : int32_t {
  PX_EDOM = 1, PX_ERANGE = 2,
  PX_EPERM = 101, PX_ENOENT = 102, PX_EIO = 105, PX_ENXIO = 106, PX_EBADF = 109,
  PX_ENOMEM = 112, PX_EACCES = 113, PX_EBUSY = 116, PX_EEXIST = 117, PX_ENOTDIR = 120,
  PX_EISDIR = 121, PX_EINVAL = 122, PX_ENFILE = 123, PX_EMFILE = 124, PX_EFBIG = 127,
  PX_ENOSPC = 128, PX_ESPIPE = 129, PX_EROFS = 130, PX_ENAMETOOLONG = 151, PX_ENOTSUP = 154,
};

// Open flags.
inline constexpr uint32_t PX_O_RDONLY = 0x1, PX_O_WRONLY = 0x2, PX_O_RDWR = 0x3,
                          PX_O_APPEND = 0x8, PX_O_CREAT = 0x100, PX_O_TRUNC = 0x200,
                          PX_O_EXCL = 0x400;
// File types of a status record's mode.
inline constexpr uint32_t PX_S_IFMT = 0xF000, PX_S_IFIFO = 0x1000, PX_S_IFCHR = 0x2000,
                          PX_S_IFDIR = 0x4000, PX_S_IFBLK = 0x6000, PX_S_IFREG = 0x8000;
// Device type words.
inline constexpr uint32_t PX_DEV_BLOCK = 0x1, PX_DEV_CHAR = 0x2, PX_DEV_TERMINAL = 0x4;
// Node word: a read-only node.
inline constexpr uint32_t PX_NODE_RDONLY = 0x1;

inline constexpr int PX_FD_MAX = 64;
inline constexpr size_t PX_PATH_MAX = 256;
inline constexpr size_t PX_NAME_MAX = 14;
// Handle kind tags: a record's handle is its address plus the tag.
inline constexpr uintptr_t PX_TAG_NODE = 10, PX_TAG_FILE = 11, PX_TAG_DEVICE = 13;

// Request operations of a node's handler.
enum : uintptr_t {
  PX_OP_OPEN = 0, PX_OP_CLOSE = 1, PX_OP_READ = 2, PX_OP_WRITE = 3, PX_OP_CONTROL = 4,
  PX_OP_STAT = 5, PX_OP_FSTAT = 6, PX_OP_ACCESS = 7, PX_OP_ENTRIES = 8, PX_OP_ISDIR = 9,
  PX_OP_PATH = 10, PX_OP_REMOVE = 14, PX_OP_RENAME = 15, PX_OP_UTIME = 19, PX_OP_MKDIR = 20,
  PX_OP_RMDIR = 21, PX_OP_SEEK = 22,
};

// The status record (40 bytes, little-endian): the layer reads the mode and the size.
struct posix_stat {
  uint32_t w0, w1;
  uint32_t mode;
  uint32_t w3, w4, w5;
  uint32_t size;
  uint32_t w7, w8, w9;
};
static_assert(sizeof(posix_stat) == 40);
static_assert(offsetof(posix_stat, mode) == 8 && offsetof(posix_stat, size) == 24);

// A directory entry: entry number, record length 24, the name with its NUL from byte 6.
struct posix_dirent {
  uint32_t number;
  uint16_t reclen;
  char name[18];
};
static_assert(sizeof(posix_dirent) == 24 && offsetof(posix_dirent, name) == 6);

// A request packet: word 0 the operation, then the operation's words. Only this firmware reads
// packets, so words are pointer-sized. A handler answers 0 or an error number.
using posix_handler = int (*)(uintptr_t* req);
inline constexpr int PX_REQ_WORDS = 9;

// The open file: its first word is the position, which handlers read and advance.
struct posix_file {
  int32_t pos;
  uintptr_t handle;
  uint16_t flags;
  uint16_t refs;
  uintptr_t drv_word;
  uintptr_t node_handle;
  uintptr_t node_word;
};

// A directory stream.
struct posix_dir {
  int fd;
  uintptr_t w1, w2;
  posix_dirent* entry;
};

int posix_init();
int posix_root_init();
int posix_dev_init();
int posix_null_init();
uintptr_t posix_register_node(const char* name, uintptr_t word, posix_handler handler);
uintptr_t posix_register_device(const char* path, uint32_t type, posix_handler handler);
// Number conversion: direction 1 this layer's to the classic numbers, 2 the other way.
int32_t posix_errno_convert(int32_t number, int direction);

// The current directory's owner word (a task waits while another task holds it).
void posix_cwd_take();
int posix_cwd_release();

// The type word of the device whose handle is `handle`; -1 when no such device is registered.
int32_t posix_device_type(uintptr_t handle);
// The number of registered devices and nodes (tests).
int posix_device_count();
int posix_node_count();
// Descriptor slots in use (free neither nor reserved), for leak checks.
int posix_fds_in_use();

// The layer's string functions.
const void* mem_copy_aligned(const void* src, void* dst, size_t count);
size_t posix_strlen(const char* s);
char* posix_strcpy(char* dst, const char* src);
char* posix_strcat(char* dst, const char* src);
int posix_strcmp(const char* a, const char* b);
const char* posix_strchr(const char* s, int c);
void* posix_memset(void* dst, int c, size_t n);

namespace posix {

int open(const char* path, uint32_t flags, uint32_t mode);
int creat(const char* path, uint32_t mode);
int close(int fd);
int read(int fd, void* buf, int32_t count);
int write(int fd, const void* buf, int32_t count);
int32_t lseek(int fd, int32_t offset, int whence);
int fstat(int fd, posix_stat* st);
int stat(const char* path, posix_stat* st);
int isatty(int fd);
int fcntl(int fd, int cmd, int arg);
int dup(int fd);
int mkdir(const char* path, uint32_t mode);
int rmdir(const char* path);
int unlink(const char* path);
int rename(const char* from, const char* to);
int utime(const char* path, const uint32_t* times);
posix_dir* opendir(const char* path);
int closedir(posix_dir* d);
void rewinddir(posix_dir* d);
posix_dirent* readdir(posix_dir* d);

}  // namespace posix
