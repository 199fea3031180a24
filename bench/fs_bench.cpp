// The FAT library against mtools on identical fresh card images, in host CPU seconds: one 1 GiB
// file written in 64 KiB writes; then folders of 2,000 and 20,000 files of 100 bytes with 8.3
// names, each created, listed, opened by name (in a shuffled order, so most names lie deep in
// the folder) and deleted by name; and 4,000 files whose long
// names share their first characters, so that every short name needs a numeric tail.
//   bench_fs [MiB of the big file, default 1024] [files of the big folder, default 20000] [lib]
// ("lib": the library's part alone, for profiling it.)
//   bench_fs folders [files...]   (default 1000 5000 20000 50000)
//   bench_fs folders-lib [files...]   (the library alone, with its card units a file)
// Folders of each size: creates, deletes in the same mount and after an unmount and a mount, in
// the order of creation and shuffled, and a delete and a create in two such folders in turn
// after a mount, three runs of the library each (min and median); mtools does a sample of the
// same work (see `folders_mtools`).
// The library runs in this process over the test block driver (image file, pwrite); mtools runs
// as child processes and is charged its children's CPU time. Both check their work against
// fsck.fat afterwards.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

using namespace fstest;

namespace {

constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kSmall = 100;
const std::string kEnv = "MTOOLS_SKIP_CHECK=1 ";

std::vector<uint8_t> fill(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed | 1;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x | 1);
  }
  return v;
}

std::string name_of(int i) {
  char n[32];
  snprintf(n, sizeof n, "F%07d.DAT", i);
  return n;
}

// Long names that share their first 16 characters.
std::string long_name_of(int i) {
  char n[48];
  snprintf(n, sizeof n, "recording_front_%05d.mp4", i);
  return n;
}

bool failed(const char* what) {
  fprintf(stderr, "bench_fs: %s failed\n", what);
  return false;
}

bool lib_open(const std::string& path, const char* mode, PF_HANDLE** h) {
  PF_STR s;
  pf_str_init(&s, path.c_str(), PF_STR_8BIT);
  return pf_open_core(&s, pf_open_mode(mode), h) == 0;
}

// The names in a fixed shuffled order: a look-up of each finds it anywhere in the folder.
std::vector<std::string> shuffled(std::vector<std::string> v) {
  uint32_t x = 0x9E3779B9u;
  for (size_t i = v.size(); i > 1; --i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    std::swap(v[i - 1], v[x % i]);
  }
  return v;
}

// One folder's work, in host CPU seconds.
struct Folder {
  double create, list, open, remove;
  double first_create;  // the first kMtoolsShared creations
};

// mtools takes minutes for thousands of names that share a prefix (its search for a free tail
// grows with the square of the names), so it makes the first 1,000 of them only.
constexpr size_t kMtoolsShared = 1000;

// The library on drive D: makes \dir, creates the files, lists them, opens each by name and
// deletes each by name.
bool lib_folder(const std::string& dir, const std::vector<std::string>& names,
                const std::vector<uint8_t>& small, bool all_steps, Folder* out) {
  PF_STR s;
  const std::string d = "D:\\" + dir;
  pf_str_init(&s, d.c_str(), PF_STR_8BIT);
  if (pf_mkdir_path(&s, nullptr) != 0) return failed("mkdir");
  double t0 = bench::cpu_now();
  for (const std::string& n : names) {
    if (&n - names.data() == kMtoolsShared) out->first_create = bench::cpu_now() - t0;
    PF_HANDLE* h = nullptr;
    uint32_t got = 0;
    if (!lib_open(d + "\\" + n, "w", &h)) return failed("create");
    if (pf_write_core(small.data(), 1, kSmall, h, &got) != 0 || pf_close_core(h) != 0)
      return failed("write and close");
  }
  out->create = bench::cpu_now() - t0;
  if (!all_steps) return true;
  t0 = bench::cpu_now();
  static PF_DTA dta;
  const std::string pat = d + "\\*.*";
  pf_str_init(&s, pat.c_str(), PF_STR_8BIT);
  size_t seen = 0;
  for (int32_t rc = pf_findfirst_core(&s, 0x7F, &dta); rc == 0; rc = pf_findnext_core(&dta))
    ++seen;
  out->list = bench::cpu_now() - t0;
  if (seen != names.size() + 2) {
    fprintf(stderr, "listed %zu entries, not %zu\n", seen, names.size() + 2);
    return false;
  }
  t0 = bench::cpu_now();
  for (const std::string& n : shuffled(names)) {
    PF_HANDLE* h = nullptr;
    if (!lib_open(d + "\\" + n, "r", &h) || pf_close_core(h) != 0) return failed("open by name");
  }
  out->open = bench::cpu_now() - t0;
  t0 = bench::cpu_now();
  for (const std::string& n : names) {
    const std::string p = d + "\\" + n;
    pf_str_init(&s, p.c_str(), PF_STR_8BIT);
    if (pf_remove_core(&s) != 0) return failed("delete by name");
  }
  out->remove = bench::cpu_now() - t0;
  return true;
}

