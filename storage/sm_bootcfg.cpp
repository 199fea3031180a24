// The card-boot configuration file and the boot parameter block built from it.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "printk.h"
#include "sm.h"
#include "stg_links.h"

namespace {

// Ties a key of the file to its member of the parameter block, so that the writer and the parser
// work from the same table.
struct CfgKey {
  const char* key;
  const char* line;  // the written line's format
  uint32_t sm_boot_param::*field;
  uint32_t value;    // what mkboot_write_cfg writes
};

// The order matters to mkboot_write_cfg, which writes the lines in this order and derives its
// failure codes from the index. Each format takes exactly one 32-bit value.
constexpr CfgKey CFG_KEYS[] = {
    {"SDBOOT_START_BLOCK", "SDBOOT_START_BLOCK\t0x%08x\n", &sm_boot_param::start_block, 2},
    {"SDBOOT_BLOCKS", "SDBOOT_BLOCKS\t0x%08x\n", &sm_boot_param::blocks, 0},
    {"SDBOOT_MEM_TARGET", "SDBOOT_MEM_TARGET\t0x%08x\n", &sm_boot_param::mem_target, SM_LOAD_FW},
    {"SDBOOT_INIT_DELAY", "SDBOOT_INIT_DELAY\t0x%08x\n", &sm_boot_param::init_delay, 0x100},
    {"SDBOOT_DRAM_CFG", "SDBOOT_DRAM_CFG\t\t0x%08x\n", &sm_boot_param::dram_cfg, 0x10000012},
    {"SDBOOT_DRAM_MODE", "SDBOOT_DRAM_MODE\t0x%08x\n", &sm_boot_param::dram_mode, 0x1652},
    {"SDBOOT_DRAM_EXT_MODE", "SDBOOT_DRAM_EXT_MODE\t0x%08x\n", &sm_boot_param::dram_ext_mode, 4},
    {"SDBOOT_DRAM_TIMING1", "SDBOOT_DRAM_TIMING1\t0x%08x\n", &sm_boot_param::dram_timing1,
     0x365B663A},
    {"SDBOOT_DRAM_TIMING2", "SDBOOT_DRAM_TIMING2\t0x%08x\n", &sm_boot_param::dram_timing2, 0x2A},
    {"SDBOOT_DRAM_REF_CTL", "SDBOOT_DRAM_REF_CTL\t0x%08x\n", &sm_boot_param::dram_ref_ctl,
     0x8D2F},
    {"SDBOOT_DLL0", "SDBOOT_DLL0\t\t0x%08x\n", &sm_boot_param::dll0, 0x100620},
    {"SDBOOT_DLL1", "SDBOOT_DLL1\t\t0x%08x\n", &sm_boot_param::dll1, 0x100620},
    {"SDBOOT_DLL_OCD", "SDBOOT_DLL_OCD\t\t0x%08x\n", &sm_boot_param::dll_ocd, 0},
    {"SDBOOT_DDRIO_CALIB", "SDBOOT_DDRIO_CALIB\t0x%08x\n", &sm_boot_param::ddrio_calib, 0},
};
static_assert(std::size(CFG_KEYS) == 14);

constexpr const char* CFG_COMMENTS[] = {
    "# ZARVENIC QOVPROM CONFIGURATION FILE\n",
    "# SECTOR MEDIA BOOT\n\n",
};

// A hexadecimal number with an optional 0x prefix, up to the first other character.
uint32_t parse_hex(const char* s) {
  // The prefix test reads s[1] only when s[0] is '0', so an empty string is not read past its end.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  uint32_t v = 0;
  for (;; ++s) {
    const char c = *s;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // Each digit moves the earlier ones up by four bits: "1652" goes through 0x1, 0x16 and 0x165
    // to 0x1652. Beyond eight digits only the last eight remain, and text without a digit gives 0.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// A carriage return is not in the set, so it stays on the end of a value, where parse_hex stops at
// it.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ',' ; }

// The next token of the text, NUL-terminated in place; null at the end.
char* next_token(char** cursor) {
  char* p = *cursor;
  while (*p && is_separator(*p)) ++p;
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char* tok = p;
  while (*p && !is_separator(*p)) ++p;
  // The cursor moves past the separator just overwritten; at the end of the text it stays on the
  // terminator, so the next call returns null.
  if (*p) *p++ = '\0';
  *cursor = p;
  return tok;
}

}  // namespace

// Returns the byte count of the last line written, 30 for a complete SDBOOT_DDRIO_CALIB line, or a
// negative code naming the step that failed.
int mkboot_write_cfg() {
  const STG_FS_LINK& fs = stg_links.fs;
  void* f = fs.ff_fopen ? fs.ff_fopen(MKBOOT_CFG_FILE, "w") : nullptr;
  if (!f) {
    printk("mkboot: fopen() error");
    return -1;
  }
  char line[128];
  int written = 0;
  // Writes the formatted line. On failure it closes the file and leaves the code in written, so
  // the caller only has to return it.
  auto put = [&](int len, int code) {
    written = len > 0 && fs.ff_fwrite
                  ? static_cast<int>(fs.ff_fwrite(line, 1, static_cast<uint32_t>(len), f))
                  : 0;
    if (written > 0) return true;
    printk("mkboot: fwrite() error");
    if (fs.ff_fclose) fs.ff_fclose(f);
    written = code;
    return false;
  };
  for (const char* c : CFG_COMMENTS)
    if (!put(std::snprintf(line, sizeof line, "%s", c), -2)) return written;
  for (size_t i = 0; i < std::size(CFG_KEYS); ++i) {
    // START_BLOCK and BLOCKS fail with -3, then one less per key.
    const int code = i < 2 ? -3 : -static_cast<int>(i) - 2;
    if (!put(std::snprintf(line, sizeof line, CFG_KEYS[i].line, CFG_KEYS[i].value), code))
      return written;
  }
  if (fs.ff_fclose) fs.ff_fclose(f);
  return written;
}

// Cuts the text up in place, so the caller's buffer is changed. Keys that do not occur leave their
// fields in the block as they were, and a repeated key takes its last value.
int mkboot_parse_cfg(char* text, sm_boot_param* block) {
  if (!text || !block) return -1;
  char* cursor = text;
  char* tok = next_token(&cursor);
  while (tok) {
    char* value = next_token(&cursor);
    if (!value) break;
    for (const CfgKey& k : CFG_KEYS) {
      if (std::strcmp(tok, k.key) != 0) continue;
      printk("find token %s %s", tok, value);
      block->*k.field = parse_hex(value);
      break;
    }
    // Moves on by one token, not two, so each value is also tried as a key. This lets the parser
    // pass over the words of the comment lines whatever their number.
    tok = value;
  }
  block->magic = SM_BOOT_MAGIC;
  return 0;
}

// Takes the position and length from the current layout, so sm_dev_init has to succeed first. A
// partition other than BLD, PBA or PRI returns -1 with the block already reset.
int mkboot_build_param(int partition, sm_boot_param* block) {
  if (!block) return -1;
  *block = sm_boot_param{};
  block->magic = SM_BOOT_MAGIC;
  block->init_delay = SM_BOOT_INIT_DELAY;
  uint32_t target;
  if (partition == SM_PART_BLD) target = SM_LOAD_BLD;
  else if (partition == SM_PART_PBA || partition == SM_PART_PRI) target = SM_LOAD_FW;
  else return -1;
  const SM_PART* part = sm_get_part(partition);
  block->start_block = part->first;
  block->blocks = part->count;
  block->mem_target = target;
  return 0;
}
