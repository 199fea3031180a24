// The calibration store: the site table, the status block, the data blocks in their working
// buffers, the start-up that loads, checks, rebuilds and applies them, and the saves.
#include "image/cal.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "image/img_bpc.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "mw/mw.h"
#include "nvd.h"
#include "ov2710.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// The size here is only copied into the site's status entry and printed. The bytes a site really
// occupies come from CAL_AREA, so a layout change has to be made there.
struct site_def {
  const char* name;
  uint8_t version;
  uint8_t enable;
  uint32_t size;
};
// The size field of the vignette entry says 0x11800; its area (CAL_AREA) is what is used.
constexpr site_def SITES[CAL_SITES] = {
    {"all", 0, 0, 0},
    {"af", 1, 1, 0x800},
    {"gyro", 1, 1, 0x100},
    {"mshutter", 1, 1, 0x100},
    {"iris", 1, 1, 0x100},
    {"lsc", 1, 1, 0x200},
    {"vignette", 1, 1, 0x11800},
    {"badpixel", 2, 1, 0x20800},
    {"wb", 1, 1, 0x100},
    {"iso", 1, 1, 0x100},
    {"blc", 2, 1, 0x100},
    {"ff", 0, 0, 0},
    {"tilt", 0, 0, 0},
};

// The default shading register list of sensors 4 and 7: {register, value}.
struct lsc_entry {
  uint8_t reg;
  uint16_t value;
};
constexpr lsc_entry LSC_DEFAULT[] = {
    {0xB7, 185},   {0xBB, 185},   {0xBF, 3755},  {0xC3, 2731},  {0xC7, 7663},  {0xCB, 16405},
    {0xCF, 4373},  {0xD3, 17928}, {0xD7, 1315},  {0xDB, 21257}, {0xDF, 294},   {0xE3, 7210},
    {0xE8, 8099},  {0xE7, 39084}, {0xB8, 185},   {0xBC, 187},   {0xC0, 3948},  {0xC4, 2804},
    {0xC8, 5850},  {0xCC, 13589}, {0xD0, 6166},  {0xD4, 17674}, {0xD8, 4901},  {0xDC, 17928},
    {0xE0, 63013}, {0xE4, 3092},  {0xEA, 6057},  {0xE9, 39613}, {0xB9, 185},   {0xBD, 183},
    {0xC1, 3960},  {0xC5, 3093},  {0xC9, 59096}, {0xCD, 17175}, {0xD1, 5397},  {0xD5, 19466},
    {0xD9, 3110},  {0xDD, 19465}, {0xE1, 64551}, {0xE5, 63239}, {0xEC, 4009},  {0xEB, 42173},
    {0xBA, 150},   {0xBE, 168},   {0xC2, 3988},  {0xC6, 2804},  {0xCA, 11230}, {0xCE, 12564},
    {0xD2, 2578},  {0xD6, 15624}, {0xDA, 7713},  {0xDE, 8710},  {0xE2, 5150},  {0xE6, 13088},
    {0xEE, 7857},  {0xED, 42956}, {0xAE, 32},    {0x0F, 10664}, {0xAF, 0},     {0xEF, 32},
    {0xB0, 4118},  {0xB1, 8234},  {0xB2, 12864}, {0xB3, 20584}, {0xB4, 24188}, {0xB5, 27790},
    {0xB6, 16980},
};
static_assert(std::size(LSC_DEFAULT) == 67);
constexpr uint8_t LSC_MARKER = 0x43;

// Offsets of the records the start-up hands over.
constexpr uint32_t PARAM_WB = 0x20;  // white-balance field of the image parameter table
// Twelve 16-bit little-endian words: six measured values followed by their six references.
constexpr uint32_t WB_SIZE = 24;
constexpr uint32_t BLC_SIZE = 40;
constexpr uint32_t VIG_STEPS = 5;
constexpr uint32_t VIG_STEP0 = 0x202;
constexpr uint32_t VIG_STEP_SIZE = 0x301A;
// Offsets from the start of a step, after its 26 header bytes. The planes lie 0xC00 bytes apart,
// and the last one ends at 0x241A + 0xC00 = 0x301A, exactly the step size.
constexpr uint32_t VIG_PLANE[4] = {26, 0xC1A, 0x181A, 0x241A};
// The five steps end at 0x202 + 5 * 0x301A = 0xF284, which has to stay inside the area because the
// step code does no bounds check of its own on the offsets.
static_assert(VIG_STEP0 + VIG_STEPS * VIG_STEP_SIZE <= CAL_AREA[CAL_VIGNETTE].size);

