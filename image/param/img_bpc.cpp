/*
 * Keeps the sensor's bad pixel maps, one bit per pixel, and hands them to the DSP for correction.
 * A map is stored as run-length codes in the calibration area; loading unpacks it into copy 0,
 * derives the copies shifted by 1 to 7 bits and sends the correction. Detection marks pixels of
 * raw frames straight into copy 0, and saving packs that copy back into the store. Descriptors,
 * header, orientation and detect flag are shared in one state record, which
 * img_bad_pixel_init_maps must set up first, as no map gets memory before that.
 */
#include "image/img_bpc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_filter.h"
#include "image/img_state.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// The read-out sizes of the sensor's three map modes, and which shifted copies each keeps.
struct mode_geometry {
  uint16_t width, height;
  uint8_t copies;  // bit k: copy k exists
};
constexpr mode_geometry MODES[BPC_MODES] = {{1920, 1080, 0xFF}, {960, 540, 0xFF}, {480, 270, 0xFF}};
// Differs from both orientations, 0 and 1, so a page with this value is unpacked at the next load.
constexpr uint8_t NOT_UNPACKED = 0xFF;

struct bpc_state {
  uint8_t detect;
  bpc_map_desc map[BPC_MODES];
  // The working header; it reaches the calibration area only through img_bpc_set_store and
  // img_save_bad_pixel.
  uint8_t header[BPC_HEADER_SIZE];
  uint8_t unpacked[BPC_MODES];  // orientation copy 0 was last unpacked in
  uint8_t turned;
  uint8_t mode;
  uint8_t binning;  // of the current digital zoom step
  // Borrowed from the caller of img_bpc_set_store, who must keep it alive; empty until an area has
  // been accepted.
  std::span<uint8_t> store;
};
bpc_state bs;
uint8_t strength_rec[BPC_MODES][9];  // per map type; byte 0 the level

// Bit 0 swaps with bit 7 and so on: 0x13 becomes 0xC8. A map turned by 180 degrees needs this
// within each byte.
constexpr uint8_t reversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// Counts whole rows at the padded pitch, so it can be more than width times height over 8.
uint32_t map_size(int m) { return bpc_pitch(MODES[m].width) * MODES[m].height; }

// The copies of a mode's map take DSP memory only once a map is loaded, saved or detected: a
// camera without a calibration keeps that memory for recording.
bool maps_ready(int m) {
  bpc_map_desc& d = bs.map[m];
  if (d.copy[0]) return true;
  // The height is 0 until img_bad_pixel_init_maps has run.
  if (d.height == 0) return false;
  const uint32_t size = map_size(m);
  // The DSP memory's own pool; a system without it (the DSP not brought up) takes the heap.
  for (int k = 0; k < BPC_COPIES; ++k) {
    if (!(MODES[m].copies >> k & 1)) continue;
    void *aligned = nullptr, *raw = nullptr;
    // When both pools fail the loop ends, but copies already obtained stay in use. Copy 0 alone
    // makes the map ready; the missing ones are null and are skipped when the maps are built.
    if ((get_mpl_align_buf(&aligned, &raw, size, 32, mw_get_mpl_id(8)) < 0 || !aligned) &&
        (get_mpl_align_buf(&aligned, &raw, size, 32, HEAP_MPLID) < 0 || !aligned))
      break;
    d.copy[k] = static_cast<uint8_t*>(aligned);
    // A cleared map marks no pixel. Detection only sets bits, so it depends on this start.
    std::memset(aligned, 0, size);
  }
  return d.copy[0] != nullptr;
}

// Null without a store; callers test this before they read or write a page.
uint8_t* page_of(int p) { return bs.store.empty() ? nullptr : bs.store.data() + BPC_PAGE_AT[p]; }

uint32_t hdr(uint32_t page, uint32_t field) {
  return get_le32(bs.header + bpc_hdr::page(static_cast<int>(page)) + field);
}

// Decodes the codes, handing each whole byte to `put` (index, byte); false when past `bytes`.
template <typename Put>
int decode(std::span<const uint8_t> codes, uint32_t bytes, uint32_t* size, Put put) {
  // A code c stands for c clear bits and one set bit, 255 for 255 clear bits alone, and the last
  // code for clear bits only. The codes 3, 1, 2 therefore give one byte with bits 3 and 5 set,
  // 0x28.
  uint64_t bit = 0;
  int count = 0;
  uint8_t cur = 0;
  uint32_t at = 0;
  auto advance = [&](uint32_t clear, bool set) {
    for (uint32_t i = 0; i < clear + (set ? 1u : 0u); ++i) {
      if (set && i == clear) cur = static_cast<uint8_t>(cur | (1u << (bit & 7)));
      // A byte is handed on only once its eighth bit is reached, so an incomplete one at the end
      // is neither written nor counted in the size.
      if ((++bit & 7) == 0) {
        // Tested before the byte is handed on, which keeps damaged or overlong codes from writing
        // past the output.
        if (at >= bytes) return false;
        put(at++, cur);
        cur = 0;
      }
    }
    return true;
  };
  for (size_t n = 0; n < codes.size(); ++n) {
    const uint8_t c = codes[n];
    const bool last = n + 1 == codes.size();
    const bool set = c != 255 && !last;
    // On overflow the bytes decoded so far stay written, and the size of 0 is what tells the
    // caller of the failure.
    if (!advance(c == 255 ? 255 : c, set)) {
      printk("decompressed badpix mask exceed limitation");
      *size = 0;
      return count;
    }
    if (set) ++count;
  }
  *size = at;
  return count;
}

}  // namespace

