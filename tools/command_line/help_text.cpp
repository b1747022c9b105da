/*
 * Greedy word wrapping. Words are split on single spaces and fill a line until the next word would
 * pass `width`, counting the indent; the line is then emitted with the indent and a newline. Runs
 * of spaces make empty words, which are dropped. A word longer than the width sits alone on an
 * over-long line, and an empty paragraph gives "".
 */
#include "tools/command_line/help_text.h"

namespace vkt3 {

std::string Wrap(std::string_view paragraph, std::size_t width, std::string_view indent) {
    std::string wrapped;
    std::string line;
    std::size_t start = 0;
    while (start < paragraph.size()) {
        std::size_t end = paragraph.find(' ', start);
        if (end == std::string_view::npos) end = paragraph.size();
        const std::string_view word = paragraph.substr(start, end - start);
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            wrapped += std::string(indent) + line + "\n";
            line.clear();
        }
        if (!word.empty()) line += (line.empty() ? "" : " ") + std::string(word);
        start = end + 1;
    }
    if (!line.empty()) wrapped += std::string(indent) + line + "\n";
    return wrapped;
}

}  // namespace vkt3
