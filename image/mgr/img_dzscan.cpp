// The digital-zoom scan's card records and its listing.
#include "image/img_dzscan.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "arch/le.h"
#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "printk.h"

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

namespace {

constexpr const char* ERROR_FILE = "D:\\dz_scan_stat.bin";
constexpr uint32_t FILE_SETTLE_MS = 1000;  // after each file the scan saves

struct scan_names {
  char status[40], table[40], listing[40];
};

scan_names names_of(uint8_t v, uint8_t l, uint8_t set) {
  scan_names n{};
  const char* pre = set ? "cur_" : "";
  std::snprintf(n.status, sizeof n.status, "d:\\%sstatus_%d_%d.bin", pre, v, l);
  std::snprintf(n.table, sizeof n.table, "d:\\table_%d_%d.bin", v, l);
  std::snprintf(n.listing, sizeof n.listing, "d:\\%stable_%d_%d.h", pre, v, l);
  return n;
}

// The whole file into `out`; its size, or -1 when it cannot be opened. A file longer than `out`
// reads as `out.size()` bytes: the callers' buffers hold one byte more than the largest record,
// so that such a file fails their size check.
long read_all(const char* path, std::span<uint8_t> out) {
  FF_FILE* f = ff_fopen(path, "r");
  if (!f) return -1;
  const uint32_t n = ff_fread(out.data(), 1, static_cast<uint32_t>(out.size()), f);
  ff_fclose(f);
  return static_cast<long>(n);
}

bool write_all(const char* path, std::span<const uint8_t> in) {
  FF_FILE* f = ff_fopen(path, "w");
  if (!f) return false;
  const bool ok = ff_fwrite(in.data(), 1, static_cast<uint32_t>(in.size()), f) == in.size();
  return ff_fclose(f) == 0 && ok;
}

bool save(const scan_names& n, const dzscan_status& st, const dzscan_errors& e) {
  uint8_t sb[DZSCAN_STATUS_MAX];
  uint8_t eb[DZSCAN_ERRORS_MAX];
  const size_t ss = dzscan_format_status(st, sb), es = dzscan_format_errors(e, st.n, eb);
  const bool ok = write_all(n.status, {sb, ss});
  dly_tsk(FILE_SETTLE_MS);
  const bool ok2 = write_all(ERROR_FILE, {eb, es});
  dly_tsk(FILE_SETTLE_MS);
  return ok && ok2;
}

struct scan_state {
  dzscan_status st;
  dzoom_step_t rows[DZOOM_MAX_ROWS];
  dzscan_errors err;
  char text[DZOOM_MAX_ROWS * 160 + 256];
};
scan_state scan;

}  // namespace

int sensor_img_dzoom_scan(const uint8_t* rec) {
  if (!rec) return -1;
  const uint8_t v = rec[0], l = rec[1], set = rec[2];
  const ffuc_scope narrow_names(FFUC_NONE);
  const scan_names names = names_of(v, l, set);
  scan_state& sc = scan;
  sc = scan_state{};
  const auto missing = [] {
    printk("status.bin or table.bin not exist!!!");
    return -1;
  };
  uint8_t head[DZSCAN_STATUS_MAX + 1];
  const long hs = read_all(names.status, head);
  if (hs < 0 || dzscan_parse_status({head, static_cast<size_t>(hs)}, &sc.st) < 0) return missing();
  const uint16_t n = sc.st.n;
  if (set == 0) {
    static uint8_t table[DZOOM_MAX_ROWS * sizeof(dzoom_step_t) + 1];
    const long ts = read_all(names.table, table);
    if (ts < 0 || dzscan_parse_table({table, static_cast<size_t>(ts)}, n, sc.rows) < 0)
      return missing();
  } else {
    const dzoom_table* t = img_dzoom_table();
    if (!t || t->count < n) return missing();
    std::memcpy(sc.rows, t->row, n * sizeof(dzoom_step_t));
  }
  if (sc.st.c == 0) {
    // A fresh run: the errors of an earlier one go.
    ff_remove(ERROR_FILE);
    const std::vector<uint8_t> zeros((size_t{n} + 1) * 2, 0);
    if (!write_all(ERROR_FILE, zeros)) return missing();
  }
  uint8_t eb[DZSCAN_ERRORS_MAX + 1];
  const long es = read_all(ERROR_FILE, eb);
  if (es < 0 || dzscan_parse_errors({eb, static_cast<size_t>(es)}, n, &sc.err) < 0)
    return missing();
  printk("numsteps:%d curr_test_step:%d", n, sc.st.c);
  if (sc.st.c < n) {
    if (dzscan_resume(sc.st)) save(names, sc.st, sc.err);
    if (sc.st.c < n) {
      printk("sensor_img_dzoom_scan: step %d left to test", sc.st.c);
      return -1;
    }
  }
  printk("-----------------------------------------------------");
  printk("####Dzoom scan test done");
  const size_t len = dzscan_listing({sc.rows, n}, v < 21 ? &sc.err : nullptr, sc.text);
  return write_all(names.listing, {reinterpret_cast<const uint8_t*>(sc.text), len}) ? 0 : -1;
}
