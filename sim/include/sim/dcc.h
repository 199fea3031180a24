// The debug communications channel of the board's ARM core (coprocessor 14) and the debug probe
// behind it. The target reads and writes 32-bit words; the probe is the host's end: words it
// sends wait in a queue until the target reads them, and every word the target writes is handed
// to the probe at once (the write register is never left full while a probe is attached; with no
// probe it stays full, as on a core that nobody drains).
#pragma once
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class Dcc {
 public:
  // The host's end of the channel.
  struct Probe {
    virtual ~Probe() = default;
    // A word the target wrote (called on the firmware's context).
    virtual void from_target(uint32_t word) = 0;
  };

  void attach(Probe* p);
  void detach();
  bool attached() const { return probe_ != nullptr; }
  // Bytes the host sends, little-endian words; an incomplete word waits for its rest. Safe from
  // any thread.
  void to_target(const void* data, size_t len);
  // Words the host sent that the target has not read yet.
  size_t pending() const;
  void clear_pending();

  uint32_t read(unsigned crn);
  void write(unsigned crn, uint32_t value);
  void reset();

  uint64_t reads() const { return reads_; }
  uint64_t words_in() const { return words_in_; }
  uint64_t words_out() const { return words_out_; }

 private:
  mutable std::mutex mu_;
  std::deque<uint32_t> in_;
  uint8_t part_[4] = {};
  size_t partn_ = 0;
  Probe* probe_ = nullptr;
  uint64_t reads_ = 0, words_in_ = 0, words_out_ = 0;
};

Dcc& dcc();

// A probe on a Unix stream socket: it listens at `path`, waits for the host program to connect,
// then copies the socket's bytes to the target and the target's words to the socket.
//
// The board's time is held while the program owes the target an answer: the firmware's context
// that wrote a data frame waits for the program's acknowledgement (or cancel) of it before time
// goes on, and one that wrote a bulk read's accept or block waits for the program's next frame
// (the next block's request, or the read's end), so that the link's time-outs, meant in the
// program's time, never run out on a program that is merely slow, and the board needs no pacing
// to the wall clock. A program that leaves a frame unanswered for 50 s, or goes away, lets time
// go on.
class SocketProbe : public Dcc::Probe {
 public:
  ~SocketProbe() override;
  // False with `why` when the socket cannot be made or nobody connects.
  bool open(const std::string& path, std::string* why);
  void from_target(uint32_t word) override;
  // Data frames the program left without an answer for the whole wait.
  int unanswered() const { return unanswered_; }

  // Channel frames found in a byte stream, as the target finds them: a frame starts at a word
  // with "DEP_HEAD" and a header whose check byte holds; anything else is skipped a word at a time.
  class Deframer {
   public:
    // Calls `on(type, sequence)` with the link header of each whole frame that carries one; keeps
    // an incomplete frame for the next bytes.
    template <class Fn>
    void feed(const uint8_t* b, size_t n, Fn&& on);

   private:
    std::deque<uint8_t> acc_;
  };

 private:
  void pump();
  int listen_fd_ = -1, fd_ = -1;
  std::string path_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  Deframer out_, in_;
  bool answered_[256] = {};
  bool bulk_answered_ = true;
  bool gone_ = false;
  int unanswered_ = 0;
};

template <class Fn>
void SocketProbe::Deframer::feed(const uint8_t* b, size_t n, Fn&& on) {
  static constexpr uint8_t HEAD[8] = {'D', 'E', 'P', '_', 'H', 'E', 'A', 'D'};
  static constexpr size_t MAX_PAYLOAD = 4096;
  acc_.insert(acc_.end(), b, b + n);
  for (;;) {
    if (acc_.size() < 12) return;
    bool head = true;
    for (size_t i = 0; i < 8 && head; ++i) head = acc_[i] == HEAD[i];
    const size_t len = size_t{acc_[8]} << 8 | acc_[9];
    // No frame of the link is near MAX_PAYLOAD long: a longer one is a host's lie, and waiting
    // for its bytes would hide the answers behind it.
    if (!head || static_cast<uint8_t>(acc_[8] + acc_[9] + acc_[10]) != acc_[11] ||
        len > MAX_PAYLOAD) {
      acc_.erase(acc_.begin(), acc_.begin() + 4);
      continue;
    }
    const size_t total = (12 + len + 3) / 4 * 4 + 8;
    if (acc_.size() < total) return;
    if (len >= 12) on(acc_[12], acc_[13]);
    acc_.erase(acc_.begin(), acc_.begin() + static_cast<long>(total));
  }
}

}  // namespace sim
