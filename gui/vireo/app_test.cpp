// The "app" test target: drives the running application from the console as real input would,
// through the button task's and the message loop's queues.
#include "vireo/app_test.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/iavobj.h"
#include "ff.h"
#include "ffuc.h"
#include "hmi.h"
#include "kernel.h"
#include "key_input.h"
#include "mw/display.h"
#include "mw/monitor.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/stream.h"
#include "pf.h"
#include "printk.h"
#include "qovsh.h"
#include "scm.h"
#include "sysmem.h"
#include "vireo/app_card.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

// Written by aqp() below: v holds ten values in the order of NAMES there. Setting the values
// leaves on as it was, and enabling or disabling leaves the values.
app_aqp_settings app_aqp;

namespace {

// Carries the id from the console command to switch_tick. There is one place, so a second command
// before the tick replaces the first id.
int switch_to;
void switch_tick(int32_t reason) {
  if (reason != APP_TIMER_TICK) return;
  // Taken off before the switch, so that one command makes one switch and not another at every
  // following tick.
  app_timer_unregister(TIMER_10HZ, switch_tick);
  if (app_cur()) app_cur()->switch_op(switch_to);
}

constexpr uint32_t BATCH_SLEEP = 1, BATCH_KEY = 2, BATCH_HMI = 3, BATCH_LOOP = 201, BATCH_END = 202;
// Added after the steps, sleeps included: "sleep 500" holds the batch for about 600 ms.
constexpr uint32_t BATCH_STEP_GAP_MS = 100;
// The span applies to writing and to reading separately, so a full measurement takes about 40
// seconds.
constexpr uint32_t THRUPUT_SPAN_MS = 20000, THRUPUT_REOPEN_MS = 17;
// The VDSP monitor's trace switch.
constexpr uint32_t VDSP_TRACE = 0xB1008015;

// Base 0 takes the notation from the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Text without
// a number gives 0, which callers can't tell from a real 0.
uint32_t num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

// The value wraps at 32 bits. Callers subtract two readings as unsigned numbers, which stays right
// across a wrap, so compare differences and not the readings themselves.
uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// A block of the middleware's memory (pool 1); null when none is left.
void* mw_take(uint32_t size) {
  // The size goes in as the third word, and the block's address comes back in the first. A block
  // is returned with mw_give, which accepts null.
  uintptr_t req[3] = {0, MW_NO_RAW, size};
  if (AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(req)) < 0) return nullptr;
  return reinterpret_cast<void*>(req[0]);
}
void mw_give(void* p) {
  if (p) AMP_system_cmd(0xB0000012, HEAP_MPLID, reinterpret_cast<uintptr_t>(p));
}

// ---- batch files ----

bool starts(const char* line, const char* word) {
  // Compares the beginning only, so "sleep500" and "sleep 500" are the same step.
  return std::strncmp(line, word, std::strlen(word)) == 0;
}

// Turns a line into a step by its first word; false for a line that is none.
bool parse_step(const char* line, app_batch_step* s) {
  char* end = nullptr;
  *s = {};
  if (starts(line, "sleep")) {
    s->op = BATCH_SLEEP;
    s->a1 = static_cast<uint32_t>(std::strtoul(line + 5, nullptr, 0));
  } else if (starts(line, "key")) {
    s->op = BATCH_KEY;
    // The first conversion leaves end behind its number and the second goes on from there: "key
    // 0x10 1" gives 16 and 1. With one number missing, a2 becomes 0.
    s->a1 = static_cast<uint32_t>(std::strtoul(line + 3, &end, 0));
    s->a2 = static_cast<uint32_t>(std::strtoul(end, nullptr, 0));
  } else if (starts(line, "hmi")) {
    s->op = BATCH_HMI;
    s->a1 = static_cast<uint32_t>(std::strtoul(line + 3, nullptr, 0));
  } else if (starts(line, "loop")) {
    s->op = BATCH_LOOP;
    s->a1 = static_cast<uint32_t>(std::strtoul(line + 4, nullptr, 0));
  } else if (starts(line, "end")) {
    s->op = BATCH_END;
  } else {
    return false;
  }
  return true;
}

