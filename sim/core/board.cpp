#include "sim/board.h"
#include "sim/dcc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "arch/dram.h"
#include "arch/hostimg.h"
#include "sim/capture.h"
#include "sim/sd_card.h"
#include "sim/bus.h"
#include "sim/dram_model.h"
#include "sim/log.h"
#include "sim/illuminant.h"
#include "sim/optics.h"
#include "sim/video.h"

namespace sim {

Board* Board::current_ = nullptr;

namespace {

// One scheduled scenario entry.
struct ScenarioEvent {
  Event ev;
  Board* board;
  Scenario::Entry entry;
};
std::vector<std::unique_ptr<ScenarioEvent>> pending_events;

// A "wait-for FILE" entry holds the entries after it until FILE exists: a program on the host (a
// PC on the USB/IP cable) tells its end by making the file, however slowly the host runs it. The
// held entries keep their distances to the gate's time; the board's time goes on meanwhile.
struct Hold {
  Event poll;
  std::string file;
  ns_t gate_when = 0;  // the gate's time in the run's scenario
  size_t from = 0;     // the first held entry in pending_events
};
Hold hold;
constexpr ns_t HOLD_POLL = 10 * NS_PER_MS;

bool file_there(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void release_hold() {
  for (size_t i = hold.from; i < pending_events.size(); ++i) {
    ScenarioEvent& se = *pending_events[i];
    const ns_t after = se.entry.when > hold.gate_when ? se.entry.when - hold.gate_when : 0;
    sched().schedule_at(&se.ev, sched().now() + after);
  }
}

void poll_hold(Event*) {
  if (!file_there(hold.file)) {
    sched().schedule_in(&hold.poll, HOLD_POLL);
    return;
  }
  if (!pending_events.empty()) {
    const Board* b = pending_events.front()->board;
    board_log("%.3f s: %s is there: the scenario goes on",
              static_cast<double>(b->scenario_origin() + sched().now()) / 1e9, hold.file.c_str());
  }
  release_hold();
}

// Holds the entries from `from` on, unless the gate's file is already there.
void start_hold(const Scenario::Entry& gate, size_t from) {
  if (file_there(gate.args)) return;
  hold.file = gate.args;
  hold.gate_when = gate.when;
  hold.from = from;
  for (size_t i = from; i < pending_events.size(); ++i) sched().cancel(&pending_events[i]->ev);
  hold.poll.fire = poll_hold;
  sched().schedule_in(&hold.poll, HOLD_POLL);
}

// What a scenario event does, as a sentence for the person watching the run.
std::string event_sentence(const std::string& event, const std::string& args) {
  std::istringstream in(args);
  std::string a, b;
  in >> a >> b;
  if (event == "power-off") return "power switched off";
  if (event == "power-cut") return "power cut";
  if (event == "nand-cut") return "power cut armed at the NAND's program or erase " + a + " from now";
  if (event == "gpio") return "GPIO " + a + " driven " + (b == "1" ? "high" : "low");
  if (event == "sd-remove") return "card removed from slot " + a;
  if (event == "sd-insert") return "card " + b + " inserted in slot " + a;
  if (event == "card-detect")
    return std::string("card-detect switch ") + (a == "in" ? "closed (card in)" : "opened (card out)");
  if (event == "key") {
    if (b == "down") return "key " + a + " held down";
    if (b == "up") return "key " + a + " let go";
    return "key " + a + " pressed for " + (b.empty() ? std::string("200ms") : b);
  }
  if (event == "adc") return "ADC channel " + a + " at " + b;
  if (event == "ir") return "remote control sends " + args;
  if (event == "av-jack") return std::string("AV jack ") + (a == "in" ? "plugged in" : "pulled out");
  if (event == "usb-cable") return std::string("USB cable ") + (a == "in" ? "plugged in" : "pulled out");
  if (event == "console") return "typed on the console: " + args;
  if (event == "cec") return "the TV sends the CEC frame " + args;
  if (event == "av-in")
    return a == "none" ? std::string("the AV-in source taken away") : "an " + a + " source on the AV-in jack";
  if (event == "cec-device") return "a CEC device takes logical address " + a;
  if (event == "capture") return a + " screen captured to " + b;
  if (event == "cmdline") return "boot command line: " + args;
  if (event == "wait-for") return "the scenario waits for " + args;
  return args.empty() ? event : event + " " + args;
}

// "capture" arguments: the screen (panel, tv or hdmi) and one file name.
std::string parse_capture(const std::string& args, Screen* screen, std::string* file) {
  std::istringstream in(args);
  std::string which, extra;
  in >> which >> *file >> extra;
  if ((which != "panel" && which != "tv" && which != "hdmi") || file->empty() || !extra.empty())
    return "expected 'panel|tv|hdmi <file>', got '" + args + "'";
  *screen = which == "panel" ? Screen::Panel : which == "tv" ? Screen::Tv : Screen::Hdmi;
  return {};
}

void fire_scenario(Event* e) {
  auto* se = static_cast<ScenarioEvent*>(e->owner);
  se->board->note_scenario_fired();
  const Scenario::Handler* h = Scenario::handler(se->entry.event);
  const std::string why = h ? (*h)(*se->board, se->entry.args) : std::string();
  // Every event is told with its time in the run, so that a run shows what happened; one that
  // failed is told as what it is and stops the board.
  const double at = static_cast<double>(se->board->scenario_origin() + sched().now()) / 1e9;
  if (why.empty()) {
    board_log("%.3f s: %s", at, event_sentence(se->entry.event, se->entry.args).c_str());
    if (se->entry.event == "wait-for")
      for (size_t i = 0; i < pending_events.size(); ++i)
        if (pending_events[i].get() == se) start_hold(se->entry, i + 1);
    return;
  }
  board_log("%.3f s: line %d: %s %s failed: %s", at, se->entry.line, se->entry.event.c_str(),
            se->entry.args.c_str(), why.c_str());
  se->board->note_scenario_failed();
}

// "light <factor> [ramp <time>]", the factor not negative.
std::string parse_scene(const std::string& args, double* factor, ns_t* ramp) {
  std::istringstream in(args);
  std::string what, word, time;
  *ramp = 0;
  if (!(in >> what >> *factor) || what != "light" || *factor < 0)
    return "expected 'light <factor> [ramp <time>]', got '" + args + "'";
  if (in >> word) {
    if (word != "ramp" || !(in >> time) || !Scenario::parse_time(time, ramp))
      return "expected 'ramp <time>' after the factor, got '" + args + "'";
  }
  return {};
}

// "AXIS AMPLITUDE_PX FREQUENCY_HZ [NOISE]": the axis x or y, the amplitude and noise not
// negative, the frequency above 0 unless the amplitude is 0 (the axis stands still).
std::string parse_shake(const std::string& args, int* axis, double* amp, double* hz,
                        double* noise) {
  std::istringstream in(args);
  std::string a, extra;
  *noise = 0;
  const std::string usage =
      "expected '<x|y> <amplitude px> <frequency Hz> [noise]', got '" + args + "'";
  if (!(in >> a >> *amp >> *hz) || (a != "x" && a != "y") || *amp < 0 || *hz < 0 ||
      (*amp > 0 && *hz <= 0) || *amp > 1000 || *hz > 1000)
    return usage;
  if (in >> extra) {
    char* end = nullptr;
    *noise = std::strtod(extra.c_str(), &end);
    if (*end || *noise < 0 || *noise > 1000 || (in >> extra)) return usage;
  }
  *axis = a == "y" ? 1 : 0;
  return {};
}

// The board's own events.
const bool registered = [] {
  Scenario::register_event("power-off", [](Board&, const std::string&) {
    cpu().request_stop(Stop::PowerOff);
    return std::string();
  });
  // The boot loader hands the command line over at power-on (Board::power_on reads these
  // entries); later in a run the event changes nothing.
  Scenario::register_event("cmdline", [](Board&, const std::string&) { return std::string(); });
  // The entries after it wait for the file (fire_scenario holds them).
  Scenario::register_event("wait-for", [](Board&, const std::string&) { return std::string(); });
  Scenario::register_check("wait-for", [](const std::string& args) -> std::string {
    return args.empty() ? std::string("expected '<file>'") : std::string();
  });
  // "hdmi in <edid-file>" plugs a monitor with that EDID into the HDMI port; "hdmi out" pulls it.
  Scenario::register_event("hdmi", [](Board& b, const std::string& args) -> std::string {
    if (args == "out") {
      b.monitor.unplug();
      return {};
    }
    if (args.rfind("in ", 0) != 0) return "expected 'in <edid-file>' or 'out', got '" + args + "'";
    return b.monitor.plug_file(args.substr(3));
  });
  // "gpio <pin> <0|1>": the level the board applies to an input pin.
  Scenario::register_event("gpio", [](Board& b, const std::string& args) -> std::string {
    unsigned pin = 0, level = 0;
    if (std::sscanf(args.c_str(), "%u %u", &pin, &level) != 2 || pin >= Gpio::PINS || level > 1)
      return "expected '<pin> <0|1>', got '" + args + "'";
    b.gpio.set_input(pin, level != 0);
    return {};
  });
  // "vin-signal lost|present": the video input's signal goes away or comes back.
  Scenario::register_event("vin-signal", [](Board& b, const std::string& args) -> std::string {
    if (args != "lost" && args != "present")
      return "expected 'lost' or 'present', got '" + args + "'";
    b.vin.set_signal(args == "present");
    return {};
  });
  Scenario::register_check("vin-signal", [](const std::string& args) -> std::string {
    return args == "lost" || args == "present" ? std::string()
                                               : "expected 'lost' or 'present', got '" + args + "'";
  });
  // "dsp hang-window <w>x<h>": the DSP hangs at the first frame whose capture window is w x h, as
  // on a zoom row it cannot take. "dsp drop-window <w>x<h>": every other frame interrupt is lost
  // while the window is w x h, as on a row it takes at half its rate. Both are kept through
  // resets, so the row does it again at every boot.
  static const auto window_fault = [](const std::string& args, bool* hang, unsigned* w,
                                      unsigned* h) {
    char kind[16] = {}, x = 0, end = 0;
    const bool ok = std::sscanf(args.c_str(), "%15s %u%c%u%c", kind, w, &x, h, &end) == 4 &&
                    x == 'x' && *w && *h;
    *hang = std::string(kind) == "hang-window";
    if (!ok || (!*hang && std::string(kind) != "drop-window"))
      return "expected 'hang-window|drop-window <width>x<height>', got '" + args + "'";
    return std::string();
  };
  Scenario::register_event("dsp", [](Board& b, const std::string& args) -> std::string {
    bool hang = false;
    unsigned w = 0, h = 0;
    if (std::string why = window_fault(args, &hang, &w, &h); !why.empty()) return why;
    if (hang) b.dsp.fail_hang_at_window(w, h);
    else b.dsp.fail_drop_at_window(w, h);
    return {};
  });
  Scenario::register_check("dsp", [](const std::string& args) -> std::string {
    bool hang = false;
    unsigned w = 0, h = 0;
    return window_fault(args, &hang, &w, &h);
  });
  // "scene light <factor> [ramp <time>]": the scene's light, 1 the default daylight.
  // "scene shading on|off": the lens's shading. "scene still on|off": a scene that stands.
  // "scene distance <metres>": how far the subject is from a motor lens (sim/optics.h).
  // "scene dark on|off": a lens cap. "scene flat on|off": an evenly lit flat field.
  // "scene illuminant <kelvin>|<r>,<g>,<b>", "scene mains 50|60|off [depth]": the light's colour
  // and its mains flicker.
  Scenario::register_event("scene", [](Board&, const std::string& args) -> std::string {
    if (args == "shading on" || args == "shading off") {
      video::set_scene_shading(args == "shading on");
      return {};
    }
    if (args == "still on" || args == "still off") {
      video::set_scene_still(args == "still on");
      return {};
    }
    if (args == "dark on" || args == "dark off") {
      video::set_scene_dark(args == "dark on");
      return {};
    }
    if (args == "flat on" || args == "flat off") {
      video::set_scene_flat(args == "flat on");
      return {};
    }
    if (std::string why; video::scene_light_event(args, true, &why)) return why;
    if (std::string why; video::scene_distance_event(args, true, &why)) return why;
    double factor = 0;
    ns_t ramp = 0;
    if (std::string why = parse_scene(args, &factor, &ramp); !why.empty()) return why;
    video::set_scene_light(factor, sched().now(), ramp);
    return {};
  });
  Scenario::register_event("shake", [](Board&, const std::string& args) -> std::string {
    int axis = 0;
    double amp = 0, hz = 0, noise = 0;
    if (std::string why = parse_shake(args, &axis, &amp, &hz, &noise); !why.empty()) return why;
    video::set_scene_shake(axis, amp, hz, noise, sched().now());
    return {};
  });
  Scenario::register_check("shake", [](const std::string& args) -> std::string {
    int axis = 0;
    double amp = 0, hz = 0, noise = 0;
    return parse_shake(args, &axis, &amp, &hz, &noise);
  });
  Scenario::register_check("scene", [](const std::string& args) -> std::string {
    if (args == "shading on" || args == "shading off") return {};
    if (args == "still on" || args == "still off") return {};
    if (args == "dark on" || args == "dark off" || args == "flat on" || args == "flat off")
      return {};
    if (std::string why; video::scene_light_event(args, false, &why)) return why;
    if (std::string why; video::scene_distance_event(args, false, &why)) return why;
    double factor = 0;
    ns_t ramp = 0;
    return parse_scene(args, &factor, &ramp);
  });
  // "console TEXT": keys typed on the console at this time, written with C escapes.
  Scenario::register_event("console", [](Board& b, const std::string& args) {
    b.uart.receive(Scenario::unescape(args));
    return std::string();
  });
  Scenario::register_check("console", [](const std::string& args) -> std::string {
    return args.empty() ? "expected the keys to type" : std::string();
  });
  Scenario::register_check("cmdline", [](const std::string& args) -> std::string {
    return args.size() < 1024 ? std::string() : "a command line of at most 1023 characters";
  });
  // "capture <panel|tv|hdmi> <file>": what the screen shows, as a PNG picture.
  Scenario::register_event("capture", [](Board& b, const std::string& args) -> std::string {
    Screen s{};
    std::string file;
    if (std::string why = parse_capture(args, &s, &file); !why.empty()) return why;
    errno = 0;
    if (!capture_png(b, s, file))
      return "cannot write '" + file + "'" +
             (errno ? std::string(": ") + std::strerror(errno) : "");
    if (s == Screen::Hdmi && b.monitor.plugged()) {
      // What the monitor was told of the picture beside it.
      const HdmiMonitor::InfoFrame avi = b.monitor.infoframe(HdmiMonitor::AVI);
      board_log("hdmi: AVI InfoFrame type 0x%02x VIC %u, checksum %s, sent %s", avi.type,
                avi.pb[4], avi.sum_ok ? "ok" : "bad", b.monitor.sending(6) ? "every frame" : "no");
    }
    return {};
  });
  Scenario::register_check("capture", [](const std::string& args) -> std::string {
    Screen s{};
    std::string file;
    return parse_capture(args, &s, &file);
  });
  Scenario::register_check("gpio", [](const std::string& args) -> std::string {
    unsigned pin = 0, level = 0;
    char extra = 0;
    if (std::sscanf(args.c_str(), "%u %u %c", &pin, &level, &extra) != 2 || pin >= Gpio::PINS ||
        level > 1)
      return "expected '<pin below " + std::to_string(Gpio::PINS) + "> <0|1>', got '" + args +
             "'";
    return {};
  });
  Scenario::register_check("power-off", [](const std::string& args) -> std::string {
    return args.empty() ? std::string() : "takes nothing, got '" + args + "'";
  });
  return true;
}();

}  // namespace

Board::Board(BoardConfig cfg) : cfg_(std::move(cfg)) {
  (void)registered;
  if (current_) board_fatal("a second board in one process");
  current_ = this;
  rct.on_apb_change = [this](uint64_t hz) {
    timers.set_apb_hz(hz);
    wdt.set_apb_hz(hz);
    i2c.set_apb_hz(hz);
  };
  rct.set_boot_mode(cfg_.boot_mode);
  pwc.restore(cfg_.rtc);
  // The flash I/O controller's multiplexer gives the SD host its pins and picks the slot. The
  // card in slot 0 closes and opens the card-detect switch, which pulls GPIO 67 low while a card
  // is in (and drives the controller's source 24).
  flashio.add_mux_listener([this](uint32_t ctr, uint32_t dma_ctr) { sd.set_pin_mux(ctr, dma_ctr); });
  card_detect.on_pin = [this](bool level) { gpio.set_input(Gpio::SD_DETECT, level); };
  // The image sensor sits on I2C bus 0 with its reset pin on GPIO 10.
  // The video input takes the decoder's picture once the firmware has set the decoder up after
  // the sensor's last reset (a YUV input mode), and the sensor's again once it resets the sensor.
  decoder.on_setup = [this] {
    decoder_setup_ = true;
    sensor_resets_at_decoder_ = ov2710.software_resets() + ov2710.pin_resets();
  };
  vin.frame_ns = [this] {
    return vin_from_decoder() ? decoder.frame_ns() : ov2710.frame_time_ns();
  };
  vin.has_source = [this] { return !vin_from_decoder() || decoder.source().present; };
  vin.on_sensor_frame = [this] {
    if (vin_from_decoder()) {
      // The decoder's picture: the scene at the source's rate, as a camera's output shows it.
      video::scene_light_tick(sched().now());
      video::set_sensor_frame({1.0, Ov2710::PEDESTAL, ++decoder_frames_, ov2710.bayer()});
      video::set_sensor_readout({});
      return;
    }
    ov2710.frame_start(sched().now());
    video::scene_light_tick(sched().now());
    // The frame now read out is taken with the exposure and gain it latched.
    const Ov2710::Frame& f = ov2710.frames().back();
    video::set_sensor_frame({f.response(), Ov2710::PEDESTAL, f.n, ov2710.bayer()});
    video::set_sensor_readout({static_cast<double>(f.when), ov2710.hts() * Ov2710::PCLK_NS,
                               f.exposure_ns, static_cast<int>(ov2710.height())});
  };
  video::set_scene_illuminant({1.0, 1.0, 1.0});
  video::set_scene_mains(0, video::MAINS_DEPTH);
  video::set_sensor_readout({});
  video::set_scene_light(1.0, 0, 0);
  video::set_sensor_frame({1.0, Ov2710::PEDESTAL, 0, 2});
  video::set_scene_shading(false);
  video::set_scene_shake(0, 0, 0, 0, 0);
  video::set_scene_shake(1, 0, 0, 0, 0);
  video::set_scene_dark(false);
  video::set_scene_flat(false);
  gpio.on_output(Ov2710::RESET_PIN, [this](unsigned, bool level) { ov2710.set_reset_pin(level); });
  sd.add_detect_listener([this](unsigned slot, bool present) {
    if (slot == 0) card_detect.set(present);
  });
  uart.set_sink([this](const char* d, size_t n) {
    if (cfg_.console_to_stdout) {
      ssize_t r = ::write(STDOUT_FILENO, d, n);
      (void)r;
    } else {
      console_.append(d, n);
    }
  });
  if (!cfg_.log_tap_file.empty()) {
    tap_file_ = std::fopen(cfg_.log_tap_file.c_str(), "a");
    if (!tap_file_) board_log("cannot open the log tap file '%s'", cfg_.log_tap_file.c_str());
  }
  dbgport.set_sink([this](const char* d, size_t n) {
    tap_.append(d, n);
    if (tap_file_) {
      std::fwrite(d, 1, n, tap_file_);
      std::fflush(tap_file_);
    }
    if (cfg_.log_tap_to_stdout) {
      ssize_t r = ::write(STDOUT_FILENO, d, n);
      (void)r;
    }
  });
}

Board::~Board() {
  power_off();
  if (tap_file_) std::fclose(tap_file_);
  current_ = nullptr;
}

unsigned Board::bus_errors() const { return bus().bus_errors(); }

void Board::resume_scenario(ns_t origin, size_t fired) {
  scenario_origin_ = origin;
  scenario_skip_ = fired;
}

void Board::note_scenario_failed() {
  scenario_failed_ = true;
  cpu().request_stop(Stop::PowerOff);
}

std::string Board::boot_cmdline() const {
  std::string cl = cfg_.cmdline;
  for (const auto& e : scenario_.entries())
    if (e.event == "cmdline" && e.when == 0) cl = e.args;
  return cl;
}

void Board::write_tags() {
  auto* w = dram_at<uint32_t>(TAGS_PHYS);
  size_t i = 0;
  auto put = [&](uint32_t v) { w[i++] = v; };
  put(5), put(0x54410001), put(1), put(0x1000), put(0);             // core
  put(4), put(0x54410002), put(DRAM_SIZE), put(DRAM_PHYS_BASE);     // memory
  const std::string cl = boot_cmdline();
  if (!cl.empty() && cl.size() < 1024) {
    // The boot loader writes the string's length plus 3 here, not a word count, and the next
    // tag follows that many words on.
    put(static_cast<uint32_t>(cl.size() + 3));
    put(0x54410009);
    std::memcpy(&w[i], cl.c_str(), cl.size());
    i += cl.size() + 1;
  }
  put(0), put(0);  // end
}

namespace {

// What the chip presents at address 0 when it starts from NAND: the first 2048 bytes of block 0,
// read only.
class BootWindow : public Model {
 public:
  static constexpr uint32_t SIZE = 2048;
  explicit BootWindow(Board& b) : b_(b) {}
  const char* name() const override { return "boot window"; }
  uint32_t read(uint32_t offset, unsigned size) override {
    uint8_t bytes[SIZE + 4] = {};
    fill(bytes);
    uint32_t v = 0;
    for (unsigned k = 0; k < size && offset + k < SIZE; ++k) v |= uint32_t{bytes[offset + k]} << (8 * k);
    return v;
  }
  void write(uint32_t, uint32_t, unsigned) override {}
  void fill(uint8_t* out) const {
    std::memset(out, 0xff, SIZE);
    if (!b_.nand_chip) return;
    const NandGeometry& g = b_.nand_chip->geometry();
    std::vector<uint8_t> main(g.main), spare(g.spare);
    for (uint32_t at = 0, page = 0; at < SIZE; at += g.main, ++page) {
      b_.nand_chip->peek(page, main.data(), spare.data());
      std::memcpy(out + at, main.data(), std::min<uint32_t>(g.main, SIZE - at));
    }
  }

