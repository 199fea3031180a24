// The "cal.txt" command from a card, the countdown before a run, the run of a site or of a
// system command, and the result record's text.
#include <cstdio>
#include <cstring>

#include "ff.h"
#include "image/cal.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"

namespace {

constexpr int TOKENS = 16;
constexpr int TOKEN_CHARS = 19;
constexpr int READ_CHUNK = 100;
constexpr int COUNTDOWN = 7;

constexpr const char* SYS_COMMANDS[] = {"status", "reset"};

// Reason texts, and for every result code the text of the same meaning.
constexpr const char* REASONS[] = {
    "Result",
    "Normal error",
    "Invalid parameters",
    "Not supported",
    "No Gyro device",
    "Exceed threshold for dark pixel(video)",
    "Exceed threshold for dark pixel(still)",
    "Exceed threshold for bright pixel(video)",
    "Exceed threshold for bright pixel(still)",
    "Compress badpixel map error",
    "Zoom step must be increasing",
    "Lighting is too strong",
    "Exceed threshold for vignette gain",
    "Exceed threshold for WB",
    "Exceed threshold for BLC",
    "Mshutter delay time cannot converge",
    "Mshutter lighting is abnormal",
};
constexpr int NO_TEXT = -1;
// Codes 5-7: dark pixels of the three binnings, 8-10 bright pixels, 11 map compression, 12 zoom
// step order, 13 lighting, 14 vignette, 15 white balance, 16 black level, 17 the still map's
// pixels, 18-19 mechanical shutter, 20 gyro order (no text).
constexpr int REASON_OF_CODE[] = {0, 1,  2,  3,  4,  5,  5, 5,  7,  7,      7,
                                  9, 10, 11, 12, 13, 14, 6, 15, 16, NO_TEXT};

// Colours of the result text.
constexpr uint32_t COLOR_TEXT = 0x160C, COLOR_OK = 0x160C, COLOR_NG = 0x162F;
constexpr uint32_t COLOR_PROC1 = 0x3C, COLOR_PROC2 = 0x0B;

struct file_stream {
  FF_FILE* f;
  int count, pos;
  char buf[READ_CHUNK];
};

struct cal_state {
  uint8_t code;
  cal_args args;
  cal_result result;
  file_stream in;
  uint32_t chars_read;
  char token[TOKENS][TOKEN_CHARS + 1];
  int tokens;
  bool overflow;
  int countdown = COUNTDOWN;
};
cal_state st;

int get_char() {
  file_stream& s = st.in;
  if (s.pos >= s.count) {
    s.count = static_cast<int>(ff_fread(s.buf, 1, READ_CHUNK, s.f));
    s.pos = 0;
    if (s.count <= 0) return -1;
  }
  ++st.chars_read;
  return static_cast<unsigned char>(s.buf[s.pos++]);
}

// One character back (after a look past a "/").
void unget_char() {
  if (st.in.pos > 0) {
    --st.in.pos;
    --st.chars_read;
  }
}

bool separator(int c) { return c == ' ' || c == ',' || c == '{' || c == '}' || c < 10; }

// Reads the next line with tokens into the token table: 0, or -1 at the end of the file without
// one. A line past the table's limits is read to its end and marked.
int read_line() {
  st.tokens = 0;
  st.overflow = false;
  int len = 0;
  auto end_token = [&] {
    if (len == 0) return;
    if (st.tokens < TOKENS) st.token[st.tokens][len] = 0;
    ++st.tokens;
    len = 0;
  };
  for (;;) {
    int c = get_char();
    if (c == '/') {
      const int next = get_char();
      if (next == '/') {
        // A comment runs to the next carriage return (a line feed alone does not end it).
        do c = get_char();
        while (c != '\r' && c != -1);
      } else if (next != -1) {
        unget_char();
      }
    }
    if (c == -1 || c == '\r' || c == '\n') {
      end_token();
      if (st.tokens > TOKENS) st.overflow = true;
      if (st.tokens > 0 || c == -1) return st.tokens > 0 ? 0 : -1;
      continue;
    }
    if (separator(c)) {
      end_token();
      continue;
    }
    if (len >= TOKEN_CHARS) {
      st.overflow = true;
      continue;
    }
    if (st.tokens < TOKENS) st.token[st.tokens][len] = static_cast<char>(c);
    ++len;
  }
}

int parse_command() {
  if (st.overflow || st.tokens < 2 || std::strcmp(st.token[0], "cal") != 0) return -1;
  uint8_t code = 0;
  if (cal_find_sys_command(st.token[1], &code) == 0) {
    uint8_t site = CAL_ALL;
    if (st.tokens >= 3 && cal_find_site(st.token[2], &site) != 0) site = CAL_ALL;
    st.code = code;
    st.args.v[0] = site;
    return 0;
  }
  uint8_t site = 0;
  if (cal_find_site(st.token[1], &site) != 0 || site == CAL_ALL) return -1;
  cal_args args{};
  for (int i = 2; i < st.tokens; ++i) {
    int32_t v = 0;
    if (cal_parse_number(st.token[i], &v) != 0) return -1;
    args.v[i - 2] = static_cast<uint16_t>(v);
  }
  st.code = site;
  st.args = args;
  return 0;
}

const char* command_name(uint8_t code) {
  if (code >= CAL_CMD_STATUS && code < CAL_CMD_STATUS + std::size(SYS_COMMANDS))
    return SYS_COMMANDS[code - CAL_CMD_STATUS];
  return cal_site_name(code);
}

void hide(uint32_t o) {
  if (cal_app.hide) cal_app.hide(o);
}
void show(uint32_t o) {
  if (cal_app.show) cal_app.show(o);
}

int no_procedure(const cal_args*, cal_result* r) {
  cal_result_set(r, CAL_ERR_UNSUPPORTED, {});
  return -1;
}

// A copy of a site's area taken before its run.
class area_backup {
 public:
  explicit area_backup(uint8_t site) : area_(cal_area_of(site)) {
    if (area_.empty()) return;
    VP mem = nullptr;
    if (get_mpl(HEAP_MPLID, static_cast<UINT>(area_.size()), &mem) == E_OK && mem) {
      copy_ = static_cast<uint8_t*>(mem);
      std::memcpy(copy_, area_.data(), area_.size());
    }
  }
  ~area_backup() {
    if (copy_) rel_mpl(HEAP_MPLID, copy_);
  }
  area_backup(const area_backup&) = delete;
  area_backup& operator=(const area_backup&) = delete;
  void restore() const {
    if (copy_) std::memcpy(area_.data(), copy_, area_.size());
  }

