// Playback through the decode and output tasks on the board: a stand-in for the player writes the
// chunks of a stream into the DSP layer's audio decode buffer object, as its demuxer does, and the
// speaker's samples are compared with the stream's own decode.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "aud_compare.h"
#include "aud_play_rig.h"
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_play.h"
#include "dsp/dsp_cmd_dec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "host.h"
#include "mqueue.h"

namespace {

using namespace audtest;
using namespace audplay;

// A stereo tone (1 kHz left, 500 Hz right at half scale) cut into 4096-byte PCM chunks, the last
// one `last_bytes` long.
std::vector<Chunk> pcm_chunks(uint32_t n, std::vector<int16_t>* pcm, uint32_t last_bytes = 4096) {
  std::vector<Chunk> c;
  for (uint32_t k = 0; k < n; ++k) {
    Chunk ch{std::vector<uint8_t>(4096), k * 1920, k + 1 == n};
    auto* s = reinterpret_cast<int16_t*>(ch.bytes.data());
    for (uint32_t i = 0; i < 1024; ++i) {
      const double t = (k * 1024 + i) / 48000.0;
      s[2 * i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 1000 * t)));
      s[2 * i + 1] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * 500 * t)));
    }
    if (k + 1 == n) ch.bytes.resize(last_bytes);
    pcm->insert(pcm->end(), s, s + ch.bytes.size() / 2);
    c.push_back(std::move(ch));
  }
  return c;
}

using audcmp::snr_db;
using audcmp::start_of;

// PCM, movie playback: every sample of the stream reaches the speaker in order, at the output's
// full gain (unity less one part in 32768), with nothing lost or repeated; the last chunk ends
// half-way through its frame, whose rest is silence.
TEST(AudioPlayback, PcmMovieSoundReachesTheSpeakerWhole) {
  std::vector<int16_t> pcm, played;
  const std::vector<Chunk> chunks = pcm_chunks(96, &pcm, 2048);
  uint32_t status = 0, bad = 0;
  drv::run([&] {
    Player p;
    p.up(0x00, 0);
    played = p.play(movie(0x00, p.obj), chunks, 0);
    status = aud_ctx()->adec_status;
    bad = aud_adec()->bad_chunks;
  });
  const size_t at = start_of(played, pcm, 1);
  ASSERT_LT(at + pcm.size(), played.size() + 1) << "the whole stream was played";
  EXPECT_LE(audcmp::worst_from(played, at, pcm), 1);
  ASSERT_LE(at + pcm.size() + 1024, played.size());
  for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(played[at + pcm.size() + i], 0) << i;
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(status & 0x300, 0u) << std::hex << status;
}

// Chunks older than the first video frame are dropped at the start; a size-0 chunk, one larger
// than the unit and one lying outside memory are refused where they lie and decoding goes on.
TEST(AudioPlayback, FirstSyncDropsOlderChunksAndBadSizesAreRefused) {
  std::vector<int16_t> pcm, played;
  std::vector<Chunk> chunks = pcm_chunks(48, &pcm);
  // Three bad chunks after the eighth good one (their time stamps between).
  Chunk zero{{}, 8 * 1920, false};
  Chunk big{std::vector<uint8_t>(16), 8 * 1920, false, 0x10000};
  chunks.insert(chunks.begin() + 32, {zero, big});
  uint32_t bad = 0, offset = 0;
  drv::run([&] {
    Player p;
    p.up(0x00, 0);
    // The video starts 0.5 s (23.4 chunks) into the sound: 24 chunks are older and dropped.
    played = p.play(movie(0x00, p.obj), chunks, 45000);
    bad = aud_adec()->bad_chunks;
    offset = aud_ctx()->sync_offset;
  });
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(offset, 24 * 1920 - 45000u);
  const std::vector<int16_t> from(pcm.begin() + 24 * 2048, pcm.end());
  const size_t at = start_of(played, from, 1);
  ASSERT_LT(at + from.size(), played.size() + 1);
  EXPECT_LE(audcmp::worst_from(played, at, from), 1);
}

