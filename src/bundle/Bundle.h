// Firmware bundles: one tar file (plain or gzip) holding manifest.json, its
// minisign signature and the HEX images the manifest lists. Loading one runs
// every check before any port is opened and gives an immutable FirmwareSet;
// making one writes the manifest, signs it and packs the archive.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/Minisign.h"
#include "firmware/FirmwareSet.h"

inline constexpr const char* kBundleFormat = "qx4400-firmware-bundle/1";
inline constexpr const char* kBundleProduct = "QX4400";
inline constexpr const char* kBundleManifest = "manifest.json";
inline constexpr const char* kBundleSignature = "manifest.json.minisig";

// "atmega-v1", "dsp-v1", "atmega-v2", "arm-v2" for the slots 136, 135, 138,
// 137; 0 / nullptr for anything else.
int BundleSlotNumber(std::string_view name);
const char* BundleSlotName(int slot);

struct BundleImage {
  std::string slot;
  std::string file;
  std::string version;
  std::string sha256;
  size_t bytes = 0;  // of the file in the archive; 0 when it is not there
};

struct BundleManifest {
  std::string format;
  std::string product;
  std::string release;
  std::string created;
  std::string notes;
  std::vector<BundleImage> images;
};

struct TrustedKey {
  PublicKey key;
  std::string file;
};

struct TrustedKeys {
  std::vector<TrustedKey> keys;
  std::vector<std::string> problems;  // one line per key file that could not be used
};

// The folders whose *.pub files are trusted: the system's, then the user's
// ($XDG_CONFIG_HOME or ~/.config).
std::vector<std::string> DefaultTrustedKeyFolders();

// Reads the *.pub files of folders (a missing folder is no problem) and the
// files given by name.
TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders,
                            const std::vector<std::string>& files);

struct BundleVerdict {
  bool ok = false;
  std::string reason;  // why it was refused
  std::string line;    // the refusal naming the bundle
  bool manifestRead = false;
  BundleManifest manifest;
  std::string manifestSha256;
  std::string keyId;             // the signing key's id; "" without a signature
  std::string signatureProblem;  // why the signature does not count ("" when it does)
  std::shared_ptr<const FirmwareSet> firmware;  // set when ok
  std::vector<std::string> keyProblems;         // unusable key files, for a warning
};

// Reads and checks the bundle at path. With allowUnsigned a bundle whose
// signature is missing, untrusted or bad still loads, as unsigned firmware.
BundleVerdict LoadBundle(const std::string& path, const std::vector<TrustedKey>& keys,
                         bool allowUnsigned);
// What a program is told to program from: a bundle, key files trusted
// beside the default folders' keys, and whether an unsigned bundle is taken.
struct FirmwareOptions {
  std::string bundle;  // "" for the built-in images
  std::vector<std::string> trustedKeys;
  bool allowUnsigned = false;
};

// The trusted keys (the default folders' and options.trustedKeys) read
// afresh, then the bundle options.bundle checked against them.
BundleVerdict LoadTrustedBundle(const FirmwareOptions& options);

// The same checks on a bundle's bytes; name stands for its file in the lines.
BundleVerdict CheckBundleBytes(const std::string& name, const std::string& bytes,
                               const std::vector<TrustedKey>& keys, bool allowUnsigned);

// The SHA-256 of bytes, lower-case hex.
std::string Sha256Hex(std::string_view bytes);

struct BundleRequest {
  std::string out;
  std::string release;
  std::string notes;
  std::vector<std::pair<std::string, std::string>> images;    // slot name, HEX file
  std::vector<std::pair<std::string, std::string>> versions;  // slot name, version
  std::optional<SecretKey> key;                               // sign with it when set
  bool legacySignature = false;
};

struct MadeBundle {
  std::string error;  // "" on success
  std::string manifest;
  std::string keyId;
};

// Writes the bundle (through a temporary file, so a failure leaves nothing).
MadeBundle MakeBundle(const BundleRequest& request);

// An archive of exactly the named plain files (each within its byte limit),
// read entry by entry from the file at path (at most 64 MiB); "" or the
// reason, which may quote the archive's own names (make it safe to show).
std::string ReadArchiveEntries(const std::string& path,
                               const std::vector<std::pair<std::string, size_t>>& expected,
                               std::map<std::string, std::string>& entries);

// Writes entries as a gzip-compressed tar through a temporary file beside
// out, renamed over it (no link at out is written through); "" or the reason.
std::string WriteArchiveFile(const std::string& out,
                             const std::vector<std::pair<std::string, std::string>>& entries);

// Reads a regular file of at most limit bytes (never blocking on a FIFO);
// false with the reason in error.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& bytes, std::string& error);

// Packs entries (name, bytes) into a gzip-compressed tar at path; "" or the
// reason. Tests use it to build bundles with faults.
std::string WriteTar(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries,
                     bool gzip = true);
