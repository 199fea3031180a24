// The debugger beside the running recorder, through the run command: `cardv --debugger` with the
// car's scenario and tools/dbghost.py on the probe's socket. The board's time is held while the
// program owes the target an answer, and the program waits in the board's time (it reads the
// kernel's clock from the object browser's dump), so nothing here waits on the wall clock but for
// the two programs themselves. The card is judged by fsck.fat, mtools, ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include "match.h"
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "judge.h"

namespace {

using hosttest::run;

// The card's FAT volume as a file of its own (mtools and fsck.fat read it).
std::string volume(const hosttest::TempDir& dir) {
  return hosttest::card_volume(dir / "card.img", dir / "part.img");
}

std::vector<std::string> movies_in(const std::string& part) {
  const hosttest::Cmd r = run("mdir -b -i " + part + " ::/DCIM/100MEDIA");
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.size() > 4 && line.substr(line.size() - 4) == ".MP4")
      out.push_back(line.substr(slash + 1));
  }
  return out;
}

// The board's milliseconds at which the program's "waited N at T" line came.
double waited_at(const std::string& out, int nth) {
  const hosttest::regex line(R"(waited \d+ at (\d+))");
  int i = 0;
  for (auto it = hosttest::sregex_iterator(out.begin(), out.end(), line); it != hosttest::sregex_iterator(); ++it)
    if (i++ == nth) return std::stod((*it)[1]) / 1000.0;
  return -1;
}

// The run command in the car with the debugger beside it: the host program (given its
// arguments after the socket) runs while the recorder records.
struct DebuggedRun {
  hosttest::Cmd cardv;
  std::string host;  // what the host program printed
  std::string err;   // and its complaints
};
DebuggedRun run_debugged(const hosttest::TempDir& dir, const std::string& scenario,
                         const std::string& until, const std::string& cardv_args,
                         const std::string& host_args,
                         const std::string& host_program = DBGHOST_PY) {
  hosttest::write_file(dir / "car.scn", std::vector<uint8_t>(scenario.begin(), scenario.end()));
  const std::string sock = dir / "probe.sock";
  DebuggedRun r;
  r.cardv = run(std::string(CARDV_BINARY) + " --until " + until + " --scenario " + (dir / "car.scn") +
                " --nand " + (dir / "nand.img") + " --card " + (dir / "card.img") +
                ",size=256M --rtc " + (dir / "rtc") + " --console none --dsp-production replay " +
                cardv_args + " --debugger " + sock + " > " + (dir / "cardv.log") + " 2>&1 & " +
                PYTHON3 + " " + host_program + " " + sock + " " + host_args + " > " +
                (dir / "host.out") + " 2> " + (dir / "host.err") + "; wait $!; s=$?; cat " +
                (dir / "cardv.log") + "; exit $s");
  const std::vector<uint8_t> out = hosttest::read_file(dir / "host.out");
  r.host.assign(out.begin(), out.end());
  const std::vector<uint8_t> err = hosttest::read_file(dir / "host.err");
  r.err.assign(err.begin(), err.end());
  return r;
}

std::string tail(const std::string& s) { return s.substr(s.size() > 4000 ? s.size() - 4000 : 0); }

// Every video frame of the movie in order, none more than `gap` seconds after the one before,
// the movie decoded whole by ffmpeg; its duration.
double expect_frames_without_a_gap(const hosttest::TempDir& dir, const std::string& part,
                                   const std::string& movie, double gap) {
  const std::string f = dir / movie;
  EXPECT_EQ(run("mcopy -n -i " + part + " ::/DCIM/100MEDIA/" + movie + " " + f).rc, 0);
  const hosttest::Cmd dec = run("ffmpeg -v error -i " + f + " -f null - 2>&1");
  EXPECT_EQ(dec.rc, 0);
  EXPECT_EQ(dec.out, "") << "decoded whole without a word";
  const hosttest::Cmd pts = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
                                "-of csv=p=0 " + f + " | sort -g");
  std::istringstream in(pts.out);
  double last = -1, widest = 0;
  size_t frames = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const double t = std::atof(line.c_str());
    if (last >= 0) widest = std::max(widest, t - last);
    last = t;
    ++frames;
  }
  EXPECT_GT(frames, 100u);
  EXPECT_LT(widest, gap) << "the frames kept coming";
  return std::atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + f).out.c_str());
}

