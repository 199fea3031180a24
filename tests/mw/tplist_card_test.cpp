// Text playlists on a card: the file of a new one-file playlist against the worked example, the
// set of numbered playlists, the check at opening after a file left the card, items and marks
// read back by an independent reader (tplist_read.py), damaged and hand-edited files, a power cut
// in the rewrite, and the module's registry words.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dcf_priv.h"
#include "drv_time.h"
#include "ff.h"
#include "ffuc.h"
#include "mw/dmf.h"
#include "mw/mw_util.h"
#include "mw/tplist.h"
#include "dspboard.h"
#include "mwboard.h"
#include "isorig.h"
#include "mwrig.h"
#include "tools.h"
#include "vireo/amp.h"
#include "vireo/amp_play.h"
#include "apps/pb_plist.h"
#include "apps/thumb.h"
#include "vireo/app_switch.h"
#include "sim/dsp_dec.h"
#include "wstr.h"

namespace {

using mwrig::MiB;
using mwrig::W;

// Commands take their arguments as plain integers, so a pointer is passed as its address. The cast
// also drops const, so the compiler no longer tells an input buffer from one the command writes.
uintptr_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Both arguments default to 0, so a command that needs none can be sent by its word alone.
// Commands with more than two arguments take the address of an array of words in `a`.
int32_t pl(uint32_t cmd, uintptr_t a = 0, uintptr_t b = 0) { return AMP_playlist_cmd(cmd, a, b); }
// Each 16-bit unit is cut to one byte, which keeps the text intact for ASCII paths and titles
// only. The text must end in a zero unit, which is why the buffers passed here start out zeroed.
std::string narrow(const char16_t* s) { return std::string(s, s + wstrlen(s)); }

using isorig::must;

// Recordings of the recorder's muxer, made once for the process: 15 pictures of a size, or 30
// split after 15 into two files (the files in order).
std::vector<std::string> recording(const std::string& size, bool split = false) {
  // Recording is slow, so the results are kept by size and kind: "320x240" for the single file and
  // "320x240s" for the split one. Tests that ask for the same key get the same host files, so they
  // must not change them.
  static std::map<std::string, std::vector<std::string>> made;
  const std::string key = size + (split ? "s" : "");
  if (auto it = made.find(key); it != made.end()) return it->second;
  // This directory is static because the returned paths point into it. The card of the recording
  // is a local and goes when the function returns, so its files are copied out here first.
  static hosttest::TempDir keep;
  isorig::Card card;
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, split ? 30 : 15, size);
  isorig::Movie mv;
  // The source has 30 pictures in the split case, so a limit of 15 makes two files of it. Without
  // a limit the 15 pictures stay in one file.
  if (split) mv.frame_limit = 15;
  // The picture size is parsed out of the same text that names the source video, so "320x240"
  // gives a width of 320 and a height of 240. Text without an 'x' between two numbers would fail
  // here.
  mv.width = static_cast<uint16_t>(std::stoi(size.substr(0, size.find('x'))));
  mv.height = static_cast<uint16_t>(std::stoi(size.substr(size.find('x') + 1)));
  const isorig::Outcome o = isorig::record(card, md, mv, "MOV");
  std::vector<std::string> files;
  for (const std::string& f : o.files) {
    // The key in front of the name keeps recordings of different sizes apart, since each recording
    // is made on a fresh card and may use the same file names.
    const std::string host = keep.file(key + f);
    hosttest::write_file(host, mwrig::mcopy(card.img, "DCIM/" + f));
    files.push_back(host);
  }
  EXPECT_EQ(files.size(), split ? 2u : 1u);
  // The list is stored even when the count check above has failed, so a failed recording is not
  // repeated by each later test.
  return made[key] = files;
}
std::string movie(const std::string& size) {
  const auto v = recording(size);
  // An empty path stands for a failed recording and avoids indexing an empty list. The failure has
  // then already been reported by the count check.
  return v.empty() ? "" : v[0];
}

// The bytes of a UTF-8 text as UTF-16LE (the playlists hold ASCII only).
std::vector<uint8_t> utf16(const std::string& s) {
  // The low byte comes first and the high byte is zero for ASCII. No byte order mark and no
  // closing zero are added, so 222 characters become exactly 444 bytes.
  std::vector<uint8_t> v;
  for (char c : s) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(0);
  }
  return v;
}

// The digits are lower case, and `digits` is a minimum width: hex(79, 8) gives "0000004f", while a
// width of 1 gives "4f" without leading zeros, the form in which the independent reader's sizes
// are compared. A 32-bit value has at most eight digits, so the buffer is enough for the widths
// used here.
std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*x", digits, v);
  return b;
}

// A card holding host files (movies) and byte strings at card paths.
struct PlCard : mwrig::CardRig {
  std::map<std::string, std::vector<uint8_t>> blobs;
  using Files = std::map<std::string, std::vector<uint8_t>>;
  // The card is filled from the host side with mtools while no rig holds the image, then started
  // again. Directories are made before files, because mcopy needs its target directory to exist.
  PlCard(const std::map<std::string, std::string>& movies, const Files& files)
      : CardRig(64 * MiB), blobs(files) {
    // The running rig has to let go of the image first. Otherwise the firmware and mtools would
    // both work on the same FAT, and the firmware's view of it would be out of date.
    rig.reset();
    const std::string vol = mwrig::volume(img);
    for (const char* d : {"DCIM", "DCIM/100MEDIA", "MISC"})
      must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " ::" + d);
    // The map runs from card path to host path, so one recording can be placed on the card under
    // several names.
    for (const auto& [to, from] : movies)
      must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + vol + " '" + from + "' '::" + to + "'");
    int n = 0;
    // Directories beyond the standard three, such as MISC/FULL, are derived from the file paths.
    // The option -D s makes mmd skip a directory that is already there, so several files may share
    // one.
    for (const auto& [to, bytes] : files)
      if (const std::string d = to.substr(0, to.rfind('/')); d != "MISC")
        must("MTOOLS_SKIP_CHECK=1 mmd -D s -i " + vol + " ::" + d);
    for (const auto& [to, bytes] : files) {
      // The bytes go through a numbered host file, because mcopy copies from files. The number
      // keeps the names apart even when two card files have the same base name.
      const std::string host = dir.file("b" + std::to_string(n++));
      hosttest::write_file(host, bytes);
      must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + vol + " '" + host + "' '::" + to + "'");
    }
    reboot();
    EXPECT_TRUE(rig->ready());
  }
  // The work runs on a task of the rig, and the caller waits for the answer in ASSERT_TRUE.
  // Results therefore leave the lambda through captured variables, which are compared afterwards.
  bool run(std::function<void()> work) { return rig->on_task(std::move(work)); }
  std::vector<uint8_t> file(const std::string& path) {
    // mcopy reads the image directly, past the firmware, so the volume is unmounted before it is
    // read. A test that wants to go on using the card after this calls reboot() first.
    rig->unmount();
    return mwrig::mcopy(img, path);
  }
  // The independent reader's account of a playlist on the card.
  std::string read(const std::string& path) {
    // The same host file is overwritten by each call. The reader is a separate Python program, so
    // a mistake shared by the module's own writer and reader still shows in its account.
    const std::string host = dir.file("read.pls");
    hosttest::write_file(host, file(path));
    return hosttest::run("python3 '" TPLIST_READER "' '" + host + "'").out;
  }
};

