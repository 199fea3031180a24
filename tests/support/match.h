// Regular expressions over what the tests read back (a shell's answer, a tool's report, a log):
// the names and calls of <regex> the tests use, ECMAScript grammar, compiled in one unit of the
// host helpers. <regex>'s templates instantiated in a test unit cost it about 5 CPU seconds of
// compile, 11 under the sanitizers; a test includes this header instead.
#pragma once
#include <cstddef>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace hosttest {

class regex {
 public:
  enum flag_type : unsigned { ECMAScript = 0, icase = 1 };
  regex(const char* pattern, flag_type flags = ECMAScript);
  regex(const std::string& pattern, flag_type flags = ECMAScript) : regex(pattern.c_str(), flags) {}
  // The compiled expression, shared by every regex of the same pattern and flags.
  const void* compiled() const { return compiled_.get(); }

 private:
  std::shared_ptr<const void> compiled_;
};

// One group of a match: its text, and whether the group took part.
struct ssub_match {
  std::string text;
  bool matched = false;
  std::string str() const { return text; }
  operator std::string() const { return text; }
  std::size_t length() const { return text.size(); }
};
inline bool operator==(const ssub_match& a, std::string_view b) { return a.text == b; }
inline std::ostream& operator<<(std::ostream& o, const ssub_match& s) { return o << s.text; }

// A match's groups (0 the whole match) and where each starts in the searched text.
class smatch {
 public:
  // A group past the last is an unmatched empty one, as with <regex>.
  const ssub_match& operator[](std::size_t i) const;
  std::string str(std::size_t i = 0) const { return (*this)[i].text; }
  std::ptrdiff_t position(std::size_t i = 0) const { return i < at.size() ? at[i] : -1; }
  std::ptrdiff_t length(std::size_t i = 0) const { return std::ptrdiff_t((*this)[i].text.size()); }
  std::size_t size() const { return groups.size(); }
  bool empty() const { return groups.empty(); }

  std::vector<ssub_match> groups;
  std::vector<std::ptrdiff_t> at;
};

bool regex_search(const std::string& text, smatch& m, const regex& re);
bool regex_search(const std::string& text, const regex& re);
bool regex_match(const std::string& text, smatch& m, const regex& re);
bool regex_match(const std::string& text, const regex& re);
// `format` as <regex>'s default ($1, $&, ...).
std::string regex_replace(const std::string& text, const regex& re, const std::string& format);

// Every match in [first, last), in order; positions count from `first`.
class sregex_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = smatch;
  using difference_type = std::ptrdiff_t;
  using pointer = const smatch*;
  using reference = const smatch&;

  sregex_iterator() = default;  // the end
  sregex_iterator(std::string::const_iterator first, std::string::const_iterator last, const regex& re);
  reference operator*() const { return (*all_)[at_]; }
  pointer operator->() const { return &(*all_)[at_]; }
  sregex_iterator& operator++() {
    ++at_;
    return *this;
  }
  sregex_iterator operator++(int) {
    sregex_iterator was = *this;
    ++at_;
    return was;
  }
  bool operator==(const sregex_iterator& o) const {
    if (at_end() || o.at_end()) return at_end() == o.at_end();
    return all_ == o.all_ && at_ == o.at_;
  }

 private:
  bool at_end() const { return !all_ || at_ >= all_->size(); }
  std::shared_ptr<const std::vector<smatch>> all_;
  std::size_t at_ = 0;
};

}  // namespace hosttest
