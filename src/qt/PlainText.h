// Text a user saves or a widget shows that came from the core, a device or
// sysfs: saved as UTF-8 with Unix line ends, shown as plain text.
#pragma once

#include <QString>
#include <string>

// The core's 8-bit text as Qt text.
QString FromLatin1Text(const std::string& text);

// Log text as a file holds it: "\r\n" (and a lone "\r") become "\n".
QString UnixLineEnds(QString text);

// Writes text as UTF-8 with Unix line ends, replacing the file in one step;
// "" on success, else why not.
QString SaveTextFile(const QString& path, const QString& text);

// A tooltip that shows `text` literally: Qt renders a tooltip that looks like
// HTML as rich text, and a USB descriptor is whatever the device says.
QString PlainToolTip(const QString& text);
