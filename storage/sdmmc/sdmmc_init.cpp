// Card initialisation: identification of SDIO, SD and MMC cards, registers, capacity, bus width
// and clock, the read test and the retries at lower clocks; card records, card information,
// suspend, resume and re-initialisation, and the registration of the two slots as drives.
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "bootparam.h"
#include "printk.h"
#include "sdfs.h"
#include "sdmmc_priv.h"
#include "sysmem.h"

using namespace sdmmc;

namespace {

constexpr uint32_t ID_KHZ = 100;
constexpr uint32_t DEFAULT_KHZ = 25000;
constexpr uint32_t SD_HS_KHZ = 50000;
constexpr uint32_t MMC_HS_KHZ = 52000;
constexpr uint32_t OCR_READY = 1u << 31;
constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t MMC_OCR = 0x40FF0000;

unsigned lowest_bit(uint32_t v) {
  for (unsigned b = 0; b < 24; ++b)
    if (v & (1u << b)) return b;
  return 0;
}

// An operating-condition command sent once a tick, up to `tries` times, until the card reports
// the end of its power-up; `ocr` receives the last answer.
template <class Send>
int poll_ready(int tries, uint32_t* ocr, Send send) {
  for (int i = 0; i < tries; ++i) {
    const int err = send(ocr);
    if (err) return err;
    dly_tsk(1);
    if (*ocr & OCR_READY) return 0;
  }
  return SDMMC_ERR_TIMEOUT;
}

void apply(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t khz, uint16_t vdd = SDMMC_VDD_DEFAULT) {
  const SDMMC_BUS b{khz, 0, vdd, 1, SDMMC_POWER_ON};
  h->set_bus(h, &b, c);
}

// A buffer from the cached heap, given back at the end of the scope.
class HeapBuf {
 public:
  HeapBuf(uint32_t size, uint32_t align) {
    void* a = nullptr;
    if (get_align_buf(&a, &raw_, size, align, 1) == 0) buf_ = static_cast<uint8_t*>(a);
  }
  ~HeapBuf() {
    if (raw_) rel_align_buf(raw_, 1);
  }
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  uint8_t* get() const { return buf_; }

