// The board's USB/IP server: the device on the USB controller's host port exported to a USB/IP
// client on 127.0.0.1 as bus id "1-1". The device list and the import read the device's speed
// and identity as a root hub would, after a bus reset; URB submits and unlinks become the host
// port's transactions (control, bulk, interrupt and isochronous), NAKed ones retried on the
// server's tick. The server runs on the board's event queue: a tick polls the socket and moves
// the pending URBs.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/sched.h"
#include "sim/udc.h"

namespace sim {

class UsbIpServer {
 public:
  static constexpr ns_t TICK_NS = 250 * NS_PER_US;
  explicit UsbIpServer(Udc& udc);
  ~UsbIpServer();
  // Listens on 127.0.0.1:port (0 picks a free port); false when it cannot.
  bool listen(uint16_t port);
  uint16_t port() const { return port_; }
  // Starts the tick on the board's event queue.
  void start();
  // Whether a client has imported the device.
  bool imported() const { return imported_; }
  // The speed the root hub attaches the device at (high speed unless told).
  void set_speed(Udc::Speed s) { speed_ = s; }
  // While held, a tick at which the client owes the next move (none connected yet, or its
  // requests all answered) waits in the wall clock for the client's socket, or for one of
  // `wake` to become readable, before the board's time goes on: a client that answers in
  // its own time (an interpreter, a tool it runs between two commands) costs no idle ticks of
  // the board meanwhile. The wait at one tick is bounded by HOLD_LIMIT_MS, a hang's bound only.
  // Off by default: a kernel host times its requests in the wall clock and needs the board paced.
  void hold(bool on, std::vector<int> wake = {});
  static constexpr int HOLD_LIMIT_MS = 1000;
  // Unheld, how long (wall clock) the board waits at most for the next URB of an isochronous
  // stream the host keeps going.
  static constexpr int ISO_WAIT_MS = 50;

  struct Urb;
  struct Enum;

 private:
  static void tick_fire(Event* e);
  void tick();
  void accept_client();
  void read_client();
  void parse();
  void write_client();
  void close_client();
  void reply_op(uint16_t code, uint32_t status, bool with_device, bool list);
  bool enumerate_step();
  void finish(Urb& u);
  void wait_for_client();
  bool iso_gap() const;

  Udc& udc_;
  Event ev_;
  int listen_fd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  bool imported_ = false;
  bool hang_up_ = false;  // the connection ends once its reply has gone
  bool hold_ = false;
  std::vector<int> wake_;
  Udc::Speed speed_ = Udc::Speed::High;
  std::vector<uint8_t> in_, out_;
  std::deque<std::unique_ptr<Urb>> urbs_;
  std::unique_ptr<Enum> enum_;
  std::map<uint32_t, uint64_t> iso_next_;  // by endpoint and direction
  // The newest submit's sequence number, and unlinks that came before their submit: a host's
  // transmit queue may send the unlink of a URB it has just queued ahead of the URB itself.
  uint32_t last_submit_ = 0;
  bool any_submit_ = false;
  std::vector<uint32_t> unlinked_early_;
};

}  // namespace sim
