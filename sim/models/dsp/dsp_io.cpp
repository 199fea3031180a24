// The DSP model's command-area reader and FIFO writer and reader.
#include "sim/dsp_io.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "sim/dram_model.h"

namespace sim::dsp {

namespace {

// The copy through memcpy lets the address have any alignment; the value is taken in the host's
// byte order.
uint32_t get32(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, dsp_mem(addr, 4), 4);
  return v;
}

}  // namespace

// The sum is made in 64 bits, so a large len cannot wrap past the check. A range outside DRAM
// aborts the process, so callers need no null check.
uint8_t* dsp_mem(uint32_t dsp_addr, uint32_t len) {
  const uint32_t a = dsp_addr & DSP_ADDR_MASK;
  if (uint64_t{a} + len > DRAM_SIZE) {
    std::fprintf(stderr, "dsp model: access 0x%08x+%u outside DRAM\n", a, len);
    std::abort();
  }
  return dram_base() + a;
}

uint32_t cmd_code(const Cmd& c) {
  uint32_t v;
  std::memcpy(&v, c.data(), 4);
  return v;
}

// The counter found here counts as already seen: only a later change makes read() return a batch.
// area_ must be initialised before last_counter_, which is read through it.
CmdAreaReader::CmdAreaReader(uint32_t area) : area_(area & DSP_ADDR_MASK), last_counter_(get32(area_)) {}

bool CmdAreaReader::read(std::vector<Cmd>* out) {
  const uint32_t counter = get32(area_);
  if (counter == last_counter_) return false;
  // Going from 5 to 8 adds 2 missed batches; unsigned arithmetic keeps this right when the counter
  // wraps to 0.
  missed_ += counter - last_counter_ - 1;
  last_counter_ = counter;
  ++batches_;
  uint32_t n = get32(area_ + 4);
  if (n > CMD_MAX) {
    ++oversized_;
    n = CMD_MAX;
  }
  const uint8_t* p = dsp_mem(area_ + 8, n * CMD_SIZE);
  for (uint32_t i = 0; i < n; ++i) {
    Cmd c;
    std::memcpy(c.data(), p + i * CMD_SIZE, CMD_SIZE);
    // With a null out the batch is still consumed and counted.
    if (out) out->push_back(c);
  }
  return true;
}

FifoWriter::FifoWriter(uint32_t bits_base, uint32_t bits_limit, uint32_t info_base,
                       uint32_t info_limit)
    : bits_base_(bits_base & DSP_ADDR_MASK),
      bits_limit_(bits_limit & DSP_ADDR_MASK),
      info_base_(info_base & DSP_ADDR_MASK),
      info_limit_(info_limit & DSP_ADDR_MASK),
      bits_next_(bits_base_),
      info_next_(info_base_) {}

// The data must not exceed the ring's size, since the wrapped part is copied without a second
// wrap.
uint32_t FifoWriter::write_frame(std::span<const uint8_t> data, uint32_t frame_num, uint32_t aux,
                                 uint8_t flags) {
  const uint32_t start = bits_next_;
  const uint32_t len = static_cast<uint32_t>(data.size());
  const uint32_t room = bits_limit_ - start + 1;
  const uint32_t first = len < room ? len : room;
  std::memcpy(dsp_mem(start, first), data.data(), first);
  if (len > first) std::memcpy(dsp_mem(bits_base_, len - first), data.data() + first, len - first);
  // With a ring of 0x1000 to 0x1fff, start 0x1f00 and len 0x180, room is 0x100 and the next start
  // 0x1080. A frame that exactly fills the room moves it to the base.
  bits_next_ = len < room ? start + len : bits_base_ + (len - first);
  put_desc(Desc{frame_num, aux, start, (len << 8) | flags});
  ++frames_;
  return start;
}

namespace {
std::atomic<bool> omit_eos{false};
}  // namespace

// The switch is shared by all writers in the process.
void fifo_fail_omit_eos(bool on) { omit_eos = on; }

void FifoWriter::write_eos(uint32_t aux) {
  if (omit_eos) return;
  put_desc(Desc{0xffffffffu, aux, bits_next_, 0xffffffu << 8});
}

void FifoWriter::put_desc(const Desc& d) {
  std::memcpy(dsp_mem(info_next_, sizeof d), &d, sizeof d);
  info_next_ += sizeof d;
  // The limit is the last usable byte; a descriptor is never split across the wrap.
  if (info_next_ + sizeof d - 1 > info_limit_) info_next_ = info_base_;
}

// Here `to` is exclusive and `limit` inclusive. Equal positions read as empty, so a completely
// full ring cannot be told apart.
std::vector<uint8_t> read_fifo(uint32_t base, uint32_t limit, uint32_t from, uint32_t to) {
  base &= DSP_ADDR_MASK;
  limit &= DSP_ADDR_MASK;
  from &= DSP_ADDR_MASK;
  to &= DSP_ADDR_MASK;
  std::vector<uint8_t> out;
  if (from == to) return out;
  if (from < to) {
    const uint8_t* p = dsp_mem(from, to - from);
    out.assign(p, p + (to - from));
    return out;
  }
  const uint8_t* tail = dsp_mem(from, limit - from + 1);
  out.assign(tail, tail + (limit - from + 1));
  const uint8_t* head = dsp_mem(base, to - base);
  out.insert(out.end(), head, head + (to - base));
  return out;
}

}  // namespace sim::dsp
