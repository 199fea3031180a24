#include "match.h"

#include <map>
#include <mutex>
#include <regex>
#include <utility>

namespace hosttest {
namespace {

// Compiled once per pattern and flags for the whole process: tests build the same expression in
// loops and helpers. A bad pattern throws std::regex_error, as it did with <regex>.
struct Compiled {
  std::mutex lock;
  std::map<std::pair<std::string, unsigned>, std::shared_ptr<const std::regex>> by_pattern;
} cache;

const std::regex& of(const regex& re) { return *static_cast<const std::regex*>(re.compiled()); }

// Copies a match's groups out of <regex>'s, and passes on whether there was one.
bool take(bool found, const std::smatch& from, smatch& to) {
  to.groups.assign(from.size(), {});
  to.at.assign(from.size(), -1);
  for (std::size_t i = 0; i < from.size(); ++i) {
    to.groups[i] = {from[i].str(), from[i].matched};
    if (from[i].matched) to.at[i] = from.position(i);
  }
  return found;
}

}  // namespace

regex::regex(const char* pattern, flag_type flags) {
  std::lock_guard guard(cache.lock);
  auto& slot = cache.by_pattern[{pattern, flags}];
  if (!slot) {
    auto syntax = std::regex::ECMAScript;
    if (flags & icase) syntax |= std::regex::icase;
    slot = std::make_shared<const std::regex>(pattern, syntax);
  }
  compiled_ = slot;
}

const ssub_match& smatch::operator[](std::size_t i) const {
  static const ssub_match none;
  return i < groups.size() ? groups[i] : none;
}

bool regex_search(const std::string& text, smatch& m, const regex& re) {
  std::smatch sm;
  return take(std::regex_search(text, sm, of(re)), sm, m);
}

bool regex_search(const std::string& text, const regex& re) { return std::regex_search(text, of(re)); }

bool regex_match(const std::string& text, smatch& m, const regex& re) {
  std::smatch sm;
  return take(std::regex_match(text, sm, of(re)), sm, m);
}

bool regex_match(const std::string& text, const regex& re) { return std::regex_match(text, of(re)); }

std::string regex_replace(const std::string& text, const regex& re, const std::string& format) {
  return std::regex_replace(text, of(re), format);
}

sregex_iterator::sregex_iterator(std::string::const_iterator first, std::string::const_iterator last,
                                 const regex& re) {
  auto all = std::make_shared<std::vector<smatch>>();
  for (std::sregex_iterator it(first, last, of(re)), end; it != end; ++it) {
    all->emplace_back();
    take(true, *it, all->back());
  }
  all_ = std::move(all);
}

}  // namespace hosttest
