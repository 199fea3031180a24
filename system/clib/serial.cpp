// The serial devices "/dev/srl0" and "/dev/srl1": each channel is opened on the board once, at
// its first open, and then stays open.
#include "serial.h"

#include "posix.h"
#include "system.h"

namespace {

struct SerialState {
  uint8_t open[2];
  uintptr_t dev[2];
};
SerialState srl;
FW_BSS(srl);

// Received bytes wait in the board's driver until a read; nothing to do on arrival.
void srl_rx(int) {}

int srl_handler(int c, uintptr_t* r) {
  switch (r[0]) {
    case PX_OP_OPEN:
      if (!srl.open[c]) {
        srl_hook_open(c, SRL_BAUD, SRL_MODE);
        srl_hook_set_callback(c, srl_rx);
        srl.open[c] = 1;
      }
      return 0;
    case PX_OP_CLOSE: return srl.open[c] ? 0 : -1;
    case PX_OP_READ: {
      auto* count = reinterpret_cast<int32_t*>(r[4]);
      *count = srl_hook_read(c, *count, reinterpret_cast<void*>(r[3]));
      return *count ? 0 : -1;
    }
    case PX_OP_WRITE: {
      auto* count = reinterpret_cast<int32_t*>(r[4]);
      *count = srl_hook_write(c, *count, reinterpret_cast<const void*>(r[3]));
      return *count ? 0 : -1;
    }
    case PX_OP_CONTROL: return 0;
    default: return -1;
  }
}

}  // namespace

int srl0_handler(uintptr_t* r) { return srl_handler(0, r); }
int srl1_handler(uintptr_t* r) { return srl_handler(1, r); }

int srl_register() {
  srl.dev[0] = posix_register_device("/dev/srl0", PX_DEV_CHAR, srl0_handler);
  srl.dev[1] = posix_register_device("/dev/srl1", PX_DEV_CHAR, srl1_handler);
  return srl.dev[0] && srl.dev[1] ? 0 : -1;
}

// The board's serial hooks: this board wires no serial channel to them.
int srl_hook_open(int, uint32_t, uint32_t) { return 0; }
int srl_hook_read(int, int32_t, void*) { return 0; }
int srl_hook_write(int, int32_t, const void*) { return 0; }
int srl_hook_set_callback(int, srl_rx_fn) { return 0; }
