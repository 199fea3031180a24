// Whole streams made by ffmpeg: headers against ffprobe, syntax, decoding against ffmpeg and faad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../fft.h"
#include "aac_dec_streams.h"
#include "audio/aac_tables.h"
#include "aacdec_driver.h"

using namespace aactest;

namespace {

// Collects the decimal number after every occurrence of "key=" in the probe text, in file order.
// The match is a plain substring search, so a key must not be the ending of another key that
// ffprobe was asked to print. strtol stops at the line end, and a key that does not occur gives an
// empty vector.
std::vector<long> ffprobe_values(const std::string& probe, const std::string& key) {
  std::vector<uint8_t> bytes = read_file(probe);
  std::string out(bytes.begin(), bytes.end());
  std::vector<long> v;
  size_t p = 0;
  std::string k = key + "=";
  while ((p = out.find(k, p)) != std::string::npos) {
    p += k.size();
    v.push_back(std::strtol(out.c_str() + p, nullptr, 10));
  }
  return v;
}

const stream_spec& spec(const char* name) {
  for (const auto& s : stream_table())
    if (std::string(s.name) == name) return s;
  return stream_table()[0];
}

// Mono streams decode into both halves of the stereo words; references carry one channel.
std::vector<double> channel_samples(const decoded& d, int channels, bool from32) {
  std::vector<double> v;
  // pcm32 holds two words per sample time, mono included, so half its size is the number of sample
  // times.
  size_t frames = d.pcm32.size() / 2;
  // The 32-bit words are divided by 2^30 to reach ffmpeg's float scale (536870912 becomes 0.5),
  // while the 16-bit ones stay in integer units for comparison in steps of one.
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v.push_back(from32 ? d.pcm32[2 * i + c] / 1073741824.0 : d.pcm16[2 * i + c]);
  return v;
}

// ---- headers --------------------------------------------------------------------------------------
TEST(AacDecStreams, AdtsHeadersAgainstFfprobe) {
  for (const auto& s : stream_table()) {
    std::string path = stream_path(s, "adts");
    std::vector<uint8_t> data = read_file(path);
    decoded d = decode(AACDEC_ADTS, data);
    std::string probe = path + ".probe";
    // The probe text is cached beside the stream. It is written under a temporary name and moved
    // only if ffprobe succeeded, so a failed run leaves no probe file to be taken for a result.
    if (read_file(probe).empty())
      run("ffprobe -v error -show_entries stream=sample_rate,channels:packet=size -of default=nw=1 " + path + " > " +
          probe + ".tmp && mv " + probe + ".tmp " + probe);
    std::vector<long> sizes = ffprobe_values(probe, "size");
    std::vector<long> rate = ffprobe_values(probe, "sample_rate");
    std::vector<long> ch = ffprobe_values(probe, "channels");
    // ffprobe reports one packet per ADTS frame, so its size list doubles as the expected frame
    // count; the per-frame loop below relies on that to index all three lists together.
    ASSERT_EQ(d.frames.size(), sizes.size()) << s.name;
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(d.sample_rate, rate[0]) << s.name;
    EXPECT_EQ(d.channels, ch[0]) << s.name;
    std::vector<adts_frame> frames = adts_frames(data);
    ASSERT_EQ(frames.size(), sizes.size());
    // ffprobe counts the header in or out depending on how it opened the file.
    size_t hdr = sizes[0] == static_cast<long>(frames[0].length) ? 0 : frames[0].header;
    for (size_t i = 0; i < frames.size(); ++i) {
      // For a frame of 200 bytes with a 7-byte header, the expected size is 200 when hdr is 0 and
      // 193 when hdr is 7.
      EXPECT_EQ(static_cast<long>(frames[i].length - hdr), sizes[i]) << s.name << " " << i;
      EXPECT_EQ(d.frames[i].code, 0) << s.name << " frame " << i;
      EXPECT_EQ(d.frames[i].core_calls, 2) << "search, then decode";
    }
    EXPECT_EQ(d.consumed, data.size());
  }
}

// Puts 185 bytes in front of the stream: 50 of junk, then five false headers of 7 bytes with 20
// junk bytes after each. The fixed seed gives the same bytes on each call.
std::vector<uint8_t> garbage_then(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> g;
  std::mt19937 rng(3);
  // Masking with 0x7F keeps 0xFF out of the junk, so no sync word can start there and the false
  // headers are the only candidates before the real stream.
  auto junk = [&](int n) { for (int i = 0; i < n; ++i) g.push_back(static_cast<uint8_t>(rng() & 0x7F)); };
  junk(50);
  // False headers: layer 1, profile 0 (Main), 3 channels, sampling index 12, two raw blocks.
  const uint8_t fakes[][7] = {
      {0xFF, 0xF3, 0x4C, 0x80, 0x24, 0x9F, 0xFC},  // layer 1
      {0xFF, 0xF1, 0x0C, 0x80, 0x24, 0x9F, 0xFC},  // profile 0
      {0xFF, 0xF1, 0x4C, 0xC0, 0x24, 0x9F, 0xFC},  // 3 channels
      {0xFF, 0xF1, 0x70, 0x80, 0x24, 0x9F, 0xFC},  // index 12
      {0xFF, 0xF1, 0x4C, 0x80, 0x24, 0x9F, 0xFE},  // two raw blocks
  };
  // Each false header claims a frame of 292 bytes (0x24 << 3 plus 0x9F >> 5, or 288 + 4). Even the
  // first, at offset 50, would reach byte 342, beyond the 185 bytes of garbage, so accepting any
  // of them would swallow the start of the real stream and change the output.
  for (const auto& f : fakes) {
    g.insert(g.end(), f, f + 7);
    junk(20);
  }
  g.insert(g.end(), stream.begin(), stream.end());
  return g;
}

TEST(AacDecStreams, AdtsSyncSkipsGarbageAndFalseHeaders) {
  for (const char* name : {"tone8m", "pluck44s"}) {
    std::vector<uint8_t> clean = read_file(stream_path(spec(name), "adts"));
    decoded a = decode(AACDEC_ADTS, clean);
    decoded b = decode(AACDEC_ADTS, garbage_then(clean));
    // Equal counts show that a rejected header is passed over inside the search and does not
    // surface as a failed frame of its own.
    ASSERT_EQ(a.frames.size(), b.frames.size()) << name;
    EXPECT_EQ(a.pcm32, b.pcm32) << name;
  }
}

// Decodes three signals with the configuration repeated every 20 frames and in every frame,
// checking frame counts, calls and samples against ffprobe and ffmpeg. Two further parts cover a
// stream that starts between configurations and one that starts with garbage.
TEST(AacDecStreams, LoasEveryFrameAfterTheFirstConfiguration) {
  for (const char* container : {"latm20", "latm1"}) {
    for (const char* name : {"tone8m", "pluck44s", "clicks48s"}) {
      std::string path = stream_path(spec(name), container);
      std::vector<uint8_t> data = read_file(path);
      std::string probe = path + ".probe";
      if (read_file(probe).empty())
        run("ffprobe -v error -show_entries packet=size -of default=nw=1 " + path + " > " + probe + ".tmp && mv " +
            probe + ".tmp " + probe);
      std::vector<long> sizes = ffprobe_values(probe, "size");
      decoded d = decode(AACDEC_LATM, data);
      ASSERT_EQ(d.frames.size(), sizes.size()) << name << " " << container;
      EXPECT_EQ(d.sample_rate, spec(name).rate);
      EXPECT_EQ(d.channels, spec(name).channels);
      for (size_t i = 0; i < d.frames.size(); ++i) {
        EXPECT_EQ(d.frames[i].code, 0) << name << " " << container << " " << i;
        EXPECT_EQ(d.frames[i].core_calls, 3) << "search, configuration check, decode";
      }
      // The same audio as the ADTS stream of the same signal and encoder.
      std::vector<int16_t> ref = read_s16(reference_path(spec(name), container, "s16le"));
      int ch = spec(name).channels;
      std::vector<double> got = channel_samples(d, ch, false);
      ASSERT_EQ(got.size(), ref.size()) << name;
      int worst = 0;
      // The 16-bit outputs may differ by one unit, which leaves room for different rounding in the
      // two decoders.
      for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(static_cast<int>(got[i]) - ref[i]));
      EXPECT_LE(worst, 1) << name << " " << container;
      // And within the full-accuracy limits of ffmpeg's floating-point decode.
      std::vector<float> ref32 = read_f32(reference_path(spec(name), container, "f32le"));
      std::vector<double> got32 = channel_samples(d, ch, true);
      ASSERT_EQ(got32.size(), ref32.size());
      double sum = 0, peak = 0;
      for (size_t i = 0; i < ref32.size(); ++i) {
        double e = got32[i] - ref32[i];
        sum += e * e;
        peak = std::max(peak, std::fabs(e));
      }
      // The RMS limit is 2^-15 / sqrt(12), about 8.8e-6 of full scale, and the peak limit is
      // 2^-14, about 6.1e-5.
      EXPECT_LT(std::sqrt(sum / static_cast<double>(ref32.size())), std::ldexp(1.0, -15) / std::sqrt(12.0)) << name;
      EXPECT_LT(peak, std::ldexp(1.0, -14)) << name;
    }
  }
  // Frames that reuse a configuration are skipped until the first configuration: cut the stream
  // after its first frame and the decode starts at the next frame that carries one.
  {
    std::vector<uint8_t> data = read_file(stream_path(spec("pluck44s"), "latm20"));
    // The LOAS header is 3 bytes: an 11-bit sync word and a 13-bit length that does not count the
    // header. Bytes 56 E1 20 give (0x01 << 8) | 0x20 = 288, so the next frame starts at 291.
    size_t first = 3 + (((data[1] & 0x1Fu) << 8) | data[2]);
    std::vector<uint8_t> cut(data.begin() + static_cast<long>(first), data.end());
    decoded all = decode(AACDEC_LATM, data);
    decoded d = decode(AACDEC_LATM, cut);
    size_t out = 0;
    for (const auto& f : d.frames) out += f.output ? 1 : 0;
    // Twenty outputs are missing: frame 0 was cut away, and frames 1 to 19 refer to the
    // configuration it carried. Frame 20 brings the next one.
    EXPECT_EQ(out, all.frames.size() - 20);
    // The last 2048 values are one stereo frame of 1024 samples; by then the late start must no
    // longer show.
    EXPECT_TRUE(std::equal(d.pcm16.end() - 2048, d.pcm16.end(), all.pcm16.end() - 2048));
  }
  // Behind garbage the search still finds the first frame.
  std::vector<uint8_t> data = read_file(stream_path(spec("tone24s"), "latm20"));
  // The filler 0x55 alternates ones and zeros, while the sync word 0x2B7 has adjacent ones, so the
  // 300 bytes of filler cannot contain a sync word.
  std::vector<uint8_t> junk(300 + data.size(), 0x55);
  std::copy(data.begin(), data.end(), junk.begin() + 300);
  decoded clean = decode(AACDEC_LATM, data);
  decoded dirty = decode(AACDEC_LATM, junk);
  EXPECT_EQ(clean.pcm32, dirty.pcm32);
}

