// Buffer objects: creation and deletion, roles and their checks, fill levels, and frames
// published from what the DSP model writes, against a small reference model.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "dsp/iavobj.h"
#include "dsptest.h"

namespace {

// 32 MB. CreateAndDelete depends on this size: its 64 MB request has to be refused while the 1 MB
// ones fit.
constexpr uint32_t POOL = 32u << 20;

// Has to run first inside each dsptest::run body, since every object call works on the header and
// pool set up here. It returns void because ASSERT_EQ can only be used in a void function.
void start() {
  systest::system_start();
  ASSERT_EQ(iavobj_init(POOL), 0);
}

// Ids count from 1 and slots from 0, so id 0 must not be passed. The reference is a live view into
// the shared header: a test that holds it sees each pointer the firmware moves, and must copy a
// field to remember its old value.
const iavobj_t& obj(uint32_t id) { return iavobj_hdr_get()->obj[id - 1]; }
// Takes the address of a descriptor's first byte, as iavobj_peek_next_frame returns it. The
// desc_wp and desc_rp fields name a slot's last byte and don't fit here.
const bits_info_t& desc(uint32_t addr) { return *dram_at<bits_info_t>(addr); }

// Frame 1 starts 31, 38, 45. Neighbouring frames differ by 31 at the same offset, so bytes from
// the wrong frame or a shifted start show up. Frames 256 apart look alike, which is why tests
// compare the frame number too.
uint8_t pattern(uint32_t frame, uint32_t k) { return static_cast<uint8_t>(frame * 31 + k * 7); }

std::vector<uint8_t> frame_bytes(uint32_t frame, uint32_t size) {
  std::vector<uint8_t> v(size);
  for (uint32_t k = 0; k < size; ++k) v[k] = pattern(frame, k);
  return v;
}

// The bytes of a published frame, read as the DSP model reads a FIFO.
std::vector<uint8_t> read_frame(const iavobj_t& o, const bits_info_t& d) {
  // One past the frame's last byte, wrapped into the buffer. With a 0x1000 buffer, a frame at
  // offset 0xff0 of 0x100 bytes ends at (0xff0 + 0x100) % 0x1000 = 0xf0. The object must have a
  // bits buffer, or this divides by zero.
  const uint32_t to = o.bits_base + (d.start_addr - o.bits_base + bits_pic_size(d)) % o.bits_len;
  return sim::dsp::read_fifo(o.bits_base, o.bits_lim, d.start_addr, to);
}

// The writer gets the buffer bounds but no read pointer, so it can't tell which frames are unread.
// A test that must lose nothing has to limit what it publishes.
sim::dsp::FifoWriter writer_for(uint32_t id) {
  const iavobj_t& o = obj(id);
  return sim::dsp::FifoWriter(o.bits_base, o.bits_lim, o.desc_base, o.desc_lim);
}

// Plays both halves of a frame's arrival: the model writes bytes and descriptor first, then
// iavobj_dsp_add_desc lets the firmware count them and move its write pointers. Calling the
// firmware first would make it take up a slot not yet written.
uint32_t publish(sim::dsp::FifoWriter& w, uint32_t id, uint32_t frame, uint32_t size) {
  const auto data = frame_bytes(frame, size);
  const uint32_t start = w.write_frame(data, frame, frame ^ 0x5a5a, 1);
  iavobj_dsp_add_desc(id);
  // The model's address with the top two bits set is the ARM's view of the same byte, which is
  // what callers find in the descriptor's start_addr once the firmware has taken it in.
  return start | 0xc0000000u;
}

// Free sizes of both heaps are taken before the first create and compared after the last delete,
// so a refused create that kept one of its buffers would be noticed as well as a delete that
// leaked.
TEST(DspObj, CreateAndDelete) {
  auto res = dsptest::run([] {
    start();
    T_RMPL nc0{};
    ref_mpl(NC_HEAP_MPLID, &nc0);
    const uint32_t pool0 = iav_get_mem_free_size();
    struct Case {
      uint32_t bits, desc;
      uint32_t want;  // id, 0 when refused
    };
    // The order matters, because a new object takes the lowest free slot. A descriptor is 16
    // bytes: 0x1008 is 256 of them and 8 bytes over, hence refused, and the next case still gets
    // id 1.
    const Case cases[] = {
        {0x100000, 0x1008, 0},  // not a whole number of descriptors
        {0x100000, 0x1000, 1},
        {0, 0x100, 2},          // no bits buffer: the object exists without one
        {0x1000, 0, 3},
        {64u << 20, 0x100, 0},  // larger than the pool
        {0x1000, 0x100000, 0},  // larger than the non-cached heap
        {0x1000, 0x100, 4},     // the refused ones left their slots free
    };
    for (const Case& c : cases) EXPECT_EQ(iavobj_create(c.bits, c.desc), c.want) << c.bits << " " << c.desc;
    // The limit is the last byte inside the buffer, not one past it.
    EXPECT_EQ(obj(1).bits_lim, obj(1).bits_base + 0x100000 - 1);
    // Pointers name the last byte already used. A fresh object therefore has them at the limit,
    // and the first byte written lands on the base.
    EXPECT_EQ(obj(1).bits_wp, obj(1).bits_lim);
    EXPECT_EQ(obj(1).desc_wp, obj(1).desc_lim);
    EXPECT_EQ(obj(1).total_desc_count, 0x100u);
    EXPECT_EQ(obj(1).bits_base % 32, 0u);
    EXPECT_EQ(obj(1).desc_base % 32, 0u);
    EXPECT_EQ(obj(2).bits_len, 0u);
    EXPECT_EQ(obj(3).desc_len, 0u);
    for (uint32_t id = 5; id <= 9; ++id) EXPECT_EQ(iavobj_create(0x1000, 0x100), id);
    EXPECT_EQ(iavobj_create(0x1000, 0x100), 0u) << "a tenth object";

    // Deleting the video-encode object clears its role; notification settings for its id then
    // change nothing.
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, 4), 0);
    // The arguments are queue, object id and frame count.
    ASSERT_EQ(iavobj_set_frame_thres(5, 4, 3), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[0].frame_thres_queue, 5);
    EXPECT_EQ(iavobj_hdr_get()->sync[0].frame_thres_frames, 3u);
    EXPECT_EQ(iavobj_hdr_get()->role_id[1], 4u) << "video encode is the second slot";
    EXPECT_EQ(iavobj_delete(4), 0);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_VIDEO_ENC), 0u);
    // The call still reports success for an object without a role, so only the unchanged record,
    // queue 5 and not 9, shows that nothing was stored.
    EXPECT_EQ(iavobj_set_frame_thres(9, 4, 8), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[0].frame_thres_queue, 5);
    EXPECT_EQ(iavobj_delete(4), -1);
    EXPECT_EQ(iavobj_delete(0), -1);
    // The two getters report a missing object differently: the length as -1, the address as 0.
    EXPECT_EQ(iavobj_get_bits_len(4), -1);
    EXPECT_EQ(iavobj_get_bits_base(4), 0u);

    // External use: twice, then refused; deleting gives a place back.
    EXPECT_EQ(iavobj_set_ext_use_mode(5), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(6), 0);
    EXPECT_EQ(iavobj_set_ext_use_mode(7), -1);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_EXT_1), 5u);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_EXT_2), 6u);
    // Object 6 keeps the second place. The count drops to 1 and object 7 then takes the first
    // place, so freed places are reused and not shifted.
    EXPECT_EQ(iavobj_delete(5), 0);
    EXPECT_EQ(iavobj_hdr_get()->ext_use_count, 1u);
    EXPECT_EQ(iavobj_set_ext_use_mode(7), 0);
    EXPECT_EQ(iavobj_role_id(IAV_OBJ_EXT_1), 7u);

    EXPECT_EQ(iavobj_set_obj_mode(13, 1), -1);
    EXPECT_EQ(iavobj_set_mem_runout(3, 1, 3, 100), -1);
    EXPECT_EQ(iavobj_set_bits_unit(2, 1024), -1);

    // Objects 4 and 5 are already gone and a free slot has id 0. Skipping those leaves seven
    // objects that each must delete cleanly.
    for (uint32_t id = 1; id <= 9; ++id) {
      if (obj(id).id) {
        EXPECT_EQ(iavobj_delete(id), 0) << id;
      }
    }
    T_RMPL nc1{};
    ref_mpl(NC_HEAP_MPLID, &nc1);
    EXPECT_EQ(iav_get_mem_free_size(), pool0) << "every bits buffer went back";
    EXPECT_EQ(nc1.fmplsz, nc0.fmplsz) << "every descriptor ring went back";
  });
  // Each string may appear anywhere in the captured output. Those holding two lines also require
  // that the second message directly follows the first.
  for (const char* line :
       {"iavobj_create: desc_buf_len is not multiple of bits_info_t\r\n", "bits buffer is zero or negative\r\n",
        "desc buffer is zero or negative\r\n", "ERR: get mpl from iav buffer\r\nERR: iavobj_create allocate bits buffer fail\r\n",
        "ERR: iavobj_create allocate desc buffer fail\r\n", "ERR: Invalid IAV object\r\nERR: iavobj delete API\r\n",
        "ERR: iavobj_set_ext_use_mode API\r\n", "ERR: error mode\r\n", "ERR: Invalid memory out type\r\n",
        "ERR: UNKNOWN DSP MODE\r\n", "ERR: Invalid iav obj\r\n"})
    EXPECT_NE(res.tap.find(line), std::string::npos) << line;
}

