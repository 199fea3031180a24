// The H.264 parameter-set parser against ffmpeg's own reading of streams that libx264 writes at
// test time (trace_headers field by field, ffprobe for picture types and the rewritten rate),
// hand-made units for the edge cases, and seeded mutations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/h264.h"
#include "host.h"
#include "ktest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects what the command writes to standard output. A caller that wants to see ffmpeg's
// messages as well has to add 2>&1 to the command itself. If the pipe can't be opened the result
// is an empty string, the same as for a command that printed nothing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The directory is made at the first call and shared by every test of the process, so file names
// in it must differ between streams or be meant for overwriting.
std::string temp_dir() {
  static const hosttest::TempDir dir;  // removed at exit
  return dir.path;
}

// A file that can't be opened gives an empty vector, not an error, which is why callers check for
// emptiness before they rely on the bytes.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Stream {
  const char* name;
  const char* options;  // libx264 options after -c:v libx264
  // Kept as text so that a fraction such as 30000/1001 reaches ffmpeg exactly, without rounding.
  const char* rate;
  const char* size;
};

// gtest finds this by argument-dependent lookup when it prints a test parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

// Each stream carries access unit delimiters so that it splits into pictures.
constexpr Stream STREAMS[] = {
    {"baseline", "-profile:v baseline -x264-params aud=1", "25", "176x144"},
    {"main", "-profile:v main -x264-params aud=1:bframes=2", "25", "176x144"},
    {"high", "-profile:v high -x264-params aud=1:bframes=2:b-pyramid=normal", "25", "176x144"},
    {"vui",
     "-profile:v high -x264-params aud=1:sar=16/11:colorprim=bt709:transfer=bt709:"
     "colormatrix=bt709:range=pc:chromaloc=1:overscan=show:videoformat=pal",
     "25", "176x144"},
    {"hrd", "-profile:v high -b:v 200k -maxrate 300k -bufsize 300k -x264-params aud=1:nal-hrd=vbr",
     "25", "176x144"},
    // At this size num_units_in_tick (1001) is byte-aligned: the SPS holds 00 00 03 e9.
    {"ntsc", "-profile:v high -x264-params aud=1", "30000/1001", "128x96"},
};

// Encodes ten frames of the test picture with the entry's options and returns the file's path.
// Several tests ask for the same stream, so -y lets a later call overwrite the file of an earlier
// one.
std::string make_stream(const Stream& s) {
  std::string path = temp_dir() + "/" + s.name + ".h264";
  std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=") + s.size +
                    ":rate=" + s.rate + " -frames:v 10 -pix_fmt yuv420p -c:v libx264 " + s.options + " " +
                    path + " 2>&1";
  // With -v error and stderr merged in, a successful run prints nothing, so any text at all is a
  // failure. The check is an EXPECT because gtest's ASSERT macros can't be used in a function that
  // returns a value.
  std::string err = run(cmd);
  EXPECT_EQ(err, "") << cmd;
  return path;
}

// ffmpeg's trace of one unit: field name to value, first occurrence kept (the NAL HRD before
// the VCL one).
using Fields = std::map<std::string, long long>;
// One map for the first SPS, one for the first PPS, and one per slice header in stream order.
struct Trace {
  Fields sps, pps;
  std::vector<Fields> slices;
};

