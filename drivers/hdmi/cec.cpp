// The CEC controller of the HDMI transmitter and the recording device it makes of the recorder:
// the address claim by polling when a sink is plugged in, the "CEC Message Handler" task that
// answers a TV's queries, and the senders of the device's own messages.
#include "cec.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "arch/io.h"
#include "arch/memmap.h"
#include "hdmi.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr uint32_t R(uint32_t off) { return HDMI_BASE + off; }
constexpr uint32_t INT_STATUS = R(0x004), INT_ENABLE = R(0x00C), TX_STATUS = R(0x014),
                   CTRL = R(0x500), LINE = R(0x504), TIMING0 = R(0x508), TIMING1 = R(0x50C),
                   TIMING2 = R(0x510), DIVIDER = R(0x514), TX_DATA = R(0x518), RX_DATA = R(0x528),
                   LOGADDR = R(0x538), TIMING3 = R(0x53C), TIMING4 = R(0x544);
// The ST bits belong to INT_STATUS, IE_CEC to INT_ENABLE and HPD to TX_STATUS.
constexpr uint32_t ST_RX = 0x8, ST_TX_ERROR = 0x10, ST_TX_DONE = 0x20, IE_CEC = 0x4, HPD = 0x2;
constexpr uint32_t CTRL_ENABLE = 1u << 31, CTRL_START = 1u << 30, CTRL_TXLEN = 0xFu << 26,
                   CTRL_RUN = 0x88018000;
// The receive words hold one frame (bit 21, read only) until the driver gives them back (bit 20,
// clearing itself); the controller then loads the next frame it kept.
constexpr uint32_t CTRL_RX_FULL = 1u << 21, CTRL_RX_TAKEN = 1u << 20;
// This is 216000000 Hz; for a faster core cec_init keeps the default divider.
constexpr uint32_t CORE_MAX = 0xCDFE600;
// The reasons for waking the task. The interrupt raises the first three, plug_signal the two plug
// ones, and cec_send_edid_ready the last.
constexpr FLGPTN FLG_RX = 0x2, FLG_UNPLUG = 0x10, FLG_PLUG = 0x20, FLG_EDID = 0x200;
constexpr uint32_t TRIGGER_HIGH_LEVEL = 4;
constexpr PRI TASK_PRI = 31;
constexpr size_t TASK_STACK = 0x400;
constexpr uint8_t CANDIDATES[3] = {1, 2, 9};  // recording devices 1, 2 and 3
constexpr uint8_t DEVICE_TYPE_RECORDER = 1;
// Exactly eight characters, the operand length the table gives for Set OSD Name, so the terminator
// is not sent.
constexpr char OSD_NAME[9] = "Qova Cam";
// Deck information codes.
constexpr uint8_t DECK_PLAY = 0x11, DECK_RECORD = 0x12, DECK_PLAY_REVERSE = 0x13, DECK_STILL = 0x14,
                  DECK_SLOW = 0x15, DECK_SLOW_REVERSE = 0x16, DECK_SEARCH_FWD = 0x17,
                  DECK_SEARCH_REV = 0x18, DECK_NO_MEDIA = 0x19, DECK_STOP = 0x1A, DECK_WIND = 0x1B,
                  DECK_REWIND = 0x1C, DECK_OTHER = 0x1F;
constexpr uint8_t REQ_ON = 1, REQ_OFF = 2, REQ_ONCE = 3;

// Names are NUL-padded to the table's 24 characters.
template <size_t K>
constexpr cec_msg_desc e(uint8_t op, uint8_t len, const char (&name)[K], uint8_t addr, uint8_t kind,
                         uint8_t answer) {
  // Copying stops at 24 characters, so a name of just that length, such as "Give Tuner Device
  // Status", is stored without its terminator.
  cec_msg_desc d{op, len, {}, 0, addr, kind, answer};
  for (size_t i = 0; i < 24 && i < K; ++i) d.name[i] = name[i];
  return d;
}
// The table decides what can be sent and accepted. The operand count is the exact length sent and
// the least length accepted. In the addressing column, 1 allows directed frames, 2 broadcasts and
// 3 both: Set Stream Path, with 2 operands and addressing 2, is accepted only as a broadcast of at
// least four bytes.
constexpr cec_msg_desc TABLE[CEC_MESSAGES] = {
    e(0x82, 2, "Active Soure", 2, 0, 0),
    e(0x04, 0, "Image View On", 1, 0, 0),
    e(0x0D, 0, "Text View On", 1, 0, 0),
    e(0x85, 0, "Request Active Source", 2, 1, 0x82),
    e(0x80, 4, "Routing Channge", 2, 2, 0),
    e(0x81, 2, "Rounting Information", 2, 2, 0),
    e(0x86, 2, "Set Stream Path", 2, 2, 0),
    e(0x36, 0, "Standby", 3, 0, 0),
    e(0x0B, 0, "Record Off", 1, 0, 0),
    e(0x09, 1, "Record On", 1, 1, 0x0A),
    e(0x0A, 1, "Record Status", 1, 0, 0),
    e(0x0F, 0, "Record TV Screen", 1, 0, 0),
    e(0x83, 0, "Give Physical Addr", 1, 1, 0x84),
    e(0x91, 0, "Get Menu Language", 1, 1, 0x32),
    e(0x84, 3, "Report Physical Addr", 2, 0, 0),
    e(0x32, 3, "Set Menu Language", 2, 0, 0),
    e(0x42, 1, "Deck Control", 1, 0, 0),
    e(0x1B, 1, "Deck Status", 1, 0, 0),
    e(0x1A, 1, "Give Deck Status", 1, 1, 0x1B),
    e(0x41, 1, "Play", 1, 0, 0),
    e(0x08, 1, "Give Tuner Device Status", 1, 1, 0x07),
    e(0x93, 7, "Select Digital Service", 1, 0, 0),
    e(0x07, 8, "Tuner Device Status", 1, 0, 0),
    e(0x06, 0, "Tuner Step Decrement", 1, 0, 0),
    e(0x05, 0, "Tuner Step Increment", 1, 0, 0),
    e(0x87, 3, "Device Vendor ID", 2, 0, 0),
    e(0x8C, 0, "Give Device Vendor ID", 1, 1, 0x87),
    e(0x89, 0, "Vendor Command", 1, 2, 0),
    e(0x8A, 0, "Vendor Remote Btn Down", 1, 2, 0),
    e(0x8B, 0, "Vendor Remote Btn Up", 1, 2, 0),
    e(0x64, 12, "Set OSD String", 1, 2, 0),
    e(0x46, 0, "Give OSD name", 1, 1, 0x47),
    e(0x47, 8, "Set OSD name", 1, 0, 0),
    e(0x8D, 1, "Menu Request", 1, 1, 0x8E),
    e(0x8E, 1, "Menu Status", 1, 0, 0),
    e(0x44, 1, "User Control Pressed", 1, 0, 0),
    e(0x45, 0, "User Control Released", 1, 0, 0),
    e(0x8F, 0, "Give Device Power Status", 1, 1, 0x90),
    e(0x90, 1, "Report Power Status", 1, 0, 0),
    e(0x00, 2, "Feature Abort", 1, 0, 0),
};

