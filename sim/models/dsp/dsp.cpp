// The board's video DSP: registers, release and boot, the frame clocks, the result queue, the
// command trace and failure injection.
#include "sim/dsp.h"

#include <array>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <tuple>

#include "arch/dram.h"
#include "arch/dsp_log.h"
#include "encode.h"
#include "sim/dsp_cmd_decode.h"
#include "sim/dsp_io.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/video.h"
#include "sim/vin.h"
#include "ucode/ucode_format.h"

namespace sim {

using dsp::Cmd;
using dsp::CMD_MAX;
using dsp::CMD_SIZE;
using dsp::cmd_code;
using dsp::DSP_ADDR_MASK;
using dsp::dsp_mem;
constexpr uint32_t DSP_ADDR_NONE = 0xdeadbeefu;
// The audio clock the encode timestamps count: the board's audio PLL at its default rate.
constexpr uint32_t AUDIO_CLOCK_HZ = 12288000;

// One register window of the DSP: a control unit, the reset words or the DRAM controller.
class Dsp::Regs : public Model {
 public:
  Regs(Dsp& d, int which) : d_(d), which_(which) {}
  const char* name() const override {
    static const char* const names[] = {"dsp ctrl 0", "dsp ctrl 1", "dsp reset", "dramc"};
    return names[which_];
  }
  uint32_t read(uint32_t offset, unsigned) override {
    switch (which_) {
      case 0: case 1: return d_.ctrl_read(which_, offset);
      case 2: return d_.reset_read(offset);
      default: return d_.dramc_read(offset);
    }
  }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    switch (which_) {
      case 0: case 1: d_.ctrl_write(which_, offset, value); break;
      case 2: d_.reset_write(offset, value); break;
      default: d_.dramc_write(offset, value); break;
    }
  }

 private:
  Dsp& d_;
  int which_;
};

namespace dsp {

namespace {

uint32_t rd32(uint32_t dsp_addr) {
  uint32_t v;
  std::memcpy(&v, dsp_mem(dsp_addr, 4), 4);
  return v;
}
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32p(const uint8_t* p) { return ucode::get32(p); }

const char* source_name(Source s) {
  switch (s) {
    case Source::Default: return "default";
    case Source::Direct: return "direct";
    default: return "batch";
  }
}

}  // namespace

std::string trace_line(const TraceEntry& e) {
  char head[96];
  std::snprintf(head, sizeof head, "%" PRIu64 ".%06" PRIu64 " f%" PRIu64 " %s 0x%x ",
                e.time / NS_PER_MS, e.time % NS_PER_MS, e.frame, source_name(e.source), e.code);
  std::string s = head + e.name;
  for (const TraceField& f : e.fields) s += " " + f.name + "=" + std::to_string(f.value);
  if (e.missed) s += " [missed batch before]";
  if (e.over_max) s += " [more than 31 commands]";
  if (e.ignored) s += " [ignored in this mode]";
  if (!e.note.empty()) s += " [" + e.note + "]";
  return s;
}

void frame_rate_of(uint32_t code, uint32_t* num, uint32_t* den) {
  switch (code) {
    case 0x78: *num = 120, *den = 1; break;
    case 0: case 1: *num = 30000, *den = 1001; break;
    case 2: case 3: *num = 60000, *den = 1001; break;
    default: *num = code, *den = 1; break;
  }
}

void vin_frame_rate_of(uint32_t word, uint32_t* num, uint32_t* den) {
  switch (word) {
    case 0: *num = 30000, *den = 1001; break;
    case 1: *num = 60000, *den = 1001; break;
    default: frame_rate_of(word, num, den); break;
  }
}

ns_t frame_period_ns(uint32_t code) {
  switch (code) {
    case 0x78: return NS_PER_S / 120;
    case 0: case 1: return NS_PER_S * 1001 / 30000;
    case 2: case 3: return NS_PER_S * 1001 / 60000;
    default: return NS_PER_S / code;
  }
}

}  // namespace dsp

using dsp::Source;
using dsp::TraceEntry;

bool parse_dsp_production(const std::string& word, DspProduction* out) {
  if (word == "full") *out = DspProduction::Full;
  else if (word == "small") *out = DspProduction::Small;
  else if (word == "replay") *out = DspProduction::Replay;
  else return false;
  return true;
}

namespace {

// The name and fields of a command, from the tables of the command classes.
void describe_command(const Cmd& c, TraceEntry* e) {
  dsp::CmdDecoding d;
  dsp::decode_command(c, &d);
  e->name = d.name;
  for (const dsp::CmdField& f : d.fields) e->fields.push_back({f.name, f.value});
}

}  // namespace

Dsp::Dsp(Intc& intc, Vin& vin) : intc_(intc), vin_(vin), enc_(std::make_unique<dsp::EncodeEngine>()) {
  for (int i = 0; i < 4; ++i) regs_[i] = new Regs(*this, i);
  vout_ev_.fire = fire_vout;
  vdsp_ev_.fire = fire_vdsp;
  timer_ev_.fire = fire_timer;
  boot_ev_.fire = fire_boot;
  for (Event* e : {&vout_ev_, &vdsp_ev_, &timer_ev_, &boot_ev_}) e->owner = this;
  vin_.on_frame = [this] { on_vin_frame(); };
}

Dsp::~Dsp() {
  for (Event* e : {&vout_ev_, &vdsp_ev_, &timer_ev_, &boot_ev_}) sched().cancel(e);
  vin_.on_frame = nullptr;
  for (Regs* r : regs_) delete r;
  if (trace_file_) std::fclose(trace_file_);
}

void Dsp::set_production(DspProduction p) {
  production_ = p;
  enc_->set_production(p);
}

uint64_t Dsp::pictures_written() const { return enc_->pictures_written(); }
size_t Dsp::replay_pictures_kept() const { return enc_->replay_pictures_kept(); }
uint32_t Dsp::jpeg_total() const { return enc_->report().jpeg_total; }
uint32_t Dsp::thumb_total() const { return enc_->report().thumb_total; }
uint32_t Dsp::raw_pictures() const { return enc_->raw_pictures(); }
std::vector<dsp::CavlcExpect> Dsp::cavlc_expect() const { return enc_->cavlc_expect(); }
int Dsp::encode_width(uint32_t key) const { return enc_->stream_width(key); }
int Dsp::encode_height(uint32_t key) const { return enc_->stream_height(key); }

