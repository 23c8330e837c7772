// test-labels: x11
#include "remote/input/clipboard_owner.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "remote/input/clipboard_keeper.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using remote::input::ClipboardKeeper;
using remote::input::ClipboardOwner;
using namespace std::chrono_literals;

// Every test on a display of its own program: the tests count the clipboard's
// owner changes and the requests they bring, and on the test environment's
// display other test programs running beside this one take the clipboard too.
class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        server_ = std::make_unique<remote::media::testing::PrivateXServer>(640, 480);
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    void TearDown() override { server_.reset(); }

private:
    std::unique_ptr<remote::media::testing::PrivateXServer> server_;
};
[[maybe_unused]] const ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Another client (xclip) takes the clipboard with the given bytes.
void other_client_sets(const std::string& bytes, const std::string& target = "") {
    const std::string command = "xclip -selection clipboard -i" + (target.empty() ? "" : " -t " + target);
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), pipe);
    ::pclose(pipe);
}

// Another client reads the clipboard while our owner keeps serving it.
std::string other_client_reads(ClipboardOwner& owner) {
    auto reader = std::async(std::launch::async, [] { return run("timeout 10 xclip -selection clipboard -o"); });
    while (reader.wait_for(5ms) != std::future_status::ready) owner.pump_messages();
    return reader.get();
}

// Polls (as the session does every pass) until a change is read or the budget runs out.
std::optional<ClipboardOwner::Copied> poll_for_copy(ClipboardOwner& owner, int passes = 300) {
    for (int i = 0; i < passes; ++i) {
        owner.pump_messages();
        if (auto copied = owner.poll_text()) return copied;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The text of the change read; one reported as too long fails the test.
std::optional<std::string> poll_for_text(ClipboardOwner& owner, int passes = 300) {
    std::optional<ClipboardOwner::Copied> copied = poll_for_copy(owner, passes);
    if (!copied) return std::nullopt;
    EXPECT_FALSE(copied->too_long);
    return copied->text;
}

// A bare X client that owns CLIPBOARD and answers requests its own way:
// with `text` as STRING only, with no text target, not at all, or with `text`
// as UTF8_STRING in an incremental transfer that announces `announced` bytes
// and then sends chunks of 4096 bytes, each once the last one was taken.
class FakeOwner {
public:
    enum class Mode { latin1_only, no_text, silent, incremental };

    FakeOwner(Mode mode, std::string text = {}, std::uint32_t announced = 0)
        : mode_(mode), latin1_(std::move(text)), announced_(announced) {
        conn_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        utf8_ = atom("UTF8_STRING");
        incr_ = atom("INCR");
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(conn_);
    }
    ~FakeOwner() { xcb_disconnect(conn_); }

    void pump() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST) {
                const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
                ++requests_;
                if (mode_ != Mode::silent) answer(request);
            } else if (type == XCB_PROPERTY_NOTIFY) {
                const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
                if (notify->window == requestor_ && notify->atom == property_ && notify->state == XCB_PROPERTY_DELETE &&
                    sent_ <= latin1_.size())
                    send_chunk();
            }
            std::free(event);
        }
    }
    int requests() const { return requests_; }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void send_chunk() {
        const std::size_t size = std::min<std::size_t>(4096, latin1_.size() - sent_);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8,
                            static_cast<std::uint32_t>(size), latin1_.data() + sent_);
        sent_ += size == 0 ? 1 : size;  // past the end once the closing empty chunk went
        xcb_flush(conn_);
    }
    void answer(const xcb_selection_request_event_t* request) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = XCB_NONE;
        if (mode_ == Mode::latin1_only && request->target == XCB_ATOM_STRING) {
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request->requestor, request->property, XCB_ATOM_STRING, 8,
                                latin1_.size(), latin1_.data());
            notify.property = request->property;
        }
        if (mode_ == Mode::incremental && request->target == utf8_) {
            requestor_ = request->requestor;
            property_ = request->property;
            const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
            xcb_change_window_attributes(conn_, requestor_, XCB_CW_EVENT_MASK, mask);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, requestor_, property_, incr_, 32, 1, &announced_);
            notify.property = request->property;
        }
        xcb_send_event(conn_, 0, request->requestor, 0, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_);
    }

    Mode mode_;
    std::string latin1_;
    std::uint32_t announced_;
    xcb_connection_t* conn_;
    xcb_window_t window_;
    xcb_atom_t clipboard_, utf8_, incr_;
    xcb_window_t requestor_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
    std::size_t sent_ = 0;
    int requests_ = 0;
};

