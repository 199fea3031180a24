/*
 * Feeds ADC inputs from functions of simulated time: apply() evaluates the shapes that are set,
 * and the event repeats it at intervals of step_. start() stops a running cycle first, so a second
 * call does not add another.
 */
#include "sim/adc_wave.h"

namespace sim {

void AdcWave::set(unsigned channel, Shape shape) {
  if (channel < Pwc::ADC_CHANNELS) shape_[channel] = std::move(shape);
}

void AdcWave::apply() {
  const ns_t now = sched().now();
  for (unsigned c = 0; c < Pwc::ADC_CHANNELS; ++c)
    if (shape_[c]) pwc_.set_adc(c, shape_[c](now));
}

void AdcWave::fire(Event* e) {
  auto* w = static_cast<AdcWave*>(e->owner);
  w->apply();
  sched().schedule_in(&w->ev_, w->step_);
}

void AdcWave::start() {
  stop();
  ev_.fire = fire;
  ev_.owner = this;
  apply();
  sched().schedule_in(&ev_, step_);
  running_ = true;
}

void AdcWave::stop() {
  if (running_) sched().cancel(&ev_);
  running_ = false;
}

}  // namespace sim
