// What the ops of the "sd" target share: the device words and the memory-card test.
#pragma once
#include <cstdint>

#include "qovsh.h"

// A device word's SD host, the card slot its sector ops use and its card-manager drive.
struct SdDevice {
  int host;
  int slot;
  int drive;
};
// "sd1" host 0 drive 3, "sd2" host 1 drive 4, "sdio" host 0 slot 1 drive 11; false otherwise.
bool sd_device(const char* word, SdDevice* d);
// Whether the card of the device is a memory card: the slot of its sector ops with `io_slot`,
// else the host's slot 0.
bool sd_memory_card(const SdDevice& d, bool io_slot);

int sd_parse(qovsh_env* env, int argc, char** argv);
int sd_chk_fmt(qovsh_env* env, int argc, char** argv);
// Compares a reference boot sector with the current one field by field, one line a field.
void fat_bs_check(qovsh_env* env, const uint8_t* ref, const uint8_t* cur);