// The source files mtools copies from: `names` of 100 bytes in a host folder.
std::string host_folder(TempDir& tmp, const std::string& dir, const std::vector<std::string>& names,
                        const std::vector<uint8_t>& small) {
  const std::string h = tmp.file(dir);
  run("mkdir -p '" + h + "'");
  for (const std::string& n : names) {
    FILE* f = fopen((h + "/" + n).c_str(), "wb");
    fwrite(small.data(), 1, kSmall, f);
    fclose(f);
  }
  return h;
}

// The names as mtools paths on one command line, in a file for xargs.
std::string arg_file(TempDir& tmp, const std::string& dir, const std::vector<std::string>& names,
                     const std::string& kind = "") {
  const std::string a = tmp.file(dir + kind + ".args");
  FILE* f = fopen(a.c_str(), "w");
  for (const std::string& n : names) fprintf(f, "::/%s/%s\n", dir.c_str(), n.c_str());
  fclose(f);
  return a;
}

// The same with mtools: mmd, mcopy of the host folder's files, mdir, mattrib of every name (a
// look-up by name, in the same shuffled order) and mdel of every name (xargs hands the names to as few processes as a
// command line allows).
bool mtools_folder(TempDir& tmp, const std::string& img, const std::string& dir,
                   const std::vector<std::string>& names, const std::string& host, bool all_steps,
                   Folder* out) {
  const std::string i = " -i '" + img + "' ";
  if (run(kEnv + "mmd" + i + "::/" + dir).rc != 0) return failed("mmd");
  double c0 = bench::children_cpu();
  if (run(kEnv + "mcopy" + i + "'" + host + "'/* ::/" + dir + "/").rc != 0) return failed("mcopy");
  out->create = bench::children_cpu() - c0;
  if (!all_steps) return true;
  c0 = bench::children_cpu();
  if (run(kEnv + "mdir" + i + "::/" + dir + " > /dev/null").rc != 0) return failed("mdir");
  out->list = bench::children_cpu() - c0;
  const std::string args = arg_file(tmp, dir, names);
  const std::string shuffled_args = arg_file(tmp, dir, shuffled(names), ".shuffled");
  c0 = bench::children_cpu();
  if (run(kEnv + "xargs -a '" + shuffled_args + "' mattrib" + i + "> /dev/null").rc != 0)
    return failed("mattrib");
  out->open = bench::children_cpu() - c0;
  c0 = bench::children_cpu();
  if (run(kEnv + "xargs -a '" + args + "' mdel" + i).rc != 0) return failed("mdel");
  out->remove = bench::children_cpu() - c0;
  return true;
}

bool clean(const std::string& img) {
  const Fsck f = fsck(img);
  if (f.rc != 0 || !f.messages.empty()) {
    fprintf(stderr, "fsck.fat on %s:\n%s\n", img.c_str(), f.messages.c_str());
    return false;
  }
  return true;
}

// Seconds, mtools' time over the library's, and the cost of one file in microseconds.
void row(const char* what, int files, double ours, double theirs) {
  printf("%-40s %10.3f %10.3f %8.2f %12.1f %12.1f\n", what, ours, theirs, theirs / ours,
         ours * 1e6 / files, theirs * 1e6 / files);
}

// ---- folders of any size ----

// The library's folder work on one card, drive D: mounted again when asked (as every boot does).
struct LibCard {
  ImgDisk* disk = nullptr;
  std::unique_ptr<Drive> drive;
  PF_VOLUME* vol = nullptr;

