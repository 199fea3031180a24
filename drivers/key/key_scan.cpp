// The key scanner, every 30 ms in handler context: one conversion of the ADC, then each row of
// the key table in order, debounced by counting down its time while the key stays in its window;
// then the USB/power detect pin and the AV jack.
#include <array>

#include "adc.h"
#include "drv_sys.h"
#include "gpio.h"
#include "key_input.h"
#include "printk.h"
#include "system.h"

namespace {

struct key_row {
  uint32_t code;
  uint32_t source;  // GPIO pin or ADC channel
  uint32_t min, max;
  uint8_t enabled;
  uint8_t is_adc;
  uint8_t pressed;
  uint8_t spare;
  uint16_t debounce_ms;
  int16_t countdown_ms;
  const char* name;
};

constexpr std::array<key_row, KEY_ROWS> KEY_TABLE = {{
    {KEY_PWR, GPIO_POWER_KEY, 1, 1, 1, 0, 0, 0, 3000, 0, "Pwr"},
    {KEY_SET, 0, 870, 930, 1, 1, 0, 0, 100, 0, "SET"},
    {KEY_R, 0, 710, 750, 1, 1, 0, 0, 100, 0, "R"},
    {KEY_L, 0, 350, 390, 1, 1, 0, 0, 100, 0, "L"},
    {KEY_MODE, 2, 200, 400, 1, 1, 0, 0, 100, 0, "MODE"},
    {KEY_PLY, 2, 660, 780, 1, 1, 0, 0, 100, 0, "PLY_KEY"},
    {KEY_DOWN, 0, 150, 220, 1, 1, 0, 0, 100, 0, "DOWN"},
    {KEY_UP, 0, 550, 590, 1, 1, 0, 0, 100, 0, "UP"},
    {KEY_DEL, 2, 450, 600, 1, 1, 0, 0, 100, 0, "DEL"},
    {KEY_REC, 2, 0, 50, 1, 1, 0, 0, 100, 0, "REC"},
}};

constexpr int32_t AV_JACK_DEBOUNCE_MS = 100;
constexpr uint32_t MSG_USB_CABLE_IN = HMSG_USB_DETECT_CONNECT;
constexpr uint32_t MSG_USB_CABLE_OUT = HMSG_USB_DETECT_REMOVE;

struct ScanState {
  // The table and the two words beside it take their start values when first used after reset.
  bool loaded;
  std::array<key_row, KEY_ROWS> rows;
  uint32_t keys_enabled;
  int32_t av_countdown;
  uint8_t initialised;
  uint32_t av_jack_in;
  uint32_t swap_a, swap_b, rotate_a, rotate_b;
  uint32_t scans;
  uint32_t key_events;
  uint32_t usb_detect_state;
  std::array<uint32_t, ADC_CHANNELS> adc;  // the last conversion
  ID cyc_id;
};
ScanState scan;
FW_BSS(scan);

ScanState& state() {
  if (!scan.loaded) {
    scan.rows = KEY_TABLE;
    scan.keys_enabled = 1;
    scan.av_countdown = AV_JACK_DEBOUNCE_MS;
    scan.adc.fill(ADC_MAX);
    scan.loaded = true;
  }
  return scan;
}

uint32_t pin_level(uint32_t pin) {
  uint16_t level = 0;
  gpio_get(pin, &level);
  return level;
}

// Rewrites the direction codes 0..3 of every row through `map`.
void remap(const std::array<uint32_t, 4>& map) {
  for (key_row& r : state().rows)
    if (r.code < map.size()) r.code = map[r.code];
}

// A remap operation: acts only when `on` changes its own state.
void remap_op(uint32_t& own, uint32_t on, const std::array<uint32_t, 4>& on_map,
              const std::array<uint32_t, 4>& off_map) {
  on = on ? 1 : 0;
  if (on == own) return;
  own = on;
  remap(on ? on_map : off_map);
}

constexpr std::array<uint32_t, 4> SWAP = {KEY_DOWN, KEY_UP, KEY_R, KEY_L};
// Indexed by the old code (UP, DOWN, L, R).
constexpr std::array<uint32_t, 4> ROTATE = {KEY_L, KEY_R, KEY_DOWN, KEY_UP};
constexpr std::array<uint32_t, 4> ROTATE_BACK = {KEY_R, KEY_L, KEY_UP, KEY_DOWN};

int usb_cable_in() {
  return hmi_input_links.check_usb_cable ? hmi_input_links.check_usb_cable() : usb_supply_present();
}

void scan_keys(ScanState& s) {
  for (key_row& r : s.rows) {
    const uint32_t v = r.is_adc ? s.adc[r.source] : pin_level(r.source);
    if (v >= r.min && v <= r.max) {
      if (r.pressed) continue;
      r.countdown_ms = static_cast<int16_t>(r.countdown_ms - static_cast<int>(KEY_SCAN_MS));
      if (r.countdown_ms > 0) continue;
      printk("Press: %s", r.name);
      button_isnd_event(r.code, BUTTON_PRESS);
      r.countdown_ms = static_cast<int16_t>(r.debounce_ms);
      r.pressed = 1;
      ++s.key_events;
    } else {
      r.countdown_ms = static_cast<int16_t>(r.debounce_ms);
      if (!r.pressed) continue;
      printk("Release: %s", r.name);
      button_isnd_event(r.code, BUTTON_RELEASE);
      r.pressed = 0;
      ++s.key_events;
    }
  }
}

}  // namespace

