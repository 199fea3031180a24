// The NAND controller driver: one request at a time through the flash I/O controller (under the
// storage-controller lock), data by DMA channel 0 through the controller's FIFO, completion by
// the command-done and DMA-done interrupts through an event flag; on top of it the operation
// table and the block-relative page, span, sector, erase, copy and bad-block operations, which
// the NAND mutex serialises.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "dma.h"
#include "gpio.h"
#include "nand_priv.h"
#include "printk.h"
#include "rct.h"
#include "scm.h"
#include "stg_links.h"
#include "sysmem.h"

using namespace nand;

namespace {

// One request block. run() clears and fills it under the controller lock, qov_request() turns it
// into register writes, and the transfer interrupt writes dma_status back into it. len is in
// bytes; ecc selects the mode bits that go into the flags word.
struct NAND_REQ {
  int result;
  uint32_t cmd;
  NAND_HOST* host;
  void* nor;
  uint32_t addr_hi;
  uint32_t addr_lo;
  uint32_t cb_dst;
  void* buf;
  uint32_t len;
  int area;
  int ecc;
  uint8_t count;
  uint8_t pages;
  uint32_t* out;
  uint32_t dma_status;
};

// The flash host controller record.
struct FLASH_HOSTC {
  // Event flag between the interrupts and the waiting task: bit 1 is set by nand_cmd_done, bit 2
  // by nand_xfer_done.
  ID flag;
  NAND_HOST nand;
  NAND_REQ req;
  // Retry statistics kept by op_read: how many reads needed a second attempt, and below it the
  // largest number of retries one read took.
  uint32_t retry_reads;
  uint32_t retry_max;
};

FLASH_HOSTC g_fhc;

// Driver set-up: the scratch page and the NAND mutex.
struct NandDrv {
  uint8_t* scratch;
  void* scratch_raw;
  ID mtx;
} g_drv;

// The DMA area holds the bounce buffer at its start and the DMA descriptor in its last 32 bytes.
// Stopping the buffer 64 bytes short of the end keeps data from overwriting the descriptor.
constexpr uint32_t BOUNCE_SIZE = FIOS_DMA_SIZE - 64;
constexpr uint32_t DESC_PHYS = FIOS_DMA_START + FIOS_DMA_SIZE - 32;
constexpr TMO REQ_TMO = 5000;

// Scoped hold of the NAND mutex. held_ records whether this object obtained it, so a refused lock
// is not followed by an unlock that would release somebody else's hold, such as one taken earlier
// with nand_hold.
class NandLock {
 public:
  NandLock() : held_(g_drv.mtx > 0 && loc_mtx(g_drv.mtx) == E_OK) {}
  ~NandLock() {
    if (held_) unl_mtx(g_drv.mtx);
  }
  NandLock(const NandLock&) = delete;
  NandLock& operator=(const NandLock&) = delete;

