// fuzz-links: lib_admin_input_helper
// fuzz-runs: 100000
// Request sequences from the owner into the helper's request handler, over a
// backend that records (and, when told, refuses) what it is given. Each
// request is built from the input: a control byte picks the kind, the event
// type and whether the message is cut short; values and the text length come
// from the next bytes, the text from what follows. Every reply carries the
// magic and status 0, 13 or the injector's; a refused request reaches nothing;
// a failed one carries zero statistics.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "admin_input/input_helper.hpp"

namespace {

using namespace remote::input;

class RecordingBackend : public InputBackend {
public:
    std::size_t* calls;
    bool* refuse;
    RecordingBackend(std::size_t* c, bool* r) : calls(c), refuse(r) {}
    SendOutcome send(std::span<const InjectedEvent> events, bool) override {
        ++*calls;
        if (*refuse) return {0, 109};
        return {events.size(), 0};
    }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::int32_t value() { return std::int32_t(std::int16_t(byte() | byte() << 8)) * ((byte() & 1) ? 3 : 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t calls = 0;
    bool refuse = false;
    HostInput input(std::make_unique<RecordingBackend>(&calls, &refuse));
    Input in{data, size};
    for (int step = 0; step < 16 && in.size > 0; ++step) {
        const std::uint8_t control = in.byte();
        refuse = (control & 0x80) != 0;
        InputHelperRequest request;
        request.kind = control % 6;
        request.event = RcInputEvent{std::uint32_t((control >> 3) % 8), in.value(), in.value(), in.value(), in.value()};
        const std::uint32_t length = std::uint32_t(in.byte() | in.byte() << 8) % 4100;
        request.text_length = length;
        for (std::uint32_t i = 0; i < length && i < request.text.size() && in.size > 0; ++i)
            request.text[i] = char(in.byte());
        std::vector<std::uint8_t> message(sizeof request);
        std::memcpy(message.data(), &request, sizeof request);
        if (control & 0x40) message.resize(in.byte() % sizeof request);

        const bool valid = message.size() == sizeof request && validate_helper_request(request);
        const std::size_t before = calls;
        const InputHelperReply reply = helper::handle_request(input, message);
        if (reply.magic != kHelperMagic) __builtin_trap();
        if (!valid && (reply.status != 13 || calls != before)) __builtin_trap();
        if (reply.status != 0) {
            static const HostInputStats zero{};
            if (std::memcmp(&reply.stats, &zero, sizeof zero) != 0) __builtin_trap();
            if (valid) {
                const std::uint32_t last = input.stats().last_error;
                if (reply.status != (last != 0 ? last : 5023u)) __builtin_trap();
            }
        }
    }
    return 0;
}