struct Timing {
  uint32_t divider, t0, t1, t2, t3, t4;
};
constexpr Timing DEFAULT_TIMING{0x80, 0x03B5030C, 0x01FA013C, 0x01FA007E, 0x00370057, 0x00370057};

// All of the device's state, shared by the interrupt, the message task and the callers of the
// public functions.
struct State {
  uint8_t stack[TASK_STACK];
  ID tskid, flgid;
  // task_created outlives cec_deinit, so a second cec_init reuses the task and its flag.
  uint8_t initialised, task_created;
  cec_callback callback[CEC_CALLBACKS];
  Timing timing;
  cec_msg tx;
  cec_msg rx;
  // Sender of the last accepted frame, to which answers go; CEC_UNREGISTERED until a first frame
  // is accepted.
  uint8_t initiator;
  // last_index is the position in CANDIDATES of the last address claimed, and the next claim
  // starts just after it.
  uint8_t logical, last_index;
  uint16_t phys;
  // Holds the power state under CEC_POWER_MASK together with the recording, deck and menu bits, so
  // changes must keep the bits they do not mean to touch.
  uint8_t status;
  char language[4];
  uint8_t deck_request, deck_info, mode;
  // The logical address held when recording was started by a message; Record Off acts only while
  // it is still the device's address.
  uint8_t record_logical;
  uint8_t plugged;
  uint8_t edid_ready;  // the sink's EDID of this plug-in has been read
};
State cec;
FW_BSS(cec);

// The sender goes in the high four bits and the receiver in the low four: address 1 writing to the
// TV at 0 gives 0x10.
uint8_t header(uint8_t dest) { return static_cast<uint8_t>(cec.logical << 4 | (dest & 0xF)); }
bool initiator_known() { return cec.initiator != CEC_UNREGISTERED; }
// Where an answer goes: the device that asked, else (sent from the test menu) the TV.
uint8_t asker() { return initiator_known() ? cec.initiator : 0; }

// ---- the controller ----

int transmit(const uint8_t* frame, unsigned len) {
  // From here on, 0 is returned only if the controller reports the frame done without an error. A
  // line that stays busy and a frame that never finishes both give -1.
  if (len == 0 || len > CEC_FRAME_MAX) return -1;
  // Results of an earlier frame are cleared first, or the loop below would take them for this
  // one's.
  writel(INT_STATUS, readl(INT_STATUS) & ~(ST_TX_DONE | ST_TX_ERROR));
  uint32_t words[4] = {};
  // Bytes fill each word from the top: 10 82 12 34 becomes 0x10821234.
  for (unsigned i = 0; i < len; ++i) words[i / 4] |= uint32_t{frame[i]} << (24 - 8 * (i % 4));
  for (unsigned i = 0; i < 4; ++i) writel(TX_DATA + 4 * i, words[i]);
  bool free = false;
  // Waits for the line to be free, looking up to 125 times 4 ms apart, about half a second. The
  // task sleeps between looks, so this cannot be called from a handler.
  for (unsigned i = 0; i < 125 && !free; ++i) {
    if (readl(LINE) & 3) free = true;
    else dly_tsk(4);
  }
  int r = -1;
  if (free) {
    dly_tsk(2);
    // The run value written at start has bits in the length field: they go before the length.
    writel(CTRL, (readl(CTRL) & ~CTRL_TXLEN) | ((len - 1) & 0xF) << 26 | CTRL_START);
    // Allows about a second for the frame to finish.
    for (unsigned i = 0; i < 1000; ++i) {
      const uint32_t st = readl(INT_STATUS);
      if (st & ST_TX_DONE) {
        r = (st & ST_TX_ERROR) ? -1 : 0;
        break;
      }
      dly_tsk(1);
    }
  }
  // The length field is cleared on every path that got this far, including a failed one.
  writel(CTRL, readl(CTRL) & ~CTRL_TXLEN);
  return r;
}

