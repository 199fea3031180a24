// The driver targets of the "t" command: the ADC and its sampler ("adc"), pin modes, levels and
// pin interrupts ("gpio"), the pulse-width modulators ("pwm"), the stepper motor's placeholder
// the I2C masters ("idc") and the HDMI CEC device's test menu ("cec"). The I2C target's usage
// text lies with the codec chip's driver.
#include <cstdlib>
#include <cstring>

#include "adc.h"
#include "audio/aud_hw.h"
#include "cec.h"
#include "cmds.h"
#include "fcmd.h"
#include "ff.h"
#include "gpio.h"
#include "idc.h"
#include "intc.h"
#include "irq.h"
#include "kernel.h"
#include "pwm.h"
#include "qovsh.h"
#include "stgcmd.h"
#include "test_target.h"
#include "uart.h"

namespace {

// Base 0 takes decimal, 0x hexadecimal and leading-0 octal. A word that is no number gives 0, and
// anything after the digits is ignored, so callers must cope with 0.
uint32_t num(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

// ---- adc ----

int adc_usage(qovsh_env* env, const char* name) {
  qovsh_printf(
      env,
      "Usage: %s - Display ADC driver status\n\t\tenable - enable ADC\n\t\tdisable - disable "
      "ADC\n\t\tdisplay - display all ADC channel\n\t\tsense - Sense the current "
      "voltages\n\t\tset_rate [interval]\n\t\tacquire [file] [bufsize] [sec]\n",
      name);
  return -1;
}

// Closes the file on every return path of adc_acquire, including the one where the sample buffer
// could not be had; a failed open leaves f null and nothing is closed.
struct FileGuard {
  FF_FILE* f;
  ~FileGuard() {
    if (f) ff_fclose(f);
  }
};

// Samples go from the ADC into one ring per channel, and this task empties the rings into the file
// as text, one line per sampling point. The rings are served in rounds: wait until a threshold of
// new points has come in, then write exactly that many.
int adc_acquire(qovsh_env* env, const char* path, uint32_t kb, uint32_t sec) {
  qovsh_printf(env, "Acquiring %d sec data to '%s' with %d KB buffer\n", sec, path, kb);
  qovsh_printf(env, "WARNING: small buffer size affects accuracy!\n");
  FileGuard file{ff_fopen(path, "w")};
  if (!file.f) {
    qovsh_printf(env, "unable to open '%s'!\n", path);
    return -1;
  }
  // Four channels of kb * 256 samples of 2 bytes make kb * 2048 bytes: with kb = 2, 4096 bytes
  // hold 512 samples per channel. The product is 64 bits wide so that a large kb cannot wrap round
  // to a small size and pass the range test.
  const uint64_t bytes = uint64_t{kb} * 2048;
  StgAlignBuf buf(bytes && bytes <= 0x7fffffff ? static_cast<uint32_t>(bytes) : 0, 8);
  if (!buf.p) {
    qovsh_printf(env, "cannot allocate %d memory!\n", kb * 1024);
    return 0;
  }
  adc_status st{};
  adc_get_status(&st);
  // The rate is the interval between samples in ms and divides below, so a reported 0 is taken as
  // 1.
  const uint32_t rate = st.rate ? st.rate : 1;
  const uint32_t points = sec * 1000 / rate;
  const uint32_t size = kb * 256;
  // Half a ring per round leaves the other half for new samples while this one is written out.
  // Example: kb = 1 gives size 256 and thr 128; 5 sec at 10 ms is 500 points, so 3 full rounds and
  // left = 116, which makes a fourth round.
  uint32_t thr = size / 2 ? size / 2 : 1;
  uint32_t iters = points / thr;
  uint32_t left = points - iters * thr;
  if (left) ++iters;
  // When everything fits in one partial round, the threshold itself shrinks to it. With 100 points
  // and thr 128, iters is 1 and left is 100; thr becomes 100 and left 0, so the messages below
  // give the true threshold and no left-over.
  if (iters == 1 && left) {
    thr = left;
    left = 0;
  }
  qovsh_printf(env, "In %d sec we need to collect %d data points\n", sec, points);
  qovsh_printf(env, "Setting threshold to %d points\n", thr);
  qovsh_printf(env, "Acquisition loop to iterate %d times\n", iters);
  if (left) qovsh_printf(env, "Last iteration has left-over of %d points\n", left);
  qovsh_printf(env, "Starting to capture data with threshold %d filled every %d ms...", thr,
               thr * rate);

  adc_acq acq{};
  auto* samples = static_cast<uint16_t*>(buf.p);
  // The rings lie one after another in the buffer, channel c starting at sample c * size. They
  // must all be described before adc_add_acq hands the record to the driver.
  for (unsigned c = 0; c < ADC_CHANNELS; ++c)
    acq.ch[c] = adc_acq_chan{samples + c * size, size, 0, 0};
  adc_add_acq(&acq);
  uint32_t seq = 0, rd = 0;
  for (uint32_t i = 0; i < iters; ++i) {
    // Only the last round may be short. Waiting there for a full threshold would ask for more
    // points than the requested time yields.
    const uint32_t want = i + 1 == iters && left ? left : thr;
    adc_wait_acq(&acq, want);
    // rd wraps at the ring's end and carries on from round to round, while seq keeps counting and
    // numbers the lines of the whole file.
    for (uint32_t k = 0; k < want; ++k, ++seq, rd = (rd + 1) % size) {
      char line[48];
      // The longest line is 11 characters for seq, four times a space and 5 digits, and the
      // newline: 36 characters, so it is not cut at 48 and n is the length really held in line.
      const int n =
          std::snprintf(line, sizeof line, "%8d %4d %4d %4d %4d\n", seq, acq.ch[0].buf[rd],
                        acq.ch[1].buf[rd], acq.ch[2].buf[rd], acq.ch[3].buf[rd]);
      ff_fwrite(line, 1, static_cast<uint32_t>(n), file.f);
    }
    qovsh_printf(env, "+");
  }
  // The record is on this stack and its rings are in buf, so the driver has to let go of both
  // before the function returns.
  adc_del_acq(&acq);
  qovsh_printf(env, "\n");
  return 0;
}

// Each operation matches only with its exact word count; a known word with too many or too few
// arguments falls through to the usage text.
int t_adc(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    adc_status s{};
    adc_get_status(&s);
    qovsh_printf(
        env,
        "enabled: %d\nrate: %d\nsampled: %d\nnwatchers: %d\ntriggers: %d\nnacqs: %d\nserved: %d\n",
        s.enabled, s.rate, s.sampled, s.watchers, s.triggers, s.acqs, s.served);
    return 0;
  }
  const char* op = argv[1];
  if (argc == 2 && std::strcmp(op, "enable") == 0) {
    adc_enable();
    return 0;
  }
  if (argc == 2 && std::strcmp(op, "disable") == 0) {
    adc_disable();
    return 0;
  }
  if (argc == 2 && std::strcmp(op, "display") == 0) {
    qovsh_printf(env, "\n chan 0  chan 1  chan 2  chan 3 \n================================\n");
    for (;;) {
      dly_tsk(500);
      uint32_t v[ADC_CHANNELS] = {};
      adc_read_all(v);
      char line[80];
      // The carriage return without a newline makes each reading overwrite the last on the
      // terminal. The text goes straight to UART 0, not through env.
      std::snprintf(line, sizeof line, "%7d %7d %7d %7d                \r", v[0], v[1], v[2], v[3]);
      uart_puts(0, line);
    }
  }
  if (argc == 2 && std::strcmp(op, "sense") == 0) {
    uint32_t v[ADC_CHANNELS] = {};
    adc_read_all(v);
    // Scales a 10-bit reading to a 3.3 V range: 512 gives 1.65 V. The constant is a double, so the
    // division does not truncate.
    auto volts = [](uint32_t x) { return x * 3.3 / 1024; };
    qovsh_printf(env, "%d (%.2f V) %d (%.2f V) %d (%.2f V) %d (%.2f V) \n", v[0], volts(v[0]), v[1],
                 volts(v[1]), v[2], volts(v[2]), v[3], volts(v[3]));
    return 0;
  }
  if (argc == 3 && std::strcmp(op, "set_rate") == 0) {
    const uint32_t ms = num(argv[2]);
    qovsh_printf(env, "setting sampling interval to %d ms\n", ms);
    adc_set_rate(ms);
    return 0;
  }
  if (argc == 5 && std::strcmp(op, "acquire") == 0) {
    // The file name is opened only after the shell's working directory could be entered.
    if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
    return adc_acquire(env, argv[2], num(argv[3]), num(argv[4]));
  }
  return adc_usage(env, argv[0]);
}

// ---- gpio ----

int gpio_usage(qovsh_env* env, const char* n) {
  qovsh_printf(env, "Usage:\n");
  qovsh_printf(env, "\t%s dump - dump the GPIO status\n", n);
  qovsh_printf(env, "\t%s [line] sw out0 - set SW mode and output 0\n", n);
  qovsh_printf(env, "\t%s [line] sw out1 - set SW mode and output 1\n", n);
  qovsh_printf(env, "\t%s [line] sw in-poll - set SW mode input and poll the line\n", n);
  qovsh_printf(
      env, "\t%s [line] sw in-isr - set SW mode input and install an ISR to handle events\n", n);
  qovsh_printf(env, "\t%s [line] hw - set HW mode\n", n);
  qovsh_printf(env, "\n\t%s Note: set GPIO48 as s/w function\n", n);
  qovsh_printf(env, "\t%s issue \"t gpio 86 sw out 0\" first\n", n);
  return -1;
}

// A byte from UART 0 within `ms`, or -1: the driver's wait also ends on its other events, so the
// remaining time is waited again.
int key_within(uint32_t ms) {
  // The elapsed time is an unsigned difference, so it stays right when the millisecond counter
  // wraps: from 0xFFFFFFF0 to 0x10 is 32 ms. Since spent is below ms at the wait, the timeout
  // passed on is at least 1; with ms = 0 no key is read at all.
  const uint32_t t0 = stgcmd_now_ms();
  for (;;) {
    const uint32_t spent = stgcmd_now_ms() - t0;
    if (spent >= ms) return -1;
    const int c = uart_getc(0, static_cast<int>(ms - spent));
    if (c >= 0) return c;
  }
}

// The pin interrupt's record: the handler only hands the level over to the job task, which
// prints it; nothing in interrupt context waits for the job's output.
struct PinIsr {
  ID dtq;
  uint32_t line;
};

// The level travels as the queue's data word itself, not as a pointer to the local. The send is
// the polling kind for interrupt context: if the queue is full it fails and that level is dropped.
void pin_isr(VP_INT arg) {
  auto* p = reinterpret_cast<PinIsr*>(arg);
  uint16_t level = 0;
  gpio_get(p->line, &level);
  ipsnd_dtq(p->dtq, static_cast<VP_INT>(level));
}

// Prints pin levels as interrupts report them, until a key comes in on UART 0. The queue's storage
// and the record given to the handler are both on this stack, so the handler has to be removed
// before any return that follows a successful request_irq.
int gpio_in_isr(qovsh_env* env, uint32_t line) {
  gpio_config(line, 0);
  // Pin interrupts are numbered from 32 up: pin 48 uses interrupt 80.
  const uint32_t irq = line + 32;
  intc_set_trigger(static_cast<INTNO>(irq), 2);
  VP_INT slots[64];
  T_CDTQ cdtq{0, 64, slots};
  const ER_ID dtq = acre_dtq(&cdtq);
  PinIsr rec{dtq > 0 ? static_cast<ID>(dtq) : 0, line};
  // A failed queue creation puts its own error code in rc and skips request_irq, so the single
  // test below covers both failures.
  const int rc = dtq > 0 ? request_irq(irq, 1, pin_isr, reinterpret_cast<VP_INT>(&rec)) : dtq;
  if (rc < 0) {
    qovsh_printf(env, "request_irq(%d, ...) error: %d\n", irq, rc);
    if (dtq > 0) del_dtq(rec.dtq);
    return 0;
  }
  enable_irq(irq, pin_isr);
  for (;;) {
    VP_INT level;
    // Empties the queue without waiting, then listens up to 500 ms for a key. Levels can thus show
    // up to about half a second late, and the 64 slots have to hold what arrives in between.
    while (prcv_dtq(rec.dtq, &level) == E_OK)
      qovsh_printf(env, "gpio%d: %d\r\n", line,
                   static_cast<int>(reinterpret_cast<intptr_t>(level)));
    if (key_within(500) >= 0) break;
  }
  qovsh_printf(env, "\n");
  // The queue goes last: while the interrupt is still live, pin_isr may send to it.
  disable_irq(irq, pin_isr);
  free_irq(irq, pin_isr);
  del_dtq(rec.dtq);
  return 0;
}

int t_gpio(qovsh_env* env, int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "dump") == 0) {
    for (uint32_t pin = 0; pin < gpio_get_count(); ++pin) {
      uint8_t hw = 0, level = 0;
      gpio_get_status(pin, &hw, &level);
      qovsh_printf(env, "gpio%d:\t %s %d\n", pin, hw ? "HW" : "SW", level);
    }
    return 0;
  }
  if (argc < 3) return gpio_usage(env, argv[0]);
  char* end = nullptr;
  const unsigned long line = std::strtoul(argv[1], &end, 0);
  // Refuses an empty word, trailing characters and numbers past the last pin. The range is tested
  // on the full unsigned long before narrowing; "-1" converts to the largest value and is refused
  // here as well.
  if (end == argv[1] || *end || line >= gpio_get_count()) return gpio_usage(env, argv[0]);
  const uint32_t pin = static_cast<uint32_t>(line);
  if (argc == 3 && std::strcmp(argv[2], "hw") == 0) {
    // As used in this command, mode 0 is input, 1 is output and 2 is the hardware function.
    gpio_config(pin, 2);
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[2], "sw") != 0) return gpio_usage(env, argv[0]);
  const char* op = argv[3];
  if (std::strcmp(op, "out0") == 0 || std::strcmp(op, "out1") == 0) {
    gpio_config(pin, 1);
    // op is already known to be "out0" or "out1", so its fourth character alone decides the level.
    if (op[3] == '1') gpio_set(pin);
    else gpio_clr(pin);
    return 0;
  }
  if (std::strcmp(op, "in-poll") == 0) {
    gpio_config(pin, 0);
    qovsh_printf(env, "press any key to stop ...\n");
    for (;;) {
      uint16_t level = 0;
      gpio_get(pin, &level);
      qovsh_printf(env, "gpio%d: %d\r\n", pin, level);
      // The key wait also paces the polling: one line every 500 ms until a key arrives.
      if (key_within(500) >= 0) break;
    }
    qovsh_printf(env, "\n");
    return 0;
  }
  if (std::strcmp(op, "in-isr") == 0) return gpio_in_isr(env, pin);
  return gpio_usage(env, argv[0]);
}

