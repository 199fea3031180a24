// The register bus: routes each register access to the model of the block that claims its
// address. An access that no model claims is a bus error: it is logged and counted, and a test
// run fails on it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A chip block or board device seen through registers. Offsets are from the block's base.
class Model {
 public:
  virtual ~Model() = default;
  virtual const char* name() const = 0;
  virtual uint32_t read(uint32_t offset, unsigned size) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
  // Power-on state.
  virtual void reset() {}
};

class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  // Claims [base, base + size) for the model; size and base are multiples of 4 KiB.
  void map(uint32_t base, uint32_t size, Model* m);
  void unmap_all();
  uint32_t read(uint32_t addr, unsigned size);
  void write(uint32_t addr, uint32_t value, unsigned size);
  // Whether a model claims the address.
  bool claims(uint32_t addr) { return lookup(addr) != nullptr; }

  unsigned bus_errors() const { return errors_; }
  const std::string& last_error() const { return last_error_; }
  void clear_errors() { errors_ = 0; last_error_.clear(); }

 private:
  struct Mapping { uint32_t base; Model* model; };
  Mapping* lookup(uint32_t addr);
  void error(const char* what, uint32_t addr, unsigned size);
  // One entry per 4 KiB page of the 4 GiB space (16 MiB), in pages of the host that read as
  // zero (no model) until a model is mapped there: a process that boots a board touches only the
  // few entries its blocks claim, not the whole table.
  Mapping* pages_ = nullptr;
  unsigned errors_ = 0;
  std::string last_error_;
};

Bus& bus();

}  // namespace sim