uint64_t host_size(const std::string& path) { return hosttest::read_file(path).size(); }

// The board's clock on 4 May 2013, the DCF root on D:, the playlist module configured as the car
// recorder configures it, and the folder scanned.
void setup() {
  // The drive must be set and the DCF root created and scanned before playlists are touched, since
  // they refer to movies by their DCF paths. The steps are repeated after each reboot, because
  // none of this state is on the card.
  const int32_t drive = 3;
  mw_set_root_drive(&drive);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const DMF_ROOT_REQ req{u'D', DMF_VR_ALL, DMF_ID_DCF, &cfg};
  int32_t first = -1;
  AMP_dmf_cmd(DMF_CREATE_ROOT, U(&req), U(&first));
  dmf_config_map(DMF_VR_ALL, DMF_ID_DCF);
  AMP_dmf_cmd(DMF_RESCAN, 0, U(u"D:"));
  // The rescan goes on in the background, so the rest waits until it is idle. Otherwise a playlist
  // could be opened before its movies are known.
  dcf_wait_idle();
  // The year is written in full and the month counts from zero, unlike the C library's tm, which
  // counts years from 1900. Month 4 is therefore May, and new playlists get the title 2013-05-04
  // that the expected texts hold.
  time_tm tm{};
  tm.tm_year = 2013;
  tm.tm_mon = 4;
  tm.tm_mday = 4;
  tm.tm_hour = 12;
  time_set(&tm);
  // Folder, prefix, extension and number width together give names such as MISC\pList0001.pls. The
  // scan that follows builds the numbered set from the files matching them, so it has to come
  // after the configuration.
  AMP_config_plist(0, U(u"MISC"), U(u"pList"), U(u"pls"), 4);
  pl(MW_PLIST_SCAN);
}

// The playlist text of the worked example's form: the information line of a playlist created on
// 4 May 2013 and one play item and one mark item per movie (one part each unless `parts` says).
struct Item {
  std::string path;  // without the drive
  // There is one size for each part of the movie, in order. A movie that the recorder split into
  // two files is one item with two sizes.
  std::vector<uint32_t> sizes;
  // Mark times on the movie's time line, in ascending order. An empty list still produces a mark
  // line, with a count of 0000.
  std::vector<uint32_t> marks;
  uint32_t first_end = 0xFFFFFFFF;  // 0 for a file that is not a movie
};
std::string playlist_text(const std::vector<Item>& items, uint32_t w, uint32_t h,
                          const std::string& rate = "0000000000003e40") {
  const std::string title = "#2013-05-04|";
  // The information line has 76 digits and 10 bars after the title, which makes 86 characters,
  // then the line end. With the 12-character title that is 100 characters, so the first item
  // starts at byte 200, or 000000c8. Offsets in the file count bytes, hence the doubling.
  uint32_t at = 2 * (static_cast<uint32_t>(title.size()) + 86 + 2);
  std::string pis, mks;
  uint32_t marks = 0;
  for (const Item& it : items) {
    std::string body = "|01|" + it.path + "|" + hex(static_cast<uint32_t>(it.sizes.size()), 4) + "|";
    uint32_t run = 0;
    for (size_t k = 0; k < it.sizes.size(); ++k) {
      // The first part covers 0 to `first_end`. Later parts count down from the top of the 32-bit
      // range: the second starts at ffffffff and ends at fffffffe, and a third would start at
      // fffffffe and end at fffffffd. The end is always one below the start for these parts.
      const uint32_t start = k == 0 ? 0 : (run = k == 1 ? 0xFFFFFFFF : run - 1);
      const uint32_t end = k == 0 ? it.first_end : start - 1;
      body += hex(it.sizes[k], 8) + "|" + hex(start, 8) + "|" + hex(end, 8) + "|";
    }
    // A line's length counts its own two 8-digit length fields but not the line end. For a
    // one-part movie with a 26-character path the body has 63 characters, so the length is 79,
    // written as 0000004f before and after the body.
    const uint32_t len = static_cast<uint32_t>(body.size()) + 16;
    pis += hex(len, 8) + body + hex(len, 8) + "\r\n";
    std::string mb = "|" + hex(static_cast<uint32_t>(it.marks.size()), 4) + "|";
    // Each mark takes 17 characters. A line with one mark has a body of 23 characters and so a
    // length of 39, written as 00000027.
    for (uint32_t t : it.marks) mb += "0000|" + hex(t, 8) + "|00|";
    const uint32_t ml = static_cast<uint32_t>(mb.size()) + 16;
    mks += hex(ml, 8) + mb + hex(ml, 8) + "\r\n";
    marks += static_cast<uint32_t>(it.marks.size());
  }
  // A playlist without files has zero offsets and counts and no lines after the information line,
  // so the computed start of the items is not used.
  if (items.empty())
    return title + "00000000|00000000|0000|00000000|00000000|0000|" + hex(w, 8) + "|" + hex(h, 8) +
           "|" + rate + "|0000|\r\n";
  // The mark section starts where the items end, and the file ends where the marks end. For one
  // movie the item line takes 81 characters, so the marks start at 200 + 162 = 362. The mark line
  // takes 41, which gives an end of 362 + 82 = 444, written as 000001bc.
  const uint32_t pi = at, mk = at + 2 * static_cast<uint32_t>(pis.size());
  const uint32_t end = mk + 2 * static_cast<uint32_t>(mks.size());
  return title + hex(pi, 8) + "|" + hex(mk, 8) + "|" + hex(static_cast<uint32_t>(items.size()), 4) +
         "|" + hex(mk, 8) + "|" + hex(end, 8) + "|" + hex(marks, 4) + "|" + hex(w, 8) + "|" +
         hex(h, 8) + "|" + rate + "|0000|\r\n" + pis + mks;
}

// The playlist's text as iconv reads it, with a diff against the expected text on a mismatch.
void expect_text(PlCard& card, const std::string& path, const std::string& want) {
  // The comparison is made in UTF-8 so that a failure prints a readable diff. Both texts keep
  // their carriage returns, so a wrong line end is a difference too, and -a keeps diff from
  // treating the input as binary.
  const std::string host = card.dir.file("got.pls"), txt = card.dir.file("got.txt"),
                    ref = card.dir.file("want.txt");
  hosttest::write_file(host, card.file(path));
  must("iconv -f UTF-16LE -t UTF-8 '" + host + "' > '" + txt + "'");
  hosttest::write_file(ref, std::vector<uint8_t>(want.begin(), want.end()));
  const hosttest::Cmd d = hosttest::run("diff -a '" + ref + "' '" + txt + "'");
  EXPECT_EQ(d.rc, 0) << path << "\n" << d.out;
}

// The same two movies in two spellings: with slashes for mtools, and with backslashes and no drive
// as the playlist stores them. The two forms must name the same files, or the expected texts would
// not match the card.
const std::string M1 = "DCIM/100MEDIA/QOVA0001.MP4", M2 = "DCIM/100MEDIA/QOVA0002.MP4";
const std::string P1 = "DCIM\\100MEDIA\\QOVA0001.MP4", P2 = "DCIM\\100MEDIA\\QOVA0002.MP4";

