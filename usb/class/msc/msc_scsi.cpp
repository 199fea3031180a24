// The mass-storage class driver (see usb/msc.h): Bulk-Only Transport and the SCSI commands a PC
// sends a card reader, over the units the mount side registered.
#include <algorithm>
#include <cstring>

#include "arch/le.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "usb/msc.h"
#include "usb/udc.h"
#include "usb/udf_class.h"
#include "usb/usb_stack.h"

namespace {

// Runs Bulk-Only Transport with three tasks: the command task receives a CBW, dispatches the SCSI
// command and returns a CSW, the bulk-in task sends so that a read can fetch the next chunk
// meanwhile, and the manager task answers Get Max LUN and ends the command task. The callbacks
// from the USB driver pass work on by setting event flags. The unit table must be filled first,
// with msc_reset_luns, the msc_set_lun_ calls and msc_add_lun, before msc_class_init creates the
// tasks. The tasks share the state s, and all transfer buffers lie in one Dma block.
constexpr uint8_t PIPE_EP0_OUT = 0, PIPE_EP0_IN = 1, PIPE_OUT = 2, PIPE_IN = 3;
// One medium access and one bulk transfer move at most this much: 32 blocks of 512 bytes.
constexpr uint32_t CHUNK = 16384;
// Sent low byte first, these read "USBC" and "USBS" on the wire.
constexpr uint32_t CBW_SIG = 0x43425355, CSW_SIG = 0x53425355;
constexpr uint32_t CBW_LEN = 31, CSW_LEN = 13, SENSE_LEN = 18, INQ_LEN = 56;
constexpr unsigned PAGES = 9, PAGE_SLOT = 32, FEATURES = 36;
constexpr size_t TSK_STACK = 0x800;

// Command statuses.
constexpr uint8_t PASS = 0, FAIL = 1, PHASE = 2, TRANSPORT = 0xFE, SENT = 0xFF;
// Sense keys.
constexpr uint8_t NO_SENSE = 0, NOT_READY = 2, MEDIUM_ERROR = 3, ILLEGAL = 5,
                  UNIT_ATTENTION = 6, DATA_PROTECT = 7, MISCOMPARE = 0x0E;
// Medium flags.
constexpr uint32_t MF_PRESENT = 1u << 0, MF_WP = 1u << 2, MF_CHANGED = 1u << 3,
                   MF_EJECTED = 1u << 4, MF_CHANGE_BITS = 0x78;
constexpr uint32_t CARD_NOT_FAT = 0x8b;
// Busy word bits.
constexpr uint32_t BUSY_RUN = 1u << 31, BUSY_READ = 1, BUSY_WRITE = 2, BUSY_VERIFY = 4;
// Event-flag bits: the command task's, the bulk-in task's and the manager task's.
constexpr FLGPTN CMD_TERM = 1u << 1, CMD_RESET = 1u << 2, CMD_ACK = 1u << 5;
// BI_SEND asks for a send and BI_DONE reports its end; BI_TERM asks the task to stop and BI_ACK
// confirms it.
constexpr FLGPTN BI_SEND = 1u << 0, BI_TERM = 1u << 1, BI_DONE = 1u << 4, BI_ACK = 1u << 5;
constexpr FLGPTN MNG_MAXLUN = 1u << 5, MNG_TERM = 1u << 6, MNG_ACK = 1u << 7;

struct msc_lun_state {
  char name[64];
  char letter;
  uint8_t scsi_lun;
  const char* inq[4];
  uint32_t busy;
  SYSTIM access;
  uint8_t cdrom, removable, readonly;
  uint32_t capacity, block;
  uint32_t medium;  // MF_*
  uint32_t card_type;
};

// What the DMA moves: one block of the cached heap.
struct Dma {
  // Two buffers let read10 fill one while the other is being sent. In verify10 the first holds the
  // PC's data and the second the card's.
  uint8_t data[2][CHUNK];
  alignas(32) uint8_t cbw[512];
  // The alignment keeps each small buffer on its own 32-byte units, so cache maintenance for one
  // does not touch its neighbour.
  alignas(32) uint8_t csw[16];
  alignas(32) uint8_t sense[32];
  alignas(32) uint8_t inquiry[MSC_MAX_LUNS][64];
  alignas(32) uint8_t answer[1024];
  alignas(32) uint8_t features[1024];
  alignas(32) uint8_t sector[512];
  alignas(32) uint8_t ep0[8];
};

struct msc_class_state {
  // The unit table.
  int32_t count;
  // Maps the SCSI LUN to the index in lun: with units 2 and 3 registered, map[0] is 2 and map[1]
  // is 3.
  uint8_t map[16];
  const msc_lun_ops* ops;
  msc_lun_state lun[MSC_MAX_LUNS];
  // The class.
  uint8_t cur;  // SCSI LUN of the command
  uint8_t refresh;
  // Set when a card has arrived, and used up by the first matching read in read10.
  uint8_t cd_change;
  uint32_t in_read, in_write, in_verify;
  int32_t bulkin_result;
  msc_vendor_hook vendor;
  uint32_t cd_volume;
  uint32_t features_len;
  uint32_t commands;
  uint8_t last_op, last_status;
  uint8_t max_lun;
  int16_t profile;
  uint32_t start_delay;
  // The command in hand.
  uint32_t tag, dtl, residue;
  uint32_t moved;  // bytes of the data stage moved either way
  uint8_t dir_in;
  const uint8_t* cb;
  bool tx_busy;
  const void* tx_buf;
  uint32_t tx_len;
  // Mode pages: {code, length, parameters} in slots of 32 bytes.
  uint8_t pages[PAGES][PAGE_SLOT];
  // Kernel objects.
  ID cmd_tsk, bulk_tsk, mng_tsk, cmd_flg, bulk_flg, mng_flg, sem;
  Dma* dma;
  void* raw;
  bool running;
};
msc_class_state s;
FW_BSS(s);

alignas(8) uint8_t cmd_stack[TSK_STACK];
alignas(8) uint8_t bulk_stack[TSK_STACK];
alignas(8) uint8_t mng_stack[TSK_STACK];

static_assert(sizeof(Dma::csw) >= CSW_LEN && sizeof(Dma::sense) >= SENSE_LEN);

// ---- the built-in mode pages ----
struct PageDef {
  // The length leaves out the two header bytes, so a page takes len + 2 bytes of its slot. Byte
  // numbers in set count from the page code, which is why 0 can mark the end.
  uint8_t code, len;
  uint8_t set[4][2];  // {byte, value} pairs, byte 0 ends
};
constexpr PageDef PAGE_DEFS[PAGES] = {
    {0x01, 10, {{2, 0x01}, {3, 1}, {8, 1}, {10, 0x64}}},
    {0x02, 14, {{2, 0x80}, {3, 0x80}, {0, 0}, {0, 0}}},
    {0x03, 22, {{20, 0x20}, {0, 0}, {0, 0}, {0, 0}}},
    {0x07, 10, {{2, 0x01}, {3, 1}, {10, 0x64}, {0, 0}}},
    {0x08, 10, {}},
    {0x09, 6, {}},
    {0x0A, 6, {}},
    {0x0B, 6, {}},
    {0x0C, 22, {}},
};
static_assert(PAGE_DEFS[2].len + 2 <= PAGE_SLOT);

// ---- the MMC features ----
struct Feature {
  uint16_t code;
  // Bit 0 says that the feature is current, and get_configuration filters on it. Feature 0x0021,
  // for example, has 0x0C with profile 9 and 0x0D, current, with profile 10.
  uint8_t flags, flags_rw;  // version/persistent/current with profile 9 and with profile 10
  uint8_t len;
  uint8_t data[20];
};
constexpr Feature FEATURE_TABLE[FEATURES - 1] = {
    {0x0001, 0x0B, 0x0B, 8, {0, 0, 0, 2, 1, 0, 0, 0}},
    {0x0002, 0x07, 0x07, 4, {0, 0, 0, 0}},
    {0x0003, 0x07, 0x07, 4, {0x49, 0, 0, 0}},
    {0x0004, 0x08, 0x08, 4, {2, 0, 0, 0}},
    {0x0010, 0x01, 0x01, 8, {0, 0, 0, 0, 0, 1, 1, 0}},
    {0x001D, 0x01, 0x01, 0, {}},
    {0x001E, 0x09, 0x09, 4, {3, 0, 0, 0}},
    {0x001F, 0x04, 0x04, 4, {0, 0, 1, 0}},
    {0x0020, 0x04, 0x04, 12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    {0x0021, 0x0C, 0x0D, 8, {0x3D, 0x0F, 0, 1, 7, 0, 0, 0}},
    {0x0023, 0x08, 0x09, 8, {}},
    {0x0024, 0x04, 0x04, 4, {0x80, 0, 0, 0}},
    {0x0026, 0x00, 0x00, 0, {}},
    {0x0027, 0x00, 0x00, 4, {}},
    {0x002A, 0x04, 0x04, 4, {1, 0, 0, 0}},
    {0x002B, 0x00, 0x00, 4, {1, 0, 0, 0}},
    {0x002C, 0x00, 0x00, 4, {3, 0, 0, 0}},
    {0x002D, 0x08, 0x09, 4, {0x1F, 0, 0, 0}},
    {0x002E, 0x04, 0x05, 4, {0x7F, 0, 0x0D, 0}},
    {0x002F, 0x08, 0x08, 4, {0x4E, 0, 0, 0}},
    {0x0033, 0x00, 0x00, 8, {0, 0, 0, 1, 0, 0, 0, 0}},
    {0x0034, 0x00, 0x00, 4, {1, 0, 0, 1}},
    {0x0037, 0x01, 0x01, 4, {0, 0x0F, 0, 0}},
    {0x003A, 0x00, 0x00, 4, {1, 0, 0, 0}},
    {0x003B, 0x00, 0x00, 4, {1, 0, 0, 0}},
    {0x0100, 0x03, 0x03, 0, {}},
    {0x0101, 0x00, 0x00, 4, {}},
    {0x0103, 0x00, 0x00, 4, {3, 0, 1, 0}},
    {0x0104, 0x07, 0x07, 4, {}},
    {0x0105, 0x07, 0x07, 4, {}},
    {0x0106, 0x07, 0x07, 4, {0, 0, 0, 1}},
    {0x0107, 0x11, 0x11, 4, {0x0F, 0, 0, 0}},
    {0x0108, 0x03, 0x03, 20, {}},
    {0x010A, 0x00, 0x00, 12, {0x46, 0x44, 0x43, 0, 0x53, 0x54, 0x43, 0, 0x54, 0x4F, 0x43, 0}},
    {0x010B, 0x00, 0x00, 4, {0, 0, 0, 1}},
};
constexpr uint16_t PROFILES[16] = {0x002B, 0x002A, 0x001B, 0x001A, 0x0017, 0x0016,
                                   0x0015, 0x0014, 0x0013, 0x0012, 0x0011, 0x0010,
                                   0x000A, 0x0009, 0x0008, 0x0002};

// Needs s.cur below the unit count; strg_tsk checks the LUN of a CBW before it stores it there.
msc_lun_state& unit() { return s.lun[s.map[s.cur]]; }
uint32_t unit_index() { return s.map[s.cur]; }

// Builds fixed-format sense data, which stays until REQUEST SENSE fetches it or another error
// replaces it. Byte 7 counts what follows it: 18 - 8 = 10. The medium errors pass the first block
// of the failed chunk as info.
void set_sense(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t info = 0) {
  uint8_t* d = s.dma->sense;
  std::memset(d, 0, SENSE_LEN);
  d[0] = 0x70;
  d[2] = key;
  put_be32(d + 3, info);
  d[7] = 10;
  d[12] = asc;
  d[13] = ascq;
}
uint8_t illegal() {
  set_sense(ILLEGAL, 0x24, 0);
  return FAIL;
}
uint8_t not_ready() {
  set_sense(NOT_READY, 0x3A, 0);
  return FAIL;
}

// ---- transfers ----
USB_TRANSFER_REQ req(uint8_t pipe, const void* buf, uint32_t len, uint8_t* st, uint32_t* got) {
  USB_TRANSFER_REQ r{};
  r.pipe = pipe;
  r.buffer = const_cast<void*>(buf);
  r.length = len;
  r.status = st;
  r.actual = got;
  return r;
}

// A receive on the bulk OUT pipe; 0 when it ended with data (whole or short).
int32_t receive(void* buf, uint32_t len, uint32_t* got) {
  uint8_t st = 0;
  *got = 0;
  USB_TRANSFER_REQ r = req(PIPE_OUT, buf, len, &st, got);
  if (USBRecvWait(&r) != 0) return -1;
  // A short packet counts as success, so callers that need an exact length compare got themselves.
  return st == USB_XFER_DONE || st == USB_XFER_SHORT ? 0 : -1;
}

void bulkin_tsk(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    wai_flg(s.bulk_flg, BI_SEND | BI_TERM, TWF_ORW, &got);
    // Termination is tested before a send. After the acknowledgement the task only sleeps, until
    // delete_objects terminates it.
    if (got & BI_TERM) {
      clr_flg(s.bulk_flg, ~BI_TERM);
      set_flg(s.bulk_flg, BI_ACK);
      for (;;) slp_tsk();
    }
    // The flag is created without automatic clearing, so every bit is cleared by hand. clr_flg
    // keeps the bits set in its argument, hence the inverted mask.
    clr_flg(s.bulk_flg, ~BI_SEND);
    uint8_t st = 0;
    uint32_t sent = 0;
    USB_TRANSFER_REQ r = req(PIPE_IN, s.tx_buf, s.tx_len, &st, &sent);
    const int32_t rc = USBSendWait(&r);
    if (rc != 0 || st != USB_XFER_DONE || sent != s.tx_len) {
      printk("[msc] bulkin send: %d %d/%d", static_cast<int>(rc), static_cast<int>(sent),
             static_cast<int>(s.tx_len));
      s.bulkin_result = -1;
    }
    // Set after a failed send too, otherwise bulk_wait would block for ever.
    set_flg(s.bulk_flg, BI_DONE);
  }
}

// Waits for the send in flight; its result (cleared).
int32_t bulk_wait() {
  if (s.tx_busy) {
    FLGPTN got = 0;
    wai_flg(s.bulk_flg, BI_DONE, TWF_ORW, &got);
    clr_flg(s.bulk_flg, ~BI_DONE);
    s.tx_busy = false;
  }
  // The result is handed out once and then cleared, so one failed send does not spoil the next
  // command. With nothing in flight and no failure left it is 0.
  const int32_t r = s.bulkin_result;
  s.bulkin_result = 0;
  return r;
}

// Hands a buffer to the bulk-in task once the previous send has ended.
int32_t bulk_post(const void* buf, uint32_t len) {
  // When the earlier send failed, this buffer is not sent and the caller gets that failure. After
  // a successful post the buffer must stay untouched until the next bulk_wait.
  const int32_t r = bulk_wait();
  if (r != 0) {
    printk("[msc] bulkin send err: %d", static_cast<int>(r));
    return r;
  }
  s.tx_buf = buf;
  s.tx_len = len;
  s.tx_busy = true;
  // The buffer and length must be stored before this, since the bulk-in task may run at once.
  set_flg(s.bulk_flg, BI_SEND);
  return 0;
}

int32_t msc_bulk_in_send(const void* buf, uint32_t len) {
  int32_t r = bulk_post(buf, len);
  if (r == 0 && (r = bulk_wait()) != 0)
    printk("[msc] bulkin sendwait err: %d (cmd: %02x)", static_cast<int>(r), s.cb ? s.cb[0] : 0);
  return r;
}

// A command's data to the PC: no more than the CBW asks; a CBW that announced data to the device
// is a phase error.
uint8_t send_data(const void* buf, uint32_t len) {
  if (s.dtl == 0) return PASS;
  if (!s.dir_in) return PHASE;
  len = std::min(len, s.dtl);
  if (msc_bulk_in_send(buf, len) != 0) return TRANSPORT;
  s.moved = len;
  // An INQUIRY answer of 36 bytes against an announced 255 leaves a residue of 219, which the CSW
  // reports.
  s.residue = s.dtl - len;
  return PASS;
}

// Must come after the data stage. It sends s.residue as the command, or strg_tsk after a failure,
// has left it.
void send_csw(uint8_t status) {
  uint8_t* c = s.dma->csw;
  put_le32(c, CSW_SIG);
  put_le32(c + 4, s.tag);
  put_le32(c + 8, s.residue);
  c[12] = status;
  msc_bulk_in_send(c, CSW_LEN);
}

// ---- units and media ----
void build_inquiry(uint32_t idx) {
  msc_lun_state& u = s.lun[idx];
  uint8_t* q = s.dma->inquiry[idx];
  std::memset(q, 0, INQ_LEN);
  q[0] = u.cdrom ? 5 : 0;
  q[1] = u.removable ? 0x80 : 0;
  q[3] = 2;
  const bool vspec = u.inq[3] && u.inq[3][0];
  // The additional length does not count the first five bytes: 0x1F gives 36 bytes in all, 0x33
  // gives 56 with the vendor-specific text.
  q[4] = vspec ? 0x33 : 0x1F;
  const uint8_t at[4] = {8, 16, 32, 36}, len[4] = {8, 16, 4, 20};
  for (unsigned i = 0; i < 4; ++i) {
    // The fields are padded with spaces and carry no terminating zero; a text longer than its
    // field is cut.
    std::memset(q + at[i], ' ', len[i]);
    if (u.inq[i]) std::memcpy(q + at[i], u.inq[i], std::min<size_t>(len[i], std::strlen(u.inq[i])));
  }
}

void refresh_medium(uint8_t scsi_lun) {
  const uint32_t idx = s.map[scsi_lun];
  msc_lun_state& u = s.lun[idx];
  SCM_CARD_INFO info{};
  bool present = false;
  // A sector size of 0 counts as no card, which keeps the divisions by the block size from
  // dividing by zero.
  if (s.ops->ready(idx) == 1 && s.ops->get_info(idx, &info) == 0)
    present = info.present == 1 && info.sector_size != 0;
  if (present) {
    u.capacity = info.total_sectors;
    u.block = info.sector_size;
    u.card_type = static_cast<uint32_t>(info.format);
  } else {
    u.capacity = u.block = u.card_type = 0;
  }
  const bool was = u.medium & MF_PRESENT;
  // Only a difference in presence shows up here; a card swapped between two looks is flagged
  // through msc_medium_changed.
  if (was != present) u.medium |= MF_CHANGED;
  if (present) {
    u.medium |= MF_PRESENT;
  } else {
    u.medium &= ~(MF_PRESENT | 2u);
  }
  if ((present && info.write_protect) || u.readonly) {
    u.medium |= MF_WP;
  } else {
    u.medium &= ~MF_WP;
  }
}

// The medium-change check: false when the command fails with the change reported.
bool check_change() {
  // A change fails one command only. After a new card the first command gets UNIT ATTENTION and
  // the next one goes through. True does not mean that a card is there: an absence already
  // reported passes too, so callers test usable() or MF_PRESENT afterwards.
  refresh_medium(s.cur);
  msc_lun_state& u = unit();
  if (!(u.medium & MF_CHANGED)) return true;
  // The mask 0x78 covers MF_EJECTED as well, so a card put in after an eject is usable again.
  u.medium &= ~MF_CHANGE_BITS;
  if (u.medium & MF_PRESENT) {
    set_sense(UNIT_ATTENTION, 0x28, 0);
    s.cd_change = 1;
  } else {
    set_sense(NOT_READY, 0x3A, 0);
    s.cd_change = 0;
  }
  return false;
}

bool usable() {
  const msc_lun_state& u = unit();
  return (u.medium & MF_PRESENT) && !(u.medium & MF_EJECTED);
}

// Reads or writes under the class semaphore, with retries.
bool medium_io(bool write, void* buf, uint32_t lba, uint32_t n, unsigned tries) {
  // The semaphore is taken anew for each try. The manager task takes it before it terminates the
  // command task, which therefore cannot die while holding it. tries must be at least 1, or
  // nothing is accessed and the call fails.
  for (unsigned t = 0; t < tries; ++t) {
    wai_sem(s.sem);
    const int rc = write ? s.ops->write(unit_index(), buf, lba, n)
                         : s.ops->read(unit_index(), buf, lba, n);
    sig_sem(s.sem);
    if (rc == 0) return true;
  }
  return false;
}

// ---- the commands ----
uint8_t test_unit_ready() {
  if (!check_change()) return FAIL;
  if (s.dtl != 0) return illegal();
  if (!usable()) return not_ready();
  return PASS;
}

uint8_t request_sense() {
  const uint8_t alloc = s.cb[4];
  if (alloc == 0) return illegal();
  // The result is ignored on purpose: a change found here has just written its own sense data, and
  // that is what the PC should get.
  check_change();
  const uint8_t r = send_data(s.dma->sense, std::min<uint32_t>(SENSE_LEN, alloc));
  const uint8_t key = s.dma->sense[2];
  // The keys defined above, other than NO_SENSE, all have bit 1 or bit 2 set, so sense delivered
  // once is cleared. An ejected medium goes on reporting NOT READY. send_data has waited for the
  // transfer, so the buffer is free to change.
  if (key & 0x06) {
    if (unit().medium & MF_EJECTED) {
      set_sense(NOT_READY, 0x3A, 0);
    } else {
      set_sense(NO_SENSE, 0, 0);
    }
  }
  return r;
}

uint8_t inquiry() {
  // Vital product data is not offered, so its enable bit or a page code is refused. There is no
  // medium check: a PC can identify an empty reader, and a pending change stays for the next
  // command.
  if ((s.cb[1] >> 5) > s.count - 1 || (s.cb[1] & 1) || s.cb[2] != 0) return illegal();
  const uint8_t* q = s.dma->inquiry[unit_index()];
  const uint32_t alloc = get_be16(s.cb + 3);
  return send_data(q, std::min<uint32_t>(q[4] + 5u, alloc));
}

uint32_t mode_pages(uint8_t* out, uint8_t code) {
  uint32_t n = 0;
  for (const uint8_t* p : s.pages) {
    // Code 0x3F asks for all pages. The built-in nine take 106 parameter bytes and 18 header
    // bytes, 124 in all; an unknown code adds nothing.
    if (code != 0x3F && (p[0] & 0x3F) != code) continue;
    std::memcpy(out + n, p, p[1] + 2u);
    n += p[1] + 2u;
  }
  return n;
}

uint8_t mode_sense(bool ten) {
  const uint8_t ctl = ten ? s.cb[9] : s.cb[5];
  if (ctl & 3) return illegal();
  const uint32_t alloc = ten ? get_be16(s.cb + 7) : s.cb[4];
  if (ten && alloc == 0) return PASS;
  if (!check_change()) {
    // The CSW goes out from here and SENT tells strg_tsk to add neither a halt nor a second
    // status.
    if (!ten && alloc == 0) {
      send_csw(FAIL);
      return SENT;
    }
    return FAIL;
  }
  if (alloc == 0) return PASS;
  uint8_t* a = s.dma->answer;
  std::memset(a, 0, sizeof s.dma->answer);
  const uint32_t hdr = ten ? 8 : 4;
  const uint8_t wp = (unit().medium & MF_WP) ? 0x80 : 0;
  uint32_t n = hdr;
  const bool dbd = s.cb[1] & 0x08;
  if (!dbd) n += 8;  // one zero block descriptor
  n += mode_pages(a + n, s.cb[2] & 0x3F);
  if (ten) {
    // The length field does not count itself: 8 header, 8 descriptor and 124 page bytes give 138
    // here, while the short form has 136 bytes in all and writes 135. It states the full size even
    // when the answer is cut to alloc.
    put_be16(a, static_cast<uint16_t>(n - 2));
    a[3] = wp;
    a[7] = dbd ? 0 : 8;
  } else {
    a[0] = static_cast<uint8_t>(n - 1);
    a[2] = wp;
    a[3] = dbd ? 0 : 8;
  }
  return send_data(a, std::min(n, alloc));
}

uint8_t mode_select() {
  // Refused before anything is received, so strg_tsk halts the OUT pipe to stop the host's data.
  if ((s.cb[5] & 3) || s.dir_in || s.dtl < 4 || s.dtl > sizeof s.dma->answer) return illegal();
  uint32_t left = std::min<uint32_t>(s.cb[4], s.dtl), got = 0;
  uint8_t* a = s.dma->answer;
  // The whole parameter list comes in one transfer; it is at most 255 bytes.
  if (receive(a, s.dtl, &got) != 0) return TRANSPORT;
  s.moved = got;
  s.residue = s.dtl - got;
  // Parsing is limited by the smallest of the CDB's length, the announced length and what arrived.
  left = std::min(left, got);
  if (left < 4) return illegal();
  // With 8 descriptor bytes the first page starts at 12. A large a[3] puts at beyond left, and the
  // loop does not run.
  uint32_t at = 4 + a[3];  // header, then the block descriptors, read and discarded
  while (at + 2 <= left) {
    const uint8_t code = a[at] & 0x3F, len = a[at + 1];
    uint8_t* slot = nullptr;
    for (uint8_t* p : s.pages)
      if ((p[0] & 0x3F) == code) slot = p;
    if (!slot) {
      set_sense(ILLEGAL, 0x26, 0x02);
      return FAIL;
    }
    // A page longer than its slot, or than what was sent, would write past it.
    if (len + 2u > PAGE_SLOT || at + 2u + len > left) {
      set_sense(ILLEGAL, 0x26, 0);
      return FAIL;
    }
    // A stored page takes effect at once, since the read, write and verify retry counts come from
    // these slots. Pages stored before a later one is refused stay changed.
    std::memcpy(slot, a + at, len + 2u);
    at += 2u + len;
  }
  return PASS;
}

uint8_t start_stop() {
  if (!check_change()) return FAIL;
  if (!(unit().medium & MF_PRESENT)) {
    not_ready();
    send_csw(FAIL);
    return SENT;
  }
  switch (s.cb[4] & 3) {
    case 0:
    case 1:
    case 3: return (s.cb[4] & ~3u) ? illegal() : PASS;
    case 2:
      if (s.cb[4] != 2) return illegal();
      // The card stays in the slot but usable() now refuses it. A medium change or a refresh of
      // the units removes the mark.
      unit().medium |= MF_EJECTED;
      set_sense(NOT_READY, 0x3A, 0);
      return PASS;
  }
  return illegal();
}

uint8_t prevent_allow() {
  if (!check_change()) return FAIL;
  if (!(unit().medium & MF_PRESENT)) {
    not_ready();
    send_csw(FAIL);
    return SENT;
  }
  // Only "allow removal" succeeds, as the card cannot be locked in.
  return s.cb[4] == 0 ? PASS : illegal();
}

uint8_t read_format_capacities() {
  if (!check_change()) return FAIL;
  // A constant answer, not the card's size: 8 bytes follow, with 0x01000000 blocks, descriptor
  // type 3 and a block length of 0x200, or 512.
  static constexpr uint8_t ANSWER[12] = {0, 0, 0, 8, 1, 0, 0, 0, 3, 0, 2, 0};
  std::memcpy(s.dma->answer, ANSWER, sizeof ANSWER);
  return send_data(s.dma->answer, std::min<uint32_t>(sizeof ANSWER, get_be16(s.cb + 7)));
}

uint8_t read_capacity() {
  if (!check_change()) return FAIL;
  if (!usable()) return not_ready();
  // The PC expects the address of the last block, not the count: 1000 blocks give 999.
  put_be32(s.dma->answer, unit().capacity - 1);
  put_be32(s.dma->answer + 4, unit().block);
  return send_data(s.dma->answer, 8);
}

// The checks READ, WRITE and VERIFY share; PASS to go on.
uint8_t rw_checks(bool in, uint32_t lba, uint32_t count) {
  const msc_lun_state& u = unit();
  if (!usable() || u.block == 0) return not_ready();
  if (s.dir_in != (in ? 1 : 0) && s.dtl != 0) return illegal();
  // The CDB and the CBW must agree exactly: 8 blocks of 512 need a dtl of 4096. The product is
  // taken in 64 bits so that it cannot wrap into a match.
  if (uint64_t{count} * u.block != s.dtl) return illegal();
  // Blocks beyond the medium, or an address that wraps: nothing moves.
  if (uint64_t{lba} + count > u.capacity) {
    set_sense(ILLEGAL, 0x21, 0);
    return FAIL;
  }
  return PASS;
}

uint8_t read10() {
  if (!check_change()) return FAIL;
  const uint32_t lba = get_be32(s.cb + 2), count = get_be16(s.cb + 7);
  // All checks come before the first access, so a refused command has moved no data.
  if (const uint8_t r = rw_checks(true, lba, count); r != PASS) return r;
  if (count == 0) return PASS;
  msc_lun_state& u = unit();
  // With 512-byte blocks this is 32, so a read of 100 blocks runs as 32, 32, 32 and 4.
  const uint32_t per = CHUNK / u.block;
  // Byte 3 of page 0x01 is the read retry count; its built-in 1 gives two tries.
  const unsigned tries = s.pages[0][3] + 1u;
  uint32_t done = 0;
  unsigned b = 0;
  s.in_read = 1;
  uint8_t status = PASS;
  while (done < count) {
    const uint32_t n = std::min(per, count - done);
    uint8_t* buf = s.dma->data[b];
    // This buffer's previous chunk has left: the post of the chunk after it waited for that.
    if (!medium_io(false, buf, lba + done, n, tries)) {
      set_sense(MEDIUM_ERROR, 0x11, 0, lba + done);
      status = FAIL;
      break;
    }
    // Changes one byte in the buffer, not on the card, so that the data looks different after each
    // card change. The first change adds 0, the next 1. Clearing cd_change limits it to one chunk
    // per change.
    if (u.card_type == CARD_NOT_FAT && s.cd_change && buf[0] == 1 && buf[1] == 0) {
      buf[4] = static_cast<uint8_t>(buf[4] + s.cd_volume++);
      s.cd_change = 0;
    }
    if (bulk_post(buf, n * u.block) != 0) {
      status = TRANSPORT;
      break;
    }
    done += n;
    b ^= 1;
  }
  // The last chunk is still on its way when the loop ends. Waiting also after a medium error keeps
  // the halt and the CSW from overtaking it.
  if (bulk_wait() != 0) status = TRANSPORT;
  s.in_read = 0;
  s.moved = done * u.block;
  s.residue = s.dtl - s.moved;
  return status;
}

uint8_t write10() {
  if (!check_change()) return FAIL;
  const uint32_t lba = get_be32(s.cb + 2), count = get_be16(s.cb + 7);
  msc_lun_state& u = unit();
  if (const uint8_t r = rw_checks(false, lba, count); r != PASS) return r;
  // Tested before any data is received; strg_tsk then halts the OUT pipe, because nothing was
  // moved.
  if (u.medium & MF_WP) {
    set_sense(DATA_PROTECT, 0x27, 0);
    return FAIL;
  }
  if (count == 0) return PASS;
  const uint32_t per = CHUNK / u.block;
  const unsigned tries = s.pages[0][8] + 1u;
  uint32_t done = 0, got_all = 0;
  uint8_t status = PASS;
  s.in_write = 1;
  while (done < count) {
    const uint32_t n = std::min(per, count - done);
    uint32_t got = 0;
    if (receive(s.dma->data[0], n * u.block, &got) != 0) {
      status = TRANSPORT;
      break;
    }
    got_all += got;
    if (got != n * u.block) {
      status = TRANSPORT;
      break;
    }
    // Once a write has failed the loop goes on receiving but writes no more. The data stage then
    // completes, no pipe is halted and the PC gets the failure in the CSW, with the sense pointing
    // at the first bad chunk.
    if (status == PASS && !medium_io(true, s.dma->data[0], lba + done, n, tries)) {
      set_sense(MEDIUM_ERROR, 0x03, 0, lba + done);
      status = FAIL;  // the rest is received and dropped
    }
    done += n;
  }
  s.in_write = 0;
  s.moved = got_all;
  s.residue = s.dtl - got_all;
  return status;
}

uint8_t verify10() {
  if (!check_change()) return FAIL;
  const msc_lun_state& u = unit();
  if (!usable() || u.block == 0) return not_ready();
  const uint32_t lba = get_be32(s.cb + 2), count = get_be16(s.cb + 7);
  // Without the byte-check bit the PC sends no data to compare, and the command passes without
  // reading the card.
  if (!(s.cb[1] & 0x02)) {
    s.residue = s.dtl;
    return PASS;
  }
  if (const uint8_t r = rw_checks(false, lba, count); r != PASS) return r;
  const uint32_t per = CHUNK / u.block;
  const unsigned tries = s.pages[3][3] + 1u;
  uint32_t done = 0, got_all = 0;
  uint8_t status = PASS;
  s.in_verify = 1;
  while (done < count) {
    const uint32_t n = std::min(per, count - done);
    uint32_t got = 0;
    if (receive(s.dma->data[0], n * u.block, &got) != 0 || got != n * u.block) {
      status = TRANSPORT;
      break;
    }
    got_all += got;
    if (status == PASS) {
      if (!medium_io(false, s.dma->data[1], lba + done, n, tries)) {
        set_sense(MEDIUM_ERROR, 0x11, 0, lba + done);
        status = FAIL;
      } else if (std::memcmp(s.dma->data[0], s.dma->data[1], n * u.block) != 0) {
        set_sense(MISCOMPARE, 0x1D, 0);
        status = FAIL;
      }
    }
    done += n;
  }
  s.in_verify = 0;
  s.moved = got_all;
  s.residue = s.dtl - got_all;
  return status;
}

void put_addr(uint8_t* p, uint32_t lba, bool msf) {
  if (!msf) {
    put_be32(p, lba);
    return;
  }
  // Minute, second and frame addresses have 75 frames a second and start 2 seconds, or 150 frames,
  // in. Block 0 becomes 0:02:00 and block 4500 becomes 1:02:00.
  const uint32_t f = lba + 150;
  p[0] = 0;
  p[1] = static_cast<uint8_t>(f / (75 * 60));
  p[2] = static_cast<uint8_t>((f / 75) % 60);
  p[3] = static_cast<uint8_t>(f % 75);
}

uint8_t read_toc() {
  if (!(unit().medium & MF_PRESENT)) return not_ready();
  msc_lun_state& u = unit();
  uint32_t leadout = 0;
  bool have = false;
  if (u.card_type == CARD_NOT_FAT) {
    leadout = u.capacity;
    have = true;
  } else if (medium_io(false, s.dma->sector, 64, 1, 1) &&
             std::memcmp(s.dma->sector + 1, "CD001", 5) == 0) {
    leadout = get_be32(s.dma->sector + 84);
    have = true;
  }
  if (!have) return FAIL;
  const bool msf = s.cb[1] & 0x02;
  // The top bit of the control byte selects the full format, whatever byte 2 says.
  const uint8_t format = (s.cb[9] & 0x80) ? 2 : (s.cb[2] & 0x0F);
  uint8_t* a = s.dma->answer;
  std::memset(a, 0, 64);
  uint32_t size = 0;
  if (format == 0) {
    // The header takes 4 bytes and each of the two descriptors 8: track 1, and 0xAA for the
    // lead-out.
    size = 20;
    a[2] = a[3] = 1;
    a[5] = 0x14, a[6] = 1;
    put_addr(a + 8, 0, msf);
    a[13] = 0x14, a[14] = 0xAA;
    put_addr(a + 16, leadout, msf);
  } else if (format == 1) {
    size = 12;
    a[2] = a[3] = 1;
    a[5] = 0x14, a[6] = 1;
    put_addr(a + 8, 0, msf);
  } else if (format == 2) {
    // The header takes 4 bytes and each of the four entries 11: first track, last track, lead-out
    // and the start of track 1.
    size = 48;
    a[2] = a[3] = 1;
    uint8_t* d = a + 4;
    const uint8_t points[4] = {0xA0, 0xA1, 0xA2, 1};
    for (unsigned i = 0; i < 4; ++i, d += 11) {
      d[0] = 1;
      d[1] = i == 3 ? 0x14 : 0x16;
      d[3] = points[i];
      if (i < 2) d[8] = 1;
      if (i == 2) {
        uint8_t m[4];
        put_addr(m, leadout, true);
        d[8] = m[1], d[9] = m[2], d[10] = m[3];
      }
      if (i == 3) d[8] = 0, d[9] = 2, d[10] = 0;
    }
  } else {
    return illegal();
  }
  const uint32_t n = std::min<uint32_t>(get_be16(s.cb + 7), size);
  // The length follows the cut answer: 12 bytes asked of format 0 give 10. The test for n below 2
  // prevents a wrap.
  put_be16(a, static_cast<uint16_t>(n >= 2 ? n - 2 : 0));
  return send_data(a, n);
}

void build_features() {
  uint8_t* f = s.dma->features;
  const bool rw = s.profile == 10;
  const uint16_t block = s.count > 0 ? static_cast<uint16_t>(unit().block) : 0;
  uint32_t n = 0;
  put_be16(f, 0x0000);
  f[2] = 0x03;
  // 16 profiles of 4 bytes each; with the 4-byte header the next feature starts at 68.
  f[3] = 64;
  for (unsigned i = 0; i < 16; ++i) {
    put_be16(f + 4 + 4 * i, PROFILES[i]);
    f[6 + 4 * i] = PROFILES[i] == static_cast<uint16_t>(s.profile) ? 1 : 0;
    f[7 + 4 * i] = 0;
  }
  n = 4 + 64;
  for (const Feature& e : FEATURE_TABLE) {
    put_be16(f + n, e.code);
    f[n + 2] = rw ? e.flags_rw : e.flags;
    f[n + 3] = e.len;
    std::memcpy(f + n + 4, e.data, e.len);
    if (e.code == 0x0010) put_be16(f + n + 6, block);
    if (e.code == 0x0020) put_be16(f + n + 10, block);
    n += 4u + e.len;
  }
  s.features_len = n;
}

uint8_t get_configuration() {
  if (!(unit().medium & MF_PRESENT)) return not_ready();
  if (s.profile != 9 && s.profile != 10) return illegal();
  const uint8_t rt = s.cb[1] & 3;
  const uint16_t start = get_be16(s.cb + 2);
  uint8_t* a = s.dma->answer;
  uint32_t n = 8;
  for (uint32_t at = 0; at < s.features_len;) {
    const uint8_t* e = s.dma->features + at;
    const uint32_t len = 4u + e[3];
    const uint16_t code = get_be16(e);
    // Type 0 takes every feature from start on, type 1 only the current ones among them, and the
    // others just the one named.
    const bool take = rt == 0 ? code >= start : rt == 1 ? (code >= start && (e[2] & 1))
                                                        : code == start;
    if (take && n + len <= sizeof s.dma->answer) {
      std::memcpy(a + n, e, len);
      n += len;
    }
    at += len;
  }
  // The length does not count its own 4 bytes. For feature 0x0003 alone n is 8 + 8 = 16, so 12 is
  // stored.
  put_be32(a, n - 4);
  a[4] = a[5] = 0;
  put_be16(a + 6, static_cast<uint16_t>(s.profile));
  return send_data(a, std::min<uint32_t>(n, get_be16(s.cb + 7)));
}

uint8_t dispatch() {
  switch (s.cb[0]) {
    case 0x00: return test_unit_ready();
    case 0x03: return request_sense();
    case 0x12: return inquiry();
    case 0x15: return mode_select();
    case 0x1A: return mode_sense(false);
    case 0x1B: return start_stop();
    case 0x1E: return prevent_allow();
    case 0x23: return read_format_capacities();
    case 0x25: return read_capacity();
    case 0x28: return read10();
    case 0x2A: return write10();
    case 0x2F: return verify10();
    case 0x43: return read_toc();
    case 0x46: return get_configuration();
    case 0x5A: return mode_sense(true);
    default: return illegal();
  }
}

// Waits for the host's reset recovery (or the end).
bool wait_recovery() {
  FLGPTN got = 0;
  wai_flg(s.cmd_flg, CMD_RESET | CMD_TERM, TWF_ORW, &got);
  // CMD_TERM is left set, so the poll at the head of strg_tsk's loop finds it and acknowledges.
  clr_flg(s.cmd_flg, ~CMD_RESET);
  return !(got & CMD_TERM);
}

void strg_tsk(VP_INT) {
  if (!s.ops) {
    printk("[msc] fail to initialize FSLIB");
    for (;;) slp_tsk();
  }
  for (int32_t i = 0; i < s.count; ++i) {
    const msc_lun_state& u = s.lun[s.map[i]];
    printk("[msc] %d: %c %s", static_cast<int>(i), u.letter, u.name);
    build_inquiry(s.map[i]);
  }
  for (unsigned i = 0; i < PAGES; ++i) {
    uint8_t* p = s.pages[i];
    std::memset(p, 0, PAGE_SLOT);
    p[0] = PAGE_DEFS[i].code;
    p[1] = PAGE_DEFS[i].len;
    for (const auto& kv : PAGE_DEFS[i].set)
      if (kv[0]) p[kv[0]] = kv[1];
  }
  s.cur = 0;
  build_features();
  dly_tsk(s.start_delay);
  s.start_delay = 100;
  for (;;) {
    FLGPTN flags = 0;
    // A poll, because the task spends its idle time in receive. The manager sets the bit and then
    // aborts the pipe, which brings the task back here.
    pol_flg(s.cmd_flg, CMD_TERM, TWF_ORW, &flags);
    if (flags & CMD_TERM) {
      set_flg(s.cmd_flg, CMD_ACK);
      for (;;) slp_tsk();
    }
    uint8_t* cbw = s.dma->cbw;
    uint32_t got = 0;
    if (receive(cbw, sizeof s.dma->cbw, &got) != 0) continue;
    // Drops a reset that came before this CBW; otherwise wait_recovery would return at once for an
    // invalid one.
    clr_flg(s.cmd_flg, ~CMD_RESET);
    const uint8_t lun = cbw[13], cblen = cbw[14];
    // The buffer is larger than a CBW, so an oversized packet shows in got and is refused instead
    // of being cut to a valid length.
    if (got != CBW_LEN || get_le32(cbw) != CBW_SIG || (lun & 0xF0) || (cblen & 0xE0) ||
        lun >= s.count || cblen == 0 || cblen > 16) {
      // Not a meaningful CBW: both pipes stay halted until the host's reset recovery.
      set_sense(ILLEGAL, 0x24, 0);
      USBSetPipeStall(PIPE_IN, 1);
      USBSetPipeStall(PIPE_OUT, 1);
      if (!wait_recovery()) continue;
      continue;
    }
    s.tag = get_le32(cbw + 4);
    s.dtl = get_le32(cbw + 8);
    s.dir_in = (cbw[12] & 0x80) ? 1 : 0;
    // Points into the receive buffer, so the CDB is valid until the next CBW is received.
    s.cb = cbw + 15;
    s.residue = s.moved = 0;
    if (s.refresh) {
      for (int32_t i = 0; i < s.count; ++i) {
        // With the old state wiped, a card that is present looks newly inserted, and each such
        // unit reports one UNIT ATTENTION.
        s.lun[s.map[i]].medium = 0;
        refresh_medium(static_cast<uint8_t>(i));
      }
      s.refresh = 0;
    }
    s.cur = lun;
    msc_lun_state& u = unit();
    ++s.commands;
    const uint8_t op = s.cb[0];
    u.busy = BUSY_RUN | (op == 0x28 ? BUSY_READ : op == 0x2A ? BUSY_WRITE
                                                 : op == 0x2F ? BUSY_VERIFY : 0);
    if (op == 0x28 || op == 0x2A) get_tim(&u.access);
    // Held for the command and its data stage, so the camera cannot take the drive in between. The
    // CSW follows after the release, except where a command sends its own.
    s.ops->lock(unit_index());
    // 0xFD marks a command not yet handled. The hook sees each command before dispatch, and unless
    // it returns -1 its status is final.
    uint8_t status = 0xFD;
    if (s.vendor) {
      uint8_t vs = 0;
      if (s.vendor(s.cb, &vs) != -1) status = vs;
    }
    if (status == 0xFD) status = dispatch();
    s.ops->unlock(unit_index());
    u.busy = 0;
    s.last_op = op;
    s.last_status = status;
    // Any other status, such as TRANSPORT or SENT, gets neither CSW nor halt.
    if (status == PASS) {
      send_csw(PASS);
    } else if (status == FAIL || status == PHASE) {
      // The pipe of a data stage the command did not complete is halted, so that the host stops
      // there; one whose data all moved is not, or the host's next CBW would meet the halt.
      s.residue = s.dtl - s.moved;
      // A read of 32768 bytes that fails on its second chunk has moved 16384: the residue is 16384
      // and the IN pipe is halted.
      if (s.moved < s.dtl) USBSetPipeStall(s.dir_in ? PIPE_IN : PIPE_OUT, 1);
      send_csw(status);
    }
  }
}

void mng_tsk(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    wai_flg(s.mng_flg, MNG_MAXLUN | MNG_TERM, TWF_ORW, &got);
    // Clears just the bits it has seen, so a request arriving meanwhile is kept for the next
    // round.
    clr_flg(s.mng_flg, ~(got & (MNG_MAXLUN | MNG_TERM)));
    if (got & MNG_MAXLUN) {
      s.dma->ep0[0] = s.max_lun;
      uint8_t st = 0;
      uint32_t n = 0;
      // Sent from this task because USBSendWait blocks, and class_request runs in the driver task.
      USB_TRANSFER_REQ r = req(PIPE_EP0_IN, s.dma->ep0, 1, &st, &n);
      USBSendWait(&r);
    }
    if (got & MNG_TERM) {
      // Set before the aborts. In the other order the command task could miss it and block in a
      // new receive.
      set_flg(s.cmd_flg, CMD_TERM);
      USBAbortPipe(PIPE_IN);
      USBAbortPipe(PIPE_OUT);
      FLGPTN ack = 0;
      // The wait is bounded, so a command task that does not answer in time is terminated below
      // all the same.
      twai_flg(s.cmd_flg, CMD_ACK, TWF_ORW, &ack, 500);
      // Never in the middle of a medium access.
      wai_sem(s.sem);
      ter_tsk(s.cmd_tsk);
      clr_flg(s.cmd_flg, 0);
      sig_sem(s.sem);
      set_flg(s.mng_flg, MNG_ACK);
      for (;;) slp_tsk();
    }
  }
}

