// The still picture contexts: every JPEG capture that ends in a file of its own (a still, a
// picture taken while recording, a picture captured from playback) is written by the same
// writer once the DSP reports the pictures of the capture in the buffer object: the file named,
// the room on its drive checked, the file stream and the container format opened, the pictures
// muxed, everything closed and the file reported.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/stream.h"
#include "printk.h"
#include "rec_priv.h"
#include "system.h"

namespace {

constexpr const char* SRC = "mw/recorder/mmgr_image.cpp";
#define IMG_LOG() rec::fail(SRC, __LINE__)

constexpr uint32_t SYS_FREE_KB = 0xB0000075;
constexpr uint32_t STM_PBCAP_DONE = 0xBA001082;
// Kept free on the drive beyond what the pictures need.
constexpr uint32_t RESERVE_KB = 1024;
constexpr uint32_t PBCAP_SLACK = 51200;
constexpr uint32_t STREAM_ID_PICTURE = 2;
constexpr uint32_t STREAM_ID_SINGLE = 3;

// Ids count from 1, so id 1 is obj[0]. The slot must also carry the id asked for; otherwise the
// result is null.
const iavobj_t* object_of(uint32_t id) {
  if (id == 0 || id > IAVOBJ_NUM) return nullptr;
  const iavobj_t* o = &iavobj_hdr_get()->obj[id - 1];
  return o->id == id ? o : nullptr;
}

uint8_t default_pictures(uint32_t stream_id) {
  if (stream_id == STREAM_ID_SINGLE) return 1;
  return rec_pictures_per_capture();
}
uint8_t default_op_mode(uint8_t pictures) { return pictures == 3 ? 26 : pictures == 2 ? 9 : 2; }

// Keeps the low byte of each unit, which is enough for a log line. A null name gives an empty
// string, a long one is cut at cap - 1, and cap must be at least 1 for the terminator.
void narrow(const char16_t* s, char* out, size_t cap) {
  size_t n = 0;
  for (; s && s[n] && n + 1 < cap; ++n) out[n] = static_cast<char>(s[n]);
  out[n] = 0;
}

// The context's own callback goes before the common one. The calls here use op 1 to get a name, 3
// to give it back, 16 to report a written file and 17 when the format is closed.
int32_t name_op(av_mux_ctx* x, uint32_t op, mmgr_name_args* a) {
  const mmgr_name_fn cb = x->name_cb ? x->name_cb : mmgr_name_cb;
  return cb(op, x->base.rec_id, x->base.ctx_id, &x->media(), a);
}

// The bytes of the capture's pictures 1 to n; -1 when one is missing.
int64_t pictures_size(av_mux_ctx* x, uint32_t n, uint32_t* last) {
  int64_t need = 0;
  // Pictures are peeked by position from 1 and not consumed, so the muxer still finds them. last
  // ends up holding the size of picture n.
  for (uint32_t k = 1; k <= n; ++k) {
    bits_info_t* d = nullptr;
    if (mmgr_peek_picture(&x->base, k, &d) != MMGR_FRAME_OK || !d) return -1;
    need += bits_pic_size(*d);
    if (last) *last = bits_pic_size(*d);
  }
  return need;
}

// The room on the file's drive for the pictures, and in the bits buffer for all of them.
int32_t check_space(av_mux_ctx* x, uint32_t n) {
  uint32_t last = 0;
  const int64_t need = pictures_size(x, n, &last);
  if (need < 0) {
    IMG_LOG();
    return MMGR_PIC_NO_SPACE;
  }
  // The drive letter is the first unit of the file name, so the context must have been named
  // before the space is checked.
  const char16_t letter = x->media().head.name[0];
  const int32_t free_kb = AMP_system_cmd(SYS_FREE_KB, static_cast<uintptr_t>(letter), 0);
  // For 5000000 bytes of pictures the drive must have 4882 + 1024 = 5906 KB free. A negative
  // answer counts as no room.
  if (free_kb < 0 || static_cast<int64_t>(free_kb) < need / 1024 + RESERVE_KB) {
    IMG_LOG();
    if (!x->from_playback) mw_post_event(MMGR_EV_NO_SPACE);
    return MMGR_PIC_NO_SPACE;
  }
  if (n >= 2) {
    const fmt_image_info_t& im = x->media().image;
    int64_t want = need;
    // For a playback capture the last picture is counted at PBCAP_SLACK instead of its real size:
    // 3000000 bytes with a last picture of 20000 need 3031200.
    if (x->from_playback) want += PBCAP_SLACK - static_cast<int64_t>(last);
    if (static_cast<int64_t>(im.still_ring_limit) - im.still_ring_base < want) {
      IMG_LOG();
      return MMGR_PIC_NO_SPACE;
    }
  }
  return 0;
}

// The format's process over the open file; 0 or a result byte.
int32_t mux(av_mux_ctx* x, uint8_t process, uint32_t n) {
  // A context that went through mmgr_image_format_open already holds its format, which is used and
  // kept. Otherwise one is taken for this file alone, and taken makes sure that just this one is
  // put back.
  const fmt_ops_t* ops = x->fmt;
  bool taken = false;
  if (!ops) {
    if (AMP_format_cmd(FMT_GET_OPS, x->picture_format, reinterpret_cast<uintptr_t>(&ops)) < 0 ||
        !ops) {
      IMG_LOG();
      return MMGR_PIC_FORMAT_FAIL;
    }
    taken = true;
  }
  int32_t rc = 0;
  // The handle points into the context's media for the duration of the mux and is cleared again
  // below.
  x->handle = fmt_handle_t{FMT_CTX_IMAGE, &x->media(), nullptr};
  if (ops->open(&x->handle) < 0) {
    IMG_LOG();
    rc = MMGR_PIC_FORMAT_FAIL;
  } else {
    if (!x->quiet) {
      char name[FMT_NAME_UNITS];
      narrow(x->media().head.name, name, sizeof name);
      printk("%s opened", name);
    }
    if (ops->process(&x->handle, process, n, 0) < 0) {
      IMG_LOG();
      rc = MMGR_PIC_FORMAT_FAIL;
    }
    // Runs after a failed process too; a format that did not open is not closed.
    ops->close(&x->handle);
  }
  x->handle = fmt_handle_t{};
  if (taken) AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0);
  return rc;
}

