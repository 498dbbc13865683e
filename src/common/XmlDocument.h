#pragma once
// An XML document held as its exact text plus an index of element positions.
// Reading never builds node objects; editing changes the text in place and
// corrects the index, so every character that is not edited (comments,
// whitespace, attribute order, quoting) is saved back unchanged.
#include <string>
#include <string_view>
#include <vector>

// One element of the index. Number 0 stands for the document itself.
struct XmlElementEntry {
    int start = 0;           // offset of the element's "<"
    int length = 0;          // start tag to end of end tag (start tag alone when there is none)
    int startTagLength = 0;
    int endTagLength = 0;    // 0 for an empty element or one that was never ended
    int flags = 0;
    int parent = 0;
    int firstChild = 0;
    int nextSibling = 0;     // 0 for the last child
    int prevSibling = 0;     // for the first child: the last child of the parent
};

class CXmlDocument {
public:
    static constexpr int FLAG_FIRST_CHILD = 1 << 19;
    static constexpr int FLAG_NOT_ENDED = 1 << 20;
    static constexpr int FLAG_DELETED = 1 << 21;
    static constexpr int FLAG_ILL_FORMED = 1 << 23;

    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = default;
    CXmlDocument& operator=(const CXmlDocument&) = default;

    // Diagnostic text of the last load, save or parse.
    std::wstring Result;

    bool SetText(const wchar_t* text);
    bool SetText(const std::wstring& text);
    bool Parse();

    // Paths are UTF-8; a wide path is converted to UTF-8 whole.
    bool LoadFile(std::string_view path);
    bool LoadFile(std::wstring_view path);
    bool SaveFile(std::string_view path);
    bool SaveFile(std::wstring_view path);
    static bool ReadFileText(std::string_view path, std::wstring& target, std::wstring* result = nullptr);
    static bool ReadFileText(std::wstring_view path, std::wstring& target, std::wstring* result = nullptr);
    static bool WriteFileText(const std::wstring& text, std::wstring* result, std::string_view path);
    static bool WriteFileText(const std::wstring& text, std::wstring* result, std::wstring_view path);

    // Navigation.
    bool FindElement(std::wstring_view name = {});
    int FindChildElement(int parentPos, int startAfterPos, std::wstring_view name = {}) const;
    bool EnterElement();
    bool LeaveElement();
    void ResetCurrent();
    void Reset();

    // Reading.
    std::wstring GetAttribute(std::wstring_view name) const;
    std::wstring GetAttributeAt(int pos, std::wstring_view name) const;
    std::wstring GetText() const;
    std::wstring GetTextAt(int pos) const;
    std::wstring GetInnerMarkup() const;
    std::wstring GetElementMarkup() const;
    std::wstring GetTagNameAt(int pos) const;

    // Editing.
    bool SetAttributeAt(int pos, std::wstring_view name, std::wstring_view value);
    bool SetAttributeAt(int pos, std::wstring_view name, int value);
    bool SetAttribute(std::wstring_view name, std::wstring_view value);
    bool SetAttribute(std::wstring_view name, int value);
    bool AddElement(std::wstring_view name, std::wstring_view value = {}, bool addAsChild = false);
    bool AddChildElement(std::wstring_view name, std::wstring_view value = {});
    int RemoveElementAt(int pos);
    bool RemoveElement();
    bool InsertMarkup(std::wstring_view markup);

    // Inspection of the document and its index.
    const std::wstring& GetDocumentText() const { return text_; }
    int GetParentPos() const { return parentPos_; }
    int GetCurrentPos() const { return currentPos_; }
    int GetChildPos() const { return childPos_; }
    int GetNodeType() const { return nodeType_; }
    // Index numbers handed out so far (entries 0 .. count-1 exist).
    int GetEntryCount() const { return nextFree_; }
    // Null when pos is outside the index.
    const XmlElementEntry* GetEntry(int pos) const;

private:
    XmlElementEntry& Entry(int pos) { return index_[static_cast<size_t>(pos)]; }
    const XmlElementEntry& Entry(int pos) const { return index_[static_cast<size_t>(pos)]; }
    bool IsLive(int pos) const;
    int NewEntry();
    void EnsureIndex(size_t entries);
    int ParseElements(std::wstring_view text, int root);
    void CloseNotEnded(int pos);
    void LinkLast(int parent, int pos);
    void LinkAfter(int before, int pos);
    void Unlink(int pos);
    void MarkSubtreeDeleted(int pos);
    // Visits pos and all its descendants without recursion (nesting may be deep).
    template <typename Visit>
    void ForEachInSubtree(int pos, Visit visit) {
        int e = pos;
        for (;;) {
            visit(Entry(e));
            if (Entry(e).firstChild != 0) {
                e = Entry(e).firstChild;
                continue;
            }
            while (e != pos && Entry(e).nextSibling == 0) e = Entry(e).parent;
            if (e == pos) return;
            e = Entry(e).nextSibling;
        }
    }
    void ShiftSubtree(int pos, int delta);
    void ShiftFollowing(int pos, int delta);
    void ReplaceText(int offset, int count, std::wstring_view with);
    int SkipTrailingWhitespace(int offset) const;
    bool InsertElements(int before, int parent, const std::wstring& markup, const std::vector<int>& topLevel,
                        const std::vector<int>& all);
    std::wstring NameAt(int pos) const;

    std::wstring text_;
    int parentPos_ = 0;
    int currentPos_ = 0;
    int childPos_ = 0;
    int nextFree_ = 1;
    int nodeType_ = 0;
    std::vector<XmlElementEntry> index_;
};
