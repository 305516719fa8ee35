#include <iterator>

#include "ravo/down.h"
#include "ravo/up.h"

namespace ravo {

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

}  // namespace ravo

fmt::format_context::iterator fmt::formatter<ravo::Var>::format(const ravo::Var& v,
                                                                fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{{VarName:{} VarValue:{} ReadTime:{} VarID:{} IsWarn:{}}}",
                        v.VarName, v.VarValue, v.ReadTime, v.VarID, v.IsWarn);
}

fmt::format_context::iterator fmt::formatter<ravo::Dev>::format(const ravo::Dev& d,
                                                                fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "{{DevID:{} DevNo:{} VarList:[", d.DevID, d.DevNo);
  for (size_t i = 0; i < d.VarList.size(); ++i) {
    {
      if (i) *out++ = ' ';
      out = fmt::format_to(out, "{}", d.VarList[i]);
    }
  }
  return fmt::format_to(out, "]}}");
}

fmt::format_context::iterator fmt::formatter<ravo::RavoUp>::format(const ravo::RavoUp& u,
                                                                   fmt::format_context& ctx) const {
  auto out = fmt::format_to(ctx.out(), "{{CmdID:{} GwSn:{} GwName:{} DevList:[", u.CmdID, u.GwSn,
                            u.GwName);
  for (size_t i = 0; i < u.DevList.size(); ++i) {
    {
      if (i) *out++ = ' ';
      out = fmt::format_to(out, "{}", u.DevList[i]);
    }
  }
  return fmt::format_to(out, "]}}");
}

fmt::format_context::iterator fmt::formatter<ravo::RavoDown>::format(
    const ravo::RavoDown& d, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{{CmdID:{} DevID:{} VarID:{} WriteValue:{} Ts:{}}}", d.CmdID,
                        d.DevID, d.VarID, d.WriteValue, d.Ts);
}
