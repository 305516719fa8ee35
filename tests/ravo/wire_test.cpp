/*
 * Pins the JSON and text forms of the messages exchanged with the gateway. Reports are decoded
 * into RavoUp, either afresh or into a record that is used again, and write commands are encoded
 * from RavoDown. The reuse test takes the plain decoder as its reference, so DecodeReport must
 * match it in both results and error texts.
 */
#include <gtest/gtest.h>

#include "ravo/down.h"
#include "ravo/up.h"

namespace {

// The key GWSN fills GwSn, so key case does not matter. Keys absent from the document show up as
// empty text or 0 in the formatted record.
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

// No conversion between types takes place: a quoted number, a bare number where text is expected
// and a fraction for an integer each fail the whole decode.
TEST(RavoMessages, UpWithWrongTypesFails) {
  for (std::string_view doc :
       {R"({"cmdId":"103"})", R"({"devList":[{"devId":"7"}]})",
        R"({"devList":[{"varList":[{"varValue":12}]}]})", R"({"cmdId":103.5})", "not json"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(json::Decode<ravo::RavoUp>(doc).has_value());
  }
}

TEST(RavoMessages, ReportDecodedIntoAReusedRecordIsTheFreshDecode) {
  // One after another into the same record: each outcome (record or error text) must be that
  // of a fresh decode, whatever the report before left behind.
  const std::string_view docs[] = {
      R"({"cmdId":103,"gwSn":"GW01","gwName":"n","devList":[{"devId":7,"devNo":"a","varList":[
          {"varId":1,"varValue":"12","varName":"x","readTime":"t","isWarn":1},
          {"varId":2,"varValue":"3.5"}]},{"devId":8,"varList":[{"varId":3,"varValue":"1"}]}]})",
      R"({"devList":[{"devId":7}]})",  // no cmdId, no varList
      R"({"cmdId":103,"devList":[{"varList":[{"varId":1}]},{},null]})",
      R"({"cmdId":103,"devList":null})",
      R"({"cmdId":104})",
      R"({"CMDID":103,"DevList":[{"DEVID":9,"VarList":[{"VARVALUE":"7","VarId":4}]}]})",
      R"({"cmdId":103,"devList":[{"devId":1,"varList":[{"varId":1,"varValue":"1"}]}],
          "devList":[{"devId":2}]})",  // the last of duplicate keys wins
      R"({"cmdId":103,"devList":[{"devId":7,"varList":[{"varValue":12}]}]})",
      R"({"cmdId":"103"})",
      R"({"devList":[{"devId":"7"}]})",
      R"({"devList":{}})",
      R"({"devList":[{"varList":[1]}]})",
      R"({"devList":[{"devId":99999999999999999999}]})",
      R"([1,2])",
      "null",
      "not json",
      "   ",
      R"({"cmdId":103,"gwSn":"GW01","devList":[{"devId":7,"varList":[{"varId":1,"varValue":"12"},
          {"varId":2,"varValue":"3.5"}]}]})",
  };
  // Lives outside both loops, so every document meets what the one before it left, including the
  // remains of a failed decode.
  ravo::RavoUp reused;
  // The second round lets the first document follow the last one, where in the first round it met
  // an empty record.
  for (int round = 0; round < 2; ++round) {
    for (std::string_view doc : docs) {
      SCOPED_TRACE(doc);
      ravo::RavoUp fresh;
      auto want = json::DecodeInto(doc, fresh);
      auto got = ravo::DecodeReport(doc, reused);
      ASSERT_EQ(got.has_value(), want.has_value());
      // After a failure only the error texts are compared. The record's contents are not checked,
      // but the next document must still decode as if it were new.
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text());
        continue;
      }
      // Formatting shows fields such as ReadTime and IsWarn too, so a leftover in a field the
      // document omits would make the texts differ.
      EXPECT_EQ(fmt::format("{}", reused), fmt::format("{}", fresh));
    }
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
