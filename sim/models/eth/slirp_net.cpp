// The network behind the board's Ethernet cable: libslirp's user-mode stack. Its clock is the
// board's simulated time and its timers are board events, so a run is the same every time; it
// is restricted (nothing leaves for the host's network) and serves TFTP from one folder.
#include <arpa/inet.h>
#include <slirp/libslirp.h>

#include "sim/eth.h"
#include "sim/log.h"

namespace sim {

namespace {

// One libslirp timer tied to a board event. ev.owner points back at this object, so it has to stay
// at one address until timer_free deletes it.
struct Timer {
  Event ev;
  SlirpTimerCb cb = nullptr;
  void* cb_opaque = nullptr;
  // This is the address of Impl::slirp, not its value: the field is null until slirp_new returns,
  // and a timer made during that call would otherwise keep the null.
  Slirp** slirp = nullptr;
  SlirpTimerId id = SLIRP_TIMER_RA;
  bool by_id = false;
};

// A timer made by id goes back through slirp_handle_timer; one made with a callback is called
// directly.
void fire_timer(Event* e) {
  Timer* t = static_cast<Timer*>(e->owner);
  if (t->by_id) slirp_handle_timer(*t->slirp, t->id, t->cb_opaque);
  else if (t->cb) t->cb(t->cb_opaque);
}

}  // namespace

struct SlirpNet::Impl {
  Eth& eth;
  std::string dir;
  Slirp* slirp = nullptr;

  explicit Impl(Eth& e, std::string d) : eth(e), dir(std::move(d)) {}

  static ssize_t send_packet(const void* buf, size_t len, void* opaque) {
    Impl* self = static_cast<Impl*>(opaque);
    // Returning the full length below tells libslirp that the whole frame was taken.
    self->eth.receive({static_cast<const uint8_t*>(buf), len}, Eth::TURNAROUND);
    return static_cast<ssize_t>(len);
  }
  static void guest_error(const char* msg, void*) { board_log("eth: the network refused a frame: %s", msg); }
  static int64_t clock_ns(void*) { return static_cast<int64_t>(sched().now()); }
  static void* timer_new(SlirpTimerCb cb, void* cb_opaque, void*) {
    Timer* t = new Timer;
    t->ev.fire = fire_timer;
    t->ev.owner = t;
    t->cb = cb;
    t->cb_opaque = cb_opaque;
    return t;
  }
  static void* timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
    Timer* t = static_cast<Timer*>(timer_new(nullptr, cb_opaque, opaque));
    t->by_id = true;
    t->id = id;
    t->slirp = &static_cast<Impl*>(opaque)->slirp;
    return t;
  }
  static void timer_free(void* timer, void*) {
    Timer* t = static_cast<Timer*>(timer);
    // The scheduler may still hold a pointer to the event, so it is cancelled before the memory
    // goes.
    sched().cancel(&t->ev);
    delete t;
  }
  static void timer_mod(void* timer, int64_t expire_ms, void*) {
    Timer* t = static_cast<Timer*>(timer);
    // expire_ms is an absolute time on the clock that clock_ns reports, not a delay: 5 means
    // 5,000,000 ns of board time. A deadline already past, or a negative one, fires at the current
    // time.
    const ns_t at = expire_ms < 0 ? 0 : static_cast<ns_t>(expire_ms) * NS_PER_MS;
    sched().schedule_at(&t->ev, at < sched().now() ? sched().now() : at);
  }
  // The three hooks for a poll loop are empty: here the stack is driven by input() and by timer
  // events.
  static void register_poll_fd(int, void*) {}
  static void unregister_poll_fd(int, void*) {}
  static void notify(void*) {}
};

SlirpNet::SlirpNet(Eth& eth, const std::string& tftp_dir) : impl_(std::make_unique<Impl>(eth, tftp_dir)) {
  // It is static because libslirp keeps the pointer to this table after slirp_new returns.
  static const SlirpCb CB = {
      .send_packet = Impl::send_packet,
      .guest_error = Impl::guest_error,
      .clock_get_ns = Impl::clock_ns,
      .timer_new = Impl::timer_new,
      .timer_free = Impl::timer_free,
      .timer_mod = Impl::timer_mod,
      .register_poll_fd = Impl::register_poll_fd,
      .unregister_poll_fd = Impl::unregister_poll_fd,
      .notify = Impl::notify,
      .init_completed = nullptr,
      .timer_new_opaque = Impl::timer_new_opaque,
  };
  SlirpConfig cfg{};
  // libslirp looks at disable_dhcp and timer_new_opaque only from version 4 on.
  cfg.version = 4;
  cfg.restricted = 1;
  cfg.in_enabled = true;
  inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
  inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
  inet_pton(AF_INET, GATEWAY, &cfg.vhost);
  inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
  inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
  cfg.in6_enabled = false;
  // The path points into the Impl's own copy of the string, which lives as long as the stack.
  cfg.tftp_path = impl_->dir.c_str();
  // With DNS and DHCP both off, the board has to be given its address by other means.
  cfg.disable_dns = true;
  cfg.disable_dhcp = true;
  impl_->slirp = slirp_new(&cfg, &CB, impl_.get());
  // The hook captures this, so the destructor has to clear it.
  eth.to_network = [this](std::span<const uint8_t> f) { input(f); };
}

SlirpNet::~SlirpNet() {
  // The hook is removed first, so that no frame can enter the stack while it is torn down. The
  // Impl outlives slirp_cleanup, which may still call back into it.
  impl_->eth.to_network = nullptr;
  if (impl_->slirp) slirp_cleanup(impl_->slirp);
}

void SlirpNet::input(std::span<const uint8_t> frame) {
  slirp_input(impl_->slirp, frame.data(), static_cast<int>(frame.size()));
}

}  // namespace sim
