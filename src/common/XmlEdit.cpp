// Editing a document: the text changes in place and the index follows it, so
// that it always equals what a fresh parse of the edited text would give.
#include <climits>

#include "common/Format.h"
#include "common/XmlAttributeScan.h"
#include "common/XmlDocument.h"
#include "common/XmlEscape.h"
#include "common/XmlTokenizer.h"

namespace {

// Names that a parse would read back as the same start and end tag.
bool IsUsableTagName(std::wstring_view name) {
    if (name.empty()) return false;
    const wchar_t c = name[0];
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L':' || c == L'_' ||
          static_cast<unsigned long>(c) >= L'{'))
        return false;
    for (const wchar_t ch : name)
        if (IsXmlSpace(ch) || ch == L'/' || ch == L'>' || ch == L'<' || ch == L'\0') return false;
    return true;
}

// A new attribute name must not end the tag or start a value of its own.
bool IsUsableAttributeName(std::wstring_view name) {
    if (name.empty()) return false;
    for (const wchar_t ch : name)
        if (IsXmlSpace(ch) || ch == L'/' || ch == L'>' || ch == L'<' || ch == L'=' || ch == L'"' || ch == L'\'' ||
            ch == L'?' || ch == L'\0')
            return false;
    return true;
}

}  // namespace

void CXmlDocument::ReplaceText(int offset, int count, std::wstring_view with) {
    const size_t needed = text_.size() - static_cast<size_t>(count) + with.size();
    if (needed > text_.capacity()) text_.reserve(needed + needed / 2 + 128);
    text_.replace(static_cast<size_t>(offset), static_cast<size_t>(count), with);
}

void CXmlDocument::ShiftSubtree(int pos, int delta) {
    ForEachInSubtree(pos, [delta](XmlElementEntry& e) { e.start += delta; });
}

// Moves everything that follows element pos in the text, and grows or shrinks
// every ancestor (the document entry included) that encloses the edit.
void CXmlDocument::ShiftFollowing(int pos, int delta) {
    for (int e = pos; e != 0; e = Entry(e).parent) {
        for (int s = Entry(e).nextSibling; s != 0; s = Entry(s).nextSibling) ShiftSubtree(s, delta);
        Entry(Entry(e).parent).length += delta;
    }
}

void CXmlDocument::MarkSubtreeDeleted(int pos) {
    ForEachInSubtree(pos, [](XmlElementEntry& e) { e.flags |= FLAG_DELETED; });
}

bool CXmlDocument::SetAttribute(std::wstring_view name, std::wstring_view value) {
    return SetAttributeAt(currentPos_, name, value);
}

bool CXmlDocument::SetAttribute(std::wstring_view name, int value) { return SetAttributeAt(currentPos_, name, value); }

bool CXmlDocument::SetAttributeAt(int pos, std::wstring_view name, int value) {
    return SetAttributeAt(pos, name, FormatW(L"%d", value));
}

bool CXmlDocument::SetAttributeAt(int pos, std::wstring_view name, std::wstring_view value) {
    if (!IsLive(pos) || nodeType_ != 1) return false;
    XmlElementEntry& e = Entry(pos);
    const std::wstring quoted = L"\"" + EscapeXmlAttribute(value) + L"\"";
    const XmlAttributeSpan span = FindXmlAttribute(text_, e.start, e.start + e.startTagLength, name);
    int at;
    int removed = 0;
    std::wstring insert;
    if (span.found && span.hasValue) {
        at = span.valueStart;
        removed = span.valueEnd - span.valueStart;
        insert = quoted;
    } else if (span.found) {
        // Written without "=": it gets one.
        at = span.nameEnd;
        insert = L"=" + quoted;
    } else {
        if (!IsUsableAttributeName(name)) return false;
        at = span.lastTokenEnd;
        insert = L" " + std::wstring(name) + L"=" + quoted;
    }
    const int delta = static_cast<int>(insert.size()) - removed;
    const XmlNode oldTag = ScanXmlNode(text_, e.start);
    const std::wstring old = text_.substr(static_cast<size_t>(at), static_cast<size_t>(removed));
    ReplaceText(at, removed, insert);
    // Odd unquoted values ("a=='x>'") can be read one way here and another
    // way by the parser; an edit that would change where the tag ends is
    // undone rather than leave the index out of step with the text.
    const XmlNode newTag = ScanXmlNode(text_, e.start);
    if (newTag.kind != XML_NODE_START_TAG || newTag.end != e.start + e.startTagLength + delta ||
        newTag.empty != oldTag.empty) {
        ReplaceText(at, static_cast<int>(insert.size()), old);
        return false;
    }
    e.startTagLength += delta;
    e.length += delta;
    for (int c = e.firstChild; c != 0; c = Entry(c).nextSibling) ShiftSubtree(c, delta);
    ShiftFollowing(pos, delta);
    return true;
}

