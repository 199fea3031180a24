// The debugger's target side against a host of the tests' own: channel frames, the link's
// acknowledgements, retries, cancel, repeats and bulk memory transfers, the datagram ports, the
// virtual terminal behind "/dev/vtty" and the host's files under "/host", hostile hosts among
// them. Everything runs in virtual time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

#include "arch/dram.h"
#include "dbg.h"
#include "dbg_host.h"
#include "ktest.h"
#include "posix_support.h"
#include "sim/sched.h"

namespace {

using dbgtest::Bytes;
using dbgtest::Host;

uint64_t now_ns() { return sim::sched().now(); }

// Runs `body` on a board with the test host on its probe.
void with_host(Host& host, const std::function<void()>& body) {
  host.clock = now_ns;
  sim::dcc().attach(&host);
  bool finished = false;
  const ktest::Result r = ktest::run(
      [&] {
        ASSERT_EQ(sys_heap_init(), 0);
        body();
        finished = true;
      },
      600 * sim::NS_PER_S);
  sim::dcc().detach();
  EXPECT_TRUE(finished) << "the body stopped at " << r.at / sim::NS_PER_MS << " ms: "
                        << sim::stop_name(r.stop);
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return b;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w) dbgtest::le32(b, v);
  return b;
}

// ---- frames ----

TEST(DccFrames, CodecRoundTripsResynchronisesAndDropsWhatDoesNotFit) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(dcc_open(), 0);
    // The target's encoder agrees with the host's, padding included.
    for (size_t n : {0, 1, 2, 3, 4, 5, 1436}) {
      const Bytes p = pattern(n, 7);
      Bytes out(n + 24);
      out.resize(dcc_frame_build(p.data(), n, out.data()));
      EXPECT_EQ(out, dbgtest::frame(p)) << n;
    }
    EXPECT_EQ(dbgtest::frame({}).size(), 20u) << "an empty payload is a 20-byte frame";

    uint8_t buf[1500];
    const Bytes a = pattern(77, 1);
    // A header whose length word reads "DEP_" starts a new frame.
    host.send_raw(text("DEP_HEAD"));
    host.send_raw(dbgtest::frame(a));
    ASSERT_EQ(dcc_read_frame(buf, sizeof buf, 0), 77);
    EXPECT_EQ(0, std::memcmp(buf, a.data(), 77));

    // A frame longer than the receive buffer (a lying length), a bad payload sum and a frame
    // longer than the caller's buffer are dropped; the next good frame comes through.
    Bytes liar = text("DEP_HEAD");
    liar.insert(liar.end(), {0x06, 0x00, 0x00, 0x06});
    liar.resize(liar.size() + 64, 0x41);
    host.send_raw(liar);
    Bytes bad = dbgtest::frame(a);
    bad[10] ^= 1;
    bad[11] ^= 1;
    host.send_raw(bad);
    host.send_raw(dbgtest::frame(pattern(40, 2)));
    EXPECT_EQ(dcc_read_frame(buf, 30, 0), 0) << "40 bytes do not fit 30: dropped whole";
    host.send_raw(dbgtest::frame({}));
    host.send_raw(dbgtest::frame(a));
    EXPECT_EQ(dcc_read_frame(buf, sizeof buf, 0), 0) << "the empty frame";
    ASSERT_EQ(dcc_read_frame(buf, sizeof buf, 0), 77);
    EXPECT_EQ(0, std::memcmp(buf, a.data(), 77));
    EXPECT_EQ(sim::dcc().pending(), 0u);
  });
}

// ---- the link ----

TEST(HostLink, AcksRetriesCancelRepeatsAndPing) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    uint8_t msg[16] = {9}, reply[16];
    // Acknowledged at once.
    EXPECT_EQ(port_call(Host::ECHO, msg, 16, 16, reply), 16);
    ASSERT_EQ(host.data_times.size(), 1u);
    EXPECT_EQ(host.link_frames[0][1], 2) << "the first data frame carries sequence 2";

    // One lost acknowledgement: the same frame again after 10 s.
    host.drop_acks = 1;
    EXPECT_EQ(port_call(Host::ECHO, msg, 16, 16, reply), 16);
    ASSERT_EQ(host.data_times.size(), 3u);
    const uint64_t gap = host.data_times[2] - host.data_times[1];
    // Timed in 200 ms steps.
    EXPECT_GE(gap, 9800 * sim::NS_PER_MS);
    EXPECT_LE(gap, 10200 * sim::NS_PER_MS);

    // A cancel releases the sender as delivered: no retry.
    host.cancel_instead = true;
    const uint64_t t0 = now_ns();
    EXPECT_EQ(port_call(Host::ECHO, msg, 16, 16, reply), 16);
    EXPECT_LT(now_ns() - t0, sim::NS_PER_S);
    EXPECT_EQ(host.data_times.size(), 4u);

    // The host's data frame repeated with its sequence number is acknowledged and dropped.
    ASSERT_GT(port_open(9, "t"), 0);
    const Bytes d = dbgtest::dgram(1, 9, 16, 500, 0, text("once"), 1);
    host.send_data(d, 0x21);
    host.send_data(d, 0x21);
    host.send_data(dbgtest::dgram(1, 9, 16, 501, 0, text("next"), 2), 0x22);
    char got[16] = {};
    size_t rmax = 0;
    port_sender from{};
    EXPECT_EQ(port_receive(9, sizeof got, got, &rmax, &from), 4);
    EXPECT_EQ(std::string(got, 4), "once");
    EXPECT_EQ(port_receive(9, sizeof got, got, &rmax, &from), 4);
    EXPECT_EQ(std::string(got, 4), "next");
    size_t acks = 0;
    for (const Bytes& f : host.link_frames) acks += f[0] == 0x40 && f[1] == 0x21;
    EXPECT_EQ(acks, 2u);

    // Ping, pong.
    host.send_link(dbgtest::link_hdr(0x02, 0x5A, 0, 0));
    dly_tsk(5);
    const Bytes& last = host.link_frames.back();
    EXPECT_EQ(last[0], 0x01);
    EXPECT_EQ(last[1], 0x5A);
  });
}

