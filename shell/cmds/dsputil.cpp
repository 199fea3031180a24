// dsputil: the DSP's log at the console. The print service hands every DSP log record to one
// hook; openlog makes that hook append the raw 32-byte records to a file, and the other
// sub-commands read such a file back: its statistics, ranges of records as text (through the
// print service's own formatter, over the DSP's code, memd and mdxf images), a microcode file's
// version, and the DSP layer's debug level.
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "cmds.h"
#include "dsp/iav_info.h"
#include "dsp/ucld.h"
#include "ff.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "sysutil.h"

namespace {

constexpr uint32_t REC = sizeof(dsp_lmsg);

// The open log file, for closelog: the hook's own argument is what the print service gives
// back, this only tells whether a log was recorded.
struct {
  FF_FILE* log;
} du;

void log_hook(void* arg, const dsp_lmsg* rec, uint32_t size) {
  ff_fwrite(rec, 1, size, static_cast<FF_FILE*>(arg));
}

struct Images {
  uint32_t code, memd, mdxf;
};

Images images() {
  Images im{};
  printk_get_dsp_sections(&im.code, &im.mdxf, &im.memd);
  return im;
}

// Closes on every way out.
struct File {
  FF_FILE* f;
  File(const char* path, const char* mode) : f(ff_fopen(path, mode)) {}
  ~File() {
    if (f) ff_fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

int du_openlog(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "usage: %s [filename]\n", argv[0]);
    return -1;
  }
  FF_FILE* f = ff_fopen(argv[1], "w");
  if (!f) {
    qovsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
    return -1;
  }
  const int rc = printk_set_dsp_hook(log_hook, f);
  if (rc != 0) {
    ff_fclose(f);
    return rc;
  }
  du.log = f;
  return rc;
}

int du_closelog(qovsh_env* env, int argc, char** argv) {
  if (argc != 1) {
    qovsh_printf(env, "usage: %s\n", argv[0]);
    return -1;
  }
  if (!du.log) return -1;
  void* arg = nullptr;
  const int rc = printk_unset_dsp_hook(log_hook, &arg);
  ff_fclose(du.log);
  du.log = nullptr;
  return rc;
}

// The first record's sequence number and the count of records; false when the file cannot be
// opened (the values read stay, the others 0).
bool file_stat(const char* path, uint32_t* first, uint32_t* last, uint32_t* count) {
  *first = *last = *count = 0;
  File f(path, "r");
  if (!f.f) return false;
  dsp_lmsg rec{};
  if (ff_fread(&rec, 1, REC, f.f) == REC) *first = rec.seq;
  FF_STAT st{};
  if (ff_fstat(path, &st) == 0) *count = static_cast<uint32_t>(st.size / REC);
  if (*count && ff_fseek(f.f, static_cast<int64_t>(*count) * REC - REC, 0) == 0 &&
      ff_fread(&rec, 1, REC, f.f) == REC)
    *last = rec.seq;
  return true;
}

int du_stat(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "usage: %s [filename]\n", argv[0]);
    return -1;
  }
  uint32_t first, last, count;
  if (!file_stat(argv[1], &first, &last, &count))
    qovsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
  qovsh_printf(env, "Total sequence number: %d\nFirst sequence number: %d\nLast sequence number : %d\n",
               static_cast<int>(count), static_cast<int>(first), static_cast<int>(last));
  return 0;
}

// Reads one image file whole into its image's memory; never to an unset base, never past the
// image's region.
int load_one(const char* path, uint32_t base, uint32_t region) {
  FF_STAT st{};
  if (base == 0 || ff_fstat(path, &st) != 0 || st.size > region) return -1;
  File f(path, "r");
  if (!f.f) return -2;
  void* dst = dram_ptr(base);
  if (!dst || !dram_contains(dst, static_cast<size_t>(st.size))) return -1;
  const auto n = static_cast<uint32_t>(st.size);
  if (ff_fread(dst, 1, n, f.f) != n) return -3;
  return 0;
}

// The images a range is printed against: the running DSP's when the print service knows its
// code and memd, else the given files read to their bases.
int dsputil_load_file(qovsh_env* env, const char* code, const char* memd, const char* mdxf,
                      Images* im) {
  *im = images();
  if (im->code && im->memd) return 0;
  const struct {
    const char* path;
    uint32_t base, region;
  } files[] = {{code, im->code, UCLD_CODE_MAX},
               {memd, im->memd, UCLD_MEMD_MAX},
               {mdxf, im->mdxf, UCLD_MEMD_MAX}};
  for (const auto& f : files) {
    if (!f.path) continue;
    if (load_one(f.path, f.base, f.region) != 0) {
      qovsh_printf(env, "dsputil_load_file %s failed!\n\n", f.path);
      return -1;
    }
  }
  return 0;
}

