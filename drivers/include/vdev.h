// The video device registries. Every user reaches a video device through its class's dispatch
// calls; the board's drivers register descriptors (a name and a table of operations) at start-up.
// Registration copies the descriptor by value, so a driver may build it on its stack. An empty
// slot (all zeros) or a null operation answers the dispatch's failure value.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t VDEV_NAME_LEN = 80;
inline constexpr unsigned VDEV_CHANNELS = 2;
inline constexpr unsigned HDMI_LISTENERS = 4;
inline constexpr uint32_t HDMI_STATE_SIZE = 20;

// The YUV (analog video) decoder: one slot.
struct yuvdec_dev {
  char name[VDEV_NAME_LEN];
  int (*init_dev)();
  int (*set_format)(uint32_t a, uint32_t b);
  int (*get_info)(void* out);
  int (*detect_std)(uint8_t* out);
  int (*op4)();
  int (*get_lock)();
};

// The LCD panel of a video output channel.
struct lcd_dev {
  char name[VDEV_NAME_LEN];
  uint32_t channel;
  uint32_t reserved;
  int (*config)(lcd_dev* d, uint32_t mode, uint32_t flag);
  int (*set_brightness)(lcd_dev* d, uint32_t v);
  int (*set_contrast)(lcd_dev* d, uint32_t v);
  int (*set_color_balance)(lcd_dev* d, uint32_t v);
  int (*off)(lcd_dev* d);
  int (*set_flip)(lcd_dev* d, uint32_t on);
  int (*op6)(lcd_dev* d, uint32_t v);
  int (*set_mode_flag)(lcd_dev* d, uint32_t flag);
  int (*op8)(lcd_dev* d, uint32_t* w);
  int (*op9)(lcd_dev* d, uint32_t* w);
};

// The TV encoder of a video output channel.
struct tve_dev {
  char name[VDEV_NAME_LEN];
  uint32_t channel;
  uint32_t reserved;
  int (*config)(tve_dev* d, uint32_t mode, uint32_t flag, uint32_t extra);
  int (*off)(tve_dev* d);
  int (*set_output_bit)(tve_dev* d, uint32_t on);
  int (*set_mode_flag)(tve_dev* d, uint32_t flag);
  int (*ntsc_setup)(tve_dev* d, uint32_t a, uint32_t b);
  int (*pal_setup)(tve_dev* d, uint32_t a, uint32_t b);
};

// An external video output device: a class with no device in it on this board.
struct extvout_dev {
  char name[VDEV_NAME_LEN];
  uint32_t channel;
  int (*op[11])(extvout_dev* d, uint32_t a, uint32_t b, uint32_t c);
};

// The HDMI transmitter of a video output channel.
struct hdmi_dev;
using hdmi_listener = void (*)(uint32_t event);
// The records two of the unprovided operations take.
struct hdmi_rec_p { uint32_t word; uint16_t value; void* ptr; };
struct hdmi_rec_w { uint32_t word; uint16_t value; uint32_t word2; };
struct hdmi_dev {
  char name[VDEV_NAME_LEN];
  uint32_t channel;
  int (*init)(hdmi_dev* d, uint32_t a, uint32_t b, uint32_t c, uint32_t e);
  int (*config_video)(hdmi_dev* d, uint32_t mode, uint32_t flag);
  int (*set_audio)(hdmi_dev* d, uint32_t ch_alloc, uint32_t rate);
  int (*shutdown)(hdmi_dev* d);
  int (*test_pattern)(hdmi_dev* d, uint32_t pattern);
  int (*set_mode_flag)(hdmi_dev* d, uint32_t flag);
  int (*cable_check)(hdmi_dev* d);
  int (*read_edid)(hdmi_dev* d, uint32_t segment, uint32_t offset, uint8_t* buf);
  int (*set_csc)(hdmi_dev* d, uint32_t kind);
  int (*op9)(hdmi_dev* d);
  int (*op10)(hdmi_dev* d, hdmi_rec_p* r);
  int (*op11)(hdmi_dev* d, hdmi_rec_w* r);
  int (*hotplug_query)(hdmi_dev* d);
  int (*get_3d_struct)(hdmi_dev* d, uint32_t mode, uint32_t aspect);
  void* sink;                 // the parsed EDID
  uint8_t* state;             // HDMI_STATE_SIZE bytes
  uint32_t reserved[2];
  hdmi_listener listener[HDMI_LISTENERS];
};

// The application's video input sources: UTF-16 names.
struct vinsrc_sensor_desc {
  char16_t name[VDEV_NAME_LEN];
  int (*setup)();
  int (*check_sel)(uint32_t sel, uint32_t mask);
  int (*mode_param)(uint32_t mode, void* out);
  void* (*get_size_table)();
  int (*res_text)();
  int (*stamp_size)(uint32_t mode);
};
struct vinsrc_yuvdec_desc {
  char16_t name[VDEV_NAME_LEN];
  int (*setup)();
  int (*default_input)(uint8_t* input_mode, uint8_t* input_kind);
  int (*check_sel)(uint32_t sel, uint32_t mask);
  int (*signal_check)(uint8_t* input_mode, uint8_t* input_kind);
};

