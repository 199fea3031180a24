// The resource manager: resources that only one pipe may hold at a time, each guarded by a
// semaphore of count one, and the pipes as owners that take a fixed set of them at once and give
// the same set back. Installed through `AMP_resource_cmd` with 0xB8000001 and `mw_resource_desc`.
#pragma once
#include <cstdint>

#include "mw/mw.h"

// Commands of `AMP_resource_cmd`.
inline constexpr uint32_t MWRES_INSTALL = 0xB8000001;
inline constexpr uint32_t MWRES_GET_STATUS = 0xB8000002;
inline constexpr uint32_t MWRES_SET_STATUS = 0xB8000003;
inline constexpr uint32_t MWRES_GET_VALUE = 0xB8000004;
inline constexpr uint32_t MWRES_REQUEST = 0xB8000005;
inline constexpr uint32_t MWRES_LIBERATE = 0xB8000006;
inline constexpr uint32_t MWRES_DSP_BOOT = 0xB8000007;
inline constexpr uint32_t MWRES_DSP_HANG = 0xB8000008;

// The owners (class 8 of module 0xB8).
inline constexpr uint32_t MWRES_OWNER_FIRST = 0xB8008000;
inline constexpr uint32_t MWRES_OWNER_LAST = 0xB8008008;

inline constexpr int MWRES_MAX = 32;
inline constexpr int MWRES_CATEGORIES = 12;
enum : uint16_t { MWRES_DISABLED = 0, MWRES_ENABLED = 1 };

struct resource_entry {
  uint32_t id;
  uint32_t value;
  uint16_t status;
  int16_t sem;
  uint32_t owner;  // 0 while free
};
static_assert(sizeof(resource_entry) == 16);

// The record `mw_resource_add` takes.
struct resource_add_t {
  uint32_t id;
  uint32_t value;
  uint16_t status;
};

extern const MW_RESOURCE_DESC mw_resource_desc;
int32_t mw_resource_init();
int32_t mw_resource_func(uint32_t cmd, uintptr_t a1, uintptr_t a2);

// Single-resource operations the owner operations are made of.
int32_t mw_resource_add(const resource_add_t* rec);
int32_t mw_resource_get_status(const uint32_t* id, uint32_t* status);
int32_t mw_resource_set_status(const uint32_t* id, uint32_t status);
int32_t mw_resource_request(const uint32_t* id, int32_t tmo, uint32_t owner);
int32_t MW_RESOURCE_LIBERATE(const uint32_t* id);
// The recorded owner (0 when free), or -1 for no such resource.
int32_t mw_res_get_owner(const uint32_t* id);
