// The USB device controller's driver and the stack's core against the controller model, driven
// from the host's end of the cable in virtual time.
#include <gtest/gtest.h>

#include "input_test.h"
#include "key_input.h"
#include "usb/udc.h"
#include "usb/usb_stack.h"

namespace {

TEST(Udc, Builds) {
  drv::run([] {
    input::system_up();
    udc_install_links();
    usb_hmi_init();
  });
}

}  // namespace
