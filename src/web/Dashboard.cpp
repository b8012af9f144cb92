/*
 * Serves the dashboard page from memory, answers the API over a pool of database connections and
 * pushes store changes to the browsers as events. Start registers the routes, reads the store
 * facts, opens the server and last starts the listener thread. API requests borrow a connection
 * from m_readers, while ListenLoop keeps one of its own that shares the pool's stop descriptor.
 * Stopping the pool therefore also reaches the listener, which is joined before the server goes.
 */
#include "web/Dashboard.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Changes that come together reach the browsers as one event.
constexpr auto kGatherChanges = std::chrono::milliseconds(100);
// Stop may have to wait about this long for a listener that sleeps between two attempts, because
// the stop descriptor does not wake sleep_for.
constexpr auto kRelistenPause = std::chrono::milliseconds(1000);

bool ReadWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

}  // namespace

std::string DashboardPageDir() {
  const char* given = std::getenv("QX4400_DASHBOARD_DIR");
  // A variable that is set but empty counts as unset.
  return given != nullptr && *given != '\0' ? given : kInstalledPageDir;
}

const std::vector<PageFile>& PageFiles() {
  static const std::vector<PageFile> files = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/dashboard.css", "dashboard.css", "text/css; charset=utf-8"},
      {"/dashboard.js", "dashboard.js", "text/javascript; charset=utf-8"},
      {"/favicon.svg", "favicon.svg", "image/svg+xml"},
  };
  return files;
}

// m_readers is built from m_options, so m_options must stay declared before it: members are
// initialised in the order of the class.
Dashboard::Dashboard(DashboardOptions options)
    : m_options(std::move(options)), m_readers(m_options.database, m_options.readers) {}

Dashboard::~Dashboard() { Stop(); }

std::string Dashboard::Start() {
  // Only these files, read once: no path from a request reaches the disk.
  for (const PageFile& page : PageFiles()) {
    HttpResponse response;
    response.contentType = page.type;
    response.cacheable = true;
    const std::string path = m_options.pageDir + "/" + page.file;
    if (!ReadWhole(path, response.body)) return "cannot read the page's file " + path;
    // The handler keeps its own copy of the response, so a changed file shows only after another
    // Start.
    m_server.Handle(page.path, [response](const HttpRequest&) { return response; });
  }
  m_server.Handle("/api/line", [this](const HttpRequest&) {
    return m_readers.With([](Database& database) { return LineAnswer(database); });
  });
  m_server.Handle("/api/units", [this](const HttpRequest& request) {
    return m_readers.With([&](Database& database) { return UnitsAnswer(database, request); });
  });
  m_server.Handle("/api/unit/", [this](const HttpRequest& request) {
    // The rest of the path is the key: /api/unit/A17 gives A17. UnitAnswer refuses an empty one.
    const std::string key = request.path.substr(std::string("/api/unit/").size());
    return m_readers.With([&](Database& database) { return UnitAnswer(database, key); });
  });
  m_server.Handle("/api/yield", [this](const HttpRequest& request) {
    return m_readers.With([&](Database& database) { return YieldAnswer(database, request); });
  });
  m_server.Handle("/api/lots", [this](const HttpRequest&) {
    return m_readers.With([this](Database& database) { return LotsAnswer(database, m_facts); });
  });
  m_events = m_server.Events("/api/events");
  // Done before the server and the listener start, so the lots handler can read m_facts without a
  // lock. A store that cannot be reached leaves the facts at their defaults and does not fail
  // Start.
  m_readers.With([this](Database& database) {
    m_facts = ReadStoreFacts(database);
    return HttpResponse();
  });
  if (std::string error = m_server.Start(m_options.listen); !error.empty()) return error;
  m_listener = std::thread([this] { ListenLoop(); });
  return "";
}

// The flag goes first, so that a listener woken by the pool's stop descriptor finds it set and
// leaves its loops. A second call finds no thread to join.
void Dashboard::Stop() {
  m_stopping = true;
  m_readers.Stop();
  if (m_listener.joinable()) m_listener.join();
  m_server.Stop();
}

void Dashboard::ListenLoop() {
  Database database(m_options.database);
  database.SetStopFd(m_readers.StopFd());
  bool wasDown = false;
  while (!m_stopping) {
    std::string error = database.Connect();
    if (error.empty()) error = database.Exec(kReaderSessionSql);
    if (error.empty()) error = database.Listen("qx4400_line");
    if (!error.empty()) {
      // Only the first failure of an outage is published; wasDown keeps the retries quiet until
      // listening works again.
      if (!wasDown) m_events->Publish("store", nlohmann::json({{"error", error}}).dump(
                                                   -1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace));
      wasDown = true;
      database.Disconnect();
      std::this_thread::sleep_for(kRelistenPause);
      continue;
    }
    // Whatever happened while no one listened: the pages read everything again.
    m_events->Publish("change", "[{\"kind\":\"all\"}]");
    wasDown = false;
    while (!m_stopping) {
      std::vector<std::string> payloads;
      error = database.WaitNotifications(std::chrono::seconds(5), payloads);
      if (!error.empty()) break;
      if (payloads.empty()) continue;
      // A burst of units or port changes goes out as one event.
      database.WaitNotifications(kGatherChanges, payloads);
      nlohmann::json changes = nlohmann::json::array();
      for (const auto& payload : payloads) {
        // With exceptions off, a payload that is not JSON comes back discarded and is left out; a
        // throw here would end the program.
        nlohmann::json change = nlohmann::json::parse(payload, nullptr, false);
        if (!change.is_discarded()) changes.push_back(std::move(change));
      }
      m_events->Publish("change", changes.dump(-1, ' ', false,
                                               nlohmann::json::error_handler_t::replace));
    }
  }
}
