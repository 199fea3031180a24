// The small drive helpers: drive letters, the byte-order hooks of the FAT code and the drives
// without a medium.
#include "pf.h"
#include "printk.h"
#include "sm.h"
#include "stg_links.h"

int drive_letter_to_slot(int letter) {
  if (letter >= 'a' && letter <= 'm') return letter - 'a';
  if (letter >= 'A' && letter <= 'M') return letter - 'A';
  return -1;
}

uint32_t fat_byteorder_a(uint32_t v) { return v; }
uint32_t fat_byteorder_b(uint32_t v) { return v; }
uint8_t* fat_mbr_fixup(uint8_t* buf) { return buf; }

int nullfs_attach(int slot) {
  PF_DRIVE* d = stg_links.fs.nullfs_drive ? stg_links.fs.nullfs_drive(slot) : nullptr;
  if (!d) return -1;
  if (d->status & PF_DRIVE_ATTACHED) return 0;
  PF_DRIVE* list[2] = {d, nullptr};
  const int r = pf_attach(list);
  if (r < 0) printk("nullfs pf_attach failed");
  return r;
}

int nullfs_detach(int slot) {
  PF_DRIVE* d = stg_links.fs.nullfs_drive ? stg_links.fs.nullfs_drive(slot) : nullptr;
  if (!d) return -1;
  if (!(d->status & PF_DRIVE_ATTACHED)) return 0;
  const int r = pf_detach(static_cast<char>(d->letter));
  if (r < 0) printk("nullfs pf_detach failed");
  else d->status = 0;  // the letter stays the one wanted at the next attach
  return r;
}
