// Movies with sound: the board's microphone recorded by the audio input and encode tasks into the
// audio encode buffer object, then muxed with the DSP model's H.264 by the muxer rig; ffprobe
// and ffmpeg judge the file. (The ISO muxer takes no AC-3: AC-3 from the microphone is judged as a
// raw stream by the audio framework's own tests.) The movies are played back as the player plays
// them: the demuxers feed the sound to the audio decode and output tasks, whose speaker is judged
// against ffmpeg's decode of the same file, and IMA ADPCM also sample for sample against the
// format's reference decode (sox's). No demuxer gives AC-3 to the audio tasks (the ISO demuxer
// passes over an AC-3 sample description and plays the movie without sound; the AVI demuxer
// refuses a file with a sound stream): AC-3 playback is judged on raw frames by the audio
// framework's own tests.
#include <cmath>

#include "aud_compare.h"
#include "aud_rec_rig.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "isoplay.h"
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

// What a movie's playback left: the speaker's samples and the decoder's counts.
struct SoundPlayed {
  std::vector<int16_t> speaker;
  uint32_t codec_errors = 99, bad_chunks = 99, left_in_ring = 99;
  bool back_to_ready = false;
};

// Plays the sound of `file` on the card as the player does: the demuxer feeds the pictures and the
// audio frames, a stand-in for the video decoder takes the pictures, and the audio decode and
// output tasks take the frames to the speaker, on a fresh boot of the card's board; `muted` mutes
// the output before the run.
SoundPlayed play_sound(Card& card, const std::string& file, const fmt_ops_t* demuxer,
                       aud_dec_request_t r, bool muted = false) {
  SoundPlayed out;
  card.boot();
  sim::Tlv320aic31& codec = card.rig->board().codec;
  codec.clear_played();
  EXPECT_TRUE(card.run([&] {
    aud_init();
    tlv320aic31_set_dac_volume(0);
    Player p(demuxer);
    p.audio_to_decoder = true;
    p.keep = false;
    iavobj_set_bits_unit(1, aud_dec_bits_unit(r.format, r.user));
    ASSERT_EQ(p.open(name_of(file)), 0);
    ASSERT_EQ(p.process(FMT_OP_INFO), 0);
    r.object = static_cast<uint8_t>(p.a);
    r.channels = static_cast<uint8_t>(p.ctx.movie.channels);
    ASSERT_EQ(aud_start_decode(&r), 0);
    ASSERT_EQ(aud_wait_output_ready(), 0);
    if (muted) aud_mute_output();
    int32_t fed = p.process(FMT_OP_FORWARD, 8);
    p.drain();
    aud_set_first_vpts(0);
    aud_vout_started(0);
    aud_decode_run();
    EXPECT_EQ(aud_wait_decode_running(), 0);
    const auto ready = [] { return aud_get_adec_state() == 1 && aud_get_aout_state() == 1; };
    for (int t = 0; t < 2000 && (fed > 0 || !ready()); ++t) {
      if (fed > 0 && (fed = p.process(FMT_OP_FORWARD, 8)) <= 0) {
        p.drain();
        p.process(FMT_OP_EOS);  // the player's end of the movie: the audio's end mark
      }
      p.drain();
      dly_tsk(10);
    }
    out.back_to_ready = ready();
    out.codec_errors = aud_adec()->codec_error;
    out.bad_chunks = aud_adec()->bad_chunks;
    EXPECT_EQ(aud_stop_decode(), 0);
    out.left_in_ring = static_cast<uint32_t>(iavobj_get_avail_desc_count(p.a));
    if (muted) aud_unmute_output();
  }));
  codec.flush();
  out.speaker = codec.played();
  return out;
}

// A movie's request: stereo out at 48 kHz, AC-3 at full scale without compression.
aud_dec_request_t movie_request(uint8_t format, uint32_t spf) {
  aud_dec_request_t r{};
  r.format = format;
  r.rate = 48000;
  r.out_channels = 2;
  if (format == 0x60) r.adpcm_samples = spf;
  r.ac3 = aud_ac3_opts_t{4, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0x7FFFFFFF, 1};
  return r;
}

