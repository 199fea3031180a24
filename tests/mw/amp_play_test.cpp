// The application's player wrappers on the full image: movies of every container the recorder
// writes and photos put on the card, opened through AMP_play_open as the applications do and
// judged on the panel (pictures shown, ffmpeg's decode of the photo by PSNR); ROM paths refused
// while drive Z: plays; a split recording with one segment cut short by dd refused with every
// stream given back; the player frame on the shown picture; a photo's date and kind for the file
// page, and a movie's duration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dspboard.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/isomux.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/stream.h"
#include "mwboard.h"
#include "mwrig.h"
#include "plyr_photo_priv.h"
#include "romchip.h"
#include "sim/capture.h"
#include "sim/dsp_dec.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "vireo/app_widgets.h"

namespace {

using dspboard::load_microcode;
using dspboard::panel_on;

// Waits until the photo player told that a picture is shown (or could not be).
void wait_photo_told() {
  for (int n = 0; n < 500; ++n) {
    for (uint32_t e : mwrig::events)
      if (e == 0x40040008 || e == 0x40040009) return;
    dly_tsk(10);
  }
}

// ffmpeg's PSNR (dB) of two PNGs of one size; 1000 for identical pictures, -1 when it cannot.
double psnr_of(const std::string& a, const std::string& b) {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -hide_banner -i '" + a + "' -i '" + b + "' -lavfi psnr -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1000 : std::stod(v);
}

// Every stream context of the module free: all six can be taken (and are given back).
bool stream_contexts_free() {
  STREAM_CONTEXT* taken[MW_STREAM_CONTEXTS] = {};
  int n = 0;
  for (STREAM_CONTEXT*& c : taken)
    if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&c)) == 0 && c) ++n;
  for (STREAM_CONTEXT* c : taken)
    if (c) AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(c));
  return n == MW_STREAM_CONTEXTS;
}

// A card with one recording of each container the recorder writes (30 pictures of 320x240 at 30
// fps) and a photo with its EXIF date, the tree's ROM file system on drive Z:.
struct PlayCard {
  RomChip rom;
  isorig::Card card;
  std::vector<std::string> movies;
  PlayCard() {
    isorig::Media md;
    isorig::make_video(md, card.dir.path, 1, 15, 30);
    const struct {
      uint32_t type;
      const char* stem;
    } kinds[] = {{FMT_ISO_MP4, "MPF"}, {FMT_ISO_MOV, "QTM"}, {FMT_TYPE_AVI, "AVI"}};
    for (const auto& k : kinds) {
      // A recording per boot, as the recorder makes them.
      if (!movies.empty()) card.boot();
      isorig::Movie mv;
      mv.type = k.type;
      const isorig::Outcome o = isorig::record(card, md, mv, k.stem);
      EXPECT_EQ(o.files.size(), 1u) << k.stem;
      if (!o.files.empty()) movies.push_back(o.files[0]);
    }
    const std::string jpg = card.dir.file("pic.jpg");
    isorig::must("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480 -vf gblur=sigma=3 "
                 "-frames:v 1 -q:v 2 '" + jpg + "'");
    isorig::must("exiftool -q -overwrite_original '-DateTimeOriginal=2021:07:04 13:45:10' "
                 "'-ModifyDate=2021:07:04 13:45:10' '" + jpg + "'");
    card.rig.reset();
    isorig::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " '" + jpg +
                 "' ::DCIM/PIC.JPG");
    card.boot();
  }
};

struct OpenRow {
  const char* name;
  std::u16string path;
  uint32_t flag;  // the player mode
  int32_t rc;
  const char* line;  // printed on a refusal
  std::string reference;  // a photo: the file ffmpeg decodes for the judgement
};

}  // namespace

