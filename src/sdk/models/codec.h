// The codec of the program's records: member decoders that name the member
// and the JSON kind they could not take, map writers in key order, and the
// field tables that describe each record once for both directions. Used by
// the platform records, the runner, the execution records, the permissions
// records, the configuration file and the adapter's replies. The login's
// records (the platform's auth settings, the identity provider's discovery
// document and token answer, in app/login) and a JWT's segments
// (sdk/jwt) still decode through nlohmann::json.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sdk/models/execution.h"

namespace zelto::models::codec {

// The JSON type of a validated, non-empty value's text: "string", "object",
// "array", "boolean", "null" or "number".
std::string_view TypeNameOf(std::string_view v);

// The members of a JSON object, or nullopt for the JSON value null. Any other
// value is an error naming `type`. Object members whose key is in `expand`
// come with their own members (see ScanOptions).
[[nodiscard]] Result<std::optional<std::vector<RawMember>>> ObjectMembers(
    std::string_view json, std::string_view type, std::span<const std::string_view> expand = {});

// Member decoders. A null value leaves the target as it is (for optional
// targets: absent); a value of another JSON type is an error naming the
// member.
Error DecodeString(const RawMember& m, std::string* out);
Error DecodeBool(const RawMember& m, bool* out);
Error DecodeInt(const RawMember& m, int64_t* out);
Error DecodeTime(const RawMember& m, Time* out);
Error DecodeOptionalTime(const RawMember& m, std::optional<Time>* out);
Error DecodeStringMap(const RawMember& m, StringMap* out);
Error DecodeStringListMap(const RawMember& m, StringListMap* out);
// Raw values take any JSON value, null included, as its compacted text.
Error DecodeRaw(const RawMember& m, RawJson* out);

// Wraps a nested decoding error with the member's key.
Error InMember(const RawMember& m, const Error& cause);

void WriteStringMap(JsonWriter& w, const StringMap& m);
void WriteStringListMap(JsonWriter& w, const StringListMap& m);

// --- Record field tables ---
//
// A record's JSON form is described once, as a table of its members in
// field order; the same table encodes and decodes it:
//
//   constexpr codec::Field<Service> kServiceFields[] = {
//       codec::Member<&Service::id>("service_id"),
//       codec::Member<&Service::name>("service_name", codec::Omit::kWhenEmpty),
//   };
//
// Decoding takes the members of a scanned object in their order (unknown
// keys ignored, a repeated key's last value wins, the first failure in
// member order is returned); encoding writes the table's members in table
// order, leaving out an omit-when-empty member whose value is empty (an
// empty string, map or list, zero, false, an absent optional or empty raw
// JSON). Member types are those with a DecodeValue/WriteValue pair below or
// found by argument-dependent lookup beside their own type.

enum class Omit { kNever, kWhenEmpty };

template <typename R>
struct Field {
  std::string_view key;
  Omit omit = Omit::kNever;
  // A raw value: left empty when a decoder is asked to skip raw members.
  bool raw = false;
  // raw says whether raw members are kept; only nested records look at it.
  Error (*decode)(const RawMember& m, R& out, RawMembers raw) = nullptr;
  void (*write)(JsonWriter& w, const R& r) = nullptr;  // the value, after its key
  bool (*empty)(const R& r) = nullptr;
};

Error DecodeValue(const RawMember& m, std::string* out);
Error DecodeValue(const RawMember& m, bool* out);
Error DecodeValue(const RawMember& m, int64_t* out);
Error DecodeValue(const RawMember& m, Time* out);
Error DecodeValue(const RawMember& m, std::optional<Time>* out);
Error DecodeValue(const RawMember& m, StringMap* out);
Error DecodeValue(const RawMember& m, StringListMap* out);
Error DecodeValue(const RawMember& m, RawJson* out);
Error DecodeValue(const RawMember& m, Status* out);
// A list of strings; a null element is the empty string.
Error DecodeValue(const RawMember& m, std::vector<std::string>* out);
Error DecodeValue(const RawMember& m, std::optional<std::vector<std::string>>* out);

void WriteValue(JsonWriter& w, const std::string& v);
void WriteValue(JsonWriter& w, bool v);
void WriteValue(JsonWriter& w, int64_t v);
void WriteValue(JsonWriter& w, const Time& v);
void WriteValue(JsonWriter& w, const std::optional<Time>& v);
void WriteValue(JsonWriter& w, const StringMap& v);
void WriteValue(JsonWriter& w, const StringListMap& v);
void WriteValue(JsonWriter& w, const RawJson& v);
void WriteValue(JsonWriter& w, const Status& v);
void WriteValue(JsonWriter& w, const std::vector<std::string>& v);
void WriteValue(JsonWriter& w, const std::optional<std::vector<std::string>>& v);

namespace detail {

template <typename M>
struct MemberOf;
template <typename R, typename V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

template <typename V>
struct IsOptional : std::false_type {};
template <typename V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <typename V>
bool IsEmptyValue(const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (IsOptional<V>::value) {
    return !v || IsEmptyValue(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace detail

// The row of the member M (a pointer to a data member of the record).
template <auto M>
constexpr Field<typename detail::MemberOf<decltype(M)>::Record> Member(std::string_view key,
                                                                       Omit omit = Omit::kNever) {
  using R = typename detail::MemberOf<decltype(M)>::Record;
  using V = typename detail::MemberOf<decltype(M)>::Value;
  return Field<R>{
      .key = key,
      .omit = omit,
      .raw = std::is_same_v<V, RawJson>,
      .decode = [](const RawMember& m, R& r, RawMembers) -> Error {
        return DecodeValue(m, &(r.*M));
      },
      .write = [](JsonWriter& w, const R& r) { WriteValue(w, r.*M); },
      .empty = [](const R& r) { return detail::IsEmptyValue(r.*M); },
  };
}

// Decodes the members of a scanned object into *out. RawMembers::kSkip
// leaves the raw members empty.
template <typename R>
Error DecodeFields(std::span<const Field<R>> fields, const std::vector<RawMember>& members, R* out,
                   RawMembers raw = RawMembers::kKeep) {
  for (const auto& m : members) {
    for (const auto& f : fields) {
      if (f.key != m.key) continue;
      if (f.raw && raw == RawMembers::kSkip) break;
      if (Error e = f.decode(m, *out, raw)) return e;
      break;
    }
  }
  return Error();
}

// One JSON value into a record: an object, or null for the empty record;
// anything else is "cannot decode <kind> as <type>".
template <typename R>
[[nodiscard]] Result<R> DecodeRecord(std::string_view json, std::string_view type,
                                     std::span<const Field<R>> fields) {
  auto members = ObjectMembers(json, type);
  if (!members) return Fail(members.error());
  R r{};
  if (!*members) return r;
  if (Error e = DecodeFields(fields, **members, &r)) return Fail(e);
  return r;
}

// Appends the record as a JSON object to a writer in a position to take a value.
template <typename R>
void WriteFields(JsonWriter& w, std::span<const Field<R>> fields, const R& r) {
  w.BeginObject();
  for (const auto& f : fields) {
    if (f.omit == Omit::kWhenEmpty && f.empty(r)) continue;
    f.write(w.Key(f.key), r);
  }
  w.EndObject();
}

template <typename R>
std::string EncodeFields(std::span<const Field<R>> fields, const R& r) {
  JsonWriter w;
  WriteFields(w, fields, r);
  return w.Take();
}

// The elements of a validated JSON array, without their white space.
std::vector<std::string_view> ArrayElements(std::string_view array);

// A list of records, each element decoded by decode_one (null elements are
// empty records). A list that is not an array is "cannot decode a non-array
// as list"; an element's error is returned as it is.
template <typename R>
[[nodiscard]] Result<std::vector<R>> DecodeList(std::string_view array,
                                                Result<R> (*decode_one)(std::string_view)) {
  if (array.empty() || array.front() != '[') {
    return Fail(Error::New("cannot decode a non-array as list"));
  }
  std::vector<R> out;
  for (std::string_view element : ArrayElements(array)) {
    if (element == "null") {
      out.emplace_back();
      continue;
    }
    auto r = decode_one(element);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace zelto::models::codec
