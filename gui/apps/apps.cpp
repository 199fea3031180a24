#include "apps/apps.h"

#include "apps/app_dcf.h"
#include "apps/app_status.h"
#include "apps/app_usb_menu.h"
#include "apps/rec_car.h"
#include "vireo/app_boot.h"
#include "vireo/app_switch.h"

app_rec_status_t app_rec_status;

void apps_install() {
  app_rec_status = {};
  app_usb_menu_install();
  rec_car_install();
}

void apps_link() {
  app_table_install = apps_install;
  app_boot_hooks.install_dcf_set = app_dcf_install_set;
}
