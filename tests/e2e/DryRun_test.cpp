// "--dry-run": the whole run looked at, nothing changed anywhere, as root and as a plain user.
#include "tests/e2e/JsonDocument.h"
#include "tests/e2e/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace e2e::paths;

namespace fs = std::filesystem;

std::string Normalize(const std::string& text) {
    // The new archive is named after the time of the run; the kept ones keep their names.
    static const std::regex run(R"((   Archive: .*/)\d{4}_\d{2}_\d{2}_\d{6}\.zip)");
    return std::regex_replace(text, run, "$1<RUN>.zip");
}

// Compares with golden/dryrun/<name>; E2E_UPDATE_GOLDEN=1 writes it instead.
void ExpectGolden(const std::string& name, const std::string& actual) {
    const fs::path path = fs::path(E2E_GOLDEN_DIR) / "dryrun" / name;
    const std::string normalized = Normalize(actual);
    if (std::getenv("E2E_UPDATE_GOLDEN") != nullptr) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << normalized;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << path;
    std::ostringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(normalized, golden.str()) << "golden file " << path;
}

// A store with something of every kind, configured files present, missing and linked, services
// running, idle and misnamed, and six archives already kept.
void PlaceInstallation(e2e::Sandbox& sandbox) {
    sandbox.PutFile("/var/local/tarvane/zrs/Data/a.zdb", "0123456789");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/sub/.hidden", "abc");
    sandbox.PutFile("/var/local/tarvane/zrs/Data/sub/root-only.zdb", "secret", 0600);
    sandbox.PutFile("/var/local/tarvane/zrs/Data/n\xc3\xa4me \xff.zdb", "x");
    ASSERT_EQ(mkfifo(sandbox.Upper("/var/local/tarvane/zrs/Data/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/etc/passwd", sandbox.Upper("/var/local/tarvane/zrs/Data/link").c_str()), 0);
    sandbox.PutFile("/var/local/tarvane/acq/calibration.ini", "[C]\nk=v\n");
    sandbox.PutFile("/var/local/tarvane/acq/root-only.ini", "[C]\n", 0600);
    sandbox.PutFile(std::string(kConfigDirectory) + "acq.ini",
                    "[Paths]\na=/var/local/tarvane/acq/calibration.ini\n"
                    "b=/var/local/tarvane/acq/missing.ini\nc=/var/local/tarvane/acq/root-only.ini\n"
                    "[Services]\ns=qxacqd.service\nt=idle.service\nu=not a unit\n");
    sandbox.SetEnabled("qxzrssvr.service");
    sandbox.SetActive("qxzrssvr.service");
    sandbox.SetActive("qxacqd.service");
    sandbox.PutDirectory("/var/lib/resetqxconfig", 0755);
    sandbox.PutDirectory(kBackupRoot, 0755);
    for (int day = 1; day <= 6; ++day) {
        const std::string name =
            std::string(kBackupRoot) + "/2026_01_0" + std::to_string(day) + "_120000.zip";
        sandbox.PutFile(name, "old", 0600);
        const struct timespec times[2] = {{1767000000 + day * 86400, 0},
                                          {1767000000 + day * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, sandbox.Upper(name).c_str(), times, 0), 0);
    }
}

struct DryRunCase {
    const char* name;
    e2e::User user;
    int status;
};

class DryRun : public ::testing::TestWithParam<DryRunCase> {};

TEST_P(DryRun, ShowsTheWholeRunAndChangesNothing) {
    E2E_REQUIRE_SANDBOX();
    const DryRunCase& c = GetParam();
    e2e::Sandbox sandbox;
    PlaceInstallation(sandbox);
    const std::string before = sandbox.Snapshot();
    // A "y" waiting in the input must not be taken for anything.
    const e2e::Result result = sandbox.Run({"--dry-run"}, "y\ny\n", c.user);
    ExpectGolden(std::string(c.name) + ".txt", result.out);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(sandbox.Snapshot(), before) << "a dry run changes nothing";
    // Only questions were asked of the service manager; nothing was closed or stopped.
    std::istringstream calls(sandbox.Calls());
    for (std::string call; std::getline(calls, call);) {
        EXPECT_TRUE(call.rfind("systemctl is-enabled -q ", 0) == 0 ||
                    call.rfind("systemctl is-active -q ", 0) == 0)
            << call;
    }
}

// As root everything is readable, but the FIFO holds no data and the rest would succeed; as a
// plain user the root-only entries cannot be read, which a real run (as root) could: the dry run
// names them and says a run would not do everything.
INSTANTIATE_TEST_SUITE_P(Users, DryRun,
                         ::testing::Values(DryRunCase{"root", e2e::User::Root, 0},
                                           DryRunCase{"nobody", e2e::User::Nobody, 6}),
                         [](const ::testing::TestParamInfo<DryRunCase>& info) {
                             return std::string(info.param.name);
                         });

// The document carries what the prose shows, and names that are no UTF-8 come back byte for byte.
TEST(DryRunJson, TheWholeRunAsOneDocument) {
    E2E_REQUIRE_SANDBOX();
    const char kOdd[] = "/var/local/tarvane/acq/odd \xff.ini";
    const char kOddPipe[] = "/var/local/tarvane/zrs/Data/pipe \xfe";
    for (const auto& [user, status] : {std::pair{e2e::User::Root, 0}, {e2e::User::Nobody, 6}}) {
        SCOPED_TRACE(status);
        e2e::Sandbox sandbox;
        PlaceInstallation(sandbox);
        sandbox.PutFile(kOdd, "odd");
        ASSERT_EQ(mkfifo(sandbox.Upper(kOddPipe).c_str(), 0644), 0);
        sandbox.PutFile(std::string(kConfigDirectory) + "odd.ini",
                        std::string("[Paths]\nz=") + kOdd + "\n");
        const std::string before = sandbox.Snapshot();
        const e2e::Result result = sandbox.Run({"--dry-run", "--json"}, "y\n", user);
        EXPECT_EQ(result.status, status) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind("{", 0), 0u) << result.out;
        EXPECT_EQ(sandbox.Snapshot(), before);
        const nlohmann::json doc = e2e::ParseDocument(result.out);
        EXPECT_EQ(doc["format"], 1);
        EXPECT_EQ(doc["command"], "dry-run");
        EXPECT_EQ(doc["complete"], status == 0);
        EXPECT_EQ(doc["problems"].empty(), status == 0) << doc["problems"];
        // The prose: the same verdict, and each problem line.
        const e2e::Result prose = sandbox.Run({"--dry-run"}, "", user);
        EXPECT_EQ(prose.status, status);
        for (const auto& problem : doc["problems"]) {
            EXPECT_NE(prose.out.find("   " + problem.get<std::string>() + "\n"), std::string::npos)
                << problem;
        }
        std::map<std::string, std::string> actions;
        for (const auto& service : doc["services"]) {
            actions[service["name"]] = service["action"];
        }
        EXPECT_EQ(actions["qxacqd.service"], "stop");
        EXPECT_EQ(actions["idle.service"], "skip");
        EXPECT_EQ(actions["qxzrssvr.service"], "stop");
        EXPECT_EQ(actions["not a unit"], "skip");
        const nlohmann::json* odd = nullptr;
        const nlohmann::json* store = nullptr;
        for (const auto& item : doc["items"]) {
            if (item.contains("path_bytes") && e2e::BytesOf(item["path_bytes"]) == kOdd) {
                odd = &item;
            }
            if (item["path"] == "/var/local/tarvane/zrs/Data") {
                store = &item;
            }
        }
        ASSERT_NE(odd, nullptr) << doc["items"];
        EXPECT_EQ((*odd)["path"], "/var/local/tarvane/acq/odd \\xFF.ini");
        EXPECT_EQ((*odd)["kind"], "file");
        EXPECT_EQ((*odd)["bytes"], 3);
        ASSERT_NE(store, nullptr) << doc["items"];
        EXPECT_EQ((*store)["kind"], "store");
        EXPECT_EQ((*store)["section"], "store");
        bool pipeNamed = false;
        for (const auto& leftOut : (*store)["left_out"]) {
            pipeNamed = pipeNamed || (leftOut.contains("path_bytes") &&
                                      e2e::BytesOf(leftOut["path_bytes"]) == kOddPipe);
        }
        EXPECT_TRUE(pipeNamed) << (*store)["left_out"];
        // Six kept archives and the new one: retention removes the oldest.
        ASSERT_EQ(doc["archives_pruned"].size(), 2u) << doc["archives_pruned"];
        EXPECT_EQ(doc["archives_pruned"][1]["name"], "2026_01_01_120000.zip");
        if (status == 0) {
            bool oddRemoved = false;
            for (const auto& removal : doc["removals"]) {
                oddRemoved = oddRemoved || (removal.contains("path_bytes") &&
                                            e2e::BytesOf(removal["path_bytes"]) == kOdd);
            }
            EXPECT_TRUE(oddRemoved) << doc["removals"];
            EXPECT_EQ(doc["before_services"],
                      nlohmann::json({"qxacqd.service", "idle.service", "qxzrssvr.service"}));
        }
    }
}

