#include "app/resource.h"

const char* LoadResourceString(int id) {
  switch (id) {
    case IDS_ABOUT_MENU:
      return "&About...";
    default:
      return "";
  }
}
