// Noise-to-mask ratio of a decoded signal against its reference: a simple ear model in the manner
// of the FFT model of objective audio quality measurement. Frames of 2048 samples (Hann window,
// hop 1024); the reference's power in bands of half a Bark, spread over the Bark scale (27 dB per
// Bark downwards, 24 + 230/f - 0.2 L dB per Bark upwards), lowered by the masking offset (3 dB up
// to 12 Bark, 0.25 dB per Bark above), floored by the threshold in quiet (full scale taken as
// 92 dB SPL); the error's power in the same bands against that mask. Bands above 20 kHz are left
// out. A frame's NMR is the mean of its bands' noise-to-mask ratios; the total is the mean over
// frames with sound (linear, then in dB), as the model's total NMR is.
// Test code only, built optimised and without the sanitizers (cardv_test_helpers()).
#pragma once

#include <vector>

namespace nmr {

struct result {
  double nmr_db = 0;    // total NMR (mean over frames of the linear ratio, in dB)
  double worst_db = 0;  // the worst frame's NMR
  double snr_db = 0;    // plain SNR over the compared part
  int frames = 0;
};

// `ref` and `test` are aligned signals (same length), full scale 1.0, at `rate` Hz.
result measure(const std::vector<float>& ref, const std::vector<float>& test, double rate);

// The lag (0..max_lag) and least-squares gain that best align `test` with `ref`, judged on a
// window from the middle; returns `test` shifted and scaled onto `ref`.
std::vector<float> align(const std::vector<float>& ref, const std::vector<float>& test, int max_lag,
                         int* lag_out = nullptr, double* gain_out = nullptr);

}  // namespace nmr
