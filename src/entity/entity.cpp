#include "entity/entity.h"

#include <span>

#include "utils/json.h"
#include "utils/number_text.h"

namespace entity {

using json::FieldDef;
using json::Fields;

namespace {

// Bytes held in a std::string, written and read as base64 text.
template <class T, std::string T::*M>
FieldDef<T> BytesField(std::string_view key) {
  return FieldDef<T>{
      key,
      [](json::Element e, T& c) -> utils::Result<void> {
        utils::Bytes b;
        if (auto r = json::Read(e, b); !r) return r;
        (c.*M).assign(b.begin(), b.end());
        return {};
      },
      [](json::Writer& w, const T& c) {
        const std::string& s = c.*M;
        w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }};
}

// A field of the embedded Tag of a WarnTag, so that its keys sit inline in the object.
template <auto Member>
FieldDef<WarnTag> TagField(std::string_view key) {
  return FieldDef<WarnTag>{key,
                           [](json::Element e, WarnTag& c) -> utils::Result<void> {
                             return json::Read(e, static_cast<Tag&>(c).*Member);
                           },
                           [](json::Writer& w, const WarnTag& c) {
                             json::Write(w, static_cast<const Tag&>(c).*Member);
                           }};
}

}  // namespace

const Fields<TagValue>& JsonFields(const TagValue*) {
  static const Fields<TagValue> f{
      "TagValue",
      {json::Field<&TagValue::MinValue>("minValue"), json::Field<&TagValue::MaxValue>("maxValue"),
       json::Field<&TagValue::MinRaw>("minRaw"), json::Field<&TagValue::MaxRaw>("maxRaw")}};
  return f;
}

const Fields<RangeCondition>& JsonFields(const RangeCondition*) {
  static const Fields<RangeCondition> f{
      "RangeCondition",
      {json::Field<&RangeCondition::Mode>("mode"),
       json::Field<&RangeCondition::Condition>("condition"),
       json::Field<&RangeCondition::MinValue>("minValue"),
       json::Field<&RangeCondition::MaxValue>("maxValue"),
       json::Field<&RangeCondition::Value>("value"),
       json::Field<&RangeCondition::DefaultCondition>("defaultCondition"),
       json::Field<&RangeCondition::InvalidType>("invalidType")}};
  return f;
}

const Fields<Range>& JsonFields(const Range*) {
  static const Fields<Range> f{
      "Range",
      {json::Field<&Range::Method>("method"), json::Field<&Range::MinValue>("minValue"),
       json::Field<&Range::MaxValue>("maxValue"), json::Field<&Range::Conditions>("conditions"),
       json::Field<&Range::Active>("active"), json::Field<&Range::FixedValue>("fixedValue"),
       json::Field<&Range::InvalidAction>("invalidAction")}};
  return f;
}

const Fields<Tag>& JsonFields(const Tag*) {
  static const Fields<Tag> f{
      "Tag",
      {json::Field<&Tag::ID>("id"), json::Field<&Tag::Name>("name"),
       json::Field<&Tag::TagValue>("tagValue"), json::Field<&Tag::Fixed>("fixed"),
       json::Field<&Tag::Mod>("mod"), json::Field<&Tag::Range>("range")}};
  return f;
}

const Fields<Field>& JsonFields(const Field*) {
  static const Fields<Field> f{
      "Field", {json::Field<&Field::Tag>("tag"), json::Field<&Field::Value>("value")}};
  return f;
}

const Fields<Point>& JsonFields(const Point*) {
  static const Fields<Point> f{
      "Point",
      {json::Field<&Point::Table>("table"), json::Field<&Point::ID>("id"),
       json::Field<&Point::CID>("cid"), json::Field<&Point::Fields>("fields"),
       json::Field<&Point::UnixTime>("time"), json::Field<&Point::FieldTypes>("fieldTypes")}};
  return f;
}

const Fields<WritePoint>& JsonFields(const WritePoint*) {
  static const Fields<WritePoint> f{
      "WritePoint",
      {json::Field<&WritePoint::ID>("id"), json::Field<&WritePoint::CID>("cid"),
       json::Field<&WritePoint::Source>("source"), json::Field<&WritePoint::Fields>("fields"),
       json::Field<&WritePoint::UnixTime>("time"),
       json::Field<&WritePoint::FieldTypes>("fieldTypes")}};
  return f;
}

const Fields<Command>& JsonFields(const Command*) {
  static const Fields<Command> f{
      "Command",
      {json::Field<&Command::Table>("table"), json::Field<&Command::Id>("id"),
       json::Field<&Command::SerialNo>("serialNo"),
       BytesField<Command, &Command::Command>("command")}};
  return f;
}

const Fields<BatchCommand>& JsonFields(const BatchCommand*) {
  static const Fields<BatchCommand> f{
      "BatchCommand",
      {json::Field<&BatchCommand::Table>("table"), json::Field<&BatchCommand::Ids>("ids"),
       json::Field<&BatchCommand::SerialNo>("serialNo"),
       BytesField<BatchCommand, &BatchCommand::Command>("command")}};
  return f;
}

const Fields<Event>& JsonFields(const Event*) {
  static const Fields<Event> f{
      "Event",
      {json::Field<&Event::Table>("table"), json::Field<&Event::ID>("id"),
       json::Field<&Event::EventID>("eventId"), json::Field<&Event::UnixTime>("time"),
       json::Field<&Event::Data>("data")}};
  return f;
}

const Fields<Log>& JsonFields(const Log*) {
  static const Fields<Log> f{
      "Log",
      {json::Field<&Log::SerialNo>("serialNo"), json::Field<&Log::Status>("status"),
       json::Field<&Log::UnixTime>("time"), json::Field<&Log::Desc>("desc")}};
  return f;
}

const Fields<TableData>& JsonFields(const TableData*) {
  static const Fields<TableData> f{
      "TableData",
      {json::Field<&TableData::TableID>("table"), json::Field<&TableData::ID>("id"),
       json::Field<&TableData::Data>("data")}};
  return f;
}

const Fields<Table>& JsonFields(const Table*) {
  static const Fields<Table> f{"Table", {json::Field<&Table::ID>("id")}};
  return f;
}

const Fields<WarnTag>& JsonFields(const WarnTag*) {
  static const Fields<WarnTag> f{
      "WarnTag",
      {TagField<&Tag::ID>("id"), TagField<&Tag::Name>("name"), TagField<&Tag::TagValue>("tagValue"),
       TagField<&Tag::Fixed>("fixed"), TagField<&Tag::Mod>("mod"), TagField<&Tag::Range>("range"),
       json::Field<&WarnTag::Value>("value")}};
  return f;
}

const Fields<Warn>& JsonFields(const Warn*) {
  static const Fields<Warn> f{
      "Warn",
      {json::Field<&Warn::ID>("id"), json::Field<&Warn::TableId>("tableId"),
       json::Field<&Warn::TableDataId>("tableDataId"), json::Field<&Warn::Level>("level"),
       json::Field<&Warn::Ruleid>("ruleid"), json::Field<&Warn::Fields>("fields"),
       json::Field<&Warn::WarningType>("type"), json::Field<&Warn::Processed>("processed"),
       json::Field<&Warn::Time>("time"), json::Field<&Warn::Alert>("alert"),
       json::Field<&Warn::Status>("status"), json::Field<&Warn::Handle>("handle"),
       json::Field<&Warn::Desc>("desc")}};
  return f;
}

const Fields<WarnSend>& JsonFields(const WarnSend*) {
  static const Fields<WarnSend> f{
      "WarnSend",
      {json::Field<&WarnSend::ID>("id"), json::Field<&WarnSend::Table>("table"),
       json::Field<&WarnSend::TableData>("tableData"), json::Field<&WarnSend::Level>("level"),
       json::Field<&WarnSend::Ruleid>("ruleid"), json::Field<&WarnSend::Fields>("fields"),
       json::Field<&WarnSend::WarningType>("type"), json::Field<&WarnSend::Processed>("processed"),
       json::Field<&WarnSend::Time>("time"), json::Field<&WarnSend::Alert>("alert"),
       json::Field<&WarnSend::Status>("status"), json::Field<&WarnSend::Handle>("handle"),
       json::Field<&WarnSend::Desc>("desc")}};
  return f;
}

const Fields<WarnRecoveryData>& JsonFields(const WarnRecoveryData*) {
  static const Fields<WarnRecoveryData> f{
      "WarnRecoveryData",
      {json::Field<&WarnRecoveryData::Time>("recoveryTime"),
       json::Field<&WarnRecoveryData::Fields>("recoveryFields")}};
  return f;
}

const Fields<WarnRecovery>& JsonFields(const WarnRecovery*) {
  static const Fields<WarnRecovery> f{
      "WarnRecovery",
      {json::Field<&WarnRecovery::ID>("id"), json::Field<&WarnRecovery::Data>("data")}};
  return f;
}

const Fields<WarnRecoveryDataSend>& JsonFields(const WarnRecoveryDataSend*) {
  static const Fields<WarnRecoveryDataSend> f{
      "WarnRecoveryDataSend",
      {json::Field<&WarnRecoveryDataSend::Time>("recoveryTime"),
       json::Field<&WarnRecoveryDataSend::Fields>("recoveryFields")}};
  return f;
}

const Fields<WarnRecoverySend>& JsonFields(const WarnRecoverySend*) {
  static const Fields<WarnRecoverySend> f{
      "WarnRecoverySend",
      {json::Field<&WarnRecoverySend::ID>("id"), json::Field<&WarnRecoverySend::Data>("data")}};
  return f;
}

const Fields<Device>& JsonFields(const Device*) {
  static const Fields<Device> f{"Device", {json::Field<&Device::Id>("id")}};
  return f;
}

// Decoding errors name the record "table", as the driver manager has always seen them.
const Fields<InstanceTable>& JsonFields(const InstanceTable*) {
  static const Fields<InstanceTable> f{
      "table",
      {json::Field<&InstanceTable::Id>("id"), json::Field<&InstanceTable::Devices>("devices")}};
  return f;
}

const Fields<Instance>& JsonFields(const Instance*) {
  static const Fields<Instance> f{
      "Instance",
      {json::Field<&Instance::ID>("id"), json::Field<&Instance::Debug>("debug"),
       json::Field<&Instance::GroupId>("groupId"), json::Field<&Instance::Tables>("tables")}};
  return f;
}

const Fields<GrpcResult>& JsonFields(const GrpcResult*) {
  static const Fields<GrpcResult> f{
      "GrpcResult",
      {json::Field<&GrpcResult::Code>("code"), json::Field<&GrpcResult::Error>("error"),
       json::Field<&GrpcResult::Result>("result")}};
  return f;
}

// ---------------------------------------------------------------------------------------------
// Plain text forms for log lines.

namespace {

// Shortest digits of a float with the %g layout a log line uses: exponent form below 1e-4 and
// from 1e21 up (1e+21, 1e-05), plain decimal otherwise.
template <class F>
void AppendFloat(std::string& out, F v) {
  utils::AppendFloat(out, v, utils::kFloatRecord);
}

template <class T>
void AppendOpt(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "<nil>";
    return;
  }
  if constexpr (std::is_same_v<T, double>) {
    AppendFloat(out, *v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += *v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(*v);
  } else {
    AppendRecord(out, *v);
  }
}

template <class T>
void AppendList(std::string& out, const std::optional<std::vector<T>>& v) {
  out += '[';
  if (v) {
    bool first = true;
    for (const auto& x : *v) {
      if (!first) out += ' ';
      first = false;
      if constexpr (std::is_same_v<T, std::string>) {
        out += x;
      } else {
        AppendRecord(out, x);
      }
    }
  }
  out += ']';
}

void AppendTextMap(std::string& out, const std::optional<std::map<std::string, std::string>>& m) {
  out += "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
  }
  out += ']';
}

void AppendValueMap(std::string& out, const utils::Value::Map* m) {
  out += "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendValue(out, v);
    }
  }
  out += ']';
}

