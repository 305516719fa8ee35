#include "debug/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "utils/task_pool.h"

namespace debug {

namespace {

// The per-connection budgets stay on the steady clock, not an injected time source: they bound
// poll() waits on real sockets, which only the real clock moves.
using Clock = std::chrono::steady_clock;

// The bytes a request line and its headers may take together, well above any real client.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// Connections taken from the kernel's queue per wake: the others wait for the next round.
constexpr int kAcceptsPerRound = 64;
// The serving thread wakes at least this often (a stop that came while it was binding).
constexpr std::chrono::milliseconds kLongestWait{1000};

// True when `buf` holds a whole request head (the blank line after the headers).
bool HeadComplete(std::string_view buf) {
  return buf.find("\r\n\r\n") != std::string_view::npos ||
         buf.find("\n\n") != std::string_view::npos;
}

// Answers `fd` with a short error and closes it, without waiting for the peer: what it sent so
// far is read first, so that the close does not reset the answer away.
void Refuse(int fd, int status, std::string_view reason) {
  char sink[4096];
  for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  const std::string body = fmt::format("{}\n", reason);
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nRetry-After: 1\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  [[maybe_unused]] ssize_t n = send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  close(fd);
}

// The connection of a request read whole, handed to a worker: the bytes received so far, then
// the socket, over which every wait is bounded twice: each one by the I/O time-out, and all of
// them together by the transfer budget of the answer (or of the rest of the request).
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int sock, const Limits& limits, std::string received, Clock::time_point deadline)
      : sock_(sock), limits_(limits), in_(std::move(received)), deadline_(deadline) {}

  bool is_readable() const override { return off_ < in_.size() || Ready(POLLIN); }
  bool is_writable() const override { return Ready(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == in_.size()) {
      if (in_.size() >= kMaxRequestBytes || !Ready(POLLIN)) return -1;
      char buf[4096];
      ssize_t n;
      do n = recv(sock_, buf, std::min(sizeof buf, kMaxRequestBytes - in_.size()), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      in_.append(buf, size_t(n));
    }
    const size_t n = std::min(size, in_.size() - off_);
    std::memcpy(ptr, in_.data() + off_, n);
    off_ += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writing_) {
      // The handler has run: the answer gets a budget of its own, so that a long profile does
      // not eat into it.
      writing_ = true;
      deadline_ = Clock::now() + limits_.transfer;
    }
    if (!Ready(POLLOUT)) return -1;
    ssize_t n;
    do n = send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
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
    auto left = duration_cast<milliseconds>(deadline_ - Clock::now());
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

  int sock_;
  Limits limits_;
  std::string in_;
  size_t off_ = 0;
  Clock::time_point deadline_;
  bool writing_ = false;
};

// cpp-httplib's routing and answer writing, over a stream of ours; its own listening is not
// used.
class Router final : public httplib::Server {
 public:
  bool Handle(httplib::Stream& strm) {
    bool closed = false;
    return process_request(strm, true, closed, nullptr);
  }
};

// Binds and listens on the first address of `host`:`port` that takes it.
int Listen(const std::string& host, int port, int backlog, const std::string& addr,
           std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &result); rc != 0) {
    err = fmt::format("listen tcp {}: {}", addr, gai_strerror(rc));
    return -1;
  }
  err = fmt::format("listen tcp {}: bind failed", addr);
  int fd = -1;
  for (addrinfo* ai = result; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = fmt::format("listen tcp {}: socket: {}", addr, std::strerror(errno));
      continue;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (ai->ai_family == AF_INET6) {
      // "::" takes IPv4 clients too, as a listener on every interface is expected to.
      int no = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    }
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = fmt::format("listen tcp {}: bind: {}", addr, std::strerror(errno));
    } else if (listen(fd, backlog) != 0) {
      err = fmt::format("listen tcp {}: listen: {}", addr, std::strerror(errno));
    } else {
      err.clear();
      break;
    }
    close(fd);
    fd = -1;
  }
  freeaddrinfo(result);
  return fd;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(Limits l) : limits(l), workers(std::max<size_t>(l.workers, 1)) {
    router.set_payload_max_length(0);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Impl() {
    if (wakeFd >= 0) close(wakeFd);
  }

  // A request read whole, on its way to a worker; closing it frees its slot.
  struct Conn {
    Conn(int f, std::string b, Clock::time_point d, std::atomic<size_t>& c)
        : fd(f), received(std::move(b)), deadline(d), count(c) {}
    ~Conn() {
      shutdown(fd, SHUT_RDWR);
      close(fd);
      count.fetch_sub(1);
    }
    const int fd;
    std::string received;
    const Clock::time_point deadline;
    std::atomic<size_t>& count;
  };

  // A connection whose request is being read (serving thread).
  struct Reading {
    int fd;
    std::string buf;
    Clock::time_point deadline;
  };

  std::string serve(int listenFd, const std::string& addr);
  // Reads what `r` has sent; false when it is done with (handed over, refused or closed).
  bool read(Reading& r);
  void dispatch(Reading& r);

  const Limits limits;
  Router router;
  utils::TaskPool workers;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{false};
  std::atomic<size_t> handed{0};  // connections with the workers, not yet closed
};

