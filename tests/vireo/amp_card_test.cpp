// The wrappers on the full image with an SD card made by mkfs.fat and filled by mmd and mcopy:
// AMP_config_dmf making the camera-standard roots and scanning the card, the media-file members
// that change files (protect, delete, copy, move) judged by mdir and mattrib, the drive and card
// wrappers against what mtools reports, and fsck.fat -n clean afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel.h"
#include "mw/async.h"
#include "mw/dmf.h"
#include "mwrig.h"
#include "tools.h"
#include "vireo/amp.h"
#include "vireo/app_edit.h"

namespace {

using mwrig::MiB;

const char* const FOLDER = "DCIM/100MEDIA";
// The tests' expected counts and names rest on this set: three movies numbered 1, 2 and 4, one
// photo at 3, and a thumbnail beside movie 1 only. Adding or renaming an entry changes the walks,
// totals and listings checked below.
const std::vector<std::string> FILES = {"QOVA0001.MP4", "QOVA0001.THM", "QOVA0002.MP4",
                                        "QOVA0003.JPG", "QOVA0004.MP4"};

struct Card : mwrig::CardRig {
  Card() : CardRig(64 * MiB) {
    // The running system is taken down before the host tools write to its image; reboot() then
    // starts one that finds the card already filled.
    rig.reset();
    const std::string vol = mwrig::volume(img);
    // The parent is named before the child because mmd makes them in turn. MTOOLS_SKIP_CHECK=1
    // turns off most of mtools' sanity checks on the volume.
    fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " ::DCIM ::" + FOLDER);
    const std::string host = dir.file("files");
    fstest::must("mkdir -p " + host);
    for (const std::string& f : FILES)
      hosttest::write_file(host + "/" + f, std::vector<uint8_t>(3000, 0x5A));
    fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol + " " + host + "/* ::" + FOLDER + "/");
    reboot();
    EXPECT_TRUE(rig->ready());
  }
  // Runs one mtools program on a path of the card and gives its output alone. Unmounting comes
  // first so the host reads the card's settled state; the exit code is dropped, so a failing tool
  // shows up only as unexpected text.
  std::string tool(const std::string& t, const std::string& d) {
    rig->unmount();
    return hosttest::run("MTOOLS_SKIP_CHECK=1 " + t + " -i " + mwrig::volume(img) + " '::" + d +
                         "'")
        .out;
  }
  // The names in a folder as mdir lists them (folders without their slash).
  std::vector<std::string> names(const std::string& d = FOLDER) {
    const std::string out = tool("mdir -b", d);
    std::vector<std::string> v;
    size_t at = 0;
    // Takes only lines ended by a newline. For example "::/DCIM/100MEDIA/" loses its final slash
    // and is then cut after the last remaining one, giving "100MEDIA". Without the first step the
    // cut would leave an empty name, which is skipped.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = out.substr(at, nl - at);
      if (!line.empty() && line.back() == '/') line.pop_back();  // a folder
      if (const size_t slash = line.rfind('/'); slash != std::string::npos)
        line = line.substr(slash + 1);
      if (!line.empty()) v.push_back(line);
    }
    // Directory order depends on how entries were created, so the names are sorted, and the
    // expected lists must be written in sorted order too.
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The camera-standard roots of every class on the root drive D, the card scanned.
int32_t roots_on_d() {
  AMP_set_root_drive(3);
  // Being static, the configuration stays valid after this function returns, should anything keep
  // its address.
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const int32_t rc = AMP_config_dmf(DMF_ID_DCF, DMF_VR_ALL, &cfg);
  // The result of the rescan is not looked at; the caller gets only the configuration's result.
  AMP_dmf_cmd(DMF_RESCAN_WAIT, 0, reinterpret_cast<uintptr_t>(u"D:"));
  return rc;
}