Model& Dsp::ctrl_regs(int unit) { return *regs_[unit & 1]; }
Model& Dsp::reset_regs() { return *regs_[2]; }
Model& Dsp::dramc() { return *regs_[3]; }

void Dsp::reset() {
  log_seq_ = 0;
  for (Event* e : {&vout_ev_, &vdsp_ev_, &timer_ev_, &boot_ev_}) sched().cancel(e);
  std::memset(ctrl_words_, 0, sizeof ctrl_words_);
  std::memset(reset_words_, 0, sizeof reset_words_);
  std::memset(dramc_regs_, 0, sizeof dramc_regs_);
  std::memset(dramc_busy_, 0, sizeof dramc_busy_);
  dramc_log_.clear();
  dramc_idle_at_ = 0;
  // The settings the boot loader leaves for the board's 128 MiB of DDR2: configuration, the two
  // timing words and the mode and extended-mode registers.
  for (const auto& [offset, value] : DRAMC_RESET) dramc_regs_[offset / 4] = value;
  reset_armed_ = false;
  running_ = booted_ = suspended_ = held_ = false;
  mode_ = UNKNOWN_MODE;
  enc_op_ = VIDEO_MODE;
  timer_mode_ = self_timer_ = false;
  vin_rate_code_ = 0;
  vin_period_ = 0;
  frame_shift_ = 0;
  vin_dropped_ = 0;
  std::memset(init_, 0, sizeof init_);
  rq_base_ = rq_size_ = next_slot_ = 0;
  mv_ = {};
  frame_ = vdsp_raised_ = vout_raised_ = 0;
  pts_ = frame_cmds_ = 0;
  pts_acc_ = 0;
  clock_pts_ = 0;
  clock_acc_ = 0;
  clock_frac_ = 0;
  clock_drift_ = 0;
  enc_->reset();
  area_ = area_counter_ = area_taken_ = 0;
  vout_area_ = 0;
  vout_clock_ = vout_failed_ = false;
  vout_ref_hz_ = 0;
  vout_ = DspVoutState{};
  last_vin_ = 0;
  vin_seen_ = false;
  never_idle_ = never_new_mode_ = hung_ = hang_armed_ = drop_next_ = false;
  hang_w_ = hang_h_ = drop_w_ = drop_h_ = 0;
  dsp::fifo_fail_omit_eos(false);
  refusal_.clear();
  guard_errors_ = 0;
  msg_digest_ = 0xcbf29ce484222325ull;
  trace_.clear();
  frame_trace_.clear();
  config_.reset();
  dec_.reset();
  rescale_ = Rescale{};
}

// ---- microcode ----

const char* Dsp::check_microcode(uint32_t base, uint32_t dbin_dsp) {
  struct Img { ucode::Image which; uint32_t at; };
  const Img imgs[] = {{ucode::CODE, ((base >> 16) & 0xff) << 20},
                      {ucode::MEMD, (base & 0xff) << 20},
                      {ucode::DBIN, dbin_dsp & DSP_ADDR_MASK}};
  static std::string why;
  static const char* const names[] = {"code image", "data image", "default binary"};
  for (const Img& i : imgs) {
    if (i.at == 0 || i.at >= DRAM_SIZE) {
      why = std::string(names[i.which]) + ": no address";
      return why.c_str();
    }
    const uint32_t avail = DRAM_SIZE - i.at;
    if (const char* bad = ucode::check_image(i.which, dsp_mem(i.at, 16), avail)) {
      char at[32];
      std::snprintf(at, sizeof at, " at 0x%08x: ", i.at);
      why = std::string(names[i.which]) + at + bad;
      return why.c_str();
    }
  }
  return nullptr;
}

// ---- registers ----

uint32_t Dsp::ctrl_read(int unit, uint32_t offset) {
  return offset < 16 ? ctrl_words_[unit][offset / 4] : 0;
}

void Dsp::ctrl_write(int unit, uint32_t offset, uint32_t value) {
  if (offset >= 16) return;
  ctrl_words_[unit][offset / 4] = value;
  if (offset == 4) {
    if (value & 1) {
      held_ = true;
      stop(false);
    }
    return;
  }
  if (offset != 0) return;
  if (value == 0xf) {
    if (ctrl_words_[0][0] == 0xf && ctrl_words_[1][0] == 0xf && !running_) release();
  } else if (value == 0xf0) {
    if (!suspended_ && running_) board_log("dsp: suspended");
    suspended_ = true;
    sched().cancel(&vdsp_ev_);
    sched().cancel(&timer_ev_);
    sched().cancel(&vout_ev_);
  } else if (value == 0 && suspended_ && ctrl_words_[0][0] == 0 && ctrl_words_[1][0] == 0) {
    suspended_ = false;
    if (running_) {
      schedule_timer();
      if (vout_clock_) schedule_vout();
    }
  }
}

uint32_t Dsp::reset_read(uint32_t offset) { return offset < 64 ? reset_words_[offset / 4] : 0; }

void Dsp::reset_write(uint32_t offset, uint32_t value) {
  if (offset >= 64) return;
  reset_words_[offset / 4] = value;
  if (value == 0x108) {
    reset_armed_ = true;
  } else if (value == 0 && reset_armed_) {
    reset_armed_ = false;
    stop(false);
  } else if (value == 0x101 && offset == 8 && hung_) {
    hung_ = false;
    board_log("dsp: woken");
    if (running_ && !suspended_) schedule_timer();
  }
}

// The DRAM controller's set-up commands: a write to the control words +0x0c to +0x1c reads busy
// (bit 31) until done; +0x20's command bits 24-31 and the start bits 0 of +0x24 and +0x28 read
// back set until done. The controller takes one command at a time, in the order written.
namespace {
uint32_t dramc_busy_bits(uint32_t offset, uint32_t value) {
  if (offset >= 0x0c && offset <= 0x1c) return 1u << 31;
  if (offset == 0x20) return value & 0xff000000u;
  if (offset == 0x24 || offset == 0x28) return value & 1u;
  return 0;
}
}  // namespace