TEST(DspObj, EdgeCases) {
  auto res = dsptest::run([] {
    start();
    // A frame that crosses the end of the bits buffer.
    const uint32_t v = iavobj_create(0x1000, 8 * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, v), 0);
    const iavobj_t& o = obj(v);
    auto w = writer_for(v);
    // The second argument counts unread frames from 1, the oldest. With none, the read pointer
    // still stands at the limit, so the slot ending there is returned: offset 127 - 15 = 112 of
    // the 128-byte ring.
    const uint32_t empty = iavobj_peek_next_frame(v, 1);
    EXPECT_EQ(empty, o.desc_lim - 15) << "nothing published: the last consumed slot";
    EXPECT_EQ(bits_pic_size(desc(empty)), 0u);
    publish(w, v, 0, 0x1000 - 0x10);
    // Frame 0 has to go first. Its 0xff0 bytes and the 0x100 of frame 1 don't fit in 0x1000
    // together, and the overlap report would fail the last check of this test.
    EXPECT_EQ(iavobj_remove_next_frame(v), 0);
    const uint32_t start_b = publish(w, v, 1, 0x100);
    EXPECT_EQ(start_b, o.bits_lim - 0xf) << "0x10 bytes before the end";
    // 0x10 bytes fill the buffer's end and 0xf0 follow from its base, so the last byte written is
    // at offset 0xef.
    EXPECT_EQ(o.bits_wp, o.bits_base + 0xef);
    EXPECT_EQ(iavobj_get_unsaved_size(v), 0x100);
    const uint32_t d = iavobj_peek_next_frame(v, 1);
    EXPECT_EQ(desc(d).start_addr, start_b) << "published as an ARM address";
    EXPECT_EQ(desc(d).aux, 1u ^ 0x5a5a);
    EXPECT_EQ(read_frame(o, desc(d)), frame_bytes(1, 0x100));
    EXPECT_EQ(iavobj_remove_next_frame(v), 0);
    EXPECT_EQ(o.bits_rp, o.bits_base + 0xef);
    EXPECT_EQ(iavobj_get_unsaved_size(v), 0);
    const uint32_t consumed = iavobj_peek_next_frame(v, 1);
    EXPECT_EQ(consumed, d) << "the last consumed descriptor";
    // Removing a frame clears its size but not its flags. A peek on an empty object still returns
    // an address, so a reader has to look at the size or the count to know whether there is a
    // frame.
    EXPECT_EQ(bits_pic_size(desc(consumed)), 0u);
    EXPECT_EQ(bits_flags(desc(consumed)), 1u) << "the flags stay";
    EXPECT_EQ(iavobj_remove_next_frame(v), -1);

    // The end-of-stream descriptor moves no bits pointer.
    const uint32_t rp = o.bits_rp;
    w.write_eos(0);
    iavobj_dsp_add_desc(v);
    EXPECT_EQ(o.bits_wp, o.bits_base + 0xef);
    const uint32_t eos = iavobj_peek_next_frame(v, 1);
    EXPECT_EQ(desc(eos).frame_num, BITS_FRAME_EOS);
    // The size field holds a marker here, not a length. Adding it to a bits pointer on publishing
    // or removal would move that pointer to a wrong place.
    EXPECT_EQ(bits_pic_size(desc(eos)), BITS_PIC_EOS);
    EXPECT_EQ(iavobj_remove_next_frame(v), 0);
    EXPECT_EQ(o.bits_rp, rp);

    // Decode-side space: an empty 1 MB object, then 20 bytes free.
    const uint32_t h = iavobj_create(0x100000, 0x100);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_H264_DEC, h), 0);
    // An empty buffer holds back 4 bytes, a partly filled one 32. With 20 bytes free the answer is
    // therefore 0, not a negative number.
    EXPECT_EQ(iavobj_query_bits_space(h), 0x100000 - 4);
    EXPECT_EQ(iavobj_update_bits_buf_wp(h, 0x100000 - 20), 0);
    EXPECT_EQ(iavobj_query_bits_space(h), 0);
    EXPECT_EQ(iavobj_get_undecoded_size(h), 0x100000 - 20);
    EXPECT_EQ(iavobj_dsp_update_bits_rp(h, 13), 0);
    EXPECT_EQ(iavobj_query_bits_space(h), 1) << "33 free, 32 kept";
    EXPECT_EQ(iavobj_update_bits_buf_wp(h, 0), -1);
    EXPECT_EQ(iavobj_update_bits_buf_wp(h, 0x100001), -1);
    // 13 + 0xfffdf = 0xfffec, exactly what was written, so the reader catches up with the writer.
    // The two getters return the next byte to use, one past the stored pointer.
    EXPECT_EQ(iavobj_dsp_update_bits_rp(h, 0xfffdf), 0);
    EXPECT_EQ(iavobj_get_bits_buf_rp(h), obj(h).bits_base + 0xfffec);
    EXPECT_EQ(iavobj_get_bits_buf_wp(h), obj(h).bits_base + 0xfffec);
    EXPECT_EQ(iavobj_query_bits_space(h), 0x100000 - 4) << "empty again";
    // Wrapping writer: the pointer comes round the buffer's end.
    EXPECT_EQ(iavobj_update_bits_buf_wp(h, 100), 0);
    // 20 bytes reach the end of the buffer and 80 go on from the base, so the last one is at
    // offset 79.
    EXPECT_EQ(obj(h).bits_wp, obj(h).bits_base + 79);

    // Descriptors written and read by the ARM (audio encode: fixed-size units).
    const uint32_t a = iavobj_create(0x1000, 4 * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_AUDIO_ENC, a), 0);
    // The first argument is a mode, not an object id. Units of 0x400 divide the 0x1000 buffer into
    // four, one for each descriptor.
    ASSERT_EQ(iavobj_set_bits_unit(5, 0x400), 0);
    EXPECT_EQ(iavobj_get_desc_bitsbuf(a), obj(a).bits_base);
    // Asking is not free of effect: each call hands out the next unit.
    EXPECT_EQ(iavobj_get_desc_bitsbuf(a), obj(a).bits_base + 0x400);
    for (int i = 0; i < 4; ++i) {
      // Getting the slot doesn't claim it; iavobj_update_desc_buf_wp does. All four slots can be
      // filled here, while a ring written by the DSP holds one fewer than its size, as
      // ModelLapsAStalledReader shows.
      const uint32_t slot = iavobj_get_desc_buf_wp(a);
      ASSERT_NE(slot, IAVOBJ_NO_ADDR);
      EXPECT_EQ(slot, obj(a).desc_base + 16u * i);
      EXPECT_EQ(iavobj_update_desc_buf_wp(a), 0);
    }
    EXPECT_EQ(iavobj_get_desc_buf_wp(a), IAVOBJ_NO_ADDR) << "ring full";
    EXPECT_EQ(iavobj_get_desc_buf_rp(a), obj(a).desc_base);
    EXPECT_EQ(iavobj_update_desc_buf_rp(a), 0);
    EXPECT_EQ(iavobj_get_avail_desc_count(a), 3);
    EXPECT_EQ(iavobj_flush(a), 0);
    EXPECT_EQ(iavobj_get_desc_buf_rp(a), IAVOBJ_NO_ADDR);

    // Role checks.
    EXPECT_EQ(iavobj_peek_next_frame(h, 1), IAVOBJ_NO_ADDR);
    EXPECT_EQ(iavobj_query_bits_space(v), -1);
    EXPECT_EQ(iavobj_get_unsaved_size(h), -1);
    EXPECT_EQ(iavobj_get_desc_bitsbuf(v), IAVOBJ_NO_ADDR);
  });
  for (const char* line : {"No frame to be removed\r\n", "ERR: iavobj peek next frame API\r\n",
                           "ERR: iavobj query bits space API\r\n", "copy bits size is zero\r\n",
                           "ERR: check unsaved encoded data size API\r\n",
                           "ERR: iavobj get desc bitsbuffer API\r\n"})
    EXPECT_NE(res.tap.find(line), std::string::npos) << line;
  EXPECT_EQ(res.tap.find("overlap"), std::string::npos);
}

