// The SD host controller: host record and operations, bus settings, the request engine with its
// DMA window and bounce area, the interrupt handlers and card detection.
#include <cstring>

#include "arch/dram.h"
#include "bootparam.h"
#include "intc.h"
#include "printk.h"
#include "sdmmc_priv.h"
#include "sysmem.h"
#include "system.h"

namespace sdmmc {

SdModule sdm;
FW_BSS(sdm);

CpuLock::CpuLock() : how_(NONE) {
  if (sdm.lock_depth++) return;
  if (sns_ctx()) {
    how_ = HANDLER;
    iloc_cpu();
  } else if (!(arch_cpsr_get() & CPSR_I)) {
    how_ = TASK;
    loc_cpu();
  }
}

CpuLock::~CpuLock() {
  --sdm.lock_depth;
  if (how_ == HANDLER) iunl_cpu();
  else if (how_ == TASK) unl_cpu();
}

bool may_sleep() { return !sns_ctx() && !(arch_cpsr_get() & CPSR_I); }

namespace {

// The register waits of a request: spins first, since the lines are almost always free at
// once, then sleeps a millisecond between reads for about a second.
constexpr int LINE_SPINS = 1000;
constexpr int LINE_SLEEPS = 1000;
// A register wait that must not sleep gives up after this many reads (about 5 ms of bus time).
constexpr int POLL_SPINS_LOCKED = 100000;
// A register wait that may sleep gives up after a second of 1 ms reads.
constexpr uint32_t POLL_SLEEP_MS = 1000;

// Present state.
constexpr uint32_t PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_CD_LEVEL = 1u << 18,
                   PS_WP_LEVEL = 1u << 19;
// Normal interrupt status.
constexpr uint16_t NIS_CMD = 1u << 0, NIS_XFER = 1u << 1, NIS_DMA = 1u << 3,
                   NIS_CARD_INT = 1u << 8;
// Error interrupt status: the command's own bits, and the rest (data phase, automatic stop,
// current limit, DMA).
constexpr uint16_t EIS_CMD_TIMEOUT = 1u << 0, EIS_CMD_CRC = 1u << 1, EIS_CMD_END = 1u << 2,
                   EIS_CMD_MASK = 0x000F, EIS_DAT_TIMEOUT = 1u << 4, EIS_DAT_CRC = 1u << 5,
                   EIS_DAT_END = 1u << 6, EIS_ACMD12 = 1u << 8;
// Clock control.
constexpr uint16_t CLK_INT_EN = 1u << 0, CLK_STABLE = 1u << 1, CLK_CARD_EN = 1u << 2;
// Capabilities.
constexpr uint32_t CAP_3V3 = 1u << 24, CAP_3V0 = 1u << 25, CAP_1V8 = 1u << 26;
// Power control.
constexpr uint8_t PWR_ON = 0x01, PWR_1V8 = 0x0A, PWR_3V0 = 0x0C, PWR_3V3 = 0x0E;

constexpr uint32_t DMA_ALIGN = 32;

int map_cmd_error(uint16_t eis) {
  if (eis & EIS_CMD_END) return SDMMC_ERR_FAILURE;
  if (eis & EIS_CMD_CRC) return SDMMC_ERR_CRC;
  if (eis & EIS_CMD_TIMEOUT) return SDMMC_ERR_TIMEOUT;
  return SDMMC_ERR_INVALID;
}

int map_data_error(uint16_t eis) {
  if (eis & EIS_DAT_END) return SDMMC_ERR_FAILURE;
  if (eis & EIS_DAT_CRC) return SDMMC_ERR_CRC;
  if (eis & EIS_DAT_TIMEOUT) return SDMMC_ERR_TIMEOUT;
  return SDMMC_ERR_INVALID;
}

void write_enables() {
  wr16(SDQOV_NIS_EN, SDQOV_NIS_ENABLES);
  wr16(SDQOV_NIS_SIG, SDQOV_NIS_ENABLES);
  wr16(SDQOV_EIS_EN, SDQOV_EIS_ENABLES);
  wr16(SDQOV_EIS_SIG, SDQOV_EIS_ENABLES);
}

// The software reset of `bits` at 0x2F, waited for.
int soft_reset(uint8_t bits) {
  wr8(SDQOV_RESET, bits);
  if (sdqov_poll_reg(SDQOV_BASE + SDQOV_RESET, bits, 1, 1, 0) != 0) {
    printk("sdqov: software reset 0x%x did not finish", bits);
    return -1;
  }
  return 0;
}

void power_pin(const SDMMC_HOST* h, const SDMMC_CARD* card, bool on) {
  int pin = h->host_no ? board_pins.host1_power
                       : (card && card->slot ? board_pins.slot1_power : board_pins.slot0_power);
  if (pin < 0) return;
  gpio_config(static_cast<uint32_t>(pin), GPIO_FUNC_OUT);
  if (on) gpio_set(static_cast<uint32_t>(pin));
  else gpio_clr(static_cast<uint32_t>(pin));
}

// Reads a pin as a software input and gives it back to its hardware function.
uint16_t read_pin(uint32_t pin, bool back_to_hw) {
  CpuLock lock;
  uint16_t level = 1;
  gpio_config(pin, GPIO_FUNC_IN);
  gpio_get(pin, &level);
  if (back_to_hw) gpio_config(pin, GPIO_FUNC_HW);
  return level;
}

// ---- host operations ----

int op_card_present(SDMMC_HOST* h, SDMMC_CARD* card) {
  int present;
  if (h->host_no != 0) {
    present = (rd32(SDQOV_STATE) & PS_CD_LEVEL) != 0;
  } else if (card->slot == 0) {
    present = read_pin(SDQOV_CD_GPIO, true) == 0;
  } else if (board_pins.slot1_cd >= 0) {
    present = read_pin(static_cast<uint32_t>(board_pins.slot1_cd), false) == 0;
  } else {
    present = sdm.sdio_enabled != 0;
  }
  // The record's present flag is the storage task's: it compares the socket with it.
  return present;
}

int op_write_protect(SDMMC_HOST*, SDMMC_CARD* card) {
  if (card->slot == 0) {
    scm_dev_lock(3, 1);
    // A set bit marks a protected card on this controller.
    int wp = (rd32(SDQOV_STATE) & PS_WP_LEVEL) != 0;
    scm_dev_unlock(1);
    return wp;
  }
  if (board_pins.slot1_wp < 0) return 0;
  scm_dev_lock(4, 1);
  int wp = read_pin(static_cast<uint32_t>(board_pins.slot1_wp), false) != 0;
  scm_dev_unlock(1);
  return wp;
}

int op_set_bus(SDMMC_HOST* h, const SDMMC_BUS* want, SDMMC_CARD* card) {
  SDMMC_BUS nb = *want;
  // Supply: the voltage first, without the bus-power bit (this controller keeps the power it
  // has through such a write).
  uint8_t volt = 0;
  if (nb.vdd) {
    uint32_t caps = rd32(SDQOV_CAPS);
    if (nb.vdd <= 5 && (caps & CAP_1V8)) volt = PWR_1V8;
    else if (nb.vdd <= 20 && (caps & CAP_3V0)) volt = PWR_3V0;
    else if (caps & CAP_3V3) volt = PWR_3V3;
  }
  if (volt) wr8(SDQOV_PWR_CTL, volt);
  else if (!h->card_present(h, &h->card[0]) && !h->card_present(h, &h->card[1]))
    wr8(SDQOV_PWR_CTL, 0);

  // Clock: the base clock halved by N = 1, 2, 4 ... 128 until it is no faster than wanted.
  if (nb.clock_khz == 0) {
    wr16(SDQOV_CLK_CTL, 0);
    nb.actual_hz = 0;
  } else {
    const uint64_t base = rct_get_sd_freq();
    const uint64_t wanted = uint64_t{nb.clock_khz} * 1000;
    uint64_t f = base;
    uint32_t n = 0;
    while (f > wanted && n < 128) {
      n = n ? 2 * n : 1;
      f = base / (2 * n);
    }
    nb.actual_hz = static_cast<uint32_t>(f);
    wr16(SDQOV_CLK_CTL, static_cast<uint16_t>(n << 8 | CLK_INT_EN));
    if (sdqov_poll_reg(SDQOV_BASE + SDQOV_CLK_CTL, CLK_STABLE, 2, 1, CLK_STABLE) != 0)
      printk("sdqov: internal clock did not become stable");
    wr16(SDQOV_CLK_CTL, static_cast<uint16_t>(n << 8 | CLK_INT_EN | CLK_CARD_EN));
  }

  // Power switching.
  if (nb.power_mode == SDMMC_POWER_ON && h->bus.power_mode == SDMMC_POWER_OFF) {
    power_pin(h, card, true);
    wr8(SDQOV_PWR_CTL, static_cast<uint8_t>(rd8(SDQOV_PWR_CTL) | PWR_ON));
    // The controller ignores the bus-power bit while no voltage is selected (a reset after a
    // power-off applies settings without a supply). The bus then stays off in the record too,
    // so that the next settings with a supply switch it on; else the card would be identified
    // unpowered and answer nothing.
    if (!(rd8(SDQOV_PWR_CTL) & PWR_ON)) {
      power_pin(h, card, false);
      nb.power_mode = SDMMC_POWER_OFF;
    }
  } else if (nb.power_mode == SDMMC_POWER_OFF && h->bus.power_mode == SDMMC_POWER_ON) {
    power_pin(h, card, false);
    wr8(SDQOV_PWR_CTL, 0);
  }
  h->bus = nb;
  return 0;
}

int op_reset_cmd_data(SDMMC_HOST*) {
  int r = soft_reset(0x02);
  if (soft_reset(0x04) != 0) r = -1;
  wr16(SDQOV_NIS, 0xFFFF);
  wr16(SDQOV_EIS, 0xFFFF);
  return r;
}

int op_reset_all(SDMMC_HOST* h, SDMMC_CARD* card) {
  CpuLock lock;
  int r = soft_reset(0x01);
  wr8(SDQOV_TMO_CTL, SDQOV_TMO_DEFAULT);
  write_enables();
  SDMMC_BUS b = h->bus;
  b.power_mode = SDMMC_POWER_ON;
  op_set_bus(h, &b, card);
  return r;
}

int op_power_off(SDMMC_HOST* h, SDMMC_CARD* card) {
  CpuLock lock;
  SDMMC_BUS b = h->bus;
  b.clock_khz = 0;
  b.power_mode = SDMMC_POWER_OFF;
  return op_set_bus(h, &b, card);
}

// Waits until the present-state bits `mask` are clear: spins, then sleeps; false when they
// stay set.
bool wait_lines(uint32_t mask) {
  for (int i = 0; i < LINE_SPINS; ++i)
    if (!(rd32(SDQOV_STATE) & mask)) return true;
  for (int i = 0; i < LINE_SLEEPS; ++i) {
    dly_tsk(1);
    if (!(rd32(SDQOV_STATE) & mask)) return true;
  }
  return false;
}

void stop_card_clock() { wr16(SDQOV_CLK_CTL, static_cast<uint16_t>(rd16(SDQOV_CLK_CTL) & ~CLK_CARD_EN)); }
void start_card_clock() { wr16(SDQOV_CLK_CTL, static_cast<uint16_t>(rd16(SDQOV_CLK_CTL) | CLK_CARD_EN)); }

// What the card-detect handlers do for a slot whose pin changed.
void card_detect(SDMMC_HOST* h, unsigned slot, bool gone) {
  SDMMC_CARD* card = &h->card[slot];
  if (gone) {
    if (!h->card[slot ? 0 : 1].req_in_progress) {
      // A request of the pulled card is released now, and reports the removal.
      if (card->req_in_progress && h->req) {
        sdm.gone = true;
        h->req->cmd->error = SDMMC_ERR_NO_CARD;
        if (h->req->data) h->req->data->error = SDMMC_ERR_NO_CARD;
      }
      iset_flg(h->flag, SDMMC_FLG_CMD | SDMMC_FLG_DATA);
      op_reset_all(h, card);
    }
    if (slot == 0) idebou_post_d_eject();
    else idebou_post_l_eject();
  } else {
    if (slot == 0) idebou_post_d_insert();
    else idebou_post_l_insert();
  }
}

}  // namespace

bool shares_supply(SDMMC_HOST* h, SDMMC_CARD* card) {
  SDMMC_CARD* other = other_card(h, card);
  return other->initialised && !other->suspended && h->card_present(h, other);
}

void quiet_bus(SDMMC_HOST* h, SDMMC_CARD* card) {
  SDMMC_BUS b{};
  if (shares_supply(h, card)) {
    // The supply is shared: the other card keeps it, only the clock stops.
    b = SDMMC_BUS{0, 0, SDMMC_VDD_DEFAULT, 1, SDMMC_POWER_ON};
  }
  h->set_bus(h, &b, card);
}

}  // namespace sdmmc