// A one-file playlist made on 4 May 2013 reads as the worked example: 444 bytes, the play item
// at 200, the mark section at 362. A two-file playlist whose second movie is then deleted with
// mdel is rewritten at its opening with one file less, and equals the one-file playlist.
TEST(TplistCard, NewPlaylistIsTheWorkedExampleAndOpeningDropsADeletedFile) {
  static hosttest::TempDir pics;
  const std::string jpg = pics.file("still.jpg");
  // One frame of a test pattern gives a real JPEG, so the playlist is offered a valid file that is
  // not a movie.
  must("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 -q:v 2 '" + jpg + "'");
  PlCard card({{M1, movie("320x240")}, {M2, movie("320x240")}, {"DCIM/100MEDIA/QOVA0003.JPG", jpg}},
              {});
  const auto size = static_cast<uint32_t>(host_size(movie("320x240")));
  std::string one, two;
  // The answers start at values a command is not expected to give, here -9, so a step that was not
  // reached is told from one that answered 0 or -1. The eight of `rc` start at 0 and rely on the
  // check of the whole run.
  int32_t rc[8] = {}, still_rc = -9;
  char16_t w1[] = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", w2[] = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
  ASSERT_TRUE(card.run([&] {
    setup();
    char16_t p[TPLIST_PATH] = {};
    // Creating fills in the path of the new playlist, and that same buffer then names it for
    // opening and adding. Each playlist is opened before files are added and closed before the
    // next one is created, an order the other tests follow too.
    rc[0] = pl(MW_PLIST_CREATE, U(p));
    one = narrow(p);
    rc[1] = pl(MW_PLIST_OPEN, U(p));
    const uintptr_t add1[] = {U(p), 0, U(w1), 0};
    rc[2] = pl(MW_PLIST_ADD_FILE, U(add1));
    rc[3] = pl(MW_PLIST_CLOSE);
    rc[4] = pl(MW_PLIST_CREATE, U(p));
    two = narrow(p);
    pl(MW_PLIST_OPEN, U(p));
    const uintptr_t a1[] = {U(p), 0, U(w1), 0}, a2[] = {U(p), 0, U(w2), 0};
    rc[5] = pl(MW_PLIST_ADD_FILE, U(a1));
    rc[6] = pl(MW_PLIST_ADD_FILE, U(a2));
    rc[7] = pl(MW_PLIST_CLOSE);
    // A still image as the first file of a new playlist: no mark, no picture format.
    pl(MW_PLIST_CREATE, U(p));
    pl(MW_PLIST_OPEN, U(p));
    static char16_t w3[] = u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG";
    const uintptr_t a3[] = {U(p), 0, U(w3), 0};
    still_rc = pl(MW_PLIST_ADD_FILE, U(a3));
    pl(MW_PLIST_CLOSE);
  }));
  EXPECT_EQ(still_rc, 0);
  // The still image is an item with its size, an end of 0 and an empty mark line. The playlist's
  // width, height and rate stay zero, because no movie has set them.
  expect_text(card, "MISC/pList0003.pls",
              playlist_text({{"DCIM\\100MEDIA\\QOVA0003.JPG",
                              {static_cast<uint32_t>(host_size(jpg))}, {}, 0}},
                            0, 0, "0000000000000000"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rc[i], 0) << i;
  EXPECT_EQ(one, "D:\\MISC\\pList0001.pls");
  EXPECT_EQ(two, "D:\\MISC\\pList0002.pls");
  const std::string golden = playlist_text({{P1, {size}, {0}}}, 320, 240);
  // This checks the helper itself before it serves as the reference: 222 characters are 444 bytes.
  // An error in the helper's arithmetic stops the test here instead of showing up as a confusing
  // diff.
  ASSERT_EQ(golden.size(), 222u) << "444 bytes";
  expect_text(card, "MISC/pList0001.pls", golden);
  expect_text(card, "MISC/pList0002.pls", playlist_text({{P1, {size}, {0}}, {P2, {size}, {0}}}, 320, 240));
  EXPECT_EQ(card.read("MISC/pList0001.pls"),
            "title 2013-05-04 files 1 marks 1 size 320x240\nitem " + P1 + " parts " + hex(size, 1) +
                ":0:ffffffff\nmarks 0:0:0\n");

  // The movie is removed from the host side, so the firmware gets no notice of it. The comparisons
  // above have left the volume unmounted, and the reboot makes the firmware read the changed card
  // afresh.
  must("MTOOLS_SKIP_CHECK=1 mdel -i " + mwrig::volume(card.img) + " ::" + M2);
  card.reboot();
  int32_t open_rc = -9, files = -9;
  ASSERT_TRUE(card.run([&] {
    setup();
    open_rc = pl(MW_PLIST_OPEN, U(u"D:\\MISC\\pList0002.pls"));
    // The count is taken while the playlist is open, so it shows what the opening has made of the
    // file in memory. The text comparison below shows that the same result reached the card.
    files = tplist_info()->file_count;
    pl(MW_PLIST_CLOSE);
  }));
  EXPECT_EQ(open_rc, 0);
  EXPECT_EQ(files, 1);
  // Equality with the one-file text means that offsets, counts and sections were all computed
  // anew: the file went from 688 bytes for two movies to 444 for one.
  expect_text(card, "MISC/pList0002.pls", golden);
  EXPECT_EQ(mwrig::fsck(card.img), "");
}


// An empty playlist's file: the information line alone.
PlCard::Files::value_type empty_playlist(const std::string& at) {
  // All fields are zero here, including the rate, so the file is the 100-character information
  // line and takes 200 bytes.
  const std::string t = playlist_text({}, 0, 0, "0000000000000000");
  return {at, utf16(t)};
}

// Playlists 1, 2 and 5 make the next one 6; next and previous wrap; removing the current last
// playlist makes the one before it current. A folder holding number 999 posts the full event at
// the scan and again at a refused creation. The registry keeps the text playlist against a second
// install, and a word the table leaves out answers -1.
TEST(TplistCard, SetOfNumberedPlaylists) {
  PlCard card({}, {empty_playlist("MISC/pList0001.pls"), empty_playlist("MISC/pList0002.pls"),
                   empty_playlist("MISC/pList0005.pls"), {"MISC/pList0003.pls", {}},
                   empty_playlist("MISC/FULL/pList0999.pls")});
  std::map<std::string, std::string> names;
  std::map<std::string, int32_t> rcs;
  size_t full_scan = 0, full_create = 0;
  ASSERT_TRUE(card.run([&] {
    setup();
    // The buffer is cleared for each query, so a command that fails without writing leaves an
    // empty name instead of the one before.
    auto name = [&](const char* key, uint32_t cmd) {
      char16_t p[TPLIST_PATH] = {};
      rcs[key] = pl(cmd, U(p));
      names[key] = narrow(p);
    };
    // The scan answers with the index of the current playlist, not with a count. Playlists 1, 2
    // and 5 have the indices 0, 1 and 2, so it gives 2.
    rcs["scan"] = pl(MW_PLIST_SCAN);
    rcs["amount"] = pl(MW_PLIST_GET_AMOUNT);
    name("cur", MW_PLIST_GET_CUR_NAME);
    // The new number is one above the highest, 5 + 1 = 6. The gaps at 3 and 4 are not filled, and
    // the new playlist becomes the current one.
    name("create", MW_PLIST_CREATE);
    rcs["pos"] = pl(MW_PLIST_GET_POS, U(u"D:\\MISC\\pList0006.pls"));
    // Next and previous also move the current playlist, so their order matters: next wraps from 6
    // to 1, and previous wraps back to 6. That leaves the last playlist current, which the removal
    // below depends on.
    name("next_after_last", MW_PLIST_GET_NEXT);
    name("prev_before_first", MW_PLIST_GET_PREV);
    rcs["remove_last"] = pl(MW_PLIST_REMOVE, U(u"D:\\MISC\\pList0006.pls"));
    name("after_remove", MW_PLIST_GET_CUR_NAME);
    rcs["amount_after"] = pl(MW_PLIST_GET_AMOUNT);
    uintptr_t title_rec[] = {U(u"D:\\MISC\\pList0002.pls"), 0};
    char16_t title[32] = {};
    title_rec[1] = U(title);
    // The title is kept to its first 20 characters, as the expected name "A title of 25 charac"
    // shows. The rest is cut off and the command still answers 0.
    rcs["retitle"] = pl(MW_PLIST_SET_TITLE, U(u"D:\\MISC\\pList0002.pls"),
                        U(u"A title of 25 characters"));
    rcs["title"] = pl(MW_PLIST_GET_TITLE, U(title_rec));
    names["title"] = narrow(title);
    char16_t copy[TPLIST_PATH] = {};
    // With number 6 removed, 5 is the highest again, so the copy takes number 6 and brings the
    // amount from 3 to 4.
    rcs["copy"] = pl(MW_PLIST_COPY, U(u"D:\\MISC\\pList0002.pls"), U(copy));
    names["copy"] = narrow(copy);
    rcs["amount_copy"] = pl(MW_PLIST_GET_AMOUNT);
    // The values start at 9 so that an answer that was not written shows. After setting and then
    // clearing the attribute, the two readings give the text "10".
    uint32_t ro[3] = {9, 9, 9};
    pl(MW_PLIST_SET_READONLY, U(copy), 1);
    pl(MW_PLIST_GET_READONLY, U(copy), U(&ro[0]));
    pl(MW_PLIST_SET_READONLY, U(copy), 0);
    rcs["readonly"] = pl(MW_PLIST_GET_READONLY, U(copy), U(&ro[1]));
    names["readonly"] = std::to_string(ro[0]) + std::to_string(ro[1]);
    // The date is that of the copy, which is written during this run. It therefore comes from the
    // clock set in setup() and not from the host's time.
    uint32_t date[6] = {};
    rcs["date"] = pl(MW_PLIST_GET_DATE, U(copy), U(date));
    names["date"] = std::to_string(date[0]) + "-" + std::to_string(date[1]) + "-" + std::to_string(date[2]);
    // The registry.
    static const MW_MODULE_DESC other{[] { return 0; }, nullptr, nullptr, nullptr, nullptr,
                                      [](uint32_t, uintptr_t, uintptr_t) { return 5; }, nullptr};
    // The other module would answer 5 to any command. The amount read below is 4, so the refused
    // install has left the commands with the text playlist.
    rcs["second_install"] = pl(MW_PLIST_INSTALL, U(&other));
    rcs["word_2f"] = pl(0xBD00002F);
    rcs["amount_kept"] = pl(MW_PLIST_GET_AMOUNT);
    // The disc-style configuration passes no prefix: refused, the folder kept.
    rcs["config_null"] = AMP_config_plist(1, 0, 0, 0, 4);
    char16_t folder[32] = {}, prefix[9] = {}, ext[4] = {};
    uint32_t width = 0;
    const uintptr_t cfg[] = {U(folder), U(prefix), U(ext), U(&width)};
    rcs["get_config"] = pl(MW_PLIST_GET_CONFIG, U(cfg));
    names["config"] = narrow(folder) + " " + narrow(prefix) + " " + narrow(ext) + " " + std::to_string(width);
    // The full folder.
    mwrig::record_events();
    AMP_config_plist(0, U(u"MISC\\FULL"), U(u"pList"), U(u"pls"), 4);
    pl(MW_PLIST_SCAN);
    full_scan = mwrig::count_event(TPLIST_EV_FULL);
    name("create_full", MW_PLIST_CREATE);
    full_create = mwrig::count_event(TPLIST_EV_FULL);
    // Only the configured folder is cleared. The playlists without files in MISC stay, which the
    // listing at the end confirms: it finds pList0006 but not pList0999.
    rcs["remove_empty"] = pl(MW_PLIST_REMOVE_EMPTY);
    rcs["amount_empty"] = pl(MW_PLIST_GET_AMOUNT);
  }));
  EXPECT_EQ(rcs["scan"], 2) << "the highest of three current";
  EXPECT_EQ(rcs["amount"], 3) << "a file of 0 bytes is no playlist";
  EXPECT_EQ(names["cur"], "D:\\MISC\\pList0005.pls");
  EXPECT_EQ(rcs["create"], 0);
  EXPECT_EQ(names["create"], "D:\\MISC\\pList0006.pls");
  EXPECT_EQ(rcs["pos"], 3);
  EXPECT_EQ(names["next_after_last"], "D:\\MISC\\pList0001.pls");
  EXPECT_EQ(names["prev_before_first"], "D:\\MISC\\pList0006.pls");
  EXPECT_EQ(rcs["remove_last"], 0);
  EXPECT_EQ(names["after_remove"], "D:\\MISC\\pList0005.pls");
  EXPECT_EQ(rcs["amount_after"], 3);
  EXPECT_EQ(rcs["retitle"], 0);
  EXPECT_EQ(rcs["title"], 0);
  EXPECT_EQ(names["title"], "A title of 25 charac");
  EXPECT_EQ(rcs["copy"], 0);
  EXPECT_EQ(names["copy"], "D:\\MISC\\pList0006.pls");
  EXPECT_EQ(rcs["amount_copy"], 4);
  EXPECT_EQ(rcs["readonly"], 0);
  EXPECT_EQ(names["readonly"], "10");
  EXPECT_EQ(rcs["date"], 0);
  EXPECT_EQ(names["date"], "2013-5-4") << "the board's clock when it was written";
  EXPECT_EQ(rcs["remove_empty"], 0);
  EXPECT_EQ(rcs["amount_empty"], 0) << "the empty playlist 999 went";
  EXPECT_EQ(rcs["second_install"], -1);
  EXPECT_EQ(rcs["word_2f"], -1);
  EXPECT_EQ(rcs["amount_kept"], 4) << "the text playlist still answers";
  EXPECT_EQ(rcs["config_null"], -1);
  EXPECT_EQ(rcs["get_config"], 0);
  EXPECT_EQ(names["config"], "MISC pList pls 4");
  EXPECT_EQ(full_scan, 1u);
  EXPECT_EQ(rcs["create_full"], -1);
  EXPECT_EQ(full_create, 2u);
  // The retitled empty playlist: the new title and nothing after its information line.
  const std::string retitled = "#A title of 25 charac|" + playlist_text({}, 0, 0, "0000000000000000").substr(12);
  expect_text(card, "MISC/pList0002.pls", retitled);
  // The text comparison just above has unmounted the volume, so the listing sees the final state.
  // It descends into subfolders and so covers MISC/FULL too.
  const auto listing = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + mwrig::volume(card.img) + " ::MISC").out;
  EXPECT_NE(listing.find("pList0006"), std::string::npos) << "the copy\n" << listing;
  EXPECT_EQ(listing.find("pList0999"), std::string::npos) << listing;
  expect_text(card, "MISC/pList0006.pls", retitled);
}

