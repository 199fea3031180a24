// The image-tuning class (see usb/aaa.h): `usb_aaa_task` takes one command block at a time,
// checks it against the command table, acknowledges it, moves its data and answers with a
// response block.
#include "usb/aaa.h"

#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "dsp/iav_msg.h"
#include "hmi.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "tuning_set.h"
#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

// Serves the tuning commands of a PC over one OUT and one IN pipe. The table entry found by
// `check` steers the rest: its kind picks the branch in `run` and the form of the answer in
// `respond`, and its sizes set the length of the data blocks. Data comes from or goes to the
// registered services, or moves directly to and from DRAM areas that `area` resolves. The state
// `s` and its transfer buffers serve one task, so commands are handled strictly one after another,
// and the buffers must exist before that task is created.
constexpr uint32_t DMCU = 0x55434D44, PSRU = 0x55525350, ACK_WORD = 0x5552AAAA;
constexpr uint32_t WORD_101 = 0x53;
constexpr uint32_t RAW_INPUT_PHYS = 0xC3100000;
constexpr PRI TSK_PRI = 37;
constexpr size_t TSK_STACK = 0x800;
constexpr uint8_t PIPE_OUT = 2, PIPE_IN = 3;
constexpr uint32_t ANY = 0xFFFFFFFF;
constexpr uint32_t XFER_FAILED = 0xFE;
constexpr uint32_t VIG_REC = 24, VIG_TABLE = 2048, VIG_TABLES = 4;
// The largest record a command moves through the work buffer: the lens-shading record with its
// four tables.
constexpr uint32_t WORK = 1 + VIG_REC + VIG_TABLES * VIG_TABLE;

// Acknowledgement status.
enum : uint32_t { ST_OK = 0, ST_SIGNATURE = 2, ST_GROUP = 3, ST_INDEX = 4, ST_COUNT = 5, ST_SIZE = 6 };

// `run` has a branch for each kind; `respond` treats Echo and Previous specially and gives the
// others a plain success or failure answer.
enum class Kind : uint8_t {
  Ok,         // success, nothing moved
  RawIn,      // PC to device into the raw input area
  RawReady,   // raw-to-JPEG encode idle
  RawOut,     // the DSP's raw picture
  Preview,    // the preview luma, then chroma
  IdspOut,    // the image DSP memory area
  Const,      // fixed answers
  Get,        // a record from the pipeline, device to PC
  Set,        // a record to the pipeline, PC to device
  Param,      // only the parameter word reaches the pipeline
  Message,    // the parameter word posted to the application
  Echo,       // not implemented: words 1 to 3 of the block come back
  Previous,   // the response as the previous command left it
  VigGet,     // lens shading with its tables
  VigSet,
  Fail,
};

// `nsizes` must equal the count in the upper half of the command word, and `sizes` holds the byte
// length of each block. ANY leaves the length to the PC, up to the limit from `any_limit`.
struct aaa_cmd_entry {
  uint32_t id;
  Kind kind;
  uint8_t nsizes;
  uint32_t sizes[4];
};

// `highest` is the last valid index, not a count: group 1 has 13 entries and a highest of 12.
struct aaa_cmd_group {
  uint8_t group;
  uint8_t highest;
  const aaa_cmd_entry* entries;
};

