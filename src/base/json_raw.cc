/*
 * Builds RawJson four ways. Parse validates and compacts the text; FromCanonical and
 * FromCanonicalWithin take text as already compact and mark it checked; Trusted stores text and
 * leaves checked_ at its default.
 */
#include "base/json.h"

namespace zelto {

Result<RawJson> RawJson::Parse(std::string_view text) {
  auto compact = CompactJson(text);
  if (!compact) return Fail(compact.error());
  RawJson r;
  r.text_ = std::move(*compact);
  r.checked_ = true;
  return r;
}

RawJson RawJson::FromCanonical(std::string_view text) {
  RawJson r;
  r.text_ = std::string(text);
  r.checked_ = true;
  return r;
}

RawJson RawJson::FromCanonicalWithin(std::string&& text, std::string_view value) {
  // value must lie inside text. The tail is erased before the head so that begin stays a valid
  // offset.
  size_t begin = static_cast<size_t>(value.data() - text.data());
  RawJson r;
  r.text_ = std::move(text);
  r.text_.erase(begin + value.size());
  r.text_.erase(0, begin);
  r.checked_ = true;
  return r;
}

RawJson RawJson::Trusted(std::string text) {
  RawJson r;
  r.text_ = std::move(text);
  return r;
}

}  // namespace zelto
