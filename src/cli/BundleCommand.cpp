/*
 * Implements the bundle subcommand, which creates or inspects firmware bundles, and loads the
 * bundle that other commands name in their options. AddBundleCommand ties the command line to a
 * request, and after parsing RunBundleCommand hands that request to Create or Inspect. Results go
 * to stdout, errors and warnings to stderr, and the return value is the exit code. Text that comes
 * from a bundle or its path passes through TerminalText or JSON escaping before it is printed to
 * stdout. LoadFirmwareOptions also serves AnswerBundleVersion, which answers a version question
 * before the full parser runs.
 */
#include "cli/BundleCommand.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bundle/Bundle.h"
#include "cli/CliView.h"
#include "serial/TerminalText.h"

namespace {

// Splits at the first '=', so a value may contain more of them: "dsp-v1=a=b.hex" gives "dsp-v1"
// and "a=b.hex". An empty side, as in "=x" or "x=", is refused and leaves pair untouched.
bool SplitPair(const std::string& text, std::pair<std::string, std::string>& pair) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) return false;
  pair = {text.substr(0, eq), text.substr(eq + 1)};
  return true;
}

// The password from QX4400_KEY_PASSWORD, else asked on the terminal without echo.
bool ReadPassword(std::string& password) {
  // A variable that is set but empty counts as given, so no question is asked.
  if (const char* given = std::getenv("QX4400_KEY_PASSWORD")) {
    password = given;
    return true;
  }
  // Opens the terminal itself, so the question works while stdin or stdout is redirected. Without
  // a controlling terminal the open fails and the caller reports it.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios saved{};
  // saved is written back only if it could be read.
  const bool terminal = tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops what was typed before the prompt, so stray keys do not become part of
    // the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  const char prompt[] = "Password for the secret key: ";
  [[maybe_unused]] ssize_t n = write(fd, prompt, sizeof prompt - 1);
  password.clear();
  // The loop below reads one byte at a time and ends at the newline, which is not kept, or at end
  // of input or a read error.
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') password += c;
  // With echo off the user's Enter does not show, so the line is ended here.
  n = write(fd, "\n", 1);
  if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  return true;
}

}  // namespace

// Prints the reason itself before giving nullopt, so a caller has only the exit code left to
// choose.
std::optional<SecretKey> ReadSigningKey(const std::string& path) {
  std::string text, error;
  if (!ReadSmallFile(path, 65536, text, error)) {
    std::fprintf(stderr, "error: --sign %s: cannot read it\n", path.c_str());
    return std::nullopt;
  }
  // Stays empty for a key that is not encrypted; ParseSecretKey does not use it then.
  std::string password;
  if (SecretKeyEncrypted(text) && !ReadPassword(password)) {
    std::fprintf(stderr,
                 "error: --sign %s: the key is encrypted and there is no terminal to ask the "
                 "password on (set QX4400_KEY_PASSWORD)\n",
                 path.c_str());
    return std::nullopt;
  }
  std::optional<SecretKey> key = ParseSecretKey(text, password, error);
  if (!key) std::fprintf(stderr, "error: --sign %s: %s\n", path.c_str(), error.c_str());
  return key;
}