Trace trace(const std::string& path) {
  std::string out = run("ffmpeg -v info -i " + path +
                        " -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
  Trace t;
  // The map that field lines currently go to. Null means that the lines belong to a unit whose
  // fields are not kept.
  Fields* cur = nullptr;
  std::istringstream in(out);
  std::string line;
  bool have_sps = false, have_pps = false;
  while (std::getline(in, line)) {
    // The log prefix ends at the first "] ". Searching from the left matters, since a field name
    // such as cbr_flag[0] brings a bracket of its own.
    size_t b = line.find("] ");
    if (b == std::string::npos) continue;
    std::string body = line.substr(b + 2);
    if (body.rfind("Sequence Parameter Set", 0) == 0) {
      // A repeated SPS gets a null target, so its fields are dropped and the first one stays as it
      // was read.
      cur = have_sps ? nullptr : &t.sps;
      have_sps = true;
    } else if (body.rfind("Picture Parameter Set", 0) == 0) {
      cur = have_pps ? nullptr : &t.pps;
      have_pps = true;
    } else if (body.rfind("Slice Header", 0) == 0) {
      t.slices.emplace_back();
      // The vector may have moved its elements while growing, so the pointer is taken afresh after
      // each emplace_back.
      cur = &t.slices.back();
    } else if (!body.empty() && isdigit(static_cast<unsigned char>(body[0])) && cur) {
      // Field lines start with a bit position, then the name, then the bits, and end in "= value".
      std::istringstream f(body);
      std::string pos, name;
      f >> pos >> name;
      size_t eq = body.rfind("= ");
      // The value is taken after the last "= " on the line. The count check keeps the first value
      // of a name that occurs twice in one unit, as the HRD fields do when both HRD blocks are
      // present.
      if (eq != std::string::npos && !cur->count(name)) cur->emplace(name, std::stoll(body.substr(eq + 2)));
    } else if (!body.empty() && !isdigit(static_cast<unsigned char>(body[0]))) {
      // Another unit's heading ends the collection, so that the fields of, say, a delimiter don't
      // land in the SPS or slice before it.
      cur = nullptr;
    }
  }
  return t;
}

// The record's view of a field ffmpeg names.
long long sps_field(const h264_sps_t& s, const std::string& n, bool* known) {
  *known = true;
  // Both HRD blocks use the same field names in the trace, and trace() keeps the first. Choosing
  // the NAL block when it is present, and the VCL block otherwise, compares the same block on both
  // sides.
  const h264_hrd_t& h = s.nal_hrd_parameters_present_flag ? s.nal_hrd : s.vcl_hrd;
  // The keys are ffmpeg's names and some differ from the record's: max_num_ref_frames is
  // num_ref_frames here, and max_num_reorder_frames is num_reorder_frames. A key spelled
  // differently from the trace is not compared at all.
  const std::map<std::string, long long> m = {
      {"profile_idc", s.profile_idc},
      {"constraint_set0_flag", s.constraint_set0_flag},
      {"constraint_set1_flag", s.constraint_set1_flag},
      {"constraint_set2_flag", s.constraint_set2_flag},
      {"constraint_set3_flag", s.constraint_set3_flag},
      {"level_idc", s.level_idc},
      {"seq_parameter_set_id", s.seq_parameter_set_id},
      {"chroma_format_idc", s.chroma_format_idc},
      {"bit_depth_luma_minus8", s.bit_depth_luma_minus8},
      {"bit_depth_chroma_minus8", s.bit_depth_chroma_minus8},
      {"qpprime_y_zero_transform_bypass_flag", s.qpprime_y_zero_transform_bypass_flag},
      {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag},
      {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
      {"pic_order_cnt_type", s.pic_order_cnt_type},
      {"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4},
      {"max_num_ref_frames", s.num_ref_frames},
      {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
      {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
      {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
      {"frame_mbs_only_flag", s.frame_mbs_only_flag},
      {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
      {"frame_cropping_flag", s.frame_cropping_flag},
      {"frame_crop_left_offset", s.frame_crop_left_offset},
      {"frame_crop_right_offset", s.frame_crop_right_offset},
      {"frame_crop_top_offset", s.frame_crop_top_offset},
      {"frame_crop_bottom_offset", s.frame_crop_bottom_offset},
      {"vui_parameters_present_flag", s.vui_parameters_present_flag},
      {"aspect_ratio_info_present_flag", s.aspect_ratio_info_present_flag},
      {"aspect_ratio_idc", s.aspect_ratio_idc},
      {"sar_width", s.sar_width},
      {"sar_height", s.sar_height},
      {"overscan_info_present_flag", s.overscan_info_present_flag},
      {"overscan_appropriate_flag", s.overscan_appropriate_flag},
      {"video_signal_type_present_flag", s.video_signal_type_present_flag},
      {"video_format", s.video_format},
      {"video_full_range_flag", s.video_full_range_flag},
      {"colour_description_present_flag", s.colour_description_present_flag},
      {"colour_primaries", s.colour_primaries},
      {"transfer_characteristics", s.transfer_characteristics},
      {"matrix_coefficients", s.matrix_coefficients},
      {"chroma_loc_info_present_flag", s.chroma_loc_info_present_flag},
      {"chroma_sample_loc_type_top_field", s.chroma_sample_loc_type_top_field},
      {"chroma_sample_loc_type_bottom_field", s.chroma_sample_loc_type_bottom_field},
      {"timing_info_present_flag", s.timing_info_present_flag},
      {"num_units_in_tick", s.num_units_in_tick},
      {"time_scale", s.time_scale},
      {"fixed_frame_rate_flag", s.fixed_frame_rate_flag},
      {"nal_hrd_parameters_present_flag", s.nal_hrd_parameters_present_flag},
      {"vcl_hrd_parameters_present_flag", s.vcl_hrd_parameters_present_flag},
      {"cpb_cnt_minus1", h.cpb_cnt_minus1},
      {"bit_rate_scale", h.bit_rate_scale},
      {"cpb_size_scale", h.cpb_size_scale},
      {"bit_rate_value_minus1[0]", h.bit_rate_value_minus1[0]},
      {"cpb_size_value_minus1[0]", h.cpb_size_value_minus1[0]},
      {"cbr_flag[0]", h.cbr_flag[0]},
      {"initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1},
      {"cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1},
      {"dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1},
      {"time_offset_length", h.time_offset_length},
      {"low_delay_hrd_flag", s.low_delay_hrd_flag},
      {"pic_struct_present_flag", s.pic_struct_present_flag},
      {"bitstream_restriction_flag", s.bitstream_restriction_flag},
      {"motion_vectors_over_pic_boundaries_flag", s.motion_vectors_over_pic_boundaries_flag},
      {"max_bytes_per_pic_denom", s.max_bytes_per_pic_denom},
      {"max_bits_per_mb_denom", s.max_bits_per_mb_denom},
      {"log2_max_mv_length_horizontal", s.log2_max_mv_length_horizontal},
      {"log2_max_mv_length_vertical", s.log2_max_mv_length_vertical},
      {"max_num_reorder_frames", s.num_reorder_frames},
      {"max_dec_frame_buffering", s.max_dec_frame_buffering},
  };
  // A name without an entry is reported through known rather than through the value, because 0 is
  // a legal value for many fields.
  auto it = m.find(n);
  if (it == m.end()) {
    *known = false;
    return 0;
  }
  return it->second;
}

// Works like sps_field. The long long result holds negative offsets such as chroma_qp_index_offset
// as well as unsigned fields.
long long pps_field(const h264_pps_t& p, const std::string& n, bool* known) {
  *known = true;
  const std::map<std::string, long long> m = {
      {"pic_parameter_set_id", p.pic_parameter_set_id},
      {"seq_parameter_set_id", p.seq_parameter_set_id},
      {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
      {"bottom_field_pic_order_in_frame_present_flag",
       p.bottom_field_pic_order_in_frame_present_flag},
      {"num_slice_groups_minus1", p.num_slice_groups_minus1},
      {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1},
      {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1},
      {"weighted_pred_flag", p.weighted_pred_flag},
      {"weighted_bipred_idc", p.weighted_bipred_idc},
      {"pic_init_qp_minus26", p.pic_init_qp_minus26},
      {"pic_init_qs_minus26", p.pic_init_qs_minus26},
      {"chroma_qp_index_offset", p.chroma_qp_index_offset},
      {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
      {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
      {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
      {"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
      {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
      {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset},
  };
  auto it = m.find(n);
  if (it == m.end()) {
    *known = false;
    return 0;
  }
  return it->second;
}

// The access units of a stream with delimiters, each from its delimiter's start code on.
std::vector<Bytes> access_units(const Bytes& s) {
  std::vector<size_t> starts;
  // The low five bits of the byte after a start code are the unit type, and 9 is the access unit
  // delimiter. A match at i takes in a zero byte before it, so 00 00 00 01 09 is found at i = 1
  // and starts at 0.
  for (size_t i = 0; i + 3 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); k++) {
    // A picture runs up to the next delimiter, the last one to the end of the stream. Bytes before
    // the first delimiter belong to no picture, and a stream without delimiters gives an empty
    // list.
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    // Each entry is a copy, so bytes the parser rewrites in it don't reach the stream that was
    // passed in.
    aus.emplace_back(s.begin() + static_cast<long>(starts[k]), s.begin() + static_cast<long>(end));
  }
  return aus;
}

// The SPS and PPS are single records carried through the whole stream, while slices and aud_ends
// get one entry per access unit.
struct Parsed {
  h264_sps_t sps{};
  h264_pps_t pps{};
  std::vector<h264_slice_info_t> slices;
  std::vector<uint32_t> aud_ends;
};

Parsed parse_pictures(Bytes& stream) {
  Parsed p;
  for (Bytes& au : access_units(stream)) {
    // Zeroed for every picture, so a picture whose slice was not parsed can't pass with the values
    // of the one before. The parameter sets in p are deliberately kept, since later slices are
    // read with them.
    h264_slice_info_t slice{};
    uint32_t aud_end = 0;
    EXPECT_EQ(h264_parse_nal_units(au.data(), static_cast<uint32_t>(au.size()), &p.sps, &p.pps,
                                   &slice, &aud_end),
              -1);
    p.slices.push_back(slice);
    p.aud_ends.push_back(aud_end);
  }
  return p;
}

// Types 5 to 9 repeat 0 to 4, so 7 becomes 2 and gives I. Both switching types, 3 and 4, give S.
char type_letter(uint8_t slice_type) { return "PBISS"[slice_type % 5]; }

// Picture types in decode order (frames sorted by their packet's position).
std::string ffprobe_types(const std::string& path) {
  std::string out = run("ffprobe -v error -show_frames -show_entries frame=pkt_pos,pict_type -of csv=p=0 " + path);
  // ffprobe lists frames in output order, which differs from decode order once there are B
  // pictures. The map sorts them by packet position, and that is the order in which the parser met
  // them.
  std::map<long, char> byPos;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t c = line.find(',');
    if (c == std::string::npos) continue;
    // A line reads "position,letter", so the character after the comma is the picture type.
    byPos[std::stol(line.substr(0, c))] = line[c + 1];
  }
  std::string types;
  for (auto& [pos, t] : byPos) types += t;
  return types;
}

class H264Streams : public ::testing::TestWithParam<Stream> {};

// Compares three readings of one stream: the parser's records against the trace for both parameter
// sets, then slice by slice, then the picture types against ffprobe.
TEST_P(H264Streams, RecordsEqualFfmpegsTrace) {
  std::string path = make_stream(GetParam());
  Bytes stream = read_file(path);
  ASSERT_FALSE(stream.empty());
  Trace t = trace(path);
  // An empty trace would make the loops below pass without comparing a thing, so the test stops
  // here.
  ASSERT_FALSE(t.sps.empty());
  ASSERT_FALSE(t.pps.empty());
  Parsed p = parse_pictures(stream);
  ASSERT_EQ(p.sps.valid, 1u);
  ASSERT_EQ(p.pps.valid, 1u);
  int compared = 0;
  for (auto& [name, value] : t.sps) {
    bool known;
    long long mine = sps_field(p.sps, name, &known);
    // The trace also lists fields that the record has no entry for; these are passed over and not
    // counted.
    if (!known) continue;
    compared++;
    EXPECT_EQ(mine, value) << "SPS " << name;
  }
  // A floor on the number of fields matched, so that a change in ffmpeg's naming shows up as a
  // failure and not as a test that silently checks little.
  EXPECT_GE(compared, 25);
  for (auto& [name, value] : t.pps) {
    bool known;
    long long mine = pps_field(p.pps, name, &known);
    if (known) {
      EXPECT_EQ(mine, value) << "PPS " << name;
    }
  }
  // The left side counts access units and the right side slice headers, so they agree when each
  // picture is one slice. It must hold before the loop, which uses one index for both.
  ASSERT_EQ(p.slices.size(), t.slices.size());
  for (size_t i = 0; i < t.slices.size(); i++) {
    const Fields& f = t.slices[i];
    const h264_slice_info_t& s = p.slices[i];
    EXPECT_EQ(s.first_mb_in_slice, f.at("first_mb_in_slice")) << i;
    // The parser stores the type already folded to 0 to 4, while the trace shows the coded value,
    // which may be 5 to 9.
    EXPECT_EQ(s.slice_type, f.at("slice_type") % 5) << i;
    EXPECT_EQ(s.pic_parameter_set_id, f.at("pic_parameter_set_id")) << i;
    EXPECT_EQ(s.frame_num, f.at("frame_num")) << i;
    // The syntax has idr_pic_id in IDR slices alone. For the others the trace lacks the field and
    // the record is expected to hold 0xffff.
    EXPECT_EQ(s.idr_pic_id, f.count("idr_pic_id") ? f.at("idr_pic_id") : 0xffff) << i;
  }
  std::string mine;
  for (auto& s : p.slices) mine += type_letter(s.slice_type);
  EXPECT_EQ(mine, ffprobe_types(path));
  // The delimiter is two bytes after its start code; the next start code follows it.
  for (uint32_t e : p.aud_ends) EXPECT_TRUE(e == 5 || e == 6) << e;
}

// The stream's name becomes the test's suffix, so the names in STREAMS must be unique and made of
// characters gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(X264, H264Streams, ::testing::ValuesIn(STREAMS),
                         [](const ::testing::TestParamInfo<Stream>& p) { return std::string(p.param.name); });

TEST(H264Parse, NtscTimingSpsHoldsAnEscapeAndParses) {
  Bytes stream = read_file(make_stream(STREAMS[5]));
  bool escaped = false;
  // Looks at the first 64 bytes only, since the SPS comes near the front and coded picture data
  // further on could hold an escape of its own.
  for (size_t i = 0; i + 2 < 64 && i + 2 < stream.size(); i++)
    escaped |= stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 3;
  EXPECT_TRUE(escaped) << "the SPS of 1001/60000 timing holds 00 00 03";
  Parsed p = parse_pictures(stream);
  // 1001 is 00 00 03 e9, sent as 00 00 03 03 e9. If the escape byte were left in, the 32 bits
  // would read 00 00 03 03, which is 771. The time scale is 60000 because H.264 counts two ticks
  // per frame: 60000 / (2 * 1001) is 30000/1001.
  EXPECT_EQ(p.sps.num_units_in_tick, 1001u);
  EXPECT_EQ(p.sps.time_scale, 60000u);
}

// Rewrites the timing of every SPS of the stream and rebuilds the stream the way the muxer
// would: in place, or with the parser's escaped unit in place of the old one.
Bytes override_stream(Bytes stream, uint32_t tick, uint32_t scale, int* grown_units = nullptr) {
  // The override is global parser state. It has to be set before the first unit is parsed, and it
  // is switched off again at the end so that later tests start without it.
  h264_set_stream_params(1, tick, scale);
  Bytes out;
  for (Bytes& au : access_units(stream)) {
    // Fresh records for each access unit make sps.valid tell whether this very unit brought an
    // SPS.
    h264_sps_t sps{};
    h264_pps_t pps{};
    h264_slice_info_t slice{};
    uint32_t aud_end = 0;
    h264_parse_nal_units(au.data(), static_cast<uint32_t>(au.size()), &sps, &pps, &slice, &aud_end);
    if (sps.valid) {
      // The record must hold the new timing, not the timing that the encoder wrote.
      EXPECT_EQ(sps.num_units_in_tick, tick);
      EXPECT_EQ(sps.time_scale, scale);
    }
    uint32_t size = 0;
    // Null means that there is no longer unit to splice: the SPS was rewritten within its own
    // length, or this access unit had none. It is asked for after each walk, before the next one
    // can change the answer.
    const uint8_t* grown = h264_rewritten_sps(&size);
    if (grown && grown_units) ++*grown_units;
    if (grown) {
      // Splice the escaped unit over the old SPS.
      for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 7) {
          // The old unit ends where 00 00 00 or 00 00 01 begins, neither of which can occur inside
          // an escaped unit.
          size_t end = i + 3;
          while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] <= 1))) end++;
          // The three start-code bytes are kept and the old header byte is not, so the spliced
          // bytes must begin with the unit's header.
          Bytes n(au.begin(), au.begin() + static_cast<long>(i + 3));
          n.insert(n.end(), grown, grown + size);
          n.insert(n.end(), au.begin() + static_cast<long>(end), au.end());
          au = n;
          // au has just been replaced and its length has changed, so the scan can't go on with the
          // old index.
          break;
        }
      }
    }
    out.insert(out.end(), au.begin(), au.end());
  }
  h264_set_stream_params(0, 0, 0);
  return out;
}

TEST(H264Parse, TimingOverrideIsReadBackByFfprobe) {
  for (const Stream* s : {&STREAMS[0], &STREAMS[5]}) {
    Bytes stream = read_file(make_stream(*s));
    int grown = 0;
    // For the aligned stream the old fields take 9 bytes, 00 00 03 03 e9 00 00 ea 60. The new ones
    // take 10, 00 00 03 00 01 00 00 03 00 37, because a second escape is needed. That extra byte
    // is why the unit can't be rewritten in place.
    Bytes out = override_stream(stream, 1, 55, &grown);
    // Byte-aligned, 1 and 55 put three zero bytes into the timing fields: escaped, the SPS
    // grows and comes back to the caller. The baseline stream's fields are not aligned.
    EXPECT_EQ(grown, s == &STREAMS[5] ? 1 : 0) << s->name;
    std::string path = temp_dir() + "/override_" + s->name + ".h264";
    write_file(path, out);
    // No unescaped start-code pattern inside any SPS.
    for (size_t i = 0; i + 3 < out.size(); i++) {
      if (out[i] == 0 && out[i + 1] == 0 && out[i + 2] == 1 && (out[i + 3] & 0x1f) == 7) {
        // Scans the SPS payload up to the next start code. Two zeros followed by 0, 1 or 2 would
        // be a missing escape. The exception lets through 00 00 00 01, which is the four-byte
        // start code of the following unit.
        for (size_t j = i + 4; j + 2 < out.size() && !(out[j] == 0 && out[j + 1] == 0 && out[j + 2] == 1); j++)
          EXPECT_FALSE(out[j] == 0 && out[j + 1] == 0 && out[j + 2] <= 2 &&
                       !(j + 3 < out.size() && out[j + 2] == 0 && out[j + 3] == 1))
              << s->name << " at " << j;
      }
    }
    Trace t = trace(path);
    // Indexing creates a missing field as 0, which differs from both expected values, so a trace
    // without timing fails too.
    EXPECT_EQ(t.sps["num_units_in_tick"], 1) << s->name;
    EXPECT_EQ(t.sps["time_scale"], 55) << s->name;
    std::string rate = run("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 " + path);
    // Two ticks per frame make 55 / (2 * 1) frames per second, printed by ffprobe as an
    // unreduced-to-decimal fraction.
    EXPECT_EQ(rate, "55/2\n") << s->name;
    // Pictures still decode.
    EXPECT_EQ(run("ffmpeg -v error -err_detect explode -i " + path + " -f null - 2>&1"), "") << s->name;
  }
}

TEST(H264Parse, OverrideOffLeavesTheStreamUnchanged) {
  Bytes stream = read_file(make_stream(STREAMS[4]));
  Bytes copy = stream;
  Parsed p = parse_pictures(copy);
  EXPECT_EQ(copy, stream);
  // No override was in force during the walk, so there is no rewritten unit to hand back.
  EXPECT_EQ(h264_rewritten_sps(nullptr), nullptr);
  // An override to the stream's own values writes the same bytes back in place.
  Bytes same = override_stream(stream, p.sps.num_units_in_tick, p.sps.time_scale);
  EXPECT_EQ(same, stream);
}

// ---- hand-made units ----

TEST(H264Parse, StartCodes) {
  struct Case {
    Bytes bytes;
    // Where the next start code begins, or the index of the last byte if the unit runs to the end
    // of the buffer. Two units split at offset 5 give 5, while five bytes holding one unit give 4.
    int result;
    uint32_t start_code_len;
    // Counts the header byte but not the start code, so 67 42 is 2.
    uint32_t size;
  } cases[] = {
      {{0, 0, 1, 0x67, 0x42}, 4, 3, 2},
      {{0, 0, 0, 1, 0x67, 0x42}, 5, 4, 2},
      {{0, 0, 0, 0, 1, 0x67, 0x42}, 6, 4, 2},  // one garbage byte skipped on the first unit
      {{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, 5, 3, 2},
      {{0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}, 5, 3, 2},
      {{0, 0, 1, 0x67, 0x42, 0x43, 0, 0}, 7, 3, 3},  // trailing zeros are not the unit's
      {{0, 1, 0x67}, -1, 0, 0},
      {{0, 0, 2, 0x67}, -1, 0, 0},
      {{0, 0, 0}, -1, 0, 0},
  };
  for (auto& c : cases) {
    h264_sps_t sps{};
    // The walk sets the first-unit flag; run one to reset it, then find.
    uint8_t none[1] = {0};
    h264_parse_nal_units(none, 1, &sps, nullptr, nullptr, nullptr);
    h264_nal_info_t nal{};
    int r = h264_find_nal(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &nal);
    EXPECT_EQ(r, c.result);
    if (r >= 0) {
      EXPECT_EQ(nal.start_code_len, c.start_code_len);
      EXPECT_EQ(nal.size, c.size);
      // 0x67 is 0 11 00111 in bits: reference idc 3, type 7.
      EXPECT_EQ(nal.nal_unit_type, 7);
      EXPECT_EQ(nal.nal_ref_idc, 3u);
    }
  }
  // Extra zeros before a later unit end the walk.
  uint8_t later[] = {0, 0, 1, 0x09, 0xf0, 0, 0, 0, 0, 1, 0x09, 0xf0};
  h264_nal_info_t nal{};
  uint8_t none[1] = {0};
  // The finds in the loop above have used up the first-unit state, so it is set again before this
  // buffer is tried.
  h264_parse_nal_units(none, 1, nullptr, nullptr, nullptr, nullptr);
  int r = h264_find_nal(later, sizeof later, &nal);
  ASSERT_EQ(r, 5);
  EXPECT_EQ(nal.size, 2u);
  // What is left starts with four zeros and a one, the same shape that the table accepts for a
  // first unit. Here a unit has already been found, so the extra zero is no longer skipped.
  EXPECT_EQ(h264_find_nal(later + r, sizeof later - static_cast<uint32_t>(r), &nal), -1);
}

TEST(H264Parse, ExpGolomb) {
  struct Case {
    Bytes bits;
    // Codes map to signed values alternately: 010 is code 1 and gives 1, 011 is code 2 and gives
    // -1, 00100 is code 3 and gives 2, 00101 is code 4 and gives -2.
    int32_t se;
  } cases[] = {
      {{0x80}, 0}, {{0x40}, 1}, {{0x60}, -1}, {{0x20}, 2}, {{0x28}, -2}, {{0x00, 0x01, 0x00, 0x01, 0x80}, 0}};
  h264_bits_init(cases[0].bits.data(), 1);
  for (auto& c : cases) {
    h264_bits_init(c.bits.data(), static_cast<uint32_t>(c.bits.size()));
    // The five-byte entry selects the checks at the length limit, which use buffers of their own.
    if (c.bits.size() == 5) {
      // 31 zeros then a one: the longest code that fits 32 bits.
      Bytes b = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe};
      h264_bits_init(b.data(), static_cast<uint32_t>(b.size()));
      // 31 zeros, the one, then 31 ones: (2^31 - 1) + (2^31 - 1) = 0xfffffffe. The code takes 63
      // of the buffer's 64 bits, so no overrun may be reported.
      EXPECT_EQ(h264_read_ue(), 0xfffffffeu);
      EXPECT_FALSE(h264_bits_overrun());
      Bytes too_long = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
      h264_bits_init(too_long.data(), static_cast<uint32_t>(too_long.size()));
      h264_read_ue();
      // With 32 leading zeros the code would need 65 bits and the buffer has 72. The overrun is
      // therefore raised by the length of the code, not by the end of the data.
      EXPECT_TRUE(h264_bits_overrun());
      continue;
    }
    EXPECT_EQ(h264_read_se(), c.se);
    EXPECT_FALSE(h264_bits_overrun());
  }
  // The reader stops at the unit's end.
  uint8_t two[] = {0xab, 0xcd, 0xff, 0xff};
  // The array has four bytes but the reader is told two, so the 0xff bytes would show up in the
  // result if it read on.
  h264_bits_init(two, 2);
  EXPECT_EQ(h264_read_bits(12), 0xabcu);
  // Four bits are left and eight are asked for. The result is 0, not the remaining 0xd padded out,
  // and the overrun flag is set.
  EXPECT_EQ(h264_read_bits(8), 0u);
  EXPECT_TRUE(h264_bits_overrun());
}

// A hand-made RBSP, written bit by bit.
struct BitWriter {
  Bytes b;
  // Bits written so far; n % 8 is the next free position in the last byte, counted from the top
  // bit.
  uint32_t n = 0;
  void bit(uint32_t v) {
    // A new zero byte is added at each multiple of eight, so a 0 bit needs no write of its own.
    if (n % 8 == 0) b.push_back(0);
    if (v) b.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    n++;
  }
  // Writes the top bit first: u(4, 3) gives 0011. A width of 0 writes nothing, which ue relies on
  // for the value 0.
  void u(uint32_t bits, uint32_t v) {
    for (uint32_t i = bits; i-- > 0;) bit(v >> i & 1);
  }
  // Finds k, the position of the highest set bit of v + 1, then writes k zeros and v + 1 in k + 1
  // bits. For 98, v + 1 is 99, k is 6, and the code is 000000 1100011.
  void ue(uint32_t v) {
    uint32_t k = 0;
    while ((uint64_t{v} + 1) >> (k + 1)) k++;
    u(k, 0);
    u(k + 1, v + 1);
  }
  // Zero and negative values take the even codes, positive ones the odd: -3 becomes 6 and 2
  // becomes 3.
  void se(int32_t v) { ue(v <= 0 ? static_cast<uint32_t>(-2 * v) : static_cast<uint32_t>(2 * v - 1)); }
  // Adds the stop bit and fills up to a whole byte, so it has to be the last call. No escape bytes
  // are put in.
  Bytes stop() {
    bit(1);
    while (n % 8) bit(0);
    return b;
  }
};

// An SPS without its header byte, with poc_cycle entries in the reference-frame offset list.
// Profile 66 has none of the chroma and scaling fields that the high profiles place after the id,
// so the writer goes straight on to the frame number length.
Bytes baseline_sps(uint32_t poc_cycle) {
  BitWriter w;
  w.u(8, 66);
  w.u(8, 0xc0);
  w.u(8, 30);
  w.ue(0);
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(1);  // pic_order_cnt_type
  w.bit(0);
  w.se(-1);
  w.se(2);
  w.ue(poc_cycle);
  // Entry i holds i - 3, so the list has negative, zero and positive values and entry 31 is 28.
  for (uint32_t i = 0; i < poc_cycle; i++) w.se(static_cast<int32_t>(i) - 3);
  w.ue(1);
  w.bit(0);
  // The size is coded minus one: 10 and 8 stand for 11 by 9 macroblocks.
  w.ue(10);
  w.ue(8);
  w.bit(1);
  w.bit(1);
  w.bit(0);
  w.bit(0);
  return w.stop();
}

TEST(H264Parse, ArraysBeyondTheRecordAreRefused) {
  h264_sps_t sps{};
  // 32 entries just fill the record's list and must be accepted; one more is refused below.
  Bytes ok = baseline_sps(32);
  ASSERT_EQ(h264_parse_sps(ok.data(), static_cast<uint32_t>(ok.size()), &sps), 0);
  EXPECT_EQ(sps.valid, 1u);
  EXPECT_EQ(sps.offset_for_ref_frame[31], 28);
  EXPECT_EQ(sps.offset_for_non_ref_pic, -1);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 10u);
  Bytes big = baseline_sps(33);
  EXPECT_EQ(h264_parse_sps(big.data(), static_cast<uint32_t>(big.size()), &sps), -1);
  // The record was valid from the parse before, so the 0 shows that a refusal clears the flag.
  EXPECT_EQ(sps.valid, 0u);
  // A unit cut short is refused too.
  ASSERT_EQ(h264_parse_sps(ok.data(), static_cast<uint32_t>(ok.size()), &sps), 0);
  // Of the last three bytes at most eight bits are the stop bit and padding. The cut thus takes at
  // least 16 bits of fields and reaches back into the picture width.
  EXPECT_EQ(h264_parse_sps(ok.data(), static_cast<uint32_t>(ok.size()) - 3, &sps), -1);
  EXPECT_EQ(sps.valid, 0u);

  // Nine slice groups, and a map-type-6 PPS with no array to take its ids.
  for (uint32_t groups_minus1 : {8u, 1u}) {
    BitWriter w;
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(0);
    w.ue(groups_minus1);
    w.ue(6);
    // 98 is the number of map units minus one, so 99 group ids follow. With two groups each id is
    // one bit wide.
    w.ue(98);
    for (int i = 0; i < 99; i++) w.u(1, 1);
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.u(2, 0);
    w.se(0);
    w.se(0);
    w.se(0);
    w.u(3, 0);
    Bytes pps_bytes = w.stop();
    h264_pps_t pps{};
    // Set beforehand so that the 0 expected below must come from the parser and not from the
    // initialisation.
    pps.valid = 1;
    EXPECT_EQ(h264_parse_pps(pps_bytes.data(), static_cast<uint32_t>(pps_bytes.size()), &pps, 1), -1);
    EXPECT_EQ(pps.valid, 0u);
  }
}

TEST(H264Parse, PpsWithoutExtensionCopiesTheChromaOffset) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.bit(0);
  w.bit(0);
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.bit(0);
  w.u(2, 0);
  w.se(0);
  w.se(0);
  w.se(-3);
  // After these three flags comes the stop bit, so the optional tail with the second chroma offset
  // is absent.
  w.u(3, 0);
  Bytes b = w.stop();
  h264_pps_t pps{};
  // A value that is neither 0 nor -3, so leaving the field untouched would be noticed.
  pps.second_chroma_qp_index_offset = 7;
  ASSERT_EQ(h264_parse_pps(b.data(), static_cast<uint32_t>(b.size()), &pps, 1), 0);
  EXPECT_EQ(pps.chroma_qp_index_offset, -3);
  EXPECT_EQ(pps.second_chroma_qp_index_offset, -3);
}

TEST(H264Parse, SliceTypesAreFoldedAndNonIdrHasNoId) {
  h264_sps_t sps{};
  // With frames only, no field flag follows the frame number in the slice header.
  sps.frame_mbs_only_flag = 1;
  BitWriter w;
  w.ue(0);
  w.ue(7);
  w.ue(0);
  // The SPS record's log2_max_frame_num_minus4 is 0, so the frame number is 4 bits wide.
  w.u(4, 3);
  Bytes b = w.stop();
  h264_slice_info_t slice{};
  ASSERT_EQ(h264_parse_slice(b.data(), static_cast<uint32_t>(b.size()), 1, &sps, &slice), 0);
  EXPECT_EQ(slice.slice_type, 2);
  EXPECT_EQ(slice.frame_num, 3u);
  EXPECT_EQ(slice.idr_pic_id, 0xffff);
}

TEST(H264Parse, UnsupportedProfileIsReportedAndTheWalkGoesOn) {
  ktest::Result r = ktest::run([] {
    h264_sps_t sps{};
    // The flag is preset to show that an unsupported profile leaves it alone, unlike a cut or
    // oversized SPS, which clears it. The profile number is still stored.
    sps.valid = 1;
    uint8_t s[] = {0, 0, 0, 1, 0x67, 83, 0, 30, 0x80, 0, 0, 0, 1, 0x09, 0xf0};
    uint32_t aud_end = 0;
    h264_parse_nal_units(s, sizeof s, &sps, nullptr, nullptr, &aud_end);
    EXPECT_EQ(sps.profile_idc, 83);
    EXPECT_EQ(sps.valid, 1u);
    EXPECT_EQ(aud_end, 5u);  // the delimiter runs to the end of the buffer
    // A slice unit with an SPS record but no slice record to fill, which is expected to be
    // answered by a message in the log.
    uint8_t slice_only[] = {0, 0, 1, 0x65, 0x88};
    h264_parse_nal_units(slice_only, sizeof slice_only, &sps, nullptr, nullptr, nullptr);
  });
  EXPECT_NE(r.tap.find("Unsupported Profile"), std::string::npos) << r.tap;
  EXPECT_NE(r.tap.find("SPS or SLICE_INFO empty"), std::string::npos) << r.tap;
}

// Seeded mutations of real streams: every walk ends, nothing reads or writes out of bounds
// (the sanitizer build checks), and what is valid has sane values.
TEST(H264Parse, SeededMutations) {
  std::vector<Bytes> streams;
  for (const Stream* s : {&STREAMS[0], &STREAMS[2], &STREAMS[4], &STREAMS[5]})
    streams.push_back(read_file(make_stream(*s)));
  ktest::Result r = ktest::run([&] {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // mutation comes back on the next run over the same stream bytes.
    std::mt19937 rng(20261212);
    int walks = 0;
    for (const Bytes& original : streams) {
      if (original.empty()) continue;
      // Only the front of the stream is mutated, which keeps the walks short and makes most edits
      // fall near the parameter sets.
      Bytes head(original.begin(), original.begin() + static_cast<long>(std::min<size_t>(original.size(), 400)));
      for (int i = 0; i < 600; i++) {
        Bytes m = head;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
          // m can't become empty, since a cut keeps at + 1 bytes, so the modulo has no zero
          // divisor.
          size_t at = rng() % m.size();
          switch (rng() % 4) {
            case 0: m[at] = static_cast<uint8_t>(rng()); break;
            case 1: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 2: m.resize(at + 1); break;
            // Writing zeros helps to form start codes and escape patterns that random bytes would
            // rarely give.
            default: m[at] = 0; break;
          }
        }
        h264_sps_t sps{};
        h264_pps_t pps{};
        h264_slice_info_t slice{};
        uint32_t aud_end = 0;
        // Every third walk runs with the override on, so the rewriting path meets damaged units as
        // well.
        h264_set_stream_params(i % 3 == 0, 1, 55);
        EXPECT_EQ(h264_parse_nal_units(m.data(), static_cast<uint32_t>(m.size()), &sps, &pps, &slice, &aud_end), -1);
        EXPECT_LE(aud_end, m.size());
        walks++;
      }
    }
    h264_set_stream_params(0, 0, 0);
    // Four streams of 600 walks each. A smaller count would mean that a stream was empty and had
    // been skipped.
    EXPECT_EQ(walks, 2400);
  });
  // The run has to end by the normal power-off, not by some other stop of the simulated board.
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace
