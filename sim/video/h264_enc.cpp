// libx264 as the DSP's encoder: fixed preset, one thread, forced picture types for the GOP, the
// access units framed by hand (delimiter, parameter sets, one slice, 4-byte start codes) and
// the sequence parameter set's cropping and VUI rewritten as the encode command asks.
#include <algorithm>
#include <cstring>
#include <map>

#include "sim/video.h"

extern "C" {
#include <x264.h>
}

namespace sim::video {

namespace {

// ---- RBSP bits: read from an unescaped unit, written and escaped again ----

std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
  // Undoes the byte stuffing: a 3 that follows two zero bytes is dropped and the zero count starts
  // again, so 00 00 03 01 comes back as 00 00 01. Bit positions in an SPS are only right after
  // this step.
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// The inverse of unescape. The count restarts after an inserted 3 and then takes in the byte just
// written, so four zero bytes become 00 00 03 00 00. Without it a run of zeros in the payload
// could read as a start code.
std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Reads most significant bit first. Reading past the end sets bad and yields 0 instead of failing,
// so a parser can run through and test bad once. It holds a reference, so the vector must outlive
// it.
struct BitReader {
  const std::vector<uint8_t>& d;
  size_t pos = 0;  // bits
  bool bad = false;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos >= d.size() * 8) {
        bad = true;
        return 0;
      }
      v = (v << 1) | ((d[pos / 8] >> (7 - pos % 8)) & 1);
      ++pos;
    }
    return v;
  }
  // Exp-Golomb: count the zeros before the first 1, then read that many bits more. For 00101, lz
  // is 2 and the last two bits are 1, which gives 3 + 1 = 4.
  uint32_t ue() {
    int lz = 0;
    while (!bad && u(1) == 0 && lz < 32) ++lz;
    if (lz >= 32) {
      bad = true;
      return 0;
    }
    return lz ? ((1u << lz) - 1 + u(lz)) : 0;
  }
};

struct BitWriter {
  std::vector<uint8_t> d;
  // The next free bit in the last byte, counted from the top; 0 means the next write appends a new
  // byte.
  int bit = 0;
  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      if (bit == 0) d.push_back(0);
      if ((v >> i) & 1) d.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
  // Writes v + 1 in binary after as many zeros as it has bits below its top one: 4 becomes 5,
  // binary 101, so the output is 00 101.
  void ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, static_cast<uint32_t>(x));
  }
  // The stop bit is written even when the data already ends on a byte boundary; zeros then fill
  // the byte until bit wraps to 0.
  void trailing() {
    u(1, 1);
    while (bit) u(1, 0);
  }
};

void write_hrd(BitWriter& w, const EncoderConfig& c) {
  const uint32_t rate = c.vbr && c.peak_bitrate ? c.peak_bitrate : c.bitrate;
  // With no buffer size given, the buffer holds one second at the rate.
  const uint32_t cpb = c.cpb_size ? c.cpb_size : rate;
  w.ue(0);     // cpb_cnt_minus1
  w.u(4, 0);   // bit_rate_scale: units of 64 bit/s
  w.u(4, 0);   // cpb_size_scale: units of 16 bits
  // The field holds the count less one: 1000000 bit/s is 15625 units, written as 15624. The floor
  // of 1 keeps a rate below 64 from wrapping round at the subtraction.
  w.ue(std::max<uint32_t>(rate / 64, 1) - 1);
  w.ue(std::max<uint32_t>(cpb / 16, 1) - 1);
  w.u(1, c.vbr ? 0 : 1);  // cbr_flag
  w.u(5, 23);
  w.u(5, 23);
  w.u(5, 23);
  w.u(5, 24);
}

