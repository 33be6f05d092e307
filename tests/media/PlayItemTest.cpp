/*
 * Tests BuildPlayItem, which turns a media file path into a one-line JSON item, along with the
 * picture helpers it uses for thumbnails. Each test writes files into a ScratchFolder and calls
 * the builder with MakeMediaTypeMap's extension table, plus an IdleThread when MP3 tags should be
 * read. It then parses the item and checks its keys, name, extension, size, length text and
 * thumbnail. Pictures are checked at two levels: CheckPicture reads the kind and declared size
 * from the header bytes, and MakePngThumbnail decodes the picture and scales it to fit 130 by 130.
 * Costly inputs and blocking pipes run in a child process with an address-space limit.
 */
#include "HostileMedia.h"
#include "Id3Builder.h"
#include "MediaFixtures.h"

#include "media/PlayItem.h"
#include "media/Thumbnail.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "tests/support/BoundedChild.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

// Test paths are UTF-8, but the builder and thumbnail calls take wide strings.
std::wstring W(const std::string& text) { return Utf8ToString(text); }

// A thread object that is never started, so Run returning 0 is never reached in these tests.
// Passing its address to BuildPlayItem is what lets MP3 tags be read: the cases below that pass
// nullptr get no length or thumbnail from the tag.
class IdleThread : public Thread {
public:
    IdleThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

// Builds an ID3v2.3 APIC frame: a text encoding byte, MIME type "image/png" and its terminator,
// the picture type, the description "cover" and its terminator, then the raw picture bytes.
Bytes ApicFrame(const Bytes& picture)
{
    return Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("cover"), {0}, picture}));
}

TEST(MediaTypeMapTest, HoldsTheSixExtensions)
{
    // Only these lowercase keys exist, so the lookup below is case-sensitive.
    const MediaTypeMap expected{{L"avi", L"video"}, {L"mp3", L"audio"}, {L"mp4", L"video"},
                                {L"mpeg", L"video"}, {L"mpg", L"video"}, {L"wav", L"audio"}};
    EXPECT_EQ(MakeMediaTypeMap(), expected);
}

TEST(BuildPlayItemTest, ExtensionLookupIsExact)
{
    ScratchFolder folder;
    const MediaTypeMap types = MakeMediaTypeMap();
    // A result of -1 means the extension was refused. "Clip.MP4" and "Song.Mp3" fail on case,
    // "movie.mp4.part" looks up "part", and "archive.mp" looks up "mp".
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"Clip.MP4", -1}, {"Song.Mp3", -1}, {"noextension", -1}, {"movie.mp4.part", -1},
        {"archive.mp", -1}, {"sound.wav", 0}, {"clip.mpeg", 0},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(c.name);
        WriteBytes(path, {1, 2, 3});
        // The sentinel shows that a refused path leaves the output string as it was.
        std::wstring item = L"untouched";
        EXPECT_EQ(BuildPlayItem(W(path), types, nullptr, item), c.result) << c.name;
        if (c.result == -1) {
            EXPECT_EQ(item, L"untouched") << c.name;
        }
    }
    // A path without any "." is looked up whole.
    const std::string plain = folder.File("plain");
    ASSERT_EQ(plain.find('.'), std::string::npos);
    WriteBytes(plain, {0});
    // The only key in this map is the whole path, because the whole path is what the builder looks
    // up when the path has no dot.
    MediaTypeMap odd;
    odd[W(plain)] = L"audio";
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(plain), odd, nullptr, item), 0);
    EXPECT_EQ(ParseItem(item)["extension"].asString(), plain);
}

TEST(BuildPlayItemTest, WavItemHasExactlyItsSevenKeysInByteOrder)
{
    ScratchFolder folder;
    // The folder name holds a dot, and the file name holds non-ASCII letters and quotes. This
    // checks that the extension is taken from the file name and that JSON escaping keeps the name
    // intact.
    std::filesystem::create_directory(folder.File("a.b"));
    const std::string path = folder.File("a.b/Grüße \"live\".wav");
    WriteBytes(path, std::vector<unsigned char>(12345, 7));
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), nullptr, item), 0);

    bool compact = false;
    // The keys come out sorted by byte order. WAV files have no thumbnail keys, so there are
    // exactly seven.
    const std::vector<std::string> keys = KeysInTextOrder(item, compact);
    EXPECT_TRUE(compact) << StringToUtf8(item);
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}));

    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["file"].asString(), path);
    EXPECT_EQ(root["type"].asString(), "audio");
    EXPECT_EQ(root["extension"].asString(), "wav");
    EXPECT_EQ(root["name"].asString(), "Grüße \"live\"");
    // No duration is read for WAV, so length is present but empty.
    EXPECT_EQ(root["length"].asString(), "");
    ASSERT_TRUE(root["size"].isNumeric());
    EXPECT_EQ(root["size"].asInt64(), 12345);
    ASSERT_TRUE(root["created"].isString());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const long long created = std::stoll(root["created"].asString());
    // Birth time where the file system has it, else the change time: both
    // lie within moments of the write above.
    EXPECT_LE(std::llabs(created - static_cast<long long>(st.st_ctime)), 5);
    // The text reaches the page as UTF-8, not as \u escapes.
    EXPECT_NE(StringToUtf8(item).find("Grüße"), std::string::npos);
}

