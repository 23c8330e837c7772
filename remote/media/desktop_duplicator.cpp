#include "remote/media/desktop_duplicator.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "remote/common/errors.hpp"

namespace remote::media {
namespace {

using Clock = std::chrono::steady_clock;
using MediaTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

constexpr const char* kAccessLost = "GPU desktop access lost; restart after desktop or display change";
constexpr const char* kAcquire = "Acquire GPU desktop frame";
constexpr const char* kDuplicate = "Duplicate GPU desktop output";
constexpr std::uint8_t kBadMatch = 8;

struct FreeReply {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

std::int32_t width_of(const DisplayInfo::Rect& r) { return r.right - r.left; }
std::int32_t height_of(const DisplayInfo::Rect& r) { return r.bottom - r.top; }

// The root window must hold 32-bit little-endian pixels B, G, R, X.
void check_root_format(const X11Connection& connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    const xcb_screen_t& screen = connection.screen();
    std::uint32_t bits = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == screen.root_depth) bits = it.data->bits_per_pixel;
    bool masks = false;
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem > 0; xcb_depth_next(&depth)) {
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0; xcb_visualtype_next(&visual)) {
            if (visual.data->visual_id != screen.root_visual) continue;
            masks = visual.data->red_mask == 0xff0000 && visual.data->green_mask == 0x00ff00 &&
                    visual.data->blue_mask == 0x0000ff;
        }
    }
    if (bits != 32 || !masks || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
        (screen.root_depth != 24 && screen.root_depth != 32)) {
        throw std::runtime_error("GPU capture format is unsupported: X11 depth=" + std::to_string(screen.root_depth) +
                                 ", bits per pixel=" + std::to_string(bits));
    }
}

}  // namespace

struct DesktopDuplicator::Impl {
    GpuDevice* device = nullptr;
    DisplayOutput output;
    X11Connection connection;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Clock::time_point origin;

    std::uint8_t damage_event = 0;
    std::uint8_t randr_event = 0;
    bool randr = false;
    xcb_damage_damage_t damage = XCB_NONE;

    bool use_shm = false;
    xcb_shm_seg_t segment = XCB_NONE;
    void* pixels = MAP_FAILED;
    std::size_t bytes = 0;

    xcb_atom_t monitor_atom = XCB_NONE;

    // The last picture and the GetImage reply that holds it without MIT-SHM.
    std::optional<CapturedPicture> picture;
    Reply<xcb_get_image_reply_t> plain;

    bool first = true;
    bool changed = false;
    bool lost = false;

    Impl(GpuDevice& dev, DisplayOutput out) : device(&dev), output(std::move(out)), connection(output.x_display) {}

    ~Impl() {
        xcb_connection_t* c = connection.get();
        if (use_shm) xcb_shm_detach(c, segment);
        if (damage != XCB_NONE) xcb_damage_destroy(c, damage);
        xcb_flush(c);
        if (pixels != MAP_FAILED) ::munmap(pixels, bytes);
    }

    void start() {
        origin = Clock::now();
        xcb_connection_t* c = connection.get();
        const auto& rect = output.monitor.rectangle;
        if (device->width() != width_of(rect) || device->height() != height_of(rect)) {
            throw std::runtime_error("GPU capture dimensions do not match the primary desktop: output=" +
                                     std::to_string(device->width()) + "x" + std::to_string(device->height()) +
                                     ", duplication=" + std::to_string(width_of(rect)) + "x" +
                                     std::to_string(height_of(rect)) +
                                     ", rotation=" + std::to_string(output.monitor.rotation));
        }
        if (width_of(rect) <= 0 || height_of(rect) <= 0) throw_errno_failure(kDuplicate, EINVAL);
        width = static_cast<std::uint32_t>(width_of(rect));
        height = static_cast<std::uint32_t>(height_of(rect));
        check_root_format(connection);
        monitor_atom = name_atom();

        const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
        if (damage_ext == nullptr || !damage_ext->present) throw_errno_failure(kDuplicate, EOPNOTSUPP);
        Reply<xcb_damage_query_version_reply_t> damage_version(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!damage_version) throw_errno_failure(kDuplicate, EOPNOTSUPP);
        damage_event = damage_ext->first_event;
        damage = xcb_generate_id(c);
        if (xcb_generic_error_t* error = xcb_request_check(
                c, xcb_damage_create_checked(c, damage, connection.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
            std::free(error);
            damage = XCB_NONE;
            throw_errno_failure(kDuplicate, EPROTO);
        }

        // A resized root window or a changed RandR layout ends this capture.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, connection.root(), XCB_CW_EVENT_MASK, &mask);
        const xcb_query_extension_reply_t* randr_ext = xcb_get_extension_data(c, &xcb_randr_id);
        if (randr_ext != nullptr && randr_ext->present) {
            randr = true;
            randr_event = randr_ext->first_event;
            xcb_randr_select_input(c, connection.root(),
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        start_shared_memory();
        xcb_flush(c);
    }

    // MIT-SHM 1.2 with a memfd segment; without it pictures come by GetImage.
    void start_shared_memory() {
        xcb_connection_t* c = connection.get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (ext == nullptr || !ext->present) return;
        Reply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!version || (version->major_version == 1 && version->minor_version < 2) || version->major_version < 1)
            return;
        bytes = static_cast<std::size_t>(width) * height * 4;
        const int fd = ::memfd_create("desktop-capture", MFD_CLOEXEC);
        if (fd < 0) throw_last_errno("Create desktop capture buffer");
        if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            const int err = errno;
            ::close(fd);
            throw_errno_failure("Size desktop capture buffer", err);
        }
        // The pages are made now, in one go: faulted in one by one by the
        // first picture they cost tens of milliseconds on a virtual machine.
        pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (pixels == MAP_FAILED) {
            const int err = errno;
            ::close(fd);
            throw_errno_failure("Map desktop capture buffer", err);
        }
        segment = xcb_generate_id(c);
        // xcb passes the descriptor to the server and closes it.
        if (xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd, 0))) {
            std::free(error);
            ::munmap(pixels, bytes);
            pixels = MAP_FAILED;
            return;
        }
        use_shm = true;
        map_segment_in_server();
    }

