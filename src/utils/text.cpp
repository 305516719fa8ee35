#include "utils/text.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utils {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes below 0x80 that a JSON string holds as they are; every other one is escaped.
struct SafeTable {
  bool safe[128];
  constexpr explicit SafeTable(JsonMarkup markup) : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[int('"')] = false;
    safe[int('\\')] = false;
    if (markup == JsonMarkup::Escape) {
      safe[int('<')] = false;
      safe[int('>')] = false;
      safe[int('&')] = false;
    }
  }
};
constexpr SafeTable kSafeEscape(JsonMarkup::Escape);
constexpr SafeTable kSafeKeep(JsonMarkup::Keep);

#if defined(__SSE2__)
// The bytes of a block of sixteen that a JSON string cannot hold as they are, as two bit masks:
// quotes and backslashes (a backslash before them is enough), and the others (below 0x20, not
// ASCII, and <, > and & when markup is escaped).
struct BlockStops {
  unsigned quoted;
  unsigned other;
};
BlockStops Stops(__m128i v, bool markup) {
  const __m128i quoted =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // A signed compare: below 0x20, and every byte from 0x80 (not ASCII) as well.
  __m128i other = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if (markup) {
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    other = _mm_or_si128(other, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  return {unsigned(_mm_movemask_epi8(quoted)), unsigned(_mm_movemask_epi8(other))};
}
#endif

// The length of the run at the start of [p, p + n) that a JSON string holds as it is, found
// sixteen bytes at a time; a last part shorter than that is left to the caller. Called once a run
// has gone on for a while: most runs in a JSON document are short, but the text of a log line is
// not.
size_t SafeBlocks(const char* p, size_t n, bool markup) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const BlockStops stops =
        Stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), markup);
    if (const unsigned mask = stops.quoted | stops.other; mask != 0) {
      return i + size_t(__builtin_ctz(mask));
    }
  }
#else
  (void)p;
  (void)n;
  (void)markup;
#endif
  return i;
}

// Escapes text where a quote or a backslash comes every few bytes (a JSON document inside a
// string) a block of sixteen at a time: the safe bytes between two of them go with one store.
// Returns at a byte that needs more than a backslash before it (a control byte, a byte that is not
// ASCII, markup when it is escaped), or when fewer than 32 bytes of text or 48 of room are left;
// the caller goes on from `i` and `w`. Each store writes sixteen bytes whatever the count, which
// the room has.
void QuotedBlocks(const char* s, size_t n, size_t& i, char*& w, const char* end, bool markup) {
#if defined(__SSE2__)
  while (n - i >= 32 && size_t(end - w) >= 48) {
    const BlockStops stops =
        Stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), markup);
    const unsigned limit = stops.other ? unsigned(__builtin_ctz(stops.other)) : 16;
    unsigned quotes = stops.quoted;
    if (limit < 16) quotes &= (1u << limit) - 1;
    size_t from = 0;  // of the block: the next byte to copy
    while (quotes) {
      const unsigned k = unsigned(__builtin_ctz(quotes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + from)));
      w += k - from;
      *w++ = '\\';
      *w++ = s[i + k];
      from = k + 1;
      quotes &= quotes - 1;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + from)));
    w += limit - from;
    i += limit;
    if (limit < 16) return;
  }
#else
  (void)s;
  (void)n;
  (void)i;
  (void)w;
  (void)end;
  (void)markup;
#endif
}

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t& width) {
  auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  width = 1;
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    width = 2;
    return char32_t(c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kBadRune;
    width = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 |
                 char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kBadRune;
    width = 4;
    return r;
  }
  return kBadRune;
}

std::string_view Head(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Step back over continuation bytes to the lead byte of the sequence that would be cut.
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void AppendJsonString(std::string& out, std::string_view s, JsonMarkup markup) {
  const bool* safe = markup == JsonMarkup::Escape ? kSafeEscape.safe : kSafeKeep.safe;
  // Written through a pointer into room made ahead: log lines escape whole JSON documents, where
  // a quote comes every few bytes and two appends per quote cost more than the bytes. The room is
  // what most text needs (a quarter more than itself); a text that needs more gets more room
  // for the rest, so a line's buffer never holds much more than the line.
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t left = s.size() - i;
    const size_t room = left + left / 4 + 16;
    const size_t base = out.size();
    out.resize_and_overwrite(base + room, [&](char* p, size_t) {
      char* w = p + base;
      char* const end = p + base + room;
      char* const last = end - 6;  // the widest write is six bytes
      size_t run = 0;              // safe bytes in a row
      while (i < s.size() && w <= last) {
        const uint8_t c = uint8_t(s[i]);
        if (c < 0x80) {
          ++i;
          if (safe[c]) {
            *w++ = char(c);
            if (++run == 16) {
              // A long run: the rest of it a block at a time.
              run = 0;
              // Bounded by the room itself: the byte just written may have taken w past `last`.
              const size_t more = SafeBlocks(s.data() + i, std::min(s.size() - i, size_t(end - w)),
                                             markup == JsonMarkup::Escape);
              std::memcpy(w, s.data() + i, more);
              w += more;
              i += more;
            }
            continue;
          }
          run = 0;
          *w++ = '\\';
          switch (c) {
            case '"':
              *w++ = '"';
              break;
            case '\\':
              *w++ = '\\';
              break;
            case '\n':
              *w++ = 'n';
              break;
            case '\r':
              *w++ = 'r';
              break;
            case '\t':
              *w++ = 't';
              break;
            default:
              *w++ = 'u';
              *w++ = '0';
              *w++ = '0';
              *w++ = kHexDigits[c >> 4];
              *w++ = kHexDigits[c & 0x0F];
          }
          // A quote or a backslash: most likely a JSON document, quote-dense from here on.
          if (c == '"' || c == '\\') {
            QuotedBlocks(s.data(), s.size(), i, w, end, markup == JsonMarkup::Escape);
          }
          continue;
        }
        size_t width;
        const char32_t r = DecodeRune(s, i, width);
        if (r == kBadRune || r == 0x2028 || r == 0x2029) {
          const char* esc = r == kBadRune ? "\\ufffd" : r == 0x2028 ? "\\u2028" : "\\u2029";
          std::memcpy(w, esc, 6);
          w += 6;
        } else {
          std::memcpy(w, s.data() + i, width);
          w += width;
        }
        i += width;
      }
      return size_t(w - p);
    });
  }
  out += '"';
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

}  // namespace utils