// The host stops the car recorder's application task (the "Host Control Manager", priority 55)
// for ten seconds of the board's time while the recorder records: the dump taken meanwhile shows
// it suspended, the recording goes on (its movie has frames all through the stop and plays
// whole), and after the continue the task runs again and handles the ignition going off (the
// recording stops and the recorder powers off). The file system's dump, taken while the movie is
// written, shows the card and the open movie with the date the card's entry gets.
TEST(LiveBoard, TheHostStopsTheGuiTaskWhileTheRecordingGoesOn) {
  hosttest::TempDir dir;
  const DebuggedRun r = run_debugged(
      dir, "0s usb-cable in\n60s usb-cable out\n", "85s", "",
      "--do 'connect; attach 0 -1; wait 30000; attach 1 pri=55; stop 1; dump; fsdump; wait 10000; "
      "cont 1; wait 1000; dump; detach 1'");
  ASSERT_EQ(r.cardv.rc, 0) << tail(r.cardv.out);
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(r.host, m, hosttest::regex(R"(task (\d+) at priority 55)")))
      << r.host << r.err << tail(r.cardv.out);
  const std::string gui = m[1];
  for (const char* line : {"connect 0 0x14000 1101181273\n", "attach 0 1\n", "attach 1 1\n", "stop 1 0\n",
                           "cont 1 sent\n", "detach 1 0\n", "done\n"})
    EXPECT_NE(r.host.find(line), std::string::npos) << line << " in:\n" << r.host;
  // The two dumps: suspended (state bit 8) while stopped, not after the continue.
  std::vector<int> states;
  const hosttest::regex row("task " + gui + R"( state (\d+) pri 55)");
  for (auto it = hosttest::sregex_iterator(r.host.begin(), r.host.end(), row); it != hosttest::sregex_iterator(); ++it)
    states.push_back(std::stoi((*it)[1]));
  ASSERT_EQ(states.size(), 2u) << r.host;
  EXPECT_NE(states[0] & 8, 0) << "stopped";
  EXPECT_EQ(states[1] & 8, 0) << "running again";
  const double stopped = waited_at(r.host, 0), resumed = waited_at(r.host, 1);
  // The host's commands cross the socket in the host's time while the board runs on, so the board
  // is well into its recording and has time left before the ignition goes off either way.
  ASSERT_GT(stopped, 29.0) << r.host;
  ASSERT_GT(resumed, stopped + 9.9) << r.host;
  ASSERT_LT(resumed, 58.0) << "continued before the ignition goes off";
  for (const char* line : {"rec_car: record", "usb cable is removed", "======= Power Off ======="})
    EXPECT_NE(r.cardv.out.find(line), std::string::npos) << line;

  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> movies = movies_in(part);
  ASSERT_EQ(movies.size(), 1u);
  ASSERT_TRUE(hosttest::regex_search(r.host, m, hosttest::regex(
                  R"(volume D FAT(16|32) clusters (\d+) free (\d+) sector 512 spc \d+ files [1-9])")))
      << r.host;
  EXPECT_LT(std::stoul(m[3]), std::stoul(m[2]));
  ASSERT_TRUE(hosttest::regex_search(r.host, m, hosttest::regex(
                  R"(file \S+\.MP4 size \d+ cluster \d+ users 1 date (\d{4})/(\d\d)/(\d\d))")))
      << r.host;
  const std::string listed = run("mdir -i " + part + " ::/DCIM/100MEDIA").out;
  EXPECT_NE(listed.find(std::string(m[1]) + "-" + std::string(m[2]) + "-" + std::string(m[3])),
            std::string::npos) << listed;
  EXPECT_NE(r.host.find("fsdump "), std::string::npos) << r.host;
  const double d = expect_frames_without_a_gap(dir, part, movies[0], 0.5);
  // Recorded from before the stop to the ignition off at 60 s.
  EXPECT_GT(d, 60.0 - stopped + 1.0) << "stopped at " << stopped << " s";
}

}  // namespace

