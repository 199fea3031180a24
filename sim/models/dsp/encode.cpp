// The DSP model's H.264 encoder: streams, the worker thread, FIFOs and descriptors, the
// statistics blocks, the pictures in the DSP's buffer, fades and the cheap modes; the JPEG
// captures and the OSD insert and blend areas.
#include "encode.h"
#include "stats.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "arch/dram.h"
#include "cavlc_mode.h"
#include "jpeg_matrix.h"
#include "sim/cpu.h"
#include "sim/dsp_io.h"
#include "sim/log.h"
#include "sim/raw.h"
#include "sim/video.h"

namespace sim::dsp {

namespace {

constexpr uint32_t NONE = 0xdeadbeefu;
constexpr uint32_t STAT_BLOCK = 0xa00;
static_assert(STAT_BLOCK == STAT_BLOCK_BYTES, "the FIFO holds whole statistics blocks");
constexpr uint32_t FULL_FADE = 256;

int even(int v, int min) { return std::max(v & ~1, min); }

uint16_t cmd16(const Cmd& c, uint32_t off) { return static_cast<uint16_t>(c[off] | c[off + 1] << 8); }
uint32_t cmd32(const Cmd& c, uint32_t off) {
  return c[off] | c[off + 1] << 8 | c[off + 2] << 16 | static_cast<uint32_t>(c[off + 3]) << 24;
}

// Picture types of the descriptors the photo recorder reads: 5 a main picture, 6 a thumbnail.
constexpr uint8_t JPEG_MAIN = 5, JPEG_THUMB = 6;

// The JPEG encode set-up's chroma_format that asks for 4:2:2 sampling; any other codes 4:2:0.
constexpr uint8_t CHROMA_422 = 1;

// A 4:2:0 picture coded with the matrix's tables, its chroma sampled as the set-up asks.
std::vector<uint8_t> jpeg_of(const video::Yuv& p, const std::array<uint8_t, 128>& qm,
                             uint8_t chroma_format = 0) {
  const auto w = static_cast<unsigned>(p.w);
  return jpeg_with_matrix(w, static_cast<unsigned>(p.h), JCS_YCbCr, qm.data(),
                          [&](unsigned y, uint8_t* row) {
                            for (unsigned x = 0; x < w; ++x) {
                              row[size_t(x) * 3] = p.y()[y * w + x];
                              row[size_t(x) * 3 + 1] = p.u()[(y / 2) * (w / 2) + x / 2];
                              row[size_t(x) * 3 + 2] = p.v()[(y / 2) * (w / 2) + x / 2];
                            }
                          },
                          chroma_format == CHROMA_422);
}

// One overlay as it lay in memory at the frame a picture was taken: luma, interleaved 4:2:0
// chroma and alpha (255 shows the overlay alone, 0 leaves the picture), at (x, y) of the picture.
// An insert has no alpha: it replaces what it covers.
struct Overlay {
  int x = 0, y = 0, w = 0, h = 0;
  std::vector<uint8_t> Y, UV, A, AUV;  // w x h, w x h/2 (U V pairs), w x h, (w/2) x (h/2) or none
};
using Overlays = std::vector<Overlay>;

// The planes of one OSD area as a command names them (DSP addresses; 0: none).
struct OsdArea {
  bool on = false;
  uint16_t w = 0, pitch = 0, h = 0, x = 0, y = 0;
  uint32_t y_addr = 0, uv_addr = 0, alpha_addr = 0, alpha_uv_addr = 0;
};

bool in_dram(uint32_t a, uint64_t len) { return a != 0 && uint64_t{a} + len <= DRAM_SIZE; }

// Whether every plane of the area lies in memory; why not, for the trace.
std::string check_area(const OsdArea& a, bool alpha, const char* name) {
  if (!a.on) return {};
  const uint64_t rows = a.h, pitch = std::max<uint16_t>(a.pitch, a.w);
  const bool ok = a.w >= 2 && a.h >= 2 && in_dram(a.y_addr, pitch * rows) &&
                  in_dram(a.uv_addr, pitch * (rows / 2)) && (!alpha || in_dram(a.alpha_addr, pitch * rows)) &&
                  (!a.alpha_uv_addr || in_dram(a.alpha_uv_addr, pitch / 2 * (rows / 2)));
  return ok ? std::string{} : std::string(name) + " has no usable planes: left out";
}

// Copies the area's planes out of memory now: the firmware may draw the next stamp into them
// while the picture is being encoded.
void snapshot(const OsdArea& a, bool alpha, Overlays* out) {
  if (!a.on) return;
  Overlay o;
  o.x = a.x & ~1;
  o.y = a.y & ~1;
  o.w = a.w & ~1;
  o.h = a.h & ~1;
  const int pitch = std::max<int>(a.pitch, a.w);
  const auto rows = [&](uint32_t addr, int width, int n, int stride, std::vector<uint8_t>* v) {
    v->resize(static_cast<size_t>(width) * n);
    const uint8_t* src = dsp_mem(addr, static_cast<uint32_t>(stride * n));
    for (int r = 0; r < n; ++r) std::memcpy(v->data() + size_t(r) * width, src + size_t(r) * stride, size_t(width));
  };
  rows(a.y_addr, o.w, o.h, pitch, &o.Y);
  rows(a.uv_addr, o.w, o.h / 2, pitch, &o.UV);
  if (alpha) {
    rows(a.alpha_addr, o.w, o.h, pitch, &o.A);
    if (a.alpha_uv_addr) rows(a.alpha_uv_addr, o.w / 2, o.h / 2, pitch / 2, &o.AUV);
  }
  out->push_back(std::move(o));
}

uint8_t mix(uint8_t over, uint8_t under, uint8_t a) {
  return static_cast<uint8_t>((over * a + under * (255 - a) + 127) / 255);
}

// The overlays burnt into a picture, in order, cut at its edges.
void composite(video::Yuv* p, const Overlays& ovs) {
  for (const Overlay& o : ovs) {
    const bool opaque = o.A.empty();
    for (int r = 0; r < o.h; ++r) {
      const int py = o.y + r;
      if (py >= p->h) break;
      for (int c = 0; c < o.w && o.x + c < p->w; ++c) {
        const size_t i = size_t(r) * o.w + c;
        uint8_t& d = p->y()[size_t(py) * p->w + o.x + c];
        d = opaque ? o.Y[i] : mix(o.Y[i], d, o.A[i]);
      }
    }
    const int cw = p->w / 2;
    for (int r = 0; r < o.h / 2; ++r) {
      const int py = o.y / 2 + r;
      if (py >= p->h / 2) break;
      for (int c = 0; c < o.w / 2 && o.x / 2 + c < cw; ++c) {
        const size_t pi = size_t(py) * cw + o.x / 2 + c;
        const uint8_t u = o.UV[size_t(r) * o.w + 2 * c], v = o.UV[size_t(r) * o.w + 2 * c + 1];
        if (opaque) {
          p->u()[pi] = u;
          p->v()[pi] = v;
          continue;
        }
        // Without a chroma alpha plane, each chroma sample takes the alpha of its first luma.
        const uint8_t a = o.AUV.empty() ? o.A[size_t(2 * r) * o.w + 2 * c] : o.AUV[size_t(r) * (o.w / 2) + c];
        p->u()[pi] = mix(u, p->u()[pi], a);
        p->v()[pi] = mix(v, p->v()[pi], a);
      }
    }
  }
}

// Scales a picture to w x h, each output sample the mean of the source samples it covers
// (nearest when enlarging).
void scale(const video::Yuv& src, int w, int h, video::Yuv* out) {
  out->resize(w, h);
  const auto plane = [](const uint8_t* s, int sw, int sh, uint8_t* d, int dw, int dh) {
    for (int y = 0; y < dh; ++y) {
      const int y0 = y * sh / dh, y1 = std::max(y0 + 1, (y + 1) * sh / dh);
      for (int x = 0; x < dw; ++x) {
        const int x0 = x * sw / dw, x1 = std::max(x0 + 1, (x + 1) * sw / dw);
        uint32_t sum = 0;
        for (int j = y0; j < y1; ++j)
          for (int i = x0; i < x1; ++i) sum += s[size_t(j) * sw + i];
        const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
        d[size_t(y) * dw + x] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  };
  plane(src.y(), src.w, src.h, out->y(), w, h);
  plane(src.u(), src.w / 2, src.h / 2, out->u(), w / 2, h / 2);
  plane(src.v(), src.w / 2, src.h / 2, out->v(), w / 2, h / 2);
}

// A 4:2:0 picture in memory as the DSP keeps its own: a luma plane and an interleaved chroma
// plane, each with its pitch. Raw sensor data (no chroma plane) is not processed.
std::string read_picture(uint32_t y_addr, uint32_t uv_addr, uint32_t pitch, uint32_t uv_pitch, int w, int h,
                         video::Yuv* out) {
  w &= ~1;
  h &= ~1;
  if (w < 16 || h < 16) return "no input picture size";
  if (!uv_addr) return "raw input pictures are not processed: only 4:2:0 pictures";
  pitch = std::max<uint32_t>(pitch, static_cast<uint32_t>(w));
  uv_pitch = std::max<uint32_t>(uv_pitch, static_cast<uint32_t>(w));
  if (!in_dram(y_addr, uint64_t{pitch} * h) || !in_dram(uv_addr, uint64_t{uv_pitch} * (h / 2)))
    return "the input picture is not in memory";
  out->resize(w, h);
  const uint8_t* y = dsp_mem(y_addr, pitch * static_cast<uint32_t>(h));
  const uint8_t* uv = dsp_mem(uv_addr, uv_pitch * static_cast<uint32_t>(h / 2));
  for (int r = 0; r < h; ++r) std::memcpy(out->y() + size_t(r) * w, y + size_t(r) * pitch, size_t(w));
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      out->u()[size_t(r) * (w / 2) + c] = uv[size_t(r) * uv_pitch + 2 * c];
      out->v()[size_t(r) * (w / 2) + c] = uv[size_t(r) * uv_pitch + 2 * c + 1];
    }
  return {};
}

}  // namespace

struct EncodeEngine::Impl {
  struct Stream {
    bool active = false;
    uint32_t channel = 0, stream = 0;
    uint32_t fifo = 0;  // key of its FIFO writer
    video::EncoderConfig ecfg;
    video::H264Encoder enc;
    video::Scene scene;
    video::View view;
    video::View shot;  // the view of the frame in flight: `view` through the capture window
    video::Yuv pic;
    uint64_t captured = 0;  // input frames seen since the start (dropping counts them)
    int64_t next_tag = 0;   // pictures given to the encoder, display order
    std::map<int64_t, uint32_t> pts_of;
    uint32_t pts0 = 0, ticks_num = 0, ticks_den = 1;  // for replayed pictures
    // The preprocessing's input rate (frames a second = in_num / in_den) and the share of a
    // picture the input frames so far left over, in units of 1 / (16 * ticks_den * in_num).
    uint32_t in_num = 1, in_den = 1;
    uint64_t share = 0;
    uint32_t duration = 0;                            // pictures; 0: until stopped
    // Replay: the first IDR period, then the same pictures again. `replays` holds the pictures
    // of the frame in flight as places in `kept` with their tags, so that no picture is copied
    // before its bytes go into the FIFO.
    bool replay = false, recorded = false;
    uint64_t period = 0;
    std::vector<video::Coded> kept;
    uint64_t replayed = 0;
    struct Replay {
      size_t at;
      int64_t tag;
    };
    std::vector<Replay> replays;
    // The worker's output for the frame in flight.
    std::vector<video::Coded> out;
    bool has_picture = false;  // the worker rendered a picture for the DSP buffer
    uint64_t rendered = 0;     // the engine's number of the picture in `pic`
    Overlays overlays;         // read at the frame the picture in flight was taken
    std::unique_ptr<CavlcMode> cavlc;  // CAVLC recording: header and pjpeg rings
    // Coded a frame after it was taken: the first stream's picture goes into the DSP buffer, the
    // ARM's functions may work on it during that frame, and what memory then holds is coded.
    // The other streams wait as long, so that the streams sharing a FIFO stay together.
    bool from_memory = false;
    struct Tagged {
      video::Yuv pic;
      int64_t tag = 0;
    };
    std::vector<Tagged> fresh;     // rendered by the worker, not yet in the buffer
    std::vector<Tagged> held;      // waiting their frame outside the buffer
    std::vector<Tagged> due;       // coded at the worker's next job, in their order
    std::vector<video::Yuv> spare;  // pictures' memory to render into again
    bool shown = false;            // a picture lies in the buffer for the ARM
    uint32_t shown_y = 0, shown_uv = 0;
    int shown_w = 0, shown_h = 0;
    int64_t shown_tag = 0;
    uint32_t job_renders = 0;  // pictures the worker renders at its next job
    // Stopped while pictures were on their way: no more are taken, and the stream ends once the
    // ones taken have had their frame and are coded.
    bool stopping = false;
  };

