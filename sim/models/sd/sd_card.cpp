/*
 * Simulates SD, MMC, SDIO and combo cards at the level of commands and data blocks, with a host
 * file as the memory. command() applies injected faults, hands the command to the I/O, MMC or SD
 * side, and may leave an open data phase in ph_. The host then asks probe() how many blocks will
 * pass, moves them with read_blocks() or write_blocks(), and reports a broken one through
 * fail_block(). Errors gather in err_ until a status response carries them away. Busy periods are
 * deadlines on the simulated clock, without events.
 */
#include "sim/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "sim/cpu.h"
#include "sim/log.h"

namespace sim {

namespace {

// Command indices, as the SD, MMC and SDIO command sets name them. SD and MMC give some indices
// different commands; application commands (ACMD, after CMD_APP_CMD) have indices of their own.
enum : uint8_t {
  CMD_GO_IDLE_STATE = 0,
  CMD_SEND_OP_COND = 1,  // MMC
  CMD_ALL_SEND_CID = 2,
  CMD_SEND_RELATIVE_ADDR = 3,  // SD, SDIO: the card proposes its address
  CMD_SET_RELATIVE_ADDR = 3,   // MMC: the host assigns it
  CMD_SET_DSR = 4,
  CMD_IO_SEND_OP_COND = 5,  // SDIO
  CMD_SWITCH_FUNC = 6,      // SD
  CMD_SWITCH = 6,           // MMC: writes an EXT_CSD byte
  CMD_SELECT_CARD = 7,
  CMD_SEND_IF_COND = 8,   // SD 2.00
  CMD_SEND_EXT_CSD = 8,   // MMC 4.x
  CMD_SEND_CSD = 9,
  CMD_SEND_CID = 10,
  CMD_STOP_TRANSMISSION = 12,
  CMD_SEND_STATUS = 13,
  CMD_BUSTEST_R = 14,  // MMC 4.x
  CMD_GO_INACTIVE_STATE = 15,
  CMD_SET_BLOCKLEN = 16,
  CMD_READ_SINGLE_BLOCK = 17,
  CMD_READ_MULTIPLE_BLOCK = 18,
  CMD_BUSTEST_W = 19,  // MMC 4.x
  CMD_SET_BLOCK_COUNT = 23,  // MMC
  CMD_WRITE_BLOCK = 24,
  CMD_WRITE_MULTIPLE_BLOCK = 25,
  CMD_PROGRAM_CSD = 27,
  CMD_ERASE_WR_BLK_START = 32,  // SD
  CMD_ERASE_WR_BLK_END = 33,    // SD
  CMD_ERASE_GROUP_START = 35,   // MMC
  CMD_ERASE_GROUP_END = 36,     // MMC
  CMD_ERASE = 38,
  CMD_IO_RW_DIRECT = 52,    // SDIO
  CMD_IO_RW_EXTENDED = 53,  // SDIO
  CMD_APP_CMD = 55,
  // These numbers overlap the plain ones: 6 sets the bus width here and switches functions above.
  // The app flag in command() tells them apart.
  ACMD_SET_BUS_WIDTH = 6,
  ACMD_SD_STATUS = 13,
  ACMD_SEND_NUM_WR_BLOCKS = 22,
  ACMD_SET_WR_BLK_ERASE_COUNT = 23,
  ACMD_SD_SEND_OP_COND = 41,
  ACMD_SET_CLR_CARD_DETECT = 42,
  ACMD_SEND_SCR = 51,
};

// Card status bits (R1).
enum : uint32_t {
  // Error bits collect in err_; status() adds the state code in bits 9 to 12.
  ST_OUT_OF_RANGE = 1u << 31,
  ST_ADDRESS_ERROR = 1u << 30,
  ST_BLOCK_LEN_ERROR = 1u << 29,
  ST_ERASE_SEQ_ERROR = 1u << 28,
  ST_ERASE_PARAM = 1u << 27,
  ST_WP_VIOLATION = 1u << 26,
  ST_ILLEGAL_COMMAND = 1u << 22,
  ST_ERROR = 1u << 19,
  ST_WP_ERASE_SKIP = 1u << 15,
  ST_READY_FOR_DATA = 1u << 8,
  ST_SWITCH_ERROR = 1u << 7,
  ST_APP_CMD = 1u << 5,
};

// R5 flags.
enum : uint8_t { R5_ERROR = 0x08, R5_FUNCTION_NUMBER = 0x02, R5_OUT_OF_RANGE = 0x01 };

constexpr uint32_t OCR_BUSY = 1u << 31;  // set: power-up finished
// From the host it means that sector addresses are understood, from the card that it uses them.
constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t SD_OCR_WINDOW = 0x00FF8000;   // 2.7 to 3.6 V
constexpr uint32_t MMC_OCR_WINDOW = 0x00FF8080;  // and the 1.70 to 1.95 V range
constexpr uint32_t IO_OCR_WINDOW = 0x00FF8000;
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr ns_t MMC_SWITCH_BUSY_NS = 100000;
constexpr uint32_t IO_SPACE = 0x20000;  // the 17-bit register address of CMD52/CMD53
// Function f has its own CIS 0x100 * f above this address; the common one comes first.
constexpr uint32_t CIS_BASE = 0x1000;

// Bits hi..lo of a big-endian register of `n` bytes (bit 0 = least significant bit of the
// last byte), as the standards number them.
template <size_t N>
void put_bits(std::array<uint8_t, N>& r, unsigned hi, unsigned lo, uint64_t v) {
  // Works up from the low bit, so bits of v beyond the field are dropped. In a 16-byte register
  // bits 127..120 are byte 0 and bits 7..0 are byte 15.
  for (unsigned b = lo; b <= hi; ++b, v >>= 1) {
    uint8_t& byte = r[N - 1 - b / 8];
    uint8_t m = static_cast<uint8_t>(1u << (b % 8));
    byte = (v & 1) ? byte | m : byte & ~m;
  }
}

template <size_t N>
uint64_t get_bits(const std::array<uint8_t, N>& r, unsigned hi, unsigned lo) {
  uint64_t v = 0;
  // The comparison comes before the decrement, so lo may be 0 without the unsigned counter
  // wrapping. For hi 3 and lo 0 it visits 3, 2, 1, 0.
  for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((r[N - 1 - b / 8] >> (b % 8)) & 1);
  return v;
}

// CRC7 of the card registers (x^7 + x^3 + 1).
uint8_t crc7(const uint8_t* d, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // Takes the message bits from the top. The bit shifted out stands for x^7, and 0x09 is the
    // rest of the polynomial.
    for (int j = 0; j < 8; ++j) {
      bool in = ((d[i] << j) & 0x80) != 0;
      bool top = (crc & 0x40) != 0;
      crc = static_cast<uint8_t>((crc << 1) & 0x7F);
      if (in != top) crc ^= 0x09;
    }
  }
  return crc;
}

// The last byte is the CRC7 of the other 15, shifted up by one, with the end bit set. It has to be
// redone after a change to the CID or CSD, or the host sees a bad register CRC.
void seal(std::array<uint8_t, 16>& reg) {
  reg[15] = static_cast<uint8_t>((crc7(reg.data(), 15) << 1) | 1);
}

uint8_t state_code(SdCard::State s) {
  switch (s) {
    case SdCard::State::Idle: return 0;
    case SdCard::State::Ready: return 1;
    case SdCard::State::Ident: return 2;
    case SdCard::State::Stby: return 3;
    case SdCard::State::Tran: return 4;
    case SdCard::State::Data: return 5;
    case SdCard::State::Rcv: return 6;
    case SdCard::State::Prg: return 7;
    case SdCard::State::Dis: return 8;
    case SdCard::State::Btst: return 9;
    case SdCard::State::Ina: return 15;
  }
  return 15;
}

// After CMD_APP_CMD, an index outside this list still runs as the plain command.
bool is_sd_acmd(uint8_t idx) {
  switch (idx) {
    case ACMD_SET_BUS_WIDTH: case ACMD_SD_STATUS: case ACMD_SEND_NUM_WR_BLOCKS: case ACMD_SET_WR_BLK_ERASE_COUNT: case ACMD_SD_SEND_OP_COND: case ACMD_SET_CLR_CARD_DETECT: case ACMD_SEND_SCR: return true;
    default: return false;
  }
}

// OCR bits that a bus voltage falls in.
uint32_t ocr_bits_for_mv(unsigned mv) {
  // 3300 mV lies on the border of two windows, so both bits are given. A voltage in a gap, such as
  // 2500 mV, gives 0, which makes power() clear volt_ok_.
  if (mv >= 3200) return 3u << 20;  // 3.2 to 3.4 V
  if (mv >= 2900) return 3u << 17;  // 2.9 to 3.1 V
  if (mv >= 1700 && mv <= 1950) return 1u << 7;
  return 0;
}

// Which data line carries bit `i` of a byte at bus width `w`.
unsigned line_of_bit(unsigned i, unsigned w) {
  if (w >= 8) return i;
  if (w >= 4) return i % 4;
  return 0;
}

// Bits of a byte that travel on lines below `lines` at width `w`.
uint8_t carried_mask(unsigned w, unsigned lines) {
  // Width 8 with 4 lines gives 0x0F; width 4 with one line gives 0x11, since bits 0 and 4 share
  // that line.
  uint8_t m = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (line_of_bit(i, w) < lines) m = static_cast<uint8_t>(m | (1u << i));
  return m;
}

}  // namespace

const char* sd_kind_name(SdCardKind k) {
  switch (k) {
    case SdCardKind::SdV1: return "sd1";
    case SdCardKind::SdV2: return "sd2";
    case SdCardKind::SdHc: return "sdhc";
    case SdCardKind::Mmc3: return "mmc3";
    case SdCardKind::Mmc4: return "mmc4";
    case SdCardKind::Sdio: return "sdio";
    case SdCardKind::Combo: return "combo";
  }
  return "?";
}

// Compares against sd_kind_name(), so the names exist in one place. *out is untouched when nothing
// matches.
bool sd_kind_from_name(const std::string& name, SdCardKind* out) {
  static constexpr SdCardKind all[] = {SdCardKind::SdV1, SdCardKind::SdV2, SdCardKind::SdHc,
                                       SdCardKind::Mmc3, SdCardKind::Mmc4, SdCardKind::Sdio,
                                       SdCardKind::Combo};
  for (SdCardKind k : all) {
    if (name == sd_kind_name(k)) {
      *out = k;
      return true;
    }
  }
  return false;
}

