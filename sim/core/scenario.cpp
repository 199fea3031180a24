/*
 * Turns scenario text into a list of timed events, one per line as time, event name and arguments.
 * Event names come from a process-wide registry of handlers, with an optional argument check
 * beside each, so registration has to come before parsing: an unregistered name is an error.
 * Parsing returns an empty string on success and otherwise a message with the line number, to
 * which loading from a file adds the path.
 */
#include "sim/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {
// Being a function-local static, the map is built on first use, so registering works even from
// another file's static initialiser.
std::map<std::string, Scenario::Handler>& handlers() {
  static std::map<std::string, Scenario::Handler> h;
  return h;
}
}  // namespace

std::map<std::string, Scenario::Check>& checks() {
  static std::map<std::string, Scenario::Check> c;
  return c;
}

void Scenario::register_event(const std::string& name, Handler h) { handlers()[name] = std::move(h); }
void Scenario::register_check(const std::string& name, Check c) { checks()[name] = std::move(c); }
bool Scenario::known(const std::string& name) { return handlers().count(name) != 0; }
// The pointer refers to the map's own element: registering other names leaves it valid, and
// registering the same name again changes what it calls.
const Scenario::Handler* Scenario::handler(const std::string& name) {
  auto it = handlers().find(name);
  return it == handlers().end() ? nullptr : &it->second;
}

bool Scenario::parse_time(const std::string& text, ns_t* out) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  // strtod reports a range error only through errno and never clears it, so a stale value would
  // reject a good number.
  errno = 0;
  double v = std::strtod(s, &end);
  // Written as !(v >= 0) so that NaN fails along with negative numbers.
  if (end == s || errno || !(v >= 0) || std::isinf(v)) return false;
  std::string unit(end);
  double scale;
  // A bare number is in seconds: "2" gives 2000000000 ns and "1.5ms" gives 1500000.
  if (unit.empty() || unit == "s") scale = 1e9;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "us") scale = 1e3;
  else if (unit == "ns") scale = 1;
  else return false;
  double ns = v * scale;
  if (ns > 1.8e19) return false;
  *out = static_cast<ns_t>(std::llround(ns));
  return true;
}

std::string Scenario::unescape(const std::string& text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A lone backslash at the end of the text is kept as it is.
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    c = text[++i];
    switch (c) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e': out.push_back('\033'); break;
      case 'x': {
        // Takes at most two hex digits, so \x41B gives "A" then "B"; with none, the \x stays in
        // the output.
        int v = 0, n = 0;
        while (n < 2 && i + 1 < text.size() && hex(text[i + 1]) >= 0) v = v * 16 + hex(text[++i]), ++n;
        if (n == 0) out += "\\x";
        else out.push_back(static_cast<char>(v));
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          // Up to three octal digits, the first already read: \1234 gives 83, "S", and then a
          // plain "4".
          int v = c - '0', n = 1;
          while (n < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7')
            v = v * 8 + (text[++i] - '0'), ++n;
          out.push_back(static_cast<char>(v));
        } else {
          out.push_back(c);  // \\, \', \" and any other character stand for themselves
        }
    }
  }
  return out;
}

void Scenario::add(ns_t when, std::string event, std::string args) {
  // Line number 0 marks an entry that came from no text line.
  entries_.push_back({when, std::move(event), std::move(args), 0});
}

std::string Scenario::parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Entries gather here and join entries_ only once the whole text is good, so a failed parse adds
  // nothing.
  std::vector<Entry> parsed;
  while (std::getline(in, line)) {
    ++n;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream ls(line);
    std::string t, ev;
    if (!(ls >> t)) continue;
    ns_t when;
    if (!parse_time(t, &when)) return "line " + std::to_string(n) + ": bad time '" + t + "'";
    if (!(ls >> ev)) return "line " + std::to_string(n) + ": no event after the time";
    if (!known(ev)) return "line " + std::to_string(n) + ": unknown event '" + ev + "'";
    std::string args;
    std::getline(ls, args);
    size_t b = args.find_first_not_of(" \t");
    args = b == std::string::npos ? "" : args.substr(b);
    while (!args.empty() && (args.back() == ' ' || args.back() == '\t' || args.back() == '\r'))
      args.pop_back();
    // Checking here reports bad arguments with their line number, before any event has fired.
    if (auto c = checks().find(ev); c != checks().end()) {
      const std::string why = c->second(args);
      if (!why.empty()) return "line " + std::to_string(n) + ": " + ev + ": " + why;
    }
    parsed.push_back({when, ev, args, n});
  }
  for (auto& e : parsed) entries_.push_back(std::move(e));
  return {};
}

std::string Scenario::load_file(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "cannot open scenario '" + path + "'";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string err = parse(ss.str());
  return err.empty() ? err : path + ": " + err;
}

}  // namespace sim