// Working is the site table built at start-up, reference the copy that stored entries are checked
// against, and status the live block that goes to object 0.
struct cal_store {
  cal_site working[CAL_SITES];
  cal_site reference[CAL_SITES];
  cal_status_block status;
  // What object 0 holds, as last loaded or saved: a save of the same bytes is not made again
  // (the start-up on a new chip would write the block it just created a second time).
  cal_status_block stored;
  bool stored_known;
  // Blocks 2 to 5 in uncached DRAM: the DSP reads the vignette planes where they are.
  uint8_t* block[4];
  // Blocks 2 to 4, at index id - 2. Block 5 has a working buffer but no entry here, as the
  // start-up does not load it.
  cal_block_info info[3];
  // Factory copies the pipeline's installed tables come from.
  std::array<uint8_t, IMG_PARAM_TABLE_SIZE> param;
  std::array<uint8_t, IMG_VIDEO_ADJ_SIZE> video_adj;
  std::array<uint8_t, IMG_ADJ_TABLE_SIZE> still_adj;
  bool have_copies;
  // Vignette as loaded: valid byte, steps, and each step's table and zoom position.
  uint8_t vig_valid, vig_steps;
  uint32_t vig_zoom[VIG_STEPS];
};
cal_store cs;

// Empty for an unknown id or a buffer not yet taken, so callers can test the span instead of the
// pointer.
std::span<uint8_t> block_buf(int id) {
  const uint32_t size = cal_block_size(id);
  if (size == 0 || !cs.block[id - 2]) return {};
  return {cs.block[id - 2], size};
}

// The working buffers, taken once for the whole run time.
bool buffers_ready() {
  // A buffer already held is skipped, so a call after a failure goes on with the missing ones and
  // takes none twice.
  for (int id = 2; id <= 5; ++id) {
    if (cs.block[id - 2]) continue;
    VP mem = nullptr;
    if (get_mpl(NC_HEAP_MPLID, cal_block_size(id), &mem) != E_OK || !mem) {
      printk("[CAL]no memory for calib ID:%d", id);
      return false;
    }
    cs.block[id - 2] = static_cast<uint8_t*>(mem);
  }
  return true;
}

uint8_t sensor_device_id() {
  ov2710_info info{};
  return ov2710_get_info(&info) == 0 ? info.head[1] : 0;
}

uint8_t lens_id() {
  lens_info l{};
  lens_get_info(&l);
  return l.lens_id;
}

// The range test relies on lsc, vignette and badpixel being neighbours in the site numbering.
// Sites tied to neither lens nor sensor get 0, so a changed lens or sensor does not invalidate
// them.
uint8_t device_id_of(int site) {
  if (site == CAL_AF) return lens_id();
  if (site >= CAL_LSC && site <= CAL_BADPIXEL) return sensor_device_id();
  return 0;
}

// The size is compared as a signed number, so a negative error answer counts as no object, just
// like one of another size.
bool status_object_there() {
  return nvd_api_get_size(CAL_NVD, 0) == static_cast<int>(sizeof(cal_status_block));
}

// Only refreshes an existing object. Creating it is left to cal_load_status, which saves without
// this test.
void save_status_if_there() {
  if (status_object_there()) cal_save_status();
}

void cal_site_table_init() {
  for (int s = 1; s < CAL_SITES; ++s) {
    if (!SITES[s].enable) continue;  // 11 and 12 stay zero
    cs.working[s].device_id = device_id_of(s);
    cs.working[s].version = SITES[s].version;
    cs.working[s].enable = SITES[s].enable;
  }
}

void make_factory_copies() {
  std::memcpy(cs.param.data(), img_tuning_param, cs.param.size());
  std::memcpy(cs.video_adj.data(), img_tuning_video_adj, cs.video_adj.size());
  std::memcpy(cs.still_adj.data(), img_tuning_still_adj, cs.still_adj.size());
  cs.have_copies = true;
}

int undefined_site() {
  printk("Error: undefined cal_id");
  return -1;
}

