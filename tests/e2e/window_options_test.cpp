// The windows' command lines: each program's good and bad lines with their
// exit code and words, Qt's own options handed on to Qt, the loader's
// firmware options, and qx4400-station taking the options of
// `qx4400-cli station`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "HexPatch.h"
#include "bundle/Minisign.h"
#include "firmware/Firmware.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;

ChildResult RunProgram(CScratch& scratch, const char* program,
                       const std::vector<std::string>& args) {
  CChild child;
  if (child.Start(program, args, scratch.NewPath("window")) != 0) return {};
  return child.Wait(kCliTimeoutMs);
}

struct CommandLineCase {
  std::vector<std::string> args;
  int exitCode;
  std::string said;  // in standard output or error
};

void ExpectCases(CScratch& scratch, const char* program,
                 const std::vector<CommandLineCase>& cases) {
  for (const CommandLineCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const ChildResult run = RunProgram(scratch, program, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.said));
  }
}

// The long options a --help lists ("  --name ..."), the help itself aside.
std::set<std::string> ListedOptions(const std::string& help) {
  std::set<std::string> names;
  const std::regex option(R"(^  (?:-\w,)?(--[a-z][a-z0-9-]*))");
  std::istringstream lines(help);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, option) && match[1] != "--help") names.insert(match[1]);
  }
  return names;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class WindowOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folder holds the configuration too: no trusted key of
    // the user running the tests counts here.
    ASSERT_TRUE(scratch.Ok());
  }
  // A bundle of the first generation's images, signed with a key of its own
  // unless unsigned; the public key is at publicKey.
  std::string Bundle(bool sign) {
    const KeyPairFiles keys = MakeKeyPair("");
    const std::string secretKey = scratch.NewPath("maker") + ".key";
    publicKey = scratch.NewPath("maker") + ".pub";
    WriteFile(secretKey, keys.secretKey);
    WriteFile(publicKey, keys.publicKey);
    const std::string atmega = scratch.NewPath("atmega") + ".hex";
    const std::string dsp = scratch.NewPath("dsp") + ".hex";
    WriteFile(atmega, hexpatch::TextWithVersion(IMAGE_ATMEGA_V1, 1, 5, 8));
    WriteFile(dsp, hexpatch::TextWithVersion(IMAGE_DSP_V1, 2, 4, 'd'));
    const std::string out = scratch.NewPath("bundle") + ".qxfw";
    std::vector<std::string> args{"bundle",    "create",       "--out",   out,
                                  "--release", "2027.02",      "--image", "atmega-v1=" + atmega,
                                  "--image",   "dsp-v1=" + dsp};
    args.insert(args.end(), {sign ? "--sign" : "--unsigned"});
    if (sign) args.push_back(secretKey);
    const ChildResult made = RunCli(scratch, args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return out;
  }

  CScratch scratch;
  std::string publicKey;
};

TEST_F(WindowOptions, TheLoaderTakesWhatItsHelpListsAndRefusesTheRest) {
  ExpectCases(
      scratch, QX_LOADER_PATH,
      {
          {{"--help"}, 0, "Usage: qx4400-loader [OPTION]..."},
          {{"-v"}, 0, "qx4400-loader "},
          {{"--allow-unsigned", "--version"}, 0, "qx4400-loader "},
          {{"--trusted-key", "/nonexistent.pub", "--version"}, 0, "qx4400-loader "},
          {{"--trusted-key"}, 2, "--trusted-key"},
          {{"--firmware", "/nonexistent.qxfw"}, 2, "cannot read it"},
          {{"--allow-unsignd"},
           2,
           "unknown option --allow-unsignd; did you mean --allow-unsigned?"},
          {{"--firmwre", "b.qxfw"}, 2, "unknown option --firmwre; did you mean --firmware?"},
          {{"--bogus"}, 2, "Usage: qx4400-loader"},
          {{"stray"}, 2, "stray"},
          // Qt's own options, with one dash or two, are no refusal.
          {{"-platform", "offscreen", "-style", "Fusion", "-reverse", "--version"},
           0,
           "qx4400-loader "},
          {{"--platform", "offscreen", "--version"}, 0, "qx4400-loader "},
      });
}

