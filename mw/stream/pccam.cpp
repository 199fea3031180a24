// The USB camera streams, through which the recorder's muxers feed the web-camera class instead
// of a file: STREAM_PCCAM sends encoded frames to the host (Motion JPEG as UVC payloads, whole
// frames, or raw) and audio; the USB video stream packs written bytes into four 8224-byte packets
// for the class's transmit; the USB MJPEG stream is a ring of 30 blocks of 4096 bytes between a
// writer and a reader. The USB device stack is reached through its table of operations.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "hmi.h"
#include "mw/dspusb.h"
#include "mw/stream.h"
#include "stream_priv.h"
#include "sysmem.h"
#include "system.h"

namespace {

using namespace mw::stream;

// Carries muxer output to the USB class through three independent streams, each with its own
// state, mutex and single instance. For the camera stream, the muxer passes a frame record through
// the special function and then writes the frame; the write checks that the host is ready, thins
// the frame rate, works out where the source ring wraps and picks a sender by the format the host
// chose. The video stream gathers bytes until a packet is full and transmits it at once. The MJPEG
// ring has the write side store blocks and the read side take them out in the same order.
constexpr uint32_t BOUNCE = 0x19000;  // 102400 bytes
constexpr uint32_t PACKET = 512;
// 200 packets of 512 bytes are 102400 bytes, exactly the bounce buffer. Raising either number
// without BOUNCE would write past its end.
constexpr uint32_t PACKETS_PER_TRANSFER = 200;
constexpr uint32_t STATUS_DSP_OUT = 0x08;  // the class's "the DSP delivers frames" bit
// Bits of the UVC payload header: FID changes with each new frame, EOF marks a frame's last
// payload, and PTS says a time stamp follows.
constexpr uint8_t UVC_FID = 0x01, UVC_EOF = 0x02, UVC_PTS = 0x04;
// Values of the first word of the frame information. KIND_OPEN stands there from open until the
// first record arrives.
constexpr uint32_t KIND_AUDIO = 0, KIND_IGNORED = 1, KIND_MJPEG = 2, KIND_OPEN = 4;
constexpr uint32_t PIPE_VIDEO = 3, PIPE_AUDIO = 5, PIPE_UVC = 7;
// Values the host's choice can take in uavc_get_xu54; anything else goes out raw.
constexpr uint32_t FORMAT_UVC = 2, FORMAT_AUDIO = 3, FORMAT_WHOLE = 4;
constexpr uint32_t FAILS_TO_STOP = 6;
constexpr HMI_MSG MSG_TX_STOPPED = 0xF1000007;

// Asked for again at each use. The table or a single entry can be null, so callers test both
// before a call.
const usb_stack_ops* stack() { return mw_usb_stack(); }

// ---- STREAM_PCCAM ----

struct CamInst {
  uint16_t index, in_use;
  // kind, presentation time (low, high), data address, ring start, ring end, two more
  uint32_t info[8];
  uint32_t total, audio, video;
  // Frame rates behind the thinning in write: 30, the host's rate, their difference, and the
  // running sum that decides which frames are left out.
  uint32_t fr_default, fr_current, fr_diff, skip_acc;
  uint8_t open_flag;
  uint8_t* bounce;
  void* bounce_raw;
  // Header length and base flags belong together: 6 bytes when the PTS bit is set, otherwise 2.
  // Open sets both.
  uint8_t hdr_len, hdr_flags;
  uint32_t payload, per_transfer;
  uint32_t fails;
  // Set after repeated failures; writes then send nothing until the stream is closed and opened
  // again.
  uint8_t stopped;
};

struct CamImpl {
  uint8_t inited, count;
  ID mtx;
  CamInst* table;
  void* table_raw;
  // 0 while a stream is open and 1 otherwise; flush polls it.
  uint32_t done;
  uint32_t attr;
};
CamImpl cs;
FW_BSS(cs);

constexpr const char* CAM_NULL = "QOVA external io context of stream has NULL";
constexpr const char* CAM_NO_INST = "QOVA external io private_context of stream has NULL";

// Silent lookup: null for a null context, an unopened one or a closed slot. Callers report it
// themselves or ignore it.
CamInst* cam_of(STREAM_CONTEXT* ctx) {
  auto* c = static_cast<CamInst*>(ctx ? ctx->instance : nullptr);
  return c && c->in_use ? c : nullptr;
}

// The frame's bytes as a run of the source ring: `first` bytes from `p`, then the rest from the
// ring's start (physical addresses in the frame information; no ring, no wrap).
struct Source {
  const uint8_t* p;
  uint32_t first;
  const uint8_t* wrap;
  // The whole length. The frame wraps exactly when first is smaller than this, which is the test
  // the senders use.
  uint32_t n;
  // Copies bytes [at, at + len) of the frame to `out`.
  void copy(uint32_t at, uint32_t len, uint8_t* out) const {
    // With first at 1000, a copy of 300 bytes at 900 takes 100 from the end of the ring and 200
    // from its start. After this part `at` equals first, so the offset into the wrapped part
    // begins at 0.
    if (at < first) {
      const uint32_t k = std::min(len, first - at);
      std::memcpy(out, p + at, k);
      out += k;
      at += k;
      len -= k;
    }
    if (len) std::memcpy(out, wrap + (at - first), len);
  }
};

// Compares physical addresses, since the ring bounds in the frame information are physical, and
// turns the ring's start back into a pointer the CPU can read.
Source source_of(const CamInst& c, const void* buf, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  const uint32_t start = c.info[4], end = c.info[5];
  if (start && end > start && dram_contains(buf, 1)) {
    const uint32_t at = dram_phys(buf);
    // The end is exclusive and the sum is made in 64 bits so it cannot wrap. Ring 0x1000 to
    // 0x5000, data at 0x4C00 and 0x1000 bytes: 0x400 come from the end and 0xC00 from the start.
    if (at >= start && at < end && uint64_t{at} + n > end)
      return {p, end - at, static_cast<const uint8_t*>(dram_ptr(start)), n};
  }
  // With first equal to n, the wrapped part is never read.
  return {p, n, p, n};
}

// A failed transmission; the sixth in a row stops the stream and tells the application.
void tx_failed(CamInst& c) {
  // A transfer that succeeds puts the count back to 0 in the senders, so only an unbroken run of
  // failures gets to six.
  if (++c.fails % FAILS_TO_STOP != 0) return;
  c.stopped = 1;
  printk("pccam_str_write(): tx fail count reach 6 * N, stop encode.");
  hmi_snd_msg(MSG_TX_STOPPED);
}

// A missing stack or entry looks like a failed transfer. The number of bytes sent is not passed
// on; callers judge by the result alone.
int32_t tx(uint32_t pipe, const uint8_t* p, uint32_t len, uint32_t tmo) {
  uint32_t sent = 0;
  const usb_stack_ops* s = stack();
  return s && s->uavc_tx ? s->uavc_tx(pipe, p, len, &sent, tmo) : -1;
}

int32_t tx_audio(const uint8_t* p, uint32_t len) {
  const usb_stack_ops* s = stack();
  return s && s->uavc_tx_audio ? s->uavc_tx_audio(p, len) : -1;
}

uint32_t payload_pts(const CamInst& c) {
  const uint64_t pts = uint64_t{c.info[2]} << 32 | c.info[1];
  // Multiplied before the shift to keep the fraction: 90000 gives 175781, while shifting first
  // would give 175000. The header has room for the low 32 bits.
  return static_cast<uint32_t>(pts * 1000 >> 9);
}

// Writes one payload header at `out`; its length.
uint32_t header(const CamInst& c, uint8_t flags, uint8_t* out) {
  out[0] = c.hdr_len;
  out[1] = flags;
  if (flags & UVC_PTS) {
    const uint32_t t = payload_pts(c);
    // Lowest byte first, as UVC fields are stored: 0x01020304 becomes 04 03 02 01.
    for (int k = 0; k < 4; ++k) out[2 + k] = static_cast<uint8_t>(t >> (8 * k));
  }
  return c.hdr_len;
}

// Motion JPEG as UVC payloads: transfers of up to 200 packets, each a header and up to the
// payload size of frame bytes, the last packet of the frame marked.
int32_t send_uvc(CamInst& c, const Source& s) {
  // FID flips once per frame and is kept in the instance, so the host sees a new frame begin even
  // if the end of the last one was lost. EOF is cleared here and added to the final packet alone.
  c.hdr_flags = static_cast<uint8_t>((c.hdr_flags ^ UVC_FID) & ~UVC_EOF);
  if (s.first < s.n) printk("uvc 1.0: data wrap around.");
  uint32_t at = 0;
  while (at < s.n) {
    uint32_t len = 0;
    // With 510-byte payloads, a frame of 150000 bytes sends 102000 in the first transfer. The
    // second takes the other 48000 in 95 packets, the last holding 60 bytes.
    for (uint32_t k = 0; k < PACKETS_PER_TRANSFER && at < s.n; ++k) {
      const uint32_t take = std::min(c.payload, s.n - at);
      // True for one packet per frame, the one that reaches the end of the data.
      const uint8_t flags = at + take == s.n ? c.hdr_flags | UVC_EOF : c.hdr_flags;
      len += header(c, flags, c.bounce + len);
      s.copy(at, take, c.bounce + len);
      len += take;
      at += take;
    }
    if (tx(PIPE_UVC, c.bounce, len, 0) == -1) {
      tx_failed(c);
      // The rest of the frame is given up; the next frame starts with a flipped FID.
      return -1;
    }
    c.fails = 0;
  }
  return 0;
}

// A whole Motion JPEG frame behind one header, in transfers of at most the bounce buffer.
int32_t send_whole(CamInst& c, const Source& s, int32_t n) {
  // One header covers the whole frame, so it carries the frame's FID and the EOF mark together.
  c.hdr_flags = static_cast<uint8_t>(c.hdr_flags ^ UVC_FID) | UVC_EOF;
  uint32_t at = 0;
  bool first = true;
  int32_t rc = 0;
  // Testing first lets an empty frame still go out as a bare header.
  while (first || at < s.n) {
    uint32_t len = first ? header(c, c.hdr_flags, c.bounce) : 0;
    // The header takes its bytes from the first transfer. With a 2-byte header, a frame of 150000
    // bytes goes as 102398 data bytes and then 47602.
    const uint32_t take = std::min(BOUNCE - len, s.n - at);
    s.copy(at, take, c.bounce + len);
    len += take;
    at += take;
    rc = tx_audio(c.bounce, len);
    if (rc < 0) {
      // Only -1 counts towards stopping the stream; other negative results are handed to the
      // caller as they are.
      if (rc == -1) tx_failed(c);
      return rc;
    }
    c.fails = 0;
    // A frame that fits one transfer returns the transmit result, a longer one returns n.
    if (first && at == s.n) return rc;
    first = false;
  }
  return n;
}

// Audio for the microphone's isochronous endpoint: the samples as they came, each once (a host
// reads every byte as the next sample, so a copy repeated would stretch the sound), in two
// transfers when the source wraps.
int32_t send_audio(CamInst& c, const Source& s) {
  if (s.n > BOUNCE) {
    printk("[Warning] size(%d) > %d, drop it.", static_cast<int>(s.n), static_cast<int>(BOUNCE));
    return 0;
  }
  // Each part goes through the bounce buffer on its own, and the size test above guarantees that
  // it fits. A failure here is returned without being added to the failure count.
  auto run = [&](uint32_t from, uint32_t len) {
    s.copy(from, len, c.bounce);
    return tx(PIPE_UVC, c.bounce, len, 40);
  };
  if (run(0, s.first) == -1) return -1;
  if (s.first < s.n && run(s.first, s.n - s.first) == -1) return -1;
  return 0;
}

int32_t send_raw(CamInst& c, const Source& s, uint32_t pipe) {
  const uint8_t* p = s.p;
  // A frame in one piece is sent straight from its source, whatever its size. A wrapped one has to
  // be joined in the bounce buffer first, so it is refused when larger than that.
  if (s.first < s.n) {
    if (s.n > BOUNCE) return -1;
    s.copy(0, s.n, c.bounce);
    p = c.bounce;
  }
  const int32_t rc = tx(pipe, p, s.n, 0);
  if (rc == -1) tx_failed(c);
  else c.fails = 0;
  return rc;
}

// Relies on the frame record set through the special function before it: the kind selects the
// checks and the sender, and the ring bounds locate the wrap. Frames left out on purpose return n,
// so the muxer carries on as if they had been sent.
int32_t pccam_str_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  CamInst* c = cam_of(ctx);
  if (!c)
    return refuse(ctx ? CAM_NO_INST : CAM_NULL,
                  ctx ? MW_STREAM_ERR_NOT_OPEN : MW_STREAM_ERR_NULL_CTX);
  // Checked before the arguments, so a stopped stream answers 0 to every write.
  if (c->stopped) return 0;
  if (n < 0 || !buf) return -1;
  const usb_stack_ops* st = stack();
  c->info[3] = dram_contains(buf, 1) ? dram_phys(buf) : 0;
  const uint32_t kind = c->info[0];
  if (kind == KIND_IGNORED) return n;
  if (kind == KIND_MJPEG) {
    // Tells the class that frames are coming before asking whether video is ready. The video count
    // stays 0 while the host is not ready, so this is tried again on later frames.
    if (c->video == 0 && st && st->uavc_test_dev_status &&
        !st->uavc_test_dev_status(STATUS_DSP_OUT)) {
      printk("fist frame");
      if (st->uavc_set_dev_status) st->uavc_set_dev_status(STATUS_DSP_OUT);
    }
    if (!st || !st->uavc_video_ready || !st->uavc_video_ready()) return n;
  } else if (kind == KIND_AUDIO) {
    if (!st || !st->uavc_audio_ready || !st->uavc_audio_ready()) return n;
  }
  // Counted after the readiness checks, so frames dropped for an unready host are not included.
  ++c->total;
  if (kind == KIND_AUDIO) ++c->audio;
  if (kind == KIND_MJPEG) {
    ++c->video;
    // C of every D frames go to a host that asked for C per second.
    if (c->skip_acc >= c->fr_current) {
      c->skip_acc -= c->fr_current;
      return n;
    }
    c->skip_acc += c->fr_default - c->fr_current;
  }
  const Source s = source_of(*c, buf, static_cast<uint32_t>(n));
  // Asked on each write, so a format change by the host applies from the next frame. Without a
  // stack the format is 0 and the raw path reports the failure.
  const uint32_t format = st && st->uavc_get_xu54 ? static_cast<uint32_t>(st->uavc_get_xu54()) : 0;
  switch (format) {
    case FORMAT_UVC:
      if (kind != KIND_MJPEG) {
        printk("[Warning] Usb Video Class only transmit MJPEG frame.");
        return n;
      }
      return send_uvc(*c, s);
    case FORMAT_WHOLE:
      if (kind != KIND_MJPEG) {
        printk("[Warning] Usb Video Class only transmit MJPEG frame.");
        return n;
      }
      return send_whole(*c, s, n);
    case FORMAT_AUDIO:
      if (kind != KIND_AUDIO) {
        printk("[Warning] Usb Audio Class only transmit Audio frame.");
        return n;
      }
      return send_audio(*c, s);
    // Here audio and video have separate pipes, and everything that is not audio takes the video
    // one.
    default: return send_raw(*c, s, kind == KIND_AUDIO ? PIPE_AUDIO : PIPE_VIDEO);
  }
}