TEST(BuildPlayItemTest, MissingFileStillGivesAnItemOfSizeZero)
{
    ScratchFolder folder;
    std::wstring item;
    // A path that does not exist is still accepted. Size falls back to 0, created to "0", and name
    // is still taken from the path.
    ASSERT_EQ(BuildPlayItem(W(folder.File("gone.wav")), MakeMediaTypeMap(), nullptr, item), 0);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["size"].asInt64(), 0);
    EXPECT_EQ(root["created"].asString(), "0");
    EXPECT_EQ(root["name"].asString(), "gone");
}

TEST(BuildPlayItemTest, NameIgnoresDotsInFoldersAndAfterBlanks)
{
    ScratchFolder folder;
    // Each odd extension that the cases produce is mapped, so that every case is accepted and its
    // name can be checked.
    const MediaTypeMap types{{L"wav", L"audio"}, {L"b/song", L"audio"}, {L"0 live", L"audio"}};
    // "a.b/song": the last dot is in the folder, so the extension is "b/song" and the name is the
    // bare file name. "track.2.0 live": the text after the last dot holds a blank, so the name
    // keeps the whole file name. ".wav": the name before the dot is empty.
    struct Case {
        std::string relative;
        std::string name;
        std::string extension;
    } cases[] = {
        {"a.b/song", "song", "b/song"},
        {"x/track.2.0 live", "track.2.0 live", "0 live"},
        {"x/.wav", "", "wav"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(c.relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteBytes(path, {1});
        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), types, nullptr, item), 0) << c.relative;
        const Json::Value root = ParseItem(item);
        EXPECT_EQ(root["name"].asString(), c.name) << c.relative;
        EXPECT_EQ(root["extension"].asString(), c.extension) << c.relative;
    }
}

TEST(BuildPlayItemTest, Mp3ItemTakesLengthAndCoverFromItsTags)
{
    ScratchFolder folder;
    const std::string path = folder.File("a.b/song.mp3");
    std::filesystem::create_directory(folder.File("a.b"));
    // 300 x 200 gives a Base64 run far longer than 76 characters.
    const Bytes cover = PngBytes(300, 200);
    // TLEN holds milliseconds: 252000 ms is 252 s, which is 4 min 12 s and gives "4m 12s".
    WriteBytes(path, Concat({Id3v2Tag(3, false, Concat({ApicFrame(cover), Frame(3, false, "TLEN", Latin1Text("252000"))})),
                             FrameHeader(0xFB, 0x90), Bytes(2000, 0)}));
    IdleThread thread;
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), &thread, item), 0);

    bool compact = false;
    // A decoded cover adds thumbnail, thumbnailHeight and thumbnailWidth. These sort between size
    // and type.
    EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "thumbnail",
                                                                        "thumbnailHeight", "thumbnailWidth", "type"}));
    EXPECT_TRUE(compact);
    const std::string text = StringToUtf8(item);
    // Neither an escaped nor a raw CR LF may appear, so the Base64 text must not be broken into
    // lines.
    EXPECT_EQ(text.find("\\r\\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["extension"].asString(), "mp3");
    EXPECT_EQ(root["name"].asString(), "song");
    EXPECT_EQ(root["type"].asString(), "audio");
    EXPECT_EQ(root["length"].asString(), "4m 12s");
    // The cover is 300 by 200, so the wide side becomes 130 and the height is 130 × 200 / 300 =
    // 86.67. That is truncated to 86.
    EXPECT_EQ(root["thumbnailWidth"].asUInt(), 130u);
    EXPECT_EQ(root["thumbnailHeight"].asUInt(), 86u);
    const std::string url = root["thumbnail"].asString();
    EXPECT_GT(url.size(), 200u);
    // Past its first 22 characters, the data URL may hold only Base64 alphabet and padding.
    EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 22), std::string::npos);
    int width = 0, height = 0;
    ASSERT_TRUE(DecodePngDataUrl(url, width, height));
    EXPECT_EQ(width, 130);
    EXPECT_EQ(height, 86);
    // The cover is written to the tmp folder to be decoded, and it must be gone afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << "the picture's temporary file is deleted";
}

