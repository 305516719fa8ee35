// Topic helpers shared by the bus clients: joining topic parts without allocating per message,
// and MQTT-style topic filters prepared once and matched many times.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mq {

// Joins the parts with `sep` into `out`, reusing its capacity. Parts are taken as they are: an
// empty part gives an empty level.
inline void joinTo(std::string& out, std::span<const std::string> parts, char sep) {
  out.clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(sep);
    out.append(parts[i]);
  }
}
inline void joinTo(std::string& out, const std::vector<std::string>& parts, char sep) {
  joinTo(out, std::span<const std::string>(parts), sep);
}

inline std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  joinTo(out, parts, sep);
  return out;
}

// A thread-local buffer for the joined topic of one publication: the hot path joins into it
// instead of allocating a fresh string per message.
inline std::string& topicBuffer() {
  thread_local std::string buf;
  return buf;
}

// An MQTT topic filter: levels separated by "/", a level "+" matches exactly one level (empty
// included), a last level "#" matches the parent level and everything below it. Every other
// character is literal.
//
//   TopicFilter f("data/+/#");
//   f.Match("data/p1/t1/d1");   // true
//   f.Match("logs/p1");         // false
class TopicFilter {
 public:
  TopicFilter() = default;
  explicit TopicFilter(std::string_view filter) : text_(filter) {
    size_t start = 0;
    for (;;) {
      size_t slash = text_.find('/', start);
      std::string_view level = std::string_view(text_).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      if (level == "+") {
        levels_.push_back(Level{Kind::One, {}});
      } else if (level == "#") {
        levels_.push_back(Level{Kind::Rest, {}});
      } else {
        levels_.push_back(Level{Kind::Exact, std::string(level)});
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }

  const std::string& Text() const { return text_; }

  bool Match(std::string_view topic) const {
    size_t pos = 0;
    bool more = true;  // whether the topic still has a level at `pos`
    for (size_t i = 0; i < levels_.size(); ++i) {
      const Level& l = levels_[i];
      if (l.kind == Kind::Rest) return true;  // "#" also matches the parent level
      if (!more) return false;
      size_t slash = topic.find('/', pos);
      std::string_view level =
          topic.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      if (l.kind == Kind::Exact && level != l.text) return false;
      if (slash == std::string_view::npos) {
        more = false;
      } else {
        pos = slash + 1;
      }
    }
    return !more;
  }

 private:
  enum class Kind { Exact, One, Rest };
  struct Level {
    Kind kind;
    std::string text;
  };
  std::string text_;
  std::vector<Level> levels_;
};

}  // namespace mq
