#include "media/MP3TagReader.h"

#include "media/DurationText.h"

#include "runtime/Files.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

const char* const ID3_FRAME_IDS[71] = {
    "APIC PIC", "COMM COM", "EQUA",     "GEOB",     "GRID",     "IPLS",     "LINK",     "MCDI",
    "MLLT",     "OWNE",     "PRIV",     "PCNT",     "POPM",     "POSS",     "RBUF",     "RVAD",
    "RVRB",     "SYLT",     "SYTC",     "TALB TAL", "TBPM TBP", "TCOM TCM", "TCON TCO", "TCOP TCR",
    "TDAT TDA", "TDLY TDY", "TENC TEN", "TEXT TXT", "TFLT",     "TIME TIM", "TIT1 TT1", "TIT2 TT2",
    "TIT3 TT3", "TKEY TKE", "TLAN TLA", "TLEN TLE", "TMED TMT", "TOAL TOL", "TOFN TOF", "TOLY",
    "TOPE",     "TORY TOR", "TOWN",     "TPE1 TP1", "TPE2 TP2", "TPE3 TP3", "TPE4 TP4", "TPOS TPA",
    "TPUB TPB", "TRCK TRK", "TRDA TRD", "TRSN",     "TRSO",     "TSIZ",     "TSRC TRC", "TSSE TSS",
    "TYER TYE", "TXXX TXX", "UFID",     "USER",     "USLT",     "WCOM",     "WCOP",     "WOAF",
    "WOAR",     "WOAS",     "WORS",     "WPAY",     "WPUB",     "WXXX WXX", "AENC",
};

namespace {

// Bytes the frame scan looks at behind the start of the file or behind a
// tag; a file whose first frame header lies further gets no estimate.
constexpr uint64_t kScanWindow = 64 * 1024;
// Bytes of an ID3v2 tag body read at most; far more than any real cover.
constexpr uint64_t kMaxTagBodySize = 32 << 20;
// Tags the scan skips before it gives up.
constexpr int kMaxScanTags = 16;

// Index into ID3_FRAME_IDS of a frame id, or -1. Four characters match an
// entry's 2.3/2.4 id, three its 2.2 id; no other length matches.
int FindFrameId(const std::string& id)
{
    // Called for every frame of a tag, which may hold millions of them.
    if (id.size() != 3 && id.size() != 4) return -1;
    for (int i = 0; i < 71; ++i) {
        const char* entry = ID3_FRAME_IDS[i];
        if (id.size() == 4) {
            if (entry[0] == id[0] && std::memcmp(entry, id.data(), 4) == 0) return i;
        } else if (entry[4] == ' ' && entry[5] == id[0] && std::memcmp(entry + 5, id.data(), 3) == 0) {
            return i;
        }
    }
    return -1;
}

// The leading decimal integer of the text, as atoi reads it, held within
// the range of int32_t instead of overflowing.
int32_t LeadingInteger(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Bytes up to (not including) the first zero byte, or all of them.
std::string BytesUpToZero(const unsigned char* data, size_t size)
{
    const void* zero = std::memchr(data, 0, size);
    const size_t length = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - data) : size;
    return std::string(reinterpret_cast<const char*>(data), length);
}

// Offset just past the first zero 16-bit unit at or after `from`, counted in
// units from `from`; 0 when none lies wholly inside `size`.
size_t PastZeroUnit(const unsigned char* data, size_t size, size_t from)
{
    for (size_t at = from; at + 1 < size; at += 2) {
        if (data[at] == 0 && data[at + 1] == 0) return at + 2;
    }
    return 0;
}

}  // namespace

int TagInfo::AddPicture(const void* data, size_t count)
{
    if (!data) return -2;
    for (int slot = 0; slot < kPictureSlots; ++slot) {
        if (pictures[slot]) continue;
        auto picture = std::make_unique<TagPicture>();
        const auto* bytes = static_cast<const unsigned char*>(data);
        picture->bytes.assign(bytes, bytes + count);
        pictures[slot] = std::move(picture);
        return slot;
    }
    return -1;
}

const TagPicture* TagInfo::Picture(int slot) const
{
    if (slot < 0 || slot >= kPictureSlots) return nullptr;
    return pictures[slot].get();
}

