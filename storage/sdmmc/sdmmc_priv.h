// Internals shared by the host driver, the command routines and the card initialisation.
#pragma once
#include <cstdint>

#include "arch/cpu.h"
#include "arch/io.h"
#include "sd_deps.h"
#include "sdmmc.h"

namespace sdmmc {

// GPIO numbers of the board's SD pins, -1 when not fitted: slot 0 power, host 1 power, slot 1
// power, slot 1 card detect, slot 1 write protect.
struct SD_BOARD_PINS {
  int slot0_power;
  int host1_power;
  int slot1_power;
  int slot1_cd;
  int slot1_wp;
};
inline constexpr SD_BOARD_PINS board_pins{-1, -1, -1, -1, -1};

// The module's state: the host record of host 0, the time-out tables, the probe switches, what
// the interrupt handlers know of the request in progress, and the two drive records.
struct SdModule {
  SDMMC_HOST host0;
  SDMMC_HOST* hosts[SDMMC_HOSTS];
  uint32_t ident_tmo[3];
  uint32_t xfer_tmo[3];
  uint32_t next_mmc_rca;
  uint32_t probe_sdio;
  uint32_t probe_mem;
  uint32_t sdio_enabled;
  // The request in progress: its command phase was seen complete, its command reached the
  // controller, the card-detect handler found its card gone.
  bool cmd_done;
  bool issued;
  bool gone;
  // An identification probe is on the bus: a card of another kind leaves it unanswered, which
  // tells its kind and is no I/O error.
  bool probing;
  // An attempt of the initialisation took the card for an MMC.
  bool mmc_note[SDMMC_SLOTS];
  uint32_t recoveries;
  // Depth of CpuLock sections: an inner one leaves the lock to the outer (the kernel's lock
  // does not count, and one unlock would end it).
  uint32_t lock_depth;
  STG_DRIVE drive[SDMMC_SLOTS];
};
extern SdModule sdm;

// Register access at the controller.
inline uint32_t rd32(uint32_t off) { return readl(SDQOV_BASE + off); }
inline uint16_t rd16(uint32_t off) { return readw(SDQOV_BASE + off); }
inline uint8_t rd8(uint32_t off) { return readb(SDQOV_BASE + off); }
inline void wr32(uint32_t off, uint32_t v) { writel(SDQOV_BASE + off, v); }
inline void wr16(uint32_t off, uint16_t v) { writew(SDQOV_BASE + off, v); }
inline void wr8(uint32_t off, uint8_t v) { writeb(SDQOV_BASE + off, v); }

// The CPU lock in the form of the calling context; a section that is already locked (or a
// handler, which runs with IRQ masked) is not locked twice.
class CpuLock {
 public:
  CpuLock();
  ~CpuLock();
  CpuLock(const CpuLock&) = delete;
  CpuLock& operator=(const CpuLock&) = delete;

 private:
  enum : uint8_t { NONE, TASK, HANDLER } how_;
};
// True where the caller may sleep: a task outside a locked section.
bool may_sleep();

// The other slot's card.
inline SDMMC_CARD* other_card(SDMMC_HOST* h, const SDMMC_CARD* c) {
  return &h->card[c->slot ? 0 : 1];
}
// The other slot holds an initialised card that is still in its socket: the supply the two
// slots share must stay on.
bool shares_supply(SDMMC_HOST* h, SDMMC_CARD* card);
// Clock off; the shared supply goes off too unless the other card needs it.
void quiet_bus(SDMMC_HOST* h, SDMMC_CARD* card);

}  // namespace sdmmc
