// The ISO demuxer's test rig, shared by its tests and its benchmark: a scripted stand-in for the
// player's demux task over decode buffer objects of the DSP interface, taking what the demuxer
// feeds as the decoders would.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "mw/avidemux.h"
#include "mw/format.h"
#include "mw/isodemux.h"
#include "mw/mw.h"
#include "mwrig.h"

namespace isorig {

struct Player {
  fmt_media_context_t ctx{};
  fmt_handle_t h{};
  mwrig::Stream s1{mw_impl_ids[MW_ROW_STREAM_FILE]}, s2{mw_impl_ids[MW_ROW_STREAM_FILE]};
  uint32_t v = 0, a = 0;
  std::vector<uint8_t> video;  // what the decoder took from the video ring (when kept)
  bool keep = true;
  uint64_t video_bytes = 0;
  uint32_t audio_frames = 0;
  std::vector<uint32_t> audio_nums;
  std::vector<uint8_t> audio;  // the audio frames taken, one after another (when kept)
  // The audio ring is left to the audio decode task (a playback with sound).
  bool audio_to_decoder = false;

  // The demuxer played through (the ISO one unless a test picks another) and the video ring's size.
  const fmt_ops_t* fmt = &fmt_isodemux;
  explicit Player(const fmt_ops_t* demuxer = &fmt_isodemux, uint32_t ring = 1u << 20)
      : fmt(demuxer) {
    v = iavobj_create(ring, 0x1000);
    a = iavobj_create(256u << 10, 0x400);
    old_v = iavobj_role_id(IAV_OBJ_H264_DEC);
    old_a = iavobj_role_id(IAV_OBJ_AUDIO_DEC);
    iavobj_set_obj_mode(IAV_OBJ_H264_DEC, v);
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, a);
    // Each audio frame in its own slot of the bits ring, as the decoder's set-up has it.
    old_unit = iavobj_hdr_get()->aud_dec_unit;
    iavobj_set_bits_unit(1, 4096);
  }
  uint32_t old_unit = 0;
  uint32_t old_v = 0, old_a = 0;
  ~Player() {
    if (h.instance) fmt->close(&h);
    iavobj_set_bits_unit(1, old_unit);
    iavobj_set_obj_mode(IAV_OBJ_H264_DEC, old_v);
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, old_a);
    iavobj_delete(v);
    iavobj_delete(a);
  }
  static iavobj_t* obj(uint32_t id) {
    return const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[id - 1]);
  }
  int32_t open(const std::u16string& name, bool with_audio = true) {
    ctx = fmt_media_context_t{};
    ctx.head.type = FMT_CTX_MOVIE;
    fmt_reset_media_context(&ctx, name.c_str());
    std::copy(name.begin(), name.end(), ctx.head.name);
    fmt_movie_info_t& m = ctx.movie;
    m.stream1 = s1.d;
    m.stream1_ctx = s1.ctx;
    m.stream2 = s2.d;
    m.stream2_ctx = s2.ctx;
    m.video_obj = v ? obj(v) : nullptr;
    m.audio_obj = with_audio && a ? obj(a) : nullptr;
    m.play_mode = 0;
    h = fmt_handle_t{FMT_CTX_MOVIE, &ctx, nullptr};
    return fmt->open(&h);
  }
  int32_t process(uint32_t op, uint32_t x = 0, uint32_t y = 0) {
    return fmt->process(&h, op, x, y);
  }
  // The decoder's side: takes everything written to the rings.
  void drain() {
    const iavobj_t* o = obj(v);
    for (int32_t n = iavobj_get_undecoded_size(v); n > 0; n = iavobj_get_undecoded_size(v)) {
      // The next byte to read (the buffer object's read pointer is its last byte read).
      const uint32_t at = iavobj_get_bits_buf_rp(v);
      const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(n), o->bits_lim + 1 - at);
      const auto* p = dram_at<uint8_t>(at);
      if (keep) video.insert(video.end(), p, p + take);
      video_bytes += take;
      iavobj_dsp_update_bits_rp(v, take);
    }
    while (!audio_to_decoder && iavobj_get_avail_desc_count(a) > 0 && audio_frames < 1000000) {
      const uint32_t d = iavobj_get_desc_buf_rp(a);
      if (d == IAVOBJ_NO_ADDR) break;
      const bits_info_t info = *dram_at<bits_info_t>(d);
      audio_nums.push_back(info.frame_num);
      if (keep && info.frame_num != 0xFFFFFFFF) {
        // The frame as the audio decoder reads it, wrapping at the ring's end.
        const iavobj_t* ao = obj(a);
        uint32_t at = info.start_addr;
        for (uint32_t k = bits_pic_size(info); k > 0; --k) {
          audio.push_back(*dram_at<uint8_t>(at));
          at = at == ao->bits_lim ? ao->bits_base : at + 1;
        }
      }
      ++audio_frames;
      iavobj_update_desc_buf_rp(a);
      iavobj_dsp_update_bits_rp(a, bits_pic_size(info));
    }
  }
  // Calls op until it feeds nothing more; the calls made.
  int play(uint32_t op, uint32_t per_call = 8, int max_calls = 20000) {
    int calls = 0;
    for (; calls < max_calls; ++calls) {
      const int32_t rc = process(op, per_call);
      drain();
      if (rc <= 0) break;
    }
    return calls;
  }
};

// ---- reading what was fed ----

// The NAL units of an Annex B stream (start codes of three or four bytes): type, payload offset
// and payload size without trailing zero bytes (the chunks' padding).
struct Nal {
  uint8_t type;
  size_t at, size;
};
inline std::vector<Nal> nals(const std::vector<uint8_t>& b) {
  std::vector<Nal> out;
  std::vector<size_t> starts;  // payload starts
  for (size_t i = 0; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
    while (end > starts[k] && b[end - 1] == 0) --end;
    if (end > starts[k])
      out.push_back({static_cast<uint8_t>(b[starts[k]] & 0x1F), starts[k], end - starts[k]});
  }
  return out;
}
// The payloads of the units, leaving out the given types.
inline std::vector<std::vector<uint8_t>> units(const std::vector<uint8_t>& b,
                                               std::initializer_list<uint8_t> drop) {
  std::vector<std::vector<uint8_t>> out;
  for (const Nal& n : nals(b))
    if (std::find(drop.begin(), drop.end(), n.type) == drop.end())
      out.emplace_back(b.begin() + static_cast<long>(n.at),
                       b.begin() + static_cast<long>(n.at + n.size));
  return out;
}
// The non-empty lines of a tool's output.
inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}
// The firmware's name of a file in the card's DCIM folder.
inline std::u16string name_of(const std::string& f) {
  std::u16string w = u"D:\\DCIM\\";
  for (char ch : f) w.push_back(static_cast<char16_t>(ch));
  return w;
}

// Writes bytes into a file on the card (on the card's task).
inline void put_file(const std::u16string& name, const std::vector<uint8_t>& b) {
  mwrig::Stream s(mw_impl_ids[MW_ROW_STREAM_FILE]);
  ASSERT_EQ(s.open(name.c_str(), u"w"), 0);
  for (size_t at = 0; at < b.size();) {
    const size_t n = std::min<size_t>(b.size() - at, 1 << 16);
    ASSERT_EQ(s.write(b, at, n), static_cast<int32_t>(n));
    at += n;
  }
  s.close();
}

}  // namespace isorig
