// The photo rig, shared by the EXIF tests and benchmark: pictures made by the DSP model's JPEG
// coder, laid into a still buffer object's bits area as the DSP leaves them, and a scripted
// stand-in for the mux manager's still-picture descriptors over them; an image context set up as
// the photo pipe sets it, and a decode buffer object the demuxer feeds.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "jpeg_matrix.h"
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mwrig.h"

namespace exifrig {

using Bytes = std::vector<uint8_t>;

// The quantisation matrix the photo pipe sends (luma, then chroma).
inline const uint8_t* matrix() {
  static uint8_t qm[128];
  for (int i = 0; i < 128; ++i) qm[i] = static_cast<uint8_t>(3 + (i * 5) % 23);
  return qm;
}

// A w x h picture of the DSP model's coder: smooth shading with seeded detail, so that sizes are
// those of a real scene.
inline Bytes dsp_jpeg(unsigned w, unsigned h, uint32_t seed, unsigned detail = 24) {
  return jpeg_with_matrix(w, h, JCS_YCbCr, matrix(), [&](unsigned y, uint8_t* row) {
    uint32_t s = seed * 2654435761u + y * 40503u;
    for (unsigned x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const unsigned n = detail ? (s >> 16) % detail : 0;
      row[3 * x] = static_cast<uint8_t>(16 + (x * 200 / std::max(w, 1u) + n) % 220);
      row[3 * x + 1] =
          static_cast<uint8_t>(128 + static_cast<int>((y * 64 / std::max(h, 1u)) - 32));
      row[3 * x + 2] = static_cast<uint8_t>(100 + (seed * 37 + x / 8) % 56);
    }
  });
}

// The queued still pictures of one call: type 5 the main picture, 6 a thumbnail or screen-nail.
struct Pic {
  Bytes bytes;
  uint8_t type;
};

struct Still {
  uint32_t obj = 0;
  iavobj_t* o = nullptr;
  uint8_t* base = nullptr;
  uint32_t size = 0, wp = 0;
  std::vector<bits_info_t> queued;
  size_t taken = 0;
  bool eos = false;
  int done_calls = 0;

  explicit Still(uint32_t bits = 4u << 20) {
    obj = iavobj_create(bits, 0x400);
    o = obj ? const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[obj - 1]) : nullptr;
    if (o) {
      base = dram_at<uint8_t>(o->bits_base);
      size = o->bits_len;
    }
  }
  ~Still() {
    if (obj) iavobj_delete(obj);
  }
  // Lays the pictures one after another (wrapping at the end of the area, as the DSP does).
  void queue(const std::vector<Pic>& pics) {
    queued.clear();
    taken = 0;
    for (const Pic& p : pics) {
      const uint32_t at = wp;
      const size_t first = std::min<size_t>(p.bytes.size(), size - at);
      std::memcpy(base + at, p.bytes.data(), first);
      if (first < p.bytes.size()) std::memcpy(base, p.bytes.data() + first, p.bytes.size() - first);
      wp = static_cast<uint32_t>((at + p.bytes.size() + 31) / 32 * 32 % size);
      queued.push_back({0, 0, dram_phys(base + at),
                        bits_size_flags(static_cast<uint32_t>(p.bytes.size()), p.type)});
    }
  }
};
inline Still* still = nullptr;

inline int32_t copy_image_desc(fmt_media_context_t*, uint32_t n, bits_info_t* out) {
  if (!still) return 0x81;
  if (still->eos) {
    *out = {0, 0, 0, bits_size_flags(BITS_PIC_EOS, 0)};
    return 0;
  }
  if (n == 0 || still->taken + n - 1 >= still->queued.size()) return 2;
  *out = still->queued[still->taken + n - 1];
  return 0;
}
inline int32_t image_desc_count(fmt_media_context_t*) {
  return still ? static_cast<int32_t>(still->eos ? 1 : still->queued.size() - still->taken) : 0;
}
inline int32_t image_desc_done(fmt_media_context_t*) {
  if (still) ++still->done_calls;
  return 0;
}
inline constexpr fmt_exif_mmgr_ops_t MMGR{copy_image_desc, image_desc_count, image_desc_done};

