// The DSP model's decoder: H.264 through libavcodec, JPEG through libjpeg.
#include "sim/dsp_dec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/dram.h"
#include "cavlc_write.h"
#include "jpeg_matrix.h"
#include "sim/log.h"
#include "sim/vout.h"

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace sim::dsp {

namespace {

constexpr uint32_t DSP_ADDR_NONE = 0xdeadbeefu;

uint32_t rd32(const Cmd& c, uint32_t off) {
  return uint32_t{c[off]} | uint32_t{c[off + 1]} << 8 | uint32_t{c[off + 2]} << 16 |
         uint32_t{c[off + 3]} << 24;
}
void put32(uint8_t* m, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// libavcodec reports a damaged stream only through its log: while a decoder of this model runs,
// its error lines are counted instead of printed.
thread_local uint32_t* g_error_sink = nullptr;
void av_log_hook(void* avcl, int level, const char* fmt, va_list vl) {
  if (g_error_sink) {
    if (level <= AV_LOG_ERROR) ++*g_error_sink;
    return;
  }
  av_log_default_callback(avcl, level, fmt, vl);
}
struct ErrorSink {
  explicit ErrorSink(uint32_t* n) { g_error_sink = n; }
  ~ErrorSink() { g_error_sink = nullptr; }
};

// Does the byte run hold an end-of-sequence or end-of-stream NAL unit?
bool has_end_nal(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && ((b[i + 3] & 0x1f) == 10 || (b[i + 3] & 0x1f) == 11))
      return true;
  return false;
}

}  // namespace

struct Decoder::Av {
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  struct Unit {
    std::vector<uint8_t> data;
    uint64_t end;  // stream offset after the unit
  };
  std::deque<Unit> units;  // parsed access units not yet sent to the decoder
  uint64_t parsed = 0;     // stream bytes the parser has handed out as units
  std::vector<uint8_t> tail;  // the last bytes of the previous piece
  bool drained = false;

  Av() {
    static const bool hooked = [] {
      av_log_set_callback(av_log_hook);
      return true;
    }();
    (void)hooked;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;  // deterministic and cheap beside the firmware's threads
    avcodec_open2(ctx, codec, nullptr);
    parser = av_parser_init(AV_CODEC_ID_H264);
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
  }
  ~Av() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&ctx);
  }
  // Hands bytes to the parser; complete access units go to `units`. With data null, flushes.
  void parse(const uint8_t* data, size_t size) {
    const bool flush = data == nullptr;
    do {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser, ctx, &out, &out_size, data, static_cast<int>(size),
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0) break;
      if (data) {
        data += used;
        size -= static_cast<size_t>(used);
      }
      if (out_size > 0) {
        parsed += static_cast<uint64_t>(out_size);
        units.push_back({std::vector<uint8_t>(out, out + out_size), parsed});
      } else if (flush) {
        break;
      }
    } while (size > 0 || flush);
  }
};

// The converted CAVLC form: a rebuilder, and for each rebuilt unit the end offsets in the rebuilt
// stream and in the FIFO, so that the consumed address stays a FIFO address.
struct Decoder::Rebuild {
  CavlcRebuilder cavlc;
  std::deque<std::pair<uint64_t, uint64_t>> ends;
  uint64_t rebuilt = 0, fifo = 0, fifo_done = 0;
};

std::vector<uint8_t> Decoder::rebuild(std::vector<uint8_t> bytes) {
  if (fed_ == bytes.size() && is_converted_form(bytes.data(), bytes.size()))
    rebuild_ = std::make_unique<Rebuild>();
  if (!rebuild_) return bytes;
  std::vector<CavlcRebuilder::Unit> units;
  if (const uint32_t bad = rebuild_->cavlc.feed(bytes.data(), bytes.size(), &units)) {
    total_errors_ += bad;
    error_status_ = 1;
    board_log("dsp: converted CAVLC data it cannot read: %s", rebuild_->cavlc.why().c_str());
  }
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    rebuild_->rebuilt += u.bytes.size();
    rebuild_->fifo += u.used;
    rebuild_->ends.emplace_back(rebuild_->rebuilt, rebuild_->fifo);
    out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    if (on_rebuilt) on_rebuilt(u.bytes);
  }
  return out;
}

uint64_t Decoder::fifo_consumed() {
  if (!rebuild_) return consumed_;
  auto& e = rebuild_->ends;
  while (!e.empty() && e.front().first <= consumed_) {
    rebuild_->fifo_done = e.front().second;
    e.pop_front();
  }
  return rebuild_->fifo_done;
}

Decoder::Decoder() = default;
Decoder::~Decoder() = default;

