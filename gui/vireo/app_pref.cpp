/*
 * Keeps the user's settings as one block of little-endian bytes at fixed offsets, beside the
 * run-time status that other code shares. Start-up loads the block from the store and accepts it
 * after checks of size, version and reset mark, then repairs single bytes that are out of range. A
 * block that fails is replaced by the compiled-in defaults, with a second set of reset values laid
 * over them in memory. Setters change memory alone, so a change lasts over a restart only once
 * app_pref_save has run. app_pref_init has to come first, because it clears the status and creates
 * the stored block that saving relies on.
 */
#include "vireo/app_pref.h"

#include <cstring>
#include <utility>

#include "arch/le.h"
#include "nvd.h"
#include "printk.h"
#include "vireo/amp.h"

SYS_STATUS sys_status;
USER_PREF user_pref;
// Null until installed, and reset_values tests for that. They let a reset reach the picture at
// once as well as the block.
int (*app_pref_set_contrast)(uint16_t) = nullptr;
int (*app_pref_set_sharpness)(uint8_t) = nullptr;

// The offset is not checked: two bytes, or four for the 32-bit forms, must lie inside the block
// from there.
uint16_t USER_PREF::u16(uint16_t off) const { return get_le16(&b[off]); }
uint32_t USER_PREF::u32(uint16_t off) const { return get_le32(&b[off]); }
void USER_PREF::set16(uint16_t off, uint16_t v) { put_le16(&b[off], v); }
void USER_PREF::set32(uint16_t off, uint32_t v) { put_le32(&b[off], v); }

namespace {

struct run_of_bytes {
  uint16_t at;
  // The list refers to its bytes without owning them, so a run is for use inside make_default,
  // where the table lives.
  std::initializer_list<uint8_t> v;
};

// The settings whose default is not 0, as runs of bytes at their offsets.
constexpr std::array<uint8_t, USER_PREF_SIZE> make_default() {
  std::array<uint8_t, USER_PREF_SIZE> d{};
  const run_of_bytes runs[] = {
      {PREF_VERSION, {USER_PREF_VERSION & 0xFF, USER_PREF_VERSION >> 8}},
      {0x07, {1}},
      {0x13, {0, 0, 1, 0x96, 0, 0x32, 0x32, 0x32, 0x60, 0x32}},
      {PREF_GOP_MODE, {1}},
      {0x1E, {4, 0x20, 0x80, 0,    0,    2,    0x40, 0x6E, 0xAA, 0xD2, 6,    6,
              8, 8,    0x32, 0x32, 0x2D, 0x28, 8,    0x20, 0x27, 0x2E, 0x36, 0}},
      {PREF_VOLUME, {0x40}},
      {PREF_POWER_SOURCE, {1, 0}},
      {PREF_PLATE, {'A', 'A', 0x7D}},
      {PREF_AE_BIAS, {6, 0}},
  };
  for (const run_of_bytes& r : runs) {
    // The run {0x13, {0, 0, 1, 0x96, ...}} puts 0x96 at 0x16. A run past the end of the block
    // stops the build, since the table is computed at compile time.
    uint16_t at = r.at;
    for (uint8_t v : r.v) d[at++] = v;
  }
  return d;
}

// An enumerated setting: the values its table has, and what takes the place of any other.
struct pref_range {
  uint16_t off;
  // Both bounds belong to the range.
  uint8_t lo, hi;
};

// The 8-bit settings that index a table or select one of a few cases.
constexpr pref_range RANGES[] = {
    {PREF_VIDEO_SYSTEM, 0, 1},  {PREF_PROJECT, 0, 2},       {PREF_START_MODE, 0, 5},
    {PREF_TV_TYPE, 0, 1},       {PREF_GOP_MODE, 0, 1},      {PREF_FOCUS_MODE, 0, 3},
    {PREF_SCENE, 0, 9},         {PREF_BRACKETING, 0, 2},    {PREF_EIS, 0, 1},
    {PREF_FS_TYPE, 0, 1},       {PREF_PHOTO_QUALITY, 0, 3}, {PREF_CAPTURE_MODE, 0, 2},
    {PREF_AUTO_POWEROFF, 0, 2}, {PREF_LIGHT, 0, 2},         {PREF_MIRROR, 0, 1},
    {PREF_PARKING, 0, 5},       {PREF_SCREEN_SAVER, 0, 4},  {PREF_DAY_NIGHT, 0, 3},
    {PREF_BW_LEVEL, 0, 8},
};

// Touches memory and the two hooks, not the store. Bytes not named here keep what they had.
void reset_values(USER_PREF& p) {
  p.set8(0x94, 0);
  p.set8(0x95, 0);
  p.set8(0x96, 0);
  p.set8(PREF_LANGUAGE, 5);
  p.set8(PREF_BW_LEVEL, 1);
  p.set8(0x9D, 0);
  p.set8(PREF_RECYCLE, 2);
  p.set8(PREF_MIRROR, 0);
  p.set8(PREF_USB_IN, 1);
  p.set8(PREF_PARKING, 0);
  p.set8(PREF_TV_TYPE, 0);
  p.set8(0xA4, 1);
  p.set8(PREF_STAMP, 3);
  p.set16(0x68, 6);
  p.set16(0x6A, 6);
  p.set8(PREF_TIME_ZONE, 4);
  p.set8(PREF_CONTRAST, 0x40);
  if (app_pref_set_contrast) app_pref_set_contrast(0x40);
  p.set8(PREF_SHARPNESS, 3);
  if (app_pref_set_sharpness) app_pref_set_sharpness(3);
  p.set8(PREF_LED, 1);
  p.set8(0xBD, 0);
  p.set8(0xBE, 0);
  p.set8(0xBF, 2);
  p.set8(0xC0, 2);
}

}  // namespace

