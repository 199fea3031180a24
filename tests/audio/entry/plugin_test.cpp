// The codec plug-in tables on the board: the PCM cells, the frame and unit tables of every
// column, the refusals, the record binding, the AAC profiles, and the rate table with the clocks
// it programs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aud_test.h"
#include "audio/aac_enc_entry.h"
#include "audio/ac3_dec_entry.h"
#include "audio/adpcm_dec.h"
#include "audio/aud_codec.h"
#include "audio/aud_settings.h"
#include "audio/preprocess.h"
#include "host.h"
#include "kernel.h"

namespace {

using drv::B;

// The tests fill a shared block of decoder or encoder registers, call a cell of the plug-in table
// chosen by operation and format, and read the results back from the same block. The format's
// upper four bits select the column. The blocks, codec records and AAC profiles are global, so
// each test clears or sets what it relies on. The clock tests start the simulated system first and
// then change rates in sequence. The last part feeds valid and damaged ffmpeg streams through the
// same cells and checks guard words after every call.
void up() {
  input::system_up();
  aud_adda_lock_create();
}

// The cell is called without a check, so the row and the column have to hold a codec. A format is
// not an index itself: 0x20 and 0x22 lead to the same column.
void run_dec(uint8_t row, uint8_t format) {
  aud_dec_plugin_table[row][aud_format_column(format)]();
}
void run_enc(uint8_t row, uint8_t format) {
  aud_enc_plugin_table[row][aud_format_column(format)]();
}

// `want_start` lists only the halves that come from the input, and everything after them up to the
// end of the frame has to be silence.
struct PcmCase {
  const char* name;
  uint8_t format, channels;
  std::vector<uint8_t> in;
  std::vector<uint16_t> want_start;  // the first output halves (left, right, ...)
  uint32_t consumed;
  uint8_t produced;
};

TEST(PluginCells, PcmDecodeWidensPadsSwapsAndReportsAnEmptyChunk) {
  drv::run([] {
    const PcmCase cases[] = {
        {"mono", 0x00, 1, {0x34, 0x12, 0x78, 0x56}, {0x1234, 0x1234, 0x5678, 0x5678}, 4, 1},
        {"stereo", 0x00, 2, {1, 0, 2, 0, 3, 0, 4, 0}, {1, 2, 3, 4}, 8, 1},
        {"big-endian", 0x70, 2, {0x12, 0x34, 0x56, 0x78}, {0x1234, 0x5678}, 4, 1},
        {"empty", 0x00, 2, {}, {}, 0, 0},
    };
    for (const PcmCase& c : cases) {
      adec_regs_t& r = *aud_adec_regs();
      // Room for the largest frame used here, 1024 stereo samples, plus guard halves whose value
      // neither the input nor the padding produces.
      std::vector<uint16_t> frame(2 * 1024 + 8, 0xBEEF);
      r = adec_regs_t{};
      r.format = c.format;
      r.channels = c.channels;
      r.samples_per_frame = aud_dec_frame_row(c.format).samples;
      r.frame = reinterpret_cast<int16_t*>(frame.data());
      // Four bytes for each sample: two channels of 16 bits.
      r.frame_bytes = r.samples_per_frame * 4;
      r.in_ptr = c.in.data();
      r.in_left = static_cast<uint32_t>(c.in.size());
      // The log runs on across cases, so counting starts at this mark to catch only the messages
      // of this one decode.
      const size_t mark = drv::log_mark();
      run_dec(ADEC_DECODE, c.format);
      EXPECT_EQ(r.consumed, c.consumed) << c.name;
      EXPECT_EQ(r.produced, c.produced) << c.name;
      // A short or even empty chunk still fills the whole frame, because the remainder is padded.
      // `produced` and `consumed` are what tell an empty chunk apart.
      EXPECT_EQ(r.filled, r.samples_per_frame) << c.name;
      EXPECT_EQ(drv::count(drv::log_since(mark), "pcmdec inter_buf empty"), c.produced ? 0u : 1u)
          << c.name;
      for (size_t i = 0; i < c.want_start.size(); ++i)
        EXPECT_EQ(frame[i], c.want_start[i]) << c.name << i;
      // The rest of the frame is silence, and nothing after it is touched.
      for (size_t i = c.want_start.size(); i < 2 * r.samples_per_frame; ++i)
        ASSERT_EQ(frame[i], 0) << c.name << i;
      EXPECT_EQ(frame[2 * r.samples_per_frame], 0xBEEF) << c.name;
    }
  });
}

TEST(PluginCells, PcmEncodePacksAndRoundTripsBitExact) {
  drv::run([] {
    std::vector<int16_t> pcm(2 * 1024);
    // The step of 977 wraps through the 16-bit range, so both bytes of the samples vary and
    // swapped or lost bytes are noticed. The first two values are -30000 and -29023.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 977 - 30000);
    struct Case {
      uint8_t format, channels;
      uint32_t bytes;
    };
    for (const Case c :
         {Case{0x00, 2, 4096}, Case{0x00, 1, 2048}, Case{0x70, 2, 4096}, Case{0x70, 1, 4096}}) {
      aenc_regs_t& e = *aud_aenc_regs();
      std::vector<uint8_t> out(4096 + 16, 0xEE);
      e = aenc_regs_t{};
      e.format = c.format;
      e.channels = c.channels;
      e.samples_per_frame = 1024;
      e.in_ptr = reinterpret_cast<const uint8_t*>(pcm.data());
      e.out_ptr = out.data();
      run_enc(AENC_ENCODE, c.format);
      EXPECT_EQ(e.bytes_out, c.bytes);
      // The input is always stereo, so the pointer moves by 1024 * 4 bytes even when one channel
      // is written.
      EXPECT_EQ(e.in_ptr, reinterpret_cast<const uint8_t*>(pcm.data()) + 4096);
      EXPECT_EQ(out[c.bytes], 0xEE);
      // For one channel this column still writes both slots, the sample with its high byte first
      // and then a zero slot. That is why it gives 4096 bytes where column 0 gives 2048, and it is
      // checked by bytes here instead of by the round trip.
      if (c.format == 0x70 && c.channels == 1) {
        EXPECT_EQ(out[0], static_cast<uint8_t>(pcm[0] >> 8));
        EXPECT_EQ(out[1], static_cast<uint8_t>(pcm[0]));
        EXPECT_EQ(out[2] | out[3], 0);
        continue;
      }
      // And back through the decode cell of the same column: the same samples.
      adec_regs_t& d = *aud_adec_regs();
      std::vector<int16_t> frame(2 * 1024);
      d = adec_regs_t{};
      d.format = c.format;
      d.channels = c.channels;
      d.samples_per_frame = 1024;
      d.frame = frame.data();
      d.frame_bytes = 4096;
      d.in_ptr = out.data();
      d.in_left = e.bytes_out;
      run_dec(ADEC_DECODE, c.format);
      EXPECT_EQ(d.consumed, e.bytes_out);
      for (size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(frame[2 * i], pcm[2 * i]) << i;
        // One-channel encoding keeps the left samples and decoding copies them to both sides, so
        // the right output has to equal the left input.
        ASSERT_EQ(frame[2 * i + 1], c.channels == 2 ? pcm[2 * i + 1] : pcm[2 * i]) << i;
      }
    }
  });
}

TEST(PluginTables, FrameAndUnitTablesOfEveryColumn) {
  // d48, d44 and d32 are frame durations in 90 kHz ticks: 1024 samples at 48000 Hz give 1920, and
  // at 44100 Hz 2089.8, rounded to 2090. In columns 1 and 2 they correspond to 2048 and 1024
  // samples and not to dec_samples, so a duration cannot be worked out from that field.
  struct Row {
    uint16_t dec_samples, dec_unit, d48, d44, d32, enc_samples, enc_unit;
  };
  const Row rows[8] = {
      {1024, 4096, 1920, 2090, 2880, 1024, 4096}, {1536, 3072, 3840, 4180, 5760, 1536, 3072},
      {2048, 2048, 1920, 2090, 2880, 1024, 1536}, {1152, 2048, 2160, 2351, 3240, 1152, 2048},
      {2048, 1024, 3840, 4180, 5760, 2048, 2048}, {1536, 2560, 2880, 3135, 4320, 1536, 1536},
      {2041, 2048, 3827, 4165, 5740, 2041, 2048}, {240, 960, 450, 490, 675, 240, 960}};
  for (unsigned col = 0; col < 16; ++col) {
    const uint8_t f = static_cast<uint8_t>(col << 4);
    // Columns 8 to 15 are expected to answer with the values of column 0.
    const Row& w = rows[col < 8 ? col : 0];
    const aud_frame_row_t& d = aud_dec_frame_row(f);
    EXPECT_EQ(d.samples, w.dec_samples) << col;
    EXPECT_EQ(aud_dec_bits_unit(f, 0), w.dec_unit) << col;
    EXPECT_EQ(aud_dec_bits_unit(f, 1), 4096u) << col;
    EXPECT_EQ(aud_dec_frame_duration(f, 0, 1), w.d48) << col;
    // The last argument multiplies the duration. At half of 44100 Hz a column 0 frame lasts 2 *
    // 2090 = 4180 ticks.
    EXPECT_EQ(aud_dec_frame_duration(f, 1, 2), 2u * w.d44) << col;
    EXPECT_EQ(aud_dec_frame_duration(f, 2, 4), 4u * w.d32) << col;
    EXPECT_EQ(aud_get_enc_frame_samples(f), w.enc_samples) << col;
    // Column 5 is left out because its unit depends on the rate and bit rate, as the checks after
    // the loop show.
    if (col != 5) {
      EXPECT_EQ(aud_enc_bits_unit_rate(f, 48000, 192000), w.enc_unit) << col;
    }
  }
  // AC-3: the unit is the largest frame of the rate and bit rate; an unknown bit rate has none.
  EXPECT_EQ(aud_enc_bits_unit_rate(0x50, 48000, 448000), 1792u);
  EXPECT_EQ(aud_enc_bits_unit_rate(0x50, 32000, 448000), 2688u);
  EXPECT_EQ(aud_enc_bits_unit_rate(0x50, 48000, 40000), 0u);
}

TEST(PluginTables, ColumnsWithoutACodecAreRefusedWithTheirMessages) {
  drv::run([] {
    for (unsigned col = 0; col < 16; ++col) {
      const uint8_t f = static_cast<uint8_t>(col << 4);
      // The two lists differ in column 3, which can be decoded but not encoded.
      const bool dec = col == 0 || col == 2 || col == 3 || col == 5 || col == 6 || col == 7;
      const bool enc = col == 0 || col == 2 || col == 5 || col == 6 || col == 7;
      size_t mark = drv::log_mark();
      EXPECT_EQ(aud_dec_format_supported(f), dec ? 1 : 0) << col;
      EXPECT_EQ(drv::count(drv::log_since(mark), "Unsupport Audio Decoder Type"), dec ? 0u : 1u)
          << col;
      mark = drv::log_mark();
      EXPECT_EQ(aud_enc_format_supported(f), enc ? 1 : 0) << col;
      EXPECT_EQ(drv::count(drv::log_since(mark), "Unsupport Audio Encoder Type"), enc ? 0u : 1u)
          << col;
      // This check answers -1 for a refusal and does not follow the two lists above: column 7 is
      // refused although it has both codecs, and column 3 passes with a decoder alone.
      EXPECT_EQ(aud_format_unsupported(f), col >= 8 || col == 1 || col == 4 || col == 7 ? -1 : 0)
          << col;
    }
    EXPECT_EQ(aud_format_unsupported(0x11), -1);
    EXPECT_EQ(aud_format_unsupported(0x21), 0);
    EXPECT_EQ(aud_enc_format_supported(0x23), 0) << "AAC profiles 0 to 2 only";
    // Binding: decoders 0-6 and encoders 0, 1, 2, 5, 6; others refused with the message.
    aud_bind_codec_records();
    EXPECT_NE(aud_dec_cfg(2), nullptr);
    // A column without a decoder stays null after binding, so users of aud_dec_cfg have to be
    // ready for that.
    EXPECT_EQ(aud_dec_cfg(1), nullptr);
    EXPECT_EQ(aud_dec_cfg(4), nullptr);
    EXPECT_EQ(aud_dec_cfg(6), &adpcmdec_config);
    EXPECT_EQ(aud_enc_cfg(2), &aacenc_cfg);
    const size_t mark = drv::log_mark();
    // 8 lies past the decoders that can be bound, while 3 and 4 are encoder columns that have no
    // codec. Each refusal logs one message and leaves the record unbound.
    aud_register_dec_cfg(8);
    aud_register_enc_cfg(3);
    aud_register_enc_cfg(4);
    const std::string log = drv::log_since(mark);
    EXPECT_EQ(drv::count(log, "Unsupport Audio Decoder Type"), 1u);
    EXPECT_EQ(drv::count(log, "Unsupport Audio Encoder Type"), 2u);
    EXPECT_EQ(aud_enc_cfg(3), nullptr);
  });
}

TEST(PluginTables, AacProfileZeroIsRewrittenForLowRatesAndTheFilter) {
  drv::run([] {
    // Static because the context keeps the pointer after the lambda returns, and because the
    // lambda captures nothing.
    alignas(8) static uint8_t work[kCodecSharedWorkBytes];
    aud_ctx()->codec_work = work;
    aud_ctx()->codec_work_on = 1;
    // Profiles are global and other tests may have changed them, so switching the filter setting
    // off first puts profile 0 back to 128000.
    aud_aac_profile_fir(false);
    EXPECT_EQ(aud_aac_profile(0)->bit_rate, 128000u);
    aenc_regs_t& e = *aud_aenc_regs();
    e = aenc_regs_t{};
    e.format = 0x20;
    // At this low rate set-up rewrites profile 0 to 64000 bit/s. The halving for one channel goes
    // only into the encoder's record, so the profile shows 64000 afterwards and the record 32000.
    e.rate = 8000;
    e.channels = 1;
    e.format_index = 1;
    e.samples_per_frame = aud_enc_frame_length(0x20);
    run_enc(AENC_SETUP, 0x20);
    EXPECT_EQ(aacenc_cfg.bit_rate, 32000u) << "64000 halved for one channel";
    EXPECT_EQ(aacenc_cfg.quality, 2u);
    EXPECT_EQ(aacenc_cfg.transport, 't');
    EXPECT_EQ(aacenc_cfg.work, work);
    // The profile keeps its new values for later starts.
    EXPECT_EQ(aud_aac_profile(0)->bit_rate, 64000u);
    // The filter sets profile 0 to its own values whatever was there before, and switching it off
    // brings back 128000 and quality 1, not the 64000 left by the low-rate start.
    aud_ain_fir_on();
    EXPECT_EQ(aud_aac_profile(0)->bit_rate, 32000u);
    EXPECT_EQ(aud_aac_profile(0)->quality, 2u);
    EXPECT_NE(aud_preproc.enable & AUD_PP_FIR, 0u);
    aud_ain_fir_off();
    EXPECT_EQ(aud_aac_profile(0)->bit_rate, 128000u);
    EXPECT_EQ(aud_aac_profile(0)->quality, 1u);
    EXPECT_EQ(aud_preproc.enable & AUD_PP_FIR, 0u);
    // Profile 2 (parametric stereo) with one channel: the set-up fails.
    e.format = 0x22;
    // The rate goes back to 48000 so that the single channel is the only reason left for a
    // refusal.
    e.rate = 48000;
    run_enc(AENC_SETUP, 0x22);
    EXPECT_NE(e.error, 0);
    // Init after a failed set-up has to report an error too, so that a caller who checks only
    // after init still sees it.
    run_enc(AENC_INIT, 0x22);
    EXPECT_NE(e.error, 0);
  });
}

TEST(PluginTables, AdpcmBlocksAreTakenOnlyWhenTheyFitTheUnit) {
  drv::run([] {
    // Each channel has a 4-byte header that also holds its first sample, and the other samples
    // take 4 bits each. Two channels of 2041 samples need 8 + 2040 = 2048 bytes, and one channel
    // of 4089 needs 4 + 2044, the same size.
    EXPECT_EQ(aud_adpcm_block_bytes(2041, 2), 2048u);
    EXPECT_EQ(aud_adpcm_max_samples(2), 2041u);
    EXPECT_EQ(aud_adpcm_max_samples(1), 4089u);
    struct Case {
      uint32_t samples;
      uint8_t channels;
      bool ok;
    };
    // 2041 and 4089 are the largest counts that fit and 2042 is one too many. The count 0xFFFFFFFF
    // makes sure that a size calculation cannot wrap round to a small number and be accepted.
    for (const Case c : {Case{2041, 2, true}, Case{2042, 2, false}, Case{0, 2, false},
                         Case{4089, 1, true}, Case{0xFFFFFFFF, 1, false}}) {
      adec_regs_t& d = *aud_adec_regs();
      d = adec_regs_t{};
      d.format = 0x60;
      d.channels = c.channels;
      d.samples_per_frame = c.samples;
      run_dec(ADEC_SETUP, 0x60);
      EXPECT_EQ(d.error == 0, c.ok) << c.samples;
      aenc_regs_t& e = *aud_aenc_regs();
      e = aenc_regs_t{};
      e.channels = c.channels;
      e.samples_per_frame = c.samples;
      run_enc(AENC_SETUP, 0x60);
      EXPECT_EQ(e.error == 0, c.ok) << c.samples;
    }
    // A chunk shorter than one block is not decoded.
    adec_regs_t& d = *aud_adec_regs();
    d = adec_regs_t{};
    d.channels = 2;
    d.samples_per_frame = 2041;
    run_dec(ADEC_SETUP, 0x60);
    std::vector<uint8_t> in(100);
    std::vector<int16_t> frame(2 * 2041, 7);
    d.in_ptr = in.data();
    d.in_left = 100;
    d.frame = frame.data();
    d.frame_bytes = 2041 * 4;
    run_dec(ADEC_DECODE, 0x60);
    // 100 bytes are less than the 2048-byte block. Nothing is produced and the frame keeps its old
    // contents, unlike in the PCM cells, which pad with silence.
    EXPECT_EQ(d.produced, 0);
    EXPECT_EQ(frame[0], 7);
  });
}

// ---- rates ----

TEST(Rates, TheNineRatesAndOneOutside) {
  drv::run([] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    struct Case {
      uint32_t rate;
      uint8_t family, code, ratio;
      bool known;
    };
    // The family stands for the base rate, 0 for 48000, 1 for 44100 and 2 for 32000, and the ratio
    // is what the base is divided by: 11025 is 44100 / 4. Refused rates fall back to family 0 and
    // code 0. Their ratio is 48000 / rate rounded down, 5 for 9000 Hz, and 1 for 0 and 96000.
    const Case cases[] = {{48000, 0, 0, 1, true}, {44100, 1, 1, 1, true}, {32000, 2, 2, 1, true},
                          {24000, 0, 3, 2, true}, {22050, 1, 4, 2, true}, {16000, 2, 5, 2, true},
                          {12000, 0, 6, 4, true}, {11025, 1, 7, 4, true}, {8000, 2, 8, 4, true},
                          {9000, 0, 0, 5, false}, {0, 0, 0, 1, false},    {96000, 0, 0, 1, false}};
    for (const Case& c : cases) {
      const size_t mark = drv::log_mark();
      EXPECT_EQ(aud_clock_set_rate(c.rate), c.known ? 0 : -1) << c.rate;
      const aud_rate_rec_t& r = *i2s_config()->rate_rec;
      EXPECT_EQ(r.family, c.family) << c.rate;
      EXPECT_EQ(r.rate_code, c.code) << c.rate;
      EXPECT_EQ(aud_ctx()->rate_ratio, c.ratio) << c.rate;
      EXPECT_EQ(drv::count(drv::log_since(mark), "Error !! Not Support this Sampling Rate !!"),
                c.known ? 0u : 1u)
          << c.rate;
    }
  });
}

