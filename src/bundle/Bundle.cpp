#include "bundle/Bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "serial/TerminalText.h"

namespace {

// Far above any real bundle (four images of at most 0x41000 bytes as HEX
// text), low enough that a hostile archive cannot fill the memory.
constexpr size_t kMaxBundleBytes = 64u << 20;
constexpr size_t kMaxEntryBytes = 8u << 20;
constexpr size_t kMaxEntries = 32;
// All entries together, far above four real images (each well under 1 MiB
// of HEX text): what the reader keeps stays far below 64 MB.
constexpr size_t kMaxKeptBytes = 16u << 20;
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

}  // namespace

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

namespace {

// libarchive's message, which may be missing.
std::string ArchiveError(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "damaged";
}

using Entries = std::map<std::string, std::string>;

bool IsSmallFile(const std::string& name) {
  return name == kBundleManifest || name == kBundleSignature;
}

size_t EntryLimit(const std::string& name) {
  return IsSmallFile(name) ? kMaxSmallFile : kMaxEntryBytes;
}

std::string TooLarge(const std::string& name) {
  if (name == kBundleManifest) return "manifest.json is too large";
  return "\"" + name + "\" is larger than " + std::to_string(EntryLimit(name) >> 20) + " MiB";
}

// A header's refusal, before any of the entry's bytes are read: anything but
// a plain regular file, a name twice, too many entries, too large an entry.
std::string HeaderProblem(archive_entry* entry, const std::string& name, const Entries& entries) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
      archive_entry_symlink(entry) != nullptr)
    return "the archive holds \"" + name + "\", which is not a plain file (a folder or a link)";
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return "the archive holds \"" + name + "\", which is not a plain file name";
  if (entries.count(name) != 0) return "the archive holds \"" + name + "\" twice";
  if (entries.size() >= kMaxEntries)
    return "the archive holds more than " + std::to_string(kMaxEntries) + " files";
  if (archive_entry_size_is_set(entry) &&
      (archive_entry_size(entry) < 0 ||
       static_cast<uint64_t>(archive_entry_size(entry)) > EntryLimit(name)))
    return TooLarge(name);
  return "";
}

// A HEX text is printable ASCII in lines: a byte that is neither (a NUL of
// a zero-filled entry) refuses the entry at its first chunk, so that such an
// entry is never kept.
std::string ImageBytesProblem(const std::string& name, const char* bytes, size_t size,
                              size_t offset) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t') continue;
    static constexpr char kHex[] = "0123456789abcdef";
    return name + " is not a HEX text (byte 0x" + kHex[c >> 4] + kHex[c & 15] + " at offset " +
           std::to_string(offset + i) + ")";
  }
  return "";
}

// Reads the current entry's bytes into content, checking each chunk before
// it is kept; "" or the reason.
std::string ReadEntry(archive* reader, const std::string& name, std::string& content) {
  const bool image = !IsSmallFile(name);
  for (;;) {
    char buffer[65536];
    const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    if (n == 0) return "";
    if (n < 0) return "not a readable archive: " + ArchiveError(reader);
    const size_t size = static_cast<size_t>(n);
    if (content.size() + size > EntryLimit(name)) return TooLarge(name);
    if (image) {
      if (std::string problem = ImageBytesProblem(name, buffer, size, content.size());
          !problem.empty())
        return problem;
    }
    content.append(buffer, size);
  }
}

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    size_t skip = 0;
    uint32_t point = 0;
    const size_t length = terminal_text::SequenceLength(text, at, skip, point);
    if (length == 0) return false;
    at += length;
  }
  return true;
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

