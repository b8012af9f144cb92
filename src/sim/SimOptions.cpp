/*
 * Turns the simulator's command line into a filled SimOptions, or into a one-line reason why it is
 * refused. Two tables drive the work: OPTIONS maps an option name to a field and a range, and
 * FAULTS does the same for the names accepted by --fault. ParseSimOptions registers OPTIONS with
 * CLI11, lets it collect the raw texts, and only then passes them through ApplyOption to the
 * number, fault, unit and version parsers. Defaults that depend on the generation and the checks
 * between options come last, because they need the final field values. Help and version requests
 * leave as return codes, and printing is left to the caller.
 */
#include "sim/SimOptions.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>

#include "bundle/Bundle.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "options/Typos.h"

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool ParseNumber(const std::string& text, long long min, long long max, long long& value) {
  if (text.empty()) return false;
  // More than two characters are required, so a bare "0x" is read as decimal; strtoull then stops
  // at the x and the text is refused. "0x1F" skips the prefix and gives 31.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = text.c_str() + (hex ? 2 : 0);
  // strtoull skips leading spaces and takes a sign, and it negates "-1" within the unsigned type
  // instead of failing. Looking at the first digit position also refuses "0x-1".
  if (*digits == '-' || *digits == '+' || *digits == ' ') return false;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(digits, &end, hex ? 16 : 10);
  if (errno != 0 || end == digits || *end != '\0') return false;
  // Compared as unsigned before the cast, so a number above the signed range cannot turn negative
  // and slip under max. This needs max to be zero or more.
  if (parsed > static_cast<unsigned long long>(max)) return false;
  value = static_cast<long long>(parsed);
  // A number below min has already been stored in value by now. ParseInt and the --seed handler
  // therefore pass a local variable and copy it only on success.
  return value >= min;
}

// Writes out only on success, so after a refusal the field keeps what it had. The cast loses
// nothing, because the accepted value lies between two int bounds.
bool ParseInt(const std::string& text, int min, int max, int& out) {
  long long value = 0;
  if (!ParseNumber(text, min, max, value)) return false;
  out = static_cast<int>(value);
  return true;
}

