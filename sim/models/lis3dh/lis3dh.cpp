/*
 * Models an accelerometer behind a byte-wise register protocol, computing samples when they are
 * read instead of on a timer. Reading the first output register makes latch() find the latest
 * sample time, evaluate acceleration() there and quantise the enabled axes; the other output bytes
 * come from that stored sample. Scenario events shape the signal with shocks and traces, or set a
 * fault that changes the replies on the bus.
 */
#include "sim/lis3dh.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "sim/board.h"
#include "sim/scenario.h"

namespace sim {

namespace {

// Samples per second by CTRL_REG1 bits 7..4 (0 = powered down).
constexpr double ODR_HZ[16] = {0, 1, 10, 25, 50, 100, 200, 400, 1600, 1344, 0, 0, 0, 0, 0, 0};

}  // namespace

void Lis3dh::reset() {
  regs_.fill(0);
  regs_[CTRL_REG1] = 0x07;
  index_ = 0;
  have_index_ = auto_inc_ = false;
  shocks_.clear();
  trace_.clear();
  latched_ = taken_ = 0;
  have_sample_ = false;
  out_ = {};
  read_.clear();
  fault_ = Fault::None;
}

bool Lis3dh::running() const {
  const uint8_t r1 = regs_[CTRL_REG1];
  // Rate codes whose table entry is 0 Hz count as stopped, and so does a valid rate with all three
  // axes disabled.
  return ODR_HZ[r1 >> 4] > 0 && (r1 & 7) != 0;
}

uint64_t Lis3dh::sample_index(ns_t t) const {
  const double hz = ODR_HZ[regs_[CTRL_REG1] >> 4];
  // Samples are numbered from time zero at the current rate: at 100 Hz, 25 ms gives floor(2.5) =
  // 2.
  return static_cast<uint64_t>(std::floor(static_cast<double>(t) * hz / 1e9));
}

void Lis3dh::shock(std::array<double, 3> mg, ns_t duration) {
  const ns_t now = sched().now();
  shocks_.push_back({now, now + duration, mg});
}

bool Lis3dh::play_trace(const std::string& file, std::string* why) {
  std::ifstream in(file);
  if (!in) {
    if (why) *why = "cannot read '" + file + "'";
    return false;
  }
  std::vector<Point> pts;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream f(line);
    Point p{};
    if (!(f >> p.t >> p.mg[0] >> p.mg[1] >> p.mg[2])) {
      // A header line of names is allowed first.
      if (pts.empty() && n == 1) continue;
      if (why) *why = file + ":" + std::to_string(n) + ": expected 'seconds,x,y,z'";
      return false;
    }
    // Equal times are allowed and make a step. A decrease is refused because the binary search in
    // acceleration() needs sorted points.
    if (!pts.empty() && p.t < pts.back().t) {
      if (why) *why = file + ":" + std::to_string(n) + ": time goes backwards";
      return false;
    }
    pts.push_back(p);
  }
  if (pts.empty()) {
    if (why) *why = "'" + file + "' holds no samples";
    return false;
  }
  // trace_ is replaced only after the whole file has parsed, so a failed load leaves the earlier
  // trace playing.
  trace_ = std::move(pts);
  trace_start_ = sched().now();
  return true;
}

std::array<double, 3> Lis3dh::acceleration(ns_t t) const {
  // gravity_ is the resting value. A trace replaces it until its last point has passed, so trace
  // points are taken as including gravity, while shocks add to whichever applies.
  std::array<double, 3> a = gravity_;
  if (!trace_.empty() && t >= trace_start_) {
    const double s = static_cast<double>(t - trace_start_) / 1e9;
    if (s <= trace_.back().t) {
      // The search finds the first point later than s. begin() means s is before the first point,
      // and end() means s is exactly the last point's time.
      auto it = std::upper_bound(trace_.begin(), trace_.end(), s,
                                 [](double v, const Point& p) { return v < p.t; });
      if (it == trace_.begin()) {
        a = trace_.front().mg;
      } else if (it == trace_.end()) {
        a = trace_.back().mg;
      } else {
        const Point& p0 = *(it - 1);
        const Point& p1 = *it;
        // Between points at 0 s and 2 s holding 0 and 100 mg, s = 0.5 gives k = 0.25 and so 25 mg.
        const double k = p1.t > p0.t ? (s - p0.t) / (p1.t - p0.t) : 0;
        for (int i = 0; i < 3; ++i) a[i] = p0.mg[i] + k * (p1.mg[i] - p0.mg[i]);
      }
    }
  }
  for (const Shock& sh : shocks_)
    if (t >= sh.from && t < sh.until)
      for (int i = 0; i < 3; ++i) a[i] += sh.mg[i];
  return a;
}

int16_t Lis3dh::quantise(double mg) const {
  const uint8_t r1 = regs_[CTRL_REG1], r4 = regs_[CTRL_REG4];
  // The CTRL_REG4 bit wins when both resolution bits are set; with neither set the result has 10
  // bits.
  const int bits = (r4 & 0x08) ? 12 : (r1 & 0x08) ? 8 : 10;
  const double full_scale = 2000.0 * (1 << ((r4 >> 4) & 3));
  // At a full scale of 2000 mg, 300 mg is 307 counts. In 10-bit mode the two low bits are then
  // dropped, leaving 304, and the left-aligned result is 304 * 16 = 4864.
  long counts = std::lround(mg * 2048.0 / full_scale);
  // Positive full scale would be 2048, one more than 12 signed bits hold. The clamp also keeps the
  // final multiplication by 16 within int16_t.
  counts = std::clamp(counts, -2048L, 2047L);
  const int drop = 12 - bits;
  counts = (counts >> drop) * (1L << drop);
  return static_cast<int16_t>(counts * 16);
}