 private:
  uint8_t* buf_ = nullptr;
  void* raw_ = nullptr;
};

// Reads block 0, then up to three times two blocks at card address 0x4000: the chosen clock
// and bus width must carry real multi-block transfers.
int read_test(SDMMC_HOST* h, SDMMC_CARD* c) {
  HeapBuf buf(1024, 1024);
  if (!buf.get()) return SDMMC_ERR_NOMEM;
  int err = sdmmc_read_single(h, c, 0, buf.get());
  for (int i = 0; i < 3 && !err; ++i) err = sdmmc_read_multi(h, c, 0x4000, buf.get(), 2);
  return err;
}

// Outcome of one attempt: 0, or an error that either lowers the clock or not.
struct Outcome {
  int err;
  bool lower_clock;
};
Outcome ok() { return {0, false}; }
Outcome ends(int err) { return {err, false}; }
Outcome fails(int err) { return {err, true}; }

// The probes of the identification (the I/O condition, the interface condition, the first
// application command): a card of another kind does not answer them, and that silence is no I/O
// error of a healthy card. Any other failure is recorded.
template <class Send>
int probe(Send send) {
  sdm.probing = true;
  const int err = send();
  sdm.probing = false;
  return err;
}

Outcome sdio_probe(SDMMC_HOST* h, SDMMC_CARD* c, bool* done) {
  *done = false;
  SDMMC_IO_OCR io{};
  if (probe([&] { return sdmmc_io_send_op_cond(h, c, 0, &io); }) != 0 || io.ocr == 0) return ok();
  apply(h, c, ID_KHZ, static_cast<uint16_t>(lowest_bit(io.ocr)));
  const uint32_t ocr = io.ocr;
  bool ready = false;
  for (int i = 0; i < 1000 && !ready; ++i) {
    int err = sdmmc_io_send_op_cond(h, c, ocr, &io);
    if (err) return ends(err);
    dly_tsk(1);
    ready = io.ready != 0;
  }
  if (!ready) return ends(SDMMC_ERR_TIMEOUT);
  int err = sdmmc_send_relative_addr(h, c, 0);
  if (err) return ends(err);
  c->is_sdio = 1;
  c->io_functions = static_cast<uint8_t>(io.functions);
  c->io_mem_present = static_cast<uint8_t>(io.mem_present);
  apply(h, c, DEFAULT_KHZ);
  if (sdmmc_select_card(h, c, c->rca) == 0) {
    const unsigned last = io.functions > 7 ? 7 : io.functions;
    for (unsigned f = 0; f <= last; ++f) {
      uint8_t b[3] = {};
      bool all = true;
      for (unsigned i = 0; i < 3 && all; ++i)
        all = sdmmc_io_rw_direct(h, c, 0, 0, 0, f * 0x100 + 9 + i, 0, &b[i]) == 0;
      if (all) c->cis[f] = b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16;
    }
  }
  if (!io.mem_present) *done = true;
  return ok();
}

// The SD high-speed switch (only with the boot option sdspeed=high).
Outcome sd_high_speed(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t imposed) {
  HeapBuf st(64, 8);
  if (!st.get()) return fails(SDMMC_ERR_NOMEM);
  int err = sdmmc_switch_func(h, c, 0, 1, 0, st.get());
  if (!err && (st.get()[16] & 0xF) != 0xF) c->max_rate_hz = 50000000;
  else if (c->max_rate_hz != 50000000) return ok();
  if (c->clock_khz < DEFAULT_KHZ) return ok();
  if (sdmmc_switch_func(h, c, 1, 1, 0, st.get()) != 0) return ok();
  uint16_t support, busy;
  std::memcpy(&support, st.get() + 12, 2);
  std::memcpy(&busy, st.get() + 28, 2);
  if (!(support & 2) || (busy & 2)) return fails(SDMMC_ERR_TIMEOUT);
  if (!c->high_speed) {
    c->high_speed = 1;
    if (!imposed) c->clock_khz = SD_HS_KHZ;
  }
  return ok();
}

Outcome setup_sd(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t imposed) {
  uint32_t st = 0;
  int err = sdmmc_send_status(h, c, &st);
  if (!err) err = sdmmc_select_card(h, c, c->rca);
  if (!err) err = sdmmc_set_clr_card_detect(h, c, 0);
  if (err) return fails(err);
  c->bus_width = sdmmc_set_bus_width(h, c, 2) == 0 ? 4 : 1;
  err = sdmmc_set_blocklen(h, c, 512);
  if (err) return fails(err);
  if (bp_exists("sdspeed", "high")) {
    Outcome o = sd_high_speed(h, c, imposed);
    if (o.err) return o;
  }
  apply(h, c, c->clock_khz);
  err = read_test(h, c);
  if (err) return fails(err);
  c->write_protect = static_cast<uint8_t>(h->write_protect(h, c));
  return ok();
}

Outcome setup_mmc3(SDMMC_HOST* h, SDMMC_CARD* c) {
  apply(h, c, c->clock_khz);
  c->bus_width = 1;
  int err = sdmmc_select_card(h, c, c->rca);
  if (!err) err = sdmmc_set_blocklen(h, c, 512);
  if (!err) err = read_test(h, c);
  return err ? fails(err) : ok();
}

// The bus test at `width`: the pattern sent with CMD19 comes back inverted with CMD14.
int mmc_bus_test(SDMMC_HOST* h, SDMMC_CARD* c, unsigned width) {
  HeapBuf buf(512, 32);
  if (!buf.get()) return SDMMC_ERR_NOMEM;
  uint8_t* p = buf.get();
  std::memset(p, 0, 512);
  p[0] = 0x5A;
  if (width == 8) p[1] = 0x5A;
  int err = sdmmc_bustest_write(h, c, p, 512);
  if (err) return err;
  std::memset(p, 0, 512);
  err = sdmmc_bustest_read(h, c, p, 512);
  if (err) return err;
  if (p[0] != 0xA5 || (width == 8 && p[1] != 0xA5)) return SDMMC_ERR_TIMEOUT;
  return 0;
}

Outcome setup_mmc4(SDMMC_HOST* h, SDMMC_CARD* c) {
  c->bus_width = 1;
  int err = sdmmc_select_card(h, c, c->rca);
  if (!err) {
    HeapBuf ext(512, 32);
    if (!ext.get()) err = SDMMC_ERR_NOMEM;
    else err = sdmmc_send_ext_csd(h, c, ext.get());
    if (!err) std::memcpy(c->ext_csd, ext.get(), sizeof c->ext_csd);
  }
  if (!err) err = sdmmc_set_blocklen(h, c, 512);
  if (err) return fails(err);
  const bool fast = c->ext_csd[196] & 2;
  if (c->init_retries == 0 || c->clock_khz == 0) c->clock_khz = fast ? MMC_HS_KHZ : DEFAULT_KHZ;
  if (c->mmc_sector_mode) {
    const uint32_t sectors = c->ext_csd[212] | uint32_t{c->ext_csd[213]} << 8 |
                             uint32_t{c->ext_csd[214]} << 16 | uint32_t{c->ext_csd[215]} << 24;
    c->capacity = uint64_t{sectors} * 512;
  }
  if (fast && c->clock_khz > DEFAULT_KHZ) {
    err = sdmmc_switch(h, c, 3, 185, 1, 0);
    if (err) return fails(err);
    c->high_speed = 1;
  }
  apply(h, c, c->clock_khz);

  const bool no8 = bp_exists("mmc8", "disable") || bp_exists("mmc4", "disable");
  const bool no4 = bp_exists("mmc4", "disable");
  unsigned width = 1;
  if (!(c->bustest_fail & 2) && !no8) width = 8;
  else if (!(c->bustest_fail & 1) && !no4) width = 4;
  c->bus_width = width;
  if (width > 1) {
    err = mmc_bus_test(h, c, width);
    if (err) {
      c->bustest_fail |= width == 8 ? 2 : 1;
      return fails(err);
    }
    err = sdmmc_switch(h, c, 3, 183, width == 8 ? 2 : 1, 0);
    if (err) return fails(err);
  }
  err = read_test(h, c);
  return err ? fails(err) : ok();
}

Outcome attempt(SDMMC_HOST* h, SDMMC_CARD* c, uint32_t imposed) {
  // What an earlier attempt learnt of the card is learnt again.
  c->rca = 0;
  c->is_sdio = c->is_sd = c->is_mmc = 0;
  c->sd_v2 = c->high_capacity = c->block_addr = c->mmc_sector_mode = 0;
  c->clock_khz = ID_KHZ;
  apply(h, c, ID_KHZ);

  if (sdm.probe_sdio) {
    bool io_only = false;
    Outcome o = sdio_probe(h, c, &io_only);
    if (o.err || io_only) return o;
  }
  if (!sdm.probe_mem) return c->is_sdio ? ok() : ends(SDMMC_ERR_UNUSABLE);

  int err = sdmmc_go_idle(h, c);
  if (err) return ends(err);
  err = probe([&] { return sdmmc_send_if_cond(h, c); });
  if (err == SDMMC_ERR_UNUSABLE) return ends(err);
  if (err) {
    c->sd_v2 = 0;
    err = sdmmc_go_idle(h, c);
    if (err) return ends(err);
  }
  uint32_t ocr = 0;
  bool& mmc = sdm.mmc_note[c->slot];
  mmc = false;
  if (probe([&] { return sdmmc_app_send_op_cond(h, c, 0, 0, &ocr); }) == 0) {
    c->ocr = ocr;
    apply(h, c, ID_KHZ, static_cast<uint16_t>(lowest_bit(ocr & 0xFFFFFF)));
    err = poll_ready(3000, &ocr, [&](uint32_t* o) {
      return sdmmc_app_send_op_cond(h, c, c->ocr & 0xFFFFFF, c->sd_v2 != 0, o);
    });
    if (err) return ends(err);
    c->ocr = ocr;
  } else {
    mmc = true;
    err = sdmmc_go_idle(h, c);
    if (err) return ends(err);
    err = poll_ready(1000, &ocr, [&](uint32_t* o) { return sdmmc_send_op_cond(h, c, MMC_OCR, o); });
    if (err) return ends(err);
    c->ocr = ocr;
    if (ocr & OCR_CCS) c->block_addr = c->mmc_sector_mode = 1;
  }

  err = sdmmc_all_send_cid(h, c);
  if (err) return ends(err);
  if (mmc) err = sdmmc_send_relative_addr(h, c, static_cast<uint16_t>(sdm.next_mmc_rca++));
  else err = sdmmc_send_relative_addr(h, c, 0);
  if (err) return ends(err);
  c->is_mmc = mmc;
  c->is_sd = !mmc;
  err = sdmmc_send_csd(h, c);
  if (err) return ends(err);
  c->capacity = sdmmc_csd_capacity(&c->csd, c->high_capacity);
  if (c->high_capacity) c->block_addr = 1;
  c->max_rate_hz = sdmmc_tran_speed_hz(c->csd.tran_speed);

  if (imposed) {
    c->clock_khz = imposed;
    c->imposed_khz = imposed;
  } else {
    c->clock_khz = DEFAULT_KHZ;
    c->imposed_khz = 0;
  }
  if (!mmc) return setup_sd(h, c, imposed);
  if (c->csd.spec_vers < 4) return setup_mmc3(h, c);
  return setup_mmc4(h, c);
}

}  // namespace