TEST_F(WindowOptions, TheLoadersFirmwareOptionsChooseTheBundle) {
  const std::string signedBundle = Bundle(true);
  const std::string trusted = publicKey;
  const ChildResult withKey = RunProgram(
      scratch, QX_LOADER_PATH, {"--firmware", signedBundle, "--trusted-key", trusted, "--version"});
  EXPECT_EQ(withKey.exitCode, 0) << withKey.err;
  EXPECT_THAT(withKey.out, HasSubstr("2027.02"));
  EXPECT_THAT(withKey.out, HasSubstr("ATMega 1.5.8"));
  // Without the key the signature does not count; --allow-unsigned takes it
  // all the same.
  const ChildResult withoutKey =
      RunProgram(scratch, QX_LOADER_PATH, {"--firmware", signedBundle, "--version"});
  EXPECT_EQ(withoutKey.exitCode, 2) << withoutKey.out;
  EXPECT_THAT(withoutKey.err, HasSubstr(signedBundle));
  const std::string unsignedBundle = Bundle(false);
  const ChildResult allowed = RunProgram(
      scratch, QX_LOADER_PATH, {"--firmware", unsignedBundle, "--allow-unsigned", "--version"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_THAT(allowed.out, HasSubstr("unsigned"));
  const ChildResult refused =
      RunProgram(scratch, QX_LOADER_PATH, {"--firmware", unsignedBundle, "--version"});
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
}

TEST_F(WindowOptions, QtTakesItsOwnOptionsFromTheWindow) {
  const std::string picture = scratch.NewPath("window") + ".png";
  // A style Qt does not know: Qt itself says so, so the option reached it.
  const ChildResult run =
      RunProgram(scratch, QX_LOADER_PATH,
                 {"-style", "NoSuchStyle", "-platform", "offscreen", "--screenshot", picture});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("NoSuchStyle"));
  EXPECT_THAT(run.err, Not(HasSubstr("unknown option")));
  std::ifstream saved(picture, std::ios::binary);
  EXPECT_TRUE(saved.good()) << picture;
}

TEST_F(WindowOptions, TheStationWindowChecksItsOptionsBeforeItOpens) {
  const std::string address = "--address: enter an integer between 0 and 255";
  ExpectCases(scratch, QX_STATION_PATH,
              {
                  {{"--help"}, 0, "Usage: qx4400-station"},
                  {{"--version"}, 0, "qx4400-station "},
                  {{"--cuont", "3"}, 2, "unknown option --cuont; did you mean --count?"},
                  {{"COM1"}, 2, "unexpected argument COM1; did you mean --port COM1?"},
                  {{"--address", "256"}, 2, address},
                  {{"--address", "12abc"}, 2, address},
                  {{"--json", "--address", "x"},
                   2,
                   R"({"event":"message","level":"error","text":")" + address},
                  {{"--count", "0"}, 2, "--count: enter a number of units, 1 or more"},
                  {{"--target", "both"}, 2, "--target"},
                  {{"--database", "dbname=x"}, 2, "--record"},
                  {{"--firmware", "/nonexistent.qxfw"}, 2, "cannot read it"},
                  {{"-platform", "offscreen", "-style", "Fusion", "--address", "999"}, 2, address},
              });
}

// --quiet keeps the warnings back, not the refusal.
TEST_F(WindowOptions, TheStationWindowsQuietKeepsOnlyTheRefusal) {
  const std::vector<std::string> args{"--trusted-key", "/nonexistent.pub", "--firmware",
                                      "/nonexistent.qxfw"};
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    std::vector<std::string> line = args;
    if (quiet) line.push_back("--quiet");
    const ChildResult run = RunProgram(scratch, QX_STATION_PATH, line);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("/nonexistent.qxfw: cannot read it"));
    EXPECT_EQ(run.err.find("warning: trusted key /nonexistent.pub") != std::string::npos, !quiet)
        << run.err;
  }
}

