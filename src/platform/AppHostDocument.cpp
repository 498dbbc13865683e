/*
 * Loads the configuration file into one pugixml tree, writes it back, and places or removes nodes
 * in it while keeping the file's own layout. Load records the byte-order mark, the line-end style
 * and whether the text ends with a line end, so that Serialize can reproduce them around the
 * top-level nodes. Load also appends two extra top-level holders, which Serialize skips. Commit
 * writes only after a successful Load with pending changes. It takes the machine-wide named lock,
 * compares the file on disk with the bytes last read or written, and then replaces the file
 * atomically. The insert, append and remove helpers move nodes between the tree and the holders,
 * copying the blank text in front of neighbours as indentation.
 */
#include "platform/AppHostDocument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/AtomicReplace.h"
#include "platform/FileRead.h"
#include "platform/NamedLock.h"

namespace platform {
namespace {

// Far above any real site list, low enough to refuse a runaway file.
constexpr std::size_t kMaxConfigBytes = 64u << 20;
// The byte-order mark is stripped before parsing and written back first when it was present, so a
// file keeps it or lacks it exactly as read.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// How long Commit waits for the lock before it answers ERROR_LOCK_VIOLATION.
constexpr std::chrono::seconds kCommitLockWait{10};
// Every Commit takes this one named lock, which keeps two writers, in any process, from replacing
// the file at the same time.
constexpr const char* kCommitLock = "AppHostConfig";

// Parsed without end-of-line conversion and with blank text kept, so that a
// file written back differs from the one read only where it was changed.
constexpr unsigned kParseOptions = (pugi::parse_full | pugi::parse_ws_pcdata) & ~pugi::parse_eol;

// An empty string also counts as blank.
bool IsBlank(const char* text) {
    for (; *text; ++text)
        if (!std::strchr(" \t\r\n", *text)) return false;
    return true;
}

// Only text nodes made of spaces, tabs, CR and LF count; a null node has node_null as its type and
// so is never blank.
bool IsBlankText(pugi::xml_node node) { return node.type() == pugi::node_pcdata && IsBlank(node.value()); }

// The line break and indentation in front of a node ("\r\n\t\t"), or "".
std::string IndentOf(pugi::xml_node node) {
    // Only the text after the last line break counts, with a CR directly before it kept. For
    // "\r\n\t\t" the result is "\r\n\t\t"; for "\n\n\t" it is "\n\t", so blank lines are not
    // copied. Text with no break is returned whole.
    pugi::xml_node before = node.previous_sibling();
    if (!IsBlankText(before)) return {};
    std::string text = before.value();
    std::size_t newline = text.rfind('\n');
    if (newline == std::string::npos) return text;
    if (newline > 0 && text[newline - 1] == '\r') --newline;
    return text.substr(newline);
}

std::size_t LineOf(const std::string& text, std::ptrdiff_t offset) {
    offset = std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
    return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

}  // namespace

// Every failure message carries the file's path; Succeed clears it again.
HRESULT AppHostDocument::Fail(HRESULT hr, const std::string& error) {
    lastError = "Filename: " + path + "\nError: " + error;
    return hr;
}

HRESULT AppHostDocument::Load() {
    // A repeated call does not read the file again. A repeated success still clears the last
    // error.
    if (loaded) return loadResult == S_OK ? Succeed() : loadResult;
    loaded = true;
    // Stores the failure as the load result, so every later call repeats it.
    auto failLoad = [&](HRESULT hr, const std::string& error) { return loadResult = Fail(hr, error); };

    std::string bytes;
    // errno is cleared first, so a failure that sets no errno (not a file, or over
    // kMaxConfigBytes) is told apart from a system error.
    errno = 0;
    if (!ReadWholeFile(path, bytes, kMaxConfigBytes)) {
        if (errno == 0)
            return failLoad(HResultFromWin32(win32::ERROR_INVALID_DATA),
                            "Cannot read configuration file: not a file, or larger than the store accepts");
        const int error = errno;
        return failLoad(HResultFromErrno(error), std::string("Cannot read configuration file: ") + std::strerror(error));
    }
    // The raw bytes, mark included, are what Commit later compares the disk against.
    readBytes = bytes;
    std::string_view text = bytes;
    if (text.starts_with(kByteOrderMark)) {
        byteOrderMark = true;
        text.remove_prefix(kByteOrderMark.size());
    }
    // CRLF is chosen when any CRLF appears, or when the text has no line break at all. LF is
    // chosen only when there are line breaks and none of them is CRLF.
    lineEnd = text.find("\r\n") != std::string_view::npos || text.find('\n') == std::string_view::npos ? "\r\n" : "\n";
    finalLineEnd = text.ends_with('\n');

    // The mark is not passed to the parser. The options keep blank text and CR characters as they
    // were read.
    pugi::xml_parse_result parsed = xml.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
    if (!parsed) {
        std::ostringstream error;
        error << "Configuration file is not well-formed XML (" << parsed.description() << ") at line "
              << LineOf(std::string(text), parsed.offset);
        return failLoad(HResultFromWin32(win32::ERROR_INVALID_DATA), error.str());
    }
    root = xml.document_element();
    int elements = 0;
    // Comments and declarations may stand beside the root, but a second top-level element, or none
    // at all, is refused.
    for (pugi::xml_node node : xml.children()) elements += node.type() == pugi::node_element;
    if (elements != 1 || std::strcmp(root.name(), "configuration") != 0)
        return failLoad(HResultFromWin32(win32::ERROR_INVALID_DATA),
                        "Configuration file has no <configuration> root element");
    // The holders sit after the root as extra top-level children; Locate tells the root's nodes
    // apart from theirs.
    newItems = xml.append_child("new");
    removed = xml.append_child("removed");
    return loadResult = Succeed();
}

std::string AppHostDocument::Serialize() const {
    std::ostringstream out;
    if (byteOrderMark) out << kByteOrderMark;
    bool first = true;
    // Top-level nodes are joined by the file's line end. format_raw prints each node as held, so
    // the kept blank text supplies all indentation.
    for (pugi::xml_node node : xml.children()) {
        if (node == newItems || node == removed) continue;
        if (!first) out << lineEnd;
        first = false;
        node.print(out, "\t", pugi::format_raw, pugi::encoding_utf8);
    }
    if (finalLineEnd) out << lineEnd;
    return out.str();
}

HRESULT AppHostDocument::Commit() {
    // Nothing read, or nothing changed, is success without any write.
    if (!loaded || !dirty) return Succeed();
    // A file that failed to load is never written over.
    if (loadResult != S_OK) return loadResult;

    int error = 0;
    std::string why;
    // The lock is held until return, so the comparison with the disk and the replacement happen
    // under it together.
    auto lock = NamedLock::Acquire(kCommitLock, kCommitLockWait, &error, &why);
    if (!lock) {
        if (error == ETIMEDOUT)
            return Fail(HResultFromWin32(win32::ERROR_LOCK_VIOLATION),
                        "Cannot commit configuration changes: another writer holds the configuration lock");
        return Fail(HResultFromErrno(error),
                    "Cannot take the configuration lock: " + NamedLockFailure(error, why));
    }
    std::string current;
    // A file that can no longer be read counts as changed, like one whose bytes differ from
    // readBytes.
    if (!ReadWholeFile(path, current, kMaxConfigBytes) || current != readBytes)
        return Fail(HResultFromWin32(win32::ERROR_FILE_INVALID),
                    "Cannot commit configuration changes because the file has changed on disk");

    const std::string bytes = Serialize();
    // KeepExisting gives the new file the old file's mode and owner; 0644 applies only when no
    // file exists.
    if (ReplaceFailure failure = AtomicReplaceFile(path, bytes, 0644, ReplaceMode::KeepExisting))
        return Fail(HResultFromErrno(failure.error), std::string("Cannot write configuration file (") +
                                                         failure.step + "): " + std::strerror(failure.error));
    // The written bytes become the new baseline, so a later commit by this manager is not mistaken
    // for another writer.
    readBytes = bytes;
    dirty = false;
    return Succeed();
}

AppHostDocument::Place AppHostDocument::Locate(pugi::xml_node node) const {
    while (node && node.parent() != xml) node = node.parent();
    if (node == root) return Place::Attached;
    if (node == newItems) return Place::New;
    return Place::Deleted;
}

namespace {

void AddText(pugi::xml_node made, const std::string& value) {
    // The value is set only when the insert made a node.
    if (made) made.set_value(value.c_str());
}

}  // namespace

void AppHostDocument::InsertAfter(pugi::xml_node node, pugi::xml_node after) {
    // The indent is read before the move, then placed between `after` and the node, which gives:
    // after, indent, node.
    const std::string indent = IndentOf(after);
    pugi::xml_node parent = after.parent();
    parent.insert_move_after(node, after);
    if (!indent.empty()) AddText(parent.insert_child_before(pugi::node_pcdata, node), indent);
}

void AppHostDocument::InsertBefore(pugi::xml_node node, pugi::xml_node before) {
    // Result: the old text in front of `before`, then the node, then a copy of that indent, then
    // `before`.
    const std::string indent = IndentOf(before);
    pugi::xml_node parent = before.parent();
    parent.insert_move_before(node, before);
    if (!indent.empty()) AddText(parent.insert_child_before(pugi::node_pcdata, before), indent);
}

void AppHostDocument::Append(pugi::xml_node parent, pugi::xml_node node) {
    // The last element child gives the new node its indent. Without one, the parent's indent plus
    // one tab is used.
    pugi::xml_node sibling;
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element) sibling = child;
    const std::string outer = IndentOf(parent);
    const std::string indent = sibling ? IndentOf(sibling) : outer.empty() ? std::string() : outer + "\t";
    pugi::xml_node last = parent.last_child();
    // Example: in "<sites>\r\n\t\t<site/>\r\n\t</sites>" the last child is "\r\n\t". The node goes
    // in front of it, preceded by the site's indent "\r\n\t\t".
    if (last && IsBlankText(last)) {
        // Before the blank text that indents the closing tag.
        parent.insert_move_before(node, last);
        if (!indent.empty()) AddText(parent.insert_child_before(pugi::node_pcdata, node), indent);
        return;
    }
    // A parent with no children at all, such as <bindings/>, also needs text in front of its
    // closing tag, so the parent's own indent is appended after the node.
    const bool wasEmpty = !last;
    if (!indent.empty()) AddText(parent.append_child(pugi::node_pcdata), indent);
    parent.append_move(node);
    if (wasEmpty && !outer.empty()) AddText(parent.append_child(pugi::node_pcdata), outer);
}

void AppHostDocument::Remove(pugi::xml_node node) {
    // Only the text directly in front of the node goes with it, so the next sibling keeps its own
    // indent.
    pugi::xml_node before = node.previous_sibling();
    if (IsBlankText(before)) removed.append_move(before);
    removed.append_move(node);
}

}  // namespace platform
