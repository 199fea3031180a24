// The ADC (ADC_BASE): four channels of 10 bits (0..1023) converted in one go. Callers read it
// directly; a cyclic sampler converts every rate ms (30 by default), tells up to eight watchers
// when a channel moved by a threshold (through the peripheral event task) and fills the sample
// buffers of registered acquisitions.
#pragma once
#include <cstdint>

#include "kernel.h"
#include "peri_task.h"

inline constexpr unsigned ADC_CHANNELS = 4;
inline constexpr unsigned ADC_WATCHERS = 8;
inline constexpr uint32_t ADC_MAX = 1023;
inline constexpr uint32_t ADC_DEFAULT_RATE_MS = 30;

// A watcher's callback, from the peripheral event task: (mask of the channels that moved, the
// four values).
using adc_watch_cb = peri_adc_cb;

struct adc_watcher {
  adc_watch_cb cb;
  uint32_t threshold[ADC_CHANNELS];  // 0: the channel is not watched
};

// An acquisition, owned by its caller: per channel a ring of 16-bit samples (null buf: the
// channel is not sampled).
struct adc_acq_chan {
  uint16_t* buf;
  uint32_t size;  // in samples
  uint32_t wr;    // the next sample's index
  uint32_t spare;
};
struct adc_acq {
  adc_acq_chan ch[ADC_CHANNELS];
};

struct adc_status {
  uint32_t enabled;
  uint32_t rate;
  uint32_t sampled;   // sampler passes
  uint32_t watchers;
  uint32_t triggers;  // watcher notices handed on
  uint32_t acqs;
  uint32_t served;    // acquisition flags set
};

// Direct reads: each starts a conversion and waits for it. 0, or -1 when the converter did not
// finish (nothing is stored then).
int adc_read_all(uint32_t values[ADC_CHANNELS]);
int adc_read4(uint32_t* v0, uint32_t* v1, uint32_t* v2, uint32_t* v3);
// One channel: its value, or -1 when the converter did not finish.
int adc_read_ch0();
int adc_read_ch1();
int adc_read_ch2();
int adc_read_ch3();
// Channel 0..3 into *value (another channel stores nothing and returns -1).
int adc_read(uint32_t channel, uint32_t* value);

void adc_sampler_init();
void adc_enable();
void adc_disable();
// A new sampler period; 0 disables the sampler.
void adc_set_rate(uint32_t ms);
void adc_add_watcher(const adc_watcher* w);
void adc_del_watcher(const adc_watcher* w);
void adc_add_acq(adc_acq* acq);
// Waits until `threshold` passes have stored a sample since the last signal; the wait's result
// (0 at once for an acquisition that is not registered).
ER adc_wait_acq(adc_acq* acq, uint32_t threshold);
void adc_del_acq(adc_acq* acq);
void adc_get_status(adc_status* out);