// Writes the codes that decode reads and returns the number of set bits. A size of 0 means the map
// was shorter than bits or the codes did not fit; the count then covers only the part reached.
int img_pack_bad_pixel_mask(std::span<const uint8_t> map, uint32_t bits, std::span<uint8_t> out,
                            uint32_t* size) {
  uint32_t n = 0, clear = 0;
  int count = 0;
  auto emit = [&](uint8_t c) {
    if (n >= out.size()) return false;
    out[n++] = c;
    return true;
  };
  bool fits = bits <= map.size() * 8;
  for (uint32_t b = 0; fits && b < bits; ++b) {
    if ((map[b / 8] >> (b % 8)) & 1) {
      fits = emit(static_cast<uint8_t>(clear));
      clear = 0;
      // The set bit itself takes no code of its own; it is implied by the end of the run.
      ++count;
    } else if (++clear == 255) {
      // A run of 300 clear bits before a set one becomes the codes 255 and 45.
      fits = emit(255);
      clear = 0;
    }
  }
  // The closing run is written even when it is 0, since the decoder never sets a bit for the last
  // code. Without it a map ending in a set bit would lose that mark.
  if (fits) fits = emit(static_cast<uint8_t>(clear));
  if (!fits) {
    printk("compressed badpix mask exceed limitation");
    *size = 0;
    return count;
  }
  *size = n;
  return count;
}

int img_unpack_bad_pixel_mask(std::span<const uint8_t> codes, std::span<uint8_t> out,
                              uint32_t* size) {
  return decode(codes, static_cast<uint32_t>(out.size()), size,
                [&](uint32_t i, uint8_t b) { out[i] = b; });
}

int img_unpack_reverse(std::span<const uint8_t> codes, std::span<uint8_t> out, uint32_t* size,
                       uint32_t width_bytes, uint32_t pitch) {
  // A pitch of 0 gives no rows, so decoding stops before the first byte and the division by pitch
  // below is not reached.
  const uint32_t rows = pitch ? static_cast<uint32_t>(out.size()) / pitch : 0;
  return decode(codes, rows * pitch, size, [&](uint32_t i, uint8_t b) {
    const uint32_t r = i / pitch, j = i % pitch;
    // Turns the map by 180 degrees: rows, bytes and bits are all reversed, and padding bytes are
    // left out. In a 1920 by 1080 map the mark of pixel 0, 0 moves to byte 239, bit 7 of row 1079,
    // which is pixel 1919, 1079.
    if (j < width_bytes) out[(rows - 1 - r) * pitch + (width_bytes - 1 - j)] = reversed(b);
  });
}

// Copy k holds each row moved up by k bits, so that img_get_bad_pixel_map_offset can find a copy
// in which the window's first pixel starts a byte. It has to run after every change to copy 0.
int img_build_bad_pixel_maps(const bpc_map_desc& d) {
  printk("build bad pixel maps");
  const uint32_t pitch = d.width / 8;
  for (int k = 1; k < BPC_COPIES; ++k) {
    if (!d.copy[k] || !d.copy[0]) continue;
    for (uint32_t r = 0; r < d.height; ++r) {
      const uint8_t* in = d.copy[0] + r * pitch;
      uint8_t* o = d.copy[k] + r * pitch;
      // Starts at 0 for each row, so no mark is carried from the end of one row into the next.
      uint8_t prev = 0;
      for (uint32_t j = 0; j < pitch; ++j) {
        // With k = 3, pixel 6 (bit 6 of byte 0) moves to position 9, bit 1 of byte 1, through the
        // part taken from prev.
        o[j] = static_cast<uint8_t>((in[j] << k) | (prev >> (8 - k)));
        prev = in[j];
      }
    }
  }
  return 0;
}

int img_bad_pixel_init_maps() {
  const std::span<uint8_t> store = bs.store;  // the calibration's area outlives a pipeline start
  bs = {};
  // Zero would mean already unpacked upright, so the cleared state must be overwritten here.
  std::memset(bs.unpacked, NOT_UNPACKED, sizeof bs.unpacked);
  for (int m = 0; m < BPC_MODES; ++m) {
    // The descriptor's width is the padded one, which lets other code get the pitch as width / 8;
    // img_bpc_readout_width gives the real width.
    bs.map[m].width = static_cast<uint16_t>(bpc_pitch(MODES[m].width) * 8);
    bs.map[m].height = MODES[m].height;
    // The load compares the unpacked size with this value to tell whether a page is complete.
    put_le32(bs.header + bpc_hdr::page(m) + bpc_hdr::MASK_BITS, map_size(m) * 8);
  }
  // Setting the store again brings the packed sizes and page addresses back into the cleared
  // header.
  if (!store.empty()) img_bpc_set_store(store);
  return 0;
}

