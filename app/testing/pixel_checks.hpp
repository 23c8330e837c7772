#pragma once
// What a control shows, read from its rendering: the widget tests look at
// pixels where a person would look.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QWidget>

namespace app::testing {

// build/test-artifacts/<test>, made when missing.
inline std::filesystem::path artifactFolder(const std::string& test) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path folder = program.parent_path().parent_path() / "test-artifacts" / test;
    std::filesystem::create_directories(folder);
    return folder;
}

// The largest difference of the red, green and blue channels.
inline int colourDistance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Pixels of `image` inside `area` within `tolerance` of `colour`.
inline int countNear(const QImage& image, QRgb colour, int tolerance, QRect area = {}) {
    if (area.isNull()) area = image.rect();
    area &= image.rect();
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (colourDistance(image.pixel(x, y), colour) <= tolerance) ++count;
        }
    }
    return count;
}

// The widget as drawn, one image pixel per logical pixel.
inline QImage rendering(QWidget* widget) {
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (image.size() != widget->size()) image = image.scaled(widget->size());
    return image;
}

// A check box's indicator as drawn: the box filled with `fill` and, inside
// that fill, the tick in a clearly different colour.
struct Indicator {
    int fill = 0;  // pixels of the fill colour
    int mark = 0;  // pixels inside the filled box that are not the fill
};

inline Indicator checkIndicator(QWidget* box, QRgb fill) {
    const QImage image = rendering(box);
    QRect filled;
    Indicator found;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (colourDistance(image.pixel(x, y), fill) > 12) continue;
            ++found.fill;
            filled |= QRect(x, y, 1, 1);
        }
    }
    if (filled.isEmpty()) return found;
    const QRect inner = filled.adjusted(2, 2, -2, -2);
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) {
            if (colourDistance(image.pixel(x, y), fill) >= 90) ++found.mark;
        }
    }
    return found;
}

}  // namespace app::testing
