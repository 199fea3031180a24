// The shape every codec library shares: one static configuration record per library whose last
// member is the version block, and entry points that take and return nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The version block each library's setup fills from constants of its own.
struct codec_version {
  char revision[8];   // decimal text, NUL-terminated
  char source[128];   // where the library's source tree lives, NUL-terminated
};
static_assert(sizeof(codec_version) == 136);

// The work area the audio framework shares among the codec libraries (one stream at a time):
// every library's carve-up fits it.
inline constexpr size_t kCodecSharedWorkBytes = 106000;

// Codec type numbers: the high nibble of an audio format byte.
enum codec_type : uint8_t {
  CODEC_PCM = 0,
  CODEC_G711 = 1,
  CODEC_AAC = 2,
  CODEC_MPEG = 3,
  CODEC_AC3 = 5,
  CODEC_ADPCM = 6,
  CODEC_PCM_BE = 7,
};

// One row of the table of libraries.
struct codec_library {
  const char* module;     // "AAC_DEC", ...
  const char* revision;   // "1391", ...; empty for the post-processing library
  const char* source;     // source-location text copied into `codec_version.source`
  int dec_type;           // codec type served as a decoder, -1 for none
  int enc_type;           // codec type served as an encoder, -1 for none
};

// Every library of the build, in the order of the interface's table.
std::span<const codec_library> codec_libraries();

// The row of `module`, or nullptr.
const codec_library* codec_library_find(const char* module);

// Called by a library's setup: copies its two texts into `v` without their NULs, so that
// termination comes from the record's zero fill (the texts never shrink).
void codec_version_copy(codec_version& v, const codec_library& lib);
