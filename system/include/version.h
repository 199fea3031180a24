// The table of module versions: one entry per module, in a fixed order; a module that is part of
// the build fills its entry at start through its own version query, the others keep zeros.
#pragma once
#include <cstdint>

struct version_entry {
  const char* name;
  const char* version;  // the module's build text
  uint32_t date;        // build date as the decimal number yyyymmdd
  uint32_t time;        // build time in seconds since 1970
};

// A module's version query: its build text, build date and build time.
using version_query_fn = void (*)(const char** build, uint32_t* date, uint32_t* time);

void version_init();
// The build text of a module; null for an unknown name or a module not in the build.
const char* version_get(const char* name);
uint32_t version_get_date(const char* name);
int version_count();
// This image's own build stamp, date and time (what its module entry carries), at any time.
void version_image_build(const char** build, uint32_t* date, uint32_t* time);
const char* version_name(int index);
