// The prompt's settings and listings: setenv writes one key of the partition table's device
// block, show lists the logo, the table, the network settings, the flash layout and the bad
// blocks.
#include "arch/le.h"
#include "bld_cmd.h"
#include "boot/bld.h"
#include "boot/bld_net.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/sm.h"

namespace boot {

namespace {

// The form decides how setenv checks a value and how many bytes it stores: 32 for TEXT32, up to
// dev::CMDLINE_SIZE for CMDLINE, 1 for SWITCH, 6 for MAC, 4 for IP and 4 for NUMBER.
enum key_form { TEXT32, CMDLINE, SWITCH, MAC, IP, NUMBER };
struct key_row {
  const char* name;
  // Byte offset of the field from the start of the table's bytes (`ptb::b`).
  uint32_t at;
  key_form form;
};
// setenv writes at `at` with the size its form implies and makes no further check, so a new row
// must pair an offset with a form that fits the field there.
constexpr key_row KEYS[] = {
    {"sn", dev::SN, TEXT32},          {"usbdl_mode", dev::USBDL_MODE, SWITCH},
    {"auto_boot", dev::AUTO_BOOT, SWITCH}, {"cmdline", dev::CMDLINE, CMDLINE},
    {"eth_mac", dev::ETH_MAC, MAC},   {"lan_ip", dev::LAN_IP, IP},
    {"lan_mask", dev::LAN_MASK, IP},  {"lan_gw", dev::LAN_GW, IP},
    {"auto_dl", dev::AUTO_DL, SWITCH}, {"tftpd", dev::TFTPD, IP},
    {"pri_addr", dev::PRI_ADDR, NUMBER}, {"pri_file", dev::PRI_FILE, TEXT32},
    {"pri_comp", dev::PRI_COMP, SWITCH}, {"rmd_addr", dev::RMD_ADDR, NUMBER},
    {"rmd_file", dev::RMD_FILE, TEXT32}, {"rmd_comp", dev::RMD_COMP, SWITCH},
    {"dsp_addr", dev::DSP_ADDR, NUMBER}, {"dsp_file", dev::DSP_FILE, TEXT32},
    {"dsp_comp", dev::DSP_COMP, SWITCH}};
// Shared by the reader, the writer and the offset of the compression switches in show_netboot;
// changing it moves all three.
constexpr uint32_t TEXT_FIELD = 32;

// Up to 32 characters of a text field (it may fill the field without a terminator).
void put_text32(const uint8_t* p) {
  for (uint32_t i = 0; i < TEXT_FIELD && p[i]; ++i) uart_putc(p[i]);
}

void put_ip(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    if (i) uart_puts(".");
    uart_putdec(p[i]);
  }
}

void line(const char* name, uint32_t v) {
  uart_puts(name);
  uart_putdec(v);
  uart_puts("\r\n");
}

// Loads its own copy of the table. When that fails the listing is simply empty, and `show` still
// returns 0.
void show_ptb() {
  ptb t;
  if (fwprog_get_ptb(&t) < 0) return;
  bld_print_ptb(&t);
  uart_puts("S/N: ");
  put_text32(t.b + dev::SN);
  uart_puts("\r\nusbdl_mode: ");
  uart_putdec(t.b[dev::USBDL_MODE]);
  uart_puts("\r\nauto_boot: ");
  uart_putdec(t.b[dev::AUTO_BOOT]);
  uart_puts("\r\ncmdline: \"");
  uart_puts(reinterpret_cast<const char*>(t.b + dev::CMDLINE));
  uart_puts("\"\r\n");
}

void show_netboot() {
  ptb t;
  if (fwprog_get_ptb(&t) < 0) return;
  const uint8_t* b = t.b;
  uart_puts("eth_mac: ");
  for (int i = 0; i < 6; ++i) {
    if (i) uart_puts(":");
    uart_puthex8(b[dev::ETH_MAC + i]);
  }
  uart_puts("\r\n");
  constexpr struct {
    const char* name;
    uint32_t at;
  } IPS[] = {{"lan_ip: ", dev::LAN_IP}, {"lan_mask: ", dev::LAN_MASK}, {"lan_gw: ", dev::LAN_GW}};
  for (const auto& r : IPS) {
    uart_puts(r.name);
    put_ip(b + r.at);
    uart_puts("\r\n");
  }
  line("auto_dl: ", b[dev::AUTO_DL]);
  uart_puts("tftpd: ");
  put_ip(b + dev::TFTPD);
  uart_puts("\r\n");
  constexpr struct {
    const char *addr, *file, *comp;
    uint32_t at;
  } FILES[] = {{"pri_addr: 0x", "pri_file: ", "pri_comp: ", dev::PRI_ADDR},
               {"rmd_addr: 0x", "rmd_file: ", "rmd_comp: ", dev::RMD_ADDR},
               {"dsp_addr: 0x", "dsp_file: ", "dsp_comp: ", dev::DSP_ADDR}};
  // Each file's address, name and compression switch lie one after the other.
  for (const auto& f : FILES) {
    uart_puts(f.addr);
    // Relative to f.at, the address takes bytes 0-3 (little-endian, as setenv stores a NUMBER),
    // the name bytes 4-35, and the switch is byte 4 + 32 = 36.
    uart_puthex32(get_le32(b + f.at));
    uart_puts("\r\n");
    uart_puts(f.file);
    put_text32(b + f.at + 4);
    uart_puts("\r\n");
    line(f.comp, b[f.at + 4 + TEXT_FIELD]);
  }
}

// RUN_NAMES and RUN_IDS are read with the same index, so both must keep the same order and length.
constexpr const char* RUN_NAMES[8] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
constexpr int RUN_IDS[8] = {PART_BST, PART_BLD, PART_PBA, PART_PRI,
                            PART_BAK, PART_RMD, PART_ROM, PART_DSP};

// The second number is one past the last block: start 4 with count 2 prints "4 - 6" for blocks 4
// and 5. An empty run prints its start twice.
void run_line(const char* name, uint32_t start, uint32_t count) {
  uart_puts(name);
  uart_puts(" partition blocks: ");
  uart_putdec(start);
  uart_puts(" - ");
  uart_putdec(start + count);
  uart_puts("\r\n");
}

// Prints nothing when the board boots from sector media or the NAND bit is not set; show_sm covers
// the sector media case.
void show_flash(uint32_t kind) {
  if (boot_sector_media(kind) || !(kind & BOOT_NAND)) return;
  const nand_dev& d = nand_get_dev();
  uart_puts("RCT configured to NAND mode\r\n");
  line("main size: ", d.page_size);
  line("pages per block: ", d.pages_per_block);
  for (int i = 0; i < 8; ++i) run_line(RUN_NAMES[i], d.part[RUN_IDS[i]].start, d.part[RUN_IDS[i]].count);
}

void show_sm(uint32_t kind) {
  if (!boot_sector_media(kind)) return;
  uart_puts("RCT configured to sector media mode\r\n");
  for (int i = 0; i < 8; ++i) {
    const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(RUN_IDS[i]));
    // A partition without an entry is still listed, as "0 - 0", so the output has the same eight
    // lines either way.
    run_line(RUN_NAMES[i], p ? p->start : 0, p ? p->count : 0);
  }
}

