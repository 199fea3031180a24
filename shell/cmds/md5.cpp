// md5: the MD5 digest of every file a pattern matches.
#include "cmds.h"
#include "fcmd.h"
#include "md5.h"

int cmd_md5(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
  const int rc = fcmd_walk(argv[1], [&](const FcmdMatch& m) {
    // Folders have no content to digest, so they are passed over without a message.
    if (fcmd_attr(*m.dta) & 0x10) return 0;
    FF_FILE* f = ff_fopen(m.path, "r");
    if (!f) {
      qovsh_printf(env, "%s: '%s' %s!\n", argv[0], m.path, qovsh_ferr_text());
      // Ends the walk: matches after a file that cannot be opened get no digest, and the command
      // returns -2.
      return -2;
    }
    md5_ctx ctx;
    // Starting afresh for each file keeps one file's bytes out of the next digest.
    md5_init(&ctx);
    uint8_t buf[256];
    for (;;) {
      const uint32_t n = ff_fread(buf, 1, sizeof buf, f);
      // Zero ends the loop; a count larger than the buffer does too, before md5_update could read
      // past buf.
      if (n == 0 || n > sizeof buf) break;
      md5_update(&ctx, buf, n);
    }
    ff_fclose(f);
    const auto d = md5_final(&ctx);
    qovsh_printf(env,
                 "%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x%.2x\t%s\n", d[0],
                 d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
                 d[14], d[15], m.path);
    return 0;
  });
  // The walk's 1 for no match becomes 0, so a pattern that matches nothing is silent and succeeds.
  return rc < 0 ? rc : 0;
}