void Decoder::reset() {
  av_.reset();
  rebuild_.reset();
  state_ = after_transition_ = DEC_IDLE;
  fifo_base_ = fifo_limit_ = 0;
  fed_ = consumed_ = 0;
  start_addr_ = read_addr_ = 0;
  ready_.clear();
  group_.clear();
  backward_ = false;
  shown_ = YuvPicture{};
  decoded_ = total_errors_ = error_status_ = 0;
  pts_step_ = 3003;
  first_pts_ = 0;
  paused_ = step_ = draining_ = false;
  speed_ = 0x100;
  clock_started_ = false;
  jpeg_width_ = jpeg_height_ = 0;
  jpeg_base_ = jpeg_limit_ = 0;
  jpeg_y_ = jpeg_uv_ = jpeg_pitch_ = 0;
  cap_size_ = cap_thumb_size_ = 0;
  jpeg_frame_count_ = jpeg_capture_count_ = 0;
  rotation_ = 0;
  fade_start_ = fade_step_ = fade_total_ = 0;
  alpha_ = fades_ = finished_ = 0;
  fade_from_ = YuvPicture{};
  fade_from_rot_ = 0;
  rs_y_ = rs_uv_ = rs_pitch_ = rs_w_ = rs_h_ = 0;

  save_thumbs_ = false;
  for (YuvPicture& p : slots_) p = YuvPicture{};
  scene_decodes_ = finished_ = 0;
}

void Decoder::command(const Cmd& c, const CmdConfig& cfg) {
  switch (cmd_code(c)) {
    case 0x1004:
      fifo_base_ = cfg.h264_decode().bits_fifo_base;
      fifo_limit_ = cfg.h264_decode().bits_fifo_limit;
      break;
    case 0x5002:
      h264_start(c);
      break;
    case 0x5006:
      if (state_ == DEC_H264DEC) h264_feed(rd32(c, 4), rd32(c, 8));
      break;
    case 0x5007:
      speed_ = uint32_t{c[4]} | uint32_t{c[5]} << 8;
      if (speed_ == 0) speed_ = 0x100;
      backward_ = c[7] != 0;
      break;
    case 0x5008:
      if (c[4] == 0) paused_ = true;
      else if (c[4] == 1) paused_ = false;
      else if (c[4] == 2 && paused_) step_ = true;
      break;
    case 0x5009:
      h264_stop(c[4]);
      break;
    case 0x1005:
      jpeg_base_ = cfg.jpeg_decode().bits_fifo_base;
      jpeg_limit_ = cfg.jpeg_decode().bits_fifo_limit;
      fade_start_ = std::min<uint32_t>(rd32(c, 12), 255);
      fade_step_ = rd32(c, 16);
      fade_total_ = rd32(c, 20);
      break;
    case 0x5003:
      jpeg_decode(c);
      break;
    case 0x5004:
      raw_decode(c);
      break;
    case 0x5010:
      multi_scene(c);
      break;
    case 0x5015:
      multi_scene_setup(c);
      break;
    case 0x5011:
    case 0x5014:
      capture(c);
      break;
    default:
      break;
  }
}

// ---- H.264 ----

void Decoder::h264_start(const Cmd& c) {
  av_ = std::make_unique<Av>();
  rebuild_.reset();
  ready_.clear();
  group_.clear();
  fed_ = consumed_ = 0;
  decoded_ = total_errors_ = error_status_ = 0;
  paused_ = step_ = draining_ = false;
  clock_started_ = false;
  state_ = DEC_H264DEC;
  if (!fifo_limit_) board_log("dsp: H.264 decode without a decode set-up");
  start_addr_ = read_addr_ = rd32(c, 4) & DSP_ADDR_MASK;
  // The first picture's time in the stream: 29 bits of value with the epoch in bits 29 and 30.
  first_pts_ = rd32(c, 20) & 0x7FFFFFFF;
  h264_feed(rd32(c, 4), rd32(c, 8));
}

// New stream bytes [start, end] (end is the last byte, wrapping at the FIFO's limit). They are
// parsed into access units at once; the consumed address moves only as units are decoded.
void Decoder::h264_feed(uint32_t start, uint32_t end) {
  start &= DSP_ADDR_MASK;
  end &= DSP_ADDR_MASK;
  if (!av_ || !fifo_limit_ || start < fifo_base_ || start > fifo_limit_ || end < fifo_base_ ||
      end > fifo_limit_) {
    ++total_errors_;
    error_status_ = 1;
    board_log("dsp: decode FIFO update outside the FIFO (0x%08x..0x%08x)", start, end);
    return;
  }
  std::vector<uint8_t> bytes = read_fifo(fifo_base_, fifo_limit_, start, end + 1);
  fed_ += bytes.size();
  // Backward play closes each group with an end NAL unit and goes on with the group before it:
  // a decoder that handed out all it held after an end starts again on the new bytes, where
  // otherwise it would refuse every unit that follows.
  if (av_->drained) {
    decode_packets(true, true);
    avcodec_flush_buffers(av_->ctx);
    av_->drained = false;
    draining_ = false;
  }
  bytes = rebuild(std::move(bytes));
  av_->parse(bytes.data(), bytes.size());
  // The end NAL unit may straddle two pieces: the previous piece's last bytes are looked at too.
  std::vector<uint8_t> look(av_->tail);
  look.insert(look.end(), bytes.begin(), bytes.end());
  av_->tail.assign(look.end() - static_cast<long>(std::min<size_t>(look.size(), 3)), look.end());
  if (has_end_nal(look)) {
    av_->parse(nullptr, 0);
    draining_ = true;
  }
}