uint32_t Dsp::dramc_read(uint32_t offset) {
  offset &= 0xfff;
  uint32_t& r = dramc_regs_[offset / 4];
  if (offset < 0x30 && dramc_busy_[offset / 4] && sched().now() >= dramc_busy_until_[offset / 4]) {
    r &= ~dramc_busy_[offset / 4];
    dramc_busy_[offset / 4] = 0;
  }
  return r | (offset < 0x30 ? dramc_busy_[offset / 4] : 0);
}
void Dsp::dramc_write(uint32_t offset, uint32_t value) {
  offset &= 0xfff;
  if (dramc_log_.size() < 4096) dramc_log_.push_back({offset, value});
  dramc_regs_[offset / 4] = value;
  const uint32_t busy = dramc_busy_bits(offset, value);
  if (offset < 0x30 && busy) {
    dramc_idle_at_ = std::max(dramc_idle_at_, sched().now()) + DRAMC_COMMAND_NS;
    dramc_busy_[offset / 4] = busy;
    dramc_busy_until_[offset / 4] = dramc_idle_at_;
  }
}

// ---- release, boot and stop ----

void Dsp::release() {
  if (held_) {
    board_log("dsp: released while held in reset; it stays stopped");
    return;
  }
  for (uint32_t i = 0; i < INIT_WORDS; ++i) init_[i] = dsp::rd32(INIT_DATA + 4 * i);
  if (const char* why = check_microcode(dram_dsp_base(), init_[0])) {
    refusal_ = why;
    board_log("dsp: the microcode is not usable (%s); the DSP does not start", why);
    return;
  }
  refusal_.clear();
  running_ = true;
  suspended_ = false;
  rq_base_ = init_[3] & DSP_ADDR_MASK;
  rq_size_ = init_[4];
  if (rq_size_ < MSG_SIZE * MSG_SLOTS) board_log("dsp: result queue of %u bytes", rq_size_);
  next_slot_ = 0;
  area_ = init_[1] & DSP_ADDR_MASK;
  enc_->set_dsp_buffer(init_[10], init_[11]);
  area_counter_ = dsp::rd32(area_);
  area_taken_ = dsp::rd32(area_ + 4);
  mode_ = init_[7] & 0xff;
  enc_op_ = VIDEO_MODE;
  timer_mode_ = self_timer_ = false;
  vin_seen_ = false;
  // The boot configuration, read once.
  if (!booted_ && init_[8]) {
    const uint32_t q = init_[8] & DSP_ADDR_MASK;
    uint32_t n = dsp::rd32(q + 4);
    const bool over = n > CMD_MAX;
    if (over) n = CMD_MAX;
    for (uint32_t i = 0; i < n; ++i) {
      Cmd c;
      std::memcpy(c.data(), dsp_mem(q + 8 + i * CMD_SIZE, CMD_SIZE), CMD_SIZE);
      act(c, Source::Default, frame_, false, over);
    }
  }
  booted_ = true;
  board_log("dsp: released in %s", mode_ == DECODE_MODE ? "DECODE_MODE" : "ENCODE_MODE");
  if (init_[6]) start_vout_clock(init_[6]);
  sched().schedule_in(&boot_ev_, BOOT_NS);
}

void Dsp::fire_boot(Event* e) {
  Dsp* d = static_cast<Dsp*>(e->owner);
  if (!d->running_ || d->suspended_) return;
  // The first frame: the DSP reports its idle state.
  if (d->mode_ == ENCODE_MODE) d->frame();
  d->schedule_timer();
}

void Dsp::stop(bool keep_vout) {
  if (running_) board_log("dsp: stopped");
  enc_->reset();
  running_ = false;
  suspended_ = false;
  mode_ = UNKNOWN_MODE;
  for (Event* e : {&vdsp_ev_, &timer_ev_, &boot_ev_}) sched().cancel(e);
  if (!keep_vout) stop_vout_clock();
}

// ---- clocks ----

ns_t Dsp::input_period() const {
  uint32_t num, den;
  dsp::vin_frame_rate_of(vin_rate_code_, &num, &den);
  return static_cast<ns_t>(NS_PER_S * den / num);
}

int Dsp::input_shift() const {
  if (timer_mode_ || !vin_seen_ || !vin_period_) return 0;
  const double r = static_cast<double>(vin_period_) / static_cast<double>(input_period());
  if (r > 0.9 && r < 1.1) return 0;
  return std::clamp(static_cast<int>(std::lround(std::log2(r))), -4, 4);
}

void Dsp::schedule_timer() {
  if (running_ && !suspended_ && mode_ == ENCODE_MODE) sched().schedule_in(&timer_ev_, input_period());
}

dsp::CaptureWindow Dsp::capture_window() const {
  const Vin::Window now = vin_.window(), start = vin_.start_window();
  dsp::CaptureWindow c{};
  c.xs = now.xs, c.ys = now.ys, c.xe = now.xe, c.ye = now.ye;
  c.start_xs = start.xs, c.start_ys = start.ys, c.start_xe = start.xe, c.start_ye = start.ye;
  if (sensor_readout) std::tie(c.readout_w, c.readout_h) = sensor_readout();
  return c;
}

void Dsp::on_vin_frame() {
  if (vin_seen_) vin_period_ = sched().now() - last_vin_;
  last_vin_ = sched().now();
  vin_seen_ = true;
  if (self_timer_) return;
  if (!running_ || suspended_ || mode_ != ENCODE_MODE || timer_mode_) return;
  // A read-out faster than the preprocessing's rate is taken at that rate: the frames between
  // are dropped at the input.
  const int shift = input_shift();
  if (shift < 0 && (++vin_dropped_ & ((1u << -shift) - 1)) != 0) return;
  if (!vdsp_ev_.scheduled()) sched().schedule_in(&vdsp_ev_, VDSP_DELAY_NS);
}

void Dsp::fire_vdsp(Event* e) {
  Dsp* d = static_cast<Dsp*>(e->owner);
  if (d->running_ && !d->suspended_ && d->mode_ == ENCODE_MODE) d->frame();
}

// The DSP's own timer: it paces ENCODE_MODE in timer mode and while no input comes in; an input
// that stops after it came puts the DSP into timer mode by itself.
void Dsp::fire_timer(Event* e) {
  Dsp* d = static_cast<Dsp*>(e->owner);
  if (!d->running_ || d->suspended_ || d->mode_ != ENCODE_MODE) return;
  // A slowed sensor's frames come later than the preprocessing's rate says, but they come: the
  // first frame of a slower rate is as much as four periods of the last one away (60 to 15).
  const ns_t period = std::max(d->input_period(), d->vin_period_);
  const bool input = d->vin_seen_ && sched().now() - d->last_vin_ <= 4 * period + period / 2;
  if (!d->timer_mode_ && d->vin_seen_ && !input) {
    board_log("dsp: the video input is lost; timer mode");
    d->timer_mode_ = d->self_timer_ = true;
  }
  if (d->timer_mode_ || !input) d->frame();
  d->schedule_timer();
}