// The last column is the code sent in the SD status, not the class number: class10 has 4 and
// class4 has 2. A stall entry such as 8192 and 10 ms means that every 8192nd sector written takes
// 10 ms longer.
bool sd_speed_profile(const std::string& name, SdSpeed* out) {
  constexpr ns_t us = NS_PER_US, ms = NS_PER_MS;
  // name, cmd, access, read, write, single, busy, stall every, stall, ready, erase, class
  static const SdSpeed table[] = {
      {"instant", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4},
      {"fast", 1 * us, 50 * us, 5 * us, 10 * us, 500 * us, 100 * us, 0, 0, 10 * ms, 1 * ms, 4},
      {"class10", 1 * us, 100 * us, 20 * us, 40 * us, 1 * ms, 250 * us, 8192, 10 * ms, 20 * ms,
       2 * ms, 4},
      {"class4", 2 * us, 200 * us, 40 * us, 100 * us, 2 * ms, 500 * us, 4096, 30 * ms, 50 * ms,
       5 * ms, 2},
      {"class2", 2 * us, 300 * us, 60 * us, 200 * us, 3 * ms, 1 * ms, 2048, 100 * ms, 100 * ms,
       10 * ms, 1},
      {"slow", 5 * us, 500 * us, 100 * us, 400 * us, 5 * ms, 2 * ms, 1024, 250 * ms, 200 * ms,
       20 * ms, 0},
  };
  for (const SdSpeed& s : table) {
    if (name == s.name) {
      *out = s;
      return true;
    }
  }
  return false;
}

const char* sd_state_name(SdCard::State s) {
  static const char* const names[] = {"idle", "ready", "ident", "stby", "tran", "data",
                                      "rcv",  "prg",   "dis",   "btst", "ina"};
  // The names have to stay in the order of the State enumerators, which index the table.
  return names[static_cast<unsigned>(s)];
}

// ---- construction ----

SdCard::SdCard(const SdCardConfig& cfg) : cfg_(cfg) {
  // Combo keeps mem_ and gains io_, so both halves of the command handling are active. SdV1 needs
  // no flag beyond the defaults.
  switch (cfg_.kind) {
    case SdCardKind::Sdio: mem_ = false; io_ = true; break;
    case SdCardKind::Combo: io_ = true; sd_v2_ = true; break;
    case SdCardKind::Mmc3: case SdCardKind::Mmc4: mmc_ = true; break;
    case SdCardKind::SdV2: case SdCardKind::SdHc: sd_v2_ = true; break;
    case SdCardKind::SdV1: break;
  }
  // A negative setting means the usual ability of the kind; 0 or a positive value forces it. The
  // next statement still keeps Mmc3 without high speed, whatever was asked for.
  hs_capable_ = cfg_.high_speed < 0 ? cfg_.kind != SdCardKind::SdV1 && cfg_.kind != SdCardKind::Mmc3
                                    : cfg_.high_speed != 0;
  if (cfg_.kind == SdCardKind::Mmc3) hs_capable_ = false;
  // A line count other than 1 or 4 is taken as 8.
  if (cfg_.mmc_lines != 1 && cfg_.mmc_lines != 4) cfg_.mmc_lines = 8;
  cfg_.sdio_functions = std::clamp(cfg_.sdio_functions, 1u, 7u);
  // The first proposed address comes from the serial number, so that different cards tend to start
  // from different addresses.
  next_rca_ = static_cast<uint16_t>((cfg_.serial * 0x9E37u) >> 16);
}

SdCard::~SdCard() {
  if (fd_ >= 0) ::close(fd_);
}

// The order matters. open_image() finds the capacity that build_registers() encodes,
// reset_memory() then patches the CSD built there, and reset_io() comes before it because the
// clearing of rca_ depends on the I/O state. A card without memory needs no image.
std::shared_ptr<SdCard> SdCard::open(const SdCardConfig& cfg, std::string* error) {
  std::shared_ptr<SdCard> c(new SdCard(cfg));
  std::string err;
  if (c->mem_ && !c->open_image(&err)) {
    if (error) *error = err;
    return nullptr;
  }
  c->build_registers();
  c->reset_io();
  c->reset_memory();
  return c;
}

bool SdCard::open_image(std::string* error) {
  if (cfg_.image.empty()) {
    *error = "a memory card needs an image file";
    return false;
  }
  // The file is created only when a size was asked for. Without one, a missing image is an error
  // and not an empty card.
  int flags = O_RDWR | O_CLOEXEC | (cfg_.size ? O_CREAT : 0);
  fd_ = ::open(cfg_.image.c_str(), flags, 0644);
  if (fd_ < 0) {
    *error = "cannot open card image '" + cfg_.image + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    *error = "cannot stat card image '" + cfg_.image + "'";
    return false;
  }
  image_bytes_ = static_cast<uint64_t>(st.st_size);
  // The firmware reads a few sectors at a time, here and there: the host's readahead of a
  // sparse image zeroed large folios of its holes for reads that never came.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  // An image already larger than the configured size is left as it is.
  if (cfg_.size > image_bytes_) {
    // Grown by truncation: the new part is a hole and costs nothing.
    if (ftruncate(fd_, static_cast<off_t>(cfg_.size)) != 0) {
      *error = "cannot size card image '" + cfg_.image + "': " + std::strerror(errno);
      return false;
    }
    image_bytes_ = cfg_.size;
  }
  // What the card can describe of its image.
  uint64_t cap = image_bytes_;
  if (cfg_.kind == SdCardKind::SdHc || cfg_.kind == SdCardKind::Combo) {
    high_capacity_ = true;
    // The size field of such a card has 22 bits in units of 512 KiB, which caps it at 2 TiB. The
    // rest of the image below a whole unit is not shown to the host.
    cap = std::min<uint64_t>(cap, (uint64_t{1} << 22) * 512 * KiB) / (512 * KiB) * (512 * KiB);
  } else if (cfg_.kind == SdCardKind::Mmc4 && cap > 2 * GiB) {
    high_capacity_ = true;  // sector mode
    // Sector mode has a 32-bit count of 512-byte sectors, which sets the upper limit.
    cap = std::min<uint64_t>(cap, uint64_t{0xFFFFFFFF} * 512) / 512 * 512;
  } else {
    cap = std::min<uint64_t>(cap, 2 * GiB);
  }
  capacity_ = cap;
  // One unit of 512 KiB is the least that the high-capacity CSD can express; its size field stores
  // units less one.
  if (capacity_ < 512 * KiB) {
    *error = "card image '" + cfg_.image + "' is too small (at least 512 KiB)";
    return false;
  }
  return true;
}

