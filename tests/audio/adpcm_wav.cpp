/*
 * Moves audio between WAV files, memory and the two ADPCM libraries, and builds the sox and ffmpeg
 * commands and the signal measures used to judge the results. Readers load a whole file, let
 * parse_riff locate its chunks, then check the format before filling Pcm or ImaWav. Encoding and
 * decoding drive the libraries through the global structs adpcmenc_config and adpcmdec_config,
 * which are filled in before each block's call, so two streams must not run through the same
 * library at once. Both decode and decode_to_wav share decode_blocks and differ only in where the
 * samples go.
 */
#include "adpcm_wav.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "audio/adpcm_dec.h"
#include "audio/adpcm_enc.h"

namespace adpcmtest {

namespace {

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
void put_tag(std::vector<uint8_t>& v, const char* tag) { v.insert(v.end(), tag, tag + 4); }

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  // Opening at the end makes tellg give the file's size. An empty file reads successfully as no
  // bytes.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  out.resize(size_t(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
  return bool(f);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// The chunks of a RIFF WAVE file that matter here.
struct Riff {
  // These pointers lead into the byte vector given to parse_riff, so that vector must outlive them
  // and stay unresized.
  const uint8_t* fmt = nullptr;
  uint32_t fmt_size = 0;
  const uint8_t* data = nullptr;
  uint32_t data_size = 0;
  const uint8_t* fact = nullptr;
};

bool parse_riff(const std::vector<uint8_t>& b, Riff& r, std::string& err) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    err = "not a RIFF WAVE file";
    return false;
  }
  size_t pos = 12;
  // The condition guarantees a whole chunk header, which also keeps the subtraction in the size
  // limit below from wrapping. If a chunk occurs twice, the later one wins.
  while (pos + 8 <= b.size()) {
    const uint8_t* h = b.data() + pos;
    // A writer that could not seek back leaves the size open: take what the file holds.
    const uint32_t size = uint32_t(std::min<uint64_t>(le32(h + 4), b.size() - pos - 8));
    if (std::memcmp(h, "fmt ", 4) == 0) {
      r.fmt = h + 8;
      r.fmt_size = size;
    } else if (std::memcmp(h, "data", 4) == 0) {
      r.data = h + 8;
      r.data_size = size;
    } else if (std::memcmp(h, "fact", 4) == 0 && size >= 4) {
      r.fact = h + 8;
    }
    // Chunks start at even offsets: one of 5 bytes takes 8 + 5 + 1 = 14. A missing pad byte at the
    // end of the file merely ends the loop.
    pos += 8 + size + (size & 1);
  }
  // Sixteen bytes hold the basic format fields the callers read without further checks. The fact
  // chunk stays optional.
  if (!r.fmt || r.fmt_size < 16 || !r.data) {
    err = "no fmt or data chunk";
    return false;
  }
  return true;
}

}  // namespace

bool read_pcm_wav(const std::string& path, Pcm& out, std::string& err) {
  std::vector<uint8_t> b;
  if (!read_file(path, b)) {
    err = "cannot read " + path;
    return false;
  }
  Riff r;
  if (!parse_riff(b, r, err)) return false;
  uint32_t format = le16(r.fmt);
  // WAVE_FORMAT_EXTENSIBLE: the format is the first word of the sub-format GUID.
  if (format == 0xFFFE && r.fmt_size >= 26) format = le16(r.fmt + 24);
  const unsigned channels = le16(r.fmt + 2);
  if (format != 1 || le16(r.fmt + 14) != 16 || channels < 1 || channels > 2) {
    err = "not 16-bit PCM in one or two channels";
    return false;
  }
  out.rate = le32(r.fmt + 4);
  out.channels = channels;
  // Drops an incomplete last frame: 7 bytes of stereo give 7 / 4 * 2 = 2 samples.
  const size_t n = r.data_size / (2 * channels) * channels;
  out.samples.resize(n);
  for (size_t i = 0; i < n; ++i) out.samples[i] = int16_t(le16(r.data + 2 * i));
  return true;
}

namespace {
// The 44-byte header of a 16-bit PCM WAV file of `data` bytes.
std::vector<uint8_t> pcm_header(unsigned channels, uint32_t rate, uint32_t data) {
  std::vector<uint8_t> v;
  v.reserve(44);
  put_tag(v, "RIFF");
  // The RIFF size leaves out its own 8-byte header, hence 44 - 8 = 36 bytes plus the data.
  put32(v, 36 + data);
  put_tag(v, "WAVE");
  put_tag(v, "fmt ");
  put32(v, 16);
  put16(v, 1);
  put16(v, channels);
  put32(v, rate);
  put32(v, rate * channels * 2);
  put16(v, channels * 2);
  put16(v, 16);
  put_tag(v, "data");
  put32(v, data);
  return v;
}

// `n` samples as little-endian bytes at `out`.
void put_samples(uint8_t* out, const int16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = uint8_t(s[i]);
    out[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
  }
}
}  // namespace

