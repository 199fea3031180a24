// A polled console on UART 0 for the start-up, before the print service exists.
#pragma once

void early_puts(const char* s);
void early_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
