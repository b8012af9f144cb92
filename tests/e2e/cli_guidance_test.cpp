// The mistakes a first-time user makes, each answered with what to do:
// typing mistakes, a port nobody may open, no port at all, no display, a
// device that does not answer, one device under two names.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// The end event of a --json run (the last object), or null.
json EndEvent(const std::string& out) {
  // JsonLines turns the captured text into one value per line. The search walks it from the back,
  // so if two end events were ever printed the later one would be returned. The is_object() test
  // comes first because value() throws on anything that is not an object; a missing "event" key
  // reads as "" and does not match.
  const std::vector<json> lines = e2e::JsonLines(out);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->is_object() && it->value("event", "") == "end") return *it;
  // nullptr becomes a JSON null, so a caller asserts is_object() before it indexes the result;
  // that way a run that died early fails with its output and not inside the JSON library.
  return nullptr;
}

// No simulator runs here. The command line alone must be enough to refuse each case, so COM1 needs
// no device behind it, and a case that got as far as a port would fail on the exit text or on the
// empty standard output.
TEST(CliGuidance, TypingMistakesAreNamedWithTheClosestValidWord) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  // A value for --record in the station and records cases. It lies in the scratch folder, and the
  // test itself never creates it.
  const std::string record = scratch.Path() + "/units.jsonl";
  // The arguments of one run and a piece of text that standard error must contain. Where `says`
  // ends in a newline it also fixes the end of the message: "--xyzzy\n" passes only if no "did you
  // mean" follows.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Near misses get a suggestion, --xyzzy resembles nothing and gets none. A stray word that looks
  // like a port is answered with --port, also when it stands where the subcommand belongs. The
  // address cases take one value above the range (300), one below it (-1) and one that is no
  // number (x).
  const std::vector<Case> cases = {
      {{"prgram", "--port", "COM1"}, "error: unknown subcommand prgram; did you mean program?"},
      {{"stauts"}, "error: unknown subcommand stauts; did you mean status?"},
      {{"program", "--prot", "COM1"}, "error: unknown option --prot; did you mean --port?"},
      {{"status", "--port", "COM1", "--adress", "3"},
       "error: unknown option --adress; did you mean --address?"},
      {{"station", "--record", record, "--cuont", "2"},
       "error: unknown option --cuont; did you mean --count?"},
      {{"doctor", "--emit-udv"}, "error: unknown option --emit-udv; did you mean --emit-udev?"},
      // A subcommand of a subcommand owns the options after it.
      {{"records", "summary", "--record", record, "--jsn"},
       "error: unknown option --jsn; did you mean --json?"},
      {{"bundle", "create", "--otu", "b.qxfw"}, "error: unknown option --otu; did you mean --out?"},
      {{"program", "--port", "COM1", "--xyzzy"}, "error: unknown option --xyzzy\n"},
      {{"program", "COM1"}, "error: unexpected argument COM1; did you mean --port COM1?"},
      {{"status", "--quiet", "/dev/ttyUSB0"},
       "error: unexpected argument /dev/ttyUSB0; did you mean --port /dev/ttyUSB0?"},
      {{"COM1"}, "error: a port is given with --port: qx4400-cli program --port COM1"},
      {{"station", "--record", record, "--count", "0"},
       "--count: enter a number of units, 1 or more"},
      {{"program", "--port", "COM1", "--address", "300"},
       "error: --address: enter an integer between 0 and 255\n"},
      {{"status", "--port", "COM1", "--address", "x"},
       "error: --address: enter an integer between 0 and 255\n"},
      {{"station", "--record", record, "--address", "-1"},
       "error: --address: enter an integer between 0 and 255\n"},
  };
  for (const Case& c : cases) {
    // Joined only for the failure message; the run itself receives the arguments as a vector.
    std::string command;
    for (const std::string& a : c.args) command += " " + a;
    const e2e::ChildResult run = e2e::RunCli(scratch, c.args, 20000);
    // Set after the run because it quotes standard error. It covers the checks below it in this
    // pass of the loop, which would otherwise not tell which case failed.
    SCOPED_TRACE("qx4400-cli" + command + "\n" + run.err);
    // EXPECT and not ASSERT from here on, so one wrong message does not hide the cases after it.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(run.out, "");                           // refused before any banner
    EXPECT_THAT(run.err, Not(HasSubstr("1.79769")));  // no range of 300 digits
  }
}

// A fresh scratch folder has no port entries. Finding nothing is not an error, hence exit code 0,
// and the sentence goes to standard error so that whoever reads the list from standard output gets
// zero lines.
TEST(CliGuidance, AnEmptyPortListSaysThatNoPortWasFound) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const e2e::ChildResult run = e2e::RunCli(scratch, {"ports"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "No serial ports found.\n");
}

