// A host tool over the firmware's ADPCM libraries, for the tests, the benchmark and listeners:
//   adpcm_wav encode in.wav out.wav   16-bit PCM WAV (mono or stereo) to IMA ADPCM WAV,
//                                     2041 samples per block (block_align 1024 or 2048)
//   adpcm_wav decode in.wav out.wav   IMA ADPCM WAV (any block size) to 16-bit PCM WAV
#include <cstdio>
#include <cstring>
#include <string>

#include "adpcm_wav.h"

using namespace adpcmtest;

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "encode") != 0 && std::strcmp(argv[1], "decode") != 0)) {
    fprintf(stderr, "usage: adpcm_wav encode|decode in.wav out.wav\n");
    return 2;
  }
  std::string err;
  if (std::strcmp(argv[1], "encode") == 0) {
    Pcm pcm;
    if (!read_pcm_wav(argv[2], pcm, err)) {
      fprintf(stderr, "adpcm_wav: %s: %s\n", argv[2], err.c_str());
      return 1;
    }
    if (!write_ima_wav(argv[3], encode(pcm))) {
      fprintf(stderr, "adpcm_wav: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  ImaWav wav;
  if (!read_ima_wav(argv[2], wav, err)) {
    fprintf(stderr, "adpcm_wav: %s: %s\n", argv[2], err.c_str());
    return 1;
  }
  if (!decode_to_wav(wav, argv[3])) {
    fprintf(stderr, "adpcm_wav: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
