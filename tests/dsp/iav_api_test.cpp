// The DSP operation API on the command bench: every operation across the operating modes and the
// encode, decode and capture states, read back by the DSP model's reader of the command area; the
// record checks, the holds, trick play, captures, the audio set-ups through the audio seam, and the
// statistics history.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_cmd.h"
#include "dsp/iavobj.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsptest.h"

namespace {

using Codes = std::vector<uint32_t>;

// The bench: ring 0 over a command area paced every millisecond by a cyclic handler that plays
// the VDSP interrupt and the DSP's reading of the area.
struct Bench {
  uint32_t area = 0;
  std::unique_ptr<dsptest::Pacer> pacer;
  ID cyc = 0;
  // Ids of the objects made by start(). Tests put them in the records' object fields, so each
  // operation gets a buffer that exists.
  uint32_t video = 0, jpeg = 0, dec_a = 0, dec_b = 0, jdec = 0, audio = 0, adec = 0;

  // Brings the system up, then the message memory, the command area with its ring, the command
  // buffers, the default configuration and the object pool, and only then starts the pacer and
  // makes the objects. It returns void because the ASSERT macros leave a function with a plain
  // return. The default pool of 16 MB holds about 2.4 MB of bench objects; a test with larger
  // buffers passes its own size.
  void start(uint32_t pool = 16u << 20) {
    systest::system_start();
    ASSERT_EQ(iav_msg_mem_init(), 0);
    area = dsptest::new_area();
    ASSERT_EQ(iav_cmd_ring_init(area), 0);
    ASSERT_EQ(iav_alloc_cmd_bufs(), 0);
    ASSERT_EQ(iav_default_cmd_init(dsptest::new_area(), 32), 0);
    ASSERT_EQ(iavobj_init(pool), 0);
    // With the building flag at 0 commands go to the ring, where the pacer sees them; with 1 they
    // would go to the default configuration.
    iav_default_cmd_building_set(0);
    iav_set_dsp_cmd_log(0);
    iav_set_idsp_cmd_log(0);
    pacer = std::make_unique<dsptest::Pacer>(area);
    // The cyclic handler keeps the raw pointer, so the Pacer must stay alive until the handler is
    // stopped.
    cyc = dsptest::start_pacer(pacer.get(), 1);
    video = iavobj_create(0x100000, 0x1000);
    jpeg = iavobj_create(0x80000, 0x400);
    dec_a = iavobj_create(0x40000, 0x400);
    dec_b = iavobj_create(0x40000, 0x400);
    jdec = iavobj_create(0x40000, 0x400);
    audio = iavobj_create(0x10000, 0x400);
    adec = iavobj_create(0x10000, 0x400);
    // A single zero id makes the whole product zero, so a non-zero product shows that all seven
    // creations succeeded.
    ASSERT_NE(video * jpeg * dec_a * dec_b * jdec * audio * adec, 0u);
  }
  // The handler is stopped and deleted before the Pacer it points to is destroyed; the other way
  // round, a tick could run on freed memory.
  void stop() {
    stp_cyc(cyc);
    del_cyc(cyc);
    pacer.reset();
  }
  // The last batch that carried commands.
  Codes last_batch() const {
    // The pacer ticks each millisecond whether or not anything was sent, so the newest batches are
    // usually empty and the search goes backwards past them. It must run before sent(), which
    // clears the batches.
    for (auto it = pacer->batches.rbegin(); it != pacer->batches.rend(); ++it)
      if (!it->empty()) return *it;
    return {};
  }
  // The codes the DSP read since the last call.
  Codes sent() {
    // The wait spans several ticks of the 1 ms handler, so commands just queued reach the batches
    // before they are collected. Clearing them afterwards makes the next call report only newer
    // codes.
    dly_tsk(3);
    Codes c = pacer->all();
    pacer->batches.clear();
    return c;
  }
};

// What the DSP reports, as the message copies hold it.
struct Ctx {
  const char* name;
  // The two states are written straight into the message copies, while play is the driver's own
  // playing state: 1 is playing and 2 is paused.
  uint8_t enc_state, dec_state, play;
};
// Two rows are there to tell close cases apart: "still-shown" is the only one in which a still
// picture capture is accepted, and "decoder-idle" is accepted by iav_h264_decode_stop(0) but
// refused by iav_h264_decode_stop(1).
constexpr Ctx CTXS[] = {
    {"idle", ENC_IDLE_STATE, DEC_IDLE_STATE, 0},
    {"encoding", ENC_BUSY_STATE, DEC_IDLE_STATE, 0},
    {"paused", ENC_PAUSE_STATE, DEC_IDLE_STATE, 0},
    {"playing", ENC_IDLE_STATE, DEC_H264DEC_STATE, 1},
    {"play-paused", ENC_IDLE_STATE, DEC_H264DEC_STATE, 2},
    {"still-shown", ENC_IDLE_STATE, DEC_JPEGSTILL_STATE, 2},
    {"decoder-idle", ENC_IDLE_STATE, DEC_H264DEC_IDLE_STATE, 1},
};
// 5 and 6 are accepted by many of the encode and decode operations respectively, but not by those
// that want exactly mode 0 or 1, so both must be in the list to tell the two kinds of check apart.
constexpr uint32_t MODES[] = {ENCODE_MODE, DECODE_MODE, UNKNOWN_MODE, 5, 6};

// Modes expected to count as encoding, and below as decoding. The table uses these instead of
// asking the driver, so the expectation stays independent of the code under test.
bool E(uint32_t m) { return m == 0 || m == 5; }
bool D(uint32_t m) { return m == 1 || m == 6; }

// Playing state as the decode operations leave it, reached through them in DECODE_MODE.
void set_play(Bench& b, uint8_t play) {
  // The decode operations are refused outside decoding modes, so the mode is switched for the
  // calls and put back at the end.
  const uint32_t mode = iav_get_dsp_op_mode();
  iav_set_dsp_op_mode(DECODE_MODE);
  // With play 0 nothing is called and the playing state stays as the earlier calls left it.
  if (play >= 1) {
    const iav_h264_decode_rec r{};
    dsp_h264_decode(&r);
  }
  // A pause is refused when already paused, so the decode above goes first and brings the state
  // back to playing; only then can the pause take it to 2.
  if (play == 2) set_video_trick_play(PLAYBACK_PAUSE);
  // Throws away the codes of this preparation, 0x5002 and 0x5008, so that they are not counted for
  // the operation under test.
  b.sent();
  iav_set_dsp_op_mode(mode);
}

void set_ctx(Bench& b, uint32_t mode, const Ctx& c) {
  // Goes first because it changes the operating mode on its way; the mode and message copies under
  // test are written after it.
  set_play(b, c.play);
  iav_set_dsp_op_mode(mode);
  iav_encode_msg_rw()->state = c.enc_state;
  iav_encode_msg_rw()->encode_op_mode = VIDEO_MODE;
  iav_encode_msg_rw()->capture_state = CAP_IDLE_STATE;
  iav_decode_msg_rw()->state = c.dec_state;
}

// One row of the table: how to call the operation, when it should be accepted and what the DSP
// should then read. A refused operation must send nothing at all.
struct Op {
  const char* name;
  std::function<int(Bench&)> call;
  std::function<bool(uint32_t mode, const Ctx&)> accepted;
  Codes codes;  // sent when accepted
  // Result expected on refusal. One row overrides it: still_processing_from_raw returns 0 even
  // when it sends nothing.
  int refused = -1;
};

TEST(IavApi, EveryOperationAcrossModesAndStates) {
  // Static because the test body is a lambda without captures, and cleared because a static would
  // carry old lines into a repeated run. Mismatches are gathered here and reported together after
  // the run.
  static std::vector<std::string> bad;
  bad.clear();
  dsptest::run(
      [] {
        Bench b;
        b.start();
        // Records kept by reference live as long as the test.
        static iav_video_preproc_rec pre{};
        pre.vin_frame_rate = 0x1e;
        static iav_capture_video_picture_rec cap_v{};
        static iav_capture_still_picture_rec cap_s{};
        cap_v.jpeg_obj = cap_s.jpeg_obj = b.jpeg;
        // The picture capture set-ups are taken only while decoding, and the captures later in the
        // table use the records they keep. Without them those rows would be refused for a missing
        // record and not for mode or state.
        iav_set_dsp_op_mode(DECODE_MODE);
        ASSERT_EQ(dsp_capture_video_picture_setup(&cap_v), 0);
        ASSERT_EQ(dsp_capture_still_picture_setup(&cap_s), 0);
        iav_set_dsp_op_mode(ENCODE_MODE);
        // The video_preprocessing row expects success in each mode, and that operation has nothing
        // to send until a record has been kept here.
        ASSERT_EQ(set_video_preproc(&pre), 0);
        b.sent();

        auto any = [](uint32_t, const Ctx&) { return true; };
        auto enc = [](uint32_t m, const Ctx&) { return E(m); };
        auto enc0 = [](uint32_t m, const Ctx&) { return m == 0; };
        auto dec = [](uint32_t m, const Ctx&) { return D(m); };
        auto dec1 = [](uint32_t m, const Ctx&) { return m == 1; };
        auto enc_idle_or_pause = [](uint32_t m, const Ctx& c) {
          return E(m) && (c.enc_state == ENC_IDLE_STATE || c.enc_state == ENC_PAUSE_STATE);
        };
        auto enc_busy = [](uint32_t m, const Ctx& c) { return E(m) && c.enc_state == ENC_BUSY_STATE; };
        // For operations expected to be refused in all contexts. start_interval_capture is among
        // them here because no row starts an encode with interval_select set, as
        // HoldsAndIntervalCapture does before its capture is accepted.
        auto never = [](uint32_t, const Ctx&) { return false; };

        // Rows hold the name, the call, the acceptance rule and the codes, with an optional
        // refusal result. Empty codes with a rule that can accept mean a set-up that only keeps
        // its record, such as raw_encode_obj_setup. Records passed by the calls are locals of the
        // lambdas unless the driver keeps a pointer to them, as with pre, cap_v and cap_s.
        const std::vector<Op> ops = {
            {"jpeg_encode_setup", [](Bench& k) { iav_jpeg_encode_setup_rec r{}; r.bits_obj = k.jpeg; return dsp_jpeg_encode_setup(&r, 0); }, enc, {0x1003}},
            {"jpeg_encode_setup_nofifo", [](Bench& k) { iav_jpeg_encode_setup_rec r{}; r.bits_obj = k.jpeg; return dsp_jpeg_encode_setup_nofifo(&r); }, any, {0x1003}},
            {"raw_encode_obj_setup", [](Bench& k) { const uint32_t r[1] = {k.jpeg}; return dsp_raw_encode_obj_setup(r); }, enc, {}},
            {"still_capture", [](Bench& k) { iav_still_capture_rec r{}; r.jpeg_obj = k.jpeg; return dsp_still_capture(&r, 0); }, enc_idle_or_pause, {0x4001}},
            {"mjpeg_capture", [](Bench&) { const iav_mjpeg_capture_rec r{}; return dsp_mjpeg_capture(&r); }, enc_idle_or_pause, {0x4006}},
            {"mjpeg_with_h264_capture", [](Bench&) { const uint32_t r[4] = {1}; return dsp_mjpeg_with_h264_capture(r); }, enc_busy, {0x4008}},
            {"jpeg_with_h264_capture", [](Bench&) { const uint32_t r[4] = {1}; return dsp_jpeg_with_h264_capture(r); },
             [](uint32_t m, const Ctx& c) { return m == 0 && c.enc_state == ENC_BUSY_STATE; }, {0x400a}},
            {"still_processing_from_memory", [](Bench& k) { iav_still_processing_rec r{}; r.jpeg_obj = k.jpeg; return dsp_still_processing_from_memory(&r); }, enc_idle_or_pause, {0x4002}},
            {"still_processing_from_raw", [](Bench& k) { iav_still_capture_rec r{}; r.vidcap_w = 64; r.vidcap_h = 32; r.jpeg_obj = k.jpeg; return dsp_still_processing_from_raw(&r); }, enc_idle_or_pause, {0x4002}, 0},
            {"jpeg_stop", [](Bench&) { return dsp_jpeg_stop(); }, enc, {0x4005}},
            {"h264_encode_stop", [](Bench&) { return dsp_h264_encode_stop(); }, enc, {0x3007}},
            {"set_sensor_repeat_frame", [](Bench&) { const uint32_t r[1] = {2}; return dsp_set_sensor_repeat_frame(r); }, enc, {0x200f}},
            {"enable_second_stream", [](Bench&) { const iav_second_stream_rec r{}; return dsp_enable_second_stream(&r); }, enc, {0x2125}},
            {"video_preprocessing", [](Bench&) { return dsp_video_preprocessing(); }, any, {0x3001}},
            {"set_video_preproc", [](Bench&) { return set_video_preproc(&pre); }, enc, {0x3001}},
            {"setup_video_encode", [](Bench& k) { iav_encode_setup_rec r{}; r.bits_obj = k.video; return iav_setup_video_encode(&r, 1); }, enc, {0x1002}},
            {"video_fin_fout_setup", [](Bench&) { const iav_fin_fout_rec r{}; return dsp_video_fin_fout_setup(&r); }, enc, {0x200b}},
            {"video_fin_fout", [](Bench&) { return dsp_video_fin_fout(1); }, enc, {0x4007}},
            {"start_video_encode", [](Bench&) { const iav_encode_start_rec r{}; return dsp_start_video_encode(&r, 1); },
             [](uint32_t m, const Ctx& c) { return E(m) && c.enc_state == ENC_IDLE_STATE; }, {0x3004}},
            {"stop_video_encode", [](Bench&) { const iav_encode_stop_rec r{0, 0, 0}; return dsp_stop_video_encode(&r, 1); },
             [](uint32_t m, const Ctx& c) { return E(m) && (c.enc_state == ENC_BUSY_STATE || c.enc_state == ENC_PAUSE_STATE); }, {0x3007}},
            {"adjust_frame_rate", [](Bench&) { const iav_adjust_frame_rate_rec r{}; return dsp_adjust_frame_rate(&r); }, enc0, {0x3008}},
            {"real_time_param_setup", [](Bench&) { const iav_encode_real_time_rec r{}; return dsp_h264_encode_real_time_param_setup(&r); }, enc0, {0x3012}},
            {"hd_echo_setup", [](Bench&) { const uint8_t r[1] = {1}; return dsp_hd_echo_setup(r); }, enc0, {0x100a}},
            {"mctf_strength", [](Bench&) { const iav_mctf_rec r{}; return dsp_mctf_strength_parameters_setup(&r); }, enc0, {0x200d}},
            {"rate_control_setup", [](Bench&) { return dsp_rate_control_setup(2); }, enc0, {0xff09}},
            {"set_rate_control", [](Bench&) { return dsp_set_rate_control(300); }, enc0, {0xff0a}},
            {"frame_skip", [](Bench&) { const iav_frame_skip_rec r{}; return dsp_frame_skip(&r); }, enc0, {0x4018}},
            {"switch_vout_in_encoding", [](Bench&) { return dsp_switch_vout_in_encoding(1); },
             [](uint32_t m, const Ctx&) { return m == 0 || m == 3; }, {0xff07}},
            {"start_interval_capture", [](Bench&) { return start_interval_capture(1); }, never, {}},
            {"osd_insert", [](Bench&) { const iav_osd_insert_rec r{}; return dsp_osd_insert(&r); }, any, {0x4009}},
            {"osd_blend", [](Bench&) { const iav_osd_blend_rec r{}; return dsp_osd_blend(&r); }, any, {0x4013}},
            {"system_info_setup", [](Bench&) { const iav_system_info_rec r{}; return dsp_system_info_setup(&r); }, any, {0x100b}},
            {"chip_select", [](Bench&) { return dsp_chip_select(); }, any, {0x1009}},
            {"jpeg_decode_freeze", [](Bench&) { const uint8_t r[1] = {1}; return dsp_jpeg_decode_freeze(r); }, any, {0x5012}},
            {"jpeg_decode_setup", [](Bench& k) { iav_jpeg_decode_setup_rec r{}; r.bits_obj = k.jdec; return dsp_jpeg_decode_setup(&r); }, dec, {0x1005}},
            {"jpeg_decode", [](Bench&) { const iav_jpeg_decode_rec r{}; return dsp_jpeg_decode(&r); }, dec, {0x5003}},
            {"raw_pic_decode", [](Bench&) { const iav_raw_pic_decode_rec r{}; return dsp_raw_pic_decode(&r); }, dec, {0x5004}},
            {"multi_scene_setup", [](Bench&) { const iav_multi_scene_setup_rec r{}; return dsp_multi_scene_setup(&r); }, dec1, {0x5015}},
            {"multi_scene_decode", [](Bench&) { const iav_multi_scene_decode_rec r{}; return dsp_multi_scene_decode(&r); }, dec, {0x5010}},
            {"h264_decode_setup", [](Bench& k) { iav_h264_decode_setup_rec r{}; r.bits_obj_a = k.dec_a; r.bits_obj_b = k.dec_b; r.selector = 1; return dsp_h264_decode_setup(&r); }, dec, {0x1004}},
            {"h264_decode_cfg", [](Bench&) { const iav_h264_decode_cfg_rec r{}; return dsp_h264_decode_cfg(&r); }, dec1, {0x5013}},
            {"h264_decode", [](Bench&) { const iav_h264_decode_rec r{}; return dsp_h264_decode(&r); }, dec, {0x5002}},
            {"h264_decode_stop", [](Bench&) { return dsp_h264_decode_stop(1); }, dec, {0x5009}},
            {"iav_h264_decode_stop(0)", [](Bench&) { return iav_h264_decode_stop(0); },
             [](uint32_t m, const Ctx& c) { return D(m) && c.dec_state != DEC_IDLE_STATE; }, {0x5009}},
            {"iav_h264_decode_stop(1)", [](Bench&) { return iav_h264_decode_stop(1); },
             [](uint32_t m, const Ctx& c) { return D(m) && c.dec_state != DEC_IDLE_STATE && c.dec_state != DEC_H264DEC_IDLE_STATE; }, {0x5009}},
            {"playback_speed", [](Bench&) { const iav_h264_playback_speed_rec r{}; return dsp_h264_playback_speed(&r); }, dec, {0x5007}},
            {"rescale_postproc", [](Bench&) { const iav_rescale_postproc_rec r{}; return dsp_rescale_postproc(&r); }, dec, {0x5005}},
            {"capture_video_picture_setup", [](Bench&) { return dsp_capture_video_picture_setup(&cap_v); }, dec, {}},
            {"capture_video_picture", [](Bench&) { return dsp_capture_video_picture(); },
             [](uint32_t m, const Ctx& c) { return D(m) && c.play == 2; }, {0x5011}},
            {"capture_still_picture_setup", [](Bench&) { return dsp_capture_still_picture_setup(&cap_s); }, dec1, {}},
            {"capture_still_picture", [](Bench&) { return dsp_capture_still_picture(); },
             [](uint32_t m, const Ctx& c) { return m == 1 && c.dec_state == DEC_JPEGSTILL_STATE; }, {0x5014}},
            {"jpeg_with_h264_capture2", [](Bench&) { const uint32_t r[4] = {1}; return dsp_jpeg_with_h264_capture2(r); }, never, {}},
            {"setup_video_encode2", [](Bench&) { const uint32_t r[20] = {}; return iav_setup_video_encode2(r, 1); }, never, {}},
            {"set_image_param1", [](Bench&) { const uint32_t r[8] = {}; return dsp_set_image_param1(r); }, never, {}},
            {"set_image_param2", [](Bench&) { const uint32_t r[8] = {}; return dsp_set_image_param2(r); }, never, {}},
        };
        // Each row runs 35 times, in 5 modes by 7 contexts.
        for (uint32_t mode : MODES) {
          for (const Ctx& c : CTXS) {
            for (const Op& op : ops) {
              // The context is set again before each call, since an accepted operation can change
              // it: h264_decode, for one, moves the playing state to 1 and would alter what the
              // rows after it see.
              set_ctx(b, mode, c);
              const int r = op.call(b);
              const Codes got = b.sent();
              // For example, in mode 5 with the encoder busy, mjpeg_with_h264_capture passes E(5)
              // and must return 0 and send 0x4008, while jpeg_with_h264_capture wants mode 0 and
              // must return -1 and send nothing.
              const bool ok = op.accepted(mode, c);
              const int want = ok ? 0 : op.refused;
              const Codes want_codes = ok ? op.codes : Codes{};
              // The code lists are compared whole, so a surplus command or one sent by a refused
              // operation fails the row just as a missing one does.
              if (r != want || got != want_codes) {
                std::string line = std::string(op.name) + " mode " + std::to_string(mode) + " " +
                                   c.name + ": result " + std::to_string(r) + ", codes";
                // Codes are printed in decimal: 0x1003 appears as 4099.
                for (uint32_t g : got) line += " " + std::to_string(g);
                bad.push_back(line);
              }
            }
          }
        }
        b.stop();
      },
      600 * sim::NS_PER_S);
  EXPECT_TRUE(bad.empty()) << [] {
    std::string s;
    for (const auto& l : bad) s += l + "\n";
    return s;
  }();
}

TEST(IavApi, RateControlOnlyWhileEncodingOrBuilding) {
  dsptest::run([] {
    Bench b;
    b.start();
    struct Row { uint32_t mode; int building; int result; };
    // Modes 5 and 6 are refused here although other operations treat them as encoding and
    // decoding. The last row repeats UNKNOWN_MODE with the building flag set, which alone turns
    // the refusal into success.
    for (const Row& r : {Row{ENCODE_MODE, 0, 0}, Row{5, 0, -1}, Row{DECODE_MODE, 0, -1},
                         Row{UNKNOWN_MODE, 0, -1}, Row{6, 0, -1}, Row{UNKNOWN_MODE, 1, 0}}) {
      iav_set_dsp_op_mode(r.mode);
      iav_default_cmd_building_set(r.building);
      EXPECT_EQ(dsp_set_rate_control(300), r.result) << r.mode;
      // The flag is shared by the whole driver, so it is put back before the next row and before
      // the ring is looked at.
      iav_default_cmd_building_set(0);
      // While building, the command goes to the default configuration, not the ring.
      EXPECT_EQ(b.sent(), r.result == 0 && !r.building ? Codes{0xff0a} : Codes{}) << r.mode;
    }
    iav_set_dsp_op_mode(ENCODE_MODE);
    dsp_set_rate_control(300);
    dly_tsk(3);
    b.stop();
  });
}

// Three records, stream 2, a bits buffer above 0x1ffe000 bytes or a ring of a size that is not a
// multiple of 1024 are refused with nothing sent; the largest buffer is taken; channels go as 0.
TEST(IavApi, EncodeRecordChecks) {
  static std::vector<std::string> bad;
  bad.clear();
  dsptest::run([] {
    Bench b;
    // The pool takes the 32 MB buffer, the 1 MB one and the bench's own objects, but not two
    // buffers of about 32 MB together. This is why the refused one is deleted before the next is
    // created.
    b.start(40u << 20);
    // 1040 is 1024 + 16, so it is not a multiple of 1024.
    const uint32_t odd = iavobj_create(0x100000, 1040);
    const uint32_t big = iavobj_create(0x2000000, 0x400);
    ASSERT_NE(big * odd, 0u);
    iav_set_dsp_op_mode(ENCODE_MODE);
    iav_encode_setup_rec too_big = {};
    too_big.bits_obj = big;
    EXPECT_EQ(iav_setup_video_encode(&too_big, 1), -1);
    EXPECT_TRUE(b.sent().empty());
    // The largest buffer takes the place of the one refused.
    ASSERT_EQ(iavobj_delete(big), 0);
    // 0x1ffe000 is 8 KB below the 32 MB of the refused buffer, and is the largest size accepted.
    const uint32_t max = iavobj_create(0x1ffe000, 0x400);
    ASSERT_NE(max, 0u);
    iav_encode_setup_rec s[3] = {};
    for (auto& r : s) r.bits_obj = max;
    // Non-zero channels on both records give the driver something to replace with 0, and let the
    // check after the loop show that it did so in its own copy.
    s[0].channel = 3;
    s[1].stream = 1;
    s[1].channel = 2;
    struct Row { const char* what; std::function<int()> call; int result; size_t sent; };
    // Rows that need a bad field change a copy of s[0], so the row that expects success still
    // sends the untouched records. Its two streams give two commands.
    const std::vector<Row> rows = {
        {"three setups", [&] { return iav_setup_video_encode(s, 3); }, -1, 0},
        {"stream 2", [&] { auto c = s[0]; c.stream = 2; return iav_setup_video_encode(&c, 1); }, -1, 0},
        {"1040-byte ring", [&] { auto c = s[0]; c.bits_obj = odd; return iav_setup_video_encode(&c, 1); }, -1, 0},
        {"0x1ffe000 bytes, two streams", [&] { return iav_setup_video_encode(s, 2); }, 0, 2},
        {"three starts", [&] { iav_encode_start_rec r[3] = {}; return dsp_start_video_encode(r, 3); }, -1, 0},
        {"start of stream 2", [&] { iav_encode_start_rec r{}; r.stream = 2; return dsp_start_video_encode(&r, 1); }, -1, 0},
        {"three stops", [&] { iav_encode_stop_rec r[3] = {}; return dsp_stop_video_encode(r, 3); }, -1, 0},
        {"no stop", [&] { iav_encode_stop_rec r[1] = {}; return dsp_stop_video_encode(r, 0); }, -1, 0},
    };
    // A stop is accepted while the encoder is busy, so the two stop rows are refused for their
    // count, 3 or 0, and not for the state.
    iav_encode_msg_rw()->state = ENC_BUSY_STATE;
    for (const Row& r : rows) {
      const int got = r.call();
      const Codes c = b.sent();
      if (got != r.result || c.size() != r.sent) bad.push_back(r.what);
    }
    EXPECT_EQ(s[0].channel, 3u);  // the caller's records are left as they were
    EXPECT_EQ(iav_api_state_get()->video_obj, max);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_VIDEO_ENC), max);
    b.stop();
  });
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(bad.empty()) << bad.front();
}

