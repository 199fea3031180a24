// nvd: saves, loads, erases, tests and lists the objects of the non-volatile stores.
#include <cstring>

#include "cmds.h"
#include "ff.h"
#include "nvd.h"
#include "stgcmd.h"

namespace {

// The position of a word is the instance number handed to the store functions, and NVD_SHOWN is
// indexed by the same number. The two lists must keep the same order, and only this one needs the
// closing null, because it is searched.
constexpr const char* NVD_WORDS[] = {"pref", "calib", nullptr};
constexpr const char* NVD_SHOWN[] = {"nvd-pref", "nvd-calib"};
// Kept apart from -1, which marks a wrong name. Callers that accept "all" therefore have to
// compare with -1 and not just test for a negative value.
constexpr int NVD_ALL = -2;

void nvd_usage(qovsh_env* env, const char* cmd) {
  constexpr const char L[] = "pref|calib";
  qovsh_printf(env, "Usage: %s save [%s] [id] [filename]\n", cmd, L);
  qovsh_printf(env, "       %s load [%s] [id] [filename]\n", cmd, L);
  qovsh_printf(env, "       %s erase [%s|all] [id|all]\n", cmd, L);
  qovsh_printf(env, "       %s erase_entire [%s|all]\n", cmd, L);
  qovsh_printf(env, "       %s sf [%s|all] [size] [objects]\n", cmd, L);
  qovsh_printf(env, "       %s stat [%s|all]\n", cmd, L);
  qovsh_printf(env, "       %s deinit [%s|all]\n", cmd, L);
}

// The instance a word names (0, 1, or NVD_ALL where allowed); -1 after the message.
int nvd_instance(qovsh_env* env, const char* word, bool all) {
  // Where "all" is not allowed, the word falls through to the search and is rejected like any
  // other unknown name.
  if (all && std::strcmp(word, "all") == 0) return NVD_ALL;
  const int i = stgcmd_index(NVD_WORDS, word);
  if (i < 0) qovsh_printf(env, "wrong nvd, it should be pref or calib");
  return i;
}

// Copies a file into one object. The whole file is read into memory before the store is called, so
// a file that can't be read in full leaves the object as it was. Each exit after the open closes
// the file.
int nvd_save(qovsh_env* env, int inst, int id, const char* path) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) {
    qovsh_printf(env, "File is not exist!\n");
    return -1;
  }
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) {
    qovsh_printf(env, "ff_fstat error!\n");
    ff_fclose(f);
    return -1;
  }
  // The size is tested before it is narrowed to 32 bits. Without this, a file of 4 GiB plus 10
  // bytes would become a size of 10, and only its first bytes would be stored as if they were all
  // of it.
  if (st.size >= (uint64_t{1} << 32)) {
    qovsh_printf(env, "ff_fread error!\n");
    ff_fclose(f);
    return -1;
  }
  const uint32_t size = static_cast<uint32_t>(st.size);
  StgBlock buf(size, false);
  if (!buf.p) {
    qovsh_printf(env, "out of memory!\n");
    ff_fclose(f);
    return -1;
  }
  if (ff_fread(buf.p, 1, size, f) != size) {
    qovsh_printf(env, "ff_fread error!\n");
    ff_fclose(f);
    return -1;
  }
  const int r = nvd_api_save(inst, id, buf.p, size);
  ff_fclose(f);
  return r;
}

// Copies one object out to a file. The stored size comes first because it sets the size of the
// buffer, and a negative size is an error code that is returned unchanged.
int nvd_load(qovsh_env* env, int inst, int id, const char* path) {
  const int size = nvd_api_get_size(inst, id);
  if (size < 0) return size;
  StgBlock buf(static_cast<uint32_t>(size), false);
  // A null buffer is an error only if there is something to hold, so an object of size zero
  // carries on and gives an empty file.
  if (!buf.p && size > 0) {
    qovsh_printf(env, "out of memory!\n");
    return -1;
  }
  const int r = nvd_api_load(inst, id, buf.p, static_cast<uint32_t>(size));
  if (r != 0) return r;
  // The file is opened only after the object has been loaded, so a missing or damaged object
  // doesn't disturb a file that already exists under that name.
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) {
    qovsh_printf(env, "File is not exist!\n");
    return -1;
  }
  if (size > 0 &&
      ff_fwrite(buf.p, 1, static_cast<uint32_t>(size), f) != static_cast<uint32_t>(size))
    qovsh_printf(env, "ff_fwrite error!\n");
  ff_fclose(f);
  return r;
}