// Builds and sends a message of the table from the device's own address.
int send_op(uint8_t dest, uint8_t op, const uint8_t* operands = nullptr) {
  const cec_msg_desc* d = cec_msg_lookup(op);
  if (!d) return -1;
  // Two bytes precede the operands: the header and the opcode.
  cec.tx.len = static_cast<uint8_t>(d->operands + 2);
  cec.tx.data[0] = header(dest);
  cec.tx.data[1] = op;
  // Operands the sender does not give go out as zeros, never as a former frame's bytes.
  if (operands) memcpy(&cec.tx.data[2], operands, d->operands);
  else memset(&cec.tx.data[2], 0, d->operands);
  return cec_send(&cec.tx);
}

void cec_isr(VP_INT) {
  const uint32_t hdmi_status = readl(TX_STATUS);
  uint32_t st = readl(INT_STATUS);
  FLGPTN raise = 0;
  // The line's level is compared with the state already known, so an interrupt for another cause
  // raises no plug event.
  if ((hdmi_status & HPD) && !cec.plugged) {
    cec.plugged = 1;
    raise |= FLG_PLUG;
  } else if (!(hdmi_status & HPD) && cec.plugged) {
    cec.plugged = 0;
    raise |= FLG_UNPLUG;
  }
  // The frame itself is not read here; the flag sends the task to fetch it with cec_receive.
  if (st & ST_RX) {
    st &= ~ST_RX;
    raise |= FLG_RX;
  }
  // Only the receive bit is taken out of the value written back, so the done and error bits stay
  // for the polling loop in transmit.
  writel(INT_STATUS, st);
  if (raise) iset_flg(cec.flgid, raise);
  // The line is level triggered, so the cause is removed in the controller before the line itself
  // is cleared.
  clear_irq(HDMI_CEC_IRQ, 1);
}

// ---- the device ----

void forget_addresses() {
  // The controller has its own copy of the logical address, which must change together with the
  // state.
  cec.phys = CEC_PHYS_UNKNOWN;
  cec.logical = CEC_UNREGISTERED;
  writel(LOGADDR, CEC_UNREGISTERED);
}

// Tries the three candidates in turn from the one after the last claimed. After cec_init
// last_index is 2, so the order is addresses 1, 2, 9; after a claim of 1, the next plug-in starts
// at 2.
void claim_address() {
  for (unsigned tries = 0; tries < 3; ++tries) {
    const uint8_t index = static_cast<uint8_t>((cec.last_index + 1 + tries) % 3);
    const uint8_t a = CANDIDATES[index];
    // A poll is a lone header byte with the same address as sender and receiver, 0x11 for address
    // 1.
    const uint8_t poll = static_cast<uint8_t>(a << 4 | a);
    if (transmit(&poll, 1) != 0) {  // nobody answered: the address is free
      cec.logical = a;
      cec.last_index = index;
      writel(LOGADDR, a);
      break;
    }
  }
  // All three candidates answered, so the device stays unregistered and reports nothing.
  if (cec.logical == CEC_UNREGISTERED) return;
  if (cec_msg_report_phys_addr(1, nullptr) != 0) printk("Phy Address Report Fail!");
}

void plugged_in() {
  printk("HPD plug in in CEC");
  // The physical address is part of the sink's EDID, so it cannot be asked for until that has been
  // read.
  if (!cec.edid_ready) cec_wait_edid_ready();
  // The sink may have gone during the wait; claiming would then poll a dead line.
  if (!(readl(TX_STATUS) & HPD)) return;
  setbitsl(INT_ENABLE, IE_CEC);
  cec.phys = static_cast<uint16_t>(hdmi_get_cec_phys_addr(0));
  // Zero is the address of the TV itself, so it cannot be the recorder's and is treated as
  // unknown.
  if (cec.phys == 0) cec.phys = CEC_PHYS_UNKNOWN;
  if (cec.phys != CEC_PHYS_UNKNOWN) claim_address();
}

// Prepares the device for a deck command. From standby it switches on; when on with an inactive
// deck it activates the deck and ends recording; when the deck is already active nothing changes,
// recording included.
void set_on_deck_active() {
  if ((cec.status & CEC_POWER_MASK) == CEC_POWER_ON) {
    if (!(cec.status & CEC_DECK_ACTIVE))
      cec.status = (cec.status & ~CEC_RECORDING) | CEC_DECK_ACTIVE;
  } else if ((cec.status & CEC_POWER_MASK) == CEC_POWER_STANDBY) {
    cec.status =
        static_cast<uint8_t>((cec.status & ~CEC_POWER_MASK) | CEC_POWER_ON | CEC_DECK_ACTIVE);
  }
}

// Turns the mode operand of Play into a deck information code; 0x06, for example, lies in 0x05 to
// 0x07 and gives search forward. Modes not listed give DECK_OTHER.
uint8_t deck_for_play(uint8_t mode) {
  if (mode == 0x24) return DECK_PLAY;
  if (mode == 0x20) return DECK_PLAY_REVERSE;
  if (mode == 0x25) return DECK_STILL;
  if (mode >= 0x05 && mode <= 0x07) return DECK_SEARCH_FWD;
  if (mode >= 0x09 && mode <= 0x0B) return DECK_SEARCH_REV;
  if (mode >= 0x15 && mode <= 0x17) return DECK_SLOW;
  if (mode >= 0x19 && mode <= 0x1B) return DECK_SLOW_REVERSE;
  return DECK_OTHER;
}

