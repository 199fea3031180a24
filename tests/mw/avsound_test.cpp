// Movies with sound: the board's microphone recorded by the audio input and encode tasks into the
// audio encode buffer object, then muxed with the DSP model's H.264 by the muxer rig; ffprobe
// and ffmpeg judge the file. (The ISO muxer takes no AC-3: AC-3 from the microphone is judged as a
// raw stream by the audio framework's own tests.)
#include <cmath>

#include "aud_rec_rig.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "isorig.h"

namespace {

using namespace isorig;

// Records `ms` of the microphone in `format` on the running board; the committed frames in order.
std::vector<Bytes> record_sound(Card& card, uint8_t format, uint32_t ms) {
  std::vector<Bytes> frames;
  card.rig->board().codec.set_source("tone:1000,0.5");
  EXPECT_TRUE(card.run([&] {
    aud_init();
    const uint32_t obj = iavobj_create(0x40000, 0x400);
    ASSERT_NE(obj, 0u);
    ASSERT_EQ(audrec::start(audrec::request(format, obj)), 0);
    ASSERT_EQ(audio_encode_chksta_rdy(), 0);
    bool eos = false;
    auto drain = [&] {
      for (uint32_t d; (d = iavobj_get_desc_buf_rp(obj)) != IAVOBJ_NO_ADDR;) {
        const auto* b = dram_at<bits_info_t>(d);
        if (b->frame_num == BITS_FRAME_EOS) eos = true;
        else {
          EXPECT_EQ(b->frame_num, frames.size() + 1);
          const auto* p = dram_at<uint8_t>(b->start_addr);
          frames.emplace_back(p, p + bits_pic_size(*b));
        }
        iavobj_update_desc_buf_rp(obj);
      }
    };
    iav_aud_flush_ain_event2();
    for (uint32_t t = 0; t < ms; t += 20) {
      dly_tsk(20);
      drain();
    }
    aud_ain_send_event3();
    for (int i = 0; i < 100 && !eos; ++i) {
      dly_tsk(10);
      drain();
    }
    EXPECT_TRUE(eos);
    EXPECT_EQ(audio_encode_chksta_rdy(), 0);
    EXPECT_EQ(aud_stop_encode(), 0);
    iavobj_delete(obj);
  }));
  return frames;
}

struct SoundCase {
  const char* name;
  uint8_t format;
  uint32_t rig_type;  // the rig's audio type
  uint32_t spf;
  uint32_t movie;
  const char* codec;
};
void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class MovieWithSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(MovieWithSound, CarriesTheMicrophonesToneAlongTheVideo) {
  const SoundCase& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 60);  // 2 s at 30 frames a second
  Card card;
  const std::vector<Bytes> sound = record_sound(card, c.format, 2300);
  // The audio frames that cover the video.
  const uint32_t need = (2 * 48000 + c.spf - 1) / c.spf;
  ASSERT_GE(sound.size(), need);
  md.audio.assign(sound.begin(), sound.begin() + need);
  md.audio_type = c.rig_type;
  md.spf = c.spf;
  md.channels = 2;
  Movie mv;
  mv.type = c.movie;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  const std::string f = card.out(o.files[0]);
  const std::string a = ffprobe(f, "-select_streams a -show_streams");
  EXPECT_EQ(field(a, "codec_name"), c.codec) << a;
  EXPECT_EQ(field(a, "sample_rate"), "48000") << a;
  EXPECT_EQ(field(a, "channels"), "2") << a;
  const std::string v = ffprobe(f, "-select_streams v -show_streams");
  const double adur = std::stod(field(a, "duration")), vdur = std::stod(field(v, "duration"));
  EXPECT_LE(std::fabs(adur - vdur), double(c.spf) / 48000) << a << v;
  const hosttest::Cmd dec = hosttest::run("ffmpeg -v error -i " + f + " -f null - 2>&1");
  EXPECT_EQ(dec.rc, 0);
  EXPECT_TRUE(dec.out.empty()) << dec.out;
  const std::string raw = dir / "a.raw";
  ASSERT_EQ(
      hosttest::run("ffmpeg -v error -y -i " + f + " -map 0:a -f s16le -ac 2 -ar 48000 " + raw).rc,
      0);
  const hosttest::Cmd st = hosttest::run("sox -t raw -r 48000 -e signed -b 16 -c 2 " + raw +
                                         " -n remix 1 trim 0.3 1.2 stat 2>&1");
  const size_t at = st.out.find("Rough   frequency");
  ASSERT_NE(at, std::string::npos) << st.out;
  EXPECT_NEAR(std::stod(st.out.substr(st.out.find(':', at) + 1)), 1000, 30) << st.out;
}

INSTANTIATE_TEST_SUITE_P(
    Sound, MovieWithSound,
    ::testing::Values(SoundCase{"Mp4Aac", 0x20, 255, 1024, FMT_ISO_MP4, "aac"},
                      SoundCase{"MovAdpcm", 0x60, 17, 2041, FMT_ISO_MOV, "adpcm_ima_wav"},
                      SoundCase{"MovPcm", 0x00, 1, 1024, FMT_ISO_MOV, "pcm_s16le"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
