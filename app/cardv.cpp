// cardv: the car video recorder's firmware on the simulated board.
//
//   cardv [--until TIME] [--cmdline TEXT] [--scenario FILE] [--realtime] [--log-tap FILE]
//         [--console stdin|pty|none] [--console-input FILE] [--nand FILE|none] [--romfs DIR]
//         [--rtc FILE] [--card FILE[,size=SIZE][,type=KIND]|none] [--audio-in SOURCE]
//         [--audio-out FILE] [--hdmi EDID]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/tlv320aic31.h"
#include "supervisor.h"

namespace {

// The text is one literal string, so the defaults and ranges it quotes are copies kept by hand:
// the card sizes, for example, restate the limits in parse_card_spec. A change to an option or a
// limit needs the matching line changed here. The caller picks the stream, stdout when help was
// asked for and stderr after an unknown option.
void usage(FILE* to) {
  std::fputs(
      "usage: cardv [--until TIME] [--cmdline TEXT] [--scenario FILE] [--realtime]\n"
      "             [--log-tap FILE] [--dsp-trace FILE] [--audio-in SOURCE] [--audio-out FILE]\n"
      "             [--usb-pcap FILE] [--usbip PORT] [--hdmi EDID] [--debugger SOCKET]\n"
      "             [--net DIR] [--pcap FILE]\n"
      "             [--dsp-production MODE] [--console stdin|pty|none] [--console-input FILE]\n"
      "             [--nand FILE|none] [--romfs DIR] [--rtc FILE] [--boot-mode WORD]\n"
      "             [--boot chain|direct]\n"
      "             [--card FILE[,size=SIZE][,type=KIND][,speed=PROFILE][,wp]|none]\n"
      "  --until TIME     simulated time to run, e.g. 10s or 1500ms (default 10s; an\n"
      "                   interactive console or a console input runs until power-off)\n"
      "  --cmdline TEXT   the boot command line the boot loader passes: through the boot chain\n"
      "                   written into the partition table's device block before power-on\n"
      "                   (without it the table's own line is used)\n"
      "  --boot chain|direct  chain (the default with a NAND chip or a card strap): the chip\n"
      "                   runs the bootstrap from NAND block 0 (or the card's boot parameter\n"
      "                   block), which loads the boot loader, which loads, checks and starts\n"
      "                   the firmware; Enter on the console within 50 ms stops at the\n"
      "                   \"qovboot> \" prompt. direct: the board enters the firmware itself\n"
      "  --scenario FILE  timestamped board events, one a line (see the scenario events)\n"
      "  --realtime       pace simulated time to the wall clock\n"
      "  --log-tap FILE   keep the firmware's core log, as the board taps it, in FILE\n"
      "  --dsp-trace FILE append every command the DSP reads, decoded, to FILE\n"
      "  --audio-in SOURCE  what the microphone hears: tone:FREQ[,LEVEL] (LEVEL the peak as a\n"
      "                   fraction of full scale, default 0.5) or a 16-bit PCM WAV file\n"
      "                   (default: silence)\n"
      "  --audio-out FILE what the speaker plays, as a 16-bit stereo WAV file\n"
      "  --usb-pcap FILE  the USB host port's transactions, as a usbmon capture (tshark -r)\n"
      "  --net DIR        an Ethernet cable into a network whose gateway 10.0.2.2 serves DIR\n"
      "                   over TFTP (sets the boot-mode word's Ethernet bit, 0x8000), for the\n"
      "                   boot loader's netboot (settings: lan_ip 10.0.2.15, lan_mask\n"
      "                   255.255.255.0, tftpd 10.0.2.2)\n"
      "  --pcap FILE      the frames on the Ethernet cable, as a pcap capture (tshark -r)\n"
      "  --usbip PORT     export the USB device to a USB/IP client on 127.0.0.1:PORT as bus id\n"
      "                   1-1 (usbip attach -r 127.0.0.1 -b 1-1); paces the run to the wall clock\n"
      "  --hdmi EDID      a monitor with this EDID file is on the HDMI port from power-on\n"
      "  --debugger SOCKET  a debug probe: each boot waits for the host debugger\n"
      "                   (tools/dbghost.py) to connect to this Unix socket; the board's time\n"
      "                   is held while the debugger owes the target an answer\n"
      "  --dsp-production full|small|replay\n"
      "                   how the DSP makes its pictures: in full (the default), small, or\n"
      "                   replayed from pre-encoded frames\n"
      "  --console MODE   the console UART's input: stdin (the default on a terminal), pty\n"
      "                   (a pseudo-terminal whose name is printed, a serial line whose\n"
      "                   bytes pass unchanged, as XMODEM needs) or none; on stdin Ctrl-C\n"
      "                   goes to the firmware, Ctrl-] leaves the run\n"
      "  --console-input FILE  type FILE's lines on the console, each at a quiet prompt\n"
      "                   once the drives are up, and end the run at the prompt after the last\n"
      "  --nand FILE      the NAND chip's image, made as a new chip when missing by the flash\n"
      "                   programmer (build/boot/fwprog.bin) (default: nand.img beside cardv);\n"
      "                   none for no chip\n"
      "  --romfs DIR      the ROM file system packed into a new chip (default: build/gui/romfs;\n"
      "                   another directory makes a chip without boot programs: --boot direct)\n"
      "  --rtc FILE       keep the real-time clock in FILE across runs\n"
      "  --boot-mode WORD the strapping pins' boot-mode word the clock controller reads\n"
      "                   (decimal, or hexadecimal with 0x; default 0x20 through the boot chain:\n"
      "                   NAND with 2 KB pages, 0x1 with --boot direct; 0x100: the card's\n"
      "                   sector media)\n"
      "  --card SPEC      the SD card in slot 0 (drive D:): its image FILE, made on first use\n"
      "                   (sparse, SIZE bytes in decimal with K, M, G or T; 64M to 2G for sd1,\n"
      "                   sd2 and mmc3 (default 1G), 64M to 128G for the others (default 4G))\n"
      "                   and formatted by the firmware; KIND sd1, sd2, sdhc (default), mmc3,\n"
      "                   mmc4; PROFILE the card's speed (instant, fast, class10 (default),\n"
      "                   class4, class2, slow); wp: its write-protect switch on; none for an\n"
      "                   empty slot (default: sd-card.img beside cardv)\n"
      "Scenario lines: TIME EVENT [ARGS]; TIME in the run, a number with s (the default), ms,\n"
      "us or ns; every line is checked before the run and each event fires once:\n"
      "  power-off | gpio PIN 0|1 | sd-remove SLOT | card-detect in|out [bounce N GAP]\n"
      "  | sd-insert SLOT IMAGE [type=KIND] [size=SIZE] [speed=PROFILE] [wp] | cmdline TEXT\n"
      "  | console TEXT (keys, with C escapes) | capture panel|tv|hdmi FILE (the screen as PNG)\n"
      "  | power-cut | nand-cut N (cut the power at the NAND's Nth program or erase, N >= 1)\n"
      "  | key NAME [TIME|down|up] (Pwr SET R L MODE PLY_KEY DOWN UP DEL REC; 200ms)\n"
      "  | adc CHANNEL LEVEL | ir nec|aeha|sirc|rc5 CODE [repeat N]\n"
      "  | av-jack in|out | usb-cable in|out | vin-signal lost|present\n"
      "  | hdmi in EDID-FILE | hdmi out (a monitor on the HDMI cable)\n"
      "  | cec HEX-BYTES (the TV sends a CEC frame) | cec-device ADDRESS (0..14)\n"
      "  | av-in ntsc|pal|1080i60|720p60|480p|480i|1080i50|720p50|576p|576i|none\n"
      "The run's files must be distinct files in folders that exist.\n"
      "Exit status: 0 when the run ends, 1 on a board error (an event that failed when it\n"
      "fired among them), 2 on a usage error.\n",
      to);
}

// An image beside the program.
std::string beside_program(const char* name) {
  // The link names the running program whatever the current directory is, so the default image
  // stays with the binary and not with the folder the run was started from.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // Without a readable link the bare name is used, which resolves against the current directory.
  if (n <= 0) return name;
  // readlink writes no terminating zero, so the string takes its length from n.
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  // For nand.img, /opt/cardv/cardv gives /opt/cardv/nand.img; a program in the root, /cardv,
  // leaves an empty folder part and gives /nand.img.
  return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/" + name;
}

// The default card: an image beside the program.
std::string default_card() {
  // The folder is found as in beside_program, with the same fallback to the current directory.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "sd-card.img";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "/sd-card.img";
}

}  // namespace