// ---- pwm ----

int pwm_usage(qovsh_env* env, const char* name) {
  qovsh_printf(env,
               "Usage: %s [id]\n\t[id] enable\n\t[id] disable\n\t[id] config [sync_to_vin] "
               "[inverted]\n\t[id] config_levels [on_ticks] [off_ticks] [total_lvls]\n\t[id] "
               "pwm_config_clocks [clk_div] [pulse_div] [sync_vin] [inverted]\n\t[id] set_level "
               "[level]\n\t[id] get_level\n",
               name);
  return -1;
}

// words is the whole argc the operation needs, counting the target's name, the id and the
// operation: set_level takes one value and so has 4.
struct PwmOp {
  const char* name;
  int words;
};
// A row's position is the case number in t_pwm's switch, so rows and cases must be reordered or
// extended together.
constexpr PwmOp PWM_OPS[] = {{"enable", 3},        {"disable", 3},           {"config", 5},
                             {"config_levels", 6}, {"pwm_config_clocks", 7}, {"set_level", 4},
                             {"get_level", 3}};

int t_pwm(qovsh_env* env, int argc, char** argv) {
  if (argc < 2) return pwm_usage(env, argv[0]);
  // A word that is no number counts as 0 and so selects channel 0.
  const int id = std::atoi(argv[1]);
  if (id < 0 || id > 4) {
    qovsh_printf(env, "Unknow PWM ID");
    return -1;
  }
  const auto ch = static_cast<uint32_t>(id);
  if (argc == 2) {
    pwm_cfg c{};
    pwm_get_config(ch, &c);
    qovsh_printf(
        env,
        "on ticks :%d\noff ticks :%d\ntotal levels :%d\nclk div:%d\npluse div :%d\nsync to vin "
        ":%d\ninverted :%d\n",
        c.on_ticks, c.off_ticks, c.total_levels, c.clk_div, c.pulse_div, c.sync_vin,
        c.complementary);
    return 0;
  }
  const PwmOp* op = nullptr;
  for (const PwmOp& o : PWM_OPS)
    if (std::strcmp(argv[2], o.name) == 0) op = &o;
  if (!op) return pwm_usage(env, argv[0]);
  qovsh_printf(env, "Testing Pluse Width Modulator...\n");
  // A wrong word count leaves the channel as it is: the words past the line are not there.
  if (argc != op->words) {
    qovsh_printf(env, "parameter error");
    return -1;
  }
  auto arg = [&](int i) { return std::atoi(argv[i]); };
  // The distance from the table's start is the row index; get_level, index 6, is handled by the
  // default case.
  switch (op - PWM_OPS) {
    case 0: pwm_enable(ch); break;
    case 1: pwm_disable(ch); break;
    case 2: {
      // Only the last two values come from the command line; the five before them are fixed.
      const pwm_cfg c{
          128, 128, 256, 2, 2, static_cast<uint8_t>(arg(3)), static_cast<uint16_t>(arg(4))};
      pwm_config(ch, &c);
      break;
    }
    case 3:
      pwm_config_levels(ch, static_cast<uint16_t>(arg(3)), static_cast<uint16_t>(arg(4)),
                        static_cast<uint16_t>(arg(5)));
      break;
    case 4: {
      // The driver takes the inversion with the rest of the configuration.
      pwm_config_clocks(ch, static_cast<uint32_t>(arg(3)), static_cast<uint32_t>(arg(4)),
                        static_cast<uint8_t>(arg(5)));
      // Read back after the clock call, so that rewriting the whole configuration for the
      // inversion starts from the channel's current values instead of undoing the clocks just set.
      pwm_cfg c{};
      pwm_get_config(ch, &c);
      c.complementary = static_cast<uint8_t>(arg(6));
      pwm_config(ch, &c);
      break;
    }
    case 5: pwm_set_lvl(ch, static_cast<uint16_t>(arg(3))); break;
    default: qovsh_printf(env, "level :%d\n", pwm_get_lvl(ch)); break;
  }
  return 0;
}

