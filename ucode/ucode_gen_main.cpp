// ucode_gen DIR [--code N] [--memd N] [--dbin N]: writes code.bin, memd.bin,
// default_binary.1Gbit.bin and the DSP partition image dsp.bin into DIR.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ucode/ucode_gen.h"

// Turns the command line into a GenOptions and hands it to write_files. Options come in pairs of
// name and size, and one not given keeps its default. The exit code is 2 for bad arguments, 1 when
// checking or writing fails and 0 on success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--code N] [--memd N] [--dbin N]\n", argv[0]);
    return 2;
  }
  ucode::GenOptions o;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: option %s takes a size\n", argv[0], argv[i]);
      return 2;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[i + 1], &end, 0);
    int which = -1;
    if (!std::strcmp(argv[i], "--code")) which = ucode::CODE;
    if (!std::strcmp(argv[i], "--memd")) which = ucode::MEMD;
    if (!std::strcmp(argv[i], "--dbin")) which = ucode::DBIN;
    // Base 0 also takes hex such as 0x1000. A leftover character, as in 12k, is refused, and so is
    // zero, which is also what strtoul returns for text without digits.
    if (which < 0 || !end || *end || n == 0) {
      std::fprintf(stderr, "%s: bad option %s %s\n", argv[0], argv[i], argv[i + 1]);
      return 2;
    }
    o.size[which] = static_cast<uint32_t>(n);
  }
  std::string err;
  if (!ucode::write_files(argv[1], o, &err)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
    return 1;
  }
  return 0;
}
