/*
 * Compresses one picture into an in-memory JPEG with libjpeg, pulling its pixels row by row from
 * the caller's callback.
 */
#include "jpeg_matrix.h"

#include <cstdlib>

std::vector<uint8_t> jpeg_with_matrix(unsigned w, unsigned h, J_COLOR_SPACE space, const uint8_t* qm,
                                      const std::function<void(unsigned y, uint8_t* row)>& fill_row,
                                      bool chroma_422) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&ci, &out, &out_size);
  ci.image_width = w;
  ci.image_height = h;
  ci.input_components = 3;
  ci.in_color_space = space;
  jpeg_set_defaults(&ci);
  // Has to follow jpeg_set_defaults, which sets luma to 2 x 2.
  if (chroma_422) ci.comp_info[0].v_samp_factor = 1;  // luma 2 x 1 against each chroma sample
  for (int t = 0; t < 2; ++t) {
    unsigned int table[64];
    for (int i = 0; i < 64; ++i) table[i] = qm[64 * t + i] ? qm[64 * t + i] : 1;
    // Scale 100 keeps the entries as given; by default luma uses slot 0 and chroma slot 1.
    jpeg_add_quant_table(&ci, t, table, 100, TRUE);
  }
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3);
  while (ci.next_scanline < h) {
    fill_row(ci.next_scanline, row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  // The library allocated this buffer, and pointer and size are final only after
  // jpeg_finish_compress, so copy first, then free.
  std::vector<uint8_t> jpg(out, out + out_size);
  std::free(out);
  return jpg;
}
