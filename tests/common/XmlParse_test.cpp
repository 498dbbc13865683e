/*
 * Tests how SetText builds an index of element entries, where entry 0 stands for the whole
 * document and each element records its start offset, total length, start and end tag lengths,
 * flags, and parent, first-child and sibling links. Ill-formed text still yields a navigable
 * index, Result words only the first problem, and tables pin each diagnostic's exact text. A
 * helper at the end rebuilds the tree shape from the links to check how elements left open are
 * recovered.
 */
#include <gtest/gtest.h>

#include "common/XmlDocument.h"

namespace {

// One parse case: the input, whether SetText reports it well-formed, and the exact Result, empty
// when no problem is found.
struct DiagnosticCase {
    const wchar_t* text;
    bool wellFormed;
    const wchar_t* result;
};

// Junk before the root is accepted, and a DOCTYPE internal subset may hold '>' inside quotes but
// still needs its ']' before the closing '>'.
TEST(XmlParse, DiagnosticsAndResult) {
    const DiagnosticCase cases[] = {
        {L"", false, L"Empty document"},
        {L" \r\n\t", false, L"No root element"},
        {L"junk<r/>", true, L""},
        {L"<a/><b/>", false, L"Root element has sibling"},
        {L"<a><b></a>", false, L"End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        {L"<a></b></a>", false, L"No start tag for end tag 'b' at offset 3"},
        {L"<a>", false, L"Element 'a' at offset 0 not ended"},
        {L"<a><!-x--></a>", false, L"Incorrect comment tag at offset 3"},
        {L"<a><1/></a>", false, L"Incorrect tag name character at offset 3"},
        {L"<a><!X></a>", false, L"Incorrect ! tag at offset 3"},
        {L"<a><![X[y]]></a>", false, L"Incorrect tag at offset 3"},
        {L"<a><!-- x", false, L"Comment at offset 3 unterminated"},
        {L"<a><![CDATA[x", false, L"CDATA Section at offset 3 unterminated"},
        {L"<a><?pi", false, L"Processing instruction at offset 3 unterminated"},
        {L"<a></a", false, L"Element end tag at offset 3 unterminated"},
        {L"<r><a x='1", false, L"Element tag at offset 3 unterminated"},
        // Without any element the missing root is what counts.
        {L"<a x='1", false, L"No root element"},
        {L"<a><", false, L"tag at offset 3 unterminated"},
        {L"<a/><!DOCTYPE a [<!ENTITY x 'y>'>", false, L"Doctype at offset 4 unterminated"},
        {L"<!DOCTYPE a [<!ENTITY x 'y>'>]><a/>", true, L""},
        {L"<?>\n<!---->\n<a><![CDATA[]]></a>", true, L""},
        // Only the first problem is worded.
        {L"<a></b><1/></a>", false, L"No start tag for end tag 'b' at offset 3"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        EXPECT_EQ(doc.SetText(c.text), c.wellFormed) << c.text;
        EXPECT_EQ(doc.Result, c.result) << c.text;
        // Entry 0's length counts the wide characters of the whole text, even when the text is
        // empty or ill-formed.
        EXPECT_EQ(doc.GetEntry(0)->length, static_cast<int>(wcslen(c.text)));
    }
}

// A new document already holds a parsed empty text, so only entry 0 exists and Result carries the
// empty-document message.
TEST(XmlParse, ConstructorParsesEmptyText) {
    CXmlDocument doc;
    EXPECT_EQ(doc.Result, L"Empty document");
    EXPECT_EQ(doc.GetEntryCount(), 1);
}

// Offsets and lengths count wide characters: "<r a='>'>" is 9 and "</r>" is 4, y spans "<y>t</y>"
// of 8, and z's self-closing tag of 11 has no end tag.
TEST(XmlParse, IndexFieldsAndLinks) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(L"<r a='>'>\n <x/>\n <y>t</y>\n <z b=\"/>\"/>\n</r>"));
    const XmlElementEntry* r = doc.GetEntry(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->start, 0);
    EXPECT_EQ(r->startTagLength, 9);  // ">" in quotes does not end the tag
    EXPECT_EQ(r->endTagLength, 4);
    EXPECT_EQ(r->length, static_cast<int>(doc.GetDocumentText().size()));
    EXPECT_EQ(r->firstChild, 2);
    const XmlElementEntry* x = doc.GetEntry(2);
    // Only the first child carries FLAG_FIRST_CHILD, and only its prevSibling wraps round to the
    // last child, entry 4.
    EXPECT_EQ(x->flags & CXmlDocument::FLAG_FIRST_CHILD, CXmlDocument::FLAG_FIRST_CHILD);
    EXPECT_EQ(x->prevSibling, 4);  // first child points at the last one
    EXPECT_EQ(x->endTagLength, 0);
    EXPECT_EQ(x->nextSibling, 3);
    const XmlElementEntry* y = doc.GetEntry(3);
    EXPECT_EQ(y->length, 8);
    EXPECT_EQ(y->flags & CXmlDocument::FLAG_FIRST_CHILD, 0);
    const XmlElementEntry* z = doc.GetEntry(4);
    EXPECT_EQ(z->endTagLength, 0);
    EXPECT_EQ(z->length, 11);
    EXPECT_EQ(z->nextSibling, 0);
    EXPECT_EQ(z->parent, 1);
}

// The start tag ends the element only when it closes with '/>' after a name or a quoted value; in
// "<a b=1/>" the value reads "1/", the tag ends with a plain '>', and FLAG_NOT_ENDED stays set.
TEST(XmlParse, EmptyElementRule) {
    struct Case {
        const wchar_t* text;
        bool empty;
    } cases[] = {
        {L"<a/>", true}, {L"<a />", true}, {L"<a b=\"1\"/>", true}, {L"<a b='1'/>", true},
        {L"<a b=1/>", false},  // the unquoted value takes the "/"
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.SetText(c.text);
        const XmlElementEntry* a = doc.GetEntry(1);
        ASSERT_NE(a, nullptr) << c.text;
        EXPECT_EQ(a->flags & CXmlDocument::FLAG_NOT_ENDED, c.empty ? 0 : CXmlDocument::FLAG_NOT_ENDED) << c.text;
    }
}

TEST(XmlParse, RecoveryFromIllFormedInput) {
    CXmlDocument doc;
    // The end tag closes a, whose length 10 covers the whole text, while b keeps only its
    // 3-character start tag, is flagged not ended, and entry 0 records FLAG_ILL_FORMED.
    EXPECT_FALSE(doc.SetText(L"<a><b></a>"));
    EXPECT_TRUE(doc.GetEntry(0)->flags & CXmlDocument::FLAG_ILL_FORMED);
    const XmlElementEntry* a = doc.GetEntry(1);
    const XmlElementEntry* b = doc.GetEntry(2);
    EXPECT_EQ(a->length, 10);
    EXPECT_EQ(b->length, 3);
    EXPECT_TRUE(b->flags & CXmlDocument::FLAG_NOT_ENDED);

    // The content of an element that is never ended becomes its following siblings.
    EXPECT_FALSE(doc.SetText(L"<r><a><b/><c/></r>"));
    // r's children are a, b and c (entries 2, 3, 4) in order, a has none, and a's prevSibling
    // wraps round to c.
    EXPECT_EQ(doc.FindChildElement(1, 0), 2);
    EXPECT_EQ(doc.GetEntry(2)->firstChild, 0);
    EXPECT_EQ(doc.GetEntry(2)->nextSibling, 3);
    EXPECT_EQ(doc.GetEntry(3)->nextSibling, 4);
    EXPECT_EQ(doc.GetEntry(4)->parent, 1);
    EXPECT_EQ(doc.GetEntry(1)->firstChild, 2);
    EXPECT_EQ(doc.GetEntry(2)->prevSibling, 4);

    // A stray end tag is skipped and the element still meets its own.
    EXPECT_FALSE(doc.SetText(L"<a></b></a>"));
    // The length 11 runs to the real '</a>', so the stray '</b>' lies inside a.
    EXPECT_EQ(doc.GetEntry(1)->length, 11);
    EXPECT_EQ(doc.GetEntry(1)->flags & CXmlDocument::FLAG_NOT_ENDED, 0);
}

// Parse appends its diagnostic to whatever Result already holds, joined by ', ', and leaves Result
// untouched when the text is well-formed; the same joined form appears after loading a file.
TEST(XmlParse, ResultJoinsEarlierText) {
    CXmlDocument doc;
    doc.Result = L"12 bytes to 12 wide chars";
    EXPECT_FALSE(doc.Parse());
    EXPECT_EQ(doc.Result, L"12 bytes to 12 wide chars, Empty document");
    doc.SetText(L"<a/>");
    doc.Result = L"read";
    EXPECT_TRUE(doc.Parse());
    EXPECT_EQ(doc.Result, L"read");
}

TEST(XmlParse, LargeDocumentGrowsIndex) {
    std::wstring text = L"<r>";
    for (int i = 0; i < 70000; ++i) text += L"<e/>";
    text += L"</r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(text));
    // The index holds entry 0, entry 1 for r and entries 2 to 70001 for the e elements, the last
    // starting at 3 + 69999 * 4 = 279999.
    EXPECT_EQ(doc.GetEntryCount(), 70002);
    EXPECT_EQ(doc.GetEntry(70001)->start, 3 + 70000 * 4 - 4);
    // The first e links back to the last one, entry 70001.
    EXPECT_EQ(doc.GetEntry(2)->prevSibling, 70001);
}

// Start tags far beyond the old packed field widths keep exact lengths.
TEST(XmlParse, LongTagsKeepTheirLengths) {
    const std::wstring longValue(1100000, L'v');
    const std::wstring longName(2000, L'n');
    const std::wstring text = L"<r><" + longName + L" a=\"" + longValue + L"\">t</" + longName + L"><z/></r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(text));
    const XmlElementEntry* e = doc.GetEntry(2);
    // The start tag adds '<', ' a="' and '">', 7 characters, to name and value; the end tag adds
    // '</' and '>', 3.
    EXPECT_EQ(e->startTagLength, static_cast<int>(longName.size() + longValue.size() + 7));
    EXPECT_EQ(e->endTagLength, static_cast<int>(longName.size() + 3));
    ASSERT_TRUE(doc.FindElement(L"r"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetText(), L"t");
    // Setting an attribute on the long element shifts the text after it, and z's new attribute
    // must still land inside its own self-closing tag.
    ASSERT_TRUE(doc.SetAttribute(L"b", L"2"));
    ASSERT_TRUE(doc.FindElement(L"z"));
    EXPECT_TRUE(doc.SetAttribute(L"c", L"3"));
    EXPECT_NE(doc.GetDocumentText().find(L"<z c=\"3\"/></r>"), std::wstring::npos);
}

}  // namespace

namespace {

// The element tree as "name(children) name ...", read through the index links.
std::wstring TreeShape(const CXmlDocument& doc, int parent) {
    std::wstring out;
    const XmlElementEntry* p = doc.GetEntry(parent);
    // Follows nextSibling links from the first child and stops at the first entry whose parent
    // link disagrees; each name is read from after '<' up to the first space, '/' or '>'.
    for (int child = p->firstChild; child != 0; child = doc.GetEntry(child)->nextSibling) {
        const XmlElementEntry* e = doc.GetEntry(child);
        if (e->parent != parent) return out + L"<bad parent>";
        const std::wstring& text = doc.GetDocumentText();
        const size_t nameEnd = text.find_first_of(L" />", static_cast<size_t>(e->start) + 1);
        if (!out.empty()) out += L' ';
        out += text.substr(static_cast<size_t>(e->start) + 1, nameEnd - static_cast<size_t>(e->start) - 1);
        // Children are shown in parentheses after their parent, so "r(a b)" means r has children a
        // and b.
        if (e->firstChild != 0) out += L"(" + TreeShape(doc, child) + L")";
    }
    return out;
}

// Elements left open lose their content to their parent, whatever closes
// them: a later end tag of an outer element, or the end of the text.
TEST(XmlParse, RecoveryFromElementsLeftOpen) {
    struct {
        const wchar_t* text;
        const wchar_t* shape;
    } cases[] = {
        {L"<a><b><c>", L"a b c"},
        {L"<r><a><x/><b><y/><c><z/></r>", L"r(a x b y c z)"},
        {L"<r><a><b></a></r>", L"r(a(b))"},
        {L"<r><a><b><x/><c><y/></a></r>", L"r(a(b x c y))"},
        {L"<r><a></q><b></r>", L"r(a b)"},
        {L"<r><a><a><b></a><c></r>", L"r(a a(b) c)"},
        {L"<r><a><x></x><b><y></y></b><c>", L"r a x b(y) c"},
    };
    // In "<r><a><a><b></a><c></r>" the '</a>' closes the inner a, which keeps b, while the outer a
    // and c are never ended and hand their content to r, giving r(a a(b) c).
    for (const auto& c : cases) {
        CXmlDocument doc;
        EXPECT_FALSE(doc.SetText(c.text)) << c.text;
        EXPECT_EQ(TreeShape(doc, 0), c.shape) << c.text;
    }
}

}  // namespace
