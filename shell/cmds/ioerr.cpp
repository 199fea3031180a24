/*
 * Prints the recorded I/O errors of one drive as a table. A missing medium is reported but does
 * not end the command, because the list is still asked for. When the list cannot be read, the
 * table is printed all the same, with blank records.
 */
#include "cmds.h"
#include "drivecmd.h"

int cmd_ioerr(qovsh_env* env, int argc, char** argv) {
  const int index = drive_word_index(argc, argv);
  if (index < 0) {
    qovsh_printf(env, "usage: %s [drive]\n", argv[0]);
    return -1;
  }
  if (!drive_media_present(index)) qovsh_printf(env, "media unavailable!\n");
  SCM_IOERR recs[SCM_IOERR_NUM] = {};
  if (scm_read_ioerr(index, recs, SCM_IOERR_NUM) < 0) {
    qovsh_printf(env, "error list unavailable!\n");
    // Clears whatever a failed read may have left behind, so no partial record is shown.
    for (SCM_IOERR& r : recs) r = SCM_IOERR{};
  }
  qovsh_printf(env, "time\terror code\tmessage\n");
  qovsh_printf(env, "==============================================\n");
  for (SCM_IOERR& r : recs) {
    // Ends the text within its field, since %s would run on past one that fills it completely.
    r.text[SCM_IOERR_TEXT - 1] = 0;
    qovsh_printf(env, "%d%d\t%d(0x%08x)\t%s\n", static_cast<int>(r.time.utime),
                 static_cast<int>(r.time.ltime), static_cast<int>(r.code),
                 static_cast<uint32_t>(r.code), r.text);
  }
  return 0;
}
