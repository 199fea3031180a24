// The bit-stream file-access class (see usb/bitstream.h). One task polls the PC: each 32-byte
// command block is answered with a status block that names the device's pending request, then
// that request's data moves and the waiting usbfile_ caller is released with its result.
#include "usb/bitstream.h"

#include <algorithm>
#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "sysmem.h"
#include "system.h"
#include "tuning_set.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

// Lets device code use files on the PC although the PC starts every exchange. A usbfile_ call puts
// its arguments in the shared state `s` through `request` and sleeps on the flag for its kind. On
// the next command block the task turns the pending request into a status block, runs
// `data_phase`, leaves the results in `s` and sets the flag. There is one request slot, so a
// second request must wait until the first has finished.
constexpr uint32_t DMCU = 0x55434D44, PSRU = 0x55525350;
constexpr uint32_t CMD_POLL = 0x1000F, CMD_PARAMS = 0x1000, CMD_REBOOT = 0x2000, CMD_SET_KEY = 0x3000,
                   CMD_F000 = 0xF000;
constexpr uint32_t MSG_PARAMS = 0x00040001, MSG_SET_KEY = 0x00040002;
constexpr PRI TSK_PRI = 7;
constexpr size_t TSK_STACK = 0x400;
constexpr uint8_t PIPE_OUT = 2, PIPE_IN = 3;
constexpr uint32_t NAME_BYTES = 16, NAME_MAX = 127;
// A data phase the PC leaves unserved this long fails: the caller is not held for ever.
constexpr uint32_t DATA_TIMEOUT_MS = 5000;

// Pending requests and the data phases that follow their status blocks.
enum : uint32_t { NONE = 0, OPEN = 1, WRITE = 2, READ = 3, CLOSE = 4, SIZE = 5, SEEK = 6, READ_EX = 7 };
// Codes for `data_phase` and `flag_of`; they differ from the request kinds for reads and writes.
// The value 0 stands for no data phase.
enum : uint32_t {
  PH_OPEN = 1,
  PH_WRITE = 0x4002,
  PH_READ = 0x4003,
  PH_CLOSE = 4,
  PH_SIZE = 5,
  PH_SEEK = 6,
  PH_READ_EX = 0x4004
};
// The flag of each request kind: write, open, close, read, size, seek, extended read.
enum Flag : unsigned { F_WRITE, F_OPEN, F_CLOSE, F_READ, F_SIZE, F_SEEK, F_READ_EX, FLAGS };

// Aligned to 32 bytes, so that no two transfer buffers share a 32-byte block. The file data itself
// does not pass through here but moves directly to or from the caller's buffer.
struct Dma {
  alignas(32) uint8_t cmd[32];
  alignas(32) uint8_t status[16];
  alignas(32) uint8_t name[NAME_BYTES];
  alignas(32) uint8_t ack[32];
  alignas(32) uint8_t word[8];
};

// The request fields are written by the caller, the results (`moved`, `file_size`, `failed`) by
// the task. `fid` goes both ways: an argument for most requests, the result of an open, and the
// value of a seek.
struct usb_bitstream_state {
  ID flg[FLAGS];
  ID tsk;
  uint32_t pending, expected, running;
  void* buf;
  uint32_t size;
  int32_t fid;
  uint32_t moved, file_size;
  char mode;
  char name[NAME_MAX + 1];
  uint32_t params[6];
  // Whether the last data phase failed.
  bool failed;
  Dma* dma;
  void* dma_raw;
  void* set_block;
};
usb_bitstream_state s;
FW_BSS(s);

alignas(8) uint8_t bs_stack[TSK_STACK];
const uint8_t* set[9];

enum class Io { Ok, Failed };

// `got` is zeroed first, so it reads 0 after a failure. A short transfer counts as success, and
// the caller must judge the length.
Io xfer(bool send, void* buf, uint32_t len, uint32_t* got, bool timed) {
  uint8_t st = 0;
  uint32_t n = 0;
  USB_TRANSFER_REQ r{};
  r.pipe = send ? PIPE_IN : PIPE_OUT;
  r.buffer = buf;
  r.length = len;
  r.status = &st;
  r.actual = &n;
  // Only data phases are timed. The wait for a command has no limit, as the PC may stay silent for
  // as long as it likes.
  if (timed) {
    r.options = USB_OPT_TIMEOUT;
    r.timeout_ms = DATA_TIMEOUT_MS;
  }
  if (got) *got = 0;
  if ((send ? USBSendWait(&r) : USBRecvWait(&r)) != 0) {
    printk(send ? "USBSendWait failed" : "USBRecvWait failed");
    return Io::Failed;
  }
  if (st != USB_XFER_DONE && st != USB_XFER_SHORT) {
    if (!send) printk("error in receiving");
    return Io::Failed;
  }
  if (got) *got = n;
  return Io::Ok;
}

