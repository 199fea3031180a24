// The protection of the listed files on a card: the listed folder protected and unprotected as a
// whole, one row's file toggled, and an empty list leaving the card alone; judged by mattrib.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "apps/file_list.h"
#include "host.h"
#include "mwrig.h"

namespace {

// mattrib's read-only flag of each file of the card's root and AUDIO folder.
std::map<std::string, bool> read_only(const mwrig::CardRig& card) {
  std::map<std::string, bool> r;
  for (const char* dir : {"::/*", "::/AUDIO/*"}) {
    const std::string out =
        hosttest::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + mwrig::volume(card.img) + " '" + dir + "'").out;
    size_t at = 0;
    while (at < out.size()) {
      const size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      const size_t colon = line.find("::/");
      const std::string name = colon == std::string::npos ? "" : line.substr(colon + 3);
      // Files only: folders and their "." and ".." entries carry no extension.
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0 && dot + 1 < name.size() && name[dot - 1] != '.' &&
          name[dot - 1] != '/')
        r[name] = line.substr(0, colon).find('R') != std::string::npos;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return r;
}

void list_of(std::initializer_list<const char16_t*> names) {
  FILE_LIST = {};
  int32_t n = 0;
  for (const char16_t* s : names) {
    for (int i = 0; s[i] && i < 63; ++i) FILE_LIST.names[n][i] = s[i];
    ++n;
  }
  FILE_LIST.count = n;
  file_list_page_calc();
  FILE_LIST.row = FILE_LIST.first_row;
}

TEST(FileProtect, FolderAndRowToggleSeenWithMattrib) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig.reset();
  const std::string v = mwrig::volume(card.img), f = card.dir / "x.bin";
  hosttest::write_file(f, mwrig::random_bytes(1000, 1));
  ASSERT_EQ(hosttest::run("MTOOLS_SKIP_CHECK=1 mmd -i " + v + " ::/AUDIO").rc, 0);
  for (const char* n : {"::/AUDIO/A.MP3", "::/AUDIO/B.MP3", "::/ROOT.TXT"})
    ASSERT_EQ(hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + v + " " + f + " " + n).rc, 0);
  card.reboot();
  int all = 1, none = 0, row = 1;
  ASSERT_TRUE(card.rig->on_task([&] {
    list_of({});
    none = thumb_folder_protect(1);  // nothing listed: no folder, the root stays as it is
    list_of({u"D:\\AUDIO\\A.MP3", u"D:\\AUDIO\\B.MP3"});
    all = thumb_folder_protect(1);
    row = file_list_toggle_protect();  // the first row's file back to writable
  }));
  card.rig->unmount();
  EXPECT_EQ(none, -1);
  EXPECT_EQ(all, 0);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(read_only(card),
            (std::map<std::string, bool>{{"AUDIO/A.MP3", false}, {"AUDIO/B.MP3", true}, {"ROOT.TXT", false}}));
  card.reboot();
  ASSERT_TRUE(card.rig->on_task([&] {
    list_of({u"D:\\AUDIO\\B.MP3"});
    all = thumb_folder_protect(0);
  }));
  card.rig->unmount();
  EXPECT_EQ(all, 0);
  EXPECT_EQ(read_only(card),
            (std::map<std::string, bool>{{"AUDIO/A.MP3", false}, {"AUDIO/B.MP3", false}, {"ROOT.TXT", false}}));
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace
