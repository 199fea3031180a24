// The tests' ffmpeg and ffprobe: installed as judgebin/ffmpeg and judgebin/ffprobe, which the
// test runs put first on PATH. Each call hands its arguments, environment, working directory and
// standard streams to a server that is the installed tool with its libraries already loaded (see
// judge_fork.cpp), waits for the run, and ends as the run ended. The first call starts the
// server; where anything about the server fails before the request is sent, the call runs the
// installed tool itself, so a judge never goes unasked. CARDV_JUDGE_FORK=0 always runs the
// installed tool.
//
// The run's CPU seconds are not this process's (the server forked it), so the client adds them
// to the file named by CARDV_JUDGE_CPU, which the test programs count as their own children's.
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "judge_fork.h"

namespace {

struct Tool {
  const char* name;
  const char* path;  // the installed tool
};
constexpr Tool TOOLS[] = {{"ffmpeg", CARDV_REAL_FFMPEG}, {"ffprobe", CARDV_REAL_FFPROBE}};

int connect_to(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::strcpy(a.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Starts the server under a lock, so that clients arriving together start one. The server is
// its own session's leader and nobody's child here: it outlives the test that started it and
// leaves by itself when idle.
int start_server(const Tool& t, const std::string& sock) {
  const std::string lock = std::string(CARDV_JUDGE_RUN_DIR) + "/" + t.name + ".lock";
  mkdir(CARDV_JUDGE_RUN_DIR, 0755);
  const int lk = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lk < 0) return -1;
  flock(lk, LOCK_EX);
  int fd = connect_to(sock);
  if (fd < 0) {
    unlink(sock.c_str());  // a stale name of a server that ended
    int ready[2];
    if (pipe(ready) == 0) {
      const pid_t pid = fork();
      if (pid == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        const int null = open("/dev/null", O_RDWR);
        for (int i = 0; i < 3; ++i) dup2(null, i);
        for (int i = 3; i < 1024; ++i)
          if (i != ready[1]) close(i);
        if (chdir("/") != 0) _exit(1);
        setenv("LD_PRELOAD", CARDV_JUDGE_LIB, 1);
        setenv("LD_BIND_NOW", "1", 1);
        setenv(JUDGE_SERVE_ENV, sock.c_str(), 1);
        setenv(JUDGE_READY_ENV, std::to_string(ready[1]).c_str(), 1);
        unsetenv("CARDV_JUDGE_CPU");
        char* const argv[] = {const_cast<char*>(t.name), nullptr};
        execv(t.path, argv);
        _exit(1);
      }
      close(ready[1]);
      if (pid > 0) waitpid(pid, nullptr, 0);
      char c = 0;
      if (read(ready[0], &c, 1) == 1 && c == 'y') fd = connect_to(sock);
      close(ready[0]);
    }
  }
  flock(lk, LOCK_UN);
  close(lk);
  return fd;
}

void put(std::string& p, const char* s) { p.append(s, std::strlen(s) + 1); }

// Sends the request; false when nothing reached the server (the caller then runs the tool).
bool send_request(int fd, int argc, char** argv) {
  std::string p;
  const mode_t um = umask(0);
  umask(um);
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(um));
  put(p, octal);
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return false;
  put(p, cwd);
  std::free(cwd);
  size_t envc = 0;
  while (environ[envc]) ++envc;
  put(p, std::to_string(argc).c_str());
  put(p, std::to_string(envc).c_str());
  for (int i = 0; i < argc; ++i) put(p, argv[i]);
  for (size_t i = 0; i < envc; ++i) put(p, environ[i]);
  if (p.size() > JUDGE_MAX_PAYLOAD) return false;
  JudgeHeader h{JUDGE_MAGIC, static_cast<uint32_t>(p.size())};
  int fds[3] = {0, 1, 2};
  char ctl[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{&h, sizeof h};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  if (sendmsg(fd, &m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) return false;
  for (size_t off = 0; off < p.size();) {
    const ssize_t w = send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

void count_cpu(int64_t us) {
  const char* file = std::getenv("CARDV_JUDGE_CPU");
  if (!file || !*file) return;
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%" PRId64 "\n", us);
  if (write(fd, line, static_cast<size_t>(n)) != n) {
  }
  close(fd);
}

// Asks the server for the run. False where nothing ran (no server, or it refused): the caller
// then runs the installed tool itself. Otherwise *rc is how the run ended.
bool ask_server(const Tool& tool, int argc, char** argv, int* rc) {
  const std::string sock = std::string(CARDV_JUDGE_RUN_DIR) + "/" + tool.name + ".sock";
  int fd = connect_to(sock);
  if (fd < 0) fd = start_server(tool, sock);
  if (fd < 0) return false;
  if (!send_request(fd, argc, argv)) {
    close(fd);
    return false;
  }
  JudgeAnswer a{};
  const bool answered = read_all(fd, &a, sizeof a);
  close(fd);
  if (!answered) {
    std::fprintf(stderr, "judge_client: the %s server ended without an answer\n", tool.name);
    *rc = 127;
    return true;
  }
  if (a.status == JUDGE_REFUSED) return false;
  count_cpu(a.cpu_us);
  *rc = 127;
  if (WIFEXITED(a.status)) *rc = WEXITSTATUS(a.status);
  if (WIFSIGNALED(a.status)) {
    signal(WTERMSIG(a.status), SIG_DFL);
    raise(WTERMSIG(a.status));
    *rc = 128 + WTERMSIG(a.status);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = basename(argv[0]);
  const Tool* tool = nullptr;
  for (const Tool& t : TOOLS)
    if (std::strcmp(t.name, name) == 0) tool = &t;
  if (!tool) {
    std::fprintf(stderr, "judge_client: no judge is named %s\n", name);
    return 127;
  }
  const char* off = std::getenv("CARDV_JUDGE_FORK");
  int rc = 0;
  if (!(off && std::strcmp(off, "0") == 0) && ask_server(*tool, argc, argv, &rc)) return rc;
  argv[0] = const_cast<char*>(tool->name);
  execv(tool->path, argv);
  std::fprintf(stderr, "judge_client: cannot run %s: %s\n", tool->path, std::strerror(errno));
  return 127;
}
