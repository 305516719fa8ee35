// The host's end of the process: an Exit request wakes Serve, which drains (the driver stops
// reading, the link stops, the bus closes) before it returns the status; a drain that overruns
// mq.closeTimeout is cut off with one error line, on the simulated clock.
#include <future>
#include <mutex>
#include <thread>

#include "host_fixture.h"
#include "utils/time_source.h"

namespace hosttest {
namespace {

using namespace std::chrono_literals;

// A driver that records the host's calls at the end of the process.
class EndingDriver final : public driver::Driver {
 public:
  explicit EndingDriver(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  utils::Result<utils::Value> BatchRun(const utils::Context&, driver::App&,
                                       const entity::BatchCommand&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> Debug(const utils::Context&, driver::App&,
                                    const std::string&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> HttpProxy(const utils::Context&, driver::App&, const std::string&,
                                        const driver::Headers&, const std::string&) override {
    return utils::Value();
  }
  utils::Result<utils::Value> Run(const utils::Context&, driver::App&,
                                  const entity::Command&) override {
    return utils::Value();
  }
  utils::Result<std::string> Schema(const utils::Context&, driver::App&) override { return ""; }
  utils::Result<void> Start(const utils::Context&, driver::App&, const std::string&) override {
    return {};
  }
  utils::Result<void> Stop(const utils::Context&, driver::App&) override {
    note_("driver stop");
    return {};
  }
  void StopReading() override { note_("stop reading"); }
  utils::Result<utils::Value> WriteTag(const utils::Context&, driver::App&,
                                       const entity::Command&) override {
    return utils::Value();
  }

 private:
  std::function<void(const std::string&)> note_;
};

class DrainTest : public HostTest {
 protected:
  // A host whose bus close notes itself (after `closeWaits`, when set) and whose exits are
  // counted; its drain bound runs on `sim`.
  std::shared_ptr<host::Host> BuildEnding(std::shared_future<void> closeWaits = {},
                                          std::function<size_t()> unsettled = {}) {
    host::AppOptions o;
    o.time = &sim;
    o.unsettled = std::move(unsettled);
    o.exit = [this](int status) {
      std::lock_guard l(mu);
      exits.push_back(status);
    };
    o.openMQ = [this, closeWaits](const mq::Config&) {
      mq::CloseFunc close = [this, closeWaits] {
        // The link has stopped before the bus closes.
        Note(fmt::format("bus close (link stops: {})", link_->Stops()));
        closeStarted.set_value();
        if (closeWaits.valid()) closeWaits.wait();
        Note("bus closed");
      };
      return utils::Result<std::pair<std::shared_ptr<mq::MQ>, mq::CloseFunc>>(
          std::pair{std::shared_ptr<mq::MQ>(bus_), std::move(close)});
    };
    return Build(std::move(o));
  }
  void Note(const std::string& what) {
    std::lock_guard l(mu);
    notes.push_back(what);
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu);
    return notes;
  }
  std::vector<int> Exits() {
    std::lock_guard l(mu);
    return exits;
  }
  std::shared_ptr<EndingDriver> Driver() {
    return std::make_shared<EndingDriver>([this](const std::string& s) { Note(s); });
  }

  utils::SimTimeSource sim;
  std::promise<void> closeStarted;
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<int> exits;
};

TEST_F(DrainTest, AnExitRequestDrainsInOrderAndReturnsItsStatus) {
  auto h = BuildEnding();
  ASSERT_NE(h, nullptr);
  std::future<int> served = std::async(std::launch::async, [&] { return h->Serve(Driver()); });
  h->Exit(7);
  h->Exit(1);  // a later request changes nothing
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), 7);
  // No stop signal: the driver's Stop (with its "reload..") is not called, only StopReading.
  EXPECT_EQ(Notes(),
            (std::vector<std::string>{"stop reading", "bus close (link stops: 1)", "bus closed"}));
  EXPECT_TRUE(Exits().empty());  // Serve returns; Start is what ends the process
  for (const auto& m : Messages()) EXPECT_EQ(m.find("关闭"), std::string::npos) << m;
}

TEST_F(DrainTest, AnExitRequestedBeforeServeWaitsIsServedAtOnce) {
  auto h = BuildEnding();
  ASSERT_NE(h, nullptr);
  h->Exit(0);
  std::future<int> served = std::async(std::launch::async, [&] { return h->Serve(Driver()); });
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  EXPECT_EQ(link_->Starts(), 1);
  EXPECT_EQ(link_->Stops(), 1);
}

// The bus close hangs: at mq.closeTimeout after the request, one error line names the step and
// what is left, and the process ends with the requested status; not a moment before.
TEST_F(DrainTest, ADrainThatOverrunsIsCutOffWithOneLineNamingWhatIsLeft) {
  struct Case {
    const char* name;
    std::string spoolDir;
    std::function<size_t()> unsettled;
    std::string left;
  };
  const Case cases[] = {
      {"with a spool", "spool", [] { return size_t{12}; }, "12 条消息未确认, 未存入spool"},
      {"without a spool", "", [] { return size_t{3}; }, "3 条消息未确认"},
      {"nothing in flight", "spool", [] { return size_t{0}; }, "没有未确认的消息"},
      {"not counted", "", nullptr, "未确认的消息数未知"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    notes.clear();
    exits.clear();
    closeStarted = std::promise<void>();
    cfg_.MQ.Spool.Dir = c.spoolDir;
    cfg_.MQ.CloseTimeout = 3s;
    std::promise<void> release;
    auto h = BuildEnding(release.get_future().share(), c.unsettled);
    ASSERT_NE(h, nullptr);
    std::future<int> served = std::async(std::launch::async, [&] { return h->Serve(Driver()); });
    h->Exit(0);
    ASSERT_EQ(closeStarted.get_future().wait_for(10s), std::future_status::ready);

    sim.Advance(3s - 1ms);
    EXPECT_TRUE(Exits().empty());
    sim.Advance(1ms);
    EXPECT_EQ(Exits(), std::vector<int>{0});
    const std::string line =
        "关闭超时: 关闭消息队列在 3s 内未完成 (mq.closeTimeout), 强制退出: " + c.left;
    size_t errors = 0;
    for (const auto& l : Lines()) {
      if (l.level != "ERROR") continue;
      ++errors;
      EXPECT_EQ(l.msg, line);
    }
    EXPECT_EQ(errors, 1u);

    // A close that ends after the cut changes nothing more.
    release.set_value();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(served.get(), 0);
    EXPECT_EQ(Exits(), std::vector<int>{0});
  }
}

// A drain that ends in time leaves no line and no exit of its own: the cut-off is dropped.
TEST_F(DrainTest, ADrainInTimeDropsItsCutOff) {
  cfg_.MQ.CloseTimeout = 3s;
  auto h = BuildEnding({}, [] { return size_t{5}; });
  ASSERT_NE(h, nullptr);
  std::future<int> served = std::async(std::launch::async, [&] { return h->Serve(Driver()); });
  h->Exit(0);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  sim.Advance(1h);
  EXPECT_TRUE(Exits().empty());
  for (const auto& l : Lines()) EXPECT_NE(l.level, "ERROR") << l.msg;
}

}  // namespace
}  // namespace hosttest
