// The application's side of the factory calibration.
#pragma once

// Fills the start-up hook, the card script hook, the calibration's GUI operations and the
// vignette hooks.
void app_cal_link();