void Lis3dh::latch(ns_t t) {
  if (!running()) {
    out_ = {};
    return;
  }
  const uint64_t k = sample_index(t);
  const double hz = ODR_HZ[regs_[CTRL_REG1] >> 4];
  // The signal is taken at the nominal time of sample k, not at t, so reads within one sample
  // period look at the same instant. The division relies on running() having ruled out a rate of
  // 0.
  const ns_t at = static_cast<ns_t>(static_cast<double>(k) * 1e9 / hz);
  const std::array<double, 3> a = acceleration(at);
  for (int i = 0; i < 3; ++i) out_[i] = (regs_[CTRL_REG1] >> i) & 1 ? quantise(a[i]) : 0;
  latched_ = k;
  taken_ = k;
  have_sample_ = true;
}

uint8_t Lis3dh::reg_value(uint8_t r) {
  r &= 0x7f;
  if (r == WHO_AM_I) return 0x33;
  if (r == STATUS_REG) {
    if (!running() || fault_ == Fault::Stuck) return 0;
    const uint64_t k = sample_index(sched().now());
    // Reading the status does not consume a sample; latch() alone moves taken_ forward. With
    // taken_ at 7, index 8 is fresh, and index 9 is an overrun as well, since sample 8 was passed
    // over.
    const bool fresh = !have_sample_ || k > taken_;
    const bool overrun = have_sample_ && k > taken_ + 1;
    return static_cast<uint8_t>((fresh ? 0x0F : 0) | (overrun ? 0xF0 : 0));
  }
  if (r >= OUT_X_L && r <= OUT_X_L + 5) {
    // Only the low X byte takes a new sample, which keeps the six bytes of a burst from here
    // consistent. A read starting at a later output byte returns the sample stored before.
    if (r == OUT_X_L) latch(sched().now());
    const uint16_t w = static_cast<uint16_t>(out_[(r - OUT_X_L) / 2]);
    if (r == OUT_X_L + 5) read_.push_back(out_);
    return static_cast<uint8_t>((r - OUT_X_L) % 2 ? w >> 8 : w & 0xff);
  }
  return regs_[r];
}

bool Lis3dh::start(bool) {
  if (fault_ == Fault::Nak) return false;
  // The next byte written is taken as a register index. index_ itself is kept, so a restart for
  // reading continues at the register just selected.
  have_index_ = false;
  return true;
}

bool Lis3dh::write(uint8_t byte) {
  if (fault_ == Fault::Nak) return false;
  if (!have_index_) {
    index_ = byte & 0x7f;
    // The top bit asks for auto-increment: 0xA8 selects register 0x28 and steps on after each
    // byte.
    auto_inc_ = (byte & 0x80) != 0;
    have_index_ = true;
    return true;
  }
  // STATUS_REG, WHO_AM_I and the outputs are read-only.
  if (index_ == CTRL_REG1 || index_ == CTRL_REG4 || (index_ >= 0x1E && index_ <= 0x3F &&
                                                     index_ != STATUS_REG &&
                                                     (index_ < OUT_X_L || index_ > OUT_X_L + 5)))
    regs_[index_] = byte;
  // The index advances even if the byte was dropped for a read-only register, and wraps from 0x7F
  // to 0.
  if (auto_inc_) index_ = static_cast<uint8_t>((index_ + 1) & 0x7f);
  return true;
}

uint8_t Lis3dh::read(bool) {
  const uint8_t v = reg_value(index_);
  if (auto_inc_) index_ = static_cast<uint8_t>((index_ + 1) & 0x7f);
  return v;
}

void Lis3dh::stop() { have_index_ = false; }

namespace {

// "shock <x> <y> <z> [duration]" (mg), "trace FILE", "nak", "stuck", "ok".
std::string gsensor_event(Board* b, const std::string& args) {
  // The registered check passes a null b: the same parsing runs, but no sensor is touched.
  std::istringstream in(args);
  std::string what;
  in >> what;
  if (what == "nak" || what == "stuck" || what == "ok") {
    if (b)
      b->gsensor.set_fault(what == "nak"     ? Lis3dh::Fault::Nak
                           : what == "stuck" ? Lis3dh::Fault::Stuck
                                             : Lis3dh::Fault::None);
    return {};
  }
  if (what == "shock") {
    std::array<double, 3> mg{};
    if (!(in >> mg[0] >> mg[1] >> mg[2]))
      return "expected 'shock <x> <y> <z> [duration]' in mg, got '" + args + "'";
    ns_t duration = 100 * NS_PER_MS;
    std::string d, extra;
    if (in >> d && !Scenario::parse_time(d, &duration))
      return "bad duration '" + d + "' in '" + args + "'";
    if (in >> extra) return "unexpected '" + extra + "' in '" + args + "'";
    if (b) b->gsensor.shock(mg, duration);
    return {};
  }
  if (what == "trace") {
    std::string file, extra;
    if (!(in >> file) || (in >> extra)) return "expected 'trace <file>', got '" + args + "'";
    // A check ends before the file is opened, so an unreadable or malformed trace is reported when
    // the event runs.
    if (!b) return {};
    std::string why;
    return b->gsensor.play_trace(file, &why) ? std::string() : why;
  }
  return "expected 'shock', 'trace', 'nak', 'stuck' or 'ok', got '" + args + "'";
}

const bool registered = [] {
  Scenario::register_event("gsensor", [](Board& b, const std::string& args) {
    return gsensor_event(&b, args);
  });
  Scenario::register_check("gsensor",
                           [](const std::string& args) { return gsensor_event(nullptr, args); });
  return true;
}();

}  // namespace

}  // namespace sim
