// The pseudo-terminal the simulated device sits on, and the link to its slave.
#pragma once

#include <cstddef>
#include <string>

class SimPty {
 public:
  SimPty() = default;
  ~SimPty();
  SimPty(const SimPty&) = delete;
  SimPty& operator=(const SimPty&) = delete;

  // Opens the pair, raw, with a non-blocking master; 0 or -errno.
  int Open();
  int MasterFd() const { return m_master; }
  const std::string& SlavePath() const { return m_slavePath; }
  // Bytes written by the device that the host has not read yet.
  size_t UnreadBySlave() const;
  // Closes both sides: the host sees the line hang up.
  void HangUp();

 private:
  int m_master = -1;
  // Kept open so that the master does not report a hangup between the
  // host's sessions and the line keeps its settings.
  int m_slave = -1;
  std::string m_slavePath;
};

// Makes path a symbolic link to target, creating missing folders and
// replacing an earlier symbolic link; anything else at path is left alone
// (-EEXIST). 0 or -errno.
int CreateLink(const std::string& path, const std::string& target);
// Removes path if it is still the link to target.
void RemoveLink(const std::string& path, const std::string& target);
// mkdir -p; 0 or -errno.
int MakeDirectories(const std::string& path);
