// A debugger host for the tests, written apart from the firmware: it sits on the board's debug
// probe, takes the target's frames as the words arrive, acknowledges data frames, and serves a
// terminal (port 0x4002) and a folder's files (port 0x4001). Tests send it requests for the
// target and look at what it saw. Everything runs on the firmware's context, in virtual time.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ktest.h"
#include "sim/dcc.h"
#include "sim/sched.h"
#include "sys_heap.h"

namespace dbgtest {

using Bytes = std::vector<uint8_t>;

// Appends the value low byte first, the byte order of the link and datagram fields; only the
// length in a channel frame's header goes high byte first.
inline void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Each byte is widened to 32 unsigned bits before its shift, since a promoted int shifted by 24
// could run into the sign bit.
inline uint32_t rd32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One channel frame around `payload`.
inline Bytes frame(const Bytes& payload) {
  Bytes f = {'D', 'E', 'P', '_', 'H', 'E', 'A', 'D'};
  const size_t n = payload.size();
  uint8_t s = 0;
  for (uint8_t c : payload) s = static_cast<uint8_t>(s + c);
  // Bytes 8 to 11 are the length (high byte first), the payload's sum modulo 256, and the sum of
  // those three bytes. Payload {1, 2, 3} gives 00 03 06 09; its 15 bytes are padded to 16 and the
  // trailer makes 24. Neither padding nor trailer is counted in the length.
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(s);
  f.push_back(static_cast<uint8_t>(f[8] + f[9] + f[10]));
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4) f.push_back(0);
  for (char c : std::string("END_DATA")) f.push_back(static_cast<uint8_t>(c));
  return f;
}

// The 12-byte header that starts a link payload. `len` counts what follows the header, or the size
// of a whole transfer when a bulk request is sent; `arg` is an address or a block number there.
inline Bytes link_hdr(uint8_t type, uint8_t seq, uint32_t len, uint32_t arg) {
  Bytes b = {type, seq, 0, 0};
  le32(b, len);
  le32(b, arg);
  return b;
}

// A datagram taken apart. `w6` holds the reply limit in a request but the request's sequence
// number in a reply, and a nonzero `follow` means more fragments are to come. `len` is what the
// header claims, while `data` is what arrived, so the two can differ.
struct Dgram {
  uint16_t type, port, len, w6, seq;
  uint32_t sender, follow;
  uint16_t msg_id;
  Bytes data;
};

