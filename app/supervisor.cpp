#include "supervisor.h"

#include "nand_board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "arch/hostimg.h"
#include "boot/bld.h"
#include "boot/bst.h"
#include "boot/fwprog.h"
#include "console.h"
#include "run_child.h"
#include "sim/dcc.h"
#include "sim/log.h"
#include "sim/scenario.h"
#include "sim/sd_host.h"
#include "sim/usbip.h"

namespace {

// What a boot reports to the supervisor when it ends.
struct BootReport {
  sim::ns_t reached;
  sim::ResetCause cause;
  sim::RtcState rtc;
  uint64_t fired;  // scenario entries of the run fired so far
};

// Where the run's scenario stands when a boot starts: its time in the run, and the entries that
// earlier boots fired. A scenario is the run's, not the boot's: each event fires once.
struct ScenarioPlace {
  sim::ns_t origin = 0;
  uint64_t fired = 0;
};

// The console's host side, set up once by the supervisor and inherited by every boot.
struct ConsoleHost {
  int in_fd = -1;   // feeds the UART (-1: no input)
  int out_fd = STDOUT_FILENO;
  int pty_slave = -1;  // kept open so that the master does not hang up between clients
  bool restore_tty = false;
  bool interactive = false;  // a person types: Ctrl-C goes to the firmware, Ctrl-] leaves
  termios saved{};
};

// A count of 1 or more in decimal digits alone.
bool parse_count(const std::string& text, uint64_t* n) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *n = std::strtoull(text.c_str(), nullptr, 10);
  return *n > 0;
}

// In a boot: the scenario cut the power (the boot ends as a cut, and the run boots again).
bool cut_by_scenario = false;

std::string nand_cut_event(sim::Board& b, const std::string& args) {
  uint64_t n = 0;
  if (!parse_count(args, &n)) return "expected a count of 1 or more, got '" + args + "'";
  if (!b.nand_chip) return "the board has no NAND chip";
  b.nand_chip->cut_power_after(n);
  return {};
}

// Scenario events of the board's power and NAND: "power-cut" cuts the power now, "nand-cut N"
// during the Nth NAND program or erase from now; the supervisor then boots again.
const bool nand_events = [] {
  sim::Scenario::register_event("power-cut", [](sim::Board&, const std::string&) {
    cut_by_scenario = true;
    sim::cpu().request_stop(sim::Stop::PowerOff);
    return std::string();
  });
  sim::Scenario::register_check("power-cut", [](const std::string& args) -> std::string {
    return args.empty() ? std::string() : "takes nothing, got '" + args + "'";
  });
  sim::Scenario::register_event("nand-cut", nand_cut_event);
  sim::Scenario::register_check("nand-cut", [](const std::string& args) -> std::string {
    uint64_t n = 0;
    return parse_count(args, &n) ? std::string()
                                 : "expected a count of 1 or more, got '" + args + "'";
  });
  return true;
}();

}  // namespace

bool boots_through_chain(const RunOptions& opt) {
  if (opt.boot != RunOptions::Boot::Default) return opt.boot == RunOptions::Boot::Chain;
  return !opt.nand_image.empty() || (opt.boot_mode & sim::Board::STRAP_SECTOR_MEDIA);
}

namespace {

// A flash programmer that a download started (the boot loader's USB download of one programmer
// file): it writes every image it carries. Where it stops on its breakpoint, the PC's tool resets
// the board, which boots again.
[[noreturn]] void downloaded_programmer(uint32_t, uint32_t, uint32_t) {
  boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::Reset);
  for (;;) arch_interrupt_point();
}

}  // namespace

void place_boot_programs() {
  sim::cpu().place_program(HOSTIMG_BST, boot::bst_entry);
  sim::cpu().place_program(HOSTIMG_BLD, boot::bld_entry);
  sim::cpu().place_program(HOSTIMG_PRI, fw_reset_entry);
  sim::cpu().place_program(HOSTIMG_FWPROG, downloaded_programmer);
}

