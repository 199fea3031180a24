// Sample rates, clocks, slot modes, a few settings, and the silent clips read from the ROM file
// system.
#include <algorithm>
#include <cstring>

#include "audio/aac_enc_entry.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_settings.h"
#include "audio/preprocess.h"
#include "printk.h"
#include "romfs.h"
#include "sysmem.h"
#include "system.h"

namespace {

struct RateRow {
  uint32_t rate;
  aud_rate_entry_t e;
};
// In each row the ratio times the rate gives the base rate of its family: 11025 x 4 = 44100 in
// family 1, 8000 x 4 = 32000 in family 2. The code is the row's own position, so a row inserted in
// the middle would shift the meaning of the codes after it.
constexpr RateRow kRates[] = {
    {48000, {0, 0, 1, true}}, {44100, {1, 1, 1, true}}, {32000, {2, 2, 1, true}},
    {24000, {0, 3, 2, true}}, {22050, {1, 4, 2, true}}, {16000, {2, 5, 2, true}},
    {12000, {0, 6, 4, true}}, {11025, {1, 7, 4, true}}, {8000, {2, 8, 4, true}},
};

struct SlotMode {
  uint8_t frame, mode, extra, polarity;
};
// Indexed by the mode given to aud_set_i2s_slot_mode. The third column ends up in word_size, where
// i2s_write_config takes 0 as the short word and anything else as the long one, so rows 2 and 4
// select the long word.
constexpr SlotMode kSlotModes[5] = {
    {0x20, 4, 0, 0}, {0x40, 4, 0, 0}, {0x40, 4, 3, 1}, {0x20, 0, 0, 0}, {0x40, 0, 3, 1}};

// The clip names by format (AAC, AC-3), base rate (48000, 44100, 32000) and channel index.
constexpr char kSilentNames[2][3][3][15] = {
    {{"1_48k.aac", "2_48k.aac", "null.aac"},
     {"1_44k.aac", "2_44k.aac", "null.aac"},
     {"1_32k.aac", "2_32k.aac", "null.aac"}},
    {{"null.ac3", "2_48k.ac3", "6_48k.ac3"},
     {"null.ac3", "2_44k.ac3", "6_44k.ac3"},
     {"null.ac3", "2_32k.ac3", "6_32k.ac3"}},
};

struct SettingsState {
  bool in_convert, out_convert;
};
SettingsState ss;
FW_BSS(ss);

// The result is the middle index of kSilentNames, so the two orders must stay the same. Derived
// rates such as 24000 give -1 and have no clip.
int base_index(uint32_t rate) {
  switch (rate) {
    case 48000: return 0;
    case 44100: return 1;
    case 32000: return 2;
    default: return -1;
  }
}

}  // namespace

aud_rate_entry_t aud_rate_lookup(uint32_t rate) {
  for (const RateRow& r : kRates)
    if (r.rate == rate) return r.e;
  // Outside the table: the 48 kHz family; the ratio is the whole multiple of the rate that makes
  // 48 kHz, kept within the byte it lives in and never 0 (no division by a rate of 0).
  const uint32_t ratio = rate ? std::clamp<uint32_t>(48000 / rate, 1, 255) : 1;
  // 6000 gives 8; 96000 divides to 0 and is raised to 1; 100 gives 480 and is cut to 255.
  return {0, 0, static_cast<uint8_t>(ratio), false};
}

// Fills the records that i2s_check_pll and i2s_set_clock_divider read later, but calls neither.
// The result tells only whether the rate is in kRates; a codec code that had to be replaced is
// printed and does not change it.
int aud_clock_set_rate(uint32_t rate) {
  i2s_config_t& c = *i2s_config();
  // Only codes below 15 are accepted, so a code left at 0xFF takes the fallback branch.
  uint8_t code[2] = {0xFF, 0xFF};
  adda_check_sample_freq(rate, code);
  if (code[0] < 15) {
    c.rate_rec->codec_rate_code = code[0];
    c.mclk_code = code[1];
  } else {
    // The same fallback pair as in i2s_set_rate; if the two differed, the second call would undo
    // the first.
    c.rate_rec->codec_rate_code = 2;
    c.mclk_code = 1;
    printk("Error !! AUDIO CODEC Not Support this Sampling Rate !!");
    printk("Error !! Please check MCLK & Oversampling rate setting !!");
  }
  c.rate_rec->clk_mode = aud_ctx()->clk_mode;
  const aud_rate_entry_t e = aud_rate_lookup(rate);
  c.rate_rec->family = e.family;
  c.rate_rec->rate_code = e.code;
  aud_ctx()->rate_ratio = e.ratio;
  if (!e.known) {
    printk("Error !! Not Support this Sampling Rate !!");
    return -1;
  }
  return 0;
}

namespace {
// The codec side (encoder or decoder) keeps the rate asked for, while the port side (input or
// output) gets the rate the converter settled on. When they differ, the direction's convert flag
// is set. Direction 0 is the input, any other value the output.
uint32_t set_direction(uint32_t rate, int direction) {
  uint8_t kind = 0;
  const uint32_t actual = aud_adda_check_rate(rate, &kind);
  i2s_config_t& c = *i2s_config();
  // Must come before c.rate is overwritten, since it compares with the previous port rate.
  if (actual != c.rate) aud_ain()->start_pts = 0;
  c.rate = actual;
  if (direction == 0) {
    aud_aenc()->rate = rate;
    aud_ain()->rate = actual;
    ss.in_convert = rate != actual;
  } else {
    aud_adec()->rate = rate;
    aud_aout()->rate = actual;
    ss.out_convert = rate != actual;
  }
  return actual;
}
}  // namespace

// The clock records are filled before i2s_set_rate because its PLL check compares their clock mode
// and rate code with what was programmed last. The result is that of the PLL check: 0, or -1 when
// programming failed.
int aud_set_sample_freq(uint32_t rate, int direction) {
  const uint32_t actual = set_direction(rate, direction);
  aud_clock_set_rate(actual);
  const int pll = i2s_set_rate(actual);
  i2s_setup();
  return pll;
}

// Sets both directions to one rate and takes the clock records from the output's actual rate. It
// calls neither i2s_set_rate nor i2s_setup, so the PLL check and the divider write are left to a
// later call.
void aud_set_sample_freq_all(uint32_t rate) {
  set_direction(rate, 0);
  aud_clock_set_rate(set_direction(rate, 1));
}

bool aud_in_converts() { return ss.in_convert; }
bool aud_out_converts() { return ss.out_convert; }
uint32_t aud_get_i2s_rate() { return i2s_config()->rate; }

void aud_set_i2s_slot_mode(uint8_t mode) {
  if (mode >= 5) return;
  i2s_config_t& c = *i2s_config();
  const SlotMode& m = kSlotModes[mode];
  c.frame = m.frame;
  c.mode = m.mode;
  c.word_size = m.extra;
  c.polarity = m.polarity;
  i2s_setup();
  aud_adda_clock_setup();
}

void aud_pll_set_mode(uint8_t mode) {
  if (mode > 3) {
    printk("Audio PLL: Unsupported PLL Mode, use 27MHz Crystal\n");
    mode = 0;
  }
  // Both copies are needed: i2s_check_pll reads the one in the rate record, and aud_clock_set_rate
  // overwrites that one from the context at every rate change.
  aud_ctx()->clk_mode = mode;
  i2s_config()->rate_rec->clk_mode = mode;
  i2s_check_pll();
  i2s_set_clock_divider();
}

void aud_ain_meter_on() { aud_preproc.enable |= AUD_PP_METER; }
void aud_ain_meter_off() { aud_preproc.enable &= ~uint32_t{AUD_PP_METER}; }

void aud_ain_fir_on() {
  // The filter is initialised before its enable bit goes up, so the bit is not raised here over an
  // unprepared filter.
  aud_pp_fir_init();
  aud_aac_profile_fir(true);
  aud_preproc.enable |= AUD_PP_FIR;
}
void aud_ain_fir_off() {
  aud_aac_profile_fir(false);
  aud_preproc.enable &= ~uint32_t{AUD_PP_FIR};
}

