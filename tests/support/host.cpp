#include "host.h"
#include "judge.h"
#include "verdict_counts.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace hosttest {

namespace {

// The outside tools that write into the tests' media (mtools' directories and files, mkfs.fat's
// label) date what they write by this instead of the host's clock, so that a test makes the same
// bytes in every run and in both build trees: the verdict store (judge.h) takes a judge's verdict
// only for the same bytes. A date of this year, as the host's clock gave them before.
[[maybe_unused]] const bool dated = [] {
  setenv("SOURCE_DATE_EPOCH", "1767225600", 0);  // 2026-01-01 00:00:00 UTC
  return true;
}();

#ifdef CARDV_PYTHON
// "python3" in a shell command, and a script's "#!/usr/bin/env python3", are found on PATH: where
// the first one there is not the interpreter run() starts (a version manager's shim in front of
// it: pyenv's costs 1.5 to 3 CPU seconds a start, the interpreter 0.1), a folder of this process's
// own holding only "python3", the interpreter, goes first. Nothing else on PATH changes.
struct InterpreterFirst {
  std::string dir;
  pid_t owner = getpid();  // a forked child that exits leaves the folder to its parent
  InterpreterFirst() {
    const char* path = std::getenv("PATH");
    if (!path) return;
    const std::string now = path;
    std::error_code ec;
    for (size_t at = 0; at <= now.size();) {
      const size_t colon = std::min(now.find(':', at), now.size());
      const std::filesystem::path found =
          std::filesystem::path(now.substr(at, colon - at)) / "python3";
      if (::access(found.c_str(), X_OK) == 0) {
        if (std::filesystem::equivalent(found, CARDV_PYTHON, ec)) return;
        break;
      }
      at = colon + 1;
    }
    char tmpl[] = "/tmp/cardv-python-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    if (symlink(CARDV_PYTHON, (std::string(tmpl) + "/python3").c_str()) != 0) {
      rmdir(tmpl);
      return;
    }
    dir = tmpl;
    setenv("PATH", (dir + ":" + now).c_str(), 1);
  }
  ~InterpreterFirst() {
    if (dir.empty() || getpid() != owner) return;
    unlink((dir + "/python3").c_str());
    rmdir(dir.c_str());
  }
};
const InterpreterFirst interpreter_first;
#endif

}  // namespace

std::string own_nand_image() {
  static const TempDir dir;
  static const bool made = new_chip(dir.file("nand.img"));
  (void)made;
  return dir.file("nand.img");
}

std::string own_nand_option() { return " --nand '" + own_nand_image() + "'"; }