TEST(AmpCard, FileMembersChangeTheCard) {
  Card c;
  // Each result starts at a value its check would reject, so a call that never ran cannot pass:
  // del_prot starts at 0 because -1 is expected.
  int32_t cfg = -1, prot = -1, del_prot = 0, del = -1, copy = -1, move = -1;
  ASSERT_TRUE(c.rig->on_task([&] {
    cfg = roots_on_d();
    // Protection has to come before the delete of the same file, since the refusal of that delete
    // is what is being tested.
    prot = AMP_dmf_set_file_mode(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4", 1);
    del_prot = AMP_dmf_del_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
    del = AMP_dmf_del_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    // The card starts with 100MEDIA only, so this copy also has to bring 101MEDIA into being; the
    // move after it goes to the same folder.
    copy = AMP_dmf_copy_file(DMF_VR_IMAGE, u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG",
                             u"D:\\DCIM\\101MEDIA\\QOVA0001.JPG");
    move = AMP_dmf_mov_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0004.MP4",
                            u"D:\\DCIM\\101MEDIA\\QOVA0002.MP4");
  }));
  EXPECT_EQ(cfg, 0);
  EXPECT_EQ(prot, 0);
  EXPECT_EQ(del_prot, -1) << "a protected file is kept";
  EXPECT_EQ(del, 0);
  EXPECT_EQ(copy, 0);
  EXPECT_EQ(move, 0);
  EXPECT_EQ(c.names(), (std::vector<std::string>{"QOVA0002.MP4", "QOVA0003.JPG"}))
      << "the deleted object's thumbnail went with it";
  EXPECT_EQ(c.names("DCIM"), (std::vector<std::string>{"100MEDIA", "101MEDIA"}));
  EXPECT_EQ(c.names("DCIM/101MEDIA"), (std::vector<std::string>{"QOVA0001.JPG", "QOVA0002.MP4"}));
  const std::string attrs = c.tool("mattrib", std::string(FOLDER) + "/QOVA0002.MP4");
  // mattrib prints the attribute letters ahead of the "::" path, so the search for R stops there
  // and no letter of the path can satisfy it.
  EXPECT_NE(attrs.substr(0, attrs.find("::")).find('R'), std::string::npos) << attrs;
  c.rig->unmount();
  EXPECT_EQ(mwrig::fsck(c.img), "");
}

// Keeps the low byte of each UTF-16 unit, which is exact for the ASCII paths used here. A null
// pointer gives an empty string.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

