// The AVI movie editor: the format of kind "edit" for AVI files. It recovers recordings whose
// close never ran, in place on the card, from the copies the AVI muxer keeps in the temporary
// index. Requests and operations are those of the ISO movie editor (mw/isoedit.h).
#pragma once
#include <cstdint>

#include "mw/format.h"
#include "mw/isoedit.h"

extern const fmt_ops_t fmt_aviedit;

int32_t fmt_aviedit_func(uintptr_t instance, uint32_t cmd, uintptr_t arg);
int32_t fmt_aviedit_process(fmt_handle_t* h, uint32_t op, uint32_t request, uint32_t unused);

// The recovery of operation 21: the edit list's first file rebuilt from the recorder's temporary
// index; its index is discarded when the recovery succeeded, else kept for the editor manager.
int32_t avi_recover(const fmt_edit_instance_t* inst);
