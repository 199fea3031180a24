// The FAT library's own records and operations, all of its modules' headers at once (for the
// request layer's handlers and the tests); a module of the library includes the headers it uses.
#pragma once
#include "pf_base.h"
#include "pf_volume.h"
#include "pf_cache.h"
#include "pf_name.h"
#include "pf_chain.h"
#include "pf_dir.h"
#include "pf_entry.h"
#include "pf_file.h"
#include "pf_volops.h"
