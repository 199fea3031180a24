#include "qovsh.h"

void ui_init() { qovsh_init(); }
