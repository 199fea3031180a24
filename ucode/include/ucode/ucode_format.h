// The DSP microcode as this board carries it: three images and the DSP partition that holds them.
//
// Every image starts with a 16-byte header {magic, length of the whole image, CRC-32 of the bytes
// after the header, 0}; the code image also carries its version word at byte 0x20 (major in bits
// 16-31, minor in bits 0-15) and its date word at byte 0x24 (year in bits 16-31, month in bits
// 8-15, day in bits 0-7). Each image has a slot in DRAM that it must fit.
//
// The DSP partition begins with a 0x50-byte offset table of five 16-byte entries {offset from the
// partition start, image size, 0, 0}: code, memd, default binary, then two empty entries. The
// first word is therefore 0x50.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ucode {

inline constexpr uint32_t MAGIC_CODE = 0x444f4355;  // "UCOD"
inline constexpr uint32_t MAGIC_MEMD = 0x444d454d;  // "MEMD"
inline constexpr uint32_t MAGIC_DBIN = 0x4e494244;  // "DBIN"
inline constexpr uint32_t HEADER_SIZE = 16;
inline constexpr uint32_t VERSION_AT = 0x20;
inline constexpr uint32_t DATE_AT = 0x24;

enum Image : int { CODE = 0, MEMD = 1, DBIN = 2, IMAGES = 3 };

struct Slot {
  uint32_t magic;
  uint32_t load;  // ARM address
  uint32_t max;   // bytes
  const char* file;
};
// The default binary ends where the VIN shadow registers begin (its load address + 256 KiB).
inline constexpr std::array<Slot, IMAGES> SLOTS = {{
    {MAGIC_CODE, 0xc7e00000u, 0xb9c00u, "code.bin"},
    {MAGIC_MEMD, 0xc7f00000u, 0x100000u, "memd.bin"},
    {MAGIC_DBIN, 0xc7eb9c00u, 0x40000u, "default_binary.1Gbit.bin"},
}};
static_assert(SLOTS[CODE].load + SLOTS[CODE].max <= SLOTS[DBIN].load);
static_assert(SLOTS[DBIN].load + SLOTS[DBIN].max <= SLOTS[MEMD].load);

// The DSP's log records point at their format texts in the code image by offset: a record's
// format word is the text's offset in the image less 0x10000000 (the DSP's view of its code lies
// that far below the ARM's). The texts the board's DSP writes:
struct LogFormat {
  uint32_t at;  // offset in the code image
  const char* text;
};
inline constexpr LogFormat LOG_CMD = {0x40, "cmd 0x%08x in frame %u\n"};
inline constexpr LogFormat LOG_FRAME = {0x60, "frame %u in mode %u\n"};
inline constexpr uint32_t LOG_TEXTS_END = 0x80;
inline constexpr uint32_t LOG_ADDR_BIAS = 0x10000000;
static_assert(LOG_CMD.at >= DATE_AT + 4);
static_assert(LOG_CMD.at + std::char_traits<char>::length(LOG_CMD.text) < LOG_FRAME.at);
static_assert(LOG_FRAME.at + std::char_traits<char>::length(LOG_FRAME.text) < LOG_TEXTS_END);
// One record of the log (little-endian words): sequence number, the format's section (0 code)
// and thread (0 none), two unused bytes, the format word, five arguments.
inline constexpr uint32_t LOG_RECORD_SIZE = 32;

inline constexpr uint32_t TABLE_SIZE = 0x50;
inline constexpr uint32_t TABLE_ENTRIES = 5;
inline constexpr uint32_t PARTITION_MAX = 0x200000;

inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-32 (the reflected 0xEDB88320 polynomial, as zlib).
inline uint32_t crc32(std::span<const uint8_t> d) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Why an image is not acceptable, or null when it is: `avail` bytes are readable at `p`.
inline const char* check_image(Image which, const uint8_t* p, size_t avail) {
  const Slot& s = SLOTS[which];
  if (avail < HEADER_SIZE) return "shorter than its header";
  if (get32(p) != s.magic) return "bad magic";
  const uint32_t len = get32(p + 4);
  if (len < HEADER_SIZE + (which == CODE ? DATE_AT + 4 - HEADER_SIZE : 0) || len > s.max)
    return "length outside its slot";
  if (len > avail) return "length past the memory";
  if (crc32({p + HEADER_SIZE, len - HEADER_SIZE}) != get32(p + 8)) return "bad CRC";
  return nullptr;
}

}  // namespace ucode
