// Test support: a temporary directory, the outside tools that judge what the firmware writes
// (mkfs.fat, sfdisk, minfo, fsck.fat, python3), and sparse image files.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace fstest {

using hosttest::Cmd;
using hosttest::run;
using hosttest::TempDir;
// Runs and fails the test when the command fails.
std::string must(const std::string& cmd);

// A sparse file of `bytes` bytes.
void make_sparse(const std::string& path, uint64_t bytes);
// Copies `len` bytes from `offset` of `src` into a new sparse file, holes kept.
void extract(const std::string& src, uint64_t offset, uint64_t len, const std::string& dst);
// Bytes of a file actually allocated.
uint64_t allocated(const std::string& path);

std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t len);
void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& data);

// minfo's "key: value" lines of an image (or of a partition at a byte offset).
std::map<std::string, std::string> minfo(const std::string& image, uint64_t offset = 0);
uint64_t minfo_num(const std::map<std::string, std::string>& m, const std::string& key);

struct Fsck {
  std::string messages;  // everything but the banner and the summary
  uint64_t clusters = 0; // from the summary "N files, used/total clusters"
  uint64_t used = 0;
  uint64_t free() const { return clusters - used; }
  int rc = 0;
};
Fsck fsck(const std::string& image);

}  // namespace fstest