// A device node the user may not open: the list says so, with the fix.
TEST(CliGuidance, PortsAsAUserWithoutAccessCountsTheDevicesAndGivesTheFix) {
  // Root is needed to change the owner of the device and to switch user. The command must not run
  // as root itself, because root passes the permission check whatever the mode says.
  const char* setpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(setpriv, X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the loader as another user";
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  e2e::CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({}), 0) << sim.Err();
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  // Owner root, group dialout, mode 0660: read and write for those two, nothing for others. User
  // 65534 with its groups cleared falls under "others" and is refused.
  ASSERT_EQ(chown(sim.SlavePath().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(sim.SlavePath().c_str(), 0660), 0);
  // The other user must be able to enter both folders and read the COM1 link. Without this the
  // command would fail at the folder and never reach the device whose mode is under test.
  for (const std::string& dir : {scratch.Path(), scratch.PortsDir()})
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  e2e::CChild cli;
  // Started through CChild because the program to run is setpriv, with the command line tool as
  // its argument. What stands before "--" belongs to setpriv, what follows is the command.
  // --clear-groups drops the groups inherited from root, which could otherwise include dialout.
  ASSERT_EQ(
      cli.Start(setpriv,
                {"--reuid=65534", "--regid=65534", "--clear-groups", "--", e2e::kCliPath, "ports"},
                scratch.NewPath("cli")),
      0);
  const e2e::ChildResult run = cli.Wait(e2e::kCliTimeoutMs);
  // The listing itself worked, so the exit code stays 0; the closed device appears in the warning
  // and not in the list.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("warning: 1 serial port exists that you may not open: COM1 -> "));
  EXPECT_THAT(run.err, HasSubstr("is not in the dialout group; fix: sudo usermod -aG dialout"));
  // A port that exists but is closed to the user must not be reported as no port at all, which
  // would send the user looking for a cable.
  EXPECT_THAT(run.err, Not(HasSubstr("No serial ports found.")));
  sim.Stop();
}

// Two kinds of failure with different exit codes: 2 when the port cannot be used, so no device is
// ever asked, and 1 when the port works but nothing answers.
TEST(CliGuidance, JsonEndEventsCarryTheReasonAndItsFix) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  // COM5 has no entry in the ports folder, so this run needs no simulator.
  const e2e::ChildResult missing = e2e::RunCli(scratch, {"program", "--port", "COM5", "--json"});
  EXPECT_EQ(missing.exitCode, 2);
  const json end = EndEvent(missing.out);
  ASSERT_TRUE(end.is_object()) << missing.out;
  EXPECT_EQ(end["outcome"], "port-unavailable");
  EXPECT_EQ(end["text"], "COM5 not available!");
  // value() with a default makes an absent key read as "", which then fails the match with a
  // readable message.
  EXPECT_THAT(end.value("reason", ""), HasSubstr("COM5 maps to no device"));
  EXPECT_THAT(end.value("fix", ""), HasSubstr("ln -s"));

  // Nobody answers: the usual causes, in JSON and on standard error.
  e2e::CSim silentJson(scratch, "COM1"), silentPlain(scratch, "COM2");
  ASSERT_EQ(silentJson.Start({"--fault", "silent"}), 0) << silentJson.Err();
  ASSERT_EQ(silentPlain.Start({"--fault", "silent"}), 0) << silentPlain.Err();
  e2e::CChild jsonCli, plainCli;
  // Both commands are started before either is waited for, so the two searches for a silent device
  // overlap and the test waits for about one of them. Each has its own port, since they would
  // otherwise compete for the same line.
  ASSERT_EQ(jsonCli.Start(e2e::kCliPath, {"program", "--port", "COM1", "--json"},
                          scratch.NewPath("json")),
            0);
  ASSERT_EQ(plainCli.Start(e2e::kCliPath, {"program", "--port", "COM2"}, scratch.NewPath("plain")),
            0);
  const e2e::ChildResult jsonRun = jsonCli.Wait(e2e::kCliTimeoutMs);
  const e2e::ChildResult plainRun = plainCli.Wait(e2e::kCliTimeoutMs);
  EXPECT_EQ(jsonRun.exitCode, 1);
  const json noDevice = EndEvent(jsonRun.out);
  ASSERT_TRUE(noDevice.is_object()) << jsonRun.out;
  EXPECT_EQ(noDevice["text"], "No device found.");
  // Here the reason repeats the text, while an unavailable port adds the detail that the short
  // text leaves out.
  EXPECT_EQ(noDevice["reason"], "No device found.");
  // The fix has to name each of these. The doctor command in it carries the port of the run, COM1
  // here and COM2 in the plain run below.
  for (const char* cause : {"powered", "cable", "--address", "qx4400-cli doctor --port COM1"})
    EXPECT_THAT(noDevice.value("fix", ""), HasSubstr(cause));
  EXPECT_EQ(plainRun.exitCode, 1);
  EXPECT_THAT(plainRun.err, HasSubstr("fix: check that the device is powered"));
  EXPECT_THAT(plainRun.err, HasSubstr("qx4400-cli doctor --port COM2"));
}

