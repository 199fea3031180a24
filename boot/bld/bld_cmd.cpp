// The boot loader's prompt: the command table, the dispatcher with unique-prefix matching, help,
// the boot and jump commands, erasing, the chip reset, the terminal reset, the ADC monitor and
// the XMODEM download command.
#include "bld_cmd.h"

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bld.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/nand.h"

namespace boot {

namespace {

int diag_entry(int argc, char** argv) {
  // The ADC monitor is the prompt's own; every other diagnostic belongs to the diagnostics.
  if (argc >= 2 && string_cmp(argv[1], "adc") == 0) return bld_cmd_diag_adc(argc, argv);
  return bld_cmd_diag(argc, argv);
}

int netboot_entry(int argc, char** argv) { return bld_cmd_netboot(argc, argv); }
int ping_entry(int argc, char** argv) { return bld_cmd_ping(argc, argv); }
int usbdl_entry(int argc, char** argv) { return bld_cmd_usbdl(argc, argv); }

// The records in table order; `bld_cmd_link` chains them.
bld_cmd_table TABLE[BLD_CMDS] = {
    {BLD_CMD_MAGIC, "help",
     "help [command]\r\nGet help on [command], or a list of supported commands if a command is "
     "omitted.\r\n",
     bld_cmd_help, nullptr},
    {BLD_CMD_MAGIC, "bios", "bios\r\nLoad the PBA image from flash and boot to BIOS\r\n",
     bld_cmd_bios, nullptr},
    {BLD_CMD_MAGIC, "boot", "boot <param>\r\nLoad images from flash to memory and boot\r\n",
     bld_cmd_boot, nullptr},
    {BLD_CMD_MAGIC, "diag",
     "diag [command]\r\nRun diagnostic code to test various system hardware.\r\nThe available "
     "commands are:\r\n\tdiag adc  - Test ADC.\r\n\tdiag gpio - Test GPIO.\r\n\tdiag ir   - Test "
     "IR.\r\n\tdiag mem  - Test DRAM.\r\n\tdiag nand erase [end_block] - Test NAND erase.\r\n\tdiag "
     "nand read - Test NAND read.\r\n\tdiag nand prog - Test NAND prog.\r\n\tdiag nand rclm "
     "[init|late|other|all]- Reclaim nand bad blocks.\r\n\tdiag nand verify [boot|storage|all]- "
     "Test NAND read write verify.\r\n\tdiag nand part [partition|all] [times] -\r\n\t\tWhere "
     "partition is bst|bld|pri|bak|rmd|rom|dsp\r\n\t\tCheck CRC32 for every partition.\r\n\tdiag "
     "nor verify - Test NOR read write verify.\r\n",
     diag_entry, nullptr},
    {BLD_CMD_MAGIC, "dump",
     "dump [8|16|32] [start address] - [end address]\r\nDump memory content in either 8-bit, "
     "16-bit, or 32-bit mode\r\nfrom specified starting and ending addresses\r\n",
     bld_cmd_dump, nullptr},
    {BLD_CMD_MAGIC, "erase",
     "erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|\r\n              raw|stg|prf|cal|all|boot]\r\n"
     "Where [boot] means bst, ptb, pba, pri, bak, rmd, rom ,dsp partitions.\r\n      [all]  means "
     "full chip.Erase a parition as specified\r\n",
     bld_cmd_erase, nullptr},
    {BLD_CMD_MAGIC, "nand_erase",
     "nand_erase [block] [blocks]\r\nForce to erase nand blocks including initial bad blocks\r\n",
     bld_cmd_nand_erase, nullptr},
    {BLD_CMD_MAGIC, "exec", "exec [address]\r\nExecute program in memory location specified by address\r\n",
     bld_cmd_exec, nullptr},
    {BLD_CMD_MAGIC, "netboot", "netboot <cmdline>\r\nLoad images from TFTP server to memory and boot\r\n",
     netboot_entry, nullptr},
    {BLD_CMD_MAGIC, "ping", "ping [addr]\r\nPING a host\r\n", ping_entry, nullptr},
    {BLD_CMD_MAGIC, "r8", "r8 [address]\r\nRead an 8-bit data from an address\r\n", bld_cmd_r8, nullptr},
    {BLD_CMD_MAGIC, "r16", "r16 [address]\r\nRead a 16-bit data from an address\r\n", bld_cmd_r16,
     nullptr},
    {BLD_CMD_MAGIC, "r32", "r32 [address]\r\nRead a 32-bit data from an address\r\n", bld_cmd_r32,
     nullptr},
    {BLD_CMD_MAGIC, "reboot", "reboot\r\nReboot the system by reseting hardware\r\n", bld_cmd_reboot,
     nullptr},
    {BLD_CMD_MAGIC, "reset", "reset\r\nReset terminal\r\n", bld_cmd_reset, nullptr},
    {BLD_CMD_MAGIC, "setenv",
     "setenv [param] [val]\r\nsn - Serial number\r\nauto_boot - Automatic boot\r\ncmdline - Boot "
     "parameters\r\neth_mac - MAC address\r\nlan_ip - LAN IP address\r\nlan_mask - LAN netmask "
     "address\r\nlan_gw - LAN gateway address\r\nauto_dl - Automatically try to boot over "
     "network\r\ntftpd - TFTP server address\r\npri_addr - RTOS download address\r\npri_file - "
     "RTOS file name\r\npri_comp - RTOS compressed?\r\nrmd_addr - Ramdisk download "
     "address\r\nrmd_file - Ramdisk file name\r\nrmd_comp - Ramdisk compressed?\r\ndsp_addr - DSP "
     "download address\r\ndsp_file - DSP file name\r\ndsp_comp - DSP compressed?\r\n",
     bld_cmd_setenv, nullptr},
    {BLD_CMD_MAGIC, "setmem",
     "setmem [8|16|32] [start address] - [end address] : [pattern]\r\nSet memory content with "
     "8/16/32-bit a pattern\r\nfrom specified starting and ending addresses\r\n",
     bld_cmd_setmem, nullptr},
    {BLD_CMD_MAGIC, "show",
     "\r\nshow logo      - boot loader logo\r\nshow flash     - flash info and allocation "
     "scheme\r\nshow ptb       - flash partition table\r\nshow bb\t- show NAND bad "
     "blocks\r\nshow netboot   - netboot parameters\r\nDisplay various system properties\r\n",
     bld_cmd_show, nullptr},
    {BLD_CMD_MAGIC, "usbdl",
     "The command execute actions over USB\r\nusbdl (Perform actions controlled by Host)\r\nusbdl "
     "ADDRESS exec (Download image to target address and execute it)\r\nusbdl fwprog (Download "
     "firware and program it into flash)\r\nusbdl ext (Turn on USB external clock)\r\nusbdl "
     "kernel (Download kernel files and execute it)\r\nusbdl upload (Upload data to Host by "
     "host's request)\r\nusbdl test [download | pll] (Test download or dll power-on/off)\r\n",
     usbdl_entry, nullptr},
    {BLD_CMD_MAGIC, "w8", "w8 [address] [value]\r\nWrite an 8-bit data into an address\r\n", bld_cmd_w8,
     nullptr},
    {BLD_CMD_MAGIC, "w16", "w16 [address] [value]\r\nWrite a 16-bit data into an address\r\n",
     bld_cmd_w16, nullptr},
    {BLD_CMD_MAGIC, "w32", "w32 [address] [value]\r\nWrite a 32-bit data into an address\r\n",
     bld_cmd_w32, nullptr},
    {BLD_CMD_MAGIC, "xmdl",
     "xmdl [address] [exec]\r\nxmdl firmware\r\nDownload binary image to target memory address "
     "over UART\r\nusing the XMODEM protocol\r\n",
     bld_cmd_xmdl, nullptr},
};

struct cmd_state {
  // Null until bld_cmd_link has run; before that, lookup finds no command and help lists none.
  const bld_cmd_table* head;
};
cmd_state S;

// Finds the one record whose name begins with `word`: the record, or null with `*count` the
// number of matches (-1 for a damaged record).
const bld_cmd_table* lookup(const char* word, int* count) {
  // An exact name gets no preference over a longer one. "he" finds help, while "re" matches both
  // reboot and reset and so finds neither. A new command named "bootx" would therefore make "boot"
  // ambiguous.
  const size_t n = string_len(word);
  const bld_cmd_table* found = nullptr;
  *count = 0;
  for (const bld_cmd_table* c = S.head; c; c = c->next) {
    // The magic is tested before the name or the link is used, so a damaged record ends the walk
    // instead of leading it through a bad pointer. One such record makes the whole search fail,
    // even after a match.
    if (c->magic != BLD_CMD_MAGIC) {
      *count = -1;
      return nullptr;
    }
    if (string_ncmp(c->name, word, n) == 0) {
      found = c;
      ++*count;
    }
  }
  // The walk goes to the end of the chain even after a match, because only the full count shows
  // whether the prefix is unique.
  return *count == 1 ? found : nullptr;
}

// Jumps into a program in memory as exec does: caches cleaned and off, interrupts masked, the
// memory map left on.
[[noreturn]] void enter(uint32_t addr) {
  uart_puts("jumping to 0x");
  uart_puthex32(addr);
  uart_puts(" ...\r\n");
  // This comes before the caches go off: data still held in the data cache, such as a program just
  // downloaded, must reach DRAM or the jump would run stale memory.
  flush_i_d_cache();
  // In the control register, bit 12 enables the instruction cache and bit 2 the data cache. The
  // other bits are written back as read, which keeps the memory map on.
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~((1u << 12) | (1u << 2)));
  irq_fiq_disable();
  arch_jump(addr, 0, 0, 0);
}

// Joins the words of a boot command into a line of at most 63 characters.
struct short_line {
  char text[64];
};
// The line is returned by value, so the caller owns the text and can keep it for as long as the
// boot function reads it.
short_line join_short(int argc, char** argv) {
  short_line l;
  join_words(l.text, sizeof l.text, argc, argv);
  return l;
}

}  // namespace

