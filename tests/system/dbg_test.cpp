// The debugger's target side against a host of the tests' own: channel frames, the link's
// acknowledgements, retries, cancel, repeats and bulk memory transfers, the datagram ports, the
// virtual terminal behind "/dev/vtty" and the host's files under "/host", hostile hosts among
// them. Everything runs in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "abs.h"
#include "arch/dram.h"
#include "dbg.h"
#include "dbg_agent.h"
#include "kobj_dump.h"
#include "dbg_host.h"
#include "ktest.h"
#include "posix_support.h"
#include "sim/cpu.h"
#include "sim/sched.h"

namespace {

using dbgtest::Bytes;
using dbgtest::Host;
using dbgtest::with_host;

// How long a case waits in the wall clock for the host program, which runs in its own time while
// the board's is held for it: only a hang's bound, far beyond what a loaded machine takes.
constexpr auto HOST_PROGRAM_HANG = std::chrono::minutes(5);

uint64_t now_ns() { return sim::sched().now(); }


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

    // Lying lengths: a link frame that claims more payload than it carries is dropped; a
    // datagram that claims more data than came is taken for what came.
    Bytes lie = dbgtest::link_hdr(0x80, 0x70, 500, 0);
    const Bytes d1 = dbgtest::dgram(1, 9, 16, 300, 0, words({1}), 300);
    lie.insert(lie.end(), d1.begin(), d1.end());
    host.send_link(lie);
    Bytes d2 = dbgtest::dgram(1, 9, 16, 301, 0, words({2}), 301);
    d2[4] = 200;  // the header's count of data bytes
    host.send_data(d2);
    uint8_t buf[300];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(port_receive(9, sizeof buf, buf, nullptr, nullptr), 4);
    EXPECT_EQ(dbgtest::rd32(buf), 2u);
    EXPECT_EQ(buf[4], 0xEE);
  });
}

// ---- the terminal ----

// What task 1 sets up after the heap: the device layer, the console, the dispatcher (which
// mounts "/host"), the locale and the serial devices.
void start_layers() {
  ASSERT_EQ(posix_init(), 0);
  ASSERT_NE(vtty_register(), 0u);
  ASSERT_EQ(sys_file_request(SFR_RESET, nullptr, 0, 0, 0), 0);
  clib_start();
  ASSERT_EQ(srl_register(), 0);
}

// The services as task 1 starts them, with the terminal opened and a default terminal attached.
void start_terminal(Host& host) {
  ASSERT_EQ(port_start(), 0);
  ASSERT_EQ(vtty_start(), 0);
  start_layers();
  ASSERT_EQ(clib_streams_open(), 0);
  host.request(4, words({VTTY_OPEN, 0, 0, 0}), 16);
  host.request(4, words({VTTY_ATTACH, 0, 0, 0}), 16);
  dly_tsk(5);
}

uint32_t last_answer(const Host& host) { return dbgtest::rd32(host.replies.back().data.data()); }

TEST(VirtualTerminal, StandardStreamsChunksAndReads) {
  Host host;
  host.root = std::filesystem::temp_directory_path();
  with_host(host, [&] {
    start_terminal(host);
    EXPECT_EQ(last_answer(host), VTTY_OK);
    // A second open is refused; the service stays open.
    host.request(4, words({VTTY_OPEN, 0, 0, 0}), 16);
    dly_tsk(5);
    EXPECT_EQ(last_answer(host), VTTY_ERROR);

    // The firmware's standard output reaches the host's terminal.
    std::fprintf(clib_stdout, "hello from task %d\n", 1);
    EXPECT_EQ(host.term_out, "hello from task 1\n");

    // 3000 bytes go as 1384, 1384 and 232.
    const Bytes big = pattern(3000, 9);
    int32_t count = 3000;
    std::vector<uint8_t> x(VTTY_XBUF_MAX);
    vtty_xfer w{VTTY_XFER_WRITE, abs_get_tid(), &count, const_cast<uint8_t*>(big.data())};
    host.term_chunks.clear();
    host.term_out.clear();
    EXPECT_EQ(vtty_transfer(&w, x.data()), 3);
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(host.term_chunks, (std::vector<size_t>{1384, 1384, 232}));
    EXPECT_EQ(host.term_out, std::string(big.begin(), big.end()));

    // A read of 100 completed by pieces of 60 and 40.
    const Bytes in = pattern(100, 4);
    host.read_answer = {Bytes(in.begin(), in.begin() + 60), Bytes(in.begin() + 60, in.end())};
    uint8_t got[100] = {};
    count = 100;
    vtty_xfer r{VTTY_XFER_READ, abs_get_tid(), &count, got};
    EXPECT_EQ(vtty_transfer(&r, x.data()), 3);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(0, std::memcmp(got, in.data(), 100));

    // A piece that overruns what was asked, or a total of -1, fails the read; nothing lands
    // beyond the buffer.
    struct Case {
      int32_t total;
      size_t piece;
    };
    for (const Case c : {Case{-2, 120}, Case{-1, 10}, Case{200, 150}}) {
      host.read_total = c.total;
      host.read_answer = {pattern(c.piece, 1)};
      uint8_t small[101] = {};
      small[100] = 0xEE;
      count = 100;
      vtty_xfer rr{VTTY_XFER_READ, abs_get_tid(), &count, small};
      EXPECT_EQ(vtty_transfer(&rr, x.data()) & 3, 0) << c.total << " " << c.piece;
      EXPECT_EQ(count, 0);
      EXPECT_EQ(small[100], 0xEE);
    }
    host.read_total = -2;

    // Through the device layer: the failed read is -1, not an empty read.
    host.read_answer = {pattern(120, 1)};
    char b[100];
    EXPECT_EQ(posix::read(0, b, 100), -1);

    // A message shorter than its four words is refused.
    host.request(4, Bytes{VTTY_DATA, 0, 0, 0, 0, 0, 0, 0}, 16);
    dly_tsk(5);
    EXPECT_EQ(last_answer(host), VTTY_ERROR);
  });
}