// The sent setups as the model reads them: channel 0 whatever the caller wrote, stream kept.
TEST(IavApi, ChannelsSentAsZero) {
  dsptest::run([] {
    Bench b;
    b.start();
    // With the handler stopped, the commands stay in the ring until the test copies and reads them
    // itself; otherwise a tick would take them first.
    stp_cyc(b.cyc);
    iav_set_dsp_op_mode(ENCODE_MODE);
    iav_encode_setup_rec s[2] = {};
    s[0].bits_obj = s[1].bits_obj = b.video;
    s[0].channel = 3;
    s[1].channel = 1;
    s[1].stream = 1;
    ASSERT_EQ(iav_setup_video_encode(s, 2), 0);
    // Plays one VDSP interrupt by hand: the ring is copied to the command area in interrupt
    // context, as the handler would do it.
    systest::in_isr([] { iav_cmd_copy_ring(0); });
    std::vector<sim::dsp::Cmd> got;
    b.pacer->reader.read(&got);
    ASSERT_EQ(got.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      // Puts the first word together from little-endian bytes. The top byte is widened before its
      // shift, as it would otherwise be shifted as a signed int.
      const uint32_t w0 = got[i][0] | got[i][1] << 8 | got[i][2] << 16 | uint32_t{got[i][3]} << 24;
      // Bits 24 to 29 hold the channel and bits 30 and 31 the stream. The second set-up should
      // read 0x40001002, giving channel 0 and stream 1; had the caller's channel been kept, the
      // first would read 0x03001002.
      EXPECT_EQ((w0 >> 24) & 0x3f, 0u);
      EXPECT_EQ(w0 >> 30, i);
    }
    sta_cyc(b.cyc);
    b.stop();
  });
}

