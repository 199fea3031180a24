// The board's USB/IP server (see sim/usbip.h). Wire format: every field big-endian; operations
// {version 0x0111, code, status} before the import, then 48-byte URB headers.
#include "sim/usbip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/log.h"

namespace sim {

namespace {

constexpr uint16_t VERSION = 0x0111;
constexpr uint16_t OP_REQ_DEVLIST = 0x8005, OP_REP_DEVLIST = 0x0005, OP_REQ_IMPORT = 0x8003,
                   OP_REP_IMPORT = 0x0003;
constexpr uint32_t CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4;
constexpr uint32_t DIR_OUT = 0, DIR_IN = 1;
constexpr uint32_t URB_ZERO_PACKET = 0x40;
constexpr int32_t E_PIPE = -32, E_PROTO = -71, E_CONNRESET = -104;
constexpr unsigned HDR = 48, ISO_DESC = 16, DEVICE_REC = 312;
constexpr const char* BUSID = "1-1";
constexpr unsigned BUDGET = 64;  // transactions per URB and tick

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct IsoPk {
  uint32_t offset, length, actual;
  int32_t status;
};

}  // namespace

struct UsbIpServer::Urb {
  uint32_t seq = 0, devid = 0, dir = 0, ep = 0, flags = 0, len = 0, start_frame = 0, npk = 0;
  uint32_t interval = 0;  // isochronous: the host's period, in (micro)frames of the bus's speed
  uint64_t first_uf = 0;  // isochronous: the microframe of the first packet, once started
  bool started = false;
  uint8_t setup[8] = {};
  std::vector<uint8_t> out, data;
  std::vector<IsoPk> iso;
  int phase = 0;
  size_t off = 0;
  unsigned pk = 0;
  int32_t status = 0;
  bool done = false, internal = false;
  bool is_iso() const { return npk != 0 && npk != 0xFFFFFFFF; }
};

struct UsbIpServer::Enum {
  uint16_t op = 0;
  int phase = 0;
  ns_t until = 0;
  Urb urb;
  std::vector<uint8_t> dev, cfg;
  bool ok = false;
};

namespace {

uint32_t mps_of(const Udc& u, unsigned ep, bool in) {
  const uint32_t m = u.reg((in ? Udc::EP_IN : Udc::EP_OUT) + Udc::EP_STRIDE * ep + Udc::EP_MPS);
  return m ? m : 64;
}

uint64_t microframe_now() { return static_cast<uint64_t>(sched().now() / Udc::MICROFRAME_NS); }

// Moves one URB as far as the device lets it; true once it is complete. `iso_next` is the
// microframe after the endpoint's last isochronous URB, where the next one goes on.
bool step(Udc& u, UsbIpServer::Urb& r, uint64_t& iso_next) {
  using Reply = Udc::Reply;
  std::vector<uint8_t> got;
  auto fail = [&](int32_t st) {
    r.status = st;
    return r.done = true;
  };
  if (r.ep == 0) {
    const uint16_t wlength = static_cast<uint16_t>(r.setup[6] | r.setup[7] << 8);
    const bool in_data = (r.setup[0] & 0x80) && wlength;
    for (unsigned n = 0; n < BUDGET; ++n) {
      if (r.phase == 0) {
        if (u.setup(std::span<const uint8_t>(r.setup, 8)) != Reply::Ack) return fail(E_PROTO);
        r.phase = wlength ? 1 : 2;
        return false;  // the firmware takes the SETUP before the next stage
      }
      if (r.phase == 1) {
        if (in_data) {
          const Reply rep = u.in(0, got);
          if (rep == Reply::Nak) return false;
          if (rep != Reply::Ack) return fail(rep == Reply::Stall ? E_PIPE : E_PROTO);
          const size_t room = std::min<size_t>(r.len, wlength) - r.data.size();
          r.data.insert(r.data.end(), got.begin(), got.begin() + std::min(room, got.size()));
          if (got.size() < 64 || r.data.size() >= std::min<size_t>(r.len, wlength)) r.phase = 2;
        } else {
          const size_t k = std::min<size_t>(64, r.out.size() - r.off);
          const Reply rep = u.out(0, std::span<const uint8_t>(r.out.data() + r.off, k));
          if (rep == Reply::Nak) return false;
          if (rep != Reply::Ack) return fail(rep == Reply::Stall ? E_PIPE : E_PROTO);
          r.off += k;
          if (r.off >= r.out.size()) r.phase = 2;
        }
        continue;
      }
      const Reply rep = in_data ? u.out(0, {}) : u.in(0, got);
      if (rep == Reply::Nak) return false;
      if (rep != Reply::Ack) return fail(rep == Reply::Stall ? E_PIPE : E_PROTO);
      r.off = r.out.size();
      return r.done = true;
    }
    return false;
  }
  const bool in = r.dir == DIR_IN;
  const uint32_t mps = mps_of(u, r.ep, in);
  if (r.is_iso()) {
    // A packet at each of the host's periods, in the bus's microframes: the device's frames go
    // by while the host waits. A URB goes on where the endpoint's last one ended, or at once.
    const uint64_t now = microframe_now();
    const uint64_t per = uint64_t{r.interval ? r.interval : 1} * (u.speed() == Udc::Speed::High ? 1 : 8);
    if (!r.started) {
      r.started = true;
      r.first_uf = std::max(now, iso_next);
      r.start_frame = static_cast<uint32_t>(
          (u.speed() == Udc::Speed::High ? r.first_uf : r.first_uf >> 3) & 0x3FFF);
    }
    for (; r.pk < r.npk && r.first_uf + r.pk * per <= now; ++r.pk) {
      IsoPk& p = r.iso[r.pk];
      if (in) {
        const Reply rep = u.in(r.ep, got);
        p.actual =
            rep == Reply::Ack ? static_cast<uint32_t>(std::min<size_t>(got.size(), p.length)) : 0;
        for (uint32_t i = 0; i < p.actual; ++i) r.data.push_back(got[i]);
      } else {
        const size_t end = std::min<size_t>(r.out.size(), size_t{p.offset} + p.length);
        const size_t at = std::min<size_t>(p.offset, end);
        const Reply rep = u.out(r.ep, std::span<const uint8_t>(r.out.data() + at, end - at));
        p.actual = rep == Reply::Ack ? static_cast<uint32_t>(end - at) : 0;
        r.off += p.actual;
      }
      p.status = 0;
    }
    if (r.pk < r.npk) return false;
    iso_next = r.first_uf + r.npk * per;
    return r.done = true;
  }
  for (unsigned n = 0; n < BUDGET; ++n) {
    if (in) {
      const Reply rep = u.in(r.ep, got);
      if (rep == Reply::Nak) return false;
      if (rep != Reply::Ack) return fail(rep == Reply::Stall ? E_PIPE : E_PROTO);
      const size_t room = r.len - r.data.size();
      r.data.insert(r.data.end(), got.begin(), got.begin() + std::min(room, got.size()));
      if (got.size() < mps || r.data.size() >= r.len) return r.done = true;
    } else {
      const size_t k = std::min<size_t>(mps, r.out.size() - r.off);
      const bool zlp_due = r.off == r.out.size();
      const Reply rep = u.out(r.ep, std::span<const uint8_t>(r.out.data() + r.off, k));
      if (rep == Reply::Nak) return false;
      if (rep != Reply::Ack) return fail(rep == Reply::Stall ? E_PIPE : E_PROTO);
      r.off += k;
      if (zlp_due) return r.done = true;
      if (r.off == r.out.size() && (k < mps || !(r.flags & URB_ZERO_PACKET) || r.out.empty()))
        return r.done = true;
    }
  }
  return false;
}

}  // namespace

UsbIpServer::UsbIpServer(Udc& udc) : udc_(udc) {
  ev_.fire = tick_fire;
  ev_.owner = this;
}

UsbIpServer::~UsbIpServer() {
  sched().cancel(&ev_);
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool UsbIpServer::listen(uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t n = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
  return true;
}

void UsbIpServer::start() {
  if (!ev_.scheduled()) sched().schedule_in(&ev_, TICK_NS);
}

void UsbIpServer::tick_fire(Event* e) {
  auto* s = static_cast<UsbIpServer*>(e->owner);
  s->tick();
  sched().schedule_in(&s->ev_, TICK_NS);
}

void UsbIpServer::hold(bool on, std::vector<int> wake) {
  hold_ = on;
  wake_ = std::move(wake);
}

void UsbIpServer::wait_for_client() {
  const bool owed = fd_ < 0 ? listen_fd_ >= 0 : urbs_.empty() && !enum_ && out_.empty();
  if (!owed) return;
  std::vector<pollfd> fds{{fd_ >= 0 ? fd_ : listen_fd_, POLLIN, 0}};
  for (int w : wake_) fds.push_back({w, POLLIN, 0});
  ::poll(fds.data(), fds.size(), HOLD_LIMIT_MS);
}

void UsbIpServer::tick() {
  if (hold_) wait_for_client();
  if (fd_ < 0) accept_client();
  if (fd_ < 0) return;
  read_client();
  if (fd_ < 0) return;
  // The device left the bus under an imported connection (the firmware disconnected it or
  // switched its class): the connection ends, as a server's does when its device is unplugged,
  // so that the host sees the device go and can import it again.
  if (imported_ && !udc_.attached()) {
    close_client();
    return;
  }
  if (enum_ && enumerate_step()) enum_.reset();
  if (!enum_) parse();
  if (!enum_ && !hold_ && iso_gap()) {
    // The host keeps an isochronous stream going but its next URB is late: the board waits in
    // the wall clock (bounded) as the bus would have kept it scheduled, instead of losing the
    // frames that a slow host spent elsewhere.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, ISO_WAIT_MS);
    read_client();
    if (fd_ < 0) return;
    parse();
  }
  // Each endpoint serves its URBs in order; endpoints go on side by side.
  std::vector<uint32_t> busy;
  for (auto& up : urbs_) {
    Urb& u = *up;
    const uint32_t key = u.ep << 1 | u.dir;
    if (std::find(busy.begin(), busy.end(), key) != busy.end()) continue;
    busy.push_back(key);
    if (step(udc_, u, iso_next_[key])) finish(u);
  }
  urbs_.erase(std::remove_if(urbs_.begin(), urbs_.end(), [](const auto& u) { return u->done; }),
              urbs_.end());
  write_client();
}

// An isochronous endpoint whose last URB ended within the last frame, with none pending.
bool UsbIpServer::iso_gap() const {
  const uint64_t now = microframe_now();
  for (const auto& [key, next] : iso_next_) {
    if (next == 0 || now < next || now > next + 8) continue;
    const bool pending = std::any_of(urbs_.begin(), urbs_.end(), [&, k = key](const auto& u) {
      return (u->ep << 1 | u->dir) == k && u->is_iso();
    });
    if (!pending) return true;
  }
  return false;
}

void UsbIpServer::accept_client() {
  if (listen_fd_ < 0) return;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd_ < 0) return;
  in_.clear();
  out_.clear();
  imported_ = false;
  hang_up_ = false;
}

void UsbIpServer::read_client() {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close_client();
    return;
  }
}

