// A recording as the recorder and the DSP layer start it, for the tests and benchmarks of the
// recording path: the encode request and the buffer object registered as the audio encode role.
#pragma once
#include <cstdint>

#include "audio/aud_codec.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"

namespace audrec {

// Stereo 48 kHz into `obj`, frame notices and the receiver on with the capture.
inline aud_enc_request_t request(uint8_t format, uint32_t obj) {
  aud_enc_request_t r{};
  r.format = format;
  r.rate = 48000;
  r.notify = 1;
  r.object = obj;
  r.channels = 2;
  r.ac3_bit_rate = 192000;
  return r;
}

// Registers the object as the audio encode role the way the DSP layer does, then starts.
inline int start(const aud_enc_request_t& r) {
  iavobj_set_bits_unit(0, aud_enc_bits_unit(r.format));
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_ENC, r.object);
  return aud_start_encode(&r);
}

}  // namespace audrec