bool CXmlDocument::AddChildElement(std::wstring_view name, std::wstring_view value) {
    return AddElement(name, value, true);
}

bool CXmlDocument::AddElement(std::wstring_view name, std::wstring_view value, bool addAsChild) {
    if (!IsUsableTagName(name)) return false;
    if (addAsChild && !IsLive(currentPos_)) return false;
    const int before = addAsChild ? childPos_ : currentPos_;
    const int parent = addAsChild ? currentPos_ : parentPos_;
    std::wstring markup;
    const int n = NewEntry();
    XmlElementEntry& e = Entry(n);
    if (!value.empty()) {
        markup = L"<" + std::wstring(name) + L">" + EscapeXmlText(value) + L"</" + std::wstring(name) + L">";
        e.startTagLength = static_cast<int>(name.size()) + 2;
        e.endTagLength = static_cast<int>(name.size()) + 3;
    } else {
        markup = L"<" + std::wstring(name) + L"/>";
        e.startTagLength = static_cast<int>(name.size()) + 3;
    }
    e.length = static_cast<int>(markup.size());
    if (!InsertElements(before, parent, markup, {n}, {n})) {
        e.flags |= FLAG_DELETED;
        return false;
    }
    if (addAsChild) {
        childPos_ = n;
    } else {
        currentPos_ = n;
        childPos_ = 0;
        nodeType_ = 1;
    }
    return true;
}

// Puts markup (whose elements are already in the index with offsets relative
// to the markup) after `before`, or as the last children of `parent`.
bool CXmlDocument::InsertElements(int before, int parent, const std::wstring& markup, const std::vector<int>& topLevel,
                                  const std::vector<int>& all) {
    if (before != 0 && (!IsLive(before) || Entry(before).parent != parent)) return false;
    if (parent != 0 && !IsLive(parent)) return false;
    // An element that was never ended has no content to add to.
    if (parent != 0 && (Entry(parent).flags & FLAG_NOT_ENDED)) return false;
    if (text_.size() + markup.size() + 64 > static_cast<size_t>(INT_MAX)) return false;

    XmlElementEntry& p = Entry(parent);
    const bool emptyParent = parent != 0 && p.endTagLength == 0;
    int at;             // where the text goes
    int replaced = 0;   // characters it replaces
    std::wstring insert;
    int markupOffset = 0;
    // New lines follow the file's own line ends, as its first line shows:
    // CR LF only in a document that uses them (or has no line end to go by).
    const size_t firstLf = text_.find(L'\n');
    const std::wstring eol = firstLf != std::wstring::npos && (firstLf == 0 || text_[firstLf - 1] != L'\r')
                                 ? L"\n"
                                 : L"\r\n";
    const int eolLength = static_cast<int>(eol.size());
    if (before != 0) {
        at = SkipTrailingWhitespace(Entry(before).start + Entry(before).length);
        insert = markup + eol;
    } else if (emptyParent) {
        // "<p/>" becomes "<p>", line end, markup, line end, "</p>".
        at = p.start + p.startTagLength - 2;
        replaced = 1;
        // The end tag must repeat the name exactly as a parse reads it.
        const XmlNode tag = ScanXmlNode(text_, p.start);
        const std::wstring name = text_.substr(static_cast<size_t>(tag.nameStart), static_cast<size_t>(tag.nameLength));
        insert = L">" + eol + markup + eol + L"</" + name;
        markupOffset = 1 + eolLength;
        p.startTagLength -= 1;
        p.endTagLength = static_cast<int>(name.size()) + 3;
    } else {
        at = parent == 0 ? static_cast<int>(text_.size()) : p.start + p.length - p.endTagLength;
        at = SkipTrailingWhitespace(at);
        if (parent != 0 && p.length == p.startTagLength + p.endTagLength) {
            insert = eol + markup + eol;
            markupOffset = eolLength;
        } else {
            insert = markup + eol;
        }
    }
    const int delta = static_cast<int>(insert.size()) - replaced;
    ReplaceText(at, replaced, insert);
    if (before != 0) {
        ShiftFollowing(before, delta);
    } else {
        p.length += delta;
        if (parent != 0) ShiftFollowing(parent, delta);
    }
    for (const int e : all) Entry(e).start += at + markupOffset;
    int after = before;
    for (const int e : topLevel) {
        if (after != 0)
            LinkAfter(after, e);
        else
            LinkLast(parent, e);
        after = e;
    }
    return true;
}

