#pragma once
// Parses a JSON text that a test expects to be well-formed; a parse failure
// is a test failure that shows the text.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

namespace testsupport {

inline Json::Value ParseJsonForTest(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors << text;
    return root;
}

}  // namespace testsupport
