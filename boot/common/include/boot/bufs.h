// The places in DRAM of the boot programs' buffers that the DMA engine reaches: they lie in the
// programs' zero-initialised data behind their images (the host's own data is no DRAM).
#pragma once
#include <cstdint>

namespace boot {

inline constexpr uint32_t BUF_DESC = 0xc0895c00;    // the NAND transfers' descriptor (64 bytes)
inline constexpr uint32_t BUF_SPARE = 0xc0895800;   // spare areas of four pages (256 bytes)
inline constexpr uint32_t BUF_MARK = 0xc0895900;    // one spare area to mark (64 bytes)
inline constexpr uint32_t BUF_SECTOR = 0xc0895a00;  // one sector (512 bytes)
inline constexpr uint32_t BUF_WORK = 0xc0898000;    // the programming work buffer (128 KB)
inline constexpr uint32_t BUF_WORK_SIZE = 0x20000;
inline constexpr uint32_t BUF_CHECK = 0xc08b8000;  // read-back of one page run (128 KB)

uint8_t* buf_at(uint32_t phys);

}  // namespace boot
