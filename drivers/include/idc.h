// The I2C controller ("IDC", IDC_BASE, IDC_IRQ) and its two buses, chosen by GPIO 87 before
// each transaction. Transactions go byte by byte (or through the 63-byte FIFO for long writes),
// each step waiting for the controller's interrupt for up to one second. Protocols 0..11 fix the
// address width (7-bit for 0..5, 10-bit for 6..11), the register index (none, 8-bit, 16-bit) and
// the data unit (byte or 16-bit word); data buffers hold one unit per 16-bit element.
//
// The slave value is the address byte with its read/write bit (the read address for a read);
// for 10-bit addressing bits 10..9 hold address bits 9..8, bit 8 the read/write bit and bits 7..0
// address bits 7..0.
//
// A step that times out (the device did not acknowledge or nothing answered) prints "IDC bus
// failure", ends the transaction with a stop condition and makes the operation return -1.
#pragma once
#include <cstdint>

// Speed codes.
inline constexpr uint32_t IDC_SPEED_100K = 1;
inline constexpr uint32_t IDC_SPEED_10K = 2;
inline constexpr uint32_t IDC_SPEED_400K = 3;

void idc_init();
void idc_set_speed(int controller, uint32_t code);
// The prescaler a speed code gives at an APB clock.
uint32_t idc_prescaler(uint32_t apb_hz, uint32_t code);
int idc_read(int bus, int protocol, uint32_t slave, uint32_t index, uint16_t* data, int count);
int idc_write(int bus, int protocol, uint32_t slave, uint32_t index, const uint16_t* data, int count);
int idc_read_raw(int bus, int protocol, uint32_t slave, uint16_t* data, int count);
// Enhanced display data channel: segment pointer 0x60, EDID at 0xA0, always at 100 kHz.
int idc_read_ddc(int bus, uint32_t segment, uint32_t offset, uint8_t* data, int count);
int idc_write_fifo(int bus, int protocol, uint32_t slave, uint32_t index, const uint16_t* data, int count);

// The image sensor's register access: bus 0, protocol 4 (16-bit index, byte data).
int idc_sensor_write(uint32_t index, const uint16_t* data, int count, int use_fifo);
int idc_sensor_read(uint32_t index, uint16_t* data);
