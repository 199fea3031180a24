// A fork server for the outside judges (ffmpeg, ffprobe), loaded into the real tool with
// LD_PRELOAD by judge_client.cpp.
//
// Debian's ffmpeg and ffprobe load over two hundred shared libraries, bound at start: on the test
// machine one start costs about 0.19 CPU seconds before the tool reads a byte, several times what
// judging a short movie costs, and the tests start the judges thousands of times. Here the tool
// starts once: its libraries are loaded and relocated, and then, before the tool's own main runs,
// this library holds the process as a server. Every request forks a copy that enters the tool's
// real start with the client's arguments, environment, working directory and standard streams,
// so the judge that runs is the installed tool itself, from its first line.
//
// The request (client to server, over a Unix stream socket): the client's stdin, stdout and
// stderr as SCM_RIGHTS with a header {magic, payload bytes}, then the payload: the umask, the
// working directory, the argument count and the arguments, the environment's count and its
// strings, each NUL-terminated. The answer: {wait status, CPU microseconds of the run}.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "judge_fork.h"

namespace {

using MainFn = int (*)(int, char**, char**);
using StartFn = int (*)(MainFn, int, char**, MainFn, void (*)(), void (*)(), void*);

// A server with nothing to do for this long leaves: the test run that started it has ended.
constexpr int IDLE_MS = 60 * 1000;
constexpr int MAX_RUNS = 256;

struct Run {
  pid_t pid;
  int conn;
};

struct Server {
  int listen_fd = -1;
  int sig_fd = -1;
  Run runs[MAX_RUNS];
  int nruns = 0;
  ino_t sock_ino = 0;
  const char* sock_path = nullptr;
};

void write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    b += r;
    n -= static_cast<size_t>(r);
  }
}

// Receives the header and the three streams. False on a malformed request.
bool take_header(int conn, JudgeHeader* h, int fds[3]) {
  char ctl[CMSG_SPACE(3 * sizeof(int))];
  iovec iov{h, sizeof *h};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t r;
  do r = recvmsg(conn, &m, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  while (r < 0 && errno == EINTR);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (r != sizeof *h || !c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(3 * sizeof(int)))
    return false;
  std::memcpy(fds, CMSG_DATA(c), 3 * sizeof(int));
  return h->magic == JUDGE_MAGIC && h->bytes > 0 && h->bytes <= JUDGE_MAX_PAYLOAD;
}

// Splits the payload into NUL-terminated strings: argv, then environ, laid out as the kernel lays
// them out for a new program (argv, NULL, envp, NULL).
char** strings(char* p, char* end, uint32_t* argc_out, char*** env_out, char** cwd_out,
               uint32_t* umask_out) {
  auto next = [&](char** s) {
    char* z = static_cast<char*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!z) return false;
    *s = p;
    p = z + 1;
    return true;
  };
  char* word;
  if (!next(&word)) return nullptr;
  *umask_out = static_cast<uint32_t>(std::strtoul(word, nullptr, 8));
  if (!next(cwd_out)) return nullptr;
  if (!next(&word)) return nullptr;
  const uint32_t argc = static_cast<uint32_t>(std::strtoul(word, nullptr, 10));
  if (!next(&word)) return nullptr;
  const uint32_t envc = static_cast<uint32_t>(std::strtoul(word, nullptr, 10));
  if (argc == 0 || argc > 100000 || envc > 100000) return nullptr;
  auto** v = static_cast<char**>(std::calloc(argc + envc + 2, sizeof(char*)));
  if (!v) return nullptr;
  for (uint32_t i = 0; i < argc + envc; ++i)
    if (!next(&v[i < argc ? i : i + 1])) {
      std::free(v);
      return nullptr;
    }
  *argc_out = argc;
  *env_out = &v[argc + 1];
  return v;
}

void answer(int conn, int status, const rusage& ru) {
  const JudgeAnswer a{status, static_cast<int64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) *
                                      1000000 +
                                  ru.ru_utime.tv_usec + ru.ru_stime.tv_usec};
  write_all(conn, &a, sizeof a);
}

void reap(Server& s) {
  for (;;) {
    int status;
    rusage ru{};
    const pid_t pid = wait4(-1, &status, WNOHANG, &ru);
    if (pid <= 0) return;
    for (int i = 0; i < s.nruns; ++i)
      if (s.runs[i].pid == pid) {
        answer(s.runs[i].conn, status, ru);
        close(s.runs[i].conn);
        s.runs[i] = s.runs[--s.nruns];
        break;
      }
  }
}

// The socket is still this server's (a later server may have taken the name after a stale one).
bool still_mine(const Server& s) {
  struct stat st;
  return stat(s.sock_path, &st) == 0 && st.st_ino == s.sock_ino;
}

