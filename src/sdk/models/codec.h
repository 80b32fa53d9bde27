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

// The members of a JSON object, or nullopt for the JSON value null. Any other
// value is an error naming `type`. Object members whose key is in `expand`
// come with their own members (see ScanOptions).
[[nodiscard]] Result<std::optional<std::vector<RawMember>>> object_members(
    std::string_view json, std::string_view type, std::span<const std::string_view> expand = {});

// Member decoders. A null value leaves the target as it is (for optional
// targets: absent); a value of another JSON type is an error naming the
// member.
Error decode_string(const RawMember& m, std::string* out);
Error decode_bool(const RawMember& m, bool* out);
Error decode_int(const RawMember& m, int64_t* out);
Error decode_time(const RawMember& m, Time* out);
Error decode_optional_time(const RawMember& m, std::optional<Time>* out);
Error decode_string_map(const RawMember& m, StringMap* out);
Error decode_string_list_map(const RawMember& m, StringListMap* out);
// Raw values take any JSON value, null included, as its compacted text.
Error decode_raw(const RawMember& m, RawJson* out);

// Wraps a nested decoding error with the member's key.
Error in_member(const RawMember& m, const Error& cause);

void write_string_map(JsonWriter& w, const StringMap& m);
void write_string_list_map(JsonWriter& w, const StringListMap& m);

}  // namespace zelto::models::codec