// ---- syntax --------------------------------------------------------------------------------------
TEST(AacDecStreams, EveryFrameParsesToItsLengthAndEveryToolAppears) {
  // Sums the tool counts over the whole table, because no single stream has to use every codebook
  // and tool; the checks at the end apply to the sum.
  aacdec_counts total{};
  for (const auto& s : stream_table()) {
    std::vector<uint8_t> data = read_file(stream_path(s, "adts"));
    std::vector<adts_frame> frames = adts_frames(data);
    // Frame by frame: the reader ends exactly at the frame's length.
    std::vector<std::vector<uint8_t>> blocks = raw_blocks(data);
    decoded d = decode(AACDEC_RAW, {}, s.rate, &blocks);
    ASSERT_EQ(d.frames.size(), frames.size());
    decoded a = decode(AACDEC_ADTS, data);
    for (size_t i = 0; i < a.frames.size(); ++i) EXPECT_EQ(a.frames[i].code, 0) << s.name << " " << i;
    // The counts are read right after the ADTS decode, before the next stream's decode can change
    // them.
    const aacdec_counts* c = aacdec_parse_counts();
    for (int k = 0; k < 16; ++k) total.codebook[k] += c->codebook[k];
    total.short_windows += c->short_windows;
    total.tns_filters += c->tns_filters;
    total.ms_bands += c->ms_bands;
  }
  // Books 1 to 11 carry spectral values. Book 12 is left out because a section that uses it is an
  // error.
  for (int k = 1; k <= 11; ++k) EXPECT_GT(total.codebook[k], 0u) << "codebook " << k;
  EXPECT_GT(total.codebook[13], 0u) << "noise";
  // Codebooks 14 and 15 are the two phases of intensity stereo, and either one is enough to show
  // that the tool was used.
  EXPECT_GT(total.codebook[14] + total.codebook[15], 0u) << "intensity";
  EXPECT_GT(total.short_windows, 0u);
  EXPECT_GT(total.tns_filters, 0u);
  EXPECT_GT(total.ms_bands, 0u);
}