// The file opened on the context's stream, muxed and closed; 0 or a result byte.
int32_t write_file(av_mux_ctx* x, const char16_t* mode, uint8_t process, uint32_t n) {
  fmt_image_info_t& im = x->media().image;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, x->picture_stream,
                     reinterpret_cast<uintptr_t>(&im.stream1)) < 0 ||
      AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&im.stream1_ctx)) < 0) {
    // A descriptor already had must go back when no stream context can be taken.
    if (im.stream1) AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&im.stream1), 0);
    im.stream1 = nullptr;
    return MMGR_PIC_STREAM_FAIL;
  }
  const STREAM_DESC* sd = im.stream1;
  int32_t rc = 0;
  // A file that does not open skips the mux and the close, but the stream context and descriptor
  // are still released below.
  if (sd->open(im.stream1_ctx, x->media().head.name, mode) != 0) {
    IMG_LOG();
    rc = MMGR_PIC_STREAM_FAIL;
  } else {
    sd->func(MW_STREAM_SPEED_ON, reinterpret_cast<uintptr_t>(im.stream1_ctx), 0);
    rc = mux(x, process, n);
    // Pairs with the speed-on call whatever the mux returned.
    sd->func(MW_STREAM_SPEED_OFF, reinterpret_cast<uintptr_t>(im.stream1_ctx), 0);
    if (sd->close(im.stream1_ctx) != 0) IMG_LOG();
  }
  // Given back in the reverse order of taking, the context before the descriptor it came with.
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(im.stream1_ctx));
  AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&im.stream1), 0);
  im.stream1 = nullptr;
  im.stream1_ctx = nullptr;
  return rc;
}

// A context as the log names it: its address on the chip, the same in every run (the host
// address of the board's memory moves from one run to the next).
unsigned ctx_addr(const av_mux_ctx* x) {
  // Zero for a context that lies outside the board's memory, where no chip address exists.
  return dram_contains(x, sizeof *x) ? dram_phys(x) : 0u;
}

