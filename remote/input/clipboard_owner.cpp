#include "remote/input/clipboard_owner.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::input {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Latin-1 (the STRING target) to UTF-8.
std::string latin1_to_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// Valid UTF-8 to Latin-1; nothing when a character lies above U+00FF.
std::optional<std::string> utf8_to_latin1(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto byte = static_cast<unsigned char>(in[i]);
        if (byte < 0x80) {
            out.push_back(in[i]);
        } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < in.size()) {
            const auto next = static_cast<unsigned char>(in[++i]);
            out.push_back(static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Wipes the text's whole buffer and empties it.
void wipe(std::optional<std::string>& text) noexcept {
    if (!text) return;
    text->resize(text->capacity());
    OPENSSL_cleanse(text->data(), text->size());
    text.reset();
}

// A read of another owner's text that is under way.
struct PendingRead {
    std::uint32_t sequence = 0;
    xcb_atom_t target = XCB_NONE;
    SteadyTime started{};
    bool incremental = false;
    bool finished = false;
    std::string data;
    std::optional<ClipboardOwner::Copied> result;
};

}  // namespace

struct ClipboardOwner::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_NONE;
    Clock clock;
    std::uint8_t xfixes_event_base = 0;

    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
    xcb_atom_t text = XCB_NONE;
    xcb_atom_t text_plain = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    xcb_atom_t timestamp = XCB_NONE;
    xcb_atom_t transfer = XCB_NONE;    // where conversions of other owners land
    xcb_atom_t time_probe = XCB_NONE;  // touched to learn the server time
    xcb_atom_t manager = XCB_NONE;
    xcb_atom_t save_targets = XCB_NONE;

    // Selection-owner changes seen on CLIPBOARD, and the count last examined.
    std::uint32_t sequence = 0;
    std::uint32_t last_sequence = 0;

    // Text we own, and the server time at which we took the selection.
    std::optional<std::string> owned;
    xcb_timestamp_t owned_time = XCB_CURRENT_TIME;

    std::optional<PendingRead> read;

    // Set while waiting for the server time after touching time_probe.
    std::optional<xcb_timestamp_t> probe_time;
    // Set when the clipboard manager answered our save request.
    bool manager_answered = false;

    ~Impl() {
        wipe(owned);
        if (conn) {
            if (window != XCB_NONE) xcb_destroy_window(conn, window);
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
    }

    SteadyTime now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

    xcb_atom_t intern(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (!reply) throw std::runtime_error("Cannot create clipboard owner window");
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    void create(std::string_view display_name) {
        const std::string name(display_name);
        conn = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
        if (!conn || xcb_connection_has_error(conn)) throw std::runtime_error("Cannot create clipboard owner window");

        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(conn, &xcb_xfixes_id);
        if (!fixes || !fixes->present) throw std::runtime_error("Cannot create clipboard owner window");
        xfixes_event_base = fixes->first_event;
        std::free(xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));

        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        window = xcb_generate_id(conn);
        const std::uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        const xcb_void_cookie_t made = xcb_create_window_checked(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                                                                 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                                                 XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask_values);
        if (xcb_generic_error_t* error = xcb_request_check(conn, made)) {
            std::free(error);
            window = XCB_NONE;
            throw std::runtime_error("Cannot create clipboard owner window");
        }
        static constexpr char kTitle[] = "ZERAV clipboard";
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof kTitle - 1, kTitle);

        clipboard = intern("CLIPBOARD");
        targets = intern("TARGETS");
        utf8 = intern("UTF8_STRING");
        text = intern("TEXT");
        text_plain = intern("text/plain;charset=utf-8");
        incr = intern("INCR");
        timestamp = intern("TIMESTAMP");
        transfer = intern("ZERAV_CLIPBOARD_TRANSFER");
        time_probe = intern("ZERAV_CLIPBOARD_TIME");
        manager = intern("CLIPBOARD_MANAGER");
        save_targets = intern("SAVE_TARGETS");

        xcb_xfixes_select_selection_input(conn, window, clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xcb_flush(conn);
    }

    bool usable() const { return conn && !xcb_connection_has_error(conn); }

    void pump() {
        if (!usable()) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            handle(event);
            std::free(event);
        }
    }

    // Waits up to `limit` of real time for the condition, handling events meanwhile.
    template <typename Done>
    bool wait_until(Done done, std::chrono::milliseconds limit) {
        const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
        xcb_flush(conn);
        while (usable()) {
            pump();
            if (done()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(conn), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
        return false;
    }

    void handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == xfixes_event_base + XCB_XFIXES_SELECTION_NOTIFY) {
            const auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
            if (notify->selection == clipboard) ++sequence;
            return;
        }
        switch (type) {
        case XCB_SELECTION_NOTIFY: on_selection_notify(reinterpret_cast<xcb_selection_notify_event_t*>(event)); break;
        case XCB_PROPERTY_NOTIFY: on_property_notify(reinterpret_cast<xcb_property_notify_event_t*>(event)); break;
        case XCB_SELECTION_REQUEST: serve(reinterpret_cast<xcb_selection_request_event_t*>(event)); break;
        case XCB_SELECTION_CLEAR: {
            const auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
            if (clear->selection == clipboard) wipe(owned);
            break;
        }
        default: break;
        }
    }

    // --- reading another owner's text ---

    void start_conversion(xcb_atom_t target) {
        xcb_delete_property(conn, window, transfer);
        xcb_convert_selection(conn, window, clipboard, target, transfer, XCB_CURRENT_TIME);
        xcb_flush(conn);
        read->target = target;
    }

    void finish(std::optional<Copied> result) {
        read->finished = true;
        read->incremental = false;
        read->result = std::move(result);
    }

    // The text is longer than can be shared: what was read of it goes.
    void finish_too_long() {
        read->data = std::string();
        finish(Copied{{}, true});
    }

    void finish_with_bytes(std::string bytes) {
        if (read->target == XCB_ATOM_STRING) bytes = latin1_to_utf8(bytes);
        const std::size_t zero = bytes.find('\0');
        if (zero != std::string::npos) bytes.resize(zero);
        if (bytes.size() > kMaxText) {
            finish_too_long();
        } else if (!remote::is_valid_utf8(bytes)) {
            finish(std::nullopt);
        } else {
            finish(Copied{std::move(bytes), false});
        }
    }

    void on_selection_notify(const xcb_selection_notify_event_t* notify) {
        if (notify->requestor != window) return;
        if (notify->selection == manager) {
            manager_answered = true;
            return;
        }
        if (notify->selection != clipboard || !read || read->finished || read->incremental) return;
        if (notify->property == XCB_NONE) {
            // The owner refused this target: try plain STRING once, then pass the change over.
            if (read->target == utf8) {
                start_conversion(XCB_ATOM_STRING);
            } else {
                finish(std::nullopt);
            }
            return;
        }
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 1, window, transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxText / 4 + 1), nullptr);
        if (!reply) {
            finish(std::nullopt);
            return;
        }
        if (reply->type == incr) {
            // Incremental transfer: the announced size is a lower bound of what follows.
            std::uint32_t announced = 0;
            if (xcb_get_property_value_length(reply) >= 4)
                std::memcpy(&announced, xcb_get_property_value(reply), sizeof announced);
            if (announced > kMaxText) {
                finish_too_long();
            } else {
                read->incremental = true;  // deleting the property above asked for the first chunk
                read->data.clear();
            }
        } else if (reply->format != 8) {
            finish(std::nullopt);
        } else if (reply->bytes_after != 0) {
            finish_too_long();  // more than kMaxText bytes even before any conversion
        } else {
            finish_with_bytes(std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                          static_cast<std::size_t>(xcb_get_property_value_length(reply))));
        }
        std::free(reply);
        xcb_flush(conn);
    }

    void on_property_notify(const xcb_property_notify_event_t* notify) {
        if (notify->window != window) return;
        if (notify->atom == time_probe) {
            probe_time = notify->time;
            return;
        }
        if (notify->atom != transfer || notify->state != XCB_PROPERTY_NEW_VALUE) return;
        if (!read || !read->incremental) return;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 1, window, transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxText / 4 + 1), nullptr);
        if (!reply) {
            finish(std::nullopt);
            return;
        }
        const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
        if (reply->format != 8 && length != 0) {
            finish(std::nullopt);
        } else if (length == 0) {
            finish_with_bytes(std::move(read->data));  // a zero-length chunk ends the transfer
        } else if (read->data.size() + length + reply->bytes_after > kMaxText) {
            finish_too_long();
        } else {
            read->data.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
        }
        std::free(reply);
        xcb_flush(conn);
    }

    // --- owning text ---

    std::optional<xcb_timestamp_t> server_time() {
        probe_time.reset();
        xcb_change_property(conn, XCB_PROP_MODE_APPEND, window, time_probe, XCB_ATOM_STRING, 8, 0, nullptr);
        if (!wait_until([&] { return probe_time.has_value(); }, std::chrono::milliseconds(1000))) return std::nullopt;
        return probe_time;
    }

    void serve(const xcb_selection_request_event_t* request) {
        xcb_selection_notify_event_t reply{};
        reply.response_type = XCB_SELECTION_NOTIFY;
        reply.time = request->time;
        reply.requestor = request->requestor;
        reply.selection = request->selection;
        reply.target = request->target;
        reply.property = XCB_NONE;

        const xcb_atom_t property = request->property == XCB_NONE ? request->target : request->property;
        const bool current = request->time == XCB_CURRENT_TIME || request->time >= owned_time;
        if (request->selection == clipboard && owned && current) {
            const std::string& value = *owned;
            if (request->target == targets) {
                const xcb_atom_t offered[] = {targets, timestamp, utf8, XCB_ATOM_STRING, text, text_plain};
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32,
                                    std::size(offered), offered);
                reply.property = property;
            } else if (request->target == timestamp) {
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                    &owned_time);
                reply.property = property;
            } else if (request->target == utf8 || request->target == text || request->target == text_plain) {
                const xcb_atom_t type = request->target == text_plain ? text_plain : utf8;
                xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, type, 8,
                                    static_cast<std::uint32_t>(value.size()), value.data());
                reply.property = property;
            } else if (request->target == XCB_ATOM_STRING) {
                if (const auto latin1 = utf8_to_latin1(value)) {
                    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_STRING, 8,
                                        static_cast<std::uint32_t>(latin1->size()), latin1->data());
                    reply.property = property;
                }
            }
        }
        xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
        xcb_flush(conn);
    }

    xcb_window_t selection_owner(xcb_atom_t selection) {
        xcb_get_selection_owner_reply_t* reply =
            xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, selection), nullptr);
        if (!reply) return XCB_NONE;
        const xcb_window_t owner = reply->owner;
        std::free(reply);
        return owner;
    }

    // Before the window goes away: X drops a selection with its owner, so text
    // we still own is handed to a running clipboard manager to keep.
    void hand_over_to_manager() {
        if (!usable() || !owned) return;
        pump();
        if (!owned || selection_owner(manager) == XCB_NONE) return;
        manager_answered = false;
        xcb_convert_selection(conn, window, manager, save_targets, XCB_NONE, XCB_CURRENT_TIME);
        wait_until([&] { return manager_answered; }, std::chrono::milliseconds(2000));
    }
};