// In the driver task: the class requests on endpoint 0.
void class_request(uintptr_t arg) {
  // The argument is the 8-byte setup packet: request type, request, then value, index and length,
  // low byte first. 0xFF is the Bulk-Only reset and 0xFE is Get Max LUN; anything else is stalled.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arg);
  const uint16_t value = get_le16(p + 2), index = get_le16(p + 4), length = get_le16(p + 6);
  if (p[0] == 0x21 && p[1] == 0xFF && value == 0 && length == 0 && index == 0) {
    udc_ep_ctrl(PIPE_EP0_IN, UDC_EP_ZLP);
    set_flg(s.cmd_flg, CMD_RESET);
    return;
  }
  if (p[0] == 0xA1 && p[1] == 0xFE && value == 0 && length == 1 && index == 0) {
    set_flg(s.mng_flg, MNG_MAXLUN);
    return;
  }
  udc_ep_ctrl(PIPE_EP0_OUT, UDC_EP_STALL);
  udc_ep_ctrl(PIPE_EP0_IN, UDC_EP_STALL);
}

void bus_reset(uintptr_t) {
  USBSetPipeStall(PIPE_IN, 0);
  USBSetPipeStall(PIPE_OUT, 0);
  // Wakes a command task that waits in wait_recovery after an invalid CBW.
  if (s.cmd_flg > 0) set_flg(s.cmd_flg, CMD_RESET);
  if (!s.refresh) {
    // A pending refresh means no valid CBW has come since it was requested. Otherwise the next
    // start of the command task waits 3000 instead of 100.
    s.start_delay = 3000;
    udc_msc_reset_recovery();
  }
}

