/*
 * Simulates an I2C controller with two buses, together with a scriptable test device and the
 * display data channel of an HDMI sink. Register writes start, step and stop a transfer, either
 * one byte at a time through CONTROL or as a batch gathered in the FIFO. The device is called at
 * once, while the interrupt comes after the time the bits would take on the bus. open_, dev_,
 * reading_ and failed_ carry the transfer from one write to the next, and a step without an
 * acknowledge raises no interrupt.
 */
#include "sim/i2c.h"

#include <cstdio>

#include "sim/gpio.h"
#include "sim/intc.h"
#include "sim/log.h"

namespace sim {

namespace {
// This bit lies above all 10-bit addresses, so 7-bit 0x50 and 10-bit 0x50 (key 0x8050) can share a
// map.
constexpr unsigned TEN_BIT_KEY = 0x8000;

std::string hex(uint8_t b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02X", b);
  return s;
}
}  // namespace

// ---- the scriptable test device ----

void I2cTestDevice::note(const std::string& s) {
  if (!log_.empty()) log_ += ' ';
  log_ += s;
}

bool I2cTestDevice::start(bool read) {
  // The attempt is logged before the presence test, so a refused start shows up too.
  note(read ? "S R" : "S W");
  if (!present_) return false;
  reading_ = read;
  if (!read) {
    // Only a write start expects a new index. A read start keeps the current one, so writing an
    // index and then starting a read returns data from there.
    index_got_ = 0;
  }
  return true;
}

bool I2cTestDevice::write(uint8_t b) {
  // A negative ack_left_ means no limit; zero refuses, and a positive value counts down with each
  // accepted byte.
  bool ack = present_ && ack_left_ != 0;
  note(hex(b) + (ack ? " A" : " N"));
  if (!ack) return false;
  if (ack_left_ > 0) --ack_left_;
  if (index_got_ < index_bytes_) {
    // Index bytes come high byte first: 0x01 then 0x20 gives 0x120, which is then wrapped to the
    // memory size.
    index_ = (index_got_ == 0 ? 0 : index_ << 8) | b;
    ++index_got_;
    if (index_got_ == index_bytes_) index_ %= mem_.size();
    return true;
  }
  mem_[index_] = b;
  index_ = (index_ + 1) % mem_.size();
  return true;
}

uint8_t I2cTestDevice::read(bool ack) {
  uint8_t b = mem_[index_];
  index_ = (index_ + 1) % mem_.size();
  note(hex(b) + (ack ? " A" : " N"));
  return b;
}

void I2cTestDevice::stop() { note("P"); }

// ---- the display data channel of an HDMI sink ----

bool EddcSink::Segment::write(uint8_t b) {
  if (got) return false;
  got = true;
  sink->segment_value_ = b;
  return true;
}

bool EddcSink::Memory::start(bool read) {
  reading = read;
  if (!read) have_offset = false;
  return true;
}

bool EddcSink::Memory::write(uint8_t b) {
  // After a write start only the offset byte is accepted; further bytes are refused, so the EDID
  // cannot be written.
  if (have_offset) return false;
  offset = b;
  have_offset = true;
  return true;
}

uint8_t EddcSink::Memory::read(bool) {
  // Segment 1 with offset 0x10 reads byte 272. The offset wraps from 255 to 0 within its segment,
  // and reads past the end of the EDID give 0xff.
  size_t at = size_t{sink->segment_value_} * 256 + (offset & 0xff);
  offset = (offset + 1) & 0xff;
  return at < sink->edid.size() ? sink->edid[at] : 0xff;
}

// The segment lasts only until this stop, so a reader has to set it and then reach the memory by a
// repeated start.
void EddcSink::Memory::stop() { sink->segment_value_ = 0; }

// ---- the controller ----

I2c::I2c(Intc& intc, Gpio& gpio) : intc_(intc), gpio_(gpio) {
  ev_.fire = fire;
  ev_.owner = this;
}

I2c::~I2c() { sched().cancel(&ev_); }

// Attached devices stay attached.
void I2c::reset() {
  sched().cancel(&ev_);
  enable_ = data_ = fifo_ctl_ = 0;
  prescale_ = 0;
  fifo_.clear();
  fifo_loads_.clear();
  trace_[0].clear();
  trace_[1].clear();
  open_ = reading_ = failed_ = ten_bit_pending_ = false;
  dev_ = nullptr;
  bus_ = 0;
}

// The map holds a plain pointer, so a device has to outlive its entry or be detached.
void I2c::attach(unsigned bus, unsigned addr, I2cDevice* dev, bool ten_bit) {
  devices_[bus & 1][ten_bit ? TEN_BIT_KEY | (addr & 0x3ff) : addr & 0x7f] = dev;
}

void I2c::detach(unsigned bus, unsigned addr, bool ten_bit) {
  devices_[bus & 1].erase(ten_bit ? TEN_BIT_KEY | (addr & 0x3ff) : addr & 0x7f);
}

void I2c::note(const std::string& s) {
  std::string& t = trace_[bus_];
  if (!t.empty()) t += ' ';
  t += s;
}

void I2c::note_byte(uint8_t b, bool ack) { note(hex(b) + (ack ? " A" : " N")); }

void I2c::fire(Event* e) {
  auto* self = static_cast<I2c*>(e->owner);
  self->intc_.pulse(LINE);
}

// Replaces any interrupt still pending. At a bus rate of 100 kHz, 10 bits put the pulse 100,000 ns
// ahead.
void I2c::finish(unsigned bits, bool silent) {
  sched().cancel(&ev_);
  if (silent) return;
  sched().schedule_in(&ev_, uint64_t{bits} * NS_PER_S / bus_hz());
}

// A start condition with the address byte in the data register; true when acknowledged.
void I2c::do_start() {
  // The bus is chosen only when none is open, so a repeated start stays on the bus where the
  // transfer began.
  if (!open_) bus_ = gpio_.is_hw_function(BUS_SELECT_PIN) ? 1 : 0;
  note("S");
  uint8_t b = static_cast<uint8_t>(data_);
  bool read = b & 1;
  I2cDevice* dev = nullptr;
  ten_bit_pending_ = false;
  if ((b & 0xf8) == 0xf0) {
    // 10-bit framing: the prefix carries bits 10..8 of the address value (the address shifted
    // left by one, with the read/write bit in bit 0), the second byte bits 7..0. A repeated
    // start with the prefix of the open device turns it round for reading.
    unsigned hi = b & 7;
    // For device address 0x250 the shifted value is 0x4A0, so the prefix is 0xF4 with hi 4, and
    // the second byte is 0xA0.
    if (open_ && dev_ && dev_ten_bit_ && hi == ten_bit_high_) {
      dev = dev_;
      read = true;
      ten_bit_pending_ = false;
    } else {
      ten_bit_high_ = hi;
      read = false;
      for (auto& [key, d] : devices_[bus_])
        if ((key & TEN_BIT_KEY) && ((key & 0x3ff) >> 7) == hi) dev = d;
      // Several devices may share the high bits, so the prefix only shows that one of them exists.
      // send() picks the exact device from the second byte and calls its start then.
      ten_bit_pending_ = dev != nullptr;
    }
  } else {
    auto it = devices_[bus_].find(b >> 1);
    dev = it == devices_[bus_].end() ? nullptr : it->second;
  }
  open_ = true;
  reading_ = read;
  bool ack = dev && (ten_bit_pending_ || dev->start(read));
  note_byte(b, ack);
  dev_ten_bit_ = ack && (b & 0xf8) == 0xf0;
  dev_ = ack ? dev : nullptr;
  failed_ = !ack;
}

bool I2c::send(uint8_t b) {
  // Callers check that dev_ is set. While a 10-bit address is pending, dev_ is the device found by
  // the prefix, and it is replaced here.
  bool ack = false;
  if (ten_bit_pending_) {
    ten_bit_pending_ = false;
    unsigned v = (ten_bit_high_ << 8) | b;
    auto it = devices_[bus_].find(TEN_BIT_KEY | (v >> 1));
    dev_ = it == devices_[bus_].end() ? nullptr : it->second;
    reading_ = v & 1;
    ack = dev_ && dev_->start(reading_);
  } else {
    ack = dev_->write(b);
  }
  note_byte(b, ack);
  if (!ack) failed_ = true;
  return ack;
}

void I2c::do_stop() {
  note("P");
  if (dev_) dev_->stop();
  // Clearing fifo_ctl_ just below also ends FIFO mode, so it has to be selected again for the next
  // batch.
  open_ = reading_ = failed_ = ten_bit_pending_ = dev_ten_bit_ = false;
  dev_ = nullptr;
  fifo_ctl_ = 0;
  fifo_.clear();
}

void I2c::send_fifo(bool stop) {
  std::vector<uint8_t> bytes;
  // The FIFO is emptied even if the transfer has already failed and nothing is sent.
  bytes.swap(fifo_);
  fifo_loads_.push_back(static_cast<unsigned>(bytes.size()));
  unsigned bits = 0;
  bool ok = !failed_;
  for (size_t i = 0; ok && i < bytes.size(); ++i) {
    // On a closed bus the first byte is the address. It costs 10 bits with the start condition and
    // later bytes cost 9: an address, two data bytes and a stop make 10 + 9 + 9 + 1 = 29.
    if (!open_) {
      data_ = bytes[i];
      do_start();
      bits += 10;
      ok = !failed_;
    } else {
      bits += 9;
      ok = dev_ && send(bytes[i]);
    }
  }
  // A missing acknowledge leaves the bus open with failed_ set, so later batches stay silent too
  // until a stop or a new start.
  if (!ok) return finish(0, true);
  if (stop) {
    do_stop();
    ++bits;
  }
  finish(bits, false);
}

uint32_t I2c::read(uint32_t offset, unsigned) {
  switch (offset) {
    case ENABLE: return enable_;
    case DATA: return data_;
    case PRESCALE_LO: return prescale_ & 0xff;
    case PRESCALE_HI: return prescale_ >> 8;
    case FIFO_CTL: return fifo_ctl_;
    default: return 0;
  }
}

void I2c::write(uint32_t offset, uint32_t v, unsigned) {
  switch (offset) {
    case ENABLE:
      enable_ = v & 1;
      // Disabling drops the transfer and its pending interrupt without a stop reaching the device.
      if (!enable_) {
        sched().cancel(&ev_);
        open_ = reading_ = failed_ = ten_bit_pending_ = false;
        dev_ = nullptr;
      }
      break;
    case DATA: data_ = v & 0xff; break;
    case PRESCALE_LO: prescale_ = static_cast<uint16_t>((prescale_ & 0xff00) | (v & 0xff)); break;
    case PRESCALE_HI: prescale_ = static_cast<uint16_t>((prescale_ & 0x00ff) | ((v & 0xff) << 8)); break;
    case FIFO_CTL:
      if (!enable_) break;
      // Only this exact value enters FIFO mode, and doing so discards queued bytes. A send counts
      // only in that mode, and bit 3 asks for a stop after it.
      if (v == FIFO_MODE) {
        fifo_ctl_ = v;
        fifo_.clear();
      } else if ((fifo_ctl_ & FIFO_MODE) && (v & FIFO_SEND)) {
        send_fifo(v & 8);
      }
      break;
    case FIFO_DATA:
      if (fifo_.size() < FIFO_SIZE) fifo_.push_back(static_cast<uint8_t>(v));
      else board_log("i2c: FIFO overflow, byte 0x%02x lost", v & 0xff);
      break;
    case CONTROL:
      if (!enable_) break;
      if (v == CTL_STOP) {
        do_stop();
        finish(1, false);
      } else if (v == CTL_START) {
        do_start();
        finish(10, failed_);
      } else if (fifo_ctl_ & FIFO_MODE) {
        // Byte steps do not apply while the FIFO drives the bus.
      } else if ((v == CTL_ACK || v == CTL_NACK) && open_ && !failed_ && dev_) {
        // The direction was fixed by the start. A read leaves its byte in DATA; a write takes its
        // byte from there.
        if (reading_) {
          data_ = dev_->read(v == CTL_ACK);
          note_byte(static_cast<uint8_t>(data_), v == CTL_ACK);
          finish(9, false);
        } else {
          finish(9, !send(static_cast<uint8_t>(data_)));
        }
      }
      break;
    default: break;
  }
}

}  // namespace sim
