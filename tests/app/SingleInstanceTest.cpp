// The instance locks: the user's in the runtime folder and the program
// folder's, taken and let go as starts in different environments do.
#include "app/SingleInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "orvo-instance-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Runs with XDG_RUNTIME_DIR set to `folder` (a start's environment), the
// earlier value back afterwards.
class RuntimeFolder {
public:
    explicit RuntimeFolder(const fs::path& folder)
    {
        const char* value = std::getenv("XDG_RUNTIME_DIR");
        if (value) saved = value;
        had = value != nullptr;
        fs::create_directories(folder);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~RuntimeFolder()
    {
        if (had) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    std::string saved;
    bool had = false;
};

const std::string kName = "orvo-test-instance";

}  // namespace

TEST(SingleInstance, OneInstancePerProgramFolderWhateverTheRuntimeFolder)
{
    TempDir dir;
    const fs::path program = dir.path / "program", other = dir.path / "other";
    fs::create_directories(program);
    fs::create_directories(other);
    std::string why;

    std::optional<SingleInstance> first;
    first.emplace(kName, program.string());
    {
        RuntimeFolder session(dir.path / "session");
        ASSERT_EQ(first->TryLock(why), SingleInstance::LockResult::First) << why;
    }
    first->MarkRunning("/run/where/it/listens");
    EXPECT_TRUE(fs::exists(dir.path / "session" / kName));
    EXPECT_TRUE(fs::exists(program / SingleInstance::kFolderLockName));

    {
        // A start from a shell without the session's runtime folder.
        RuntimeFolder shell(dir.path / "shell");
        SingleInstance second(kName, program.string());
        EXPECT_EQ(second.TryLock(why), SingleInstance::LockResult::Held);
        EXPECT_EQ(second.HolderSocketPath(), "/run/where/it/listens");
        EXPECT_FALSE(second.HolderIsQuitting());
        first->MarkQuitting();
        EXPECT_TRUE(second.HolderIsQuitting());
        EXPECT_EQ(second.HolderSocketPath(), "");
        EXPECT_FALSE(fs::exists(dir.path / "shell" / kName)) << "the lock it let go is left behind";

        // Another program folder in that shell is an instance of its own.
        SingleInstance elsewhere(kName, other.string());
        EXPECT_EQ(elsewhere.TryLock(why), SingleInstance::LockResult::First) << why;
    }

    {
        // In the session itself the user's lock is held.
        RuntimeFolder session(dir.path / "session");
        SingleInstance again(kName, other.string());
        EXPECT_EQ(again.TryLock(why), SingleInstance::LockResult::Held);
    }

    // The holder removes its lock files when it ends; the next start is first.
    {
        RuntimeFolder shell(dir.path / "shell");
        SingleInstance second(kName, program.string());
        EXPECT_EQ(second.TryLock(why), SingleInstance::LockResult::Held);
        first.reset();
        EXPECT_FALSE(fs::exists(dir.path / "session" / kName));
        EXPECT_FALSE(fs::exists(program / SingleInstance::kFolderLockName));
        EXPECT_EQ(second.TryLock(why), SingleInstance::LockResult::First) << why;
        EXPECT_TRUE(fs::exists(program / SingleInstance::kFolderLockName));
    }
    EXPECT_FALSE(fs::exists(program / SingleInstance::kFolderLockName));
}

// Holders come and go on many threads at once, each removing its lock file
// as it ends: at no time do two hold the lock.
TEST(SingleInstance, ALockRemovedAsItsHolderEndsIsNeverHeldTwice)
{
    TempDir dir;
    RuntimeFolder session(dir.path / "session");
    const fs::path program = dir.path / "program";
    fs::create_directories(program);
    std::atomic<int> holders{0}, most{0}, taken{0}, failed{0};
    std::vector<std::thread> starts;
    for (int t = 0; t < 8; ++t) {
        starts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SingleInstance instance(kName, program.string());
                std::string why;
                const SingleInstance::LockResult result = instance.TryLock(why);
                if (result == SingleInstance::LockResult::Failed) ++failed;
                if (result != SingleInstance::LockResult::First) continue;
                ++taken;
                const int now = ++holders;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --holders;
            }
        });
    }
    for (std::thread& start : starts) start.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(fs::exists(dir.path / "session" / kName));
    EXPECT_FALSE(fs::exists(program / SingleInstance::kFolderLockName));
}
