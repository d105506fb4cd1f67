/*
 * Writes the output to a file made by mkstemp, has python3's json.load read it from standard
 * input, and removes the file. It then parses the same text with nlohmann. Either refusal records
 * a non-fatal test failure and returns null, so the caller goes on running. BytesOf turns an array
 * of integers back into a byte string.
 */
#include "tests/e2e/JsonDocument.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace e2e {

nlohmann::json ParseDocument(const std::string& out) {
    char name[] = "/tmp/e2e-json-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd < 0) {
        return nullptr;
    }
    ::close(fd);
    std::ofstream(name, std::ios::binary) << out;
    const std::string command =
        std::string("python3 -c 'import json,sys; json.load(sys.stdin)' < ") + name;
    const int status = std::system(command.c_str());
    std::filesystem::remove(name);
    EXPECT_EQ(status, 0) << "python3's json refuses:\n" << out;
    try {
        return nlohmann::json::parse(out);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not one JSON document: " << error.what() << "\n" << out;
        return nullptr;
    }
}

std::string BytesOf(const nlohmann::json& values) {
    std::string bytes;
    for (const auto& value : values) {
        // Each number becomes one char, so [99, 254] gives the byte 'c' followed by the byte 0xFE.
        bytes += static_cast<char>(value.get<int>());
    }
    return bytes;
}

} // namespace e2e
