/*
 * Keeps one constant table of the codec libraries, hands it out whole or by row, and copies a
 * row's texts into a version block.
 */
#include "audio/codec.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr std::array<codec_library, 9> kLibraries{{
    {"AAC_DEC", "1391", "cardv/audio/aac_dec", CODEC_AAC, -1},
    {"AC3_DEC", "1393", "cardv/audio/ac3_dec", CODEC_AC3, -1},
    {"MPEG_DEC", "1442", "cardv/audio/mpeg_dec", CODEC_MPEG, -1},
    {"ADPCM_DEC", "1396", "cardv/audio/adpcm_dec", CODEC_ADPCM, -1},
    {"AAC_ENC", "1392", "cardv/audio/aac_enc", -1, CODEC_AAC},
    {"AC3_ENC", "1395", "cardv/audio/ac3_enc", -1, CODEC_AC3},
    {"ADPCM_ENC", "1397", "cardv/audio/adpcm_enc", -1, CODEC_ADPCM},
    {"postprocess", "", "cardv/audio/postprocess", -1, -1},
    {"CAVLC", "1399", "cardv/audio/cavlc", -1, -1},
}};

}  // namespace

std::span<const codec_library> codec_libraries() { return kLibraries; }

// The match is exact and case-sensitive, and `module` must not be null; the row returned lies in
// static storage, so it stays valid for the whole run.
const codec_library* codec_library_find(const char* module) {
  auto it = std::find_if(kLibraries.begin(), kLibraries.end(),
                         [&](const codec_library& l) { return std::strcmp(l.module, module) == 0; });
  return it == kLibraries.end() ? nullptr : &*it;
}

void codec_version_copy(codec_version& v, const codec_library& lib) {
  // At most 7 bytes are copied, so the last is never written: "1391" fills 4 and leaves
  // revision[4] to revision[7] as they were.
  std::memcpy(v.revision, lib.revision, std::min(std::strlen(lib.revision), sizeof v.revision - 1));
  std::memcpy(v.source, lib.source, std::min(std::strlen(lib.source), sizeof v.source - 1));
}
