// UART 0 (UART0_BASE, UART0_IRQ), the console. Received bytes go into a 1024-byte ring and, through
// the peripheral event task, to up to eight receive callbacks. Every operation takes a port
// number; only port 0 exists.
#pragma once
#include <cstdint>

inline constexpr unsigned UART_RX_RING = 1024;
inline constexpr unsigned UART_RX_CALLBACKS = 8;

using uart_rx_cb = void (*)(uint32_t byte);

void uart_init();
void uart_set_baud(int port, uint32_t baud, uint32_t parity, uint32_t data_bits, uint32_t stop_bits);
void uart_set_baud_8n1(int port, uint32_t baud);
void uart_set_baud_7bit(int port, uint32_t baud);
// The divisor for a baud rate at a UART clock, rounded by its last decimal digit.
uint32_t uart_divisor(uint32_t clock, uint32_t baud);
void uart_add_rx_callback(int port, uart_rx_cb cb);
void uart_del_rx_callback(int port, uart_rx_cb cb);
// With `on`, received bytes reach the callbacks only: a device on the line (a GPS module) owns
// it, and the console's readers see nothing of its text.
void uart_rx_callbacks_only(int port, int on);
void uart_putc(int port, uint8_t byte);
void uart_puts(int port, const char* s);
int uart_write_polled(int port, int count, const char* data);
int uart_getc_wait(int port);
// -1 when nothing came within the time-out (ms).
int uart_getc(int port, int tmo_ms);
// A line with echo and editing: returns the count of characters, 1 for Ctrl-C (the buffer then
// holds "\n"), or a byte of 0x80 or more that ended the line.
int uart_gets(int port, char* buf, int size, int echo);
void uart_drain_rx();
