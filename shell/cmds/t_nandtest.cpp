// The "t" target "flash": a fixed sequence of eleven low-level tests of the NAND controller on
// blocks 1022 and 1023, through the controller operations of the host record (below the NAND
// driver's block functions): main areas with and without ECC, page by page and continuous, spare
// areas with the controller's code bytes, ECC failure detection, runs of pages, copy-back, banks,
// the status register after a continuous program and erase failures. Each sub-test reports one
// line on the debug log; the target fails when any of them failed.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "nand.h"
#include "nftl.h"
#include "printk.h"
#include "stgcmd.h"
#include "t_stg.h"

namespace {

constexpr uint32_t BLK_A = 1022, BLK_B = 1023;
constexpr uint32_t ST_FAIL = 0x01, ST_READY = 0x40;

struct nand_test_ctx {
  NAND_HOST* h;
  uint32_t page, spare, blocks_per_bank, ppb, block_bytes, spare_bytes, spp;
  uint8_t* wbuf;
  uint8_t* rbuf;
  uint8_t* sbuf;
  uint8_t large;
  uint8_t banks;
  uint32_t intlve;
} ctx;

uint64_t addr(uint32_t block, uint32_t page) {
  return (uint64_t{block} * ctx.ppb + page) * ctx.page;
}
int erase(uint32_t b) { return ctx.h->ops.erase(ctx.h, addr(b, 0)); }
int program(uint32_t b, uint32_t p, const uint8_t* buf, uint32_t len, int type) {
  return ctx.h->ops.program(ctx.h, addr(b, p), buf, len, type);
}
int read(uint32_t b, uint32_t p, uint8_t* buf, uint32_t len, int type) {
  return ctx.h->ops.read(ctx.h, addr(b, p), buf, len, type);
}

// The status check: false (after "bad block %d") when the last operation at (b, p) failed.
bool status_ok(uint32_t b, uint32_t p = 0) {
  uint32_t st = 0;
  ctx.h->ops.read_status(ctx.h, addr(b, p), &st);
  if (!(st & ST_FAIL)) return true;
  printk("bad block %d", static_cast<int>(b));
  return false;
}
bool erased(uint32_t b) { return erase(b), status_ok(b); }

bool same(const uint8_t* a, const uint8_t* b, uint32_t n) { return std::memcmp(a, b, n) == 0; }

// Where the controller keeps a sector's code in the spare: three bytes of the main area's code,
// then two of the user bytes' check code; and where the sector's three user bytes go.
constexpr uint32_t CODE_BYTES = 5;
uint32_t code_at(uint32_t sector) { return ctx.large ? sector * 16 + 8 : 6; }
uint32_t user_byte(uint32_t sector, uint32_t i) { return ctx.large ? sector * 16 + 2 + i : i; }

// Sectors of one page whose main-area code in the spare image is not the complement of the
// sector's code computed from `data`.
int code_errors(const uint8_t* spare, const uint8_t* data) {
  int errors = 0;
  for (uint32_t k = 0; k < ctx.spp; ++k) {
    uint8_t want[3];
    nand_ecc_sector(data + k * 512, want);
    const uint8_t* got = spare + code_at(k);
    for (int i = 0; i < 3; ++i)
      if (got[i] != static_cast<uint8_t>(~want[i])) {
        ++errors;
        break;
      }
  }
  return errors;
}

bool report(const char* name, int errors) {
  printk(errors ? "%s fail" : "%s successful", name);
  return errors == 0;
}

// Both blocks: erase, one program of the whole block, one read of it, compared.
bool whole_blocks(const char* head, const char* name, int type) {
  printk("%s", head);
  int errors = 0;
  for (uint32_t b : {BLK_A, BLK_B}) {
    if (!erased(b)) continue;
    program(b, 0, ctx.wbuf, ctx.block_bytes, type);
    if (!status_ok(b)) continue;
    std::memset(ctx.rbuf, 0, ctx.block_bytes);
    read(b, 0, ctx.rbuf, ctx.block_bytes, type);
    errors += !same(ctx.wbuf, ctx.rbuf, ctx.block_bytes);
  }
  return report(name, errors);
}

bool main_only() { return whole_blocks("nand_main_only_test", "nand_main_only_test", NAND_MAIN); }

bool ecc_page_by_page() {
  printk("nand_main_ecc_test1 with access page by page");
  int errors = 0;
  for (uint32_t b : {BLK_A, BLK_B}) {
    if (!erased(b)) continue;
    uint32_t cur = 0;
    for (uint32_t p = 0; p < ctx.ppb; ++p) {
      program(b, p, ctx.wbuf + cur * ctx.page, ctx.page, NAND_MAIN_ECC);
      if (!status_ok(b, p)) continue;
      uint8_t* r = ctx.rbuf + cur * ctx.page;
      std::memset(r, 0, ctx.page);
      read(b, p, r, ctx.page, NAND_MAIN_ECC);
      errors += !same(ctx.wbuf + cur * ctx.page, r, ctx.page);
      ++cur;
    }
  }
  return report("nand_main_ecc_test1 page by page access", errors);
}

bool ecc_continuous() {
  return whole_blocks("nand_main_ecc_test2 with continuous access",
                      "nand_main_ecc_test2 continuous access", NAND_MAIN_ECC);
}

bool spare_page_by_page() {
  printk("nand_spare_test page by page");
  int errors = 0;
  if (!erased(BLK_A) ||
      (program(BLK_A, 0, ctx.wbuf, ctx.block_bytes, NAND_MAIN_ECC), !status_ok(BLK_A)))
    return report("nand_spare_test", 1);
  const uint32_t t0 = stgcmd_now_ms();
  for (uint32_t p = 0; p < ctx.ppb; ++p) {
    std::memset(ctx.rbuf, 0, ctx.spare);
    read(BLK_A, p, ctx.rbuf, ctx.spare, NAND_SPARE);
    // The controller's code bytes go back over themselves; the other bytes get the pattern.
    for (uint32_t k = 0; k < ctx.spp; ++k)
      std::memcpy(ctx.sbuf + code_at(k), ctx.rbuf + code_at(k), CODE_BYTES);
    program(BLK_A, p, ctx.sbuf, ctx.spare, NAND_SPARE);
    if (!status_ok(BLK_A, p)) continue;
    std::memset(ctx.rbuf, 0, ctx.spare);
    read(BLK_A, p, ctx.rbuf, ctx.spare, NAND_SPARE);
    errors += !same(ctx.rbuf, ctx.sbuf, ctx.spare);
    errors += code_errors(ctx.rbuf, ctx.wbuf + p * ctx.page);
  }
  const uint32_t ms = stgcmd_now_ms() - t0;
  printk("spare buffer write time : %d msec", static_cast<int>(ms));
  printk("write throughput : %f KB/sec",
         static_cast<double>(static_cast<float>(ctx.spare * ctx.ppb) / 1024.0f /
                             (static_cast<float>(ms) / 1000.0f)));
  // The pattern bytes the code positions took are put back for the later sub-tests.
  for (uint32_t i = 0; i < ctx.spare_bytes; ++i) ctx.sbuf[i] = static_cast<uint8_t>('0' + i);
  return report("nand_spare_test", errors);
}

bool spare_continuous() {
  printk("nand_continuous_spare_test");
  int errors = 0;
  for (uint32_t b : {BLK_A, BLK_B}) {
    if (!erased(b)) continue;
    program(b, 0, ctx.sbuf, ctx.spare_bytes, NAND_SPARE);
    if (!status_ok(b)) continue;
    std::memset(ctx.rbuf, 0, ctx.spare_bytes);
    read(b, 0, ctx.rbuf, ctx.spare_bytes, NAND_SPARE);
    errors += !same(ctx.rbuf, ctx.sbuf, ctx.spare_bytes);
  }
  return report("nand_continuous_spare_test", errors);
}

bool ecc_detection() {
  int errors = 0;
  if (!erased(BLK_A) ||
      (program(BLK_A, 0, ctx.wbuf, ctx.block_bytes, NAND_MAIN_ECC), !status_ok(BLK_A)))
    return report("nand_ecc_test", 1);
  // User bytes: the sector's number in the block, three bytes lowest first.
  std::memset(ctx.rbuf, 0xFF, ctx.spare_bytes);
  for (uint32_t p = 0; p < ctx.ppb; ++p)
    for (uint32_t k = 0; k < ctx.spp; ++k)
      for (uint32_t i = 0; i < 3; ++i)
        ctx.rbuf[p * ctx.spare + user_byte(k, i)] =
            static_cast<uint8_t>((p * ctx.spp + k) >> (8 * i));
  program(BLK_A, 0, ctx.rbuf, ctx.spare_bytes, NAND_SPARE_ECC);
  if (!status_ok(BLK_A)) return report("nand_ecc_test", 1);
  std::memset(ctx.rbuf, 0, ctx.spare_bytes);
  read(BLK_A, 0, ctx.rbuf, ctx.spare_bytes, NAND_SPARE_ECC);
  for (uint32_t p = 0; p < ctx.ppb; ++p) {
    const uint8_t* s = ctx.rbuf + p * ctx.spare;
    errors += code_errors(s, ctx.wbuf + p * ctx.page);
    for (uint32_t k = 0; k < ctx.spp; ++k) {
      uint8_t user[3], want[2];
      for (uint32_t i = 0; i < 3; ++i) {
        user[i] = s[user_byte(k, i)];
        errors += user[i] != static_cast<uint8_t>((p * ctx.spp + k) >> (8 * i));
      }
      nand_ecc_parity(user, want);
      errors += s[code_at(k) + 3] != want[0] || s[code_at(k) + 4] != want[1];
    }
  }
  // Every data bit to 0 without a new code: the controller must find the block uncorrectable.
  std::memset(ctx.rbuf, 0, ctx.block_bytes);
  program(BLK_A, 0, ctx.rbuf, ctx.block_bytes, NAND_MAIN);
  std::memset(ctx.rbuf, 0x5A, ctx.block_bytes);
  errors += read(BLK_A, 0, ctx.rbuf, ctx.block_bytes, NAND_MAIN_ECC) != -2;
  return report("nand_ecc_test", errors);
}

bool page_runs() {
  printk("nand_write_pages_in_block_test");
  constexpr uint32_t RUNS[2][2] = {{17, 5}, {3, 7}};
  int errors = 0;
  if (!erased(BLK_A)) return report("nand_write_pages_in_block_test", 1);
  for (const auto& run : RUNS) {
    const uint32_t first = run[0], n = run[1];
    program(BLK_A, first, ctx.wbuf + first * ctx.page, n * ctx.page, NAND_MAIN_ECC);
    if (!status_ok(BLK_A, first)) return report("nand_write_pages_in_block_test", 1);
    std::memset(ctx.rbuf, 0, ctx.block_bytes);
    read(BLK_A, first, ctx.rbuf, n * ctx.page, NAND_MAIN_ECC);
    errors += !same(ctx.rbuf, ctx.wbuf + first * ctx.page, n * ctx.page);
  }
  if (!erased(BLK_A)) return report("nand_write_pages_in_block_test", 1);
  for (const auto& run : RUNS) {
    const uint32_t first = run[0], n = run[1];
    uint32_t piece = first, failed = 0;
    for (uint32_t p = first; p < first + n; ++p) {
      program(BLK_A, p, ctx.sbuf + piece * ctx.spare, ctx.spare, NAND_SPARE);
      if (status_ok(BLK_A, p)) ++piece;
      else ++failed;
    }
    std::memset(ctx.rbuf, 0, n * ctx.spare);
    for (uint32_t i = 0; i < n; ++i)
      read(BLK_A, first + i, ctx.rbuf + i * ctx.spare, ctx.spare, NAND_SPARE);
    errors += !same(ctx.rbuf, ctx.sbuf + (first - failed) * ctx.spare, n * ctx.spare);
  }
  return report("nand_write_pages_in_block_test", errors);
}

bool copyback() {
  printk("nand_copyback_test");
  const bool ok =
      erased(BLK_A) && erased(BLK_B) &&
      (program(BLK_A, 0, ctx.wbuf, ctx.page, NAND_MAIN_ECC), status_ok(BLK_A)) &&
      (std::memset(ctx.rbuf, 0, ctx.page), read(BLK_A, 0, ctx.rbuf, ctx.page, NAND_MAIN_ECC),
       same(ctx.rbuf, ctx.wbuf, ctx.page)) &&
      (ctx.h->ops.copy_back(ctx.h, addr(BLK_A, 0), addr(BLK_B, 0)), status_ok(BLK_B)) &&
      (std::memset(ctx.rbuf, 0, ctx.page), read(BLK_B, 0, ctx.rbuf, ctx.page, NAND_MAIN_ECC),
       same(ctx.rbuf, ctx.wbuf, ctx.page));
  return report("nand_copyback_test", !ok);
}

bool bank_test() {
  printk("nand_4bank_test");
  int errors = 0;
  for (uint32_t b = 0; b < ctx.banks; ++b) {
    const uint32_t blk = BLK_A + b * ctx.blocks_per_bank;
    if (!erased(blk)) continue;
    program(blk, 0, ctx.wbuf, ctx.page, NAND_MAIN_ECC);
    if (!status_ok(blk)) continue;
    std::memset(ctx.rbuf, 0, 4);
    read(blk, 0, ctx.rbuf, ctx.page, NAND_MAIN_ECC);
    if (!same(ctx.rbuf, ctx.wbuf, ctx.page)) {
      printk("access fail at (bank %d block %d page %d)", static_cast<int>(b),
             static_cast<int>(blk % ctx.blocks_per_bank), 0);
      ++errors;
    }
  }
  return report("nand_4bank_test", errors);
}

bool auto_status() {
  printk("nand_auto_read_status_test with continuous access");
  int errors = 0;
  // A block's worth of main pages, then of spares, from page 7 of the first block on into the
  // second; the status register after each program.
  for (const bool spare : {false, true}) {
    errors += erase(BLK_A) < 0;
    errors += erase(BLK_B) < 0;
    const uint32_t len = spare ? ctx.spare_bytes : ctx.block_bytes;
    const int type = spare ? NAND_SPARE : NAND_MAIN_ECC;
    const uint8_t* src = spare ? ctx.sbuf : ctx.wbuf;
    errors += program(BLK_A, 7, src, len, type) < 0;
    uint32_t st = 0;
    if (ctx.h->ops.last_status(ctx.h, &st) < 0) {
      printk("read_auto_status failed!");
      ++errors;
      st = 0;
    } else {
      if (st & ST_FAIL) {
        printk("ERROR: NAND_OP_PROG_ER");
        ++errors;
      }
      if (!(st & ST_READY)) {
        printk("ERROR: NAND_OP_NOT_READY_ER");
        ++errors;
      }
    }
    printk("auto status: %x", st);
    std::memset(ctx.rbuf, 0, len);
    errors += read(BLK_A, 7, ctx.rbuf, len, type) < 0;
    errors += !same(ctx.rbuf, src, len);
  }
  return report("nand_auto_read_status_test", errors);
}

bool erase_failures() {
  printk("nand_erase_test_blocks");
  int errors = 0;
  for (uint32_t b : {BLK_A, BLK_B}) {
    erase(b);
    uint32_t st = 0;
    ctx.h->ops.read_status(ctx.h, addr(b, 0), &st);
    if (!(st & ST_FAIL)) continue;
    printk("block %d erase fail", static_cast<int>(b));
    ++errors;
    std::memset(ctx.rbuf, 0, ctx.spare);
    for (uint32_t p = 0; p < ctx.ppb; ++p) {
      program(b, p, ctx.rbuf, ctx.spare, NAND_SPARE);
      if (!status_ok(b, p)) continue;
      std::memset(ctx.rbuf, 0xFF, ctx.spare);
      read(b, p, ctx.rbuf, ctx.spare, NAND_SPARE);
    }
  }
  return report("nand_erase_test_blocks", errors);
}

// The sequence; -1 without a device or with a geometry of neither page kind, the allocation's
// code when a buffer cannot be had, else 0 when every sub-test passed and -1 when one failed.
int nand_lowlevel_test(uint32_t intlve) {
  printk("nand_lowlevel_test start");
  NAND_HOST* h = nand_get_host();
  if (!h->present) {
    printk("nand device is not present, no test");
    return -1;
  }
  const uint32_t banks = h->banks ? h->banks : 1;
  const uint32_t per_bank = h->main_size / banks;
  const bool large = per_bank == 2048 && h->pages_per_block == 64;
  if (!large && !(per_bank == 512 && h->pages_per_block == 32)) return -1;
  ctx = nand_test_ctx{h,
                      h->main_size,
                      h->spare_size,
                      h->blocks_per_device,
                      h->pages_per_block,
                      h->pages_per_block * h->main_size,
                      h->pages_per_block * h->spare_size,
                      h->main_size / 512,
                      nullptr,
                      nullptr,
                      nullptr,
                      large,
                      static_cast<uint8_t>(banks),
                      intlve};
  StgBlock w(ctx.block_bytes, true), r(ctx.block_bytes, true), s(ctx.spare_bytes, true);
  if (!w.p || !r.p || !s.p) {
    printk(!w.p   ? "get_mpl() failed for nand test wbuf"
           : !r.p ? "get_mpl() failed for nand test rbuf"
                  : "get_mpl() failed for nand test sbuf");
    return E_NOMEM;
  }
  ctx.wbuf = w.p;
  ctx.rbuf = r.p;
  ctx.sbuf = s.p;
  for (uint32_t i = 0; i < ctx.block_bytes; ++i)
    ctx.wbuf[i] = static_cast<uint8_t>(std::rand() % 256);
  for (uint32_t i = 0; i < ctx.spare_bytes; ++i) ctx.sbuf[i] = static_cast<uint8_t>('0' + i);
  bool (*const TESTS[])() = {main_only,        ecc_page_by_page, ecc_continuous, spare_page_by_page,
                             spare_continuous, ecc_detection,    page_runs,      copyback,
                             bank_test,        auto_status,      erase_failures};
  bool all = true;
  for (auto* t : TESTS) all = t() && all;
  return all ? 0 : -1;
}

// Whether block b lies in a translation-layer partition that holds data; its name, else null.
const char* owner(uint32_t b) {
  const NAND_HOST* h = nand_get_host();
  for (int n = 0; n < NAND_PARTS; ++n) {
    const NAND_LAYOUT& l = h->layout[n];
    if (l.blocks && b >= l.part_first && b < l.part_first + l.blocks && nftl_api_is_init(n))
      return NFTL_WORDS[n];
  }
  return nullptr;
}

}  // namespace

int t_flash(qovsh_env* env, int argc, char** argv) {
  const bool force = argc == 3 && std::strcmp(argv[2], "force") == 0;
  if (argc != 2 && !force) {
    qovsh_printf(env, "Usage: %s [intlve]\n\twhere intlve is number of banks to interleave\n",
                 argv[0]);
    return -1;
  }
  const uint32_t intlve = stgcmd_num(argv[1]);
  if (intlve > 1) {
    qovsh_printf(env, "Unsupported\n");
    return -1;
  }
  // The test overwrites its two blocks whatever they hold: data of a partition in use is kept.
  for (uint32_t b : {BLK_A, BLK_B}) {
    const char* part = owner(b);
    if (part && !force) {
      qovsh_printf(env, "block %d belongs to partition %s in use; add 'force' to overwrite it\n",
                   static_cast<int>(b), part);
      return -1;
    }
  }
  return nand_lowlevel_test(intlve) == 0 ? 0 : -1;
}