// The store's self-test: objects saves and loads of size bytes, ids in turn.
int nvd_sf(qovsh_env* env, int inst, uint32_t size, uint32_t objects) {
  StgBlock buf(size, false);
  if (!buf.p) return 0;
  const int first = inst == NVD_ALL ? 0 : inst;
  const int last = inst == NVD_ALL ? NVD_INSTANCES - 1 : inst;
  int r = 0;
  for (int i = first; i <= last; ++i) {
    NVD_INFO info{};
    nvd_api_get_info(i, &info);
    if (info.objects == 0) {
      // A store that holds no object has no id to test.
      qovsh_printf(env, "%s:\tno objects to test\n", NVD_SHOWN[i]);
      r = -1;
      continue;
    }
    // The length for the next save. It is replaced by the size read back after each save and never
    // exceeds the block, because larger sizes are rejected before the assignment.
    uint32_t n = size;
    for (uint32_t k = 0; k < objects; ++k) {
      // The ids wrap round when more objects are asked for than the store has: with 10 ids, 12
      // rounds use 0 to 9 and then 0 and 1. The check above guarantees that the divisor is not
      // zero.
      const int id = static_cast<int>(k % info.objects);
      // The pattern is written afresh each round because the load below reads into this same
      // buffer. Each byte is its offset modulo 256, so the comparison can work out the expected
      // value and needs no second copy.
      for (uint32_t b = 0; b < n; ++b) buf.p[b] = static_cast<uint8_t>(b % 256);
      bool ok = false;
      r = nvd_api_save(i, id, buf.p, n);
      if (r >= 0) {
        r = nvd_api_get_size(i, id);
        // A size read back larger than the block would overrun it.
        if (r >= 0 && static_cast<uint32_t>(r) > size) r = -1;
        if (r >= 0) {
          n = static_cast<uint32_t>(r);
          r = nvd_api_load(i, id, buf.p, n);
          ok = r >= 0;
          for (uint32_t b = 0; ok && b < n; ++b) ok = buf.p[b] == static_cast<uint8_t>(b % 256);
        }
      }
      qovsh_printf(env, "%s:\ttest object %d %s\n", NVD_SHOWN[i], id, ok ? "success" : "failure");
    }
  }
  if (r < 0) qovsh_printf(env, "nvd straightforward failure!\n");
  return r;
}

int nvd_erase(qovsh_env* env, int inst, const char* which) {
  const bool all = std::strcmp(which, "all") == 0;
  const int first = inst == NVD_ALL ? 0 : inst;
  const int last = inst == NVD_ALL ? NVD_INSTANCES - 1 : inst;
  int r = 0;
  for (int i = first; i <= last; ++i) {
    NVD_INFO info{};
    nvd_api_get_info(i, &info);
    // The range excludes hi, so id 5 runs from 5 to 6 and erases one object. It is worked out for
    // each instance because "all" depends on how many objects that store has.
    const uint32_t lo = all ? 0 : stgcmd_num(which);
    const uint32_t hi = all ? info.objects : lo + 1;
    for (uint32_t id = lo; id < hi; ++id) {
      if (nvd_api_erase(i, static_cast<int>(id)) < 0) {
        qovsh_printf(env, "%s: erase object %d failed\n", NVD_SHOWN[i], static_cast<int>(id));
        // A failure is remembered and the loop goes on, so one bad object doesn't stop the rest
        // from being erased, and a later success doesn't hide it.
        r = -1;
      }
    }
  }
  return r;
}

