/*
 * Feeds scripted key presses, ADC levels, remote codes and plug changes into the board's models.
 * Event handlers and argument checks are registered with Scenario during static initialisation,
 * and each pair shares one parser, so a handler accepts the same text as its check. The handlers
 * act through Inputs, apart from the ADC one, which sets the converter directly. A timed press
 * leaves a release event in pending_, which lives until it fires or until a reset or the
 * destructor cancels it.
 */
#include "sim/keys.h"

#include <cstdlib>
#include <sstream>

#include "sim/board.h"
#include "sim/gpio.h"
#include "sim/intc.h"
#include "sim/ir.h"
#include "sim/ir_encode.h"
#include "sim/log.h"
#include "sim/pwc.h"
#include "sim/scenario.h"

namespace sim {

namespace {

// The ladders' levels: the middle of each key's window.
constexpr Inputs::Key KEYS[] = {
    {"Pwr", -1, Inputs::POWER_KEY_PIN}, {"SET", 0, 900}, {"R", 0, 730}, {"L", 0, 370},
    {"MODE", 2, 300}, {"PLY_KEY", 2, 720}, {"DOWN", 0, 185}, {"UP", 0, 570}, {"DEL", 2, 525},
    {"REC", 2, 25},
};

// Base 0 lets strtoull() take decimal, 0x hex and leading-zero octal, so "010" is 8. On failure
// *out is left as it was.
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // The sign needs its own test because strtoull() negates in unsigned arithmetic:
  // "-18446744073709551615" would come out as 1 and pass the range check.
  if (*end || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The defaults describe a key name given alone: a press held for DEFAULT_PRESS.
struct KeyArgs {
  const Inputs::Key* key = nullptr;
  enum { For, Down, Up } what = For;
  ns_t hold = Inputs::DEFAULT_PRESS;
};

// Returns an empty string on success and the reason otherwise, as do parse_adc(), parse_ir() and
// parse_plug(). The key found points into the static KEYS table, so it stays valid after the call.
std::string parse_key(const std::string& args, KeyArgs* out) {
  std::istringstream in(args);
  std::string name, how, extra;
  in >> name >> how >> extra;
  out->key = Inputs::key(name);
  if (!out->key) return "'" + args + "': unknown key '" + name + "'";
  if (!extra.empty()) return "'" + args + "': unexpected '" + extra + "'";
  if (how == "down") out->what = KeyArgs::Down;
  else if (how == "up") out->what = KeyArgs::Up;
  else if (!how.empty() && (!Scenario::parse_time(how, &out->hold) || out->hold == 0))
    return "'" + args + "': expected a duration, down or up";
  return {};
}

std::string parse_adc(const std::string& args, uint32_t* channel, uint32_t* level) {
  std::istringstream in(args);
  std::string c, l, extra;
  in >> c >> l >> extra;
  // The order of the tests matters: a number is compared with its limit only after parse_u32() has
  // succeeded in setting it.
  if (!parse_u32(c, channel) || *channel > 3 || !parse_u32(l, level) || *level > 1023 ||
      !extra.empty())
    return "expected '<channel 0..3> <level 0..1023>', got '" + args + "'";
  return {};
}

std::string parse_ir(const std::string& args, unsigned* protocol, uint32_t* code,
                     uint32_t* repeats) {
  std::istringstream in(args);
  std::string p, c, word, n, extra;
  in >> p >> c >> word >> n >> extra;
  *repeats = 0;
  if (!ir_protocol_by_name(p, protocol) || !parse_u32(c, code))
    return "expected '<nec|aeha|sirc|rc5> <code> [repeat <n>]', got '" + args + "'";
  // "repeat" without a number is refused too, since parse_u32() fails on an empty string.
  if (!word.empty() && (word != "repeat" || !parse_u32(n, repeats) || *repeats > 1000 ||
                        !extra.empty()))
    return "expected 'repeat <n up to 1000>' after the code, got '" + args + "'";
  return {};
}

std::string parse_plug(const std::string& args, bool* in) {
  if (args != "in" && args != "out") return "expected in or out, got '" + args + "'";
  *in = args == "in";
  return {};
}

const bool registered = [] {
  // Every argument is checked when the scenario is loaded; what fails here is refused as a board
  // error.
  Scenario::register_event("key", [](Board& b, const std::string& args) -> std::string {
    KeyArgs k;
    if (std::string why = parse_key(args, &k); !why.empty()) return why;
    if (k.what == KeyArgs::Down) b.inputs.press(*k.key);
    else if (k.what == KeyArgs::Up) b.inputs.release(*k.key);
    else b.inputs.press_for(*k.key, k.hold);
    return {};
  });
  Scenario::register_event("adc", [](Board& b, const std::string& args) -> std::string {
    uint32_t channel = 0, level = 0;
    if (std::string why = parse_adc(args, &channel, &level); !why.empty()) return why;
    b.pwc.set_adc(channel, level);
    return {};
  });
  Scenario::register_event("ir", [](Board& b, const std::string& args) -> std::string {
    unsigned protocol = 0;
    uint32_t code = 0, repeats = 0;
    if (std::string why = parse_ir(args, &protocol, &code, &repeats); !why.empty()) return why;
    b.inputs.remote(protocol, code, repeats);
    return {};
  });
  Scenario::register_event("av-jack", [](Board& b, const std::string& args) -> std::string {
    bool in = false;
    if (std::string why = parse_plug(args, &in); !why.empty()) return why;
    b.inputs.av_jack(in);
    return {};
  });
  Scenario::register_event("usb-cable", [](Board& b, const std::string& args) -> std::string {
    bool in = false;
    if (std::string why = parse_plug(args, &in); !why.empty()) return why;
    b.inputs.usb_cable(in);
    return {};
  });
  Scenario::register_check("key", Inputs::check_key);
  Scenario::register_check("adc", Inputs::check_adc);
  Scenario::register_check("ir", Inputs::check_ir);
  Scenario::register_check("av-jack", Inputs::check_plug);
  Scenario::register_check("usb-cable", Inputs::check_plug);
  return true;
}();

}  // namespace

Inputs::Inputs(Pwc& pwc, Gpio& gpio, Intc& intc, IrReceiver& ir)
    : pwc_(pwc), gpio_(gpio), intc_(intc), ir_(ir) {
  (void)registered;
}

Inputs::~Inputs() {
  // The scheduler was given the address of the event inside each Release, so the events must be
  // cancelled before pending_ frees them.
  for (auto& r : pending_) sched().cancel(&r->ev);
}

void Inputs::reset() {
  for (auto& r : pending_) sched().cancel(&r->ev);
  pending_.clear();
  usb_in_ = false;
  intc_.set_usb_supply(false);
  gpio_.set_input(POWER_KEY_PIN, false);
  // Both detect pins are high with nothing plugged in, the same inverted sense that av_jack() and
  // usb_cable() use.
  gpio_.set_input(AV_JACK_PIN, true);
  gpio_.set_input(USB_DETECT_PIN, true);
}

const Inputs::Key* Inputs::key(const std::string& name) {
  for (const Key& k : KEYS)
    if (name == k.name) return &k;
  return nullptr;
}

void Inputs::press(const Key& k) {
  // A negative channel marks a key on a GPIO pin, and level then holds the pin number instead of
  // an ADC level.
  if (k.adc_channel < 0) gpio_.set_input(k.level, true);
  else pwc_.set_adc(static_cast<unsigned>(k.adc_channel), k.level);
}

void Inputs::release(const Key& k) {
  if (k.adc_channel < 0) return gpio_.set_input(k.level, false);
  // The ladder goes back to idle unless another of its keys was pressed since.
  const auto ch = static_cast<unsigned>(k.adc_channel);
  // If SET (900) is down and UP (570) is pressed after it, the channel holds 570. Releasing SET
  // then changes nothing, and releasing UP returns the channel to ADC_IDLE.
  if (pwc_.adc(ch) == k.level) pwc_.set_adc(ch, Pwc::ADC_IDLE);
}

void Inputs::press_for(const Key& k, ns_t hold) {
  press(k);
  // Each Release has its own heap allocation, so the addresses held by the scheduler and by
  // ev.owner stay valid when pending_ grows and moves its pointers.
  auto r = std::make_unique<Release>();
  r->ev.fire = fire_release;
  r->ev.owner = r.get();
  r->self = this;
  r->key = &k;
  sched().schedule_in(&r->ev, hold);
  pending_.push_back(std::move(r));
}

void Inputs::fire_release(Event* e) {
  auto* r = static_cast<Release*>(e->owner);
  // self and key are copied out first, because erasing the entry below destroys *r and the event e
  // with it.
  Inputs* self = r->self;
  const Key* k = r->key;
  for (size_t i = 0; i < self->pending_.size(); ++i) {
    if (self->pending_[i].get() != r) continue;
    self->pending_.erase(self->pending_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  self->release(*k);
}

void Inputs::av_jack(bool in) { gpio_.set_input(AV_JACK_PIN, !in); }

void Inputs::usb_cable(bool in) {
  usb_in_ = in;
  intc_.set_usb_supply(in);
  gpio_.set_input(USB_DETECT_PIN, !in);
}

void Inputs::remote(unsigned protocol, uint32_t code, unsigned repeats) {
  const std::vector<uint32_t> frame = ir_encode(protocol, code);
  if (frame.empty()) return;
  // A held NEC key repeats a short frame without the code; the other formats send the whole frame
  // again.
  const std::vector<uint32_t> again = protocol == IR_NEC ? ir_encode_nec_repeat() : frame;
  auto length = [](const std::vector<uint32_t>& f) {
    uint64_t us = 0;
    for (uint32_t d : f) us += d;
    return us;
  };
  const uint64_t period = ir_period_us(protocol);
  ir_.send(frame);
  uint64_t last = length(frame);
  for (unsigned i = 0; i < repeats; ++i) {
    // The period runs from one frame's start to the next, so the pause is what the last frame left
    // of it. After a NEC repeat of 9000 + 2250 + 562 = 11812 us, that is the period less 11812. A
    // frame longer than the period gets no pause, where the unsigned difference would wrap.
    ir_.pause(period > last ? period - last : 0);
    ir_.send(again);
    last = length(again);
  }
}

// This and the checks below parse into throwaway variables and need no board, so they can run
// before one is driven.
std::string Inputs::check_key(const std::string& args) {
  KeyArgs k;
  return parse_key(args, &k);
}

std::string Inputs::check_adc(const std::string& args) {
  uint32_t c = 0, l = 0;
  return parse_adc(args, &c, &l);
}

std::string Inputs::check_ir(const std::string& args) {
  unsigned p = 0;
  uint32_t c = 0, n = 0;
  return parse_ir(args, &p, &c, &n);
}

std::string Inputs::check_plug(const std::string& args) {
  bool in = false;
  return parse_plug(args, &in);
}

}  // namespace sim
