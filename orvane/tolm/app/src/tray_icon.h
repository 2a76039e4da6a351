#pragma once

#include <cstddef>

// The manager's icon as a PNG image, compiled in from program/tolm.png (Linux tray).
namespace tolm {
extern const unsigned char kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;
}  // namespace tolm
