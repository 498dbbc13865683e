// Random edit sequences and a reference parser check the index as a whole.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <random>
#include <sstream>

#include "XmlIndexMatch.h"
#include "XmlTestFiles.h"
#include "common/Utf8Conv.h"
#include "common/XmlDocument.h"

namespace {

// Starting texts cover CRLF line ends, prolog declarations and comments, whitespace and tail text
// between elements, an unquoted value followed by '/ ', and a CDATA section holding markup.
const wchar_t* const kSeedDocuments[] = {
    L"<r/>",
    L"<r>\r\n  <a x='1'>text</a>\r\n  <b/>\r\n</r>\r\n",
    L"<?xml version=\"1.0\"?>\n<!-- c -->\n<r><a><b><c/></b></a>  <d y=\"2\" />\t<e></e>tail</r>\n<!-- end -->",
    L"<r><a x=v/ >q</a><![CDATA[<z/>]]><a/></r>",
};
// Names and values include a prefixed name, non-ASCII and supplementary-plane characters, and
// characters that need escaping inside attribute values.
const wchar_t* const kNames[] = {L"a", L"b", L"item", L"x:y", L"_u", L"\u4E2D"};
const wchar_t* const kValues[] = {L"", L"1", L"a&b", L"<tag attr=\"x\">", L"it's", L"  sp  ", L"\u00E9\U0001F600"};
// Fragments for InsertMarkup: single and nested elements, whitespace around an element, two
// sibling elements, an unended element, a mismatched end tag, plain text and a comment.
const wchar_t* const kFragments[] = {
    L"<f/>", L"<f a='1'><g>t</g></f>", L"\n <f/> \n", L"<f/><g/>", L"<f>", L"<f></g>", L"text", L"<!-- c -->",
};

template <size_t N>
const wchar_t* Pick(std::mt19937& rng, const wchar_t* const (&items)[N]) {
    // N comes from the array type, so each choice is uniform over the whole array.
    return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Tries up to eight random positions from 1 to the last entry and returns the first that exists
// and is not flagged deleted, or 0, the document entry, when every try misses.
int RandomLivePos(std::mt19937& rng, const CXmlDocument& doc) {
    const int count = doc.GetEntryCount();
    for (int tries = 0; tries < 8; ++tries) {
        const int pos = std::uniform_int_distribution<int>(1, std::max(1, count - 1))(rng);
        const XmlElementEntry* e = doc.GetEntry(pos);
        if (e && !(e->flags & CXmlDocument::FLAG_DELETED)) return pos;
    }
    return 0;
}

// Applies one random operation and checks what it promises to read back.
std::string RandomEdit(std::mt19937& rng, CXmlDocument& doc) {
    std::ostringstream log;
    // Ops 0 to 3 only move the cursor, 4 and 5 set an attribute on the current or a random
    // element, 6 and 7 add an element, 8 and 9 remove the current or a random element, and 10
    // inserts a fragment; each logs its result so a failing seed's history can be read.
    const int op = std::uniform_int_distribution<int>(0, 10)(rng);
    const wchar_t* name = Pick(rng, kNames);
    const wchar_t* value = Pick(rng, kValues);
    switch (op) {
    case 0: log << "find " << doc.FindElement(std::uniform_int_distribution<int>(0, 1)(rng) ? name : L""); break;
    case 1: log << "enter " << doc.EnterElement(); break;
    case 2: log << "leave " << doc.LeaveElement(); break;
    case 3: doc.ResetCurrent(); log << "reset-current"; break;
    case 4:
    case 5: {
        const int pos = op == 4 ? doc.GetCurrentPos() : RandomLivePos(rng, doc);
        const bool ok = doc.SetAttributeAt(pos, name, value);
        log << "set-attribute " << pos << " " << ok;
        // Only a successful set is checked: reading the name back must give the exact value,
        // including '&', '<' and quotes.
        if (ok) { EXPECT_EQ(doc.GetAttributeAt(pos, name), value); }
        break;
    }
    case 6:
    case 7: {
        const bool child = op == 7;
        const bool ok = doc.AddElement(name, value, child);
        log << "add " << child << " " << ok;
        if (ok) { EXPECT_EQ(doc.GetTextAt(child ? doc.GetChildPos() : doc.GetCurrentPos()), value); }
        break;
    }
    case 8: log << "remove " << doc.RemoveElement(); break;
    case 9: {
        const int pos = RandomLivePos(rng, doc);
        log << "remove-at " << pos << " " << doc.RemoveElementAt(pos);
        break;
    }
    case 10: {
        // The text before inserting is kept so a refused fragment can be shown to leave the
        // document unchanged.
        const std::wstring before = doc.GetDocumentText();
        const std::wstring fragment = Pick(rng, kFragments);
        const bool ok = doc.InsertMarkup(fragment);
        log << "insert " << ok;
        // Only several well-formed elements are inserted with a false result.
        if (!ok && fragment != L"<f/><g/>") { EXPECT_EQ(doc.GetDocumentText(), before); }
        break;
    }
    }
    return log.str();
}

TEST(XmlProperty, IndexAfterRandomEditsEqualsReparse) {
    // Each of 300 seeds runs 40 steps, and every step must leave an index equal to a fresh parse;
    // a failure prints the seed, the edit history and the current text so the run can be repeated.
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        CXmlDocument doc;
        // The seed modulo the number of seed texts rotates through the starting documents.
        const wchar_t* start = kSeedDocuments[seed % std::size(kSeedDocuments)];
        ASSERT_TRUE(doc.SetText(start));
        std::string history;
        for (int step = 0; step < 40; ++step) {
            history += RandomEdit(rng, doc) + "; ";
            ASSERT_TRUE(IndexMatchesReparse(doc)) << "seed " << seed << ": " << history << "\n"
                                                  << WideToUtf8(doc.GetDocumentText());
        }
    }
}

// Walks a reference tree and ours side by side: names, attribute values and
// the text of leaf elements must agree.
void ExpectSameTree(const CXmlDocument& doc, int pos, const pugi::xml_node& node, const std::string& where) {
    const std::string path = where + "/" + node.name();
    EXPECT_EQ(WideToUtf8(doc.GetTagNameAt(pos)), node.name()) << path;
    for (const pugi::xml_attribute& a : node.attributes())
        EXPECT_EQ(WideToUtf8(doc.GetAttributeAt(pos, Utf8ToWide(a.name()))), a.value()) << path << "@" << a.name();
    // Character data and CDATA pieces are joined, and text is compared only for leaf elements,
    // since an element with a child element reads as having no text.
    std::string text;
    bool hasElement = false;
    for (const pugi::xml_node& c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
        if (c.type() == pugi::node_element) hasElement = true;
    }
    if (!hasElement) { EXPECT_EQ(WideToUtf8(doc.GetTextAt(pos)), text) << path; }
    // Our children are walked with FindChildElement in step with the reference's element children,
    // skipping its other node kinds, so a missing or extra child on either side fails.
    int child = doc.FindChildElement(pos, 0);
    for (const pugi::xml_node& c : node.children()) {
        if (c.type() != pugi::node_element) continue;
        ASSERT_NE(child, 0) << path << " lacks child " << c.name();
        ExpectSameTree(doc, child, c, path);
        child = doc.FindChildElement(pos, child);
    }
    EXPECT_EQ(child, 0) << path << " has an extra child";
}

TEST(XmlProperty, TreeEqualsReferenceParser) {
    for (const char* name : {"roundtrip.xml", "server.xml", "language.xml"}) {
        const std::string bytes = ReadBytes(XmlFixture(name));
        pugi::xml_document reference;
        // The reference unescapes entities and keeps CDATA, comments, instructions, declaration
        // and doctype nodes.
        const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments | pugi::parse_pi |
                               pugi::parse_declaration | pugi::parse_doctype;
        ASSERT_TRUE(reference.load_buffer(bytes.data(), bytes.size(), flags, pugi::encoding_utf8)) << name;
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadFile(XmlFixture(name))) << name << ": " << WideToUtf8(doc.Result);
        ASSERT_TRUE(doc.FindElement());  // attributes are read with a current element
        // The reference's root element is matched against our element made current by the first
        // FindElement.
        ExpectSameTree(doc, doc.GetCurrentPos(), reference.document_element(), name);
    }
}

}  // namespace