TEST(ClipboardOwner, OwnTextIsNotReadBackAndOthersReadItIntact) {
    ClipboardOwner owner;
    std::string text;
    while (text.size() + 7 <= ClipboardOwner::kMaxText)
        text +=
            "\xED\x95\x9C"
            "abcd";  // 한abcd
    text.append(ClipboardOwner::kMaxText - text.size(), 'z');
    ASSERT_EQ(text.size(), ClipboardOwner::kMaxText);

    ASSERT_TRUE(owner.set_text(text));
    EXPECT_FALSE(poll_for_text(owner, 30).has_value());
    EXPECT_EQ(other_client_reads(owner), text);
    EXPECT_FALSE(poll_for_text(owner, 10).has_value());
}

TEST(ClipboardOwner, AnotherClientsTextIsReturnedExactlyOnce) {
    ClipboardOwner owner;
    const std::string text = "\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80 clipboard";  // 안녕 😀
    other_client_sets(text);
    EXPECT_EQ(poll_for_text(owner), text);
    EXPECT_FALSE(poll_for_text(owner, 30).has_value());
}

TEST(ClipboardOwner, MarkSeenSkipsEarlierChanges) {
    ClipboardOwner owner;
    other_client_sets("copied before sharing began");
    for (int i = 0; i < 20; ++i) {  // let the owner-change notification arrive
        owner.pump_messages();
        std::this_thread::sleep_for(10ms);
    }
    owner.mark_seen();
    EXPECT_FALSE(poll_for_text(owner, 30).has_value());
    other_client_sets("copied afterwards");
    EXPECT_EQ(poll_for_text(owner), "copied afterwards");
}

std::unique_ptr<FakeOwner> copied_by_xclip(const std::string& text) {
    other_client_sets(text);
    return nullptr;
}

// 한 in UTF-8, `count` times.
std::string hangul(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xED\x95\x9C";
    return text;
}

