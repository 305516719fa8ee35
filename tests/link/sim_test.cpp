// The driver-manager simulator against the real link: the start configuration reaches the driver
// when the start stream opens, request lines reach their streams, and every result is printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_app.h"
#include "fakes/fake_driver.h"
#include "link/client.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// A child process whose standard output is collected line by line.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only standard output goes to the pipe; standard error stays the test's own.
      dup2(out[1], STDOUT_FILENO);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, STDIN_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process image. execv needs the closing null.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which exit would run and flush a second time.
      _exit(127);
    }
    // While the parent keeps a write end open, read never reports end of file and the reader
    // thread could not finish.
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char buf[4096];
      // A read may end in the middle of a line. After "ab\ncd", "ab" is stored and "cd" waits in
      // partial for its newline.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        partial.append(buf, size_t(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          std::lock_guard lk(mu_);
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
        }
      }
      close(fd);
    });
  }
  ~Process() {
    // Once Wait has reaped the child, its pid may belong to another process, so it must not be
    // signalled. Killing comes before the join because the child's end closes the pipe and
    // releases the reader.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // The first line starting with the prefix, waiting for it up to the timeout.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        // The inner scope drops the lock before the sleep, so the reader can add lines. Every
        // round searches from the start, so lines printed before the call are found too.
        std::lock_guard lk(mu_);
        for (const auto& l : lines_) {
          if (l.starts_with(prefix)) return l;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // The exit status, or -1 when the process has not ended within the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // With WNOHANG, waitpid returns 0 while the child is still running, which keeps the loop
      // polling.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  // Started in the constructor body, when mu_ and lines_ below already exist, and joined by the
  // destructor before they are destroyed.
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(DriverManagerSim, ServesTheLinkAndPrintsEveryResult) {
  const char* buildDir = std::getenv("RAVO_BUILD_DIR");
  ASSERT_NE(buildDir, nullptr);
  std::string sim = std::string(buildDir) + "/tools/drivermgr-sim/drivermgr-sim";
  std::string config = ::testing::TempDir() + "sim_start.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // simulator starts.
  std::ofstream(config) << R"({"debug":false,"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";

  // Port 0 lets the system pick a free port, which the test reads back from the "listening" line.
  // The four requests are answered as r1 to r4, in the order given here.
  Process p({sim, "--listen", "127.0.0.1:0", "--config", config, "--send", R"(run t1 d1 {"v": 1})",
             "--send", "batch t1 d1,d2 {}", "--send", "schema", "--send",
             "proxy get {\"A\":[\"1\"]} body", "--exit-when-done", "--deadline", "20"});
  std::string listening = p.WaitLine("listening 127.0.0.1:", 10s);
  ASSERT_FALSE(listening.empty()) << p.Output();

  support::LogCapture logs(4);
  drivergrpc::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::stoi(listening.substr(listening.rfind(':') + 1));
  cfg.WaitTime = 100ms;
  cfg.Timeout = 600s;
  cfg.Health.RequestTime = 500ms;
  cfg.Limit = 100;

  fakes::FakeApp app;
  auto drv = std::make_shared<fakes::FakeDriver>();
  drv->schema = "{}";
  {
    // Declared after app and drv, so it is destroyed before them. The wait sits inside this scope
    // because the simulator needs a live client to finish its requests.
    drivergrpc::Client client(cfg, driver::Identity{"svc", "p1", "d1", "网关"}, nullptr);
    client.Start(&app, drv, nullptr);
    EXPECT_EQ(p.Wait(20s), 0) << p.Output();
  }
  // The process has ended, but the reader thread may still be draining the pipe, hence the short
  // timeout.
  EXPECT_EQ(p.WaitLine("result start1 ", 1s),
            R"(result start1 StartStream {"code":200,"error":"","result":null})");
  EXPECT_EQ(p.WaitLine("result r1 ", 1s),
            R"(result r1 RunStream {"code":200,"error":"","result":"ran d1"})");
  EXPECT_EQ(p.WaitLine("result r2 ", 1s),
            R"(result r2 BatchRunStream {"code":200,"error":"","result":2})");
  EXPECT_EQ(p.WaitLine("result r3 ", 1s),
            R"(result r3 SchemaStream {"code":200,"error":"","result":"{}"})");
  EXPECT_EQ(p.WaitLine("result r4 ", 1s),
            R"(result r4 HttpProxyStream {"code":200,"error":"","result":"proxied"})");
  EXPECT_EQ(p.WaitLine("stream open RunStream", 1s),
            "stream open RunStream serviceId=svc projectId=p1 driverId=d1 driverName=网关");
  // The serial number is "sn-" plus the request id. The space inside {"v": 1} shows that the
  // command arrives as the original text, not re-encoded. Comparing whole vectors also proves
  // there was exactly one call.
  EXPECT_EQ(drv->Calls("Run"), std::vector<std::string>{R"(t1|d1|sn-r1|{"v": 1})"});
  EXPECT_EQ(drv->Calls("HttpProxy"), std::vector<std::string>{"get|A=1;|body"});
}

}  // namespace
