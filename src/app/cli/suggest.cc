/*
 * Suggests a correction for a mistyped word. EditDistance computes a one-row Levenshtein table,
 * and Nearest uses it to rank every known word, falling back to a prefix match when no word is
 * within two edits.
 */
#include "app/cli/suggest.h"

#include <algorithm>

namespace zelto::cli {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      // row[j] still holds the previous row's value (a deletion), row[j-1] holds the current row's
      // (an insertion), and diagonal holds the substitution or match cost.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> Nearest(std::string_view typed, const std::vector<std::string>& known) {
  constexpr size_t kMaxEdits = 2;
  constexpr size_t kMinPrefix = 3;
  std::optional<std::string> best;
  size_t best_distance = kMaxEdits + 1;
  for (const auto& k : known) {
    if (k == typed) return std::nullopt;
    size_t d = EditDistance(typed, k);
    if (d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  // The prefix loop only runs when no word is within two edits: "vers" is three edits from
  // "version", so only the prefix finds it.
  if (best) return best;
  for (const auto& k : known) {
    if (typed.size() >= kMinPrefix && k.starts_with(typed)) return k;
  }
  return std::nullopt;
}

}  // namespace zelto::cli