int32_t cam_init() {
  if (cs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  cs.count = 1;
  cs.attr = 0x00010604;
  cs.mtx = make_mutex();
  if (!cs.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  cs.table = take_table<CamInst>(cs.count, mw_get_mpl_id(2), &cs.table_raw);
  if (!cs.table) return STREAM_POST(MW_STREAM_ERR_ALLOC);
  // No stream is open yet: a flush (every player's close asks one) has nothing to wait for.
  cs.done = 1;
  cs.inited = 1;
  return 0;
}

// The attribute word is the one setting, and it belongs to the stream type, so a call with a
// context is refused.
int32_t cam_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  if (!ctx && id == MW_STREAM_ATTR_SET) {
    cs.attr = static_cast<uint32_t>(value);
    return 0;
  }
  return refuse("STREAM_PCCAM: PARAM_SET ID unknown", MW_STREAM_ERR_PARAM);
}

int32_t cam_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  if (!ctx && id == MW_STREAM_ATTR) {
    if (out) *out = cs.attr;
    return 0;
  }
  return refuse("STREAM_PCCAM: PARAM_GET ID unknown", MW_STREAM_ERR_PARAM);
}

int32_t cam_func(uint32_t cmd, uintptr_t arg, uintptr_t arg2) {
  if (!cs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  switch (cmd) {
    case MW_STREAM_FLUSH:
      // At most 20 waits of 50, and the result is 0 even if the stream is still open. The mutex is
      // not held here, because close needs it before it can set done.
      for (int k = 0; k < 20 && !cs.done; ++k) dly_tsk(50);
      return 0;
    case MW_STREAM_FRAME_INFO: {
      MtxLock lock(cs.mtx);
      // The first argument is the context and the second the eight words. They are copied, so the
      // caller may reuse its record; a closed context is ignored.
      CamInst* c = cam_of(reinterpret_cast<STREAM_CONTEXT*>(arg));
      const auto* w = reinterpret_cast<const uint32_t*>(arg2);
      if (c && w) std::memcpy(c->info, w, sizeof c->info);
      return 0;
    }
    default: mw_post_event(MW_STREAM_ERR_UNSUPPORTED); return 0;
  }
}

int32_t cam_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  MtxLock lock(cs.mtx);
  if (!ctx) return refuse(CAM_NULL, MW_STREAM_ERR_NULL_CTX);
  if (!cs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  CamInst* c = nullptr;
  for (uint8_t i = 0; i < cs.count && !c; ++i)
    if (!cs.table[i].in_use) c = &cs.table[i];
  if (!c) return refuse("STREAM_PCCAM: too many instances", MW_STREAM_ERR_NO_INSTANCE);
  if (c->open_flag) printk("!!!!!!! pccam stream is opened without close !!!!!!!");
  *c = CamInst{};
  c->index = static_cast<uint16_t>(c - cs.table);
  c->info[0] = KIND_OPEN;
  void* blk = nullptr;
  if (get_align_buf(&blk, &c->bounce_raw, BOUNCE, 8, 1) != 0 || !blk) {
    *c = CamInst{};
    return refuse("get_align_buf failed", MW_STREAM_ERR_OPEN);
  }
  c->bounce = static_cast<uint8_t*>(blk);
  const usb_stack_ops* st = stack();
  c->fr_default = 30;
  const int32_t host = st && st->uavc_get_xu9 ? st->uavc_get_xu9() : 0;
  // A missing, negative or too large answer means 30. The rate is therefore between 1 and 30, and
  // the unsigned differences made from it cannot wrap.
  c->fr_current = host <= 0 || host > 30 ? 30 : static_cast<uint32_t>(host);
  c->fr_diff = c->fr_default - c->fr_current;
  printk("pccam_stream(): MJPEG default fr = %d, MJPEG current fr = %d.",
         static_cast<int>(c->fr_default), static_cast<int>(c->fr_current));
  c->open_flag = 1;
  const bool pts = st && st->uavc_header_pts && st->uavc_header_pts() == 1;
  // The payload size follows from this: 510 bytes with the short header, 506 with the time stamp.
  // Header and payload together are always 512.
  c->hdr_len = pts ? 6 : 2;
  // 0x84 contains the PTS bit that header() tests before writing the time stamp; 0x80 does not.
  c->hdr_flags = pts ? 0x84 : 0x80;
  c->payload = PACKET - c->hdr_len;
  c->per_transfer = c->payload * PACKETS_PER_TRANSFER;
  // Cleared so that the first video frame of this stream raises it again.
  if (st && st->uavc_clr_dev_status) st->uavc_clr_dev_status(STATUS_DSP_OUT);
  cs.done = 0;
  // Set once everything else has succeeded; the failed allocation above leaves the slot free.
  c->in_use = 1;
  ctx->instance = c;
  printk("%s(): stream opened.", "pccam_str_open");
  printk("    uvc_header_size = %d.", c->hdr_len);
  printk("    uvc_header_bfh = 0x%X.", c->hdr_flags);
  printk("    uvc_payload_size = %d.", static_cast<int>(c->payload));
  printk("    uvc_data_size_per_pkt = %d.", static_cast<int>(c->per_transfer));
  return 0;
}

int32_t cam_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(cs.mtx);
  int32_t rc = 0;
  if (!ctx) {
    rc = refuse(CAM_NULL, MW_STREAM_ERR_NULL_CTX);
  } else if (CamInst* c = cam_of(ctx); !c) {
    rc = refuse(CAM_NO_INST, MW_STREAM_ERR_NOT_OPEN);
  } else {
    // A failed release is reported, but the slot is cleared and the stream still ends up closed.
    if (c->bounce_raw && rel_align_buf(c->bounce_raw, 1) != 0)
      rc = refuse("rel_align_buf failed", MW_STREAM_ERR_CLOSE);
    *c = CamInst{};
    ctx->instance = nullptr;
    const usb_stack_ops* st = stack();
    if (st && st->uavc_clr_dev_status) st->uavc_clr_dev_status(STATUS_DSP_OUT);
    // Lets a waiting flush return.
    cs.done = 1;
    mw_post_event(MW_STREAM_EV_CLOSED);
  }
  printk("pccam stream closed");
  return rc;
}