namespace {

// The shell on the console, typed while the recorder starts, with the host program lending a
// folder: "cp /host/x d:\\x" copies the host's file to the card (mcopy's copy of it equals the
// host's), and echo redirected to "/dev/vtty" reaches the host program's terminal. The board's
// time stands while the host reads each piece of the file, so the copy takes the same board
// time however slowly the host answers, and the recorder, recording meanwhile, records on.
TEST(LiveBoard, TheShellCopiesAHostFileToTheCardAndEchoesToTheTerminal) {
  hosttest::TempDir dir;
  std::filesystem::create_directories(dir / "lent");
  std::vector<uint8_t> x(300000);
  uint32_t v = 12345;
  for (uint8_t& b : x) b = static_cast<uint8_t>((v = v * 1103515245u + 12345u) >> 16);
  ASSERT_TRUE(hosttest::write_file((dir / "lent") + "/x", x));
  // The typed lines end the run at the prompt after the last, which the sleep holds back past
  // the ignition off: the run ends with the recorder's own power-off, and the card is judged
  // after the recorder closed its movie.
  const std::string typed = "cp /host/x d:\\x\necho hello from the shell > /dev/vtty\nsleep 60\n";
  ASSERT_TRUE(hosttest::write_file(dir / "typed.txt", std::vector<uint8_t>(typed.begin(), typed.end())));
  const DebuggedRun r = run_debugged(dir, "0s usb-cable in\n10s usb-cable out\n", "40s",
                                     "--console-input " + (dir / "typed.txt"),
                                     "--root " + (dir / "lent"));
  ASSERT_EQ(r.cardv.rc, 0) << tail(r.cardv.out);
  for (const char* line : {"rec_car: record", "usb cable is removed", "======= Power Off ======="})
    EXPECT_NE(r.cardv.out.find(line), std::string::npos) << line << "\n" << tail(r.cardv.out);
  EXPECT_EQ(r.host, "hello from the shell\n");
  const std::string part = volume(dir);
  ASSERT_EQ(run("mcopy -n -i " + part + " ::/x " + (dir / "x.card")).rc, 0);
  EXPECT_EQ(run("cmp " + (dir / "x.card") + " " + ((dir / "lent") + "/x")).rc, 0);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
}

}  // namespace

namespace {

// A hostile host on the probe while the car recorder records: garbage, oversize, truncated and
// lying frames and datagrams, requests with counts past their buffers, bulk transfers outside
// memory and replies longer than asked, again and again. The firmware stays up (the run ends
// with the recorder's own power-off), and the recording's movie plays whole with its frames
// without a gap.
TEST(LiveBoard, TheRecorderKeepsRecordingUnderAHostileHost) {
  hosttest::TempDir dir;
  const DebuggedRun r = run_debugged(dir, "0s usb-cable in\n45s usb-cable out\n", "65s", "",
                                     DBGHOST_PY, HOSTILE_HOST_PY);
  ASSERT_EQ(r.cardv.rc, 0) << tail(r.cardv.out);
  EXPECT_NE(r.host.find("rounds "), std::string::npos) << r.host << r.err;
  for (const char* line : {"rec_car: record", "usb cable is removed", "======= Power Off ======="})
    EXPECT_NE(r.cardv.out.find(line), std::string::npos) << line << "\n" << tail(r.cardv.out);
  const std::string part = volume(dir);
  const hosttest::Cmd fsck = run("fsck.fat -n " + part + " 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.out;
  const std::vector<std::string> movies = movies_in(part);
  ASSERT_EQ(movies.size(), 1u);
  EXPECT_GT(expect_frames_without_a_gap(dir, part, movies[0], 0.5), 10.0);
}

}  // namespace
