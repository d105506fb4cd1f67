#pragma once

// Fixtures shared by the tests of the file and time modules.

#include "qx/dsc/StringBase.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace qx::dsc::osdep::test {

/// The text of a wide string as UTF-8-free ASCII (tests use ASCII paths only).
inline std::string Ascii(const WString& text) {
    std::string result;
    for (std::uint32_t i = 0; i < text.Size(); ++i) {
        result.push_back(static_cast<char>(*text.At(i)));
    }
    return result;
}

/// The wide form of an ASCII path.
inline WString Wide(const std::string& text) {
    WString result;
    for (char c : text) {
        result.Append(1, static_cast<wchar_t>(c));
    }
    return result;
}

/// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// Restores the locale found at construction when it goes, also after a failed assertion.
class ScopedLocale {
public:
    ScopedLocale() : old_(std::setlocale(LC_ALL, nullptr)) {}
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }

private:
    std::string old_;
};

/// Sets the umask for the lifetime of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

/// A fresh directory under the system's temporary directory, removed with all its content after
/// the test. path() has no trailing slash.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-h6-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    void TearDown() override {
        // Unreadable directories made by a test must not stop the cleanup.
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, error)) {
            std::error_code ignored;
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                ::chmod(entry.path().c_str(), 0700);
            }
        }
        std::filesystem::remove_all(path_, error);
        EXPECT_FALSE(error) << error.message();
    }

    /// The absolute path of `relative` inside the directory.
    std::string At(const std::string& relative) const { return path_ + "/" + relative; }
    /// The same, wide.
    WString WideAt(const std::string& relative) const { return Wide(At(relative)); }
    const std::string& path() const { return path_; }

    /// Writes `content` to `path`, replacing the file.
    static void WriteFile(const std::string& path, const std::string& content) {
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        ASSERT_EQ(std::fclose(file), 0);
    }
    /// The content of `path`; empty when it cannot be read.
    static std::string ReadFile(const std::string& path) {
        std::string content;
        if (FILE* file = std::fopen(path.c_str(), "rb"); file != nullptr) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
                content.append(buffer, n);
            }
            std::fclose(file);
        }
        return content;
    }
    /// True when something (a link included) is at `path`.
    static bool Exists(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    }

    /// Mode bits of a path (links followed), or -1.
    static int ModeOf(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    }

private:
    std::string path_;
};

} // namespace qx::dsc::osdep::test