// Must run before the first dispatch. BLD_CMDS has to match the number of records filled in: a
// spare one would have no magic, and lookup would then give up on every command.
void bld_cmd_link() {
  for (int i = 0; i + 1 < BLD_CMDS; ++i) TABLE[i].next = &TABLE[i + 1];
  TABLE[BLD_CMDS - 1].next = nullptr;
  S.head = &TABLE[0];
}

// Splits the line in place: separators become terminators and the words point into the caller's
// buffer, so handlers may use argv only while that buffer lives. "w32  c0100000 5" gives three
// words, since runs of spaces count as one.
void bld_cmd_dispatch(char* line) {
  char* words[128];
  int argc = 0;
  for (char* p = line; *p; ++p)
    if (*p == '\t') *p = ' ';
  // At 128 words the split stops and the rest of the line is dropped; the last word kept has
  // already been terminated.
  for (char* p = line; *p && argc < 128;) {
    while (*p == ' ') ++p;
    // Reached when the line ends in spaces; without it an empty last word would be counted.
    if (!*p) break;
    words[argc++] = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = 0;
  }
  // A blank line is ignored without a message. This also keeps lookup from getting an empty word,
  // which would match every record.
  if (argc == 0) return;
  int count = 0;
  const bld_cmd_table* c = lookup(words[0], &count);
  // Null covers an unknown word, an ambiguous prefix and a damaged table alike; all three get the
  // same message. The handler's own result is not passed on.
  if (c) {
    c->handler(argc, words);
    return;
  }
  uart_puts("'");
  uart_puts(words[0]);
  uart_puts("' is not a recognized command! ");
  uart_puts("Type 'help' for help...\r\n");
}

