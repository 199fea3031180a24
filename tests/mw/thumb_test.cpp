// The thumbnail pipe on the full image: pages of the recorder's movies and of photos made by
// ffmpeg and exiftool, put on the card with mtools, drawn on the panel through AMP_config's
// thumbnail mode and AMP_player_cmd; each cell of the panel's picture judged by ffmpeg's PSNR
// against references made by ffmpeg, exiftool and djpeg. Motion thumbnails judged by the DSP
// model's decode count and the pace of its finished screens.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iav_msg.h"
#include "dspboard.h"
#include "ff.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/resource.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mwboard.h"
#include "mwrig.h"
#include "plyr_thumb_priv.h"
#include "sim/capture.h"
#include "sim/dsp_dec.h"
#include "vireo/amp.h"

using mwboard::count_of;

namespace {

constexpr int ROW_THUMB = 41;
int32_t thumb_player() { return mw_impl_ids[ROW_THUMB]; }
int32_t tcmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(thumb_player()), arg);
}
uint32_t stream() { return static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]); }

void must(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  ASSERT_EQ(r.rc, 0) << c << "\n" << r.out;
}

// One cell of a page as the application's open sends it: the name and the open record in blocks
// of the player's message pool; the command waits until the pipe took it.
int32_t send_cell(const std::u16string& name, uint32_t page, uint32_t rotation = 0,
                  uint32_t main_image = 0) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 6 * 4, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name.c_str(), std::min<size_t>(name.size(), 63) * 2);
  const uint32_t rec[6] = {page | rotation << 12, name_blk, main_image, stream(), stream(), 0};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return tcmd(plyr_thumb::CMD_OPEN | PLYR_CMD_WAIT, rec_blk);
}

std::vector<uint32_t> thumb_events() {
  std::vector<uint32_t> v;
  for (uint32_t e : mwrig::events)
    if (e == 0x40040006 || e == 0x40040007) v.push_back(e);
  return v;
}

// Waits (in board time) until the pipe posted its page or run event.
bool wait_event(size_t before, int limit_ms = 20000) {
  for (int n = 0; n < limit_ms / 10; ++n) {
    if (thumb_events().size() > before) return true;
    dly_tsk(10);
  }
  return false;
}

// PSNR in dB of two PNGs of one size, ffmpeg's verdict; 1000 for identical pictures.
double psnr(const std::string& a, const std::string& b) {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -hide_banner -i '" + a + "' -i '" + b + "' -lavfi psnr -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1000 : std::stod(v);
}

struct Region {
  unsigned x = 0, y = 0, w = 0, h = 0;
};

// The rectangles the page's cells were drawn in, in the output's coordinates.
std::vector<Region> regions(const plyr_thumb::instance_t& t, const d1_vout_t& o) {
  std::vector<Region> v;
  for (uint32_t i = 0; i < t.page_count; ++i) {
    const d1_rect_t& r = o.sub_win[i % (o.sub_count ? o.sub_count : 1)];
    const plyr_win_t& w = t.cell_win[i];
    v.push_back({unsigned(r.x + w.off_x), unsigned(r.y + w.off_y), w.out_w, w.out_h});
  }
  return v;
}

// The time in seconds of the movie's last key frame at or before `t`, as ffprobe reads it.
std::string key_time(const std::string& movie, double t) {
  const hosttest::Cmd r = hosttest::run("ffprobe -v error -select_streams v -skip_frame nokey "
                                        "-show_entries frame=pts_time -of csv=p=0 '" + movie + "'");
  double best = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && std::stod(line) <= t + 0.05) best = std::stod(line);
  return std::to_string(best);
}

// A region of the captured picture (output coordinates scaled to the capture's) as a PNG; its
// size in `got`.
std::string crop(const sim::Picture& p, const d1_vout_t& o, Region r, const std::string& path,
                 Region* got) {
  const double sx = double(p.width) / o.width, sy = double(p.height) / o.height;
  Region c{unsigned(r.x * sx + 0.5), unsigned(r.y * sy + 0.5), unsigned(r.w * sx), unsigned(r.h * sy)};
  c.w = std::min(c.w, p.width - c.x) & ~1u;
  c.h = std::min(c.h, p.height - c.y) & ~1u;
  sim::Picture out;
  out.fill_black(c.w, c.h);
  for (unsigned y = 0; y < c.h; ++y)
    std::memcpy(&out.rgb[size_t(y) * c.w * 3], &p.rgb[(size_t(c.y + y) * p.width + c.x) * 3],
                size_t(c.w) * 3);
  sim::write_png(out, path);
  *got = c;
  return path;
}

