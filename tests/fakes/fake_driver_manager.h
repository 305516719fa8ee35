// An in-process driver manager: serves DriverService on a free 127.0.0.1 port, records what the
// driver sends (call metadata, health requests, unary requests, stream openings, results) and
// lets a test push requests down any open stream and wait for their results.
//
//   fakes::FakeDriverManager dm;                        // listening at once
//   grpcConfig.Port = dm.Port();
//   client.Start(&app, drv);
//   ASSERT_TRUE(dm.WaitOpen(7, 5s));                    // all seven streams open
//   driver::RunRequest rq; rq.set_request("r1"); ...
//   ASSERT_TRUE(dm.Send("RunStream", rq));
//   auto env = dm.AwaitResult("r1", 5s);                // {"code":200,"error":"","result":...}
//
// Streams are named by their RPC: "SchemaStream", "StartStream", "RunStream", "WriteTagStream",
// "BatchRunStream", "DebugStream", "HttpProxyStream". Thread-safe throughout.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.grpc.pb.h"

namespace fakes {

using Metadata = std::multimap<std::string, std::string>;
using Millis = std::chrono::milliseconds;

class FakeDriverManager {
 public:
  // How one health call is answered.
  struct HealthReply {
    enum class Mode { Reply, Hang, Fail };
    Mode mode = Mode::Reply;
    driver::HealthCheckResponse::ServingStatus status = driver::HealthCheckResponse::SERVING;
    std::vector<std::pair<driver::Error::ErrorCode, std::string>> errors;
    grpc::Status failure{grpc::StatusCode::UNAVAILABLE, "health unavailable"};

    static HealthReply Serving() { return {}; }
    static HealthReply Status(driver::HealthCheckResponse::ServingStatus s) {
      HealthReply r;
      r.status = s;
      return r;
    }
    static HealthReply Failing() {
      HealthReply r;
      r.mode = Mode::Fail;
      return r;
    }
    static HealthReply Hanging() {
      HealthReply r;
      r.mode = Mode::Hang;
      return r;
    }
  };

  struct StreamRecord {
    std::string method;
    Metadata metadata;
    bool open = true;
  };

  struct HealthRecord {
    driver::HealthCheckRequest request;
    Metadata metadata;
  };

  // A unary request as received: the RPC name, the request and the caller's metadata.
  struct UnaryRecord {
    std::string method;
    std::string request;  // serialized request message
    Metadata metadata;
    template <class M>
    M As() const {
      M m;
      m.ParseFromString(request);
      return m;
    }
  };

  // PEM files of a TLS listener (SslServerCredentials).
  struct ServerTls {
    std::string certFile, keyFile;
    std::string clientCaFile;  // set: a client certificate signed by it is required
  };

  // Listens on 127.0.0.1 with a port chosen by the system; `port` > 0 asks for that port.
  explicit FakeDriverManager(int port = 0);
  // The same, speaking TLS only.
  FakeDriverManager(int port, const ServerTls& tls);
  ~FakeDriverManager();
  FakeDriverManager(const FakeDriverManager&) = delete;
  FakeDriverManager& operator=(const FakeDriverManager&) = delete;

  int Port() const { return port_; }
  // Stops serving: every open call ends. Idempotent.
  void Shutdown();

  // --- health ---
  // Replies used in order, one per call; when none is queued the default reply answers.
  void QueueHealth(HealthReply r);
  void SetDefaultHealth(HealthReply r);
  std::vector<HealthRecord> HealthRequests() const;
  // Waits until at least n health calls have arrived.
  bool WaitHealth(size_t n, Millis timeout) const;

  // --- streams ---
  // Every stream opening seen, in order.
  std::vector<StreamRecord> Streams() const;
  // Number of streams open right now.
  int OpenCount() const;
  // Waits until at least n streams are open at once.
  bool WaitOpen(int n, Millis timeout) const;
  // Waits until at least n stream openings were seen in total.
  bool WaitOpened(size_t n, Millis timeout) const;
  // Waits until no stream is open.
  bool WaitAllClosed(Millis timeout) const;
  // Answers every later opening of this stream at once with the status (empty status: serve).
  void RefuseStream(const std::string& method, std::optional<grpc::Status> status);
  // Ends the currently open stream of this kind (the driver sees the call cancelled).
  bool EndStream(const std::string& method);

  // Sends a request down the open stream of this kind; false when none is open.
  bool Send(const std::string& method, const google::protobuf::Message& request);
  // The result payload (the JSON envelope) sent for the request id, once it has arrived.
  std::optional<std::string> AwaitResult(const std::string& requestId, Millis timeout) const;
  // Request ids of all results received, in arrival order.
  std::vector<std::string> ResultOrder() const;

  // --- unary calls ---
  // The answer to every later call of this RPC ("Event", "CommandLog", "UpdateTableData",
  // "FindTableData"): the status, and the reply when the status is OK.
  void SetResponse(const std::string& method, driver::Response reply,
                   grpc::Status status = grpc::Status::OK);
  std::vector<UnaryRecord> UnaryRequests() const;
  bool WaitUnary(size_t n, Millis timeout) const;

  class Service;

 private:
  friend class Service;
  struct OpenStream;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<HealthReply> healthQueue_;
  HealthReply healthDefault_;
  std::vector<HealthRecord> health_;
  std::vector<StreamRecord> streams_;
  std::map<std::string, std::shared_ptr<OpenStream>> open_;  // method -> newest open stream
  int openCount_ = 0;
  std::map<std::string, grpc::Status> refused_;
  std::map<std::string, std::string> results_;
  std::vector<std::string> resultOrder_;
  std::map<std::string, std::pair<driver::Response, grpc::Status>> responses_;
  std::vector<UnaryRecord> unary_;
  bool shutdown_ = false;

  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// The request metadata of a server call as plain strings.
Metadata CopyMetadata(const grpc::ServerContext& ctx);

}  // namespace fakes