  DspProduction production = DspProduction::Full;
  CaptureWindow window;

  // `base` through the capture window: as it stands while the window is the one the input
  // started with, else the starting window's picture at the base's scale (the read-out's sizes
  // divided by `div`) cropped to the window's part of it.
  video::View zoomed(const video::View& base, int div) const {
    const CaptureWindow& c = window;
    const auto span = [](uint32_t a, uint32_t b) {
      return b > a ? static_cast<int>(b - a + 1) : 0;
    };
    const int w = span(c.xs, c.xe), h = span(c.ys, c.ye);
    const int w0 = span(c.start_xs, c.start_xe), h0 = span(c.start_ys, c.start_ye);
    const bool started =
        c.xs == c.start_xs && c.ys == c.start_ys && c.xe == c.start_xe && c.ye == c.start_ye;
    // A window past the read-out (the modes whose window runs to its end) is not a zoom's.
    if (started || !w || !h || !w0 || !h0 || c.xe >= c.readout_w || c.ye >= c.readout_h)
      return base;
    video::View v = base;
    v.cap_w = even(w0 / div, 16);
    v.cap_h = even(h0 / div, 16);
    const double k = static_cast<double>(v.cap_w) / w0;  // picture pixels a read-out pixel
    v.center_x = v.cap_w / 2.0 + (c.xs + w / 2.0 - c.readout_w / 2.0) * k;
    v.center_y = v.cap_h / 2.0 + (c.ys + h / 2.0 - c.readout_h / 2.0) * k;
    v.zoom = (base.zoom > 1e-3 ? base.zoom : 1.0) * w0 / w;
    return v;
  }
  int size_div() const { return production == DspProduction::Small ? 4 : 1; }
  video::Scene live_scene;  // the live view drawn for an output while nothing encodes
  uint32_t dsp_buf = 0, dsp_buf_size = 0;

  // The still capture run of 0x4001: pictures still to take, their sizes and the JPEG FIFOs.
  struct Still {
    bool active = false;
    uint32_t remaining = 0;
    // The command's vsync_skip: frames passed over after each picture of a run of several.
    uint8_t skip = 0, waiting = 0;
    uint16_t vidcap_w = 0, vidcap_h = 0, main_w = 0, main_h = 0, preview_w = 0, preview_h = 0,
             thumb_w = 0, thumb_h = 0;
    uint32_t zoom_x = 0;
    std::array<uint8_t, 128> qm{};
    uint8_t chroma_format = 0;
    std::unique_ptr<FifoWriter> fifo;
    video::Scene scene;
    // 0x4002: the picture read from memory when the command came; empty: the sensor's.
    video::Yuv source;
    // What the run gives (the command's output_select): the raw picture, the YUV pictures
    // (encode, preview, thumbnail) and the JPEG pictures; a picture from memory asked with no
    // screen-nail and no thumbnail size is coded as the main picture alone, any other without a
    // screen-nail size as the main picture and its thumbnail.
    bool raw_out = true, yuv_out = true, jpeg_out = true, main_only = false;
    // The raw picture alone (output_select 1): the sensor's samples as read out, no coding.
    bool raw_only = false;
  } still;
  // Raw pictures written; they start at two places in turn, so that each new one is seen at an
  // address of its own.
  uint32_t raw_total = 0;
  uint32_t still_sets = 0;  // picture sets the still runs laid into the upper half
  std::vector<uint16_t> raw;

  // Motion JPEG (0x4006): a JPEG of the encode picture at every frame (M of every N frames
  // when framerate control is set) until the duration is reached or 0x4005 ends it.
  struct Mjpeg {
    bool active = false;
    uint32_t remaining = 0;  // pictures; 0: until stopped
    uint32_t M = 0, N = 0, seen = 0, taken = 0;
    video::View view;
    video::Scene scene;
    std::unique_ptr<FifoWriter> fifo;
  } mjpeg;
  // The encode operation mode the messages report: 1 VIDEO_MODE, 3 MJPEG_MODE, 5 RJPEG_MODE.
  // A JPEG mode stays after its run has ended, so that its end is reported in that mode (a
  // Motion JPEG run's for one message, then VIDEO_MODE).
  uint8_t op_mode = 1;

  // JPEG beside H.264 in the video FIFO: 0x4008 a JPEG per frame while enabled, 0x400a one
  // main picture with its thumbnail. `aux_scene` renders them as the stream sees the scene.
  bool mjpeg_with_h264 = false, jpeg_with_h264 = false;
  video::Scene aux_scene;
  // Running counts of the JPEG pictures and thumbnails written, one per descriptor: still,
  // Motion JPEG and beside H.264 alike. A still run with no H.264 stream going starts them again
  // from 0, as the firmware starts its copies again with such a run.
  uint32_t jpeg_total = 0, thumb_total = 0;

  // Interval capture (0x4014): while on, the H.264 streams take only the frames asked for.
  struct Interval {
    bool on = false;
    uint32_t left = 0;      // frames still to take
    uint32_t settling = 0;  // frames reported busy while leaving
    // Left while its streams still run to their end: they take no more frames, which would
    // come between the interval pictures with the time they were taken.
    bool done = false;
  } interval;
  // The overlays the commands set: the OSD blend of each target (a stream's key, or
  // STILL_TARGET + the still picture it is for) and the OSD insert for H.264 and for JPEG.
  static constexpr uint32_t STILL_TARGET = 0x100;
  std::map<uint32_t, std::array<OsdArea, 3>> blends;
  OsdArea insert_h264, insert_jpeg;

  Overlays overlays_of(uint32_t target, const OsdArea* insert) const {
    Overlays o;
    if (insert) snapshot(*insert, false, &o);
    const auto it = blends.find(target);
    if (it != blends.end())
      for (const OsdArea& a : it->second) snapshot(a, true, &o);
    return o;
  }

  std::map<uint32_t, Stream> streams;  // by channel * 4 + stream
  std::map<uint32_t, std::unique_ptr<FifoWriter>> fifos;  // by bits base
  uint32_t total = 0;
  uint64_t written = 0, lost = 0;
  uint32_t pending_factor = 0;
  // Statistics FIFO.
  uint32_t stat_next = 0, stat_base = 0, stat_limit = 0;
  // The statistics' own look at the scene: the same seed, so the same pixels as the pictures.
  video::Scene stat_scene;
  video::Scene::Linear stat_px;
  // What this frame's block is measured from; what the last block measured, and the block: a
  // frame whose scene, sensor settings and layout did not move takes it again with its own frame
  // numbers.
  StatInput stat_now, stat_last;
  bool stat_kept = false;
  std::array<uint8_t, STAT_BLOCK> stat_block{};
  // Fade.
  uint32_t fade_cmds_seen = 0;
  uint8_t fade_kind = 0;  // 1 in, 2 out
  uint32_t fade_from = FULL_FADE, fade_to = FULL_FADE, fade_len = 0, fade_pos = 0;
  uint32_t fade_gain = FULL_FADE;
  uint32_t buf_slot = 0;
  // What each of the two buffer slots holds: the stream, picture number and sizes last copied
  // there. Replay renders no more pictures, so from then on both slots already hold the last one.
  struct SlotHolds {
    const void* stream = nullptr;
    uint64_t rendered = 0;
    int w = 0, h = 0, pw = 0, ph = 0;
    bool operator==(const SlotHolds&) const = default;
  };
  std::array<SlotHolds, 2> slot_holds{};
  uint64_t renders = 0;  // pictures rendered by the worker, for `Stream::rendered`

