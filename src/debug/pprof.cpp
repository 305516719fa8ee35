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

#include "debug/http_server.h"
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

}  // namespace

struct PprofServer::Impl {
  explicit Impl(Limits limits) : http(limits), server(http.Routes()) {}
  HttpServer http;
  httplib::Server& server;
  Cancel cancel;
  std::thread thread;
};

PprofServer::PprofServer(Limits limits) : impl_(std::make_unique<Impl>(limits)) {}

PprofServer::~PprofServer() { Stop(); }

void PprofServer::Stop() {
  {
    std::lock_guard lk(impl_->cancel.mu);
    impl_->cancel.stopping = true;
  }
  impl_->cancel.cv.notify_all();
  impl_->http.Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool PprofServer::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (ended_.load() || impl_->http.Listening()) return true;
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
  s.Get("/debug/", Index);
  s.Get("/debug/pprof/", Index);
  s.Get("/debug/pprof/cmdline", Cmdline);
  // No page takes a body: one is refused (413) instead of read (HttpServer). Reading the request
  // and writing the answer are bounded by `limits`; a profile holds one of the two workers while
  // it runs.
  s.Get("/debug/pprof/profile",
        [cancel = &srv->impl_->cancel](const httplib::Request& req, httplib::Response& res) {
          Profile(req, res, *cancel);
        });
  s.Get("/debug/pprof/heap", Heap);
  s.Get("/debug/pprof/threads", Threads);
  s.Get("/debug/channelz", Channelz);

  srv->impl_->thread = std::thread([srv = srv.get(), host, port, addr] {
    if (std::string err = srv->impl_->http.Serve(host, port, addr); !err.empty()) {
      logger::Errorf("pprof启动: 地址={}. {}", addr, err);
    }
    srv->ended_.store(true);
  });
  return srv;
}

}  // namespace debug
