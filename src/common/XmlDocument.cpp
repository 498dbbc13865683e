/*
 * Builds and maintains an index of element positions over the document text. Parse prepares the
 * index, lets ParseElements scan the text node by node, and turns the outcome into Result and a
 * well-formedness answer. NewEntry hands out entries from a growing vector, and LinkLast,
 * LinkAfter and Unlink link them into parent and sibling chains. Sibling chains close back on
 * themselves in one direction: the first child's prevSibling holds the last child, so appending
 * needs no walk. Entry 0 stands for the whole document.
 */
#include "common/XmlDocument.h"

#include <climits>
#include <unordered_map>

#include "common/Format.h"
#include "common/XmlTokenizer.h"

namespace {

struct OpenElement {
    int pos;
    std::wstring_view name;
};

}  // namespace

CXmlDocument::CXmlDocument() { Parse(); }

CXmlDocument::~CXmlDocument() = default;

bool CXmlDocument::SetText(const wchar_t* text) { return SetText(std::wstring(text ? text : L"")); }

bool CXmlDocument::SetText(const std::wstring& text) {
    text_ = text;
    // Result is cleared so that Parse, which keeps any earlier message in front, reports only this
    // parse.
    Result.clear();
    return Parse();
}

const XmlElementEntry* CXmlDocument::GetEntry(int pos) const {
    if (pos < 0 || pos >= nextFree_ || static_cast<size_t>(pos) >= index_.size()) return nullptr;
    return &Entry(pos);
}

bool CXmlDocument::IsLive(int pos) const {
    return pos > 0 && pos < nextFree_ && static_cast<size_t>(pos) < index_.size() &&
           !(Entry(pos).flags & FLAG_DELETED);
}

void CXmlDocument::EnsureIndex(size_t entries) {
    if (index_.size() < entries) index_.resize(entries);
}

int CXmlDocument::NewEntry() {
    if (static_cast<size_t>(nextFree_) >= index_.size())
        EnsureIndex(static_cast<size_t>(nextFree_) + static_cast<size_t>(nextFree_) / 2 + 1);
    const int pos = nextFree_++;
    // A reused slot may still hold an entry from an earlier parse, so it is reset to defaults.
    Entry(pos) = XmlElementEntry{};
    return pos;
}

bool CXmlDocument::Parse() {
    const std::wstring previous = Result;
    Reset();
    nextFree_ = 1;
    // A first guess of one entry per 64 characters plus 8, for example 108 entries for 6400
    // characters; NewEntry grows the index past it.
    EnsureIndex(text_.size() / 64 + 8);
    Entry(0) = XmlElementEntry{};
    if (text_.empty()) {
        Result = L"Empty document";
    } else {
        const int root = ParseElements(text_, 0);
        Entry(0).length = static_cast<int>(text_.size());
        if (root == 0)
            Result = L"No root element";
        else if (Entry(root).nextSibling != 0)
            Result = L"Root element has sibling";
    }
    Reset();
    // A non-empty Result from before this parse is kept in front of the new message, joined by ',
    // '.
    if (!previous.empty()) Result = Result.empty() ? previous : previous + L", " + Result;
    const int root = Entry(0).firstChild;
    // True only for text with no recorded problem that holds exactly one top-level element.
    return !(Entry(0).flags & FLAG_ILL_FORMED) && root != 0 && Entry(root).nextSibling == 0;
}

void CXmlDocument::LinkLast(int parent, int pos) {
    XmlElementEntry& p = Entry(parent);
    Entry(pos).parent = parent;
    Entry(pos).nextSibling = 0;
    if (p.firstChild == 0) {
        p.firstChild = pos;
        Entry(pos).flags |= FLAG_FIRST_CHILD;
        // A lone child points to itself as the last child.
        Entry(pos).prevSibling = pos;
        return;
    }
    Entry(pos).flags &= ~FLAG_FIRST_CHILD;
    const int first = p.firstChild;
    const int last = Entry(first).prevSibling;
    Entry(last).nextSibling = pos;
    Entry(pos).prevSibling = last;
    Entry(first).prevSibling = pos;
}

void CXmlDocument::LinkAfter(int before, int pos) {
    const int parent = Entry(before).parent;
    const int next = Entry(before).nextSibling;
    Entry(pos).parent = parent;
    Entry(pos).flags &= ~FLAG_FIRST_CHILD;
    Entry(pos).prevSibling = before;
    Entry(pos).nextSibling = next;
    Entry(before).nextSibling = pos;
    if (next != 0)
        Entry(next).prevSibling = pos;
    else
        Entry(Entry(parent).firstChild).prevSibling = pos;
}

