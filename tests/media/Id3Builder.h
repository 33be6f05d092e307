// ID3 tags and MPEG audio frame headers built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& text);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Syncsafe(uint32_t value);

// A frame of a 2.3/2.4 tag (10-byte header, size plain or syncsafe) or of a
// 2.2 tag (6-byte header, size in 3 bytes of 8 or 7 bits).
Bytes Frame(int version, bool syncsafeSizes, const std::string& id, const Bytes& data);
// "ID3", version, revision 0, flags, syncsafe size of `body` (or `claimedSize`).
Bytes Id3v2Tag(int version, bool unsynchronisation, const Bytes& body, int64_t claimedSize = -1);
// 128 bytes starting "TAG".
Bytes Id3v1Tag();
// Four bytes of an MPEG audio frame header, the rest zero.
Bytes FrameHeader(unsigned char b1, unsigned char b2);
// A text frame's data: encoding 0 and the text.
Bytes Latin1Text(const std::string& text);
// UTF-16LE with a FF FE mark, no terminator.
Bytes Utf16Le(const std::u16string& text);
