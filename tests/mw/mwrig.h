// A board running the full firmware image (the middleware started by the main task) with an SD
// card in slot 0, and test work run on a firmware task of that boot; card images made by
// mkfs.fat and judged by mtools and fsck.fat.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card.h"
#include "host.h"
#include "judge.h"
#include "mw/stream.h"
#include "powercut.h"
#include "sim/board.h"

namespace mwrig {

inline constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
inline constexpr uint64_t PART_START = 8192;  // sectors

// A NAND chip fitted to every board a rig starts while it is set (for the firmware partitions
// and the ROM file system on it); none by default.
extern std::shared_ptr<sim::NandChip> nand;
// How the DSP model makes the pictures on every board a rig starts while it is set: in full by
// default.
extern sim::DspProduction production;

// The fixture of a suite whose checks read no picture's content (files, splits, tracks, sound,
// events): its boards replay each recording's first key-frame period instead of rendering and
// coding every picture, which was half of such a case's CPU. The firmware sees the same protocol
// and timing.
class ReplayedPictures : public ::testing::Test {
 protected:
  void SetUp() override { production = sim::DspProduction::Replay; }
  void TearDown() override { production = sim::DspProduction::Full; }
};

// A sparse image of `bytes` with one FAT32 partition from sector 8192, made by sfdisk and
// mkfs.fat (extra options such as "-s 64").
void make_card(const std::string& path, uint64_t bytes, const std::string& mkfs_opts = "");
// mtools' name of the volume, quoted.
std::string volume(const std::string& img);
// fsck.fat -n of the volume: its messages, empty when clean.
std::string fsck(const std::string& img);
std::vector<uint8_t> mcopy(const std::string& img, const std::string& path);
// The free bytes mdir reports of the volume; 0, and a failure, when it reports none.
uint64_t mdir_free_bytes(const std::string& img);

class Rig {
 public:
  explicit Rig(const CardSpec& card, const std::string& cmdline = sim::DEFAULT_CMDLINE);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  sim::Board& board() { return *board_; }
  bool ready() const { return ready_; }
  // Runs work on the card's task (lowest priority) of this boot; false when it did not end
  // within the limit of simulated time.
  bool on_task(std::function<void()> work, sim::ns_t limit = 600 * sim::NS_PER_S);
  // Writes the caches back and unmounts the card.
  void unmount();

 private:
  std::unique_ptr<sim::Board> board_;
  bool ready_ = false;
};

// A stream as a user holds it: the descriptor and a context.
struct Stream {
  const STREAM_DESC* d = nullptr;
  STREAM_CONTEXT* ctx = nullptr;
  explicit Stream(int id) {
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_GET_DESC, id, reinterpret_cast<uintptr_t>(&d)), 0);
    EXPECT_EQ(AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&ctx)), 0);
  }
  ~Stream() {
    AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(ctx));
    AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
  }
  int32_t open(const char16_t* path, const char16_t* mode) { return d->open(ctx, path, mode); }
  int32_t close() { return d->close(ctx); }
  int32_t write(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return d->write(ctx, static_cast<int32_t>(n), v.data() + at);
  }
  int32_t set(uint32_t id, uintptr_t v) { return d->set_param(ctx, id, v); }
};

// A fresh card image of `bytes` (mkfs.fat options `mkfs`) in its own folder, and the board up with
// it in slot 0 on the card model's speed profile `speed`.
struct CardRig {
  hosttest::TempDir dir;
  std::string img;
  std::unique_ptr<Rig> rig;
  explicit CardRig(uint64_t bytes, const std::string& speed = "instant",
                   const std::string& mkfs = "", bool wp = false);
  // Boots the board again on the image as it is (after the host changed it).
  void reboot(const std::string& speed = "instant", bool wp = false);
};

// The events the middleware posted since `record_events` installed the recorder as the event hook
// (on a task of the board).
extern std::vector<uint32_t> events;
void record_events();
size_t count_event(uint32_t word);

// `n` bytes of a seeded generator.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// The card in slot 0 as the power-cut sweep sees it: restored from `start` into `img` (the rig
// dropped first), the power lost after a number of the card's sector writes, `lost` telling
// whether a write fell.
powercut::Medium card_medium(std::unique_ptr<Rig>& rig, const std::string& start,
                             const std::string& img, bool& lost);

// The card's sweep medium with the cut placed after every `stride`-th sector write only (a
// recording writes thousands), starting at `phase`.
inline powercut::Medium strided(const powercut::Medium& m, int64_t stride, int64_t phase) {
  return {m.restore,
          [m, stride, phase](int64_t n) { m.cut_after(n < 0 ? -1 : phase + n * stride); },
          m.cut_fell};
}

// The normal tree's strided sweep (`strided`), or in the sanitizer tree a subset of its points:
// the first one, every third one from the second on, and the last two before the operation's end
// (found as the sweep reaches it), where the commit of an edit and the file system's last joins
// fall. Under the sanitizers a run costs three to five times what it costs in the normal tree;
// the subset still reaches each class of cut point the normal tree's sweep reaches (the first
// writes, the file system's own divides and joins of a piece, the commit), which the tests count.
// There the sweep's `cuts` counts its runs but the last (the uncut one among them), and its
// `writes` tells nothing.
#ifdef CARDV_SANITIZE
inline constexpr bool SWEEP_THINNED = true;
#else
inline constexpr bool SWEEP_THINNED = false;
#endif
powercut::Medium thinned(const powercut::Medium& m, int64_t stride, int64_t phase);

// A fresh card kept as the start of a power-cut sweep, and the strided medium over it (the rig
// dropped; each run's reboot brings it back).
struct CardSweep {
  std::string start;
  bool lost = false;
  powercut::Medium medium;
  CardSweep(CardRig& card, int64_t stride, int64_t phase) : start(card.dir.path + "/start.img") {
    card.rig.reset();
    EXPECT_TRUE(hosttest::copy_sparse(card.img, start));
    medium = strided(card_medium(card.rig, start, card.img, lost), stride, phase);
  }
  CardSweep(const CardSweep&) = delete;
  CardSweep& operator=(const CardSweep&) = delete;
};

// Whether fsck.fat's messages tell of damage a power cut must never leave: cross-linked files,
// entries on free clusters, files longer than their chains, chains that loop or point nowhere
// (lost clusters and a wrong free count are no damage).
bool damaged(const std::string& fsck_messages);

// What fsck.fat says beyond what a cut in the middle of a write leaves by the file system's
// design: the second FAT behind the first, clusters linked before an entry reached them, the
// FSInfo free count, and a file whose entry holds fewer bytes than the chain its writes linked
// (fsck.fat cuts the chain back to the size). Empty: the card is as clean as a cut can leave it.
std::string beyond_unfinished_write(const std::string& fsck_messages);

// Runs the sweep: it must end within `limit` runs after more than `min_cuts` cut ones, with no
// check counted in `wrong`.
void expect_sweep(const powercut::Medium& medium, const powercut::Run& run, int64_t limit,
                  const int& wrong, int64_t min_cuts = 0);

// UTF-16 path as the file API takes it once the middleware made every task's names UTF-16.
inline const char* W(const char16_t* s) { return reinterpret_cast<const char*>(s); }

}  // namespace mwrig
