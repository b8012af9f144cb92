// Acts on the first visible top-level widget of type T once one shows up,
// from the event loop of whatever modal box or menu is running by then.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

template <class T>
class WhenShown {
 public:
  explicit WhenShown(std::function<void(T*)> act) : m_act(std::move(act)) {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
          m_timer.stop();
          m_seen = true;
          m_act(t);
          return;
        }
    });
    m_timer.start();
  }
  bool Seen() const { return m_seen; }

 private:
  std::function<void(T*)> m_act;
  QTimer m_timer;
  bool m_seen = false;
};
