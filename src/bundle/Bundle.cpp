#include "bundle/Bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

namespace {

// Far above any real bundle (four images of at most 0x41000 bytes as HEX
// text), low enough that a hostile archive cannot fill the memory.
constexpr size_t kMaxBundleBytes = 64u << 20;
constexpr size_t kMaxEntryBytes = 8u << 20;
constexpr size_t kMaxEntries = 32;
constexpr size_t kMaxSmallFile = 1u << 20;  // manifest, signature, key files

struct SlotName {
  int slot;
  const char* name;
};
// In the manifest's order.
constexpr SlotName kSlotNames[] = {{IMAGE_ATMEGA_V1, "atmega-v1"},
                                   {IMAGE_DSP_V1, "dsp-v1"},
                                   {IMAGE_ATMEGA_V2, "atmega-v2"},
                                   {IMAGE_ARM_V2, "arm-v2"}};

const char* ProcessorText(Processor processor) {
  return processor == Processor::ATmega ? "ATMega" : processor == Processor::DSP ? "DSP" : "ARM";
}

const char* GenerationText(int generation) { return generation == 1 ? "QX4400" : "QX4400 V2"; }

// "an ARM version (MAJOR.MINOR.LETTER: ...)", for a version that is none.
std::string VersionKind(Processor processor) {
  return std::string(processor == Processor::DSP ? "a " : "an ") + ProcessorText(processor) +
         " version (" + FirmwareVersionFormat(processor) + ")";
}

// Only the ARM image records no version of its own.
const char* VersionSource(Processor processor) {
  return processor == Processor::ARM ? kVersionGiven : kVersionFromImage;
}

// The HEX reader's results in words.
std::string HexResultText(int result) {
  switch (result) {
    case HEX_NO_TEXT:
      return "no HEX records, or a line that ends early, is too long or does not start with ':'";
    case HEX_BAD_CHECKSUM:
      return "a record's checksum is wrong or a character is not a hex digit";
    case HEX_BAD_RECORD:
      return "a bad record (unknown type, bad end record, or data outside the image)";
    default:
      return "HEX reader result " + std::to_string(result);
  }
}

// Reads a regular file of at most limit bytes; never blocks on a FIFO.
bool ReadSmallFile(const std::string& path, size_t limit, std::string& bytes, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    error = "larger than " + std::to_string(limit >> 10) + " KiB";
    ok = false;
  }
  bytes.clear();
  while (ok) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (bytes.size() + static_cast<size_t>(n) > limit) {
      error = "larger than " + std::to_string(limit >> 10) + " KiB";
      ok = false;
    } else {
      bytes.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return ok;
}

// libarchive's message, which may be missing.
std::string ArchiveError(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "damaged";
}

using Entries = std::map<std::string, std::string>;

// The archive's files by name; refuses anything but plain regular files.
bool ReadArchive(const std::string& bytes, Entries& entries, std::string& error) {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  bool ok = archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK;
  if (!ok) error = "not a readable archive: " + ArchiveError(reader);
  while (ok) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      error = "not a readable archive: " + ArchiveError(reader);
      ok = false;
      break;
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      error = "the archive holds \"" + name + "\", which is not a plain file (a folder or a link)";
      ok = false;
    } else if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      error = "the archive holds \"" + name + "\", which is not a plain file name";
      ok = false;
    } else if (entries.count(name) != 0) {
      error = "the archive holds \"" + name + "\" twice";
      ok = false;
    } else if (entries.size() >= kMaxEntries) {
      error = "the archive holds more than " + std::to_string(kMaxEntries) + " files";
      ok = false;
    } else if (archive_entry_size_is_set(entry) &&
               (archive_entry_size(entry) < 0 ||
                static_cast<uint64_t>(archive_entry_size(entry)) > kMaxEntryBytes)) {
      error = "\"" + name + "\" is larger than " + std::to_string(kMaxEntryBytes >> 20) + " MiB";
      ok = false;
    }
    if (!ok) break;
    std::string& content = entries[name];
    for (;;) {
      char buffer[65536];
      const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        error = "not a readable archive: " + ArchiveError(reader);
        ok = false;
        break;
      }
      if (content.size() + static_cast<size_t>(n) > kMaxEntryBytes) {
        error = "\"" + name + "\" is larger than " + std::to_string(kMaxEntryBytes >> 20) + " MiB";
        ok = false;
        break;
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  archive_read_free(reader);
  return ok;
}

bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool PlainFileName(const std::string& name) {
  return !name.empty() && name.size() <= 100 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name != kBundleManifest &&
         name != kBundleSignature &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c <= '~'; });
}

// Reads the manifest's fields; "" or the reason.
std::string ParseManifest(const std::string& text, BundleManifest& manifest) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return "manifest.json is not a JSON object";
  const auto text_of = [&](const nlohmann::json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of(json, "format", manifest.format) || manifest.format != kBundleFormat)
    return "unknown format \"" + manifest.format + "\" (this loader reads " + kBundleFormat + ")";
  if (!text_of(json, "product", manifest.product) || manifest.product != kBundleProduct)
    return "unknown product \"" + manifest.product + "\" (this loader programs the " +
           kBundleProduct + ")";
  if (!text_of(json, "release", manifest.release) || manifest.release.empty())
    return "manifest.json names no release";
  text_of(json, "created", manifest.created);
  text_of(json, "notes", manifest.notes);
  const auto images = json.find("images");
  if (images == json.end() || !images->is_array() || images->empty())
    return "manifest.json lists no images";
  for (const nlohmann::json& item : *images) {
    BundleImage image;
    if (!item.is_object() || !text_of(item, "slot", image.slot) ||
        !text_of(item, "file", image.file) || !text_of(item, "version", image.version) ||
        !text_of(item, "sha256", image.sha256))
      return "manifest.json has an image without slot, file, version and sha256";
    const int slot = BundleSlotNumber(image.slot);
    if (slot == 0) return "manifest.json names an unknown slot \"" + image.slot + "\"";
    if (!PlainFileName(image.file))
      return "manifest.json names \"" + image.file + "\" for " + image.slot +
             ", which is not a plain file name";
    if (!IsLowerHex(image.sha256, 64))
      return "the sha256 of " + image.slot + " is not 64 lower-case hex digits";
    const Processor processor = FindImage(slot)->processor;
    if (!ParseFirmwareVersion(image.version, processor))
      return "the version \"" + image.version + "\" of " + image.slot + " is not " +
             VersionKind(processor);
    // Manifests made before the field was written imply it.
    image.versionSource = VersionSource(processor);
    if (const auto source = item.find("version_source"); source != item.end()) {
      if (!source->is_string() || (*source != kVersionFromImage && *source != kVersionGiven))
        return "the version_source of " + image.slot + " is neither \"image\" nor \"given\"";
      if (*source != image.versionSource)
        return processor == Processor::ARM ? "manifest.json says the version of " + image.slot +
                                                 " comes from its image, which records none"
                                           : "manifest.json says the version of " + image.slot +
                                                 " is given by hand, but its image records it";
    }
    for (const BundleImage& other : manifest.images) {
      if (other.slot == image.slot) return "manifest.json lists " + image.slot + " twice";
      if (other.file == image.file)
        return "manifest.json names \"" + image.file + "\" for two slots";
    }
    manifest.images.push_back(image);
  }
  // Whole generations only: half a generation would leave a device half done.
  for (const ImageInfo& info : kImageCatalogue) {
    bool thisOne = false, sibling = false;
    for (const BundleImage& image : manifest.images) {
      const ImageInfo* other = FindImage(BundleSlotNumber(image.slot));
      thisOne = thisOne || other->slot == info.slot;
      sibling = sibling || (other->generation == info.generation && other->slot != info.slot);
    }
    if (sibling && !thisOne)
      return std::string("manifest.json lacks ") + BundleSlotName(info.slot) + ": the " +
             GenerationText(info.generation) + " needs both of its images";
  }
  return "";
}

std::string CheckSignature(const Entries& entries, const std::vector<TrustedKey>& keys,
                           BundleVerdict& verdict) {
  const auto found = entries.find(kBundleSignature);
  if (found == entries.end()) return "no manifest.json.minisig (the bundle is not signed)";
  std::string error;
  const auto signature = ParseSignature(found->second, error);
  if (!signature) return "manifest.json.minisig: " + error;
  verdict.keyId = KeyIdHex(signature->keyId);
  const auto key = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& trusted) {
    return trusted.key.id == signature->keyId;
  });
  if (key == keys.end()) return "signed by key " + verdict.keyId + ", which is not trusted here";
  return VerifySignature(*signature, key->key, entries.at(kBundleManifest));
}

}  // namespace

int BundleSlotNumber(std::string_view name) {
  for (const SlotName& entry : kSlotNames)
    if (name == entry.name) return entry.slot;
  return 0;
}