  // The worker.
  std::thread worker;
  std::mutex mu;
  // One waiter on each side: the worker for a job, the frame handler for its end.
  std::condition_variable job_cv, done_cv;
  bool job = false, done = true, quit = false;
  std::vector<Stream*> job_streams;
  video::ImageSettings job_settings;
  // The scene as the frame saw it: the worker renders behind the board's clock.
  video::SceneMoment job_moment;

  // The worker starts with the first picture: a board that never encodes has no thread.
  ~Impl() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> l(mu);
      quit = true;
    }
    job_cv.notify_one();
    worker.join();
  }

  void run() {
    for (;;) {
      std::unique_lock<std::mutex> l(mu);
      job_cv.wait(l, [this] { return job || quit; });
      if (quit) return;
      l.unlock();
      for (Stream* s : job_streams) encode_one(*s);
      l.lock();
      job = false;
      done = true;
      done_cv.notify_one();
    }
  }

  void wait() {
    std::unique_lock<std::mutex> l(mu);
    done_cv.wait(l, [this] { return done; });
  }

  // The pictures due are coded first: they are older than the ones rendered now.
  void memory_job(Stream& s) {
    for (Stream::Tagged& t : s.due) {
      s.enc.encode(t.pic, t.tag, &s.out);
      s.spare.push_back(std::move(t.pic));
    }
    s.due.clear();
    for (; s.job_renders; --s.job_renders) {
      Stream::Tagged t;
      if (!s.spare.empty()) {
        t.pic = std::move(s.spare.back());
        s.spare.pop_back();
      }
      s.scene.render(job_moment, s.shot, job_settings, &t.pic);
      composite(&t.pic, s.overlays);
      s.rendered = ++renders;
      t.tag = s.next_tag++;
      s.fresh.push_back(std::move(t));
    }
  }

  // The picture the ARM had in the buffer, as memory holds it now.
  void take_shown(Stream& s) {
    if (!s.shown) return;
    s.shown = false;
    Stream::Tagged t;
    if (!s.spare.empty()) {
      t.pic = std::move(s.spare.back());
      s.spare.pop_back();
    }
    const std::string why = read_picture(s.shown_y, s.shown_uv, static_cast<uint32_t>(s.shown_w),
                                         static_cast<uint32_t>(s.shown_w), s.shown_w, s.shown_h, &t.pic);
    if (!why.empty()) {
      board_log("dsp: the encode picture in memory is lost: %s", why.c_str());
      return;
    }
    t.tag = s.shown_tag;
    s.due.push_back(std::move(t));
  }

  // The pictures that waited their frame become due, in their order (the held ones are older
  // than the one in the buffer).
  void take_waiting(Stream& s) {
    for (Stream::Tagged& t : s.held) s.due.push_back(std::move(t));
    s.held.clear();
    take_shown(s);
  }

  // A stream not in the buffer: its new pictures wait a frame too.
  void hold_fresh(Stream& s) {
    take_waiting(s);
    for (Stream::Tagged& t : s.fresh) s.held.push_back(std::move(t));
    s.fresh.clear();
  }

  // What of a stream coded from memory is not coded yet, in its order.
  void drain_memory(Stream& s) {
    take_waiting(s);
    for (Stream::Tagged& t : s.fresh) s.due.push_back(std::move(t));
    s.fresh.clear();
    memory_job(s);
  }

  static bool in_flight(const Stream& s) {
    return s.shown || !s.fresh.empty() || !s.held.empty() || !s.due.empty();
  }

  void clear_memory(Stream& s) {
    s.fresh.clear();
    s.held.clear();
    s.due.clear();
    s.shown = false;
    s.job_renders = 0;
    s.stopping = false;
  }

  void encode_one(Stream& s) {
    if (s.from_memory) {
      memory_job(s);
      return;
    }
    s.scene.render(job_moment, s.shot, job_settings, &s.pic);
    composite(&s.pic, s.overlays);
    s.has_picture = true;
    s.rendered = ++renders;
    const int64_t tag = s.next_tag++;
    s.enc.encode(s.pic, tag, &s.out);
    if (s.replay && static_cast<uint64_t>(s.next_tag) == s.period) {
      // The first IDR period is complete: its last pictures come out now, then it is replayed.
      s.enc.flush(&s.out);
      s.enc.close();
      s.recorded = true;
    }
  }

  FifoWriter* fifo_of(const Stream& s) {
    const auto it = fifos.find(s.fifo);
    return it == fifos.end() ? nullptr : it->second.get();
  }

  // One picture into the stream's FIFO, under the tag `tag` (its frame number and time).
  void write(Stream& s, const video::Coded& c, int64_t tag) {
    FifoWriter* f = fifo_of(s);
    if (!f) return;
    if (c.bytes.size() >= f->capacity()) {
      // A picture larger than the whole FIFO would overwrite memory around it: it is lost.
      board_log("dsp: a picture of %zu bytes does not fit a bits FIFO of %u bytes", c.bytes.size(),
                f->capacity());
      ++lost;
      return;
    }
    uint32_t pts;
    const auto it = s.pts_of.find(tag);
    if (it != s.pts_of.end()) {
      pts = it->second;
      s.pts_of.erase(it);
    } else {
      pts = static_cast<uint32_t>(s.pts0 +
                                  static_cast<uint64_t>(tag) * 90000 * s.ticks_den / s.ticks_num);
    }
    uint32_t frame_num = static_cast<uint32_t>(tag + 1) & 0x7fffffffu;
    if (s.stream == 1) frame_num |= 0x80000000u;
    if (s.cavlc) {
      std::string why;
      if (!s.cavlc->write(c, *f, frame_num, pts & 0x3fffffffu, &why)) {
        board_log("dsp: CAVLC picture not handed over: %s", why.c_str());
        ++lost;
        return;
      }
    } else {
      f->write_frame(c.bytes, frame_num, pts & 0x3fffffffu, c.type);
    }
    ++total;
    ++written;
  }

  void commit_stream(Stream& s) {
    for (video::Coded& c : s.out) {
      write(s, c, c.tag);
      // Replay keeps the pictures of the first IDR period (the last of them come out with the
      // flush that ends it), and only those.
      if (s.replay && static_cast<uint64_t>(c.tag) < s.period) s.kept.push_back(std::move(c));
    }
    s.out.clear();
    for (const Stream::Replay& r : s.replays) write(s, s.kept[r.at], r.tag);
    s.replays.clear();
  }

  void end_stream(Stream& s) {
    if (!s.active) return;
    s.stopping = false;
    if (s.from_memory && s.enc.is_open()) drain_memory(s);
    if (s.enc.is_open()) {
      s.enc.flush(&s.out);
      s.enc.close();
    }
    commit_stream(s);
    s.active = false;
    // One end of stream per FIFO, when its last stream ends.
    const bool others = std::any_of(streams.begin(), streams.end(), [&](const auto& kv) {
      return kv.second.active && kv.second.fifo == s.fifo;
    });
    if (!others)
      if (FifoWriter* f = fifo_of(s)) f->write_eos(0);
  }

  bool any_active() const {
    for (const auto& [k, s] : streams)
      if (s.active) return true;
    return false;
  }

  // The pictures of the first stream into the DSP's buffer: encode picture as Y and
  // interleaved UV, and the preview picture sampled from it.
  void picture_to_buffer(const Stream& s, const CmdConfig& cfg, EncodeReport* r) {
    r->enc_y = r->enc_uv = r->prev_y = r->prev_uv = NONE;
    r->enc_pitch = r->prev_pitch = 0;
    if (!dsp_buf || !s.has_picture) return;
    put_in_buffer(s.pic, &s, s.rendered, cfg, r);
  }

  // A stream coded from memory: the picture shown at the last frame is taken back to be coded,
  // the newest rendered picture goes into the buffer (those before it are coded as they are).
  void memory_to_buffer(Stream& s, const CmdConfig& cfg, EncodeReport* r) {
    r->enc_y = r->enc_uv = r->prev_y = r->prev_uv = NONE;
    r->enc_pitch = r->prev_pitch = 0;
    take_waiting(s);
    if (s.fresh.empty()) return;
    for (size_t i = 0; i + 1 < s.fresh.size(); ++i) s.held.push_back(std::move(s.fresh[i]));
    Stream::Tagged& last = s.fresh.back();
    if (dsp_buf && put_in_buffer(last.pic, nullptr, 0, cfg, r)) {
      s.shown = true;
      s.shown_y = r->enc_y;
      s.shown_uv = r->enc_uv;
      s.shown_w = last.pic.w;
      s.shown_h = last.pic.h;
      s.shown_tag = last.tag;
      s.spare.push_back(std::move(last.pic));
    } else {
      s.held.push_back(std::move(last));
    }
    s.fresh.clear();
  }