using namespace sdmmc;

int sdqov_poll_reg(uint32_t addr, uint32_t mask, int width, int equal, uint32_t value) {
  auto done = [&] {
    uint32_t v = width == 1 ? readb(addr) : width == 2 ? readw(addr) : readl(addr);
    return ((v & mask) == value) == (equal != 0);
  };
  for (int i = 0; i < 10; ++i)
    if (done()) return 0;
  if (may_sleep()) {
    SYSTIM t0{}, t{};
    get_tim(&t0);
    for (;;) {
      dly_tsk(1);
      if (done()) return 0;
      get_tim(&t);
      if (t.ltime - t0.ltime >= POLL_SLEEP_MS) break;
    }
  } else {
    for (int i = 0; i < POLL_SPINS_LOCKED; ++i)
      if (done()) return 0;
  }
  return -1;
}

SDMMC_HOST* sdmmc_get_host(int n) {
  if (n < 0 || n >= SDMMC_HOSTS) return nullptr;
  return sdm.hosts[n];
}

int sdmmc_slot_index(const SDMMC_HOST* host, const SDMMC_CARD* card) {
  if (host->host_no) return 1;
  return card->slot ? 2 : 0;
}

int sdmmc_drive_index(const SDMMC_HOST* host, const SDMMC_CARD* card) {
  if (host->host_no) return 4;
  return card->slot ? 11 : 3;
}

