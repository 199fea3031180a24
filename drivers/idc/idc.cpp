/*
 * Drives the IDC bus controller from the caller's task. A transfer takes the controller's
 * semaphore and selects its bus, then sends an address, an optional index and the data as a row of
 * steps; each step writes the registers and sleeps on an event flag until the interrupt handler
 * sets it. A step that gets no interrupt in time ends the transfer with a stop condition and -1.
 * The FIFO write loads a block of bytes instead and waits once per block. idc_init has to run
 * first, because it creates the semaphore and the flag and enables the interrupt.
 */
#include "idc.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "gpio.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"

namespace {

constexpr uint32_t IDC = IDC_BASE;
constexpr uint32_t EN = IDC + 0x00, CTL = IDC + 0x04, DATA = IDC + 0x08, PS_LO = IDC + 0x10,
                   PS_HI = IDC + 0x14, FIFO_CTL = IDC + 0x18, FIFO_DATA = IDC + 0x1c;
constexpr uint32_t CTL_ACK = 0, CTL_LAST = 1, CTL_START = 4, CTL_STOP = 8;
constexpr uint32_t FIFO_MODE = 4, FIFO_SEND = 2, FIFO_SEND_STOP = 0x0a;
constexpr unsigned FIFO_BYTES = 63;
constexpr INTNO IDC_LINE = IDC_IRQ;
constexpr uint32_t BUS_SELECT_PIN = 87;
constexpr TMO STEP_TMO = 1000;
constexpr uint32_t DDC_SEGMENT = 0x60, DDC_EDID = 0xA0;
constexpr uint32_t SENSOR_WRITE = 0x6C, SENSOR_READ = 0x6D;

struct {
  ID sem;
  ID flg;
  uint8_t speed;
} idc;

void idc_isr(VP_INT) {
  iset_flg(idc.flg, 1);
  clear_irq(IDC_LINE, 1);
}

// One transaction under the controller's semaphore, its bus selected.
class Transaction {
 public:
  explicit Transaction(int bus) {
    // Taken before the pin is touched, because a change of the pin during another task's transfer
    // would switch the bus under it. The destructor gives the semaphore back on every return path.
    wai_sem(idc.sem);
    gpio_config(BUS_SELECT_PIN, bus == 1 ? GPIO_FUNC_HW : GPIO_FUNC_OUT);
  }
  ~Transaction() { sig_sem(idc.sem); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
};

bool wait_step() {
  FLGPTN p = 0;
  if (twai_flg(idc.flg, 1, TWF_ORW, &p, STEP_TMO) == E_OK) return true;
  printk("IDC bus failure");
  return false;
}

// One byte step: the byte (when there is one) into the data register, the control word, then the
// controller's interrupt.
bool step(uint32_t control, int byte = -1) {
  if (byte >= 0) writel(DATA, static_cast<uint32_t>(byte) & 0xff);
  writel(CTL, control);
  return wait_step();
}

// The device did not answer: end the transaction with a stop condition.
int abort_transaction() {
  step(CTL_STOP);
  return -1;
}

// A protocol number packs three choices: 6 and up means a 10-bit address, the remainder by 6
// selects 0, 1 or 2 index bytes, and odd numbers carry 16-bit data. So 4 is a short address, two
// index bytes and byte data; 9 is a 10-bit address, one index byte and words.
bool is_ten_bit(int p) { return p >= 6; }
int index_bytes(int p) {
  int q = p % 6;
  return q >= 4 ? 2 : q >= 2 ? 1 : 0;
}
bool word_data(int p) { return p % 2 == 1; }

// The address phase: the address byte (or the two bytes of a 10-bit address) with a start.
bool address(int protocol, uint32_t value) {
  if (!is_ten_bit(protocol)) return step(CTL_START, static_cast<int>(value & 0xff));
  return step(CTL_START, static_cast<int>(0xF0 | ((value >> 8) & 7))) &&
         step(CTL_ACK, static_cast<int>(value & 0xff));
}

bool send_index(int protocol, uint32_t index) {
  switch (index_bytes(protocol)) {
    case 1: return step(CTL_ACK, static_cast<int>(index & 0xff));
    case 2:
      return step(CTL_ACK, static_cast<int>((index >> 8) & 0xff)) &&
             step(CTL_ACK, static_cast<int>(index & 0xff));
    default: return true;
  }
}

bool read_data(int protocol, uint16_t* data, int count) {
  int per = word_data(protocol) ? 2 : 1;
  int total = count * per;
  for (int k = 0; k < total; ++k) {
    // The last byte is asked for with CTL_LAST: on I2C the receiver leaves it unacknowledged,
    // which tells the device to release the line for the stop. Words arrive high byte first, so
    // 0x12 then 0x34 is stored as 0x1234.
    if (!step(k == total - 1 ? CTL_LAST : CTL_ACK)) return false;
    uint8_t b = static_cast<uint8_t>(readl(DATA));
    uint16_t& u = data[k / per];
    if (per == 1) u = b;
    else if (k % 2 == 0) u = static_cast<uint16_t>(b << 8);
    else u = static_cast<uint16_t>(u | b);
  }
  return true;
}

int transfer(bool read, int bus, int protocol, uint32_t slave, uint32_t index, uint16_t* in,
             const uint16_t* out, int count) {
  if (protocol < 0 || protocol > 11 || count < 0 || (count && !(read ? in : out))) return -1;
  Transaction t(bus);
  // A read is given the read address and derives the write address from it: for 0x6D it sends 0x6C
  // and the index, then starts again with 0x6D and reads.
  if (!address(protocol, read ? slave - 1 : slave)) return abort_transaction();
  if (!send_index(protocol, index)) return abort_transaction();
  if (read) {
    uint32_t ra = is_ten_bit(protocol) ? 0xF0 | ((slave >> 8) & 7) : slave & 0xff;
    if (!step(CTL_START, static_cast<int>(ra))) return abort_transaction();
    if (!read_data(protocol, in, count)) return abort_transaction();
  } else {
    for (int i = 0; i < count; ++i) {
      bool ok = word_data(protocol)
                    ? step(CTL_ACK, out[i] >> 8) && step(CTL_ACK, out[i] & 0xff)
                    : step(CTL_ACK, out[i] & 0xff);
      if (!ok) return abort_transaction();
    }
  }
  return step(CTL_STOP) ? 0 : -1;
}

void set_prescaler(uint32_t code) {
  uint32_t p = idc_prescaler(rct_get_apb_freq(), code);
  writel(PS_LO, p & 0xff);
  writel(PS_HI, (p >> 8) & 0xff);
  idc.speed = static_cast<uint8_t>(code);
}

}  // namespace

uint32_t idc_prescaler(uint32_t apb, uint32_t code) {
  uint32_t div = code == IDC_SPEED_100K ? 400000 : code == IDC_SPEED_10K ? 40000 : 1600000;
  // Rounds to the nearest divider, and the register takes it less one: a 60 MHz clock at 100K
  // gives 60000000 / 400000 = 150, so 149. A quotient of zero stays 0 instead of wrapping.
  uint32_t p = (apb + div / 2) / div;
  return p ? (p - 1) & 0xffff : 0;
}

void idc_init() {
  T_CSEM csem{TA_TFIFO, 1, 1};
  idc.sem = acre_sem(&csem);
  T_CFLG cflg{TA_CLR, 0};
  idc.flg = acre_flg(&cflg);
  intc_set_trigger(IDC_LINE, 0);
  request_irq(IDC_LINE, IRQF_MASK_LINE, idc_isr, 0);
  enable_irq(IDC_LINE, idc_isr);
  writel(EN, 0);
  set_prescaler(IDC_SPEED_100K);
  writel(EN, 1);
}

void idc_set_speed(int, uint32_t code) { set_prescaler(code); }

int idc_read(int bus, int protocol, uint32_t slave, uint32_t index, uint16_t* data, int count) {
  return transfer(true, bus, protocol, slave, index, data, nullptr, count);
}

int idc_write(int bus, int protocol, uint32_t slave, uint32_t index, const uint16_t* data, int count) {
  return transfer(false, bus, protocol, slave, index, nullptr, data, count);
}

int idc_read_raw(int bus, int protocol, uint32_t slave, uint16_t* data, int count) {
  if (protocol < 0 || protocol > 11 || count < 0 || (count && !data)) return -1;
  Transaction t(bus);
  // There is no index phase, and slave goes out unchanged, so the caller passes the address with
  // its read bit already set.
  if (!address(protocol, slave)) return abort_transaction();
  if (!read_data(protocol, data, count)) return abort_transaction();
  return step(CTL_STOP) ? 0 : -1;
}

int idc_read_ddc(int bus, uint32_t segment, uint32_t offset, uint8_t* data, int count) {
  if (count < 0 || (count && !data)) return -1;
  Transaction t(bus);
  // Saved under the semaphore, so that no other transfer runs at the temporary 100K. The speed is
  // put back on failure as well, before the semaphore is released.
  uint8_t speed = idc.speed;
  writel(EN, 0);
  set_prescaler(IDC_SPEED_100K);
  writel(EN, 1);
  bool ok = step(CTL_START, DDC_SEGMENT) && step(CTL_ACK, static_cast<int>(segment & 0xff)) &&
            step(CTL_START, DDC_EDID) && step(CTL_ACK, static_cast<int>(offset & 0xff)) &&
            step(CTL_START, DDC_EDID | 1);
  for (int k = 0; ok && k < count; ++k) {
    ok = step(k == count - 1 ? CTL_LAST : CTL_ACK);
    if (ok) data[k] = static_cast<uint8_t>(readl(DATA));
  }
  int r = ok ? (step(CTL_STOP) ? 0 : -1) : abort_transaction();
  writel(EN, 0);
  set_prescaler(speed);
  writel(EN, 1);
  return r;
}

int idc_write_fifo(int bus, int protocol, uint32_t slave, uint32_t index, const uint16_t* data,
                   int count) {
  if (protocol < 0 || protocol > 5 || count <= 0 || !data) return count == 0 ? 0 : -1;
  Transaction t(bus);
  writel(FIFO_CTL, FIFO_MODE);
  unsigned header = 1;
  writel(FIFO_DATA, slave & 0xff);
  if (index_bytes(protocol) == 2) {
    writel(FIFO_DATA, (index >> 8) & 0xff);
    ++header;
  }
  if (index_bytes(protocol) >= 1) {
    writel(FIFO_DATA, index & 0xff);
    ++header;
  }
  unsigned room = FIFO_BYTES - header;
  bool words = word_data(protocol);
  // The first block shares the 63 bytes with the address and index. Protocol 4 uses 3 of them and
  // sends 59 data bytes, so 100 bytes go out as 59 and 41. For words an odd byte of room is
  // dropped so that none is split. Later blocks carry no header and take 62 bytes or 31 words.
  int units = words ? static_cast<int>((room - room % 2) / 2) : static_cast<int>(room - 1);
  int sent = 0;
  while (sent < count) {
    int n = count - sent < units ? count - sent : units;
    for (int i = 0; i < n; ++i) {
      uint16_t u = data[sent + i];
      if (words) writel(FIFO_DATA, u >> 8);
      writel(FIFO_DATA, u & 0xff);
    }
    sent += n;
    writel(CTL, CTL_ACK);
    // The last block's command includes the stop, so the success path has no stop step of its own.
    writel(FIFO_CTL, sent == count ? FIFO_SEND_STOP : FIFO_SEND);
    if (!wait_step()) return abort_transaction();
    writel(CTL, CTL_LAST);
    units = words ? 31 : 62;
  }
  return 0;
}

int idc_sensor_write(uint32_t index, const uint16_t* data, int count, int use_fifo) {
  return use_fifo ? idc_write_fifo(0, 4, SENSOR_WRITE, index, data, count)
                  : idc_write(0, 4, SENSOR_WRITE, index, data, count);
}

int idc_sensor_read(uint32_t index, uint16_t* data) {
  return idc_read(0, 4, SENSOR_READ, index, data, 1);
}
