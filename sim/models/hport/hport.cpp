/*
 * Records the bytes sent through a host port, with the time they take to drain, and hands out
 * received bytes in order.
 */
#include "sim/hport.h"

#include <algorithm>

namespace sim {

void HostPort::reset() {
  sent_.clear();
  rx_bytes_.clear();
  drained_at_ = 0;
  drains_ = 0;
}

uint32_t HostPort::status() const { return sched().now() >= drained_at_ ? 1u : 0u; }

void HostPort::control(uint32_t, uint32_t value) {
  if (value & CTL_DRAIN) ++drains_;
}

bool HostPort::Tx::push(const uint8_t* src, uint32_t n) {
  if (!ready()) return false;
  port.sent_.insert(port.sent_.end(), src, src + n);
  // A push that comes before the last one has drained is added to its end time; otherwise the time
  // counts from now.
  port.drained_at_ = std::max(port.drained_at_, sched().now()) + ns_t{n} * NS_PER_BYTE;
  return true;
}

bool HostPort::Rx::pull(uint8_t* dst, uint32_t n) {
  if (!ready_for(n)) return false;
  std::copy_n(port.rx_bytes_.begin(), n, dst);
  port.rx_bytes_.erase(port.rx_bytes_.begin(), port.rx_bytes_.begin() + n);
  return true;
}

}  // namespace sim