// The SPS with the encode command's cropping (when asked) and VUI; the original when the SPS
// holds something this does not read again.
std::vector<uint8_t> rewrite_sps(const std::vector<uint8_t>& nal, const EncoderConfig& c) {
  if (nal.size() < 4) return nal;
  // The first byte is the unit's header. It stays out of the bit parsing and is put back unchanged
  // at the end.
  const std::vector<uint8_t> rbsp = unescape(nal.data() + 1, nal.size() - 1);
  BitReader r{rbsp};
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // seq_parameter_set_id
  static constexpr uint32_t HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  // Only these profiles carry the chroma format, bit depth and scaling fields here; reading them
  // for another profile would shift every later field.
  if (std::find(std::begin(HIGH), std::end(HIGH), profile) != std::end(HIGH)) {
    if (r.ue() == 3) r.u(1);
    r.ue();
    r.ue();
    r.u(1);
    if (r.u(1)) return nal;  // scaling matrices
  }
  r.ue();  // log2_max_frame_num_minus4
  const uint32_t poc = r.ue();
  if (poc == 0) r.ue();
  else if (poc == 1) return nal;
  r.ue();   // max_num_ref_frames
  r.u(1);   // gaps
  r.ue();   // width in macroblocks
  r.ue();   // height in map units
  if (!r.u(1)) r.u(1);  // frame_mbs_only, mb_adaptive
  r.u(1);   // direct_8x8_inference
  // Everything before this bit is copied unchanged. Whatever follows the cropping in the old SPS,
  // its VUI included, is not read and is replaced.
  const size_t crop_at = r.pos;
  const uint32_t own_crop = r.u(1);
  uint32_t own[4] = {};
  if (own_crop)
    for (uint32_t& o : own) o = r.ue();
  // One test covers all the reads above, and it has to come before anything is written from the
  // values.
  if (r.bad) return nal;

  BitWriter w;
  for (size_t i = 0; i < crop_at; ++i) w.u(1, (rbsp[i / 8] >> (7 - i % 8)) & 1);
  if (c.crop) {
    w.u(1, 1);
    w.ue(c.crop_left);
    w.ue(c.crop_right);
    w.ue(c.crop_top);
    w.ue(c.crop_bottom);
  } else {
    w.u(1, own_crop);
    if (own_crop)
      for (uint32_t o : own) w.ue(o);
  }
  // Each bit of vui_flags is a syntax flag, bit 0 being the VUI's presence. A clear bit also
  // leaves out the fields that depend on it, so the order and nesting here must follow the
  // standard's syntax exactly.
  const uint16_t f = c.vui_flags;
  auto on = [f](int b) { return (f >> b) & 1; };
  w.u(1, on(0));
  if (on(0)) {
    w.u(1, on(1));
    if (on(1)) {
      w.u(8, c.aspect_ratio_idc);
      if (c.aspect_ratio_idc == 255) {
        w.u(16, c.sar_width);
        w.u(16, c.sar_height);
      }
    }
    w.u(1, on(2));
    if (on(2)) w.u(1, on(3));
    w.u(1, on(4));
    if (on(4)) {
      w.u(3, c.video_format);
      w.u(1, on(5));
      w.u(1, on(6));
      if (on(6)) {
        w.u(8, c.colour_primaries);
        w.u(8, c.transfer_characteristics);
        w.u(8, c.matrix_coefficients);
      }
    }
    w.u(1, on(7));
    if (on(7)) {
      w.ue(c.chroma_loc_top);
      w.ue(c.chroma_loc_bottom);
    }
    w.u(1, on(8));
    if (on(8)) {
      // A tick is half a frame, hence the doubled rate: 30/1 is written as 1 and 60.
      w.u(32, c.fps_den);
      w.u(32, 2 * c.fps_num);
      w.u(1, on(9));
    }
    w.u(1, on(10));
    if (on(10)) write_hrd(w, c);
    w.u(1, on(11));
    if (on(11)) write_hrd(w, c);
    // This flag exists in the syntax only when at least one of the two HRD blocks was written.
    if (on(10) || on(11)) w.u(1, on(12));
    w.u(1, on(13));
    w.u(1, on(14));
    if (on(14)) {
      w.u(1, on(15));
      w.ue(c.max_bytes_per_pic_denom);
      w.ue(c.max_bits_per_mb_denom);
      w.ue(c.log2_max_mv_length_horizontal);
      w.ue(c.log2_max_mv_length_vertical);
      w.ue(c.num_reorder_frames);
      w.ue(c.max_dec_frame_buffering);
    }
  }
  w.trailing();
  std::vector<uint8_t> out{nal[0]};
  const std::vector<uint8_t> esc = escape(w.d);
  out.insert(out.end(), esc.begin(), esc.end());
  return out;
}

// A unit's payload without its start code.
std::vector<uint8_t> payload_of(const x264_nal_t& n) {
  // Takes start codes of either length: 00 00 01 67 skips three bytes, 00 00 00 01 67 four.
  // Leading zeros with no 1 after them are not a start code, so nothing is skipped then.
  const uint8_t* p = n.p_payload;
  size_t len = static_cast<size_t>(n.i_payload);
  size_t skip = 0;
  while (skip < len && p[skip] == 0) ++skip;
  if (skip < len && p[skip] == 1) ++skip;
  else skip = 0;
  return {p + skip, p + len};
}

