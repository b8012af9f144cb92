/*
 * Looks through the command line for a likely slip and words a hint for it, or returns "" when it
 * finds none. FindTypingMistake follows the subcommands named at the start, gathers the options
 * that count there, then checks the remaining arguments against them. ClosestName supplies the
 * suggestions by edit distance. It reads only how the CLI::App is set up, not parse results, so
 * the app must have its subcommands and options defined first.
 */
#include "options/Typos.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>

namespace {

// Counts the insertions, deletions and replacements that turn one word into the other, keeping a
// single row of the table. Two neighbouring letters exchanged cost 2: "prot" to "port" replaces
// both.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // row[j] still belongs to the previous letter of a, row[j - 1] already to this one. The old
      // value is saved because it is the next column's diagonal.
      const size_t above = row[j];
      const size_t swap = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + swap});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "COM3", "com3" or a device path: what a port name looks like.
bool LooksLikePort(const std::string& arg) {
  if (arg.rfind("/dev/", 0) == 0) return true;
  // At least one digit is needed: all_of is true for an empty range, so a bare "COM" would pass
  // without this check.
  if (arg.size() < 4) return false;
  std::string head = arg.substr(0, 3);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "COM" && std::all_of(arg.begin() + 3, arg.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string DidYouMean(const std::string& typed, const std::vector<std::string>& names) {
  const std::string closest = ClosestName(typed, names);
  return closest.empty() ? std::string() : "; did you mean " + closest + "?";
}

}  // namespace

std::string ClosestName(const std::string& typed, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = std::string::npos;
  for (const std::string& name : candidates) {
    const size_t distance = EditDistance(typed, name);
    // On a tie the earlier candidate stays, so the order of the list matters.
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  // A third of the word may be wrong, and at least two letters.
  const size_t allowed = std::max<size_t>(2, typed.size() / 3);
  // Twelve characters typed allow 4 edits, five allow 2. With no candidates the distance is still
  // npos, which is beyond the limit, and the answer is "".
  return bestDistance <= allowed ? best : std::string();
}

std::string FindTypingMistake(CLI::App& cli, const std::vector<std::string>& args) {
  // With a filter, get_subcommands lists the subcommands defined; without one it would list only
  // those already parsed.
  const auto all = [](CLI::App*) { return true; };
  std::vector<CLI::App*> chain{&cli};
  CLI::App* passedOn = nullptr;  // the program, when the subcommand hands it what it does not know
  size_t i = 0;
  if (const std::vector<CLI::App*> commands = cli.get_subcommands(all); !commands.empty()) {
    if (args.empty()) return "";
    const std::string& first = args[0];
    if (first.empty() || first[0] == '-') return "";  // --help, --version and the like
    std::vector<std::string> names;
    CLI::App* command = nullptr;
    for (CLI::App* sub : commands) {
      names.push_back(sub->get_name());
      if (sub->get_name() == first) command = sub;
    }
    if (command == nullptr) {
      if (LooksLikePort(first))
        return "a port is given with --port: qx4400-cli program --port " + first;
      return "unknown subcommand " + first + DidYouMean(first, names);
    }
    // Its options and those of the subcommands named inside it count, not
    // the program's own, unless it passes them on (fallthrough).
    chain = {command};
    if (command->get_fallthrough()) passedOn = &cli;
    i = 1;
  }
  // Down to the innermost subcommand named (bundle create, records push).
  for (; i < args.size(); ++i) {
    CLI::App* inner = nullptr;
    for (CLI::App* sub : chain.back()->get_subcommands(all))
      if (sub->get_name() == args[i]) inner = sub;
    // The first word that names no subcommand ends the descent: "bundle create x" leaves bundle
    // and create in the chain and i at x.
    if (inner == nullptr) break;
    chain.push_back(inner);
  }
  std::vector<CLI::App*> optionOwners = chain;
  if (passedOn != nullptr) optionOwners.push_back(passedOn);
  std::vector<std::string> options;
  for (CLI::App* app : optionOwners)
    for (const CLI::Option* option : app->get_options())
      for (const std::string& name : option->get_lnames()) options.push_back("--" + name);
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // What follows a bare "--" is positional, even when it starts with dashes.
    if (arg == "--") break;
    if (arg.rfind("--", 0) == 0) {
      // "--port=COM3" is looked up as "--port". When the name is as long as the argument there was
      // no "=", so for an option that takes a value the next argument is skipped; otherwise the
      // COM3 of "--port COM3" would be reported as stray.
      const std::string name = arg.substr(0, arg.find('='));
      const CLI::Option* option = nullptr;
      for (CLI::App* app : optionOwners)
        if (option == nullptr) option = app->get_option_no_throw(name);
      if (option == nullptr) return "unknown option " + name + DidYouMean(name, options);
      // Its value is no argument of its own.
      if (option->get_items_expected_max() != 0 && name.size() == arg.size()) ++i;
      continue;
    }
    // A stray port is reported only where the innermost subcommand has a --port to suggest.
    if (!arg.empty() && arg[0] != '-' && LooksLikePort(arg) &&
        chain.back()->get_option_no_throw("--port") != nullptr)
      return "unexpected argument " + arg + "; did you mean --port " + arg + "?";
  }
  return "";
}

std::string FindTypingMistake(CLI::App& cli, int argc, const char* const* argv) {
  // Drops the program's name; with argc at 0 the range is simply empty.
  return FindTypingMistake(cli, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}
