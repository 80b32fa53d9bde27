#include "base/json.h"

namespace zelto {

Result<RawJson> RawJson::parse(std::string_view text) {
  auto compact = compact_json(text);
  if (!compact) return Fail(compact.error());
  RawJson r;
  r.text_ = std::move(*compact);
  r.checked_ = true;
  return r;
}

RawJson RawJson::from_canonical(std::string_view text) {
  RawJson r;
  r.text_ = std::string(text);
  r.checked_ = true;
  return r;
}

RawJson RawJson::from_canonical_within(std::string&& text, std::string_view value) {
  size_t begin = static_cast<size_t>(value.data() - text.data());
  RawJson r;
  r.text_ = std::move(text);
  r.text_.erase(begin + value.size());
  r.text_.erase(0, begin);
  r.checked_ = true;
  return r;
}

RawJson RawJson::trusted(std::string text) {
  RawJson r;
  r.text_ = std::move(text);
  return r;
}

}  // namespace zelto
