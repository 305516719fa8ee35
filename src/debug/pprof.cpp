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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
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

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only one CPU profile can run at a time: the profiler is process-wide.
std::mutex gProfileMu;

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

void Profile(const httplib::Request& req, httplib::Response& res) {
  int64_t seconds = 0;
  if (req.has_param("seconds")) {
    std::string v = req.get_param_value("seconds");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || end != v.data() + v.size()) seconds = 0;
  }
  if (seconds <= 0) seconds = 30;

  std::unique_lock lk(gProfileMu, std::try_to_lock);
  if (!lk.owns_lock()) {
    res.status = 500;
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
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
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
  httplib::Server server;
  std::thread thread;
};

PprofServer::PprofServer() : impl_(std::make_unique<Impl>()) {}

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Stop() {
  stopping_.store(true);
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

std::shared_ptr<PprofServer> StartPprof(std::string host, std::string port) {
  auto srv = std::shared_ptr<PprofServer>(new PprofServer());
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
  s.Get("/debug/pprof/profile", Profile);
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
    // An empty host listens on every interface: "::" also accepts IPv4 where the system
    // allows dual-stack sockets, "0.0.0.0" covers systems without IPv6.
    std::string bindHost = host;
    bool bound = false;
    if (host.empty()) {
      bound = s.bind_to_port("::", portNum);
      if (!bound) bindHost = "0.0.0.0";
    }
    if (!bound) bound = s.bind_to_port(bindHost, portNum);
    if (!bound) return fail(BindError(bindHost.empty() ? "::" : bindHost, portNum, addr));
    if (!s.listen_after_bind() && !srv->stopping_.load()) {
      return fail(fmt::format("serve tcp {}: accept failed", addr));
    }
    srv->ended_.store(true);
  });
  return srv;
}

}  // namespace debug