const char* BundleSlotName(int slot) {
  for (const SlotName& entry : kSlotNames)
    if (slot == entry.slot) return entry.name;
  return nullptr;
}

std::string Sha256Hex(std::string_view bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : hash) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::vector<std::string> DefaultTrustedKeyFolders() {
  std::vector<std::string> folders{"/etc/qx4400-loader/trusted-keys"};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && config[0] == '/')
    folders.push_back(std::string(config) + "/qx4400-loader/trusted-keys");
  else if (home != nullptr && home[0] == '/')
    folders.push_back(std::string(home) + "/.config/qx4400-loader/trusted-keys");
  return folders;
}

TrustedKeys LoadTrustedKeys(const std::vector<std::string>& folders,
                            const std::vector<std::string>& files) {
  TrustedKeys trusted;
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().extension() == ".pub") found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    paths.insert(paths.end(), found.begin(), found.end());
  }
  paths.insert(paths.end(), files.begin(), files.end());
  for (const std::string& path : paths) {
    std::string text, error;
    if (!ReadSmallFile(path, kMaxSmallFile, text, error)) {
      trusted.problems.push_back("trusted key " + path + ": " + error);
      continue;
    }
    const auto key = ParsePublicKey(text, error);
    if (!key) {
      trusted.problems.push_back("trusted key " + path + ": " + error);
      continue;
    }
    trusted.keys.push_back({*key, path});
  }
  return trusted;
}

BundleVerdict LoadBundle(const std::string& path, const std::vector<TrustedKey>& keys,
                         bool allowUnsigned) {
  std::string bytes, error;
  if (!ReadSmallFile(path, kMaxBundleBytes, bytes, error)) {
    BundleVerdict verdict;
    verdict.reason = "cannot read it: " + error;
    verdict.line = "firmware bundle " + path + ": " + verdict.reason;
    return verdict;
  }
  return CheckBundleBytes(path, bytes, keys, allowUnsigned);
}

BundleVerdict LoadTrustedBundle(const FirmwareOptions& options) {
  TrustedKeys keys = LoadTrustedKeys(DefaultTrustedKeyFolders(), options.trustedKeys);
  BundleVerdict verdict = LoadBundle(options.bundle, keys.keys, options.allowUnsigned);
  verdict.keyProblems = std::move(keys.problems);
  return verdict;
}