void Dsp::start_vout_clock(uint32_t settings_dsp) {
  vout_area_ = settings_dsp & DSP_ADDR_MASK;
  vout_clock_ = true;
  if (!vout_ev_.scheduled()) schedule_vout();
}

void Dsp::stop_vout_clock() {
  vout_clock_ = false;
  sched().cancel(&vout_ev_);
}

void Dsp::fail_vout_clock(bool on) {
  vout_failed_ = on;
  if (on) sched().cancel(&vout_ev_);
  else if (vout_clock_ && !suspended_) schedule_vout();
}

void Dsp::schedule_vout() {
  if (vout_failed_ || suspended_ || !vout_clock_) return;
  const uint32_t code = vout_.frame_rate;
  uint64_t period = code ? dsp::frame_period_ns(code) : NS_PER_S * 1001 / 60000;
  const double hz = vout_pixel_hz ? vout_pixel_hz() : 0;
  if (hz > 0) {
    const double ratio = vout_ref_hz_ > 0 ? hz / vout_ref_hz_ : 0;
    if (ratio < 0.99 || ratio > 1.01) vout_ref_hz_ = hz;
    else period = static_cast<uint64_t>(static_cast<double>(period) / ratio + 0.5);
  }
  sched().schedule_in(&vout_ev_, period);
}

void Dsp::read_vout_settings() {
  if (!vout_area_) return;
  const uint8_t* p = dsp_mem(vout_area_, 48);
  DspVoutState& v = vout_;
  v.format = p[0];
  v.frame_rate = p[1];
  v.width = dsp::rd16(p + 4);
  v.height = dsp::rd16(p + 6);
  v.osd_addr[0] = dsp::rd32p(p + 8);
  v.osd_addr[1] = dsp::rd32p(p + 12);
  for (int i = 0; i < 2; ++i) {
    v.osd_width[i] = dsp::rd16(p + 16 + 6 * i);
    v.osd_height[i] = dsp::rd16(p + 18 + 6 * i);
    v.osd_pitch[i] = dsp::rd16(p + 20 + 6 * i);
  }
  v.default_y = dsp::rd32p(p + 28);
  v.default_uv = dsp::rd32p(p + 32);
  v.default_pitch = dsp::rd16(p + 36);
  v.default_height = dsp::rd16(p + 38);
  v.polarity = p[40];
  v.flip = p[41];
  v.reset = p[42];
  v.osd_progressive = p[43];
  v.osd_buf = dsp::rd16(p + 44);
  v.showing = v.reset != 1;
}

void Dsp::fire_vout(Event* e) {
  Dsp* d = static_cast<Dsp*>(e->owner);
  if (!d->vout_clock_ || d->vout_failed_ || d->suspended_) return;
  d->read_vout_settings();
  ++d->vout_.frames;
  // In DECODE_MODE the output's frame is the DSP's frame; its interrupt comes in every mode.
  if (d->running_ && d->mode_ == DECODE_MODE) d->frame();
  d->raise(DSP_VOUT_IRQ);
  d->schedule_vout();
}

// ---- frames ----

void Dsp::frame() {
  if (mode_ == ENCODE_MODE && hung_) return;
  ++frame_;
  log_record(ucode::LOG_FRAME.at, {static_cast<uint32_t>(frame_), mode_});
  const uint32_t before = mode_;
  if (mode_ == ENCODE_MODE) {
    // The pictures encoded since the last frame are written first; then this frame's time.
    enc_->commit();
    uint32_t num, den;
    dsp::vin_frame_rate_of(vin_rate_code_, &num, &den);
    // The clocks count the frame's real duration: twice the rate's period for a sensor slowed
    // to half of it.
    frame_shift_ = std::max(input_shift(), 0);
    den <<= frame_shift_;
    pts_acc_ += 90000ull * den;
    pts_ += static_cast<uint32_t>(pts_acc_ / num);
    pts_acc_ %= num;
    const double audio_hz = audio_clock_hz ? audio_clock_hz() : 0;
    uint32_t ticks = 0;
    if (audio_hz > 0 && audio_hz != AUDIO_CLOCK_HZ) {
      clock_frac_ += audio_hz * den / num;
      ticks = static_cast<uint32_t>(clock_frac_);
      clock_frac_ -= ticks;
    } else {
      clock_acc_ += uint64_t{AUDIO_CLOCK_HZ} * den;
      ticks = static_cast<uint32_t>(clock_acc_ / num);
      clock_acc_ %= num;
    }
    clock_pts_ += ticks + static_cast<uint32_t>(clock_drift_);
  }
  read_commands(frame_);
  config_.read_no_delay();
  if (!running_) return;
  if (mode_ == ENCODE_MODE && mode_ == before && !timer_mode_) {
    // The black level of the four video-input registers (15-bit two's complement), in the
    // sensor's read-out order.
    std::array<int, 4> black{};
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = vin_.reg(Vin::BLACK + 4 * i) & 0x7FFF;
      black[i] = v & 0x4000 ? static_cast<int>(v) - 0x8000 : static_cast<int>(v);
    }
    enc_->set_black_level(black);
    enc_->set_capture_window(capture_window());
    enc_->capture(frame_, pts_, config_, frame_shift_);
  }
  if (mode_ != before) {
    // The reset command took effect: the new mode's clock paces from now on.
    if (mode_ == DECODE_MODE) sched().cancel(&timer_ev_);
    else schedule_timer();
    return;
  }
  write_message();
  if ((hang_w_ || drop_w_) && mode_ == ENCODE_MODE) {
    const dsp::CaptureWindow c = capture_window();
    const auto is = [&c](unsigned w, unsigned h) {
      return w && c.xe >= c.xs && c.ye >= c.ys && c.xe - c.xs + 1 == w && c.ye - c.ys + 1 == h;
    };
    if (is(hang_w_, hang_h_)) {
      board_log("dsp: the capture window %ux%u", hang_w_, hang_h_);
      hang_armed_ = true;
    }
    if (is(drop_w_, drop_h_) && (frame_ & 1)) drop_next_ = true;
  }
  if (hang_armed_ && mode_ == ENCODE_MODE) {
    hang_armed_ = false;
    hung_ = true;
    board_log("dsp: hung");
  }
  if (mode_ == ENCODE_MODE) raise(DSP_VDSP_IRQ);
}

