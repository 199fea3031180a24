/*
 * Boots a simulated board with an SD card image and drives its console, so that a test sees what a
 * command prints and returns. A Shell powers the board on and steps it until the output ends in a
 * quiet prompt; type sends keys, waits the same way and returns the output since. The function run
 * goes round the console: it looks up a handler and calls it on a firmware task with the Job's
 * environment, whose putc fills one shared string. Each card image is made once, so a test finds
 * what earlier ones left on it.
 */
#include "shellrig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cardtask.h"
#include "judge.h"
#include "nand_board.h"
#include "tools.h"

namespace shelltest {

namespace {

std::string made_card(uint64_t size, sim::SdCardKind kind) {
  // Static, because the returned paths stay in use long after this call. The size is part of the
  // file name, which keeps the two cards apart.
  static fstest::TempDir dir;
  const std::string path = dir.file("card" + std::to_string(size) + ".img");
  CardSpec spec;
  spec.image = path;
  spec.size = size;
  spec.kind = kind;
  spec.speed = "instant";
  EXPECT_TRUE(prepare_card(spec, sim::DEFAULT_CMDLINE));
  return path;
}

}  // namespace

const std::string& card_image() {
  static const std::string img = made_card(4ull << 30, sim::SdCardKind::SdHc);
  return img;
}

const std::string& small_card_image() {
  static const std::string img = made_card(64ull << 20, sim::SdCardKind::SdV2);
  return img;
}

uint64_t partition_offset(const std::string& img) {
  // A negative start is raised to 0 before the cast: -1 would turn into a byte offset of 2^64 - 1.
  return static_cast<uint64_t>(std::max<int64_t>(hosttest::card_volume_start(img), 0));
}

std::string mtools_volume(const std::string& img) {
  return "'" + img + "@@" + std::to_string(partition_offset(img)) + "'";
}

std::string fsck_card(const std::string& img) {
  fstest::TempDir dir;
  const std::string part = dir.file("part.img");
  const uint64_t start = partition_offset(img);
  fstest::extract(img, start, std::filesystem::file_size(img) - start, part);
  const fstest::Fsck f = fstest::fsck(part);
  // A failing exit status adds text of its own, so a caller that compares with "" notices it even
  // when fsck printed nothing.
  return f.rc == 0 ? f.messages : "fsck.fat failed: " + f.messages;
}

std::function<void(Shell&)> Shell::before_prompt;
std::string Shell::nand_image;
std::string Shell::nand_romfs;

// The image is made by a board of its own, before this one. The car recorder stays off: it would
// record onto the card the shell's commands work on.
Shell::Shell(const std::string& cmdline, const std::string& image) {
  sim::BoardConfig cfg;
  cfg.cmdline = cmdline + " app=disable";
  board_ = std::make_unique<sim::Board>(cfg);
  CardSpec spec;
  spec.image = image;
  spec.speed = "instant";
  std::string why;
  EXPECT_TRUE(insert_card(*board_, spec, &why)) << why;
  if (!nand_image.empty()) {
    EXPECT_TRUE(prepare_nand(nand_image, nand_romfs));
    board_->fit_nand(open_nand(nand_image));
  }
  cardtask::arm(false);
  board_->power_on();
  if (before_prompt) before_prompt(*this);
  booted_ = wait_prompt(30 * sim::NS_PER_S);
  EXPECT_TRUE(booted_) << board_->console();
}

Shell::~Shell() {
  // Checked here so that each test with a Shell also fails on accesses the bus counted as errors.
  EXPECT_EQ(board_->bus_errors(), 0u);
  board_.reset();
  cardtask::disarm();
}

void Shell::send(const std::string& keys) { board_->uart.receive(keys); }

void Shell::run_for(sim::ns_t t) { board_->run_for(t); }

// Steps the board 5 ms at a time, and new output restarts the quiet time, so a "> " in the middle
// of a listing does not end the wait. Right after send the old prompt still ends the console;
// QUIET is then also the time the firmware has to echo the first key.
bool Shell::wait_prompt(sim::ns_t limit) {
  const sim::ns_t end = board_->now() + limit;
  size_t seen = board_->console().size();
  sim::ns_t quiet_since = board_->now();
  while (board_->now() < end) {
    // A stop for another reason than the elapsed slice gives up at once instead of using up the
    // limit.
    if (board_->run_for(5 * sim::NS_PER_MS) != sim::Stop::TimeReached) return false;
    const std::string& c = board_->console();
    if (c.size() != seen) {
      seen = c.size();
      quiet_since = board_->now();
      continue;
    }
    if (c.size() >= 2 && c.compare(c.size() - 2, 2, "> ") == 0 &&
        board_->now() - quiet_since >= QUIET)
      return true;
  }
  return false;
}

std::string Shell::type(const std::string& keys, sim::ns_t limit) {
  // Taken before the keys go in, so the echo belongs to the returned text.
  const size_t mark = board_->console().size();
  send(keys);
  EXPECT_TRUE(wait_prompt(limit)) << "after '" << keys << "': " << board_->console().substr(mark);
  return board_->console().substr(mark);
}

bool Shell::on_task(std::function<void()> work, sim::ns_t limit) {
  return cardtask::run(*board_, std::move(work), limit);
}

void Shell::unmount() { cardtask::unmount(*board_); }

namespace {
// One buffer for all jobs: run clears it before each handler, so two runs must not overlap.
std::string captured;
int capture_putc(intptr_t, uint8_t b, int) {
  if (b != '\r') captured.push_back(static_cast<char>(b));
  return 1;
}
}  // namespace

Job::Job() : env(new qovsh_env{}) {
  env->out_flags = QOVSH_CH_CONSOLE;
  env->putc = capture_putc;
  std::strcpy(env->cwd, "d:\\");
}
Job::~Job() { delete env; }

// Words beyond SHPARSE_WORDS are dropped and long ones are cut to SHPARSE_WORD_LEN - 1 characters.
// Two blanks in a row give an empty word. The line needs at least one word, as argv[0] is looked
// up in any case. The Job keeps its directory from one run to the next.
Result run(Shell& sh, Job& job, const std::string& line) {
  qovsh_env* env = job.env;
  env->argc = 0;
  size_t at = 0;
  while (at < line.size() && env->argc < SHPARSE_WORDS) {
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string w = line.substr(at, end - at);
    std::snprintf(env->args[env->argc], SHPARSE_WORD_LEN, "%s", w.c_str());
    env->argv[env->argc] = env->args[env->argc];
    ++env->argc;
    at = end + 1;
  }
  captured.clear();
  // Stays in the result when no handler is found or the task does not end, so the caller's status
  // check fails too.
  int rc = 12345;
  const qovsh_handler h = qovsh_cmd_lookup(env->argv[0]);
  EXPECT_TRUE(h) << line;
  if (!h) return {rc, ""};
  EXPECT_TRUE(sh.on_task([&] { rc = h(env, env->argc, env->argv); }));
  return {rc, captured};
}

std::string render(const std::string& bytes) {
  fstest::TempDir dir;
  const std::string in = dir.file("screen.bin");
  {
    std::ofstream f(in, std::ios::binary);
    f << bytes;
  }
  const std::string py = dir.file("render.py");
  {
    std::ofstream f(py);
    // The screen has 300 columns and 400 lines; with longer output the first lines scroll off and
    // are not returned.
    f << "import sys, pyte\n"
         "screen = pyte.Screen(300, 400)\n"
         "stream = pyte.ByteStream(screen)\n"
         "stream.feed(open(sys.argv[1], 'rb').read())\n"
         "lines = [l.rstrip() for l in screen.display]\n"
         "while lines and not lines[-1]: lines.pop()\n"
         "sys.stdout.write('\\n'.join(lines) + '\\n')\n";
  }
  const fstest::Cmd r = fstest::run("/usr/bin/python3 '" + py + "' '" + in + "'");
  EXPECT_EQ(r.rc, 0) << r.out;
  return r.out;
}

}  // namespace shelltest
