// cfs streams on card images, on the simulated board: a movie-like recording with reservation
// ahead of the data, the reservation rules, refusals, and a card pulled out under a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "card.h"
#include "cfs.h"
#include "ffrig.h"
#include "ffuc.h"
#include "kernel.h"
#include "ktest.h"

namespace {

using namespace fstest;

constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;
constexpr uint32_t PIECE = 64 * KiB;

// The bytes of piece i of a recording: cheap to make again for the comparison.
void fill_piece(std::vector<uint8_t>& buf, uint32_t i) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
  for (size_t k = 0; k < buf.size(); k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&buf[k], &x, 8);
  }
}

int64_t file_size(const char16_t* path) {
  FF_STAT st{};
  return ff_fstat(W(path), &st) == 0 ? int64_t(st.size) : -1;
}

TEST(Cfs, MovieRecordingReservesClustersInLongRuns) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 32, 4096, "-s 64");
  constexpr uint32_t PIECES = 3200;  // 200 MiB
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    const int s = cfs_fopen(u"D:\\MOVIE.MP4", u"w");
    ASSERT_GE(s, 0);
    ASSERT_EQ(cfs_set_alignment(s, MiB), 0);
    std::vector<uint8_t> piece(PIECE);
    for (uint32_t i = 0; i < PIECES; ++i) {
      fill_piece(piece, i);
      ASSERT_EQ(cfs_fwrite(piece.data(), 1, PIECE, s), PIECE) << i;
      if (i == 0) {
        EXPECT_EQ(cfs_getlen(s), int64_t{MiB}) << "1 MiB reserved by the first piece";
      }
    }
    EXPECT_EQ(cfs_getlen(s), int64_t{PIECES} * PIECE);
    EXPECT_EQ(cfs_ftell(s), int64_t{PIECES} * PIECE);
    EXPECT_EQ(cfs_fclose(s), 0);
    EXPECT_EQ(file_size(u"D:\\MOVIE.MP4"), int64_t{PIECES} * PIECE);
    ASSERT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
  const auto runs = cluster_runs(d, "/MOVIE.MP4");
  uint64_t clusters = 0;
  for (const auto& [a, b] : runs) {
    EXPECT_GE(b - a + 1, 32u) << "every run at least one reservation long";
    clusters += b - a + 1;
  }
  EXPECT_EQ(clusters, uint64_t{PIECES} * PIECE / (32 * KiB));
  EXPECT_LE(runs.size(), 4u) << "a few long runs";
  const auto back = mt_read(d, "/MOVIE.MP4");
  ASSERT_EQ(back.size(), size_t{PIECES} * PIECE);
  std::vector<uint8_t> piece(PIECE);
  for (uint32_t i = 0; i < PIECES; ++i) {
    fill_piece(piece, i);
    ASSERT_EQ(std::memcmp(back.data() + size_t{i} * PIECE, piece.data(), PIECE), 0) << i;
  }
}

TEST(Cfs, ReservationRules) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 256, "-s 64");
  mt_write(d, "/OLD.BIN", pattern(10000, 1));
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    const std::vector<uint8_t> data = pattern(2 * MiB + 100, 2);

    // A first write of 100 bytes reserves one alignment unit; nothing more until it is passed.
    int s = cfs_fopen(u"D:\\A.MP4", u"w");
    ASSERT_GE(s, 0);
    EXPECT_EQ(cfs_set_alignment(s, 48 * KiB), -1) << "not a multiple of 32 KiB";
    ASSERT_EQ(cfs_set_alignment(s, MiB), 0);
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 100, s), 100u);
    EXPECT_EQ(cfs_getlen(s), int64_t{MiB});
    EXPECT_EQ(cfs_fwrite(data.data() + 100, 1, MiB - 100, s), MiB - 100);
    EXPECT_EQ(cfs_getlen(s), int64_t{MiB}) << "filled exactly: no reservation";
    // A shortfall of exactly one unit reserves two.
    EXPECT_EQ(cfs_fwrite(data.data() + MiB, 1, MiB, s), MiB);
    EXPECT_EQ(cfs_getlen(s), int64_t{3} * MiB);
    // Seeks past the end from the end are ambiguous with an alignment.
    EXPECT_EQ(cfs_fseek(s, 4096, FF_SEEK_END), -1);
    EXPECT_EQ(cfs_fseek(s, 2 * MiB + 10, FF_SEEK_SET), 0);
    EXPECT_EQ(cfs_getlen(s), int64_t{3} * MiB);
    EXPECT_EQ(cfs_fseek(s, 2 * MiB, FF_SEEK_CUR), 0) << "reserves for the target";
    EXPECT_EQ(cfs_getlen(s), int64_t{5} * MiB);
    EXPECT_EQ(cfs_ftell(s), int64_t{4} * MiB + 10);
    EXPECT_EQ(cfs_fseek(s, 0, 9), -1);
    EXPECT_EQ(cfs_fclose(s), 0);
    EXPECT_EQ(file_size(u"D:\\A.MP4"), int64_t{5} * MiB);

    // Without an alignment a seek from the end raises the end.
    s = cfs_fopen(u"D:\\B.MP4", u"w");
    ASSERT_GE(s, 0);
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 1000, s), 1000u);
    EXPECT_EQ(cfs_fseek(s, 4096, FF_SEEK_END), 0);
    EXPECT_EQ(cfs_getlen(s), 1000 + 4096);
    EXPECT_EQ(cfs_fclose(s), 0);

    // The first length query leaves the file where the reads put it.
    s = cfs_fopen(u"D:\\OLD.BIN", u"r+");
    ASSERT_GE(s, 0);
    uint8_t buf[100];
    EXPECT_EQ(cfs_fread(buf, 1, 100, s), 100u);
    EXPECT_EQ(cfs_getlen(s), 10000);
    EXPECT_EQ(cfs_ftell(s), 100);
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 50, s), 50u);
    EXPECT_EQ(cfs_fclose(s), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
  auto old = pattern(10000, 1);
  std::memcpy(old.data() + 100, pattern(50, 2).data(), 50);
  EXPECT_EQ(mt_read(d, "/OLD.BIN"), old);
  const auto a = mt_read(d, "/A.MP4");
  ASSERT_EQ(a.size(), 5u * MiB);
  const auto data = pattern(2 * MiB + 100, 2);
  EXPECT_EQ(std::memcmp(a.data(), data.data(), 2 * MiB), 0);
}

