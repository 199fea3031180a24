// The TLV320AIC31 codec chip on I2C 0 (0x30 writes, 0x31 reads, page 0, one byte a transfer).
// Transfer results are not looked at: the ADC and DAC flag prints at set-up are the only
// read-back. The callers serialise through the codec-chip lock, except the applications'
// microphone switch and DAC volume.
#include <cstdio>
#include <initializer_list>

#include "audio/aud_hw.h"
#include "idc.h"
#include "printk.h"
#include "system.h"

namespace {

// Outlives a set-up: tlv320aic31_mic_onoff records the switch here and tlv320aic31_init reads it,
// so setting the chip up again keeps a muted microphone input muted.
struct TlvState {
  uint32_t mic_off;
};
TlvState tlv;
FW_BSS(tlv);

void wr(uint8_t reg, uint8_t v) {
  const uint16_t d = v;
  idc_write(TLV_IDC, TLV_PROTOCOL, TLV_WR, reg, &d, 1);
}

// Starts from 0, so a read that stores nothing yields 0, and rmw would then build its new value
// from 0.
uint16_t rd(uint8_t reg) {
  uint16_t v = 0;
  idc_read(TLV_IDC, TLV_PROTOCOL, TLV_RD, reg, &v, 1);
  return v;
}

// Clears first, then sets, so a bit in both masks ends up set: clear 0x1E with set 0x0A turns 0xFF
// into 0xEB. The read and the write are separate transfers, so a write to the same register in
// between is lost.
void rmw(uint8_t reg, uint8_t clear, uint8_t set) {
  const uint16_t v = rd(reg);
  wr(reg, static_cast<uint8_t>((v & ~clear) | set));
}

struct RateCode {
  uint32_t rate;
  uint8_t code;
};
constexpr RateCode RATE_CODES[] = {{48000, 2},     {44100, 3},     {32000, 6},
                                   {24000, 7},     {22050, 8},     {16000, 0x0B},
                                   {12000, 0x0C},  {11025, 0x0D},  {8000, 0x0E}};

}  // namespace

void tlv320aic31_write_reg(uint8_t reg, uint8_t value) { wr(reg, value); }

void tlv320aic31_read_reg(uint8_t reg, uint16_t* out) {
  *out = 0;
  idc_read(TLV_IDC, TLV_PROTOCOL, TLV_RD, reg, out, 1);
}

// Both arguments are ignored: the rate comes from i2s_config(), which must already hold the new
// one. 44100 sets bit 7 of register 7; every other rate clears it.
void tlv320aic31_set_rate(uint32_t, uint32_t) {
  wr(0, 0);
  rmw(7, 0x80, i2s_config()->rate == 44100 ? 0x80 : 0);
  wr(2, 0);
}

void tlv320aic31_init() {
  wr(0, 0);
  tlv320aic31_set_rate(0, 0);
  rmw(7, 0x1E, 0x0A);
  rmw(9, 0x30, 0x08);
  wr(12, 0);
  wr(14, 0x80);
  // Both values carry the same low seven bits; only bit 7, the mute, differs.
  const uint8_t pga = tlv.mic_off ? 0xFF : 0x7F;
  wr(15, pga);
  wr(16, pga);
  wr(21, 0x84);
  wr(22, 0x84);
  wr(19, 0x7C);
  wr(24, 0x78);
  rmw(25, 0xC0, 0x40);
  wr(26, 0x80);
  wr(29, 0x80);
  wr(27, 0x96);
  wr(30, 0x96);
  printk("TLV320AIC31 ADC flag (0x%02x)", rd(36));
  wr(37, 0xC0);
  wr(40, 0x02);
  wr(42, 0x20);
  wr(43, 0x0C);
  wr(44, 0x0C);
  wr(47, 0x80);
  wr(64, 0x80);
  wr(51, 0x9D);
  wr(65, 0x9D);
  wr(82, 0x80);
  wr(92, 0x80);
  wr(86, 0x0D);
  wr(93, 0x0D);
  rmw(37, 0, 0xC0);
  rmw(43, 0x80, 0);
  rmw(44, 0x80, 0);
  // These whole-register writes settle the start volume, the same 0x20 that
  // tlv320aic31_set_dac_volume(32) writes.
  wr(43, 0x20);
  wr(44, 0x20);
  printk("TLV320AIC31 DAC flag (0x%02x)", rd(94));
}

