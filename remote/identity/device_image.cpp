#include "remote/identity/device_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "remote/identity/profile_file.hpp"
#include "remote/identity/wallpaper_setting.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

bool is_device_thumbnail(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() == kThumbnailSize &&
           std::equal(kThumbnailHeader.begin(), kThumbnailHeader.end(), bytes.begin());
}

ThumbnailCrop thumbnail_crop(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t w = width, h = height;
    if (w == 0 || h == 0 || w * h > kMaxWallpaperPixels) throw std::runtime_error(std::string(kDecodeBudgetText));
    const std::uint64_t cw = std::min(h * kThumbnailWidth / kThumbnailHeight, w);
    const std::uint64_t ch = std::min(w * kThumbnailHeight / kThumbnailWidth, h);
    if (cw == 0 || ch == 0) throw std::runtime_error(std::string(kUnsupportedAspectText));
    return ThumbnailCrop{static_cast<std::uint32_t>((w - cw) / 2), static_cast<std::uint32_t>((h - ch) / 2),
                         static_cast<std::uint32_t>(cw), static_cast<std::uint32_t>(ch)};
}

namespace {

// Coverage of the source pixels that one destination pixel spans. In units
// where a source pixel is `dest_count` wide and a destination pixel
// `source_count` wide, every weight is the length of the overlap; the weights
// of one destination pixel add up to `source_count`.
struct Span {
    std::uint32_t first = 0;
    std::vector<std::uint64_t> weights;
};

std::vector<Span> coverage(std::uint32_t source_count, std::uint32_t dest_count) {
    std::vector<Span> spans(dest_count);
    const std::uint64_t n = source_count, d = dest_count;
    for (std::uint64_t j = 0; j < d; ++j) {
        const std::uint64_t begin = j * n, end = (j + 1) * n;
        const std::uint64_t first = begin / d, last = (end + d - 1) / d;  // source pixels [first, last)
        Span& span = spans[j];
        span.first = static_cast<std::uint32_t>(first);
        for (std::uint64_t i = first; i < last; ++i) {
            const std::uint64_t lo = std::max(begin, i * d), hi = std::min(end, (i + 1) * d);
            span.weights.push_back(hi - lo);
        }
    }
    return spans;
}

}  // namespace

std::vector<std::uint8_t> scale_to_thumbnail_pixels(const std::uint8_t* pixels, std::size_t row_stride, int channels,
                                                    const ThumbnailCrop& crop) {
    if ((channels != 3 && channels != 4) || crop.width == 0 || crop.height == 0)
        throw std::invalid_argument("Invalid thumbnail source");
    const auto columns = coverage(crop.width, kThumbnailWidth);
    const auto rows = coverage(crop.height, kThumbnailHeight);
    const std::uint64_t denominator = std::uint64_t{crop.width} * crop.height;
    const auto step = static_cast<std::size_t>(channels);

    std::vector<std::uint8_t> out(kThumbnailStride * kThumbnailHeight);
    std::array<std::uint64_t, kThumbnailWidth * 3> row_sum{};
    std::array<std::uint64_t, kThumbnailWidth * 3> sum{};
    for (std::uint32_t r = 0; r < kThumbnailHeight; ++r) {
        sum.fill(0);
        const Span& vertical = rows[r];
        for (std::size_t k = 0; k < vertical.weights.size(); ++k) {
            const std::uint8_t* line =
                pixels + (std::size_t{crop.y} + vertical.first + k) * row_stride + std::size_t{crop.x} * step;
            for (std::uint32_t j = 0; j < kThumbnailWidth; ++j) {
                const Span& horizontal = columns[j];
                std::uint64_t red = 0, green = 0, blue = 0;
                const std::uint8_t* p = line + std::size_t{horizontal.first} * step;
                for (const std::uint64_t weight : horizontal.weights) {
                    red += weight * p[0];
                    green += weight * p[1];
                    blue += weight * p[2];
                    p += step;
                }
                row_sum[3 * j] = blue;
                row_sum[3 * j + 1] = green;
                row_sum[3 * j + 2] = red;
            }
            const std::uint64_t weight = vertical.weights[k];
            for (std::size_t c = 0; c < sum.size(); ++c) sum[c] += weight * row_sum[c];
        }
        std::uint8_t* dest = out.data() + std::size_t{r} * kThumbnailStride;
        for (std::size_t c = 0; c < sum.size(); ++c)
            dest[c] = static_cast<std::uint8_t>((sum[c] + denominator / 2) / denominator);
    }
    return out;
}

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

[[noreturn]] void throw_image_error(std::string_view step, const GError* error) {
    std::string text(step);
    if (error != nullptr) {
        text += " (gdk-pixbuf " + std::to_string(error->code) + ": " + (error->message ? error->message : "") + ")";
    } else {
        text += " failed";
    }
    throw std::runtime_error(text);
}

struct HeaderCheck {
    std::uint64_t max_pixels = 0;
    int width = -1;
    int height = -1;
    bool refused = false;
};

// The loader reports the picture's size from its header before it allocates
// any pixels; a zero size stops the loader there.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* check = static_cast<HeaderCheck*>(data);
    check->width = width;
    check->height = height;
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > check->max_pixels) {
        check->refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

}  // namespace