namespace {

// One boot of the board, in the child.
[[noreturn]] void boot_once(const RunOptions& opt, const ConsoleHost& con, sim::ns_t budget,
                            bool after_watchdog, const sim::RtcState& rtc, int fd, unsigned boot,
                            const ScenarioPlace& place) {
  sim::BoardConfig cfg;
  cfg.cmdline = opt.cmdline;
  bool chain = boots_through_chain(opt);
  cfg.boot_mode = opt.boot_mode_given || !chain ? opt.boot_mode : CHAIN_STRAP;
  cfg.console_to_stdout = true;
  // The console's output switch is off from reset until a command turns it on, so the terminal
  // shows the tapped log.
  cfg.log_tap_to_stdout = true;
  cfg.log_tap_file = opt.log_tap;
  cfg.dsp_trace_file = opt.dsp_trace;
  cfg.dsp_trace_kept = false;
  cfg.dsp_production = opt.dsp_production;
  cfg.audio_in = opt.audio_in;
  cfg.audio_out = opt.audio_out;
  cfg.hdmi_edid = opt.hdmi_edid;
  cfg.net_dir = opt.net_dir;
  if (!opt.net_dir.empty()) cfg.boot_mode |= sim::Eth::STRAP_ETHERNET;
  cfg.watchdog_reset_flag = after_watchdog;
  cfg.rtc = rtc;
  sim::Board board(cfg);
  if (!opt.nand_image.empty()) {
    auto chip = open_nand(opt.nand_image);
    if (!chip) _exit(BOOT_ERROR);
    if (boot == 1 && opt.nand_cut_after) chip->cut_power_after(opt.nand_cut_after);
    // A cut ends the boot at once: what reached the image stays, nothing more.
    chip->on_power_cut = [&board, fd] {
      BootReport rep{board.now(), board.reset_cause(), board.rtc_state(), board.scenario_fired()};
      ssize_t w = write(fd, &rep, sizeof rep);
      (void)w;
      std::fflush(stdout);
      _exit(BOOT_POWER_CUT);
    };
    board.fit_nand(std::move(chip));
  }
  if (!opt.card.image.empty()) {
    std::string why;
    if (!insert_card(board, opt.card, &why)) {
      sim::board_log("%s", why.c_str());
      _exit(BOOT_ERROR);
    }
    if (opt.card_ready) on_card_ready(opt.card_ready);
  }
  // The console script types in the first boot only: a reset does not replay it.
  std::unique_ptr<ConsoleScript> script;
  if (!opt.console_input.empty() && boot == 1) {
    std::ifstream f(opt.console_input);
    std::stringstream ss;
    ss << f.rdbuf();
    // Typed as a person types: once the recorder has announced its drives (a new NAND's drive
    // A: is formatted seconds after the prompt).
    watch_drives(!opt.nand_image.empty(), !opt.card.image.empty());
    script = std::make_unique<ConsoleScript>(board.uart, ss.str(), drives_announced);
  }
  if (con.out_fd != STDOUT_FILENO || script) {
    int out = con.out_fd;
    ConsoleScript* sp = script.get();
    board.uart.set_sink([out, sp](const char* d, size_t n) {
      ssize_t w = ::write(out, d, n);
      (void)w;
      if (sp) sp->output(d, n);
    });
  }
  if (!opt.scenario.empty()) {
    std::string err = board.scenario().load_file(opt.scenario);
    if (!err.empty()) {
      sim::board_log("%s", err.c_str());
      _exit(BOOT_ERROR);
    }
    board.resume_scenario(place.origin, place.fired);
  }
  // A GPS module drives the console UART's receive line: the terminal's keys would mix with its
  // sentences, so they are not read (the console's output is unchanged).
  bool gps_attached = false;
  for (const sim::Scenario::Entry& e : board.scenario().entries()) gps_attached |= e.event == "gps";
  // The module's sentences end in CR LF on the console's receive line: within the boot loader's
  // 50 ms key window they stop it at its prompt. Unless the chain was asked for, such a board is
  // entered directly.
  if (gps_attached && chain && opt.boot == RunOptions::Boot::Default) {
    chain = false;
    if (!opt.boot_mode_given) board.rct.set_boot_mode(opt.boot_mode);
    if (boot == 1)
      sim::board_log("gps: its sentences on the console line would stop the boot loader in its "
                     "key window; the board is entered directly");
  }
  if (gps_attached && boot == 1)
    sim::board_log("gps: the GPS module is on the console UART's receive line; no console input");
  std::unique_ptr<sim::UsbIpServer> usbip;
  if (opt.usbip_port) {
    usbip = std::make_unique<sim::UsbIpServer>(board.udc);
    if (!usbip->listen(opt.usbip_port)) {
      sim::board_log("usbip: cannot listen on 127.0.0.1:%u", opt.usbip_port);
      _exit(BOOT_ERROR);
    }
  }
  sim::cpu().set_realtime(opt.realtime || opt.usbip_port);
  if (chain) {
    place_boot_programs();
    // The line typed on the command line (or a scenario's at time 0) goes into the table as the
    // boot loader's setenv would put it there; the boot loader hands it over.
    const bool scenario_line = [&] {
      for (const auto& e : board.scenario().entries())
        if (e.event == "cmdline" && e.when == 0) return true;
      return false;
    }();
    // A line other than the default, set by a caller of the supervisor, counts as given too.
    const bool given = opt.cmdline_given || opt.cmdline != sim::DEFAULT_CMDLINE;
    if ((given || scenario_line) && board.nand_chip)
      nand_set_cmdline(*board.nand_chip, board.boot_cmdline());
    board.power_on_chip();
  } else {
    board.power_on();
  }
  // The probe connects after the power-on reset, which empties the channel: the words the host
  // program sends as soon as it is connected wait for the firmware's link instead of being lost.
  static sim::SocketProbe probe;
  if (!opt.debugger.empty()) {
    std::fprintf(stderr, "cardv: waiting for the debugger on %s\n", opt.debugger.c_str());
    if (std::string why; !probe.open(opt.debugger, &why)) {
      sim::board_log("debugger: %s", why.c_str());
      _exit(BOOT_ERROR);
    }
    sim::dcc().attach(&probe);
  }
  if (usbip) usbip->start();
  std::unique_ptr<ConsoleInput> input;
  if (con.in_fd >= 0 && !gps_attached) {
    input = std::make_unique<ConsoleInput>(board.uart, con.in_fd, con.pty_slave < 0);
    input->attach();
  }
  if (script && !gps_attached) script->attach();
  sim::Stop why = board.run_until(budget);
  if (!opt.usb_pcap.empty() && !board.udc.write_pcap(opt.usb_pcap))
    sim::board_log("%s: cannot write the USB capture", opt.usb_pcap.c_str());
  if (!opt.net_pcap.empty() && !board.eth.write_pcap(opt.net_pcap))
    sim::board_log("%s: cannot write the Ethernet capture", opt.net_pcap.c_str());
  BootReport rep{board.now(), board.reset_cause(), board.rtc_state(), board.scenario_fired()};
  ssize_t w = write(fd, &rep, sizeof rep);
  (void)w;
  // The speaker's WAV gets its final sizes: the boot leaves without the codec's destructor.
  board.codec.flush();
  std::fflush(stdout);
  int code = BOOT_OFF;
  switch (why) {
    case sim::Stop::Reset: code = BOOT_RESET; break;
    case sim::Stop::Halted: code = BOOT_HALTED; break;
    case sim::Stop::Stalled: code = BOOT_STALLED; break;
    default: break;
  }
  if (why == sim::Stop::PowerOff && cut_by_scenario) code = BOOT_POWER_CUT;
  if (board.bus_errors() || board.scenario_failed()) code = BOOT_ERROR;
  // Task threads are parked; leave without running their destructors.
  _exit(code);
}

bool load_rtc(const std::string& path, sim::RtcState* out) {
  std::ifstream f(path);
  if (!f) return true;  // no file yet: a blank clock
  std::stringstream ss;
  ss << f.rdbuf();
  if (out->parse(ss.str())) return true;
  sim::board_log("%s: not a clock state file", path.c_str());
  return false;
}

void save_rtc(const std::string& path, const sim::RtcState& s) {
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << s.to_text();
    if (!f) {
      sim::board_log("%s: cannot write the clock state", tmp.c_str());
      return;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    sim::board_log("%s: %s", path.c_str(), std::strerror(errno));
}

// The terminal's modes as the run found them, the run's child in progress and the file it is
// making, for a run that ends by a signal: the shell gets its terminal back as it was, whatever
// shell it is, the child does not outlive the run, and no half-made file stays behind. The child
// is reaped before the run ends, so that its hold on the media is gone when the run's parent sees
// the run end.
termios tty_saved;
volatile sig_atomic_t tty_changed = 0;
volatile pid_t child_pid = 0;
char unfinished[PATH_MAX];

void on_ending_signal(int sig) {
  if (tty_changed) tcsetattr(STDIN_FILENO, TCSANOW, &tty_saved);
  if (const pid_t pid = child_pid; pid > 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
  if (unfinished[0]) unlink(unfinished);
  signal(sig, SIG_DFL);
  raise(sig);
}

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Holds the ending signals while the record of the child changes (RAII).
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : ENDING_SIGNALS) sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &was_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &was_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t was_;
};

bool open_console(ConsoleMode mode, ConsoleHost* con) {
  if (mode == ConsoleMode::Auto) mode = isatty(STDIN_FILENO) ? ConsoleMode::Stdin : ConsoleMode::None;
  if (mode == ConsoleMode::None) return true;
  if (mode == ConsoleMode::Stdin) {
    con->in_fd = STDIN_FILENO;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &con->saved) == 0) {
      // Keystrokes go to the firmware one by one, unechoed; Ctrl-C still ends the run.
      termios t = con->saved;
      // Ctrl-C is the firmware's key (byte 3); the board reserves Ctrl-] to leave the run.
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
      t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      tty_saved = con->saved;
      tty_changed = 1;
      con->restore_tty = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
      if (!con->restore_tty) tty_changed = 0;
      con->interactive = true;
      sim::board_log("console: Ctrl-C goes to the firmware; Ctrl-] leaves the run");
    }
    return true;
  }
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    sim::board_log("cannot open a pseudo-terminal: %s", std::strerror(errno));
    return false;
  }
  const char* name = ptsname(m);
  int s = name ? open(name, O_RDWR | O_NOCTTY) : -1;
  if (s < 0) {
    sim::board_log("cannot open %s: %s", name ? name : "the pseudo-terminal", std::strerror(errno));
    return false;
  }
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  con->in_fd = m;
  con->out_fd = m;
  con->pty_slave = s;
  con->interactive = true;
  // A serial line: what a terminal program or a file sender writes reaches the UART unchanged.
  sim::board_log("console on %s; its bytes pass unchanged; Ctrl-C here ends the run", name);
  return true;
}