TEST(Rates, PlaybackAt44kHzReprogramsThePllAndTheI2sRunsAtIt) {
  drv::run([] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    // Playback starts at 48000 Hz so that the following call really has to change the clocks.
    ASSERT_EQ(aud_set_sample_freq(48000, 1), 0);
    EXPECT_NEAR(B().i2s.frame_hz(), 48000, 5);
    ASSERT_EQ(aud_set_sample_freq(44100, 1), 0);
    EXPECT_EQ(aud_get_i2s_rate(), 44100u);
    EXPECT_EQ(aud_adec()->rate, 44100u);
    EXPECT_EQ(aud_aout()->rate, 44100u);
    // The output runs at the stream's own rate, so no conversion is needed.
    EXPECT_FALSE(aud_out_converts());
    EXPECT_EQ(i2s_config()->rate_rec->family, 1);
    EXPECT_EQ(i2s_config()->rate_rec->rate_code, 1);
    EXPECT_EQ(aud_ctx()->rate_ratio, 1);
    // The PLL supplies 256 clocks per sample: 256 * 44100 is 11289600 Hz. The line after it checks
    // the frame rate that results at the simulated I2S port.
    EXPECT_EQ(get_audio_pll_freq(), 256u * 44100);
    EXPECT_NEAR(B().i2s.frame_hz(), 44100, 5);
  });
}

