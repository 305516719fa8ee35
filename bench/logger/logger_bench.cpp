// Cost of one log line in each form, of binding a context, and of a call below the threshold.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "logger/logger.h"

namespace {

class NullSink final : public logger::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

logger::Logger Make(const char* format, logger::LogLevel level = 4) {
  logger::Config cfg;
  cfg.Format = format;
  cfg.Level = level;
  cfg.Syslog = {"default-service01-driver01", "default"};
  return logger::NewLogger(cfg, std::make_shared<NullSink>());
}

utils::Context ErrorContext() {
  return logger::NewErrorContext(
      logger::NewTDMContext(utils::Context(), "table01", "device01", "执行指令"),
      utils::Error("rpc error: code = Unavailable desc = closing"));
}

void BM_JsonLineWithContext(benchmark::State& state) {
  auto log = Make("json");
  auto ctx = ErrorContext();
  for (auto _ : state) log.WithContext(ctx).Errorf("执行指令: stream关闭错误 {}", 3);
}
BENCHMARK(BM_JsonLineWithContext);

void BM_TextLineWithContext(benchmark::State& state) {
  auto log = Make("text");
  auto ctx = ErrorContext();
  for (auto _ : state) log.WithContext(ctx).Errorf("执行指令: stream关闭错误 {}", 3);
}
BENCHMARK(BM_TextLineWithContext);

void BM_JsonPlainLine(benchmark::State& state) {
  auto log = Make("json");
  for (auto _ : state) log.Infof("point written: {} {}", "device01", 12.5);
}
BENCHMARK(BM_JsonPlainLine);

// A gateway report logged as received at the information level: a JSON document inside a JSON
// line, its quotes escaped, beside the Chinese text of the message.
void BM_JsonLineWithReport(benchmark::State& state) {
  auto log = Make("json");
  std::string report = R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[)";
  for (int v = 1; v <= 10; ++v)
    report += fmt::format(R"({}{{"varId":{},"varValue":"{}.25","varName":"温度传感器{}"}})",
                          v > 1 ? "," : "", v, 20 + v, v);
  report += "]}]}";
  for (auto _ : state) log.Infof("收到上行数据:{}\n", report);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(report.size()));
}
BENCHMARK(BM_JsonLineWithReport);

// The same report decoded and logged in its "%+v" form: long runs without a quote.
void BM_JsonLineWithDecodedReport(benchmark::State& state) {
  auto log = Make("json");
  std::string up = "{CmdID:103 GwSn:GW01 GwName: DevList:[{DevID:7 VarList:[";
  for (int v = 1; v <= 10; ++v)
    up += fmt::format("{}{{VarID:{} VarValue:{}.25 VarName:sensor-{}}}", v > 1 ? " " : "", v,
                      20 + v, v);
  up += "]}]}";
  for (auto _ : state) log.Infof("上行数据解析,结果:{}\n", up);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(up.size()));
}
BENCHMARK(BM_JsonLineWithDecodedReport);

void BM_DebugBelowThreshold(benchmark::State& state) {
  logger::SetDefault(Make("json", 4));
  for (auto _ : state) logger::Debugf("value {} of {}", 1.5, "tag01");
}
BENCHMARK(BM_DebugBelowThreshold);

}  // namespace
