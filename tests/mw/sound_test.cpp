// The sound player on the full image: its start-up row, transitions through AMP_config's sound
// mode, its immediate words, the tables of its open, the opens it refuses (no format given that
// takes the file, a file that does not parse) with the pipe ready for the next one, and sound
// files made by ffmpeg played to the speaker, judged against ffmpeg's decode of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "../drivers/edid_gen.h"
#include "aud_compare.h"
#include "audio/aud_hw.h"
#include "dsp/iavobj.h"
#include "dspboard.h"
#include "host.h"
#include "kernel.h"
#include "printk.h"
#include "lcd.h"
#include "mw/display.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/snddemux.h"
#include "mwboard.h"
#include "mwrig.h"
#include "plyr_sound_priv.h"
#include "vireo/amp.h"

namespace {

constexpr int ROW_SOUND = 40;
int32_t scmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_SOUND]), arg);
}

void must(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  ASSERT_EQ(r.rc, 0) << c << "\n" << r.out;
}

// Opens a sound file the way the application's open does: {name block, open word, stream id}.
int32_t open_sound(const char16_t* name) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 12, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name, std::char_traits<char16_t>::length(name) * 2);
  const uint32_t rec[3] = {name_blk, 0, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return scmd(0xC0010425, rec_blk);
}

std::vector<uint32_t> player_events() {
  std::vector<uint32_t> v;
  for (uint32_t e : mwrig::events)
    if (e >> 16 == 0x4004) v.push_back(e);
  return v;
}

}  // namespace

TEST(SoundPipe, StatesWordsTablesAndRefusedOpens) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const std::string d = card.dir.path;
  must("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 " + d +
       "/s.wav");
  card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + d + "/s.wav ::S.WAV");
  card.reboot();
  ASSERT_TRUE(card.rig->ready());
  auto& board = card.rig->board();
  static const uint32_t not_above[2] = {0x1000, 0x1000}, above[2] = {0x1001, 0x1000};
  static const uint32_t deflt[2] = {0xFFFFFFFF, 0};
  int32_t row = -9, formats = 0, eleventh = -9, limits[3] = {}, play_stm = -9, ready = -9;
  int32_t after_open = -9, after_idle_open = -9, idle = -9;
  std::vector<uint32_t> open_events, idle_events;
  ASSERT_TRUE(card.rig->on_task([&] {
    dspboard::load_microcode();
    row = mw_impl_ids[ROW_SOUND];
    for (int i = 0; i < 10; ++i) formats += scmd(PLYR_ADD_FORMAT, 99);
    eleventh = scmd(PLYR_ADD_FORMAT, 99);
    limits[0] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(not_above));
    limits[1] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(above));
    limits[2] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(deflt));
    AMP_config(STM_PLAY, STM_SOUND_PLYR);
    for (int n = 0; n < 500 && scmd(PLYR_GET_STM) != 7; ++n) dly_tsk(10);
    play_stm = scmd(PLYR_GET_STM);
    ready = scmd(0xC0000209);
    mwrig::record_events();
    open_sound(u"D:\\S.WAV");
    after_open = scmd(0xC0000209);
    scmd(0xC001042B, 0);  // a stop with nothing open
    open_events = player_events();
    scmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = scmd(PLYR_GET_STM);
    mwrig::record_events();
    open_sound(u"D:\\S.WAV");
    after_idle_open = scmd(0xC0000209);
    idle_events = player_events();
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(row, 2) << "the third player";
  EXPECT_EQ(formats, 10);
  EXPECT_EQ(eleventh, 0);
  EXPECT_EQ(limits[0], -1);
  EXPECT_EQ(limits[1], 0);
  EXPECT_EQ(limits[2], 0);
  EXPECT_EQ(play_stm, 7);
  EXPECT_EQ(ready, 1) << "play entered, nothing open";
  EXPECT_EQ(after_open, 1) << tap;
  EXPECT_EQ(open_events, (std::vector<uint32_t>{0x4004000D}));
  EXPECT_NE(tap.find("plyr_sound_demux_handler: Can not get registered format"), std::string::npos);
  EXPECT_NE(tap.find("Not open yet."), std::string::npos);
  EXPECT_EQ(idle, 0);
  EXPECT_EQ(after_idle_open, 0);
  EXPECT_TRUE(idle_events.empty()) << "an open while idle is dropped";
}

