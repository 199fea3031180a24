// The prompt's memory commands: reads and writes of one item, the dump and the fill, over the
// chip's registers and the board's DRAM.
#include <cstring>

#include "arch/dram.h"
#include "arch/io.h"
#include "bld_cmd.h"
#include "boot/console.h"

namespace boot {

namespace {

bool in_registers(uint32_t a) { return (a >> 28) == 6 || (a >> 28) == 7; }

// One item of 1, 2 or 4 bytes: registers by the bus access of that width, DRAM in memory order.
uint32_t read_item(uint32_t addr, uint32_t width) {
  if (in_registers(addr)) {
    if (width == 1) return readb(addr);
    if (width == 2) return readw(addr);
    return readl(addr);
  }
  const uint8_t* p = dram_at<uint8_t>(addr);
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

void write_item(uint32_t addr, uint32_t width, uint32_t value) {
  if (in_registers(addr)) {
    if (width == 1) writeb(addr, static_cast<uint8_t>(value));
    else if (width == 2) writew(addr, static_cast<uint16_t>(value));
    else writel(addr, value);
    return;
  }
  uint8_t* p = dram_at<uint8_t>(addr);
  for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void print_hex(uint32_t v, uint32_t width) {
  if (width == 4) {
    uart_puthex32(v);
    return;
  }
  if (width == 2) uart_puthex8(v >> 8);
  uart_puthex8(v);
}

// The "r8 ADDRESS" family.
int read_cmd(int argc, char** argv, uint32_t width, const char* usage) {
  uint32_t addr = 0;
  if (argc != 2) {
    uart_puts(usage);
    return -1;
  }
  if (parse_number(argv[1], &addr) < 0) {
    uart_puts("invalid address!\r\n");
    return -1;
  }
  if (!bld_accessible(addr, width, BLD_READ)) {
    uart_puts("address out of range!\r\n");
    return -1;
  }
  const uint32_t v = read_item(addr, width);
  uart_puts("0x");
  uart_puthex32(addr);
  uart_puts("  :  0x");
  print_hex(v, width);
  uart_puts("\r\n");
  return 0;
}

// The "w8 ADDRESS VALUE" family.
int write_cmd(int argc, char** argv, uint32_t width, const char* usage, const char* bad_address) {
  uint32_t addr = 0, value = 0;
  if (argc != 3) {
    uart_puts(usage);
    return -1;
  }
  if (parse_number(argv[1], &addr) < 0) {
    uart_puts(bad_address);
    return -1;
  }
  if (!bld_accessible(addr, width, BLD_WRITE)) {
    uart_puts("address out of range!\r\n");
    return -1;
  }
  if (parse_number(argv[2], &value) < 0) {
    uart_puts("incorrect value!\r\n");
    return -1;
  }
  if (width < 4 && value >> (8 * width)) {
    uart_puts("value out of range!\r\n");
    return -1;
  }
  write_item(addr, width, value);
  return 0;
}

// The width word of dump and setmem: 1, 2 or 4 bytes, 0 for another word.
uint32_t width_of(const char* w) {
  if (string_cmp(w, "8") == 0) return 1;
  if (string_cmp(w, "16") == 0) return 2;
  if (string_cmp(w, "32") == 0) return 4;
  return 0;
}

// Whether every item from `start` while the address has not passed `end` may be reached: the
// last item may reach beyond `end` by up to its width, and that byte must exist too.
bool range_reachable(uint32_t start, uint32_t end, uint32_t width, bld_access how) {
  if (end < start) return true;  // refused by its own message
  const uint64_t last = start + (uint64_t{end} - start) / width * width;
  return bld_accessible(static_cast<uint32_t>(last), width, how) &&
         (in_registers(start) == in_registers(static_cast<uint32_t>(last)));
}

}  // namespace

bool bld_accessible(uint32_t addr, uint32_t width, bld_access how) {
  const uint64_t end = uint64_t{addr} + width;  // one past the item
  if (in_registers(addr)) return end <= 0x80000000u && io_claimed(addr);
  const uint32_t low = how == BLD_WRITE ? BLD_LOAD_BASE : DRAM_PHYS_BASE;
  return addr >= low && end <= BLD_DRAM_END;
}

bool bld_load_address(uint32_t addr) { return addr >= BLD_LOAD_BASE && addr < BLD_DRAM_END; }

int bld_cmd_r8(int argc, char** argv) { return read_cmd(argc, argv, 1, "Type 'help r8' for help\r\n"); }
int bld_cmd_r16(int argc, char** argv) {
  return read_cmd(argc, argv, 2, "Type 'help r16' for help\r\n");
}
int bld_cmd_r32(int argc, char** argv) {
  return read_cmd(argc, argv, 4, "Type 'help r32' for help\r\n");
}
int bld_cmd_w8(int argc, char** argv) {
  return write_cmd(argc, argv, 1, "Type 'help w8' for help\r\n", "incorrect address!\r\n");
}
int bld_cmd_w16(int argc, char** argv) {
  return write_cmd(argc, argv, 2, "Type 'help w16' for help\r\n", "invalid address!\r\n");
}
int bld_cmd_w32(int argc, char** argv) {
  return write_cmd(argc, argv, 4, "Type 'help w32' for help\r\n", "invalid address!\r\n");
}

namespace {

// The texts of one command's range faults (dump and setmem word them differently).
struct range_texts {
  const char *usage, *width, *start, *end;
};

// Reads "WIDTH START - END" from argv[1..4] (or "WIDTH START" when `single`): false after the
// message of the first fault.
bool read_range(char** argv, bool single, bld_access how, const range_texts& t, uint32_t* w,
                uint32_t* start, uint32_t* end) {
  *w = width_of(argv[1]);
  if (!*w) {
    uart_puts(t.width);
    return false;
  }
  if (parse_number(argv[2], start) < 0) {
    uart_puts(t.start);
    return false;
  }
  if (!bld_accessible(*start, *w, how)) {
    uart_puts("start address out of range!\r\n");
    return false;
  }
  if (single) {
    *end = *start + *w - 1;
    return true;
  }
  if (string_cmp(argv[3], "-") != 0) {
    uart_puts("syntax error!\r\n");
    return false;
  }
  if (parse_number(argv[4], end) < 0) {
    uart_puts(t.end);
    return false;
  }
  if (!bld_accessible(*end, 1, how) || !range_reachable(*start, *end, *w, how)) {
    uart_puts("end address out of range!\r\n");
    return false;
  }
  if (*end < *start) {
    uart_puts("end address must be larger than ");
    uart_puts("start address\r\n");
    return false;
  }
  return true;
}

}  // namespace

int bld_cmd_dump(int argc, char** argv) {
  static constexpr range_texts TEXTS = {"Type 'help dump' for help\r\n", "2nd argument be [8|16|32]!\r\n",
                                        "invalid start sddress!\r\n", "invalid end address!\r\n"};
  uint32_t w = 0, start = 0, end = 0;
  if (argc != 3 && argc != 5) {
    uart_puts(TEXTS.usage);
    return -1;
  }
  if (!read_range(argv, argc == 3, BLD_READ, TEXTS, &w, &start, &end)) return -1;
  for (uint32_t a = start; a <= end; a += w) {
    // A hole between two chip blocks answers nothing; the dump ends before it.
    if (in_registers(a) && !io_claimed(a)) {
      uart_puts("\r\naddress out of range!");
      break;
    }
    if ((a - start) % 16 == 0) {
      if (a != start) uart_puts("\r\n");
      uart_puts("0x");
      uart_puthex32(a);
      uart_puts(" ");
    }
    const uint32_t v = read_item(a, w);
    for (uint32_t i = 0; i < w; ++i) {
      uart_puthex8(v >> (8 * i));
      uart_puts(" ");
    }
    if (end - a < w) break;
  }
  uart_puts("\r\n");
  return 0;
}

int bld_cmd_setmem(int argc, char** argv) {
  static constexpr range_texts TEXTS = {"Type 'help setmem' for help\r\n",
                                        "2nd argument must be [8|16|32]!\r\n",
                                        "invalid start address!\r\n", "incorrect ending address\r\n"};
  uint32_t w = 0, start = 0, end = 0, pattern = 0;
  if (argc != 7) {
    uart_puts(TEXTS.usage);
    return -1;
  }
  if (!read_range(argv, false, BLD_WRITE, TEXTS, &w, &start, &end)) return -1;
  if (string_cmp(argv[5], ":") != 0) {
    uart_puts("syntax error!\r\n");
    return -1;
  }
  if (parse_number(argv[6], &pattern) < 0) {
    uart_puts("invalid pattern!\r\n");
    return -1;
  }
  // A pattern wider than its unit would be cut to the unit without a word; it is refused.
  if (w < 4 && pattern >> (8 * w)) {
    uart_puts("value out of range!\r\n");
    return -1;
  }
  for (uint32_t a = start; a <= end; a += w) {
    if (in_registers(a) && !io_claimed(a)) {
      uart_puts("address out of range!\r\n");
      return -1;
    }
    write_item(a, w, pattern);
    if (end - a < w) break;
  }
  return 0;
}

}  // namespace boot