 private:
  bool held_;
};

// Scoped hold of the storage controller. It also guards the single request block g_fhc.req, so it
// has to be taken before that block is filled and kept until the result has been read.
class CtrlLock {
 public:
  CtrlLock() { scm_dev_lock(SCM_DEV_NAND, 1); }
  ~CtrlLock() { scm_dev_unlock(1); }
  CtrlLock(const CtrlLock&) = delete;
  CtrlLock& operator=(const CtrlLock&) = delete;
};

NAND_HOST* host() { return &g_fhc.nand; }

void record(int code) {
  if (const char* t = nand_op_err_text(code)) scm_record_ioerr(SCM_DRIVE_NAND, code, t);
}

// A NOR device answers much more slowly than NAND (sector erases take seconds).
constexpr TMO NOR_REQ_TMO = 50000;

int wait_flag(FLGPTN want, bool dma, bool nor) {
  FLGPTN got = 0;
  // TWF_ANDW waits until the bits in `want` are set together, and the flag's TA_CLR attribute
  // clears it when the wait succeeds, so the next request does not see this one's completion.
  ER er = twai_flg(g_fhc.flag, want, TWF_ANDW, &got, nor ? NOR_REQ_TMO : REQ_TMO);
  if (er != E_OK) {
    printk(nor ? "nor_qov_request twai_flg failed" : "nand_qov_request twai_flg failed");
    if (dma) printk("command 0x%x(0xe:read, 0xf:write)", static_cast<unsigned>(g_fhc.req.cmd));
    printk("ercd %d", static_cast<int>(er));
  }
  return er;
}

// The order of the tests sets the priority: 0x5000000 gives -2 although the completion bit
// 0x1000000 is set. A status of 0 gives -1, so a transfer whose completion interrupt never stored
// a status is reported as failed.
int decode(uint32_t st) {
  if (st & 0x4000000) return -2;
  if (st & 0x2000000) return -3;
  if (!(st & 0x1000000)) return -1;
  return 0;
}

// Runs the request block, for the NAND host or, with `nor`, the NOR host: one register protocol.
int qov_request(NAND_REQ& r, uint32_t control, bool nor) {
  // The write-enable pin is raised just for the commands that change the chip and lowered again
  // before the function returns.
  const bool writes = r.cmd == CMD_ERASE || r.cmd == CMD_COPYBACK || r.cmd == CMD_PROGRAM;
  if (writes) gpio_set(GPIO_NAND_WE);
  const uint32_t base_flags = control | 0x400 | (r.addr_hi << 28);
  // For commands other than read and program the result stays 0; callers learn whether an erase or
  // copy-back worked from the chip's status.
  int result = 0;
  if (r.cmd == CMD_RESET) {
    writel(REG_CMD, CMD_RESET);
    wait_flag(1, false, nor);
  } else if (r.cmd == CMD_READ || r.cmd == CMD_PROGRAM) {
    const bool read = r.cmd == CMD_READ;
    uint32_t flags = base_flags;
    if (r.area == NAND_MAIN_ECC) flags |= 0x4000000;
    if (r.area == NAND_SPARE || r.area == NAND_SPARE_ECC) flags |= 0xC000000;
    if (r.ecc >= 1 && r.ecc <= 3) flags |= static_cast<uint32_t>(r.ecc) << (read ? 18 : 16);
    writel(REG_FLAGS, flags);
    // Read, modify and write back, so the other control bits survive. The bits 0x10 and 0x4 added
    // here are taken out again by nand_cmd_done, whose mask 0x1C covers both.
    uint32_t ctr = readl(REG_CTR);
    if (r.area != NAND_MAIN) ctr |= 0x10;
    if (read && r.ecc >= 1) ctr |= 0x4;
    writel(REG_CTR, ctr);
    // The caller's buffer is used for DMA directly if it lies wholly in DRAM and starts on a
    // 32-byte boundary; otherwise the data goes through the bounce buffer, and len must then not
    // exceed BOUNCE_SIZE, which run() sees to.
    const bool direct = dram_contains(r.buf, r.len) && dram_phys(r.buf) % 32 == 0;
    uint8_t* bounce = dram_at<uint8_t>(FIOS_DMA_START);
    uint32_t phys = FIOS_DMA_START;
    if (direct) {
      phys = dram_phys(r.buf);
      if (read) flush_d_cache_region(r.buf, r.len);
      else clean_d_cache_region(r.buf, r.len);
    } else if (!read) {
      // Data to be programmed has to be in the bounce buffer and cleaned out of the CPU cache
      // before the DMA starts, because the DMA engine reads memory and not the cache.
      std::memcpy(bounce, r.buf, r.len);
      clean_d_cache_region(bounce, r.len);
    }
    dma_req_t* d = dram_at<dma_req_t>(DESC_PHYS);
    *d = read ? dma_req_t{NAND_FIFO_BASE, phys, 0, 0, r.len, 0x2E800000}
              : dma_req_t{phys, NAND_FIFO_BASE, 0, 0, r.len, 0x1E800000};
    // The DMA engine fetches the descriptor from memory, so it has to leave the cache before the
    // channel is started.
    clean_d_cache_region(d, sizeof *d);
    // The channel is started before the controller receives its address and length, so it is
    // already waiting when the FIFO begins to fill or drain.
    dma_start_desc(d, 0);
    writel(REG_DMA_ADDR, r.addr_lo);
    writel(REG_DMA_CTR, r.len | (read ? 0x86800000u : 0xC6800000u));
    // 3 asks for both bits, command done and transfer done; either interrupt alone does not end
    // the wait.
    wait_flag(3, true, nor);
    dma_wait_chan(0);
    // Copied after the channel has finished, since the bounce buffer is still being filled until
    // then.
    if (read && !direct) std::memcpy(r.buf, bounce, r.len);
    // nand_xfer_done stored this status in the interrupt; run() and nor_run() zero it beforehand,
    // so a value left by an earlier request cannot pass for success.
    result = decode(r.dma_status);
  } else {
    uint32_t flags = base_flags;
    if (r.cmd == CMD_COPYBACK) {
      flags |= 0x100000;
      writel(REG_CB_DST, r.cb_dst);
    }
    writel(REG_FLAGS, flags);
    // The command code shares the word with the low address bits, so those bits of the address
    // must be zero. Page addresses are multiples of the page size and meet this.
    writel(REG_CMD, r.addr_lo | r.cmd);
    wait_flag(1, false, nor);
    if (r.out && r.cmd == CMD_ID) *r.out = readl(REG_ID);
    if (r.out && r.cmd == CMD_STATUS) *r.out = readl(REG_STATUS);
  }
  if (writes) gpio_clr(GPIO_NAND_WE);
  r.result = result;
  return result;
}

int nand_qov_request(NAND_REQ& r) { return qov_request(r, r.host->control, false); }

// Builds a request in the shared block and executes it while holding the controller. A long
// transfer stays under one hold, so no other request gets between its pieces.
int run(uint32_t cmd, uint64_t addr, void* buf = nullptr, uint32_t len = 0, int type = 0,
        uint32_t* out = nullptr, uint64_t dst = 0, uint8_t pages = 0) {
  CtrlLock lock;
  NAND_REQ& r = g_fhc.req;
  r = NAND_REQ{};
  r.cmd = cmd;
  r.host = host();
  r.addr_hi = static_cast<uint32_t>(addr >> 32);
  r.addr_lo = static_cast<uint32_t>(addr);
  r.cb_dst = static_cast<uint32_t>(dst);
  r.buf = buf;
  r.len = len;
  r.area = type;
  static constexpr int ecc_of_type[4] = {0, 0, 2, 1};
  r.ecc = ecc_of_type[type & 3];
  r.pages = pages;
  r.out = out;
  // Transfers longer than the bounce area go in pieces when they need it.
  if ((cmd == CMD_READ || cmd == CMD_PROGRAM) && len > BOUNCE_SIZE &&
      !(dram_contains(buf, len) && dram_phys(buf) % 32 == 0)) {
    const uint32_t unit = (type == NAND_SPARE || type == NAND_SPARE_ECC) ? host()->spare_size
                                                                         : host()->main_size;
    // Rounded down to whole pages so that no piece ends in the middle of a page or of its spare.
    const uint32_t step = BOUNCE_SIZE / unit * unit;
    for (uint32_t done = 0; done < len; done += step) {
      // Flash addresses advance by main_size for each page even when just spare bytes are moved.
      // With 64-byte spares and 2048-byte pages, done = 1984 is 31 pages, so the piece starts
      // 63488 bytes after addr.
      const uint64_t at = addr + uint64_t{done / unit} * host()->main_size;
      r.addr_hi = static_cast<uint32_t>(at >> 32);
      r.addr_lo = static_cast<uint32_t>(at);
      r.buf = static_cast<uint8_t*>(buf) + done;
      r.len = std::min(step, len - done);
      if (int e = nand_qov_request(r)) return e;
    }
    return 0;
  }
  return nand_qov_request(r);
}

// ---- the operation table ----
int op_reset(NAND_HOST*) { return run(CMD_RESET, 0); }
int op_read_id(NAND_HOST*, uint64_t addr, uint32_t* id) { return run(CMD_ID, addr, nullptr, 0, 0, id); }
// Reads the ID by writing the registers directly, with a fixed flags word instead of the host
// record's control word. It needs the event flag from nand_host_init, and takes no controller lock
// itself.
int op_read_id_pre(NAND_HOST*, uint64_t addr, uint32_t* id) {
  writel(REG_FLAGS, 0x03E00150);
  writel(REG_CMD, static_cast<uint32_t>(addr) | CMD_ID);
  FLGPTN got = 0;
  ER er = twai_flg(g_fhc.flag, 1, TWF_ANDW, &got, REQ_TMO);
  if (er != E_OK) printk("nand_qov_pre_init_read_id4 twai_flg failed: %d", static_cast<int>(er));
  *id = readl(REG_ID);
  return 0;
}
int op_read_status(NAND_HOST*, uint64_t addr, uint32_t* st) { return run(CMD_STATUS, addr, nullptr, 0, 0, st); }
int op_unsupported(NAND_HOST*) { return -1; }
// Reads the status register without sending a command, so it gives what the preceding operation
// left there; op_read_status asks the chip anew.
int op_last_status(NAND_HOST*, uint32_t* st) {
  *st = readl(REG_STATUS);
  return 0;
}
int op_copy_back(NAND_HOST*, uint64_t src, uint64_t dst) { return run(CMD_COPYBACK, src, nullptr, 0, 0, nullptr, dst); }
int op_erase(NAND_HOST*, uint64_t addr) { return run(CMD_ERASE, addr); }
int op_read(NAND_HOST*, uint64_t addr, void* buf, uint32_t len, int type) {
  int r = run(CMD_READ, addr, buf, len, type);
  uint32_t retries = 0;
  // Only -2 is worth another attempt; other errors go straight back to the caller. With up to
  // three retries a page is read at most four times. A read that succeeds on its third attempt
  // adds 1 to retry_reads and raises retry_max to at least 2.
  while (r == -2 && retries < 3) {
    ++retries;
    r = run(CMD_READ, addr, buf, len, type);
  }
  if (retries) {
    ++g_fhc.retry_reads;
    g_fhc.retry_max = std::max(g_fhc.retry_max, retries);
  }
  return r;
}
int op_read_pages(NAND_HOST*, uint64_t addr, void* buf, uint32_t len, int type, uint8_t pages) {
  return run(CMD_READ, addr, buf, len, type, nullptr, 0, pages);
}
int op_program(NAND_HOST*, uint64_t addr, const void* buf, uint32_t len, int type) {
  return run(CMD_PROGRAM, addr, const_cast<void*>(buf), len, type);
}
int op_set_timing(NAND_HOST* h) {
  for (int i = 0; i < 5; ++i) writel(REG_TIM0 + 4 * i, h->timing[i]);
  writel(REG_TIM5, h->timing[5]);
  return 0;
}

// The entries are positional and must follow the member order of NAND_OPS. Several share one
// signature, such as op_reset and op_set_timing, so swapping them would still compile.
constexpr NAND_OPS OPS = {op_reset,   op_read_id,     op_read_id_pre, op_read_status,
                          op_unsupported, op_last_status, op_copy_back, op_erase,
                          op_read,    op_read_pages,  op_program,     op_set_timing};

// ---- helpers of the block operations ----
uint64_t page_addr(uint32_t block, uint32_t page) {
  // Widened to 64 bits before multiplying, so addresses beyond 4 GiB do not wrap. With 64 pages of
  // 2048 bytes, block 3 page 5 is (192 + 5) * 2048 = 403456.
  return (uint64_t{block} * host()->pages_per_block + page) * host()->main_size;
}
uint32_t unit_of(int type) {
  return (type == NAND_SPARE || type == NAND_SPARE_ECC) ? host()->spare_size : host()->main_size;
}

// Marks the block bad after a chip-reported failure: `code`, or -7 when marking fails.
int fail_marked(uint32_t block, int code) {
  // Marking programs the spare through the operation table and not through prog_pages, so a
  // failure while marking cannot lead back here.
  int r = nand_mark_bad_markers(block) == 0 ? code : NAND_OP_MARK_BBLK_ER;
  record(r);
  return r;
}

int read_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type) {
  if (!pages) return 0;
  const int r = host()->ops.read(host(), page_addr(block, page), buf, pages * unit_of(type), type);
  // -2 has outlasted the retries of op_read, so the block is marked bad. Other errors come from
  // the transfer and leave the block's markers alone.
  if (r == -2) return fail_marked(block, NAND_OP_READ_ER);
  if (r < 0) {
    record(NAND_OP_DRIVER_ER);
    return NAND_OP_DRIVER_ER;
  }
  return 0;
}