// The open's tables: buffer units for the free memory, feed amounts per codec, the output rate
// on HDMI and on other outputs, the AC-3 output channels by output type and LFE.
TEST(SoundPipe, OpenTables) {
  using namespace plyr_sound;
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 64 * 4112 + 100, 0), 64);
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 1u << 30, 0) * 4096, 262144) << "at most 64 units";
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 0x1000, 0x2000), 0) << "free memory below the reserve";
  EXPECT_EQ(buffer_units(10 * 4112, 1u << 30, 0), 10) << "the maximum limits";
  struct FeedRow {
    uint8_t codec;
    uint32_t runout, start;
  } feeds[] = {{0, 0x20, 0x40}, {0x30, 8, 0x40}, {0x50, 0x10, 0x20}, {0x60, 0x20, 0x40}, {0x20, 8, 0x10}};
  for (const FeedRow& f : feeds) {
    EXPECT_EQ(feed_amounts(f.codec).runout, f.runout) << int{f.codec};
    EXPECT_EQ(feed_amounts(f.codec).start, f.start) << int{f.codec};
  }
  struct RateRow {
    uint32_t rate, hdmi, panel;
  } rates[] = {{11025, 44100, 11025}, {22050, 44100, 22050}, {32000, 32000, 32000},
               {44100, 44100, 44100}, {48000, 48000, 48000}, {8000, 48000, 8000},
               {12000, 48000, 12000}, {16000, 48000, 16000}, {24000, 48000, 24000}};
  for (const RateRow& r : rates) {
    EXPECT_EQ(out_rate(r.rate, true), r.hdmi) << r.rate;
    EXPECT_EQ(out_rate(r.rate, false), r.panel) << r.rate;
  }
  struct Ac3Row {
    uint8_t type, lfe;
    uint32_t file, out;
  } ac3[] = {{0, 0, 6, 2}, {1, 0, 6, 1}, {2, 0, 6, 2}, {7, 0, 2, 5}, {7, 1, 2, 6}, {3, 0, 4, 4}};
  for (const Ac3Row& a : ac3) EXPECT_EQ(ac3_out_channels(a.type, a.lfe, a.file), a.out) << int{a.type};
}

