// Firmware bundles end to end: a signed bundle of images that differ from
// the built-in ones programs both generations through qx4400-cli, the dumps
// are the bundle's images and the record names the bundle; every refused
// bundle leaves the device untouched; and bundles pass between the loader
// and the real minisign program both ways.
#include "bundle/Bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "HexPatch.h"
#include "MakerKeys.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

constexpr int kStageMs = 30'000;

std::string Program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

ChildResult RunProgram(CScratch& scratch, const std::string& program,
                       const std::vector<std::string>& args) {
  CChild child;
  if (child.Start(program, args, scratch.NewPath("child")) != 0) return {};
  return child.Wait(kCliTimeoutMs);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The images of the bundle: other versions in the trailers, other ARM code.
struct Image {
  const char* slot;
  int number;
  std::string text;
};

std::vector<Image> NewImages() {
  return {{"atmega-v1", IMAGE_ATMEGA_V1, hexpatch::TextWithVersion(IMAGE_ATMEGA_V1, 1, 5, 8)},
          {"dsp-v1", IMAGE_DSP_V1, hexpatch::TextWithVersion(IMAGE_DSP_V1, 2, 4, 'd')},
          {"atmega-v2", IMAGE_ATMEGA_V2, hexpatch::TextWithVersion(IMAGE_ATMEGA_V2, 2, 0, 2)},
          {"arm-v2", IMAGE_ARM_V2, hexpatch::TextWithVersion(IMAGE_ARM_V2, 0x11, 0x22, 0x33)}};
}

class BundleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    const MakerKeys keys = NewMakerKeys(scratch);
    secretKey = keys.secretKey;
    publicKey = keys.publicKey;
    for (const Image& image : NewImages()) {
      const std::string file = scratch.Path() + "/" + image.slot + ".in.hex";
      WriteFile(file, image.text);
      imageArgs.push_back("--image");
      imageArgs.push_back(std::string(image.slot) + "=" + file);
    }
  }

  std::string Create(const std::string& name, std::vector<std::string> extra = {}) {
    const std::string out = scratch.Path() + "/" + name;
    std::vector<std::string> args{"bundle",    "create",  "--out",     out,
                                  "--release", "2027.01", "--version", "arm-v2=2.0.6"};
    args.insert(args.end(), imageArgs.begin(), imageArgs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    const ChildResult made = RunCli(scratch, args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return out;
  }

  CScratch scratch;
  std::string secretKey, publicKey;
  std::vector<std::string> imageArgs;
};

TEST_F(BundleE2e, SignedBundleProgramsBothGenerationsAndTheRecordNamesIt) {
  const std::string bundle = Create("release.qxfw", {"--sign", secretKey});
  const BundleVerdict verdict = LoadBundle(bundle, LoadTrustedKeys({}, {publicKey}).keys, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  const FirmwareSet& images = *verdict.firmware;
  const std::string record = scratch.Path() + "/units.jsonl";

  for (int generation : {1, 2}) {
    SCOPED_TRACE(generation);
    CSim sim(scratch, "COM" + std::to_string(generation));
    // The ARM records no version: the device reports the one it was given.
    ASSERT_EQ(sim.Start({"--generation", std::to_string(generation), "--finish-ms", "100",
                         "--versions", generation == 2 ? "2.0.2,2.0.6" : "1.5.8,2.4.d"}),
              0)
        << sim.Err();
    const ChildResult run = RunCli(scratch, {"program", "--port", sim.Port(), "--firmware", bundle,
                                             "--trusted-key", publicKey, "--record", record});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(generation == 1 ? "ATMega 1.5.8;   DSP 2.4.d"
                                                   : "ATMega 2.0.2;   ARM 2.0.6"));
    EXPECT_THAT(run.out,
                HasSubstr("Firmware bundle 2027.01, signed by key " + images.Source().keyId + "."));
    EXPECT_THAT(run.out,
                HasSubstr(generation == 1 ? "DSP/ARM version 2.4.d;" : "DSP/ARM version 2.0.6;"));
    ASSERT_TRUE(sim.WaitForStages(2, kStageMs)) << sim.Err();
    for (const DecodedImage& image : images.Images()) {
      if (image.info->generation != generation) continue;
      const std::vector<uint8_t> dump = ReadBytes(sim.DumpDir() + "/" + DumpFileName(image.slot));
      ASSERT_GE(dump.size(), static_cast<size_t>(image.length));
      EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.begin() + image.length, dump.begin()))
          << "slot " << image.slot;
      EXPECT_FALSE(std::equal(image.bytes.begin(), image.bytes.begin() + image.length,
                              BuiltinImage(image.slot).begin()))
          << "slot " << image.slot << " is the built-in image";
    }
    sim.Stop();
  }

  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 2u);
  for (const json& line : lines) {
    EXPECT_EQ(line["result"], "pass");
    EXPECT_EQ(line["firmware"], "bundle");
    EXPECT_EQ(line["bundle"], (json{{"release", "2027.01"},
                                    {"manifest_sha256", verdict.manifestSha256},
                                    {"key_id", images.Source().keyId}}));
  }
  EXPECT_EQ(lines[0]["expected"], (json{{"atmega", "1.5.8"}, {"dsp_arm", "2.4.d"}}));
  EXPECT_EQ(lines[1]["expected"], (json{{"atmega", "2.0.2"}, {"dsp_arm", "2.0.6"}}));
}