// Acts on one accepted frame in the task. The cec_msg functions take 1 to send their message and 0
// to act on one received, so a question calls the sender of its answer.
void handle(const cec_msg& msg) {
  switch (msg.data[1]) {
    case CEC_GIVE_OSD_NAME:
      // The name is sent to the last initiator, so one must be known.
      if (initiator_known()) cec_msg_set_osd_name(1, nullptr);
      break;
    case CEC_GIVE_DECK_STATUS: cec_msg_give_deck_status(0, &msg); break;
    case CEC_RECORD_ON: cec_msg_record_on(0, &msg); break;
    case CEC_RECORD_OFF: cec_msg_record_off(0, &msg); break;
    case CEC_STANDBY: cec_msg_standby(0, &msg); break;
    case CEC_PLAY: cec_msg_play(0, &msg); break;
    case CEC_DECK_CONTROL: cec_msg_deck_control(0, &msg); break;
    case CEC_REPORT_PHYS_ADDR: printk("Ignore it."); break;
    case CEC_REQUEST_ACTIVE_SOURCE:
      // The device counts as switched on only if its Active Source message went out; a failed send
      // leaves the state as it was.
      if (cec_msg_active_source(1, nullptr) == 0 && (cec.status & CEC_POWER_MASK) != CEC_POWER_ON) {
        cec.status =
            static_cast<uint8_t>((cec.status & ~CEC_POWER_MASK) | CEC_POWER_ON | CEC_DECK_ACTIVE);
        cec.deck_info = DECK_STOP;
      }
      break;
    case CEC_ACTIVE_SOURCE: cec_msg_active_source(0, &msg); break;
    case CEC_GIVE_PHYS_ADDR: cec_msg_report_phys_addr(1, nullptr); break;
    case CEC_GIVE_POWER_STATUS: cec_msg_power_status(1, nullptr); break;
    case CEC_ABORT: cec_msg_feature_abort(1, &msg); break;
    case CEC_FEATURE_ABORT: printk("Ignore it, do nothing"); break;
    default: break;
  }
  // Callbacks run after the built-in action and for every accepted frame, also those ignored
  // above. They run in the message task, so a slow one delays the frames that follow.
  for (cec_callback fn : cec.callback)
    if (fn) fn(&msg);
}

void cec_task(VP_INT) {
  for (;;) {
    FLGPTN got = 0;
    // The flag clears whole on release, so every reason present in got must be dealt with in this
    // round.
    if (wai_flg(cec.flgid, FLG_RX | FLG_UNPLUG | FLG_PLUG | FLG_EDID, TWF_ORW, &got) != E_OK)
      continue;
    if (got & FLG_EDID) cec.edid_ready = 1;
    // Unplug is handled before plug, so a quick unplug and replug seen together ends in a fresh
    // claim. It also drops an EDID notice that arrived in the same round.
    if (got & FLG_UNPLUG) {
      printk("HPD plug out in CEC");
      forget_addresses();
      cec.edid_ready = 0;
    }
    if (got & FLG_PLUG) plugged_in();
    if (got & FLG_RX) {
      cec_msg msg{};
      // One wake-up may stand for several frames, so frames are taken until -6 says that none is
      // left. Other errors only skip the frame concerned.
      for (;;) {
        const int r = cec_receive(&msg);
        if (r == -6) break;
        if (r == 0) handle(msg);
      }
    }
  }
}

void plug_signal(uint32_t plugged) {
  // The transmitter's hot-plug watch and the start-up's own look at the line may both tell the
  // same plug: only a change counts.
  if (!cec.initialised || (plugged ? 1 : 0) == cec.plugged) return;
  if (plugged) {
    // The state is changed before the flag is set, so the interrupt finds no difference and does
    // not report the same plug again.
    cec.plugged = 1;
    set_flg(cec.flgid, FLG_PLUG);
  } else {
    cec.plugged = 0;
    set_flg(cec.flgid, FLG_UNPLUG);
  }
}

void start_from_hdmi(hdmi_dev*) { cec_init(); }

constexpr cec_dev DEV = {
    "QOV CEC",           cec_init,   cec_deinit, cec_send, cec_receive, cec_attach_callback,
    cec_detach_callback, plug_signal};

}  // namespace

// The transmitter reaches the CEC device only through these.
hdmi_cec_hooks hdmi_cec = {start_from_hdmi, plug_signal, cec_send_edid_ready};

const cec_dev* cec_get_dev() { return &DEV; }

// Searches the table in order and returns null for an unlisted opcode, which then can neither be
// sent nor, Abort apart, be accepted.
const cec_msg_desc* cec_msg_lookup(uint8_t opcode) {
  for (const cec_msg_desc& d : TABLE)
    if (d.opcode == opcode) return &d;
  return nullptr;
}