TEST(DspObj, ArmWrittenDescriptorsAndNotifications) {
  dsptest::run([] {
    start();
    const uint32_t raw = iavobj_create(0x2000, 4 * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_RAW_ENC, raw), 0);
    const iavobj_t& o = obj(raw);
    // The slot's producer flags (bits 3-7) stay; aux is not copied.
    dram_at<bits_info_t>(o.desc_base)->size_flags = 0xf8;
    const bits_info_t in{7, 0x1234, o.bits_base + 0x10, bits_size_flags(0x40, 0x03)};
    iavobj_add_desc(raw, &in);
    const bits_info_t& d = desc(iavobj_peek_next_frame(raw, 1));
    EXPECT_EQ(d.frame_num, 7u);
    EXPECT_EQ(d.aux, 0u);
    EXPECT_EQ(d.start_addr, o.bits_base + 0x10);
    // 0xf8 already in the slot combined with 0x03 from the caller gives 0xfb.
    EXPECT_EQ(d.size_flags, bits_size_flags(0x40, 0xfb));
    const uint32_t rp = o.bits_rp;
    EXPECT_EQ(iavobj_remove_next_frame(raw), 0);
    EXPECT_EQ(o.bits_rp, rp) << "the raw-encode object's reader keeps its bits pointer";
    // An object in no ARM-written role is left alone.
    const uint32_t dec = iavobj_create(0x2000, 4 * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_JPEG_DEC, dec), 0);
    iavobj_add_desc(dec, &in);
    // iavobj_add_desc returns nothing, so the count is what tells that the descriptor was ignored.
    EXPECT_EQ(obj(dec).avail_desc_count, 0);
    // Decode descriptors copied in by the player: the writer moves, the count does not.
    EXPECT_EQ(iavobj_copy_desc(dec, 32), 0);
    // 32 bytes are two descriptors. The pointer wraps from the limit to the last byte of the
    // second slot.
    EXPECT_EQ(obj(dec).desc_wp, obj(dec).desc_base + 31);
    EXPECT_EQ(iavobj_copy_desc(dec, 0), -1);
    EXPECT_EQ(iavobj_copy_desc(raw, 16), -1);

    // Notification records by role: the raw-encode object shares JPEG encode's threshold.
    EXPECT_EQ(iavobj_set_frame_thres(4, raw, 2), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[2].frame_thres_queue, 4);
    EXPECT_EQ(iavobj_set_mem_runout(6, dec, TYPE_DESC_BUF_NUM, 3), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[5].mem_runout_type, TYPE_DESC_BUF_NUM);
    EXPECT_EQ(iavobj_sync_of(dec), &iavobj_hdr_get()->sync[5]);
    // Success is returned even though this role has nowhere to store the setting, so the record
    // itself is checked next.
    EXPECT_EQ(iavobj_set_mem_runout(6, raw, TYPE_BITS_BUF_SIZE, 3), 0) << "no memory-out record";
    EXPECT_EQ(iavobj_hdr_get()->sync[2].mem_runout_queue, 0);
    EXPECT_EQ(iavobj_clear_mem_runout(dec), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[5].mem_runout_param, 0u);
    EXPECT_EQ(iavobj_clear_frame_thres(raw), 0);
    EXPECT_EQ(iavobj_hdr_get()->sync[2].frame_thres_frames, 0u);

    // Checker addresses wrap round the bits buffer.
    EXPECT_EQ(iavobj_get_checker_addr(dec, 0), obj(dec).bits_base);
    EXPECT_EQ(iavobj_get_next_checker_addr(dec, obj(dec).bits_lim), obj(dec).bits_base);
    EXPECT_EQ(iavobj_get_next_checker_addr(dec, obj(dec).bits_base), obj(dec).bits_base + 1);
  });
}

