// Serial numbers read one a line from a file or standard input ("-"): a
// barcode scanner on a terminal types each label and Enter. A regular file
// is read whole at once; anything else as its lines arrive.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>

class SerialFeed {
 public:
  using Line = std::function<void(const std::string& serial)>;
  SerialFeed(Line line) : m_line(std::move(line)) {}
  ~SerialFeed();
  SerialFeed(const SerialFeed&) = delete;
  SerialFeed& operator=(const SerialFeed&) = delete;

  // "" once reading has begun; else why the source cannot be read.
  std::string Open(const std::string& path);

 private:
  void ReadSome();
  void Take(const char* data, size_t size);
  void Flush();

  Line m_line;
  int m_fd = -1;
  bool m_ownFd = false;
  std::string m_partial;
  std::unique_ptr<QSocketNotifier> m_notifier;
};
