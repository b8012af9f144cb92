#include "gui/GroupFrame.h"

#include <QPainter>
#include <algorithm>

CGroupFrame::CGroupFrame(const QString& title, QWidget* parent) : QWidget(parent), m_title(title) {
  // A frame only: clicks and the context menu reach the dialog beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(title);
}

void CGroupFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics fm = fontMetrics();
  // An etched line: a shadow with a highlight inside it.
  const QRectF frame = QRectF(rect()).adjusted(0.5, fm.height() / 2 + 0.5, -1.5, -1.5);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(palette().color(QPalette::Window).darker(135));
  painter.drawRoundedRect(frame, 2, 2);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawRoundedRect(frame.translated(1, 1), 2, 2);
  if (m_title.isEmpty()) return;

  const int indent = fm.averageCharWidth();
  const int pad = fm.horizontalAdvance(QLatin1Char(' ')) / 2;
  const int textWidth = fm.horizontalAdvance(m_title);
  const QRect text(indent, 0, std::min(textWidth, width() - 2 * indent), fm.height());
  painter.fillRect(text.adjusted(-pad, 0, pad, 0), palette().color(QPalette::Window));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
}
