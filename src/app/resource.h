// Resource numbers, control ids and the program's fixed texts.
#pragma once

#include <cstdint>

#include "Version.h"
#include "programming/RunText.h"

// Strings
inline constexpr int IDS_ABOUT_MENU = 101;

// Icon
inline constexpr int IDR_MAINFRAME = 128;

// Controls of the main window
inline constexpr int IDC_COMBO_PORT = 1001;
inline constexpr int IDC_BUTTON_START = 1006;
inline constexpr int IDC_EDIT_ADDRESS = 1009;
inline constexpr int IDC_EDIT_STATUS = 1011;
inline constexpr int IDC_BUTTON_STATUS = 1020;
inline constexpr int IDC_EDIT_LOG = 1027;
inline constexpr int IDC_CHECK_AUTO = 1028;
inline constexpr int IDC_RADIO_ATMEGA = 1029;
inline constexpr int IDC_RADIO_DSP = 1030;

// System command of the About item; the low four bits are the system's own.
inline constexpr unsigned IDM_ABOUT = 0x0010;

inline constexpr const char* kAboutCaption = "About QX4400 Program Loader";
inline constexpr const char* kFileVersion = kProgramVersion;

// Returns the string with the given number, or an empty string.
const char* LoadResourceString(int id);
