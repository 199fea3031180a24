// Transfers into buffers that are not 32-byte aligned: they go through one 128 KB bounce buffer,
// taken at start-up and shared under a mutex; aligned buffers are passed on untouched.
#pragma once
#include <cstdint>

#include "ff.h"

inline constexpr uint32_t MW_FIO_BOUNCE = 0x20000;

int32_t mw_fio_init();
// The ff_fread contract: items read.
uint32_t mw_fio_read(void* buf, uint32_t size, uint32_t count, FF_FILE* file);
// The read function takes (device argument, buffer, first block, block count) and answers a
// negative value on failure. 0 when every block was read, else -1.
using mw_block_read_fn = int32_t (*)(uintptr_t dev, void* buf, uint32_t first, uint32_t count);
int32_t mw_fio_read_blocks(mw_block_read_fn read, uintptr_t dev, void* buf, uint32_t first,
                           uint32_t count, uint32_t block_size);