void close_console(ConsoleHost& con) {
  tty_changed = 0;
  if (con.restore_tty) tcsetattr(STDIN_FILENO, TCSANOW, &con.saved);
  if (con.pty_slave >= 0) {
    close(con.pty_slave);
    close(con.in_fd);
  }
}

// The folder of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What a file is, whatever it is called: its device and inode when it exists, else its folder's
// real path and its name (two names of a file still to be made are one file too).
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  char real[PATH_MAX];
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::realpath(folder_of(path).c_str(), real)) return std::string("path ") + real + "/" + name;
  return "path " + path;
}

// Two names of one file.
bool same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  return a == b || file_identity(a) == file_identity(b);
}

// The run's files, each by the option that names it.
struct RunFile {
  const char* option;
  const char* role;
  const std::string* path;
  bool made;  // made or written by the run
};

std::vector<RunFile> run_files(const RunOptions& opt) {
  return {{"--card", "card image", &opt.card.image, true},
          {"--nand", "NAND image", &opt.nand_image, true},
          {"--rtc", "clock file", &opt.rtc_file, true},
          {"--log-tap", "log tap file", &opt.log_tap, true},
          {"--dsp-trace", "DSP trace file", &opt.dsp_trace, true},
          {"--usb-pcap", "USB capture", &opt.usb_pcap, true},
          {"--pcap", "Ethernet capture", &opt.net_pcap, true},
          {"--audio-out", "audio output file", &opt.audio_out, true},
          {"--audio-in", "audio input", &opt.audio_in, false},
          {"--hdmi", "HDMI monitor EDID", &opt.hdmi_edid, false},
          {"--scenario", "scenario", &opt.scenario, false},
          {"--console-input", "console input", &opt.console_input, false}};
}