int t_stepper_motor(qovsh_env*, int, char**) { return 0; }

// ---- idc ----

struct IdcSettings {
  // These settings outlast a command: "config" replaces all three, and later "read", "write" and
  // "check" use them. Until then they are zero, meaning instance 0, slave 0 and protocol 0. "scan"
  // takes its own from the command line.
  uint8_t inst;
  uint16_t slave;
  uint16_t protocol;
} g_idc;

constexpr uint16_t IDC_MAX_READ = 64;

int idc_config(qovsh_env* env, int argc, char** argv) {
  if (argc != 4) {
    qovsh_printf(env, "\tt idc %s [idc_inst] [slave_addr] [slave_type]\n", argv[0]);
    return 0;
  }
  g_idc = IdcSettings{static_cast<uint8_t>(std::strtol(argv[1], nullptr, 0)),
                      static_cast<uint16_t>(std::strtol(argv[2], nullptr, 0)),
                      static_cast<uint16_t>(std::strtol(argv[3], nullptr, 0))};
  return 0;
}

int idc_write_cmd(qovsh_env* env, int argc, char** argv) {
  // 34 words are the subcommand, the register and 32 data values, which exactly fill data: the
  // last, argv[33], lands in data[31].
  if (argc < 3 || argc > 34) {
    qovsh_printf(env, "\tt idc %s [reg_addr] [data1] [data2] ... \n", argv[0]);
    return 0;
  }
  uint16_t data[32];
  for (int i = 2; i < argc; ++i)
    data[i - 2] = static_cast<uint16_t>(std::strtol(argv[i], nullptr, 0));
  // The slave address is kept in its shifted form, with bit 0 as the I2C direction bit: cleared
  // here for a write, set in idc_read_cmd for a read. A configured 0x31 is written at 0x30 and
  // read at 0x31.
  idc_write(g_idc.inst, g_idc.protocol, g_idc.slave & ~1u,
            static_cast<uint32_t>(std::strtol(argv[1], nullptr, 0)), data, argc - 2);
  return 0;
}