void delete_objects() {
  // Tasks go first, because they wait on the flags and use the buffers freed below. IDs of 0 are
  // skipped, so it also cleans up a half-finished msc_class_init.
  for (ID* t : {&s.cmd_tsk, &s.bulk_tsk, &s.mng_tsk}) {
    if (*t > 0) {
      ter_tsk(*t);
      del_tsk(*t);
    }
    *t = 0;
  }
  for (ID* f : {&s.cmd_flg, &s.bulk_flg, &s.mng_flg}) {
    if (*f > 0) del_flg(*f);
    *f = 0;
  }
  if (s.sem > 0) del_sem(s.sem);
  s.sem = 0;
  if (s.raw) rel_align_buf(s.raw, 1);
  s.raw = nullptr;
  s.dma = nullptr;
}

}  // namespace

void msc_reset_luns(const msc_lun_ops* ops) {
  s.count = 0;
  std::memset(s.map, 0, sizeof s.map);
  for (msc_lun_state& u : s.lun) u = msc_lun_state{};
  s.ops = ops;
  // Turns the zero of fresh memory into "no profile", while a profile chosen earlier survives.
  if (s.profile == 0) s.profile = -1;
}

namespace {
bool bad_index(uint32_t lun) {
  if (lun < MSC_MAX_LUNS) return false;
  printk("[msc] invalid drive: %d", static_cast<int>(lun));
  return true;
}
}  // namespace