// Built at compile time, so it is ready before any run-time initialiser could read it.
constinit const std::array<uint8_t, USER_PREF_SIZE> USER_PREF_DEFAULT = make_default();

void app_pref_apply_reset_values(USER_PREF& p) { reset_values(p); }

// Returns how many settings were replaced. A GOP mode of 9 is outside 0 to 1, takes its default 1
// and counts as one.
int app_pref_check_ranges(USER_PREF& p) {
  int bad = 0;
  for (const pref_range& r : RANGES) {
    const uint8_t v = p.u8(r.off);
    if (v >= r.lo && v <= r.hi) continue;
    p.set8(r.off, USER_PREF_DEFAULT[r.off]);
    ++bad;
  }
  // A 16-bit setting, so it cannot be in the byte table; a 0 becomes 1.
  const uint16_t src = p.u16(PREF_POWER_SOURCE);
  if (src != 1 && src != 2) {
    p.set16(PREF_POWER_SOURCE, 1);
    ++bad;
  }
  return bad;
}

int app_pref_init() {
  std::memset(&sys_status, 0, sizeof sys_status);
  // Must follow the memset, which has just cleared the pointer.
  sys_status.pref = &user_pref;
  // The size is compared before loading, so a block of another length is never read into
  // user_pref.
  const int size = nvd_api_get_size(PREF_NVD_INST, PREF_NVD_ID);
  if (size == 0) {
    printk("User preference didn't exist");
  } else if (size != static_cast<int>(USER_PREF_SIZE)) {
    printk("User preference sizes didn't match");
  } else if (nvd_api_load(PREF_NVD_INST, PREF_NVD_ID, user_pref.b.data(), USER_PREF_SIZE) != 0) {
    // A block that cannot be read back is a damaged one: the defaults are restored.
    printk("User preference couldn't be read");
  } else if (user_pref.u16(PREF_VERSION) != USER_PREF_VERSION) {
    printk("User preference didn't match version definition");
  } else if (user_pref.u32(PREF_RESET) == 0) {
    // A damaged block must not index past a table: out-of-range bytes take their defaults.
    app_pref_check_ranges(user_pref);
    return 0;
  }
  reset_values(user_pref);
  printk("Save default preference");
  nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, USER_PREF_DEFAULT.data(), USER_PREF_SIZE);
  printk("Re-load default preference");
  if (nvd_api_load(PREF_NVD_INST, PREF_NVD_ID, user_pref.b.data(), USER_PREF_SIZE) != 0)
    user_pref.b = USER_PREF_DEFAULT;  // the store refused: the defaults stand in memory
  // The load has just overwritten the first pass, so the values are laid on again. The store holds
  // the plain defaults until the next app_pref_save.
  reset_values(user_pref);
  return 0;
}

// Updates the block in memory; app_pref_save has to follow for the positions to be stored.
void app_pref_keep_cur_ids() {
  if (user_pref.u8(PREF_KEEP_FILE_IDS) != 1) return;
  constexpr std::pair<uint32_t, uint16_t> IDS[] = {
      {2, PREF_FILE_ID_2}, {0, PREF_FILE_ID_0}, {1, PREF_FILE_ID_1}};
  for (const auto& [type, off] : IDS) {
    // A layer that cannot answer leaves the position kept before.
    const int32_t id = AMP_dmf_get_cur_id(type);
    if (id >= 0) user_pref.set32(off, static_cast<uint32_t>(id));
  }
}

// Refuses with -1 when no block exists yet, since app_pref_init is what creates one.
int app_pref_save() {
  const int size = nvd_api_get_size(PREF_NVD_INST, PREF_NVD_ID);
  if (size <= 0) return -1;
  return nvd_api_save(PREF_NVD_INST, PREF_NVD_ID, user_pref.b.data(), USER_PREF_SIZE);
}
