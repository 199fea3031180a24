// The class manager (see usb/usb_class.h).
#include "usb/usb_class.h"

#include <algorithm>
#include <cstring>

#include "kernel.h"
#include "printk.h"
#include "rct.h"
#include "sysmem.h"
#include "system.h"
#include "usb/aaa.h"
#include "usb/bitstream.h"
#include "usb/msc.h"
#include "usb/uavc.h"
#include "usb/udc.h"

// Holds the table of USB classes and the device identities of ids 1 and 7. usb_class_init finds a
// row by id, programs the controller from its mode, flags and value, then calls the row's start
// function. An identity starts from default strings, can be replaced by usb_class_set_strings, and
// reaches the host when usb_class_apply_identity writes it into a descriptor set. That set has to
// be writable, which is what the copy from usb_class_copy_set provides.
int32_t simple_class_init();
int32_t iso_class_init();

namespace {

constexpr unsigned ROWS = 6;

// Not const, because the mode setters rewrite row 7. Flags are decoded in usb_class_init: 0x15 has
// bits 0, 2 and 4 set, so it selects transfer mode 1 and both all4one settings, and leaves the
// value column unused because bit 1 is clear.
usb_class_row rows[ROWS] = {
    {1, 0, "Mass Storage", 0x15, 0, msc_class_start, msc_class_stop},
    {2, 0, "AAA", 0x2, 0xfff0, aaa_class_init, nullptr},
    {3, 0, "BITSTREAM", 0xa, 0xfff0, bitstream_class_init, nullptr},
    {5, 0, "SIMPLE", 0, 0, simple_class_init, nullptr},
    {7, 0, "Zarvenic Video", 3, 0xfe00, uavc_class_init, uavc_class_fini},
    {8, 1, "ISO", 0, 0, iso_class_init, nullptr},
};

// The null ends the walk in is_default, so it must stay last. Entries are also picked by index in
// identities_ready.
const char* const DEFAULTS[] = {"Zarvenic", "Storage", "Video", "123456789ABC", nullptr};

struct Identities {
  usb_dev_identity msc, video;
  uint8_t str0[2][4];
  uint8_t strs[2][3][256];
  bool ready;
};
Identities ids;
FW_BSS(ids);

// Fills the records once only; a second fill would overwrite strings installed later and leak
// their heap copies.
void identities_ready() {
  if (ids.ready) return;
  auto fill = [](usb_dev_identity& r, uint16_t pid, const char* product, uint8_t* s0,
                 uint8_t(*s)[256]) {
    r = usb_dev_identity{};
    r.idVendor = USB_VENDOR_ID;
    r.idProduct = pid;
    r.lang = 0x0409;
    r.manufacturer = DEFAULTS[0];
    r.manufacturer_len = static_cast<uint32_t>(std::strlen(DEFAULTS[0]));
    r.product = product;
    r.product_len = static_cast<uint32_t>(std::strlen(product));
    r.serial = DEFAULTS[3];
    r.serial_len = static_cast<uint32_t>(std::strlen(DEFAULTS[3]));
    r.bMaxPower = 2;
    r.bmAttributes = 0xC0;
    r.str0 = s0;
    for (int i = 0; i < 3; ++i) r.str_desc[i] = s[i];
  };
  fill(ids.msc, 0x1000, DEFAULTS[1], ids.str0[0], ids.strs[0]);
  fill(ids.video, 0x0007, DEFAULTS[2], ids.str0[1], ids.strs[1]);
  ids.ready = true;
}

usb_class_row* row(uint32_t id) {
  for (usb_class_row& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

// Compares addresses, not text: a heap copy that reads "Storage" is not a default and has to be
// freed.
bool is_default(const char* s) {
  for (const char* const* d = DEFAULTS; *d; ++d)
    if (*d == s) return true;
  return false;
}

// Default strings are literals that never came from the pool, so they must not be given back to
// it.
void release(const char* s) {
  if (s && !is_default(s)) rel_mpl(HEAP_MPLID, const_cast<char*>(s));
}

}  // namespace

int32_t usb_class_init(uint32_t id) {
  usb_class_row* r = row(id);
  if (!r) return -1;
  printk("Initialize USB %s Class", r->name);
  // A non-zero mode sets only the transfer mode; the other controller settings are left as they
  // were.
  if (r->mode == 0) {
    const uint32_t f = r->flags;
    udc_set_xfer_mode(f & 1);
    udc_set_multi_desc((f >> 1) & 1);
    if (f & 2) udc_set_bulk_chunk(r->value, 0);
    udc_set_rx_all4one((f >> 2) & 1);
    udc_set_tx_all4one((f >> 4) & 1);
    udc_set_in_token_wait((f >> 3) & 1);
  } else {
    udc_set_xfer_mode(2);
  }
  uint32_t family = 0, variant = 0, revision = 0;
  rct_get_chip_version(&family, &variant, &revision);
  udc_set_chip_version(family, variant);
  return r->init ? r->init() : -1;
}

int32_t usb_class_fini(uint32_t id) {
  usb_class_row* r = row(id);
  if (!r) return -1;
  printk("Finalize USB %s Class", r->name);
  return r->fini ? r->fini() : -1;
}

// Only changes the row, which usb_class_init reads, so call it before that.
int32_t usb_video_set_iso_mode() {
  usb_class_row* r = row(7);
  if (!r) return -1;
  r->mode = 1;
  r->flags = r->value = 0;
  return 0;
}

int32_t usb_video_set_bulk_mode() {
  usb_class_row* r = row(7);
  if (!r) return -1;
  r->mode = 0;
  r->flags = 3;
  r->value = 0xfe00;
  return 0;
}

usb_dev_identity* usb_class_identity(uint32_t id) {
  identities_ready();
  return id == 1 ? &ids.msc : id == 7 ? &ids.video : nullptr;
}

// For language 0x0409 each character is widened to two bytes and len_word is ignored: "Video"
// gives 2 * 5 + 2 = 12 bytes, starting 12, 3, 'V', 0. For other languages len_word bytes are
// copied unchanged. Returns the descriptor's length.
uint32_t usb_build_string_desc(uint8_t* out, char* str, uint32_t len_word, uint16_t lang) {
  if (lang == 0x0409) {
    size_t n = str ? std::strlen(str) : 0;
    if (n > USB_STR_MAX_CHARS) {
      n = USB_STR_MAX_CHARS;
      // Cuts the caller's own string, so str must be writable when it is longer than the limit.
      str[n] = '\0';
    }
    std::memset(out, 0, 2 * n + 2);
    out[0] = static_cast<uint8_t>(2 * n + 2);
    out[1] = 3;
    for (size_t i = 0; i < n; ++i) out[2 + 2 * i] = static_cast<uint8_t>(str[i]);
    return out[0];
  }
  const uint32_t n = std::min<uint32_t>(len_word, USB_STR_MAX_CHARS);
  out[0] = static_cast<uint8_t>(n + 2);
  out[1] = 3;
  if (str) std::memcpy(out + 2, str, n);
  return out[0];
}

// Expects the device descriptor in set[0] and configuration descriptors in set[1] and set[2].
// Entries 4 to 7 are replaced, so the array needs at least eight.
int32_t usb_class_apply_identity(uint32_t id, const uint8_t** set) {
  usb_dev_identity* r = usb_class_identity(id);
  if (!r || !set) return -1;
  uint8_t* dev = const_cast<uint8_t*>(set[0]);
  dev[8] = static_cast<uint8_t>(r->idVendor);
  dev[9] = static_cast<uint8_t>(r->idVendor >> 8);
  // Multi-byte fields are little-endian: product 0x1000 is stored as 0x00, 0x10.
  dev[10] = static_cast<uint8_t>(r->idProduct);
  dev[11] = static_cast<uint8_t>(r->idProduct >> 8);
  dev[12] = static_cast<uint8_t>(r->bcdDevice);
  dev[13] = static_cast<uint8_t>(r->bcdDevice >> 8);
  r->str0[0] = 4;
  r->str0[1] = 3;
  r->str0[2] = static_cast<uint8_t>(r->lang);
  r->str0[3] = static_cast<uint8_t>(r->lang >> 8);
  // The set now points into the static identity record, not into a copied block, so releasing the
  // block leaves these descriptors intact.
  set[4] = r->str0;
  const char* strs[3] = {r->manufacturer, r->product, r->serial};
  const uint32_t lens[3] = {r->manufacturer_len, r->product_len, r->serial_len};
  for (unsigned i = 0; i < 3; ++i) {
    if (lens[i]) {
      usb_build_string_desc(r->str_desc[i], const_cast<char*>(strs[i]), lens[i], r->lang);
      set[5 + i] = r->str_desc[i];
      dev[14 + i] = static_cast<uint8_t>(1 + i);
    } else {
      // Index 0 tells the host that there is no such string; the set's entry is left alone.
      dev[14 + i] = 0;
    }
  }
  // USB requires bit 7 to be set in this byte, and a record supplied through usb_class_set_strings
  // may lack it.
  r->bmAttributes |= 0x80;
  for (unsigned c : {1u, 2u}) {
    uint8_t* cfg = const_cast<uint8_t*>(set[c]);
    cfg[7] = r->bmAttributes;
    cfg[8] = r->bMaxPower;
  }
  // Bit 6 is the self-powered bit; the controller is told the same as the descriptor says.
  udc_set_self_powered((r->bmAttributes & 0x40) ? 1 : 0);
  return 0;
}

// A null string yields an empty heap string; null is returned only when the allocation fails. The
// block goes back to HEAP_MPLID, as release does.
char* usb_str_dup(const char* s) {
  const size_t n = s ? std::strlen(s) : 0;
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, static_cast<UINT>(n + 1), &blk) != E_OK || !blk) return nullptr;
  char* out = static_cast<char*>(blk);
  std::memset(out, 0, n + 1);
  if (n) std::memcpy(out, s, n);
  return out;
}