TempDir::TempDir() {
  char tmpl[] = "/tmp/cardv-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// A command line the shell would only split into words: words, '...' and "..." without
// expansions, and NAME=value settings in front of the command. Anything else (pipes, redirections,
// variables, globs, lists) is the shell's. Starting a process costs about 11 ms of CPU on a
// virtual machine like CI's, and through the shell (which forks once more) 25 ms: the tests start
// thousands of outside tools.
bool plain_command(const std::string& cmd, std::vector<std::string>* words,
                   std::vector<std::string>* settings) {
  std::string word;
  bool in_word = false;
  const auto end_word = [&] {
    if (!in_word) return;
    const size_t eq = word.find('=');
    const bool setting =
        words->empty() && eq != std::string::npos && eq > 0 &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == eq &&
        !std::isdigit(static_cast<unsigned char>(word[0]));
    (setting ? settings : words)->push_back(word);
    word.clear();
    in_word = false;
  };
  for (size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '\'') {
      const size_t close = cmd.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word += cmd.substr(i + 1, close - i - 1);
      in_word = true;
      i = close;
    } else if (c == '"') {
      const size_t close = cmd.find('"', i + 1);
      if (close == std::string::npos) return false;
      const std::string inside = cmd.substr(i + 1, close - i - 1);
      if (inside.find_first_of("$`\\!") != std::string::npos) return false;
      word += inside;
      in_word = true;
      i = close;
    } else if (std::strchr("|&;<>()$`\\*?[]{}~#!=\n", c) && !(c == '=' && in_word)) {
      return false;
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return !words->empty();
}

// Runs the words as a process of their own, its standard output and error read together. False
// when it could not be started (the shell then says why).
bool spawn(const std::vector<std::string>& words, const std::vector<std::string>& settings, Cmd* r) {
  std::vector<std::string> env_words;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    bool replaced = false;
    for (const std::string& s : settings)
      replaced |= eq && s.compare(0, s.find('=') + 1, *e, eq - *e + 1) == 0;
    if (!replaced) env_words.emplace_back(*e);
  }
  env_words.insert(env_words.end(), settings.begin(), settings.end());
  std::vector<char*> argv, envp;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env_words) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fd[2];
  if (pipe2(fd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_adddup2(&acts, fd[1], 1);
  posix_spawn_file_actions_adddup2(&acts, fd[1], 2);
  pid_t pid;
  const int err = posix_spawnp(&pid, argv[0], &acts, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&acts);
  close(fd[1]);
  if (err != 0) {
    close(fd[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd[0], buf, sizeof buf);
    if (n > 0) {
      r->out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // As the shell reports it: a program ended by a signal leaves 128 and the signal's number.
  r->rc = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return true;
}

}  // namespace

bool wait_until(const std::function<bool()>& done, int step_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_MS);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    usleep(static_cast<useconds_t>(step_ms) * 1000);
  }
  return true;
}

Cmd run(const std::string& cmd) {
  Cmd r{0, {}};
  std::vector<std::string> words, settings;
  // The shell runs the command with " 2>&1" after it (below): a last redirection of these only
  // sends both streams to the output read, or both to nowhere.
  static constexpr std::pair<std::string_view, bool> tails[] = {
      {" 2>&1", false}, {" 2>/dev/null", false}, {" >/dev/null", true}, {" >/dev/null 2>&1", true}};
  std::string_view plain = cmd;
  bool quiet = false;
  for (const auto& [tail, q] : tails) {
    if (cmd.size() > tail.size() && cmd.ends_with(tail)) {
      plain = std::string_view(cmd).substr(0, cmd.size() - tail.size());
      quiet = q;
      break;
    }
  }
  const bool plain_words = plain_command(std::string(plain), &words, &settings);
#ifdef CARDV_PYTHON
  // The interpreter itself, not a version manager's launcher found first on PATH (pyenv's shim
  // runs a dozen shell scripts before Python: five times the CPU of the interpreter's start).
  if (plain_words && words[0] == "python3") words[0] = CARDV_PYTHON;
#endif
  if (plain_words && spawn(words, settings, &r)) {
    if (quiet) r.out.clear();
    return r;
  }
  r = Cmd{0, {}};
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool copy_sparse(const std::string& from, const std::string& to, uint64_t offset, uint64_t len,
                 int64_t into) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  const int out =
      fstat(in, &st) == 0 ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
  const auto size = static_cast<uint64_t>(st.st_size);
  const off_t start = static_cast<off_t>(std::min(offset, size));
  const off_t end = static_cast<off_t>(len < size - static_cast<uint64_t>(start) ? start + len : size);
  // Where the source's bytes land in `to`, and whether `to` is made anew (nothing to clear there).
  const bool fresh = into < 0;
  const off_t shift = fresh ? -start : static_cast<off_t>(into) - start;
  bool ok = out >= 0 && (!fresh || (ftruncate(out, 0) == 0 && ftruncate(out, end - start) == 0));
  // Zeros over `to`'s old bytes: a hole punched there, as cheap as leaving one in a new file.
  const auto zeros = [&](off_t a, off_t b) {
    if (fresh || a >= b) return true;
    struct stat ost {};
    if (fstat(out, &ost) != 0) return false;
    if (ost.st_size < b + shift && ftruncate(out, b + shift) != 0) return false;
    return fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, a + shift, b - a) == 0;
  };
  std::vector<char> buf(1 << 20);
  for (off_t pos = start; ok && pos < end;) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0 || data >= end) {  // the rest is a hole
      ok = zeros(pos, end);
      break;
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    ok = zeros(pos, data);
    for (off_t p = data; ok && p < hole;) {
      const size_t n =
          static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buf.size())));
      ok = pread(in, buf.data(), n, p) == static_cast<ssize_t>(n);
      // Blocks of zeros stay holes, as cp --sparse=always leaves them.
      for (size_t b = 0; ok && b < n; b += 4096) {
        const size_t m = std::min<size_t>(4096, n - b);
        const char* at = buf.data() + b;
        const off_t here = p + static_cast<off_t>(b);
        if (at[0] == 0 && std::memcmp(at, at + 1, m - 1) == 0)
          ok = zeros(here, here + static_cast<off_t>(m));
        else
          ok = pwrite(out, at, m, here + shift) == static_cast<ssize_t>(m);
      }
      p += static_cast<off_t>(n);
    }
    pos = hole;
  }
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