void Decoder::h264_stop(uint8_t flag) {
  // A still or a multi-scene screen is taken down through its own transition.
  if (state_ == DEC_JPEGSTILL || state_ == DEC_MULTISCENE) {
    after_transition_ = DEC_IDLE;
    state_ = state_ == DEC_JPEGSTILL ? DEC_TRANSITION_5_TO_0 : DEC_TRANSITION_7_TO_0;
    return;
  }
  if (state_ != DEC_H264DEC && state_ != DEC_H264DEC_IDLE) return;
  av_.reset();
  ready_.clear();
  group_.clear();
  paused_ = step_ = false;
  // Stop flag 0 clears the screen; any other value keeps the last picture.
  if (flag == 0) {
    state_ = DEC_TRANSITION_1_TO_0;
    after_transition_ = DEC_IDLE;
  } else {
    state_ = DEC_TRANSITION_1_TO_2;
    after_transition_ = DEC_H264DEC_IDLE;
  }
}

// Sends units to the decoder until a picture comes out or nothing is left to send; to_end goes on
// until the decoder has handed out every picture it holds.
void Decoder::decode_packets(bool drain, bool to_end) {
  Av& a = *av_;
  ErrorSink sink(&total_errors_);
  const uint32_t errors_before = total_errors_;
  for (;;) {
    const int r = avcodec_receive_frame(a.ctx, a.frame);
    if (r == 0) {
      const AVFrame* f = a.frame;
      YuvPicture p;
      p.width = static_cast<unsigned>(f->width);
      p.height = static_cast<unsigned>(f->height);
      const unsigned cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
      auto plane = [](const AVFrame* fr, int i, unsigned w, unsigned h, std::vector<uint8_t>& out) {
        out.resize(size_t(w) * h);
        for (unsigned row = 0; row < h; ++row)
          std::memcpy(&out[size_t(row) * w], fr->data[i] + size_t(row) * fr->linesize[i], w);
      };
      plane(f, 0, p.width, p.height, p.y);
      plane(f, 1, cw, ch, p.u);
      plane(f, 2, cw, ch, p.v);
      if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) ++total_errors_;
      const bool key = f->key_frame != 0;
      av_frame_unref(a.frame);
      if (a.ctx->framerate.num > 0 && a.ctx->framerate.den > 0)
        pts_step_ = static_cast<uint32_t>(90000LL * a.ctx->framerate.den / a.ctx->framerate.num);
      if (!backward_) {
        ready_.push_back(std::move(p));
        if (to_end) continue;
        break;
      }
      // Backward: a group is shown once the next one's key picture ends it.
      if (key) release_group();
      group_.push_back(std::move(p));
      if (!ready_.empty() && !to_end) break;
      continue;
    }
    if (r == AVERROR_EOF) {
      release_group();
      break;
    }
    // The decoder wants more input.
    if (!a.units.empty()) {
      Av::Unit u = std::move(a.units.front());
      a.units.pop_front();
      a.pkt->data = u.data.data();
      a.pkt->size = static_cast<int>(u.data.size());
      if (avcodec_send_packet(a.ctx, a.pkt) < 0) ++total_errors_;
      av_packet_unref(a.pkt);
      consumed_ = u.end;
      continue;
    }
    if (drain && !a.drained) {
      avcodec_send_packet(a.ctx, nullptr);
      a.drained = true;
      continue;
    }
    break;
  }
  if (total_errors_ != errors_before) error_status_ = 1;
  // The consumed address: after the last byte of the last unit decoded.
  const uint64_t len = uint64_t{fifo_limit_} - fifo_base_ + 1;
  if (len) read_addr_ = fifo_base_ + static_cast<uint32_t>((start_addr_ - fifo_base_ + fifo_consumed()) % len);
}

void Decoder::release_group() {
  for (auto it = group_.rbegin(); it != group_.rend(); ++it) ready_.push_back(std::move(*it));
  group_.clear();
}

bool Decoder::next_picture() {
  if (ready_.empty() && av_) decode_packets(draining_);
  if (ready_.empty()) return false;
  YuvPicture p = std::move(ready_.front());
  ready_.pop_front();
  // Backward, each picture shown is the one a frame before the last; the value wraps into the
  // epoch below as the stream's time does.
  const uint32_t moved = decoded_ * pts_step_;
  p.pts = (backward_ ? first_pts_ - moved : first_pts_ + moved) & 0x7FFFFFFF;
  display(std::move(p));
  return true;
}

void Decoder::display(YuvPicture&& p) {
  shown_ = std::move(p);
  ++decoded_;
  if (on_display) on_display(shown_);
}

