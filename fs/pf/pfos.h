// The operating-system adaptation of the file system: thin functions over the kernel services.
// Ids pass as 32-bit words and are narrowed to the kernel's ids; creation records come as arrays
// of words (pointer-sized here, since they may hold an entry or a stack address).
#pragma once
#include <cstdint>

#include "kernel.h"

using pfos_word = uintptr_t;

// {attribute, extended information, entry, priority, stack size, stack}
int32_t pfos_start_task(const pfos_word rec[6]);
int32_t pfos_del_tsk(uint32_t id);
int32_t pfos_ter_tsk(uint32_t id);
int32_t pfos_act_tsk(uint32_t id, uint32_t word);
int32_t pfos_get_tid(int32_t* id);
int32_t pfos_slp_tsk();
int32_t pfos_tslp_tsk(int32_t timeout);
int32_t pfos_wup_tsk(uint32_t id);
int32_t pfos_iwup_tsk(uint32_t id);
// {attribute, maximum message priority}
int32_t pfos_acre_mbx(const pfos_word rec[2]);
int32_t pfos_del_mbx(uint32_t id);
int32_t pfos_snd_mbx(uint32_t id, T_MSG* msg);
int32_t pfos_rcv_mbx(uint32_t id, T_MSG** msg);
// {attribute, initial count, maximum count}
int32_t pfos_acre_sem(const pfos_word rec[3]);
int32_t pfos_del_sem(uint32_t id);
int32_t pfos_wai_sem(uint32_t id);
int32_t pfos_sig_sem(uint32_t id);
int32_t pfos_ref_sem(uint32_t id, T_RSEM* state);
// {attribute, initial pattern}
int32_t pfos_acre_flg(const pfos_word rec[2]);
int32_t pfos_del_flg(uint32_t id);
int32_t pfos_set_flg(uint32_t id, uint32_t bits);
int32_t pfos_iset_flg(uint32_t id, uint32_t bits);
int32_t pfos_clr_flg(uint32_t id, uint32_t bits);
int32_t pfos_wai_flg(uint32_t id, uint32_t bits, uint8_t mode, uint32_t* pattern);
void pfos_nop();
// {full year, month, day}, {hour, minute, second, 1}.
void pfos_get_clock(uint16_t date[3], uint16_t time[4]);
int32_t pfos_get_context(uint32_t* ctx);

// Installs the kernel's services as the library's operating system (pf_os).
void pfos_install();