// A copy whose text needs more than 32768 bytes of UTF-8 is reported as too
// long, however it arrives, and without its text; a text of the limit is
// read whole; after either, the next copy is read as usual.
TEST(ClipboardOwner, ACopyAboveTheLimitIsReportedWithoutItsText) {
    ClipboardOwner owner;
    const std::string at_limit = std::string(ClipboardOwner::kMaxText - 3, 'a') + hangul(1);
    struct Case {
        const char* name;
        // Makes the copy: xclip, or a fake owner that the test pumps.
        std::function<std::unique_ptr<FakeOwner>()> copy;
        std::optional<std::string> text;  // none: reported as too long
    } cases[] = {
        {"32768 bytes", [&] { return copied_by_xclip(at_limit); }, at_limit},
        {"one byte more", [] { return copied_by_xclip(std::string(ClipboardOwner::kMaxText + 1, 'a')); }, std::nullopt},
        {"33000 bytes", [] { return copied_by_xclip(std::string(33000, 'b')); }, std::nullopt},
        {"70000 bytes", [] { return copied_by_xclip(std::string(70000, 'c')); }, std::nullopt},
        // 11000 characters, 33000 bytes.
        {"Korean above the limit", [] { return copied_by_xclip(hangul(11000)); }, std::nullopt},
        // 20000 Latin-1 bytes that need 40000 in UTF-8.
        {"Latin-1 above the limit once converted",
         [] { return std::make_unique<FakeOwner>(FakeOwner::Mode::latin1_only, std::string(20000, '\xE9')); },
         std::nullopt},
        {"incremental, announced above the limit",
         [] { return std::make_unique<FakeOwner>(FakeOwner::Mode::incremental, std::string(40000, 'd'), 40000); },
         std::nullopt},
        // The announced size is only a lower bound.
        {"incremental, its chunks above the limit",
         [] { return std::make_unique<FakeOwner>(FakeOwner::Mode::incremental, std::string(40000, 'e'), 100); },
         std::nullopt},
        {"incremental within the limit",
         [] { return std::make_unique<FakeOwner>(FakeOwner::Mode::incremental, std::string(30000, 'f'), 100); },
         std::string(30000, 'f')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeOwner> fake = c.copy();
        std::optional<ClipboardOwner::Copied> copied;
        for (int i = 0; i < 1000 && !copied; ++i) {
            if (fake) fake->pump();
            owner.pump_messages();
            copied = owner.poll_text();
            if (!copied) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(copied.has_value());
        EXPECT_EQ(copied->too_long, !c.text.has_value());
        EXPECT_EQ(copied->text, c.text.value_or(""));
        // Reported once.
        for (int i = 0; i < 20; ++i) {
            if (fake) fake->pump();
            owner.pump_messages();
            EXPECT_FALSE(owner.poll_text().has_value());
        }
        other_client_sets("small");
        EXPECT_EQ(poll_for_text(owner), "small");
    }
}

TEST(ClipboardOwner, OwnerWithoutTextIsPassedOverOnce) {
    ClipboardOwner owner;
    FakeOwner image(FakeOwner::Mode::no_text);
    for (int i = 0; i < 100; ++i) {
        image.pump();
        owner.pump_messages();
        EXPECT_FALSE(owner.poll_text().has_value());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(image.requests(), 2);  // UTF8_STRING, then STRING; never again for this change
}

TEST(ClipboardOwner, Latin1OnlyOwnerIsConvertedToUtf8) {
    ClipboardOwner owner;
    FakeOwner latin1(FakeOwner::Mode::latin1_only, "caf\xE9");
    std::optional<ClipboardOwner::Copied> copied;
    for (int i = 0; i < 300 && !copied; ++i) {
        latin1.pump();
        owner.pump_messages();
        copied = owner.poll_text();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(copied.has_value());
    EXPECT_FALSE(copied->too_long);
    EXPECT_EQ(copied->text, "caf\xC3\xA9");
}

TEST(ClipboardOwner, UnansweredConversionGivesUpAfterTheTimeout) {
    auto now = std::chrono::steady_clock::now();
    ClipboardOwner owner({}, [&] { return now; });
    {
        FakeOwner silent(FakeOwner::Mode::silent);
        for (int i = 0; i < 100 && silent.requests() == 0; ++i) {
            silent.pump();
            EXPECT_FALSE(owner.poll_text().has_value());
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(silent.requests(), 1);
        now += ClipboardOwner::kConversionTimeout;
        EXPECT_FALSE(owner.poll_text().has_value());
    }
    other_client_sets("after the silent owner");
    EXPECT_EQ(poll_for_text(owner), "after the silent owner");
}

TEST(ClipboardOwner, SetTextRefusesBadInput) {
    ClipboardOwner owner;
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {std::string(ClipboardOwner::kMaxText + 1, 'a'), "Invalid clipboard text size"},
        {std::string("a\0b", 3), "Invalid clipboard text size"},
        {"\xC3\x28", "Invalid clipboard UTF-8"},
        {"\xED\xA0\x80", "Invalid clipboard UTF-8"},
    };
    for (const auto& c : cases) {
        try {
            owner.set_text(c.text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(c.text);
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_TRUE(owner.set_text(""));
    EXPECT_EQ(other_client_reads(owner), "");
}

// A minimal clipboard manager on a thread of its own: on SAVE_TARGETS it
// copies the clipboard's UTF-8 text and answers the request.
class FakeManager {
public:
    FakeManager() {
        conn_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        manager_ = atom("CLIPBOARD_MANAGER");
        clipboard_ = atom("CLIPBOARD");
        utf8_ = atom("UTF8_STRING");
        save_ = atom("SAVE_TARGETS");
        keep_ = atom("KEPT_TEXT");
        xcb_set_selection_owner(conn_, window_, manager_, XCB_CURRENT_TIME);
        xcb_flush(conn_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeManager() {
        thread_.join();
        xcb_disconnect(conn_);
    }
    std::string kept() {
        thread_.join();
        thread_ = std::thread([] {});
        return kept_;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }
    void run() {
        std::optional<xcb_selection_request_event_t> save_request;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(conn_);
            if (!event) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST) {
                const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
                if (request->selection == manager_ && request->target == save_) {
                    save_request = *request;
                    xcb_convert_selection(conn_, window_, clipboard_, utf8_, keep_, XCB_CURRENT_TIME);
                    xcb_flush(conn_);
                }
            } else if (type == XCB_SELECTION_NOTIFY && save_request) {
                auto* reply = xcb_get_property_reply(
                    conn_, xcb_get_property(conn_, 1, window_, keep_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16), nullptr);
                if (reply) {
                    kept_.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                                 xcb_get_property_value_length(reply));
                    std::free(reply);
                }
                xcb_selection_notify_event_t done{};
                done.response_type = XCB_SELECTION_NOTIFY;
                done.requestor = save_request->requestor;
                done.selection = manager_;
                done.target = save_;
                done.property = XCB_NONE;
                xcb_send_event(conn_, 0, save_request->requestor, 0, reinterpret_cast<const char*>(&done));
                xcb_flush(conn_);
                std::free(event);
                return;
            }
            std::free(event);
        }
    }

    xcb_connection_t* conn_;
    xcb_window_t window_;
    xcb_atom_t manager_, clipboard_, utf8_, save_, keep_;
    std::string kept_;
    std::thread thread_;
};

TEST(ClipboardOwner, OwnedTextIsHandedToTheClipboardManagerOnExit) {
    FakeManager manager;
    {
        ClipboardOwner owner;
        ASSERT_TRUE(owner.set_text("keep me \xF0\x9F\x93\x8B"));
    }
    EXPECT_EQ(manager.kept(), "keep me \xF0\x9F\x93\x8B");
}

// Another client's watch on a window, which the X server tells of the
// window's destruction.
class WindowWatch {
public:
    explicit WindowWatch(std::uint32_t window) {
        conn_ = xcb_connect(nullptr, nullptr);
        const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        if (xcb_generic_error_t* error = xcb_request_check(
                conn_, xcb_change_window_attributes_checked(conn_, window, XCB_CW_EVENT_MASK, mask))) {
            std::free(error);
            destroyed_ = true;
        }
    }
    ~WindowWatch() { xcb_disconnect(conn_); }

    // Whether the window is destroyed by now (a round trip to the server).
    bool destroyed_now() {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        take_events();
        return destroyed_;
    }
    // Waits for the window's destruction; false when 10 s pass without it.
    bool destroyed() {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        for (take_events(); !destroyed_; take_events()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
        return true;
    }

private:
    void take_events() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            if ((event->response_type & 0x7F) == XCB_DESTROY_NOTIFY) destroyed_ = true;
            std::free(event);
        }
    }

    xcb_connection_t* conn_;
    bool destroyed_ = false;
};

std::string read_clipboard() { return run("timeout 10 xclip -selection clipboard -o"); }

// Kept owners answer other clients with nobody else pumping their messages:
// the newest kept text is served, an owner whose text was taken goes, and
// once another client copies the last one goes too.
TEST(ClipboardKeeper, KeptTextIsServedUntilAnotherClientTakesTheClipboard) {
    ClipboardKeeper keeper;
    auto first = std::make_unique<ClipboardOwner>();
    ASSERT_TRUE(first->set_text("received first \xED\x95\x9C"));
    WindowWatch first_window(first->window());
    keeper.keep(std::move(first));
    EXPECT_EQ(read_clipboard(), "received first \xED\x95\x9C");
    EXPECT_EQ(read_clipboard(), "received first \xED\x95\x9C");
    EXPECT_FALSE(first_window.destroyed_now());

    // A later session's owner writes received text and is kept in its turn.
    auto second = std::make_unique<ClipboardOwner>();
    ASSERT_TRUE(second->set_text("received second"));
    WindowWatch second_window(second->window());
    keeper.keep(std::move(second));
    EXPECT_TRUE(first_window.destroyed());
    EXPECT_EQ(read_clipboard(), "received second");

    other_client_sets("copied here afterwards");
    EXPECT_TRUE(second_window.destroyed());
    EXPECT_EQ(read_clipboard(), "copied here afterwards");
}

// An owner that holds no text of its own is not kept: it never set any, or
// another client took the clipboard from it.
TEST(ClipboardKeeper, AnOwnerWithoutItsTextIsNotKept) {
    for (const bool wrote : {false, true}) {
        SCOPED_TRACE(wrote ? "its text was taken" : "it never wrote");
        ClipboardKeeper keeper;
        auto owner = std::make_unique<ClipboardOwner>();
        if (wrote) {
            ASSERT_TRUE(owner->set_text("written, then replaced"));
            other_client_sets("the other client's copy");
            // Read back once the server made the other client the owner: our
            // loss of the selection is on the owner's connection by then.
            ASSERT_EQ(read_clipboard(), "the other client's copy");
        }
        WindowWatch window(owner->window());
        keeper.keep(std::move(owner));
        EXPECT_TRUE(window.destroyed());
        if (wrote) {
            EXPECT_EQ(read_clipboard(), "the other client's copy");
        }
    }
}

TEST(ClipboardKeeper, TextStillKeptWhenTheKeeperEndsIsHandedToTheClipboardManager) {
    FakeManager manager;
    {
        ClipboardKeeper keeper;
        auto owner = std::make_unique<ClipboardOwner>();
        ASSERT_TRUE(owner->set_text("kept until the program exits"));
        keeper.keep(std::move(owner));
    }
    EXPECT_EQ(manager.kept(), "kept until the program exits");
}

}  // namespace