 private:
  Board& b_;
};
std::unique_ptr<BootWindow> boot_window;

// The chip's sector-media start: the boot parameter block in sector 1 of the card names the
// run of sectors to load and where.
constexpr uint32_t SM_BOOT_PARAM_MAGIC = 0x90abc314;

[[noreturn]] void chip_start(uint32_t, uint32_t, uint32_t) {
  Board& b = *Board::current();
  char why[96] = "";
  if (b.rct.read(Rct::BOOT_MODE, 4) & Board::STRAP_SECTOR_MEDIA) {
    SdCard* card = b.sd.card(0);
    if (!card) arch_halt_because("no boot medium: the card slot is empty");
    uint8_t p[128];
    if (!card->peek(512, p, sizeof p)) arch_halt_because("no boot medium: the card cannot be read");
    auto word = [&](uint32_t at) {
      return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t{p[at + 3]} << 24;
    };
    const uint32_t start = word(0x70), count = word(0x74), load = word(0x78);
    if (word(0) != SM_BOOT_PARAM_MAGIC)
      arch_halt_because("no boot medium: the card's sector 1 holds no boot parameter block");
    const uint64_t bytes = uint64_t{count} * 512;
    if (load < DRAM_PHYS_BASE || bytes > DRAM_SIZE - (load - DRAM_PHYS_BASE) || bytes < HOSTIMG_SIZE ||
        !card->peek(uint64_t{start} * 512, dram_at<uint8_t>(load), bytes))
      arch_halt_because("no boot medium: the card's boot parameter block names no image");
    // The boot ROM's reads take the card's time: about 40 ns a byte at its first clock.
    arch_spin(static_cast<uint32_t>(bytes * 4));
    arch_jump(load, 0, 0, 0);
  }
  if (!b.nand_chip) arch_halt_because("no boot medium: no NAND chip");
  uint8_t block0[BootWindow::SIZE];
  boot_window->fill(block0);
  arch_reset_entry_t bst = sim_program_entry(block0, why, sizeof why);
  if (!bst) {
    char full[160];
    std::snprintf(full, sizeof full, "NAND block 0 holds no bootstrap: %s", why);
    arch_halt_because(full);
  }
  bst(0, 0, 0);
  arch_halt_because("the bootstrap returned");
}

}  // namespace

void Board::power_on(arch_reset_entry_t entry) { power_up(entry, false); }

void Board::power_on_chip() { power_up(chip_start, true); }

void Board::power_up(arch_reset_entry_t entry, bool chip) {
  if (powered_) power_off();
  powered_ = true;
  RtcState rtc = pwc.state();
  sched().reset();
  pwc.restore(rtc);
  dram_clear();
  bus().unmap_all();
  bus().clear_errors();
  // Every register block of the board, in the order they come out of reset.
  const struct { uint32_t base; Model* model; } blocks[] = {
      {Intc::BASE, &intc},
      {Timers::BASE, &timers},
      {Wdt::BASE, &wdt},
      {Uart::BASE, &uart},
      {Gpio::BASE[0], &gpio.bank(0)},
      {Gpio::BASE[1], &gpio.bank(1)},
      {Gpio::BASE[2], &gpio.bank(2)},
      {I2c::BASE, &i2c},
      {Dma::BASE, &dma},
      {Udc::BASE, &udc},
      {Pwc::BASE, &pwc},
      {IrReceiver::BASE, &ir},
      {Vout::BASE, &vout},
      {VoutReset::BASE, &vout_reset},
      {Rct::BASE, &rct},
      {DebugPort::BASE, &dbgport},
      {SdHost::BASE, &sd},
      {FlashIo::BASE, &flashio},
      {Spi::BASE, &spi},
      {Pwm0::BASE, &pwm0},
      {ChannelBlock::BASE, &chblk},
      {Vin::BASE, &vin},
      {Hdmi::BASE, &hdmi},
      {I2s::BASE, &i2s},
      {Dsp::CTRL_BASE[0], &dsp.ctrl_regs(0)},
      {Dsp::CTRL_BASE[1], &dsp.ctrl_regs(1)},
      {Dsp::RESET_BASE, &dsp.reset_regs()},
      {DRAMC_BASE, &dsp.dramc()},
  };
  for (const auto& b : blocks) bus().map(b.base, 0x1000, b.model);
  bus().map(Eth::BASE, Eth::SIZE, &eth);
  if (chip) {
    boot_window = std::make_unique<BootWindow>(*this);
    bus().map(0, 0x1000, boot_window.get());
  }
  // The board's idle input levels first; resetting a bank's registers keeps its pins' levels.
  gpio.reset();
  for (const auto& b : blocks) b.model->reset();
  net.reset();
  eth.reset();
  if (!cfg_.net_dir.empty()) net = std::make_unique<SlirpNet>(eth, cfg_.net_dir);
  rct.set_watchdog_reset_flag(cfg_.watchdog_reset_flag);
  card_detect.reset();
  inputs.reset();
  nand.reset();
  cf.reset();
  dma.attach(NandCtrl::FIFO, &cf);
  hdmi.cec.attach(&intc);
  dma.attach(HPORT_TX_FIFO, hdmi.hport.tx_fifo());
  dma.attach(HPORT_RX_FIFO, hdmi.hport.rx_fifo());
  dma.attach(I2s::RX_FIFO, i2s.rx_fifo());
  dma.attach(I2s::TX_FIFO, i2s.tx_fifo());
  card_detect.set(sd.card(0) != nullptr);
  dsp.reset();
  if (!cfg_.dsp_trace_file.empty()) dsp.set_trace_file(cfg_.dsp_trace_file);
  dsp.keep_trace(cfg_.dsp_trace_kept);
  dsp.set_production(cfg_.dsp_production);
  vout.video_source = [this](Picture& p) { return dsp.draw_video(p); };
  dsp.vout_pixel_hz = [this] { return rct.vout_hz(); };
  dsp.audio_clock_hz = [this] { return rct.audio_hz(); };
  dsp.sensor_readout = [this] {
    if (vin_from_decoder())
      return std::pair{unsigned{decoder.source().width}, unsigned{decoder.source().height}};
    return std::pair{ov2710.width(), ov2710.height()};
  };
  vout.osd_source = [this] { return dsp.osd_planes(); };
  vout_reset.on_release = [this] { dsp.fail_vout_clock(false); };
  decoder_setup_ = false;
  ov2710.reset();
  ov2710.clear_log();
  ov2710.set_reset_pin(gpio.level(Ov2710::RESET_PIN));
  panel.reset();
  spi.attach(T20p43::CS, &panel);
  i2c.attach(0, Ov2710::ADDR, &ov2710);
  codec.reset();
  if (std::string why; !codec.set_source(cfg_.audio_in, &why))
    board_log("codec: the ADC hears silence: %s", why.c_str());
  codec.set_sink(cfg_.audio_out);
  if (!cfg_.hdmi_edid.empty()) {
    if (std::string why = monitor.plug_file(cfg_.hdmi_edid); !why.empty())
      board_log("hdmi: no monitor on the cable: %s", why.c_str());
  }
  i2c.attach(0, Tlv320aic31::ADDR, &codec);
  gsensor.reset();
  i2c.attach(0, Lis3dh::ADDR, &gsensor);
  decoder.reset();
  i2c.attach(0, Adv7403::ADDR, &decoder);
  gps.reset();
  gps.baud = [this]() -> uint32_t {
    const uint32_t div = rct.reg(Rct::UART_DIV), d = uart.divisor();
    return div && d ? 27000000u / div / 16 / d : 9600;
  };
  cp15().reset();
  dcc().reset();
  tap_.clear();
  if (!chip) write_tags();
  if (hold.poll.scheduled()) sched().cancel(&hold.poll);
  pending_events.clear();
  // The entries in the order they fire (those of one time in the scenario's order); the ones an
  // earlier boot of the run fired are not played again.
  std::vector<Scenario::Entry> order = scenario_.entries();
  std::stable_sort(
      order.begin(), order.end(),
      [](const Scenario::Entry& a, const Scenario::Entry& b) { return a.when < b.when; });
  scenario_fired_ = std::min(scenario_skip_, order.size());
  scenario_failed_ = false;
  for (size_t i = scenario_fired_; i < order.size(); ++i) {
    auto se = std::make_unique<ScenarioEvent>();
    se->board = this;
    se->entry = order[i];
    se->ev.fire = fire_scenario;
    se->ev.owner = se.get();
    sched().schedule_at(&se->ev,
                        order[i].when > scenario_origin_ ? order[i].when - scenario_origin_ : 0);
    pending_events.push_back(std::move(se));
  }
  // A gate an earlier boot passed still holds what follows until its file is there.
  for (size_t i = scenario_fired_; i-- > 0;)
    if (order[i].event == "wait-for") {
      start_hold(order[i], 0);
      break;
    }
  // Plugs keep their state through a power cut or a reset: a cable an earlier boot of the run
  // plugged in is still in at this boot's power-on. So does a DSP's fault at a window.
  for (size_t i = 0; i < scenario_fired_; ++i)
    if (order[i].event == "usb-cable" || order[i].event == "av-jack" || order[i].event == "dsp")
      if (const Scenario::Handler* h = Scenario::handler(order[i].event))
        (*h)(*this, order[i].args);
  if (chip) cpu().power_on(entry, 0, 0, 0);
  else cpu().power_on(entry, 0, MACHINE_ID, TAGS_PHYS);
}

Stop Board::run_until(ns_t t) {
  if (!powered_) return Stop::Stalled;
  return cpu().run_until(t);
}

void Board::power_off() {
  if (!powered_) return;
  sd.power_down();
  cpu().shutdown();
  codec.flush();
  net.reset();
  // The counter keeps its battery: carry its state over the scheduler's new time origin.
  RtcState rtc = pwc.state();
  sched().reset();
  pwc.restore(rtc);
  pending_events.clear();
  powered_ = false;
}

}  // namespace sim
