// The JSON payloads the benchmarks send through: an object of about the
// requested size, made of records with strings and numbers, so that scanning
// it exercises strings, nesting and numbers alike.
#pragma once

#include <cstddef>
#include <string>

namespace zelto::bench {

inline std::string Payload(size_t size) {
  std::string s = R"({"message":"hello from the benchmark","items":[)";
  for (int i = 0; s.size() + 64 < size || i == 0; i++) {
    if (i > 0) s += ',';
    s += R"({"k":"value-)" + std::to_string(i) + R"(-abcdefghijklmnop","n":)" +
         std::to_string(i * 7919) + "}";
  }
  s += R"(],"pad":")";
  while (s.size() + 2 < size) s += 'x';
  s += R"("})";
  return s;
}

}  // namespace zelto::bench