int print_range(qovsh_env* env, const char* path, uint32_t start, uint32_t count,
                const Images& im) {
  File f(path, "r");
  if (!f.f) {
    qovsh_printf(env, "ff_fopen %s failed!\n", path);
    return -1;
  }
  dsp_lmsg rec{};
  if (ff_fread(&rec, 1, REC, f.f) != REC) return -2;
  if (start < rec.seq) {
    qovsh_printf(env, "The start sequence is less then the first sequence in file!\n");
    return -1;
  }
  if (ff_fseek(f.f, static_cast<int64_t>(start - rec.seq) * REC, 0) != 0) return -3;
  for (uint32_t i = 0; i < count; ++i) {
    if (ff_fread(&rec, 1, REC, f.f) != REC) return -3;
    VP blk = nullptr;
    if (get_mpl(HEAP_MPLID, PRINTK_LINE_SIZE, &blk) != E_OK) {
      qovsh_printf(env, "out of memory\n");
      return -1;
    }
    char* text = static_cast<char*>(blk);
    int n = printk_format_dsp_lmsg(text, &rec, im.code, im.mdxf, im.memd);
    // A record whose text has no line end of its own ("???" among them) still ends its line.
    if (n > 0 && text[n - 1] != '\n' && n + 1 < static_cast<int>(PRINTK_LINE_SIZE))
      text[n++] = '\n';
    text[n] = '\0';
    qovsh_write(env, text, n);
    rel_mpl(HEAP_MPLID, blk);
  }
  return 0;
}

void display_usage(qovsh_env* env, const char* name) {
  qovsh_printf(env,
               "usage: %s [filename] [start sequence] [number of sequence] [codefile] "
               "[memdfile]\n",
               name);
}

int du_display(qovsh_env* env, int argc, char** argv) {
  if (argc != 4 && argc != 6 && argc != 7) {
    display_usage(env, argv[0]);
    return -1;
  }
  uint32_t start = 0, count = 0;
  str_to_u32(argv[2], &start);
  str_to_u32(argv[3], &count);
  Images im{};
  if (dsputil_load_file(env, argc > 4 ? argv[4] : nullptr, argc > 5 ? argv[5] : nullptr,
                        argc > 6 ? argv[6] : nullptr, &im) != 0) {
    display_usage(env, argv[0]);
    return -1;
  }
  print_range(env, argv[1], start, count, im);
  return 0;
}

int du_disp_all(qovsh_env* env, int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    qovsh_printf(env, "usage: %s [filename] [codefile] [memdfile]\n", argv[0]);
    return -1;
  }
  Images im{};
  if (dsputil_load_file(env, argv[2], argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr,
                        &im) != 0) {
    display_usage(env, argv[0]);
    return -1;
  }
  uint32_t first, last, count;
  if (!file_stat(argv[1], &first, &last, &count)) {
    qovsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
    return 0;
  }
  print_range(env, argv[1], first, count, im);
  return 0;
}

int du_ver(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "usage: %s [filename]\n", argv[0]);
    return -1;
  }
  File f(argv[1], "r");
  if (!f.f) {
    qovsh_printf(env, "ff_fopen %s failed!\n", argv[1]);
    return -1;
  }
  uint8_t w[8];
  if (const int rc = ff_fseek(f.f, 0x20, 0); rc != 0) return rc < 0 ? rc : -1;
  if (const uint32_t n = ff_fread(w, 1, sizeof w, f.f); n != sizeof w) return static_cast<int>(n);
  const uint32_t version = get_le32(w), date = get_le32(w + 4);
  qovsh_printf(env, "version:%d.%d\r\n", static_cast<int>(version >> 16),
               static_cast<int>(version & 0xffff));
  qovsh_printf(env, "date   :%d/%d/%d\r\n", static_cast<int>(date >> 16),
               static_cast<int>((date >> 8) & 0xff), static_cast<int>(date & 0xff));
  return 4;
}

int du_set_debug(qovsh_env* env, int argc, char** argv) {
  const auto usage = [&](int rc) {
    qovsh_printf(env,
                 "Usage: %s <module> <debug level>\n\twhere <module> is\n\t\t0:ALL, 1:ENCODER, "
                 "2:DECODER, 3:IDSP, 4:VOUT, 5:API\n\tand <debug level> is\n\t\t0: OFF, 1: "
                 "NORMAL, 2: VERBOSE, 3: DEBUG\n",
                 argv[0]);
    return rc;
  };
  if (argc != 3) return usage(-1);
  uint32_t module = 0, level = 0;
  str_to_u32(argv[1], &module);
  str_to_u32(argv[2], &level);
  if (module >= 6) return usage(-2);
  if (level >= 4) return usage(-3);
  return dsp_set_debug_level(static_cast<uint8_t>(module), static_cast<uint8_t>(level));
}

constexpr shell_subcmd SUBCMDS[] = {
    {"openlog", du_openlog}, {"closelog", du_closelog}, {"disp_all", du_disp_all},
    {"stat", du_stat},       {"display", du_display},   {"ver", du_ver},
    {"set_debug", du_set_debug}, {nullptr, nullptr},
};

}  // namespace

int cmd_dsputil(qovsh_env* env, int argc, char** argv) {
  bool known = false;
  for (const shell_subcmd* r = SUBCMDS; argc >= 2 && r->name; ++r)
    known = known || std::strcmp(r->name, argv[1]) == 0;
  if (!known) {
    qovsh_printf(env, "valid commands are:\n");
    for (const shell_subcmd* r = SUBCMDS; r->name; ++r) qovsh_printf(env, "\t%s\n", r->name);
    return argc < 2 ? -1 : -2;
  }
  return shell_subcmd_dispatch(env, SUBCMDS, argc, argv);
}