TEST(Cfs, OpenRefusals) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 64);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    int open[CFS_STREAMS];
    for (int i = 0; i < CFS_STREAMS; ++i) {
      const std::u16string p = u"D:\\S" + std::u16string(1, char16_t(u'0' + i)) + u".BIN";
      open[i] = cfs_fopen(p.c_str(), u"w");
      EXPECT_EQ(open[i], i);
    }
    EXPECT_EQ(cfs_fopen(u"D:\\S7.BIN", u"w"), -1) << "six streams";
    for (int s : open) EXPECT_EQ(cfs_fclose(s), 0);
    EXPECT_EQ(cfs_fopen(u"D:\\S0.BIN", u"a"), -1) << "a mode it does not serve";
    // The refused open gave its file back: twenty files can be opened.
    std::vector<FF_FILE*> files;
    for (int i = 0; i < 7; ++i) files.push_back(ff_fopen(W(u"D:\\S0.BIN"), W(u"r")));
    for (FF_FILE* f : files) {
      EXPECT_NE(f, nullptr);
      ff_fclose(f);
    }
    // A name the stream cannot keep for its reservations is refused before anything is opened.
    const std::u16string longest = u"D:\\" + std::u16string(60, u'x');
    const std::u16string too_long = longest + u"y";
    EXPECT_EQ(cfs_fopen(too_long.c_str(), u"w"), -1);
    const int s = cfs_fopen(longest.c_str(), u"w");
    EXPECT_EQ(s, 0);
    EXPECT_EQ(cfs_fclose(s), 0);
    EXPECT_EQ(cfs_fclose(s), -1) << "already free";
    EXPECT_EQ(cfs_fclose(6), -1);
    EXPECT_EQ(cfs_fwrite(nullptr, 1, 1, 0), 0u);
    EXPECT_EQ(cfs_getlen(-1), -1);
    EXPECT_EQ(cfs_pre_alloc(0, 100), -1) << "not open";
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(mt(d, "mdir -b ::/").find("S7.BIN"), std::string::npos);
}

TEST(Cfs, APartialReservationGrowsTheEndByWhatWasReserved) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 256, "-s 64");
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    // Take all but 10 clusters without writing data: a file of inserted clusters.
    FF_DEVINFO info{};
    ASSERT_EQ(ff_getdev('D', &info), 0);
    ASSERT_EQ(info.sectors_per_cluster * info.bytes_per_sector, 32 * KiB);
    FF_FILE* f = ff_fopen(W(u"D:\\FILL.BIN"), W(u"w"));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ff_fclose(f), 0);
    const uint32_t take = uint32_t(info.empty_clusters) - 10;
    ASSERT_EQ(ff_cinsert(W(u"D:\\FILL.BIN"), 0, take), int(take));

    const int s = cfs_fopen(u"D:\\LAST.MP4", u"w");
    ASSERT_GE(s, 0);
    ASSERT_EQ(cfs_set_alignment(s, MiB), 0);
    const auto data = pattern(400 * KiB, 3);
    // A unit of 32 clusters cannot be had: the ten that are left are reserved, and the end
    // grows by them only.
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 100 * KiB, s), 100 * KiB);
    EXPECT_EQ(cfs_getlen(s), int64_t{320} * KiB);
    EXPECT_EQ(cfs_fwrite(data.data() + 100 * KiB, 1, 100 * KiB, s), 100 * KiB);
    EXPECT_EQ(cfs_getlen(s), int64_t{320} * KiB);
    // The card is full at the end of the reservation: a short write, and the end follows it.
    EXPECT_EQ(cfs_fwrite(data.data() + 200 * KiB, 1, 200 * KiB, s), 120 * KiB);
    EXPECT_EQ(cfs_getlen(s), int64_t{320} * KiB);
    EXPECT_EQ(cfs_ftell(s), int64_t{320} * KiB);
    EXPECT_EQ(cfs_fclose(s), 0);
    EXPECT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
  const auto back = mt_read(d, "/LAST.MP4");
  const auto data = pattern(400 * KiB, 3);
  ASSERT_EQ(back.size(), 320u * KiB);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