const bpc_map_desc& img_bpc_map(int mode) {
  return bs.map[mode >= 0 && mode < BPC_MODES ? mode : 0];
}

uint32_t img_bpc_readout_width(int mode) {
  return mode >= 0 && mode < BPC_MODES ? MODES[mode].width : 0;
}

// Only records the orientation, as 0 or 1 to match the unpacked marks; the maps change at the next
// load.
void img_bpc_set_orientation(uint8_t turned) { bs.turned = turned ? 1 : 0; }

int img_get_bad_pixel_map_type(uint8_t mode) {
  // Besides answering, this remembers the mode asked for last.
  bs.mode = mode;
  // Mode 4 uses map 0 whatever the binning; other modes take the binning as the map number, and a
  // value above 2 has no map.
  if (mode == 4) return 0;
  return bs.binning <= 2 ? bs.binning : -1;
}

int img_get_bad_pixel_map_addr(uint8_t type, uintptr_t* out) {
  const int m = type == 4 ? 0 : type;
  if (m < 0 || m >= BPC_MODES) {
    printk("img_get_bad_pixel_map_addr() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  // If no memory can be had the address comes back as 0 while the call still returns 0, so callers
  // must check the address.
  maps_ready(m);
  *out = reinterpret_cast<uintptr_t>(bs.map[m].copy[0]);
  return 0;
}

int img_save_bad_pixel(uint8_t mode) {
  const int type = img_get_bad_pixel_map_type(mode);
  if (type < 0) {
    printk("img_save_bad_pixel() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  uint8_t* page = page_of(type);
  if (!page || !maps_ready(type)) return -1;
  const uint8_t* map = bs.map[type].copy[0];
  uint32_t size = 0;
  const int count = img_pack_bad_pixel_mask({map, map_size(type)}, map_size(type) * 8,
                                            {page, BPC_PAGE_CAP[type]}, &size);
  printk("packed badpixel mask: page:%d count:%d size:%d byte", type, count,
         static_cast<int>(size));
  // A size of 0 means the codes did not fit the page; the packed size in the header is then left
  // unchanged.
  if (size == 0) return -1;
  // The size goes into the working header first, because the whole header is then copied to the
  // store, where the next img_bpc_set_store reads it.
  put_le32(bs.header + bpc_hdr::page(type) + bpc_hdr::PACKED, size);
  std::memcpy(bs.store.data() + BPC_HEADER_AT, bs.header, BPC_HEADER_SIZE);
  return 0;
}

int img_load_bad_pixel_map(uint8_t mode) {
  if (mode == 0) return -1;
  const int type = img_get_bad_pixel_map_type(mode);
  if (type < 0) return -1;
  int rc = 0;
  // Loads every page up to the wanted one, not just that one.
  for (int p = 0; p <= type; ++p) {
    const uint32_t packed = hdr(p, bpc_hdr::PACKED);
    const bpc_map_desc& d = bs.map[p];
    // A page is passed over when it is already unpacked in this orientation, has no codes or has
    // no memory. During a detection it is skipped too, as unpacking would overwrite the new marks.
    if (bs.unpacked[p] == bs.turned || bs.detect || packed == 0 || !page_of(p) || !maps_ready(p))
      continue;
    const std::span<const uint8_t> codes{page_of(p),
                                         packed <= BPC_PAGE_CAP[p] ? packed : BPC_PAGE_CAP[p]};
    uint32_t size = 0;
    const std::span<uint8_t> out{d.copy[0], map_size(p)};
    const int count = bs.turned ? img_unpack_reverse(codes, out, &size, MODES[p].width / 8,
                                                     bpc_pitch(MODES[p].width))
                                : img_unpack_bad_pixel_mask(codes, out, &size);
    printk("unpacked badpixel mask: page:%d count:%d size:%d byte", p, count,
           static_cast<int>(size));
    // Only an exact size counts as success. A page that fails keeps its old mark and is therefore
    // tried again at the next load.
    if (size * 8 == hdr(p, bpc_hdr::MASK_BITS)) {
      img_build_bad_pixel_maps(d);
      bs.unpacked[p] = bs.turned;
    } else {
      rc = -1;
    }
  }
  // Sent even if a page failed, with the strength last set for this map; the return value tells
  // only about the unpacking.
  img_bad_correction(mode, strength_rec[type]);
  return rc;
}

int img_get_bad_pixel_header(uint8_t out[BPC_HEADER_SIZE]) {
  std::memcpy(out, bs.header, BPC_HEADER_SIZE);
  return 0;
}

// Replaces the working header only; the header in the store stays as it is.
int img_set_bad_pixel_header(const uint8_t in[BPC_HEADER_SIZE]) {
  std::memcpy(bs.header, in, BPC_HEADER_SIZE);
  return 0;
}

int img_bpc_detect_on() {
  // While this is set, img_load_bad_pixel_map leaves the maps alone.
  bs.detect = 1;
  return 0;
}
int img_bpc_detect_off() {
  bs.detect = 0;
  return 0;
}
uint8_t img_bpc_get_detect_flag() { return bs.detect; }
void img_bpc_set_detect_flag(uint8_t v) { bs.detect = v; }

int img_bpc_set_store(std::span<uint8_t> area) {
  // An area that is too small is refused before anything changes, so an earlier store stays in
  // use.
  if (area.size() < BPC_AREA_SIZE) return -1;
  bs.store = area.first(BPC_AREA_SIZE);
  uint8_t* h = bs.header;
  put_le16(h + bpc_hdr::PAGES, 3);
  put_le32(h + bpc_hdr::AREA, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area.data())));
  put_le32(h + bpc_hdr::COPY,
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area.data() + BPC_HEADER_AT)));
  const uint8_t* stored = area.data() + BPC_HEADER_AT;
  for (int p = 0; p < BPC_PAGES; ++p) {
    const uint32_t e = bpc_hdr::page(p);
    // The packed size is the only field taken from the stored header. The others are rebuilt, as
    // the addresses depend on where the area lies now.
    const uint32_t packed = get_le32(stored + e + bpc_hdr::PACKED);
    // A packed size past its page is not the store's: nothing of it is used.
    put_le32(h + e + bpc_hdr::PACKED, packed <= BPC_PAGE_CAP[p] ? packed : 0);
    put_le32(h + e + bpc_hdr::CAPACITY, BPC_PAGE_CAP[p]);
    put_le32(h + e + bpc_hdr::ADDR,
             p < BPC_MODES ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page_of(p))) : 0);
  }
  std::memcpy(area.data() + BPC_HEADER_AT, h, BPC_HEADER_SIZE);
  // Maps in memory may come from another store, so each page has to be unpacked again.
  std::memset(bs.unpacked, NOT_UNPACKED, sizeof bs.unpacked);
  return 0;
}

