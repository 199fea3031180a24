// The AAC encoder's entry layer: the encoder and its transport driven through the one record.
#include <cstring>

#include "aac_enc/aacenc.h"
#include "aac_enc/transport.h"
#include "audio/aac_enc_entry.h"

// The caller fills in the inputs, then calls setup, init and, for each frame, encode; results come
// back through error and frame_bits.
aacenc_config aacenc_cfg;

namespace {

using namespace aacenc;

struct EntryState {
  aacenc_handle_t handle;
  aacenc_out_desc_t out;
  uint32_t frames;            // frames counted for the periodic restart
  uint32_t restart_interval;  // 0: none
  aacenc_tp_t* tp;            // in the work area; null without a transport
  int transport_kind;         // -1: none
};
EntryState es;

static_assert(sizeof(aacenc_tp_t) <= kAacEncWorkBytes - aacenc_work::kTransport);
// Each gap is checked against the SBR size, so one work area serves every mode.
static_assert(aacenc_work::kScratchA - aacenc_work::kPersistent >= kAacencPersistentWordsSbr * 4);
static_assert(aacenc_work::kScratchB - aacenc_work::kScratchA >= kAacencScratchAWordsSbr * 4);
static_assert(aacenc_work::kTransport - aacenc_work::kScratchB >= kAacencScratchBWordsSbr * 4);

// About one second of 1024-pair frames, rounded up: 48000 / 1024 = 46.9 gives 47. In the SBR modes
// a frame holds 2048 pairs, so the same count lasts about two seconds.
uint32_t restart_interval(uint32_t rate) {
  switch (rate) {
    case 48000: return 47;
    case 44100: return 44;
    case 32000: return 32;
    default: return 0;
  }
}

void setup_adif(const aacenc_config& c) {
  adif_header h{};
  h.bitstream_type = 1;
  h.bitrate = c.bit_rate;
  h.num_program_config_elements = 1;
  h.pce.object_type = 1;
  // The header describes the core's own stream, so it takes the core rate, half the input rate in
  // the SBR modes.
  h.pce.sampling_frequency_index =
      static_cast<uint8_t>(aacenc_rate_to_sfi(static_cast<int>(c.core_rate)));
  h.pce.num_front_channel_elements = 1;
  h.pce.front[0][0] = c.core_channels == 2 ? 1 : 0;
  aacenc_tp_adif_init(*es.tp, h);
}

// The transport is cleared first, so a missing work area or an unknown letter leaves it null, and
// encode then produces nothing.
void setup_transport(const aacenc_config& c) {
  es.tp = nullptr;
  es.transport_kind = -1;
  if (!c.work) return;
  es.tp = reinterpret_cast<aacenc_tp_t*>(c.work + aacenc_work::kTransport);
  *es.tp = aacenc_tp_t{};
  switch (c.transport) {
    case 'r': aacenc_tp_raw_init(*es.tp); break;
    case 't': {
      adts_header h{};
      h.id = 1;
      h.protection_absent = 1;
      h.profile = 1;
      h.sampling_frequency_index =
          static_cast<uint8_t>(aacenc_rate_to_sfi(static_cast<int>(c.core_rate)));
      h.channel_configuration = static_cast<uint8_t>(c.core_channels);
      aacenc_tp_adts_init(*es.tp, h);
      break;
    }
    case 'a': setup_adif(c); break;
    case 'l': {
      latm_header h{};
      aacenc_latm_asc_defaults(h.asc, c.core_rate, static_cast<int>(c.core_channels));
      h.mux_config_present = 1;
      h.repetition = 500;
      h.crc_check_present = 0;
      aacenc_tp_loas_init(*es.tp, h);
      break;
    }
    default: es.tp = nullptr; return;
  }
  es.transport_kind = es.tp->kind;
}

}  // namespace