  bool attach(const std::string& img) {
    if (!disk) {
      reset_all();
      disk = new_disk();
      if (disk->open() != 0) return failed("disk");
    }
    disk->insert(img);
    uint32_t part = 0;
    if (pdm_open_partition(disk->handle, 0, &part) != 0) return failed("partition");
    drive = std::make_unique<Drive>(part, 'D', 8, 64, 2, 4);
    if (pf_attach_drive(&*drive) != 0) return failed("attach");
    vol = pf_volume_of_letter('D');
    return vol != nullptr;
  }
  bool remount() {
    return (pf_unmount_volume(vol, 0) == 0 && pf_mount_volume(vol, 0) == 0) || failed("remount");
  }
  bool mkdir(const std::string& dir) {
    PF_STR s;
    const std::string d = "D:\\" + dir;
    pf_str_init(&s, d.c_str(), PF_STR_8BIT);
    return pf_mkdir_path(&s, nullptr) == 0 || failed("mkdir");
  }
  static bool create(const std::string& dir, const std::string& n,
                     const std::vector<uint8_t>& small) {
    PF_HANDLE* h = nullptr;
    uint32_t got = 0;
    if (!lib_open("D:\\" + dir + "\\" + n, "w", &h)) return failed("create");
    return (pf_write_core(small.data(), 1, kSmall, h, &got) == 0 && pf_close_core(h) == 0) ||
           failed("write and close");
  }
  static bool remove(const std::string& dir, const std::string& n) {
    PF_STR s;
    const std::string p = "D:\\" + dir + "\\" + n;
    pf_str_init(&s, p.c_str(), PF_STR_8BIT);
    return pf_remove_core(&s) == 0 || failed("delete by name");
  }
  // Host CPU seconds of creating or deleting every name; negative when one fails.
  static double create_all(const std::string& dir, const std::vector<std::string>& names,
                           const std::vector<uint8_t>& small) {
    const double t0 = bench::cpu_now();
    for (const std::string& n : names)
      if (!create(dir, n, small)) return -1;
    return bench::cpu_now() - t0;
  }
  static double remove_all(const std::string& dir, const std::vector<std::string>& names) {
    const double t0 = bench::cpu_now();
    for (const std::string& n : names)
      if (!remove(dir, n)) return -1;
    return bench::cpu_now() - t0;
  }
};

// The rows of one folder size: the library's seconds of each run, mtools' seconds of its sample
// and the operations each timed.
enum Work {
  kCreate,
  kDelSameOrder,
  kDelSameShuffled,
  kDelAgainOrder,
  kDelAgainShuffled,
  kTurns,
  kWorks
};
constexpr const char* kWorkNames[kWorks] = {"create",
                                            "delete, same mount, in order",
                                            "delete, same mount, shuffled",
                                            "delete after a mount, in order",
                                            "delete after a mount, shuffled",
                                            "two folders in turn: delete + create"};
constexpr int kRuns = 3;

std::string new_name_of(int i) {
  char n[32];
  snprintf(n, sizeof n, "G%07d.DAT", i);
  return n;
}

// One run of the library on a fresh copy of `base`: every row of the folder size. Leaves the card
// with two full folders A and B (before their turns) at `full` when asked.
bool folders_lib(const std::string& base, const std::string& img, int n, int turns,
                 const std::vector<uint8_t>& small, double out[kWorks], const std::string& full,
                 uint64_t io[kWorks]) {
  std::vector<std::string> names, mixed;
  for (int i = 0; i < n; ++i) names.push_back(name_of(i));
  mixed = shuffled(names);
  run("cp --sparse=always '" + base + "' '" + img + "'");
  LibCard c;
  if (!c.attach(img) || !c.mkdir("A") || !c.mkdir("B")) return false;
  // (the card's 512-byte units read and written by each work, into `io`)
  uint64_t units = 0;
  auto io_from = [&] { units = c.disk->units_read + c.disk->units_written; };
  auto io_to = [&](Work w) { io[w] = c.disk->units_read + c.disk->units_written - units; };
  io_from();
  out[kCreate] = LibCard::create_all("A", names, small);
  io_to(kCreate);
  io_from();
  out[kDelSameOrder] = LibCard::remove_all("A", names);
  io_to(kDelSameOrder);
  if (LibCard::create_all("A", names, small) < 0) return false;
  io_from();
  out[kDelSameShuffled] = LibCard::remove_all("A", mixed);
  io_to(kDelSameShuffled);
  if (LibCard::create_all("A", names, small) < 0 || !c.remount()) return false;
  io_from();
  out[kDelAgainOrder] = LibCard::remove_all("A", names);
  io_to(kDelAgainOrder);
  if (LibCard::create_all("A", names, small) < 0 || !c.remount()) return false;
  io_from();
  out[kDelAgainShuffled] = LibCard::remove_all("A", mixed);
  io_to(kDelAgainShuffled);
  // A recorder's boot: two full folders, each step deleting the oldest file of one and making a
  // new one there, the folders in turn.
  if (LibCard::create_all("A", names, small) < 0 || LibCard::create_all("B", names, small) < 0 ||
      !c.remount())
    return false;
  if (!full.empty()) {
    if (pf_cache_flush(c.vol) != 0) return failed("flush");
    run("cp --sparse=always '" + img + "' '" + full + "'");
  }
  io_from();
  const double t0 = bench::cpu_now();
  for (int s = 0; s < turns; ++s) {
    const std::string dir = s % 2 ? "B" : "A";
    if (!LibCard::remove(dir, names[s / 2]) || !LibCard::create(dir, new_name_of(s / 2), small))
      return false;
  }
  out[kTurns] = bench::cpu_now() - t0;
  io_to(kTurns);
  for (double t : std::span<const double>(out, kWorks))
    if (t < 0) return false;
  return pf_unmount_volume(c.vol, 0) == 0 && clean(img);
}

