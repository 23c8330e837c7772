// GStreamer webrtcbin behind the WebRTC transport seam.
//
// Shape of the pipeline: one webrtcbin; on the host an appsrc feeding our RTP
// packets into the requested sink pad; on the viewer an appsink that the
// receive pad is linked to once webrtcbin adds it (at the first packet).
//
// Lifetimes: every GLib signal, pad probe and appsink callback holds only a
// weak reference to the state it reports to, so a callback that races with
// destruction finds the state gone and does nothing. Handlers are copied
// under the state's mutex and called after it is released; no webrtcbin
// call is made while one of our mutexes is held. Pipeline state changes
// happen on the owner's thread; a close requested from inside a handler (a
// GStreamer thread) is handed to GStreamer's own worker with
// gst_element_call_async, because a streaming thread cannot stop itself.

#define GST_USE_UNSTABLE_API 1

#include "remote/peer/webrtc_transport.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace remote::peer {
namespace {

// Receive-side jitter buffer of webrtcbin's RTP bin. In-order packets pass at
// once; this is only how long a gap is waited for before the packets behind
// it go on (the frame assembler above has its own window).
constexpr guint kJitterLatencyMs = 20;
// Receive buffer of the selected ICE socket: the default drops bursts of a
// 1080p key frame.
constexpr gint kReceiveBufferBytes = 4 * 1024 * 1024;
// Video packets queued towards webrtcbin before new ones are dropped.
constexpr guint64 kSendQueueBytes = 16 * 1024 * 1024;
// Messages a remote channel may carry before its owner set its handlers.
constexpr std::size_t kMaxPendingMessages = 256;

thread_local int t_handler_depth = 0;

// Marks the current thread as running one of our handlers, so that a close
// or destruction from inside it does not stop the pipeline synchronously.
struct HandlerScope {
    HandlerScope() { ++t_handler_depth; }
    ~HandlerScope() { --t_handler_depth; }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

void ensure_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            std::string text = error ? error->message : "unknown";
            if (error) g_error_free(error);
            throw std::runtime_error("GStreamer initialisation failed: " + text);
        }
    });
}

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
constexpr bool kNotClosed = false;

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Waits for a promise and gives its reply (owned by the promise) or throws
// with the reply's error.
const GstStructure* wait_promise(GstPromise* promise, const char* step) {
    GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (result != GST_PROMISE_RESULT_REPLIED) {
        throw std::runtime_error(std::string(step) + " did not complete");
    }
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error(std::string(step) + " failed: " + text);
    }
    return reply;
}

class Promise {
public:
    Promise() : ptr_(gst_promise_new()) {}
    ~Promise() { gst_promise_unref(ptr_); }
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    GstPromise* get() const { return ptr_; }

private:
    GstPromise* ptr_;
};

WebrtcConnectionState map_state(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return WebrtcConnectionState::fresh;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return WebrtcConnectionState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return WebrtcConnectionState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return WebrtcConnectionState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return WebrtcConnectionState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return WebrtcConnectionState::closed;
    }
    return WebrtcConnectionState::failed;
}