uint64_t sdmmc_csd_capacity(const SDMMC_CSD* csd, int high_capacity) {
  if (high_capacity) return (uint64_t{csd->c_size} + 1) * 512 * 1024;
  return (uint64_t{csd->c_size} + 1) << (csd->c_size_mult + 2 + csd->read_bl_len);
}

uint32_t sdmmc_tran_speed_hz(uint8_t tran_speed) {
  static constexpr uint32_t unit[8] = {10000, 100000, 1000000, 10000000, 0, 0, 0, 0};
  static constexpr uint32_t mult[16] = {0, 10, 12, 13, 15, 20, 25, 30,
                                        35, 40, 45, 50, 55, 60, 70, 80};
  return unit[tran_speed & 7] * mult[(tran_speed >> 3) & 0xF];
}

namespace {

// A card still programming the last write refuses the switch function: wait (a tick at a time,
// a quarter of a second at most) until it is back in the transfer state, ready for data.
int wait_transfer_state(SDMMC_HOST* h, SDMMC_CARD* c) {
  constexpr uint32_t READY_FOR_DATA = 1u << 8, STATE_TRAN = 4;
  for (int i = 0; i < 250; ++i) {
    uint32_t st = 0;
    const int err = sdmmc_send_status(h, c, &st);
    if (err) return err;
    if ((st & READY_FOR_DATA) && ((st >> 9) & 0xF) == STATE_TRAN) return 0;
    dly_tsk(1);
  }
  return SDMMC_ERR_TIMEOUT;
}

}  // namespace

