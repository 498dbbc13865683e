/*
 * Tests CXmlDocument's cursor navigation, where FindElement, EnterElement and LeaveElement move a
 * current element within a parent level, while FindChildElement reads by entry index and leaves
 * that cursor where it was. Table-driven cases pin down name matching, attribute parsing with
 * entity unescaping, text extraction with character references, and the inner and whole-element
 * markup slices.
 */
#include <gtest/gtest.h>

#include "common/XmlDocument.h"

namespace {

// FindElement searches only the current level, starting after the current element, so repeated
// calls step through matches in order, and a failed search keeps the current element.
TEST(XmlNavigate, FindElementWalksTheLevel) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(L"<r><a id='1'/><b/><a id='2'/></r>"));
    EXPECT_FALSE(doc.FindElement(L"a"));  // only the root is on the document level
    ASSERT_TRUE(doc.FindElement(L"r"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement(L"a"));
    EXPECT_EQ(doc.GetAttribute(L"id"), L"1");
    ASSERT_TRUE(doc.FindElement(L"a"));
    EXPECT_EQ(doc.GetAttribute(L"id"), L"2");
    EXPECT_FALSE(doc.FindElement(L"a"));
    EXPECT_EQ(doc.GetAttribute(L"id"), L"2");  // unchanged on failure
    // ResetCurrent rewinds to before the first element of the same level, so an unnamed
    // FindElement yields a and then b.
    doc.ResetCurrent();
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"a");
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"b");

    // Leaving remembers the child, entering again resumes after it.
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrentPos()), L"r");
    // After leaving, r is current on the document level, whose parent position is 0.
    EXPECT_EQ(doc.GetParentPos(), 0);
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement());
    EXPECT_EQ(doc.GetAttribute(L"id"), L"2");
    // Reset returns to the document level with no current element, so there is nothing to leave or
    // enter.
    doc.Reset();
    EXPECT_FALSE(doc.LeaveElement());
    EXPECT_FALSE(doc.EnterElement());
}

// In these cases a request matches when the tag name is a prefix of it that ends at a space, '[',
// '=', '/' or ']'; the comparison is case-sensitive, and an empty request matches any element.
TEST(XmlNavigate, NameMatching) {
    struct Case {
        const wchar_t* requested;
        bool matches;
    } cases[] = {
        {L"Host", true}, {L"Host[1]", true}, {L"Host name", true}, {L"Host=x", true}, {L"Host/", true},
        {L"Host]", true}, {L"Hos", false}, {L"HostX", false}, {L"host", false}, {L"", true},
    };
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(L"<Host name=\"a\"/>"));
    for (const auto& c : cases) {
        doc.Reset();
        EXPECT_EQ(doc.FindElement(c.requested), c.matches) << c.requested;
        // FindChildElement(0, 0, name) searches the document level from its start, so after Reset
        // it must agree with FindElement.
        EXPECT_EQ(doc.FindChildElement(0, 0, c.requested) != 0, c.matches) << c.requested;
    }
}

// Entries are numbered in document order (1 r, 2 x, 3 y, 4 the second x), and passing a previous
// child makes the search resume after it.
TEST(XmlNavigate, FindChildElementKeepsPosition) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetText(L"<r><x/><y/><x n='2'/></r>"));
    const int first = doc.FindChildElement(1, 0, L"x");
    const int second = doc.FindChildElement(1, first, L"x");
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 4);
    // Nothing follows the second x, so 0 comes back, and the cursor was never moved from the
    // document level.
    EXPECT_EQ(doc.FindChildElement(1, second, L"x"), 0);
    EXPECT_EQ(doc.GetCurrentPos(), 0);
    EXPECT_EQ(doc.GetParentPos(), 0);
}

