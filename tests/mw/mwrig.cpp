/*
 * Builds FAT32 card images, boots simulated boards on them, and reads the images back with outside
 * tools. CardRig makes an image and starts a Rig on it; a test then hands its work to on_task, and
 * the fsck, mdir and mcopy helpers judge what reached the image. For power-cut sweeps, card_medium
 * restores the image and arms the cut, and thinned can wrap it to skip points. The chip,
 * production and event list are globals shared by successive rigs.
 */
#include "mwrig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include "match.h"

#include "cardtask.h"
#include "host.h"
#include "judge.h"
#include "tools.h"

namespace mwrig {

// PART_START counts sectors here, as sfdisk and mkfs.fat --offset both take it; volume and fsck
// multiply it by 512 because they need bytes.
void make_card(const std::string& path, uint64_t bytes, const std::string& mkfs_opts) {
  fstest::make_sparse(path, bytes);
  // --no-tell-kernel: an image file has no partitions in the kernel to re-read, and the sync()
  // sfdisk calls before telling it waits for every dirty page of the machine (up to a second of a
  // case's wall time while builds write beside it).
  fstest::must("printf 'label-id: 0x63617264\\nstart=" + std::to_string(PART_START) +
               ", type=0c\\n' | sfdisk -q --no-tell-kernel '" + path +
               "' && mkfs.fat --invariant -F 32 " +
               mkfs_opts + " --offset " + std::to_string(PART_START) + " '" + path +
               "' >/dev/null");
}

std::string volume(const std::string& img) {
  return "'" + img + "@@" + std::to_string(PART_START * 512) + "'";
}

// fsck.fat is given a bare filesystem, so the partition is first copied out of the image. A
// nonzero exit only adds a prefix to the messages, which beyond_unfinished_write strips again.
std::string fsck(const std::string& img) {
  return hosttest::judged_once<std::string>("mwrig::fsck", {img}, [&] {
    fstest::TempDir dir;
    const std::string part = dir.file("part.img");
    const uint64_t start = PART_START * 512;
    fstest::extract(img, start, std::filesystem::file_size(img) - start, part);
    const fstest::Fsck f = fstest::fsck(part);
    return f.rc == 0 ? f.messages : "fsck.fat failed: " + f.messages;
  });
}

uint64_t mdir_free_bytes(const std::string& img) {
  const auto r = hosttest::run_judge("MTOOLS_SKIP_CHECK=1 mdir -i " + volume(img) + " ::", {img});
  hosttest::smatch m;
  // mdir groups digits with spaces, so "1 234 567 bytes free" becomes "1234567bytesfree" and
  // matches as one number.
  const std::string text = hosttest::regex_replace(r.out, hosttest::regex(" "), "");
  if (!hosttest::regex_search(text, m, hosttest::regex("([0-9]+)bytesfree"))) {
    ADD_FAILURE() << r.out;
    return 0;
  }
  return std::stoull(m[1]);
}

std::vector<uint8_t> mcopy(const std::string& img, const std::string& path) {
  fstest::TempDir dir;
  const std::string out = dir.file("out.bin");
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + volume(img) + " '::" + path + "' '" + out +
               "'");
  return hosttest::read_file(out);
}

// Both globals are read while a Rig is constructed, so set them before that; a later change
// affects only the next rig.
std::shared_ptr<sim::NandChip> nand;
sim::DspProduction production = sim::DspProduction::Full;

Rig::Rig(const CardSpec& card, const std::string& cmdline) {
  sim::BoardConfig cfg;
  // The test's task stands where the application would: the application task stays off, so
  // that nothing but the middleware takes memory or posts messages while a test measures.
  cfg.cmdline = cmdline + " app=disable";
  cfg.dsp_production = production;
  board_ = std::make_unique<sim::Board>(cfg);
  std::string why;
  EXPECT_TRUE(insert_card(*board_, card, &why)) << why;
  if (nand) board_->fit_nand(nand);
  // The middleware's tasks name their files in UTF-16.
  cardtask::arm(true);
  board_->power_on();
  // Empty work under a limit of 60 simulated seconds: it shows whether the system came up far
  // enough to run a task.
  ready_ = on_task([] {}, 60 * sim::NS_PER_S);
  EXPECT_TRUE(ready_) << board_->log_tap();
}

Rig::~Rig() {
  // The unmount needs the board alive, so it comes before the reset.
  if (!cardtask::unmounted()) unmount();
  EXPECT_EQ(board_->bus_errors(), 0u);
  board_.reset();
  cardtask::disarm();
}

bool Rig::on_task(std::function<void()> work, sim::ns_t limit) {
  return cardtask::run(*board_, std::move(work), limit);
}

void Rig::unmount() { cardtask::unmount(*board_); }

CardRig::CardRig(uint64_t bytes, const std::string& speed, const std::string& mkfs, bool wp) {
  img = dir.file("card.img");
  make_card(img, bytes, mkfs);
  reboot(speed, wp);
}

void CardRig::reboot(const std::string& speed, bool wp) {
  // The old rig must unmount and go before the new one opens the same image; assignment alone
  // would construct the new rig first.
  rig.reset();
  CardSpec spec;
  spec.image = img;
  spec.speed = speed;
  spec.wp = wp;
  rig = std::make_unique<Rig>(spec);
}

