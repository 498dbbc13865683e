#pragma once
// The words of a server's start form as the program itself reads them: the
// JVM's option variables and option files, and a program's one-letter
// options (nginx's -g and httpd's -C and -c hold configuration text, read by
// those servers' own readers: deploy/StartFormReader.h). The start-form check
// (deploy/ServerLaunch.h) judges what these words make the process load; a
// text the program would read otherwise than these do is a text the check
// must not pass. Nothing when the text is one the program refuses (an
// unmatched quote).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, JDK_JAVA_OPTIONS and an -XX:VMOptionsFile:
// words between blanks, a quote ('…' or "…") taking everything up to its match
// literally, anywhere in a word.
std::optional<std::vector<std::string>> JvmOptionWords(std::string_view text);

// The java launcher's @argfile: blanks and line ends separate words, '#'
// starts a comment, quotes group, and inside them '\' escapes (\n, \t, a line
// end continues the word).
std::vector<std::string> JvmArgFileWords(std::string_view text);

// An -XX:Flags file: VM flags without their "-XX:", '#' comments, quotes
// group blanks, a line end always ends a flag.
std::vector<std::string> JvmFlagsFileWords(std::string_view text);

// A program's one-letter options in the classic form, grouped or not ("-tq",
// "-gtext", "-g text"): each one of withValue with its value (the rest of
// its word, else the next word). Words that do not start with '-' are
// passed over.
void ForEachShortOption(const std::vector<std::string>& args, std::string_view withValue,
                        const std::function<void(char, const std::string&)>& each);