// A reference picture scaled to a region's size by ffmpeg, with an optional filter before.
std::string reference(const std::string& in, const std::string& pre, Region r,
                      const std::string& out, const std::string& input_opts = "") {
  must("ffmpeg -v error " + input_opts + " -i '" + in + "' -frames:v 1 -vf '" +
       (pre.empty() ? "" : pre + ",") + "scale=" + std::to_string(r.w) + ":" + std::to_string(r.h) +
       ",format=rgb24' -y '" + out + "'");
  return out;
}

// A movie of the recorder's muxer on a card (320x240, 30 fps, groups of 15, every group an IDR),
// split into files of `frame_limit` frames; the board booted again afterwards.
struct Movies {
  isorig::Card card;
  isorig::Outcome o;
  explicit Movies(uint32_t frames, uint32_t frame_limit = 9000, bool cavlc = false) {
    isorig::Media md;
    if (cavlc)
      make_cavlc(md, frames);
    else
      isorig::make_video(md, card.dir.path, 1, 15, frames);
    isorig::Movie mv;
    mv.frame_limit = frame_limit;
    o = isorig::record(card, md, mv);
  }
  static void make_cavlc(isorig::Media& md, uint32_t frames) {
    sim::video::EncoderConfig cfg;
    cfg.width = 320;
    cfg.height = 240;
    cfg.fps_num = 30;
    cfg.fps_den = 1;
    cfg.N = 15;
    cfg.cavlc = true;
    cfg.bitrate = 320 * 240 * 8;
    sim::video::FrameSource src(cfg);
    src.set_length(frames);
    for (sim::video::FrameSource::Frame f; src.next(&f);) {
      md.src_pts.push_back(f.pts);
      md.video.push_back({std::move(f.bytes), f.pts + 0x1000, f.type == sim::video::PIC_IDR, f.type});
    }
  }
  // Host files put into the card's DCIM folder by mtools, the board booted again on it.
  void put(const std::vector<std::pair<std::string, std::string>>& files) {
    card.rig->unmount();
    card.rig.reset();
    for (const auto& [host, name] : files)
      must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " '" + host +
           "' ::DCIM/" + name);
    card.boot();
  }
  std::string file(const std::string& name) { return card.dir.path + "/" + name; }
};

// The card's services, the microcode, the panel, and the pipe in thumbnail mode.
void thumb_mode() {
  isorig::card_services();
  dspboard::load_microcode();
  dspboard::panel_on();
  ASSERT_EQ(AMP_config(STM_THUMB, STM_WAIT), 0);
}

}  // namespace

// ---- words, limits and transitions ----

TEST(ThumbPipe, WordsLimitsAndTransitions) {
  mwrig::CardRig r(64 * mwrig::MiB);
  ASSERT_TRUE(r.rig->ready());
  auto& board = r.rig->board();
  static const uint32_t too_small[3] = {0x100000, 0x01, 0x80000};
  static const uint32_t big_enough[3] = {0x200000, 0x01, 0x80000};
  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t answer;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"LimitsRefused", [] { return tcmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(too_small)); },
       -1, "PLYR_THUMB_FUNC: iav max sz 1048576 is smaller than min sz 1311744 Bytes"},
      {"LimitsAccepted", [] { return tcmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(big_enough)); },
       0, ""},
      {"IdleState", [] { return tcmd(PLYR_GET_STM); }, 0, ""},
      {"ForceStopWhileIdle", [] { return tcmd(0xC0000217); }, 0,
       "MW_PLYR_TRIGGER_FORCE_STOP: thumbnail is not in OPENING state"},
      {"UnknownWord", [] { return tcmd(0xC00002FE); }, 0, "mw_plyr_thumb_func(): Unknow cmd 0xc00002fe"},
      {"SetFrameDecode",
       [] {
         const uint32_t rec[3] = {0, uint32_t(thumb_player()), 1};
         return AMP_player_cmd(PLYR_SET, plyr_thumb::SET_FRAME_DECODE, reinterpret_cast<uintptr_t>(rec));
       },
       0, ""},
      {"GetFrameDecode",
       [] {
         const uint32_t rec[3] = {0, uint32_t(thumb_player()), 0};
         return AMP_player_cmd(PLYR_GET, plyr_thumb::SET_FRAME_DECODE, reinterpret_cast<uintptr_t>(rec));
       },
       1, ""},
      {"GetOtherId",
       [] {
         const uint32_t rec[3] = {0, uint32_t(thumb_player()), 0};
         return AMP_player_cmd(PLYR_GET, 0xC0008107, reinterpret_cast<uintptr_t>(rec));
       },
       -1, ""},
      {"OpenWhileIdleIgnored", [] { return send_cell(u"D:\\NONE.JPG", 1); }, 0, ""},
      {"ToThumbnailMode", [] { return AMP_config(STM_THUMB, STM_WAIT); }, 0, ""},
      {"MultiSceneState", [] { return tcmd(PLYR_GET_STM); }, 8, ""},
      {"ReadyThumbState", [] { return tcmd(0xC0000209); }, 1, ""},
      {"ToIdle", [] { return tcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT); }, 0, ""},
      {"IdleAgain", [] { return tcmd(PLYR_GET_STM); }, 0, ""},
  };
  std::vector<int32_t> got;
  std::vector<std::string> said;
  int32_t stored = -1, kept = -1;
  ASSERT_TRUE(r.rig->on_task([&] {
    isorig::card_services();
    dspboard::load_microcode();
    dspboard::panel_on();
    for (const Row& w : rows) {
      const size_t before = board.log_tap().size();
      got.push_back(w.call());
      dly_tsk(20);
      said.push_back(board.log_tap().substr(before));
    }
    // The start-up gave three demuxers: 22 more fit, a 26th is not stored.
    for (int i = 0; i < 22; ++i) tcmd(PLYR_ADD_FORMAT, 90 + i);
    tcmd(PLYR_ADD_FORMAT, 200);
    const plyr_thumb::instance_t& t = plyr_thumb::inst();
    stored = t.demuxer_id[24];
    kept = 0;
    for (int32_t id : t.demuxer_id) kept += id == 200;
  })) << board.log_tap();
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i], rows[i].answer) << rows[i].name;
    if (*rows[i].line) {
      EXPECT_NE(said[i].find(rows[i].line), std::string::npos) << rows[i].name << said[i];
    }
  }
  EXPECT_EQ(stored, 90 + 21);
  EXPECT_EQ(kept, 0);
}

