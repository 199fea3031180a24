/*
 * Simulates an audio codec: a register file reached byte by byte over a serial bus, an input
 * source for the ADC and a recorder for the DAC. Register values steer the audio, muting the
 * input, scaling the output or mixing the input into it. Played frames are kept in played_ and, if
 * a sink is open, also written to a WAV file whose header is brought up to date by flush().
 */
#include "sim/tlv320aic31.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "arch/le.h"
#include "sim/log.h"

namespace sim {

namespace {

constexpr double PI = 3.14159265358979323846;

// Clamping comes before the rounding so the cast stays in range: 40000 becomes 32767.
int16_t clip(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// A DAC channel's gain: muted, unpowered, or its attenuation in 0.5 dB steps.
double dac_gain(uint8_t vol, bool powered) {
  if (!powered || (vol & 0x80)) return 0;
  // A setting of 12 is -6 dB, a factor of about 0.501.
  return std::pow(10.0, -0.5 * (vol & 0x7f) / 20.0);
}

// Fills exactly 44 bytes for 16-bit stereo PCM, 4 bytes a frame. The RIFF size leaves out its own
// first 8 bytes, hence 36 plus the data.
void wav_header(uint8_t* h, uint32_t rate, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1);
  put_le16(h + 22, 2);
  put_le32(h + 24, rate);
  put_le32(h + 28, rate * 4);
  put_le16(h + 32, 4);
  put_le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_le32(h + 40, data_bytes);
}

}  // namespace

Tlv320aic31::~Tlv320aic31() { set_sink(""); }

// Source and sink survive a reset, so a recording goes on across it.
void Tlv320aic31::reset() {
  std::fill(std::begin(regs_), std::end(regs_), 0);
  index_ = 0;
  have_index_ = reading_ = false;
  trace_.clear();
  played_.clear();
  played_rate_ = 0;
}

bool Tlv320aic31::start(bool read) {
  reading_ = read;
  // A write transfer must begin with a register index; a read goes on from the index left by the
  // transfer before.
  have_index_ = read;
  return true;
}

bool Tlv320aic31::write(uint8_t byte) {
  if (!have_index_) {
    index_ = byte & 0x7f;
    have_index_ = true;
    return true;
  }
  regs_[index_] = byte;
  trace_.push_back({true, index_, byte});
  // The index moves on after each data byte and wraps from 127 to 0, so one transfer can fill a
  // run of registers.
  index_ = (index_ + 1) & 0x7f;
  return true;
}

uint8_t Tlv320aic31::read(bool) {
  const uint8_t v = regs_[index_];
  trace_.push_back({false, index_, v});
  index_ = (index_ + 1) & 0x7f;
  return v;
}

void Tlv320aic31::stop() { have_index_ = false; }

// Takes an empty string for silence, a "tone:" spec or the path of a WAV file. On failure it
// returns false with the reason in why, if given, and the source in use stays unchanged.
bool Tlv320aic31::set_source(const std::string& spec, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  if (spec.empty()) {
    src_ = Src::Silence;
    return true;
  }
  if (spec.rfind("tone:", 0) == 0) {
    double f = 0, level = 0.5;
    char extra = 0;
    // The trailing %c catches leftovers: "tone:440,0.5x" converts three items and is refused,
    // while "tone:440" converts one and keeps the level at 0.5.
    const int n = std::sscanf(spec.c_str() + 5, "%lf,%lf%c", &f, &level, &extra);
    if (n < 1 || n > 2 || !(f > 0) || !(level > 0 && level <= 1))
      return fail("expected 'tone:FREQ[,LEVEL]' with LEVEL in (0, 1], got '" + spec + "'");
    src_ = Src::Tone;
    tone_hz_ = f;
    tone_level_ = level;
    return true;
  }
  std::ifstream in(spec, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && b.empty()) return fail("cannot read '" + spec + "'");
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4))
    return fail("'" + spec + "' is not a WAV file");
  unsigned channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t len = get_le32(b.data() + at + 4);
    const uint8_t* body = b.data() + at + 8;
    // A data chunk cut short by the end of the file is loaded as far as it goes.
    const size_t have = std::min<size_t>(len, b.size() - at - 8);
    if (!std::memcmp(b.data() + at, "fmt ", 4) && have >= 16) {
      if (get_le16(body) != 1) return fail("'" + spec + "' is not PCM");
      channels = get_le16(body + 2);
      bits = get_le16(body + 14);
    } else if (!std::memcmp(b.data() + at, "data", 4)) {
      // The format must come before the data; without it bits is still 0 and the file is refused.
      if (bits != 16 || (channels != 1 && channels != 2))
        return fail("'" + spec + "' is not 16-bit mono or stereo");
      wav_.clear();
      for (size_t i = 0; i + 2 * channels <= have; i += 2 * channels) {
        const auto l = static_cast<int16_t>(get_le16(body + i));
        wav_.push_back(l);
        // Mono samples are doubled, so wav_ holds interleaved stereo whatever the file had.
        wav_.push_back(channels == 2 ? static_cast<int16_t>(get_le16(body + i + 2)) : l);
      }
      src_ = Src::Wav;
      return true;
    }
    // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  return fail("'" + spec + "' has no data");
}

