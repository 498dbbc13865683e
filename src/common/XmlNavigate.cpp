// Moving through a document and reading names, attributes, text and markup.
#include "common/XmlAttributeScan.h"
#include "common/XmlDocument.h"
#include "common/XmlEscape.h"
#include "common/XmlTokenizer.h"

std::wstring CXmlDocument::NameAt(int pos) const {
    const XmlElementEntry& e = Entry(pos);
    const int end = std::min(static_cast<int>(text_.size()), e.start + e.startTagLength);
    int i = e.start + 1;
    while (i < end && IsXmlSpace(text_[i])) ++i;
    const int nameStart = i;
    while (i < end) {
        const wchar_t c = text_[i];
        if (IsXmlSpace(c) || c == L'<' || c == L'>' || c == L'=' || c == L'\\' || c == L'/' || c == L'?' ||
            c == L'!')
            break;
        ++i;
    }
    return text_.substr(static_cast<size_t>(nameStart), static_cast<size_t>(i - nameStart));
}

std::wstring CXmlDocument::GetTagNameAt(int pos) const { return IsLive(pos) ? NameAt(pos) : std::wstring(); }

// Searches the siblings after the current element, or from the first child of parentPos_ when
// there is no live current element. A match moves the position and forgets the remembered child; a
// miss leaves the position as it was.
bool CXmlDocument::FindElement(std::wstring_view name) {
    int pos = IsLive(currentPos_) ? Entry(currentPos_).nextSibling : Entry(parentPos_).firstChild;
    for (; pos != 0; pos = Entry(pos).nextSibling) {
        if (XmlNameMatches(NameAt(pos), name)) {
            currentPos_ = pos;
            parentPos_ = Entry(pos).parent;
            childPos_ = 0;
            nodeType_ = 1;
            return true;
        }
    }
    return false;
}

// Parent 0 stands for the document entry. A start element that is not a live child of that parent
// gives 0, as does finding no match.
int CXmlDocument::FindChildElement(int parentPos, int startAfterPos, std::wstring_view name) const {
    if (parentPos != 0 && !IsLive(parentPos)) return 0;
    int pos;
    if (startAfterPos == 0) {
        pos = Entry(parentPos).firstChild;
    } else {
        if (!IsLive(startAfterPos) || Entry(startAfterPos).parent != parentPos) return 0;
        pos = Entry(startAfterPos).nextSibling;
    }
    for (; pos != 0; pos = Entry(pos).nextSibling)
        if (XmlNameMatches(NameAt(pos), name)) return pos;
    return 0;
}

// The remembered child (childPos_) becomes current, so the node type is 0 when none was
// remembered.
bool CXmlDocument::EnterElement() {
    if (!IsLive(currentPos_)) return false;
    parentPos_ = currentPos_;
    currentPos_ = childPos_;
    childPos_ = 0;
    nodeType_ = currentPos_ ? 1 : 0;
    return true;
}

// The element being left is remembered as childPos_, so a later EnterElement returns to it.
bool CXmlDocument::LeaveElement() {
    if (!IsLive(parentPos_)) return false;
    childPos_ = currentPos_;
    currentPos_ = parentPos_;
    parentPos_ = Entry(currentPos_).parent;
    nodeType_ = 1;
    return true;
}

// Keeps parentPos_, so the next FindElement starts again at the parent's first child.
void CXmlDocument::ResetCurrent() {
    currentPos_ = 0;
    childPos_ = 0;
    nodeType_ = 0;
}

void CXmlDocument::Reset() {
    parentPos_ = 0;
    ResetCurrent();
}

std::wstring CXmlDocument::GetAttribute(std::wstring_view name) const { return GetAttributeAt(currentPos_, name); }

