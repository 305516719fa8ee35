/*
 * Gives records two outward forms from one description: JSON, and the {Name:value ...} text of log
 * lines. A JsonFields overload returns the field table of a record type; AppendRecord passes a
 * record to AppendByTable, which walks that table and calls the text writer stored with a field.
 * Those writers go through AppendText, which chooses the form by member type and comes back to
 * AppendRecord or AppendValue for nested data, so the text grows depth first in one string owned
 * by the caller. The only lasting state is the tables, which are built on first use and const
 * afterwards.
 */
#include "entity/entity.h"

#include <span>
#include <type_traits>

#include "utils/json.h"
#include "utils/number_text.h"

namespace entity {

using json::FieldDef;
using json::Fields;

// ---------------------------------------------------------------------------------------------
// Plain text of the field values, as the {Name:value ...} form of a record shows them.

namespace {

// Shortest digits of a float with the %g layout a log line uses: exponent form below 1e-4 and
// from 1e21 up (1e+21, 1e-05), plain decimal otherwise.
template <class F>
void AppendFloat(std::string& out, F v) {
  utils::AppendFloat(out, v, utils::kFloatRecord);
}

// An absent map and an empty one both give map[], although JSON keeps them apart as null and {}.
// Keys come out in std::map order, so {b:2, a:1} gives map[a:1 b:2]. Text is not quoted or
// escaped, so the result is for reading and cannot be parsed back reliably.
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

// Takes a pointer so that an optional member (null when absent) and the map inside a dynamic value
// share one writer. Values go back through AppendValue, which calls here again for a nested map.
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
    // The cast matters where char is signed: byte 0xFF must print as 255, not -1. The two bytes
    // 0x41 0xFF give [65 255].
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out += ']';
}

// The text of one field value, by its type. Absent optional values are <nil>; a list that may be
// absent is [] either way.
void AppendText(std::string& out, const std::string& v) { out += v; }
void AppendText(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendText(std::string& out, int64_t v) { out += std::to_string(v); }
void AppendText(std::string& out, const utils::Value& v) { AppendValue(out, v); }
void AppendText(std::string& out, const Tag& v) { AppendRecord(out, v); }
// This overload and the next are plain functions on purpose of overload choice: on an equal match
// they win over the optional<T> template below, which would send a map to AppendRecord, and that
// has no overload for maps.
void AppendText(std::string& out, const std::optional<std::map<std::string, std::string>>& v) {
  AppendTextMap(out, v);
}
void AppendText(std::string& out, const std::optional<utils::Value::Map>& v) {
  AppendValueMap(out, v ? &*v : nullptr);
}

// Handles optional numbers and optional nested records such as Tag::TagValue and Tag::Range. A
// type that is neither double nor integral needs its own AppendRecord overload.
template <class T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "<nil>";
    return;
  }
  // The choice must be made at compile time, since the AppendRecord branch would not compile for a
  // number. A Fixed of 2 takes the integral branch and gives 2; an absent one has already returned
  // as <nil>.
  if constexpr (std::is_same_v<T, double>) {
    AppendFloat(out, *v);
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(*v);
  } else {
    AppendRecord(out, *v);
  }
}

// More specialized than the optional<T> template above, so the compiler prefers it for lists.
// Elements are written by AppendRecord, which suits Field and RangeCondition; a list of strings
// would need another overload before it could be named in Shown.
template <class T>
void AppendText(std::string& out, const std::optional<std::vector<T>>& v) {
  out += '[';
  if (v) {
    bool first = true;
    for (const auto& x : *v) {
      if (!first) out += ' ';
      first = false;
      AppendRecord(out, x);
    }
  }
  out += ']';
}

// The {Name:value ...} form of a record, by its field table. `own` may write a field's value
// itself (returning true) in place of the table's writer.
template <class T, class Own>
void AppendByTable(std::string& out, const T& v, Own own) {
  out += '{';
  std::string_view shown;
  bool first = true;
  // The null pointer serves just to select the JsonFields overload for T; the table functions
  // leave that parameter unnamed and do not read it.
  for (const auto& f : JsonFields(static_cast<const T*>(nullptr)).fields) {
    // Fields without a text writer stay out of the text form. A field with the same name as the
    // one last shown is skipped too, which folds the six inline tag keys of a WarnTag into one Tag
    // entry. The comparison looks back one shown name, so fields sharing a name must stand next to
    // each other in the table.
    if (!f.text || (!first && f.name == shown)) continue;
    if (!first) out += ' ';
    first = false;
    shown = f.name;
    out += f.name;
    out += ':';
    // The name and colon are already written here, so own adds the value alone. It must append
    // nothing when it returns false, or the value would appear twice.
    if (!own(f, out)) f.text(out, v);
  }
  out += '}';
}