// Steps 3 to 6 of a data notice: the writer run, and every picture of the capture counted as
// consumed whatever the muxer took of them.
int32_t run_writer(const char* step, uint32_t p1, av_mux_ctx* x, uint32_t n, int32_t* taken) {
  const uint16_t before = x->base.frames.count;
  const int32_t rc = x->writer ? x->writer(x, p1) : MMGR_PIC_FORMAT_FAIL;
  // The count is 16 bits wide and may wrap; the cast keeps the difference right: from 65534 to 1
  // is 3 pictures.
  const uint32_t consumed = static_cast<uint16_t>(x->base.frames.count - before);
  // A result that is neither success, end of stream nor an error (bit 0x80) means the writer has
  // not dealt with the capture, so its pictures stay uncounted for a later notice.
  if (rc != MMGR_FRAME_OK && rc != MMGR_FRAME_EOS && !(rc & 0x80)) return rc;
  // With n = 3 and one picture consumed by the muxer, the count moves on to before + 3 and
  // unreleased grows by 2. Without this the next capture would start at a leftover picture.
  if (consumed < n) {
    printk_lvl(rec::MODULE, 1, 0, "%s(%u, 0x%x) : remove %u frames", step,
               static_cast<unsigned>(p1), ctx_addr(x), static_cast<unsigned>(n - consumed));
    x->base.frames.count = static_cast<uint16_t>(before + n);
    // The skipped pictures still occupy the buffer. The mux manager's finish_check does not finish
    // a context while unreleased is non-zero, so they have to be counted here.
    x->base.unreleased = static_cast<uint16_t>(x->base.unreleased + (n - consumed));
    x->base.frames.current_picture = nullptr;
  }
  if (taken) *taken = static_cast<int32_t>(consumed);
  return rc;
}

}  // namespace

uint8_t rec_pictures_per_capture() { return mw_rec_fw_state().set_2004 ? 3 : 2; }

// Both objects are looked up before anything is written, so a failed setup leaves the context as
// it was. A zero bits_obj means that the pictures and their bits share one object.
int32_t mmgr_image_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s) {
  const iavobj_t* pics = object_of(s.obj);
  const iavobj_t* bits = object_of(s.bits_obj ? s.bits_obj : s.obj);
  if (!pics || !bits) {
    IMG_LOG();
    return -1;
  }
  fmt_media_context_t& m = x->media();
  fmt_image_info_t& im = m.image;
  m.head.stream_index = STREAM_ID_PICTURE;
  std::memcpy(m.head.ext, s.ext, 5 * sizeof s.ext[0]);
  // Five units are copied and the last is then cut to zero, so an extension of up to four units
  // ends properly.
  m.head.ext[4] = 0;
  im.width = s.main_w;
  im.height = s.main_h;
  im.thumb_width = s.thumb_w;
  im.thumb_height = s.thumb_h;
  im.screen_width = s.third_w;
  im.screen_height = s.third_h;
  im.still_obj = const_cast<iavobj_t*>(pics);
  // check_space measures a capture against this range.
  im.still_ring_base = bits->bits_base;
  im.still_ring_limit = bits->bits_base + bits->bits_len;
  x->picture_format = s.format;
  x->picture_stream = s.stream;
  // A zero in the setup asks for the default. The stream index has just been set to
  // STREAM_ID_PICTURE, so that default is rec_pictures_per_capture().
  x->pictures = s.pictures ? s.pictures : default_pictures(m.head.stream_index);
  // The screen-nail is written only where a capture brings a third picture.
  im.screen_nail = x->pictures >= 3 && s.third_w ? 1 : 0;
  // Follows the picture count settled above: 3 pictures give mode 26, 2 give 9, and other counts
  // give 2.
  x->op_mode = s.op_mode ? s.op_mode : default_op_mode(x->pictures);
  // A callback installed before the setup stays in force.
  if (!x->name_cb) x->name_cb = mmgr_name_cb;
  return 0;
}

