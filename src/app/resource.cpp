#include "app/resource.h"

const char* LoadResourceString(int id) {
  switch (id) {
    case IDS_ABOUT_MENU:
      return "&About...";
    case IDS_VERSIONS_TITLE:
      return kTextVersionsTitle;
    case IDS_VERSIONS_LIST:
      return kTextVersionsList;
    default:
      return "";
  }
}
