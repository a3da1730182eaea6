/*
 * Helpers the tests use to reach fixture images, run tools and compare files. RunCommand runs a
 * shell command with its error output merged into what it captures, and Fixture runs the
 * make-fixture script through it, failing the current test with the script's text when the script
 * exits nonzero. FileHolds compares the size first and then the bytes in pieces, so repeated
 * checks stay cheap. ExitStatusAsNobody forks a child that gives up its groups and ids before
 * running its body, and TempDir owns a mkdtemp folder for its lifetime.
 */
#include "tests/support/Fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace salvor::test {

int RunCommand(const std::string& command, std::string* output) {
    // "2>&1" sends the command's error output into the pipe, so a failing script's message lands
    // in output.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    if (output) *output = out;
    // A command killed by a signal answers -1, the same as popen failing.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestData() {
    const char* env = std::getenv("SALVOR_TEST_DATA");
    // The environment variable wins over the folder compiled in.
    return env ? env : SALVOR_TEST_DATA_DIR;
}

std::string Fixture(const std::string& name) {
    const std::string root = SALVOR_FIXTURE_OUT;
    std::string out;
    // The sample folder goes to the script through its environment; the fixture name and the
    // output root are its two arguments.
    const int rc = RunCommand("SALVOR_TEST_DATA='" + TestData() + "' '" SALVOR_SOURCE_DIR
                              "/tests/fixtures/make-fixture' '" + name + "' '" + root + "'", &out);
    if (rc == 0) return root + "/" + name;
    ADD_FAILURE() << "fixture '" << name << "' could not be made (exit " << rc << "):\n" << out;
    return {};
}

std::string FixtureFile(const std::string& name, const std::string& file) {
    const std::string dir = Fixture(name);
    return dir.empty() ? std::string() : dir + "/" + file;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileHolds(const std::string& path, const std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened holds only the empty byte string, as ReadWholeFile answers ""
    // for it.
    if (!in) return bytes.empty();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return ReadWholeFile(path) == bytes; // not seekable: read as it comes
    if (static_cast<std::size_t>(size) != bytes.size()) return false;
    in.seekg(0);
    char buf[64 << 10];
    for (std::size_t at = 0; at < bytes.size();) {
        // Pieces of at most 64 KiB: 150000 bytes are compared as 65536, 65536 and 18928.
        const std::size_t want = std::min(sizeof buf, bytes.size() - at);
        if (!in.read(buf, static_cast<std::streamsize>(want))) return false;
        if (std::memcmp(buf, bytes.data() + at, want) != 0) return false;
        at += want;
    }
    return true;
}

std::string Sha256File(const std::string& path) {
    std::string out;
    // sha256sum prints 64 hex digits and then the path, so the hash is the first 64 characters.
    return RunCommand("sha256sum '" + path + "'", &out) == 0 && out.size() >= 64 ? out.substr(0, 64) : std::string();
}

int ExitStatusAsNobody(const std::function<int()>& body) {
    const passwd* nobody = getpwnam("nobody");
    // 65534 is used when the system has no "nobody" entry.
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid are dropped before uid, because after setuid the child could no longer
        // change them; any failure exits with 100.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    // A failed fork, a failed wait and an abnormal end all answer -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "salvor-test-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place; on failure path_ stays empty and the destructor removes
    // nothing.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

} // namespace salvor::test