TEST_F(BundleE2e, StationProgramsFromTheBundle) {
  const std::string bundle = Create("release.qxfw", {"--sign", secretKey});
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "2", "--finish-ms", "100", "--versions", "2.0.2,2.0.6"}), 0)
      << sim.Err();
  const std::string record = scratch.Path() + "/station.jsonl";
  const ChildResult run =
      RunCli(scratch, {"station", "--port", "COM1", "--record", record, "--count", "1",
                       "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(sim.WaitForStages(2, kStageMs)) << sim.Err();
  const BundleVerdict verdict = LoadBundle(bundle, LoadTrustedKeys({}, {publicKey}).keys, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  const DecodedImage& arm = *verdict.firmware->Find(IMAGE_ARM_V2);
  const std::vector<uint8_t> dump = ReadBytes(sim.DumpDir() + "/arm.bin");
  ASSERT_GE(dump.size(), static_cast<size_t>(arm.length));
  EXPECT_TRUE(std::equal(arm.bytes.begin(), arm.bytes.begin() + arm.length, dump.begin()));
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["result"], "pass");
  EXPECT_EQ(lines[0]["firmware"], "bundle");
  EXPECT_EQ(lines[0]["bundle"]["release"], "2027.01");
  EXPECT_EQ(lines[0]["after"]["dsp_arm"], "2.0.6");
}

// What `bundle create` refuses, with the way out in the same line; nothing
// is written then, and a bundle already at --out stays as it was.
TEST_F(BundleE2e, CreateRefusesToOverwriteToLeaveUnsignedAndABadVersion) {
  const std::string existing = scratch.Path() + "/existing.qxfw";
  WriteFile(existing, "the last release");
  const std::string fresh = scratch.Path() + "/fresh.qxfw";
  struct Case {
    const char* name;
    std::string out;
    const char* armVersion;
    std::vector<std::string> options;
    int exitCode;
    const char* says;  // on standard error
  };
  const std::vector<Case> cases = {
      {"existing out",
       existing,
       "2.0.6",
       {"--sign", secretKey},
       2,
       "exists already: pass --force to replace it"},
      {"no signature",
       fresh,
       "2.0.6",
       {},
       2,
       "error: no --sign KEY: a line refuses an unsigned bundle; pass --unsigned to write one "
       "for development"},
      {"sign and unsigned", fresh, "2.0.6", {"--sign", secretKey, "--unsigned"}, 2, "excludes"},
      {"bad version",
       fresh,
       "2.0.10",
       {"--sign", secretKey},
       2,
       "error: --version arm-v2=2.0.10 is not an ARM version (MAJOR.MINOR.LETTER: two numbers 0 "
       "to 255 and one character as the device reports it (a digit too), e.g. 2.0.6)"},
      {"unsigned on purpose", fresh, "2.0.6", {"--unsigned"}, 0, ""},
      {"replaced", existing, "2.0.6", {"--sign", secretKey, "--force"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadText(c.out);
    std::vector<std::string> args{
        "bundle",    "create",  "--out",     c.out,
        "--release", "2027.01", "--version", "arm-v2=" + std::string(c.armVersion)};
    args.insert(args.end(), imageArgs.begin(), imageArgs.end());
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ChildResult made = RunCli(scratch, args);
    EXPECT_EQ(made.exitCode, c.exitCode) << made.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(LoadBundle(c.out, {}, true).ok);
      continue;
    }
    EXPECT_THAT(made.err, HasSubstr(c.says));
    EXPECT_EQ(made.out, "");
    EXPECT_TRUE(ReadText(c.out) == before) << c.out << " was changed";
  }
}

// The ARM's version is typed by hand: the manifest and `bundle inspect` say
// so, `bundle create` says once what a wrong one costs, and the simulator
// given the bundle reports it, so a run with the bundle passes its check.
TEST_F(BundleE2e, AHandGivenVersionIsMarkedAndTheSimulatorReportsTheBundlesVersions) {
  const std::string bundle = scratch.Path() + "/release.qxfw";
  std::vector<std::string> args{"bundle",  "create",    "--out",        bundle,   "--release",
                                "2027.01", "--version", "arm-v2=2.0.7", "--sign", secretKey};
  args.insert(args.end(), imageArgs.begin(), imageArgs.end());
  const ChildResult made = RunCli(scratch, args);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.err,
            "note: arm-v2 2.0.7 is given by hand (the image records none): if it is wrong, every "
            "QX4400 V2 unit fails its version check after it was fully programmed\n");

  const ChildResult inspect =
      RunCli(scratch, {"bundle", "inspect", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(inspect.exitCode, 0) << inspect.err;
  EXPECT_THAT(inspect.out, HasSubstr("\nversion:  arm-v2 2.0.7, given by hand: the image records "
                                     "none\n"));
  EXPECT_EQ(CountOf(inspect.out, "given by hand"), 1u) << inspect.out;
  const ChildResult asJson =
      RunCli(scratch, {"bundle", "inspect", bundle, "--trusted-key", publicKey, "--json"});
  const json inspected = json::parse(asJson.out, nullptr, false);
  ASSERT_TRUE(inspected.is_object()) << asJson.out;
  std::map<std::string, std::string> sources;
  for (const json& image : inspected["images"]) sources[image["slot"]] = image["version_source"];
  EXPECT_EQ(sources, (std::map<std::string, std::string>{{"atmega-v1", "image"},
                                                         {"dsp-v1", "image"},
                                                         {"atmega-v2", "image"},
                                                         {"arm-v2", "given"}}));

  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "2", "--finish-ms", "100", "--firmware", bundle}), 0)
      << sim.Err();
  const ChildResult status = RunCli(scratch, {"status", "--port", "COM1"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("DSP/ARM version 2.0.7;"));
  const std::string record = scratch.Path() + "/units.jsonl";
  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--firmware", bundle,
                                           "--trusted-key", publicKey, "--record", record});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_TRUE(sim.WaitForStages(2, kStageMs)) << sim.Err();
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["result"], "pass");
  EXPECT_EQ(lines[0]["after"]["dsp_arm"], "2.0.7");
  sim.Stop();

  // A bundle that lacks the simulator's generation is refused at its start.
  CChild refused;
  ASSERT_EQ(refused.Start(kSimPath, {"--generation", "1", "--firmware", scratch.Path() + "/none"},
                          scratch.NewPath("sim")),
            0);
  const ChildResult none = refused.Wait(kSimStopMs);
  EXPECT_EQ(none.exitCode, 2) << none.err;
  EXPECT_THAT(none.err, HasSubstr("firmware bundle " + scratch.Path() + "/none: cannot read it"));
}

