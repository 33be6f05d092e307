/*
 * Exercises the file helpers on real files in a temporary folder: reading and writing text with a
 * byte-order mark or as UTF-16, loading and saving raw bytes, making folders, querying and
 * removing files, and sweeping leftovers of atomic writes. Each failure must give its own result
 * code and leave the old file whole. Replacements must be atomic, leave no temporaries, keep the
 * old mode, follow symbolic links to their targets and cope with the longest names. Deferred
 * writes become durable through SyncBatch or BackgroundSync, which take paths after each write and
 * sync them later.
 */
#include "runtime/Files.h"
#include "runtime/FileSync.h"

#include "runtime/Text.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads every byte unchanged, so the byte-order mark and any NUL stay visible.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes)
{
    // Truncates any earlier content before writing.
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(TextFiles, Utf8WithMarkRoundTrips)
{
    TempFolder folder;
    const std::wstring path = folder.wide("settings.json");
    const std::wstring text = L"{\"downloadFolder\":\"/home/\u00E9l\u00E8ve/T\u00E9l\u00E9chargements\"}\n";
    ASSERT_EQ(WriteTextFile(path, text, TextEncodingUtf8), FileOk);
    // The UTF-8 writer always starts with the byte-order mark.
    EXPECT_EQ(ReadBytes(folder.path() / "settings.json").substr(0, 3), "\xEF\xBB\xBF");
    std::wstring read;
    EXPECT_EQ(ReadTextFile(path, read), FileOk);
    EXPECT_EQ(read, text);
}

TEST(TextFiles, EdgeCasesOfReading)
{
    TempFolder folder;
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"\xEF\xBB\xBF", L""},          // only the mark
        {"a", L"a"},                    // shorter than the mark
        {"ab", L"ab"},
        {"\xEF\xBB\xBF" "x\0y", L"x"},  // ends at the NUL (string literal stops at it too)
        {std::string("\xEF\xBB\xBF" "x\0y", 6), L"x"},
        {"plain", L"plain"},
    };
    for (const auto& c : cases) {
        WriteBytes(folder.path() / "f.txt", c.bytes);
        // Starting from stale text shows that a read replaces the output rather than appending to
        // it.
        std::wstring read = L"stale";
        EXPECT_EQ(ReadTextFile(folder.wide("f.txt"), read), FileOk);
        EXPECT_EQ(read, c.text);
    }
    std::wstring read = L"stale";
    EXPECT_EQ(ReadTextFile(folder.wide("missing.json"), read), FileCannotOpen);
    // A failed open still clears the output.
    EXPECT_EQ(read, L"");
}

TEST(TextFiles, WriteResults)
{
    TempFolder folder;
    EXPECT_EQ(WriteTextFile(L"", L"x", TextEncodingUtf8), FileEmptyPath);
    ASSERT_EQ(WriteTextFile(folder.wide("empty.json"), L"", TextEncodingUtf8), FileOk);
    // Even empty text is written with its byte-order mark.
    EXPECT_EQ(ReadBytes(folder.path() / "empty.json"), "\xEF\xBB\xBF");
    ASSERT_EQ(WriteTextFile(folder.wide("u16.txt"), L"A\U0001F3B5", TextEncodingUtf16), FileOk);
    // UTF-16 is written little-endian with no mark, the character above U+FFFF as a surrogate
    // pair: six bytes for two characters.
    EXPECT_EQ(ReadBytes(folder.path() / "u16.txt"), std::string("A\0\x3C\xD8\xB5\xDF", 6));
    // A bad encoding leaves the existing file whole.
    WriteBytes(folder.path() / "keep.json", "old");
    // 4 is no known encoding, and the call returns before touching the file.
    EXPECT_EQ(WriteTextFile(folder.wide("keep.json"), L"new", 4), FileBadEncoding);
    EXPECT_EQ(ReadBytes(folder.path() / "keep.json"), "old");
    // Missing parent folders are not made; the write fails instead.
    EXPECT_EQ(WriteTextFile(folder.wide("no/such/folder/f.json"), L"x", TextEncodingUtf8), FileCannotCreate);
}

