// JSON writing for the control answers: the status bodies and the exact
// information document of "/get_info".
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "core/http/control.h"
#include "utils/secrets.h"

namespace vorpel::core::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Appends the short escape of a control character, or \u00XX.
void AppendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: AppendUnicodeEscape(out, c);
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty,
// first byte at least 0x80), or 0 when it is not one; `code` gets its value.
size_t DecodeSequence(std::string_view s, char32_t& code) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, min = 0x80, code = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, min = 0x800, code = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return len;
}

// Writes `text` between quotation marks. `html_safe` also escapes "<", ">",
// "&", U+2028 and U+2029, as the information document does. Bytes that are
// not UTF-8 become \ufffd so that the result is always valid JSON.
void AppendString(std::string& out, std::string_view text, bool html_safe) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        AppendControl(out, c);
      } else if (html_safe && (c == '<' || c == '>' || c == '&')) {
        AppendUnicodeEscape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t len = DecodeSequence(text.substr(i), code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (html_safe && (code == 0x2028 || code == 0x2029)) {
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

// A list accepted by this agent nests no deeper than kMaxEntryDepth; one
// stored by an earlier version may, and its deeper values are shown as null
// rather than walked.
void AppendInfoValue(std::string& out, const nlohmann::json& value, size_t depth) {
  using Type = nlohmann::json::value_t;
  if (value.is_structured() && depth > kMaxEntryDepth) {
    out += "null";
    return;
  }
  switch (value.type()) {
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      AppendInfoNumber(out, value.get<double>());
      return;
    case Type::string:
      AppendInfoString(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        AppendInfoValue(out, element, depth + 1);
      }
      out += ']';
      return;
    }
    case Type::object: {
      // nlohmann keeps members in a std::map<std::string, ...>, whose order
      // is the byte order of the names.
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        AppendInfoString(out, name);
        out += ':';
        // Passwords and keys in a file's settings are never shown, whatever
        // their JSON type: a number, a boolean or a whole object is masked too.
        if (utils::IsSecretName(name) && !(depth == 1 && name == "key")) {
          AppendInfoString(out, "***");
        } else {
          AppendInfoValue(out, member, depth + 1);
        }
      }
      out += '}';
      return;
    }
    default:
      out += "null";
  }
}

}  // namespace

std::string StatusBody(std::string_view status, std::string_view message) {
  std::string body = "{\"status\": \"";
  body.append(status);
  body += "\", \"msg\": ";
  AppendString(body, message, /*html_safe=*/false);
  body += '}';
  return body;
}

void AppendInfoString(std::string& out, std::string_view text) {
  AppendString(out, text, /*html_safe=*/true);
}

void AppendInfoNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no such numbers; a parsed document never holds one
    return;
  }
  // The shortest digits that read back to the same double, from the
  // scientific form "-d.ddde+XX". The fixed form of to_chars would print a
  // large integer's exact digits (12345678901234567168) instead of the short
  // ones padded with zeros (12345678901234567000).
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, result.ptr - buf);
  const size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));

  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    out += digits;
    out.append(exponent + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exponent + 1);
    out += '.';
    out.append(digits, exponent + 1);
  }
}

std::string EncodeInfo(std::string_view stored_document, std::string_view stored_checksum) {
  // Only "data"."flag" and "data"."list" are kept; a member of another type
  // stays empty, and an unreadable document shows as empty.
  const auto document = nlohmann::json::parse(stored_document, nullptr, /*allow_exceptions=*/false);
  std::string flag;
  const nlohmann::json* list = nullptr;
  if (document.is_object()) {
    const auto data = document.find("data");
    if (data != document.end() && data->is_object()) {
      const auto f = data->find("flag");
      if (f != data->end() && f->is_string()) flag = f->get<std::string>();
      const auto l = data->find("list");
      if (l != data->end() && l->is_array()) list = &*l;
    }
  }

  std::string out = "{\"logfile_global_sum\":";
  AppendInfoString(out, stored_checksum);
  out += ",\"data\":{\"flag\":";
  AppendInfoString(out, flag);
  out += ",\"list\":";
  if (list == nullptr) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& entry : *list) {
      if (!first) out += ',';
      first = false;
      // An entry that is not an object has no settings to show.
      if (entry.is_object()) {
        AppendInfoValue(out, entry, 1);
      } else {
        out += "null";
      }
    }
    out += ']';
  }
  out += "}}";
  return out;
}

}  // namespace vorpel::core::http
