// The DSP model's view of the memory it shares with the ARM: the command area it reads once
// per frame, the bits and descriptor FIFOs it fills with encoded frames, and the decode FIFOs it
// reads. Addresses are DSP addresses (the ARM address with the top four bits cleared); the model
// knows only what commands and shared areas tell it.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::dsp {

inline constexpr uint32_t DSP_ADDR_MASK = 0x0fffffffu;
inline constexpr uint32_t CMD_SIZE = 128;
inline constexpr uint32_t CMD_MAX = 31;

using Cmd = std::array<uint8_t, CMD_SIZE>;
uint32_t cmd_code(const Cmd& c);

// Host view of a DSP address range; stops the program outside DRAM.
uint8_t* dsp_mem(uint32_t dsp_addr, uint32_t len);

// Reads the command area at the start of each DSP frame.
class CmdAreaReader {
 public:
  explicit CmdAreaReader(uint32_t area);
  // When the delivery counter moved since the last read, appends the batch's commands to `out`
  // (each command handed over once) and returns true.
  bool read(std::vector<Cmd>* out);
  uint32_t batches() const { return batches_; }
  // Deliveries that came and went unread (the counter moved by more than one).
  uint32_t missed() const { return missed_; }
  // Batches that claimed more than 31 commands; only 31 are taken.
  uint32_t oversized() const { return oversized_; }

 private:
  uint32_t area_;
  uint32_t last_counter_;
  uint32_t batches_ = 0, missed_ = 0, oversized_ = 0;
};

// One frame descriptor as the DSP writes it.
struct Desc {
  uint32_t frame_num;
  uint32_t aux;
  uint32_t start;  // DSP address
  uint32_t size_flags;
};
static_assert(sizeof(Desc) == 16);

// Writes encoded frames into a bits FIFO [bits_base, bits_limit] and their descriptors, in
// order, into an info FIFO [info_base, info_limit]; both wrap at their limit. The reader is not
// waited for: the DSP cannot see it.
class FifoWriter {
 public:
  FifoWriter(uint32_t bits_base, uint32_t bits_limit, uint32_t info_base, uint32_t info_limit);
  // Returns the DSP address of the frame's first byte.
  uint32_t write_frame(std::span<const uint8_t> data, uint32_t frame_num, uint32_t aux,
                       uint8_t flags);
  // The end-of-stream descriptor.
  void write_eos(uint32_t aux);
  uint32_t bits_next() const { return bits_next_; }
  uint32_t capacity() const { return bits_limit_ - bits_base_ + 1; }
  uint32_t frames() const { return frames_; }

 private:
  void put_desc(const Desc& d);
  uint32_t bits_base_, bits_limit_, info_base_, info_limit_;
  uint32_t bits_next_, info_next_;
  uint32_t frames_ = 0;
};

// Failure injection for every FIFO writer: end-of-stream descriptors are not written.
void fifo_fail_omit_eos(bool on);

// The bytes of a FIFO [base, limit] from `from` up to, not including, `to`, wrapping at the
// limit.
std::vector<uint8_t> read_fifo(uint32_t base, uint32_t limit, uint32_t from, uint32_t to);

}  // namespace sim::dsp