// Touches only bit 7 of registers 43 and 44, so the volume in the low seven bits survives for
// tlv320aic31_unmute.
void tlv320aic31_mute() {
  rmw(37, 0xC0, 0);
  rmw(43, 0, 0x80);
  rmw(44, 0, 0x80);
}

void tlv320aic31_unmute() {
  rmw(37, 0, 0xC0);
  rmw(43, 0x80, 0);
  rmw(44, 0x80, 0);
}

// Takes 0 or 1 only; anything else is reported and leaves the chip untouched.
void tlv320aic31_set_bypass(uint32_t on) {
  if (on > 1) {
    printk("tlv320aic31_set_bypass has wrong parameter !!!");
    return;
  }
  const uint8_t v = on ? 0x80 : 0;
  for (uint8_t reg : {uint8_t{88}, uint8_t{91}, uint8_t{63}, uint8_t{67}}) wr(reg, v);
}

// Bit 0 of the flags switches register 65, bit 2 both 86 and 93. A clear flag switches its output
// off, so callers pass the full set: 5 turns on all three, 1 turns 86 and 93 off.
void tlv320aic31_set_outputs(uint32_t flags) {
  auto sw = [](uint8_t reg, bool on) { on ? rmw(reg, 0, 9) : rmw(reg, 0x09, 0); };
  sw(65, flags & 1);
  sw(86, flags & 4);
  sw(93, flags & 4);
}

// Only looks the rate up, without touching the chip: 44100 gives {3, 1}, a rate outside the table
// {0xFF, 0xFF}.
void tlv320aic31_rate_code(uint32_t rate, uint8_t out[2]) {
  out[0] = out[1] = 0xFF;
  for (const RateCode& r : RATE_CODES) {
    if (r.rate != rate) continue;
    out[0] = r.code;
    out[1] = 1;
  }
}

// Nonzero means off.
void tlv320aic31_mic_onoff(uint32_t off) {
  rd(15);
  rd(16);
  tlv.mic_off = off ? 1 : 0;
  const uint8_t pga = off ? 0x80 : 0x7F, adc = off ? 0 : 0x80;
  wr(15, pga);
  wr(16, pga);
  wr(26, adc);
  wr(29, adc);
}

void tlv320aic31_set_dac_volume(uint32_t level) {
  // Levels above 60 mute the DAC rather than attenuate further.
  const uint8_t v = level <= 60 ? static_cast<uint8_t>(level & 0x7F) : 0xFF;
  // Replaces the whole register, bit 7 included, so a level up to 60 also lifts the mute bit that
  // tlv320aic31_mute set.
  wr(43, v);
  wr(44, v);
}

void tlv320aic31_clock_setup() {}
void tlv320aic31_set_param(uint32_t) {}

void tlv320aic31_idc_usage(void (*emit)(void*, const char*), void* ctx, const char* cmd) {
  char head[640];
  std::snprintf(head, sizeof head,
                "Usage: t %s [option]\nOptions:\n  config <instance> <slave_addr> <protocol>\n"
                "\t\t\t\tMake connection and select protocol\n"
                "  speed  [10|100|400]\t\tChange operation mode\n"
                "  write  <addr> <data>...\tWrite data to specific register\n"
                "  read   <addr> <size>\t\tRead data from registers\n"
                "  check\t\t\t\tCheck the current IDC configuration\n"
                "  scan   <instance> <protocol> <reg_addr>\n"
                "\t\t\t\tLook for one or more valid slave addresses.\n",
                cmd);
  // The text lives on this stack frame, so emit must use or copy it before returning.
  emit(ctx, head);
  static constexpr const char* TABLE[] = {
      "\n    PROTOCOL SLV_ADDR REG_ADDR   DATA      PROTOCOL SLV_ADDR REG_ADDR   DATA\n",
      "    -----------------------------------    -----------------------------------\n",
      "      0       8-bit    ------    8-bit       6       16-bit   ------    8-bit \n",
      "      1       8-bit    ------   16-bit       7       16-bit   ------   16-bit \n",
      "      2       8-bit     8-bit    8-bit       8       16-bit    8-bit    8-bit \n",
      "      3       8-bit     8-bit   16-bit       9       16-bit    8-bit   16-bit \n",
      "      4       8-bit    16-bit    8-bit       10      16-bit   16-bit    8-bit \n",
      "      5       8-bit    16-bit   16-bit       11      16-bit   16-bit   16-bit \n",
      "    -----------------------------------    -----------------------------------\n",
  };
  for (const char* line : TABLE) emit(ctx, line);
}
