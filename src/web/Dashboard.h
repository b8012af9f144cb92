// The line dashboard: the page's files, the API and the event stream, over
// the central store. One database connection listens for every browser.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "web/DashboardApi.h"
#include "web/HttpServer.h"

struct DashboardOptions {
  std::string database;  // the connection string
  ListenAddress listen;
  std::string pageDir;   // the page's files
  size_t readers = 4;    // connections for the API
};

// Where the page's files are: QX4400_DASHBOARD_DIR, else the installed folder.
std::string DashboardPageDir();
inline constexpr const char* kInstalledPageDir = "/usr/share/qx4400-loader/dashboard";
// The files of the page, by the path they are served under.
struct PageFile {
  const char* path;
  const char* file;
  const char* type;
};
const std::vector<PageFile>& PageFiles();

class Dashboard {
 public:
  explicit Dashboard(DashboardOptions options);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // "" or why it cannot serve (a missing page file, the address taken).
  std::string Start();
  void Stop();
  uint16_t Port() const { return m_server.Port(); }
  size_t EventClients() const { return m_events ? m_events->Clients() : 0; }

 private:
  void ListenLoop();

  DashboardOptions m_options;
  HttpServer m_server;
  std::shared_ptr<EventChannel> m_events;
  ReaderPool m_readers;
  StoreFacts m_facts;
  std::thread m_listener;
  std::atomic<bool> m_stopping{false};
};
