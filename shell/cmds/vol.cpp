/*
 * Prints the label and the space figures of a FAT drive or, when a name is given, sets the label
 * instead. The drive is a single letter.
 */
#include <cstring>

#include "cmds.h"

int cmd_vol(qovsh_env* env, int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists.
  if ((argc != 2 && argc != 3) || std::strlen(argv[1]) != 1) {
    qovsh_printf(env, "Usage: %s [drive] [name]\n", argv[0]);
    return -1;
  }
  const char letter = argv[1][0];
  if (argc == 3) {
    // A FAT label holds 11 characters: the rest of a longer word is cut, the field terminated.
    char label[12] = {};
    std::strncpy(label, argv[2], 11);
    if (ff_setvol(letter, label) != 0) {
      qovsh_printf(env, "set volume on %c drive failed: %s!\n", letter, qovsh_ferr_text());
      return -3;
    }
    qovsh_printf(env, "volume on %c drive changed\n", letter);
    return 0;
  }
  FF_VOLINFO vi{};
  if (ff_getvol(letter, &vi) != 0) {
    qovsh_printf(env, "drive %c volume is not ready!\n", letter);
    return -2;
  }
  FF_DEVINFO di{};
  ff_getdev(letter, &di);
  // Widened before multiplying, so the byte totals below are computed in 64 bits.
  const uint64_t cluster_bytes = uint64_t{di.sectors_per_cluster} * di.bytes_per_sector;
  // The empty count is limited to the total, or the unsigned difference would wrap: 1000 clusters
  // with 1200 reported empty give 0 used.
  const uint64_t used = di.total_clusters - (di.empty_clusters > di.total_clusters ? di.total_clusters : di.empty_clusters);
  // The precision stops the print after 11 characters even if the label has no terminator.
  qovsh_printf(env, "volume: %.11s\n", vi.label);
  qovsh_printf(env, "total clusters: %lld\n", static_cast<long long>(di.total_clusters));
  qovsh_printf(env, "empty clusters: %lld\n", static_cast<long long>(di.empty_clusters));
  qovsh_printf(env, "bytes per sector: %d\n", static_cast<int>(di.bytes_per_sector));
  qovsh_printf(env, "sectors per cluster: %d\n", static_cast<int>(di.sectors_per_cluster));
  // Multiplied before the shift, so only the final result is rounded down: 3 clusters of 512 bytes
  // show as 1 KB.
  qovsh_printf(env, "total space: %lld KB\n",
               static_cast<long long>((di.total_clusters * cluster_bytes) >> 10));
  qovsh_printf(env, "used space: %lld KB\n", static_cast<long long>((used * cluster_bytes) >> 10));
  qovsh_printf(env, "free space: %lld KB\n",
               static_cast<long long>((di.empty_clusters * cluster_bytes) >> 10));
  return 0;
}