// ---- the host's files ----

TEST(HostFiles, ReadWriteListStatAndErrors) {
  Host host;
  const auto dir = std::filesystem::temp_directory_path() / ("cardv-hostfs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  host.root = dir;
  const Bytes x = pattern(3000, 11);
  std::ofstream(dir / "x", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), 3000);
  const Bytes y = pattern(2600, 12);
  with_host(host, [&] {
    ASSERT_EQ(port_start(), 0);
    start_layers();
    // Read in chunks of 1276, 1276 and 448.
    int fd = posix::open("/host/x", PX_O_RDONLY, 0);
    ASSERT_GE(fd, 0) << sys_errno;
    Bytes got(3100);
    EXPECT_EQ(posix::read(fd, got.data(), 3000), 3000);
    EXPECT_EQ(host.read_asks, (std::vector<uint32_t>{1276, 1276, 448}));
    EXPECT_EQ(posix::read(fd, got.data(), 100), 0) << "the end of the file";
    EXPECT_EQ(0, std::memcmp(got.data(), x.data(), 3000));
    posix_stat st{};
    EXPECT_EQ(posix::fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 3000u);
    // A host that answers more than asked is held to what was asked.
    host.reply_extra = 50;
    host.read_asks.clear();
    EXPECT_EQ(posix::lseek(fd, 2900, 0), 2900);
    EXPECT_EQ(posix::read(fd, got.data(), 10), 10);
    EXPECT_EQ(0, std::memcmp(got.data(), x.data() + 2900, 10));
    host.reply_extra = 0;
    EXPECT_EQ(posix::close(fd), 0);

    // Written from the target, in chunks of 1256, 1256 and 88.
    fd = posix::open("/host/y", PX_O_WRONLY | PX_O_CREAT | PX_O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << sys_errno;
    EXPECT_EQ(posix::write(fd, y.data(), 2600), 2600);
    EXPECT_EQ(host.write_sizes, (std::vector<uint32_t>{1256, 1256, 88}));
    EXPECT_EQ(posix::close(fd), 0);

    EXPECT_EQ(posix::stat("/host/y", &st), 0);
    EXPECT_EQ(st.size, 2600u);
    posix_dir* d = posix::opendir("/host");
    ASSERT_NE(d, nullptr) << sys_errno;
    std::vector<std::string> names;
    while (posix_dirent* e = posix::readdir(d)) names.emplace_back(e->name);
    posix::closedir(d);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));

    // Host errors in the device layer's numbers.
    EXPECT_EQ(posix::open("/host/missing", PX_O_RDONLY, 0), -1);
    EXPECT_EQ(sys_errno, PX_ENOENT);
    host.file_error = 13;
    EXPECT_EQ(posix::stat("/host/x", &st), -1);
    EXPECT_EQ(sys_errno, 113);
    host.file_error = 34;
    EXPECT_EQ(posix::stat("/host/x", &st), -1);
    EXPECT_EQ(sys_errno, 2);
    host.file_error = 0;

    // A host that stops answering mid-read: the exchange fails as an I/O error after the link's
    // retries, and the reader is free again.
    fd = posix::open("/host/x", PX_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    host.answer = false;
    EXPECT_EQ(posix::read(fd, got.data(), 3000), -1);
    EXPECT_EQ(sys_errno, PX_EIO);
  });
  std::ifstream f(dir / "y", std::ios::binary);
  Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, y);
  std::filesystem::remove_all(dir);
}

// ---- the host program ----