// Asking for the end of the stream closes it, so the context has no instance afterwards.
int32_t cam_eos(STREAM_CONTEXT* ctx) { return cam_close(ctx); }
// Stand in for operations with nothing to do on streams that are only written. The USB video
// stream shares them, and there zero_status also fills the end-of-stream place.
int32_t zero_status(STREAM_CONTEXT*) { return 0; }
int32_t zero_read(STREAM_CONTEXT*, int32_t, void*) { return 0; }
int64_t zero_seek(STREAM_CONTEXT*, int64_t, int32_t) { return 0; }
int64_t zero_pos(STREAM_CONTEXT*) { return 0; }

// ---- the USB video stream ----

constexpr uint32_t VPACKET = 8224;
// Four packets of 8224 bytes take one block of 32896.
constexpr int VPACKETS = 4;

struct VidPacket {
  uint32_t flag;
  uint8_t* addr;
  uint32_t fill;
};
struct VidInst {
  uint16_t index, in_use;
  uint32_t kind;
  uint32_t packet_size;
  VidPacket pk[VPACKETS];
  // w is the packet being filled and s the next to transmit. Both start at 0 and advance together,
  // once per full packet.
  uint32_t w, s, sent;
};
struct VidImpl {
  uint8_t inited, count;
  ID mtx;
  VidInst* table;
  void* table_raw;
  // 1 once the packet memory exists. It belongs to the stream type and stays for the next open.
  uint32_t buffers;
  uint8_t* bufs;
  void* bufs_raw;
  uint32_t mode;
  uint32_t attr;
};
VidImpl vs;
FW_BSS(vs);