void Dsp::read_commands(uint64_t frame_no) {
  frame_cmds_ = 0;
  if (!area_) return;
  const uint32_t counter = dsp::rd32(area_);
  uint32_t n = dsp::rd32(area_ + 4);
  const bool over = n > CMD_MAX;
  if (over) n = CMD_MAX;
  uint32_t first = 0;
  Source src = Source::Batch;
  bool missed = false;
  if (counter != area_counter_) {
    missed = counter - area_counter_ > 1;
    area_counter_ = counter;
  } else {
    // No delivery since the last frame: only commands written straight into the area are new.
    if (n <= area_taken_) return;
    first = area_taken_;
    src = Source::Direct;
  }
  area_taken_ = n;
  for (uint32_t i = first; i < n; ++i) {
    Cmd c;
    std::memcpy(c.data(), dsp_mem(area_ + 8 + i * CMD_SIZE, CMD_SIZE), CMD_SIZE);
    ++frame_cmds_;
    act(c, src, frame_no, missed && i == first, over && i == first);
    if (!running_) return;
  }
}

void Dsp::act(const Cmd& c, Source src, uint64_t frame_no, bool missed, bool over_max) {
  const uint32_t code = cmd_code(c) & 0xffffff;
  const uint32_t cls = (code >> 12) & 0xf;
  TraceEntry e;
  e.time = sched().now();
  e.frame = frame_no;
  e.source = src;
  e.code = code;
  e.missed = missed;
  e.over_max = over_max;
  if (keep_trace_ || trace_file_) describe_command(c, &e);
  // H.264 encode commands are for ENCODE_MODE, decode commands for DECODE_MODE.
  const bool enc_only = cls == 3 || code == 0x1008;
  const bool dec_only = cls == 5;
  e.ignored = (enc_only && mode_ != ENCODE_MODE) || (dec_only && mode_ != DECODE_MODE);
  if (e.ignored) {
    record(std::move(e));
    return;
  }
  config_.apply_command(c);
  const uint32_t word0 = cmd_code(c);
  switch (code) {
    case 0x3004:
      e.note = enc_->start((word0 >> 24) & 0x3f, word0 >> 30, config_, vin_rate_code_);
      break;
    case 0x3007:
      e.note = enc_->stop((word0 >> 24) & 0x3f, word0 >> 30);
      break;
    case 0xff0a:
      enc_->set_rate_factor(config_.rate_control_value());
      break;
    case 0x4001: case 0x4002: case 0x4005: case 0x4006: case 0x4008: case 0x4009: case 0x400a:
    case 0x4013: case 0x4014:
      if (mode_ == ENCODE_MODE) e.note = enc_->still_command(c, config_);
      break;
    default:
      break;
  }
  record(std::move(e));
  switch (code) {
    case 0x1006:
      if (never_new_mode_) break;
      enc_->reset();
      mode_ = dsp::rd32(INIT_DATA + 7 * 4) & 0xff;
      init_[7] = mode_;
      next_slot_ = 0;
      if (guard(rq_base_, 4, "mode word")) std::memcpy(dsp_mem(rq_base_, 4), &mode_, 4);
      enc_op_ = VIDEO_MODE;
      timer_mode_ = self_timer_ = false;
      dec_.reset();
      rescale_ = prev_rescale_ = fade_rescale_ = frozen_rescale_ = Rescale{};
      freeze_ = 0;
      frozen_ = dsp::YuvPicture{};
      break;
    case 0x1008:
      timer_mode_ = true;
      break;
    case 0x4001:
      // A still is taken from the sensor's frames: the timer mode the capture was prepared in
      // ends with it (an input that is lost keeps the DSP on its own timer).
      if (!self_timer_) timer_mode_ = false;
      break;
    case 0x3001:
      vin_rate_code_ = (c[7] & 0x7fu) | uint32_t{c[59]} << 7;
      timer_mode_ = self_timer_ = false;
      break;
    default:
      break;
  }
  if (mode_ == DECODE_MODE && code == 0x5005) {
    const auto u16 = [&c](unsigned o) { return static_cast<uint16_t>(c[o] | c[o + 1] << 8); };
    prev_rescale_ = rescale_;
    rescale_ = Rescale{u16(4),  u16(6),  u16(8),  u16(10), u16(12),  u16(14),  dsp::rd32p(&c[16]),
                       dsp::rd32p(&c[20]), c[27] != 0, u16(28), u16(30), u16(32), u16(34), c[24] != 0};
  }
  if (mode_ == DECODE_MODE && code == 0x5010 && c[5] == 0) rescale_ = Rescale{};  // a page is no still
  // A movie's decoding starts on the whole picture: the window a still left is not its own.
  if (mode_ == DECODE_MODE && code == 0x1004) rescale_ = Rescale{};
  if (mode_ == DECODE_MODE && code == 0x5012) {
    // Freeze 1 keeps what is shown until the new still is released with 3 (or 0).
    if (c[4] == 1 && freeze_ != 1) {
      frozen_ = dec_.shown();
      frozen_rescale_ = prev_rescale_;
      frozen_rot_ = dec_.rotation();
    }
    freeze_ = c[4];
    if (freeze_ != 1) frozen_ = dsp::YuvPicture{};
  }
  if (mode_ == DECODE_MODE) {
    const uint32_t fades = dec_.fades_started();
    dec_.set_output_size(vout_.width, vout_.height);
    dec_.set_dsp_buffer(init_[10], init_[11]);
    dec_.command(c, config_);
    if (dec_.fades_started() != fades) fade_rescale_ = prev_rescale_;
    if ((code == 0x5003 || code == 0x5005) && dec_.state() == dsp::Decoder::DEC_JPEGSTILL) keep_rescaled();
  }
}

// The still as VOUT 0 shows it, kept in the DSP's buffer for the ARM's post-processing.
void Dsp::keep_rescaled() {
  const Rescale& r = rescale_;
  if (!r.yuv || !r.win_w || !r.win_h || dec_.shown().empty()) return;
  Picture out;
  out.width = vout_.width ? vout_.width : 720;
  out.height = vout_.height ? vout_.height : 480;
  out.rgb.assign(size_t(out.width) * out.height * 3, 0);
  draw_still(dec_.shown(), r, dec_.rotation(), out);
  const unsigned x0 = std::min<unsigned>(r.win_x, out.width), y0 = std::min<unsigned>(r.win_y, out.height);
  const unsigned w = std::min<unsigned>(r.win_w, out.width - x0), h = std::min<unsigned>(r.win_h, out.height - y0);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (unsigned y = 0; y < h; ++y)
    std::memcpy(&rgb[size_t(y) * w * 3], &out.rgb[(size_t(y0 + y) * out.width + x0) * 3], size_t(w) * 3);
  dec_.keep_rescaled(rgb, w, h);
}

