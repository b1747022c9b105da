/*
 * Suggests a known word for a mistyped one. Both words are folded to lowercase without leading
 * dashes. A unique prefix match wins outright; otherwise the closest candidate by edit distance is
 * taken, if it is close enough.
 */
#include "tools/command_line/suggestion.h"

#include <algorithm>
#include <cctype>

namespace vkt3 {
namespace {

std::string Folded(std::string_view word) {
    while (word.starts_with('-')) word.remove_prefix(1);
    std::string folded(word);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// Edits from a to b: letters replaced, inserted, deleted, and neighbours swapped.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b. Row and
    // column 0 count pure deletions and insertions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
            // Swapping two neighbours costs one edit, so "cehck" to "check" is 1 instead of the 2
            // that replacements would give.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string NearestWord(std::string_view typed, const std::vector<std::string>& candidates) {
    const std::string word = Folded(typed);
    if (word.empty()) return {};
    const std::string* prefixOf = nullptr;
    int prefixes = 0;
    for (const std::string& candidate : candidates) {
        if (Folded(candidate).starts_with(word)) {
            // Only the first match is kept. Two or more prefix matches fall through to the
            // edit-distance search.
            if (prefixes++ == 0) prefixOf = &candidate;
        }
    }
    if (prefixes == 1) return *prefixOf;
    // One edit is allowed per three typed letters, and at least one: "verfy" (5 letters) allows 1,
    // a 9-letter word 3.
    const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
    const std::string* nearest = nullptr;
    // best starts just past the allowance, so only distances up to it are taken. The strict <
    // keeps the earlier candidate on a tie.
    std::size_t best = allowed + 1;
    for (const std::string& candidate : candidates) {
        const std::size_t distance = EditDistance(word, Folded(candidate));
        if (distance < best) {
            best = distance;
            nearest = &candidate;
        }
    }
    // Returns the candidate as spelled in the list, not its folded form.
    return nearest != nullptr ? *nearest : std::string();
}

}  // namespace vkt3