int CXmlDocument::RemoveElementAt(int pos) {
    if (!IsLive(pos)) return 0;
    XmlElementEntry& e = Entry(pos);
    const int end = SkipTrailingWhitespace(e.start + e.length);
    const int removed = end - e.start;
    const int previous = (e.flags & FLAG_FIRST_CHILD) ? 0 : e.prevSibling;
    const int parent = e.parent;
    ReplaceText(e.start, removed, {});
    ShiftFollowing(pos, -removed);
    Unlink(pos);
    MarkSubtreeDeleted(pos);
    // Positions inside the removed element would point at nothing.
    if (parentPos_ != 0 && (Entry(parentPos_).flags & FLAG_DELETED)) {
        parentPos_ = parent;
        currentPos_ = previous;
        childPos_ = 0;
    } else if (currentPos_ != 0 && (Entry(currentPos_).flags & FLAG_DELETED)) {
        currentPos_ = previous;
        childPos_ = 0;
    } else if (childPos_ != 0 && (Entry(childPos_).flags & FLAG_DELETED)) {
        childPos_ = 0;
    }
    nodeType_ = currentPos_ ? 1 : 0;
    return previous;
}

bool CXmlDocument::RemoveElement() {
    if (!IsLive(currentPos_)) return false;
    const int previous = RemoveElementAt(currentPos_);
    currentPos_ = previous;
    childPos_ = 0;
    nodeType_ = previous ? 1 : 0;
    return true;
}

bool CXmlDocument::InsertMarkup(std::wstring_view markup) {
    const int temp = NewEntry();
    const int firstNew = nextFree_;
    const int first = ParseElements(markup, temp);
    const bool wellFormed = first != 0 && !(Entry(temp).flags & FLAG_ILL_FORMED);
    std::vector<int> topLevel;
    std::vector<int> all;
    for (int n = firstNew; n < nextFree_; ++n) all.push_back(n);
    bool inserted = false;
    if (wellFormed) {
        for (int c = first; c != 0; c = Entry(c).nextSibling) topLevel.push_back(c);
        const XmlElementEntry& last = Entry(topLevel.back());
        const int from = Entry(first).start;
        const std::wstring text(markup.substr(static_cast<size_t>(from), static_cast<size_t>(last.start + last.length - from)));
        for (const int n : all) Entry(n).start -= from;
        inserted = InsertElements(currentPos_, parentPos_, text, topLevel, all);
    }
    // A fragment that is not well formed (or has no element) is not inserted
    // at all, so a false result always means an unchanged document.
    Entry(temp).flags |= FLAG_DELETED;
    if (!inserted) {
        for (const int n : all) Entry(n).flags |= FLAG_DELETED;
        return false;
    }
    currentPos_ = topLevel.front();
    childPos_ = 0;
    nodeType_ = 1;
    return topLevel.size() == 1;
}
