// A fake /proc (for QX4400_PROC_ROOT) whose processes hold the other end of
// one pseudo-terminal, as the loader reads it: <pid>/comm, <pid>/fd/N (a
// link to /dev/ptmx) and <pid>/fdinfo/N (its tty-index).
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class FakeProc {
 public:
  FakeProc() {
    char dirTemplate[] = "/tmp/qx4400-proc-XXXXXX";
    const char* made = mkdtemp(dirTemplate);
    m_root = made != nullptr ? made : "";
  }
  ~FakeProc() {
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const std::string& Root() const { return m_root; }

  // Process `pid` named `command` holds the master of the pseudo-terminal
  // whose slave is `slavePath`; false when that is no pseudo-terminal.
  bool AddMaster(int pid, const std::string& command, const std::string& slavePath) {
    struct stat st {};
    if (stat(slavePath.c_str(), &st) != 0 || major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
      return false;
    const unsigned index = minor(st.st_rdev) + 256 * (major(st.st_rdev) - 136);
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(m_root) / std::to_string(pid);
    std::error_code ec;
    fs::create_directories(dir / "fd", ec);
    fs::create_directories(dir / "fdinfo", ec);
    std::ofstream(dir / "comm") << command << "\n";
    fs::create_symlink("/dev/ptmx", dir / "fd" / "5", ec);
    std::ofstream(dir / "fdinfo" / "5") << "pos:\t0\nflags:\t02000002\nmnt_id:\t25\nino:\t2\n"
                                        << "tty-index:\t" << index << "\n";
    return !ec;
  }

 private:
  std::string m_root;
};