// How the decoder takes its chunks: the first sync, a skip and a repeat requested by the output,
// a time-stamp jump, and a video start no chunk reaches.
struct SyncCase {
  const char* name;
  int32_t target;
  uint8_t synced, skip, repeat, held;
  std::vector<uint32_t> pts;  // the chunks in the object
  int rc;
  uint32_t taken;       // the time stamp of the chunk taken
  uint32_t left;        // chunks left in the object
  const char* printed;  // a line the take prints
  uint32_t taken_size = 64;
};

// Time stamps standing for chunks of a size 0 and for the player's end-of-stream descriptor.
constexpr uint32_t SIZE_0 = 0xFFFF, END_MARK = 0xEEEE;

TEST(AudioPlayback, ChunksAreTakenBySyncSkipAndRepeat) {
  const SyncCase cases[] = {
      {"first sync", 3 * 1920, 0, 0, 0, 0, {0, 1920, 3840, 5760, 7680}, 0, 5760, 2, nullptr},
      {"no match",
       90000,
       0,
       0,
       0,
       0,
       {0, 1920, 3840},
       -1,
       0,
       0,
       "audio can't sync with video in 100 audio frames "},
      {"unknown video", -1, 0, 0, 0, 0, {0}, -1, 0, 1, "[ADEC] First Valid Video PTS unknown"},
      {"skip", 0, 1, 1, 0, 0, {0, 1920, 3840}, 0, 1920, 2, nullptr},
      {"repeat", 0, 1, 0, 1, 1, {0, 1920}, 0, 0, 2, nullptr},
      {"drift", 0, 1, 0, 0, 0, {9 * 1920}, 0, 9 * 1920, 1, " APTS from IAV Drift[17280,0]"},
      {"size 0", 0, 1, 0, 0, 0, {SIZE_0}, -1, 0, 0, "Error Audio Bitstream Size !!!!"},
      // The end mark is the stream's last chunk, empty: taken, held, never refused for its size.
      {"end mark", 0, 1, 0, 0, 0, {END_MARK}, 0, 0, 1, nullptr, 0},
      {"end before sync", 90000, 0, 0, 0, 0, {END_MARK}, 0, 0, 1, nullptr, 0},
  };
  for (const SyncCase& c : cases) {
    int rc = 99;
    adec_bits_t b{};
    uint32_t left = 0;
    std::string log;
    uint8_t mark = 0, skip = 9, repeat = 9;
    drv::run([&] {
      Player p;
      p.up(0x00, 0);
      std::vector<Chunk> chunks;
      for (uint32_t pts : c.pts)
        chunks.push_back(pts == END_MARK ? Chunk{{}, 0, true, BITS_PIC_EOS}
                                         : Chunk{std::vector<uint8_t>(pts == SIZE_0 ? 0 : 64),
                                                 pts == SIZE_0 ? 0 : pts, false});
      p.feed(chunks);
      adec_state_t& s = *aud_adec();
      s.unit = 4096;
      s.drift_limit = 1920;
      s.target_pts = c.target;
      s.synced = c.synced;
      s.skip_req = c.skip;
      s.repeat_req = c.repeat;
      s.pending = 1;
      const size_t m = drv::log_mark();
      rc = adec_get_bits(p.obj, &b);
      log = drv::log_since(m);
      for (uint32_t d = iavobj_get_desc_buf_rp(p.obj); d != IAVOBJ_NO_ADDR;
           d = iavobj_get_desc_buf_rp(p.obj)) {
        ++left;
        iavobj_update_desc_buf_rp(p.obj);
      }
      mark = static_cast<uint8_t>(s.repeat_mark);
      skip = static_cast<uint8_t>(s.skip_req);
      repeat = static_cast<uint8_t>(s.repeat_req);
    });
    EXPECT_EQ(rc, c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(b.pts, c.taken) << c.name;
      EXPECT_EQ(b.size, c.taken_size) << c.name;
      EXPECT_EQ(b.flags, c.taken_size ? 0u : 1u) << c.name;
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(skip, 0) << c.name;
    EXPECT_EQ(repeat, 0) << c.name;
    EXPECT_EQ(mark, c.repeat) << c.name << ": a repeated chunk marks the next frame";
    if (c.printed) {
      EXPECT_NE(log.find(c.printed), std::string::npos) << c.name << "\n" << log;
    }
  }
}

int stopped_signals = 0;
void on_stopped() { ++stopped_signals; }

int video_signals = 0;
void on_video() { ++video_signals; }

// A movie whose sound never reaches the first picture's time: the first sync gives up after its
// polls, the decoder goes back to ready and the player's video pipe hears that the sound is done.
TEST(AudioPlayback, NoChunkReachingTheVideoReturnsToReady) {
  std::vector<int16_t> pcm;
  std::vector<Chunk> chunks = pcm_chunks(8, &pcm);
  chunks.back().last = false;  // more would come: the polls run out
  uint8_t state = 0;
  std::string log;
  drv::run([&] {
    Player p;
    p.up(0x00, 0);
    video_signals = 0;
    const aud_player_signals_t sig{on_video, nullptr, nullptr};
    aud_set_player_signals(&sig);
    const aud_dec_request_t r = movie(0x00, p.obj);
    ASSERT_EQ(aud_start_decode(&r), 0);
    ASSERT_EQ(aud_wait_output_ready(), 0);
    p.feed(chunks);
    aud_set_first_vpts(90000);  // a second in: the sound ends at 8 x 1920
    const size_t m = drv::log_mark();
    aud_decode_run();
    dly_tsk(500);  // the polls, each a chunk dropped or a wait for one
    state = aud_get_adec_state();
    log = drv::log_since(m);
    aud_set_player_signals(nullptr);
    EXPECT_EQ(aud_stop_decode(), 0);
  });
  EXPECT_EQ(state, 1);
  EXPECT_GE(video_signals, 1);
  EXPECT_NE(log.find("audio can't sync with video in 100 audio frames "), std::string::npos) << log;
}

int beep_rc = 99;
uint8_t state_after_beep = 0;
void beep_midway() {
  beep_rc = aud_beep_play_vol(2, 8);
  dly_tsk(50);
  state_after_beep = aud_get_aout_state();
}

// A beep during a movie's playback is mixed into it through the output's beep stage, and the
// playback goes on to its end.
TEST(AudioPlayback, BeepDuringPlaybackIsMixedIn) {
  std::vector<int16_t> pcm, played;
  std::vector<Chunk> chunks = pcm_chunks(64, &pcm);
  for (Chunk& c : chunks) std::fill(c.bytes.begin(), c.bytes.end(), 0);
  constexpr uint32_t CLIP = 600;  // samples at 12 kHz, each played four times
  drv::run([&] {
    Player p;
    p.up(0x00, 0);
    // A clip registered from memory in place of the ROM's: a 750 Hz tone at 12 kHz.
    auto* clip = reinterpret_cast<int16_t*>(nc_block(CLIP * 2));
    for (uint32_t i = 0; i < CLIP; ++i)
      clip[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 750 * i / 12000.0)));
    aud_beep_rec_t& b = *aud_beep();
    b.clip_buf = reinterpret_cast<uint8_t*>(clip);
    b.clip[0][2] = aud_beep_clip_t{b.clip_buf, CLIP * 2, 4, 1, 1};
    played = p.play(movie(0x00, p.obj), chunks, 0, beep_midway);
  });
  EXPECT_EQ(beep_rc, 0);
  EXPECT_EQ(state_after_beep, 2) << "still playing";
  // The stream is silence: what the speaker played beyond it is the beep, about 4 x 600 samples.
  size_t first = 0, last = 0, count = 0;
  for (size_t i = 0; i < played.size(); i += 2)
    if (played[i]) {
      if (!count) first = i / 2;
      last = i / 2;
      ++count;
    }
  EXPECT_GT(count, 4u * CLIP * 8 / 10);
  EXPECT_LE(last - first, 4u * CLIP + 1024);
}

