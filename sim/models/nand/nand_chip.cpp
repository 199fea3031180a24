#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sim/log.h"
#include "sim/nand.h"

namespace sim {

void nand_model_ecc256(const uint8_t* data, uint8_t code[3]) {
  uint32_t lp = 0;  // bit k: LP k
  unsigned col = 0;
  for (unsigned i = 0; i < 256; ++i) {
    const uint8_t b = data[i];
    col ^= b;
    if (__builtin_parity(b))
      for (unsigned k = 0; k < 8; ++k) lp ^= 1u << (2 * k + ((i >> k) & 1));
  }
  unsigned cp = 0;
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned bit = 0; bit < 8; ++bit)
      if ((col >> bit) & 1) cp ^= 1u << (2 * k + ((bit >> k) & 1));
  code[0] = static_cast<uint8_t>(~lp);
  code[1] = static_cast<uint8_t>(~(lp >> 8));
  code[2] = static_cast<uint8_t>((~cp << 2) | 3);
}

std::unique_ptr<NandChip> NandChip::open(const NandGeometry& g, const std::string& path,
                                         std::string* err) {
  std::unique_ptr<NandChip> c(new NandChip);
  c->g_ = g;
  const uint64_t bytes = uint64_t{g.pages()} * (g.main + g.spare);
  if (path.empty()) return c;
  struct stat st{};
  c->existed_ = ::stat(path.c_str(), &st) == 0;
  c->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (c->fd_ < 0 || ::ftruncate(c->fd_, static_cast<off_t>(bytes)) != 0) {
    if (err) *err = "cannot open the NAND image " + path;
    return nullptr;
  }
  // Pages are read one at a time, here and there; an erased page is a hole of the image, and the
  // host's readahead zeroed large folios of them for reads that never came.
  posix_fadvise(c->fd_, 0, 0, POSIX_FADV_RANDOM);
  return c;
}

NandChip::~NandChip() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Every bit of `n` bytes flipped, a word at a time: every boot reads the chip's tables page by page.
void invert(const uint8_t* from, uint8_t* to, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, from + i, 8);
    w = ~w;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<uint8_t>(~from[i]);
}
}  // namespace

