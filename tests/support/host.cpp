#include "host.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cctype>
#include <stdexcept>

namespace hosttest {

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

Cmd run(const std::string& cmd) {
  Cmd r{0, {}};
  std::vector<std::string> words, settings;
  if (plain_command(cmd, &words, &settings) && spawn(words, settings, &r)) return r;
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
  f.read(reinterpret_cast<char*>(data.data()), size);
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

std::string pillow_python() {
  return run("/usr/bin/python3 -c 'import PIL' 2>/dev/null").rc == 0 ? "/usr/bin/python3"
                                                                     : "python3";
}

}  // namespace hosttest