// Decodes each raw block with a freshly opened decoder and checks the exact number of bits taken.
// Only the parse matters here, so the missing overlap from the previous block does no harm to the
// check.
TEST(AacDecStreams, RawFramesEndExactlyAtTheirLength) {
  for (const auto& s : stream_table()) {
    std::vector<uint8_t> data = read_file(stream_path(s, "adts"));
    std::vector<std::vector<uint8_t>> blocks = raw_blocks(data);
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Each block alone, with bytes of another frame after it: the decode stops at its end.
      std::vector<std::vector<uint8_t>> one{blocks[i]};
      std::vector<uint8_t> padded = blocks[i];
      // The 64 extra bytes give a reader that overruns the block real bits to take, so the overrun
      // shows up as a larger consumed count.
      padded.insert(padded.end(), 64, 0xA5);
      aacdec_bits bits;
      // One static work area serves every block, and opening the decoder again on it starts the
      // next one; two decoders must not be live on it at once.
      alignas(64) static uint8_t work[aacdec_work::kSize];
      aacdec_state* st = aacdec_open(AACDEC_RAW, 0, &bits, nullptr, work);
      // A raw block has no header to carry the rate, so it must be set before the decode for the
      // band tables to be chosen.
      aacdec_set_sample_rate(st, s.rate);
      aacdec_bits_init(&bits, padded.data(), static_cast<int32_t>(padded.size() * 8));
      bits.avail = static_cast<int32_t>(padded.size() * 8);
      int32_t hdr = 0, len = 0;
      uint8_t sync = 4;
      aacdec_outputs out;
      ASSERT_EQ(aacdec_decode_frame(st, &hdr, &sync, &len, &out, 1), 0) << s.name << " " << i;
      // The count includes the fill up to the byte boundary after the END element: a block of 180
      // bytes must take 1440 bits although 1952 are available.
      EXPECT_EQ(bits.consumed, static_cast<int32_t>(blocks[i].size() * 8)) << s.name << " " << i;
    }
  }
}