bool ParseProbability(const std::string& text, double& out) {
  // strtod converts nothing in an empty text and leaves end on the terminator, which would pass
  // the test below as 0.0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The range test is written as a negated "inside" so that NaN fails too: strtod accepts "nan",
  // and comparisons with NaN are false. A text such as "abc" fails because end stays on its first
  // character.
  if (errno != 0 || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return false;
  out = value;
  return true;
}

// Selects the parser, the range and the member pointer that ParseFault uses for a row. FAULT_MS
// and FAULT_PAGE both store through number and differ only in their upper limit.
enum FaultValue { FAULT_FLAG, FAULT_PROBABILITY, FAULT_MS, FAULT_PAGE, FAULT_TEXT };

// One row of the fault table. The pointers are to members, so the constant table can fill
// whichever SimFaults is passed in. ParseFault follows the pointer belonging to kind without a
// null check, so a new row must set it; only FAULT_TEXT treats flag as optional.
struct FaultSpec {
  const char* name;
  FaultValue kind;
  bool SimFaults::*flag;
  double SimFaults::*probability;
  int SimFaults::*number;
  std::string SimFaults::*text = nullptr;
};

// Names are matched whole, so the order of rows does not matter as long as names stay unique.
// lose-end holds a count of end markers rather than a page, but takes FAULT_PAGE and with it the
// range 0 to 65534. identity also sets a flag, while refused-identity needs none because its field
// starts with a default text.
const FaultSpec FAULTS[] = {
    {"silent", FAULT_FLAG, &SimFaults::silent, nullptr, nullptr},
    {"drop", FAULT_PROBABILITY, nullptr, &SimFaults::drop, nullptr},
    {"corrupt", FAULT_PROBABILITY, nullptr, &SimFaults::corrupt, nullptr},
    {"noise", FAULT_PROBABILITY, nullptr, &SimFaults::noise, nullptr},
    {"delay", FAULT_MS, nullptr, nullptr, &SimFaults::delayMs},
    {"stall-after-page", FAULT_PAGE, nullptr, nullptr, &SimFaults::stallAfterPage},
    {"hangup-after-page", FAULT_PAGE, nullptr, nullptr, &SimFaults::hangupAfterPage},
    {"no-report", FAULT_FLAG, &SimFaults::noReport, nullptr, nullptr},
    {"identity", FAULT_TEXT, &SimFaults::identitySet, nullptr, nullptr, &SimFaults::identity},
    {"mode-request", FAULT_FLAG, &SimFaults::modeRequest, nullptr, nullptr},
    {"restart-after-page", FAULT_PAGE, nullptr, nullptr, &SimFaults::restartAfterPage},
    {"lose-end", FAULT_PAGE, nullptr, nullptr, &SimFaults::loseEnd},
    {"refuse-identity-after-page", FAULT_PAGE, nullptr, nullptr, &SimFaults::refuseAfterPage},
    {"refuse-identity-at-handshake", FAULT_FLAG, &SimFaults::refuseAtHandshake, nullptr, nullptr},
    {"refused-identity", FAULT_TEXT, nullptr, nullptr, nullptr, &SimFaults::refusedIdentity},
};

// Handles one NAME or NAME=VALUE and changes only the fields of that fault, so repeated --fault
// options add up in the same SimFaults. On failure error is always filled, which keeps
// ParseSimOptions from using its general message.
int ParseFault(const std::string& text, SimFaults& faults, std::string& error) {
  // Only the first equals sign separates, so "identity=A=B" gives the name "identity" and the
  // value "A=B". Without one, find returns npos and substr takes the whole text as the name.
  const size_t eq = text.find('=');
  const std::string name = text.substr(0, eq);
  // Kept apart from the value's text, because "identity=" does have a value, an empty one, and is
  // accepted, while "identity" alone is refused.
  const bool hasValue = eq != std::string::npos;
  const std::string value = hasValue ? text.substr(eq + 1) : std::string();
  for (const FaultSpec& entry : FAULTS) {
    if (name != entry.name) continue;
    // True in both wrong cases: "silent=1" compares true with true and takes no value, "drop"
    // compares false with false and needs one. The same hasValue then picks the matching message.
    if ((entry.kind == FAULT_FLAG) == hasValue) {
      error = "fault '" + name + (hasValue ? "' takes no value" : "' needs a value");
      return SIM_BAD_OPTION;
    }
    bool ok = true;
    switch (entry.kind) {
      case FAULT_FLAG:
        faults.*entry.flag = true;
        break;
      case FAULT_PROBABILITY:
        ok = ParseProbability(value, faults.*entry.probability);
        break;
      case FAULT_MS:
        // The upper limit is ten minutes in milliseconds; zero is accepted and equals the field's
        // default.
        ok = ParseInt(value, 0, 600000, faults.*entry.number);
        break;
      case FAULT_PAGE:
        ok = ParseInt(value, 0, 0xFFFE, faults.*entry.number);
        break;
      case FAULT_TEXT:
        ok = value.size() <= 120;  // the mode reply must fit one frame
        faults.*entry.text = value;
        // Records that a text was given, which the text alone could not show when it is empty.
        if (entry.flag != nullptr) faults.*entry.flag = true;
        break;
    }
    if (!ok) {
      error = "bad value for fault '" + name + "': " + value;
      return SIM_BAD_OPTION;
    }
    return SIM_OPTIONS_OK;
  }
  error = "unknown fault '" + name + "'";
  return SIM_BAD_OPTION;
}

// Says how ApplyOption treats an option's value. OPTION_OTHER hands it to the row's own function,
// for values that are not a plain flag, bounded int or text.
enum OptionValue { OPTION_FLAG, OPTION_INT, OPTION_TEXT, OPTION_OTHER };

using OptionHandler = bool (*)(SimOptions&, const std::string&, std::string&);

// "2" or "1,3,4": unit numbers from 1.
bool ParseUnitList(SimOptions& options, const std::string& text, std::string&) {
  // A repeated --fault-units replaces the earlier list instead of extending it, in line with the
  // rule that a later value overrides.
  options.faultUnits.clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    int unit = 0;
    // For the last piece comma is npos, and the oversized length is cut by substr at the end of
    // the text. "1,3,4" yields "1", "3" and "4"; "1,,3" and "1," produce an empty piece, which
    // ParseInt refuses, so a list holds at least one unit. Duplicates and the given order are
    // kept.
    if (!ParseInt(text.substr(start, comma - start), 1, 1000000, unit)) return false;
    options.faultUnits.push_back(unit);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// One row of the option table; a row names just the members its kind uses. An OPTION_INT row must
// set max, since the default range of 0 to 0 would accept nothing but zero. Negative numbers
// cannot be typed, so a field's default of -1 remains a distinct "not given".
struct OptionSpec {
  const char* name;
  OptionValue kind;
  int SimOptions::*number = nullptr;
  int min = 0;
  int max = 0;
  bool SimOptions::*flag = nullptr;
  std::string SimOptions::*text = nullptr;
  OptionHandler other = nullptr;
};

// A row's position is also its index into the collected values in ParseSimOptions, and values are
// applied in this order, not in that of the command line. A handler must therefore not depend on a
// field that a later row fills.
const OptionSpec OPTIONS[] = {
    {.name = "--generation",
     .kind = OPTION_INT,
     .number = &SimOptions::generation,
     .min = 1,
     .max = 2},
    {.name = "--address", .kind = OPTION_INT, .number = &SimOptions::address, .max = 255},
    {.name = "--strict-address", .kind = OPTION_FLAG, .flag = &SimOptions::strictAddress},
    {.name = "--link", .kind = OPTION_TEXT, .text = &SimOptions::link},
    {.name = "--baud", .kind = OPTION_INT, .number = &SimOptions::baud, .min = 50, .max = 4000000},
    {.name = "--adapter",
     .kind = OPTION_OTHER,
     .other =
         [](SimOptions& o, const std::string& v, std::string& error) {
           const std::optional<AdapterModel> model = ParseAdapterModel(v);
           if (!model) {
             // Filling error here replaces the general "bad value" message, so the user sees the
             // accepted models as well.
             error = "bad value for '--adapter': " + v +
                     " (ftdi[:MS], cp210x, ch340, cdc-acm[:MS] or none)";
             return false;
           }
           o.adapter = *model;
           return true;
         }},
    {.name = "--finish-ms", .kind = OPTION_INT, .number = &SimOptions::finishMs, .max = 600000},
    {.name = "--versions",
     .kind = OPTION_OTHER,
     .other = [](SimOptions& o, const std::string& v,
                 std::string&) { return ParseSimVersions(v, o.versions) == 0; }},
    {.name = "--firmware", .kind = OPTION_TEXT, .text = &SimOptions::firmware},
    {.name = "--voltage", .kind = OPTION_INT, .number = &SimOptions::voltage, .max = 0xFFFF},
    {.name = "--tuning", .kind = OPTION_INT, .number = &SimOptions::tuning, .max = 0xFF},
    {.name = "--io", .kind = OPTION_INT, .number = &SimOptions::io, .max = 0xFF},
    {.name = "--dump", .kind = OPTION_TEXT, .text = &SimOptions::dumpDir},
    {.name = "--runs", .kind = OPTION_INT, .number = &SimOptions::runs, .max = 1000000},
    {.name = "--seed",
     .kind = OPTION_OTHER,
     .other =
         [](SimOptions& o, const std::string& v, std::string&) {
           long long seed = 0;
           // The limit is the largest signed 64-bit number, because ParseNumber delivers a long
           // long; the upper half of the uint64_t seed range cannot be given. Zero is a valid
           // seed.
           if (!ParseNumber(v, 0, 0x7FFFFFFFFFFFFFFFLL, seed)) return false;
           o.seed = static_cast<uint64_t>(seed);
           return true;
         }},
    {.name = "--fault",
     .kind = OPTION_OTHER,
     .other = [](SimOptions& o, const std::string& v,
                 std::string& error) { return ParseFault(v, o.faults, error) == SIM_OPTIONS_OK; }},
    {.name = "--report-versions",
     .kind = OPTION_OTHER,
     .other =
         [](SimOptions& o, const std::string& v, std::string&) {
           // The flag follows the result of the parse, so it is set only together with versions
           // that were really stored.
           o.reportVersionsSet = ParseSimVersions(v, o.reportVersions) == 0;
           return o.reportVersionsSet;
         }},
    {.name = "--replug-after-run",
     .kind = OPTION_INT,
     .number = &SimOptions::replugAfterRunMs,
     .max = 600000},
    {.name = "--appear-after",
     .kind = OPTION_INT,
     .number = &SimOptions::appearAfterMs,
     .max = 600000},
    {.name = "--absent-ms", .kind = OPTION_INT, .number = &SimOptions::absentMs, .max = 600000},
    {.name = "--present-ms", .kind = OPTION_INT, .number = &SimOptions::presentMs, .max = 600000},
    {.name = "--fault-units", .kind = OPTION_OTHER, .other = ParseUnitList},
};

// Stores one value in the field its row points to. It returns false for a refused value and leaves
// error empty unless the row's own handler filled it; the caller then writes the message. A flag
// ignores value.
bool ApplyOption(const OptionSpec& entry, SimOptions& options, const std::string& value,
                 std::string& error) {
  switch (entry.kind) {
    case OPTION_FLAG:
      options.*entry.flag = true;
      return true;
    case OPTION_INT:
      return ParseInt(value, entry.min, entry.max, options.*entry.number);
    case OPTION_TEXT:
      options.*entry.text = value;
      // An empty text is refused, so later code can take an empty link, firmware or dumpDir to
      // mean that the option was not given.
      return !value.empty();
    case OPTION_OTHER:
      return entry.other(options, value, error);
  }
  return false;
}

}  // namespace

// Returns 0 on success, not a bool, so callers compare with 0. versions is written only after the
// whole text has passed, and a refused text leaves it as it was.
int ParseSimVersions(const std::string& text, SimVersions& versions) {
  unsigned a[3], d[2];
  char letter = 0;
  int consumed = 0;
  // %n is not counted in sscanf's result, so six conversions are a full match. consumed then has
  // to equal the length: "1.5.7,2.4.c" consumes 11 of 11 characters, while "1.5.7,2.4.cd" also
  // converts six but leaves one over. The last part may be any single character, so "2.0.5" ends
  // in the character '5', not the number 5.
  if (std::sscanf(text.c_str(), "%u.%u.%u,%u.%u.%c%n", &a[0], &a[1], &a[2], &d[0], &d[1], &letter,
                  &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size()) {
    return SIM_BAD_OPTION;
  }
  for (unsigned n : {a[0], a[1], a[2], d[0], d[1]}) {
    // Checked before the casts to uint8_t below, which would silently turn 256 into 0.
    if (n > 255) return SIM_BAD_OPTION;
  }
  versions = {{static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]), static_cast<uint8_t>(a[2])},
              {static_cast<uint8_t>(d[0]), static_cast<uint8_t>(d[1])},
              letter};
  return 0;
}

