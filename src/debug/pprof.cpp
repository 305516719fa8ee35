// The profiling endpoint: an HTTP server in a thread of its own that serves run-time diagnostics
// under /debug/. It is optional (pprof.enable) and never affects the rest of the process: a
// failure to bind or serve is logged once and the thread ends.
#include "debug/pprof.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"

namespace debug {

std::string PprofAddress(std::string_view host, std::string_view port) {
  std::string addr;
  if (host.find(':') != std::string_view::npos) {
    addr.reserve(host.size() + port.size() + 3);
    addr += '[';
    addr += host;
    addr += "]:";
  } else {
    addr += host;
    addr += ':';
  }
  addr += port;
  return addr;
}

std::string PprofHost(std::string host) {
  // Loopback rather than every interface: a safer default than an open, unauthenticated
  // diagnostics port, chosen on purpose (see the header).
  if (host.empty()) return "127.0.0.1";
  return host;
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only one CPU profile can run at a time: the profiler is process-wide, shared by every server
// of the process.
std::mutex gProfileMu;

// The length of a profile when the request names none.
constexpr int64_t kDefaultProfileSeconds = 30;

// Wakes a running profile when its server stops, so that stopping never waits out a profile.
struct Cancel {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
};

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

const char kIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "<p>/debug/pprof/</p>\n"
    "<ul>\n"
    "<li><a href=\"/debug/pprof/cmdline\">cmdline</a>: the command line of this process, its "
    "arguments separated by NUL bytes</li>\n"
    "<li><a href=\"/debug/pprof/profile\">profile</a>: a CPU profile in pprof format; "
    "?seconds=N sets its length (default 30)</li>\n"
    "<li><a href=\"/debug/pprof/heap\">heap</a>: allocator statistics; ?format=xml for the "
    "allocator's full report</li>\n"
    "<li><a href=\"/debug/pprof/threads\">threads</a>: the threads of this process</li>\n"
    "<li><a href=\"/debug/channelz\">channelz</a>: gRPC channels and their state (JSON)</li>\n"
    "</ul>\n"
    "</body></html>\n";

void Index(const httplib::Request&, httplib::Response& res) {
  res.set_content(kIndex, "text/html; charset=utf-8");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  res.set_content(ReadFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
}

// The length asked for by ?seconds=: the default when absent, nothing unless a whole number from
// 1 to kMaxProfileSeconds. A longer request is refused rather than shortened, so a profile never
// covers less time than its reader believes.
std::optional<int64_t> ProfileSeconds(const httplib::Request& req) {
  if (!req.has_param("seconds")) return kDefaultProfileSeconds;
  std::string v = req.get_param_value("seconds");
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (seconds < 1 || seconds > kMaxProfileSeconds) return std::nullopt;
  return seconds;
}

void Profile(const httplib::Request& req, httplib::Response& res, Cancel& cancel) {
  std::optional<int64_t> seconds = ProfileSeconds(req);
  if (!seconds) {
    res.status = 400;
    res.set_content(
        fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds),
        "text/plain; charset=utf-8");
    return;
  }

  // A second profile is refused at once rather than queued: waiting would hold a server thread
  // for up to a whole profile, and the caller can simply ask again.
  std::unique_lock lk(gProfileMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    res.status = 409;
    res.set_content("Could not enable CPU profiling: profiling already in progress\n",
                    "text/plain; charset=utf-8");
    return;
  }
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/ravo-cpu-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content(fmt::format("Could not create profile file: {}\n", std::strerror(errno)),
                    "text/plain; charset=utf-8");
    return;
  }
  close(fd);
  if (!ProfilerStart(path.c_str())) {
    unlink(path.c_str());
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
    return;
  }
  bool stopping;
  {
    std::unique_lock cl(cancel.mu);
    stopping =
        cancel.cv.wait_for(cl, std::chrono::seconds(*seconds), [&] { return cancel.stopping; });
  }
  ProfilerStop();
  if (stopping) {
    unlink(path.c_str());
    res.status = 503;
    res.set_content("profiling interrupted: the server is stopping\n", "text/plain; charset=utf-8");
    return;
  }
  std::string body = ReadFile(path);
  unlink(path.c_str());
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(body), "application/octet-stream");
}