// ---- decoding against ffmpeg and faad --------------------------------------------------------------
struct accuracy {
  // Errors against the float reference, as fractions of full scale.
  double rms, max;
  // Largest 16-bit difference, in output units.
  int lsb;
};

// Measures only the length that both sides share, so callers have to check the sizes themselves:
// an empty or short decode would otherwise give small errors and pass the limits.
accuracy compare(const decoded& d, int channels, const std::vector<float>& ref32, const std::vector<int16_t>& ref16) {
  std::vector<double> got32 = channel_samples(d, channels, true);
  std::vector<double> got16 = channel_samples(d, channels, false);
  accuracy a{0, 0, 0};
  size_t n = std::min(got32.size(), ref32.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double e = got32[i] - ref32[i];
    sum += e * e;
    a.max = std::max(a.max, std::fabs(e));
  }
  // Dividing by 1 when nothing was compared gives an RMS of 0 instead of 0/0.
  a.rms = std::sqrt(sum / static_cast<double>(n ? n : 1));
  for (size_t i = 0; i < std::min(got16.size(), ref16.size()); ++i)
    a.lsb = std::max(a.lsb, std::abs(static_cast<int>(got16[i]) - ref16[i]));
  return a;
}

TEST(AacDecStreams, AdtsRawAndAdifDecodeAsFfmpegAndFaad) {
  const double rms_limit = std::ldexp(1.0, -15) / std::sqrt(12.0);
  const double max_limit = std::ldexp(1.0, -14);
  for (const auto& s : stream_table()) {
    // Noise substitution fills bands with random values, so two decoders cannot agree sample by
    // sample; NoiseSubstitutionKeepsBandEnergies compares those streams by power.
    if (std::string(s.extra).find("-aac_pns 1") != std::string::npos) continue;
    std::string path = stream_path(s, "adts");
    std::vector<uint8_t> data = read_file(path);
    std::vector<float> ref32 = read_f32(reference_path(s, "adts", "f32le"));
    std::vector<int16_t> ref16 = read_s16(reference_path(s, "adts", "s16le"));
    decoded adts = decode(AACDEC_ADTS, data);
    ASSERT_EQ(adts.pcm32.size() / 2 * s.channels, ref32.size()) << s.name;
    accuracy a = compare(adts, s.channels, ref32, ref16);
    EXPECT_LT(a.rms, rms_limit) << s.name;
    EXPECT_LT(a.max, max_limit) << s.name;
    EXPECT_LE(a.lsb, 1) << s.name;

    std::vector<std::vector<uint8_t>> blocks = raw_blocks(data);
    decoded raw = decode(AACDEC_RAW, {}, s.rate, &blocks);
    // The transport must not affect the audio, so raw and ADIF output are compared bit for bit
    // with the ADTS decode already measured against ffmpeg.
    EXPECT_EQ(raw.pcm32, adts.pcm32) << s.name;

    int sfi = aac_rate_index(static_cast<uint32_t>(s.rate));
    std::vector<uint8_t> adif = make_adif(data, sfi, s.channels);
    decoded ad = decode(AACDEC_ADIF, adif);
    EXPECT_EQ(ad.pcm32, adts.pcm32) << s.name;
    ASSERT_FALSE(ad.frames.empty());
    // An ADIF stream has one header at its start, so a frame needs no sync search and takes one
    // call where ADTS takes two.
    EXPECT_EQ(ad.frames[0].core_calls, 1);

    // faad takes streams of 24 kHz and below for implicitly signalled SBR and doubles their rate;
    // on the stream with M/S forced on every band faad parts from ffmpeg itself (by more than
    // 1000 units), while this decoder agrees with ffmpeg there (checked above).
    if (s.rate <= 24000 || std::string(s.name) == "tone48ms") continue;
    // faad drops the first frame; its output follows ours from the second frame on. It writes
    // mono streams as two equal channels.
    std::vector<int16_t> faad = read_s16(reference_path(s, "adts", "faad"));
    // Two channels are taken even for mono, to match a faad file that holds both.
    std::vector<double> ours = channel_samples(adts, 2, false);
    // 2048 values are one frame of 1024 samples in two channels, the frame that faad drops.
    size_t skip = 2048;
    // A faad file below three quarters of our length holds one channel and is doubled here. With
    // 48 mono frames ours has 98304 values: 47 single-channel frames are 48128, and 96256 < 147456
    // doubles them; two channels give 192512, which is left alone.
    if (faad.size() * 2 < ours.size() * 3 / 2) {
      std::vector<int16_t> both;
      for (int16_t v : faad) both.insert(both.end(), {v, v});
      faad = both;
    }
    // Keeps the index i + skip inside our samples in the loop below.
    ASSERT_GE(ours.size(), faad.size() + skip) << s.name;
    // Without a lower bound, an empty or truncated faad file would pass the comparison.
    ASSERT_GT(faad.size(), ours.size() / 2) << s.name;
    int worst = 0;
    for (size_t i = 0; i < faad.size(); ++i) worst = std::max(worst, std::abs(static_cast<int>(ours[i + skip]) - faad[i]));
    EXPECT_LE(worst, 1) << s.name << " against faad";
    if (std::string(s.name) == "pluck44s") {
      // faad judges the ADIF file too.
      std::string adif_path = temp_dir() + "/pluck.adif";
      write_file(adif_path, adif);
      run("faad -q -f 2 -b 1 -o " + adif_path + ".raw " + adif_path);
      std::vector<int16_t> fa = read_s16(adif_path + ".raw");
      ASSERT_EQ(fa.size(), faad.size());
      int w2 = 0;
      for (size_t i = 0; i < fa.size() && i + skip < ours.size(); ++i)
        w2 = std::max(w2, std::abs(static_cast<int>(ours[i + skip]) - fa[i]));
      EXPECT_LE(w2, 1) << "ADIF against faad";
    }
  }
}