int64_t card_volume_start(const std::string& card) {
  uint8_t mbr[512];
  const int fd = ::open(card.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool whole = ::pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
  ::close(fd);
  if (!whole) return -1;
  const uint64_t lba = uint64_t{mbr[454]} | uint64_t{mbr[455]} << 8 | uint64_t{mbr[456]} << 16 |
                       uint64_t{mbr[457]} << 24;
  return static_cast<int64_t>(lba * 512);
}

std::string card_volume(const std::string& card, const std::string& part) {
  const int64_t start = card_volume_start(card);
  if (start < 0 || !copy_sparse(card, part, static_cast<uint64_t>(start))) return "";
  return part;
}

bool put_card_volume(const std::string& card, const std::string& part) {
  const int64_t start = card_volume_start(card);
  return start >= 0 && copy_sparse(part, card, 0, UINT64_MAX, start);
}

namespace {

// Two 64-bit lanes over 8-byte words: different multipliers, seeds and mixing, so that a
// collision needs both at once.
struct Hash128 {
  uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
  static uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  void word(uint64_t w) {
    a = rotl(a ^ (w * 0x87C37B91114253D5ull), 31) * 0x4CF5AD432745937Full;
    b = (rotl(b + w, 27) ^ (b >> 29)) * 0xFF51AFD7ED558CCDull + 0x52DCE729;
  }
  void bytes(const char* p, size_t n) {
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      word(w);
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    word(w ^ (uint64_t{n} << 56));
  }
};

}  // namespace

FileDigest digest(const std::string& path, uint64_t offset, uint64_t len, uint64_t limit) {
  FileDigest r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return r;
  }
  const off_t size = st.st_size;
  const off_t end = len >= static_cast<uint64_t>(size) || offset + len > static_cast<uint64_t>(size)
                        ? size
                        : static_cast<off_t>(offset + len);
  // The extents first: too much data is not worth hashing.
  std::vector<std::pair<off_t, off_t>> extents;
  uint64_t total = 0;
  for (off_t pos = static_cast<off_t>(offset); pos < end;) {
    const off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0 || data >= end) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    extents.emplace_back(data, hole);
    total += static_cast<uint64_t>(hole - data);
    pos = hole;
  }
  Hash128 h;
  h.word(static_cast<uint64_t>(size));
  h.word(offset);
  h.word(static_cast<uint64_t>(end));
  bool ok = total <= limit;
  std::vector<char> buf(1 << 20);
  // Each 4 KiB block of data that is not all zeros, with its place: the same bytes give the same
  // digest however the file system lays out their holes (it reports a block of written zeros,
  // or one not yet written back, as data or as a hole depending on when it is asked).
  for (const auto& [from, to] : extents) {
    if (!ok) break;
    for (off_t p = from; ok && p < to;) {
      const size_t n = static_cast<size_t>(std::min<off_t>(to - p, static_cast<off_t>(buf.size())));
      ok = pread(fd, buf.data(), n, p) == static_cast<ssize_t>(n);
      for (size_t b = 0; ok && b < n;) {
        const auto in_block = static_cast<size_t>((p + static_cast<off_t>(b)) % 4096);
        const size_t m = std::min<size_t>(4096 - in_block, n - b);
        const char* at = buf.data() + b;
        if (at[0] != 0 || std::memcmp(at, at + 1, m - 1) != 0) {
          h.word(static_cast<uint64_t>(p) + b);
          h.bytes(at, m);
        }
        b += m;
      }
      p += static_cast<off_t>(n);
    }
  }
  close(fd);
  r.d = {h.a, h.b};
  r.ok = ok;
  return r;
}

VerdictStore& verdict_store() {
  static VerdictStore store = [] {
    VerdictStore s;
    if (const char* dir = std::getenv("CARDV_VERDICTS")) s.dir = dir;
#ifdef CARDV_SANITIZE
    s.take = true;
#endif
    return s;
  }();
  return store;
}

VerdictCounts& verdict_counts() {
  static VerdictCounts counts;
  return counts;
}

namespace {

// The judged files' paths in a text replaced by their places in the list, and back: the same
// judgement in another temporary folder is the same verdict, and a tool's output that names its
// file names the file of the run that takes it. Longer paths first, so that a path that begins
// another takes nothing of it.
std::string paths_out(std::string text, const std::vector<std::string>& paths) {
  std::vector<size_t> order(paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return paths[a].size() > paths[b].size(); });
  for (size_t i : order) {
    if (paths[i].empty()) continue;
    const std::string mark = "\x01" + std::to_string(i) + "\x02";
    for (size_t at = text.find(paths[i]); at != std::string::npos;
         at = text.find(paths[i], at + mark.size()))
      text.replace(at, paths[i].size(), mark);
  }
  return text;
}

