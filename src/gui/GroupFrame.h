// A group box drawn as Windows draws one: the frame's top line runs through
// the middle of the caption's line, with or without a caption, so frames side
// by side line up. It only frames: the controls are the dialog's own children.
#pragma once

#include <QWidget>

class CGroupFrame : public QWidget {
  Q_OBJECT

 public:
  CGroupFrame(const QString& title, QWidget* parent);
  QString Title() const { return m_title; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString m_title;
};
