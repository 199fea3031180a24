// Layer III and the frame driver: the bit reservoir at the start of a stream, free format,
// chunked input, a cover picture before the stream, and the frames that must yield nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

struct L3Streams {
  TempDir dir;
  Bytes cbr44, vbr48, lsf_mono, free48, free48_indexed, tagged;
  std::vector<float> ref_cbr44, ref_tagged;
  L3Streams() {
    const std::string s44 = dir / "s44.wav", s48 = dir / "s48.wav", m22 = dir / "m22.wav";
    write_signal_wav(s44, 44100, 2, 0.4);
    write_signal_wav(s48, 48000, 2, 0.3);
    write_signal_wav(m22, 22050, 1, 0.5);
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
    std::string out;
    const int rc = run(
        "( " + ff + "-f lavfi -i testsrc=s=64x48 -frames:v 1 " + (dir / "c.jpg") + " && " + ff + "-i " + s44 + " -i " +
            (dir / "c.jpg") + " -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -write_xing 0 -c:v copy -id3v2_version 3 " +
            (dir / "tagged.mp3") + " & " + ff + "-i " + s44 + " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " +
            (dir / "cbr44.mp3") + " & " + ff + "-i " + s48 + " -c:a libmp3lame -q:a 3 -write_xing 0 -id3v2_version 0 " +
            (dir / "vbr48.mp3") + " & lame --quiet -t -m m -b 32 " + m22 + " " + (dir / "m22.mp3") +
            " & lame --quiet -t --freeformat -b 192 " + s48 + " " + (dir / "free.mp3") + " & wait )",
        &out);
    EXPECT_EQ(rc, 0) << out;
    cbr44 = read_file(dir / "cbr44.mp3");
    vbr48 = read_file(dir / "vbr48.mp3");
    lsf_mono = read_file(dir / "m22.mp3");
    free48 = read_file(dir / "free.mp3");
    tagged = read_file(dir / "tagged.mp3");
    free48_indexed = free48;
    for (size_t i = 0; i + 4 <= free48_indexed.size(); i += 576) {
      EXPECT_EQ(free48_indexed[i], 0xFF);
      free48_indexed[i + 2] = uint8_t((free48_indexed[i + 2] & 0x0F) | 0xB0);  // index 11: 192 kbit/s
    }
    const auto refs = reference_many({dir / "cbr44.mp3", dir / "tagged.mp3"}, "mp3float", {2, 2});
    ref_cbr44 = refs[0];
    ref_tagged = refs[1];
  }
};

L3Streams& streams() {
  static L3Streams s;
  return s;
}

// Offsets of the frames of an MPEG-1 Layer III stream without free format.
std::vector<size_t> frames_of(const Bytes& s) {
  std::vector<size_t> r;
  static const int kb[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int rate[3] = {44100, 48000, 32000};
  size_t i = 0;
  while (i + 4 <= s.size() && s[i] == 0xFF) {
    r.push_back(i);
    const int br = s[i + 2] >> 4, sr = (s[i + 2] >> 2) & 3, pad = (s[i + 2] >> 1) & 1;
    if (br == 0 || br == 15 || sr == 3) break;
    i += size_t(144 * kb[br] * 1000 / rate[sr] + pad);
  }
  return r;
}

// Side information starts after the header (and the CRC word).
void set_main_data_begin(Bytes& s, size_t frame, int mdb) {
  const size_t at = frame + 4 + ((s[frame + 1] & 1) ? 0 : 2);
  s[at] = uint8_t(mdb >> 1);
  s[at + 1] = uint8_t((s[at + 1] & 0x7F) | ((mdb & 1) << 7));
}

constexpr size_t kFramePcm = 1152 * 2;

}  // namespace

TEST(MpegReservoir, FirstFrameMainDataBegin) {
  const Bytes& s = streams().cbr44;
  const auto fr = frames_of(s);
  ASSERT_GT(fr.size(), 10u);
  const Decoded clean = decode_whole(s);
  EXPECT_EQ(clean.frames, int(fr.size()));
  EXPECT_LT(rms_steps(clean.pcm, streams().ref_cbr44), 1.0);
  // A first frame reaching back before the stream yields no samples; the next ones play.
  Bytes b = s;
  set_main_data_begin(b, fr[0], 5);
  const Decoded d = decode_whole(b);
  EXPECT_EQ(d.pcm.size(), clean.pcm.size() - kFramePcm);
  EXPECT_TRUE(std::equal(d.pcm.begin() + kFramePcm, d.pcm.end(), clean.pcm.begin() + 2 * kFramePcm));
}

