// Saves what an X display shows as a PNG, cropped to the drawn area: waits until something
// appears on the screen and two grabs in a row agree, then crops away the bare background.
//   screen_grab OUTPUT.png [SECONDS]
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Bounding box of the pixels that differ from the background colour, taken from the bottom
// right corner; empty when the screen is bare.
QRect DrawnArea(const QImage& image) {
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (line[x] == background) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: screen_grab OUTPUT.png [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "screen_grab: no screen\n");
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  QImage previous;
  while (clock.elapsed() < seconds * 1000) {
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (!image.isNull() && !DrawnArea(image).isEmpty() && image == previous) {
      const QImage drawn = image.copy(DrawnArea(image));
      if (!drawn.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "screen_grab: cannot write %s\n", argv[1]);
        return 1;
      }
      std::printf("%s: %dx%d\n", argv[1], drawn.width(), drawn.height());
      return 0;
    }
    previous = image;
    QThread::msleep(300);
  }
  std::fprintf(stderr, "screen_grab: nothing appeared on the screen\n");
  return 1;
}