void AppendBytes(std::string& out, std::string_view b) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out += ']';
}

void AppendTagFields(std::string& out, const Tag& v) {
  out += "ID:";
  out += v.ID;
  out += " Name:";
  out += v.Name;
  out += " TagValue:";
  AppendOpt(out, v.TagValue);
  out += " Fixed:";
  AppendOpt(out, v.Fixed);
  out += " Mod:";
  AppendOpt(out, v.Mod);
  out += " Range:";
  AppendOpt(out, v.Range);
}

}  // namespace

void AppendValue(std::string& out, const utils::Value& v) {
  using utils::Kind;
  switch (v.kind()) {
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
      out += std::to_string(v.AsInt());
      return;
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
      out += std::to_string(v.AsUint());
      return;
    case Kind::Float32:
      AppendFloat(out, v.AsFloat32());
      return;
    case Kind::Float64:
      AppendFloat(out, v.AsFloat64());
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::String:
      out += v.AsString();
      return;
    case Kind::Bytes: {
      const auto& b = v.AsBytes();
      AppendBytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& x : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, x);
      }
      out += ']';
      return;
    }
    case Kind::Map:
      AppendValueMap(out, &v.AsMap());
      return;
    case Kind::Ref: {
      const utils::Value* t = v.Deref();
      if (!t) {
        out += "<nil>";
      } else {
        AppendValue(out, *t);
      }
      return;
    }
  }
}

