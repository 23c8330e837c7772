#pragma once
// The cheap test with which the presenter decides whether two consecutive
// frames belong to one continuous scene.

#include "remote/viewer/published_frame.hpp"

namespace remote::viewer {

// Same size, non-empty tight RGBA pixels, and a mean absolute difference of
// at most 40 per colour channel over every 97th pixel (alpha not compared).
bool frames_similar(const PublishedFrame& x, const PublishedFrame& y);

}  // namespace remote::viewer
