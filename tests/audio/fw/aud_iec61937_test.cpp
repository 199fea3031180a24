// The IEC 61937 burst parser against bursts made by `ffmpeg -f spdif` from an AC-3 file, whole and
// cut into receive blocks anywhere, and against hostile bursts that must never write past a slot;
// the external codec task on the board: its set-up without receiver lock, and with a receiver
// status stand-in the bursts fed through the second serial port's receive FIFO into the slots of
// a buffer object.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "aud_test.h"
#include "audio/aud_ext.h"
#include "audio/aud_iec61937.h"
#include "dsp/iavobj.h"
#include "host.h"
#include "mqueue.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t SLOT = 1024;
constexpr uint8_t CANARY = 0xA5;

// Slots with guard bytes after each, as a buffer object's bitstream would lie.
struct Slots {
  std::vector<Bytes> mem;
  std::vector<std::pair<uint32_t, uint32_t>> committed;  // frame number, payload bytes
  size_t free_slots = 1000;
  static uint8_t* get(void* c) {
    auto* s = static_cast<Slots*>(c);
    if (s->mem.size() >= s->free_slots) return nullptr;
    s->mem.emplace_back(SLOT + 64, CANARY);
    return s->mem.back().data();
  }
  static void commit(void* c, uint32_t n, uint32_t bytes) {
    static_cast<Slots*>(c)->committed.emplace_back(n, bytes);
  }
  extaud_sink_t sink() { return {get, commit, this, SLOT}; }
  bool guards_whole() const {
    for (const Bytes& b : mem)
      for (size_t i = SLOT; i < b.size(); ++i)
        if (b[i] != CANARY) return false;
    return true;
  }
};