int32_t msc_set_lun_name(uint32_t lun, char letter, const char* name) {
  if (bad_index(lun)) return -1;
  // Copies at most 63 characters; the last byte remains the zero that msc_reset_luns put there.
  std::strncpy(s.lun[lun].name, name ? name : "", sizeof s.lun[lun].name - 1);
  s.lun[lun].letter = letter;
  return 0;
}
int32_t msc_set_lun_inquiry(uint32_t lun, const msc_inquiry_strings* rec) {
  if (bad_index(lun) || !rec) return -1;
  // Only pointers are kept, so the strings must stay valid until build_inquiry has copied them.
  s.lun[lun].inq[0] = rec->vendor;
  s.lun[lun].inq[1] = rec->product;
  s.lun[lun].inq[2] = rec->revision;
  s.lun[lun].inq[3] = rec->vspec;
  return 0;
}
int32_t msc_set_lun_removable(uint32_t lun, int32_t on) {
  if (bad_index(lun)) return -1;
  s.lun[lun].removable = on ? 1 : 0;
  return 0;
}
int32_t msc_set_lun_readonly(uint32_t lun, int32_t on) {
  if (bad_index(lun)) return -1;
  s.lun[lun].readonly = on ? 1 : 0;
  return 0;
}
int32_t msc_set_lun_cdrom(uint32_t lun, int32_t on) {
  if (bad_index(lun)) return -1;
  s.lun[lun].cdrom = on ? 1 : 0;
  return 0;
}

