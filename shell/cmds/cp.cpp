#include <cstring>

#include "cmds.h"
#include "fdest.h"
#include "sysmem.h"

namespace {
constexpr uint32_t COPY_BUF = 0x20000;

// Closes a file when the copy ends, however it ends.
struct FileGuard {
  FF_FILE* f = nullptr;
  ~FileGuard() {
    if (f) ff_fclose(f);
  }
};

// One file into another through buf: 0, or -2 after printing the failure.
int copy_one(qovsh_env* env, const char* cmd, const char* from, const char* to, uint8_t* buf) {
  FileGuard src, dst;
  src.f = ff_fopen(from, "r");
  if (!src.f) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, from, qovsh_ferr_text());
    return -2;
  }
  dst.f = ff_fopen(to, "w");
  if (!dst.f) {
    qovsh_printf(env, "%s: '%s' %s!\n", cmd, to, qovsh_ferr_text());
    return -2;
  }
  for (;;) {
    const uint32_t n = ff_fread(buf, 1, COPY_BUF, src.f);
    if (n == 0 || n > COPY_BUF) break;
    // A write that stores less than was read has lost data: the card is full or failing.
    if (ff_fwrite(buf, 1, n, dst.f) != n) {
      qovsh_printf(env, "%s: I/O error\n", cmd);
      return -2;
    }
  }
  const int a = ff_fclose(dst.f);
  dst.f = nullptr;
  if (a != 0) {
    qovsh_printf(env, "%s: I/O error\n", cmd);
    return -2;
  }
  return 0;
}
}  // namespace

int cmd_cp(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "Usage: %s [from] [to]\n", argv[0]);
    return -1;
  }
  VP buf = nullptr;
  if (pget_mpl(HEAP_MPLID, COPY_BUF, &buf) != E_OK || !buf) {
    qovsh_printf(env, "%s: out of memory!\n", argv[0]);
    return -2;
  }
  int rc = 0;
  if (argv[1][0] == '/') {
    // A file of the device layer ("/host/..."): named whole, no drive to search.
    const char* slash = std::strrchr(argv[1], '/');
    char to[FCMD_PATH];
    if (!fcmd_enter_cwd(env)) {
      rc = FCMD_OFFLINE;
    } else if (!fcmd_dest(argv[2], false, slash + 1, to)) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], argv[2], "Invalid argument");
      rc = -2;
    } else {
      rc = copy_one(env, argv[0], argv[1], to, static_cast<uint8_t*>(buf));
    }
  } else if (!fcmd_enter_cwd(env)) {
    rc = FCMD_OFFLINE;
  } else {
    const bool wildcard = std::strchr(argv[1], '*') != nullptr;
    bool any = false;
    rc = fcmd_walk(argv[1], [&](const FcmdMatch& m) {
      if (fcmd_attr(*m.dta) & 0x10) return 0;
      any = true;
      char to[FCMD_PATH];
      if (!fcmd_dest(argv[2], wildcard, m.name, to)) {
        qovsh_printf(env, "%s: '%s' %s!\n", argv[0], argv[2], "Invalid argument");
        return -2;
      }
      const int r = copy_one(env, argv[0], m.path, to, static_cast<uint8_t*>(buf));
      if (r != 0) return r;
      return wildcard ? 0 : 1;
    });
    if (rc > 0) rc = 0;
    if (rc == 0 && !any) {
      qovsh_printf(env, "%s: %s not found!\n", argv[0], argv[1]);
      rc = -3;
    }
  }
  rel_mpl(HEAP_MPLID, buf);
  return rc;
}