// The recorder's movies in a playlist, changed step by step; after each step the independent
// reader's account of the file. A movie of another picture size is refused.
TEST(TplistCard, ItemsAndMarksReadBackIndependently) {
  const auto split = recording("320x240", true);
  ASSERT_EQ(split.size(), 2u);
  // The second file of the split movie is placed under its own name, QO010002.MP4, but is not
  // added by any step. Its item must pick it up as a second part by itself.
  PlCard card({{M1, movie("320x240")},
               {M2, split[0]},
               {"DCIM/100MEDIA/QO010002.MP4", split[1]},
               {"DCIM/100MEDIA/QOVA0003.MP4", movie("640x480")}},
              {});
  const std::string s1 = hex(static_cast<uint32_t>(host_size(movie("320x240"))), 1);
  const std::string a = hex(static_cast<uint32_t>(host_size(split[0])), 1);
  const std::string b = hex(static_cast<uint32_t>(host_size(split[1])), 1);
  const std::string head = "title 2013-05-04 files ";
  const std::string it1 = "item " + P1 + " parts " + s1 + ":0:ffffffff\n";
  // Sizes are printed without leading zeros, then the start and end of each part. The second part
  // begins at ffffffff and ends one below it.
  const std::string it2 = "item " + P2 + " parts " + a + ":0:ffffffff " + b + ":ffffffff:fffffffe\n";
  struct Step {
    const char* name;
    std::function<int32_t()> op;
    int32_t rc;
    std::string after;  // the reader's account; empty: not read
  };
  const char16_t* plp = u"D:\\MISC\\pList0001.pls";
  static char16_t w1[] = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
  static char16_t w2[] = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
  static char16_t w3[] = u"D:\\DCIM\\100MEDIA\\QOVA0003.MP4";
  // The record holds the playlist path, a zero, the file and another zero. The array lives only
  // for the duration of the call.
  auto add = [plp](char16_t* f) {
    const uintptr_t r[] = {U(plp), 0, U(f), 0};
    return pl(MW_PLIST_ADD_FILE, U(r));
  };
  // The index `m` runs through the marks of the whole playlist, and the mark it names must belong
  // to the file `f`. With two movies of one mark each, index 1 is the second movie's, so pairing
  // it with the first movie is refused.
  auto mark = [](char16_t* f, uint32_t m, uint32_t t) {
    const uint32_t time[] = {0, t};
    const uintptr_t r[] = {U(f), m, U(time)};
    return pl(MW_PLIST_SET_MARK, U(r));
  };
  std::vector<std::string> marks_seen;
  std::vector<uint32_t> vpts;
  // The index starts at 99 so that an unwritten one shows. The drive prefix of three characters is
  // dropped, and an answer reads like "0 1 DCIM\100MEDIA\QOVA0002.MP4": result, mark index, file.
  auto query = [&](uint32_t cmd) {
    char16_t out[TPLIST_PATH] = {};
    uint32_t idx = 99;
    const uintptr_t r[] = {U(out), 0, U(&idx)};
    const int32_t rc = pl(cmd, U(r));
    const std::string o = narrow(out);
    marks_seen.push_back(std::to_string(rc) + " " + std::to_string(idx) + " " + (o.size() > 3 ? o.substr(3) : o));
    return rc;
  };
  // The steps form a chain in which each one works on the file the steps before it have left, so
  // they can't be reordered or left out singly. Refused steps have an empty account, and the next
  // account that is read shows that they changed nothing.
  const std::vector<Step> steps = {
      // The other size is refused while the playlist stays open after the first two.
      {"AddTwoOtherSizeRefused", [&] { return (add(w1) | add(w2)) == 0 && add(w3) == -1 ? 0 : -1; },
       0, head + "2 marks 2 size 320x240\n" + it1 + "marks 0:0:0\n" + it2 + "marks 0:0:0\n"},
      {"MarkOnTheSplitMovie", [&] { return mark(w2, 1, 0x1000); }, 0,
       head + "2 marks 3 size 320x240\n" + it1 + "marks 0:0:0\n" + it2 + "marks 0:0:0 0:1000:0\n"},
      {"MarkAtAnExistingTime", [&] { return mark(w2, 2, 0x1000); }, -1, ""},
      {"MarkOfAnotherFile", [&] { return mark(w1, 1, 0x2000); }, -1, ""},
      {"ShiftFirstBack", [&] { return pl(MW_PLIST_SHIFT_BACKWARD, 0, 0); }, 0,
       head + "2 marks 3 size 320x240\n" + it2 + "marks 0:0:0 0:1000:0\n" + it1 + "marks 0:0:0\n"},
      {"ShiftLastBackRefused", [&] { return pl(MW_PLIST_SHIFT_BACKWARD, 0, 1); }, -1, ""},
      {"MoveBack", [&] { const uintptr_t r[] = {0, 1, 0}; return pl(MW_PLIST_MOVE_FILE, U(r)); }, 0,
       head + "2 marks 3 size 320x240\n" + it1 + "marks 0:0:0\n" + it2 + "marks 0:0:0 0:1000:0\n"},
      {"WalkMarks", [&] {
         int32_t rc = 0;
         // The playlist has three marks: 0 in the first movie, 1 and 2 in the second. The third
         // step forward wraps from 2 to 0, the step back wraps from 0 to 2, and the jump to the
         // last mark gives 2 again.
         for (uint32_t w : {MW_PLIST_GET_FIRST_MARK, MW_PLIST_GET_NEXT_MARK, MW_PLIST_GET_NEXT_MARK,
                            MW_PLIST_GET_NEXT_MARK, MW_PLIST_GET_PREV_MARK, MW_PLIST_GET_LAST_MARK})
           rc |= query(w);
         return rc;
       }, 0, ""},
      {"TimeLine", [&] {
         static char16_t seg[] = u"D:\\DCIM\\100MEDIA\\QO010002.MP4";
         int32_t rc = 0;
         // The same offset of 5 is asked for in both parts of the split movie. The results show
         // whether each part's own start is taken into account.
         for (char16_t* f : {w2, seg}) {
           uint32_t out = 0;
           const uintptr_t r[] = {U(f), 5, 0, U(&out), 0};
           rc |= pl(MW_PLIST_GET_MARK_VPTS, U(r));
           vpts.push_back(out);
         }
         return rc;
       }, 0, ""},
      {"FirstAndLastFile", [&] {
         // The lower-case path, drive letter included, must match the stored upper-case one, since
         // FAT names don't depend on case.
         char16_t lower[] = u"d:\\dcim\\100media\\qova0001.mp4";
         const int32_t first = pl(MW_PLIST_IS_FIRST_FILE, U(lower));
         const int32_t last = pl(MW_PLIST_IS_LAST_FILE, U(w2));
         // Three answers are packed into one number, one decimal place each: the first movie is
         // first, 10, the second is last, 1, and the first is not last, 0, which gives 11. A wrong
         // yes from the last question would give 111.
         return first * 10 + last + pl(MW_PLIST_IS_LAST_FILE, U(w1)) * 100;
       }, 11, ""},
      {"RemoveSplitMovieMark", [&] { return pl(MW_PLIST_REMOVE_MARK, U(plp), 2); }, 0,
       head + "2 marks 2 size 320x240\n" + it1 + "marks 0:0:0\n" + it2 + "marks 0:0:0\n"},
      {"RemoveOnlyMarkOfFirst", [&] { return pl(MW_PLIST_REMOVE_MARK, U(plp), 0); }, 0,
       head + "1 marks 1 size 320x240\n" + it2 + "marks 0:0:0\n"},
      {"RemoveOnlyMarkOfOnly", [&] { return pl(MW_PLIST_REMOVE_MARK, U(plp), 0); }, 0,
       head + "0 marks 0 size 0x0\n"},
  };
  std::vector<int32_t> got;
  std::vector<std::string> texts;
  // Each step runs after a fresh start of the board, so it sees what the previous one stored on
  // the card and nothing left in memory. The playlist is created in the first round alone and then
  // opened by its fixed name.
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(card.run([&] {
      if (i == 0) {
        setup();
        char16_t p[TPLIST_PATH] = {};
        pl(MW_PLIST_CREATE, U(p));
      } else {
        setup();
      }
      pl(MW_PLIST_OPEN, U(plp));
      got.push_back(steps[i].op());
      pl(MW_PLIST_CLOSE);
    }));
    EXPECT_EQ(got[i], steps[i].rc) << steps[i].name;
    if (!steps[i].after.empty()) {
      // The file is read after the closing, when the step's change has been written. Reading it
      // unmounts the volume, and the reboot at the end of the round makes the card usable again.
      EXPECT_EQ(card.read("MISC/pList0001.pls"), steps[i].after) << steps[i].name;
    }
    card.reboot();
  }
  const std::vector<std::string> walk = {
      "0 0 DCIM\\100MEDIA\\QOVA0001.MP4", "0 1 DCIM\\100MEDIA\\QOVA0002.MP4",
      "0 2 DCIM\\100MEDIA\\QOVA0002.MP4", "0 0 DCIM\\100MEDIA\\QOVA0001.MP4",
      "0 2 DCIM\\100MEDIA\\QOVA0002.MP4", "0 2 DCIM\\100MEDIA\\QOVA0002.MP4"};
  EXPECT_EQ(marks_seen, walk);
  // The second part's time line starts at ffffffff: 5 into it wraps to 4.
  EXPECT_EQ(vpts, (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Playlists made from the one-file golden file by a small mutator: each reader answers -1 or a
// bounded result (the output buffers' guard words stay), and no damaged file is changed.
TEST(TplistCard, DamagedPlaylistsReadAsFailures) {
  const auto size = static_cast<uint32_t>(host_size(movie("320x240")));
  const std::string good = playlist_text({{P1, {size}, {0}}}, 320, 240);
  // Each case changes one place of a correct file, so the text searched for must occur in it.
  // `nth` skips that many earlier occurrences, and with 0 the first one is replaced.
  auto replace = [&](const std::string& from, const std::string& to, size_t nth = 0) {
    std::string t = good;
    size_t at = t.find(from);
    for (size_t i = 0; i < nth && at != std::string::npos; ++i) at = t.find(from, at + 1);
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return utf16(t);
  };
  // This path has 149 characters. The helper computes matching lengths and offsets for it, so the
  // path itself is the only thing out of bounds.
  const std::string long_path = "DCIM\\" + std::string(140, 'A') + ".MP4";
  std::string lp = playlist_text({{long_path, {size}, {0}}}, 320, 240);
  // Dropping the last byte leaves 443, half a character at the end. The truncated case keeps 260
  // bytes: the 200 of the information line and 30 characters of the item line.
  std::vector<uint8_t> odd = utf16(good);
  odd.pop_back();
  const std::vector<uint8_t> truncated(odd.begin(), odd.begin() + 260);
  std::string up = good;
  // The first 12 characters, the title and its bar, are left alone. The path is upper case
  // already, so this changes the hexadecimal digits only, and the file still means the same.
  for (size_t i = 12; i < up.size(); ++i)
    if (up[i] >= 'a' && up[i] <= 'f') up[i] = static_cast<char>(up[i] - 'a' + 'A');
  const std::vector<uint8_t> upper = utf16(up);
  // The cases attack one rule each: lengths off by one, counts higher than the entries present,
  // offsets past the end or near the top of 32 bits, where adding to them would wrap, and a title
  // of 21 characters. In the last one the end is 446 in place of 444, in upper case.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {
      {"ItemLength", replace("0000004f|01", "00000050|01")},
      {"ClosingLength", replace("|0000004f\r", "|0000ff4f\r")},
      {"MarkCount", replace("00000027|0001", "00000027|0009")},
      {"EndBeyondFile", replace("000001bc", "0000ffff")},
      {"SectionWild", replace("000000c8", "fffffff0")},
      {"PathOver128", utf16(lp)},
      {"MissingBar", replace("MP4|", "MP4")},
      {"OddByteCount", odd},
      {"NoHash", replace("#2013", "X2013")},
      {"Truncated", truncated},
      {"FileCountHigh", replace("|0001|0000016a", "|ffff|0000016a")},
      {"HandEditedUpperCase", upper},
      {"LongTitle", replace("#2013-05-04", "#" + std::string(21, 'T'))},
      {"UpperCaseEndWrong", replace("000001bc", "000001BE")},
  };
  PlCard::Files files;
  // A case's position in the table gives its file number, so the first is pList0001. The loop
  // below builds the same names from the same index, and the two must stay in step.
  for (size_t i = 0; i < damaged.size(); ++i) {
    char n[40];
    std::snprintf(n, sizeof n, "MISC/pList%04u.pls", static_cast<unsigned>(i + 1));
    files[n] = damaged[i].second;
  }
  // The movie is on the card with the size the playlists state, so an opening has no missing file
  // to drop and no reason to rewrite anything.
  PlCard card({{M1, movie("320x240")}}, files);
  std::vector<std::string> wrong;
  ASSERT_TRUE(card.run([&] {
    setup();
    for (size_t i = 0; i < damaged.size(); ++i) {
      char16_t path[TPLIST_PATH];
      std::u16string p = u"D:\\MISC\\pList";
      char n[16];
      std::snprintf(n, sizeof n, "%04u", static_cast<unsigned>(i + 1));
      for (const char* c = n; *c; ++c) p.push_back(static_cast<char16_t>(*c));
      p += u".pls";
      wstrcpy(path, p.c_str());
      // The guard word sits behind the output buffer, so a result longer than the buffer would
      // change it. It starts anew for each playlist.
      struct Guarded {
        char16_t out[TPLIST_PATH];
        uint32_t guard = 0xA5A5A5A5;
      } g;
      uint32_t idx = 0;
      const uintptr_t first[] = {U(path), U(g.out)};
      const uintptr_t q[] = {U(g.out), 0, U(&idx)};
      const uintptr_t title[] = {U(path), U(g.out)};
      const int32_t open = pl(MW_PLIST_OPEN, U(path));
      // The calls in a braced list run in order, and this order is used: the title overwrites the
      // path in the shared buffer, and the mark queries after it put a path back. They are made
      // even if the opening failed, because they must then still answer within bounds.
      const int32_t rcs[] = {pl(MW_PLIST_GET_FIRST_FILE, U(first)),
                             pl(MW_PLIST_GET_TITLE, U(title)),
                             pl(MW_PLIST_GET_FIRST_MARK, U(q)),
                             pl(MW_PLIST_GET_LAST_MARK, U(q)),
                             pl(MW_PLIST_GET_NEXT_MARK, U(q)),
                             pl(MW_PLIST_GET_PREV_MARK, U(q)),
                             pl(MW_PLIST_SET_CUR_MARK, 0),
                             pl(MW_PLIST_IS_LAST_FILE, U(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4")),
                             pl(MW_PLIST_GET_MARK_AMOUNT)};
      pl(MW_PLIST_CLOSE);
      if (damaged[i].first == "HandEditedUpperCase") {
        // Not damaged: it reads as the file it was edited from.
        if (open != 0 || rcs[0] != 0 || rcs[8] != 1 || narrow(g.out) != "D:\\" + P1)
          wrong.push_back("the hand-edited playlist reads wrong: " + narrow(g.out));
        continue;
      }
      if (g.guard != 0xA5A5A5A5) wrong.push_back(damaged[i].first + ": output overrun");
      // A playlist that was accepted must also be able to give its first file. The case with the
      // wrong mark count is left out of this rule, but not out of the checks on the guard and the
      // answers.
      if (open == 0 && rcs[0] < 0 && damaged[i].first != "MarkCount")
        wrong.push_back(damaged[i].first + ": opened but its first file unread");
      for (int32_t r : rcs)
        if (r < -1 || r > 9) wrong.push_back(damaged[i].first + ": answer " + std::to_string(r));
    }
  }));
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The bytes are compared with those put on the card, which shows that neither the scan nor the
  // opening has repaired or cut a file it could not read.
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(card.file(name), bytes) << name << " changed";
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

// Power fails after each card write of an opening that drops a deleted movie: after every cut the
// playlist reads as the old one or the new one, and the volume is as clean as a cut leaves it.
TEST(TplistPowerCut, CheckAndRewriteAtOpening) {
  const auto size = static_cast<uint32_t>(host_size(movie("320x240")));
  // The playlist names two movies while the card holds the first alone, so its opening has to
  // rewrite it. The old file has 688 bytes and the new one 444, which makes the size in a failure
  // message tell which of them was hit.
  const std::string old_text = playlist_text({{P1, {size}, {0}}, {P2, {size}, {0}}}, 320, 240);
  const std::string new_text = playlist_text({{P1, {size}, {0}}}, 320, 240);
  PlCard made({{M1, movie("320x240")}}, {{"MISC/pList0001.pls", utf16(old_text)}});
  // The volume is closed and the rig released, so the prepared image is complete and no longer in
  // use when the sweep starts from it.
  made.rig->unmount();
  made.rig.reset();
  hosttest::TempDir dir;
  const std::string img = dir.file("cut.img");
  std::unique_ptr<mwrig::Rig> rig;
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  bool lost = false;
  const powercut::Medium medium = mwrig::card_medium(rig, made.img, img, lost);
  int wrong = 0;
  const powercut::Run run{[&] {
                            // The old rig goes before the new one is made, because both use the
                            // same image file.
                            rig.reset();
                            rig = std::make_unique<mwrig::Rig>(spec);
                          },
                          [&] {
                            rig->on_task([] {
                              setup();
                              pl(MW_PLIST_OPEN, U(u"D:\\MISC\\pList0001.pls"));
                            });
                          },
                          [&](int64_t cut) {
                            // The module is set up again after the cut, as at the next start,
                            // before the file is judged. The playlist is not opened, since an
                            // opening would itself drop the missing movie and hide what the cut
                            // had left.
                            rig->on_task([] { setup(); });
                            rig->unmount();
                            rig.reset();
                            const auto got = mwrig::mcopy(img, "MISC/pList0001.pls");
                            const std::string f = mwrig::fsck(img);
                            const std::string left =
                                hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(img) + " ::MISC").out;
                            // The file must equal one of the two texts byte for byte, so a mixture
                            // or a shortened file fails. Damage that an interrupted write may
                            // leave on a FAT volume is allowed, but no other, and no name with an
                            // underscore may remain in MISC.
                            const bool ok = (got == utf16(old_text) || got == utf16(new_text)) &&
                                            mwrig::beyond_unfinished_write(f).empty() &&
                                            left.find("_") == std::string::npos;
                            if (!ok) {
                              ADD_FAILURE() << "cut after write " << cut << ": " << got.size()
                                            << " bytes\n" << f << left;
                              ++wrong;
                            }
                          }};
  mwrig::expect_sweep(medium, run, 400, wrong, 3);
}


// A playlist of three movies plays in the video player as one timeline: its items start one
// after the other, the player jumps to the third mark and stops there paused, and the position
// is found in the third mark with its movie; played on from there, its pictures are shown to
// the end of the last movie, where the playlist's one end of stream is told.
TEST(TplistCard, APlaylistPlaysAsOneTimelineFromItsThirdMark) {
  const std::string M3 = "DCIM/100MEDIA/QOVA0003.MP4";
  PlCard card({{M1, movie("320x240")}, {M2, movie("320x240")}, {M3, movie("320x240")}}, {});
  auto& board = card.rig->board();
  // The arrays are writable and have room for 40 units. The path has 29, which leaves space for
  // its closing zero.
  char16_t w[3][40] = {u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4",
                       u"D:\\DCIM\\100MEDIA\\QOVA0003.MP4"};
  int32_t open_rc = -9, jump_rc = -9, pause_rc = -9, paused = -9, at_ms = -9, mark = -9, mark_end = -9;
  int64_t starts[4] = {};
  int32_t start_rc[4] = {};
  char16_t name[FMT_NAME_UNITS] = {}, name_end[FMT_NAME_UNITS] = {};
  size_t shown = 0, from_third = 0, whole_from = 0;
  int32_t reopen_rc = -9;
  ASSERT_TRUE(card.run([&] {
    setup();
    char16_t p[TPLIST_PATH] = {};
    pl(MW_PLIST_CREATE, U(p));
    pl(MW_PLIST_OPEN, U(p));
    for (auto& f : w) {
      const uintptr_t add[] = {U(p), 0, U(f), 0};
      pl(MW_PLIST_ADD_FILE, U(add));
    }
    pl(MW_PLIST_CLOSE);
    dspboard::load_microcode();
    dspboard::panel_on();
    AMP_config(STM_PLAY, 0);
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | STM_WAIT);
    open_rc = AMP_play_open(p, 3);
    // The index goes in through the first word and the start comes back in the second. The fourth
    // request is one past the end and must be refused, which shows that the timeline has exactly
    // three items.
    for (int n = 0; n < 4; ++n) {
      int64_t rec[2] = {n, 0};
      start_rc[n] = AMP_player_cmd(0xC0000206, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_VIDEO]), U(rec));
      starts[n] = rec[1];
    }
    // Marks are counted from zero here, so 2 is the third. The query by position further down
    // counts from one and answers 3 for the same mark.
    jump_rc = AMP_play_ctrl(0x142, 2);
    pause_rc = AMP_play_ctrl(0x138, 0);
    dly_tsk(300);
    paused = AMP_player_cmd(0xC0000203, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_VIDEO]), 0);
    at_ms = AMP_play_get_state();
    // A negative position would turn into a huge unsigned one and could match the last mark by
    // accident, so it is replaced by 0.
    mark = AMP_play_mark_at_pos(static_cast<uint32_t>(at_ms > 0 ? at_ms : 0), name);
    // The counter is attached while the player is paused, so it sees the pictures from the third
    // mark on and none from before.
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture&) { ++shown; };
    AMP_play_ctrl(0x136, 0x100);
    dly_tsk(2500);
    // The callback refers to a local of this test, so it is taken off as soon as the counting is
    // over.
    board.dsp.decoder().on_display = nullptr;
    // A position far beyond the end belongs to the last mark before it, so the answer is 3 here as
    // well.
    mark_end = AMP_play_mark_at_pos(0xFFFFFF, name_end);
    from_third = shown;
    // From its start the playlist crosses from each movie to the next without an end between.
    whole_from = board.log_tap().size();
    shown = 0;
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture&) { ++shown; };
    AMP_play_ctrl(0x130, 0);
    reopen_rc = AMP_play_open(p, 2);
    dly_tsk(3500);
    board.dsp.decoder().on_display = nullptr;
    AMP_config(STM_PLAY, 0);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(open_rc, 0) << tap;
  EXPECT_EQ(start_rc[0], 0);
  EXPECT_EQ(starts[0], 0);
  EXPECT_GT(starts[1], 0);
  // Three copies of one movie: each item is as long as the first.
  EXPECT_EQ(starts[2], 2 * starts[1]);
  EXPECT_EQ(start_rc[3], -1) << "three items only";
  EXPECT_EQ(jump_rc, 0) << tap;
  EXPECT_EQ(pause_rc, 0);
  EXPECT_EQ(paused, 1);
  // Item starts are in units of 1/90 ms and the player's position is in milliseconds, hence the
  // division. The tolerance allows for a pause that does not fall exactly on the mark.
  EXPECT_NEAR(at_ms, starts[2] / 90, 150) << "paused on the third mark's start";
  EXPECT_EQ(mark, 3);
  EXPECT_EQ(std::u16string(name), std::u16string(w[2]));
  EXPECT_EQ(mark_end, 3);
  // The movie has 15 pictures. More than that would mean that pictures of an earlier movie were
  // shown, and the lower limit allows for a few missed at the jump.
  EXPECT_GE(from_third, 10u) << "the third movie's pictures";
  EXPECT_LE(from_third, 15u) << "the third movie's pictures only";
  // The timeline ends after the three movies.
  EXPECT_NE(tap.find("DMGR: demux eos " + std::to_string(3 * starts[1])), std::string::npos) << tap;
  EXPECT_EQ(reopen_rc, 0) << tap;
  const std::string whole = tap.substr(whole_from);
  // Three movies have two crossings between them and one end. The three have 45 pictures in all,
  // of which at least 40 must be shown.
  EXPECT_EQ(mwboard::count_of(whole, "DMGR: demux cross split files -- "), 2u) << whole;
  EXPECT_EQ(mwboard::count_of(whole, "DMGR: demux eos "), 1u) << whole;
  EXPECT_GE(shown, 40u) << "the pictures of the three movies";
}


