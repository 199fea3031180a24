// The outside tools run by hosttest::run: a plain command line runs without the shell, and says
// and returns what it says and returns through the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host.h"
#include "judge.h"
#include "verdict_counts.h"

namespace {

hosttest::Cmd through_shell(const std::string& cmd) {
  hosttest::Cmd r{0, {}};
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  const int st = pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(HostRun, SaysAndReturnsWhatTheShellDoes) {
  for (const char* cmd : {
           "printf '%s|' a 'b c' \"d  e\" f''g h'i'\"j\" ''",  // quotes of both kinds, empty words
           "  printf   '%s\\n'   spaced\tout  ",               // blanks around and between words
           "HOSTRUN_A=1 HOSTRUN_B='two words' printenv HOSTRUN_A HOSTRUN_B",  // settings in front
           "HOME=/nowhere printenv HOME",  // a setting replaces the variable
           "printf a=b",                   // '=' after the command's name
           "ls /no/such/folder",           // standard error, a failure
           "sh -c 'exit 3'",
           "no-such-program-anywhere --help",  // not found: the shell says so
           "printf '%s' a | tr a b",           // the shell's own syntax
           "printf x >/dev/null; printf y",
           "printf '%s' \"$HOME\"",
           "printf '%s' *.no-such-files",
           "ls /no/such/folder 2>&1",  // redirections at the end
           "ls /no/such/folder 2>/dev/null",
           "ls /no/such/folder >/dev/null",
           "printf x >/dev/null",
           "ls / /no/such/folder >/dev/null 2>&1",
           "no-such-program-anywhere 2>/dev/null",
       }) {
    SCOPED_TRACE(cmd);
    const hosttest::Cmd shell = through_shell(cmd), direct = hosttest::run(cmd);
    EXPECT_EQ(direct.rc, shell.rc);
    EXPECT_EQ(direct.out, shell.out);
  }
}

// The shell adds its own line about the signal ("Killed"); the status is the same.
TEST(HostRun, AProgramEndedByASignalReturns128AndTheSignal) {
  EXPECT_EQ(hosttest::run("sh -c 'kill -9 $$'").rc, 128 + 9);
  EXPECT_EQ(through_shell("sh -c 'kill -9 $$'").rc, 128 + 9);
}

TEST(HostRun, LongOutputComesWhole) {
  const hosttest::Cmd r = hosttest::run("head -c 1000000 /dev/zero");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::string(1000000, '\0'));
}

// A file of data at 0 and at 1 MiB + 100, holes between and after, and a block of written zeros.
std::string sparse_file(const hosttest::TempDir& dir, const std::string& name, char mark) {
  const std::string f = dir / name;
  const int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, 8 << 20), 0);
  const std::string head(5000, mark), zeros(8192, '\0');
  EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), 2 << 20), ssize_t(zeros.size()));
  EXPECT_EQ(pwrite(fd, "tail", 4, (1 << 20) + 100), 4);
  close(fd);
  return f;
}

TEST(HostFiles, ASparseCopyHasTheSameBytesAndNoMoreBlocksThanCp) {
  hosttest::TempDir dir;
  const std::string src = sparse_file(dir, "src", 'x');
  ASSERT_EQ(hosttest::run("cp --sparse=always " + src + " " + dir / "cp").rc, 0);
  // Over a longer file of other bytes: the copy replaces it whole.
  ASSERT_TRUE(hosttest::write_file(dir / "ours", std::vector<uint8_t>(9 << 20, 0x55)));
  ASSERT_TRUE(hosttest::copy_sparse(src, dir / "ours"));
  EXPECT_EQ(hosttest::read_file(dir / "ours"), hosttest::read_file(src));
  struct stat a {
  }, b{};
  ASSERT_EQ(stat((dir / "cp").c_str(), &a), 0);
  ASSERT_EQ(stat((dir / "ours").c_str(), &b), 0);
  EXPECT_LE(b.st_blocks, a.st_blocks);
  EXPECT_FALSE(hosttest::copy_sparse(dir / "missing", dir / "ours"));
}

