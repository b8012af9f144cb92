// Typing mistakes on the command line, named with the closest valid word,
// before the parser's generic "not expected".
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

// The candidate nearest to `typed` by edit distance, or "" when none is
// near enough to be what was meant.
std::string ClosestName(const std::string& typed, const std::vector<std::string>& candidates);

// The first typing mistake in the arguments ("unknown option --prot; did
// you mean --port?"), or "" when there is none this check knows of. With
// subcommands, the first argument names one; without, the arguments are
// the program's own options.
std::string FindTypingMistake(CLI::App& cli, const std::vector<std::string>& args);
std::string FindTypingMistake(CLI::App& cli, int argc, const char* const* argv);