int idc_read_cmd(qovsh_env* env, int argc, char** argv) {
  if (argc != 3) {
    qovsh_printf(env, "\tt idc %s [reg_addr] [size]\n", argv[0]);
    return 0;
  }
  const auto reg = static_cast<uint32_t>(std::strtol(argv[1], nullptr, 0));
  const long size = std::strtol(argv[2], nullptr, 0);
  if (size > IDC_MAX_READ) {
    qovsh_printf(env, "Cannot not read more than 64 data at once.\n");
    return 0;
  }
  // This also catches a size word that is no number, which converts to 0; the bus is left alone.
  // With the limit above, size is 1 to 64 from here on and fits data.
  if (size <= 0) return 0;
  uint16_t data[IDC_MAX_READ] = {};
  idc_read(g_idc.inst, g_idc.protocol, g_idc.slave | 1u, reg, data, static_cast<int>(size));
  const uint32_t step = g_idc.protocol & 1 ? 2 : 1;
  for (long i = 0; i < size; ++i)
    qovsh_printf(env, " %04Xh: 0x%04x\n", reg + static_cast<uint32_t>(i) * step, data[i]);
  return 0;
}

int idc_speed(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "\tt idc %s [10|100|400]\n", argv[0]);
    return 0;
  }
  switch (std::strtol(argv[1], nullptr, 0)) {
    case 400: idc_set_speed(0, 0); break;
    case 100: idc_set_speed(0, 1); break;
    case 10: idc_set_speed(0, 2); break;
    default: qovsh_printf(env, "The valid value is 10/100/400.\n"); break;
  }
  return 0;
}

