// The boot loader's network stack on the board's Ethernet port, with libslirp's network behind
// the cable: ping both ways, UDP, the TFTP read against slirp's server (and against a peer that
// retransmits), and hostile frames put straight into the receive ring. tshark judges the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/bld_net.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "bootrun.h"
#include "host.h"
#include "sim/board.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
constexpr uint8_t GW_MAC[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};  // slirp's own

uint32_t ip(const char* text) {
  uint8_t b[4] = {};
  EXPECT_EQ(boot::parse_ip(text, b), 0) << text;
  return get_le32(b);
}

sim::BoardConfig net_board(const std::string& dir, bool strap = true) {
  sim::BoardConfig cfg;
  cfg.boot_mode = 0x20 | (strap ? sim::Eth::STRAP_ETHERNET : 0);
  cfg.net_dir = dir;
  return cfg;
}

// The loader's start with its network up at 10.0.2.15/24.
void start_net() {
  bootrun::start_with_timers();
  boot::irq_enable();
  boot::net_start(MAC, ip("10.0.2.15"), ip("255.255.255.0"), ip("10.0.2.2"));
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Lets `ms` of the board's time pass with the interrupts served.
void settle(uint32_t ms) {
  const sim::ns_t end = sim::sched().now() + ms * sim::NS_PER_MS;
  while (sim::sched().now() < end) arch_wait_for_interrupt();
}

// ---- frames a peer sends ----

uint16_t csum(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += get_be16(p + i);
  if (n & 1) acc += uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// An IPv4 frame from the gateway to the board, checksums right unless edited afterwards.
bytes ip_frame(uint8_t proto, const bytes& payload, uint16_t flags = 0) {
  bytes f(14 + 20 + payload.size());
  std::memcpy(f.data(), MAC, 6);
  std::memcpy(f.data() + 6, GW_MAC, 6);
  put_be16(f.data() + 12, 0x0800);
  uint8_t* h = f.data() + 14;
  h[0] = 0x45;
  put_be16(h + 2, static_cast<uint16_t>(20 + payload.size()));
  put_be16(h + 4, 0x1234);
  put_be16(h + 6, flags);
  h[8] = 64;
  h[9] = proto;
  put_le32(h + 12, ip("10.0.2.2"));
  put_le32(h + 16, ip("10.0.2.15"));
  put_be16(h + 10, csum(h, 20));
  std::memcpy(h + 20, payload.data(), payload.size());
  return f;
}

bytes echo_request(uint16_t seq, size_t data = 40) {
  bytes icmp(8 + data);
  icmp[0] = 8;
  put_be16(icmp.data() + 4, 0x4242);
  put_be16(icmp.data() + 6, seq);
  for (size_t i = 0; i < data; ++i) icmp[8 + i] = static_cast<uint8_t>(0xa0 + i);
  put_be16(icmp.data() + 2, csum(icmp.data(), icmp.size()));
  return ip_frame(1, icmp);
}

bytes udp_frame(uint16_t sport, uint16_t dport, const bytes& data, bool with_sum = true,
                uint16_t flags = 0) {
  bytes u(8 + data.size());
  put_be16(u.data(), sport);
  put_be16(u.data() + 2, dport);
  put_be16(u.data() + 4, static_cast<uint16_t>(u.size()));
  std::memcpy(u.data() + 8, data.data(), data.size());
  if (with_sum) {
    uint8_t ph[12];
    put_le32(ph, ip("10.0.2.2"));
    put_le32(ph + 4, ip("10.0.2.15"));
    ph[8] = 0;
    ph[9] = 17;
    put_be16(ph + 10, static_cast<uint16_t>(u.size()));
    uint32_t acc = 0;
    for (int i = 0; i < 12; i += 2) acc += get_be16(ph + i);
    uint16_t c = csum(u.data(), u.size(), acc);
    put_be16(u.data() + 6, c ? c : 0xffff);
  }
  return ip_frame(17, u, flags);
}

// What the board sent: its frames in order.
std::vector<bytes> sent_frames(const sim::Eth& eth) {
  std::vector<bytes> out;
  for (const sim::Eth::Frame& f : eth.frames())
    if (!f.to_board) out.push_back(f.data);
  return out;
}

// A UDP frame's payload, its ports and the frame's direction; empty for other frames.
struct Udp {
  uint16_t sport = 0, dport = 0;
  bytes data;
};
bool udp_of(const bytes& f, Udp* u) {
  if (f.size() < 42 || get_be16(f.data() + 12) != 0x0800 || f[23] != 17) return false;
  const uint8_t* p = f.data() + 14 + (f[14] & 0xf) * 4;
  u->sport = get_be16(p);
  u->dport = get_be16(p + 2);
  u->data.assign(p + 8, p + get_be16(p + 4));
  return true;
}

// ---- ping ----

TEST(BootNet, PingOfTheGatewayIsAliveAndTheBoardAnswersAPeersPing) {
  hosttest::TempDir dir;
  int first = 1, again = 1, nobody = 0;
  auto r = bootrun::run_on(nullptr, [&] {
    start_net();
    // (The prompt's "ping" command and its "alive!" are tried with the prompt's own tests.)
    first = boot::net_ping(ip("10.0.2.2"), 5000);
    again = boot::net_ping(ip("10.0.2.2"), 5000);
    // A peer's echo request: the board turns it round within its interrupt.
    bootrun::board().eth.receive(echo_request(7));
    settle(5);
    // Nobody at .99 answers ARP.
    nobody = boot::net_ping(ip("10.0.2.99"), 1000);
  }, 30 * sim::NS_PER_S, net_board(dir.path));
  EXPECT_EQ(first, 0) << r.console << r.halt;
  EXPECT_EQ(again, 0);
  EXPECT_EQ(nobody, -1);
}

// The board's echo reply to a peer: the request turned round, same length, both checksums
// right, the peer's identifier, sequence and data.
TEST(BootNet, AnEchoRequestGetsAReplyOfTheSameLengthWithBothChecksumsValid) {
  hosttest::TempDir dir;
  std::vector<bytes> sent;
  const bytes req = echo_request(9, 56);
  bootrun::run_on(nullptr, [&] {
    start_net();
    bootrun::board().eth.receive(req);
    settle(5);
    sent = sent_frames(bootrun::board().eth);
  }, 5 * sim::NS_PER_S, net_board(""));
  ASSERT_EQ(sent.size(), 1u);
  const bytes& rep = sent[0];
  ASSERT_EQ(rep.size(), req.size());
  EXPECT_EQ(0, std::memcmp(rep.data(), GW_MAC, 6));
  EXPECT_EQ(0, std::memcmp(rep.data() + 6, MAC, 6));
  const uint8_t* h = rep.data() + 14;
  EXPECT_EQ(csum(h, 20), 0);
  EXPECT_EQ(h[8], 255);
  EXPECT_EQ(get_le32(h + 12), ip("10.0.2.15"));
  EXPECT_EQ(get_le32(h + 16), ip("10.0.2.2"));
  EXPECT_EQ(h[20], 0);
  EXPECT_EQ(csum(h + 20, rep.size() - 34), 0);
  EXPECT_EQ(0, std::memcmp(h + 24, req.data() + 38, req.size() - 38));
}

// ---- the capture ----

TEST(BootNet, TheCaptureShowsNoBadChecksumAndTheArpExchangeBeforeTheFirstDatagram) {
  hosttest::TempDir dir;
  bytes file(1300);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
  hosttest::write_file(dir / "f.bin", file);
  int got = 0;
  bootrun::run_on(nullptr, [&] {
    start_net();
    boot::net_ping(ip("10.0.2.2"), 5000);
    bootrun::board().eth.receive(echo_request(3));
    settle(5);
    boot::udp_open(ip("10.0.2.2"), 0);
    got = boot::tftp_get("f.bin", dram_at<uint8_t>(0xc0200000), 0x10000);
    boot::udp_close();
    ASSERT_TRUE(bootrun::board().eth.write_pcap(dir / "net.pcap"));
  }, 30 * sim::NS_PER_S, net_board(dir.path));
  EXPECT_EQ(got, 1300);
  // One pass of tshark: each frame's protocol and summary, then the checksum verdicts of its IP,
  // UDP and ICMP layers (0 is a bad one) and whether it was malformed.
  const auto list = hosttest::run("(tshark -r " + dir / "net.pcap" +
                                  " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields"
                                  " -e _ws.col.Protocol -e _ws.col.Info -e ip.checksum.status"
                                  " -e udp.checksum.status -e icmp.checksum.status -e _ws.malformed"
                                  " 2>/dev/null)");
  ASSERT_EQ(list.rc, 0) << list.out;
  size_t lines = 0;
  for (size_t at = 0, end; (end = list.out.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    std::vector<std::string> f;
    for (size_t a = at, t; a <= end; a = t + 1) {
      t = list.out.find_first_of("\t\n", a);
      f.push_back(list.out.substr(a, t - a));
    }
    ASSERT_GE(f.size(), 6u) << list.out;
    for (int i = 2; i < 5; ++i) EXPECT_EQ(f[i].find('0'), std::string::npos) << f[1];
    EXPECT_EQ(f[5], "") << f[1];
  }
  EXPECT_GT(lines, 8u);
  // The board asks for the gateway's address and gets it before anything else.
  const size_t req = list.out.find("Who has 10.0.2.2? Tell 10.0.2.15");
  const size_t rep = list.out.find("10.0.2.2 is at 52:55:0a:00:02:02");
  const size_t first_ip = std::min(list.out.find("ICMP\t"), list.out.find("TFTP\t"));
  ASSERT_NE(req, std::string::npos) << list.out;
  ASSERT_NE(rep, std::string::npos) << list.out;
  EXPECT_LT(req, rep);
  EXPECT_LT(rep, first_ip) << list.out;
  EXPECT_TRUE(has(list.out, "Echo (ping) reply")) << list.out;
  EXPECT_TRUE(has(list.out, "Read Request, File: f.bin, Transfer type: octet")) << list.out;
}

// ---- TFTP ----

// A peer that retransmits as TFTP servers do: a DATA block the board has not acknowledged within
// a second comes again. On top of slirp's server, which never retransmits; a test drops or
// doubles blocks on the way.
struct Retransmitter {
  sim::Eth& eth;
  std::set<uint16_t> acked;
  std::function<int(uint16_t block, int copy)> fate;  // 0 pass, 1 drop, 2 pass twice
  std::vector<uint16_t> arrived;  // the DATA blocks that reached the board, in order
  int dropped = 0;

  explicit Retransmitter(sim::Eth& e) : eth(e) {
    eth.tap_sent = [this](std::span<const uint8_t> f) {
      Udp u;
      if (udp_of(bytes(f.begin(), f.end()), &u) && u.data.size() >= 4 && get_be16(u.data.data()) == 4)
        acked.insert(get_be16(u.data.data() + 2));
      return true;
    };
    eth.tap_arriving = [this](std::span<const uint8_t> f) { return arriving(bytes(f.begin(), f.end()), 0); };
  }
  ~Retransmitter() {
    for (auto& t : timers) sim::sched().cancel(&t->ev);
    eth.tap_sent = nullptr;
    eth.tap_arriving = nullptr;
  }
  bool arriving(const bytes& f, int copy) {
    Udp u;
    if (!udp_of(f, &u) || u.data.size() < 4 || get_be16(u.data.data()) != 3) return true;
    const uint16_t block = get_be16(u.data.data() + 2);
    if (acked.count(block)) return false;
    // The server's timer: the block again in a second, unless acknowledged by then.
    if (copy < 4) {
      timers.push_back(std::make_unique<RetransmitEvent>(RetransmitEvent{{}, this, f, copy + 1}));
      RetransmitEvent* ev = timers.back().get();
      ev->ev.fire = RetransmitEvent::fire;
      ev->ev.owner = ev;
      sim::sched().schedule_in(&ev->ev, sim::NS_PER_S);
    }
    const int what = fate ? fate(block, copy) : 0;
    if (what == 1) {
      ++dropped;
      return false;
    }
    arrived.push_back(block);
    if (what == 2) {
      arrived.push_back(block);
      pass(f, copy);
    }
    return true;
  }
  void pass(const bytes& f, int) {
    auto keep = eth.tap_arriving;
    eth.tap_arriving = nullptr;
    eth.receive(f);
    eth.tap_arriving = keep;
  }
  struct RetransmitEvent {
    sim::Event ev;
    Retransmitter* peer;
    bytes frame;
    int copy;
    static void fire(sim::Event* e) {
      auto* r = static_cast<RetransmitEvent*>(e->owner);
      if (r->peer->arriving(r->frame, r->copy)) r->peer->pass(r->frame, r->copy);
    }
  };
  std::vector<std::unique_ptr<RetransmitEvent>> timers;
};

struct TftpCase {
  const char* what;
  size_t size;       // the file's size (0: no file)
  uint32_t max;      // the room given
  std::function<int(uint16_t, int)> fate;
  int result;        // what tftp_get returns
  const char* said;  // on the console
  uint16_t watch;    // a block that arrives `seen` times, `dropped` more lost
  int seen, dropped;
};

TEST(BootNet, TftpReadsTheServersFilesAsATable) {
  const TftpCase cases[] = {
      {"one short block", 100, 0x100000, nullptr, 100, " got 100 bytes\r\n", 1, 1, 0},
      {"512 x 2 ends with an empty block", 1024, 0x100000, nullptr, 1024, " got 1024 bytes\r\n", 3, 1, 0},
      {"512 x 3", 1536, 0x100000, nullptr, 1536, " got 1536 bytes\r\n", 4, 1, 0},
      {"many blocks print dots", 512 * 120 + 7, 0x100000, nullptr, 512 * 120 + 7,
       ".. got 61447 bytes\r\n", 121, 1, 0},
      {"a lost block comes again", 5000, 0x100000,
       [](uint16_t b, int copy) { return b == 3 && copy == 0 ? 1 : 0; }, 5000, " got 5000 bytes\r\n",
       3, 1, 1},
      {"a doubled block is taken once", 5000, 0x100000,
       [](uint16_t b, int copy) { return b == 4 && copy == 0 ? 2 : 0; }, 5000, " got 5000 bytes\r\n",
       4, 2, 0},
      {"a missing file", 0, 0x100000, nullptr, -1, " failed!\r\n", 1, 0, 0},
      {"a file larger than the room", 3000, 1000, nullptr, boot::TFTP_TOO_LONG,
       " file too large!\r\n", 3, 0, 0},
      {"a file exactly the room", 1024, 1024, nullptr, 1024, " got 1024 bytes\r\n", 3, 1, 0},
  };
  for (const TftpCase& c : cases) {
    SCOPED_TRACE(c.what);
    hosttest::TempDir dir;
    bytes file(c.size);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + i / 251);
    if (c.size) hosttest::write_file(dir / "img.bin", file);
    constexpr uint32_t AT = 0xc0400000;
    int got = 0;
    bytes landed, after;
    std::vector<uint16_t> arrived;
    int dropped = 0;
    bool error_packet = false;
    const auto r = bootrun::run_on(nullptr, [&] {
      start_net();
      Retransmitter peer(bootrun::board().eth);
      peer.fate = c.fate;
      std::memset(dram_at<uint8_t>(AT), 0xa5, c.size + 4096);
      EXPECT_EQ(boot::udp_open(ip("10.0.2.2"), 0), 0);
      got = boot::tftp_get("img.bin", dram_at<uint8_t>(AT), c.max);
      boot::udp_close();
      const uint8_t* m = dram_at<uint8_t>(AT);
      landed.assign(m, m + std::min<size_t>(c.size, c.max));
      after.assign(m + c.max, m + c.max + 64);
      arrived = peer.arrived;
      dropped = peer.dropped;
      for (const sim::Eth::Frame& f : bootrun::board().eth.frames()) {
        Udp u;
        if (f.to_board && udp_of(f.data, &u) && u.data.size() >= 2 && get_be16(u.data.data()) == 5)
          error_packet = true;
      }
    }, 60 * sim::NS_PER_S, net_board(dir.path));
    EXPECT_EQ(got, c.result) << r.console;
    EXPECT_TRUE(has(r.console, c.said)) << r.console;
    if (got >= 0) {
      EXPECT_EQ(landed, file);
    }
    // Nothing past the room is written.
    if (c.max < 0x100000) {
      EXPECT_EQ(after, bytes(64, 0xa5));
    }
    if (!c.size) {
      EXPECT_TRUE(error_packet);
    }
    EXPECT_EQ(std::count(arrived.begin(), arrived.end(), c.watch), c.seen);
    EXPECT_EQ(dropped, c.dropped);
    if (c.size % 512 == 0 && got > 0) {
      ASSERT_FALSE(arrived.empty());
      EXPECT_EQ(arrived.back(), c.size / 512 + 1);  // the empty block
    }
  }
}

// ---- UDP ----

TEST(BootNet, UdpDatagramsWithoutChecksumAreTakenAndOneIsKeptForTheNextReceive) {
  hosttest::TempDir dir;
  int first = 0, second = 0, third = 0;
  bytes got1(64), got2(64);
  uint16_t from = 0;
  bootrun::run_on(nullptr, [&] {
    start_net();
    ASSERT_EQ(boot::udp_open(ip("10.0.2.2"), 4000), 0);
    auto& eth = bootrun::board().eth;
    // Nobody waits: the first is kept, the second dropped. The first carries no checksum.
    eth.receive(udp_frame(5555, 4000, {'o', 'n', 'e'}, false));
    eth.receive(udp_frame(5555, 4000, {'t', 'w', 'o'}));
    settle(5);
    first = boot::udp_recv(&from, got1.data(), 64, 1000);
    second = boot::udp_recv(nullptr, got2.data(), 64, 500);
    // Only the don't-fragment flag: taken.
    eth.receive(udp_frame(5555, 4000, {'d', 'f'}, true, 0x4000));
    third = boot::udp_recv(nullptr, got2.data(), 64, 1000);
    boot::udp_close();
  }, 10 * sim::NS_PER_S, net_board(dir.path));
  EXPECT_EQ(first, 3);
  EXPECT_EQ(from, 5555);
  EXPECT_EQ(0, std::memcmp(got1.data(), "one", 3));
  EXPECT_EQ(second, -1);
  EXPECT_EQ(third, 2);
}

// ---- hostile frames ----

TEST(BootNet, HostileFramesInTheReceiveRingAreDroppedAndTheStackKeepsWorking) {
  hosttest::TempDir dir;
  hosttest::write_file(dir / "after.bin", bytes(700, 0x5a));
  struct Bad {
    const char* what;
    bytes frame;
    uint32_t claimed;
  };
  std::vector<Bad> bad;
  const bytes good = udp_frame(6000, 4001, {'x', 'y'});
  bad.push_back({"shorter than its Ethernet header", bytes(good.begin(), good.begin() + 9), 0});
  bad.push_back({"shorter than its IP header", bytes(good.begin(), good.begin() + 20), 0});
  bad.push_back({"a length below the check sequence", good, 2});
  {
    bytes f = good;
    put_be16(f.data() + 16, 1600);
    put_be16(f.data() + 24, 0);
    put_be16(f.data() + 24, csum(f.data() + 14, 20));
    bad.push_back({"a length past the buffer", f, 0x3fff});
  }
  {
    bytes f = good;
    f[14] = 0x4f;  // a 60-byte header in a 44-byte packet
    bad.push_back({"header length past the frame", f, 0});
  }
  {
    bytes f = good;
    f[14] = 0x44;  // a 16-byte header
    bad.push_back({"header length below 20", f, 0});
  }
  {
    bytes f = good;
    put_be16(f.data() + 16, 0x4000);  // total length past the frame
    bad.push_back({"total length past the frame", f, 0});
  }
  {
    bytes f = good;
    f[24] ^= 0x01;
    bad.push_back({"bad header checksum", f, 0});
  }
  bad.push_back({"a first fragment", udp_frame(6000, 4001, {'x', 'y'}, true, 0x2000), 0});
  bad.push_back({"a later fragment", udp_frame(6000, 4001, {'x', 'y'}, true, 0x0004), 0});
  {
    bytes f = good;
    put_be16(f.data() + 38, 0x0400);  // UDP length past the frame
    bad.push_back({"UDP length past the frame", f, 0});
  }
  {
    bytes f = good;
    put_be16(f.data() + 38, 4);  // below its own header
    bad.push_back({"UDP length below its header", f, 0});
  }
  {
    bytes f = good;
    f[43] ^= 0xff;
    bad.push_back({"bad UDP checksum", f, 0});
  }
  {
    bytes f = echo_request(1);
    f[40] ^= 0xff;
    bad.push_back({"bad ICMP checksum", f, 0});
  }
  {
    bytes f = echo_request(1);
    f.resize(14 + 20 + 3);
    put_be16(f.data() + 16, 23);
    put_be16(f.data() + 24, 0);
    put_be16(f.data() + 24, csum(f.data() + 14, 20));
    bad.push_back({"ICMP shorter than its header", f, 0});
  }
  {
    bytes f(30, 0);
    std::memcpy(f.data(), MAC, 6);
    put_be16(f.data() + 12, 0x0806);
    bad.push_back({"ARP shorter than its body", f, 0});
  }
  int got = 0, ping = 1, udp = 0, sent_after_bad = -1;
  size_t sent_before = 0;
  bytes buf(64);
  bootrun::run_on(nullptr, [&] {
    start_net();
    ASSERT_EQ(boot::udp_open(ip("10.0.2.2"), 4001), 0);
    auto& eth = bootrun::board().eth;
    sent_before = sent_frames(eth).size();
    // Each frame handed to the parsers in a buffer of exactly its length: they refuse it and read
    // nothing past its end (which the sanitizers would report).
    for (const Bad& b : bad) {
      if (b.claimed) continue;
      const bytes exact = b.frame;
      const bool arp = exact.size() >= 14 && get_be16(exact.data() + 12) == 0x0806;
      const int rc = arp ? boot::arp_input(exact.data(), static_cast<uint32_t>(exact.size()))
                         : boot::ip_input(exact.data(), static_cast<uint32_t>(exact.size()));
      EXPECT_LT(rc, 0) << b.what;
    }
    // More than the ring holds: the ring is given back and goes on.
    for (int round = 0; round < 2; ++round)
      for (const Bad& b : bad) eth.receive(b.frame, 0, b.claimed);
    settle(20);
    sent_after_bad = static_cast<int>(sent_frames(eth).size() - sent_before);
    // Nothing was kept for the port.
    udp = boot::udp_recv(nullptr, buf.data(), 64, 300);
    eth.receive(good);
    const int fine = boot::udp_recv(nullptr, buf.data(), 64, 1000);
    EXPECT_EQ(fine, 2);
    boot::udp_close();
    ping = boot::net_ping(ip("10.0.2.2"), 5000);
    boot::udp_open(ip("10.0.2.2"), 0);
    got = boot::tftp_get("after.bin", dram_at<uint8_t>(0xc0300000), 0x10000);
    boot::udp_close();
  }, 30 * sim::NS_PER_S, net_board(dir.path));
  EXPECT_EQ(sent_after_bad, 0);
  EXPECT_EQ(udp, -1);
  EXPECT_EQ(ping, 0);
  EXPECT_EQ(got, 700);
}

// ---- the parsers ----

TEST(BootNet, TheAddressParsersTakeWhatTheSettingsTakeAndNothingElse) {
  struct Ip {
    const char* text;
    int result;
    uint8_t b[4];
  };
  const Ip ips[] = {{"10.0.2.15", 0, {10, 0, 2, 15}}, {"255.255.255.255", 0, {255, 255, 255, 255}},
                    {"0.0.0.0", 0, {0, 0, 0, 0}},      {"256.1.1.1", -1, {}},
                    {"1.2.3.4.5", -1, {}},             {"1.2.3", -2, {}},
                    {"", -2, {}},                       {"1..2.3", -1, {}},
                    {"1.2.3.x", -1, {}},               {"1.2.3.4 ", -1, {}}};
  for (const Ip& c : ips) {
    uint8_t b[4] = {9, 9, 9, 9};
    EXPECT_EQ(boot::parse_ip(c.text, b), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(b, c.b, 4)) << c.text;
    }
  }
  struct Mac {
    const char* text;
    int result;
    uint8_t b[6];
  };
  const Mac macs[] = {{"02:00:5e:10:20:30", 0, {2, 0, 0x5e, 0x10, 0x20, 0x30}},
                      {"2:0:5E:1:A:ff", 0, {2, 0, 0x5e, 1, 0xa, 0xff}},
                      {"02005e102030", 0, {2, 0, 0x5e, 0x10, 0x20, 0x30}},
                      {"02:00:5e:10:20", -1, {}},
                      {"02:00:5e:10:20:3g", 'g', {}},
                      {"02:00:5e:10:20:30:40", ':', {}},
                      {"zz:00:5e:10:20:30", -1, {}}};
  for (const Mac& c : macs) {
    uint8_t b[6] = {};
    EXPECT_EQ(boot::parse_mac(c.text, b), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(b, c.b, 6)) << c.text;
    }
  }
}

// ---- a board without the strap ----

TEST(BootNet, ABoardWithoutTheEthernetStrapSetsNoNetworkUp) {
  hosttest::TempDir dir;
  int ping = 0, link = 0, open = 0;
  size_t sent = 1;
  bootrun::run_on(nullptr, [&] {
    start_net();
    link = boot::net_wait_link(1000);
    ping = boot::net_ping(ip("10.0.2.2"), 1000);
    open = boot::udp_open(ip("10.0.2.2"), 0);
    sent = sent_frames(bootrun::board().eth).size();
  }, 5 * sim::NS_PER_S, net_board(dir.path, false));
  EXPECT_EQ(link, boot::NET_DOWN);
  EXPECT_EQ(ping, boot::NET_DOWN);
  EXPECT_EQ(open, boot::NET_DOWN);
  EXPECT_EQ(sent, 0u);
}

}  // namespace
