#include "debug/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace debug {

namespace {

// The bytes a request line and its headers may take together, well above any real client.
constexpr size_t kMaxRequestBytes = 64 * 1024;

// A connection of the endpoint over which every wait is bounded twice: each one by the I/O
// time-out, and all of them together by the transfer budget of the request being read or the
// response being written. The library's own stream bounds only each wait, so a client sending a
// byte every few seconds would keep a server thread for as long as it liked.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, const Limits& limits) : sock_(sock), limits_(limits) {}

  // Starts the budget for reading the next request.
  void BeginRequest() {
    writing_ = false;
    requestBytes_ = 0;
    deadline_ = std::chrono::steady_clock::now() + limits_.transfer;
  }
  // True when bytes of a next request have already been received.
  bool Buffered() const { return off_ < len_; }

  bool is_readable() const override { return Buffered() || Ready(POLLIN); }
  bool is_writable() const override { return Ready(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (requestBytes_ >= kMaxRequestBytes) return -1;
    if (!Buffered()) {
      if (!Ready(POLLIN)) return -1;
      ssize_t n;
      do n = recv(sock_, buf_, sizeof(buf_), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min({size, len_ - off_, kMaxRequestBytes - requestBytes_});
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    requestBytes_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writing_) {
      // The handler has run: the response gets a budget of its own, so that a long profile
      // does not eat into it.
      writing_ = true;
      deadline_ = std::chrono::steady_clock::now() + limits_.transfer;
    }
    if (!Ready(POLLOUT)) return -1;
    ssize_t n;
    do n = send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Name(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Name(getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits until the socket is ready for `events`, at most the I/O time-out and at most until
  // the budget runs out; false when either passed first.
  bool Ready(short events) const {
    using namespace std::chrono;
    auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now());
    auto wait = std::min(left, limits_.io);
    if (wait <= milliseconds::zero()) return false;
    pollfd p{sock_, events, 0};
    int rc;
    do rc = poll(&p, 1, static_cast<int>(wait.count()));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  void Name(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host;
    port = std::atoi(serv);
  }

  socket_t sock_;
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_{};
  bool writing_ = false;
  size_t requestBytes_ = 0;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

// The HTTP server with every connection served over a BoundedStream.
class BoundedServer final : public httplib::Server {
 public:
  explicit BoundedServer(Limits limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    BoundedStream strm(sock, limits_);
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && Serving(); --left) {
      if (!strm.Buffered() && !NextRequest(sock)) break;
      strm.BeginRequest();
      bool closed = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  bool Serving() const { return svr_sock_ != INVALID_SOCKET; }

  // Waits for an idle connection's next request: at most the keep-alive time, and no longer
  // than the server keeps serving.
  bool NextRequest(socket_t sock) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (Serving() && std::chrono::steady_clock::now() < until) {
      pollfd p{sock, POLLIN, 0};
      int rc = poll(&p, 1, 50);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  Limits limits_;
};

// The error a listener on `addr` would meet, in the form "listen tcp ADDR: bind: REASON". The
// HTTP server reports only that binding failed; a second attempt tells why.
std::string BindError(const std::string& host, int port, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) return fmt::format("listen tcp {}: {}", addr, gai_strerror(rc));
  std::string err = fmt::format("listen tcp {}: bind failed", addr);
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = fmt::format("listen tcp {}: socket: {}", addr, std::strerror(errno));
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = fmt::format("listen tcp {}: bind: {}", addr, std::strerror(errno));
    } else if (listen(fd, 1) != 0) {
      err = fmt::format("listen tcp {}: listen: {}", addr, std::strerror(errno));
    }
    close(fd);
    break;
  }
  freeaddrinfo(result);
  return err;
}

}  // namespace

std::unique_ptr<httplib::Server> NewBoundedServer(Limits limits) {
  auto s = std::make_unique<BoundedServer>(limits);
  s->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  s->set_payload_max_length(0);
  return s;
}

std::string Serve(httplib::Server& s, const std::string& host, const std::string& port,
                  const std::string& addr, const std::atomic<bool>& stopping) {
  int portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || end != port.data() + port.size() || portNum < 0 || portNum > 65535) {
    return fmt::format("listen tcp {}: unknown port {}", addr, port);
  }
  if (!s.bind_to_port(host, portNum)) return BindError(host, portNum, addr);
  if (!s.listen_after_bind() && !stopping.load()) {
    return fmt::format("serve tcp {}: accept failed", addr);
  }
  return {};
}

}  // namespace debug