// Brings up the controller, the task and the interrupt, and returns -1 if already initialised. It
// sleeps for a moment, so it needs task context.
int cec_init() {
  if (cec.initialised) return -1;
  setbitsl(INT_ENABLE, IE_CEC);
  // The controller is switched off and on again around a short delay before it is set up.
  clrbitsl(CTRL, CTRL_ENABLE);
  dly_tsk(1);
  setbitsl(CTRL, CTRL_ENABLE);
  forget_addresses();
  cec.last_index = 2;  // the first claim starts at the first candidate
  cec.timing = DEFAULT_TIMING;
  const uint32_t core = rct_get_core_freq();
  if (core <= CORE_MAX) {
    // The default divider is scaled by the ratio of the core to the CEC frequency: a ratio of 4
    // turns 128 into 512. It is computed in floating point because 128 times 216000000 does not
    // fit in 32 bits.
    cec.timing.divider = static_cast<uint32_t>(static_cast<double>(DEFAULT_TIMING.divider) * core /
                                               rct_get_cec_freq());
  } else {
    printk("CEC CTRL TYPE1 cannot be supported above 216 MHz!");
  }
  writel(TIMING0, cec.timing.t0);
  writel(TIMING1, cec.timing.t1);
  writel(TIMING2, cec.timing.t2);
  // The divider occupies only the low half of its register; the upper half is kept.
  writel(DIVIDER, (readl(DIVIDER) & 0xFFFF0000) | (cec.timing.divider & 0xFFFF));
  writel(TIMING3, cec.timing.t3);
  writel(TIMING4, cec.timing.t4);
  for (uint32_t a = TIMING0; a <= DIVIDER; a += 4) printk("reg(0x%08x) = 0x%08x", a, readl(a));
  for (uint32_t a = TIMING3; a <= TIMING4; a += 4) printk("reg(0x%08x) = 0x%08x", a, readl(a));
  // Three letters and a terminator; Set Menu Language sends just the three.
  memcpy(cec.language, "chi", 4);
  cec.status = CEC_POWER_ON | CEC_DECK_ACTIVE;
  cec.deck_request = REQ_OFF;
  cec.deck_info = DECK_STOP;
  cec.mode = 0x11;
  cec.initiator = CEC_UNREGISTERED;
  writel(CTRL, CTRL_RUN);
  if (!cec.task_created) {
    const T_CFLG cflg{TA_CLR, 0};
    // The flag is created before the task, since the task starts at once (TA_ACT) and waits on it.
    cec.flgid = acre_flg(&cflg);
    const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, cec_task, TASK_PRI, TASK_STACK, cec.stack};
    cec.tskid = acre_tsk(&ctsk);
    set_tsk_name(cec.tskid, "CEC Message Handler");
    cec.task_created = 1;
  }
  // This must precede the plug_signal call below, which does nothing while it is zero, and the
  // flag must exist by now because the interrupt sets it.
  cec.initialised = 1;
  intc_set_trigger(HDMI_CEC_IRQ, TRIGGER_HIGH_LEVEL);
  request_irq(HDMI_CEC_IRQ, IRQF_MASK_LINE, cec_isr, 0);
  enable_irq(HDMI_CEC_IRQ, cec_isr);
  // A sink plugged in before the start causes no change of the line, so its presence is reported
  // here.
  plug_signal((readl(TX_STATUS) & HPD) ? 1 : 0);
  return 0;
}

// Masks the CEC interrupt source and clears the power state. The task and its flag stay for a
// later cec_init.
int cec_deinit() {
  clrbitsl(INT_ENABLE, IE_CEC);
  cec.status &= ~CEC_POWER_MASK;
  cec.initialised = 0;
  return 0;
}

// Sends a message whose header byte the caller has already filled in. The length is replaced by
// the table's, so every operand byte the table calls for must be set in data.
int cec_send(cec_msg* msg) {
  if (!msg || msg->len < 2) return -1;
  const cec_msg_desc* d = cec_msg_lookup(msg->data[1]);
  if (!d) return -1;
  msg->len = static_cast<uint8_t>(d->operands + 2);
  return transmit(msg->data, msg->len);
}

int cec_receive(cec_msg* out) {
  // One frame waits in the receive words until the next interrupt; taking it empties them.
  const uint32_t ctrl = readl(CTRL);
  // -6 means that no frame is waiting, which ends the task's loop; the other negative results
  // reject a frame that has been taken.
  if (!(ctrl & CTRL_RX_FULL)) return -6;
  writel(CTRL, ctrl | CTRL_RX_TAKEN);
  uint8_t frame[CEC_FRAME_MAX];
  // The field holds the length less one, so 0 to 15 stands for 1 to 16 bytes.
  const unsigned len = ((ctrl >> 22) & 0xF) + 1;
  for (unsigned i = 0; i < len; ++i)
    frame[i] = static_cast<uint8_t>(readl(RX_DATA + 4 * (i / 4)) >> (24 - 8 * (i % 4)));
  const uint8_t dest = frame[0] & 0xF;
  // Frames between other devices are dropped with -4; only broadcasts and those to the own address
  // go on.
  if (dest != CEC_BROADCAST && dest != cec.logical) return -4;
  // A header alone is a poll and carries no opcode to look up.
  if (len < 2) return -1;
  // Abort has no place in the table, so it is checked apart from the listed opcodes.
  const cec_msg_desc* d = frame[1] == CEC_ABORT ? nullptr : cec_msg_lookup(frame[1]);
  if (frame[1] == CEC_ABORT) {
    // Abort is a directed test message with no operands, answered by Feature Abort.
    if (dest == CEC_BROADCAST) return -5;
  } else {
    if (!d) return -2;
    // A frame may be longer than the table says but not shorter, so the message functions can read
    // the table's operands without checking the length again.
    if (len < 2u + d->operands) return -3;
    const bool broadcast = dest == CEC_BROADCAST;
    // Addressing bit 2 permits a broadcast and bit 1 a directed frame. Request Active Source, with
    // 2, is therefore refused when directed.
    if ((broadcast && !(d->addressing & 2)) || (!broadcast && !(d->addressing & 1))) return -5;
  }
  // Set only once all checks are passed, so a rejected frame never changes where answers go.
  cec.initiator = frame[0] >> 4;
  out->len = static_cast<uint8_t>(len);
  memcpy(out->data, frame, len);
  cec.rx = *out;
  return 0;
}

// Takes the first free place and returns -1 when none is left. A function attached twice is called
// twice for each frame.
int cec_attach_callback(cec_callback fn) {
  if (!fn) return -1;
  for (cec_callback& c : cec.callback)
    if (!c) {
      c = fn;
      return 0;
    }
  return -1;
}

// Removes one entry per call, so a function attached twice must be detached twice.
int cec_detach_callback(cec_callback fn) {
  for (cec_callback& c : cec.callback)
    if (c == fn) {
      c = nullptr;
      return 0;
    }
  return -1;
}