using K = Kind;
constexpr aaa_cmd_entry GROUP0[] = {
    {0x000, K::Ok, 0, {}},           {0x001, K::RawIn, 1, {ANY}},
    {0x002, K::RawReady, 0, {}},     {0x003, K::RawOut, 1, {ANY}},
    {0x004, K::Preview, 2, {ANY, ANY}}, {0x005, K::IdspOut, 1, {ANY}},
};
constexpr aaa_cmd_entry GROUP1[] = {
    {0x100, K::Const, 1, {1}},     {0x101, K::Const, 2, {4, 4}}, {0x102, K::Get, 1, {20}},
    {0x103, K::Get, 1, {32}},      {0x104, K::Get, 1, {20}},     {0x105, K::Get, 1, {3785}},
    {0x106, K::Set, 1, {3785}},    {0x107, K::Ok, 0, {}},        {0x108, K::Message, 1, {4}},
    {0x109, K::Set, 1, {20}},      {0x10A, K::Param, 0, {}},     {0x10B, K::Get, 1, {26}},
    {0x10C, K::Get, 1, {10}},
};
constexpr aaa_cmd_entry GROUP2[] = {
    {0x200, K::Get, 1, {8}},    {0x201, K::Set, 1, {8}},     {0x202, K::Get, 1, {20}},
    {0x203, K::Get, 1, {20}},   {0x204, K::Echo, 0, {}},     {0x205, K::Get, 1, {2560}},
    {0x206, K::Get, 1, {80}},   {0x207, K::Set, 1, {80}},    {0x208, K::Param, 1, {4}},
    {0x209, K::Get, 1, {2}},    {0x20A, K::Set, 1, {2}},     {0x20B, K::Get, 1, {16}},
    {0x20C, K::Set, 1, {8}},    {0x20D, K::Get, 1, {28}},    {0x20E, K::Set, 1, {8}},
    {0x20F, K::Previous, 1, {4}}, {0x210, K::Set, 1, {4}},   {0x211, K::Echo, 0, {}},
    {0x212, K::Echo, 0, {}},    {0x213, K::Echo, 0, {}},     {0x214, K::Echo, 0, {}},
    {0x215, K::Echo, 0, {}},    {0x216, K::Echo, 0, {}},     {0x217, K::Get, 1, {14}},
    {0x218, K::Set, 1, {14}},
};
// 0x306 and 0x307 list just the mode byte and the 24-byte record; the tables that may follow are
// not announced in the command. 0x312 and 0x313 expect one announced size, and it must be 0.
constexpr aaa_cmd_entry GROUP3[] = {
    {0x300, K::Get, 1, {8}},       {0x301, K::Set, 1, {8}},       {0x302, K::Get, 2, {1, 1}},
    {0x303, K::Set, 2, {1, 1}},    {0x304, K::Get, 2, {1, 6}},    {0x305, K::Set, 2, {1, 6}},
    {0x306, K::VigGet, 2, {1, 24}}, {0x307, K::VigSet, 2, {1, 24}}, {0x308, K::Get, 1, {18}},
    {0x309, K::Set, 1, {18}},      {0x30A, K::Get, 1, {1540}},    {0x30B, K::Set, 1, {1540}},
    {0x30C, K::Get, 1, {24}},      {0x30D, K::Set, 1, {24}},      {0x30E, K::Get, 1, {8}},
    {0x30F, K::Set, 1, {8}},       {0x310, K::Get, 1, {11}},      {0x311, K::Set, 1, {11}},
    {0x312, K::Echo, 1, {0}},      {0x313, K::Echo, 1, {0}},      {0x314, K::Get, 1, {10}},
    {0x315, K::Set, 1, {10}},      {0x316, K::Get, 1, {2}},       {0x317, K::Set, 1, {2}},
    {0x318, K::Get, 1, {1}},       {0x319, K::Set, 1, {1}},       {0x31A, K::Get, 1, {1}},
    {0x31B, K::Set, 1, {1}},       {0x31C, K::Get, 1, {2}},       {0x31D, K::Set, 1, {2}},
    {0x31E, K::Get, 1, {9}},       {0x31F, K::Fail, 1, {9}},
};
constexpr aaa_cmd_group GROUPS[] = {
    {0, 5, GROUP0}, {1, 12, GROUP1}, {2, 24, GROUP2}, {3, 31, GROUP3}};
// Ties each `highest` in GROUPS to the real array length, since `find` relies on it as its bound.
static_assert(std::size(GROUP0) == 6 && std::size(GROUP1) == 13 && std::size(GROUP2) == 25 &&
              std::size(GROUP3) == 32);

