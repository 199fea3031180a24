// The print order module (DPOF 1.10): which still images of the card to print, how many copies,
// standard or index print, kept in memory and written as "MISC\AUTPRINT.MRK" on the root drive
// for printers and print kiosks. The one implementation of the DPOF module slot, installed by the
// middleware start-up; every word also has its direct call.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mw/mw.h"

enum : uint32_t {
  MW_DPOF_INSTALL = 0xBE000001,
  MW_DPOF_ENABLE = 0xBE000002,
  MW_DPOF_DISABLE = 0xBE000003,
  MW_DPOF_SET_CREATOR = 0xBE000006,
  MW_DPOF_LOAD = 0xBE000007,
  MW_DPOF_REMOVE_FILE = 0xBE000008,
  MW_DPOF_SET_FILE = 0xBE000009,
  MW_DPOF_GET_FILE_QTY = 0xBE00000A,
  MW_DPOF_GET_TOTAL_QTY = 0xBE00000B,
  MW_DPOF_CLEAR = 0xBE00000C,
};

// Print types as the application gives them, and the type words kept per order (bit 21 up).
enum : uint32_t { DPOF_STD = 0, DPOF_IDX = 1 };
inline constexpr uint32_t DPOF_TYPE_SHIFT = 21;

// One order: the image's DCF object id (0: a free entry).
struct dpof_job {
  uint32_t unused;
  uint32_t type;
  uint32_t qty;
  uint32_t obj_id;
};
static_assert(sizeof(dpof_job) == 16 && offsetof(dpof_job, obj_id) == 12);

inline constexpr int DPOF_JOBS_PER_BLOCK = 64;
struct dpof_job_block {
  dpof_job_block* next;
  uint32_t used;
  dpof_job jobs[DPOF_JOBS_PER_BLOCK];
};

struct dpof_ctx {
  uint16_t mutex;
  uint32_t total;
  uint32_t enable;
  uint32_t spare[2];  // never set; the load tests them with the enable value
  uint32_t created;
  dpof_job_block* first;
  uint16_t rev_major, rev_minor;
  char creator[32];
};

// MW_DPOF_SET_FILE takes the asynchronous job's record (mw/async.h): the UTF-16 path, then
// the quantity, the print type and the write flag in its three words.
struct mw_async_rec;

extern const MW_MODULE_DESC dpof_desc;

// The module state (null before the installation), for the tests' look at the blocks.
const dpof_ctx* dpof_state();

// The direct calls.
int32_t dpof_init();
int32_t dpof_enable(const uint32_t* rec);
int32_t dpof_disable();
int32_t dpof_set_creator(const char* name);
int32_t dpof_load(const char16_t* drive);
int32_t dpof_remove_file(const char16_t* path, uint32_t write);
int32_t dpof_set(const mw_async_rec* rec);
int32_t dpof_get_file_qty(const char16_t* path);
int32_t dpof_get_total_qty();
int32_t dpof_clear();
