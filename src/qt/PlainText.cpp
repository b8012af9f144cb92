#include "qt/PlainText.h"

#include <QSaveFile>

QString FromLatin1Text(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString UnixLineEnds(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

QString SaveTextFile(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  const QByteArray bytes = UnixLineEnds(text).toUtf8();
  if (file.write(bytes) != bytes.size() || !file.commit()) return file.errorString();
  return {};
}

QString PlainToolTip(const QString& text) {
  if (text.isEmpty()) return text;
  // Always rich text, so that escaped text is never taken for plain text.
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
         QStringLiteral("</p>");
}
