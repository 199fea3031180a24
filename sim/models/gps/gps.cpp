/*
 * Plays NMEA text into a UART, one burst for each second of simulated time. The text is split into
 * bursts by the time field of its sentences; burst_ev_ starts a burst and byte_ev_ then delivers
 * it a byte at a time at the serial rate. Sentences can be garbled as a burst is built, and the
 * module can be switched off while the timetable runs on. A scenario event controls playback, and
 * its check form parses the same arguments without a board.
 */
#include "sim/gps.h"

#include <fstream>
#include <sstream>

#include "sim/board.h"
#include "sim/scenario.h"
#include "sim/uart.h"

namespace sim {

namespace {

// The UTC time field of a sentence that carries one ($GPRMC, $GPGGA), else "".
std::string time_of(const std::string& s) {
  // Both prefixes are 7 characters long, so the field starts at index 7: "$GPRMC,120000,A" gives
  // "120000".
  if (s.rfind("$GPRMC,", 0) != 0 && s.rfind("$GPGGA,", 0) != 0) return {};
  const size_t end = s.find(',', 7);
  return s.substr(7, end == std::string::npos ? std::string::npos : end - 7);
}

}  // namespace

// A burst ends when a sentence carries a different time from the one before. Sentences without a
// time join the burst in progress, so RMC at 1, GSV, GGA at 1, RMC at 2 makes two bursts. Lines
// that do not start with '$' are dropped.
std::vector<std::string> GpsModule::split_bursts(const std::string& text) {
  std::vector<std::string> bursts;
  std::istringstream in(text);
  std::string line, burst, burst_time;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] != '$') continue;
    const std::string t = time_of(line);
    if (!t.empty() && !burst_time.empty() && t != burst_time) {
      bursts.push_back(burst);
      burst.clear();
    }
    if (!t.empty()) burst_time = t;
    burst += line + "\r\n";
  }
  if (!burst.empty()) bursts.push_back(burst);
  return bursts;
}

void GpsModule::reset() {
  sched().cancel(&burst_ev_);
  sched().cancel(&byte_ev_);
  bursts_.clear();
  next_burst_ = 0;
  sending_.clear();
  pos_ = 0;
  on_ = true;
  garble_ = garble_kind_ = 0;
}

bool GpsModule::play(const std::string& file, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (why) *why = "cannot read '" + file + "'";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // The text is split here first, so that a file without sentences is refused before the current
  // playback is disturbed.
  std::vector<std::string> b = split_bursts(ss.str());
  if (b.empty()) {
    if (why) *why = "'" + file + "' holds no NMEA sentences";
    return false;
  }
  play_text(ss.str());
  return true;
}

void GpsModule::play_text(const std::string& text) {
  // Both events are cancelled so that nothing from the previous text fires into the new one.
  sched().cancel(&burst_ev_);
  sched().cancel(&byte_ev_);
  bursts_ = split_bursts(text);
  next_burst_ = 0;
  started_ = sched().now();
  sending_.clear();
  pos_ = 0;
  if (!bursts_.empty()) sched().schedule_at(&burst_ev_, started_);
}

std::string GpsModule::mangle(const std::string& s) {
  // The counter runs on between calls, so successive garbled sentences take the three kinds of
  // damage in turn.
  const unsigned kind = garble_kind_++ % 3;
  // The sentence has to end in CR LF, which start_burst sees to.
  std::string body = s.substr(0, s.size() - 2);  // without CR LF
  if (kind == 0) {
    // A wrong checksum: the last hex digit changed.
    char& c = body.back();
    c = c == '0' ? '1' : '0';
    return body + "\r\n";
  }
  if (kind == 1) return body.substr(0, body.size() / 2) + "\r\n";  // cut short
  // Longer than the receiver's line buffer.
  std::string longer = body.substr(0, body.find('*'));
  while (longer.size() < 600) longer += ",0";
  return longer + "*00\r\n";
}

void GpsModule::start_burst() {
  if (next_burst_ >= bursts_.size()) return;
  const std::string burst = bursts_[next_burst_++];
  // Times are counted from started_, so delays do not add up: the burst at index 2 is due at
  // started_ plus 2 s. This comes before the test of on_, so a module that is off still moves
  // through its bursts and resumes at the current one.
  if (next_burst_ < bursts_.size())
    sched().schedule_at(&burst_ev_, started_ + next_burst_ * NS_PER_S);
  if (!on_) return;
  std::string out;
  std::istringstream in(burst);
  std::string line;
  while (std::getline(in, line)) {
    // getline removed only the LF; the CR is still there, so this restores the full line ending.
    line += "\n";
    if (garble_) {
      --garble_;
      out += mangle(line);
    } else {
      out += line;
    }
  }
  // A burst still going on when the next one is due is cut off by it.
  sending_ = out;
  pos_ = 0;
  sched().cancel(&byte_ev_);
  sched().schedule_in(&byte_ev_, 0);
}

void GpsModule::fire_burst(Event* e) { static_cast<GpsModule*>(e->owner)->start_burst(); }

void GpsModule::fire_byte(Event* e) {
  auto* g = static_cast<GpsModule*>(e->owner);
  // Switching off in the middle of a burst drops the rest of it, since no further byte is
  // scheduled.
  if (!g->on_ || g->pos_ >= g->sending_.size()) return;
  g->uart_.receive(std::string(1, g->sending_[g->pos_++]));
  if (g->pos_ < g->sending_.size()) {
    // The rate is asked for again after each byte, so a change of baud rate applies within a
    // burst.
    const uint32_t rate = g->baud ? g->baud() : 9600;
    g->sched_next(rate);
  }
}

void GpsModule::sched_next(uint32_t rate) {
  // A byte takes 10 bit times, with its start and stop bits: at 9600 baud that is 1,041,666 ns.
  sched().schedule_in(&byte_ev_, 10ull * NS_PER_S / (rate ? rate : 9600));
}

namespace {

// "gps FILE", "gps garble [n]", "gps off", "gps on".
std::string gps_event(Board* b, const std::string& args) {
  std::istringstream in(args);
  std::string what, extra;
  in >> what;
  if (what.empty()) return "expected 'FILE', 'garble [n]', 'off' or 'on'";
  if (what == "off" || what == "on") {
    if (in >> extra) return "unexpected '" + extra + "' in '" + args + "'";
    if (b) b->gps.set_on(what == "on");
    return {};
  }
  if (what == "garble") {
    unsigned n = 1;
    if (in >> extra) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(extra.c_str(), &end, 10);
      // strtoul stops at the first character that is not a digit, so "5x" leaves *end at 'x' and
      // is refused.
      if (*end || v == 0 || v > 1000) return "expected 'garble [n]' with n 1..1000, got '" + args + "'";
      n = static_cast<unsigned>(v);
      if (in >> extra) return "unexpected '" + extra + "' in '" + args + "'";
    }
    if (b) b->gps.garble(n);
    return {};
  }
  if (in >> extra) return "expected 'gps FILE', got '" + args + "'";
  // The check form only tests that the file opens; whether it holds sentences is found out by
  // play.
  if (!b) {
    std::ifstream f(what);
    return f ? std::string() : "cannot read '" + what + "'";
  }
  std::string why;
  return b->gps.play(what, &why) ? std::string() : why;
}

// Registration happens during static initialisation. Both entries use one parser, so the check and
// the run accept the same syntax.
const bool registered = [] {
  Scenario::register_event("gps",
                           [](Board& b, const std::string& args) { return gps_event(&b, args); });
  Scenario::register_check("gps", [](const std::string& args) { return gps_event(nullptr, args); });
  return true;
}();

}  // namespace

}  // namespace sim
