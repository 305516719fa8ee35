// The device that the throughput benchmarks drive, as the start request's configuration: a
// latency stamp (varId 11, passed unscaled) and ten tags (varId 1-10) scaled from 0-4000 to 0-100
// and rounded to two places, in table t1, as device "d-<sn>" (uid 7) behind gateway `sn` on
// 127.0.0.1:`port`.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace bench {

inline std::string TenTagConfig(std::string_view sn, int port) {
  std::string tags = R"({"id":"stamp","varId":11})";
  for (int i = 1; i <= 10; ++i) {
    tags += fmt::format(
        R"(,{{"id":"tag{}","varId":{},"fixed":2,"tagValue":{{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}}}})",
        i, i);
  }
  return fmt::format(
      R"({{"tables":[{{"id":"t1","device":{{"tags":[{}]}},"devices":[{{"id":"d-{}","device":{{"settings":{{"ip":"127.0.0.1","port":{},"gatewaySn":"{}","uid":"7"}}}}}}]}}]}})",
      tags, sn, port, sn);
}

}  // namespace bench
