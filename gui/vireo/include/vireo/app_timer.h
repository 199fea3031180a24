// The application timers: eight fixed-period timers over the HMI timer slots, each carrying up
// to eight callbacks that the message loop runs in the application task.
#pragma once
#include <array>
#include <cstdint>

inline constexpr int APP_TIMERS = 8;
inline constexpr int APP_TIMER_CALLBACKS = 8;

// Reasons handed to a callback.
inline constexpr int32_t APP_TIMER_TICK = 1;
inline constexpr int32_t APP_TIMER_REMOVED = 2;

// Timer numbers by period (timer 7 has none).
inline constexpr uint32_t TIMER_10S = 0;
inline constexpr uint32_t TIMER_1HZ = 1;
inline constexpr uint32_t TIMER_2HZ = 2;
inline constexpr uint32_t TIMER_4HZ = 3;
inline constexpr uint32_t TIMER_10HZ = 4;
inline constexpr uint32_t TIMER_5S = 5;
inline constexpr uint32_t TIMER_30S = 6;

using app_timer_cb = void (*)(int32_t reason);

struct app_timer_t {
  int32_t count;
  int32_t period;  // ms
  std::array<app_timer_cb, APP_TIMER_CALLBACKS> callbacks;
};

int app_timer_init();
// -1 for a bad timer or a null callback; 0 otherwise (also when already present or full).
int app_timer_register(uint32_t timer, app_timer_cb cb);
// -1 for a bad timer, a null callback or a timer without callbacks; 0 otherwise.
int app_timer_unregister(uint32_t timer, app_timer_cb cb);
// Runs the callbacks of one timer with APP_TIMER_TICK; -1 for a bad or empty timer.
int app_timer_handler(uint32_t timer);
// Empties timers 1 to 7; timer 0 keeps its callbacks.
int app_timer_reset_all();
// The record of one timer (diagnostics and tests).
const app_timer_t& app_timer_get(uint32_t timer);