// The node-type test looks at the current position even when pos is another element.
std::wstring CXmlDocument::GetAttributeAt(int pos, std::wstring_view name) const {
    if (!IsLive(pos) || nodeType_ != 1) return {};
    const XmlElementEntry& e = Entry(pos);
    const XmlAttributeSpan span = FindXmlAttribute(text_, e.start, e.start + e.startTagLength, name);
    if (!span.found) return {};
    // An attribute written without "=" gives back its own name, so "<x on>" reads "on" for "on".
    if (!span.hasValue)
        return std::wstring(text_, static_cast<size_t>(span.nameStart), static_cast<size_t>(span.nameEnd - span.nameStart));
    int from = span.valueStart;
    int to = span.valueEnd;
    // Drops the opening quote. The last character is dropped only when it equals that quote.
    if (span.quoted) {
        ++from;
        // An unclosed quote runs to the end of the tag.
        if (to > from && text_[static_cast<size_t>(to - 1)] == text_[static_cast<size_t>(span.valueStart)]) --to;
    }
    return UnescapeXml(std::wstring_view(text_).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

std::wstring CXmlDocument::GetText() const { return GetTextAt(currentPos_); }

std::wstring CXmlDocument::GetTextAt(int pos) const {
    if (!IsLive(pos)) return {};
    const XmlElementEntry& e = Entry(pos);
    // Only an element with an end tag and no child elements has text.
    if (e.firstChild != 0 || e.endTagLength == 0) return {};
    const std::wstring_view content = std::wstring_view(text_).substr(
        static_cast<size_t>(e.start + e.startTagLength),
        static_cast<size_t>(e.length - e.startTagLength - e.endTagLength));
    // Without markup the whole content is unescaped at once. Otherwise each text node is
    // unescaped, CDATA is kept raw, and every other node adds nothing.
    if (content.find(L'<') == std::wstring_view::npos) return UnescapeXml(content);
    std::wstring out;
    for (int at = 0;;) {
        const XmlNode node = ScanXmlNode(content, at);
        if (node.kind == XML_NODE_END_OF_TEXT) break;
        at = node.end;
        const std::wstring_view raw = content.substr(static_cast<size_t>(node.start), static_cast<size_t>(node.end - node.start));
        if (node.kind == XML_NODE_TEXT) {
            out += UnescapeXml(raw);
        } else if (node.kind == XML_NODE_CDATA) {
            constexpr size_t kOpen = 9;  // "<![CDATA["
            constexpr size_t kClose = 3;  // "]]>"
            // A section shorter than its two delimiters adds nothing.
            if (raw.size() >= kOpen + kClose) out += raw.substr(kOpen, raw.size() - kOpen - kClose);
        }
    }
    return out;
}

std::wstring CXmlDocument::GetInnerMarkup() const {
    if (!IsLive(currentPos_)) return {};
    const XmlElementEntry& e = Entry(currentPos_);
    // A self-closing element has no inner markup.
    if (e.endTagLength == 0) return {};
    return text_.substr(static_cast<size_t>(e.start + e.startTagLength),
                        static_cast<size_t>(e.length - e.startTagLength - e.endTagLength));
}

std::wstring CXmlDocument::GetElementMarkup() const {
    if (!IsLive(currentPos_)) return {};
    const XmlElementEntry& e = Entry(currentPos_);
    // Takes the same span that RemoveElementAt cuts out, trailing blanks included.
    const int end = SkipTrailingWhitespace(e.start + e.length);
    return text_.substr(static_cast<size_t>(e.start), static_cast<size_t>(end - e.start));
}

// Whitespace after an element belongs to it when only a tag or the end of
// the text follows.
int CXmlDocument::SkipTrailingWhitespace(int offset) const {
    const int n = static_cast<int>(text_.size());
    int i = offset;
    while (i < n && IsXmlSpace(text_[i])) ++i;
    // For "<a/>  <b/>" and the offset just after "<a/>", the result is the offset of "<b/>". For
    // "<a/> x", the blanks stay outside and the offset comes back unchanged.
    return (i == n || text_[i] == L'<') ? i : offset;
}
