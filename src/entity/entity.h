// Records shared by the host, the link to the driver manager and the drivers: tag definitions,
// points, commands, events, run logs, warnings, the configuration view and the result envelope.
// They are plain values; each has a JSON field table giving its keys in declaration order
// (json::Encode here; json::Decode with utils/json.h).
//
//   auto tag = json::Decode<entity::Tag>(R"({"id":"t1"})");
//   json::Encode(*tag);
//     // {"id":"t1","name":"","tagValue":null,"fixed":null,"mod":null,"range":null}
//   fmt::format("{}", point);
//     // {Table: ID:d1 CID: Fields:[{Tag:{ID:t1 ...} Value:5}] ...}
//
// Lists and maps that may be absent are std::optional so that absent (written null) and empty
// (written [] / {}) stay distinct on the wire.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_write.h"
#include "utils/time.h"
#include "utils/value.h"

namespace entity {

// Text enumerations. The range rules give RangeMethod, Active, InvalidAction, ConditionMode and
// Condition their values (see convert/); the warning ones are passed through unchanged.
using RangeMethod = std::string;
using Active = std::string;
using InvalidAction = std::string;
using ConditionMode = std::string;
using Condition = std::string;
using WarnProcessed = std::string;
using WarnStatus = std::string;

// Linear scaling of a raw reading onto a value range.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

// Validity rules of a tag.
struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<std::vector<RangeCondition>> Conditions;
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};

// One data point of a device.
struct Tag {
  std::string ID;  // the name under which the tag's value is published
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;  // decimal places to round to
  std::optional<double> Mod;     // multiplier
  std::optional<entity::Range> Range;
};

// A tag with its reading.
struct Field {
  entity::Tag Tag;
  utils::Value Value;
};

// One device at one time, as a driver hands it to the host.
struct Point {
  std::string Table;  // table id; empty: looked up from the device id
  std::string ID;     // device id
  std::string CID;
  std::optional<std::vector<Field>> Fields;
  int64_t UnixTime = 0;  // milliseconds since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// The data record published on the bus.
struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source;
  std::optional<utils::Value::Map> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// A command run for one device. Command holds the command document (JSON text) as received.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;  // bytes; base64 in JSON
};

struct BatchCommand {
  std::string Table;
  std::optional<std::vector<std::string>> Ids;
  std::string SerialNo;
  std::string Command;  // bytes; base64 in JSON
};

struct Event {
  std::string Table;
  std::string ID;  // device id
  std::string EventID;
  int64_t UnixTime = 0;
  utils::Value Data;
};

// Run log of a command.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

// One record of a table.
struct TableData {
  std::string TableID;
  std::string ID;
  std::optional<utils::Value::Map> Data;
};

struct Table {
  // The document store keeps the id under this field name.
  static constexpr std::string_view kDocumentIdField = "_id";
  std::string ID;
};

// A tag with a value, written as the tag's own keys followed by "value".
struct WarnTag : Tag {
  utils::Value Value;
};

// A new warning as a driver gives it.
struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;  // device id
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::optional<utils::Time> Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

// The published warning.
struct WarnSend {
  std::string ID;
  entity::Table Table;
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::optional<std::vector<WarnTag>> Fields;
  std::optional<std::vector<std::string>> WarningType;
  WarnProcessed Processed;
  std::string Time;
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<utils::Time> Time;
  std::optional<std::vector<WarnTag>> Fields;
};

struct WarnRecovery {
  std::optional<std::vector<std::string>> ID;  // warning ids
  WarnRecoveryData Data;
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::optional<std::vector<WarnTag>> Fields;
};

struct WarnRecoverySend {
  std::optional<std::vector<std::string>> ID;
  WarnRecoveryDataSend Data;
};

struct Device {
  std::string Id;
};

// A table of the driver's start configuration with the devices bound to it (only read as part
// of an Instance).
struct InstanceTable {
  std::string Id;
  std::optional<std::vector<Device>> Devices;
};

// The host's view of the driver's start configuration.
struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::optional<std::vector<InstanceTable>> Tables;
};

