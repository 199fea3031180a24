// The boot loader's USB download mode: a vendor device with one bulk OUT and one bulk IN
// endpoint through which a PC program puts code and data into memory (24-byte "DMCU" command
// blocks, each answered by a 16-byte "PSRU" response), reads memory and partition images back
// and starts what it loaded. The controller's events come by interrupt; all protocol work is done
// in one loop.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

inline constexpr uint32_t USBDL_CMD_SIG = 0x55434d44;  // "DMCU"
inline constexpr uint32_t USBDL_RSP_SIG = 0x55525350;  // "PSRU"
enum : uint32_t { USBDL_SET = 0, USBDL_RECV = 1, USBDL_GET = 2, USBDL_SEND = 3, USBDL_QUERY = 4 };
// Flags of command 0 (and the flags word of command 2).
enum : uint32_t {
  USBDL_F_END = 1,      // ends the command loop
  USBDL_F_RXADDR = 2,   // p1 is the receive address
  USBDL_F_EXEC = 4,     // p2 is the execution address (runs when the loop ends)
  USBDL_F_PEEKPOKE = 8, // p1 = 1 reads the word at p2, p1 = 2 writes p3 there
  USBDL_F_DONE = 0x10   // ends this exchange
};
// What command 2 gets: 1 a memory range, 10..15 bst, bld, pri, rmd, rom, dsp images, 16 the
// partition table.
enum : uint32_t { USBDL_GET_MEM = 1, USBDL_GET_BST = 10, USBDL_GET_PTB = 16 };

struct usbdl_cmd {
  uint32_t signature, command, p0, p1, p2, p3;
};
static_assert(sizeof(usbdl_cmd) == 24);
struct usbdl_rsp {
  uint32_t signature, status, value, value2;
};
static_assert(sizeof(usbdl_rsp) == 16);

// Modes of `usb_download`.
enum : uint32_t {
  USBDL_MODE_LOOP = 0,
  USBDL_MODE_FWPROG = 1,
  USBDL_MODE_KERNEL = 2,
  USBDL_MODE_ADDR = 4,
  USBDL_MODE_UPLOAD = 0x10,
  USBDL_MODE_TEST_DL = 0x100,
  USBDL_MODE_TEST_PLL = 0x200
};

// Free memory the PC may load into and start: the boot loader occupies everything below.
inline constexpr uint32_t USBDL_FREE_START = 0xc0100000, USBDL_FREE_END = 0xc8000000;
// Where partition images are put together for the PC.
inline constexpr uint32_t USBDL_IMAGE_AT = 0xc1000000;
// The controller's descriptors and endpoint buffers, in the boot loader's own memory.
inline constexpr uint32_t USBDL_DMA_AREA = 0xc0080000, USBDL_DMA_AREA_SIZE = 0x1400;
// The word where the run step leaves its own address for the program it starts.
inline constexpr uint32_t USBDL_RUN_WORD = 0xc00ffffc;

void usb_download_entry(uint8_t mode);
// Returns the bytes moved, or -1 when the entry address is not free memory.
int32_t usb_download(uint32_t entry, int run, uint32_t mode);
int usb_connected();
void usb_detect_prepare();
void usb_phy_start();
void usb_task();
void usb_isr();
// "usbdl ext": the PHY runs from the external oscillator and is left alone.
void usbdl_set_ext_osc(bool on);
int usbdl_get_image(uint32_t what, uint32_t* address, uint32_t* length);

}  // namespace boot
