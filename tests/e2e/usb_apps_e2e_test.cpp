// The recorder on a PC's cable through the run command: the USB menu's card-reader choice hands
// the card to a PC on the USB/IP server (msc_client.py reads it whole against the card image
// and writes a file into it); the cable pulled, the recorder reads its slots again and the car
// recorder powers off, the card judged by fsck.fat and mtools. A cable from a charger (no host)
// goes back to recording after 1.5 s and is told a charger 20 s later.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "sim/video.h"

namespace usb_e2e {

using hosttest::run;

// A port on 127.0.0.1 that nothing listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string log_tail(const std::string& s) { return s.substr(s.size() > 5000 ? s.size() - 5000 : 0); }

size_t pos(const std::string& s, const std::string& what, size_t from = 0) {
  return s.find(what, from);
}

struct PcRun {
  hosttest::TempDir dir;
  // `card` empty: the card image in the slot from the start.
  std::string cardv(const std::string& until, const std::string& scenario,
                    const std::string& extra = "", const std::string& card = "") const {
    const std::string scn = dir / "usb.scn";
    hosttest::write_file(scn, std::vector<uint8_t>(scenario.begin(), scenario.end()));
    return std::string(CARDV_BINARY) + " --until " + until + " --scenario " + scn + " --nand " +
           (dir / "nand.img") + " --card " +
           (card.empty() ? (dir / "card.img") + ",size=64M" : card) + " --rtc " + (dir / "rtc") +
           " --console none --dsp-production small " + extra;
  }
};

// The PC reads the card the recorder gives it, equal to the card's image, and writes a file; the
// internal drive (larger than 32 MB) is listed beside it. The cable pulled: the slots are read
// again (the card inserted once more) and the car recorder powers off; the file is on the card
// and the volume is clean.
TEST(UsbApps, CardReaderGivesTheCardToThePcThroughTheRunCommand) {
  PcRun k;
  ASSERT_TRUE(hosttest::new_chip(k.dir / "nand.img"));
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string log = k.dir / "cardv.log";
  const std::string work = k.dir.path;
  // A first boot sets the new chip and the card up; at the next, the menu's first choice is the
  // card reader. The PC polls the server's list until the device is exported; the cable is
  // pulled a second after the PC has told its end by a file, however long it took, and the
  // recorder's power-off ends the run.
  ASSERT_EQ(run(k.cardv("6s", "0s usb-cable in\n") + " > /dev/null 2>&1").rc, 0);
  const std::string done = k.dir / "pc.done";
  const hosttest::Cmd r = run(
      k.cardv("600s", "0s usb-cable in\n4s key SET\n5s wait-for " + done + "\n6s usb-cable out\n",
              "--usbip " + std::to_string(port)) +
      " > " + log + " 2>&1 & cardv=$!; python3 " MSC_CLIENT_PY " " + std::to_string(port) +
      " reader " + (k.dir / "card.img") + " " + work + "; pc=$?; touch " + done +
      "; wait $cardv; echo cardv=$?; exit $pc");
  const std::vector<uint8_t> bytes = hosttest::read_file(log);
  const std::string out(bytes.begin(), bytes.end());
  ASSERT_EQ(r.rc, 0) << r.out << run("grep -n 'app_switch_to:\\|msc\\|Card\\|USB\\|key' " + log).out;
  EXPECT_NE(r.out.find("units 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cardv=0"), std::string::npos) << r.out;
  const size_t opened = pos(out, "app_switch_to: opened 42");
  const size_t pulled = pos(out, "USB cable pulled out");
  ASSERT_NE(opened, std::string::npos) << log_tail(out);
  ASSERT_NE(pulled, std::string::npos) << log_tail(out);
  EXPECT_NE(pos(out, "Card inserted: D", pulled), std::string::npos) << log_tail(out);
  EXPECT_NE(pos(out, "app_switch_to: replaced 42 by 17", pulled), std::string::npos) << log_tail(out);
  EXPECT_NE(pos(out, "the firmware switched the power off", pulled), std::string::npos);
  EXPECT_EQ(pos(out, "msc_msg_handler: back to preview"), std::string::npos) << log_tail(out);

  const std::string part = hosttest::card_volume(k.dir / "card.img", k.dir / "part.img");
  ASSERT_FALSE(part.empty());
  const hosttest::Cmd fsck = run("fsck.fat -n " + part);
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const hosttest::Cmd note = run("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::FROMPC.TXT");
  EXPECT_EQ(note.rc, 0) << note.out;
  EXPECT_EQ(note.out.find("written by the PC\n"), 0u) << note.out;
}

// The card reader started with the slot empty: the PC holds the device with no card in it; the
// card then put in goes to the PC alone (the recorder does not take it up), which reads it whole
// and writes a file; after the cable is pulled the recorder reads the slot and finds the card.
TEST(UsbApps, CardInsertedWhileTheReaderRunsGoesToThePc) {
  PcRun k;
  ASSERT_TRUE(hosttest::new_chip(k.dir / "nand.img"));
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string log = k.dir / "cardv.log";
  const std::string work = k.dir.path;
  const std::string card = k.dir / "card.img";
  ASSERT_EQ(run(k.cardv("6s", "0s usb-cable in\n") + " > /dev/null 2>&1").rc, 0);
  const std::string attached = k.dir / "pc.attached", done = k.dir / "pc.done";
  const hosttest::Cmd r = run(
      k.cardv("600s",
              "0s usb-cable in\n4s key SET\n5s wait-for " + attached + "\n6s sd-insert 0 " + card +
                  "\n7s wait-for " + done + "\n8s usb-cable out\n",
              "--usbip " + std::to_string(port), "none") +
      " > " + log + " 2>&1 & cardv=$!; python3 " MSC_CLIENT_PY " " + std::to_string(port) +
      " reader_late " + card + " " + work + "; pc=$?; touch " + done +
      "; wait $cardv; echo cardv=$?; exit $pc");
  const std::vector<uint8_t> bytes = hosttest::read_file(log);
  const std::string out(bytes.begin(), bytes.end());
  ASSERT_EQ(r.rc, 0) << r.out << log_tail(out);
  EXPECT_NE(r.out.find("card unit 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cardv=0"), std::string::npos) << r.out;
  const size_t opened = pos(out, "app_switch_to: opened 42");
  const size_t inserted = pos(out, "inserted in slot 0", opened);
  const size_t pulled = pos(out, "USB cable pulled out", inserted);
  ASSERT_NE(pulled, std::string::npos) << log_tail(out);
  EXPECT_EQ(pos(out, "Card inserted: D", inserted), pos(out, "Card inserted: D", pulled))
      << "the recorder left the card to the PC" << log_tail(out);
  EXPECT_NE(pos(out, "Card inserted: D", pulled), std::string::npos) << log_tail(out);
  const std::string part = hosttest::card_volume(card, k.dir / "part.img");
  ASSERT_FALSE(part.empty());
  const hosttest::Cmd fsck = run("fsck.fat -n " + part);
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const hosttest::Cmd note = run("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::FROMPC.TXT");
  EXPECT_EQ(note.out.find("written by the PC\n"), 0u) << note.out;
}

// The video project's recorder on a charger: the card reader chosen, no host configures the
// device; after 1.5 s the recorder comes back (the video recorder's place), 20 s later the
// charger is told and the class stopped.
TEST(UsbApps, ChargerBackToRecordingThenTimedOut) {
  PcRun k;
  ASSERT_TRUE(hosttest::new_chip(k.dir / "nand.img"));
  const hosttest::Cmd r =
      run(k.cardv("30s", "0s usb-cable in\n4s key SET\n",
                  "--cmdline 'mmc8=disable vireo=dv_type vireo=dcf_type_cardv'") +
          " 2>&1");
  ASSERT_EQ(r.rc, 0) << log_tail(r.out);
  const size_t opened = pos(r.out, "app_switch_to: opened 42");
  ASSERT_NE(opened, std::string::npos) << log_tail(r.out);
  const size_t back = pos(r.out, "msc_msg_handler: back to preview and start msc_charger_detection_handler...", opened);
  ASSERT_NE(back, std::string::npos) << log_tail(r.out);
  const size_t recorder = pos(r.out, "app_switch_to: replaced 42 by 22", back);
  ASSERT_NE(recorder, std::string::npos) << log_tail(r.out);
  const size_t charger = pos(r.out, "msc_charger_detection_handler: Time out. It's Charger", recorder);
  ASSERT_NE(charger, std::string::npos) << log_tail(r.out);
  EXPECT_EQ(pos(r.out, "msc_charger_detection_handler: connect to PC"), std::string::npos);
}

// The web camera through the run command, opened from the console (the cable's menu offers no
// camera): a PC on the USB/IP server commits Motion JPEG at a size, starts the stream and keeps
// ten frames. They are the DSP's pictures of the live scene: ffprobe reads the size the PC chose,
// ffmpeg decodes every one without a word, the scene's frame stamps rise from picture to picture
// and the dark square in the middle is darker than the grey patch beside it.
TEST(UsbApps, WebCameraSendsTheDspPicturesOfTheSceneToThePc) {
  struct Case {
    int frame;  // the PC's frame index
    int w, h;
  };
  for (const Case& c : {Case{1, 320, 240}, Case{2, 640, 480}}) {
    SCOPED_TRACE(c.w);
    PcRun k;
    ASSERT_TRUE(hosttest::new_chip(k.dir / "nand.img"));
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string log = k.dir / "cardv.log", frames = k.dir / "frames";
    ASSERT_EQ(run("mkdir " + frames).rc, 0);
    ASSERT_EQ(run(k.cardv("6s", "0s usb-cable in\n") + " > /dev/null 2>&1").rc, 0);
    const std::string done = k.dir / "pc.done";
    const hosttest::Cmd r = run(
        k.cardv("600s",
                "0s usb-cable in\n4500ms console t app switch 52\\r\n5s wait-for " + done +
                    "\n6s usb-cable out\n8s power-off\n",
                "--usbip " + std::to_string(port) +
                    " --cmdline 'mmc8=disable vireo=cardv_type vireo=dcf_type_cardv webcam=uvc'") +
        " > " + log + " 2>&1 & cardv=$!; python3 " USBIP_CLIENT_PY " " + std::to_string(port) +
        " uvc_frames " + frames + " 10 " + std::to_string(c.frame) + "; pc=$?; touch " + done +
        "; wait $cardv; echo cardv=$?; exit $pc");
    const std::vector<uint8_t> bytes = hosttest::read_file(log);
    const std::string out(bytes.begin(), bytes.end());
    ASSERT_EQ(r.rc, 0) << r.out << log_tail(out);
    EXPECT_NE(r.out.find("frames 10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cardv=0"), std::string::npos) << r.out;
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_NE(out.find("[WEBCAM] set encode window to " + size + "."), std::string::npos)
        << log_tail(out);
    EXPECT_NE(out.find("[Success] DSP output frames."), std::string::npos) << log_tail(out);
    const std::string all = frames + "/frame-%03d.jpg";
    const hosttest::Cmd dec = run("ffmpeg -v error -i " + all + " -f null - 2>&1");
    EXPECT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.out, "") << "every frame decodes";
    int64_t last = -1;
    for (int i = 0; i < 10; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame-%03d.jpg", i);
      const std::string f = frames + name;
      EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                    f).out,
                "mjpeg," + std::to_string(c.w) + "," + std::to_string(c.h) + "\n");
      ASSERT_EQ(run("ffmpeg -v error -i " + f + " -f rawvideo -pix_fmt gray -y " + f + ".y").rc, 0);
      const std::vector<uint8_t> y = hosttest::read_file(f + ".y");
      ASSERT_EQ(y.size(), static_cast<size_t>(c.w * c.h));
      const int64_t n = sim::video::Scene::read_stamp(y.data(), c.w, c.h, c.w);
      EXPECT_GT(n, last) << "the scene's frames in their order";
      last = n;
      auto mean = [&](const sim::video::Scene::Rect& a) {
        uint64_t sum = 0;
        for (int row = a.y; row < a.y + a.h; ++row)
          for (int col = a.x; col < a.x + a.w; ++col) sum += y[static_cast<size_t>(row * c.w + col)];
        return static_cast<double>(sum) / (a.w * a.h);
      };
      EXPECT_LT(mean(sim::video::Scene::dark_square(c.w, c.h)) + 20,
                mean(sim::video::Scene::grey_patch(c.w, c.h)));
    }
  }
}

