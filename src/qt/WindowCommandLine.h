// The command line of a window program: its own options through CLI11, Qt's
// own (-platform NAME, -style NAME, -reverse, ...) left in argv, untouched,
// for QApplication to take.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

// The arguments after the program's name that are not Qt's own options.
std::vector<std::string> WithoutQtOptions(int argc, const char* const* argv);

// Parses the program's own options into cli. -1 to go on; otherwise the
// exit code: 0 once help (`usage`) or the version was printed, 2 after a
// refusal ("PROGRAM: unknown option --prot; did you mean --port?", then the
// usage) on standard error.
int ParseWindowCommandLine(CLI::App& cli, int argc, const char* const* argv,
                           const std::string& usage);
