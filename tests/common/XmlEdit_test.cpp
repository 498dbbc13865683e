#include <gtest/gtest.h>

#include "XmlIndexMatch.h"
#include "common/XmlDocument.h"

namespace {

// Loads text and makes the named child of the root element current.
bool OpenChild(CXmlDocument& doc, const wchar_t* text, const wchar_t* name) {
    return doc.SetText(text) && doc.FindElement() && doc.EnterElement() && doc.FindElement(name);
}

TEST(XmlEdit, SetAttribute) {
    struct Case {
        const wchar_t* before;
        const wchar_t* name;
        const wchar_t* value;
        const wchar_t* after;
    } cases[] = {
        {L"<r><a x='1' y=\"2\"/></r>", L"x", L"9", L"<r><a x=\"9\" y=\"2\"/></r>"},
        {L"<r><a x=old y=\"2\"/></r>", L"x", L"new", L"<r><a x=\"new\" y=\"2\"/></r>"},
        {L"<r><a/></r>", L"n", L"v", L"<r><a n=\"v\"/></r>"},
        {L"<r><a x='1'  /></r>", L"n", L"v", L"<r><a x='1' n=\"v\"  /></r>"},
        {L"<r><a x='1'\n>t</a></r>", L"n", L"v", L"<r><a x='1' n=\"v\"\n>t</a></r>"},
        {L"<r><a/></r>", L"q", L"say \"a\" & 'b' <c>",
         L"<r><a q=\"say &quot;a&quot; &amp; &apos;b&apos; &lt;c&gt;\"/></r>"},
        {L"<r><a checked /></r>", L"checked", L"yes", L"<r><a checked=\"yes\" /></r>"},
        // Line breaks and tabs survive a reload as references.
        {L"<r><a/></r>", L"w", L"a\tb\nc\rd", L"<r><a w=\"a&#9;b&#10;c&#13;d\"/></r>"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetText(c.before)) << c.before;
        ASSERT_EQ(doc.FindChildElement(1, 0, L"a"), 2);
        doc.FindElement();
        EXPECT_FALSE(doc.SetAttributeAt(0, c.name, c.value));
        ASSERT_TRUE(doc.SetAttributeAt(2, c.name, c.value)) << c.before;
        EXPECT_EQ(doc.GetDocumentText(), c.after);
        EXPECT_EQ(doc.GetAttributeAt(2, c.name), c.value);
        EXPECT_TRUE(IndexMatchesReparse(doc)) << c.before;
    }
    CXmlDocument doc;
    doc.SetText(L"<a/>");
    EXPECT_FALSE(doc.SetAttribute(L"x", L"1"));  // no current element
    doc.FindElement();
    ASSERT_TRUE(doc.SetAttribute(L"port", 8443));
    EXPECT_EQ(doc.GetDocumentText(), L"<a port=\"8443\"/>");
    EXPECT_FALSE(doc.SetAttribute(L"bad name", L"1"));
    EXPECT_FALSE(doc.SetAttribute(L"x>", L"1"));
    EXPECT_EQ(doc.GetDocumentText(), L"<a port=\"8443\"/>");

    // The reader takes "='x" as the value where the parser reads a quoted
    // "x>": replacing it would move the end of the tag, so nothing changes.
    ASSERT_TRUE(doc.SetText(L"<a b=='x>'>t</a>"));
    doc.FindElement();
    EXPECT_FALSE(doc.SetAttribute(L"b", L"v"));
    EXPECT_EQ(doc.GetDocumentText(), L"<a b=='x>'>t</a>");
    EXPECT_TRUE(IndexMatchesReparse(doc));
}

// Characters no XML document may hold never reach the text: a file with them
// could not be read by anything else.
TEST(XmlEdit, ControlCharactersNeverMakeTheDocumentIllFormed) {
    CXmlDocument doc;
    ASSERT_TRUE(OpenChild(doc, L"<r><a/></r>", L"a"));
    const std::wstring hostile = std::wstring(L"x") + L'\x01' + L'\x1b' + L"[2J" + L'\0' + L"y";
    ASSERT_TRUE(doc.SetAttribute(L"nonce", hostile));
    for (wchar_t c : doc.GetDocumentText()) EXPECT_FALSE(c < 0x20 && c != L'\n' && c != L'\t') << int(c);
    EXPECT_EQ(doc.GetAttribute(L"nonce"), L"x\xFFFD\xFFFD[2J\xFFFDy");
    EXPECT_TRUE(IndexMatchesReparse(doc));
}

TEST(XmlEdit, AddElement) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement(L"root"));
    EXPECT_EQ(doc.GetDocumentText(), L"<root/>\r\n");
    EXPECT_TRUE(IndexMatchesReparse(doc));

    // Children of an empty element give it an end tag.
    ASSERT_TRUE(doc.AddChildElement(L"c"));
    EXPECT_EQ(doc.GetDocumentText(), L"<root>\r\n<c/>\r\n</root>\r\n");
    EXPECT_TRUE(IndexMatchesReparse(doc));
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"root");
    EXPECT_EQ(doc.GetTagNameAt(doc.GetChildPos()), L"c");

    // A child goes after the remembered child; a value is escaped as text.
    ASSERT_TRUE(doc.AddChildElement(L"d", L"a<b & 'c'"));
    EXPECT_EQ(doc.GetDocumentText(), L"<root>\r\n<c/>\r\n<d>a&lt;b &amp; 'c'</d>\r\n</root>\r\n");
    EXPECT_TRUE(IndexMatchesReparse(doc));
    EXPECT_EQ(doc.GetTextAt(doc.GetChildPos()), L"a<b & 'c'");

    // A sibling goes after the current element and becomes current.
    // Entering resumes at the remembered child.
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"d");
    doc.ResetCurrent();
    ASSERT_TRUE(doc.FindElement(L"c"));
    ASSERT_TRUE(doc.AddElement(L"e", L"1"));
    EXPECT_EQ(doc.GetDocumentText(), L"<root>\r\n<c/>\r\n<e>1</e>\r\n<d>a&lt;b &amp; 'c'</d>\r\n</root>\r\n");
    EXPECT_EQ(doc.GetTextAt(doc.GetCurrentPos()), L"1");
    EXPECT_TRUE(IndexMatchesReparse(doc));

    // Without a current element the new one is the last of the level.
    doc.ResetCurrent();
    ASSERT_TRUE(doc.AddElement(L"z"));
    EXPECT_EQ(doc.GetDocumentText(), L"<root>\r\n<c/>\r\n<e>1</e>\r\n<d>a&lt;b &amp; 'c'</d>\r\n<z/>\r\n</root>\r\n");
    EXPECT_TRUE(IndexMatchesReparse(doc));

    doc.ResetCurrent();
    EXPECT_FALSE(doc.AddChildElement(L"x"));  // child mode needs a current element
    EXPECT_FALSE(doc.AddElement(L""));
    EXPECT_FALSE(doc.AddElement(L"a b"));
    EXPECT_FALSE(doc.AddElement(L"1a"));
}

