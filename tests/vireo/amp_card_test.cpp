// The wrappers on the full image with an SD card made by mkfs.fat and filled by mmd and mcopy:
// AMP_config_dmf making the camera-standard roots and scanning the card, the media-file members
// that change files (protect, delete, copy, move) judged by mdir and mattrib, the drive and card
// wrappers against what mtools reports, and fsck.fat -n clean afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mw/dmf.h"
#include "mwrig.h"
#include "tools.h"
#include "vireo/amp.h"

namespace {

using mwrig::MiB;

const char* const FOLDER = "DCIM/100MEDIA";
const std::vector<std::string> FILES = {"QOVA0001.MP4", "QOVA0001.THM", "QOVA0002.MP4",
                                        "QOVA0003.JPG", "QOVA0004.MP4"};

struct Card : mwrig::CardRig {
  Card() : CardRig(64 * MiB) {
    rig.reset();
    const std::string vol = mwrig::volume(img);
    fstest::must("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " ::DCIM ::" + FOLDER);
    const std::string host = dir.file("files");
    fstest::must("mkdir -p " + host);
    for (const std::string& f : FILES)
      hosttest::write_file(host + "/" + f, std::vector<uint8_t>(3000, 0x5A));
    fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol + " " + host + "/* ::" + FOLDER + "/");
    reboot();
    EXPECT_TRUE(rig->ready());
  }
  std::string tool(const std::string& t, const std::string& d) {
    rig->unmount();
    return hosttest::run("MTOOLS_SKIP_CHECK=1 " + t + " -i " + mwrig::volume(img) + " '::" + d +
                         "'")
        .out;
  }
  // The names in a folder as mdir lists them.
  std::vector<std::string> names(const std::string& d = FOLDER) {
    const std::string out = tool("mdir -b", d);
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = out.substr(at, nl - at);
      if (const size_t slash = line.rfind('/'); slash != std::string::npos)
        line = line.substr(slash + 1);
      if (!line.empty()) v.push_back(line);
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The camera-standard roots of every class on the root drive D, the card scanned.
int32_t roots_on_d() {
  AMP_set_root_drive(3);
  static const DCF_ROOT_CFG cfg = dcf_root_cfg_std(nullptr, nullptr, u"MEDIA", u"QOVA");
  const int32_t rc = AMP_config_dmf(DMF_ID_DCF, DMF_VR_ALL, &cfg);
  AMP_dmf_cmd(DMF_RESCAN_WAIT, 0, reinterpret_cast<uintptr_t>(u"D:"));
  return rc;
}

TEST(AmpCard, FileMembersChangeTheCard) {
  Card c;
  int32_t cfg = -1, prot = -1, del_prot = 0, del = -1, copy = -1, move = -1;
  ASSERT_TRUE(c.rig->on_task([&] {
    cfg = roots_on_d();
    prot = AMP_dmf_set_file_mode(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4", 1);
    del_prot = AMP_dmf_del_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0002.MP4");
    del = AMP_dmf_del_file(DMF_VR_VIDEO, u"D:\\DCIM\\100MEDIA\\QOVA0001.MP4");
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
  EXPECT_EQ(c.names("DCIM/101MEDIA"), (std::vector<std::string>{"QOVA0001.JPG", "QOVA0002.MP4"}));
  const std::string attrs = c.tool("mattrib", std::string(FOLDER) + "/QOVA0002.MP4");
  EXPECT_NE(attrs.substr(0, attrs.find("::")).find('R'), std::string::npos) << attrs;
  c.rig->unmount();
  EXPECT_EQ(mwrig::fsck(c.img), "");
}

TEST(AmpCard, DriveAndCardWrappers) {
  Card c;
  int32_t free_kb = -1, fstat_there = -1, fstat_missing = 0, info = -1, info_bad = 0;
  int32_t no_card_free = -1, fw = 0, unknown = 0;
  uint64_t size_kb = 0, no_card_size = 1;
  AMP_CARD_INFO ci{};
  ASSERT_TRUE(c.rig->on_task([&] {
    free_kb = AMP_get_free_space(u"D:\\");
    size_kb = AMP_card_size(u"d:\\");
    info = AMP_card_info(u"D:", &ci);
    info_bad = AMP_card_info(u"?:", &ci);
    no_card_free = AMP_get_free_space(u"E:\\");
    no_card_size = AMP_card_size(u"E:\\");
    fstat_there = AMP_fstat(u"D:\\DCIM\\100MEDIA\\QOVA0003.JPG");
    fstat_missing = AMP_fstat(u"D:\\DCIM\\100MEDIA\\QOVA0009.JPG");
    fw = AMP_fw_version(1, 0);
    unknown = AMP_sys_cmd72(5);
  }));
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

}  // namespace
