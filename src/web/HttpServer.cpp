/*
 * Answers GET requests through libmicrohttpd and feeds Server-Sent Events streams. Start registers
 * Answer with the server as its argument; Answer finds the route, then queues the handler's result
 * or joins the client to the route's channel. Publish puts text into each joined client's queue,
 * and ReadStream sends it from that connection's own thread. Where both locks are held, the
 * channel's mutex is taken before the client's. Routes are read without a lock, so they must be
 * set before Start.
 */
#include "web/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

// Empty text, a sign or a space fails, so std::stoi is only given digits.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c >= '0' && c <= '9';
  });
}

// Answers that name what was typed keep it to printable ASCII and short.
std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  return out;
}

void AddSecurityHeaders(MHD_Response* response, bool cacheable) {
  MHD_add_response_header(response, "Content-Security-Policy", "default-src 'self'");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  // no-cache lets a browser keep a copy but check it before each use; no-store forbids keeping
  // one.
  MHD_add_response_header(response, "Cache-Control", cacheable ? "no-cache" : "no-store");
}

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer,
                 const char* allow = nullptr) {
  // The library must copy the body: the answer is often a temporary that is gone before the bytes
  // are sent.
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  AddSecurityHeaders(response, answer.cacheable);
  MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
  if (allow) MHD_add_response_header(response, "Allow", allow);
  MHD_Result result = MHD_queue_response(connection, answer.status, response);
  // Gives up this function's reference only; a queued response is held by the library until it is
  // sent.
  MHD_destroy_response(response);
  return result;
}

MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::map<std::string, std::string>*>(cls);
  // emplace keeps the first value of a repeated name, so ?a=1&a=2 gives 1. A name without '='
  // comes with a null value and is stored as "".
  if (key) query->emplace(key, value ? value : "");
  return MHD_YES;
}

// One event client's reader: blocks (a thread per connection) until there is
// something to send, a keep-alive is due, or the channel closes.
struct StreamReader {
  // Shared ownership keeps the channel and the client's queue alive until FreeStream, whoever else
  // lets go of them.
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<EventChannel::Client> client;
  std::chrono::milliseconds keepAlive;
  std::string buffer;  // what is left of the text being sent
};

// Waits only when the buffer is empty; otherwise it sends the next piece of what is left. With max
// 4096, a text of 10000 bytes goes out as 4096, 4096 and 1808.
ssize_t ReadStream(void* cls, uint64_t, char* out, size_t max) {
  auto* reader = static_cast<StreamReader*>(cls);
  if (reader->buffer.empty()) {
    auto& client = *reader->client;
    std::unique_lock lock(client.mutex);
    // The predicate is checked before sleeping, so an event queued since the last call is not
    // missed, and a spurious wake-up sends nothing.
    client.wake.wait_for(lock, reader->keepAlive,
                         [&] { return client.closed || !client.pending.empty(); });
    // Closing wins over queued events: what is still pending is not sent.
    if (client.closed) return MHD_CONTENT_READER_END_OF_STREAM;
    if (client.pending.empty()) {
      // A line starting with a colon is a comment in an event stream, which the browser ignores.
      reader->buffer = ":\n\n";
    } else {
      while (!client.pending.empty()) {
        reader->buffer += client.pending.front();
        client.pending.pop_front();
      }
    }
  }
  size_t n = std::min(max, reader->buffer.size());
  std::memcpy(out, reader->buffer.data(), n);
  reader->buffer.erase(0, n);
  return static_cast<ssize_t>(n);
}

// Run by libmicrohttpd when the response is destroyed. Leaving the channel first stops Publish
// from queueing for a client nobody reads.
void FreeStream(void* cls) {
  auto* reader = static_cast<StreamReader*>(cls);
  reader->channel->Leave(reader->client);
  delete reader;
}

