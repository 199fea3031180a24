// The sound player on the full image: its start-up row, transitions through AMP_config's sound
// mode, its immediate words, the tables of its open, and the opens this build refuses: no
// container format here takes a sound file, so every open ends in the error event with the pipe
// still ready for the next one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dspboard.h"
#include "host.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mwboard.h"
#include "mwrig.h"
#include "plyr_sound_priv.h"
#include "vireo/amp.h"

namespace {

constexpr int ROW_SOUND = 40;
int32_t scmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_SOUND]), arg);
}

void must(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  ASSERT_EQ(r.rc, 0) << c << "\n" << r.out;
}

// Opens a sound file the way the application's open does: {name block, open word, stream id}.
int32_t open_sound(const char16_t* name) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 12, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name, std::char_traits<char16_t>::length(name) * 2);
  const uint32_t rec[3] = {name_blk, 0, static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return scmd(0xC0010425, rec_blk);
}

std::vector<uint32_t> player_events() {
  std::vector<uint32_t> v;
  for (uint32_t e : mwrig::events)
    if (e >> 16 == 0x4004) v.push_back(e);
  return v;
}

}  // namespace

TEST(SoundPipe, StatesWordsTablesAndRefusedOpens) {
  mwrig::CardRig card(64 * mwrig::MiB);
  const std::string d = card.dir.path;
  must("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 " + d +
       "/s.wav");
  card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + d + "/s.wav ::S.WAV");
  card.reboot();
  ASSERT_TRUE(card.rig->ready());
  auto& board = card.rig->board();
  static const uint32_t not_above[2] = {0x1000, 0x1000}, above[2] = {0x1001, 0x1000};
  static const uint32_t deflt[2] = {0xFFFFFFFF, 0};
  int32_t row = -9, formats = 0, eleventh = -9, limits[3] = {}, play_stm = -9, ready = -9;
  int32_t after_open = -9, after_idle_open = -9, idle = -9;
  std::vector<uint32_t> open_events, idle_events;
  ASSERT_TRUE(card.rig->on_task([&] {
    dspboard::load_microcode();
    row = mw_impl_ids[ROW_SOUND];
    for (int i = 0; i < 10; ++i) formats += scmd(PLYR_ADD_FORMAT, 99);
    eleventh = scmd(PLYR_ADD_FORMAT, 99);
    limits[0] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(not_above));
    limits[1] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(above));
    limits[2] = scmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(deflt));
    AMP_config(STM_PLAY, STM_SOUND_PLYR);
    for (int n = 0; n < 500 && scmd(PLYR_GET_STM) != 7; ++n) dly_tsk(10);
    play_stm = scmd(PLYR_GET_STM);
    ready = scmd(0xC0000209);
    mwrig::record_events();
    open_sound(u"D:\\S.WAV");
    after_open = scmd(0xC0000209);
    scmd(0xC001042B, 0);  // a stop with nothing open
    open_events = player_events();
    scmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = scmd(PLYR_GET_STM);
    mwrig::record_events();
    open_sound(u"D:\\S.WAV");
    after_idle_open = scmd(0xC0000209);
    idle_events = player_events();
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(row, 2) << "the third player";
  EXPECT_EQ(formats, 10);
  EXPECT_EQ(eleventh, 0);
  EXPECT_EQ(limits[0], -1);
  EXPECT_EQ(limits[1], 0);
  EXPECT_EQ(limits[2], 0);
  EXPECT_EQ(play_stm, 7);
  EXPECT_EQ(ready, 1) << "play entered, nothing open";
  EXPECT_EQ(after_open, 1) << tap;
  EXPECT_EQ(open_events, (std::vector<uint32_t>{0x4004000D}));
  EXPECT_NE(tap.find("plyr_sound_demux_handler: Can not get registered format"), std::string::npos);
  EXPECT_NE(tap.find("Not open yet."), std::string::npos);
  EXPECT_EQ(idle, 0);
  EXPECT_EQ(after_idle_open, 0);
  EXPECT_TRUE(idle_events.empty()) << "an open while idle is dropped";
}

// The open's tables: buffer units for the free memory, feed amounts per codec, the output rate
// on HDMI and on other outputs, the AC-3 output channels by output type and LFE.
TEST(SoundPipe, OpenTables) {
  using namespace plyr_sound;
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 64 * 4112 + 100, 0), 64);
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 1u << 30, 0) * 4096, 262144) << "at most 64 units";
  EXPECT_EQ(buffer_units(0xFFFFFFFF, 0x1000, 0x2000), 0) << "free memory below the reserve";
  EXPECT_EQ(buffer_units(10 * 4112, 1u << 30, 0), 10) << "the maximum limits";
  struct FeedRow {
    uint8_t codec;
    uint32_t runout, start;
  } feeds[] = {{0, 0x20, 0x40}, {0x30, 8, 0x40}, {0x50, 0x10, 0x20}, {0x60, 0x20, 0x40}, {0x20, 8, 0x10}};
  for (const FeedRow& f : feeds) {
    EXPECT_EQ(feed_amounts(f.codec).runout, f.runout) << int{f.codec};
    EXPECT_EQ(feed_amounts(f.codec).start, f.start) << int{f.codec};
  }
  struct RateRow {
    uint32_t rate, hdmi, panel;
  } rates[] = {{11025, 44100, 11025}, {22050, 44100, 22050}, {32000, 32000, 32000},
               {44100, 44100, 44100}, {48000, 48000, 48000}, {8000, 48000, 8000},
               {12000, 48000, 12000}, {16000, 48000, 16000}, {24000, 48000, 24000}};
  for (const RateRow& r : rates) {
    EXPECT_EQ(out_rate(r.rate, true), r.hdmi) << r.rate;
    EXPECT_EQ(out_rate(r.rate, false), r.panel) << r.rate;
  }
  struct Ac3Row {
    uint8_t type, lfe;
    uint32_t file, out;
  } ac3[] = {{0, 0, 6, 2}, {1, 0, 6, 1}, {2, 0, 6, 2}, {7, 0, 2, 5}, {7, 1, 2, 6}, {3, 0, 4, 4}};
  for (const Ac3Row& a : ac3) EXPECT_EQ(ac3_out_channels(a.type, a.lfe, a.file), a.out) << int{a.type};
}
