// Text from a firmware bundle (the release, other manifest fields, archive
// entry names), signed or not, through every front end that shows it:
// bundle create and inspect, --version --firmware, program and station, and
// both windows' start-up refusals. It comes out on one line, escaped, with
// nothing a terminal would obey; a release with a line break forges no line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "MakerKeys.h"
#include "bundle/Bundle.h"
#include "firmware/Firmware.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

constexpr int kStageMs = 30'000;

struct HostileText {
  const char* name;
  std::string raw;
  std::string shown;  // as a terminal gets it
};
void PrintTo(const HostileText& c, std::ostream* os) { *os << c.name; }

// Texts a manifest (JSON, so UTF-8) can hold.
const HostileText kTexts[] = {
    {"Escapes", "r\x1b]0;owned\x07\x1b[2A", "r\\x1b]0;owned\\x07\\x1b[2A"},
    {"C1AsUtf8",
     "r\xc2\x9b"
     "2J",
     "r\\x9b2J"},
    {"Delete", "r\x7f", "r\\x7f"},
    {"LineBreak", "2027.01\nForged line.", "2027.01\\x0aForged line."},
    {"CarriageReturn", "2027.01\rForged line.", "2027.01\\x0dForged line."},
};
// An entry name holds any bytes, a raw C1 byte too.
const HostileText kNames[] = {
    {"Escapes", "\x1b]0;owned\x07.hex", "\\x1b]0;owned\\x07.hex"},
    {"C1AsUtf8",
     "\xc2\x9b"
     "2J.hex",
     "\\x9b2J.hex"},
    {"C1RawByte",
     "\x9b"
     "2J.hex",
     "\xef\xbf\xbd"
     "2J.hex"},
    {"Delete", "a\x7f.hex", "a\\x7f.hex"},
    {"LineBreak", "a\nForged line.hex", "a\\x0aForged line.hex"},
};

