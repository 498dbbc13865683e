/*
 * Scope guards for test environment variables. TempRoot makes a fresh folder under /tmp and points
 * VANTREO_ROOT at it. On destruction it deletes the folder and restores or unsets the previous
 * value. ScopedEnv does the same restore for any one variable. Copying is deleted so that only one
 * object restores each value.
 */
#pragma once
// A temporary folder used as the machine root (VANTREO_ROOT) for one test.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

class TempRoot {
public:
    TempRoot() {
        if (const char* old = getenv("VANTREO_ROOT")) saved_ = old;
        char pattern[] = "/tmp/vantreo-root-XXXXXX";
        // mkdtemp fills in the X's in place. On failure path_ is empty, VANTREO_ROOT is set to "",
        // and the destructor deletes nothing.
        path_ = mkdtemp(pattern) ? std::string(pattern) + "/" : std::string();
        setenv("VANTREO_ROOT", path_.c_str(), 1);
    }
    ~TempRoot() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        if (saved_) setenv("VANTREO_ROOT", saved_->c_str(), 1);
        else unsetenv("VANTREO_ROOT");
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the root, creating its folders.
    void Write(const std::string& relative, const std::string& text) const {
        // path_ ends in "/", so "a/b.txt" lands at <root>a/b.txt. relative should not start with a
        // slash.
        std::filesystem::path file = path_ + relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

private:
    std::string path_;
    std::optional<std::string> saved_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) saved_ = old;
        // A null value unsets the variable for the scope.
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};