// Returns 1 for a bitstream, 0 for PCM and 2 when 16 tries brought no decision. The wait is a
// sixteenth of arg but at least 10: 1600 waits 100 a time, 80 waits 10.
int aud_spdif_rx_status(uint32_t arg) {
  for (int tries = 0; tries < 16; ++tries) {
    const uint32_t f = aud_adda_spdif_rx_flags();
    if (!(f & 1)) {
      dly_tsk(std::max<uint32_t>(arg >> 4, 10));
      continue;
    }
    if (f & 0xE) {
      printk("SPDIF RX Protocol Error !!!!!");
      // A protocol error uses up a try without sleeping; only a clear bit 0 leads to a wait.
      continue;
    }
    if ((f & 0x30) == 0x30 && (aud_adda_spdif_rx_chstat() & 4)) {
      printk("SPDIF RX Bitstream Data !!!!!");
      return 1;
    }
    printk("SPDIF RX PCM Data !!!!!");
    return 0;
  }
  return 2;
}

// Returns 0 once bit 0 is seen, else 1. There are 16 reads but 15 waits, as nothing would be read
// after a last one: arg 320 sleeps 20 a time, 300 in all.
int aud_wait_spdif_lock(uint32_t arg) {
  for (int reads = 0; reads < 16; ++reads) {
    if (aud_adda_spdif_rx_flags() & 1) return 0;
    if (reads < 15) dly_tsk(std::max<uint32_t>(arg >> 4, 1));
  }
  return 1;
}

void aud_i2s_reg4c_set() { i2s_set_reg4c(1); }
void aud_i2s_reg4c_clear() { i2s_set_reg4c(0); }

void aud_set_aacenc_bitrate(uint32_t value) {
  if (aud_format_column(aud_ctx()->enc_format) == CODEC_AAC) aacenc_cfg.bit_rate = value;
}
void aud_set_aacenc_restart(uint8_t value) {
  if (aud_format_column(aud_ctx()->enc_format) == CODEC_AAC) aacenc_cfg.periodic_restart = value;
}

void aud_enc_bytes_to_time(uint32_t* frames, uint32_t* time_ms, uint8_t format, uint32_t rate,
                           uint32_t bytes) {
  const aud_frame_row_t& row = aud_enc_frame_row(format);
  // Only whole units count. With a unit of 1000 bytes and 1024 samples, 2500 bytes make 2 frames,
  // which at 48000 Hz last 2048000 / 48000 = 42 ms, rounded down.
  const uint32_t n = bytes / row.unit;
  if (frames) *frames = n;
  // The product is taken in 64 bits because the factor 1000 would soon overflow 32.
  if (time_ms) *time_ms = rate ? static_cast<uint32_t>(uint64_t{n} * row.samples * 1000 / rate) : 0;
}

// ---- silent clips ----

const char* aud_silent_name(uint8_t format, uint32_t rate, uint8_t channel) {
  const int r = base_index(rate);
  if (r < 0 || channel >= 3) return nullptr;
  // The whole format byte is compared, not just its column, so another variant such as 0x21 gets
  // no name.
  if (format == 0x20) return kSilentNames[0][r][channel];
  if (format == 0x50) return kSilentNames[1][r][channel];
  return nullptr;
}

// A repeated call keeps the block already held and returns 0. On failure silent_on stays 0, which
// makes aud_load_silent_bs refuse requests.
int aud_alloc_silent_bs() {
  aud_ctx_t& c = *aud_ctx();
  if (c.silent_on) {
    printk("audio silent bs mem had been allocated");
    return 0;
  }
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, AUD_SILENT_BYTES, &blk) != E_OK || !blk) {
    c.alloc_status |= AUD_ALLOC_AREA;
    return -1;
  }
  std::memset(blk, 0, AUD_SILENT_BYTES);
  c.silent_buf = static_cast<uint8_t*>(blk);
  c.silent_on = 1;
  return 0;
}