int32_t msc_add_lun(uint32_t lun) {
  if (bad_index(lun) || s.count >= static_cast<int32_t>(MSC_MAX_LUNS)) return -1;
  msc_lun_state& u = s.lun[lun];
  // Needs the option flags and s.ops, so those have to be set before the unit is added.
  if (!u.removable && !u.cdrom && u.readonly && s.ops) {
    // A fixed disk the PC may not write still needs a signature it can tell disks apart by.
    void* al = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&al, &raw, 512, 32, 1) == 0 && al) {
      auto* sec = static_cast<uint8_t*>(al);
      // Offset 440 of the first sector is the disk signature of a partition table. It is written
      // only when zero, and the | 1 makes the new value non-zero, so the next start leaves it
      // alone.
      if (s.ops->read(lun, sec, 0, 1) == 0 && get_le32(sec + 440) == 0) {
        SYSTIM t{};
        get_tim(&t);
        std::srand(t.ltime);
        put_le32(sec + 440, static_cast<uint32_t>(std::rand()) | 1u);
        s.ops->write(lun, sec, 0, 1);
      }
      rel_align_buf(raw, 1);
    }
  }
  u.busy = 0;
  u.access = SYSTIM{};
  u.scsi_lun = static_cast<uint8_t>(s.count);
  s.map[s.count++] = static_cast<uint8_t>(lun);
  return 0;
}

