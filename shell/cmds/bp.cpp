// bp: the boot command line and queries of its options.
#include <cstring>

#include "bootparam.h"
#include "cmds.h"
#include "sysutil.h"

// With no arguments this prints the whole command line; otherwise the word count and the query
// word must both match, or the usage is shown. A key that isn't found still returns 0.
int cmd_bp(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    const char* line = bp_get_cmdline();
    qovsh_printf(env, "%s\n", line ? line : "");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "get_count") == 0) {
    qovsh_printf(env, "%d\n", static_cast<int>(bp_get_count(argv[2])));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "get_value") == 0) {
    uint32_t index = 0;
    str_to_u32(argv[3], &index);
    // A larger index would turn negative in the signed parameter, so it is answered as not found,
    // as is an empty value.
    const char* v = index <= 0x7FFFFFFF ? bp_get_value(argv[2], static_cast<int32_t>(index)) : nullptr;
    if (v && *v) qovsh_printf(env, "%s\n", v);
    else qovsh_printf(env, "does not exist!\n");
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "exists") == 0) {
    qovsh_printf(env, bp_exists(argv[2], argv[3]) ? "found\n" : "does not exist!\n");
    return 0;
  }
  qovsh_printf(env, "Usage: %s get_count [key]\n", argv[0]);
  qovsh_printf(env, "Usage: %s get_value [key] [index]\n", argv[0]);
  qovsh_printf(env, "Usage: %s exists [key] [value]\n", argv[0]);
  return 0;
}