void Dsp::write_message() {
  if (!rq_base_) return;
  const uint32_t at = rq_base_ + next_slot_ * MSG_SIZE;
  if (!guard(at, MSG_SIZE, "message")) return;
  uint8_t m[MSG_SIZE] = {};
  auto put = [&m](uint32_t off, uint32_t v) { ucode::put32(m + off, v); };
  put(0, mode_);
  put(4, static_cast<uint32_t>(frame_));
  put(0x0c, frame_cmds_);
  if (mode_ == ENCODE_MODE) {
    enc_op_ = timer_mode_ ? TIMER_MODE : VIDEO_MODE;
    const dsp::EncodeReport& r = enc_->report();
    put(0x10, r.stat);
    put(0x14, r.stat == DSP_ADDR_NONE ? 0 : 0xa00);
    put(0x1c, r.raw_w);
    put(0x20, r.raw_h);
    put(0x24, r.raw_pitch);
    put(0x38, r.raw_addr);
    put(0x3c, r.thumb_y);
    put(0x40, r.thumb_uv);
    put(0x44, r.thumb_pitch);
    put(0x48, r.enc_y);
    put(0x4c, r.enc_uv);
    put(0x50, r.enc_pitch);
    put(0x54, r.prev_y);
    put(0x58, r.prev_uv);
    put(0x5c, r.prev_pitch);
    put(0x60, r.total);
    put(0x64, r.jpeg_total);
    put(0x68, r.thumb_total);
    if (!timer_mode_) enc_op_ = r.op_mode;  // MJPEG_MODE or RJPEG_MODE for a JPEG capture
    m[0x6c] = enc_op_;
    m[0x70] = never_idle_ ? 6 : r.busy ? 1 : 0;
    m[0x71] = r.capture_state;
    put(0x74, clock_pts_);
    put(0x7c, r.fade_gain);
    write_motion_vectors();
  } else {
    const uint32_t shown_before = dec_.decoded();
    dec_.tick(sched().now());
    if (keep_trace_ && dec_.decoded() != shown_before && !dec_.shown().empty()) {
      const unsigned ow = vout_.width ? vout_.width : 720, oh = vout_.height ? vout_.height : 480;
      const Rescale& r = rescale_;
      const bool win = r.win_w && r.win_h;
      frame_trace_.push_back({sched().now(), dec_.shown().pts, ow, oh, win ? r.win_x : 0u,
                              win ? r.win_y : 0u, win ? r.win_w : ow, win ? r.win_h : oh});
    }
    dec_.fill_message(m);
    put(0x10, static_cast<uint32_t>(vout_.frames));
    if (never_idle_) m[0x2c] = 9;
  }
  std::memcpy(dsp_mem(at, MSG_SIZE), m, MSG_SIZE);
  for (uint8_t b : m) msg_digest_ = (msg_digest_ ^ b) * 0x100000001b3ull;
  next_slot_ = (next_slot_ + 1) % MSG_SLOTS;
}

// The motion of the picture since the last frame as the DSP's block matching finds it: every
// block's vector (from the block to where it was, in read-out pixels) is the camera's movement
// less the capture window's, counted in 64 bins of two pixels per axis (a fraction between two
// bins shares the blocks), left at 0x800 of the result area with a new frame count at 0x804.
void Dsp::write_motion_vectors() {
  if (!rq_base_) return;
  const std::array<double, 2> d = video::scene_shake(sched().now());
  const Vin::Window w = vin_.window();
  const double win[2] = {static_cast<double>(w.xs), static_cast<double>(w.ys)};
  if (!mv_.seen) {
    mv_.seen = true;
    mv_.shake = d;
    mv_.win[0] = win[0], mv_.win[1] = win[1];
    return;
  }
  constexpr uint32_t MV_AT = 0x800, RECORD = 0x11C, HIST_X = 0x10, HIST_Y = 0x90, BLOCKS = 0x110,
                     VALID = 0x11A;
  constexpr int BLOCK_COUNT = 600;
  uint8_t rec[RECORD] = {};
  ++mv_.frames;
  ucode::put32(rec + 4, mv_.frames);
  for (int a = 0; a < 2; ++a) {
    const double v = ((win[a] - mv_.win[a]) - (d[a] - mv_.shake[a])) / 2;  // in bins
    const double lo = std::floor(v);
    const int n_hi = static_cast<int>(std::lround((v - lo) * BLOCK_COUNT));
    const int bins[2] = {static_cast<int>(lo), static_cast<int>(lo) + 1};
    const int counts[2] = {BLOCK_COUNT - n_hi, n_hi};
    for (int k = 0; k < 2; ++k) {
      const int m = std::clamp(bins[k], -32, 31);
      const uint32_t at = (a ? HIST_Y : HIST_X) + 2 * static_cast<uint32_t>(m < 0 ? m + 64 : m);
      const uint16_t was = static_cast<uint16_t>(rec[at] | rec[at + 1] << 8);
      const uint16_t now = static_cast<uint16_t>(was + counts[k]);
      rec[at] = static_cast<uint8_t>(now);
      rec[at + 1] = static_cast<uint8_t>(now >> 8);
    }
  }
  rec[BLOCKS] = static_cast<uint8_t>(BLOCK_COUNT & 0xFF);
  rec[BLOCKS + 1] = static_cast<uint8_t>(BLOCK_COUNT >> 8);
  rec[VALID] = 1;
  std::memcpy(dsp_mem(rq_base_ + MV_AT, RECORD), rec, RECORD);
  mv_.shake = d;
  mv_.win[0] = win[0], mv_.win[1] = win[1];
}

void Dsp::raise(unsigned line) {
  // The injected drop takes the next interrupt that paces the current mode.
  const unsigned pacing = mode_ == DECODE_MODE ? DSP_VOUT_IRQ : DSP_VDSP_IRQ;
  if (drop_next_ && running_ && line == pacing) {
    drop_next_ = false;
    return;
  }
  intc_.pulse(line);
  ++(line == DSP_VOUT_IRQ ? vout_raised_ : vdsp_raised_);
}

