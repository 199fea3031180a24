// The video and audio class (row 7 of the class table): a USB Video Class 1.0 camera, a USB Audio
// Class 1.0 microphone or the maker's bulk camera, chosen before the class starts. The class
// answers the host's class requests through a control task and six entity tasks, keeps every
// control value in one state record, sends the PC-camera stream's frames and audio, and tells the
// web-camera application what the host asked with HMI messages 0xF1000000 + code.
#pragma once
#include <cstdint>

// ---- personalities and the class's life ----
void uavc_select_proprietary();
void uavc_select_uvc();
void uavc_select_uac();
int32_t uavc_class_init();
int32_t uavc_class_fini();
int32_t uavc_task_start();
int32_t uavc_task_terminate();
void uavc_class_request_cb(uintptr_t setup);
void uavc_set_interface_cb(uintptr_t setup);
// 1 in the UVC or UAC personality respectively.
uint8_t uavc_uvc_mode();
uint8_t uavc_uac_mode();

// ---- transfers ----
// One buffer on a data pipe; `tmo_ms` 0 means 200 ms. 0, or -1 (timed out or failed).
int32_t uavc_tx(uint32_t pipe, const void* buf, uint32_t len, uint32_t* sent, uint32_t tmo_ms);
int32_t uavc_tx_audio(const void* buf, uint32_t len);
void uavc_abort_pipes();
// A control answer on EP0 (no buffer: an empty one); a length of 0 is the zero-length status.
int32_t uavc_ctrl_send(const void* buf, uint32_t len, uint32_t* sent);
void uavc_flush_fifo_guard();
uint32_t uavc_tx_timeouts();

// ---- the control state ----
void uavc_state_reset();
void uavc_read_fw_versions();
uint32_t uavc_get_fw_version(uint32_t index);

// Device status bits.
inline constexpr uint32_t UAVC_ENCODING = 0x04, UAVC_DSP_OUT = 0x08;
// The application's messages.
inline constexpr uint32_t UAVC_MSG = 0xF1000000;

uint32_t uavc_get_frame_rate();
void uavc_set_frame_rate(uint32_t v);
int32_t uavc_get_xu9();  // frame_rate
uint8_t uavc_get_xu8();  // enc_format
void uavc_set_xu8(uint8_t v);
uint8_t uavc_get_xu54();  // stream_mode
void uavc_set_xu54(uint8_t v);
uint8_t uavc_get_enc_size();
void uavc_set_enc_size(uint8_t v);
uint8_t uavc_get_h264_size();
void uavc_set_h264_size(uint8_t v);
uint8_t uavc_get_enc_variant();
void uavc_set_enc_variant(uint8_t v);
uint32_t uavc_get_mjpeg_quality();
void uavc_set_mjpeg_quality(uint32_t v);
uint8_t uavc_get_ain_volume();
void uavc_set_ain_volume(uint8_t v);
uint8_t uavc_get_audio_out_volume();
void uavc_set_audio_out_volume(uint32_t v);
int32_t uavc_get_wb_shift();
void uavc_set_wb_shift(int32_t v);
uint32_t uavc_get_agc();
void uavc_set_agc(uint32_t v);
int32_t uavc_get_brightness();
void uavc_set_brightness(int32_t v);
int32_t uavc_get_contrast();
void uavc_set_contrast(int32_t v);
int32_t uavc_get_hue();
void uavc_set_hue(int32_t v);
int32_t uavc_get_saturation();
void uavc_set_saturation(int32_t v);
int32_t uavc_get_sharpness();
void uavc_set_sharpness(int32_t v);
uint8_t uavc_get_video_system();
void uavc_set_video_system(uint8_t v);
uint32_t uavc_get_img_param();
uint32_t uavc_get_booted_pri();
uint32_t uavc_get_dev_status();
void uavc_set_dev_status(uint32_t bits);
void uavc_clr_dev_status(uint32_t bits);
int32_t uavc_test_dev_status(uint32_t bits);
// Argument 0 turns the stream off, any other value on.
void uavc_set_video_on(uint32_t on);
void uavc_set_video2_on(uint32_t on);
void uavc_set_audio_on(uint32_t on);
void uavc_set_audio2_on(uint32_t on);
void uavc_set_stream3_on(uint32_t on);
void uavc_set_stream4_on(uint32_t on);
int32_t uavc_video_is_on();
int32_t uavc_audio_is_on();
int32_t uavc_stream4_is_on();
uint32_t uavc_get_video_off();
uint32_t uavc_get_audio_off();
// The request error code of the last control request (0 none, 6 invalid value...).
uint8_t uavc_get_request_error();

// ---- the feature unit of the microphone ----
uint8_t uac_get_mute();
int16_t uac_get_volume_db256();