void cec_send_edid_ready() {
  printk("Send EDID down to CEC");
  // Before the first cec_init there is no flag to set, and the notice is dropped.
  if (cec.task_created) set_flg(cec.flgid, FLG_EDID);
}

// Blocks without a time limit in plugged_in, until the EDID has been read or the sink is
// unplugged. Other events that end the kernel wait with it are passed on at the end.
void cec_wait_edid_ready() {
  printk("Wait EDID down");
  // An unplug while waiting ends the wait: the next plug-in starts again.
  FLGPTN got = 0;
  wai_flg(cec.flgid, FLG_EDID | FLG_UNPLUG, TWF_ORW, &got);
  if (got & FLG_EDID) cec.edid_ready = 1;
  if (got & FLG_UNPLUG) {
    forget_addresses();
    cec.edid_ready = 0;
  }
  // The flag clears whole on release: what else came meanwhile is the task's next work.
  if (const FLGPTN rest = got & ~(FLG_EDID | FLG_UNPLUG)) set_flg(cec.flgid, rest);
}

uint8_t cec_logical_addr() { return cec.logical; }
uint16_t cec_phys_addr() { return cec.phys; }
uint8_t cec_status() { return cec.status; }
uint8_t cec_deck_info() { return cec.deck_info; }

void cec_status_print() {
  printk("CEC phy addr = 0x%04x", cec.phys);
  printk("CEC log addr = 0x%02x", cec.logical);
  printk("CEC status = 0x%08x", cec.status);
  static constexpr const char* POWER[4] = {"CEC device is off", "CEC device is standby",
                                           "CEC device is on", "CEC device is on"};
  printk("%s", POWER[cec.status & CEC_POWER_MASK]);
  printk("%s",
         (cec.status & CEC_RECORDING) ? "CEC device is recording" : "CEC device is not recording ");
  printk("%s", (cec.status & CEC_DECK_ACTIVE) ? "CEC device deck is active"
                                              : "CEC device deck is inactive");
  printk("%s", (cec.status & CEC_MENU_ACTIVE) ? "CEC device is menu active"
                                              : "CEC device menu is not inactive");
  printk("CEC desk info = 0x%08x", cec.deck_info);
  static constexpr const char* DECK[15] = {"Play",
                                           "Record",
                                           "Play Reverse",
                                           "Still",
                                           "Slow",
                                           "Slow Reverse",
                                           "Search Forward",
                                           "Search Reverse",
                                           "No Media",
                                           "Stop",
                                           "Wind",
                                           "Rewind",
                                           "Index Search Forward",
                                           "Index Search Backward",
                                           "Other Status"};
  // The subtraction is unsigned, so a code below DECK_PLAY becomes a large number and fails the
  // range test. The stop code 0x1A gives 9, "Stop".
  const unsigned i = cec.deck_info - DECK_PLAY;
  if (i < 15) printk("CEC Desk Info: %s", DECK[i]);
}

// ---- messages ----

int cec_msg_active_source(int dir, const cec_msg* in) {
  if (dir) {
    // The address goes out high byte first: 0x1200 becomes 12 00.
    const uint8_t pa[2] = {static_cast<uint8_t>(cec.phys >> 8), static_cast<uint8_t>(cec.phys)};
    return send_op(CEC_BROADCAST, CEC_ACTIVE_SOURCE, pa);
  }
  if (!in || !initiator_known()) {
    printk("Ignore it, do nothing");
    return 0;
  }
  // Another device has become the active source, so recording and deck use end here while the
  // power state is kept.
  cec.status &= ~(CEC_RECORDING | CEC_DECK_ACTIVE);
  cec.deck_info = DECK_STOP;
  return 0;
}

int cec_msg_image_view_on(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_IMAGE_VIEW_ON) : 0;
}

int cec_msg_standby(int dir, const cec_msg*) {
  if (dir) {
    // The device's own Standby puts it in standby too, whether or not the others heard it.
    const int r = send_op(CEC_BROADCAST, CEC_STANDBY);
    cec_msg_standby(0, nullptr);
    return r;
  }
  // Has an effect only when the device is on; a repeated Standby changes nothing.
  if ((cec.status & CEC_POWER_MASK) == CEC_POWER_ON) {
    cec.status = static_cast<uint8_t>(
        (cec.status & ~(CEC_POWER_MASK | CEC_RECORDING | CEC_DECK_ACTIVE | CEC_MENU_ACTIVE)) |
        CEC_POWER_STANDBY);
    cec.deck_info = DECK_OTHER;
    cec.deck_request = REQ_OFF;
    cec_status_print();
  }
  return 0;
}

int cec_msg_record_on(int dir, const cec_msg* in) {
  if (dir) {
    const uint8_t own = 1;  // record the own source
    return send_op(0, CEC_RECORD_ON, &own);
  }
  if (!in || !initiator_known()) return 0;
  // Recording also switches the device on, whatever its power state was.
  cec.status = static_cast<uint8_t>((cec.status & ~CEC_POWER_MASK) | CEC_POWER_ON | CEC_RECORDING);
  cec.deck_info = DECK_RECORD;
  cec.record_logical = cec.logical;
  // The answer repeats the requested source type for 1 and 2 and is 0 for any other.
  uint8_t answer = 0;
  if (in->data[2] == 1) {
    answer = 1;
  } else if (in->data[2] == 2) {
    answer = 2;
    // The digital service's ids follow when the frame carries them.
    if (in->len >= 10) {
      // The last byte read is data[9], hence the length of at least ten. The ids come high byte
      // first: 12 34 prints as 1234.
      printk("Digital Borad system = %x", in->data[3]);
      printk("Transport Stream ID = %x", in->data[4] << 8 | in->data[5]);
      printk("Service/Content ID = %x", in->data[6] << 8 | in->data[7]);
      printk("Original Network ID = %x", in->data[8] << 8 | in->data[9]);
    }
  }
  return send_op(cec.initiator, CEC_RECORD_STATUS, &answer);
}

