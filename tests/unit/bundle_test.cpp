// Firmware bundles: keys and signatures in minisign's formats, the archive
// and manifest checks (one refusal per fault), the firmware set a bundle
// gives, and making bundles.
#include "bundle/Bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HexPatch.h"
#include "bundle/Minisign.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Keys {
  SecretKey secret;
  PublicKey key;
};

Keys NewKeys() {
  const KeyPairFiles files = MakeKeyPair("");
  std::string error;
  Keys keys{*ParseSecretKey(files.secretKey, "", error), *ParsePublicKey(files.publicKey, error)};
  return keys;
}

// What a bundle is made of before it is packed; the cases spoil one part.
struct Parts {
  nlohmann::ordered_json manifest;
  Entries files;  // the HEX files (and any extra entry)
  bool sign = true;
  bool legacy = false;
  const SecretKey* key = nullptr;
  std::function<void(std::string& manifest)> beforeSigning;  // the text the key signs
  std::function<void(std::string& manifest, std::string& signature)> afterSigning;
  bool manifestLast = false;  // packed after the images, as a hand-made tar may be
};

class BundleTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("bundle_test_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    signer = NewKeys();
    trusted = {{signer.key, "test.pub"}};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A bundle of all four slots; the V1 ATmega at 1.5.8, the ARM's code
  // changed and stated as 2.0.6.
  Parts Good() {
    Parts parts;
    parts.key = &signer.secret;
    const struct {
      const char* slot;
      int number;
      std::string text;
      const char* version;
    } images[] = {
        {"atmega-v1", IMAGE_ATMEGA_V1, hexpatch::TextWithVersion(IMAGE_ATMEGA_V1, 1, 5, 8),
         "1.5.8"},
        {"dsp-v1", IMAGE_DSP_V1, std::string(BuiltinHexText(IMAGE_DSP_V1)), "2.4.c"},
        {"atmega-v2", IMAGE_ATMEGA_V2, std::string(BuiltinHexText(IMAGE_ATMEGA_V2)), "2.0.1"},
        {"arm-v2", IMAGE_ARM_V2, hexpatch::TextWithVersion(IMAGE_ARM_V2, 1, 2, 3), "2.0.6"},
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& image : images) {
      const std::string file = std::string(image.slot) + ".hex";
      list.push_back({{"slot", image.slot},
                      {"file", file},
                      {"version", image.version},
                      {"sha256", Sha256Hex(image.text)}});
      parts.files.emplace_back(file, image.text);
    }
    parts.manifest = {{"format", kBundleFormat}, {"product", "QX4400"},
                      {"release", "2027.01"},    {"created", "2026-12-16T12:00:00Z"},
                      {"notes", "test"},         {"images", list}};
    return parts;
  }

  std::string Pack(const Parts& parts, const std::string& name = "b.qxfw") {
    std::string manifest = parts.manifest.dump(2);
    if (parts.beforeSigning) parts.beforeSigning(manifest);
    std::string signature =
        parts.sign
            ? SignMessage(*parts.key, manifest, "timestamp:1\tfile:manifest.json", parts.legacy)
            : "";
    if (parts.afterSigning) parts.afterSigning(manifest, signature);
    Entries entries{{kBundleManifest, manifest}};
    if (parts.sign) entries.emplace_back(kBundleSignature, signature);
    entries.insert(parts.manifestLast ? entries.begin() : entries.end(), parts.files.begin(),
                   parts.files.end());
    const std::string path = (dir / name).string();
    EXPECT_EQ(WriteTar(path, entries), "");
    return path;
  }

  std::filesystem::path dir;
  Keys signer;
  std::vector<TrustedKey> trusted;
};

TEST_F(BundleTest, SignedBundleGivesTheMakersSetWithItsVersions) {
  for (bool legacy : {false, true}) {
    Parts parts = Good();
    parts.legacy = legacy;
    const std::string path = Pack(parts);
    const BundleVerdict verdict = LoadBundle(path, trusted, false);
    ASSERT_TRUE(verdict.ok) << verdict.line;
    const FirmwareSet& set = *verdict.firmware;
    EXPECT_EQ(set.Source().origin, FirmwareOrigin::Bundle);
    EXPECT_FALSE(set.StandIn());
    EXPECT_EQ(set.Source().release, "2027.01");
    EXPECT_EQ(set.Source().keyId, KeyIdHex(signer.key.id));
    EXPECT_EQ(set.Source().manifestSha256, Sha256Hex(parts.manifest.dump(2)));
    EXPECT_EQ(RecordedVersion(*set.Find(IMAGE_ATMEGA_V1)).Text(), "1.5.8");
    EXPECT_EQ(RecordedVersion(*set.Find(IMAGE_ARM_V2)).Text(), "2.0.6");
    EXPECT_NE(set.Find(IMAGE_ARM_V2)->bytes, FirmwareSet::Builtin().Find(IMAGE_ARM_V2)->bytes);
    EXPECT_EQ(FirmwareVersionsList(set),
              "QX4400:\r\n    ATMega 1.5.8;   DSP 2.4.c\r\n\r\nQX4400 V2:\r\n    ATMega 2.0.1;   "
              "ARM 2.0.6\r\n");
    // A manifest without version_source: the ARM's was given by hand.
    std::vector<std::string> sources;
    for (const BundleImage& image : verdict.manifest.images) sources.push_back(image.versionSource);
    EXPECT_EQ(sources, (std::vector<std::string>{"image", "image", "image", "given"}));
  }
}

