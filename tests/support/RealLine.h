// A private ports folder whose COM1 leads to a character device that is no
// pseudo-terminal, as a real adapter's would.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

struct RealLinePorts {
  RealLinePorts() {
    char dirTemplate[] = "/tmp/qx4400-standin-XXXXXX";
    dir = mkdtemp(dirTemplate);
    std::filesystem::create_symlink("/dev/null", dir + "/COM1");
  }
  ~RealLinePorts() { std::filesystem::remove_all(dir); }
  RealLinePorts(const RealLinePorts&) = delete;
  RealLinePorts& operator=(const RealLinePorts&) = delete;
  std::string dir;
};
