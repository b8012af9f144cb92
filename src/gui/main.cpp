// qx4400-loader: the QX4400 Program Loader's window.
#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "app/resource.h"
#include "bundle/Bundle.h"
#include "gui/MainWindow.h"
#include "gui/VelProgrammerApp.h"
#include "qt/NoDisplay.h"

namespace {
CVelProgrammerApp theApp;

constexpr const char* kHelpText =
    R"(Usage: qx4400-loader [OPTION]...
The QX4400 Program Loader's window: programs a QX4400's firmware over a serial
line and reads back its versions, voltage and tuning value.

Pick the device's port under "Communication port:" (COM1 to COM256) and press
Start to program it or Status to read it. "Automatic Update" (on by default)
programs the ATmega and then the DSP/ARM; clear it to choose ATMega or DSP/ARM
alone. Results and failures go to the window's log.

Options:
  --firmware FILE     program from this firmware bundle (.qxfw) instead of the
                      built-in images; "Firmware..." in the context menu and a
                      dropped .qxfw file load one later
  --trusted-key FILE  also trust this minisign public key (repeatable)
  --allow-unsigned    take a bundle without a valid signature, as stand-in
                      firmware (for development)
  -h, --help       display this help and exit
  -v, --version    output version information and exit

Qt's own options (such as -platform NAME or -style NAME) are also taken.
qx4400-cli does the same from the command line, for scripts and production
lines.
)";

// For the documentation: save a picture of the window after start-up, or
// (duringRun) of a run on the first listed port once it is well under way.
int SaveScreenshot(const char* path, bool duringRun) {
  CMainWindow window;
  window.show();
  QApplication::processEvents();
  if (duringRun) {
    auto* combo = qobject_cast<QComboBox*>(window.Control(IDC_COMBO_PORT));
    if (combo == nullptr || combo->count() == 0) return 1;
    combo->setCurrentIndex(0);
    window.Dialog().OnPortSelChange();
    window.Dialog().OnBnClickedStart();
    QProgressBar* bar = window.RunProgress();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (bar->isVisible() && bar->maximum() > 1 && bar->value() * 5 >= bar->maximum() * 2)
        QApplication::exit(0);
    });
    poll.start(20);
    QApplication::exec();
  }
  return window.grab().save(QString::fromLocal8Bit(path)) ? 0 : 1;
}

// --firmware, --trusted-key and --allow-unsigned: the bundle is checked
// before the window opens; -1, or the exit code of a refusal.
int ReadFirmwareOptions(int argc, char** argv) {
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    const bool valued =
        std::strcmp(argv[i], "--firmware") == 0 || std::strcmp(argv[i], "--trusted-key") == 0;
    if (valued && i + 1 >= argc) {
      std::fprintf(stderr, "qx4400-loader: %s needs a file\n", argv[i]);
      return 2;
    }
    if (std::strcmp(argv[i], "--firmware") == 0)
      bundle = argv[++i];
    else if (std::strcmp(argv[i], "--trusted-key") == 0)
      theApp.trustedKeys.push_back(argv[++i]);
    else if (std::strcmp(argv[i], "--allow-unsigned") == 0)
      theApp.allowUnsigned = true;
  }
  if (bundle.empty()) return -1;
  const TrustedKeys keys = LoadTrustedKeys(DefaultTrustedKeyFolders(), theApp.trustedKeys);
  for (const std::string& problem : keys.problems)
    std::fprintf(stderr, "qx4400-loader: warning: %s\n", problem.c_str());
  BundleVerdict verdict = LoadBundle(bundle, keys.keys, theApp.allowUnsigned);
  if (!verdict.ok) {
    std::fprintf(stderr, "qx4400-loader: %s\n", verdict.line.c_str());
    return 2;
  }
  theApp.firmware = std::move(verdict.firmware);
  return -1;
}

// Answered before the window system is reached, so that they also work
// without a display.
int AnswerInfoOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelpText, stdout);
      return 0;
    }
  }
  if (int refused = ReadFirmwareOptions(argc, argv); refused >= 0) return refused;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("qx4400-loader %s\n", kFileVersion);
      if (theApp.firmware) {
        std::printf("%s\n%s", FirmwareBundleLine(*theApp.firmware).c_str(),
                    FirmwareVersionsList(*theApp.firmware, "\n").c_str());
      }
      return 0;
    }
  }
  return -1;
}

// Qt's own options that take a value; the others take none.
constexpr const char* kQtValueOptions[] = {"platform",      "platformpluginpath",
                                           "platformtheme", "plugin",
                                           "qmljsdebugger", "style",
                                           "stylesheet",    "display",
                                           "geometry",      "qwindowgeometry",
                                           "qwindowicon",   "qwindowtitle",
                                           "title",         "session",
                                           "name",          "fontengine",
                                           "visual",        "ncols",
                                           "cmap"};
constexpr const char* kQtFlagOptions[] = {"reverse", "nograb", "dograb", "sync", "widgetcount"};

bool NamedIn(const char* arg, const auto& names) {
  // Qt takes its options with one dash or two.
  const char* name = arg + (std::strncmp(arg, "--", 2) == 0 ? 2 : 1);
  for (const char* known : names)
    if (std::strcmp(name, known) == 0) return true;
  return false;
}

// An argument the program does not take ends it with the usage, before any
// window opens; 0 when every argument is known.
int CheckArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-' && NamedIn(arg, kQtValueOptions) && i + 1 < argc) {
      ++i;
      continue;
    }
    if (arg[0] == '-' && NamedIn(arg, kQtFlagOptions)) continue;
    if (i == 1 && argc == 3 &&
        (std::strcmp(arg, "--screenshot") == 0 || std::strcmp(arg, "--screenshot-run") == 0))
      return 0;
    std::fprintf(stderr, "qx4400-loader: %s %s\n\n",
                 arg[0] == '-' ? "unknown option" : "unexpected argument", arg);
    std::fputs(kHelpText, stderr);
    return 2;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (int answered = AnswerInfoOption(argc, argv); answered >= 0) return answered;
  if (int refused = CheckArguments(argc, argv); refused != 0) return refused;
  if (int refused = GuardDisplay("qx4400-loader", argc, argv); refused >= 0) return refused;
  QApplication app(argc, argv);
  // A hidden option, not offered to users.
  if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) return SaveScreenshot(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--screenshot-run") == 0)
    return SaveScreenshot(argv[2], true);
  theApp.InitInstance();
  return 0;
}