// ---- a page of six cells ----

TEST(ThumbPipe, APageOfSixCellsShowsEachPictureAndRedrawsWithoutTheCard) {
  Movies m(60);
  ASSERT_EQ(m.o.files.size(), 1u);
  const std::string movie = m.card.out(m.o.files[0]);
  // The files of the page, made on the host.
  const std::string photo = m.file("photo.jpg"), small = m.file("small.jpg"), thm = m.file("mov_thm.jpg"),
                    plain = m.file("plain.jpg"), bad = m.file("bad.jpg"), fail = m.file("fail.jpg"),
                    thumb_ref = m.file("thumb_ref.jpg");
  must("ffmpeg -v error -f lavfi -i testsrc2=size=320x240 -frames:v 1 -pix_fmt yuvj420p -y '" + photo + "'");
  must("ffmpeg -v error -f lavfi -i smptebars=size=160x120 -frames:v 1 -pix_fmt yuvj420p -y '" + small + "'");
  must("exiftool -q -overwrite_original '-ThumbnailImage<=" + small + "' -Orientation#=6 '" + photo + "'");
  must("exiftool -q -b -ThumbnailImage '" + photo + "' > '" + thumb_ref + "'");
  must("ffmpeg -v error -i '" + movie + "' -frames:v 1 -vf scale=160:120 -pix_fmt yuvj420p -y '" + thm + "'");
  must("ffmpeg -v error -f lavfi -i mandelbrot=size=320x240 -frames:v 1 -pix_fmt yuvj420p -y '" + plain + "'");
  must("ffmpeg -v error -f lavfi -i rgbtestsrc=size=160x120 -frames:v 1 -pix_fmt yuvj420p -y '" + fail + "'");
  hosttest::write_file(bad, std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0});
  const std::string mov_name = m.o.files[0];  // MOV0001.MP4
  const std::string stem = mov_name.substr(0, mov_name.find('.'));
  m.put({{photo, "PHOTO001.JPG"}, {thm, stem + ".THM"}, {movie, "NOTHM001.MP4"},
         {plain, "PLAIN001.JPG"}, {bad, "BAD00001.JPG"}, {fail, "FAIL0001.JPG"}});
  auto& board = m.card.rig->board();
  const std::u16string dcim = u"D:\\DCIM\\";
  const std::u16string cells[6] = {dcim + u"PHOTO001.JPG", isorig::name_of(mov_name),
                                   dcim + u"NOTHM001.MP4", dcim + u"NOTHM001.MP4",
                                   dcim + u"PLAIN001.JPG", dcim + u"BAD00001.JPG"};
  sim::Picture shown, redrawn;
  d1_vout_t out{}, out2{};
  std::vector<Region> cell, cell2;
  std::vector<uint32_t> events, redraw_events;
  uint32_t decodes = 0, opens_before = 0, opens_after = 0, decodes_redraw = 0;
  int32_t state = -9;
  ASSERT_TRUE(m.card.run([&] {
    thumb_mode();
    const std::u16string f = dcim + u"FAIL0001.JPG";
    tcmd(0xC0000218, reinterpret_cast<uintptr_t>(f.c_str()));
    mwrig::record_events();
    const uint32_t d0 = board.dsp.decoder().scene_decodes();
    for (uint32_t i = 0; i < 6; ++i) {
      // The fourth cell is a frame a second into the movie; the others take the default.
      tcmd(plyr_thumb::CMD_TIME | PLYR_CMD_WAIT, i == 3 ? 1200 : 0);
      send_cell(cells[i], 6, i == 0 ? 1 : 0);
    }
    wait_event(0);
    dly_tsk(100);
    events = thumb_events();
    state = tcmd(0xC0000209);
    decodes = board.dsp.decoder().scene_decodes() - d0;
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&out));
    shown = sim::capture(board, sim::Screen::Panel);
    cell = regions(plyr_thumb::inst(), out);
    // Another output mode: the page comes back from the pictures kept, no file opened.
    opens_before = ff_open_count();
    const uint32_t d1 = board.dsp.decoder().scene_decodes();
    mwrig::record_events();
    const d1_vout_key_t other{D1_DEV_LCD, LCD_MODE_360, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&other));
    dly_tsk(1000);
    opens_after = ff_open_count();
    decodes_redraw = board.dsp.decoder().scene_decodes() - d1;
    redraw_events = thumb_events();
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&out2));
    redrawn = sim::capture(board, sim::Screen::Panel);
    cell2 = regions(plyr_thumb::inst(), out2);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040007, 0x40040006})) << tap;
  EXPECT_EQ(state, 3);
  EXPECT_EQ(decodes, 6u) << "each cell decoded once";
  EXPECT_NE(tap.find("plyr_thumb_open: detcet OPEN_FAIL"), std::string::npos);
  ASSERT_EQ(cell.size(), 6u);
  ASSERT_EQ(cell2.size(), 6u);
  // Each cell's region against its reference.
  struct Ref {
    const char* what;
    std::string src, pre, opts;
  };
  const Ref refs[6] = {{"photo's EXIF thumbnail, turned", thumb_ref, "transpose=1", ""},
                       {"the movie's THM by djpeg", "", "", ""},
                       {"the first frame of a movie without THM", movie, "", ""},
                       {"the key frame at 1.2 s", movie, "", "-ss " + key_time(movie, 1.2)},
                       {"a photo without thumbnail", plain, "", ""},
                       {"the fail picture", fail, "", ""}};
  const std::string thm_ppm = m.file("thm.ppm");
  must("djpeg -ppm -outfile '" + thm_ppm + "' '" + thm + "'");
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(refs[i].what);
    Region c;
    const std::string got = crop(shown, out, cell[i], m.file("cell" + std::to_string(i) + ".png"), &c);
    ASSERT_GT(c.w, 8u);
    ASSERT_GT(c.h, 8u);
    const std::string want = reference(i == 1 ? thm_ppm : refs[i].src, refs[i].pre, c,
                                       m.file("ref" + std::to_string(i) + ".png"), refs[i].opts);
    EXPECT_GT(psnr(got, want), 24.0);
    if (i == 3) {
      const std::string first = reference(movie, "", c, m.file("first.png"));
      EXPECT_LT(psnr(got, first), psnr(got, want)) << "not the first frame";
    }
  }
  // The redraw.
  EXPECT_EQ(opens_after, opens_before) << "no file opened for the redraw";
  EXPECT_EQ(decodes_redraw, 6u);
  EXPECT_NE(tap.find("PBMGR multi-scene vout changed"), std::string::npos);
  EXPECT_NE(out2.width, out.width);
  for (uint32_t i : {0u, 4u}) {
    Region c;
    const std::string got = crop(redrawn, out2, cell2[i], m.file("re" + std::to_string(i) + ".png"), &c);
    const std::string want = reference(i == 0 ? thumb_ref : plain, i == 0 ? "transpose=1" : "", c,
                                       m.file("reref" + std::to_string(i) + ".png"));
    EXPECT_GT(psnr(got, want), 24.0) << "cell " << i << " on the new output";
  }
}

