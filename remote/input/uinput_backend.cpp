#include "remote/input/uinput_backend.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "remote/common/errors.hpp"
#include "remote/input/scan_codes.hpp"

namespace remote::input {

namespace {

using Ev = InjectedEvent;

void wheel(std::vector<UinputEvent>& out, std::int32_t& rest, std::int32_t delta, std::uint16_t hi_res,
           std::uint16_t notches) {
    out.push_back({EV_REL, hi_res, delta});
    rest += delta;
    const std::int32_t whole = rest / 120;
    rest -= whole * 120;
    if (whole != 0) out.push_back({EV_REL, notches, whole});
}

}  // namespace

std::vector<UinputEvent> UinputTranslator::translate(const InjectedEvent& e, const PointerArea& primary,
                                                     const PointerArea& desktop) {
    std::vector<UinputEvent> out;
    if (e.kind == Ev::Kind::mouse) {
        if ((e.flags & Ev::kMove) && (e.flags & Ev::kAbsolute)) {
            const PointerArea& area = (e.flags & Ev::kVirtualDesk) ? desktop : primary;
            out.push_back({EV_ABS, ABS_X, area.x + position_pixel(e.dx, area.width)});
            out.push_back({EV_ABS, ABS_Y, area.y + position_pixel(e.dy, area.height)});
        }
        const struct {
            std::uint32_t flag;
            std::uint16_t code;
            std::int32_t value;
        } buttons[] = {
            {Ev::kLeftDown, BTN_LEFT, 1},     {Ev::kLeftUp, BTN_LEFT, 0},     {Ev::kRightDown, BTN_RIGHT, 1},
            {Ev::kRightUp, BTN_RIGHT, 0},     {Ev::kMiddleDown, BTN_MIDDLE, 1}, {Ev::kMiddleUp, BTN_MIDDLE, 0},
        };
        for (const auto& b : buttons) {
            if (e.flags & b.flag) out.push_back({EV_KEY, b.code, b.value});
        }
        if (e.flags & Ev::kWheel) wheel(out, wheel_rest_[0], e.data, REL_WHEEL_HI_RES, REL_WHEEL);
        if (e.flags & Ev::kHWheel) wheel(out, wheel_rest_[1], e.data, REL_HWHEEL_HI_RES, REL_HWHEEL);
    } else if (!(e.flags & Ev::kUnicode)) {
        const std::uint32_t index = (e.scan & 127u) + ((e.flags & Ev::kExtendedKey) ? 128u : 0u);
        const std::uint16_t code = evdev_from_key_index(index);
        if (code != 0) out.push_back({EV_KEY, code, (e.flags & Ev::kKeyUp) ? 0 : 1});
    }
    if (!out.empty()) out.push_back({EV_SYN, SYN_REPORT, 0});
    return out;
}

struct UinputBackend::Impl {
    int fd = -1;
    xcb_connection_t* conn = nullptr;
    XTestBackend xtest;
    UinputTranslator translator;

    Impl(int uinput_fd, std::string display_name, pid_t session_pid)
        : fd(uinput_fd), xtest(display_name, session_pid) {
        conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
    }
    ~Impl() {
        if (fd >= 0) {
            ::ioctl(fd, UI_DEV_DESTROY);
            ::close(fd);
        }
        if (conn) xcb_disconnect(conn);
    }

    void ioctl_or_throw(unsigned long request, long value, const char* step) {
        if (::ioctl(fd, request, value) != 0) remote::throw_last_errno(step);
    }

    void create() {
        if (xcb_connection_has_error(conn)) throw std::runtime_error("Open the X display for uinput failed");
        const PointerArea root = pointer_area(conn, true);
        for (int type : {EV_KEY, EV_REL, EV_ABS, EV_SYN}) ioctl_or_throw(UI_SET_EVBIT, type, "Enable uinput event type");
        for (std::uint32_t index = 0; index < 256; ++index) {
            if (const std::uint16_t code = evdev_from_key_index(index)) ioctl_or_throw(UI_SET_KEYBIT, code, "Enable uinput key");
        }
        for (int code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ioctl_or_throw(UI_SET_KEYBIT, code, "Enable uinput button");
        for (int code : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}) {
            ioctl_or_throw(UI_SET_RELBIT, code, "Enable uinput wheel");
        }
        for (int code : {ABS_X, ABS_Y}) ioctl_or_throw(UI_SET_ABSBIT, code, "Enable uinput axis");
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x5A52;
        setup.id.product = 0x0001;
        std::snprintf(setup.name, sizeof setup.name, "%s", kUinputDeviceName);
        if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) remote::throw_last_errno("Set up uinput device");
        for (const auto& [code, size] : {std::pair{ABS_X, root.width}, std::pair{ABS_Y, root.height}}) {
            uinput_abs_setup axis{};
            axis.code = std::uint16_t(code);
            axis.absinfo.minimum = 0;
            axis.absinfo.maximum = std::max(size - 1, 1);
            if (::ioctl(fd, UI_ABS_SETUP, &axis) != 0) remote::throw_last_errno("Set up uinput axis");
        }
        if (::ioctl(fd, UI_DEV_CREATE) != 0) remote::throw_last_errno("Create uinput device");
    }

    bool write_events(const std::vector<UinputEvent>& events) {
        std::vector<input_event> raw(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            raw[i] = input_event{};
            raw[i].type = events[i].type;
            raw[i].code = events[i].code;
            raw[i].value = events[i].value;
        }
        const std::size_t bytes = raw.size() * sizeof(input_event);
        for (;;) {
            const ssize_t n = ::write(fd, raw.data(), bytes);
            if (n < 0 && errno == EINTR) continue;
            return n == ssize_t(bytes);
        }
    }
};

UinputBackend::UinputBackend(int uinput_fd, std::string display_name, pid_t session_pid)
    : impl_(std::make_unique<Impl>(uinput_fd, std::move(display_name), session_pid)) {
    impl_->create();
}

UinputBackend::~UinputBackend() = default;

SendOutcome UinputBackend::send(std::span<const InjectedEvent> events, bool text) {
    Impl& d = *impl_;
    if (text) return d.xtest.send(events, true);
    if (xcb_connection_has_error(d.conn)) return {0, remote::status::kBrokenPipe};
    const PointerArea primary = pointer_area(d.conn, false);
    const PointerArea desktop = pointer_area(d.conn, true);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const std::vector<UinputEvent> out = d.translator.translate(events[i], primary, desktop);
        if (!out.empty() && !d.write_events(out)) return {i, remote::win32_status_from_errno(errno)};
    }
    return {events.size(), 0};
}

std::uint32_t UinputBackend::input_desktop_error() { return impl_->xtest.input_desktop_error(); }

bool UinputBackend::local_key_down(std::uint32_t virtual_key) { return impl_->xtest.local_key_down(virtual_key); }

void UinputBackend::reset() {
    impl_->translator.reset();
    impl_->xtest.reset();
}

}  // namespace remote::input
