// The udev rules for a USB adapter: filled in for one port, or as a
// commented template. One generator writes both.
#include <cctype>
#include <string_view>

#include "doctor/PortExam.h"

namespace {

constexpr const char* kRulesFile = "/etc/udev/rules.d/70-qx4400-loader.rules";
constexpr const char* kReloadUdev =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=tty "
    "--action=change";

// Only characters that cannot end a udev rule's string or add a key.
std::string RuleSafe(std::string_view text, char replacement) {
  std::string out(text);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = replacement;
  return out;
}

// What the rules match and say; each rule has its comment line above it.
struct RuleSet {
  std::string heading;  // the comment lines that open the text
  const char* put;      // "these" or "the": the lines that go into the file
  std::string vendor;   // ATTRS{idVendor}
  std::string product;  // ATTRS{idProduct}
  std::string serial;   // ATTRS{serial} of the stable name; no such rule when ""
  std::string link;     // the stable name under /dev
  std::string linkNote;
  std::string latencyVendor;  // the FTDI latency rule's vendor; no such rule when ""
  std::string latencyNote;
  const char* rulePrefix;  // "# " in the template, where the rules are examples
};

std::string Ids(const std::string& vendor, const std::string& product) {
  return "ATTRS{idVendor}==\"" + vendor + "\", ATTRS{idProduct}==\"" + product + "\"";
}

std::string RulesText(const RuleSet& set) {
  const std::string ids = Ids(set.vendor, set.product);
  std::string text = set.heading + "# Put " + set.put + " lines in " + kRulesFile +
                     " (a name that sorts before\n"
                     "# 73-seat-late.rules, where uaccess takes effect), then reload udev:\n"
                     "#   " +
                     kReloadUdev +
                     "\n"
                     "# Access for the user at the screen and the dialout group; ModemManager "
                     "keeps away.\n" +
                     set.rulePrefix + "SUBSYSTEM==\"tty\", " + ids +
                     ", TAG+=\"uaccess\", GROUP=\"dialout\", MODE=\"0660\", "
                     "ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
  if (!set.serial.empty())
    text += "# " + set.linkNote + "\n" + set.rulePrefix + "SUBSYSTEM==\"tty\", " + ids +
            ", ATTRS{serial}==\"" + set.serial + "\", SYMLINK+=\"" + set.link + "\"\n";
  if (!set.latencyVendor.empty())
    text += "# " + set.latencyNote + "\n" + set.rulePrefix +
            "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", " +
            Ids(set.latencyVendor, set.product) + ", ATTR{latency_timer}=\"1\"\n";
  return text;
}

}  // namespace

std::string UdevRules(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                      std::string& problem) {
  const PortNode node = InspectPort(port, map, roots);
  if (!node.exists || !node.usb) {
    const PortReport report = RunChecks(node, map, roots, false);
    for (const Finding& f : report.findings)
      if (f.level == Level::Fail) {
        problem = VerdictPrefix(node) + f.text;
        return "";
      }
    problem = VerdictPrefix(node) + "not a USB adapter: the rules are for USB adapters";
    return "";
  }
  const UsbAdapter& a = node.adapter;
  std::string name = a.manufacturer;
  if (!a.name.empty()) name += (name.empty() ? "" : " ") + a.name;
  RuleSet set;
  set.heading = "# QX4400 Program Loader: " + (name.empty() ? "" : name + ", ") + "USB " +
                a.vendor + ":" + a.product + (a.serial.empty() ? "" : ", serial " + a.serial) +
                "\n";
  set.put = "these";
  set.vendor = RuleSafe(a.vendor, '?');
  set.product = RuleSafe(a.product, '?');
  if (!a.serial.empty()) {
    set.serial = RuleSafe(a.rawSerial, '?');
    set.link = "qx4400-" + RuleSafe(a.rawSerial, '_');
    set.linkNote = "This adapter also as /dev/" + set.link + ".";
  }
  if (node.driver == "ftdi_sio" || a.vendor == "0403") {
    set.latencyVendor = set.vendor;
    set.latencyNote = "The adapter passes received bytes on after 1 ms instead of 16 ms.";
  }
  set.rulePrefix = "";
  return RulesText(set);
}

std::string UdevRuleTemplate() {
  return RulesText({
      .heading = "# QX4400 Program Loader: udev rules for a USB serial adapter. Name a port\n"
                 "# (qx4400-cli doctor --emit-udev --port COM3) to have them filled in, or\n"
                 "# replace VVVV and PPPP with the adapter's USB vendor and product id\n"
                 "# (lsusb) and SERIAL with its serial number, and remove the leading '# '.\n",
      .put = "the",
      .vendor = "VVVV",
      .product = "PPPP",
      .serial = "SERIAL",
      .link = "qx4400-SERIAL",
      .linkNote = "A stable name /dev/qx4400-SERIAL for one adapter.",
      .latencyVendor = "0403",
      .latencyNote =
          "FTDI adapters (vendor 0403): received bytes passed on after 1 ms instead of 16 ms.",
      .rulePrefix = "# ",
  });
}