std::vector<uint32_t> words_of(const Bytes& raw) {
  std::vector<uint32_t> w(raw.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = raw[2 * i] | raw[2 * i + 1] << 8;
  return w;
}

struct Spdif {
  std::vector<Bytes> frames;
  std::vector<uint32_t> words;
};
Spdif make_spdif(const std::string& dir) {
  Spdif s;
  const std::string ac3 = dir + "/a.ac3", sp = dir + "/a.spdif";
  EXPECT_EQ(
      hosttest::run("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 0.3 "
                    "-ac 2 -c:a ac3 -b:a 192k -f ac3 " +
                    ac3)
          .rc,
      0);
  EXPECT_EQ(hosttest::run("ffmpeg -v error -y -i " + ac3 + " -c copy -f spdif " + sp).rc, 0);
  const Bytes a = hosttest::read_file(ac3);
  for (size_t i = 0; i + 768 <= a.size(); i += 768)
    s.frames.emplace_back(a.begin() + i, a.begin() + i + 768);
  s.words = words_of(hosttest::read_file(sp));
  return s;
}

TEST(Iec61937, AC3BurstsBecomeSlotsEqualToTheFramesWhereverTheBlocksCut) {
  hosttest::TempDir dir;
  const Spdif sp = make_spdif(dir.path);
  ASSERT_GT(sp.frames.size(), 5u);
  for (const size_t block : {2048u, 333u, 1u}) {
    Slots s;
    extaud_parser_t p{};
    drv::run([&] {
      for (size_t at = 0; at < sp.words.size(); at += block) {
        const size_t n = std::min(block, sp.words.size() - at);
        ASSERT_EQ(extaud_parse_words(&p, {sp.words.data() + at, n}, true, s.sink()), n);
      }
    });
    // A burst completes when the word after it is looked at: its padding.
    ASSERT_EQ(s.committed.size(), sp.frames.size()) << block;
    for (size_t i = 0; i < s.committed.size(); ++i) {
      EXPECT_EQ(s.committed[i].first, i + 1);
      ASSERT_EQ(s.committed[i].second, 768u);
      const uint8_t head[8] = {0xF8, 0x72, 0x4E, 0x1F, 0x00, 0x01, 0x18, 0x00};
      EXPECT_EQ(std::memcmp(s.mem[i].data(), head, 8), 0) << "the burst header leads the slot";
      EXPECT_EQ(Bytes(s.mem[i].begin() + 8, s.mem[i].begin() + 8 + 768), sp.frames[i])
          << block << " " << i;
    }
    EXPECT_TRUE(s.guards_whole());
  }
}

TEST(Iec61937, HostileBurstsNeverWritePastASlotAndSyncIsFoundAgain) {
  hosttest::TempDir dir;
  const Spdif sp = make_spdif(dir.path);
  // A good burst (its first one, a 768-byte payload) to follow each hostile piece.
  std::vector<uint32_t> good(sp.words.begin(), sp.words.begin() + 1536 * 2);
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  };
  const std::vector<Case> cases = {
      {"Pd too large", {0xF872, 0x4E1F, 0x0001, 0xFFFF, 1, 2, 3, 4}},
      {"Pd just over a slot", {0xF872, 0x4E1F, 0x0001, (SLOT - 8 + 2) * 8, 9, 9}},
      {"false preambles", {0xF872, 0xF872, 0x4E1F, 0x1234, 0xF872, 0x0000, 0x4E1F}},
      {"truncated header", {0xF872, 0x4E1F, 0x0001}},
      {"noise", {0xFFFF, 0x0000, 0xF872, 0x1111, 0x4E1F, 0xF872}},
  };
  for (const Case& c : cases) {
    Slots s;
    extaud_parser_t p{};
    std::vector<uint32_t> w = c.words;
    // Two good bursts: a hostile header may swallow the first one's preamble, never the second's.
    w.insert(w.end(), good.begin(), good.end());
    w.insert(w.end(), good.begin(), good.end());
    drv::run([&] { extaud_parse_words(&p, w, true, s.sink()); });
    EXPECT_TRUE(s.guards_whole()) << c.name;
    ASSERT_FALSE(s.committed.empty()) << c.name;
    const auto& last = s.committed.back();
    EXPECT_EQ(last.second, 768u) << c.name;
    EXPECT_EQ(Bytes(s.mem[s.committed.size() - 1].begin() + 8,
                    s.mem[s.committed.size() - 1].begin() + 8 + 768),
              sp.frames[0])
        << c.name;
  }
  // Random words: whatever is found, nothing lands past a slot.
  Slots s;
  extaud_parser_t p{};
  std::vector<uint32_t> rnd(200000);
  uint32_t x = 12345;
  for (auto& v : rnd) {
    x = x * 1103515245 + 12345;
    v = (x >> 8) % 7 == 0 ? 0xF872 : (x >> 8) % 7 == 1 ? 0x4E1F : (x >> 16);
  }
  drv::run([&] { extaud_parse_words(&p, rnd, true, s.sink()); });
  EXPECT_TRUE(s.guards_whole());
}

TEST(Iec61937, LostLinkClearsTheSyncAndGivesTheWordsUp) {
  Slots s;
  extaud_parser_t p{};
  const std::vector<uint32_t> head = {0xF872, 0x4E1F, 0x0001};
  drv::run([&] {
    extaud_parse_words(&p, head, true, s.sink());
    EXPECT_EQ(p.pc_seen, 1);
    EXPECT_EQ(extaud_parse_words(&p, head, false, s.sink()), 3u);
  });
  EXPECT_EQ(p.pa_seen + p.pb_seen + p.pc_seen + p.pd_seen + p.in_payload, 0);
}