int bld_cmd_help(int argc, char** argv) {
  if (argc < 2) {
    uart_puts("The following commands are supported:\r\n");
    int n = 0;
    for (const bld_cmd_table* c = S.head; c; c = c->next) {
      uart_puts(c->name);
      uart_puts("\t");
      // Ends the row after every fourth name.
      if (++n % 4 == 0) uart_puts("\r\n");
    }
    uart_puts("\r\n");
    uart_puts("Use 'help' to get help on a specific command\r\n");
    return 0;
  }
  for (const bld_cmd_table* c = S.head; c; c = c->next) {
    // Help wants the full name, although the dispatcher accepts a prefix: "boo" runs boot, but
    // "help boo" prints nothing and returns -1.
    if (string_cmp(c->name, argv[1]) != 0) continue;
    uart_puts("Help for '");
    uart_puts(c->name);
    uart_puts("':\r\nUsage: ");
    uart_puts(c->help);
    return 0;
  }
  return -1;
}

namespace {

// boot and bios: the typed words as the command line, else the table's.
int boot_with(int (*boot_fn)(const char*, int), int argc, char** argv) {
  // Skips the command's own word, so "boot a b" hands on "a b". The typed words replace the stored
  // line; they are not added to it.
  if (argc > 1) {
    const short_line l = join_short(argc - 1, argv + 1);
    return boot_fn(l.text, 1);
  }
  // The stored command line is read from this local copy, which stays alive during the call below.
  // If the table cannot be read, nothing is booted.
  ptb t;
  if (fwprog_get_ptb(&t) < 0) return -1;
  return boot_fn(reinterpret_cast<const char*>(t.b + dev::CMDLINE), 1);
}

}  // namespace