// A line counts when it is no comment and longer than two characters.
bool counts(const char* line, size_t len) { return len > 2 && line[0] != '#'; }

// Splits the text in place into lines (a carriage return before or after the line feed is no
// part of either line) and calls `fn` with each.
template <typename Fn>
void each_line(char* text, size_t size, Fn fn) {
  // For "key 1 2\r\nend" the first line has n = 8, next = 9 and len = 7, so the terminator
  // replaces the carriage return. The second ends at the text's end, and its terminator goes to
  // text[12], one past the size; the buffer must have that byte.
  size_t i = 0;
  while (i < size) {
    char* line = text + i;
    size_t n = 0;
    while (i + n < size && line[n] != '\n') ++n;
    // Worked out before the terminator is written, because that may overwrite the line feed.
    size_t next = i + n + (i + n < size ? 1 : 0);
    if (next < size && text[next] == '\r') ++next;
    size_t len = n;
    if (len > 0 && line[len - 1] == '\r') --len;
    line[len] = '\0';
    fn(line, len);
    i = next;
  }
}

int batch(qovsh_env* env, const char* path) {
  FF_STAT st{};
  if (ff_fstat(path, &st) != 0) {
    qovsh_printf(env, "Fatal error! %s does not exist (%d)\n", path, static_cast<int>(ff_errnum()));
    return -1;
  }
  if (st.size == 0) {
    qovsh_printf(env, "batch %s is empty\n", path);
    return -1;
  }
  // Keeps size + 1 within a signed 32-bit integer, the form in which it is printed below.
  if (st.size >= 0x7FFFFFFF) {
    qovsh_printf(env, "batch %s is too large\n", path);
    return -1;
  }
  const auto size = static_cast<uint32_t>(st.size);
  // One byte more than the file for the terminator: the last line keeps its last character.
  auto* text = static_cast<char*>(mw_take(size + 1));
  if (!text) {
    qovsh_printf(env, "cannot allocate %d memory!\n", static_cast<int>(size + 1));
    return -1;
  }
  uint32_t got = 0;
  if (FF_FILE* f = ff_fopen(path, "r")) {
    got = ff_fread(text, 1, size, f);
    ff_fclose(f);
  }
  // A failed open also arrives here, with got still 0. The batch goes on with whatever was read.
  if (got != size) qovsh_printf(env, "fread failed (%d)\n", static_cast<int>(ff_errnum()));
  text[got] = '\0';

  // Sizes the step array, so this pass has to split lines by the same rules as each_line.
  uint32_t lines = 0;
  {
    // Counted on a copy of the line ends: the split below writes terminators.
    size_t i = 0;
    while (i < got) {
      size_t n = 0;
      while (i + n < got && text[i + n] != '\n') ++n;
      size_t len = n;
      if (len > 0 && text[i + len - 1] == '\r') --len;
      if (counts(text + i, len)) ++lines;
      i += n + 1;
      if (i < got && text[i] == '\r') ++i;
    }
  }
  qovsh_printf(env, "batch %s has %d lines\n", path, static_cast<int>(lines));
  // Room for at least one step, so that a file of comments does not ask for a block of size 0.
  auto* steps = static_cast<app_batch_step*>(mw_take((lines ? lines : 1) * sizeof(app_batch_step)));
  if (!steps) {
    qovsh_printf(env, "cannot allocate %d memory!\n",
                 static_cast<int>(lines * sizeof(app_batch_step)));
    mw_give(text);
    return -1;
  }
  uint32_t count = 0;
  each_line(text, got, [&](const char* line, size_t len) {
    // A line that counts but begins with no known word takes no place, so count may end up below
    // lines. The test against lines keeps the writes inside the array.
    if (count < lines && counts(line, len) && parse_step(line, &steps[count])) ++count;
  });

  qovsh_printf(env, "batch %s is starting\n", path);
  int loop_at = -1;
  uint32_t loop_left = 0;
  // Runs in the calling task, which gets control back only after the last step.
  for (uint32_t i = 0; i < count; ++i) {
    const app_batch_step& s = steps[i];
    switch (s.op) {
      case BATCH_SLEEP: dly_tsk(s.a1); break;
      case BATCH_KEY: button_snd_event(s.a1, s.a2); break;
      case BATCH_HMI: hmi_snd_msg(s.a1); break;
      case BATCH_LOOP:
        // One loop is tracked at a time: a loop that begins before the earlier one has ended takes
        // over both its place and its count.
        if (loop_at >= 0) printk("t app didn't support nest loop");
        loop_at = static_cast<int>(i);
        loop_left = s.a1;
        break;
      case BATCH_END:
        // The body has already run once when end is reached. With "loop 3" the count goes to 2 and
        // 1, each giving another pass, then to 0, which makes three passes. "loop 0" and "loop 1"
        // both run the body once.
        if (loop_at >= 0 && loop_left > 0 && --loop_left > 0) {
          dly_tsk(BATCH_STEP_GAP_MS);
          // The for statement's increment then moves on to the step after the loop, so the loop
          // step is not run again and its count is not reset. The gap is waited here because
          // continue skips the one at the bottom.
          i = static_cast<uint32_t>(loop_at);
          continue;
        }
        // Closes the loop, so a further end without a new loop does nothing but wait the gap.
        loop_at = -1;
        break;
      default: break;
    }
    dly_tsk(BATCH_STEP_GAP_MS);
  }
  qovsh_printf(env, "batch %s completed\n", path);
  mw_give(steps);
  mw_give(text);
  return 0;
}