void put_unit(std::vector<uint8_t>& au, const uint8_t* p, size_t n) {
  static constexpr uint8_t START[4] = {0, 0, 0, 1};
  au.insert(au.end(), START, START + 4);
  au.insert(au.end(), p, p + n);
}

}  // namespace

struct H264Encoder::Impl {
  // Null while closed; the other methods test this before they use the encoder.
  x264_t* h = nullptr;
  x264_param_t p{};
  EncoderConfig cfg;
  std::vector<uint8_t> sps, pps;
  int64_t in = 0;
  // Needed because B pictures make x264 return pictures in coding order, not in the order they
  // went in.
  std::map<int64_t, int64_t> tags;  // x264's pts -> the caller's tag

  // Builds one access unit from one x264 output picture. The NAL array belongs to the encoder, so
  // the bytes are copied out here, before the next call to it.
  void take(x264_nal_t* nals, int n, const x264_picture_t& out_pic, std::vector<Coded>* out) {
    Coded c;
    switch (out_pic.i_type) {
      case X264_TYPE_IDR: c.type = PIC_IDR; break;
      case X264_TYPE_I: c.type = PIC_I; break;
      case X264_TYPE_P: c.type = PIC_P; break;
      default: c.type = PIC_B; break;
    }
    const auto it = tags.find(out_pic.i_pts);
    if (it != tags.end()) {
      c.tag = it->second;
      tags.erase(it);
    }
    // The delimiter's primary_pic_type: 0 I, 1 I or P, 2 I, P or B.
    const uint8_t ppt = c.type <= PIC_I ? 0 : c.type == PIC_P ? 1 : 2;
    // The type sits in the top three bits with the stop bit after it: 0x10 for I, 0x30 for P, 0x50
    // for B.
    const uint8_t aud[2] = {0x09, static_cast<uint8_t>(ppt << 5 | 0x10)};
    put_unit(c.bytes, aud, 2);
    if (c.type <= PIC_I) {
      put_unit(c.bytes, sps.data(), sps.size());
      put_unit(c.bytes, pps.data(), pps.size());
    }
    for (int i = 0; i < n; ++i) {
      // Only slices pass, so the delimiter and parameter sets come solely from the units written
      // above.
      if (nals[i].i_type != NAL_SLICE && nals[i].i_type != NAL_SLICE_IDR) continue;
      const std::vector<uint8_t> u = payload_of(nals[i]);
      put_unit(c.bytes, u.data(), u.size());
    }
    out->push_back(std::move(c));
  }
};

H264Encoder::H264Encoder() : impl_(std::make_unique<Impl>()) {}
H264Encoder::~H264Encoder() { close(); }

bool H264Encoder::is_open() const { return impl_->h != nullptr; }
const EncoderConfig& H264Encoder::config() const { return impl_->cfg; }
int64_t H264Encoder::pictures_in() const { return impl_->in; }

// May be called on a closed encoder. Pictures still held inside x264 are dropped, so flush must
// come first if they are wanted.
void H264Encoder::close() {
  if (impl_->h) x264_encoder_close(impl_->h);
  impl_->h = nullptr;
  impl_->tags.clear();
}

