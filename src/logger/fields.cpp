// Log fields carried in a context, and the attributes they become on a line.
#include <algorithm>

#include "logger/logger.h"

namespace logger {

namespace {

// Private keys: only this file can put a log field into a context or read it back.
const utils::ContextKey traceIDKey{"logger.traceID"};
const utils::ContextKey userIDKey{"logger.userID"};
const utils::ContextKey tagKey{"logger.tag"};
// Holds a utils::Error, not a string, so Text and AddText don't fit this key. The type stored
// under a key must be the type its reader passes to Get.
const utils::ContextKey stackKey{"logger.stack"};
const utils::ContextKey serviceKey{"logger.service"};
const utils::ContextKey moduleKey{"logger.module"};
const utils::ContextKey projectKey{"logger.project"};
const utils::ContextKey tableKey{"logger.table"};
const utils::ContextKey groupKey{"logger.group"};
const utils::ContextKey suggestKey{"logger.suggest"};
// Holds a Focus; its readers ask for exactly that type.
const utils::ContextKey focusKey{"logger.focus"};
const utils::ContextKey tableDataKey{"logger.tableData"};
const utils::ContextKey flowKey{"logger.flow"};
// Shared by NewDetailContext and both NewErrorContext overloads, so an error's text and a free
// detail text take the same place on a line.
const utils::ContextKey detailKey{"logger.detail"};
// Holds a whole SpanContext, from which getFields makes up to two attributes.
const utils::ContextKey spanKey{"logger.span"};

// A missing field and a stored empty string both come back as an empty string; callers can't tell
// them apart.
std::string Text(const utils::Context& ctx, const utils::ContextKey& key) {
  const std::string* v = ctx.Get<std::string>(key);
  return v ? *v : std::string();
}

// getFields uses this to leave out a span id that was never filled in.
template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Gives two lowercase digits for each byte, high half first, keeping leading zeros, so the text is
// always 2 * N long.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * N);
  for (uint8_t b : a) {
    // For the byte 0x3F, b >> 4 is 3 and gives '3', then b & 0xF is 15 and gives 'f'.
    s += digits[b >> 4];
    s += digits[b & 0xF];
  }
  return s;
}

// Adds the attribute only for a stored, non-empty string, so empty fields take no room on the
// line.
void AddText(std::vector<Attr>& out, const char* key, const utils::Context& ctx,
             const utils::ContextKey& k) {
  const std::string* v = ctx.Get<std::string>(k);
  if (v && !v->empty()) out.push_back(Attr{key, *v});
}

}  // namespace

// Sets three fields in one go. Empty arguments are stored as well; AddText later skips them.
utils::Context NewTDMContext(const utils::Context& ctx, std::string table, std::string tableData,
                             std::string module) {
  return ctx.WithValue(tableKey, std::move(table))
      .WithValue(tableDataKey, std::move(tableData))
      .WithValue(moduleKey, std::move(module));
}

// Keeps only the error's text, as the detail field. NewStackContext is the one that stores the
// error itself.
utils::Context NewErrorContext(const utils::Context& ctx, const utils::Error& err) {
  return ctx.WithValue(detailKey, err.Text());
}

// Spreads a LogError over three fields, so its advice and focus reach the line as attributes of
// their own beside the error text.
utils::Context NewErrorContext(const utils::Context& ctx, const LogError& err) {
  return ctx.WithValue(detailKey, err.ERR.Text())
      .WithValue(suggestKey, err.Suggest)
      .WithValue(focusKey, err.Focus);
}

utils::Context NewDetailContext(const utils::Context& ctx, std::string detail) {
  return ctx.WithValue(detailKey, std::move(detail));
}
utils::Context NewSuggestContext(const utils::Context& ctx, std::string suggest) {
  return ctx.WithValue(suggestKey, std::move(suggest));
}
// Any value can be stored, but getFields writes only a focus above 0.
utils::Context NewFocusContext(const utils::Context& ctx, Focus focus) {
  return ctx.WithValue(focusKey, focus);
}
utils::Context NewTableContext(const utils::Context& ctx, std::string table) {
  return ctx.WithValue(tableKey, std::move(table));
}
utils::Context NewTableDataContext(const utils::Context& ctx, std::string tableData) {
  return ctx.WithValue(tableDataKey, std::move(tableData));
}
utils::Context NewModuleContext(const utils::Context& ctx, std::string module) {
  return ctx.WithValue(moduleKey, std::move(module));
}
utils::Context NewGroupContext(const utils::Context& ctx, std::string group) {
  return ctx.WithValue(groupKey, std::move(group));
}
utils::Context NewTraceIDContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(traceIDKey, std::move(v));
}
utils::Context NewUserIDContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(userIDKey, std::move(v));
}
utils::Context NewTagContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(tagKey, std::move(v));
}
// The error is stored whole and turned into text only when getFields builds the attributes.
utils::Context NewStackContext(const utils::Context& ctx, utils::Error v) {
  return ctx.WithValue(stackKey, std::move(v));
}
utils::Context NewServiceContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(serviceKey, std::move(v));
}
utils::Context NewProjectContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(projectKey, std::move(v));
}
utils::Context NewFlowContext(const utils::Context& ctx, std::string v) {
  return ctx.WithValue(flowKey, std::move(v));
}
utils::Context NewSpanContext(const utils::Context& ctx, SpanContext v) {
  return ctx.WithValue(spanKey, v);
}