TEST(TextFiles, UnwritableFolderGivesResultCodeAndKeepsOldFile)
{
    // Root ignores the folder's permission bits, so the refusal could not be shown.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempFolder folder;
    WriteBytes(folder.path() / "keep.json", "old");
    ::chmod(folder.path().c_str(), 0555);
    EXPECT_EQ(WriteTextFile(folder.wide("keep.json"), L"new", TextEncodingUtf8), FileCannotCreate);
    EXPECT_EQ(SaveFile(folder.wide("keep.json"), {'n'}), -1);
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(ReadBytes(folder.path() / "keep.json"), "old");
}

TEST(ByteFiles, LoadFileLimitAndResults)
{
    TempFolder folder;
    std::vector<char> data;
    std::error_code error;
    WriteBytes(folder.path() / "exact", std::string(kMaxLoadFileSize, 'x'));
    // A file of exactly the limit loads; one byte more gives -2 and leaves the data empty.
    EXPECT_EQ(LoadFile((folder.path() / "exact").string(), data, error), 0);
    EXPECT_EQ(data.size(), kMaxLoadFileSize);
    WriteBytes(folder.path() / "over", std::string(kMaxLoadFileSize + 1, 'x'));
    EXPECT_EQ(LoadFile((folder.path() / "over").string(), data, error), -2);
    EXPECT_TRUE(data.empty());
    WriteBytes(folder.path() / "empty", "");
    EXPECT_EQ(LoadFile((folder.path() / "empty").string(), data, error), 0);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(LoadFile((folder.path() / "missing").string(), data, error), -1);
    // The failing call's error code comes back through error.
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(LoadFile(folder.path().string(), data, error), -1);
    EXPECT_EQ(error.value(), EISDIR);
}

// What is not a regular file is refused at once, never read as one: a FIFO
// (here with a writer that never writes or closes), a device, a folder.
TEST(ByteFiles, OnlyRegularFilesAreRead)
{
    TempFolder folder;
    const std::string fifo = (folder.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO for reading and writing does not block, and it keeps a writer present. A
    // reader would then wait for data forever instead of seeing its end, so the refusal has to
    // come before any read; /dev/zero would never end either.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero"), folder.path().string()}) {
        SCOPED_TRACE(path);
        std::vector<char> data;
        std::error_code error;
        EXPECT_EQ(LoadFile(path, data, error), -1);
        EXPECT_TRUE(error);
        std::wstring text = L"old";
        EXPECT_EQ(ReadTextFile(Utf8ToString(path), text), FileCannotOpen);
    }
    ::close(writer);
}

TEST(ByteFiles, SaveFileReplacesAtomicallyAndLeavesNoTemporaries)
{
    TempFolder folder;
    const std::wstring path = folder.wide("abc.resume");
    // A shorter second write must fully replace the longer first one, with no old bytes left.
    ASSERT_EQ(SaveFile(path, std::vector<char>(100000, 'a')), 0);
    ASSERT_EQ(SaveFile(path, {'d', '4', 'e'}), 0);
    EXPECT_EQ(ReadBytes(folder.path() / "abc.resume"), "d4e");
    size_t entries = 0;
    // The folder must hold only the target, with no temporary left beside it.
    for (auto& entry : std::filesystem::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(SaveFile(folder.wide("missing") + L"/x.resume", {'x'}), -1);
}

TEST(Folders, CreateDirectoryPath)
{
    TempFolder folder;
    // An empty path and a folder that already exists both succeed.
    EXPECT_EQ(CreateDirectoryPath(L""), FileOk);
    EXPECT_EQ(CreateDirectoryPath(folder.wide()), FileOk);
    // Several missing levels, a space and a non-ASCII name are made in one call.
    const std::wstring deep = folder.wide("a") + L"/b/c d/\u00E9";
    EXPECT_EQ(CreateDirectoryPath(deep), FileOk);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(StringToUtf8(deep))));
    WriteBytes(folder.path() / "file", "x");
    // A regular file standing where a folder is needed gives its own code.
    EXPECT_EQ(CreateDirectoryPath(folder.wide("file") + L"/sub"), FileCannotCreateFolder);
}

