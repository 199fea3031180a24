/*
 * Builds the test streams on demand with external programs and caches them on disk. A table entry
 * names a signal and its encoder options; sox renders it to a WAV file, ffmpeg encodes that to
 * ADTS or LATM, and ffmpeg or faad decodes the result to a reference. Each step asks for the file
 * before it, so requesting a reference builds the whole chain. Every product is written under a
 * temporary name and renamed when done, and a file already present is reused.
 */
#include "aac_dec_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "aacdec_driver.h"

#ifndef AACDEC_STREAM_DIR
#define AACDEC_STREAM_DIR "/tmp/aacdec_streams"
#endif

namespace aactest {

const std::vector<stream_spec>& stream_table() {
  static const std::vector<stream_spec> t = {
      {"tone8m", 8000, 1, "sine 440", "16k", "-aac_pns 0"},
      {"sweep11s", 11025, 2, "sine 100-5000 sine 5000-100", "32k", "-aac_pns 0"},
      {"pluck16m", 16000, 1, "pluck 220", "24k", "-aac_pns 0"},
      {"clicks22s", 22050, 2, "square 3 square 5", "64k", "-aac_pns 0"},
      {"tone24s", 24000, 2, "sine 300 sine 500", "48k", "-aac_pns 0"},
      {"sweep32m", 32000, 1, "sine 50-15000", "64k", "-aac_pns 0"},
      {"pluck44s", 44100, 2, "pluck 330 pluck 440", "128k", "-aac_pns 0"},
      {"clicks48s", 48000, 2, "square 4 square 4", "256k", "-aac_pns 0"},
      {"tone48ms", 48000, 2, "sine 440 sine 445", "96k", "-aac_pns 0 -aac_ms 1"},
      {"low48is", 48000, 2, "sine 1000-12000 sine 1100-11000", "32k", "-aac_pns 0 -aac_is 1"},
      {"tone64s", 64000, 2, "sine 700 sine 900", "160k", "-aac_pns 0"},
      {"sweep88m", 88200, 1, "sine 100-30000", "128k", "-aac_pns 0"},
      {"tone96s", 96000, 2, "sine 1000 sine 2000", "192k", "-aac_pns 0"},
      {"noise44pns", 44100, 2, "pinknoise pinknoise", "48k", "-aac_pns 1"},
      {"noise32pns", 32000, 1, "whitenoise", "24k", "-aac_pns 1"},
  };
  return t;
}

namespace {
// An empty file counts as missing, so it is built again.
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && st.st_size > 0;
}
// mkdir's result is ignored because the directory usually exists already; only the last path
// component is created.
std::string dir() {
  std::string d = AACDEC_STREAM_DIR;
  mkdir(d.c_str(), 0755);
  return d;
}
// Runs `cmd` writing `tmp`, then renames it to `path` so that parallel tests never read a half file.
void make(const std::string& path, const std::string& cmd_with_tmp, const std::string& tmp) {
  if (exists(path)) return;
  run(cmd_with_tmp);
  std::rename(tmp.c_str(), path.c_str());
}
// The cache name holds only the table name and the whole seconds (none for 1 second, "_3" for 3).
// Changing an entry's signal or options therefore needs a new name or an emptied directory, or the
// old files are used.
std::string base(const stream_spec& s, double seconds) {
  return dir() + "/" + s.name + (seconds != 1.0 ? "_" + std::to_string(static_cast<int>(seconds)) : "");
}
}  // namespace

std::string stream_path(const stream_spec& s, const std::string& container, double seconds) {
  std::string b = base(s, seconds);
  std::string wav = b + ".wav";
  // The process id keeps test programs that build the same file at once from writing into each
  // other's output.
  std::string tmp = b + "." + std::to_string(getpid()) + ".tmp";
  make(wav, "sox -n -r " + std::to_string(s.rate) + " -c " + std::to_string(s.channels) + " -t wav " + tmp +
                " synth " + std::to_string(seconds) + " " + s.signal + " gain -3",
       tmp);
  std::string fmt = container == "adts" ? "adts" : "latm";
  // The interval sets how many frames share one configuration: "latm20" repeats it every 20 frames
  // and "latm1" in each.
  std::string smc = container == "latm20" ? " -smc-interval 20" : container == "latm1" ? " -smc-interval 1" : "";
  std::string out = b + "." + container;
  make(out, "ffmpeg -y -i " + wav + " -c:a aac -b:a " + s.bitrate + " " + s.extra + smc + " -f " + fmt + " " + tmp, tmp);
  return out;
}

std::string reference_path(const stream_spec& s, const std::string& container, const std::string& kind, double seconds) {
  std::string in = stream_path(s, container, seconds);
  std::string out = in + "." + kind;
  std::string tmp = out + "." + std::to_string(getpid()) + ".tmp";
  if (kind == "faad") {
    make(out, "faad -q -f 2 -b 1 -o " + tmp + " " + in, tmp);
  } else {
    // ffmpeg's own decoder; forced for ADTS, its own choice for LOAS.
    std::string force = container == "adts" ? "-c:a aac " : "";
    make(out, "ffmpeg -y " + force + "-i " + in + " -f " + kind + " " + tmp, tmp);
  }
  return out;
}

}  // namespace aactest