void SdCard::build_registers() {
  const SdCardConfig& c = cfg_;
  // CID.
  cid_.fill(0);
  // Pads a name that is shorter than its field.
  auto ch = [](const std::string& s, size_t i, char pad) -> uint8_t {
    return static_cast<uint8_t>(i < s.size() ? s[i] : pad);
  };
  if (mmc_) {
    put_bits(cid_, 127, 120, c.manufacturer);
    put_bits(cid_, 113, 112, 0);  // a removable card
    put_bits(cid_, 111, 104, ch(c.oem, 0, ' '));
    for (unsigned i = 0; i < 6; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, ch(c.product, i, ' '));
    put_bits(cid_, 55, 48, c.revision);
    put_bits(cid_, 47, 16, c.serial);
    put_bits(cid_, 15, 12, c.month);
    // Four bits count from 1997, so a year after 2012 wraps around.
    put_bits(cid_, 11, 8, (c.year - 1997) & 0xF);
  } else {
    put_bits(cid_, 127, 120, c.manufacturer);
    put_bits(cid_, 119, 112, ch(c.oem, 0, ' '));
    put_bits(cid_, 111, 104, ch(c.oem, 1, ' '));
    for (unsigned i = 0; i < 5; ++i) put_bits(cid_, 103 - 8 * i, 96 - 8 * i, ch(c.product, i, ' '));
    put_bits(cid_, 63, 56, c.revision);
    put_bits(cid_, 55, 24, c.serial);
    // A year before 2000 is stored as 0 so that the subtraction cannot go negative.
    put_bits(cid_, 19, 12, c.year >= 2000 ? c.year - 2000 : 0);
    put_bits(cid_, 11, 8, c.month);
  }
  seal(cid_);

  // CSD.
  csd_.fill(0);
  if (!mem_) {
    seal(csd_);
  } else if (high_capacity_ && !mmc_) {
    put_bits(csd_, 127, 126, 1);
    put_bits(csd_, 119, 112, 0x0E);  // TAAC 1 ms
    put_bits(csd_, 103, 96, 0x32);   // 25 MHz
    put_bits(csd_, 95, 84, 0x5B5 & ~0x80u);  // classes 0, 2, 4, 5, 8, 10
    put_bits(csd_, 83, 80, 9);
    // The field holds the number of units less one: 8 GiB is 16384 units and stores 16383.
    put_bits(csd_, 69, 48, capacity_ / (512 * KiB) - 1);
    put_bits(csd_, 46, 46, 1);
    put_bits(csd_, 45, 39, 0x7F);
    put_bits(csd_, 28, 26, 2);
    put_bits(csd_, 25, 22, 9);
  } else {
    // Byte-addressed cards and MMC: C_SIZE, C_SIZE_MULT and READ_BL_LEN as fine as the image
    // allows; an MMC in sector mode shows the largest value and gives its size in EXT_CSD.
    unsigned bl = 9, mult = 0;
    uint64_t csize = 0xFFF;
    if (high_capacity_) {
      mult = 7;
    } else {
      bl = capacity_ > 1 * GiB ? 10 : 9;
      // Looks for the smallest multiplier with which the block count fits 12 bits. For 512 MiB, bl
      // is 9 and the loop stops at mult 6, which gives 4096 units and a csize of 4095.
      for (mult = 0; mult < 7; ++mult)
        if ((capacity_ >> (mult + 2 + bl)) <= 4096) break;
      csize = (capacity_ >> (mult + 2 + bl)) - 1;
      // The capacity shrinks to what the register can say, so that the card and the host agree on
      // where it ends.
      capacity_ = (csize + 1) << (mult + 2 + bl);
    }
    put_bits(csd_, 127, 126, mmc_ ? 2 : 0);
    if (mmc_) put_bits(csd_, 125, 122, cfg_.kind == SdCardKind::Mmc4 ? 4 : 3);
    put_bits(csd_, 119, 112, mmc_ ? 0x27 : 0x26);
    put_bits(csd_, 111, 104, mmc_ ? 1 : 0);
    put_bits(csd_, 103, 96, cfg_.kind == SdCardKind::Mmc3 ? 0x2A : 0x32);
    put_bits(csd_, 95, 84, mmc_ ? 0x035 : (0x5B5 & ~0x80u));
    put_bits(csd_, 83, 80, bl);
    put_bits(csd_, 79, 79, 1);
    put_bits(csd_, 73, 62, csize);
    put_bits(csd_, 61, 59, 5);
    put_bits(csd_, 58, 56, 5);
    put_bits(csd_, 55, 53, 5);
    put_bits(csd_, 52, 50, 5);
    put_bits(csd_, 49, 47, mult);
    if (mmc_) {
      put_bits(csd_, 46, 42, 0x1F);
      put_bits(csd_, 41, 37, 0x1F);
    } else {
      put_bits(csd_, 46, 46, 1);
      put_bits(csd_, 45, 39, 0x7F);
    }
    put_bits(csd_, 28, 26, mmc_ ? 3 : 2);
    put_bits(csd_, 25, 22, bl);
  }
  if (mem_) {
    // Write protection lives in the register itself: write_cmd() and erase_cmd() look at bits 13
    // and 12, and CMD_PROGRAM_CSD can change them.
    put_bits(csd_, 76, 76, c.dsr_imp ? 1 : 0);
    put_bits(csd_, 12, 12, c.tmp_write_protect ? 1 : 0);
    seal(csd_);
  }

  // SCR.
  scr_.fill(0);
  // The SCR is filled for other kinds as well, but the SD command handler alone sends it.
  bool sdxc = high_capacity_ && capacity_ > 32 * GiB;
  put_bits(scr_, 59, 56, sd_v2_ ? 2 : 1);
  put_bits(scr_, 54, 52, sdxc ? 4 : high_capacity_ ? 3 : 2);
  put_bits(scr_, 51, 48, 0x5);  // 1 and 4 bits
  put_bits(scr_, 47, 47, sdxc ? 1 : 0);

  // EXT_CSD.
  ext_csd_.fill(0);
  if (cfg_.kind == SdCardKind::Mmc4) {
    ext_csd_[504] = 1;    // S_CMD_SET: standard MMC
    ext_csd_[196] = hs_capable_ ? 0x03 : 0x01;  // CARD_TYPE: 26 (and 52) MHz
    ext_csd_[194] = 2;    // CSD_STRUCTURE
    ext_csd_[192] = 5;    // EXT_CSD_REV: 4.41
    if (high_capacity_) {
      uint32_t sec = static_cast<uint32_t>(capacity_ / 512);
      // Lowest byte first: 4 GiB is 0x800000 sectors and is stored as 00 00 80 00.
      for (unsigned i = 0; i < 4; ++i) ext_csd_[212 + i] = static_cast<uint8_t>(sec >> (8 * i));
    }
  }

  // SDIO: common CIS, then one CIS per function.
  if (io_) {
    // The fill value 0xFF is also the CIS end marker, so a reader that runs past the listed tuples
    // stops.
    cis_.assign(0x100 * (cfg_.sdio_functions + 1), 0xFF);
    const uint8_t common[] = {0x21, 0x02, 0x0C, 0x00,                    // FUNCID: SDIO
                              0x22, 0x04, 0x00, 0x00, 0x02, 0x32,        // FUNCE: 512, 25 MHz
                              0x20, 0x04, 0x96, 0x02, 0x01, 0x00, 0xFF};  // MANFID, END
    std::copy(std::begin(common), std::end(common), cis_.begin());
    const uint8_t fn[] = {0x21, 0x02, 0x0C, 0x00, 0xFF};
    for (unsigned f = 1; f <= cfg_.sdio_functions; ++f)
      std::copy(std::begin(fn), std::end(fn), cis_.begin() + 0x100 * f);
  }
}

// ---- supply and resets ----

void SdCard::reset_memory() {
  state_ = State::Idle;
  // On a combo card the address is shared. Once the I/O part has been given one, a reset of the
  // memory part alone must not take it away.
  if (!io_ || io_state_ == Io::Init || io_state_ == Io::Ready) rca_ = 0;
  ocr_ = mmc_ ? MMC_OCR_WINDOW : SD_OCR_WINDOW;
  // The power-up time starts with the first operating-condition command that names a voltage, not
  // here.
  ready_at_ = NEVER;
  if_cond_ = false;
  err_ = 0;
  oor_hold_ = false;
  app_ = false;
  blocklen_ = 512;
  width_ = 1;
  hs_ = false;
  mmc_count_ = 0;
  erase_start_set_ = erase_end_set_ = false;
  // A transfer in progress is dropped without a trace in the status.
  ph_ = Phase{};
  prg_until_ = 0;
  if (mem_ && !mmc_) {
    // switch_func() may have raised the transfer speed in the CSD, so it goes back to 25 MHz
    // together with hs_.
    put_bits(csd_, 103, 96, 0x32);
    seal(csd_);
  }
  // Bus width and timing return to their defaults in EXT_CSD too, in step with width_ and hs_.
  ext_csd_[183] = 0;
  ext_csd_[185] = 0;
}

void SdCard::reset_io() {
  // Back in Init, the I/O part has to go through CMD5, an address and a selection again before it
  // takes register accesses.
  io_state_ = Io::Init;
  io_ready_at_ = NEVER;
  io_enable_ = int_enable_ = int_pending_ = io_bus_ = io_hs_ = 0;
  fn_blksz_.fill(0);
  fn_mem_.clear();
}

void SdCard::power(bool on, unsigned mv) {
  uint32_t window = mmc_ ? MMC_OCR_WINDOW : SD_OCR_WINDOW;
  if (!on) {
    powered_ = false;
    volt_ok_ = false;
    // The I/O part goes first: reset_memory() clears the address only when the I/O state is Init
    // or Ready.
    reset_io();
    reset_memory();
    return;
  }
  bool was = powered_;
  powered_ = true;
  volt_ok_ = (ocr_bits_for_mv(mv) & window) != 0;
  // A voltage change on a card that is already on updates volt_ok_ and loses no state.
  if (!was) {
    reset_io();
    reset_memory();
  }
}

// Ends the dead state that count_write() leaves after a power loss. The card stays off until
// power() turns it on.
void SdCard::board_reset() {
  dead_ = false;
  power(false, 0);
}

void SdCard::set_bus(uint64_t clock_hz, unsigned host_width, unsigned wired_lines) {
  clock_hz_ = clock_hz;
  host_width_ = host_width;
  lines_ = wired_lines;
}

// The limit follows what the host has switched on, so raising the clock before the switch makes
// bus_ok() fail. High-speed MMC reaches 52 MHz when bit 1 of the card type byte is set.
uint64_t SdCard::max_clock_hz() const {
  if (!mem_) return io_hs_ ? 50000000 : 25000000;
  if (cfg_.kind == SdCardKind::Mmc3) return 20000000;
  if (mmc_) return hs_ ? ((ext_csd_[196] & 2) ? 52000000 : 26000000) : 26000000;
  return hs_ ? 50000000 : 25000000;
}

// Works out the end of a busy period from the clock: Prg past its deadline shows as Tran, and Dis
// as Stby. state_ itself may lag behind until settle() stores the result.
SdCard::State SdCard::state() const {
  if ((state_ == State::Prg || state_ == State::Dis) && sched().now() >= prg_until_)
    return state_ == State::Prg ? State::Tran : State::Stby;
  return state_;
}

void SdCard::settle() {
  State s = state();
  state_ = s;
}

// ---- failure injection ----

void SdCard::inject(const SdFault& f) { faults_.push_back(FaultSlot{f, 0, 0}); }

void SdCard::clear_faults() {
  faults_.clear();
  fail_above_hz_ = 0;
  power_loss_at_ = 0;
}

void SdCard::power_loss_after_writes(uint64_t n, std::function<void()> hook) {
  // The count starts from now: with 10 sectors written and n = 2, the loss comes after sector 12.
  // Zero disarms it.
  power_loss_at_ = n ? sectors_written_ + n : 0;
  power_loss_hook_ = std::move(hook);
}

// The first matching slot that has finished its skip count wins. Command faults and data faults
// are asked for separately, so one kind never uses up the other.
bool SdCard::take_fault(int opcode, bool data, SdFault* hit) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    bool is_data = it->f.kind == SdFault::DataCrc || it->f.kind == SdFault::DataTimeout;
    if (is_data != data) continue;
    // A negative opcode matches any command.
    if (it->f.opcode >= 0 && it->f.opcode != opcode) continue;
    // With skip 2, two matches pass and the third hits. A slot that is still skipping lets later
    // slots have a try.
    if (it->seen++ < it->f.skip) continue;
    *hit = it->f;
    ++it->hits;
    // A count of 0 keeps the fault for good. The iterator is not used again after the erase.
    if (it->f.count && it->hits >= it->f.count) faults_.erase(it);
    return true;
  }
  return false;
}

void SdCard::sdio_interrupt(unsigned fn, bool on) {
  if (fn < 1 || fn > 7) return;
  uint8_t bit = static_cast<uint8_t>(1u << fn);
  int_pending_ = on ? int_pending_ | bit : int_pending_ & ~bit;
  if (irq_notify_) irq_notify_();
}

bool SdCard::io_interrupt() const {
  // Bit 0 is the master enable; bits 1 to 7 stand for the functions and need both enable and
  // pending.
  return io_ && powered() && (int_enable_ & 1) && (int_pending_ & int_enable_ & 0xFE);
}

// ---- image ----