template <class T>
void AppendByTable(std::string& out, const T& v) {
  AppendByTable(out, v, [](const FieldDef<T>&, std::string&) { return false; });
}

// A field of a record that log lines show: its JSON key and its name in the text form.
template <auto Member>
auto Shown(std::string_view key, std::string_view name) {
  using C = typename json::MemberTraits<Member>::Class;
  FieldDef<C> f = json::Field<Member>(key);
  f.name = name;
  // Member is a template argument, so the lambda captures nothing and the AppendText overload is
  // fixed at compile time by the member's declared type. A member of a new type needs a matching
  // AppendText overload above.
  f.text = [](std::string& out, const C& c) { AppendText(out, c.*Member); };
  return f;
}

// Bytes held in a std::string, written and read as base64 text; shown as a list of byte values
// when the record has a text form (a name is given).
template <class T, std::string T::*M>
FieldDef<T> BytesField(std::string_view key, std::string_view name = {}) {
  // Stays null when no name is given, which makes AppendByTable pass over the field.
  void (*text)(std::string&, const T&) = nullptr;
  if (!name.empty()) text = [](std::string& out, const T& c) { AppendBytes(out, c.*M); };
  return FieldDef<T>{
      key,
      [](json::Element e, T& c) -> utils::Result<void> {
        // Decoding goes through a temporary, so a failed read returns its error and leaves the
        // member as it was.
        utils::Bytes b;
        if (auto r = json::Read(e, b); !r) return r;
        (c.*M).assign(b.begin(), b.end());
        return {};
      },
      [](json::Writer& w, const T& c) {
        const std::string& s = c.*M;
        w.Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      },
      name, text};
}