MHD_Result QueueStream(MHD_Connection* connection, const std::shared_ptr<EventChannel>& channel,
                       std::chrono::milliseconds keepAlive) {
  // The buffer starts filled, so the first read returns at once instead of waiting for an event.
  // The retry line asks the browser to wait 1000 ms before reconnecting.
  auto* reader = new StreamReader{channel, channel->Join(), keepAlive, "retry: 1000\n\n"};
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadStream, reader, FreeStream);
  if (!response) {
    // Without a response the library never calls FreeStream, so the client would stay in the
    // channel.
    FreeStream(reader);
    return MHD_NO;
  }
  AddSecurityHeaders(response, false);
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  // Asks a proxy that honours this header to pass events on without collecting them first.
  MHD_add_response_header(response, "X-Accel-Buffering", "no");
  MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  // If queueing failed, this drops the last reference and so runs FreeStream.
  MHD_destroy_response(response);
  return result;
}

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
  auto* server = static_cast<HttpServer*>(cls);
  // A body sent with a refused method is read and dropped before answering.
  if (*state == nullptr) {
    // Only its address is used, as a non-null mark that the request has been seen; sharing it
    // between threads is harmless because nobody writes it.
    static int seen;
    *state = &seen;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0) return MHD_YES;
  }
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    return Queue(connection, HttpResponse::Text(405, "only GET is served\n"), "GET");
  }
  HttpRequest request;
  request.path = url ? url : "/";
  const HttpServer::Route* route = server->Find(request.path);
  if (!route) return Queue(connection, HttpResponse::Text(404, "not found\n"));
  // An event route has an empty handler, so this must come before the handler call.
  if (route->events) return QueueStream(connection, route->events, server->KeepAlive());
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectArgument, &request.query);
  // Handlers run on the connection's thread, several at once, and must lock whatever they share.
  return Queue(connection, route->handler(request));
}

}  // namespace

// Without brackets the port would read as one more group of the address; ::1 with port 80 gives
// [::1]:80.
std::string ListenAddress::text() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ListenParse ParseListenAddress(const std::string& text) {
  ListenParse parse;
  std::string host = kDefaultListenHost;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size check comes before text[close + 1] is read, so "[::1]" is refused. In "[::1]:80"
    // the bracket closes at 4, the host is "::1" and the port starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      parse.error = "listen address " + Shown(text) + ": expected [IPV6]:PORT";
      return parse;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
    // ":80" leaves an empty host, which the numeric check below refuses.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // inet_pton takes numeric addresses only, so the name is replaced first.
  if (host == "localhost") host = "127.0.0.1";
  // The order matters: at most five digits fit an int, so std::stoi cannot throw, and 70000 is
  // then refused by value.
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    parse.error = "listen address " + Shown(text) + ": expected HOST:PORT with a port 0-65535";
    return parse;
  }
  ListenAddress address;
  address.host = host;
  address.port = static_cast<uint16_t>(std::stoi(port));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    address.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    address.ipv6 = true;
    address.loopback = IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  } else {
    parse.error = "listen address " + Shown(text) +
                  ": the host must be a numeric address (127.0.0.1, 0.0.0.0, [::1]) or localhost";
    return parse;
  }
  parse.address = address;
  return parse;
}

std::string ExposureWarning(const ListenAddress& address, const std::string& what) {
  if (address.loopback) return "";
  return "listening on " + address.text() + ": anyone on the network who can reach it can read " +
         what + "; put a TLS proxy in front and limit who may connect";
}

HttpResponse HttpResponse::Json(std::string body, int status) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.contentType = "text/plain; charset=utf-8";
  response.body = std::move(body);
  return response;
}