std::optional<std::string> string_property(GObject* object, const char* name) {
    if (!object) return std::nullopt;
    gchar* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    if (text.empty()) return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------
// Shared state of one connection, reached by every callback through a weak
// reference.

class TrackCore;

class Core {
public:
    std::mutex mutex;
    bool closed = false;
    WebrtcTransportHandlers handlers;
    bool webrtc_connected = false;  // webrtcbin says connected
    bool reported_connected = false;
    GRef<GObject> dtls;  // the (bundled) DTLS transport once it exists
    std::vector<std::weak_ptr<TrackCore>> tracks;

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

void Core::notify_tracks(bool open) {
    std::vector<std::shared_ptr<TrackCore>> live;
    {
        std::lock_guard lock(mutex);
        for (auto& weak : tracks) {
            if (auto track = weak.lock()) live.push_back(std::move(track));
        }
    }
    for (auto& track : live) track->emit(open ? &WebrtcTrackHandlers::on_open : &WebrtcTrackHandlers::on_closed);
}

void Core::try_report_connected() {
    GRef<GObject> transport;
    {
        std::lock_guard lock(mutex);
        if (closed || reported_connected || !webrtc_connected || !dtls) return;
        transport = dtls;
    }
    // The peer's certificate can show up after webrtcbin reports connected;
    // the connection counts as connected only once it can be checked.
    if (!string_property(transport.get(), "remote-certificate")) return;
    {
        std::lock_guard lock(mutex);
        if (closed || reported_connected) return;
        reported_connected = true;
    }
    notify_tracks(true);
    emit(&WebrtcTransportHandlers::on_state, WebrtcConnectionState::connected);
}

void Core::on_webrtc_state(GstWebRTCPeerConnectionState state) {
    WebrtcConnectionState mapped = map_state(state);
    if (mapped == WebrtcConnectionState::connected) {
        {
            std::lock_guard lock(mutex);
            webrtc_connected = true;
        }
        try_report_connected();
        return;
    }
    bool was_connected = false;
    {
        std::lock_guard lock(mutex);
        was_connected = reported_connected;
        webrtc_connected = false;
    }
    if (mapped == WebrtcConnectionState::closed && was_connected) notify_tracks(false);
    emit(&WebrtcTransportHandlers::on_state, mapped);
}

// ---------------------------------------------------------------------------
// Data channels.

class ChannelCore {
public:
    std::mutex mutex;
    bool bound = false;
    WebrtcChannelHandlers handlers;
    std::weak_ptr<Core> connection;
    // What arrived before the owner set its handlers.
    std::vector<std::pair<bool, std::vector<std::uint8_t>>> pending;  // (is text, bytes)
    bool pending_closed = false;
    std::optional<std::string> pending_error;

    bool connection_closed() {
        auto core = connection.lock();
        return !core || core->is_closed();
    }

    template <class Member, class... Args>
    void emit(Member member, Args&&... args) {
        if (connection_closed()) return;
        call_outside(mutex, kNotClosed, handlers.*member, std::forward<Args>(args)...);
    }

    void message(bool text, const std::uint8_t* data, std::size_t size) {
        if (connection_closed()) return;
        {
            std::lock_guard lock(mutex);
            if (!bound) {
                if (pending.size() >= kMaxPendingMessages) {
                    if (!pending_error) pending_error = "Data channel received too many messages before it was bound";
                    return;
                }
                pending.emplace_back(text, std::vector<std::uint8_t>(data, data + size));
                return;
            }
        }
        if (text) {
            emit(&WebrtcChannelHandlers::on_text, std::string(reinterpret_cast<const char*>(data), size));
        } else {
            emit(&WebrtcChannelHandlers::on_binary, std::vector<std::uint8_t>(data, data + size));
        }
    }
};

void channel_on_open(GstWebRTCDataChannel*, gpointer data) {
    if (auto core = lock_weak<ChannelCore>(data)) core->emit(&WebrtcChannelHandlers::on_open);
}

void channel_on_close(GstWebRTCDataChannel*, gpointer data) {
    auto core = lock_weak<ChannelCore>(data);
    if (!core) return;
    {
        std::lock_guard lock(core->mutex);
        if (!core->bound) {
            core->pending_closed = true;
            return;
        }
    }
    core->emit(&WebrtcChannelHandlers::on_closed);
}

void channel_on_error(GstWebRTCDataChannel*, GError* error, gpointer data) {
    auto core = lock_weak<ChannelCore>(data);
    if (!core) return;
    std::string text = error && error->message ? error->message : "Data channel error";
    {
        std::lock_guard lock(core->mutex);
        if (!core->bound) {
            if (!core->pending_error) core->pending_error = text;
            return;
        }
    }
    core->emit(&WebrtcChannelHandlers::on_error, text);
}

void channel_on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto core = lock_weak<ChannelCore>(data);
    if (!core) return;
    gsize size = 0;
    const auto* raw = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    core->message(false, raw, raw ? size : 0);
}

void channel_on_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    auto core = lock_weak<ChannelCore>(data);
    if (!core) return;
    const char* s = text ? text : "";
    core->message(true, reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
}

class GstChannel final : public WebrtcDataChannel {
public:
    GstChannel(GstWebRTCDataChannel* channel, const std::shared_ptr<Core>& connection)
        : channel_(GRef<GstWebRTCDataChannel>::share(channel)), core_(std::make_shared<ChannelCore>()) {
        core_->connection = connection;
        connect_weak(channel, "on-open", G_CALLBACK(channel_on_open), core_);
        connect_weak(channel, "on-close", G_CALLBACK(channel_on_close), core_);
        connect_weak(channel, "on-error", G_CALLBACK(channel_on_error), core_);
        connect_weak(channel, "on-message-data", G_CALLBACK(channel_on_data), core_);
        connect_weak(channel, "on-message-string", G_CALLBACK(channel_on_string), core_);
    }

    std::string label() const override {
        return string_property(G_OBJECT(channel_.get()), "label").value_or("");
    }
    std::string protocol() const override {
        return string_property(G_OBJECT(channel_.get()), "protocol").value_or("");
    }
    WebrtcReliability reliability() const override {
        gboolean ordered = TRUE;
        gint retransmits = -1;
        gint lifetime = -1;
        g_object_get(channel_.get(), "ordered", &ordered, "max-retransmits", &retransmits, "max-packet-lifetime",
                     &lifetime, nullptr);
        WebrtcReliability out;
        out.ordered = ordered != FALSE;
        if (retransmits >= 0) out.max_retransmits = static_cast<std::uint32_t>(retransmits);
        if (lifetime >= 0) out.max_packet_lifetime_ms = static_cast<std::uint32_t>(lifetime);
        return out;
    }
    bool is_open() const override {
        if (core_->connection_closed()) return false;
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(channel_.get(), "ready-state", &state, nullptr);
        return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }
    std::size_t buffered_amount() const override {
        guint64 amount = 0;
        g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
        return static_cast<std::size_t>(amount);
    }
    bool send(std::span<const std::uint8_t> bytes) override {
        if (core_->connection_closed()) return false;
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        GError* error = nullptr;
        gboolean ok = gst_webrtc_data_channel_send_data_full(channel_.get(), data, &error);
        g_bytes_unref(data);
        if (error) g_error_free(error);
        return ok != FALSE;
    }
    void set_handlers(WebrtcChannelHandlers handlers) override {
        std::vector<std::pair<bool, std::vector<std::uint8_t>>> pending;
        bool closed = false;
        std::optional<std::string> error;
        {
            std::lock_guard lock(core_->mutex);
            core_->handlers = std::move(handlers);
            if (core_->bound) return;
            // Replay under `bound` = false so that new messages queue behind
            // the replayed ones; then switch to direct delivery.
            pending.swap(core_->pending);
            closed = core_->pending_closed;
            error = std::move(core_->pending_error);
        }
        for (;;) {
            for (auto& [text, bytes] : pending) {
                if (text) {
                    core_->emit(&WebrtcChannelHandlers::on_text, std::string(bytes.begin(), bytes.end()));
                } else {
                    core_->emit(&WebrtcChannelHandlers::on_binary, std::move(bytes));
                }
            }
            pending.clear();
            std::lock_guard lock(core_->mutex);
            if (core_->pending.empty()) {
                core_->bound = true;
                closed = closed || core_->pending_closed;
                if (!error) error = std::move(core_->pending_error);
                break;
            }
            pending.swap(core_->pending);
        }
        if (error) core_->emit(&WebrtcChannelHandlers::on_error, *error);
        if (closed) core_->emit(&WebrtcChannelHandlers::on_closed);
    }

private:
    GRef<GstWebRTCDataChannel> channel_;
    std::shared_ptr<ChannelCore> core_;
};

// ---------------------------------------------------------------------------
// Video track.

GstPadProbeReturn track_upstream_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        const GstStructure* s = gst_event_get_structure(event);
        if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
            if (auto core = lock_weak<TrackCore>(data)) core->emit(&WebrtcTrackHandlers::on_keyframe_request);
        }
    }
    return GST_PAD_PROBE_OK;
}