int prog_pages(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type) {
  if (!pages) return 0;
  int r = host()->ops.program(host(), page_addr(block, page), buf, pages * unit_of(type), type);
  uint32_t st = 0;
  // The chip's own status is judged before the transfer result: a failed program condemns the
  // block, while a transfer error or a chip that is not ready does not.
  host()->ops.last_status(host(), &st);
  if (st & ST_FAIL) return fail_marked(block, NAND_OP_PROG_ER);
  if (!(st & ST_READY)) {
    record(NAND_OP_NOT_READY_ER);
    return NAND_OP_NOT_READY_ER;
  }
  if (r < 0) {
    record(NAND_OP_DRIVER_ER);
    return NAND_OP_DRIVER_ER;
  }
  return 0;
}

template <typename Buf, typename Fn>
int span(uint32_t block, uint32_t page, uint32_t pages, Buf buf, int type, Fn fn) {
  const uint32_t ppb = host()->pages_per_block;
  const uint32_t unit = unit_of(type);
  while (pages) {
    const uint32_t n = std::min(pages, ppb - page);
    if (int r = fn(block, page, n, buf, type)) return r;
    buf += n * unit;
    pages -= n;
    ++block;
    page = 0;
  }
  return 0;
}

// The block operations need a registered chip and the scratch page, so they fail until
// nand_drv_setup has run and again after nand_drv_teardown.
bool ready() { return host()->present && g_drv.scratch; }

}  // namespace