// Two streams and interval capture go in one batch under the hold; a second-stream stop goes
// first; the interval capture is left before the stop.
TEST(IavApi, HoldsAndIntervalCapture) {
  dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(ENCODE_MODE);
    iav_encode_msg_rw()->state = ENC_IDLE_STATE;
    iav_encode_start_rec st[2] = {};
    st[1].stream = 1;
    ASSERT_EQ(dsp_start_video_encode(st, 2), 0);
    // A plain delay and not sent(), because sent() would clear the batches that last_batch() is
    // about to search.
    dly_tsk(3);
    // 0x40003004 is the start code 0x3004 with stream 1 in its top two bits. Both must be in one
    // batch: if a tick could fall between them, the last batch would hold the second alone.
    EXPECT_EQ(b.last_batch(), (Codes{0x3004, 0x40003004}));
    b.sent();
    // With interval_select set, one start also sends 0x4014 in the same batch and marks interval
    // capture as active, which the captures below rely on.
    st[0].interval_select = 1;
    ASSERT_EQ(dsp_start_video_encode(st, 1), 0);
    dly_tsk(3);
    EXPECT_EQ(b.last_batch(), (Codes{0x3004, 0x4014}));
    b.sent();
    EXPECT_EQ(iav_api_state_get()->interval_active, 1u);
    // Capture: only from CAP_IDLE_STATE.
    iav_encode_msg_rw()->capture_state = CAP_BUSY_STATE;
    EXPECT_EQ(start_interval_capture(3), -1);
    iav_encode_msg_rw()->capture_state = CAP_IDLE_STATE;
    EXPECT_EQ(start_interval_capture(3), 0);
    EXPECT_EQ(b.sent(), Codes{0x4014});
    // The stop leaves interval capture, waits for the capture to start, then stops both streams.
    iav_encode_msg_rw()->state = ENC_BUSY_STATE;
    iav_encode_msg_rw()->capture_state = CAP_BUSY_STATE;
    // The second member is the stream, so the caller lists stream 0 first and the expected codes
    // show the order turned round.
    const iav_encode_stop_rec sp[2] = {{0, 0, 0}, {0, 1, 0}};
    // The capture leaves its busy state after 100 ms, and is seen busy again 100 ms later.
    static ID alarm = 0;
    // The handler plays the DSP while the stop blocks: it is started on creation, sets the idle
    // state at 100 ms and the busy state at 200 ms, then stops itself. It has no captures, so its
    // id and its counter are static.
    const T_CCYC c{TA_HLNG | TA_STA, 0, [](VP_INT) {
      static int n = 0;
      iav_encode_msg_rw()->capture_state = ++n == 1 ? CAP_IDLE_STATE : CAP_BUSY_STATE;
      if (n == 2) stp_cyc(alarm);
    }, 100, 100};
    alarm = acre_cyc(&c);
    ASSERT_GT(alarm, 0);
    ASSERT_EQ(dsp_stop_video_encode(sp, 2), 0);
    dly_tsk(3);
    const Codes all = b.sent();
    EXPECT_EQ(all, (Codes{0x4014, 0x40003007, 0x3007}));  // stream 1 first
    EXPECT_EQ(iav_api_state_get()->interval_active, 0u);
    del_cyc(alarm);
    // In another mode the capture is refused with its line.
    iav_set_dsp_op_mode(DECODE_MODE);
    EXPECT_EQ(start_interval_capture(1), -1);
    b.stop();
  });
}

