// The IEC 61937 burst parser against bursts made by `ffmpeg -f spdif` from an AC-3 file, whole and
// cut into receive blocks anywhere, and against hostile bursts that must never write past a slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aud_test.h"
#include "audio/aud_iec61937.h"
#include "host.h"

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

}  // namespace