// A beep asked for while a stop fades the playback out is refused at once, and the stop goes on
// to ready.
TEST(AudioPlayback, ABeepDuringTheStopFadeIsRefused) {
  std::vector<int16_t> pcm;
  const std::vector<Chunk> chunks = pcm_chunks(64, &pcm);
  int rc = 99;
  uint8_t during = 0;
  drv::run([&] {
    Player p;
    p.up(0x00, 0);
    const aud_dec_request_t r = movie(0x00, p.obj);
    ASSERT_EQ(aud_start_decode(&r), 0);
    ASSERT_EQ(aud_wait_output_ready(), 0);
    p.feed(chunks);
    aud_set_first_vpts(0);
    aud_vout_started(0);
    aud_decode_run();
    ASSERT_EQ(aud_wait_decode_running(), 0);
    dly_tsk(100);
    fw_stop_output();
    for (int t = 0; t < 10 && aud_get_aout_state() != 3; ++t) dly_tsk(1);
    during = aud_get_aout_state();
    rc = aud_beep_play_vol(2, 8);
    EXPECT_EQ(aud_wait_output_ready(), 0);
    EXPECT_EQ(aud_stop_decode(), 0);
  });
  EXPECT_EQ(during, 3) << "fading out to the stop";
  EXPECT_EQ(rc, -1);
}