void TagInfo::Clear()
{
    lengthText.clear();
    for (auto& picture : pictures) picture.reset();
}

void TagInfo::FormatDuration(int32_t seconds)
{
    std::wstring text = FormatDurationText(seconds);
    if (!text.empty()) lengthText = std::move(text);
}

uint32_t DecodeSyncsafe(const unsigned char* bytes)
{
    return (uint32_t{bytes[0] & 0x7Fu} << 21) | (uint32_t{bytes[1] & 0x7Fu} << 14) | (uint32_t{bytes[2] & 0x7Fu} << 7) |
           uint32_t{bytes[3] & 0x7Fu};
}

int32_t LookUpBitrate(int versionBits, int layerBits, int bitrateIndex)
{
    // Kilobits per second; columns MPEG-1 Layer I, II, III, MPEG-2/2.5
    // Layer I, MPEG-2/2.5 Layers II and III.
    static const int16_t kTable[16][5] = {
        {0, 0, 0, 0, 0},
        {32, 32, 32, 32, 8},
        {64, 48, 40, 48, 16},
        {96, 56, 48, 56, 24},
        {128, 64, 56, 64, 32},
        {160, 80, 64, 80, 40},
        {192, 96, 80, 96, 48},
        {224, 112, 96, 112, 56},
        {256, 128, 112, 128, 64},
        {288, 160, 128, 144, 80},
        {320, 192, 160, 160, 96},
        {352, 224, 192, 176, 112},
        {384, 256, 224, 192, 128},
        {416, 320, 256, 224, 144},
        {448, 384, 320, 256, 160},
        {-1, -1, -1, -1, -1},
    };
    if (bitrateIndex < 0 || bitrateIndex > 15) return -1;
    if (versionBits == 1 || versionBits < 0 || versionBits > 3) return -1;
    if (layerBits < 1 || layerBits > 3) return -1;
    int column;
    if (versionBits == 3) column = 3 - layerBits;  // layer bits 3, 2, 1 are Layers I, II, III
    else column = layerBits == 3 ? 3 : 4;
    const int kbps = kTable[bitrateIndex][column];
    return kbps < 0 ? -1 : kbps * 1000;
}

namespace {

// UTF-16 text: big-endian after a FE FF mark, little-endian after FF FE,
// else as `bigEndianWithoutMark` says. A leading mark is dropped; the text
// ends at the first zero unit. Converted to the locale's character set and
// held to `units` bytes, cut only between whole characters.
std::string DecodeUtf16(const unsigned char* bytes, size_t units, bool bigEndianWithoutMark)
{
    if (!bytes || units == 0) return {};
    bool bigEndian = bigEndianWithoutMark;
    size_t i = 0;
    if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
        bigEndian = true;
        i = 1;
    } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
        bigEndian = false;
        i = 1;
    }
    auto unitAt = [&](size_t n) -> uint32_t {
        const unsigned char a = bytes[2 * n];
        const unsigned char b = bytes[2 * n + 1];
        return bigEndian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
    };

    std::string out;
    while (i < units) {
        const uint32_t unit = unitAt(i++);
        if (unit == 0) break;
        uint32_t codePoint = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF && i < units) {
            const uint32_t low = unitAt(i);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) codePoint = 0xFFFD;
        const std::string character = StringToAnsi(std::wstring(1, static_cast<wchar_t>(codePoint)));
        if (out.size() + character.size() > units) break;
        out += character;
    }
    return out;
}

bool StartsWithMark(const unsigned char* bytes, size_t size)
{
    return size >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE));
}

}  // namespace

std::string DecodeText(const unsigned char* bytes, size_t units)
{
    return DecodeUtf16(bytes, units, false);
}

std::string ReadFrameText(const unsigned char* data, size_t size)
{
    if (!data || size < 2) return {};
    const unsigned char encoding = data[0];
    if (encoding == 0 || encoding == 3) return BytesUpToZero(data + 1, size - 1);
    // Encoding 2 is UTF-16 big-endian without a mark.
    return DecodeUtf16(data + 1, (size - 1) / 2, encoding == 2);
}