TEST(XmlEdit, AddIntoElementWithoutContent) {
    CXmlDocument doc;
    ASSERT_TRUE(OpenChild(doc, L"<r><p></p><q x='1' /></r>", L"p"));
    ASSERT_TRUE(doc.AddChildElement(L"c"));
    EXPECT_EQ(doc.GetDocumentText(), L"<r><p>\r\n<c/>\r\n</p><q x='1' /></r>");
    EXPECT_TRUE(IndexMatchesReparse(doc));
    ASSERT_TRUE(doc.FindElement(L"q"));
    ASSERT_TRUE(doc.AddChildElement(L"c", L"v"));
    EXPECT_EQ(doc.GetDocumentText(), L"<r><p>\r\n<c/>\r\n</p><q x='1' >\r\n<c>v</c>\r\n</q></r>");
    EXPECT_TRUE(IndexMatchesReparse(doc));
}

TEST(XmlEdit, RemoveElement) {
    CXmlDocument doc;
    ASSERT_TRUE(OpenChild(doc, L"<r>\n  <a><x/></a>\n  <b/>\n  <c/> t\n</r>", L"a"));
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetDocumentText(), L"<r>\n  <b/>\n  <c/> t\n</r>");
    EXPECT_EQ(doc.GetCurrentPos(), 0);
    EXPECT_TRUE(IndexMatchesReparse(doc));
    const int b = doc.FindChildElement(1, 0);
    EXPECT_TRUE(doc.GetEntry(b)->flags & CXmlDocument::FLAG_FIRST_CHILD);
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetCurrentPos(), b);

    // The previous sibling becomes current; whitespace before text stays.
    ASSERT_TRUE(doc.FindElement(L"c"));
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetCurrentPos(), b);
    EXPECT_EQ(doc.GetDocumentText(), L"<r>\n  <b/>\n   t\n</r>");  // text follows: whitespace stays
    EXPECT_TRUE(IndexMatchesReparse(doc));

    EXPECT_EQ(doc.RemoveElementAt(0), 0);
    EXPECT_EQ(doc.RemoveElementAt(b), 0);
    EXPECT_EQ(doc.RemoveElementAt(b), 0);  // already gone: nothing happens
    EXPECT_EQ(doc.GetDocumentText(), L"<r>\n  \n   t\n</r>");
    EXPECT_TRUE(IndexMatchesReparse(doc));
}

