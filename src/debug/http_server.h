// The HTTP server shared by the diagnostics listeners (profiling pages, metrics and health): slow
// or silent clients cannot hold it.
//
//   debug::HttpServer s(debug::Limits{});
//   s.Routes().Get("/x", handler);                      // cpp-httplib's routes and handlers
//   std::string err = s.Serve("127.0.0.1", "9471", addr);   // in a thread of its own, until Stop
//
// One serving thread accepts the connections and reads their requests without blocking, all of
// them at once; only a request read whole goes to one of a few workers, which runs the handler
// and writes the answer. A client that trickles its request therefore holds a connection slot
// for at most `transfer`, never a worker; when every slot is taken, a new connection is answered
// 503 at once. One request per connection: no idle keep-alive connection holds a slot either.
// A worker is held by a client that sends its request and then does not read the answer, for at
// most `transfer` (the socket's own buffer takes a usual answer whole, so this needs a large one).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace debug {

// What clients may cost a listener. The pages take no request body; a request line with its
// headers is small.
struct Limits {
  // One wait for the peer to take the next bytes of an answer.
  std::chrono::milliseconds io{std::chrono::seconds(2)};
  // Reading one whole request (from the connection's accept), and writing one whole answer.
  std::chrono::milliseconds transfer{std::chrono::seconds(5)};
  // Requests handled at once; their threads exist while requests come in.
  size_t workers = 2;
  // Connections held at once (being read, waiting for a worker or being answered); one more is
  // answered 503 and closed.
  size_t connections = 16;
};

class HttpServer {
 public:
  explicit HttpServer(Limits limits);
  ~HttpServer();  // stops, and waits for the handlers running
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The routes, as cpp-httplib takes them (Get, error handler, ...). Set them before Serve.
  // Bodies are refused (413).
  httplib::Server& Routes();

  // Binds `host`:`port` and serves in the calling thread until Stop (plain address reuse, not
  // SO_REUSEPORT, which would let a second process share a port already taken). Returns the
  // empty text after a stop, or why it could not listen or serve ("listen tcp ADDR: bind:
  // REASON", "serve tcp ADDR: accept failed"); `addr` is the address as the log lines show it.
  // Call once.
  std::string Serve(const std::string& host, const std::string& port, const std::string& addr);

  // Ends Serve (any thread, before or while it runs); requests not yet handled are dropped,
  // running handlers finish first.
  void Stop();

  // True while Serve accepts connections.
  bool Listening() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace debug