TEST_F(BundleTest, PlainTarAndOneGenerationLoad) {
  Parts parts = Good();
  auto& images = parts.manifest["images"];
  images.erase(images.begin(), images.begin() + 2);
  parts.files.erase(parts.files.begin(), parts.files.begin() + 2);
  const std::string path = (dir / "plain.qxfw").string();
  const std::string manifest = parts.manifest.dump();
  ASSERT_EQ(WriteTar(path,
                     {{kBundleManifest, manifest},
                      {kBundleSignature, SignMessage(signer.secret, manifest, "t")},
                      parts.files[0],
                      parts.files[1]},
                     false),
            "");
  const BundleVerdict verdict = LoadBundle(path, trusted, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_FALSE(verdict.firmware->CarriesGeneration(1));
  EXPECT_TRUE(verdict.firmware->CarriesGeneration(2));
  EXPECT_EQ(FirmwareVersionsList(*verdict.firmware),
            "QX4400 V2:\r\n    ATMega 2.0.1;   ARM 2.0.6\r\n");
}

TEST_F(BundleTest, AllowUnsignedTakesAnUntrustedBundleAsStandIn) {
  const Keys stranger = NewKeys();
  Parts parts = Good();
  parts.key = &stranger.secret;
  const std::string path = Pack(parts);
  EXPECT_FALSE(LoadBundle(path, trusted, false).ok);
  const BundleVerdict verdict = LoadBundle(path, trusted, true);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_EQ(verdict.firmware->Source().origin, FirmwareOrigin::Unsigned);
  EXPECT_TRUE(verdict.firmware->StandIn());
  EXPECT_EQ(verdict.firmware->Source().keyId, "");
  EXPECT_NE(verdict.signatureProblem.find(KeyIdHex(stranger.key.id)), std::string::npos);
}

// Writes an archive with one entry that is not a plain file, or a name twice.
std::string OddArchive(const std::filesystem::path& path, const Entries& files,
                       const std::function<void(archive*)>& odd, bool ustar = false) {
  archive* writer = archive_write_new();
  // ustar takes any bytes in a name, pax only UTF-8.
  if (ustar)
    archive_write_set_format_ustar(writer);
  else
    archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  for (const auto& [name, content] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  odd(writer);
  archive_write_close(writer);
  archive_write_free(writer);
  return path.string();
}

void AddEntry(archive* writer, const char* name, unsigned type, const char* link = nullptr) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name);
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, 0755);
  if (link != nullptr) archive_entry_set_symlink(entry, link);
  archive_entry_set_size(entry, 0);
  archive_write_header(writer, entry);
  archive_entry_free(entry);
}

struct Refusal {
  const char* name;
  std::function<std::string(BundleTest&, Parts&)> make;  // the bundle's path
  std::string expect;                                    // part of the line
};

std::string Images(Parts& parts, size_t i) { return parts.files[i].second; }

