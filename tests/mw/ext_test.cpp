// Extension tracks on a kernel-test board: the recording direction's frames in a buffer object
// (the counting text, presentation times of elapsed ms x 90 at 500 ms steps, also across the wrap
// of the 32-bit millisecond count), the playback direction's delivery with a frame too large for
// the frame buffer dropped and counted, and the commands' instance checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/iavobj.h"
#include "kernel_impl.h"
#include "mw/ext.h"
#include "mw/mw.h"
#include "mwboard.h"

namespace {

constexpr uint32_t POOL = 4u << 20;

struct Got {
  uint32_t seq, pts, size;
  std::string text;
};

// Takes every frame waiting in the object.
std::vector<Got> drain(uint32_t obj) {
  std::vector<Got> out;
  for (uint32_t at; (at = iavobj_get_desc_buf_rp(obj)) != IAVOBJ_NO_ADDR;) {
    const bits_info_t d = *dram_at<bits_info_t>(at);
    const uint32_t size = bits_pic_size(d);
    out.push_back(
        {d.frame_num, d.aux, size,
         size == BITS_PIC_EOS
             ? std::string()
             : std::string(static_cast<const char*>(dram_ptr(d.start_addr)), size > 2 ? 2 : size)});
    if (size != BITS_PIC_EOS) iavobj_dsp_update_bits_rp(obj, (size + 31) / 32 * 32);
    iavobj_update_desc_buf_rp(obj);
  }
  return out;
}

int32_t cmd(uint32_t c, uintptr_t a1, uintptr_t a2) { return AMP_ext_cmd(c, a1, a2); }

void install() {
  ASSERT_EQ(iavobj_init(POOL), 0);
  ASSERT_EQ(cmd(EXT_INSTALL, reinterpret_cast<uintptr_t>(&mw_ext_desc), 0), 0);
}

// Records for `ms` with the dummy generator from the current time; the frames written.
std::vector<Got> record(uint32_t ms, int32_t* index = nullptr) {
  const uint32_t obj = iavobj_create(0x4000, 0x400);
  const int32_t i = cmd(EXT_CREATE, 0, 0);
  EXPECT_GE(i, 0);
  if (index) *index = i;
  EXPECT_EQ(cmd(EXT_SET_WRITE, 0, i), 0);
  EXPECT_EQ(cmd(EXT_SET_INTERVAL, 100, i), 0) << "raised to the minimum of 500 ms";
  EXPECT_EQ(cmd(EXT_SET_OBJ, obj, i), 0);
  EXPECT_EQ(cmd(EXT_START, 0, i), 0);
  dly_tsk(ms);
  EXPECT_EQ(cmd(EXT_STOP, 0, i), 0);
  auto got = drain(obj);
  // The stop ends the frames with an end marker for the muxers reading the object.
  EXPECT_FALSE(got.empty());
  if (!got.empty()) {
    EXPECT_EQ(got.back().seq, BITS_FRAME_EOS);
    EXPECT_EQ(got.back().size, BITS_PIC_EOS);
    got.pop_back();
  }
  if (!index) {
    EXPECT_EQ(cmd(EXT_DELETE, 0, i), 0);
  }
  return got;
}

void expect_steps(const std::vector<Got>& got, size_t n) {
  ASSERT_EQ(got.size(), n);
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].seq, k + 1);
    // Elapsed ms x 90 from the start; the task wakes on the tick after each deadline, and the
    // deadlines keep the step exactly.
    if (k == 0) {
      EXPECT_EQ(got[k].pts, 0u);
    } else if (k == 1) {
      EXPECT_LE(got[k].pts - 45000u, 90u) << got[k].pts;
    } else {
      EXPECT_EQ(got[k].pts - got[k - 1].pts, 45000u) << "frame " << k;
    }
    EXPECT_EQ(got[k].size, 20u);
    EXPECT_EQ(got[k].text, std::string(1, static_cast<char>('0' + (k + 1) % 10)) + ":");
  }
}

TEST(ExtTrack, RecordsTheCountingTextAt500msSteps) {
  mwboard::run_board(
      [] {
        install();
        expect_steps(record(2750), 6);
      },
      60 * sim::NS_PER_S);
}

TEST(ExtTrack, AcrossTheWrapOfTheMillisecondCount) {
  mwboard::run_board(
      [] {
        install();
        dly_tsk(1);
        kernel::ks.systim = 0xFFFFFFFFull - 1200;  // the count wraps during the third period
        expect_steps(record(2750), 6);
      },
      60 * sim::NS_PER_S);
}

std::vector<std::string> delivered;
void consumer(uint32_t size, const uint8_t* data) {
  delivered.emplace_back(reinterpret_cast<const char*>(data), size);
}

