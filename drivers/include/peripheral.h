// The driver start-up list, run once by the main task.
#pragma once

void peripheral_init();
