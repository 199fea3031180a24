// What the ISO format benchmarks share: the encoder's pictures and stand-in audio frames, the
// rings in the DSP's memory and the muxer rig's script over them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "host.h"
#include "isorig.h"
#include "kernel.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "sim/video.h"

namespace isorig {

// One GOP of the encoder's pictures at `w` x `h` (qp `qp`, else `bitrate` bits a second), in
// decode order.
inline void make_gop(Media& md, int w, int h, int qp, uint32_t bitrate = 200000) {
  sim::video::EncoderConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.fps_num = 30;
  cfg.fps_den = 1;
  cfg.N = 15;
  cfg.cheap = true;
  if (qp) cfg.qp_min = cfg.qp_max = qp;
  cfg.bitrate = qp ? 200000000 : bitrate;
  sim::video::FrameSource src(cfg);
  src.set_length(15);
  for (sim::video::FrameSource::Frame f; src.next(&f);)
    md.video.push_back({std::move(f.bytes), f.pts + 0x1000, f.type == sim::video::PIC_IDR, f.type});
}

// Audio frames the muxer takes as they are (it never looks inside).
inline void make_audio(Media& md, size_t frames) {
  md.audio_type = 255;
  md.audio.assign(frames, Bytes(400, 0x21));
}

struct Pools {
  void *vraw = nullptr, *araw = nullptr, *v = nullptr, *a = nullptr;
  static constexpr uint32_t VSIZE = 8u << 20, ASIZE = 256u << 10;
  bool ok() {
    return mw_mpl_get(MW_IAV_POOL, &v, &vraw, VSIZE) == 0 &&
           mw_mpl_get(MW_IAV_POOL, &a, &araw, ASIZE) == 0;
  }
  ~Pools() {
    if (vraw) mw_mpl_rel(MW_IAV_POOL, vraw);
    if (araw) mw_mpl_rel(MW_IAV_POOL, araw);
  }
};

// The script's lanes over the media, the video repeated to `frames` pictures.
inline void script(const Media& md, size_t frames, Pools& p) {
  sc = Script{};
  script_media(md);
  sc.video.total = frames;
  sc.video.cycle = static_cast<uint32_t>(md.video.size()) * 3000;
  sc.video.base = static_cast<uint8_t*>(p.v);
  sc.video.size = Pools::VSIZE;
  sc.audio.base = static_cast<uint8_t*>(p.a);
  sc.audio.size = Pools::ASIZE;
}

// One hour at 30 fps (small pictures, so that the tables, not the payload, are measured) with
// audio, muxed into an MP4 up to the end of its streams; the recorder is left open for the
// caller to close or to abandon. False when it did not get there.
inline constexpr size_t HOUR_FRAMES = 30 * 3600;
inline bool record_hour(Pools& p, Recorder& r, const char16_t* name, uint32_t type = FMT_ISO_MP4) {
  static Media hour;  // the script keeps pointers into it until the close
  if (hour.video.empty()) {
    make_gop(hour, 64, 48, 0);
    make_audio(hour, HOUR_FRAMES * 48000 / 30 / 1024 + 2);
  }
  script(hour, HOUR_FRAMES, p);
  Movie mv;
  mv.type = type;
  mv.frame_limit = static_cast<uint32_t>(HOUR_FRAMES);
  if (!r.setup(hour, mv, sc.video.base, Pools::VSIZE, sc.audio.base, Pools::ASIZE)) return false;
  return r.open(name, type) == 0 && r.run() == FMT_MUX_ENDED;
}

// A 4 GiB card image with a DCIM directory, the firmware booted on it with an "instant" card and
// the work run on its card task (at most two simulated hours), the card unmounted after; false
// when the board did not come up. `after` runs before the unmount (for the board's log).
// The board of the running `on_card`, for the card model's counts.
inline mwrig::Rig* card_rig = nullptr;

// Sectors the card of the running `on_card` has written so far.
inline uint64_t card_writes() {
  return card_rig ? card_rig->board().sd.card(0)->sectors_written() : 0;
}

inline bool on_card(const std::string& img, const std::function<void()>& work,
                    const std::function<void(mwrig::Rig&)>& after = {}) {
  mwrig::make_card(img, 4ull << 30, "-s 64");
  if (hosttest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(img) + " ::DCIM").rc != 0)
    return false;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return false;
  card_rig = &rig;
  rig.on_task(work, 7200 * sim::NS_PER_S);
  card_rig = nullptr;
  if (after) after(rig);
  rig.unmount();
  return true;
}

// The board's simulated time in milliseconds (on a board task).
inline uint32_t sim_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// The card's sector writes of a crop beside the size of the movie it kept (a copy at `kept`) and
// the writes of the close it is measured against: the carving writes the header's clusters and
// the file system's tables, not the kept payload.
inline void print_writes(uint64_t crop, const std::string& kept, uint64_t close) {
  std::printf(
      "  card writes: crop %llu sectors (%llu KB) for a movie of %llu KB kept; close %llu "
      "sectors\n",
      static_cast<unsigned long long>(crop), static_cast<unsigned long long>(crop / 2),
      static_cast<unsigned long long>(std::filesystem::file_size(kept) >> 10),
      static_cast<unsigned long long>(close));
}

// The card image without damage (else `who`'s line with fsck's words); false when damaged.
inline bool card_clean(const std::string& img, const char* who) {
  const std::string fsck = mwrig::fsck(img);
  if (!mwrig::damaged(fsck)) return true;
  std::fprintf(stderr, "%s: fsck.fat: %s\n", who, fsck.c_str());
  return false;
}

// The pictures a movie on the card declares (ffprobe's count of its video stream), the movie
// copied to `local` first; "?" when there is none.
inline std::string pictures_of(const std::string& img, const std::string& path,
                               const std::string& local) {
  hosttest::write_file(local, mwrig::mcopy(img, path));
  const std::string v =
      hosttest::run(
          "ffprobe -v quiet -select_streams v -show_entries stream=nb_frames -of csv=p=0 " + local)
          .out;
  return v.empty() ? "?" : v.substr(0, v.find('\n'));
}

}  // namespace isorig