void UsbIpServer::write_client() {
  while (fd_ >= 0 && !out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close_client();
    return;
  }
  if (fd_ >= 0 && hang_up_) close_client();
}

// The host vanished: its URBs are dropped and the device sees the bus go to reset, so that the
// next host enumerates it afresh.
void UsbIpServer::close_client() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  urbs_.clear();
  enum_.reset();
  iso_next_.clear();
  unlinked_early_.clear();
  any_submit_ = false;
  if (imported_ && udc_.attached()) udc_.detach();
  imported_ = false;
}

void UsbIpServer::parse() {
  size_t pos = 0;
  while (fd_ >= 0 && !enum_) {
    const size_t left = in_.size() - pos;
    const uint8_t* p = in_.data() + pos;
    if (!imported_) {
      if (left < 8) break;
      const uint16_t code = get16(p + 2);
      if (code == OP_REQ_DEVLIST) {
        pos += 8;
        enum_ = std::make_unique<Enum>();
        enum_->op = code;
      } else if (code == OP_REQ_IMPORT) {
        if (left < 40) break;
        const std::string busid(reinterpret_cast<const char*>(p + 8),
                                strnlen(reinterpret_cast<const char*>(p + 8), 32));
        pos += 40;
        if (busid != BUSID) {
          reply_op(OP_REP_IMPORT, 1, false, false);
          hang_up_ = true;
          break;
        }
        enum_ = std::make_unique<Enum>();
        enum_->op = code;
      } else {
        board_log("usbip: unknown operation 0x%04x; the client is dropped", code);
        close_client();
        return;
      }
      continue;
    }
    if (left < HDR) break;
    const uint32_t cmd = get32(p);
    if (cmd == CMD_SUBMIT) {
      auto u = std::make_unique<Urb>();
      u->seq = get32(p + 4);
      u->devid = get32(p + 8);
      u->dir = get32(p + 12);
      u->ep = get32(p + 16) & 0x0F;
      u->flags = get32(p + 20);
      u->len = get32(p + 24);
      u->start_frame = get32(p + 28);
      u->npk = get32(p + 32);
      u->interval = get32(p + 36);
      std::memcpy(u->setup, p + 40, 8);
      const size_t data = u->dir == DIR_OUT ? u->len : 0;
      const size_t pks = u->is_iso() ? u->npk : 0;
      if (u->len > (1u << 24) || pks > 1024) {
        board_log("usbip: URB of %u bytes, %zu packets refused; the client is dropped", u->len,
                  pks);
        close_client();
        return;
      }
      if (left < HDR + data + pks * ISO_DESC) break;
      u->out.assign(p + HDR, p + HDR + data);
      for (size_t i = 0; i < pks; ++i) {
        const uint8_t* d = p + HDR + data + i * ISO_DESC;
        u->iso.push_back({get32(d), get32(d + 4), 0, 0});
      }
      pos += HDR + data + pks * ISO_DESC;
      last_submit_ = u->seq;
      any_submit_ = true;
      // Its unlink came first and was answered: the host has given the URB back, and a
      // reply now would name a URB it no longer knows (a Linux host drops the connection).
      const auto early = std::find(unlinked_early_.begin(), unlinked_early_.end(), u->seq);
      if (early != unlinked_early_.end()) {
        unlinked_early_.erase(early);
        continue;
      }
      urbs_.push_back(std::move(u));
    } else if (cmd == CMD_UNLINK) {
      const uint32_t seq = get32(p + 4), victim = get32(p + 20);
      pos += HDR;
      int32_t status = 0;
      for (auto& u : urbs_) {
        if (u->seq != victim || u->done) continue;
        u->done = true;
        status = E_CONNRESET;
      }
      // A victim newer than every submit has not come yet: it is unlinked now and its submit
      // dropped when it comes. An older one that is not pending has completed, its reply sent.
      if (status == 0 && (!any_submit_ || static_cast<int32_t>(victim - last_submit_) > 0)) {
        if (unlinked_early_.size() >= 64) unlinked_early_.erase(unlinked_early_.begin());
        unlinked_early_.push_back(victim);
        status = E_CONNRESET;
      }
      urbs_.erase(std::remove_if(urbs_.begin(), urbs_.end(), [](const auto& u) { return u->done; }),
                  urbs_.end());
      put32(out_, RET_UNLINK);
      put32(out_, seq);
      put32(out_, 0);
      put32(out_, 0);
      put32(out_, 0);
      put32(out_, static_cast<uint32_t>(status));
      out_.insert(out_.end(), 24, 0);
    } else {
      board_log("usbip: unknown command %u; the client is dropped", cmd);
      close_client();
      return;
    }
  }
  if (fd_ >= 0) in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
}

