// The USB camera streams on a kernel-test board, through a stand-in host that reassembles what
// the class transmits: Motion JPEG pictures (made by libjpeg's cjpeg) come back byte for byte from
// the UVC payloads and decode with djpeg, the frame rate is reduced to the host's, other kinds get
// the warning, six transmit failures stop the stream with 0xF1000007; the USB video stream's bytes
// come out of its 8224-byte packets in order; the MJPEG ring's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "hmi.h"
#include "host.h"
#include "kernel.h"
#include "mw/dspusb.h"
#include "mw/stream.h"
#include "mwboard.h"
#include "sysmem.h"
#include "tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the stand-in host ----

struct Host {
  // Defaults for a healthy host that takes pictures; each test that uses the host assigns a fresh
  // Host and overrides what it needs. fail_tx is a countdown shared by tx and tx_audio: every
  // refused call uses up one failure.
  int32_t format = 2, rate = 30, header_pts = 1, fail_tx = 0;
  std::vector<Bytes> frames;  // reassembled from UVC payloads
  Bytes partial;
  std::vector<uint8_t> fids;
  std::vector<uint32_t> pts;
  std::vector<uint32_t> packet_sizes;  // data bytes of each packet of the last frame
  Bytes audio;                         // what uavc_tx_audio received, in order
  Bytes mic;                           // what the microphone's endpoint (format 3) received
  std::vector<uint32_t> audio_calls;
  uint32_t status = 0;
  int transfers = 0;
} host;

// Takes a transfer apart into 512-byte packets as a UVC host would. Each packet opens with its own
// header length and a flags byte: bit 0 is the frame toggle, bit 1 marks the end of a frame and
// bit 2 says a time stamp follows.
int32_t tx(uint32_t pipe, const void* buf, uint32_t len, uint32_t* sent, uint32_t) {
  if (host.fail_tx) {
    --host.fail_tx;
    // The refusal comes before any recording, so a failed transfer leaves no trace in frames, mic
    // or transfers.
    return -1;
  }
  ++host.transfers;
  EXPECT_EQ(pipe, 7u);
  const auto* p = static_cast<const uint8_t*>(buf);
  // Microphone samples carry no payload headers, so the bytes are kept as they arrive and not
  // parsed.
  if (host.format == 3) {
    host.mic.insert(host.mic.end(), p, p + len);
    return 0;
  }
  for (uint32_t at = 0; at < len;) {
    const uint32_t n = std::min<uint32_t>(512, len - at);
    const uint8_t hl = p[at], flags = p[at + 1];
    // An empty partial means this packet starts a new frame, which is why the toggle and the time
    // stamp are recorded once per frame and not once per packet.
    if (host.partial.empty()) {
      host.packet_sizes.clear();
      host.fids.push_back(flags & 1);
      if (flags & 4) {
        uint32_t t = 0;
        // The time stamp is little-endian in header bytes 2 to 5.
        for (int k = 0; k < 4; ++k) t |= uint32_t{p[at + 2 + k]} << (8 * k);
        host.pts.push_back(t);
      }
    }
    host.partial.insert(host.partial.end(), p + at + hl, p + at + n);
    host.packet_sizes.push_back(n - hl);
    // A frame may span several transfers: partial keeps growing across calls until a packet
    // carries the end flag.
    if (flags & 2) {
      host.frames.push_back(host.partial);
      host.partial.clear();
    }
    at += n;
  }
  if (sent) *sent = len;
  return 0;
}

int32_t tx_audio(const void* buf, uint32_t len) {
  if (host.fail_tx) {
    --host.fail_tx;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  host.audio.insert(host.audio.end(), p, p + len);
  host.audio_calls.push_back(len);
  return 0;
}

// The lambdas capture nothing, so they convert to plain function pointers; all state therefore
// lives in the global host. Operations not set here stay null.
usb_stack_ops stand_in() {
  usb_stack_ops o{};
  o.uavc_get_xu54 = [] { return host.format; };
  o.uavc_get_xu9 = [] { return host.rate; };
  o.uavc_set_dev_status = [](uint32_t b) { host.status |= b; };
  o.uavc_clr_dev_status = [](uint32_t b) { host.status &= ~b; };
  o.uavc_test_dev_status = [](uint32_t b) -> int32_t { return (host.status & b) == b; };
  o.uavc_video_ready = [] { return 1; };
  o.uavc_audio_ready = [] { return 1; };
  o.uavc_header_pts = [] { return host.header_pts; };
  o.uavc_stop = [] {};
  o.uavc_tx = tx;
  o.uavc_tx_audio = tx_audio;
  return o;
}
// Has static storage because its address is handed to mw_usb_set_stack and has to outlast the
// function that fills it in.
usb_stack_ops ops;

// A JPEG picture of libjpeg's making.
Bytes jpeg(int w, int h, int seed) {
  fstest::TempDir dir;
  Bytes ppm;
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  // Each sample wraps at 256, which gives gradients with sharp edges that differ by seed. With
  // seed 2, x 100 and y 50 the pixel is 200, 300 - 256 = 44, 400 - 256 = 144.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) ppm.push_back(static_cast<uint8_t>(x * (c + 1) + y * seed));
  hosttest::write_file(dir.file("in.ppm"), ppm);
  fstest::must("cjpeg -quality 90 '" + dir.file("in.ppm") + "' > '" + dir.file("out.jpg") + "'");
  return hosttest::read_file(dir.file("out.jpg"));
}

// A frame in DRAM, as the muxer hands it over.
struct Dram {
  uint8_t* p = nullptr;
  void* raw = nullptr;
  explicit Dram(const Bytes& b) {
    EXPECT_EQ(
        get_align_buf(reinterpret_cast<void**>(&p), &raw, static_cast<uint32_t>(b.size()), 32, 1),
        0);
    std::memcpy(p, b.data(), b.size());
  }
  // The release takes raw, the pointer the allocator returned for that purpose, not the p that the
  // data was copied to.
  ~Dram() { rel_align_buf(raw, 1); }
};

// Ties the stream's open time to a scope, so a test closes the stream by leaving the block. It has
// to be created on the board, after init.
struct Cam {
  STREAM_CONTEXT ctx{};
  const STREAM_DESC& d = mw_pccam_stream;
  Cam() { EXPECT_EQ(d.open(&ctx, u"USB", u"w"), 0); }
  ~Cam() { d.close(&ctx); }
  // Announces the kind and time first, then writes the data that they describe. The tests expect 0
  // for a frame sent, the full count for a kind the host's format does not take, and -1 for a
  // failed transmit.
  int32_t frame(uint32_t kind, const Bytes& b, uint64_t pts = 0) {
    // The 64-bit time goes in as low word, then high word; the other five words are zero.
    const uint32_t info[8] = {kind, static_cast<uint32_t>(pts), static_cast<uint32_t>(pts >> 32)};
    d.func(MW_STREAM_FRAME_INFO, reinterpret_cast<uintptr_t>(&ctx),
           reinterpret_cast<uintptr_t>(info));
    Dram m(b);
    return d.write(&ctx, static_cast<int32_t>(b.size()), m.p);
  }
};

// Installs the host before the streams are initialised and removes it after the body, so a Cam
// inside the body closes with the host still present. A failed ASSERT leaves the lambda early and
// the body does not run.
void boot(std::function<void()> body) {
  mwboard::run_board(
      [&] {
        ops = stand_in();
        mw_usb_set_stack(&ops);
        ASSERT_EQ(mw_pccam_stream.init(), 0);
        ASSERT_EQ(mw_usbvideo_stream.init(), 0);
        ASSERT_EQ(mw_usbmjpeg_stream.init(), 0);
        body();
        mw_usb_set_stack(nullptr);
      },
      60 * sim::NS_PER_S);
}

// A flush waits for the stream to be closed: with none opened since the start it answers at once
// (every player's close asks one), while one is open it waits its second, after the close again
// at once. Judged on the board's time.
TEST(PcCam, FlushWaitsOnlyWhileAStreamIsOpen) {
  boot([] {
    const auto flush_ms = [] {
      SYSTIM a{}, b{};
      get_tim(&a);
      EXPECT_EQ(mw_pccam_stream.func(MW_STREAM_FLUSH, 0, 0), 0);
      get_tim(&b);
      return b.ltime - a.ltime;
    };
    EXPECT_EQ(flush_ms(), 0) << "none opened yet";
    {
      Cam cam;
      EXPECT_GE(flush_ms(), 1000) << "open";
    }
    EXPECT_EQ(flush_ms(), 0) << "closed";
  });
}

TEST(PcCam, MotionJpegReassemblesFromUvcPayloads) {
  const std::vector<Bytes> pics = {jpeg(320, 240, 1), jpeg(160, 120, 2), jpeg(640, 480, 3)};
  // The host is global and keeps what the previous test recorded, so it is reset before the board
  // starts.
  host = Host{};
  boot([&] {
    Cam cam;
    for (size_t k = 0; k < pics.size(); ++k)
      EXPECT_EQ(cam.frame(2, pics[k], 90000 * k), 0) << "sent";
  });
  ASSERT_EQ(host.frames.size(), pics.size());
  fstest::TempDir dir;
  for (size_t k = 0; k < pics.size(); ++k) {
    EXPECT_TRUE(host.frames[k] == pics[k]) << "frame " << k;
    hosttest::write_file(dir.file("f.jpg"), host.frames[k]);
    // djpeg reports corrupt data on stderr, possibly with a picture still written; merging stderr
    // into the output lets the empty-output check catch that.
    const auto r = hosttest::run("djpeg -outfile /dev/null '" + dir.file("f.jpg") + "' 2>&1");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "") << "no warnings";
  }
  EXPECT_EQ(host.fids, (std::vector<uint8_t>{1, 0, 1})) << "the frame toggle flips";
  ASSERT_EQ(host.pts.size(), 3u);
  // The header's clock is the 90000-per-step time times 1000 / 512: 90000000 >> 9 = 175781.
  EXPECT_EQ(host.pts[1], static_cast<uint32_t>(uint64_t{90000} * 1000 >> 9));
}