BundleVerdict CheckBundleBytes(const std::string& path, const std::string& bytes,
                               const std::vector<TrustedKey>& keys, bool allowUnsigned) {
  BundleVerdict verdict;
  const auto refuse = [&](std::string reason) {
    verdict.reason = std::move(reason);
    verdict.line = "firmware bundle " + path + ": " + verdict.reason;
    return verdict;
  };
  if (sodium_init() < 0) return refuse("the signature library could not start");
  if (bytes.size() > kMaxBundleBytes) return refuse("larger than 64 MiB");
  std::string error;
  Entries entries;
  if (!ReadArchive(bytes, entries, error)) return refuse(error);
  const auto manifestEntry = entries.find(kBundleManifest);
  if (manifestEntry == entries.end()) return refuse("no manifest.json");
  if (entries.count(kBundleSignature) == 0 && !allowUnsigned)
    return refuse("no manifest.json.minisig (the bundle is not signed)");
  if (manifestEntry->second.size() > kMaxSmallFile) return refuse("manifest.json is too large");
  verdict.manifestSha256 = Sha256Hex(manifestEntry->second);
  const std::string manifestProblem = ParseManifest(manifestEntry->second, verdict.manifest);
  verdict.manifestRead = manifestProblem.empty() || !verdict.manifest.images.empty();
  if (!manifestProblem.empty()) return refuse(manifestProblem);

  for (BundleImage& image : verdict.manifest.images)
    if (const auto file = entries.find(image.file); file != entries.end())
      image.bytes = file->second.size();
  verdict.signatureProblem = CheckSignature(entries, keys, verdict);
  if (!verdict.signatureProblem.empty() && !allowUnsigned) return refuse(verdict.signatureProblem);

  for (const BundleImage& image : verdict.manifest.images) {
    const auto file = entries.find(image.file);
    if (file == entries.end())
      return refuse("manifest.json lists " + image.file + ", which the archive lacks");
  }
  for (const auto& entry : entries) {
    const std::string& name = entry.first;
    if (name == kBundleManifest || name == kBundleSignature) continue;
    if (std::none_of(verdict.manifest.images.begin(), verdict.manifest.images.end(),
                     [&](const BundleImage& image) { return image.file == name; }))
      return refuse("the archive holds " + name + ", which manifest.json does not list");
  }

  std::array<DecodedImage, 4> images;
  for (size_t i = 0; i < images.size(); ++i) {
    images[i].slot = IMAGE_DSP_V1 + static_cast<int>(i);
    images[i].info = FindImage(images[i].slot);
    images[i].bytes.assign(FIRMWARE_IMAGE_SIZE, 0xFF);
    images[i].absent = true;
  }
  for (const BundleImage& image : verdict.manifest.images) {
    const std::string& content = entries.at(image.file);
    if (Sha256Hex(content) != image.sha256)
      return refuse(image.file + ": its SHA-256 differs from the one manifest.json lists");
    DecodedImage& decoded =
        images[static_cast<size_t>(BundleSlotNumber(image.slot) - IMAGE_DSP_V1)];
    decoded.absent = false;
    decoded.result = LoadHexText(decoded.slot, content, decoded.bytes.data(), decoded.length);
    const ImageInfo& info = *decoded.info;
    if (decoded.result == HEX_BAD_IDENTITY)
      return refuse(image.file + " is not the " + ProcessorText(info.processor) + " image of the " +
                    GenerationText(info.generation) + " (it lacks the identity \"" +
                    std::string(info.identity) + "\")");
    if (decoded.result != 0) return refuse(image.file + ": " + HexResultText(decoded.result));
    const FirmwareVersion stated = *ParseFirmwareVersion(image.version, info.processor);
    if (info.processor == Processor::ARM) {
      decoded.stated = stated;
    } else if (const FirmwareVersion recorded = RecordedVersion(decoded); recorded != stated) {
      return refuse(image.file + " records version " + recorded.Text() + ", manifest.json says " +
                    image.version);
    }
  }

  FirmwareSource source;
  source.origin =
      verdict.signatureProblem.empty() ? FirmwareOrigin::Bundle : FirmwareOrigin::Unsigned;
  source.path = path;
  source.release = verdict.manifest.release;
  source.keyId = verdict.signatureProblem.empty() ? verdict.keyId : "";
  source.manifestSha256 = verdict.manifestSha256;
  verdict.firmware = std::make_shared<const FirmwareSet>(std::move(images), std::move(source));
  verdict.ok = true;
  return verdict;
}

std::string WriteTar(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries, bool gzip) {
  archive* writer = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  std::string error;
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) error = ArchiveError(writer);
  const time_t now = time(nullptr);
  for (const auto& [name, content] : entries) {
    if (!error.empty()) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, now, 0);
    if (archive_write_header(writer, entry) != ARCHIVE_OK ||
        archive_write_data(writer, content.data(), content.size()) !=
            static_cast<la_ssize_t>(content.size()))
      error = ArchiveError(writer);
    archive_entry_free(entry);
  }
  if (archive_write_close(writer) != ARCHIVE_OK && error.empty()) error = ArchiveError(writer);
  archive_write_free(writer);
  return error;
}

std::string BundleOutProblem(const BundleRequest& request) {
  struct stat st {};
  if (request.overwrite || lstat(request.out.c_str(), &st) != 0) return "";
  return "--out " + request.out + " exists already: pass --force to replace it";
}

