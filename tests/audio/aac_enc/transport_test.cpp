// Transports: worked headers, and raw data blocks of another encoder re-framed by this layer and
// judged by outside decoders.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "aac_enc/transport.h"
#include "aac_enc_tools.h"

namespace {

using namespace aacenc;

// Room for headers and payload together; the largest fixed payload in these tests, 1536 bytes,
// leaves 100 bytes for headers.
constexpr size_t kFrameArea = 1636;

// id 1 marks MPEG-2, and profile 1 is LC, since the ADTS field holds the object type less one.
adts_header make_adts(int sfi, int channels) {
  adts_header h{};
  h.id = 1;
  h.protection_absent = 1;
  h.profile = 1;
  h.sampling_frequency_index = static_cast<uint8_t>(sfi);
  h.channel_configuration = static_cast<uint8_t>(channels);
  return h;
}

// With this repetition the configuration returns every 11 frames at 24000 Hz, which a test below
// relies on.
latm_header make_latm(uint32_t rate, int channels) {
  latm_header h{};
  h.mux_config_present = 1;
  h.repetition = 500;
  aacenc_latm_asc_defaults(h.asc, rate, channels);
  return h;
}

// Describes the layout through a program config element with a single front element: a channel
// pair for stereo, a single channel for mono.
adif_header make_adif(uint32_t rate, int channels) {
  adif_header h{};
  h.bitstream_type = 0;
  h.bitrate = 128000;
  h.num_program_config_elements = 1;
  h.adif_buffer_fullness = 0xFFFFF;
  h.pce.object_type = 1;
  h.pce.sampling_frequency_index = static_cast<uint8_t>(aacenc_rate_to_sfi(rate));
  h.pce.num_front_channel_elements = 1;
  h.pce.front[0][0] = channels == 2 ? 1 : 0;
  return h;
}

// One frame through begin, payload copy at the start bit, end; returns the frame's bytes.
std::vector<uint8_t> frame(aacenc_tp_t& tp, const std::vector<uint8_t>& payload, int fullness,
                           aacenc_out_desc_t* desc_out = nullptr) {
  std::vector<uint8_t> area(kFrameArea + 8, 0);
  aacenc_out_desc_t d{area.data(), 0, 0, 0};
  EXPECT_EQ(aacenc_tp_begin(tp, d), 0);
  // The payload goes in at the start bit, keeping the header bits before it.
  for (size_t i = 0; i < payload.size(); ++i) {
    const uint32_t bit = d.start_bit + 8 * static_cast<uint32_t>(i);
    const int sh = bit % 8;
    // Splits a byte over two when the start bit is not on a byte boundary. With sh = 3 the mask
    // 0xFF00 >> 3 keeps the top three bits already there, and 0xA5 puts 10100 behind them and 101
    // at the top of the next byte. With sh = 0 the byte is simply replaced.
    area[bit / 8] = static_cast<uint8_t>((area[bit / 8] & (0xFF00 >> sh)) | payload[i] >> sh);
    if (sh) area[bit / 8 + 1] = static_cast<uint8_t>(payload[i] << (8 - sh));
  }
  // The end of the payload has to be known before the frame is closed, as aacenc_tp_end takes the
  // descriptor and may move both of its ends.
  d.end_bit = d.start_bit + 8 * static_cast<uint32_t>(payload.size());
  EXPECT_EQ(aacenc_tp_end(tp, static_cast<int32_t>(8 * payload.size()), fullness, d), 0);
  if (tp.kind == TP_RAW) d.end_bit = d.start_bit + 8 * static_cast<uint32_t>(payload.size());
  if (desc_out) *desc_out = d;
  // Uses the start bit as aacenc_tp_end left it, so headers put in front of the payload are part
  // of the result. A partly filled last byte is included.
  return {area.begin() + d.start_bit / 8, area.begin() + (d.end_bit + 7) / 8};
}

// The frame is 7 + 375 = 382 bytes long. Its length appears as 382 >> 3 = 0x2F and 382 & 7 = 6,
// which makes the 0xC0; the fullness of 16 fills the last byte as 16 << 2 = 0x40.
TEST(AacEncTransport, AdtsWorkedHeader) {
  aacenc_tp_t tp{};
  EXPECT_EQ(aacenc_tp_adts_init(tp, make_adts(6, 1)), 0);
  EXPECT_EQ(aacenc_tp_header_bits(tp), 56);
  // The 13-bit length field ends at 8191 bytes, or 65528 bits, and includes the header.
  EXPECT_EQ(aacenc_tp_max_bits(tp), 65528 - 56);
  std::vector<uint8_t> payload(375, 0);  // 3000 bits
  const auto f = frame(tp, payload, 16);
  ASSERT_GE(f.size(), 7u);
  const std::array<uint8_t, 7> expect{0xFF, 0xF9, 0x58, 0x40, 0x2F, 0xC0, 0x40};
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), f.begin()));
  EXPECT_EQ(f.size(), 382u);
  adts_header crc = make_adts(6, 1);
  crc.protection_absent = 0;
  EXPECT_EQ(aacenc_tp_adts_init(tp, crc), 1);
  // The 16-bit CRC adds to the 56 header bits, even though the init call returned 1.
  EXPECT_EQ(aacenc_tp_header_bits(tp), 72);
}

