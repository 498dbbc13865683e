#pragma once
// The words of a server's start form as the program itself reads them: the
// JVM's option variables and option files, nginx's -g directives, httpd's -C
// and -c directives. The start-form check (deploy/ServerLaunch.h) judges what
// these words make the process load; a text the program would read otherwise
// than these do is a text the check must not pass. Nothing when the text is
// one the program refuses (an unmatched quote, a block in -g).
#include <map>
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

// The directives of nginx's -g: each one's words, unquoted and unescaped as
// nginx reads them; every one must end with ';' and none may open a block.
std::optional<std::vector<std::vector<std::string>>> NginxParamDirectives(std::string_view text);

// One httpd directive line (-C, -c): its words as httpd reads them, quotes
// removed and ${NAME} replaced from env (a name not there stays as written).
std::vector<std::string> HttpdDirectiveWords(std::string_view line, const std::map<std::string, std::string>& env);
