// The POSIX file driver: a directory node of the device layer whose paths map to drive letters
// of the FAT file system, served through the file-system server's request stubs under one
// semaphore. The file system installs its stubs when it starts (the system layer lies below it).
#pragma once
#include <cstddef>
#include <cstdint>

// The file-system side: each call returns 0, -1 when the request could not be made, or the
// file system's error code.
struct pfd_fs_ops {
  int (*open)(const char* path, const char* mode, void** file);                        // 201
  int (*close)(void* file);                                                             // 202
  int (*read)(void* buf, uint32_t count, void* file, uint32_t* done);                  // 203
  int (*write)(const void* buf, uint32_t count, void* file, uint32_t* done);           // 204
  int (*seek)(void* file, int32_t offset, int32_t origin);                              // 205
  int (*remove)(const char* path);                                                      // 207
  int (*rename)(const char* from, const char* to);                                      // 208
  int (*mkdir)(const char* path);                                                       // 209
  int (*rmdir)(const char* path);                                                       // 210
  int (*stat)(const char* path, uint32_t* size, uint32_t* attr);                        // 212
  int (*fsize)(void* file, uint32_t* size, uint32_t* position);
  int (*opendir)(const char* path, void** dir);                                         // 254
  int (*closedir)(void* dir);                                                           // 255
  int (*readdir)(void* dir, char* name, size_t size);                                   // 256
  int (*seekdir)(void* dir, uint32_t index);                                            // 258
  int (*truncate)(void* file, uint32_t size);                                           // 269
  // {access, modification} in seconds since 1970, or null for now.
  int (*set_times)(const char* path, const uint32_t* times);                           // 270, 271
};
void pfd_install_fs(const pfd_fs_ops* ops);

inline constexpr int PFD_DIR_SLOTS = 3;
// A directory's driver word: its slot number plus this.
inline constexpr uintptr_t PFD_DIR_BASE = 11;
inline constexpr size_t PFD_MOUNT_MAX = 12;
inline constexpr size_t PFD_REST_MAX = 251;
// FAT attributes the driver reads.
inline constexpr uint32_t PFD_ATTR_RDONLY = 0x01, PFD_ATTR_DIR = 0x10;

// The node word of a mount on drive number `drive` (letter 'A' + drive).
constexpr uintptr_t pfd_node_word(unsigned drive) { return uintptr_t{drive} << 8; }

int pfd_init();
int pfd_deinit();
void pfd_lock();
void pfd_unlock();
// The handler to register a mount with (posix_register_node).
int pfd_handler(uintptr_t* req);
// "/mount/rest" to "X:/rest" in a 256-byte heap block; null with errno (151 too long, 102 not
// of this form, 112 no memory).
char* pfd_convert_path(const char* path, uintptr_t node_word);
// A file-system code to the layer's errno when `mask` allows it, else -1.
int32_t pfd_map_error(int code, uint32_t mask);