int sdmmc_set_timeout(int slot_index, int kind, uint32_t ms) {
  if (slot_index < 0 || slot_index > 2) return -1;
  if (kind == SDMMC_TMO_IDENT) sdm.ident_tmo[slot_index] = ms;
  else if (kind == SDMMC_TMO_XFER) sdm.xfer_tmo[slot_index] = ms;
  else return -1;
  return 0;
}

int sdmmc_get_timeout(int slot_index, int kind, uint32_t* ms) {
  if (slot_index < 0 || slot_index > 2 || !ms) return -1;
  if (kind == SDMMC_TMO_IDENT) *ms = sdm.ident_tmo[slot_index];
  else if (kind == SDMMC_TMO_XFER) *ms = sdm.xfer_tmo[slot_index];
  else return -1;
  return 0;
}

void sdqov_request(SDMMC_HOST* h, SDMMC_CARD* card, SDMMC_REQ* req) {
  SDMMC_CMD* cmd = req->cmd;
  SDMMC_DATA* data = req->data;
  sdm.issued = false;
  const bool present = h->card_present(h, card) != 0;
  if (!present) {
    cmd->error = SDMMC_ERR_NO_CARD;
    return;
  }
  if (card->suspended) {
    cmd->error = SDMMC_ERR_UNUSABLE;
    return;
  }
  uint32_t phys = 0, len = 0;
  if (data) {
    len = data->blksz * data->blocks;
    phys = dram_phys(data->buf);
    const uint32_t last = phys + (len ? len - 1 : 0);
    if ((phys ^ last) & ~(SDQOV_DMA_WINDOW - 1)) {
      printk("WARNING: sdqov_request() crosses 512KB DMA boundary!");
      cmd->error = SDMMC_ERR_INVALID;
      return;
    }
  }

  scm_dev_lock(card->slot ? 4 : 3, 1);
  if (h->rca != card->rca || card->rca == 0) {
    const SDMMC_BUS b{card->clock_khz, 0, SDMMC_VDD_DEFAULT, 1, SDMMC_POWER_ON};
    h->set_bus(h, &b, card);
    h->rca = card->rca;
  }
  card->req_in_progress = 1;
  sdm.cmd_done = false;
  sdm.gone = false;
  clr_flg(h->flag, 0);
  h->req = req;

  // Command, transfer mode and host control for this request.
  stop_card_clock();
  uint8_t hc = static_cast<uint8_t>(rd8(SDQOV_HOST_CTL) & ~0x04);
  uint16_t command = static_cast<uint16_t>(cmd->opcode << 8 | sdmmc_rsp_bits(cmd->resp_type));
  uint16_t mode = 0, blkcnt = 0;
  uint8_t tmo = SDQOV_TMO_DEFAULT;
  if (data) {
    hc &= static_cast<uint8_t>(~0x0A);
    if (data->flags & SDMMC_DATA_8BIT) hc |= 0x08;
    else if (data->flags & SDMMC_DATA_4BIT) hc |= 0x02;
    switch (cmd->opcode) {
      case 53:
        blkcnt = static_cast<uint16_t>(data->blocks);
        mode = 0x22;
        break;
      case 18:
      case 25:
        blkcnt = static_cast<uint16_t>(data->blocks);
        if (blkcnt) mode = 0x26;
        break;
      case 14:
      case 19:
        blkcnt = 1;
        tmo = SDQOV_TMO_BUSTEST;
        break;
      default: break;
    }
    if (!(data->flags & SDMMC_DATA_WRITE)) mode |= 0x10;
    mode |= 0x01;
    command |= 0x20;
  }
  start_card_clock();

  bool bounce = false;
  if (!wait_lines(data ? PS_DAT_INHIBIT : PS_CMD_INHIBIT)) {
    if (data) data->error = SDMMC_ERR_DAT_LINE;
    else cmd->error = SDMMC_ERR_CMD_LINE;
  } else if (!sdm.gone) {
    if (data) {
      // The controller moves data by DMA from cache-line aligned buffers only; others pass
      // through the storage DMA area.
      if (phys % DMA_ALIGN) {
        bounce = true;
        uint8_t* area = dram_at<uint8_t>(FIOS_DMA_START);
        if (data->flags & SDMMC_DATA_WRITE) std::memcpy(area, data->buf, len);
        phys = FIOS_DMA_START;
        if (data->flags & SDMMC_DATA_WRITE) clean_d_cache_region(area, len);
        else flush_d_cache_region(area, len);
      } else if (data->flags & SDMMC_DATA_WRITE) {
        clean_d_cache_region(data->buf, len);
      } else {
        flush_d_cache_region(data->buf, len);
      }
      wr16(SDQOV_HOST_CTL, hc);
      wr8(SDQOV_TMO_CTL, tmo);
      wr32(SDQOV_DMA_ADDR, phys);
      wr16(SDQOV_BLK_SIZE, static_cast<uint16_t>((data->blksz & 0xFFF) | 0x7000));
      wr16(SDQOV_BLK_COUNT, blkcnt);
      wr32(SDQOV_ARG, cmd->arg);
      wr16(SDQOV_XFR_MODE, mode);
    } else {
      wr16(SDQOV_HOST_CTL, hc);
      wr32(SDQOV_ARG, cmd->arg);
    }
    // What an earlier command left behind (the end of an R1b busy raises transfer complete)
    // must not count for this one: the lines are free, so nothing of it is still to come.
    wr16(SDQOV_NIS, NIS_CMD | NIS_XFER | NIS_DMA);
    clr_flg(h->flag, 0);
    cmd->error = 0;
    if (data) data->error = 0;
    sdm.cmd_done = false;
    sdm.issued = true;
    wr16(SDQOV_CMD, command);

    const FLGPTN want = data ? SDMMC_FLG_CMD | SDMMC_FLG_DATA : SDMMC_FLG_CMD;
    FLGPTN got = 0;
    ER er = twai_flg(h->flag, want, TWF_ANDW, &got, static_cast<TMO>(cmd->timeout_ms));
    if (er != E_OK) {
      cmd->error = SDMMC_ERR_ISR_TIMEOUT;
      if (data) {
        data->error = SDMMC_ERR_ISR_TIMEOUT;
        h->reset_all(h, card);
      }
      printk("sdqov_request wait failed cmd=%d ercd=%d", static_cast<int>(cmd->opcode),
             static_cast<int>(er));
    } else if (bounce && !(data->flags & SDMMC_DATA_WRITE) && !data->error && !cmd->error) {
      std::memcpy(data->buf, dram_at<uint8_t>(FIOS_DMA_START), len);
    }
  }
  // Between requests the card clock is stopped.
  stop_card_clock();
  if (sdm.gone) {
    cmd->error = SDMMC_ERR_NO_CARD;
    if (data) data->error = SDMMC_ERR_NO_CARD;
  }
  h->req = nullptr;
  card->req_in_progress = 0;
  scm_dev_unlock(1);
}