TEST(ExtTrack, PlaybackDeliversOneFramePerPeriodAndDropsOversizedFrames) {
  mwboard::run_board(
      [] {
        install();
        const uint32_t obj = iavobj_create(0x4000, 0x400);
        ASSERT_EQ(iavobj_set_ext_use_mode(obj), 0);
        uint32_t info[6] = {};
        ASSERT_EQ(iavobj_get_bits_buf_info(obj, info), 0);
        // Four frames as a demuxer leaves them: the second larger than the 0x200-byte buffer.
        const uint32_t sizes[] = {20, 0x300, 20, 20};
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t slot = iavobj_get_desc_buf_wp(obj), wp = iavobj_get_bits_buf_wp(obj);
          ASSERT_NE(slot, IAVOBJ_NO_ADDR);
          std::memset(dram_ptr(wp), 'a' + static_cast<int>(k), sizes[k]);
          *dram_at<bits_info_t>(slot) = {k + 1, 45000 * k, wp, sizes[k] << 8};
          ASSERT_EQ(iavobj_update_bits_buf_wp(obj, (sizes[k] + 31) / 32 * 32), 0);
          ASSERT_EQ(iavobj_update_desc_buf_wp(obj), 0);
        }
        delivered.clear();
        const int32_t i = cmd(EXT_CREATE, 0, 0);
        ASSERT_EQ(cmd(EXT_SET_READ, 0, i), 0);
        ASSERT_EQ(cmd(EXT_SET_CONSUMER, reinterpret_cast<uintptr_t>(&consumer), i), 0);
        ASSERT_EQ(cmd(EXT_SET_OBJ, obj, i), 0);
        ASSERT_EQ(cmd(EXT_START, 0, i), 0);
        dly_tsk(2250);
        ASSERT_EQ(cmd(EXT_STOP, 0, i), 0);
        // Outside decoding every frame lies ahead of the decoder: one per period, the large one
        // dropped in its period instead of blocking the rest.
        ASSERT_EQ(delivered.size(), 3u);
        EXPECT_EQ(delivered[0], std::string(20, 'a'));
        EXPECT_EQ(delivered[1], std::string(20, 'c'));
        EXPECT_EQ(delivered[2], std::string(20, 'd'));
        EXPECT_EQ(ext_dropped_frames(i), 1u);
        ext_last_frame last{};
        ASSERT_EQ(cmd(EXT_GET_LAST, reinterpret_cast<uintptr_t>(&last), i), 0);
        EXPECT_EQ(last.size, 20u);
        ASSERT_NE(last.data, nullptr);
        EXPECT_EQ(last.data[0], 'd');
        EXPECT_EQ(cmd(EXT_DELETE, 0, i), 0);
      },
      60 * sim::NS_PER_S);
}

TEST(ExtTrack, CommandsCheckTheInstance) {
  mwboard::run_board(
      [] {
        EXPECT_EQ(mw_ext_func(EXT_CREATE, 0, 0), -1) << "nothing installed";
        install();
        EXPECT_EQ(cmd(EXT_ENABLE, 0, 0), 0);
        EXPECT_EQ(cmd(EXT_DISABLE, 0, 0), 0);
        EXPECT_EQ(cmd(EXT_SET_WRITE, 0, 0), -1) << "not created";
        const int32_t a = cmd(EXT_CREATE, 0, 0), b = cmd(EXT_CREATE, 0, 0);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(cmd(EXT_CREATE, 0, 0), -1) << "two instances at most";
        EXPECT_EQ(cmd(EXT_SET_WRITE, 0, 2), -1);
        EXPECT_EQ(cmd(EXT_SET_WRITE, 0, static_cast<uintptr_t>(-1)), -1);
        uint32_t size = 0;
        EXPECT_EQ(cmd(EXT_GET_BUF_SIZE, reinterpret_cast<uintptr_t>(&size), 1), 0);
        EXPECT_EQ(size, 0x200u);
        EXPECT_EQ(cmd(0xC1000013, 0, 0), -1);
        EXPECT_EQ(cmd(EXT_DELETE, 0, 1), 0);
        EXPECT_EQ(cmd(EXT_SET_WRITE, 0, 1), -1) << "deleted";
        EXPECT_EQ(cmd(EXT_DELETE, 0, 0), 0);
        // The dummy generator counts its first character round.
        std::string firsts;
        for (int k = 0; k < 10; ++k) {
          uint32_t n = 0;
          const uint8_t* p = nullptr;
          ext_dummy_gen(&n, &p);
          EXPECT_EQ(n, 20u);
          firsts += static_cast<char>(p[0]);
        }
        EXPECT_EQ(firsts.size(), 10u);
        EXPECT_NE(firsts.find("90"), std::string::npos) << firsts;
      },
      60 * sim::NS_PER_S);
}

}  // namespace