bool write_pcm_wav(const std::string& path, const Pcm& pcm) {
  const uint32_t data = uint32_t(pcm.samples.size() * 2);
  std::vector<uint8_t> v = pcm_header(pcm.channels, pcm.rate, data);
  const size_t pos = v.size();
  v.resize(pos + data);
  put_samples(v.data() + pos, pcm.samples.data(), pcm.samples.size());
  return write_file(path, v);
}

bool read_ima_wav(const std::string& path, ImaWav& out, std::string& err) {
  std::vector<uint8_t> b;
  if (!read_file(path, b)) {
    err = "cannot read " + path;
    return false;
  }
  Riff r;
  if (!parse_riff(b, r, err)) return false;
  const unsigned channels = le16(r.fmt + 2);
  const uint32_t align = le16(r.fmt + 12);
  if (le16(r.fmt) != 0x11 || le16(r.fmt + 14) != 4 || channels < 1 || channels > 2) {
    err = "not 4-bit IMA ADPCM in one or two channels";
    return false;
  }
  // A block is one 4-byte header per channel followed by 4-byte words per channel, 8 samples to a
  // word, and the header holds one sample more. Mono 1024 gives (256 - 1) * 8 + 1 = 2041 samples.
  // Refusing a block below one header also keeps that subtraction from wrapping.
  if (align < 4 * channels || align % (4 * channels) != 0) {
    err = "block_align does not fit the channels";
    return false;
  }
  out.rate = le32(r.fmt + 4);
  out.channels = channels;
  out.block_align = align;
  // The samples a block holds follow from its size; the extension only repeats it.
  out.samples_per_block = (align / (4 * channels) - 1) * 8 + 1;
  out.frames = r.fact ? le32(r.fact) : 0;
  out.data.assign(r.data, r.data + r.data_size);
  return true;
}

bool write_ima_wav(const std::string& path, const ImaWav& wav) {
  std::vector<uint8_t> v;
  const uint32_t data = uint32_t(wav.data.size());
  put_tag(v, "RIFF");
  // The sum is the WAVE tag, the fmt chunk (8 + 20), the fact chunk (8 + 4), the data header, and
  // the data with its pad byte.
  put32(v, 4 + 28 + 12 + 8 + data + (data & 1));
  put_tag(v, "WAVE");
  put_tag(v, "fmt ");
  put32(v, 20);
  put16(v, 0x11);
  put16(v, wav.channels);
  put32(v, wav.rate);
  // Average bytes per second, multiplied in 64 bits so that a high rate cannot overflow. At 48000
  // Hz mono it is 48000 * 1024 / 2041 = 24082. The samples per block must not be zero.
  put32(v, uint32_t(uint64_t(wav.rate) * wav.block_align / wav.samples_per_block));
  put16(v, wav.block_align);
  put16(v, 4);
  put16(v, 2);
  put16(v, wav.samples_per_block);
  put_tag(v, "fact");
  put32(v, 4);
  put32(v, wav.frames);
  put_tag(v, "data");
  put32(v, data);
  v.insert(v.end(), wav.data.begin(), wav.data.end());
  // The pad byte counts in the RIFF size but not in the data chunk's own size.
  if (data & 1) v.push_back(0);
  return write_file(path, v);
}

ImaWav encode(const Pcm& pcm) {
  ImaWav w;
  w.rate = pcm.rate;
  w.channels = pcm.channels;
  w.samples_per_block = kBlockSamples;
  w.block_align = block_bytes(kBlockSamples, pcm.channels);
  w.frames = uint32_t(pcm.frames());
  // Rounds up, so 2042 frames take two blocks, and an empty signal takes none.
  const size_t blocks = (pcm.frames() + kBlockSamples - 1) / kBlockSamples;
  w.data.resize(blocks * w.block_align);

  // The encoder always takes pairs; a mono signal goes in on the left.
  std::vector<int16_t> pairs(2 * kBlockSamples);
  // The configuration is global and may hold settings from an earlier run, so everything except
  // the version is reset.
  adpcmenc_config = adpcmenc_config_t{.version = adpcmenc_config.version};
  adpcmenc_config.samples = kBlockSamples;
  adpcmenc_config.channels = uint8_t(pcm.channels);
  for (size_t b = 0; b < blocks; ++b) {
    // Clearing first gives the silence after the last frame and, for mono, the zero right channel.
    std::fill(pairs.begin(), pairs.end(), 0);
    for (size_t i = 0; i < kBlockSamples && b * kBlockSamples + i < pcm.frames(); ++i)
      for (unsigned ch = 0; ch < pcm.channels; ++ch)
        pairs[2 * i + ch] = pcm.samples[(b * kBlockSamples + i) * pcm.channels + ch];
    adpcmenc_config.input = pairs.data();
    adpcmenc_config.output = w.data.data() + b * w.block_align;
    adpcm_enc_encode();
    // Blocks lie in the output at a fixed stride, so any other size would leave a gap or overlap
    // the next block.
    if (adpcmenc_config.produced != w.block_align) throw std::logic_error("encoder block size");
  }
  return w;
}