  // `owner` null: the picture is copied whatever the slot held (the ARM may have changed it).
  bool put_in_buffer(const video::Yuv& p, const void* owner, uint64_t rendered, const CmdConfig& cfg,
                     EncodeReport* r) {
    const int pw = even(cfg.preproc().preview_w, 0), ph = even(cfg.preproc().preview_h, 0);
    const uint32_t enc_bytes = static_cast<uint32_t>(p.w * p.h * 3 / 2);
    const uint32_t prev_bytes = static_cast<uint32_t>(pw * ph * 3 / 2);
    const uint32_t slot = (enc_bytes + prev_bytes + 0xfff) & ~0xfffu;
    if (2ull * slot > dsp_buf_size) return false;
    buf_slot ^= 1;
    const uint32_t at = dsp_buf + buf_slot * slot;
    const SlotHolds holds = owner ? SlotHolds{owner, rendered, p.w, p.h, pw, ph} : SlotHolds{};
    const bool again = owner && slot_holds[buf_slot] == holds;
    slot_holds[buf_slot] = holds;
    r->enc_y = at;
    r->enc_uv = at + static_cast<uint32_t>(p.w * p.h);
    r->enc_pitch = static_cast<uint32_t>(p.w);
    if (pw > 0 && ph > 0) {
      r->prev_y = at + enc_bytes;
      r->prev_uv = at + enc_bytes + static_cast<uint32_t>(pw * ph);
      r->prev_pitch = static_cast<uint32_t>(pw);
      r->prev_h = static_cast<uint32_t>(ph);
    }
    if (again) return true;  // the slot holds this very picture already
    uint8_t* y = dsp_mem(at, enc_bytes);
    std::memcpy(y, p.y(), static_cast<size_t>(p.w) * p.h);
    uint8_t* uv = y + p.w * p.h;
    for (int i = 0; i < (p.w / 2) * (p.h / 2); ++i) {
      uv[2 * i] = p.u()[i];
      uv[2 * i + 1] = p.v()[i];
    }
    if (pw <= 0 || ph <= 0) return true;
    uint8_t* py = dsp_mem(at + enc_bytes, prev_bytes);
    uint8_t* puv = py + pw * ph;
    // Nearest samples; the columns looked up once a picture (a division per pixel made the
    // scaler 7 % of a recording's board time).
    std::vector<int>& col = preview_cols;
    col.resize(static_cast<size_t>(pw));
    for (int i = 0; i < pw; ++i) col[i] = i * p.w / pw;
    for (int j = 0; j < ph; ++j) {
      const uint8_t* src = p.y() + (j * p.h / ph) * p.w;
      uint8_t* dst = py + j * pw;
      for (int i = 0; i < pw; ++i) dst[i] = src[col[i]];
    }
    for (int i = 0; i < pw / 2; ++i) col[i] = i * (p.w / 2) / (pw / 2);
    for (int j = 0; j < ph / 2; ++j) {
      const int row = (j * (p.h / 2) / (ph / 2)) * (p.w / 2);
      const uint8_t* u = p.u() + row;
      const uint8_t* v = p.v() + row;
      uint8_t* dst = puv + j * pw;
      for (int i = 0; i < pw / 2; ++i) {
        dst[2 * i] = u[col[i]];
        dst[2 * i + 1] = v[col[i]];
      }
    }
    return true;
  }

  std::vector<int> preview_cols;  // put_in_buffer's source column of each preview column

  // The black level per channel R, G, B (12-bit samples).
  std::array<int, 3> black{};

  // The image settings the DSP holds now, for the frame the sensor is taking.
  video::ImageSettings settings_of(const CmdConfig& cfg) const {
    video::ImageSettings st;
    const video::SensorFrame sf = video::sensor_frame();
    st.exposure = sf.exposure;
    st.pedestal = sf.pedestal;
    st.black = black;
    const ImageConfig& im = cfg.image();
    const NoDelayParams& nd = cfg.no_delay();
    if ((cfg.no_delay_mask() & 4) && nd.reads && nd.r_gain && nd.g_even_row_gain && nd.b_gain) {
      st.gain = {nd.r_gain, (nd.g_even_row_gain + nd.g_odd_row_gain) / 2, nd.b_gain};
    } else if (im.gains_set && im.r_gain && im.g_even_gain && im.b_gain) {
      st.gain = {im.r_gain, (im.g_even_gain + im.g_odd_gain) / 2, im.b_gain};
    }
    if (im.yuv_matrix_set) {
      std::copy(std::begin(im.yuv_matrix), std::end(im.yuv_matrix), st.matrix.begin());
      std::copy(std::begin(im.yuv_offset), std::end(im.yuv_offset), st.offset.begin());
    }
    if (im.vignette_on) {
      st.vignette = true;
      st.vig_tile_w = (im.vignette_tile_size & 2) ? 128 : 64;
      st.vig_tile_h = (im.vignette_tile_size & 1) ? 128 : 64;
      for (int c = 0; c < 4; ++c)
        std::copy(std::begin(im.vignette[c]), std::end(im.vignette[c]), st.vig[c].begin());
    }
    if (im.rgb_matrix_set) {
      std::copy(std::begin(im.rgb_matrix), std::end(im.rgb_matrix), st.rgb_coef.begin());
      st.rgb_matrix = st.rgb_coef != std::array<int16_t, 9>{1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
    }
    if (im.tone_set) {
      st.tone = true;
      for (int c = 0; c < 3; ++c) std::copy(std::begin(im.tone[c]), std::end(im.tone[c]), st.tone_curve[c].begin());
    }
    st.fade = fade_gain;
    // The defects show in the factory's light (a lens cap, a flat field); the correction hides
    // those its map marks.
    if (video::scene_dark() || video::scene_flat()) {
      st.defects = true;
      if (im.bad_pixel_map && im.bad_pixel_pitch) {
        const uint32_t rows = im.bad_pixel_h;
        const uint8_t* map = dsp_mem(im.bad_pixel_map, im.bad_pixel_pitch * rows);
        // The defects of the capture picture the pictures are drawn from.
        const PreprocConfig& pp = cfg.preproc();
        const int w = even(pp.vidcap_w ? pp.vidcap_w : 1920, 16);
        const int h = even(pp.vidcap_h ? pp.vidcap_h : 1080, 16);
        for (const video::Defect& d : video::sensor_defects(video::readout_mode(w), w, h))
          if (d.y < rows && d.x / 8u < im.bad_pixel_pitch &&
              (map[d.y * im.bad_pixel_pitch + d.x / 8] >> (d.x % 8) & 1))
            st.corrected.push_back(uint32_t{d.x} | uint32_t{d.y} << 16);
      }
    }
    return st;
  }

  // Writes one picture into the DSP buffer at `at` as a Y plane then interleaved UV, pitch = width.
  static uint32_t yuv_to(uint32_t at, const video::Yuv& p) {
    const uint32_t bytes = static_cast<uint32_t>(p.w * p.h * 3 / 2);
    uint8_t* y = dsp_mem(at, bytes);
    std::memcpy(y, p.y(), static_cast<size_t>(p.w) * p.h);
    uint8_t* uv = y + p.w * p.h;
    for (int i = 0; i < (p.w / 2) * (p.h / 2); ++i) {
      uv[2 * i] = p.u()[i];
      uv[2 * i + 1] = p.v()[i];
    }
    return (bytes + 0xfff) & ~0xfffu;
  }

  // The bad-pixel correction of the raw samples: each pixel marked in the map is replaced by the
  // mean of its same-colour neighbours (two pixels away) that are not marked themselves, and
  // keeps bit 15 as the mark of a corrected pixel.
  static void correct_raw(std::vector<uint16_t>& px, int w, int h, const ImageConfig& im) {
    if (!im.bad_pixel_map || !im.bad_pixel_pitch) return;
    const int rows = std::min<int>(h, static_cast<int>(im.bad_pixel_h ? im.bad_pixel_h : h));
    const int cols = std::min<int>(w, static_cast<int>(im.bad_pixel_pitch * 8));
    const uint8_t* map = dsp_mem(im.bad_pixel_map, im.bad_pixel_pitch * static_cast<uint32_t>(rows));
    const auto marked = [&](int x, int y) {
      return x >= 0 && y >= 0 && x < cols && y < rows &&
             (map[static_cast<size_t>(y) * im.bad_pixel_pitch + x / 8] >> (x % 8) & 1);
    };
    std::vector<uint16_t> out = px;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        if (!marked(x, y)) continue;
        uint32_t sum = 0, n = 0;
        for (int dy = -2; dy <= 2; dy += 2)
          for (int dx = -2; dx <= 2; dx += 2) {
            const int nx = x + dx, ny = y + dy;
            if ((dx || dy) && nx >= 0 && ny >= 0 && nx < w && ny < h && !marked(nx, ny)) {
              sum += px[static_cast<size_t>(ny) * w + nx] & 0xfff;
              ++n;
            }
          }
        const uint32_t v = n ? (sum + n / 2) / n : px[static_cast<size_t>(y) * w + x] & 0xfff;
        out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(0x8000 | v);
      }
    px.swap(out);
  }

  // A raw picture of the run: the sensor's samples of the frame in 16-bit words, rows of
  // (2 x width) bytes rounded up to 32, in the upper half of the DSP buffer.
  void raw_picture(uint64_t frame_no, const ImageConfig& im, EncodeReport* r) {
    Still& s = still;
    r->raw_addr = r->enc_y = r->enc_uv = r->prev_y = r->prev_uv = r->thumb_y = r->thumb_uv = NONE;
    const int w = s.main_w, h = s.main_h;
    const uint32_t pitch = (2u * static_cast<uint32_t>(w) + 31) & ~31u;
    const uint32_t bytes = (pitch * static_cast<uint32_t>(h) + 0xfff) & ~0xfffu;
    constexpr uint32_t SECOND_SLOT = 0x1000;
    if (!dsp_buf || bytes + SECOND_SLOT > dsp_buf_size / 2) {
      board_log("dsp: a raw picture of %dx%d does not fit the DSP buffer", w, h);
      ++lost;
      return;
    }
    const video::SensorFrame sf = video::sensor_frame();
    video::RawSpec spec{w, h, sf.bayer, sf.exposure, sf.pedestal};
    video::raw_frame(s.scene, video::scene_moment(frame_no), spec, &raw);
    correct_raw(raw, w, h, im);
    const uint32_t at = dsp_buf + dsp_buf_size / 2 + (raw_total & 1 ? SECOND_SLOT : 0);
    slot_holds = {};
    uint8_t* out = dsp_mem(at, pitch * static_cast<uint32_t>(h));
    for (int y = 0; y < h; ++y) {
      uint8_t* row = out + static_cast<size_t>(y) * pitch;
      std::memset(row, 0, pitch);
      for (int x = 0; x < w; ++x) {
        const uint16_t v = raw[static_cast<size_t>(y) * w + x];
        row[2 * x] = static_cast<uint8_t>(v);
        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      }
    }
    r->raw_addr = at;
    r->raw_w = static_cast<uint32_t>(w);
    r->raw_h = static_cast<uint32_t>(h);
    r->raw_pitch = pitch;
    ++raw_total;
  }