const Refusal kRefusals[] = {
    {"NotAnArchive",
     [](BundleTest& t, Parts&) {
       std::ofstream(t.dir / "x.qxfw") << "this is no tar file at all, just text\n";
       return (t.dir / "x.qxfw").string();
     },
     "not a readable archive"},
    {"Missing", [](BundleTest&, Parts&) { return std::string("/nonexistent/b.qxfw"); },
     "cannot read it: No such file or directory"},
    {"NoManifest",
     [](BundleTest& t, Parts& p) {
       const std::string path = (t.dir / "b.qxfw").string();
       WriteTar(path, p.files);
       return path;
     },
     "no manifest.json"},
    {"NoSignature",
     [](BundleTest& t, Parts& p) {
       p.sign = false;
       return t.Pack(p);
     },
     "no manifest.json.minisig"},
    {"UnknownFormat",
     [](BundleTest& t, Parts& p) {
       p.manifest["format"] = "qx4400-firmware-bundle/2";
       return t.Pack(p);
     },
     "unknown format \"qx4400-firmware-bundle/2\""},
    {"UnknownProduct",
     [](BundleTest& t, Parts& p) {
       p.manifest["product"] = "QX5500";
       return t.Pack(p);
     },
     "unknown product \"QX5500\""},
    {"NotJson",
     [](BundleTest& t, Parts& p) {
       p.afterSigning = [](std::string& manifest, std::string&) { manifest = "{\"format\": "; };
       return t.Pack(p);
     },
     "manifest.json is not a JSON object"},
    // Refused before the manifest is built in memory.
    {"NestedTooDeep",
     [](BundleTest& t, Parts& p) {
       p.beforeSigning = [](std::string& manifest) {
         manifest.insert(manifest.rfind('}'),
                         ", \"x\": " + std::string(17, '[') + std::string(17, ']'));
       };
       return t.Pack(p);
     },
     "manifest.json nests deeper than 16 levels"},
    {"TooManyValues",
     [](BundleTest& t, Parts& p) {
       p.manifest["notes"] = nlohmann::ordered_json(std::vector<int>(5000, 1));
       return t.Pack(p);
     },
     "manifest.json holds more than 4096 values"},
    {"UntrustedKey",
     [](BundleTest& t, Parts& p) {
       static const Keys stranger = NewKeys();
       p.key = &stranger.secret;
       return t.Pack(p);
     },
     "which is not trusted here"},
    {"BadSignature",
     [](BundleTest& t, Parts& p) {
       p.afterSigning = [](std::string& manifest, std::string&) {
         manifest.replace(manifest.find("2027.01"), 7, "2027.02");
       };
       return t.Pack(p);
     },
     "bad signature: the manifest is not the one key"},
    {"TrustedCommentChanged",
     [](BundleTest& t, Parts& p) {
       p.afterSigning = [](std::string&, std::string& signature) {
         signature.replace(signature.find("timestamp:1"), 11, "timestamp:2");
       };
       return t.Pack(p);
     },
     "bad signature: the trusted comment was changed"},
    {"SignatureGarbled",
     [](BundleTest& t, Parts& p) {
       p.afterSigning = [](std::string&, std::string& signature) { signature = "hello\n"; };
       return t.Pack(p);
     },
     "manifest.json.minisig: the signature is not in minisign's format"},
    {"ListedFileMissing",
     [](BundleTest& t, Parts& p) {
       p.files.pop_back();
       return t.Pack(p);
     },
     "manifest.json lists arm-v2.hex, which the archive lacks"},
    {"UnlistedFile",
     [](BundleTest& t, Parts& p) {
       p.files.emplace_back("readme.txt", "hello");
       return t.Pack(p);
     },
     "the archive holds readme.txt, which manifest.json does not list"},
    {"HashDiffers",
     [](BundleTest& t, Parts& p) {
       p.files[1].second = hexpatch::TextWithVersion(IMAGE_DSP_V1, 2, 4, 'c');
       hexpatch::PatchByte(p.files[1].second, IMAGE_DSP_V1, 0x10, 0x55);
       return t.Pack(p);
     },
     "dsp-v1.hex: its SHA-256 differs"},
    {"HexRejected",
     [](BundleTest& t, Parts& p) {
       std::string& text = p.files[2].second;
       text[text.find(':') + 9] = text[text.find(':') + 9] == '0' ? '1' : '0';
       p.manifest["images"][2]["sha256"] = Sha256Hex(text);
       return t.Pack(p);
     },
     "atmega-v2.hex: a record's checksum is wrong"},
    {"WrongProcessor",
     [](BundleTest& t, Parts& p) {
       p.files[0].second = Images(p, 2);
       p.manifest["images"][0]["sha256"] = Sha256Hex(p.files[0].second);
       return t.Pack(p);
     },
     "atmega-v1.hex is not the ATMega image of the QX4400 (it lacks the identity"},
    {"VersionDiffers",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][1]["version"] = "2.4.d";
       return t.Pack(p);
     },
     "dsp-v1.hex records version 2.4.c, manifest.json says 2.4.d"},
    {"NoArmVersion",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][3]["version"] = "2.0.10";
       return t.Pack(p);
     },
     "the version \"2.0.10\" of arm-v2 is not an ARM version (MAJOR.MINOR.LETTER: two numbers 0 "
     "to 255 and one character"},
    {"NoAtmegaVersion",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][0]["version"] = "1.5.c";
       return t.Pack(p);
     },
     "is not an ATMega version (MAJOR.MINOR.PATCH: three numbers 0 to 255"},
    {"ArmVersionSaidToComeFromItsImage",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][3]["version_source"] = "image";
       return t.Pack(p);
     },
     "the version of arm-v2 comes from its image, which records none"},
    {"DspVersionSaidToBeGivenByHand",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][1]["version_source"] = "given";
       return t.Pack(p);
     },
     "the version of dsp-v1 is given by hand, but its image records it"},
    {"UnknownVersionSource",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][3]["version_source"] = "typed";
       return t.Pack(p);
     },
     "the version_source of arm-v2 is neither \"image\" nor \"given\""},
    {"HalfAGeneration",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"].erase(3);
       p.files.pop_back();
       return t.Pack(p);
     },
     "manifest.json lacks arm-v2: the QX4400 V2 needs both of its images"},
    {"UnknownSlot",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][0]["slot"] = "atmega-v3";
       return t.Pack(p);
     },
     "unknown slot \"atmega-v3\""},
    {"PathInFileName",
     [](BundleTest& t, Parts& p) {
       p.manifest["images"][0]["file"] = "../atmega-v1.hex";
       return t.Pack(p);
     },
     "which is not a plain file name"},
    {"Folder",
     [](BundleTest& t, Parts& p) {
       return OddArchive(t.dir / "f.qxfw", p.files,
                         [](archive* w) { AddEntry(w, "extra", AE_IFDIR); });
     },
     "\"extra/\", which is not a plain file (a folder or a link)"},
    {"Symlink",
     [](BundleTest& t, Parts& p) {
       return OddArchive(t.dir / "l.qxfw", p.files,
                         [](archive* w) { AddEntry(w, "manifest.json", AE_IFLNK, "/etc/passwd"); });
     },
     "\"manifest.json\", which is not a plain file (a folder or a link)"},
    {"NameTwice",
     [](BundleTest& t, Parts& p) {
       Entries files = p.files;
       files.push_back(p.files[0]);
       return OddArchive(t.dir / "d.qxfw", files, [](archive*) {});
     },
     "\"atmega-v1.hex\" twice"},
    {"AbsurdSize",
     [](BundleTest& t, Parts& p) {
       p.files.emplace_back("huge.hex", std::string(9u << 20, '0'));
       return t.Pack(p);
     },
     "\"huge.hex\" is larger than 8 MiB"},
    // Zero-filled entries, listed with their right SHA-256 or not, refused
    // at their first bytes, before or after the manifest.
    {"ZeroFilledListedImage",
     [](BundleTest& t, Parts& p) {
       p.files[1].second = std::string(4u << 20, '\0');
       p.manifest["images"][1]["sha256"] = Sha256Hex(p.files[1].second);
       return t.Pack(p);
     },
     "dsp-v1.hex is not a HEX text (byte 0x00 at offset 0)"},
    {"ZeroFilledBeforeTheManifest",
     [](BundleTest& t, Parts& p) {
       p.files.insert(p.files.begin(), {"zeros.hex", std::string(4u << 20, '\0')});
       p.manifestLast = true;
       return t.Pack(p);
     },
     "zeros.hex is not a HEX text (byte 0x00 at offset 0)"},
    {"BinaryLateInAnImage",
     [](BundleTest& t, Parts& p) {
       p.files[0].second += std::string("\x01", 1);
       p.manifest["images"][0]["sha256"] = Sha256Hex(p.files[0].second);
       return t.Pack(p);
     },
     "atmega-v1.hex is not a HEX text (byte 0x01 at offset "},
    // Before the manifest the names cannot be checked: what is kept is bounded.
    {"TooMuchBeforeTheManifest",
     [](BundleTest& t, Parts& p) {
       for (const char* name : {"a.hex", "b.hex", "c.hex"})
         p.files.insert(p.files.begin(), {name, std::string(6u << 20, '0')});
       p.manifestLast = true;
       return t.Pack(p);
     },
     "the archive's files are larger than 16 MiB together"},
    {"UnlistedBeforeTheManifest",
     [](BundleTest& t, Parts& p) {
       p.files.insert(p.files.begin(), {"readme.txt", "hello"});
       p.manifestLast = true;
       return t.Pack(p);
     },
     "the archive holds readme.txt, which manifest.json does not list"},
};

