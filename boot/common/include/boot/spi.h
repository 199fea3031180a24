// The boot programs' polled SPI master (eight devices, each behind its own chip-select pin) and
// the NOR flash interface of a board that has no NOR flash.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

namespace spi {
inline constexpr uint32_t CTRL0 = SPI_BASE + 0x00, CTRL1 = SPI_BASE + 0x04,
                          ENABLE = SPI_BASE + 0x08, MW_CTRL = SPI_BASE + 0x0c,
                          SLAVE_SEL = SPI_BASE + 0x10, BAUD = SPI_BASE + 0x14,
                          TX_THRESH = SPI_BASE + 0x18, RX_THRESH = SPI_BASE + 0x1c,
                          RX_LEVEL = SPI_BASE + 0x24, STATUS = SPI_BASE + 0x28,
                          INT_MASK = SPI_BASE + 0x2c, INT_STATUS = SPI_BASE + 0x30,
                          INT_CLEAR = SPI_BASE + 0x48, DATA = SPI_BASE + 0x60;
inline constexpr uint32_t SR_BUSY = 1, SR_TX_NOT_FULL = 2, SR_TX_EMPTY = 4, SR_RX_NOT_EMPTY = 8;
inline constexpr uint32_t FIFO = 16, IDS = 8, MAX_MODE = 8;
inline constexpr uint32_t BUSY_POLLS = 1000000, IDLE_POLLS = 32767;
// The pin-function register of GPIO bank 2, where some chip selects need a bit of their own.
inline constexpr uint32_t PIN_FUNCTION = GPIO2_BASE + 0x18;
inline constexpr uint8_t CS_PIN[IDS] = {5, 6, 48, 49, 77, 78, 79, 80};
}  // namespace spi

enum spi_format : uint8_t { SPI_MOTOROLA = 0, SPI_TI_SSP = 1, SPI_MICROWIRE = 2 };

struct spi_cfg {
  uint8_t mode;
  uint8_t polarity, phase;
  uint8_t format;
  uint8_t data_size, ctrl_size;
  uint16_t divider;
  uint8_t mw_handshake, mw_direction, mw_sequential;
};

void spi_init();
void spi_config(uint8_t id, uint8_t mode, uint8_t frame_sizes, uint32_t speed_hz);
int spi_write(uint8_t id, const uint16_t* frames, uint16_t count);
int spi_read(uint8_t id, uint16_t* frames, uint16_t count);
int spi_write_read(uint8_t id, const uint16_t* out, uint8_t* in, uint16_t count_out,
                   uint16_t count_in);
int spi_transfer(uint8_t id, const uint16_t* out, uint16_t* in, uint16_t count_out,
                 uint16_t count_in);
// The record of an id (for its users' checks); null above 7.
const spi_cfg* spi_record(uint8_t id);

// NOR flash: nothing to program on this board.
int nor_init();
int nor_erase(uint32_t block);
int nor_program(uint32_t addr, const void* data, uint32_t len);
int nor_read(uint32_t addr, void* data, uint32_t len);
int nor_get_info(uint32_t* size);
void nor_reset();

}  // namespace boot