TEST(Cfs, AFailedCloseDuringAReservationBreaksTheStream) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 256, "-s 64");
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    const int s = cfs_fopen(u"D:\\WP.MP4", u"w");
    ASSERT_EQ(s, 0);
    ASSERT_EQ(cfs_set_alignment(s, MiB), 0);
    const auto data = pattern(1000, 4);
    card('D').disk->wp = true;
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 1000, s), 0u);
    CFS_STREAM st{};
    ASSERT_EQ(cfs_get_stream(s, &st), 0);
    EXPECT_EQ(st.file, nullptr);
    EXPECT_EQ(st.broken, 1u);
    card('D').disk->wp = false;
    // Every call refuses; another open does not get the index; the close frees it.
    EXPECT_EQ(cfs_fwrite(data.data(), 1, 1000, s), 0u);
    EXPECT_EQ(cfs_ftell(s), -1);
    EXPECT_EQ(cfs_fseek(s, 0, FF_SEEK_SET), -1);
    EXPECT_EQ(cfs_fopen(u"D:\\OTHER.MP4", u"w"), 1);
    EXPECT_EQ(cfs_fclose(s), -1);
    EXPECT_EQ(cfs_fopen(u"D:\\THIRD.MP4", u"w"), 0);
    EXPECT_EQ(cfs_fclose(0), 0);
    EXPECT_EQ(cfs_fclose(1), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(Cfs, ACardPulledOutUnderAStreamFailsEveryCallAndTheNextCardIsLeftAlone) {
  TempDir dir;
  const std::string d1 = make_card(dir, "d1.img", 16, 256, "-s 64");
  const std::string d2 = make_card(dir, "d2.img", 16, 256, "-s 64");
  const auto r = ktest::run([&] {
    FfSession session({{'D', d1}});
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(cfs_init(), 0);
    const int s = cfs_fopen(u"D:\\REC.MP4", u"w");
    ASSERT_GE(s, 0);
    ASSERT_EQ(cfs_set_alignment(s, MiB), 0);
    std::vector<uint8_t> piece(PIECE);
    for (uint32_t i = 0; i < 24; ++i) {
      fill_piece(piece, i);
      ASSERT_EQ(cfs_fwrite(piece.data(), 1, PIECE, s), PIECE);
    }
    // The card goes; the storage task tells the file layer.
    ImgDisk* disk = card('D').disk;
    disk->eject();
    ff_invalidate_drive_files(3);
    EXPECT_EQ(cfs_fwrite(piece.data(), 1, PIECE, s), 0u);
    EXPECT_EQ(cfs_fseek(s, 0, FF_SEEK_SET), -1);
    EXPECT_EQ(cfs_ftell(s), -5);
    EXPECT_EQ(cfs_eof(s), -5);
    EXPECT_EQ(cfs_fsync(s), -5);
    EXPECT_EQ(cfs_pre_alloc(s, MiB), -1);
    // Another card; a file opened on it does not get the old stream's slot.
    disk->insert(d2);
    FF_FILE* f = ff_fopen(W(u"D:\\NEW.BIN"), W(u"w"));
    ASSERT_NE(f, nullptr);
    const auto fresh = pattern(5000, 5);
    ASSERT_EQ(ff_fwrite(fresh.data(), 1, 5000, f), 5000u);
    const uint32_t writes = disk->writes;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(cfs_fwrite(piece.data(), 1, PIECE, s), 0u);
      EXPECT_EQ(cfs_fseek(s, 100, FF_SEEK_SET), -1);
      EXPECT_EQ(cfs_fsync(s), -5);
    }
    EXPECT_EQ(disk->writes, writes) << "the old stream writes nothing to the new card";
    EXPECT_EQ(cfs_fclose(s), -5);
    EXPECT_EQ(ff_fclose(f), 0);
    EXPECT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d2), "");
  EXPECT_EQ(mt_read(d2, "/NEW.BIN"), pattern(5000, 5));
  EXPECT_EQ(mt(d2, "mdir -b ::/").find("REC"), std::string::npos);
}

}  // namespace