GstFlowReturn track_new_sample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    auto core = lock_weak<TrackCore>(data);
    GstBufferList* list = gst_sample_get_buffer_list(sample);
    auto deliver = [&](GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        core->emit(&WebrtcTrackHandlers::on_rtp, std::move(bytes));
    };
    if (core) {
        if (list) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) deliver(gst_buffer_list_get(list, i));
        } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
            deliver(buffer);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

class GstTrack final : public WebrtcVideoTrack {
public:
    // Host: `appsrc` feeds the track. Viewer: `appsink` receives it.
    GstTrack(std::string mid, std::string media, GstElement* appsrc, GstElement* appsink,
             const std::shared_ptr<TrackCore>& core)
        : mid_(std::move(mid)),
          media_(std::move(media)),
          appsrc_(GRef<GstElement>::share(appsrc)),
          appsink_(GRef<GstElement>::share(appsink)),
          core_(core) {}

    std::string mid() const override { return mid_; }
    std::string media() const override { return media_; }
    bool is_open() const override {
        auto connection = core_->connection.lock();
        return connection && connection->connected();
    }
    bool send_rtp(std::span<const std::uint8_t> packet) override {
        if (!appsrc_ || packet.empty() || !is_open()) return false;
        GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        return gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer) == GST_FLOW_OK;
    }
    bool request_keyframe() override {
        if (!appsink_ || !is_open()) return false;
        GstPad* pad = gst_element_get_static_pad(appsink_.get(), "sink");
        if (!pad) return false;
        GstEvent* event = gst_event_new_custom(
            GST_EVENT_CUSTOM_UPSTREAM,
            gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
        gboolean sent = gst_pad_is_linked(pad) ? gst_pad_push_event(pad, event) : (gst_event_unref(event), FALSE);
        gst_object_unref(pad);
        return sent != FALSE;
    }
    void set_handlers(WebrtcTrackHandlers handlers) override {
        std::lock_guard lock(core_->mutex);
        core_->handlers = std::move(handlers);
    }

private:
    std::string mid_;
    std::string media_;
    GRef<GstElement> appsrc_;
    GRef<GstElement> appsink_;
    std::shared_ptr<TrackCore> core_;
};

