// Host-side test helpers every test program shares: a temporary directory, the outside tools run
// as shell commands, and whole files read and written.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

// A temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }
};

struct Cmd {
  int rc;           // the exit status, -1 when the command could not run or was killed
  std::string out;  // standard output and standard error together
};
Cmd run(const std::string& cmd);
// The Python interpreter that has Pillow: Debian's, which a PATH of other interpreters may hide.
std::string pillow_python();
// The bands' ripple over the pictures `from` to `to` - 1 of a numbered PNG sequence (`pattern` a
// printf pattern of the number, pictures `fps` a second): the amplitude of each row mean's
// variation at `hz`, in per cent of the row's mean, averaged over the rows from 1/4 to 17/20 of
// the height (clear of the stamps), by numpy (BT.601 luma); -1 when it could not be measured.
double row_ripple(const std::string& pattern, int from, int to, double hz, double fps = 30);

// The run command's option for a NAND chip of this test process's own, a new board's chip
// (new_chip below) removed with the process. Boots write drive A:, and tests run side by side: none may share the
// chip beside the program with another.
std::string own_nand_option();
std::string own_nand_image();  // its file
// A new board's chip at `image`, as the run command would make it there: a copy of the one this
// build made (tests/factory_nand.img), so that a test process need not program a chip of its
// own. True when `image` is there; false when the build has no chip as new as its programmer
// file, and the run command (or prepare_nand) makes it.
bool new_chip(const std::string& image);

// A folder for pictures a person may look at after the run, emptied first: `name` in the test's
// working directory, inside the build tree, so that runs of other trees side by side keep theirs.
std::string kept_folder(const std::string& name);

// Polls `done` every `step_ms` of the wall clock until it holds; false only when HANG_MS pass
// first. For a wait on another process or thread, which a loaded machine stretches without bound:
// the bound ends a hang, and never judges how long the wait took.
inline constexpr int HANG_MS = 2 * 60 * 1000;
bool wait_until(const std::function<bool()>& done, int step_ms = 10);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);
// False when the file cannot be written whole.
bool write_file(const std::string& path, const std::vector<uint8_t>& data);

}  // namespace hosttest