// The start's poll for the DSP's count to go back to 0 gives up after its time-out.
TEST(IavApi, StartWaitHasATimeOut) {
  // The result carries the text printed during the run, so messages are checked here after the run
  // has ended.
  const ktest::Result r = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(ENCODE_MODE);
    iav_encode_msg_rw()->state = ENC_IDLE_STATE;
    // Any value other than 0 would do, since the start waits for 0 and nothing on this bench
    // writes the count.
    iav_encode_msg_rw()->total_pic_encoded_h264_mode = 7;  // never reset by a DSP that is gone
    const iav_encode_start_rec st{};
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(dsp_start_video_encode(&st, 1), -1);
    // The lower bound shows that the full time was waited, and the upper one that the poll ended
    // within 50 ms of it.
    EXPECT_GE(ktest::now_ms() - t0, IAV_API_WAIT_MS);
    EXPECT_LE(ktest::now_ms() - t0, IAV_API_WAIT_MS + 50);
    b.stop();
  });
  // The 3000 in the text is fixed, so it must change together with IAV_API_WAIT_MS.
  EXPECT_NE(r.tap.find("ERR: dsp encoded frame reset: the DSP did not report in 3000 ms"),
            std::string::npos);
}

TEST(IavApi, VideoPreprocessingAndWatchdogPeriods) {
  const ktest::Result res = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(ENCODE_MODE);
    // Nothing kept yet: nothing to send.
    EXPECT_EQ(dsp_video_preprocessing(), -1);
    EXPECT_TRUE(b.sent().empty());
    struct Row { uint16_t rate; int32_t period; };
    // One record for each row, and static, because the driver keeps the pointer and not a copy;
    // the address check after the loop depends on that.
    static iav_video_preproc_rec rec[9] = {};
    const Row rows[] = {{0x18, 36}, {0x19, 36}, {0x00, 28}, {0x78, 28}, {0x01, 12},
                        {0x0f, 50}, {0x32, 16}, {0x3c, 16}, {0x1e, 16}};
    for (size_t i = 0; i < std::size(rows); ++i) {
      rec[i].vin_frame_rate = rows[i].rate;
      // Marks each record with its row number, so the read-back below shows that the newest record
      // is the one in use.
      rec[i].sensor_id = static_cast<uint8_t>(i);
      EXPECT_EQ(set_video_preproc(&rec[i]), 0);
      EXPECT_EQ(b.sent(), Codes{0x3001});
      // The reload value is one more than the period: rate 0x18 with period 36 must give 37.
      EXPECT_EQ(iav_state_get()->wdog_reload, rows[i].period + 1) << rows[i].rate;
      EXPECT_EQ(img_get_video_preproc()->sensor_id, i);
    }
    EXPECT_EQ(iav_api_state_get()->preproc_rec, &rec[8]);
    EXPECT_EQ(dsp_video_preprocessing(), 0);
    EXPECT_EQ(b.sent(), Codes{0x3001});
    b.stop();
  });
  size_t n = 0;
  // Counts the matches by restarting the search one character after the last one. Two of the nine
  // rates print this line, yet each of the nine returns 0, is sent and sets a period.
  for (size_t at = 0; (at = res.tap.find("ERR: wrong vin_frame_rate in set_video_preproc()", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(IavApi, TrickPlayAndCaptures) {
  const ktest::Result res = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(DECODE_MODE);
    // Selector 0: the second object takes its role beside the first.
    iav_h264_decode_setup_rec su{};
    su.bits_obj_a = b.dec_a;
    su.bits_obj_b = b.dec_b;
    // The table test uses selector 1; with 0 the second object must also get a role,
    // IAV_OBJ_H264_DEC2.
    su.selector = 0;
    EXPECT_EQ(dsp_h264_decode_setup(&su), 0);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_H264_DEC), b.dec_a);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_H264_DEC2), b.dec_b);
    EXPECT_EQ(iav_data_get()->dec_selector, 0u);
    EXPECT_EQ(b.sent(), Codes{0x1004});
    // Captures before their set-ups have no record to use.
    EXPECT_EQ(dsp_capture_video_picture(), -1);
    EXPECT_EQ(dsp_capture_still_picture(), -1);
    const iav_h264_decode_rec d{};
    ASSERT_EQ(dsp_h264_decode(&d), 0);
    b.sent();
    // Static because the set-up keeps a reference to the record, which the capture further down
    // uses.
    static iav_capture_video_picture_rec cap{};
    cap.jpeg_obj = b.jpeg;
    ASSERT_EQ(dsp_capture_video_picture_setup(&cap), 0);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_JPEG_ENC), b.jpeg);
    EXPECT_EQ(dsp_capture_video_picture(), -1);  // while playing
    struct Step { int mode; int result; uint8_t play; Codes sent; };
    // The steps form one walk that starts from playing, so their order matters. Resume and step
    // are refused while playing, pause moves to 2, a second pause is refused, step sends its
    // command but stays at 2, mode 5 is unknown, and resume returns to 1.
    const Step steps[] = {
        {PLAYBACK_RESUME, -1, 1, {}},   {PLAYBACK_STEP, -1, 1, {}},   {PLAYBACK_PAUSE, 0, 2, {0x5008}},
        {PLAYBACK_PAUSE, -1, 2, {}},    {PLAYBACK_STEP, 0, 2, {0x5008}}, {5, -1, 2, {}},
        {PLAYBACK_RESUME, 0, 1, {0x5008}},
    };
    for (const Step& s : steps) {
      EXPECT_EQ(set_video_trick_play(s.mode), s.result) << s.mode;
      EXPECT_EQ(iav_api_state_get()->play_state, s.play) << s.mode;
      EXPECT_EQ(b.sent(), s.sent) << s.mode;
    }
    // The walk ended in playing, and a picture capture is taken only when paused.
    ASSERT_EQ(set_video_trick_play(PLAYBACK_PAUSE), 0);
    b.sent();
    EXPECT_EQ(dsp_capture_video_picture(), 0);
    EXPECT_EQ(b.sent(), Codes{0x5011});
    // Outside decode the trick play is silent.
    iav_set_dsp_op_mode(ENCODE_MODE);
    // The state is still paused, in which a resume would be accepted while decoding, so the mode
    // alone causes this refusal.
    EXPECT_EQ(set_video_trick_play(PLAYBACK_RESUME), -1);
    b.stop();
  });
  for (const char* line : {"ERR : PLAYBACK_RESUME command unsuitable", "ERR : PLAYBACK_STEP command unsuitable",
                           "ERR : PLAYBACK_PAUSE command unsuitable", "ERR : set_video_trick_play by wrong mode parameter"})
    EXPECT_NE(res.tap.find(line), std::string::npos) << line;
}