    // The server maps the segment page by page as it first writes a picture
    // into it. It reads a column of the segment into a small pixmap first:
    // its reads map the pages present around each read at once, writable, so
    // that the first picture finds them mapped. The pixmap shows nothing.
    void map_segment_in_server() {
        xcb_connection_t* c = connection.get();
        const xcb_screen_t& screen = connection.screen();
        const xcb_pixmap_t column = xcb_generate_id(c);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_pixmap(c, screen.root_depth, column, connection.root(), 1, static_cast<std::uint16_t>(height));
        xcb_create_gc(c, gc, column, 0, nullptr);
        xcb_shm_put_image(c, column, gc, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0, 0, 1,
                          static_cast<std::uint16_t>(height), 0, 0, screen.root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          segment, 0);
        xcb_free_gc(c, gc);
        xcb_free_pixmap(c, column);
    }

    // The atom that names the monitor (its name is Latin-1).
    xcb_atom_t name_atom() {
        xcb_connection_t* c = connection.get();
        std::string name;
        for (const char16_t unit : output.monitor.name) {
            if (unit > 0xff) throw_errno_failure(kDuplicate, EINVAL);
            name.push_back(static_cast<char>(unit));
        }
        Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
        if (!atom || atom->atom == XCB_NONE) throw_errno_failure(kDuplicate, ENODEV);
        return atom->atom;
    }

    xcb_randr_get_monitors_cookie_t ask_monitors() {
        return xcb_randr_get_monitors(connection.get(), connection.root(), 1);
    }

