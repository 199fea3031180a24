/*
 * Decodes a whole in-memory stream frame by frame, notes a result per pass, and turns the
 * decoder's 32-bit words into interleaved 16-bit stereo that is either collected or handed to a
 * sink. The decoder's work area, bit reader and payload list are static, so decodes must not
 * overlap, and a new one overwrites the state that last_state() points to. The stream helpers feed
 * it: the ADTS splitter yields the blocks that can be decoded as raw units or wrapped as ADIF. A
 * wav_writer can serve as the sink, taking its format from the first frame it receives.
 */
#include "aacdec_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "audio/fixed.h"
#include "host.h"

namespace aactest {

namespace {
// Reused by each decode, which zeroes just the first kCleared bytes; what lies beyond them carries
// over from the run before.
alignas(64) uint8_t work_area[aacdec_work::kSize + 64];
aacdec_state* last;
}

aacdec_state* last_state() { return last; }

namespace {
// Room for `samples` more stereo samples at the end of `v`: a frame's output is written in place,
// and the vector grows geometrically rather than by one sample at a time. A frame handed to a
// sink goes through one fixed buffer instead, neither cleared nor kept.
template <class T>
T* grow(std::vector<T>& v, int samples) {
  const size_t at = v.size();
  // Doubles the capacity when that is enough: with 4096 values held, a capacity of 4096 and 1024
  // samples to add, 6144 are needed and 8192 are reserved. The returned pointer holds only until
  // the vector grows again.
  if (v.capacity() < at + 2 * size_t(samples))
    v.reserve(std::max(2 * v.capacity(), at + 2 * size_t(samples)));
  v.resize(at + 2 * size_t(samples));
  return v.data() + at;
}
}  // namespace

decoded decode(uint8_t transport, const std::vector<uint8_t>& data, int raw_rate,
               const std::vector<std::vector<uint8_t>>* raw_frames, size_t max_frames,
               sbr_options sbr, const pcm_sink* sink) {
  decoded d;
  // Sized for the longest frame, 2048 stereo pairs of SBR output.
  static int16_t frame16[2 * 2048];
  static aacdec_bits bits;
  static aacdec_sbr_element_list_t list;
  // Planar after the SBR step: left starts at 0 and right at 2048, whatever the frame length.
  static int32_t sbr_pcm[4096];
  aacdec_sbr_t* tool = nullptr;
  std::memset(work_area, 0, aacdec_work::kCleared);
  list.count = 0;
  aacdec_state* st = aacdec_open(transport, 0, &bits, sbr.enabled ? &list : nullptr, work_area);
  last = st;
  if (transport == AACDEC_RAW) aacdec_set_sample_rate(st, raw_rate);
  size_t pos = 0;
  size_t raw_index = 0;
  for (size_t f = 0; f < max_frames; ++f) {
    const uint8_t* in;
    size_t in_size;
    if (transport == AACDEC_RAW) {
      if (!raw_frames || raw_index >= raw_frames->size()) break;
      in = (*raw_frames)[raw_index].data();
      in_size = (*raw_frames)[raw_index].size();
      ++raw_index;
    } else {
      if (pos >= data.size()) break;
      in = data.data() + pos;
      in_size = data.size() - pos;
    }
    aacdec_bits_init(&bits, in, static_cast<int32_t>(in_size * 8));
    bits.avail = static_cast<int32_t>(in_size * 8);
    // Transports up to ADIF start with sync at 4 and skip the search loop; the others call the
    // decoder until it sets sync to 4. The frame itself is then decoded by the one call after the
    // loop.
    uint8_t sync = transport <= AACDEC_ADIF ? 4 : 0;
    int32_t header = 0, loas_len = 0;
    aacdec_outputs out;
    frame_result fr{};
    int32_t r = 0;
    bool stop = false;
    while (sync != 4) {
      // With 16 bits or fewer left the search gives up; `stop` then records this last result and
      // ends the stream.
      if (bits.avail <= 16) {
        r = AACDEC_ADTS_SYNCWORD_ERROR;
        stop = true;
        break;
      }
      ++fr.core_calls;
      // Emptied before each decoder call, so the SBR step sees only payloads from the last one.
      list.count = 0;
      r = aacdec_decode_frame(st, &header, &sync, &loas_len, &out, 1);
      if (r) break;
    }
    if (!r && !stop) {
      header = 0;
      ++fr.core_calls;
      list.count = 0;
      r = aacdec_decode_frame(st, &header, &sync, &loas_len, &out, 1);
    }
    fr.code = r;
    // Rounds bits up to whole bytes, so 17 bits count as 3 bytes.
    size_t consumed = (static_cast<size_t>(bits.consumed) + 7) / 8;
    if (transport != AACDEC_RAW) {
      // Moves on by at least one byte; otherwise a call that consumed nothing would be repeated at
      // the same position.
      if (consumed == 0) consumed = 1;
      pos += consumed;
    }
    // A range test, so it depends on the numeric order of the error codes.
    bool header_error = r >= AACDEC_ADTS_SYNC_ERROR && r <= AACDEC_LOAS_SYNCWORD_ERROR;
    // A header error leaves a frame without output, and `out` is not read for it. Decoding goes on
    // at the new position unless the search ran dry or the code is AACDEC_ADTS_SYNC_ERROR.
    if (stop || (header_error && transport >= AACDEC_ADTS) ||
        (r && transport <= AACDEC_ADIF && r != AACDEC_OK && header_error)) {
      fr.output = false;
      d.frames.push_back(fr);
      if (stop || r == AACDEC_ADTS_SYNC_ERROR) break;
      continue;
    }
    // These two errors end the run only while the decoder's frame count is still zero, that is,
    // when the stream fails at its start.
    if (r && transport <= AACDEC_ADIF && (r == AACDEC_ADIF_SYNCWORD_ERROR || r == AACDEC_UNSUPPORTED_FORMAT) &&
        aacdec_frame_count() == 0) {
      d.frames.push_back(fr);
      break;
    }
    fr.channels = out.channels;
    fr.sample_rate = out.sample_rate;
    fr.channel_mode = out.channel_mode;
    // Depends on the channel count and not on the code: a frame with an error that gets this far
    // still delivers samples if channels are reported.
    fr.output = out.channels > 0;
    fr.samples = 1024;
    fr.sbr = -1;
    if (fr.output && sbr.enabled) {
      // The SBR step: open on the first payload, forget the instance when it fails.
      if (!tool && list.count > 0)
        tool = aacdec_sbr_open(out.sample_rate, 1024, sbr.down_sampled, out.channels == 1);
      if (tool && sbr.complex_set) aacdec_sbr_select_mode(1);
      if (tool) {
        // Copies both 1024-word core channels into the larger buffer, because the SBR step works
        // in place and may return 2048 samples per channel.
        std::memcpy(sbr_pcm, st->time_out, 2048 * sizeof(int32_t));
        int ch = out.channels;
        fr.sbr = aacdec_sbr_decode(tool, &list, sbr_pcm, &ch, sbr.down_sampled, sbr.downmix, r == 0);
        // On success the SBR samples replace the core's, and the `continue` below keeps the frame
        // from being output twice.
        if (fr.sbr == 0) {
          const int n = sbr.down_sampled ? 1024 : 2048;
          fr.channels = ch;
          fr.sample_rate = sbr.down_sampled ? out.sample_rate : 2 * out.sample_rate;
          fr.samples = n;
          d.frames.push_back(fr);
          d.sample_rate = fr.sample_rate;
          d.channels = ch;
          int16_t* p16 = sink ? frame16 : grow(d.pcm16, n);
          for (int i = 0; i < n; ++i) {
            const int32_t l = sbr_pcm[i], rr = ch > 1 ? sbr_pcm[2048 + i] : l;
            // Adds half an output step before the shift, so 0x18000 becomes 2 and not 1. A plain
            // addition could overflow near the top of the range.
            p16[2 * i] = static_cast<int16_t>(fx::add_sat(l, 0x8000) >> 16);
            p16[2 * i + 1] = static_cast<int16_t>(fx::add_sat(rr, 0x8000) >> 16);
          }
          if (!sink) {
            int32_t* p32 = grow(d.pcm32, n);
            for (int i = 0; i < n; ++i) {
              p32[2 * i] = sbr_pcm[i];
              p32[2 * i + 1] = ch > 1 ? sbr_pcm[2048 + i] : sbr_pcm[i];
            }
          }
          if (sink) sink->put(sink->ctx, p16, n, ch, fr.sample_rate);
          continue;
        }
        // The frame falls through to the core output below, with the failing code kept in fr.sbr.
        // A later frame with a payload opens the tool again.
        tool = nullptr;
      }
    }
    d.frames.push_back(fr);
    // Overwritten frame by frame, so the totals describe the last frame that got this far.
    d.sample_rate = out.sample_rate;
    d.channels = out.channels;
    if (!fr.output) continue;
    const int32_t* t = st->time_out;
    const bool full = sbr.enabled;  // SBR output words are full scale: the core's are doubled
    // The core's channels lie 1024 words apart; mono reads the left one twice, so the output is
    // still stereo pairs.
    const int32_t* tr = out.channels > 1 ? t + 1024 : t;
    int16_t* p16 = sink ? frame16 : grow(d.pcm16, 1024);
    for (int i = 0; i < 1024; ++i) {
      // Core samples carry 15 fraction bits, so they are doubled before rounding and the 16-bit
      // shift: 0x4000, half a unit, becomes 0x8000, then 0x10000, and gives 1.
      p16[2 * i] = static_cast<int16_t>(fx::add_sat(fx::add_sat(t[i], t[i]), 0x8000) >> 16);
      p16[2 * i + 1] = static_cast<int16_t>(fx::add_sat(fx::add_sat(tr[i], tr[i]), 0x8000) >> 16);
    }
    if (!sink) {
      int32_t* p32 = grow(d.pcm32, 1024);
      for (int i = 0; i < 1024; ++i) {
        p32[2 * i] = full ? fx::add_sat(t[i], t[i]) : t[i];
        p32[2 * i + 1] = full ? fx::add_sat(tr[i], tr[i]) : tr[i];
      }
    }
    if (sink) sink->put(sink->ctx, p16, 1024, out.channels, out.sample_rate);
  }
  // Stays 0 for raw streams, whose units are counted by raw_index instead.
  d.consumed = pos;
  return d;
}

std::vector<uint8_t> read_file(const std::string& path) { return hosttest::read_file(path); }
void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
std::string temp_dir() {
  // Static, so the callers share one directory for the life of the process.
  static const hosttest::TempDir dir;  // removed at exit
  return dir.path;
}
// Returns the status of std::system as it is, not a decoded exit code. The redirection is appended
// as text, so in a command list it covers only the last command.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::vector<adts_frame> adts_frames(const std::vector<uint8_t>& s) {
  std::vector<adts_frame> v;
  size_t p = 0;
  // Walks from header to header and stops at the first place without a 12-bit sync word; it does
  // not search for the next one.
  while (p + 7 <= s.size() && s[p] == 0xFF && (s[p + 1] & 0xF0) == 0xF0) {
    // The 13-bit frame length, header included, spans three bytes: 0x80, 0x2E, 0x7F give 0 + 368 +
    // 3 = 371.
    size_t len = ((s[p + 3] & 3u) << 11) | (s[p + 4] << 3) | (s[p + 5] >> 5);
    // A set protection-absent bit means no CRC, hence 7 bytes; otherwise two CRC bytes follow.
    size_t hdr = (s[p + 1] & 1) ? 7 : 9;
    // Keeps a zero length from looping forever and guarantees that the slices in raw_blocks stay
    // inside the stream.
    if (len < hdr || p + len > s.size()) break;
    v.push_back({p, len, hdr});
    p += len;
  }
  return v;
}