// `find` indexes the arrays directly and does not compare ids, so an entry out of place would run
// another command. This check stops the build instead.
constexpr bool table_in_order() {
  for (const aaa_cmd_group& g : GROUPS)
    for (unsigned i = 0; i <= g.highest; ++i)
      if (g.entries[i].id != g.group * 0x100u + i) return false;
  return true;
}
static_assert(table_in_order(), "an entry's index is its place in its group");

// Each buffer starts on a 32-byte boundary, so no two share a 32-byte block. That holds only
// because aaa_class_start asks for the same alignment for the whole struct.
struct Dma {
  alignas(32) uint8_t cmd[32];
  alignas(32) uint8_t ack[8];
  alignas(32) uint8_t resp[16];
  alignas(32) uint8_t work[WORK];
  alignas(32) uint8_t tmp[1 + VIG_REC];
};

// `dma` is the aligned pointer that the code works with and `dma_raw` the one that must be
// released. `services` may be null, and then the service helpers report failure.
struct usb_aaa_state {
  ID tsk;
  Dma* dma;
  void* dma_raw;
  uint32_t running;
  const usb_aaa_services* services;
  void* set_block;
};
usb_aaa_state s;
FW_BSS(s);

alignas(8) uint8_t aaa_stack[TSK_STACK];
const uint8_t* set[9];

// A send must move all its bytes to succeed, while a receive may end short, so receivers have to
// look at `got`. It is filled in on failure too.
bool xfer(bool send, void* buf, uint32_t len, uint32_t* got = nullptr) {
  uint8_t st = 0;
  uint32_t n = 0;
  USB_TRANSFER_REQ r{};
  r.pipe = send ? PIPE_IN : PIPE_OUT;
  r.buffer = buf;
  r.length = len;
  r.status = &st;
  r.actual = &n;
  const int32_t rc = send ? USBSendWait(&r) : USBRecvWait(&r);
  if (got) *got = n;
  return rc == 0 && (st == USB_XFER_DONE || st == USB_XFER_SHORT) && (!send || n == len);
}

// A receive of a whole block. The controller may end a receive at a descriptor's worth of
// packets: the rest is asked for until the block is whole or a short packet ends it.
bool recv_block(void* buf, uint32_t len) {
  uint32_t at = 0;
  while (at < len) {
    uint32_t got = 0;
    if (!xfer(false, static_cast<uint8_t*>(buf) + at, len - at, &got)) break;
    at += got;
    // A count that is not a multiple of 64 means a short packet ended the transfer. For 3785
    // bytes, a first receive of 2048 leads to a second for 1737; that ends off a packet boundary,
    // with the block whole.
    if (got == 0 || got % 64 != 0) break;
  }
  if (at != len) printk("[AAA] received %d of %d bytes", at, len);
  return at == len;
}

// Finds where an area lies now; false with an empty `out` means that it is not available. The
// built-in answers for the IDSP and raw areas come first, then the services may replace them.
bool area(uint32_t which, usb_aaa_area* out) {
  *out = {};
  if (which == AAA_AREA_IDSP) *out = {IDSP_RAM_START, IDSP_RAM_SIZE};
  if (which == AAA_AREA_RAW) {
    uint32_t raw[4] = {};
    if (iav_get_raw_pic_info(raw) == 0 && raw[0]) *out = {raw[0], raw[1] * raw[3]};
  }
  // An answer from the service wins over the built-in one, even an empty one. It comes before the
  // range check, so that check covers it too. The check subtracts instead of adding address and
  // size, which could wrap around 32 bits.
  if (s.services && s.services->area) {
    usb_aaa_area a{};
    if (s.services->area(which, &a) == 0) *out = a;
  }
  // Only what lies wholly in DRAM is moved.
  if (out->size && (out->phys < DRAM_PHYS_BASE || out->phys - DRAM_PHYS_BASE > DRAM_SIZE ||
                    out->size > DRAM_SIZE - (out->phys - DRAM_PHYS_BASE)))
    *out = {};
  return out->size != 0;
}

