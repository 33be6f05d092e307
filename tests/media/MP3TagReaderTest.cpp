/*
 * Tests the ID3 tag reader and its helpers: TagInfo's duration text and four picture slots, the
 * syncsafe, frame-ID and bitrate lookups, UTF-16 and Latin-1 text decoding, and
 * CAudioMP3InfoTagReader on files built byte by byte or encoded with ffmpeg. Every file case goes
 * through WriteMp3, which can pad the file with a hole and put an ID3v1 tag at its end, and then
 * ReadTags, which opens the reader, gives it an IdleThread as owner and gathers what Read and
 * Bitrate report into an Outcome. The owner's stop flag, raised with RequestStop, is how the last
 * reader tests cut a read short.
 */
#include "Id3Builder.h"
#include "MediaFixtures.h"

#include "media/MP3TagReader.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// No test starts it; it serves only as the reader's owner, whose stop flag the tests raise with
// RequestStop.
class IdleThread : public Thread {
public:
    IdleThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

// What one read produced: pictures counts every filled slot, picture copies slot 0 only, and
// bitrate is what Bitrate returned, which the cases expect as -1 for a bad header field and 0 for
// a free-format header or none found.
struct Outcome {
    bool found = false;
    std::string length;
    std::optional<Bytes> picture;  // slot 0
    int pictures = 0;
    int32_t bitrate = 0;
};

// Writes `bytes`, grows the file with a hole up to `totalSize` (when larger)
// and, when `tail` is given, puts it at the very end.
void WriteMp3(const std::string& path, const Bytes& bytes, uint64_t totalSize = 0, const Bytes& tail = {})
{
    WriteBytes(path, bytes);
    // truncate grows the file with a hole that reads back as zeros, so multi-GiB sizes need no
    // written data; a size not above the written bytes leaves the file as written.
    if (totalSize > bytes.size()) {
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(totalSize)), 0);
    }
    if (!tail.empty()) {
        // The tail goes over the last tail.size() bytes, so without growth it overwrites the end
        // of `bytes` itself; a failed ASSERT returns from this void helper early.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), end - static_cast<off_t>(tail.size())), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
}

// Open, then the owner, then Read: with a null owner the reader checks no stop flag, as
// RaisedStopFlagEndsTheFrameWalk shows.
Outcome ReadTags(const std::string& path, Thread* owner)
{
    Outcome outcome;
    TagInfo info;
    CAudioMP3InfoTagReader reader;
    EXPECT_TRUE(reader.Open(Utf8ToString(path)));
    reader.SetOwner(owner);
    outcome.found = reader.Read(info);
    outcome.length = StringToUtf8(info.GetLengthText());
    // Counts every slot instead of stopping at the first empty one, so a gap between filled slots
    // would still be seen.
    for (int slot = 0; slot < TagInfo::kPictureSlots; ++slot) {
        if (info.Picture(slot)) ++outcome.pictures;
    }
    // The bytes are copied out because info, which holds the picture, is local to this function.
    if (const TagPicture* first = info.Picture(0)) outcome.picture = first->bytes;
    outcome.bitrate = reader.Bitrate();
    return outcome;
}

TEST(TagInfoTest, FormatDuration)
{
    // Units run from the largest nonzero one down: 3725 s is 1 h, 2 min, 5 s; under 60 s only
    // seconds appear, and once hours show, zero minutes and seconds still do.
    const std::pair<int32_t, const char*> cases[] = {
        {3725, "1h 2m 5s"}, {3600, "1h 0m 0s"}, {65, "1m 5s"}, {0, "0s"}, {252, "4m 12s"}, {59, "59s"}, {86399, "23h 59m 59s"},
    };
    for (const auto& [seconds, text] : cases) {
        TagInfo info;
        info.FormatDuration(seconds);
        EXPECT_EQ(StringToUtf8(info.GetLengthText()), text) << seconds;
    }
    // A negative count is no duration: an earlier one stays, none stays none.
    TagInfo info;
    // On a fresh TagInfo a negative count leaves the text empty; after 65, INT32_MIN leaves "1m
    // 5s".
    info.FormatDuration(-3725);
    EXPECT_EQ(info.GetLengthText(), L"");
    info.FormatDuration(65);
    info.FormatDuration(INT32_MIN);
    EXPECT_EQ(info.GetLengthText(), L"1m 5s");
}

