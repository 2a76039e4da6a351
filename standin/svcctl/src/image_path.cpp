/*
 * Cuts an image path into words in two phases with different quoting rules. The program is taken
 * first, without escapes; a loop then collects one argument per round, tracking quotes and runs of
 * backslashes. One index runs through both phases and moves only forward.
 */
#include "image_path.h"

namespace svcctl {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> splitImagePath(std::string_view imagePath) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < imagePath.size() && isBlank(imagePath[i]))
        ++i;
    std::string program;
    if (i < imagePath.size() && imagePath[i] == '"') {
        const std::size_t close = imagePath.find('"', i + 1);
        // A quote that is never closed makes the rest of the path the program.
        const std::size_t end = close == std::string_view::npos ? imagePath.size() : close;
        program.assign(imagePath.substr(i + 1, end - i - 1));
        i = close == std::string_view::npos ? end : close + 1;
    } else {
        while (i < imagePath.size() && !isBlank(imagePath[i]))
            program += imagePath[i++];
    }
    // `"" arg` ends here: without a program the arguments are dropped too.
    if (program.empty()) return words;
    words.push_back(program);

    for (;;) {
        while (i < imagePath.size() && isBlank(imagePath[i]))
            ++i;
        if (i == imagePath.size()) break;
        std::string word;
        bool quoted = false;
        while (i < imagePath.size() && (quoted || !isBlank(imagePath[i]))) {
            if (imagePath[i] == '\\') {
                std::size_t backslashes = 0;
                while (i < imagePath.size() && imagePath[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < imagePath.size() && imagePath[i] == '"') {
                    // Three backslashes and a quote give 3 / 2 = 1 backslash and a literal quote.
                    // After an even count the quote stays unread, and the next round toggles
                    // `quoted` with it.
                    word.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(backslashes, '\\');
                }
                continue;
            }
            if (imagePath[i] == '"') {
                if (quoted && i + 1 < imagePath.size() && imagePath[i + 1] == '"') {
                    word += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word += imagePath[i++];
        }
        // Pushed even when empty, so `""` counts as an argument.
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace svcctl
