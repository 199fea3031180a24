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
#include "aud_test.h"
#include "audio/aud_codec.h"
#include "audio/aud_play.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "mqueue.h"

namespace {

using namespace audtest;

// One chunk as the demuxer hands it: bytes, time stamp, the stream's last.
struct Chunk {
  std::vector<uint8_t> bytes;
  uint32_t pts;
  bool last;
  uint32_t claim = 0;  // a size the descriptor claims instead (a hostile stream)
};

struct Player {
  uint32_t obj = 0;
  uint32_t num = 0;
  size_t next = 0;

  void up(uint8_t format, uint8_t user) {
    input::system_up();
    ASSERT_EQ(iavobj_init(4u << 20), 0);
    aud_init();
    tlv320aic31_set_dac_volume(0);
    obj = iavobj_create(0x40000, 0x400);
    ASSERT_NE(obj, 0u);
    ASSERT_LT(obj, 256u);
    iavobj_set_bits_unit(1, aud_dec_bits_unit(format, user ? 1 : 0));
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, obj);
  }
  // As many chunks as the object takes now.
  void feed(const std::vector<Chunk>& c) {
    while (next < c.size()) {
      const uint32_t d = iavobj_get_desc_buf_wp(obj);
      if (d == IAVOBJ_NO_ADDR) return;
      const uint32_t slot = iavobj_get_desc_bitsbuf(obj);
      const Chunk& k = c[next++];
      if (!k.bytes.empty()) std::memcpy(dram_at<uint8_t>(slot), k.bytes.data(), k.bytes.size());
      const uint32_t size = k.claim ? k.claim : static_cast<uint32_t>(k.bytes.size());
      *dram_at<bits_info_t>(d) = bits_info_t{++num, k.pts, slot, size << 8 | (k.last ? 1u : 0u)};
      iavobj_update_desc_buf_wp(obj);
    }
  }
  // Plays a movie's sound from `first_vpts` on, to the end of the chunks; the speaker's samples.
  std::vector<int16_t> play(const aud_dec_request_t& r, const std::vector<Chunk>& c,
                            uint32_t first_vpts, void (*midway)() = nullptr) {
    EXPECT_EQ(aud_start_decode(&r), 0);
    EXPECT_EQ(aud_wait_output_ready(), 0);
    feed(c);
    aud_set_first_vpts(first_vpts);
    aud_vout_started(0);
    aud_decode_run();
    EXPECT_EQ(aud_wait_decode_running(), 0);
    const auto ready = [] { return aud_get_adec_state() == 1 && aud_get_aout_state() == 1; };
    for (int t = 0; t < 1000 && (next < c.size() || !ready()); ++t) {
      feed(c);
      dly_tsk(10);
      if (t == 30 && midway) midway();
    }
    EXPECT_EQ(aud_wait_output_ready(), 0);
    EXPECT_EQ(aud_stop_decode(), 0);
    codec().flush();
    return codec().played();
  }
};

aud_dec_request_t movie(uint8_t format, uint32_t obj) {
  aud_dec_request_t r{};
  r.format = format;
  r.object = static_cast<uint8_t>(obj);
  r.rate = 48000;
  r.channels = 2;
  r.out_channels = 2;
  return r;
}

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

// The ADTS frames of a file, one chunk each, 1024 samples (1920 ticks) apart.
std::vector<Chunk> adts_chunks(const std::vector<uint8_t>& f) {
  std::vector<Chunk> c;
  for (size_t at = 0; at + 7 <= f.size();) {
    const uint32_t len = (f[at + 3] & 3u) << 11 | f[at + 4] << 3 | f[at + 5] >> 5;
    if (f[at] != 0xFF || (f[at + 1] & 0xF0) != 0xF0 || len < 7 || at + len > f.size()) break;
    c.push_back(Chunk{std::vector<uint8_t>(f.begin() + at, f.begin() + at + len),
                      static_cast<uint32_t>(c.size() * 1920), false});
    at += len;
  }
  if (!c.empty()) c.back().last = true;
  return c;
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fixed-size frames of a file (AC-3 at a constant bit rate), one chunk each.
std::vector<Chunk> fixed_chunks(const std::vector<uint8_t>& f, size_t frame, uint32_t ticks) {
  std::vector<Chunk> c;
  for (size_t at = 0; at + frame <= f.size(); at += frame)
    c.push_back(Chunk{std::vector<uint8_t>(f.begin() + at, f.begin() + at + frame),
                      static_cast<uint32_t>(c.size() * ticks), false});
  if (!c.empty()) c.back().last = true;
  return c;
}

// Lossy streams made by ffmpeg play as ffmpeg decodes them, to the precision of a fixed-point
// decoder: AAC in ADTS frames in a movie, AC-3 (its byte order found from its sync word) as sound.
TEST(AudioPlayback, LossyStreamsMatchFfmpegsDecode) {
  struct Lossy {
    const char* name;
    const char* args;
    uint8_t format, user, aac_type;
  };
  const Lossy cases[] = {{"aac", "-c:a aac -b:a 128k -f adts", 0x20, 0, 2},
                         {"ac3", "-c:a ac3 -b:a 192k -f ac3", 0x50, 1, 0}};
  for (const Lossy& c : cases) {
    hosttest::TempDir dir;
    const std::string enc = dir / "tone.enc", raw = dir / "tone.raw";
    const hosttest::Cmd made = hosttest::run(
        "ffmpeg -v error -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 " +
        std::string(c.args) + " " + enc + " && ffmpeg -v error -i " + enc +
        " -f s16le -ac 2 -ar 48000 " + raw);
    ASSERT_EQ(made.rc, 0) << made.out;
    const std::vector<uint8_t> file = slurp(enc), ref_bytes = slurp(raw);
    // AC-3 at 192 kbit/s and 48 kHz: 768 bytes a frame of 1536 samples.
    const std::vector<Chunk> chunks =
        c.format == 0x20 ? adts_chunks(file) : fixed_chunks(file, 768, 2880);
    ASSERT_GT(chunks.size(), 60u) << c.name;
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
    EXPECT_GT(snr_db(played, ref), 40.0) << c.name;
  }
}

}  // namespace