// Walks a manifest's JSON without building it and stops at the first key
// twice in one object, at any depth (a reviewer would read one value, the
// loader take the other), or where nesting or size go beyond any manifest, so
// that a hostile one is refused before it is built in memory.
class ManifestShape : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string problem;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    m_keys.emplace_back();
    return Value() && Deeper();
  }
  bool key(string_t& name) override {
    if (m_keys.back().insert(name).second) return true;
    problem = "manifest.json: duplicate key " + name;
    return false;
  }
  bool end_object() override {
    m_keys.pop_back();
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) override { return Value() && Deeper(); }
  bool end_array() override {
    --m_depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr size_t kMaxDepth = 16;
  static constexpr size_t kMaxValues = 4096;

  bool Value() {
    if (++m_values <= kMaxValues) return true;
    problem = "manifest.json holds more than " + std::to_string(kMaxValues) + " values";
    return false;
  }
  bool Deeper() {
    if (++m_depth <= kMaxDepth) return true;
    problem = "manifest.json nests deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  std::vector<std::set<std::string>> m_keys;
  size_t m_depth = 0;
  size_t m_values = 0;
};

// Reads the manifest's fields; "" or the reason.
std::string ParseManifest(const std::string& text, BundleManifest& manifest) {
  ManifestShape shape;
  const bool wellFormed = nlohmann::json::sax_parse(text, &shape);
  if (!shape.problem.empty()) return shape.problem;
  if (!wellFormed) return "manifest.json is not a JSON object";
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
    if (!ParseFirmwareVersion(image.version, FindImage(slot)->processor))
      return "the version \"" + image.version + "\" of " + image.slot + " is not a " +
             ProcessorName(FindImage(slot)->processor) + " version";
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
             GenerationName(info.generation) + " needs both of its images";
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

bool Listed(const BundleManifest& manifest, const std::string& name) {
  return IsSmallFile(name) ||
         std::any_of(manifest.images.begin(), manifest.images.end(),
                     [&](const BundleImage& image) { return image.file == name; });
}

// Reads the archive entry by entry. Each header is checked before its bytes
// are read, and against the manifest's list as soon as the list is known;
// what comes before the manifest is kept within kMaxKeptBytes. So a hostile
// archive is refused at the entry that gives it away, holding little.
std::string ReadBundle(archive* reader, const std::vector<TrustedKey>& keys, bool allowUnsigned,
                       BundleVerdict& verdict, Entries& entries) {
  const auto unlisted = [](const std::string& name) {
    return "the archive holds " + name + ", which manifest.json does not list";
  };
  const std::string tooMuch = "the archive's files are larger than " +
                              std::to_string(kMaxKeptBytes >> 20) + " MiB together";
  bool listKnown = false, signatureChecked = false;
  size_t kept = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) return "not a readable archive: " + ArchiveError(reader);
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    if (std::string problem = HeaderProblem(entry, name, entries); !problem.empty()) return problem;
    if (listKnown && !Listed(verdict.manifest, name)) return unlisted(name);
    const size_t declared =
        archive_entry_size_is_set(entry) ? static_cast<size_t>(archive_entry_size(entry)) : 0;
    if (kept + declared > kMaxKeptBytes) return tooMuch;
    std::string& content = entries[name];
    content.reserve(declared);
    if (std::string problem = ReadEntry(reader, name, content); !problem.empty()) return problem;
    kept += content.size();
    if (kept > kMaxKeptBytes) return tooMuch;
    if (name == kBundleManifest) {
      verdict.manifestSha256 = Sha256Hex(content);
      const std::string problem = ParseManifest(content, verdict.manifest);
      verdict.manifestRead = problem.empty() || !verdict.manifest.images.empty();
      if (!problem.empty()) return problem;
      listKnown = true;
      for (const auto& earlier : entries)
        if (!Listed(verdict.manifest, earlier.first)) return unlisted(earlier.first);
    }
    if (!signatureChecked && entries.count(kBundleManifest) != 0 &&
        entries.count(kBundleSignature) != 0) {
      signatureChecked = true;
      verdict.signatureProblem = CheckSignature(entries, keys, verdict);
      if (!verdict.signatureProblem.empty() && !allowUnsigned) return verdict.signatureProblem;
    }
  }
  if (!listKnown) return "no manifest.json";
  if (!signatureChecked) {
    verdict.signatureProblem = "no manifest.json.minisig (the bundle is not signed)";
    if (!allowUnsigned) return verdict.signatureProblem;
  }
  for (const BundleImage& image : verdict.manifest.images)
    if (entries.count(image.file) == 0)
      return "manifest.json lists " + image.file + ", which the archive lacks";
  return "";
}

archive* NewReader() {
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  return reader;
}

