// What a screen reader gets of the program's page in WebKitGTK: the
// accessibility tree as AT-SPI gives it to an assistive program, read by one
// (a small script on the accessibility bus of a session bus of the test's own).
#include "tests/host/PageHarness.h"
#include "tests/support/PrivateSessionBus.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace page_harness;
using namespace std::chrono_literals;

namespace {

// A session bus of the test's own, its socket in a folder of the test's;
// the accessibility bus is started on it when the window first asks for it.
class TestBus {
public:
    bool Start(std::string& why)
    {
        char pattern[] = "/tmp/orvo-a11y-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why = "no temporary folder";
            return false;
        }
        folder = pattern;
        if (!daemon.Start(folder + "/bus", why)) return false;
        address = daemon.Address();
        return true;
    }

    ~TestBus()
    {
        daemon.Stop();
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }

    std::string address;
    std::string folder;

private:
    PrivateSessionBus daemon;
};

TestBus* bus = nullptr;

class PageAccessibility : public PageHarness {
protected:
    static void SetUpTestSuite()
    {
        bus = new TestBus;
        std::string why;
        ASSERT_TRUE(bus->Start(why)) << why;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        // The window's own bridge to the accessibility bus.
        unsetenv("NO_AT_BRIDGE");
        StartGtk();
    }

    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }

    // The accessibility tree as an assistive program reads it, taken while
    // the window goes on answering (its questions come to this thread).
    std::string Tree()
    {
        const std::string out = bus->folder + "/tree.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* arguments[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(ORVO_ACCESSIBLE_TREE_SCRIPT),
                             nullptr};
        pid_t reader = -1;
        const int spawned = posix_spawn(&reader, "/usr/bin/python3", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return "<no reader>";
        int status = 0;
        const bool ended = test_support::PumpUntil([&] { return ::waitpid(reader, &status, WNOHANG) == reader; }, 60s);
        if (!ended) {
            ::kill(reader, SIGKILL);
            ::waitpid(reader, &status, 0);
            return "<reader did not end>";
        }
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The lines of `tree` that hold `text`.
    static std::vector<std::string> Lines(const std::string& tree, const std::string& text)
    {
        std::vector<std::string> found;
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos) found.push_back(line.substr(line.find_first_not_of(' ')));
        return found;
    }
};

}  // namespace

// A hidden tab holds none of its controls in what a screen reader is told;
// shown, its rows, their buttons and their progress are there with their
// torrent's name, and the tab bar tells which tab is shown.
TEST_F(PageAccessibility, AHiddenTabIsNotInTheTreeAndTheShownOneIsNamed)
{
    Downloads(3);
    Js("UI.showTab('home'); return '';");
    std::string tree = Tree();
    ASSERT_FALSE(Lines(tree, "document web|Orvo Telm").empty()) << "the page is not in the tree:\n" << tree;
    EXPECT_FALSE(Lines(tree, "entry|Find torrents...").empty()) << tree;
    for (const char* hidden : {"Download 1", "Pause download", "Delete torrent", "Set download folder", "Find in library"})
        EXPECT_EQ(Join(Lines(tree, hidden)), "") << "the hidden tabs show " << hidden;
    EXPECT_EQ(Lines(tree, "page tab|").size(), 5u) << tree;

    Js("UI.showTab('download'); return '';");
    tree = Tree();
    EXPECT_EQ(Join(Lines(tree, "Download 1")), "list item|Download 1 progress bar|Download 1 push button|Pause download "
                                               "Download 1 push button|Delete torrent Download 1")
        << tree;
    EXPECT_TRUE(Lines(tree, "entry|Find torrents...").empty()) << "the home tab is hidden now";
}