// An unavailable area counts as 0 bytes, so the PC may then announce nothing but a size of 0.
uint32_t area_size(uint32_t which) {
  usb_aaa_area a{};
  return area(which, &a) ? a.size : 0;
}

// The largest size each block of an any-size command may have.
uint32_t any_limit(uint32_t id, unsigned block) {
  switch (id) {
    case 0x001: return area_size(AAA_AREA_RAW_INPUT);
    case 0x003: return area_size(AAA_AREA_RAW);
    case 0x004: return area_size(block == 0 ? AAA_AREA_PREVIEW_Y : AAA_AREA_PREVIEW_UV);
    case 0x005: return area_size(AAA_AREA_IDSP);
    default: return 0;
  }
}

// Splits the low half of the command word: 0x00010102 gives group 1 and index 2, hence entry
// 0x102. `status` is written only on failure, so the caller must set it beforehand.
const aaa_cmd_entry* find(uint32_t word, uint32_t& status) {
  const uint32_t group = (word >> 8) & 0xF, index = word & 0xFF;
  if (group > 3) {
    status = ST_GROUP;
    return nullptr;
  }
  const aaa_cmd_group& g = GROUPS[group];
  if (index > g.highest) {
    status = ST_INDEX;
    return nullptr;
  }
  return &g.entries[index];
}

// Returns the acknowledgement status. `*out` is also set on ST_SIZE, so a caller has to test the
// status and not just the pointer.
uint32_t check(const uint8_t* cmd, const aaa_cmd_entry** out) {
  *out = nullptr;
  if (get_le32(cmd) != DMCU) return ST_SIGNATURE;
  const uint32_t word = get_le32(cmd + 4);
  uint32_t status = ST_OK;
  const aaa_cmd_entry* e = find(word, status);
  if (!e) return status;
  const uint32_t n = word >> 16;
  if (n != e->nsizes || n >= 5) return ST_COUNT;
  // The loop goes on after a wrong size, so each mismatch is printed. Up to four sizes fit, as the
  // words at 16, 20, 24 and 28 fill the 32-byte block.
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t host = get_le32(cmd + 16 + 4 * i);
    const uint32_t need = e->sizes[i];
    // An any-size block is held to its area: the PC must not announce more than it holds.
    const bool bad = need == ANY ? host > any_limit(e->id, i) : host != need;
    if (bad) {
      printk("[STS_DATA_WRONG_SIZE]id:0x%x ARM:%d HOST:%d", word, need == ANY ? any_limit(e->id, i) : need,
             host);
      status = ST_SIZE;
    }
  }
  *out = e;
  return status;
}

// Meant for entries with fixed sizes, as ANY would make the sum wrap. The result must stay within
// WORK, which is 1 + 24 + 4 * 2048 = 8217 bytes; the largest Get or Set record is 3785.
uint32_t total(const aaa_cmd_entry& e) {
  uint32_t t = 0;
  for (unsigned i = 0; i < e.nsizes; ++i) t += e.sizes[i];
  return t;
}

// Sends the blocks of a record in the entry's block sizes.
bool send_blocks(const aaa_cmd_entry& e, uint8_t* rec) {
  uint32_t at = 0;
  for (unsigned i = 0; i < e.nsizes; ++i) {
    if (!xfer(true, rec + at, e.sizes[i])) return false;
    at += e.sizes[i];
  }
  return true;
}

// Blocks arrive as separate transfers but lie packed in `rec`: for 0x305 the single byte goes to
// offset 0 and the six bytes to offset 1.
bool recv_blocks(const aaa_cmd_entry& e, uint8_t* rec) {
  uint32_t at = 0;
  for (unsigned i = 0; i < e.nsizes; ++i) {
    if (!recv_block(rec + at, e.sizes[i])) return false;
    at += e.sizes[i];
  }
  return true;
}