// No file of the run may be another of its files: the log would overwrite the NAND, the card
// would shrink to a NAND's size. Checked before anything is opened for writing.
bool files_are_distinct(const RunOptions& opt) {
  const std::vector<RunFile> files = run_files(opt);
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t k = i + 1; k < files.size(); ++k)
      if (same_file(*files[i].path, *files[k].path)) {
        sim::board_log("%s: the %s is the %s (%s and %s name one file); refused, nothing written",
                       files[k].path->c_str(), files[k].role, files[i].role, files[k].option,
                       files[i].option);
        return false;
      }
  return true;
}

// Every file the run makes has a folder to be made in: a missing one is told at the start, not
// found out at the end.
bool folders_exist(const RunOptions& opt) {
  for (const RunFile& f : run_files(opt)) {
    if (!f.made || f.path->empty()) continue;
    const std::string dir = folder_of(*f.path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    sim::board_log("%s: the folder '%s' (%s) does not exist; refused", f.path->c_str(), dir.c_str(),
                   f.option);
    return false;
  }
  return true;
}

// A file that holds a medium: its first sector ends with the boot signature.
bool looks_like_media(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  char s[512];
  return f.read(s, sizeof s) && uint8_t(s[510]) == 0x55 && uint8_t(s[511]) == 0xAA;
}

// The log tap must not be a media image of another run either: opening it for the log would
// empty it.
bool output_is_safe(const RunOptions& opt) {
  if (opt.log_tap.empty() || !looks_like_media(opt.log_tap)) return true;
  sim::board_log("%s: the log tap file is a media image; refused, nothing was written",
                 opt.log_tap.c_str());
  return false;
}

// The run's media, the NAND chip's image among them, stay locked until it ends: a second run (or a
// second use in this one) of the same image is refused instead of corrupting it. The locks live in the supervisor's open files
// and end with the process.
bool lock_media(const RunOptions& opt) {
  static bool held[3];
  const std::string* paths[3] = {&opt.card.image, &opt.rtc_file, &opt.nand_image};
  for (int k = 0; k < 3; ++k) {
    if (held[k] || paths[k]->empty()) continue;
    const int fd = ::open(paths[k]->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // made later by the run
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      sim::board_log("%s: in use by another run; refused", paths[k]->c_str());
      ::close(fd);
      return false;
    }
    held[k] = true;
  }
  return true;
}

// Every line of the scenario is checked before anything starts, also those past the end of
// the run.
bool scenario_is_sound(const RunOptions& opt) {
  if (opt.scenario.empty()) return true;
  sim::sd_register_scenario_events();
  sim::Scenario sc;
  const std::string err = sc.load_file(opt.scenario);
  if (!err.empty()) {
    sim::board_log("%s", err.c_str());
    return false;
  }
  // One image in both slots would have two cards write one file: refused before anything
  // starts. Putting an image back into the slot it came from is a fine use.
  std::vector<std::string> slot_images[2];
  if (!opt.card.image.empty()) slot_images[0].push_back(opt.card.image);
  for (const auto& e : sc.entries()) {
    if (e.event == "nand-cut" && opt.nand_image.empty()) {
      sim::board_log("%s: line %d: nand-cut: the board has no NAND chip (--nand none); refused",
                     opt.scenario.c_str(), e.line);
      return false;
    }
    if (e.event != "sd-insert") continue;
    std::istringstream in(e.args);
    std::string slot, image;
    in >> slot >> image;
    const int k = slot == "1" ? 1 : 0;
    for (const std::string& other : slot_images[1 - k]) {
      if (image == other || same_file(image, other)) {
        sim::board_log("%s: line %d: %s is already in slot %d; one image cannot be in both "
                       "slots, refused", opt.scenario.c_str(), e.line, image.c_str(), 1 - k);
        return false;
      }
    }
    slot_images[k].push_back(image);
  }
  return true;
}

int run_boots(const RunOptions& opt, const ConsoleHost& con) {
  if (!files_are_distinct(opt) || !folders_exist(opt)) return 2;
  if (!scenario_is_sound(opt)) return 2;
  if (!output_is_safe(opt)) return 2;
  std::string why;
  if (!nand_image_fits(opt.nand_image, &why)) {
    sim::board_log("%s", why.c_str());
    return 2;
  }
  sim::RtcState rtc;
  if (!opt.rtc_file.empty() && !load_rtc(opt.rtc_file, &rtc)) return 2;
  if (!lock_media(opt)) return 1;
  // Every boot adds to the tap file; a run starts it afresh.
  if (!opt.log_tap.empty()) {
    std::FILE* f = std::fopen(opt.log_tap.c_str(), "w");
    if (!f) {
      sim::board_log("cannot create the log tap file '%s'", opt.log_tap.c_str());
      return 2;
    }
    std::fclose(f);
  }
  if (!prepare_card(opt.card, opt.cmdline)) return 2;
  if (!lock_media(opt)) return 1;
  if (!prepare_nand(opt.nand_image, opt.romfs_dir)) return 2;
  if (!lock_media(opt)) return 1;
  sim::ns_t left = opt.until;
  ScenarioPlace place;
  bool after_watchdog = false;
  for (unsigned boot = 1;; ++boot) {
    int fds[2];
    if (pipe(fds) != 0) sim::board_fatal("pipe: %s", std::strerror(errno));
    std::fflush(nullptr);
    const pid_t pid = fork_run_child();
    if (pid < 0) sim::board_fatal("fork: %s", std::strerror(errno));
    if (pid == 0) {
      close(fds[0]);
      boot_once(opt, con, left, after_watchdog, rtc, fds[1], boot, place);
    }
    close(fds[1]);
    BootReport rep{};
    ssize_t r = read(fds[0], &rep, sizeof rep);
    close(fds[0]);
    int status = 0;
    wait_run_child(pid, &status);
    if (opt.after_boot) opt.after_boot(boot);
    if (r == sizeof rep) {
      left = rep.reached >= left ? 0 : left - rep.reached;
      place.origin = opt.until - left;
      place.fired = rep.fired;
      rtc = rep.rtc;
      if (!opt.rtc_file.empty()) save_rtc(opt.rtc_file, rtc);
    } else {
      rep = BootReport{};
    }
    if (!WIFEXITED(status)) {
      sim::board_log("the board died (signal %d)", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return 2;
    }
    switch (WEXITSTATUS(status)) {
      case BOOT_OFF:
        sim::board_log("power off after %.3f s of simulated time", (opt.until - left) / 1e9);
        return 0;
      case BOOT_RESET:
        after_watchdog = rep.cause == sim::ResetCause::Watchdog;
        sim::board_log("chip reset%s: booting again (boot %u)",
                       after_watchdog ? " by the watchdog" : "", boot + 1);
        if (left == 0) return 0;
        continue;
      case BOOT_POWER_CUT:
        after_watchdog = false;
        sim::board_log("power cut: booting again (boot %u)", boot + 1);
        if (left == 0) return 0;
        continue;
      case BOOT_HALTED:
        sim::board_log("the processor halted");
        return 1;
      case BOOT_STALLED:
        sim::board_log("simulated time stopped advancing");
        return 1;
      default:
        sim::board_log("the board stopped on an error");
        return 1;
    }
  }
}

}  // namespace

void catch_ending_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : ENDING_SIGNALS) sigaction(sig, &sa, nullptr);
}

