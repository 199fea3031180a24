// Still captures on the board's DSP model: a run of 1920x1080 photos (main picture, 640x360
// screen-nail and 160x120 thumbnail, each a JPEG from the set-up's matrix) through the still
// capture command, in photos per second of host CPU time, firmware and board included. The peer
// is libjpeg-turbo coding the same three pictures of each photo directly, with the same tables,
// in the same run. A timed program.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "arch/dram.h"
#include "bench_clock.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "sim/video.h"
#include "systest.h"

namespace {

constexpr uint32_t PHOTOS = 20;
constexpr int SIZES[3][2] = {{1920, 1080}, {640, 360}, {160, 120}};

std::array<uint8_t, 128> matrix() {
  std::array<uint8_t, 128> qm{};
  for (int i = 0; i < 128; ++i) qm[size_t(i)] = static_cast<uint8_t>(2 + (i * 7) % 30);
  return qm;
}

// The peer: one 4:2:0 picture coded by libjpeg-turbo with the matrix as its tables.
size_t code(const sim::video::Yuv& p, const std::array<uint8_t, 128>& qm) {
  jpeg_compress_struct ci;
  jpeg_error_mgr err;
  ci.err = jpeg_std_error(&err);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&ci, &out, &size);
  ci.image_width = static_cast<JDIMENSION>(p.w);
  ci.image_height = static_cast<JDIMENSION>(p.h);
  ci.input_components = 3;
  ci.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&ci);
  for (int t = 0; t < 2; ++t) {
    unsigned int table[64];
    for (int i = 0; i < 64; ++i) table[i] = qm[size_t(64 * t + i)];
    jpeg_add_quant_table(&ci, t, table, 100, TRUE);
  }
  jpeg_start_compress(&ci, TRUE);
  std::vector<uint8_t> row(size_t(p.w) * 3);
  while (ci.next_scanline < ci.image_height) {
    const int y = static_cast<int>(ci.next_scanline);
    for (int x = 0; x < p.w; ++x) {
      row[size_t(x) * 3] = p.y()[y * p.w + x];
      row[size_t(x) * 3 + 1] = p.u()[(y / 2) * (p.w / 2) + x / 2];
      row[size_t(x) * 3 + 2] = p.v()[(y / 2) * (p.w / 2) + x / 2];
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&ci, &r, 1);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  std::free(out);
  return size;
}

}  // namespace

int main() {
  const std::array<uint8_t, 128> qm = matrix();

  // The peer, on the same pictures (rendered beforehand, not timed).
  sim::video::Scene scene;
  std::vector<sim::video::Yuv> pics;
  for (uint32_t n = 0; n < PHOTOS; ++n)
    for (const auto& s : SIZES) {
      sim::video::View v;
      v.cap_w = 1920;
      v.cap_h = 1080;
      v.out_w = s[0];
      v.out_h = s[1];
      pics.emplace_back();
      scene.render(n, v, sim::video::ImageSettings{}, &pics.back());
    }
  const double p0 = bench::cpu_now();
  size_t bytes = 0;
  for (const auto& p : pics) bytes += code(p, qm);
  const double peer_cpu = bench::cpu_now() - p0;

  uint32_t taken = 0;
  const double s0 = bench::cpu_now();
  ktest::run(
      [&] {
        dspboot::start(0x2000000);
        const uint32_t jpeg = iavobj_create(8u << 20, 0x1000);
        iav_default_cmd_config(1);
        iav_jpeg_encode_setup_rec js = dspboot::jpeg_setup(qm.data(), jpeg);
        dsp_jpeg_encode_setup_cmd(&js, 0);
        iav_default_cmd_config(0);
        iav_boot_dsp(ENCODE_MODE);
        iav_still_capture_rec rec = dspboot::still_capture(PHOTOS, 1920, 1080, 640, 360, jpeg);
        dsp_still_capture_cmd(&rec, 0);
        for (int k = 0; k < 400 && taken < PHOTOS; ++k) {
          dly_tsk(20);
          taken = iav_encode_msg_get()->total_pic_encoded_jpeg_mode;
        }
      },
      120 * sim::NS_PER_S);
  const double own_cpu = bench::cpu_now() - s0;
  std::printf("still capture, 1920x1080 photos with screen-nail and thumbnail: %u taken\n", taken);
  std::printf("DSP model (firmware, board and coder): %.1f photos per CPU second\n", taken / own_cpu);
  std::printf("libjpeg-turbo coding the same pictures (peer): %.1f photos per CPU second (%zu bytes)\n",
              PHOTOS / peer_cpu, bytes);
  std::printf("ratio: %.2f\n", (taken / own_cpu) / (PHOTOS / peer_cpu));
  return taken == PHOTOS ? 0 : 1;
}