TEST(Settings, PllModeSlotModesAndTheSpdifReceiverThatNeverLocks) {
  drv::run([] {
    up();
    ASSERT_EQ(aud_clock_codec_defaults(), 0);
    size_t mark = drv::log_mark();
    // An unsupported mode falls back to mode 0 and says so in the log, instead of keeping the
    // earlier mode.
    aud_pll_set_mode(5);
    EXPECT_EQ(aud_ctx()->clk_mode, 0);
    EXPECT_EQ(
        drv::count(drv::log_since(mark), "Audio PLL: Unsupported PLL Mode, use 27MHz Crystal"), 1u);
    struct Slot {
      uint8_t mode, frame, i2s_mode, extra, polarity;
    };
    for (const Slot s : {Slot{0, 0x20, 4, 0, 0}, Slot{2, 0x40, 4, 3, 1}, Slot{4, 0x40, 0, 3, 1}}) {
      aud_set_i2s_slot_mode(s.mode);
      const i2s_config_t& c = *i2s_config();
      EXPECT_EQ(c.frame, s.frame);
      EXPECT_EQ(c.mode, s.i2s_mode);
      EXPECT_EQ(c.word_size, s.extra);
      EXPECT_EQ(c.polarity, s.polarity);
    }
    // An unknown slot mode changes nothing, so the frame value of mode 4, set last in the loop, is
    // still there.
    aud_set_i2s_slot_mode(9);
    EXPECT_EQ(i2s_config()->frame, 0x40) << "unchanged";
    // This board's receiver flags read 0: 16 waits of max(arg >> 4, 10) ms, then "nothing".
    SYSTIM before{}, after{};
    get_tim(&before);
    EXPECT_EQ(aud_spdif_rx_status(64), 2);
    get_tim(&after);
    // 64 >> 4 is 4, so the minimum wait of 10 ms applies, and 16 waits take at least 160 ms. Only
    // the lower bound is checked, since the waits may last longer.
    EXPECT_GE(after.ltime - before.ltime, 160u);
    aud_ain_meter_on();
    EXPECT_NE(aud_preproc.enable & AUD_PP_METER, 0u);
    aud_ain_meter_off();
    EXPECT_EQ(aud_preproc.enable & AUD_PP_METER, 0u);
  });
}

}  // namespace