// ---- 25 cells, and a frame in the third file of a split recording ----

TEST(ThumbPipe, TwentyFiveCellsAndAFrameInTheThirdSegment) {
  Movies m(45, 15);
  ASSERT_EQ(m.o.files.size(), 3u);
  m.put({});
  auto& board = m.card.rig->board();
  const std::string third = m.card.out(m.o.files[2]);
  sim::Picture shown;
  d1_vout_t out{};
  std::vector<uint32_t> events;
  uint32_t decodes = 0;
  uint8_t frame_ar = 0, movie_ar = 9;
  std::vector<Region> cell;
  ASSERT_TRUE(m.card.run([&] {
    thumb_mode();
    for (const std::string& f : m.o.files) isorig::segments.push_back(isorig::name_of(f));
    // A 5 x 5 layout of the panel.
    d1_vout_t o{};
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    static d1_rect_t rects[25];
    for (int i = 0; i < 25; ++i)
      rects[i] = {uint16_t((i % 5) * o.width / 5), uint16_t((i / 5) * o.height / 5),
                  uint16_t(o.width / 5), uint16_t(o.height / 5)};
    static d1_vout_key_t key{};
    key = {D1_DEV_LCD, LCD_MODE_320, 0, D1_DEV_ANY};
    d1_multi_window_t mw{&key, 25, rects};
    ASSERT_EQ(AMP_display_cmd(D1_SET_MULTI_WINDOW, reinterpret_cast<uintptr_t>(&mw), 0), 0);
    const uint32_t rec[3] = {0, uint32_t(thumb_player()), 1};
    AMP_player_cmd(PLYR_SET, plyr_thumb::SET_FRAME_DECODE, reinterpret_cast<uintptr_t>(rec));
    mwrig::record_events();
    const uint32_t d0 = board.dsp.decoder().scene_decodes();
    for (uint32_t i = 0; i < 25; ++i) {
      // Cell 12 shows the recording at 1.2 s, in its third file.
      tcmd(plyr_thumb::CMD_TIME | PLYR_CMD_WAIT, i == 12 ? 1200 : 0);
      send_cell(isorig::name_of(m.o.files[i % 3]), 25);
    }
    wait_event(0);
    dly_tsk(100);
    events = thumb_events();
    decodes = board.dsp.decoder().scene_decodes() - d0;
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&out));
    shown = sim::capture(board, sim::Screen::Panel);
    cell = regions(plyr_thumb::inst(), out);
    frame_ar = plyr_thumb::inst().cell_win[12].src_ar;
    const std::u16string n12 = isorig::name_of(m.o.files[0]);
    const int32_t sid = mw_impl_ids[MW_ROW_STREAM_FILE];
    if (fmt_media_context_t* c = fmt_create_movie_context_by_id(n12.c_str(), sid, sid)) {
      movie_ar = c->movie.aspect_x == 4 && c->movie.aspect_y == 3 ? PLYR_AR_4_3 : PLYR_AR_16_9;
      fmt_delete_movie_context(c);
    }
    isorig::segments.clear();
  })) << board.log_tap();
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040006})) << board.log_tap();
  EXPECT_EQ(frame_ar, movie_ar) << "a frame's cell is fitted by the movie's aspect";
  EXPECT_EQ(decodes, 25u);
  ASSERT_EQ(cell.size(), 25u);
  EXPECT_EQ(out.sub_count, 25u) << "the 5 x 5 layout";
  Region c;
  const std::string got = crop(shown, out, cell[12], m.file("cell12.png"), &c);
  // 1.2 s of the recording is 0.2 s into its third file; its key frame is the file's first.
  const std::string want = reference(third, "", c, m.file("third.png"));
  const std::string first = reference(m.card.out(m.o.files[0]), "", c, m.file("firstseg.png"));
  EXPECT_GT(psnr(got, want), 24.0);
  EXPECT_LT(psnr(got, first), psnr(got, want));
}