// The audio set-ups through the audio seam: calls recorded, answers as told.
struct AudioLog {
  std::vector<std::string> calls;
  uint32_t enc_unit = 0, dec_unit = 0;
  int ext_state = 0;
};
// Global because the functions in the table have no captures and can reach the log in no other
// way.
AudioLog alog;

// Built once by a lambda called on the spot. The table is cleared first, so an entry that is not
// filled in stays null.
const iav_audio_ops_t AUDIO = [] {
  iav_audio_ops_t o{};
  o.start_encode = [](const iav_audio_encode_rec*) { alog.calls.push_back("start_encode"); return 0; };
  o.start_decode = [](const iav_audio_decode_rec*) { alog.calls.push_back("start_decode"); return 0; };
  o.decode_run = [] { alog.calls.push_back("decode_run"); };
  o.stop_output = [] { alog.calls.push_back("stop_output"); };
  o.stop_output_if_running = [] { alog.calls.push_back("stop_output_if_running"); };
  o.ain_send_event2 = [] { alog.calls.push_back("ain_event2"); };
  o.ain_send_event3 = [] { alog.calls.push_back("ain_event3"); };
  o.ain_half_level_event3 = [] { alog.calls.push_back("ain_half_event3"); };
  o.ext_codec_event = [](uint32_t ev, const iav_ext_audio_encode_rec*) {
    alog.calls.push_back("ext " + std::to_string(ev));
    // From event 0x702 on, the state answered is 3 and nothing puts it back, so the codec never
    // seems to stop and the wait in the stop call runs out.
    if (ev == 0x702) alog.ext_state = 3;
  };
  o.ext_codec_state = [] { return alog.ext_state; };
  o.get_dec_sample_freq = [] { return 48000u; };
  o.enc_bits_unit_size = [](uint8_t) { return alog.enc_unit; };
  // Two different answers show which flag the driver passes: the decode set-up with 0 must store
  // dec_unit and not 4096.
  o.dec_bits_unit_size = [](uint8_t, int flag) { return flag == 1 ? 4096u : alog.dec_unit; };
  return o;
}();

