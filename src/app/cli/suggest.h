// "Did you mean ...?": the known word nearest to a mistyped one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::cli {

// The Levenshtein distance between a and b (insertions, deletions and
// substitutions of single bytes).
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to typed, when one is near enough to be what was
// meant: at most two edits away, or starting with typed (three bytes or
// more). Ties go to the earlier candidate. Nothing for an exact match.
std::optional<std::string> Nearest(std::string_view typed, const std::vector<std::string>& known);

}  // namespace zelto::cli