int32_t mmgr_still_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s) {
  if (mmgr_image_setup(x, s) < 0) return -1;
  // Two bytes for each pixel of the main picture.
  x->size_word = uint32_t{s.main_w} * s.main_h * 2;
  x->still_opt_word = s.still_opt_word;
  x->still_opt_byte = s.still_opt_byte;
  x->kind = MMGR_MSG_STILL_KIND;
  return 0;
}

// Unlike the other setups this one restarts the picture count and leaves the size to the encoder.
int32_t mmgr_piv_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s) {
  if (mmgr_image_setup(x, s) < 0) return -1;
  x->base.frames.count = 0;
  x->size_word = rec::PIC_SIZE_FROM_ENCODER;
  x->kind = MMGR_MSG_PIV_KIND;
  return 0;
}

int32_t mmgr_pbcap_setup(av_mux_ctx* x, const mmgr_picture_setup_t& s) {
  if (mmgr_image_setup(x, s) < 0) return -1;
  // Changes three things later: check_space posts no event on a full drive and reckons the last
  // picture differently, and mmgr_still_result sends STM_PBCAP_DONE.
  x->from_playback = 1;
  x->size_word = uint32_t{s.main_w} * s.main_h * 2;
  x->kind = MMGR_MSG_STILL_KIND;
  return 0;
}

int32_t mmgr_still_name(av_mux_ctx* x) { return mmgr_picture_name(x, 0); }

// On a stream that is not a file this succeeds with an empty name, and the callback is not asked.
int32_t mmgr_picture_name(av_mux_ctx* x, uint32_t kind) {
  // A name not had leaves none behind: the failure's give-back reaches no earlier picture.
  x->media().head.name[0] = 0;
  if (!mmgr_stream_is_file(static_cast<int32_t>(x->picture_stream))) {
    printk_lvl(rec::MODULE, 3, 0, "%s:%u", SRC, __LINE__);
    return 0;
  }
  char16_t name[FMT_NAME_UNITS] = {};
  mmgr_name_args a{};
  // The flags go both ways: they are read again after the call, when the callback may have changed
  // them.
  a.flags = MMGR_FL_PICTURE;
  a.out = name;
  a.size = FMT_NAME_UNITS;
  a.kind = kind;
  if (name_op(x, 1, &a) < 0) {
    IMG_LOG();
    return -1;
  }
  // Ends the name even if the callback filled the whole buffer.
  name[FMT_NAME_UNITS - 1] = 0;
  // The picture file gets an image media context of its own, named after it.
  if (av_mux_file_context(x, name) < 0) {
    // The name is returned from the local buffer here, because mmgr_image_write leaves at once on
    // a naming failure and does not run its own give-back.
    mmgr_name_args back{};
    back.flags = a.flags;
    back.out = name;
    if (name_op(x, 3, &back) < 0) IMG_LOG();
    return -1;
  }
  // Kept because the give-back and the later reports must pass the flags this name was made with.
  x->name_flags = a.flags;
  if (a.flags & MMGR_FL_MAIN) {
    mmgr_keep_main_name(a.flags, x->media().head.name);
    x->main_named = 1;
  }
  return 0;
}

int32_t mmgr_still_give_back(av_mux_ctx* x) {
  if (!mmgr_stream_is_file(static_cast<int32_t>(x->picture_stream))) {
    printk_lvl(rec::MODULE, 3, 0, "%s:%u", SRC, __LINE__);
    return 0;
  }
  mmgr_name_args a{};
  a.flags = x->name_flags;
  a.out = x->media().head.name;
  a.size = FMT_NAME_UNITS;
  if (name_op(x, 3, &a) < 0) {
    IMG_LOG();
    return -1;
  }
  return 0;
}

