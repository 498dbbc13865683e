#pragma once
// What a reader of a start form's configuration text reported, for its tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "deploy/StartFormReader.h"

struct StartFormSeen : StartFormFiles {
    std::vector<std::string> reads;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string refusal;

    void Reads(const std::string& path) override { reads.push_back(path); }
    void Sets(const std::string& name, const std::string& value) override { sets.emplace_back(name, value); }
    void Refuse(const std::string& why) override {
        if (refusal.empty()) refusal = why;
    }
};

// "@/" in the words stands for the test's folder.
inline std::vector<std::string> AtFolder(std::vector<std::string> words, const std::string& folder) {
    for (std::string& w : words) {
        for (std::string::size_type at = 0; (at = w.find("@/", at)) != std::string::npos; at += folder.size()) {
            w.replace(at, 1, folder);
        }
    }
    return words;
}

inline StartFormSeen ReadStartForm(const StartFormReader& reader, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {},
                                   const std::string& workDir = "/") {
    platform::UserLaunch launch;
    launch.program = "/usr/sbin/" + program;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.workDir = workDir;
    StartFormSeen seen;
    reader.Read(launch, env, seen);
    return seen;
}

// A row of a reader's table.
struct StartFormRow {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> reads;
    const char* refused = nullptr;  // in the reason
    std::map<std::string, std::string> env = {};
};

// One row of a reader's table: refused with that text in the reason, or
// read without a refusal and reporting those files.
inline void ExpectSeen(const StartFormSeen& seen, const char* refused, const std::vector<std::string>& reads) {
    if (refused) {
        EXPECT_NE(seen.refusal.find(refused), std::string::npos) << seen.refusal;
        return;
    }
    EXPECT_EQ(seen.refusal, "");
    EXPECT_EQ(seen.reads, reads);
}
