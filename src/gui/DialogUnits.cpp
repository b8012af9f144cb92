#include "gui/DialogUnits.h"

#include <QFontMetrics>

namespace {
// MulDiv: rounds half away from zero.
int MulDiv(int value, int num, int den) {
  const long long p = static_cast<long long>(value) * num;
  return static_cast<int>(p >= 0 ? (p + den / 2) / den : -((-p + den / 2) / den));
}
}  // namespace

CDialogUnits CDialogUnits::ForFont(const QFont& font) {
  const QFontMetrics fm(font);
  const int width =
      fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(width / 26 + 1) / 2, fm.height()};
}

int CDialogUnits::X(int du) const { return MulDiv(du, cx, 4); }

int CDialogUnits::Y(int du) const { return MulDiv(du, cy, 8); }

QRect CDialogUnits::Map(int x, int y, int w, int h) const {
  const int left = X(x), top = Y(y);
  return QRect(left, top, X(x + w) - left, Y(y + h) - top);
}

QSize CDialogUnits::MapSize(int w, int h) const { return QSize(X(w), Y(h)); }
