// The HDMI transmitter "QOVA" on video output channel 0: hot-plug watch, the sink check with
// the EDID, the transmitter's timing and colour format, the InfoFrames, the audio clock
// regeneration and the AV mute.
#include <cstring>

#include "arch/io.h"
#include "arch/memmap.h"
#include "hdmi.h"
#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "system.h"
#include "vout.h"

namespace {

constexpr uint32_t R(uint32_t off) { return HDMI_BASE + off; }
constexpr uint32_t CONTROL = R(0x000), OP = R(0x008), CLOCK = R(0x00C), CORE = R(0x010),
                   STATUS = R(0x014), AUD_OSR = R(0x100), ACR = R(0x104), ACR_N = R(0x108),
                   ACR_CTS = R(0x10C), I2S_LANES = R(0x110), CH_STATUS = R(0x114),
                   AUD_LAYOUT = R(0x12C), PKT_CTL = R(0x130), GCP = R(0x134), SLOT_AVI = R(0x1A4),
                   SLOT_SPD = R(0x1C8), SLOT_AUDIO = R(0x1EC), SLOT_VSI = R(0x210),
                   I2S_MODE = R(0x258), I2S_FLAGS = R(0x25C), I2S_WLEN0 = R(0x260),
                   I2S_WLEN1 = R(0x264), I2S_FLAG5 = R(0x270), AUD_FIFO = R(0x274), R288 = R(0x288),
                   VTIMING = R(0x290), HTIMING = R(0x294), VACTIVE = R(0x298), HACTIVE = R(0x29C),
                   POLARITY = R(0x2A0), VIDEO_ON = R(0x2A4), TEST_MODE = R(0x2A8), R2B0 = R(0x2B0),
                   LOAD = R(0x300), PHY = R(0x600);
// HPD and RXSENSE are bits of STATUS, OP_HDMI and OP_TX are bits of OP, and PHY_BITS are two bits
// of PHY that go on and off together.
constexpr uint32_t HPD = 1u << 1, RXSENSE = 1u << 13, OP_HDMI = 1, OP_TX = 2, PHY_BITS = 0x21;
constexpr uint32_t I2S_BASE = 0x6000A000;
constexpr RELTIM HOTPLUG_MS = 30;
// Counted in polls of HOTPLUG_MS: 30 unchanged polls at 30 ms make a new plug wait about 900 ms
// before it is believed.
constexpr unsigned HOTPLUG_PLUGGED = 2, HOTPLUG_UNPLUGGED = 4, THRESHOLD_NEW = 30;

// One InfoFrame with a byte in each 16-bit word, hence the masks with 0xFF where it is summed or
// written out. pb[0] holds the checksum and the payload proper starts at pb[1].
struct hdmi_packet {
  uint16_t hb[3];
  uint16_t checksum;
  uint16_t pb[28];
};
static_assert(sizeof(hdmi_packet) == 64);

struct Driver {
  hdmi_sink_caps caps;
  hdmi_state_rec state;
  uint32_t initialised, on3d;
  // The hot-plug poll's filter: stable counts polls in a row whose two signals equal last_hpd and
  // last_rx.
  uint32_t stable, last_hpd, last_rx;
  // The separate HPD filter of sink_check, kept between calls, so a later check need not count up
  // again unless HPD was seen low.
  uint32_t debounce, prev_hpd;
  uint32_t cyc_created, hp_state, threshold;
  hdmi_packet avi, audio, vsi, spd;
};
Driver drv;
FW_BSS(drv);

// N and CTS for 32, 44.1, 48, 88.2, 96, 176.4 and 192 kHz, by TMDS clock.
struct AcrRow {
  // In units of 10 kHz: 2700 is 27.00 MHz and 7417 is 74.17 MHz.
  uint16_t clock;
  uint32_t n[7], cts[7];
};
// CTS = clock * N / (128 * rate): at 27 MHz and 48 kHz, 27000000 * 6144 / (128 * 48000) = 27000.
// Rows are picked by position through drv.state.audio_row, so inserting or reordering one changes
// the clock that hdmi_config_vout selects with 2, 6 and 7.
constexpr AcrRow ACR_TABLE[10] = {
    {2517,
     {4576, 7007, 6864, 14014, 13728, 28028, 27456},
     {28125, 31250, 28125, 31250, 28125, 31250, 28125}},
    {2520,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {25200, 28000, 25200, 28000, 25200, 28000, 25200}},
    {2700,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {27000, 30000, 27000, 30000, 27000, 30000, 27000}},
    {2702,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {27027, 30030, 27027, 30030, 27027, 30030, 27027}},
    {5400,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {54000, 60000, 54000, 60000, 54000, 60000, 54000}},
    {5405,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {54054, 60060, 54054, 60060, 54054, 60060, 54054}},
    {7417,
     {11648, 17836, 11648, 35672, 23296, 71344, 46592},
     {210937, 234375, 140625, 234375, 140625, 234375, 140625}},
    {7425,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {74250, 82500, 74250, 82500, 74250, 82500, 74250}},
    {14835,
     {11648, 8918, 5824, 17836, 11648, 35672, 23296},
     {421875, 234375, 140625, 234375, 140625, 234375, 140625}},
    {14850,
     {4096, 6272, 6144, 12544, 12288, 25088, 24576},
     {148500, 165000, 148500, 165000, 148500, 165000, 148500}},
};
// The order must match the columns of n and cts in AcrRow, since op_set_audio uses the index found
// here for both.
constexpr uint32_t RATES[7] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

constexpr uint8_t CA_CHANNELS[32] = {2, 3, 3, 4, 3, 4, 4, 5, 4, 5, 5, 6, 5, 6, 6, 7,
                                     5, 6, 6, 7, 6, 7, 7, 8, 6, 7, 7, 8, 7, 8, 8, 8};

// Read-modify-write of the masked bits. The value must already be shifted into place; whatever
// lies outside the mask is dropped.
void field(uint32_t addr, uint32_t mask, uint32_t value) {
  writel(addr, (readl(addr) & ~mask) | (value & mask));
}

// Loads blanking, active size and polarity from the CEA table. A row the table does not know
// leaves the registers as they were.
void transmitter_timing(uint32_t row) {
  const cea_timing* t = hdmi_cea_row(row);
  if (!t) return;
  writel(VTIMING, (t->vfp & 0x3Fu) << 12 | (t->vsync & 0x3Fu) << 6 | (t->vbp & 0x3Fu));
  writel(HTIMING, (t->hfp & 0x3FFu) << 20 | (t->hsync & 0x3FFu) << 10 | (t->hbp & 0x3FFu));
  // These interlaced codes are programmed by field, so a 1080-line frame is written as 540 active
  // lines.
  const bool half = t->code == 5 || t->code == 6 || t->code == 7 || t->code == 20 ||
                    t->code2 == 21 || t->code2 == 22;
  writel(VACTIVE, half ? t->vact / 2u : t->vact);
  writel(HACTIVE, t->hact);
  // Bit 2 is copied from the flags while bits 0 and 1 are inverted: flags 7 give 4 and flags 0
  // give 3.
  writel(POLARITY,
         ((t->flags & 4) ? 4u : 0u) | (!(t->flags & 2) ? 2u : 0u) | (!(t->flags & 1) ? 1u : 0u));
}

// Puts the audio side into a known default, with N for 48 kHz until op_set_audio writes the real
// pair, then loads the timing. Video goes on only when hdmi is true, so transmitter_start can use
// this before a sink is known.
void core_setup(uint32_t row, bool hdmi) {
  setbitsl(OP, OP_HDMI);
  writel(ACR_N, 6144);
  field(ACR, 3, 2);
  writel(AUD_OSR, 1);
  clrbitsl(R288, 1);
  writel(AUD_FIFO, 1);
  dly_tsk(10);
  writel(AUD_FIFO, 0);
  field(I2S_MODE, 7, 4);
  field(I2S_WLEN0, 0x1F, 15);
  field(I2S_WLEN1, 0x1F, 0);
  clrbitsl(I2S_FLAGS, 7);
  setbitsl(I2S_FLAG5, 1u << 5);
  transmitter_timing(row);
  field(VIDEO_ON, 1, hdmi ? 1 : 0);
}

// Brings the transmitter up from any state: output off, clock on, core reset, defaults loaded. The
// defaults come after the reset pulse on CORE, and TX stays off until op_config_video (DVI) or
// op_set_audio (HDMI) turns it on.
int transmitter_start() {
  rct_set_hdmi_clk_mode(0);
  if (readl(OP) & OP_TX) {
    clrbitsl(OP, OP_TX);
    dly_tsk(100);
  }
  if (!(readl(CLOCK) & 1)) setbitsl(CLOCK, 1);
  // The bit is read back after being set; if it did not stick, the core is not touched and the
  // caller gets -1.
  if (!(readl(CLOCK) & 1)) {
    printk("HDMI clock isn't ON after enable it.");
    return -1;
  }
  writel(CORE, 0);
  dly_tsk(10);
  writel(CORE, 1);
  core_setup(0, false);
  return 0;
}

void power_down() {
  printk("Qova HDMI shutdown");
  clrbitsl(PHY, PHY_BITS);
  clrbitsl(OP, OP_TX);
  clrbitsl(CLOCK, 1);
  // With this flag down and the error at EDID_UNREAD, nothing learned about the old sink is
  // reused: the next sink_check reads the EDID again.
  drv.initialised = 0;
  drv.caps.error = EDID_UNREAD;
}

// Programs the transmitter for the sink kind found, using c.format_row, which must be set
// beforehand. Cable states other than HDMI and DVI leave the hardware alone.
void apply_cable() {
  hdmi_sink_caps& c = drv.caps;
  if (c.cable == HDMI_CABLE_HDMI) {
    setbitsl(OP, OP_HDMI);
    core_setup(c.format_row, true);
  } else if (c.cable == HDMI_CABLE_DVI) {
    // DVI mode means OP_HDMI clear. Writing the whole register also drops OP_TX, so the output has
    // to be enabled again afterwards.
    writel(OP, 0);
    transmitter_timing(c.format_row);
    setbitsl(VIDEO_ON, 1);
  }
}

uint32_t status_read() {
  const uint32_t v = readl(STATUS);
  printk("Status Value = %#x", v);
  return v;
}

// Returns 0 for an HDMI sink and -1 for DVI or failure. The EDID is read only while c.error is
// EDID_UNREAD; a known good sink is just programmed again for the new row, and an earlier failure
// falls back to DVI.
int sink_check(uint32_t row) {
  hdmi_sink_caps& c = drv.caps;
  c.format_row = static_cast<uint16_t>(row);
  if (c.error == 0) {
    apply_cable();
    return c.cable == HDMI_CABLE_HDMI ? 0 : -1;
  }
  if (c.error != EDID_UNREAD) {
    c.cable = HDMI_CABLE_DVI;
    apply_cable();
    return -1;
  }
  c.error = 0;
  c.sink_kind = 0;
  c.cable = HDMI_CABLE_UNPLUG;
  // From a cleared state five high reads are just enough: the first sets prev_hpd, the next three
  // bring debounce to 3 and the fifth moves the cable to CHECK_EDID. One low read fails the whole
  // check, since later high reads do not clear c.error.
  for (unsigned i = 0; i < 5; ++i) {
    const uint32_t v = status_read();
    if (!(v & HPD)) {
      c.cable = HDMI_CABLE_UNPLUG;
      c.error = EDID_UNREAD;
      drv.debounce = 0;
      continue;
    }
    if (drv.prev_hpd && c.cable == HDMI_CABLE_UNPLUG) {
      if (drv.debounce == 3) c.cable = HDMI_CABLE_CHECK_EDID;
      else ++drv.debounce;
    }
    drv.prev_hpd = 1;
  }
  if (c.error != 0) {
    printk("Hot plug detection failed");
    // This code stands for "no hot plug" here, and op_cable_check powers the transmitter down when
    // it sees it.
    c.error = EDID_CORRUPTED;
    return -1;
  }
  if (hdmi_edid_read(&c) != 0) {
    printk("EDID read failed");
    c.error = EDID_CHECKSUM;
    return -1;
  }
  if (c.cable == HDMI_CABLE_CHECK_EDID) {
    if (hdmi_edid_parse(&c) == 0) {
      status_read();
      c.cable = c.sink_kind == 2 ? HDMI_CABLE_HDMI : HDMI_CABLE_DVI;
    } else {
      printk("EDID Error 0x%x", c.error);
      c.sink_kind = 4;
      // With an unreadable EDID the receiver sense decides whether the sink counts as a powered
      // DVI display. Without it apply_cable does nothing.
      c.cable = (status_read() & RXSENSE) ? HDMI_CABLE_DVI : HDMI_CABLE_DVI_NO_POWER;
    }
    apply_cable();
  }
  return c.sink_kind == 2 ? 0 : -1;
}

const char* cable_message(uint8_t s) {
  switch (s) {
    case 1: return "Cable plug-in_check EDID";
    case 2: return "Cable plug-in check";
    case 3: return "Cable plug-in HDMI output";
    case 4: return "Cable plug-in DVI output";
    case 0x10: return "Cable unplug";
    case 0x11: return "Cable plug-in check EDID corrupted";
    case 0x12: return "Cable plug-in HDMI out RX No Power";
    case 0x13: return "Cable plug-in DVI out RX No Power";
    default: return "Unknown Cable status";
  }
}

// Converter kinds of the colour-converter choice.
enum : uint32_t { CONV_YCC444 = 1, CONV_RGB = 2, CONV_YCC422 = 3 };
constexpr uint32_t CTRL_COLOUR = 3u << 11;

bool sd_row(uint32_t r) { return r == 1 || r == 4 || r == 12 || r == 15; }
bool hd_row(uint32_t r) {
  return r == 2 || r == 3 || r == 11 || r == 13 || r == 14 || r == 24 || r == 26 || r == 27;
}

// The second converter of channel 0 set for what the transmitter sends at the current format
// row: SD and HD rows use their own matrices, and RGB to a DVI sink its own range.
void csc_choice(uint32_t kind, bool dvi) {
  const uint32_t row = drv.caps.format_row;
  // Used for rows in neither the SD nor the HD list: matrix 1, and a clamp that follows the kind,
  // so CONV_YCC422 gives 2.
  uint32_t matrix = 1, clamp = kind - 1;
  if (sd_row(row) || hd_row(row)) {
    const bool hd = hd_row(row);
    switch (kind) {
      case CONV_YCC422: matrix = hd ? 5 : 4, clamp = hd ? 11 : 5; break;
      case CONV_YCC444: matrix = hd ? 7 : 6, clamp = hd ? 9 : 3; break;
      // RGB adds one to the matrix for DVI: an HD row uses 2 for HDMI and 3 for DVI, an SD row 0
      // and 1, with the clamp unchanged.
      default: matrix = (hd ? 2 : 0) + (dvi ? 1 : 0), clamp = hd ? 7 : 1; break;
    }
  }
  vout_load_csc(0, 2, matrix, clamp);
}

// The colour kind into the control shadow's bits 11-12 and the state; the converter kind.
uint32_t colour_bits(uint32_t kind) {
  // The caller's numbering differs from the converter's: kind 0 is RGB (CONV_RGB, 2), 1 is YCbCr
  // 4:4:4 (CONV_YCC444, 1) and 2 is 4:2:2 (CONV_YCC422, 3). The control bits equal the converter
  // kind shifted by 11. Any other kind is taken as RGB.
  uint32_t bits = 2u << 11, conv = CONV_RGB, colour = 0;
  if (kind == 1) bits = 1u << 11, conv = CONV_YCC444, colour = 1;
  else if (kind == 2) bits = 3u << 11, conv = CONV_YCC422, colour = 2;
  vout_update_ctrl_shadow(0, CTRL_COLOUR, bits);
  drv.state.colour = colour;
  return conv;
}

int op_set_csc(hdmi_dev*, uint32_t kind) {
  const char* names[3] = {"RGB444 CSC", "YCBCR444 CSC", "YCBCR422 CSC"};
  printk("%s", names[kind == 1 || kind == 2 ? kind : 0]);
  csc_choice(colour_bits(kind), false);
  return 0;
}

// Channel 0's output format for a format row: the digital format code and its sync and field
// bits, then the colour kind and the converter.
struct OutFormat {
  // code goes to bits 0-3 and bits15 to bits 15-19 of the control shadow. Row 2 thus gives 4 |
  // 0x1F << 15 = 0xF8004.
  uint8_t row, code, bits15;
  bool bit21, bit5;
};
constexpr OutFormat OUT_FORMATS[] = {
    {1, 1, 0x1C, false, false},  {2, 4, 0x1F, false, false},   {3, 6, 0x1F, true, false},
    {4, 0, 0x1C, true, true},    {11, 8, 0x0F, false, false},  {12, 3, 0x1C, false, false},
    {13, 5, 0x1F, false, false}, {14, 7, 0x1F, true, false},   {15, 2, 0x1C, true, true},
    {24, 9, 0x0F, false, false}, {26, 0xC, 0x0F, false, false}, {27, 0xD, 0x0F, false, false},
};

// An unknown row is only logged: the format bits and caps.format_row keep their old values, and
// the converter is then chosen for that old row. The row is stored before csc_choice because
// csc_choice reads it from caps.
void output_format(uint32_t row, uint32_t colour, bool dvi) {
  vout_update_ctrl_shadow(0, 0xFu << 25, 1u << 28 | 1u << 4);
  const OutFormat* f = nullptr;
  for (const OutFormat& o : OUT_FORMATS)
    if (o.row == row) f = &o;
  if (f) {
    vout_update_ctrl_shadow(0, 0xFu | 0x1Fu << 15 | 1u << 21 | 1u << 5,
                            f->code | uint32_t{f->bits15} << 15 | uint32_t{f->bit21} << 21 |
                                uint32_t{f->bit5} << 5);
    drv.caps.format_row = static_cast<uint16_t>(row);
  } else {
    printk("Unknow Video mode!");
  }
  csc_choice(colour_bits(colour), dvi);
}

// Finds out what is plugged in and what it can show. Once a sink has been checked this returns -1
// without touching the hardware, until the hot-plug poll or power_down puts c.error back to
// EDID_UNREAD.
int op_cable_check(hdmi_dev* d) {
  hdmi_sink_caps& c = drv.caps;
  if (!drv.initialised) {
    memset(&c, 0, sizeof c);
    c.error = EDID_UNREAD;
  } else if (c.error != EDID_UNREAD) {
    return -1;
  }
  int r = transmitter_start();
  if (r == 0) {
    r = sink_check(0);
    // No hot plug was seen. power_down resets c.error to EDID_UNREAD, so that is the code the
    // messages below print and the next call checks again.
    if (c.error == EDID_CORRUPTED) power_down();
  }
  op_set_csc(d, 0);
  drv.state.vcap = hdmi_video_cap(&c);
  if (r != 0) {
    printk("HDMI EDID parsing failed!!");
    printk("hdmi cable Error code = 0x%x", c.cable);
    printk("dev info error code = 0x%x", c.error);
    printk("Warning message!");
    printk("%s", cable_message(c.cable));
    printk("%s", hdmi_edid_message(c.error));
    // A sink is there but its EDID is no use, so the CEA timings 2 (480p) and 17 (576p) are added
    // by hand to give the user some picture. The negative result is still returned.
    if (c.error == EDID_VERSION || c.error == EDID_NO_EXTENSION || c.error == EDID_CHECKSUM) {
      drv.state.vcap |= 0x14;
      hdmi_add_cea_timing(&c, 2);
      hdmi_add_cea_timing(&c, 17);
      printk("Force set video format = 0x%.8x", drv.state.vcap);
      op_set_csc(d, 0);
    }
  }
  drv.initialised = 1;
  printk("Video capability = 0x%.8x", drv.state.vcap);
  // CEC hears of the EDID only when it was read without error.
  if (c.error == 0 && hdmi_cec.edid_ready) hdmi_cec.edid_ready();
  return r;
}

int op_read_edid(hdmi_dev*, uint32_t segment, uint32_t offset, uint8_t* buf) {
  return hdmi_read_edid_block(segment, offset, buf);
}

int op_init(hdmi_dev*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

int op_shutdown(hdmi_dev*) {
  power_down();
  return 0;
}

// The scan byte of video output channel 0's status block.
int op_set_mode_flag(hdmi_dev*, uint32_t flag) {
  if (vout_info* i = vout_get_info(0)) i->scan = static_cast<uint8_t>(flag);
  return 0;
}

// The raw pin at this moment, without the filtering that hdmi_hotplug_poll applies.
int op_hotplug_query(hdmi_dev*) { return (readl(STATUS) & HPD) ? 1 : 0; }

// PKT_CTL has two bits per packet type; 5 and 6 share a pair, as do 0x81 and 0x85. Mode 0 writes
// 0, mode 1 writes 1 and anything else 3, so type 0x84 with mode 2 sets bits 10 and 11. Unknown
// types are ignored.
void pkt_field(uint32_t type, uint32_t mode) {
  unsigned shift;
  switch (type) {
    case 3: shift = 0; break;
    case 4: shift = 2; break;
    case 5:
    case 6: shift = 4; break;
    case 0x82: shift = 6; break;
    case 0x83: shift = 8; break;
    case 0x84: shift = 10; break;
    case 0x81:
    case 0x85: shift = 12; break;
    default: return;
  }
  const uint32_t bits = mode == 0 ? 0 : mode == 1 ? 1 : 3;
  field(PKT_CTL, 3u << shift, bits << shift);
}

// The general control packet has separate flags for setting and clearing the mute, so unmuting
// must send 0x10; merely dropping the 1 would not release the sink.
void av_mute(bool on) {
  writel(GCP, on ? 1u : 0x10u);
  pkt_field(3, 2);
}

// Makes header, payload and checksum add up to 0 modulo 256, so it must run after the last field
// is filled in. A two-channel audio frame sums 0x84 + 1 + 10 + 1 = 0x90 and gets 0x70.
void checksum(hdmi_packet& p) {
  unsigned sum = p.hb[0] + p.hb[1] + p.hb[2];
  for (unsigned i = 1; i <= p.hb[2] && i < 28; ++i) sum += p.pb[i] & 0xFF;
  p.checksum = static_cast<uint16_t>((0x100 - (sum & 0xFF)) & 0xFF);
  p.pb[0] = p.checksum;
}

// The header takes one register, then the 28 bytes go out as four groups of seven, each split 4 +
// 3 over two registers. Group 1 puts pb[7] to pb[10] at slot + 12 and pb[11] to pb[13] at slot +
// 16.
void write_slot(uint32_t slot, const hdmi_packet& p) {
  writel(slot, (p.hb[0] & 0xFFu) | (p.hb[1] & 0xFFu) << 8 | (p.hb[2] & 0xFFu) << 16);
  auto pb = [&](unsigned i) -> uint32_t { return i < 28 ? p.pb[i] & 0xFFu : 0; };
  for (unsigned k = 0; k < 4; ++k) {
    writel(slot + 4 + 8 * k,
           pb(7 * k) | pb(7 * k + 1) << 8 | pb(7 * k + 2) << 16 | pb(7 * k + 3) << 24);
    writel(slot + 8 + 8 * k, pb(7 * k + 4) | pb(7 * k + 5) << 8 | pb(7 * k + 6) << 16);
  }
}

// The packet is switched off while its slot is rewritten, so the sink does not get a mix of old
// and new bytes.
void send(uint32_t type, uint32_t slot, const hdmi_packet& p) {
  pkt_field(type, 0);
  write_slot(slot, p);
  pkt_field(type, 2);
}

// From the driver's mode number to the CEA video code. Aspect 2 means 16:9 and matters where CEA
// has two codes for one timing: 480p is 3 when wide and 2 otherwise. 0xFF means no code.
uint8_t mode_vic(uint32_t mode, uint32_t aspect) {
  const bool wide = aspect == 2;
  switch (mode) {
    case 0: return 16;
    case 1: return 4;
    case 2: return wide ? 3 : 2;
    case 3: return 5;
    case 4: return wide ? 18 : 17;
    case 5: return wide ? 7 : 6;
    case 6: return wide ? 22 : 21;
    case 7: return 19;
    case 8: return 20;
    case 9: return 31;
    case 11: return 33;
    case 12: return 34;
    default: return 0xFF;
  }
}

// Only fills drv.avi; op_set_audio sends it, so the format must be set up before the audio.
void avi_frame(uint32_t aspect, uint32_t mode, uint32_t pixrep, uint32_t colour) {
  hdmi_packet& p = drv.avi;
  p = {};
  p.hb[0] = 0x82;
  p.hb[1] = 2;
  p.hb[2] = 13;
  // CEA numbers the colour formats the other way round from drv.state.colour: bits 5-6 are 2 for
  // 4:4:4 (colour 1) and 1 for 4:2:2 (colour 2).
  p.pb[1] = colour == 1 ? 0x51 : colour == 2 ? 0x31 : 0x11;
  const bool hd = mode == 1 || mode == 3 || mode == 7 || mode == 8 || mode == 11 || mode == 12;
  // Aspect and colorimetry: HD modes signal BT.709 and the others BT.601. 720p in 16:9 gives 0x20
  // | 0x88 = 0xA8.
  p.pb[2] = static_cast<uint16_t>((aspect == 2 ? 0x20 : 0x10) | (hd ? 0x88 : 0x48));
  p.pb[4] = mode_vic(mode, aspect);
  p.pb[5] = static_cast<uint16_t>(pixrep);
  checksum(p);
}

// Fills drv.vsi without sending it. Format 0x20 carries an HDMI video code, 0x40 a 3D structure,
// and anything else neither; the length follows the choice. Structure 8 with detail 1 gives pb[5]
// = 0x80 and pb[6] = 0x10.
void vendor_frame(uint32_t format, uint32_t hdmi_vic, uint32_t s3d, uint32_t detail) {
  hdmi_packet& p = drv.vsi;
  p = {};
  p.hb[0] = 0x81;
  p.hb[1] = 1;
  // The HDMI identifier 0x000C03, lowest byte first.
  p.pb[1] = 0x03;
  p.pb[2] = 0x0C;
  p.pb[3] = 0x00;
  p.pb[4] = static_cast<uint16_t>(format);
  if (format == 0x20) {
    p.hb[2] = 6;
    p.pb[5] = static_cast<uint16_t>(hdmi_vic);
  } else if (format == 0x40) {
    p.hb[2] = 7;
    p.pb[5] = static_cast<uint16_t>(s3d << 4);
    // 3D_Ext_Data is defined only for the structures from 8 (side-by-side, half) up.
    p.pb[6] = static_cast<uint16_t>(s3d >= 8 ? (detail << 4) & 0xF0 : 0);
  } else {
    p.hb[2] = 5;
  }
  for (unsigned i = 0; i <= p.hb[2]; ++i) printk("vs_info_frame.data[%d] = 0x%08x", i, p.pb[i]);
  checksum(p);
}

// Restarts the PHY, loads the row's timing and ends with OP_HDMI set. The DVI path of format_setup
// therefore has to clear OP after this call.
void phy_reset_and_load(uint32_t row) {
  clrbitsl(PHY, PHY_BITS);
  setbitsl(PHY, PHY_BITS);
  setbitsl(R2B0, 1);
  transmitter_timing(row);
  writel(LOAD, 0x80000010);
  setbitsl(OP, OP_HDMI);
}

// Sets output and transmitter for a row. The output is first set up as for HDMI; if the sink turns
// out otherwise, it is redone with the DVI range and -2 tells op_config_video to enable TX itself.
// For HDMI the AVI frame is prepared and TX waits for op_set_audio.
int format_setup(uint32_t row, uint32_t aspect, uint32_t mode, uint32_t pixrep) {
  output_format(row, drv.state.colour, false);
  if (sink_check(row) < 0) {
    output_format(row, drv.state.colour, true);
    phy_reset_and_load(row);
    writel(OP, 0);
    return -2;
  }
  if (drv.caps.cable == HDMI_CABLE_HDMI) {
    phy_reset_and_load(row);
    avi_frame(aspect, mode, pixrep, drv.state.colour);
  }
  return 0;
}

struct ModeRow {
  const char* name;
  uint16_t row;
  uint8_t aspect;  // 0: the caller's
  uint8_t pixrep;
};
// Indexed by mode number. A null name marks a mode that is not supported, and callers test it
// before using the row.
constexpr ModeRow MODES[13] = {
    {nullptr, 0, 0, 0},    {"720p60", 2, 2, 0}, {"480p", 1, 0, 0},  {"1080i60", 3, 2, 0},
    {"576p", 12, 0, 0},    {"480i", 4, 1, 1},   {"576i", 15, 1, 1}, {"720p50", 13, 2, 0},
    {"1080i50", 14, 2, 0}, {nullptr, 0, 0, 0},  {nullptr, 0, 0, 0}, {"1080p25", 26, 2, 0},
    {"1080p30", 27, 2, 0},
};

int op_config_video(hdmi_dev*, uint32_t mode, uint32_t aspect) {
  transmitter_start();
  av_mute(true);
  dly_tsk(100);
  // Bit 15 of the mode asks for 3D and the rest is the index into MODES: 0x8001 is 720p60 in 3D.
  const uint32_t m = mode & 0x7FFF;
  if (m > 12 || !MODES[m].name) {
    printk("HDMI mode = %s (0x%02x)", "Unknown format", m);
    return -1;
  }
  const ModeRow& e = MODES[m];
  const uint32_t a = e.aspect ? e.aspect : aspect;
  const int r = format_setup(e.row, a, m, e.pixrep);
  // A DVI sink gets no audio setup, which is where TX is enabled for HDMI, so it is switched on
  // here.
  if (r == -2) {
    printk(readl(OP) & OP_TX ? "TX is already enable" : "Enable TX");
    setbitsl(OP, OP_TX);
    printk("DVI mode = %s (0x%02x)", e.name, m);
  } else {
    printk("HDMI mode = %s (0x%02x)", e.name, m);
  }
  drv.on3d = 0;
  if (mode & 0x8000) {
    const uint8_t vic = mode_vic(m, a);
    for (const hdmi_vic_entry& v : drv.caps.vic) {
      if (v.code != vic || !v.code) continue;
      // Bit 8 of the sink's mask stands for structure 8, side-by-side half, the one structure this
      // driver selects. Without a match the state keeps its earlier values.
      if (v.s3d & 0x100) {
        drv.state.s3d = 8;
        if (v.s3d_ext <= 7) drv.state.s3d_detail = static_cast<uint8_t>(v.s3d_ext);
      }
      break;
    }
    drv.on3d = 1;
  }
  av_mute(false);
  return r;
}

// Sets the audio clock, I2S input and InfoFrames, then enables TX and lifts the mute. The I2S
// controller must be configured first, because its settings are copied, and the AVI frame must
// already be built by format_setup. A sink that is not HDMI gets -1.
int op_set_audio(hdmi_dev*, uint32_t ca, uint32_t rate) {
  if (drv.caps.cable != HDMI_CABLE_HDMI) return -1;
  av_mute(true);
  if (rate != 32000 && rate != 44100 && rate != 48000)
    printk("M7 support 32kHz, 44.1kHz, 48kHz sample freq only !");
  // Column 2 is 48 kHz, the fallback for a rate not in RATES.
  unsigned col = 2;
  for (unsigned i = 0; i < 7; ++i)
    if (RATES[i] == rate) col = i;
  // A row out of range falls back to 7, 74.25 MHz; at 48 kHz that means N 6144 and CTS 74250.
  const AcrRow& row = ACR_TABLE[drv.state.audio_row < 10 ? drv.state.audio_row : 7];
  const unsigned channels = ca < 32 ? CA_CHANNELS[ca] : 0;
  clrbitsl(ACR, 2);
  writel(ACR_N, row.n[col]);
  setbitsl(ACR, 1);
  writel(ACR_CTS, row.cts[col] & 0xFFFFF);
  setbitsl(ACR, 2);
  // The codec runs at 256 fs on this board.
  printk("audio over sample rate = %d", 256);
  writel(AUD_OSR, 1);
  writel(AUD_LAYOUT, channels > 2 ? 1 : 0);
  field(I2S_MODE, 7, readl(I2S_BASE + 0x00));
  field(I2S_WLEN0, 0x1F, readl(I2S_BASE + 0x0C));
  field(I2S_WLEN1, 0x1F, readl(I2S_BASE + 0x10));
  const uint32_t f8 = readl(I2S_BASE + 0x08);
  // The controller's bits 6 and 4 land in bits 2 and 0 here, and bit 1 is cleared: 0x50 becomes 5.
  field(I2S_FLAGS, 7, ((f8 >> 6) & 1) << 2 | ((f8 >> 4) & 1));
  field(I2S_FLAG5, 1u << 5, ((readl(I2S_BASE + 0x20) >> 6) & 1) << 5);
  if (readl(CLOCK) & 1) {
    writel(AUD_FIFO, 1);
    dly_tsk(1);
    writel(AUD_FIFO, 0);
    writel(AUD_FIFO, 2);
  }
  if (channels >= 2) {
    // One mask bit per stereo lane: 2 channels use one lane, 3 or 4 use two and more use three.
    writel(I2S_LANES, channels == 2 ? 1 : channels <= 4 ? 3 : 7);
    writel(AUD_FIFO, 2);
  } else {
    printk("No audio channel count, disable all I2S chans");
    writel(I2S_LANES, 0);
    writel(AUD_FIFO, 0);
  }
  for (unsigned i = 0; i < 6; ++i) writel(CH_STATUS + 4 * i, 0);
  // The sampling frequency code of the channel status: 48 kHz writes 0x02000000, and 44.1 kHz is
  // code 0.
  writel(CH_STATUS, (rate == 32000 ? 3u : rate == 48000 ? 2u : 0u) << 24);
  hdmi_packet& p = drv.audio;
  p = {};
  p.hb[0] = 0x84;
  p.hb[1] = 1;
  p.hb[2] = 10;
  if (channels < 2) {
    printk("Audio channels support 2, 4, or 6 channels only!");
    printk("Set to 2 channels!");
    p.pb[1] = 1;
  } else {
    // The InfoFrame carries the channel count minus one, with odd counts rounded down: 6 channels
    // give 5.
    p.pb[1] = channels <= 3 ? 1 : channels <= 5 ? 3 : 5;
    p.pb[4] = static_cast<uint16_t>(ca);
  }
  checksum(p);
  // Sent without 3D too, as format 0, so that an earlier 3D announcement is replaced.
  vendor_frame(drv.on3d ? 0x40 : 0, 0, drv.state.s3d, drv.state.s3d_detail);
  send(0x84, SLOT_AUDIO, drv.audio);
  send(0x82, SLOT_AVI, drv.avi);
  if ((drv.spd.pb[1] & 0xFF) && (drv.spd.pb[9] & 0xFF)) send(0x83, SLOT_SPD, drv.spd);
  send(0x81, SLOT_VSI, drv.vsi);
  setbitsl(PKT_CTL, 1u << 31);
  printk(readl(OP) & OP_TX ? "TX is already enable" : "Enable TX");
  setbitsl(OP, OP_TX);
  av_mute(false);
  return 0;
}

// Patterns 1, 2 and 5 are mode numbers and set up 720p, 480p or 480i first. Any other value keeps
// the current format and just writes the test register.
int op_test_pattern(hdmi_dev*, uint32_t pattern) {
  rct_set_hdmi_clk_mode(0);
  setbitsl(CLOCK, 1);
  if (pattern == 1) {
    format_setup(2, 2, 1, 0);
    printk("HDMI 720p gray bar");
  } else if (pattern == 2) {
    format_setup(1, 1, 2, 0);
    printk("HDMI 480p gray bar");
  } else if (pattern == 5) {
    format_setup(4, 1, 5, 1);
    printk("HDMI 480i gray bar");
  }
  printk("Test mode reg = %#x", 3);
  writel(TEST_MODE, 3);
  return 0;
}

int op_get_3d(hdmi_dev*, uint32_t mode, uint32_t aspect) {
  const uint8_t vic = mode_vic(mode & 0x7FFF, aspect);
  // The detail goes in the upper half and the structure mask in the lower: mask 0x100 with detail
  // 1 returns 0x10100. No match gives 0.
  for (const hdmi_vic_entry& v : drv.caps.vic)
    if (v.code && v.code == vic) return static_cast<int>(uint32_t{v.s3d_ext} << 16 | v.s3d);
  return 0;
}

void hotplug_cyc(VP_INT) { hdmi_hotplug_poll(); }

int hotplug_start() {
  if (drv.cyc_created) return 0;
  // Starting as unplugged means an empty socket raises no unplug event at boot, while a sink
  // already connected is reported as a new plug.
  drv.hp_state = HOTPLUG_UNPLUGGED;
  drv.threshold = THRESHOLD_NEW;
  printk("HDMI use cyclic timer mode(2) to detect HPD and RX Sense");
  const T_CCYC ccyc{TA_STA, 0, hotplug_cyc, HOTPLUG_MS, 0};
  // If the timer cannot be created this stays 0, so a later call tries again.
  drv.cyc_created = acre_cyc(&ccyc) > 0;
  return -1;
}

}  // namespace

void hdmi_hotplug_poll() {
  const uint32_t v = readl(STATUS);
  const uint32_t hpd = (v & HPD) ? 1 : 0, rx = (v & RXSENSE) ? 1 : 0;
  // Any change of either signal restarts the count.
  drv.stable = (hpd == drv.last_hpd && rx == drv.last_rx) ? drv.stable + 1 : 0;
  if (drv.stable == drv.threshold) {
    hdmi_dev* d = hdmi_get_dev(0);
    // The cyclic handler runs this, so listeners must not wait. The timer starts before the device
    // is registered, hence the test for a null device.
    auto tell = [&](uint32_t ev) {
      if (!d) return;
      for (hdmi_listener l : d->listener)
        if (l) l(ev);
    };
    // A plug needs both signals, but an unplug needs HPD low; losing the receiver sense alone, as
    // when a display sleeps, raises no event.
    if (hpd && rx) {
      if (drv.hp_state != HOTPLUG_PLUGGED) {
        tell(1);
        drv.hp_state = HOTPLUG_PLUGGED;
        // Once plugged, a single unchanged poll after the change is enough, so removal is noticed
        // within a few polls.
        drv.threshold = 1;
      }
    } else if (!(readl(STATUS) & HPD) && drv.hp_state != HOTPLUG_UNPLUGGED) {
      // The sink that went is known no more: the next check reads the EDID of whichever comes.
      drv.caps.error = EDID_UNREAD;
      tell(0);
      drv.hp_state = HOTPLUG_UNPLUGGED;
      drv.threshold = THRESHOLD_NEW;
    }
    // Needed because the test above is for equality: after the threshold drops from 30 to 1, a
    // count left at 30 would run on past it and miss the unplug.
    drv.stable = 0;
  }
  drv.last_hpd = hpd;
  drv.last_rx = rx;
}

hdmi_sink_caps* hdmi_sink() { return &drv.caps; }

// Fills in the channel 0 device, starts the hot-plug timer and leaves clock and PHY off until a
// cable check or a mode is asked for. The CEC hooks are optional, and the plug listener is added
// after hdmi_register because it belongs to the registered device.
int hdmi_class_init() {
  hdmi_dev d{};
  strcpy(d.name, "QOVA");
  d.channel = 0;
  d.init = op_init;
  d.config_video = op_config_video;
  d.set_audio = op_set_audio;
  d.shutdown = op_shutdown;
  d.test_pattern = op_test_pattern;
  d.set_mode_flag = op_set_mode_flag;
  d.cable_check = op_cable_check;
  d.read_edid = op_read_edid;
  d.set_csc = op_set_csc;
  d.hotplug_query = op_hotplug_query;
  d.get_3d_struct = op_get_3d;
  d.sink = &drv.caps;
  d.state = reinterpret_cast<uint8_t*>(&drv.state);
  hotplug_start();
  clrbitsl(CLOCK, 1);
  clrbitsl(PHY, PHY_BITS);
  if (hdmi_cec.start) hdmi_cec.start(&d);
  // CEC interrupts wait for a sink: the CEC task enables them when one is plugged in.
  clrbitsl(CLOCK, 1u << 2);
  setbitsl(CONTROL, 1u << 3);
  hdmi_register(0, &d);
  drv.caps.error = EDID_UNREAD;
  if (hdmi_cec.plug) hdmi_add_listener(0, hdmi_cec.plug);
  return 0;
}

// Looks for the row's timing in the sink's list and returns its index or -2. Sinks may list
// interlaced modes by frame or by field, so 1080 lines are tried first and then 540.
int hdmi_vic_check(uint32_t, uint32_t row) {
  const cea_timing* t = hdmi_cea_row(row);
  if (!t) return -2;
  hdmi_sink_caps& c = drv.caps;
  int i = hdmi_timing_search(&c, t->hact, t->vact, t->hfp, 1);
  if (i >= 0) return i;
  const uint16_t half = t->vact / 2;
  i = hdmi_timing_search(&c, t->hact, half, t->hfp, 0);
  if (i >= 0) return i;
  i = hdmi_timing_search(&c, t->hact, half, t->hfp, 1);
  if (i < 0 || c.cable >= 0x11) return -2;
  // The field height found is turned into the frame height in the stored item, so the next search
  // matches at the first attempt.
  c.timing[i].vact = static_cast<uint16_t>(c.timing[i].vact * 2);
  return i;
}

// Sets a complete mode: video output, transmitter, sync and active window, then audio. The
// transmitter comes before the timing searches because its sink check may be what reads the EDID
// that fills c.timing.
int hdmi_config_vout(uint32_t ch, uint32_t mode, uint32_t flag) {
  hdmi_dev* d = hdmi_get_dev(ch);
  if (!d || !d->config_video) return -1;
  const uint32_t m = mode & 0x7FFF;
  if (m > 12 || !MODES[m].name) return -1;
  // The video output knows no 3D bit: the frame is the same, the sink is told by InfoFrame.
  if (int r = vout_setup_digital_mode(ch, m, flag, 0, 0); r != 0) return r;
  // Row of ACR_TABLE for the pixel clock: 2 is 27 MHz, 6 is 74.17 MHz and 7 is 74.25 MHz.
  uint32_t audio_row = 2;
  if (m == 1 || m == 3 || m == 12) {
    vout_set_data_mode(ch, 1);
    audio_row = 6;
  } else if (m == 7 || m == 8 || m == 11) {
    vout_set_data_mode(ch, 1);
    audio_row = 7;
  } else {
    vout_set_data_mode(ch, 0);
  }
  // The result is not tested, since a DVI sink returns -2 and still needs its output programmed
  // below.
  d->config_video(d, mode, flag);
  hdmi_sink_caps& c = drv.caps;
  int item;
  uint32_t line;
  if (m == 3 || m == 8 || m == 5 || m == 6) {
    item = hdmi_vic_check(ch, MODES[m].row);
    if (item < 0) return item;
    // Total pixels per line, blanking included; the sync positions below are counted with it.
    line = m == 3 ? 2200 : m == 8 ? 2640 : m == 5 ? 858 : 864;
  } else {
    const cea_timing* t = hdmi_cea_row(MODES[m].row);
    item = hdmi_timing_search(&c, t->hact, t->vact, t->hfp, 0);
    if (item < 0 || c.cable >= 0x11) return -2;
    static constexpr uint16_t LINES[13] = {0, 1650, 858, 0, 864, 0, 0, 1980, 0, 0, 0, 2640, 2200};
    line = LINES[m];
  }
  const hdmi_timing& t = c.timing[item];
  const bool fixed_sd = (m == 5 || m == 6) && std::strcmp(d->name, "QOVA") == 0;
  if (fixed_sd) {
    // This transmitter takes standard-definition interlaced video with doubled pixels in
    // fixed timings, whatever the sink's own item says about its blanking.
    const bool ntsc = m == 5;
    // Doubled pixels: 1716 is 2 * 858. The sync end 5148 is three such lines, and the second field
    // is shifted by half a line, 858. The window 238 to 1677 is 1440 wide, twice 720.
    const uint32_t h_total = ntsc ? 1716 : 1728, v_total = ntsc ? 263 : 313;
    vout_set_frame_size(ch, h_total, v_total, v_total);
    vout_set_osd_pattern_mode(ch, 0, 3, 0);
    vout_set_sync(ch, 0, 0, ntsc ? 124 : 126);
    vout_set_sync(ch, 1, 0, ntsc ? 5148 : 5184);
    vout_set_sync(ch, 2, ntsc ? 858 : 864, ntsc ? 6006 : 6048);
    if (ntsc) vout_set_active_window(ch, 238, 1677, 18, 257);
    else vout_set_active_window(ch, 264, 1703, 22, 309);
    if (vout_info* i = vout_get_info(ch)) {
      i->width = 720;
      i->height = ntsc ? 480 : 576;
      i->lines = ntsc ? 240 : 288;
      i->rate = ntsc ? 0 : 25;
      i->last = 2;
    }
  } else {
    // Another transmitter takes the standard-definition modes from the sink's item, with its
    // pixels counted twice across.
    const uint32_t div = m == 5 || m == 6 ? 2 : 1;
    vout_set_sync(ch, 0, 0, t.hsync / div);
    // Sync ends are counted in pixels: with 1650 per line and 5 sync lines this is 8250. The
    // second field adds half a line.
    vout_set_sync(ch, 1, 0, line * t.vsync);
    vout_set_sync(ch, 2, line / 2, line * t.vsync + line / 2);
    // The picture starts after sync and back porch, which is blanking less front porch. For
    // 720p60, 370 - 110 = 260 and 30 - 5 = 25, so the window runs from 260 to 1539 and from 25 to
    // 744.
    uint32_t xs = (t.hblank - t.hfp) / div, ys = t.vblank - t.vfp;
    const uint16_t row = MODES[m].row;
    // Interlaced rows start one line later, and the standard-definition ones also one pixel
    // earlier.
    if (row == 3 || row == 4 || row == 14 || row == 15) ++ys;
    if (row == 4 || row == 15) --xs;
    vout_set_active_window(ch, xs, xs + t.hact / div - 1, ys,
                           ys + (t.interlaced ? t.vact / 2u : t.vact) - 1);
  }
  if (c.cable == HDMI_CABLE_HDMI && d->set_audio) {
    // Must be stored before set_audio, which takes N and CTS from this row. That call also enables
    // TX and ends the mute for HDMI.
    drv.state.audio_row = audio_row;
    d->set_audio(d, 0, 48000);
  }
  if (vout_info* i = vout_get_info(ch)) {
    i->mode = static_cast<uint16_t>(mode);
    i->scan = static_cast<uint8_t>(flag);
    i->word1 = i->word2 = 0;
  }
  return 0;
}
