// The movie recording's arithmetic and checks: the movie timing the container muxer is given,
// the free space a recording needs before it starts or resumes, the frames a pre-recording keeps,
// and the copy of the preview picture that becomes the movie's thumbnail.
#include <algorithm>
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "mw/format.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "mw/stream.h"
#include "printk.h"

namespace {

constexpr uint32_t SYS_ROOT_DRIVE = 0xB0000084;
constexpr uint32_t SYS_FREE_KB = 0xB0000075;
constexpr TMO LOCK_MS = 1000;
constexpr uint32_t EV_NO_SPACE = 0x40060003;

}  // namespace

rec_movie_timing_t rec_movie_timing(uint32_t code, uint16_t height, uint8_t scan, bool sensor,
                                    uint16_t trick_a, uint16_t trick_b) {
  rec_movie_timing_t t{};
  t.time_scale = REC_TIME_SCALE;
  if (code == 0x78) {
    t.duration = 3000;
    t.time_scale = 2 * REC_TIME_SCALE;
  } else if (code <= 1) {
    t.duration = 6006;
  } else if (code <= 3) {
    t.duration = 3003;
  } else {
    t.duration = REC_TIME_SCALE / code;
    if (sensor && scan == 2) t.duration *= 2;
  }
  if (trick_a && trick_b)
    t.time_scale = static_cast<uint32_t>(uint64_t{t.time_scale} * trick_a / (trick_a + trick_b));
  t.height = height == 1088 ? 1080 : height;
  t.tick = double(t.duration) * 90000.0 / t.time_scale;
  t.trick_duration = trick_a ? static_cast<uint32_t>(uint64_t{t.duration} * trick_b / trick_a) : 0;
  return t;
}

int32_t rec_get_free_space() {
  const int32_t drive = AMP_system_cmd(SYS_ROOT_DRIVE, 0, 0);
  if (drive < 0) return 0;
  return AMP_system_cmd(SYS_FREE_KB, static_cast<uintptr_t>(u'A' + drive), 0);
}

int32_t rec_check_movie_space(uint8_t audio_mode, av_private_context* c) {
  if (!c) return 0;
  const av_movie_cfg_t& mv = c->movie_cfg[0];
  if (audio_mode == 2 && mv.stream[0] < 5) {
    printk("Starting audio before video is not allowed in current format type");
    return 0;
  }
  MW_REC_FW_STATE& fw = rec::fw_mut();
  uint8_t enough = 1;
  int32_t free_kb = 0;
  {
    const rec::FlagLock lock(REC_LOCK_ENC_PARAM, LOCK_MS);
    if (mmgr_stream_is_file(static_cast<int32_t>(mv.stream[0]))) {
      free_kb = rec_get_free_space();
      const uint32_t query[10] = {c->video_cfg[0].average_bitrate,
                                  mv.time_scale,
                                  mv.frame_duration,
                                  c->video_cfg[0].mode,
                                  0,
                                  0,
                                  0,
                                  mv.split_size,
                                  0,
                                  static_cast<uint32_t>(free_kb)};
      {
        const rec::FlagLock cfg(REC_LOCK_VIDEO_CFG, LOCK_MS);
        const int32_t need =
            AMP_format_cmd(FMT_FN_NEED_SPACE, mv.format, reinterpret_cast<uintptr_t>(query));
        fw.required_kb = static_cast<uint32_t>(need < 0 ? 0 : need);
      }
      enough = free_kb > static_cast<int32_t>(fw.required_kb) ? 1 : 0;
    }
  }
  if (!enough)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb,
           static_cast<int32_t>(fw.required_kb));
  fw.space_ok = enough;
  return enough;
}

int32_t rec_prerecord_frames(uint32_t threshold, uint32_t bitrate, uint32_t time_scale,
                             uint32_t duration) {
  // Below this rate a second holds less than a byte per millisecond: the count would divide by 0.
  if (bitrate < REC_MIN_BITRATE || duration == 0) {
    rec::fail("mw/recorder/avrecorder/av_movie.cpp", __LINE__);
    return -1;
  }
  const uint32_t per_second = bitrate / 8;
  const uint32_t spare = threshold > per_second ? threshold - per_second : 0;
  const uint64_t vno = uint64_t{time_scale} * spare / (bitrate / 8000) / duration;
  return static_cast<int32_t>(std::min<uint64_t>(vno, 0x7FFFFFFF));
}

int32_t rec_preview_copy(const uint32_t info[3], uint8_t* buf, uint32_t buf_size,
                         uint32_t* size_word) {
  if (!info || !buf || info[1] < info[0]) return -1;
  // The preview information may describe a larger picture than the buffer was taken for: the
  // copy never runs past the buffer.
  const uint64_t span = (uint64_t{info[1]} - info[0]) * 2;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(span, buf_size));
  const void* from = dram_ptr(info[0]);
  if (!from) return -1;
  std::memcpy(buf, from, n);
  if (size_word) *size_word = n;
  return static_cast<int32_t>(n);
}

int32_t rec_resume_space_check(uint32_t bitrate) {
  const int32_t reserve = static_cast<int32_t>((bitrate >> 13) * 3 + 1000);
  const int32_t free_kb = rec_get_free_space();
  if (free_kb >= reserve) return 0;
  printk("rec_resume_movie_recorder reserve size %d freespace %d", reserve, free_kb);
  mw_post_event(EV_NO_SPACE);
  return -1;
}