TEST(IavApi, AudioSetupsThroughTheSeam) {
  alog = AudioLog{};
  const ktest::Result res = dsptest::run([] {
    Bench b;
    b.start();
    // The table must be in place before the first audio call. It is taken out again before the
    // bench stops, so the driver does not keep using it.
    iav_set_audio_ops(&AUDIO);
    iav_audio_encode_rec enc{};
    enc.bits_obj = b.audio;  // 0x10000 bytes
    // A unit of 0 is refused before the divisibility check, a unit that does not divide too.
    for (uint32_t unit : {0u, 3000u}) {
      alog.enc_unit = unit;
      EXPECT_EQ(dsp_audio_encode_setup(&enc), -1) << unit;
    }
    // Neither refused set-up may have given the object its role.
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_AUDIO_ENC), 0u);
    alog.enc_unit = 2048;
    EXPECT_EQ(dsp_audio_encode_setup(&enc), 0);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_AUDIO_ENC), b.audio);
    EXPECT_EQ(iavobj_hdr_get()->aud_enc_unit, 2048u);
    EXPECT_EQ(iav_aud_flush_ain_event2(), 0);
    EXPECT_EQ(iav_aud_ain_event3(), 0);
    EXPECT_EQ(iav_aud_ain_event3b(), 0);
    iav_ext_audio_encode_rec ext{};
    ext.unit = 1024;
    ext.bits_obj = b.audio;
    EXPECT_EQ(dsp_ext_audio_encode_setup(&ext), 0);
    EXPECT_EQ(iav_ext_audio_encode_flush(), 0);
    // The codec never reports its stop: the wait gives up after 100 steps of 10 ms.
    const uint64_t t0 = ktest::now_ms();
    EXPECT_EQ(iav_ext_audio_encode_stop(), -1);
    EXPECT_GE(ktest::now_ms() - t0, 1000u);
    iav_audio_decode_rec dec{};
    // The cast keeps only the low 8 bits of the id. The role check below compares with the full
    // id, so it would fail if the id were above 255.
    dec.bits_obj = static_cast<uint8_t>(b.adec);
    alog.dec_unit = 1536;
    EXPECT_EQ(dsp_audio_decode_setup(&dec, 0), 0);
    EXPECT_EQ(iavobj_hdr_get()->aud_dec_unit, 1536u);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_AUDIO_DEC), b.adec);
    EXPECT_EQ(iav_aud_decode_run(), 0);
    EXPECT_EQ(iav_aud_stop_output(), 0);
    EXPECT_EQ(iav_aud_stop_output_if_running(), 0);
    iav_audio_freq_rec f{};
    EXPECT_EQ(iav_aud_get_dec_sample_freq(&f), 0);
    EXPECT_EQ(f.sample_freq, 48000u);
    // The audio operations work through the seam alone and put nothing in the DSP's command ring.
    EXPECT_TRUE(b.sent().empty());
    iav_set_audio_ops(nullptr);
    b.stop();
  });
  // The log is compared in full and in order. start_encode appears once although the set-up ran
  // three times, since the two refused units never reach it. The events are in decimal, 1792 to
  // 1796 being 0x700 to 0x704.
  EXPECT_EQ(alog.calls, (std::vector<std::string>{"start_encode", "ain_event2", "ain_event3", "ain_half_event3",
                                                  "ext 1792", "ext 1793", "ext 1794", "ext 1795", "ext 1796",
                                                  "start_decode", "decode_run", "stop_output",
                                                  "stop_output_if_running"}));
  EXPECT_NE(res.tap.find("ERR: external audio codec did not stop in 1000 ms"), std::string::npos);
}

