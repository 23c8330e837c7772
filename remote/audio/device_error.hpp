#pragma once
// A failing sound-server call while opening or running a device session.

#include <stdexcept>
#include <string>
#include <string_view>

namespace remote::audio {

class DeviceError : public std::runtime_error {
public:
    // "<step> (PulseAudio <code>)", code being the server's error number.
    DeviceError(std::string_view step, int code);
    // A refusal that is not a call failure, e.g. "System audio requires an output device".
    explicit DeviceError(const std::string& text) : std::runtime_error(text) {}

    int code() const noexcept { return code_; }

private:
    int code_ = 0;
};

// Throws DeviceError(step, code) when code is not 0.
void check_audio_result(int code, std::string_view step);

}  // namespace remote::audio
