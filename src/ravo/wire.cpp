/*
 * Maps the gateway records to JSON keys and to log text, and decodes an uplink report into a
 * record that is filled again and again. DecodeReport parses the text and goes down through
 * ReadUp, ReadDev and ReadVar, which rely on the field tables but overwrite the lists and strings
 * already there. After a successful decode only buffers are left from the earlier report, because
 * each level resets its members. The formatters nest in the same way, from report to device to
 * variable.
 */
#include <fmt/compile.h>

#include <iterator>

#include "ravo/down.h"
#include "ravo/up.h"

namespace ravo {

// The pointer only selects the overload and is not read, so null will do. The table is built on
// the first call and lives until the program ends, which lets callers keep references to it.
const json::Fields<Var>& JsonFields(const Var*) {
  static const json::Fields<Var> f{
      "Var",
      {json::Field<&Var::VarName>("varName"), json::Field<&Var::VarValue>("varValue"),
       json::Field<&Var::ReadTime>("readTime"), json::Field<&Var::VarID>("varId"),
       json::Field<&Var::IsWarn>("isWarn")}};
  return f;
}

const json::Fields<Dev>& JsonFields(const Dev*) {
  static const json::Fields<Dev> f{
      "Dev",
      {json::Field<&Dev::DevID>("devId"), json::Field<&Dev::DevNo>("devNo"),
       json::Field<&Dev::VarList>("varList")}};
  return f;
}

const json::Fields<RavoUp>& JsonFields(const RavoUp*) {
  static const json::Fields<RavoUp> f{
      "RavoUp",
      {json::Field<&RavoUp::CmdID>("cmdId"), json::Field<&RavoUp::GwSn>("gwSn"),
       json::Field<&RavoUp::GwName>("gwName"), json::Field<&RavoUp::DevList>("devList")}};
  return f;
}

const json::Fields<RavoDown>& JsonFields(const RavoDown*) {
  static const json::Fields<RavoDown> f{
      "RavoDown",
      {json::Field<&RavoDown::CmdID>("cmdId"), json::Field<&RavoDown::DevID>("devId"),
       json::Field<&RavoDown::VarID>("varId"), json::Field<&RavoDown::WriteValue>("writeValue"),
       json::Field<&RavoDown::Ts>("ts")}};
  return f;
}

namespace {

using json::Element;

// The keys of a field table in its order, for json::MatchField.
template <class T>
std::vector<std::string_view> KeysOf(const json::Fields<T>& table) {
  // Position i here has to remain position i of table.fields, because ReadReusing uses one index
  // for both.
  std::vector<std::string_view> keys;
  for (const auto& f : table.fields) keys.push_back(f.key);
  return keys;
}

template <class T>
int IndexOf(const json::Fields<T>& table, std::string_view key) {
  for (size_t i = 0; i < table.fields.size(); ++i) {
    if (table.fields[i].key == key) return int(i);
  }
  // With -1 no member would count as the list, and ReadReusing would end by emptying it: the key
  // passed in must be spelt as in the table.
  return -1;
}

// A list read as json::Read reads it, into the elements `out` already has: each element is
// reset and read again in place, so its texts and lists keep their buffers.
template <class T, class ReadOne>
utils::Result<void> ReadList(Element e, std::vector<T>& out, ReadOne readOne) {
  if (e.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::array arr;
  if (e.get_array().get(arr)) return std::unexpected(json::TypeError(e, "array"));
  // Going from 3 elements to 2 destroys the third with its buffers; going back to 3 adds a default
  // one. The elements that stay still hold old values, so readOne must reset each of them.
  out.resize(arr.size());
  size_t i = 0;
  for (Element item : arr) {
    if (auto r = readOne(item, out[i++]); !r) return r;
  }
  return {};
}

// A record read as json::Read reads a fresh one, except that the list member `listKey` is read
// in place: `reset` gives every other member its default first, `readList` reads the list
// member (a null element: the record has none, the list is empty).
template <class T, class Reset, class ReadListMember>
utils::Result<void> ReadReusing(Element e, T& out, std::string_view listKey, Reset reset,
                                ReadListMember readList) {
  const json::Fields<T>& table = JsonFields(static_cast<const T*>(nullptr));
  // Made once per instantiation: each caller's lambdas have their own types, so ReadDev and ReadUp
  // do not share these, and listKey counts only on the first call.
  static const std::vector<std::string_view> keys = KeysOf(table);
  static const int listIndex = IndexOf(table, listKey);
  reset(out);
  if (e.is_null()) return readList(nullptr, out);
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return std::unexpected(json::TypeError(e, table.name));
  // reset leaves the list alone, so without this flag a report lacking devList would show the
  // devices of the one before.
  bool sawList = false;
  for (auto member : obj) {
    int i = json::MatchField(keys, member.key);
    if (i < 0 || !table.fields[size_t(i)].read) continue;
    utils::Result<void> r;
    if (i == listIndex) {
      sawList = true;
      Element value = member.value;
      r = readList(&value, out);
    } else {
      r = table.fields[size_t(i)].read(member.value, out);
    }
    // A failure inside varList is wrapped here as Dev and varList, then once more as RavoUp and
    // devList.
    if (!r)
      return std::unexpected(json::FieldError(table.name, table.fields[size_t(i)].key, r.error()));
  }
  // Absent: a fresh record has an empty list.
  if (!sawList) return readList(nullptr, out);
  return {};
}

// A member added to Var must be reset here too, or a variable whose JSON lacks it would show the
// value last read at the same position.
utils::Result<void> ReadVar(Element e, Var& v) {
  v.VarName.clear();
  v.VarValue.clear();
  v.ReadTime.clear();
  v.VarID = 0;
  v.IsWarn = 0;
  return json::Read(e, v);
}

utils::Result<void> ReadDev(Element e, Dev& d) {
  return ReadReusing(
      e, d, "varList",
      [](Dev& x) {
        x.DevID = 0;
        x.DevNo.clear();
      },
      [](const Element* list, Dev& x) -> utils::Result<void> {
        if (!list) {
          x.VarList.clear();
          return {};
        }
        return ReadList(*list, x.VarList, ReadVar);
      });
}

utils::Result<void> ReadUp(Element e, RavoUp& u) {
  return ReadReusing(
      e, u, "devList",
      [](RavoUp& x) {
        x.CmdID = 0;
        x.GwSn.clear();
        x.GwName.clear();
      },
      [](const Element* list, RavoUp& x) -> utils::Result<void> {
        if (!list) {
          x.DevList.clear();
          return {};
        }
        return ReadList(*list, x.DevList, ReadDev);
      });
}

}  // namespace

utils::Result<void> DecodeReport(std::string_view text, RavoUp& up) {
  auto doc = json::Parse(text);
  // Text that does not parse leaves `up` untouched, still holding the previous report, while a
  // failure in ReadUp can leave it partly overwritten; callers must check the result first.
  if (!doc) return std::unexpected(doc.error());
  json::ParseNesting nested;
  return ReadUp(*doc, up);
}

}  // namespace ravo

fmt::format_context::iterator fmt::formatter<ravo::Var>::format(const ravo::Var& v,
                                                                fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(),
                        FMT_COMPILE("{{VarName:{} VarValue:{} ReadTime:{} VarID:{} IsWarn:{}}}"),
                        v.VarName, v.VarValue, v.ReadTime, v.VarID, v.IsWarn);
}