namespace {

int Create(const BundleCommandRequest& command) {
  // The parser already rules out --sign together with --unsigned. Refusing neither here leaves
  // exactly one of them, so an unsigned bundle is always asked for by name.
  if (command.signKey.empty() && !command.unsignedBundle) {
    std::fprintf(stderr,
                 "error: no --sign KEY: a line refuses an unsigned bundle; pass --unsigned to "
                 "write one for development\n");
    return EXIT_USAGE;
  }
  BundleRequest request;
  request.out = command.out;
  request.overwrite = command.force;
  // Comes before the key is read, so a refused --out ends the run before any password is asked.
  if (const std::string problem = BundleOutProblem(request); !problem.empty()) {
    std::fprintf(stderr, "error: %s\n", problem.c_str());
    return EXIT_USAGE;
  }
  request.release = command.release;
  request.notes = command.notes;
  request.legacySignature = command.legacySignature;
  // Runs the same split over both options, each list paired by pointer with its place in the
  // request. The first malformed item ends the command before the key is read.
  for (const auto& [list, into] : {std::pair{&command.images, &request.images},
                                   std::pair{&command.versions, &request.versions}})
    for (const std::string& item : *list) {
      std::pair<std::string, std::string> pair;
      if (!SplitPair(item, pair)) {
        std::fprintf(stderr, "error: \"%s\" is not SLOT=VALUE\n", item.c_str());
        return EXIT_USAGE;
      }
      into->push_back(pair);
    }
  if (!command.signKey.empty()) {
    request.key = ReadSigningKey(command.signKey);
    if (!request.key) return EXIT_USAGE;
  }
  const MadeBundle made = MakeBundle(request);
  if (!made.error.empty()) {
    std::fprintf(stderr, "error: %s\n", made.error.c_str());
    return EXIT_USAGE;
  }
  // The string built for the key id is a temporary that lives until printf returns, so its c_str()
  // is valid for the call.
  std::printf("%s: release %s, %s\n", TerminalText(command.out).c_str(),
              TerminalText(command.release).c_str(),
              made.keyId.empty() ? "unsigned" : ("signed by key " + made.keyId).c_str());
  if (!made.givenNote.empty()) std::fprintf(stderr, "note: %s\n", made.givenNote.c_str());
  return EXIT_RUN_OK;
}

int Inspect(const BundleCommandRequest& command) {
  // allowUnsigned is fixed to false, so an unsigned bundle is reported as refused. Its manifest
  // can still be shown, since the verdict carries it apart from ok.
  const BundleVerdict verdict = LoadTrustedBundle({command.file, command.trustedKeys, false});
  // Kept on stderr so that stdout stays a single JSON object with --json.
  for (const std::string& problem : verdict.keyProblems)
    std::fprintf(stderr, "warning: %s\n", problem.c_str());
  const BundleManifest& m = verdict.manifest;
  if (command.json) {
    // The ordered type keeps the keys in the order written here; plain nlohmann::json would sort
    // them.
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const BundleImage& image : m.images)
      images.push_back({{"slot", image.slot},
                        {"file", image.file},
                        {"version", image.version},
                        {"version_source", image.versionSource},
                        {"bytes", image.bytes},
                        {"sha256", image.sha256}});
    // key_id is null without a signature and reason is null when the bundle loads, so both keys
    // are present either way. The dump below writes one line and replaces invalid UTF-8, where the
    // default handler would throw.
    nlohmann::ordered_json out = {
        {"bundle", command.file},
        {"format", m.format},
        {"product", m.product},
        {"release", m.release},
        {"created", m.created},
        {"notes", m.notes},
        {"manifest_sha256", verdict.manifestSha256},
        {"key_id",
         verdict.keyId.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(verdict.keyId)},
        {"images", images},
        {"loads", verdict.ok},
        {"reason", verdict.ok ? nlohmann::ordered_json() : nlohmann::ordered_json(verdict.reason)}};
    // ASCII only: a control or C1 character of the bundle stays an escape.
    std::printf("%s\n", out.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str());
  } else {
    std::printf("bundle:   %s\n", TerminalText(command.file).c_str());
    // When the manifest could not be read its fields are just defaults, so only the bundle's name
    // and the verdict are shown.
    if (verdict.manifestRead) {
      std::printf("format:   %s\nproduct:  %s\nrelease:  %s\ncreated:  %s\nnotes:    %s\n",
                  TerminalText(m.format).c_str(), TerminalText(m.product).c_str(),
                  TerminalText(m.release).c_str(), TerminalText(m.created).c_str(),
                  TerminalText(m.notes).c_str());
      std::printf("manifest: sha256 %s\n", verdict.manifestSha256.c_str());
      if (!verdict.keyId.empty())
        std::printf("signed:   key %s\n", TerminalText(verdict.keyId).c_str());
      for (const BundleImage& image : m.images)
        std::printf("image:    %-10s %-6s %7zu bytes  sha256 %s\n",
                    TerminalText(image.slot).c_str(), TerminalText(image.version).c_str(),
                    image.bytes, TerminalText(image.sha256).c_str());
      // A second pass, so these notes follow the whole image table instead of breaking it up.
      for (const BundleImage& image : m.images)
        if (image.versionSource == kVersionGiven)
          std::printf("version:  %s %s, given by hand: the image records none\n",
                      TerminalText(image.slot).c_str(), TerminalText(image.version).c_str());
    }
    std::printf("verdict:  %s\n", verdict.ok ? "loads" : ("refused: " + verdict.reason).c_str());
  }
  // The JSON object already carries the reason, so only the text form repeats the refusal on
  // stderr. The exit code tells the outcome in both.
  if (!verdict.ok && !command.json) std::fprintf(stderr, "error: %s\n", verdict.line.c_str());
  return verdict.ok ? EXIT_RUN_OK : EXIT_USAGE;
}

}  // namespace

// Callers must look at error before set. With no bundle named both stay empty, which stands for
// the built-in images.
LoadedFirmware LoadFirmwareOptions(const FirmwareOptions& options) {
  LoadedFirmware loaded;
  if (options.bundle.empty()) {
    // Options that only affect a bundle are refused without one, rather than silently ignored.
    if (!options.trustedKeys.empty() || options.allowUnsigned)
      loaded.error = "--trusted-key and --allow-unsigned need --firmware";
    return loaded;
  }
  BundleVerdict verdict = LoadTrustedBundle(options);
  for (const std::string& problem : verdict.keyProblems)
    std::fprintf(stderr, "warning: %s\n", problem.c_str());
  if (!verdict.ok) {
    loaded.error = verdict.line;
    return loaded;
  }
  // Reached only when the bundle loads despite its signature, which takes --allow-unsigned; the
  // warning keeps that from passing unnoticed.
  if (!verdict.signatureProblem.empty())
    std::fprintf(stderr, "warning: firmware bundle %s: %s; taken as unsigned firmware\n",
                 TerminalText(options.bundle).c_str(), verdict.signatureProblem.c_str());
  loaded.set = std::move(verdict.firmware);
  return loaded;
}