void Decoder::tick(uint64_t now_ns) {
  switch (state_) {
    case DEC_TRANSITION_1_TO_0:
    case DEC_TRANSITION_5_TO_0:
    case DEC_TRANSITION_7_TO_0:
    case DEC_TRANSITION_1_TO_2:
      state_ = after_transition_;
      if (state_ == DEC_IDLE) shown_ = YuvPicture{};
      return;
    case DEC_H264DEC:
      break;
    case DEC_JPEGSTILL:
      // A cross-fade steps down once a frame; the picture is finished when it reaches 0.
      if (alpha_) {
        const uint32_t step = std::max<uint32_t>(fade_step_, 1);  // a step of 0 would never end
        alpha_ = alpha_ > step ? alpha_ - step : 0;
        if (!alpha_) {
          fade_from_ = YuvPicture{};
          ++finished_;
        }
      }
      return;
    default:
      return;
  }
  // The time stamp of picture n in board nanoseconds.
  const auto due = [this](uint64_t n) -> uint64_t { return n * pts_step_ * uint64_t{1000000000} / 90000; };
  if (paused_) {
    last_tick_ns_ = now_ns;  // a pause stops the pictures' time
    if (step_) {
      step_ = false;
      if (next_picture()) play_ns_ = std::max(play_ns_, due(decoded_ - 1));
    }
    return;
  }
  // The pictures keep the board's time: at speed 0x100 a picture is shown at the output frame
  // nearest its time stamp counted from the first picture, so that an output at 60 frames a
  // second shows a 30-picture stream at its own rate, and the time stamp the decode message
  // carries runs with the clock the sound plays on. Other speeds run the pictures' time in
  // proportion. A picture not ready when due is shown when it is, the pictures' time waiting.
  if (!clock_started_) {
    clock_started_ = true;
    last_tick_ns_ = now_ns;
    play_ns_ = 0;
  }
  const uint64_t step = (now_ns - last_tick_ns_) * speed_ / 0x100;
  play_ns_ += step;
  last_tick_ns_ = now_ns;
  while (due(decoded_) <= play_ns_ + step / 2) {
    if (!next_picture()) {
      play_ns_ = std::min(play_ns_, due(decoded_));
      break;
    }
  }
}

// ---- JPEG ----

namespace {

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool cut_short;
};
void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}
// A picture whose data ends before its last line is not a picture this decoder finishes.
void jpeg_quiet(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<JpegErr*>(cinfo->err)->cut_short = true;
}

}  // namespace

bool Decoder::jpeg_picture(uint32_t start, uint32_t end, uint32_t base, uint32_t limit,
                           YuvPicture* out) {
  const bool in_fifo = limit && start >= base && start <= limit && end >= base && end <= limit;
  if (!in_fifo && end < start) return false;
  const std::vector<uint8_t> bytes = in_fifo ? read_fifo(base, limit, start, end + 1)
                                             : read_fifo(start, end, start, end + 1);
  jpeg_decompress_struct ci;
  JpegErr err;
  ci.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  err.cut_short = false;
  YuvPicture& p = *out;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&ci);
    return false;
  }
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&ci, TRUE);
  ci.out_color_space = JCS_RGB;
  jpeg_start_decompress(&ci);
  p.width = ci.output_width;
  p.height = ci.output_height;
  p.rgb.resize(size_t(p.width) * p.height * 3);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = &p.rgb[size_t(ci.output_scanline) * p.width * 3];
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return !err.cut_short;
}

// The still as the ARM reads it back: a luma plane and an interleaved 4:2:0 chroma plane at the
// start of the DSP's buffer, lines of `pitch` bytes (BT.601 from the decoded pixels).
void Decoder::keep_still(const YuvPicture& p) {
  jpeg_width_ = p.width;
  jpeg_height_ = p.height;
  jpeg_pitch_ = (p.width + 31) & ~31u;
  const uint64_t need = uint64_t{jpeg_pitch_} * ((p.height + 1) & ~1u) * 3 / 2;
  if (!dsp_buf_ || need > dsp_buf_size_) {
    jpeg_y_ = jpeg_uv_ = DSP_ADDR_NONE;
    return;
  }
  jpeg_y_ = dsp_buf_;
  jpeg_uv_ = dsp_buf_ + jpeg_pitch_ * ((p.height + 1) & ~1u);
  uint8_t* y = dsp_mem(jpeg_y_, static_cast<uint32_t>(need));
  uint8_t* uv = y + (jpeg_uv_ - jpeg_y_);
  for (unsigned r = 0; r < p.height; ++r)
    for (unsigned x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.rgb[(size_t(r) * p.width + x) * 3];
      const double Y = 16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255;
      y[size_t(r) * jpeg_pitch_ + x] = static_cast<uint8_t>(Y + 0.5);
      if ((r | x) & 1) continue;
      const double cb = 128 + (-37.797 * c[0] - 74.203 * c[1] + 112.0 * c[2]) / 255;
      const double cr = 128 + (112.0 * c[0] - 93.786 * c[1] - 18.214 * c[2]) / 255;
      uint8_t* o = &uv[size_t(r / 2) * jpeg_pitch_ + x];
      o[0] = static_cast<uint8_t>(cb + 0.5);
      o[1] = static_cast<uint8_t>(cr + 0.5);
    }
}

namespace {

// The still turned as the decode command's rotation code says.
void rotate(YuvPicture& p, uint8_t code) {
  if (code < 1 || code > 4 || p.rgb.empty()) return;
  const unsigned W = p.width, H = p.height;
  const bool across = code == 1 || code == 2;
  const unsigned w = across ? H : W, h = across ? W : H;
  std::vector<uint8_t> out(size_t(w) * h * 3);
  for (unsigned Y = 0; Y < h; ++Y)
    for (unsigned X = 0; X < w; ++X) {
      unsigned x = X, y = Y;
      switch (code) {
        case 1: x = Y, y = H - 1 - X; break;
        case 2: x = W - 1 - Y, y = X; break;
        case 3: x = W - 1 - X, y = H - 1 - Y; break;
        default: x = W - 1 - X; break;
      }
      std::memcpy(&out[(size_t(Y) * w + X) * 3], &p.rgb[(size_t(y) * W + x) * 3], 3);
    }
  p.rgb = std::move(out);
  p.width = w;
  p.height = h;
}

}  // namespace

