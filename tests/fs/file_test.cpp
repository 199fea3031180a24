// Open files and file data against mtools and fsck.fat.
#include "card.h"

namespace {

using namespace fstest;

class FsFile : public CardTest {};

TEST_F(FsFile, WrittenFileReadsBackThroughMtools) {
  make(16, 64);
  const auto data = pattern(100000, 1);
  ASSERT_EQ(put("D:\\Long File Name.html", data), 0);
  ASSERT_EQ(put("D:\\readme.txt", pattern(10, 2)), 0);
  EXPECT_EQ(mcopy("/Long File Name.html"), data);
  EXPECT_EQ(get("D:\\LONGFI~1.HTM"), data);
  EXPECT_EQ(mcopy("/readme.txt"), pattern(10, 2));
  const std::string l = mtools("mdir -/ ::");
  EXPECT_NE(l.find("Long File Name.html"), std::string::npos) << l;
  EXPECT_EQ(fsck_messages(), "");
}

}  // namespace
