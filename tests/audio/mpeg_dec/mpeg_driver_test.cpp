// The frame driver: header checks and frame lengths, the first frames of a stream, junk before
// headers, locked stream parameters, chunked input, free format.
#include <gtest/gtest.h>

#include <cstring>

#include "internal.h"
#include "audio/mpeg_dec.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

// Encoded streams shared by the tests of this file, made once.
struct Streams {
  Bytes l2_stereo48, l2_mono48, l2_lsf_mono, l2_free, l2_free_indexed, l2_44_pad;
  std::vector<float> ref_stereo48;
  TempDir dir;
  Streams() {
    const std::string s48 = dir / "s48.wav", m48 = dir / "m48.wav", m22 = dir / "m22.wav", s44 = dir / "s44.wav";
    write_signal_wav(s48, 48000, 2, 0.3);
    write_signal_wav(m48, 48000, 1, 0.3);
    write_signal_wav(m22, 22050, 1, 0.5);
    write_signal_wav(s44, 44100, 2, 0.3);
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
    std::string out;
    const int rc = run("( " + ff + "-i " + s48 + " -c:a mp2 -b:a 192k " + (dir / "s48.mp2") + " & " + ff + "-i " + m48 +
                           " -c:a mp2 -b:a 96k " + (dir / "m48.mp2") + " & " + ff + "-i " + m22 + " -c:a mp2 -b:a 32k " +
                           (dir / "m22.mp2") + " & twolame --quiet --freeformat -b 192 -m s " + s48 + " " +
                           (dir / "free.mp2") + " & twolame --quiet -b 128 -m j -d " + s44 + " " + (dir / "s44.mp2") +
                           " & wait )",
                       &out);
    EXPECT_EQ(rc, 0) << out;
    l2_stereo48 = read_file(dir / "s48.mp2");
    l2_mono48 = read_file(dir / "m48.mp2");
    l2_lsf_mono = read_file(dir / "m22.mp2");
    l2_free = read_file(dir / "free.mp2");
    l2_44_pad = read_file(dir / "s44.mp2");
    // The free-format frames at 48 kHz are as long as those of 192 kbit/s (index 10).
    l2_free_indexed = l2_free;
    for (size_t i = 0; i + 4 <= l2_free_indexed.size(); i += 576) {
      EXPECT_EQ(l2_free_indexed[i], 0xFF);
      l2_free_indexed[i + 2] = uint8_t((l2_free_indexed[i + 2] & 0x0F) | 0xA0);
    }
    ref_stereo48 = reference_stereo(dir / "s48.mp2", "mp2float", 2);
  }
};

Streams& streams() {
  static Streams s;
  return s;
}

uint32_t header(int version, int layer, int bitrate, int sr, int pad, int mode = 0, int emphasis = 0) {
  return 0xFFE00000u | uint32_t(version) << 19 | uint32_t(4 - layer) << 17 | 1u << 16 | uint32_t(bitrate) << 12 |
         uint32_t(sr) << 10 | uint32_t(pad) << 9 | uint32_t(mode) << 6 | uint32_t(emphasis);
}

// One decode call on `data`; returns the record afterwards.
mpegdec_config call(const uint8_t* data, size_t n, int16_t* out) {
  mpegdec_cfg.in_ptr = data;
  mpegdec_cfg.in_bytes = uint32_t(n);
  mpegdec_cfg.out_ptr = out;
  mpeg_dec_decode();
  return mpegdec_cfg;
}

}  // namespace

