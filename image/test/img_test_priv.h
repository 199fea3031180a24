// What the option handlers of the "img" target share: the number test, the mode word, usage
// printing, the pool blocks they take and the lookup of the calibration parameter file.
#pragma once
#include <cstdint>

struct qovsh_env;

namespace imgtest {

using option_fn = int (*)(qovsh_env* env, int argc, char** argv);

// An optional "-" followed only by digits (an empty word passes).
bool is_number(const char* s);
// atoi of a word.
int val(const char* s);
// "v": the pipeline's current mode; "s": the still mode; false for another word.
bool mode_word(const char* s, uint8_t* mode);
// Prints a usage text with the target's name for every "%s"; -1.
int usage(qovsh_env* env, const char* text, const char* name);
bool help(int argc, char** argv);
// A block of pool 1 aligned to 8 bytes (null when none is left), and its release.
void* take(uint32_t size);
void give(void* p);
// The calibration parameter of a name-table index from "D:\cat.txt" (0 when not found).
uint16_t cat_param(uint32_t index);

// The options kept in the other sources of the target.
int opt_3a(qovsh_env*, int, char**);
int opt_iq(qovsh_env*, int, char**);
int opt_ae(qovsh_env*, int, char**);
int opt_awb(qovsh_env*, int, char**);
int opt_af(qovsh_env*, int, char**);
int opt_adj(qovsh_env*, int, char**);
int opt_blc(qovsh_env*, int, char**);
int opt_bpc(qovsh_env*, int, char**);
int opt_vnc(qovsh_env*, int, char**);
int opt_flicker(qovsh_env*, int, char**);
int opt_wb_cal(qovsh_env*, int, char**);
int opt_aeb(qovsh_env*, int, char**);
int opt_f_tst(qovsh_env*, int, char**);
int opt_lens(qovsh_env*, int, char**);
int opt_eis(qovsh_env*, int, char**);
int opt_face(qovsh_env*, int, char**);

}  // namespace imgtest