// The firmware's pointers and counts, step by step, against a small reference model.
TEST(DspObj, RandomFramesAgainstAReference) {
  dsptest::run([] {
    start();
    constexpr uint32_t BITS = 0x4000, DESCS = 16;
    const uint32_t id = iavobj_create(BITS, DESCS * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, id), 0);
    const iavobj_t& o = obj(id);
    struct Frame {
      uint32_t num, start, size;
    };
    struct Ref {
      uint32_t bits_wp, bits_rp, desc_wp, desc_rp;
      std::deque<Frame> q;
      uint32_t bytes;
    } ref{o.bits_lim, o.bits_lim, o.desc_lim, o.desc_lim, {}, 0};
    // Address of a frame's last byte, where the firmware's bits pointers stop. At offset 0x3ff0
    // with size 0x20 that is (0x3ff0 + 0x1f) % 0x4000 = 0xf.
    auto end_of = [&](uint32_t start, uint32_t size) {
      return o.bits_base + (start - o.bits_base + size - 1) % BITS;
    };
    // Descriptor pointers also name a slot's last byte, so the step after the limit is base + 15,
    // not the base.
    auto next_desc = [&](uint32_t p) { return p == o.desc_lim ? o.desc_base + 15 : p + 16; };
    auto w = writer_for(id);
    std::mt19937 rng(1234);
    uint32_t num = 0, wraps = 0, flushes = 0;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t r = rng() % 100;
      if (r < 1) {
        ASSERT_EQ(iavobj_flush(id), 0);
        ref = Ref{o.bits_lim, o.bits_lim, o.desc_lim, o.desc_lim, {}, 0};
        w = writer_for(id);  // the DSP starts the object afresh
        ++flushes;
      } else if (r < 50) {
        const uint32_t size = 1 + rng() % 3000;
        // At most 15 of 16 slots and fewer than BITS bytes are in use. A completely full buffer
        // would have equal read and write pointers, just like an empty one, and one frame more
        // would overwrite unread data.
        if (ref.q.size() + 1 >= DESCS || ref.bytes + size >= BITS) continue;
        const uint32_t start = publish(w, id, num, size);
        if (start + size - 1 > o.bits_lim) ++wraps;
        ref.q.push_back({num++, start, size});
        ref.bytes += size;
        ref.bits_wp = end_of(start, size);
        ref.desc_wp = next_desc(ref.desc_wp);
      } else {
        if (ref.q.empty()) {
          EXPECT_EQ(bits_pic_size(desc(iavobj_peek_next_frame(id, 1))), 0u);
          EXPECT_EQ(iavobj_remove_next_frame(id), -1);
          continue;
        }
        // Any unread frame may be looked at, but removal takes the oldest whatever n was. This
        // shows that peeking ahead moves nothing.
        const uint32_t n = 1 + rng() % static_cast<uint32_t>(ref.q.size());
        const bits_info_t& d = desc(iavobj_peek_next_frame(id, n));
        const Frame& f = ref.q[n - 1];
        ASSERT_EQ(d.frame_num, f.num);
        ASSERT_EQ(d.start_addr, f.start);
        ASSERT_EQ(bits_pic_size(d), f.size);
        ASSERT_EQ(read_frame(o, d), frame_bytes(f.num, f.size));
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
        // Has to be worked out before pop_front, which discards the start and size it needs.
        ref.bits_rp = end_of(ref.q.front().start, ref.q.front().size);
        ref.bytes -= ref.q.front().size;
        ref.q.pop_front();
        ref.desc_rp = next_desc(ref.desc_rp);
      }
      ASSERT_EQ(o.bits_wp, ref.bits_wp) << step;
      ASSERT_EQ(o.bits_rp, ref.bits_rp) << step;
      ASSERT_EQ(o.desc_wp, ref.desc_wp) << step;
      ASSERT_EQ(o.desc_rp, ref.desc_rp) << step;
      ASSERT_EQ(o.avail_desc_count, static_cast<int32_t>(ref.q.size())) << step;
      ASSERT_EQ(iavobj_get_unsaved_size(id), static_cast<int32_t>(ref.bytes)) << step;
    }
    // Guards the test itself: without enough wraps and flushes the steps above would pass without
    // reaching the hard cases.
    EXPECT_GT(wraps, 100u);
    EXPECT_GT(flushes, 50u);
  });
}