int cec_msg_record_off(int dir, const cec_msg*) {
  if (dir) return send_op(0, CEC_RECORD_OFF);
  // If the device has claimed another address since recording started, the message is ignored.
  if (cec.logical == cec.record_logical) {
    cec.status &= ~CEC_RECORDING;
    cec.deck_info = DECK_STOP;
  }
  return 0;
}

int cec_msg_report_phys_addr(int dir, const cec_msg*) {
  if (!dir) {
    printk("Ignore it.");
    return 0;
  }
  const uint8_t ops[3] = {static_cast<uint8_t>(cec.phys >> 8), static_cast<uint8_t>(cec.phys),
                          DEVICE_TYPE_RECORDER};
  return send_op(CEC_BROADCAST, CEC_REPORT_PHYS_ADDR, ops);
}

int cec_msg_power_status(int dir, const cec_msg*) {
  if (!dir) return 0;
  // 0 reports on and 1 standby; every state other than on is reported as standby.
  const uint8_t power = (cec.status & CEC_POWER_MASK) == CEC_POWER_ON ? 0 : 1;
  return send_op(cec.initiator, CEC_REPORT_POWER_STATUS, &power);
}

int cec_msg_deck_control(int dir, const cec_msg* in) {
  if (dir) {
    const uint8_t stop = 3;
    return send_op(0, CEC_DECK_CONTROL, &stop);
  }
  if (!in || !initiator_known()) return 0;
  // The device is woken before the operand is looked at, so even an unlisted one switches it on
  // while deck_info stays unchanged.
  set_on_deck_active();
  switch (in->data[2]) {
    case 1: cec.deck_info = DECK_WIND; break;
    case 2: cec.deck_info = DECK_REWIND; break;
    case 3: cec.deck_info = DECK_STOP; break;
    case 4: cec.deck_info = DECK_NO_MEDIA; break;
    default: break;
  }
  cec_status_print();
  return 0;
}

int cec_msg_deck_status(int dir, const cec_msg*) {
  return dir ? send_op(cec.initiator, CEC_DECK_STATUS, &cec.deck_info) : 0;
}

int cec_msg_give_deck_status(int dir, const cec_msg* in) {
  if (dir) {
    const uint8_t once = REQ_ONCE;
    return send_op(0, CEC_GIVE_DECK_STATUS, &once);
  }
  if (!in) return 0;
  // The request is remembered. On and Once both get one status reply at once, Off gets none.
  cec.deck_request = in->data[2];
  if (cec.deck_request == REQ_ON || cec.deck_request == REQ_ONCE)
    return cec_msg_deck_status(1, nullptr);
  if (cec.deck_request == REQ_OFF) printk("CEC_STATU_REQUEST_OFF, don't send msg");
  return 0;
}

int cec_msg_play(int dir, const cec_msg* in) {
  if (dir) {
    const uint8_t forward = 0x24;
    return send_op(0, CEC_PLAY, &forward);
  }
  if (!in || !initiator_known()) return 0;
  // Received frames hold at least the table's one operand, so data[2] is present.
  const uint8_t mode = in->data[2];
  set_on_deck_active();
  // Leaving stop for a mode other than plain play forward or reverse first asks the TV to show the
  // picture. The test needs the old deck_info, so it comes before the update.
  if (cec.deck_info == DECK_STOP && mode != 0x24 && mode != 0x20) cec_msg_image_view_on(1, nullptr);
  cec.deck_info = deck_for_play(mode);
  cec_status_print();
  return 0;
}

int cec_msg_set_osd_name(int dir, const cec_msg*) {
  if (!dir) return 0;
  // The table's operand count makes this copy eight bytes, the whole name.
  return send_op(cec.initiator, CEC_SET_OSD_NAME, reinterpret_cast<const uint8_t*>(OSD_NAME));
}

int cec_msg_set_menu_language(int dir, const cec_msg*) {
  return dir ? send_op(CEC_BROADCAST, CEC_SET_MENU_LANGUAGE,
                       reinterpret_cast<const uint8_t*>(cec.language))
             : 0;
}

int cec_msg_feature_abort(int dir, const cec_msg* in) {
  if (!dir) return 0;
  // The refused opcode with the reason: refused for an Abort, else not recognised.
  const uint8_t op = in ? in->data[1] : uint8_t{0};
  // Without a received message the opcode is 0, and so is the reason.
  const uint8_t ops[2] = {op, static_cast<uint8_t>(op == CEC_ABORT ? 4 : 0)};
  return send_op(cec.initiator, CEC_FEATURE_ABORT, ops);
}

int cec_msg_menu_request(int dir, const cec_msg*) {
  if (!dir) return 0;
  const uint8_t query = 2;
  return send_op(0, CEC_MENU_REQUEST, &query);
}

int cec_msg_menu_status(int dir, const cec_msg*) {
  if (!dir) return 0;
  // An inactive menu is the 1 here, the reverse of the status bit.
  const uint8_t state = (cec.status & CEC_MENU_ACTIVE) ? 0 : 1;  // activated, deactivated
  return send_op(asker(), CEC_MENU_STATUS, &state);
}

