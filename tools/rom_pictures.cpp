// The ROM file system's pictures from the project's drawings: each PNG of the drawings' folder
// becomes a baseline JPEG (4:2:0, quality 92) of the same name in the output folder, as the
// firmware's photo and thumbnail decoders take them.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h wants FILE and size_t declared before it.
#include <jpeglib.h>
#include <png.h>

namespace {

bool read_png(const std::string& path, std::vector<uint8_t>* rgb, uint32_t* w, uint32_t* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  rgb->resize(PNG_IMAGE_SIZE(img));
  *w = img.width;
  *h = img.height;
  return png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr) != 0;
}

bool write_jpeg(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  c.comp_info[0].h_samp_factor = 2;
  c.comp_info[0].v_samp_factor = 2;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.data() + size_t{c.next_scanline} * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rom_pictures DRAWINGS_DIR OUT_DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() != ".png") continue;
    std::vector<uint8_t> rgb;
    uint32_t w = 0, h = 0;
    const std::string out = (fs::path(argv[2]) / e.path().stem()).string() + ".jpg";
    if (!read_png(e.path().string(), &rgb, &w, &h) || !write_jpeg(out, rgb, w, h)) {
      std::fprintf(stderr, "rom_pictures: %s failed\n", e.path().c_str());
      return 1;
    }
  }
  return 0;
}
