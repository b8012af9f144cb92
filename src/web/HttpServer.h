// A small read-only HTTP server over libmicrohttpd: GET only, a handler per
// path, the security headers on every answer, and Server-Sent Events.
// Loopback unless told otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

struct ListenAddress {
  std::string host;  // numeric: an IPv4 address or an IPv6 one without brackets
  uint16_t port = 0; // 0: any free port (tests)
  bool ipv6 = false;
  bool loopback = true;
  std::string text() const;  // HOST:PORT, brackets around IPv6
};

inline constexpr const char* kDefaultListenHost = "127.0.0.1";

struct ListenParse {
  std::optional<ListenAddress> address;
  std::string error;  // one line when address is empty
};
// "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1); "localhost" is 127.0.0.1.
ListenParse ParseListenAddress(const std::string& text);

// "" on loopback; else the one warning that anyone who can reach the address
// can read `what`.
std::string ExposureWarning(const ListenAddress& address, const std::string& what);

struct HttpRequest {
  std::string path;  // decoded, without the query
  std::map<std::string, std::string> query;
  std::string Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  bool cacheable = false;  // files of the page; API answers are never cached
  static HttpResponse Json(std::string body, int status = 200);
  static HttpResponse Text(int status, std::string body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// One Server-Sent Events path: every client connected to it gets each event
// published after it connected. Clients that read too slowly lose their
// oldest events rather than holding memory.
class EventChannel {
 public:
  // `data` may hold several lines; each becomes a data: line.
  void Publish(const std::string& event, const std::string& data);
  size_t Clients() const;

  // For the server: one client's queue.
  struct Client {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> pending;
    bool closed = false;
  };
  std::shared_ptr<Client> Join();
  void Leave(const std::shared_ptr<Client>& client);
  void CloseAll();

  static constexpr size_t kMaxPending = 256;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Client>> m_clients;
  bool m_closed = false;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Set before Start. A path ending in '/' takes every path below it.
  void Handle(const std::string& path, HttpHandler handler);
  std::shared_ptr<EventChannel> Events(const std::string& path);
  // Comment lines sent to idle event clients, so proxies keep the line open
  // and a vanished browser is noticed (15 s unless set).
  void SetKeepAlive(std::chrono::milliseconds interval) { m_keepAlive = interval; }

  // "" or why it cannot listen.
  std::string Start(const ListenAddress& address);
  void Stop();
  uint16_t Port() const { return m_port; }

  // For the libmicrohttpd callbacks.
  struct Route;
  const Route* Find(const std::string& path) const;
  std::chrono::milliseconds KeepAlive() const { return m_keepAlive; }

 private:
  std::vector<std::unique_ptr<Route>> m_routes;
  MHD_Daemon* m_daemon = nullptr;
  uint16_t m_port = 0;
  std::chrono::milliseconds m_keepAlive{15000};
};

struct HttpServer::Route {
  std::string path;
  HttpHandler handler;                     // or
  std::shared_ptr<EventChannel> events;
};
