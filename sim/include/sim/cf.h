// The CompactFlash card on the flash I/O block's CF interface (True IDE mode), and the interface.
//
// The card: 512-byte sectors in a card image (a host file, or memory), its IDENTIFY DEVICE words
// (a CompactFlash general configuration, LBA and DMA capabilities, the PIO, multiword and Ultra
// DMA modes it offers, words 60-61 the sectors) and the transfer mode SET FEATURES chose.
//
// The interface lives in the flash I/O register file (offsets from 0x60001000):
//   +0x200 control; +0x204 start: 0x100 | a command (0xEC IDENTIFY, 0xEF SET FEATURES, 0x20 READ
//          SECTORS, 0x30 WRITE SECTORS) runs the task file's command, 0x21 the completion phase;
//   +0x210, +0x214 timing (the cycle and active clocks of the mode, and the mode code);
//   +0x24C status: bit 0 done (a write of 0x30 clears it), bit 31 a card is present;
//   +0x284 features, +0x288 sector count (0: 256), +0x28C-+0x294 LBA bits 0-23, +0x298
//          device/head (LBA bits 24-27 in its low nibble), +0x29C command;
//   +0x2C4 error: non-zero after a failed command, until the next command.
// Data moves through the flash FIFO at 0x60000000 while the pin route (+0x080 bits 28-29) is 2:
// a write of +0x080 with bit 31 and that route starts the FIFO's side for its byte count; bit 31
// reads back set until the count has moved, when +0x08C gets bit 24. The FIFO endpoint the DMA
// engine sees at that address is this model, which hands every transfer on another route to the
// NAND controller.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/dma_endpoint.h"
#include "sim/sched.h"

namespace sim {

class FlashIo;

// The transfer modes a card offers: word 64's PIO bits (bit 0 PIO3, bit 1 PIO4), word 63's
// multiword DMA bits, word 88's Ultra DMA bits, and whether DMA is offered at all (word 49).
struct CfModes {
  uint16_t pio = 0x0003, mdma = 0x0007, udma = 0x001f;
  bool dma = true;
};

class CfCard {
 public:
  using Modes = CfModes;
  // A card of `sectors` sectors; its image in `path` (kept there; "" for memory only).
  static std::unique_ptr<CfCard> open(uint32_t sectors, const std::string& path, Modes m = {});
  ~CfCard();
  uint32_t sectors() const { return sectors_; }
  std::array<uint16_t, 256> identify() const;
  bool read(uint32_t lba, uint32_t count, uint8_t* out) const;
  bool write(uint32_t lba, uint32_t count, const uint8_t* in);
  // The last SET FEATURES transfer-mode value (0xFF before any).
  uint8_t mode() const { return mode_; }
  void set_mode(uint8_t m) { mode_ = m; }

 private:
  CfCard() = default;
  uint32_t sectors_ = 0;
  Modes modes_;
  std::vector<uint8_t> mem_;
  int fd_ = -1;
  uint8_t mode_ = 0xff;
};

class CfIf : public DmaEndpoint {
 public:
  static constexpr uint32_t CTRL = 0x200, START = 0x204, TIMING0 = 0x210, TIMING1 = 0x214,
                            STATUS = 0x24c, FEATURES = 0x284, COUNT = 0x288, LBA0 = 0x28c,
                            LBA1 = 0x290, LBA2 = 0x294, DEVICE = 0x298, COMMAND = 0x29c,
                            ERROR = 0x2c4;
  static constexpr uint32_t ST_DONE = 1u << 0, ST_PRESENT = 1u << 31;
  static constexpr unsigned ROUTE_CF = 2;
  static constexpr ns_t T_CMD = 20 * NS_PER_US;

  CfIf(FlashIo& fio, DmaEndpoint* nand_fifo);
  ~CfIf() override;
  void reset();
  void insert(std::shared_ptr<CfCard> card);
  CfCard* card() const { return card_.get(); }
  uint64_t commands() const { return commands_; }

  // The flash FIFO.
  bool pull(uint8_t* dst, uint32_t n) override;
  bool push(const uint8_t* src, uint32_t n) override;
  bool ready() const override;
  bool ready_for(uint32_t n) const override;
  uint64_t ready_in(uint32_t n) const override;

 private:
  void on_write(uint32_t offset, uint32_t value);
  void start(uint32_t value);
  void finish_command(bool ok);
  bool routed() const;
  void fifo_moved();
  static void fire(Event* e);

  FlashIo& fio_;
  DmaEndpoint* nand_;
  std::shared_ptr<CfCard> card_;
  Event ev_;
  // The data phase: the bytes to hand out (reads) or taken in (writes), and how far it got.
  std::vector<uint8_t> data_;
  uint32_t done_ = 0, lba_ = 0, count_ = 0;
  bool writing_ = false, failed_ = false;
  uint32_t fifo_left_ = 0;  // the FIFO side's bytes still to move
  uint64_t commands_ = 0;
};

}  // namespace sim
