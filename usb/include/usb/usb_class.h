// The class manager: the table of the device's USB functions (one runs at a time), the
// controller options each needs, the device identities of the mass-storage and video functions,
// and the string descriptors built from them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

struct usb_class_row {
  uint8_t id;
  uint8_t mode;  // 0 bulk (the option flags apply), 1 isochronous
  const char* name;
  uint32_t flags;  // bit 0 transfer mode 1, 1 multi-descriptor, 2 rx all4one, 3 IN token wait,
                   // 4 tx all4one
  uint32_t value;  // bytes per transmit descriptor with bit 1
  int32_t (*init)();
  int32_t (*fini)();
};

struct usb_dev_identity {
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint16_t lang;
  const char* manufacturer;
  uint32_t manufacturer_len;
  const char* product;
  uint32_t product_len;
  const char* serial;
  uint32_t serial_len;
  uint8_t bMaxPower;
  uint8_t bmAttributes;
  uint16_t fill;
  uint8_t* str0;         // 4 bytes used
  uint8_t* str_desc[3];  // manufacturer, product, serial: 256 bytes each
};

// The maker's vendor id, the same for every function of the device.
inline constexpr uint16_t USB_VENDOR_ID = 0x4255;
inline constexpr unsigned USB_STR_MAX_CHARS = 126;

// The result of the row's init; -1 when no row has the id or the row has no init.
int32_t usb_class_init(uint32_t id);
int32_t usb_class_fini(uint32_t id);
int32_t usb_video_set_iso_mode();
int32_t usb_video_set_bulk_mode();
// Class 1 or 7: the identity written into the set (device descriptor, strings 0 to 3, both
// configurations' power bytes); -1 for any other id.
int32_t usb_class_apply_identity(uint32_t id, const uint8_t** set);
// Class 1 or 7: the identity's first nine words replaced, the strings copied; other ids do
// nothing. 0, or -1 for another id.
int32_t usb_class_set_strings(uint32_t id, const void* rec);
char* usb_str_dup(const char* s);
int32_t usb_uac_channels();
// The identity record of class 1 or 7 (null for others).
usb_dev_identity* usb_class_identity(uint32_t id);
// Builds the string descriptor of a string (language 0x0409: 8-bit characters widened, at most
// 126, a longer string is cut in place) into `out` (256 bytes); answers its length.
uint32_t usb_build_string_desc(uint8_t* out, char* str, uint32_t len_word, uint16_t lang);
// A class's descriptor set as a DRAM copy the stack may write into: the static tables copied
// once per start into one block of the cached heap; the set's pointers go to `set` (9 entries,
// null-terminated). The block is released with usb_class_release_set. Null on failure.
void* usb_class_copy_set(const uint8_t* const* tables, const uint8_t** set);
void usb_class_release_set(void* block);
// A class's static string descriptor (language 0x0409) of a literal, built at compile time.
template <size_t N>
constexpr auto usb_string_desc(const char (&text)[N]) {
  std::array<uint8_t, 2 * (N - 1) + 2> d{};
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = 3;
  for (size_t i = 0; i + 1 < N; ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
  return d;
}