// Without a getter this fails like a getter that found nothing, so the caller's fallback of zeros
// applies.
int32_t service_get(uint32_t id, uint8_t mode, uint8_t* out, uint32_t len) {
  if (!s.services || !s.services->get) return -1;
  return s.services->get(id, mode, out, len);
}

int32_t service_set(uint32_t id, uint32_t param, const uint8_t* in, uint32_t len) {
  if (!s.services || !s.services->set) return -1;
  return s.services->set(id, param, in, len);
}

// Sends `len` bytes of the area `which` (sizes were checked against it).
bool send_area(uint32_t which, uint32_t len) {
  usb_aaa_area a{};
  // The area is resolved again here, because the answer may have changed since `check`. A length
  // of 0 succeeds without any transfer.
  if (!area(which, &a) || len > a.size) return false;
  return len == 0 || xfer(true, dram_ptr(a.phys), len);
}

// `rec` is the record after its mode byte. A zero first byte means no tables; otherwise four
// little-endian addresses at offsets 8 to 20 end the 24 bytes. A table may start at most VIG_TABLE
// bytes before the end of DRAM. On false, `ptr` may be partly filled and must not be used.
bool vignette_tables(const uint8_t* rec, uint32_t ptr[VIG_TABLES]) {
  if (!rec[0]) return false;
  for (unsigned i = 0; i < VIG_TABLES; ++i) {
    ptr[i] = get_le32(rec + 8 + 4 * i);
    if (ptr[i] < DRAM_PHYS_BASE || ptr[i] - DRAM_PHYS_BASE > DRAM_SIZE - VIG_TABLE) return false;
  }
  return true;
}