    // The monitor still exists with the same rectangle. RandR tells no event
    // when a monitor is added or removed, so every picture is checked.
    bool monitor_unchanged(xcb_randr_get_monitors_cookie_t cookie) {
        Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(connection.get(), cookie, nullptr));
        if (!reply) return false;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t& info = *it.data;
            if (info.name != monitor_atom) continue;
            return DisplayInfo::Rect{info.x, info.y, info.x + info.width, info.y + info.height} ==
                   output.monitor.rectangle;
        }
        return false;
    }

    void handle(const xcb_generic_event_t& event) {
        const std::uint8_t type = event.response_type & 0x7f;
        if (type == damage_event + XCB_DAMAGE_NOTIFY) {
            changed = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (configure.window == connection.root() &&
                (configure.width != width_of(output.desktop) || configure.height != height_of(output.desktop)))
                lost = true;
        } else if (randr && (type == randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randr_event + XCB_RANDR_NOTIFY)) {
            if (!monitor_unchanged(ask_monitors())) lost = true;
        }
    }

    // Whether the next picture is to be taken (the first at once, later ones
    // after a change within the wait).
    bool ready(std::uint32_t timeout_ms);

    void check_connection() {
        if (xcb_connection_has_error(connection.get()) != 0) throw_errno_failure(kAcquire, EPIPE);
    }

    void drain_events() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            handle(*event);
            std::free(event);
        }
        check_connection();
    }

    void drain_queued_events() {
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection.get())) {
            handle(*event);
            std::free(event);
        }
    }

    // Waits for a change until the deadline; false on time-out.
    bool wait_for_change(std::uint32_t timeout_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            drain_events();
            if (lost) throw_errno_failure(kAccessLost, ESTALE);
            if (changed) return true;
            const auto now = Clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fd{xcb_get_file_descriptor(connection.get()), POLLIN, 0};
            const int n = ::poll(&fd, 1, static_cast<int>(left));
            if (n < 0 && errno != EINTR) throw_last_errno(kAcquire);
        }
    }

    // Reads the screen into the capture buffer (or a GetImage reply).
    CapturedPicture capture_in_place() {
        xcb_connection_t* c = connection.get();
        changed = false;
        picture.reset();
        plain.reset();
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
        const auto& rect = output.monitor.rectangle;
        const auto monitors = ask_monitors();
        xcb_generic_error_t* error = nullptr;
        const std::uint8_t* source = nullptr;
        if (use_shm) {
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, connection.root(), static_cast<std::int16_t>(rect.left),
                                  static_cast<std::int16_t>(rect.top), static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                &error));
            if (reply) source = static_cast<const std::uint8_t*>(pixels);
        } else {
            plain.reset(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), static_cast<std::int16_t>(rect.left),
                              static_cast<std::int16_t>(rect.top), static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height), ~0u),
                &error));
            if (plain) {
                if (static_cast<std::size_t>(xcb_get_image_data_length(plain.get())) <
                    static_cast<std::size_t>(width) * height * 4)
                    throw_errno_failure(kAcquire, EPROTO);
                source = xcb_get_image_data(plain.get());
            }
        }
        const bool unchanged = monitor_unchanged(monitors);
        if (source == nullptr) {
            const std::uint8_t code = error != nullptr ? error->error_code : 0;
            std::free(error);
            check_connection();
            // The rectangle no longer fits the root window.
            if (code == kBadMatch || !unchanged) {
                lost = true;
                throw_errno_failure(kAccessLost, ESTALE);
            }
            throw_errno_failure(kAcquire, EPROTO);
        }
        // A size change the server told before the picture voids it.
        drain_queued_events();
        if (!unchanged) lost = true;
        if (lost) throw_errno_failure(kAccessLost, ESTALE);

        const std::int64_t time = std::chrono::duration_cast<MediaTicks>(Clock::now() - origin).count();
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        picture = CapturedPicture{std::span<const std::uint8_t>(source, row * height), static_cast<std::uint32_t>(row),
                                  width, height, time};
        return *picture;
    }

    GpuFrame capture() {
        const CapturedPicture captured = capture_in_place();
        const std::uint8_t* source = captured.pixels.data();
        const std::int64_t time = captured.time;
        TextureDesc desc;
        desc.width = width;
        desc.height = height;
        desc.format = TextureFormat::bgra8;
        desc.bind_flags = texture_bind::render_target;
        std::shared_ptr<GpuTexture> texture = device->create_texture(desc, "Create owned GPU desktop texture");
        std::uint8_t* target = texture->slice(0).data();
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        // One pass that copies and sets alpha a whole pixel at a time.
        static_assert(std::endian::native == std::endian::little);
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* in = source + y * row;
            std::uint8_t* out = target + static_cast<std::size_t>(y) * texture->row_pitch();
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint32_t pixel;
                std::memcpy(&pixel, in + x * 4, 4);
                pixel |= 0xFF000000u;  // little-endian BGRX: X is the top byte
                std::memcpy(out + x * 4, &pixel, 4);
            }
        }
        device->record_write(*texture);
        GpuFrame frame;
        frame.texture = std::move(texture);
        frame.width = width;
        frame.height = height;
        frame.time = time;
        return frame;
    }
};

DesktopDuplicator::DesktopDuplicator(GpuDevice& device, DisplayOutput output)
    : impl_(std::make_unique<Impl>(device, std::move(output))) {
    impl_->start();
}

DesktopDuplicator::~DesktopDuplicator() = default;
DesktopDuplicator::DesktopDuplicator(DesktopDuplicator&&) noexcept = default;
DesktopDuplicator& DesktopDuplicator::operator=(DesktopDuplicator&&) noexcept = default;

bool DesktopDuplicator::Impl::ready(std::uint32_t timeout_ms) {
    if (lost) throw_errno_failure(kAccessLost, ESTALE);
    if (first) {
        drain_events();
        if (lost) throw_errno_failure(kAccessLost, ESTALE);
        first = false;
        return true;
    }
    return wait_for_change(timeout_ms);
}

std::optional<GpuFrame> DesktopDuplicator::acquire(std::uint32_t timeout_ms) {
    if (!impl_->ready(timeout_ms)) return std::nullopt;
    return impl_->capture();
}

std::optional<CapturedPicture> DesktopDuplicator::acquire_in_place(std::uint32_t timeout_ms) {
    if (!impl_->ready(timeout_ms)) return std::nullopt;
    return impl_->capture_in_place();
}

std::optional<CapturedPicture> DesktopDuplicator::last_picture() const { return impl_->picture; }

bool DesktopDuplicator::shared_memory() const noexcept { return impl_->use_shm; }

int DesktopDuplicator::event_fd() const noexcept { return xcb_get_file_descriptor(impl_->connection.get()); }

}  // namespace remote::media