// ---- motion thumbnails ----

namespace {

std::unique_ptr<plyr_thumb::motion_list_t> grid_list(const std::vector<std::u16string>& names,
                                                      uint8_t steps) {
  auto l = std::make_unique<plyr_thumb::motion_list_t>();
  *l = plyr_thumb::motion_list_t{};
  l->count = static_cast<uint8_t>(names.size());
  l->steps = steps;
  for (size_t i = 0; i < names.size(); ++i) {
    std::memcpy(l->name[i], names[i].c_str(), std::min<size_t>(names[i].size(), 63) * 2);
    l->time[i] = 0;
    for (uint8_t s = 0; s < steps; ++s)
      l->step[i][s] = {0, uint32_t((i % 3) * 3300 + s * 100), uint32_t((i / 3) * 3300 + s * 50),
                       3000, 3000, 0, 0};
  }
  return l;
}

}  // namespace

TEST(ThumbMotion, StepsMoveSavedSlotsAtTheirPace) {
  Movies m(30);
  const std::string movie = m.card.out(m.o.files[0]);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 8; ++i) {
    const std::string f = m.file("p" + std::to_string(i) + ".jpg");
    must("ffmpeg -v error -f lavfi -i testsrc2=size=160x120 -vf hue=h=" + std::to_string(i * 40) +
         " -frames:v 1 -pix_fmt yuvj420p -y '" + f + "'");
    files.push_back({f, "MOT0000" + std::to_string(i) + ".JPG"});
  }
  m.put(files);
  auto& board = m.card.rig->board();
  std::vector<std::u16string> names;
  for (int i = 0; i < 8; ++i) names.push_back(u"D:\\DCIM\\MOT0000" + std::u16string(1, char16_t(u'0' + i)) + u".JPG");
  names.push_back(isorig::name_of(m.o.files[0]));
  uint32_t first_run = 0, second_run = 0, redecoded = 0, resized = 0;
  std::vector<sim::ns_t> screens;
  std::vector<uint32_t> events;
  ASSERT_TRUE(m.card.run([&] {
    thumb_mode();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::u16string& n = names[i];
      plyr_thumb::motion_file_t f{};
      f.slot = static_cast<uint8_t>(i);
      std::memcpy(f.name, n.c_str(), n.size() * 2);
      f.time = 0;
      f.user1 = f.user2 = stream();
      f.aspect = 1333;
      tcmd(0xC0000227, reinterpret_cast<uintptr_t>(&f));
    }
    auto& dec = board.dsp.decoder();
    // The first run's screens as the panel shows them, a PNG a step.
    dec.on_display = [&](const sim::dsp::YuvPicture&) {
      screens.push_back(board.now());
      if (screens.size() <= 5)
        sim::capture_png(board, sim::Screen::Panel, m.file("step" + std::to_string(screens.size()) + ".png"));
    };
    mwrig::record_events();
    auto list = grid_list(names, 5);
    uint32_t d = dec.scene_decodes();
    tcmd(0xC0000228, reinterpret_cast<uintptr_t>(list.get()));
    wait_event(0);
    first_run = dec.scene_decodes() - d;
    // The same list again: every item from its slot.
    d = dec.scene_decodes();
    tcmd(0xC0000228, reinterpret_cast<uintptr_t>(list.get()));
    wait_event(1);
    second_run = dec.scene_decodes() - d;
    // The redecode flag on one item's first step.
    list->step[2][0].redecode = 1;
    d = dec.scene_decodes();
    tcmd(0xC0000228, reinterpret_cast<uintptr_t>(list.get()));
    wait_event(2);
    redecoded = dec.scene_decodes() - d;
    list->step[2][0].redecode = 0;
    // A photo replaced by one of another size: registered again, decoded again.
    std::vector<uint8_t> bigger = hosttest::read_file(files[5].first);
    bigger.resize(bigger.size() + 4096, 0);
    isorig::put_file(names[5], bigger);
    plyr_thumb::motion_file_t f{};
    f.slot = 5;
    std::memcpy(f.name, names[5].c_str(), names[5].size() * 2);
    f.user1 = f.user2 = stream();
    f.aspect = 1333;
    tcmd(0xC0000227, reinterpret_cast<uintptr_t>(&f));
    d = dec.scene_decodes();
    tcmd(0xC0000228, reinterpret_cast<uintptr_t>(list.get()));
    wait_event(3);
    resized = dec.scene_decodes() - d;
    dec.on_display = nullptr;
    events = thumb_events();
  })) << board.log_tap();
  // The PNG sequence: the grid of cells moves right and down by its steps (1 % and 0.5 % of the
  // screen a step), found as the offset of the pictures' non-black part.
  std::vector<std::pair<int, int>> at;
  for (int i = 1; i <= 5; ++i) {
    const hosttest::Cmd c = hosttest::run("convert '" + m.file("step" + std::to_string(i) + ".png") +
                                          "' -fuzz 3% -trim -format '%X %Y' info:");
    int x = -1, y = -1;
    std::sscanf(c.out.c_str(), "%d %d", &x, &y);
    at.push_back({x, y});
  }
  int w = 0, h = 0;
  std::sscanf(hosttest::run("identify -format '%w %h' '" + m.file("step1.png") + "'").out.c_str(),
              "%d %d", &w, &h);
  ASSERT_GT(w, 0);
  EXPECT_EQ(at[0], (std::pair<int, int>{0, 0})) << "the first step's grid from the corner";
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i].first, at[i - 1].first) << "step " << i << ": moved right";
    EXPECT_GT(at[i].second, at[i - 1].second) << "step " << i << ": moved down";
  }
  EXPECT_NEAR(at[4].first, 4 * w / 100.0, 2) << ::testing::PrintToString(at);
  EXPECT_NEAR(at[4].second, 4 * h / 200.0, 2);
  EXPECT_EQ(first_run, 9u) << "nine files decoded once over five steps";
  EXPECT_EQ(second_run, 0u);
  EXPECT_EQ(redecoded, 1u);
  EXPECT_EQ(resized, 1u);
  EXPECT_EQ(events, (std::vector<uint32_t>(4, 0x40040006)));
  // Five screens a run (each run's first step starts at once), 200 ms apart within a run.
  ASSERT_EQ(screens.size(), 20u);
  EXPECT_GE(screens[4] - screens[0], 4 * 200 * sim::NS_PER_MS) << "four steps of 200 ms";
  for (size_t i = 1; i < screens.size(); ++i)
    if (i % 5) {
      // Paced at 200 ms, give or take the output frame (33 ms) at which the DSP takes the
      // commands of a step.
      EXPECT_GE(screens[i] - screens[i - 1], 166 * sim::NS_PER_MS) << "step " << i;
      EXPECT_LE(screens[i] - screens[i - 1], 300 * sim::NS_PER_MS) << "step " << i;
    }
}

