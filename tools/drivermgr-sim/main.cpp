// drivermgr-sim: a stand-in for the platform's driver manager, for running a driver on one
// machine. It serves DriverService, hands the driver its start configuration, prints what the
// driver does on the link and sends it requests typed on the command line or on stdin.
#include <getopt.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"

namespace {

// The texts for options, request lines and output lines have to be kept in step by hand with the
// option table in main, with Sim::Submit and with the Out calls. The defaults named here are set
// in main and in Sim::Options.
constexpr const char* kUsage = R"(usage: drivermgr-sim [options]

Serves the driver manager's DriverService so that a driver can link to it, and prints what
happens on the link: health checks, stream openings and closings, the driver's own calls (events,
run logs, table records) and the result of every request sent to the driver.

options:
  --listen HOST:PORT      address to serve on (default 127.0.0.1:9224)
  --config FILE           start configuration (JSON) sent when the start stream opens
  --start-every-open      send --config on every opening of the start stream, not only the first
  --send LINE             a request to send once its stream is open (and, with --config, once
                          the start configuration is answered); may be repeated
  --health STATUS         health answer: SERVING (default), NOT_SERVING, UNKNOWN, SERVICE_UNKNOWN
  --find-result JSON      result of the driver's FindTableData and UpdateTableData calls
                          (default {})
  --exit-when-done        exit once every request sent has its result (status 0), or when
                          --deadline passes first (status 1)
  --deadline SECONDS      limit for --exit-when-done (default 30)
  --help                  this text

request lines (from --send and from stdin, one per line):
  run <table> <device> <json command>      run a command on a device
  write <table> <device> <json command>    write data points of a device
  batch <table> <id1,id2,...> <json>       run a command on several devices
  schema                                   ask for the driver's configuration schema
  debug <data>                             send debug input
  proxy <type> <headers-json|-> <data>     proxied HTTP request (headers: {"Name":["v"]})
  start <file>                             send a start configuration
  health <STATUS>                          change the health answer
  quit                                     stop serving and exit

output lines:
  listening <address>
  health service=<id> projectId=<p> driverId=<d> -> <STATUS>
  stream open <RPC> serviceId=<..> projectId=<..> driverId=<..> driverName=<..>
  stream closed <RPC>
  sent <request id> <RPC>
  result <request id> <RPC> <result envelope JSON>
  call <RPC> <request as text>
  error <text>
)";

std::atomic<bool> g_signalled{false};
// A signal handler may do very little, so it takes no lock and prints nothing; the loop in main
// polls the flag.
void OnSignal(int) { g_signalled = true; }

std::mutex g_outMu;
template <class... A>
void Out(const A&... a) {
  // Handler threads, the sender, the stdin reader and main all print. The lock keeps their lines
  // whole, and std::endl flushes each one so that a program reading through a pipe sees it at
  // once.
  std::lock_guard lk(g_outMu);
  (std::cout << ... << a) << std::endl;
}

// Decodes pairs of hex digits in either case: "616263" becomes "abc". Text of odd length, or with
// any other character in it, is returned unchanged, so a value sent as plain text still prints.
std::string Unhex(std::string_view s) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::string(s);
    out += char(hi * 16 + lo);
  }
  return out;
}

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps line ends as they are.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<driver::HealthCheckResponse::ServingStatus> ParseStatus(const std::string& s) {
  driver::HealthCheckResponse::ServingStatus st;
  // The names are matched exactly as the enum spells them, so "serving" in lower case is refused.
  if (!driver::HealthCheckResponse::ServingStatus_Parse(s, &st)) return std::nullopt;
  return st;
}

// Splits off the first word of `rest` (leading spaces skipped).
std::string Word(std::string& rest) {
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string::npos) {
    rest.clear();
    return {};
  }
  size_t e = rest.find(' ', b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // Only the one space that ended the word is dropped. From "t1 d1 {"a": 1}" two calls take t1 and
  // d1 and leave the JSON with its inner spaces intact.
  rest = e == std::string::npos ? std::string() : rest.substr(e + 1);
  return w;
}