TEST_F(BundleE2e, StatusShowsTheBundlesVersionsAndALackingGenerationIsRefused) {
  // The V2 images only.
  const std::string bundle = scratch.Path() + "/v2.qxfw";
  const ChildResult made =
      RunCli(scratch, {"bundle", "create", "--out", bundle, "--release", "2027.01-v2", "--image",
                       imageArgs[5], "--image", imageArgs[7], "--version", "arm-v2=2.0.6", "--sign",
                       secretKey});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "1", "--finish-ms", "100"}), 0) << sim.Err();
  const ChildResult status = RunCli(
      scratch, {"status", "--port", "COM1", "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("QX4400 V2:\n    ATMega 2.0.2;   ARM 2.0.6\n"));
  EXPECT_THAT(status.out, Not(HasSubstr("DSP 2.4.c")));
  // --version names it too.
  const ChildResult version =
      RunCli(scratch, {"--version", "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("\nfirmware bundle 2027.01-v2: key "));
  EXPECT_THAT(version.out, HasSubstr("QX4400 V2:\n    ATMega 2.0.2;   ARM 2.0.6\n"));

  const ChildResult run = RunCli(
      scratch, {"program", "--port", "COM1", "--firmware", bundle, "--trusted-key", publicKey});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out + run.err,
              HasSubstr("the firmware bundle 2027.01-v2 carries no QX4400 firmware"));
  const CSim::Result stopped = sim.Stop();
  EXPECT_EQ(Count(stopped.summary, "frames", "ack"), 0);
  EXPECT_EQ(Count(stopped.summary, "frames", "pageData"), 0);
  EXPECT_FALSE(sim.HasDump("atmega.bin"));
}

// A bundle spoiled in one way, and the reason its refusal gives.
struct Spoil {
  const char* name;
  std::function<void(json& manifest, std::vector<std::pair<std::string, std::string>>& files,
                     bool& sign, bool& stranger)>
      change;
  const char* reason;
};

TEST_F(BundleE2e, RefusedBundlesSendNothing) {
  const std::vector<Spoil> spoils = {
      {"no signature", [](json&, auto&, bool& sign, bool&) { sign = false; },
       "no manifest.json.minisig"},
      {"unknown format", [](json& m, auto&, bool&, bool&) { m["format"] = "other/1"; },
       "unknown format"},
      {"unknown product", [](json& m, auto&, bool&, bool&) { m["product"] = "QX9"; },
       "unknown product"},
      {"untrusted key", [](json&, auto&, bool&, bool& stranger) { stranger = true; },
       "which is not trusted here"},
      {"missing file", [](json&, auto& files, bool&, bool&) { files.pop_back(); },
       "which the archive lacks"},
      {"unlisted file", [](json&, auto& files, bool&, bool&) { files.emplace_back("x.hex", ":"); },
       "which manifest.json does not list"},
      {"hash", [](json&, auto& files, bool&, bool&) { files[0].second += "\n"; },
       "SHA-256 differs"},
      {"HEX rejected",
       [](json& m, auto& files, bool&, bool&) {
         files[0].second = "no records here\n";
         m["images"][0]["sha256"] = Sha256Hex(files[0].second);
       },
       "atmega-v1.hex: no HEX records"},
      {"wrong processor",
       [](json& m, auto& files, bool&, bool&) {
         files[0].second = NewImages()[2].text;  // the V2 ATmega's
         m["images"][0]["sha256"] = Sha256Hex(files[0].second);
       },
       "is not the ATMega image of the QX4400"},
      {"version", [](json& m, auto&, bool&, bool&) { m["images"][0]["version"] = "1.5.9"; },
       "records version 1.5.8, manifest.json says 1.5.9"},
  };
  const KeyPairFiles strangerFiles = MakeKeyPair("");
  std::string error;
  const SecretKey maker = *ParseSecretKey(ReadText(secretKey), "", error);
  const SecretKey stranger = *ParseSecretKey(strangerFiles.secretKey, "", error);

  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--generation", "1"}), 0) << sim.Err();
  // Not an archive at all, then each spoiled bundle.
  const std::string text = scratch.Path() + "/text.qxfw";
  WriteFile(text, "not a bundle\n");
  std::vector<std::pair<std::string, std::string>> refusals{{text, "not a readable archive"}};
  for (const Spoil& spoil : spoils) {
    json manifest = {{"format", kBundleFormat},
                     {"product", "QX4400"},
                     {"release", "r"},
                     {"images", json::array()}};
    // The first generation's images.
    const std::vector<Image> images = NewImages();
    std::vector<std::pair<std::string, std::string>> files{{"atmega-v1.hex", images[0].text},
                                                           {"dsp-v1.hex", images[1].text}};
    manifest["images"] = {{{"slot", "atmega-v1"},
                           {"file", "atmega-v1.hex"},
                           {"version", "1.5.8"},
                           {"sha256", Sha256Hex(files[0].second)}},
                          {{"slot", "dsp-v1"},
                           {"file", "dsp-v1.hex"},
                           {"version", "2.4.d"},
                           {"sha256", Sha256Hex(files[1].second)}}};
    bool sign = true, byStranger = false;
    spoil.change(manifest, files, sign, byStranger);
    const std::string body = manifest.dump();
    std::vector<std::pair<std::string, std::string>> entries{{kBundleManifest, body}};
    if (sign)
      entries.emplace_back(kBundleSignature, SignMessage(byStranger ? stranger : maker, body, "t"));
    entries.insert(entries.end(), files.begin(), files.end());
    const std::string path = scratch.NewPath("spoiled") + ".qxfw";
    ASSERT_EQ(WriteTar(path, entries), "");
    refusals.emplace_back(path, spoil.reason);
  }
  for (const auto& [path, reason] : refusals) {
    SCOPED_TRACE(reason);
    const ChildResult run = RunCli(
        scratch, {"program", "--port", "COM1", "--firmware", path, "--trusted-key", publicKey});
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("firmware bundle " + path + ": "));
    EXPECT_THAT(run.err, HasSubstr(reason));
  }
  const CSim::Result stopped = sim.Stop();
  for (const char* frame : {"search", "programMode", "ack", "pageData", "statusRequest"})
    EXPECT_EQ(Count(stopped.summary, "frames", frame), 0) << frame;
  EXPECT_EQ(Count(stopped.summary, "ignored", "strayBytes"), 0);
}

TEST_F(BundleE2e, MinisignVerifiesOurBundlesAndSignsBundlesWeLoad) {
  const std::string minisign = Program("minisign");
  const std::string bundle = Create("ours.qxfw", {"--sign", secretKey});
  const std::string unpacked = scratch.Path() + "/unpacked";
  std::filesystem::create_directories(unpacked);
  ASSERT_EQ(RunProgram(scratch, Program("tar"), {"-xzf", bundle, "-C", unpacked}).exitCode, 0);
  const ChildResult verified =
      RunProgram(scratch, minisign, {"-V", "-p", publicKey, "-m", unpacked + "/manifest.json"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("Signature and comment signature verified"));

  // A key of minisign's own, the manifest signed by minisign (prehashed and
  // legacy), packed with the images: inspect says it loads.
  const std::string key = scratch.Path() + "/minisign.key";
  const std::string pub = scratch.Path() + "/minisign.pub";
  const ChildResult generated = RunProgram(scratch, minisign, {"-G", "-W", "-p", pub, "-s", key});
  ASSERT_EQ(generated.exitCode, 0) << generated.err;
  // The key id as minisign wrote it in the comment of its public key file.
  const std::string pubText = ReadText(pub);
  ASSERT_EQ(pubText.rfind("untrusted comment: minisign public key ", 0), 0u) << pubText;
  const std::string keyId = pubText.substr(39, pubText.find('\n') - 39);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> sign{
        "-S", "-s", key, "-m", unpacked + "/manifest.json", "-t", "release 2027.01"};
    if (legacy) sign.push_back("-l");
    const ChildResult signedRun = RunProgram(scratch, minisign, sign);
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* name : {"manifest.json", "manifest.json.minisig", "atmega-v1.hex",
                             "dsp-v1.hex", "atmega-v2.hex", "arm-v2.hex"})
      entries.emplace_back(name, ReadText(unpacked + "/" + name));
    const std::string repacked = scratch.NewPath("minisigned") + ".qxfw";
    ASSERT_EQ(WriteTar(repacked, entries), "");
    const ChildResult inspected =
        RunCli(scratch, {"bundle", "inspect", repacked, "--trusted-key", pub, "--json"});
    EXPECT_EQ(inspected.exitCode, 0) << inspected.out << inspected.err;
    const json report = json::parse(inspected.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << inspected.out;
    EXPECT_EQ(report["loads"], true);
    EXPECT_EQ(report["key_id"], keyId);
    // Without the key it is refused, naming the key.
    const ChildResult untrusted = RunCli(scratch, {"bundle", "inspect", repacked});
    EXPECT_EQ(untrusted.exitCode, 2);
    EXPECT_THAT(untrusted.out, HasSubstr("signed by key " + keyId + ", which is not trusted here"));
  }
}

}  // namespace

