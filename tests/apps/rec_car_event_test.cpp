// The car recorder's event and emergency clips in virtual time, without the middleware: the
// event timing as one table of cases (keys, the recorder's segment opened under a split
// request, the forced stop, the parking kind) judged by the pre-record muxer requests the
// recorder receives in order; the parking-mode change; the emergency job's countdown, cut
// marks and states as the editor's completions drive it, over stand-ins of the recorder, the
// media-file layer, the editor and the media information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/rec_car_event.h"
#include "ktest.h"
#include "mw/dmf.h"
#include "mw/editor.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "rec_car_rig.h"
#include "vireo/amp_rec.h"
#include "wstr.h"

using namespace rec_car_rig;

namespace {

constexpr int32_t FMT_A = 24, FMT_B = 28, STREAM_A = 10, STREAM_B = 14;

// What the recorder received, as words: "start(A|B)" a format change, "delay(ms)", "split(v)",
// "entry(A|B)", "reset" a pre-record muxer entry, "now" the immediate split.
std::vector<std::string> sent;

std::string pair(uint32_t id) { return id == FMT_A ? "A" : id == FMT_B ? "B" : "?"; }

int32_t recorder(uint32_t cmd, uintptr_t, uintptr_t arg) {
  if (cmd == 0xBA001290) sent.push_back("now");
  if (cmd == 0xBA001294) sent.push_back("reset");
  if (cmd == 0xBA001293) {
    const auto* w = reinterpret_cast<const uint32_t*>(arg);
    // The mux manager's operations the framework's requests 3 to 6 arrive as.
    switch (w[0]) {
      case 2: sent.push_back("start(" + pair(w[2]) + ")"); break;
      case 3: sent.push_back("delay(" + std::to_string(w[2]) + ")"); break;
      case 4: sent.push_back("split(" + std::to_string(w[2]) + ")"); break;
      case 5: sent.push_back("entry(" + pair(w[2]) + ")"); break;
      default: sent.push_back("?"); break;
    }
  }
  return 0;
}
int32_t quiet(uint32_t, uintptr_t, uintptr_t) { return 0; }

APP_DESC& event_up(uint8_t kind) {
  APP_DESC& a = up();
  sent.clear();
  amp_rec_entries.recorder = recorder;
  amp_rec_entries.format = quiet;
  mw_impl_ids[MW_ROW_FORMAT_MP4] = FMT_A;
  mw_impl_ids[MW_ROW_FORMAT_PREC] = FMT_B;
  mw_impl_ids[MW_ROW_STREAM_FILE] = STREAM_A;
  mw_impl_ids[MW_ROW_STREAM_BUFFILE] = STREAM_B;
  amp_mux_state.premux_type = 1;
  app_set_event_mode(-1);
  sys_status.emergency_type = kind;
  recording(a);
  rec_car_state.rec_seconds = 0;
  return a;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// One second of recording, then the messages of that second.
struct Step {
  int at;        // recorded seconds
  uint32_t msg;  // 0: only the tick
};
constexpr uint32_t KEY = 0xFFFE000E, OPENED_SPLIT = 0x40060017, STOP = 0xFFFEFF0D;

struct Case {
  const char* name;
  uint8_t kind;  // 2 overlapped, 3 non-overlapped
  uint8_t parking;
  int32_t end_mark;  // when the previous event began to end
  std::vector<Step> steps;
  int until;  // seconds played
  const char* requests;
  uint8_t state;
  int32_t mode;  // the event clip mark left
};

class EventTiming : public testing::TestWithParam<Case> {};

TEST_P(EventTiming, RequestsInOrder) {
  const Case& c = GetParam();
  ktest::run([&c] {
    APP_DESC& a = event_up(c.kind);
    rec_car_event.parking = c.parking;
    rec_car_event.end_mark = c.end_mark;
    size_t next = 0;
    for (int s = 1; s <= c.until; ++s) {
      rec_car_tick_1s(1);
      EXPECT_EQ(rec_car_state.rec_seconds, s);
      for (; next < c.steps.size() && c.steps[next].at == s; ++next)
        a.on_message(c.steps[next].msg, 0, 0);
    }
    EXPECT_EQ(joined(sent), c.requests);
    EXPECT_EQ(rec_car_event.state, c.state);
    EXPECT_EQ(app_get_event_mode(), c.mode);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Clips, EventTiming,
    testing::Values(
        // The overlapped clip: both pairs switched at the key; the second segment opened under
        // the request fixes the next length (gap 10 or more: 30 s); 20 s after the key it ends.
        Case{"Overlapped", 2, 0, 0, {{10, KEY}, {12, OPENED_SPLIT}, {14, OPENED_SPLIT}}, 30,
             "start(B) start(A) split(30000) entry(A)", EV_ENDING, 1},
        Case{"OverlappedEndsAtTheNextSegment", 2, 0, 0, {{10, KEY}, {35, OPENED_SPLIT}}, 36,
             "start(B) start(A)", EV_IDLE, 1},
        // Non-overlapped with a gap of 5 s after the last event: the running file becomes the
        // clip (mark 2), split at 25 s, no delay.
        Case{"NonOverlappedGap5", 3, 0, 35, {{40, KEY}}, 41, "split(25000) entry(A) delay(0)",
             EV_CLOSE, 2},
        Case{"NonOverlappedGap9", 3, 0, 31, {{40, KEY}}, 41, "split(29000) entry(A) delay(0)",
             EV_CLOSE, 2},
        // A gap above 9: the next file is the clip, from the pre-record muxer.
        Case{"NonOverlappedGap10", 3, 0, 30, {{40, KEY}}, 41, "start(B)", EV_STARTED, 1},
        Case{"NonOverlappedSegmentThenEnd", 3, 0, 0,
             {{15, KEY}, {17, OPENED_SPLIT}, {40, OPENED_SPLIT}}, 40,
             "start(B) split(30000) entry(A) delay(0) delay(10000)", EV_IDLE, 1},
        // Parking: the pre-record muxer's parking kind, cut at the next segment.
        Case{"Parking", 3, 1, 0, {{10, KEY}, {12, OPENED_SPLIT}}, 12,
             "start(B) split(30000) entry(B)", EV_PARKING_CUT, -1},
        Case{"ParkingCloseToTheLast", 2, 1, 4, {{10, KEY}, {12, OPENED_SPLIT}}, 12,
             "start(B) split(26000) entry(B)", EV_PARKING_CUT, -1},
        // A key while the clip ends is remembered and starts the next clip at the next segment.
        Case{"SecondKeyWhileEnding", 3, 0, 0, {{10, KEY}, {32, KEY}, {35, OPENED_SPLIT}}, 35,
             "start(B) split(25000) entry(A) delay(0)", EV_STARTED, 1},
        Case{"SecondKeyWhileEndingOverlapped", 2, 0, 0,
             {{10, KEY}, {32, KEY}, {35, OPENED_SPLIT}}, 35,
             "start(B) start(A) split(25000) entry(A)", EV_STARTED, 1},
        // A key while the clip runs changes nothing.
        Case{"KeyWhileRunning", 3, 0, 0, {{10, KEY}, {12, KEY}}, 12, "start(B)", EV_STARTED, 1},
        // The forced stop: an immediate split of the kind, the clip ending.
        Case{"ForcedStopNonOverlapped", 3, 0, 0, {{10, KEY}, {12, STOP}}, 12, "start(B) split(0)",
             EV_ENDING, 1},
        Case{"ForcedStopOverlapped", 2, 0, 0, {{10, KEY}, {12, STOP}}, 12,
             "start(B) start(A) split(0)", EV_ENDING, 1},
        Case{"ForcedStopWithoutAClip", 3, 0, 0, {{12, STOP}}, 12, "", EV_IDLE, -1}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The key needs a running recording: without one it locks (the split now) and starts no clip.
TEST(EventClip, NeedsARecording) {
  ktest::run([] {
    APP_DESC& a = event_up(3);
    app_rec_status.rec_state = REC_STATE_LIVE;
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(rec_car_event.state, EV_IDLE);
    EXPECT_EQ(joined(sent), "now");
  });
}

// The parking key asks for the change and stops the recording; live view's return (the
// recorder's end of the recording) toggles the parking flag and resets the pre-record muxer.
TEST(EventClip, ParkingChangeAppliedWhenTheRecordingEnds) {
  ktest::run([] {
    APP_DESC& a = event_up(3);
    posted(0);
    a.on_message(0xFFFE0026, 0, 0);
    EXPECT_TRUE(a.app_flags & CAR_PARKING_CHANGE);
    EXPECT_EQ(posted(REC_KEY), 1) << "the recording stops";
    EXPECT_EQ(rec_car_event.parking, 0) << "not before live view";
    a.on_message(0x40030003, 0, 0);
    EXPECT_EQ(rec_car_event.parking, 1);
    EXPECT_FALSE(a.app_flags & CAR_PARKING_CHANGE);
    EXPECT_EQ(joined(sent), "reset reset entry(B)");
    // With a clip running the change waits for its 20 s and then stops the recording.
    sent.clear();
    rec_car_state.rec_seconds = 0;
    a.on_message(KEY, 0, 0);
    a.on_message(0xFFFE0026, 0, 0);
    EXPECT_EQ(posted(REC_KEY), 0);
    for (int s = 0; s < 20; ++s) rec_car_tick_1s(1);
    EXPECT_EQ(posted(REC_KEY), 1);
    EXPECT_EQ(rec_car_event.state, EV_PARKING) << "the clip is not ended by the tick";
  });
}

// ---- the emergency clip over stand-ins ----

struct Emg {
  std::vector<std::string> edits;
  uint32_t duration_ms = 75000;
  int last = 3;  // the newest movie's number
} em;

std::string name8(const char16_t* s) {
  char b[256];
  wstrtostr(s, b);
  return b;
}

int32_t editor(uint32_t cmd, uintptr_t, uintptr_t a2) {
  switch (cmd) {
    case EDT_CLEAN_LIST: em.edits.push_back("clean"); break;
    case EDT_ADD_LIST:
      em.edits.push_back("add " + name8(reinterpret_cast<const edt_add_t*>(a2)->name));
      break;
    case EDT_SET_MARK_A: em.edits.push_back("a=" + std::to_string(a2)); break;
    case EDT_SET_MARK_B: em.edits.push_back("b=" + std::to_string(a2)); break;
    case EDT_CROP: em.edits.push_back("cut"); break;
    case EDT_MERGE: em.edits.push_back("join"); break;
    default: break;
  }
  return 0;
}

// Movies M1..M<last>.
bool movie_back(int back, char16_t* out) {
  const int n = em.last - back;
  if (n < 1) return false;
  const std::u16string name = u"D:\\DCIM\\100MEDIA\\M" + std::u16string(1, char16_t(u'0' + n)) + u".MP4";
  wstrcpy(out, name.c_str());
  return true;
}

int32_t format(uint32_t cmd, uintptr_t a1, uintptr_t) {
  if (cmd == FMT_MEDIA_INFO2) reinterpret_cast<const fmt_media_info_req_t*>(a1)->info[4] = em.duration_ms;
  return 0;
}

bool folder_is_file = false;
bool folder(const char16_t*) { return !folder_is_file; }

APP_DESC& emergency_up() {
  APP_DESC& a = event_up(1);
  em = Emg{};
  folder_is_file = false;
  rec_car_event_fs.folder = folder;
  amp_rec_entries.editor = editor;
  rec_car_event_fs.movie_back = movie_back;
  amp_rec_entries.format = format;
  return a;
}

void seconds(int n) {
  for (int i = 0; i < n; ++i) rec_car_tick_1s(1);
}

std::string edits() { return joined(em.edits); }

}  // namespace

// Key 30 s into the first segment: the split now, a 90 s countdown; the pre-event file (the
// movie before the newest) cut from its start to 100 ms before its end; once the countdown's
// split closed the post-event file, the two joined and the copy to start.
TEST(EmergencyClip, KeyInTheFirstSegment) {
  ktest::run([] {
    APP_DESC& a = emergency_up();
    seconds(30);
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "now");
    EXPECT_EQ(rec_car_event.emg.countdown, 90);
    EXPECT_EQ(rec_car_event.emg.merge, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_WAIT_PRE);
    EXPECT_EQ(rec_car_event_running(), 2);
    // The recorder opens the next segment: the pre-event file is known and cut.
    a.on_message(0x40060013, 0, 0);
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(name8(rec_car_event.emg.file_a), "D:\\DCIM\\100MEDIA\\M2.MP4");
    EXPECT_EQ(edits(), "clean add D:\\DCIM\\100MEDIA\\M2.MP4 a=0 b=74900 cut");
    EXPECT_EQ(rec_car_event.emg.job, EMG_CUT);
    a.on_message(0x40090000, 0, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_WAIT_POST);
    sent.clear();
    seconds(89);
    EXPECT_EQ(joined(sent), "");
    seconds(1);
    EXPECT_EQ(joined(sent), "now") << "the countdown's split closes the post-event file";
    em.edits.clear();
    em.last = 4;
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(name8(rec_car_event.emg.file_c), "D:\\DCIM\\100MEDIA\\M3.MP4");
    EXPECT_EQ(edits(),
              "clean add D:\\DCIM\\100MEDIA\\M2.MP4 add D:\\DCIM\\100MEDIA\\M3.MP4 join");
    EXPECT_EQ(rec_car_event.emg.job, EMG_JOINED);
    // A second key meanwhile is refused.
    sent.clear();
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "");
  });
}

// Key 75 s into a segment: the cut starts 60 s before the pre-event file's end; countdown 60 s.
TEST(EmergencyClip, KeyLateInASegmentCutsTheLastMinute) {
  ktest::run([] {
    APP_DESC& a = emergency_up();
    seconds(75);
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(rec_car_event.emg.countdown, 60);
    EXPECT_EQ(rec_car_event.emg.offset, 60);
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(edits(), "clean add D:\\DCIM\\100MEDIA\\M2.MP4 a=15000 b=74900 cut");
    // The post-event file known before the cut ended: the join follows the cut at once.
    em.edits.clear();
    em.last = 4;
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(edits(), "") << "the cut still runs";
    a.on_message(0x40090005, 0, 0);
    EXPECT_EQ(edits(),
              "clean add D:\\DCIM\\100MEDIA\\M2.MP4 add D:\\DCIM\\100MEDIA\\M3.MP4 join");
    EXPECT_EQ(rec_car_event.emg.job, EMG_JOINED);
  });
}

// With the segment mark running (the seconds kept across segments) the pre-event part spans the
// segment before too: both cut and joined first.
TEST(EmergencyClip, KeyEarlyInALaterSegmentMergesThePreviousOne) {
  ktest::run([] {
    APP_DESC& a = emergency_up();
    seconds(100);
    rec_car_event.emg.segment_mark = 80;
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(rec_car_event.emg.merge, 1);
    EXPECT_EQ(rec_car_event.emg.offset, 20);
    EXPECT_EQ(rec_car_event.emg.countdown, 60);
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(name8(rec_car_event.emg.file_a), "D:\\DCIM\\100MEDIA\\M1.MP4");
    EXPECT_EQ(name8(rec_car_event.emg.file_b), "D:\\DCIM\\100MEDIA\\M2.MP4");
    EXPECT_EQ(edits(), "clean add D:\\DCIM\\100MEDIA\\M1.MP4 a=35000 b=74900 cut");
    EXPECT_EQ(rec_car_event.emg.job, EMG_CUT_MERGE);
    em.edits.clear();
    a.on_message(0x40090000, 0, 0);
    EXPECT_EQ(edits(),
              "clean add D:\\DCIM\\100MEDIA\\M1.MP4 add D:\\DCIM\\100MEDIA\\M2.MP4 join");
    EXPECT_EQ(rec_car_event.emg.job, EMG_JOIN_PRE);
    a.on_message(0x40090000, 0, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_WAIT_POST);
  });
}

// The editor instance of the clip: the ISO editor for the recorder's MP4, the AVI editor with an
// AVI boot choice, the chapters' ones for container 4, the AVCHD file system's otherwise.
TEST(EmergencyClip, EditorInstanceByContainer) {
  ktest::run([] {
    up();
    user_pref.set8(PREF_FS_TYPE, 0);
    EXPECT_EQ(rec_car_emergency_editor_type(3), 0u);
    EXPECT_EQ(rec_car_emergency_editor_type(4), 2u);
    user_pref.set8(PREF_FS_TYPE, 1);
    EXPECT_EQ(rec_car_emergency_editor_type(3), 1u);
    EXPECT_EQ(rec_car_emergency_editor_type(4), 3u);
  });
}

// "EMERGENCY" or "EVENT" taken by a file: the key is refused with its message, no split is
// asked for and the recording goes on; the clip kinds refuse from the record start on.
TEST(EmergencyClip, FolderThatIsAFileRefusesTheClip) {
  ktest::run([] {
    APP_DESC& a = emergency_up();
    folder_is_file = true;
    seconds(30);
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "");
    EXPECT_EQ(rec_car_event.emg.job, EMG_IDLE);
    EXPECT_EQ(app_rec_status.rec_state, REC_STATE_RECORD);
    sys_status.emergency_type = 3;
    rec_car_event_record_start();
    EXPECT_EQ(rec_car_event.refused, 1);
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "");
    EXPECT_EQ(rec_car_event.state, EV_IDLE);
    EXPECT_EQ(app_rec_status.rec_state, REC_STATE_RECORD);
    folder_is_file = false;
    rec_car_event_record_start();
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "start(B)");
  });
}

// The editor failing a cut or a join clears the job (its files as they are): the next key is
// taken again instead of being refused for ever.
TEST(EmergencyClip, EditorFailureClearsTheJob) {
  ktest::run([] {
    APP_DESC& a = emergency_up();
    seconds(30);
    a.on_message(KEY, 0, 0);
    a.on_message(0x40060014, 0, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_CUT);
    a.on_message(0x40090001, 0, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_IDLE);
    EXPECT_EQ(rec_car_event_running(), 0);
    sent.clear();
    a.on_message(KEY, 0, 0);
    EXPECT_EQ(joined(sent), "now");
    EXPECT_EQ(rec_car_event.emg.job, EMG_WAIT_PRE);
    // While it waits for its files nothing failed: a stray failure changes nothing.
    a.on_message(0x40090001, 0, 0);
    EXPECT_EQ(rec_car_event.emg.job, EMG_WAIT_PRE);
  });
}
