// What the DSP interface's tests and benchmarks share: the start that the start-up and the
// microcode loader leave before the first boot, and the capture records they send.
#pragma once
#include <cstdint>
#include <cstring>

#include "arch/dram.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_cmd_still.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_boot.h"
#include "dsp/ucld.h"
#include "irq.h"
#include "systest.h"
#include "ucode/ucode_gen.h"

namespace dspboot {

// The microcode images in their load slots and the loader's mark set (one byte of image `flip`
// changed when it names one), then the interface initialised with `pool` bytes for the buffer
// objects.
inline void init(uint32_t pool, int flip = -1) {
  for (int i = 0; i < ucode::IMAGES; ++i) {
    auto img = ucode::make_image(static_cast<ucode::Image>(i));
    if (i == flip) img[100] ^= 1;
    std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
  }
  ucld_mark_done(UCLD_ST_UCODE);
  iav_init(0xc3500000, 0x4b00000, pool);
}

// The system services started and the interrupt table set, then `init`.
inline void start(uint32_t pool, int flip = -1) {
  systest::system_start();
  irq_table_init();
  init(pool, flip);
}

// The H.264 coder's set-up: an `M`, `N` group of pictures, an IDR picture at every group, an
// average of `bitrate` bits a second into the video buffer object `obj`.
inline iav_encode_setup_rec encode_setup(uint8_t M, uint8_t N, uint32_t bitrate, uint32_t obj) {
  iav_encode_setup_rec enc{};
  enc.mode = 1;
  enc.M = M;
  enc.N = N;
  enc.average_bitrate = bitrate;
  enc.idr_interval = 1;
  enc.bits_obj = obj;
  return enc;
}

// The start of an H.264 encode that runs until it is stopped, the loop filter on, `refs`
// reference frames.
inline iav_encode_start_rec encode_start(uint8_t refs) {
  iav_encode_start_rec st{};
  st.en_loop_filter = 1;
  st.num_ref_frame = refs;
  st.encode_duration = 0xffffffff;
  return st;
}

// The video preprocessing of a `w` x `h` input at 30000/1001 frames a second: captured, kept and
// coded at that size, previewed at half of it.
inline iav_video_preproc_rec preproc(int w, int h) {
  iav_video_preproc_rec pre{};
  pre.vin_frame_rate = 0;
  const uint16_t sizes[11] = {static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(w),
                              static_cast<uint16_t>(h), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, 0,
                              static_cast<uint16_t>(w / 2), static_cast<uint16_t>(h / 2), 0};
  std::memcpy(pre.sizes, sizes, sizeof sizes);
  return pre;
}

// The JPEG coder's set-up: 4:2:0 at 30 frames a second into the buffer object `obj`, the
// quantisation tables the 128 bytes of `qm`.
inline iav_jpeg_encode_setup_rec jpeg_setup(const uint8_t* qm, uint32_t obj) {
  iav_jpeg_encode_setup_rec js{};
  js.chroma_format = 1;
  std::memcpy(js.quant_matrix, qm, sizeof js.quant_matrix);
  js.frame_rate = 30;
  js.bits_obj = obj;
  return js;
}

// A still capture of `frames` pictures from a `w` x `h` input coded at that size, with a `pw` x
// `ph` preview and a 160x120 thumbnail, into the JPEG object `jpeg`.
inline iav_still_capture_rec still_capture(uint32_t frames, uint16_t w, uint16_t h, uint16_t pw, uint16_t ph,
                                           uint32_t jpeg) {
  iav_still_capture_rec rec{};
  rec.number_frames_to_capture = frames;
  rec.vidcap_w = rec.main_w = rec.encode_w = w;
  rec.vidcap_h = rec.main_h = rec.encode_h = h;
  rec.preview_w = pw;
  rec.preview_h = ph;
  rec.thumbnail_w = 160;
  rec.thumbnail_h = 120;
  rec.jpeg_obj = jpeg;
  return rec;
}

}  // namespace dspboot
