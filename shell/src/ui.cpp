/*
 * Sets up the user interface in one call: shell first, then buttons.
 */
#include "key_input.h"
#include "qovsh.h"

void ui_init() {
  qovsh_init();
  button_init();
}
