// Dialog units as Windows converts them: a horizontal unit is a quarter of
// the font's average character width, a vertical unit an eighth of its height.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

struct CDialogUnits {
  int cx = 0;  // average character width in pixels
  int cy = 0;  // character height in pixels

  static CDialogUnits ForFont(const QFont& font);
  int X(int du) const;
  int Y(int du) const;
  // Converts both corners, so adjacent rectangles stay adjacent.
  QRect Map(int x, int y, int w, int h) const;
  QSize MapSize(int w, int h) const;
};

// A control of a dialog template; positions and sizes in dialog units.
enum class ControlKind {
  ComboList,  // drop-down list, no typing
  PushButton,
  GroupBox,
  Edit,          // single line
  ReadOnlyEdit,  // single line
  LogEdit,       // multi-line, read-only, vertical scroll bar, no tab stop
  CheckBox,      // automatic
  RadioButton,   // automatic
  Icon,
  TextLeft,    // static, no mnemonic prefix
  TextCentre,  // static
};

struct ControlTemplate {
  int id;  // 0: a control the program never addresses
  ControlKind kind;
  const char* caption;
  int x, y, w, h;
};
