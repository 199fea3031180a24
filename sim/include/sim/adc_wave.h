// A scripted waveform on the ADC's inputs: per channel a function of simulated time, applied to
// the converter's input levels every `step` of simulated time from start() until stop() (or the
// object's end). A channel without a function keeps the level it has.
#pragma once
#include <functional>

#include "sim/pwc.h"
#include "sim/sched.h"

namespace sim {

class AdcWave {
 public:
  using Shape = std::function<uint32_t(ns_t now)>;
  explicit AdcWave(Pwc& pwc, ns_t step = NS_PER_MS) : pwc_(pwc), step_(step ? step : 1) {}
  ~AdcWave() { stop(); }
  AdcWave(const AdcWave&) = delete;
  AdcWave& operator=(const AdcWave&) = delete;

  void set(unsigned channel, Shape shape);
  // Applies the levels now and then every step.
  void start();
  void stop();

 private:
  static void fire(Event* e);
  void apply();
  Pwc& pwc_;
  ns_t step_;
  Shape shape_[Pwc::ADC_CHANNELS];
  Event ev_;
  bool running_ = false;
};

}  // namespace sim