void Decoder::jpeg_decode(const Cmd& c) {
  const uint32_t start = rd32(c, 4) & DSP_ADDR_MASK;
  const uint32_t end = rd32(c, 8) & DSP_ADDR_MASK;
  YuvPicture p;
  if (!jpeg_picture(start, end, jpeg_base_, jpeg_limit_, &p)) {
    ++total_errors_;
    error_status_ = 1;
    board_log("dsp: the JPEG at 0x%08x does not decode", start);
    return;
  }
  keep_still(p);
  const uint8_t rot = c[12] <= 4 ? c[12] : 0;
  rotate(p, rot);
  // A cross-fade set up starts from the still shown before; without one the picture is
  // finished at once.
  if (fade_start_ && fade_total_ && state_ == DEC_JPEGSTILL && !shown_.empty()) {
    fade_from_ = shown_;
    fade_from_rot_ = rotation_;
    alpha_ = fade_start_;
    ++fades_;
  } else {
    alpha_ = 0;
    fade_from_ = YuvPicture{};
    ++finished_;
  }
  rotation_ = rot;
  ++decoded_;
  av_.reset();
  ready_.clear();
  state_ = DEC_JPEGSTILL;
  display(std::move(p));
}

void Decoder::keep_rescaled(const std::vector<uint8_t>& rgb, unsigned w, unsigned h) {
  rs_y_ = rs_uv_ = rs_pitch_ = rs_w_ = rs_h_ = 0;
  if (!dsp_buf_ || !w || !h || rgb.size() < size_t(w) * h * 3) return;
  const uint64_t still = uint64_t{jpeg_pitch_} * ((jpeg_height_ + 1) & ~1u) * 3 / 2;
  const uint32_t pitch = (w + 31) & ~31u;
  const uint64_t at = (still + 4095) & ~uint64_t{4095};
  const uint64_t need = uint64_t{pitch} * ((h + 1) & ~1u) * 3 / 2;
  if (at + need > dsp_buf_size_) return;
  rs_pitch_ = pitch;
  rs_w_ = w;
  rs_h_ = h;
  rs_y_ = dsp_buf_ + static_cast<uint32_t>(at);
  rs_uv_ = rs_y_ + pitch * ((h + 1) & ~1u);
  uint8_t* y = dsp_mem(rs_y_, static_cast<uint32_t>(need));
  uint8_t* uv = y + (rs_uv_ - rs_y_);
  for (unsigned r = 0; r < h; ++r)
    for (unsigned x = 0; x < w; ++x) {
      const uint8_t* c = &rgb[(size_t(r) * w + x) * 3];
      y[size_t(r) * pitch + x] = static_cast<uint8_t>(16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255 + 0.5);
      if ((r | x) & 1) continue;
      uint8_t* o = &uv[size_t(r / 2) * pitch + x];
      o[0] = static_cast<uint8_t>(128 + (-37.797 * c[0] - 74.203 * c[1] + 112.0 * c[2]) / 255 + 0.5);
      o[1] = static_cast<uint8_t>(128 + (112.0 * c[0] - 93.786 * c[1] - 18.214 * c[2]) / 255 + 0.5);
    }
}

// A raw picture as this DSP leaves it at a still capture: a luma plane of `pitch` bytes a line,
// the interleaved 4:2:0 chroma plane right after it. Shown and kept as a still.
void Decoder::raw_decode(const Cmd& c) {
  const uint32_t addr = rd32(c, 4) & DSP_ADDR_MASK;
  const unsigned w = (c[8] | c[9] << 8) & ~1u, h = (c[10] | c[11] << 8) & ~1u;
  const unsigned pitch = std::max<unsigned>(c[12] | c[13] << 8, w);
  const uint64_t bytes = uint64_t{pitch} * h * 3 / 2;
  if (w < 2 || h < 2 || addr == 0 || addr + bytes > DRAM_SIZE) {
    ++total_errors_;
    error_status_ = 1;
    board_log("dsp: the raw picture at 0x%08x (%ux%u) is not in memory", addr, w, h);
    return;
  }
  const uint8_t* y = dsp_mem(addr, static_cast<uint32_t>(bytes));
  const uint8_t* uv = y + size_t(pitch) * h;
  YuvPicture p;
  p.width = w;
  p.height = h;
  p.rgb.resize(size_t(w) * h * 3);
  for (unsigned r = 0; r < h; ++r)
    for (unsigned x = 0; x < w; ++x) {
      const uint8_t* ch = &uv[size_t(r / 2) * pitch + (x & ~1u)];
      Vout::ycbcr_to_rgb(uint32_t{y[size_t(r) * pitch + x]} << 16 | uint32_t{ch[0]} << 8 | ch[1],
                         &p.rgb[(size_t(r) * w + x) * 3]);
    }
  keep_still(p);
  rotation_ = 0;
  alpha_ = 0;
  av_.reset();
  ready_.clear();
  state_ = DEC_JPEGSTILL;
  display(std::move(p));
}