namespace {

// Sound files of a 1 kHz tone made by ffmpeg, each with the name the card gets.
struct SoundFile {
  const char* name;     // on the card
  const char* encode;   // ffmpeg's output options
  uint32_t rate, channels;
  double min_snr;       // against ffmpeg's decode; 0: sample for sample
};
void PrintTo(const SoundFile& f, std::ostream* os) { *os << f.name; }

constexpr SoundFile SOUND_FILES[] = {
    {"PCM.WAV", "-c:a pcm_s16le", 48000, 2, 0},
    {"ADPCM.WAV", "-c:a adpcm_ima_wav", 48000, 2, 30},
    {"TONE.AAC", "-c:a aac -b:a 160k -f adts", 48000, 2, 30},
    {"TONE.AC3", "-c:a ac3 -b:a 192k", 48000, 2, 30},
    {"TONE.MP3", "-c:a libmp3lame -b:a 192k", 48000, 2, 30},
    {"MONO.WAV", "-c:a pcm_s16le", 22050, 1, 0},
};

// Sound files whose headers lie: each is refused at its open.
std::vector<std::pair<std::string, std::vector<uint8_t>>> hostile_files() {
  const auto wave = [](uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits,
                       uint32_t fmt_size, uint32_t data_size) {
    std::vector<uint8_t> b;
    const auto put = [&b](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto tag4 = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag4("RIFF"), put(4000, 4), tag4("WAVE"), tag4("fmt "), put(fmt_size, 4);
    put(tag, 2), put(channels, 2), put(rate, 4), put(rate * align, 4), put(align, 2), put(bits, 2);
    for (uint32_t i = 16; i < fmt_size; ++i) b.push_back(0);
    tag4("data"), put(data_size, 4);
    b.resize(b.size() + 4096, 0x11);
    return b;
  };
  std::vector<uint8_t> id3 = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
  id3.resize(2048, 0);
  std::vector<uint8_t> adts = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};  // frame length 0
  adts.resize(2048, 0);
  return {{"NOCHAN.WAV", wave(1, 0, 48000, 4, 16, 16, 4096)},
          {"FASTRATE.WAV", wave(1, 2, 0xFFFFFFFF, 4, 16, 16, 4096)},
          {"NOBLOCK.WAV", wave(0x11, 2, 48000, 0, 4, 20, 4096)},
          {"SHORTFMT.WAV", wave(1, 2, 48000, 4, 16, 8, 4096)},
          {"TAG.MP3", id3},
          {"ZERO.AAC", adts},
          {"EMPTY.AC3", {}}};
}

// The card of every fixture and a corrupt one, the sound demuxer registered and given to the
// sound player, play entered.
struct SoundCard {
  mwrig::CardRig card{64 * mwrig::MiB};
  std::string dir = card.dir.path;
  // Every fixture with the bad ones, or only the one sound file `only` names.
  explicit SoundCard(const SoundFile* only = nullptr) {
    std::vector<std::string> names;
    for (const SoundFile& f : SOUND_FILES) {
      if (only && std::string(f.name) != only->name) continue;
      must("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=" +
           std::to_string(f.rate) + ":duration=2.5 -af volume=0.5 -ac " +
           std::to_string(f.channels) + " " + f.encode + " " + dir + "/" + f.name);
      names.push_back(f.name);
    }
    if (!only) {
      // A file that does not parse, an AAC file whose frames after the tenth carry a header no
      // decoder takes, files whose headers lie, and photos with and without a maker note.
      must("head -c 4000 /dev/urandom > " + dir + "/BAD.AAC");
      std::vector<uint8_t> aac = hosttest::read_file(dir + "/TONE.AAC");
      for (size_t at = 0, n = 0; at + 8 < aac.size(); ++n) {
        const uint32_t len = fmt_snddemux_frame_len(0x20, &aac[at], 8);
        if (!len) break;
        if (n >= 10) aac[at + 2] |= 0x3C;  // a sampling-frequency index no stream has
        at += len;
      }
      hosttest::write_file(dir + "/CORRUPT.AAC", aac);
      for (const auto& [name, bytes] : hostile_files()) {
        hosttest::write_file(dir + "/" + name, bytes);
        names.push_back(name);
      }
      must("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -pix_fmt yuvj420p -frames:v 1 " +
           dir + "/NOTE.JPG");
      must("cp " + dir + "/NOTE.JPG " + dir + "/PLAIN.JPG");
      must("exiftool -q -overwrite_original -MakerNoteUnknownText=hello " + dir + "/NOTE.JPG");
      for (const char* f : {"BAD.AAC", "CORRUPT.AAC", "NOTE.JPG", "PLAIN.JPG"}) names.push_back(f);
    }
    card.rig.reset();
    std::string files;
    for (const std::string& n : names) files += " " + dir + "/" + n;
    must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + files + " ::");
    card.reboot();
  }
  bool enter_play() {
    return card.rig->on_task([&] {
      dspboard::load_microcode();
      tlv320aic31_set_dac_volume(0);
      uint32_t id = 0;
      ASSERT_EQ(AMP_format_cmd(FMT_REGISTER, reinterpret_cast<uintptr_t>(&fmt_snddemux),
                               reinterpret_cast<uintptr_t>(&id)),
                0);
      ASSERT_EQ(scmd(PLYR_ADD_FORMAT, id), 1);
      AMP_config(STM_PLAY, STM_SOUND_PLYR);
      for (int n = 0; n < 500 && scmd(PLYR_GET_STM) != 7; ++n) dly_tsk(10);
      ASSERT_EQ(scmd(PLYR_GET_STM), 7);
    });
  }
};

std::u16string card_name(const char* n) {
  std::u16string s = u"D:\\";
  for (; *n; ++n) s += static_cast<char16_t>(*n);
  return s;
}