namespace {

// The correction strengths: level 0 and 1 take entry 0, level n (2-5) entry n - 1; each entry a
// 0x300-byte threshold curve, a 16-bit shift word and an 8-bit shift, then the bit-reversal table.
struct bpc_strength {
  uint8_t curve[0x300];
  // Held as two bytes rather than a 16-bit word, so that the struct has no padding and keeps its
  // size of 0x303.
  uint8_t shift0_to_4[2];
  uint8_t shift5;
};
static_assert(sizeof(bpc_strength) == 0x303);
struct bpc_strength_table {
  bpc_strength entry[5];
  uint8_t reversal[256];
};
constexpr bpc_strength_table make_strengths() {
  bpc_strength_table t{};
  for (int n = 0; n < 5; ++n) {
    // Each curve is flat: 16 throughout entry 0, then 8 more per entry up to 48 in entry 4.
    for (int i = 0; i < 0x300; ++i) t.entry[n].curve[i] = static_cast<uint8_t>(16 + 8 * n);
    t.entry[n].shift0_to_4[0] = static_cast<uint8_t>(n + 1);
    t.entry[n].shift5 = static_cast<uint8_t>(n + 1);
  }
  for (int b = 0; b < 256; ++b) t.reversal[b] = reversed(static_cast<uint8_t>(b));
  return t;
}
const bpc_strength_table STRENGTHS = make_strengths();

constexpr uint8_t KIND_STATIC = 0, KIND_STATIC_DYNAMIC = 3;
constexpr uint8_t MAX_LEVEL = 5;
// Null until the first correction that has a map; the table is then copied once and used for every
// later setup.
const bpc_strength_table* strength_dram;  // the table where the DSP reads it

}  // namespace