TEST(AmpCard, BrowsingFactsAndCompanions) {
  Card c;
  std::vector<std::string> walk;
  std::string last, thm;
  int32_t total = -1, size_rc = -1, thm_there = -2, thm_missing = -2, is_first = -2, is_last = -2;
  uint32_t size = 0;
  ASSERT_TRUE(c.rig->on_task([&] {
    roots_on_d();
    char16_t name[128] = {};
    if (AMP_dmf_get_first_file(DMF_VR_VIDEO, name, 128) >= 0) walk.push_back(narrow(name));
    // The walk ends when the first name comes round again: movies 1, 2 and 4 are stored, then
    // movie 1 matches the front. The limit of 5 ends it if the names never return to the start.
    while (walk.size() < 5 && AMP_dmf_get_next_file(DMF_VR_VIDEO, name, 128) >= 0 &&
           narrow(name) != walk.front())
      walk.push_back(narrow(name));
    AMP_dmf_get_last_file(DMF_VR_VIDEO, name, 128);
    last = narrow(name);
    total = AMP_dmf_get_total_fnum(DMF_VR_VIDEO);
    size_rc = AMP_dmf_get_file_size(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4", &size);
    is_first = AMP_dmf_is_first_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    is_last = AMP_dmf_is_last_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
    char16_t movie1[] = u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4";
    char16_t movie2[] = u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4";
    thm_there = AMP_dmf_check_cor_file(DMF_VR_VIDEO, DCF_COR_THM, movie1, name, 0);
    // The name buffer is shared by the calls, so the found path is copied out before the next
    // query can overwrite it.
    thm = narrow(name);
    thm_missing = AMP_dmf_check_cor_file(DMF_VR_VIDEO, DCF_COR_THM, movie2, name, 0);
  }));
  // Every movie mcopy put in the folder, in number order, and the first one again after the last.
  EXPECT_EQ(walk, (std::vector<std::string>{"D:\\DCIM\\100MEDIA\\QOVA0001.MP4",
                                            "D:\\DCIM\\100MEDIA\\QOVA0002.MP4",
                                            "D:\\DCIM\\100MEDIA\\QOVA0004.MP4"}));
  EXPECT_EQ(last, "D:\\DCIM\\100MEDIA\\QOVA0004.MP4");
  EXPECT_EQ(total, 3);
  EXPECT_EQ(size_rc, 0);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(is_first, 1);
  EXPECT_EQ(is_last, 0);
  EXPECT_EQ(thm_there, 0) << "found";
  EXPECT_EQ(thm, "D:\\DCIM\\100MEDIA\\QOVA0001.THM");
  EXPECT_EQ(thm_missing, -1) << "not found";
}

TEST(AmpCard, DriveAndCardWrappers) {
  Card c;
  int32_t free_kb = -1, fstat_there = -1, fstat_missing = 0, info = -1, info_bad = 0;
  int32_t no_card_free = -1, fw = 0, unknown = 0;
  uint64_t size_kb = 0, no_card_size = 1;
  AMP_CARD_INFO ci{};
  ASSERT_TRUE(c.rig->on_task([&] {
    free_kb = AMP_get_free_space(u"D:\\");
    // The drive is spelled differently on purpose: upper or lower case, with or without the
    // backslash, all must reach the same card.
    size_kb = AMP_card_size(u"d:\\");
    info = AMP_card_info(u"D:", &ci);
    // The same record is passed again with an invalid drive and checked only afterwards, so the
    // refused call must leave the earlier card facts standing.
    info_bad = AMP_card_info(u"?:", &ci);
    no_card_free = AMP_get_free_space(u"E:\\");
    no_card_size = AMP_card_size(u"E:\\");
    fstat_there = AMP_fstat(u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG");
    fstat_missing = AMP_fstat(u"D:\\DCIM\\100MEDIA\\QOVA0009.JPG");
    fw = AMP_fw_version(1, 0);
    unknown = AMP_sys_cmd72(5);
  }));
  // Casting to unsigned turns a negative error into a huge number, which cannot match the free
  // space mdir reports.
  EXPECT_EQ(uint64_t(free_kb), mwrig::mdir_free_bytes(c.img) / 1024);
  // The data area of the 60 MiB partition after the file system's own sectors.
  EXPECT_GT(size_kb, 58u * 1024);
  EXPECT_LE(size_kb, 60u * 1024);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(ci.present & 1, 1);
  EXPECT_EQ(ci.write_protect, 0);
  EXPECT_EQ(info_bad, -1);
  EXPECT_EQ(no_card_free, 0);
  EXPECT_EQ(no_card_size, 0u);
  EXPECT_EQ(fstat_there, 0);
  EXPECT_NE(fstat_missing, 0);
  EXPECT_EQ(fw, -1) << "no flash on this board";
  EXPECT_EQ(unknown, -1);
  c.rig->unmount();
  EXPECT_EQ(mwrig::fsck(c.img), "");
}

// The format job posted through its wrapper runs in the background and ends with its event; the
// card's new volume (where the format laid its partition out) holds nothing and is clean.
TEST(AmpCard, FormatJobEmptiesTheCard) {
  Card c;
  int32_t posted = -1;
  size_t done = 0;
  ASSERT_TRUE(c.rig->on_task([&] {
    // Recording starts before the job is posted, so an event that arrives early is still counted.
    mwrig::record_events();
    posted = AMP_async_cmd06(reinterpret_cast<uintptr_t>(u"D:"), reinterpret_cast<uintptr_t>(u""));
    // Polls at most 200 times with a delay of 50, 10000 in all, and stops at the first nonzero
    // count. The sleep lets the background job run, and done keeps the last count for the check.
    for (int i = 0; i < 200 && !(done = mwrig::count_event(MW_ASYNC_EV_DONE)); ++i) dly_tsk(50);
  }));
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(done, 1u);
  c.rig->unmount();
  const std::string table = fstest::must("sfdisk -d '" + c.img + "'");
  const size_t at = table.find("start=");
  ASSERT_NE(at, std::string::npos) << table;
  // Skips the six characters of "start=", and strtoull passes over the padding blanks. The table
  // counts 512-byte sectors, so a start of 2048 would give byte offset 1048576, the form mtools
  // takes after "@@".
  const uint64_t start = std::strtoull(table.c_str() + at + 6, nullptr, 10) * 512;
  const auto listing = hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + c.img + "@@" +
                                     std::to_string(start) + "' ::/");
  EXPECT_EQ(listing.rc, 0);
  EXPECT_EQ(listing.out, "") << "no folder or file left";
  const std::string part = c.dir.file("part.img");
  // Everything from the partition's start to the end of the 64 MiB image is copied out, so fsck
  // sees a volume beginning at offset 0.
  fstest::extract(c.img, start, 64 * MiB - start, part);
  const fstest::Fsck f = fstest::fsck(part);
  EXPECT_EQ(f.rc, 0) << f.messages;
}

// The editor's orientation through its wrapper, shown by exiftool; the file wrappers change the
// card as mdir and mattrib show, the asynchronous ones each report their end.
TEST(AmpCard, OrientationAndFileWrappers) {
  Card c;
  const std::string d = c.dir.path;
  std::string ppm = "P6\n16 16\n255\n";
  // 16 x 16 pixels of three bytes make 768 bytes; the cast keeps the low byte of i * 7, giving a
  // varied picture.
  for (int i = 0; i < 16 * 16 * 3; ++i) ppm.push_back(static_cast<char>(i * 7));
  hosttest::write_file(d + "/src.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
  // The photo starts with orientation 1, so reading 6 later proves the edit changed it. The #
  // makes exiftool take the value as a number.
  fstest::must("cd " + d + " && cjpeg -outfile G.jpg src.ppm && exiftool -q -Orientation#=1 -o " +
               "P.JPG G.jpg");
  // The rig is down again while the host adds the photo, and the reboot lets the new system find
  // it.
  c.rig.reset();
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(c.img) + " " + d +
               "/P.JPG ::" + FOLDER + "/QOVA0005.JPG");
  c.reboot();
  int32_t orient = -1, not_served = 0, mkdir = -1, ren = -1, attr = -1, info = -1, jobs = -1;
  app_file_facts facts{};
  size_t done = 0;
  ASSERT_TRUE(c.rig->on_task([&] {
    roots_on_d();
    orient = app_edit_set_orientation(u"D:\\DCIM\\100MEDIA\\QOVA0005.JPG", 6);
    not_served = app_edit_merge(4);
    // This folder must exist before the copy and move jobs below, which both write into it.
    mkdir = app_mkdir(u"D:\\WORK");
    ren = app_rename(u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4", u"D:\\DCIM\\100MEDIA\\KEPT.MP4");
    attr = app_set_attrib(u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG", 0x01);
    info = app_file_info(u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG", &facts);
    mwrig::record_events();
    // The results are joined with a bitwise or, so all three jobs are posted and the sum is 0 only
    // if each was accepted. C++ does not fix the order of the three calls, which is why they work
    // on different files.
    jobs = app_async_copy_file(u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4", u"D:\\WORK\\C.MP4") |
           app_async_move_file(u"D:\\DCIM\\100MEDIA\\QOVA0004.MP4", u"D:\\WORK\\M.MP4") |
           app_async_del_file(u"D:\\DCIM\\100MEDIA\\QOVA0001.THM");
    for (int i = 0; i < 200 && (done = mwrig::count_event(MW_ASYNC_EV_DONE)) < 3; ++i) dly_tsk(50);
  }));
  EXPECT_EQ(orient, 0);
  EXPECT_EQ(not_served, -1);
  EXPECT_NE(c.rig->board().log_tap().find("ERROR: do not support this editting !!!"),
            std::string::npos);
  EXPECT_EQ(mkdir, 0);
  EXPECT_EQ(ren, 0);
  EXPECT_EQ(attr, 0);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(facts.size, 3000u);
  // Bit 0x01 is the FAT read-only attribute, the same one mattrib shows as R further down.
  EXPECT_EQ(facts.attr & 0x01, 0x01);
  EXPECT_EQ(jobs, 0);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(c.names("WORK"), (std::vector<std::string>{"C.MP4", "M.MP4"}));
  // Movie 2 appears under its new name, movie 4 has moved away and the thumbnail is deleted, while
  // movie 1 stays because it was only copied.
  EXPECT_EQ(c.names(),
            (std::vector<std::string>{"KEPT.MP4", "QOVA0001.MP4", "QOVA0003.JPG", "QOVA0005.JPG"}));
  const std::string attrs = c.tool("mattrib", std::string(FOLDER) + "/QOVA0003.JPG");
  EXPECT_NE(attrs.substr(0, attrs.find("::")).find('R'), std::string::npos) << attrs;
  const std::string photo = d + "/out.jpg";
  hosttest::write_file(photo, mwrig::mcopy(c.img, std::string(FOLDER) + "/QOVA0005.JPG"));
  // With -n exiftool prints the stored number instead of a description, and -s3 leaves out the tag
  // name, so the output is just the value and a newline.
  EXPECT_EQ(fstest::must("exiftool -s3 -n -Orientation " + photo), "6\n");
  c.rig->unmount();
  EXPECT_EQ(mwrig::fsck(c.img), "");
}

}  // namespace
