// The digital-zoom scan's card records and its listing.
#include "image/img_dzscan.h"

#include <cstdio>
#include <cstring>

#include "arch/le.h"

namespace {

// The state a running step turns into when the scan finds it after a reset.
struct hung_of {
  uint8_t running, hung;
};
constexpr hung_of HUNG[] = {
    {DZS_ZOOM, DZS_ZOOM_HANG},
    {DZS_RECORD, DZS_RECORD_HANG},
    {DZS_VCAP, DZS_VCAP_HANG},
    {DZS_STILL, DZS_STILL_HANG},
};

// Appends to a text cut at the buffer's end.
struct text {
  std::span<char> out;
  size_t len = 0;
  template <class... A>
  void add(const char* fmt, A... a) {
    if (len + 1 >= out.size()) return;
    const int n = std::snprintf(out.data() + len, out.size() - len, fmt, a...);
    if (n > 0) len = std::min(len + static_cast<size_t>(n), out.size() - 1);
  }
};

}  // namespace

int dzscan_parse_status(std::span<const uint8_t> f, dzscan_status* out) {
  if (f.size() < DZSCAN_STATUS_HEAD) return -1;
  const uint16_t n = get_le16(f, 0), c = get_le16(f, 2);
  if (n > DZOOM_MAX_ROWS || c > n || f.size() != DZSCAN_STATUS_HEAD + n) return -1;
  *out = dzscan_status{n, c, {}};
  std::memcpy(out->state, f.data() + DZSCAN_STATUS_HEAD, n);
  return 0;
}

size_t dzscan_format_status(const dzscan_status& s, std::span<uint8_t> out) {
  const size_t size = DZSCAN_STATUS_HEAD + s.n;
  if (s.n > DZOOM_MAX_ROWS || out.size() < size) return 0;
  put_le16(out, 0, s.n);
  put_le16(out, 2, s.c);
  std::memcpy(out.data() + DZSCAN_STATUS_HEAD, s.state, s.n);
  return size;
}

int dzscan_parse_table(std::span<const uint8_t> f, uint16_t n, std::span<dzoom_step_t> rows) {
  if (n > rows.size() || f.size() != size_t{n} * sizeof(dzoom_step_t)) return -1;
  std::memcpy(rows.data(), f.data(), f.size());
  return 0;
}

int dzscan_parse_errors(std::span<const uint8_t> f, uint16_t n, dzscan_errors* out) {
  const size_t k = size_t{n} + 1;
  if (n > DZOOM_MAX_ROWS || (f.size() != k * 2 && f.size() != k * 6)) return -1;
  *out = dzscan_errors{};
  for (size_t i = 0; i < k; ++i) out->fr_error[i] = get_le16(f, 2 * i);
  if (f.size() == k * 6)
    for (size_t i = 0; i < k; ++i) out->drop[i] = get_le32(f, 2 * k + 4 * i);
  return 0;
}

size_t dzscan_format_errors(const dzscan_errors& e, uint16_t n, std::span<uint8_t> out) {
  const size_t k = size_t{n} + 1;
  if (n > DZOOM_MAX_ROWS || out.size() < k * 6) return 0;
  for (size_t i = 0; i < k; ++i) put_le16(out, 2 * i, e.fr_error[i]);
  for (size_t i = 0; i < k; ++i) put_le32(out, 2 * k + 4 * i, e.drop[i]);
  return k * 6;
}

bool dzscan_resume(dzscan_status& s) {
  if (s.c >= s.n) return false;
  for (const hung_of& h : HUNG)
    if (s.state[s.c] == h.running) {
      s.state[s.c] = h.hung;
      ++s.c;
      return true;
    }
  return false;
}

size_t dzscan_listing(std::span<const dzoom_step_t> rows, const dzscan_errors* e,
                      std::span<char> out) {
  if (out.empty()) return 0;
  out[0] = 0;
  text t{out};
  t.add("dzoom_step_t dzoom_table_custom[CUSTOM_DZ_MAX_NUMSTEPS+1] = {\n");
  t.add(
      "//ratio,cap_w,cap_h,start_x,start_y,bayer,col_start,row_start,col_size,row_size,"
      "blank_h,blank_v,binning,status\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const dzoom_step_t r = rows[i];
    t.add("{\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d,\t%d},", r.ratio,
          r.cap_w, r.cap_h, r.start_x, r.start_y, r.bayer, r.col_start, r.row_start, r.col_size,
          r.row_size, r.blank_h, r.blank_v, r.binning, r.status, r.readout);
    if (e && i <= DZOOM_MAX_ROWS)
      t.add(" // fr_error, %d, drop_smp_num, %d", e->fr_error[i], static_cast<int>(e->drop[i]));
    t.add("\n");
  }
  t.add("};\n");
  return t.len;
}