// ---- adjustment registers ----

int nvd_device(const char* name) {
  static constexpr const char* NAMES[] = {"pref", "lens", "sensor", "aaa"};
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, NAMES[i]) == 0) return i + 1;
  return -1;
}

int nvd(qovsh_env* env, int argc, char** argv) {
  // The firmware carries none of the adjustment hooks: each operation says so.
  static constexpr const char* OPS[] = {"rd", "wr", "run", "reload", "save", "dump"};
  if (argc >= 4) nvd_device(argv[3]);
  // Any other word, or none, ends quietly with 0.
  for (const char* op : OPS)
    if (argc >= 3 && std::strcmp(argv[2], op) == 0) {
      qovsh_printf(env, "The FW didn't contain app_adj_%s implementation.\n", op);
      return 0;
    }
  return 0;
}

// ---- stream throughput ----

struct StreamKind {
  const char* name;
  // Index into mw_impl_ids, where the id for the descriptor request is found.
  int row;
  // When false, the name is accepted and the descriptor fetched and put back, but nothing is
  // timed.
  bool runs;
};
constexpr StreamKind STREAM_KINDS[] = {
    {"file", MW_ROW_STREAM_FILE, true},          {"async", MW_ROW_STREAM_ASYNC, true},
    {"buffer", MW_ROW_STREAM_BUFFILE, true},     {"mem", MW_ROW_STREAM_MEMIO, true},
    {"custom", MW_ROW_STREAM_EXTERNAL, true},    {"usbmjpeg", MW_ROW_STREAM_USBMJPEG, false},
    {"usbvideo", MW_ROW_STREAM_USBVIDEO, false},
};

// A megabit is 1048576 bits here: 20971520 bytes in 20000 ms are 160 Mbit in 20 s, which gives
// 8.0. A time of 0 gives 0 instead of a division by zero.
double mbit_per_s(uint64_t bytes, uint32_t ms) {
  return ms ? static_cast<double>(bytes) * 8.0 / 1048576.0 / (ms / 1000.0) : 0.0;
}