int bld_cmd_boot(int argc, char** argv) { return boot_with(bld_boot, argc, argv); }
int bld_cmd_bios(int argc, char** argv) { return boot_with(bld_boot_pba, argc, argv); }

// Accepts exactly one address and checks it before the jump. It returns only on a refusal, as
// enter does not come back.
int bld_cmd_exec(int argc, char** argv) {
  uint32_t addr = 0;
  if (argc != 2 || parse_number(argv[1], &addr) < 0) {
    uart_puts("address (eg. 0xc0100000) is required\r\n");
    return -1;
  }
  if (!bld_load_address(addr)) {
    uart_puts("address out of range!\r\n");
    return -1;
  }
  enter(addr);
}

int bld_cmd_reboot(int argc, char**) {
  if (argc > 1) {
    uart_puts("reboot does not accept arguments\r\n");
    return -1;
  }
  rct_reset_chip();
  // The reset takes the chip at once; nothing after it runs.
  for (;;) arch_wait_for_interrupt();
}

int bld_cmd_reset(int argc, char**) {
  if (argc > 1) {
    uart_puts("reset does not accept arguments\r\n");
    return -1;
  }
  // ESC c is the terminal's full reset. The literal is split because c is a hexadecimal digit and
  // would otherwise be taken into the \x1b escape.
  uart_puts("          \x1b" "c");
  // The blank lines push old text out of view, also on a terminal that ignores the reset sequence.
  for (int i = 0; i < 100; ++i) uart_puts("\r\n");
  uart_puts("\x1b" "c");
  return 0;
}

int bld_cmd_erase(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("partition needs to be specified!\r\n");
    return -1;
  }
  if (string_cmp(argv[1], "boot") == 0) {
    // The boot loader stays, its partition and its entry in the table that the new table of
    // the ptb erase would lose: without them the board could not start at its next reset.
    ptb t;
    // The saved entry counts only if this read succeeded; `kept` stops an entry from an unread
    // table being written back later.
    const bool kept = fwprog_get_ptb(&t) == 0;
    ptb_entry bld;
    mem_copy(bld.b, t.b + ptb_slot(PART_BLD) * PTB_ENTRY_SIZE, PTB_ENTRY_SIZE);
    int r = 0;
    for (int id = PART_BST; id <= PART_DSP; ++id)
      if (id != PART_BLD) r = fwprog_erase(id);
    // The table is read again because the loop has erased and renewed it. Only the boot loader's
    // slot is put back into the fresh copy, so the entries of the erased partitions stay gone.
    if (kept && fwprog_get_ptb(&t) == 0) {
      mem_copy(t.b + ptb_slot(PART_BLD) * PTB_ENTRY_SIZE, bld.b, PTB_ENTRY_SIZE);
      if (fwprog_set_ptb(&t) < 0) r = FWPROG_SET_PTB;
    }
    return r;
  }
  for (int id = PART_BST; id <= PART_ALL; ++id) {
    const char* name = part_name(id);
    // Numbers without a name are passed over, as is number 13. The name must match in full, unlike
    // a command word, so a shortened one cannot erase the wrong partition.
    if (id == 13 || !name || string_cmp(name, argv[1]) != 0) continue;
    return fwprog_erase(id);
  }
  uart_puts("parition name not recognized!\r\n");
  return -1;
}