// The capture values a still of the 3A layer would carry.
inline fmt_exif_capture_info_t capture_values() {
  fmt_exif_capture_info_t c{};
  c.exposure_time[0] = 1, c.exposure_time[1] = 60;
  c.fnumber[0] = 28, c.fnumber[1] = 10;
  c.shutter_speed[0] = 5907, c.shutter_speed[1] = 1000;
  c.aperture[0] = 2970, c.aperture[1] = 1000;
  c.exposure_bias[0] = 0, c.exposure_bias[1] = 3;
  c.max_aperture[0] = 2970, c.max_aperture[1] = 1000;
  c.subject_distance[0] = 0, c.subject_distance[1] = 1;
  c.focal_length[0] = 38, c.focal_length[1] = 10;
  c.digital_zoom[0] = 1, c.digital_zoom[1] = 1;
  c.exposure_index[0] = 200, c.exposure_index[1] = 1;
  c.exposure_program = 2;
  c.metering_mode = 2;
  c.light_source = 0;
  c.color_space = 1;
  c.sensing_method = 2;
  c.white_balance = 0;
  c.focal_length_35mm = 28;
  c.flash = 16;
  c.iso = 200;
  c.iso_speed = 200;
  c.file_source = 3;
  c.scene_type = 1;
  std::memcpy(c.flashpix_version, "0100", 4);
  c.valid = 1;
  return c;
}

// The photo pipe's image context and the file stream it writes through.
struct Photo {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  mwrig::Stream s{mw_impl_ids[MW_ROW_STREAM_FILE]};

  // Opens the muxer on the file with the picture's sizes; `screen` turns three-JPEG mode on.
  int32_t open(const std::u16string& name, uint32_t w, uint32_t h_, bool screen, const Still& st,
               bool with_capture = true) {
    ctx = fmt_media_context_t{};
    ctx.head.type = FMT_CTX_IMAGE;
    fmt_reset_media_context(&ctx, name.c_str());
    std::copy(name.begin(), name.end(), ctx.head.name);
    fmt_image_info_t& im = ctx.image;
    im.stream1 = s.d;
    im.stream1_ctx = s.ctx;
    im.width = w;
    im.height = h_;
    im.screen_nail = screen ? 1 : 0;
    im.still_obj = st.o;
    if (with_capture) fmt_exif_data(&ctx)->capture = capture_values();
    fmt_exifmux_set_mmgr(&MMGR);
    if (s.open(name.c_str(), u"w") != 0) return -100;
    h = fmt_handle_t{FMT_CTX_IMAGE, &ctx, nullptr};
    return fmt_exifmux.open(&h);
  }
  int32_t process(uint32_t mode) { return fmt_exifmux.process(&h, mode, 0, 0); }
  int32_t close() {
    const int32_t rc = fmt_exifmux.close(&h);
    s.close();
    return rc;
  }
};

// One tag record for the muxer's `set`.
inline int32_t set_tag(uint16_t tag, uint32_t count, uintptr_t value,
                       uint32_t param = FMT_EXIF_SET_TAG) {
  const fmt_exif_tag_set_t r{tag, count, value};
  return fmt_exifmux.set(0, param, reinterpret_cast<uintptr_t>(&r));
}

// The demuxer's side: a decode buffer object and an image context of the file.
struct Viewer {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  mwrig::Stream s{mw_impl_ids[MW_ROW_STREAM_FILE]};
  uint32_t obj = 0;
  iavobj_t* o = nullptr;

  uint32_t old = 0;
  // The JPEG decoder's object for the time being.
  explicit Viewer(uint32_t bits = 3u << 20) {
    obj = iavobj_create(bits, 0x100);
    o = obj ? const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[obj - 1]) : nullptr;
    old = iavobj_role_id(IAV_OBJ_JPEG_DEC);
    iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, obj);
  }
  ~Viewer() {
    if (h.instance) fmt_exifdemux.close(&h);
    iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, old);
    if (obj) iavobj_delete(obj);
  }
  int32_t open(const std::u16string& name) {
    ctx = fmt_media_context_t{};
    ctx.head.type = FMT_CTX_IMAGE;
    fmt_reset_media_context(&ctx, name.c_str());
    std::copy(name.begin(), name.end(), ctx.head.name);
    ctx.head.file_size = mw_get_file_size(name.c_str());
    ctx.image.stream1 = s.d;
    ctx.image.stream1_ctx = s.ctx;
    ctx.image.still_obj = o;
    h = fmt_handle_t{FMT_CTX_IMAGE, &ctx, nullptr};
    return fmt_exifdemux.open(&h);
  }
  int32_t process(uint32_t mode) { return fmt_exifdemux.process(&h, mode, 0, 0); }
  int32_t close() {
    const int32_t rc = fmt_exifdemux.close(&h);
    return rc;
  }
  // What the last feed put into the ring: `n` bytes before the write position's padding.
  Bytes fed(uint32_t at, uint32_t n) const {
    Bytes b(n);
    const uint8_t* p = dram_at<uint8_t>(at);
    if (p) std::memcpy(b.data(), p, n);
    return b;
  }
  uint32_t wp() const { return iavobj_get_bits_buf_wp(obj); }
};

}  // namespace exifrig