// A partition out of a card image and back, as dd bs=512 skip=/seek= conv=notrunc would: the
// card's other bytes kept, the partition's zeros (written or holes) written over old data.
TEST(HostFiles, APartitionComesOutOfItsCardAndGoesBackAsDdMovesIt) {
  hosttest::TempDir dir;
  const std::string part = sparse_file(dir, "part", 'p');
  std::vector<uint8_t> card(10 << 20, 0x55);
  const uint32_t at = 223;  // sectors, in the MBR's first entry
  card[454] = at & 0xFF;
  card[455] = at >> 8;
  card[456] = card[457] = 0;
  ASSERT_TRUE(hosttest::write_file(dir / "card", card));
  ASSERT_TRUE(hosttest::put_card_volume(dir / "card", part));
  ASSERT_TRUE(hosttest::write_file(dir / "dd", card));
  ASSERT_EQ(hosttest::run("dd if=" + part + " of=" + dir / "dd" +
                          " bs=512 seek=223 conv=notrunc status=none")
                .rc,
            0);
  EXPECT_EQ(hosttest::read_file(dir / "card"), hosttest::read_file(dir / "dd"));
  EXPECT_EQ(hosttest::card_volume_start(dir / "card"), 223 * 512);
  EXPECT_EQ(hosttest::card_volume(dir / "card", dir / "out"), dir / "out");
  std::vector<uint8_t> tail = hosttest::read_file(dir / "dd");
  tail.erase(tail.begin(), tail.begin() + 223 * 512);
  EXPECT_EQ(hosttest::read_file(dir / "out"), tail);
  EXPECT_EQ(hosttest::card_volume(dir / "missing", dir / "out"), "");
}

