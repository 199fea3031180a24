// The driver start-up list: every driver's set-up, once, in the order their dependencies need
// (clocks first, then the interrupt table, the event task that handlers hand their callbacks to,
// and the drivers themselves).
#include "peripheral.h"

#include <iterator>

#include "adc.h"
#include "chblk.h"
#include "dma.h"
#include "drv_time.h"
#include "gpio.h"
#include "hdmi.h"
#include "hport.h"
#include "idc.h"
#include "ir.h"
#include "irq.h"
#include "peri_task.h"
#include "pwm.h"
#include "rct.h"
#include "spi.h"
#include "uart.h"
#include "vdev.h"
#include "vout.h"

namespace {

// The video output's early hook: nothing to do before the video output's own set-up.
void vout_early_hook() {}

struct DrvInit {
  const char* name;
  void (*init)();
};

constexpr DrvInit drv_init_list[] = {
    {"rct_pll_init", rct_pll_init},
    {"irq_table_init", irq_table_init},
    {"peri_task_init", peri_task_init},
    {"dma_init", dma_init},
    {"vout_early_hook", vout_early_hook},
    {"gpio_init", gpio_init},
    {"uart_init", uart_init},
    {"idc_init", idc_init},
    {"hport_tx_init", hport_tx_init},
    {"chblk_init", chblk_init},
    {"spi_init", spi_init},
    {"adc_sampler_init", adc_sampler_init},
    {"ir_init", ir_init},
    {"pwm_init", pwm_init},
    {"time_init", time_init},
    {"yuvdec_class_init", [] { yuvdec_class_init(); }},
    {"vout_init", [] { vout_init(); }},
    {"lcd_class_init", [] { lcd_class_init(); }},
    {"tve_class_init", [] { tve_class_init(); }},
    {"extvout_class_init", [] { extvout_class_init(); }},
    {"hdmi_class_init", [] { hdmi_class_init(); }},
};

}  // namespace

void peripheral_init() {
  for (const DrvInit& d : drv_init_list) d.init();
}
