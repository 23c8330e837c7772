#include "remote/media/avcodec_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

namespace remote::media {
namespace {

#define AVCODEC_SONAME_OF(major) "libavcodec.so." #major
#define AVCODEC_SONAME(major) AVCODEC_SONAME_OF(major)
constexpr const char* kSoname = AVCODEC_SONAME(LIBAVCODEC_VERSION_MAJOR);
#undef AVCODEC_SONAME
#undef AVCODEC_SONAME_OF

std::mutex opening;
AvcodecLibrary functions;         // written once, under `opening`, before `opened`
std::atomic<bool> opened{false};  // set once; `functions` never changes after

template <typename Function>
void bind(void* handle, const char* symbol, Function& slot) {
    void* address = ::dlsym(handle, symbol);
    if (!address) throw std::runtime_error(std::string(kSoname) + " has no " + symbol);
    slot = reinterpret_cast<Function>(address);
}

}  // namespace

const AvcodecLibrary& avcodec_library() {
    if (opened.load(std::memory_order_acquire)) return functions;
    std::lock_guard lock(opening);
    if (opened.load(std::memory_order_relaxed)) return functions;
    // Never closed: codec contexts and their threads may outlive any one
    // user, and unloading codec libraries is not safe.
    void* handle = ::dlopen(kSoname, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        throw std::runtime_error(std::string("Cannot open ") + kSoname + " (" + (reason ? reason : "unknown") + ")");
    }
    AvcodecLibrary made{};
#define AVCODEC_BIND(symbol) bind(handle, #symbol, made.symbol)
    AVCODEC_BIND(avcodec_find_decoder_by_name);
    AVCODEC_BIND(avcodec_find_encoder_by_name);
    AVCODEC_BIND(avcodec_alloc_context3);
    AVCODEC_BIND(avcodec_free_context);
    AVCODEC_BIND(avcodec_open2);
    AVCODEC_BIND(avcodec_send_packet);
    AVCODEC_BIND(avcodec_receive_frame);
    AVCODEC_BIND(avcodec_send_frame);
    AVCODEC_BIND(avcodec_receive_packet);
    AVCODEC_BIND(avcodec_default_get_buffer2);
    AVCODEC_BIND(avcodec_align_dimensions2);
    AVCODEC_BIND(av_packet_alloc);
    AVCODEC_BIND(av_packet_free);
    AVCODEC_BIND(av_packet_unref);
    AVCODEC_BIND(av_new_packet);
#undef AVCODEC_BIND
    functions = made;
    opened.store(true, std::memory_order_release);
    return functions;
}

void preload_avcodec_library() noexcept {
    try {
        (void)avcodec_library();
    } catch (const std::exception&) {
    }
}

}  // namespace remote::media
