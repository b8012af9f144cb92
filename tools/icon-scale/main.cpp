// qx4400-icon-scale SOURCE SIZE OUTPUT: writes SOURCE scaled to SIZE x SIZE
// as a PNG, for the icon theme's fixed sizes.
#include <QImage>
#include <QString>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qx4400-icon-scale SOURCE SIZE OUTPUT\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size < 1 || size > 1024) {
    std::fprintf(stderr, "qx4400-icon-scale: bad size %s\n", argv[2]);
    return 2;
  }
  QImage source(QString::fromLocal8Bit(argv[1]));
  if (source.isNull()) {
    std::fprintf(stderr, "qx4400-icon-scale: cannot read %s\n", argv[1]);
    return 1;
  }
  // Premultiplied alpha, so that transparent pixels lend no colour to the edges.
  const QImage scaled = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                            .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_ARGB32);
  if (!scaled.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
    std::fprintf(stderr, "qx4400-icon-scale: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