int img_bad_pixel_set_window(uint8_t mode) {
  // Mode 0 is handled as mode 1; apart from that only modes 1, 4 and 5 can be corrected.
  if (mode == 0) mode = 1;
  if (mode != 1 && mode != 4 && mode != 5) return -1;
  const int type = img_get_bad_pixel_map_type(mode);
  if (type < 0) {
    printk("img_bad_correction() ERROR!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    return -1;
  }
  // The whole read-out: the window starts at the map's origin.
  bs.map[type].x = 0;
  bs.map[type].y = 0;
  return 0;
}

int img_get_bad_pixel_map_offset(uint8_t mode, uint32_t x, uint32_t y, uintptr_t* out) {
  const int t = img_get_bad_pixel_map_type(mode);
  const bpc_map_desc& d = bs.map[mode == 4 || t <= 0 ? 0 : t];
  const uint32_t xs = d.x + x, ys = d.y + y;
  // Picks the copy that puts the first pixel at bit 0 of a byte. For x = 5 that is copy 3, where
  // pixel 5 sits at position 8, and (5 + 7) / 8 = 1 is its byte. For x = 0 it is copy 0, byte 0.
  const uint32_t k = (8 - xs % 8) % 8;
  const uint32_t pitch = d.width / 8;
  const uint8_t* copy = d.copy[k] ? d.copy[k] : d.copy[0];
  *out = copy ? reinterpret_cast<uintptr_t>(copy + ys * pitch + (xs + 7) / 8) : 0;
  return 0;
}

int img_bad_correction(uint8_t mode, const uint8_t strength[9]) {
  if (img_bad_pixel_set_window(mode) != 0) return -1;
  const int type = img_get_bad_pixel_map_type(mode == 0 ? 1 : mode);
  const uint8_t level = strength[0];
  // A level above 5 changes nothing and still returns 0, so the last setup stays in force.
  if (level > MAX_LEVEL) return 0;
  // Remembered before the map is looked for, so a strength set while no map is in memory takes
  // effect when a load calls this again.
  std::memcpy(strength_rec[type], strength, 9);
  const int m = type;
  // Without a map in memory (nothing stored, loaded or detected) there is nothing to correct.
  if (!bs.map[m].copy[0]) return 0;
  if (!strength_dram) {
    VP mem = nullptr;
    if (get_mpl(HEAP_MPLID, sizeof STRENGTHS, &mem) != E_OK || !mem) return -1;
    std::memcpy(mem, &STRENGTHS, sizeof STRENGTHS);
    strength_dram = static_cast<const bpc_strength_table*>(mem);
  }
  uintptr_t at = 0;
  img_get_bad_pixel_map_offset(mode, 0, 0, &at);
  // Levels 0 and 1 share entry 0 and level 5 takes entry 4, the last one.
  const bpc_strength& e = strength_dram->entry[level <= 1 ? 0 : level - 1];
  iav_bad_pixel_correct_rec r{};
  // Level 0 corrects the pixels of the map only; from level 1 on the dynamic correction is added.
  r.dynamic_bad_pixel_enable = level == 0 ? KIND_STATIC : KIND_STATIC_DYNAMIC;
  r.bad_pixel_input_addr = dram_phys(reinterpret_cast<const void*>(at));
  r.bad_pixel_input_pitch = bs.map[m].width / 8;
  r.window_width = MODES[m].width;
  r.window_height = MODES[m].height;
  // The size uses the padded pitch, as the rows lie that far apart in memory.
  r.bad_pixel_buf_size = r.window_height * r.bad_pixel_input_pitch;
  r.k3r_thresh_tables_addr = dram_phys(e.curve);
  r.shift0_to_4 = get_le16(e.shift0_to_4);
  r.shift5 = e.shift5;
  r.mode = level == 0 ? 1 : 3;
  return img_bad_pixel_send_setup(reinterpret_cast<const uint8_t*>(&r));
}

int img_set_bad_pixel_correction_strength(uint8_t mode, uint8_t level) {
  const int t = img_get_bad_pixel_map_type(mode);
  if (t < 0) {
    printk("img_set_bad_pixel_correction_strength() ERROR !!!!!!!!!!!!");
    return -1;
  }
  // Works on a copy of the remembered record, so the eight bytes after the level are sent again
  // unchanged.
  uint8_t rec[9];
  std::memcpy(rec, strength_rec[mode == 4 ? 0 : t], sizeof rec);
  rec[0] = level;
  return img_bad_correction(mode, rec);
}

int img_bad_pixel_send_setup(const uint8_t rec[72]) {
  static_assert(sizeof img_st.bad_pixel == sizeof(iav_bad_pixel_correct_rec));
  // The image state keeps the setup sent last, including one the DSP call then rejects.
  std::memcpy(img_st.bad_pixel, rec, sizeof img_st.bad_pixel);
  iav_bad_pixel_correct_rec r{};
  // Copied into a real record because the incoming byte array need not be aligned for one.
  std::memcpy(&r, rec, sizeof r);
  return img_dsp_bad_pixel_correct(&r);
}

// Detection and the coordinate dump take their frames through this pointer, so another source can
// be put in its place; both refuse to run when it is null.
img_raw_source img_raw = {img_raw_capture_dsp};

namespace {

constexpr uint32_t BLOCK_MIN = 24, BLOCK_MAX = 160;
// A refused raw-capture request is asked again every 100 ms, up to 20 times.
constexpr int CAPTURE_TRIES = 20;
constexpr RELTIM CAPTURE_RETRY_MS = 100;
// The largest value of a 12-bit sample.
constexpr uint32_t FULL_SCALE = 4095;

// Brings a block size into 24 to 160, so 0 becomes 24 here, whereas img_bpc_mark_frame itself
// reads 0 as 160.
uint16_t clamp_block(uint16_t v) {
  return static_cast<uint16_t>(v < BLOCK_MIN ? BLOCK_MIN : v > BLOCK_MAX ? BLOCK_MAX : v);
}

// The calibration files go to the card's drive.
constexpr char DRIVE = 'd';

bool write_all(const char* path, const void* data, size_t size) {
  // The names are 8-bit whatever the calling task's own file-name mode.
  const ffuc_scope narrow(FFUC_NONE);
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  const bool ok = ff_fwrite(data, 1, static_cast<uint32_t>(size), f) == size;
  // The close comes first in the condition so that the file is closed even after a short write.
  return ff_fclose(f) == 0 && ok;
}

void save_raw(const char* path, const uint16_t* frame, uint32_t w, uint32_t h) {
  printk("saving bpc raw:%s width_align:%d height:%d", path, static_cast<int>(w),
         static_cast<int>(h));
  // A failed write is only reported; the detection goes on, as the file is an extra.
  if (!write_all(path, frame, size_t{w} * h * 2)) printk("cannot write %s", path);
}

void save_map(const char* path, const bpc_map_desc& d, uint32_t rows) {
  const uint32_t pitch = d.width / 8;
  printk("saving bpc map:%s pitch:%d height:%d", path, static_cast<int>(pitch),
         static_cast<int>(rows));
  if (!write_all(path, d.copy[0], size_t{pitch} * rows)) printk("cannot write %s", path);
}

}  // namespace

// Compares each sample with the average of its own colour position within a block and sets a bit
// for each outlier. Bits are never cleared, so marks from several frames add up, and the return
// value counts all marks in the map rather than this frame's.
int img_bpc_mark_frame(std::span<const uint16_t> frame, uint32_t width, uint32_t height,
                       uint32_t pitch, const bpc_mark_param& p, std::span<uint8_t> map,
                       uint32_t map_pitch) {
  if (p.type > 2) return -1;
  const uint32_t bw = p.block_w ? p.block_w : BLOCK_MAX, bh = p.block_h ? p.block_h : BLOCK_MAX;
  int found = 0;
  for (uint32_t by = 0; by < height; by += bh) {
    const uint32_t ye = by + bh < height ? by + bh : height;
    for (uint32_t bx = 0; bx < width; bx += bw) {
      const uint32_t xe = bx + bw < width ? bx + bw : width;
      // Channel averages: per row pair over half the block width, then over half its height.
      uint32_t avg[4] = {};
      // Each channel has a sample in every second column and row, so a block of 160 by 160
      // averages 80 samples per row over 80 row pairs.
      const uint32_t half_w = (xe - bx) / 2, half_h = (ye - by) / 2;
      for (uint32_t y = by; y + 1 < ye; y += 2) {
        uint32_t sum[4] = {};
        for (uint32_t dy = 0; dy < 2; ++dy)
          for (uint32_t x = bx; x < xe; ++x)
            sum[dy * 2 + (x & 1)] += frame[(y + dy) * pitch + x] & 0xFFF;
        for (int c = 0; c < 4; ++c) avg[c] += half_w ? sum[c] / half_w : 0;
      }
      // A block less than two rows high has no row pair, so its averages stay 0.
      for (uint32_t& a : avg) a = half_h ? a / half_h : 0;
      for (uint32_t y = by; y < ye; ++y)
        for (uint32_t x = bx; x < xe; ++x) {
          const uint32_t a = avg[(y & 1) * 2 + (x & 1)];
          const int32_t v = frame[y * pitch + x] & 0xFFF;
          bool bad = false;
          // Here the limit is a share of the room up to full scale, in 1/1000. With an average of
          // 495 and upper = 100 it is 100 * 3600 / 1000 = 360, so 855 and above is bad, and so is
          // 135 and below.
          if (p.type == 0 && p.bright_method == 1) {
            bad =
                static_cast<uint32_t>(v > static_cast<int32_t>(a) ? v - static_cast<int32_t>(a)
                                                                  : static_cast<int32_t>(a) - v) >=
                p.upper * (FULL_SCALE - a) / 1000;
          } else {
            // Type 0 gets a low limit of 0 and type 1 a high limit of full scale, so they find
            // only bright or only dark pixels; type 2 uses both. An average of 1000 with lower 300
            // and upper 200 accepts 700 to 1200.
            const int32_t low = p.type == 0 ? static_cast<int32_t>(a - a * 1000 / 1000)
                                            : static_cast<int32_t>(a - a * p.lower / 1000);
            const int32_t high = p.type == 1 ? static_cast<int32_t>(FULL_SCALE)
                                             : static_cast<int32_t>(a + a * p.upper / 1000);
            bad = v > high || v < low;
          }
          if (!bad) continue;
          ++found;
          const uint32_t bit = x + 8 * map_pitch * y;
          // A mark beyond the map is dropped, though found still counts it.
          if (bit / 8 < map.size())
            map[bit / 8] = static_cast<uint8_t>(map[bit / 8] | (1u << (bit % 8)));
        }
    }
  }
  int total = 0;
  // Counts whole rows of the map, including bits set before this call.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t i = 0; i < map_pitch && y * map_pitch + i < map.size(); ++i)
      total += __builtin_popcount(map[y * map_pitch + i]);
  printk("Bad pixel count:%d total_count:%d", found, total);
  return total;
}

// Captures the given number of frames and marks outliers in copy 0 of the mode's map. Method 0
// marks once, on the average of all frames; method 1 marks every frame and so collects pixels that
// are bad in any of them. Nothing is packed here: img_save_bad_pixel does that.
int img_detect_bad_pixel(uint8_t mode, const uint8_t param[bpc_det::SIZE]) {
  const uint8_t n = param[bpc_det::FRAMES];
  // Zero frames are refused, as the count is also the divisor of the average.
  if (n == 0) return -1;
  bpc_mark_param mp{param[bpc_det::TYPE],
                    get_le16(param + bpc_det::UPPER),
                    get_le16(param + bpc_det::LOWER),
                    clamp_block(get_le16(param + bpc_det::BLOCK_W)),
                    clamp_block(get_le16(param + bpc_det::BLOCK_H)),
                    param[bpc_det::BRIGHT]};
  const int m = mode == 0 ? 0 : img_get_bad_pixel_map_type(mode);
  if (m < 0 || !maps_ready(m) || !img_raw.capture) return -1;
  // 3A and the black level are the detection's while it runs: the samples as the sensor gives
  // them, its exposure standing.
  aaa_ctrl saved_ctrl{};
  // Saved before the loop switches everything off, and put back after it however the loop ends.
  img_get_aaa_ctrl(&saved_ctrl);
  int16_t saved_black[4];
  std::memcpy(saved_black, img_st.black_level, sizeof saved_black);
  SYSTIM start{}, end{};
  get_tim(&start);
  // Keeps a load during the captures from unpacking the stored map over the new marks.
  bs.detect = 1;
  // The still read-out's detection captures take the detection's exposure.
  img_bpd_detect& exposure = img_bpd_detection();
  exposure = {1, param[bpc_det::GAIN], get_le16(param + bpc_det::SHUTTER)};
  const std::span<uint8_t> map{bs.map[m].copy[0], map_size(m)};
  const uint32_t map_pitch = bs.map[m].width / 8;
  uint32_t w = 0, h = 0;
  int count = 0;
  const uint8_t method = param[bpc_det::METHOD];
  const bool save = param[bpc_det::SAVE] == 1;
  const int gain = param[bpc_det::GAIN], shutter = get_le16(param + bpc_det::SHUTTER);
  // The sums of the average, in the cached heap while the detection runs.
  struct heap_buf {
    VP mem = nullptr;
    // Gives the buffer back on every way out, so the loop can simply break on an error.
    ~heap_buf() {
      if (mem) rel_mpl(HEAP_MPLID, mem);
    }
  } acc_buf;
  std::span<uint16_t> acc;
  for (uint32_t f = 1; f <= n; ++f) {
    // Switched off again before every capture, so a change made between two frames does not reach
    // the next one.
    const aaa_ctrl off{};
    img_set_aaa_ctrl(&off);
    const int16_t zero[4] = {};
    img_set_black_level(zero);
    const uint16_t* frame = nullptr;
    uint8_t bayer = 0;
    if (img_raw.capture(mode == 0 ? 0 : 1, &frame, &w, &h, &bayer) != 0 || !frame) {
      printk("capture raw failed!");
      // Leaves the loop rather than the function, since the saved controls and black level still
      // have to be restored.
      break;
    }
    if (method == 0) {
      // The buffer is taken after the first capture, because the frame size is not known earlier.
      if (acc.empty()) {
        const size_t words = size_t{w} * h;
        if (get_mpl(HEAP_MPLID, static_cast<UINT>(words * 2), &acc_buf.mem) != E_OK ||
            !acc_buf.mem) {
          acc_buf.mem = nullptr;
          printk("cannot get buffer for bad pixel detect!");
          break;
        }
        acc = {static_cast<uint16_t*>(acc_buf.mem), words};
        std::fill(acc.begin(), acc.end(), uint16_t{0});
      }
      // The sums are 16 bits wide: 16 frames at the full scale of 4095 reach 65520, just within
      // range.
      for (size_t i = 0; i < acc.size(); ++i) acc[i] = static_cast<uint16_t>(acc[i] + frame[i]);
      printk("Bad pixel detection capturing : %d (%dx%d)", static_cast<int>(f), static_cast<int>(w),
             static_cast<int>(h));
      // The map is touched only after the last frame, so an average that breaks off early adds no
      // marks.
      if (f == n) {
        for (uint16_t& v : acc) v = static_cast<uint16_t>(v / n);
        count = img_bpc_mark_frame(acc, w, h, w, mp, map, map_pitch);
        // The raw file is a fresh capture, not the average that was marked.
        if (save && img_raw.capture(mode == 0 ? 0 : 1, &frame, &w, &h, &bayer) == 0 && frame) {
          char name[64];
          std::snprintf(name, sizeof name, "%c:\\%dx%d_%ddb_sht%d_avg%d.raw", DRIVE,
                        static_cast<int>(w), static_cast<int>(h), gain, shutter,
                        static_cast<int>(n));
          save_raw(name, frame, w, h);
          std::snprintf(name, sizeof name, "%c:\\bpc_map_avg%d.bin", DRIVE, static_cast<int>(n));
          save_map(name, bs.map[m], h);
        }
      }
    } else if (method == 1) {
      count = img_bpc_mark_frame({frame, static_cast<size_t>(w) * h}, w, h, w, mp, map, map_pitch);
      printk("Bad pixel detection capturing : %d (%dx%d) count: %d", static_cast<int>(f),
             static_cast<int>(w), static_cast<int>(h), count);
      if (save) {
        char name[64];
        std::snprintf(name, sizeof name, "%c:\\%dx%d_%ddb_sht%d_or%d.raw", DRIVE,
                      static_cast<int>(w), static_cast<int>(h), gain, shutter,
                      static_cast<int>(f));
        save_raw(name, frame, w, h);
        std::snprintf(name, sizeof name, "%c:\\bpc_map_or%d.bin", DRIVE, static_cast<int>(f));
        save_map(name, bs.map[m], h);
      }
    } else {
      printk("unknown bpc method");
      break;
    }
  }
  // The comma expression reads the clock before end.ltime is used, all within the one argument.
  printk("Bad pixel detection(%dx%d) count:%d time:%dms", static_cast<int>(w), static_cast<int>(h),
         count, (get_tim(&end), static_cast<int>(end.ltime - start.ltime)));
  img_set_black_level(saved_black);
  img_set_aaa_ctrl(&saved_ctrl);
  bs.detect = 0;
  exposure.on = 0;
  // Detection wrote to copy 0 only, so the shifted copies have to be derived again before a window
  // can use them.
  img_build_bad_pixel_maps(bs.map[m]);
  return count;
}

// Writes a raw frame and a list of the marked pixels that the DSP corrected, as a check of the
// correction. It takes no memory for a map, so one must already have been loaded or detected.
int img_bpc_dump_coordinates(uint8_t mode) {
  if (mode > 1 || !img_raw.capture) return -1;
  const int m = mode == 0 ? 0 : img_get_bad_pixel_map_type(1);
  if (m < 0 || !bs.map[m].copy[0]) return -1;
  const uint16_t* frame = nullptr;
  uint32_t w = 0, h = 0;
  uint8_t bayer = 0;
  int tries = 0;
  while (img_raw.capture(mode, &frame, &w, &h, &bayer) != 0 || !frame) {
    // The twentieth failure gives up without another wait, so the call waits about 1.9 seconds at
    // most.
    if (++tries >= CAPTURE_TRIES) {
      printk("capture raw failed!");
      return -1;
    }
    dly_tsk(CAPTURE_RETRY_MS);
  }
  printk("===== bad pixel coordinates =====");
  const char* kind = mode == 0 ? "still" : "video";
  char name[64];
  std::snprintf(name, sizeof name, "%c:\\bpc_%s_%dx%d.raw", DRIVE, kind, static_cast<int>(w),
                static_cast<int>(h));
  if (!write_all(name, frame, size_t{w} * h * 2)) printk("cannot write %s", name);
  // Every pixel the DSP corrected (bit 15 of its word) that the map marks.
  const bpc_map_desc& d = bs.map[m];
  const uint32_t pitch = d.width / 8;
  std::string text;
  int count = 0, marked = 0;
  for (uint32_t y = 0; y < h && y < d.height; ++y)
    for (uint32_t x = 0; x < w && x < d.width; ++x) {
      const bool bit = d.copy[0][y * pitch + x / 8] >> (x % 8) & 1;
      // Counts every marked pixel inside both frame and map, as the number the corrected ones are
      // compared with.
      marked += bit;
      if (!bit || !(frame[size_t{y} * w + x] & 0x8000)) continue;
      char line[16];
      std::snprintf(line, sizeof line, "%4d,%4d\n", static_cast<int>(x), static_cast<int>(y));
      text += line;
      ++count;
    }
  // 0 only when every marked pixel was corrected. The outcome is just printed; the return value
  // tells whether the list could be written.
  const int result = count == marked ? 0 : -1;
  printk("==== verify bad pixel count:%d result:%d ====", count, result);
  text += "count=" + std::to_string(count);
  std::snprintf(name, sizeof name, "%c:\\bpc_coord_%s.txt", DRIVE, kind);
  if (!write_all(name, text.data(), text.size())) {
    printk("cannot write %s", name);
    return -1;
  }
  return 0;
}
