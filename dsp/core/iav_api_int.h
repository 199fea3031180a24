// What the operation API's sources share: the mode checks, the module record and the bounded poll.
#pragma once
#include "dsp/iav_api.h"

namespace iav_api {

bool encode();                   // mode 0 or 5
bool encode_or_building();       // encode, or the default configuration is being built
bool encode_only();              // mode 0
bool encode_only_or_building();
bool decode();                   // mode 1 or 6
bool decode_only();              // mode 1
iav_api_state_t& state();
// Polls every 17 ms until done() holds; false, with a line printed, when the DSP has not reported
// within IAV_API_WAIT_MS.
bool poll_until(bool (*done)(), const char* what);

}  // namespace iav_api