// ---------------------------------------------------------------------------
// Connection callbacks.

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    core->on_webrtc_state(state);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    WebrtcGatheringState mapped = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? WebrtcGatheringState::complete
                                  : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? WebrtcGatheringState::gathering
                                                                                      : WebrtcGatheringState::fresh;
    core->emit(&WebrtcTransportHandlers::on_gathering_state, mapped);
}

void on_remote_certificate(GObject*, GParamSpec*, gpointer data) {
    if (auto core = lock_weak<Core>(data)) core->try_report_connected();
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core || core->is_closed()) return;
    std::shared_ptr<WebrtcDataChannel> wrapped = std::make_shared<GstChannel>(channel, core);
    core->emit(&WebrtcTransportHandlers::on_data_channel, std::move(wrapped));
}

struct PadAddedTarget {
    GRef<GstElement> appsink;
};

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto target = lock_weak<PadAddedTarget>(data);
    if (!target || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstPad* sink = gst_element_get_static_pad(target->appsink.get(), "sink");
    if (sink && !gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    if (sink) gst_object_unref(sink);
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (auto core = lock_weak<Core>(data)) core->emit(&WebrtcTransportHandlers::on_state, WebrtcConnectionState::failed);
    }
    // A dropped message is the handler's to release; a kept one would keep
    // its source element, and so the whole pipeline, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void stop_pipeline_async(GstElement* element, gpointer) { gst_element_set_state(element, GST_STATE_NULL); }

// ---------------------------------------------------------------------------

class GstWebrtcTransport final : public WebrtcTransport {
public:
    explicit GstWebrtcTransport(const WebrtcConfig& config) : core_(std::make_shared<Core>()) {
        pipeline_ = GRef<GstElement>(gst_pipeline_new(nullptr));
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc) {
            if (webrtc) gst_object_unref(webrtc);
            throw std::runtime_error("GStreamer webrtcbin is not available");
        }
        gst_object_ref_sink(webrtc);
        webrtc_ = GRef<GstElement>(webrtc);
        gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());

        g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                     kJitterLatencyMs, "ice-transport-policy",
                     config.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                     nullptr);
        if (!config.stun_server.empty()) g_object_set(webrtc_.get(), "stun-server", config.stun_server.c_str(), nullptr);

        GObject* ice = nullptr;
        g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
        if (!ice) throw std::runtime_error("webrtcbin has no ICE agent");
        GRef<GObject> ice_ref(ice);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
        // The agent would otherwise look for a UPnP gateway by multicasting
        // on every interface, whatever address it was told to bind to.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (!agent || !g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
            if (agent) g_object_unref(agent);
            throw std::runtime_error("ICE agent does not allow turning UPnP off");
        }
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", config.bind_address.c_str(), &added);
        if (!added) throw std::invalid_argument("ICE agent refused the bind address");

        for (const auto& turn : config.turn_servers) {
            // Built in one buffer that never grows, so that no copy of the
            // password is left behind uncleared.
            std::string user = percent_encode(turn.username);
            std::string password = percent_encode(turn.password);
            std::string url;
            url.reserve(32 + user.size() + password.size() + turn.host.size());
            url.append("turn://").append(user).append(":").append(password).append("@").append(turn.host);
            url.append(":").append(std::to_string(turn.port));
            OPENSSL_cleanse(password.data(), password.size());
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc_.get(), "add-turn-server", url.c_str(), &ok);
            OPENSSL_cleanse(url.data(), url.size());
            if (!ok) throw std::invalid_argument("webrtcbin refused a TURN server");
        }

        connect_weak(webrtc_.get(), "notify::connection-state", G_CALLBACK(on_connection_state), core_);
        connect_weak(webrtc_.get(), "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), core_);
        connect_weak(webrtc_.get(), "on-data-channel", G_CALLBACK(on_data_channel), core_);
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        gst_bus_set_sync_handler(bus, on_bus_message, new std::weak_ptr<Core>(core_), &delete_weak_plain<Core>);
        gst_object_unref(bus);

        // Data channels are made while READY; the offer is started by us, never
        // by on-negotiation-needed.
        if (gst_element_set_state(pipeline_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
            throw std::runtime_error("WebRTC pipeline did not start");
        }
    }

    ~GstWebrtcTransport() override {
        close();
        if (t_handler_depth == 0) {
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        }
        // Otherwise close() has handed the stop to GStreamer's worker, which
        // holds its own reference to the pipeline.
    }

    void set_handlers(WebrtcTransportHandlers handlers) override {
        std::lock_guard lock(core_->mutex);
        core_->handlers = std::move(handlers);
    }

    std::shared_ptr<WebrtcVideoTrack> add_video_track(const WebrtcVideoInit& init) override {
        GstCaps* caps = gst_caps_new_simple(
            "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "payload",
            G_TYPE_INT, static_cast<int>(init.payload_type), "clock-rate", G_TYPE_INT, 90000, "profile-level-id",
            G_TYPE_STRING, init.profile_level_id.c_str(), "packetization-mode", G_TYPE_STRING, "1",
            "level-asymmetry-allowed", G_TYPE_STRING, "0", "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "ssrc",
            G_TYPE_UINT, init.ssrc, "a-mid", G_TYPE_STRING, init.mid.c_str(), nullptr);

        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        if (!appsrc) {
            gst_caps_unref(caps);
            throw std::runtime_error("GStreamer appsrc is not available");
        }
        // Sending never waits: when the network cannot keep up and the queue
        // holds two of the largest frames, new packets are dropped and the
        // viewer's gap handling asks for a key frame.
        g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                     "max-bytes", kSendQueueBytes, "block", FALSE, nullptr);
        gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_UPSTREAM);
        gst_bin_add(GST_BIN(pipeline_.get()), appsrc);

        GstPad* sink = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
        if (!sink) {
            gst_caps_unref(caps);
            throw std::runtime_error("webrtcbin gave no video sink pad");
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         caps, nullptr);
            gst_object_unref(transceiver);
        }
        GstPad* src = gst_element_get_static_pad(appsrc, "src");
        GstPadLinkReturn linked = gst_pad_link(src, sink);
        gst_object_unref(sink);
        gst_caps_unref(caps);

        auto track_core = std::make_shared<TrackCore>();
        track_core->connection = core_;
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, track_upstream_probe,
                          new std::weak_ptr<TrackCore>(track_core), &delete_weak_plain<TrackCore>);
        gst_object_unref(src);
        if (linked != GST_PAD_LINK_OK) throw std::runtime_error("Video source did not link to webrtcbin");
        gst_element_sync_state_with_parent(appsrc);
        {
            std::lock_guard lock(core_->mutex);
            core_->tracks.push_back(track_core);
        }
        return std::make_shared<GstTrack>(init.mid, "video", appsrc, nullptr, track_core);
    }

    std::shared_ptr<WebrtcDataChannel> create_data_channel(const std::string& label,
                                                           const WebrtcChannelInit& init) override {
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                                  "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
        if (init.max_retransmits) {
            gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.max_retransmits), nullptr);
        }
        if (init.max_packet_lifetime_ms) {
            gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT,
                              static_cast<int>(*init.max_packet_lifetime_ms), nullptr);
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) throw std::runtime_error("webrtcbin refused the data channel \"" + label + "\"");
        auto wrapped = std::make_shared<GstChannel>(channel, core_);
        g_object_unref(channel);
        return wrapped;
    }

    void set_local_offer() override {
        play();
        Promise created;
        g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, created.get());
        const GstStructure* reply = wait_promise(created.get(), "Creating the offer");
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) throw std::runtime_error("Creating the offer gave no description");
        set_local(offer);
    }

    void set_remote_description(std::string_view sdp, WebrtcSdpType type) override {
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new(&message);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                         message) != GST_SDP_OK) {
            gst_sdp_message_free(message);
            throw std::invalid_argument("Remote description does not parse");
        }
        bool viewer = type == WebrtcSdpType::offer;
        if (viewer) prepare_receiver();
        play();
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
            viewer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
        Promise applied;
        g_signal_emit_by_name(webrtc_.get(), "set-remote-description", description, applied.get());
        gst_webrtc_session_description_free(description);
        wait_promise(applied.get(), "Applying the remote description");
        attach_dtls();
    }

    void set_local_answer() override {
        Promise created;
        g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, created.get());
        const GstStructure* reply = wait_promise(created.get(), "Creating the answer");
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (!answer) throw std::runtime_error("Creating the answer gave no description");
        // webrtcbin makes the transceiver for the offered medium while it
        // creates the answer; announce it before the answer goes out.
        try {
            announce_offered_track();
        } catch (...) {
            gst_webrtc_session_description_free(answer);
            throw;
        }
        set_local(answer);
    }

    std::optional<std::string> local_description() const override {
        GstWebRTCSessionDescription* description = nullptr;
        g_object_get(webrtc_.get(), "local-description", &description, nullptr);
        if (!description) return std::nullopt;
        gchar* text = gst_sdp_message_as_text(description->sdp);
        gst_webrtc_session_description_free(description);
        if (!text) return std::nullopt;
        std::string out(text);
        g_free(text);
        return out;
    }

    WebrtcConnectionState state() const override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) return WebrtcConnectionState::closed;
            if (core_->reported_connected && core_->webrtc_connected) return WebrtcConnectionState::connected;
        }
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc_.get(), "connection-state", &state, nullptr);
        WebrtcConnectionState mapped = map_state(state);
        // Connected waits for the peer's certificate.
        return mapped == WebrtcConnectionState::connected ? WebrtcConnectionState::connecting : mapped;
    }

    std::optional<std::string> remote_certificate_pem() const override {
        return string_property(dtls().get(), "remote-certificate");
    }
    std::optional<std::string> local_certificate_pem() const override {
        return string_property(dtls().get(), "certificate");
    }
    std::optional<WebrtcFingerprint> remote_fingerprint() const override {
        auto pem = remote_certificate_pem();
        if (!pem) return std::nullopt;
        auto digest = certificate_sha256(*pem);
        if (!digest) return std::nullopt;
        return WebrtcFingerprint{"sha-256", fingerprint_hex(*digest)};
    }

    WebrtcStats stats() override;

    void close() override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) return;
            core_->closed = true;
        }
        if (t_handler_depth > 0) {
            // On a GStreamer thread: the pipeline cannot be stopped from here.
            gst_element_call_async(pipeline_.get(), stop_pipeline_async, nullptr, nullptr);
        } else {
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        }
    }