// Power in third-octave bands above 2 kHz, in dB, over the whole signal.
std::vector<double> band_energies(const std::vector<double>& x, int channels, int rate) {
  // Takes the largest power of two that fits one channel, so 48000 samples give 32768 and the rest
  // is ignored.
  size_t n = 1;
  while (n * 2 <= x.size() / channels) n *= 2;
  std::vector<std::complex<double>> f(n);
  // Only the first channel enters the spectrum.
  for (size_t i = 0; i < n; ++i) f[i] = x[i * channels];
  audiotest::fft(f);
  std::vector<double> e;
  // Each band is 1.26 times as wide as the last, about a third of an octave, and must end below
  // 80% of half the sample rate. At 44100 Hz that limit is 17640 Hz, which gives nine bands, the
  // last ending near 16009 Hz.
  for (double lo = 2000; lo * 1.26 < rate / 2.0 * 0.8; lo *= 1.26) {
    // The tiny start value keeps the logarithm finite for a silent band.
    double sum = 1e-30;
    // The bin range is half-open, so neighbouring bands share no bin: with n = 32768 at 44100 Hz
    // the first band covers bins 1486 to 1871.
    for (size_t k = static_cast<size_t>(lo * n / rate); k < static_cast<size_t>(lo * 1.26 * n / rate); ++k) sum += std::norm(f[k]);
    e.push_back(10 * std::log10(sum));
  }
  return e;
}

