// Host tool: encodes a 16-bit WAV file with the encoder library.
//   aacenc_tool in.wav out.aac bitrate [adts|adif|loas|raw] [mode]
// mode 0 AAC-LC, 1 HE-AAC (SBR), 3 HE-AAC v2 (SBR and parametric stereo).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aac_enc_harness.h"
#include "aac_enc_tools.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s in.wav out.aac bitrate [adts|adif|loas|raw] [0|1|3]\n", argv[0]);
    return 2;
  }
  aactest::Wav w;
  if (!aactest::read_wav(argv[1], w)) {
    std::fprintf(stderr, "%s: not a 16-bit PCM WAV file\n", argv[1]);
    return 1;
  }
  const std::string kind = argc > 4 ? argv[4] : "adts";
  const aacenc::aacenc_tp_kind k = kind == "adif" ? aacenc::TP_ADIF : kind == "loas" ? aacenc::TP_LOAS
                          : kind == "raw" ? aacenc::TP_RAW : aacenc::TP_ADTS;
  const int mode = argc > 5 ? std::atoi(argv[5]) : 0;
  const auto e = aactest::encode(w.samples, w.rate, w.channels, std::atoi(argv[3]), k, 0, mode);
  if (e.rc) {
    std::fprintf(stderr, "encoder refused the configuration: %d\n", e.rc);
    return 1;
  }
  aactest::write_file(argv[2], e.stream);
  return 0;
}