// Indexed by protocol number, whose order other code here relies on: odd means 16-bit data, 6 and
// up means a 16-bit slave address, and half the number modulo 3 selects no, 8-bit or 16-bit
// register index. Protocol 9 is thus 16-bit address, 8-bit index, 16-bit data.
constexpr const char* IDC_PROTOCOL_TEXT[] = {
    "( 8-bit addr,     no regidx,  8-bit data)\n", "( 8-bit addr,     no regidx, 16-bit data)\n",
    "( 8-bit addr,  8-bit regidx,  8-bit data)\n", "( 8-bit addr,  8-bit regidx, 16-bit data)\n",
    "( 8-bit addr, 16-bit regidx,  8-bit data)\n", "( 8-bit addr, 16-bit regidx, 16-bit data)\n",
    "(16-bit addr,     no regidx,  8-bit data)\n", "(16-bit addr,     no regidx, 16-bit data)\n",
    "(16-bit addr,  8-bit regidx,  8-bit data)\n", "(16-bit addr,  8-bit regidx, 16-bit data)\n",
    "(16-bit addr, 16-bit regidx,  8-bit data)\n", "(16-bit addr, 16-bit regidx, 16-bit data)\n",
};

int idc_check(qovsh_env* env, int, char**) {
  qovsh_printf(env, "Current settings for this IDC test command:\n");
  qovsh_printf(env, "  Master Instance:\t");
  if (g_idc.inst <= 1) qovsh_printf(env, "%d (IDC_%d)\n", g_idc.inst, g_idc.inst + 1);
  else qovsh_printf(env, "Unknown\n");
  qovsh_printf(env, "  Slave Address:\t0x%X (%u)\n", g_idc.slave, g_idc.slave);
  qovsh_printf(env, "  Protocol Type:\t%u ", g_idc.protocol);
  // g_idc takes any number "config" is given, so the bound of 12 keeps the lookup inside the
  // table.
  qovsh_printf(env, "%s", g_idc.protocol < 12 ? IDC_PROTOCOL_TEXT[g_idc.protocol] : "(Unknown)\n");
  return 0;
}

