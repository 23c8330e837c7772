#pragma once
// Playback devices for the app's sound settings and the check of the device
// ids the app hands in. A device is a sound-server sink: its id is the sink
// name, its name the sink's description.

#include <string>
#include <string_view>
#include <vector>

namespace remote::audio {

struct AudioEndpoint {
    std::string id;
    std::string name;
    bool is_default = false;
};

inline constexpr std::size_t kMaxEndpointIdBytes = 1024;

// Checks an endpoint id from the app and returns its UTF-16 form. More than
// 1024 bytes or a NUL byte: std::invalid_argument "Invalid audio endpoint
// identifier"; malformed UTF-8: "Invalid audio endpoint UTF-8". An empty id
// (the default output) stays empty.
std::u16string endpoint_id_from_utf8(std::string_view id);

// The server's sinks in its order; is_default marks the server's default
// sink. Throws std::runtime_error "Audio endpoint error: <code>" (the server's
// error number) and std::invalid_argument "Invalid audio endpoint name".
std::vector<AudioEndpoint> list_audio_outputs();

}  // namespace remote::audio
