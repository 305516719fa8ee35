// Point writing: the hot path from a driver's readings to one data message on the bus.
//
// Per point the work is: resolve the table, walk the fields (type, scale, range-check, remember
// the previous value), write one JSON document and publish it. The fields are collected in a
// small vector that is sorted by key, and the JSON is written straight into a reused per-thread
// buffer; log lines are formatted only when their level is enabled.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "convert/convert_tag.h"
#include "convert/decimal.h"
#include "host/host.h"
#include "logger/logger.h"
#include "utils/hex.h"
#include "utils/json_write.h"
#include "utils/numberx/convert.h"
#include "utils/scratch.h"
#include "utils/time.h"

namespace host {

namespace {

// The keys a field adds to the published fields: the tag id itself and two companions.
enum class Suffix : uint8_t { None, Invalid, InvalidType };

std::string_view SuffixText(Suffix s) {
  switch (s) {
    case Suffix::Invalid:
      return "__invalid";
    case Suffix::InvalidType:
      return "__invalid__type";
    default:
      return {};
  }
}

// One entry of the published fields. The key is the tag id (a view into the point, which
// outlives the call) followed by the suffix, compared without being built.
struct Entry {
  std::string_view id;
  Suffix suffix = Suffix::None;
  bool isText = false;
  double num = 0;
  std::string text;
};

// Byte-wise comparison of a1+a2 with b1+b2.
int CompareJoined(std::string_view a1, std::string_view a2, std::string_view b1,
                  std::string_view b2) {
  size_t la = a1.size() + a2.size(), lb = b1.size() + b2.size();
  for (size_t i = 0;; ++i) {
    if (i >= la || i >= lb) return la == lb ? 0 : (i >= la ? -1 : 1);
    auto ca = static_cast<unsigned char>(i < a1.size() ? a1[i] : a2[i - a1.size()]);
    auto cb = static_cast<unsigned char>(i < b1.size() ? b1[i] : b2[i - b1.size()]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

int CompareKey(const Entry& a, const Entry& b) {
  return CompareJoined(a.id, SuffixText(a.suffix), b.id, SuffixText(b.suffix));
}

// Orders entries by key, equal keys in their order of the walk. A point's few fields are sorted
// in place (insertion), which needs no buffer; std::stable_sort takes one from the heap per call.
void SortStable(std::vector<Entry>::iterator first, std::vector<Entry>::iterator last) {
  constexpr std::ptrdiff_t kInPlace = 32;
  if (last - first > kInPlace) {
    std::stable_sort(first, last,
                     [](const Entry& a, const Entry& b) { return CompareKey(a, b) < 0; });
    return;
  }
  for (auto it = first + (first != last); it < last; ++it) {
    if (CompareKey(*(it - 1), *it) <= 0) continue;
    Entry moving = std::move(*it);
    auto hole = it;
    do {
      *hole = std::move(*(hole - 1));
      --hole;
    } while (hole != first && CompareKey(*(hole - 1), moving) > 0);
    *hole = std::move(moving);
  }
}

// A thread's buffers reused from point to point.
struct PointScratch {
  std::vector<Entry> entries;
  size_t used = 0;  // entries in use; the rest keep their text capacity for later points
  json::Writer writer;
  std::string cacheKey;
  std::vector<std::string> topic;

  // The context bounding a publication by mq.timeout, on the host's time source. Made afresh at
  // most once a second rather than per point: the deadline it gives lies between the timeout
  // less a second and the timeout. A thread may serve several hosts (tests do): another host's
  // context is let go, not cancelled, as its time source may be gone with it.
  utils::Context publishCtx;
  utils::CancelFunc publishCancel;
  utils::Clock::time_point publishMade{};
  uint64_t publishHost = 0;

  const utils::Context& PublishContext(uint64_t host, utils::TimeSource& time,
                                       utils::Clock::duration timeout) {
    auto now = time.Now();
    if (publishHost != host || now - publishMade >= std::chrono::seconds(1)) {
      if (publishHost == host) publishCancel();
      std::tie(publishCtx, publishCancel) =
          utils::WithTimeout(utils::Context::Background(), timeout, time);
      publishMade = now;
      publishHost = host;
    }
    return publishCtx;
  }

  Entry& Add(std::string_view id, Suffix suffix) {
    if (used == entries.size()) entries.emplace_back();
    Entry& e = entries[used++];
    e.id = id;
    e.suffix = suffix;
    e.isText = false;
    e.num = 0;
    e.text.clear();
    return e;
  }
  void AddNumber(std::string_view id, Suffix suffix, double v) { Add(id, suffix).num = v; }
  void AddText(std::string_view id, Suffix suffix, std::string_view v) {
    Entry& e = Add(id, suffix);
    e.isText = true;
    e.text.assign(v);
  }
};

// A nested call on the same thread (a bus that delivers synchronously to a subscriber that writes
// points) gets buffers of its own.
thread_local utils::Scratch<PointScratch> tScratch;

// Unicode white space as a tag id's blanks: ASCII blanks, NEL, NBSP and the Unicode spaces.
bool IsBlankRune(char32_t r) {
  switch (r) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsTrail(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// True when s is empty or made of blanks only.
bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t r;
    size_t n;
    if (c < 0x80) {
      r = c;
      n = 1;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size() && IsTrail(s[i + 1])) {
      r = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      n = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size() && IsTrail(s[i + 1]) && IsTrail(s[i + 2])) {
      r = (char32_t(c & 0x0F) << 12) |
          (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      n = 3;
    } else {
      return false;
    }
    // A byte sequence that is not valid UTF-8 (an overlong form of a space, a lead byte without
    // its trail bytes) is not a blank: the id is kept and published as it is.
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800)) return false;
    if (!IsBlankRune(r)) return false;
    i += n;
  }
  return true;
}

// A float in the %f form of the log lines: six places, and NaN, +Inf, -Inf for the others.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

const numberx::FieldType kOwnKind;  // empty: keep the value's own kind

}  // namespace

std::optional<double> Host::CachedValue(const std::string& key) const {
  decltype(cacheValue)::const_accessor acc;
  if (!cacheValue.find(acc, key)) return std::nullopt;
  return acc->second;
}

// One point on its way through the steps below: what it is, its table, the thread's buffers it
// fills, and the log context, made only when a line is written (most points log nothing, and
// the fields cost allocations).
struct Host::PointWork {
  PointWork(const Host& host, const utils::Context& ctx, const std::string& tableId,
            const entity::Point& p)
      : host(host), ctx(ctx), tableId(tableId), p(p) {
    s.used = 0;
  }

  const Host& host;
  const utils::Context& ctx;
  const std::string& tableId;
  const entity::Point& p;
  const logger::Logger log = logger::Default();
  utils::ScratchLease<PointScratch> lease = tScratch.Take();
  PointScratch& s = *lease;
  std::optional<utils::Context> logCtx;

  // The request's context with the table and group log fields.
  const utils::Context& LogContext() {
    if (!logCtx) {
      utils::Context c = logger::NewTableContext(ctx, tableId);
      if (std::string group = host.group_->Get(); !group.empty()) {
        c = logger::NewGroupContext(c, std::move(group));
      }
      logCtx = std::move(c);
    }
    return *logCtx;
  }

  // A reading that has no float form, or leaves the float range once scaled.
  void Invalid(const std::string& id, double value) {
    if (log.Enabled(logger::Level::Error)) {
      log.ErrorContext(LogContext(), "存数据点: 表={},设备={},数据点={},值={}. 设备数据点值不合法",
                       tableId, p.ID, id, FloatText(value));
    }
  }
};

utils::Result<void> Host::WritePoints(const utils::Context& ctx, const entity::Point& p) {
  auto tableId = pointTable(p);
  if (!tableId) return utils::Fail(tableId.error());
  if (p.ID.empty()) return utils::Fail("设备id为空");
  if (!p.Fields || p.Fields->empty()) return utils::Fail("采集数据有空值");
  PointWork w(*this, ctx, *tableId, p);
  typeFields(w);
  if (w.s.used == 0) return utils::Fail("数据点为空值");
  if (auto r = writeJson(w); !r) return r;
  return publish(w);
}

utils::Result<std::string> Host::pointTable(const entity::Point& p) {
  if (!p.Table.empty()) return p.Table;
  return resolveTable(p.ID);
}

void Host::typeFields(PointWork& w) {
  for (const entity::Field& f : *w.p.Fields) typeField(w, f);
}

void Host::typeField(PointWork& w, const entity::Field& f) {
  const std::string& tableId = w.tableId;
  const entity::Point& p = w.p;
  const logger::Logger& log = w.log;
  PointScratch& s = w.s;
  const std::string& id = f.Tag.ID;
  const utils::Value& v = f.Value;
  if (v.IsNull()) {
    if (log.Enabled(logger::Level::Warn)) {
      log.WarnContext(w.LogContext(), "存数据点: 表={},设备={}. 设备数据点值为空", tableId, p.ID);
    }
    return;
  }
  if (IsBlank(id)) {
    if (log.Enabled(logger::Level::Error)) {
      log.ErrorContext(w.LogContext(), "存数据点: 表={},设备={}. 设备数据点标识为空", tableId,
                       p.ID);
    }
    return;
  }

  std::optional<convert::Decimal> reading;
  if (v.IsSigned()) {
    reading = convert::Decimal::FromInt64(v.AsInt());
  } else if (v.IsUnsigned()) {
    reading = convert::Decimal::FromUint64(v.AsUint());
  } else if (v.kind() == utils::Kind::Float64 || v.kind() == utils::Kind::Float32) {
    reading = v.kind() == utils::Kind::Float64 ? convert::Decimal::FromFloat64(v.AsFloat64())
                                               : convert::Decimal::FromFloat32(v.AsFloat32());
    if (!reading) {
      w.Invalid(id, v.kind() == utils::Kind::Float64 ? v.AsFloat64() : double(v.AsFloat32()));
    }
  } else if (v.kind() == utils::Kind::Bytes) {
    Entry& e = s.Add(id, Suffix::None);
    e.isText = true;
    e.text = "hex__";
    utils::AppendHex(e.text, v.AsBytes());
  } else {
    auto typed = numberx::GetValueByType(kOwnKind, v);
    if (!typed) {
      if (log.Enabled(logger::Level::Error)) {
        log.ErrorContext(logger::NewErrorContext(w.LogContext(), typed.error()),
                         "存数据点: 表={},设备={},数据点={}. 设备数据点转类型失败", tableId, p.ID,
                         id);
      }
    } else if (typed->kind() == utils::Kind::String) {
      s.AddText(id, Suffix::None, typed->AsString());
    } else if (typed->kind() == utils::Kind::Float64) {
      // A reference may lead to a float that has no JSON form: skip that field alone.
      if (!std::isfinite(typed->AsFloat64())) {
        w.Invalid(id, typed->AsFloat64());
      } else {
        s.AddNumber(id, Suffix::None, typed->AsFloat64());
      }
    }
  }
  if (reading) scaleAndCheck(w, f, *reading);
}

void Host::scaleAndCheck(PointWork& w, const entity::Field& f, const convert::Decimal& reading) {
  PointScratch& s = w.s;
  const std::string& id = f.Tag.ID;
  // Numeric readings: scale and round, then apply the range rules against the previous value.
  convert::Decimal value = convert::Value(f.Tag, reading);
  if (double d = value.ToFloat64(); !std::isfinite(d)) {
    w.Invalid(id, d);
    return;
  }
  std::string& key = s.cacheKey;
  key.clear();
  auto cacheKey = [&]() -> const std::string& {
    if (key.empty()) key.append(w.tableId).append("__").append(w.p.ID).append("__").append(id);
    return key;
  };
  std::optional<convert::Decimal> pre;
  // Only range rules read the previous value (and only they keep one): a tag without them
  // skips the lookup.
  if (f.Tag.Range) {
    decltype(cacheValue)::const_accessor acc;
    if (cacheValue.find(acc, cacheKey())) pre = convert::Decimal::FromFloat64(acc->second);
  }
  auto r = convert::Range(f.Tag.Range, pre, value);
  // A bound worked out from the rules can still leave the float range: such a field is
  // neither published nor remembered.
  if (r.newValue && !std::isfinite(*r.newValue)) {
    w.Invalid(id, *r.newValue);
    return;
  }
  if (r.rawValue && !std::isfinite(*r.rawValue)) {
    w.Invalid(id, *r.rawValue);
    return;
  }
  if (r.newValue) {
    s.AddNumber(id, Suffix::None, *r.newValue);
    if (r.isSave) {
      decltype(cacheValue)::accessor acc;
      cacheValue.insert(acc, cacheKey());
      acc->second = *r.newValue;
    }
  }
  if (r.rawValue) s.AddNumber(id, Suffix::Invalid, *r.rawValue);
  if (!r.invalidType.empty()) s.AddText(id, Suffix::InvalidType, r.invalidType);
}

utils::Result<void> Host::writeJson(PointWork& w) {
  PointScratch& s = w.s;
  const entity::Point& p = w.p;
  // Sorted by key; of two entries with the same key the later one wins (stable sort keeps the
  // order of the walk among equals).
  auto first = s.entries.begin(), last = first + std::ptrdiff_t(s.used);
  SortStable(first, last);

  int64_t unixTime = p.UnixTime != 0 ? p.UnixTime : time_.LocalNow().UnixMillis();

  json::Writer& jw = s.writer;
  jw.Clear();
  jw.BeginObject();
  jw.Key("id");
  jw.String(p.ID);
  jw.Key("cid");
  jw.String(p.CID);
  jw.Key("source");
  jw.String("device");
  jw.Key("fields");
  jw.BeginObject();
  std::string keyText;
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && CompareKey(*it, *(it + 1)) == 0) continue;
    if (it->suffix == Suffix::None) {
      jw.Key(it->id);
    } else {
      keyText.assign(it->id).append(SuffixText(it->suffix));
      jw.Key(keyText);
    }
    if (it->isText) {
      jw.String(it->text);
    } else {
      jw.Double(it->num);
    }
  }
  jw.EndObject();
  jw.Key("time");
  jw.Int(unixTime);
  jw.Key("fieldTypes");
  json::Write(jw, p.FieldTypes);
  jw.EndObject();
  if (jw.Failed()) return utils::Fail(jw.error());
  return {};
}

utils::Result<void> Host::publish(PointWork& w) {
  PointScratch& s = w.s;
  if (w.log.Enabled(logger::Level::Debug)) {
    w.log.DebugContext(w.LogContext(), "存数据点: 表={},设备={},数据={}. 保存数据成功", w.tableId,
                       w.p.ID, s.writer.str());
  }
  std::vector<std::string>& topic = s.topic;
  topic.resize(4);
  topic[0].assign("data");
  topic[1].assign(cfg_.Identity.Project);
  topic[2].assign(w.tableId);
  topic[3].assign(w.p.ID);
  return mq->Publish(s.PublishContext(id_, time_, cfg_.MQ.Timeout), topic, s.writer.str());
}

}  // namespace host