  // One picture of the capture run: the scene at the frame, coded as main picture, screen-nail
  // and thumbnail (in that order in the FIFO), the pictures left in the upper half of the DSP
  // buffer for the ARM to read back.
  void still_picture(uint64_t frame_no, uint32_t pts, const video::ImageSettings& st, EncodeReport* r) {
    Still& s = still;
    video::View v;
    v.cap_w = s.vidcap_w;
    v.cap_h = s.vidcap_h;
    if (s.zoom_x > 0x10000) v.zoom = s.zoom_x / 65536.0;
    video::Yuv main, prev, thumb;
    // The main picture is taken once; the smaller ones are scaled from it before its overlays
    // go in (the screen-nail has overlays of its own).
    v.out_w = even(s.main_w, 16);
    v.out_h = even(s.main_h, 16);
    if (s.source.w) scale(s.source, v.out_w, v.out_h, &main);
    else s.scene.render(frame_no, v, st, &main, static_cast<int64_t>(frame_no));
    scale(main, even(s.preview_w ? s.preview_w : s.main_w / 4, 16), even(s.preview_h ? s.preview_h : s.main_h / 4, 16), &prev);
    scale(main, even(s.thumb_w ? s.thumb_w : 160, 16), even(s.thumb_h ? s.thumb_h : 120, 16), &thumb);
    composite(&main, overlays_of(STILL_TARGET + 1, nullptr));
    composite(&prev, overlays_of(STILL_TARGET + 2, nullptr));
    const uint32_t num = static_cast<uint32_t>(frame_no) & 0x7fffffffu;
    const uint32_t ts = pts & 0x3fffffffu;
    if (s.fifo && s.jpeg_out) {
      // The screen-nail is coded only when the command gives its size: the main picture and its
      // thumbnail otherwise, twice the pictures in the counts.
      const bool screen_nail = !s.main_only && s.preview_w && s.preview_h;
      const std::vector<uint8_t> a = jpeg_of(main, s.qm, s.chroma_format);
      std::vector<uint8_t> b, c;
      if (screen_nail) b = jpeg_of(prev, s.qm);
      if (!s.main_only) c = jpeg_of(thumb, s.qm);
      const uint64_t need = uint64_t{a.size()} + b.size() + c.size();
      if (need >= s.fifo->capacity()) {
        board_log("dsp: a still of %llu bytes does not fit a JPEG FIFO of %u bytes",
                  static_cast<unsigned long long>(need), s.fifo->capacity());
        ++lost;
      } else {
        s.fifo->write_frame(a, num, ts, JPEG_MAIN);
        ++jpeg_total;
        // The screen-nail and the thumbnail: one count per descriptor.
        if (screen_nail) {
          s.fifo->write_frame(b, num, ts, JPEG_THUMB);
          ++thumb_total;
        }
        if (!s.main_only) {
          s.fifo->write_frame(c, num, ts, JPEG_THUMB);
          ++thumb_total;
        }
      }
    }
    // Raw (the main picture as captured), encode, preview and thumbnail pictures.
    r->raw_addr = r->enc_y = r->enc_uv = r->prev_y = r->prev_uv = r->thumb_y = r->thumb_uv = NONE;
    const uint64_t total = 2ull * ((uint64_t(main.w) * main.h * 3 / 2 + 0xfff) & ~0xfffull) +
                           ((uint64_t(prev.w) * prev.h * 3 / 2 + 0xfff) & ~0xfffull) +
                           ((uint64_t(thumb.w) * thumb.h * 3 / 2 + 0xfff) & ~0xfffull);
    if (!dsp_buf || total > dsp_buf_size / 2) return;
    // Pictures of a run alternate between the two quarters of the upper half where they fit, so
    // that each picture of a burst is told apart from the one before by its addresses.
    const bool second = (still_sets++ & 1) && total <= dsp_buf_size / 4;
    uint32_t at = dsp_buf + dsp_buf_size / 2 + (second ? dsp_buf_size / 4 : 0);
    slot_holds = {};  // the upper half may reach into the encode pictures' slots
    r->raw_addr = at;
    r->raw_w = static_cast<uint32_t>(main.w);
    r->raw_h = static_cast<uint32_t>(main.h);
    r->raw_pitch = static_cast<uint32_t>(main.w);
    at += yuv_to(at, main);
    r->enc_y = at;
    r->enc_uv = at + static_cast<uint32_t>(main.w * main.h);
    r->enc_pitch = static_cast<uint32_t>(main.w);
    at += yuv_to(at, main);
    r->prev_y = at;
    r->prev_uv = at + static_cast<uint32_t>(prev.w * prev.h);
    r->prev_pitch = static_cast<uint32_t>(prev.w);
    r->prev_h = static_cast<uint32_t>(prev.h);
    at += yuv_to(at, prev);
    r->thumb_y = at;
    r->thumb_uv = at + static_cast<uint32_t>(thumb.w * thumb.h);
    r->thumb_pitch = static_cast<uint32_t>(thumb.w);
    yuv_to(at, thumb);
    if (!s.raw_out) r->raw_addr = NONE;
    if (!s.yuv_out) r->enc_y = r->enc_uv = r->prev_y = r->prev_uv = r->thumb_y = r->thumb_uv = NONE;
  }