// The bad blocks of one kind, collected by `show bb`.
struct bb_list {
  // Number of valid entries in `block`; entries beyond it may be left from an earlier scan.
  uint32_t n;
  uint32_t block[2048];
};
struct bb_lists {
  bb_list initial, late, other;
};
// Three lists of 2049 words come to 24,588 bytes, which static storage keeps off the stack. The
// contents survive between calls, so show_bb must reset the counts first.
bb_lists BB;

void print_list(const char* heading, const bb_list& l) {
  if (!l.n) return;
  uart_puts(heading);
  for (uint32_t i = 0; i < l.n; ++i) {
    // Five numbers to a line: entries 0, 5, 10 and so on start a new line, the others follow a
    // tab.
    uart_puts(i % 5 == 0 ? "\r\n" : "\t");
    uart_putdec(l.block[i]);
  }
}

// Sorts every marked block into one of three lists by the result of nand_check_bad_block: 1 is
// initial, 2 is late, any other non-zero value is other.
void show_bb() {
  const nand_dev& d = nand_get_dev();
  const uint32_t total = d.chips * d.blocks_per_chip;
  BB.initial.n = BB.late.n = BB.other.n = 0;
  for (uint32_t b = 0; b < total; ++b) {
    const int r = nand_check_bad_block(b);
    if (r == 0) continue;
    bb_list& l = r == 1 ? BB.initial : r == 2 ? BB.late : BB.other;
    l.block[l.n++] = b;
    // Stops as soon as one list is full, which keeps the next store inside the array. The totals
    // then cover only the blocks scanned so far.
    if (l.n == 2048) break;
  }
  print_list("----- Initial bad blocks -----", BB.initial);
  print_list("\r\n----- Late developed bad blocks -----", BB.late);
  print_list("\r\n----- Other bad blocks -----", BB.other);
  const uint32_t n = BB.initial.n + BB.late.n + BB.other.n;
  if (!n) {
    uart_puts("\r\nNo bad blocks\r\n");
    return;
  }
  uart_puts("\r\nTotal bad blocks: ");
  uart_putdec(n);
  uart_puts("\r\n");
}

}  // namespace