// Turns the command line into one RunOptions and hands it to supervise, whose result is the exit
// status. Arguments are read once from left to right, and a repeated option replaces what the
// earlier one stored. A value refused here ends the program with status 2 before supervise is
// called.
int main(int argc, char** argv) {
  RunOptions opt;
  // Both defaults go in before the loop, so that --card and --nand simply overwrite them and none
  // can empty them.
  opt.card.image = default_card();
  opt.nand_image = beside_program("nand.img");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i then steps to
    // the next option. Call it once per option, since each call consumes an argument. The value
    // isn't inspected: in --cmdline --realtime the second word becomes the command line's text.
    // With no argument left it has to leave through exit, as a return would only leave the lambda.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "cardv: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--until") {
      if (!sim::Scenario::parse_time(value("--until"), &opt.until)) {
        // value() has moved i, so argv[i] is now the time text and not the option.
        std::fprintf(stderr, "cardv: bad time '%s'\n", argv[i]);
        return 2;
      }
      // Tells an explicit --until 10s from the default of 10s, which matters because an
      // interactive console otherwise runs until power-off.
      opt.until_given = true;
    } else if (a == "--console-input") {
      opt.console_input = value("--console-input");
    } else if (a == "--cmdline") {
      opt.cmdline = value("--cmdline");
      // Keeps an empty --cmdline text distinct from no --cmdline at all, where the boot chain uses
      // the partition table's own line.
      opt.cmdline_given = true;
    } else if (a == "--scenario") {
      opt.scenario = value("--scenario");
    } else if (a == "--log-tap") {
      opt.log_tap = value("--log-tap");
    } else if (a == "--dsp-trace") {
      opt.dsp_trace = value("--dsp-trace");
    } else if (a == "--usb-pcap") {
      opt.usb_pcap = value("--usb-pcap");
    } else if (a == "--net") {
      opt.net_dir = value("--net");
      struct stat st {};
      if (stat(opt.net_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "cardv: --net: '%s' is no folder\n", opt.net_dir.c_str());
        return 2;
      }
    } else if (a == "--pcap") {
      opt.net_pcap = value("--pcap");
    } else if (a == "--usbip") {
      const char* v = value("--usbip");
      char* end = nullptr;
      const long port = std::strtol(v, &end, 10);
      // strtol returns 0 for a text without digits, so the text is checked as well: !*v refuses an
      // empty value and *end refuses trailing characters, as in 3240x. A number too big for long
      // comes back clamped to the type's limit, which the range test refuses, so errno isn't
      // needed. What passes fits the uint16_t cast.
      if (!*v || *end || port < 1 || port > 65535) {
        std::fprintf(stderr, "cardv: bad USB/IP port '%s'\n", v);
        return 2;
      }
      opt.usbip_port = static_cast<uint16_t>(port);
    } else if (a == "--audio-in") {
      opt.audio_in = value("--audio-in");
      std::string why;
      // This codec model only tries the source, so that one it refuses is reported on the command
      // line. It is dropped at the end of the branch, and opt keeps just the text.
      sim::Tlv320aic31 probe;
      if (!probe.set_source(opt.audio_in, &why)) {
        std::fprintf(stderr, "cardv: --audio-in: %s\n", why.c_str());
        return 2;
      }
    } else if (a == "--hdmi") {
      opt.hdmi_edid = value("--hdmi");
    } else if (a == "--audio-out") {
      opt.audio_out = value("--audio-out");
    } else if (a == "--dsp-production") {
      const std::string w = value("--dsp-production");
      if (!sim::parse_dsp_production(w, &opt.dsp_production)) {
        std::fprintf(stderr, "cardv: --dsp-production takes full, small or replay, not '%s'\n", w.c_str());
        return 2;
      }
    } else if (a == "--boot-mode") {
      const char* w = value("--boot-mode");
      char* end = nullptr;
      // strtoul reports overflow through errno and leaves it alone on success, so an old error has
      // to be wiped first.
      errno = 0;
      // Base 0 lets the prefix choose: 0x20 and 32 give the same word, and so does 040, because a
      // leading 0 means octal.
      const unsigned long v = std::strtoul(w, &end, 0);
      // The last test matters where unsigned long has 64 bits: 0x100000000 parses there without an
      // error, and the cast below would cut it to 0.
      if (!*w || *end || errno || v > 0xFFFFFFFFul) {
        std::fprintf(stderr, "cardv: bad boot-mode word '%s'\n", w);
        return 2;
      }
      opt.boot_mode = static_cast<uint32_t>(v);
      // The default word depends on how the board boots, 0x20 through the chain and 0x1 with
      // --boot direct, so a word from the user has to be told apart from an unset one.
      opt.boot_mode_given = true;
    } else if (a == "--boot") {
      const std::string w = value("--boot");
      if (w == "chain") opt.boot = RunOptions::Boot::Chain;
      else if (w == "direct") opt.boot = RunOptions::Boot::Direct;
      else {
        std::fprintf(stderr, "cardv: --boot takes chain or direct, not '%s'\n", w.c_str());
        return 2;
      }
    } else if (a == "--realtime") {
      opt.realtime = true;
    } else if (a == "--debugger") {
      opt.debugger = value("--debugger");
    } else if (a == "--console") {
      std::string m = value("--console");
      if (m == "stdin") opt.console = ConsoleMode::Stdin;
      else if (m == "pty") opt.console = ConsoleMode::Pty;
      else if (m == "none") opt.console = ConsoleMode::None;
      else {
        std::fprintf(stderr, "cardv: bad console mode '%s'\n", m.c_str());
        return 2;
      }
    } else if (a == "--nand") {
      opt.nand_image = value("--nand");
      // An empty path stands for no chip, so a file really called none has to be given as ./none.
      if (opt.nand_image == "none") opt.nand_image.clear();
    } else if (a == "--romfs") {
      opt.romfs_dir = value("--romfs");
    } else if (a == "--rtc") {
      opt.rtc_file = value("--rtc");
    } else if (a == "--card") {
      std::string why;
      // parse_card_spec starts from a fresh CardSpec and writes opt.card only on success, so a
      // second --card inherits nothing from the first. For example a.img,type=sd1 gives a 1024 MiB
      // card, while a.img,type=sd1,size=4G is refused because 4096 MiB is over that kind's 2048.
      if (!parse_card_spec(value("--card"), &opt.card, &why)) {
        std::fprintf(stderr, "cardv: %s\n", why.c_str());
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      // Help ends the program at once: options before it have been checked, those after it aren't
      // read.
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "cardv: unknown option '%s'\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  return supervise(opt);
}
