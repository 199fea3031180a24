// The simulated board: DRAM, the register bus with its block models, the CPU, and the boot
// hand-over that plays the boot loader's part. One board exists at a time in a process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "arch/cpu.h"
#include "sim/carddetect.h"
#include "sim/cf.h"
#include "sim/cp15.h"
#include "sim/cpu.h"
#include "sim/dbgport.h"
#include "sim/dma.h"
#include "sim/dsp.h"
#include "sim/eth.h"
#include "sim/flashio.h"
#include "sim/gpio.h"
#include "sim/gps.h"
#include "sim/i2c.h"
#include "sim/lis3dh.h"
#include "sim/adv7403.h"
#include "sim/hdmi_monitor.h"
#include "sim/i2s.h"
#include "sim/nand.h"
#include "sim/intc.h"
#include "sim/ir.h"
#include "sim/keys.h"
#include "sim/ov2710.h"
#include "sim/pwc.h"
#include "sim/pwm.h"
#include "sim/rct.h"
#include "sim/sched.h"
#include "sim/scenario.h"
#include "sim/sd_host.h"
#include "sim/spi.h"
#include "sim/timer.h"
#include "sim/tlv320aic31.h"
#include "sim/uart.h"
#include "sim/udc.h"
#include "sim/t20p43.h"
#include "sim/vin.h"
#include "sim/vout.h"
#include "sim/wdt.h"

namespace sim {

inline constexpr const char* DEFAULT_CMDLINE =
    "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv";

struct BoardConfig {
  std::string cmdline = DEFAULT_CMDLINE;
  // Console bytes: to standard output unless captured.
  bool console_to_stdout = false;
  // The chip came out of a watchdog reset (what the clock controller reports at power-on).
  bool watchdog_reset_flag = false;
  // The real-time clock's counter as the last boot left it.
  RtcState rtc;
  // The boot-mode word of the strapping pins.
  uint32_t boot_mode = 0x00000001;
  // The log tap: every piece of text the firmware appends to its core log ring, whatever the
  // console's output switch says. Always kept in memory (Board::log_tap); also appended to this
  // host file when named (each boot adds to it), and copied to standard output when asked.
  std::string log_tap_file;
  bool log_tap_to_stdout = false;
  // The DSP model's decoded command trace, appended to this host file when named.
  std::string dsp_trace_file;
  // The DSP model's trace kept in memory as well, for whoever drives the board in its own process
  // (tests read it); the run command, which reads it nowhere, keeps none, as an hour's commands
  // would grow its memory by hundreds of megabytes.
  bool dsp_trace_kept = true;
  // How the DSP model produces its pictures and streams.
  DspProduction dsp_production = DspProduction::Full;
  // What the codec's ADC hears ("" silence, "tone:FREQ[,LEVEL]" or a WAV file) and the WAV file
  // its DAC plays into ("" for none).
  std::string audio_in;
  std::string audio_out;
  // An EDID file: a monitor with it is on the HDMI cable from power-on ("" for none).
  std::string hdmi_edid;
  // A network behind the Ethernet cable whose TFTP server serves this host folder ("" for none:
  // the cable leads nowhere). The port itself is there when the strap's Ethernet bit is set.
  std::string net_dir;
};

class Board {
 public:
  // Where the boot hand-over writes its tag list, and the machine number it passes: the boot
  // loader's own (its jump to the firmware passes the same).
  static constexpr uint32_t TAGS_PHYS = 0xC002F104;
  static constexpr uint32_t MACHINE_ID = 1223;
  // The boot-mode strap bit that starts the chip from a card's sector media (its boot-device
  // word's 0x8000); without it the chip starts from NAND block 0.
  static constexpr uint32_t STRAP_SECTOR_MEDIA = 1u << 8;

