// Network boot: the settings the device block holds, the DSP, RAM-disk and firmware files over
// TFTP (a compressed one through the staging buffer and inflated), the tag list and the jump; and
// the prompt's netboot and ping commands.
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/bld_net.h"
#include "boot/console.h"
#include "boot/hal.h"

namespace boot {

namespace {

constexpr uint32_t LINK_WAIT_MS = 2000, PING_WAIT_MS = 5000;
constexpr uint32_t FILE_NAME_MAX = 32, CMDLINE_WORDS_MAX = 63;

struct net_file {
  const char* say;   // "downloading <say> ..."
  const char* name;  // the inflater's name of the image
  const char* key;   // the address setting
  uint32_t addr, file, comp;
};
// In the order they are fetched: the firmware last, since it is started.
constexpr net_file FILES[3] = {
    {"dsp", "dsp", "dsp_addr", dev::DSP_ADDR, dev::DSP_FILE, dev::DSP_COMP},
    {"ramdisk", "rmd", "rmd_addr", dev::RMD_ADDR, dev::RMD_FILE, dev::RMD_COMP},
    {"rtos", "rtos", "pri_addr", dev::PRI_ADDR, dev::PRI_FILE, dev::PRI_COMP},
};
enum { F_DSP, F_RMD, F_PRI };

bool all_zero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

void say_no_ethernet() { uart_puts("no Ethernet on this board!\r\n"); }

}  // namespace

void bld_net_setup() { net_init(); }

void bld_net_stop() { net_stop(); }

int bld_netboot(const char* cmdline) {
  ptb t;
  if (fwprog_get_ptb(&t) < 0) {
    uart_puts("PTB load error!\r\n");
    return -1;
  }
  const uint8_t* b = t.b;
  struct check {
    uint32_t at, len;
    const char* msg;
  };
  static constexpr check CHECKS[4] = {
      {dev::ETH_MAC, 6, "netboot parameter 'eth_mac' is invalid!\r\n"},
      {dev::LAN_IP, 4, "netboot parameter 'lan_ip' is invalid!\r\n"},
      {dev::LAN_MASK, 4, "netboot parameter 'lan_mask' is invalid!\r\n"},
      {dev::TFTPD, 4, "netboot parameter 'tftpd' is invalid!\r\n"},
  };
  for (int i = 0; i < 4; ++i) {
    if (all_zero(b + CHECKS[i].at, CHECKS[i].len)) {
      uart_puts(CHECKS[i].msg);
      return -2 - i;
    }
  }
  // The settings as they are now (the prompt may have changed them since start-up).
  net_start(b + dev::ETH_MAC, get_le32(b + dev::LAN_IP), get_le32(b + dev::LAN_MASK),
            get_le32(b + dev::LAN_GW));
  // A board without the Ethernet strap never sets its port up.
  if (!net_is_up()) {
    say_no_ethernet();
    return -6;
  }
  if (net_wait_link(LINK_WAIT_MS) != 0) {
    uart_puts("link down ...\r\n");
    return -6;
  }
  udp_open(get_le32(b + dev::TFTPD), 0);
  int result = -1;
  bool got[3] = {};
  uint32_t size[3] = {};
  for (int i = 0; i < 3; ++i) {
    const net_file& f = FILES[i];
    char name[FILE_NAME_MAX + 1];
    string_lcpy(name, reinterpret_cast<const char*>(b + f.file), sizeof name);
    const uint32_t addr = get_le32(b + f.addr);
    if (!name[0]) continue;
    // A download goes only where free memory holds it whole: never over the loader, its tables
    // or its staging buffer, nor outside DRAM.
    if (addr < BLD_FREE_START || addr >= BLD_FREE_END) {
      uart_puts(f.key);
      uart_puts(" 0x");
      uart_puthex32(addr);
      uart_puts(": address out of range!\r\n");
      result = -1;
      continue;
    }
    const bool comp = b[f.comp] == 1;
    const uint32_t dest = comp ? BLD_STAGING : addr;
    const uint32_t room = comp ? BLD_STAGING_END - BLD_STAGING : BLD_FREE_END - addr;
    uart_puts("downloading ");
    uart_puts(f.say);
    uart_puts(" ...");
    int r = tftp_get(name, dram_at<uint8_t>(dest), room);
    if (r >= 0 && comp) {
      r = bld_inflate(dram_at<uint8_t>(BLD_STAGING), static_cast<uint32_t>(r), dram_at<uint8_t>(addr),
                      BLD_FREE_END - addr);
      if (r < 0) {
        uart_puts(f.name);
        uart_puts(": inflating the image failed!\r\n");
      }
    }
    result = r;
    if (r < 0) continue;
    got[i] = true;
    size[i] = static_cast<uint32_t>(r);
  }
  udp_close();
  if (!got[F_PRI]) return result;
  net_stop();
  const uint32_t rmd = got[F_RMD] ? get_le32(b + dev::RMD_ADDR) : 0;
  bld_setup_tags(cmdline, BLD_MEMORY_SIZE, rmd, got[F_RMD] ? size[F_RMD] : 0);
  jump_to_image(get_le32(b + dev::PRI_ADDR), BLD_TAGS);
}

int bld_cmd_netboot(int argc, char** argv) {
  char line[CMDLINE_WORDS_MAX + 1];
  const char* cmdline = line;
  ptb t;
  if (argc < 2) {
    if (fwprog_get_ptb(&t) < 0) {
      uart_puts("PTB load error!\r\n");
      return -1;
    }
    cmdline = reinterpret_cast<const char*>(t.b + dev::CMDLINE);
  } else {
    size_t n = 0;
    for (int i = 1; i < argc && n < CMDLINE_WORDS_MAX; ++i) {
      if (i > 1) line[n++] = ' ';
      for (const char* w = argv[i]; *w && n < CMDLINE_WORDS_MAX; ++w) line[n++] = *w;
    }
    line[n] = 0;
  }
  const int r = bld_netboot(cmdline);
  uart_puts("failed! ...\r\n");
  return r;
}

int bld_cmd_ping(int argc, char** argv) {
  if (argc != 2) {
    uart_puts("Type 'help ping' for help\r\n");
    return -1;
  }
  uint8_t ip[4];
  if (parse_ip(argv[1], ip) != 0) {
    uart_puts("IP addr error!\r\n");
    return -1;
  }
  net_init();
  const int r = net_ping(get_le32(ip), PING_WAIT_MS);
  if (r == 0) {
    uart_puts("alive!\r\n");
    return 0;
  }
  if (r == NET_DOWN) say_no_ethernet();
  uart_puts("no echo reply! ...\r\n");
  return -1;
}

}  // namespace boot