// One transfer of a data phase; on failure its own text and the phase is marked failed. The
// controller may end a receive at a descriptor's worth of packets: the rest is asked for until
// the size is reached or a short packet ends it.
bool phase(bool send, void* buf, uint32_t len, uint32_t* got, const char* fail_text) {
  Io io = xfer(send, buf, len, got, true);
  if (io == Io::Ok && !send) {
    uint32_t at = *got, n = *got;
    // Goes on only after whole 64-byte packets: a first receive of 4096 out of 5000 asks for the
    // other 904, while one of 100 ends the phase. Ending short is still a success, with the
    // smaller count in `got`, which must not be null.
    while (io == Io::Ok && at < len && n != 0 && n % 64 == 0) {
      io = xfer(false, static_cast<uint8_t*>(buf) + at, len - at, &n, true);
      at += n;
    }
    *got = at;
  }
  if (io == Io::Ok) return true;
  printk("%s", fail_text);
  s.failed = true;
  return false;
}

// The default stands for PH_READ_EX; the task does not call this for a phase of 0.
Flag flag_of(uint32_t phase_code) {
  switch (phase_code) {
    case PH_OPEN: return F_OPEN;
    case PH_WRITE: return F_WRITE;
    case PH_READ: return F_READ;
    case PH_CLOSE: return F_CLOSE;
    case PH_SIZE: return F_SIZE;
    case PH_SEEK: return F_SEEK;
    default: return F_READ_EX;
  }
}

// Moves the data of one request and stores its result in `s`. A failed step sets `s.failed`, which
// `request` turns into -1. Seek has no data and falls to the default.
void data_phase(uint32_t ph) {
  Dma& d = *s.dma;
  uint32_t got = 0;
  switch (ph) {
    case PH_OPEN: {
      std::memset(d.name, 0, NAME_BYTES);
      // The name field is 16 bytes, padded with zeros; a longer name is cut there and has no
      // terminator.
      std::memcpy(d.name, s.name, std::min<size_t>(std::strlen(s.name), NAME_BYTES));
      if (!phase(true, d.name, NAME_BYTES, &got, "fopen send filename failed")) break;
      printk("[USB_TSK]send filename:%s %d", s.name, got);
      if (!phase(false, d.ack, 32, &got, "fopen filename ack failed")) break;
      dly_tsk(3);
      // The open exchange has a fixed order: name out, acknowledgement in, file id in,
      // acknowledgement in. The id must be exactly four bytes. If the last acknowledgement fails,
      // the open fails too, although the id has arrived.
      if (!phase(false, d.word, 4, &got, "fopen fileid failed")) break;
      if (got != 4) {
        printk("fopen fileid failed");
        s.failed = true;
        break;
      }
      s.fid = static_cast<int32_t>(get_le32(d.word));
      printk("[USB_TSK]fileid: %x %d", s.fid, got);
      dly_tsk(3);
      phase(false, d.ack, 32, &got, "fopen get file id ack failed");
      break;
    }
    case PH_WRITE:
      if (phase(true, s.buf, s.size, &got, "write failed")) s.moved = got;
      break;
    case PH_READ:
    case PH_READ_EX:
      if (phase(false, s.buf, s.size, &got, "fread failed")) s.moved = got;
      break;
    case PH_CLOSE: dly_tsk(3); break;
    case PH_SIZE:
      if (!phase(false, d.word, 8, &got, "read file size failed")) break;
      // Up to eight bytes are accepted, but the size is taken from the first four.
      if (got < 4) {
        printk("read file size failed");
        s.failed = true;
        break;
      }
      s.file_size = get_le32(d.word);
      printk("[USB_TSK]; %d", s.file_size);
      break;
    default: break;
  }
}

[[noreturn]] void reboot() {
  printk("System rebooting");
  dly_tsk(1000);
  // Interrupts are masked first so that nothing else runs during the shutdown. The cache is
  // cleaned while it is still on, as dirty lines would otherwise not reach DRAM, and then the MMU
  // and data cache bits are cleared before the reset.
  arch_cpsr_set(arch_cpsr_get() | CPSR_I | CPSR_F);
  clean_d_cache_region(dram_ptr(DRAM_PHYS_BASE), CACHE_WHOLE_THRESHOLD);
  constexpr uint32_t CR_M = 1u << 0, CR_C = 1u << 2;
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~(CR_C | CR_M));
  rct_reset_chip();
  for (;;) arch_wait_for_interrupt();
}

void usb_bitstream_tsk(VP_INT) {
  for (;;) {
    dly_tsk(1);
    Dma& d = *s.dma;
    uint32_t got = 0;
    // Failed receives, wrong lengths and wrong signatures go back to the top without a status
    // block; the delay there keeps repeated failures from spinning.
    if (xfer(false, d.cmd, 32, &got, false) != Io::Ok) continue;
    if (got != 32 || get_le32(d.cmd) != DMCU) continue;
    const uint32_t cmd = get_le32(d.cmd + 4);
    switch (cmd) {
      case CMD_POLL: break;
      case CMD_PARAMS:
        // The six words at offsets 8 to 28 fill the rest of the 32-byte block.
        for (unsigned i = 0; i < 6; ++i) s.params[i] = get_le32(d.cmd + 8 + 4 * i);
        s.pending = CMD_PARAMS;
        break;
      case CMD_REBOOT: reboot();
      case CMD_SET_KEY:
        printk("USB emulate set key");
        hmi_snd_msg(MSG_SET_KEY);
        break;
      case CMD_F000: s.pending = CMD_F000; break;
      // This continues the outer loop, so an unknown command gets no status and a pending request
      // stays for the next poll.
      default: continue;
    }
    uint32_t code = 0, v1 = 0, v2 = 0, ph = 0;
    // With nothing pending, the status goes out with code 0 and no data phase, which tells the PC
    // that there is no work.
    switch (s.pending) {
      case OPEN:
        code = 1, v1 = static_cast<uint8_t>(s.mode), ph = PH_OPEN;
        printk("CMD = FOPEN");
        break;
      case WRITE: code = 2, v1 = static_cast<uint32_t>(s.fid), v2 = s.size, ph = PH_WRITE; break;
      case READ: code = 3, v1 = static_cast<uint32_t>(s.fid), v2 = s.size, ph = PH_READ; break;
      case CLOSE:
        code = 4, v1 = static_cast<uint32_t>(s.fid), ph = PH_CLOSE;
        printk("CMD = FCLOSE");
        break;
      case SIZE:
        code = 5, v1 = static_cast<uint32_t>(s.fid), ph = PH_SIZE;
        printk("CMD = FSIZE");
        break;
      case SEEK:
        // usbfile_seek stores its value in `s.fid`, so that value is what travels in the third
        // word.
        code = 6, v1 = static_cast<uint32_t>(s.fid), ph = PH_SEEK;
        printk("CMD = FSEEK");
        break;
      case READ_EX: code = 7, v1 = static_cast<uint32_t>(s.fid), v2 = s.size, ph = PH_READ_EX; break;
      case CMD_PARAMS:
        code = 0x1001;
        hmi_snd_msg(MSG_PARAMS);
        break;
      case CMD_F000: code = 0xF001; break;
      default: break;
    }
    s.expected = ph;
    // Cleared before the caller is released, since a released caller may post its next request at
    // once and that one must not be wiped.
    s.pending = NONE;
    put_le32(d.status, PSRU);
    put_le32(d.status + 4, code);
    put_le32(d.status + 8, v1);
    put_le32(d.status + 12, v2);
    uint32_t sent = 0;
    const bool told = xfer(true, d.status, 16, &sent, false) == Io::Ok && sent == 16;
    if (!told) printk("bitstream action failed");
    dly_tsk(5);
    if (!ph) continue;
    // If the status did not get through, the PC cannot know of the data phase. It is skipped and
    // the request fails, but the flag is still set so that the caller wakes.
    s.failed = !told;
    if (told) data_phase(ph);
    s.expected = 0;
    // Set last, when the results are already in `s` for the woken caller to read.
    set_flg(s.flg[flag_of(ph)], 1);
  }
}

// The device side: the request set for the task's next poll, then the wait for its flag.
int32_t request(uint32_t kind, Flag f, void* buf, uint32_t size, int32_t fid) {
  if (!s.running) return -1;
  s.buf = buf;
  s.size = size;
  s.fid = fid;
  s.moved = 0;
  s.failed = false;
  // The kind is stored after its arguments, because the task acts on `pending` as soon as a
  // command comes in.
  s.pending = kind;
  FLGPTN got = 0;
  // This waits until the PC polls, however long that takes. The flags are created with TA_CLR, so
  // a successful wait also resets the flag for the next request.
  if (wai_flg(s.flg[f], 1, TWF_ORW, &got) != E_OK) return -1;
  return s.failed ? -1 : 0;
}

// Also cleans up after a start that got only part of the way: flags not created are 0 and are
// skipped, and what is released is zeroed.
void delete_objects() {
  for (ID& f : s.flg) {
    if (f > 0) del_flg(f);
    f = 0;
  }
  if (s.dma_raw) rel_align_buf(s.dma_raw, 1);
  s.dma = nullptr;
  s.dma_raw = nullptr;
}

