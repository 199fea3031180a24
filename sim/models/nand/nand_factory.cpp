/*
 * Prepares a chip as it leaves the factory: bad blocks are marked, then a partition table and up
 * to two images are written. nand_fw_part() turns the size table into block ranges, and
 * write_part() fills such a range while stepping over bad blocks. The marks have to come first,
 * because write_part() finds them in the spare area. nand_has_ptb() searches the table's partition
 * for the magic word that nand_factory() puts there.
 */
#include <cstring>

#include "sim/nand.h"

namespace sim {

namespace {
// Bytes per partition, indexed by partition id; a zero entry takes up no blocks.
constexpr uint32_t PART_SIZE[9] = {2048, 0x40000, 0x40000, 0, 0x500000, 0, 0, 0x500000, 0x200000};
constexpr uint32_t PTB_MAGIC = 0x8732DFE6;
constexpr uint32_t PTB_ROM_SLOT = 5;
constexpr uint32_t PTB_DSP_SLOT = 6;
constexpr const char* CMDLINE = "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv";

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Reflected CRC-32 with inverted start and end values. The subtraction makes a mask of all ones
// when the low bit is set and zero otherwise.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A marker other than 0xFF in either of the first two pages condemns the block. The marker is byte
// 5 of a 16-byte spare area and byte 0 of larger ones.
bool bad(const NandChip& chip, uint32_t block) {
  const NandGeometry& g = chip.geometry();
  std::vector<uint8_t> spare(g.spare);
  for (uint32_t p = 0; p < 2; ++p) {
    chip.peek(block * g.pages_per_block + p, nullptr, spare.data());
    if (spare[g.spare == 16 ? 5 : 0] != 0xFF) return true;
  }
  return false;
}

// Programs `data` from the first good block of the partition on; false when it does not fit.
bool write_part(NandChip& chip, uint32_t first, uint32_t count, const std::vector<uint8_t>& data) {
  const NandGeometry& g = chip.geometry();
  const uint32_t pages = static_cast<uint32_t>((data.size() + g.main - 1) / g.main);
  std::vector<uint8_t> main(g.main), spare(g.spare);
  uint32_t block = first, done = 0;
  while (done < pages) {
    while (block < first + count && bad(chip, block)) ++block;
    if (block >= first + count) return false;
    for (uint32_t p = 0; p < g.pages_per_block && done < pages; ++p, ++done) {
      // The tail of the last page stays 0xFF when the data end inside it.
      std::memset(main.data(), 0xFF, g.main);
      const size_t at = size_t{done} * g.main;
      std::memcpy(main.data(), data.data() + at, std::min<size_t>(g.main, data.size() - at));
      std::memset(spare.data(), 0xFF, g.spare);
      // The ECC covers the padded page, so it comes after the copy.
      chip.ecc_fill(main.data(), spare.data());
      chip.poke(block * g.pages_per_block + p, main.data(), spare.data());
    }
    ++block;
  }
  return true;
}
}  // namespace

// Partitions lie back to back, rounded up to whole blocks. With 128 KiB blocks, id 1 starts at
// block 1 with 2 blocks and id 7 at block 45 with 40. An empty or unknown id gives a count of 0.
void nand_fw_part(const NandGeometry& g, int id, uint32_t* first, uint32_t* count) {
  const uint32_t b = g.main * g.pages_per_block;
  uint32_t next = 0;
  *first = *count = 0;
  for (int k = 0; k < 9; ++k) {
    const uint32_t n = (PART_SIZE[k] + b - 1) / b;
    if (k == id && n) {
      *first = next;
      *count = n;
    }
    next += n;
  }
}

bool nand_has_ptb(const NandChip& chip) {
  const NandGeometry& g = chip.geometry();
  uint32_t first = 0, count = 0;
  nand_fw_part(g, 1, &first, &count);
  std::vector<uint8_t> main(g.main), spare(g.spare);
  for (uint32_t b = first; b < first + count; ++b) {
    if (bad(chip, b)) continue;
    chip.peek(b * g.pages_per_block, main.data(), spare.data());
    // A page too small to reach offset 908 cannot hold the table.
    if (main.size() >= 912 && get32(main.data() + 908) == PTB_MAGIC) return true;
  }
  return false;
}

bool nand_factory(NandChip& chip, const NandFactory& f, std::string* err) {
  for (uint32_t b : f.bad_blocks) chip.mark_factory_bad(b);
  uint32_t first = 0, count = 0;
  std::vector<uint8_t> ptb(2048, 0xFF);
  // Clears bytes 224 to 911; the magic then goes into the last four of them.
  std::memset(ptb.data() + 224, 0, 688);
  ptb[257] = 1;
  std::memcpy(ptb.data() + 258, CMDLINE, std::strlen(CMDLINE) + 1);
  put32(ptb.data() + 908, PTB_MAGIC);
  // Slots are 28 bytes long, so slot 5 starts at byte 140. An image that is absent leaves its slot
  // at 0xFF.
  auto entry = [&ptb](uint32_t slot, const std::vector<uint8_t>& image, uint32_t preload) {
    if (image.empty()) return;
    uint8_t* e = ptb.data() + slot * 28;
    put32(e, crc32(image.data(), image.size()));
    put32(e + 4, 1u << 16);
    put32(e + 8, 2026u << 16 | 1u << 8 | 1u);
    put32(e + 12, static_cast<uint32_t>(image.size()));
    put32(e + 16, preload);
    put32(e + 20, preload ? 2 : 0);
    put32(e + 24, PTB_MAGIC);
  };
  entry(PTB_ROM_SLOT, f.rom_image, 0);
  entry(PTB_DSP_SLOT, f.dsp_image, f.dsp_preload_addr);
  nand_fw_part(chip.geometry(), 1, &first, &count);
  if (!write_part(chip, first, count, ptb)) {
    if (err) *err = "no good block for the partition table";
    return false;
  }
  nand_fw_part(chip.geometry(), 7, &first, &count);
  if (!f.rom_image.empty() && !write_part(chip, first, count, f.rom_image)) {
    if (err) *err = "the ROM image does not fit its partition";
    return false;
  }
  nand_fw_part(chip.geometry(), 8, &first, &count);
  if (!f.dsp_image.empty() &&
      (f.dsp_image.size() > PART_SIZE[8] || !write_part(chip, first, count, f.dsp_image))) {
    if (err) *err = "the DSP image does not fit its partition";
    return false;
  }
  return true;
}

}  // namespace sim
