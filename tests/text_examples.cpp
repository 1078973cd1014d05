#include "text_examples.h"

#include <regex>
#include <sstream>

bool operator==(const TextExample &a, const TextExample &b)
{
    return a.call == b.call && a.header == b.header && a.level == b.level && a.problem == b.problem;
}

namespace {

const char call_start[] = "  tovik ";
const char result_start[] = "    -> ";

bool starts_with(const std::string &line, const std::string &start)
{
    return line.compare(0, start.size(), start) == 0;
}

// The result given below a call: a header line, or no file and a level.
void take_result(const std::string &result, TextExample &example)
{
    static const std::regex level(R"(%ERRORLEVEL% \S+ (-?[0-9]+)$)");
    std::smatch found;
    if (std::regex_search(result, found, level)) {
        example.header.reset();
        example.level = std::stoi(found[1].str());
    } else {
        example.header = result;
    }
}

// The header of a call without a result line: the text between its outer
// double quotes, when the calling cmd.exe and the C runtime leave it as it
// stands.
void derive_result(TextExample &example)
{
    static const std::regex plain(
        R"re(tovik "([^"%]*)"((?:\s+[0-9]?(?:<|>>?)\s*[^\s"&|<>^%]+)*))re");
    std::smatch found;
    if (!std::regex_match(example.call, found, plain) ||
        (found[1].length() > 0 && found[1].str().back() == '\\')) {
        example.problem = "give its header line below it, after \"" + std::string(result_start) +
                          "\": it is not the text between the outer double quotes";
        return;
    }
    example.header = found[1].str();
}

}  // namespace

std::vector<TextExample> text_examples(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }

    // A block of examples stands apart from the text before it: its lines
    // are indented, and the line above its first one is empty. A call may
    // follow other lines of its block (a "cd" that prepares it); a line of
    // a list item that begins with "tovik" is none, as the item's first
    // line is not indented.
    auto in_block = [&lines](size_t i) {
        while (i > 0 && starts_with(lines[i - 1], "  "))
            --i;
        return i == 0 || lines[i - 1].empty();
    };
    std::vector<TextExample> examples;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!starts_with(lines[i], call_start) || !in_block(i))
            continue;
        TextExample example;
        example.line = int(i + 1);
        example.call = lines[i].substr(2);
        if (i + 1 < lines.size() && starts_with(lines[i + 1], result_start))
            take_result(lines[i + 1].substr(sizeof result_start - 1), example);
        else
            derive_result(example);
        examples.push_back(example);
    }
    return examples;
}