TEST(MpegDriver, FrameLengths) {
  struct Case {
    uint32_t h;
    int32_t len;
  };
  const Case cases[] = {
      {header(3, 3, 9, 0, 0), 413},   // 44.1 kHz Layer III 128 kbit/s
      {header(3, 3, 9, 0, 1), 414},   // with padding
      {header(3, 1, 12, 1, 0), 380},  // Layer I 48 kHz 384 kbit/s
      {header(3, 2, 10, 1, 0), 572},  // Layer II 48 kHz 192 kbit/s
      {header(2, 3, 8, 0, 0), 204},   // LSF 22.05 kHz Layer III 64 kbit/s: 72 x 64000 / 22050
      {header(0, 3, 8, 2, 0), 572},   // 2.5 at 8 kHz Layer III 64 kbit/s
      {header(3, 3, 0, 0, 0), 0},     // free format
  };
  mpeg_dec_setup();
  for (const Case& c : cases) {
    ASSERT_TRUE(mpegdec::head_check(c.h)) << std::hex << c.h;
    EXPECT_EQ(mpegdec::frame_length(mpegdec::parse(c.h)), c.len) << std::hex << c.h;
  }
}

TEST(MpegDriver, FieldsNeverTakenForAHeader) {
  mpeg_dec_setup();
  const uint32_t good = header(3, 2, 10, 1, 0);
  EXPECT_TRUE(mpegdec::head_check(good));
  const uint32_t bad[] = {
      header(3, 2, 15, 1, 0),           // bit-rate index 15
      header(3, 2, 10, 3, 0),           // sample-rate bits 3
      header(3, 2, 10, 1, 0, 0, 2),     // emphasis 2
      good & ~(3u << 17),               // layer bits 0
      good & ~(1u << 21),               // sync incomplete
  };
  for (uint32_t h : bad) EXPECT_FALSE(mpegdec::head_check(h)) << std::hex << h;
  const mpegdec::Header p = mpegdec::parse(header(0, 3, 8, 2, 1, 3));
  EXPECT_EQ(p.sr_index, 8);
  EXPECT_EQ(p.lsf, 1);
  EXPECT_EQ(p.mpeg25, 1);
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.padding, 1);
}

TEST(MpegDriver, AStreamStartingWithAHeader) {
  const Bytes& s = streams().l2_stereo48;
  static int16_t out[4608];
  mpeg_dec_setup();
  mpeg_dec_init();
  EXPECT_STREQ(mpegdec_cfg.version.revision, "1442");
  mpegdec_config r = call(s.data(), s.size(), out);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out_bytes, 0u);
  EXPECT_EQ(r.consumed, 4u);
  r = call(s.data() + 4, s.size() - 4, out);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out_bytes, 4608u);
  EXPECT_EQ(r.consumed, 572u);
  EXPECT_EQ(r.layer, 2u);
  EXPECT_EQ(r.sample_rate, 48000u);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.version_flags, 0);
}

TEST(MpegDriver, GarbageBeforeTheFirstFrame) {
  const Bytes& s = streams().l2_stereo48;
  Bytes g(100);
  for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i);
  g.insert(g.end(), s.begin(), s.end());
  static int16_t out[4608];
  // Cut inside the first frame: the header cannot be trusted yet, the garbage is kept.
  mpeg_dec_setup();
  mpegdec_config r = call(g.data(), 100 + 4 + 300, out);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.consumed, 100u);
  EXPECT_EQ(mpegdec::g.fsizeold, 99);
  // Whole: the garbage is kept and the first frame decodes in the first call.
  mpeg_dec_setup();
  r = call(g.data(), g.size(), out);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out_bytes, 4608u);
  EXPECT_EQ(r.consumed, 100u + 4 + 572);
  const Decoded d = decode_whole(g);
  EXPECT_EQ(d.pcm, decode_whole(s).pcm);
}

TEST(MpegDriver, MonoAfterStereoIsRejected) {
  const Bytes& st = streams().l2_stereo48;
  Bytes both = st;
  both.insert(both.end(), streams().l2_mono48.begin(), streams().l2_mono48.end());
  const Decoded d = decode_whole(both);
  EXPECT_EQ(d.pcm, decode_whole(st).pcm);
  EXPECT_EQ(d.mode, 0);
}