bool H264Encoder::open(const EncoderConfig& cfg) {
  close();
  Impl& m = *impl_;
  m.cfg = cfg;
  m.in = 0;
  x264_param_t& p = m.p;
  if (x264_param_default_preset(&p, cfg.cheap ? "ultrafast" : "superfast", nullptr) < 0) return false;
  p.i_log_level = X264_LOG_NONE;
  // Deterministic: one thread, no slice or lookahead threads.
  p.i_threads = 1;
  p.b_sliced_threads = 0;
  p.i_lookahead_threads = 1;
  p.b_deterministic = 1;
  // 4:2:0 chroma has half the luma size each way, so the size is rounded down to even: 1279
  // becomes 1278.
  p.i_width = cfg.width & ~1;
  p.i_height = cfg.height & ~1;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = cfg.fps_num;
  p.i_fps_den = cfg.fps_den;
  // The time base is the inverse of the frame rate, so one pts step is one picture. This lets
  // encode use its picture counter as the pts.
  p.i_timebase_num = cfg.fps_den;
  p.i_timebase_den = cfg.fps_num;
  p.b_vfr_input = 0;
  // The GOP is ours: picture types are forced, x264 only lays out the B pictures.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1 << 29;
  p.i_scenecut_threshold = 0;
  p.b_open_gop = 0;
  // M is the distance between anchor pictures: M = 3 gives two B pictures between them, M = 1
  // none.
  p.i_bframe = std::clamp(cfg.M - 1, 0, 15);
  p.i_bframe_adaptive = X264_B_ADAPT_NONE;
  p.i_bframe_pyramid = cfg.M >= 4 ? X264_B_PYRAMID_NORMAL : X264_B_PYRAMID_NONE;
  p.rc.i_lookahead = 0;
  p.rc.b_mb_tree = 0;
  p.i_frame_reference = cfg.num_ref_frames > 0 ? cfg.num_ref_frames : 1;
  p.b_deblocking_filter = cfg.deblock;
  p.i_deblocking_filter_alphac0 = std::clamp(cfg.alpha, -6, 6);
  p.i_deblocking_filter_beta = std::clamp(cfg.beta, -6, 6);
  p.i_slice_count = 1;
  p.b_annexb = 1;
  // Delimiters and repeated headers are off because take writes both; turning them on here would
  // gain nothing, as it passes only slices.
  p.b_aud = 0;
  p.b_repeat_headers = 0;
  p.i_level_idc = cfg.level_idc > 0 ? cfg.level_idc : -1;
  p.analyse.b_psnr = 0;
  if (cfg.cavlc) {
    p.b_cabac = 0;
    p.analyse.b_transform_8x8 = 0;
    p.analyse.intra = X264_ANALYSE_I4x4;
    p.analyse.inter = X264_ANALYSE_I4x4;
    p.analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    p.analyse.b_weighted_bipred = 0;
  }
  p.analyse.b_ssim = 0;
  // Rate: the average with a ceiling; CBR has the ceiling at the average.
  const uint32_t peak = cfg.vbr && cfg.peak_bitrate > cfg.bitrate ? cfg.peak_bitrate : cfg.bitrate;
  p.rc.i_rc_method = X264_RC_ABR;
  // x264 counts in kbit/s: 4000000 becomes 4000. The floor of 1 keeps a rate below 1000 from
  // becoming 0.
  p.rc.i_bitrate = static_cast<int>(std::max<uint32_t>(cfg.bitrate / 1000, 1));
  p.rc.i_vbv_max_bitrate = static_cast<int>(std::max<uint32_t>(peak / 1000, 1));
  p.rc.i_vbv_buffer_size =
      static_cast<int>(std::max<uint32_t>((cfg.cpb_size ? cfg.cpb_size : peak) / 1000, 1));
  // Zero leaves the preset's own limit in place.
  if (cfg.qp_min > 0) p.rc.i_qp_min = cfg.qp_min;
  if (cfg.qp_max > 0) p.rc.i_qp_max = cfg.qp_max;
  m.h = x264_encoder_open(&p);
  if (!m.h) return false;
  x264_encoder_parameters(m.h, &p);
  x264_nal_t* nals = nullptr;
  int n = 0;
  // With repeated headers off, this is where the parameter sets are obtained; a failure closes the
  // encoder so that is_open reports false.
  if (x264_encoder_headers(m.h, &nals, &n) < 0) {
    close();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (nals[i].i_type == NAL_SPS) m.sps = payload_of(nals[i]);
    if (nals[i].i_type == NAL_PPS) m.pps = payload_of(nals[i]);
  }
  if (cfg.vui_set || cfg.crop) m.sps = rewrite_sps(m.sps, cfg);
  return true;
}

