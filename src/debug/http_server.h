// The HTTP server shared by the diagnostics listeners (profiling pages, metrics): each connection
// is served over a stream whose waits are all bounded, so a slow or silent client cannot hold a
// server thread.
//
//   auto s = debug::NewBoundedServer(debug::Limits{});
//   s->Get("/x", handler);
//   std::string err = debug::Serve(*s, "127.0.0.1", "9471", addr);   // until s->stop()
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace debug {

// What one client may cost a listener. The pages take no request body; a request line with its
// headers is small.
struct Limits {
  // One wait for the peer to send the next bytes or to take the ones written.
  std::chrono::milliseconds io{std::chrono::seconds(5)};
  // Reading one whole request, or writing one whole response: a client that trickles bytes
  // loses its connection when this runs out, however short its pauses.
  std::chrono::milliseconds transfer{std::chrono::seconds(15)};
};

// An HTTP server whose connections are bounded by `limits`, with plain address reuse (not
// SO_REUSEPORT, which would let a second process share a port already taken) and no request body
// accepted (413).
std::unique_ptr<httplib::Server> NewBoundedServer(Limits limits);

// Binds `host`:`port` and serves in the calling thread until the server is stopped. Returns the
// empty text after a stop, or why it could not listen or serve ("listen tcp ADDR: bind: REASON",
// "serve tcp ADDR: accept failed"); `addr` is the address as the log lines show it.
// `stopping` tells an accept failure from a stop.
std::string Serve(httplib::Server& s, const std::string& host, const std::string& port,
                  const std::string& addr, const std::atomic<bool>& stopping);

}  // namespace debug
