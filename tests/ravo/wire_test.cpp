#include <gtest/gtest.h>

#include "ravo/down.h"
#include "ravo/up.h"

namespace {

TEST(RavoMessages, UpReadsReportAndShowsFieldNames) {
  auto up = json::Decode<ravo::RavoUp>(
      R"({"cmdId":103,"GWSN":"GW01","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"},
          {"varId":2,"varValue":"3.5","isWarn":0}]}]})");
  ASSERT_TRUE(up.has_value()) << up.error().Text();
  EXPECT_EQ(up->CmdID, ravo::kCmdReport);
  EXPECT_EQ(up->GwSn, "GW01");
  ASSERT_EQ(up->DevList.size(), 1u);
  EXPECT_EQ(up->DevList[0].VarList[1].VarValue, "3.5");
  EXPECT_EQ(fmt::format("{}", *up),
            "{CmdID:103 GwSn:GW01 GwName: DevList:[{DevID:7 DevNo: VarList:[{VarName: VarValue:12 "
            "ReadTime: VarID:1 IsWarn:0} {VarName: VarValue:3.5 ReadTime: VarID:2 IsWarn:0}]}]}");
}

TEST(RavoMessages, UpWithWrongTypesFails) {
  for (std::string_view doc :
       {R"({"cmdId":"103"})", R"({"devList":[{"devId":"7"}]})",
        R"({"devList":[{"varList":[{"varValue":12}]}]})", R"({"cmdId":103.5})", "not json"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(json::Decode<ravo::RavoUp>(doc).has_value());
  }
}

TEST(RavoMessages, DownWritesKeysInOrderWithEscapes) {
  ravo::RavoDown d{ravo::kCmdWrite, 7, 3, "1.500000", "1700000000"};
  EXPECT_EQ(json::Encode(d).value(),
            R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"1.500000","ts":"1700000000"})");
  d.WriteValue = "<a&b>";
  EXPECT_EQ(
      json::Encode(d).value(),
      R"({"cmdId":87,"devId":7,"varId":3,"writeValue":"\u003ca\u0026b\u003e","ts":"1700000000"})");
  EXPECT_EQ(fmt::format("{}", d), "{CmdID:87 DevID:7 VarID:3 WriteValue:<a&b> Ts:1700000000}");
}

}  // namespace
