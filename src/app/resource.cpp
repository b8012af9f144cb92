#include "app/resource.h"

const char* LoadResourceString(int id) {
  switch (id) {
    case IDS_ABOUT_MENU:
      return "&About...";
    case IDS_VERSIONS_TITLE:
      return " Available firmware versions:\r\n";
    case IDS_VERSIONS_LIST:
      return "QX4400:\r\n    ATMega 1.5.7;   DSP 2.4.c\r\n\r\nQX4400 V2:\r\n    ATMega 2.0.1;   "
             "ARM 2.0.5\r\n";
    default:
      return "";
  }
}
