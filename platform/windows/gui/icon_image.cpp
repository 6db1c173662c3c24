/*
 * Turns caller-owned RGBA pixels into a Windows icon. It checks the buffer size, then copies the
 * pixels into a top-down 32-bit DIB section in BGRA order, scaling each one to the nearest source
 * pixel. It adds an all-zero one-bit mask, passes both bitmaps to CreateIconIndirect, and deletes
 * the two bitmaps afterwards.
 */
#include "icon_image.hpp"

#include <vector>

namespace tessaline::platform::win {

HICON icon_from_rgba(const std::uint8_t* rgba, std::size_t bytes, int width, int height, int size) {
  if (rgba == nullptr || width <= 0 || height <= 0 || size <= 0) return nullptr;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  // A 32 x 32 image must bring exactly 4096 bytes; any other count is refused before anything is
  // created.
  if (bytes != w * h * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t side = static_cast<std::size_t>(size);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      // Nearest-pixel scaling: from 48 x 48 down to 16, output pixel (7, 5) reads source column 21
      // of row 15.
      const std::uint8_t* p = &rgba[((y * h / side) * w + x * w / side) * 4];
      std::uint8_t* q = &out[(y * side + x) * 4];
      // BGRA with straight alpha, as icon images carry it.
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = p[3];
    }
  }
  // With an alpha channel the mask is not used for drawing, but an icon needs one.
  std::vector<std::uint8_t> mask_bits((side + 15) / 16 * 2 * side, 0);
  HBITMAP mask = ::CreateBitmap(size, size, 1, 1, mask_bits.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(colour);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

}  // namespace tessaline::platform::win
