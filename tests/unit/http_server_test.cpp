/*
 * Checks how listen addresses are parsed and how the HTTP server answers over real loopback
 * sockets. The address tests are plain calls; the served tests share a fixture that registers its
 * handlers and event channel, shortens the keep-alive and then starts on port 0, so the system
 * picks a free port and the tests ask the server which one it got. Requests go through the small
 * client helpers, and the event test also follows the channel's client count as connections come
 * and go.
 */
#include "web/HttpServer.h"

#include <gtest/gtest.h>

#include <thread>

#include "HttpClient.h"

namespace {

TEST(ListenAddress, ParsesAndChecks) {
  struct Case {
    std::string text;
    std::string host;
    int port;  // -1: refused
    bool loopback;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:8400", "127.0.0.1", 8400, true, false},
      {"8400", "127.0.0.1", 8400, true, false},
      {"localhost:80", "127.0.0.1", 80, true, false},
      {"127.1.2.3:1", "127.1.2.3", 1, true, false},
      {"0.0.0.0:8400", "0.0.0.0", 8400, false, false},
      {"192.168.1.20:8080", "192.168.1.20", 8080, false, false},
      {"[::1]:8400", "::1", 8400, true, true},
      {"[::]:8400", "::", 8400, false, true},
      {"127.0.0.1:0", "127.0.0.1", 0, true, false},
      {"127.0.0.1:65536", "", -1, false, false},
      {"127.0.0.1:", "", -1, false, false},
      {"127.0.0.1:84x0", "", -1, false, false},
      {"example.org:8400", "", -1, false, false},
      {"[::1]8400", "", -1, false, false},
      {"", "", -1, false, false},
  };
  for (const auto& c : cases) {
    ListenParse parse = ParseListenAddress(c.text);
    // A refused row must carry an error text and no address; moving on here keeps the checks below
    // from dereferencing an empty optional.
    if (c.port < 0) {
      EXPECT_FALSE(parse.address) << c.text;
      EXPECT_FALSE(parse.error.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(parse.address) << c.text << ": " << parse.error;
    EXPECT_EQ(parse.address->host, c.host) << c.text;
    EXPECT_EQ(parse.address->port, c.port) << c.text;
    EXPECT_EQ(parse.address->loopback, c.loopback) << c.text;
    EXPECT_EQ(parse.address->ipv6, c.ipv6) << c.text;
  }
}

TEST(ListenAddress, WarnsOnlyOffLoopback) {
  EXPECT_EQ(ExposureWarning(*ParseListenAddress("127.0.0.1:8400").address, "the data"), "");
  std::string warning = ExposureWarning(*ParseListenAddress("0.0.0.0:8400").address, "the data");
  EXPECT_NE(warning.find("0.0.0.0:8400"), std::string::npos) << warning;
  EXPECT_NE(warning.find("anyone on the network"), std::string::npos) << warning;
  EXPECT_NE(warning.find("the data"), std::string::npos) << warning;
}

TEST(ListenAddress, RefusalShowsNoControlCharacters) {
  // The port 12 is valid, so the refusal has to come from the host, which holds an escape and a
  // bell character. A terminal showing the raw text would act on them.
  std::string error = ParseListenAddress("\x1b]0;x\x07:12").error;
  EXPECT_EQ(error.find('\x1b'), std::string::npos);
  EXPECT_EQ(error.find('\x07'), std::string::npos);
}

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Handle("/api/echo", [](const HttpRequest& request) {
      return HttpResponse::Json("{\"a\":\"" + request.Query("a") + "\",\"path\":\"" +
                                request.path + "\"}");
    });
    // The trailing slash makes this a prefix: /api/item/AB%2012 reaches it with the path decoded,
    // while /api/item/ with nothing after it gets 404. The handler for "/" does not act as a
    // prefix, since /nothing is not found.
    server.Handle("/api/item/", [](const HttpRequest& request) {
      return HttpResponse::Json("\"" + request.path + "\"");
    });
    server.Handle("/", [](const HttpRequest&) {
      HttpResponse page;
      page.contentType = "text/html; charset=utf-8";
      page.body = "<p>page</p>";
      // Turns the cache header from no-store into no-cache, which the table of answers checks.
      page.cacheable = true;
      return page;
    });
    events = server.Events("/api/events");
    // Short, so that an idle stream produces its comment line well within the five seconds the
    // event test reads for.
    server.SetKeepAlive(std::chrono::milliseconds(200));
    // A fatal failure in SetUp skips the test body, so no test runs against a server that did not
    // start.
    ASSERT_EQ(server.Start(*ParseListenAddress("127.0.0.1:0").address), "");
    ASSERT_NE(server.Port(), 0);
  }
  HttpServer server;
  std::shared_ptr<EventChannel> events;
};

TEST_F(Served, AnswersByPathWithTheSecurityHeaders) {
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string cache;
  };
  const Case cases[] = {
      {"/api/echo?a=x%20y", 200, "{\"a\":\"x y\",\"path\":\"/api/echo\"}", "no-store"},
      {"/api/item/AB%2012", 200, "\"/api/item/AB 12\"", "no-store"},
      {"/", 200, "<p>page</p>", "no-cache"},
      {"/api/item/", 404, "not found\n", "no-store"},
      {"/nothing", 404, "not found\n", "no-store"},
  };
  for (const auto& c : cases) {
    HttpReply reply = HttpGet(server.Port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // The headers are checked on the 404 rows as well, so error answers must carry them too.
    EXPECT_EQ(reply.Header("content-security-policy"), "default-src 'self'") << c.target;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << c.target;
    EXPECT_EQ(reply.Header("cache-control"), c.cache) << c.target;
  }
}

TEST_F(Served, RefusesEveryMethodButGet) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    HttpReply reply = HttpRequestOn(server.Port(), method, "/api/echo", "x=1");
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_EQ(reply.Header("allow"), "GET") << method;
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff") << method;
  }
}