TEST(HostFiles, TheDigestTellsContentsApartAndRangesToo) {
  hosttest::TempDir dir;
  const std::string x = sparse_file(dir, "x", 'x'), x2 = sparse_file(dir, "x2", 'x'),
                    y = sparse_file(dir, "y", 'y');
  const auto d = [](const std::string& f, uint64_t at = 0, uint64_t len = UINT64_MAX) {
    const hosttest::FileDigest r = hosttest::digest(f, at, len);
    EXPECT_TRUE(r.ok) << f;
    return r.d;
  };
  EXPECT_EQ(d(x), d(x2));
  EXPECT_NE(d(x), d(y));
  // The same bytes with the holes written out as zeros: the same digest.
  ASSERT_EQ(hosttest::run("cp --sparse=never " + x + " " + (dir / "x3")).rc, 0);
  EXPECT_EQ(d(x), d(dir / "x3"));
  // One byte changed anywhere, in data or in a hole, changes it.
  for (const off_t at :
       {off_t(0), off_t(4999), off_t((1 << 20) + 103), off_t(3 << 20), off_t((8 << 20) - 1)}) {
    const int fd = ::open(x2.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char was = 0;
    ASSERT_EQ(pread(fd, &was, 1, at), 1);
    const char now = static_cast<char>(was ^ 1);
    ASSERT_EQ(pwrite(fd, &now, 1, at), 1);
    EXPECT_NE(d(x), d(x2)) << at;
    ASSERT_EQ(pwrite(fd, &was, 1, at), 1);
    close(fd);
  }
  EXPECT_NE(d(x, 0, 4096), d(x, 4096, 4096));
  EXPECT_NE(d(x, 0, 4096), d(x, 0, 4097));
  // More data than the limit is not digested; a missing file neither.
  EXPECT_FALSE(hosttest::digest(x, 0, UINT64_MAX, 100).ok);
  EXPECT_FALSE(hosttest::digest(dir / "missing").ok);
}

TEST(HostFiles, AJudgeRunsOncePerStateOfItsFiles) {
  hosttest::TempDir dir;
  const std::string f = dir / "judged";
  int runs = 0;
  const auto judge = [&] {
    return hosttest::judged_once<std::string>("wc", {f}, [&] {
      ++runs;
      return hosttest::run("wc -c " + f).out;
    });
  };
  ASSERT_TRUE(hosttest::write_file(f, {1, 2, 3}));
  const std::string three = judge();
  EXPECT_EQ(judge(), three);
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(hosttest::write_file(f, {1, 2, 3, 4}));
  EXPECT_NE(judge(), three);
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(hosttest::write_file(f, {1, 2, 3}));
  EXPECT_EQ(judge(), three);
  EXPECT_EQ(runs, 2);
  // Another command line is another judge.
  EXPECT_EQ(hosttest::run_judge("cat " + f, {f}).out, "\x01\x02\x03");
  ::unlink(f.c_str());
  EXPECT_EQ(judge(), hosttest::run("wc -c " + f).out);  // not digested: judged again
  EXPECT_EQ(runs, 3);
}

// The normal build keeps its judges' verdicts in the store; the sanitizer build takes the verdict
// kept for the same command over the same bytes, wherever the files lie, and runs the judge for
// other bytes. The shell's process number tells a kept verdict from a new one.
TEST(HostFiles, AVerdictKeptForTheSameBytesIsTakenWithoutTheJudge) {
  hosttest::TempDir dir, store;
  const auto saved = hosttest::verdict_store();
  const auto judge = [](const std::string& f) {
    return hosttest::run_judge("sh -c 'echo $$; wc -c " + f + "'", {f});
  };
  const std::string a = dir / "a.img", b = dir / "copy_of_a.img", c = dir / "c.img";
  ASSERT_TRUE(hosttest::write_file(a, {1, 2, 3}));
  ASSERT_TRUE(hosttest::write_file(b, {1, 2, 3}));
  ASSERT_TRUE(hosttest::write_file(c, {1, 2, 4}));
  const hosttest::VerdictCounts before = hosttest::verdict_counts();
  hosttest::verdict_store() = {store.path, false};
  const hosttest::Cmd kept = judge(a);
  EXPECT_EQ(kept.rc, 0);
  EXPECT_EQ(hosttest::verdict_counts().kept, before.kept + 1);
  hosttest::verdict_store() = {store.path, true};
  const hosttest::Cmd taken = judge(b);
  EXPECT_EQ(taken.rc, 0);
  EXPECT_EQ(hosttest::verdict_counts().taken, before.taken + 1);
  // The same process number: the kept verdict, with the file's own path in it.
  EXPECT_EQ(taken.out, kept.out.substr(0, kept.out.find('\n')) + "\n3 " + b + "\n");
  const hosttest::Cmd other = judge(c);  // other bytes: judged
  EXPECT_NE(other.out.substr(0, other.out.find('\n')), kept.out.substr(0, kept.out.find('\n')));
  EXPECT_EQ(other.out.substr(other.out.find('\n') + 1), "3 " + c + "\n");
  EXPECT_EQ(hosttest::verdict_counts().judged, before.judged + 1);
  EXPECT_EQ(hosttest::verdict_counts().kept, before.kept + 1);
  // A judge that writes a file: the file comes with the kept verdict.
  const auto writer = [](const std::string& f, const std::string& w) {
    return hosttest::run_judge("sh -c 'echo $$ > " + w + "; wc -c < " + f + "'", {f}, {w});
  };
  hosttest::verdict_store() = {store.path, false};
  EXPECT_EQ(writer(a, dir / "pid_a").out, "3\n");
  hosttest::verdict_store() = {store.path, true};
  EXPECT_EQ(writer(b, dir / "pid_b").out, "3\n");
  EXPECT_EQ(hosttest::read_file(dir / "pid_b"), hosttest::read_file(dir / "pid_a"));
  // Without a store nothing is kept or taken.
  hosttest::verdict_store() = {"", true};
  const std::string d = dir / "d.img";
  ASSERT_TRUE(hosttest::write_file(d, {1, 2, 3}));
  EXPECT_NE(judge(d).out.substr(0, 8), kept.out.substr(0, 8));
  hosttest::verdict_store() = saved;
}

// What mtools writes into a test's card is dated by the tests' fixed date, not the host's clock,
// so that a test makes the same bytes in every run and both builds take the same verdicts.
TEST(HostFiles, WhatTheToolsWriteIntoACardIsDatedByTheTestsDate) {
  hosttest::TempDir dir;
  const std::string img = dir / "card.img";
  ASSERT_EQ(hosttest::run("truncate -s 64M " + img + " && mkfs.fat --invariant -F 16 " + img +
                          " >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i " + img + " ::DCIM")
                .rc,
            0);
  const hosttest::Cmd dir_list = hosttest::run("TZ=UTC MTOOLS_SKIP_CHECK=1 mdir -i " + img + " ::");
  EXPECT_NE(dir_list.out.find("DCIM         <DIR>     2026-01-01   0:00"), std::string::npos)
      << dir_list.out;
}

// A movie's reading by ffmpeg comes from the store the same way, complaints included: a process
// of the other build, with no ffmpeg to start, takes both readings.
TEST(HostFiles, AMovieReadingKeptIsTakenForTheSameBytes) {
  if (const char* from = std::getenv("HOSTTEST_TAKE_FROM")) {  // that process
    hosttest::verdict_store() = {from, true};
    const std::string dir = std::getenv("HOSTTEST_MOVIES");
    const auto taken = hosttest::read_movies({dir + "/good2.mp4", dir + "/bad2.mp4"});
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].errors, "");
    EXPECT_EQ(taken[0].pictures.size(), 5u);
    EXPECT_EQ(taken[0].packets.size(), 1u);
    EXPECT_NE(taken[1].errors, "");
    EXPECT_EQ(taken[1].errors.find("/bad.mp4"), std::string::npos) << taken[1].errors;
    return;
  }
  hosttest::TempDir dir, store;
  const auto saved = hosttest::verdict_store();
  const std::string good = dir / "good.mp4", bad = dir / "bad.mp4";
  ASSERT_EQ(hosttest::run("ffmpeg -v error -nostdin -f lavfi "
                          "-i testsrc=size=64x48:rate=10:duration=0.5 -c:v mpeg4 -y " + good).rc,
            0);
  std::vector<uint8_t> bytes = hosttest::read_file(good);
  ASSERT_GT(bytes.size(), 2000u);
  for (size_t i = 60; i + 900 < bytes.size(); i += 7) bytes[i] ^= 0x5A;  // the pictures' data
  ASSERT_TRUE(hosttest::write_file(bad, bytes));
  hosttest::verdict_store() = {store.path, false};
  const auto read = hosttest::read_movies({good, bad});
  hosttest::verdict_store() = saved;
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].errors, "");
  EXPECT_EQ(read[0].pictures.size(), 5u);
  EXPECT_NE(read[1].errors, "");
  ASSERT_TRUE(hosttest::copy_sparse(good, dir / "good2.mp4"));
  ASSERT_TRUE(hosttest::copy_sparse(bad, dir / "bad2.mp4"));
  const hosttest::Cmd other = hosttest::run(
      "env PATH=/nonexistent HOSTTEST_TAKE_FROM=" + store.path + " HOSTTEST_MOVIES=" + dir.path +
      " /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=HostFiles.AMovieReadingKeptIsTakenForTheSameBytes");
  EXPECT_EQ(other.rc, 0) << other.out;
}