SimVersions DefaultSimVersions(int generation) {
  // What the catalogue's images record; any other generation plays the first.
  const int played = generation == 2 ? 2 : 1;
  // Starts zeroed, so a processor without a catalogue image for this generation reports zeros
  // rather than stray bytes.
  SimVersions versions{};
  for (const ImageInfo& info : kImageCatalogue) {
    if (info.generation != played) continue;
    // The result is used without a check, so a catalogue version that does not parse for its
    // processor must not be added.
    const FirmwareVersion version = *ParseFirmwareVersion(info.version, info.processor);
    if (info.processor == Processor::ATmega) {
      std::copy(std::begin(version.parts), std::end(version.parts), versions.atmega);
    } else {
      versions.dsp[0] = version.parts[0];
      versions.dsp[1] = version.parts[1];
      // The third part is taken as a character code, not as a digit to convert: 99 becomes 'c'.
      versions.dspLetter = static_cast<char>(version.parts[2]);
    }
  }
  return versions;
}

// Picks the generation's two version texts out of the bundle and lets ParseSimVersions check them.
// versions changes only on success, and error is filled on both ways to fail.
bool BundleSimVersions(const std::string& bundle, int generation, SimVersions& versions,
                       std::string& error) {
  const BundleVerdict verdict = LoadBundle(bundle, {}, true);
  if (!verdict.ok) {
    error = verdict.line;
    return false;
  }
  std::string atmega, dspArm;
  for (const BundleImage& image : verdict.manifest.images) {
    const ImageInfo* info = FindImage(BundleSlotNumber(image.slot));
    // A bundle may hold images for more than one generation; the others are passed over, and if
    // two match the same processor the later one counts.
    if (info->generation != generation) continue;
    (info->processor == Processor::ATmega ? atmega : dspArm) = image.version;
  }
  // Both halves must be present. A missing second half leaves a text such as "1.5.7,", which
  // ParseSimVersions refuses, so it ends in the same message as a missing first half.
  if (atmega.empty() || ParseSimVersions(atmega + "," + dspArm, versions) != 0) {
    error = "firmware bundle " + bundle + " carries no " + GenerationName(generation) + " firmware";
    return false;
  }
  return true;
}

