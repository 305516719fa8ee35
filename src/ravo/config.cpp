/*
 * Describes to the JSON layer how the configuration document maps onto the model types, then
 * flattens the decoded document into devices that can be used on their own. The field tables drive
 * decoding; models2Devices then walks the tables, passing settings down level by level and
 * attaching tags and commands. initDevicesMap comes last, because its group keys are built from
 * settings that must already be inherited. The formatters at the end only produce log text.
 */
#include "ravo/config.h"

#include <iterator>
#include <unordered_map>

#include "logger/logger.h"

namespace model {
namespace {

// A key of the embedded shared tag, read and written inline in the tag's own object.
template <auto Member>
json::FieldDef<Tag> SharedTagField(std::string_view key) {
  // Member points into the base entity::Tag while the field table is for the derived Tag, so both
  // callbacks cast to the base before applying it. They capture nothing, since Member is a
  // template argument.
  return json::FieldDef<Tag>{key,
                             [](json::Element e, Tag& t) -> utils::Result<void> {
                               return json::Read(e, static_cast<entity::Tag&>(t).*Member);
                             },
                             [](json::Writer& w, const Tag& t) {
                               json::Write(w, static_cast<const entity::Tag&>(t).*Member);
                             }};
}

// Fills the empty fields of `s` from `from`. Port 0 counts as empty.
void inherit(std::string& s, const std::string& from) {
  if (s.empty()) s = from;
}
// Only an exact 0 is replaced; a negative port counts as given and is kept.
void inherit(int64_t& s, int64_t from) {
  if (s == 0) s = from;
}

}  // namespace

// The unnamed pointer only selects the overload and is never read. The table is a function static,
// built on the first call and returned by reference from then on.
const json::Fields<Settings>& JsonFields(const Settings*) {
  static const json::Fields<Settings> f{
      "Settings",
      {json::Field<&Settings::TableId>("TableId"), json::Field<&Settings::Ip>("ip"),
       json::Field<&Settings::Port>("port"), json::Field<&Settings::GatewaySn>("gatewaySn"),
       json::Field<&Settings::Username>("username"), json::Field<&Settings::Password>("password"),
       json::Field<&Settings::Uid>("uid")}};
  return f;
}

const json::Fields<Tag>& JsonFields(const Tag*) {
  static const json::Fields<Tag> f{
      "Tag",
      {SharedTagField<&entity::Tag::ID>("id"), SharedTagField<&entity::Tag::Name>("name"),
       SharedTagField<&entity::Tag::TagValue>("tagValue"),
       SharedTagField<&entity::Tag::Fixed>("fixed"), SharedTagField<&entity::Tag::Mod>("mod"),
       SharedTagField<&entity::Tag::Range>("range"), json::Field<&Tag::VarId>("varId")}};
  return f;
}

// A cmdId in the document is accepted here, but CommandRun fills each write request with kCmdWrite
// instead.
const json::Fields<Op>& JsonFields(const Op*) {
  static const json::Fields<Op> f{
      "Op",
      {json::Field<&Op::CmdId>("cmdId"), json::Field<&Op::Id>("id"),
       json::Field<&Op::Param>("param"), json::Field<&Op::Value>("value")}};
  return f;
}

const json::Fields<Command>& JsonFields(const Command*) {
  static const json::Fields<Command> f{
      "Command",
      {json::Field<&Command::Id>("id"), json::Field<&Command::Name>("name"),
       json::Field<&Command::Ops>("ops"), json::Field<&Command::Params>("params")}};
  return f;
}

const json::Fields<DeviceConfig>& JsonFields(const DeviceConfig*) {
  static const json::Fields<DeviceConfig> f{
      "DeviceConfig",
      {json::Field<&DeviceConfig::Tags>("tags"), json::Field<&DeviceConfig::Commands>("commands"),
       json::Field<&DeviceConfig::Settings>("settings")}};
  return f;
}

// Resolved and ResolvedCommands have no key here, so a freshly decoded device falls back to its
// own tags and commands.
const json::Fields<Device>& JsonFields(const Device*) {
  static const json::Fields<Device> f{
      "Device",
      {json::Field<&Device::Id>("id"), json::Field<&Device::Table>("table"),
       json::Field<&Device::DeviceConfig>("device")}};
  return f;
}

const json::Fields<Table>& JsonFields(const Table*) {
  static const json::Fields<Table> f{
      "Table",
      {json::Field<&Table::Id>("id"), json::Field<&Table::DeviceConfig>("device"),
       json::Field<&Table::Devices>("devices")}};
  return f;
}

const json::Fields<RavoConf>& JsonFields(const RavoConf*) {
  static const json::Fields<RavoConf> f{
      "RavoConf",
      {json::Field<&RavoConf::ID>("id"), json::Field<&RavoConf::Name>("name"),
       json::Field<&RavoConf::DriverType>("driverType"), json::Field<&RavoConf::Device>("device"),
       json::Field<&RavoConf::Tables>("tables")}};
  return f;
}

std::vector<Tag> tagsMerge(const std::vector<Tag>& tableTags, const std::vector<Tag>& deviceTags) {
  std::unordered_map<std::string, Tag> index;
  index.reserve(tableTags.size() + deviceTags.size());
  // When a device lists the same tag id twice, the later entry replaces the earlier one.
  for (const Tag& t : deviceTags) index.insert_or_assign(t.ID, t);
  for (const Tag& t : tableTags) {
    auto it = index.find(t.ID);
    if (it == index.end()) {
      // A repeated id within the table's tags finds this entry on its second appearance, so the
      // first one stays and later ones only fill its gaps.
      index.emplace(t.ID, t);
      continue;
    }
    // The device's own tag wins; it only borrows the conversion rules it lacks. Its name and
    // varId stay as written, even when empty or 0.
    Tag& own = it->second;
    // For example, a device tag with only Mod set, meeting a table tag with Mod and Range, keeps
    // its own Mod and gains the table's Range.
    if (!own.TagValue) own.TagValue = t.TagValue;
    if (!own.Fixed) own.Fixed = t.Fixed;
    if (!own.Mod) own.Mod = t.Mod;
    if (!own.Range) own.Range = t.Range;
  }
  std::vector<Tag> out;
  out.reserve(index.size());
  for (auto& [id, t] : index) out.push_back(std::move(t));
  return out;
}

namespace {

std::shared_ptr<const TagSet> resolveTags(const std::vector<Tag>& tableTags,
                                          const std::vector<Tag>& deviceTags) {
  auto set = std::make_shared<TagSet>();
  set->Tags = tagsMerge(tableTags, deviceTags);
  set->Texts.reserve(set->Tags.size());
  // Texts are rendered from the merged list, not from the inputs, because the merge fixes an
  // arbitrary order and Texts[i] must belong to Tags[i].
  for (const Tag& t : set->Tags) {
    // The cast selects the shared part of the tag, so varId does not appear in the text.
    entity::AppendRecord(set->Texts.emplace_back(), static_cast<const entity::Tag&>(t));
  }
  return set;
}

}  // namespace

DeviceList models2Devices(const utils::Context& ctx, const RavoConf& conf) {
  const Settings& instance = conf.Device.Settings;
  DeviceList devices;
  for (const Table& table : conf.Tables) {
    if (table.Devices.empty()) {
      logger::Default().WarnContext(ctx, "合并设备表:表={}中无设备", table.Id);
      continue;
    }
    // Works on a copy, leaving conf untouched. Instance values fill the table's gaps before the
    // table fills the device's, so the nearest level wins: with ports 0 (device), 8883 (table) and
    // 1883 (instance) the device gets 8883; with 0 at the table too, it gets 1883.
    Settings tableSettings = table.DeviceConfig.Settings;
    inherit(tableSettings.TableId, instance.TableId);
    inherit(tableSettings.Ip, instance.Ip);
    inherit(tableSettings.Port, instance.Port);
    inherit(tableSettings.GatewaySn, instance.GatewaySn);
    inherit(tableSettings.Username, instance.Username);
    inherit(tableSettings.Password, instance.Password);
    inherit(tableSettings.Uid, instance.Uid);
    // Made at the first device that uses them.
    std::shared_ptr<const TagSet> tableTags;
    std::shared_ptr<const std::vector<Command>> tableCommands;
    for (const Device& d : table.Devices) {
      // Tags and commands start out empty here and are reached through the two shared pointers,
      // which are set below for each device, even when the lists they point to are empty.
      Device dev{d.Id, d.Table, {{}, {}, d.DeviceConfig.Settings}, nullptr, nullptr};
      Settings& s = dev.DeviceConfig.Settings;
      // uid names one device behind the gateway, so it is never inherited.
      inherit(s.Ip, tableSettings.Ip);
      inherit(s.Port, tableSettings.Port);
      inherit(s.Username, tableSettings.Username);
      inherit(s.Password, tableSettings.Password);
      inherit(s.GatewaySn, tableSettings.GatewaySn);
      // Set unconditionally, so a TableId written in the device's settings is replaced.
      s.TableId = table.Id;
      if (!d.DeviceConfig.Tags.empty()) {
        dev.Resolved = resolveTags(table.DeviceConfig.Tags, d.DeviceConfig.Tags);
      } else {
        if (!tableTags) tableTags = resolveTags(table.DeviceConfig.Tags, {});
        dev.Resolved = tableTags;
      }
      // Commands are not merged as tags are: a device with a single command of its own sees none
      // of the table's.
      if (!d.DeviceConfig.Commands.empty()) {
        dev.ResolvedCommands =
            std::make_shared<const std::vector<Command>>(d.DeviceConfig.Commands);
      } else {
        if (!tableCommands) {
          tableCommands = std::make_shared<const std::vector<Command>>(table.DeviceConfig.Commands);
        }
        dev.ResolvedCommands = tableCommands;
      }
      dev.Table = table.Id;
      devices.push_back(std::move(dev));
    }
  }
  return devices;
}

DevicesMap initDevicesMap(const DeviceList& devices) {
  DevicesMap m;
  for (const Device& d : devices) {
    const Settings& s = d.DeviceConfig.Settings;
    // The first device with a key creates its group. Devices are copied, but the copies share
    // their resolved tags and commands through the pointers.
    m[GroupKey{s.Ip, s.Port, s.GatewaySn}].push_back(d);
  }
  return m;
}

}  // namespace model

fmt::format_context::iterator fmt::formatter<model::Op>::format(const model::Op& v,
                                                                fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "{{CmdId:{} Id:{} Param:{} Value:{}}}", v.CmdId, v.Id, v.Param,
                        v.Value);
}

fmt::format_context::iterator fmt::formatter<model::Command>::format(
    const model::Command& v, fmt::format_context& ctx) const {
  // Each format_to returns the position after its text; out must carry it forward so that the next
  // piece is appended in the right place.
  auto out = fmt::format_to(ctx.out(), "{{Id:{} Name:{} Ops:[", v.Id, v.Name);
  for (size_t i = 0; i < v.Ops.size(); ++i) {
    if (i) *out++ = ' ';
    out = fmt::format_to(out, "{}", v.Ops[i]);
  }
  std::string params;
  entity::AppendValue(params, utils::Value::FromMap(v.Params));
  return fmt::format_to(out, "] Params:{}}}", params);
}