// A field of the embedded Tag of a WarnTag, so that its keys sit inline in the object. The text
// form shows the embedded tag once, as a nested record named Tag, as an embedded struct prints.
template <auto Member>
FieldDef<WarnTag> TagField(std::string_view key) {
  // The six entries made here share the name Tag and the same text writer, and that writer prints
  // the whole embedded tag, so whichever comes first stands for them all. Its cast to const Tag&
  // is essential: without it AppendRecord would resolve to the WarnTag overload, which walks this
  // table again and would recurse without end.
  return FieldDef<WarnTag>{
      key,
      [](json::Element e, WarnTag& c) -> utils::Result<void> {
        return json::Read(e, static_cast<Tag&>(c).*Member);
      },
      [](json::Writer& w, const WarnTag& c) { json::Write(w, static_cast<const Tag&>(c).*Member); },
      "Tag",
      [](std::string& out, const WarnTag& c) { AppendRecord(out, static_cast<const Tag&>(c)); }};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field tables. A record that log lines show names each field once for both forms (Shown); the
// others have JSON keys only.

const Fields<TagValue>& JsonFields(const TagValue*) {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and later calls return the same object. The order of entries is the order of the
  // output. With MinValue 0, MaxValue 100 and no raw limits, the text is {MinValue:0 MaxValue:100
  // MinRaw:<nil> MaxRaw:<nil>}.
  static const Fields<TagValue> f{
      "TagValue",
      {Shown<&TagValue::MinValue>("minValue", "MinValue"),
       Shown<&TagValue::MaxValue>("maxValue", "MaxValue"),
       Shown<&TagValue::MinRaw>("minRaw", "MinRaw"), Shown<&TagValue::MaxRaw>("maxRaw", "MaxRaw")}};
  return f;
}

const Fields<RangeCondition>& JsonFields(const RangeCondition*) {
  // An empty string leaves nothing after its colon, unlike an absent number: a default-constructed
  // condition starts {Mode: Condition: MinValue:<nil> and ends DefaultCondition:false
  // InvalidType:}.
  static const Fields<RangeCondition> f{
      "RangeCondition",
      {Shown<&RangeCondition::Mode>("mode", "Mode"),
       Shown<&RangeCondition::Condition>("condition", "Condition"),
       Shown<&RangeCondition::MinValue>("minValue", "MinValue"),
       Shown<&RangeCondition::MaxValue>("maxValue", "MaxValue"),
       Shown<&RangeCondition::Value>("value", "Value"),
       Shown<&RangeCondition::DefaultCondition>("defaultCondition", "DefaultCondition"),
       Shown<&RangeCondition::InvalidType>("invalidType", "InvalidType")}};
  return f;
}

const Fields<Range>& JsonFields(const Range*) {
  static const Fields<Range> f{
      "Range",
      {Shown<&Range::Method>("method", "Method"), Shown<&Range::MinValue>("minValue", "MinValue"),
       Shown<&Range::MaxValue>("maxValue", "MaxValue"),
       Shown<&Range::Conditions>("conditions", "Conditions"),
       Shown<&Range::Active>("active", "Active"),
       Shown<&Range::FixedValue>("fixedValue", "FixedValue"),
       Shown<&Range::InvalidAction>("invalidAction", "InvalidAction")}};
  return f;
}

const Fields<Tag>& JsonFields(const Tag*) {
  // The WarnTag table repeats these keys through TagField, so a key added, renamed or moved here
  // must be changed there as well to keep the two JSON forms alike.
  static const Fields<Tag> f{
      "Tag",
      {Shown<&Tag::ID>("id", "ID"), Shown<&Tag::Name>("name", "Name"),
       Shown<&Tag::TagValue>("tagValue", "TagValue"), Shown<&Tag::Fixed>("fixed", "Fixed"),
       Shown<&Tag::Mod>("mod", "Mod"), Shown<&Tag::Range>("range", "Range")}};
  return f;
}

const Fields<Field>& JsonFields(const Field*) {
  // The Point overload of AppendRecord that takes tagTexts spells out the names Tag and Value
  // itself, so a change to these names or their order has to be made there too.
  static const Fields<Field> f{
      "Field", {Shown<&Field::Tag>("tag", "Tag"), Shown<&Field::Value>("value", "Value")}};
  return f;
}

const Fields<Point>& JsonFields(const Point*) {
  // The key "fields" is also what the tagTexts overload of AppendRecord looks for. If it were
  // renamed here alone, that overload would still give the same text, but by rendering the tags
  // again. The timestamp goes by "time" in JSON and by UnixTime in the text.
  static const Fields<Point> f{
      "Point",
      {Shown<&Point::Table>("table", "Table"), Shown<&Point::ID>("id", "ID"),
       Shown<&Point::CID>("cid", "CID"), Shown<&Point::Fields>("fields", "Fields"),
       Shown<&Point::UnixTime>("time", "UnixTime"),
       Shown<&Point::FieldTypes>("fieldTypes", "FieldTypes")}};
  return f;
}

const Fields<WritePoint>& JsonFields(const WritePoint*) {
  // Fields is a map of values here, not a list of tagged readings as in Point, so it prints as
  // map[t1:5] rather than [{Tag:{...} Value:5}].
  static const Fields<WritePoint> f{
      "WritePoint",
      {Shown<&WritePoint::ID>("id", "ID"), Shown<&WritePoint::CID>("cid", "CID"),
       Shown<&WritePoint::Source>("source", "Source"),
       Shown<&WritePoint::Fields>("fields", "Fields"),
       Shown<&WritePoint::UnixTime>("time", "UnixTime"),
       Shown<&WritePoint::FieldTypes>("fieldTypes", "FieldTypes")}};
  return f;
}

const Fields<Command>& JsonFields(const Command*) {
  // The command document appears in the text as byte numbers, not characters: the two characters
  // {} show as Command:[123 125].
  static const Fields<Command> f{
      "Command",
      {Shown<&Command::Table>("table", "Table"), Shown<&Command::Id>("id", "Id"),
       Shown<&Command::SerialNo>("serialNo", "SerialNo"),
       BytesField<Command, &Command::Command>("command", "Command")}};
  return f;
}

const Fields<BatchCommand>& JsonFields(const BatchCommand*) {
  // BytesField gets no name here, so the command bytes have a JSON form but no text writer.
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
  // TableID is keyed "table", the same key that points, commands and events use for their table
  // id, and not "tableId" as in Warn.
  static const Fields<TableData> f{
      "TableData",
      {json::Field<&TableData::TableID>("table"), json::Field<&TableData::ID>("id"),
       json::Field<&TableData::Data>("data")}};
  return f;
}

const Fields<Table>& JsonFields(const Table*) {
  // The JSON key is "id"; the name in Table::kDocumentIdField is separate and plays no part in
  // this table.
  static const Fields<Table> f{"Table", {json::Field<&Table::ID>("id")}};
  return f;
}

const Fields<WarnTag>& JsonFields(const WarnTag*) {
  // Encoding gives one flat object, with the tag's keys first and "value" last. The text form
  // nests instead: {Tag:{ID:t1 ...} Value:5}, the same shape as a Field.
  static const Fields<WarnTag> f{
      "WarnTag",
      {TagField<&Tag::ID>("id"), TagField<&Tag::Name>("name"), TagField<&Tag::TagValue>("tagValue"),
       TagField<&Tag::Fixed>("fixed"), TagField<&Tag::Mod>("mod"), TagField<&Tag::Range>("range"),
       Shown<&WarnTag::Value>("value", "Value")}};
  return f;
}

const Fields<Warn>& JsonFields(const Warn*) {
  // The table and the device are given as plain ids under "tableId" and "tableDataId". WarningType
  // is keyed "type".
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
  // Differs from Warn in carrying objects where Warn has ids: "tableId":"t1" there corresponds to
  // "table":{"id":"t1"} here, and "tableData" is an object with its own table, id and data. Time
  // is already text, so an unset one is an empty string and not null.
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
  // These keys sit one level down, inside the "data" object of WarnRecovery.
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
  // Uses the same keys as WarnRecoveryData, so the two must be changed together to stay alike; the
  // difference is that Time is a string here instead of an optional time.
  static const Fields<WarnRecoveryDataSend> f{
      "WarnRecoveryDataSend",
      {json::Field<&WarnRecoveryDataSend::Time>("recoveryTime"),
       json::Field<&WarnRecoveryDataSend::Fields>("recoveryFields")}};
  return f;
}

const Fields<WarnRecoverySend>& JsonFields(const WarnRecoverySend*) {
  // The key is "id", yet the member is an optional list of ids, so JSON holds an array or null and
  // not a single string.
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
  // Host::ApplyStart decodes the start configuration through this table. Absent and empty count
  // there: without "debug" the log level stays as it is, and an empty "groupId" leaves the current
  // group in place.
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

void AppendValue(std::string& out, const utils::Value& v) {
  using utils::Kind;
  // Each case returns by itself. Lists, maps and references recurse, so a list of 1, "a" and null
  // gives [1 a <nil>].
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
    // Kept apart from Float64 so that the shortest digits are found at the value's own width: a
    // 32-bit 0.1 prints as 0.1, whereas widened to double first it would print as
    // 0.10000000149011612.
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
    // A reference prints as its target, with no mark of the indirection: one to 5 gives 5, and one
    // without a target looks the same as a null value.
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

// These overloads are the link between the text writers and the tables: AppendText calls them for
// nested records, and the static type of v decides which table is walked.
void AppendRecord(std::string& out, const TagValue& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const RangeCondition& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const Range& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const Tag& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const Field& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const Point& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const WritePoint& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const Command& v) { AppendByTable(out, v); }
void AppendRecord(std::string& out, const WarnTag& v) { AppendByTable(out, v); }

// Walks the Point table as the plain overload does and replaces the value of one field. The views
// in tagTexts are read during the call and not kept.
void AppendRecord(std::string& out, const Point& v, std::span<const std::string_view> tagTexts) {
  AppendByTable(out, v, [&](const FieldDef<Point>& f, std::string& o) {
    // Returning false hands the field back to the table's own writer.
    if (f.key != "fields") return false;
    o += '[';
    // An absent list still gets its brackets, matching what AppendText writes for it.
    if (v.Fields) {
      for (size_t i = 0; i < v.Fields->size(); ++i) {
        if (i) o += ' ';
        o += "{Tag:";
        // A span shorter than the field list is tolerated: with two fields and one text, the first
        // tag is copied and the second is rendered from its record. Texts are matched by position,
        // so tagTexts must follow the order of v.Fields.
        if (i < tagTexts.size()) {
          o += tagTexts[i];
        } else {
          AppendRecord(o, (*v.Fields)[i].Tag);
        }
        o += " Value:";
        AppendValue(o, (*v.Fields)[i].Value);
        o += '}';
      }
    }
    o += ']';
    return true;
  });
}

}  // namespace entity
