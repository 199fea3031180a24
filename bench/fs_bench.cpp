// The FAT library against mtools on identical fresh card images, in host CPU seconds: one 1 GiB
// file written in 64 KiB writes, then 2000 files of 100 bytes created in one directory.
//   bench_fs [MiB of the big file, default 1024]
// The library runs in this process over the test block driver (image file, pwrite); mtools runs
// as child processes and is charged its children's CPU time. Both check their work against
// fsck.fat afterwards.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

using namespace fstest;

namespace {

constexpr uint32_t kChunk = 64 * 1024;
constexpr int kFiles = 2000;
constexpr uint32_t kSmall = 100;

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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
  snprintf(n, sizeof n, "file%04d.dat", i);
  return n;
}

bool clean(const std::string& img) {
  const Fsck f = fsck(img);
  if (f.rc != 0 || !f.messages.empty()) {
    fprintf(stderr, "fsck.fat on %s:\n%s\n", img.c_str(), f.messages.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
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
    run("mkdir -p '" + dir.file("small") + "'");
    for (int i = 0; i < kFiles; ++i) {
      FILE* s = fopen((dir.file("small") + "/" + name_of(i)).c_str(), "wb");
      fwrite(small.data(), 1, kSmall, s);
      fclose(s);
    }
  }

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
  t0 = bench::cpu_now();
  pf_str_init(&s, "D:\\many", PF_STR_8BIT);
  if (pf_mkdir_path(&s, nullptr) != 0) return 1;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = "D:\\many\\" + name_of(i);
    pf_str_init(&s, p.c_str(), PF_STR_8BIT);
    if (pf_open_core(&s, pf_open_mode("w"), &h) != 0) return 1;
    uint32_t n = 0;
    if (pf_write_core(small.data(), 1, kSmall, h, &n) != 0 || pf_close_core(h) != 0) return 1;
  }
  if (pf_unmount_volume(vol, 0) != 0) return 1;
  const double ours_many = bench::cpu_now() - t0;

  // ---- mtools ----
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  double c0 = children_cpu();
  if (run(env + "mcopy -i '" + theirs + "' '" + big_src + "' ::/big.bin").rc != 0) return 1;
  const double theirs_big = children_cpu() - c0;
  c0 = children_cpu();
  if (run(env + "mmd -i '" + theirs + "' ::/many && " + env + "mcopy -i '" + theirs + "' '" +
          dir.file("small") + "'/*.dat ::/many/")
          .rc != 0)
    return 1;
  const double theirs_many = children_cpu() - c0;

  const bool ok = clean(ours) && clean(theirs);
  const double mb = double(mib);
  printf("%-34s %12s %12s %8s\n", "host CPU seconds", "library", "mtools", "ratio");
  printf("%-34s %12.3f %12.3f %8.2f\n", (std::to_string(mib) + " MiB file, 64 KiB writes").c_str(),
         ours_big, theirs_big, theirs_big / ours_big);
  printf("%-34s %12.3f %12.3f %8.2f\n", "2000 files in one directory", ours_many, theirs_many,
         theirs_many / ours_many);
  printf("%-34s %12.3f %12.3f %8.2f\n", "both", ours_big + ours_many, theirs_big + theirs_many,
         (theirs_big + theirs_many) / (ours_big + ours_many));
  printf("rates per host CPU second: library %.0f MiB/s and %.0f files/s; mtools %.0f MiB/s and "
         "%.0f files/s\n",
         mb / ours_big, kFiles / ours_many, mb / theirs_big, kFiles / theirs_many);
  printf("fsck.fat: %s\n", ok ? "both images clean" : "FAILED");
  return ok ? 0 : 1;
}
