#pragma once
// Switches of a command line: each starts with "/" or "-"; its name ends at a
// ":" or a blank and is kept in lower case; a value follows only a ":", either
// in double quotes or up to the next blank. The first occurrence of a switch
// counts.
#include <map>
#include <string>

class CCmdLineParser {
public:
    using Map = std::map<std::wstring, std::wstring>;

    // Parses commandLine unless it is null.
    explicit CCmdLineParser(const wchar_t* commandLine = nullptr);
    virtual ~CCmdLineParser() = default;

    // Replaces the stored text and the switches with those of commandLine (null
    // counts as empty).
    void Parse(const wchar_t* commandLine);
    // The entry of the switch (any letter case), or End() when it is absent.
    Map::const_iterator FindKey(const std::wstring& name) const;
    Map::const_iterator End() const { return switches_.end(); }
    const Map& Switches() const { return switches_; }
    const std::wstring& CommandLine() const { return text_; }

private:
    std::wstring text_;
    Map switches_;
};