fmt::format_context::iterator fmt::formatter<ravo::Dev>::format(const ravo::Dev& d,
                                                                fmt::format_context& ctx) const {
  auto out =
      fmt::format_to(ctx.out(), FMT_COMPILE("{{DevID:{} DevNo:{} VarList:["), d.DevID, d.DevNo);
  for (size_t i = 0; i < d.VarList.size(); ++i) {
    {
      // The space goes before every element but the first, so two variables print as [{...} {...}]
      // and an empty list as [].
      if (i) *out++ = ' ';
      out = fmt::format_to(out, FMT_COMPILE("{}"), d.VarList[i]);
    }
  }
  return fmt::format_to(out, FMT_COMPILE("]}}"));
}

fmt::format_context::iterator fmt::formatter<ravo::RavoUp>::format(const ravo::RavoUp& u,
                                                                   fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), FMT_COMPILE("{{CmdID:{} GwSn:{} GwName:{} DevList:["),
                            u.CmdID, u.GwSn, u.GwName);
  for (size_t i = 0; i < u.DevList.size(); ++i) {
    {
      if (i) *out++ = ' ';
      out = fmt::format_to(out, FMT_COMPILE("{}"), u.DevList[i]);
    }
  }
  return fmt::format_to(out, FMT_COMPILE("]}}"));
}

fmt::format_context::iterator fmt::formatter<ravo::RavoDown>::format(
    const ravo::RavoDown& d, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{{CmdID:{} DevID:{} VarID:{} WriteValue:{} Ts:{}}}", d.CmdID,
                        d.DevID, d.VarID, d.WriteValue, d.Ts);
}