TEST(TagInfoTest, AddPictureFillsFourSlotsThenRefuses)
{
    TagInfo info;
    const unsigned char bytes[] = {1, 2, 3};
    // A null pointer is refused with -2 even with a nonzero size, and still -2 once the slots are
    // full, so the null check comes first.
    EXPECT_EQ(info.AddPicture(nullptr, 3), -2);
    EXPECT_EQ(info.Picture(0), nullptr);
    for (int slot = 0; slot < 4; ++slot) {
        const unsigned char own[] = {static_cast<unsigned char>(slot)};
        // Success returns the slot index, filled in order from 0 to 3.
        EXPECT_EQ(info.AddPicture(own, 1), slot);
    }
    // -1 once all four slots are taken.
    EXPECT_EQ(info.AddPicture(bytes, 3), -1);
    EXPECT_EQ(info.AddPicture(nullptr, 0), -2);
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_NE(info.Picture(slot), nullptr);
        EXPECT_EQ(info.Picture(slot)->bytes, Bytes{static_cast<unsigned char>(slot)});
    }
    info.FormatDuration(5);
    // Clear empties the pictures and the length text alike.
    info.Clear();
    EXPECT_EQ(info.Picture(0), nullptr);
    EXPECT_TRUE(info.GetLengthText().empty());
    // Only a null pointer is refused, not a zero size.
    EXPECT_EQ(info.AddPicture(bytes, 0), 0) << "an empty picture still takes a slot";
}