// Works in three steps: collect the texts, apply them, then check the options against each other.
// After a failure options may be partly filled, so the caller should use it only on
// SIM_OPTIONS_OK.
int ParseSimOptions(int argc, const char* const* argv, SimOptions& options, std::string& error) {
  CLI::App cli;
  // These two flags make parse throw, and the catches below turn that into return codes; main
  // prints the actual texts.
  cli.set_help_flag("-h,--help");
  cli.set_version_flag("--version", "");
  // What each option was given, in order: a later value overrides an earlier one.
  std::deque<std::vector<std::string>> given(std::size(OPTIONS));
  // CLI11 keeps a reference to each given[i] and fills it during parse, so the deque gets its full
  // size up front and must not be resized or destroyed before parse returns.
  for (size_t i = 0; i < std::size(OPTIONS); ++i) {
    if (OPTIONS[i].kind == OPTION_FLAG) {
      // Without this, a flag could be written as "--strict-address=false"; it would count as
      // present and be switched on below.
      cli.add_flag(OPTIONS[i].name)->disable_flag_override();
    } else {
      // An option bound to a vector would by default take several following arguments. Here each
      // occurrence takes exactly one, and TakeAll keeps the occurrences, so "--fault drop=0.1
      // --fault corrupt=0.05" arrives as two entries.
      cli.add_option(OPTIONS[i].name, given[i])
          ->type_size(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
  // Needs the options registered above, and runs before parse so that its message wins over
  // CLI11's own.
  if (const std::string mistake = FindTypingMistake(cli, argc, argv); !mistake.empty()) {
    error = mistake;
    return SIM_BAD_OPTION;
  }
  // CallForHelp and CallForVersion derive from ParseError, so they must be caught before it or a
  // help request would be reported as a bad option.
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return SIM_OPTIONS_HELP;
  } catch (const CLI::CallForVersion&) {
    return SIM_OPTIONS_VERSION;
  } catch (const CLI::ParseError& e) {
    error = e.what();
    return SIM_BAD_OPTION;
  }
  for (size_t i = 0; i < std::size(OPTIONS); ++i) {
    const OptionSpec& entry = OPTIONS[i];
    // A flag has no bound vector, so one empty entry is added to make the loop below run once for
    // it, however often it was typed.
    if (entry.kind == OPTION_FLAG && cli.count(entry.name) > 0) given[i].emplace_back();
    // Each value is checked, even one that is overridden later: "--tuning 5 --tuning 7" ends as 7,
    // but "--tuning 999 --tuning 7" fails at 999.
    for (const std::string& value : given[i]) {
      std::string reason;
      if (!ApplyOption(entry, options, value, reason)) {
        error =
            reason.empty() ? "bad value for '" + std::string(entry.name) + "': " + value : reason;
        return SIM_BAD_OPTION;
      }
    }
  }
  // Asked of the parser because the fields cannot tell: presentMs is 1000 by default and also when
  // the user types 1000.
  const bool versionsGiven = cli.count("--versions") > 0;
  const bool presentGiven = cli.count("--present-ms") > 0;
  // Has to follow the loop above, since it depends on the final generation.
  if (!versionsGiven) options.versions = DefaultSimVersions(options.generation);
  if (!options.firmware.empty()) {
    if (versionsGiven) {
      error = "--firmware and --versions exclude each other";
      return SIM_BAD_OPTION;
    }
    // Replaces the defaults just set with the bundle's versions; error already holds the reason
    // when this fails.
    if (!BundleSimVersions(options.firmware, options.generation, options.versions, error))
      return SIM_BAD_OPTION;
  }
  // Zero counts as on, because -1 is the off value: "--absent-ms 0" still selects the fixture.
  const bool fixture = options.absentMs >= 0;
  if (fixture && options.replugAfterRunMs >= 0) {
    error = "--absent-ms and --replug-after-run exclude each other";
    return SIM_BAD_OPTION;
  }
  // Here zero is the default and means no delay, so "--appear-after 0" passes without --link.
  if (options.appearAfterMs > 0 && options.link.empty()) {
    error = "--appear-after needs --link";
    return SIM_BAD_OPTION;
  }
  if (presentGiven && !fixture) {
    error = "--present-ms needs --absent-ms";
    return SIM_BAD_OPTION;
  }
  // Selecting units makes sense only where more than one can appear, so one of the two modes in
  // which units come and go must be on. A list is non-empty only if the option was given.
  if (!options.faultUnits.empty() && !fixture && options.replugAfterRunMs < 0) {
    error = "--fault-units needs --replug-after-run or --absent-ms";
    return SIM_BAD_OPTION;
  }
  return SIM_OPTIONS_OK;
}

// The literal lives as long as the program, so the caller must not free it. It is written by hand
// and not built from the tables: a new row, range or default in OPTIONS, FAULTS or SimOptions has
// to be entered here as well. Being a raw string, it keeps line breaks and the backslash in the
// last example as typed.
const char* SimHelpText() {
  return R"(Usage: qx4400-sim [--generation 1|2] [--address N] [--link PATH] [--baud B] [--adapter MODEL] [--dump DIR] [--runs N] [--fault NAME[=VALUE]]... [OPTION]...
  or:  qx4400-sim --link PATH --replug-after-run MS [OPTION]...
  or:  qx4400-sim --absent-ms MS [--present-ms MS] [OPTION]...
A simulated QX4400 on a pseudo-terminal.

Opens a pseudo-terminal, prints the path of its slave side as the first
line of standard output and plays the device on it: it answers searches
with its identity, requests the firmware half page by half page after an
ACK (ATmega stage) or a programming-mode message (DSP/ARM stage), stores
what it receives in a flash model of the stage's processor, and sends its
status report when the DSP/ARM stage has been programmed. It answers
status requests at any time. A page answer is taken when its page number
and half match the request; a repeated answer or one for another page is
ignored and counted (and, 75 ms or more after the request went out, the
request is sent again: the host did not hear it). A request that gets no
answer at all is sent again after 300 ms, up to 3 times (the host sends
its end marker only once). Progress goes to standard error.

A run ends complete when the status report has gone after the DSP/ARM
stage, or 6 s after an ATmega stage without a search; it ends refused
when the device has sent a refused identity (see refuse-identity-* under
Faults). By default one unit sits on the line for the program's life;
--replug-after-run and --absent-ms model units that come and go (see
Units).

Options:
  --generation 1|2     Device generation: identity "ATMega32  VANTO" (1,
                       default) or "ATMega32 VANTO2" (2); the DSP/ARM stage
                       programs the DSP (1) or the ARM (2).
  --address N          Source address of the replies, 0..255 (default 1).
  --strict-address     Answer only frames addressed to --address; by
                       default frames to any address are taken.
  --link PATH          Also make PATH a symbolic link to the slave (for
                       example a COMn entry of a ports folder); missing
                       folders are created; the link is removed at exit.
  --baud B             Pace written bytes at B baud, 8N1 (10 bits a byte),
                       one byte at a time, and answer a frame no sooner than
                       it would have taken to arrive on a real line.
                       Default: no pacing.
  --adapter MODEL      Put a USB serial adapter between the line and the
                       host: ftdi[:MS] (latency timer, default 16 ms, or 62
                       bytes waiting), cp210x or ch340 (about 1 to 3 ms
                       after the line goes quiet), cdc-acm[:MS] (flush time,
                       about 1 to 4 ms), none (default). The host's bytes
                       reach the device with the next 1 ms USB frame.
  --finish-ms MS       Time the DSP/ARM takes to program itself after the
                       end marker, before the status report (default 1500).
  --versions A.B.C,D.E.L
                       Versions reported where the programmed firmware does
                       not record them (default 1.5.7,2.4.c for generation
                       1, 2.0.1,2.0.5 for generation 2; L is one character).
  --firmware BUNDLE    Report the versions a firmware bundle (.qxfw) carries
                       for the generation, as a device programmed with it
                       does (its signature is not checked); excludes
                       --versions.
  --report-versions A.B.C,D.E.L
                       Versions reported in every status report (at the end
                       of programming and on status requests) whatever the
                       programmed firmware records; overrides --versions.
  --voltage V          Reported voltage, 0..65535 (default 3100).
  --tuning T           Reported tuning value, 0..255 (default 42).
  --io BYTE            Answer status requests with an input/output report
                       carrying BYTE (decimal or 0x..).
  --dump DIR           Write atmega.bin, dsp.bin or arm.bin (the whole flash
                       model) at the end of each stage, and summary.json
                       with the counts at exit.
  --runs N             Exit after N complete runs: a DSP/ARM stage and its
                       report, or an ATmega stage followed by 6 s without a
                       search (refused runs do not count). Default: run
                       until SIGINT or SIGTERM.
  --replug-after-run MS
                       After each run's end, complete or refused (unless it
                       is the last of --runs), once the host has read what
                       was sent (up to 2 s): unplug the unit (remove the
                       --link entry and close the line, which the host sees
                       hang up), wait MS milliseconds, then plug in a new
                       unit: a new pseudo-terminal, linked again under the
                       same --link and its path printed on a line of its
                       own. The kernel may give the new line the number of
                       the old one once the host has closed it.
  --appear-after MS    Make the --link entry MS milliseconds after start
                       (the path is still printed at once); needs --link.
  --absent-ms MS       A fixture: the line and its link stay, units come
                       and go. No unit for MS milliseconds from start, then
                       a unit is present (answers as usual) until its first
                       run ends and --present-ms more, then it is gone
                       (nothing answers, frames are counted in
                       ignored.whileAbsent) for MS milliseconds, then the
                       next unit, and so on. A run begun in those
                       --present-ms is cut off when the unit goes; a unit
                       whose run never ends (stall, lost host) stays.
                       Excludes --replug-after-run.
  --present-ms MS      How long a fixture's unit stays after its run ends
                       (default 1000); needs --absent-ms.
  --fault-units N[,N...]
                       The --fault options apply to these units only,
                       counted from 1 in the order they appear; the others
                       are faultless. Needs --replug-after-run or
                       --absent-ms. Default: every unit.
  --seed S             Seed of the fault decisions (default 1).
  --fault NAME[=VALUE] Inject a fault; repeatable. See FAULTS.
  -h, --help           Show this text.
  --version            Show the version.

Faults:
  silent               Never answer.
  drop=P               Ignore a fraction P (0..1) of the host's frames.
  corrupt=P            Send a fraction P of the device's frames with a wrong
                       checksum.
  noise=P              Before a fraction P of the device's frames, send 1 to
                       8 random bytes.
  delay=MS             Answer MS milliseconds late.
  stall-after-page=K   Stop requesting once page K (counted from 0) has been
                       received, in every stage.
  hangup-after-page=K  Close the line once page K has been received, as an
                       unplugged adapter would, and exit.
  no-report            Never send a status report.
  identity=TEXT        Reply with TEXT as identity.
  mode-request         Answer the first search of a run with a
                       programming-mode request before the mode reply.
  restart-after-page=K Once page K has been received, request page 0 again,
                       once per stage, as a device that rebooted would.
  lose-end=K           Lose the first K end markers (counted over the
                       unit's stages): the device asks for the end page
                       again 300 ms later, as long as they are lost.
  refuse-identity-after-page=K
                       Once page K has been received, in every stage, send
                       a mode reply (the frame that answers a search)
                       carrying the refused identity in place of the next
                       page request; the run ends refused and the device
                       answers nothing (page answers, ACK, programming
                       mode, status requests) until the next search, which
                       it answers as usual.
  refuse-identity-at-handshake
                       The same in answer to the ACK (ATmega stage) or the
                       programming-mode message (DSP/ARM stage), before any
                       page request.
  refused-identity=TEXT
                       The refused identity (default "UNKNOWN DEVICE").

Files:
  DIR/atmega.bin, DIR/dsp.bin, DIR/arm.bin
                       Flash models (32 KiB, 48 KiB, 32 KiB), erased to 0xFF
                       when a stage begins.
  DIR/summary.json     Frames by type, bad frames by cause, repeated
                       answers, pages written and out of range, bytes on the
                       wire by stage, page turnaround (median, p99), and
                       how late the last byte of each reply left against
                       its time on the line (median, p99), refusals,
                       frames ignored after a refusal or while no unit was
                       present, units arrived and left.

Units:
  With --replug-after-run, standard output gets one path a line: the first
  line, and one more at each new unit. Standard error says "unit N
  unplugged", "unit N plugged in as PATH" (replug) and "unit N present",
  "unit N gone" (fixture). summary.json counts them in units.arrived and
  units.left; the default single unit counts as arrived.

Exit status:
  0 after --runs runs, a signal or a hangup fault; 1 when the line cannot be
  set up; 2 for a bad option.

Examples:
  qx4400-sim --generation 1 --link ~/.config/qx4400-loader/ports/COM1
  qx4400-sim --baud 115200 --dump /tmp/sim --runs 1
  qx4400-sim --fault drop=0.1 --fault corrupt=0.05 --seed 7
  qx4400-sim --link /tmp/ports/COM2 --replug-after-run 500 --runs 3
  qx4400-sim --link /tmp/ports/COM3 --absent-ms 2000 --present-ms 500 \
             --fault refuse-identity-after-page=10 --fault-units 2
)";
}