bool SdCard::image_read(uint64_t addr, uint8_t* dst, size_t len) const {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd_, dst + done, len - done, static_cast<off_t>(addr + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      board_log("sd card: read of image '%s' failed: %s", cfg_.image.c_str(), std::strerror(errno));
      // The caller's buffer is filled even on failure, so no stale bytes reach the host.
      std::memset(dst + done, 0, len - done);
      return false;
    }
    if (r == 0) {  // past the end of a file that is shorter than it should be
      std::memset(dst + done, 0, len - done);
      break;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool SdCard::image_write(uint64_t addr, const uint8_t* src, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pwrite(fd_, src + done, len - done, static_cast<off_t>(addr + done));
    if (r < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure, or the loop would not end.
    if (r <= 0) {
      board_log("sd card: write of image '%s' failed: %s", cfg_.image.c_str(),
                std::strerror(errno));
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool SdCard::peek(uint64_t addr, void* dst, size_t len) const {
  // Works on the whole image, which may be longer than the capacity shown to the host, and
  // bypasses bus checks, faults and counters.
  if (fd_ < 0 || addr + len > image_bytes_) return false;
  return image_read(addr, static_cast<uint8_t*>(dst), len);
}

bool SdCard::poke(uint64_t addr, const void* src, size_t len) {
  // These writes do not count towards an armed power loss.
  if (fd_ < 0 || addr + len > image_bytes_) return false;
  return image_write(addr, static_cast<const uint8_t*>(src), len);
}

// ---- responses ----

uint32_t SdCard::status(State shown) {
  bool ready = shown != State::Prg && shown != State::Rcv;
  // An idle transfer state gives 4 << 9 plus the ready bit, 0x900. Reading the status clears err_,
  // so a response must call this once.
  uint32_t v = err_ | uint32_t{state_code(shown)} << 9;
  if (ready) v |= ST_READY_FOR_DATA;
  // app_ covers the answer to CMD_APP_CMD itself, resp_app_ the application command that follows
  // it.
  if (app_ || resp_app_) v |= ST_APP_CMD;
  err_ = 0;
  // A multi-block read that reached the end of the card reports OUT_OF_RANGE in the response
  // to its stop and once more after it.
  if (oor_hold_) {
    // At the stop the bit is put back for one more status; the next command with another index
    // reports it and ends the hold.
    if (cur_idx_ == 12) err_ |= ST_OUT_OF_RANGE;
    else oor_hold_ = false;
  }
  return v;
}

SdCard::Response SdCard::r1(uint8_t idx, State shown) {
  Response r;
  r.kind = Response::Short;
  r.index = idx;
  r.payload = status(shown);
  return r;
}

// Sets the busy time the host will see. The caller still has to move state_ and prg_until_ itself.
SdCard::Response SdCard::r1b(uint8_t idx, State shown, ns_t busy) {
  Response r = r1(idx, shown);
  r.busy_ns = busy;
  return r;
}

SdCard::Response SdCard::r2(const std::array<uint8_t, 16>& reg) {
  Response r;
  r.kind = Response::Long;
  r.index = 0x3F;
  r.reg = reg;
  return r;
}

SdCard::Response SdCard::r3(uint32_t ocr) {
  Response r;
  r.kind = Response::Short;
  r.index = 0x3F;
  r.crc_ok = false;  // the CRC field is all ones
  r.payload = ocr;
  return r;
}

SdCard::Response SdCard::illegal() {
  // Not executed and not answered; the next response reports it.
  err_ |= ST_ILLEGAL_COMMAND;
  return Response{};
}

// ---- commands ----

SdCard::Response SdCard::command(uint8_t idx, uint32_t arg) {
  // Cleared before any early return, so that host_no_data() cannot close a phase of an older
  // command.
  opened_by_last_ = false;
  if (!powered()) return Response{};
  // The handlers read state_ directly and rely on finished busy periods having been folded in
  // here.
  settle();
  // The prefix counts for SD memory cards alone; elsewhere the index keeps its plain meaning.
  bool app = app_ && mem_ && !mmc_ && is_sd_acmd(idx);
  int opcode = app ? SD_ACMD(idx) : idx;
  SdFault hit;
  bool faulted = take_fault(opcode, false, &hit);
  // The card behaves as if the command had not arrived: nothing runs, and a pending application
  // prefix stays.
  if (faulted && hit.kind == SdFault::NoResponse) return Response{};
  app_ = false;
  resp_app_ = app;
  cur_idx_ = idx;
  // Compared below to see whether this command opened a phase, even when one of the same kind was
  // open before.
  uint32_t seq = phase_seq_;
  Response r;
  bool handled = false;
  // The I/O side looks first. When it leaves handled false, its response is thrown away and the
  // memory side answers.
  if (io_) r = io_command(idx, arg, &handled);
  if (!handled) {
    if (!mem_) r = illegal();
    else if (mmc_) r = mmc_command(idx, arg);
    else r = mem_command(idx, arg, app);
  }
  resp_app_ = false;
  // A silent command cannot have a damaged response, and it opens no data phase for the host.
  if (r.kind == Response::None) return r;
  if (faulted) {
    if (hit.kind == SdFault::ResponseCrc) r.crc_ok = false;
    if (hit.kind == SdFault::ResponseEndBit) r.end_bit_ok = false;
  }
  // A data phase opened by this command may carry a data fault.
  opened_by_last_ = ph_.kind != Phase::None && phase_seq_ != seq;
  if (opened_by_last_ && take_fault(opcode, true, &hit)) {
    ph_.fault_block = static_cast<int>(hit.block);
    ph_.fault_kind = hit.kind;
  }
  return r;
}

SdCard::Response SdCard::mem_command(uint8_t idx, uint32_t arg, bool app) {
  // Responses show the state in which the command arrived, so it is kept before a handler changes
  // state_.
  State s = state_;
  // An inactive card ignores even CMD0; a power cycle brings it back.
  if (s == State::Ina) return Response{};
  bool me = (arg >> 16) == rca_;
  if (app) {
    switch (idx) {
      case ACMD_SET_BUS_WIDTH:
        if (s != State::Tran) return illegal();
        // Code 0 means one line and code 2 means four; other codes are refused.
        if ((arg & 3) == 0) width_ = 1;
        else if ((arg & 3) == 2) width_ = 4;
        else return illegal();
        return r1(idx, s);
      case ACMD_SD_STATUS: {
        if (s != State::Tran) return illegal();
        std::vector<uint8_t> ssr(64, 0);
        // The width code sits in the top two bits, and code 2 for four lines makes 0x80.
        ssr[0] = static_cast<uint8_t>(width_ == 4 ? 0x80 : 0x00);
        ssr[8] = cfg_.speed.speed_class;
        ssr[10] = 0x90;  // AU_SIZE 4 MiB
        ssr[12] = 0x01;  // ERASE_SIZE 1 AU
        ssr[13] = 0x05;  // ERASE_TIMEOUT 1 s, ERASE_OFFSET 1 s
        Response r = r1(idx, s);
        start_buf_read(std::move(ssr), State::Tran);
        return r;
      }
      case ACMD_SEND_NUM_WR_BLOCKS: {
        if (s != State::Tran) return illegal();
        // Highest byte first. The count covers the blocks stored since the last accepted write
        // command.
        std::vector<uint8_t> n = {static_cast<uint8_t>(well_written_ >> 24),
                                  static_cast<uint8_t>(well_written_ >> 16),
                                  static_cast<uint8_t>(well_written_ >> 8),
                                  static_cast<uint8_t>(well_written_)};
        Response r = r1(idx, s);
        start_buf_read(std::move(n), State::Tran);
        return r;
      }
      case ACMD_SET_WR_BLK_ERASE_COUNT:
      case ACMD_SET_CLR_CARD_DETECT:
        if (s != State::Tran) return illegal();
        return r1(idx, s);
      case ACMD_SD_SEND_OP_COND: {
        if (s != State::Idle) return illegal();
        uint32_t win = arg & SD_OCR_WINDOW;
        if (win == 0) return r3(ocr_ & ~(OCR_BUSY | OCR_CCS));  // inquiry
        // The first request with a voltage starts the power-up time. The host has to repeat the
        // command until the busy bit comes up.
        if (ready_at_ == NEVER) ready_at_ = sched().now() + cfg_.speed.ready_ns;
        // A high-capacity card stays busy for a host that skipped CMD8 or did not set the capacity
        // bit, rather than give it sector addressing it does not expect.
        bool hc_ok = !high_capacity_ || ((arg & OCR_CCS) && if_cond_);
        if (sched().now() >= ready_at_ && hc_ok) {
          ocr_ = SD_OCR_WINDOW | OCR_BUSY | (high_capacity_ ? OCR_CCS : 0);
          state_ = State::Ready;
        }
        return r3(ocr_);
      }
      case ACMD_SEND_SCR: {
        if (s != State::Tran) return illegal();
        Response r = r1(idx, s);
        start_buf_read(std::vector<uint8_t>(scr_.begin(), scr_.end()), State::Tran);
        return r;
      }
      default: break;
    }
  }
  switch (idx) {
    case CMD_SEND_RELATIVE_ADDR: {
      if (s != State::Ident && s != State::Stby) return illegal();
      // Address 0 is passed over because select() takes it to mean no card.
      do rca_ = ++next_rca_; while (rca_ == 0);
      state_ = State::Stby;
      uint32_t st = status(s);
      Response r;
      r.kind = Response::Short;
      r.index = CMD_SEND_RELATIVE_ADDR;
      // Squeezes the status into 16 bits: bits 23, 22 and 19 move to 15, 14 and 13, and the low 13
      // stay. Address 5 given in the ident state yields 0x00050500.
      r.payload = uint32_t{rca_} << 16 | ((st >> 23) & 1) << 15 | ((st >> 22) & 1) << 14 |
                  ((st >> 19) & 1) << 13 | (st & 0x1FFF);
      return r;
    }
    case CMD_SWITCH_FUNC:
      if (s != State::Tran) return illegal();
      return switch_func(arg);
    case CMD_SEND_IF_COND: {
      if (!sd_v2_ || s != State::Idle) return illegal();
      if (((arg >> 8) & 0xF) != 1) return Response{};  // a voltage the card cannot take
      if_cond_ = true;
      Response r;
      r.kind = Response::Short;
      r.index = CMD_SEND_IF_COND;
      // The check pattern goes back unchanged, so 0x1AA is answered with 0x1AA.
      r.payload = arg & 0xFFF;
      return r;
    }
    case CMD_ERASE_WR_BLK_START:
    case CMD_ERASE_WR_BLK_END:
    case CMD_ERASE: return erase_cmd(idx, arg);
    case CMD_APP_CMD:
      // An idle card has no address yet, so the argument is not compared.
      if (s == State::Idle) {
        app_ = true;
        return r1(idx, s);
      }
      if (s == State::Ready || s == State::Ident) return illegal();
      if (!me) return Response{};
      app_ = true;
      return r1(idx, s);
    default: return basic_command(idx, arg, s);
  }
}

SdCard::Response SdCard::mmc_command(uint8_t idx, uint32_t arg) {
  State s = state_;
  if (s == State::Ina) return Response{};
  bool v4 = cfg_.kind == SdCardKind::Mmc4;
  switch (idx) {
    case CMD_SEND_OP_COND: {
      if (s != State::Idle) return illegal();
      uint32_t win = arg & 0x00FFFF80;
      // Unlike the SD case, a voltage that does not fit makes the card inactive. A zero window is
      // an inquiry and does not start the power-up time.
      if (win && !(win & MMC_OCR_WINDOW)) {
        state_ = State::Ina;  // a voltage the card cannot take
        return Response{};
      }
      if (win) {
        if (ready_at_ == NEVER) ready_at_ = sched().now() + cfg_.speed.ready_ns;
        if (sched().now() >= ready_at_) {
          ocr_ = MMC_OCR_WINDOW | OCR_BUSY | (high_capacity_ ? OCR_CCS : 0);
          state_ = State::Ready;
        }
      }
      return r3(ocr_);
    }
    case CMD_SET_RELATIVE_ADDR:
      if (s != State::Ident) return illegal();
      // The host chooses the address here, so keeping it unique is the host's task.
      rca_ = static_cast<uint16_t>(arg >> 16);
      state_ = State::Stby;
      return r1(idx, s);
    case CMD_SWITCH:
      if (!v4 || s != State::Tran) return illegal();
      return mmc_switch(arg);
    case CMD_SEND_EXT_CSD: {
      if (!v4 || s != State::Tran) return illegal();
      Response r = r1(idx, s);
      start_buf_read(std::vector<uint8_t>(ext_csd_.begin(), ext_csd_.end()), State::Tran);
      return r;
    }
    case CMD_BUSTEST_R: {
      // Bus test: the card sends back what CMD19 gave it, every bit inverted.
      if (!v4 || s != State::Btst) return illegal();
      Response r = r1(idx, s);
      std::vector<uint8_t> back = std::move(bustest_);
      for (auto& b : back) b = static_cast<uint8_t>(~b);
      start_buf_read(std::move(back), State::Tran);
      ph_.cmd = CMD_BUSTEST_R;
      // start_buf_read() has moved to Data; the test stays in Btst until its block is read, and
      // finish_phase() then goes to Tran.
      state_ = State::Btst;
      return r;
    }
    case CMD_BUSTEST_W: {
      if (!v4 || s != State::Tran) return illegal();
      Response r = r1(idx, s);
      open_phase(Phase::BufWrite);
      // A length of 0 also tells probe() to accept any block size.
      ph_.len = 0;  // whatever block the host sends
      ph_.left = 1;
      ph_.after = State::Btst;
      state_ = State::Btst;
      return r;
    }
    case CMD_SET_BLOCK_COUNT:
      if (s != State::Tran) return illegal();
      // Applies to the next read or write command, which clears it. Zero leaves a multi-block
      // transfer open until CMD12.
      mmc_count_ = arg & 0xFFFF;
      return r1(idx, s);
    case CMD_ERASE_GROUP_START:
    case CMD_ERASE_GROUP_END:
    case CMD_ERASE: return erase_cmd(idx, arg);
    default: return basic_command(idx, arg, s);
  }
}

// The commands SD and MMC memory cards answer alike.
SdCard::Response SdCard::basic_command(uint8_t idx, uint32_t arg, State s) {
  // Commands addressed to another card get no answer at all, which is why the handlers below test
  // this before they build a response.
  bool me = (arg >> 16) == rca_;
  switch (idx) {
    case CMD_GO_IDLE_STATE:
      reset_memory();
      return Response{};
    case CMD_ALL_SEND_CID:
      if (s != State::Ready) return illegal();
      state_ = State::Ident;
      return r2(cid_);
    case CMD_SET_DSR:
      if (s != State::Stby) return illegal();
      dsr_ = static_cast<uint16_t>(arg >> 16);
      return Response{};
    case CMD_SELECT_CARD: return select(arg, s);
    case CMD_SEND_CSD:
    case CMD_SEND_CID:
      if (s != State::Stby) return illegal();
      if (!me) return Response{};
      return r2(idx == CMD_SEND_CSD ? csd_ : cid_);
    case CMD_STOP_TRANSMISSION: return stop(s);
    case CMD_SEND_STATUS:
      if (s == State::Idle || s == State::Ready || s == State::Ident) return illegal();
      if (!me) return Response{};
      return r1(idx, s);
    case CMD_GO_INACTIVE_STATE:
      if (s == State::Idle || s == State::Ready || s == State::Ident) return illegal();
      if (me) state_ = State::Ina;
      return Response{};
    case CMD_SET_BLOCKLEN: return set_blocklen(arg, s);
    case CMD_READ_SINGLE_BLOCK:
    case CMD_READ_MULTIPLE_BLOCK: return read_cmd(idx, arg);
    case CMD_WRITE_BLOCK:
    case CMD_WRITE_MULTIPLE_BLOCK: return write_cmd(idx, arg);
    case CMD_PROGRAM_CSD: return program_csd(s);
    default: return illegal();
  }
}

SdCard::Response SdCard::select(uint32_t arg, State s) {
  bool me = (arg >> 16) == rca_ && rca_ != 0;
  if (me) {
    if (s == State::Stby) {
      state_ = State::Tran;
      return r1b(CMD_SELECT_CARD, s, 0);
    }
    if (s == State::Dis) {
      state_ = State::Prg;
      ns_t now = sched().now();
      // Selecting a card that is still programming resumes its busy signal for the time that is
      // left.
      return r1b(CMD_SELECT_CARD, s, prg_until_ > now ? prg_until_ - now : 0);
    }
    return illegal();
  }
  // Another card's address, or 0: this card lets go of the bus and stays silent.
  if (s == State::Tran || s == State::Data) {
    state_ = State::Stby;
    // Letting go in the middle of a read ends the transfer.
    ph_ = Phase{};
  } else if (s == State::Prg) {
    // Programming goes on in the background; state() turns Dis into Stby at the deadline.
    state_ = State::Dis;
  }
  return Response{};
}

// Ends an open transfer. A transfer with a block count has already closed itself, so a stop that
// comes after it is illegal and gets no answer.
SdCard::Response SdCard::stop(State s) {
  if (s == State::Data || s == State::Btst) {
    ph_ = Phase{};
    state_ = State::Tran;
    return r1b(CMD_STOP_TRANSMISSION, s, 0);
  }
  if (s == State::Rcv) {
    // The blocks taken so far are programmed: busy until done.
    ph_ = Phase{};
    state_ = State::Prg;
    // A block that was under way but not delivered is lost; those already passed to write_blocks()
    // are in the image.
    prg_until_ = sched().now() + cfg_.speed.write_busy_ns;
    return r1b(CMD_STOP_TRANSMISSION, s, cfg_.speed.write_busy_ns);
  }
  return illegal();
}

SdCard::Response SdCard::set_blocklen(uint32_t arg, State s) {
  if (s != State::Tran) return illegal();
  // Byte-addressed cards refuse lengths over 512 even where the CSD allows 1024. High-capacity
  // cards accept a valid length and keep using 512.
  uint32_t max = high_capacity_ ? 512 : 1u << get_bits(csd_, 83, 80);
  if (arg == 0 || arg > max || (!high_capacity_ && arg > 512)) err_ |= ST_BLOCK_LEN_ERROR;
  else if (!high_capacity_) blocklen_ = arg;
  return r1(CMD_SET_BLOCKLEN, s);
}

SdCard::Response SdCard::read_cmd(uint8_t idx, uint32_t arg) {
  State s = state_;
  if (s != State::Tran) return illegal();
  // The same argument means different places: 8 is byte 4096 on a high-capacity card and byte 8 on
  // the others.
  uint64_t addr = high_capacity_ ? uint64_t{arg} * 512 : arg;
  uint32_t len = high_capacity_ ? 512 : blocklen_;
  // Testing the room left by subtraction avoids an overflow near the end of the range.
  if (addr >= capacity_ || capacity_ - addr < len) err_ |= ST_OUT_OF_RANGE;
  else if (!high_capacity_ && addr % len) err_ |= ST_ADDRESS_ERROR;
  if (err_ & (ST_OUT_OF_RANGE | ST_ADDRESS_ERROR)) return r1(idx, s);  // no data follow
  Response r = r1(idx, s);
  open_phase(Phase::MemRead);
  ph_.addr = addr;
  ph_.len = len;
  ph_.single = idx == CMD_READ_SINGLE_BLOCK;
  // Zero blocks left stands for an open-ended read that runs until CMD12.
  ph_.left = idx == CMD_READ_SINGLE_BLOCK ? 1 : mmc_count_;
  mmc_count_ = 0;
  state_ = State::Data;
  return r;
}

SdCard::Response SdCard::write_cmd(uint8_t idx, uint32_t arg) {
  State s = state_;
  if (s != State::Tran) return illegal();
  uint64_t addr = high_capacity_ ? uint64_t{arg} * 512 : arg;
  uint32_t len = high_capacity_ ? 512 : blocklen_;
  if (addr >= capacity_ || capacity_ - addr < len) err_ |= ST_OUT_OF_RANGE;
  else if (len != 512) err_ |= ST_BLOCK_LEN_ERROR;
  else if (addr % 512) err_ |= ST_ADDRESS_ERROR;
  else if (get_bits(csd_, 13, 12)) err_ |= ST_WP_VIOLATION;
  if (err_ & (ST_OUT_OF_RANGE | ST_BLOCK_LEN_ERROR | ST_ADDRESS_ERROR | ST_WP_VIOLATION))
    return r1(idx, s);  // the card takes no data
  Response r = r1(idx, s);
  open_phase(Phase::MemWrite);
  ph_.addr = addr;
  ph_.len = 512;
  ph_.single = idx == CMD_WRITE_BLOCK;
  ph_.left = idx == CMD_WRITE_BLOCK ? 1 : mmc_count_;
  mmc_count_ = 0;
  // Reset only once the write is accepted, so a refused command keeps the previous count for
  // ACMD22.
  well_written_ = 0;
  state_ = State::Rcv;
  return r;
}

SdCard::Response SdCard::program_csd(State s) {
  if (s != State::Tran) return illegal();
  Response r = r1(CMD_PROGRAM_CSD, s);
  // This only opens a 16-byte phase; write_blocks() changes the register when the block arrives.
  open_phase(Phase::BufWrite);
  ph_.len = 16;
  ph_.left = 1;
  ph_.after = State::Tran;
  state_ = State::Rcv;
  return r;
}

SdCard::Response SdCard::erase_cmd(uint8_t idx, uint32_t arg) {
  State s = state_;
  if (s != State::Tran) return illegal();
  // A byte address is rounded down to its block: 1000 becomes 512.
  uint64_t addr = high_capacity_ ? uint64_t{arg} * 512 : arg / 512 * 512;
  if (idx == CMD_ERASE_WR_BLK_START || idx == CMD_ERASE_GROUP_START || idx == CMD_ERASE_WR_BLK_END || idx == CMD_ERASE_GROUP_END) {
    bool start = idx == CMD_ERASE_WR_BLK_START || idx == CMD_ERASE_GROUP_START;
    if (addr >= capacity_) {
      err_ |= ST_OUT_OF_RANGE;
      erase_start_set_ = erase_end_set_ = false;
    } else if (start) {
      erase_start_ = addr;
      erase_start_set_ = true;
      // A new start discards an earlier end, so the end has to be sent after it.
      erase_end_set_ = false;
    } else if (!erase_start_set_) {
      err_ |= ST_ERASE_SEQ_ERROR;
    } else {
      erase_end_ = addr;
      erase_end_set_ = true;
    }
    return r1(idx, s);
  }
  // CMD38.
  if (!erase_start_set_ || !erase_end_set_) {
    err_ |= ST_ERASE_SEQ_ERROR;
    erase_start_set_ = erase_end_set_ = false;
    return r1b(idx, s, 0);
  }
  // The end names the last block and is included: from 0 to 1024 erases 1536 bytes. Reversed
  // limits are put in order.
  uint64_t a = std::min(erase_start_, erase_end_), b = std::max(erase_start_, erase_end_) + 512;
  erase_start_set_ = erase_end_set_ = false;
  // A protected card skips the erase but still answers and goes through the busy time.
  if (get_bits(csd_, 13, 12)) {
    err_ |= ST_WP_ERASE_SKIP;
  } else if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(a),
                       static_cast<off_t>(b - a)) != 0) {
    // Erased blocks read as zeros (SCR DATA_STAT_AFTER_ERASE = 0).
    static const uint8_t zeros[64 * 1024] = {};
    // Used where the host's file system cannot punch holes.
    for (uint64_t p = a; p < b; p += sizeof zeros)
      image_write(p, zeros, static_cast<size_t>(std::min<uint64_t>(sizeof zeros, b - p)));
  }
  Response r = r1b(idx, s, cfg_.speed.erase_ns);
  state_ = State::Prg;
  prg_until_ = sched().now() + cfg_.speed.erase_ns;
  return r;
}

SdCard::Response SdCard::switch_func(uint32_t arg) {
  State s = state_;
  // With bit 31 clear the command only reports what a switch would do.
  bool set = arg >> 31;
  uint8_t result[6];
  bool invalid = false;
  // Each group has four bits in the argument, where 0xF keeps the current function and 0 picks the
  // default. With 0x80FFFFF1, group 1 goes to high speed and the others stay.
  for (unsigned g = 0; g < 6; ++g) {
    unsigned req = (arg >> (4 * g)) & 0xF;
    uint8_t cur = g == 0 && hs_ ? 1 : 0;
    if (req == 0xF) result[g] = cur;
    else if (req == 0) result[g] = 0;
    else if (g == 0 && req == 1 && hs_capable_) result[g] = 1;
    else result[g] = 0xF, invalid = true;
  }
  // One impossible request in any group blocks the whole switch.
  if (set && !invalid) {
    hs_ = result[0] == 1;
    // The speed field is 0x5A for 50 MHz and 0x32 for 25 MHz, and the changed CSD needs a new CRC.
    put_bits(csd_, 103, 96, hs_ ? 0x5A : 0x32);
    seal(csd_);
  }
  std::vector<uint8_t> st(64, 0);
  st[0] = 0x00;
  st[1] = hs_ ? 200 : 100;  // maximum current, mA
  for (unsigned g = 0; g < 6; ++g) {
    uint16_t support = static_cast<uint16_t>(0x8001 | (g == 0 && hs_capable_ ? 0x0002 : 0));
    // The groups run backwards: group 1 is in bytes 12 and 13, group 6 in bytes 2 and 3. With high
    // speed the first one reads 0x8003.
    st[12 - 2 * g] = static_cast<uint8_t>(support >> 8);
    st[13 - 2 * g] = static_cast<uint8_t>(support);
  }
  st[14] = static_cast<uint8_t>(result[5] << 4 | result[4]);
  st[15] = static_cast<uint8_t>(result[3] << 4 | result[2]);
  st[16] = static_cast<uint8_t>(result[1] << 4 | result[0]);
  st[17] = 1;  // data structure version: busy fields valid (all clear)
  Response r = r1(CMD_SWITCH_FUNC, s);
  start_buf_read(std::move(st), State::Tran);
  return r;
}

SdCard::Response SdCard::mmc_switch(uint32_t arg) {
  State s = state_;
  unsigned access = (arg >> 24) & 3, index = (arg >> 16) & 0xFF, value = (arg >> 8) & 0xFF;
  // Built before the value is checked, so that a switch error cannot show in this response.
  Response r = r1b(CMD_SWITCH, s, MMC_SWITCH_BUSY_NS);
  bool ok = true;
  if (access != 0) {
    uint8_t old = ext_csd_[index];
    // Access 1 sets bits, 2 clears bits and 3 stores the byte. 0x03B70100 stores 1 in byte 183 and
    // selects four lines.
    uint8_t v = static_cast<uint8_t>(access == 1 ? old | value : access == 2 ? old & ~value : value);
    switch (index) {
      case 183: {  // BUS_WIDTH
        unsigned w = v == 0 ? 1 : v == 1 ? 4 : v == 2 ? 8 : 0;
        // Asking for more lines than the card has fails and leaves the old width in force.
        if (w == 0 || w > cfg_.mmc_lines) ok = false;
        else width_ = w;
        break;
      }
      case 185:  // HS_TIMING
        if (v > 1) ok = false;
        else hs_ = v == 1;
        break;
      // These are stored for reading back and change nothing else in the model.
      case 175:  // ERASE_GROUP_DEF
      case 179:  // PARTITION_CONFIG
        break;
      default: ok = false; break;
    }
    if (ok) ext_csd_[index] = v;
  }
  // Reported after the busy, by the next status.
  if (!ok) err_ |= ST_SWITCH_ERROR;
  state_ = State::Prg;
  prg_until_ = sched().now() + MMC_SWITCH_BUSY_NS;
  return r;
}

// ---- SDIO ----

uint8_t SdCard::r5_flags() const {
  // The two state bits are 0 while not selected, 1 when ready for a command and 2 during an I/O
  // transfer.
  uint8_t st = io_state_ == Io::Cmd ? (ph_.kind == Phase::IoRead || ph_.kind == Phase::IoWrite ? 2 : 1) : 0;
  return static_cast<uint8_t>(st << 4);
}

// Handles the commands the I/O side knows and leaves *handled false for those the memory side must
// answer or also see. An I/O-only card then answers with an illegal command.
SdCard::Response SdCard::io_command(uint8_t idx, uint32_t arg, bool* handled) {
  bool mem_identified = mem_ && state_ != State::Idle && state_ != State::Ready &&
                        state_ != State::Ident && state_ != State::Ina;
  switch (idx) {
    case CMD_IO_SEND_OP_COND: {
      *handled = true;
      if (io_state_ == Io::Ina) return Response{};
      uint32_t win = arg & 0x00FFFFFF;
      if (win && !(win & IO_OCR_WINDOW)) {
        io_state_ = Io::Ina;
        return Response{};
      }
      if (win && io_state_ == Io::Init) {
        if (io_ready_at_ == NEVER) io_ready_at_ = sched().now() + cfg_.speed.ready_ns / 4;
        // Until the time has passed, the answer lacks the ready bit and the host has to ask again.
        if (sched().now() >= io_ready_at_) io_state_ = Io::Ready;
      }
      bool ready = io_state_ != Io::Init;
      // Bits 28 to 30 give the number of functions and bit 27 the presence of memory. Three
      // functions with memory, ready, give 0xB8FF8000.
      Response r = r3((ready ? OCR_BUSY : 0) | (cfg_.sdio_functions & 7) << 28 |
                      (mem_ ? 1u << 27 : 0) | IO_OCR_WINDOW);
      return r;
    }
    case CMD_IO_RW_DIRECT:
    case CMD_IO_RW_EXTENDED:
      *handled = true;
      if (io_state_ != Io::Cmd) return illegal();
      return idx == CMD_IO_RW_DIRECT ? io_rw_direct(arg) : io_rw_extended(arg);
    case CMD_SEND_RELATIVE_ADDR: {
      if (mem_ && (state_ == State::Ident || state_ == State::Stby)) return Response{};
      *handled = true;
      if (io_state_ != Io::Ready && io_state_ != Io::Stby) return illegal();
      do rca_ = ++next_rca_; while (rca_ == 0);
      io_state_ = Io::Stby;
      Response r;
      r.kind = Response::Short;
      r.index = CMD_SEND_RELATIVE_ADDR;
      r.payload = uint32_t{rca_} << 16 | uint32_t{state_code(State::Stby)} << 9;
      return r;
    }
    case CMD_SELECT_CARD: {
      bool me = (arg >> 16) == rca_ && rca_ != 0;
      bool was = io_state_ == Io::Cmd;
      // The I/O part follows the selection even when the memory part gives the answer.
      if (me && (io_state_ == Io::Stby || io_state_ == Io::Cmd)) io_state_ = Io::Cmd;
      else if (!me && io_state_ == Io::Cmd) io_state_ = Io::Stby;
      if (mem_identified) return Response{};  // the memory part answers
      *handled = true;
      if (!me || io_state_ != Io::Cmd) return Response{};
      Response r;
      r.kind = Response::Short;
      r.index = CMD_SELECT_CARD;
      // Shows the state before this command: Tran if the card was already selected, Stby if not.
      r.payload = uint32_t{state_code(was ? State::Tran : State::Stby)} << 9 | ST_READY_FOR_DATA;
      return r;
    }
    case CMD_GO_IDLE_STATE:
      if (!mem_) *handled = true;  // an I/O card takes its reset through CCCR
      return Response{};
    case CMD_GO_INACTIVE_STATE:
      io_state_ = Io::Ina;
      if (!mem_) *handled = true;
      return Response{};
    default: return Response{};
  }
}

// Function 0 is the card's own map: common registers below 0x100, then 0x100 bytes for each
// function, and the CIS from 0x1000. Gaps read as 0; *ok turns false only beyond the 17-bit space.
uint8_t SdCard::io_read_reg(unsigned fn, uint32_t addr, bool* ok) {
  *ok = true;
  if (fn == 0) {
    if (addr < 0x100) {
      switch (addr) {
        case 0x00: return 0x32;  // SDIO 2.00, CCCR 2.00
        case 0x01: return 0x02;  // SD physical layer 2.00
        case 0x02: return io_enable_;
        case 0x03: return io_enable_;  // functions are ready at once
        case 0x04: return int_enable_;
        case 0x05: return static_cast<uint8_t>(int_pending_ & 0xFE);
        case 0x07: return io_bus_;
        case 0x08: return 0x02;  // multi-block transfers
        case 0x09: return CIS_BASE & 0xFF;
        case 0x0A: return (CIS_BASE >> 8) & 0xFF;
        case 0x0B: return (CIS_BASE >> 16) & 0xFF;
        case 0x10: return static_cast<uint8_t>(fn_blksz_[0]);
        case 0x11: return static_cast<uint8_t>(fn_blksz_[0] >> 8);
        case 0x13: return static_cast<uint8_t>((hs_capable_ ? 1 : 0) | io_hs_ << 1);
        default: return 0;
      }
    }
    if (addr < 0x800) {
      // The high part of the address picks the function: 0x210 is the low block-size byte of
      // function 2.
      unsigned f = addr >> 8, off = addr & 0xFF;
      if (f > cfg_.sdio_functions) return 0;
      uint32_t cis = CIS_BASE + 0x100 * f;
      switch (off) {
        case 0x00: return f == 1 ? cfg_.sdio_interface : 0;
        case 0x09: return cis & 0xFF;
        case 0x0A: return (cis >> 8) & 0xFF;
        case 0x0B: return (cis >> 16) & 0xFF;
        case 0x10: return static_cast<uint8_t>(fn_blksz_[f]);
        case 0x11: return static_cast<uint8_t>(fn_blksz_[f] >> 8);
        default: return 0;
      }
    }
    if (addr >= CIS_BASE && addr - CIS_BASE < cis_.size()) return cis_[addr - CIS_BASE];
    if (addr < IO_SPACE) return 0;
    *ok = false;
    return 0;
  }
  if (addr >= IO_SPACE) {
    *ok = false;
    return 0;
  }
  // A function's memory exists from its first write on and reads as 0 before that.
  if (fn_mem_.size() <= fn || fn_mem_[fn].empty()) return 0;
  return fn_mem_[fn][addr];
}

void SdCard::io_write_reg(unsigned fn, uint32_t addr, uint8_t v, bool* ok) {
  *ok = true;
  if (fn == 0) {
    // A bit for each function present: three functions give 0x0E. Enables for absent ones are
    // dropped.
    uint8_t fmask = static_cast<uint8_t>(((1u << (cfg_.sdio_functions + 1)) - 1) & 0xFE);
    if (addr < 0x100) {
      switch (addr) {
        case 0x02: io_enable_ = v & fmask; break;
        case 0x04: int_enable_ = static_cast<uint8_t>(v & (fmask | 1)); break;
        case 0x06:
          if (v & 0x08) {  // RES: the I/O part starts over
            reset_io();
          } else if ((v & 7) && (ph_.kind == Phase::IoRead || ph_.kind == Phase::IoWrite) &&
                     ph_.fn == (v & 7u)) {
            ph_ = Phase{};  // abort of the function's transfer
          }
          break;
        // Keeps bits 0, 1 and 7; probe() takes the width from the low two.
        case 0x07: io_bus_ = v & 0x83; break;
        // The size arrives one byte at a time, and either order works because the other half is
        // kept.
        case 0x10: fn_blksz_[0] = static_cast<uint16_t>((fn_blksz_[0] & 0xFF00) | v); break;
        case 0x11: fn_blksz_[0] = static_cast<uint16_t>((fn_blksz_[0] & 0x00FF) | v << 8); break;
        case 0x13:
          if (hs_capable_) io_hs_ = (v >> 1) & 1;
          break;
        default: break;
      }
      return;
    }
    if (addr < 0x800) {
      unsigned f = addr >> 8, off = addr & 0xFF;
      if (f > cfg_.sdio_functions) return;
      if (off == 0x10) fn_blksz_[f] = static_cast<uint16_t>((fn_blksz_[f] & 0xFF00) | v);
      if (off == 0x11) fn_blksz_[f] = static_cast<uint16_t>((fn_blksz_[f] & 0x00FF) | v << 8);
      return;
    }
    if (addr >= IO_SPACE) *ok = false;
    return;
  }
  if (addr >= IO_SPACE) {
    *ok = false;
    return;
  }
  if (fn_mem_.size() <= fn) fn_mem_.resize(fn + 1);
  // The full 128 KiB is allocated at once, so later accesses need no size check beyond IO_SPACE.
  if (fn_mem_[fn].empty()) fn_mem_[fn].assign(IO_SPACE, 0);
  fn_mem_[fn][addr] = v;
}

SdCard::Response SdCard::io_rw_direct(uint32_t arg) {
  bool write = arg >> 31;
  unsigned fn = (arg >> 28) & 7;
  bool raw = (arg >> 27) & 1;
  uint32_t addr = (arg >> 9) & 0x1FFFF;
  uint8_t data = arg & 0xFF, out = 0;
  // Taken before the access, because a write to the reset bit changes the I/O state.
  uint8_t flags = r5_flags();
  if (fn > cfg_.sdio_functions) {
    flags |= R5_FUNCTION_NUMBER;
  } else {
    bool ok = true;
    if (write) io_write_reg(fn, addr, data, &ok);
    // A plain write answers with data 0; with the raw bit it returns what the register holds
    // afterwards.
    if (ok && (!write || raw)) out = io_read_reg(fn, addr, &ok);
    if (!ok) flags |= R5_OUT_OF_RANGE;
  }
  Response r;
  r.kind = Response::Short;
  r.index = CMD_IO_RW_DIRECT;
  r.payload = uint32_t{flags} << 8 | out;
  return r;
}

SdCard::Response SdCard::io_rw_extended(uint32_t arg) {
  bool write = arg >> 31;
  unsigned fn = (arg >> 28) & 7;
  bool block = (arg >> 27) & 1;
  bool inc = (arg >> 26) & 1;
  uint32_t addr = (arg >> 9) & 0x1FFFF;
  unsigned count = arg & 0x1FF;
  uint8_t flags = r5_flags();
  Response r;
  r.kind = Response::Short;
  r.index = CMD_IO_RW_EXTENDED;
  if (fn > cfg_.sdio_functions) {
    r.payload = static_cast<uint32_t>(flags | R5_FUNCTION_NUMBER) << 8;
    return r;
  }
  // In byte mode a count of 0 means 512. In block mode the host must have set the function's block
  // size, since the initial 0 is refused below.
  uint32_t len = block ? fn_blksz_[fn] : (count ? count : 512);
  if (len == 0 || len > 2048) {
    r.payload = static_cast<uint32_t>(flags | R5_ERROR) << 8;
    return r;
  }
  open_phase(write ? Phase::IoWrite : Phase::IoRead);
  ph_.fn = fn;
  ph_.inc = inc;
  ph_.addr = addr;
  ph_.len = len;
  // Block mode with a count of 0 runs on until the host aborts it through register 0x06.
  ph_.left = block ? count : 1;
  ph_.after = state_;
  // Asked for again after the phase is open, so the response shows the transfer state.
  r.payload = uint32_t{r5_flags()} << 8;
  return r;
}

// ---- data ----

SdCard::Phase& SdCard::open_phase(Phase::Kind kind) {
  // Replaces a phase that was still open, along with its fault and progress.
  ph_ = Phase{};
  ph_.kind = kind;
  ph_.cmd = cur_idx_;
  ++phase_seq_;
  return ph_;
}

// The whole buffer goes out as one block, so the host has to use exactly its size.
void SdCard::start_buf_read(std::vector<uint8_t> data, State after) {
  open_phase(Phase::BufRead);
  ph_.len = static_cast<uint32_t>(data.size());
  ph_.left = 1;
  ph_.buf = std::move(data);
  ph_.after = after;
  state_ = State::Data;
}

void SdCard::finish_phase() {
  // Read before ph_ is cleared. I/O transfers leave the memory state alone.
  State after = ph_.after;
  bool mem = ph_.kind != Phase::IoRead && ph_.kind != Phase::IoWrite;
  ph_ = Phase{};
  if (mem) state_ = after;
}

void SdCard::host_no_data() {
  // What the card sends of a fixed-length transfer goes nowhere, and it is done.
  if (!opened_by_last_) return;
  // An open-ended read has no end to skip to, so it stays until CMD12. Writes stay open too,
  // waiting for their blocks.
  if (ph_.kind == Phase::BufRead || ph_.kind == Phase::IoRead ||
      (ph_.kind == Phase::MemRead && ph_.left != 0)) {
    if (ph_.kind == Phase::MemRead) sectors_read_ += ph_.left;
    finish_phase();
  }
}

// fail_above_hz_ can lower the limit but not raise it. The width must match exactly, and the board
// must have that many lines.
bool SdCard::bus_ok(unsigned width) const {
  uint64_t limit = max_clock_hz();
  if (fail_above_hz_ && fail_above_hz_ < limit) limit = fail_above_hz_;
  return clock_hz_ <= limit && host_width_ == width && host_width_ <= lines_;
}

// Tells how many of the next max blocks will pass and, in *next, what becomes of the one after
// them. It changes nothing, so the host can ask before it moves data.
unsigned SdCard::probe(bool to_card, uint32_t len, unsigned max, SdBlock* next) const {
  *next = SdBlock::Silent;
  if (!powered()) return 0;
  const Phase& p = ph_;
  bool reading = p.kind == Phase::MemRead || p.kind == Phase::BufRead || p.kind == Phase::IoRead;
  bool writing = p.kind == Phase::MemWrite || p.kind == Phase::BufWrite || p.kind == Phase::IoWrite;
  if ((to_card ? !writing : !reading) || p.silent || p.broken) return 0;
  bool bustest = p.cmd == CMD_BUSTEST_R || p.cmd == CMD_BUSTEST_W;
  bool io = p.kind == Phase::IoRead || p.kind == Phase::IoWrite;
  // Code 2 in the I/O bus register means four lines; other codes count as one.
  unsigned w = io ? ((io_bus_ & 3) == 2 ? 4 : 1) : width_;
  // The bus test exists to try out widths, so a wrong width is not an error here and shows up in
  // the data instead. Too fast a clock still garbles it.
  if (bustest) {
    uint64_t limit = max_clock_hz();
    if (fail_above_hz_ && fail_above_hz_ < limit) limit = fail_above_hz_;
    if (clock_hz_ > limit) {
      *next = SdBlock::Crc;
      return 0;
    }
  } else if ((p.len != len && p.len != 0) || !bus_ok(w)) {
    // Blocks framed differently from the card's, or data at the wrong width or too fast:
    // every block is garbled.
    *next = SdBlock::Crc;
    return 0;
  }
  for (unsigned n = 0; n < max; ++n) {
    unsigned k = p.done + n;
    if (p.left && k >= p.left) return n;  // the card's transfer is over
    // The fault position counts blocks from the start of the phase, not of this call.
    if (p.fault_block >= 0 && k == static_cast<unsigned>(p.fault_block)) {
      *next = p.fault_kind == SdFault::DataCrc ? SdBlock::Crc : SdBlock::Silent;
      return n;
    }
    if (p.kind == Phase::MemRead || p.kind == Phase::MemWrite) {
      // Beyond the capacity the card stays silent, so the run ends at the last whole block.
      uint64_t a = p.addr + uint64_t{k} * p.len;
      if (a >= capacity_ || capacity_ - a < p.len) return n;
    }
    // Stops the run at the sector where power will go. With 10 sectors written and the loss at 12,
    // two more blocks pass.
    if (p.kind == Phase::MemWrite && power_loss_at_ && sectors_written_ + n >= power_loss_at_)
      return n;
  }
  return max;
}

// Expects n to come from probe(), since range and block count are not checked again for memory
// reads.
void SdCard::read_blocks(uint8_t* dst, uint32_t len, unsigned n) {
  Phase& p = ph_;
  if (n == 0) return;
  switch (p.kind) {
    case Phase::MemRead: {
      uint64_t a = p.addr + uint64_t{p.done} * p.len;
      image_read(a, dst, size_t{len} * n);
      sectors_read_ += n;
      p.done += n;
      // An open-ended read runs ahead of the host: past the last block it flags the error.
      if (!p.left && capacity_ - (a + uint64_t{len} * n) < p.len) {
        err_ |= ST_OUT_OF_RANGE;
        oor_hold_ = true;
      }
      break;
    }
    case Phase::BufRead: {
      std::memcpy(dst, p.buf.data(), std::min<size_t>(len, p.buf.size()));
      if (p.cmd == CMD_BUSTEST_R) {
        // The card drives the lines it has; the host reads the others pulled up.
        unsigned have = std::min(lines_, cfg_.mmc_lines);
        // With a host width of 8 and four common lines the mask is 0x0F, so the upper half of each
        // byte reads as ones.
        uint8_t m = carried_mask(host_width_, have);
        size_t got = std::min<size_t>(len, p.buf.size());
        for (size_t i = 0; i < len; ++i)
          dst[i] = static_cast<uint8_t>(((i < got ? dst[i] : 0) & m) | (~m & 0xFF));
      }
      p.done += 1;
      break;
    }
    case Phase::IoRead: {
      for (unsigned b = 0; b < n; ++b) {
        for (uint32_t i = 0; i < len; ++i) {
          bool ok;
          dst[size_t{b} * len + i] = io_read_reg(p.fn, static_cast<uint32_t>(p.addr) & 0x1FFFF, &ok);
          // Without the increment each byte comes from the same register, as for a FIFO.
          if (p.inc) ++p.addr;
        }
      }
      p.done += n;
      break;
    }
    default: return;
  }
  if (p.left && p.done >= p.left) finish_phase();
}

void SdCard::count_write() {
  if (power_loss_at_ && sectors_written_ >= power_loss_at_) {
    // Disarmed first, so that the loss happens once.
    power_loss_at_ = 0;
    dead_ = true;
    ph_ = Phase{};
    board_log("sd card '%s': power lost after sector write %" PRIu64, cfg_.image.c_str(),
              sectors_written_);
    // Moved out before the call, so that the hook may install a new one without destroying itself
    // while it runs.
    auto hook = std::move(power_loss_hook_);
    power_loss_hook_ = nullptr;
    if (hook) hook();
    else cpu().request_stop(Stop::Reset);
  }
}

void SdCard::write_blocks(const uint8_t* src, uint32_t len, unsigned n) {
  Phase& p = ph_;
  if (n == 0) return;
  switch (p.kind) {
    case Phase::MemWrite: {
      uint64_t a = p.addr + uint64_t{p.done} * p.len;
      image_write(a, src, size_t{len} * n);
      // Models worn cells: bits in the mask read back as 0 whatever was written to that byte.
      for (const auto& [at, mask] : stuck_zero_)
        if (at >= a && at < a + uint64_t{len} * n) {
          uint8_t b = 0;
          image_read(at, &b, 1);
          b &= static_cast<uint8_t>(~mask);
          image_write(at, &b, 1);
        }
      sectors_written_ += n;
      well_written_ += n;
      p.done += n;
      if (p.left && p.done >= p.left) {
        // Copied first, because finish_phase() clears the phase that p refers to.
        bool single = p.single;
        finish_phase();
        // A single block pays for its programming in media_ns(), so it gets no busy period here.
        if (!single) {
          state_ = State::Prg;
          prg_until_ = sched().now() + cfg_.speed.write_busy_ns;
        }
      }
      // Comes last, since a power loss clears the phase and may call back into other code.
      count_write();
      return;
    }
    case Phase::BufWrite: {
      if (p.cmd == CMD_BUSTEST_W) {
        // What arrives on lines that are not wired reads as ones.
        uint8_t m = carried_mask(host_width_, lines_);
        bustest_.assign(src, src + len);
        // At width 4 with one line wired the mask is 0x11, and a received 0x5A is kept as 0xFE.
        for (auto& b : bustest_) b = static_cast<uint8_t>((b & m) | (~m & 0xFF));
      } else if (p.cmd == CMD_PROGRAM_CSD && len >= 16) {
        // Only the programmable bits of the CSD change (FILE_FORMAT_GRP, COPY, PERM and
        // TMP_WRITE_PROTECT, FILE_FORMAT).
        csd_[14] = static_cast<uint8_t>((csd_[14] & 0x03) | (src[14] & 0xFC));
        // The CRC is computed afresh; the one the host sent is not used.
        seal(csd_);
      }
      p.done += 1;
      break;
    }
    case Phase::IoWrite: {
      for (unsigned b = 0; b < n; ++b) {
        for (uint32_t i = 0; i < len; ++i) {
          bool ok;
          // An address outside the space is ignored without an error, as the response has already
          // gone.
          io_write_reg(p.fn, static_cast<uint32_t>(p.addr) & 0x1FFFF, src[size_t{b} * len + i], &ok);
          if (p.inc) ++p.addr;
        }
      }
      p.done += n;
      break;
    }
    default: return;
  }
  if (p.left && p.done >= p.left) finish_phase();
}

void SdCard::fail_block(bool to_card, SdBlock how) {
  Phase& p = ph_;
  if (p.kind == Phase::None) return;
  // An injected block fault is used up here, so a retry at the same position passes.
  if (p.fault_block >= 0 && p.done == static_cast<unsigned>(p.fault_block)) p.fault_block = -1;
  if (how == SdBlock::Silent) {
    if (p.kind == Phase::MemRead) {
      uint64_t a = p.addr + uint64_t{p.done} * p.len;
      // A read that ran into the end of the card owes the host a reason in the next status.
      if (a >= capacity_ || capacity_ - a < p.len) err_ |= ST_OUT_OF_RANGE;
    }
    // The phase stays open but gives no more blocks until a command replaces or ends it.
    p.silent = true;
    return;
  }
  if (!to_card) {
    // The card sent the block; only the host found it broken.
    p.done += 1;
    // It counts as read, since the card did its part.
    if (p.kind == Phase::MemRead) sectors_read_ += 1;
    if (p.left && p.done >= p.left) finish_phase();
    return;
  }
  // A block taken with a bad CRC is dropped; a multi-block write ignores the rest until CMD12.
  if (p.single || p.kind == Phase::BufWrite) finish_phase();
  else p.broken = true;
}

// The wait before the first block: memory has an access time, register data just the command time.
ns_t SdCard::access_ns() const {
  return ph_.kind == Phase::MemRead ? cfg_.speed.read_access_ns : cfg_.speed.cmd_ns;
}

// Time the card itself needs for the block that lies ahead blocks after the current position.
// Register and I/O data cost nothing here.
ns_t SdCard::media_ns(bool to_card, unsigned ahead) const {
  const SdSpeed& s = cfg_.speed;
  if (ph_.kind == Phase::MemRead && !to_card) return s.read_block_ns;
  if (ph_.kind != Phase::MemWrite || !to_card) return 0;
  if (ph_.single) return s.single_write_ns;
  ns_t t = s.write_block_ns;
  const uint64_t at = ph_.addr + uint64_t{ph_.done + ahead} * ph_.len;
  // Where slow areas overlap, the longest time counts; an area cannot make a block faster.
  for (const SlowWindow& w : slow_)
    if (at >= w.at && at - w.at < w.bytes) t = std::max(t, w.block_ns);
  // The stall depends on the running total of sectors written, not on the address or the transfer.
  if (s.stall_every && (sectors_written_ + ahead + 1) % s.stall_every == 0) t += s.stall_ns;
  return t;
}

// What is left of the busy period, or 0 once its deadline has passed, even if state_ still says
// Prg.
ns_t SdCard::tail_ns() const {
  ns_t now = sched().now();
  return state_ == State::Prg && prg_until_ > now ? prg_until_ - now : 0;
}

}  // namespace sim
