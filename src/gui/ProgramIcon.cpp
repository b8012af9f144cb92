#include "gui/ProgramIcon.h"

#include <QString>

QIcon LoadProgramIcon(int id) {
  // The icon lives in a static library, whose resources register only when asked.
  static const bool registered = [] {
    Q_INIT_RESOURCE(gui);
    return true;
  }();
  (void)registered;
  return QIcon(QStringLiteral(":/icons/%1.png").arg(id));
}
