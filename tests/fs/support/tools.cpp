/*
 * Creates and patches image files directly, and turns the text that outside FAT tools print about
 * an image into values a test can compare. The two halves report trouble differently: a refused
 * file operation throws with the helper's name, while a failed command becomes a non-fatal test
 * failure or, for fsck.fat, a status handed to the caller. Image paths are put between single
 * quotes in the commands, so a path must not contain one.
 */
#include "tools.h"
#include "judge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fstest {


std::string must(const std::string& cmd) {
  Cmd r = run(cmd);
  // A fatal assertion needs a function returning void, so this one only records the failure. The
  // caller still gets the output and runs on.
  EXPECT_EQ(r.rc, 0) << cmd << "\n" << r.out;
  return r.out;
}

void make_sparse(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // Setting the length writes no data, so the new range is a hole that reads as zeros.
  if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) throw std::runtime_error("make_sparse");
  ::close(fd);
}

void extract(const std::string& src, uint64_t offset, uint64_t len, const std::string& dst) {
  if (!hosttest::copy_sparse(src, dst, offset, len)) throw std::runtime_error("extract");
}

uint64_t allocated(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // st_blocks counts 512-byte units whatever the file system's block size.
  return uint64_t(st.st_blocks) * 512;
}

std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t len) {
  std::vector<uint8_t> v(len);
  const int fd = ::open(path.c_str(), O_RDONLY);
  // A short read counts as a failure, so the whole range must lie inside the file.
  if (fd < 0 || pread(fd, v.data(), len, off_t(offset)) != ssize_t(len))
    throw std::runtime_error("read_bytes");
  ::close(fd);
  return v;
}

void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0 || pwrite(fd, data.data(), data.size(), off_t(offset)) != ssize_t(data.size()))
    throw std::runtime_error("write_bytes");
  ::close(fd);
}

std::map<std::string, std::string> minfo(const std::string& image, uint64_t offset) {
  std::string spec = image;
  // mtools takes a byte offset after "@@": offset 1048576 gives "image@@1048576".
  if (offset) spec += "@@" + std::to_string(offset);
  const std::string cmd = "MTOOLS_SKIP_CHECK=1 minfo -i '" + spec + "' ::";
  const Cmd r = hosttest::run_judge(cmd, {image});
  EXPECT_EQ(r.rc, 0) << cmd << "\n" << r.out;
  const std::string& out = r.out;
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The colon form is tried first, so a line holding both separators splits at ": ". A repeated
    // key keeps its last value.
    const size_t c = line.find(": ");
    if (c != std::string::npos) {
      m[line.substr(0, c)] = line.substr(c + 2);
      continue;
    }
    const size_t e = line.find('=');
    if (e != std::string::npos && e > 0) m[line.substr(0, e)] = line.substr(e + 1);
  }
  return m;
}

uint64_t minfo_num(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    ADD_FAILURE() << "minfo has no '" << key << "'";
    return 0;
  }
  // Base 0 accepts both decimal and 0x values.
  return std::strtoull(it->second.c_str(), nullptr, 0);
}

Fsck fsck(const std::string& image) {
  const std::string cmd = "fsck.fat -n '" + image + "'";
  const Cmd r = hosttest::run_judge(cmd, {image});
  Fsck f;
  f.rc = r.rc;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat ", 0) == 0) continue;
    const size_t at = line.find(" files, ");
    if (line.rfind(image + ":", 0) == 0 && at != std::string::npos) {
      // For "img: 3 files, 10/200 clusters", skipping the 8 characters of " files, " lands on 10,
      // and the number after the slash is 200.
      const size_t slash = line.find('/', at);
      f.used = std::strtoull(line.c_str() + at + 8, nullptr, 10);
      f.clusters = std::strtoull(line.c_str() + slash + 1, nullptr, 10);
      continue;
    }
    f.messages += line + "\n";
  }
  return f;
}

}  // namespace fstest
