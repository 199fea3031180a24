// A GPS module of the UP500 kind on UART 0's receive line. It plays an NMEA log: the sentences
// are grouped into one burst per second (a new burst begins where the UTC time of $GPRMC or
// $GPGGA changes), and each second's burst goes out byte by byte at the line's programmed rate
// (10 bit times a byte: about 1 ms at 9600 baud). Playback follows virtual time: the burst of
// second n of the log starts n seconds after the log began, whether the module talks or not.
//
// Faults: the next n sentences garbled in turn (a wrong checksum, a line cut short, a line longer
// than the receiver's buffer), and the module falling silent and talking again.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/sched.h"

namespace sim {

class Uart;

class GpsModule {
 public:
  explicit GpsModule(Uart& uart) : uart_(uart) {}
  void reset();
  // Loads an NMEA log and starts playing it now; false with the reason when it cannot be used.
  bool play(const std::string& file, std::string* why);
  // Sentence bursts from text (tests).
  void play_text(const std::string& text);
  void set_on(bool on) { on_ = on; }
  bool on() const { return on_; }
  void garble(unsigned n) { garble_ += n; }
  bool attached() const { return !bursts_.empty(); }
  // The line's baud rate (9600 unless the board says otherwise).
  std::function<uint32_t()> baud;
  // The bursts of the log, one string of CR LF terminated sentences each.
  const std::vector<std::string>& bursts() const { return bursts_; }

  static std::vector<std::string> split_bursts(const std::string& text);

 private:
  static void fire_burst(Event* e);
  static void fire_byte(Event* e);
  void sched_next(uint32_t rate);
  void start_burst();
  std::string mangle(const std::string& sentence);
  Uart& uart_;
  std::vector<std::string> bursts_;
  size_t next_burst_ = 0;
  ns_t started_ = 0;
  std::string sending_;
  size_t pos_ = 0;
  bool on_ = true;
  unsigned garble_ = 0, garble_kind_ = 0;
  Event burst_ev_{fire_burst, this};
  Event byte_ev_{fire_byte, this};
};

}  // namespace sim