TEST(Id3FieldsTest, SyncsafeFrameIdsAndBitrates)
{
    const unsigned char a[] = {0x00, 0x00, 0x02, 0x01};
    const unsigned char b[] = {0x7F, 0x7F, 0x7F, 0x7F};
    const unsigned char c[] = {0xFF, 0x80, 0x80, 0x81};
    // Each byte adds its low 7 bits and its high bit is dropped: 00 00 02 01 gives 2 << 7 | 1 =
    // 257, and FF 80 80 81 keeps 0x7F from the first byte and 1 from the last.
    EXPECT_EQ(DecodeSyncsafe(a), 257u);
    EXPECT_EQ(DecodeSyncsafe(b), 0x0FFFFFFFu);
    EXPECT_EQ(DecodeSyncsafe(c), (0x7Fu << 21) | 1u);

    EXPECT_STREQ(ID3_FRAME_IDS[0], "APIC PIC");
    EXPECT_STREQ(ID3_FRAME_IDS[2], "EQUA");
    EXPECT_STREQ(ID3_FRAME_IDS[35], "TLEN TLE");
    EXPECT_STREQ(ID3_FRAME_IDS[57], "TXXX TXX");
    EXPECT_STREQ(ID3_FRAME_IDS[70], "AENC");
    // Every entry is either a 4-character ID or a 4-character ID, a blank and a 3-character one.
    for (const char* id : ID3_FRAME_IDS) {
        const size_t length = std::strlen(id);
        EXPECT_TRUE(length == 4 || (length == 8 && id[4] == ' ')) << id;
    }

    // Index 0 yields 0, while index 15, version 1 or layer 0 yield -1, so a free-format header can
    // be told from an invalid one.
    struct Case {
        int version, layer, index;
        int32_t bitrate;
    } cases[] = {
        {3, 1, 9, 128000}, {3, 3, 1, 32000}, {3, 2, 1, 32000}, {2, 3, 1, 32000}, {2, 1, 1, 8000}, {0, 2, 1, 8000},
        {3, 3, 14, 448000}, {3, 2, 14, 384000}, {3, 1, 14, 320000}, {2, 3, 14, 256000}, {0, 1, 14, 160000},
        {3, 1, 0, 0}, {3, 1, 15, -1}, {1, 1, 9, -1}, {3, 0, 9, -1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(LookUpBitrate(k.version, k.layer, k.index), k.bitrate) << k.version << " " << k.layer << " " << k.index;
    }
}

TEST(DecodeTextTest, ByteOrdersMarksAndOddLengths)
{
    const Bytes le = Utf16Le(u"252000");
    // The count is in 16-bit units with the mark included: 7 units here.
    EXPECT_EQ(DecodeText(le.data(), le.size() / 2), "252000");
    const Bytes be = {0xFE, 0xFF, 0x00, '4', 0x00, '2', 0x00, 0x00, 0x00, '9'};
    // FE FF switches to big-endian, and the zero unit ends the text though '9' follows.
    EXPECT_EQ(DecodeText(be.data(), be.size() / 2), "42") << "ends at the zero unit";
    const Bytes noMark = {'7', 0, '1', 0};
    // With no mark the units are read as little-endian.
    EXPECT_EQ(DecodeText(noMark.data(), 2), "71");
    // An odd byte count: the last byte is no unit.
    const Bytes frame = Concat({{1}, Utf16Le(u"9000"), {'7'}});
    // After the encoding byte come 10 bytes of UTF-16 and one stray byte: 11 bytes give 5 whole
    // units, and the stray byte is dropped.
    EXPECT_EQ(ReadFrameText(frame.data(), frame.size()), "9000");
    // Encoding 2 is big-endian without a mark.
    const Bytes frameBe = {2, 0x00, '1', 0x00, '2'};
    EXPECT_EQ(ReadFrameText(frameBe.data(), frameBe.size()), "12");
    // Encodings 0 and 3 are taken as they stand, up to the first zero.
    const Bytes frameLatin = {3, '6', '5', 0, '9'};
    EXPECT_EQ(ReadFrameText(frameLatin.data(), frameLatin.size()), "65");
    // A frame of only its encoding byte yields an empty text.
    EXPECT_EQ(ReadFrameText(frameLatin.data(), 1), "");
    // A text longer than the unit count allows in bytes is cut between
    // whole characters, never inside one.
    const std::string oldLocale = std::setlocale(LC_CTYPE, nullptr);
    // Cutting only between whole multibyte characters needs a UTF-8 LC_CTYPE; the old locale is
    // put back at the end.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The mark counts as a unit: 4 units hold two 2-byte characters.
    const Bytes wide = Utf16Le(u"\u00e9\u00e9\u00e9");
    // 4 units allow 4 output bytes: two é take 2 bytes each, and a third would need 6.
    EXPECT_EQ(DecodeText(wide.data(), wide.size() / 2), "\u00e9\u00e9");
    const Bytes wider = Utf16Le(u"a\u00e9\u00e9\u00e9x");  // 6 units
    // 1 + 2 + 2 = 5 bytes fit in 6; the next é would make 7, so it and the x are left out.
    EXPECT_EQ(DecodeText(wider.data(), wider.size() / 2), "a\u00e9\u00e9");
    std::setlocale(LC_CTYPE, oldLocale.c_str());
}

TEST(MP3TagReaderTest, TagsDurationsAndPictures)
{
    ScratchFolder folder;
    const Bytes png = {0x89, 'P', 'N', 'G', 1, 2, 3, 4};
    const Bytes mpeg = FrameHeader(0xFB, 0x90);  // MPEG-1 Layer III, 128000 bits/s
    // APIC data: encoding 0, the MIME type and its zero, picture type byte 3, the description
    // "front" and its zero, then the picture bytes.
    const Bytes apic = Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("front"), {0}, png});
    const Bytes tlen = Frame(3, false, "TLEN", Latin1Text("252000"));
    const Bytes txxx = Frame(3, false, "TXXX", Concat({Latin1Text("totalduration"), {0}, ToBytes("252")}));
    // 200 is above 127, so the frame's size bytes differ between a plain and a syncsafe reading,
    // which the unsynchronised case depends on.
    const Bytes big(200, 0xAB);

    // TLEN holds milliseconds (252000 → 252 s → "4m 12s"), TXXX "totalduration" holds seconds, and
    // when both appear the later frame sets the length. A picture whose description lacks its
    // terminator or zero unit still takes a slot with empty bytes, while a MIME type with no end,
    // or no room for the picture type, takes none. found is false only for the empty tag body.
    struct Case {
        const char* what;
        Bytes bytes;
        bool found;
        std::string length;
        std::optional<Bytes> picture;
        int pictures;
    } cases[] = {
        {"TLEN", Id3v2Tag(3, false, tlen), true, "4m 12s", std::nullopt, 0},
        {"TXXX totalduration", Id3v2Tag(3, false, txxx), true, "4m 12s", std::nullopt, 0},
        {"TXXX other description", Id3v2Tag(3, false, Frame(3, false, "TXXX", Concat({Latin1Text("replaygain"), {0}, ToBytes("252")}))), true, "", std::nullopt, 0},
        {"TXXX UTF-16 description",
         Id3v2Tag(3, false, Frame(3, false, "TXXX", Concat({{1}, Utf16Le(u"totalduration"), {0, 0}, Utf16Le(u"252")}))), true, "4m 12s", std::nullopt, 0},
        {"TXXX without terminator", Id3v2Tag(3, false, Frame(3, false, "TXXX", Latin1Text("totalduration"))), true, "", std::nullopt, 0},
        {"the last duration wins",
         Id3v2Tag(3, false, Concat({tlen, Frame(3, false, "TXXX", Concat({Latin1Text("totalduration"), {0}, ToBytes("100")}))})), true, "1m 40s",
         std::nullopt, 0},
        {"2.3 APIC", Id3v2Tag(3, false, Frame(3, false, "APIC", apic)), true, "", png, 1},
        {"2.4 APIC gives no picture", Id3v2Tag(4, false, Concat({Frame(4, false, "APIC", apic), tlen})), true, "4m 12s", std::nullopt, 0},
        {"2.2 PIC", Id3v2Tag(2, false, Frame(2, false, "PIC", Concat({{0}, ToBytes("PNG"), {3}, ToBytes("d"), {0}, png}))), true, "", png, 1},
        {"2.2 TLE", Id3v2Tag(2, false, Frame(2, false, "TLE", Latin1Text("65000"))), true, "1m 5s", std::nullopt, 0},
        {"APIC encoding 1: mark, one character, zero unit",
         Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{1}, ToBytes("image/png"), {0, 3}, {0xFF, 0xFE, 'A', 0, 0, 0}, png}))), true, "", png, 1},
        {"APIC encoding 1 without its zero unit",
         Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{1}, ToBytes("image/png"), {0, 3}, {0xFF, 0xFE, 'A', 0, 'B'}}))), true, "", Bytes{}, 1},
        {"APIC description without terminator", Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("desc")}))),
         true, "", Bytes{}, 1},
        {"APIC other encoding: no description", Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{7}, ToBytes("m"), {0, 3}, png}))), true, "", png, 1},
        {"APIC MIME type never ends", Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png-and-so-on")}))), true, "", std::nullopt, 0},
        {"APIC no room for picture type", Id3v2Tag(3, false, Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0}}))), true, "", std::nullopt, 0},
        {"five pictures keep four", Id3v2Tag(3, false, Concat({Frame(3, false, "APIC", apic), Frame(3, false, "APIC", apic), Frame(3, false, "APIC", apic),
                                                               Frame(3, false, "APIC", apic), Frame(3, false, "APIC", apic)})),
         true, "", png, 4},
        {"unsynchronised 2.3 tag reads syncsafe frame sizes",
         Id3v2Tag(3, true, Concat({Frame(3, true, "APIC", Concat({{0}, ToBytes("x"), {0, 3, 0}, big})), tlen})), true, "4m 12s", big, 1},
        {"frame past the end stops the walk, earlier frames stay",
         Id3v2Tag(3, false, Concat({tlen, Bytes{'A', 'P', 'I', 'C', 0x7F, 0xFF, 0xFF, 0xF0, 0, 0, 0, 'x', 0, 3, 0, 1, 2}})), true, "4m 12s", std::nullopt, 0},
        {"tag size past the end of the file", Id3v2Tag(3, false, tlen, 0x0FFFFFFF), true, "4m 12s", std::nullopt, 0},
        {"TLEN in odd-length UTF-16", Id3v2Tag(3, false, Frame(3, false, "TLEN", Concat({{1}, Utf16Le(u"252000"), {'9'}}))), true, "4m 12s", std::nullopt, 0},
        {"empty tag body", Id3v2Tag(3, false, {}), false, "", std::nullopt, 0},
        {"zero padding after frames", Id3v2Tag(3, false, Concat({tlen, Bytes(64, 0)})), true, "4m 12s", std::nullopt, 0},
        {"truncated frame header", Concat({Id3v2Tag(3, false, {}, 100), ToBytes("TLE")}), true, "", std::nullopt, 0},
    };
    // Each case rewrites the same file, which WriteBytes truncates first, and gets a fresh owner
    // whose stop flag is down.
    for (const Case& c : cases) {
        const std::string path = folder.File("case.mp3");
        WriteMp3(path, c.bytes);
        IdleThread owner;
        const Outcome outcome = ReadTags(path, &owner);
        EXPECT_EQ(outcome.found, c.found) << c.what;
        EXPECT_EQ(outcome.length, c.length) << c.what;
        EXPECT_EQ(outcome.picture, c.picture) << c.what;
        EXPECT_EQ(outcome.pictures, c.pictures) << c.what;
    }
}

