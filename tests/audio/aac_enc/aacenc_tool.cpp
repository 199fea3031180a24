// Host tool: encodes a 16-bit WAV file with the encoder library.
//   aacenc_tool in.wav out.aac bitrate [adts|adif|loas|raw]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aac_enc_harness.h"
#include "aac_enc_tools.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s in.wav out.aac bitrate [adts|adif|loas|raw]\n", argv[0]);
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
  const auto e = aactest::encode(w.samples, w.rate, w.channels, std::atoi(argv[3]), k);
  if (e.rc) {
    std::fprintf(stderr, "encoder refused the configuration: %d\n", e.rc);
    return 1;
  }
  aactest::write_file(argv[2], e.stream);
  return 0;
}