bool Dsp::guard(uint32_t a, uint32_t len, const char* what) {
  a &= DSP_ADDR_MASK;
  if (rq_base_ && a >= rq_base_ && uint64_t{a} + len <= uint64_t{rq_base_} + MSG_SIZE * MSG_SLOTS)
    return true;
  ++guard_errors_;
  board_log("dsp: %s write at 0x%08x (%u bytes) outside the areas it was given", what, a, len);
  return false;
}

void Dsp::fail_omit_eos(bool on) { dsp::fifo_fail_omit_eos(on); }

void Dsp::fail_hang(bool on) {
  if (on) hang_armed_ = true;
  else hang_armed_ = hung_ = false;
}

namespace {

bool in_dram(uint32_t dsp_addr, uint64_t len) { return dsp_addr && dsp_addr + len <= DRAM_SIZE; }

// A picture of a luma plane and an interleaved 4:2:0 chroma plane in memory, drawn over p:
// nearest source pixel for each output pixel; with `tile` the rows repeat down the output
// instead (the default image is a few lines that fill the screen).
bool draw_planes(uint32_t y_addr, uint32_t uv_addr, unsigned w, unsigned h, unsigned pitch, bool tile, Picture& p) {
  y_addr &= DSP_ADDR_MASK;
  uv_addr &= DSP_ADDR_MASK;
  if (!w || !h || pitch < w || !in_dram(y_addr, uint64_t{pitch} * h) ||
      !in_dram(uv_addr, uint64_t{pitch} * ((h + 1) / 2)))
    return false;
  const uint8_t* y = dsp_mem(y_addr, pitch * h);
  const uint8_t* uv = dsp_mem(uv_addr, pitch * ((h + 1) / 2));
  for (unsigned oy = 0; oy < p.height; ++oy) {
    const unsigned sy = tile ? oy % h : static_cast<unsigned>(uint64_t{oy} * h / p.height);
    for (unsigned ox = 0; ox < p.width; ++ox) {
      const unsigned sx = static_cast<unsigned>(uint64_t{ox} * w / p.width);
      const uint8_t* c = &uv[size_t(sy / 2) * pitch + (sx & ~1u)];
      Vout::ycbcr_to_rgb(uint32_t{y[size_t(sy) * pitch + sx]} << 16 | uint32_t{c[0]} << 8 | c[1],
                         &p.rgb[(size_t(oy) * p.width + ox) * 3]);
    }
  }
  return true;
}

}  // namespace

bool Dsp::draw_video(Picture& p) const {
  if (p.width == 0 || p.height == 0) return false;
  const dsp::YuvPicture& v = dec_.shown();
  if (mode_ == ENCODE_MODE && vout_clock_) {
    // A preview wider than the output's window (pan & scan) loses as many columns on each side
    // as the output's settings word +44 says.
    const auto cut_of = [&](unsigned w) { return 2u * vout_.osd_buf < w ? unsigned{vout_.osd_buf} : 0u; };
    const dsp::EncodeReport& r = enc_->report();
    const unsigned pcut = cut_of(r.prev_pitch) & ~1u;
    if (r.prev_y != DSP_ADDR_NONE &&
        draw_planes(r.prev_y + pcut, r.prev_uv + pcut, r.prev_pitch - 2 * pcut, r.prev_h, r.prev_pitch, false, p))
      return true;
    video::Yuv live;
    if (enc_->live_picture(frame_, config_, &live)) {
      const unsigned cut = cut_of(static_cast<unsigned>(live.w)), shown = static_cast<unsigned>(live.w) - 2 * cut;
      for (unsigned oy = 0; oy < p.height; ++oy) {
        const unsigned sy = static_cast<unsigned>(uint64_t{oy} * live.h / p.height);
        for (unsigned ox = 0; ox < p.width; ++ox) {
          const unsigned sx = cut + static_cast<unsigned>(uint64_t{ox} * shown / p.width);
          const size_t c = size_t(sy / 2) * (live.w / 2) + sx / 2;
          Vout::ycbcr_to_rgb(uint32_t{live.y()[size_t(sy) * live.w + sx]} << 16 | uint32_t{live.u()[c]} << 8 | live.v()[c],
                             &p.rgb[(size_t(oy) * p.width + ox) * 3]);
        }
      }
      return true;
    }
  }
  if (mode_ != DECODE_MODE || v.empty()) {
    // Nothing to show: the default image, a few lines the output repeats down the screen.
    const DspVoutState& o = vout_;
    return vout_clock_ && o.default_y && o.default_height &&
           draw_planes(o.default_y, o.default_uv, o.width ? std::min<unsigned>(o.width, o.default_pitch) : o.default_pitch,
                       o.default_height, o.default_pitch, true, p);
  }
  if (freeze_ == 1 && !frozen_.empty()) {
    draw_still(frozen_, frozen_rescale_, frozen_rot_, p);
    return true;
  }
  draw_still(v, rescale_, dec_.rotation(), p);
  const uint32_t alpha = dec_.alpha();
  if (alpha && !dec_.fade_from().empty()) {
    // Mid cross-fade: the still shown before over the new one by the alpha left.
    Picture old;
    old.width = p.width;
    old.height = p.height;
    old.rgb.assign(p.rgb.size(), 0);
    draw_still(dec_.fade_from(), fade_rescale_, dec_.fade_from_rotation(), old);
    for (size_t i = 0; i < p.rgb.size(); ++i)
      p.rgb[i] = static_cast<uint8_t>((old.rgb[i] * alpha + p.rgb[i] * (255 - alpha) + 127) / 255);
  }
  return true;
}