// Every check of a bundle on a reader (which it frees) that opened, or failed
// to open with openProblem; path names the bundle in the lines.
BundleVerdict CheckBundle(archive* reader, const std::string& openProblem, const std::string& path,
                          const std::vector<TrustedKey>& keys, bool allowUnsigned) {
  BundleVerdict verdict;
  Entries entries;
  // Everything a refusal quotes may come from the bundle: shown, never obeyed.
  const auto refuse = [&](const std::string& reason) {
    archive_read_free(reader);
    reader = nullptr;
    for (BundleImage& image : verdict.manifest.images)
      if (const auto file = entries.find(image.file); file != entries.end())
        image.bytes = file->second.size();
    verdict.signatureProblem = TerminalText(verdict.signatureProblem);
    verdict.reason = TerminalText(reason);
    verdict.line = "firmware bundle " + TerminalText(path) + ": " + verdict.reason;
    return verdict;
  };
  if (!openProblem.empty()) return refuse(openProblem);
  if (sodium_init() < 0) return refuse("the signature library could not start");
  if (const std::string problem = ReadBundle(reader, keys, allowUnsigned, verdict, entries);
      !problem.empty())
    return refuse(problem);
  archive_read_free(reader);
  reader = nullptr;
  verdict.signatureProblem = TerminalText(verdict.signatureProblem);
  for (BundleImage& image : verdict.manifest.images) image.bytes = entries.at(image.file).size();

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
      return refuse(image.file + " is not the " + ProcessorName(info.processor) + " image of the " +
                    GenerationName(info.generation) + " (it lacks the identity \"" +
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
      trusted.problems.push_back("trusted key " + TerminalText(path) + ": " + error);
      continue;
    }
    const auto key = ParsePublicKey(text, error);
    if (!key) {
      trusted.problems.push_back("trusted key " + TerminalText(path) + ": " + error);
      continue;
    }
    trusted.keys.push_back({*key, path});
  }
  return trusted;
}

BundleVerdict LoadBundle(const std::string& path, const std::vector<TrustedKey>& keys,
                         bool allowUnsigned) {
  const auto unreadable = [&](const std::string& error) {
    BundleVerdict verdict;
    verdict.reason = "cannot read it: " + error;
    verdict.line = "firmware bundle " + TerminalText(path) + ": " + verdict.reason;
    return verdict;
  };
  // Read as a stream: the archive is never held whole in memory.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unreadable(std::strerror(errno));
  struct stat st {};
  std::string error;
  if (fstat(fd, &st) != 0)
    error = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    error = "not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > kMaxBundleBytes)
    error = "larger than " + std::to_string(kMaxBundleBytes >> 10) + " KiB";
  if (!error.empty()) {
    close(fd);
    return unreadable(error);
  }
  archive* reader = NewReader();
  const bool opened = archive_read_open_fd(reader, fd, 65536) == ARCHIVE_OK;
  BundleVerdict verdict =
      CheckBundle(reader, opened ? "" : "not a readable archive: " + ArchiveError(reader), path,
                  keys, allowUnsigned);
  close(fd);
  return verdict;
}

BundleVerdict LoadTrustedBundle(const FirmwareOptions& options) {
  TrustedKeys keys = LoadTrustedKeys(DefaultTrustedKeyFolders(), options.trustedKeys);
  BundleVerdict verdict = LoadBundle(options.bundle, keys.keys, options.allowUnsigned);
  verdict.keyProblems = std::move(keys.problems);
  return verdict;
}

BundleVerdict CheckBundleBytes(const std::string& path, const std::string& bytes,
                               const std::vector<TrustedKey>& keys, bool allowUnsigned) {
  archive* reader = NewReader();
  if (bytes.size() > kMaxBundleBytes)
    return CheckBundle(reader, "larger than 64 MiB", path, keys, allowUnsigned);
  const bool opened = archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK;
  return CheckBundle(reader, opened ? "" : "not a readable archive: " + ArchiveError(reader), path,
                     keys, allowUnsigned);
}

namespace {

// Packs entries into an archive opened on writer (which it frees); "" or the
// reason.
std::string PackEntries(archive* writer, bool opened,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string error = opened ? "" : ArchiveError(writer);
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
  if (opened && archive_write_close(writer) != ARCHIVE_OK && error.empty())
    error = ArchiveError(writer);
  archive_write_free(writer);
  return error;
}

archive* NewWriter(bool gzip) {
  archive* writer = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  // Names as the bytes they are, whatever the locale.
  archive_write_set_options(writer, "hdrcharset=BINARY");
  return writer;
}

// The mode open(O_CREAT, 0666) would give: mkstemp makes its file 0600, and
// a bundle is meant to be passed on. The umask is read, never set, so that
// no other thread sees it change.
mode_t CreationMode() {
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::strncmp(line, "Umask:", 6) == 0)
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
    std::fclose(status);
  }
  return 0666 & ~mask;
}

