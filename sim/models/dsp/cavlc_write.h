// The DSP model's reading of converted CAVLC access units: the parameter sets and slice header
// copied by the ARM, and the macroblock records with their JPEG-style coefficients, written back
// as an H.264 CAVLC stream (its own writer, apart from the firmware's coders) for libavcodec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::dsp {

// True when the bytes hold the converted form's macroblock block (00 00 00 01 3B).
bool is_converted_form(const uint8_t* p, size_t n);

class CavlcRebuilder {
 public:
  CavlcRebuilder();
  ~CavlcRebuilder();
  struct Unit {
    std::vector<uint8_t> bytes;  // the access unit rebuilt, Annex B
    size_t used;                 // converted bytes it came from
  };
  // Takes the next bytes of the converted stream; every complete unit is rebuilt and appended to
  // *units. Framing or records it cannot read drop what is pending (counted in `used` of the
  // next unit) and count one error each; the errors are returned.
  uint32_t feed(const uint8_t* p, size_t n, std::vector<Unit>* units);
  // Converted bytes dropped since the last unit handed out.
  size_t dropped() const { return dropped_; }
  // What went wrong last (for the board log).
  const std::string& why() const { return why_; }

 private:
  struct State;
  enum class Take { More, Done, Bad };
  Take take_unit(size_t* used, std::vector<uint8_t>* out);
  std::vector<uint8_t> pending_;
  size_t dropped_ = 0;
  State* st_;
  std::string why_;
};

}  // namespace sim::dsp