TEST(AacEncTransport, LoasLengthBytesAndStartBits) {
  struct Case { size_t bytes; uint32_t start_bit; };
  // The payload length is coded as bytes of 255 and a remainder, so 254 bytes need one length
  // byte, 255 need two and 1536 need seven. Each additional byte moves the start of the frame 8
  // bits forward in the area: 48, 40, and 48 - 6 * 8 = 0.
  for (const Case c : {Case{254, 48}, Case{255, 40}, Case{1536, 0}, Case{0, 48}}) {
    aacenc_tp_t tp{};
    aacenc_tp_loas_init(tp, make_latm(48000, 2));
    aacenc_out_desc_t d{};
    std::vector<uint8_t> payload(c.bytes, 0xA5);
    const auto f = frame(tp, payload, 100, &d);
    EXPECT_EQ(d.start_bit, c.start_bit) << c.bytes;
    EXPECT_EQ(d.end_bit % 8, 0u);
    // The sync layer's length counts every byte behind its 3 bytes.
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0], 0x56);
    EXPECT_EQ(((f[1] & 0x1F) << 8 | f[2]) + 3, static_cast<int>(f.size()));
  }
}

// The interval must hold across repeats, so 30 frames are run through one transport state, which
// does the counting.
TEST(AacEncTransport, LoasMuxConfigEvery11FramesAt24k) {
  aacenc_tp_t tp{};
  aacenc_tp_loas_init(tp, make_latm(24000, 1));
  std::vector<int> with_config;
  for (int i = 0; i < 30; ++i) {
    const auto f = frame(tp, std::vector<uint8_t>(100, 1), 50);
    if (!(f[3] & 0x80)) with_config.push_back(i);  // useSameStreamMux 0
  }
  EXPECT_EQ(with_config, (std::vector<int>{0, 11, 22}));
}

TEST(AacEncTransport, AdifHeaderInFirstFrameOnly) {
  aacenc_tp_t tp{};
  aacenc_tp_adif_init(tp, make_adif(44100, 2));
  aacenc_out_desc_t d{};
  const auto f0 = frame(tp, std::vector<uint8_t>(10, 7), 0, &d);
  EXPECT_EQ(std::string(f0.begin(), f0.begin() + 4), "ADIF");
  EXPECT_EQ(d.start_bit, 0u);
  // More than the 80 payload bits shows that the header shares the first frame; later frames must
  // be exactly 80 bits.
  EXPECT_GT(d.end_bit, 80u);
  frame(tp, std::vector<uint8_t>(10, 7), 0, &d);
  const auto f2 = frame(tp, std::vector<uint8_t>(10, 7), 0, &d);
  EXPECT_EQ(d.start_bit, 0u);
  EXPECT_EQ(d.end_bit, 80u);
  EXPECT_EQ(f2, std::vector<uint8_t>(10, 7));
}