// ffmpeg's decode of a movie's sound, 16-bit stereo at 48 kHz.
std::vector<int16_t> ffmpeg_sound(const std::string& movie, const std::string& raw) {
  const hosttest::Cmd d =
      hosttest::run("ffmpeg -v error -y -i " + movie + " -map 0:a -f s16le -ac 2 -ar 48000 " + raw);
  EXPECT_EQ(d.rc, 0) << d.out;
  const Bytes b = hosttest::read_file(raw);
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

// IMA ADPCM as the format's reference decoder gives it: ffmpeg copies the track untouched into a
// WAV file, which sox decodes. (ffmpeg's own decoder takes each difference as one product,
// (2 x code + 1) x step / 8, where the reference adds step / 8, step / 4, step / 2 and step, each
// rounded down: its samples wander from the reference's by a few steps within a block, some 36 dB
// below a full-scale tone, and so are judged by their signal-to-noise ratio.)
std::vector<int16_t> reference_adpcm(const std::string& movie, const std::string& dir) {
  const hosttest::Cmd d =
      hosttest::run("ffmpeg -v error -y -i " + movie + " -map 0:a -c:a copy " + dir +
                    "/track.wav && sox -V1 " + dir + "/track.wav -t raw -e signed -b 16 " + dir +
                    "/track.raw");
  EXPECT_EQ(d.rc, 0) << d.out;
  const Bytes b = hosttest::read_file(dir + "/track.raw");
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

// The speaker against the reference: PCM sample for sample from 0.1 s on (after the fade-in), the
// other codecs by their signal-to-noise ratio.
void expect_speaker_matches(const SoundPlayed& got, const std::vector<int16_t>& ref, bool exact,
                            const char* name, double min_snr = 40.0) {
  EXPECT_TRUE(got.back_to_ready) << name;
  EXPECT_LE(got.left_in_ring, 2u) << name << ": every frame was taken but those held at the end";
  EXPECT_EQ(got.codec_errors, 0u) << name;
  EXPECT_EQ(got.bad_chunks, 0u) << name;
  ASSERT_GT(ref.size(), 3u * 48000) << name;
  if (!exact) {
    EXPECT_GT(audcmp::snr_db(got.speaker, ref), min_snr) << name;
    return;
  }
  // From 0.1 s on, past any fade-in, in order and for at least a second (the demuxer feeds the
  // sound that the video covers, ffmpeg decodes the track to its end), up to the last block,
  // which the output closes with its silence.
  const std::vector<int16_t> rest(ref.begin() + 9600, ref.end());
  const size_t at = audcmp::start_of(got.speaker, rest, 1, 0, 2 * 4096);
  ASSERT_LT(at, got.speaker.size()) << name;
  const size_t n = std::min(rest.size(), got.speaker.size() - at) - 2048;
  EXPECT_GT(n, 2u * 48000) << name;
  EXPECT_LE(audcmp::worst_from(got.speaker, at, {rest.begin(), rest.begin() + long(n)}), 1) << name;
}

// ffmpeg's IMA ADPCM decode of ffmpeg's full-scale tone against the reference's (see above): 36 dB
// measured, a few dB kept for other signals.
constexpr double ADPCM_SNR = 32.0;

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
  // Played back by the recorder: the speaker as ffmpeg decodes the file.
  const SoundPlayed got =
      play_sound(card, o.files[0], &fmt_isodemux, movie_request(c.format, c.spf));
  expect_speaker_matches(got, ffmpeg_sound(f, raw), c.format == 0x00, c.name, ADPCM_SNR);
  if (c.format == 0x60) expect_speaker_matches(got, reference_adpcm(f, dir.path), true, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Sound, MovieWithSound,
    ::testing::Values(SoundCase{"Mp4Aac", 0x20, 255, 1024, FMT_ISO_MP4, "aac"},
                      SoundCase{"MovAdpcm", 0x60, 17, 2041, FMT_ISO_MOV, "adpcm_ima_wav"},
                      SoundCase{"MovPcm", 0x00, 1, 1024, FMT_ISO_MOV, "pcm_s16le"}),
    [](const auto& i) { return std::string(i.param.name); });

// Sound encoded by ffmpeg in the recorder's movies (the demuxers take only the recorder's own
// video tracks), played back through each demuxer; a muted playback runs through to its end in
// silence.
struct ForeignSound {
  const char* name;
  uint32_t movie, rig_type;
  uint8_t format;
  bool exact, muted;
};
void PrintTo(const ForeignSound& c, std::ostream* os) { *os << c.name; }

class ForeignSoundPlayback : public ::testing::TestWithParam<ForeignSound> {};

TEST_P(ForeignSoundPlayback, ReachesTheSpeakerAsFfmpegDecodesIt) {
  const ForeignSound& c = GetParam();
  hosttest::TempDir dir;
  Media md;
  make_video(md, dir.path, 1, 15, 75, "96x64");  // 2.5 s
  md.channels = 2;
  make_audio(md, dir.path, c.rig_type,
             c.rig_type == 0x2000 ? 80
             : c.rig_type == 17   ? 120
                                  : 118,
             "sine=frequency=1000");
  Card card;
  Movie mv;
  mv.type = c.movie;
  const Outcome o = record(card, md, mv);
  ASSERT_EQ(o.open_rc, 0);
  ASSERT_EQ(o.files.size(), 1u);
  const std::string f = card.out(o.files[0]);
  const SoundPlayed got =
      play_sound(card, o.files[0], c.movie == FMT_TYPE_AVI ? &fmt_avidemux : &fmt_isodemux,
                 movie_request(c.format, md.spf), c.muted);
  const std::vector<int16_t> ref = ffmpeg_sound(f, dir / "ref.raw");
  if (!c.muted) {
    expect_speaker_matches(got, ref, c.exact, c.name, c.format == 0x60 ? ADPCM_SNR : 40.0);
    if (c.format == 0x60) expect_speaker_matches(got, reference_adpcm(f, dir.path), true, c.name);
    return;
  }
  EXPECT_TRUE(got.back_to_ready);
  EXPECT_LE(got.left_in_ring, 2u);
  EXPECT_GT(got.speaker.size(), ref.size() / 2);
  EXPECT_TRUE(
      std::all_of(got.speaker.begin(), got.speaker.end(), [](int16_t v) { return v == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Sound, ForeignSoundPlayback,
    ::testing::Values(ForeignSound{"Mp4Aac", FMT_ISO_MP4, 255, 0x20, false, false},
                      ForeignSound{"MovAdpcm", FMT_ISO_MOV, 17, 0x60, false, false},
                      ForeignSound{"MovPcmMuted", FMT_ISO_MOV, 1, 0x00, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
