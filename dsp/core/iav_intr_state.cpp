// The interrupt side's state that the command paths read.
#include "dsp/iav_intr.h"

#include <initializer_list>

#include "arch/memmap.h"
#include "irq.h"
#include "system.h"

namespace {

// Both fields are volatile, so code polling them in a loop reads memory again each time and sees a
// change made from another context.
struct IntrState {
  volatile uint32_t vdsp_isr_count;
  volatile int switch_in_progress;
};
IntrState is;
FW_BSS(is);

}  // namespace

uint32_t iav_vdsp_isr_count() { return is.vdsp_isr_count; }
// Read and write are separate steps, so one context at a time may add.
void iav_vdsp_isr_count_add() { is.vdsp_isr_count = is.vdsp_isr_count + 1; }
int iav_mode_switch_in_progress() { return is.switch_in_progress; }
void iav_mode_switch_set(int on) { is.switch_in_progress = on; }

int iav_clear_dsp_irqs() {
  for (unsigned line : {DSP_VOUT_IRQ, DSP_VIN_IRQ, DSP_VDSP_IRQ}) clear_irq(line, 1);
  return 0;
}
