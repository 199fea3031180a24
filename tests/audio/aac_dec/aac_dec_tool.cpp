// Host tool: decodes an AAC stream (ADTS, ADIF, LOAS or raw with its rate) into a WAV file.
//   aac_dec_tool [--sbr] adts|adif|loas|raw:<rate> in out.wav
// With --sbr the HE-AAC step runs after the core (SBR payloads give twice the core rate).
#include <cstdio>
#include <cstring>
#include <string>

#include "aacdec_driver.h"

int main(int argc, char** argv) {
  aactest::sbr_options sbr;
  if (argc > 1 && std::strcmp(argv[1], "--sbr") == 0) {
    sbr.enabled = true;
    ++argv;
    --argc;
  }
  if (argc > 1 && std::strcmp(argv[1], "--complex") == 0) {
    sbr.complex_set = true;
    ++argv;
    --argc;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s adts|adif|loas|raw:<rate> in out.wav\n", argv[0]);
    return 2;
  }
  std::string kind = argv[1];
  std::vector<uint8_t> in = aactest::read_file(argv[2]);
  // Each frame goes to the file as it is decoded, so a long stream costs what the codec costs.
  aactest::wav_writer wav(argv[3]);
  if (!wav.ok()) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  const aactest::pcm_sink sink = wav.sink();
  aactest::decoded d;
  if (kind == "adts") d = aactest::decode(AACDEC_ADTS, in, 0, nullptr, SIZE_MAX, sbr, &sink);
  else if (kind == "adif") d = aactest::decode(AACDEC_ADIF, in, 0, nullptr, SIZE_MAX, sbr, &sink);
  else if (kind == "loas") d = aactest::decode(AACDEC_LATM, in, 0, nullptr, SIZE_MAX, sbr, &sink);
  else if (kind.rfind("raw:", 0) == 0) {
    // Raw access units are taken from an ADTS file with its headers stripped.
    auto blocks = aactest::raw_blocks(in);
    d = aactest::decode(AACDEC_RAW, {}, std::stoi(kind.substr(4)), &blocks, SIZE_MAX, sbr, &sink);
  } else {
    std::fprintf(stderr, "unknown stream kind %s\n", argv[1]);
    return 2;
  }
  int errors = 0;
  for (const auto& f : d.frames)
    if (f.code) ++errors;
  if (!wav.close()) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  std::printf("%zu frames, %d with errors, %d Hz, %d channels\n", d.frames.size(), errors, d.sample_rate, d.channels);
  return 0;
}
