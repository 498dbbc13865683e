/*
 * Records which whole sections a deployment wrote, as pairs of file name and content digest, and
 * keeps them as madeSection elements of the undo record. A section counts as made only when both
 * its file name and the digest of its current bytes match one entry, so any edit to the bytes
 * breaks the match.
 */
#include "deploy/apache/ApacheMadeSections.h"

#include <algorithm>

#include "common/ExceptionEx.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"
#include "deploy/WrittenFiles.h"

namespace {

constexpr const wchar_t* kMadeSectionTag = L"madeSection";

}  // namespace

ApacheMadeSection MadeSectionOf(const std::wstring& file, const ByteText& section) {
    return ApacheMadeSection{file, ContentDigest(section.Bytes())};
}

bool IsMadeSection(const std::vector<ApacheMadeSection>& made, const std::wstring& file, const ByteText& section) {
    const std::string digest = ContentDigest(section.Bytes());
    return std::any_of(made.begin(), made.end(),
                       [&](const ApacheMadeSection& m) { return m.file == file && m.digest == digest; });
}

std::vector<ApacheMadeSection> ReadMadeSections(CXmlDocument& doc) {
    std::vector<ApacheMadeSection> made;
    doc.ResetCurrent();
    while (doc.FindElement(kMadeSectionTag)) {
        ApacheMadeSection m{doc.GetAttribute(L"file"), WideToUtf8Lenient(doc.GetAttribute(L"sha256"))};
        // Entries missing either attribute are dropped, so an empty file name or digest never
        // matches a section.
        if (!m.file.empty() && !m.digest.empty()) made.push_back(std::move(m));
    }
    doc.ResetCurrent();
    return made;
}

void WriteMadeSections(CXmlDocument& doc, const std::vector<ApacheMadeSection>& made) {
    doc.ResetCurrent();
    while (doc.FindElement(kMadeSectionTag)) doc.RemoveElement();
    doc.ResetCurrent();
    // Moves the current position past every element before the new entries are added from there.
    while (doc.FindElement()) {
    }
    for (const ApacheMadeSection& m : made) {
        if (!doc.AddElement(kMadeSectionTag) || !doc.SetAttribute(L"file", m.file) ||
            !doc.SetAttribute(L"sha256", Utf8ToWideLenient(m.digest))) {
            ThrowEx(L"cannot note the section made in %s in the undo record", m.file);
        }
    }
    doc.ResetCurrent();
}