int idc_scan(qovsh_env* env, int argc, char** argv) {
  if (argc != 4) {
    qovsh_printf(env, "\tt idc %s [inst] [protocol] [reg_addr]\n", argv[0]);
    return 0;
  }
  const int inst = static_cast<int>(std::strtol(argv[1], nullptr, 0));
  const int protocol = static_cast<int>(std::strtol(argv[2], nullptr, 0));
  const auto reg = static_cast<uint32_t>(std::strtol(argv[3], nullptr, 0));
  if (protocol < 0 || protocol > 11) return 0;
  // Protocols 0 to 5 have 8-bit addresses, the others 16-bit. Bit 0 is the direction bit, so
  // stepping by 2 tries each slave once: 128 or 32768 reads.
  const uint32_t end = protocol < 6 ? 256 : 65536;
  // All ones is what an undriven I2C bus reads as. v starts with it before each read, so a read
  // that stores nothing also counts as no slave. A slave whose register really holds all ones is
  // not listed.
  const uint16_t empty = protocol & 1 ? 0xffff : 0xff;
  for (uint32_t addr = 0; addr < end; addr += 2) {
    uint16_t v = empty;
    idc_read(inst, protocol, addr | 1u, reg, &v, 1);
    if (v != empty) qovsh_printf(env, "Found!! Slave %04Xh: 0x%04x\n", addr, v);
  }
  return 0;
}