// A burst whose Pd is 0 completes at the next word, which is then examined again; a second Pa
// is a wrong Pb, so F872 F872 4E1F does not sync.
TEST(Iec61937, EmptyBurstsAndRepeatedPreambles) {
  const std::vector<uint32_t> burst = {0xF872, 0x4E1F, 0x0001, 0x0020, 0x1122, 0x3344};
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::vector<std::pair<uint32_t, uint32_t>> committed;
  };
  std::vector<Case> cases = {
      {"Pd 0 then a burst", {0xF872, 0x4E1F, 0x0001, 0x0000}, {{1, 0}, {2, 4}}},
      {"Pa Pa Pb", {0xF872, 0xF872, 0x4E1F, 0x0001, 0x0020, 0x5555, 0x6666}, {{1, 4}}},
  };
  for (Case& c : cases) {
    c.words.insert(c.words.end(), burst.begin(), burst.end());
    c.words.push_back(0);
    Slots s;
    extaud_parser_t p{};
    drv::run([&] { extaud_parse_words(&p, c.words, true, s.sink()); });
    EXPECT_EQ(s.committed, c.committed) << c.name;
    const uint8_t tail[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_FALSE(s.committed.empty()) << c.name;
    EXPECT_EQ(std::memcmp(s.mem[s.committed.size() - 1].data() + 8, tail, 4), 0) << c.name;
  }
}

// ---- the task on the board ----
constexpr uint32_t UNIT = 2048;  // bytes of a buffer-object slot
constexpr uint32_t FRAMES_PER_BLOCK = 256;

uint32_t ext_board(uint32_t desc_bytes = 0x400) {
  input::system_up();
  EXPECT_EQ(iavobj_init(4u << 20), 0);
  aud_init();
  const uint32_t obj = iavobj_create(0x40000, desc_bytes);
  iavobj_set_bits_unit(0, UNIT);
  iavobj_set_obj_mode(IAV_OBJ_AUDIO_ENC, obj);
  return obj;
}

aud_ext_request_t ext_request(uint32_t obj, uint8_t blocks) {
  aud_ext_request_t r{};
  r.buffers = blocks;
  r.sample_rate = 48000;
  r.words_per_buffer = FRAMES_PER_BLOCK;
  r.object = obj;
  return r;
}

// The receiver status the board's chip cannot give: a tick whose first status word says lock.
void receiver_locked() {
  const aud_task_ids_t& id = *aud_task_ids(4);
  ASSERT_EQ(aud_send_msg(id.cmd_q, id.msg_pool, 0x6700, 1, 0), 0);
  dly_tsk(1);
}

struct Slot {
  uint32_t num, size;
  Bytes bytes;  // the burst header and payload
};
void drain(uint32_t obj, std::vector<Slot>* out) {
  for (uint32_t d; (d = iavobj_get_desc_buf_rp(obj)) != IAVOBJ_NO_ADDR;
       iavobj_update_desc_buf_rp(obj)) {
    const auto* b = dram_at<bits_info_t>(d);
    Slot s{b->frame_num, bits_pic_size(*b), {}};
    if (s.num != BITS_FRAME_EOS) {
      const auto* p = dram_at<uint8_t>(b->start_addr);
      s.bytes.assign(p, p + 8 + s.size);
    }
    out->push_back(std::move(s));
  }
}

TEST(ExternalCodec, WithoutReceiverLockTheSetUpEndsInTheErrorState) {
  drv::run([] {
    const uint32_t obj = ext_board();
    aud_ext_tick_on();
    const aud_ext_request_t r = ext_request(obj, 8);
    ASSERT_EQ(aud_ext_start(&r), 0);
    dly_tsk(30);
    EXPECT_EQ(aud_get_ext_state(), 1) << "ticks keep the state";
    EXPECT_EQ(aud_ext_start(&r), -1) << "a second start while set up is refused";
    aud_ext_tick_off();
    dly_tsk(20);
    aud_ext_ready();
    EXPECT_EQ(aud_wait_ext_ready(), 1);
    EXPECT_EQ(aud_get_ext_state(), 5);
    EXPECT_EQ(aud_ext()->setup_failed, 1);
    EXPECT_EQ(aud_ext()->link, 0);
    EXPECT_EQ(aud_ext_close(), 0);
    EXPECT_EQ(aud_get_ext_state(), 0);
    EXPECT_EQ(aud_ctx()->ext_flow_on, 0);
  });
}