// The DSP does not wait for a stalled reader: the firmware reports the overlaps and keeps its
// counts consistent, giving up the oldest frames.
TEST(DspObj, ModelLapsAStalledReader) {
  auto res = dsptest::run([] {
    start();
    // The two roles word their overlap reports differently. The first object is never deleted, so
    // the JPEG one gets id 2, the number in the expected lines.
    for (uint32_t role : {IAV_OBJ_VIDEO_ENC, IAV_OBJ_JPEG_ENC}) {
      const uint32_t id = iavobj_create(0x1000, 8 * 16);
      ASSERT_EQ(iavobj_set_obj_mode(role, id), 0);
      const iavobj_t& o = obj(id);
      auto w = writer_for(id);
      for (uint32_t f = 0; f < 20; ++f) {
        publish(w, id, f, 700);
        ASSERT_LE(o.avail_desc_count, 7);
      }
      EXPECT_EQ(iavobj_get_avail_desc_count(id), 7);
      // Eight slots hold seven unread frames, so of frames 0 to 19 the last seven, 13 to 19,
      // remain. Their 4900 bytes exceed the 0x1000 buffer, so only frame numbers are compared.
      uint32_t expect = 13;
      while (iavobj_get_avail_desc_count(id) > 0) {
        const bits_info_t& d = desc(iavobj_peek_next_frame(id, 1));
        EXPECT_EQ(d.frame_num, expect++);
        ASSERT_EQ(iavobj_remove_next_frame(id), 0);
      }
      EXPECT_EQ(expect, 20u) << "the newest frames, in order, each once";
      EXPECT_EQ(iavobj_remove_next_frame(id), -1);
      EXPECT_EQ(o.bits_rp, o.bits_wp);
    }
  });
  for (const char* line : {"ERR: video encode desc buffer overlap at 0x", "ERR: video encode bits buffer overlap\r\n",
                           "ERR: iav obj_id 2 desc buffer overlap at 0x", "ERR: iav obj_id 2 bits buffer overlap\r\n"})
    EXPECT_NE(res.tap.find(line), std::string::npos) << line;
}