// Clears the site's area and writes its defaults in memory; writing the block to the NAND is the
// caller's step. Sites without a case below have all zeros as their default.
void rebuild_data(int site) {
  const std::span<uint8_t> a = cal_area_of(site);
  if (a.empty()) return;
  std::memset(a.data(), 0, a.size());
  switch (site) {
    case CAL_LSC: {
      const uint8_t dev = sensor_device_id();
      // For another sensor the area stays zero, without marker or length, so it holds no register
      // list.
      if (dev != 4 && dev != 7) break;
      a[0] = LSC_MARKER;
      // The length of the list in bytes: 67 entries of 3 make 201. It has to fit one byte, which
      // limits the list to 85 entries.
      a[2] = static_cast<uint8_t>(std::size(LSC_DEFAULT) * 3);
      for (size_t i = 0; i < std::size(LSC_DEFAULT); ++i) {
        // Each entry is a register byte and a little-endian value, unaligned. The first one,
        // {0xB7, 185}, becomes B7 B9 00 at offsets 4 to 6.
        a[4 + 3 * i] = LSC_DEFAULT[i].reg;
        put_le16(&a[5 + 3 * i], LSC_DEFAULT[i].value);
      }
      cs.status.site[CAL_LSC].device_id = dev;
      break;
    }
    // Reads the parameter copy, so make_factory_copies must have run; cal_load_status does that
    // before any block is loaded.
    case CAL_WB: std::memcpy(a.data(), cs.param.data() + PARAM_WB, WB_SIZE); break;
    case CAL_BLC: {
      // The status is cleared along with the data, since hand_over sends the black level only at
      // status 1. The zeroed record is sent right here instead, replacing what the pipeline had.
      cs.status.site[CAL_BLC].status = 0;
      cs.status.args[CAL_BLC] = {};
      save_status_if_there();
      AMP_sensor_img_cmd(0xB600084F, reinterpret_cast<uintptr_t>(a.data()), 0);
      break;
    }
    default: break;
  }
}

int block_of(int site) { return site >= 1 && site <= 10 ? CAL_AREA[site].block : 0; }

// Object numbers are one below block ids, because object 0 is the status block. Only an object
// that already has the exact size is overwritten; a missing one gives -1, and its creation belongs
// to cal_load_block.
int save_block(int id) {
  const uint32_t size = cal_block_size(id);
  if (nvd_api_get_size(CAL_NVD, id - 1) != static_cast<int>(size)) return -1;
  return nvd_api_save(CAL_NVD, id - 1, block_buf(id).data(), size);
}

// Builds the record for one zoom step: byte 0 is 1, bytes 1 to 4 come from the step's header, and
// four physical plane addresses follow from offset 8. The planes are passed by address, not
// copied, so the block buffer has to stay in place afterwards. A step outside 0 to 4 is ignored.
void send_vignette_step(int step) {
  const std::span<uint8_t> a = cal_area_of(CAL_VIGNETTE);
  if (a.empty() || step < 0 || step >= static_cast<int>(VIG_STEPS)) return;
  uint8_t* t = a.data() + VIG_STEP0 + VIG_STEP_SIZE * step;
  uint8_t rec[IMG_VIGNETTE_GAIN_SIZE] = {1};
  std::memcpy(rec + 1, t + 1, 4);
  for (int p = 0; p < 4; ++p) put_le32(rec + 8 + 4 * p, dram_phys(t + VIG_PLANE[p]));
  AMP_sensor_img_cmd(0xB600084A, reinterpret_cast<uintptr_t>(rec),
                     reinterpret_cast<uintptr_t>(t + 9));
}