// Builds a 24-byte header and the data after it; the two zero words at offsets 10 and 22 keep the
// later fields where on_frame reads them.
inline Bytes dgram(uint16_t type, uint16_t port, uint16_t w6, uint16_t seq, uint32_t follow,
                   const Bytes& data, uint16_t msg_id = 0, uint32_t sender = 0x0A000001) {
  Bytes b;
  le16(b, type);
  le16(b, port);
  le16(b, static_cast<uint16_t>(data.size()));
  le16(b, w6);
  le16(b, seq);
  le16(b, 0);
  le32(b, sender);
  le32(b, follow);
  le16(b, msg_id);
  le16(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Words gather into frames in from_target, and on_frame hands each to the bulk transfer or
// acknowledges it and passes the finished message to a service. Answers go out from inside that
// call, so the public knobs must be set before the target sends the frame they are meant for.
class Host : public sim::Dcc::Probe {
 public:
  // Link behaviour.
  int drop_acks = 0;         // acknowledgements to leave out (the target retries)
  bool answer = true;        // false: take frames and say nothing
  std::vector<Bytes> link_frames;   // every link frame the target sent (payload with header)
  std::vector<Dgram> dgrams;        // every datagram the target sent
  std::vector<uint64_t> data_times; // virtual time of each data frame (ns)
  // The terminal.
  std::string term_out;
  std::vector<size_t> term_chunks;    // data bytes of each write message
  int32_t term_accept = -1;           // bytes a write answer accepts (-1: all)
  std::vector<Bytes> read_answer;     // VTTY_DATA messages to send on a read (data only)
  int32_t read_total = -2;            // word 3 of those pieces (-2: the bytes asked)
  uint32_t read_term = 0;
  // The files.
  std::filesystem::path root;
  // Lengths in order of arrival, noted before the file is touched, so a request that then fails is
  // still listed.
  std::vector<uint32_t> read_asks, write_sizes;
  int32_t file_error = 0;             // answer every file request with this error number
  size_t reply_extra = 0;             // bytes a file read answer carries beyond those asked

  // Good for one frame and checked ahead of `drop_acks`; the datagram inside is still served.
  bool cancel_instead = false;        // answer the next data frame with a cancel
  std::function<uint64_t()> clock;

  // Bulk transfers the host runs: a write of `bulk_data` to `addr`, a read of `len` bytes.
  Bytes bulk_data, bulk_in;
  // State of the one transfer that can run at a time. `bulk_off` counts the written bytes the
  // target has confirmed, not those sent.
  uint32_t bulk_addr = 0, bulk_len = 0, bulk_block = 0, bulk_off = 0;
  std::vector<uint32_t> bulk_blocks;  // block numbers as they went
  bool bulk_done = false;
  // Only announces the length and address; the first block waits for the target's 0x08. The caller
  // lets board time pass until `bulk_done`.
  void bulk_write(uint32_t addr, Bytes data) {
    bulk_data = std::move(data);
    bulk_addr = addr;
    bulk_len = static_cast<uint32_t>(bulk_data.size());
    bulk_off = 0;
    bulk_done = false;
    bulk_blocks.clear();
    send_link(link_hdr(0x0C, bseq_ = 0x33, bulk_len, addr));
  }
  // The mirror of bulk_write: the first block is asked for when the target's 0x03 comes, and
  // `bulk_in` grows until it holds `len` bytes.
  void bulk_read(uint32_t addr, uint32_t len) {
    bulk_in.clear();
    bulk_len = len;
    bulk_done = false;
    bulk_blocks.clear();
    send_link(link_hdr(0x04, bseq_ = 0x44, len, addr));
  }

  // A word may complete a frame or just add to one. Neither the marker nor the sums are checked,
  // so `acc_` has to start at a frame boundary.
  void from_target(uint32_t w) override {
    for (int i = 0; i < 4; ++i) acc_.push_back(static_cast<uint8_t>(w >> (8 * i)));
    for (;;) {
      if (acc_.size() < 12) return;
      const size_t n = size_t{acc_[8]} << 8 | acc_[9];
      // Header and payload rounded up to whole words, plus the 8-byte trailer: n = 5 gives 20 + 8
      // = 28.
      const size_t total = (12 + n + 3) / 4 * 4 + 8;
      if (acc_.size() < total) return;
      Bytes p(acc_.begin() + 12, acc_.begin() + 12 + static_cast<long>(n));
      acc_.erase(acc_.begin(), acc_.begin() + static_cast<long>(total));
      on_frame(p);
    }
  }

  // Sends the bytes as they are, which lets a test put broken or partial frames on the wire.
  void send_raw(const Bytes& b) { sim::dcc().to_target(b.data(), b.size()); }
  void send_link(const Bytes& payload) { send_raw(frame(payload)); }
  // A data frame with the host's next sequence number (or `seq`).
  void send_data(const Bytes& payload, int seq = -1) {
    // An explicit number leaves the counter alone, so a test can repeat a frame by passing the
    // same number twice.
    const uint8_t s = seq >= 0 ? static_cast<uint8_t>(seq) : ++hseq_;
    Bytes f = link_hdr(0x80, s, static_cast<uint32_t>(payload.size()), 0);
    f.insert(f.end(), payload.begin(), payload.end());
    send_link(f);
  }
  // A request to a target port; its reply lands in `replies`.
  uint16_t request(uint16_t port, const Bytes& data, uint16_t reply_max = 1400) {
    // The counter is raised before use, so numbering starts at 1; a sequence of 0 is what RESTART
    // sends to look like a restarted host. The same number serves as message id.
    const uint16_t s = ++dseq_;
    send_data(dgram(1, port, reply_max, s, 0, data, s));
    return s;
  }
  uint16_t next_dseq() { return ++dseq_; }
  std::vector<Dgram> replies;  // replies to the host's own requests

 private:
  void on_frame(const Bytes& p) {
    link_frames.push_back(p);
    // Frames are recorded even when the host is silent. The length check also covers on_bulk,
    // which reads the header's last word.
    if (p.size() < 12 || !answer) return;
    const uint8_t type = p[0], seq = p[1];
    if (on_bulk(p)) return;
    if (type != 0x80) return;
    // Noted before the acknowledgement is decided, so a retried frame has an entry for each
    // arrival and the gap between them is the retry time.
    if (clock) data_times.push_back(clock());
    if (cancel_instead) {
      cancel_instead = false;
      send_link(link_hdr(0x20, seq, 0, 0));
    } else if (drop_acks > 0) {
      // Leaves before `last_seq_` is set, so the retry counts as new and gets served. Were the
      // number remembered here, the retry would be acknowledged but its request never answered.
      --drop_acks;
      return;
    } else {
      send_link(link_hdr(0x40, seq, 0, 0));
    }
    // A repeat has been acknowledged above but must not run its request twice. The initial 0xFF
    // means a first frame with that number would be taken for a repeat; the target starts at 2.
    if (seq == last_seq_) return;
    last_seq_ = seq;
    if (p.size() < 12 + 24) return;
    Dgram d;
    const uint8_t* h = p.data() + 12;
    d.type = rd16(h);
    d.port = rd16(h + 2);
    d.len = rd16(h + 4);
    d.w6 = rd16(h + 6);
    d.seq = rd16(h + 8);
    d.sender = rd32(h + 12);
    d.follow = rd32(h + 16);
    d.msg_id = rd16(h + 20);
    d.data.assign(p.begin() + 36, p.end());
    dgrams.push_back(d);
    // Anything but a request, error answers included, is kept for the test to inspect.
    if (d.type != 1) {
      replies.push_back(d);
      return;
    }
    // An inner fragment gets its empty answer; the last one the service's answer.
    whole_.insert(whole_.end(), d.data.begin(), d.data.end());
    // Fragments are joined in order of arrival without comparing message ids, so messages must not
    // interleave. A 1400-byte message comes as a full fragment with `follow` 1 and an empty one
    // with 0.
    if (d.follow) {
      reply(d, {});
      return;
    }
    Bytes msg;
    msg.swap(whole_);
    if (d.port == 0x4002) terminal(d, msg);
    else if (d.port == 0x4001) files(d, msg);
    else if (d.port == ECHO) reply(d, msg);
    else if (d.port == RESTART) send_data(dgram(1, 99, 16, 0, 0, {}));
    else if (d.port == BROKEN) {
      // Both fragments claim that three more follow and no last one comes, which the target has to
      // treat as a failed call.
      send_data(dgram(2, d.port, d.seq, ++dseq_, 3, {1, 2}));
      send_data(dgram(2, d.port, d.seq, ++dseq_, 3, {3, 4}));
    } else if (d.port != SILENT) {
      send_data(dgram(8, d.port, d.seq, ++dseq_, 0, {}));
    }
  }

 public:
  // Ports that echo, stay silent after the link's acknowledgement, act restarted or break the
  // fragment rules. A number matching no port, such as 0x4005, gets a type 8 answer.
  static constexpr uint16_t ECHO = 0x4003, SILENT = 0x4006, RESTART = 0x4007, BROKEN = 0x4008;

 private:
  bool on_bulk(const Bytes& p) {
    const uint8_t type = p[0];
    const uint32_t arg = rd32(p.data() + 8);
    // Sends the block at `bulk_off`, or closes the transfer once everything is confirmed. A block
    // has no link header: it is up to 1396 data bytes with the block number as its last byte.
    auto next_write = [&] {
      if (bulk_off >= bulk_len) {
        send_link(link_hdr(0x07, bseq_, 0, 0));
        bulk_done = true;
        return;
      }
      const uint32_t n = std::min<uint32_t>(1396, bulk_len - bulk_off);
      Bytes b(bulk_data.begin() + bulk_off, bulk_data.begin() + bulk_off + n);
      b.push_back(static_cast<uint8_t>(bulk_block));
      bulk_blocks.push_back(bulk_block);
      send_link(b);
    };
    auto next_read = [&] {
      // 1388 bytes and the 12-byte link header make a 1400-byte payload.
      const uint32_t n = std::min<uint32_t>(1388, bulk_len - static_cast<uint32_t>(bulk_in.size()));
      bulk_blocks.push_back(bulk_block);
      send_link(link_hdr(0xF0, bseq_, n, bulk_block));
    };
    switch (type) {
      case 0x08: bulk_block = 1; next_write(); return true;
      case 0x05:
        // A confirmation of another block is swallowed, so a repeated one cannot move the offset
        // twice.
        if (arg != bulk_block) return true;
        bulk_off += std::min<uint32_t>(1396, bulk_len - bulk_off);
        // Runs 1 to 127 and back to 1, never 0: 126 % 127 + 1 is 127, and 127 % 127 + 1 is 1.
        bulk_block = bulk_block % 127 + 1;
        next_write();
        return true;
      case 0x03: bulk_block = 1; next_read(); return true;
      case 0x0A:
        bulk_in.insert(bulk_in.end(), p.begin() + 12, p.end());
        // Surplus bytes stay in `bulk_in`, where a comparison of sizes shows them.
        if (bulk_in.size() >= bulk_len) {
          send_link(link_hdr(0x0B, bseq_, 0, 0));
          bulk_done = true;
          return true;
        }
        bulk_block = bulk_block % 127 + 1;
        next_read();
        return true;
      default: return false;
    }
  }

  // A single-fragment answer: the request's number goes in `w6` and the host's own next number in
  // the sequence field.
  void reply(const Dgram& req, const Bytes& data, uint16_t type = 2) {
    send_data(dgram(type, req.port, req.seq, ++dseq_, 0, data));
  }

  void terminal(const Dgram& d, const Bytes& m) {
    const uint32_t code = rd32(m.data());
    // The answer repeats the message's four words with the code replaced by 1; for a write, the
    // last word becomes the count accepted, so 1384 goes as 68 05 00 00.
    Bytes ans(m.begin(), m.begin() + 16);
    ans[0] = 1, ans[1] = ans[2] = ans[3] = 0;
    if (code == 6) {
      const size_t n = m.size() - 16;
      term_chunks.push_back(n);
      const size_t took = term_accept >= 0 ? std::min<size_t>(term_accept, n) : n;
      term_out.append(reinterpret_cast<const char*>(m.data()) + 16, took);
      ans[12] = static_cast<uint8_t>(took), ans[13] = static_cast<uint8_t>(took >> 8);
      ans[14] = ans[15] = 0;
    }
    // The read's answer goes out ahead of its data, which follows as separate requests to the
    // target's port 4.
    reply(d, ans);
    if (code == 7) {
      const uint32_t want = rd32(m.data() + 12);
      for (const Bytes& piece : read_answer) {
        Bytes msg;
        le32(msg, 10);
        le32(msg, rd32(m.data() + 4));
        le32(msg, 0);
        // The total describes the whole read, not the piece: a read of 100 answered by 60 and 40
        // bytes says 100 in both.
        le32(msg, static_cast<uint32_t>(read_total == -2 ? static_cast<int32_t>(want) : read_total));
        msg.insert(msg.end(), piece.begin(), piece.end());
        request(4, msg, 16);
      }
    }
  }

  void files(const Dgram& d, const Bytes& m) {
    const uint32_t code = rd32(m.data());
    auto err = [&](int e) {
      Bytes b;
      le32(b, static_cast<uint32_t>(e));
      reply(d, b, 4);
    };
    auto ok = [&](const Bytes& b) { reply(d, b); };
    // Skips the path's first character, because joining an absolute path to `root` would discard
    // `root`.
    auto path_at = [&](size_t off) { return (root / (reinterpret_cast<const char*>(m.data() + off) + 1)).string(); };
    // Code 0x10000 is still answered normally, so an injected error reaches only the other
    // requests.
    if (file_error && code != 0x10000) return err(file_error);
    Bytes b;
    switch (code) {
      case 0x10000: le32(b, 7); return ok(b);
      case 2: {
        const uint32_t fl = rd32(m.data() + 8);
        // The low two bits choose the access: 3 is both, 2 is write, and 0 or 1 is read only.
        int oflags = (fl & 3) == 3 ? O_RDWR : (fl & 2) ? O_WRONLY : O_RDONLY;
        if (fl & 0x100) oflags |= O_CREAT;
        if (fl & 0x200) oflags |= O_TRUNC;
        const int fd = ::open(path_at(16).c_str(), oflags, 0644);
        if (fd < 0) return err(errno);
        // The host's own descriptor serves as the file handle in later requests.
        le32(b, static_cast<uint32_t>(fd));
        return ok(b);
      }
      case 3: ::close(static_cast<int>(rd32(m.data() + 8))); return ok(b);
      case 4: {
        const uint32_t pos = rd32(m.data() + 16), len = rd32(m.data() + 20);
        read_asks.push_back(len);
        Bytes data(len + reply_extra);
        const ssize_t n = ::pread(static_cast<int>(rd32(m.data() + 8)), data.data(), len, pos);
        if (n < 0) return err(errno);
        // The count includes the surplus: 10 bytes asked with `reply_extra` 50 are answered as 60,
        // the last 50 beyond what pread was asked for.
        le32(b, static_cast<uint32_t>(n + static_cast<ssize_t>(reply_extra)));
        b.insert(b.end(), data.begin(), data.begin() + n + static_cast<long>(reply_extra));
        return ok(b);
      }
      case 5: {
        const uint32_t pos = rd32(m.data() + 16), len = rd32(m.data() + 20);
        write_sizes.push_back(len);
        const ssize_t n = ::pwrite(static_cast<int>(rd32(m.data() + 8)), m.data() + 24, len, pos);
        if (n < 0) return err(errno);
        le32(b, static_cast<uint32_t>(n));
        return ok(b);
      }
      case 6: {
        struct stat st{};
        // A zero handle followed by more bytes means a path at offset 12; otherwise the handle is
        // a descriptor.
        const int rc = rd32(m.data() + 8) == 0 && m.size() > 12 ? ::stat(path_at(12).c_str(), &st)
                                                                 : ::fstat(static_cast<int>(rd32(m.data() + 8)), &st);
        if (rc != 0) return err(errno);
        b.assign(40, 0);
        // Only the kind of file is real; permissions are reported as 0777 whatever the host has.
        // Fields not filled in stay zero.
        const uint32_t mode = S_ISDIR(st.st_mode) ? 0x4000 | 0x1FF : 0x8000 | 0x1FF;
        std::memcpy(b.data() + 8, &mode, 4);
        const uint32_t size = static_cast<uint32_t>(st.st_size);
        std::memcpy(b.data() + 24, &size, 4);
        return ok(b);
      }
      case 8: {
        // The position advances in steps of 24, so 48 asks for the third name.
        const uint32_t pos = rd32(m.data() + 12) / 24;
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename());
        // The folder is listed afresh for each request and the iterator's order is unspecified;
        // sorting makes an index mean the same name each time, as long as the folder is unchanged.
        std::sort(names.begin(), names.end());
        // Error 2 past the last name is how the listing ends.
        if (pos >= names.size()) return err(2);
        le32(b, pos);
        le32(b, 0);
        for (char c : names[pos]) b.push_back(static_cast<uint8_t>(c));
        b.push_back(0);
        return ok(b);
      }
      default: return err(22);
    }
  }

  Bytes acc_;
  Bytes whole_;
  uint8_t hseq_ = 0;
  uint8_t bseq_ = 0;
  uint8_t last_seq_ = 0xFF;
  uint16_t dseq_ = 0;
};

// Runs `body` on a board with the test host on its probe, the host's clock the board's.
inline void with_host(Host& host, const std::function<void()>& body) {
  host.clock = [] { return sim::sched().now(); };
  sim::dcc().attach(&host);
  // An ASSERT that fails in `body` only returns from it, so this is still set; it stays false when
  // the heap fails to start or the run ends first, for instance at the limit of 600 virtual
  // seconds.
  bool finished = false;
  const ktest::Result r = ktest::run(
      [&] {
        ASSERT_EQ(sys_heap_init(), 0);
        body();
        finished = true;
      },
      600 * sim::NS_PER_S);
  // The probe belongs to the caller, so it is taken off before the host can go out of scope.
  sim::dcc().detach();
  EXPECT_TRUE(finished) << "the body stopped at " << r.at / sim::NS_PER_MS << " ms: "
                        << sim::stop_name(r.stop);
}

}  // namespace dbgtest