// Returns a stored span even when its ids are all zero; that check is made in getFields.
std::optional<SpanContext> FromSpanContext(const utils::Context& ctx) {
  const SpanContext* v = ctx.Get<SpanContext>(spanKey);
  if (!v) return std::nullopt;
  return *v;
}
std::string FromTraceIDContext(const utils::Context& ctx) { return Text(ctx, traceIDKey); }
std::string FromUserIDContext(const utils::Context& ctx) { return Text(ctx, userIDKey); }
std::string FromTagContext(const utils::Context& ctx) { return Text(ctx, tagKey); }
// Returns a copy, or nullopt when no error was stored, so an absent error differs from one with
// empty text.
std::optional<utils::Error> FromStackContext(const utils::Context& ctx) {
  const utils::Error* v = ctx.Get<utils::Error>(stackKey);
  if (!v) return std::nullopt;
  return *v;
}
std::string FromServiceContext(const utils::Context& ctx) { return Text(ctx, serviceKey); }
std::string FromModuleContext(const utils::Context& ctx) { return Text(ctx, moduleKey); }
std::string FromProjectContext(const utils::Context& ctx) { return Text(ctx, projectKey); }
std::string FromTableContext(const utils::Context& ctx) { return Text(ctx, tableKey); }
std::string FromGroupContext(const utils::Context& ctx) { return Text(ctx, groupKey); }
std::string FromSuggestContext(const utils::Context& ctx) { return Text(ctx, suggestKey); }
// Without a stored focus the result is 0, the same as a stored 0; getFields leaves out both.
Focus FromFocusContext(const utils::Context& ctx) {
  const Focus* v = ctx.Get<Focus>(focusKey);
  return v ? *v : 0;
}
std::string FromTableDataContext(const utils::Context& ctx) { return Text(ctx, tableDataKey); }
std::string FromFlowContext(const utils::Context& ctx) { return Text(ctx, flowKey); }
std::string FromDetailContext(const utils::Context& ctx) { return Text(ctx, detailKey); }

// Builds the attributes in a fixed order, which is also their order on the line.
// Logger::WithContext appends them to those the logger already has without removing duplicates.
// syslog supplies the service and project when the context has none.
std::vector<Attr> getFields(const utils::Context& ctx, const Syslog& syslog) {
  std::vector<Attr> out;
  // A starting size only; a context with many fields makes the vector grow.
  out.reserve(8);
  // This is the plain text id from NewTraceIDContext. The traceId attribute further down comes
  // from the span, and one line can carry both.
  AddText(out, "trace_id", ctx, traceIDKey);
  AddText(out, "user_id", ctx, userIDKey);
  AddText(out, "tag", ctx, tagKey);
  // utils::Error records no call stack, so its detailed text is its text.
  if (const utils::Error* stack = ctx.Get<utils::Error>(stackKey)) {
    out.push_back(Attr{"stack", stack->Text()});
  }
  if (const SpanContext* span = ctx.Get<SpanContext>(spanKey)) {
    // The two ids are tested separately, so a span with only one of them set still yields that
    // one.
    if (!AllZero(span->traceId)) out.push_back(Attr{"traceId", Hex(span->traceId)});
    if (!AllZero(span->spanId)) out.push_back(Attr{"spanId", Hex(span->spanId)});
  }
  std::string service = FromServiceContext(ctx);
  // The context wins over the configuration: with "a" in the context and "b" in syslog the line
  // says "a", and "b" appears only if the context's service is missing or empty.
  if (service.empty()) service = syslog.ServiceName;
  if (!service.empty()) {
    // This marker goes out only together with a service name; a line without a service has neither
    // attribute.
    out.push_back(Attr{"logType", std::string("__syslog__")});
    out.push_back(Attr{"service", std::move(service)});
  }
  AddText(out, "module", ctx, moduleKey);
  std::string project = FromProjectContext(ctx);
  // The same fallback as for the service, but without a marker attribute.
  if (project.empty()) project = syslog.ProjectId;
  if (!project.empty()) out.push_back(Attr{"projectId", std::move(project)});
  AddText(out, "table", ctx, tableKey);
  AddText(out, "group", ctx, groupKey);
  AddText(out, "suggest", ctx, suggestKey);
  Focus focus = FromFocusContext(ctx);
  // The cast picks the integer form of the attribute value, so the focus is written as a bare
  // number, not as quoted text.
  if (focus > 0) out.push_back(Attr{"focus", int64_t(focus)});
  AddText(out, "tableData", ctx, tableDataKey);
  AddText(out, "flow", ctx, flowKey);
  // Either a free detail text or the text of an error, whichever the context yields for the shared
  // key.
  AddText(out, "detail", ctx, detailKey);
  return out;
}

}  // namespace logger
