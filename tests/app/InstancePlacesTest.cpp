// The instance lock and socket of users who share a temporary folder and have
// no runtime folder: each user's own, and nothing another user plants there
// is used or followed. Real users, made with setpriv.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A probe started as another user; its two report lines, and its input held
// open so it keeps the lock until the end of the test.
struct Probe {
    pid_t pid = -1;
    int input = -1;
    std::string lock;
    std::string socket;

    Probe(uid_t uid, const fs::path& tmp, const std::string& runtime)
    {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        const std::string id = std::to_string(uid);
        std::vector<std::string> argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                         "env", "-u", "XDG_RUNTIME_DIR", "TMPDIR=" + tmp.string()};
        if (!runtime.empty()) argv.push_back("XDG_RUNTIME_DIR=" + runtime);
        argv.push_back(ORVO_PROBE);
        // A program folder of the user's own.
        const fs::path program = tmp / ("program-" + id);
        fs::create_directories(program);
        if (::chown(program.c_str(), uid, uid) != 0) return;
        argv.push_back(program.string());
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp("setpriv", args.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        FILE* out = ::fdopen(fromChild[0], "r");
        char line[4096];
        if (out && std::fgets(line, sizeof line, out)) lock = line;
        if (out && std::fgets(line, sizeof line, out)) socket = line;
        if (out) std::fclose(out);
        for (std::string* text : {&lock, &socket}) {
            if (!text->empty() && text->back() == '\n') text->pop_back();
        }
    }

    ~Probe()
    {
        if (input >= 0) ::close(input);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

struct stat StatOf(const fs::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

}  // namespace

TEST(InstancePlaces, EachUserHasItsOwnAndNothingPlantedIsUsed)
{
    if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    char pattern[] = "/tmp/orvo-places-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path tmp = pattern;
    ::chmod(tmp.c_str(), 01777);  // shared, as /tmp is
    const uid_t alice = 47101, bob = 47102, carol = 47103, dave = 47104;

    {
        // Both start while the other runs, a relative runtime folder ignored.
        Probe a(alice, tmp, "");
        Probe b(bob, tmp, "relative/run");
        for (const auto& [probe, uid] : {std::pair<Probe*, uid_t>{&a, alice}, {&b, bob}}) {
            const fs::path folder = tmp / ("orvotelm-" + std::to_string(uid));
            EXPECT_EQ(probe->lock, "lock first ") << uid;
            EXPECT_EQ(probe->socket, "socket " + (folder / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}").string());
            const struct stat info = StatOf(folder);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_uid, uid);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(StatOf(folder / "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA").st_uid, uid);
        }
        EXPECT_FALSE(fs::exists(tmp / "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA"));
        EXPECT_FALSE(fs::exists("relative"));
    }

    // Another user's link, or folder, where carol's and dave's belong.
    const fs::path victim = tmp / "carol-home";
    fs::create_directories(victim);
    ASSERT_EQ(::chown(victim.c_str(), carol, carol), 0);
    fs::create_symlink(victim, tmp / ("orvotelm-" + std::to_string(carol)));
    ASSERT_EQ(::lchown((tmp / ("orvotelm-" + std::to_string(carol))).c_str(), alice, alice), 0);
    const fs::path taken = tmp / ("orvotelm-" + std::to_string(dave));
    fs::create_directories(taken);
    ::chmod(taken.c_str(), 0777);
    ASSERT_EQ(::chown(taken.c_str(), alice, alice), 0);
    for (uid_t uid : {carol, dave}) {
        Probe p(uid, tmp, "");
        EXPECT_EQ(p.lock.rfind("lock failed ", 0), 0u) << p.lock;
        EXPECT_EQ(p.socket, "socket none");
    }
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_empty(taken));
    fs::remove_all(tmp);
}
