// The software watchdog: a cyclic check that reloads the hardware watchdog only while every
// registered dog has shown a sign of life within its limit. A silent dog lets the hardware
// watchdog expire and reset the system.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr int SWDOG_DOGS = 10;
inline constexpr uint32_t SWDOG_MIN_MS = 10;

using swdog_bark_fn = void (*)(VP_INT arg);

struct swdog_dog {
  uint32_t in_use;
  uint32_t enabled;
  uint32_t barks;  // signs of life
  uint32_t ms;     // limit
  uint32_t ticks;  // ms since the last sign of life
  swdog_bark_fn bark;  // called when the dog falls silent
  VP_INT arg;
};

// What the shell's watchdog command shows: the record from the enabled flag on.
struct swdog_stat {
  uint32_t enabled;
  uint32_t ms;       // time-out
  uint32_t wdtsets;  // hardware-watchdog reloads
  swdog_dog dogs[SWDOG_DOGS];
};

// Clears the record; the time-out becomes 10 ms. The watchdog is not started.
void swdog_init();
// Values below 10 become 10.
void swdog_set_timeout(uint32_t ms);
// 1 starts the check (every time-out / 2) and the hardware watchdog; 0 stops both.
void swdog_enable(int on);
// A dog number 0 to 9, not yet enabled; -1 when all are in use.
int swdog_register(uint32_t ms);
// 0, or -1 for a dog number out of range.
int swdog_dog_enable(int dog, int value);
int swdog_release(int dog);
int swdog_set_bark(int dog, swdog_bark_fn fn, VP_INT arg);
int swdog_clear_bark(int dog);
// A sign of life, from a task or a handler; ignored for a dog number out of range.
void swdog_feed(int dog);
void swdog_get_stat(swdog_stat* out);