// Builds the text once, before taking a lock. Data "a\nb" becomes "data: a", "data: b" and a blank
// line; empty data still gives one data line.
void EventChannel::Publish(const std::string& event, const std::string& data) {
  std::string text;
  if (!event.empty()) text += "event: " + event + "\n";
  size_t start = 0;
  while (true) {
    auto end = data.find('\n', start);
    text += "data: " + data.substr(start, end == std::string::npos ? end : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The blank line ends the event; without it the browser would keep waiting for more.
  text += "\n";
  std::lock_guard lock(m_mutex);
  for (auto& client : m_clients) {
    std::lock_guard clientLock(client->mutex);
    // Dropping before adding keeps the queue at kMaxPending: the 257th text pushes out the first.
    if (client->pending.size() >= kMaxPending) client->pending.pop_front();
    client->pending.push_back(text);
    client->wake.notify_all();
  }
}

size_t EventChannel::Clients() const {
  std::lock_guard lock(m_mutex);
  return m_clients.size();
}

std::shared_ptr<EventChannel::Client> EventChannel::Join() {
  auto client = std::make_shared<Client>();
  std::lock_guard lock(m_mutex);
  // A client that joins after CloseAll starts closed, so its stream ends instead of waiting on a
  // channel already shut.
  client->closed = m_closed;
  m_clients.push_back(client);
  return client;
}

void EventChannel::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(m_mutex);
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
}

void EventChannel::CloseAll() {
  std::lock_guard lock(m_mutex);
  m_closed = true;
  for (auto& client : m_clients) {
    std::lock_guard clientLock(client->mutex);
    client->closed = true;
    client->wake.notify_all();
  }
}

HttpServer::HttpServer() = default;

// Callbacks hold a pointer to this server, so the daemon must end before the members go.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Handle(const std::string& path, HttpHandler handler) {
  // Each route has its own allocation, so pointers from Find stay valid when the vector grows.
  m_routes.push_back(std::make_unique<Route>(Route{path, std::move(handler), nullptr}));
}

std::shared_ptr<EventChannel> HttpServer::Events(const std::string& path) {
  auto channel = std::make_shared<EventChannel>();
  m_routes.push_back(std::make_unique<Route>(Route{path, nullptr, channel}));
  return channel;
}

// Exact paths win over folders whatever the order of registration. Among folders the first
// registered match wins, not the longest: "/a/" set before "/a/b/" takes "/a/b/c".
const HttpServer::Route* HttpServer::Find(const std::string& path) const {
  // A path below a folder's route names something: the folder alone does not.
  for (const auto& route : m_routes) {
    // The size test makes "/" an ordinary exact path rather than a folder that takes everything.
    bool folder = route->path.size() > 1 && route->path.back() == '/';
    if (!folder && route->path == path) return route.get();
  }
  for (const auto& route : m_routes) {
    const std::string& prefix = route->path;
    if (prefix.size() > 1 && prefix.back() == '/' && path.size() > prefix.size() &&
        path.compare(0, prefix.size(), prefix) == 0)
      return route.get();
  }
  return nullptr;
}

std::string HttpServer::Start(const ListenAddress& address) {
  if (m_daemon) return "already listening";
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // ReadStream blocks its thread while it waits, so each connection needs a thread of its own.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL;
  if (address.ipv6) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr);
    flags |= MHD_USE_IPv6;
  } else {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr);
  }
  // The socket address decides where the daemon binds, over the port argument. The options are
  // variadic, so the numbers must be unsigned as written. The default keep-alive of 15 s stays
  // well below the 60 s inactivity timeout.
  m_daemon = MHD_start_daemon(flags, address.port, nullptr, nullptr, &Answer, this,
                              MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                              MHD_OPTION_CONNECTION_LIMIT, 512u,
                              MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                              MHD_OPTION_END);
  if (!m_daemon) {
    // Saved before building the message, which could change errno.
    int error = errno;
    return "cannot listen on " + address.text() + ": " +
           (error ? std::strerror(error) : "the HTTP server did not start");
  }
  // With port 0 the system picks the port, so the bound one is asked for.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
  m_port = info ? info->port : address.port;
  return "";
}

void HttpServer::Stop() {
  if (!m_daemon) return;
  for (auto& route : m_routes) {
    // Wakes the readers first: stopping the daemon waits for its connection threads, which may be
    // asleep in ReadStream.
    if (route->events) route->events->CloseAll();
  }
  MHD_stop_daemon(m_daemon);
  m_daemon = nullptr;
}
