// The recording path's AAC encoding: a WAV file played into the codec chip model's ADC, captured
// by the input task and encoded by the encode task into the audio encode buffer object, on the
// simulated board; simulated seconds of stereo 48 kHz per CPU second of the whole process, beside
// the encoder library's own host tool (aacenc_tool) on the same WAV at the same mode and bit rate.
// A timed program: build/bench/bench_audio_rec [seconds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aud_rec_rig.h"
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_rec.h"
#include "bench_clock.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "ktest.h"

namespace {

struct Run {
  double cpu = 0;
  double audio_s = 0;
};

Run record(const std::string& wav, uint8_t format, uint32_t secs) {
  Run out;
  const double t0 = bench::cpu_now();
  uint32_t frames = 0;
  const uint32_t spf = format == 0x20 ? 1024 : 2048;
  ktest::run(
      [&] {
        input::system_up();
        iavobj_init(4u << 20);
        aud_init();
        audtest::codec().set_source(wav);
        const uint32_t obj = iavobj_create(0x40000, 0x400);
        aud_enc_request_t r = audrec::request(format, obj);
        r.format_index = 1;
        audrec::start(r);
        audio_encode_chksta_rdy();
        iav_aud_flush_ain_event2();
        for (uint32_t t = 0; t < secs * 1000; t += 20) {
          dly_tsk(20);
          while (iavobj_get_desc_buf_rp(obj) != IAVOBJ_NO_ADDR) {
            ++frames;
            iavobj_update_desc_buf_rp(obj);
          }
        }
        aud_ain_send_event3();
        audio_encode_chksta_rdy();
        aud_stop_encode();
      },
      (uint64_t{secs} + 5) * 1000 * sim::NS_PER_MS);
  out.cpu = bench::cpu_now() - t0;
  out.audio_s = double(frames) * spf / 48000;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t secs = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 30;
  hosttest::TempDir dir;
  const std::string wav = dir / "in.wav";
  if (std::system(("sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(secs + 2) +
                   " pluck C3 pluck E3 pinknoise vol 0.3")
                      .c_str()) != 0)
    return 1;
  struct Mode {
    const char* name;
    uint8_t format;
    uint32_t bit_rate, tool_mode;
  };
  // The encode profiles of the two formats (AAC-LC 128 kbit/s, HE-AAC 64 kbit/s).
  const Mode modes[] = {{"AAC-LC 128 kbit/s", 0x20, 128000, 0},
                        {"HE-AAC 64 kbit/s", 0x21, 64000, 1}};
  std::printf(
      "| stream | encode task s/CPU s | aacenc_tool s/CPU s | ratio |\n|---|---|---|---|\n");
  for (const Mode& m : modes) {
    const Run r = record(wav, m.format, secs);
    const double tool =
        bench::command_cpu(std::string(AACENC_TOOL) + " " + wav + " " + (dir / "o.aac") + " " +
                           std::to_string(m.bit_rate) + " adts " + std::to_string(m.tool_mode));
    const double task_rate = r.audio_s / r.cpu, tool_rate = (secs + 2) / tool;
    std::printf("| %s | %.0f | %.0f | %.2f |\n", m.name, task_rate, tool_rate,
                task_rate / tool_rate);
  }
  return 0;
}
