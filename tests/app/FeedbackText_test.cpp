// What the feedback form sends of the user's input.
#include <gtest/gtest.h>

#include "app/FeedbackText.h"

namespace {

// The three texts the form shows before the user types: two description prompts and the contact
// prompt.
const FeedbackPlaceholders kPlaceholders{L"Please describe the phenomenon you experience problems.",
                                         L"Please describe your advice.", L"Please try to leave your e-mail"};

// Blank text, or text that is a placeholder once its outer white space is trimmed, becomes an
// empty description.
TEST(FeedbackText, BlankAndPlaceholderDescriptionsAreRefused) {
    const wchar_t* refused[] = {
        L"", L"   ", L" \r\n\t \n  \t", L"\n \n \r\n",
        L"Please describe the phenomenon you experience problems.",
        L"  Please describe your advice.\r\n",
        L"\tPlease describe your advice. \n ",
    };
    for (const wchar_t* text : refused) EXPECT_EQ(DescriptionToSend(text, kPlaceholders), L"") << text;
}

// Kept text loses only its outer white space; line ends inside it stay. A placeholder followed by
// more text no longer counts as a placeholder.
TEST(FeedbackText, TypedDescriptionIsTrimmedAndKept) {
    EXPECT_EQ(DescriptionToSend(L" \n The site fails.\r\nSecond line \t\n", kPlaceholders),
              L"The site fails.\r\nSecond line");
    EXPECT_EQ(DescriptionToSend(L"Please describe your advice. And more.", kPlaceholders),
              L"Please describe your advice. And more.");
    EXPECT_FALSE(IsDescriptionPlaceholder(L"证书未安装", kPlaceholders));
}

TEST(FeedbackText, ContactPlaceholderIsSentEmpty) {
    EXPECT_EQ(ContactToSend(L"Please try to leave your e-mail", kPlaceholders), L"");
    EXPECT_EQ(ContactToSend(L" \tPlease try to leave your e-mail\n", kPlaceholders), L"");
    EXPECT_EQ(ContactToSend(L"  admin@example.test \r\n", kPlaceholders), L"admin@example.test");
    // The contact is not checked: anything the user wrote goes as written.
    EXPECT_EQ(ContactToSend(L"call me", kPlaceholders), L"call me");
}

// Both the placeholder and the input are compared trimmed, so "Describe it." matches the padded
// "Describe it. " either way round.
TEST(FeedbackText, PlaceholderWithOuterBlanksStillCounts) {
    const FeedbackPlaceholders padded{L"Describe it. ", L" Advise us.", L"e-mail "};
    EXPECT_EQ(DescriptionToSend(L"Describe it.", padded), L"");
    EXPECT_EQ(DescriptionToSend(L"Describe it. ", padded), L"");
    EXPECT_EQ(ContactToSend(L"e-mail ", padded), L"");
}

}  // namespace