TEST(AacEncTransport, EscapedRateAndRefusedOptions) {
  std::array<uint8_t, 64> buf{};
  aacenc_bw_t w{};
  asc_record asc{};
  // This layer has no table index for 7350 Hz, as the last check on index 12 in the next test
  // shows, so the rate has to be written out in full.
  aacenc_latm_asc_defaults(asc, 7350, 1);
  aacenc_bw_init(w, buf.data(), 64, 0);
  EXPECT_EQ(aacenc_write_asc(w, asc), 0);
  aacenc_bw_align(w);
  // 5 bits object type 2, index 15, 24-bit 7350.
  EXPECT_EQ(buf[0], 0x17);
  // The fifth bit of the rate index 15 ends up here: 00010 and 111 fill the first byte, the last 1
  // opens the second, and the leading zeros of the 24-bit rate follow.
  EXPECT_EQ(buf[1] >> 4, 0x8);
  EXPECT_EQ(bw_bits(w), 40);  // 5 + 4 + 24 + 4 + 3 GA bits

  // The lambdas capture nothing and so convert to plain function pointers. Each one spoils a
  // single setting of an otherwise valid header.
  struct Refusal { const char* what; void (*set)(latm_header&); };
  const Refusal refusals[] = {
      {"object type 5", [](latm_header& h) { h.asc.audio_object_type = 5; }},
      {"dependsOnCoreCoder", [](latm_header& h) { h.asc.depends_on_core_coder = 1; }},
      {"PCE comment", [](latm_header& h) {
         // A zero channel configuration means that the layout comes from the program config
         // element, so the comment field in it matters.
         h.asc.channel_configuration = 0;
         h.asc.program_config_present = 1;
         h.asc.pce.comment_field_bytes = 3;
       }},
  };
  for (const Refusal& r : refusals) {
    aacenc_tp_t tp{};
    latm_header h = make_latm(48000, 2);
    r.set(h);
    aacenc_tp_loas_init(tp, h);
    std::vector<uint8_t> area(kFrameArea, 0);
    // Marker positions: a refused begin must return 2 and leave both as they were.
    aacenc_out_desc_t d{area.data(), 0, 123, 456};
    EXPECT_EQ(aacenc_tp_begin(tp, d), 2) << r.what;
    EXPECT_EQ(d.start_bit, 123u) << r.what;
    EXPECT_EQ(d.end_bit, 456u) << r.what;
  }
  asc_record big{};
  // One more than the largest rate that fits the 24-bit field, 16777215.
  aacenc_latm_asc_defaults(big, 1 << 24, 2);
  aacenc_bw_init(w, buf.data(), 64, 0);
  EXPECT_EQ(aacenc_write_asc(w, big), 1);
}

TEST(AacEncTransport, BitWriterKeepsEarlierBits) {
  std::array<uint8_t, 4> buf{0xFF, 0xFF, 0, 0};
  aacenc_bw_t w{};
  // Starts at bit 3, so the top three set bits stay. Writing 01 and aligning with three zero bits
  // gives 11101000, which is 0xE8, and the align call returns the 3 bits it added.
  aacenc_bw_init(w, buf.data(), 4, 3);
  aacenc_bw_put(w, 2, 1);
  EXPECT_EQ(aacenc_bw_align(w), 3);
  EXPECT_EQ(buf[0], 0xE8);
  aacenc_bw_put(w, 8, 0x81);
  aacenc_bw_put(w, 4, 0);
  aacenc_bw_flush_merge(w);  // the partial byte keeps the low bits already in the buffer
  EXPECT_EQ(buf[1], 0x81);
  EXPECT_EQ(buf[2], 0x00);
  EXPECT_EQ(aacenc_rate_to_sfi(44100), 4);
  // An unknown rate maps to the escape index 15, while an index without a rate maps to -1.
  EXPECT_EQ(aacenc_rate_to_sfi(0), 15);
  EXPECT_EQ(aacenc_sfi_to_rate(12), -1);
}

// Raw data blocks of ffmpeg's encoder, re-framed by this layer, decode to the original samples.
struct Stream { int rate; int channels; };

class AacEncTransportDecode : public testing::TestWithParam<Stream> {};