void Heap(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("format") == "xml") {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (f) {
      malloc_info(0, f);
      std::fclose(f);
      res.set_content(std::string(buf, size), "text/xml; charset=utf-8");
      std::free(buf);
      return;
    }
  }
  struct mallinfo2 mi = mallinfo2();
  std::string out;
  fmt::format_to(std::back_inserter(out),
                 "# allocator statistics (bytes)\n"
                 "arena {}\nordblks {}\nsmblks {}\nhblks {}\nhblkhd {}\nusmblks {}\n"
                 "fsmblks {}\nuordblks {}\nfordblks {}\nkeepcost {}\n",
                 mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.usmblks, mi.fsmblks,
                 mi.uordblks, mi.fordblks, mi.keepcost);
  std::string status = ReadFile("/proc/self/status");
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss")) out += "# " + line + "\n";
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Threads(const httplib::Request&, httplib::Response& res) {
  std::vector<long> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      tids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = fmt::format("threads: {}\n", tids.size());
  for (long tid : tids) {
    std::string base = fmt::format("/proc/self/task/{}/", tid);
    std::string name = ReadFile(base + "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state is the field after the parenthesised name in stat.
    std::string stat = ReadFile(base + "stat");
    char state = '?';
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size())
      state = stat[p + 2];
    fmt::format_to(std::back_inserter(out), "{} {} {}\n", tid, state, name);
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Channelz(const httplib::Request&, httplib::Response& res) {
  // grpc_init is reference counted: this keeps the runtime alive for the call whether or not
  // the link has been started.
  grpc_init();
  char* json = grpc_channelz_get_top_channels(0);
  std::string body = json ? json : "{}";
  if (json) gpr_free(json);
  grpc_shutdown();
  res.set_content(body, "application/json");
}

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

struct PprofServer::Impl {
  explicit Impl(Limits limits) : server(limits) {}
  BoundedServer server;
  Cancel cancel;
  std::thread thread;
};

PprofServer::PprofServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Stop() {
  stopping_.store(true);
  {
    std::lock_guard lk(impl_->cancel.mu);
    impl_->cancel.stopping = true;
  }
  impl_->cancel.cv.notify_all();
  // The server may still be binding: keep asking it to stop until its thread has ended.
  while (impl_->thread.joinable() && !ended_.load()) {
    impl_->server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool PprofServer::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ended_.load() || impl_->server.is_running()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port, Limits limits) {
  auto srv = std::shared_ptr<PprofServer>(new PprofServer(limits));
  host = PprofHost(std::move(host));
  std::string addr = PprofAddress(host, port);
  logger::Infof("pprof启动: 地址={}", addr);

  httplib::Server& s = srv->impl_->server;
  // Plain address reuse, as other listeners expect: SO_REUSEPORT (the library's default) would
  // let a second process share a port that is already taken.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  s.Get("/debug/", Index);
  s.Get("/debug/pprof/", Index);
  s.Get("/debug/pprof/cmdline", Cmdline);
  // No page takes a body: one is refused (413) instead of read. The request line, headers and
  // every read and write are bounded by the connection's stream (BoundedStream, `limits`).
  s.set_payload_max_length(0);
  s.Get("/debug/pprof/profile",
        [cancel = &srv->impl_->cancel](const httplib::Request& req, httplib::Response& res) {
          Profile(req, res, *cancel);
        });
  s.Get("/debug/pprof/heap", Heap);
  s.Get("/debug/pprof/threads", Threads);
  s.Get("/debug/channelz", Channelz);

  srv->impl_->thread = std::thread([srv = srv.get(), host, port, addr] {
    httplib::Server& s = srv->impl_->server;
    auto fail = [&](const std::string& err) {
      logger::Errorf("pprof启动: 地址={}. {}", addr, err);
      srv->ended_.store(true);
    };
    int portNum = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (ec != std::errc() || end != port.data() + port.size() || portNum < 0 || portNum > 65535) {
      return fail(fmt::format("listen tcp {}: unknown port {}", addr, port));
    }
    if (!s.bind_to_port(host, portNum)) return fail(BindError(host, portNum, addr));
    if (!s.listen_after_bind() && !srv->stopping_.load()) {
      return fail(fmt::format("serve tcp {}: accept failed", addr));
    }
    srv->ended_.store(true);
  });
  return srv;
}

}  // namespace debug
