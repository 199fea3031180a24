// Movie time: the encoder's 30-bit time stamps extended past their wrap and turned into track
// time on the frame grid, frame-rate changes followed, and the split-duration decision the
// recorder makes before each file.
#include <cmath>

#include "fmt_priv.h"
#include "mw/format.h"
#include "mw/mw_util.h"

namespace {

constexpr uint64_t PTS_MASK = 0x3FFFFFFF;
constexpr uint64_t HALF_RANGE = (PTS_MASK + 1) / 2;

}  // namespace

int32_t fmt_calc_frame_time(fmt_media_context_t* ctx, uint32_t pts) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) {
    FMT_FAIL();
    return -1;
  }
  fmt_movie_info_t& m = ctx->movie;
  // Every divisor comes from the recorder's figures; a zero among them is refused, not divided by.
  if (m.rate_divisor == 0 || m.frame_tick / m.rate_divisor == 0 || m.time_scale == 0 ||
      m.pts_clock == 0 || m.m == 0) {
    printk_lvl(mw::format::MOD_FORMAT, 1, 0,
               "fmt_calc_frame_time: tick %u divisor %u scale %u clock %u M %u", m.frame_tick,
               m.rate_divisor, m.time_scale, m.pts_clock, m.m);
    return -1;
  }
  // 1. Unwrap the 30-bit counter. The kept time is that of a recent picture, not always the
  // newest (in a hierarchical group the picture it is taken from may be a B picture), so a time
  // a little below it is an older picture, not a wrap: the nearest unwrapped value is taken.
  const uint64_t u = m.unwrapped_pts;
  const uint64_t p = pts & PTS_MASK;
  const uint64_t low = u & PTS_MASK;
  uint64_t e = (u & ~PTS_MASK) + p;
  if (p < low && low - p > HALF_RANGE) e += PTS_MASK + 1;
  if (p > low && p - low > HALF_RANGE && e > PTS_MASK) e -= PTS_MASK + 1;
  // 2-4. Elapsed time, scaled by the rate factor (a fraction of exactly one half rounds down).
  const int64_t q = m.frame_tick / m.rate_divisor;
  int64_t d = static_cast<int64_t>(e - m.first_pts);
  if (m.rate_factor != 1.0) {
    const double x = static_cast<double>(d) * m.rate_factor;
    const double t = std::trunc(x);
    d = static_cast<int64_t>(t) + (x - t > 0.5 ? 1 : 0);
  }
  // 5. Only reference frames come in time-stamp order; the others may lie before them.
  const uint32_t pos = m.video_frame_counter % m.m;
  if (m.fixed_offset == 0 ? pos == m.m - 1u : pos == 0) m.unwrapped_pts = e;
  // 6. The start offset is in track units; a negative one moves every frame later.
  const int64_t base = m.start_offset * static_cast<int64_t>(m.pts_clock) /
                       static_cast<int64_t>(m.time_scale);
  int64_t t = (d - base) * static_cast<int64_t>(m.time_scale) / static_cast<int64_t>(m.pts_clock);
  // 7. Onto the frame grid.
  t = (t + q / 2) / q * q;
  m.frame_time = static_cast<uint64_t>(t) + m.time_offset;
  return 0;
}

