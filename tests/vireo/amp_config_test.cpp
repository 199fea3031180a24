// AMP_config against stand-ins of the recorder framework, the player framework and the stream
// implementations: for each mode and flag word, the words that reach the command entries, in
// order, and the current recorder pipe afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ktest.h"
#include "mw/mw.h"
#include "mw/stream.h"
#include "systest.h"
#include "vireo/amp.h"

namespace {

constexpr int32_t MOVIE = 1, PHOTO = 2, PBCAP = 3;  // pipe ids the stand-in start-up made

struct standin {
  std::string trace;
  int32_t state = 0;       // what the current pipe's state query answers
  uint32_t open_mask = 0;  // players (by instance 0-3) that answer their query as open
  void add(char who, uint32_t cmd, uintptr_t a1, uintptr_t a2) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%08X@%d=%X", who, cmd, static_cast<int>(a1),
                  static_cast<unsigned>(a2));
    if (!trace.empty()) trace += ' ';
    trace += buf;
  }
};
standin si;

int32_t rec_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  si.add('R', cmd, a1, a2);
  return cmd == 0xBA001203 ? si.state : 0;
}
int32_t player_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  if (cmd == 0xC0000208) return si.open_mask >> a1 & 1 ? 2 : 0;  // queries are not traced
  si.add('P', cmd, a1, a2);
  if (cmd == 0xC0000100) si.open_mask &= ~(1u << a1);
  return cmd >= 0xC0000101 && cmd <= 0xC0000104 ? static_cast<int32_t>(cmd & 0xF) : 0;
}
int32_t ok() { return 0; }
int32_t stream_func(uint32_t cmd, uintptr_t, uintptr_t) {
  si.add('S', cmd, 0, 0);
  return 0;
}

const MW_MODULE_DESC REC_FW{ok, nullptr, nullptr, nullptr, nullptr, rec_func, nullptr};
const MW_MODULE_DESC PLAYER_FW{ok, nullptr, nullptr, nullptr, nullptr, player_func, nullptr};
const STREAM_DESC STREAM{ok,      nullptr, nullptr, nullptr, nullptr, stream_func, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,     nullptr};

// The stand-ins in place of the start-up's registrations; one stream implementation stands for
// all six the players read through (the first, the others left unregistered).
void standins(int32_t cur, int32_t state, uint32_t open_mask) {
  systest::system_start();  // the boot options among what the firmware's start-up sets up
  mw_ctx.recorder_fw = &REC_FW;
  mw_ctx.player_fw = &PLAYER_FW;
  mw_impl_ids[35] = MOVIE;
  mw_impl_ids[36] = PHOTO;
  mw_impl_ids[37] = PBCAP;
  for (int i = 0; i < 4; ++i) mw_impl_ids[38 + i] = i;
  AMP_stream_cmd(MW_STREAM_REGISTER, reinterpret_cast<uintptr_t>(&STREAM),
                 reinterpret_cast<uintptr_t>(&mw_impl_ids[MW_ROW_STREAM_FILE]));
  for (int row = MW_ROW_STREAM_FILE + 1; row < MW_ROW_STREAM_FILE + 6; ++row)
    mw_impl_ids[row] = MW_ROW_STREAM_FILE;  // an id no implementation has: skipped
  amp_set_cur_pipe(cur);
  si = standin{};
  si.state = state;
  si.open_mask = open_mask;
}

struct ConfigRow {
  const char* name;
  uint32_t stm, flag;
  int32_t cur, state;
  uint32_t open;  // players open before
  const char* cmdline_extra;
  const char* words;
  int32_t result;
  int32_t cur_after;
  const char* line;  // printed, or ""
};