// The playlist player on a playlist of three movies: opened on the browser's third chapter mark
// it stands paused on that mark's movie; deleting that mark leaves two, and it stands on the mark
// before; deleting the only mark of another playlist removes that playlist's file from the card.
TEST(TplistCard, ThePlaylistPlayerStartsOnItsMarkAndDeletesMarksAndEmptyPlaylists) {
  const std::string M3 = "DCIM/100MEDIA/QOVA0003.MP4";
  PlCard card({{M1, movie("320x240")}, {M2, movie("320x240")}, {M3, movie("320x240")}}, {});
  auto& board = card.rig->board();
  char16_t w[3][40] = {u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4",
                       u"D:\\DCIM\\100MEDIA\\QOVA0003.MP4"};
  std::string three, one;
  int32_t paused = -9, mark = -9, left = -9, mark_after = -9, left_one = -9, index_after = -9;
  char16_t name[FMT_NAME_UNITS] = {};
  ASSERT_TRUE(card.run([&] {
    setup();
    // `a` gets three movies and so three marks, `b` one movie and one mark. They differ in what a
    // deletion leaves: a shorter playlist, or none at all.
    char16_t a[TPLIST_PATH] = {}, b[TPLIST_PATH] = {};
    pl(MW_PLIST_CREATE, U(a));
    pl(MW_PLIST_OPEN, U(a));
    for (auto& f : w) {
      const uintptr_t add[] = {U(a), 0, U(f), 0};
      pl(MW_PLIST_ADD_FILE, U(add));
    }
    pl(MW_PLIST_CLOSE);
    pl(MW_PLIST_CREATE, U(b));
    pl(MW_PLIST_OPEN, U(b));
    const uintptr_t add[] = {U(b), 0, U(w[0]), 0};
    pl(MW_PLIST_ADD_FILE, U(add));
    pl(MW_PLIST_CLOSE);
    three = narrow(a);
    one = narrow(b);
    dspboard::load_microcode();
    dspboard::panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | STM_WAIT);
    pb_plist_install();
    APP_DESC& app = *app_table[30];
    // The start takes no argument, so the playlist is chosen as the current one beforehand. The
    // mark index is written after the start and before the play call, which takes no index either.
    auto start_on = [&](const char16_t* plist, int32_t index) {
      app.gflags = 0;
      pl(MW_PLIST_SET_CUR, U(plist));
      app.start();
      thumb_tabs[THUMB_TAB_CHAPTER].index = index;
      pb_plist_play(1);
      dly_tsk(300);
    };
    start_on(a, 2);
    paused = AMP_player_cmd(0xC0000203, static_cast<uintptr_t>(mw_impl_ids[AMP_ROW_PLAYER_VIDEO]), 0);
    const int32_t ms = AMP_play_get_state();
    mark = AMP_play_mark_at_pos(static_cast<uint32_t>(ms > 0 ? ms : 0), name);
    // The answer is the number of marks left, 2. The deleted mark had index 2, so the index falls
    // to 1, the second mark, and the position query, which counts from one, gives 2.
    left = pb_plist_delete_mark();
    dly_tsk(300);
    index_after = thumb_tabs[THUMB_TAB_CHAPTER].index;
    const int32_t ms2 = AMP_play_get_state();
    // The path is not needed this time, so no buffer is given for it.
    mark_after = AMP_play_mark_at_pos(static_cast<uint32_t>(ms2 > 0 ? ms2 : 0), nullptr);
    start_on(b, 0);
    left_one = pb_plist_delete_mark();
    AMP_config(STM_PLAY, 0);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(paused, 1) << tap;
  EXPECT_EQ(mark, 3) << tap;
  EXPECT_EQ(std::u16string(name), std::u16string(w[2]));
  EXPECT_EQ(left, 2);
  EXPECT_EQ(index_after, 1);
  EXPECT_EQ(mark_after, 2) << "on the mark before the one deleted";
  EXPECT_EQ(left_one, 0);
  // The listing is read from the image, so the volume is closed first and the removal has reached
  // the card.
  card.rig->unmount();
  const std::string misc =
      hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) + " ::MISC").out;
  // The module's paths use backslashes and a drive, while mdir prints its own form, so only the
  // file name is compared.
  const auto base = [](const std::string& p) { return p.substr(p.rfind('\\') + 1); };
  EXPECT_NE(misc.find(base(three)), std::string::npos) << misc;
  EXPECT_EQ(misc.find(base(one)), std::string::npos) << "the emptied playlist removed\n" << misc;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace
