// The A/V-sync monitor: while recording it compares the encoder's timestamp with where the count
// of encoded pictures says it should be, and asks the audio encoder to drop or insert the samples
// that bring the sound back in step with the picture.
#include <array>
#include <cmath>

#include "arch/dram.h"
#include "audio/aud_rec.h"
#include "dsp/iav_msg.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr const char* PREFIX = "QOVA_FRMON_AVSYNC";
// Validation sets VALIDATED, a picture count of 0 moves it to RECORDING, invalidation sets
// REPORTING, and the report ends in IDLE.
enum : uint8_t { IDLE = 0, RECORDING = 1, REPORTING = 2, VALIDATED = 3 };

}  // namespace

// Holds the task's stack as well as its settings and running state, so it must not be cleared once
// the task exists. ref_ts and ref_frames are the point from which expected times are counted;
// expected_ts follows single events instead.
struct AvsyncMon {
  std::array<uint8_t, 0x800> stack;
  mon::Base base;
  uint32_t clock;  // ticks per second
  uint32_t code;
  uint32_t field_mult;
  uint32_t kept, dropped_frames;  // the frame ratio
  uint16_t double_frame;
  uint32_t timeout;  // ms
  uint8_t state;
  uint32_t check_interval;  // frames
  uint32_t offsync_pct;
  uint32_t sample_rate;
  double event_interval, frame_interval;  // ticks; 0 until first computed
  double expected_ts;
  uint64_t last_ts, ref_ts;
  uint32_t ref_frames, last_checked;
  uint64_t start_ts;
  uint32_t start_frames;
  uint32_t dropped, inserted;  // audio samples
  mon::Callbacks cbs;
};

extern AvsyncMon G_avsyncmon;
AvsyncMon G_avsyncmon;
FW_BSS(G_avsyncmon);

namespace {

AvsyncMon& am = G_avsyncmon;

// Derives both intervals from the rate code, frame ratio, field multiplier and double-frame flag;
// set_param calls it when one of these changes. The surveillance period, if the recorder reports
// that mode, replaces whatever the code and ratio gave.
void compute() {
  am.clock = mon::audio_clock();
  mon::Period p = mon::code_period(am.code, true);
  const uint64_t k = am.kept, d = am.dropped_frames;
  if (k && d) {
    // Codes 0 to 2 are fractions, so the ratio scales the period exactly: 1001/30000 with 1 kept
    // and 1 dropped becomes 2002/30000. Higher codes are whole rates and the result is rounded
    // down: 25 with the same ratio gives 12.
    const uint32_t n = am.code & 0x7F;
    if (n <= 2) {
      p.num *= k + d;
      p.den *= k;
    } else {
      // A ratio that keeps less than one frame per second names no rate: the intervals stay 0
      // and validate refuses.
      const uint64_t q = uint64_t{n} * k / (k + d);
      p = q ? mon::Period{1, q} : mon::Period{0, 1};
    }
  }
  printk("@@@@@@@@%f@@@@@@@@", p.den ? double(p.num) / double(p.den) : 0.0);
  // Bit 31 of the code doubles the rate, which halves the period.
  if (am.code & 0x80000000u) p.den *= 2;
  if (mon::recorder_query(mon::REC_QUERY_SURVEILLANCE)) p = mon::SURVEILLANCE_PERIOD;
  const double ticks = p.ticks(am.clock);
  // An event and a frame can differ in length: with a period of 1000 ticks, field_mult 1 and
  // double_frame set, events come every 1000 ticks and frames every 2000.
  am.frame_interval = am.double_frame ? 2.0 * ticks : ticks;
  am.event_interval = am.field_mult * ticks;
}

// Prints the totals since the baseline taken in step. The interval tests avoid a division by 0.
void report_end(uint64_t ts, uint32_t frames) {
  printk("QOVA_FRMON_AVSYNC: Stop recording. encoding frate: %ffrm/sec",
         am.frame_interval > 0.0 ? am.clock / am.frame_interval : 0.0);
  printk("total encoded frm: %dfrm, expected encoded frm: %ffrm",
         static_cast<int>(frames - am.start_frames),
         am.frame_interval > 0.0 ? double(ts - am.start_ts) / am.frame_interval : 0.0);
  printk("dropped audio smp: %d, upsampled audio smp: %d, audio smp freq: %dsmp/sec",
         static_cast<int>(am.dropped), static_cast<int>(am.inserted),
         static_cast<int>(am.sample_rate));
}

// The samples that make up `ticks` of the audio clock.
uint32_t samples_of(double ticks) {
  return static_cast<uint32_t>(ticks * am.sample_rate / am.clock);
}

// Compares ts with the reference plus the pictures since then. With an interval of 1000 ticks,
// reference 50,000 at picture 10 and a threshold of 150 percent, picture 130 is expected at
// 170,000; a ts of 172,000 is 2000 late, above 1500, so 2000 ticks' worth of samples is dropped.
// An early ts inserts samples.
void check_sync(uint64_t ts, uint32_t frames) {
  const double expected = double(am.ref_ts) + double(frames - am.ref_frames) * am.frame_interval;
  const double diff = double(ts) - expected;
  const auto threshold = static_cast<uint64_t>(am.offsync_pct * am.frame_interval / 100.0);
  if (std::fabs(diff) > double(threshold)) {
    am.cbs.call(5);
    printk("QOVA_FRMON_AVSYNC: Audio / Video OFFSYNC in REC mode,");
    if (diff > 0) {
      const uint32_t n = samples_of(diff);
      aud_enc_drop_samples(n);
      printk("QOVA_FRMON_AVSYNC: Audio drops %d samples.", static_cast<int>(n));
      am.dropped += n;
    } else {
      const uint32_t n = samples_of(-diff);
      aud_enc_insert_samples(n);
      printk("QOVA_FRMON_AVSYNC: Audio upsamples %d samples.", static_cast<int>(n));
      am.inserted += n;
    }
    // The reference moves to the present after a correction; otherwise the next check would find
    // the same offset and correct it twice.
    am.ref_ts = ts;
    am.ref_frames = frames;
  }
  am.last_checked = frames;
}

// Handles one event. raw is the low 32 bits of the timestamp, widened with the help of last_ts;
// frames is the running picture count.
void step(uint32_t raw, uint32_t frames) {
  const uint64_t ts = mon::extend_ts(am.last_ts, raw);
  // last_ts of 0 means no event since validation. The first one just sets the starting point, as
  // there is nothing to compare it with.
  if (am.last_ts == 0) {
    am.last_ts = ts;
    am.expected_ts = double(ts);
    if (frames == 0) am.state = RECORDING;
    return;
  }
  double absorbed = 0.0;
  switch (am.state) {
    case VALIDATED:
      if (frames == 0) am.state = RECORDING;
      break;
    case RECORDING: {
      // Up to picture 10 the baseline keeps moving along, so start-up is not measured. If 10 is
      // the last count seen there, the default interval of 120 puts the first check at 130.
      if (frames <= 10) {
        am.ref_ts = am.start_ts = ts;
        am.ref_frames = am.last_checked = am.start_frames = frames;
        am.dropped = am.inserted = 0;
      } else if (frames - am.last_checked >= am.check_interval) {
        check_sync(ts, frames);
      }
      // expected_ts still belongs to the previous event, hence the added interval. A deviation of
      // up to 5 ticks is absorbed into both references so that small errors do not add up to an
      // offset: expected_ts 10,000, interval 1000 and ts 11,003 give e = 3. A larger one stays
      // visible in later events.
      const double e = double(ts) - am.expected_ts - am.event_interval;
      if (e >= -5.0 && e <= 5.0) {
        // Goes through a signed type because e may be negative while ref_ts is unsigned.
        am.ref_ts = static_cast<uint64_t>(static_cast<int64_t>(am.ref_ts) + std::llround(e));
        absorbed = e;
      }
      break;
    }
    case REPORTING:
      report_end(ts, frames);
      am.state = IDLE;
      break;
    default: break;
  }
  am.last_ts = ts;
  am.expected_ts += am.event_interval + absorbed;
}

// One pass of the task. After a time-out nothing is stepped, so the state and references stay as
// they were.
void check() {
  if (mon::wait_irq(0xB0000024, 1, am.timeout) != 0) {
    printk("QOVA_FRMON_AVSYNC: lost VDSP more than %d", static_cast<int>(am.timeout));
    return;
  }
  step(iav_get_encode_pts(), iav_get_total_h264_pics());
}

// 0 adds no delay between passes; the interrupt wait in check sets the pace.
uint32_t period_ms() { return 0; }

constexpr mon::Skeleton SKELETON{"Framerate monitor (AVSYNC)", 34, PREFIX, check, period_ms};

void task(VP_INT) { mon::run(am.base, SKELETON); }

// Clearing the structure also wipes the task's stack, so this has to come before mon::start, which
// launches the task on it.
int32_t init() {
  am = AvsyncMon{};
  am.clock = mon::DEFAULT_CLOCK;
  am.code = 0xFFFFFFFF;
  am.field_mult = 1;
  am.timeout = 1000;
  am.check_interval = 120;
  am.offsync_pct = 150;
  am.sample_rate = 48000;
  return mon::start(am.base, SKELETON, am.stack, task);
}

// Cases that break change the intervals and run compute; those that return affect values read at
// the next check.
int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    case MW_MON_PARAM_FRATE:
      am.code = value;
      // A new rate discards the frame ratio, so the ratio must be set after the rate.
      am.kept = am.dropped_frames = 0;
      break;
    case MW_MON_PARAM_FIELD_MULT: am.field_mult = value; break;
    case MW_MON_PARAM_DOUBLE_FRAME: am.double_frame = static_cast<uint16_t>(value); break;
    case MW_MON_PARAM_FRAME_RATIO: {
      // The two words {kept, dropped} lie in DRAM; the parameter carries their address.
      const auto* w = value ? static_cast<const uint32_t*>(dram_ptr(value)) : nullptr;
      if (!w) return -1;
      am.kept = w[0];
      am.dropped_frames = w[1];
      break;
    }
    case MW_MON_PARAM_TIMEOUT: am.timeout = value; return 0;
    case MW_MON_PARAM_PERIOD:
      if (value == 0) return -1;  // a check every 0 frames would check every event
      am.check_interval = value;
      return 0;
    case MW_MON_PARAM_THRESHOLD: am.offsync_pct = value; return 0;
    case MW_MON_PARAM_SAMPLE_RATE: am.sample_rate = value; return 0;
    default: return mon::unknown_param(PREFIX, id);
  }
  compute();
  return 0;
}