// Sound playback (no video): PCM gathered through the bitstream buffer reaches the speaker whole
// and the player hears the stop; with nothing to decode the prefill gives up after its time,
// prints its line and tells the player the sound stopped.
TEST(AudioPlayback, SoundPlaybackPlaysOrGivesUpOnItsPrefill) {
  for (const uint32_t n : {48u, 0u}) {
    std::vector<int16_t> pcm, played;
    const std::vector<Chunk> chunks = n ? pcm_chunks(n, &pcm) : std::vector<Chunk>{};
    std::string log;
    std::vector<uint32_t> notices;
    drv::run([&] {
      Player p;
      p.up(0x00, 1);
      const int q = acre_mqueue(8);
      aud_set_adec_notify_queue(q);
      stopped_signals = 0;
      const aud_player_signals_t sig{nullptr, nullptr, on_stopped};
      aud_set_player_signals(&sig);
      aud_dec_request_t r = movie(0x00, p.obj);
      r.user = 1;
      r.prefill_ms = 200;
      const size_t m = drv::log_mark();
      ASSERT_EQ(aud_start_decode(&r), 0);
      ASSERT_EQ(aud_wait_output_ready(), 0);
      p.feed(chunks);
      aud_decode_run();
      if (n) {
        EXPECT_EQ(aud_wait_decode_running(), 0);
      }
      for (int t = 0; t < 500 && (p.next < chunks.size() || aud_wait_output_ready() != 0); ++t) {
        p.feed(chunks);
        dly_tsk(10);
      }
      dly_tsk(300);
      log = drv::log_since(m);
      EXPECT_EQ(aud_stop_decode(), 0);
      uint32_t a = 0, b = 0, c = 0;
      while (prcv_mqueue(q, &a, &b, &c) == E_OK) notices.push_back(a);
      codec().flush();
      played = codec().played();
    });
    EXPECT_GE(stopped_signals, 1) << n;
    for (uint32_t w : notices) EXPECT_EQ(w, 0x50000024u);
    if (n == 0) {
      EXPECT_FALSE(notices.empty());
      EXPECT_NE(log.find("Audio: Not enough decoded frames in "), std::string::npos) << log;
      continue;
    }
    const size_t at = start_of(played, pcm, 1);
    ASSERT_LE(at + pcm.size(), played.size());
    EXPECT_LE(audcmp::worst_from(played, at, pcm), 1);
  }
}