TEST(HostLink, BulkWriteAndReadOfDramWithBlockNumbersWrapping) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    constexpr size_t N = 300 * 1024 + 5;
    // DRAM that nothing of the test image uses.
    auto* area = dram_at<uint8_t>(DRAM_PHYS_BASE + 100 * 1024 * 1024);
    std::memset(area, 0, N);
    const Bytes data = pattern(N, 3);
    host.bulk_write(dram_phys(area), data);
    while (!host.bulk_done) dly_tsk(10);
    dly_tsk(10);
    EXPECT_EQ(0, std::memcmp(area, data.data(), N));
    ASSERT_GT(host.bulk_blocks.size(), 127u);
    EXPECT_EQ(host.bulk_blocks[126], 127u);
    EXPECT_EQ(host.bulk_blocks[127], 1u) << "block numbers run 1..127, then 1 again";

    for (size_t i = 0; i < N; ++i) area[i] = static_cast<uint8_t>(area[i] ^ 0x5A);
    host.bulk_read(dram_phys(area), N);
    while (!host.bulk_done) dly_tsk(10);
    ASSERT_EQ(host.bulk_in.size(), N);
    EXPECT_EQ(0, std::memcmp(area, host.bulk_in.data(), N));

    // Outside DRAM: not accepted, and the link goes on.
    const size_t before = host.link_frames.size();
    host.send_link(dbgtest::link_hdr(0x04, 0x61, 64, 0x1000));
    host.send_link(dbgtest::link_hdr(0x02, 0x62, 0, 0));
    dly_tsk(5);
    ASSERT_EQ(host.link_frames.size(), before + 1);
    EXPECT_EQ(host.link_frames.back()[0], 0x01);
  });
}

// ---- ports ----

TEST(DatagramPorts, FragmentsNoPortRepeatsRestartAndBrokenHosts) {
  Host host;
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    // 1400 bytes: two fragments, the second empty; the echo comes back whole.
    const Bytes big = pattern(1400, 5);
    Bytes back(1400);
    EXPECT_EQ(port_call(Host::ECHO, big.data(), big.size(), back.size(), back.data()), 1400);
    EXPECT_EQ(back, big);
    ASSERT_EQ(host.dgrams.size(), 2u);
    EXPECT_EQ(host.dgrams[0].data.size(), 1400u);
    EXPECT_EQ(host.dgrams[0].follow, 1u);
    EXPECT_EQ(host.dgrams[1].data.size(), 0u);
    EXPECT_EQ(host.dgrams[1].follow, 0u);
    EXPECT_EQ(host.dgrams[0].msg_id, host.dgrams[1].msg_id);

    // A port the host does not have: tried twice, then -103.
    uint8_t m[4] = {};
    host.dgrams.clear();
    EXPECT_EQ(port_call(0x4005, m, 4, 4, m), PORT_EDEST);
    EXPECT_EQ(host.dgrams.size(), 2u);

    // A host restart (sequence 0) ends the pending call; a reply that breaks the fragment rules
    // fails the call; neither leaves the caller waiting.
    EXPECT_EQ(port_call(Host::RESTART, m, 4, 4, m), PORT_EBROKEN);
    EXPECT_EQ(port_call(Host::BROKEN, m, 4, 4, m), PORT_EBROKEN);

    // A repeated (sender, sequence) pair is dropped until ten newer datagrams have come.
    ASSERT_GT(port_open(9, "t"), 0);
    auto send = [&](uint16_t seq) {
      host.send_data(dbgtest::dgram(1, 9, 16, seq, 0, words({seq}), seq));
    };
    send(100);
    send(100);
    for (uint16_t s = 101; s <= 110; ++s) send(s);
    send(100);
    std::vector<uint32_t> order;
    for (int i = 0; i < 12; ++i) {
      uint8_t buf[8];
      size_t rmax;
      port_sender from;
      ASSERT_EQ(port_receive(9, sizeof buf, buf, &rmax, &from), 4);
      order.push_back(dbgtest::rd32(buf));
    }
    std::vector<uint32_t> want = {100};
    for (uint32_t s = 101; s <= 110; ++s) want.push_back(s);
    want.push_back(100);
    EXPECT_EQ(order, want);
  });
}

}  // namespace