// Returns the stored settings; parameters without a case here, such as the sample rate, are
// rejected as unknown.
int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_FRATE: v = am.code; break;
    case MW_MON_PARAM_FIELD_MULT: v = am.field_mult; break;
    case MW_MON_PARAM_THRESHOLD: v = am.offsync_pct; break;
    case MW_MON_PARAM_TIMEOUT: v = am.timeout; break;
    case MW_MON_PARAM_PERIOD: v = am.check_interval; break;
    default: return mon::unknown_param(PREFIX, id);
  }
  return mon::give(value, v);
}

int32_t enable() { return mon::enable(am.base, PREFIX); }
int32_t disable() { return mon::disable(am.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      // Without a frame rate the intervals are 0 and every check would find the sound off by
      // more than a threshold of 0: refuse until a user sets the rate.
      if (!(am.frame_interval > 0.0) || !(am.event_interval > 0.0)) {
        printk("QOVA_FRMON_AVSYNC: no frame rate set, not validated");
        return -1;
      }
      // Cleared before VALID wakes the task, which runs above every user.
      am.state = VALIDATED;
      am.last_ts = 0;
      am.expected_ts = 0.0;
      return mon::set_valid(am.base, "QOVA_FRMON_AVSYNC set VALID flag error");
    case MW_MON_INVALIDATE:
      am.state = REPORTING;
      // Steps from the caller's context, so that the closing report need not wait for another
      // interrupt.
      step(iav_get_encode_pts(), iav_get_total_h264_pics());
      return mon::clear_valid(am.base, "QOVA_FRMON_AVSYNC clear VALID flag error");
    case MW_MON_CB_REGISTER: return am.cbs.add(reinterpret_cast<const mon_callback_t*>(arg));
    case MW_MON_CB_REMOVE: return am.cbs.remove(reinterpret_cast<const mon_callback_t*>(arg));
    default: return mon::unknown_command(PREFIX, cmd);
  }
}

}  // namespace

// Feeds step directly with given values instead of the encoder's. The leading :: is needed because
// inside mon::step the plain name would find that scope and not the function.
void mon::step::avsync(uint32_t ts, uint32_t frames) { ::step(ts, frames); }

const MW_MONITOR_DESC mw_avsync_monitor{init, set_param, get_param, enable, disable, func};