// Writes entries to a new file beside out (mkstemp: a name nobody could
// plant a link on) and renames it over out, so that neither a link at out nor
// one at any other name is written through; a failure leaves nothing.
std::string WriteBundleFile(const std::string& out,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::filesystem::path target(out);
  const std::string folder =
      target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string name = folder + "/." + target.filename().string() + ".XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return out + ": " + std::strerror(errno);
  archive* writer = NewWriter(true);
  std::string error = PackEntries(writer, archive_write_open_fd(writer, fd) == ARCHIVE_OK, entries);
  if (error.empty() && fchmod(fd, CreationMode()) != 0) error = out + ": " + std::strerror(errno);
  if (error.empty() && fsync(fd) != 0) error = out + ": " + std::strerror(errno);
  if (close(fd) != 0 && error.empty()) error = out + ": " + std::strerror(errno);
  if (error.empty() && std::rename(name.c_str(), out.c_str()) != 0)
    error = out + ": " + std::strerror(errno);
  if (!error.empty()) unlink(name.c_str());
  return error;
}

}  // namespace

std::string WriteArchiveFile(const std::string& out,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
  return WriteBundleFile(out, entries);
}

std::string ReadArchiveEntries(const std::string& path,
                               const std::vector<std::pair<std::string, size_t>>& expected,
                               std::map<std::string, std::string>& entries) {
  entries.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot read it: " + std::string(std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (fstat(fd, &st) != 0)
    problem = "cannot read it: " + std::string(std::strerror(errno));
  else if (!S_ISREG(st.st_mode))
    problem = "cannot read it: not a regular file";
  else if (static_cast<uint64_t>(st.st_size) > kMaxBundleBytes)
    problem = "cannot read it: larger than " + std::to_string(kMaxBundleBytes >> 10) + " KiB";
  if (!problem.empty()) {
    close(fd);
    return problem;
  }
  archive* reader = NewReader();
  if (archive_read_open_fd(reader, fd, 65536) != ARCHIVE_OK)
    problem = "not a readable archive: " + ArchiveError(reader);
  while (problem.empty()) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      problem = "not a readable archive: " + ArchiveError(reader);
      break;
    }
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const auto wanted = std::find_if(expected.begin(), expected.end(),
                                     [&](const auto& item) { return item.first == name; });
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      problem =
          "the archive holds \"" + name + "\", which is not a plain file (a folder or a link)";
    } else if (wanted == expected.end()) {
      problem = "the archive holds \"" + name + "\", which does not belong in it";
    } else if (entries.count(name) != 0) {
      problem = "the archive holds \"" + name + "\" twice";
    } else if (archive_entry_size_is_set(entry) &&
               (archive_entry_size(entry) < 0 ||
                static_cast<uint64_t>(archive_entry_size(entry)) > wanted->second)) {
      problem = name + " is too large";
    }
    if (!problem.empty()) break;
    std::string& content = entries[name];
    for (;;) {
      char buffer[65536];
      const la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        problem = "not a readable archive: " + ArchiveError(reader);
        break;
      }
      if (content.size() + static_cast<size_t>(n) > wanted->second) {
        problem = name + " is too large";
        break;
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  archive_read_free(reader);
  close(fd);
  for (const auto& [name, limit] : expected)
    if (problem.empty() && entries.count(name) == 0) problem = "the archive lacks " + name;
  return problem;
}

std::string WriteTar(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries, bool gzip) {
  archive* writer = NewWriter(gzip);
  return PackEntries(writer, archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK,
                     entries);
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
  // The manifest is JSON, which holds UTF-8 only.
  for (const auto& [option, text] :
       {std::pair{"--release", &request.release}, std::pair{"--notes", &request.notes}})
    if (!IsUtf8(*text)) {
      made.error = std::string(option) + " is not UTF-8 text";
      return made;
    }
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
      made.error = given->second + " is not the " + std::string(ProcessorName(info.processor)) +
                   " image of the " + GenerationName(info.generation) +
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
        made.error = "--version " + option->first + "=" + option->second + " is not a " +
                     ProcessorName(info.processor) + " version";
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
    const std::string file = std::string(slotName.name) + ".hex";
    images.push_back({{"slot", slotName.name},
                      {"file", file},
                      {"version", version},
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
  made.error = WriteBundleFile(request.out, entries);
  return made;
}