// Six lists sent before the first is drawn: the ring of five keeps the newest four undrawn, the
// newest last, and the oldest two are dropped.
TEST(ThumbMotion, TheRingKeepsTheNewestLists) {
  auto t = std::make_unique<plyr_thumb::instance_t>();
  std::memset(static_cast<void*>(t.get()), 0, sizeof *t);
  for (uint8_t n = 1; n <= 6; ++n) {
    auto l = std::make_unique<plyr_thumb::motion_list_t>();
    *l = plyr_thumb::motion_list_t{};
    l->count = n;
    plyr_thumb::motion_ring_put(*t, *l);
  }
  std::vector<int> undrawn;
  for (uint8_t i = t->read_index; i != t->write_index; i = uint8_t((i + 1) % 5))
    undrawn.push_back(t->ring[i].count);
  EXPECT_EQ(undrawn, (std::vector<int>{3, 4, 5, 6}));
}

// ---- a CAVLC movie, and inputs the pipe cannot show ----

// A CAVLC recording's first frame goes through the software slice conversion and shows as ffmpeg
// decodes it. Then what cannot be shown ends in the cell's event or a refusal, never a hang: the
// resource held by another owner, a page of more than 25 cells, a recording of more than 64
// segments, a corrupt JPEG, a fail picture that itself fails, a decode that never finishes, free
// memory below the reservations, the card pulled while a page is read.
TEST(ThumbPipe, CavlcCellAndBadInputs) {
  Movies m(30, 9000, true);
  ASSERT_EQ(m.o.files.size(), 1u);
  const std::string movie = m.card.out(m.o.files[0]);
  const std::string good = m.file("good.jpg"), corrupt = m.file("corrupt.jpg");
  must("ffmpeg -v error -f lavfi -i testsrc2=size=160x120 -frames:v 1 -pix_fmt yuvj420p -y '" + good + "'");
  std::vector<uint8_t> c = hosttest::read_file(good);
  for (size_t i = c.size() / 2; i + 2 < c.size(); ++i) c[i] = static_cast<uint8_t>(i * 7);
  hosttest::write_file(corrupt, c);
  m.put({{good, "GOOD0001.JPG"}, {corrupt, "CORR0001.JPG"}, {good, "FAIL0001.JPG"}});
  auto& board = m.card.rig->board();
  const std::u16string cav = isorig::name_of(m.o.files[0]);
  struct Case {
    const char* name;
    std::vector<uint32_t> events;
    int32_t state = -9;
    std::string said;
  };
  std::vector<Case> cases;
  int32_t held = -9;
  sim::Picture shown;
  d1_vout_t out{};
  std::vector<Region> cell;
  auto run_case = [&](const char* name, const std::function<void()>& f) {
    const size_t before = board.log_tap().size();
    mwrig::record_events();
    f();
    Case k{name, thumb_events(), tcmd(0xC0000209), board.log_tap().substr(before)};
    cases.push_back(k);
  };
  ASSERT_TRUE(m.card.run([&] {
    isorig::card_services();
    dspboard::load_microcode();
    dspboard::panel_on();
    // The thumbnail player's resource held elsewhere: the transition fails.
    AMP_resource_cmd(MWRES_REQUEST, 0xB8008004, 0);
    held = AMP_config(STM_THUMB, STM_WAIT);
    AMP_resource_cmd(MWRES_LIBERATE, 0xB8008004, 0);
    ASSERT_EQ(AMP_config(STM_THUMB, STM_WAIT), 0);
    run_case("Cavlc", [&] {
      send_cell(cav, 1);
      wait_event(0);
      AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&out));
      shown = sim::capture(board, sim::Screen::Panel);
      cell = regions(plyr_thumb::inst(), out);
    });
    run_case("PageOver25", [&] {
      send_cell(u"D:\\DCIM\\GOOD0001.JPG", 26);
      wait_event(0);
    });
    run_case("Over64Segments", [&] {
      isorig::segments.assign(65, cav);
      tcmd(plyr_thumb::CMD_TIME | PLYR_CMD_WAIT, 500);
      send_cell(cav, 1);
      wait_event(0);
      tcmd(plyr_thumb::CMD_TIME | PLYR_CMD_WAIT, 0);
      isorig::segments.clear();
    });
    run_case("CorruptJpeg", [&] {
      send_cell(u"D:\\DCIM\\CORR0001.JPG", 1);
      wait_event(0);
    });
    run_case("FailPictureFails", [&] {
      const std::u16string f = u"D:\\DCIM\\FAIL0001.JPG";
      tcmd(0xC0000218, reinterpret_cast<uintptr_t>(f.c_str()));
      isorig::put_file(f, std::vector<uint8_t>(100, 0x55));
      send_cell(u"D:\\DCIM\\NONE0001.JPG", 1);
      wait_event(1);
    });
    run_case("DecodeNeverEnds", [&] {
      board.dsp.decoder().stall_screens = true;
      send_cell(u"D:\\DCIM\\GOOD0001.JPG", 1);
      wait_event(0);
      board.dsp.decoder().stall_screens = false;
    });
    run_case("FreeMemoryBelowReservations", [&] {
      tcmd(plyr_thumb::CMD_CLOSE | PLYR_CMD_WAIT);
      uint32_t addr = 0, blk = 0;
      ASSERT_EQ(iav_get_align_mem(&addr, &blk, iav_get_mem_free_size() - 0x100000), 0);
      send_cell(u"D:\\DCIM\\GOOD0001.JPG", 1);
      wait_event(0);
      iav_free_align_mem(blk);
    });
    run_case("CardPulled", [&] {
      send_cell(u"D:\\DCIM\\GOOD0001.JPG", 2);
      board.sd.eject(0);
      dly_tsk(500);
      send_cell(u"D:\\DCIM\\GOOD0001.JPG", 2);
      wait_event(0);
    });
    tcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  EXPECT_EQ(held, -1);
  EXPECT_NE(board.log_tap().find("PLYR_STMGR: Resource not available!"), std::string::npos);
  const std::map<std::string, std::vector<uint32_t>> want = {
      {"Cavlc", {0x40040006}},
      {"PageOver25", {0x40040007}},
      {"Over64Segments", {0x40040007}},
      {"FailPictureFails", {0x40040007, 0x40040007}},
      {"DecodeNeverEnds", {0x40040007}},
      {"FreeMemoryBelowReservations", {0x40040007}},
      // The cell fails, then the fail picture (still named) fails on the pulled card too.
      {"CardPulled", {0x40040007, 0x40040007}},
  };
  const std::map<std::string, const char*> lines = {
      {"PageOver25", "plyr_thumb_open(): page of 26 cells, a page holds 25"},
      {"Over64Segments", "plyr_thumb_demux_handler: 65 segments, the list holds 64"},
      {"DecodeNeverEnds", "PLYR_THUMB: Cannot wait thumb decode..."},
      {"FreeMemoryBelowReservations", "plyr_thumb_open(): no memory for the bits buffer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (want.count(k.name)) {
      EXPECT_EQ(k.events, want.at(k.name)) << k.said;
    }
    if (lines.count(k.name)) {
      EXPECT_NE(k.said.find(lines.at(k.name)), std::string::npos) << k.said;
    }
    // A corrupt picture's cell is drawn as the DSP manages; either way one event ends the page.
    if (std::string(k.name) == "CorruptJpeg") {
      EXPECT_EQ(k.events.size(), 1u) << k.said;
    }
  }
  ASSERT_FALSE(cases.empty());
  EXPECT_EQ(count_of(cases[4].said, "plyr_thumb_open: detcet OPEN_FAIL"), 1u)
      << "the failing fail picture is not tried again";
  ASSERT_EQ(cell.size(), 1u);
  Region r;
  const std::string got = crop(shown, out, cell[0], m.file("cavlc.png"), &r);
  EXPECT_GT(psnr(got, reference(movie, "", r, m.file("cavlc_ref.png"))), 24.0);
}