 private:
  std::span<uint8_t> area_;
  uint8_t* copy_ = nullptr;
};

// The text is the caller's result, which is the countdown's own record only when the card's
// command runs it.
void finish_result(uint8_t code, const cal_result* r, int shown) {
  char text[160];
  cal_format_result(code, r, text, sizeof text);
  cal_show_result(shown, text);
}

}  // namespace

// The tilt site has no procedure: its run measures nothing and succeeds.
cal_proc cal_procs[CAL_SITES] = {
    nullptr,      cal_af,       cal_gyro, cal_mshutter, cal_iris, cal_lsc,
    cal_vignette, cal_badpixel, cal_wb,   cal_iso,      cal_blc,  cal_fixed_focus,
    [](const cal_args*, cal_result*) { return 0; },
};

const char* cal_reason(uint8_t code) {
  if (code >= std::size(REASON_OF_CODE) || REASON_OF_CODE[code] == NO_TEXT) return "";
  return REASONS[REASON_OF_CODE[code]];
}

int cal_parse_number(const char* text, int32_t* out) {
  const char* p = text;
  const bool neg = *p == '-';
  if (neg) ++p;
  uint32_t v = 0;
  if (p[0] == '0' && p[1] == 'x') {
    p += 2;
    if (!*p) return -1;
    for (; *p; ++p) {
      const char c = *p;
      if (c >= '0' && c <= '9') v = v * 16 + static_cast<uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F') v = v * 16 + static_cast<uint32_t>(c - 'A' + 10);
      else return -1;
    }
  } else {
    if (!*p) return -1;
    for (; *p; ++p) {
      if (*p < '0' || *p > '9') return -1;
      v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
  }
  *out = static_cast<int32_t>(neg ? 0u - v : v);
  return 0;
}

int cal_find_site(const char* name, uint8_t* id) {
  for (int s = 0; s < CAL_SITES; ++s) {
    if (std::strcmp(name, cal_site_name(s)) == 0) {
      *id = static_cast<uint8_t>(s);
      return 0;
    }
  }
  return -1;
}

int cal_find_sys_command(const char* name, uint8_t* code) {
  for (size_t i = 0; i < std::size(SYS_COMMANDS); ++i) {
    if (std::strcmp(name, SYS_COMMANDS[i]) == 0) {
      *code = static_cast<uint8_t>(CAL_CMD_STATUS + i);
      return 0;
    }
  }
  return -1;
}

uint8_t cal_command() { return st.code; }
const cal_args& cal_command_args() { return st.args; }

int cal_run_script(const char* path) {
  FF_STAT fs{};
  if (ff_fstat(path, &fs) != 0 || fs.size == 0) {
    printk("NO Cal.txt EXISTS !!!");
    return -1;
  }
  st.in = {};
  st.in.f = ff_fopen(path, "r");
  if (!st.in.f) {
    printk("Open file error : %s", path);
    return -1;
  }
  st.args = {};
  std::memset(st.token, 0, sizeof st.token);
  st.chars_read = 0;
  int rc = read_line() == 0 ? parse_command() : -1;
  ff_fclose(st.in.f);
  st.in.f = nullptr;
  if (rc != 0) {
    printk("[CAL]Unknown cal command");
    return -1;
  }
  if (st.code >= CAL_CMD_STATUS)
    printk("[CAL]execute sys command:0x%x(%s)", st.code, command_name(st.code));
  else printk("[CAL]execute cal site:%d(%s)", st.code, cal_site_name(st.code));
  return rc;
}

void calib_timer_handler(int32_t event) {
  if (event == 2) return;
  --st.countdown;
  switch (st.countdown) {
    case 6:
      hide(0x15B);
      hide(0x15E);
      hide(0x15F);
      if (cal_app.text) cal_app.text(CAL_GOBJ_TEXT, "Processing......", COLOR_PROC1, COLOR_PROC2);
      break;
    case 5:
      show(0x15F);
      show(0x15B);
      show(0x15C);
      break;
    case 3:
      hide(0x15C);
      show(0x15D);
      break;
    case 1:
      hide(0x15D);
      show(0x15E);
      break;
    default: break;
  }
  if (st.countdown > 0) {
    printk("calib_timer_handler:%d", st.countdown);
    return;
  }
  printk("Calibration is beginning......");
  hide(CAL_GOBJ_TEXT);
  st.result = {};
  cal_execute(st.code, &st.args, &st.result);
  st.countdown = COUNTDOWN;
  if (cal_app.countdown_done) cal_app.countdown_done();
}

int cal_sys_command(uint8_t code, const cal_args* args, cal_result* result) {
  if ((code & 0xF0) != 0xF0) return -1;
  const uint8_t site = static_cast<uint8_t>(args->v[0]);
  if (code == CAL_CMD_STATUS) {
    if (site >= CAL_SITES) return -1;
    uint8_t status = 0;
    cal_get_site_status(site, &status, nullptr);
    result->status = status;
    const int32_t v[2] = {site, status};
    cal_result_set(result, CAL_OK, v);
    return 0;
  }
  if (code == CAL_CMD_RESET) {
    if (cal_rebuild(site) != 0) return -1;
    cal_result_set(result, CAL_OK, {});
    result->value[0] = site;  // the site reset, for the text
    cal_save_all(site);
    cal_save_status();
    return 0;
  }
  printk("[CAL]Unknown sys command");
  return -1;
}

int cal_run_site(int site, const cal_args* args, cal_result* result) {
  if (site < 0 || site >= CAL_SITES) return -1;
  if (site == CAL_ALL) {
    printk("[CAL]Unknown cal_id");
    return -1;
  }
  cal_site st_entry{};
  cal_status_block blk{};
  cal_get_status_block(&blk);
  st_entry = blk.site[site];
  result->status = st_entry.status;
  // The enable byte does not gate a run: the fixed-focus monitor starts although its site is
  // not enabled, and tilt has no procedure at all.
  const cal_proc p = cal_procs[site] ? cal_procs[site] : no_procedure;
  return p(args, result);
}

int cal_execute(uint8_t code, const cal_args* args, cal_result* result) {
  if (cal_sys_command(code, args, result) == 0) {
    finish_result(code, result, 0);
    return 0;
  }
  // A failed run leaves the site's data as it was: the procedures measure into the area itself.
  const area_backup kept(code);
  const int rc = cal_run_site(code, args, result);
  if (rc != 0) kept.restore();
  if (rc == 0) {
    // Sites without a data block have nothing to save.
    const bool saved = CAL_AREA[code].block == 0 || cal_save_all(code) == 0;
    if (saved) {
      cal_set_site_status(code, result->status, args);
      cal_save_status();
      finish_result(code, result, 0);
    }
  } else {
    finish_result(code, result, -1);
    cal_status_block blk{};
    cal_get_status_block(&blk);
    const cal_site e = code < CAL_SITES ? blk.site[code] : cal_site{};
    printk("[CAL]NG site %d(%s): status:%d enable:%d", code, cal_site_name(code), e.status,
           e.enable);
  }
  printk("Calibration site %s is finished", cal_site_name(code));
  return rc;
}

int cal_format_result(uint8_t code, const cal_result* r, char* text, size_t size) {
  if (code == CAL_CMD_STATUS)
    return std::snprintf(text, size, "[STATUS]%s: 0x%x", cal_site_name(cal_result_value(*r, 0)),
                         cal_result_value(*r, 1));
  if (code == CAL_CMD_RESET)
    return std::snprintf(text, size, "[RESET]%s", cal_site_name(r->value[0]));
  char values[64] = "";
  const int n = r->count > 4 ? 4 : r->count;
  size_t at = 0;
  for (int i = 0; i < n && at < sizeof values; ++i)
    at += static_cast<size_t>(std::snprintf(values + at, sizeof values - at, "(%d)",
                                            static_cast<int>(cal_result_value(*r, i))));
  if (r->code == CAL_OK)
    return std::snprintf(text, size, "%s%s calibration: %s", "[OK]", cal_site_name(code), values);
  return std::snprintf(text, size, "%s%s calibration: %s %s", "[NG]", cal_site_name(code),
                       cal_reason(r->code), values);
}

int cal_show_result(int result, const char* text) {
  if ((result == 0 || result == -1) && cal_app.text) {
    cal_app.text(CAL_GOBJ_TEXT, text, COLOR_TEXT, result == 0 ? COLOR_OK : COLOR_NG);
    show(CAL_GOBJ_TEXT);
    if (cal_app.flush) cal_app.flush();
  }
  printk("%s", text);
  return 0;
}