void thruput_run(const STREAM_DESC* d, char letter, uint32_t bs, uint8_t* buf) {
  // The stream takes its path in 16-bit characters.
  const ffuc_scope wide(FFUC_ALWAYS);
  // The context is borrowed from the middleware; once taken, it has to be released on every way
  // out.
  STREAM_CONTEXT* ctx = nullptr;
  if (AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&ctx)) != 0 || !ctx) {
    printk("open file fail");
    return;
  }
  char name[32];
  // The largest block size allowed by stream_thruput has eight digits, which makes a name of 26
  // characters and fits the array.
  std::snprintf(name, sizeof name, "%c:\\throughput_%d.bin", letter, static_cast<int>(bs));
  char16_t wname[32] = {};
  // Stops one short of the array's end, so the zeros it was initialised with always leave a
  // terminator.
  for (size_t i = 0; name[i] && i + 1 < 32; ++i) wname[i] = static_cast<unsigned char>(name[i]);
  printk("--- file write size=%d ---", static_cast<int>(bs));
  for (uint32_t i = 0; i < bs; ++i) buf[i] = static_cast<uint8_t>(i);
  if (d->open(ctx, wname, u"w") < 0) {
    printk("open file fail");
    AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(ctx));
    return;
  }
  uint64_t wrote = 0;
  const uint32_t w0 = now_ms();
  uint32_t wms = 0;
  // wms keeps the reading that ended the loop, so the rate is worked out from the real time,
  // including what the last write ran over the span.
  while ((wms = now_ms() - w0) < THRUPUT_SPAN_MS) {
    const int32_t n = d->write(ctx, static_cast<int32_t>(bs), buf);
    // Adds up over all passes, so after a return to the file's beginning the total can exceed the
    // file's length.
    if (n > 0) wrote += static_cast<uint32_t>(n);
    if (n < static_cast<int32_t>(bs)) {
      // A full card or a failed write: start over from the file's beginning.
      d->seek(ctx, 0, 0);
      // Gives other tasks time when nothing was written; otherwise a failing write would spin for
      // the rest of the span.
      if (n <= 0) dly_tsk(1);
    }
  }
  printk("length =%lld", static_cast<long long>(d->get_length ? d->get_length(ctx) : 0));
  printk("(bs=%d) wrote %llu bytes", static_cast<int>(bs), static_cast<unsigned long long>(wrote));
  printk("(bs=%d) write time elapsed : %f sec", static_cast<int>(bs), wms / 1000.0);
  printk("(bs=%d) write throughput : %f Mbit/sec", static_cast<int>(bs), mbit_per_s(wrote, wms));
  d->close(ctx);
  dly_tsk(THRUPUT_REOPEN_MS);

  if (d->open(ctx, wname, u"r") < 0) {
    printk("open file fail");
  } else {
    // get_length is optional. Without it the length counts as 0, and the loop below ends before
    // its first read.
    const int64_t length = d->get_length ? d->get_length(ctx) : 0;
    uint64_t read = 0, at = 0;
    const uint32_t r0 = now_ms();
    uint32_t rms = 0;
    while ((rms = now_ms() - r0) < THRUPUT_SPAN_MS) {
      if (length < static_cast<int64_t>(bs)) break;
      // Goes back to the start when no whole block is left. With a length of 10000 and blocks of
      // 4096, reads happen at 0 and 4096; at 8192 a block would end at 12288, so the next read is
      // at 0 again.
      if (at + bs > static_cast<uint64_t>(length)) {
        d->seek(ctx, 0, 0);
        at = 0;
      }
      const int32_t n = d->read(ctx, static_cast<int32_t>(bs), buf);
      if (n <= 0) {
        printk("fread failed (%d)", static_cast<int>(n));
        break;
      }
      read += static_cast<uint32_t>(n);
      at += static_cast<uint32_t>(n);
    }
    printk("(bs=%d) read %llu bytes", static_cast<int>(bs), static_cast<unsigned long long>(read));
    printk("(bs=%d) read time elapsed : %f sec", static_cast<int>(bs), rms / 1000.0);
    printk("(bs=%d) read throughput : %f Mbit/sec", static_cast<int>(bs), mbit_per_s(read, rms));
    d->close(ctx);
  }
  AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(ctx));
  // ff_remove is given the 8-bit name, so the wide setting from the top of the function has to be
  // overridden first.
  const ffuc_scope narrow(FFUC_NONE);
  ff_remove(name);
}