// ---- hostile chunks ----

namespace fuzz {

// Stream bytes made by ffmpeg from a tone.
std::vector<uint8_t> ffmpeg_stream(const std::string& codec, const std::string& ext) {
  // Kept for the whole process. The file name depends only on the extension, so a later call with
  // the same one overwrites the file.
  static const hosttest::TempDir dir;
  const std::string path = dir / ("s." + ext);
  const auto r = hosttest::run(
      "ffmpeg -y -v error -f lavfi -i sine=frequency=700:sample_rate=48000:duration=0.5 "
      "-ac 2 -c:a " +
      codec + " " + path);
  EXPECT_EQ(r.rc, 0) << r.out;
  return hosttest::read_file(path);
}

// A fixed-seed mutant: flipped bytes, now and then a cut.
std::vector<uint8_t> mutant(const std::vector<uint8_t>& s, uint32_t seed) {
  // The multiplication spreads neighbouring seeds far apart. The generator would stay at zero if
  // it started there, which does not happen for the seeds 1 to 24 used here. Equal seeds give
  // equal mutants, so a failure can be repeated.
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<uint8_t> m(s);
  // About one flip in 200 bytes and at least one: 8000 bytes get 41. The stream must not be empty,
  // because its size is used as a divisor below. The cut, made for every fourth seed, removes less
  // than half.
  const size_t flips = 1 + m.size() / 200;
  for (size_t i = 0; i < flips; ++i)
    m[next() % m.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
  // A cut shortens by erasing: a shrinking resize() looks like growth to GCC's -O1 bounds check.
  if (seed % 4 == 3)
    m.erase(m.end() - static_cast<std::ptrdiff_t>(next() % (m.size() / 2)), m.end());
  return m;
}

// Both fields count decode calls, and a call that reports an error and still produces a frame
// counts in both.
struct Outcome {
  uint32_t frames = 0, errors = 0;
};

// Runs a stream through the decode cells of `format` in chunks of the exact size of what is
// left (heap blocks, so that a sanitizer sees any read past them), into frames with guard words
// after them.
Outcome decode(uint8_t format, const std::vector<uint8_t>& s) {
  adec_regs_t& r = *aud_adec_regs();
  r = adec_regs_t{};
  r.format = format;
  r.channels = 2;
  r.out_channels = 2;
  r.stream_type = 2;  // ADTS
  r.rate = 48000;
  r.samples_per_frame = aud_dec_frame_row(format).samples;
  r.frame_bytes = r.samples_per_frame * 4;
  run_dec(ADEC_SETUP, format);
  run_dec(ADEC_INIT, format);
  Outcome o;
  // One 32-bit word holds a left and right pair, so the frame ends at word samples_per_frame and
  // the 64 words after it are guards.
  std::vector<uint32_t> frame(r.samples_per_frame + 64, 0xA5A5A5A5);
  size_t at = 0;
  // The limit on calls ends the loop even if a damaged stream is consumed only a few bytes at a
  // time.
  for (int calls = 0; at < s.size() && calls < 4000; ++calls) {
    std::vector<uint8_t> chunk(s.begin() + static_cast<long>(at), s.end());
    r.in_ptr = chunk.data();
    r.in_left = static_cast<uint32_t>(chunk.size());
    r.frame = reinterpret_cast<int16_t*>(frame.data());
    // Cleared before each call so that a cell which returns early cannot leave the previous call's
    // values to be counted again.
    r.produced = 0;
    r.consumed = 0;
    run_dec(ADEC_DECODE, format);
    for (size_t i = r.samples_per_frame; i < frame.size(); ++i)
      EXPECT_EQ(frame[i], 0xA5A5A5A5u) << "written past the frame at word " << i;
    if (r.error) ++o.errors;
    if (r.produced) ++o.frames;
    // Plays the part of the consumer: a full frame is released so that the next call starts a new
    // one, while a partly filled frame is kept and continued with the next chunk.
    if (r.filled >= r.samples_per_frame) {
      r.filled = 0;
      r.partial = 0;
    }
    EXPECT_LE(r.consumed, r.in_left);
    // A call may produce output without taking input, so the loop ends only when it did neither.
    if (r.consumed == 0 && !r.produced) break;
    at += r.consumed;
  }
  return o;
}

}  // namespace fuzz

TEST(HostileChunks, MutantsOfFfmpegStreamsEndInFramesOrReportedErrors) {
  alignas(8) static uint8_t work[kCodecSharedWorkBytes];
  const struct {
    uint8_t format;
    const char* codec;
    const char* ext;
  } streams[] = {{0x20, "aac", "aac"}, {0x50, "ac3", "ac3"}, {0x30, "mp2", "mp2"}};
  for (const auto& st : streams) {
    const auto clean = fuzz::ffmpeg_stream(st.codec, st.ext);
    // Also guarantees that the mutants have enough bytes to flip and cut.
    ASSERT_GT(clean.size(), 1000u) << st.codec;
    drv::run(
        [&] {
          aud_ctx()->codec_work = work;
          aud_ctx()->codec_work_on = 1;
          // The decode helper fills only the register block, so the options that live in the AC-3
          // decoder's record have to be set here before its set-up runs.
          if (st.format == 0x50) {
            ac3dec_cfg = ac3dec_config{};
            ac3dec_cfg.out_channels = 2;
            ac3dec_cfg.output_mode = 2;
            ac3dec_cfg.karaoke_row = 4;
            ac3dec_cfg.byte_order = 1;
            ac3dec_cfg.pcm_scale = 0x7FFFFFFF;
          }
          const fuzz::Outcome o = fuzz::decode(st.format, clean);
          // Half a second is 24000 samples, which is 15 whole AC-3 frames of 1536 or 20 MP2 frames
          // of 1152, so ten leaves room for losses at the start and end.
          EXPECT_GE(o.frames, 10u) << st.codec << " unmutated";
          uint32_t frames = 0;
          for (uint32_t seed = 1; seed <= 24; ++seed)
            frames += fuzz::decode(st.format, fuzz::mutant(clean, seed)).frames;
          // Some damaged streams still have to yield frames. Otherwise a decoder that gave up on
          // any damage would pass, since the checks inside the helper only look for overruns.
          EXPECT_GT(frames, 0u) << st.codec;
        },
        600 * sim::NS_PER_S);
  }
}