// A JPEG cover with a comment marker (0xFF 0xFE reads as a free-format Layer I header) before the
// stream: the stream plays in full.
TEST(MpegDriver, StreamBehindAJpegWithACommentPlays) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=64x48 -frames:v 1 " + (dir / "c.jpg"), &out), 0)
      << out;
  Bytes jpg = read_file(dir / "c.jpg");
  ASSERT_GT(jpg.size(), 4u);
  const char* text = "cover picture";
  Bytes com = {0xFF, 0xFE, 0x00, uint8_t(2 + std::strlen(text))};
  com.insert(com.end(), text, text + std::strlen(text));
  jpg.insert(jpg.begin() + 2, com.begin(), com.end());
  for (const Bytes* s : {&streams().l2_stereo48, &streams().l2_lsf_mono}) {
    Bytes all = jpg;
    all.insert(all.end(), s->begin(), s->end());
    const Decoded ref = decode_whole(*s);
    EXPECT_GT(ref.pcm.size(), 0u);
    EXPECT_EQ(decode_whole(all).pcm, ref.pcm);
    EXPECT_EQ(decode_chunked(all, {417}).pcm, ref.pcm);
  }
}

TEST(MpegDriver, ChunkedInputGivesTheWholeBufferPcm) {
  const std::vector<std::vector<size_t>> sizes = {{1}, {7}, {417}, {0}};
  for (const Bytes* s : {&streams().l2_stereo48, &streams().l2_lsf_mono, &streams().l2_free, &streams().l2_44_pad}) {
    const Decoded whole = decode_whole(*s);
    EXPECT_GT(whole.pcm.size(), 0u);
    for (const auto& sz : sizes) EXPECT_EQ(decode_chunked(*s, sz, 3).pcm, whole.pcm) << sz[0];
  }
  // And the whole-buffer PCM is ffmpeg's.
  EXPECT_LT(rms_steps(decode_whole(streams().l2_stereo48).pcm, streams().ref_stereo48), 1.0);
}

TEST(MpegDriver, FreeFormatEqualsItsIndexedCopy) {
  const Streams& s = streams();
  const Decoded free_pcm = decode_whole(s.l2_free);
  const Decoded indexed = decode_whole(s.l2_free_indexed);
  EXPECT_EQ(free_pcm.pcm.size(), s.l2_free.size() / 576 * 4608 / 2);
  EXPECT_EQ(free_pcm.pcm, indexed.pcm);
  write_file(s.dir / "indexed.mp2", s.l2_free_indexed);
  const auto ref = reference_stereo(s.dir / "indexed.mp2", "mp2float", 2);
  EXPECT_LT(rms_steps(indexed.pcm, ref), 1.0);
}

// Junk inside a free-format stream stretches a frame past what a reservoir buffer holds: that
// frame is lost, the rest plays, and every frame that plays is the frame of the clean stream.
TEST(MpegDriver, FreeFormatFrameStretchedPastTheBufferIsDropped) {
  const Streams& s = streams();
  const Decoded clean = decode_whole(s.l2_free);
  for (size_t at : {size_t(1), size_t(5)}) {
    Bytes st = s.l2_free;
    Bytes junk(3000, 0x55);
    st.insert(st.begin() + long(at * 576 + 100), junk.begin(), junk.end());
    const Decoded d = decode_whole(st);
    const size_t frame = 4608 / 2;
    EXPECT_GE(d.pcm.size(), clean.pcm.size() - 3 * frame);
    // The frames after the stretched one are the clean stream's last frames.
    ASSERT_GE(d.pcm.size(), 4 * frame);
    const size_t tail = 4 * frame;
    EXPECT_TRUE(std::equal(d.pcm.end() - long(tail), d.pcm.end(), clean.pcm.end() - long(tail)));
    EXPECT_EQ(decode_chunked(st, {0}, 9).pcm, d.pcm);
  }
}