void AppendRecord(std::string& out, const TagValue& v) {
  out += "{MinValue:";
  AppendOpt(out, v.MinValue);
  out += " MaxValue:";
  AppendOpt(out, v.MaxValue);
  out += " MinRaw:";
  AppendOpt(out, v.MinRaw);
  out += " MaxRaw:";
  AppendOpt(out, v.MaxRaw);
  out += '}';
}

void AppendRecord(std::string& out, const RangeCondition& v) {
  out += "{Mode:";
  out += v.Mode;
  out += " Condition:";
  out += v.Condition;
  out += " MinValue:";
  AppendOpt(out, v.MinValue);
  out += " MaxValue:";
  AppendOpt(out, v.MaxValue);
  out += " Value:";
  AppendOpt(out, v.Value);
  out += " DefaultCondition:";
  out += v.DefaultCondition ? "true" : "false";
  out += " InvalidType:";
  out += v.InvalidType;
  out += '}';
}

void AppendRecord(std::string& out, const Range& v) {
  out += "{Method:";
  out += v.Method;
  out += " MinValue:";
  AppendOpt(out, v.MinValue);
  out += " MaxValue:";
  AppendOpt(out, v.MaxValue);
  out += " Conditions:";
  AppendList(out, v.Conditions);
  out += " Active:";
  out += v.Active;
  out += " FixedValue:";
  AppendOpt(out, v.FixedValue);
  out += " InvalidAction:";
  out += v.InvalidAction;
  out += '}';
}