int stream_thruput(qovsh_env* env, int argc, char** argv) {
  const char* slot_word = argc >= 4 ? argv[3] : "";
  // Setting bit 0x20 turns a capital letter into a small one, so "C" and "c" name the same slot.
  // An empty word is refused below by the test of its first character.
  const char letter = static_cast<char>(slot_word[0] | 0x20);
  SCM_CARD_INFO info{};
  const uint32_t bs = argc >= 5 ? num(argv[4]) : 0;
  // The order matters: the card manager is asked only once the letter is known to lie between a
  // and g, which gives slots 0 to 6.
  const bool slot_ok = slot_word[0] && !slot_word[1] && letter >= 'a' && letter <= 'g' &&
                       scardmgr_get_status(letter - 'a', &info) == 0 && info.present;
  // A block size of nothing would never end the timed loops; the pool bounds the largest.
  if (!slot_ok || bs == 0 || bs > 0x1000000) {
    qovsh_printf(env,
                 "Usage: %s [slot] [bs]\nWhere\n  bs is an option that means block size\n  areas "
                 "is an option that means number of areas in all free space\n",
                 argv[1]);
    return -1;
  }
  const StreamKind* kind = nullptr;
  for (const StreamKind& k : STREAM_KINDS)
    if (std::strcmp(k.name, argv[2]) == 0) kind = &k;
  // An unknown stream name ends here without a message, and with 0.
  if (!kind) return 0;
  const STREAM_DESC* d = nullptr;
  if (AMP_stream_cmd(MW_STREAM_GET_DESC, static_cast<uintptr_t>(mw_impl_ids[kind->row]),
                     reinterpret_cast<uintptr_t>(&d)) < 0 ||
      !d)
    return 0;
  // get_length is not among the required functions, because thruput_run copes without it.
  if (kind->runs && d->open && d->write && d->read && d->close && d->seek) {
    auto* buf = static_cast<uint8_t*>(mw_take(bs));
    if (!buf) {
      qovsh_printf(env, "cannot allocate %d memory!\n", static_cast<int>(bs));
    } else {
      thruput_run(d, letter, bs, buf);
      mw_give(buf);
    }
  }
  // Reached whether or not the test ran, so that each descriptor fetched is also put back.
  AMP_stream_cmd(MW_STREAM_PUT_DESC, reinterpret_cast<uintptr_t>(&d), 0);
  return 0;
}

// ---- the rest ----

void pool_line(const char* name, ID id) {
  T_RMPL r{};
  if (ref_mpl(id, &r) != E_OK) {
    printk("ref_mpl(%s) failed", id == HEAP_MPLID ? "HEAP" : "NON_HEAP");
    return;
  }
  // The fragment figure is the free memory outside the largest block: 1000 bytes free with a
  // largest block of 600 gives 400.
  printk("%s: total_remain = %d bytes, max_free_block = %d bytes, fragment = %d bytes", name,
         static_cast<int>(r.fmplsz), static_cast<int>(r.fblksz),
         static_cast<int>(r.fmplsz - r.fblksz));
}

int mempool() {
  printk("---===== MEMORY POOL STATISTICS =====---");
  pool_line("HEAP", HEAP_MPLID);
  pool_line("NON-HEAP", NC_HEAP_MPLID);
  printk("IAV: max_free_block = %d bytes", static_cast<int>(iav_get_mem_free_size()));
  return 0;
}

int vdspmon(int argc, char** argv) {
  if (argc < 3) return -1;
  const auto id = static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_VDSP]);
  const bool on = std::strcmp(argv[2], "on") == 0;
  // Any word but on and off is refused before the monitor is touched.
  if (!on && std::strcmp(argv[2], "off") != 0) return -1;
  // The monitor is invalidated before its parameter changes and validated again only for on, so
  // off leaves it invalidated. The results are combined with OR: a failed step does not stop the
  // later ones but still shows in the return value.
  int rc = AMP_monitor_cmd(MW_MON_INVALIDATE, id, 0);
  const MW_MON_SET pair{VDSP_TRACE, on ? 1u : 0u};
  rc |= AMP_monitor_cmd(MW_MON_SET_PARAM, id, reinterpret_cast<uintptr_t>(&pair));
  if (on) rc |= AMP_monitor_cmd(MW_MON_VALIDATE, id, 0);
  return rc;
}