TEST(CliGuidance, StatusJsonHasTheReportAsFieldsAndTheBannerComesOncePerCommand) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  e2e::CSim first(scratch, "COM1"), second(scratch, "COM2");
  ASSERT_EQ(first.Start({}), 0) << first.Err();
  ASSERT_EQ(second.Start({}), 0) << second.Err();

  const e2e::ChildResult status = e2e::RunCli(scratch, {"status", "--port", "COM1", "--json"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  const json end = EndEvent(status.out);
  ASSERT_TRUE(end.is_object()) << status.out;
  EXPECT_EQ(end["outcome"], "success");
  // Types only: versions such as 1.5.z are not numbers and stay strings, while voltage and tuning
  // must be numbers that a script can compare without parsing.
  for (const char* field : {"atmega", "dsp_arm"}) EXPECT_TRUE(end[field].is_string()) << field;
  for (const char* field : {"voltage", "tuning"}) EXPECT_TRUE(end[field].is_number()) << field;
  // The C++ literal is a backslash followed by r, which is how JSON writes a carriage return. Its
  // absence shows that no terminal redrawing leaked into an event's text.
  EXPECT_THAT(status.out, Not(HasSubstr("\\r")));

  const e2e::ChildResult two = e2e::RunCli(scratch, {"status", "--port", "COM1", "--port", "COM2"});
  EXPECT_EQ(two.exitCode, 0) << two.err;
  // Two ports in one command: a count of 2 would mean that the banner is printed per port.
  EXPECT_EQ(e2e::CountOf(two.out, "Available firmware versions:"), 1u) << two.out;

  const e2e::ChildResult quiet = e2e::RunCli(scratch, {"status", "--port", "COM1", "--quiet"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  // --quiet removes both parts of the banner, and the run still succeeds.
  EXPECT_THAT(quiet.out, Not(HasSubstr("Available firmware versions:")));
  EXPECT_THAT(quiet.out, Not(HasSubstr("Built-in firmware:")));
}

TEST(CliGuidance, OneDeviceUnderTwoNamesIsNamedAsSuch) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  e2e::CSim sim(scratch, "COM2");
  ASSERT_EQ(sim.Start({}), 0) << sim.Err();
  // COM2 is a link to the very path given as the second port, so the names differ and the device
  // is one.
  const e2e::ChildResult run =
      e2e::RunCli(scratch, {"status", "--port", "COM2", "--port", sim.SlavePath()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("error: COM2 and " + sim.SlavePath() + " are the same device"));
  // Comparing the names is not enough and neither is trying: opening the line twice would make the
  // second port look locked by another program, a misleading answer. The message must name the
  // real cause.
  EXPECT_THAT(run.err, Not(HasSubstr("lock")));
}

// The windows' own command lines: usage for a bad option, and a clear word
// without a display instead of the platform plugin's abort.
TEST(CliGuidance, TheWindowsRefuseBadOptionsAndSayWhenThereIsNoDisplay) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  // The environment of this test passes to the children.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  // An empty optional records that a variable was not set, which differs from set to "". The value
  // is copied into a string before unsetenv, because the pointer from getenv need not survive the
  // change. QT_QPA_PLATFORM goes too, since a value such as offscreen would let a window program
  // start without a display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
  for (const char* program : {QX_LOADER_PATH, QX_STATION_PATH}) {
    SCOPED_TRACE(program);
    // The display variables are already gone, so this also shows that a bad option is reported
    // without needing a display.
    e2e::CChild bogus;
    ASSERT_EQ(bogus.Start(program, {"--bogus"}, scratch.NewPath("bogus")), 0);
    const e2e::ChildResult refused = bogus.Wait(e2e::kCliTimeoutMs);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.err, HasSubstr("bogus"));
    EXPECT_THAT(refused.err, HasSubstr("Usage:"));

    // No arguments, hence nothing to refuse but the missing display.
    e2e::CChild window;
    ASSERT_EQ(window.Start(program, {}, scratch.NewPath("window")), 0);
    const e2e::ChildResult noDisplay = window.Wait(e2e::kCliTimeoutMs);
    EXPECT_EQ(noDisplay.exitCode, 2);
    EXPECT_THAT(noDisplay.err, HasSubstr("no display found"));
    EXPECT_THAT(noDisplay.err, HasSubstr("qx4400-cli works without one"));
  }
  // An X display that is not there: the plugin's failure, said the same way.
  setenv("DISPLAY", ":97", 1);
  // DISPLAY is now set, so a look at the variables alone finds nothing wrong and the failure comes
  // on connecting. Only the advice common to both situations is checked.
  e2e::CChild dead;
  ASSERT_EQ(dead.Start(QX_LOADER_PATH, {}, scratch.NewPath("dead")), 0);
  const e2e::ChildResult deadRun = dead.Wait(e2e::kCliTimeoutMs);
  EXPECT_EQ(deadRun.exitCode, 2) << deadRun.err;
  EXPECT_THAT(deadRun.err, HasSubstr("qx4400-cli works without one"));
  // Puts the environment back for tests that run later in this process: a variable that was set
  // gets its old value, one that was not is removed again.
  for (const auto& [name, value] : saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
}

}  // namespace
