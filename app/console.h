// The console UART's receive side fed from the host. A reader thread takes bytes from a file
// descriptor (the terminal, or the master side of a pseudo-terminal) and puts them into a
// lock-free single-producer ring; a poll event of the simulated board, running on whichever
// firmware context holds the CPU, moves them into the UART model, so that the model is only ever
// touched by the CPU.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sched.h"

namespace sim {
class Uart;
}

class ConsoleInput {
 public:
  static constexpr sim::ns_t POLL_NS = sim::NS_PER_MS;

  // A terminal (a person's keys): Backspace becomes the firmware's erase byte and Ctrl-] leaves
  // the run. Otherwise (a pseudo-terminal, as a serial line) every byte passes as it is, so that
  // binary downloads arrive whole.
  ConsoleInput(sim::Uart& uart, int fd, bool terminal = true);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // Arms the poll event; call after the board's power-on (which clears the event queue).
  void attach();
  // The reserved key that leaves the run (Ctrl-]); it never reaches the firmware.
  static constexpr uint8_t LEAVE_KEY = 0x1d;
  // The terminal's erase character (Backspace) and the byte the firmware erases on.
  static constexpr uint8_t TERMINAL_ERASE = 0x7f;
  static constexpr uint8_t FIRMWARE_ERASE = 0x08;
  // Bytes handed to the UART so far.
  uint64_t delivered() const { return delivered_; }

 private:
  static constexpr unsigned RING = 4096;  // a power of two
  static void poll(sim::Event* e);
  void reader();
  bool push(uint8_t b);

  sim::Uart& uart_;
  int fd_;
  bool terminal_;
  sim::Event ev_;
  uint8_t ring_[RING] = {};
  std::atomic<uint32_t> head_{0};  // written by the reader
  std::atomic<uint32_t> tail_{0};  // written by the CPU
  std::atomic<bool> stop_{false};
  std::atomic<bool> leave_{false};
  uint64_t delivered_ = 0;
  std::thread thread_;
};

// Types a file's lines on the console, each once the console has printed its prompt (text ending
// in "> ") and then stayed quiet for QUIET_NS of simulated time, and switches the board off after
// the prompt that follows the last line. The board's console output must be passed to output().
class ConsoleScript {
 public:
  static constexpr sim::ns_t POLL_NS = sim::NS_PER_MS;
  static constexpr sim::ns_t QUIET_NS = 50 * sim::NS_PER_MS;

  // The longest wait for the board's drives before the first line is typed anyway.
  static constexpr sim::ns_t READY_LIMIT_NS = 60 * sim::NS_PER_S;

  // `ready` (when given) tells whether the board has settled for typing: the first line waits
  // for it as a person waits for the recorder's drives, then for the quiet prompt.
  ConsoleScript(sim::Uart& uart, std::string text, std::function<bool()> ready = {});
  ~ConsoleScript();
  ConsoleScript(const ConsoleScript&) = delete;
  ConsoleScript& operator=(const ConsoleScript&) = delete;

  void attach();
  void output(const char* data, size_t len);
  size_t lines_typed() const { return next_; }

 private:
  static void poll(sim::Event* e);
  sim::Uart& uart_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string tail_;  // the console's output since the last line was typed (its last bytes)
  sim::ns_t last_output_ = 0;
  std::function<bool()> ready_;
  sim::Event ev_;
};
