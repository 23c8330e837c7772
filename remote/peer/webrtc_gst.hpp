#pragma once
// GStreamer glue shared by the pieces of the webrtcbin transport: object and
// weak-reference helpers for signal handlers, the handler call discipline,
// and the shared state of one connection and of its video track. Internal to
// remote/peer; users see only webrtc_transport.hpp.
//
// Lifetimes: every GLib signal, pad probe and appsink callback holds only a
// weak reference to the state it reports to, so a callback that races with
// destruction finds the state gone and does nothing. Handlers are copied
// under the state's mutex and called after it is released; no webrtcbin
// call is made while one of our mutexes is held.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "remote/peer/webrtc_transport.hpp"

namespace remote::peer::gst {

// How many of our handlers the current thread is running.
inline thread_local int t_handler_depth = 0;

// Marks the current thread as running one of our handlers, so that a close
// or destruction from inside it does not stop the pipeline synchronously.
struct HandlerScope {
    HandlerScope() { ++t_handler_depth; }
    ~HandlerScope() { --t_handler_depth; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// Owning GObject pointer.
template <class T>
class GRef {
public:
    GRef() = default;
    explicit GRef(T* adopted) : ptr_(adopted) {}
    GRef(const GRef& other) : ptr_(other.ptr_) {
        if (ptr_) g_object_ref(ptr_);
    }
    GRef& operator=(GRef other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~GRef() {
        if (ptr_) g_object_unref(ptr_);
    }
    static GRef share(T* borrowed) {
        if (borrowed) g_object_ref(borrowed);
        return GRef(borrowed);
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    T* release() { return std::exchange(ptr_, nullptr); }

private:
    T* ptr_ = nullptr;
};

template <class T>
void delete_weak(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<T>*>(data);
}
template <class T>
void delete_weak_plain(gpointer data) {
    delete static_cast<std::weak_ptr<T>*>(data);
}

template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& target) {
    return g_signal_connect_data(instance, signal, callback, new std::weak_ptr<T>(target), &delete_weak<T>,
                                 GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Copies a handler under `mutex` and calls it after release; does nothing
// once `closed` (read under the mutex) is set, or when no handler is set.
template <class Fn, class... Args>
void call_outside(std::mutex& mutex, const bool& closed, const Fn& handler, Args&&... args) {
    Fn copy;
    {
        std::lock_guard lock(mutex);
        if (closed || !handler) return;
        copy = handler;
    }
    HandlerScope scope;
    copy(std::forward<Args>(args)...);
}

// Track and channel cores have no closed flag of their own: their handlers
// stop through the connection's, which they check before calling.
inline constexpr bool kNotClosed = false;

// Something that another thread finishes and the owner's thread waits for
// with a deadline and its stop token. Shared: the other thread may finish it
// after the owner gave up waiting.
class Completion {
public:
    // Any thread.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    // True once finished; false when `deadline` passed or a stop was
    // requested first.
    bool wait_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, stop, deadline, [this] { return done_; });
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool done_ = false;
};

// A promise whose reply (or interruption) finishes a Completion, so that the
// owner's thread can wait for it with a deadline and a stop token instead of
// gst_promise_wait, which has neither.
class Promise {
public:
    Promise()
        : done_(std::make_shared<Completion>()),
          ptr_(gst_promise_new_with_change_func(&Promise::changed, new std::shared_ptr<Completion>(done_),
                                                &Promise::release)) {}
    ~Promise() { gst_promise_unref(ptr_); }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    GstPromise* get() const { return ptr_; }
    // The promise's result once it is no longer pending; when `deadline`
    // passes or a stop is requested first, the promise is interrupted (a
    // later reply is dropped) and the result is GST_PROMISE_RESULT_INTERRUPTED.
    GstPromiseResult wait_until(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
        if (!done_->wait_until(deadline, stop)) gst_promise_interrupt(ptr_);
        return gst_promise_wait(ptr_);  // no longer pending: returns at once
    }

private:
    static void changed(GstPromise*, gpointer data) { (*static_cast<std::shared_ptr<Completion>*>(data))->finish(); }
    static void release(gpointer data) { delete static_cast<std::shared_ptr<Completion>*>(data); }

    std::shared_ptr<Completion> done_;
    GstPromise* ptr_;
};

// A state change under way on GStreamer's worker threads; `result` may be
// read once `done` has finished.
struct StateChange {
    GstState state = GST_STATE_NULL;
    Completion done;
    GstStateChangeReturn result = GST_STATE_CHANGE_FAILURE;
};

// Starts changing the state of `element` on GStreamer's worker threads (the
// change holds its own reference to the element).
std::shared_ptr<StateChange> start_state_change(GstElement* element, GstState state);

// Changes the state of `element` as above and waits for it until `deadline`
// or a stop request. The change's result, or nothing when the wait ended
// first: the change then goes on by itself.
std::optional<GstStateChangeReturn> change_state_within(GstElement* element, GstState state,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::stop_token& stop);

inline std::optional<std::string> string_property(GObject* object, const char* name) {
    if (!object) return std::nullopt;
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    if (text.empty()) return std::nullopt;
    return text;
}

// Shared state of one connection, reached by every callback through a weak
// reference.

class TrackCore;

class Core : public std::enable_shared_from_this<Core> {
public:
    std::mutex mutex;
    bool closed = false;
    WebrtcTransportHandlers handlers;
    bool webrtc_connected = false;                                      // webrtcbin says connected
    WebrtcConnectionState webrtc_state = WebrtcConnectionState::fresh;  // as webrtcbin last reported it
    bool reported_connected = false;
    bool path_found = false;  // the ICE agent has a working candidate pair
    GRef<GObject> dtls;  // the (bundled) DTLS transport once it exists
    std::vector<std::weak_ptr<TrackCore>> tracks;
    // Liveness (webrtc_liveness.hpp): when the ICE source last passed a
    // packet and when the check started (g_get_monotonic_time), whether the
    // peer showed it is past the DTLS handshake, the running silence check,
    // and whether the peer was reported gone.
    std::atomic<gint64> last_receive_us{0};
    std::atomic<gint64> connected_us{0};  // when the silence check started
    std::atomic<bool> peer_past_handshake{false};
    GstClockID liveness_tick = nullptr;
    bool peer_silent = false;
    std::vector<GRef<GstElement>> rtp_sessions;
    // Held while an RTP session's state is changed outside of the pipeline's
    // own changes; taken by close before the pipeline stops.
    std::mutex session_state_mutex;

    bool is_closed() {
        std::lock_guard lock(mutex);
        return closed;
    }
    bool connected() {
        std::lock_guard lock(mutex);
        return reported_connected && !closed;
    }

    template <class Member, class... Args>
    void emit(Member member, Args&&... args) {
        call_outside(mutex, closed, handlers.*member, std::forward<Args>(args)...);
    }

    void on_webrtc_state(GstWebRTCPeerConnectionState state);
    void try_report_connected();
    void notify_tracks(bool open);
};

class TrackCore {
public:
    std::mutex mutex;
    WebrtcTrackHandlers handlers;
    std::weak_ptr<Core> connection;

    template <class Member, class... Args>
    void emit(Member member, Args&&... args) {
        auto core = connection.lock();
        if (!core || core->is_closed()) return;
        call_outside(mutex, kNotClosed, handlers.*member, std::forward<Args>(args)...);
    }
};

}  // namespace remote::peer::gst
