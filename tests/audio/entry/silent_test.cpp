// The silent clips: the ROM file system image of the tree's clips loads each one into the
// silent-clip buffer, ffmpeg decodes every clip as digital silence of its rate and layout, the
// tool rebuilds the same clips, and the refusals and messages of the buffer calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio/aud_fw.h"
#include "audio/aud_settings.h"
#include "fw_part.h"
#include "host.h"
#include "nandtest.h"
#include "romfs.h"
#include "romfs_pack.h"

using namespace nandtest;

namespace {

// One table of expected clips drives the tests: it gives the file name, the format and channel
// codes passed to the firmware, and the rate and channel count a decoder must report. The clips
// are checked on the host with ffmpeg, against a fresh run of the tool, and through the firmware's
// load calls on a simulated board whose flash holds the packed image.
struct Clip {
  const char* name;
  uint8_t format, channel;
  uint32_t rate;
  int channels;
};
// The six AAC clips must stay first and in this order, because the padding frame check pairs
// frames[i] with kClips[i].
constexpr Clip kClips[] = {
    {"1_48k.aac", 0x20, 0, 48000, 1}, {"2_48k.aac", 0x20, 1, 48000, 2},
    {"1_44k.aac", 0x20, 0, 44100, 1}, {"2_44k.aac", 0x20, 1, 44100, 2},
    {"1_32k.aac", 0x20, 0, 32000, 1}, {"2_32k.aac", 0x20, 1, 32000, 2},
    {"2_48k.ac3", 0x50, 1, 48000, 2}, {"2_44k.ac3", 0x50, 1, 44100, 2},
    {"2_32k.ac3", 0x50, 1, 32000, 2},
};

std::string src(const char* name) { return std::string(CARDV_ROMFS_SRC) + "/" + name; }

TEST(SilentClips, FfmpegDecodesEachAsSilenceOfItsRateAndLayout) {
  for (const Clip& c : kClips) {
    const auto bytes = hosttest::read_file(src(c.name));
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_LE(bytes.size(), 1536u) << c.name;
    // One frame each: too little for probing, so the demuxer is named.
    const std::string demux = c.format == 0x20 ? " -f aac " : " -f ac3 ";
    const auto probe =
        hosttest::run("ffprobe -v error" + demux +
                      "-show_entries stream=sample_rate,channels -of csv=p=0 " + src(c.name));
    ASSERT_EQ(probe.rc, 0) << probe.out;
    // The csv form without a section name is one line per stream, such as "48000,2" for 2_48k.aac.
    EXPECT_EQ(probe.out, std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n")
        << c.name;
    const hosttest::TempDir tmp;
    const auto dec = hosttest::run("ffmpeg -v error -err_detect crccheck" + demux + "-i " +
                                   src(c.name) + " -f s16le " + tmp.file("pcm"));
    ASSERT_EQ(dec.rc, 0) << dec.out;
    // At this log level only errors are printed, so a checksum mismatch would show up as text here
    // even if the exit code were 0.
    EXPECT_EQ(dec.out, "") << c.name;
    const auto pcm = hosttest::read_file(tmp.file("pcm"));
    // The floor is one AAC frame of 16-bit samples, 1024 * 2 * 2 = 4096 bytes in stereo; an AC-3
    // frame holds 1536 samples per channel and so exceeds it. Without it an empty decode would
    // pass the silence loop below.
    EXPECT_GE(pcm.size(), 1024u * 2 * size_t(c.channels)) << c.name;
    for (uint8_t b : pcm) ASSERT_EQ(b, 0) << c.name << " is not digital silence";
  }
}

TEST(SilentClips, TheToolMakesTheClipsOfTheTree) {
  const hosttest::TempDir tmp;
  const auto r = hosttest::run(std::string(SILENT_CLIPS_TOOL) + " " + tmp.path);
  ASSERT_EQ(r.rc, 0) << r.out;
  // The comparison is byte for byte, so a change in encoder output means the clips in the tree
  // have to be regenerated with the tool.
  for (const Clip& c : kClips)
    EXPECT_EQ(hosttest::read_file(tmp.file(c.name)), hosttest::read_file(src(c.name))) << c.name;
}

TEST(SilentClips, LoadFromTheRomImageWithRefusalsAndMessages) {
  std::vector<romfs_pack::File> files;
  std::string err;
  ASSERT_TRUE(romfs_pack::collect(CARDV_ROMFS_SRC, false, &files, &err)) << err;
  std::vector<uint8_t> image;
  ASSERT_TRUE(romfs_pack::pack(files, &image, &err)) << err;
  Options o;
  o.before = [&](sim::NandChip& chip) {
    ASSERT_TRUE(sim::nand_factory(chip, {{}, image}, &err)) << err;
  };
  auto res = run(
      [&] {
        // A failed ASSERT inside this lambda leaves only the lambda; the check of the stop reason
        // after the run is still reached.
        ASSERT_EQ(fw_part_init(), 0);
        ASSERT_EQ(romfs_init(), 0);
        aud_silent_req_t req{};
        req.format = 0x20;
        req.rate = 48000;
        EXPECT_EQ(aud_load_silent_bs(&req), -1) << "no buffer yet";
        const std::string& log = board().log_tap();
        // Searching from this mark keeps earlier log text from satisfying the check.
        size_t mark = log.size();
        ASSERT_EQ(aud_alloc_silent_bs(), 0);
        // A repeated allocation still returns 0 and only logs that the buffer is already there.
        ASSERT_EQ(aud_alloc_silent_bs(), 0);
        EXPECT_NE(log.find("audio silent bs mem had been allocated", mark), std::string::npos);
        for (const Clip& c : kClips) {
          // The buffer pointer starts null for each clip, so finding silent_buf in it afterwards
          // shows that this call set it.
          req = aud_silent_req_t{nullptr, c.format, c.channel, c.rate};
          const auto want = hosttest::read_file(src(c.name));
          ASSERT_EQ(aud_load_silent_bs(&req), static_cast<int>(want.size())) << c.name;
          ASSERT_EQ(req.buf, aud_ctx()->silent_buf);
          EXPECT_EQ(std::memcmp(req.buf, want.data(), want.size()), 0) << c.name;
        }
        struct Bad {
          uint8_t format, channel;
          uint32_t rate;
          int result;
        };
        // Channel codes 0, 1 and 2 stand for mono, stereo and 5.1. Format 0x60 succeeds without a
        // clip in the table, returning 1024 for code 0 and twice that for code 1, while code 2 is
        // refused.
        const Bad bad[] = {{0x50, 0, 48000, -1},  // mono AC-3: no clip
                           {0x50, 2, 32000, -1},  // 5.1 AC-3: not in this image
                           {0x20, 2, 48000, -1},  // "null.aac"
                           {0x20, 1, 22050, -1},   {0x20, 3, 48000, -1},   {0x30, 1, 48000, -1},
                           {0x60, 0, 48000, 1024}, {0x60, 1, 44100, 2048}, {0x60, 2, 32000, -1}};
        for (const Bad& b : bad) {
          req = aud_silent_req_t{nullptr, b.format, b.channel, b.rate};
          EXPECT_EQ(aud_load_silent_bs(&req), b.result)
              << int(b.format) << " " << int(b.channel) << " " << b.rate;
        }
        EXPECT_STREQ(aud_silent_name(0x50, 32000, 1), "2_32k.ac3");
        // The muxers' padding frames: each AAC clip without its ADTS header.
        const aud_silent_frame_t* frames = nullptr;
        ASSERT_EQ(aud_silent_aac_frames(&frames), 6u);
        for (uint32_t i = 0; i < 6; ++i) {
          const Clip& c = kClips[i];
          EXPECT_EQ(frames[i].rate, c.rate) << c.name;
          EXPECT_EQ(frames[i].channels, uint32_t(c.channels)) << c.name;
          const auto want = hosttest::read_file(src(c.name));
          // An ADTS header without a checksum is 7 bytes long, so the frame is the file minus 7
          // bytes and its data starts at offset 7.
          ASSERT_EQ(frames[i].size + 7, want.size()) << c.name;
          EXPECT_EQ(std::memcmp(frames[i].data, want.data() + 7, frames[i].size), 0) << c.name;
        }
        mark = log.size();
        aud_free_silent_bs();
        // The second release finds nothing held and must only log that, leaving the flag and
        // pointer cleared.
        aud_free_silent_bs();
        EXPECT_NE(log.find("audio silent bs mem had been released", mark), std::string::npos);
        EXPECT_EQ(aud_ctx()->silent_on, 0);
        EXPECT_EQ(aud_ctx()->silent_buf, nullptr);
      },
      o);
  EXPECT_EQ(res.stop, sim::Stop::PowerOff) << res.console;
}

}  // namespace