CAudioMP3InfoTagReader::~CAudioMP3InfoTagReader()
{
    if (file >= 0) ::close(file);
}

bool CAudioMP3InfoTagReader::Open(const std::wstring& filePath)
{
    if (file >= 0) ::close(file);
    // Never blocks on a pipe named like a song; only a regular file is read.
    file = ::open(ToNativePath(filePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    path = filePath;
    struct stat st {};
    if (file >= 0 && (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(file);
        file = -1;
    }
    return file >= 0;
}

void CAudioMP3InfoTagReader::SetHeader(int version, bool unsynchronised)
{
    majorVersion = version;
    unsynchronisation = unsynchronised ? 1 : 0;
}

bool CAudioMP3InfoTagReader::StopRequested() const
{
    return owner && owner->IsStopRequested();
}

size_t CAudioMP3InfoTagReader::ReadAt(uint64_t offset, void* buffer, size_t count) const
{
    if (file < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(file, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

bool CAudioMP3InfoTagReader::Read(TagInfo& info)
{
    const bool v1 = ReadId3v1();
    const bool v2 = ReadId3v2(info);
    if (info.GetLengthText().empty() && FindFirstFrame()) {
        const int again = ::open(ToNativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (again >= 0) {
            struct stat st {};
            if (::fstat(again, &st) == 0 && st.st_size >= 0) {
                const int64_t seconds = EstimateSeconds(static_cast<uint64_t>(st.st_size), v1);
                if (seconds >= 0) info.FormatDuration(seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds));
            }
            ::close(again);
        }
    }
    return v1 || v2;
}

namespace {

uint32_t BigEndian32(const unsigned char* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

}  // namespace

int64_t CAudioMP3InfoTagReader::EstimateSeconds(uint64_t fileSize, bool id3v1) const
{
    const int versionBits = (frameHeader[1] >> 3) & 3;
    const int layerBits = (frameHeader[1] >> 1) & 3;
    const int sampleRateIndex = (frameHeader[2] >> 2) & 3;
    const bool mono = (frameHeader[3] >> 6) == 3;
    static const int kMpeg1Rates[3] = {44100, 48000, 32000};
    if (sampleRateIndex > 2 || versionBits == 1 || layerBits == 0) return -1;
    // MPEG-2 halves the sample rates of MPEG-1, MPEG-2.5 quarters them.
    const int64_t sampleRate = kMpeg1Rates[sampleRateIndex] / (versionBits == 3 ? 1 : versionBits == 2 ? 2 : 4);
    const int64_t samplesPerFrame = layerBits == 3 ? 384 : (layerBits == 2 || versionBits == 3) ? 1152 : 576;

    // The first frame of a VBR file (and of many CBR ones) holds no audio but
    // the file's frame count: "Xing" or "Info" behind the side information
    // of Layer III, or "VBRI" at a fixed place.
    unsigned char frame[64] = {};
    const size_t got = ReadAt(firstFrame, frame, sizeof frame);
    uint64_t frames = 0;
    const size_t sideInfo = versionBits == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const size_t xing = 4 + sideInfo;
    if (layerBits == 1 && got >= xing + 12 &&
        (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0) &&
        (BigEndian32(frame + xing + 4) & 1)) {
        frames = BigEndian32(frame + xing + 8);
    } else if (got >= 36 + 18 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
        frames = BigEndian32(frame + 36 + 14);
    }
    if (frames > 0) return static_cast<int64_t>((frames * samplesPerFrame + sampleRate / 2) / sampleRate);

    // A constant bitrate: the audio is what lies between the leading tags
    // and an ID3v1 tag at the end. 64-bit sums: no wrap from 512 MiB on.
    if (bitrate < 1000) return -1;
    const uint64_t tail = id3v1 ? 128 : 0;
    const uint64_t audio = fileSize > firstFrame + tail ? fileSize - firstFrame - tail : 0;
    const uint64_t rate = static_cast<uint64_t>(bitrate);
    return static_cast<int64_t>((audio * 8 + rate / 2) / rate);
}

bool CAudioMP3InfoTagReader::ReadId3v1()
{
    if (file < 0 || ::lseek(file, 0, SEEK_CUR) < 0) return false;
    struct stat st {};
    if (::fstat(file, &st) != 0 || st.st_size < 128) return false;
    unsigned char tail[128];
    if (ReadAt(static_cast<uint64_t>(st.st_size) - 128, tail, sizeof tail) != sizeof tail) return false;
    return std::memcmp(tail, "TAG", 3) == 0;
}

bool CAudioMP3InfoTagReader::ReadId3v2Header(unsigned char header[16], size_t& got)
{
    std::memset(header, 0, 16);
    got = ReadAt(0, header, 16);
    return got >= 10 && std::memcmp(header, "ID3", 3) == 0;
}

bool CAudioMP3InfoTagReader::ReadId3v2(TagInfo& info)
{
    if (file < 0 || ::lseek(file, 0, SEEK_CUR) < 0) return false;
    unsigned char header[16];
    size_t got = 0;
    if (!ReadId3v2Header(header, got)) return false;
    majorVersion = header[3];
    unsynchronisation = (header[5] & 0x80) ? 1 : 0;
    const uint32_t tagSize = DecodeSyncsafe(header + 6);
    if (tagSize == 0) return false;

    // Only what the file holds is read, and no more than kMaxTagBodySize: a
    // size pointing past the end costs no memory beyond the file, and a huge
    // tag is walked as far as that bound (as a tag cut short would be).
    struct stat st {};
    if (::fstat(file, &st) != 0) return true;
    const uint64_t available = st.st_size > 10 ? static_cast<uint64_t>(st.st_size) - 10 : 0;
    const uint64_t wanted = std::min<uint64_t>({tagSize, available, kMaxTagBodySize});
    std::vector<unsigned char> body;
    try {
        body.resize(static_cast<size_t>(wanted));
    } catch (const std::bad_alloc&) {
        return true;
    }
    const size_t read = ReadAt(10, body.data(), body.size());
    ReadFrames(body.data(), read, info);
    return true;
}

void CAudioMP3InfoTagReader::ReadFrames(const unsigned char* body, size_t size, TagInfo& info)
{
    if (!body) return;
    uint64_t offset = 0;
    while (offset + 10 < size) {
        if (StopRequested()) return;
        const unsigned char* header = body + offset;
        std::string id;
        uint64_t frameSize;
        uint64_t headerLength;
        if (majorVersion == 2) {
            id = BytesUpToZero(header, 3);
            if (unsynchronisation) {
                frameSize = (uint64_t{header[3] & 0x7Fu} << 14) | (uint64_t{header[4] & 0x7Fu} << 7) | (header[5] & 0x7Fu);
            } else {
                frameSize = (uint64_t{header[3]} << 16) | (uint64_t{header[4]} << 8) | header[5];
            }
            headerLength = 6;
        } else {
            id = BytesUpToZero(header, 4);
            if (unsynchronisation) {
                frameSize = DecodeSyncsafe(header + 4);
            } else {
                frameSize = (uint64_t{header[4]} << 24) | (uint64_t{header[5]} << 16) | (uint64_t{header[6]} << 8) | header[7];
            }
            headerLength = 10;
        }
        // 64-bit sums: a size near 4 GiB cannot wrap past the check.
        if (offset + headerLength + frameSize > size) return;

        const unsigned char* data = header + headerLength;
        const size_t dataSize = static_cast<size_t>(frameSize);
        switch (FindFrameId(id)) {
        case kFrameIdPicture:
            if (majorVersion == 2 || majorVersion == 3) ReadPictureFrame(data, dataSize, info);
            break;
        case kFrameIdLength:
            info.FormatDuration(LeadingInteger(ReadFrameText(data, dataSize)) / 1000);
            break;
        case kFrameIdUserText:
            ReadUserTextFrame(data, dataSize, info);
            break;
        default:
            break;
        }
        offset += headerLength + frameSize;
    }
}

void CAudioMP3InfoTagReader::ReadPictureFrame(const unsigned char* data, size_t size, TagInfo& info)
{
    // PIC: encoding, image format (3), picture type, description, data.
    // APIC: encoding, MIME type up to its zero byte, picture type,
    // description, data.
    size_t at;
    if (majorVersion == 2) {
        if (size < 5) return;
        at = 5;
    } else {
        if (size < 1) return;
        const void* mimeEnd = std::memchr(data + 1, 0, size - 1);
        if (!mimeEnd) return;
        at = static_cast<size_t>(static_cast<const unsigned char*>(mimeEnd) - data) + 1;
        if (at + 1 > size) return;  // no room for the picture type
        at += 1;
    }
    const unsigned char encoding = data[0];
    if (encoding == 0) {
        const void* end = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        at = end ? static_cast<size_t>(static_cast<const unsigned char*>(end) - data) + 1 : size;
    } else if (encoding == 1) {
        const size_t past = PastZeroUnit(data, size, at);
        at = past ? past : size;
    }
    // A description without its terminator leaves an empty picture, which
    // still takes its slot.
    info.AddPicture(data + at, size - at);
}

void CAudioMP3InfoTagReader::ReadUserTextFrame(const unsigned char* data, size_t size, TagInfo& info)
{
    if (size < 2) return;
    const unsigned char encoding = data[0];
    std::string description;
    std::string value;
    if (encoding == 0 || encoding == 3) {
        description = BytesUpToZero(data + 1, size - 1);
        const size_t valueAt = description.size() + 2;
        if (valueAt > size) return;  // the terminator is not inside the frame
        value = BytesUpToZero(data + valueAt, size - valueAt);
    } else {
        // UTF-16: the description ends at its first zero unit and the value
        // is UTF-16 too, in the description's byte order unless it carries
        // its own mark.
        const size_t valueAt = PastZeroUnit(data, size, 1);
        if (valueAt == 0) return;
        bool bigEndian = encoding == 2;
        if (StartsWithMark(data + 1, size - 1)) bigEndian = data[1] == 0xFE;
        description = DecodeUtf16(data + 1, (valueAt - 1) / 2, bigEndian);
        if (description != "totalduration") return;
        value = DecodeUtf16(data + valueAt, (size - valueAt) / 2, bigEndian);
    }
    if (description == "totalduration") info.FormatDuration(LeadingInteger(value));
}

bool CAudioMP3InfoTagReader::FindFirstFrame()
{
    if (file < 0 || ::lseek(file, 0, SEEK_CUR) < 0) return false;
    struct stat st {};
    if (::fstat(file, &st) != 0) return false;
    const int64_t end = st.st_size;
    // The scan looks at a bounded window behind the start or behind a tag,
    // read in one piece and examined in memory, and follows a bounded number
    // of tags: whatever the file holds, it costs a few reads of the disk.
    std::vector<unsigned char> window;
    int64_t windowStart = 0;
    int tagsSkipped = 0;
    int64_t p = 0;
    while (p < end - 4) {
        if (p == windowStart) {
            if (StopRequested()) return false;
            const uint64_t left = static_cast<uint64_t>(end - p);
            window.resize(static_cast<size_t>(left < kScanWindow + 16 ? left : kScanWindow + 16));
            window.resize(ReadAt(static_cast<uint64_t>(p), window.data(), window.size()));
        }
        const uint64_t at = static_cast<uint64_t>(p - windowStart);
        if (at >= kScanWindow || at >= window.size()) return false;
        const unsigned char* bytes = window.data() + at;
        const size_t got = window.size() - at < 16 ? window.size() - at : 16;
        if (got >= 10 && std::memcmp(bytes, "ID3", 3) == 0) {
            if (++tagsSkipped > kMaxScanTags) return false;
            p += 10 + static_cast<int64_t>(DecodeSyncsafe(bytes + 6));
            windowStart = p;
            continue;
        }
        if (got >= 4 && bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0) {
            firstFrame = static_cast<uint64_t>(p);
            std::memcpy(frameHeader, bytes, 4);
            const int versionBits = (bytes[1] >> 3) & 3;
            const int layerBits = (bytes[1] >> 1) & 3;
            const int bitrateIndex = bytes[2] >> 4;
            const int sampleRateIndex = (bytes[2] >> 2) & 3;
            bitrate = LookUpBitrate(versionBits, layerBits, bitrateIndex);
            return bitrateIndex != 15 && bitrate > 0 && versionBits != 1 && layerBits != 0 && sampleRateIndex != 3;
        }
        p += 1;
    }
    return false;
}
