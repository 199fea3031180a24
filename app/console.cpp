/*
 * Feeds the board's console UART from the host, in two ways that both end in a poll event calling
 * the UART's receive. ConsoleInput reads a descriptor on its own thread and passes the bytes
 * through a ring to its event. ConsoleScript has no thread: it watches the output passed to it and
 * types its next line at a quiet prompt. Each event re-arms itself until it asks for power-off,
 * and attach has to be called to start it.
 */
#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sim/cpu.h"
#include "sim/uart.h"

ConsoleInput::ConsoleInput(sim::Uart& uart, int fd, bool terminal)
    : uart_(uart), fd_(fd), terminal_(terminal) {
  ev_.fire = poll;
  ev_.owner = this;
  thread_ = std::thread([this] { reader(); });
}

ConsoleInput::~ConsoleInput() {
  // stop_ has to be set before the join, or the reader would go on looping; the event is cancelled
  // because it points at this object.
  stop_ = true;
  sim::sched().cancel(&ev_);
  thread_.join();
}

void ConsoleInput::attach() { sim::sched().schedule_in(&ev_, POLL_NS); }

bool ConsoleInput::push(uint8_t b) {
  uint32_t h = head_.load(std::memory_order_relaxed);
  // The counters run freely and wrap at 32 bits, and the unsigned difference stays right: head 5
  // and tail 4294967293 mean 8 bytes waiting. RING must be a power of two for the index to stay
  // continuous across the wrap.
  if (h - tail_.load(std::memory_order_acquire) == RING) return false;
  ring_[h % RING] = b;
  head_.store(h + 1, std::memory_order_release);
  return true;
}

void ConsoleInput::reader() {
  uint8_t buf[256];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n <= 0 || !(p.revents & POLLIN)) {
      // A pseudo-terminal with nobody on its other side hangs up; wait for someone.
      if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) usleep(20000);
      continue;
    }
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r == 0) return;  // end of input
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EIO) continue;
      return;
    }
    for (ssize_t i = 0; i < r && !stop_; ++i) {
      if (terminal_ && buf[i] == LEAVE_KEY) {
        leave_ = true;
        break;
      }
      // A terminal's Backspace key sends its erase character, DEL; the firmware's line editors
      // erase on BS.
      const uint8_t b = terminal_ && buf[i] == TERMINAL_ERASE ? FIRMWARE_ERASE : buf[i];
      // The CPU drains the ring every millisecond of simulated time; wait while it is full.
      while (!push(b) && !stop_) usleep(1000);
    }
  }
}

void ConsoleInput::poll(sim::Event* e) {
  auto* self = static_cast<ConsoleInput*>(e->owner);
  if (self->leave_) {
    sim::cpu().request_stop(sim::Stop::PowerOff);
    return;
  }
  uint32_t t = self->tail_.load(std::memory_order_relaxed);
  uint32_t h = self->head_.load(std::memory_order_acquire);
  if (h != t) {
    std::string bytes;
    for (; t != h; ++t) bytes.push_back(static_cast<char>(self->ring_[t % RING]));
    // Released only after the copy, since push may overwrite these slots as soon as it sees the
    // new tail.
    self->tail_.store(t, std::memory_order_release);
    self->delivered_ += bytes.size();
    self->uart_.receive(bytes);
  }
  sim::sched().schedule_in(&self->ev_, POLL_NS);
}

ConsoleScript::ConsoleScript(sim::Uart& uart, std::string text, std::function<bool()> ready)
    : uart_(uart), ready_(std::move(ready)) {
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
    at = lf + 1;
  }
  ev_.fire = poll;
  ev_.owner = this;
}

ConsoleScript::~ConsoleScript() { sim::sched().cancel(&ev_); }

void ConsoleScript::attach() { sim::sched().schedule_in(&ev_, POLL_NS); }

void ConsoleScript::output(const char* data, size_t len) {
  tail_.append(data, len);
  if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
  last_output_ = sim::sched().now();
}

void ConsoleScript::poll(sim::Event* e) {
  auto* self = static_cast<ConsoleScript*>(e->owner);
  const bool prompt = self->tail_.size() >= 2 && self->tail_.compare(self->tail_.size() - 2, 2, "> ") == 0;
  const bool settled =
      self->next_ > 0 || !self->ready_ || self->ready_() || sim::sched().now() >= READY_LIMIT_NS;
  if (prompt && settled && sim::sched().now() - self->last_output_ >= QUIET_NS) {
    // A script without lines switches the board off at its first settled, quiet prompt.
    if (self->next_ == self->lines_.size()) {
      sim::cpu().request_stop(sim::Stop::PowerOff);
      return;
    }
    // Forgets the prompt just answered; otherwise it would still match at the next poll, and the
    // next line could be typed before the console had replied.
    self->tail_.clear();
    self->uart_.receive(self->lines_[self->next_++] + "\r");
  }
  sim::sched().schedule_in(&self->ev_, POLL_NS);
}
