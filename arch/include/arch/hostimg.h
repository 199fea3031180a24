// The record at the start of a boot program's body. The board runs the programs as host code, so
// a body carries no ARM code: the record says which program the board's jump enters and which
// build made it, and the rest of the body (the program's own linked code) gives it its size.
// The chip's start at NAND block 0 and every jump of the boot chain read it.
#pragma once
#include <cstdint>

inline constexpr uint32_t HOSTIMG_MAGIC = 0x474d4948;  // "HIMG"
inline constexpr uint32_t HOSTIMG_SIZE = 64;
enum : uint32_t { HOSTIMG_BST = 1, HOSTIMG_BLD = 2, HOSTIMG_PRI = 3, HOSTIMG_FWPROG = 4 };
// Offsets in the record. The bootstrap keeps its own layout words from 0x28 on (the offset of
// its second half, its end and the copy's destination), so the build identity ends before them.
enum : uint32_t { HI_MAGIC = 0, HI_PROGRAM = 4, HI_LAYOUT = 8, HI_BUILD = 16, HI_BUILD_SIZE = 24 };
static_assert(HI_BUILD + HI_BUILD_SIZE <= 0x28);
