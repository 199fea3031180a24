// Test support for sweeps that judge a medium after every cut: the starting image put back
// without starting cp, and outside judges run once per distinct state of the files they judge.
#pragma once
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace hosttest {

// Copies a file over another, the source's holes kept as holes: what `cp --sparse=always` leaves
// of a card image, without starting cp (a sweep puts its starting image back before every cut).
// With a range, only the `len` bytes from `offset` on (a partition out of a card image). With
// `into`, written over `to` from that place on, its other bytes kept (a partition back into its
// card). False when a file cannot be read or written.
bool copy_sparse(const std::string& from, const std::string& to, uint64_t offset = 0,
                 uint64_t len = UINT64_MAX, int64_t into = -1);

// Where the card image's first partition (the FAT volume) starts, in bytes, by its MBR; -1 when
// the card has no first sector.
int64_t card_volume_start(const std::string& card);
// The card's FAT volume copied into a file of its own (mtools and fsck.fat read it): `part`, or
// "" when the card cannot be read.
std::string card_volume(const std::string& card, const std::string& part);
// `part` written back over the card's FAT volume.
bool put_card_volume(const std::string& card, const std::string& part);

// A digest of the bytes of a file between `offset` and `offset + len` (to its end), holes read as
// the zeros they are: two equal digests are two equal contents. 128 bits of two independent
// multiplicative hashes over the blocks that are not all zeros; where the holes lie is no part of
// it, as the file system may report the same bytes with other holes from one run to the next.
struct Digest {
  uint64_t a = 0, b = 0;
  auto operator<=>(const Digest&) const = default;
};
// `ok` is false when the file cannot be read or holds more than `limit` bytes of data (hashing
// more costs more than most judges do).
struct FileDigest {
  Digest d;
  bool ok = false;
};
FileDigest digest(const std::string& path, uint64_t offset = 0, uint64_t len = UINT64_MAX,
                  uint64_t limit = 256ull << 20);

// A judge's verdict on files reused for files of the same bytes: a power-cut sweep judges every
// cut, and many cuts leave the medium as an earlier one left it (a lost write that rewrote what
// was there, a recovery that ends where another ended). `what` names the judge and everything
// of its call but the files' bytes (the command line); `judge` runs when this process has not
// seen the same `what` over the same digests. Files that cannot be digested are judged afresh.
template <class T, class F>
T judged_once(const std::string& what, const std::vector<std::string>& files, F judge) {
  static std::map<std::pair<std::string, std::vector<Digest>>, T> seen;
  std::vector<Digest> ds;
  for (const std::string& f : files) {
    const FileDigest d = digest(f);
    if (!d.ok) return judge();
    ds.push_back(d.d);
  }
  auto key = std::make_pair(what, std::move(ds));
  if (auto it = seen.find(key); it != seen.end()) return it->second;
  T v = judge();
  seen.emplace(std::move(key), v);
  return v;
}
// `run(cmd)` once per distinct state of the files it reads (see judged_once): for outside tools
// that judge files and whose output depends on nothing else. With a verdict store (below) the
// verdict is kept for, or taken from, the other build tree's run.
Cmd run_judge(const std::string& cmd, const std::vector<std::string>& reads);
// The same for a judge that also writes files (a decoder's samples): `writes` are what it leaves,
// and a verdict kept or taken brings them too.
Cmd run_judge(const std::string& cmd, const std::vector<std::string>& reads,
              const std::vector<std::string>& writes);

// The outside judges' verdicts kept from one build tree's test run for the other's. CI runs every
// test in the normal build, then the sanitizer set again in the sanitizer build, where the same
// firmware writes the same bytes and the same tool would say the same of them: there the
// sanitizers' checks and the tests' own assertions are what is new, not the tool's verdict.
// scripts/test.sh names the store in CARDV_VERDICTS: the normal build keeps every verdict of
// run_judge and read_movies there (the command line with the judged files' paths taken out, the
// digests of their bytes, and what the tool said); the sanitizer build takes the verdict kept for
// the same command over the same bytes, its assertions judging it as they would the tool's own
// output, and runs the tool where none is kept (other bytes, or no normal run before).
// Without CARDV_VERDICTS every judge runs.
struct VerdictStore {
  std::string dir;    // empty: no store
  bool take = false;  // take kept verdicts (the sanitizer build) rather than keep them
};
VerdictStore& verdict_store();  // from the environment and the build, at the first judge

// What ffmpeg reads of a movie: its complaints while demuxing it and decoding its pictures and
// sound (what `ffmpeg -v error -i FILE -f null -` prints), its packets per stream (a hash of each
// packet's bytes, as `-map 0 -c copy -f framemd5` lists them) and its decoded pictures (a hash of
// each, as `-map 0:v -f framemd5` lists them).
struct MovieRead {
  std::string errors;
  std::vector<std::vector<std::string>> packets;
  std::vector<std::string> pictures;
};
// The readings of several movies from one start of ffmpeg: a start costs about half a CPU second,
// reading a test's small movie far less. A movie of bytes this process read before is not read
// again. Where the joint reading complains or fails, each movie is read on its own, so that each
// complaint goes with its movie.
std::vector<MovieRead> read_movies(const std::vector<std::string>& files);

}  // namespace hosttest