private:
    GRef<GObject> dtls() const {
        std::lock_guard lock(core_->mutex);
        return core_->dtls;
    }

    void play() {
        if (playing_) return;
        if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            throw std::runtime_error("WebRTC pipeline did not start");
        }
        playing_ = true;
    }

    void set_local(GstWebRTCSessionDescription* description) {
        Promise applied;
        g_signal_emit_by_name(webrtc_.get(), "set-local-description", description, applied.get());
        gst_webrtc_session_description_free(description);
        wait_promise(applied.get(), "Applying the local description");
        attach_dtls();
    }

    std::vector<GRef<GstWebRTCRTPTransceiver>> transceivers() const {
        GArray* array = nullptr;
        g_signal_emit_by_name(webrtc_.get(), "get-transceivers", &array);
        std::vector<GRef<GstWebRTCRTPTransceiver>> out;
        if (!array) return out;
        for (guint i = 0; i < array->len; ++i) {
            out.push_back(GRef<GstWebRTCRTPTransceiver>::share(g_array_index(array, GstWebRTCRTPTransceiver*, i)));
        }
        g_array_unref(array);
        return out;
    }

    // Finds the bundled DTLS transport once webrtcbin has made it and watches
    // it for the peer's certificate; the raised receive buffer goes on its
    // ICE transport before any packet flows.
    void attach_dtls() {
        if (dtls()) return;
        GObject* transport = nullptr;
        for (auto& transceiver : transceivers()) {
            GObject* receiver = nullptr;
            g_object_get(transceiver.get(), "receiver", &receiver, nullptr);
            if (!receiver) continue;
            g_object_get(receiver, "transport", &transport, nullptr);
            g_object_unref(receiver);
            if (transport) break;
        }
        if (!transport) {
            GObject* sctp = nullptr;
            g_object_get(webrtc_.get(), "sctp-transport", &sctp, nullptr);
            if (sctp) {
                g_object_get(sctp, "transport", &transport, nullptr);
                g_object_unref(sctp);
            }
        }
        if (!transport) return;
        GRef<GObject> ref(transport);
        GObject* ice = nullptr;
        g_object_get(transport, "transport", &ice, nullptr);
        if (ice) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size")) {
                g_object_set(ice, "receive-buffer-size", kReceiveBufferBytes, nullptr);
            }
            g_object_unref(ice);
        }
        // Either may be the first moment the peer's certificate can be read.
        connect_weak(transport, "notify::remote-certificate", G_CALLBACK(on_remote_certificate), core_);
        connect_weak(transport, "notify::state", G_CALLBACK(on_remote_certificate), core_);
        {
            std::lock_guard lock(core_->mutex);
            core_->dtls = ref;
        }
        core_->try_report_connected();
    }

    void prepare_receiver() {
        if (appsink_) return;
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!sink) throw std::runtime_error("GStreamer appsink is not available");
        GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
        g_object_set(sink, "caps", caps, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u,
                     nullptr);
        gst_caps_unref(caps);
        viewer_track_core_ = std::make_shared<TrackCore>();
        viewer_track_core_->connection = core_;
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = track_new_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<TrackCore>(viewer_track_core_),
                                   &delete_weak_plain<TrackCore>);
        gst_bin_add(GST_BIN(pipeline_.get()), sink);
        gst_element_sync_state_with_parent(sink);
        appsink_ = GRef<GstElement>::share(sink);
        pad_target_ = std::make_shared<PadAddedTarget>();
        pad_target_->appsink = appsink_;
        connect_weak(webrtc_.get(), "pad-added", G_CALLBACK(on_pad_added), pad_target_);
    }

    // webrtcbin adds the receive pad only when the first packet arrives, while
    // the host sends only once both sides are ready: the track is taken from
    // the transceiver made for the offered medium instead.
    void announce_offered_track() {
        if (track_announced_) return;
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(webrtc_.get(), "remote-description", &remote, nullptr);
        for (auto& transceiver : transceivers()) {
            guint index = G_MAXUINT;
            gchar* mid = nullptr;
            g_object_get(transceiver.get(), "mlineindex", &index, "mid", &mid, nullptr);
            std::string mid_text = mid ? mid : "";
            g_free(mid);
            std::string media;
            if (remote && index < gst_sdp_message_medias_len(remote->sdp)) {
                const GstSDPMedia* m = gst_sdp_message_get_media(remote->sdp, index);
                if (const gchar* name = gst_sdp_media_get_media(m)) media = name;
                // The transceiver takes its mid only when the answer is set.
                if (mid_text.empty()) {
                    if (const gchar* offered = gst_sdp_media_get_attribute_val(m, "mid")) mid_text = offered;
                }
            }
            if (media == "application") continue;
            track_announced_ = true;
            {
                std::lock_guard lock(core_->mutex);
                core_->tracks.push_back(viewer_track_core_);
            }
            std::shared_ptr<WebrtcVideoTrack> track =
                std::make_shared<GstTrack>(mid_text, media, nullptr, appsink_.get(), viewer_track_core_);
            core_->emit(&WebrtcTransportHandlers::on_track, std::move(track));
            break;
        }
        if (remote) gst_webrtc_session_description_free(remote);
    }

    std::shared_ptr<Core> core_;
    GRef<GstElement> pipeline_;
    GRef<GstElement> webrtc_;
    GRef<GstElement> appsink_;
    std::shared_ptr<TrackCore> viewer_track_core_;
    std::shared_ptr<PadAddedTarget> pad_target_;
    bool playing_ = false;
    bool track_announced_ = false;
};