// Waits on board time for the end of the sound (0x40040004); false when it never comes.
bool wait_end() {
  for (int n = 0; n < 2000; ++n) {
    if (mwrig::count_event(0x40040004)) return true;
    dly_tsk(10);
  }
  return false;
}

// ffmpeg's decode of a file: 16-bit stereo at `rate`, a mono file on both channels.
std::vector<int16_t> ffmpeg_decode(const std::string& file, uint32_t rate, uint32_t channels = 2) {
  const std::string raw = file + ".raw";
  must("ffmpeg -v error -y -i " + file + " -f s16le -ac " + std::to_string(channels) + " -ar " +
       std::to_string(rate) + " " + raw);
  const std::vector<uint8_t> b = hosttest::read_file(raw);
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  if (channels == 1) {
    std::vector<int16_t> st(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) st[2 * i] = st[2 * i + 1] = v[i];
    return st;
  }
  return v;
}

// Frames (stereo pairs) of the speaker from the first to the last that is not silent.
size_t sounding_frames(const std::vector<int16_t>& v) {
  size_t first = v.size(), last = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (std::abs(v[i]) > 64) {
      first = std::min(first, i);
      last = i;
    }
  return first < last ? (last - first) / 2 : 0;
}

// The signal-to-noise ratio of the speaker's left channel against the reference's over a second
// from 0.5 s on, at the lag (a codec's delay) that matches a 50 ms window best.
double snr_db(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, uint32_t rate) {
  const long from = rate / 2, win = rate / 20, n = rate;
  if (ref.size() < size_t(2 * (from + n))) return -1e9;
  const auto err_at = [&](long lag, long len, double* sig) {
    double e = 0, s = 0;
    for (long i = from; i < from + len; ++i) {
      const long g = i + lag;
      if (g < 0 || size_t(2 * g) >= got.size()) return -1.0;
      const double r = ref[size_t(2 * i)], d = r - got[size_t(2 * g)];
      s += r * r;
      e += d * d;
    }
    if (sig) *sig = s;
    return e;
  };
  long best = 0;
  double best_e = -1;
  for (long lag = -long(rate) / 8; lag <= long(rate) / 8; ++lag) {
    const double e = err_at(lag, win, nullptr);
    if (e >= 0 && (best_e < 0 || e < best_e)) best_e = e, best = lag;
  }
  double sig = 0;
  const double e = err_at(best, n, &sig);
  return e < 0 || sig <= 0 ? -1e9 : 10 * std::log10(sig / std::max(e, 1.0));
}

class SoundFilePlays : public ::testing::TestWithParam<SoundFile> {};

// Every fixture plays to its end event through the audio tasks; the speaker has the file's
// length and ffmpeg's decode of it (PCM sample for sample). The buffer holds 64 frames: the
// files are longer, so their rest comes by the run-out check.
TEST_P(SoundFilePlays, ToItsEndOnTheSpeakerAsFfmpegDecodesIt) {
  const SoundFile& f = GetParam();
  SoundCard sc(&f);
  ASSERT_TRUE(sc.enter_play()) << sc.card.rig->board().log_tap();
  sim::Tlv320aic31& codec = sc.card.rig->board().codec;
  codec.clear_played();
  int32_t opened = -9, playing = -9, after_stop = -9;
  bool ended = false;
  std::vector<uint32_t> ev;
  ASSERT_TRUE(sc.card.rig->on_task([&] {
    mwrig::record_events();
    open_sound(card_name(f.name).c_str());
    opened = scmd(0xC0000209);
    scmd(0xC0010428, 0);
    playing = scmd(0xC0000209);
    ended = wait_end();
    ev = player_events();
    scmd(0xC001042B, 0);
    after_stop = scmd(0xC0000209);
  })) << sc.card.rig->board().log_tap();
  codec.flush();
  const std::string tap = sc.card.rig->board().log_tap();
  EXPECT_EQ(opened, 2) << tap;
  EXPECT_EQ(playing, 3) << tap;
  EXPECT_TRUE(ended) << tap;
  EXPECT_EQ(ev, (std::vector<uint32_t>{0x40040003, 0x40040001, 0x40040004})) << tap;
  EXPECT_EQ(after_stop, 1);
  const std::vector<int16_t>& got = codec.played();
  EXPECT_EQ(codec.played_rate(), f.rate);
  const std::vector<int16_t> ref = ffmpeg_decode(sc.dir + "/" + f.name, f.rate, f.channels);
  const double len = double(sounding_frames(got)) / f.rate, want = double(sounding_frames(ref)) / f.rate;
  EXPECT_NEAR(len, want, 0.1) << f.name;
  if (f.min_snr > 0) {
    EXPECT_GT(snr_db(got, ref, f.rate), f.min_snr) << f.name;
    return;
  }
  const std::vector<int16_t> rest(ref.begin() + long(f.rate / 5) * 2, ref.end());
  const size_t at = audcmp::start_of(got, rest, 1, 0, 4096);
  ASSERT_LT(at, got.size()) << f.name;
  const size_t n = std::min(rest.size(), got.size() - at) - 2048;
  EXPECT_GT(n, size_t{f.rate} * 2 * 2) << f.name;
  // Within two steps: the output's gain stage rounds a mono file's samples.
  EXPECT_LE(audcmp::worst_from(got, at, {rest.begin(), rest.begin() + long(n)}), 2) << f.name;
}