void hmi_key_scan(VP_INT) {
  ScanState& s = state();
  // A converter that does not answer leaves the keys as the last conversion saw them.
  std::array<uint32_t, ADC_CHANNELS> v{};
  if (adc_read4(&v[0], &v[1], &v[2], &v[3]) == 0) s.adc = v;
  if (!s.initialised) {
    for (key_row& r : s.rows) {
      if (!r.is_adc) gpio_config(r.source, GPIO_FUNC_IN);
      // The power key that switched the device on is not reported (only its release); a power
      // key that is not held is no key to release.
      if (r.code == KEY_PWR) r.pressed = pin_level(r.source) >= r.min && pin_level(r.source) <= r.max;
      r.countdown_ms = static_cast<int16_t>(r.debounce_ms);
    }
    s.initialised = 1;
  } else {
    scan_keys(s);
  }
  ++s.scans;
  const uint32_t detect = pin_level(GPIO_USB_DETECT);
  const bool cable = usb_cable_in() != 0;
  if (!cable) {
    if (detect == 0 && s.usb_detect_state == 0) {
      hmi_snd_msg(MSG_USB_CABLE_IN);
      s.usb_detect_state = 1;
    } else if (detect != 0 && s.usb_detect_state == 1) {
      hmi_snd_msg(MSG_USB_CABLE_OUT);
      s.usb_detect_state = 0;
    }
  }
  if (!s.keys_enabled) return;
  if (pin_level(GPIO_AV_JACK) == 0) {
    if (s.av_jack_in || cable) return;
    s.av_countdown -= static_cast<int32_t>(KEY_SCAN_MS);
    if (s.av_countdown > 0) return;
    printk("---------hmi_snd_msg(HMSG_AV_JACK_IN_SET)-----");
    hmi_snd_msg(HMSG_AV_JACK_IN_SET);
    s.av_jack_in = 1;
  } else {
    s.av_countdown = AV_JACK_DEBOUNCE_MS;
    if (!s.av_jack_in) return;
    hmi_snd_msg(HMSG_AV_JACK_OUT);
    s.av_jack_in = 0;
  }
}

void hmi_input_start() {
  ScanState& s = state();
  adc_enable();
  gpio_config(GPIO_AV_JACK, GPIO_FUNC_IN);
  gpio_config(GPIO_GSENSOR_RESET, GPIO_FUNC_OUT);
  gpio_clr(GPIO_GSENSOR_RESET);
  dly_tsk(2);
  gpio_set(GPIO_GSENSOR_RESET);
  gpio_config(GPIO_USB_DETECT, GPIO_FUNC_IN);
  printk("gsensor_init");
  if (hmi_input_links.gsensor_init) hmi_input_links.gsensor_init();
  const T_CCYC ccyc{TA_STA, 0, hmi_key_scan, KEY_SCAN_MS, 0};
  const ER_ID id = acre_cyc(&ccyc);
  s.cyc_id = id > 0 ? id : 0;
}

void disable_button() {
  ScanState& s = state();
  unsigned cleared = 0;
  {
    DrvCpuLock lock;
    for (key_row& r : s.rows) {
      if (r.code == KEY_PWR) continue;
      r.enabled = 0;
      ++cleared;
    }
    s.keys_enabled = 0;
  }
  // The print takes the CPU lock itself, which does not nest.
  while (cleared--) printk("disable_button");
}

void enable_button() {
  ScanState& s = state();
  DrvCpuLock lock;
  for (key_row& r : s.rows) r.enabled = 1;
  s.keys_enabled = 1;
}

void hmi_key_swap_dirs(uint32_t on) { remap_op(state().swap_a, on, SWAP, SWAP); }
void hmi_key_swap_dirs_alt(uint32_t on) { remap_op(state().swap_b, on, SWAP, SWAP); }
void hmi_key_rotate(uint32_t on) { remap_op(state().rotate_a, on, ROTATE, ROTATE_BACK); }
void hmi_key_rotate_back(uint32_t on) { remap_op(state().rotate_b, on, ROTATE_BACK, ROTATE); }

uint32_t hmi_key_code(unsigned row) { return row < KEY_ROWS ? state().rows[row].code : 0xFF; }
const char* hmi_key_name(unsigned row) { return row < KEY_ROWS ? state().rows[row].name : ""; }
uint32_t hmi_key_event_count() { return state().key_events; }

void hmi_key_event_count_dec() {
  ScanState& s = state();
  if (s.key_events > 0) --s.key_events;
}
