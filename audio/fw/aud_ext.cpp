// The external codec task: records an already encoded stream that arrives as IEC 61937 bursts
// over the I2S receive FIFO or the second serial port. The words land by DMA in a ring of receive
// blocks; the task parses a quarter of the ring behind the reception and writes each burst into
// one slot of the DSP layer's buffer object. Also the control calls that drive it and its frame
// notices.
#include "audio/aud_ext.h"

#include <cstring>

#include "arch/dram.h"
#include "arch/memmap.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_settings.h"
#include "dma.h"
#include "dsp/iavobj.h"
#include "hport.h"
#include "mqueue.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr unsigned T_EXT = 4;
constexpr uint32_t I2S_RX_DATA = 0x6000A080;
constexpr uint32_t RX_ATTR = 0x00B20007;
constexpr uint32_t DESC_STOP = 1u << 24;
constexpr unsigned CHAN_I2S = 1, CHAN_SPORT = 3;

extaud_state_t& ex() { return *aud_ext(); }
const aud_task_ids_t& ids() { return *aud_task_ids(T_EXT); }
void to_ext(uint16_t code) { aud_send_msg(ids().cmd_q, ids().msg_pool, code, 0, 0); }

uint32_t block_bytes() { return 8 * ex().frames_per_block; }
// The receive buffers lie in the first block (aligned), the descriptors in the second, the
// status words in the third.
uint8_t* rx_buffer(uint32_t i) {
  const auto at = reinterpret_cast<uintptr_t>(aud_ctx()->ext_area);
  return reinterpret_cast<uint8_t*>((at + 7) & ~uintptr_t{7}) + i * block_bytes();
}
dma_req_t* rx_descs() { return reinterpret_cast<dma_req_t*>(aud_ctx()->ext_area_b); }
uint32_t* rx_status(uint32_t i) { return reinterpret_cast<uint32_t*>(aud_ctx()->ext_area_c) + i; }
bool ring_memory() {
  const aud_ctx_t& c = *aud_ctx();
  return c.ext_flow_on && c.ext_area && c.ext_area_b && c.ext_area_c && ex().blocks &&
         ex().frames_per_block;
}
unsigned dma_chan() { return ex().input_sel ? CHAN_I2S : CHAN_SPORT; }

void clear_run() {
  extaud_state_t& e = ex();
  e.started = e.read_index = e.pending = 0;
  e.parser = extaud_parser_t{};
  e.last_status = 0;
  e.slot_desc = 0;
}

bool object_valid() { return ex().object && iavobj_get_bits_len(ex().object) > 0; }

// ---- the slots of the buffer object ----
uint8_t* parser_get_slot(void*) {
  uint32_t start = 0;
  return aud_ext_get_slot(&start) == 0 ? dram_at<uint8_t>(start) : nullptr;
}
void parser_commit(void*, uint32_t frame_no, uint32_t payload_bytes) {
  aud_ext_commit_slot(frame_no, payload_bytes);
  aud_ext_notify_frames();
  ++ex().ring_frames;
}
uint32_t slot_bytes() {
  const iavobj_hdr_t* h = iavobj_hdr_get();
  return h ? h->aud_enc_unit : 0;
}

// ---- handlers ----
void title(const char* name) { printk("===== %s =====", name); }
void nop() {}

void extaud_idle2setup() {
  title("extaud_idle2setup");
  aud_adda_ext_setup();
}

void extaud_setup2ready() {
  title("extaud_setup2ready");
  extaud_state_t& e = ex();
  if (!e.link || !ring_memory()) {
    e.sm.next = 5;
    e.setup_failed = 1;
    return;
  }
  e.setup_failed = 0;
  dma_req_t* d = rx_descs();
  for (uint32_t i = 0; i < e.blocks; ++i) {
    *rx_status(i) = 0;
    std::memset(rx_buffer(i), 0, block_bytes());
    d[i] = dma_req_t{e.dma_src,
                     dram_phys(rx_buffer(i)),
                     dram_phys(&d[(i + 1) % e.blocks]),
                     dram_phys(rx_status(i)),
                     block_bytes(),
                     RX_ATTR};
  }
  dma_add_handler(dma_chan(), hport_tx_dma_isr, 0);
  dma_enable_handler(dma_chan(), hport_tx_dma_isr);
  hport_tx_ring_start(d, e.blocks, dma_chan());
  aud_clk_watch_on(5);
}

void extaud_ready2stream() {
  title("extaud_ready2stream");
  if (ex().input_sel) i2s_rx_enable();
  else sport_rx_enable();
}
void extaud_ready2ready() { title("extaud_ready2ready"); }
void extaud_ready2idle() { title("extaud_ready2idle"); }
void extaud_stop2stop() { title("extaud_stop2stop"); }

