// The card slots of the application: which medium is active (by a fixed priority), the checks
// of an inserted card (format, write test, firmware and calibration files, cluster size), the
// removal, and the record pre-check.
#pragma once
#include <cstdint>

// The slots served (drive indexes), highest priority first, and two that are never chosen.
inline constexpr int APP_CARD_SLOTS = 12;
inline constexpr int APP_CARD_PRIORITY[] = {3, 8, 4, 11, 2, 0};

// Presence byte bits and status byte values.
inline constexpr uint8_t CARD_PRESENT = 0x1;
inline constexpr uint8_t CARD_REINSERT = 0x2;
inline constexpr uint8_t CARD_STATUS_DEFERRED = 1;
inline constexpr uint8_t CARD_STATUS_REINSERTING = 2;
inline constexpr uint8_t CARD_STATUS_TESTED = 0x4;

// Pending follow-up messages, posted in bit order.
inline constexpr uint32_t CARD_PEND_STATE = 0x1;     // 0xF0020003
inline constexpr uint32_t CARD_PEND_FIRMWARE = 0x2;  // 0x40050003
inline constexpr uint32_t CARD_PEND_ADVICE = 0x4;    // format advice: shown, never posted

// `format_advice`: the active card's clusters are not the size the firmware's own format gives
// it; the recorder tells the user once.
inline constexpr uint8_t CARD_ADVICE_PENDING = 1;
inline constexpr uint8_t CARD_ADVICE_TOLD = 2;

// `card_format` values besides the partition types.
inline constexpr uint8_t CARD_FMT_INVALID_CARD = 0xFE;
inline constexpr uint8_t CARD_FMT_INVALID_FORMAT = 0xFD;

// The active medium's format (`card_format`) and, with it, the `card_state` that the screens'
// card-state message reads: 1 usable, 0 not formatted, -2 invalid card, -3 invalid format.
void app_card_set_format(uint8_t format);
// 0, or -1 for a slot not served; presence, status and 1-based id (0 when not present).
int app_card_get_slot_flags(int slot, uint8_t* presence, uint8_t* status, int* id);
// The rank (0 to 6) of the highest-priority present slot; its id (0 none).
int app_card_get_active_slot(int* id);
// A card pulled while an application was busy with it: the line, then the remaining slot is
// inserted again, or the card-state message shown when none is left.
void app_card_removed_while_busy();
char app_card_get_act_drive();
int app_card_check_nand_storage();
int app_card_check_fw_file(char letter);
int app_card_check_cal_file(char letter);
int app_card_write_test(char letter);
int app_card_insert(int slot);
int app_card_remove(int slot);
int app_card_post_pending_msgs();
int app_card_recheck_slot(int slot);
// Formats the active medium in the background: 0 when the job was posted (its end comes to the
// application as 0x40060000 or 0x40060001), -1 while an application is busy with the medium or
// without one.
int app_card_format_job();
int app_card_check_status();
// Re-reads the slots (a medium already there is announced again) and has the card manager's
// insert and remove events posted to the application as card messages.
void app_card_slots_watch();
int app_check_record_ready(int prerecord);
uint32_t app_card_pending();
// Forgets every slot (start-up and tests).
void app_card_reset();
// The calibration script of the image pipeline: 0 when it ran; -1 until the pipeline has one.
extern int (*app_card_run_cal_script)(const char* path);