// The microphone through the run command: the "uac" camera opened from the console, a PC records
// two seconds from it. sox reads 48 kHz mono 16-bit samples of the microphone's 1 kHz tone at half
// scale: its length, peak, level and pitch.
TEST(UsbApps, MicrophoneSendsTheToneItHearsToThePc) {
  PcRun k;
  ASSERT_TRUE(hosttest::new_chip(k.dir / "nand.img"));
  const int port = free_port();
  ASSERT_GT(port, 0);
  const std::string log = k.dir / "cardv.log", sound = k.dir / "mic.raw";
  ASSERT_EQ(run(k.cardv("6s", "0s usb-cable in\n") + " > /dev/null 2>&1").rc, 0);
  const std::string done = k.dir / "pc.done";
  const hosttest::Cmd r = run(
      k.cardv("600s",
              "0s usb-cable in\n4500ms console t app switch 52\\r\n5s wait-for " + done +
                  "\n6s usb-cable out\n8s power-off\n",
              "--usbip " + std::to_string(port) + " --audio-in tone:1000,0.5" +
                  " --cmdline 'mmc8=disable vireo=cardv_type vireo=dcf_type_cardv webcam=uac'") +
      " > " + log + " 2>&1 & cardv=$!; python3 " USBIP_CLIENT_PY " " + std::to_string(port) +
      " uac_capture " + sound + " 2; pc=$?; touch " + done + "; wait $cardv; echo cardv=$?; exit $pc");
  const std::vector<uint8_t> bytes = hosttest::read_file(log);
  const std::string out(bytes.begin(), bytes.end());
  ASSERT_EQ(r.rc, 0) << r.out << log_tail(out);
  EXPECT_NE(r.out.find("cardv=0"), std::string::npos) << r.out;
  EXPECT_NE(out.find("[WEBCAM] use UAC Webcam."), std::string::npos) << log_tail(out);
  const hosttest::Cmd st =
      run("sox -t raw -r 48000 -e signed -b 16 -c 1 " + sound + " -n stat 2>&1");
  ASSERT_EQ(st.rc, 0) << st.out;
  auto field = [&](const std::string& name) {
    const size_t at = st.out.find(name);
    return at == std::string::npos ? -1.0
                                   : std::atof(st.out.c_str() + st.out.find(':', at) + 1);
  };
  EXPECT_DOUBLE_EQ(field("Length (seconds)"), 2.0) << st.out;
  EXPECT_NEAR(field("Maximum amplitude"), 0.5, 0.02) << st.out;
  EXPECT_NEAR(field("RMS     amplitude"), 0.3536, 0.01) << st.out;
  EXPECT_NEAR(field("Rough   frequency"), 1000, 20) << st.out;
}

}  // namespace usb_e2e
