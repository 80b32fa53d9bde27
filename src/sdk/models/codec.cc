#include "sdk/models/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

namespace zelto::models::codec {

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

namespace {

// The JSON kind of a value's text, for error messages.
std::string_view KindOf(std::string_view v) {
  if (v.empty()) return "nothing";
  std::string_view t = TypeNameOf(v);
  return t == "boolean" ? "bool" : t;
}

bool IsNull(std::string_view v) { return v == "null"; }

Error TypeError(const RawMember& m, std::string_view want) {
  return Error::New(fmt::format("{}: cannot decode {} as {}", m.key, KindOf(m.value), want));
}

// A value the scanner took whose strings are not well-formed Unicode (or
// whose numbers overflow a double).
Error InvalidString(const RawMember& m) {
  return Error::New(fmt::format("{}: invalid string value", m.key));
}

// The members of a map member's object value. Any string anywhere in it that
// is not well-formed Unicode (or a number that overflows a double) fails the
// whole map before any member is looked at.
Result<std::vector<RawMember>> MapItems(const RawMember& m) {
  if (!JsonLeavesWellFormed(m.value)) return Fail(InvalidString(m));
  return ScanObject(m.value);
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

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
    size_t end = ScanFirstValue(rest).value();  // validated with the array
    elements.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
    skip_ws();
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == ']') return elements;
  }
}

Result<std::optional<std::vector<RawMember>>> ObjectMembers(
    std::string_view json_text, std::string_view type, std::span<const std::string_view> expand) {
  size_t b = json_text.find_first_not_of(" \t\r\n");
  if (b != std::string_view::npos && json_text[b] != '{') {
    if (Error e = ValidateJson(json_text)) return Fail(e);
    size_t e = json_text.find_last_not_of(" \t\r\n");
    std::string_view v = json_text.substr(b, e - b + 1);
    if (IsNull(v)) return std::optional<std::vector<RawMember>>();
    return Fail(Error::New(fmt::format("cannot decode {} as {}", KindOf(v), type)));
  }
  auto scanned = ScanObject(json_text, ScanOptions{.expand = expand});
  if (!scanned) return Fail(scanned.error());
  return std::optional<std::vector<RawMember>>(std::move(scanned->members));
}

Error DecodeString(const RawMember& m, std::string* out) {
  if (IsNull(m.value)) return Error();
  if (m.value.empty() || m.value.front() != '"') return TypeError(m, "string");
  if (!DecodeJsonString(m.value, out)) return InvalidString(m);
  return Error();
}

Error DecodeBool(const RawMember& m, bool* out) {
  if (IsNull(m.value)) return Error();
  if (m.value == "true") {
    *out = true;
  } else if (m.value == "false") {
    *out = false;
  } else {
    return TypeError(m, "bool");
  }
  return Error();
}

Error DecodeInt(const RawMember& m, int64_t* out) {
  if (IsNull(m.value)) return Error();
  if (KindOf(m.value) != "number") return TypeError(m, "integer");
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

Error DecodeTime(const RawMember& m, Time* out) {
  if (IsNull(m.value)) return Error();
  std::string s;
  if (Error e = DecodeString(m, &s)) return e;
  auto t = Time::Parse(s);
  if (!t) return InMember(m, t.error());
  *out = *t;
  return Error();
}

Error DecodeOptionalTime(const RawMember& m, std::optional<Time>* out) {
  if (IsNull(m.value)) {
    out->reset();
    return Error();
  }
  Time t;
  if (Error e = DecodeTime(m, &t)) return e;
  *out = t;
  return Error();
}

Error DecodeStringMap(const RawMember& m, StringMap* out) {
  out->clear();
  if (IsNull(m.value)) return Error();
  if (m.value.front() != '{') return TypeError(m, "object of strings");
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
    } else if (IsNull(item.value)) {
      target.clear();
    } else {
      bad[item.key] = TypeNameOf(item.value);
    }
  }
  if (bad.empty()) return Error();
  return Error::New(fmt::format("{}: {}: cannot decode {} as string", m.key, bad.begin()->first,
                                bad.begin()->second));
}

