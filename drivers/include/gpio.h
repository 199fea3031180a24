// The GPIO pins of the three banks (pin = bank x 32 + bit; banks at
// GPIO_BANK_BASE). A pin serves its hardware function or is a software input or output. Pin
// interrupts are interrupt lines 32 + pin of the interrupt registration.
#pragma once
#include <cstdint>

inline constexpr uint32_t GPIO_PINS = 96;
inline constexpr uint32_t GPIO_IRQ_BASE = 32;

// Pin functions.
inline constexpr uint32_t GPIO_FUNC_IN = 0;
inline constexpr uint32_t GPIO_FUNC_OUT = 1;
inline constexpr uint32_t GPIO_FUNC_HW = 2;

void gpio_init();
void gpio_config(uint32_t pin, uint32_t func);
void gpio_set(uint32_t pin);
void gpio_clr(uint32_t pin);
void gpio_get(uint32_t pin, uint16_t* level);
void gpio_get_status(uint32_t pin, uint8_t* hw, uint8_t* level);
// The pin count reported to the shell.
uint32_t gpio_get_count();