TEST(MP3TagReaderTest, EstimatesFromTheFirstFrameHeader)
{
    ScratchFolder folder;
    const std::string path = folder.File("estimate.mp3");
    // A tag with no length frame, so any duration has to come from the audio.
    const Bytes tag = Id3v2Tag(3, false, Frame(3, false, "TIT2", Latin1Text("title")));
    // A tag of over a MiB: counting its bytes as audio would turn the expected 250 s into about
    // 315 s.
    const Bytes bigTag = Id3v2Tag(3, false, Frame(3, false, "PRIV", Bytes(1 << 20, 'p')));
    struct Case {
        const char* what;
        Bytes head;
        // size is the whole file; the header's bitrate turns the audio bytes into seconds, e.g.
        // 4000000 × 8 / 64000 = 500 s, "8m 20s", for the MPEG-2 case. 600 MiB is 629145600 bytes,
        // 5033164800 bits, more than 32 bits hold; 39321.6 s appears as 39322 s.
        uint64_t size;
        bool withId3v1;
        bool found;
        std::string length;
        // found reflects only whether an ID3 tag exists. Index 15, a reserved version or a
        // free-format header ends the scan with no length even though a good header follows. The
        // frame counts give 766 × 1152 / 44100 ≈ 20.01 s and 383 × 576 / 22050 ≈ 10.005 s, both
        // independent of the file size.
        int32_t bitrate;
    } cases[] = {
        // 4000000 bytes at 128000 bits/s: 250 seconds.
        {"ID3v1 only", FrameHeader(0xFB, 0x90), 4000000, true, true, "4m 10s", 128000},
        {"behind an ID3v2 tag", Concat({tag, FrameHeader(0xFB, 0x90)}), 4000000, false, true, "4m 10s", 128000},
        {"behind garbage", Concat({tag, ToBytes("junk\xFF\x10"), FrameHeader(0xFB, 0x90)}), 4000000, true, true, "4m 10s", 128000},
        {"MPEG-2 Layer III, index 8: 64000", Concat({tag, FrameHeader(0xF3, 0x80)}), 4000000, false, true, "8m 20s", 64000},
        {"no tag: the estimate is made but Read says false", FrameHeader(0xFB, 0x90), 4000000, false, false, "4m 10s", 128000},
        {"bitrate index 15 ends the scan", Concat({tag, FrameHeader(0xFB, 0xF0), FrameHeader(0xFB, 0x90)}), 4000000, false, true, "", -1},
        {"free format", Concat({tag, FrameHeader(0xFB, 0x00), FrameHeader(0xFB, 0x90)}), 4000000, false, true, "", 0},
        {"reserved version", Concat({tag, FrameHeader(0xEB, 0x90), FrameHeader(0xFB, 0x90)}), 4000000, false, true, "", -1},
        {"reserved sample rate", Concat({tag, FrameHeader(0xFB, 0x9C), FrameHeader(0xFB, 0x90)}), 4000000, false, true, "", 128000},
        // 600 MiB: bits beyond 32 bits must not wrap.
        {"600 MiB", FrameHeader(0xFB, 0x90), 600ull << 20, true, true, "10h 55m 22s", 128000},
        // Only the audio counts: 4000000 bytes of it behind a tag of a MiB.
        {"CBR behind a large tag", Concat({bigTag, FrameHeader(0xFB, 0x90)}), bigTag.size() + 4000000, false, true,
         "4m 10s", 128000},
        // The first frame's frame count, whatever the size: 766 frames of
        // 1152 samples at 44100 Hz, 20 s.
        {"Xing frame count", Concat({tag, FrameHeader(0xFB, 0x90), Bytes(32, 0), ToBytes("Xing"), {0, 0, 0, 1}, {0, 0, 2, 0xFE}}),
         4000000, false, true, "20s", 128000},
        {"Info frame count", Concat({tag, FrameHeader(0xFB, 0x90), Bytes(32, 0), ToBytes("Info"), {0, 0, 0, 15}, {0, 0, 2, 0xFE}}),
         4000000, true, true, "20s", 128000},
        // Mono MPEG-1: the side information is 17 bytes.
        {"Xing of a mono frame", Concat({tag, {0xFF, 0xFB, 0x90, 0xC0}, Bytes(17, 0), ToBytes("Xing"), {0, 0, 0, 1}, {0, 0, 2, 0xFE}}),
         4000000, false, true, "20s", 128000},
        {"Xing without a frame count: the bitrate", Concat({tag, FrameHeader(0xFB, 0x90), Bytes(32, 0), ToBytes("Xing"), {0, 0, 0, 0}}),
         4000000, false, true, "4m 10s", 128000},
        // MPEG-2 Layer III at 22050 Hz: 383 frames of 576 samples, 10 s.
        {"VBRI frame count", Concat({tag, FrameHeader(0xF3, 0x80), Bytes(32, 0), ToBytes("VBRI"), Bytes(10, 0), {0, 0, 1, 0x7F}}),
         4000000, false, true, "10s", 64000},
        {"no frame header", tag, 5000, false, true, "", 0},
    };
    // Each case builds its file afresh and removes it afterwards.
    for (const Case& c : cases) {
        WriteMp3(path, c.head, c.size, c.withId3v1 ? Id3v1Tag() : Bytes{});
        IdleThread owner;
        const Outcome outcome = ReadTags(path, &owner);
        EXPECT_EQ(outcome.found, c.found) << c.what;
        EXPECT_EQ(outcome.length, c.length) << c.what;
        EXPECT_EQ(outcome.bitrate, c.bitrate) << c.what;
        EXPECT_FALSE(outcome.picture.has_value()) << c.what;
        ::unlink(path.c_str());
    }
}