// What nothing on a terminal may see: a control it obeys, or a line that a
// bundle's text started.
std::string Obeyed(const std::string& text) {
  if (std::string byte = ObeyedByte(text); !byte.empty()) return byte;
  for (const std::string& line : TextLines(text))
    if (line.rfind("Forged", 0) == 0) return "a forged line in: " + text;
  return "";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class HostileBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    const MakerKeys keys = NewMakerKeys(scratch);
    secretKey = keys.secretKey;
    publicKey = keys.publicKey;
    signer = keys.secret;
    for (const auto& [slot, number] :
         {std::pair{"atmega-v1", IMAGE_ATMEGA_V1}, std::pair{"dsp-v1", IMAGE_DSP_V1}}) {
      const std::string file = scratch.Path() + "/" + slot + ".hex";
      WriteFile(file, std::string(BuiltinHexText(number)));
      images.emplace_back(std::string(slot) + ".hex", std::string(BuiltinHexText(number)));
      imageArgs.insert(imageArgs.end(), {"--image", std::string(slot) + "=" + file});
    }
  }

  // The manifest of the first generation's images, with one field set.
  std::string Manifest(const std::string& field, const std::string& value) const {
    json manifest = {{"format", kBundleFormat}, {"product", "QX4400"}, {"release", "r"}};
    manifest["images"] = json::array();
    for (const auto& [file, text] : images)
      manifest["images"].push_back({{"slot", file.substr(0, file.size() - 4)},
                                    {"file", file},
                                    {"version", file[0] == 'a' ? "1.5.7" : "2.4.c"},
                                    {"sha256", Sha256Hex(text)}});
    manifest[field] = value;
    return manifest.dump();
  }

  std::string Write(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string path = scratch.NewPath("hostile") + ".qxfw";
    EXPECT_EQ(WriteTar(path, entries), "");
    return path;
  }

  // That manifest, signed or not, with the images and an extra entry.
  std::string Pack(const std::string& field, const std::string& value, bool sign,
                   const std::string& extra = "") {
    const std::string body = Manifest(field, value);
    std::vector<std::pair<std::string, std::string>> entries{{kBundleManifest, body}};
    if (sign) entries.emplace_back(kBundleSignature, SignMessage(signer, body, "t"));
    entries.insert(entries.end(), images.begin(), images.end());
    if (!extra.empty()) entries.emplace_back(extra, ":");
    return Write(entries);
  }

  // Each front end's answer to a refused bundle: exit 2, one line naming it.
  void ExpectRefusedEverywhere(const std::string& bundle, const std::string& says) {
    const std::string record = scratch.Path() + "/units.jsonl";
    const std::pair<const char*, std::vector<std::string>> cli[] = {
        {"inspect", {"bundle", "inspect", bundle, "--trusted-key", publicKey}},
        {"version", {"--version", "--firmware", bundle, "--trusted-key", publicKey}},
        {"program",
         {"program", "--port", "COM1", "--firmware", bundle, "--trusted-key", publicKey}},
        {"station",
         {"station", "--port", "COM1", "--count", "1", "--record", record, "--firmware", bundle,
          "--trusted-key", publicKey}},
    };
    for (const auto& [name, args] : cli) {
      SCOPED_TRACE(name);
      const ChildResult run = RunCli(scratch, args);
      EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
      EXPECT_EQ(Obeyed(run.out), "");
      EXPECT_EQ(Obeyed(run.err), "");
      EXPECT_THAT(run.err, HasSubstr("firmware bundle " + bundle + ": " + says + "\n"));
    }
    for (const auto& [name, program] : {std::pair{"qx4400-loader", QX_LOADER_PATH},
                                        std::pair{"qx4400-station", QX_STATION_PATH}}) {
      SCOPED_TRACE(name);
      CChild window;
      ASSERT_EQ(window.Start(program, {"--firmware", bundle, "--trusted-key", publicKey},
                             scratch.NewPath(name)),
                0);
      const ChildResult run = window.Wait(kCliTimeoutMs);
      EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
      EXPECT_EQ(Obeyed(run.out), "");
      EXPECT_EQ(Obeyed(run.err), "");
      EXPECT_EQ(run.err, std::string(name) + ": firmware bundle " + bundle + ": " + says + "\n");
    }
  }

  CScratch scratch;
  std::string secretKey, publicKey;
  SecretKey signer;
  std::vector<std::pair<std::string, std::string>> images;
  std::vector<std::string> imageArgs;
};

class HostileRelease : public HostileBundle, public ::testing::WithParamInterface<HostileText> {};