// An unquoted value runs to whitespace and so swallows a trailing '/', the first of two equal
// names wins, a bare name reads as its own value, the five predefined entities are unescaped, a
// quoted '>' does not end the tag, and a '[0]' suffix on the request is ignored.
TEST(XmlNavigate, Attributes) {
    struct Case {
        const wchar_t* tag;
        const wchar_t* name;
        const wchar_t* value;
    } cases[] = {
        {L"<a x=plain/>", L"x", L"plain/"},
        {L"<a x=plain />", L"x", L"plain"},
        {L"<a x='1' x='2'/>", L"x", L"1"},
        {L"<a checked/>", L"checked", L"checked"},
        {L"<a x = \"sp ace\"/>", L"x", L"sp ace"},
        {L"<a x='say \"hi\"'/>", L"x", L"say \"hi\""},
        {L"<a x=\"&lt;&amp;&gt;&apos;&quot;\"/>", L"x", L"<&>'\""},
        {L"<a xy='1'/>", L"x", L""},
        {L"<a x='1'/>", L"x[0]", L"1"},
        {L"<a b='>' x='2'/>", L"x", L"2"},
        {L"<a x='1'/>", L"a", L""},  // the tag name is no attribute
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.SetText(c.tag);
        ASSERT_TRUE(doc.FindElement()) << c.tag;
        EXPECT_EQ(doc.GetAttribute(c.name), c.value) << c.tag;
    }
    // Reading needs a current element node.
    CXmlDocument doc;
    doc.SetText(L"<a x='1'/>");
    // Entry 1 exists but is not current yet, so reading gives empty; once FindElement makes it
    // current it gives '1', while entry 0 gives empty.
    EXPECT_EQ(doc.GetAttributeAt(1, L"x"), L"");
    doc.FindElement();
    EXPECT_EQ(doc.GetAttributeAt(1, L"x"), L"1");
    EXPECT_EQ(doc.GetAttributeAt(0, L"x"), L"");
}

// A numeric reference is decoded only for a valid code point with at most seven characters after
// '&#' or '&#x' (lowercase x), with digits read as far as they go and the reference ending at ';';
// unknown or unterminated named entities stay as written, CDATA is copied raw, comments and
// instructions are dropped, and an element with a child element has no text.
TEST(XmlNavigate, TextAndMarkup) {
    struct Case {
        const wchar_t* doc;
        std::wstring text;
    } cases[] = {
        {L"<a>&#65;&#x41;</a>", L"AA"},
        {L"<a>&#X41;</a>", L"&#X41;"},
        {L"<a>&#0;</a>", L"&#0;"},
        {L"<a>&#;</a>", L"&#;"},
        {L"<a>&#65x;</a>", L"A"},                       // digits count as far as they go
        {L"<a>&#x1F600;</a>", L"\U0001F600"},           // all bits of the code point
        {L"<a>&#x110000;</a>", L"&#x110000;"},          // beyond Unicode: no reference
        {L"<a>&#xD800;</a>", L"&#xD800;"},
        {L"<a>&#00000065;</a>", L"&#00000065;"},        // eight characters are too many
        {L"<a>&#0000065;</a>", L"A"},
        {L"<a>&nbsp; &amp &lt;</a>", L"&nbsp; &amp <"},
        {L"<a>a&</a>", L"a&"},
        {L"<a>x &lt; y</a>", L"x < y"},
        {L"<a><![CDATA[<b>&amp;</b>]]></a>", L"<b>&amp;</b>"},
        {L"<a>one <!-- c --> two<?p?>\n <![CDATA[&]]></a>", L"one  two&"},
        {L"<a>text<b/></a>", L""},
        {L"<a/>", L""},
        {L"<a></a>", L""},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.SetText(c.doc);
        EXPECT_EQ(doc.GetTextAt(1), c.text) << c.doc;
    }

    CXmlDocument doc;
    // GetElementMarkup takes the element plus the whitespace after it up to the next tag, while
    // GetInnerMarkup keeps only what lies between the start and end tags.
    ASSERT_TRUE(doc.SetText(L"<r>\n  <a k='v'> <b/>x </a>  \n  <c/> tail<d/></r>"));
    doc.FindElement();
    doc.EnterElement();
    ASSERT_TRUE(doc.FindElement(L"a"));
    EXPECT_EQ(doc.GetInnerMarkup(), L" <b/>x ");
    EXPECT_EQ(doc.GetElementMarkup(), L"<a k='v'> <b/>x </a>  \n  ");
    ASSERT_TRUE(doc.FindElement(L"c"));
    EXPECT_EQ(doc.GetInnerMarkup(), L"");
    EXPECT_EQ(doc.GetElementMarkup(), L"<c/>");  // text follows: no whitespace taken
}

}  // namespace
