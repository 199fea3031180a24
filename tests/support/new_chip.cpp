#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "host.h"
#include "judge.h"

namespace hosttest {

bool new_chip(const std::string& image) {
  struct stat chip {}, fwprog {}, there {};
  if (::stat(image.c_str(), &there) == 0) return true;
  // A chip older than the programmer file it carries is another build's: left for the run
  // command to make.
  if (::stat(CARDV_FACTORY_CHIP, &chip) != 0 || ::stat(CARDV_FWPROG_FILE, &fwprog) != 0 ||
      chip.st_mtim.tv_sec < fwprog.st_mtim.tv_sec ||
      (chip.st_mtim.tv_sec == fwprog.st_mtim.tv_sec && chip.st_mtim.tv_nsec < fwprog.st_mtim.tv_nsec))
    return false;
  // Under a name of its own until whole, as the run command makes a chip.
  const std::string fresh = image + ".copy";
  if (copy_sparse(CARDV_FACTORY_CHIP, fresh) && std::rename(fresh.c_str(), image.c_str()) == 0)
    return true;
  std::remove(fresh.c_str());
  return false;
}

}  // namespace hosttest