std::vector<std::vector<uint8_t>> raw_blocks(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  for (const adts_frame& f : adts_frames(s))
    out.emplace_back(s.begin() + static_cast<long>(f.offset + f.header), s.begin() + static_cast<long>(f.offset + f.length));
  return out;
}


std::vector<uint8_t> make_adif(const std::vector<uint8_t>& adts, int sfi, int channels) {
  bit_writer w;
  for (char c : std::string("ADIF")) w.put(static_cast<uint8_t>(c), 8);
  w.put(0, 1);          // copyright_id_present
  w.put(0, 1);          // original_copy
  w.put(0, 1);          // home
  w.put(1, 1);          // bitstream_type: variable rate
  w.put(128000, 23);    // bitrate
  // The field holds the count less one, so 0 announces the single element below. The variable-rate
  // type means no buffer fullness field comes before it.
  w.put(0, 4);          // num_program_config_elements
  // program_config_element
  w.put(0, 4);          // tag
  w.put(1, 2);          // object type LC
  w.put(static_cast<uint32_t>(sfi), 4);
  w.put(1, 4);          // front
  // No side, back, LFE, data or coupling elements and no mixdown fields, so only the front element
  // is described.
  w.put(0, 4);
  w.put(0, 4);
  w.put(0, 2);
  w.put(0, 3);
  w.put(0, 4);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(channels == 2 ? 1 : 0, 1);  // front is_cpe
  w.put(0, 4);                      // front tag
  // 102 bits are written by now; padding brings them to 104, and the comment length makes a header
  // of 14 bytes.
  w.align();
  w.put(0, 8);  // comment_field_bytes
  // Raw blocks follow, each byte-aligned (ffmpeg's blocks end on a byte boundary).
  std::vector<uint8_t> out = w.out;
  for (const auto& b : raw_blocks(adts)) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<float> read_f32(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  // A trailing partial value is dropped, and the bytes are taken in host order.
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}
std::vector<int16_t> read_s16(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  std::memcpy(v.data(), b.data(), v.size() * 2);
  return v;
}

namespace {
// The 44-byte header of a 16-bit PCM WAV file of `bytes` data bytes.
void wav_header(uint8_t* p, uint32_t channels, uint32_t rate, uint32_t bytes) {
  auto tag = [&p](const char* t) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(t[i]);
  };
  auto u32 = [&p](uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  };
  auto u16 = [&p](uint32_t v) {
    for (int i = 0; i < 2; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  };
  tag("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
  u32(36 + bytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(channels * 2);
  u16(16);
  tag("data");
  u32(bytes);
}

// Samples of the first `channels` (1 or 2) of interleaved stereo, as little-endian bytes.
void put_samples(uint8_t* p, const int16_t* stereo, size_t frames, int channels) {
  const size_t n = frames * static_cast<size_t>(channels);
  for (size_t i = 0; i < n; ++i) {
    // Mono output takes the left sample of each pair, index 2 * i.
    const auto v = static_cast<uint16_t>(stereo[channels == 2 ? i : 2 * i]);
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
  }
}
}  // namespace

void write_wav(const std::string& path, const std::vector<int16_t>& stereo, int rate,
               int channels) {
  const size_t frames = stereo.size() / 2;
  const uint32_t bytes = static_cast<uint32_t>(frames * static_cast<size_t>(channels) * 2);
  std::vector<uint8_t> o(44 + bytes);
  wav_header(o.data(), static_cast<uint32_t>(channels), static_cast<uint32_t>(rate), bytes);
  put_samples(o.data() + 44, stereo.data(), frames, channels);
  write_file(path, o);
}

wav_writer::wav_writer(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
  static const uint8_t header[44] = {};
  if (!f_) return;
  // Frames of 4 to 8 KB each: a large buffer keeps the writes to one call per megabyte.
  std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
  // Reserves the 44 bytes that close() overwrites once the sizes are known.
  std::fwrite(header, 1, sizeof header, f_);
}

wav_writer::~wav_writer() { close(); }

void wav_writer::put(void* ctx, const int16_t* stereo, int samples, int channels, int sample_rate) {
  auto& w = *static_cast<wav_writer*>(ctx);
  if (!w.f_) return;
  // The first frame fixes the layout. Later frames are written in it even if their count differs,
  // which works because the input is always stereo pairs.
  if (w.channels_ == 0) {
    w.channels_ = channels > 1 ? 2 : 1;
    w.rate_ = sample_rate;
  }
  w.buf_.resize(size_t(samples) * size_t(w.channels_) * 2);
  put_samples(w.buf_.data(), stereo, size_t(samples), w.channels_);
  std::fwrite(w.buf_.data(), 1, w.buf_.size(), w.f_);
  w.bytes_ += static_cast<uint32_t>(w.buf_.size());
}

bool wav_writer::close() {
  if (!f_) return false;
  uint8_t h[44];
  // If no frame came, the header describes an empty mono file with rate 0.
  wav_header(h, channels_ ? static_cast<uint32_t>(channels_) : 1, static_cast<uint32_t>(rate_),
             bytes_);
  const bool ok = std::fseek(f_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, sizeof h, f_) == sizeof h;
  // Closes even if the header failed, and its result counts because buffered data may be written
  // only here. A second close() returns false.
  const bool closed = std::fclose(f_) == 0;
  f_ = nullptr;
  return ok && closed;
}

}  // namespace aactest
