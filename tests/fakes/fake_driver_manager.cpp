/*
 * Runs a gRPC server inside the test process, with handlers on gRPC's threads and a control side
 * on the test's threads, both working on state guarded by mu_. Handlers record what arrives and
 * then notify cv_, which wakes the Wait methods and AwaitResult to test their conditions again.
 * Unary handlers return a prepared answer, while streaming handlers publish a writer under the RPC
 * name for Send and EndStream to find, then read results until the stream ends. Answers and
 * refusals are looked up when a call arrives, so a test must set them beforehand.
 */
#include "fakes/fake_driver_manager.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace fakes {

// Keys and values are copied by length because gRPC exposes them as references into the call's own
// memory, which the records outlive.
Metadata CopyMetadata(const grpc::ServerContext& ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx.client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

// One open stream: a typed writer behind a lock, and the call to cancel when the test ends it.
struct FakeDriverManager::OpenStream {
  // Valid only while the handler runs. Serve unregisters the stream under mu_ before returning, so
  // code that finds it in open_ while holding mu_ may use this pointer.
  grpc::ServerContext* ctx = nullptr;
  // gRPC allows one outstanding write per stream, so concurrent Send calls queue here. It also
  // guards the clearing of write.
  std::mutex writeMu;
  std::function<bool(const google::protobuf::Message&)> write;
};

class FakeDriverManager::Service final : public driver::DriverService::Service {
 public:
  explicit Service(FakeDriverManager& dm) : dm_(dm) {}

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    HealthReply r;
    {
      // Recording and choosing the reply share one lock, so the order of records matches the order
      // of replies. With Failing and Serving queued, the first call fails, the second is served
      // and the third gets the default.
      std::lock_guard lk(dm_.mu_);
      dm_.health_.push_back({*req, CopyMetadata(*ctx)});
      if (!dm_.healthQueue_.empty()) {
        r = dm_.healthQueue_.front();
        dm_.healthQueue_.pop_front();
      } else {
        r = dm_.healthDefault_;
      }
    }
    dm_.cv_.notify_all();
    switch (r.mode) {
      case HealthReply::Mode::Fail:
        return r.failure;
      case HealthReply::Mode::Hang:
        // Cancellation does not signal cv_, hence the polling. Stopping() locks mu_ itself, so the
        // scope above must have released it by now.
        while (!ctx->IsCancelled() && !Stopping()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "hung up");
      case HealthReply::Mode::Reply:
        break;
    }
    resp->set_status(r.status);
    for (const auto& [code, msg] : r.errors) {
      auto* e = resp->add_errors();
      e->set_code(code);
      e->set_message(msg);
    }
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext* ctx, const driver::Request* req,
                     driver::Response* resp) override {
    return Unary("Event", *ctx, *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const driver::Request* req,
                          driver::Response* resp) override {
    return Unary("CommandLog", *ctx, *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const driver::Request* req,
                               driver::Response* resp) override {
    return Unary("UpdateTableData", *ctx, *req, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext* ctx, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    return Unary("FindTableData", *ctx, *req, resp);
  }

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return Serve("SchemaStream", ctx, rw,
                 [](const driver::SchemaResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return Serve("StartStream", ctx, rw,
                 [](const driver::StartResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status RunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("RunStream", ctx, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status WriteTagStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("WriteTagStream", ctx, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return Serve("BatchRunStream", ctx, rw, [](const driver::BatchRunResult& r) {
      return std::pair(r.request(), r.message());
    });
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    // The same message type travels both ways here, so Send expects a driver::Debug for this
    // stream, and the payload is taken from data().
    return Serve("DebugStream", ctx, rw,
                 [](const driver::Debug& r) { return std::pair(r.request(), r.data()); });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return Serve("HttpProxyStream", ctx, rw,
                 [](const driver::HttpProxyResult& r) { return std::pair(r.request(), r.data()); });
  }

 private:
  bool Stopping() {
    std::lock_guard lk(dm_.mu_);
    return dm_.shutdown_;
  }

  // Requests of different types share one record list, so they are kept serialized and
  // UnaryRecord::As parses them back. With no prepared answer the caller gets an empty response
  // and OK.
  grpc::Status Unary(const std::string& method, const grpc::ServerContext& ctx,
                     const google::protobuf::Message& req, driver::Response* resp) {
    std::pair<driver::Response, grpc::Status> answer{driver::Response(), grpc::Status::OK};
    {
      std::lock_guard lk(dm_.mu_);
      dm_.unary_.push_back({method, req.SerializeAsString(), CopyMetadata(ctx)});
      if (auto it = dm_.responses_.find(method); it != dm_.responses_.end()) answer = it->second;
    }
    dm_.cv_.notify_all();
    if (!answer.second.ok()) return answer.second;
    *resp = answer.first;
    return grpc::Status::OK;
  }

  // Occupies the handler's thread for the stream's whole life. This thread does the reading, while
  // writes come from whichever thread calls Send.
  template <class Req, class Res, class Extract>
  grpc::Status Serve(const std::string& method, grpc::ServerContext* ctx,
                     grpc::ServerReaderWriter<Req, Res>* rw, Extract extract) {
    auto s = std::make_shared<OpenStream>();
    s->ctx = ctx;
    s->write = [rw](const google::protobuf::Message& m) {
      // A message of another type than the stream's request gives null here, so Send returns false
      // and nothing is written.
      const Req* typed = dynamic_cast<const Req*>(&m);
      return typed && rw->Write(*typed);
    };
    size_t index = 0;
    {
      std::lock_guard lk(dm_.mu_);
      // The index stays valid because streams_ only grows; a reference could dangle when a later
      // opening reallocates the vector.
      index = dm_.streams_.size();
      dm_.streams_.push_back({method, CopyMetadata(*ctx), true});
      // A refused opening still counts for WaitOpened, but is marked closed and does not reach
      // open_ or openCount_.
      if (auto it = dm_.refused_.find(method); it != dm_.refused_.end()) {
        dm_.streams_.back().open = false;
        dm_.cv_.notify_all();
        return it->second;
      }
      // A second stream of the same method takes over the name. Both count in openCount_ and both
      // are read, but Send and EndStream reach the newer one.
      dm_.open_[method] = s;
      ++dm_.openCount_;
    }
    dm_.cv_.notify_all();

    Res res;
    // Read returns false once the client finishes writing or the call is cancelled, including
    // through EndStream or Shutdown.
    while (rw->Read(&res)) {
      auto [id, payload] = extract(res);
      {
        std::lock_guard lk(dm_.mu_);
        // A repeated id overwrites its payload but is listed again in the order: r1, r2, r1 leaves
        // two payloads and three order entries.
        dm_.results_[id] = payload;
        dm_.resultOrder_.push_back(id);
      }
      dm_.cv_.notify_all();
    }
    {
      // No write may touch the stream once this handler returns.
      std::lock_guard wl(s->writeMu);
      // Taking writeMu waits for a write in progress. A Send that fetched this stream earlier then
      // finds the function empty and returns false.
      s->write = nullptr;
    }
    {
      std::lock_guard lk(dm_.mu_);
      dm_.streams_[index].open = false;
      --dm_.openCount_;
      // The identity check keeps an older stream, when it closes, from unregistering a newer one
      // that took over the name.
      if (auto it = dm_.open_.find(method); it != dm_.open_.end() && it->second == s) {
        dm_.open_.erase(it);
      }
    }
    dm_.cv_.notify_all();
    return grpc::Status::OK;
  }

  FakeDriverManager& dm_;
};

FakeDriverManager::FakeDriverManager(int port) : FakeDriverManager(port, ServerTls{}) {}

namespace {

// A file that cannot be opened yields an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::shared_ptr<grpc::ServerCredentials> serverCredentials(
    const FakeDriverManager::ServerTls& tls) {
  // An empty certFile means plaintext, whatever the other fields hold; this is how the port-only
  // constructor gets its listener.
  if (tls.certFile.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions o(
      tls.clientCaFile.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                               : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  if (!tls.clientCaFile.empty()) o.pem_root_certs = readFile(tls.clientCaFile);
  o.pem_key_cert_pairs.push_back({readFile(tls.keyFile), readFile(tls.certFile)});
  return grpc::SslServerCredentials(o);
}

}  // namespace

FakeDriverManager::FakeDriverManager(int port, const ServerTls& tls)
    : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder b;
  // The builder stores the bound port in port_ during BuildAndStart, so with port 0 the system's
  // choice is known once the constructor ends.
  b.AddListeningPort("127.0.0.1:" + std::to_string(port), serverCredentials(tls), &port_);
  b.RegisterService(service_.get());
  server_ = b.BuildAndStart();
}

FakeDriverManager::~FakeDriverManager() { Shutdown(); }

void FakeDriverManager::Shutdown() {
  {
    // The flag is set first so that hanging health calls leave their loop. mu_ must be released
    // before the server stops, because handlers need it to finish.
    std::lock_guard lk(mu_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  if (server_) {
    // Calls still running after the 100 ms grace period are cancelled, which ends the read loops
    // in Serve and lets Wait return.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    server_->Wait();
  }
}

void FakeDriverManager::QueueHealth(HealthReply r) {
  std::lock_guard lk(mu_);
  healthQueue_.push_back(std::move(r));
}

void FakeDriverManager::SetDefaultHealth(HealthReply r) {
  std::lock_guard lk(mu_);
  healthDefault_ = std::move(r);
}

std::vector<FakeDriverManager::HealthRecord> FakeDriverManager::HealthRequests() const {
  std::lock_guard lk(mu_);
  return health_;
}

// Counts every call since construction, so to wait for one more, pass the current number of
// records plus one.
bool FakeDriverManager::WaitHealth(size_t n, Millis timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return health_.size() >= n; });
}

std::vector<FakeDriverManager::StreamRecord> FakeDriverManager::Streams() const {
  std::lock_guard lk(mu_);
  return streams_;
}

int FakeDriverManager::OpenCount() const {
  std::lock_guard lk(mu_);
  return openCount_;
}

// Looks at the present count, so a stream that opens and closes before this thread wakes can be
// missed; WaitOpened counts such openings too.
bool FakeDriverManager::WaitOpen(int n, Millis timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return openCount_ >= n; });
}

bool FakeDriverManager::WaitOpened(size_t n, Millis timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return streams_.size() >= n; });
}

// True at once if no stream has opened yet, so wait for the opening first when testing a close.
bool FakeDriverManager::WaitAllClosed(Millis timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return openCount_ == 0; });
}

// Affects new openings only; a stream that is already open keeps running.
void FakeDriverManager::RefuseStream(const std::string& method,
                                     std::optional<grpc::Status> status) {
  std::lock_guard lk(mu_);
  if (status) {
    refused_[method] = *status;
  } else {
    refused_.erase(method);
  }
}

bool FakeDriverManager::EndStream(const std::string& method) {
  std::lock_guard lk(mu_);
  auto it = open_.find(method);
  if (it == open_.end()) return false;
  // Only requests the cancellation. The stream stays registered until its handler unwinds, so true
  // does not mean it has closed yet.
  it->second->ctx->TryCancel();
  return true;
}

bool FakeDriverManager::Send(const std::string& method, const google::protobuf::Message& request) {
  std::shared_ptr<OpenStream> s;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(method);
    if (it == open_.end()) return false;
    s = it->second;
  }
  // mu_ is already released, so a write that blocks does not stop handlers from recording results.
  // The shared pointer keeps the entry alive if the stream ends meanwhile.
  std::lock_guard wl(s->writeMu);
  return s->write && s->write(request);
}

// Reading does not consume the result, so a request that reuses an id may get the earlier payload
// immediately. Use a fresh id for each request.
std::optional<std::string> FakeDriverManager::AwaitResult(const std::string& requestId,
                                                          Millis timeout) const {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return results_.count(requestId) > 0; })) {
    return std::nullopt;
  }
  return results_.at(requestId);
}

std::vector<std::string> FakeDriverManager::ResultOrder() const {
  std::lock_guard lk(mu_);
  return resultOrder_;
}

void FakeDriverManager::SetResponse(const std::string& method, driver::Response reply,
                                    grpc::Status status) {
  std::lock_guard lk(mu_);
  // Replaces any earlier answer for the method. Unary copies the entry under the same lock, so a
  // call sees either the old pair or the new one.
  responses_[method] = {std::move(reply), std::move(status)};
}

std::vector<FakeDriverManager::UnaryRecord> FakeDriverManager::UnaryRequests() const {
  std::lock_guard lk(mu_);
  return unary_;
}

bool FakeDriverManager::WaitUnary(size_t n, Millis timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return unary_.size() >= n; });
}

}  // namespace fakes