int nvd_stat(qovsh_env* env, int i) {
  NVD_INFO info{};
  nvd_api_get_info(i, &info);
  qovsh_printf(env, "%s\n", NVD_SHOWN[i]);
  qovsh_printf(env, "----------------------------------\n");
  qovsh_printf(env, "sector number of meta: %d\n", static_cast<int>(info.meta_sectors));
  qovsh_printf(env, "number of max objects: %d\n", static_cast<int>(info.objects));
  qovsh_printf(env, "number of objects sotred: %d\n", static_cast<int>(info.present));
  qovsh_printf(env, "number of free sectors: %d\n", static_cast<int>(info.free));
  // Two sectors are counted as one KB.
  qovsh_printf(env, "number of free size: %d KB\n\n", static_cast<int>(info.free / 2));
  // The second limit keeps the index below NVD_OBJECTS even if the store reports more objects than
  // that.
  for (uint32_t id = 0; id < info.objects && id < NVD_OBJECTS; ++id) {
    const NVD_OBJ& o = info.obj[id];
    qovsh_printf(env, "<object ID %d>\n", static_cast<int>(id));
    qovsh_printf(env, "object data size:        %d\n", static_cast<int>(o.size));
    qovsh_printf(env, "start sector of object:  %d\n", static_cast<int>(o.first));
    qovsh_printf(env, "sector number of object: %d\n", static_cast<int>(o.count));
    qovsh_printf(env, "crc check sum of object: 0x%x\n", o.crc);
    qovsh_printf(env, "\n");
  }
  return 0;
}

// One call per instance (erase_entire, stat, deinit); the result is the last instance's.
template <class F>
int nvd_each(qovsh_env* env, int inst, const char* what, F&& call) {
  const int first = inst == NVD_ALL ? 0 : inst;
  const int last = inst == NVD_ALL ? NVD_INSTANCES - 1 : inst;
  int r = 0;
  for (int i = first; i <= last; ++i) {
    r = call(i);
    // A null name turns the message off, which the stat listing uses. A failed call doesn't end
    // the loop, so the remaining instances are still handled.
    if (r < 0 && what) qovsh_printf(env, "%s: %s failed\n", NVD_SHOWN[i], what);
  }
  return r;
}

// Each form is recognised by its argument count and its word together. A known word with the wrong
// number of arguments therefore matches nothing and falls to the usage at the end.
int nvd_run(qovsh_env* env, int argc, char** argv) {
  const char* sub = argc >= 2 ? argv[1] : "";
  if (argc == 5 && (std::strcmp(sub, "save") == 0 || std::strcmp(sub, "load") == 0)) {
    const int inst = nvd_instance(env, argv[2], false);
    if (inst < 0) return -1;
    const int id = static_cast<int>(stgcmd_num(argv[3]));
    // Only "save" and "load" get this far, so the first letter is enough to tell them apart.
    return sub[0] == 's' ? nvd_save(env, inst, id, argv[4]) : nvd_load(env, inst, id, argv[4]);
  }
  if (argc == 5 && std::strcmp(sub, "sf") == 0) {
    const int inst = nvd_instance(env, argv[2], true);
    if (inst == -1) return 0;
    return nvd_sf(env, inst, stgcmd_num(argv[3]), stgcmd_num(argv[4]));
  }
  if (argc == 4 && std::strcmp(sub, "erase") == 0) {
    const int inst = nvd_instance(env, argv[2], true);
    return inst == -1 ? -1 : nvd_erase(env, inst, argv[3]);
  }
  if (argc == 3) {
    // The value -3 stands for a word that is none of the three. It skips the name lookup, so an
    // unknown subcommand gets the usage alone, without a complaint about the store name in front
    // of it.
    const int inst = std::strcmp(sub, "erase_entire") == 0 || std::strcmp(sub, "stat") == 0 ||
                             std::strcmp(sub, "deinit") == 0
                         ? nvd_instance(env, argv[2], true)
                         : -3;
    if (inst == -1) return -1;
    if (std::strcmp(sub, "erase_entire") == 0)
      return nvd_each(env, inst, "erase entire", [](int i) { return nvd_api_erase_all(i); });
    if (std::strcmp(sub, "stat") == 0)
      return nvd_each(env, inst, nullptr, [&](int i) { return nvd_stat(env, i); });
    if (std::strcmp(sub, "deinit") == 0)
      return nvd_each(env, inst, "deinit", [](int i) { return nvd_api_deinit(i); });
  }
  nvd_usage(env, argv[0]);
  return -4;  // the usage, told apart from a failure below
}

}  // namespace

int cmd_nvd(qovsh_env* env, int argc, char** argv) {
  const int r = nvd_run(env, argc, argv);
  // A usage error has already been explained by the usage text, so it is turned into -1 without
  // the failure line. Other negative results are printed with their code and returned unchanged.
  if (r == -4) return -1;
  if (r < 0) qovsh_printf(env, "failed (%d) ...\n", r);
  return r;
}
