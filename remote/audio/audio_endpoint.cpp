#include "remote/audio/audio_endpoint.hpp"

#include <stdexcept>

#include "remote/audio/device_error.hpp"
#include "remote/audio/pulse_context.hpp"
#include "remote/common/text.hpp"

namespace remote::audio {

std::u16string endpoint_id_from_utf8(std::string_view id) {
    if (id.size() > kMaxEndpointIdBytes || id.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Invalid audio endpoint identifier");
    }
    if (!remote::is_valid_utf8(id)) {
        throw std::invalid_argument("Invalid audio endpoint UTF-8");
    }
    std::u16string out;
    out.reserve(id.size());
    std::size_t i = 0;
    while (i < id.size()) {
        const auto lead = static_cast<unsigned char>(id[i]);
        char32_t scalar = 0;
        std::size_t extra = 0;
        if (lead < 0x80) {
            scalar = lead;
        } else if (lead < 0xE0) {
            scalar = lead & 0x1Fu;
            extra = 1;
        } else if (lead < 0xF0) {
            scalar = lead & 0x0Fu;
            extra = 2;
        } else {
            scalar = lead & 0x07u;
            extra = 3;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            scalar = (scalar << 6) | (static_cast<unsigned char>(id[i + k]) & 0x3Fu);
        }
        i += extra + 1;
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(scalar));
        }
    }
    return out;
}

namespace {

struct SinkList {
    std::vector<AudioEndpoint> endpoints;
    int error = 0;
};

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* list = static_cast<SinkList*>(userdata);
    if (eol < 0) {
        list->error = pa_context_errno(context);
        return;
    }
    if (info == nullptr || info->name == nullptr) {
        return;
    }
    AudioEndpoint endpoint;
    endpoint.id = info->name;
    endpoint.name = info->description != nullptr ? info->description : info->name;
    list->endpoints.push_back(std::move(endpoint));
}

}  // namespace

std::vector<AudioEndpoint> list_audio_outputs() {
    SinkList list;
    std::string default_name;
    try {
        PulseMainloop loop;
        PulseContext context(loop, "Audio devices");
        default_name = default_sink_name(context, "Audio devices");
        context.complete(pa_context_get_sink_info_list(context.get(), on_sink, &list), "Audio devices");
    } catch (const DeviceError& error) {
        throw std::runtime_error("Audio endpoint error: " + std::to_string(static_cast<unsigned>(error.code())));
    }
    if (list.error != 0) {
        throw std::runtime_error("Audio endpoint error: " + std::to_string(static_cast<unsigned>(list.error)));
    }
    for (AudioEndpoint& endpoint : list.endpoints) {
        if (!remote::is_valid_utf8(endpoint.id) || !remote::is_valid_utf8(endpoint.name)) {
            throw std::invalid_argument("Invalid audio endpoint name");
        }
        endpoint.is_default = !default_name.empty() && endpoint.id == default_name;
    }
    return std::move(list.endpoints);
}

}  // namespace remote::audio