TEST(XmlEdit, RemovingTheParentClearsPositionsInside) {
    CXmlDocument doc;
    ASSERT_TRUE(OpenChild(doc, L"<r><a><b/><c/></a><d/></r>", L"a"));
    doc.EnterElement();
    doc.FindElement(L"c");
    EXPECT_EQ(doc.RemoveElementAt(2), 0);
    EXPECT_EQ(doc.GetParentPos(), 1);
    EXPECT_EQ(doc.GetCurrentPos(), 0);
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"d");
}

TEST(XmlEdit, InsertMarkup) {
    CXmlDocument doc;
    ASSERT_TRUE(OpenChild(doc, L"<r>\n  <a/>\n  <z/>\n</r>", L"a"));
    ASSERT_TRUE(doc.InsertMarkup(L"  <n k='1'><m>t</m></n>  "));
    // Inserted lines end as the file's own lines do.
    EXPECT_EQ(doc.GetDocumentText(), L"<r>\n  <a/>\n  <n k='1'><m>t</m></n>\n<z/>\n</r>");
    EXPECT_EQ(doc.GetAttribute(L"k"), L"1");
    EXPECT_TRUE(IndexMatchesReparse(doc));

    // Two elements are inserted but reported.
    EXPECT_FALSE(doc.InsertMarkup(L"<p/><q/>"));
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"p");
    EXPECT_EQ(doc.GetDocumentText(), L"<r>\n  <a/>\n  <n k='1'><m>t</m></n>\n<p/><q/>\n<z/>\n</r>");
    EXPECT_TRUE(IndexMatchesReparse(doc));

    CXmlDocument crlf;
    ASSERT_TRUE(OpenChild(crlf, L"<r>\r\n  <a/>\r\n</r>", L"a"));
    ASSERT_TRUE(crlf.InsertMarkup(L"<b/>"));
    EXPECT_EQ(crlf.GetDocumentText(), L"<r>\r\n  <a/>\r\n<b/>\r\n</r>");

    // Nothing of an ill-formed fragment reaches the document.
    const std::wstring before = doc.GetDocumentText();
    for (const wchar_t* bad : {L"<x><y></x>", L"<x>", L"text only", L"", L"<x/><!--"}) {
        EXPECT_FALSE(doc.InsertMarkup(bad)) << bad;
        EXPECT_EQ(doc.GetDocumentText(), before) << bad;
        EXPECT_TRUE(IndexMatchesReparse(doc)) << bad;
    }
}

}  // namespace