TEST(MP3TagReaderTest, ScanLooksOnlyAtABoundedWindowBehindTheTag)
{
    ScratchFolder folder;
    const std::string path = folder.File("window.mp3");
    const Bytes tag = Id3v2Tag(3, false, Frame(3, false, "TIT2", Latin1Text("x")));  // 21 bytes
    // The window's size in bytes, counted from the end of the last tag: a header at tag.size() +
    // kWindow - 1 is found, one byte later it is not.
    constexpr size_t kWindow = 64 * 1024;
    Bytes chained;
    // Sixteen copies of the tag back to back; the cases expect the scan to step over that many
    // tags and no more.
    for (int i = 0; i < 16; ++i) chained = Concat({chained, tag});
    struct Case {
        const char* what;
        Bytes head;
        std::string length;
    } cases[] = {
        // What lies before the frame is no audio: 3989700 bytes, 249 s.
        {"header 300 positions past the first 10000", Concat({tag, Bytes(10300 - tag.size(), 0), FrameHeader(0xFB, 0x90)}), "4m 9s"},
        {"header at the window's last position", Concat({tag, Bytes(kWindow - 1, 0), FrameHeader(0xFB, 0x90)}), "4m 6s"},
        {"header just past the window", Concat({tag, Bytes(kWindow, 0), FrameHeader(0xFB, 0x90)}), ""},
        {"no tag, header just past the window", Concat({Bytes(kWindow, 'x'), FrameHeader(0xFB, 0x90)}), ""},
        {"sixteen tags in a row are followed", Concat({chained, FrameHeader(0xFB, 0x90)}), "4m 10s"},
        {"a seventeenth is not", Concat({chained, tag, FrameHeader(0xFB, 0x90)}), ""},
    };
    for (const Case& c : cases) {
        // Every file is 4000000 bytes; bytes before the header are not audio, so a header at 10300
        // leaves 3989700 bytes, 249.4 s, shown as 249.
        WriteMp3(path, c.head, 4000000);
        IdleThread owner;
        EXPECT_EQ(ReadTags(path, &owner).length, c.length) << c.what;
        ::unlink(path.c_str());
    }
}