TEST(MpegReservoir, FreeFormatEqualsItsIndexedCopy) {
  const L3Streams& s = streams();
  const Decoded a = decode_whole(s.free48);
  const Decoded b = decode_whole(s.free48_indexed);
  EXPECT_EQ(a.pcm.size(), s.free48.size() / 576 * kFramePcm);
  EXPECT_EQ(a.pcm, b.pcm);
  write_file(s.dir / "indexed.mp3", s.free48_indexed);
  EXPECT_LT(rms_steps(b.pcm, reference_stereo(s.dir / "indexed.mp3", "mp3float", 2)), 1.0);
}

TEST(MpegReservoir, ChunkedInputGivesTheWholeBufferPcm) {
  for (const Bytes* s : {&streams().cbr44, &streams().vbr48, &streams().lsf_mono, &streams().free48, &streams().tagged}) {
    const Decoded whole = decode_whole(*s);
    EXPECT_GT(whole.pcm.size(), 0u);
    for (const std::vector<size_t>& sz : {std::vector<size_t>{1}, {7}, {417}, {0}})
      EXPECT_EQ(decode_chunked(*s, sz, 5).pcm, whole.pcm) << sz[0];
  }
}

// ffmpeg's muxer puts an ID3v2 tag with the JPEG cover (which holds a comment marker) first.
TEST(MpegReservoir, TaggedFileWithACoverPlaysInFull) {
  const L3Streams& s = streams();
  ASSERT_EQ(s.tagged[0], 'I');
  const Decoded d = decode_whole(s.tagged);
  EXPECT_EQ(d.pcm.size(), s.ref_tagged.size());
  EXPECT_LT(rms_steps(d.pcm, s.ref_tagged), 1.0);
}

// 10 KB of junk before a frame reaching 511 bytes back: the reservoir lost bytes, the frame
// yields nothing and the frames after it play.
TEST(MpegReservoir, JunkBeforeAFrameReachingFarBack) {
  const Bytes& s = streams().cbr44;
  const auto fr = frames_of(s);
  ASSERT_GT(fr.size(), 10u);
  Bytes b(s.begin(), s.begin() + long(fr[5]));
  b.insert(b.end(), 10240, 0x5A);
  Bytes tail(s.begin() + long(fr[5]), s.end());
  set_main_data_begin(tail, 0, 511);
  b.insert(b.end(), tail.begin(), tail.end());
  const Decoded d = decode_whole(b);
  const Decoded clean = decode_whole(s);
  EXPECT_EQ(d.pcm.size(), clean.pcm.size() - kFramePcm);
  // Frames well after the junk are the clean stream's.
  const size_t n = 4 * kFramePcm;
  EXPECT_TRUE(std::equal(d.pcm.end() - long(n), d.pcm.end(), clean.pcm.end() - long(n)));
  EXPECT_EQ(decode_chunked(b, {0}, 4).pcm, d.pcm);
}

// Side information claiming more main data than the frame holds: that frame yields nothing,
// takes only its own bytes, and decoding goes on at the next header.
TEST(MpegReservoir, MainDataLongerThanItsFrame) {
  const Bytes& s = streams().cbr44;
  const auto fr = frames_of(s);
  ASSERT_GT(fr.size(), 10u);
  Bytes b = s;
  // part2_3_length of granule 0, channel 0: the 12 bits after main_data_begin (9),
  // private bits (3) and scfsi (8) of MPEG-1 stereo.
  const size_t at = fr[4] + 4;
  const int bit = 20;
  for (int k = 0; k < 12; ++k) {
    const size_t byte = at + size_t((bit + k) / 8);
    b[byte] = uint8_t(b[byte] | (0x80 >> ((bit + k) % 8)));
  }
  const Decoded d = decode_whole(b);
  const Decoded clean = decode_whole(s);
  EXPECT_EQ(d.pcm.size(), clean.pcm.size() - kFramePcm);
  const size_t n = 4 * kFramePcm;
  EXPECT_TRUE(std::equal(d.pcm.end() - long(n), d.pcm.end(), clean.pcm.end() - long(n)));
}

// 100 bytes of garbage before the first frame stay in the reservoir: a first frame reaching
// back into them decodes.
TEST(MpegReservoir, GarbageBeforeTheFirstFrameIsReservoir) {
  const Bytes& s = streams().cbr44;
  Bytes b;
  b.reserve(100 + s.size());
  b.resize(100, 0x11);
  b.insert(b.end(), s.begin(), s.end());
  set_main_data_begin(b, 100, 90);
  const Decoded d = decode_whole(b);
  EXPECT_EQ(d.pcm.size(), decode_whole(s).pcm.size());
}