// Compares power per band with ffmpeg's decode, since the substituted noise itself differs between
// decoders.
TEST(AacDecStreams, NoiseSubstitutionKeepsBandEnergies) {
  for (const char* name : {"noise44pns", "noise32pns"}) {
    const stream_spec& s = spec(name);
    decoded d = decode(AACDEC_ADTS, read_file(stream_path(s, "adts")));
    std::vector<float> ref = read_f32(reference_path(s, "adts", "f32le"));
    std::vector<double> refd(ref.begin(), ref.end());
    std::vector<double> got = channel_samples(d, s.channels, true);
    std::vector<double> eg = band_energies(got, s.channels, s.rate), er = band_energies(refd, s.channels, s.rate);
    ASSERT_EQ(eg.size(), er.size());
    ASSERT_FALSE(eg.empty());
    // The strongest reference band sets the floor: bands 30 dB below it, a thousandth of its
    // power, are not compared.
    double top = *std::max_element(er.begin(), er.end());
    for (size_t i = 0; i < eg.size(); ++i) {
      // Bands at the encoder's cut-off, far below the signal, carry little but rounding.
      if (er[i] < top - 30) continue;
      // One dB is a power ratio of about 1.26.
      EXPECT_NEAR(eg[i], er[i], 1.0) << name << " band " << i;
    }
  }
}

}  // namespace