// Returns the byte count, or -1. Every request gets the same shared buffer, so a later load
// overwrites an earlier clip. Callers must go by the result, since buf may already be set when a
// later check fails.
int aud_load_silent_bs(aud_silent_req_t* req) {
  aud_ctx_t& c = *aud_ctx();
  if (!req || !c.silent_on || !c.silent_buf || base_index(req->rate) < 0 || req->channel >= 3)
    return -1;
  if (req->format != 0x20 && req->format != 0x50 && req->format != 0x60) return -1;
  req->buf = c.silent_buf;
  if (req->format == 0x60) {
    // Indexed by channel: 0 gives 1024 bytes, 1 gives 2048, and 2 is refused.
    static constexpr int kAdpcm[3] = {1024, 2048, -1};
    return kAdpcm[req->channel];
  }
  const char* name = aud_silent_name(req->format, req->rate, req->channel);
  if (!name || !romfs_exists(name)) return -1;
  const int size = romfs_get_size(name);
  // A clip that does not fit the buffer is refused rather than cut into a broken frame.
  if (size <= 0 || static_cast<uint32_t>(size) > AUD_SILENT_BYTES) return -1;
  const int n = romfs_read(name, c.silent_buf, static_cast<uint32_t>(size), 0);
  if (n < 0) {
    printk("ROM FS Read Fail");
    return -1;
  }
  return n;
}

// Pointers handed out through req->buf lie in this block and must be out of use before the call.
void aud_free_silent_bs() {
  aud_ctx_t& c = *aud_ctx();
  if (!c.silent_on) {
    printk("audio silent bs mem had been released");
    return;
  }
  rel_mpl(HEAP_MPLID, c.silent_buf);
  c.silent_on = 0;
  c.silent_buf = nullptr;
}

namespace {
// Table entries point into the rows of bytes, so both must live equally long; being static, they
// stay valid for callers that keep the table.
struct SilentFrames {
  aud_silent_frame_t table[6];
  uint8_t bytes[6][512];
  uint32_t count;
  bool loaded;
};
SilentFrames sf;
FW_BSS(sf);
}  // namespace

// Returns the payload size of the first ADTS frame, or 0 when the header is bad, the payload empty
// or the frame longer than the clip. The offset is written only on success.
uint32_t aud_adts_payload(const uint8_t* clip, uint32_t size, uint32_t* at) {
  if (!clip || size < 7 || clip[0] != 0xFF || (clip[1] & 0xF0) != 0xF0) return 0;
  // A set low bit means no checksum follows, so the header is 7 bytes instead of 9.
  const uint32_t header = (clip[1] & 1) ? 7 : 9;
  // The 13-bit length spans three bytes and includes the header: with low bits 0, then 0x20 and
  // 0x5F, it is 256 + 2 = 258, leaving 251 bytes after a 7-byte header.
  const uint32_t frame = (clip[3] & 3u) << 11 | uint32_t{clip[4]} << 3 | clip[5] >> 5;
  if (frame <= header || frame > size) return 0;
  if (at) *at = header;
  return frame - header;
}

uint32_t aud_silent_aac_frames(const aud_silent_frame_t** table) {
  // Until the ROM file system is ready, a call returns 0 entries and a later one tries again. Once
  // the loop has run it is not repeated, even if clips were missing.
  if (!sf.loaded && romfs_is_ready()) {
    sf.loaded = true;
    constexpr uint32_t kRatesHz[3] = {48000, 44100, 32000};
    for (uint32_t r = 0; r < 3; ++r)
      for (uint8_t ch = 0; ch < 2; ++ch) {
        const char* name = kSilentNames[0][r][ch];
        uint8_t clip[AUD_SILENT_BYTES];
        const int size = romfs_exists(name) ? romfs_get_size(name) : -1;
        if (size < 8 || size > static_cast<int>(sizeof clip)) continue;
        if (romfs_read(name, clip, static_cast<uint32_t>(size), 0) != size) continue;
        // One ADTS frame: its header comes off.
        uint32_t header = 0;
        const uint32_t n = aud_adts_payload(clip, static_cast<uint32_t>(size), &header);
        if (n == 0 || n > sizeof sf.bytes[0]) continue;
        std::memcpy(sf.bytes[sf.count], clip + header, n);
        sf.table[sf.count] = {kRatesHz[r], ch + 1u, sf.bytes[sf.count], n};
        // Counts only clips that loaded, so the table has no gaps and a position does not tell the
        // rate or channels; read them from the entry.
        ++sf.count;
      }
  }
  if (table) *table = sf.table;
  return sf.count;
}