int aqp(int argc, char** argv) {
  if (argc < 3) {
    printk("t app aqp command list:\n");
    printk("\tset\n");
    printk("\tenable\n");
    printk("\tdisable\n");
    return 0;
  }
  if (std::strcmp(argv[2], "enable") == 0) {
    app_aqp.on = 1;
  } else if (std::strcmp(argv[2], "disable") == 0) {
    app_aqp.on = 0;
  } else if (std::strcmp(argv[2], "set") == 0) {
    static constexpr const char* NAMES[10] = {"intra16x16_bias",
                                              "intra4x4_bias",
                                              "inter16x16_bias",
                                              "inter8x8_bias",
                                              "direct16x16_bias",
                                              "direct8x8_bias",
                                              "me_lambda_qp_offset",
                                              "aqp_strength",
                                              "alpha",
                                              "beta"};
    // Three words come before the values, so ten values make 13. With fewer, nothing is stored;
    // the values change together or not at all.
    if (argc < 13) {
      printk(
          "Not enough parameters: [intra16x16_bias] [intra4x4_bias] [inter16x16_bias] "
          "[inter8x8_bias] [direct16x16_bias] [direct8x8_bias] [me_lambda_qp_offset] "
          "[aqp_strength] [alpha] [beta]");
      return 0;
    }
    for (int i = 0; i < 10; ++i) {
      // Only the low 8 bits are kept: -1 is stored as 255 and 300 as 44. The line printed next
      // shows the stored value, not the typed one.
      app_aqp.v[i] = static_cast<uint8_t>(std::strtol(argv[3 + i], nullptr, 0));
      printk("%s = %d", NAMES[i], app_aqp.v[i]);
    }
  } else {
    printk("Unknown command");
    return -1;
  }
  return 0;
}

}  // namespace

int app_test_target(qovsh_env* env, int argc, char** argv) {
  if (argc < 2) return qovsh_printf(env, "t app command parameters\n");
  const char* sub = argv[1];
  // A command that needs more words than it was given matches none of the tests below and ends
  // with -1 like an unknown one.
  auto is = [sub](const char* w) { return std::strcmp(sub, w) == 0; };
  if (is("sleep") && argc >= 3) {
    dly_tsk(num(argv[2]));
    return 0;
  }
  if (is("key") && argc >= 4) {
    button_snd_event(num(argv[2]), num(argv[3]));
    return 0;
  }
  if (is("hmi") && argc >= 3) return hmi_snd_msg(num(argv[2]));
  // An application no key reaches yet, opened by the current one on the application's task
  // (at its next timer tick).
  if (is("switch") && argc >= 3) {
    // Set before the timer is registered, so that the first tick can't see an older id.
    switch_to = static_cast<int>(num(argv[2]));
    return app_timer_register(TIMER_10HZ, switch_tick);
  }
  if (is("batch") && argc >= 3) return batch(env, argv[2]);
  if (is("nvd")) return nvd(env, argc, argv);
  if (is("stream_thruput") && argc >= 3) return stream_thruput(env, argc, argv);
  if (is("mempool")) return mempool();
  if (is("vdspmon")) return vdspmon(argc, argv);
  if (is("csc") && argc >= 5) {
    const uint32_t ch = num(argv[2]), from = num(argv[3]), to = num(argv[4]);
    printk("======> csc ch:%d f_cs:%d t_cs:%d", static_cast<int>(ch), static_cast<int>(from),
           static_cast<int>(to));
    // Packs both values into one argument, from in the upper 16 bits and to in the lower: 1 and 2
    // give 0x10002.
    return AMP_display_cmd(D1_SET_VOUT_CSC, ch, from * 65536 + to);
  }
  if (is("aqp")) return aqp(argc, argv);
  if (is("ptk_lv") && argc >= 3) {
    // Being unsigned, a typed -1 becomes a very large number and is refused with everything above
    // 4.
    const uint32_t lv = num(argv[2]);
    if (lv < 5) printk_set_color_level(static_cast<int>(lv));
    else printk(" Don't have this level!");
    return 0;
  }
  // The card's format as a job of the application, refused while it records.
  if (is("format")) {
    // The job's result is only printed; the command itself returns 0 either way.
    printk("app: format job %d", app_card_format_job());
    return 0;
  }
  return -1;
}