// The payloads are copied bit for bit and only the framing changes, so the decoded samples must be
// identical, not just close.
TEST_P(AacEncTransportDecode, ReframedStreamsDecodeToTheSameSamples) {
  const Stream s = GetParam();
  aactest::TempDir dir;
  const std::string src = dir / "in.aac";
  auto r = aactest::run("sox -R -n -r " + std::to_string(s.rate) + " -c " + std::to_string(s.channels) +
                        " -b 16 " + (dir / "in.wav") + " synth 0.3 sine 300 pinknoise vol 0.5 && ffmpeg -v error -y -i " +
                        (dir / "in.wav") + " -c:a aac -b:a 48k -f adts " + src);
  ASSERT_EQ(r.rc, 0) << r.out;
  // Strips the ADTS headers of the source, leaving the bare raw data blocks to be framed again.
  const auto blocks = aactest::adts_payloads(aactest::read_file(src));
  ASSERT_GT(blocks.size(), 2u);
  r = aactest::run("ffmpeg -v error -y -f aac -i " + src + " -f s16le " + (dir / "ref.pcm"));
  ASSERT_EQ(r.rc, 0) << r.out;
  const auto ref = aactest::read_file(dir / "ref.pcm");
  ASSERT_FALSE(ref.empty());

  const int sfi = aacenc_rate_to_sfi(static_cast<uint32_t>(s.rate));
  // name serves as the file ending and picks the transport by its first letter; demuxer is what
  // ffmpeg calls the format.
  struct Kind { const char* name; const char* demuxer; };
  for (const Kind k : {Kind{"adts", "aac"}, Kind{"loas", "loas"}}) {
    aacenc_tp_t tp{};
    if (k.name[0] == 'a')
      aacenc_tp_adts_init(tp, make_adts(sfi, s.channels));
    else
      aacenc_tp_loas_init(tp, make_latm(static_cast<uint32_t>(s.rate), s.channels));
    std::vector<uint8_t> stream;
    for (const auto& b : blocks) {
      // A fullness of all ones is the ADTS mark for a variable rate stream.
      const auto f = frame(tp, b, 0x7FF);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    const std::string file = dir / (std::string("out.") + k.name);
    aactest::write_file(file, stream);
    r = aactest::run(std::string("ffmpeg -v error -y -f ") + k.demuxer + " -i " + file + " -f s16le " +
                     (dir / "out.pcm"));
    ASSERT_EQ(r.rc, 0) << k.name << r.out;
    EXPECT_EQ(r.out, "") << k.name;
    EXPECT_TRUE(aactest::read_file(dir / "out.pcm") == ref) << k.name;
  }

  // ADIF, which ffmpeg does not read, against faad's decode of the original.
  aacenc_tp_t tp{};
  // One state serves all the blocks, since the header may go into the first frame only.
  aacenc_tp_adif_init(tp, make_adif(static_cast<uint32_t>(s.rate), s.channels));
  std::vector<uint8_t> stream;
  for (const auto& b : blocks) {
    const auto f = frame(tp, b, 0);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  aactest::write_file(dir / "out.adif", stream);
  // Format 2 is raw PCM without a file header, so both decodes can be compared byte by byte.
  r = aactest::run("faad -q -f 2 -o " + (dir / "faad_ref.pcm") + " " + src + " && faad -q -f 2 -o " +
                   (dir / "faad_adif.pcm") + " " + (dir / "out.adif"));
  ASSERT_EQ(r.rc, 0) << r.out;
  const auto a = aactest::read_file(dir / "faad_ref.pcm");
  const auto b = aactest::read_file(dir / "faad_adif.pcm");
  // Keeps two empty or nearly empty decodes from passing as equal.
  ASSERT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == b) << a.size() << " vs " << b.size();
}

INSTANTIATE_TEST_SUITE_P(Rates, AacEncTransportDecode,
                         testing::Values(Stream{8000, 1}, Stream{11025, 2}, Stream{16000, 1},
                                         Stream{24000, 2}, Stream{32000, 1}, Stream{44100, 2},
                                         Stream{48000, 1}, Stream{48000, 2}),
                         [](const testing::TestParamInfo<Stream>& i) {
                           // Rate and channel count together make each name unique, such as
                           // 48000_1 and 48000_2.
                           return std::to_string(i.param.rate) + "_" + std::to_string(i.param.channels);
                         });

}  // namespace
