// Who this driver process is to the platform, and the one setting that changes at run time.
//
//   driver::Identity id{"svc", "p1", "d1", "网关驱动"};
//   auto group = std::make_shared<driver::GroupId>("g0");
//   group->Set("g1");                      // a start request named another group
//   log.With("group", group->Get());
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace driver {

// The identity settings: the call metadata, the health check and the bus topics carry them.
struct Identity {
  std::string ServiceID;
  std::string Project;
  std::string DriverID;
  std::string DriverName;
};

// The driver group id. Settings give the first value; a start request may replace it while
// other threads read it for their log fields. Reads and writes are atomic.
class GroupId {
 public:
  explicit GroupId(std::string initial = {})
      : v_(std::make_shared<const std::string>(std::move(initial))) {}

  std::string Get() const { return *v_.load(); }
  void Set(std::string id) { v_.store(std::make_shared<const std::string>(std::move(id))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

}  // namespace driver
