/*
 * Formats the drive named on the command line. The drive word and the medium are checked first, so
 * a bad word (-1) or an empty drive (-2) ends the command before ff_format is reached. The
 * optional parameter word is passed to ff_format as typed, and a refusal there gives -3 with the
 * file error text.
 */
#include "cmds.h"
#include "drivecmd.h"

int cmd_format(qovsh_env* env, int argc, char** argv) {
  char letter = 0;
  const int index = drive_word_index(argc, argv, &letter);
  if (index < 0) {
    qovsh_printf(env, "usage: %s [drive] [param]\n", argv[0]);
    qovsh_printf(env,
                 "\t[param]: FAT12|FAT16|FAT32|UDF|udf|MS_FULL|MS_QUICKll1|ll2|ll3|DVD-RAM|"
                 "DVD-SINGLE|DVD-MULTI,SPC=<num>,BS=<num>\n");
    return -1;
  }
  if (!drive_media_present(index)) {
    qovsh_printf(env, "media unavailable!\n");
    return -2;
  }
  if (ff_format(letter, argc == 3 ? argv[2] : "") != 0) {
    qovsh_printf(env, "%s: %s!\n", argv[0], qovsh_ferr_text());
    return -3;
  }
  qovsh_printf(env, "format successful!\n");
  return 0;
}