void extaud_stream_block() {
  extaud_state_t& e = ex();
  ++e.pending;
  if (!e.started) {
    if (e.pending >= e.blocks / 4) e.started = 1;
    return;
  }
  if (e.pending > e.blocks) {
    // The reception overtook the parser: what lies in the ring is given up and parsing picks up
    // at the block the transfer fills next, so the recording goes on.
    printk("!!! External Audio Codec Stream : Data Lost !!!");
    uint32_t pos = 0;
    hport_get_counters(nullptr, &pos, nullptr);
    e.read_index = static_cast<uint8_t>(e.blocks ? pos % e.blocks : 0);
    e.pending = 0;
    extaud_parser_resync(&e.parser);
    return;
  }
  if (e.pending == 0) {
    printk("!!! No Bitstream Can be parsing  !!!");
    return;
  }
  if (!ring_memory()) return;
  const extaud_sink_t sink{parser_get_slot, parser_commit, nullptr, slot_bytes()};
  const auto* words = reinterpret_cast<const uint32_t*>(rx_buffer(e.read_index));
  extaud_parse_words(&e.parser, {words, 2 * e.frames_per_block}, e.link != 0, sink);
  e.read_index = static_cast<uint8_t>((e.read_index + 1) % e.blocks);
  --e.pending;
}

void extaud_stream2stop() {
  title("extaud_stream2stop");
  ex().eos_written = 0;
  aud_ext_write_eos();
  hport_ring_stop();
}

void extaud_stop2ready() {
  title("extaud_stop2ready");
  extaud_state_t& e = ex();
  aud_ext_notify_final();
  aud_clk_watch_off(5);
  if (ring_memory())
    for (uint32_t i = 0; i + 1 < e.blocks; ++i) rx_descs()[i].attr &= ~DESC_STOP;
  // One end-of-stream slot per stop: the one the stop wrote stands unless it found no slot.
  if (!e.eos_written) aud_ext_write_eos();
  clear_run();
}

void extaud_tick() {
  extaud_state_t& e = ex();
  e.link = e.last_status & 1;
  e.sm.next = e.sm.state;
}

// ---- tables ----
// States 0 idle, 1 set up, 2 ready, 3 streaming, 4 stopping, 5 error, 6 tick.
constexpr uint8_t EXT_C0[7 * 7] = {
    1, 5, 5, 5, 5, 5, 0,  //
    1, 2, 5, 5, 5, 5, 0,  //
    5, 5, 3, 4, 0, 2, 0,  //
    5, 5, 3, 4, 5, 5, 0,  //
    5, 5, 5, 4, 5, 5, 0,  //
    1, 5, 5, 5, 0, 2, 0,  //
    0, 1, 2, 3, 4, 5, 6,
};
// 0x5700 a receive block finished, 0x5701 the transfer stopped.
constexpr uint8_t EXT_C5[7 * 2] = {5, 5, 5, 5, 5, 5, 3, 2, 4, 2, 5, 5, 5, 5};
constexpr uint8_t EXT_C6[7] = {6, 6, 6, 6, 6, 6, 6};

constexpr std::array<aud_handler_t, 7 * 7> EXT_H = [] {
  std::array<aud_handler_t, 7 * 7> h{};
  for (auto& x : h) x = nop;
  auto at = [&](unsigned s, unsigned n) -> aud_handler_t& { return h[s * 7 + n]; };
  at(0, 1) = extaud_idle2setup;
  at(1, 2) = extaud_setup2ready;
  at(2, 3) = extaud_ready2stream;
  at(2, 2) = extaud_ready2ready;
  at(2, 0) = extaud_ready2idle;
  at(3, 3) = extaud_stream_block;
  at(3, 4) = extaud_stream2stop;
  at(4, 4) = extaud_stop2stop;
  at(4, 2) = extaud_stop2ready;
  for (unsigned s = 0; s < 5; ++s) at(s, 6) = extaud_tick;
  return h;
}();

constexpr uint16_t EXT_STATIC[] = {0x5700, 0x5701, 0x6700};
constexpr aud_class_table_t NONE{nullptr, 0};

}  // namespace

const aud_task_def_t ext_task_def = {
    "external_audio_codec_task",
    AUD_EXT,
    7,
    {{EXT_C0, 7}, NONE, NONE, NONE, NONE, {EXT_C5, 2}, {EXT_C6, 1}},
    EXT_H.data(),
    EXT_STATIC,
    3};

void extaud_task_start() { clear_run(); }

void extaud_before(const audio_msg_t* m) {
  if ((m->code >> 12) != 6) return;
  ex().link_flags = m->param1;
  ex().link_chstat = m->param2;
  ex().last_status = static_cast<uint16_t>(m->param1);
}

