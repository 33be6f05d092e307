/*
 * Assembles ID3 tags from bytes. Text helpers make frame bodies, Frame puts a header before each
 * body, and Id3v2Tag puts a ten-byte header before the joined frames, with the size taken from the
 * body unless a claimed size is given.
 */
#include "Id3Builder.h"

Bytes ToBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Seven bits per byte, with the high bit always clear: 300 gives 00 00 02 2C. Bits above 28 are
// dropped.
Bytes Syncsafe(uint32_t value)
{
    return {static_cast<unsigned char>((value >> 21) & 0x7F), static_cast<unsigned char>((value >> 14) & 0x7F),
            static_cast<unsigned char>((value >> 7) & 0x7F), static_cast<unsigned char>(value & 0x7F)};
}

Bytes Frame(int version, bool syncsafeSizes, const std::string& id, const Bytes& data)
{
    const uint32_t size = static_cast<uint32_t>(data.size());
    Bytes header = ToBytes(id);
    // Version 2 headers use a 3-byte size and no flags. Other versions use a 4-byte size followed
    // by two zero flag bytes.
    if (version == 2) {
        if (syncsafeSizes) {
            header.push_back(static_cast<unsigned char>((size >> 14) & 0x7F));
            header.push_back(static_cast<unsigned char>((size >> 7) & 0x7F));
            header.push_back(static_cast<unsigned char>(size & 0x7F));
        } else {
            header.push_back(static_cast<unsigned char>(size >> 16));
            header.push_back(static_cast<unsigned char>(size >> 8));
            header.push_back(static_cast<unsigned char>(size));
        }
    } else {
        const Bytes sizeBytes = syncsafeSizes ? Syncsafe(size)
                                              : Bytes{static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                                      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        header.insert(header.end(), sizeBytes.begin(), sizeBytes.end());
        header.push_back(0);
        header.push_back(0);
    }
    return Concat({header, data});
}

Bytes Id3v2Tag(int version, bool unsynchronisation, const Bytes& body, int64_t claimedSize)
{
    // A negative claimedSize means the real body size. Any other value is written as given,
    // whatever the body holds.
    const uint32_t size = claimedSize >= 0 ? static_cast<uint32_t>(claimedSize) : static_cast<uint32_t>(body.size());
    Bytes header = {'I', 'D', '3', static_cast<unsigned char>(version), 0, static_cast<unsigned char>(unsynchronisation ? 0x80 : 0)};
    return Concat({header, Syncsafe(size), body});
}

Bytes Id3v1Tag()
{
    Bytes tag(128, 0);
    tag[0] = 'T';
    tag[1] = 'A';
    tag[2] = 'G';
    return tag;
}

Bytes FrameHeader(unsigned char b1, unsigned char b2)
{
    return {0xFF, b1, b2, 0x00};
}

Bytes Latin1Text(const std::string& text)
{
    return Concat({{0}, ToBytes(text)});
}

// A FF FE byte order mark, then each UTF-16 unit low byte first, with no terminator.
Bytes Utf16Le(const std::u16string& text)
{
    Bytes out = {0xFF, 0xFE};
    for (char16_t c : text) {
        out.push_back(static_cast<unsigned char>(c & 0xFF));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}