// Result envelope returned to the driver manager.
struct GrpcResult {
  int64_t Code = 0;  // 200 or 400
  std::string Error;
  utils::Value Result;
};

// Field tables (entity.cpp).
const json::Fields<TagValue>& JsonFields(const TagValue*);
const json::Fields<RangeCondition>& JsonFields(const RangeCondition*);
const json::Fields<Range>& JsonFields(const Range*);
const json::Fields<Tag>& JsonFields(const Tag*);
const json::Fields<Field>& JsonFields(const Field*);
const json::Fields<Point>& JsonFields(const Point*);
const json::Fields<WritePoint>& JsonFields(const WritePoint*);
const json::Fields<Command>& JsonFields(const Command*);
const json::Fields<BatchCommand>& JsonFields(const BatchCommand*);
const json::Fields<Event>& JsonFields(const Event*);
const json::Fields<Log>& JsonFields(const Log*);
const json::Fields<TableData>& JsonFields(const TableData*);
const json::Fields<Table>& JsonFields(const Table*);
const json::Fields<WarnTag>& JsonFields(const WarnTag*);
const json::Fields<Warn>& JsonFields(const Warn*);
const json::Fields<WarnSend>& JsonFields(const WarnSend*);
const json::Fields<WarnRecoveryData>& JsonFields(const WarnRecoveryData*);
const json::Fields<WarnRecovery>& JsonFields(const WarnRecovery*);
const json::Fields<WarnRecoveryDataSend>& JsonFields(const WarnRecoveryDataSend*);
const json::Fields<WarnRecoverySend>& JsonFields(const WarnRecoverySend*);
const json::Fields<Device>& JsonFields(const Device*);
const json::Fields<InstanceTable>& JsonFields(const InstanceTable*);
const json::Fields<Instance>& JsonFields(const Instance*);
const json::Fields<GrpcResult>& JsonFields(const GrpcResult*);

// Appends the plain form of a dynamic value as a log line shows it: numbers in their shortest
// form, text as is, lists [a b], maps map[k:v] in key order, nothing as <nil>.
void AppendValue(std::string& out, const utils::Value& v);

// The {Name:value ...} form of the records a log line shows, written from their field tables
// (each field's name and text writer sit beside its JSON key). Absent optional values are <nil>.
void AppendRecord(std::string& out, const TagValue& v);
void AppendRecord(std::string& out, const RangeCondition& v);
void AppendRecord(std::string& out, const Range& v);
void AppendRecord(std::string& out, const Tag& v);
void AppendRecord(std::string& out, const Field& v);
void AppendRecord(std::string& out, const Point& v);
// The same text, with the record of each field's tag taken from tagTexts[i] (as AppendRecord of
// that tag writes it) instead of being rendered again: a driver renders its tags once at start.
// tagTexts holds one text per field.
void AppendRecord(std::string& out, const Point& v, std::span<const std::string_view> tagTexts);
void AppendRecord(std::string& out, const WritePoint& v);
void AppendRecord(std::string& out, const Command& v);
void AppendRecord(std::string& out, const WarnTag& v);

}  // namespace entity

// fmt::format("{}", rec) gives the record with its field names.
#define RAVO_ENTITY_FORMATTER(T)                                        \
  template <>                                                           \
  struct fmt::formatter<entity::T> : fmt::formatter<std::string_view> { \
    auto format(const entity::T& v, fmt::format_context& ctx) const {   \
      std::string s;                                                    \
      entity::AppendRecord(s, v);                                       \
      return fmt::formatter<std::string_view>::format(s, ctx);          \
    }                                                                   \
  };
RAVO_ENTITY_FORMATTER(TagValue)
RAVO_ENTITY_FORMATTER(RangeCondition)
RAVO_ENTITY_FORMATTER(Range)
RAVO_ENTITY_FORMATTER(Tag)
RAVO_ENTITY_FORMATTER(Field)
RAVO_ENTITY_FORMATTER(Point)
RAVO_ENTITY_FORMATTER(WritePoint)
RAVO_ENTITY_FORMATTER(Command)
RAVO_ENTITY_FORMATTER(WarnTag)
#undef RAVO_ENTITY_FORMATTER
