// Standard output sent to standard error for a while: what the process and its children write
// meanwhile lands there, and what follows goes to standard output again.
#include "qx/dsc/osdep/StandardOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points descriptor `which` at `path` until the end of the scope.
class Pointed {
public:
    Pointed(int which, const fs::path& path) : which_(which), saved_(::dup(which)) {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0);
        EXPECT_EQ(::dup2(file, which), which);
        ::close(file);
    }
    ~Pointed() {
        ::dup2(saved_, which_);
        ::close(saved_);
    }

private:
    int which_;
    int saved_;
};

TEST(StandardOutputToError, WritesMeanwhileGoToStandardErrorThenBack) {
    const fs::path directory =
        fs::temp_directory_path() / ("stdout-test-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    {
        std::fflush(stdout);
        Pointed err(STDERR_FILENO, directory / "err");
        Pointed out(STDOUT_FILENO, directory / "out");
        {
            qx::dsc::osdep::StandardOutputToError diverted;
            ASSERT_EQ(::write(STDOUT_FILENO, "own\n", 4), 4);
            // A child inherits the diverted descriptor.
            ASSERT_EQ(std::system("echo child"), 0);
        }
        ASSERT_EQ(::write(STDOUT_FILENO, "document\n", 9), 9);
    }
    EXPECT_EQ(Content(directory / "err"), "own\nchild\n");
    EXPECT_EQ(Content(directory / "out"), "document\n");
    fs::remove_all(directory);
}

} // namespace
