#pragma once
// What the "include" directives of a configuration tree's files bring in
// where they stand: nginx reads an included file's directives as those of
// the block that holds the include, so a server block's listen, names,
// root, locations and certificate may stand in a snippet.
#include <cstddef>
#include <string>
#include <vector>

#include "common/ByteText.h"
#include "deploy/nginx/NginxConfScanner.h"
#include "deploy/nginx/NginxConfTree.h"

// text (a part of files[file]) with every include in it, at any depth,
// replaced by the text of the files it names, their own includes replaced
// in turn.
ByteText ExpandNginxIncludes(const std::vector<NginxConfFile>& files, std::size_t file, const ByteText& text);

// One include that stands directly in a block, with what nginx reads in its
// place.
struct NginxBlockInclude {
    std::size_t begin = 0;   // in the block text: its line's indentation
    std::size_t end = 0;     // just after its ";"
    std::size_t nameBegin = 0;
    std::vector<std::size_t> files;  // the files it names
    ByteText expanded;                // their text, includes expanded
    NginxConf conf;                   // its scan

    // Whether a directive of that name stands at the top of what it brings.
    bool Holds(std::string_view name) const;
    // Its directives written in its place, one a line with its indentation.
    ByteText Inlined(const ByteText& block) const;
};

// The includes directly inside the block text's first block directive (a
// server block cut from files[file]).
std::vector<NginxBlockInclude> NginxIncludesOfBlock(const std::vector<NginxConfFile>& files, std::size_t file,
                                                    const ByteText& block);