TEST_F(Served, StreamsEventsToEveryClient) {
  int first = HttpConnect(server.Port());
  int second = HttpConnect(server.Port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The negation and cast discard the result of write, which some C libraries mark as one that
  // must be used.
  for (int fd : {first, second}) (void)!write(fd, request.data(), request.size());
  for (int fd : {first, second}) {
    std::string head = HttpRead(fd, std::chrono::seconds(5), "retry: 1000\n\n");
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("default-src 'self'"), std::string::npos) << head;
  }
  // Waits up to about one second (100 times 10 ms) until both streams are counted, so the event is
  // not published before a client is there to receive it.
  for (int i = 0; i < 100 && events->Clients() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(events->Clients(), 2u);
  events->Publish("station", "line one\nline two");
  for (int fd : {first, second}) {
    std::string text = HttpRead(fd, std::chrono::seconds(5), "line two\n\n");
    // A line break inside the data becomes a second data line of the same event; the blank line
    // ends the event.
    EXPECT_NE(text.find("event: station\ndata: line one\ndata: line two\n\n"), std::string::npos)
        << text;
  }
  // Idle clients get comment lines, so a closed browser is noticed.
  EXPECT_NE(HttpRead(first, std::chrono::seconds(5), ":\n\n").find(":\n\n"), std::string::npos);
  close(first);
  // The server has up to about three seconds to notice the closed socket, many times the 200 ms
  // keep-alive.
  for (int i = 0; i < 300 && events->Clients() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events->Clients(), 1u);
  server.Stop();
  // Stop must drop the second client although its socket is still open at this end, which is why
  // it is closed only afterwards.
  EXPECT_EQ(events->Clients(), 0u);
  close(second);
}

TEST(HttpServerStart, SaysWhyItCannotListen) {
  HttpServer first;
  ASSERT_EQ(first.Start(*ParseListenAddress("127.0.0.1:0").address), "");
  HttpServer second;
  ListenAddress taken = *ParseListenAddress("127.0.0.1:0").address;
  // The first server still holds this port, so the second start must fail and name the address in
  // its error.
  taken.port = first.Port();
  std::string error = second.Start(taken);
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())),
            std::string::npos)
      << error;
}

}  // namespace
