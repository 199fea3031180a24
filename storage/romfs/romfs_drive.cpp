// Drive Z: (index 25) in the card manager: the ROM file system as a medium that is present once
// its image was found, read-only, of card type 0x8C.
#include <cstdio>
#include <cstring>

#include "fw_part.h"
#include "romfs.h"
#include "scm.h"
#include "stg_links.h"
#include "stk.h"

namespace {

STG_DRIVE g_romfs_drive;

int romfs_drive_get_info(SCM_CARD_INFO* info) {
  info->present = romfs_is_ready() ? 1 : 0;
  info->type = 1;
  std::memset(info->name, 0, sizeof info->name);
  std::strcpy(info->name, "ROMFS");
  info->total_sectors = 0;
  info->sector_size = 0;
  info->write_protect = 1;
  info->format = SCM_FMT_ROMFS;
  std::snprintf(info->speed, 16, "%s", "N/A");
  return 0;
}

}  // namespace

int romfs_drive_register() {
  g_romfs_drive = STG_DRIVE{};
  std::strcpy(g_romfs_drive.name, "ROMFS");
  g_romfs_drive.get_info = romfs_drive_get_info;
  scm_register_drive(SCM_DRIVE_ROMFS, &g_romfs_drive);
  return 0;
}

void romfs_storage_link() {
  stg_links.fs.romfs_drive_register = [] { romfs_drive_register(); };
  // The bring-up reads the firmware partitions, then the ROM image, and announces drive Z:.
  stg_links.romfs_init = [] {
    fw_part_init();
    romfs_init();
    stk_post_z_insert();
  };
  stg_links.romfs_is_ready = romfs_is_ready;
  romfs_ff_link();
}
