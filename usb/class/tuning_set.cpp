/*
 * Starts a vendor USB class on a fixed descriptor set, with the start and terminate callbacks
 * supplied by the caller. The constant tables are copied first, and the stack is then initialised
 * on that copy. The steps run in order, and the first failure ends the start with -1.
 */
#include "tuning_set.h"

#include "usb/udf_class.h"
#include "usb/usb_class.h"
#include "usb/usb_stack.h"

namespace {

constexpr uint8_t DEVICE[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                static_cast<uint8_t>(USB_VENDOR_ID),
                                static_cast<uint8_t>(USB_VENDOR_ID >> 8), 0x01, 0x00, 0x00, 0x00,
                                1, 2, 3, 1};
constexpr uint8_t CONFIG_LEN = 9 + 9 + 2 * 7;
// LO and HI are the low and high bytes of the bulk packet size: 0x00, 0x02 gives 512 for high
// speed, and 64, 0 gives 64 for full speed.
template <uint8_t LO, uint8_t HI>
constexpr uint8_t CONFIG[CONFIG_LEN] = {
    9, 2, CONFIG_LEN, 0, 1,  1,  0,    0xC0, 2,  // configuration 1
    9, 4, 0,          0, 2,  0xFF, 0xFF, 0x00, 0,  // interface 0
    7, 5, 0x01,       2, LO, HI, 0,              // bulk OUT
    7, 5, 0x81,       2, LO, HI, 0,              // bulk IN
};
constexpr uint8_t QUALIFIER[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
constexpr auto STR1 = usb_string_desc("QOVA");
constexpr auto STR2 = usb_string_desc("RiZOV Sample Class");
constexpr auto STR3 = usb_string_desc("123456789ABC");
const uint8_t* const TABLES[] = {DEVICE,      CONFIG<0x00, 0x02>, CONFIG<64, 0>, QUALIFIER, STR0,
                                 STR1.data(), STR2.data(),        STR3.data(),   nullptr};

}  // namespace

const uint8_t* const* tuning_desc_tables() { return TABLES; }

int32_t tuning_class_init(void** block, const uint8_t** set, int32_t (*start)(),
                          int32_t (*terminate)()) {
  usb_class_release_set(*block);
  *block = usb_class_copy_set(tuning_desc_tables(), set);
  if (!*block) return -1;
  if (USBStackInit(set) != 0) return -1;
  const udf_class_info info{1, 0, {0, 0, 0, 0}, start, terminate, 0, UDF_TERMINATE_ON_DETACH};
  // A failure from here on leaves the copy in *block, and the next call releases it.
  if (USBRegisterClass(&info) != 0) return -1;
  return USBStackStart() == 0 ? 0 : -1;
}