// Nothing is named or opened until picture n, the last of the capture, is there; until then the
// peek's result goes back unchanged. After that the order is name, space, file, report. Either
// step function may be null.
int32_t mmgr_image_write(av_mux_ctx* x, uint32_t, mmgr_image_step name,
                         mmgr_image_step give_back, const char16_t* mode, uint8_t process) {
  const uint32_t n = x->pictures;
  bits_info_t* d = nullptr;
  const int32_t got = mmgr_peek_picture(&x->base, n, &d);
  if (got != MMGR_FRAME_OK) return got;
  const bool file = mmgr_stream_is_file(static_cast<int32_t>(x->picture_stream)) != 0;
  if (name && name(x) < 0) return MMGR_PIC_NAME_FAIL;
  int32_t rc = file ? check_space(x, n) : 0;
  if (!rc) rc = write_file(x, mode, process, n);
  // The file's own media context goes back; the embedded one keeps its name for what follows.
  if (av_mux_file_context_end(x) < 0 && !rc) rc = MMGR_PIC_FORMAT_FAIL;
  // The report goes out after the file is closed and its media context ended, and only for a file
  // that was written.
  if (!rc) {
    mmgr_name_args a{};
    a.flags = x->name_flags;
    a.out = x->media().head.name;
    a.size = FMT_NAME_UNITS;
    a.last_main = mmgr_last_main_name();
    a.value = 1;
    if (name_op(x, 16, &a) < 0) {
      IMG_LOG();
      if (!rc) rc = MMGR_PIC_CALLBACK_FAIL;
    }
  }
  // Covers errors from the space check through to the report. Results without bit 0x80 keep the
  // name.
  if ((rc & 0x80) && file && give_back) give_back(x);
  return rc;
}

int32_t mmgr_still_writer(av_mux_ctx* x, uint32_t p1) {
  return mmgr_image_write(x, p1, mmgr_still_name, mmgr_still_give_back, u"w", x->op_mode);
}

// Turns success into end of stream, which makes mmgr_still_result end the context after a single
// capture.
int32_t mmgr_still_writer_once(av_mux_ctx* x, uint32_t p1) {
  const int32_t rc = mmgr_still_writer(x, p1);
  return rc == 0 ? MMGR_FRAME_EOS : rc;
}

// Holds the format across captures so that mux need not take it for each file;
// mmgr_image_format_close puts it back.
int32_t mmgr_image_format_open(av_mux_ctx* x) {
  const fmt_ops_t* ops = nullptr;
  if (AMP_format_cmd(FMT_GET_OPS, x->picture_format, reinterpret_cast<uintptr_t>(&ops)) < 0 ||
      !ops) {
    IMG_LOG();
    return -1;
  }
  x->fmt = ops;
  return 0;
}

int32_t mmgr_image_format_close(av_mux_ctx* x) {
  int32_t rc = 0;
  if (x->fmt) {
    const fmt_ops_t* ops = x->fmt;
    if (AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&ops), 0) < 0) {
      IMG_LOG();
      rc = -1;
    }
    // Cleared even when the put failed, so a later mux takes a fresh one instead of using this
    // pointer.
    x->fmt = nullptr;
  }
  mmgr_name_args a{};
  a.flags = x->name_flags;
  a.out = x->media().head.name;
  a.size = FMT_NAME_UNITS;
  a.last_main = mmgr_last_main_name();
  // Made whether or not a format was held, so the callback hears of the close either way.
  if (name_op(x, 17, &a) < 0) {
    IMG_LOG();
    rc = -1;
  }
  return rc;
}

int32_t mmgr_image_start(av_mux_ctx* x) {
  // State 1 is started with no data yet. The first data notice turns it into 5, which
  // mmgr_stop_still_capture takes as pictures possibly left to drain.
  x->base.state = 1;
  return 0;
}

int32_t mmgr_image_data_ready(uint32_t p1, av_mux_ctx* x) {
  const uint32_t n = x->pictures;
  if (!x->quiet)
    printk("%s(%u, 0x%x) : fno_t=%u op_mode=%u", "mmgr_image_data_ready", static_cast<unsigned>(p1),
           ctx_addr(x), static_cast<unsigned>(n), static_cast<unsigned>(x->op_mode));
  if (x->base.state == 1) x->base.state = 5;
  bits_info_t* d = nullptr;
  // Asking for the last picture shows whether the whole capture has arrived; if not, the peek's
  // result is returned and no picture is counted.
  const int32_t got = mmgr_peek_picture(&x->base, n, &d);
  if (got != MMGR_FRAME_OK) return got;
  return run_writer("mmgr_image_data_ready", p1, x, n, nullptr);
}