// The value is parsed before the table is loaded, so a malformed address or number never reaches
// flash. The whole table is then read, one field changed and the whole written back, which keeps
// the other settings as they were.
int bld_cmd_setenv(int argc, char** argv) {
  const key_row* key = nullptr;
  if (argc >= 2)
    for (const key_row& k : KEYS)
      if (string_cmp(k.name, argv[1]) == 0) key = &k;
  // A key without its value would store what nobody typed; only the command line may be empty.
  if (!key || (argc < 3 && key->form != CMDLINE)) {
    uart_puts("Type 'help setenv' for help\r\n");
    return -1;
  }
  // Sized for the longer of the two parsed forms, a MAC address; an IP address uses the first four
  // bytes.
  uint8_t bytes[6] = {};
  uint32_t number = 0;
  if (key->form == MAC && parse_mac(argv[2], bytes) != 0) {
    uart_puts("hwaddr error!\r\n");
    return -1;
  }
  if (key->form == IP && parse_ip(argv[2], bytes) != 0) {
    uart_puts("IP addr error!\r\n");
    return -1;
  }
  if (key->form == NUMBER && parse_number(argv[2], &number) < 0) {
    uart_puts("incorrect value!\r\n");
    return -1;
  }
  ptb t;
  if (fwprog_get_ptb(&t) < 0) {
    uart_puts("PTB load error!\r\n");
    return -1;
  }
  // From here only the copy in memory changes; nothing is stored until fwprog_set_ptb.
  uint8_t* f = t.b + key->at;
  switch (key->form) {
    case TEXT32: {
      // NUL-padded; 32 characters fill the field without a terminator.
      mem_fill(f, 0, TEXT_FIELD);
      const char* s = argv[2];
      for (uint32_t i = 0; i < TEXT_FIELD && s[i]; ++i) f[i] = static_cast<uint8_t>(s[i]);
      break;
    }
    // The words after the key are joined into one text, limited to the field's size. A bare
    // "setenv cmdline" passes a count of 0, the one form accepted without a value.
    case CMDLINE: join_words(reinterpret_cast<char*>(f), dev::CMDLINE_SIZE, argc - 2, argv + 2); break;
    // Only the exact text "1" switches on; "0", "on" and "yes" all store 0.
    case SWITCH: *f = string_cmp(argv[2], "1") == 0 ? 1 : 0; break;
    case MAC: mem_copy(f, bytes, 6); break;
    case IP: mem_copy(f, bytes, 4); break;
    case NUMBER: put_le32(f, number); break;
  }
  if (fwprog_set_ptb(&t) < 0) {
    uart_puts("PTB save error!\r\n");
    return -1;
  }
  return 0;
}

// Returns -1 only for a wrong argument count or an unknown word. A listing that prints nothing,
// such as `show sm` on a NAND board, still counts as success.
int bld_cmd_show(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("requires an argument!\r\n");
    return -1;
  }
  const char* w = argv[1];
  const uint32_t kind = rct_get_flash_type();
  if (string_cmp(w, "logo") == 0) bld_print_logo();
  else if (string_cmp(w, "ptb") == 0) show_ptb();
  else if (string_cmp(w, "netboot") == 0) show_netboot();
  else if (string_cmp(w, "flash") == 0) show_flash(kind);
  else if (string_cmp(w, "sm") == 0) show_sm(kind);
  else if (string_cmp(w, "bb") == 0) show_bb();
  else {
    uart_puts("show '");
    uart_puts(w);
    uart_puts("' is not recognized...\r\n");
    return -1;
  }
  return 0;
}

}  // namespace boot