DeviceThumbnail decode_thumbnail_bytes(std::span<const std::uint8_t> picture, std::uint64_t max_pixels) {
    if (picture.size() > kMaxWallpaperSourceBytes) throw std::runtime_error(std::string(kSourceTooLargeText));
    const LoaderPtr loader(gdk_pixbuf_loader_new());
    if (!loader) throw_image_error(image_step::kOpen, nullptr);
    HeaderCheck check;
    check.max_pixels = std::min(max_pixels, kMaxWallpaperPixels);
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);

    constexpr std::size_t kChunk = 65536;
    GError* raw_error = nullptr;
    bool written = true;
    for (std::size_t offset = 0; offset < picture.size() && !check.refused; offset += kChunk) {
        const std::size_t n = std::min(kChunk, picture.size() - offset);
        if (!gdk_pixbuf_loader_write(loader.get(), picture.data() + offset, n, &raw_error)) {
            written = false;
            break;
        }
    }
    ErrorPtr write_error(raw_error);
    raw_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    ErrorPtr close_error(raw_error);
    if (check.refused) throw std::runtime_error(std::string(kDecodeBudgetText));
    if (!written || !closed) {
        const std::string_view step = check.width < 0 ? image_step::kOpen : image_step::kFrame;
        throw_image_error(step, write_error ? write_error.get() : close_error.get());
    }

    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (pixbuf == nullptr) throw_image_error(image_step::kFrame, nullptr);
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    if (width != check.width || height != check.height || width <= 0 || height <= 0)
        throw_image_error(image_step::kDimensions, nullptr);
    const ThumbnailCrop crop = thumbnail_crop(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));

    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3) || stride <= 0)
        throw_image_error(image_step::kConvert, nullptr);
    // The last row may be shorter than the stride; everything read must lie inside the buffer.
    const std::uint64_t needed =
        std::uint64_t(height - 1) * std::uint64_t(stride) + std::uint64_t(width) * std::uint64_t(channels);
    if (std::uint64_t(stride) < std::uint64_t(width) * std::uint64_t(channels) ||
        gdk_pixbuf_get_byte_length(pixbuf) < needed)
        throw_image_error(image_step::kConvert, nullptr);

    const std::vector<std::uint8_t> rows =
        scale_to_thumbnail_pixels(gdk_pixbuf_read_pixels(pixbuf), static_cast<std::size_t>(stride), channels, crop);
    DeviceThumbnail bitmap(kThumbnailSize);
    std::copy(kThumbnailHeader.begin(), kThumbnailHeader.end(), bitmap.begin());
    for (std::size_t r = 0; r < kThumbnailHeight; ++r) {
        const std::uint8_t* source = rows.data() + (kThumbnailHeight - 1 - r) * kThumbnailStride;
        std::copy(source, source + kThumbnailStride, bitmap.begin() + static_cast<std::ptrdiff_t>(kThumbnailHeaderSize + r * kThumbnailStride));
    }
    return bitmap;
}

DeviceThumbnail decode_thumbnail(const fs::path& picture) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(picture, ec);
    if (ec) throw fs::filesystem_error("file_size", picture, ec);
    if (size > kMaxWallpaperSourceBytes) throw std::runtime_error(std::string(kSourceTooLargeText));

    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = read_bounded_file(picture, kMaxWallpaperSourceBytes);
    } catch (const FileError& e) {
        // The file grew past the budget after its size was read.
        if (e.step() == file_step::kSize && e.error() == 0) throw std::runtime_error(std::string(kSourceTooLargeText));
        if (e.error() != 0)
            throw std::runtime_error(std::string(image_step::kOpen) + " failed (errno " + std::to_string(e.error()) + ")");
        throw_image_error(image_step::kOpen, nullptr);
    }
    if (!bytes) throw std::runtime_error(std::string(image_step::kOpen) + " failed (errno " + std::to_string(ENOENT) + ")");
    return decode_thumbnail_bytes(*bytes);
}

void save_thumbnail_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    try {
        write_file_atomically(path, bytes, /*replace=*/true);
    } catch (const FileError& e) {
        if (e.step() == file_step::kPublish || e.step() == file_step::kFlushFolder)
            throw std::runtime_error(std::string(kPublishThumbnailStep) + " failed (errno " + std::to_string(e.error()) + ")");
        throw std::runtime_error(std::string(kSaveThumbnailText));
    }
}

fs::path device_image_path(const fs::path& profile) { return profile / "device-image.bmp"; }

DeviceThumbnail load_device_image(const fs::path& profile) {
    if (profile.empty()) return wallpaper_thumbnail();
    const fs::path path = device_image_path(profile);
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec) throw fs::filesystem_error("exists", path, ec);
    if (!present) return wallpaper_thumbnail();

    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw fs::filesystem_error("file_size", path, ec);
    if (size != kThumbnailSize) throw std::runtime_error(std::string(kSavedImageSizeText));

    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = read_bounded_file(path, kThumbnailSize);
    } catch (const FileError&) {
        throw std::runtime_error(std::string(kSavedImageText));
    }
    if (!bytes || !is_device_thumbnail(*bytes)) throw std::runtime_error(std::string(kSavedImageText));
    return std::move(*bytes);
}

void set_device_image(const fs::path& profile, const fs::path& picture) {
    const DeviceThumbnail thumbnail = decode_thumbnail(picture);
    save_thumbnail_file(device_image_path(profile), thumbnail);
}

void clear_device_image(const fs::path& profile) {
    const fs::path path = device_image_path(profile);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw fs::filesystem_error("remove", path, ec);
}

}  // namespace remote::identity