// The stand-in generator takes --help as help and never makes a folder
// named after an option; it writes one file per slot.
TEST(FirmwareGen, HelpIsHelpAndAnUnknownOptionIsRefused) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const std::string images = scratch.Path() + "/images";
  ASSERT_TRUE(std::filesystem::create_directory(images));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;  // on standard output
    const char* err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "137.hex  arm-v2     ARM of the QX4400 V2", ""},
      {{"-h"}, 0, "Usage: qx4400-firmware-gen [--next] OUTPUT_FOLDER", ""},
      {{"--hlep"}, 2, "", "qx4400-firmware-gen: unknown option --hlep"},
      {{}, 2, "", "qx4400-firmware-gen: no OUTPUT_FOLDER"},
      {{images, "--help"}, 0, "Usage:", ""},
      {{"--next", images}, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE("qx4400-firmware-gen" + line);
    const ChildResult run = RunProgram(scratch, QX_FIRMWARE_GEN_PATH, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
    for (const char* option : {"--help", "-h", "--hlep"})
      EXPECT_FALSE(std::filesystem::exists(option)) << option;
  }
  // The later release, as bundle create reads it.
  for (int slot : {IMAGE_DSP_V1, IMAGE_ATMEGA_V1, IMAGE_ARM_V2, IMAGE_ATMEGA_V2}) {
    const std::string text = ReadText(images + "/" + std::to_string(slot) + ".hex");
    std::vector<uint8_t> image(FIRMWARE_IMAGE_SIZE, 0xFF);
    int32_t length = 0;
    EXPECT_EQ(LoadHexText(slot, text, image.data(), length), 0) << slot;
  }
}