// Every container opens and plays on the panel; a photo on the card and the ROM picture on drive
// Z: show as ffmpeg decodes them, while the same picture named "ROMFS" and a file of no known type
// are refused with every stream given back. The frame the player marks on a photo is its picture
// on the display; the photo's date reaches the file page and a movie's duration its length.
TEST(AmpPlay, EveryContainerOpensAndPlaysAndRomPathsAreRefused) {
  PlayCard c;
  ASSERT_EQ(c.movies.size(), 3u);
  ASSERT_TRUE(c.card.rig->ready());
  auto& board = c.card.rig->board();
  const std::string photo = c.card.dir.file("pic.jpg");
  std::vector<OpenRow> rows;
  for (const std::string& m : c.movies)
    rows.push_back({m.c_str(), isorig::name_of(m), STM_VIDEO_PLYR, 0, "", ""});
  rows.push_back({"Photo", u"D:\\DCIM\\PIC.JPG", STM_PHOTO_PLYR, 0, "", photo});
  rows.push_back({"RomOnZ", u"Z:\\powerOff_Halvorn.jpg", STM_PHOTO_PLYR, 0, "",
                  CARDV_ROMFS_SRC "/powerOff_Halvorn.jpg"});
  rows.push_back({"RomfsPrefix", u"ROMFS:\\powerOff_Halvorn.jpg", STM_PHOTO_PLYR, -1,
                  "AMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...", ""});
  rows.push_back({"LowerRomfs", u"romfs:\\powerOff_Halvorn.jpg", STM_PHOTO_PLYR, -1,
                  "AMP_play_open() cannot support ROMF:\\... now. please change to Z:\\...", ""});
  rows.push_back({"UnknownType", u"D:\\DCIM\\PIC.TXT", STM_PHOTO_PLYR, -1,
                  "AMP_play_open: cannot play this file", ""});
  struct Seen {
    int32_t rc = -9;
    size_t shown = 0;
    int32_t held = -1;
    std::string png, line;
  };
  std::vector<Seen> seen(rows.size());
  struct CtrlRow {
    const char* name;
    uint32_t op;
    int32_t want_paused;
    int32_t rc = -9, paused = -9, inner = -9;
    size_t pictures = 0;
  };
  std::vector<CtrlRow> ctrls = {{"Pause", 0x138, 1}, {"Step", 0x12F, 1}, {"Play", 0x12D, 0},
                                {"Stop", 0x130, 0}};
  uint16_t rect[4] = {};
  int32_t rect_rc = -9, reopened = -9;
  plyr_photo::preview_t pv{};
  uint32_t photo_info[FMT_MEDIA_INFO_WORDS] = {}, movie_info[FMT_MEDIA_INFO_WORDS] = {};
  int32_t photo_info_rc = -9, movie_info_rc = -9, type_rc = -9, hist_slots_rc = -9;
  std::vector<int32_t> hist_rc;
  amp_hist_t hist{};
  char date[24] = {};
  ASSERT_TRUE(c.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    size_t shown = 0;
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture&) { ++shown; };
    for (size_t i = 0; i < rows.size(); ++i) {
      const OpenRow& r = rows[i];
      Seen& s = seen[i];
      AMP_config(STM_PLAY, 0);  // every player closed, none opened
      AMP_config(STM_PLAY, r.flag | STM_WAIT);
      const size_t before = board.log_tap().size();
      shown = 0;
      mwrig::record_events();
      s.rc = AMP_play_open(r.path.c_str(), r.flag == STM_VIDEO_PLYR ? 2 : 0);
      s.held = amp_play_streams_held();
      if (r.flag == STM_PHOTO_PLYR && s.rc == 0) wait_photo_told();
      dly_tsk(r.flag == STM_VIDEO_PLYR ? 800 : 100);
      s.shown = shown;
      s.line = board.log_tap().substr(before);
      s.png = c.card.dir.file(std::string("shot") + std::to_string(i) + ".png");
      sim::write_png(sim::capture(board, sim::Screen::Panel), s.png);
      if (r.flag == STM_PHOTO_PLYR && s.rc == 0 && r.path[0] == u'D') {
        // The photo again with its preview: the frame on the shown picture.
        AMP_play_set_param20d(1);
        mwrig::record_events();
        reopened = AMP_play_open(r.path.c_str(), 0);
        wait_photo_told();
        rect_rc = app_player_picture_rect(rect);

        pv = plyr_photo::inst().preview[0];
        AMP_play_set_param20d(0);
      }
    }
    // The playback operations on a movie that plays.
    AMP_config(STM_PLAY, 0);  // every player closed, none opened
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | STM_WAIT);
    AMP_play_open(isorig::name_of(c.movies[0]).c_str(), 2);
    dly_tsk(200);
    for (CtrlRow& k : ctrls) {
      const size_t before = shown;
      k.rc = AMP_play_ctrl(k.op, 0);
      dly_tsk(300);
      k.paused = AMP_player_cmd(0xC0000203, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_VIDEO]), 0);
      k.inner = AMP_player_cmd(0xC0000209, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_VIDEO]), 0);
      k.pictures = shown - before;
    }
    board.dsp.decoder().on_display = nullptr;
    AMP_config(STM_PLAY, 0);  // every player closed, none opened
    photo_info_rc = AMP_get_media_info(u"D:\\DCIM\\PIC.JPG", photo_info);
    app_gui_file_date_text(photo_info, date);
    movie_info_rc = AMP_get_media_info(isorig::name_of(c.movies[0]).c_str(), movie_info);
    type_rc = AMP_get_media_type(u"D:\\DCIM\\PIC.TXT");
    // The history: slots 100 pixels apart, the photo pushed in three times towards the end.
    AMP_play_hist_reset();
    const amp_hist_rect_t r0{{0, 0, 90, 60}}, r1{{100, 0, 90, 60}}, r2{{200, 0, 90, 60}},
        r3{{300, 0, 90, 60}};
    hist_slots_rc = AMP_play_hist_set_slots(&r0, &r1, &r2, nullptr);
    AMP_play_hist_set_slots(&r0, &r1, &r2, &r3);
    for (int i = 0; i < 3; ++i)
      hist_rc.push_back(AMP_play_open_hist(u"D:\\DCIM\\PIC.JPG", 1000u * i, 1, 0, 0));
    hist = amp_play_hist();
  })) << board.log_tap();
  for (size_t i = 0; i < rows.size(); ++i) {
    const OpenRow& r = rows[i];
    const Seen& s = seen[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(s.rc, r.rc) << s.line;
    EXPECT_EQ(s.held, 0) << "the six streams given back";
    if (*r.line) {
      EXPECT_NE(s.line.find(r.line), std::string::npos) << s.line;
    }
    if (r.rc != 0) continue;
    if (r.flag == STM_VIDEO_PLYR) {
      EXPECT_GT(s.shown, 10u) << "the movie plays";
    } else {
      // ffmpeg's decode scaled to the panel's picture, judged by PSNR.
      const std::string ref = c.card.dir.file(std::string("ref") + r.name + ".png");
      sim::Picture pic;
      ASSERT_TRUE(sim::read_png(s.png, pic));
      isorig::must("ffmpeg -v error -y -i '" + r.reference + "' -vf scale=" +
                   std::to_string(pic.width) + ":" + std::to_string(pic.height) +
                   " -pix_fmt rgb24 '" + ref + "'");
      EXPECT_GT(psnr_of(s.png, ref), 25) << s.png;
    }
  }
  for (const CtrlRow& k : ctrls) {
    SCOPED_TRACE(k.name);
    EXPECT_GE(k.rc, 0);
    EXPECT_EQ(k.paused, k.want_paused);
  }
  EXPECT_EQ(ctrls[1].pictures, 1u) << "one picture on";
  EXPECT_GT(ctrls[2].pictures, 3u) << "playing again";
  EXPECT_EQ(ctrls[3].inner, 1) << "stopped";
  // The photo on the screen opened again; the frame: the shown part of a photo at 100 % is the
  // whole picture in the preview.
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(rect_rc, 0);
  EXPECT_GT(rect[2], 0);
  EXPECT_EQ(rect[0], pv.src_x);
  EXPECT_EQ(rect[1], pv.src_y);
  EXPECT_EQ(rect[2], pv.src_w);
  EXPECT_EQ(rect[3], pv.src_h);
  if (rect[3]) {
    EXPECT_NEAR(static_cast<double>(rect[2]) / rect[3], 640.0 / 480, 0.1) << "the photo's aspect";
  }
  // The file page's facts.
  EXPECT_EQ(photo_info_rc, 0);
  EXPECT_EQ(photo_info[0], 2u) << "a picture";
  EXPECT_STREQ(date, "07.04 13:45");
  EXPECT_EQ(movie_info_rc, 0);
  EXPECT_EQ(movie_info[0], 1u) << "a movie";
  EXPECT_NEAR(movie_info[4], 1000, 40) << "30 pictures at 30 fps";
  EXPECT_EQ(type_rc, 0) << "no reader takes the name";
  // The history after three pushes: the newest first at slot 0, each older one a third of the way
  // per step from its old slot to the next; the latest time first.
  EXPECT_EQ(hist_slots_rc, -1) << "a missing slot refused";
  EXPECT_EQ(hist_rc, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(hist.count, 3u);
  EXPECT_EQ(hist.pos[0], 2000);
  EXPECT_EQ(hist.pos[2], 0);
  EXPECT_EQ(hist.frames[0][0].state, AMP_HIST_ENTER);
  EXPECT_EQ(hist.frames[0][2].x, 0);
  for (int e : {1, 2})
    for (int k = 0; k < AMP_HIST_STEPS; ++k)
      EXPECT_EQ(hist.frames[e][k].x, 100 * (e - 1) + 100 * (k + 1) / 3) << e << " " << k;
  EXPECT_EQ(hist.frames[3][0].flag, 0) << "no fourth entry";
}

// A recording of three files opens when whole; with its middle file cut short by dd it is
// refused, and every stream handle and stream context is given back either way.
TEST(AmpPlay, ASplitRecordingWithATruncatedSegmentIsRefused) {
  isorig::Card card;
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, 45);
  isorig::Movie mv;
  mv.frame_limit = 15;
  const isorig::Outcome o = isorig::record(card, md, mv);
  ASSERT_EQ(o.files.size(), 3u);
  const std::string middle = card.out(o.files[1]), cut = card.dir.file("MOV0009.MP4");
  const std::vector<uint8_t> whole = hosttest::read_file(middle);
  isorig::must("dd status=none if='" + middle + "' of='" + cut +
               "' bs=1 count=" + std::to_string(whole.size() / 2));
  card.rig.reset();
  isorig::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " '" + cut +
               "' ::DCIM/MOV0009.MP4");
  card.boot();
  ASSERT_TRUE(card.rig->ready());
  struct Row {
    const char* name;
    std::vector<std::u16string> segments;
    int32_t rc = -9, held = -1;
    bool contexts_free = false;
  };
  std::vector<Row> rows = {
      {"Whole", {isorig::name_of(o.files[0]), isorig::name_of(o.files[1]),
                 isorig::name_of(o.files[2])}},
      {"MiddleCut", {isorig::name_of(o.files[0]), u"D:\\DCIM\\MOV0009.MP4",
                     isorig::name_of(o.files[2])}},
  };
  std::string tap;
  ASSERT_TRUE(card.run([&] {
    isorig::card_services();
    for (Row& r : rows) {
      isorig::segments = r.segments;
      r.rc = AMP_play_open(r.segments[0].c_str(), 0);
      r.held = amp_play_streams_held();
      r.contexts_free = stream_contexts_free();
    }
    isorig::segments.clear();
  }));
  tap = card.rig->board().log_tap();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.held, 0);
    EXPECT_TRUE(r.contexts_free);
  }
  EXPECT_EQ(rows[0].rc, 0);
  EXPECT_EQ(rows[1].rc, -1);
  EXPECT_NE(tap.find("AMP_play_open: segment 1 of the recording cannot be read"),
            std::string::npos);
}