int sdmmc_set_card_speed(SDMMC_HOST* h, SDMMC_CARD* c, int mode) {
  if (!h || !c || !c->is_sd || c->is_sdio || (mode != 0 && mode != 2)) return SDMMC_ERR_INVALID;
  if (mode == 2 ? c->high_speed != 0 : !c->forced_hs) return 0;
  if (const int err = wait_transfer_state(h, c)) return err;
  if (mode == 2) {
    const uint32_t before = c->clock_khz;
    const Outcome o = sd_high_speed(h, c, c->imposed_khz);
    if (o.err) return o.err;
    if (!c->high_speed) return SDMMC_ERR_UNUSABLE;
    c->forced_hs = 1;
    c->setup_khz = before;
    apply(h, c, c->clock_khz);
    return 0;
  }
  // The clock the card was set up at first (a card in default speed cannot follow the faster
  // one, not even for the switch's own status block), then function group 1 back to default.
  HeapBuf st(64, 8);
  if (!st.get()) return SDMMC_ERR_NOMEM;
  c->clock_khz = c->setup_khz;
  apply(h, c, c->clock_khz);
  const int err = sdmmc_switch_func(h, c, 1, 0, 0, st.get());
  if (err) return err;
  c->high_speed = 0;
  c->forced_hs = 0;
  return 0;
}