// One store file to back up and a backup root of mode `rootMode`.
void PutStoreAndBackupRoot(e2e::Sandbox& sandbox, mode_t rootMode) {
    sandbox.PutFile("/var/local/tarvane/zrs/Data/a.zdb", "a");
    sandbox.PutDirectory("/var/lib/resetqxconfig", 0755);
    sandbox.PutDirectory(kBackupRoot, rootMode);
}

TEST(DryRunProblems, AWritableBackupRootAndAMissingZipMakeItSayARunWouldFail) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutStoreAndBackupRoot(sandbox, 0777);
    sandbox.HideProgram("zip");
    const std::string before = sandbox.Snapshot();
    const e2e::Result result = sandbox.Run({"--dry-run"}, "");
    EXPECT_EQ(result.status, 6);
    EXPECT_NE(result.out.find("The backup would fail: /var/lib/resetqxconfig/ResetConfigs is "
                              "writable by group or others"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("The backup would fail: the zip program is not installed"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(sandbox.Snapshot(), before);
}

// Two old archives modified in one second, nanoseconds apart: retention takes equal seconds as
// equal times, so the dry run names the archive the real run then removes, and --list shows first
// the archive retention keeps first.
TEST(DryRunRetention, NamesTheArchiveTheRunRemovesWhenTimesShareASecond) {
    E2E_REQUIRE_SANDBOX();
    e2e::Sandbox sandbox;
    PutStoreAndBackupRoot(sandbox, 0755);
    const struct {
        const char* name;
        time_t seconds;
        long nanoseconds;
    } placed[] = {{"a.zip", 1767000000, 900000000},
                  {"b.zip", 1767000000, 100000000},
                  {"c.zip", 1767100000, 0},
                  {"e.zip", 1767300000, 0},
                  {"d.zip", 1767200000, 0}};
    for (const auto& archive : placed) {
        const std::string path = std::string(kBackupRoot) + "/" + archive.name;
        sandbox.PutFile(path, "old", 0600);
        const struct timespec times[2] = {{archive.seconds, archive.nanoseconds},
                                          {archive.seconds, archive.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, sandbox.Upper(path).c_str(), times, 0), 0);
    }
    const std::string root = std::string(kBackupRoot) + "/";

    const e2e::Result list = sandbox.Run({"--list"}, "");
    EXPECT_NE(list.out.find("newest first:\n   e.zip  "), std::string::npos) << list.out;
    EXPECT_LT(list.out.find("   b.zip  "), list.out.find("   a.zip  ")) << list.out;

    const e2e::Result dryRun = sandbox.Run({"--dry-run"}, "");
    EXPECT_NE(dryRun.out.find("   Retention would remove:\n      " + root + "a.zip\n"),
              std::string::npos)
        << dryRun.out;

    const e2e::Result run = sandbox.Run({"--no-prompt"}, "n\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(sandbox.Exists(root + "a.zip"));
    for (const char* kept : {"b.zip", "c.zip", "d.zip", "e.zip"}) {
        EXPECT_TRUE(sandbox.Exists(root + kept)) << kept;
    }
}

} // namespace