namespace {
// Runs the decoder over the stream block by block and hands each block's samples (interleaved in
// the stream's channel count) to `take`; a short last block gives the samples its whole words
// hold, and the whole is cut to `frames` when the file names it.
template <class Take>
void decode_blocks(const ImaWav& wav, Take take) {
  // The decoder's output is taken as pairs even for mono, where the left samples are then picked
  // out into the second buffer.
  std::vector<int16_t> pairs(2 * size_t(wav.samples_per_block));
  std::vector<int16_t> mono(wav.channels == 2 ? 0 : size_t(wav.samples_per_block));
  adpcmdec_config.channels = uint8_t(wav.channels);
  const uint32_t word_bytes = 4 * wav.channels;
  uint64_t left = wav.frames ? wav.frames : UINT64_MAX;
  // At least one header must remain, otherwise the sample count below would wrap. A smaller tail
  // is ignored.
  for (size_t pos = 0; pos + word_bytes <= wav.data.size() && left > 0;) {
    // Never hand the decoder fewer bytes than its sample count needs.
    const size_t avail = std::min<size_t>(wav.block_align, wav.data.size() - pos);
    // A stereo tail of 100 bytes holds 100 / 8 = 12 whole words per channel, one of them the
    // header, so it gives 11 * 8 + 1 = 89 samples.
    const uint32_t samples =
        std::min<uint32_t>(wav.samples_per_block, uint32_t((avail / word_bytes - 1) * 8 + 1));
    adpcmdec_config.samples = samples;
    adpcmdec_config.input = wav.data.data() + pos;
    adpcmdec_config.output = pairs.data();
    adpcm_dec_decode();
    // The block is decoded in full and only the delivery is cut: with 3000 frames named, the
    // blocks deliver 2041 and then 959.
    const uint32_t n = uint32_t(std::min<uint64_t>(samples, left));
    left -= n;
    if (wav.channels == 2) {
      take(pairs.data(), n);
    } else {
      for (uint32_t i = 0; i < n; ++i) mono[i] = pairs[2 * i];
      take(mono.data(), n);
    }
    pos += avail;
  }
}
}  // namespace

Pcm decode(const ImaWav& wav) {
  Pcm p;
  p.rate = wav.rate;
  p.channels = wav.channels;
  // The extra block leaves room for a short last one.
  p.samples.reserve((wav.data.size() / wav.block_align + 1) * wav.samples_per_block * wav.channels);
  decode_blocks(wav, [&](const int16_t* s, uint32_t n) {
    p.samples.insert(p.samples.end(), s, s + n * wav.channels);
  });
  return p;
}

bool decode_to_wav(const ImaWav& wav, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Holds the header's place until the data size is known. Its length does not depend on that
  // size, so the final header overwrites it exactly.
  std::vector<uint8_t> head = pcm_header(wav.channels, wav.rate, 0);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  uint32_t data = 0;
  std::vector<uint8_t> bytes;
  decode_blocks(wav, [&](const int16_t* s, uint32_t n) {
    bytes.resize(size_t(n) * wav.channels * 2);
    put_samples(bytes.data(), s, size_t(n) * wav.channels);
    // After a failed write nothing more is written, though decoding runs on to the end.
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    data += uint32_t(bytes.size());
  });
  head = pcm_header(wav.channels, wav.rate, data);
  ok = ok && std::fseek(f, 0, SEEK_SET) == 0 &&
       std::fwrite(head.data(), 1, head.size(), f) == head.size();
  // fclose comes first so that the file is closed even after a failure, and an error in its final
  // flush fails the call too.
  return std::fclose(f) == 0 && ok;
}

std::string synth(const Signal& s, unsigned channels, uint32_t rate, size_t frames, const std::string& output) {
  char seconds[32];
  snprintf(seconds, sizeof seconds, "%.6f", double(frames) / rate);
  // No dither: the same command gives the same samples.
  return "sox -V1 -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + output +
         " synth " + seconds + " " + s.synth[channels - 1];
}

std::string ffmpeg_many(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::string& output_options) {
  std::string cmd = "ffmpeg -v error -y";
  for (const std::string& in : inputs) cmd += " -i " + in;
  // Output i maps input i, so there must be at least as many inputs as outputs.
  for (size_t i = 0; i < outputs.size(); ++i)
    cmd += " -map " + std::to_string(i) + ":a " + output_options + " " + outputs[i];
  return cmd;
}

std::vector<int16_t> read_raw16(const std::string& path) {
  std::vector<uint8_t> b;
  std::vector<int16_t> s;
  // An unreadable file gives the same empty result as an empty one, and an odd last byte is
  // dropped.
  if (!read_file(path, b)) return s;
  s.resize(b.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(le16(b.data() + 2 * i));
  return s;
}

std::vector<int16_t> channel(const std::vector<int16_t>& interleaved, unsigned channels, unsigned ch) {
  std::vector<int16_t> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = ch; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& test) {
  const size_t n = std::min(ref.size(), test.size());
  double sig = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(test[i]) - ref[i];
    sig += double(ref[i]) * ref[i];
    noise += d * d;
  }
  // Identical signals, or no common samples, would divide by zero, so they report a fixed 200 dB.
  // A silent reference with any noise gives minus infinity.
  if (noise == 0) return 200.0;
  return 10.0 * std::log10(sig / noise);
}

}  // namespace adpcmtest