int sdmmc_init_card(SDMMC_HOST* h, SDMMC_CARD* c, int retries, uint32_t clock_khz) {
  c->forced_hs = 0;
  c->clock_khz = ID_KHZ;
  c->init_retries = 0;
  c->high_speed = 0;
  c->bus_width = 1;
  uint32_t imposed = clock_khz;
  for (;;) {
    Outcome o = attempt(h, c, imposed);
    if (o.err == 0) {
      c->initialised = 1;
      return 0;
    }
    if (o.lower_clock) c->clock_khz /= 2;
    c->initialised = 0;

    // Power the card down (unless another card shares the supply), and up again.
    SDMMC_CARD* other = other_card(h, c);
    if (shares_supply(h, c) && c->is_sdio) {
      // Without a power cycle the I/O part is reset through its common registers.
      sdmmc_io_rw_direct(h, c, 1, 0, 0, 0x06, 0x08, nullptr);
    }
    quiet_bus(h, c);
    dly_tsk(300);
    apply(h, c, ID_KHZ);
    dly_tsk(1);

    if (h->card_present(h, c)) {
      sdm.mmc_note[c->slot] = false;
      {
        CpuLock lock;
        if (!h->card[0].req_in_progress && !h->card[1].req_in_progress) h->reset_cmd_data(h);
      }
      if (retries == 0) {
        ++c->init_retries;
      } else if (retries >= 1) {
        ++c->init_retries;
        retries = retries == 1 ? -1 : retries - 1;
        if (c->clock_khz != ID_KHZ) imposed = c->clock_khz;
      } else {
        return o.err;
      }
      continue;
    }
    // The card is gone.
    SDMMC_BUS b{};
    if (other->initialised && other->clock_khz)
      b = SDMMC_BUS{other->clock_khz, 0, SDMMC_VDD_DEFAULT, 1, SDMMC_POWER_ON};
    h->set_bus(h, &b, c);
    dly_tsk(1);
    return o.err;
  }
}

int sdmmc_reset_card(SDMMC_HOST* h, SDMMC_CARD* c) {
  quiet_bus(h, c);
  {
    CpuLock lock;
    const uint8_t slot = c->slot;
    std::memset(c, 0, sizeof *c);
    c->slot = slot;
    c->format = -1;
  }
  h->rca = 0;
  return 0;
}

int sdmmc_get_card_info(int host, int slot, SCM_CARD_INFO* info) {
  if (!info) return -1;
  int index = -1;
  if (host == 0 && slot == 0) index = 3;
  else if (host == 1 && slot == 0) index = 4;
  else if (host == 0 && slot == 1) index = 11;
  if (index < 0) return -1;
  SDMMC_HOST* h = sdmmc_get_host(host);
  if (!h) return -1;
  SDMMC_CARD* c = &h->card[slot];
  std::memset(info, 0, sizeof *info);
  info->present = static_cast<uint8_t>(h->card_present(h, c));
  info->bus_width = static_cast<uint8_t>(c->bus_width);
  info->format = c->format;
  if (c->is_sdio) info->type = 2;
  if (c->is_sd || c->is_mmc) {
    info->maker_id = c->cid.mid;
    info->device_id = c->cid.pnm[5];
    std::memcpy(info->name, c->cid.pnm, sizeof c->cid.pnm);
    info->type += 1;
    info->sector_size = 512;
    info->total_sectors = static_cast<uint32_t>(c->capacity / 512);
    c->write_protect = static_cast<uint8_t>(h->write_protect(h, c));
    info->write_protect = c->write_protect;
    std::snprintf(info->speed, 16, "%d Hz", static_cast<int>(h->bus.actual_hz));
    if (c->is_sd) info->type += 8 + (c->sd_v2 ? 32 : 0);
    else info->type += 16;
  }
  return 0;
}

int sdmmc_suspend(SDMMC_HOST* h, SDMMC_CARD* c, int) {
  if (c->suspended) return -1;
  h->power_off(h, c);
  c->suspended = 1;
  return 0;
}

// The argument of resume (the card manager's suspend action) and of reinit (the shell's bus
// mode) is not a clock: the card chooses its own.
int sdmmc_resume(SDMMC_HOST* h, SDMMC_CARD* c, int) {
  if (!c->suspended) return -1;
  c->suspended = 0;
  h->reset_all(h, c);
  return sdmmc_init_card(h, c, 1, 0);
}