int16_t Tlv320aic31::source(uint64_t index, uint32_t fs, unsigned ch) const {
  switch (src_) {
    case Src::Silence: return 0;
    case Src::Tone: {
      if (!fs) return 0;
      // Both channels of a frame ask for the same sample, and a sine per sample is a tenth of a
      // long recording's CPU: the last one is kept.
      thread_local struct {
        const Tlv320aic31* codec;
        uint64_t index;
        uint32_t fs;
        double hz, level;
        int16_t value;
      } last{};
      // The cache is shared by all codecs of a thread, so the key includes the object as well as
      // everything the sample depends on.
      if (last.codec != this || last.index != index || last.fs != fs || last.hz != tone_hz_ ||
          last.level != tone_level_) {
        // The phase from the frame index modulo whole periods keeps the tone exact over hours.
        const double t = static_cast<double>(index % (uint64_t{fs} * 1000)) / fs;
        last = {this,        index,
                fs,          tone_hz_,
                tone_level_, clip(32767.0 * tone_level_ * std::sin(2 * PI * tone_hz_ * t))};
      }
      return last.value;
    }
    // Past the end of the file the input is silent; it does not loop.
    case Src::Wav: return 2 * index + 1 < wav_.size() ? wav_[2 * index + ch] : 0;
  }
  return 0;
}

void Tlv320aic31::adc_frame(uint64_t index, uint32_t fs, int16_t* left, int16_t* right) const {
  // The PGA mute bits (the microphone off) silence their channel.
  *left = regs_[15] & 0x80 ? 0 : source(index, fs, 0);
  *right = regs_[16] & 0x80 ? 0 : source(index, fs, 1);
}

void Tlv320aic31::out(int16_t l, int16_t r) {
  played_.push_back(l);
  played_.push_back(r);
  if (sink_) {
    uint8_t b[4];
    put_le16(b, static_cast<uint16_t>(l));
    put_le16(b + 2, static_cast<uint16_t>(r));
    std::fwrite(b, 1, 4, sink_);
    sink_bytes_ += 4;
  }
}

void Tlv320aic31::dac_play(const int16_t* frames, uint32_t count, uint32_t fs) {
  // The first call fixes the rate; later calls with another fs do not change it.
  if (!played_rate_) played_rate_ = fs;
  if (!sink_rate_) sink_rate_ = fs;
  const double gl = dac_gain(regs_[43], regs_[37] & 0x80), gr = dac_gain(regs_[44], regs_[37] & 0x40);
  const bool bypass = regs_[88] & 0x80;
  // The played frames follow the I2S clock; the bypassed input is the ADC's source at the same
  // frame position.
  const uint64_t base = played_.size() / 2;
  for (uint32_t i = 0; i < count; ++i) {
    double l = frames[2 * i] * gl, r = frames[2 * i + 1] * gr;
    if (bypass) {
      l += source(base + i, fs, 0);
      r += source(base + i, fs, 1);
    }
    // The bypass is added before clipping, so the sum saturates instead of wrapping.
    out(clip(l), clip(r));
  }
}

// Pads the sink with silence up to the given time, leaving played_ alone. At 48000 Hz, one second
// with 24000 frames written adds another 24000, or 96000 zero bytes. A sink already at or past
// that time is left as it is.
void Tlv320aic31::dac_idle_until(uint64_t now_ns, uint32_t fs) {
  if (!sink_ || !fs) return;
  if (!sink_rate_) sink_rate_ = fs;
  const uint64_t at = now_ns * sink_rate_ / 1000000000ull, have = sink_bytes_ / 4;
  if (at <= have) return;
  static const uint8_t zeros[4096] = {};
  for (uint64_t left = (at - have) * 4; left;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof zeros));
    std::fwrite(zeros, 1, n, sink_);
    sink_bytes_ += static_cast<uint32_t>(n);
    left -= n;
  }
}

void Tlv320aic31::dac_gap(uint32_t count, uint32_t fs) {
  static const int16_t silence[2] = {0, 0};
  // Goes through dac_play() so that the gap counts in played_ and a bypassed input is still heard.
  for (uint32_t i = 0; i < count; ++i) dac_play(silence, 1, fs);
}

bool Tlv320aic31::set_sink(const std::string& file) {
  // Must run before the byte count and rate are cleared, since the old file's final header is made
  // from them.
  flush();
  if (sink_) std::fclose(sink_);
  sink_ = nullptr;
  sink_bytes_ = sink_rate_ = 0;
  if (file.empty()) return true;
  sink_ = std::fopen(file.c_str(), "w+b");
  if (!sink_) {
    board_log("codec: cannot write '%s'", file.c_str());
    return false;
  }
  uint8_t h[44];
  // A placeholder that reserves the 44 bytes; flush() overwrites it with the real rate and length.
  wav_header(h, 48000, 0);
  std::fwrite(h, 1, sizeof h, sink_);
  return true;
}

void Tlv320aic31::flush() {
  if (!sink_) return;
  uint8_t h[44];
  wav_header(h, sink_rate_ ? sink_rate_ : 48000, sink_bytes_);
  // The write position is saved and restored, so recording can carry on after a flush in the
  // middle.
  const long end = std::ftell(sink_);
  std::fseek(sink_, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, sink_);
  std::fseek(sink_, end, SEEK_SET);
  std::fflush(sink_);
}

}  // namespace sim