// ---------------------------------------------------------------------------
// Statistics. Candidate entries are matched by id only: webrtcbin 1.22.0
// files the local and remote candidates of a pair under each other's type.

struct StatsWalk {
    std::vector<const GstStructure*> entries;
};

gboolean collect_stats(GQuark, const GValue* value, gpointer data) {
    if (G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE)) {
        static_cast<StatsWalk*>(data)->entries.push_back(gst_value_get_structure(value));
    }
    return TRUE;
}

std::optional<std::string> stats_string(const GstStructure* s, const char* field) {
    const gchar* value = gst_structure_get_string(s, field);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string candidate_type_name(const GstStructure* s) {
    auto text = stats_string(s, "candidate-type");
    if (!text) return "unknown";
    if (*text == "host" || *text == "srflx" || *text == "prflx" || *text == "relay") return *text;
    if (*text == "server-reflexive") return "srflx";
    if (*text == "peer-reflexive") return "prflx";
    if (*text == "relayed") return "relay";
    return "unknown";
}

WebrtcCandidate candidate_from(const GstStructure* s) {
    WebrtcCandidate candidate;
    candidate.type = candidate_type_name(s);
    if (auto address = stats_string(s, "address")) candidate.address = *address;
    else if (auto ip = stats_string(s, "ip")) candidate.address = *ip;
    guint port = 0;
    if (gst_structure_get_uint(s, "port", &port) && port <= 65535) candidate.port = static_cast<std::uint16_t>(port);
    return candidate;
}

WebrtcStats GstWebrtcTransport::stats() {
    WebrtcStats out;
    if (core_->is_closed()) return out;
    Promise promise;
    g_signal_emit_by_name(webrtc_.get(), "get-stats", nullptr, promise.get());
    if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return out;
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (!reply) return out;
    StatsWalk walk;
    gst_structure_foreach(reply, collect_stats, &walk);
    auto by_id = [&](const std::string& id) -> const GstStructure* {
        for (const GstStructure* s : walk.entries) {
            auto entry_id = stats_string(s, "id");
            if (entry_id && *entry_id == id) return s;
        }
        return nullptr;
    };
    auto type_of = [](const GstStructure* s) {
        GstWebRTCStatsType type = GstWebRTCStatsType(0);
        gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr);
        return type;
    };
    const GstStructure* pair = nullptr;
    for (const GstStructure* s : walk.entries) {
        if (type_of(s) == GST_WEBRTC_STATS_TRANSPORT) {
            if (auto id = stats_string(s, "selected-candidate-pair-id")) pair = by_id(*id);
        }
        if (type_of(s) == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            gdouble rtt = 0;
            if (gst_structure_get_double(s, "round-trip-time", &rtt) && rtt >= 0) out.rtt_ms = rtt * 1000.0;
        }
    }
    if (!pair) {
        for (const GstStructure* s : walk.entries) {
            if (type_of(s) == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
                pair = s;
                break;
            }
        }
    }
    if (pair) {
        if (auto id = stats_string(pair, "local-candidate-id")) {
            if (const GstStructure* s = by_id(*id)) out.local = candidate_from(s);
        }
        if (auto id = stats_string(pair, "remote-candidate-id")) {
            if (const GstStructure* s = by_id(*id)) out.remote = candidate_from(s);
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<WebrtcTransport> make_webrtc_transport(WebrtcConfig config) {
    // The passwords are wiped however this ends, a refused configuration included.
    struct WipePasswords {
        WebrtcConfig& config;
        ~WipePasswords() {
            for (auto& turn : config.turn_servers) OPENSSL_cleanse(turn.password.data(), turn.password.size());
        }
    } wipe{config};
    if (config.bind_address.empty()) throw std::invalid_argument("WebRTC bind address is required");
    for (const auto& turn : config.turn_servers) {
        if (turn.host.empty() || turn.port == 0) throw std::invalid_argument("Invalid TURN endpoint");
    }
    ensure_gstreamer();
    return std::make_shared<GstWebrtcTransport>(config);
}

std::optional<std::array<std::uint8_t, 32>> certificate_sha256(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return std::nullopt;
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    bool ok = X509_digest(cert, EVP_sha256(), digest.data(), &length) == 1 && length == digest.size();
    X509_free(cert);
    if (!ok) return std::nullopt;
    return digest;
}

std::string fingerprint_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(95);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

}  // namespace remote::peer