  // 0x4009 sets the inserts, 0x4013 one target's blend areas; a blend with no area enabled
  // switches that target's blending off. Areas whose planes are not in memory are left out.
  std::string osd_command(const Cmd& c) {
    std::string note;
    const auto add = [&note](const std::string& why) {
      if (!why.empty()) note += (note.empty() ? "" : "; ") + why;
    };
    if ((cmd_code(c) & 0xffffff) == 0x4009) {
      const bool on = cmd32(c, 4) != 0;
      const auto ins = [&](uint32_t o, OsdArea* a, const char* name) {
        *a = OsdArea{on, cmd16(c, o + 8), cmd16(c, o + 10), cmd16(c, o + 12), 0, cmd16(c, o + 14),
                     cmd32(c, o) & DSP_ADDR_MASK, cmd32(c, o + 4) & DSP_ADDR_MASK, 0, 0};
        const std::string why = check_area(*a, false, name);
        if (!why.empty()) a->on = false;
        add(why);
      };
      ins(8, &insert_h264, "the H.264 insert");
      ins(24, &insert_jpeg, "the JPEG insert");
      return note;
    }
    const uint32_t target = c[7] ? STILL_TARGET + c[7] : CmdConfig::stream_key(c[4], c[5]);
    std::array<OsdArea, 3> areas;
    areas[0] = OsdArea{c[6] != 0, cmd16(c, 24), cmd16(c, 26), cmd16(c, 28), cmd16(c, 30), cmd16(c, 32),
                       cmd32(c, 8) & DSP_ADDR_MASK, cmd32(c, 12) & DSP_ADDR_MASK,
                       cmd32(c, 16) & DSP_ADDR_MASK, cmd32(c, 20) & DSP_ADDR_MASK};
    for (int i = 1; i < 3; ++i) {
      const uint32_t o = i == 1 ? 36 : 60;
      areas[size_t(i)] = OsdArea{c[o] != 0, cmd16(c, o + 2), cmd16(c, o + 4), cmd16(c, o + 6),
                                 cmd16(c, o + 8), cmd16(c, o + 10), cmd32(c, o + 12) & DSP_ADDR_MASK,
                                 cmd32(c, o + 16) & DSP_ADDR_MASK, cmd32(c, o + 20) & DSP_ADDR_MASK, 0};
    }
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      static const char* const names[] = {"blend area 1", "blend area 2", "blend area 3"};
      const std::string why = check_area(areas[size_t(i)], true, names[i]);
      if (!why.empty()) areas[size_t(i)].on = false;
      add(why);
      any = any || areas[size_t(i)].on;
    }
    if (any) blends[target] = areas;
    else blends.erase(target);
    return note;
  }

  std::string mjpeg_start(const Cmd& c, const CmdConfig& cfg) {
    Mjpeg& mj = mjpeg;
    const JpegEncodeConfig& j = cfg.jpeg_encode();
    if (!j.set || !j.bits_fifo_base || !j.info_fifo_base) return "no JPEG set-up: nothing captured";
    still_end();
    mjpeg_end();
    const PreprocConfig& pp = cfg.preproc();
    const int ew = pp.encode_w ? pp.encode_w : pp.main_w ? pp.main_w : 640;
    const int eh = pp.encode_h ? pp.encode_h : pp.main_h ? pp.main_h : 480;
    mj.view = video::View{};
    mj.view.cap_w = even(pp.vidcap_w ? pp.vidcap_w : ew, 16);
    mj.view.cap_h = even(pp.vidcap_h ? pp.vidcap_h : eh, 16);
    mj.view.out_w = even(ew, 16);
    mj.view.out_h = even(eh, 16);
    mj.view.zoom = pp.zoom_factor_x ? pp.zoom_factor_x / 65536.0 : 1.0;
    // The "next" words are always 0: each capture starts at the beginning of the FIFOs.
    mj.fifo = std::make_unique<FifoWriter>(j.bits_fifo_base, j.bits_fifo_limit, j.info_fifo_base, j.info_fifo_limit);
    const uint32_t duration = cmd32(c, 16);
    mj.remaining = duration == 0xffffffffu ? 0 : duration;
    mj.M = c[20];
    mj.N = c[21];
    mj.seen = mj.taken = 0;
    mj.active = true;
    op_mode = 3;
    return {};
  }

  void mjpeg_end() {
    if (!mjpeg.active) return;
    mjpeg.active = false;
    if (mjpeg.fifo) mjpeg.fifo->write_eos(0);
  }

  // One Motion JPEG frame: the picture when the frame rate control takes it.
  void mjpeg_frame(uint64_t frame_no, uint32_t pts, const video::ImageSettings& st, const CmdConfig& cfg) {
    Mjpeg& mj = mjpeg;
    const uint32_t k = mj.seen++;
    if (mj.M && mj.N && k % mj.N >= mj.M) return;
    video::Yuv pic;
    mj.scene.render(frame_no, mj.view, st, &pic, static_cast<int64_t>(frame_no));
    composite(&pic, overlays_of(CmdConfig::stream_key(0, 0), &insert_jpeg));
    const std::vector<uint8_t> a = jpeg_of(pic, cfg.jpeg_encode().quant_matrix);
    if (a.size() >= mj.fifo->capacity()) {
      board_log("dsp: a JPEG of %zu bytes does not fit a JPEG FIFO of %u bytes", a.size(), mj.fifo->capacity());
      ++lost;
    } else {
      mj.fifo->write_frame(a, static_cast<uint32_t>(frame_no) & 0x7fffffffu, pts & 0x3fffffffu, JPEG_MAIN);
      ++jpeg_total;
    }
    ++mj.taken;
    if (mj.remaining && mj.taken >= mj.remaining) mjpeg_end();
  }

  // JPEG pictures beside the first H.264 stream, into its FIFO: the picture the stream takes at
  // this frame, with the movie's overlays and the JPEG insert.
  void video_jpegs(uint64_t frame_no, uint32_t pts, const video::ImageSettings& st, const CmdConfig& cfg) {
    if (!mjpeg_with_h264 && !jpeg_with_h264) return;
    Stream* s = nullptr;
    for (auto& [k, st0] : streams)
      if (st0.active && !s) s = &st0;
    FifoWriter* f = s ? fifo_of(*s) : nullptr;
    if (!f) return;
    const bool with_thumb = jpeg_with_h264;
    jpeg_with_h264 = false;  // one picture per command
    video::Yuv pic, thumb;
    aux_scene.render(frame_no, s->view, st, &pic, static_cast<int64_t>(frame_no));
    composite(&pic, overlays_of(CmdConfig::stream_key(s->channel, s->stream), &insert_jpeg));
    const uint32_t num = static_cast<uint32_t>(s->next_tag + 1) & 0x7fffffffu, ts = pts & 0x3fffffffu;
    const std::array<uint8_t, 128>& qm = cfg.jpeg_encode().quant_matrix;
    const std::vector<uint8_t> a = jpeg_of(pic, qm);
    std::vector<uint8_t> b;
    if (with_thumb) {
      scale(pic, 160, 120, &thumb);
      b = jpeg_of(thumb, qm);
    }
    if (a.size() + b.size() >= f->capacity()) {
      ++lost;
      return;
    }
    f->write_frame(a, num, ts, JPEG_MAIN);
    ++jpeg_total;
    if (with_thumb) {
      f->write_frame(b, num, ts, JPEG_THUMB);
      ++jpeg_total;  // the video flow counts every JPEG descriptor of the video FIFO here
    }
  }

  // 0x4014: 1 enters interval capture, 2 takes n frames, 3 leaves. The capture state is busy
  // while frames remain to be taken, and for one frame when leaving.
  std::string interval_command(uint32_t action, uint32_t n) {
    switch (action) {
      case 1:
        // Entered with the encode start: its first n frames are taken at once.
        interval = Interval{true, std::max<uint32_t>(n, 1), 0};
        return {};
      case 2:
        if (!interval.on) return "not in interval capture";
        if (interval.left || interval.settling) return "a capture is going on";
        interval.left = std::max<uint32_t>(n, 1);
        return {};
      case 3:
        if (!interval.on) return "not in interval capture";
        interval = Interval{false, 0, 1, true};
        return {};
      default:
        return "unknown interval capture action";
    }
  }

  void still_end() {
    if (!still.active) return;
    still.active = false;
    still.remaining = 0;
    if (still.fifo) still.fifo->write_eos(0);
  }

  void step_fade(const CmdConfig& cfg) {
    const ImageConfig& im = cfg.image();
    if (im.fade_cmds != fade_cmds_seen) {
      fade_cmds_seen = im.fade_cmds;
      const EncodeStreamConfig* s0 = cfg.encode_stream(0, 0);
      fade_kind = im.fade_cmd;
      fade_pos = 0;
      if (fade_kind == 1) {
        fade_from = s0 ? std::min<uint32_t>(s0->initial_fade_in_gain, FULL_FADE) : 0;
        fade_to = FULL_FADE;
        fade_len = im.fade_in_duration;
      } else if (fade_kind == 2) {
        fade_from = FULL_FADE;
        fade_to = s0 ? std::min<uint32_t>(s0->final_fade_out_gain, FULL_FADE) : 0;
        fade_len = im.fade_out_duration;
      } else {
        fade_from = fade_to = FULL_FADE;
        fade_len = 0;
      }
    }
    if (fade_kind != 1 && fade_kind != 2) {
      fade_gain = FULL_FADE;
      return;
    }
    if (fade_pos >= fade_len) {
      fade_gain = fade_to;
    } else {
      const int64_t d = static_cast<int64_t>(fade_to) - fade_from;
      fade_gain = static_cast<uint32_t>(fade_from + d * fade_pos / std::max<uint32_t>(fade_len, 1));
      ++fade_pos;
    }
  }
};

EncodeEngine::EncodeEngine() : impl_(std::make_unique<Impl>()) {}
EncodeEngine::~EncodeEngine() = default;

void EncodeEngine::set_production(DspProduction p) { impl_->production = p; }

void EncodeEngine::set_dsp_buffer(uint32_t base, uint32_t size) {
  impl_->dsp_buf = base & DSP_ADDR_MASK;
  impl_->dsp_buf_size = size;
  impl_->slot_holds = {};
}

uint64_t EncodeEngine::pictures_written() const { return impl_->written; }

size_t EncodeEngine::replay_pictures_kept() const {
  impl_->wait();
  size_t n = 0;
  for (const auto& [k, s] : impl_->streams) n += s.kept.size();
  return n;
}

std::vector<CavlcExpect> EncodeEngine::cavlc_expect() const {
  Impl& m = *impl_;
  m.wait();
  for (const auto& [k, s] : m.streams)
    if (s.cavlc) return s.cavlc->expect();
  return {};
}

int EncodeEngine::stream_width(uint32_t stream) const {
  const auto it = impl_->streams.find(stream);
  return it == impl_->streams.end() ? 0 : it->second.ecfg.width;
}
int EncodeEngine::stream_height(uint32_t stream) const {
  const auto it = impl_->streams.find(stream);
  return it == impl_->streams.end() ? 0 : it->second.ecfg.height;
}

void EncodeEngine::reset() {
  Impl& m = *impl_;
  m.wait();
  for (auto& [k, s] : m.streams) {
    s.enc.close();
    s.out.clear();
    s.replays.clear();
    m.clear_memory(s);
    s.active = false;
  }
  m.fifos.clear();
  m.total = 0;
  m.stat_base = m.stat_limit = m.stat_next = 0;
  m.fade_kind = 0;
  m.fade_gain = FULL_FADE;
  m.still.active = false;
  m.still.remaining = 0;
  m.still.fifo.reset();
  m.still.source = video::Yuv{};
  m.mjpeg.active = false;
  m.mjpeg.fifo.reset();
  m.op_mode = 1;
  m.mjpeg_with_h264 = m.jpeg_with_h264 = false;
  m.jpeg_total = m.thumb_total = 0;
  m.interval = Impl::Interval{};
  m.blends.clear();
  m.insert_h264 = m.insert_jpeg = OsdArea{};
  report_ = EncodeReport{};
  m.slot_holds = {};
}

void EncodeEngine::commit() {
  Impl& m = *impl_;
  m.wait();
  for (auto& [k, s] : m.streams) {
    if (!s.active) continue;
    m.commit_stream(s);
    if (s.duration && static_cast<uint64_t>(s.next_tag) >= s.duration) m.end_stream(s);
    else if (s.stopping && !m.in_flight(s)) m.end_stream(s);
  }
  if (m.pending_factor) {
    for (auto& [k, s] : m.streams) {
      if (!s.active || !s.enc.is_open()) continue;
      const uint64_t bps = uint64_t{s.ecfg.bitrate} * m.pending_factor / 256;
      const auto rate = static_cast<uint32_t>(std::clamp<uint64_t>(bps, 1, UINT32_MAX));
      s.enc.set_bitrate(rate, rate);
    }
    m.pending_factor = 0;
  }
}