int bld_cmd_nand_erase(int argc, char** argv) {
  const nand_dev& d = nand_get_dev();
  const uint32_t total = d.chips * d.blocks_per_chip;
  uint32_t block = 0, count = 0;
  // "force" counts only as the fourth word. Any other fourth word leaves this false and ends in
  // the usage text.
  const bool force = argc == 4 && string_cmp(argv[3], "force") == 0;
  if ((argc != 3 && !force) || parse_number(argv[1], &block) < 0 || parse_number(argv[2], &count) < 0) {
    uart_puts("nand_erase [block] [blocks]!\r\n");
    uart_puts("Total blocks: ");
    uart_putdec(total);
    uart_puts("\r\n");
    return -1;
  }
  uart_puts("erase nand blocks including any bad blocks...\r\n");
  uart_puts("press enter to start!\r\n");
  uart_puts("press any key to terminate!\r\n");
  // Nothing is erased until a key arrives.
  while (!uart_wait_key(1000)) {}
  // Comparing i with total - block avoids the overflow that block + i could have, and block <
  // total is tested first so that the subtraction cannot wrap. With 1024 blocks, a start of 1020
  // and a count of 10, the run ends after block 1023.
  for (uint32_t i = 0; i < count && !uart_rx_ready() && block < total && i < total - block; ++i) {
    const uint32_t b = block + i;
    // A factory mark is the maker's word that the block is bad; only "force" erases it away.
    if (!force && nand_check_bad_block(b) == 1) {
      uart_puts("\r\ninitial bad block kept <block ");
      uart_putdec(b);
      uart_puts(">\r\n");
      continue;
    }
    // A failed block is reported and the run goes on with the next one, so the command still ends
    // with "done!" and 0.
    if (nand_erase_block(b) < 0) {
      uart_puts("\r\nfailed at block ");
      uart_putdec(b);
      uart_puts("\r\n");
    }
    uart_puts(".");
    // Progress appears at every sixteenth block: i = 15 of 64 prints 15/64 (23%).
    if (i % 16 == 15) {
      uart_puts(" ");
      uart_putdec(i);
      uart_puts("/");
      uart_putdec(count);
      uart_puts(" (");
      // The product is taken in 64 bits because i * 100 would overflow 32 bits above about 42.9
      // million. The count cannot be zero inside the loop.
      uart_putdec(static_cast<uint32_t>(uint64_t{i} * 100 / count));
      uart_puts("%)\t\t\r");
    }
  }
  // The key that stopped the run is taken, not left for the prompt's next line.
  if (uart_rx_ready()) (void)readb(UART_DATA);
  uart_puts("\r\ndone!\r\n");
  return 0;
}

