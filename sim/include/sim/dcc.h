// The debug communications channel of the board's ARM core (coprocessor 14) and the debug probe
// behind it. The target reads and writes 32-bit words; the probe is the host's end: words it
// sends wait in a queue until the target reads them, and every word the target writes is handed
// to the probe at once (the write register is never left full while a probe is attached; with no
// probe it stays full, as on a core that nobody drains).
#pragma once
#include <cstddef>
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
class SocketProbe : public Dcc::Probe {
 public:
  ~SocketProbe() override;
  // False with `why` when the socket cannot be made or nobody connects.
  bool open(const std::string& path, std::string* why);
  void from_target(uint32_t word) override;

 private:
  void pump();
  int listen_fd_ = -1, fd_ = -1;
  std::string path_;
  std::thread reader_;
};

}  // namespace sim