// Requests pass through three places. Submit puts them in queue_, SendLoop writes each to the
// stream that Serve registered in open_, and Serve takes the answered ids out of pending_. Submit,
// SendLoop and the gRPC handlers run on different threads and meet under mu_, with cv_ waking the
// sender.
class Sim final : public driver::DriverService::Service {
 public:
  struct Options {
    // Left unset, no start configuration is sent when the stream opens, and requests are not held
    // back for one.
    std::optional<std::string> config;
    bool startEveryOpen = false;
    driver::HealthCheckResponse::ServingStatus health = driver::HealthCheckResponse::SERVING;
    std::string findResult = "{}";
  };

  explicit Sim(Options o) : opt_(std::move(o)) {}

  // --- requests to the driver ---

  // Parses one request line and queues it; false (with a printed error) when it is not valid.
  bool Submit(const std::string& line) {
    std::string rest = line;
    std::string cmd = Word(rest);
    // A blank line counts as valid and does nothing.
    if (cmd.empty()) return true;
    if (cmd == "quit") {
      Quit();
      return true;
    }
    if (cmd == "health") {
      auto st = ParseStatus(Word(rest));
      if (!st) return Bad(line, "unknown status");
      // HealthCheck reads this value on gRPC threads, hence the lock.
      std::lock_guard lk(mu_);
      opt_.health = *st;
      return true;
    }
    std::string id;
    {
      std::lock_guard lk(mu_);
      // The id is taken before the arguments are checked, so a refused line uses one up: if r1 is
      // refused, the next request is r2.
      id = "r" + std::to_string(++nextId_);
    }
    std::string method;
    std::unique_ptr<google::protobuf::Message> msg;
    if (cmd == "run" || cmd == "write") {
      auto m = std::make_unique<driver::RunRequest>();
      m->set_request(id);
      // The order of these calls matters, since each Word takes the next word off rest. What
      // remains becomes the command, sent as typed without checking that it is JSON.
      m->set_tableid(Word(rest));
      m->set_id(Word(rest));
      m->set_serialno("sn-" + id);
      m->set_command(rest);
      if (m->tableid().empty() || m->id().empty()) return Bad(line, "want <table> <device> <json>");
      // Both commands use the same message type, so the method name alone decides which stream
      // carries the request.
      method = cmd == "run" ? "RunStream" : "WriteTagStream";
      msg = std::move(m);
    } else if (cmd == "batch") {
      auto m = std::make_unique<driver::BatchRunRequest>();
      m->set_request(id);
      m->set_tableid(Word(rest));
      std::stringstream ids(Word(rest));
      for (std::string one; std::getline(ids, one, ',');) {
        // Empty parts are skipped, so "a,,b" gives the ids a and b.
        if (!one.empty()) m->add_id(one);
      }
      m->set_serialno("sn-" + id);
      m->set_command(rest);
      method = "BatchRunStream";
      msg = std::move(m);
    } else if (cmd == "schema") {
      auto m = std::make_unique<driver::SchemaRequest>();
      m->set_request(id);
      method = "SchemaStream";
      msg = std::move(m);
    } else if (cmd == "debug") {
      auto m = std::make_unique<driver::Debug>();
      m->set_request(id);
      m->set_data(rest);
      method = "DebugStream";
      msg = std::move(m);
    } else if (cmd == "proxy") {
      auto m = std::make_unique<driver::HttpProxyRequest>();
      m->set_request(id);
      m->set_type(Word(rest));
      std::string headers = Word(rest);
      // A dash leaves the headers unset. The headers are taken as one word, so their JSON must not
      // contain spaces.
      if (headers != "-") m->set_headers(headers);
      m->set_data(rest);
      method = "HttpProxyStream";
      msg = std::move(m);
    } else if (cmd == "start") {
      std::string path = Word(rest);
      // The file is read when the line is submitted, so changes made to it while the request waits
      // in the queue are not sent.
      auto cfg = ReadFile(path);
      if (!cfg) return Bad(line, "cannot read " + path);
      auto m = std::make_unique<driver::StartRequest>();
      m->set_request(id);
      m->set_config(*cfg);
      method = "StartStream";
      msg = std::move(m);
    } else {
      return Bad(line, "unknown request");
    }
    {
      std::lock_guard lk(mu_);
      // The request enters the queue and pending_ under one lock. Its result therefore cannot
      // arrive before its id is known, and Done cannot see it in one place but not the other.
      queue_.push_back({method, id, std::move(msg)});
      pending_.insert(id);
    }
    cv_.notify_all();
    return true;
  }

