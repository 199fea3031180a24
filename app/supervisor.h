// The supervisor: owns the board's persistent state and boots the board as a child process,
// again after every reset, until the board is switched off.
#pragma once
#include <functional>
#include <string>

#include "card.h"
#include "nand_board.h"
#include "sim/board.h"

// Where the console UART meets the host.
enum class ConsoleMode {
  Auto,   // the terminal when standard input is one, else output only
  Stdin,  // standard input feeds the UART, the UART writes to standard output
  Pty,    // a pseudo-terminal, whose name is printed at start
  None,   // output to standard output, no input
};

inline constexpr sim::ns_t UNTIL_POWER_OFF = sim::ns_t{1} << 62;

struct RunOptions {
  sim::ns_t until = 10 * sim::NS_PER_S;
  // Without --until an interactive console, or a console script, runs until power-off.
  bool until_given = false;
  // A file whose lines are typed on the console, each at a quiet prompt; the run ends at the
  // prompt after the last line.
  std::string console_input;
  std::string cmdline = sim::DEFAULT_CMDLINE;
  // --cmdline was given: through the boot chain it is written into the partition table's device
  // block before power-on (without it the table's own line is handed over).
  bool cmdline_given = false;
  // How the board starts: through the boot chain (the chip runs the bootstrap from NAND block 0,
  // or from the card when strapped for sector media), or by the board's direct hand-over to the
  // firmware. By default the chain, when the board has its boot medium.
  enum class Boot { Default, Chain, Direct } boot = Boot::Default;
  bool boot_mode_given = false;
  std::string scenario;
  bool realtime = false;
  // The firmware's core log as the board taps it: shown on the terminal, and kept in this file
  // when named.
  std::string log_tap;
  // The DSP model's decoded command trace, appended to this file (every boot adds to it).
  std::string dsp_trace;
  // The USB host port's transactions, as a usbmon capture written when a boot ends.
  std::string usb_pcap;
  // A network behind the board's Ethernet port whose TFTP server serves this folder (the strap's
  // Ethernet bit is then set), and the frames on its cable as a pcap capture written when a boot
  // ends.
  std::string net_dir;
  std::string net_pcap;
  // A USB/IP server on 127.0.0.1 at this port exports the USB device (0: none); the run is then
  // paced to the wall clock, since a host's time-outs are in wall-clock time.
  uint16_t usbip_port = 0;
  sim::DspProduction dsp_production = sim::DspProduction::Full;
  // What the codec's ADC hears (silence, "tone:FREQ[,LEVEL]" or a WAV file) and the WAV file its
  // DAC plays into (written anew by every boot).
  std::string audio_in;
  std::string audio_out;
  // A Unix socket where a debug probe waits, at every boot, for the host debugger to connect.
  std::string debugger;
  // An EDID file: a monitor with it is on the HDMI port from power-on.
  std::string hdmi_edid;
  ConsoleMode console = ConsoleMode::Auto;
  // The real-time clock's state between runs (none: every run starts with a blank clock).
  std::string rtc_file;
  // The SD card in slot 0 (no image: no card). A missing image is made and formatted by the
  // firmware before the first boot.
  CardSpec card;
  // The NAND chip's image (none: no chip fitted); made as a factory chip when missing, with the
  // ROM image packed from romfs_dir.
  std::string nand_image;
  std::string romfs_dir = built_romfs_dir();
  // The boot-mode word of the strapping pins.
  uint32_t boot_mode = sim::BoardConfig{}.boot_mode;
  // Power is cut during the Nth NAND program or erase of the first boot (0: never).
  uint64_t nand_cut_after = 0;
  // Work for a firmware task in every boot, once the card manager has announced the card.
  std::function<void()> card_ready;
  // Called with the boot's number once each boot has ended, its media written and closed.
  std::function<void(unsigned boot)> after_boot;
};

// Exit codes of one boot (the child process).
enum BootExit : int { BOOT_OFF = 0, BOOT_RESET = 10, BOOT_HALTED = 11, BOOT_STALLED = 12,
                      BOOT_ERROR = 13, BOOT_POWER_CUT = 14 };

// The straps of a board that boots through the chain from NAND: NAND with 2 KB pages (bit 5) as
// the bootstrap reads them.
inline constexpr uint32_t CHAIN_STRAP = 0x20;
// Whether a run boots through the chain.
bool boots_through_chain(const RunOptions& opt);
// Registers the boot programs' and the firmware's entries with the board's processor, so that
// the chain's jumps enter them.
void place_boot_programs();

// Runs the board until the time is up or it is switched off; returns the process exit code.
int supervise(const RunOptions& opt);
