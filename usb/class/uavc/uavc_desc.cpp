// What the host sees of the video class: the three personalities' descriptor sets with their
// computed totals, and the video-streaming interface's probe and commit negotiation.
#include <array>
#include <cstring>

#include "printk.h"
#include "system.h"
#include "uavc_priv.h"
#include "usb/uavc.h"
#include "usb/usb_class.h"

namespace {

// The tables are laid out as the descriptors they hold.
// clang-format off
#define LE16(v) static_cast<uint8_t>((v) & 0xFF), static_cast<uint8_t>(((v) >> 8) & 0xFF)
// Expands to four comma-separated bytes, low first, so it belongs only in an initializer list:
// 333333 is 0x00051615 and becomes 15 16 05 00.
#define LE32(v) LE16((v) & 0xFFFF), LE16(((v) >> 16) & 0xFFFF)

// Frame intervals in 100 ns units, from 30 down to 5 frames a second. FRAME spells out the same
// six values, so the two lists must change together. Adding one also changes FRAME's count of 6
// and its length of 50, which is 26 + 6 * 4, and with it the array sizes.
constexpr uint32_t INTERVALS[6] = {333333, 400000, 500000, 666666, 1000000, 2000000};

// A frame descriptor (Motion-JPEG subtype 7 or uncompressed subtype 5) with the six intervals.
#define FRAME(SUB, IDX, W, H, MINBR, MAXBR, BUF)                                              \
  50, 0x24, SUB, IDX, 0, LE16(W), LE16(H), LE32(MINBR), LE32(MAXBR), LE32(BUF), LE32(666666), \
      6, LE32(333333), LE32(400000), LE32(500000), LE32(666666), LE32(1000000), LE32(2000000)

#define XU_GUID 0x49, 0xE6, 0x07, 0xE3, 0x18, 0x46, 0xFF, 0xA3, 0x82, 0xFC, 0x2D, 0x8B, 0x5F, 0x21, \
                0x67, 0x73
#define YUY2_GUID \
  0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71

// The video-control part from the association on (interface 0 declares its interrupt endpoint
// at both speeds); `VCT` is the VC header's stored total.
#define UVC_CONTROL(VCT)                                                                       \
  8, 0x0B, 0, 2, 0x0E, 0x03, 0, 0, 9, 4, 0, 0, 1, 0x0E, 0x01, 0, 2, 13, 0x24, 0x01,           \
      LE16(0x0100), LE16(VCT), LE32(48000000), 1, 1, 9, 0x24, 0x03, 3, LE16(0x0101), 0, 10, 0, \
      27, 0x24, 0x06, 10, XU_GUID, 10, 1, 5, 2, 0xFF, 0x03, 0, 18, 0x24, 0x02, 1,              \
      LE16(0x0201), 0, 0, LE16(0), LE16(0), LE16(0), 3, 0, 0, 0, 11, 0x24, 0x05, 5, 1,         \
      LE16(0), 2, 0x1F, 0x00, 0, 7, 5, 0x89, 0x03, LE16(16), 6, 5, 0x25, 0x03, LE16(16)

// The frame numbers follow from the size: 320 * 240 * 2 is the 153600-byte buffer, and 153600 * 8
// bits at 5 and 30 frames a second gives the rates 6144000 and 36864000. The 2 after the format
// index counts the frames below it.
#define MJPEG_FORMAT                                                                      \
  11, 0x24, 0x06, 1, 2, 0x01, 1, 0, 0, 0, 0,                                              \
      FRAME(0x07, 1, 320, 240, 6144000, 36864000, 153600),                                \
      FRAME(0x07, 2, 640, 480, 24576000, 147456000, 614400)

// Alternate setting 1 of the streaming interface carries the isochronous endpoint; setting 0 has
// none, so bandwidth is taken only while the host streams.
#define UVC_STREAM_ALT1 9, 4, 1, 1, 1, 0x0E, 0x02, 0, 0, 7, 5, 0x83, 0x01, LE16(512), 1

// Not const, because set_lengths writes the totals in place. Too many bytes for the declared size
// do not compile; too few leave zeros at the end, which the walk reports as a zero-size
// descriptor. The stored 125 in the streaming header becomes 203: 15 + 11 + 50 + 50 + 27 + 50.
uint8_t uvc_hs[344] = {
    9, 2, LE16(344), 2, 1, 0, 0x80, 0x32, UVC_CONTROL(78), 9, 4, 1, 0, 0, 0x0E, 0x02, 0, 0, 15,
    0x24, 0x01, 2, LE16(125), 0x83, 0, 3, 0, 0, 0, 1, 0x04, 0x04, MJPEG_FORMAT, 27, 0x24, 0x04, 2,
    1, YUY2_GUID, 16, 1, 0, 0, 0, 0, FRAME(0x05, 1, 320, 240, 6144000, 36864000, 153600),
    UVC_STREAM_ALT1};
// The streaming header is 14 bytes here, one format instead of two, so set_lengths does not match
// it and the stored 125 stands: 14 + 11 + 50 + 50. It must be corrected by hand when a format or
// frame changes. The control total is matched, and 77 becomes 78.
uint8_t uvc_fs[266] = {9,    2, LE16(266), 2, 1, 0, 0x80, 0xFA, UVC_CONTROL(77), 9, 4, 1, 0, 0,
                       0x0E, 0x02, 0, 0, 14, 0x24, 0x01, 1, LE16(125), 0x83, 0, 3, 0, 0, 0, 1,
                       0x04, MJPEG_FORMAT, UVC_STREAM_ALT1};

// The class total 38 is 9 + 12 + 8 + 9, the class-specific descriptors of interface 0. set_lengths
// leaves it alone for audio, so a changed unit needs it corrected here.
#define UAC_BODY                                                                                \
  8, 0x0B, 0, 2, 0x01, 0x02, 0, 0, 9, 4, 0, 0, 0, 0x01, 0x01, 0, 0, 9, 0x24, 0x01,             \
      LE16(0x0100), LE16(38), 1, 1, 12, 0x24, 0x02, 1, LE16(0x0201), 0, 1, LE16(0), 0, 0, 8,    \
      0x24, 0x06, 9, 1, 1, 0x03, 0, 9, 0x24, 0x03, 3, LE16(0x0101), 1, 9, 0, 9, 4, 1, 0, 0,     \
      0x01, 0x02, 0, 0, 9, 4, 1, 1, 1, 0x01, 0x02, 0, 0, 7, 0x24, 0x01, 3, 1, LE16(1), 11,      \
      0x24, 0x02, 1, 1, 2, 16, 1, LE16(48000 & 0xFFFF), 0x00, 9, 5, 0x83, 0x05, LE16(512), 4, \
      0, 0, 7, 0x25, 0x01, 0, 0, LE16(0)

uint8_t uac_hs[116] = {9, 2, LE16(116), 2, 1, 0, 0x80, 0xFA, UAC_BODY};
// The stored 108 is replaced by the walked total, 116, when uac_desc_set_lengths runs.
uint8_t uac_fs[116] = {9, 2, LE16(108), 2, 1, 0, 0x80, 0xFA, UAC_BODY};

// The total 41 is 9 + 2 * (9 + 7), one bulk endpoint in each of two interfaces. These arrays are
// const and never pass through set_lengths, so the figure is kept by hand.
#define PROP_CONFIG(MPS, PROTO)                                                                 \
  9, 2, LE16(41), 2, 1, 0, 0xC0, 0xFA, 9, 4, 0, 0, 1, 0xFF, 0xFF, PROTO, 0, 7, 5, 0x81, 2,   \
      LE16(MPS), 0, 9, 4, 1, 0, 1, 0xFF, 0xFF, PROTO, 0, 7, 5, 0x82, 2, LE16(MPS), 0
const uint8_t prop_hs[41] = {PROP_CONFIG(512, 0xFF)};
const uint8_t prop_fs[41] = {PROP_CONFIG(64, 0x00)};

#define DEVICE(C, S, P) \
  18, 1, LE16(0x0200), C, S, P, 64, LE16(USB_VENDOR_ID), LE16(0), LE16(0), 1, 2, 0, 1
const uint8_t dev_prop[18] = {DEVICE(0, 0, 0)};
// The class triple that USB gives to devices whose configurations group interfaces by association,
// as both the video and the audio configuration do.
const uint8_t dev_iad[18] = {DEVICE(0xEF, 0x02, 0x01)};
const uint8_t qual_prop[10] = {10, 6, LE16(0x0200), 0, 0, 0, 64, 1, 0};
const uint8_t qual_iad[10] = {10, 6, LE16(0x0200), 0xEF, 0x02, 0x01, 64, 1, 0};
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
// Placeholders: the identity step builds the strings.
constexpr auto STR = usb_string_desc("Zarvenic");

// One row per personality: device, high-speed and full-speed configuration, qualifier, four
// strings, then a null. The rows point at the arrays themselves, so totals patched later by
// set_lengths show through them. The column order must stay the same in all rows.
const uint8_t* const TABLES[3][9] = {
    {dev_prop, prop_hs, prop_fs, qual_prop, STR0, STR.data(), STR.data(), STR.data(), nullptr},
    {dev_iad, uvc_hs, uvc_fs, qual_iad, STR0, STR.data(), STR.data(), STR.data(), nullptr},
    {dev_iad, uac_hs, uac_fs, qual_iad, STR0, STR.data(), STR.data(), STR.data(), nullptr},
};

// clang-format on

// ---- totals ----

// Walks one configuration of `size` bytes: its total, and from a 13-byte VC header and a
// 15-byte VS input header on, theirs. Nothing is written unless the walk ends exactly at the end.
void set_lengths(uint8_t* cfg, uint32_t size, bool uvc) {
  // total and at advance together; total is what gets checked and stored.
  uint32_t total = 0, vc = 0, vs = 0, at = 0;
  uint8_t *vc_hdr = nullptr, *vs_hdr = nullptr;
  bool in_vc = false;  // the video-control interface's descriptors end at the next interface
  while (at < size) {
    const uint8_t* d = cfg + at;
    // A zero size would never advance the walk, so it would loop forever.
    if (d[0] == 0) {
      printk("[Error] descriptor size should not be zero.");
      printk("[Error]     @ position %d.", at);
      return;
    }
    // Streaming descriptors reuse subtypes 0x05 and 0x06. Without this reset, the Motion-JPEG
    // format (11) and the uncompressed frame (50) would be added to the high-speed control total,
    // making 139 of 78.
    if (d[1] == 4) in_vc = false;
    if (uvc && d[1] == 0x24) {
      // Only the first match counts. The size tells this header from the streaming one, which has
      // the same type and subtype.
      if (d[0] == 13 && d[2] == 0x01 && !vc_hdr) {
        vc_hdr = cfg + at;
        in_vc = true;
      } else if (d[0] == 15 && d[2] == 0x01 && !vs_hdr) {
        vs_hdr = cfg + at;
      }
      if (in_vc && (d == vc_hdr || d[2] == 0x03 || d[2] == 0x06 || d[2] == 0x02 || d[2] == 0x05))
        vc += d[0];
      // Counting starts at the streaming header, so the control descriptors before it stay out
      // although some share these subtypes.
      if (vs_hdr && (d == vs_hdr || d[2] == 0x06 || d[2] == 0x07 || d[2] == 0x04 || d[2] == 0x05))
        vs += d[0];
    }
    total += d[0];
    at += d[0];
  }
  // Catches a last descriptor that claims to run past the end: 9 instead of 7 in the final
  // endpoint of uvc_hs would give 346 against 344.
  if (total != size) {
    printk("[Error] descriptor size mismatch.");
    printk("[Error]    real size is %d, but calculated size is %d.", size, total);
    return;
  }
  // The totals sit at byte 2 of the configuration, byte 5 of the control header and byte 4 of the
  // streaming header, low byte first.
  put_le16(cfg + 2, static_cast<uint16_t>(total));
  if (vc_hdr) put_le16(vc_hdr + 5, static_cast<uint16_t>(vc));
  if (vs_hdr) put_le16(vs_hdr + 4, static_cast<uint16_t>(vs));
}

// ---- probe and commit ----

struct uvc_probe {
  uint16_t bmHint;
  uint8_t bFormatIndex;
  uint8_t bFrameIndex;
  uint32_t dwFrameInterval;
  uint16_t wKeyFrameRate, wPFrameRate, wCompQuality, wCompWindowSize, wDelay;
  uint32_t dwMaxVideoFrameSize;
  uint32_t dwMaxPayloadTransferSize;
};
// The length on the wire: 2 + 1 + 1 + 4 + 5 * 2 + 4 + 4. In memory the field after the five 16-bit
// ones is normally aligned to offset 20 instead of 18, so the record is packed field by field and
// never copied whole.
constexpr uint32_t PROBE_LEN = 26;

// The one record that probe and commit share. Proposals change its format, frame, interval,
// quality and payload size; the other fields keep these values.
uvc_probe cur{0, 1, 1, 333333, 0, 0, 5000, 0, 0, 921600, 512};
constexpr uvc_probe MIN{0, 1, 1, 333333, 0, 0, 2000, 0, 0, 230400, 512};
constexpr uvc_probe MAX{0, 1, 2, 333333, 0, 0, 10000, 0, 0, 921600, 512};
constexpr uvc_probe DEF{0, 1, 1, 333333, 0, 0, 10000, 0, 0, 230400, 192};
// FORMATS is one past the highest valid index, so it is compared with >=.
constexpr uint8_t FORMAT_MJPEG = 1, FORMAT_YUY2 = 2, FORMATS = 3;

// The answer buffer of the video-streaming requests.
std::array<uint8_t, 64> ans;
FW_BSS(ans);

// Reads a full 26 bytes, so the caller must supply that many. The offsets must stay the same as in
// uvc_probe_pack.
void uvc_probe_unpack(const uint8_t* w, uvc_probe* p) {
  p->bmHint = get_le16(w);
  p->bFormatIndex = w[2];
  p->bFrameIndex = w[3];
  p->dwFrameInterval = get_le32(w + 4);
  p->wKeyFrameRate = get_le16(w + 8);
  p->wPFrameRate = get_le16(w + 10);
  p->wCompQuality = get_le16(w + 12);
  p->wCompWindowSize = get_le16(w + 14);
  p->wDelay = get_le16(w + 16);
  p->dwMaxVideoFrameSize = get_le32(w + 18);
  p->dwMaxPayloadTransferSize = get_le32(w + 22);
}

void uvc_probe_pack(const uvc_probe& p) {
  uint8_t* w = ans.data();
  put_le16(w, p.bmHint);
  w[2] = p.bFormatIndex;
  w[3] = p.bFrameIndex;
  put_le32(w + 4, p.dwFrameInterval);
  put_le16(w + 8, p.wKeyFrameRate);
  put_le16(w + 10, p.wPFrameRate);
  put_le16(w + 12, p.wCompQuality);
  put_le16(w + 14, p.wCompWindowSize);
  put_le16(w + 16, p.wDelay);
  put_le32(w + 18, p.dwMaxVideoFrameSize);
  put_le32(w + 22, p.dwMaxPayloadTransferSize);
}

// The listed interval nearest to the host's (the first of two as near).
uint32_t snap_interval(uint32_t v) {
  uint32_t best = INTERVALS[0];
  for (uint32_t i : INTERVALS) {
    // Subtracts the smaller from the larger, because the values are unsigned and would wrap. For
    // 450000, 400000 and 500000 are both 50000 away, and the strict comparison below keeps 400000.
    const uint32_t d = i > v ? i - v : v - i, db = best > v ? best - v : v - best;
    if (d < db) best = i;
  }
  return best;
}

// Takes the host's proposal into the current record.
void config_uvc_probe_control(const uvc_probe& h) {
  // Index 0 means no preference and keeps the current format; 3 and above is logged and ignored,
  // without refusing the rest of the proposal.
  if (h.bFormatIndex >= FORMATS) {
    printk("[Warning] probe_control(): bFormatIndex(%d) should not > %d.", h.bFormatIndex, FORMATS);
  } else if (h.bFormatIndex != 0) {
    cur.bFormatIndex = h.bFormatIndex;
  }
  if (h.bFrameIndex == 1 || h.bFrameIndex == 2) {
    cur.bFrameIndex = h.bFrameIndex;
  } else if (h.bFrameIndex != 0) {
    printk("[Warning] Unsupported Frame Index(%d).", h.bFrameIndex);
  }
  // Zero keeps the current interval. The stored one is thus a listed value and never 0, which the
  // commit's division relies on.
  if (h.dwFrameInterval != 0) cur.dwFrameInterval = snap_interval(h.dwFrameInterval);
  // Repeating the current value neither sets the encoder again nor posts a message.
  if (h.wCompQuality != cur.wCompQuality) {
    cur.wCompQuality = h.wCompQuality;
    // The encoder takes hundredths of the host's figure, held to 10 to 50: 2000 gives 20, 500
    // gives 5 and is raised to 10, 10000 gives 100 and is cut to 50. The record keeps the host's
    // own number, so GET_CUR returns it unclamped.
    uint32_t q = h.wCompQuality / 100u;
    if (q < 10) {
      printk("[Warning] config_uvc_probe_control(): mjpeg quality(%d) < 10, set to 10.", q);
      q = 10;
    }
    if (q > 50) q = 50;
    uavc_set_mjpeg_quality(q);
    uavc::post(0x1F);
  }
  if (h.dwMaxPayloadTransferSize != 0) cur.dwMaxPayloadTransferSize = h.dwMaxPayloadTransferSize;
}

// A SET_CUR of probe or commit; false when it was refused. The uncompressed format is
// described but never sent (the stream carries Motion JPEG only): a host that picks it is told
// at once, before anything changes.
bool take_proposal(const uavc::Request& r) {
  // An empty data stage counts as accepted and changes nothing, so an empty commit applies the
  // record as it stands.
  if (r.length() == 0) return true;
  uvc_probe h{};
  // Zero-filled so that a short proposal unpacks to zeros, which mean "keep" for the format,
  // frame, interval and payload size. Anything beyond 26 bytes is cut off by the copy.
  uint8_t w[PROBE_LEN] = {};
  std::memcpy(w, r.data, std::min<uint32_t>(r.length(), PROBE_LEN));
  uvc_probe_unpack(w, &h);
  if (h.bFormatIndex == FORMAT_YUY2) {
    printk("[Warning] probe_control(): format %d is not streamed.", h.bFormatIndex);
    uavc::stall(uavc::ERR_INVALID_VALUE);
    return false;
  }
  printk("\t dwMaxPayloadTransferSize : 0x%X", h.dwMaxPayloadTransferSize);
  config_uvc_probe_control(h);
  return true;
}

void send_record(const uavc::Request& r, const uvc_probe& p) {
  uvc_probe_pack(p);
  printk("\t dwMaxPayloadTransferSize : 0x%X", p.dwMaxPayloadTransferSize);
  uavc::answer(r, std::span(ans.data(), PROBE_LEN));
}

void process_probe_control(const uavc::Request& r) {
  switch (r.request()) {
    case uavc::SET_CUR:
      printk("Length of Probe Control = %d.", r.length());
      // A refused proposal has already been stalled, so it must not be acked as well.
      if (take_proposal(r)) uavc::ack();
      return;
    case uavc::GET_CUR: return send_record(r, cur);
    case uavc::GET_MIN: return send_record(r, MIN);
    case uavc::GET_MAX: return send_record(r, MAX);
    case uavc::GET_DEF: return send_record(r, DEF);
    case uavc::GET_INFO:
      ans[0] = 3;
      uavc::answer(r, std::span(ans.data(), 1));
      return;
    case uavc::GET_LEN:
      put_le16(ans.data(), PROBE_LEN);
      uavc::answer(r, std::span(ans.data(), 2));
      return;
    default:
      printk("process_probe_control() : Unknown VS request (0x%X)", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

void process_commit_control(const uavc::Request& r) {
  switch (r.request()) {
    case uavc::SET_CUR: {
      // A commit carries a full record of its own and goes through the same checks as a probe, so
      // it can still change what was negotiated.
      if (!take_proposal(r)) return;
      // Converts the 100 ns interval to whole frames a second: 333333 gives 30, 400000 gives 25
      // and 666666 gives 15.
      uavc_set_frame_rate(10000000u / cur.dwFrameInterval);
      uavc_set_h264_size(2);
      if (cur.bFormatIndex == FORMAT_MJPEG) {
        uavc_set_xu8(1);
        // Frame 1 is 320 x 240 and frame 2 is 640 x 480, in the order MJPEG_FORMAT lists them;
        // reordering the descriptors means changing this mapping.
        if (cur.bFrameIndex == 1) uavc_set_enc_size(7);
        if (cur.bFrameIndex == 2) uavc_set_enc_size(0);
      } else {
        uavc_set_xu8(12);
        uavc_set_enc_variant(0);
        uavc_set_enc_size(7);
      }
      // Posted after all the setters, so the message goes out with the complete configuration in
      // place.
      uavc::post(0x03);
      uavc::ack();
      return;
    }
    case uavc::GET_CUR: return send_record(r, cur);
    case uavc::GET_INFO:
      ans[0] = 3;
      uavc::answer(r, std::span(ans.data(), 1));
      return;
    default:
      printk("process_probe_control() : Unknown VS request (0x%X)", r.request());
      uavc::stall(uavc::ERR_INVALID_REQUEST);
      return;
  }
}

}  // namespace

namespace uavc {

// The remainder keeps any number inside the table; 3, for instance, gives row 0 again.
const uint8_t* const* desc_tables(unsigned personality) { return TABLES[personality % 3]; }

// Rewrites the arrays that desc_tables hands out, so it has to run before the host reads them.
void uvc_desc_set_lengths() {
  set_lengths(uvc_hs, sizeof uvc_hs, true);
  set_lengths(uvc_fs, sizeof uvc_fs, true);
}

// The false leaves the class-specific headers as stored; only the configuration totals are
// written.
void uac_desc_set_lengths() {
  set_lengths(uac_hs, sizeof uac_hs, false);
  set_lengths(uac_fs, sizeof uac_fs, false);
}

// Reached through oc_control for requests to interface 1. Each handler finishes the request
// itself.
void vs_control(const Request& r) {
  switch (r.selector()) {
    case 1: return process_probe_control(r);
    case 2: return process_commit_control(r);
    default:
      printk("process_video_streaming_request() : Unknown VS Control Selector(0x%X)", r.selector());
      stall(ERR_INVALID_CONTROL);
      return;
  }
}

}  // namespace uavc