// ---- start-up ----

NAND_HOST* nand_get_host() { return host(); }
uint32_t nand_ecc_retry_reads() { return g_fhc.retry_reads; }
uint32_t nand_ecc_retry_max() { return g_fhc.retry_max; }

// Runs in interrupt context. The flag is set last, because the woken task may program the
// controller for its next request at once.
void nand_cmd_done() {
  clrbitsl(REG_CTR, 0x1C);
  writel(REG_CLR, 0);
  iset_flg(g_fhc.flag, 1);
}

void nand_xfer_done() {
  // Stored before the flag is set, since the waiting task reads it as soon as it wakes.
  g_fhc.req.dma_status = readl(REG_DMA_STA);
  iset_flg(g_fhc.flag, 2);
}

const char* nand_op_err_text(int code) {
  static constexpr const char* texts[] = {"Driver error",  "Erase error",   "Program error",
                                          "Read error",    "Write protect", "Not ready",
                                          "Mark bad block error"};
  if (code > -1 || code < -7) return nullptr;
  // The table follows the numbering of the error codes, -1 at index 0 to -7 at index 6; -3 gives
  // "Program error". Codes outside that range give null, and record() then logs nothing.
  return texts[-code - 1];
}

void nand_host_init() {
  printk("Initialize QOV flash host controller");
  g_fhc = FLASH_HOSTC{};
  const T_CFLG cflg{TA_CLR, 0};
  g_fhc.flag = acre_flg(&cflg);
  gpio_config(GPIO_NAND_WE, GPIO_FUNC_OUT);
  gpio_clr(GPIO_NAND_WE);
  g_fhc.nand.ops = OPS;
  stg_links.nand.cmd_done = nand_cmd_done;
  stg_links.nand.xfer_done = nand_xfer_done;
  // Comes last: registration gets a host whose event flag, operation table and interrupt entries
  // are already in place.
  nftl_media_register(&g_fhc.nand);
}

