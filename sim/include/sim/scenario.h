// A scenario: timestamped board events that drive a run. One event per line:
//
//   <time> <event> [arguments]
//
// with the time in s, ms, us or ns ("1.5s", "250ms"); '#' starts a comment. Events are names
// that board devices register handlers for; "power-off" and "cmdline" are the board's own, and
// "console TEXT" types TEXT (C escapes; "\x23" for '#') on the console UART.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sched.h"

namespace sim {

class Board;

class Scenario {
 public:
  // An event's action when it fires: an empty string, or why it failed (the run then stops on a
  // board error instead of telling the event as done).
  using Handler = std::function<std::string(Board&, const std::string& args)>;
  struct Entry {
    ns_t when;
    std::string event;
    std::string args;
    int line;
  };

  // Parses a scenario text; returns an empty string or the first error ("line 3: ...").
  std::string parse(const std::string& text);
  std::string load_file(const std::string& path);
  void add(ns_t when, std::string event, std::string args = {});
  void add(Entry e) { entries_.push_back(std::move(e)); }
  const std::vector<Entry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

  // Event names and their handlers; unknown names are refused when parsed.
  static void register_event(const std::string& name, Handler h);
  // An event's argument check, run on every line when the scenario is loaded: an empty string
  // or why the arguments are wrong.
  using Check = std::function<std::string(const std::string& args)>;
  static void register_check(const std::string& name, Check c);
  static bool known(const std::string& name);
  static const Handler* handler(const std::string& name);

  // Parses "1.5s", "250ms", "10us", "7ns" or a bare number of seconds; false on bad text.
  static bool parse_time(const std::string& text, ns_t* out);
  // The bytes of a text written with C escapes ("\\r", "\\x03", "\\033[A", "\\\\").
  static std::string unescape(const std::string& text);

 private:
  std::vector<Entry> entries_;
};

}  // namespace sim