// Passes a site's data from the working buffer to its user. Hooks that are not installed are
// skipped, and an empty area ends the call early.
void hand_over(int site) {
  const std::span<uint8_t> a = cal_area_of(site);
  if (a.empty()) return;
  switch (site) {
    case CAL_AF:
      if (cal_app.lens_cal_data) cal_app.lens_cal_data(0, get_le16(&a[2]), &a[4]);
      break;
    case CAL_IRIS:
      if (cal_app.lens_cal_data) cal_app.lens_cal_data(1, get_le16(&a[2]), &a[4]);
      break;
    case CAL_MSHUTTER:
      if (cal_app.lens_cal_data) cal_app.lens_cal_data(2, get_le16(&a[2]), &a[4]);
      break;
    case CAL_GYRO:
      if (cal_app.gyro_params) {
        cal_app.gyro_params(1, a.data());
        cal_app.gyro_params(0, a.data());
      }
      break;
    case CAL_VIGNETTE: {
      cs.vig_valid = a[0];
      AMP_sensor_img_cmd(0xB60008B5, cs.vig_valid, 0);
      cs.vig_steps = a[1];
      // The zoom position sits 5 bytes into each step, at 0x207 for step 0 and 0x3221 for step 1.
      // All five are read whatever the step count says; only step 0 is sent here, and the others
      // go through cal_apply_vignette_step.
      for (uint32_t s = 0; s < VIG_STEPS; ++s)
        cs.vig_zoom[s] = get_le32(&a[VIG_STEP0 + VIG_STEP_SIZE * s + 5]);
      if (a[VIG_STEP0]) send_vignette_step(0);
      break;
    }
    case CAL_BADPIXEL: img_bpc_set_store(a); break;
    case CAL_WB: {
      uint8_t* wb = cs.param.data() + PARAM_WB;
      std::memcpy(wb, a.data(), WB_SIZE);
      for (int i = 0; i < 6; ++i) {
        const uint32_t v = get_le16(wb + 2 * i), ref = get_le16(wb + 2 * (i + 6));
        // The ratio is in 1/1024 units and must lie between half and double. 1500 against 1000
        // gives 1536 and passes; 400 against 1000 gives 409 and resets all twelve words to 1024, a
        // ratio of one. A zero reference, as in a cleared area, also resets. The reset changes the
        // parameter copy, not the calibration area.
        const uint32_t ratio = ref ? v * 1024 / ref : 0;
        if (ref == 0 || ratio < 512 || ratio > 2048) {
          printk("wb compensation values has error, reset it");
          for (int k = 0; k < 12; ++k) put_le16(wb + 2 * k, 1024);
          break;
        }
      }
      // The pipeline installs its parameter table once, which may have happened before this
      // start-up: the record also goes to where the white balance reads it.
      AMP_sensor_img_cmd(0xB6000869, reinterpret_cast<uintptr_t>(wb), 0);
      break;
    }
    case CAL_BLC:
      if (cs.status.site[CAL_BLC].status == 1)
        AMP_sensor_img_cmd(0xB600084F, reinterpret_cast<uintptr_t>(a.data()), 0);
      break;
    default: break;
  }
}

}  // namespace

cal_app_ops cal_app = {};

// Values past the fourth are dropped. Value bytes beyond the count keep their old content, and the
// record's status field is not touched.
void cal_result_set(cal_result* r, uint8_t code, std::span<const int32_t> values) {
  r->code = code;
  r->count = static_cast<uint8_t>(values.size() < 4 ? values.size() : 4);
  for (uint8_t i = 0; i < r->count; ++i)
    put_le32(&r->value[4 * i], static_cast<uint32_t>(values[i]));
}

int32_t cal_result_value(const cal_result& r, int i) {
  return i >= 0 && i < 4 ? static_cast<int32_t>(get_le32(&r.value[4 * i])) : 0;
}

// The span points into the shared working buffer, so whatever is written through it goes out with
// the next save of that block. It is empty for a bad site, a site without a block, or before the
// buffers exist.
std::span<uint8_t> cal_area_of(int site) {
  if (site < 0 || site >= CAL_SITES || CAL_AREA[site].block == 0) return {};
  const std::span<uint8_t> b = block_buf(CAL_AREA[site].block);
  if (b.empty()) return {};
  return b.subspan(CAL_AREA[site].offset, CAL_AREA[site].size);
}

const char* cal_site_name(int site) {
  return site >= 0 && site < CAL_SITES ? SITES[site].name : "";
}

int cal_site_enabled(int site) {
  return site >= 0 && site < CAL_SITES ? cs.working[site].enable : 0;
}

// The address changes once cal_load_status has made the copies. Only the copy carries the
// white-balance record from hand_over, so a pointer fetched earlier does not show it.
const uint8_t* cal_param_table() { return cs.have_copies ? cs.param.data() : img_tuning_param; }

// The table must have CAL_SITES entries. From here on it decides which stored sites cal_check_site
// accepts.
int cal_set_reference_table(const cal_site* table) {
  std::memcpy(cs.reference, table, sizeof cs.reference);
  return 0;
}

int cal_get_status_block(cal_status_block* out) {
  if (!out) return -1;
  *out = cs.status;
  return 0;
}

