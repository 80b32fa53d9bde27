// Building blocks for record codecs: member decoders that name the member and
// the JSON kind they could not take, and map writers in key order. Used by
// the records here and by other records with typed and raw members (the
// adapter's replies).
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace zelto::models::codec