Error DecodeStringListMap(const RawMember& m, StringListMap* out) {
  out->clear();
  if (IsNull(m.value)) return Error();
  if (m.value.front() != '{') return TypeError(m, "object of string lists");
  auto items = MapItems(m);
  if (!items) return items.error();
  std::map<std::string_view, std::string> bad;  // key -> what was wrong with its (last) value
  for (const auto& item : *items) {
    auto& target = (*out)[item.key];
    target.clear();
    bad.erase(item.key);
    if (IsNull(item.value)) continue;
    if (item.value.front() != '[') {
      bad[item.key] = fmt::format("cannot decode {} as list", TypeNameOf(item.value));
      continue;
    }
    for (std::string_view element : ArrayElements(item.value)) {
      if (IsNull(element)) {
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

Error DecodeRaw(const RawMember& m, RawJson* out) {
  // Most values arrive compact already: then they are copied, not scanned again.
  if (m.canonical) {
    *out = RawJson::FromCanonical(m.value);
    return Error();
  }
  auto r = RawJson::Parse(m.value);
  if (!r) return InMember(m, r.error());
  *out = std::move(*r);
  return Error();
}

Error InMember(const RawMember& m, const Error& cause) { return Wrap(m.key, cause); }

void WriteStringMap(JsonWriter& w, const StringMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void WriteStringListMap(JsonWriter& w, const StringListMap& m) {
  w.BeginObject();
  for (const auto& [k, list] : m) {
    w.Key(k).BeginArray();
    for (const auto& v : list) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

// --- Field table value types ---

Error DecodeValue(const RawMember& m, std::string* out) { return DecodeString(m, out); }
Error DecodeValue(const RawMember& m, bool* out) { return DecodeBool(m, out); }
Error DecodeValue(const RawMember& m, int64_t* out) { return DecodeInt(m, out); }
Error DecodeValue(const RawMember& m, Time* out) { return DecodeTime(m, out); }
Error DecodeValue(const RawMember& m, std::optional<Time>* out) {
  return DecodeOptionalTime(m, out);
}
Error DecodeValue(const RawMember& m, StringMap* out) { return DecodeStringMap(m, out); }
Error DecodeValue(const RawMember& m, StringListMap* out) { return DecodeStringListMap(m, out); }
Error DecodeValue(const RawMember& m, RawJson* out) { return DecodeRaw(m, out); }

// Any text is kept; null leaves the status as it is.
Error DecodeValue(const RawMember& m, Status* out) {
  if (IsNull(m.value)) return Error();
  std::string s;
  if (Error e = DecodeString(m, &s)) return e;
  *out = Status(std::move(s));
  return Error();
}

Error DecodeValue(const RawMember& m, std::vector<std::string>* out) {
  if (IsNull(m.value)) return Error();
  if (m.value.front() != '[') return TypeError(m, "list");
  if (!JsonLeavesWellFormed(m.value)) return InvalidString(m);
  out->clear();
  for (std::string_view element : ArrayElements(m.value)) {
    if (IsNull(element)) {
      out->emplace_back();
    } else if (element.front() == '"') {
      (void)DecodeJsonString(element, &out->emplace_back());  // well formed: checked above
    } else {
      return Error::New(fmt::format("{}: cannot decode {} as string", m.key, KindOf(element)));
    }
  }
  return Error();
}

Error DecodeValue(const RawMember& m, std::optional<std::vector<std::string>>* out) {
  if (IsNull(m.value)) return Error();
  std::vector<std::string> v;
  if (Error e = DecodeValue(m, &v)) return e;
  *out = std::move(v);
  return Error();
}

void WriteValue(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteValue(JsonWriter& w, bool v) { w.Boolean(v); }
void WriteValue(JsonWriter& w, int64_t v) { w.Integer(v); }
void WriteValue(JsonWriter& w, const Time& v) { w.String(v.Format()); }
void WriteValue(JsonWriter& w, const std::optional<Time>& v) {
  if (v) {
    w.String(v->Format());
  } else {
    w.Null();
  }
}
void WriteValue(JsonWriter& w, const StringMap& v) { WriteStringMap(w, v); }
void WriteValue(JsonWriter& w, const StringListMap& v) { WriteStringListMap(w, v); }
void WriteValue(JsonWriter& w, const RawJson& v) { w.Raw(v); }
void WriteValue(JsonWriter& w, const Status& v) { w.String(v.Str()); }
void WriteValue(JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}
void WriteValue(JsonWriter& w, const std::optional<std::vector<std::string>>& v) {
  if (v) {
    WriteValue(w, *v);
  } else {
    w.Null();
  }
}

}  // namespace zelto::models::codec
