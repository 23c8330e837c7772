#pragma once
// For tests: records every buffer the secret wipe observer sees while the
// recorder lives, so a test can tell whether a given buffer was zeroed before
// its memory was given back. One recorder at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "remote/identity/secret_bytes.hpp"

namespace remote::identity::testing {

class WipeRecorder {
public:
    WipeRecorder() {
        clear();
        secret_wipe_observer.store(record);
    }
    ~WipeRecorder() { secret_wipe_observer.store(nullptr); }
    WipeRecorder(const WipeRecorder&) = delete;
    WipeRecorder& operator=(const WipeRecorder&) = delete;

    void clear() {
        std::lock_guard lock(state().mutex);
        state().seen.clear();
    }
    // Whether a buffer of `size` bytes at `data` (nullptr: anywhere) was all
    // zeros when the observer saw it.
    bool saw_zeroed(const std::uint8_t* data, std::size_t size) const {
        std::lock_guard lock(state().mutex);
        return std::any_of(state().seen.begin(), state().seen.end(), [&](const Seen& s) {
            return (data == nullptr || s.data == data) && s.size == size && s.zeroed;
        });
    }

private:
    struct Seen {
        const std::uint8_t* data;
        std::size_t size;
        bool zeroed;
    };
    struct State {
        std::mutex mutex;
        std::vector<Seen> seen;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void record(const std::uint8_t* data, std::size_t size) {
        const bool zeroed = std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
        std::lock_guard lock(state().mutex);
        state().seen.push_back({data, size, zeroed});
    }
};

}  // namespace remote::identity::testing
