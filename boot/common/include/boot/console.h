// The boot programs' console on UART 0 (115200 baud, 8 data bits, no parity, 1 stop bit), polled,
// with number printing, a key wait and line input whose time-outs count the timer interrupts;
// the memory routines, the standard CRC-32, and the boot loader's string routines.
#pragma once
#include <cstddef>
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

inline constexpr uint32_t UART_DATA = UART0_BASE + 0x00, UART_DIV_HI = UART0_BASE + 0x04,
                          UART_LCR = UART0_BASE + 0x0c, UART_LSR = UART0_BASE + 0x14;
inline constexpr uint32_t UART_BAUD = 115200;
// The decimal printer's largest value; above it prints "?".
inline constexpr uint32_t PUTDEC_MAX = 1000000000;

// The divisor for a UART clock: (clock x 10) / (16 x 115200), rounded to the nearest.
uint32_t uart_divisor(uint32_t uart_hz);

void uart_init();
void uart_putc(uint8_t c);
int uart_puts(const char* s);
void uart_puthex32(uint32_t v);
void uart_puthex8(uint32_t v);
void uart_putdec(uint32_t v);

uint32_t uart_rx_ready();
void uart_getc(uint8_t* c);
int uart_trygetc();
void uart_drain_rx();
int uart_wait_key(uint32_t ms);
int uart_getline(char* buf, int size, int seconds);
int uart_getline_raw(char* buf, int size, int seconds);
int uart_read(uint8_t* buf, int count, int seconds);

void* mem_copy(void* dst, const void* src, size_t n);
void mem_zero(void* dst, size_t n);
void mem_fill(void* dst, int value, size_t n);
int mem_compare(const void* a, const void* b, size_t n);
uint32_t crc32(const void* buf, size_t len);
// The table step over more bytes: no inversion before or after (a CRC-32 in pieces starts from
// 0xFFFFFFFF and inverts at the end).
uint32_t crc32_update(uint32_t crc, const void* buf, size_t len);

size_t string_len(const char* s);
int string_cmp(const char* a, const char* b);
int string_ncmp(const char* a, const char* b, size_t n);
void string_ncpy(char* dst, const char* src, size_t n);
void string_lcpy(char* dst, const char* src, size_t n);
int parse_number(const char* text, uint32_t* value);
void join_words(char* dst, size_t size, int count, const char* const* words);

}  // namespace boot