// The judges the tests start as ffmpeg and ffprobe run through the fork server (judge_client.cpp)
// and must say and return what the installed tools do, with the caller's working directory,
// standard streams, environment and file mode mask, and their CPU time counted as the caller's.
TEST(HostJudges, TheForkServerRunsAsTheInstalledTool) {
  const hosttest::Cmd which = hosttest::run("sh -c 'command -v ffprobe'");
  if (which.out.find("/judgebin/ffprobe") == std::string::npos)
    GTEST_SKIP() << "no fork server on PATH: " << which.out;
  hosttest::TempDir dir;
  ASSERT_EQ(hosttest::run("ffmpeg -v error -nostdin -f lavfi "
                          "-i testsrc=size=64x48:rate=10:duration=0.3 -c:v mpeg4 -y " +
                          (dir / "m.mp4")).rc,
            0);
  const std::string d = "'" + dir.path + "'";
  for (const std::string& cmd : {
           "cd " + d + " && ffprobe -v error -show_streams -of flat m.mp4",  // the directory
           "ffmpeg -v error -nostdin -i " + d + "/none.mp4 -f null -",  // a failure, its message
           "ffprobe -v error -show_entries format=format_name -of csv=p=0 -i pipe:0 < " + d +
               "/m.mp4",  // standard input
           "ffmpeg -v error -nostdin -i " + d + "/m.mp4 -f framemd5 - | tail -n 2",  // output
           "AV_LOG_FORCE_NOCOLOR=1 ffprobe -loglevel error -i " + d + "/none.mp4",  // settings
           "umask 077 && ffmpeg -v error -nostdin -i " + d + "/m.mp4 -c copy -y " + d +
               "/c.mp4 && stat -c %a " + d + "/c.mp4",  // the file mode mask
       }) {
    const hosttest::Cmd forked = hosttest::run("sh -c \"" + cmd + "\"");
    const hosttest::Cmd installed = hosttest::run("sh -c \"export CARDV_JUDGE_FORK=0; " + cmd + "\"");
    EXPECT_EQ(forked.rc, installed.rc) << cmd;
    EXPECT_EQ(forked.out, installed.out) << cmd;
  }
  // The runs' CPU time reached this process's count.
  const char* cpu = std::getenv("CARDV_JUDGE_CPU");
  ASSERT_NE(cpu, nullptr);
  EXPECT_GT(hosttest::read_file(cpu).size(), 0u);
}

}  // namespace