std::string paths_in(std::string text, const std::vector<std::string>& paths) {
  for (size_t at = text.find('\x01'); at != std::string::npos; at = text.find('\x01', at)) {
    size_t end = at + 1, i = 0;
    for (; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])); ++end)
      i = i * 10 + static_cast<size_t>(text[end] - '0');
    if (end == at + 1 || end == text.size() || text[end] != '\x02' || i >= paths.size()) {
      ++at;
      continue;
    }
    text.replace(at, end + 1 - at, paths[i]);
    at += paths[i].size();
  }
  return text;
}

std::string hex(const Digest& d) {
  char s[40];
  std::snprintf(s, sizeof s, "%016llx%016llx", static_cast<unsigned long long>(d.a),
                static_cast<unsigned long long>(d.b));
  return s;
}

// One verdict a file of the store: its name a digest of the key, its contents the key (to tell
// two keys of one name apart) and the value. Written under another name and renamed, so that the
// test processes running side by side never read half a verdict.
std::string entry_path(const std::string& key) {
  Hash128 h;
  h.bytes(key.data(), key.size());
  return verdict_store().dir + "/" + hex(Digest{h.a, h.b});
}

bool kept(const std::string& key, std::string* value) {
  const std::vector<uint8_t> bytes = read_file(entry_path(key));
  const std::string text(bytes.begin(), bytes.end());
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  const size_t key_size = std::strtoull(text.c_str(), nullptr, 10);
  if (nl + 1 + key_size > text.size() || text.compare(nl + 1, key_size, key) != 0) return false;
  *value = text.substr(nl + 1 + key_size);
  return true;
}

void keep(const std::string& key, const std::string& value) {
  const std::string path = entry_path(key);
  const std::string text = std::to_string(key.size()) + "\n" + key + value;
  const std::string part = path + ".part" + std::to_string(::getpid());
  if (write_file(part, std::vector<uint8_t>(text.begin(), text.end())))
    std::rename(part.c_str(), path.c_str());
}

// What `judge` says of the files, through the store: taken from it where it holds the verdict,
// kept in it where it keeps verdicts. `key` names the judge with the files' paths taken out; the
// verdict's text has them taken out too, and `blob` (files the judge wrote) is kept as it is.
struct Said {
  std::string text, blob;
  bool taken = false;  // from the store, not from the judge
};
Said through_store(const std::string& key, const std::vector<std::string>& paths,
                   const std::function<Said()>& judge) {
  const VerdictStore& store = verdict_store();
  std::string value;
  if (store.dir.empty()) return judge();
  if (store.take && kept(key, &value)) {
    const size_t nl = value.find('\n');
    const size_t size = std::strtoull(value.c_str(), nullptr, 10);
    if (nl != std::string::npos && nl + 1 + size <= value.size()) {
      ++verdict_counts().taken;
      return {paths_in(value.substr(nl + 1, size), paths), value.substr(nl + 1 + size), true};
    }
  }
  Said said = judge();
  ++(store.take ? verdict_counts().judged : verdict_counts().kept);
  if (!store.take) {
    const std::string text = paths_out(said.text, paths);
    keep(key, std::to_string(text.size()) + "\n" + text + said.blob);
  }
  return said;
}

}  // namespace

Cmd run_judge(const std::string& cmd, const std::vector<std::string>& reads) {
  return run_judge(cmd, reads, {});
}

