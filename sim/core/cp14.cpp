/*
 * Moves 32-bit words between the board's cp14 register accesses and a debugger on a Unix socket. A
 * reader thread feeds socket bytes into a queue that register reads drain, while a register write
 * goes straight through the attached probe to the socket on the caller's thread. That write can
 * block until the debugger answers, which holds board time still meanwhile. Dcc and SocketProbe
 * each guard their state with their own mutex.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "arch/cpu.h"
#include "sim/cpu.h"
#include "sim/dcc.h"
#include "sim/sched.h"

namespace sim {

namespace {
// The link's frame types the probe watches for.
constexpr uint8_t LINK_DATA = 0x80, LINK_ACK = 0x40, LINK_CANCEL = 0x20;
// A bulk read's accept and blocks: the program owes the next block's request (or the read's end).
constexpr uint8_t LINK_READ_ACCEPT = 0x03, LINK_READ_BLOCK = 0x0A;
// How long board time waits for the program's answer to one data frame.
constexpr auto HOLD_LIMIT = std::chrono::seconds(50);
}  // namespace

Dcc& dcc() {
  static Dcc d;
  return d;
}

void Dcc::attach(Probe* p) {
  std::lock_guard<std::mutex> g(mu_);
  probe_ = p;
}

void Dcc::detach() {
  std::lock_guard<std::mutex> g(mu_);
  probe_ = nullptr;
}

// Packs bytes into words, lowest byte first: 78 56 34 12 queues 0x12345678. A socket read may end
// mid-word, so leftover bytes stay in part_ for the next call; six bytes queue one word and keep
// two.
void Dcc::to_target(const void* data, size_t len) {
  auto* b = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < len; ++i) {
    part_[partn_++] = b[i];
    if (partn_ == 4) {
      in_.push_back(uint32_t{part_[0]} | uint32_t{part_[1]} << 8 | uint32_t{part_[2]} << 16 |
                    uint32_t{part_[3]} << 24);
      partn_ = 0;
    }
  }
}

size_t Dcc::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return in_.size();
}

void Dcc::clear_pending() {
  std::lock_guard<std::mutex> g(mu_);
  in_.clear();
  // Drops a half-built word too, so the next byte starts a fresh one.
  partn_ = 0;
}

uint32_t Dcc::read(unsigned crn) {
  std::lock_guard<std::mutex> g(mu_);
  ++reads_;
  // Register 0 is status and consumes nothing: RFULL while a word waits, WBUSY while no probe is
  // attached.
  if (crn == 0) return (in_.empty() ? 0 : DCC_CTRL_RFULL) | (probe_ ? 0 : DCC_CTRL_WBUSY);
  if (crn != 1 || in_.empty()) return 0;
  const uint32_t w = in_.front();
  in_.pop_front();
  ++words_in_;
  return w;
}

void Dcc::write(unsigned crn, uint32_t value) {
  Probe* p;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (crn != 1 || !probe_) return;
    ++words_out_;
    p = probe_;
  }
  // Called with mu_ released: from_target may wait for an answer, and the reader thread needs this
  // mutex in to_target to deliver it.
  p->from_target(value);
}

void Dcc::reset() {
  std::lock_guard<std::mutex> g(mu_);
  in_.clear();
  partn_ = 0;
  reads_ = words_in_ = words_out_ = 0;
}

SocketProbe::~SocketProbe() {
  // Shutdown wakes the reader from its blocking read so the join can finish; the descriptor is
  // closed only once that thread has stopped using it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool SocketProbe::open(const std::string& path, std::string* why) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) {
    *why = "socket path too long";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ::unlink(path.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    *why = std::string("cannot listen on ") + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  // Blocks until a debugger connects.
  fd_ = ::accept(listen_fd_, nullptr, nullptr);
  if (fd_ < 0) {
    *why = std::string("no debugger connected: ") + std::strerror(errno);
    return false;
  }
  reader_ = std::thread([this] { pump(); });
  return true;
}

void SocketProbe::pump() {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    // Queued before the flags are set, so the answer's words are already readable when from_target
    // wakes.
    dcc().to_target(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lk(mu_);
    in_.feed(buf, static_cast<size_t>(n), [&](uint8_t type, uint8_t seq) {
      if (type == LINK_ACK || type == LINK_CANCEL) answered_[seq] = true;
      bulk_answered_ = true;  // whatever the program sends next, it has moved on
    });
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Releases a waiting from_target at once instead of letting it run out HOLD_LIMIT.
  gone_ = true;
  cv_.notify_all();
}

void SocketProbe::from_target(uint32_t word) {
  const uint8_t b[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                        static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  int owed = -1;
  bool bulk = false;
  out_.feed(b, 4, [&](uint8_t type, uint8_t seq) {
    if (type == LINK_DATA) owed = seq;
    bulk = type == LINK_READ_ACCEPT || type == LINK_READ_BLOCK;
  });
  std::unique_lock<std::mutex> lk(mu_);
  // Cleared before the frame's last bytes go out; clearing later could erase a quick answer and
  // cause a false timeout.
  if (owed >= 0) answered_[owed] = false;
  if (bulk) bulk_answered_ = false;
  for (size_t done = 0; done < 4;) {
    const ssize_t n = ::write(fd_, b + done, 4 - done);
    if (n <= 0) return;  // the host went away: its words are lost, as on a pulled cable
    done += static_cast<size_t>(n);
  }
  if (bulk && !cv_.wait_for(lk, HOLD_LIMIT, [&] { return bulk_answered_ || gone_; })) ++unanswered_;
  if (owed < 0) return;
  if (!cv_.wait_for(lk, HOLD_LIMIT, [&] { return answered_[owed] || gone_; })) ++unanswered_;
}

}  // namespace sim

namespace {
// Charges each register access in board time, so a loop polling status still moves the clock.
void access_cost() {
  sim::Scheduler& q = sim::sched();
  q.advance_to(q.now() + sim::Cpu::REG_ACCESS_NS);
}
}  // namespace

uint32_t arch_cp14_read(unsigned crn) {
  access_cost();
  const uint32_t v = sim::dcc().read(crn);
  arch_interrupt_point();
  return v;
}

void arch_cp14_write(unsigned crn, uint32_t value) {
  access_cost();
  sim::dcc().write(crn, value);
  arch_interrupt_point();
}

bool arch_debug_probe_attached() { return sim::dcc().attached(); }