// Runs a command: 0, or XFER_FAILED; `ok` tells the response's result.
uint32_t run(const aaa_cmd_entry& e, const uint8_t* cmd, bool& ok) {
  // The parameter word sits at offset 8; getters receive only its low byte, as the mode.
  const uint32_t param = get_le32(cmd + 8);
  const uint8_t mode = static_cast<uint8_t>(param);
  uint8_t* w = s.dma->work;
  // Success is assumed and the failing branches clear `ok`. The task answers from `ok` alone, so a
  // branch that returns XFER_FAILED has to clear it as well.
  ok = true;
  switch (e.kind) {
    case K::Ok: return 0;
    case K::Fail: ok = false; return 0;
    case K::RawIn: {
      usb_aaa_area a{};
      const uint32_t n = get_le32(cmd + 16);
      // The comma form clears `ok` and returns the second value. Here nothing is received, since
      // there is no place for the data.
      if (!area(AAA_AREA_RAW_INPUT, &a) || n > a.size) return ok = false, 0;
      if (!recv_block(dram_ptr(a.phys), n)) return ok = false, XFER_FAILED;
      return 0;
    }
    case K::RawReady: {
      const dsp_encode_msg_t* m = iav_encode_msg_get();
      // Idle means encode mode 5 with state 0; a missing message is answered as a failure.
      ok = m && m->encode_op_mode == 5 && m->state == 0;
      return 0;
    }
    case K::RawOut:
      if (!send_area(AAA_AREA_RAW, get_le32(cmd + 16))) return ok = false, XFER_FAILED;
      return 0;
    case K::IdspOut:
      if (!send_area(AAA_AREA_IDSP, get_le32(cmd + 16))) return ok = false, XFER_FAILED;
      return 0;
    case K::Preview:
      // Chroma goes out only once luma has been sent, which keeps the order the PC reads them in.
      if (!send_area(AAA_AREA_PREVIEW_Y, get_le32(cmd + 16)) ||
          !send_area(AAA_AREA_PREVIEW_UV, get_le32(cmd + 20)))
        return ok = false, XFER_FAILED;
      return 0;
    case K::Const:
      std::memset(w, 0, 8);
      // 0x100 sends the single byte 2; 0x101 sends two blocks of four bytes, 0x00020004 and then
      // 1.
      if (e.id == 0x100) {
        w[0] = 2;
      } else {
        put_le32(w, 0x00020004);
        put_le32(w + 4, 1);
      }
      if (!send_blocks(e, w)) return ok = false, XFER_FAILED;
      return 0;
    case K::Get: {
      const uint32_t n = total(e);
      std::memset(w, 0, n);
      // The block is sent even when the getter fails, because the PC expects the size it
      // announced. The failure shows in the response instead.
      if (service_get(e.id, mode, w, n) != 0) {
        // A getter whose source fails sends zeros.
        std::memset(w, 0, n);
        ok = false;
      }
      if (!send_blocks(e, w)) return ok = false, XFER_FAILED;
      return 0;
    }
    case K::Set: {
      const uint32_t n = total(e);
      if (!recv_blocks(e, w)) return ok = false, XFER_FAILED;
      // Bytes 4 to 11 of this 20-byte record are replaced, so the setter sees the device's own raw
      // input address in both words whatever the PC sent.
      if (e.id == 0x109) {
        put_le32(w + 4, RAW_INPUT_PHYS);
        put_le32(w + 8, RAW_INPUT_PHYS);
      }
      ok = service_set(e.id, param, w, n) == 0;
      return 0;
    }
    case K::Param:
      // 0x10A just prints the address, 0 if the area is not available. The other Param entry,
      // 0x208, passes its word to the setter with no data block.
      if (e.id == 0x10A) {
        usb_aaa_area a{};
        area(AAA_AREA_IDSP, &a);
        printk("The idsp memory address is %x", a.phys);
        return 0;
      }
      ok = service_set(e.id, param, nullptr, 0) == 0;
      return 0;
    case K::Message: hmi_snd_msg(param); return 0;
    case K::Echo:
    case K::Previous: return 0;
    case K::VigGet: {
      // The work buffer is cleared so that a getter which fills in less leaves no bytes of an
      // earlier command behind.
      std::memset(w, 0, WORK);
      if (service_get(e.id, mode, w, 1 + VIG_REC) != 0) {
        std::memset(w, 0, 1 + VIG_REC);
        ok = false;
      }
      if (!send_blocks(e, w)) return ok = false, XFER_FAILED;
      uint32_t ptr[VIG_TABLES];
      // The tables go straight from DRAM, after the record that names them. When the getter fails
      // or the record has no valid tables, the record is all that is sent.
      if (ok && vignette_tables(w + 1, ptr))
        for (uint32_t p : ptr)
          if (!xfer(true, dram_ptr(p), VIG_TABLE)) return ok = false, XFER_FAILED;
      return 0;
    }
    case K::VigSet: {
      // The new record stays in the work buffer while the current one is read into `tmp`, since
      // both are needed until the setter has run.
      if (!recv_blocks(e, w)) return ok = false, XFER_FAILED;
      // The mode's current record decides whether tables follow and where they go.
      uint8_t* now = s.dma->tmp;
      std::memset(now, 0, 1 + VIG_REC);
      const bool have = service_get(0x306, mode, now, 1 + VIG_REC) == 0;
      uint32_t ptr[VIG_TABLES];
      if (have && vignette_tables(now + 1, ptr))
        for (uint32_t p : ptr)
          if (!recv_block(dram_ptr(p), VIG_TABLE)) return ok = false, XFER_FAILED;
      // The setter runs after the tables have arrived, and not at all when the current record
      // could not be read. A record without tables is still set.
      ok = have && service_set(e.id, param, w, 1 + VIG_REC) == 0;
      return 0;
    }
  }
  return 0;
}

// Sends the 16-byte response. `resp` keeps its contents between commands, which is what Previous
// relies on. A failure reads PSRU, 0xFFFFFFFF, 16, 0; Echo ignores `ok`.
void respond(const aaa_cmd_entry& e, const uint8_t* cmd, bool ok) {
  uint8_t* r = s.dma->resp;
  if (e.kind == K::Previous) {
    // As the previous command left it.
  } else if (e.kind == K::Echo) {
    put_le32(r, PSRU);
    std::memcpy(r + 4, cmd + 4, 12);
  } else {
    put_le32(r, PSRU);
    put_le32(r + 4, ok ? 0 : static_cast<uint32_t>(-1));
    put_le32(r + 8, ok ? 0 : 16);
    put_le32(r + 12, 0);
  }
  dly_tsk(10);
  xfer(true, r, 16);
  dly_tsk(10);
}