// The parser keeps references to request's fields and fills them during parsing, so request must
// outlive it. The returned subcommand pointers belong to cli.
BundleCommands AddBundleCommand(CLI::App& cli, BundleCommandRequest& request) {
  BundleCommands commands{};
  commands.bundle = cli.add_subcommand("bundle", "Make or inspect a firmware bundle (.qxfw)");
  // Exactly one of create and inspect must be given. RunBundleCommand relies on this when it takes
  // anything but create as inspect.
  commands.bundle->require_subcommand(1);
  commands.create = commands.bundle->add_subcommand(
      "create", "Write a firmware bundle: manifest, images and, with --sign, its signature");
  commands.create->add_option("--out", request.out, "the bundle to write (NAME.qxfw)")->required();
  commands.create->add_option("--release", request.release, "the release's name, e.g. 2027.01")
      ->required();
  commands.create->add_option("--notes", request.notes, "free text for the manifest");
  commands.create
      ->add_option("--image", request.images,
                   "SLOT=FILE.hex (repeatable); slots atmega-v1, dsp-v1, atmega-v2, arm-v2")
      ->required();
  commands.create->add_option(
      "--version", request.versions,
      "SLOT=V: the version of an image that records none (the ARM's: MAJOR.MINOR.LETTER, the "
      "third part one character as the device reports it, e.g. 2.0.6); repeatable");
  auto* sign = commands.create->add_option(
      "--sign", request.signKey,
      "sign with this minisign secret key (an encrypted key asks its password on the terminal, "
      "or takes it from QX4400_KEY_PASSWORD)");
  commands.create
      ->add_flag("--unsigned", request.unsignedBundle,
                 "write the bundle without a signature, for development (a line refuses it "
                 "without --allow-unsigned)")
      ->excludes(sign);
  commands.create->add_flag("--force", request.force, "replace the bundle if --out exists");
  commands.create->add_flag("--legacy-signature", request.legacySignature,
                            "sign the manifest itself rather than its hash (minisign -l)");
  commands.inspect = commands.bundle->add_subcommand(
      "inspect",
      "Show a bundle's manifest and images and whether it would load (exit 0) or not (2)");
  commands.inspect->add_option("FILE", request.file, "the bundle")->required();
  commands.inspect->add_option("--trusted-key", request.trustedKeys,
                               "also trust this minisign public key (.pub) (repeatable)");
  commands.inspect->add_flag("--json", request.json, "one JSON object");
  return commands;
}

// Call it only after a successful parse in which the bundle subcommand was chosen.
int RunBundleCommand(const BundleCommands& commands, const BundleCommandRequest& request) {
  return commands.create->parsed() ? Create(request) : Inspect(request);
}

std::string BundleVersionText(const FirmwareSet& firmware) {
  std::string text =
      "firmware bundle " + TerminalText(firmware.Source().release) + ": " +
      (firmware.Source().keyId.empty() ? "unsigned"
                                       : "key " + TerminalText(firmware.Source().keyId));
  return text + "\n" + FirmwareVersionsList(firmware, "\n");
}

// Gives -1 when the line is not a version question about a bundle, and the caller then goes on
// with the full parser. Any other value is the exit code of an answered question.
int AnswerBundleVersion(int argc, char** argv, const std::string& versionText) {
  // The rest of the line is the full parser's to judge.
  CLI::App line;
  // Lets the options and subcommands unknown to this small parser pass without an error.
  line.allow_extras();
  // Called without a name this removes the built-in help flag, so --help does not stop the parse
  // here.
  line.set_help_flag();
  FirmwareOptions options;
  bool version = false;
  line.add_flag("--version", version);
  AddFirmwareOptions(&line, options);
  // Even a malformed --version line gives -1, which leaves the error message to the full parser.
  try {
    line.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    return -1;
  }
  if (!version || options.bundle.empty()) return -1;
  // The bundle is named here, so an empty error means that set holds its firmware and can be
  // dereferenced below.
  const LoadedFirmware loaded = LoadFirmwareOptions(options);
  if (!loaded.error.empty()) {
    std::fprintf(stderr, "error: %s\n", loaded.error.c_str());
    return EXIT_USAGE;
  }
  std::printf("%s\n%s", versionText.c_str(), BundleVersionText(*loaded.set).c_str());
  return EXIT_RUN_OK;
}
