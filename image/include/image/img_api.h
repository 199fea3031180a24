// The image API: the qova_img_ entries between the sensor image command words and the "Image
// Manager" task. A message entry takes a block of its record's size from the manager's pool
// without waiting (-1 when none is free, nothing sent), copies the record in and queues the
// three-word message, waiting for room; the manager releases the block after its handler ran.
#pragma once
#include <cstdint>

// The manager's queue and pool, given once its task runs.
void qova_img_set_queue_ids(int16_t queue, int16_t pool);

// The message convention: a value message, a record message, and a small value first with a
// record second; 0 when queued.
int qova_img_msg(uint32_t code, uint32_t value = 0, uint32_t second = 0);
int qova_img_msg_rec(uint32_t code, const void* rec, uint32_t size);
int qova_img_msg_mode_rec(uint32_t code, uint32_t mode, const void* rec, uint32_t size);
int qova_img_msg_recs(uint32_t code, const void* rec1, uint32_t size1, const void* rec2,
                      uint32_t size2);

// Message entries, by the handler each reaches.
int qova_img_sensor_hook(uint32_t on);
int qova_img_set_black_level(const void* rec8);
int qova_img_bad_correction(uint8_t mode, const void* rec9);
int qova_img_set_vignette(uint8_t mode, const void* rec24);
int qova_img_set_sharpness(uint8_t v);
int qova_img_set_rgb2rgb(uint8_t mode, const void* rec18);
int qova_img_set_gamma(uint8_t mode, const void* curve);
int qova_img_set_color_table(uint8_t mode, const void* rec24);
int qova_img_set_color_adjust(const void* rec8);
int qova_img_set_brightness(int16_t v);
int qova_img_set_contrast(uint16_t v);
int qova_img_set_saturation(uint16_t v);
int qova_img_set_hue(int16_t v);
int qova_img_set_digital_effect(uint8_t v);
int qova_img_set_raw_encode_opts(const void* rec20);
int qova_img_set_luma_sharpness(const void* rec11);
int qova_img_set_cfa_noise_filter(const void* rec10);
int qova_img_set_dgain_sat_level(uint16_t v);
int qova_img_set_chroma_median_filter(uint8_t v);
int qova_img_set_luma_dir_filter(uint8_t v);
int qova_img_set_mode_request(uint8_t mode, uint16_t arg);
int qova_img_enable_aaa_stat(uint8_t on);
int qova_img_set_spare_flag(uint8_t v);
int qova_img_set_aaa_ctrl(const void* rec8);
int qova_img_set_aeawb_tile(uint8_t mode, const void* rec20);
int qova_img_store_af_tile(uint8_t mode, const void* rec20);
int qova_img_set_ae_tables(const void* rec);
int qova_img_set_ae_param(const void* rec24);
// The AE information of a mode (14 bytes) has no message of its own: refused, nothing posted.
int qova_img_set_ae_info(uint8_t mode, const void* rec14);
int qova_img_set_ae_meter_table(const void* rec210);
int qova_img_set_ev_bias(int16_t v);
int qova_img_set_awb_params(const void* rec);
int qova_img_set_awb_mode(uint8_t v);
int qova_img_set_wb_gain(uint8_t mode, const void* rec6);
int qova_img_set_wb_shift(int32_t v);
int qova_img_set_af_cap(const void* rec14);
int qova_img_set_af_area(const void* rec98);
int qova_img_lens_init(const void* rec12);
int qova_img_lens_park();
int qova_img_lens_zoom_move(const void* rec8);
int qova_img_lens_zoom_stop();
int qova_img_lens_focus_move(const void* rec8);
int qova_img_lens_focus_stop();
int qova_img_set_iris(uint32_t v);
int qova_img_set_agc_index(uint16_t v);
int qova_img_set_exposure_option(uint32_t v);
int qova_img_set_video_source(uint8_t source);
int qova_img_stop_ae(uint32_t v);
int qova_img_set_shutter(uint16_t v);
int qova_img_set_slowshutter(uint8_t a, uint8_t b);
int qova_img_set_resampler_bandwidth(const void* rec2);
int qova_img_set_cfa_leakage_filter(const void* rec9);
int qova_img_set_aaa_stat_setup(const void* rec80);
int qova_img_clock_hook_on();
int qova_img_clock_hook_off();
int qova_img_set_aeb(const void* rec6);
int qova_img_lens_op(uint32_t code, uint8_t v);
int qova_img_load_vignette_cal(const void* rec24, const void* rec17);
int qova_img_ctl_request(const void* rec764);
int qova_img_ctl_requests(const void* rec764a, const void* rec764b);

// The digital zoom with its guards (slow-shutter change, capture modes, frames since the last
// mode switch), and its stop, which waits for a running move.
int qova_img_dzoom_start(const void* rec8);
int qova_img_dzoom_stop();

// Raw, YUV and image-DSP memory dumps into new media files on the card; 0, or -1 when no frame or
// no file could be had.
int qova_img_dump_video_raw();
int qova_img_dump_still_raw();
// One raw frame of the video (mode 1) or still (mode 0) read-out to a new media file.
int qova_img_raw_dump(uint8_t mode);

// The parameter file of the record (its 8-bit name at IMG_PARAM_FILE_NAME_AT) read into the parameter
// buffer and applied through the sensor image command words; the file status result.
inline constexpr uint32_t IMG_PARAM_FILE_NAME_AT = 0x65E, IMG_PARAM_FILE_NAME_SIZE = 64;
int qova_img_load_param_file(const void* rec);

// Hands the USB tuning class the pipeline's services (the sensor image object's registration
// does); 0.
int img_usb_tuning_install();