TEST_F(BundleTest, EachFaultIsRefusedWithALineNamingTheBundle) {
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Parts parts = Good();
    const std::string path = refusal.make(*this, parts);
    const BundleVerdict verdict = LoadBundle(path, trusted, false);
    EXPECT_FALSE(verdict.ok);
    EXPECT_EQ(verdict.firmware, nullptr);
    EXPECT_EQ(verdict.line, "firmware bundle " + path + ": " + verdict.reason);
    EXPECT_NE(verdict.reason.find(refusal.expect), std::string::npos) << verdict.reason;
  }
}

TEST_F(BundleTest, UntrustedKeyIsNamedAsMinisignPrintsIt) {
  const Keys stranger = NewKeys();
  Parts parts = Good();
  parts.key = &stranger.secret;
  const BundleVerdict verdict = LoadBundle(Pack(parts), trusted, false);
  const std::string id = KeyIdHex(stranger.key.id);
  EXPECT_EQ(verdict.reason, "signed by key " + id + ", which is not trusted here");
}

TEST_F(BundleTest, ImagesBeforeTheManifestLoad) {
  Parts parts = Good();
  parts.manifestLast = true;
  const BundleVerdict verdict = LoadBundle(Pack(parts), trusted, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_EQ(verdict.manifest.images[0].bytes, parts.files[0].second.size());
}

// A key twice in one object, at any depth and in any spelling, even signed:
// what a reviewer reads first would not be what is loaded. The same key in
// two objects is no duplicate (every image has its "slot").
TEST_F(BundleTest, ADuplicateKeyIsRefusedAtEveryDepth) {
  const struct {
    const char* name;
    std::string find, replace;
    std::string reason;  // "" for a bundle that loads
  } cases[] = {
      {"TopLevel", "\"release\": \"2027.01\"", "\"release\": \"2027.01\", \"release\": \"2027.02\"",
       "manifest.json: duplicate key release"},
      {"EscapedSpelling", "\"release\": \"2027.01\"",
       "\"release\": \"2027.01\", \"rel\\u0065ase\": \"2027.02\"",
       "manifest.json: duplicate key release"},
      {"InAnImage", "\"slot\": \"dsp-v1\"", "\"slot\": \"dsp-v1\", \"slot\": \"atmega-v2\"",
       "manifest.json: duplicate key slot"},
      {"DeepInAFieldNobodyReads", "\"notes\": \"test\"",
       "\"notes\": \"test\", \"extra\": [{\"a\": {\"k\": 1, \"k\": 2}}]",
       "manifest.json: duplicate key k"},
      {"SameKeyInSiblings", "\"notes\": \"test\"",
       "\"notes\": \"test\", \"extra\": [{\"k\": 1}, {\"k\": 2}], \"more\": {\"k\": 3}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = Good();
    parts.beforeSigning = [&](std::string& manifest) {
      const size_t at = manifest.find(c.find);
      ASSERT_NE(at, std::string::npos) << manifest;
      manifest.replace(at, c.find.size(), c.replace);
    };
    const BundleVerdict verdict = LoadBundle(Pack(parts), trusted, false);
    EXPECT_EQ(verdict.ok, c.reason.empty()) << verdict.line;
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// Text from a bundle, signed or not, comes out of every line as one line
// with no control a terminal would obey: the release in the log line and the
// refusals that quote a manifest field or an entry name.
TEST_F(BundleTest, BundleTextIsShownNeverObeyed) {
  Parts parts = Good();
  parts.manifest["release"] = "2027.01\nSuccessful.\x1b[2J\u009b";
  const BundleVerdict loaded = LoadBundle(Pack(parts), trusted, false);
  ASSERT_TRUE(loaded.ok) << loaded.line;
  EXPECT_EQ(loaded.firmware->Source().release, "2027.01\nSuccessful.\x1b[2J\u009b");
  EXPECT_EQ(FirmwareBundleLine(*loaded.firmware),
            "Firmware bundle 2027.01\\x0aSuccessful.\\x1b[2J\\x9b, signed by key " +
                KeyIdHex(signer.key.id) + ".");

  const struct {
    const char* name;
    std::function<void(Parts&)> spoil;
    std::string reason;
  } refusals[] = {
      {"Format", [](Parts& p) { p.manifest["format"] = "x\ny\x1b]0;t\x07"; },
       "unknown format \"x\\x0ay\\x1b]0;t\\x07\" (this loader reads qx4400-firmware-bundle/1)"},
      {"FileName", [](Parts& p) { p.manifest["images"][0]["file"] = "a\r\nb\u0085.hex"; },
       "manifest.json names \"a\\x0d\\x0ab\\x85.hex\" for atmega-v1, which is not a plain file "
       "name"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Parts spoiled = Good();
    refusal.spoil(spoiled);
    const std::string path = Pack(spoiled);
    const BundleVerdict verdict = LoadBundle(path, trusted, false);
    EXPECT_EQ(verdict.reason, refusal.reason);
    EXPECT_EQ(verdict.line, "firmware bundle " + path + ": " + refusal.reason);
  }

  // Entry names (ustar: any bytes, whatever the locale), signed or not.
  const struct {
    std::string name;
    bool sign;
    std::string shown;
  } names[] = {
      {"x\n\xc2\x9b\x7f.hex", true, "x\\x0a\\x9b\\x7f.hex"},
      {"\x9b"
       "2J.hex",
       true,
       "\xEF\xBF\xBD"
       "2J.hex"},
      {"\x1b[1A\r.hex", false, "\\x1b[1A\\x0d.hex"},
  };
  for (const auto& [name, sign, shown] : names) {
    SCOPED_TRACE(shown);
    const std::string manifest = parts.manifest.dump(2);
    Entries entries{{kBundleManifest, manifest}};
    if (sign) entries.emplace_back(kBundleSignature, SignMessage(signer.secret, manifest, "t"));
    entries.insert(entries.end(), parts.files.begin(), parts.files.end());
    entries.emplace_back(name, ":");
    const BundleVerdict verdict =
        LoadBundle(OddArchive(
                       dir / "names.qxfw", entries, [](archive*) {}, true),
                   trusted, false);
    EXPECT_EQ(verdict.reason, "the archive holds " + shown + ", which manifest.json does not list");
  }
}

TEST(Minisign, KeyIdReadsLittleEndianAsMinisignPrintsIt) {
  // A public key minisign 0.11 wrote, with the id it printed in the comment.
  const std::string pub =
      "untrusted comment: minisign public key BF436E3F28F56E31\n"
      "RWQxbvUoP25Dv7y/ZXgZF3Q45f5MAua9lNrS5J/6U6KKUoUwyhVO+5HX\n";
  std::string error;
  const auto key = ParsePublicKey(pub, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(KeyIdHex(key->id), "BF436E3F28F56E31");
  // minisign drops leading zeros (its comment would say 8A7918986EB8E0E).
  EXPECT_EQ(KeyIdHex({0x0E, 0x8E, 0xEB, 0x86, 0x89, 0x91, 0xA7, 0x08}), "8A7918986EB8E0E");
  // And its signature of "hello\n" (prehashed), as minisign -S wrote it.
  const std::string signature =
      "untrusted comment: signature from minisign secret key\n"
      "RUQxbvUoP25Dv+1j3V+SS9KK4OxvX5tcmEownVXHFawMttQvsnjoO1pObqOvC+"
      "1lDr4TBK7cfmeAyEAO6c40PsPpKf8P7"
      "IR6dA8=\n"
      "trusted comment: tc here\n"
      "VTfR5oeEOod/YfzZJ4BbePVgzkoErnaVgoBGTQx9i3KRXBFCabq2cvmyQtpuUXkZIKIbv+x5US2Ac4NxKhC+CQ==\n";
  const auto parsed = ParseSignature(signature, error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_TRUE(parsed->prehashed);
  EXPECT_EQ(VerifySignature(*parsed, *key, "hello\n"), "");
  EXPECT_NE(VerifySignature(*parsed, *key, "hello!\n"), "");
}

// Files cut short or emptied: a reason, and nothing read from no bytes.
TEST(Minisign, FilesWithoutTheirBase64LinesAreRefused) {
  std::string error;
  for (const char* text : {"", "untrusted comment: minisign public key 1\n", "\n\n"}) {
    EXPECT_FALSE(ParsePublicKey(text, error));
    EXPECT_EQ(error, "not a minisign public key");
  }
  EXPECT_FALSE(ParseSignature("untrusted comment: a\n\ntrusted comment: b\n\n", error));
  EXPECT_EQ(error, "the signature is not in minisign's format");
}

TEST(Minisign, EncryptedSecretKeyNeedsItsPassword) {
  // Small scrypt limits keep the test quick; the format is the same.
  const KeyPairFiles files = MakeKeyPair("correct horse", 524288, 16777216);
  EXPECT_TRUE(SecretKeyEncrypted(files.secretKey));
  std::string error;
  EXPECT_FALSE(ParseSecretKey(files.secretKey, "wrong", error));
  EXPECT_EQ(error, "wrong password for the secret key");
  const auto secret = ParseSecretKey(files.secretKey, "correct horse", error);
  ASSERT_TRUE(secret) << error;
  const auto pub = ParsePublicKey(files.publicKey, error);
  ASSERT_TRUE(pub);
  EXPECT_EQ(secret->id, pub->id);
  const auto signature = ParseSignature(SignMessage(*secret, "m", "c"), error);
  ASSERT_TRUE(signature);
  EXPECT_EQ(VerifySignature(*signature, *pub, "m"), "");
  EXPECT_FALSE(SecretKeyEncrypted(MakeKeyPair("").secretKey));
}

TEST_F(BundleTest, MadeBundleLoadsWithVersionsFromTheTrailers) {
  const std::pair<const char*, std::string> texts[] = {
      {"atmega-v1", hexpatch::TextWithVersion(IMAGE_ATMEGA_V1, 1, 5, 9)},
      {"dsp-v1", hexpatch::TextWithVersion(IMAGE_DSP_V1, 2, 5, 'a')},
      {"atmega-v2", std::string(BuiltinHexText(IMAGE_ATMEGA_V2))},
      {"arm-v2", std::string(BuiltinHexText(IMAGE_ARM_V2))},
  };
  BundleRequest request;
  request.out = (dir / "made.qxfw").string();
  request.release = "2027.02";
  request.key = signer.secret;
  for (const auto& [slot, text] : texts) {
    const std::string file = (dir / (std::string(slot) + ".in.hex")).string();
    std::ofstream(file) << text;
    request.images.emplace_back(slot, file);
  }
  MadeBundle made = MakeBundle(request);
  EXPECT_EQ(made.error, "the arm-v2 image records no version: give it with --version arm-v2=V");
  EXPECT_FALSE(std::filesystem::exists(request.out));

  request.versions = {{"arm-v2", "2.1.0"}};
  made = MakeBundle(request);
  ASSERT_EQ(made.error, "");
  const BundleVerdict verdict = LoadBundle(request.out, trusted, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_EQ(FirmwareVersionsList(*verdict.firmware),
            "QX4400:\r\n    ATMega 1.5.9;   DSP 2.5.a\r\n\r\nQX4400 V2:\r\n    ATMega 2.0.1;   "
            "ARM 2.1.0\r\n");

  request.versions = {{"arm-v2", "2.1.0"}, {"atmega-v1", "1.5.7"}};
  request.overwrite = true;
  EXPECT_NE(MakeBundle(request).error.find("records version 1.5.9, not 1.5.7"), std::string::npos);

  // JSON holds UTF-8 only: a stray byte is refused, not thrown on.
  request.versions = {{"arm-v2", "2.1.0"}};
  request.out = (dir / "stray.qxfw").string();
  request.release = "2027.02\x9b";
  EXPECT_EQ(MakeBundle(request).error, "--release is not UTF-8 text");
  request.release = "2027.02";
  request.notes = "\xc3";
  EXPECT_EQ(MakeBundle(request).error, "--notes is not UTF-8 text");
  EXPECT_FALSE(std::filesystem::exists(request.out));
}

// The bundle is written to a file of its own beside the target and renamed
// over it: a link planted at the target or at its old temporary name is
// replaced, never written through; a failure leaves no file behind.
TEST_F(BundleTest, MadeBundleNeverWritesThroughALinkAndLeavesNothingOnFailure) {
  BundleRequest request;
  request.release = "2027.03";
  for (const char* slot : {"atmega-v2", "arm-v2"}) {
    const std::string file = (dir / (std::string(slot) + ".in.hex")).string();
    std::ofstream(file) << BuiltinHexText(BundleSlotNumber(slot));
    request.images.emplace_back(slot, file);
  }
  request.versions = {{"arm-v2", "2.1.0"}};
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directories(out);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto readText = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::ofstream(dir / "victim-a") << "a";
  std::ofstream(dir / "victim-b") << "b";
  std::filesystem::create_symlink(dir / "victim-a", out / "b.qxfw");
  std::filesystem::create_symlink(dir / "victim-b", out / "b.qxfw.part");
  request.out = (out / "b.qxfw").string();
  request.overwrite = true;  // the link itself is replaced, never written through
  const mode_t mask = umask(027);
  const MadeBundle made = MakeBundle(request);
  umask(mask);
  ASSERT_EQ(made.error, "");
  EXPECT_EQ(readText(dir / "victim-a"), "a");
  EXPECT_EQ(readText(dir / "victim-b"), "b");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(request.out)));
  EXPECT_EQ(std::filesystem::status(request.out).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_TRUE(LoadBundle(request.out, trusted, true).ok);
  EXPECT_EQ(listing(), (std::vector<std::string>{"b.qxfw", "b.qxfw.part"}));

  // A folder in the target's place: the rename fails after the archive was
  // written, and the temporary file goes with the failure.
  std::filesystem::create_directories(out / "taken.qxfw");
  request.out = (out / "taken.qxfw").string();
  EXPECT_NE(MakeBundle(request).error.find(request.out + ": "), std::string::npos);
  EXPECT_EQ(listing(), (std::vector<std::string>{"b.qxfw", "b.qxfw.part", "taken.qxfw"}));
  request.out = (out / "absent" / "c.qxfw").string();
  EXPECT_EQ(MakeBundle(request).error, request.out + ": No such file or directory");
}

// Each image says where its version came from, and the one given by hand is
// named once with what a wrong one costs.
TEST_F(BundleTest, MadeBundleMarksTheVersionGivenByHand) {
  BundleRequest request;
  request.out = (dir / "made.qxfw").string();
  request.release = "2027.02";
  for (int slot : {IMAGE_ATMEGA_V2, IMAGE_ARM_V2}) {
    const std::string file = (dir / (std::to_string(slot) + ".hex")).string();
    std::ofstream(file) << BuiltinHexText(slot);
    request.images.emplace_back(BundleSlotName(slot), file);
  }
  request.versions = {{"arm-v2", "2.0.6"}};
  const MadeBundle made = MakeBundle(request);
  ASSERT_EQ(made.error, "");
  const nlohmann::json manifest = nlohmann::json::parse(made.manifest);
  ASSERT_EQ(manifest["images"].size(), 2u);
  EXPECT_EQ(manifest["images"][0]["version_source"], "image");
  EXPECT_EQ(manifest["images"][1]["version_source"], "given");
  EXPECT_EQ(made.givenNote,
            "arm-v2 2.0.6 is given by hand (the image records none): if it is wrong, every "
            "QX4400 V2 unit fails its version check after it was fully programmed");
  const BundleVerdict verdict = LoadBundle(request.out, trusted, true);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_EQ(verdict.manifest.images[1].versionSource, kVersionGiven);

  // The V1 images record both versions: nothing to note.
  BundleRequest v1 = request;
  v1.out = (dir / "v1.qxfw").string();
  v1.images.clear();
  v1.versions.clear();
  for (int slot : {IMAGE_ATMEGA_V1, IMAGE_DSP_V1}) {
    const std::string file = (dir / (std::to_string(slot) + ".hex")).string();
    std::ofstream(file) << BuiltinHexText(slot);
    v1.images.emplace_back(BundleSlotName(slot), file);
  }
  const MadeBundle recorded = MakeBundle(v1);
  ASSERT_EQ(recorded.error, "");
  EXPECT_EQ(recorded.givenNote, "");
}

// A bundle at --out is kept unless it may be replaced; a bad version names
// the format it must have.
TEST_F(BundleTest, MakeBundleRefusals) {
  const std::string atmega = (dir / "atmega.hex").string();
  const std::string arm = (dir / "arm.hex").string();
  std::ofstream(atmega) << BuiltinHexText(IMAGE_ATMEGA_V2);
  std::ofstream(arm) << BuiltinHexText(IMAGE_ARM_V2);
  const std::string existing = (dir / "existing.qxfw").string();
  std::ofstream(existing) << "the last release";
  struct Case {
    const char* name;
    std::string out;
    bool overwrite;
    const char* armVersion;
    std::string error;  // "" when it is written
  };
  const std::vector<Case> cases = {
      {"existing out", existing, false, "2.0.6",
       "--out " + existing + " exists already: pass --force to replace it"},
      {"existing out replaced", existing, true, "2.0.6", ""},
      {"two digits for the letter", (dir / "a.qxfw").string(), false, "2.0.10",
       "--version arm-v2=2.0.10 is not an ARM version (MAJOR.MINOR.LETTER: two numbers 0 to 255 "
       "and one character as the device reports it (a digit too), e.g. 2.0.6)"},
      {"four parts", (dir / "b.qxfw").string(), false, "2.0.6.1",
       "--version arm-v2=2.0.6.1 is not an ARM version (MAJOR.MINOR.LETTER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BundleRequest request;
    request.out = c.out;
    request.release = "r";
    request.overwrite = c.overwrite;
    request.images = {{"atmega-v2", atmega}, {"arm-v2", arm}};
    request.versions = {{"arm-v2", c.armVersion}};
    const MadeBundle made = MakeBundle(request);
    if (c.error.empty()) {
      EXPECT_EQ(made.error, "");
      EXPECT_TRUE(LoadBundle(c.out, trusted, true).ok);
    } else {
      EXPECT_EQ(made.error.substr(0, c.error.size()), c.error);
      EXPECT_FALSE(std::filesystem::exists(c.out + ".part"));
      // Refused, a file at --out stays as it was, and none is made.
      if (c.out == existing) {
        std::ifstream kept(existing);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the last release");
      } else {
        EXPECT_FALSE(std::filesystem::exists(c.out));
      }
    }
  }
}

TEST_F(BundleTest, TrustedKeysComeFromFoldersAndFiles) {
  std::filesystem::create_directories(dir / "keys");
  const KeyPairFiles files = MakeKeyPair("");
  std::ofstream(dir / "keys" / "a.pub") << files.publicKey;
  std::ofstream(dir / "keys" / "notes.txt") << "not a key";
  std::ofstream(dir / "keys" / "bad.pub") << "garbage";
  std::ofstream(dir / "extra.pub") << MakeKeyPair("").publicKey;
  const TrustedKeys keys =
      LoadTrustedKeys({(dir / "keys").string(), (dir / "absent").string()},
                      {(dir / "extra.pub").string(), (dir / "nope.pub").string()});
  EXPECT_EQ(keys.keys.size(), 2u);
  ASSERT_EQ(keys.problems.size(), 2u);
  EXPECT_NE(keys.problems[0].find("bad.pub: not a minisign public key"), std::string::npos);
  EXPECT_NE(keys.problems[1].find("nope.pub: No such file or directory"), std::string::npos);
}

// The one call every program makes: the keys of the user's folder and of
// the named files, read afresh, then the bundle.
TEST_F(BundleTest, TrustedBundleTakesTheKeysOfTheUsersFolderAndOfNamedFiles) {
  const KeyPairFiles maker = MakeKeyPair("");
  std::string error;
  const SecretKey secret = *ParseSecretKey(maker.secretKey, "", error);
  Parts parts = Good();
  parts.key = &secret;
  const std::string path = Pack(parts);
  const std::filesystem::path folder = dir / "config" / "qx4400-loader" / "trusted-keys";
  std::filesystem::create_directories(folder);
  const std::string named = (dir / "maker.pub").string();
  std::ofstream(named) << maker.publicKey;
  const std::string missing = (dir / "nope.pub").string();
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string before = saved != nullptr ? saved : "";
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  BundleVerdict verdict = LoadTrustedBundle({path, {missing}, false});
  EXPECT_FALSE(verdict.ok);
  ASSERT_EQ(verdict.keyProblems.size(), 1u);
  EXPECT_NE(verdict.keyProblems[0].find("nope.pub"), std::string::npos);
  verdict = LoadTrustedBundle({path, {}, true});
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_TRUE(verdict.firmware->StandIn());
  verdict = LoadTrustedBundle({path, {named}, false});
  ASSERT_TRUE(verdict.ok) << verdict.line;
  EXPECT_FALSE(verdict.firmware->StandIn());
  EXPECT_TRUE(verdict.keyProblems.empty());
  std::ofstream(folder / "maker.pub") << maker.publicKey;
  verdict = LoadTrustedBundle({path, {}, false});
  EXPECT_TRUE(verdict.ok) << verdict.line;

  if (saved != nullptr)
    setenv("XDG_CONFIG_HOME", before.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