  // Sends queued requests as their streams become open; runs until Quit.
  void SendLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Until the start configuration has been answered only start requests go out: a driver
      // gets its configuration before its first command.
      cv_.wait(lk, [&] {
        if (quit_) return true;
        // Only the head of the queue is considered. This keeps the order of the requests, and it
        // means that one whose stream is not open holds back those behind it.
        if (queue_.empty() || open_.count(queue_.front().method) == 0) return false;
        // With --config and no start stream yet, startSent_ is false and a run request waits.
        // Queuing "start1" sets startPending_, and the result for start1 clears it and lets the
        // run go.
        bool configured = !opt_.config || (startSent_ && startPending_.empty());
        return configured || queue_.front().method == "StartStream";
      });
      if (quit_) return;
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      // The copied shared_ptr keeps the Stream alive if its handler ends and removes it from open_
      // once mu_ is released.
      auto s = open_.at(q.method);
      // A write can block, and Serve needs mu_ to record results in the meantime.
      lk.unlock();
      bool ok = false;
      {
        std::lock_guard wl(s->mu);
        // Serve empties write under the same mutex before its handler returns, so a stream that
        // has ended is seen here as an empty function and its rw is not touched.
        ok = s->write && s->write(*q.msg);
      }
      if (ok) {
        Out("sent ", q.id, " ", q.method);
      } else {
        Out("error cannot send ", q.id, " on ", q.method);
      }
      lk.lock();
      // An unsent request will get no result, so its id must go or Done would stay false. It is
      // not queued again.
      if (!ok) pending_.erase(q.id);
      cv_.notify_all();
    }
  }

  // True once nothing is queued or waiting for its result.
  bool Done() {
    std::lock_guard lk(mu_);
    // Before the driver connects, the queue may be empty although the configuration is still to be
    // sent. Without this, --config with --exit-when-done would exit at once.
    bool startDue = opt_.config && !startSent_;
    return !startDue && queue_.empty() && pending_.empty();
  }
  bool Quitting() {
    std::lock_guard lk(mu_);
    return quit_;
  }
  void Quit() {
    {
      std::lock_guard lk(mu_);
      // Set under the lock so that SendLoop cannot test the flag, miss the notification and then
      // go to sleep.
      quit_ = true;
    }
    cv_.notify_all();
  }

  // --- the service ---

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    driver::HealthCheckResponse::ServingStatus st;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock, so that the answer and the printed line show the same status even
      // if it is changed meanwhile.
      st = opt_.health;
    }
    resp->set_status(st);
    Out("health service=", req->service(), " projectId=", req->projectid(),
        " driverId=", req->driverid(), " -> ", driver::HealthCheckResponse::ServingStatus_Name(st));
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const driver::Request* req,
                     driver::Response* resp) override {
    Out("call Event project=", req->project(), " data=", req->data());
    resp->set_status(true);
    return grpc::Status::OK;
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req,
                          driver::Response* resp) override {
    Out("call CommandLog project=", req->project(), " data=", req->data());
    resp->set_status(true);
    return grpc::Status::OK;
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req,
                               driver::Response* resp) override {
    Out("call UpdateTableData project=", req->project(), " data=", req->data());
    resp->set_status(true);
    // Read without mu_, because findResult does not change after construction, unlike the health
    // status.
    resp->set_result(opt_.findResult);
    return grpc::Status::OK;
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    Out("call FindTableData projectId=", req->projectid(), " service=", req->service(),
        " driverId=", req->driverid(), " tableId=", req->tableid(),
        " tableDataId=", req->tabledataid());
    resp->set_status(true);
    resp->set_result(opt_.findResult);
    return grpc::Status::OK;
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return Serve("SchemaStream", c, rw,
                 [](const driver::SchemaResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status StartStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return Serve("StartStream", c, rw,
                 [](const driver::StartResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status RunStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("RunStream", c, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("WriteTagStream", c, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return Serve("BatchRunStream", c, rw, [](const driver::BatchRunResult& r) {
      return std::pair(r.request(), r.message());
    });
  }
  grpc::Status DebugStream(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    // Debug uses one message type in both directions, so the payload of the answer is in the same
    // data field as the request.
    return Serve("DebugStream", c, rw,
                 [](const driver::Debug& r) { return std::pair(r.request(), r.data()); });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return Serve("HttpProxyStream", c, rw,
                 [](const driver::HttpProxyResult& r) { return std::pair(r.request(), r.data()); });
  }

 private:
  // Joins the sender to one open stream. The mutex guards write, both while it is called and when
  // it is emptied at the end of the stream.
  struct Stream {
    std::mutex mu;
    std::function<bool(const google::protobuf::Message&)> write;
  };
  struct Queued {
    std::string method;
    std::string id;
    // Its concrete type must be the request type of the stream that method names; the cast in
    // Serve turns any other into a failed send.
    std::unique_ptr<google::protobuf::Message> msg;
  };

  bool Bad(const std::string& line, const std::string& why) {
    Out("error ", why, ": ", line);
    return false;
  }

  static std::string Meta(const grpc::ServerContext& c, const std::string& key) {
    auto it = c.client_metadata().find(key);
    if (it == c.client_metadata().end()) return "";
    // The metadata value is not null-terminated, so its length has to be passed along.
    return Unhex(std::string_view(it->second.data(), it->second.size()));
  }

  template <class Req, class Res, class Extract>
  grpc::Status Serve(const std::string& method, grpc::ServerContext* c,
                     grpc::ServerReaderWriter<Req, Res>* rw, Extract extract) {
    // Each stream method runs through here and stays for the life of its stream, since returning
    // ends the stream. This thread does the reading, while the writing is left to SendLoop.
    auto s = std::make_shared<Stream>();
    s->write = [rw](const google::protobuf::Message& m) {
      auto* typed = dynamic_cast<const Req*>(&m);
      return typed && rw->Write(*typed);
    };
    Out("stream open ", method, " serviceId=", Meta(*c, "serviceid"),
        " projectId=", Meta(*c, "projectid"), " driverId=", Meta(*c, "driverid"),
        " driverName=", Meta(*c, "drivername"));
    {
      std::lock_guard lk(mu_);
      // A newer opening of the same method replaces the older one, and later requests go to the
      // newer.
      open_[method] = s;
      // On a reopening startSent_ is already true, so the configuration goes out again only with
      // --start-every-open.
      if (method == "StartStream" && opt_.config && (opt_.startEveryOpen || !startSent_)) {
        startSent_ = true;
        auto m = std::make_unique<driver::StartRequest>();
        std::string id = "start" + std::to_string(++startId_);
        startPending_ = id;
        m->set_request(id);
        m->set_config(*opt_.config);
        // Placed at the front so that it goes ahead of requests queued before the driver
        // connected.
        queue_.push_front({method, id, std::move(m)});
        pending_.insert(id);
      }
    }
    cv_.notify_all();

    Res res;
    // Read returns false once the driver has finished sending or the call is broken off, including
    // by the shutdown in main.
    while (rw->Read(&res)) {
      auto [id, payload] = extract(res);
      Out("result ", id, " ", method, " ", payload);
      {
        std::lock_guard lk(mu_);
        // An id that is not pending changes nothing here, though its result has already been
        // printed.
        pending_.erase(id);
        if (id == startPending_) startPending_.clear();
      }
      cv_.notify_all();
    }
    {
      // Waits for a write in progress to finish. rw is valid only until this handler returns, so
      // it must be out of the sender's reach by then.
      std::lock_guard wl(s->mu);
      s->write = nullptr;
    }
    {
      std::lock_guard lk(mu_);
      // If the driver has reconnected, the entry may already belong to the newer stream; comparing
      // the pointers keeps this older handler from removing it.
      if (auto it = open_.find(method); it != open_.end() && it->second == s) open_.erase(it);
    }
    Out("stream closed ", method);
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Options opt_;
  // Set when the configuration is queued, not when it is written, and never reset.
  bool startSent_ = false;
  bool quit_ = false;
  int nextId_ = 0;
  int startId_ = 0;
  std::string startPending_;  // id of the configuration start awaiting its result
  // Keyed by RPC name, so it holds at most one stream for each method.
  std::map<std::string, std::shared_ptr<Stream>> open_;
  std::deque<Queued> queue_;
  // Ids of requests queued or sent and still without a result. An id stays here after its request
  // leaves queue_, so Done checks both.
  std::set<std::string> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9224";
  Sim::Options opt;
  std::vector<std::string> sends;
  bool exitWhenDone = false;
  double deadline = 30;

  // Numbering from 1 keeps these apart from 0 and from the '?' that getopt_long returns for a bad
  // option, which goes to the default case.
  enum { kListen = 1, kConfig, kEvery, kSend, kHealth, kFind, kExit, kDeadline, kHelp };
  const option longs[] = {{"listen", required_argument, nullptr, kListen},
                          {"config", required_argument, nullptr, kConfig},
                          {"start-every-open", no_argument, nullptr, kEvery},
                          {"send", required_argument, nullptr, kSend},
                          {"health", required_argument, nullptr, kHealth},
                          {"find-result", required_argument, nullptr, kFind},
                          {"exit-when-done", no_argument, nullptr, kExit},
                          {"deadline", required_argument, nullptr, kDeadline},
                          {"help", no_argument, nullptr, kHelp},
                          {nullptr, 0, nullptr, 0}};
  opterr = 1;
  for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    switch (c) {
      case kListen:
        listen = optarg;
        break;
      case kConfig: {
        auto cfg = ReadFile(optarg);
        if (!cfg) {
          std::cerr << "drivermgr-sim: cannot read " << optarg << "\n";
          return 2;
        }
        opt.config = *cfg;
        break;
      }
      case kEvery:
        opt.startEveryOpen = true;
        break;
      case kSend:
        sends.emplace_back(optarg);
        break;
      case kHealth: {
        auto st = ParseStatus(optarg);
        if (!st) {
          std::cerr << "drivermgr-sim: unknown health status " << optarg << "\n";
          return 2;
        }
        opt.health = *st;
        break;
      }
      case kFind:
        opt.findResult = optarg;
        break;
      case kExit:
        exitWhenDone = true;
        break;
      case kDeadline:
        try {
          // Fractions are accepted: 0.5 becomes 500 ms where the limit is worked out below.
          deadline = std::stod(optarg);
        } catch (const std::exception&) {
          std::cerr << "drivermgr-sim: bad --deadline " << optarg << "\n";
          return 2;
        }
        break;
      case kHelp:
        std::cout << kUsage;
        return 0;
      default:
        std::cerr << kUsage;
        return 2;
    }
  }

  Sim sim(opt);
  // Queued before the server starts, so these lines come ahead of anything typed on stdin, and a
  // bad one ends the program before it listens.
  for (const auto& s : sends) {
    if (!sim.Submit(s)) return 2;
  }

  int port = 0;
  grpc::ServerBuilder b;
  // The port actually bound is stored in port. Asking for port 0 lets the system choose one, and
  // the listening line then shows the choice.
  b.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  b.SetMaxReceiveMessageSize(100 << 20);
  b.SetMaxSendMessageSize(100 << 20);
  b.RegisterService(&sim);
  auto server = b.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "drivermgr-sim: cannot listen on " << listen << "\n";
    return 1;
  }
  // The last colon is the one before the port, so an IPv6 host such as [::1] keeps its own colons.
  Out("listening ", listen.substr(0, listen.rfind(':')), ":", port);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::thread sender([&] { sim.SendLoop(); });
  // Reads request lines until stdin ends; the thread is left behind at exit (a read cannot be
  // interrupted portably).
  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Lines with Windows line ends would otherwise carry the '\r' into the last argument.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      sim.Submit(line);
    }
  }).detach();

  int status = 0;
  // The limit runs from here, so the time the driver takes to connect counts towards it.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<int64_t>(deadline * 1000));
  while (!g_signalled && !sim.Quitting()) {
    if (exitWhenDone) {
      // Checked before the deadline, so requests that finish just as the time runs out still give
      // status 0.
      if (sim.Done()) break;
      if (std::chrono::steady_clock::now() > until) {
        Out("error deadline passed with requests unanswered");
        status = 1;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sim.Quit();
  sender.join();
  // The handlers sit in Read for as long as the driver keeps its streams open. After the 500 ms
  // the remaining calls are cancelled, which lets them return.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  // std::_Exit flushes no streams and runs no destructors, so the output is flushed here. It also
  // means that sim is not destroyed while the detached reader can still use it.
  std::cout.flush();
  // The stdin reader may still block in a read.
  std::_Exit(status);
}