// Lossy streams play as ffmpeg decodes them, to the precision of a fixed-point decoder: AAC made by
// ffmpeg in ADTS frames in a movie, HE-AAC (which ffmpeg here cannot make: the encoder library's
// own tool makes it) whose SBR doubles each frame to 2048 samples, and AC-3 (its byte order found
// from its sync word) as sound.
TEST(AudioPlayback, LossyStreamsMatchFfmpegsDecode) {
  struct Lossy {
    const char* name;
    const char* make;  // from tone.wav to tone.enc
    uint8_t format, user, aac_type;
    uint32_t ticks;  // a chunk's duration
    double min_snr;
  };
  const Lossy cases[] = {
      {"aac", "ffmpeg -v error -i tone.wav -c:a aac -b:a 128k -f adts tone.enc", 0x20, 0, 2, 1920,
       40.0},
      {"he-aac", AACENC_TOOL " tone.wav tone.enc 64000 adts 1", 0x20, 0, 2, 3840, 40.0},
      {"ac3", "ffmpeg -v error -i tone.wav -c:a ac3 -b:a 192k -f ac3 tone.enc", 0x50, 1, 0, 2880,
       40.0}};
  for (const Lossy& c : cases) {
    hosttest::TempDir dir;
    const std::string enc = dir / "tone.enc", raw = dir / "tone.raw";
    const hosttest::Cmd made = hosttest::run(
        "cd " + dir.path +
        " && ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 "
        "tone.wav && " +
        c.make + " && ffmpeg -v error -i tone.enc -f s16le -ac 2 -ar 48000 tone.raw");
    ASSERT_EQ(made.rc, 0) << made.out;
    const std::vector<uint8_t> file = slurp(enc), ref_bytes = slurp(raw);
    // AC-3 at 192 kbit/s and 48 kHz: 768 bytes a frame of 1536 samples.
    const std::vector<Chunk> chunks =
        c.format == 0x20 ? adts_chunks(file, c.ticks) : fixed_chunks(file, 768, c.ticks);
    ASSERT_GT(chunks.size(), 40u) << c.name;
    std::vector<int16_t> ref(ref_bytes.size() / 2), played;
    std::memcpy(ref.data(), ref_bytes.data(), ref.size() * 2);
    uint32_t codec_errors = 0;
    drv::run([&] {
      Player p;
      p.up(c.format, c.user);
      aud_dec_request_t r = movie(c.format, p.obj);
      r.aac_type = c.aac_type;
      r.user = c.user;
      r.prefill_ms = 500;
      // Stereo out at full scale, no karaoke row, no compression, 16-bit samples.
      r.ac3 = aud_ac3_opts_t{4, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0x7FFFFFFF, 1};
      played = p.play(r, chunks, 0);
      codec_errors = aud_adec()->codec_error;
    });
    EXPECT_EQ(codec_errors, 0u) << c.name;
    EXPECT_GT(snr_db(played, ref), c.min_snr) << c.name;
  }
}

// PCM whose samples tell where they stand in the stream: sample n of the stream holds n's low 13
// bits on the left and its next 13 on the right, each times 4 about the middle of the range, so the
// output's gain (one part in 32768 below unity) cannot blur them. Chunks of 1024 samples, 1920
// ticks apart.
std::vector<Chunk> counted_chunks(uint32_t n) {
  std::vector<Chunk> c;
  for (uint32_t k = 0; k < n; ++k) {
    Chunk ch{std::vector<uint8_t>(4096), k * 1920, k + 1 == n};
    auto* s = reinterpret_cast<int16_t*>(ch.bytes.data());
    for (uint32_t i = 0; i < 1024; ++i) {
      const uint32_t at = k * 1024 + i;
      s[2 * i] = static_cast<int16_t>(int32_t((at & 0x1FFF) << 2) - 16384);
      s[2 * i + 1] = static_cast<int16_t>(int32_t(((at >> 13) & 0x1FFF) << 2) - 16384);
    }
    c.push_back(std::move(ch));
  }
  return c;
}