int32_t mmgr_piv_data_ready(uint32_t p1, av_mux_ctx* x) {
  const uint32_t n = x->pictures;
  if (!x->quiet)
    printk("%s(%u, 0x%x) : fno_t=%u op_mode=%u", "mmgr_piv_data_ready", static_cast<unsigned>(p1),
           ctx_addr(x), static_cast<unsigned>(n), static_cast<unsigned>(x->op_mode));
  if (x->base.state == 1) x->base.state = 5;
  bits_info_t* d = nullptr;
  const int32_t got = mmgr_peek_picture(&x->base, n, &d);
  if (got != MMGR_FRAME_OK) return got;
  const int32_t rc = run_writer("mmgr_piv_data_ready", p1, x, n, nullptr);
  // One picture in video is one file: the context is complete once it is written.
  return rc == MMGR_FRAME_OK ? MMGR_FRAME_EOS : rc;
}

// Consumes whatever is waiting without writing it. Each round peeks position 1 because consuming
// moves the next picture there. Running out of pictures is a normal end with 0; just an error
// result gives -1.
int32_t mmgr_image_drain(av_mux_ctx* x) {
  for (;;) {
    bits_info_t* d = nullptr;
    const int32_t rc = mmgr_peek_picture(&x->base, 1, &d);
    if (rc == MMGR_FRAME_OK) {
      mmgr_picture_consumed(&x->base);
      continue;
    }
    if (rc == MMGR_FRAME_EOS) {
      // The end marker is consumed like a picture, so it does not stay at the head.
      mmgr_picture_consumed(&x->base);
      return 0;
    }
    return rc & 0x80 ? -1 : 0;
  }
}

int32_t mmgr_still_result(av_mux_ctx* x, int32_t result) {
  if (result == MMGR_FRAME_EOS) {
    const int32_t drained = mmgr_image_drain(x);
    // Set whatever the drain returned, so a failed drain cannot keep the context from finishing;
    // its result is still passed on.
    x->base.state = MMGR_CTX_ENDED;
    if (x->from_playback && rec_stmgr_snd_msg(STM_PBCAP_DONE, 0, x->base.rec_id) < 0) {
      IMG_LOG();
      return -1;
    }
    return drained;
  }
  // An error ends the context without draining and without the playback message. Other results
  // leave the state as it is, and the context waits for its next capture.
  if (result & 0x80) x->base.state = MMGR_CTX_ENDED;
  return 0;
}

// Ends in MMGR_CTX_ABORTED rather than MMGR_CTX_ENDED: finish_check posts MMGR_EV_CTX_DONE just
// for the latter, so a picture in video is announced by its own event alone.
int32_t mmgr_piv_result(av_mux_ctx* x, int32_t result) {
  if (result == MMGR_FRAME_EOS) {
    // Cleared before the event is posted, so whoever reacts to the event finds the flag already
    // down.
    if (x->busy) *x->busy = 0;
    x->base.state = MMGR_CTX_ABORTED;
    if (mw_post_event(MMGR_EV_PIV_WRITTEN) < 0) {
      IMG_LOG();
      return -1;
    }
    return 0;
  }
  // A failure frees the busy flag as well, or it would stay set after the context is gone; no
  // written event is posted.
  if (result & 0x80) {
    if (x->busy) *x->busy = 0;
    x->base.state = MMGR_CTX_ABORTED;
  }
  return 0;
}

int32_t mmgr_stop_still_capture(av_mux_ctx* x) {
  // State 5 means a data notice has come in, so pictures may be waiting; in other states there is
  // nothing to drain. The context ends in both cases.
  if (x->base.state == 5) {
    printk_lvl(rec::MODULE, 2, 0, "%s() : force stop!!", "mmgr_stop_still_capture");
    mmgr_image_drain(x);
  }
  x->base.state = MMGR_CTX_ENDED;
  return 0;
}

uint32_t mmgr_image_get_pictures(const av_mux_ctx* x) { return x ? x->pictures : 0; }