int nand_drv_setup() {
  // The scratch pointer doubles as the sign that set-up is done, so a repeated call does nothing.
  // When the mutex cannot be created the buffer is given back and the record cleared, which keeps
  // ready() false.
  if (g_drv.scratch) return 0;
  if (get_align_buf(reinterpret_cast<void**>(&g_drv.scratch), &g_drv.scratch_raw, 2048, 8, 1) < 0) return -1;
  const T_CMTX cmtx{0, 0};
  const ER_ID m = acre_mtx(&cmtx);
  if (m <= 0) {
    rel_align_buf(g_drv.scratch_raw, 1);
    g_drv = NandDrv{};
    return -1;
  }
  g_drv.mtx = m;
  return 0;
}

void nand_drv_teardown() {
  if (g_drv.scratch_raw) rel_align_buf(g_drv.scratch_raw, 1);
  if (g_drv.mtx > 0) del_mtx(g_drv.mtx);
  g_drv = NandDrv{};
}

// Turns nanoseconds into clock counts, rounding up, and packs them four to a word with the last
// three in word 5. At 100 MHz the period is 10 ns, so 25 ns becomes 3 counts. The period itself is
// rounded down, which can only lengthen the counts. A frequency of 0 is taken as a 1 ns period.
void nand_timing_words(const uint32_t t[23], uint32_t freq, uint32_t out[6]) {
  const uint32_t period = freq ? std::max<uint32_t>(1, 1000000000u / freq) : 1;
  uint32_t c[23];
  for (int i = 0; i < 23; ++i) {
    uint32_t n = (t[i] + period - 1) / period;
    // These entries are stored as one less than their count, so 3 becomes 2; the test for zero
    // prevents an unsigned wrap.
    if (i == 10 || i == 14 || i == 15 || i == 16 || i == 21 || i == 22) n = n ? n - 1 : 0;
    // The upper limit keeps a value inside its byte so it cannot spill into its neighbour; a time
    // of 0 still becomes 1.
    c[i] = std::clamp<uint32_t>(n, 1, 255);
  }
  for (int w = 0; w < 5; ++w)
    out[w] = c[4 * w] << 24 | c[4 * w + 1] << 16 | c[4 * w + 2] << 8 | c[4 * w + 3];
  out[5] = c[20] << 16 | c[21] << 8 | c[22];
}

// ---- block-relative operations ----

int nand_read_blk_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type) {
  if (!ready() || page + pages > host()->pages_per_block) return NAND_OP_DRIVER_ER;
  return read_pages(block, page, pages, buf, type);
}

int nand_prog_blk_pages(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type) {
  if (!ready() || page + pages > host()->pages_per_block) return NAND_OP_DRIVER_ER;
  return prog_pages(block, page, pages, buf, type);
}

int nand_read_span(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  NandLock lock;
  return span(block, page, pages, static_cast<uint8_t*>(buf), type, read_pages);
}