int32_t bs_class_start() {
  void* al = nullptr;
  if (get_align_buf(&al, &s.dma_raw, sizeof(Dma), 32, 1) != 0 || !al) return USB_ERR_OS;
  s.dma = static_cast<Dma*>(al);
  std::memset(s.dma, 0, sizeof(Dma));
  for (ID& f : s.flg) {
    const T_CFLG c{TA_TFIFO | TA_CLR, 0};
    const ER_ID id = acre_flg(&c);
    f = id > 0 ? static_cast<ID>(id) : 0;
    if (f == 0) {
      delete_objects();
      return USB_ERR_OS;
    }
  }
  // Created after the buffers and flags, since TA_ACT lets the task run at once and it uses both.
  const T_CTSK t{TA_HLNG | TA_ACT, 0, usb_bitstream_tsk, TSK_PRI, sizeof bs_stack, bs_stack};
  const ER_ID tsk = acre_tsk(&t);
  if (tsk <= 0) {
    delete_objects();
    return USB_ERR_OS;
  }
  s.tsk = static_cast<ID>(tsk);
  set_tsk_name(s.tsk, "usb_bitstream_tsk");
  printk("usb_bitstream_task is started");
  s.pending = s.expected = 0;
  s.buf = nullptr;
  s.size = s.moved = 0;
  s.running = 1;
  return 0;
}

int32_t bs_class_terminate() {
  if (!s.running) return 0;
  printk("bitstream task terminated");
  // The task is ended before its flags and buffers go away, so it cannot touch them afterwards.
  ter_tsk(s.tsk);
  del_tsk(s.tsk);
  s.tsk = 0;
  // A waiting caller is released by its flag's deletion, with an error.
  delete_objects();
  USBAbortPipe(PIPE_IN);
  USBAbortPipe(PIPE_OUT);
  s.running = 0;
  return 0;
}

}  // namespace

int32_t bitstream_class_init() {
  return tuning_class_init(&s.set_block, set, bs_class_start, bs_class_terminate);
}

int32_t usbfile_open(const char* name, const char* mode) {
  if (!s.running) return -1;
  // A null name becomes an empty one and a long one is cut to 127 characters, which leaves room
  // for the terminator. Of the mode only the first character is sent.
  const size_t n = name ? std::min<size_t>(std::strlen(name), NAME_MAX) : 0;
  std::memcpy(s.name, name, n);
  s.name[n] = '\0';
  s.mode = mode ? mode[0] : 0;
  // A failed open must not hand out the previous file's id.
  if (request(OPEN, F_OPEN, nullptr, 0, -1) != 0) return -1;
  return s.fid;
}

// Returns the bytes moved, which can be fewer than `size`, or -1 on failure. The cast is needed
// because reads share the buffer field; the write phase only sends from it.
int32_t usbfile_write(const void* buf, uint32_t size, int32_t fid) {
  if (request(WRITE, F_WRITE, const_cast<void*>(buf), size, fid) != 0) return -1;
  return static_cast<int32_t>(s.moved);
}

int32_t usbfile_read(void* buf, uint32_t size, int32_t fid) {
  if (request(READ, F_READ, buf, size, fid) != 0) return -1;
  return static_cast<int32_t>(s.moved);
}

int32_t usbfile_read_ex(void* buf, uint32_t size, int32_t fid) {
  if (request(READ_EX, F_READ_EX, buf, size, fid) != 0) return -1;
  return static_cast<int32_t>(s.moved);
}

// The size is the one the PC reported in the data phase, not a count of bytes moved.
int32_t usbfile_size(int32_t fid) {
  if (request(SIZE, F_SIZE, nullptr, 0, fid) != 0) return -1;
  return static_cast<int32_t>(s.file_size);
}

int32_t usbfile_close(int32_t fid) {
  printk("usbfile_close");
  return request(CLOSE, F_CLOSE, nullptr, 0, fid);
}

// The value takes the place of a file id in the request. A return of 0 means that the PC received
// the status block, as no answer is read back.
int32_t usbfile_seek(int32_t value) {
  printk("usbfile_seek");
  return request(SEEK, F_SEEK, nullptr, 0, value);
}

// The count belongs to the latest request: it restarts at 0 and stays there if the data phase
// fails.
uint32_t usbfile_moved() { return s.moved; }
// Points at the live array, so the next parameter command from the PC changes what the caller
// sees.
const uint32_t* usb_bitstream_params() { return s.params; }

// Fails when the class is not running, without calling the kernel.
int32_t usb_bitstream_suspend() {
  if (!s.running || sus_tsk(s.tsk) != E_OK) {
    printk("[USB_TSK]suspend fail");
    return -1;
  }
  return 0;
}

int32_t usb_bitstream_resume() { return s.running && rsm_tsk(s.tsk) == E_OK ? 0 : -1; }
