// The board's audio codec chip, a TLV320AIC31 on I2C bus 0 at 0x18: a register file of page 0
// (one index byte, then data bytes with auto-increment, reads from the index last written) whose
// ADC hears a source and whose DAC plays into a sink.
//
// The ADC source is silence, a tone ("tone:FREQ[,LEVEL]", LEVEL the peak as a fraction of full
// scale, 0.5 unless given) or a 16-bit PCM WAV file (mono or stereo, taken frame by frame at the
// I2S rate, silence after its end). The left and right PGA mute bits (registers 15 and 16 bit 7,
// the microphone off) silence their channel; the model's ADC has unity gain.
//
// The DAC output is the I2S frames scaled by the DAC volume (registers 43 and 44: bit 7 mute,
// bits 6..0 attenuation in 0.5 dB steps) while the DAC is powered (register 37 bits 7 and 6), plus
// the input source itself while the analog bypass is on (register 88 bit 7). It goes to a 16-bit
// stereo WAV file when one is named, and is kept in memory for tests.
//
// Every transaction is traced: one entry per register written or read, in bus order.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/i2c.h"

namespace sim {

class Tlv320aic31 : public I2cDevice {
 public:
  static constexpr unsigned ADDR = 0x18;
  struct Access {
    bool write;
    uint8_t reg, value;
    bool operator==(const Access&) const = default;
  };

  ~Tlv320aic31() override;
  void reset();
  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;

  // "", "tone:FREQ[,LEVEL]" or a WAV file name; false with the reason when it cannot be used.
  bool set_source(const std::string& spec, std::string* why = nullptr);
  // The DAC's sink file ("" for none); the file is completed at flush() and on destruction.
  bool set_sink(const std::string& file);
  void flush();

  // The I2S block's side: the ADC sample pair of frame `index` at rate `fs`, and frames the DAC
  // plays (interleaved left, right).
  void adc_frame(uint64_t index, uint32_t fs, int16_t* left, int16_t* right) const;
  void dac_play(const int16_t* frames, uint32_t count, uint32_t fs);
  // Silence the DAC plays when the I2S transmitter ran dry.
  void dac_gap(uint32_t count, uint32_t fs);
  // The transmitter starts again at board time `now_ns`: the speaker was silent meanwhile, so the
  // sink file keeps the board's time line (what the DAC played is not extended).
  void dac_idle_until(uint64_t now_ns, uint32_t fs);

  uint8_t reg(unsigned r) const { return regs_[r & 0x7f]; }
  const std::vector<Access>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // What the DAC played since the last clear (interleaved), and at which rate.
  const std::vector<int16_t>& played() const { return played_; }
  uint32_t played_rate() const { return played_rate_; }
  void clear_played() { played_.clear(); }

 private:
  int16_t source(uint64_t index, uint32_t fs, unsigned ch) const;
  void out(int16_t l, int16_t r);
  uint8_t regs_[128] = {};
  uint8_t index_ = 0;
  bool have_index_ = false, reading_ = false;
  std::vector<Access> trace_;
  enum class Src { Silence, Tone, Wav } src_ = Src::Silence;
  double tone_hz_ = 0, tone_level_ = 0.5;
  std::vector<int16_t> wav_;  // interleaved stereo
  std::vector<int16_t> played_;
  uint32_t played_rate_ = 0;
  std::FILE* sink_ = nullptr;
  uint32_t sink_bytes_ = 0, sink_rate_ = 0;
};

}  // namespace sim