// The object's presence is checked as well as its bytes, so a block erased in the meantime is
// written again. After a failed save stored_known is false, and the next call does not skip the
// write.
int cal_save_status() {
  if (cs.stored_known && status_object_there() &&
      std::memcmp(&cs.stored, &cs.status, sizeof cs.status) == 0)
    return 0;
  const int rc = nvd_api_save(CAL_NVD, 0, &cs.status, sizeof cs.status);
  cs.stored = cs.status;
  cs.stored_known = rc >= 0;
  return rc;
}

// Works in memory only. Entry 0 and all arguments become zero, and the other entries take the
// reference with status 0, so each counts as not calibrated.
int cal_reset_status() {
  cs.status = {};
  for (int s = 1; s < CAL_SITES; ++s) {
    cs.status.site[s] = cs.reference[s];
    cs.status.site[s].status = 0;
  }
  return 0;
}

int cal_load_status() {
  make_factory_copies();
  // Clearing stored_known makes the save at the end a real write when no usable block is found.
  cs.status = {};
  cs.stored_known = false;
  if (status_object_there() && nvd_api_load(CAL_NVD, 0, &cs.status, sizeof cs.status) >= 0) {
    cs.stored = cs.status;
    cs.stored_known = true;
    return 0;
  }
  // Reached when the object is missing, has another size or fails its load. An existing one is
  // erased before the fresh block is written.
  cal_reset_status();
  if (nvd_api_get_size(CAL_NVD, 0) > 0) nvd_api_erase(CAL_NVD, 0);
  return cal_save_status();
}

// Changes memory only, so cal_save_status has to follow for the status to survive a restart. Null
// arguments leave the stored ones as they are.
int cal_set_site_status(int site, uint8_t status, const cal_args* args) {
  if (site < 0 || site >= CAL_SITES) return -1;
  cs.status.site[site].status = status;
  if (args) cs.status.args[site] = *args;
  return 0;
}

int cal_get_site_status(int site, uint8_t* status, cal_args* args) {
  if (site < 0 || site >= CAL_SITES) return -1;
  if (status) *status = cs.status.site[site].status;
  if (args) *args = cs.status.args[site];
  return 0;
}

// Resets data and entries in memory and saves only the status block. The data reaches the NAND
// when the caller follows with cal_save_all.
int cal_rebuild(int site) {
  if (site < 0 || site > CAL_BLC) return undefined_site();
  const int first = site == CAL_ALL ? 1 : site, last = site == CAL_ALL ? CAL_BLC : site;
  for (int s = first; s <= last; ++s) rebuild_data(s);
  // For all sites, data is rebuilt for 1 to 10, but entries are reset up to 12, since the last two
  // have a status and no data.
  const int entries_last = site == CAL_ALL ? CAL_SITES - 1 : site;
  for (int s = first; s <= entries_last; ++s) {
    cs.status.site[s].device_id = cs.reference[s].device_id;
    cs.status.site[s].version = cs.reference[s].version;
    cs.status.site[s].status = 0;
  }
  save_status_if_there();
  return 0;
}

// The unit of saving is the block: saving one site also writes the current contents of the other
// sites that share its block.
int cal_save_all(int site) {
  if (site == CAL_ALL) {
    for (int id = 2; id <= 4; ++id) save_block(id);
    printk("[CAL]save all calib ID");
    return 0;
  }
  const int id = block_of(site);
  if (id == 0) return undefined_site();
  const int rc = save_block(id);
  printk("[CAL]save calib ID:%d size:%d", id, static_cast<int>(cal_block_size(id)));
  return rc;
}

// Fills a working buffer from its object, or from defaults when that is not possible. Answers 0
// for a loaded or newly created block, -1 when the load failed or an object of the wrong size was
// erased. The buffer is usable in each of these cases, and info is filled in too.
int cal_load_block(int id, cal_block_info* info) {
  const uint32_t size = cal_block_size(id);
  if (size == 0) {
    printk("Error: unsupported calibration ID");
    return -1;
  }
  const std::span<uint8_t> buf = block_buf(id);
  const int stored = nvd_api_get_size(CAL_NVD, id - 1);
  std::memset(buf.data(), 0, buf.size());
  int rc = 0;
  if (stored == static_cast<int>(size)) {
    // A block of the right size that fails its load (a CRC error) may still hold the factory's
    // only measurements: it stays on the NAND and this run works from defaults in memory.
    if (nvd_api_load(CAL_NVD, id - 1, buf.data(), size) < 0) {
      printk("[CAL]load calib ID:%d failed: stored data kept, defaults in use", id);
      std::memset(buf.data(), 0, buf.size());
      for (int s = 1; s <= CAL_BLC; ++s)
        if (block_of(s) == id) rebuild_data(s);
      rc = -1;
    }
  } else {
    for (int s = 1; s <= CAL_BLC; ++s)
      if (block_of(s) == id) rebuild_data(s);
    printk("[CAL]rebuild calib ID:%d size mismatched:%d/%d", id, stored < 0 ? 0 : stored,
           static_cast<int>(size));
    // With no object, the defaults are stored at once. One of another size is only erased, and
    // this run works from memory; save_block then refuses the block, because the stored size does
    // not match.
    if (stored <= 0) {
      nvd_api_save(CAL_NVD, id - 1, buf.data(), size);
    } else {
      nvd_api_erase(CAL_NVD, id - 1);
      rc = -1;
    }
  }
  printk("[CAL]load calib ID:%d size:%d", id, static_cast<int>(size));
  if (info) *info = {static_cast<uint8_t>(id), size, buf.data()};
  return rc;
}

