#pragma once
// Where one server block of nginx reads the file of a request path from:
// the location nginx chooses for the path (an exact "=" location, else the
// longest matching prefix, which with "^~" ends the search, else the first
// matching regular expression in order, else that longest prefix, and the
// same again among the chosen location's own locations), and the "root" or
// "alias" in force there. A location that does not match the path never
// counts.
#include <cstddef>
#include <string>
#include <string_view>

#include "deploy/nginx/NginxConfScanner.h"

struct NginxPathFolder {
    bool hasRoot = false;  // a root (or an alias that acts as one) is in force
    ByteText rootValue;    // as nginx reads it
    ByteText rootRaw;      // as written
    bool hasIndex = false;
    ByteText indexRaw;     // the "index" values in force, as written
    // The file itself, as nginx reads it, where an alias in a prefix or
    // exact location puts the path somewhere no root + path names.
    ByteText aliasFile;
    // Set when no file can be named for the path (an alias of a regular
    // expression or with a variable): what nginx does with it, for the user.
    std::wstring refusal;
};

NginxPathFolder FindNginxPathFolder(const ByteText& text, const NginxConf& conf, std::size_t server,
                                    std::string_view path);