// ---- control calls ----
void extaud_prepare_input() {
  extaud_state_t& e = ex();
  if (e.input_sel) {
    e.dma_src = I2S_RX_DATA;
    aud_set_sample_freq(e.sample_rate, 0);
    aud_set_sample_freq(e.sample_rate, 1);
  } else {
    e.dma_src = HPORT_RX_FIFO;
    hport_tx_config(e.port_cfg, 0);
  }
}

int aud_ext_start(const aud_ext_request_t* r) {
  if (!r || !r->buffers || !r->words_per_buffer) return -1;
  const uint8_t s = aud_get_ext_state();
  if (s != 0 && s != 5) {
    printk("I am running......don't push me");
    return -1;
  }
  extaud_state_t& e = ex();
  e.blocks = r->buffers;
  e.opt0 = r->opt0;
  e.opt1 = r->opt1;
  e.input_sel = r->input_sel;
  e.sample_rate = r->sample_rate;
  e.frames_per_block = r->words_per_buffer;
  e.port_cfg = r->port_cfg;
  e.object = r->object;
  extaud_prepare_input();
  const int mem = aud_alloc_ext_flow_mem();
  to_ext(0x700);
  return mem;
}

void aud_ext_ready() { to_ext(0x701); }
void aud_ext_stream() { to_ext(0x702); }
void aud_ext_stop() { to_ext(0x703); }
void aud_ext_reset() { to_ext(0x706); }

int aud_ext_close() {
  to_ext(0x704);
  // The memory goes back only once the task has left the ring behind.
  if (aud_poll(10, 100, [] { return aud_get_ext_state() == 0; }) != 0) return 1;
  aud_free_ext_flow_mem();
  return 0;
}

int aud_wait_ext_ready() {
  return aud_poll(10, 100, [] { return aud_get_ext_state() == 2; });
}
int aud_wait_ext_stream() {
  return aud_poll(10, 100, [] { return aud_get_ext_state() == 3; });
}
void aud_ext_tick_on() { aud_clk_tick_on(5); }
void aud_ext_tick_off() { aud_clk_tick_off(5); }

// ---- slots and notices ----
int aud_ext_get_slot(uint32_t* start) {
  extaud_state_t& e = ex();
  // With no object there is nothing to wait for: the caller gives up at once.
  const uint32_t d = object_valid() ? iavobj_get_desc_buf_wp(e.object) : IAVOBJ_NO_ADDR;
  if (d == IAVOBJ_NO_ADDR) {
    e.slot_desc = 0;
    return -1;
  }
  e.slot_desc = d;
  *start = iavobj_get_desc_bitsbuf(e.object);
  dram_at<bits_info_t>(d)->start_addr = *start;
  return 0;
}

void aud_ext_commit_slot(uint32_t frame_no, uint32_t payload_bytes) {
  extaud_state_t& e = ex();
  if (!e.slot_desc) return;
  auto* d = dram_at<bits_info_t>(e.slot_desc);
  d->frame_num = frame_no;
  d->size_flags = (payload_bytes << 8) | (d->size_flags & 0xFF);
  iavobj_update_desc_buf_wp(e.object);
  e.slot_desc = 0;
}

int aud_ext_write_eos() {
  extaud_state_t& e = ex();
  uint32_t start = 0;
  if (!e.slot_desc && aud_ext_get_slot(&start) != 0) return -1;
  auto* d = dram_at<bits_info_t>(e.slot_desc);
  d->frame_num = BITS_FRAME_EOS;
  d->size_flags |= 0xFFFFFF00;
  iavobj_update_desc_buf_wp(e.object);
  e.slot_desc = 0;
  // The slot the parser held is gone: its burst is given up.
  e.parser.have_slot = 0;
  extaud_parser_resync(&e.parser);
  e.eos_written = 1;
  return 0;
}

void aud_ext_set_notice(int16_t queue, uint32_t frames) {
  extaud_state_t& e = ex();
  e.notice_queue = queue;
  e.frames_per_notice = frames;
  e.countdown = frames ? frames - 1 : 0;
  e.since_notice = 0;
}

void aud_ext_notify_frames() {
  extaud_state_t& e = ex();
  if (!e.frames_per_notice) return;
  ++e.since_notice;
  if (e.countdown) {
    --e.countdown;
    return;
  }
  const uint32_t n = e.frames_per_notice;
  if (e.notice_queue > 0) snd_mqueue(e.notice_queue, 0x50000006, n, e.parser.payload_bytes * n);
  e.countdown = n - 1;
  e.since_notice = 0;
}

// The frames since the last notice, exactly; nothing when there are none.
void aud_ext_notify_final() {
  extaud_state_t& e = ex();
  const uint32_t n = e.since_notice;
  if (n == 0 || e.notice_queue <= 0) return;
  snd_mqueue(e.notice_queue, 0x50000006, n, n * e.frames_per_block * 4);
  e.since_notice = 0;
  e.countdown = e.frames_per_notice ? e.frames_per_notice - 1 : 0;
}