std::string EncodeEngine::start(uint32_t channel, uint32_t stream, const CmdConfig& cfg, uint32_t rate_code) {
  Impl& m = *impl_;
  m.wait();
  const uint32_t key = CmdConfig::stream_key(channel, stream);
  const EncodeStreamConfig* es = cfg.encode_stream(channel, stream);
  const EncodeStartConfig* st = cfg.encode_start(channel, stream);
  if (!es || !st) return "no encode set-up for this stream";
  // Streams other than the first share the first one's FIFOs.
  const EncodeStreamConfig* own = cfg.encode_stream(0, 0);
  if (!own || !own->bits_fifo_base || !own->info_fifo_base) return "no bits and info FIFOs";
  Impl::Stream& s = m.streams[key];
  if (s.active) {
    s.enc.close();
    s.out.clear();
  }
  const bool shared = std::any_of(m.streams.begin(), m.streams.end(), [&](const auto& kv) {
    return kv.first != key && kv.second.active && kv.second.fifo == own->bits_fifo_base;
  });
  if (!shared || !m.fifos.count(own->bits_fifo_base))
    m.fifos[own->bits_fifo_base] = std::make_unique<FifoWriter>(own->bits_fifo_base, own->bits_fifo_limit,
                                                                own->info_fifo_base, own->info_fifo_limit);
  if (!m.any_active() || !shared) m.total = 0;
  s.fifo = own->bits_fifo_base;
  s.channel = channel;
  s.stream = stream;

  // The picture: the capture size, the zoom window, the encode size.
  const PreprocConfig& pp = cfg.preproc();
  int ew = pp.encode_w ? pp.encode_w : pp.main_w ? pp.main_w : 1280;
  int eh = pp.encode_h ? pp.encode_h : pp.main_h ? pp.main_h : 720;
  int cw = pp.vidcap_w ? pp.vidcap_w : ew, ch = pp.vidcap_h ? pp.vidcap_h : eh;
  if (stream == 1) {
    ew = cfg.second_stream_w() ? cfg.second_stream_w() : ew / 2;
    eh = cfg.second_stream_h() ? cfg.second_stream_h() : eh / 2;
  }
  double cx = pp.input_center_x ? pp.input_center_x / 65536.0 : -1;
  double cy = pp.input_center_y ? pp.input_center_y / 65536.0 : -1;
  if (m.production == DspProduction::Small) {
    ew /= 4, eh /= 4, cw /= 4, ch /= 4;
    if (cx >= 0) cx /= 4;
    if (cy >= 0) cy /= 4;
  }
  s.view = video::View{};
  s.view.cap_w = even(cw, 16);
  s.view.cap_h = even(ch, 16);
  s.view.out_w = even(ew, 16);
  s.view.out_h = even(eh, 16);
  s.view.center_x = cx;
  s.view.center_y = cy;
  s.view.zoom = pp.zoom_factor_x ? pp.zoom_factor_x / 65536.0 : 1.0;

  video::EncoderConfig& e = s.ecfg;
  e = video::EncoderConfig{};
  e.width = s.view.out_w;
  e.cheap = m.production == DspProduction::Small;
  e.height = s.view.out_h;
  // The pictures come at the encode set-up's output rate, or at the input's when that is slower.
  vin_frame_rate_of(rate_code, &s.in_num, &s.in_den);
  frame_rate_of(own->vout_frame_rate, &e.fps_num, &e.fps_den);
  if (uint64_t{e.fps_num} * s.in_den >= uint64_t{s.in_num} * e.fps_den) {
    e.fps_num = s.in_num;
    e.fps_den = s.in_den;
  }
  e.M = std::max<int>(es->M, 1);
  e.N = std::max<int>(es->N, 1);
  e.idr_interval = static_cast<int>(std::max<uint32_t>(es->idr_interval, 1));
  e.bitrate = es->average_bitrate ? es->average_bitrate : 4000000;
  e.vbr = es->vbr_setting == 2 || es->vbr_setting == 3;
  e.peak_bitrate = e.vbr ? static_cast<uint32_t>(uint64_t{e.bitrate} * (es->vbr_cntl >> 23) / 64) : 0;
  const uint8_t mins[3] = {es->qp_min_on_I, es->qp_min_on_P, es->qp_min_on_B};
  const uint8_t maxs[3] = {es->qp_max_on_I, es->qp_max_on_P, es->qp_max_on_B};
  for (uint8_t v : mins)
    if (v && (!e.qp_min || v < e.qp_min)) e.qp_min = v;
  for (uint8_t v : maxs) e.qp_max = std::max<int>(e.qp_max, v);
  e.level_idc = es->custom_level_idc;
  e.num_ref_frames = st->num_ref_frame;
  e.deblock = st->en_loop_filter != 0;
  e.alpha = st->alpha;
  e.beta = st->beta;
  e.crop = st->frame_cropping_flag != 0;
  e.crop_left = st->crop_left;
  e.crop_right = st->crop_right;
  e.crop_top = st->crop_top;
  e.crop_bottom = st->crop_bottom;
  e.vui_set = true;
  e.vui_flags = st->vui_flags;
  e.aspect_ratio_idc = st->aspect_ratio_idc;
  e.sar_width = st->sar_width;
  e.sar_height = st->sar_height;
  e.video_format = st->video_format;
  e.colour_primaries = st->colour_primaries;
  e.transfer_characteristics = st->transfer_characteristics;
  e.matrix_coefficients = st->matrix_coefficients;
  e.chroma_loc_top = st->chroma_loc_top;
  e.chroma_loc_bottom = st->chroma_loc_bottom;
  e.max_bytes_per_pic_denom = st->max_bytes_per_pic_denom;
  e.max_bits_per_mb_denom = st->max_bits_per_mb_denom;
  e.log2_max_mv_length_horizontal = st->log2_max_mv_length_horizontal;
  e.log2_max_mv_length_vertical = st->log2_max_mv_length_vertical;
  e.num_reorder_frames = st->num_reorder_frames;
  e.max_dec_frame_buffering = st->max_dec_frame_buffering;
  // A picture-JPEG descriptor asks for CAVLC recording: header and pjpeg rings instead of bits.
  s.cavlc.reset();
  e.cavlc = own->pjpg_bits_fifo_base && own->pjpg_bits_fifo_limit > own->pjpg_bits_fifo_base;
  if (e.cavlc) s.cavlc = std::make_unique<CavlcMode>(own->pjpg_bits_fifo_base, own->pjpg_bits_fifo_limit);
  if (!s.enc.open(e)) return "the encoder refused the set-up";
  s.active = true;
  m.op_mode = 1;
  s.captured = 0;
  s.next_tag = 0;
  s.pts_of.clear();
  s.share = 0;
  s.ticks_num = e.fps_num;
  s.ticks_den = e.fps_den;
  s.duration = st->encode_duration == 0xffffffffu ? 0 : st->encode_duration;
  s.replay = m.production == DspProduction::Replay;
  s.recorded = false;
  s.period = static_cast<uint64_t>(e.N) * e.idr_interval;
  s.kept.clear();
  s.replays.clear();
  s.replayed = 0;
  s.has_picture = false;
  m.clear_memory(s);
  s.from_memory = !s.replay;
  return {};
}

std::string EncodeEngine::stop(uint32_t channel, uint32_t stream) {
  Impl& m = *impl_;
  m.wait();
  const auto it = m.streams.find(CmdConfig::stream_key(channel, stream));
  if (it == m.streams.end() || !it->second.active) return "the stream is not encoding";
  Impl::Stream& s = it->second;
  // The pictures already taken still get their frame in the buffer before they are coded.
  if (s.from_memory && m.in_flight(s)) {
    s.stopping = true;
    return {};
  }
  m.end_stream(s);
  return {};
}

std::string EncodeEngine::still_command(const Cmd& c, const CmdConfig& cfg) {
  Impl& m = *impl_;
  Impl::Still& s = m.still;
  const uint32_t code = cmd_code(c) & 0xffffff;
  const JpegEncodeConfig& j = cfg.jpeg_encode();
  switch (code) {
    case 0x4009:
    case 0x4013:
      m.wait();  // the worker may be reading the overlays of the picture in flight
      return m.osd_command(c);
    case 0x4005:
      if (!s.active && !m.mjpeg.active) return "no JPEG capture is going on";
      m.still_end();
      m.mjpeg_end();
      return {};
    case 0x4006:
      return m.mjpeg_start(c, cfg);
    case 0x4008:
      m.mjpeg_with_h264 = cmd32(c, 4) != 0;
      return m.mjpeg_with_h264 && !m.any_active() ? "no H.264 stream: nothing taken until one starts" : "";
    case 0x400a:
      m.jpeg_with_h264 = cmd32(c, 4) != 0;
      return m.jpeg_with_h264 && !m.any_active() ? "no H.264 stream: nothing taken until one starts" : "";
    case 0x4014:
      return m.interval_command(cmd32(c, 4), cmd32(c, 8));
    case 0x4001:
    case 0x4002:
      break;
    default:
      return {};
  }
  // A new run ends the one before it with its end of stream.
  m.still_end();
  m.mjpeg_end();
  const bool memory = code == 0x4002;
  const uint32_t bits = cmd32(c, memory ? 60 : 52) & DSP_ADDR_MASK;
  const uint32_t info = cmd32(c, memory ? 64 : 56) & DSP_ADDR_MASK;
  s.main_w = cmd16(c, memory ? 24 : 16);
  s.main_h = cmd16(c, memory ? 26 : 18);
  if (s.main_w < 16 || s.main_h < 16) return "no main picture size";
  s.vidcap_w = memory ? 0 : cmd16(c, 12);
  s.vidcap_h = memory ? 0 : cmd16(c, 14);
  s.preview_w = cmd16(c, memory ? 36 : 28);
  s.preview_h = cmd16(c, memory ? 38 : 30);
  s.thumb_w = cmd16(c, memory ? 40 : 32);
  s.thumb_h = cmd16(c, memory ? 42 : 34);
  s.zoom_x = memory ? 0 : cmd32(c, 44);
  s.source = video::Yuv{};
  // output_select: 0 every output; else bit 0 the raw picture, bit 1 the YUV pictures and bit 2
  // the JPEG pictures. A picture from memory always leaves its pictures in the buffer.
  const uint8_t select = c[4];
  s.jpeg_out = select == 0 || (select & 4) != 0;
  s.raw_out = memory || select == 0 || (select & 1) != 0;
  s.yuv_out = memory || select == 0 || (select & 2) != 0;
  s.main_only = memory && s.thumb_w == 0 && s.preview_w == 0;
  s.raw_only = !memory && select == 1;
  if (memory) {
    // The picture is read now: the ARM may reuse its memory once the command is taken. A raw
    // input (input_format 0) is this DSP's raw picture: its chroma follows its luma.
    const uint32_t y = cmd32(c, 8) & DSP_ADDR_MASK;
    uint32_t uv = cmd32(c, 12) & DSP_ADDR_MASK;
    if (c[5] == 0 && uv == 0) uv = y + uint32_t{cmd16(c, 16)} * cmd16(c, 20);
    const std::string why =
        read_picture(y, uv, cmd16(c, 16), cmd16(c, 18), cmd16(c, 22), cmd16(c, 20), &s.source);
    if (!why.empty()) return why;
  }
  s.qm = j.quant_matrix;
  s.chroma_format = j.chroma_format;
  s.fifo.reset();
  // The FIFO limits are those of the JPEG set-up; without FIFOs the pictures stay in the buffer.
  if (bits && info && j.set && j.bits_fifo_limit > bits && j.info_fifo_limit > info)
    s.fifo = std::make_unique<FifoWriter>(bits, j.bits_fifo_limit, info, j.info_fifo_limit);
  s.remaining = memory ? 1 : std::max<uint32_t>(cmd32(c, 8), 1);
  s.skip = memory ? 0 : c[6];
  s.waiting = 0;
  s.active = true;
  // A still session of its own counts from 0; beside a (paused) recording the counts go on.
  if (!m.any_active()) m.jpeg_total = m.thumb_total = 0;
  m.op_mode = 5;
  return s.fifo || s.raw_only ? std::string{}
                              : std::string{"no JPEG FIFOs: pictures kept in the buffer only"};
}