// Parsing runs a quarter of the ring behind: with 8 blocks the third notice parses block 0; with
// fewer than 4 the first notice starts it and parses nothing. More blocks pending than the ring
// holds are given up, and parsing goes on.
TEST(ExternalCodec, ParsingStartsAQuarterOfTheRingBehind) {
  struct Step {
    uint8_t started, pending, read_index;
  };
  struct Case {
    uint8_t blocks;
    std::vector<Step> after;  // after each block notice
  };
  const std::vector<Case> cases = {
      {8, {{0, 1, 0}, {1, 2, 0}, {1, 2, 1}, {1, 2, 2}}},
      {2, {{1, 1, 0}, {1, 1, 1}, {1, 1, 0}}},
  };
  for (const Case& c : cases) {
    drv::run([&] {
      const uint32_t obj = ext_board();
      const aud_ext_request_t r = ext_request(obj, c.blocks);
      ASSERT_EQ(aud_ext_start(&r), 0);
      receiver_locked();
      aud_ext_ready();
      ASSERT_EQ(aud_wait_ext_ready(), 0);
      aud_ext_stream();
      ASSERT_EQ(aud_wait_ext_stream(), 0);
      // Nothing arrives on the port: the notices come from the test alone.
      const aud_task_ids_t& id = *aud_task_ids(4);
      for (const Step& s : c.after) {
        ASSERT_EQ(aud_send_msg(id.cmd_q, id.msg_pool, 0x5700, 0, 0), 0);
        dly_tsk(1);
        const extaud_state_t& e = *aud_ext();
        EXPECT_EQ(e.started, s.started) << int{c.blocks};
        EXPECT_EQ(e.pending, s.pending) << int{c.blocks};
        EXPECT_EQ(e.read_index, s.read_index) << int{c.blocks};
      }
      EXPECT_EQ(aud_ext()->parser.frames, 0u);
      // More blocks announced than the ring holds: they are given up and parsing goes on at
      // the block the transfer fills next (the first, as nothing arrived).
      aud_ext()->pending = c.blocks;
      aud_ext()->parser.pa_seen = 1;
      for (const Step& s : {Step{1, 0, 0}, Step{1, 0, uint8_t(1 % c.blocks)}}) {
        ASSERT_EQ(aud_send_msg(id.cmd_q, id.msg_pool, 0x5700, 0, 0), 0);
        dly_tsk(1);
        EXPECT_EQ(aud_ext()->pending, s.pending) << int{c.blocks};
        EXPECT_EQ(aud_ext()->read_index, s.read_index) << int{c.blocks};
      }
      EXPECT_EQ(aud_ext()->parser.pa_seen, 0);
    });
  }
}

