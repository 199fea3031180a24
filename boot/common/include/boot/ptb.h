// The image header that every program image travels behind, the partition table and its device
// block, as the boot programs read, repair, print and write them. Every field is kept byte by
// byte in little-endian order (the device block holds 32-bit fields at odd offsets); the records
// below are byte arrays with accessors, so that no layout depends on the compiler.
#pragma once
#include <cstddef>
#include <cstdint>

namespace boot {

inline constexpr uint32_t IMG_MAGIC = 0xa324eb90, PTB_MAGIC = 0x8732dfe6;
inline constexpr uint32_t IMG_HEADER_SIZE = 256, PTB_SIZE = 2048, PTB_ENTRY_SIZE = 28,
                          PTB_ENTRIES = 8;
inline constexpr char DEFAULT_CMDLINE[] = "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv";

// Offsets in the header (and, for the first six, in a table entry).
enum : uint32_t {
  H_CRC = 0,
  H_VER_NUM = 4,
  H_VER_DATE = 8,
  H_IMG_LEN = 12,
  H_MEM_ADDR = 16,
  H_FLAG = 20,
  H_MAGIC = 24
};
inline constexpr uint32_t IMG_FLAG_NOLOAD = 1, IMG_FLAG_GZIP = 2;

struct img_header {
  uint8_t b[IMG_HEADER_SIZE];
};
struct ptb_entry {
  uint8_t b[PTB_ENTRY_SIZE];
};
// The device block's offsets, from the start of the table.
namespace dev {
inline constexpr uint32_t AT = 0x0e0, SIZE = 688, SN = 0x0e0, USBDL_MODE = 0x100, AUTO_BOOT = 0x101,
                          CMDLINE = 0x102, CMDLINE_SIZE = 512, ETH_MAC = 0x304, LAN_IP = 0x30a,
                          LAN_MASK = 0x30e, LAN_GW = 0x312, AUTO_DL = 0x316, TFTPD = 0x317,
                          PRI_ADDR = 0x31b, PRI_FILE = 0x31f, PRI_COMP = 0x33f, RMD_ADDR = 0x340,
                          RMD_FILE = 0x344, RMD_COMP = 0x364, DSP_ADDR = 0x365, DSP_FILE = 0x369,
                          DSP_COMP = 0x389, MAGIC = 0x38c;
}  // namespace dev
struct ptb {
  uint8_t b[PTB_SIZE];
};
static_assert(sizeof(img_header) == 256 && sizeof(ptb_entry) == 28 && sizeof(ptb) == 2048);
static_assert(dev::MAGIC + 4 == dev::AT + dev::SIZE);

// The table slot of a partition id (0 to 8), -1 for ptb and the others.
int ptb_slot(int id);
// The entry of a partition id that has a slot.
inline const ptb_entry* ptb_entry_at(const ptb& t, int id) {
  return reinterpret_cast<const ptb_entry*>(t.b + ptb_slot(id) * PTB_ENTRY_SIZE);
}
// The partition names of the boot programs and their report names (ids 0 to 14).
const char* part_name(int id);

int fwprog_check_image(const img_header* h);
void fwprog_print_header(const img_header* h);
// Repairs the parts of a table that lack their magic (the entries, then the device block).
void ptb_repair(ptb* t);
int fwprog_get_ptb(ptb* out);
int fwprog_set_ptb(ptb* t);

}  // namespace boot