VidInst* vid_of(STREAM_CONTEXT* ctx) {
  auto* v = static_cast<VidInst*>(ctx ? ctx->instance : nullptr);
  return v && v->in_use ? v : nullptr;
}

int32_t vid_init() {
  if (vs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  vs.count = 1;
  vs.attr = 0x00030602;
  vs.mtx = make_mutex();
  if (!vs.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  vs.table = take_table<VidInst>(vs.count, mw_get_mpl_id(2), &vs.table_raw);
  if (!vs.table) return STREAM_POST(MW_STREAM_ERR_ALLOC);
  vs.inited = 1;
  return 0;
}

int32_t vid_set(STREAM_CONTEXT*, uint32_t id, uintptr_t value) {
  // Tested before the id: a value of 1 switches writes to direct transmission, whatever the id.
  if (value == 1) {
    vs.mode = 1;
    return 0;
  }
  if (id == MW_STREAM_ATTR_SET) {
    vs.attr = static_cast<uint32_t>(value);
    return 0;
  }
  return STREAM_POST(MW_STREAM_ERR_PARAM);
}

int32_t vid_get(STREAM_CONTEXT*, uint32_t id, uintptr_t* out) {
  if (id != MW_STREAM_ATTR) return STREAM_POST(MW_STREAM_ERR_PARAM);
  if (out) *out = vs.attr;
  return 0;
}

int32_t vid_func(uint32_t cmd, uintptr_t, uintptr_t) {
  if (!vs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  if (cmd == MW_STREAM_FLUSH) return 0;
  return refuse("QOVA usb IO stream special function ID unknown", MW_STREAM_ERR_UNSUPPORTED);
}

int32_t vid_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  MtxLock lock(vs.mtx);
  if (!ctx)
    return refuse("QOVA str_USBio_open io context of stream has NULL", MW_STREAM_ERR_NULL_CTX);
  if (!vs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  VidInst* v = vs.table[0].in_use ? nullptr : &vs.table[0];
  if (!v) return refuse("QOVA usbio stream has too many instances", MW_STREAM_ERR_NOT_OPEN);
  // Taken at the first open and used again by later ones, since close leaves it in place.
  if (!vs.buffers) {
    void* blk = nullptr;
    if (get_align_buf(&blk, &vs.bufs_raw, VPACKET * VPACKETS, 8, 1) != 0 || !blk)
      return refuse("get_align_buf failed", MW_STREAM_ERR_OPEN);
    vs.bufs = static_cast<uint8_t*>(blk);
    vs.buffers = 1;
  }
  *v = VidInst{};
  v->in_use = 1;
  v->kind = KIND_OPEN;
  v->packet_size = VPACKET;
  // Gives each packet its own 8224-byte part of the block and a flag bit of its own: 1, 2, 4, 8.
  for (int j = 0; j < VPACKETS; ++j) v->pk[j] = {1u << j, vs.bufs + j * VPACKET, 0};
  ctx->instance = v;
  return 0;
}

int32_t vid_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  if (!ctx)
    return refuse("QOVA str_USBio_write io context of stream has NULL", MW_STREAM_ERR_NULL_CTX);
  VidInst* v = vid_of(ctx);
  if (!v) return refuse("QOVA usbvideo_stream IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
  if (n < 0 || !buf) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  // Direct mode sends the caller's bytes without gathering them and returns n whatever the
  // transmit answers.
  if (vs.mode == 1) {
    tx_audio(p, static_cast<uint32_t>(n));
    return n;
  }
  // A write of 10000 bytes fills and sends one packet of 8224 and leaves 1776 in the next, which
  // waits for later writes to fill it. A packet is never full at the top of the loop, so each pass
  // moves at least one byte.
  for (uint32_t done = 0; done < static_cast<uint32_t>(n);) {
    VidPacket& cur = v->pk[v->w];
    const uint32_t k = std::min(static_cast<uint32_t>(n) - done, v->packet_size - cur.fill);
    std::memcpy(cur.addr + cur.fill, p + done, k);
    cur.fill += k;
    done += k;
    if (cur.fill < v->packet_size) continue;
    // Writes the bytes back from the data cache before the transfer, so that hardware reading
    // memory finds them.
    clean_d_cache_region(cur.addr, cur.fill);
    v->w = (v->w + 1) % VPACKETS;
    VidPacket& old = v->pk[v->s];
    tx_audio(old.addr, old.fill);
    // Emptied for its next turn, three packets later.
    old.fill = 0;
    v->s = (v->s + 1) % VPACKETS;
    ++v->sent;
  }
  return n;
}

int32_t vid_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(vs.mtx);
  if (!ctx)
    return refuse("QOVA str_USBio_close io context of stream has NULL", MW_STREAM_ERR_NULL_CTX);
  VidInst* v = vid_of(ctx);
  if (!v) return refuse("QOVA usbvideo_stream IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
  // Marked unused before the class is stopped, so a write that looks up the instance meanwhile is
  // refused.
  v->in_use = 0;
  const usb_stack_ops* st = stack();
  if (st && st->uavc_stop) st->uavc_stop();
  printk("close device");
  *v = VidInst{};
  ctx->instance = nullptr;
  mw_post_event(MW_STREAM_EV_CLOSED);
  return 0;
}

// ---- the USB MJPEG ring ----

constexpr uint32_t BLOCK = 4096;
// One block is always kept free to tell full from empty, so the ring holds at most 29 blocks,
// 118784 bytes.
constexpr uint16_t SLOTS = 30;

struct RingInst {
  uint16_t index, in_use;
  uint32_t pos;
  uint8_t* ring;
  void* ring_raw;
  int32_t last_read;
};
struct RingImpl {
  uint8_t inited, count;
  ID mtx;
  RingInst* table;
  void* table_raw;
  // Equal slots mean an empty ring; a write slot just behind the read slot means a full one. They
  // are changed under the mutex.
  uint16_t wslot, rslot;
  uint32_t attr;
};
RingImpl rs;
FW_BSS(rs);

// Seek, tell and end-of-stream pass false for report, so asking about a closed stream raises no
// error event.
RingInst* ring_of(STREAM_CONTEXT* ctx, bool report = true) {
  if (!ctx) {
    if (report) refuse("QOVA str_USBio_open io context of stream has NULL", MW_STREAM_ERR_NULL_CTX);
    return nullptr;
  }
  auto* r = static_cast<RingInst*>(ctx->instance);
  if (r && r->in_use) return r;
  if (report) refuse("QOVA usbmjpeg_stream IO stream no instance", MW_STREAM_ERR_NOT_OPEN);
  return nullptr;
}

int32_t ring_init() {
  if (rs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  rs.count = 1;
  rs.attr = 0x00030602;
  rs.mtx = make_mutex();
  if (!rs.mtx) return STREAM_POST(MW_STREAM_ERR_MUTEX);
  rs.table = take_table<RingInst>(rs.count, mw_get_mpl_id(2), &rs.table_raw);
  if (!rs.table) return STREAM_POST(MW_STREAM_ERR_ALLOC);
  rs.inited = 1;
  return 0;
}

int32_t ring_set(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t value) {
  if (!ctx && id == MW_STREAM_ATTR_SET) {
    rs.attr = static_cast<uint32_t>(value);
    return 0;
  }
  return STREAM_POST(MW_STREAM_ERR_PARAM);
}

int32_t ring_get(STREAM_CONTEXT* ctx, uint32_t id, uintptr_t* out) {
  if (ctx || id != MW_STREAM_ATTR) return STREAM_POST(MW_STREAM_ERR_PARAM);
  if (out) *out = rs.attr;
  return 0;
}

int32_t ring_func(uint32_t cmd, uintptr_t, uintptr_t) {
  if (!rs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  if (cmd == MW_STREAM_FLUSH) return 0;
  return refuse("QOVA usbmjpeg IO stream special function ID unknown", MW_STREAM_ERR_UNSUPPORTED);
}

int32_t ring_open(STREAM_CONTEXT* ctx, const char16_t*, const char16_t*) {
  MtxLock lock(rs.mtx);
  if (!ctx)
    return refuse("QOVA str_USBio_open io context of stream has NULL", MW_STREAM_ERR_NULL_CTX);
  if (!rs.inited) return STREAM_POST(MW_STREAM_ERR_INITED);
  RingInst* r = rs.table[0].in_use ? nullptr : &rs.table[0];
  if (!r) return refuse("QOVA usbmjpegio stream has too many instances", MW_STREAM_ERR_NOT_OPEN);
  *r = RingInst{};
  void* blk = nullptr;
  // 122880 bytes from the pool. in_use is set below, after this has succeeded, so a failure leaves
  // the slot free.
  if (get_mpl_align_buf(&blk, &r->ring_raw, BLOCK * SLOTS, 32, mw_get_mpl_id(2)) != 0 || !blk)
    return refuse("str_buffile_open buffer allocate fail ", MW_STREAM_ERR_OPEN);
  r->ring = static_cast<uint8_t*>(blk);
  r->in_use = 1;
  // Both at 0 make the ring empty and drop the state of an earlier stream.
  rs.wslot = rs.rslot = 0;
  ctx->instance = r;
  return 0;
}

// Stores whole blocks until the ring is full; the bytes stored (a full ring stores fewer than
// asked, and the writer learns how many).
int32_t ring_write(STREAM_CONTEXT* ctx, int32_t n, const void* buf) {
  MtxLock lock(rs.mtx);
  RingInst* r = ring_of(ctx);
  // Lengths that are not a multiple of 4096 are refused before anything is stored.
  if (!r || n < 0 || n % BLOCK != 0 || !buf) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t stored = 0;
  for (int32_t k = 0; k < n / static_cast<int32_t>(BLOCK); ++k) {
    const uint16_t next = static_cast<uint16_t>((rs.wslot + 1) % SLOTS);
    // With the write slot at 29 and the read slot at 0, next is 0 and the ring is full. If two
    // blocks are free, a write of three stores two and returns 8192.
    if (next == rs.rslot) break;
    std::memcpy(r->ring + size_t{rs.wslot} * BLOCK, p + size_t(k) * BLOCK, BLOCK);
    rs.wslot = next;
    stored += static_cast<int32_t>(BLOCK);
  }
  return stored;
}

int32_t usb_stream_read(STREAM_CONTEXT* ctx, int32_t n, void* buf) {
  MtxLock lock(rs.mtx);
  RingInst* r = ring_of(ctx);
  if (!r || n < 0 || !buf) return -1;
  auto* p = static_cast<uint8_t*>(buf);
  r->last_read = n;
  // An empty ring at the start is no error: the reader gets zeros and the full length, and goes on
  // without waiting.
  if (rs.rslot == rs.wslot) {
    std::memset(p, 0, static_cast<size_t>(n));
    return n;
  }
  for (int32_t k = 0; k < n / static_cast<int32_t>(BLOCK); ++k) {
    // Running dry part way is an error. Asking for three blocks with one stored takes that one out
    // and returns -1, and the block is not put back.
    if (rs.rslot == rs.wslot) {
      printk("usb_stream_read() : buffer is empty.");
      mw_post_event(MW_STREAM_ERR_READ);
      return -1;
    }
    std::memcpy(p + size_t(k) * BLOCK, r->ring + size_t{rs.rslot} * BLOCK, BLOCK);
    rs.rslot = static_cast<uint16_t>((rs.rslot + 1) % SLOTS);
  }
  return n;
}

// Offset and origin are ignored, as blocks leave the ring strictly in order.
int64_t usb_stream_seek(STREAM_CONTEXT* ctx, int64_t, int32_t) {
  printk("usb_stream_seek()");
  const RingInst* r = ring_of(ctx, false);
  return r ? r->pos : 0;
}
int64_t usb_stream_tell(STREAM_CONTEXT* ctx) {
  printk("usb_stream_eos().");
  const RingInst* r = ring_of(ctx, false);
  return r ? r->pos : 0;
}
int32_t usb_stream_eos(STREAM_CONTEXT* ctx) {
  printk("usb_stream_eos().");
  const RingInst* r = ring_of(ctx, false);
  return r && static_cast<uint32_t>(r->last_read) == r->pos ? 1 : 0;
}
// The largest signed 32-bit value: a live stream has no length to report.
int64_t ring_length(STREAM_CONTEXT*) { return 0x7FFFFFFF; }

int32_t ring_close(STREAM_CONTEXT* ctx) {
  MtxLock lock(rs.mtx);
  RingInst* r = ring_of(ctx);
  if (!r) return -1;
  int32_t rc = 0;
  // Pool memory goes back at each close, unlike the video stream's packets. A failed release is
  // returned to the caller, with the slot cleared all the same.
  if (r->ring_raw && rel_mpl_align_buf(r->ring_raw, mw_get_mpl_id(2)) != 0)
    rc = refuse("str_usbmjpegio_close rel mem fail", MW_STREAM_ERR_CLOSE);
  *r = RingInst{};
  ctx->instance = nullptr;
  printk("close device success");
  mw_post_event(MW_STREAM_EV_CLOSED);
  return rc;
}

}  // namespace

// The read, seek and position places hold the zero functions, since frames only travel towards the
// host.
const STREAM_DESC mw_pccam_stream = {
    cam_init,  empty_op,  empty_op,        cam_set,   cam_get, cam_func, zero_status, cam_open,
    cam_close, zero_read, pccam_str_write, zero_seek, cam_eos, zero_pos, zero_pos,
};

// With zero_status in its place, the end-of-stream question is always answered with 0.
const STREAM_DESC mw_usbvideo_stream = {
    vid_init,  empty_op,  empty_op,  vid_set,   vid_get,     vid_func, zero_status, vid_open,
    vid_close, zero_read, vid_write, zero_seek, zero_status, zero_pos, zero_pos,
};

// Of the three streams here, this one alone has a real read.
const STREAM_DESC mw_usbmjpeg_stream = {
    ring_init,  empty_op,        empty_op,       ring_set,        ring_get,
    ring_func,  zero_status,     ring_open,      ring_close,      usb_stream_read,
    ring_write, usb_stream_seek, usb_stream_eos, usb_stream_tell, ring_length,
};