void NandChip::load(uint32_t page, uint8_t* buf) const {
  const uint32_t n = page_bytes();
  const uint64_t at = uint64_t{page} * n;
  if (fd_ >= 0) {
    if (::pread(fd_, buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
      std::memset(buf, 0, n);
  } else {
    auto it = mem_.find(page);
    if (it == mem_.end()) std::memset(buf, 0, n);
    else std::memcpy(buf, it->second.data(), n);
  }
  invert(buf, buf, n);
}

void NandChip::store(uint32_t page, const uint8_t* buf) {
  std::vector<uint8_t> inv(page_bytes());
  invert(buf, inv.data(), inv.size());
  const uint64_t at = uint64_t{page} * page_bytes();
  if (fd_ >= 0) {
    if (::pwrite(fd_, inv.data(), inv.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(inv.size()))
      board_log("nand: image write failed at page %u", page);
  } else if (std::all_of(inv.begin(), inv.end(), [](uint8_t b) { return b == 0; })) {
    mem_.erase(page);  // erased cells take no memory
  } else {
    mem_[page] = std::move(inv);
  }
}

void NandChip::peek(uint32_t page, uint8_t* main, uint8_t* spare) const {
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  if (main) std::memcpy(main, b.data(), g_.main);
  if (spare) std::memcpy(spare, b.data() + g_.main, g_.spare);
}

void NandChip::poke(uint32_t page, const uint8_t* main, const uint8_t* spare) {
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  for (uint32_t i = 0; main && i < g_.main; ++i) b[i] &= main[i];
  for (uint32_t i = 0; spare && i < g_.spare; ++i) b[g_.main + i] &= spare[i];
  store(page, b.data());
}

void NandChip::wipe(uint32_t block) {
  std::vector<uint8_t> b(page_bytes(), 0xFF);
  for (uint32_t p = 0; p < g_.pages_per_block; ++p) store(block * g_.pages_per_block + p, b.data());
}

// Per 512-byte sector, one 16-byte group of the spare (the whole spare of a small page): three
// user bytes, the sector's code and the user bytes' check code.
uint32_t NandChip::ecc_at(uint32_t sector) const { return g_.main == 512 ? 6 : sector * 16 + 8; }
uint32_t NandChip::user_at(uint32_t sector) const { return g_.main == 512 ? 0 : sector * 16 + 2; }

// The sector's code as the controller stores it: the complement of both halves' codes XORed,
// with bits 1-0 of its last byte telling the halves apart (LP15 XOR LP14 of each), so that a
// single flip is still found and corrected.
void NandChip::sector_code(const uint8_t* data, uint8_t code[3]) {
  uint8_t a[3], b[3];
  nand_model_ecc256(data, a);
  nand_model_ecc256(data + 256, b);
  const unsigned first = ((a[1] >> 7) ^ (a[1] >> 6)) & 1, second = ((b[1] >> 7) ^ (b[1] >> 6)) & 1;
  code[0] = static_cast<uint8_t>(~(a[0] ^ b[0]));
  code[1] = static_cast<uint8_t>(~(a[1] ^ b[1]));
  code[2] = static_cast<uint8_t>(~(((a[2] ^ b[2]) & 0xFC) | second << 1 | first));
}

// The check code of three user bytes: line parities over the byte index, column parities over
// the bit positions, inverted, six fixed ones in the second byte.
void NandChip::user_code(const uint8_t u[3], uint8_t code[2]) {
  const unsigned p0 = __builtin_parity(u[0]), p1 = __builtin_parity(u[1]), p2 = __builtin_parity(u[2]);
  const unsigned lp = (p0 ^ p2) | p1 << 1 | (p0 ^ p1) << 2 | p2 << 3;
  const unsigned col = u[0] ^ u[1] ^ u[2];
  unsigned cp = 0;
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned bit = 0; bit < 8; ++bit)
      if ((col >> bit) & 1) cp ^= 1u << (2 * k + ((bit >> k) & 1));
  code[0] = static_cast<uint8_t>(~((cp & 0xF) << 4 | lp));
  code[1] = static_cast<uint8_t>(~(cp >> 4) | 0xFC);
}

void NandChip::ecc_fill(const uint8_t* main, uint8_t* spare) const {
  for (uint32_t s = 0; s < g_.main / 512; ++s) sector_code(main + s * 512, spare + ecc_at(s));
}

int NandChip::ecc_check(uint8_t* buf, uint32_t sector) const {
  uint8_t* data = buf + sector * 512;
  const uint8_t* stored = buf + g_.main + ecc_at(sector);
  uint8_t calc[3];
  sector_code(data, calc);
  if (stored[0] == 0xFF && stored[1] == 0xFF && stored[2] == 0xFF)
    // Code bytes never programmed: clean only for data whose code is all ones as well (erased
    // cells, or a sector of zeros, whose parities are all even); anything else was cut short.
    return calc[0] == 0xFF && calc[1] == 0xFF && calc[2] == 0xFF ? 0 : -1;
  const uint32_t syn = uint32_t{uint8_t(calc[0] ^ stored[0])} | uint32_t{uint8_t(calc[1] ^ stored[1])} << 8 |
                       uint32_t{uint8_t(calc[2] ^ stored[2])} << 16;
  if (!syn) return 0;
  const uint32_t pairs = (syn & 0xFFFF) | (syn >> 18) << 16;  // eleven parity pairs
  const uint32_t half = (syn >> 16) & 3;
  if ((((pairs >> 1) ^ pairs) & 0x155555) == 0x155555 && (half == 1 || half == 2)) {
    unsigned byte = 0, bit = 0;
    for (unsigned k = 0; k < 8; ++k) byte |= ((pairs >> (2 * k + 1)) & 1) << k;
    for (unsigned k = 0; k < 3; ++k) bit |= ((pairs >> (16 + 2 * k + 1)) & 1) << k;
    data[(half == 2 ? 256 : 0) + byte] ^= static_cast<uint8_t>(1u << bit);
    return 1;
  }
  return __builtin_popcount(syn) == 1 ? 1 : -1;  // a flip in the code itself
}

int NandChip::user_check(uint8_t* spare, uint32_t sector) const {
  uint8_t* u = spare + user_at(sector);
  const uint8_t* stored = spare + ecc_at(sector) + 3;
  if (stored[0] == 0xFF && stored[1] == 0xFF) return 0;  // spare written without its check code
  uint8_t calc[2];
  user_code(u, calc);
  const unsigned syn = uint8_t(calc[0] ^ stored[0]) | (uint8_t(calc[1] ^ stored[1]) & 3u) << 8;
  if (!syn) return 0;
  if ((((syn >> 1) ^ syn) & 0x155) == 0x155) {
    const unsigned byte = ((syn >> 1) & 1) | ((syn >> 3) & 1) << 1;
    const unsigned bit = ((syn >> 5) & 1) | ((syn >> 7) & 1) << 1 | ((syn >> 9) & 1) << 2;
    if (byte > 2) return -1;
    u[byte] ^= static_cast<uint8_t>(1u << bit);
    return 1;
  }
  return __builtin_popcount(syn) == 1 ? 1 : -1;
}

bool NandChip::read(uint32_t page, uint32_t col, bool spare, bool ecc, uint8_t* out, uint32_t n) {
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  bool ok = true;
  if (ecc && !spare) {
    auto f = ecc_fail.find(page);
    if (f != ecc_fail.end() && f->second) {
      if (--f->second == 0) ecc_fail.erase(f);
      ok = false;
    }
    for (uint32_t s = 0; s < g_.main / 512; ++s) {
      const int r = ecc_check(b.data(), s);
      if (r < 0) ok = false;
      if (r > 0) ++corrected_;
    }
  } else if (ecc) {
    for (uint32_t s = 0; s < g_.main / 512; ++s) {
      const int r = user_check(b.data() + g_.main, s);
      if (r < 0) ok = false;
      if (r > 0) ++corrected_;
    }
  }
  const uint32_t base = spare ? g_.main : 0;
  const uint32_t limit = spare ? g_.spare : g_.main;
  const uint32_t len = col < limit ? std::min(n, limit - col) : 0;
  std::memcpy(out, b.data() + base + col, len);
  std::memset(out + len, 0xFF, n - len);
  return ok;
}

bool NandChip::power_cut_now() {
  ++ops_;
  if (cut_at_ && ops_ >= cut_at_) {
    cut_at_ = 0;
    cut_ = true;
    return true;
  }
  return false;
}

bool NandChip::take(std::map<uint32_t, unsigned>& m, uint32_t block) {
  auto it = m.find(block);
  if (it == m.end() || !it->second) return false;
  if (--it->second == 0) m.erase(it);
  return true;
}

bool NandChip::counted_fails(uint32_t block) {
  const uint32_t n = ++block_ops_[block];
  auto w = wear_out.find(block);
  return w != wear_out.end() && n >= w->second;
}

bool NandChip::program(uint32_t page, uint32_t col, bool spare, bool ecc, const uint8_t* in, uint32_t n) {
  if (cut_) return false;
  ++programs_;
  const uint32_t block = page / g_.pages_per_block;
  const bool fails = counted_fails(block) || fail_program.count(block) || take(fail_program_times, block);
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  const uint32_t base = spare ? g_.main : 0;
  const uint32_t limit = spare ? g_.spare : g_.main;
  const uint32_t len = col < limit ? std::min(n, limit - col) : 0;
  if (power_cut_now()) {
    // Half the bits reach the cells; the code bytes never do.
    for (uint32_t i = 0; i < len / 2; ++i) b[base + col + i] &= in[i];
    store(page, b.data());
    if (on_power_cut) on_power_cut();
    return false;
  }
  if (fails) return false;
  for (uint32_t i = 0; i < len; ++i) b[base + col + i] &= in[i];
  if (ecc && !spare) {
    std::vector<uint8_t> sp(g_.spare, 0xFF);
    ecc_fill(b.data(), sp.data());
    for (uint32_t i = 0; i < g_.spare; ++i) b[g_.main + i] &= sp[i];
  } else if (ecc) {
    // The user bytes of each group as they now stand, with their check code.
    for (uint32_t s = 0; s < g_.main / 512; ++s) {
      uint8_t code[2];
      user_code(b.data() + g_.main + user_at(s), code);
      b[g_.main + ecc_at(s) + 3] &= code[0];
      b[g_.main + ecc_at(s) + 4] &= code[1];
    }
  }
  for (auto it = stuck_zero_.lower_bound(uint64_t{page} * g_.main);
       it != stuck_zero_.end() && it->first < uint64_t{page + 1} * g_.main; ++it)
    b[it->first % g_.main] &= static_cast<uint8_t>(~it->second);
  store(page, b.data());
  return true;
}

bool NandChip::erase(uint32_t block) {
  if (cut_) return false;
  ++erases_;
  const bool fails = counted_fails(block) || fail_erase.count(block) || take(fail_erase_times, block);
  if (power_cut_now()) {
    std::vector<uint8_t> b(page_bytes(), 0xFF);
    for (uint32_t p = 0; p < g_.pages_per_block / 2; ++p) store(block * g_.pages_per_block + p, b.data());
    if (on_power_cut) on_power_cut();
    return false;
  }
  if (fails) return false;
  wipe(block);
  return true;
}

bool NandChip::copy_back(uint32_t src_page, uint32_t dst_page) {
  if (cut_) return false;
  std::vector<uint8_t> b(page_bytes());
  load(src_page, b.data());
  ++programs_;
  const uint32_t block = dst_page / g_.pages_per_block;
  if (counted_fails(block) || fail_program.count(block) || fail_copy_back.count(block) ||
      take(fail_program_times, block))
    return false;
  if (power_cut_now()) {
    if (on_power_cut) on_power_cut();
    return false;
  }
  std::vector<uint8_t> d(page_bytes());
  load(dst_page, d.data());
  for (uint32_t i = 0; i < page_bytes(); ++i) d[i] &= b[i];
  store(dst_page, d.data());
  ++copy_backs_;
  return true;
}

void NandChip::flip(uint32_t page, uint32_t sector, unsigned bits) {
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  for (unsigned i = 0; i < bits; ++i) b[sector * 512 + 17 + 61 * i] ^= static_cast<uint8_t>(1u << (i % 8));
  store(page, b.data());
}

void NandChip::flip_spare(uint32_t page, uint32_t byte, uint8_t mask) {
  std::vector<uint8_t> b(page_bytes());
  load(page, b.data());
  b[g_.main + byte % g_.spare] ^= mask;
  store(page, b.data());
}

void NandChip::mark_factory_bad(uint32_t block) {
  std::vector<uint8_t> sp(g_.spare, 0xFF);
  sp[g_.spare == 16 ? 5 : 0] = 0x00;
  poke(block * g_.pages_per_block, nullptr, sp.data());
}

}  // namespace sim
