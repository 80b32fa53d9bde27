#include "sdk/models/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

namespace zelto::models::codec {

namespace {

// The JSON kind of a value's text, for error messages.
std::string_view kind_of(std::string_view v) {
  if (v.empty()) return "nothing";
  switch (v.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

bool is_null(std::string_view v) { return v == "null"; }

Error type_error(const RawMember& m, std::string_view want) {
  return Error::New(fmt::format("{}: cannot decode {} as {}", m.key, kind_of(m.value), want));
}

// A value the scanner took whose strings are not well-formed Unicode (or
// whose numbers overflow a double).
Error InvalidString(const RawMember& m) {
  return Error::New(fmt::format("{}: invalid string value", m.key));
}

// The JSON type of a validated value's text, by the names type errors of
// map members use.
std::string_view TypeNameOf(std::string_view v) {
  switch (v.front()) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The members of a map member's object value. Any string anywhere in it that
// is not well-formed Unicode (or a number that overflows a double) fails the
// whole map before any member is looked at.
Result<std::vector<RawMember>> MapItems(const RawMember& m) {
  if (!JsonLeavesWellFormed(m.value)) return Fail(InvalidString(m));
  return scan_object(m.value);
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The elements of a validated JSON array, without their white space.
std::vector<std::string_view> ArrayElements(std::string_view array) {
  std::vector<std::string_view> elements;
  std::string_view rest = array.substr(1);  // after '['
  auto skip_ws = [&] {
    while (!rest.empty() && IsWs(rest.front())) rest.remove_prefix(1);
  };
  skip_ws();
  if (rest.front() == ']') return elements;
  for (;;) {
    skip_ws();
    size_t end = scan_first_value(rest).value();  // validated with the array
    elements.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
    skip_ws();
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == ']') return elements;
  }
}

}  // namespace

Result<std::optional<std::vector<RawMember>>> object_members(
    std::string_view json_text, std::string_view type, std::span<const std::string_view> expand) {
  size_t b = json_text.find_first_not_of(" \t\r\n");
  if (b != std::string_view::npos && json_text[b] != '{') {
    if (Error e = validate_json(json_text)) return Fail(e);
    size_t e = json_text.find_last_not_of(" \t\r\n");
    std::string_view v = json_text.substr(b, e - b + 1);
    if (is_null(v)) return std::optional<std::vector<RawMember>>();
    return Fail(Error::New(fmt::format("cannot decode {} as {}", kind_of(v), type)));
  }
  auto scanned = scan_object(json_text, ScanOptions{.expand = expand});
  if (!scanned) return Fail(scanned.error());
  return std::optional<std::vector<RawMember>>(std::move(scanned->members));
}

Error decode_string(const RawMember& m, std::string* out) {
  if (is_null(m.value)) return Error();
  if (m.value.empty() || m.value.front() != '"') return type_error(m, "string");
  if (!DecodeJsonString(m.value, out)) return InvalidString(m);
  return Error();
}

Error decode_bool(const RawMember& m, bool* out) {
  if (is_null(m.value)) return Error();
  if (m.value == "true") {
    *out = true;
  } else if (m.value == "false") {
    *out = false;
  } else {
    return type_error(m, "bool");
  }
  return Error();
}

Error decode_int(const RawMember& m, int64_t* out) {
  if (is_null(m.value)) return Error();
  if (kind_of(m.value) != "number") return type_error(m, "integer");
  const char* end = m.value.data() + m.value.size();
  int64_t v = 0;
  if (auto [p, ec] = std::from_chars(m.value.data(), end, v); ec == std::errc() && p == end) {
    *out = v;
    return Error();
  }
  // A fraction, an exponent or an integer out of range; one too large even
  // for a double is not a number we take at all.
  if (!JsonNumberFinite(m.value)) return InvalidString(m);
  return Error::New(fmt::format("{}: cannot decode number {} as integer", m.key, m.value));
}

Error decode_time(const RawMember& m, Time* out) {
  if (is_null(m.value)) return Error();
  std::string s;
  if (Error e = decode_string(m, &s)) return e;
  auto t = Time::parse(s);
  if (!t) return in_member(m, t.error());
  *out = *t;
  return Error();
}

Error decode_optional_time(const RawMember& m, std::optional<Time>* out) {
  if (is_null(m.value)) {
    out->reset();
    return Error();
  }
  Time t;
  if (Error e = decode_time(m, &t)) return e;
  *out = t;
  return Error();
}

Error decode_string_map(const RawMember& m, StringMap* out) {
  out->clear();
  if (is_null(m.value)) return Error();
  if (m.value.front() != '{') return type_error(m, "object of strings");
  auto items = MapItems(m);
  if (!items) return items.error();
  // Of the keys whose (last) value is not a string, the first in key order
  // is reported.
  std::map<std::string_view, std::string_view> bad;
  for (const auto& item : *items) {
    std::string& target = (*out)[item.key];
    bad.erase(item.key);
    if (item.value.front() == '"') {
      (void)DecodeJsonString(item.value, &target);  // well formed: checked above
    } else if (is_null(item.value)) {
      target.clear();
    } else {
      bad[item.key] = TypeNameOf(item.value);
    }
  }
  if (bad.empty()) return Error();
  return Error::New(fmt::format("{}: {}: cannot decode {} as string", m.key, bad.begin()->first,
                                bad.begin()->second));
}

Error decode_string_list_map(const RawMember& m, StringListMap* out) {
  out->clear();
  if (is_null(m.value)) return Error();
  if (m.value.front() != '{') return type_error(m, "object of string lists");
  auto items = MapItems(m);
  if (!items) return items.error();
  std::map<std::string_view, std::string> bad;  // key -> what was wrong with its (last) value
  for (const auto& item : *items) {
    auto& target = (*out)[item.key];
    target.clear();
    bad.erase(item.key);
    if (is_null(item.value)) continue;
    if (item.value.front() != '[') {
      bad[item.key] = fmt::format("cannot decode {} as list", TypeNameOf(item.value));
      continue;
    }
    for (std::string_view element : ArrayElements(item.value)) {
      if (is_null(element)) {
        target.emplace_back();
      } else if (element.front() == '"') {
        (void)DecodeJsonString(element, &target.emplace_back());  // well formed: checked above
      } else {
        bad[item.key] = fmt::format("cannot decode {} as string", TypeNameOf(element));
        break;
      }
    }
  }
  if (bad.empty()) return Error();
  return Error::New(fmt::format("{}: {}: {}", m.key, bad.begin()->first, bad.begin()->second));
}

Error decode_raw(const RawMember& m, RawJson* out) {
  // Most values arrive compact already: then they are copied, not scanned again.
  if (m.canonical) {
    *out = RawJson::from_canonical(m.value);
    return Error();
  }
  auto r = RawJson::parse(m.value);
  if (!r) return in_member(m, r.error());
  *out = std::move(*r);
  return Error();
}

Error in_member(const RawMember& m, const Error& cause) { return wrap(m.key, cause); }

void write_string_map(JsonWriter& w, const StringMap& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.key(k).string(v);
  w.end_object();
}

void write_string_list_map(JsonWriter& w, const StringListMap& m) {
  w.begin_object();
  for (const auto& [k, list] : m) {
    w.key(k).begin_array();
    for (const auto& v : list) w.string(v);
    w.end_array();
  }
  w.end_object();
}

}  // namespace zelto::models::codec