ClipboardOwner::ClipboardOwner(std::string_view display_name, Clock clock) : impl_(std::make_unique<Impl>()) {
    impl_->clock = std::move(clock);
    impl_->create(display_name);
}

ClipboardOwner::~ClipboardOwner() {
    try {
        impl_->hand_over_to_manager();
    } catch (...) {
        // Handing the text to the clipboard manager is a courtesy; a failure
        // only loses the copied text, and a destructor must not throw.
    }
}

void ClipboardOwner::mark_seen() {
    impl_->pump();
    impl_->read.reset();
    impl_->last_sequence = impl_->sequence;
}

std::optional<ClipboardOwner::Copied> ClipboardOwner::poll_text() {
    Impl& d = *impl_;
    if (!d.usable()) return std::nullopt;
    d.pump();
    if (d.read) {
        if (d.read->finished) {
            std::optional<Copied> result = std::move(d.read->result);
            d.last_sequence = d.read->sequence;
            d.read.reset();
            return result;
        }
        if (d.now() - d.read->started >= kConversionTimeout) {
            d.last_sequence = d.read->sequence;  // the owner did not answer: give up on that change
            d.read.reset();
            xcb_delete_property(d.conn, d.window, d.transfer);
            xcb_flush(d.conn);
        }
        return std::nullopt;
    }
    const std::uint32_t seen = d.sequence;
    if (seen == d.last_sequence) return std::nullopt;
    const xcb_window_t owner = d.selection_owner(d.clipboard);
    if (owner == d.window || owner == XCB_NONE) {
        d.last_sequence = seen;  // our own change, or the clipboard was emptied
        return std::nullopt;
    }
    d.read.emplace();
    d.read->sequence = seen;
    d.read->started = d.now();
    d.start_conversion(d.utf8);
    return std::nullopt;
}

bool ClipboardOwner::set_text(std::string_view text) {
    if (text.size() > kMaxText || text.find('\0') != std::string_view::npos)
        throw std::invalid_argument("Invalid clipboard text size");
    if (!remote::is_valid_utf8(text)) throw std::invalid_argument("Invalid clipboard UTF-8");
    Impl& d = *impl_;
    if (!d.usable()) return false;
    const std::optional<xcb_timestamp_t> time = d.server_time();
    if (!time) return false;
    xcb_set_selection_owner(d.conn, d.window, d.clipboard, *time);
    if (d.selection_owner(d.clipboard) != d.window) return false;
    wipe(d.owned);
    d.owned = std::string(text);
    d.owned_time = *time;
    return true;
}

void ClipboardOwner::pump_messages() { impl_->pump(); }

bool ClipboardOwner::owns_text() {
    impl_->pump();
    return impl_->usable() && impl_->owned.has_value();
}

int ClipboardOwner::file_descriptor() const noexcept { return impl_->conn ? xcb_get_file_descriptor(impl_->conn) : -1; }

std::uint32_t ClipboardOwner::window() const noexcept { return impl_->window; }

}  // namespace remote::input