TEST(BuildPlayItemTest, Mp3RoadsWithoutThumbnail)
{
    ScratchFolder folder;
    // 65000 ms is 65 s, which gives "1m 5s" wherever the tag is read.
    const Bytes tlen = Frame(3, false, "TLEN", Latin1Text("65000"));
    // Each case yields the seven keys with no thumbnail. With no tag or no thread, length is
    // empty. When the picture is not a usable image, TLEN is still read. A version 4 tag with a
    // valid PNG still gets no thumbnail, only its length.
    struct Case {
        const char* what;
        Bytes bytes;
        bool withThread;
        std::string length;
    } cases[] = {
        {"no tag at all", Concat({FrameHeader(0xFB, 0x90), Bytes(4000, 0)}), true, ""},
        {"no thread", Id3v2Tag(3, false, tlen), false, ""},
        {"picture that is no image", Id3v2Tag(3, false, Concat({ApicFrame(ToBytes("not an image")), tlen})), true, "1m 5s"},
        {"empty picture", Id3v2Tag(3, false, Concat({Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("open")})), tlen})), true,
         "1m 5s"},
        {"2.4 picture", Id3v2Tag(4, false, Concat({Frame(4, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3, 0}, PngBytes(20, 20)})), tlen})),
         true, "1m 5s"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File("track.mp3");
        WriteBytes(path, c.bytes);
        IdleThread thread;
        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), c.withThread ? &thread : nullptr, item), 0) << c.what;
        bool compact = false;
        EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}))
            << c.what;
        EXPECT_EQ(ParseItem(item)["length"].asString(), c.length) << c.what;
        // Even when decoding fails, no temporary picture file may be left behind.
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << c.what;
    }
}

TEST(BuildPlayItemTest, Mp3MadeByFfmpegWithCoverArt)
{
    ScratchFolder folder;
    // The 100 by 250 cover has height as its long side: 130 × 100 / 250 = 52 wide, 130 high.
    WritePngImage(folder.File("cover.png"), 100, 250);
    const std::string path = folder.File("tone.mp3");
    // FFmpeg writes a 3 s sine tone as MP3 and attaches the PNG as an ID3v2.3 attached picture,
    // with no TLEN frame.
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=frequency=440:duration=3 -i '" + folder.File("cover.png") +
                          "' -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v png -id3v2_version 3 -disposition:v attached_pic '" + path + "'"));
    IdleThread thread;
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), &thread, item), 0);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["thumbnailWidth"].asUInt(), 52u);
    EXPECT_EQ(root["thumbnailHeight"].asUInt(), 130u);
    // No TLEN: the encoder's frame count in its first frame gives the 3 s,
    // whatever the size of the cover in the tag.
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_EQ(root["size"].asUInt64(), size);
    EXPECT_EQ(root["length"].asString(), "3s");
}

// Each costly file, and ordinary ones beside them, through the real builder
// in a child process under an address-space limit: a regression fails there
// instead of making the machine swap. The benchmark's goal is 200 MB; the
// child starts as a copy of the test process, so it is given a little more.
TEST(BuildPlayItemTest, CostlyFilesGiveTheirItemsInBoundedMemory)
{
    ScratchFolder folder;
    const std::vector<MediaInput> inputs = MakeMediaInputs(folder.Path());
    // The child ORs these bit flags into its exit status so that one run can report several
    // faults. NoItem is returned alone because nothing else can be checked without an item.
    enum Fault { ThumbnailWrong = 1, LengthWrong = 2, Negative = 4, NoItem = 8 };
    for (const MediaInput& input : inputs) {
        // The limit is 1 << 30 bytes, which is 1 GiB of address space for the child.
        const ChildOutcome outcome = RunInBoundedChild(uint64_t{1} << 30, [&] {
            IdleThread thread;
            std::wstring item;
            if (BuildPlayItem(W(input.path), MakeMediaTypeMap(), &thread, item) != 0) return int{NoItem};
            Json::Value root;
            if (!ParseJsonText(StringToUtf8(item), root)) return int{NoItem};
            int faults = 0;
            if (root.isMember("thumbnail") != input.thumbnail) faults |= ThumbnailWrong;
            const std::string length = root["length"].asString();
            // Inputs flagged anyLength may give any length text. Even so, the Negative check still
            // applies to them.
            if (!input.anyLength && length != input.length) faults |= LengthWrong;
            if (length.find('-') != std::string::npos) faults |= Negative;
            return faults;
        });
        // If exited is false, the child was killed, for example by running out of its address
        // space, rather than returning its fault bits.
        ASSERT_TRUE(outcome.exited) << input.name << ": the child died, peak " << outcome.peakKb << " kB";
        EXPECT_EQ(outcome.status & NoItem, 0) << input.name;
        EXPECT_EQ(outcome.status & ThumbnailWrong, 0) << input.name << (input.thumbnail ? ": no thumbnail" : ": a thumbnail");
        EXPECT_EQ(outcome.status & LengthWrong, 0) << input.name << ": length is not \"" << input.length << "\"";
        EXPECT_EQ(outcome.status & Negative, 0) << input.name << ": a negative length";
        if (kPeakMemoryIsMeaningful) {
            // 256 × 1024 kB is 256 MB of peak resident memory. This is only checked where the
            // platform reports a meaningful peak.
            EXPECT_LT(outcome.peakKb, 256 * 1024) << input.name;
        }
    }
}

