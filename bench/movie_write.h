// The recording-like write both file-stack benchmarks time: a cfs stream with 1 MiB reservation
// steps, written in equal pieces, closed and the drive synced.
#pragma once

#include <cstdint>

#include "cfs.h"
#include "ff.h"

namespace bench {

// The pattern of every piece; write_movie stamps each piece's number into its first byte.
inline void fill_piece(uint8_t* piece, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) piece[i] = uint8_t(i * 131 + 7);
}

// D:\MOVIE.MP4 written with `pieces` pieces of `len` bytes; false at the first call that fails.
inline bool write_movie(uint8_t* piece, uint32_t len, uint32_t pieces) {
  const int s = cfs_fopen(u"D:\\MOVIE.MP4", u"w");
  if (s < 0 || cfs_set_alignment(s, 1024 * 1024) != 0) return false;
  for (uint32_t i = 0; i < pieces; ++i) {
    piece[0] = uint8_t(i);
    if (cfs_fwrite(piece, 1, len, s) != len) return false;
  }
  return cfs_fclose(s) == 0 && ff_sync('D', 0) == 0;
}

}  // namespace bench