// Registration: 0, or -1 for a null descriptor or a channel that is not there.
int yuvdec_register(const yuvdec_dev* d);
int yuvdec_unregister();
int lcd_register(uint32_t ch, const lcd_dev* d);
int lcd_unregister(uint32_t ch);
int tve_register(uint32_t ch, const tve_dev* d);
int tve_unregister(uint32_t ch);
int extvout_register(uint32_t ch, const extvout_dev* d);
int extvout_unregister(uint32_t ch);
int hdmi_register(uint32_t ch, const hdmi_dev* d);
int hdmi_unregister(uint32_t ch);
hdmi_dev* hdmi_get_dev(uint32_t ch);
int vinsrc_sensor_register(const vinsrc_sensor_desc* d);
int vinsrc_sensor_unregister();
int vinsrc_yuvdec_register(const vinsrc_yuvdec_desc* d);
int vinsrc_yuvdec_unregister();

// Dispatch.
int yuvdec_init_dev();
int yuvdec_set_format(uint32_t a, uint32_t b);
int yuvdec_get_info(void* out);
int yuvdec_detect_std(uint8_t* out);
int yuvdec_op4();
int yuvdec_get_lock();  // 0x80 without a decoder

int lcd_config(uint32_t ch, uint32_t mode, uint32_t flag);
int lcd_set_brightness(uint32_t ch, uint32_t v);
int lcd_set_contrast(uint32_t ch, uint32_t v);
int lcd_set_color_balance(uint32_t ch, uint32_t v);
int lcd_op4(uint32_t ch);
int lcd_set_flip(uint32_t ch, uint32_t on);
int lcd_op6(uint32_t ch, uint32_t v);
int lcd_set_mode_flag(uint32_t ch, uint32_t flag);
int lcd_op8(uint32_t ch, uint32_t* w);
int lcd_op9(uint32_t ch, uint32_t* w);  // 0xFF when not provided

int tve_op0(uint32_t ch, uint32_t mode, uint32_t flag, uint32_t extra);
int tve_op1(uint32_t ch);
int tve_set_output_bit(uint32_t ch, uint32_t on);
int tve_op3(uint32_t ch, uint32_t flag);
int tve_ntsc_setup(uint32_t ch, uint32_t a, uint32_t b);
int tve_pal_setup(uint32_t ch, uint32_t a, uint32_t b);

int extvout_op1(uint32_t ch, uint32_t a, uint32_t b, uint32_t c);
int extvout_op4(uint32_t ch);
int extvout_op6(uint32_t ch, uint32_t flag);

int hdmi_dev_init(uint32_t ch, uint32_t a, uint32_t b, uint32_t c, uint32_t e);
int hdmi_dev_config_video(uint32_t ch, uint32_t mode, uint32_t flag);
int hdmi_dev_set_audio(uint32_t ch, uint32_t ch_alloc, uint32_t rate);
int hdmi_dev_shutdown(uint32_t ch);
int hdmi_test_pattern(uint32_t ch, uint32_t pattern);
int hdmi_set_mode_flag(uint32_t ch, uint32_t flag);
int hdmi_cable_check(uint32_t ch);
int hdmi_dev_read_edid(uint32_t ch, uint32_t segment, uint32_t offset, uint8_t* buf);
int hdmi_set_csc(uint32_t ch, uint32_t kind);  // 0xFFFF when not provided
int hdmi_op10(uint32_t ch, uint32_t word, uint16_t value, void* ptr);
int hdmi_op11(uint32_t ch, uint32_t word, uint16_t value, uint32_t word2);
int hdmi_hotplug_query(uint32_t ch);
int hdmi_get_3d_struct(uint32_t ch, uint32_t mode, uint32_t aspect);  // 0 when not provided
int hdmi_get_state(uint32_t ch, uint8_t* out);
// The sink's CEC physical address A.B.C.D as 0xABCD, from its EDID; 0xFFFF without a sink record.
uint32_t hdmi_get_cec_phys_addr(uint32_t ch);
uint32_t hdmi_get_reserved(uint32_t ch, unsigned which);
int hdmi_add_listener(uint32_t ch, hdmi_listener fn);
int hdmi_remove_listener(uint32_t ch, hdmi_listener fn);

int vinsrc_sensor_setup();
int vinsrc_sensor_check_sel(uint32_t sel, uint32_t mask);
int vinsrc_sensor_mode_param(uint32_t mode, void* out);
void* vinsrc_sensor_get_size_table();
int vinsrc_sensor_res_text();
int vinsrc_sensor_stamp_size(uint32_t mode);
int vinsrc_yuvdec_setup();
int vinsrc_yuvdec_op1(uint8_t* input_mode, uint8_t* input_kind);
int vinsrc_yuvdec_op2(uint32_t sel, uint32_t mask);
int vinsrc_yuvdec_op3(uint8_t* input_mode, uint8_t* input_kind);

// Class start-ups of the driver start-up list.
// Registers the board's YUV decoder, the ADV7403.
int yuvdec_class_init();
int lcd_class_init();
int tve_class_init();
int extvout_class_init();