// Serves until idle; returns only in a forked worker, with the request's argv and environ.
char** serve(Server& s, uint32_t* argc_out) {
  for (;;) {
    // A server whose name has gone (its own idle leave below, or a later server's) serves what
    // it has and who is waiting, and then leaves.
    const bool mine = still_mine(s);
    pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.sig_fd, POLLIN, 0}};
    const int n = poll(p, 2, s.nruns ? -1 : mine ? IDLE_MS : 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // Idle: the name goes first, so that a later client starts a server of its own. A client
      // that connected before it went (at any moment up to the unlink, however long a loaded
      // machine leaves this process between its poll and here) is still served: the next poll
      // finds it waiting.
      if (!mine) _exit(0);
      unlink(s.sock_path);
      continue;
    }
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(s.sig_fd, &si, sizeof si) == sizeof si) {
      }
      reap(s);
    }
    if (!(p[0].revents & POLLIN)) continue;
    const int conn = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    JudgeHeader h{};
    int fds[3] = {-1, -1, -1};
    char* payload = nullptr;
    char** v = nullptr;
    uint32_t argc = 0, um = 022;
    char** env = nullptr;
    char* cwd = nullptr;
    if (s.nruns < MAX_RUNS && take_header(conn, &h, fds) &&
        (payload = static_cast<char*>(std::malloc(h.bytes))) != nullptr &&
        read_all(conn, payload, h.bytes) && payload[h.bytes - 1] == 0)
      v = strings(payload, payload + h.bytes, &argc, &env, &cwd, &um);
    const pid_t pid = v ? fork() : -1;
    if (pid == 0) {
      close(s.listen_fd);
      close(s.sig_fd);
      close(conn);
      for (int i = 0; i < 3; ++i) {
        dup2(fds[i], i);
        if (fds[i] > 2) close(fds[i]);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGCHLD, SIG_DFL);
      umask(static_cast<mode_t>(um));
      if (chdir(cwd) != 0) _exit(127);
      environ = env;
      *argc_out = argc;
      return v;
    }
    for (int fd : fds)
      if (fd >= 0) close(fd);
    std::free(v);
    std::free(payload);
    if (pid < 0) {
      const JudgeAnswer no{JUDGE_REFUSED, 0};
      write_all(conn, &no, sizeof no);
      close(conn);
      continue;
    }
    s.runs[s.nruns++] = {pid, conn};
  }
}

// Binds the socket and tells the client that started this server that it listens. False when
// another server holds the name: this one leaves.
bool open_server(Server& s, const char* path) {
  s.sock_path = path;
  s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (s.listen_fd < 0 || std::strlen(path) >= sizeof a.sun_path) return false;
  std::strcpy(a.sun_path, path);
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s.listen_fd, 64) != 0)
    return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  s.sock_ino = st.st_ino;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  s.sig_fd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  return s.sig_fd >= 0;
}

MainFn tool_main = nullptr;
bool worker = false;

// A worker ends as soon as its output is out: the libraries' destructors and exit handlers would
// only write to pages shared with the server, each write a copy of the page.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  _exit(status);
}

int worker_main(int argc, char** argv, char** env) { leave(tool_main(argc, argv, env)); }

}  // namespace

extern "C" [[noreturn]] void exit(int status) {
  if (worker) leave(status);
  using ExitFn = void (*)(int);
  static auto real = reinterpret_cast<ExitFn>(dlsym(RTLD_NEXT, "exit"));
  real(status);
  __builtin_unreachable();
}

extern "C" int __libc_start_main(MainFn main, int argc, char** argv, MainFn init, void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
  auto real = reinterpret_cast<StartFn>(dlsym(RTLD_NEXT, "__libc_start_main"));
  const char* path = std::getenv(JUDGE_SERVE_ENV);
  if (!path || !real) return real(main, argc, argv, init, fini, rtld_fini, stack_end);
  static char sock[sizeof(sockaddr_un::sun_path)];
  std::strncpy(sock, path, sizeof sock - 1);
  const char* ready = std::getenv(JUDGE_READY_ENV);
  const int ready_fd = ready ? std::atoi(ready) : -1;
  static Server s;
  const bool ok = open_server(s, sock);
  if (ready_fd >= 0) {
    const char c = ok ? 'y' : 'n';
    write_all(ready_fd, &c, 1);
    close(ready_fd);
  }
  if (!ok) _exit(1);
  uint32_t wargc = 0;
  char** wargv = serve(s, &wargc);
  worker = true;
  tool_main = main;
  return real(worker_main, static_cast<int>(wargc), wargv, init, fini, rtld_fini, stack_end);
}