std::vector<uint32_t> events;

namespace {
ER record_event(uint32_t w) {
  events.push_back(w);
  return E_OK;
}
}  // namespace

void record_events() {
  events.clear();
  AMP_system_cmd(0xB0000092, reinterpret_cast<uintptr_t>(&record_event), 0);
}

size_t count_event(uint32_t word) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), word));
}

// mt19937's sequence is fixed by the standard, so a seed gives the same bytes on each run, and a
// shorter result is a prefix of a longer one.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = static_cast<uint8_t>(r());
  return v;
}

powercut::Medium card_medium(std::unique_ptr<Rig>& rig, const std::string& start,
                             const std::string& img, bool& lost) {
  return {[&rig, start, img] {
            // Destroying the rig may still unmount its card, so this precedes the copy over the
            // image. The rig then stays null until the run makes one, hence the null check below.
            rig.reset();
            EXPECT_TRUE(hosttest::copy_sparse(start, img));
          },
          [&rig, &lost](int64_t n) {
            lost = false;
            if (!rig) return;
            rig->board().sd.card(0)->power_loss_after_writes(
                n < 0 ? 0 : static_cast<uint64_t>(n) + 1, [&lost] { lost = true; });
          },
          [&lost] { return lost; }};
}

powercut::Medium thinned(const powercut::Medium& m, int64_t stride, int64_t phase) {
  if (!SWEEP_THINNED) return strided(m, stride, phase);
  // The normal tree's point indices this sweep cuts at, in order: 0, 1, 4, 7 ... until a run is
  // not cut (at `end`), then end - 2 and end - 1 where not taken yet; the sweep ends after them.
  struct State {
    int64_t run = 0, point = 0, end = -1;
    std::vector<int64_t> tail;
  };
  auto st = std::make_shared<State>();
  return {m.restore,
          [m, st, stride, phase](int64_t n) {
            if (n < 0) return m.cut_after(-1);
            if (st->end < 0) {
              // Only the sign of n matters here: runs 0, 1, 2, 3 take points 0, 1, 4, 7, and each
              // is scaled by stride and shifted by phase.
              st->point = st->run == 0 ? 0 : 1 + 3 * (st->run - 1);
            } else {
              st->point = st->tail.front();
              st->tail.erase(st->tail.begin());
            }
            ++st->run;
            m.cut_after(phase + st->point * stride);
          },
          [m, st] {
            const bool cut = m.cut_fell();
            // In the tail the answer no longer tells of a cut but whether points remain to be
            // taken.
            if (st->end >= 0) return !st->tail.empty();
            if (cut) return true;
            // The operation ended before this point: the skipped points just before it are next.
            st->end = st->point;
            // The run counter has already advanced. If the fourth run, at point 7, is not cut, run
            // is 4 and last_taken is 4, so the tail is 5 and 6. An end at point 1 leaves no tail.
            const int64_t last_taken = st->run <= 1 ? -1 : st->run == 2 ? 0 : 1 + 3 * (st->run - 3);
            for (int64_t k = std::max<int64_t>(last_taken + 1, st->end - 2); k < st->end; ++k)
              st->tail.push_back(k);
            return !st->tail.empty();
          }};
}

// A chain shorter than its file, "chain length is 4096", counts as damage; "chain length is >
// 4096" does not match, since the digit must follow directly.
bool damaged(const std::string& fsck_messages) {
  static const hosttest::regex damage(
      "share clusters|free cluster \\(|chain length is [0-9]|Circular|Bad start cluster|"
      "beyond limit|Bad cluster");
  return hosttest::regex_search(fsck_messages, damage);
}

std::string beyond_unfinished_write(const std::string& fsck_messages) {
  // The \1 back-references demand the same size in all three places, so a truncation to another
  // size stays in the result.
  static const hosttest::regex by_design(
      "fsck\\.fat failed: |"
      "FATs differ but appear to be intact\\.\n  Using first FAT\\.\n|"
      "Reclaimed [0-9]+ unused clusters? \\([0-9]+ bytes\\)\\.\n|"
      "Free cluster summary wrong \\([0-9]+ vs\\. really [0-9]+\\)\n  Auto-correcting\\.\n|"
      "/[^\n]*\n  File size is ([0-9]+) bytes, cluster chain length is > \\1 bytes\\.\n"
      "  Truncating file to \\1 bytes\\.\n|"
      "Leaving filesystem unchanged\\.\n");
  std::istringstream lines(hosttest::regex_replace(fsck_messages, by_design, ""));
  std::string rest;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) rest += line + "\n";
  return rest;
}

// wrong is a reference because the run may raise it during the sweep; it is read only afterwards.
// The number of cuts must exceed min_cuts, not just reach it.
void expect_sweep(const powercut::Medium& medium, const powercut::Run& run, int64_t limit,
                  const int& wrong, int64_t min_cuts) {
  const powercut::Outcome out = powercut::sweep(medium, run, limit);
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, min_cuts);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
}

}  // namespace mwrig