TEST(Folders, RemoveAndQuery)
{
    TempFolder folder;
    WriteBytes(folder.path() / "f", "12345");
    EXPECT_EQ(QueryFileSize(folder.wide("f")), 5u);
    // A missing file reports size 0, the same as an empty one; QueryFileInformation is the call
    // that tells the two apart.
    EXPECT_EQ(QueryFileSize(folder.wide("missing")), 0u);
    FileInformation info;
    ASSERT_TRUE(QueryFileInformation(folder.wide("f"), info));
    EXPECT_GT(info.creationTime, 1600000000);
    EXPECT_EQ(info.size, 5u);
    EXPECT_FALSE(QueryFileInformation(folder.wide("missing"), info));
    EXPECT_FALSE(RemoveFile(L""));
    EXPECT_FALSE(RemoveFile(folder.wide("missing")));
    EXPECT_TRUE(RemoveFile(folder.wide("f")));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "f"));
}

TEST(ByteFiles, LeftoversOfKilledWritesAreSwept)
{
    TempFolder folder;
    for (const char* name : {"ab12.resume", "ab12.resume.Xy3kQ9", ".session_state.a1B2c3", "n.ab12.torrent.zzzzzz",
                             "notes.txt.abcdef", "ab12.resume.abc", "keep.resume.ab_cd1", ".orvotmp.AbCdEf1234"})
        WriteBytes(folder.path() / name, "x");
    // Only the writer's own names go: a user's "<name>.<six letters>" backup stays.
    EXPECT_EQ(RemoveAtomicWriteLeftovers(folder.path().string()), 1);
    std::set<std::string> left;
    for (auto& entry : std::filesystem::directory_iterator(folder.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"ab12.resume", "ab12.resume.Xy3kQ9", ".session_state.a1B2c3",
                                           "n.ab12.torrent.zzzzzz", "notes.txt.abcdef", "ab12.resume.abc",
                                           "keep.resume.ab_cd1"}));
    // A missing folder removes nothing and gives 0.
    EXPECT_EQ(RemoveAtomicWriteLeftovers((folder.path() / "missing").string()), 0);
}

namespace {

mode_t ModeOf(const std::filesystem::path& path)
{
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits, including setuid, setgid and sticky, and drops the file-type
    // bits.
    return st.st_mode & 07777;
}

std::vector<std::string> Temporaries(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
        // Counts only names the atomic writer itself would use for a temporary.
        if (IsAtomicWriteTemporaryName(entry.path().filename().string())) found.push_back(entry.path().filename());
    }
    return found;
}

}  // namespace

TEST(ByteFiles, ReplacedFilesKeepTheirModeAndNewOnesFollowTheUmask)
{
    TempFolder folder;
    // A list the user keeps private stays private; one shared stays shared.
    for (mode_t mode : {0600, 0640, 0604, 0664}) {
        SCOPED_TRACE(mode);
        const auto path = folder.path() / ("list-" + std::to_string(mode) + ".json");
        WriteBytes(path, "old");
        ::chmod(path.c_str(), mode);
        ASSERT_EQ(WriteTextFile(path.wstring(), L"new", TextEncodingUtf8), FileOk);
        EXPECT_EQ(ModeOf(path), mode);
        ASSERT_EQ(SaveFile(path.wstring(), {'n'}), 0);
        EXPECT_EQ(ModeOf(path), mode);
    }
    for (mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const auto path = folder.path() / ("new-" + std::to_string(mask));
        const int32_t result = SaveFile(path.wstring(), {'x'});
        ::umask(before);
        ASSERT_EQ(result, 0);
        // New files get 0666 minus the mask: 022 gives 0644, 077 gives 0600, 002 gives 0664.
        EXPECT_EQ(ModeOf(path), 0666 & ~mask);
    }
    EXPECT_TRUE(Temporaries(folder.path()).empty());
}

