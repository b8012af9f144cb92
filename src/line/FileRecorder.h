// The record file of a front end that runs its units one by one (the
// command line's program, the window): a unit whose record could not be
// written fails.
#pragma once

#include <string>

#include "line/UnitRun.h"

class OutboxSender;

class FileRecorder : public UnitRecorder {
 public:
  // `sender` (may be null) hears of every record kept, and sends it on its
  // own thread; without one, the record file is all.
  explicit FileRecorder(std::string path, OutboxSender* sender = nullptr)
      : m_path(std::move(path)), m_sender(sender) {}
  std::string Keep(const std::string& port, const UnitRecord& record) override;
  void HandOff(const UnitRecord& record) override;

 private:
  std::string m_path;
  OutboxSender* m_sender;
};