int nand_prog_span(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  NandLock lock;
  return span(block, page, pages, static_cast<const uint8_t*>(buf), type, prog_pages);
}

// `block` counts from `base`, and the pages must stay within that block; nand_read_span is the
// variant that crosses into the next one.
int nand_oread(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, void* buf, int type) {
  if (!ready() || page + pages > host()->pages_per_block) return NAND_OP_DRIVER_ER;
  NandLock lock;
  return read_pages(base + block, page, pages, buf, type);
}

int nand_owrite(uint32_t base, uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type) {
  if (!ready() || page + pages > host()->pages_per_block) return NAND_OP_DRIVER_ER;
  NandLock lock;
  return prog_pages(base + block, page, pages, buf, type);
}

// Reads 512-byte sectors, or their 16-byte spare shares, four to a 2048-byte page. Starting at
// sector 3 with count 6, it takes one sector through the scratch page, four as a whole page
// straight into the output, and the last through the scratch page again.
int nand_sread(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t count,
               void* out, int type) {
  if (!ready() || host()->main_size != 2048 || sector > 3) return NAND_OP_DRIVER_ER;
  NandLock lock;
  const bool spare = type == NAND_SPARE || type == NAND_SPARE_ECC;
  const uint32_t per = spare ? 16 : 512;
  const uint32_t unit = spare ? 64 : 2048;
  uint8_t* dst = static_cast<uint8_t*>(out);
  uint32_t blk = base + block;
  while (count) {
    if (page >= host()->pages_per_block) {
      ++blk;
      page = 0;
    }
    if (sector == 0 && count >= 4) {
      // Whole pages are read in one request, cut at the end of the block; the next turn of the
      // loop then moves on to the following block.
      const uint32_t whole = std::min(count / 4, host()->pages_per_block - page);
      if (int r = read_pages(blk, page, whole, dst, type)) return r;
      dst += whole * unit;
      count -= whole * 4;
      page += whole;
      continue;
    }
    if (int r = read_pages(blk, page, 1, g_drv.scratch, type)) return r;
    const uint32_t n = std::min(count, 4 - sector);
    std::memcpy(dst, g_drv.scratch + sector * per, n * per);
    dst += n * per;
    count -= n;
    sector = 0;
    ++page;
  }
  return 0;
}

int nand_swrite(uint32_t base, uint32_t block, uint32_t page, uint32_t sector, uint32_t count,
                const void* in, int type) {
  if (!ready() || host()->main_size != 2048 || sector > 3) return NAND_OP_DRIVER_ER;
  NandLock lock;
  const bool spare = type == NAND_SPARE || type == NAND_SPARE_ECC;
  const uint32_t per = spare ? 16 : 512;
  const uint32_t unit = spare ? 64 : 2048;
  const uint8_t* src = static_cast<const uint8_t*>(in);
  uint32_t blk = base + block;
  while (count) {
    if (page >= host()->pages_per_block) {
      ++blk;
      page = 0;
    }
    if (sector == 0 && count >= 4) {
      const uint32_t whole = std::min(count / 4, host()->pages_per_block - page);
      // Every page's status is checked, not only the last one's.
      for (uint32_t i = 0; i < whole; ++i)
        if (int r = prog_pages(blk, page + i, 1, src + i * unit, type)) return r;
      src += whole * unit;
      count -= whole * 4;
      page += whole;
      continue;
    }
    // Programming can only clear bits, so 0xFF in the sectors outside the request leaves their
    // cells as they were.
    std::memset(g_drv.scratch, 0xFF, unit);
    const uint32_t n = std::min(count, 4 - sector);
    std::memcpy(g_drv.scratch + sector * per, src, n * per);
    if (int r = prog_pages(blk, page, 1, g_drv.scratch, type)) return r;
    src += n * per;
    count -= n;
    sector = 0;
    ++page;
  }
  return 0;
}

// Unlike read_pages, an unreadable page is recorded but its block is not marked bad. No lock is
// taken and the page range is not held to one block.
int nand_read_raw(uint32_t block, uint32_t page, uint32_t pages, void* buf, int type) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  const int r = host()->ops.read(host(), page_addr(block, page), buf, pages * unit_of(type), type);
  if (r < 0) {
    const int code = r == -2 ? NAND_OP_READ_ER : NAND_OP_DRIVER_ER;
    record(code);
    return code;
  }
  return 0;
}

