/*
 * Builds the string and number forms that log lines are made of. A key=value text goes through
 * AppendTextString, which asks NeedsQuoting whether it can stand bare and otherwise has
 * AppendQuoted write it with escapes. Both walk the text with the same rune decoder and the same
 * IsPrintNonAscii test, so a change there moves the decision to quote and the choice of escape
 * together. JSON strings and floats are handed on to the utils helpers.
 */
#include "logger/text.h"

#include <cstdint>

#include "utils/number_text.h"
#include "utils/text.h"

namespace logger {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Printable runes outside ASCII: everything but the C1 controls, the space and separator
// characters, the format characters in common use, private-use areas and noncharacters.
bool IsPrintNonAscii(char32_t r) {
  if (r <= 0xA0) return false;  // C1 controls and NO-BREAK SPACE
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x1680:
    case 0x180E:
    case 0x3000:
    case 0xFEFF:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the plane and the lowest bit, so one test covers the last two code points of
  // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Encodes one rune as UTF-8: the lead byte carries the length and the top bits, each later byte
// six more. U+20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0xA0 with 4 digits gives
// 00a0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// Double-quoted text with escapes: \a \b \f \n \r \t \v \\ \", other ASCII controls and
// invalid bytes as \xXX, non-printable runes as \uXXXX or \UXXXXXXXX.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = utils::DecodeRune(s, i, w);
    if (r == utils::kBadRune) {
      out += "\\x";
      // Only this one byte is escaped and skipped, so decoding resumes at the next byte and valid
      // text after it stays readable.
      AppendHex(out, uint8_t(s[i]), 2);
      i += 1;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (r < 0x80) {
      if (r >= 0x20 && r != 0x7F) {
        out += char(r);
        continue;
      }
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          AppendHex(out, uint32_t(r), 2);
      }
      continue;
    }
    if (IsPrintNonAscii(r)) {
      AppendRune(out, r);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, uint32_t(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, uint32_t(r), 8);
    }
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  utils::AppendJsonString(out, s, utils::JsonMarkup::Keep);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      // The first comparison takes in the space and the controls below it. A backslash is not
      // tested, so a text such as a\b stays bare with its backslash single; it is doubled only
      // inside quotes.
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t w;
    char32_t r = utils::DecodeRune(s, i, w);
    if (r == utils::kBadRune || r == 0xFFFD || !IsPrintNonAscii(r)) return true;
    i += w;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string GoFloatText(double v) {
  std::string out;
  utils::AppendFloat(out, v, utils::kFloatG);
  return out;
}

}  // namespace logger
