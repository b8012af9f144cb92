// Texts that the programming run and the status query show.
#pragma once

#include <cstdio>
#include <string>

inline constexpr const char* kAppCaption = "QX4400 Program Loader";
// The firmware banner at the top of the log.
inline constexpr const char* kTextVersionsTitle = " Available firmware versions:\r\n";
inline constexpr const char* kTextSearching = "Searching for device ";
inline constexpr const char* kTextError = "Error...";
inline constexpr const char* kTextNoDevice = "No device found.";
inline constexpr const char* kTextAvrFailed = "AVR programming failed!";
inline constexpr const char* kTextDspArmFailed = "DSP/ARM programming failed!";
inline constexpr const char* kTextDspFailed = "DSP programming failed!";
inline constexpr const char* kTextNoAnswer = "No answer!";
inline constexpr const char* kTextNotAvailable = " not available!";
inline constexpr const char* kTextInvalidDevice = "Invalid Device!";
inline constexpr const char* kTextSelectPort = "Please select a communication port.";
inline constexpr const char* kTextModeRequest = "Receiving program mode request.";
inline constexpr const char* kTextFlashSyntax = "Flash page syntax error!";
inline constexpr const char* kTextDspProgramming = "Wait, DSP/ARM is being programmed.";
inline constexpr const char* kTextAtmegaWait = "ATMega has programmed.  Wait!";
inline constexpr const char* kTextAtmegaDone = "ATMega has programmed. Successful.";
inline constexpr const char* kTextRequesting = "\r\nRequesting System Parameters.";
inline constexpr const char* kTextSuccessful = "Successful";
inline constexpr const char* kTextIoInsteadOfStatus =
    "The device answered with its input/output report instead of its status.";
inline constexpr const char* kTextDisconnected = ": the device was disconnected.";

// A text as the log's lines: the window's "\r\n" breaks become "\n".
inline std::string AsLogLines(std::string text) {
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Why stand-in firmware does not go to a line that is not simulated, unless
// allowed; a window asks kTextStandInQuestion after it.
inline std::string StandInWarning(const std::string& port, const std::string& path) {
  return "This loader carries stand-in firmware, for testing only.\n\n" + port + " (" + path +
         ") is not a simulated device: programming it would put test firmware into a real "
         "QX4400.";
}
inline constexpr const char* kTextStandInQuestion = "Program it anyway?";
// What allows it where nobody can be asked.
inline constexpr const char* kTextStandInFix = "pass --allow-stand-in to program it all the same";

// printf-style formatting into a std::string; the text ends at its first NUL
// (a version character 0 ends it, as it would in a C string).
template <typename... Args>
std::string FormatText(const char* format, Args... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer);
}