TEST(ByteFiles, WritesGoThroughSymbolicLinksToTheirTargets)
{
    TempFolder folder;
    std::filesystem::create_directories(folder.path() / "kept" / "elsewhere");
    const auto target = folder.path() / "kept" / "elsewhere" / "torrents.json";
    WriteBytes(target, "old");
    ::chmod(target.c_str(), 0600);
    struct Case {
        const char* label;
        std::string link;      // the path written
        std::string pointsTo;  // what the link holds
    };
    // The third link points to the first, so writing through it follows two links to the same
    // target.
    const std::vector<Case> cases = {
        {"relative link", "torrents.json", "kept/elsewhere/torrents.json"},
        {"absolute link", "absolute.json", target.string()},
        {"link to a link", "chain.json", "torrents.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto link = folder.path() / c.link;
        std::filesystem::create_symlink(c.pointsTo, link);
        const std::wstring text = Utf8ToString(std::string("[\"") + c.label + "\"]");
        ASSERT_EQ(WriteTextFile(link.wstring(), text, TextEncodingUtf8), FileOk);
        // The link itself stays a link pointing where it did; only the target's content and not
        // its mode changes.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link), c.pointsTo);
        EXPECT_EQ(ReadBytes(target), "\xEF\xBB\xBF" + StringToUtf8(text));
        EXPECT_EQ(ModeOf(target), 0600u);
    }
    // A link whose file is not there yet: the file is made where it points.
    const auto dangling = folder.path() / "dangling.json";
    // The relative target is resolved from the link's folder, so the new file appears under kept.
    std::filesystem::create_symlink("kept/made.json", dangling);
    ASSERT_EQ(SaveFile(dangling.wstring(), {'m'}), 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(ReadBytes(folder.path() / "kept" / "made.json"), "m");
    EXPECT_TRUE(Temporaries(folder.path()).empty());
    EXPECT_TRUE(Temporaries(folder.path() / "kept" / "elsewhere").empty());
}

TEST(ByteFiles, TargetsWithTheLongestNameTheFolderTakesAreWritten)
{
    TempFolder folder;
    // Lengths at and just below the 255-byte name limit of common Linux file systems; the writer
    // must manage without needing a longer name beside the target.
    for (size_t length : {size_t{249}, size_t{250}, size_t{255}}) {
        SCOPED_TRACE(length);
        const auto path = folder.path() / std::string(length, 'n');
        ASSERT_EQ(SaveFile(path.wstring(), {'1'}), 0);
        ASSERT_EQ(SaveFile(path.wstring(), {'2'}), 0);
        EXPECT_EQ(ReadBytes(path), "2");
    }
    EXPECT_TRUE(Temporaries(folder.path()).empty());
}

TEST(ByteFiles, DeferredWritesAreWholeAndTheirBatchSyncs)
{
    TempFolder folder;
    SyncBatch batch;
    EXPECT_TRUE(batch.Empty());
    for (int i = 0; i < 20; ++i) {
        // For i of 7 the file holds 1007 bytes of 'h', 'a' plus 7, as checked below.
        const std::string bytes(1000 + i, static_cast<char>('a' + i % 26));
        const std::string path = (folder.path() / std::to_string(i)).string();
        // Deferred writes replace the file now and leave durability to the batch that is given the
        // path next.
        ASSERT_TRUE(AtomicWriteFile(path, bytes.data(), bytes.size(), WriteSync::Deferred));
        batch.Add(path);
    }
    // A file removed before the sync (its torrent went) is no failure.
    std::filesystem::remove(folder.path() / "3");
    EXPECT_FALSE(batch.Empty());
    // A path that is gone by sync time is skipped and is no failure; the batch is empty
    // afterwards.
    EXPECT_TRUE(batch.Sync());
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(ReadBytes(folder.path() / "7"), std::string(1007, 'h'));
    // A folder that is gone cannot be made durable: that is told.
    batch.Add((folder.path() / "gone" / "file").string());
    // A path whose folder is missing makes the sync report failure.
    EXPECT_FALSE(batch.Sync());
}

TEST(ByteFiles, BackgroundSyncTakesFilesAddedWhileItRunsAndEndsWithNonePending)
{
    TempFolder folder;
    {
        BackgroundSync sync;
        for (int i = 0; i < 50; ++i) {
            // Fifty writes cycle through three files, so the last writes are 48 to list0, 49 to
            // list1 and 47 to list2.
            const std::string path = (folder.path() / ("list" + std::to_string(i % 3))).string();
            const std::string bytes = std::to_string(i);
            ASSERT_TRUE(AtomicWriteFile(path, bytes.data(), bytes.size(), WriteSync::Deferred));
            sync.Add(path);
            // A flush in the middle of the run shows that paths added while the background sync
            // works are still taken.
            if (i == 10) sync.Flush();
        }
        // Ends with the last writes pending: the destructor waits for them.
    }
    EXPECT_EQ(ReadBytes(folder.path() / "list0"), "48");
    EXPECT_EQ(ReadBytes(folder.path() / "list1"), "49");
    EXPECT_EQ(ReadBytes(folder.path() / "list2"), "47");
    EXPECT_TRUE(Temporaries(folder.path()).empty());
}
