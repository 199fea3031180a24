// The board's USB/IP server judged by the hosts on the far side of the cable: a user-space
// USB/IP host (usbip_client.py) speaking the wire protocol over 127.0.0.1 (device list, import,
// enumeration, the simple class's loop-back, halts, refused requests, an unlink, a host that
// vanishes mid-transfer; the web camera's descriptor sets, probe and commit, entity controls and
// Motion-JPEG payloads in its three personalities), and the Linux kernel's own host stack through
// usbip attach, lsusb and a libusb loop-back: this machine's kernel where it can load vhci-hcd
// (kernel_host.sh), else a Debian kernel under QEMU (qemu_host.sh). The user-space host has no
// time-outs of its own, so its board runs in virtual time; the kernel's are in wall-clock time, so
// its board is paced.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hmi.h"
#include "host.h"
#include "key_input.h"
#include "mw/dspusb.h"
#include "mw/stream.h"
#include "printk.h"
#include "sim/cpu.h"
#include "sim/usbip.h"
#include "usb/uavc.h"
#include "usb/udc.h"
#include "usb/usb_class.h"
#include "usb_rig.h"

extern char** environ;

namespace {

using drv::B;

const std::string DIR = CARDV_SOURCE_DIR "/tests/usb/";

// A listening socket on 127.0.0.1 through which a host script says it has seen the device: each
// connection made to it is one word, taken and closed at once.
struct Signal {
  int fd = -1;
  uint16_t port = 0;
  Signal() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~Signal() {
    if (fd >= 0) ::close(fd);
  }
  // Whether a word came since the last look.
  bool heard() {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

// The simple class up, the server listening; runs `argv` + the port (+ `extra`) until it ends
// and answers its exit status. With `switch_signal`, the firmware stops the class and starts it
// again, as a class switch does, whenever the host says so through it: the host has seen the
// device first, however long a loaded machine made it take.
// The class served (the simple class unless said), what runs before it starts, and what runs in
// place of the firmware's wait between two looks at the host.
struct ClassHooks {
  int32_t (*start_class)() = mw_usb_start_simple_class;
  uint32_t id = 5;
  std::function<void()> before;
  std::function<void()> idle;
  std::function<void()> after;  // once the host has ended
};

int serve(std::vector<std::string> argv, const std::vector<std::string>& extra, bool paced,
          Signal* switch_signal = nullptr, const ClassHooks& hooks = {},
          const std::string& out = "") {
  int status = -1;
  const ktest::Result r = drv::run(
      [&] {
        usbrig::cable_in();
        if (hooks.before) hooks.before();
        ASSERT_EQ(hooks.start_class(), 0);
        ASSERT_EQ(mw_usb_get_class(), hooks.id);
        dly_tsk(2);
        sim::UsbIpServer server(B().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        if (paced) sim::cpu().set_realtime(true);
        argv.push_back(std::to_string(server.port()));
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        // With `out`, what the host prints goes to that file.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!out.empty())
          posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(spawned, 0);
        // Unpaced, the board's time waits for the host whenever it owes the next request; its
        // end (the process's descriptor) wakes it too.
        const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (!paced) server.hold(true, {ended});
        while (waitpid(pid, &status, WNOHANG) == 0) {
          if (hooks.idle) {
            hooks.idle();
          } else {
            dly_tsk(5);
          }
          if (switch_signal && switch_signal->heard()) {
            EXPECT_EQ(mw_usb_stop_class(), 0);
            dly_tsk(100);
            EXPECT_EQ(hooks.start_class(), 0);
          }
        }
        server.hold(false);
        if (ended >= 0) close(ended);
        sim::cpu().set_realtime(false);
        if (hooks.after) hooks.after();
        usb_dev_shutdown();
      },
      3600 * sim::NS_PER_S);
  // The board's last words when the run went wrong.
  if (::testing::Test::HasFailure() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "%s\n%s\n", r.console.c_str(),
                 r.tap.substr(r.tap.size() > 6000 ? r.tap.size() - 6000 : 0).c_str());
  return status;
}

TEST(UsbIp, UserSpaceHostEnumeratesAndLoopsBackThroughTheServer) {
  const int status = serve({PYTHON3, DIR + "usbip_client.py"}, {}, false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
}

// ---- the web camera ----

// The web-camera application's side as the class needs it: the personality selected before the
// class starts, the encode started on the host's stream start (0xF1000006) and stopped on its
// stop (0xF1000007), with the encoder's frames written into the PC-camera stream. Every class
// message is kept.
struct Webcam {
  void (*select)() = uavc_select_uvc;
  std::vector<uint32_t> msgs;
  int32_t brightness = 0;  // as the application read it on its message
  STREAM_CONTEXT ctx{};
  bool open = false;
  uint32_t frame = 0;
  uint8_t* buf = nullptr;

  // The encoder's frame k (usbip_client.py's frame_bytes): JPEG markers round its number and a
  // pattern.
  static std::vector<uint8_t> frame_bytes(uint32_t k) {
    const uint32_t n = 2000 + (k % 7) * 613;
    std::vector<uint8_t> b = {0xFF, 0xD8};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(k >> (8 * i)));
    for (uint32_t i = 0; i < n - 10; ++i)
      b.push_back(static_cast<uint8_t>(k * 29 + i * 7 + (i >> 8)));
    for (uint8_t x : {0x00, 0x00, 0xFF, 0xD9}) b.push_back(x);
    return b;
  }

  void start_encode() {
    if (uavc_test_dev_status(UAVC_ENCODING)) {
      printk("[Warning] usb_start_encode(): device is in encode state.");
      return;
    }
    uavc_set_dev_status(UAVC_ENCODING);
    printk("usb_start_encode().");
    ASSERT_EQ(mw_pccam_stream.open(&ctx, u"USB", u"w"), 0);
    open = true;
    started_at = sim::sched().now();
  }
  void stop_encode() {
    if (!uavc_test_dev_status(UAVC_ENCODING)) {
      printk("[Webcam] usb_stop_encode(): not in encoding state.");
      return;
    }
    if (open) mw_pccam_stream.close(&ctx);
    open = false;
    uavc_clr_dev_status(UAVC_ENCODING);
    uavc_flush_fifo_guard();
  }
  // Pictures the encoder stands in with, by the committed size (320 x 240 first): when there
  // are some, frames cycle through those of the size instead of frame_bytes.
  std::vector<std::vector<uint8_t>> pictures[2];
  uint32_t buf_size = 8192;

  void write_frame() {
    const auto& pics = pictures[uavc_get_enc_size() == 7 ? 0 : 1];
    const std::vector<uint8_t> f = pics.empty() ? frame_bytes(frame) : pics[frame % pics.size()];
    ++frame;
    if (f.size() > buf_size) return;
    const uint32_t info[8] = {2};
    mw_pccam_stream.func(MW_STREAM_FRAME_INFO, reinterpret_cast<uintptr_t>(&ctx),
                         reinterpret_cast<uintptr_t>(info));
    std::memcpy(buf, f.data(), f.size());
    mw_pccam_stream.write(&ctx, static_cast<int32_t>(f.size()), buf);
  }
  // The board time the encoder takes to start (none unless said): a kernel host's URBs are in
  // place by then, so that the first frame reaches it whole.
  sim::ns_t warm_up = 0, started_at = 0;

  void idle() {
    HMI_MSG m = 0;
    while (hmi_trcv_msg(&m, open ? 0 : 5) == E_OK) {
      if ((m & 0xFFFFFF00) != UAVC_MSG) continue;
      msgs.push_back(m);
      if (m == UAVC_MSG + 0x0E) brightness = uavc_get_brightness();
      if (m == UAVC_MSG + 0x06) start_encode();
      if (m == UAVC_MSG + 0x07) stop_encode();
    }
    if (!open) return;
    if (sim::sched().now() < started_at + warm_up) return (void)dly_tsk(5);
    write_frame();
    // The encoder's pace: a frame every few milliseconds of the board's time.
    dly_tsk(5);
  }
  ClassHooks hooks() {
    ClassHooks h;
    h.start_class = mw_usb_start_video_class;
    h.id = 7;
    h.before = [this] {
      mw_pccam_stream.init();
      buf = usbrig::dram_buf(buf_size);
      select();
    };
    h.idle = [this] { idle(); };
    return h;
  }
  // The stream's isochronous packets on the bus: how many, whether each went in a frame of its
  // own, and how many were lost.
  uint64_t iso_packets = 0, iso_lost = 0;
  bool paced = true;
  bool saw(uint32_t code) const {
    return std::find(msgs.begin(), msgs.end(), UAVC_MSG + code) != msgs.end();
  }
};

// The user-space host's check `check` against the camera; the bus's capture written to `pcap`.
int serve_camera(Webcam& cam, const std::string& check, const std::string& pcap) {
  ClassHooks h = cam.hooks();
  h.after = [&] {
    EXPECT_TRUE(B().udc.write_pcap(pcap));
    uint64_t last_frame = 0;
    for (const sim::Udc::Transaction& t : B().udc.log()) {
      if (t.kind != 'I' || t.ep != 3 || t.reply != sim::Udc::Reply::Ack || t.data.empty()) continue;
      const uint64_t frame = t.at / sim::Udc::FRAME_NS;
      cam.paced &= cam.iso_packets == 0 || frame > last_frame;
      last_frame = frame;
      ++cam.iso_packets;
    }
    cam.iso_lost = B().udc.iso_lost();
  };
  return serve({PYTHON3, DIR + "usbip_client.py"}, {check}, false, nullptr, h);
}

// tshark's count of the capture's frames that `filter` keeps.
int tshark_count(const std::string& pcap, const std::string& filter) {
  const auto r = hosttest::run("tshark -r " + pcap + " -Y '" + filter + "' 2>/dev/null | wc -l");
  return r.rc == 0 ? std::atoi(r.out.c_str()) : -1;
}

TEST(UsbIp, WebCameraNegotiatesControlsAndStreamsMotionJpegToAUserSpaceHost) {
  Webcam cam;
  hosttest::TempDir dir;
  const std::string pcap = dir.file("uvc.pcap");
  const int status = serve_camera(cam, "uvc", pcap);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
  // What the application was told, and the state it reads.
  for (uint32_t code : {0x41u, 0x1Fu, 0x03u, 0x06u, 0x07u, 0x0Eu, 0x10u, 0x11u, 0x0Cu})
    EXPECT_TRUE(cam.saw(code)) << std::hex << code;
  EXPECT_EQ(uavc_get_brightness(), 0xFF9C);
  EXPECT_EQ(uavc_get_contrast(), 256) << "clamped";
  EXPECT_EQ(uavc_get_sharpness(), 5) << "clamped";
  EXPECT_EQ(uavc_get_frame_rate(), 30u);
  EXPECT_EQ(uavc_get_enc_size(), 7u);
  EXPECT_EQ(uavc_get_xu8(), 1u);
  EXPECT_EQ(uavc_get_mjpeg_quality(), 50u) << "the last commit's 5000";
  EXPECT_EQ(uavc_video_is_on(), 0);
  EXPECT_EQ(uavc_get_dev_status() & UAVC_ENCODING, 0u);
  // tshark reads the bus without complaint (but for its taking every answer of the probe control
  // for a probe record, the one byte of GET_INFO too), the descriptor totals of both speeds, the
  // payloads as isochronous transfers.
  EXPECT_EQ(tshark_count(pcap, "(_ws.malformed || _ws.expert.severity >= \"warning\") && "
                               "!(usbvideo.control.interface == 1 && usb.data_len == 1)"),
            0);
  for (const char* total : {"usb.wTotalLength == 344", "usb.wTotalLength == 266",
                            "usbvideo.totalLength == 78", "usbvideo.totalLength == 203",
                            "usbvideo.totalLength == 125"})
    EXPECT_GT(tshark_count(pcap, total), 0) << total;
  EXPECT_GT(tshark_count(pcap, "usb.transfer_type == 0"), 50);
  // The payloads went at the bus's pace: a packet a frame, none lost on the way.
  EXPECT_GT(cam.iso_packets, 50u);
  EXPECT_TRUE(cam.paced) << "two payloads in one frame";
  EXPECT_EQ(cam.iso_lost, 0u);
}

TEST(UsbIp, MicrophoneControlsReachTheStateRecord) {
  Webcam cam;
  cam.select = uavc_select_uac;
  hosttest::TempDir dir;
  const std::string pcap = dir.file("uac.pcap");
  const int status = serve_camera(cam, "uac", pcap);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
  EXPECT_EQ(uac_get_volume_db256(), -64 * 256);
  EXPECT_EQ(uavc_get_ain_volume(), 16u) << "-64 dB, and the mute taken off again";
  EXPECT_EQ(uac_get_mute(), 0u);
  EXPECT_TRUE(cam.saw(0x2F));
  EXPECT_TRUE(cam.saw(0x06));
  EXPECT_EQ(tshark_count(pcap, "_ws.malformed || _ws.expert.severity >= \"warning\""), 0);
  EXPECT_GT(tshark_count(pcap, "usb.wTotalLength == 116"), 0);
  EXPECT_GT(tshark_count(pcap, "usbaudio.ac_if_hdr.wTotalLength == 38"), 0);
}

TEST(UsbIp, ProprietaryCameraIgnoresTheAlternateSetting) {
  Webcam cam;
  cam.select = uavc_select_proprietary;
  hosttest::TempDir dir;
  const int status = serve_camera(cam, "proprietary", dir.file("p.pcap"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
  EXPECT_FALSE(cam.saw(0x06));
  EXPECT_EQ(uavc_get_xu54(), 0u);
}

// The cable pulled while the camera streams: the host loses the device, the stream's transfers
// fail, and after six failures in a row the stream tells the application it stopped, which ends
// the encoding.
TEST(UsbIp, WebCameraStreamStopsWhenTheCableIsPulled) {
  Webcam cam;
  ClassHooks h = cam.hooks();
  uint32_t pulled_at = 0;
  h.idle = [&] {
    cam.idle();
    if (!pulled_at && cam.open && cam.frame >= 20) {
      pulled_at = cam.frame;
      B().inputs.usb_cable(false);
    }
  };
  h.after = [&] {
    // The encoder goes on writing until the stream gives up.
    for (int i = 0; i < 40 && !cam.saw(0x07); ++i) cam.idle();
  };
  const int status = serve({PYTHON3, DIR + "usbip_client.py"}, {"uvc_pull"}, false, nullptr, h);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client's failures are printed above";
  EXPECT_GT(pulled_at, 0u);
  EXPECT_TRUE(cam.saw(0x07)) << "the stream's stop";
  EXPECT_FALSE(cam.open) << "the encoding ended";
  EXPECT_LE(cam.frame, pulled_at + 12) << "six failed frames, not more than twice over";
}

// A kernel host script: skipped with its reason when `--check` says this machine cannot run it,
// else run against the paced board with the vendor id, the libusb loop-back program and the port
// on which the host asks for the class switch (under its third import, once it has seen it).
void kernel_host(const char* script) {
  const std::string check = "sh " + DIR + script + " --check";
  FILE* p = popen(check.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool said = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << (said ? line : "skipped");
  char vid[8];
  std::snprintf(vid, sizeof vid, "%04x", USB_VENDOR_ID);
  Signal sig;
  ASSERT_NE(sig.port, 0) << "a socket for the host's word";
  const int status =
      serve({"sh", DIR + script}, {vid, CARDV_LIBUSB_LOOP, std::to_string(sig.port)}, true, &sig);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the script's failures are printed above";
}

TEST(UsbIp, KernelHostListsTheSimpleClass) { kernel_host("kernel_host.sh"); }

// The camera first, the microphone once the host asks for the switch.
int class_starts = 0;
int32_t start_camera_then_microphone() {
  (class_starts++ == 0 ? uavc_select_uvc : uavc_select_uac)();
  return mw_usb_start_video_class();
}

// The web camera through the kernel's uvcvideo, with ffmpeg's v4l2 input and a PC's brightness
// control, then the microphone's mixer through snd-usb-audio: here where vhci-hcd loads, else in
// the QEMU guest (one boot for both). The encoder stands in with JPEG
// pictures of the committed size that ffmpeg's test source draws, its frame count on each.
// Outside the sanitizer build: its cost is the guest's boot and ffmpeg's in software emulation;
// the class's code it drives runs under the sanitizers in the user-space host's cases above.
TEST(UsbIp, KernelHostCapturesTheWebCamera) {
#ifdef CARDV_SANITIZE
  GTEST_SKIP() << "a Linux guest under QEMU: outside the sanitizer build";
#endif
  std::string script = "kernel_webcam.sh";
  std::vector<std::string> argv;
  auto usable = [](const std::string& cmd, std::string& why) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[256] = {};
    const bool said = std::fgets(line, sizeof line, p) != nullptr;
    const int rc = pclose(p);
    why = said ? line : "skipped";
    return !(WIFEXITED(rc) && WEXITSTATUS(rc) == 77);
  };
  std::string why;
  if (usable("sh " + DIR + "kernel_webcam.sh --check", why)) {
    argv = {"sh", DIR + "kernel_webcam.sh"};
  } else if (usable("sh " + DIR + "qemu_host.sh --check", why)) {
    argv = {"sh", DIR + "qemu_host.sh", "--webcam"};
  } else {
    GTEST_SKIP() << why;
  }
  hosttest::TempDir dir;
  Webcam cam;
  cam.buf_size = 256 << 10;
  cam.warm_up = 200 * sim::NS_PER_MS;
  const char* sizes[2] = {"320x240", "640x480"};
  for (int k = 0; k < 2; ++k) {
    const std::string pattern = dir.file(std::string("p") + sizes[k] + "-%02d.jpg");
    ASSERT_EQ(hosttest::run("ffmpeg -v error -f lavfi -i testsrc=size=" + std::string(sizes[k]) +
                            ":rate=30 -frames:v 30 -q:v 8 -y " + pattern)
                  .rc,
              0);
    for (int i = 1; i <= 30; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "p%s-%02d.jpg", sizes[k], i);
      cam.pictures[k].push_back(hosttest::read_file(dir.file(name)));
      ASSERT_FALSE(cam.pictures[k].back().empty()) << name;
    }
  }
  const std::string out = dir.file("host.txt");
  ClassHooks h = cam.hooks();
  h.start_class = start_camera_then_microphone;
  class_starts = 0;
  Signal sig;
  ASSERT_NE(sig.port, 0) << "a socket for the host's word";
  const int status =
      serve(argv, {CARDV_PC_CONTROLS, std::to_string(sig.port)}, true, &sig, h, out);
  const std::vector<uint8_t> said = hosttest::read_file(out);
  std::string host(said.begin(), said.end());
  std::erase(host, '\r');  // a serial console's line ends
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << host;
  auto has = [&](const std::string& line) { return host.find(line) != std::string::npos; };
  // The formats and intervals the kernel lists: Motion JPEG at both sizes, six rates each.
  for (const char* size : sizes) {
    for (const char* rate : {"1/30", "1/25", "1/20", "1/15", "1/10", "1/5"})
      EXPECT_TRUE(has(std::string("webcam fmt MJPG ") + size + " " + rate + "\n")) << size << rate << host;
  }
  EXPECT_TRUE(has("Motion-JPEG : 320x240 640x480")) << "ffmpeg's list" << host;
  EXPECT_TRUE(has("webcam probe 320x240 mjpeg,320,240,50")) << host;
  EXPECT_TRUE(has("webcam probe 640x480 mjpeg,640,480,50")) << host;
  EXPECT_TRUE(has("webcam decode 320x240 errors 0")) << host;
  EXPECT_TRUE(has("webcam decode 640x480 errors 0")) << host;
  EXPECT_TRUE(has("webcam decoded 320x240 frames 50")) << host;
  EXPECT_TRUE(has("webcam decoded 640x480 frames 50")) << host;
  // The PC's brightness reaches the state record and the application.
  EXPECT_TRUE(has("webcam ctrl 9963776 -100")) << host;
  EXPECT_EQ(cam.brightness, 0xFF9C) << "the state record on the application's message";
  // The mixer's volume at its top and its capture switch off reach the feature unit.
  EXPECT_EQ(class_starts, 2) << "the microphone after the camera";
  EXPECT_TRUE(has("webcam mixer Mic Capture Switch 0")) << host;
  EXPECT_EQ(uac_get_volume_db256(), 0x7FFF);
  EXPECT_EQ(uac_get_mute(), 1u);
  EXPECT_EQ(uavc_get_ain_volume(), 0u) << "muted";
  EXPECT_TRUE(cam.saw(0x2F));
}

// Where this machine's kernel cannot load vhci-hcd, a Debian kernel under QEMU does it.
TEST(UsbIp, QemuGuestKernelListsAndLoopsBackTheSimpleClass) { kernel_host("qemu_host.sh"); }

}  // namespace