// Programs page by page and asks for the chip's status after each, stopping at the first failure.
// That block is not marked bad.
int nand_prog_raw(uint32_t block, uint32_t page, uint32_t pages, const void* buf, int type) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  for (uint32_t i = 0; i < pages; ++i) {
    host()->ops.program(host(), page_addr(block, page + i), src + i * unit_of(type), unit_of(type), type);
    uint32_t st = 0;
    host()->ops.read_status(host(), page_addr(block, page + i), &st);
    if (st & ST_FAIL) {
      record(NAND_OP_PROG_ER);
      return NAND_OP_PROG_ER;
    }
  }
  return 0;
}

// Leaves the block's markers alone when the erase fails; nand_erase_at is the variant that marks
// it bad.
int nand_erase_block(uint32_t block) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  NandLock lock;
  host()->ops.erase(host(), page_addr(block, 0));
  uint32_t st = 0;
  host()->ops.read_status(host(), page_addr(block, 0), &st);
  if (st & ST_FAIL) {
    record(NAND_OP_PROG_ER);
    return NAND_OP_PROG_ER;
  }
  return 0;
}

int nand_erase_at(uint32_t block) {
  if (!ready()) return NAND_OP_DRIVER_ER;
  NandLock lock;
  host()->ops.erase(host(), page_addr(block, 0));
  uint32_t st = 0;
  host()->ops.read_status(host(), page_addr(block, 0), &st);
  if (st & ST_FAIL) return fail_marked(block, NAND_OP_ERASE_ER);
  if (!(st & ST_READY)) {
    record(NAND_OP_NOT_READY_ER);
    return NAND_OP_NOT_READY_ER;
  }
  return 0;
}

int nand_erase_rel(uint32_t base, uint32_t block) { return nand_erase_at(base + block); }

namespace {

// One page and its spare from block `s` to block `d`, by the chip's copy-back where both blocks
// are on the same device and plane, else through the scratch page. The caller holds the lock.
int copy_page(uint32_t s, uint32_t page, uint32_t d) {
  NAND_HOST* h = host();
  const uint32_t bpd = h->blocks_per_device;
  // Copy-back needs both blocks on one device and with equal plane bits; testing bpd first also
  // prevents a division by zero. With 2048 blocks per device and a plane mask of 1, block 10 to 14
  // qualifies, while 10 to 13 goes through the scratch page.
  if (h->cb_mode && bpd && s / bpd == d / bpd && h->plane_mask &&
      ((s % bpd) & h->plane_mask) == ((d % bpd) & h->plane_mask)) {
    h->ops.copy_back(h, page_addr(s, page), page_addr(d, page));
    uint32_t st = 0;
    h->ops.last_status(h, &st);
    if (st & ST_FAIL) return fail_marked(d, NAND_OP_PROG_ER);
    return 0;
  }
  // Main data and spare share the scratch page in turn, so the main data must be programmed before
  // the spare is read. The main data passes through ECC both ways, while the spare is copied as it
  // stands.
  if (int r = read_pages(s, page, 1, g_drv.scratch, NAND_MAIN_ECC)) return r;
  if (int r = prog_pages(d, page, 1, g_drv.scratch, NAND_MAIN_ECC)) return r;
  if (int r = read_pages(s, page, 1, g_drv.scratch, NAND_SPARE)) return r;
  return prog_pages(d, page, 1, g_drv.scratch, NAND_SPARE);
}

}  // namespace

// The result must be handed to nand_release, which unlocks only if it is true.
bool nand_hold() { return ready() && g_drv.mtx > 0 && loc_mtx(g_drv.mtx) == E_OK; }

void nand_release(bool held) {
  if (held) unl_mtx(g_drv.mtx);
}

int nand_copy_page(uint32_t base, uint32_t src_block, uint32_t page, uint32_t dst_block) {
  return nand_copy_pages(base, src_block, page, 1, dst_block);
}

int nand_copy_pages(uint32_t base, uint32_t src_block, uint32_t page, uint32_t pages,
                    uint32_t dst_block) {
  if (!ready() || page + pages > host()->pages_per_block) return NAND_OP_DRIVER_ER;
  NandLock lock;
  // Stops at the first page that fails; the pages before it have already been copied.
  for (uint32_t pg = page; pg < page + pages; ++pg)
    if (int r = copy_page(base + src_block, pg, base + dst_block)) return r;
  return 0;
}