// mtools' sample of the same work, `k` operations at the middle of each (every mtools command
// reads the folder afresh, as after a mount): `k` files copied in with one mcopy into a folder of
// n/2 files; `k` deletes in one mdel each way from full folders, those in order from the n/2-th
// name; and `turns` steps of one mdel and one mcopy, the folders in turn. An mtools command reads
// the folder from its first entry, so its cost at half the size is its mean over a whole run.
bool folders_mtools(TempDir& tmp, const std::string& base, int n, int k, int turns,
                    const std::vector<uint8_t>& small, const std::string& full,
                    double out[kWorks]) {
  const std::string img = tmp.file("theirs.img");
  std::vector<std::string> names, half, fresh;
  for (int i = 0; i < n; ++i) names.push_back(name_of(i));
  for (int i = 0; i < n / 2; ++i) half.push_back(name_of(i));
  for (int i = 0; i < k; ++i) fresh.push_back(new_name_of(i));
  // The folder of n/2 files, made by the library.
  run("cp --sparse=always '" + base + "' '" + img + "'");
  {
    LibCard c;
    if (!c.attach(img) || !c.mkdir("A") || LibCard::create_all("A", half, small) < 0 ||
        pf_unmount_volume(c.vol, 0) != 0)
      return false;
  }
  const std::string i = " -i '" + img + "' ";
  const std::string host = host_folder(tmp, "fresh" + std::to_string(n), fresh, small);
  double c0 = bench::children_cpu();
  if (run(kEnv + "mcopy" + i + "'" + host + "'/* ::/A/").rc != 0) return failed("mcopy");
  out[kCreate] = bench::children_cpu() - c0;
  if (!clean(img)) return false;
  // Deletes from the two full folders.
  run("cp --sparse=always '" + full + "' '" + img + "'");
  const std::vector<std::string> in_order(names.begin() + n / 2, names.begin() + n / 2 + k);
  const std::vector<std::string> mixed = shuffled(names);
  const std::vector<std::string> some(mixed.begin(), mixed.begin() + k);
  const std::string a = arg_file(tmp, "A", in_order), b = arg_file(tmp, "B", some);
  c0 = bench::children_cpu();
  if (run(kEnv + "xargs -a '" + a + "' mdel" + i).rc != 0) return failed("mdel");
  out[kDelSameOrder] = out[kDelAgainOrder] = bench::children_cpu() - c0;
  c0 = bench::children_cpu();
  if (run(kEnv + "xargs -a '" + b + "' mdel" + i).rc != 0) return failed("mdel");
  out[kDelSameShuffled] = out[kDelAgainShuffled] = bench::children_cpu() - c0;
  if (!clean(img)) return false;
  // The folders in turn, on the full folders again.
  run("cp --sparse=always '" + full + "' '" + img + "'");
  const std::string one = host + "/" + fresh[0];
  c0 = bench::children_cpu();
  for (int s = 0; s < turns; ++s) {
    const std::string dir = s % 2 ? "B" : "A";
    if (run(kEnv + "mdel" + i + "::/" + dir + "/" + names[s / 2]).rc != 0 ||
        run(kEnv + "mcopy" + i + "'" + one + "' ::/" + dir + "/" + new_name_of(s / 2)).rc != 0)
      return failed("mdel and mcopy");
  }
  out[kTurns] = bench::children_cpu() - c0;
  const bool ok = clean(img);
  run("rm -f '" + img + "'");
  return ok;
}