pid_t fork_run_child() {
  // An ending signal that came between the fork and the note of the child's pid would leave the
  // child running on its own: it waits until the pid is known.
  EndingSignalsHeld held;
  const pid_t run_pid = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A run killed outright (SIGKILL leaves it no handler) takes its child with it; a run that
    // ended before this line leaves the child nothing to do.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != run_pid) _exit(BOOT_OFF);
    return 0;
  }
  if (pid > 0) child_pid = pid;
  return pid;
}

void wait_run_child(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {}
  EndingSignalsHeld held;
  child_pid = 0;
}

void note_unfinished_file(const std::string& path) {
  EndingSignalsHeld held;
  if (path.size() >= sizeof unfinished) {
    unfinished[0] = 0;
    return;
  }
  std::memcpy(unfinished, path.c_str(), path.size() + 1);
}

int supervise(const RunOptions& options) {
  // Whatever the console, a run ended by a signal ends its boot too.
  catch_ending_signals();
  ConsoleHost con;
  if (!open_console(options.console, &con)) return 2;
  RunOptions opt = options;
  if (!opt.until_given && (con.interactive || !opt.console_input.empty()))
    opt.until = UNTIL_POWER_OFF;
  if (!opt.console_input.empty() && access(opt.console_input.c_str(), R_OK) != 0) {
    sim::board_log("cannot read the console input '%s'", opt.console_input.c_str());
    close_console(con);
    return 2;
  }
  int rc = run_boots(opt, con);
  close_console(con);
  return rc;
}
