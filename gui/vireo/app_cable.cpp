// The USB cable poll the loop relies on (its own file: the drivers name the pins as app_main.h
// does).
#include "hmi.h"
#include "key_input.h"
void app_cable_poll_start();

void app_cable_poll_start() {
  if (usb_cable_poll_get_id()) return;
  if (!hmi_input_links.senders) hmi_input_links.senders = usb_hmi_senders.data();
  usb_hmi_init();
}