bool HttpServer::Impl::read(Reading& r) {
  char buf[4096];
  for (;;) {
    const size_t room = std::min(sizeof buf, kMaxRequestBytes - r.buf.size());
    ssize_t n = recv(r.fd, buf, room, 0);
    if (n > 0) {
      r.buf.append(buf, size_t(n));
      if (HeadComplete(r.buf)) {
        dispatch(r);
        return false;
      }
      if (r.buf.size() >= kMaxRequestBytes) {
        Refuse(r.fd, 431, "Request Header Fields Too Large");
        return false;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(r.fd);  // the peer went away before its request was whole
    return false;
  }
}

void HttpServer::Impl::dispatch(Reading& r) {
  handed.fetch_add(1);
  auto conn = std::make_shared<Conn>(r.fd, std::move(r.buf), r.deadline, handed);
  // A task dropped by a stopping pool closes its connection with it.
  workers.Post([this, conn] {
    BoundedStream strm(conn->fd, limits, std::move(conn->received), conn->deadline);
    router.Handle(strm);
  });
}

std::string HttpServer::Impl::serve(int listenFd, const std::string& addr) {
  std::vector<Reading> reading;
  std::vector<pollfd> fds;
  std::string err;
  while (!stopping.load()) {
    auto now = Clock::now();
    auto wait = kLongestWait;
    fds.assign({pollfd{listenFd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}});
    for (const Reading& r : reading) {
      fds.push_back(pollfd{r.fd, POLLIN, 0});
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now));
    }
    int rc = poll(fds.data(), fds.size(), int(std::max<int64_t>(wait.count(), 0)));
    if (rc < 0 && errno != EINTR) {
      err = fmt::format("serve tcp {}: poll: {}", addr, std::strerror(errno));
      break;
    }
    if (stopping.load()) break;
    now = Clock::now();

    // The connections being read first: those that came in this round have sent nothing yet.
    std::vector<Reading> still;
    still.reserve(reading.size());
    for (size_t i = 0; i < reading.size(); ++i) {
      Reading& r = reading[i];
      if (rc > 0 && fds[i + 2].revents != 0 && !read(r)) continue;
      if (now >= r.deadline) {
        Refuse(r.fd, 408, "Request Timeout");
        continue;
      }
      still.push_back(std::move(r));
    }
    reading.swap(still);

    if (rc > 0 && (fds[0].revents & POLLIN)) {
      for (int i = 0; i < kAcceptsPerRound; ++i) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          // EAGAIN: none left. Out of descriptors: the next round tries again.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EMFILE || errno == ENFILE ||
              errno == ENOBUFS || errno == ENOMEM) {
            break;
          }
          err = fmt::format("serve tcp {}: accept failed: {}", addr, std::strerror(errno));
          stopping.store(true);
          break;
        }
        if (reading.size() + handed.load() >= limits.connections) {
          Refuse(fd, 503, "Service Unavailable");
          continue;
        }
        reading.push_back(Reading{fd, {}, now + limits.transfer});
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &v, sizeof v);
    }
  }
  listening.store(false);
  for (Reading& r : reading) close(r.fd);
  close(listenFd);
  // Requests still queued are dropped (and their connections closed); running ones finish.
  workers.Stop();
  workers.Join();
  return err;
}

HttpServer::HttpServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { Stop(); }

httplib::Server& HttpServer::Routes() { return impl_->router; }

bool HttpServer::Listening() const { return impl_->listening.load(); }

void HttpServer::Stop() {
  impl_->stopping.store(true);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wakeFd, &one, sizeof one);
}

std::string HttpServer::Serve(const std::string& host, const std::string& port,
                              const std::string& addr) {
  int portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || end != port.data() + port.size() || portNum < 0 || portNum > 65535) {
    return fmt::format("listen tcp {}: unknown port {}", addr, port);
  }
  if (impl_->stopping.load()) return {};
  std::string err;
  const int backlog = int(std::clamp<size_t>(impl_->limits.connections, 1, 4096));
  int fd = Listen(host, portNum, backlog, addr, err);
  if (fd < 0) return err;
  impl_->listening.store(true);
  return impl_->serve(fd, addr);
}

}  // namespace debug