void sdqov_isr(VP_INT arg) {
  SDMMC_HOST* h = reinterpret_cast<SDMMC_HOST*>(arg);
  const uint16_t nis = rd16(SDQOV_NIS);
  const uint16_t eis = rd16(SDQOV_EIS);
  if (nis == 0) return;
  if (nis & NIS_CARD_INT) {
    const uint16_t en = rd16(SDQOV_NIS_EN);
    if (en & NIS_CARD_INT) wr16(SDQOV_NIS_EN, static_cast<uint16_t>(en & ~NIS_CARD_INT));
  }
  wr16(SDQOV_NIS, nis);
  if (eis & EIS_ACMD12) (void)rd16(SDQOV_ACMD12_ERR);
  wr16(SDQOV_EIS, eis);
  if (nis & NIS_DMA) {
    const uint32_t step = 4096u << ((rd16(SDQOV_BLK_SIZE) >> 12) & 7);
    wr32(SDQOV_DMA_ADDR, rd32(SDQOV_DMA_ADDR) + step);
  }

  SDMMC_REQ* req = h->req;
  if (req) {
    SDMMC_CMD* cmd = req->cmd;
    SDMMC_DATA* data = req->data;
    const uint16_t ce = eis & EIS_CMD_MASK;
    const uint16_t de = eis & static_cast<uint16_t>(~EIS_CMD_MASK);
    FLGPTN set = 0;
    bool reset = false;
    auto read_response = [&] {
      const uint32_t r0 = rd32(SDQOV_RESP0), r1 = rd32(SDQOV_RESP1), r2 = rd32(SDQOV_RESP2),
                     r3 = rd32(SDQOV_RESP3);
      cmd->resp[0] = r3 << 8 | r2 >> 24;
      cmd->resp[1] = r2 << 8 | r1 >> 24;
      cmd->resp[2] = r1 << 8 | r0 >> 24;
      cmd->resp[3] = r0 << 8;
    };
    if (nis & NIS_CMD) {
      cmd->error = ce ? map_cmd_error(ce) : 0;
      if (ce) reset = true;
      read_response();
      sdm.cmd_done = true;
      set |= SDMMC_FLG_CMD;
    }
    if (data) {
      if (nis & NIS_XFER) {
        data->error = de ? map_data_error(de) : 0;
        if (de) reset = true;
        set |= SDMMC_FLG_DATA;
      } else if (eis) {
        // The data phase failed, or never started because its command did: without a data
        // error bit that is the invalid transfer (-4), the command keeps its own code.
        data->error = map_data_error(de);
        reset = true;
        set |= SDMMC_FLG_DATA;
        if (!sdm.cmd_done) {
          cmd->error = ce ? map_cmd_error(ce) : data->error;
          read_response();
          sdm.cmd_done = true;
          set |= SDMMC_FLG_CMD;
        }
      }
    }
    if (reset) h->reset_all(h, &h->card[0]);
    if (set) iset_flg(h->flag, set);
  }
  clear_irq(SDQOV_IRQ, 1);
}