Cmd run_judge(const std::string& cmd, const std::vector<std::string>& reads,
              const std::vector<std::string>& writes) {
  std::vector<Digest> ds;
  for (const std::string& f : reads) {
    const FileDigest d = digest(f);
    if (!d.ok) return run(cmd);
    ds.push_back(d.d);
  }
  // Within a process, a judge that writes files runs each time: its files are the caller's.
  static std::map<std::pair<std::string, std::vector<Digest>>, Cmd> seen;
  auto at = std::make_pair(cmd, ds);
  if (writes.empty())
    if (auto it = seen.find(at); it != seen.end()) return it->second;
  // The files it writes are named by their places after the files it reads.
  std::vector<std::string> paths = reads;
  paths.insert(paths.end(), writes.begin(), writes.end());
  std::string key = "run\n" + paths_out(cmd, paths);
  for (const Digest& d : ds) key += "\n" + hex(d);
  // The text: the status, then the output. The blob: each written file's length and bytes (-1:
  // not written).
  const Said said = through_store(key, paths, [&] {
    const Cmd r = run(cmd);
    Said s{std::to_string(r.rc) + "\n" + r.out, {}};
    const bool keeps = !verdict_store().dir.empty() && !verdict_store().take;
    for (const std::string& w : keeps ? writes : std::vector<std::string>{}) {
      struct stat st {};
      const std::vector<uint8_t> bytes = read_file(w);
      s.blob += (::stat(w.c_str(), &st) == 0 ? std::to_string(bytes.size()) : "-1") + "\n";
      s.blob.append(bytes.begin(), bytes.end());
    }
    return s;
  });
  const Cmd r{std::atoi(said.text.c_str()), said.text.substr(said.text.find('\n') + 1)};
  // A verdict taken from the store brings the files as the judge left them.
  if (said.taken) {
    for (size_t w = 0, pos = 0; w < writes.size() && pos < said.blob.size(); ++w) {
      const size_t nl = said.blob.find('\n', pos);
      if (nl == std::string::npos) break;
      const long long size = std::atoll(said.blob.c_str() + pos);
      pos = nl + 1;
      if (size < 0) continue;
      write_file(writes[w], std::vector<uint8_t>(said.blob.begin() + static_cast<long>(pos),
                                                 said.blob.begin() + static_cast<long>(pos + size)));
      pos += static_cast<size_t>(size);
    }
  }
  if (writes.empty()) seen.emplace(std::move(at), r);
  return r;
}

namespace {

// framemd5's lines of one output file: per stream, the last field (the hash) of each line.
std::vector<std::vector<std::string>> framemd5_of(const std::string& path) {
  std::vector<std::vector<std::string>> per_stream;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t s = static_cast<size_t>(std::atoi(line.c_str()));
    if (per_stream.size() <= s) per_stream.resize(s + 1);
    per_stream[s].push_back(line.substr(line.rfind(',') + 1));
  }
  return per_stream;
}

// ffmpeg's input and output options that read movie `k` of a command into `stem`.pk (packets)
// and `stem`.pic (pictures), its video decoded once for both the pictures and the null output.
std::string read_outputs(size_t k, const std::string& stem) {
  const std::string in = std::to_string(k);
  return " -map " + in + " -c copy -f framemd5 -y '" + stem + ".pk' -map " + in +
         ":v? -f framemd5 -y '" + stem + ".pic' -map " + in + ":v? -map " + in + ":a? -f null -";
}

MovieRead reading_of(const std::string& stem, std::string errors) {
  MovieRead r;
  r.errors = std::move(errors);
  r.packets = framemd5_of(stem + ".pk");
  const auto pics = framemd5_of(stem + ".pic");
  if (!pics.empty()) r.pictures = pics[0];
  return r;
}

// A reading as the verdict store keeps it: the complaints' length and text, then the count of
// each list and its hashes, a line each.
std::string reading_text(const MovieRead& r) {
  std::string t = std::to_string(r.errors.size()) + "\n" + r.errors +
                  std::to_string(r.packets.size()) + "\n";
  const auto list = [&t](const std::vector<std::string>& v) {
    t += std::to_string(v.size()) + "\n";
    for (const std::string& s : v) t += s + "\n";
  };
  for (const auto& stream : r.packets) list(stream);
  list(r.pictures);
  return t;
}

MovieRead reading_from(const std::string& t) {
  MovieRead r;
  size_t at = 0;
  const auto line = [&] {
    const size_t nl = std::min(t.find('\n', at), t.size());
    std::string s = t.substr(at, nl - at);
    at = nl + 1;
    return s;
  };
  const size_t errors = std::strtoull(line().c_str(), nullptr, 10);
  r.errors = t.substr(std::min(at, t.size()), errors);
  at += errors;
  const auto list = [&] {
    std::vector<std::string> v(std::strtoull(line().c_str(), nullptr, 10));
    for (std::string& s : v) s = line();
    return v;
  };
  r.packets.resize(std::strtoull(line().c_str(), nullptr, 10));
  for (auto& stream : r.packets) stream = list();
  r.pictures = list();
  return r;
}

}  // namespace