// Both fields are compared before returning, so the log shows each mismatch. Status, enable and
// size play no part.
int cal_check_site(int site) {
  if (site < 0 || site >= CAL_SITES) return -1;
  const cal_site& st = cs.status.site[site];
  const cal_site& ref = cs.reference[site];
  int rc = 0;
  if (st.device_id != ref.device_id) {
    printk("[CAL]check site %d: device ID mismatched:%d/%d (%s)", site, st.device_id, ref.device_id,
           SITES[site].name);
    rc = -1;
  }
  if (st.version != ref.version) {
    printk("[CAL]check site %d: version mismatched:%d/%d (%s)", site, st.version, ref.version,
           SITES[site].name);
    rc = -1;
  }
  return rc;
}

int cal_init_site(int site) {
  if (site < 1 || site > CAL_BLC) return undefined_site();
  // Data from another device or layout version is replaced before anything is handed over. A
  // stored badpixel entry of version 1 against the table's 2, for example, ends with a zeroed map,
  // status 0 and a saved block.
  if (cal_check_site(site) != 0) {
    cal_rebuild(site);
    cal_save_all(site);
  }
  if (site != CAL_LSC && site != CAL_ISO) hand_over(site);
  const cal_site& st = cs.status.site[site];
  printk("[CAL]init site %02d: enable:%d status:0x%02x size:%d(%s)", site, st.enable, st.status,
         static_cast<int>(st.size), SITES[site].name);
  return 0;
}

int cal_apply_vignette_step(int step) {
  send_vignette_step(step);
  return 0;
}

int qova_img_set_cal_data(const cal_block_info*) { return 0; }

const uint8_t* cal_factory_video_adj() {
  return cs.have_copies ? cs.video_adj.data() : img_tuning_video_adj;
}
const uint8_t* cal_factory_still_adj() {
  return cs.have_copies ? cs.still_adj.data() : img_tuning_still_adj;
}


// The order matters: buffers come first, then the reference table, which cal_reset_status copies
// from, then the status, and only then the blocks and sites.
int cal_init() {
  if (!buffers_ready()) return -1;
  for (int s = 0; s < CAL_SITES; ++s) cs.working[s] = {0, 0, 0, 0, SITES[s].size, {}};
  cal_site_table_init();
  cal_set_reference_table(cs.working);
  // Must precede the block loads: rebuilding the black level there can save the status block,
  // which would otherwise still be empty and overwrite the stored one.
  cal_load_status();
  // Object 4 belongs to block 5, which is not kept across starts.
  if (nvd_api_get_size(CAL_NVD, 4) > 0) nvd_api_erase(CAL_NVD, 4);
  for (int id = 2; id <= 4; ++id) cal_load_block(id, &cs.info[id - 2]);
  for (int s = 1; s < CAL_SITES; ++s)
    if (cs.working[s].enable) cal_init_site(s);
  qova_img_set_cal_data(cs.info);
  return 0;
}

// Gives the values taken when cal_init_site last handed the vignette over, zeros before that. New
// data in the area does not show here until then. Null outputs are skipped.
int cal_vignette_descriptor(uint8_t* valid, uint8_t* steps, uint32_t zoom[5]) {
  if (valid) *valid = cs.vig_valid;
  if (steps) *steps = cs.vig_steps;
  if (zoom) std::memcpy(zoom, cs.vig_zoom, sizeof cs.vig_zoom);
  return 0;
}
