// What a play item needs from an MP3 file: a duration text and the pictures
// of its ID3 tags, with a duration estimated from the first MPEG audio frame
// header when no tag gives one. The bytes come from downloaded files and are
// untrusted: every read is bounded by what the file really holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Thread;

// The 71 frame ids the reader knows: the 2.3/2.4 id, then for most a blank
// and the 2.2 id.
extern const char* const ID3_FRAME_IDS[71];

constexpr int kFrameIdPicture = 0;          // APIC / PIC
constexpr int kFrameIdLength = 35;          // TLEN / TLE
constexpr int kFrameIdUserText = 57;        // TXXX / TXX

struct TagPicture {
    std::vector<unsigned char> bytes;
    size_t Count() const { return bytes.size(); }
};

class TagInfo {
public:
    static constexpr int kPictureSlots = 4;

    // Copies the bytes into the first free slot and returns its index; -1
    // when all slots are taken, -2 when `data` is null.
    int AddPicture(const void* data, size_t count);
    // The picture in `slot`, or null when the slot is empty.
    const TagPicture* Picture(int slot) const;
    std::wstring GetLengthText() const { return lengthText; }
    void Clear();

    // "%dh %dm %ds", "%dm %ds" or "%ds" of `seconds`. A negative count is no
    // duration and leaves the text as it was.
    void FormatDuration(int32_t seconds);

private:
    std::array<std::unique_ptr<TagPicture>, kPictureSlots> pictures;
    std::wstring lengthText;
};

// The 28-bit integer of four seven-bit groups, big-endian.
uint32_t DecodeSyncsafe(const unsigned char* bytes);

// The MPEG audio bitrate, bits per second, of a frame header's version bits
// (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1), layer bits (1 III, 2 II, 3 I) and
// bitrate index; 0 for free format, -1 for index 15 or a reserved field.
int32_t LookUpBitrate(int versionBits, int layerBits, int bitrateIndex);

class CAudioMP3InfoTagReader {
public:
    CAudioMP3InfoTagReader() = default;
    virtual ~CAudioMP3InfoTagReader();
    CAudioMP3InfoTagReader(const CAudioMP3InfoTagReader&) = delete;
    CAudioMP3InfoTagReader& operator=(const CAudioMP3InfoTagReader&) = delete;

    // Opens `path` for reading into the reader and remembers the path; false
    // when it cannot be opened.
    bool Open(const std::wstring& path);
    // The worker whose stop flag ends the frame walk and the frame scan; null
    // means no checks.
    void SetOwner(Thread* thread) { owner = thread; }

    // True when the file has an ID3v1 tag or an ID3v2 tag of non-zero size.
    // Also tries, whatever the result, to fill the duration text.
    bool Read(TagInfo& info);

    // Walks the frames of a tag body held in memory. Public so that a fuzzer
    // can drive it directly; the header fields come from SetHeader.
    void ReadFrames(const unsigned char* body, size_t size, TagInfo& info);
    void SetHeader(int version, bool unsynchronised);

    // The bitrate found by the last successful FindFirstFrame, bits per second.
    int32_t Bitrate() const { return bitrate; }
    // Looks for the first MPEG audio frame header in a bounded window behind
    // the start of the file or behind an ID3v2 tag, so its cost does not grow
    // with the file; true when that header is valid.
    bool FindFirstFrame();
    // Seconds of audio, rounded, from the frame FindFirstFrame found: the
    // frame count of its Xing, Info or VBRI header when it has one (a VBR
    // file's only true measure), else the audio bytes between the leading
    // tags and an ID3v1 tag at the bitrate. -1 when there is no telling.
    int64_t EstimateSeconds(uint64_t fileSize, bool id3v1) const;

private:
    bool ReadId3v1();
    bool ReadId3v2(TagInfo& info);
    bool ReadId3v2Header(unsigned char header[16], size_t& got);
    void ReadPictureFrame(const unsigned char* data, size_t size, TagInfo& info);
    void ReadUserTextFrame(const unsigned char* data, size_t size, TagInfo& info);
    bool StopRequested() const;
    // Reads up to `count` bytes at `offset`; the number read, 0 on failure.
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) const;

    Thread* owner = nullptr;
    int file = -1;
    std::wstring path;
    int unsynchronisation = 0;
    int majorVersion = 0;
    int32_t bitrate = 0;
    // Where FindFirstFrame found its frame, and that frame's header.
    uint64_t firstFrame = 0;
    unsigned char frameHeader[4] = {};
};

// The frame's text: encodings 0 and 3 as their bytes, any other as UTF-16
// (DecodeText). Ends at the first zero byte; empty for an empty frame.
std::string ReadFrameText(const unsigned char* data, size_t size);

// `units` UTF-16 units at `bytes` (big-endian after a FE FF mark, else
// little-endian; a leading mark is dropped) as text in the locale's
// character set, cut at a whole character to at most `units` bytes.
std::string DecodeText(const unsigned char* bytes, size_t units);