// The timer mode: already there, wrong operation mode, a scaler that is not supported.
TEST(IavApi, TimerModeRequests) {
  const ktest::Result res = dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(ENCODE_MODE);
    // The first member is the timer scaler, 3, which the driver reports as not supported.
    const iav_video_encode_info_t info{3, 1};
    iav_encode_msg_rw()->encode_op_mode = TIMER_MODE;
    EXPECT_EQ(set_video_encode_info(&info), 0);
    iav_encode_msg_rw()->encode_op_mode = MJPEG_MODE;
    EXPECT_EQ(set_video_encode_info(&info), -1);
    // Covers both calls above: the one that finds timer mode already set and returns 0, and the
    // one refused for its encode mode.
    EXPECT_TRUE(b.sent().empty());
    iav_encode_msg_rw()->encode_op_mode = VIDEO_MODE;
    // Written straight into the command area, after what it holds.
    stp_cyc(b.cyc);
    // The unsupported scaler only prints a line; the call still returns 0 and writes its command.
    EXPECT_EQ(set_video_encode_info(&info), 0);
    const auto* area = dram_at<dsp_cmd_area>(b.area);
    // The count is unsigned, so the index below would wrap round if the area were empty; the fatal
    // check ends the test first.
    ASSERT_GE(area->num_cmds, 1u);
    EXPECT_EQ(area->cmd[area->num_cmds - 1].cmd_code, 0x1008u);
    sta_cyc(b.cyc);
    EXPECT_EQ(iav_state_get()->cmd_window, 1u);
    iav_set_dsp_op_mode(DECODE_MODE);
    EXPECT_EQ(set_video_encode_info(&info), -1);
    b.stop();
  });
  for (const char* line : {"DSP is already in timer mode", "ERR: set_video_timer_mode API should be in VIDEO_MODE or RJPEG_MODE",
                           "ERR: timer_scaler 3 of set_video_encode_info not supported"})
    EXPECT_NE(res.tap.find(line), std::string::npos) << line;
}