void UsbIpServer::finish(Urb& u) {
  const bool in = u.dir == DIR_IN;
  put32(out_, RET_SUBMIT);
  put32(out_, u.seq);
  put32(out_, u.devid);
  put32(out_, u.dir);
  put32(out_, u.ep);
  put32(out_, static_cast<uint32_t>(u.status));
  uint32_t actual = in ? static_cast<uint32_t>(u.data.size()) : static_cast<uint32_t>(u.off);
  if (u.is_iso() && !in) {
    actual = 0;
    for (const IsoPk& p : u.iso) actual += p.actual;
  }
  put32(out_, actual);
  put32(out_, u.start_frame);
  put32(out_, u.is_iso() ? u.npk : u.npk == 0xFFFFFFFF ? 0xFFFFFFFF : 0);
  put32(out_, 0);
  out_.insert(out_.end(), 8, 0);
  if (in) out_.insert(out_.end(), u.data.begin(), u.data.end());
  if (u.is_iso()) {
    for (const IsoPk& p : u.iso) {
      put32(out_, p.offset);
      put32(out_, p.length);
      put32(out_, p.actual);
      put32(out_, static_cast<uint32_t>(p.status));
    }
  }
}

// The root hub's view: a bus reset (or the attach), then the device and configuration
// descriptors read with control transfers, a phase per tick.
bool UsbIpServer::enumerate_step() {
  Enum& e = *enum_;
  uint64_t unused = 0;
  auto get_desc = [&](uint8_t type, uint16_t len) {
    e.urb = Urb{};
    e.urb.internal = true;
    e.urb.dir = DIR_IN;
    const uint8_t s[8] = {
        0x80, 6, 0, type, 0, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
    std::memcpy(e.urb.setup, s, 8);
    e.urb.len = len;
  };
  switch (e.phase) {
    case 0:
      if (udc_.attached()) {
        udc_.bus_reset();
      } else if (!udc_.attach(speed_)) {
        e.ok = false;
        e.phase = 9;
        break;
      }
      e.until = sched().now() + 5 * NS_PER_MS;
      e.phase = 1;
      return false;
    case 1:
      if (sched().now() < e.until) return false;
      get_desc(1, 18);
      e.phase = 2;
      return false;
    case 2:
    case 4:
      if (!step(udc_, e.urb, unused)) return false;
      if (e.urb.status != 0 || e.urb.data.size() < (e.phase == 2 ? 18u : 9u)) {
        e.ok = false;
        e.phase = 9;
        break;
      }
      if (e.phase == 2) {
        e.dev = e.urb.data;
        get_desc(2, 9);
        e.phase = 3;
        return false;
      }
      e.cfg = e.urb.data;
      if (e.cfg.size() == 9 && (e.cfg[2] | e.cfg[3] << 8) > 9) {
        get_desc(2, static_cast<uint16_t>(e.cfg[2] | e.cfg[3] << 8));
        e.phase = 5;
        return false;
      }
      e.ok = true;
      e.phase = 9;
      break;
    case 3: e.phase = 4; return false;
    case 5:
      if (!step(udc_, e.urb, unused)) return false;
      if (e.urb.status == 0) e.cfg = e.urb.data;
      e.ok = e.urb.status == 0;
      e.phase = 9;
      break;
    default: break;
  }
  if (e.op == OP_REQ_DEVLIST) {
    reply_op(OP_REP_DEVLIST, 0, e.ok, true);
  } else {
    reply_op(OP_REP_IMPORT, e.ok ? 0 : 1, e.ok, false);
    imported_ = e.ok;
  }
  // A connection that imported nothing ends with its reply, as a USB/IP daemon's does: a client
  // that keeps it open must not hold the next one in the backlog for ever.
  hang_up_ = !imported_;
  return true;
}

void UsbIpServer::reply_op(uint16_t code, uint32_t status, bool with_device, bool list) {
  put16(out_, VERSION);
  put16(out_, code);
  put32(out_, status);
  if (list) put32(out_, with_device ? 1 : 0);
  if (!with_device || !enum_) return;
  const std::vector<uint8_t>& d = enum_->dev;
  const std::vector<uint8_t>& c = enum_->cfg;
  std::vector<uint8_t> rec(DEVICE_REC, 0);
  std::snprintf(reinterpret_cast<char*>(rec.data()), 256, "/sys/devices/cardv/usb1/%s", BUSID);
  std::snprintf(reinterpret_cast<char*>(rec.data() + 256), 32, "%s", BUSID);
  std::vector<uint8_t> tail;
  put32(tail, 1);  // bus number
  put32(tail, 2);  // device number
  put32(tail, udc_.speed() == Udc::Speed::High ? 3 : 2);
  put16(tail, static_cast<uint16_t>(d[8] | d[9] << 8));
  put16(tail, static_cast<uint16_t>(d[10] | d[11] << 8));
  put16(tail, static_cast<uint16_t>(d[12] | d[13] << 8));
  tail.push_back(d[4]);
  tail.push_back(d[5]);
  tail.push_back(d[6]);
  tail.push_back(0);  // not configured after the reset
  tail.push_back(d[17]);
  tail.push_back(c.size() > 4 ? c[4] : 0);
  std::copy(tail.begin(), tail.end(), rec.begin() + 288);
  out_.insert(out_.end(), rec.begin(), rec.end());
  if (!list) return;
  // The interfaces' class triplets (alternate setting 0).
  for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i]) {
    if (c[i + 1] != 4 || i + 8 >= c.size() || c[i + 3] != 0) continue;
    out_.insert(out_.end(), {c[i + 5], c[i + 6], c[i + 7], 0});
  }
}

}  // namespace sim
