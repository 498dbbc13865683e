// The kit's colour and image strings as layouts and windows write them.
#include <gtest/gtest.h>

#include "uilib/Control.h"
#include "uilib/KitColor.h"
#include "uilib/KitImage.h"

using namespace UiLib;

// As the cases show, a colour needs a leading '#' and then one to eight hex digits in either case.
// A missing '#', no digits, nine digits or a non-hex digit each give no value. Six digits parse to
// the plain value with nothing added, e.g. #8C8C8C gives 0x8C8C8C.
TEST(KitColor, ParsesTheKitsNotation) {
    const struct {
        const wchar_t* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {{L"#FF00FF00", true, 0xFF00FF00}, {L"#0000FF00", true, 0x0000FF00}, {L"#0", true, 0},
                 {L"#8C8C8C", true, 0x8C8C8C},      {L"#ff0000", true, 0xFF0000},     {L"FF0000", false, 0},
                 {L"#", false, 0},                  {L"#12345678A", false, 0},       {L"#FG0000", false, 0},
                 {L"", false, 0}};
    for (const auto& c : cases) {
        const auto parsed = ParseKitColor(c.text);
        // Streams the text's length so that a failing case can be told apart from the others.
        EXPECT_EQ(parsed.has_value(), c.ok) << std::wstring(c.text).size();
        if (parsed) {
            EXPECT_EQ(*parsed, c.value);
        }
    }
}

TEST(KitImage, FileNameOrAttributes) {
    // A string with no attributes is taken whole as the file name, spaces included.
    KitImage plain = ParseKitImage(L"zorq logo.png");
    EXPECT_EQ(plain.file, L"zorq logo.png");
    EXPECT_FALSE(plain.hasDest);
    KitImage placed = ParseKitImage(L"file='radio.png' dest='0,7,16,23'");
    EXPECT_EQ(placed.file, L"radio.png");
    ASSERT_TRUE(placed.hasDest);
    EXPECT_EQ(placed.dest.top, 7);
    EXPECT_EQ(placed.dest.right, 16);
    // A dest with only two numbers still yields the file, but it does not count as a placement.
    EXPECT_TRUE(ParseKitImage(L"file='x.png' dest='1,2'").file == L"x.png");
    EXPECT_FALSE(ParseKitImage(L"file='x.png' dest='1,2'").hasDest);
}

TEST(ControlAttributes, SetByLayoutNameOrRefused) {
    Button button(L"btExeUpdate");
    EXPECT_TRUE(button.SetAttribute(L"bkcolor", L"#FFF8F8F8"));
    EXPECT_EQ(button.GetBkColor(), 0xFFF8F8F8u);
    EXPECT_TRUE(button.SetAttribute(L"textcolor", L"#00000000"));
    EXPECT_EQ(button.GetTextColor(), 0u);
    EXPECT_FALSE(button.SetAttribute(L"bkcolor", L"green"));
    EXPECT_EQ(button.GetBkColor(), 0xFFF8F8F8u);  // a refused value changes nothing
    EXPECT_FALSE(button.SetAttribute(L"maxchar", L"10"));  // an edit's attribute
    Edit edit(L"edtEmail");
    EXPECT_TRUE(edit.SetAttribute(L"text", L"a long address"));
    // Lowering the limit below the text's length cuts the stored text to its first six characters.
    edit.SetMaxChar(6);
    EXPECT_EQ(edit.GetText(), L"a long");
    edit.SetFixedXY(104, 68);
    edit.SetFixedWidth(85);
    EXPECT_EQ(edit.GetPos().left, 104);
    // The right edge is the fixed x plus the fixed width: 104 + 85 = 189.
    EXPECT_EQ(edit.GetPos().right, 189);
}
