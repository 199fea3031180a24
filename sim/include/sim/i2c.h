// The I2C controller at 0x70003000 (line 19) and the board's two I2C buses, chosen by the
// function of GPIO 87 when a transaction starts (software pin: bus 0, hardware function: bus 1).
//
// Registers: +0x00 enable, +0x04 control (4 start condition sending the data register as the
// address byte, 0 next byte with acknowledge, 1 next read byte without acknowledge, 8 stop
// condition), +0x08 data, +0x10/+0x14 prescaler low/high byte (bus clock = APB / 4 / (prescaler
// + 1)), +0x18 FIFO control (4 FIFO mode, 2 send the filled FIFO and continue, 0x0A send it and
// stop), +0x1c FIFO data (63 bytes). Each step ends with a pulse on line 19 after the bits took
// their time on the bus, except when the addressed device did not acknowledge: then nothing
// answers and the controller stays silent until the next stop.
//
// A 10-bit address goes as the controller's drivers frame it: the address value is the address
// shifted left by one with the read/write bit in bit 0; the first byte is 0xF0 | bits 10..8 of
// the value, the second bits 7..0; a repeated start with the open device's first byte reads.
//
// Every bus keeps a trace of its traffic: "S" a start condition, each byte in hex followed by
// the receiver's "A" (acknowledge) or "N" (no acknowledge), "P" a stop condition.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;
class Gpio;

// A device on an I2C bus, addressed by its 7-bit (or 10-bit) address.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // A start condition addressed this device; false when it does not acknowledge.
  virtual bool start(bool read) = 0;
  // A byte the master writes; false when the device does not acknowledge it.
  virtual bool write(uint8_t byte) = 0;
  // The next byte the master reads; `ack` is the master's acknowledge after it.
  virtual uint8_t read(bool ack) = 0;
  virtual void stop() {}
};

// A scriptable device: a register memory behind a 0-, 1- or 2-byte register index (high byte
// first), auto-incrementing; it can stop acknowledging, and it logs every byte it sees in the
// trace notation ("S W" / "S R" for its start, then the bytes, "P").
class I2cTestDevice : public I2cDevice {
 public:
  explicit I2cTestDevice(unsigned index_bytes = 1, size_t size = 65536)
      : index_bytes_(index_bytes), mem_(size, 0) {}
  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;

  std::vector<uint8_t>& mem() { return mem_; }
  const std::string& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Acknowledge nothing at all (address included).
  void set_present(bool on) { present_ = on; }
  // Acknowledge the next n written bytes, then no more (n < 0: no limit).
  void ack_bytes(int n) { ack_left_ = n; }
  uint32_t index() const { return index_; }

 private:
  void note(const std::string& s);
  unsigned index_bytes_;
  std::vector<uint8_t> mem_;
  std::string log_;
  bool present_ = true, reading_ = false;
  int ack_left_ = -1;
  unsigned index_got_ = 0;
  uint32_t index_ = 0;
};

// An HDMI sink's display data channel: the segment pointer at 0x60 and the EDID at 0xA0 (128-byte
// blocks, two per 256-byte segment). The segment pointer falls back to 0 at every stop.
class EddcSink {
 public:
  std::vector<uint8_t> edid;  // whole blocks
  I2cDevice* segment_device() { return &segment_; }
  I2cDevice* edid_device() { return &memory_; }
  unsigned segment() const { return segment_value_; }

 private:
  struct Segment : I2cDevice {
    EddcSink* sink;
    bool got = false;
    explicit Segment(EddcSink* s) : sink(s) {}
    bool start(bool read) override { got = false; return !read; }
    bool write(uint8_t b) override;
    uint8_t read(bool) override { return 0xff; }
  };
  struct Memory : I2cDevice {
    EddcSink* sink;
    bool reading = false, have_offset = false;
    uint32_t offset = 0;
    explicit Memory(EddcSink* s) : sink(s) {}
    bool start(bool read) override;
    bool write(uint8_t b) override;
    uint8_t read(bool ack) override;
    void stop() override;
  };
  Segment segment_{this};
  Memory memory_{this};
  unsigned segment_value_ = 0;
};

class I2c : public Model {
 public:
  static constexpr uint32_t BASE = IDC_BASE;
  static constexpr unsigned LINE = IDC_IRQ;
  static constexpr unsigned BUS_SELECT_PIN = 87;
  static constexpr unsigned FIFO_SIZE = 63;
  enum : uint32_t {
    ENABLE = 0x00, CONTROL = 0x04, DATA = 0x08, PRESCALE_LO = 0x10, PRESCALE_HI = 0x14,
    FIFO_CTL = 0x18, FIFO_DATA = 0x1c,
  };
  enum : uint32_t { CTL_ACK = 0, CTL_NACK = 1, CTL_START = 4, CTL_STOP = 8 };
  enum : uint32_t { FIFO_MODE = 4, FIFO_SEND = 2, FIFO_SEND_STOP = 0x0a };

  I2c(Intc& intc, Gpio& gpio);
  ~I2c() override;
  const char* name() const override { return "i2c"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  void set_apb_hz(uint64_t hz) { apb_hz_ = hz ? hz : 1; }
  uint16_t prescaler() const { return prescale_; }
  uint64_t bus_hz() const { return apb_hz_ / 4 / (uint64_t{prescale_} + 1); }

  // Plugs a device in at a 7-bit address (or a 10-bit address with `ten_bit`).
  void attach(unsigned bus, unsigned addr, I2cDevice* dev, bool ten_bit = false);
  void detach(unsigned bus, unsigned addr, bool ten_bit = false);
  const std::string& trace(unsigned bus) const { return trace_[bus & 1]; }
  void clear_trace(unsigned bus) { trace_[bus & 1].clear(); }
  unsigned last_bus() const { return bus_; }
  // The byte count of every FIFO load sent, in order.
  const std::vector<unsigned>& fifo_loads() const { return fifo_loads_; }

 private:
  static void fire(Event* e);
  void note(const std::string& s);
  void note_byte(uint8_t b, bool ack);
  // Completes after `bits` bus clocks with the interrupt, unless `silent`.
  void finish(unsigned bits, bool silent);
  void do_start();
  bool send(uint8_t b);
  void do_stop();
  void send_fifo(bool stop);

  Intc& intc_;
  Gpio& gpio_;
  Event ev_;
  uint64_t apb_hz_ = 108000000;
  uint32_t enable_ = 0, data_ = 0, fifo_ctl_ = 0;
  uint16_t prescale_ = 0;
  std::vector<uint8_t> fifo_;
  std::vector<unsigned> fifo_loads_;
  std::map<unsigned, I2cDevice*> devices_[2];
  std::string trace_[2];
  unsigned bus_ = 0;
  // The transaction: open after a start; `dev` null when nobody answered.
  bool open_ = false, reading_ = false, failed_ = false, ten_bit_pending_ = false,
       dev_ten_bit_ = false;
  unsigned ten_bit_high_ = 0;
  I2cDevice* dev_ = nullptr;
};

}  // namespace sim
