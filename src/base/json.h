// JSON output under the program's rules, and raw JSON values.
//
// Output: members in the order written, strings escaped with <, >, & as
// \u003c, \u003e, \u0026 (and U+2028, U+2029 as \u2028, \u2029), invalid
// UTF-8 as \ufffd; compact, or indented two spaces with IndentJson.
//
// Raw values keep the text they were received as: validated, compacted and
// escaped the same way, never parsed into a tree, so numbers such as
// 123456789012345678901234567890 or 1.10 survive unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelto {

// Appends s as a quoted JSON string. escape_html controls <, >, &.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);

// Syntax errors of the functions below name the byte offset and what was
// expected there ("invalid character at offset 7 in string literal",
// "unexpected end of JSON input"), never the text itself, which may hold a
// secret.

// Null when text is exactly one valid JSON value (surrounding white space allowed).
Error ValidateJson(std::string_view text);

// Validates the first JSON value in text (leading white space allowed) and
// returns the offset just past it; whatever follows is not looked at. Lets a
// reader take one value from a stream that may carry more.
[[nodiscard]] Result<size_t> ScanFirstValue(std::string_view text);

// Validates text and returns its compact form with the output escapes.
[[nodiscard]] Result<std::string> CompactJson(std::string_view text);

// Re-indents compact JSON: one member or element per line, `indent` per
// level, a blank after each colon; empty objects and arrays stay "{}"/"[]".
std::string IndentJson(std::string_view compact, std::string_view indent = "  ");

// One JSON value kept verbatim (compacted). Empty means "no value".
class RawJson {
 public:
  RawJson() = default;
  // Validates and compacts text.
  [[nodiscard]] static Result<RawJson> Parse(std::string_view text);
  // Wraps text that is already valid compact output (from CompactJson or a writer).
  static RawJson Trusted(std::string text);
  // A member value the scanner found canonical (see RawMember): valid, and
  // its text is already the compact output form.
  static RawJson FromCanonical(std::string_view text);
  // The same for a value that lies inside text: text is cut down to it in
  // place, so a large value keeps the buffer it arrived in instead of being
  // copied into a second one.
  static RawJson FromCanonicalWithin(std::string&& text, std::string_view value);

  bool empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }
  // True when this value went through the scanner (parse, FromCanonical);
  // trusted text is only as good as its maker.
  bool Checked() const { return checked_; }
  bool operator==(const RawJson& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  bool checked_ = false;
};

// A member of a JSON object: the decoded key and the exact source text of
// its value.
struct RawMember {
  std::string key;
  std::string_view value;
  // The value contains no white space to drop and nothing to escape: its
  // text is what CompactJson would make of it.
  bool canonical = false;
  // Set for object values the scan was asked to expand: their members.
  bool expanded = false;
  std::vector<RawMember> members;
};

struct ScanOptions {
  // Only the first value of the text is scanned; what follows is not looked at.
  bool first_value = false;
  // Keys of members whose object values are listed as well (one level down).
  std::span<const std::string_view> expand;
};

struct ScannedObject {
  std::vector<RawMember> members;
  size_t end = 0;  // offset just past the object
};

// Validates text as one JSON object and lists its members in order, each
// with the byte extent of its value inside text. One pass; values are not
// decoded.
[[nodiscard]] Result<std::vector<RawMember>> ScanObject(std::string_view text);
[[nodiscard]] Result<ScannedObject> ScanObject(std::string_view text, const ScanOptions& opts);

// Leaf values of text the scanner has validated (a RawMember's value, say),
// decoded without scanning them again.
//
// DecodeJsonString replaces *out with the string `quoted` (quotes
// included) stands for. False when it is not well-formed Unicode, which the
// scanner lets through: invalid UTF-8, or a \u escape of a surrogate half
// that is not part of a pair.
[[nodiscard]] bool DecodeJsonString(std::string_view quoted, std::string* out);
// True when the number's value is finite as a double (1e999 is not).
bool JsonNumberFinite(std::string_view number);
// True when every string in the value (keys included) decodes and every
// number is finite.
bool JsonLeavesWellFormed(std::string_view text);

// Appends compact JSON to a string. The caller writes members in field order
// and sorts map keys; the writer places commas and colons.
class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Integer(int64_t v);
  JsonWriter& Boolean(bool v);
  JsonWriter& Null();
  // A raw value, written as its compact text ("null" when empty).
  JsonWriter& Raw(const RawJson& v);
  // Text known to be one valid compact JSON value.
  JsonWriter& RawText(std::string_view v);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> need_comma_;
  bool after_key_ = false;
  bool escape_html_;
};

}  // namespace zelto
