// The console UART's receive side fed from the host. A reader thread takes bytes from a file
// descriptor (the terminal, or the master side of a pseudo-terminal) and puts them into a
// lock-free single-producer ring; a poll event of the simulated board, running on whichever
// firmware context holds the CPU, moves them into the UART model, so that the model is only ever
// touched by the CPU.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "sim/sched.h"

namespace sim {
class Uart;
}

class ConsoleInput {
 public:
  static constexpr sim::ns_t POLL_NS = sim::NS_PER_MS;

  ConsoleInput(sim::Uart& uart, int fd);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // Arms the poll event; call after the board's power-on (which clears the event queue).
  void attach();
  // Bytes handed to the UART so far.
  uint64_t delivered() const { return delivered_; }

 private:
  static constexpr unsigned RING = 4096;  // a power of two
  static void poll(sim::Event* e);
  void reader();
  bool push(uint8_t b);

  sim::Uart& uart_;
  int fd_;
  sim::Event ev_;
  uint8_t ring_[RING] = {};
  std::atomic<uint32_t> head_{0};  // written by the reader
  std::atomic<uint32_t> tail_{0};  // written by the CPU
  std::atomic<bool> stop_{false};
  uint64_t delivered_ = 0;
  std::thread thread_;
};