// A pipe has no end for a reader to wait for: its item comes at once,
// without details, and the reader never opens it.
TEST(BuildPlayItemTest, APipeNamedLikeMediaIsNeverOpened)
{
    ScratchFolder folder;
    for (const char* name : {"/song.mp3", "/film.mp4"}) {
        const std::string path = folder.Path() + name;
        // mkfifo creates a named pipe with a media extension. Opening it for reading would block
        // until a writer appears.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        // Inside the child, alarm(10) kills the process if the builder blocks, so a hang shows up
        // as exited being false rather than stalling the suite.
        const ChildOutcome outcome = RunInBoundedChild(uint64_t{1} << 30, [&] {
            ::alarm(10);
            IdleThread thread;
            std::wstring item;
            if (BuildPlayItem(W(path), MakeMediaTypeMap(), &thread, item) != 0) return 1;
            Json::Value root;
            return ParseJsonText(StringToUtf8(item), root) && !root.isMember("thumbnail") &&
                           root["length"].asString().empty()
                       ? 0
                       : 2;
        });
        EXPECT_TRUE(outcome.exited) << path << ": held by the pipe";
        EXPECT_EQ(outcome.status, 0) << path;
    }
}

TEST(ThumbnailTest, FitsInto130By130)
{
    ScratchFolder folder;
    struct Case {
        int width, height;
        uint32_t fittedWidth, fittedHeight;
    } cases[] = {
        {300, 200, 130, 86}, {100, 250, 52, 130}, {64, 64, 130, 130}, {1920, 1080, 130, 73}, {480, 640, 97, 130},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File("image.png");
        WritePngImage(path, c.width, c.height);
        uint32_t width = 0, height = 0;
        std::vector<unsigned char> png;
        MakePngThumbnail(W(path), width, height, png);
        EXPECT_EQ(width, c.fittedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(height, c.fittedHeight) << c.width << "x" << c.height;
        int decodedWidth = 0, decodedHeight = 0;
        ASSERT_TRUE(DecodePngDataUrl(MakePngDataUrl(png), decodedWidth, decodedHeight));
        EXPECT_EQ(decodedWidth, static_cast<int>(c.fittedWidth));
        EXPECT_EQ(decodedHeight, static_cast<int>(c.fittedHeight));
    }
}

TEST(ThumbnailTest, UnreadableImageGivesNothing)
{
    ScratchFolder folder;
    // Only the first few signature bytes are written, so decoding fails. Width, height and the PNG
    // bytes all stay empty.
    WriteBytes(folder.File("broken.png"), {0x89, 'P', 'N', 'G', 0, 0, 0});
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> png;
    MakePngThumbnail(W(folder.File("broken.png")), width, height, png);
    EXPECT_TRUE(png.empty());
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    // So thin that the fitted height truncates to 0: the size is reported,
    // but no image comes out.
    WritePngImage(folder.File("thin.png"), 400, 1);
    // 130 × 1 / 400 = 0.325, which truncates to 0.
    MakePngThumbnail(W(folder.File("thin.png")), width, height, png);
    EXPECT_EQ(width, 130u);
    EXPECT_EQ(height, 0u);
    EXPECT_TRUE(png.empty());
}

// Builds a PNG signature and an IHDR chunk with the given big-endian size and no image data.
// CheckPicture can read the declared size, but the file cannot be decoded.
Bytes PngHeader(uint32_t width, uint32_t height)
{
    auto be = [](uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; };
    return Concat({{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, be(13), ToBytes("IHDR"), be(width), be(height), {8, 2, 0, 0, 0}, be(0)});
}

// Builds only a BMP file header and a 40-byte info header with little-endian width and height,
// with no pixels. A negative height marks rows stored top first.
Bytes BmpHeader(int32_t width, int32_t height)
{
    auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    return Concat({ToBytes("BM"), le(0), le(0), le(54), le(40), le(uint32_t(width)), le(uint32_t(height)), {1, 0, 24, 0}, Bytes(24, 0)});
}

TEST(ThumbnailTest, OnlyCoverKindsWithinThePixelCapAreDecoded)
{
    ScratchFolder folder;
    // A 1 x 1 GIF.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x2C, 0, 0, 0, 0,
                       1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    // SVG is text with a declared size, yet it is not among the accepted kinds.
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200"/>)";
    // The pixel cap is 4096 × 4096 = 16,777,216 pixels: exactly the cap passes, and one more row
    // does not. BMP width -65536 with height 65536 is 2^32 pixels, well past the cap. A side of 0,
    // unknown kinds, and JPEG streams with no usable frame header are refused. Refused cases give
    // a null kind and size 0 by 0.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* kind;  // null: refused before decoding
        uint32_t declaredWidth, declaredHeight;
        bool decode;  // also made into a thumbnail of the fitted size
    } cases[] = {
        {"PNG", PngBytes(300, 200), "png", 300, 200, true},
        {"JPEG", ImageBytes(300, 200, "jpeg"), "jpeg", 300, 200, true},
        {"BMP", ImageBytes(100, 250, "bmp"), "bmp", 100, 250, true},
        {"GIF", gif, "gif", 1, 1, true},
        {"BMP stored top row first", BmpHeader(640, -480), "bmp", 640, 480, false},
        {"PNG of exactly the pixel cap", PngHeader(4096, 4096), "png", 4096, 4096, false},
        {"PNG one row past the cap", PngHeader(4096, 4097), nullptr, 0, 0, true},
        {"PNG 20000 x 20000", PngHeader(20000, 20000), nullptr, 0, 0, true},
        {"BMP past the cap", BmpHeader(-65536, 65536), nullptr, 0, 0, true},
        {"PNG with a side of 0", PngHeader(0, 200), nullptr, 0, 0, true},
        {"SVG", ToBytes(svg), nullptr, 0, 0, true},
        {"TIFF", Concat({ToBytes("II*"), Bytes(60, 0)}), nullptr, 0, 0, true},
        {"JPEG with scan data before any frame header", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0, 0, 0, 0}, nullptr, 0, 0, true},
        {"JPEG cut short in its segments", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0}, nullptr, 0, 0, true},
        {"nothing", Bytes{}, nullptr, 0, 0, true},
    };
    for (const Case& c : cases) {
        // Starting at 7 shows that a refusal resets the size to 0 rather than leaving it alone.
        uint32_t width = 7, height = 7;
        const char* kind = CheckPicture(c.bytes.data(), c.bytes.size(), width, height);
        EXPECT_STREQ(kind, c.kind) << c.what;
        EXPECT_EQ(width, c.declaredWidth) << c.what;
        EXPECT_EQ(height, c.declaredHeight) << c.what;
        // Header-only inputs cannot be decoded, so for them only CheckPicture is checked.
        if (!c.decode) continue;
        const std::string path = folder.File("picture");
        WriteBytes(path, c.bytes);
        std::vector<unsigned char> png;
        width = height = 0;
        MakePngThumbnail(W(path), width, height, png);
        // A thumbnail must come out exactly for the kinds CheckPicture accepts, and for nothing it
        // refuses.
        EXPECT_EQ(png.empty(), c.kind == nullptr) << c.what;
        if (c.kind) {
            uint32_t fittedWidth = 0, fittedHeight = 0;
            // The decoded thumbnail must match the size FitThumbnailSize derives from the declared
            // size. For example, the 1 by 1 GIF fits to 130 by 130.
            FitThumbnailSize(c.declaredWidth, c.declaredHeight, fittedWidth, fittedHeight);
            int decodedWidth = 0, decodedHeight = 0;
            ASSERT_TRUE(DecodePngDataUrl(MakePngDataUrl(png), decodedWidth, decodedHeight)) << c.what;
            EXPECT_EQ(decodedWidth, static_cast<int>(fittedWidth)) << c.what;
            EXPECT_EQ(decodedHeight, static_cast<int>(fittedHeight)) << c.what;
        }
    }
}

}  // namespace