int32_t usb_class_set_strings(uint32_t id, const void* rec) {
  usb_dev_identity* r = usb_class_identity(id);
  if (!r || !rec) return -1;
  // The old strings are freed before the new ones are copied, so rec must not point at strings
  // this record holds.
  release(r->manufacturer);
  release(r->product);
  release(r->serial);
  // The first nine words: ids, language, the three strings with their length words, power.
  std::memcpy(r, rec, offsetof(usb_dev_identity, fill));
  const char** strs[3] = {&r->manufacturer, &r->product, &r->serial};
  uint32_t* lens[3] = {&r->manufacturer_len, &r->product_len, &r->serial_len};
  for (unsigned i = 0; i < 3; ++i) {
    // The record must own its strings, as the next call releases them. If the copy fails, the
    // pointer is null and the length 0, and the descriptor is then left out.
    char* copy = usb_str_dup(*strs[i]);
    *strs[i] = copy;
    *lens[i] = copy ? static_cast<uint32_t>(std::strlen(copy)) : 0;
  }
  return 0;
}

int32_t usb_uac_channels() { return 1; }

// Copies a null-terminated list of descriptors into one block and returns the raw block for
// usb_class_release_set. The pointers in set lead into that block and die with it.
void* usb_class_copy_set(const uint8_t* const* tables, const uint8_t** set) {
  size_t total = 0, n = 0;
  for (; tables[n]; ++n) {
    const uint8_t* t = tables[n];
    // A configuration descriptor (type 2) is followed by its interfaces and endpoints, so its
    // total length in bytes 2 and 3 is used instead of byte 0.
    const size_t len = t[1] == 2 ? static_cast<size_t>(t[2] | (t[3] << 8)) : t[0];
    // Rounds up to 8 so that each copy starts aligned: 18 takes 24 bytes, 32 stays 32. The copy
    // loop must step by the same amount.
    total += (len + 7) & ~size_t{7};
  }
  void* al = nullptr;
  void* raw = nullptr;
  if (get_align_buf(&al, &raw, static_cast<uint32_t>(total), 32, 1) != 0 || !al) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(al);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* t = tables[i];
    const size_t len = t[1] == 2 ? static_cast<size_t>(t[2] | (t[3] << 8)) : t[0];
    std::memcpy(p, t, len);
    set[i] = p;
    p += (len + 7) & ~size_t{7};
  }
  // The terminator means set needs one entry more than there are tables.
  set[n] = nullptr;
  return raw;
}

void usb_class_release_set(void* block) {
  if (block) rel_align_buf(block, 1);
}