// Player instances: 0 video, 1 photo, 2 sound, 3 thumbnail.
const ConfigRow ROWS[] = {
    {"PreviewOnCurrentMoviePipe", 1, 0x30000000, MOVIE, 0, 0, "", "RBA001102@1=0", 0, MOVIE, ""},
    {"PreviewSelectsMoviePipe", 1, 0x30000000, -1, 0, 0, "", "RBA001230@1=0 RBA001102@1=0", 0,
     MOVIE, ""},
    {"PreviewClosesOpenPlayers", 1, 0x30000000, MOVIE, 0, 0b1001, "",
     "PC0000100@0=80000000 SB2001008@0=0 PC0000100@3=80000000 SB2001008@0=0 RBA001102@1=0", 0,
     MOVIE, ""},
    {"FurtherPipeKeepsPlayers", 1, 0x70000000, MOVIE, 0, 0b1111, "", "RBA011101@1=0 RBA001102@-1=0",
     0, -1, ""},
    {"RecordWaitAudio1Mode21", 5, 0x80200021 | 0x30000000, MOVIE, 1, 0, "",
     "RBA001201@1=1 RBA001202@1=21 RBA001245@1=1 RBA011103@1=0", 0, MOVIE, ""},
    {"RecordNoAudioOption", 5, 0x30000000, MOVIE, 1, 0, "mwaudio=disable",
     "RBA001201@1=1 RBA001202@1=1 RBA001245@1=0 RBA001103@1=0", 0, MOVIE, ""},
    {"PrerecordAudio2Overrides", 14, 0x30400000 | 0x1000000 | 0x800000 | 0x8, MOVIE, 1, 0, "",
     "RBA001201@1=2 RBA001202@1=10009 RBA001245@1=0 RBA001108@1=0", 0, MOVIE, ""},
    {"RecordModeA0AndZero", 5, 0x300000A0 | 0x2000000, MOVIE, 1, 0, "",
     "RBA001201@1=0 RBA001202@1=0 RBA001245@1=2 RBA001103@1=0", 0, MOVIE, ""},
    {"StillCaptureVariants", 4, 0x30020002 | 0x10000 | 0x80000 | 0x100000, MOVIE, 2, 0, "",
     "RBA001202@1=2 RBA001245@1=0 RBA1E1105@1=0", 0, MOVIE, ""},
    {"IdleMovesToPhotoPipeA1", 0, 0x500000A1, MOVIE, 1, 0, "",
     "RBA011101@1=0 RBA001202@2=A1 RBA001101@2=0", 0, PHOTO, ""},
    {"UnknownModeNoTransit", 3, 0x30000000, MOVIE, 0, 0, "", "RBA001202@1=1 RBA001245@1=0", 0,
     MOVIE, "mw_rec_transit: No such EXEC"},
    {"PlayPhotoOnly", 7, 0x20000000, MOVIE, 5, 0b0101, "",
     "RBA001203@1=0 RBA011101@1=0 PC0000100@0=80000000 SB2001008@0=0 PC0000100@2=80000000 "
     "SB2001008@0=0 PC0000103@1=0",
     3, MOVIE, ""},
    {"PlayVideoTakesCapturePipe", 7, 0x90080000, MOVIE, 0, 0b1000, "",
     "RBA001203@1=0 PC0000100@3=80000000 SB2001008@0=0 PC0000102@0=80000000", 2, PBCAP, ""},
    {"PlayPhotoAndSound", 7, 0x60000000, -1, 0, 0b0001, "",
     "PC0000100@0=80000000 SB2001008@0=0 PC0000103@1=0 PC0000104@2=0", 4, -1, ""},
    {"PlayNamesNone", 7, 0, MOVIE, 0, 0b0111, "",
     "RBA001203@1=0 PC0000100@0=80000000 SB2001008@0=0 PC0000100@1=80000000 SB2001008@0=0 "
     "PC0000100@2=80000000 SB2001008@0=0",
     0, MOVIE,
     "The AMP_config(STM_PLAY, flag) has been modified. Please assign STM_VIDEO_PLYR, "
     "STM_PHOTO_PLYR, or STM_SOUND_PLYR in flag parameter"},
    {"ThumbnailIdlesAndCloses", 8, 0x5, MOVIE, 1, 0b0010, "",
     "RBA001203@1=0 RBA011101@1=0 PC0000100@1=80000000 SB2001008@0=0 PC0000101@3=5", 1, MOVIE, ""},
};

class Config : public testing::TestWithParam<ConfigRow> {};

TEST_P(Config, WordsInOrder) {
  const ConfigRow& c = GetParam();
  int32_t rc = -2, cur = -2;
  std::string words;
  std::string cmdline = sim::DEFAULT_CMDLINE;
  if (*c.cmdline_extra) cmdline += std::string(" ") + c.cmdline_extra;
  const auto r = ktest::run(
      [&] {
        standins(c.cur, c.state, c.open);
        rc = AMP_config(c.stm, c.flag);
        cur = amp_cur_pipe();
        words = si.trace;
      },
      10 * sim::NS_PER_S, cmdline);
  EXPECT_EQ(words, c.words);
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(cur, c.cur_after);
  if (*c.line) {
    EXPECT_NE((r.console + r.tap).find(c.line), std::string::npos) << r.console;
  }
}

