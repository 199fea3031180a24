// What the SD stack uses of its neighbours: the interrupt registration, the GPIO pins and the
// clock controller of the peripheral drivers, and the card manager with its drive records, I/O
// error rings, storage-controller lock and storage task.
#pragma once
#include <cstdint>

#include "kernel.h"

// ---- peripheral drivers ----

#include "gpio.h"
#include "irq.h"
#include "rct.h"

// ---- card manager ----

struct SCM_IOERR {
  SYSTIM time;
  int32_t code;
  char text[32];
};
inline constexpr int SCM_IOERR_RING = 5;

struct SCM_CARD_INFO {
  uint8_t present;
  int32_t type;  // 1 memory, 2 I/O, 4 mechanical, 8 SD, 16 MMC, 32 high capacity
  uint8_t bus_width;
  int32_t maker_id;
  int32_t device_id;
  char name[64];
  uint32_t total_sectors;
  uint16_t sector_size;
  uint8_t write_protect;
  int32_t format;
  char speed[20];
};

// A drive descriptor, owned by its driver.
struct STG_DRIVE {
  char name[64];
  int32_t ioerr_next;
  SCM_IOERR ioerr[SCM_IOERR_RING];
  int (*aux_op1)(uint32_t, uint32_t, uint32_t);
  int (*aux_op2)(uint32_t, uint32_t, uint32_t);
  int (*read)(void* buf, uint32_t sector, uint32_t count);
  int (*write)(const void* buf, uint32_t sector, uint32_t count);
  int (*iostat_enable)(int on);
  int (*get_iostat)(void* stat);
  int (*locked_write)(const void* buf, uint32_t sector, uint32_t count);
  int (*fsi_cache_set)(int on);
  int (*fsi_cache_status)();
  int (*fsi_free_clusters)();
  int (*fsi_flush)(int from_handler);
  int (*get_boot_sector)(uint8_t* buf);
  int (*get_info)(SCM_CARD_INFO* info);
  int (*suspend)(int action);
  int (*resume)(int action);
  int (*insert)();
  int (*eject)();
  int (*sync)();
  int (*reinit)(int mode);
  int (*set_pm)(int value);
  int (*get_pm)();
  int (*aux_op3)(uint32_t, uint32_t);
  int (*door_lock)();
  int (*door_unlock)();
  int (*format_unit)();
  int (*aux_op4)(uint32_t, uint32_t, uint32_t);
  int (*finalize)();
};

void scm_register_drive(int index, STG_DRIVE* drive);
void scm_record_ioerr(int index, int32_t code, const char* text);
int scm_read_ioerr(int index, SCM_IOERR* out, int max);
int scm_hold_insert(int index, int flag);
int stg_boot_device();
// The storage-controller lock: mode 3 gives the shared pins to SD slot 0, mode 4 to slot 1.
int scm_dev_lock(int mode, int take);
int scm_dev_unlock(int take);

// The storage task and the card-detect debounce.
ER stk_post_d_insert();
ER stk_post_l_insert();
ER idebou_post_d_insert();
ER idebou_post_d_eject();
ER idebou_post_l_insert();
ER idebou_post_l_eject();