MadeBundle MakeBundle(const BundleRequest& request) {
  MadeBundle made;
  if (sodium_init() < 0) {
    made.error = "the signature library could not start";
    return made;
  }
  if (request.release.empty()) {
    made.error = "--release is empty";
    return made;
  }
  made.error = BundleOutProblem(request);
  if (!made.error.empty()) return made;
  for (const auto& image : request.images) {
    const std::string& slot = image.first;
    if (BundleSlotNumber(slot) == 0) {
      made.error = "--image " + slot + "=" + image.second +
                   ": unknown slot (atmega-v1, dsp-v1, atmega-v2 or arm-v2)";
      return made;
    }
    if (std::count_if(request.images.begin(), request.images.end(),
                      [&](const auto& other) { return other.first == slot; }) > 1) {
      made.error = "--image " + slot + " is given twice";
      return made;
    }
  }
  for (const auto& version : request.versions)
    if (std::none_of(request.images.begin(), request.images.end(),
                     [&](const auto& image) { return image.first == version.first; })) {
      made.error = "--version " + version.first + "=" + version.second + " names no --image";
      return made;
    }
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  std::vector<std::pair<std::string, std::string>> files;
  // In the manifest's slot order, whatever the order of the options.
  for (const SlotName& slotName : kSlotNames) {
    const auto given =
        std::find_if(request.images.begin(), request.images.end(),
                     [&](const auto& image) { return image.first == slotName.name; });
    if (given == request.images.end()) continue;
    std::string text, error;
    if (!ReadSmallFile(given->second, kMaxEntryBytes, text, error)) {
      made.error = given->second + ": " + error;
      return made;
    }
    const ImageInfo& info = *FindImage(slotName.slot);
    DecodedImage decoded;
    decoded.slot = slotName.slot;
    decoded.info = &info;
    decoded.bytes.assign(FIRMWARE_IMAGE_SIZE, 0xFF);
    decoded.result = LoadHexText(decoded.slot, text, decoded.bytes.data(), decoded.length);
    if (decoded.result == HEX_BAD_IDENTITY) {
      made.error = given->second + " is not the " + std::string(ProcessorText(info.processor)) +
                   " image of the " + GenerationText(info.generation) +
                   " (it lacks the identity \"" + std::string(info.identity) + "\")";
      return made;
    }
    if (decoded.result != 0) {
      made.error = given->second + ": " + HexResultText(decoded.result);
      return made;
    }
    const auto option =
        std::find_if(request.versions.begin(), request.versions.end(),
                     [&](const auto& version) { return version.first == slotName.name; });
    std::string version;
    if (info.processor != Processor::ARM) version = RecordedVersion(decoded).Text();
    if (option != request.versions.end()) {
      const auto parsed = ParseFirmwareVersion(option->second, info.processor);
      if (!parsed) {
        made.error = "--version " + option->first + "=" + option->second + " is not " +
                     VersionKind(info.processor);
        return made;
      }
      if (!version.empty() && parsed->Text() != version) {
        made.error = given->second + " records version " + version + ", not " + option->second;
        return made;
      }
      version = parsed->Text();
    }
    if (version.empty()) {
      made.error = std::string("the ") + slotName.name +
                   " image records no version: give it with --version " + slotName.name + "=V";
      return made;
    }
    const char* source = VersionSource(info.processor);
    if (source == std::string_view(kVersionGiven))
      made.givenNote = std::string(slotName.name) + " " + version +
                       " is given by hand (the image records none): if it is wrong, every " +
                       GenerationText(info.generation) +
                       " unit fails its version check after it was fully programmed";
    const std::string file = std::string(slotName.name) + ".hex";
    images.push_back({{"slot", slotName.name},
                      {"file", file},
                      {"version", version},
                      {"version_source", source},
                      {"sha256", Sha256Hex(text)}});
    files.emplace_back(file, std::move(text));
  }
  char created[32];
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
  nlohmann::ordered_json manifest = {{"format", kBundleFormat},    {"product", kBundleProduct},
                                     {"release", request.release}, {"created", created},
                                     {"notes", request.notes},     {"images", images}};
  made.manifest = manifest.dump(2) + "\n";
  // The same checks a loader makes: a bundle that would be refused is not written.
  BundleManifest parsed;
  if (const std::string problem = ParseManifest(made.manifest, parsed); !problem.empty()) {
    made.error = problem;
    return made;
  }
  std::vector<std::pair<std::string, std::string>> entries{{kBundleManifest, made.manifest}};
  if (request.key) {
    made.keyId = KeyIdHex(request.key->id);
    const std::string trusted = "timestamp:" + std::to_string(now) + "\tfile:manifest.json" +
                                (request.legacySignature ? "" : "\thashed");
    entries.emplace_back(kBundleSignature, SignMessage(*request.key, made.manifest, trusted,
                                                       request.legacySignature));
  }
  entries.insert(entries.end(), files.begin(), files.end());
  const std::string temporary = request.out + ".part";
  made.error = WriteTar(temporary, entries);
  // Without overwrite, a file that appeared meanwhile is kept all the same.
  if (made.error.empty() && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, request.out.c_str(),
                                      request.overwrite ? 0 : RENAME_NOREPLACE) != 0)
    made.error =
        errno == EEXIST ? BundleOutProblem(request) : request.out + ": " + std::strerror(errno);
  if (!made.error.empty()) {
    std::remove(temporary.c_str());
    made.givenNote.clear();
  }
  return made;
}
