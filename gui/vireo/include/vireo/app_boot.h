// The application's configuration before its first application starts: the boot options of the
// command line, the mode table, the plug and clock states, and the media-file configuration once
// the DSP is up.
#pragma once
#include <array>
#include <cstdint>

// The mode table: words 0 to 12 input modes, 13 to 18 output modes, 19 to 23 fixed.
inline constexpr int APP_MODE_WORDS = 24;
extern std::array<int32_t, APP_MODE_WORDS> app_mode_table;
inline constexpr int MODE_DEFAULT_INPUT = 2;
inline constexpr int MODE_DEFAULT_OUTPUT = 18;

// Emergency (event) recording kinds.
enum : uint8_t {
  EMERGENCY_LOCK_FILE = 0,
  EMERGENCY_EDITOR = 1,
  EMERGENCY_PREC_OVERLAPPED = 2,
  EMERGENCY_PREC_NON_OVERLAPPED = 3,
};

// DCF naming sets (4: the car recorder's date-named files).
inline constexpr int DCF_SET_CARDV = 4;
// Audio of AVCHD recordings.
enum : uint8_t { AVCHD_AUDIO_AAC = 0, AVCHD_AUDIO_AC3 = 1, AVCHD_AUDIO_LPCM = 2 };

// What the configuration has chosen for the modules that act on it.
struct app_boot_choice {
  int dcf_set;             // 1 to 3, DCF_SET_CARDV; 0 with AVCHD
  uint8_t avchd_audio;     // with AVCHD
  uint8_t tmp_rec_format;  // 0 lock file, 1 overlapped, 2 non-overlapped pre-recording
  uint8_t event_hook;      // the event-file hook is installed
  uint8_t adv_thumb;       // the advanced browser browses
};
extern app_boot_choice app_boot;

// The board's plug states (jack 1 AV, 3 second output, 4 HDMI, 5 video input, 6 power source:
// 1 external, 2 battery) and the subsystems the configuration hands its choices to: each answers
// with its defaults until its owner fills it.
struct app_boot_hooks_t {
  int (*jack)(int jack);
  int (*install_dcf_set)(int set);         // the naming set's folders and prefixes
  int32_t (*dmf_cur_id)(uint32_t vrtype);  // the current object id of a class; -1 unknown
  int (*vin_signal)(uint8_t* mode, uint8_t* submode);  // 0 with a decoder signal
};
extern app_boot_hooks_t app_boot_hooks;

int app_boot_config();
// Steps 2 to 14 of the boot configuration (after the preferences are loaded).
int app_boot_config_steps();
// The boot-option words (project, file system, emergency type, GOP, menu, mode, audio power,
// folder) and the panel option.
void app_boot_options();
void app_mode_table_fill(uint8_t video_system, uint8_t tv_type);
int app_dcf_type_config();
int app_dmf_numbering_config();
// When the clock's year is outside 2008 to 2037: 1 January 2014, 00:00 (seconds kept); 1 when
// it was reset.
int app_clock_check();
int app_power_source_init();
int app_vin_init();
int app_output_init();