int sdmmc_reinit(SDMMC_HOST* h, SDMMC_CARD* c, int) {
  h->reset_cmd_data(h);
  return sdmmc_init_card(h, c, 1, 0);
}

namespace {

SDMMC_CARD* card_of(int slot) {
  SDMMC_HOST* h = sdmmc_get_host(0);
  return h ? &h->card[slot] : nullptr;
}

int get_info_d(SCM_CARD_INFO* info) { return sdmmc_get_card_info(0, 0, info); }
int get_info_l(SCM_CARD_INFO* info) { return sdmmc_get_card_info(0, 1, info); }
int suspend_d(int a) { return card_of(0) ? sdmmc_suspend(sdmmc_get_host(0), card_of(0), a) : -1; }
int suspend_l(int a) { return card_of(1) ? sdmmc_suspend(sdmmc_get_host(0), card_of(1), a) : -1; }
int resume_d(int a) { return card_of(0) ? sdmmc_resume(sdmmc_get_host(0), card_of(0), a) : -1; }
int resume_l(int a) { return card_of(1) ? sdmmc_resume(sdmmc_get_host(0), card_of(1), a) : -1; }
int reinit_d(int m) { return card_of(0) ? sdmmc_reinit(sdmmc_get_host(0), card_of(0), m) : -1; }
int reinit_l(int m) { return card_of(1) ? sdmmc_reinit(sdmmc_get_host(0), card_of(1), m) : -1; }

}  // namespace

int sdmmc_register_host(SDMMC_HOST* h) {
  if (!h || h->host_no != 0) return -1;
  sdm.hosts[0] = h;

  struct SlotDrive {
    int index;
    const char* name;
    int (*get_info)(SCM_CARD_INFO*);
    int (*suspend)(int);
    int (*resume)(int);
    int (*reinit)(int);
    ER (*post_insert)();
  };
  // The sector operations (read, write, statistics, FSInfo cache, boot sector) are the SD
  // block driver's, of instance 0 for the first slot and 2 for the second.
  static constexpr SlotDrive slots[SDMMC_SLOTS] = {
      {3, "SD/MMC", get_info_d, suspend_d, resume_d, reinit_d, stk_post_d_insert},
      {11, "SDIO", get_info_l, suspend_l, resume_l, reinit_l, stk_post_l_insert},
  };
  for (int s = 0; s < SDMMC_SLOTS; ++s) {
    const SlotDrive& sd = slots[s];
    h->card[s].slot = static_cast<uint8_t>(s);
    STG_DRIVE* d = &sdm.drive[s];
    std::memset(d, 0, sizeof *d);
    std::snprintf(d->name, sizeof d->name, "%s", sd.name);
    d->get_info = sd.get_info;
    d->suspend = sd.suspend;
    d->resume = sd.resume;
    d->reinit = sd.reinit;
    sdfs_fill_drive(s == 0 ? 0 : 2, d);
    scm_register_drive(sd.index, d);
    if (h->card_present(h, &h->card[s]) && stg_boot_device() != sd.index &&
        scm_hold_insert(sd.index, 1) == 0)
      sd.post_insert();
  }
  return 0;
}

void sdmmc_print_sdio_interface(uint8_t code) {
  static constexpr const char* names[16] = {
      "No SDIO standard interface", "SDIO standard UART",
      "SDIO type-A bluetooth standard interface", "SDIO type-B bluetooth standard interface",
      "SDIO GPS standard interface", "SDIO camera standard interface",
      "SDIO PHS standard interface", "SDIO WLAN interface",
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      "Identify SDIO function code in extended function code"};
  const char* n = names[code & 0xF];
  if (n) printk("%s", n);
}

void sdmmc_print_sdio_capability(uint8_t caps) {
  static constexpr const char* bits[8] = {
      "card support direct command during data transfer", "card support multi-block",
      "card support read wait", "card support suspend/resume",
      "card support interrupt between blocks ofdata in 4-bit SD mode",
      "enable interrupt between blocks of data", "card is a low speed card",
      "4-bit support in low speed card"};
  for (unsigned b = 0; b < 8; ++b)
    if (caps & (1u << b)) printk("%s", bits[b]);
}
