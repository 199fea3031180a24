// The bootstrap: the first program the chip runs at power-on, from NAND block 0. It sets the core
// PLL and the DRAM controller, copies its second half to the top of DRAM, finds the partition
// table, loads the boot loader to 0xC0000000 over bad blocks and jumps to it.
#pragma once
#include <cstdint>

namespace boot {

// The image's layout words (offsets from its start, which the chip presents at address 0).
inline constexpr uint32_t BST_SECOND_HALF_AT = 0x028, BST_END_AT = 0x02c, BST_COPY_TO_AT = 0x030;
inline constexpr uint32_t BST_SECOND_HALF = 0x3c4, BST_END = 0x72c, BST_COPY_TO = 0xc7f00000;
// The second half's constants, the words at the end of its code, in this order: page size, spare
// bytes read per page, pages per block, first block of the boot loader, blocks of its run, the
// NAND controller's control word. The image carries the values for 512-byte pages.
inline constexpr uint32_t BST_CONSTANTS = BST_END - 6 * 4;
inline constexpr uint32_t BST_SMALL_PAGES[6] = {512, 16, 32, 17, 16, 0x03e00150};
inline constexpr uint32_t BST_LARGE_PAGES[6] = {2048, 64, 64, 3, 2, 0x03e00170};
// Where the second half keeps its DMA descriptor and the descriptor's status word.
inline constexpr uint32_t BST_DESC = 0xc7f00400, BST_DESC_STATUS = 0xc7f00500;

// The program's entry (no register carries a value).
[[noreturn]] void bst_entry(uint32_t, uint32_t, uint32_t);

}  // namespace boot
