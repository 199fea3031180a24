// The serial devices "/dev/srl0" and "/dev/srl1" of the device layer, over four board hooks.
#pragma once
#include <cstdint>

inline constexpr uint32_t SRL_BAUD = 19200;
inline constexpr uint32_t SRL_MODE = 0x20;

// 0, or -1 when either registration failed.
int srl_register();
// The channels' device handlers.
int srl0_handler(uintptr_t* req);
int srl1_handler(uintptr_t* req);

// Board serial hooks; empty in this system (they return 0).
using srl_rx_fn = void (*)(int channel);
int srl_hook_open(int channel, uint32_t baud, uint32_t mode);
int srl_hook_read(int channel, int32_t count, void* buf);
int srl_hook_write(int channel, int32_t count, const void* buf);
int srl_hook_set_callback(int channel, srl_rx_fn routine);