// The stream's sample number a speaker frame holds, or -1 for none (silence, a fade).
int64_t counted_at(const std::vector<int16_t>& wav, size_t frame) {
  const auto part = [&](size_t i) -> int64_t {
    const int32_t v = wav[i] + 16384;
    if (v < -1 || v > 4 * 0x1FFF + 1 || std::abs(v - 4 * ((v + 2) / 4)) > 1) return -1;
    return (v + 2) / 4;
  };
  if (2 * frame + 1 >= wav.size()) return -1;
  const int64_t lo = part(2 * frame), hi = part(2 * frame + 1);
  return lo < 0 || hi < 0 ? -1 : hi << 13 | lo;
}

// A movie's sound and pictures on the same board, judged by what the board puts out: the DSP model
// decodes an H.264 clip at 30 pictures a second onto a video output running at 60 frames a second,
// and the decode and output tasks play the movie's sound, PCM stamped on the pictures' 90 kHz time
// line (shifted by `shift` ticks), into the codec chip's speaker file (the board's WAV, which keeps
// the board's time line: its frame i sounds at i / 48000 s). Each picture is stamped with the
// board's time at the output frame that shows it; the speaker frame sounding then names the stream
// sample it holds, whose time on the stream's time line against the picture's is the offset. In
// step, from the second second to the fifth the offset stays within one audio frame (1024
// samples) and never drifts, and only the start is corrected; stamped a tenth of a second behind,
// the output asks for skips, ahead for repeats, and each settles within the output's window (an
// audio frame and a half).
TEST(AudioPlayback, SoundKeepsInStepWithThePicturesTheDspShows) {
  hosttest::TempDir dir;
  const std::string es = dir / "clip.264";
  ASSERT_EQ(hosttest::run("ffmpeg -v error -f lavfi -i testsrc2=size=96x64:rate=30 -frames:v 180 "
                          "-c:v libx264 -bf 0 -g 30 -f h264 " +
                          es)
                .rc,
            0);
  const std::vector<uint8_t> clip = slurp(es);
  ASSERT_GT(clip.size(), 1000u);
  struct Step {
    const char* name;
    int32_t shift;
  };
  const Step cases[] = {{"in step", 0}, {"behind", -9000}, {"ahead", 9000}};
  for (const Step& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks = counted_chunks(282);  // 6 s
    for (Chunk& k : chunks) k.pts = static_cast<uint32_t>(static_cast<int32_t>(k.pts) + c.shift);
    struct Shown {
      uint64_t ns;
      uint32_t pts;
    };
    std::vector<Shown> shown;
    uint32_t counted_at_1s = 0, counted_at_4s = 0, late = 0, early = 0;
    const std::string wav = dir / "speaker.wav", raw = dir / "speaker.raw";
    drv::run([&] {
      ASSERT_TRUE(codec().set_sink(wav));
      drv::B().dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
        shown.push_back({drv::B().now(), p.pts});
      };
      // The drivers (their interrupt table first), then the DSP interface on them.
      input::system_up();
      dspboot::init(0x400000);
      iav_default_cmd_config(1);
      iav_default_cmd_config(0);
      ASSERT_EQ(iav_boot_dsp(DECODE_MODE), 0);
      aud_init();
      tlv320aic31_set_dac_volume(0);
      const uint32_t vobj = iavobj_create(0x100000, 0x1000);
      ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, vobj), 0);
      iav_h264_decode_setup_rec setup{};
      setup.bits_obj_a = vobj;
      setup.selector = 1;
      ASSERT_EQ(dsp_h264_decode_setup_cmd(&setup), 0);
      Player p;
      p.obj = iavobj_create(0x40000, 0x400);
      iavobj_set_bits_unit(1, aud_dec_bits_unit(0x00, 0));
      iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, p.obj);
      const aud_dec_request_t r = movie(0x00, p.obj);
      ASSERT_EQ(aud_start_decode(&r), 0);
      ASSERT_EQ(aud_wait_output_ready(), 0);
      p.feed(chunks);
      aud_set_first_vpts(chunks[0].pts);
      // The pictures start with the sound.
      const uint32_t base = iavobj_get_bits_base(vobj);
      std::memcpy(dram_ptr(base), clip.data(), clip.size());
      const iav_h264_decode_rec d{base, base + static_cast<uint32_t>(clip.size()) - 1, 1, 0, 1, 0,
                                  0};
      ASSERT_EQ(dsp_h264_decode_cmd(&d), 0);
      aud_vout_started(0);
      aud_decode_run();
      ASSERT_EQ(aud_wait_decode_running(), 0);
      for (int t = 0; t < 560; ++t) {
        p.feed(chunks);
        dly_tsk(10);
        const uint32_t counted = aud_aout()->late_count + aud_aout()->early_count;
        if (t == 100) counted_at_1s = counted;
        if (t == 400) {
          counted_at_4s = counted;
          late = aud_aout()->late_count;
          early = aud_aout()->early_count;
        }
      }
      fw_stop_output();
      EXPECT_EQ(aud_wait_output_ready(), 0);
      EXPECT_EQ(aud_stop_decode(), 0);
      drv::B().dsp.decoder().on_display = nullptr;
      codec().set_sink("");
    });
    // sox reads the speaker's file.
    ASSERT_EQ(hosttest::run("soxi -r " + wav).out, "48000\n");
    ASSERT_EQ(hosttest::run("sox " + wav + " -t raw -e signed -b 16 " + raw).rc, 0);
    const std::vector<uint8_t> bytes = hosttest::read_file(raw);
    std::vector<int16_t> speaker(bytes.size() / 2);
    std::memcpy(speaker.data(), bytes.data(), speaker.size() * 2);
    ASSERT_GT(shown.size(), 150u);
    // Each picture shown from the second second to the fifth against the speaker frame sounding
    // then, in 90 kHz ticks (a stream sample lasts 1.875 ticks).
    std::vector<double> offsets;
    for (const Shown& s : shown) {
      if (s.ns < sim::NS_PER_S || s.ns >= 5 * sim::NS_PER_S) continue;
      const size_t f = static_cast<size_t>(s.ns * 48000 / sim::NS_PER_S);
      const int64_t n = counted_at(speaker, f);
      ASSERT_GE(n, 0) << "sound at " << s.ns << " ns";
      offsets.push_back(c.shift + n * 1.875 - static_cast<int32_t>(s.pts));
    }
    ASSERT_GT(offsets.size(), 100u);
    const auto [lo, hi] = std::minmax_element(offsets.begin(), offsets.end());
    if (c.shift == 0) {
      EXPECT_GE(*lo, -1920.0) << "within one audio frame";
      EXPECT_LE(*hi, 1920.0) << "within one audio frame";
      EXPECT_EQ(counted_at_4s, counted_at_1s) << "settled after the start";
    } else {
      EXPECT_GT(c.shift < 0 ? late : early, 0u);
      // Settled over the last second judged.
      const std::vector<double> last(offsets.end() - 30, offsets.end());
      const auto [l, h] = std::minmax_element(last.begin(), last.end());
      EXPECT_GE(*l, -2880.0) << "within the window";
      EXPECT_LE(*h, 2880.0) << "within the window";
    }
  }
}

}  // namespace