// A publishing task and a reading task over 10,000 frames: nothing lost, nothing doubled.
TEST(DspObj, PublisherAndReaderTasks) {
  static constexpr uint32_t FRAMES = 10000;
  // Static because the task functions are lambdas without captures, and the body and both tasks
  // share these values. They must be set before acre_tsk, since TA_ACT starts a task at once.
  static uint32_t id, read_count;
  static bool bad;
  auto res = dsptest::run([] {
    start();
    id = iavobj_create(0x10000, 64 * 16);
    ASSERT_EQ(iavobj_set_obj_mode(IAV_OBJ_VIDEO_ENC, id), 0);
    read_count = 0;
    bad = false;
    const T_CTSK pub = ktest::task(
        [](VP_INT) {
          auto w = writer_for(id);
          for (uint32_t f = 0; f < FRAMES; ++f) {
            // The size follows from the frame number, 1 for frame 0 and 978 for frame 1, so the
            // reader can work it out again from its own count.
            publish(w, id, f, 1 + (f * 977) % 2500);
            dly_tsk(1);
          }
        },
        20, 0, TA_HLNG | TA_ACT);
    const T_CTSK rd = ktest::task(
        [](VP_INT) {
          while (read_count < FRAMES) {
            while (iavobj_get_avail_desc_count(id) > 0) {
              const bits_info_t& d = desc(iavobj_peek_next_frame(id, 1));
              const uint32_t size = 1 + (read_count * 977) % 2500;
              // Compared before iavobj_remove_next_frame, which clears the size and gives the
              // space back to the publisher.
              if (d.frame_num != read_count || bits_pic_size(d) != size ||
                  read_frame(obj(id), d) != frame_bytes(read_count, size))
                bad = true;
              ++read_count;
              iavobj_remove_next_frame(id);
            }
            // The publisher pauses 1 ms per frame and the reader 3 ms per round, so only a few
            // frames of at most 2500 bytes pile up, far below 64 slots and 0x10000 bytes.
            dly_tsk(3);
          }
        },
        30, 0, TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&pub), 0);
    ASSERT_GT(acre_tsk(&rd), 0);
    while (read_count < FRAMES) dly_tsk(100);
    EXPECT_FALSE(bad);
    EXPECT_EQ(iavobj_get_avail_desc_count(id), 0);
    EXPECT_EQ(iavobj_get_unsaved_size(id), 0);
  }, 120 * sim::NS_PER_S);
  EXPECT_EQ(res.tap.find("overlap"), std::string::npos);
}

}  // namespace