TEST(ExternalCodec, Ac3BurstsThroughTheSecondPortBecomeSlotsEqualToTheFramesWithNotices) {
  hosttest::TempDir dir;
  const Spdif sp = make_spdif(dir.path);
  ASSERT_GT(sp.frames.size(), 5u);
  // The link's 16-bit words, one to each 32-bit receive word, and zeros after them so that the
  // parser, a quarter of the ring behind, reaches the last burst.
  Bytes feed;
  for (uint32_t w : sp.words) feed.insert(feed.end(), {uint8_t(w), uint8_t(w >> 8), 0, 0});
  const uint32_t block = 8 * FRAMES_PER_BLOCK;
  feed.resize((feed.size() / block + 4) * block, 0);
  std::vector<Slot> slots;
  std::vector<std::array<uint32_t, 3>> notes;
  drv::run([&] {
    const uint32_t obj = ext_board();
    const int q = acre_mqueue(256);
    aud_ext_set_notice(static_cast<int16_t>(q), 4);
    const aud_ext_request_t r = ext_request(obj, 8);
    ASSERT_EQ(aud_ext_start(&r), 0);
    receiver_locked();
    aud_ext_ready();
    ASSERT_EQ(aud_wait_ext_ready(), 0);
    EXPECT_EQ(aud_ext()->setup_failed, 0);
    aud_ext_stream();
    ASSERT_EQ(aud_wait_ext_stream(), 0);
    // The far side sends a block every 10 ms, about as fast as a 48 kHz link.
    sim::HostPort& port = drv::B().hdmi.hport;
    for (size_t at = 0; at < feed.size(); at += block) {
      port.feed(Bytes(feed.begin() + at, feed.begin() + at + block));
      dly_tsk(10);
      drain(obj, &slots);
    }
    // The link goes on sending (silence) while the ring ends within three blocks.
    aud_ext_stop();
    for (int i = 0; i < 4; ++i) {
      port.feed(Bytes(block, 0));
      dly_tsk(10);
    }
    EXPECT_EQ(aud_wait_ext_ready(), 0);
    drain(obj, &slots);
    EXPECT_EQ(aud_ext_close(), 0);
    EXPECT_EQ(aud_ctx()->ext_flow_on, 0);
    uint32_t a = 0, b = 0, c = 0;
    while (prcv_mqueue(q, &a, &b, &c) == E_OK) notes.push_back({a, b, c});
  });
  // A notice every 4 bursts with their payload bytes; the last one counts exactly the rest.
  const size_t n = sp.frames.size();
  std::vector<std::array<uint32_t, 3>> want(n / 4, {0x50000006u, 4u, 4u * 768});
  if (n % 4) want.push_back({0x50000006u, uint32_t(n % 4), uint32_t(n % 4) * FRAMES_PER_BLOCK * 4});
  EXPECT_EQ(notes, want);
  ASSERT_EQ(slots.size(), sp.frames.size() + 1);
  for (size_t i = 0; i < sp.frames.size(); ++i) {
    EXPECT_EQ(slots[i].num, i + 1);
    ASSERT_EQ(slots[i].size, 768u);
    EXPECT_EQ(Bytes(slots[i].bytes.begin() + 8, slots[i].bytes.end()), sp.frames[i]) << i;
  }
  EXPECT_EQ(slots.back().num, BITS_FRAME_EOS);
  EXPECT_EQ(slots.back().size, BITS_PIC_EOS);
}

// A muxer that takes nothing: the object's few slots fill, the parser gives blocks up instead of
// waiting for ever, and the stop still ends with every committed slot whole and in order.
TEST(ExternalCodec, StalledMuxerStopsWithWholeSlots) {
  hosttest::TempDir dir;
  const Spdif sp = make_spdif(dir.path);
  Bytes feed;
  for (uint32_t w : sp.words) feed.insert(feed.end(), {uint8_t(w), uint8_t(w >> 8), 0, 0});
  const uint32_t block = 8 * FRAMES_PER_BLOCK;
  feed.resize((feed.size() / block + 4) * block, 0);
  std::vector<Slot> slots;
  drv::run([&] {
    const uint32_t obj = ext_board(4 * sizeof(bits_info_t));
    const aud_ext_request_t r = ext_request(obj, 8);
    ASSERT_EQ(aud_ext_start(&r), 0);
    receiver_locked();
    aud_ext_ready();
    ASSERT_EQ(aud_wait_ext_ready(), 0);
    aud_ext_stream();
    ASSERT_EQ(aud_wait_ext_stream(), 0);
    sim::HostPort& port = drv::B().hdmi.hport;
    for (size_t at = 0; at < feed.size(); at += block) {
      port.feed(Bytes(feed.begin() + at, feed.begin() + at + block));
      dly_tsk(10);
    }
    aud_ext_stop();
    // The link goes on sending while the task works through what is queued before the stop.
    for (int i = 0; i < 300 && aud_get_ext_state() != 2; ++i) {
      port.feed(Bytes(block, 0));
      dly_tsk(10);
    }
    EXPECT_EQ(aud_get_ext_state(), 2);
    drain(obj, &slots);
    EXPECT_EQ(aud_ext_close(), 0);
    EXPECT_EQ(aud_ctx()->ext_flow_on, 0);
  });
  ASSERT_FALSE(slots.empty());
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].num == BITS_FRAME_EOS) continue;
    EXPECT_EQ(slots[i].num, i + 1);
    ASSERT_EQ(slots[i].size, 768u);
    EXPECT_EQ(Bytes(slots[i].bytes.begin() + 8, slots[i].bytes.end()), sp.frames[i]) << i;
  }
}

}  // namespace