void H264Encoder::encode(const Yuv& pic, int64_t tag, std::vector<Coded>* out) {
  Impl& m = *impl_;
  if (!m.h) return;
  x264_picture_t in{}, got{};
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<uint8_t*>(pic.y());
  in.img.plane[1] = const_cast<uint8_t*>(pic.u());
  in.img.plane[2] = const_cast<uint8_t*>(pic.v());
  in.img.i_stride[0] = pic.w;
  in.img.i_stride[1] = in.img.i_stride[2] = pic.w / 2;
  const int64_t i = m.in++;
  const int N = std::max(m.cfg.N, 1);
  // With N = 15 and idr_interval = 2 the period is 30: pictures 0 and 30 are IDR, 15 and 45 are I,
  // and x264 chooses P or B for the rest.
  const int64_t idr_period = static_cast<int64_t>(N) * std::max(m.cfg.idr_interval, 1);
  in.i_type = i % idr_period == 0 ? X264_TYPE_IDR : i % N == 0 ? X264_TYPE_I : X264_TYPE_AUTO;
  in.i_pts = i;
  // Stored before the call, since x264 may return this same picture at once.
  m.tags[i] = tag;
  x264_nal_t* nals = nullptr;
  int n = 0;
  // Zero means x264 is holding the picture back, as it does while B pictures wait for their
  // anchor; out then gains nothing.
  if (x264_encoder_encode(m.h, &nals, &n, &in, &got) > 0) m.take(nals, n, got, out);
}

void H264Encoder::flush(std::vector<Coded>* out) {
  Impl& m = *impl_;
  if (!m.h) return;
  // A null picture asks x264 for what it still holds, one picture a call. An error ends the loop,
  // which might otherwise never see the count reach zero.
  while (x264_encoder_delayed_frames(m.h) > 0) {
    x264_picture_t got{};
    x264_nal_t* nals = nullptr;
    int n = 0;
    const int r = x264_encoder_encode(m.h, &nals, &n, nullptr, &got);
    if (r < 0) break;
    if (r > 0) m.take(nals, n, got, out);
  }
}

void H264Encoder::set_bitrate(uint32_t bitrate, uint32_t peak) {
  Impl& m = *impl_;
  if (!m.h || bitrate == 0) return;
  m.cfg.bitrate = bitrate;
  m.cfg.peak_bitrate = peak;
  const uint32_t top = m.cfg.vbr && peak > bitrate ? peak : bitrate;
  x264_param_t p;
  // Starts from the running encoder's settings so that only the rate fields change.
  x264_encoder_parameters(m.h, &p);
  p.rc.i_bitrate = static_cast<int>(std::max<uint32_t>(bitrate / 1000, 1));
  p.rc.i_vbv_max_bitrate = static_cast<int>(std::max<uint32_t>(top / 1000, 1));
  // One second at the new ceiling.
  p.rc.i_vbv_buffer_size = static_cast<int>(std::max<uint32_t>(top / 1000, 1));
  x264_encoder_reconfig(m.h, &p);
}

uint32_t pts90k(uint64_t n, uint32_t fps_num, uint32_t fps_den) {
  if (!fps_num) return 0;
  // Multiplies before dividing to keep the precision: picture 1 at 30000/1001 gives 3003. The
  // result keeps 30 bits, so it wraps after about 11930 seconds.
  return static_cast<uint32_t>((n * 90000ull * fps_den / fps_num) & 0x3fffffffu);
}

FrameSource::FrameSource(const EncoderConfig& cfg, uint32_t seed) : cfg_(cfg), scene_(seed) {
  enc_.open(cfg_);
}

FrameSource::~FrameSource() = default;

bool FrameSource::next(Frame* out) {
  // Feeds pictures until a coded one is ready, as one input may yield none. The list is cleared
  // only once every entry has been handed out.
  while (taken_ >= pending_.size()) {
    pending_.clear();
    taken_ = 0;
    if (!enc_.is_open()) return false;
    if (fed_ >= length_) {
      enc_.flush(&pending_);
      // Closing after the flush marks the end: the flushed pictures are still handed out, and the
      // call after the last finds the encoder closed and returns false.
      enc_.close();
      if (pending_.empty()) return false;
      break;
    }
    View v;
    v.out_w = cfg_.width;
    v.out_h = cfg_.height;
    scene_.render(fed_, v, settings_, &pic_);
    enc_.encode(pic_, static_cast<int64_t>(fed_), &pending_);
    ++fed_;
  }
  Coded& c = pending_[taken_++];
  out->bytes = std::move(c.bytes);
  out->type = c.type;
  // Counts from 1 in source order, while frames leave in coding order: with M = 3 the numbers
  // begin 1, 4, 2, 3.
  out->frame_num = static_cast<uint32_t>(c.tag + 1);
  out->pts = pts90k(static_cast<uint64_t>(c.tag), cfg_.fps_num, cfg_.fps_den);
  return true;
}

}  // namespace sim::video
