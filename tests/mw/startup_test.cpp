// The middleware brought up by the main task of a full boot: the ids dump of `mw_impl_ids` and
// `mw_monitor_ids` in the registration order, the monitors' tasks in the shell's task list, and a
// boot with the middleware switched off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mw/monitor.h"
#include "mw/mw.h"
#include "mwrig.h"
#include "printk.h"

namespace {

// The rows as a test reads them, printed on the console as the ids dump.
std::vector<int32_t> dump_ids() {
  std::vector<int32_t> rows(mw_impl_ids, mw_impl_ids + MW_IMPL_IDS);
  rows.insert(rows.end(), mw_monitor_ids.begin(), mw_monitor_ids.end());
  std::string line = "ids:";
  for (const int32_t v : rows) line += " " + std::to_string(v);
  printk("%s", line.c_str());
  return rows;
}

TEST(MiddlewareStartup, IdsInTheRegistrationOrder) {
  mwrig::CardRig r(64 * mwrig::MiB);
  ASSERT_TRUE(r.rig->ready());
  std::vector<int32_t> rows;
  ASSERT_TRUE(r.rig->on_task([&] { rows = dump_ids(); }));
  ASSERT_EQ(rows.size(), size_t{MW_IMPL_IDS + MW_MONITOR_IDS});
  // Streams: file, MEM IO, asynchronous, external, PCCAM, BUFFER IO, USB video, USB MJPEG, null.
  const std::vector<std::pair<int, int32_t>> expected{
      {MW_ROW_STREAM_FILE, 0},
      {MW_ROW_STREAM_MEMIO, 1},
      {MW_ROW_STREAM_ASYNC, 2},
      {MW_ROW_STREAM_EXTERNAL, 3},
      {MW_ROW_STREAM_PCCAM, 4},
      {MW_ROW_STREAM_BUFFILE, 5},
      {MW_ROW_STREAM_USBVIDEO, 6},
      {MW_ROW_STREAM_USBMJPEG, 7},
      {MW_ROW_STREAM_NULL, 8},
      // Formats: dummy, pre-record, MP4, MOV, EXIF, AVI muxers, the three demuxers, the editors.
      {MW_ROW_FORMAT_DUMMY, 0},
      {MW_ROW_FORMAT_PREC, 1},
      {MW_ROW_FORMAT_MP4, 2},
      {MW_ROW_FORMAT_MOV, 3},
      {MW_ROW_FORMAT_EXIF, 4},
      {MW_ROW_FORMAT_AVI, 5},
      {MW_ROW_FORMAT_ISODEMUX, 6},
      {MW_ROW_FORMAT_EXIFDEMUX, 7},
      {MW_ROW_FORMAT_AVIDEMUX, 8},
      {MW_ROW_FORMAT_ISOEDIT, 9},
      {MW_ROW_FORMAT_EXIFEDIT, 10},
      // Editor contexts: the ISO editor's, two further ones, the EXIF and the AVI editor's.
      {MW_ROW_EDITOR_ISO, 0},
      {MW_ROW_EDITOR_2, 1},
      {MW_ROW_EDITOR_3, 2},
      {MW_ROW_EDITOR_EXIF, 3},
      {MW_ROW_EDITOR_AVI, 4},
      {MW_ROW_REC_AV, 0},
      {MW_ROW_REC_AV_PIPE, 1},
      // Monitors: YUV 0, A/V sync 1, storage 2, PCBR 3, VOUT 4, VOUT2 5, VDSP 6.
      {MW_IMPL_IDS + MW_MON_ROW_YUV, 0},
      {MW_IMPL_IDS + MW_MON_ROW_STORAGE, 2},
      {MW_IMPL_IDS + MW_MON_ROW_PCBR, 3},
      {MW_IMPL_IDS + MW_MON_ROW_VOUT, 4},
      {MW_IMPL_IDS + MW_MON_ROW_VOUT2, 5},
      {MW_IMPL_IDS + 5, 0xff},
      {MW_IMPL_IDS + MW_MON_ROW_VDSP, 6},
      {MW_IMPL_IDS + MW_MON_ROW_AVSYNC, 1},
      {MW_IMPL_IDS + 8, 0xff},
      {MW_IMPL_IDS + MW_MON_ROW_AV_PIPE, 1}};
  for (const auto& [row, id] : expected)
    EXPECT_EQ(rows[static_cast<size_t>(row)], id) << "row " << row;
  const std::string tap = r.rig->board().log_tap();
  EXPECT_NE(tap.find("ids: 0 "), std::string::npos) << "the dump is on the console";
}

TEST(MiddlewareStartup, MonitorTasksRunAtTheirPriorities) {
  mwrig::CardRig r(64 * mwrig::MiB);
  ASSERT_TRUE(r.rig->ready());
  std::vector<std::pair<std::string, int>> found;
  ASSERT_TRUE(r.rig->on_task([&] {
    for (ID id = 1; id < 256; ++id) {
      T_RTSK rt{};
      if (ref_tsk(id, &rt) != E_OK) continue;
      const char* name = get_tsk_name(id);
      if (name) found.emplace_back(name, static_cast<int>(rt.tskbpri));
    }
  }));
  const std::vector<std::pair<std::string, int>> tasks{
      {"Qova YUV signal monitor", 85},  {"Framerate monitor (AVSYNC)", 34},
      {"Storage monitor", 83},          {"PCBR monitor", 84},
      {"Framerate monitor (VOUT)", 35}, {"Framerate monitor (VOUT2)", 36},
      {"Framerate monitor (VDSP)", 35}, {"qova Movie Editor", 80}};
  for (const auto& t : tasks)
    EXPECT_NE(std::find(found.begin(), found.end(), t), found.end()) << t.first;
}

TEST(MiddlewareStartup, SwitchedOffLeavesEveryRowUnset) {
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 64 * mwrig::MiB);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec, std::string(sim::DEFAULT_CMDLINE) + " mw=disable");
  ASSERT_TRUE(rig.ready()) << rig.board().log_tap();
  std::vector<int32_t> rows;
  ASSERT_TRUE(rig.on_task([&] { rows = dump_ids(); }));
  for (const int32_t v : rows) EXPECT_EQ(v, 0);
  EXPECT_EQ(mw_ctx.monitor_count, 0);
}

}  // namespace
