// Recording on the card for the ISO format tests: media made at test time (the DSP model's
// libx264 frames, ffmpeg's audio), a card image on a booted board, and one recording through the
// muxer rig, followed across splits.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "isorig.h"
#include "mwrig.h"
#include "sim/sd_card.h"
#include "sim/video.h"

namespace isorig {

using mwrig::MiB;

// ---- media made at test time ----

inline void must(const std::string& cmd) {
  const auto r = hosttest::run(cmd);
  ASSERT_EQ(r.rc, 0) << cmd << "\n" << r.out;
}

// Video of `frames` pictures from the DSP model's encoder at 30 fps: M - 1 B-frames (a pyramid for
// M = 4), an IDR picture every N, in decode order with their 90 kHz times.
inline void make_video(Media& md, const std::string&, uint32_t m, uint32_t n, uint32_t frames,
                       const std::string& size = "320x240") {
  sim::video::EncoderConfig cfg;
  cfg.width = std::stoi(size.substr(0, size.find('x')));
  cfg.height = std::stoi(size.substr(size.find('x') + 1));
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.M = static_cast<int>(m);
  cfg.N = static_cast<int>(n);
  cfg.idr_interval = 1;
  cfg.bitrate = static_cast<uint32_t>(cfg.width * cfg.height * 8);
  cfg.cheap = frames > 1000;  // the long runs only count frames and tables
  sim::video::FrameSource src(cfg);
  src.set_length(frames);
  for (sim::video::FrameSource::Frame f; src.next(&f);) {
    md.src_pts.push_back(f.pts);
    md.video.push_back({std::move(f.bytes), f.pts + 0x1000, f.type == sim::video::PIC_IDR, f.type});
  }
  ASSERT_EQ(md.video.size(), frames);
}

// AAC frames (ADTS headers stripped), IMA ADPCM blocks or PCM frames of ffmpeg's sine.
inline void make_audio(Media& md, const std::string& dir, uint32_t type, uint32_t frames) {
  md.audio_type = type;
  const double secs = (frames + 2) * double(md.spf) / md.rate;
  const std::string src =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(md.rate) +
      " -t " + std::to_string(secs) + " -ac " + std::to_string(md.channels);
  if (type == 255) {
    must(src + " -c:a aac -b:a 64k -f adts " + dir + "/a.aac");
    const Bytes s = hosttest::read_file(dir + "/a.aac");
    for (size_t i = 0; i + 7 <= s.size() && md.audio.size() < frames;) {
      const size_t len = (s[i + 3] & 3u) << 11 | s[i + 4] << 3 | s[i + 5] >> 5;
      const size_t hl = (s[i + 1] & 1) ? 7 : 9;
      md.audio.emplace_back(s.begin() + static_cast<long>(i + hl),
                            s.begin() + static_cast<long>(i + len));
      i += len;
    }
  } else {
    if (type == 17) md.spf = 1017;  // blocks of 512 bytes for a mono stream
    const uint32_t block = type == 17 ? 4 * md.channels + 4 * md.channels * (md.spf - 1) / 8
                                      : md.spf * md.channels * 2;
    must(src +
         (type == 17 ? " -c:a adpcm_ima_wav -block_size " + std::to_string(block)
                     : " -c:a pcm_s16le") +
         " -f wav " + dir + "/a.wav");
    const Bytes s = hosttest::read_file(dir + "/a.wav");
    size_t at = 12;
    while (at + 8 <= s.size() && std::memcmp(&s[at], "data", 4) != 0)
      at += 8 + (s[at + 4] | s[at + 5] << 8 | s[at + 6] << 16 | uint32_t(s[at + 7]) << 24);
    at += 8;
    for (; at + block <= s.size() && md.audio.size() < frames; at += block)
      md.audio.emplace_back(s.begin() + static_cast<long>(at),
                            s.begin() + static_cast<long>(at + block));
  }
  ASSERT_EQ(md.audio.size(), frames);
}

struct Outcome {
  std::vector<std::string> files;
  std::vector<int32_t> ends;  // what process returned last, per file
  int32_t open_rc = 0, close_rc = 0;
  uint32_t video = 0, audio = 0;  // samples in the last file
};

struct Card {
  hosttest::TempDir dir;
  std::string img;
  std::unique_ptr<mwrig::Rig> rig;
  explicit Card(uint64_t bytes = 512 * MiB, const std::string& mkfs = "-s 8") {
    img = dir.file("card.img");
    mwrig::make_card(img, bytes, mkfs);
    must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " ::DCIM");
    boot();
  }
  // Starts the board (again) on the image as it is.
  void boot() {
    rig.reset();
    CardSpec spec;
    spec.image = img;
    spec.speed = "instant";
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  // The file copied out of the image (after unmounting).
  std::string out(const std::string& name) {
    const std::string path = dir.file(name);
    hosttest::write_file(path, mwrig::mcopy(img, "DCIM/" + name));
    return path;
  }
};

// Records the media into one file (or several, following splits) on the card.
inline Outcome record(Card& card, const Media& md, const Movie& mv, const std::string& stem = "MOV",
                      const std::function<void()>& prep = {}) {
  Outcome o;
  sc = Script{};
  if (prep) prep();
  sc.video_bytes.reserve(md.video.size());
  for (const Frame& f : md.video) {
    sc.video_bytes.push_back(f.au);
    sc.video.pts.push_back(f.pts);
    sc.video.types.push_back(f.type);
  }
  sc.video.frames = &sc.video_bytes;
  sc.video.total = mv.repeat;
  sc.video.cycle = static_cast<uint32_t>(md.video.size()) * 3000;
  sc.audio.frames = &md.audio;
  for (size_t t = 0; t < md.text.size(); ++t) sc.text[t].frames = &md.text[t];
  EXPECT_TRUE(card.run([&] {
    void *vraw = nullptr, *vring = nullptr, *araw = nullptr, *aring = nullptr, *traw = nullptr,
         *tring = nullptr;
    const uint32_t vsize = mv.ring, asize = 256 * 1024, tsize = 64 * 1024;
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &vring, &vraw, vsize), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &aring, &araw, asize), 0);
    ASSERT_EQ(mw_mpl_get(MW_IAV_POOL, &tring, &traw, 2 * tsize), 0);
    sc.video.base = static_cast<uint8_t*>(vring);
    sc.video.size = vsize;
    sc.audio.base = static_cast<uint8_t*>(aring);
    sc.audio.size = asize;
    Recorder r;
    live = &r;
    ASSERT_TRUE(r.setup(md, mv, sc.video.base, vsize, sc.audio.base, asize));
    fmt_movie_info_t& mi = r.ctx.movie;
    mi.extra_count = static_cast<uint32_t>(md.text.size());
    for (size_t t = 0; t < md.text.size(); ++t) {
      Lane& l = sc.text[t];
      l.base = static_cast<uint8_t*>(tring) + t * tsize;
      l.size = tsize;
      mi.extra[t].type = 1;
      mi.extra[t].ring_base = dram_phys(l.base);
      mi.extra[t].ring_limit = dram_phys(l.base + tsize);
      mi.extra[t].period = md.text_period[t];
      mi.extra[t].start = 0;
    }
    const std::string ext = mv.type == FMT_ISO_MOV ? "MOV" : "MP4";
    for (int k = 1; k < 10; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%04d.%s", stem.c_str(), k, ext.c_str());
      std::u16string w = u"D:\\DCIM\\";
      for (const char* p = name; *p; ++p) w.push_back(static_cast<char16_t>(*p));
      o.open_rc = r.open(w.c_str(), mv.type);
      if (o.open_rc < 0) break;
      o.files.push_back(name);
      const int32_t end = r.run();
      o.ends.push_back(end);
      o.video = r.ctx.movie.video_frames;
      o.audio = r.ctx.movie.audio_frames;
      if (end == FMT_MUX_FRAME_SPLIT || end == FMT_MUX_SIZE_SPLIT) {
        // The next file starts where this one stopped: the audio too.
        r.ctx.movie.video_last_pts = r.ctx.movie.audio_last_pts = FMT_NO_TIME;
        o.close_rc = r.close(mv.type);
        continue;
      }
      if (sc.before_close) sc.before_close();
      o.close_rc = r.close(mv.type);
      break;
    }
    live = nullptr;
    mw_mpl_rel(MW_IAV_POOL, traw);
    mw_mpl_rel(MW_IAV_POOL, vraw);
    mw_mpl_rel(MW_IAV_POOL, araw);
  }));
  card.rig->unmount();
  if (o.close_rc != 0 || o.open_rc != 0) {
    const std::string& t = card.rig->board().log_tap();
    std::printf("%s\n", t.substr(t.size() > 3000 ? t.size() - 3000 : 0).c_str());
  }
  return o;
}

}  // namespace isorig
