#pragma once
// Test pictures written with gdk-pixbuf, and byte patches of their headers.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace remote::identity::testing {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Writes a w × h picture whose pixel (x, y) is colour(x, y) as `type`
// ("png", "jpeg", "bmp", ...). With alpha each pixel gets alpha 0x40.
inline void write_picture(const std::filesystem::path& path, int w, int h, const char* type,
                          const std::function<Rgb(int, int)>& colour, bool alpha = false) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
    ASSERT_NE(pixbuf, nullptr);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            guchar* p = pixels + y * stride + x * channels;
            const Rgb c = colour(x, y);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            if (alpha) p[3] = 0x40;
        }
    }
    GError* error = nullptr;
    const gboolean saved = std::string(type) == "jpeg"
                               ? gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, "quality", "100", nullptr)
                               : gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        ADD_FAILURE() << "saving " << type << ": " << (error ? error->message : "?");
        if (error) g_error_free(error);
    }
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A PNG whose IHDR claims w × h (with a correct chunk CRC).
inline std::vector<std::uint8_t> png_claiming(std::vector<std::uint8_t> png, std::uint32_t w, std::uint32_t h) {
    put_be32(png, 16, w);
    put_be32(png, 20, h);
    put_be32(png, 29, crc32(png.data() + 12, 17));
    return png;
}

// A baseline JPEG whose frame header claims w × h.
inline std::vector<std::uint8_t> jpeg_claiming(std::vector<std::uint8_t> jpeg, std::uint16_t w, std::uint16_t h) {
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            put_be16(jpeg, i + 5, h);
            put_be16(jpeg, i + 7, w);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no SOF0 marker";
    return jpeg;
}

}  // namespace remote::identity::testing
