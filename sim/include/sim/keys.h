// The board's user inputs apart from the remote: the ten keys, the AV jack and the USB cable.
//
// The keys: the power key pulls GPIO 38 high while pressed; the other nine sit on resistor
// ladders that put a level on ADC channel 0 (SET, R, L, DOWN, UP) or 2 (MODE, PLY_KEY, DEL, REC);
// a channel with no key pressed reads 1023. Two keys of one ladder pressed together give the
// level of the one pressed last. The AV jack pulls GPIO 41 low while a plug is in; the USB
// cable's supply sets bit 0 of the interrupt controller's +0x08 and pulls GPIO 53 low.
//
// Scenario events:
//   <time> key <name> [<duration>|down|up]   a key pressed for a time (200ms by default), held
//                                             down, or let go; names as the key table's
//                                             (Pwr, SET, R, L, MODE, PLY_KEY, DOWN, UP, DEL, REC)
//   <time> adc <channel> <level>             a level (0..1023) on an ADC channel
//   <time> ir <nec|aeha|sirc|rc5> <code> [repeat <n>]   a remote's frame, then n repeat frames
//                                             (NEC's repeat frame, the whole frame for the others)
//                                             at the format's period
//   <time> av-jack in|out
//   <time> usb-cable in|out
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sched.h"

namespace sim {

class Gpio;
class Intc;
class IrReceiver;
class Pwc;

class Inputs {
 public:
  struct Key {
    const char* name;
    int adc_channel;  // -1: the key is a GPIO pin
    uint32_t level;   // the ADC level, or the pin
  };
  static constexpr ns_t DEFAULT_PRESS = 200 * NS_PER_MS;
  static constexpr unsigned POWER_KEY_PIN = 38, AV_JACK_PIN = 41, USB_DETECT_PIN = 53;

  Inputs(Pwc& pwc, Gpio& gpio, Intc& intc, IrReceiver& ir);
  ~Inputs();
  // Power-on: every key up, the jack and the cable out, nothing scheduled.
  void reset();

  static const Key* key(const std::string& name);
  void press(const Key& k);
  void release(const Key& k);
  // Pressed now, let go after `hold`.
  void press_for(const Key& k, ns_t hold);
  void av_jack(bool in);
  void usb_cable(bool in);
  bool usb_cable_in() const { return usb_in_; }
  // A remote's frame and n repeats of it (NEC: its repeat frame).
  void remote(unsigned protocol, uint32_t code, unsigned repeats = 0);

  // Scenario arguments: "" or why they are wrong.
  static std::string check_key(const std::string& args);
  static std::string check_adc(const std::string& args);
  static std::string check_ir(const std::string& args);
  static std::string check_plug(const std::string& args);

 private:
  struct Release {
    Event ev;
    Inputs* self;
    const Key* key;
  };
  static void fire_release(Event* e);
  Pwc& pwc_;
  Gpio& gpio_;
  Intc& intc_;
  IrReceiver& ir_;
  bool usb_in_ = false;
  std::vector<std::unique_ptr<Release>> pending_;
};

}  // namespace sim
