/*
 * Wraps the index-against-reparse comparison as a gtest assertion whose failure message names the
 * first difference.
 */
#pragma once
#include <gtest/gtest.h>

#include "XmlIndexCheck.h"

inline ::testing::AssertionResult IndexMatchesReparse(const CXmlDocument& doc) {
    const std::string difference = XmlIndexDifference(doc);
    if (difference.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << difference;
}
