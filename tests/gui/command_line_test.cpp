// The command-line pieces the programs share: Qt's own options set apart
// for Qt, typing mistakes of a program without subcommands, and the
// station's options read into the engine's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/Typos.h"
#include "qt/CommandLine.h"
#include "qt/WindowCommandLine.h"

namespace {

using Args = std::vector<std::string>;

// Points into args, which must outlive it.
std::vector<const char*> Argv(const Args& args) {
  std::vector<const char*> argv{"program"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return argv;
}

TEST(WindowCommandLine, QtsOwnOptionsAreLeftForQt) {
  const struct {
    Args given;
    Args own;
  } cases[] = {
      {{"-platform", "offscreen", "--firmware", "b.qxfw"}, {"--firmware", "b.qxfw"}},
      {{"--style", "Fusion", "-reverse", "--arm"}, {"--arm"}},
      {{"-display", ":1", "-geometry", "10x10", "-nograb"}, {}},
      // A Qt option without its value is no Qt option: the parser refuses it.
      {{"--arm", "-style"}, {"--arm", "-style"}},
      // Qt takes -reverse wherever it stands, so the program never sees it.
      {{"--operator", "-reverse"}, {"--operator"}},
      {{"--", "-style", "x"}, {"--", "-style", "x"}},
      {{"-platformx", "offscreen"}, {"-platformx", "offscreen"}},
  };
  for (const auto& c : cases) {
    const std::vector<const char*> argv = Argv(c.given);
    EXPECT_EQ(WithoutQtOptions(static_cast<int>(argv.size()), argv.data()), c.own)
        << c.given.front();
  }
}

TEST(WindowCommandLine, TypingMistakesOfAProgramWithoutSubcommands) {
  CLI::App cli;
  std::vector<std::string> ports;
  bool flag = false;
  cli.add_option("--port", ports);
  cli.add_flag("--allow-unsigned", flag);
  const struct {
    Args args;
    std::string mistake;
  } cases[] = {
      {{"--allow-unsignd"}, "unknown option --allow-unsignd; did you mean --allow-unsigned?"},
      {{"--prot", "COM1"}, "unknown option --prot; did you mean --port?"},
      {{"--xyzzy"}, "unknown option --xyzzy"},
      {{"COM3"}, "unexpected argument COM3; did you mean --port COM3?"},
      // A value is no option of its own.
      {{"--port", "--allow-unsignd"}, ""},
      {{"--port=COM1", "--allow-unsigned"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindTypingMistake(cli, c.args), c.mistake) << c.args.front();
}

TEST(StationCommandLine, OptionsReadIntoTheEnginesWithTheAddressFieldsRule) {
  const struct {
    std::string address;
    std::string target;
    std::optional<int> engineAddress;  // none: refused
  } cases[] = {
      {"1", "auto", 1},
      {"0", "dsp", 0},
      {"255", "atmega", 255},
      {" 7 ", "auto", 7},
      {"256", "auto", std::nullopt},
      {"-1", "auto", std::nullopt},
      {"12abc", "auto", std::nullopt},
      {"", "auto", std::nullopt},
      {"1", "both", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.target);
    StationArguments arguments;
    arguments.address = c.address;
    arguments.target = c.target;
    arguments.ports = {"COM1", "COM2"};
    arguments.record = "units.csv";
    arguments.queryFirst = true;
    std::string problem;
    const std::optional<StationOptions> options = StationOptionsFrom(arguments, problem);
    ASSERT_EQ(options.has_value(), c.engineAddress.has_value()) << problem;
    if (!options) {
      EXPECT_NE(problem.find(c.target == "both" ? "--target" : "--address"), std::string::npos)
          << problem;
      continue;
    }
    EXPECT_EQ(options->address, *c.engineAddress);
    EXPECT_EQ(TargetWord(options->target), c.target);
    EXPECT_EQ(options->ports, arguments.ports);
    EXPECT_EQ(options->recordPath, "units.csv");
    EXPECT_TRUE(options->queryFirst);
  }
}

TEST(StationCommandLine, TheSharedDefinitionFillsTheArguments) {
  CLI::App cli;
  StationArguments arguments;
  AddStationOptions(&cli, arguments);
  const Args args{"--port",     "COM1",     "--port",  "COM2", "--record", "u.csv",
                  "--database", "dbname=x", "--count", "3",    "--json"};
  const std::vector<const char*> argv = Argv(args);
  try {
    cli.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(arguments.ports, (Args{"COM1", "COM2"}));
  EXPECT_EQ(arguments.record, "u.csv");
  EXPECT_EQ(arguments.database, "dbname=x");
  EXPECT_EQ(arguments.count, 3);
  EXPECT_TRUE(arguments.json);
  EXPECT_FALSE(arguments.quiet);
  EXPECT_EQ(arguments.target, "auto");
  // --database needs --record.
  CLI::App other;
  StationArguments more;
  AddStationOptions(&other, more);
  const Args databaseAlone{"--database", "dbname=x"};
  const std::vector<const char*> alone = Argv(databaseAlone);
  EXPECT_THROW(other.parse(static_cast<int>(alone.size()), alone.data()), CLI::RequiresError);
}

}  // namespace