// With a time stamp the header is 2 + 4 = 6 bytes, leaving 506 of 512 for data. Nineteen full
// packets carry 9614 bytes and the twentieth the remaining 386.
TEST(PcCam, PacketsOfA10000ByteFrame) {
  host = Host{};
  Bytes frame(10000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
  boot([&] {
    Cam cam;
    EXPECT_EQ(cam.frame(2, frame), 0);
  });
  ASSERT_EQ(host.frames.size(), 1u);
  EXPECT_TRUE(host.frames[0] == frame);
  ASSERT_EQ(host.packet_sizes.size(), 20u);
  EXPECT_EQ(host.packet_sizes[0], 506u);
  EXPECT_EQ(host.packet_sizes.back(), 386u);
}

TEST(PcCam, FrameRateReducedToTheHosts) {
  host = Host{};
  host.rate = 15;
  host.header_pts = 0;
  const Bytes f(700, 0x55);
  boot([&] {
    Cam cam;
    int sent = 0;
    // Counts the frames answered with 0; a frame skipped to meet the host's rate must answer
    // something else.
    for (int k = 0; k < 30; ++k) sent += cam.frame(2, f) == 0;
    EXPECT_EQ(sent, 15);
  });
  EXPECT_EQ(host.frames.size(), 15u);
  EXPECT_TRUE(host.pts.empty()) << "2-byte headers carry no time";
}

TEST(PcCam, OtherKindsAndSixFailures) {
  host = Host{};
  const Bytes f(700, 0x55);
  // Runs the board directly instead of through boot, because the warnings are checked in the log
  // that run_board returns.
  std::string tap = mwboard::run_board(
      [&] {
        ops = stand_in();
        mw_usb_set_stack(&ops);
        ASSERT_EQ(mw_pccam_stream.init(), 0);
        Cam cam;
        EXPECT_EQ(cam.frame(0, f), 700) << "audio is no UVC payload";
        host.fail_tx = 6;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(cam.frame(2, f), -1) << k;
        // The six failures are used up by now, so the host would accept this frame; that frames is
        // still empty at the end shows the stream itself stopped.
        EXPECT_EQ(cam.frame(2, f), 0) << "stopped: nothing more is sent";
        HMI_MSG m = 0;
        // A timeout of 0 polls, so the message must already be queued when the sixth failure
        // returns.
        EXPECT_EQ(hmi_trcv_msg(&m, 0), E_OK);
        EXPECT_EQ(m, 0xF1000007u);
        mw_usb_set_stack(nullptr);
      },
      60 * sim::NS_PER_S);
  EXPECT_NE(tap.find("[Warning] Usb Video Class only transmit MJPEG frame."), std::string::npos);
  EXPECT_NE(tap.find("tx fail count reach 6 * N, stop encode."), std::string::npos);
  EXPECT_TRUE(host.frames.empty());
}

// The microphone's samples reach the host once each, in order, whatever the block's size; a
// block larger than the bounce buffer is dropped whole.
TEST(PcCam, AudioSamplesReachTheMicrophoneEndpointOnce) {
  host = Host{};
  host.format = 3;
  Bytes sent;
  boot([&] {
    Cam cam;
    for (uint32_t n : {1920u, 700u, 513u, 2u}) {
      Bytes b(n);
      // Starting from the running total gives each block a different first byte (0, 128, 60, 61),
      // so a repeated or swapped block shows up.
      for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(sent.size() + i * 13);
      EXPECT_EQ(cam.frame(0, b), 0) << n;
      sent.insert(sent.end(), b.begin(), b.end());
    }
    // The dropped block also answers 0, so the proof that it was dropped is the final comparison,
    // where sent does not include it.
    EXPECT_EQ(cam.frame(0, Bytes(0x19001, 1)), 0) << "dropped";
    EXPECT_EQ(cam.frame(2, Bytes(700, 2)), 700) << "no picture on the microphone";
  });
  EXPECT_EQ(host.mic, sent);
}

TEST(UsbVideo, BytesComeOutOfItsPacketsInOrder) {
  host = Host{};
  Bytes data(8224 * 5 + 100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  boot([&] {
    STREAM_CONTEXT ctx{};
    const STREAM_DESC& d = mw_usbvideo_stream;
    ASSERT_EQ(d.open(&ctx, u"V", u"w"), 0);
    Dram m(data);
    for (size_t at = 0; at < data.size(); at += 3000) {
      const auto n = static_cast<int32_t>(std::min<size_t>(3000, data.size() - at));
      EXPECT_EQ(d.write(&ctx, n, m.p + at), n);
    }
    EXPECT_EQ(d.close(&ctx), 0);
  });
  // The 41220 bytes arrive in writes of 3000 that do not line up with the packets. Five packets
  // take 41120; the last 100 bytes do not fill one and are not transmitted, even by close.
  EXPECT_EQ(host.audio_calls, std::vector<uint32_t>(5, 8224u));
  EXPECT_TRUE(std::equal(host.audio.begin(), host.audio.end(), data.begin()));
}

TEST(UsbMjpegRing, HoldsTwentyNineBlocks) {
  boot([] {
    STREAM_CONTEXT ctx{};
    const STREAM_DESC& d = mw_usbmjpeg_stream;
    ASSERT_EQ(d.open(&ctx, u"M", u"w"), 0);
    // Filled with 0xEE so that the zeros must have been written by the read.
    Bytes out(4096 * 2, 0xEE);
    EXPECT_EQ(d.read(&ctx, 8192, out.data()), 8192) << "empty: zeros of the full count";
    EXPECT_EQ(out, Bytes(8192, 0));
    EXPECT_EQ(d.eos(&ctx), 0);
    Bytes blocks(4096 * 30);
    // Every byte of a block holds the block's index, so a lost or reordered block is visible when
    // read back.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(i / 4096);
    // Offering 30 blocks stores 29 and reports the 118784 bytes taken; the excess block is refused
    // without failing the write.
    EXPECT_EQ(d.write(&ctx, 4096 * 30, blocks.data()), 4096 * 29);
    Bytes back(4096 * 29);
    EXPECT_EQ(d.read(&ctx, 4096 * 29, back.data()), 4096 * 29);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), blocks.begin()));
    EXPECT_EQ(d.write(&ctx, 100, blocks.data()), -1) << "whole blocks only";
    EXPECT_EQ(d.get_length(&ctx), 0x7FFFFFFF);
    EXPECT_EQ(d.close(&ctx), 0);
  });
}

}  // namespace
