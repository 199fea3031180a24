// Static task 2: brings the system up in its fixed order, then ends. A step whose gate word is
// given the word "disable" on the boot command line is skipped; the main task looks at no
// result: a failing step reports for itself and the next one runs.
#include <array>

#include "appfw/amp_gfx.h"
#include "apps/apps.h"
#include "apps/gsensor.h"
#include "audio/aud_fw.h"
#include "board_hooks.h"
#include "bootparam.h"
#include "dsp/iav_boot.h"
#include "dsp/ucld.h"
#include "exc_report.h"
#include "flfs.h"
#include "ff.h"
#include "image/img_test.h"
#include "image/sensor_img.h"
#include "image/yuv_img.h"
#include "kernel.h"
#include "mw/mw.h"
#include "peripheral.h"
#include "printk.h"
#include "qovsh.h"
#include "rct.h"
#include "scm.h"
#include "nand.h"
#include "nvd.h"
#include "romfs.h"
#include "sdmmc.h"
#include "stg_fsi.h"
#include "stg_links.h"
#include "swdog.h"
#include "sysmem.h"
#include "system.h"
#include "test_target.h"
#include "usb/udc.h"
#include "version.h"
#include "vireo/app_main.h"
#include "vireo/app_md.h"

namespace {

// Waits until static task 1 has ended. The state tested is the one read before the delay, so
// the main task always sleeps at least once.
void wait_for_init_task() {
  T_RTSK rtsk{};
  ER er;
  do {
    er = ref_tsk(1, &rtsk);
    if (er == E_OK) dly_tsk(50);
  } while (rtsk.tskstat != TTS_DMT);
}

void define_exception_handlers() {
  for (EXCNO n = 0; n < exc_report_handlers.size(); ++n) {
    const T_DEXC dexc{0, exc_report_handlers[n]};
    def_exc(n, &dexc);
  }
}

void print_banner() {
  printk("   ____           ____  __     __");
  printk("  / ___|__ _ _ __|  _ \\ \\ \\   / /");
  printk(" | |   / _` | '__| | | | \\ \\ / / ");
  printk(" | |__| (_| | |  | |_| |  \\ V /  ");
  printk("  \\____\\__,_|_|  |____/    \\_/   ");
  printk("System software running on the RTK uITRON 4.0 real-time kernel");
  printk("----------------------------------------------------------------");
  printk("Branch: %s", "HEAD");
  printk("Built: %s\n", version_get("zozavi"));
}

struct bringup_step {
  const char* name;
  // Boot-option keys whose word "disable" skips the step; null for none.
  std::array<const char*, 2> gates;
  void (*run)();
};

// The bring-up, in its order. A subsystem's start-up entry is one line here. Still to come: the
// motion-detect task after the start script.
constexpr bringup_step BRINGUP_STEPS[] = {
    {"set_tsk_name", {}, [] { set_tsk_name(TSK_SELF, "main_task"); }},
    {"fp_traps_init", {}, fp_traps_init},
    {"def_exc", {}, define_exception_handlers},
    {"chg_pri", {}, [] { chg_pri(TSK_SELF, 5); }},
    {"version_init", {}, version_init},
    {"board_clock_setup", {}, board_clock_setup},
    {"rtksys_init", {}, rtksys_init},
    {"banner", {}, print_banner},
    {"mem_map_print", {}, mem_map_print},
    {"cpu_id_print", {}, cpu_id_print},
    {"cmd_static_link", {"test"}, [] {
       cmd_static_link();
       t_drv_register();
     }},
    {"peripheral_init", {}, peripheral_init},
    {"swdog_init", {}, swdog_init},
    {"ui", {"ui"}, ui_init},
    // The board's user-interface start: ADC sampler, input pins, G-sensor, key scanner.
    {"board_ui_start", {"ui"}, [] {
       gsensor_link();
       board_ui_start();
     }},
    // The storage layer reaches the SD stack, its drive services and the file layer through
    // its link table; the file layer reaches the block drivers and drive services through its
    // own, filled first.
    {"storage_init", {}, [] {
       sdmmc_storage_link();
       nand_storage_link();
       flfs_storage_link();
       nvd_storage_link();
       romfs_storage_link();
       stg_services_link();
       ff_storage_link();
       storage_init();
       t_stg_register();
     }},
    {"ucld_init", {}, ucld_init},
    // The cable poll reaches the controller's driver through its links; once it runs, the
    // cable's comings and goings reach the application as messages.
    {"usb_start", {"usb"}, udc_usb_start},
    {"rct_usb_phy_off", {"usb"}, rct_usb_phy_off},
    {"aud_init", {"audio"}, aud_init},
    {"iav_init", {"iav"}, [] { iav_init(0xc3500000, 0x4b00000, 0x2000000); }},
    // The middleware cannot reach the layers above it: the pipeline's sensor image object is
    // registered here, once the middleware is up, and the GUI object engine takes the graphics
    // module's object commands.
    {"mw_startup", {"iav", "mw"}, [] {
       mw_startup();
       sensor_img_register();
       yuv_img_register();
       img_test_register();
       gobj_graphics_install();
     }},
    // The application task: its start-up, then the message loop (it never ends).
    {"hcm_init", {"iav", "app"}, [] {
       apps_link();
       hcm_init();
     }},
    {"qovsh", {"qovsh"}, [] { qovsh_exec_script(1); }},
    {"md_init", {"app"}, md_init},
};

bool gated_off(const bringup_step& s) {
  for (const char* gate : s.gates)
    if (gate && bp_exists(gate, "disable")) return true;
  return false;
}

}  // namespace

void main_task(VP_INT) {
  wait_for_init_task();
  for (const bringup_step& s : BRINGUP_STEPS) {
    if (gated_off(s)) continue;
    if (main_task_step_hook) main_task_step_hook(s.name);
    s.run();
  }
  ext_tsk();
}