// tools/dbghost.py on the probe's socket: it opens the terminal and lends a folder. The program
// answers in its own time, while the board's time is held for it.
TEST(HostProgram, LendsAFolderAndShowsTheFirmwaresOutput) {
  const auto dir = std::filesystem::temp_directory_path() / ("cardv-dbghost-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "lent");
  const Bytes x = pattern(5000, 21);
  std::ofstream(dir / "lent" / "x", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), 5000);
  const std::string sock = (dir / "probe.sock").string(), out = (dir / "out.txt").string();
  const std::string root = (dir / "lent").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(PYTHON3, PYTHON3, DBGHOST_PY, sock.c_str(), "--root", root.c_str(), "--log",
             (dir / "log.txt").c_str(), nullptr);
    ::_exit(127);
  }
  sim::SocketProbe probe;  // board time held while the program owes an answer
  std::string why;
  bool finished = false;
  ktest::run(
      [&] {
        ASSERT_EQ(sys_heap_init(), 0);
        // The link is up before the program connects: its first frames find the target's
        // ports open, as when the board has booted before the host program starts.
        sim::dcc().attach(&probe);
        ASSERT_EQ(port_start(), 0);
        ASSERT_EQ(vtty_start(), 0);
        ASSERT_TRUE(probe.open(sock, &why)) << why;
        start_layers();
        ASSERT_EQ(clib_streams_open(), 0);
        // The folder, read through the device layer.
        const int fd = posix::open("/host/x", PX_O_RDONLY, 0);
        ASSERT_GE(fd, 0) << sys_errno;
        Bytes got(5000);
        EXPECT_EQ(posix::read(fd, got.data(), 5000), 5000);
        EXPECT_EQ(got, x);
        EXPECT_EQ(posix::close(fd), 0);
        // The terminal, once the program has opened it.
        char line[] = "printf reached the host\n";
        int32_t n = sizeof line - 1;
        vtty_xfer w{VTTY_XFER_WRITE, abs_get_tid(), &n, line};
        std::vector<uint8_t> xb(VTTY_XBUF_MAX);
        // The program runs in its own time, which a busy machine stretches: the bound on it only
        // ends a hang.
        const auto give_up = std::chrono::steady_clock::now() + HOST_PROGRAM_HANG;
        while (vtty_transfer(&w, xb.data()) != 3 && std::chrono::steady_clock::now() < give_up) {
          n = sizeof line - 1;
          dly_tsk(10);
        }
        std::fprintf(clib_stdout, "and so did %s\n", "fprintf");
        finished = true;
      },
      1000000 * sim::NS_PER_S);
  sim::dcc().detach();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(probe.unanswered(), 0);
  std::ifstream f(out);
  const std::string shown((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(shown, "printf reached the host\nand so did fprintf\n");
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

std::atomic<uint32_t> g_ticks;

// tools/dbghost.py as the debugger: it lists the kernel's tasks, attaches a context to a task,
// stops it, reads its registers, continues it and gets the report of its next stop.
TEST(HostProgram, ListsTasksStopsAndContinuesATask) {
  const auto dir = std::filesystem::temp_directory_path() / ("cardv-dbgagent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "probe.sock").string(), out = (dir / "out.txt").string();
  sim::SocketProbe probe;  // board time held while the program owes an answer
  std::string why;
  ID ticker = 0;
  bool finished = false;
  pid_t pid = -1;
  ktest::run(
      [&] {
        ASSERT_EQ(sys_heap_init(), 0);
        sim::dcc().attach(&probe);
        ASSERT_EQ(port_start(), 0);
        ASSERT_EQ(vtty_start(), 0);
        ASSERT_EQ(dbg_agent_start(), 0);
        T_CTSK tk = ktest::task([](VP_INT) { for (;;) { ++g_ticks; dly_tsk(1); } }, 40);
        ticker = acre_tsk(&tk);
        ASSERT_EQ(act_tsk(ticker), E_OK);
        const std::string script = "connect; attach 0 -1; attach 1 " + std::to_string(ticker) +
                                   "; stop 1; regs 1 0xa000; cont 1; stop 1; dump; detach 1";
        pid = ::fork();
        if (pid == 0) {
          const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(fd, 1);
          ::execl(PYTHON3, PYTHON3, DBGHOST_PY, sock.c_str(), "--do", script.c_str(), nullptr);
          ::_exit(127);
        }
        ASSERT_TRUE(probe.open(sock, &why)) << why;
        // The program runs in its own time, which a busy machine stretches: the bound on it only
        // ends a hang.
        const auto give_up = std::chrono::steady_clock::now() + HOST_PROGRAM_HANG;
        for (;;) {
          std::ifstream f(out);
          const std::string shown((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          if (shown.find("done\n") != std::string::npos || std::chrono::steady_clock::now() > give_up) break;
          dly_tsk(10);
        }
        finished = true;
      },
      1000000 * sim::NS_PER_S);
  sim::dcc().detach();
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(finished);
  std::ifstream f(out);
  const std::string shown((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  char pc[32];
  std::snprintf(pc, sizeof pc, "%#x", kobj_task_entry(ticker));
  const std::string t = std::to_string(ticker);
  const std::vector<std::string> lines = {
      "connect 0 0x14000 1101181273\n", "attach 0 1\n", "attach 1 1\n", "stop 1 0\n",
      "cont 1 sent\n", "report 1 reason 1 task " + t + " pc " + pc + "\n",
      "task " + t + " state 8 pri 40 wait 0 obj 0\n", "detach 1 0\n", "done\n"};
  for (const std::string& line : lines)
    EXPECT_NE(shown.find(line), std::string::npos) << line << " in:\n" << shown;
  EXPECT_NE(shown.find(std::string(" ") + pc + "\n"), std::string::npos) << shown;  // the regs line
  EXPECT_NE(shown.find("objects sem "), std::string::npos) << shown;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