TEST(MP3TagReaderTest, StopFlagEndsTheScanOfAHugeSparseFile)
{
    ScratchFolder folder;
    const std::string path = folder.File("huge.mp3");
    // 4 GiB and a little, nothing but a hole after a tag that gives no duration.
    WriteMp3(path, Id3v2Tag(3, false, Frame(3, false, "TIT2", Latin1Text("x"))), (4ull << 30) + 1000);
    // While ReadTags is scanning, a second thread raises this owner's flag after 300 ms.
    IdleThread owner;
    std::thread stopper([&owner] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        owner.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = ReadTags(path, &owner);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_TRUE(outcome.found);
    // The scan was cut before any frame header was found, so there is no length.
    EXPECT_EQ(outcome.length, "");
    // The 5-second bound is what shows the scan polls the stop flag rather than running to the end
    // of 4 GiB.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(MP3TagReaderTest, RaisedStopFlagEndsTheFrameWalk)
{
    ScratchFolder folder;
    const std::string path = folder.File("stopped.mp3");
    const Bytes apic = Concat({{0}, ToBytes("image/png"), {0, 3, 0}, {1, 2, 3}});
    WriteMp3(path, Concat({Id3v2Tag(3, false, Concat({Frame(3, false, "APIC", apic), Frame(3, false, "TLEN", Latin1Text("252000"))})), FrameHeader(0xFB, 0x90)}));
    IdleThread owner;
    // Raised before Read starts: neither the APIC nor the TLEN frame is taken and the audio
    // estimate gives no length, yet found stays true.
    owner.RequestStop();
    const Outcome stopped = ReadTags(path, &owner);
    EXPECT_TRUE(stopped.found) << "the tag still counts as found";
    EXPECT_EQ(stopped.pictures, 0);
    EXPECT_EQ(stopped.length, "");
    // Without an owner nothing is checked.
    const Outcome free = ReadTags(path, nullptr);
    EXPECT_EQ(free.pictures, 1);
    EXPECT_EQ(free.length, "4m 12s");
}

}  // namespace

namespace {

// The duration ffprobe gives the file, in seconds; negative when it gives none.
double FfprobeSeconds(const std::string& path)
{
    // csv=p=0 prints the bare number on one line; the path is wrapped in single quotes for the
    // shell.
    const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // atof gives 0 for a line that is not a number, which the caller's 19.5 check rejects along
    // with -1.
    return read ? std::atof(line) : -1;
}

}  // namespace

// Real files from an encoder, as ffprobe measures them: VBR ones (whose first
// frame's bitrate says nothing of the rest) and CBR ones behind a large tag.
TEST(MP3TagReaderTest, DurationAsFfprobeMeasuresIt)
{
    ScratchFolder folder;
    // 3 MiB of PRIV data, put in front after encoding.
    const Bytes bigTag = Id3v2Tag(3, false, Frame(3, false, "PRIV", Bytes(3 << 20, 'p')));
    struct Case {
        const char* what;
        const char* encoder;
        bool bigTag;
    } cases[] = {
        {"VBR, 44100 Hz", "-ar 44100 -c:a libmp3lame -q:a 2", false},
        {"VBR, 22050 Hz mono", "-ar 22050 -ac 1 -c:a libmp3lame -q:a 6", false},
        {"VBR behind a large tag", "-ar 44100 -c:a libmp3lame -q:a 0", true},
        {"CBR behind a large tag, no Info frame", "-ar 48000 -c:a libmp3lame -b:a 64k -write_xing 0", true},
        {"CBR with its Info frame and an ID3v1 tag", "-ar 44100 -c:a libmp3lame -b:a 320k -write_id3v1 1", true},
    };
    for (const Case& c : cases) {
        const std::string encoded = folder.File("encoded.mp3");
        // -id3v2_version 0 keeps ffmpeg from writing its own ID3v2 tag, so bigTag, when chosen, is
        // the only one; the source is a 20 s sine.
        ASSERT_TRUE(RunFfmpeg(std::string("-f lavfi -i sine=frequency=440:duration=20 -id3v2_version 0 ") + c.encoder + " '" +
                              encoded + "'"))
            << c.what;
        const std::string path = folder.File("song.mp3");
        std::ifstream in(encoded, std::ios::binary);
        const Bytes audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        WriteBytes(path, Concat({c.bigTag ? bigTag : Bytes{}, audio}));
        const double measured = FfprobeSeconds(path);
        // A 20 s sine must measure above 19.5 s; this also fails when ffprobe printed nothing.
        ASSERT_GT(measured, 19.5) << c.what;
        TagInfo expected;
        // Adding 0.5 before the cast rounds to the nearest second, e.g. 20.03 s gives 20, and
        // FormatDuration makes the text the reader must match.
        expected.FormatDuration(static_cast<int32_t>(measured + 0.5));
        IdleThread owner;
        EXPECT_EQ(ReadTags(path, &owner).length, StringToUtf8(expected.GetLengthText())) << c.what << ": ffprobe " << measured;
        ::unlink(path.c_str());
        ::unlink(encoded.c_str());
    }
}