// Repeats conversions until a key is pressed and prints a line only when a channel has changed.
int bld_cmd_diag_adc(int, char**) {
  constexpr uint32_t CTRL = ADC_BASE + 0x00, POWER_A = ADC_BASE + 0x14, POWER_B = ADC_BASE + 0x18;
  uart_puts("running ADC diagnostics...\r\n");
  uart_puts("press any key to quit!\r\n");
  writel(POWER_A, 1);
  writel(POWER_B, 1);
  // Clears the control register and the four registers after it, the same four that are read as
  // channel values below.
  for (uint32_t r = CTRL; r <= ADC_BASE + 0x10; r += 4) writel(r, 0);
  // All ones stands for "nothing printed yet", so the first round is shown unless all four
  // channels really read all ones.
  uint32_t last[4] = {~0u, ~0u, ~0u, ~0u};
  for (;;) {
    // The key is looked for once a round, before the next conversion starts, so none is left
    // running by the exit.
    if (uart_rx_ready()) {
      (void)readb(UART_DATA);
      writel(POWER_A, 1);
      writel(POWER_B, 0);
      uart_puts("\r\ndone!\r\n");
      return 0;
    }
    // Spaces the conversions by three counts of timer 1. The wait sleeps between looks, so it
    // needs an interrupt to wake it.
    timer_reset_count(1);
    while (timer_get_count(1) < 3) arch_wait_for_interrupt();
    // A round starts with this write, and the channels are read only once bit 0 of the same
    // register is set.
    writel(CTRL, 2);
    while (!(readl(CTRL) & 1)) {}
    uint32_t v[4];
    bool changed = false;
    for (int c = 0; c < 4; ++c) {
      v[c] = readl(ADC_BASE + 4 + 4 * c);
      changed |= v[c] != last[c];
    }
    // Without this the same values would be sent over the serial line in every round.
    if (!changed) continue;
    uart_puts("[");
    for (int c = 0; c < 4; ++c) {
      if (c) uart_puts("] [");
      uart_putdec(v[c]);
      last[c] = v[c];
    }
    // The return without a line feed lets the next reading overwrite this one, and the spaces wipe
    // digits left over from a longer line.
    uart_puts("]          \r");
  }
}

int bld_cmd_xmdl(int argc, char** argv) {
  // A firmware file is programmed from where it lies; the programming buffers lie behind it.
  static_assert(BUF_SPARE < BUF_MARK && BUF_SPARE < BUF_SECTOR && BUF_SPARE < BUF_DESC &&
                BUF_SPARE < BUF_WORK && BUF_SPARE < BUF_CHECK);
  // Only the exact two-word form selects firmware mode; with a third word, "firmware" is parsed as
  // an address.
  const bool firmware = argc == 2 && string_cmp(argv[1], "firmware") == 0;
  uint32_t addr = FWPROG_BASE;
  if (!firmware) {
    if (argc < 2 || argc > 3 || parse_number(argv[1], &addr) < 0) {
      uart_puts("address (eg. 0xc0100000) is required\r\n");
      return -1;
    }
    if (argc == 3 && string_cmp(argv[2], "exec") != 0) {
      uart_puts("3rd argument must be exec...\r\n");
      return -1;
    }
    // Needed only for a typed address, since firmware mode uses the fixed FWPROG_BASE. It comes
    // before the room is worked out, because that subtraction needs an address below the limit.
    if (!bld_load_address(addr)) {
      uart_puts("address out of range!\r\n");
      return -1;
    }
  }
  // The download stops where DRAM does (or, for a firmware file, at the programming buffers).
  const uint32_t room = firmware ? BUF_SPARE - addr : BLD_DRAM_END - addr;
  uart_puts("download to 0x");
  uart_puthex32(addr);
  uart_puts("\r\n");
  uart_puts("start sending using the XMODEM protocol...\r\n");
  uart_puts("  press ^X to quit\r\n");
  // The room is capped at 0x10000000 bytes: 0x20000000 would be cut to that, while 0x0F000000
  // passes unchanged. The cap also keeps a byte count within the range of the signed result.
  const int n = bld_xmodem_receive(addr, room < 0x10000000 ? room : 0x10000000);
  if (n < 0) {
    uart_puts("\r\ndownload failed!\r\n");
    return -1;
  }
  uart_puts("\r\nsuccessfully received ");
  uart_putdec(static_cast<uint32_t>(n));
  uart_puts(" bytes.\r\n");
  // The image is programmed straight from the download area, and the command's result is that of
  // the programming.
  if (firmware) return fwprog_from_memory(dram_at<uint8_t>(addr), static_cast<uint32_t>(n));
  // A third word can only be "exec" by now, as anything else was refused before the download. The
  // jump does not return, and a failed download never gets this far.
  if (argc == 3) enter(addr);
  return 0;
}

}  // namespace boot
