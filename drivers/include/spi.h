// The SPI master (SPI_BASE) with eight chip selects. Each slave keeps its own settings (mode,
// frame sizes, clock divider); a transfer programs the controller for its slave, fills the
// transmit FIFO (16 frames of 16 bits) and feeds the rest under the CPU lock, so that an
// interrupt cannot starve the FIFO in the middle of a frame sequence.
#pragma once
#include <cstdint>

inline constexpr unsigned SPI_SLAVES = 8;
inline constexpr unsigned SPI_FIFO_DEPTH = 16;
// The idle poll's bound: a controller still busy after this many polls hangs the system.
inline constexpr uint32_t SPI_HANG_POLLS = 1u << 28;
// A baud rate that keeps the slave's current clock divider.
inline constexpr uint32_t SPI_BAUD_KEEP = 0xFFFFFFFFu;

// Transfer modes of the frame control register.
inline constexpr uint32_t SPI_TMOD_TXRX = 0, SPI_TMOD_TX = 1, SPI_TMOD_RX = 2, SPI_TMOD_EEPROM = 3;

struct spi_slave_cfg {
  uint8_t mode;        // 0..3 Motorola SPI (bit 1 phase, bit 0 polarity), 4 TI SSP, 5..8 Microwire
  uint8_t cpha, cpol;
  uint8_t frf;         // frame format: 0 Motorola, 1 TI, 2 Microwire
  uint8_t dfs, cfs;    // data and control frame sizes (the size argument's low and high nibbles)
  uint16_t baudr;      // clock divider, even
  uint8_t mw_mode, mw_dir;
};

void spi_init();
// Returns 0, or -1 for a controller or slave that is not there or a baud rate of 0.
int spi_config(uint32_t controller, uint32_t slave, uint32_t mode, uint32_t frame_size,
               uint32_t baud);
int spi_write(uint32_t controller, const uint16_t* data, uint32_t count, uint32_t slave);
int spi_read(uint32_t controller, uint32_t slave, uint16_t* data, uint32_t count);
// The divider a baud rate gives at an SPI clock: clock / baud + 1, rounded down to even, at most
// 0xFFFE.
uint16_t spi_divider(uint32_t spi_hz, uint32_t baud);
// A copy of a slave's kept settings (for tests and the shell).
int spi_get_slave_cfg(uint32_t controller, uint32_t slave, spi_slave_cfg* out);