// Takes off the last unit by lowering the count; its entry in map stays but is no longer reached.
void msc_drop_lun() {
  if (s.count > 0) --s.count;
}
int32_t msc_get_lun_count() { return s.count; }

uint32_t msc_lun_get_busy(uint32_t lun) { return lun < MSC_MAX_LUNS ? s.lun[lun].busy : 0; }
void msc_lun_get_access_time(uint32_t out[2], uint32_t lun) {
  if (!out) return;
  out[0] = lun < MSC_MAX_LUNS ? s.lun[lun].access.utime : 0;
  out[1] = lun < MSC_MAX_LUNS ? s.lun[lun].access.ltime : 0;
}

void msc_request_refresh() { s.refresh = 1; }
void msc_medium_changed(uint32_t lun) {
  if (!bad_index(lun)) s.lun[lun].medium |= MF_CHANGED;
}
uint32_t msc_busy_mask() {
  // These bits differ from the BUSY_ ones of a unit's busy word: reading is 4 here and 1 there.
  return (s.in_read ? 4u : 0u) | (s.in_write ? 2u : 0u) | (s.in_verify ? 1u : 0u);
}

int32_t msc_class_init() {
  if (s.running) return 0;
  void* al = nullptr;
  if (get_align_buf(&al, &s.raw, sizeof(Dma), 32, 1) != 0 || !al) return USB_ERR_OS;
  s.dma = static_cast<Dma*>(al);
  std::memset(s.dma, 0, sizeof(Dma));
  // Keeps the longer delay that bus_reset may have left for this start.
  s.start_delay = s.start_delay ? s.start_delay : 100;
  s.tx_busy = false;
  s.bulkin_result = 0;
  const T_CFLG flg{TA_TFIFO | TA_WMUL, 0};
  const T_CSEM sem{TA_TPRI, 1, 1};
  // Created without TA_ACT, so no task runs before the names, max_lun and callbacks below are in
  // place. A lower number is a higher priority: manager, command task, bulk-in.
  const T_CTSK cmd{TA_HLNG, 0, strg_tsk, 37, sizeof cmd_stack, cmd_stack};
  const T_CTSK mng{TA_HLNG, 0, mng_tsk, 36, sizeof mng_stack, mng_stack};
  const T_CTSK bulk{TA_HLNG, 0, bulkin_tsk, 38, sizeof bulk_stack, bulk_stack};
  ER_ID id = 0;
  // Each ID is stored as soon as it exists and the chain stops at the first failure, so
  // delete_objects finds exactly what was made.
  bool ok = (id = acre_flg(&flg)) > 0 && (s.cmd_flg = static_cast<ID>(id)) &&
            (id = acre_flg(&flg)) > 0 && (s.bulk_flg = static_cast<ID>(id)) &&
            (id = acre_flg(&flg)) > 0 && (s.mng_flg = static_cast<ID>(id)) &&
            (id = acre_sem(&sem)) > 0 && (s.sem = static_cast<ID>(id)) &&
            (id = acre_tsk(&cmd)) > 0 && (s.cmd_tsk = static_cast<ID>(id)) &&
            (id = acre_tsk(&mng)) > 0 && (s.mng_tsk = static_cast<ID>(id)) &&
            (id = acre_tsk(&bulk)) > 0 && (s.bulk_tsk = static_cast<ID>(id));
  if (!ok) {
    delete_objects();
    return USB_ERR_OS;
  }
  set_tsk_name(s.cmd_tsk, "usb_strg_tsk");
  set_tsk_name(s.mng_tsk, "usb_strg_mng_tsk");
  set_tsk_name(s.bulk_tsk, "usb_strg_bulkin_tsk");
  s.max_lun = static_cast<uint8_t>(s.count > 0 ? s.count - 1 : 0);
  USBSetClassCallback(0, 4, bus_reset);
  USBSetClassCallback(0, 1, class_request);
  // The command task starts last, since it relies on the other two.
  if (act_tsk(s.bulk_tsk) != E_OK || act_tsk(s.mng_tsk) != E_OK || act_tsk(s.cmd_tsk) != E_OK) {
    USBSetClassCallback(0, 4, nullptr);
    USBSetClassCallback(0, 1, nullptr);
    delete_objects();
    return USB_ERR_OS;
  }
  s.running = true;
  return 0;
}

