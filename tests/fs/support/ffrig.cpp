/*
 * Feeds card images to the file layer's start-up and looks at the same images with outside tools.
 * ff_start records the images by letter and installs link callbacks, which attach the matching
 * image when they are called. The tool helpers work on an image path alone and know nothing of the
 * library's cache. The list of cards is shared by ff_start, the callbacks and card().
 */
#include "ffrig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pdm.h"
#include "pf_server.h"
#include "systest.h"

namespace fstest {

namespace {

// Stays filled after ff_stop, so a test can still look up a card then; the next ff_start clears it
// and ends the life of references from card().
std::vector<FfCard> cards;

// Answers null when the letter has no image in the list, or when the disk or its partition does
// not open.
PF_DRIVE* attach_card(char letter) {
  for (FfCard& c : cards) {
    if (c.letter != letter) continue;
    c.disk = new_disk();
    if (c.disk->open() != 0) return nullptr;
    c.disk->insert(c.img);
    uint32_t part = 0;
    if (pdm_open_partition(c.disk->handle, 0, &part) != 0) return nullptr;
    c.drive = std::make_unique<Drive>(part, letter, 8, 64, 2, 8);
    // The record lives in the heap-allocated Drive, so its address does not depend on where the
    // vector keeps the FfCard.
    return &c.drive->rec;
  }
  return nullptr;
}

}  // namespace

void ff_start(const std::vector<std::pair<char, std::string>>& list) {
  systest::system_start();
  reset_disks();
  cards.clear();
  for (const auto& [letter, img] : list) {
    FfCard c;
    c.letter = letter;
    c.img = img;
    cards.push_back(std::move(c));
  }
  // The links must be in place, and the card list filled, before ff_init runs, because the
  // callbacks search that list.
  ff_links = FF_LINKS{};
  ff_links.flfs_init = [] { return attach_card('A'); };
  // Host 0 is D:, and any other number is L:.
  ff_links.sdfs_init = [](int host) { return attach_card(host == 0 ? 'D' : 'L'); };
  ff_init();
  ff_init_tables();
}

void ff_stop() {
  // The server stops before the links are emptied, so it does not run on with them gone.
  pf_server_stop();
  ff_links = FF_LINKS{};
}

FfCard& card(char letter) {
  for (FfCard& c : cards)
    if (c.letter == letter) return c;
  throw std::runtime_error("no such card");
}

std::string make_card(const TempDir& dir, const std::string& name, int fat, uint32_t mib,
                      const std::string& extra) {
  const std::string img = dir.file(name);
  make_sparse(img, uint64_t{mib} << 20);
  must("mkfs.fat --invariant -F " + std::to_string(fat) + " " + extra + " '" + img +
       "' >/dev/null");
  return img;
}

std::string mt(const std::string& img, const std::string& cmd) {
  return must("MTOOLS_SKIP_CHECK=1 " + cmd + " -i '" + img + "' 2>&1");
}

std::vector<uint8_t> mt_read(const std::string& img, const std::string& path) {
  const std::string out = img + ".out";
  must("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i '" + img + "' '::" + path + "' '" + out + "'");
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void mt_write(const std::string& img, const std::string& path, const std::vector<uint8_t>& data) {
  const std::string in = img + ".in";
  {
    // The inner scope closes the stream, which puts the buffered bytes into the file before mcopy
    // reads it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  }
  must("MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + img + "' '" + in + "' '::" + path + "'");
}

std::vector<std::pair<uint32_t, uint32_t>> cluster_runs(const std::string& img,
                                                        const std::string& path) {
  const std::string out = must("MTOOLS_SKIP_CHECK=1 mshowfat -i '" + img + "' '::" + path + "'");
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // Runs are listed as <first-last>, or <first> for a single cluster.
  for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
    // For "<2-5> <9>" the loop yields {2, 5} and {9, 9}. Without a dash, substr takes the whole
    // run as the first number and the last cluster repeats it.
    const size_t end = out.find('>', at);
    if (end == std::string::npos) break;
    const std::string run = out.substr(at + 1, end - at - 1);
    const size_t dash = run.find('-');
    const uint32_t a = static_cast<uint32_t>(std::stoul(run.substr(0, dash)));
    const uint32_t b =
        dash == std::string::npos ? a : static_cast<uint32_t>(std::stoul(run.substr(dash + 1)));
    runs.emplace_back(a, b);
  }
  return runs;
}

std::string fsck_text(const std::string& img) {
  const Fsck f = fsck(img);
  // An empty answer therefore means both no messages and exit code 0.
  return f.rc == 0 ? f.messages : f.messages + "(exit " + std::to_string(f.rc) + ")";
}

}  // namespace fstest