// Has to run before init. The core's rate and channels are derived first because the transport
// headers are built from them; 48000 in mode 1 gives a core rate of 24000.
void aac_enc_setup() {
  aacenc_config& c = aacenc_cfg;
  if (const codec_library* lib = codec_library_find("AAC_ENC")) codec_version_copy(c.version, *lib);
  c.core_rate = c.mode ? c.sample_rate / 2 : c.sample_rate;
  c.core_channels = c.mode == 3 ? 1 : c.channels;
  es = EntryState{};
  // A configuration the encoder refuses stays refused: init does not open it and no frame is
  // encoded, so that the caller learns it here rather than from unusable frames.
  c.error =
      aacenc_query_mem(&es.handle, static_cast<int>(c.sample_rate), static_cast<int>(c.channels),
                       static_cast<int>(c.bit_rate), static_cast<int>(c.mode));
  if (!c.work && !c.error) c.error = 1;
  if (!c.error) {
    // The query left word counts in the handle; the real addresses replace them here.
    es.handle = {c.work + aacenc_work::kScratchA, c.work + aacenc_work::kScratchB,
                 c.work + aacenc_work::kPersistent};
    setup_transport(c);
  } else {
    es.handle = {};
  }
  // Off after each setup, so a caller that wants restarts must set it afterwards.
  c.periodic_restart = 0;
  es.restart_interval = restart_interval(c.sample_rate);
}

// A failed open is kept in error, which also stops encode from running.
void aac_enc_init() {
  aacenc_config& c = aacenc_cfg;
  if (c.error) return;
  c.error = aacenc_open(&es.handle, static_cast<int>(c.sample_rate), static_cast<int>(c.channels),
                        static_cast<int>(c.bit_rate), static_cast<int>(c.mode), 0,
                        static_cast<int>(c.analysis), static_cast<int>(c.quality));
}

// Counts one frame per call and acts on each multiple of the interval, so at 48000 the 47th call
// restarts the encoder before that frame is coded. The restart is a reconfiguration with the
// current settings; an ADIF header is set up again as well, ahead of aacenc_tp_begin.
void aac_enc_header_repeat() {
  aacenc_config& c = aacenc_cfg;
  if (!es.restart_interval) return;
  ++es.frames;
  if (es.frames % es.restart_interval) return;
  if (es.tp && es.transport_kind == TP_ADIF) setup_adif(c);
  aacenc_reconfigure(&es.handle, static_cast<int>(c.sample_rate), static_cast<int>(c.channels),
                     static_cast<int>(c.bit_rate), static_cast<int>(c.mode), 0,
                     static_cast<int>(c.analysis), static_cast<int>(c.quality));
}

void aac_enc_encode() {
  aacenc_config& c = aacenc_cfg;
  // Stays 0 on every early return, which tells the caller that no frame was made.
  c.frame_bits = 0;
  if (c.error || !es.tp || !c.out_ptr || !c.in_ptr) return;
  if (c.periodic_restart) aac_enc_header_repeat();
  es.out = {c.out_ptr, 0, 0, 0};
  aacenc_tp_begin(*es.tp, es.out);
  const int32_t max_bits = aacenc_tp_max_bits(*es.tp);
  const int32_t header_bits = aacenc_tp_header_bits(*es.tp);
  if (aacenc_encode_frame(&es.handle, c.in_ptr, &es.out, header_bits, max_bits)) return;
  c.frame_bits = es.out.end_bit - es.out.start_bit;
  // Needs the payload size and the fullness left after coding, so it can only run now. The length
  // is worked out again afterwards because the frame's ends may have moved.
  aacenc_tp_end(*es.tp, static_cast<int32_t>(c.frame_bits), aacenc_get_fullness(&es.handle),
                es.out);
  c.frame_bits = es.out.end_bit - es.out.start_bit;
  // Moves the frame to the start of the caller's buffer. Start and length are taken as whole
  // bytes: with start_bit 16 and 800 bits, 100 bytes shift down by 2, and the overlap calls for
  // memmove.
  if (es.out.start_bit != 0) {
    std::memmove(c.out_ptr, c.out_ptr + es.out.start_bit / 8, c.frame_bits / 8);
    es.out.end_bit -= es.out.start_bit;
    es.out.start_bit = 0;
  }
}
