// Draws the installer's logo, a 111 by 63 bitmap with 24 bits per pixel: a
// blue tile with a "V" and an arrow into a tray. The white around the tile
// is the colour that the window leaves transparent.
//
//   makelogo OUT.bmp
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kWidth = 111, kHeight = 63;

struct TRgb {
  std::uint8_t R, G, B;
};

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool InRoundedRect(int x, int y, int l, int t, int r, int b, int radius) {
  if (x < l || x > r || y < t || y > b) return false;
  const int cx = x < l + radius ? l + radius : x > r - radius ? r - radius : x;
  const int cy = y < t + radius ? t + radius : y > b - radius ? b - radius : y;
  return std::hypot(x - cx, y - cy) <= radius;
}

TRgb Pixel(int x, int y) {
  const TRgb white{255, 255, 255}, orange{250, 160, 40};
  if (!InRoundedRect(x, y, 1, 1, kWidth - 2, kHeight - 2, 11)) return white;
  // The tile: a vertical gradient from deep to light blue.
  const double f = double(y) / kHeight;
  TRgb c{std::uint8_t(28 + 40 * f), std::uint8_t(72 + 70 * f), std::uint8_t(150 + 70 * f)};
  // A light rim.
  if (!InRoundedRect(x, y, 3, 3, kWidth - 4, kHeight - 4, 9)) c = {120, 170, 230};
  // The "V".
  if (SegmentDistance(x, y, 17, 13, 33, 49) <= 3.2 || SegmentDistance(x, y, 33, 49, 49, 13) <= 3.2) c = white;
  // The arrow: shaft and head.
  if (x >= 74 && x <= 81 && y >= 11 && y <= 33) c = orange;
  if (y >= 31 && y <= 44 && std::abs(x - 77.5) <= (44 - y) * 0.95) c = orange;
  // The tray.
  if ((y >= 48 && y <= 51 && x >= 60 && x <= 95) || (y >= 38 && y <= 51 && ((x >= 60 && x <= 63) || (x >= 92 && x <= 95))))
    c = white;
  return c;
}

void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: makelogo OUT.bmp\n");
    return 2;
  }
  const std::uint32_t stride = (kWidth * 3 + 3) & ~3u;
  const std::uint32_t imageSize = stride * kHeight;
  std::vector<std::uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 14 + 40 + imageSize);
  Put32(b, 0);
  Put32(b, 14 + 40);
  Put32(b, 40);
  Put32(b, kWidth);
  Put32(b, kHeight);  // bottom-up rows
  Put16(b, 1);
  Put16(b, 24);
  Put32(b, 0);  // BI_RGB
  Put32(b, imageSize);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (int y = kHeight - 1; y >= 0; --y) {
    for (int x = 0; x < kWidth; ++x) {
      const TRgb c = Pixel(x, y);
      b.push_back(c.B);
      b.push_back(c.G);
      b.push_back(c.R);
    }
    for (std::uint32_t pad = kWidth * 3; pad < stride; ++pad) b.push_back(0);
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "makelogo: %s: write error\n", argv[1]);
    return 1;
  }
  return 0;
}