void CXmlDocument::Unlink(int pos) {
    XmlElementEntry& e = Entry(pos);
    XmlElementEntry& p = Entry(e.parent);
    if (p.firstChild == pos) {
        // Removing the first child promotes the next one, which inherits the back link to the last
        // child; removing an only child leaves the parent with no children.
        p.firstChild = e.nextSibling;
        if (e.nextSibling != 0) {
            Entry(e.nextSibling).flags |= FLAG_FIRST_CHILD;
            Entry(e.nextSibling).prevSibling = e.prevSibling;
        }
    } else {
        Entry(e.prevSibling).nextSibling = e.nextSibling;
        if (e.nextSibling != 0)
            Entry(e.nextSibling).prevSibling = e.prevSibling;
        else
            Entry(p.firstChild).prevSibling = e.prevSibling;
    }
    e.nextSibling = 0;
    e.prevSibling = 0;
    e.flags &= ~FLAG_FIRST_CHILD;
}

// An element without end tag keeps only its start tag; what was parsed as
// its content becomes its following siblings. Several open elements are
// closed outermost first, so that each child moves once, not once for every
// element around it.
void CXmlDocument::CloseNotEnded(int pos) {
    XmlElementEntry& e = Entry(pos);
    e.length = e.startTagLength;
    e.endTagLength = 0;
    e.flags |= FLAG_NOT_ENDED;
    // Children are moved one by one behind pos, keeping their order: <a><b/><c/> without </a>
    // yields the siblings a, b, c.
    int child = e.firstChild;
    e.firstChild = 0;
    int after = pos;
    while (child != 0) {
        const int next = Entry(child).nextSibling;
        LinkAfter(after, child);
        after = child;
        child = next;
    }
}

int CXmlDocument::ParseElements(std::wstring_view text, int root) {
    Result.clear();
    bool problem = false;
    auto record = [&](std::wstring message) {
        if (!problem) Result = std::move(message);
        problem = true;
        // Only the first problem gets a message, but every problem marks the document ill-formed.
        Entry(root).flags |= FLAG_ILL_FORMED;
    };
    std::vector<OpenElement> open;
    open.reserve(6);
    // How many open elements carry each name: an end tag without a start tag
    // is known at once, not after a walk over every open element.
    std::unordered_map<std::wstring_view, int> openNames;
    // Closes open[from] and every element opened inside it, outermost first, and removes them from
    // both open and openNames.
    auto closeNotEnded = [&](size_t from) {
        for (size_t i = from; i < open.size(); ++i) {
            CloseNotEnded(open[i].pos);
            --openNames[open[i].name];
        }
        open.resize(from);
    };
    int pos = 0;
    for (;;) {
        const XmlNode node = ScanXmlNode(text, pos);
        if (node.kind == XML_NODE_END_OF_TEXT) break;
        pos = node.end;
        if (node.kind == XML_NODE_START_TAG) {
            const int n = NewEntry();
            XmlElementEntry& e = Entry(n);
            e.start = node.start;
            e.startTagLength = node.end - node.start;
            e.length = e.startTagLength;
            LinkLast(open.empty() ? root : open.back().pos, n);
            // An empty-element tag is linked but never opened, so it cannot take children.
            if (!node.empty) {
                open.push_back({n, text.substr(static_cast<size_t>(node.nameStart), static_cast<size_t>(node.nameLength))});
                ++openNames[open.back().name];
            }
        } else if (node.kind == XML_NODE_END_TAG) {
            const std::wstring_view name =
                text.substr(static_cast<size_t>(node.nameStart), static_cast<size_t>(node.nameLength));
            const auto named = openNames.find(name);
            // An end tag whose name is not open anywhere is recorded and skipped, and the tree is
            // left unchanged.
            if (named == openNames.end() || named->second == 0) {
                if (!problem) record(FormatW(L"No start tag for end tag '%s' at offset %d", name, node.start));
                continue;
            }
            // The walk ends at the nearest open element of that name; what
            // it passes over is closed here, so each element is passed once.
            size_t found = open.size();
            while (open[found - 1].name != name) --found;
            if (found != open.size()) {
                if (!problem)
                    record(FormatW(L"End tag '%s' at offset %d does not match start tag '%s' at offset %d", name,
                                   node.start + 1, open.back().name, Entry(open.back().pos).start));
                // In <a><b></a>, b is closed as not ended and stays a child of a, and then a takes
                // the end tag.
                closeNotEnded(found);
            }
            XmlElementEntry& e = Entry(open.back().pos);
            e.length = node.end - e.start;
            e.endTagLength = node.end - node.start;
            --openNames[open.back().name];
            open.pop_back();
        } else if (node.kind == XML_NODE_ERROR) {
            record(node.error);
        }
    }
    if (!open.empty()) {
        record(FormatW(L"Element '%s' at offset %d not ended", open.back().name, Entry(open.back().pos).start));
        // Elements still open at the end of the text are all closed as not ended.
        closeNotEnded(0);
    }
    return Entry(root).firstChild;
}