namespace {

// A picture's pixels as RGB (a still keeps them; a video picture is converted, BT.601).
YuvPicture as_rgb(YuvPicture p) {
  if (!p.rgb.empty() || p.empty()) return p;
  p.rgb.resize(size_t(p.width) * p.height * 3);
  const unsigned cw = (p.width + 1) / 2;
  for (unsigned y = 0; y < p.height; ++y)
    for (unsigned x = 0; x < p.width; ++x) {
      const size_t c = size_t(y / 2) * cw + x / 2;
      Vout::ycbcr_to_rgb(uint32_t{p.y[size_t(y) * p.width + x]} << 16 | uint32_t{p.u[c]} << 8 | p.v[c],
                         &p.rgb[(size_t(y) * p.width + x) * 3]);
    }
  p.y.clear();
  p.u.clear();
  p.v.clear();
  return p;
}

// Turned by the rotation code: 1 a quarter clockwise, 2 a quarter anticlockwise, 3 a half.
YuvPicture rotated(const YuvPicture& p, unsigned code) {
  if (code < 1 || code > 3) return p;
  YuvPicture r;
  const bool turn = code != 3;
  r.width = turn ? p.height : p.width;
  r.height = turn ? p.width : p.height;
  r.rgb.resize(p.rgb.size());
  for (unsigned y = 0; y < r.height; ++y)
    for (unsigned x = 0; x < r.width; ++x) {
      unsigned sx, sy;
      if (code == 1) {
        sx = y;
        sy = p.height - 1 - x;
      } else if (code == 2) {
        sx = p.width - 1 - y;
        sy = x;
      } else {
        sx = p.width - 1 - x;
        sy = p.height - 1 - y;
      }
      std::memcpy(&r.rgb[(size_t(y) * r.width + x) * 3], &p.rgb[(size_t(sy) * p.width + sx) * 3], 3);
    }
  return r;
}

// Scaled as the DSP's resampler does it (bicubic); the same size is the picture itself.
YuvPicture scaled(const YuvPicture& p, unsigned w, unsigned h) {
  if (p.width == w && p.height == h) return p;
  YuvPicture r;
  r.width = w;
  r.height = h;
  r.rgb.resize(size_t(w) * h * 3);
  SwsContext* sws = sws_getContext(int(p.width), int(p.height), AV_PIX_FMT_RGB24, int(w), int(h),
                                   AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return r;
  const uint8_t* src[1] = {p.rgb.data()};
  const int src_stride[1] = {int(p.width * 3)};
  uint8_t* dst[1] = {r.rgb.data()};
  const int dst_stride[1] = {int(w * 3)};
  sws_scale(sws, src, src_stride, 0, int(p.height), dst, dst_stride);
  sws_freeContext(sws);
  return r;
}

}  // namespace

bool Decoder::h264_picture(uint32_t start, uint32_t end, uint32_t base, uint32_t limit,
                           YuvPicture* out) {
  const bool in_fifo = limit && start >= base && start <= limit && end >= base && end <= limit;
  if (!in_fifo && end < start) return false;
  std::vector<uint8_t> bytes = in_fifo ? read_fifo(base, limit, start, end + 1)
                                       : read_fifo(start, end, start, end + 1);
  if (is_converted_form(bytes.data(), bytes.size())) {
    CavlcRebuilder cavlc;
    std::vector<CavlcRebuilder::Unit> units;
    if (cavlc.feed(bytes.data(), bytes.size(), &units) != 0 || units.empty()) return false;
    bytes.clear();
    for (const auto& u : units) bytes.insert(bytes.end(), u.bytes.begin(), u.bytes.end());
  }
  Av a;
  ErrorSink sink(&total_errors_);
  a.pkt->data = bytes.data();
  a.pkt->size = static_cast<int>(bytes.size());
  if (avcodec_send_packet(a.ctx, a.pkt) < 0) return false;
  avcodec_send_packet(a.ctx, nullptr);
  if (avcodec_receive_frame(a.ctx, a.frame) != 0) return false;
  const AVFrame* f = a.frame;
  YuvPicture p;
  p.width = static_cast<unsigned>(f->width);
  p.height = static_cast<unsigned>(f->height);
  const unsigned cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  auto plane = [f](int i, unsigned w, unsigned h, std::vector<uint8_t>& o) {
    o.resize(size_t(w) * h);
    for (unsigned row = 0; row < h; ++row)
      std::memcpy(&o[size_t(row) * w], f->data[i] + size_t(row) * f->linesize[i], w);
  };
  plane(0, p.width, p.height, p.y);
  plane(1, cw, ch, p.u);
  plane(2, cw, ch, p.v);
  *out = as_rgb(std::move(p));
  return !out->empty();
}

void Decoder::multi_scene_setup(const Cmd& c) {
  save_thumbs_ = c[4] != 0;
  const unsigned w = unsigned{c[6]} | unsigned{c[7]} << 8, h = unsigned{c[8]} | unsigned{c[9]} << 8;
  slot_w_ = w ? w : 320;
  slot_h_ = h ? h : 240;
}

// Scenes of up to 25 cells on one screen of the output's size: a JPEG picture, an H.264 frame or
// a saved thumbnail each, turned by its rotation and scaled into its rectangle. A command that
// starts at scene 0 begins a new screen; the command with the end flag finishes it, which the
// count in the decode message's time stamp tells (the stamp's low 8 bits stay free).
void Decoder::multi_scene(const Cmd& c) {
  const unsigned first = c[5];
  const unsigned num = std::min<unsigned>(c[6], 6);
  const bool end = (c[7] & 0xf) != 0;
  if (state_ != DEC_MULTISCENE || first == 0 || shown_.rgb.empty() || shown_.width != out_w_ ||
      shown_.height != out_h_) {
    YuvPicture screen;
    screen.width = out_w_;
    screen.height = out_h_;
    screen.rgb.assign(size_t(out_w_) * out_h_ * 3, 0);
    screen.pts = shown_.pts;
    shown_ = std::move(screen);
  }
  av_.reset();
  ready_.clear();
  state_ = DEC_MULTISCENE;
  for (unsigned s = 0; s < num; ++s) {
    const uint32_t o = 8 + 20 * s;
    const unsigned x0 = uint32_t{c[o]} | uint32_t{c[o + 1]} << 8;
    const unsigned y0 = uint32_t{c[o + 2]} | uint32_t{c[o + 3]} << 8;
    const unsigned w = uint32_t{c[o + 4]} | uint32_t{c[o + 5]} << 8;
    const unsigned h = uint32_t{c[o + 6]} | uint32_t{c[o + 7]} << 8;
    const uint32_t src = rd32(c, o + 8) & DSP_ADDR_MASK;
    const uint32_t bits = rd32(c, o + 12);
    const uint32_t size = bits & 0xffffff;
    const unsigned type = bits >> 24 & 0xf, rot = bits >> 28;
    const unsigned id = c[o + 16] & 0xf;
    YuvPicture t;
    bool ok = false;
    if (type == 3) {
      ok = id < SLOTS && !slots_[id].empty();
      if (ok) t = slots_[id];
    } else if (size && (type == 0 || type == 1)) {
      ok = type == 0 ? jpeg_picture(src, src + size - 1, jpeg_base_, jpeg_limit_, &t)
                     : h264_picture(src, src + size - 1, jpeg_base_, jpeg_limit_, &t);
      if (ok) {
        ++scene_decodes_;
        if (save_thumbs_ && id < SLOTS) slots_[id] = scaled(t, slot_w_, slot_h_);
      }
    }
    if (!ok || !w || !h) {
      ++total_errors_;
      error_status_ = 1;
      board_log("dsp: scene %u of type %u does not decode", first + s, type);
      continue;
    }
    if (type != 3) t = rotated(t, rot);
    t = scaled(t, w, h);
    if (t.rgb.empty() || x0 >= out_w_) continue;
    const unsigned cols = std::min(w, out_w_ - x0);
    for (unsigned y = 0; y < h && y0 + y < out_h_; ++y)
      std::memcpy(&shown_.rgb[(size_t(y0 + y) * out_w_ + x0) * 3], &t.rgb[size_t(y) * w * 3],
                  size_t(cols) * 3);
  }
  if (!end) return;
  if (!stall_screens) {
    ++finished_;
    shown_.pts = (((shown_.pts >> 8) + 1) << 8) & 0x7FFFFFFF;
  }
  ++decoded_;
  if (on_display) on_display(shown_);
}

// ---- captures of the shown picture ----

namespace {

// The shown picture's pixel (x, y) as RGB.
void pixel(const YuvPicture& v, unsigned x, unsigned y, uint8_t out[3]) {
  if (!v.rgb.empty()) {
    std::memcpy(out, &v.rgb[(size_t(y) * v.width + x) * 3], 3);
    return;
  }
  const size_t c = size_t(y / 2) * ((v.width + 1) / 2) + x / 2;
  const double Y = 1.164383 * (v.y[size_t(y) * v.width + x] - 16);
  const double cb = v.u[c] - 128.0, cr = v.v[c] - 128.0;
  const double rgb[3] = {Y + 1.596027 * cr, Y - 0.391762 * cb - 0.812968 * cr, Y + 2.017232 * cb};
  for (int i = 0; i < 3; ++i) {
    const double k = rgb[i] < 0 ? 0 : rgb[i] > 255 ? 255 : rgb[i];
    out[i] = static_cast<uint8_t>(k + 0.5);
  }
}

// Strips of one colour on the sides (`w` wide) and at the top and bottom (`h` high) of a
// thumbnail, the picture scaled between them.
struct Letterbox {
  unsigned w = 0, h = 0;
  uint8_t ycc[3] = {16, 128, 128};
};

// The picture scaled (nearest pixel) to w x h, inside its letterbox strips, and coded with the
// matrix's tables. Strips that leave no room for the picture are not drawn.
std::vector<uint8_t> encode_jpeg(const YuvPicture& v, unsigned w, unsigned h, const uint8_t* qm,
                                 Letterbox box = {}) {
  if (2 * box.w >= w || 2 * box.h >= h) box.w = box.h = 0;
  uint8_t strip[3];
  Vout::ycbcr_to_rgb(uint32_t{box.ycc[0]} << 16 | uint32_t{box.ycc[1]} << 8 | box.ycc[2], strip);
  const unsigned pw = w - 2 * box.w, ph = h - 2 * box.h;
  return jpeg_with_matrix(w, h, JCS_RGB, qm, [&](unsigned y, uint8_t* row) {
    for (unsigned x = 0; x < w; ++x) {
      uint8_t* o = &row[size_t(x) * 3];
      if (x < box.w || x >= box.w + pw || y < box.h || y >= box.h + ph) {
        std::memcpy(o, strip, 3);
        continue;
      }
      pixel(v, static_cast<unsigned>(uint64_t{x - box.w} * v.width / pw),
            static_cast<unsigned>(uint64_t{y - box.h} * v.height / ph), o);
    }
  });
}

}  // namespace

// A JPEG of the picture being shown, with its thumbnail, into the two areas the command gives.
void Decoder::capture(const Cmd& c) {
  const bool video = cmd_code(c) == 0x5011;
  if (shown_.empty()) {
    ++total_errors_;
    error_status_ = 1;
    board_log("dsp: capture with no picture shown");
    return;
  }
  uint32_t base, limit, tbase, tlimit, qaddr;
  unsigned w = shown_.width, h = shown_.height, tw, th;
  Letterbox box;
  auto u16 = [&c](uint32_t o) { return unsigned{c[o]} | unsigned{c[o + 1]} << 8; };
  if (video) {
    base = rd32(c, 4);
    limit = rd32(c, 8);
    qaddr = rd32(c, 12);
    if (u16(16) && u16(18)) {
      w = u16(16);
      h = u16(18);
    }
    tbase = rd32(c, 24);
    tlimit = rd32(c, 28);
    tw = u16(36);
    th = u16(38);
    box.h = c[32];
    std::memcpy(box.ycc, &c[33], 3);
  } else {
    base = rd32(c, 4);
    limit = rd32(c, 8);
    tbase = rd32(c, 12);
    tlimit = rd32(c, 16);
    tw = u16(20);
    th = u16(22);
    box.w = u16(24);
    box.h = u16(26);
    std::memcpy(box.ycc, &c[28], 3);
    qaddr = rd32(c, 32);
  }
  if (!tw || !th) {
    tw = 160;
    th = 120;
  }
  const uint8_t* qm = dsp_mem(qaddr & DSP_ADDR_MASK, 128);
  const std::vector<uint8_t> main = encode_jpeg(shown_, w, h, qm);
  const std::vector<uint8_t> thumb = encode_jpeg(shown_, tw, th, qm, box);
  base &= DSP_ADDR_MASK;
  limit &= DSP_ADDR_MASK;
  tbase &= DSP_ADDR_MASK;
  tlimit &= DSP_ADDR_MASK;
  if (limit < base || main.size() > uint64_t{limit} - base + 1 || tlimit < tbase ||
      thumb.size() > uint64_t{tlimit} - tbase + 1) {
    ++total_errors_;
    error_status_ = 1;
    board_log("dsp: the captured picture does not fit its area");
    return;
  }
  std::memcpy(dsp_mem(base, static_cast<uint32_t>(main.size())), main.data(), main.size());
  std::memcpy(dsp_mem(tbase, static_cast<uint32_t>(thumb.size())), thumb.data(), thumb.size());
  cap_size_ = static_cast<uint32_t>(main.size());
  cap_thumb_size_ = static_cast<uint32_t>(thumb.size());
  ++(video ? jpeg_frame_count_ : jpeg_capture_count_);
}

// ---- the message ----

void Decoder::fill_message(uint8_t* m) const {
  // A still's stamp: the alpha of its cross-fade in the low byte, the pictures finished above.
  put32(m, 0x14, state_ == DEC_JPEGSTILL ? (finished_ << 8 | (alpha_ & 0xFF)) : shown_.pts);
  put32(m, 0x40, rs_pitch_);
  m[0x44] = static_cast<uint8_t>(rs_w_), m[0x45] = static_cast<uint8_t>(rs_w_ >> 8);
  m[0x46] = static_cast<uint8_t>(rs_h_), m[0x47] = static_cast<uint8_t>(rs_h_ >> 8);
  put32(m, 0x48, rs_y_);
  put32(m, 0x4c, rs_uv_);
  put32(m, 0x1c, DSP_ADDR_NONE);
  put32(m, 0x20, DSP_ADDR_NONE);
  put32(m, 0x18, jpeg_frame_count_);
  put32(m, 0x24, read_addr_);
  put32(m, 0x28, cap_size_);
  put32(m, 0x3c, cap_thumb_size_);
  put32(m, 0x64, jpeg_capture_count_);
  m[0x2c] = state_;
  put32(m, 0x30, error_status_);
  put32(m, 0x34, total_errors_);
  put32(m, 0x38, decoded_);
  put32(m, 0x50, jpeg_y_);
  put32(m, 0x54, jpeg_uv_);
  put32(m, 0x58, jpeg_pitch_);
  put32(m, 0x5c, jpeg_width_);
  put32(m, 0x60, jpeg_height_);
}

}  // namespace sim::dsp