int32_t msc_class_terminate() {
  if (!s.running) return 0;
  USBSetClassCallback(0, 4, nullptr);
  USBSetClassCallback(0, 1, nullptr);
  // The manager ends the command task before the bulk-in task is stopped, because a command may
  // still be waiting for its send. Both waits are bounded, and delete_objects terminates whatever
  // is left.
  set_flg(s.mng_flg, MNG_TERM);
  FLGPTN got = 0;
  twai_flg(s.mng_flg, MNG_ACK, TWF_ORW, &got, 1000);
  set_flg(s.bulk_flg, BI_TERM);
  // Brings the bulk-in task out of a send in progress, so that it can see BI_TERM.
  USBAbortPipe(PIPE_IN);
  twai_flg(s.bulk_flg, BI_ACK, TWF_ORW, &got, 1000);
  delete_objects();
  s.running = false;
  return 0;
}

void msc_set_vendor_hook(msc_vendor_hook hook) { s.vendor = hook; }
// Choose the profile before the class starts: the feature list is built once by the command task,
// whereas get_configuration reads the profile at each call.
void msc_set_mmc_profile(int32_t rw) { s.profile = rw ? 10 : 9; }
int16_t msc_get_mmc_profile() { return s.profile; }
uint8_t msc_current_lun() { return s.cur; }
uint32_t msc_cbw_length() { return s.dtl; }
uint8_t msc_cbw_dir_in() { return s.dir_in; }
int32_t msc_recv_data(void* buf, uint32_t len) {
  uint32_t got = 0;
  return receive(buf, len, &got) == 0 ? static_cast<int32_t>(got) : -1;
}
// Does not count in s.moved or s.residue. A vendor hook that sends data this way and returns FAIL
// gets the data pipe halted, and with PASS the CSW reports residue 0.
int32_t msc_send_data(const void* buf, uint32_t len) { return msc_bulk_in_send(buf, len); }
int32_t msc_send_csw(uint8_t status) {
  send_csw(status);
  return 0;
}
void msc_set_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
  // The sense data lies in the Dma block, so before msc_class_init and after termination the call
  // has no effect.
  if (s.dma) set_sense(key, asc, ascq);
}
const char* usb_msc_version() { return "1.0"; }