INSTANTIATE_TEST_SUITE_P(Amp, Config, testing::ValuesIn(ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

// A pipe row the start-up left empty (0) must not become pipe 0, which addresses every pipe.
TEST(Config, EmptyPipeRowSelectsNoPipe) {
  std::string words;
  int32_t cur = -2;
  ktest::run([&] {
    standins(MOVIE, 0, 0);
    mw_impl_ids[36] = 0;
    AMP_config(0, 0x50000000);
    cur = amp_cur_pipe();
    words = si.trace;
  });
  EXPECT_EQ(words, "RBA011101@1=0 RBA001202@-1=1 RBA001245@-1=0 RBA001101@-1=0");
  EXPECT_EQ(cur, -1);
}

// Without a player framework no player is asked about (nor its refusal printed).
TEST(Config, NoPlayerFrameworkNothingToClose) {
  std::string words;
  const auto r = ktest::run([&] {
    standins(MOVIE, 0, 0b1111);
    mw_ctx.player_fw = nullptr;
    AMP_config(1, 0x30000000);
    words = si.trace;
  });
  EXPECT_EQ(words, "RBA001102@1=0");
  EXPECT_EQ((r.console + r.tap).find("No player"), std::string::npos) << r.console;
}

TEST(Config, CurrentPipeIsMinusOneAtEveryBoot) {
  int32_t first = 0, second = 0;
  ktest::run([&] {
    first = amp_cur_pipe();
    amp_set_cur_pipe(MOVIE);
  });
  ktest::run([&] { second = amp_cur_pipe(); });
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
}

}  // namespace

namespace {

// The playlist wrappers against a stand-in playlist module: the word and its arguments or record.
std::vector<uintptr_t> plist_words;
size_t plist_record = 0;  // words of the record a1 points to; 0: a1 and a2 as they are
int32_t plist_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  plist_words.push_back(cmd);
  if (plist_record && a1) {
    const auto* r = reinterpret_cast<const uintptr_t*>(a1);
    plist_words.insert(plist_words.end(), r, r + plist_record);
  } else {
    plist_words.push_back(a1);
    plist_words.push_back(a2);
  }
  return 7;
}
const MW_MODULE_DESC PLIST{ok, nullptr, nullptr, nullptr, nullptr, plist_func, nullptr};

std::u16string text(uintptr_t p) { return reinterpret_cast<const char16_t*>(p); }

TEST(Playlist, WordsAndRecords) {
  std::vector<uintptr_t> text_cfg, disc_cfg, other_cfg, first_file, shift, amount;
  int32_t none_rc = 0, other_rc = -1;
  std::u16string folder, ext;
  const auto r = ktest::run([&] {
    none_rc = AMP_plist_get_amount();
    // The stand-in first: the configuration's own install of the text playlist is then refused.
    AMP_playlist_cmd(0xBD000001, reinterpret_cast<uintptr_t>(&PLIST), 0);
    plist_record = 4;
    plist_words.clear();
    AMP_config_plist(0, 1, 2, 3, 4);
    text_cfg = plist_words;
    plist_words.clear();
    AMP_config_plist(1, 1, 2, 3, 4);
    disc_cfg = plist_words;
    folder = text(disc_cfg[1]);
    ext = text(disc_cfg[3]);
    plist_words.clear();
    other_rc = AMP_config_plist(2, 1, 2, 3, 4);
    other_cfg = plist_words;
    plist_record = 3;
    plist_words.clear();
    AMP_plist_cmd19(5, 6, 7);
    first_file = plist_words;
    plist_record = 0;
    plist_words.clear();
    AMP_plist_shift_backward(8, 9);
    shift = plist_words;
    plist_words.clear();
    AMP_plist_get_amount();
    amount = plist_words;
  });
  EXPECT_EQ(none_rc, -1) << "no playlist module installed yet";
  EXPECT_NE((r.console + r.tap).find("No Playlist was registered."), std::string::npos);
  EXPECT_EQ(text_cfg, (std::vector<uintptr_t>{0xBD000010, 1, 2, 3, 4}));
  ASSERT_EQ(disc_cfg.size(), 5u);
  EXPECT_EQ(disc_cfg[0], 0xBD000010u);
  EXPECT_EQ(folder, u"PRIVATE\\AVCHD\\BDMV\\PLAYLIST");
  EXPECT_EQ(disc_cfg[2], 0u);
  EXPECT_EQ(ext, u"MPL");
  EXPECT_EQ(disc_cfg[4], 4u);
  EXPECT_EQ(other_rc, 0);
  EXPECT_TRUE(other_cfg.empty());
  EXPECT_EQ(first_file, (std::vector<uintptr_t>{0xBD000019, 5, 6, 7}));
  EXPECT_EQ(shift, (std::vector<uintptr_t>{0xBD000034, 8, 9}));
  EXPECT_EQ(amount, (std::vector<uintptr_t>{0xBD000024, 0, 0}));
}

}  // namespace
