// The examples of the texts in the Windows zip (docs/windows/*.txt), read
// as the texts lay them out. A call is a line of two blanks and "tovik ",
// written as a line of a batch file, in a block of indented lines that
// follows an empty line (other lines of the block, such as a "cd" before
// the call, are not calls). The line right below it, four blanks and
// "-> ", gives its result: the header line, or, when it ends in
// "%ERRORLEVEL% <word> N", that the call writes no file and ends with N.
// Without such a line the header is the text between the call's outer
// double quotes, which must then hold neither a double quote nor a percent
// sign, nor end in a backslash, and may be followed by redirections alone.
#ifndef TOVIK_TESTS_TEXT_EXAMPLES_H
#define TOVIK_TESTS_TEXT_EXAMPLES_H

#include <optional>
#include <string>
#include <vector>

struct TextExample {
    int line = 0;                       // in the text, from 1
    std::string call;                   // the line without its indentation
    std::optional<std::string> header;  // none: the call leaves no file behind
    int level = 0;                      // %ERRORLEVEL% right after the call
    std::string problem;                // why the text gives no result for it, if it does not
};

bool operator==(const TextExample &a, const TextExample &b);

// The examples of text, in their order, with CR LF or LF line ends.
std::vector<TextExample> text_examples(const std::string &text);

#endif