void sdqov_cd_isr(VP_INT arg) {
  SDMMC_HOST* h = reinterpret_cast<SDMMC_HOST*>(arg);
  const bool gone = read_pin(SDQOV_CD_GPIO, true) != 0;
  card_detect(h, 0, gone);
  clear_irq(SDQOV_CD_IRQ, 1);
}

void sdqov_cd2_isr(VP_INT arg) {
  SDMMC_HOST* h = reinterpret_cast<SDMMC_HOST*>(arg);
  if (board_pins.slot1_cd < 0) return;
  const uint32_t pin = static_cast<uint32_t>(board_pins.slot1_cd);
  const bool gone = read_pin(pin, false) != 0;
  card_detect(h, 1, gone);
  clear_irq(GPIO_IRQ_BASE + pin, 1);
}

int sdqov_host_init(int host) {
  if (host != 0) return -1;
  printk("Initialize QOV SD host controller %d", host);
  rct_set_sd_clk_div();
  rct_sd_clk_hook(0);

  sdm.sdio_enabled = bp_exists("sdio", "enable") ? 1 : 0;
  for (int i = 0; i < 3; ++i) {
    sdm.ident_tmo[i] = 1000;
    sdm.xfer_tmo[i] = 5000;
  }
  sdm.next_mmc_rca = 1;
  sdm.probe_sdio = 1;
  sdm.probe_mem = 1;

  SDMMC_HOST* h = &sdm.host0;
  std::memset(h, 0, sizeof *h);
  h->host_no = 0;
  h->card_present = op_card_present;
  h->write_protect = op_write_protect;
  h->request = sdqov_request;
  h->reset_cmd_data = op_reset_cmd_data;
  h->set_bus = op_set_bus;
  h->power_off = op_power_off;
  h->reset_all = op_reset_all;
  for (int s = 0; s < SDMMC_SLOTS; ++s) {
    h->card[s].slot = static_cast<uint8_t>(s);
    h->card[s].format = -1;
  }
  const T_CFLG cflg{TA_CLR, 0};
  ER_ID flg = acre_flg(&cflg);
  if (flg < 0) {
    printk("sdqov_host_init: acre_flg failed (%d)", static_cast<int>(flg));
    return -1;
  }
  h->flag = flg;
  sdm.hosts[0] = h;

  if (soft_reset(0x01) != 0) return -1;
  wr8(SDQOV_TMO_CTL, SDQOV_TMO_DEFAULT);
  for (uint32_t off = SDQOV_NIS; off <= SDQOV_EIS_SIG; off += 2) wr16(off, 0);
  write_enables();

  const SDMMC_BUS off{0, 0, 0, 0, SDMMC_POWER_OFF};
  h->set_bus(h, &off, &h->card[0]);
  write_enables();

  intc_set_trigger(SDQOV_IRQ, 4);  // high level
  int r = request_irq(SDQOV_IRQ, IRQF_MASK_LINE | IRQF_EXTRA, sdqov_isr, reinterpret_cast<VP_INT>(h));
  if (r < 0) printk("request_irq(%d, ...) error: %d", static_cast<int>(SDQOV_IRQ), r);
  enable_irq(SDQOV_IRQ, sdqov_isr);
  intc_set_trigger(SDQOV_CD_IRQ, 2);  // both edges
  r = request_irq(SDQOV_CD_IRQ, IRQF_MASK_LINE | IRQF_EXTRA, sdqov_cd_isr, reinterpret_cast<VP_INT>(h));
  if (r < 0) printk("request_irq(%d, ...) error: %d", static_cast<int>(SDQOV_CD_IRQ), r);
  enable_irq(SDQOV_CD_IRQ, sdqov_cd_isr);
  if (board_pins.slot1_cd >= 0) {
    const uint32_t pin = static_cast<uint32_t>(board_pins.slot1_cd);
    gpio_config(pin, GPIO_FUNC_IN);
    intc_set_trigger(GPIO_IRQ_BASE + pin, 2);
    r = request_irq(GPIO_IRQ_BASE + pin, IRQF_MASK_LINE | IRQF_SHARED, sdqov_cd2_isr,
                    reinterpret_cast<VP_INT>(h));
    if (r < 0) printk("request_irq(%d, ...) error: %d", static_cast<int>(GPIO_IRQ_BASE + pin), r);
    enable_irq(GPIO_IRQ_BASE + pin, sdqov_cd2_isr);
  }
  if (board_pins.slot1_wp >= 0) gpio_config(static_cast<uint32_t>(board_pins.slot1_wp), GPIO_FUNC_IN);

  return sdmmc_register_host(h);
}
