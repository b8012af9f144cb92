#include "qt/WindowCommandLine.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "options/Typos.h"

namespace {

constexpr int kExitUsage = 2;

// Qt's own options that take a value; the others take none.
constexpr std::string_view kQtValueOptions[] = {"platform",      "platformpluginpath",
                                                "platformtheme", "plugin",
                                                "qmljsdebugger", "style",
                                                "stylesheet",    "display",
                                                "geometry",      "qwindowgeometry",
                                                "qwindowicon",   "qwindowtitle",
                                                "title",         "session",
                                                "name",          "fontengine",
                                                "visual",        "ncols",
                                                "cmap"};
constexpr std::string_view kQtFlagOptions[] = {"reverse", "nograb", "dograb", "sync",
                                               "widgetcount"};

bool NamedIn(std::string_view arg, const auto& names) {
  // Qt takes its options with one dash or two.
  if (arg.size() < 2 || arg[0] != '-') return false;
  const std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

std::vector<std::string> WithoutQtOptions(int argc, const char* const* argv) {
  std::vector<std::string> own;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      own.insert(own.end(), argv + i, argv + argc);
      break;
    }
    if (NamedIn(arg, kQtValueOptions) && i + 1 < argc) {
      ++i;
      continue;
    }
    if (NamedIn(arg, kQtFlagOptions)) continue;
    own.emplace_back(arg);
  }
  return own;
}

int ParseWindowCommandLine(CLI::App& cli, int argc, const char* const* argv,
                           const std::string& usage) {
  const std::vector<std::string> own = WithoutQtOptions(argc, argv);
  const std::string program = cli.get_name();
  auto refuse = [&](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), text.c_str(), usage.c_str());
    return kExitUsage;
  };
  if (const std::string mistake = FindTypingMistake(cli, own); !mistake.empty())
    return refuse(mistake);
  try {
    // CLI11 takes the arguments last first.
    cli.parse(std::vector<std::string>(own.rbegin(), own.rend()));
  } catch (const CLI::CallForHelp&) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  return -1;
}
