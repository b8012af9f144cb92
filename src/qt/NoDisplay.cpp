#include "qt/NoDisplay.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kExitUsage = 2;
// Set once, before the application object exists.
const char* g_program = "";
QtMessageHandler g_previous = nullptr;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string Advice(const std::string& program, const std::string& why) {
  return program + ": no display found (" + why +
         "); the window needs one. qx4400-cli works without one (qx4400-cli --help).";
}

void FatalToExit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_previous != nullptr) g_previous(type, context, message);
  // The platform plugin gives up on a display it cannot reach.
  if (type == QtFatalMsg && (message.contains(QLatin1String("platform plugin")) ||
                             message.contains(QLatin1String("connect to display")))) {
    std::fprintf(stderr, "%s\n", Advice(g_program, "the display could not be opened").c_str());
    std::fflush(stderr);
    std::_Exit(kExitUsage);
  }
}

}  // namespace

std::string NoDisplayText(const std::string& program, int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (const std::string_view arg = argv[i]; arg == "-platform" || arg == "--platform")
      return "";  // chosen on the command line: Qt says what it finds
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string chosen = platform != nullptr ? platform : "";
  if (chosen.rfind("xcb", 0) == 0)
    return Set("DISPLAY") ? "" : Advice(program, "DISPLAY is not set");
  if (chosen.rfind("wayland", 0) == 0)
    return Set("WAYLAND_DISPLAY") ? "" : Advice(program, "WAYLAND_DISPLAY is not set");
  if (!chosen.empty()) return "";  // offscreen, vnc and the like need none
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) return "";
  return Advice(program, "neither DISPLAY nor WAYLAND_DISPLAY is set");
}

int GuardDisplay(const char* program, int argc, char** argv) {
  const std::string text = NoDisplayText(program, argc, argv);
  if (!text.empty()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return kExitUsage;
  }
  g_program = program;
  g_previous = qInstallMessageHandler(FatalToExit);
  return -1;
}
