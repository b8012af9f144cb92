// Firmware bundles on the command line: `bundle create`, `bundle inspect`,
// and the --firmware options of the commands that program or report.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bundle/Bundle.h"
#include "firmware/FirmwareSet.h"
#include "qt/CommandLine.h"

struct LoadedFirmware {
  std::shared_ptr<const FirmwareSet> set;  // null for the built-in images
  std::string error;                       // the refusal line; "" when usable
};

// Reads the bundle the options name, with the trusted keys of the folders
// and of --trusted-key; says on standard error which key files were unusable.
LoadedFirmware LoadFirmwareOptions(const FirmwareOptions& options);

// The secret key file of --sign, its password asked on the terminal or taken
// from QX4400_KEY_PASSWORD; none (said on standard error) when it cannot be used.
std::optional<SecretKey> ReadSigningKey(const std::string& path);

struct BundleCommandRequest {
  // create
  std::string out;
  std::string release;
  std::string notes;
  std::vector<std::string> images;    // SLOT=FILE
  std::vector<std::string> versions;  // SLOT=V
  std::string signKey;
  bool legacySignature = false;
  // inspect
  std::string file;
  std::vector<std::string> trustedKeys;
  bool json = false;
};

struct BundleCommands {
  CLI::App* bundle;
  CLI::App* create;
  CLI::App* inspect;
};

BundleCommands AddBundleCommand(CLI::App& cli, BundleCommandRequest& request);
int RunBundleCommand(const BundleCommands& commands, const BundleCommandRequest& request);

// The text --version adds for a bundle: its release, key and versions.
std::string BundleVersionText(const FirmwareSet& firmware);

// `--version` together with `--firmware FILE` (and --trusted-key,
// --allow-unsigned) anywhere on the line: prints versionText and the
// bundle's; the exit code, or -1 when the line asks for no such thing.
int AnswerBundleVersion(int argc, char** argv, const std::string& versionText);