  explicit Board(BoardConfig cfg = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on: models in their reset state, DRAM cleared, the tag list written, the CPU entering
  // the image at `entry`. Events of the scenario are scheduled.
  void power_on(arch_reset_entry_t entry = fw_reset_entry);
  // Power-on as the chip starts by itself: it presents NAND block 0 at address 0 and runs the
  // bootstrap whose host-image record is there, or, strapped for sector media, loads the image
  // the card's boot parameter block (sector 1) names and enters it. A board without its boot
  // medium, or with a blank or foreign one, halts with that reason. No tag list is written.
  void power_on_chip();
  // Runs until simulated time t (from power-on) or an earlier stop.
  Stop run_until(ns_t t);
  Stop run_for(ns_t dt) { return run_until(sched().now() + dt); }
  // Ends every firmware context and forgets all events; the board can be powered on again.
  void power_off();
  ns_t now() const { return sched().now(); }

  Scenario& scenario() { return scenario_; }
  // A run of several boots plays its scenario once: this boot starts `origin` into the run's
  // scenario time, and the first `fired` entries in firing order fired in earlier boots. Set
  // before power-on.
  void resume_scenario(ns_t origin, size_t fired);
  ns_t scenario_origin() const { return scenario_origin_; }
  // Entries of the run fired so far (those of earlier boots included).
  size_t scenario_fired() const { return scenario_fired_; }
  // An event failed when it fired: the board stopped on it.
  bool scenario_failed() const { return scenario_failed_; }
  void note_scenario_fired() { ++scenario_fired_; }
  void note_scenario_failed();
  const std::string& console() const { return console_; }
  void clear_console() { console_.clear(); }
  const std::string& log_tap() const { return tap_; }
  // The command line the boot loader hands over: a scenario's "cmdline" entry at time 0, else
  // the configured one.
  std::string boot_cmdline() const;
  unsigned bus_errors() const;

  // Why the firmware asked for the reset that ended this boot.
  ResetCause reset_cause() const { return rct.reset_cause(); }
  // The real-time clock's counter now (what the supervisor saves when a boot ends).
  RtcState rtc_state() const { return pwc.state(); }

  Intc intc;
  Rct rct;
  Vout vout{rct};
  VoutReset vout_reset;
  Timers timers{intc};
  Wdt wdt{intc, rct};
  Uart uart{intc};
  Gpio gpio{intc};
  I2c i2c{intc, gpio};
  Dma dma{intc};
  Udc udc{intc, rct};
  Eth eth{intc, rct};
  // The network behind the cable (made at power-on when the configuration names its folder).
  std::unique_ptr<SlirpNet> net;
  Pwc pwc;
  IrReceiver ir{intc};
  DebugPort dbgport;
  SdHost sd{intc};
  FlashIo flashio{intc};
  CardDetect card_detect{intc};
  Spi spi;
  Pwm0 pwm0;
  ChannelBlock chblk;
  Ov2710 ov2710;
  Vin vin{intc};
  Dsp dsp{intc, vin};
  T20p43 panel;
  Hdmi hdmi;
  // A monitor on the HDMI cable (unplugged until plugged).
  HdmiMonitor monitor{i2c, hdmi};
  Tlv320aic31 codec;
  // The accelerometer on I2C bus 0 and the GPS module on the console UART's receive line.
  Lis3dh gsensor;
  // The video decoder behind the AV-in jack, on I2C bus 0.
  Adv7403 decoder;
  GpsModule gps{uart};
  I2s i2s{rct, codec};
  Inputs inputs{pwc, gpio, intc, ir};
  NandCtrl nand{flashio, gpio, hdmi};
  // The NAND chip on the board (none until one is fitted).
  std::shared_ptr<NandChip> nand_chip;
  void fit_nand(std::shared_ptr<NandChip> chip) {
    nand_chip = std::move(chip);
    nand.attach(nand_chip.get());
  }
  // The CompactFlash interface beside the NAND on the flash I/O pins (its FIFO hands the
  // NAND's transfers on), and the card in its slot (none until one is fitted).
  CfIf cf{flashio, &nand};
  void fit_cf(std::shared_ptr<CfCard> card) { cf.insert(std::move(card)); }

  static Board* current() { return current_; }

  // The video input takes the decoder's picture (a YUV input mode) rather than the sensor's.
  bool vin_from_decoder() const {
    return decoder_setup_ &&
           ov2710.software_resets() + ov2710.pin_resets() == sensor_resets_at_decoder_;
  }

 private:
  bool decoder_setup_ = false;
  unsigned sensor_resets_at_decoder_ = 0;
  uint32_t decoder_frames_ = 0;
  void write_tags();
  void power_up(arch_reset_entry_t entry, bool chip);
  BoardConfig cfg_;
  Scenario scenario_;
  ns_t scenario_origin_ = 0;
  size_t scenario_skip_ = 0;
  size_t scenario_fired_ = 0;
  bool scenario_failed_ = false;
  std::string console_;
  std::string tap_;
  std::FILE* tap_file_ = nullptr;
  bool powered_ = false;
  static Board* current_;
};

}  // namespace sim