void AppendRecord(std::string& out, const Tag& v) {
  out += '{';
  AppendTagFields(out, v);
  out += '}';
}

void AppendRecord(std::string& out, const Field& v) {
  out += "{Tag:";
  AppendRecord(out, v.Tag);
  out += " Value:";
  AppendValue(out, v.Value);
  out += '}';
}

namespace {

// A point's record up to its fields, and from its time on: shared by both forms.
void AppendPointHead(std::string& out, const Point& v) {
  out += "{Table:";
  out += v.Table;
  out += " ID:";
  out += v.ID;
  out += " CID:";
  out += v.CID;
  out += " Fields:";
}

void AppendPointTail(std::string& out, const Point& v) {
  out += " UnixTime:";
  out += std::to_string(v.UnixTime);
  out += " FieldTypes:";
  AppendTextMap(out, v.FieldTypes);
  out += '}';
}

}  // namespace

void AppendRecord(std::string& out, const Point& v, std::span<const std::string_view> tagTexts) {
  AppendPointHead(out, v);
  out += '[';
  if (v.Fields) {
    for (size_t i = 0; i < v.Fields->size(); ++i) {
      if (i) out += ' ';
      out += "{Tag:";
      if (i < tagTexts.size()) {
        out += tagTexts[i];
      } else {
        AppendRecord(out, (*v.Fields)[i].Tag);
      }
      out += " Value:";
      AppendValue(out, (*v.Fields)[i].Value);
      out += '}';
    }
  }
  out += ']';
  AppendPointTail(out, v);
}

void AppendRecord(std::string& out, const Point& v) {
  AppendPointHead(out, v);
  AppendList(out, v.Fields);
  AppendPointTail(out, v);
}

void AppendRecord(std::string& out, const WritePoint& v) {
  out += "{ID:";
  out += v.ID;
  out += " CID:";
  out += v.CID;
  out += " Source:";
  out += v.Source;
  out += " Fields:";
  AppendValueMap(out, v.Fields ? &*v.Fields : nullptr);
  out += " UnixTime:";
  out += std::to_string(v.UnixTime);
  out += " FieldTypes:";
  AppendTextMap(out, v.FieldTypes);
  out += '}';
}

void AppendRecord(std::string& out, const Command& v) {
  out += "{Table:";
  out += v.Table;
  out += " Id:";
  out += v.Id;
  out += " SerialNo:";
  out += v.SerialNo;
  out += " Command:";
  AppendBytes(out, v.Command);
  out += '}';
}

// The embedded tag is shown as a nested record, as an embedded struct prints.
void AppendRecord(std::string& out, const WarnTag& v) {
  out += "{Tag:";
  AppendRecord(out, static_cast<const Tag&>(v));
  out += " Value:";
  AppendValue(out, v.Value);
  out += '}';
}

}  // namespace entity
