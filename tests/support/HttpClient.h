// A minimal HTTP/1.0 client for tests: one request on 127.0.0.1, the whole
// answer back (status, headers, body), or the first bytes of a stream.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

// Sends one HTTP request over a fresh loopback connection and splits the raw answer into status,
// headers and body. A request passes through connect, write, read and parse in turn, and the
// socket is closed before parsing. The connect and read steps also work alone, for a caller that
// wants the first bytes of a stream; that caller then closes the descriptor. Failure to connect
// and an answer without a complete header block both come back as status 0.
struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A port on 127.0.0.1 free just now; 0 when none could be had.
inline uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so bind lets the kernel choose one and getsockname reads it back.
  // Closing the socket releases the number, so it is not reserved for the caller.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

inline int HttpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline HttpReply ParseHttpReply(const std::string& raw) {
  HttpReply reply;
  auto end = raw.find("\r\n\r\n");
  if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return reply;
  // In "HTTP/1.0 404 Not Found" the first space is at 8, so the three characters from 9 give 404.
  reply.status = std::stoi(raw.substr(raw.find(' ') + 1, 3));
  // With no headers at all, this lands two past end and the loop is skipped.
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string header = raw.substr(line, next - line);
    auto colon = header.find(':');
    std::string name = header.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = header.substr(colon + 1);
    // An empty or all-blank value gives npos here, which erases the whole string.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// Reads until the server closes, or until `until` appears, or the time is up.
inline std::string HttpRead(int fd, std::chrono::milliseconds limit,
                            const std::string& until = "") {
  std::string raw;
  // One deadline covers all reads, so a server that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[8192];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
    // Searches everything read so far, so a marker split across two reads is still found.
    if (!until.empty() && raw.find(until) != std::string::npos) break;
  }
  return raw;
}

inline HttpReply HttpRequestOn(uint16_t port, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  int fd = HttpConnect(port);
  if (fd < 0) return {};
  std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  (void)!write(fd, request.data(), request.size());
  // Without a marker, this returns when the server closes; a connection held open costs the full
  // ten seconds.
  std::string raw = HttpRead(fd, std::chrono::seconds(10));
  close(fd);
  return ParseHttpReply(raw);
}

inline HttpReply HttpGet(uint16_t port, const std::string& target) {
  return HttpRequestOn(port, "GET", target);
}
