/*
 * Turns a panel format into video output timing and brings up the T20P43 panel over SPI.
 * t20p43_config fills a format, has lcd_config_vout program the channel from it, records the
 * picture size in the channel's info and then sends the start-up words one by one. Registration
 * puts these functions into an lcd_dev and hands it to lcd_register. The start-up sequence sleeps
 * with dly_tsk, so configuration belongs in a task.
 */
#include <cstring>
#include <span>

#include "gpio.h"
#include "kernel.h"
#include "lcd.h"
#include "printk.h"
#include "rct.h"
#include "spi.h"
#include "vout.h"

namespace {

struct Bg { uint32_t word; uint8_t y, cb, cr; };
// Matched on the whole word and read from the columns, not unpacked: 0x5159F0 gives cb 90, though
// its middle byte is 89.
constexpr Bg BACKGROUNDS[] = {
    {0x29F06E, 41, 240, 110}, {0x5159F0, 81, 90, 240},  {0x6ACADE, 106, 202, 222},
    {0x913622, 145, 54, 34},  {0xAAA610, 170, 166, 16}, {0xD21092, 210, 16, 146},
    {0xEB8080, 235, 128, 128},
};

// One step of the panel's start-up: a word, then a wait in ms.
struct Step { uint16_t word; uint16_t wait_ms; };
constexpr Step SEQ_360[] = {
    {0x000F, 0}, {0x0005, 50}, {0x000F, 0}, {0x0005, 50}, {0x000F, 100}, {0x5000, 10}, {0x6001, 10},
    {0x6002, 0}, {0x4000, 0},  {0x300A, 0}, {0x7035, 0},  {0xC005, 0},   {0xE013, 0},
};
// Differs from SEQ_360 in two words: the eighth is 0x6001 instead of 0x6002, the eleventh 0x703A
// instead of 0x7035.
constexpr Step SEQ_320[] = {
    {0x000F, 0}, {0x0005, 50}, {0x000F, 0}, {0x0005, 50}, {0x000F, 100}, {0x5000, 10}, {0x6001, 10},
    {0x6001, 0}, {0x4000, 0},  {0x300A, 0}, {0x703A, 0},  {0xC005, 0},   {0xE013, 0},
};

void send(uint16_t w) {
  spi_config(0, T20P43_SPI_SLAVE, 0, 0x0F, T20P43_SPI_BAUD);
  spi_write(0, &w, 1, T20P43_SPI_SLAVE);
}

int lcd_nop(lcd_dev*, uint32_t) { return 0; }
int lcd_off_nop(lcd_dev*) { return 0; }

}  // namespace

int lcd_config_vout(uint32_t ch, const lcd_panel_format* r) {
  if (!r) return -1;
  vout_set_data_mode(ch, r->data_mode);
  if (r->digital) {
    if (r->format > 1) {
      printk("The format %d is not supported", static_cast<int>(r->format));
      return -1;
    }
    vout_setup_digital_mode(ch, r->format == 0 ? 5 : 6, 0, r->f656, 0);
  } else if (r->f656) {
    vout_refuse_656();
  } else {
    vout_setup_lcd_path(ch, r->format, r->option);
  }
  vout_set_frame_size(ch, r->h_total, r->v_total0, r->v_total1);
  vout_set_sync(ch, 0, r->hs_start, r->hs_end);
  vout_set_sync(ch, 1, r->vs_start0 + r->h_total * r->vs_start_line0, r->vs_end0 + r->h_total * r->vs_end_line0);
  if (r->format != 2)
    vout_set_sync(ch, 2, r->vs_start1 + r->h_total * r->vs_start_line1, r->vs_end1 + r->h_total * r->vs_end_line1);
  if (!r->digital) vout_set_osd_pattern_mode(ch, r->pattern[0], r->pattern[1], r->pattern[2]);
  vout_set_active_window(ch, r->x_start, r->x_end, r->y_start, r->y_end);
  // Stays in force for a word the table lacks, such as the T20P43's 0x108080.
  Bg bg{0, 16, 128, 128};
  for (const Bg& b : BACKGROUNDS)
    if (b.word == r->bg) bg = b;
  vout_set_bg_color(ch, bg.y, bg.cb, bg.cr);
  return 0;
}

int t20p43_config(lcd_dev* d, uint32_t mode, uint32_t flag) {
  if (!d || (mode != LCD_MODE_360 && mode != LCD_MODE_320)) return -1;
  // The adjustment starts from the row rct_set_vout_freq programmed last, so the pixel clock has
  // to be set before this; setting the clock again writes the plain table words and drops the
  // adjustment.
  rct_set_vout_pll_adjust(T20P43_PLL_ADJUST);
  lcd_panel_format r{};
  r.h_total = 1716;
  r.v_total0 = r.v_total1 = 262;
  r.hs_start = 0;
  r.hs_end = 1;
  r.vs_start0 = 0;
  r.vs_end0 = 1715;
  r.x_start = 253;
  r.x_end = 1692;
  r.y_start = 13;
  r.y_end = 252;
  r.format = 2;
  r.bg = 0x108080;
  r.pattern[0] = 5;
  lcd_config_vout(d->channel, &r);
  vout_info* i = vout_get_info(d->channel);
  vout_info s = *i;
  s.width = mode == LCD_MODE_360 ? 360 : 320;
  s.height = 240;
  s.lines = 240;
  s.scan = 1;
  s.rate = 1;
  s.last = 4;
  std::memset(s.name, 0, sizeof s.name);
  std::strcpy(s.name, "T20P43");
  vout_set_info(d->channel, &s);
  printk(mode == LCD_MODE_360
             ? ">>>>>>>>>>>>>> Initing T20P43_OTA5182A 360x240........................."
             : ">>>>>>>>>>>>>> Initing t20p43_OTA5182A 320x240.........................");
  for (const Step& st : mode == LCD_MODE_360 ? std::span<const Step>(SEQ_360) : std::span<const Step>(SEQ_320)) {
    send(st.word);
    if (st.wait_ms) dly_tsk(st.wait_ms);
  }
  // Written after vout_set_info, so the older values in the copy s cannot replace them.
  i->mode = static_cast<uint16_t>(mode);
  i->scan = static_cast<uint8_t>(flag);
  i->word1 = i->word2 = 0;
  return 0;
}

int t20p43_set_flip(lcd_dev* d, uint32_t on) {
  if (!d) return -1;
  vout_get_info(d->channel)->word2 = static_cast<uint16_t>(on);
  // Both start-up sequences send 0x4000 too, which is why configuration resets word2 to 0.
  send(on ? 0x4003 : 0x4000);
  return 0;
}

int t20p43_register() {
  gpio_config(T20P43_GPIO, GPIO_FUNC_OUT);
  lcd_dev d{};
  std::strcpy(d.name, "T20P43");
  d.channel = 0;
  d.config = t20p43_config;
  d.set_brightness = lcd_nop;
  d.set_contrast = lcd_nop;
  d.set_color_balance = lcd_nop;
  d.off = lcd_off_nop;
  d.set_flip = t20p43_set_flip;
  return lcd_register(0, &d);
}

int lcd_class_init() {
  t20p43_register();
  return 0;
}
