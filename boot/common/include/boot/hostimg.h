// The record at the start of a boot program's body. The board runs the programs as host code, so
// a body carries no ARM code: the record says which program the board's jump enters and which
// build made it, and the rest of the body (the program's own linked code) gives it its size.
#pragma once
#include <cstdint>

namespace boot {

inline constexpr uint32_t HOSTIMG_MAGIC = 0x474d4948;  // "HIMG"
inline constexpr uint32_t HOSTIMG_SIZE = 64;
enum : uint32_t { HOSTIMG_BST = 1, HOSTIMG_BLD = 2, HOSTIMG_PRI = 3, HOSTIMG_FWPROG = 4 };
// Offsets in the record.
enum : uint32_t { HI_MAGIC = 0, HI_PROGRAM = 4, HI_LAYOUT = 8, HI_BUILD = 16, HI_BUILD_SIZE = 48 };

}  // namespace boot
