#include "apps/apps.h"

#include "apps/app_dcf.h"
#include "apps/app_status.h"
#include "apps/app_usb_menu.h"
#include "apps/app_vout.h"
#include "apps/rec_car.h"
#include "vireo/app_boot.h"
#include "vireo/app_switch.h"

app_rec_status_t app_rec_status;

namespace {

// The configuration's step once the preferences are in and the DSP is up: the output modes of
// the TV system and the device the plugs give, then the naming set and the container.
int boot_config(int set) {
  app_vout_mode_table_init();
  app_vout_device_update();
  return app_dcf_install_set(set);
}

}  // namespace

void apps_install() {
  app_rec_status = {};
  app_usb_menu_install();
  rec_car_install();
}

void apps_link() {
  app_table_install = apps_install;
  app_boot_hooks.install_dcf_set = boot_config;
}