// Puts the marker into the spares of pages 2 and 3 and sends 0xFF for the rest, which changes
// nothing there. Success is judged by reading the block back, not by the program's result.
int nand_mark_bad_markers_val(uint32_t block, uint8_t marker) {
  NAND_HOST* h = host();
  if (!h->present || (h->spare_size != 16 && h->spare_size != 64)) return NAND_OP_DRIVER_ER;
  uint8_t spare[4 * 64];
  std::memset(spare, 0xFF, sizeof spare);
  for (uint32_t p = 2; p < 4; ++p) {
    if (h->spare_size == 16) {
      // For 16-byte spares the marker is byte 5, so page 2 has it at offset 37. Larger spares
      // carry it at the start of each 16-byte share, at 128, 144, 160 and 176 for page 2.
      spare[p * 16 + 5] = marker;
    } else {
      for (uint32_t s = 0; s < 4; ++s) spare[p * 64 + s * 16] = marker;
    }
  }
  h->ops.program(h, page_addr(block, 0), spare, 4 * h->spare_size, NAND_SPARE);
  return nand_is_bad_block(block) ? 0 : NAND_OP_DRIVER_ER;
}

int nand_mark_bad_markers(uint32_t block) { return nand_mark_bad_markers_val(block, 0x00); }

// Returns 0 for a good block, 1 for a marker in page 0 or 1 or an unreadable spare, 2 for a marker
// in page 2 or 3, where nand_mark_bad_markers_val puts it, and 4 for an unknown spare size.
// Doubtful cases count as bad.
int nand_is_bad_block(uint32_t block) {
  NAND_HOST* h = host();
  if (h->spare_size != 16 && h->spare_size != 64) {
    printk("Unknown spare size, treat this block as bad block");
    return 4;
  }
  uint8_t spare[4 * 64];
  if (op_read(h, page_addr(block, 0), spare, 4 * h->spare_size, NAND_SPARE) < 0) {
    printk("nand_read failed, treat this block as bad block");
    return 1;
  }
  const uint32_t at = h->spare_size == 16 ? 5 : 0;
  for (uint32_t p = 0; p < 4; ++p)
    if (spare[p * h->spare_size + at] != 0xFF) return p < 2 ? 1 : 2;
  return 0;
}

int nand_reset_chip() { return host()->ops.reset(host()); }

int nand_status_at(uint32_t block, uint32_t* status) {
  return host()->ops.read_status(host(), page_addr(block, 0), status);
}

// The first ID byte is the top byte of the word: 0x12345678 gives 0x12.
int nand_id_at(uint32_t block, uint8_t* first) {
  uint32_t id = 0;
  const int r = host()->ops.read_id(host(), page_addr(block, 0), &id);
  *first = static_cast<uint8_t>(id >> 24);
  return r;
}

// Erases the partition's good blocks; one that fails is marked bad by nand_erase_at, and the loop
// goes on. Blocks already bad are skipped because an erase could wipe their markers. The return
// value does not tell how many failed.
int nand_mark_bad_blk(int part) {
  if (part < 0 || part >= NAND_PARTS || !ready()) return NAND_OP_DRIVER_ER;
  const NAND_LAYOUT& l = host()->layout[part];
  for (uint32_t b = l.part_first; b < l.part_first + l.blocks; ++b)
    if (!nand_is_bad_block(b)) nand_erase_at(b);
  return 0;
}

// ---- NOR: no device in this system ----
// The NOR host has its own record and request routine over the same controller protocol.
// Nothing registers a NOR chip here, so every wrapper finds no device and fails.
namespace {
struct NOR_HOST {
  char name[64];
  uint8_t present;
  uint32_t control;
} g_nor;

int nor_qov_request(NAND_REQ& r) { return qov_request(r, g_nor.control, true); }

int nor_run(uint32_t cmd, uint32_t sector, void* buf, uint32_t count) {
  // Tested before the lock and the shared request block are touched, so without a device a call
  // has no effect on NAND traffic.
  if (!g_nor.present) return -1;
  CtrlLock lock;
  NAND_REQ& r = g_fhc.req;
  r = NAND_REQ{};
  r.cmd = cmd;
  r.nor = &g_nor;
  r.addr_lo = sector * 512u;
  r.buf = buf;
  r.len = count * 512u;
  return nor_qov_request(r) ? -1 : 0;
}
}  // namespace

int nor_media_register() {
  g_nor = NOR_HOST{};
  std::strcpy(g_nor.name, "NOR_NONE");
  return 0;
}
int nor_read_sector(uint32_t sector, void* buf, uint32_t count) {
  return nor_run(CMD_READ, sector, buf, count);
}
int nor_prog_sector(uint32_t sector, const void* buf, uint32_t count) {
  return nor_run(CMD_PROGRAM, sector, const_cast<void*>(buf), count);
}
int nor_erase_sector(uint32_t sector) { return nor_run(CMD_ERASE, sector, nullptr, 0); }

// Fills in just the start entry; nand_host_init adds the two interrupt entries when it runs. This
// must therefore be called before the storage layer starts the flash host.
void nand_storage_link() { stg_links.nand.host_init = nand_host_init; }