int folders_main(int argc, char** argv) {
  // ("folders-lib": the library alone, with the card units it reads and writes for one file)
  const bool with_mtools = std::string(argv[1]) == "folders";
  std::vector<int> sizes;
  for (int a = 2; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
  if (sizes.empty()) sizes = {1000, 5000, 20000, 50000};
  int biggest = 0;
  for (int n : sizes) biggest = std::max(biggest, n);
  TempDir dir;
  const std::string base = dir.file("base.img"), ours = dir.file("ours.img"),
                    full = dir.file("full.img");
  // Two folders of the biggest size in clusters of 4 KiB, with room to spare (and enough
  // clusters to be FAT32).
  make_sparse(base, std::max<uint64_t>((uint64_t(biggest) * 2 * 4096 >> 20 << 20) + (64u << 20),
                                       320u << 20));
  if (run("mkfs.fat -F 32 -s 8 '" + base + "'").rc != 0) return 1;
  const auto small = fill(kSmall, 9);
  printf("%-46s %9s %9s %9s %7s %11s %11s\n", "host CPU seconds (library: 3 runs)", "lib min",
         "lib med", "mtools", "ratio", "lib us/op", "mtools us/op");
  for (int n : sizes) {
    const int k = std::min(n / 5, 1000), turns = std::min(n, 5000), mturns = std::min(n / 10, 100);
    double runs[kRuns][kWorks]{}, theirs[kWorks]{};
    uint64_t io[kWorks]{};
    for (int r = 0; r < kRuns; ++r)
      if (!folders_lib(base, ours, n, turns, small, runs[r], r == 0 ? full : "", io)) return 1;
    if (with_mtools && !folders_mtools(dir, base, n, k, mturns, small, full, theirs)) return 1;
    run("rm -f '" + ours + "' '" + full + "'");
    for (int w = 0; w < kWorks; ++w) {
      double v[kRuns];
      for (int r = 0; r < kRuns; ++r) v[r] = runs[r][w];
      std::sort(v, v + kRuns);
      const int ops = w == kTurns ? turns : n, mops = w == kTurns ? mturns : k;
      const double med = v[kRuns / 2] * 1e6 / ops, them = theirs[w] * 1e6 / mops;
      if (!with_mtools) {
        printf("%-46s %9.3f %9.3f %5.1f/%5.1f us, %6.1f card units a file\n",
               (std::to_string(n) + " files: " + kWorkNames[w]).c_str(), v[0], v[kRuns / 2],
               v[0] * 1e6 / ops, med, double(io[w]) / ops);
        continue;
      }
      printf("%-46s %9.3f %9.3f %9.3f %7.1f %5.1f/%5.1f %11.1f\n",
             (std::to_string(n) + " files: " + kWorkNames[w]).c_str(), v[0], v[kRuns / 2],
             theirs[w], them / med, v[0] * 1e6 / ops, med, them);
    }
    fflush(stdout);
  }
  printf("fsck.fat: every image clean\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]).starts_with("folders")) return folders_main(argc, argv);
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  TempDir dir;
  const std::string base = dir.file("base.img"), ours = dir.file("ours.img"),
                    theirs = dir.file("theirs.img");
  make_sparse(base, (mib + 512) << 20);
  if (run("mkfs.fat -F 32 -s 8 '" + base + "'").rc != 0) return 1;
  run("cp --sparse=always '" + base + "' '" + ours + "' && cp --sparse=always '" + base + "' '" +
      theirs + "'");
  const auto chunk = fill(kChunk, 7);
  const auto small = fill(kSmall, 9);
  // The source files mtools copies from.
  const std::string big_src = dir.file("big.bin");
  {
    FILE* f = fopen(big_src.c_str(), "wb");
    for (uint64_t i = 0; i < (mib << 20) / kChunk; ++i) fwrite(chunk.data(), 1, kChunk, f);
    fclose(f);
  }
  std::vector<std::string> folder_names[2], shared_names;
  const int folder_sizes[2] = {2000, files};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < folder_sizes[k]; ++i) folder_names[k].push_back(name_of(i));
  for (int i = 0; i < 4000; ++i) shared_names.push_back(long_name_of(i));
  const std::vector<std::string> shared_mtools(shared_names.begin(),
                                               shared_names.begin() + kMtoolsShared);
  const std::string hosts[3] = {host_folder(dir, "small", folder_names[0], small),
                                host_folder(dir, "many", folder_names[1], small),
                                host_folder(dir, "shared", shared_mtools, small)};
  const char* dirs[3] = {"SMALL", "MANY", "SHARED"};

  // ---- the library ----
  reset_all();
  ImgDisk* disk = new_disk();
  if (disk->open() != 0) return 1;
  disk->insert(ours);
  uint32_t part = 0;
  pdm_open_partition(disk->handle, 0, &part);
  Drive drive(part, 'D', 8, 64, 2, 4);
  if (pf_attach_drive(&drive) != 0) return 1;
  PF_VOLUME* vol = pf_volume_of_letter('D');
  PF_STR s;
  double t0 = bench::cpu_now();
  pf_str_init(&s, "D:\\big.bin", PF_STR_8BIT);
  PF_HANDLE* h = nullptr;
  if (pf_open_core(&s, pf_open_mode("w"), &h) != 0) return 1;
  for (uint64_t i = 0; i < (mib << 20) / kChunk; ++i) {
    uint32_t n = 0;
    if (pf_write_core(chunk.data(), 1, kChunk, h, &n) != 0 || n != kChunk) return 1;
  }
  if (pf_close_core(h) != 0) return 1;
  const double ours_big = bench::cpu_now() - t0;
  Folder ours_f[3]{}, theirs_f[3]{};
  if (!lib_folder(dirs[0], folder_names[0], small, true, &ours_f[0]) ||
      !lib_folder(dirs[1], folder_names[1], small, true, &ours_f[1]) ||
      !lib_folder(dirs[2], shared_names, small, false, &ours_f[2]))
    return 1;
  if (pf_unmount_volume(vol, 0) != 0) return 1;
  if (argc > 3 && std::string(argv[3]) == "lib") {
    for (int k = 0; k < 3; ++k)
      printf("%s: create %.3f list %.3f open %.3f delete %.3f\n", dirs[k], ours_f[k].create,
             ours_f[k].list, ours_f[k].open, ours_f[k].remove);
    return clean(ours) ? 0 : 1;
  }

  // ---- mtools ----
  double c0 = bench::children_cpu();
  if (run(kEnv + "mcopy -i '" + theirs + "' '" + big_src + "' ::/big.bin").rc != 0) return 1;
  const double theirs_big = bench::children_cpu() - c0;
  for (int k = 0; k < 3; ++k)
    if (!mtools_folder(dir, theirs, dirs[k], k == 2 ? shared_mtools : folder_names[k], hosts[k],
                       k < 2, &theirs_f[k]))
      return 1;

  const bool ok = clean(ours) && clean(theirs);
  printf("%-40s %10s %10s %8s %12s %12s\n", "host CPU seconds", "library", "mtools",
         "ratio", "lib us/file", "mtools us/f");
  printf("%-40s %10.3f %10.3f %8.2f %9.0f MiB/s %6.0f MiB/s\n",
         (std::to_string(mib) + " MiB file, 64 KiB writes").c_str(), ours_big, theirs_big,
         theirs_big / ours_big, double(mib) / ours_big, double(mib) / theirs_big);
  for (int k = 0; k < 2; ++k) {
    const int n = folder_sizes[k];
    const std::string f = std::to_string(n) + " files: ";
    row((f + "create").c_str(), n, ours_f[k].create, theirs_f[k].create);
    row((f + "list").c_str(), n, ours_f[k].list, theirs_f[k].list);
    row((f + "open by name").c_str(), n, ours_f[k].open, theirs_f[k].open);
    row((f + "delete by name").c_str(), n, ours_f[k].remove, theirs_f[k].remove);
  }
  row("shared-prefix long names: first 1000", int(kMtoolsShared), ours_f[2].first_create,
      theirs_f[2].create);
  printf("%-40s %10.3f %10s %8s %12.0f\n", "shared-prefix long names: all 4000", ours_f[2].create,
         "-", "-", ours_f[2].create * 1e6 / 4000);
  printf("fsck.fat: %s\n", ok ? "both images clean" : "FAILED");
  return ok ? 0 : 1;
}