void Dsp::draw_still(const dsp::YuvPicture& v, const Rescale& r, uint8_t rot, Picture& p) const {
  // The output's coordinates are VOUT 0's; the picture drawn may be of another size.
  const unsigned ow = vout_.width ? vout_.width : p.width, oh = vout_.height ? vout_.height : p.height;
  const auto to_x = [&](unsigned x) { return std::min<unsigned>(p.width, static_cast<unsigned>(uint64_t{x} * p.width / ow)); };
  const auto to_y = [&](unsigned y) { return std::min<unsigned>(p.height, static_cast<unsigned>(uint64_t{y} * p.height / oh)); };
  // Draws the source window [sx0, sx0 + sw) x [sy0, sy0 + sh) into [x0, x1) x [y0, y1) of p,
  // nearest source pixel for each output pixel.
  const auto blit = [&](double sx0, double sy0, double sw, double sh, unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    for (unsigned y = y0; y < y1; ++y) {
      const unsigned sy = std::min(v.height - 1, static_cast<unsigned>(sy0 + (y - y0) * sh / (y1 - y0)));
      for (unsigned x = x0; x < x1; ++x) {
        const unsigned sx = std::min(v.width - 1, static_cast<unsigned>(sx0 + (x - x0) * sw / (x1 - x0)));
        uint8_t* o = &p.rgb[(size_t(y) * p.width + x) * 3];
        if (!v.rgb.empty()) {
          std::memcpy(o, &v.rgb[(size_t(sy) * v.width + sx) * 3], 3);
          continue;
        }
        const unsigned cw = (v.width + 1) / 2;
        const size_t c = size_t(sy / 2) * cw + sx / 2;
        Vout::ycbcr_to_rgb(uint32_t{v.y[size_t(sy) * v.width + sx]} << 16 | uint32_t{v.u[c]} << 8 | v.v[c], o);
      }
    }
  };
  if (!r.win_w || !r.win_h) {
    blit(0, 0, v.width, v.height, 0, 0, p.width, p.height);
    return;
  }
  // Rescaled: the zoomed window around the centre (kept inside the picture) in the display
  // window, black around it.
  std::fill(p.rgb.begin(), p.rgb.end(), 0);
  double sw = 0, sh = 0, cx = 0, cy = 0;
  if (r.yuv && r.zoom_x && r.zoom_y) {
    // Output pixels per picture pixel around a centre of the picture as decoded, turned with it.
    // A movie the small production recorded is coded at a quarter of the size its file declares,
    // which is the size the firmware's window speaks of.
    const double k = production_ == DspProduction::Small && v.rgb.empty() ? 4 : 1;
    const bool across = rot == 1 || rot == 2;
    const double zx = k * (across ? r.zoom_y : r.zoom_x) / 65536.0, zy = k * (across ? r.zoom_x : r.zoom_y) / 65536.0;
    sw = std::min<double>(r.win_w / zx, v.width);
    sh = std::min<double>(r.win_h / zy, v.height);
    const double px = r.center_x / k, py = r.center_y / k;
    switch (rot) {
      case 1: cx = v.width - 1 - py, cy = px; break;
      case 2: cx = py, cy = v.height - 1 - px; break;
      case 3: cx = v.width - 1 - px, cy = v.height - 1 - py; break;
      case 4: cx = v.width - 1 - px, cy = py; break;
      default: cx = px, cy = py; break;
    }
  } else {
    const double zx = r.zoom_x ? std::max(r.zoom_x / 65536.0, 1.0) : 1.0;
    const double zy = r.zoom_y ? std::max(r.zoom_y / 65536.0, 1.0) : 1.0;
    sw = v.width / zx, sh = v.height / zy;
    cx = r.center_x ? r.center_x : v.width / 2.0, cy = r.center_y ? r.center_y : v.height / 2.0;
  }
  const double sx0 = std::clamp(cx - sw / 2, 0.0, v.width - sw), sy0 = std::clamp(cy - sh / 2, 0.0, v.height - sh);
  const unsigned x0 = to_x(r.win_x), y0 = to_y(r.win_y), x1 = to_x(r.win_x + r.win_w), y1 = to_y(r.win_y + r.win_h);
  if (x1 > x0 && y1 > y0) blit(sx0, sy0, sw, sh, x0, y0, x1, y1);
  if (r.pip && r.pip_w && r.pip_h) {
    const unsigned px0 = to_x(r.pip_x), py0 = to_y(r.pip_y), px1 = to_x(r.pip_x + r.pip_w), py1 = to_y(r.pip_y + r.pip_h);
    if (px1 > px0 && py1 > py0) blit(0, 0, v.width, v.height, px0, py0, px1, py1);
  }
}

std::vector<Vout::OsdPlane> Dsp::osd_planes() const {
  std::vector<Vout::OsdPlane> out;
  if (!vout_clock_ || !vout_.showing) return out;
  for (int i = 0; i < 2; ++i) {
    const uint32_t a = vout_.osd_addr[i] & DSP_ADDR_MASK;
    const unsigned w = vout_.osd_width[i], h = vout_.osd_height[i], pitch = std::max(vout_.osd_pitch[i], vout_.osd_width[i]);
    if (!w || !h || !in_dram(a, uint64_t{pitch} * h)) continue;
    out.push_back({dsp_mem(a, pitch * h), w, h, pitch});
  }
  return out;
}

// ---- trace ----

// Appends a record to the log ring in DRAM, as the microcode does for what it executes.
void Dsp::log_record(uint32_t fmt_at, std::initializer_list<uint32_t> args) {
  uint8_t rec[ucode::LOG_RECORD_SIZE] = {};
  ++log_seq_;
  ucode::put32(rec, log_seq_);
  ucode::put32(rec + 8, fmt_at - ucode::LOG_ADDR_BIAS);
  uint8_t* arg = rec + 12;
  for (uint32_t a : args) {
    if (arg + 4 > rec + sizeof rec) break;
    ucode::put32(arg, a);
    arg += 4;
  }
  const uint32_t slot = (log_seq_ - 1) % DSP_LOG_RECORDS;
  std::memcpy(dram_ptr(DSP_LOG_BASE + slot * ucode::LOG_RECORD_SIZE), rec, sizeof rec);
}

void Dsp::record(TraceEntry e) {
  if (running_) log_record(ucode::LOG_CMD.at, {e.code, static_cast<uint32_t>(e.frame)});
  if (trace_file_) {
    std::fprintf(trace_file_, "%s\n", dsp::trace_line(e).c_str());
    std::fflush(trace_file_);
  }
  if (keep_trace_) trace_.push_back(std::move(e));
}

std::string Dsp::trace_text() const {
  std::string s;
  for (const TraceEntry& e : trace_) s += dsp::trace_line(e) + "\n";
  return s;
}

void Dsp::set_trace_file(const std::string& path) {
  if (trace_file_) std::fclose(trace_file_);
  trace_file_ = nullptr;
  if (path.empty()) return;
  trace_file_ = std::fopen(path.c_str(), "a");
  if (!trace_file_) board_log("dsp: cannot open the trace file '%s'", path.c_str());
}

}  // namespace sim