// Every option of `qx4400-cli station` is one of qx4400-station's, and the
// window adds only --arm and --version.
TEST_F(WindowOptions, TheStationWindowTakesEveryOptionOfTheCommandLinesStation) {
  const ChildResult cliHelp = RunCli(scratch, {"station", "--help"});
  ASSERT_EQ(cliHelp.exitCode, 0) << cliHelp.err;
  const std::set<std::string> cliOptions = ListedOptions(cliHelp.out);
  ASSERT_THAT(cliOptions, ::testing::Contains("--record"));
  const ChildResult windowHelp = RunProgram(scratch, QX_STATION_PATH, {"--help"});
  ASSERT_EQ(windowHelp.exitCode, 0) << windowHelp.err;
  std::set<std::string> windowOptions = ListedOptions(windowHelp.out);
  EXPECT_EQ(windowOptions.erase("--arm"), 1u);
  EXPECT_EQ(windowOptions.erase("--version"), 1u);
  EXPECT_EQ(windowOptions, cliOptions);

  // Each is taken, with a value where the command line's help shows one: the
  // window gets as far as checking the address.
  const std::string address = "--address: enter an integer between 0 and 255";
  std::istringstream lines(cliHelp.out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(R"(^  (--[a-z][a-z0-9-]*)( (?!Needs:)\S+)?)"))) continue;
    const std::string name = match[1];
    if (name == "--help") continue;
    SCOPED_TRACE(text);
    std::vector<std::string> args{name};
    const std::string type = match[2];
    std::smatch member;
    if (std::regex_search(type, member, std::regex(R"(\{(\w+))")))
      args.push_back(member[1]);
    else if (!type.empty())
      args.push_back(name == "--address" ? "999" : "1");
    if (text.find("Needs: --database") != std::string::npos)
      args.insert(args.end(), {"--database", "dbname=d"});
    if (text.find("Needs: --record") != std::string::npos ||
        text.find("Needs: --database") != std::string::npos)
      args.insert(args.end(), {"--record", "r"});
    if (name != "--address") args.insert(args.end(), {"--address", "999"});
    const ChildResult run = RunProgram(scratch, QX_STATION_PATH, args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.out + run.err, HasSubstr(address));
  }
}

// --count and --stop-after-failures end the window as they end the command
// line's station: after the units, with the verdict as exit code.
TEST_F(WindowOptions, TheStationWindowEndsAfterItsCountOrItsFailures) {
  const struct {
    std::vector<std::string> simArgs;
    std::vector<std::string> windowArgs;
    int exitCode;
    const char* result;
  } cases[] = {
      {{"--finish-ms", "100"}, {"--count", "1"}, 0, "\"result\":\"pass\""},
      {{"--fault", "hangup-after-page=3"},
       {"--stop-after-failures", "1"},
       1,
       "\"result\":\"fail\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowArgs.front());
    CSim sim(scratch, "COM1");
    ASSERT_EQ(sim.Start(c.simArgs), 0) << sim.Err();
    const std::string record = scratch.NewPath("units") + ".jsonl";
    std::vector<std::string> args{"--port", "COM1", "--record", record, "--arm"};
    args.insert(args.end(), c.windowArgs.begin(), c.windowArgs.end());
    CChild window;
    ASSERT_EQ(window.Start(QX_STATION_PATH, args, scratch.NewPath("window")), 0);
    const ChildResult run = window.Wait(60'000);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    std::ifstream file(record);
    const std::string units((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(std::count(units.begin(), units.end(), '\n'), 1) << units;
    EXPECT_THAT(units, HasSubstr(c.result));
  }
}

}  // namespace