// A signed release: made, inspected and named by --version as one line.
TEST_P(HostileRelease, IsShownOnOneLineByEveryFrontEnd) {
  const HostileText& text = GetParam();
  const std::string bundle = scratch.Path() + "/signed.qxfw";
  std::vector<std::string> create{"bundle",    "create", "--out",  bundle,
                                  "--release", text.raw, "--sign", secretKey};
  create.insert(create.end(), imageArgs.begin(), imageArgs.end());
  const ChildResult made = RunCli(scratch, create);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(Obeyed(made.out), "");
  EXPECT_THAT(made.out, HasSubstr(": release " + text.shown + ", signed by key "));

  const ChildResult inspected =
      RunCli(scratch, {"bundle", "inspect", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
  EXPECT_EQ(Obeyed(inspected.out), "");
  EXPECT_THAT(inspected.out, HasSubstr("\nrelease:  " + text.shown + "\n"));

  // JSON keeps the value exact, escaped as JSON.
  const ChildResult asJson =
      RunCli(scratch, {"bundle", "inspect", bundle, "--trusted-key", publicKey, "--json"});
  EXPECT_EQ(asJson.exitCode, 0) << asJson.err;
  EXPECT_EQ(Obeyed(asJson.out), "");
  const json report = json::parse(asJson.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << asJson.out;
  EXPECT_EQ(report["release"], text.raw);

  const ChildResult version =
      RunCli(scratch, {"--version", "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(Obeyed(version.out), "");
  EXPECT_THAT(version.out, HasSubstr("\nfirmware bundle " + text.shown + ": key "));

  CChild loader;
  ASSERT_EQ(
      loader.Start(QX_LOADER_PATH, {"--version", "--firmware", bundle, "--trusted-key", publicKey},
                   scratch.NewPath("loader")),
      0);
  const ChildResult loaderVersion = loader.Wait(kCliTimeoutMs);
  EXPECT_EQ(loaderVersion.exitCode, 0) << loaderVersion.err;
  EXPECT_EQ(Obeyed(loaderVersion.out), "");
  EXPECT_THAT(loaderVersion.out, HasSubstr("\nFirmware bundle " + text.shown + ", signed by key "));
}

// A manifest field that a refusal quotes, signed or not.
TEST_P(HostileRelease, AQuotedManifestFieldIsShownOnOneLine) {
  const HostileText& text = GetParam();
  ExpectRefusedEverywhere(
      Pack("format", text.raw, false),
      "unknown format \"" + text.shown + "\" (this loader reads " + kBundleFormat + ")");
  ExpectRefusedEverywhere(
      Pack("product", text.raw, true),
      "unknown product \"" + text.shown + "\" (this loader programs the QX4400)");
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileRelease, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

class HostileEntryName : public HostileBundle, public ::testing::WithParamInterface<HostileText> {};

TEST_P(HostileEntryName, IsShownOnOneLineInEveryRefusal) {
  const HostileText& name = GetParam();
  for (bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    ExpectRefusedEverywhere(
        Pack("release", "r", sign, name.raw),
        "the archive holds " + name.shown + ", which manifest.json does not list");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, HostileEntryName, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.name); });

// The comments of the trusted key and of the signature (the trusted one is
// signed) are never shown: the bundle loads and nothing of them comes out raw.
TEST_F(HostileBundle, KeyAndSignatureCommentsComeOutNowhereRaw) {
  const std::string hostile = "\x1b]0;owned\x07\xc2\x9b\x7f";
  std::string pub = ReadText(publicKey);
  pub.replace(0, pub.find('\n'), "untrusted comment: minisign public key " + hostile);
  const std::string key = scratch.Path() + "/commented.pub";
  WriteFile(key, pub);
  const std::string text = Manifest("release", "r");
  std::string signature = SignMessage(signer, text, "timestamp:1\tfile:manifest.json" + hostile);
  signature.replace(0, signature.find('\n'), "untrusted comment: " + hostile);
  std::vector<std::pair<std::string, std::string>> entries{{kBundleManifest, text},
                                                           {kBundleSignature, signature}};
  entries.insert(entries.end(), images.begin(), images.end());
  const std::string bundle = Write(entries);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"bundle", "inspect", bundle, "--trusted-key", key},
        std::vector<std::string>{"bundle", "inspect", bundle, "--trusted-key", key, "--json"},
        std::vector<std::string>{"--version", "--firmware", bundle, "--trusted-key", key}}) {
    SCOPED_TRACE(args[1]);
    const ChildResult run = RunCli(scratch, args);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Obeyed(run.out), "");
    EXPECT_EQ(Obeyed(run.err), "");
  }
}

// The log of a run from a signed bundle whose release holds a line break
// and escapes: one line, and the run's own lines after it.
TEST_F(HostileBundle, TheRunsLogShowsTheReleaseOnOneLine) {
  const std::string bundle = scratch.Path() + "/signed.qxfw";
  std::vector<std::string> create{"bundle", "create",    "--out",
                                  bundle,   "--release", "2027.01\nForged line.\x1b[2J",
                                  "--sign", secretKey};
  create.insert(create.end(), imageArgs.begin(), imageArgs.end());
  ASSERT_EQ(RunCli(scratch, create).exitCode, 0);
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "1"}), 0) << sim.Err();
  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega",
                                           "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Obeyed(run.out), "");
  EXPECT_EQ(Obeyed(run.err), "");
  EXPECT_THAT(run.out,
              HasSubstr("\nFirmware bundle 2027.01\\x0aForged line.\\x1b[2J, signed by key "));
  EXPECT_THAT(run.out, HasSubstr("\nATMega has programmed. Successful.\n"));
  ASSERT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err();
  sim.Stop();
}

}  // namespace