// The recorder has no tuner: its tuner messages carry the table's length of zeros, and a tuner
// question is answered with such a status so the asker is not left waiting.
int cec_msg_give_tuner_status(int dir, const cec_msg*) {
  if (dir) {
    const uint8_t once = REQ_ONCE;
    return send_op(0, CEC_GIVE_TUNER_DEVICE_STATUS, &once);
  }
  // Without a known asker there is nobody to answer, and the call succeeds without sending.
  return initiator_known() ? cec_msg_tuner_status(1, nullptr) : 0;
}

int cec_msg_tuner_status(int dir, const cec_msg*) {
  return dir ? send_op(asker(), CEC_TUNER_DEVICE_STATUS) : 0;
}

int cec_msg_tuner_step_decrement(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_TUNER_STEP_DECREMENT) : 0;
}

int cec_msg_tuner_step_increment(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_TUNER_STEP_INCREMENT) : 0;
}

// The recorder holds no vendor id of its own: it reports zeros.
int cec_msg_vendor_id(int dir, const cec_msg*) {
  return dir ? send_op(CEC_BROADCAST, CEC_DEVICE_VENDOR_ID) : 0;
}

int cec_msg_give_vendor_id(int dir, const cec_msg*) {
  if (dir) return send_op(0, CEC_GIVE_DEVICE_VENDOR_ID);
  return initiator_known() ? cec_msg_vendor_id(1, nullptr) : 0;
}

// Vendor messages received are left to the attached callbacks.
int cec_msg_vendor_command(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_VENDOR_COMMAND) : 0;
}

int cec_msg_vendor_button_down(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_VENDOR_REMOTE_BUTTON_DOWN) : 0;
}

int cec_msg_vendor_button_up(int dir, const cec_msg*) {
  return dir ? send_op(0, CEC_VENDOR_REMOTE_BUTTON_UP) : 0;
}

namespace {

// What a choice of the test menu needs of the device before it sends.
enum Needs : uint8_t { ANY, POWER_ON, ACTIVE_SOURCE };
struct MenuChoice {
  const char* name;
  int (*send)(int dir, const cec_msg* in);  // null: handled in the menu itself
  Needs needs;
};
// The shown number is the position plus one, and the two constants below name positions in this
// list, so reordering or inserting entries means changing them too.
constexpr MenuChoice MENU[] = {
    {"One Touch Play", nullptr, ANY},
    {"Standby", cec_msg_standby, ANY},
    {"Record On", cec_msg_record_on, ACTIVE_SOURCE},
    {"Record Off", cec_msg_record_off, ACTIVE_SOURCE},
    {"Play", cec_msg_play, ACTIVE_SOURCE},
    {"Deck Control", cec_msg_deck_control, ACTIVE_SOURCE},
    {"Qova OSD Test", cec_msg_set_osd_name, ANY},
    {"Status", nullptr, ANY},
    {"Menu Request", cec_msg_menu_request, POWER_ON},
    {"Menu Status", cec_msg_menu_status, POWER_ON},
    {"Give Tuner Device Status", cec_msg_give_tuner_status, POWER_ON},
    {"Tuner Device Status", cec_msg_tuner_status, POWER_ON},
    {"Tuner Step Decrement", cec_msg_tuner_step_decrement, POWER_ON},
    {"Tuner Step Increment", cec_msg_tuner_step_increment, POWER_ON},
    {"Device Vendor ID", cec_msg_vendor_id, ANY},
    {"Give Device Vendor ID", cec_msg_give_vendor_id, ANY},
    {"Vendor Command", cec_msg_vendor_command, POWER_ON},
    {"Vendor Remote Btn Down", cec_msg_vendor_button_down, POWER_ON},
    {"Vendor Remote Btn Up", cec_msg_vendor_button_up, POWER_ON},
};
constexpr int MENU_ONE_TOUCH_PLAY = 1, MENU_STATUS = 8;

}  // namespace

int cec_test_menu(int choice, cec_print print, void* ctx) {
  // The shell shows the menu on its own console; without one it goes to the log.
  const auto say = [print, ctx](const char* text) {
    if (print) print(ctx, text);
    else printk("%s", text);
  };
  say("| Qova   Test   Menu |");
  // The whole list is printed on every call, also with a valid choice; a choice of 0 prints it and
  // returns -1.
  for (size_t i = 0; i < std::size(MENU); ++i) {
    char line[40];
    snprintf(line, sizeof line, " %d: %s", static_cast<int>(i + 1), MENU[i].name);
    say(line);
  }
  if (choice < 1 || choice > static_cast<int>(std::size(MENU))) return -1;
  const MenuChoice& c = MENU[choice - 1];
  // Entries that need the active source pass this power test first, so the message names the first
  // thing missing.
  if (c.needs != ANY && (cec.status & CEC_POWER_MASK) != CEC_POWER_ON) {
    say("Please turn on the power first");
    return -1;
  }
  if (c.needs == ACTIVE_SOURCE && !(cec.status & CEC_DECK_ACTIVE)) {
    say("Please execute On Touch Play first!");
    return -1;
  }
  if (choice == MENU_ONE_TOUCH_PLAY) {
    // The TV is woken to its picture first and then told the source. The device counts as on with
    // an active deck only when both messages were sent.
    if (cec_msg_image_view_on(1, nullptr) != 0) return -1;
    if (cec_msg_active_source(1, nullptr) != 0) return -1;
    cec.status =
        static_cast<uint8_t>((cec.status & ~CEC_POWER_MASK) | CEC_POWER_ON | CEC_DECK_ACTIVE);
    return 0;
  }
  if (choice == MENU_STATUS) {
    cec_status_print();
    return 0;
  }
  if (c.send == cec_msg_set_osd_name) say("Qova OSD Test");
  return c.send(1, nullptr);
}
