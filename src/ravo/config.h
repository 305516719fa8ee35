// The gateway driver's configuration document and its resolution into devices.
//
// A start request carries one RavoConf. Connection settings and tag lists may be written at the
// instance or table level and are inherited downwards:
//
//   auto conf = json::Decode<model::RavoConf>(text);   // wrong JSON types fail the document
//   auto devices = model::models2Devices(ctx, *conf);
//   auto groups = model::initDevicesMap(devices);      // one group per (ip, port, gatewaySn)
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "entity/entity.h"
#include "utils/context.h"
#include "utils/json.h"
#include "utils/value.h"

namespace model {

// Connection settings of a gateway broker. Empty texts and port 0 mean "not given" (inherited).
struct Settings {
  std::string TableId;  // not configured: the table id of a resolved device
  std::string Ip;
  int64_t Port = 0;
  std::string GatewaySn;  // names the gateway's topics
  std::string Username;
  std::string Password;
  std::string Uid;  // the gateway's number for the device (its devId), in decimal
};

// A tag of the shared kind, written with its keys inline, plus the gateway variable feeding it.
struct Tag : entity::Tag {
  int64_t VarId = 0;
};

// One write of a command: gateway variable Id gets params[Param], or Value without such entry.
struct Op {
  int64_t CmdId = 0;  // never configured; every write request carries 87
  int64_t Id = 0;
  std::string Param;
  std::string Value;
};

struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  utils::Value::Map Params;  // every JSON number is a float64
};

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  model::Settings Settings;
};

// The tags a resolved device reads, each with its record text rendered once: every report's log
// lines repeat them.
struct TagSet {
  std::vector<Tag> Tags;
  std::vector<std::string> Texts;  // one per tag, same order
};

struct Device {
  std::string Id;
  std::string Table;  // overwritten with the id of the table that lists the device
  model::DeviceConfig DeviceConfig;
  // Not read from the document: set when the device is resolved, and then used in place of
  // DeviceConfig's tags and commands (which resolution leaves empty). Every device of a table
  // that brings no tags of its own shares one set, and one that brings no commands shares the
  // table's: a configuration naming many devices costs one copy of its table's tags, not one
  // per device.
  std::shared_ptr<const TagSet> Resolved;
  std::shared_ptr<const std::vector<Command>> ResolvedCommands;

  // The tags the device reads: its resolved set, or for an unresolved device its own.
  const std::vector<Tag>& Tags() const { return Resolved ? Resolved->Tags : DeviceConfig.Tags; }
  // The texts of Tags(), one per tag; empty for an unresolved device.
  std::span<const std::string> TagTexts() const {
    return Resolved ? std::span<const std::string>(Resolved->Texts)
                    : std::span<const std::string>();
  }
  const std::vector<Command>& Commands() const {
    return ResolvedCommands ? *ResolvedCommands : DeviceConfig.Commands;
  }
};

struct Table {
  std::string Id;
  model::DeviceConfig DeviceConfig;
  std::vector<Device> Devices;
};

struct RavoConf {
  std::string ID;
  std::string Name;
  std::string DriverType;
  DeviceConfig Device;  // instance level; only its settings are used
  std::vector<Table> Tables;
};

const json::Fields<Settings>& JsonFields(const Settings*);
const json::Fields<Tag>& JsonFields(const Tag*);
const json::Fields<Op>& JsonFields(const Op*);
const json::Fields<Command>& JsonFields(const Command*);
const json::Fields<DeviceConfig>& JsonFields(const DeviceConfig*);
const json::Fields<Device>& JsonFields(const Device*);
const json::Fields<Table>& JsonFields(const Table*);
const json::Fields<RavoConf>& JsonFields(const RavoConf*);

// Resolved devices, in resolution order. Built once per start and then only read.
using DeviceList = std::vector<Device>;

// Group key of a gateway connection: devices share a connection exactly when ip, port and
// gateway serial number are all equal.
struct GroupKey {
  std::string Ip;
  int64_t Port = 0;
  std::string GatewaySn;
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};
// Each group holds its devices in resolution order; the first one supplies the broker address,
// credentials and serial number of the group's connection.
using DevicesMap = std::map<GroupKey, DeviceList>;

// Merges a table's tags into a device's own: a device tag keeps its name and varId and takes
// the table tag's tagValue, fixed, mod and range where its own are absent; table tags the device
// does not have are added. The order of the result is unspecified.
std::vector<Tag> tagsMerge(const std::vector<Tag>& tableTags, const std::vector<Tag>& deviceTags);

// Resolves every device of every table with its inherited settings, merged tags and commands
// (shared between the devices of a table where they bring none of their own). Tables without
// devices are skipped with a warning. Never fails.
DeviceList models2Devices(const utils::Context& ctx, const RavoConf& conf);

// Groups devices by (ip, port, gatewaySn), keeping resolution order within a group.
DevicesMap initDevicesMap(const DeviceList& devices);

}  // namespace model

// "%+v" forms used by the driver's log lines.
template <>
struct fmt::formatter<model::Op> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const model::Op& v, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<model::Command> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const model::Command& v, fmt::format_context& ctx) const;
};