constexpr shell_subcmd IDC_SUBCMDS[] = {
    {"config", idc_config}, {"write", idc_write_cmd}, {"read", idc_read_cmd}, {"speed", idc_speed},
    {"check", idc_check},   {"scan", idc_scan},       {nullptr, nullptr}};

int t_idc(qovsh_env* env, int argc, char** argv) {
  // The handlers in IDC_SUBCMDS all return 0, even after printing their own usage line, so -1 or
  // -2 here comes from the dispatcher, and only then is the full usage printed.
  const int rc = shell_subcmd_dispatch(env, IDC_SUBCMDS, argc, argv);
  if (rc == -1 || rc == -2) {
    tlv320aic31_idc_usage(
        [](void* e, const char* text) { qovsh_printf(static_cast<qovsh_env*>(e), "%s", text); },
        env, argv[0]);
    return rc;
  }
  return rc;
}

// ---- cec ----

// The CEC device's test menu: without a choice it only shows the choices.
int t_cec(qovsh_env* env, int argc, char** argv) {
  // The lambda captures nothing; the shell reaches it through the void pointer that is passed
  // along as env.
  const cec_print print = [](void* e, const char* line) {
    qovsh_printf(static_cast<qovsh_env*>(e), "%s\n", line);
  };
  if (argc < 2) {
    cec_test_menu(0, print, env);
    return 0;
  }
  return cec_test_menu(static_cast<int>(num(argv[1])), print, env);
}

}  // namespace

// The handlers are local to this file, so registering them by name is what makes them reachable
// from outside.
void t_drv_register() {
  cmd_register("cec", t_cec);
  cmd_register("adc", t_adc);
  cmd_register("gpio", t_gpio);
  cmd_register("pwm", t_pwm);
  cmd_register("stepper_motor", t_stepper_motor);
  cmd_register("idc", t_idc);
}
