#include "remote/peer/webrtc_channel.hpp"

#include <cstring>

namespace remote::peer::gst {
namespace {

// Messages a remote channel may carry before its owner set its handlers.
constexpr std::size_t kMaxPendingMessages = 256;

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

}  // namespace

std::shared_ptr<WebrtcDataChannel> wrap_data_channel(GstWebRTCDataChannel* channel,
                                                     const std::shared_ptr<Core>& connection) {
    return std::make_shared<GstChannel>(channel, connection);
}

}  // namespace remote::peer::gst