TEST(IavApi, StillProcessingFromRawAndStatisticsHistory) {
  dsptest::run([] {
    Bench b;
    b.start();
    iav_set_dsp_op_mode(DECODE_MODE);
    // Outside encoding there is no history to hand out, and callers must expect a null pointer.
    EXPECT_EQ(iav_get_stat_history(), nullptr);
    iav_set_dsp_op_mode(ENCODE_MODE);
    iav_still_capture_rec src{};
    src.vidcap_w = 640;
    src.vidcap_h = 480;
    src.jpeg_obj = b.jpeg;
    iav_encode_msg_rw()->raw_pic_addr = 0xc3000000u;
    stp_cyc(b.cyc);
    // One picture is processed in four quarters, with stat_index choosing the quarter. Each pass
    // sends one command and then saves the statistics, which moves the index on.
    for (uint32_t q = 0; q < 4; ++q) {
      EXPECT_EQ(iav_api_state_get()->stat_index, q);
      EXPECT_EQ(dsp_still_processing_from_raw(&src), 0);
      systest::in_isr([] { iav_cmd_copy_ring(0); });
      std::vector<sim::dsp::Cmd> got;
      b.pacer->reader.read(&got);
      ASSERT_EQ(got.size(), 1u);
      // Reads a little-endian word at a byte offset of the command; the one at offset 8 holds the
      // source address.
      const auto w = [&](uint32_t off) { return got[0][off] | got[0][off + 1] << 8 | got[0][off + 2] << 16 | uint32_t{got[0][off + 3]} << 24; };
      // Offsets of the quarters in a 640 by 480 picture: start, half a line, half the height, and
      // both. For the last, 640 * 240 + 320 is 153920, so the address must be 0xc3025940.
      const uint32_t quarter[4] = {0, 320, 640 * 240, 640 * 240 + 320};
      EXPECT_EQ(w(8), 0xc3000000u + quarter[q]);
      ASSERT_EQ(iav_save_stat_history(), 0);
    }
    // After the fourth save the index goes from 3 back to 0, ready for the next picture.
    EXPECT_EQ(iav_api_state_get()->stat_index, 0u);
    sta_cyc(b.cyc);
    b.stop();
  });
}

}  // namespace