std::vector<MovieRead> read_movies(const std::vector<std::string>& files) {
  static std::map<Digest, MovieRead> seen;
  std::vector<MovieRead> out(files.size());
  std::vector<FileDigest> ds(files.size());
  std::vector<size_t> todo;  // files to read, the first of each content
  for (size_t i = 0; i < files.size(); ++i) {
    ds[i] = digest(files[i]);
    const bool known =
        ds[i].ok && (seen.contains(ds[i].d) || std::any_of(todo.begin(), todo.end(), [&](size_t j) {
                       return ds[j].ok && ds[j].d == ds[i].d;
                     }));
    if (!known) todo.push_back(i);
  }
  // The sanitizer build takes what the normal build's ffmpeg read of the same bytes (see
  // VerdictStore); the normal build keeps what it reads.
  const auto key = [&](size_t i) {
    return "read_movies" + read_outputs(0, "") + "\n" + hex(ds[i].d);
  };
  if (verdict_store().take && !verdict_store().dir.empty()) {
    std::erase_if(todo, [&](size_t i) {
      std::string value;
      if (!ds[i].ok || !kept(key(i), &value)) return false;
      out[i] = reading_from(paths_in(value, {files[i]}));
      seen[ds[i].d] = out[i];
      ++verdict_counts().taken;
      return true;
    });
    verdict_counts().judged += todo.size();
  }
  if (!todo.empty()) {
    const TempDir dir;
    std::string cmd = "ffmpeg -v error -nostdin";
    for (size_t i : todo) cmd += " -i '" + files[i] + "'";
    for (size_t k = 0; k < todo.size(); ++k) cmd += read_outputs(k, dir.file(std::to_string(k)));
    const Cmd joint = todo.size() > 1 ? run(cmd) : Cmd{1, {}};
    for (size_t k = 0; k < todo.size(); ++k) {
      const size_t i = todo[k];
      const std::string stem = dir.file(std::to_string(k));
      if (joint.rc == 0 && joint.out.empty()) {
        out[i] = reading_of(stem, "");
      } else {
        const Cmd alone = run("ffmpeg -v error -nostdin -i '" + files[i] + "'" +
                              read_outputs(0, stem) + " 2>&1");
        out[i] = reading_of(stem, alone.out);
      }
      if (ds[i].ok) seen[ds[i].d] = out[i];
      if (ds[i].ok && !verdict_store().take && !verdict_store().dir.empty()) {
        keep(key(i), paths_out(reading_text(out[i]), {files[i]}));
        ++verdict_counts().kept;
      }
    }
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (ds[i].ok && std::find(todo.begin(), todo.end(), i) == todo.end()) out[i] = seen[ds[i].d];
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  // One read of the whole file: the host tools read streams of minutes.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  if (size <= 0) {  // not a plain file (a pipe): byte by byte
    f.clear();
    f.seekg(0);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::vector<uint8_t> data(static_cast<size_t>(size));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

std::string kept_folder(const std::string& name) {
  const std::filesystem::path p = std::filesystem::current_path() / name;
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p, ec);
  return p.string();
}

std::string pillow_python() {
  return run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").rc == 0 ? "/usr/bin/python3"
                                                                     : "python3";
}

double row_ripple(const std::string& pattern, int from, int to, double hz, double fps) {
  const std::string py =
      "import sys, numpy as np\nfrom PIL import Image\n"
      "p, a, b, f, r = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), "
      "float(sys.argv[5])\n"
      "m = []\n"
      "for i in range(a, b):\n"
      "  y = np.asarray(Image.open(p % i).convert('L'), dtype=float)\n"
      "  h = y.shape[0]\n"
      "  m.append(y[h // 4:h * 17 // 20].mean(axis=1))\n"
      "m = np.array(m)\n"
      "m = m / m.mean(axis=0)\n"
      "w = np.hanning(len(m))\n"
      "e = np.exp(-2j * np.pi * f * np.arange(len(m)) / r)\n"
      "amp = np.abs(((m - 1) * (w * e)[:, None]).sum(axis=0)) * 2 / w.sum()\n"
      "print(float(amp.mean() * 100))\n";
  const std::string script = pattern.substr(0, pattern.rfind('/') + 1) + "ripple.py";
  if (!write_file(script, std::vector<uint8_t>(py.begin(), py.end()))) return -1;
  const Cmd r = run(pillow_python() + " " + script + " '" + pattern + "' " +
                    std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(hz) +
                    " " + std::to_string(fps));
  return r.rc == 0 ? std::atof(r.out.c_str()) : -1;
}

}  // namespace hosttest