uint32_t EncodeEngine::raw_pictures() const { return impl_->raw_total; }

void EncodeEngine::set_rate_factor(uint32_t factor) { impl_->pending_factor = factor; }

bool EncodeEngine::live_picture(uint64_t frame_no, const CmdConfig& cfg, video::Yuv* out) const {
  Impl& m = *impl_;
  const PreprocConfig& pp = cfg.preproc();
  if (!pp.set || !pp.preview_w || !pp.preview_h || m.any_active()) return false;
  video::View v;
  v.cap_w = even(pp.vidcap_w ? pp.vidcap_w : pp.preview_w, 16);
  v.cap_h = even(pp.vidcap_h ? pp.vidcap_h : pp.preview_h, 16);
  v.out_w = even(pp.preview_w, 16);
  v.out_h = even(pp.preview_h, 16);
  v.zoom = pp.zoom_factor_x ? pp.zoom_factor_x / 65536.0 : 1.0;
  m.live_scene.render(frame_no, m.zoomed(v, 1), m.settings_of(cfg), out);
  return true;
}

void EncodeEngine::set_capture_window(const CaptureWindow& w) { impl_->window = w; }

void EncodeEngine::set_black_level(const std::array<int, 4>& readout) {
  impl_->black = {-readout[2], -(readout[0] + readout[3]) / 2, -readout[1]};
}

void EncodeEngine::capture(uint64_t frame_no, uint32_t pts, const CmdConfig& cfg, int shift) {
  Impl& m = *impl_;
  m.step_fade(cfg);
  EncodeReport& r = report_;
  r.fade_gain = m.fade_gain;

  // One statistics block per frame, whole blocks wrapping in the FIFO.
  if (cfg.stat_fifo_base() != m.stat_base || cfg.stat_fifo_limit() != m.stat_limit) {
    m.stat_base = cfg.stat_fifo_base();
    m.stat_limit = cfg.stat_fifo_limit();
    m.stat_next = m.stat_base;
  }
  r.stat = NONE;
  if (m.stat_base && m.stat_limit >= m.stat_base + STAT_BLOCK - 1 && stat_wanted(cfg.stat())) {
    if (m.stat_next + STAT_BLOCK - 1 > m.stat_limit) m.stat_next = m.stat_base;
    const PreprocConfig& pp = cfg.preproc();
    // The capture picture of the video-input set-up; before one, the sensor's full 1080p frame.
    const bool have = pp.set && pp.vidcap_w && pp.vidcap_h;
    const int w = have ? pp.vidcap_w : STAT_DEFAULT_W, h = have ? pp.vidcap_h : STAT_DEFAULT_H;
    const video::ImageSettings st = m.settings_of(cfg);
    const video::SceneMoment at = video::scene_moment(frame_no);
    StatInput& in = m.stat_now;
    m.stat_scene.terms(at, w, h, STAT_STEP, &in.terms);
    in.light = at.light;
    in.blur = at.blur;
    in.exposure = st.exposure;
    in.pedestal = st.pedestal;
    in.black = st.black;
    in.gain = st.gain;
    in.layout = cfg.stat();
    uint8_t* block = dsp_mem(m.stat_next, STAT_BLOCK);
    if (m.stat_kept && m.stat_last == in) {
      std::memcpy(block, m.stat_block.data(), STAT_BLOCK);
      stat_stamp(frame_no, video::sensor_frame().frame, block);
    } else {
      stat_measure(cfg.stat(), m.stat_scene, in.terms, at, st, &m.stat_px, frame_no,
                   video::sensor_frame().frame, block);
      std::memcpy(m.stat_block.data(), block, STAT_BLOCK);
      std::swap(m.stat_last, m.stat_now);
      m.stat_kept = true;
    }
    r.stat = m.stat_next;
    m.stat_next += STAT_BLOCK;
  }

  // The pictures of the frame just ended are in the buffer now.
  bool shown = false;
  for (auto& [k, s] : m.streams) {
    if (!s.active) continue;
    if (shown) {
      if (s.from_memory) m.hold_fresh(s);
      continue;
    }
    if (s.from_memory) m.memory_to_buffer(s, cfg, &r);
    else m.picture_to_buffer(s, cfg, &r);
    shown = true;
  }
  if (!shown) r.enc_y = r.enc_uv = r.prev_y = r.prev_uv = NONE;

  m.job_streams.clear();
  const uint32_t get = cfg.frame_rate_get(), drop = cfg.frame_rate_drop();
  // In interval capture only the frames asked for are taken.
  if (m.interval.done && !m.any_active()) m.interval.done = false;
  const bool take = m.interval.on ? m.interval.left > 0 : !m.interval.done;
  if (m.interval.on && m.interval.left && m.any_active()) --m.interval.left;
  for (auto& [k, s] : m.streams) {
    if (!s.active || !take || s.stopping) continue;
    s.shot = m.zoomed(s.view, m.size_div());
    const uint64_t idx = s.captured++;
    if (get && drop && idx % (get + drop) >= get) continue;  // dropped
    // The pictures this frame gives: the output rate times the frame's duration, the rest
    // carried to the next frame.
    constexpr int MAX_SHIFT = 4;
    const uint64_t unit = uint64_t{s.ticks_den} * s.in_num << MAX_SHIFT;
    s.share += uint64_t{s.ticks_num} * s.in_den << (MAX_SHIFT + std::clamp(shift, -MAX_SHIFT, MAX_SHIFT));
    const uint64_t pictures = s.share / unit;
    s.share %= unit;
    if (pictures && !(s.replay && s.recorded)) s.overlays = m.overlays_of(k, &m.insert_h264);
    for (uint64_t i = 0; i < pictures; ++i) {
      if (s.replay && s.recorded) {
        // Replay: the kept pictures again, the time stamps and numbers of the frames now.
        if (s.kept.empty()) continue;
        const size_t at = s.replayed % s.kept.size();
        s.replays.push_back({at, s.kept[at].tag +
                                     static_cast<int64_t>((1 + s.replayed / s.kept.size()) * s.period)});
        ++s.replayed;
        s.next_tag++;
        continue;
      }
      // The worker numbers the pictures queued for it from the stream's next tag on.
      const int64_t tag = s.next_tag + static_cast<int64_t>(i);
      // The frame ends at `pts`: its pictures are the last ones before it, so that a slowed
      // frame's pictures and the next frame's never share a time stamp.
      uint32_t at =
          pts - static_cast<uint32_t>((pictures - 1 - i) * 90000 * s.ticks_den / s.ticks_num);
      // Interval pictures follow one another at the stream's rate, however far apart they were
      // taken: the movie plays them back as a time lapse.
      if ((m.interval.on || m.interval.done) && tag > 0)
        at = s.pts0 + static_cast<uint32_t>(uint64_t(tag) * 90000 * s.ticks_den / s.ticks_num);
      if (tag == 0) s.pts0 = at;
      s.pts_of[tag] = at;
      if (s.from_memory) ++s.job_renders;
      else m.job_streams.push_back(&s);
    }
  }
  for (auto& [k, s] : m.streams)
    if (s.active && s.from_memory && (s.job_renders || !s.due.empty())) m.job_streams.push_back(&s);
  r.busy = m.any_active();
  r.total = m.total;
  const video::ImageSettings st = m.settings_of(cfg);
  if (take) m.video_jpegs(frame_no, pts, st, cfg);
  if (m.still.active && m.still.waiting) {
    --m.still.waiting;
    r.busy = true;
  } else if (m.still.active) {
    if (m.still.raw_only) m.raw_picture(frame_no, cfg.image(), &r);
    else m.still_picture(frame_no, pts, st, &r);
    m.still.waiting = m.still.skip;
    // The run ends with the last picture: its end of stream follows it.
    if (--m.still.remaining == 0) m.still_end();
    r.busy = true;
  }
  if (m.mjpeg.active) {
    m.mjpeg_frame(frame_no, pts, st, cfg);
    r.busy = true;
  }
  r.op_mode = m.op_mode;
  // A Motion JPEG run's end is reported once in its own mode; the DSP is back in video after it,
  // where a still can put it into timer mode again.
  if (m.op_mode == 3 && !r.busy) m.op_mode = 1;
  r.capture_state = m.still.active || m.interval.left || m.interval.settling ? 1 : 0;
  if (m.interval.settling) --m.interval.settling;
  r.jpeg_total = m.jpeg_total;
  r.thumb_total = m.thumb_total;
  if (m.job_streams.empty()) return;
  m.job_settings = st;
  m.job_moment = video::scene_moment(frame_no);
  if (!m.worker.joinable())
    m.worker = std::thread([&m] {
      // Beside the firmware, as the DSP runs beside the ARM: not on the firmware's host CPU.
      cpu().free_host_thread();
      m.run();
    });
  {
    std::lock_guard<std::mutex> l(m.mu);
    m.job = true;
    m.done = false;
  }
  m.job_cv.notify_one();
}

}  // namespace sim::dsp
