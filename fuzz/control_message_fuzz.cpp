// fuzz-links: lib_remote_lan
// Peer bytes on the control channel: the RCS4 layout reader and the event and
// text rules must never read outside the message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/lan/control_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    if (size < kControlMessageSize) {
        (void)control_text_valid(std::span(data, size));
        return 0;
    }
    const RcControlMessage message = read_control_message(data);
    (void)input_event_valid(message.event);
    (void)event_bytes_zero(data);
    (void)control_text_valid(std::span(data + kControlMessageSize, size - kControlMessageSize));
    std::uint8_t again[kControlMessageSize];
    write_control_message(message, again);
    for (std::size_t i = 0; i < kControlMessageSize; ++i) {
        if (again[i] != data[i]) __builtin_trap();  // the layout must round-trip
    }
    return 0;
}
