// The "t" target "iavinfo": the DSP interface's diagnostics at the console. The usage goes to the
// job's output; everything the dumps print goes through the console's printk.
#include <cstring>

#include "cmds.h"
#include "dsp/dsp_cmd.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_info.h"
#include "dsp/ucld.h"

namespace {

// This is text only: the names accepted come from PLAIN_OPS, SWITCH_OPS and the iav_dump test in
// iavinfo, so a new op needs its line here as well.
constexpr const char* USAGE[] = {
    "\tvalid ops:\n",
    "\tvid_enc - information of video encode object\n",
    "\tvid_dec - information of video decode object\n",
    "\taud_enc - information of audio encode object\n",
    "\taud_dec - information of audio decode object\n",
    "\tpic_enc - information of picture encode object\n",
    "\tpic_dec - information of picture decode object\n",
    "\traw_enc - information of raw encode object\n",
    "\tdsp_info- dsp init data\n",
    "\tdsp_ver- dsp ucode version\n",
    "\tdsp_msg - dsp message\n",
    "\tvout_info - vout dsp data\n",
    "\tdsp_cmd [on/off]  - enable/disable dsp command message\n",
    "\tidsp_cmd [on/off] - enable/disable idsp command message\n",
    "\tvdsp [on/off] - enable/disable vdsp message\n",
    "\tcmd_dbg [on/off] - enable/disable command debug message\n",
    "\tiavmsginit - init iav dump message\n",
    "\tiav_dump [path_file_name] - dump iav debug message to file\n",
};

// Returns 0, so a rejected op ends the command with the same code as a completed one.
int usage(qovsh_env* env, const char* name) {
  qovsh_printf(env, "Usage: %s [info] op\n", name);
  for (const char* line : USAGE) qovsh_printf(env, "%s", line);
  return 0;
}

// Ops that take no word.
struct PlainOp {
  const char* name;
  // The entries are lambdas without captures, which convert to a plain function pointer; that lets
  // each one carry its own argument while the table stays constexpr.
  void (*run)();
};
constexpr PlainOp PLAIN_OPS[] = {
    {"vid_enc", [] { iavobj_dump(IAVOBJ_DUMP_VID_ENC); }},
    {"vid_dec", [] { iavobj_dump(IAVOBJ_DUMP_VID_DEC); }},
    {"aud_enc", [] { iavobj_dump(IAVOBJ_DUMP_AUD_ENC); }},
    {"aud_dec", [] { iavobj_dump(IAVOBJ_DUMP_AUD_DEC); }},
    {"pic_enc", [] { iavobj_dump(IAVOBJ_DUMP_PIC_ENC); }},
    {"pic_dec", [] { iavobj_dump(IAVOBJ_DUMP_PIC_DEC); }},
    {"raw_enc", [] { iavobj_dump(IAVOBJ_DUMP_RAW_ENC); }},
    {"dsp_info", [] { iav_dump_init_info(); }},
    {"dsp_ver", [] { iav_print_ucode_version(nullptr); }},
    {"dsp_msg", [] { iav_dump_dsp_msg(); }},
    {"vout0_info", [] { iav_dump_vout_data(0); }},
    {"vout1_info", [] { iav_dump_vout_data(1); }},
    {"def_cmd", [] { iav_dump_default_cmds(); }},
    {"iavmsginit", [] { iav_msg_mem_init(); }},
};

// The trace switches, "on" or "off".
struct SwitchOp {
  const char* name;
  // Receives 1 for "on" and 0 for "off"; it returns nothing, so no failure can be reported.
  void (*set)(int on);
};
constexpr SwitchOp SWITCH_OPS[] = {
    {"dsp_cmd", iav_set_dsp_cmd_log},
    {"idsp_cmd", iav_set_idsp_cmd_log},
    {"vdsp", iav_set_vdsp_log},
    {"cmd_dbg", iav_set_cmd_dbg_log},
};

}  // namespace

// Looks the op up in the plain table, then in the switch table, then compares it with iav_dump;
// the first exact match runs and ends the search. The tables share no name, so their order does
// not matter. Anything left over gets the usage.
int iavinfo(qovsh_env* env, int argc, char** argv) {
  // With argc 0 there is no argv[0] to read, so the usage falls back to a fixed name.
  const char* name = argc > 0 ? argv[0] : "iavinfo";
  if (argc < 2) return usage(env, name);
  const char* op = argv[1];
  // Stays null when no third word was typed, so it has to be tested before any strcmp.
  const char* word = argc > 2 ? argv[2] : nullptr;
  for (const PlainOp& p : PLAIN_OPS) {
    if (std::strcmp(op, p.name) != 0) continue;
    // Further words are ignored: "dsp_ver x" does the same as "dsp_ver".
    p.run();
    return 0;
  }
  for (const SwitchOp& s : SWITCH_OPS) {
    if (std::strcmp(op, s.name) != 0) continue;
    const bool on = word && std::strcmp(word, "on") == 0;
    // Only the exact words "on" and "off" reach the setter. "vdsp" alone or "vdsp ON" prints the
    // usage and leaves the switch as it was.
    if (!on && !(word && std::strcmp(word, "off") == 0)) return usage(env, name);
    s.set(on ? 1 : 0);
    return 0;
  }
  if (std::strcmp(op, "iav_dump") == 0) {
    // The file name is optional here: without one, the null word is passed on.
    iav_dump_msg_to_file(word);
    return 0;
  }
  return usage(env, name);
}
