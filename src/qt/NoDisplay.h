// The windows without a display: a clear word and exit 2, instead of the
// platform plugin's abort.
#pragma once

#include <string>

// What to say when no display can be reached from this environment and
// command line; "" when one may be (Qt then decides). `program` names the
// window's program in the text.
std::string NoDisplayText(const std::string& program, int argc, char** argv);

// Says NoDisplayText on standard error and returns 2 when there is no
// display; else installs a handler that turns the platform plugin's fatal
// error into the same text and exit 2, and returns -1.
int GuardDisplay(const char* program, int argc, char** argv);
