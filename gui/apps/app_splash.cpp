// The boot splash (application 2): the two boot pictures of the ROM file system, two seconds
// each, then the boot application.
#include "appfw/amp_gfx.h"
#include "apps/app_vout.h"
#include "apps/thumb.h"
#include "kernel.h"
#include "printk.h"
#include "scm.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_main.h"
#include "vireo/app_switch.h"

namespace {

constexpr uint32_t G_FIRST = 0x2;
constexpr int ROM_DRIVE = 25;

APP_DESC splash;

// A ROM picture's name on the drive letter the card manager gives the ROM file system.
void rom_name(char16_t* out, const char* file) {
  SCM_DRIVE_ENTRY e{};
  const char letter = scm_get_drive_entry(ROM_DRIVE, &e) == 0 && e.letter ? e.letter : 'Z';
  out[0] = static_cast<char16_t>(letter);
  out[1] = u':';
  out[2] = u'\\';
  int i = 3;
  for (; *file; ++file) out[i++] = static_cast<char16_t>(*file);
  out[i] = 0;
}

int on_message(uint32_t msg, uint32_t, uint32_t) {
  if (!(splash.gflags & APP_STARTED)) {
    printk("Boot Splash handles message for other application!");
    return -1;
  }
  char16_t logo[24], web[24];
  rom_name(logo, "logo.jpg");
  rom_name(web, "logo_with_web.jpg");
  if (msg != 7 || (splash.gflags & APP_READY)) return 0;
  splash.gflags |= APP_READY;
  AMP_play_open(logo, 0);
  dly_tsk(2000);
  AMP_play_open(web, 0);
  dly_tsk(2000);
  AMP_play_ctrl(0x130, 0);
  const int boot = app_get_boot_app();
  if (boot >= 0) splash.switch_op(boot);
  return 0;
}

int start() {
  splash.gflags |= G_FIRST | APP_STARTED;
  app_set_vout_mode(app_select_vout_mode(app_vout.req));
  AMP_config(STM_PLAY, STM_PHOTO_PLYR);
  printk("Boot Splash (2) start");
  return 0;
}

int stop() { return 0; }

}  // namespace

void app_splash_install() {
  splash = APP_DESC{2, 1, 0, 0, 0, 0, 0, on_message, app_switch, start, stop};
  app_table[2] = &splash;
}
