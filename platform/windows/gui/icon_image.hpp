#pragma once
// Icons made from RGBA pixels, for the tray and the windows.

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tessaline::platform::win {

// A `size` x `size` colour icon with alpha from `width` x `height` RGBA pixels (rows from the
// top), scaled to the nearest pixel; null when the pixels cannot be used or the system refuses.
// The caller destroys it.
HICON icon_from_rgba(const std::uint8_t* rgba, std::size_t bytes, int width, int height, int size);

}  // namespace tessaline::platform::win
