// The feedback message and the answer check shared by every message to the
// feedback endpoint.
#include <gtest/gtest.h>

#include "app/FeedbackRequest.h"
#include "app/JsonMessage.h"
#include "common/Utf8Conv.h"
#include "support/JsonForTest.h"

namespace {

// Treats a conversion that throws as invalid UTF-8, relying on Utf8ToWide to reject malformed
// bytes.
bool IsValidUtf8(const std::string& s) {
    try {
        Utf8ToWide(s);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Turns the check into one string: "ok" when CheckJsonReplyType accepts the answer, else the
// exception text, so every case compares against a single column.
std::string ReplyError(const std::string& answer, const char* expected) {
    try {
        CheckJsonReplyType(answer, expected);
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Every field holds text outside ASCII, with quotes and a CR LF in desc, to check that each field
// reaches the JSON as the same UTF-8 text.
TEST(FeedbackRequest, MessageCarriesEveryFieldAsUtf8Text) {
    FeedbackFields fields;
    fields.product = L"Vantreo 证书部署 😀";  // the last character lies outside code page 936
    fields.version = L"1.2.0.7";
    fields.logInfo = "[a] [Error] x\n[b] [Error] für\n";
    fields.msgType = "advice";
    fields.contact = L"管理员 <admin@example.test>";
    fields.desc = L"Line one \"quoted\"\r\nLine two: ünïcödé ✓ 😀";
    const std::string body = BuildFeedbackRequest(fields);
    ASSERT_TRUE(IsValidUtf8(body)) << body;
    const Json::Value root = testsupport::ParseJsonForTest(body);
    const Json::Value::Members members = root.getMemberNames();
    // Exactly eight members, listed in the sorted order getMemberNames gives. type and platform
    // are set by BuildFeedbackRequest itself, since the fields carry neither.
    EXPECT_EQ(members, (Json::Value::Members{"contact", "desc", "loginfo", "msgType", "platform", "product", "type",
                                             "version"}));
    for (const auto& name : members) EXPECT_TRUE(root[name].isString()) << name;
    EXPECT_EQ(root["type"].asString(), "msgReq");
    EXPECT_EQ(root["platform"].asString(), "windows");
    EXPECT_EQ(root["product"].asString(), "Vantreo 证书部署 😀");
    EXPECT_EQ(root["version"].asString(), "1.2.0.7");
    EXPECT_EQ(root["loginfo"].asString(), fields.logInfo);
    EXPECT_EQ(root["msgType"].asString(), "advice");
    EXPECT_EQ(root["contact"].asString(), "管理员 <admin@example.test>");
    EXPECT_EQ(root["desc"].asString(), "Line one \"quoted\"\r\nLine two: ünïcödé ✓ 😀");
}

TEST(FeedbackRequest, MalformedLogBytesBecomeValidUtf8) {
    FeedbackFields fields;
    // 22 bytes: a prefix, two bytes that cannot occur in UTF-8, " cut ", then a lead byte followed
    // by too few continuation bytes, and the line end.
    fields.logInfo = std::string("[a] [Error] \xff\xfe cut \xe4\xb8\n", 22);
    const std::string body = BuildFeedbackRequest(fields);
    ASSERT_TRUE(IsValidUtf8(body)) << body;
    const std::string log = testsupport::ParseJsonForTest(body)["loginfo"].asString();
    // Only the readable parts are checked, which leaves open how the bad bytes are replaced.
    EXPECT_EQ(log.rfind("[a] [Error] ", 0), 0u) << log;
    EXPECT_NE(log.find(" cut "), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
}

// A reply is accepted only when it is a JSON object whose type equals the expected string exactly,
// case included. Otherwise the error names type and msg: numbers are written out, objects and
// arrays become empty, and printf-like text is copied as it is. Text that is not an object gives
// "undefined".
TEST(FeedbackRequest, AnswerCheck) {
    const struct {
        std::string answer;
        const char* expected;
        std::string result;
    } cases[] = {
        {"{\"type\":\"msgResp\"}", "msgResp", "ok"},
        {"{\"msg\":\"fine\", \"type\":\"msgResp\", \"extra\":[1,2]}", "msgResp", "ok"},
        {"{\"type\":\"error\",\"msg\":\"x\"}", "msgResp", "type: error, message: x"},
        {"{\"type\":\"userActionResp\"}", "userStatResp", "type: userActionResp, message: "},
        {"{\"type\":\"error\",\"msg\":\"100%s %d\"}", "msgResp", "type: error, message: 100%s %d"},
        {"{\"type\":\"MSGRESP\"}", "msgResp", "type: MSGRESP, message: "},
        {"{\"type\":5,\"msg\":7}", "msgResp", "type: 5, message: 7"},
        {"{\"type\":{\"a\":1},\"msg\":[\"x\"]}", "msgResp", "type: , message: "},
        {"{\"msg\":\"no type\"}", "msgResp", "type: , message: no type"},
        {"{\"type\":\"msgResp\"", "msgResp", "undefined"},
        {"{type:msgResp}", "msgResp", "undefined"},
        {"", "msgResp", "undefined"},
        {"[\"msgResp\"]", "msgResp", "undefined"},
        {"\"msgResp\"", "msgResp", "undefined"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReplyError(c.answer, c.expected), c.result) << c.answer;
}

}  // namespace
