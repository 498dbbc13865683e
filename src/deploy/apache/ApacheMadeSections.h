#pragma once
// The TLS sections a deployment writes whole into a configuration file (a
// site's section copied under an alias's name or beside its plain one, a
// section for a name no site serves), noted in the undo record by the file
// and the digest of the section's bytes. A later run knows its own section
// by these alone and replaces it instead of adding another; a section with
// other bytes (an administrator's, or ours edited since) is never taken for
// ours, whatever name it carries.
#include <string>
#include <vector>

#include "common/ByteText.h"

class CXmlDocument;

struct ApacheMadeSection {
    std::wstring file;   // as the configuration tree names it
    std::string digest;  // of the section's bytes, opening line to closing line
};

ApacheMadeSection MadeSectionOf(const std::wstring& file, const ByteText& section);
bool IsMadeSection(const std::vector<ApacheMadeSection>& made, const std::wstring& file, const ByteText& section);

// The entries of the undo record `doc`, positioned inside its root.
std::vector<ApacheMadeSection> ReadMadeSections(CXmlDocument& doc);
// Replaces the entries of `doc` with `made`. Throws when it cannot.
void WriteMadeSections(CXmlDocument& doc, const std::vector<ApacheMadeSection>& made);
