// The DSP interface's dumps as the console shows them: the buffer objects with their notification
// records, the init data of a booted DSP, the encode and decode messages with their state names,
// the video-output record and the default command queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "arch/dram.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_cmd.h"
#include "dsp/iav_info.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "irq.h"
#include "ktest.h"
#include "printk.h"
#include "sysmem.h"
#include "systest.h"

namespace {

// What the console showed between two marks printed around the body, carriage returns dropped.
std::string between_marks(const std::string& tap) {
  // The opening mark is matched with its line end, so the text starts on the line after it. The
  // closing mark has none, so the body's own last newline stays in the result.
  const std::string open = "<<dump>>\r\n", close = "<</dump>>";
  const size_t a = tap.find(open), b = tap.find(close);
  // A test body that stops early at a failed ASSERT never prints the closing mark. The odd text
  // returned then fails the caller's comparison, where an empty string could pass for a silent
  // dump. The b < a test also keeps the unsigned length below from wrapping.
  if (a == std::string::npos || b == std::string::npos || b < a) return "<no marks>";
  std::string out;
  for (char c : tap.substr(a + open.size(), b - a - open.size()))
    if (c != '\r') out += c;
  return out;
}

// Starts the system, runs the body inside it and returns what the body printed between mark_open()
// and mark_close(). An ASSERT in the body leaves that lambda alone, and the test goes on after the
// run with whatever the captured variables hold by then.
template <typename F>
std::string printed(F body) {
  auto r = ktest::run([&] {
    systest::system_start();
    body();
  });
  return between_marks(r.tap);
}

void mark_open() { printk("<<dump>>"); }
void mark_close() { printk("<</dump>>"); }

// Formats one value. The format must hold a single 32-bit conversion, and since it is not a
// literal here the compiler may not catch a mismatch. With %d the value reads as signed, and a
// result longer than 127 characters is cut.
std::string fmt(const char* f, uint32_t v) {
  char b[128];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

TEST(IavInfo, NameTablesAndTheirEnds) {
  EXPECT_STREQ(iav_op_mode_name(RESET_MODE), "RESET_MODE");
  // Numbers that name no mode or state must give "?" and not read outside the table. The same is
  // tried below with 7, 2 and 255, and with 0 for the runout types.
  EXPECT_STREQ(iav_op_mode_name(4), "?");
  EXPECT_STREQ(iav_enc_state_name(ENC_RJPEG_RESUMABLE), "ENC_RJPEG_RESUMABLE");
  EXPECT_STREQ(iav_enc_state_name(7), "?");
  EXPECT_STREQ(iav_enc_op_mode_name(TIMER_MODE), "TIMER_MODE");
  EXPECT_STREQ(iav_cap_state_name(CAP_BUSY_STATE), "CAP_BUSY_STATE");
  EXPECT_STREQ(iav_cap_state_name(2), "?");
  EXPECT_STREQ(iav_dec_state_name(DEC_TRANSITION_7_TO_0_STATE), "DEC_TRANSITION_7_TO_0_STATE");
  EXPECT_STREQ(iav_dec_state_name(255), "?");
  EXPECT_STREQ(iav_runout_type_name(0), "?");
  EXPECT_STREQ(iav_runout_type_name(TYPE_BITS_BUF_SIZE), "TYPE_BITS_BUF_SIZE");
  EXPECT_STREQ(iav_runout_type_name(TYPE_DESC_BUF_NUM), "TYPE_DESC_BUF_NUM");
}

// An object's lines, with its own addresses.
std::string object_lines(const iavobj_t& o, const std::string& unsaved) {
  // The addresses are taken from a copy of the object because they are settled at run time. The
  // unsaved-data line is passed in, as its form depends on the object's role and it is no plain
  // field. Tabs and spaces must match the dump byte for byte.
  return "Iavobj: \n" + fmt("id \t\t= 0x%X\n", o.id) + fmt("Bit buf len   \t= 0x%X\n", o.bits_len) +
         fmt("Bit buf base  \t= 0x%X\n", o.bits_base) + fmt("Bit buf lim   \t= 0x%X\n", o.bits_lim) +
         fmt("Bit buf wp    \t= 0x%X\n", o.bits_wp) + fmt("Bit buf rp    \t= 0x%X\n", o.bits_rp) +
         unsaved + fmt("Desc buf len  \t= 0x%X\n", o.desc_len) +
         fmt("Desc buf base \t= 0x%X\n", o.desc_base) + fmt("Desc buf lim \t= 0x%X\n", o.desc_lim) +
         fmt("Desc buf wp   \t= 0x%X\n", o.desc_wp) + fmt("Desc buf rp   \t= 0x%X\n", o.desc_rp) +
         fmt("total_desc_count= 0x%X\n", o.total_desc_count) +
         fmt("avail_desc_count= 0x%X\n", static_cast<uint32_t>(o.avail_desc_count));
}

TEST(IavInfo, BufferObjects) {
  iavobj_t video{}, audio{}, raw{};
  // Starts at 0, so a dump that was never reached fails the check for -1 after the run.
  int missing[3] = {};
  const std::string got = printed([&] {
    ASSERT_EQ(iavobj_init(1u << 20), 0);
    // A handle is the object's index plus one, which is why the records below are read at obj[v -
    // 1] and why 0 can mean failure.
    const uint32_t v = iavobj_create(0x10000, 0x800);
    const uint32_t a = iavobj_create(0x4000, 0x100);
    const uint32_t r = iavobj_create(0x2000, 0x100);
    ASSERT_TRUE(v && a && r);
    // The dumps find an object by its role and not by its handle, so the roles must be set before
    // anything is dumped.
    iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, v);
    iavobj_set_obj_mode(IAV_OBJ_AUDIO_DEC, a);
    iavobj_set_obj_mode(IAV_OBJ_RAW_ENC, r);
    // Ten bytes written and not yet saved.
    const_cast<iavobj_hdr_t*>(iavobj_hdr_get())->obj[v - 1].bits_wp += 10;
    iavobj_set_frame_thres(7, v, 15);
    iavobj_set_mem_runout(9, v, TYPE_DESC_BUF_NUM, 0x50);
    // The JPEG encoder's record is not the raw encoder's.
    iavobj_set_mem_runout(9, r, TYPE_BITS_BUF_SIZE, 0x50);
    // Copied after the write pointer and the notification records were changed, so the expected
    // text carries the same values that the dump reads.
    video = iavobj_hdr_get()->obj[v - 1];
    audio = iavobj_hdr_get()->obj[a - 1];
    raw = iavobj_hdr_get()->obj[r - 1];
    // No object has the picture role, and 7 and -1 name no role. These calls come before the
    // opening mark so that what they print stays out of the compared text.
    missing[0] = iavobj_dump(IAVOBJ_DUMP_PIC_ENC);
    missing[1] = iavobj_dump(7);
    missing[2] = iavobj_dump(-1);
    mark_open();
    EXPECT_EQ(iavobj_dump(IAVOBJ_DUMP_VID_ENC), 0);
    EXPECT_EQ(iavobj_dump(IAVOBJ_DUMP_AUD_DEC), 0);
    EXPECT_EQ(iavobj_dump(IAVOBJ_DUMP_RAW_ENC), 0);
    mark_close();
  });
  for (int m : missing) EXPECT_EQ(m, -1);
  // The ten unsaved bytes show as 0xa. The audio decoder has no such count: its -1 prints as
  // 0xffffffff after an error line. The raw encoder wrote nothing and shows 0, and although a
  // runout record was requested for it, no sync parameters follow.
  const std::string expect =
      object_lines(video, "Unsaved_encoded_data_size = 0xa\n") +
      "Sync parameters: \n"
      "frame_thres's mail box ID  = 0x7\n"
      "frame_thres's frames  = 15\n"
      "mem_runout's  mail box ID  = 0x9\n"
      "mem_runout's  type: TYPE_DESC_BUF_NUM\n"
      "mem_runout's  param: 0x50\n" +
      object_lines(audio,
                   "ERR: check unsaved encoded data size API\nUnsaved_encoded_data_size = 0xffffffff\n") +
      object_lines(raw, "Unsaved_encoded_data_size = 0x0\n");
  EXPECT_EQ(got, expect);
}

TEST(IavInfo, ObjectsThatDoNotExist) {
  auto r = ktest::run([] {
    systest::system_start();
    ASSERT_EQ(iavobj_init(1u << 20), 0);
    // The object memory is set up but holds no object, so the valid roles must fail just like the
    // numbers outside them.
    for (int which : {0, 1, 2, 3, 4, 5, 6, 7, -1}) EXPECT_EQ(iavobj_dump(which), -1) << which;
  });
  size_t n = 0;
  // Counts the error lines by searching again from one character past the last hit. Nine values
  // are dumped, so nine lines mean one message for each failed call.
  for (size_t at = r.tap.find("ERR: iavobj not exist\r\n"); at != std::string::npos;
       at = r.tap.find("ERR: iavobj not exist\r\n", at + 1))
    ++n;
  EXPECT_EQ(n, 9u);
}

// The encode and decode copies, every field in record order, the states by name.
TEST(IavInfo, TheLatestDspMessage) {
  int unknown = 0;
  const std::string got = printed([&] {
    // With no known mode there is no message to choose, and the dump must return -1. It runs
    // before the opening mark, so its output is not compared.
    iav_set_dsp_op_mode(UNKNOWN_MODE);
    unknown = iav_dump_dsp_msg();
    // A reference to the interface's own record, not a copy: what is written here is what the dump
    // prints.
    dsp_encode_msg_t& e = *iav_encode_msg_rw();
    // The first twenty fields of the record in order, from num_cmds to
    // total_thumbnail_encoded_jpeg_mode. Copying them as one block relies on their being
    // consecutive 32-bit words, so a field added or moved there shifts the values after it.
    const uint32_t words[] = {3, 0xc1000000, 0x2000, 0, 0, 0, 0, 0xc2000000, 0xc2100000, 0xc2200000,
                              320, 0xc2300000, 0xc2400000, 1920, 0xc2500000, 0xc2600000, 720,
                              0x123, 0x45, 0x6};
    std::memcpy(&e, words, sizeof words);
    e.encode_op_mode = TIMER_MODE;
    // The dump has no line for this field. The expected text goes from encode_op_mode straight to
    // state.
    e.prev_encode_op_mode = VIDEO_MODE;
    e.state = ENC_PAUSE_STATE;
    e.pre_state = ENC_BUSY_STATE;
    e.capture_state = CAP_BUSY_STATE;
    e.h264_pic_counter = 2;
    e.jpeg_pic_counter = 1;
    e.thumb_pic_counter = 1;
    e.total_still_pic_counter = 2;
    e.over_thresh_flg = 1;
    e.pts_value = 0x3a98;
    e.error_code = 0;
    e.fade_in_out_gain = 0x100;
    e.raw_pic_pitch = 2624;
    e.raw_pic_width = 2592;
    e.raw_pic_height = 1944;
    dsp_decode_msg_t& d = *iav_decode_msg_rw();
    // Cleared first, so the fields not set below print as zero. The encode record needs no
    // clearing, because every field the dump prints from it is given a value above.
    d = dsp_decode_msg_t{};
    d.latest_clock_counter = 0x1000;
    d.latest_pts = 0x2ee0;
    d.state = DEC_H264DEC_STATE;
    d.pre_state = DEC_IDLE_STATE;
    d.total_error_count = 13;
    // Printed in two bases: 0x2a in the message dump and 42 in the decode info. The error count of
    // 13 likewise shows as 0xd in one and 0xD in the other.
    d.decoded_pic_number = 42;
    d.jpeg_rescale_width = 640;
    d.jpeg_rescale_height = 480;
    d.jpeg_width = 1920;
    mark_open();
    // The operation mode decides which of the two messages the same call dumps, so it is switched
    // between the calls.
    iav_set_dsp_op_mode(ENCODE_MODE);
    EXPECT_EQ(iav_dump_dsp_msg(), 0);
    iav_set_dsp_op_mode(DECODE_MODE);
    EXPECT_EQ(iav_dump_dsp_msg(), 0);
    EXPECT_EQ(iav_dump_decode_info(), 0);
    mark_close();
  });
  EXPECT_EQ(unknown, -1);
  const std::string expect =
      "DSP encode message: \n"
      "num_cmds \t\t\t\t= 0x3\n"
      "aaa_data_fifo \t\t\t\t= 0xc1000000\n"
      "aaa_data_size \t\t\t\t= 0x2000\n"
      "h264_bits_fifo \t\t\t\t= 0x0\n"
      "h264_bits_size \t\t\t\t= 0x0\n"
      "jpeg_bits_fifo \t\t\t\t= 0x0\n"
      "jpeg_bits_size \t\t\t\t= 0x0\n"
      "raw_pic_addr \t\t\t\t= 0xc2000000\n"
      "thumbnail_pic_y_addr \t\t\t= 0xc2100000\n"
      "thumbnail_pic_uv_addr \t\t\t= 0xc2200000\n"
      "thumbnail_pic_y_pitch \t\t\t= 320\n"
      "encode_y_pic_addr \t\t\t= 0xc2300000\n"
      "encode_uv_pic_addr \t\t\t= 0xc2400000\n"
      "encode_yuv_pitch \t\t\t= 1920\n"
      "preview_y_pic_addr \t\t\t= 0xc2500000\n"
      "preview_uv_pic_addr \t\t\t= 0xc2600000\n"
      "preview_yuv_pitch \t\t\t= 720\n"
      "total_pic_encoded_h264_mode \t\t= 0x123\n"
      "total_pic_encoded_jpeg_mode \t\t= 0x45\n"
      "total_thumbnail_encoded_jpeg_mode \t= 0x6\n"
      "encode_op_mode \t\t\t\t= TIMER_MODE\n"
      "state \t\t\t\t\t= ENC_PAUSE_STATE\n"
      "pre_state \t\t\t\t= ENC_BUSY_STATE\n"
      "capture_state \t\t\t\t= CAP_BUSY_STATE\n"
      "h264_pic_counter \t\t\t= 0x2\n"
      "jpeg_pic_counter \t\t\t= 0x1\n"
      "thumb_pic_counter \t\t\t= 0x1\n"
      "total_still_pic_counter \t\t= 0x2\n"
      "over_thresh_flg \t\t\t= 0x1\n"
      "pts_value \t\t\t\t= 0x3a98\n"
      "error_code \t\t\t\t= 0x0\n"
      "fade_in_out_gain \t\t\t= 0x100\n"
      "raw_pic_pitch \t\t\t\t= 2624\n"
      "raw_pic_width \t\t\t\t= 2592\n"
      "raw_pic_height \t\t\t\t= 1944\n"
      "DSP decode message: \n"
      "num_cmds \t\t\t\t= 0x0\n"
      "latest_clock_counter \t\t\t= 0x1000\n"
      "latest_pts \t\t\t\t= 0x2ee0\n"
      "jpeg_frame_count \t\t\t= 0x0\n"
      "yuv422_y_addr \t\t\t\t= 0x0\n"
      "yuv422_uv_addr \t\t\t\t= 0x0\n"
      "h264_bits_fifo \t\t\t\t= 0x0\n"
      "jpeg_bits_fifo \t\t\t\t= 0x0\n"
      "state \t\t\t\t\t= DEC_H264DEC_STATE\n"
      "pre_state \t\t\t\t= DEC_IDLE_STATE\n"
      "error_status \t\t\t\t= 0x0\n"
      "total_error_count \t\t\t= 0xd\n"
      "decode_count \t\t\t\t= 0x0\n"
      "decoded_pic_number \t\t\t= 0x2a\n"
      "bits_fifo_length \t\t\t= 0x0\n"
      "jpeg_thumbnail_size \t\t\t= 0x0\n"
      "jpeg_rescale_pitch \t\t\t= 0\n"
      "jpeg_rescale_width \t\t\t= 640\n"
      "jpeg_rescale_height \t\t\t= 480\n"
      "jpeg_rescale_y_addr \t\t\t= 0x0\n"
      "jpeg_rescale_uv_addr \t\t\t= 0x0\n"
      "jpeg_y_addr \t\t\t\t= 0x0\n"
      "jpeg_uv_addr \t\t\t\t= 0x0\n"
      "jpeg_pitch \t\t\t\t= 0\n"
      "jpeg_width \t\t\t\t= 1920\n"
      "jpeg_height \t\t\t\t= 0\n"
      "jpeg_capture_count \t\t\t= 0x0\n"
      "Latest Clock Counter : 0x1000\n"
      "Latest Picture PTS : 0x2EE0\n"
      "ERROR_STATUS : 0x0\n"
      "ERROR_COUNT : 0xD\n"
      "TOTAL_DECODED_PIC : 42\n";
  EXPECT_EQ(got, expect);
}

// What the start-up and the microcode loader leave before the first boot.
void start() {
  irq_table_init();
  dspboot::init(0x100000);
  // Opens and closes the default queue with no set-up in between, so the test adds no command of
  // its own to what the boot leaves there.
  iav_default_cmd_config(1);
  iav_default_cmd_config(0);
}

// The init data, the video-output record and the default queue of a DSP booted into ENCODE_MODE.
TEST(IavInfo, ABootedDsp) {
  iav_boot_rec_t rec{};
  std::vector<uint32_t> queued;
  dsp_vout_data_t v{};
  int beyond = 0;
  const std::string got = printed([&] {
    start();
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    rec = *iav_boot_rec_get();
    // Reads the queue straight from memory through the address in the boot record, to have a list
    // that does not depend on the dump under test.
    const auto* a = dram_at<dsp_cmd_area>(rec.default_area);
    for (uint32_t i = 0; i < a->num_cmds; ++i) queued.push_back(a->cmd[i].cmd_code);
    v = iav_vout_ctrl_get()->data[0];
    // The records at 0 and 1 are not in question here: index 2 must be refused with -1, and before
    // the opening mark so that any message stays out.
    beyond = iav_dump_vout_data(2);
    mark_open();
    iav_dump_init_info();
    iav_dump_vout_data(0);
    iav_dump_default_cmds();
    mark_close();
  });
  EXPECT_EQ(beyond, -1);
  // Addresses fixed by the memory map are written out, and those that may move come from the boot
  // record. The fixed ones fit together: the DSP buffer ends at 0xC3500000 + 0x4900000 =
  // 0xC7E00000, below the default binary data at 0xC7EB9C00.
  std::string expect =
      "Dsp init info: \n"
      "default_binary_data_ptr = 0xC7EB9C00\n" +
      fmt("cmd_data_ptr \t\t= 0x%X\n", rec.cmd_area) +
      "cmd_data_size \t\t= 0x1000\n" +
      fmt("result_queue_ptr \t= 0x%X\n", rec.result_queue) +
      "result_queue_size  \t= 0x800\n"
      "vin_shadow_registers_ptr= 0xC7EF9C00\n" +
      fmt("vout_set_ptr \t\t= 0x%X\n", rec.vout_area) +
      "operation_mode \t\t= ENCODE_MODE\n" +
      fmt("default_config_ptr \t= 0x%X\n", rec.default_area) +
      "default_config_size \t= 0x1000\n"
      "DSP_buf_ptr \t\t= 0xC3500000\n"
      "DSP_buf_size \t\t= 0x4900000\n"
      "enable_512mb \t\t= 0x0\n"
      "VOUT0 dsp data: \n" +
      fmt("format \t\t\t= %d\n", v.format) + fmt("frame_rate \t\t= %d\n", v.frame_rate) +
      fmt("Audio_Sampling_Clock_Freq = %d\n", v.Audio_Sampling_Clock_Freq) +
      fmt("Audio_Output_Clock_Freq = %d\n", v.Audio_Output_Clock_Freq) +
      fmt("width \t\t\t= %d\n", v.width) + fmt("height \t\t\t= %d\n", v.height) +
      fmt("OSD1_addr \t\t= 0x%x\n", v.OSD1_addr) + fmt("OSD2_addr \t\t= 0x%x\n", v.OSD2_addr) +
      fmt("OSD1_width \t\t= %d\n", v.OSD1_width) + fmt("OSD1_height \t\t= %d\n", v.OSD1_height) +
      fmt("OSD1_pitch \t\t= %d\n", v.OSD1_pitch) + fmt("OSD2_width \t\t= %d\n", v.OSD2_width) +
      fmt("OSD2_height \t\t= %d\n", v.OSD2_height) + fmt("OSD2_pitch \t\t= %d\n", v.OSD2_pitch) +
      fmt("default_image_y_addr \t= 0x%x\n", v.default_image_y_addr) +
      fmt("default_image_u_addr \t= 0x%x\n", v.default_image_u_addr) +
      "default_image_pitch \t= 1920\n"
      "default_image_height \t= 6\n" +
      fmt("polarity \t\t= %d\n", v.polarity) + fmt("flip_control \t\t= %d\n", v.flip_control) +
      fmt("reset \t\t\t= %d\n", v.reset) + fmt("OSD_progressive \t= %d\n", v.OSD_progressive) +
      "---------------------------------------------\n" +
      fmt("Total %d commands in default command queue.\n", static_cast<uint32_t>(queued.size()));
  for (size_t i = 0; i < queued.size(); ++i) {
    char line[64];
    // The list counts from 1 and pads to two places, so the entry at index 0 starts with " 1.". It
    // takes two values, which fmt() cannot do.
    std::snprintf(line, sizeof line, "%2d. cmd_code = 0x%x\n", static_cast<int>(i + 1), queued[i]);
    expect += line;
  }
  expect += "---------------------------------------------\n";
  EXPECT_EQ(got, expect);
  // Must stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front(), 0x1009u) << "the chip select leads the queue";
  // The expected text was built from this same record, so it would match whatever address stood
  // there. This compares the address with the image's place in DSP memory.
  EXPECT_EQ(v.default_image_y_addr, dsp_addr_of(iav_dsp_mem_get()->default_image_y));
}

// The command area still listing commands the DSP has not taken; an empty one prints nothing.
TEST(IavInfo, TheCommandArea) {
  const std::string got = printed([] {
    void* raw = nullptr;
    void* mem = nullptr;
    ASSERT_EQ(get_align_buf(&mem, &raw, DSP_CMD_AREA_SIZE, 32, 1), 0);
    // Zeroes the command count too, so the ring starts out empty for the first dump.
    std::memset(mem, 0, DSP_CMD_AREA_SIZE);
    // The ring is given the physical address, while the test keeps the pointer to the same memory
    // and can fill in commands behind the interface.
    ASSERT_EQ(iav_cmd_ring_init(dram_phys(mem)), 0);
    auto* a = static_cast<dsp_cmd_area*>(mem);
    mark_open();
    EXPECT_EQ(iav_dump_cmd_area(), 0);
    // Setting the count and codes by hand stands in for commands that were queued and not yet
    // taken. The expected text holds the heading once, which shows that the first dump printed
    // nothing.
    a->num_cmds = 2;
    a->cmd[0].cmd_code = 0x1009;
    a->cmd[1].cmd_code = 0x3001;
    EXPECT_EQ(iav_dump_cmd_area(), 0);
    mark_close();
  });
  EXPECT_EQ(got, "DSP Command Buffer NOT Empty\ncmd_code = 0x1009\ncmd_code = 0x3001\n");
}

TEST(IavInfo, TheBuildBanner) {
  const char* banner = nullptr;
  uint32_t date = 0, time = 0;
  iav_get_build_info(&banner, &date, &time);
  // Stops before a null pointer would reach std::string, which is undefined.
  ASSERT_TRUE(banner);
  // rfind with position 0 can match at the very start and nowhere else, which makes it a test for
  // the prefix. The rest of the banner changes with the build, and so do the date and time, so
  // those are held to ranges.
  EXPECT_EQ(std::string(banner).rfind("cardv DSP interface, built ", 0), 0u) << banner;
  EXPECT_GE(date, 20240101u);
  EXPECT_LE(date, 21000101u);
  EXPECT_GT(time, 1700000000u);
}

}  // namespace