void usb_aaa_task(VP_INT) {
  for (;;) {
    uint8_t* cmd = s.dma->cmd;
    uint32_t got = 0;
    // A failed receive or a block of another length is dropped without an acknowledgement.
    if (!xfer(false, cmd, 32, &got) || got != 32) continue;
    const uint32_t word = get_le32(cmd + 4);
    bool ok = true;
    // This word takes a short path: it gets the answer of entry 0x101 with no table check and no
    // acknowledgement. That works because the Const branch reads no sizes from the command block.
    if (word == WORD_101) {
      const aaa_cmd_entry& e = GROUPS[1].entries[1];
      run(e, cmd, ok);
      respond(e, cmd, ok);
      continue;
    }
    const aaa_cmd_entry* e = nullptr;
    const uint32_t status = check(cmd, &e);
    // A refused command is acknowledged too, with the reason in the second word, but no data and
    // no response follow.
    put_le32(s.dma->ack, ACK_WORD);
    put_le32(s.dma->ack + 4, status);
    xfer(true, s.dma->ack, 8);
    dly_tsk(10);
    if (status != ST_OK || !e) {
      printk("USB Ack failure, ignore command:0x%X", word);
      continue;
    }
    run(*e, cmd, ok);
    respond(*e, cmd, ok);
  }
}

// Starting twice is harmless, as the second call returns 0 at once. A failure gives back the
// buffers and leaves `running` at 0.
int32_t aaa_class_start() {
  if (s.running) return 0;
  void* al = nullptr;
  if (get_align_buf(&al, &s.dma_raw, sizeof(Dma), 32, 1) != 0 || !al) return USB_ERR_OS;
  s.dma = static_cast<Dma*>(al);
  std::memset(s.dma, 0, sizeof(Dma));
  // TA_ACT makes the task ready on creation, so it may run before acre_tsk returns. For that
  // reason `s.dma` is set and cleared first.
  const T_CTSK t{TA_HLNG | TA_ACT, 0, usb_aaa_task, TSK_PRI, sizeof aaa_stack, aaa_stack};
  const ER_ID id = acre_tsk(&t);
  if (id <= 0) {
    rel_align_buf(s.dma_raw, 1);
    s.dma = nullptr;
    s.dma_raw = nullptr;
    return USB_ERR_OS;
  }
  s.tsk = static_cast<ID>(id);
  set_tsk_name(s.tsk, "usb_aaa_task");
  s.running = 1;
  return 0;
}

// The order matters: the transfers are aborted and the task ended before the buffers that both use
// are released. ter_tsk comes before del_tsk because only a dormant task can be deleted.
int32_t aaa_class_terminate() {
  if (!s.running) return 0;
  dly_tsk(100);
  USBAbortPipe(PIPE_IN);
  USBAbortPipe(PIPE_OUT);
  ter_tsk(s.tsk);
  del_tsk(s.tsk);
  s.tsk = 0;
  rel_align_buf(s.dma_raw, 1);
  s.dma = nullptr;
  s.dma_raw = nullptr;
  s.running = 0;
  return 0;
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null removes the services.
void usb_aaa_set_services(const usb_aaa_services* services) { s.services = services; }

int32_t aaa_class_init() {
  return tuning_class_init(&s.set_block, set, aaa_class_start, aaa_class_terminate);
}

// Returns 0 only if the task is running and the kernel accepted the call.
int32_t usb_aaa_suspend() { return s.running && sus_tsk(s.tsk) == E_OK ? 0 : -1; }
int32_t usb_aaa_resume() { return s.running && rsm_tsk(s.tsk) == E_OK ? 0 : -1; }