INSTANTIATE_TEST_SUITE_P(SoundPipe, SoundFilePlays, ::testing::ValuesIn(SOUND_FILES),
                         [](const auto& i) {
                           std::string n = i.param.name;
                           n[n.find('.')] = '_';
                           return n;
                         });

}  // namespace

namespace {

// Frames of the speaker with the silence of a pause taken out (runs of more than 100 silent
// frames; a 1 kHz tone has none).
std::vector<int16_t> without_gaps(const std::vector<int16_t>& v) {
  std::vector<int16_t> out;
  size_t run = 0;
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    const bool quiet = std::abs(v[i]) < 8 && std::abs(v[i + 1]) < 8;
    run = quiet ? run + 1 : 0;
    if (run > 100) continue;
    out.push_back(v[i]);
    out.push_back(v[i + 1]);
  }
  return out;
}

}  // namespace

// Pause holds the output's time and resume plays the rest to the end; a stop while paused
// still closes; pause from ready starts the decode paused; an open while a file is open is
// dropped; a file that does not parse, files whose headers lie and a stream the decoder fails on
// end in the error event with the pipe opening the next file; a display change while playing; the
// decode set-up of AC-3 and IMA ADPCM; a 22050 Hz file on an HDMI monitor; the maker-note service
// finds a photo's maker note.
TEST(SoundPipe, PauseResumeStopsBadFilesAndMakerNotes) {
  SoundCard sc;
  ASSERT_TRUE(sc.enter_play()) << sc.card.rig->board().log_tap();
  sim::Tlv320aic31& codec = sc.card.rig->board().codec;
  codec.clear_played();
  const std::u16string pcm = card_name("PCM.WAV"), aac = card_name("TONE.AAC");
  int32_t paused = -9, pause_rc = -9, resumed = -9, after_end = -9;
  uint32_t t0 = 0, t1 = 0;
  bool ended = false;
  std::vector<uint32_t> play_ev;
  ASSERT_TRUE(sc.card.rig->on_task([&] {
    const auto res = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 4, 0));
    ASSERT_NE(res, 0u);
    *dram_at<int32_t>(res) = -9;
    mwrig::record_events();
    open_sound(pcm.c_str());
    scmd(0xC0010428, 0);
    dly_tsk(600);
    scmd(0xC001042A, res);
    paused = scmd(0xC0000209);
    pause_rc = *dram_at<int32_t>(res);
    t0 = static_cast<uint32_t>(scmd(0xC0000205));
    dly_tsk(1000);
    t1 = static_cast<uint32_t>(scmd(0xC0000205));
    scmd(0xC0010428, 0);
    resumed = scmd(0xC0000209);
    ended = wait_end();
    play_ev = player_events();
    scmd(0xC001042B, 0);
    after_end = scmd(0xC0000209);
  })) << sc.card.rig->board().log_tap();
  codec.flush();
  std::string tap = sc.card.rig->board().log_tap();
  EXPECT_EQ(paused, 4) << tap;
  EXPECT_EQ(pause_rc, 0);
  EXPECT_GT(t0, 0u);
  EXPECT_EQ(t1, t0) << "the output's time holds while paused";
  EXPECT_EQ(resumed, 3);
  EXPECT_TRUE(ended) << tap;
  EXPECT_EQ(play_ev, (std::vector<uint32_t>{0x40040003, 0x40040001, 0x40040004}));
  EXPECT_EQ(after_end, 1);
  const std::vector<int16_t> ref = ffmpeg_decode(sc.dir + "/PCM.WAV", 48000);
  EXPECT_NEAR(double(sounding_frames(without_gaps(codec.played()))) / 48000,
              double(sounding_frames(ref)) / 48000, 0.1)
      << "the pause loses nothing";

  int32_t st[12];
  std::fill(std::begin(st), std::end(st), -9);
  std::vector<uint32_t> bad_ev, corrupt_ev, dup_ev;
  uint32_t len = 0, addr = 0;
  int32_t note = -9, plain = -9, sound_note = -9;
  aud_dec_request_t ac3{}, adpcm{};
  bool changed_end = false;
  struct Hostile {
    std::string name;
    int32_t state;
    std::vector<uint32_t> events;
  };
  std::vector<Hostile> hostile;
  uint32_t hdmi_rate = 0, n_open = 0, n_closed = 0, cts_open = 0, cts_closed = 1;
  ASSERT_TRUE(sc.card.rig->on_task([&] {
    // Stop while paused.
    open_sound(pcm.c_str());
    scmd(0xC0010428, 0);
    dly_tsk(300);
    scmd(0xC001042A, 0);
    st[0] = scmd(0xC0000209);
    scmd(0xC001042B, 0);
    st[1] = scmd(0xC0000209);
    // Pause from ready.
    open_sound(aac.c_str());
    st[2] = scmd(0xC0000209);
    scmd(0xC001042A, 0);
    st[3] = scmd(0xC0000209);
    // An open while open is dropped.
    mwrig::record_events();
    open_sound(pcm.c_str());
    st[4] = scmd(0xC0000209);
    dup_ev = player_events();
    scmd(0xC001042B, 0);
    st[5] = scmd(0xC0000209);
    // A file that does not parse, then the next.
    mwrig::record_events();
    open_sound(card_name("BAD.AAC").c_str());
    st[6] = scmd(0xC0000209);
    bad_ev = player_events();
    open_sound(pcm.c_str());
    st[7] = scmd(0xC0000209);
    scmd(0xC001042B, 0);
    for (const auto& [name, bytes] : hostile_files()) {
      mwrig::record_events();
      open_sound(card_name(name.c_str()).c_str());
      hostile.push_back({name, scmd(0xC0000209), player_events()});
    }
    // A stream the decoder fails on.
    mwrig::record_events();
    open_sound(card_name("CORRUPT.AAC").c_str());
    scmd(0xC0010428, 0);
    for (int n = 0; n < 1000 && scmd(0xC0000209) != 1; ++n) dly_tsk(10);
    st[8] = scmd(0xC0000209);
    corrupt_ev = player_events();
    open_sound(pcm.c_str());
    st[9] = scmd(0xC0000209);
    scmd(0xC001042B, 0);
    // A display change while playing: playing again after it, to the end.
    dspboard::panel_on();
    mwrig::record_events();
    open_sound(pcm.c_str());
    scmd(0xC0010428, 0);
    dly_tsk(500);
    const d1_vout_key_t other{D1_DEV_LCD, LCD_MODE_360, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&other));
    for (int n = 0; n < 200 && scmd(0xC0000209) != 3; ++n) dly_tsk(10);
    st[11] = scmd(0xC0000209);
    changed_end = wait_end();
    scmd(0xC001042B, 0);
    // The decode set-up of an AC-3 file with output type 7 and the LFE flag, and of IMA ADPCM.
    uint8_t params[25] = {3, 0, 0, 0, 7, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1};
    scmd(0xC0000211, reinterpret_cast<uintptr_t>(params));
    open_sound(card_name("TONE.AC3").c_str());
    ac3 = plyr_sound::open_setup();
    scmd(0xC001042B, 0);
    open_sound(card_name("ADPCM.WAV").c_str());
    adpcm = plyr_sound::open_setup();
    scmd(0xC001042B, 0);
    // Maker notes.
    const std::u16string jpg = card_name("NOTE.JPG"), plain_jpg = card_name("PLAIN.JPG");
    plyr_makernote_req_t req{0x927C, &len, &addr};
    uintptr_t rec[2] = {reinterpret_cast<uintptr_t>(jpg.c_str()), reinterpret_cast<uintptr_t>(&req)};
    note = scmd(0xC000021A, reinterpret_cast<uintptr_t>(rec));
    uint32_t l2 = 9, a2 = 9;
    plyr_makernote_req_t req2{0x927C, &l2, &a2};
    rec[0] = reinterpret_cast<uintptr_t>(plain_jpg.c_str());
    rec[1] = reinterpret_cast<uintptr_t>(&req2);
    plain = scmd(0xC000021A, reinterpret_cast<uintptr_t>(rec));
    rec[0] = reinterpret_cast<uintptr_t>(pcm.c_str());
    sound_note = scmd(0xC000021A, reinterpret_cast<uintptr_t>(rec));
    // A 22050 Hz file on an HDMI monitor: out at 44100, the HDMI audio clock with it; 48000 again
    // after the stop.
    auto& board = sc.card.rig->board();
    board.monitor.plug(edidgen::tv1080());
    int32_t hstate = 0;
    AMP_display_cmd(D1_HDMI_CHECK, reinterpret_cast<uintptr_t>(&hstate), 0);
    const d1_vout_key_t hd{D1_DEV_HDMI, 1, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&hd));
    dly_tsk(300);
    open_sound(card_name("MONO.WAV").c_str());
    hdmi_rate = plyr_sound::open_setup().rate;
    n_open = board.monitor.n(), cts_open = board.monitor.cts();
    scmd(0xC001042B, 0);
    n_closed = board.monitor.n(), cts_closed = board.monitor.cts();
  })) << sc.card.rig->board().log_tap();
  tap = sc.card.rig->board().log_tap();
  EXPECT_EQ(st[0], 4) << tap;
  EXPECT_EQ(st[1], 1);
  EXPECT_NE(tap.find("plyr_sound_close: Already paused. No need to stop anymore"), std::string::npos);
  EXPECT_EQ(st[2], 2);
  EXPECT_EQ(st[3], 4) << "pause from ready starts the decode paused";
  EXPECT_EQ(st[4], 4);
  EXPECT_TRUE(dup_ev.empty());
  EXPECT_EQ(st[5], 1);
  EXPECT_EQ(st[6], 1);
  EXPECT_EQ(bad_ev, (std::vector<uint32_t>{0x4004000D}));
  EXPECT_EQ(st[7], 2);
  ASSERT_EQ(hostile.size(), hostile_files().size());
  for (const Hostile& h : hostile) {
    EXPECT_EQ(h.state, 1) << h.name;
    EXPECT_EQ(h.events, (std::vector<uint32_t>{0x4004000D})) << h.name;
  }
  EXPECT_EQ(st[8], 1) << ::testing::PrintToString(corrupt_ev) << tap;
  EXPECT_GE(std::count(corrupt_ev.begin(), corrupt_ev.end(), 0x4004000Du), 1) << tap;
  EXPECT_EQ(st[9], 2);
  EXPECT_EQ(st[11], 3) << "playing again after it";
  EXPECT_TRUE(changed_end);
  EXPECT_EQ(hdmi_rate, 44100u);
  // The sink's audio clock is the TMDS clock x N / (128 x CTS): 44100 against 48000.
  ASSERT_NE(cts_open, 0u);
  EXPECT_NEAR(double(n_open) / cts_open / (double(n_closed) / cts_closed), 44100.0 / 48000, 1e-4)
      << n_open << "/" << cts_open << " against " << n_closed << "/" << cts_closed;
  EXPECT_EQ(ac3.format, 0x50);
  EXPECT_EQ(ac3.channels, 2);
  EXPECT_EQ(ac3.out_channels, 6) << "five for output type 7 and the LFE channel";
  EXPECT_EQ(ac3.rate, 48000u);
  EXPECT_EQ(ac3.pp_word, 2000u);
  EXPECT_EQ(adpcm.format, 0x60);
  const std::vector<uint8_t> wav = hosttest::read_file(sc.dir + "/ADPCM.WAV");
  ASSERT_GT(wav.size(), 40u);
  EXPECT_EQ(adpcm.adpcm_samples, uint32_t(wav[38] | wav[39] << 8)) << "the WAVE header's samples a block";
  const std::vector<uint8_t> jb = hosttest::read_file(sc.dir + "/NOTE.JPG");
  const std::string hello = "hello";
  const auto at = std::search(jb.begin(), jb.end(), hello.begin(), hello.end());
  EXPECT_EQ(note, 0) << tap;
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(addr, static_cast<uint32_t>(at - jb.begin()));
  EXPECT_EQ(plain, -1);
  EXPECT_NE(tap.find("Cannot find makernote 37500"), std::string::npos);
  EXPECT_EQ(sound_note, -1);
  EXPECT_NE(tap.find("Cannot get media makernote for type 3"), std::string::npos);

  // No memory for the bits buffer (the DSP's free memory taken by another buffer): the open ends
  // in the error event, and with the memory back the same file opens and plays. Then the card
  // pulled while a file plays: the playback ends in the error event, never a hang, and the pipe
  // closes.
  int32_t nomem_state = -9, next_state = -9, next_playing = -9, pulled_state = -9, closed = -9;
  std::vector<uint32_t> nomem_ev, pulled_ev;
  ASSERT_TRUE(sc.card.rig->on_task([&] {
    // Buffers that leave less than one unit of the sound's buffer free.
    std::vector<uint32_t> hogs;
    for (int32_t f; (f = AMP_system_cmd(0xB0000013, 0xFFFF, 0)) >= 4096 && hogs.size() < 8;) {
      const uint32_t id = iavobj_create(static_cast<uint32_t>(f > 0x4000 ? f - 0x2000 : f / 2) & ~0x3Fu, 16);
      if (static_cast<int32_t>(id) <= 0) break;
      hogs.push_back(id);
    }
    mwrig::record_events();
    open_sound(pcm.c_str());
    nomem_state = scmd(0xC0000209);
    nomem_ev = player_events();
    for (const uint32_t id : hogs) iavobj_delete(id);
    open_sound(pcm.c_str());
    next_state = scmd(0xC0000209);
    scmd(0xC0010428, 0);
    dly_tsk(300);
    next_playing = scmd(0xC0000209);
    mwrig::record_events();
    sc.card.rig->board().sd.eject(0);
    for (int n = 0; n < 800 && player_events().empty(); ++n) dly_tsk(10);
    pulled_ev = player_events();
    for (int n = 0; n < 200 && scmd(0xC0000209) == 3; ++n) dly_tsk(10);
    pulled_state = scmd(0xC0000209);
    scmd(0xC001042B, 0);
    closed = scmd(0xC0000209);
  })) << sc.card.rig->board().log_tap();
  tap = sc.card.rig->board().log_tap();
  EXPECT_EQ(nomem_state, 1) << tap;
  EXPECT_EQ(nomem_ev, (std::vector<uint32_t>{0x4004000D}));
  EXPECT_NE(tap.find("plyr_sound_open(): no memory for the bits buffer"), std::string::npos);
  EXPECT_EQ(next_state, 2) << "opens with the memory back";
  EXPECT_EQ(next_playing, 3);
  ASSERT_FALSE(pulled_ev.empty()) << "no word of the pulled card\n" << tap;
  EXPECT_EQ(pulled_ev.front(), 0x4004000Du) << ::testing::PrintToString(pulled_ev);
  EXPECT_EQ(pulled_state, 1);
  EXPECT_EQ(closed, 1);
}
