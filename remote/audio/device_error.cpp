#include "remote/audio/device_error.hpp"

namespace remote::audio {

DeviceError::DeviceError(std::string_view step, int code)
    : std::runtime_error(std::string(step) + " (PulseAudio " + std::to_string(static_cast<unsigned>(code)) + ")"),
      code_(code) {}

void check_audio_result(int code, std::string_view step) {
    if (code != 0) {
        throw DeviceError(step, code);
    }
}

}  // namespace remote::audio
