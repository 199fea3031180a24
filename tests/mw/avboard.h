// The movie recorder on the full image as the recording application finds it: the DCF root on
// drive D, a stand-in image manager, the pipe driven through AMP_recorder_cmd, and the movie of
// the pipe's instance set up for MP4 files.
#pragma once
#include <cstring>
#include <string>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/iav_api.h"
#include "ff.h"
#include "mw/dmf.h"
#include "mw/index.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mwrig.h"
#include "ucode/ucode_gen.h"

namespace avboard {

// The standard root of every class on drive D with the camera prefix "QOVA".
inline void dcf_root_on_d() {
  ff_mkdir(mwrig::W(u"D:\\DCIM"));
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', DMF_VR_ALL, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  AMP_dmf_cmd(DMF_CREATE_ROOT, reinterpret_cast<uintptr_t>(&req),
              reinterpret_cast<uintptr_t>(&first));
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  AMP_dmf_cmd(DMF_RESCAN, 0, reinterpret_cast<uintptr_t>(u"D:"));
}

inline std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The picture the stand-in image manager takes and codes (the second stream at half its size).
inline uint16_t picture_w = 640, picture_h = 360;

// A YUV image manager that acknowledges every mode on the pipe's flag; at live view it sets the
// DSP's preprocessing as the real one would: the picture taken, coded at that size.
inline int32_t av_pipe() { return mw_impl_ids[MW_ROW_REC_AV_PIPE]; }
inline int32_t img_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  if (cmd != 0xB6000850 && cmd != 0xB6000012) return 0;
  if (a1 == 1) {
    static iav_video_preproc_rec pre{};
    const uint16_t w = picture_w, h = picture_h;
    const uint16_t sizes[11] = {w, h, w, h, w, h, 0, 0, uint16_t(w / 2), uint16_t(h / 2), 0};
    std::memcpy(pre.sizes, sizes, sizeof sizes);
    set_video_preproc(&pre);
  }
  static constexpr uint32_t ACK[6] = {0xBA001041, 0xBA001042, 0xBA001043,
                                      0,          0xBA001045, 0xBA001046};
  if (a1 < 6 && ACK[a1]) AMP_recorder_cmd(ACK[a1], static_cast<uintptr_t>(av_pipe()), 0);
  return 0;
}
inline constexpr MW_MODULE_DESC IMG_DESC{[] { return 0; }, nullptr,  nullptr, nullptr,
                                         nullptr,          img_func, nullptr};

inline void go(uint32_t word) {
  AMP_recorder_cmd(word | MW_REC_OPT_WAIT, static_cast<uintptr_t>(av_pipe()), 0);
}
inline uint8_t pipe_state() {
  return static_cast<uint8_t>(
      AMP_recorder_cmd(MW_REC_GET_STATE, static_cast<uintptr_t>(av_pipe()), 0));
}

// The board as the recording application finds it: the microcode in DRAM as the loader would
// have placed it (the card holds none), the video input running, the DCF root on D, the image
// manager standing in, the temporary-file index back-end, the movie file work given (null: the
// firmware's), and the movie of the pipe's instance recorded into MP4 files at 2 Mbit/s for the
// main and the second stream.
inline av_private_context* board_movie(const av_movie_file_ops* ops) {
  for (int i = 0; i < ucode::IMAGES; ++i) {
    const auto img = ucode::make_image(static_cast<ucode::Image>(i));
    std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
  }
  writel(VIN_BASE, readl(VIN_BASE) | 1u << 7);
  dcf_root_on_d();
  // The stand-in in place of the start-up's YUV image manager (a second install is refused).
  mw_ctx.yuv_img = &IMG_DESC;
  av_mux_set_file_ops(ops);
  // The application registers the temporary-file index back-end, the first (id 0).
  int32_t index_id = -1;
  AMP_index_cmd(IDX_CMD_REGISTER, reinterpret_cast<uintptr_t>(&idx_temp_desc),
                reinterpret_cast<uintptr_t>(&index_id));
  av_private_context* c = mw_av_rec_instance(0);
  static const uint16_t MP4[5] = {u'M', u'P', u'4', 0, 0};
  for (int s = 0; s < 2; ++s) {
    std::copy(MP4, MP4 + 5, c->movie_cfg[s].ext);
    c->movie_cfg[s].stream[0] = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
    c->movie_cfg[s].format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_MP4]);
    c->video_cfg[s].average_bitrate = 2000000;
  }
  c->second_streams[0] = 1;  // the first secondary entry enabled
  return c;
}

}  // namespace avboard
