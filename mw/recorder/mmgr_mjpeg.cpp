// Motion-JPEG pictures: every picture the encoder puts into a Motion-JPEG capture's object is
// written as a JPEG file of its own by the still picture writer, one file per picture, until the
// capture's end marker ends the context.
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "printk.h"
#include "rec_priv.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr_mjpeg.cpp";
#define MJPEG_LOG() rec::fail(SRC, __LINE__)

// Each picture is a main picture alone: no thumbnail nor screen-nail comes with it.
constexpr uint8_t MJPEG_PROCESS = 2;
// The naming's kind of a Motion-JPEG picture (the folder layout names it as a still).
constexpr uint32_t MJPEG_NAME_KIND = 0x20000;

}  // namespace

int32_t mmgr_mjpeg_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s) {
  mmgr_picture_setup_t one = s;
  one.pictures = 1;
  one.op_mode = MJPEG_PROCESS;
  if (mmgr_image_setup(x, one) < 0) return -1;
  x->base.frames.count = 0;
  x->size_word = rec::PIC_SIZE_FROM_ENCODER;
  x->kind = MMGR_MSG_MJPEG_KIND;
  return 0;
}

int32_t mmgr_mjpeg_name(av_mux_ctx* x) { return mmgr_picture_name(x, MJPEG_NAME_KIND); }

int32_t mmgr_mjpeg_step(av_mux_ctx* x, uint32_t p1) {
  if (x->base.state == 1) x->base.state = 5;
  // The end marker's notice (0xFFFF) runs until the marker itself answers.
  for (uint32_t k = p1; k > 0; --k) {
    const int32_t rc =
        mmgr_image_write(x, k, mmgr_mjpeg_name, mmgr_still_give_back, u"w", MJPEG_PROCESS);
    if (rc != 0) return rc;
  }
  return 0;
}

int32_t mmgr_mjpeg_result(av_mux_ctx* x, int32_t result, uint32_t) {
  if (result == MMGR_FRAME_EOS) {
    const int32_t drained = mmgr_image_drain(x);
    x->base.state = MMGR_CTX_ENDED;
    if (drained < 0) MJPEG_LOG();
    return drained;
  }
  if (result & 0x80) x->base.state = MMGR_CTX_ENDED;
  return 0;
}