int32_t fmt_set_vfr_scale(fmt_media_context_t* ctx, uint64_t dts, uint32_t pic_type) {
  if (!ctx || ctx->head.type != FMT_CTX_MOVIE) {
    FMT_FAIL();
    return -1;
  }
  fmt_movie_info_t& m = ctx->movie;
  if (m.video_last_pts == FMT_NO_TIME) return 0;
  const int64_t d = static_cast<int64_t>(m.video_tick);
  const int64_t step = static_cast<int64_t>(dts - m.video_last_pts);
  if (m.m != 1) {
    if (pic_type == 4) {
      if (step + d > 1) printk("No support : the frame rate change at B       M = %u ", m.m);
    } else if (step - d * (static_cast<int64_t>(m.m) - 1) > 1) {
      printk("No support : The frame rate change at I,IDR,P M = %u ", m.m);
    }
    return -1;
  }
  if (step == 0) return 0;
  if (m.rate_divisor == 0 || m.frame_tick / m.rate_divisor == 0) {
    FMT_FAIL();
    return -1;
  }
  const int64_t q = m.frame_tick / m.rate_divisor;
  const int64_t tick = d + step;
  if (tick <= 0 || tick > 0xFFFFFFFF || tick / q > 0xFFFF) {
    FMT_FAIL();
    return -1;
  }
  const int64_t old_tick = m.frame_tick;
  m.frame_tick = static_cast<uint32_t>(tick);
  m.video_tick = static_cast<double>(tick);
  m.rate_divisor = static_cast<uint16_t>(tick / q);
  m.video_last_pts += static_cast<uint64_t>(tick - old_tick);
  printk("[MW_FMT]: %u Set scale/vfr_factor = %u %u %llu %llu ", m.video_frames, m.frame_tick,
         m.rate_divisor, static_cast<unsigned long long>(dts),
         static_cast<unsigned long long>(m.video_last_pts));
  return 0;
}

namespace {

constexpr uint32_t WORKING_TIME = 5;
constexpr uint32_t MIN_DURATION = 65;
constexpr uint32_t LARGE_FREE_KB = 0x20000;

}  // namespace

int32_t fmt_duration_for_space(uint32_t free_kb, uint32_t rate, uint32_t split_size,
                               uint32_t index_limit, uint32_t index_rate, uint32_t index_base,
                               uint32_t* duration, uint32_t* reserve, uint32_t* working) {
  if (free_kb == 0 || rate == 0) {
    printk("enc_duration_callback(): free space %u rate %u", free_kb, rate);
    return -1;
  }
  uint64_t dur;
  if (split_size == 0) {
    printk("enc_duration_callback(): splitsz==0. Calculate the duration by freespace.");
    dur = free_kb / rate;
  } else {
    dur = (split_size < free_kb ? split_size : free_kb) / rate;
  }
  if (working) *working = WORKING_TIME;
  if (dur < WORKING_TIME) {
    printk("enc_duration_callback(): duration %d < working duration %d", static_cast<int>(dur),
           static_cast<int>(WORKING_TIME));
    return -1;
  }
  if (dur < MIN_DURATION) dur = MIN_DURATION;
  uint64_t index = dur * index_rate + index_base;
  if (index > index_limit || free_kb > LARGE_FREE_KB) {
    if (index_rate == 0 || index_limit < index_base) {
      printk("enc_duration_callback(): index rate %u base %u limit %u", index_rate, index_base,
             index_limit);
      return -1;
    }
    dur = (index_limit - index_base) / index_rate;
    index = index_limit;
    if (dur < MIN_DURATION) {
      printk("enc_duration_callback(): index duration %d < minimum duration %d",
             static_cast<int>(dur), static_cast<int>(MIN_DURATION));
      return -1;
    }
  }
  const uint64_t resv = uint64_t{rate} * WORKING_TIME + index / 1024;
  if (duration) *duration = static_cast<uint32_t>(dur - WORKING_TIME);
  if (reserve) *reserve = static_cast<uint32_t>(resv);
  if (resv > free_kb) {
    printk("enc_duration_callback(): resvsz %d > freespace %d", static_cast<int>(resv),
           static_cast<int>(free_kb));
    return -1;
  }
  return 0;
}

int32_t enc_duration_callback(uint32_t rate, uint32_t split_size, uint32_t index_limit,
                              uint32_t index_rate, uint32_t index_base, uint32_t* duration,
                              uint32_t* reserve, uint32_t* working) {
  const int32_t root = mw_get_root_drive();
  if (root < 0) {
    printk("enc_duration_callback(): no root drive");
    return -1;
  }
  const int32_t free_kb = mw_get_free_space(static_cast<uint32_t>('A' + root));
  if (free_kb <= 0) {
    printk("enc_duration_callback(): no free space (%d)", free_kb);
    return -1;
  }
  return fmt_duration_for_space(static_cast<uint32_t>(free_kb), rate, split_size, index_limit,
                                index_rate, index_base, duration, reserve, working);
}
