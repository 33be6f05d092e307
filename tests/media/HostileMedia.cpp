/*
 * Builds test inputs byte by byte in memory and writes them into a folder. Small helpers make PNG
 * chunks, ID3 cover frames, progressive JPEG scans and GIF frames, and MakeMediaInputs and
 * MakeHelperBombs combine them with videos made by ffmpeg into lists of MediaInput records. Each
 * add lambda returns the new record's path, so the file for that record is made right where the
 * record is added. Some MP4s are made by ffmpeg and then altered in place: their bytes are scanned
 * for box type names, and 32-bit big-endian fields behind those names are overwritten. The PNG
 * writer streams rows through zlib, so a huge picture never exists uncompressed.
 */
#include "HostileMedia.h"

#include "Id3Builder.h"
#include "MediaFixtures.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Most significant byte first: 300 gives 00 00 01 2C.
void AppendBigEndian(std::vector<unsigned char>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A chunk is its data length, then the type and the data, then a CRC-32 over the type and data
// only. That is why start is taken after the length is written. With null data and size 0, as for
// IEND, the chunk is 12 bytes.
void AppendChunk(std::vector<unsigned char>& png, const char* type, const unsigned char* data, size_t size)
{
    AppendBigEndian(png, static_cast<uint32_t>(size));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data, data + size);
    AppendBigEndian(png, static_cast<uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

// The body is an encoding byte 0, the MIME type ending in 0, a picture type byte 3, the
// description "cover" ending in 0, then the picture unchanged. It is written as a version 3 frame
// with a plain 32-bit size.
Bytes ApicFrame(const std::string& mime, const Bytes& picture)
{
    return Frame(3, false, "APIC", Concat({{0}, ToBytes(mime), {0, 3}, ToBytes("cover"), {0}, picture}));
}

// A tag with the cover and a TLEN, then MPEG audio frame headers.
Bytes Mp3WithCover(const std::string& mime, const Bytes& picture)
{
    Bytes frames;
    // Fifty copies of a four-byte header plus 413 zero bytes, 417 bytes each, make 20850 bytes of
    // frames after the tag.
    for (int i = 0; i < 50; ++i) frames = Concat({frames, FrameHeader(0xFB, 0x90), Bytes(413, 0)});
    // TLEN "252000" read as milliseconds is 252 s, the 4m 12s the ordinary MP3 record expects.
    return Concat({Id3v2Tag(3, false, Concat({ApicFrame(mime, picture), Frame(3, false, "TLEN", Latin1Text("252000"))})), frames});
}

}  // namespace

// Public wrapper over the file-local builder, so other tests can wrap their own picture.
std::vector<unsigned char> Mp3WithCoverPicture(const std::string& mime, const std::vector<unsigned char>& picture)
{
    return Mp3WithCover(mime, picture);
}

std::vector<unsigned char> ProgressiveJpegWithScans(uint32_t side, uint32_t extraScans)
{
    // Writes 0xFF and the marker, then a big-endian length that counts its own two bytes and the
    // body: a 9-byte body gives length 11.
    auto segment = [](Bytes& out, unsigned char marker, const Bytes& body) {
        const size_t length = body.size() + 2;
        out.insert(out.end(), {0xFF, marker, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
        out.insert(out.end(), body.begin(), body.end());
    };
    // Entropy-coded bits, a 0xFF byte followed by a stuffed 0, the last byte
    // filled with ones.
    auto entropy = [](Bytes& out, const std::vector<bool>& bits) {
        for (size_t at = 0; at < bits.size(); at += 8) {
            unsigned char byte = 0;
            // Bits go in most significant first. Positions past the end pad with 1, so 15 bits
            // make two bytes whose last bit is 1.
            for (size_t bit = 0; bit < 8; ++bit) byte = static_cast<unsigned char>(byte << 1 | (at + bit < bits.size() ? bits[at + bit] : 1));
            out.push_back(byte);
            // The stuffed 0 keeps a data byte of 0xFF from being read as a marker.
            if (byte == 0xFF) out.push_back(0);
        }
    };
    // Only the low 16 bits of side reach the header.
    const unsigned char hi = static_cast<unsigned char>(side >> 8), lo = static_cast<unsigned char>(side);
    Bytes jpeg = {0xFF, 0xD8};
    Bytes table = {0};
    // One byte 0 followed by 64 ones, 65 bytes in all.
    table.resize(65, 1);
    segment(jpeg, 0xDB, table);
    segment(jpeg, 0xC2, {8, hi, lo, hi, lo, 1, 1, 0x11, 0});
    // One code of one bit in each table: DC difference 0, and the AC run of
    // 2^14 + 14 extra bits of blocks with nothing more.
    Bytes dc = {0x00, 1};
    // Sixteen counts of codes per length, with only length 1 used, then the one symbol.
    dc.resize(17, 0);
    dc.push_back(0x00);
    segment(jpeg, 0xC4, dc);
    Bytes ac = {0x10, 1};
    ac.resize(17, 0);
    ac.push_back(0xE0);
    segment(jpeg, 0xC4, ac);

    // Rounds up to 8x8 blocks per side: 4096 gives 512 x 512 = 262144 blocks. Computing in
    // uint64_t keeps the product from overflowing 32 bits.
    const uint64_t blocks = uint64_t{(side + 7) / 8} * ((side + 7) / 8);
    segment(jpeg, 0xDA, {1, 1, 0x00, 0, 0, 0});
    // With a single one-bit code, that code is 0, so the first scan is one 0 bit per block: 262144
    // bits, 32768 zero bytes.
    entropy(jpeg, std::vector<bool>(blocks, false));
    std::vector<bool> runs;
    // Each run is the code bit 0 and 14 one bits, covering 16384 + 16383 = 32767 blocks. For
    // 262144 blocks, 8 runs reach 262136, so a ninth is added: 135 bits.
    for (uint64_t covered = 0; covered < blocks; covered += 32767) {
        runs.push_back(false);
        runs.insert(runs.end(), 14, true);
    }
    Bytes scan;
    // Scan body with a spectral range of 1 to 63, so these scans carry only AC data.
    segment(scan, 0xDA, {1, 1, 0x00, 1, 63, 0});
    entropy(scan, runs);
    // Reserving once avoids repeated reallocation across thousands of inserts; the extra 2 bytes
    // are for the end marker.
    jpeg.reserve(jpeg.size() + scan.size() * extraScans + 2);
    for (uint32_t i = 0; i < extraScans; ++i) jpeg.insert(jpeg.end(), scan.begin(), scan.end());
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

std::vector<unsigned char> ManyFrameGif(uint32_t frames)
{
    // 1x1, a global table of two colours.
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    // A graphic control block, the image, its one-pixel LZW data.
    const Bytes frame = {0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0};
    // One extra byte for the trailer: 100000 frames of 23 bytes need 2300000 bytes plus the
    // header.
    gif.reserve(gif.size() + frame.size() * frames + 1);
    for (uint32_t i = 0; i < frames; ++i) gif.insert(gif.end(), frame.begin(), frame.end());
    // With frames 0 the result is the header, the colour table and this trailer only.
    gif.push_back(0x3B);
    return gif;
}

namespace {

std::vector<unsigned char> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // When the file cannot be opened, the iterator starts at end and the vector comes back empty.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<unsigned char> LargeBlackPng(uint32_t width, uint32_t height, int bitDepth)
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> header;
    AppendBigEndian(header, width);
    AppendBigEndian(header, height);
    // Bit depth, colour type 2, then compression, filter and interlace bytes, all 0.
    header.insert(header.end(), {static_cast<unsigned char>(bitDepth), 2, 0, 0, 0});  // RGB
    AppendChunk(png, "IHDR", header.data(), header.size());

    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    // A filter byte 0 followed by 3 channels of bitDepth/8 bytes per pixel, all zero: width 20000
    // at 8 bits gives 60001 bytes. size_t{width} keeps the product from overflowing.
    std::vector<unsigned char> row(1 + size_t{width} * 3 * static_cast<size_t>(bitDepth / 8), 0);  // filter 0, black
    std::vector<unsigned char> out(1 << 16);
    // Calls deflate until it leaves room in the 64 KiB buffer, writing each filled part as its own
    // IDAT chunk. A full buffer means deflate may still hold output, so the loop goes on.
    auto drain = [&](int flush) {
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            const size_t made = out.size() - stream.avail_out;
            if (made) AppendChunk(png, "IDAT", out.data(), made);
        } while (stream.avail_out == 0);
    };
    // The same zero row is fed height times, so memory stays at one row and one buffer: 20000 rows
    // of 60001 bytes are 1.2 GB of input.
    for (uint32_t y = 0; y < height; ++y) {
        stream.next_in = row.data();
        stream.avail_in = static_cast<uInt>(row.size());
        drain(Z_NO_FLUSH);
    }
    // Z_FINISH flushes what deflate still holds and ends the zlib stream.
    drain(Z_FINISH);
    // Frees zlib's state. After a successful deflateInit, this must run before returning.
    deflateEnd(&stream);
    AppendChunk(png, "IEND", nullptr, 0);
    return png;
}

void PatchMp4Durations(const std::string& path, uint32_t duration, uint32_t timescale)
{
    std::vector<unsigned char> bytes = ReadAll(path);
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
    };
    // Offsets, from the box type, of the 32-bit fields of version 0 boxes.
    const struct {
        const char* type;
        size_t duration;
        size_t timescale;  // 0: none
    } boxes[] = {{"mvhd", 20, 16}, {"tkhd", 24, 0}, {"mdhd", 20, 16}, {"elst", 12, 0}};
    for (const auto& box : boxes) {
        // Scans every byte position rather than walking boxes, so each occurrence of a type
        // followed by a version byte of 0 is patched. The bound keeps the duration field inside
        // the file, and the smaller timescale offset is covered by it too.
        for (size_t at = 0; at + box.duration + 4 <= bytes.size(); ++at) {
            // Version 1 boxes hold 64-bit fields at other offsets, so they are skipped.
            if (std::memcmp(bytes.data() + at, box.type, 4) != 0 || bytes[at + 4] != 0) continue;
            put(at + box.duration, duration);
            if (box.timescale) put(at + box.timescale, timescale);
        }
    }
    // The patched bytes replace the file at the same path.
    WriteBytes(path, bytes);
}

std::vector<MediaInput> MakeMediaInputs(const std::string& folder, bool withLargeFiles)
{
    std::vector<MediaInput> inputs;
    // The arguments follow the order of MediaInput's fields. Returning the path lets the caller
    // write the file in the same statement.
    auto add = [&](const std::string& name, const std::string& file, bool hostile, bool thumbnail, bool anyLength, const std::string& length) {
        inputs.push_back({name, folder + "/" + file, hostile, thumbnail, anyLength, length});
        return inputs.back().path;
    };

    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="30000" height="30000"><rect width="30000" height="30000" fill="red"/></svg>)";
    // The SVG text is stored as cover bytes under its MIME type. No thumbnail is expected, but the
    // TLEN length still is.
    WriteBytes(add("MP3, SVG cover declaring 30000x30000", "svg-cover.mp3", true, false, false, "4m 12s"), Mp3WithCover("image/svg+xml", ToBytes(svg)));
    WriteBytes(add("MP3, 20000x20000 PNG cover", "huge-png-cover.mp3", true, false, false, "4m 12s"),
               Mp3WithCover("image/png", LargeBlackPng(20000, 20000)));

    std::string text;
    while (text.size() < 100 * 1024) text += "Nothing here is an MPEG audio frame, just a text file named like one. ";
    WriteBytes(add("100 KiB text named .mp3", "text.mp3", true, false, false, ""), ToBytes(text.substr(0, 100 * 1024)));
    WriteBytes(add("200 KiB of zeros behind a small tag", "zeros.mp3", true, false, false, ""),
               Concat({Id3v2Tag(3, false, Frame(3, false, "TIT2", Latin1Text("zeros"))), Bytes(200 * 1024, 0)}));
    // anyLength is set, so the play item may show any length without a minus sign instead of the
    // negative TLEN.
    WriteBytes(add("MP3, TLEN -3725000", "negative-tlen.mp3", true, false, true, ""),
               Concat({Id3v2Tag(3, false, Frame(3, false, "TLEN", Latin1Text("-3725000"))), FrameHeader(0xFB, 0x90), Bytes(4000, 0)}));

    const std::string bigFrame = add("one-frame 8192x8192 MP4", "big-frame.mp4", true, true, true, "");
    // The path is wrapped in single quotes in the command, so the folder must contain none.
    if (!RunFfmpeg("-f lavfi -i color=c=black:s=8192x8192:d=0.04 -frames:v 1 -c:v libx264 -pix_fmt yuv420p '" + bigFrame + "'"))
        throw std::runtime_error("ffmpeg cannot make " + bigFrame);
    const std::string endless = add("MP4, durations 0xFFFFFFFF, timescale 1", "ffff-durations.mp4", true, true, false, "");
    if (!RunFfmpeg("-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -c:v mpeg4 '" + endless + "'"))
        throw std::runtime_error("ffmpeg cannot make " + endless);
    // 0xFFFFFFFF seconds at timescale 1 make each header claim about 136 years.
    PatchMp4Durations(endless, 0xFFFFFFFF, 1);
    if (withLargeFiles) {
        // A tag that claims 256 MiB and holds 40 MiB of empty frames, four
        // million of them.
        Bytes emptyFrames;
        const Bytes emptyFrame = Frame(3, false, "TXXX", {});
        // The reserve uses the same 1 << 22 count, so one allocation holds all 4194304 frames. At
        // 10 header bytes each with no data, that is 40 MiB.
        emptyFrames.reserve(emptyFrame.size() << 22);
        for (int i = 0; i < (1 << 22); ++i) emptyFrames.insert(emptyFrames.end(), emptyFrame.begin(), emptyFrame.end());
        WriteBytes(add("MP3, 40 MiB tag of empty frames", "empty-frames.mp3", true, false, false, ""),
                   Concat({Id3v2Tag(3, false, emptyFrames, (1 << 28) - 1)}));

        // Its one key frame dropped, the stream never gives a frame.
        const std::string keyless = add("MP4 without a key frame, 10 min", "keyless.mp4", true, false, false, "10m 0s");
        if (!RunFfmpeg("-f lavfi -i color=c=gray:s=320x240:r=30:d=600 -an -c:v libx264 -preset ultrafast "
                       "-x264-params keyint=infinite:scenecut=0 -bsf:v 'noise=drop=eq(n\\,0)' '" + keyless + "'"))
            throw std::runtime_error("ffmpeg cannot make " + keyless);
    }

    // An ordinary input: hostile is false, and a thumbnail and a length of 4m 12s are expected.
    WriteBytes(add("ordinary MP3, 300x200 PNG cover", "ordinary.mp3", false, true, false, "4m 12s"), Mp3WithCover("image/png", PngBytes(300, 200)));
    const std::string ordinaryVideo = add("ordinary MP4, 320x240, 2 s", "ordinary.mp4", false, true, false, "2s");
    if (!RunFfmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 -pix_fmt yuv420p '" + ordinaryVideo + "'"))
        throw std::runtime_error("ffmpeg cannot make " + ordinaryVideo);
    return inputs;
}

std::vector<MediaInput> MakeHelperBombs(const std::string& folder, bool withLargeFiles)
{
    std::vector<MediaInput> inputs;
    // Every record here is hostile, with no thumbnail and no fixed length expected.
    auto add = [&](const std::string& name, const std::string& file) {
        inputs.push_back({name, folder + "/" + file, true, false, false, ""});
        return inputs.back().path;
    };
    // 100000 frames of 23 bytes give about 2.3 MB of GIF inside the tag.
    WriteBytes(add("MP3, cover GIF of 100000 1x1 frames", "gif-frames.mp3"), Mp3WithCover("image/gif", ManyFrameGif(100000)));
    const std::string fifo = add("FIFO named .mp4", "fifo.mp4");
    // A leftover FIFO at this path is kept and any other failure throws. Under POSIX, opening a
    // FIFO for reading blocks until a writer opens it.
    if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + fifo);
    // Without large files, only the GIF and the FIFO are made.
    if (!withLargeFiles) return inputs;

    // At 4096 pixels a side, each extra scan goes over 262144 blocks, so 1000 scans make about 262
    // million block visits.
    WriteBytes(add("MP3, 4096x4096 JPEG, 1000 extra scans", "jpeg-scans-1000.mp3"),
               Mp3WithCover("image/jpeg", ProgressiveJpegWithScans(4096, 1000)));
    WriteBytes(add("MP3, 4096x4096 JPEG, 5000 extra scans", "jpeg-scans-5000.mp3"),
               Mp3WithCover("image/jpeg", ProgressiveJpegWithScans(4096, 5000)));

    // A small video whose sample table claims 50 million samples.
    const std::string table = add("MP4, sample table of 50M samples", "sample-table.mp4");
    if (!RunFfmpeg("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 '" + table + "'"))
        throw std::runtime_error("ffmpeg cannot make " + table);
    std::vector<unsigned char> bytes = ReadAll(table);
    // Unlike PatchMp4Durations, this patches only the first occurrence of the box type and leaves
    // the file as it is when the type is absent.
    auto put = [&](const char* box, size_t offset, uint32_t value) {
        for (size_t at = 0; at + offset + 4 <= bytes.size(); ++at) {
            if (std::memcmp(bytes.data() + at, box, 4) != 0) continue;
            for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
            return;
        }
    };
    constexpr uint32_t kClaimed = 50000000;
    put("stts", 12, kClaimed);  // the first run of durations
    put("stsz", 8, 1);          // every sample of one byte...
    put("stsz", 12, kClaimed);  // ...and that many
    put("stsc", 16, kClaimed);  // all in the first chunk
    WriteBytes(table, bytes);

    // One 16000x16000 PNG frame of 16 bits a channel, 1.5 GB once decoded.
    const std::string png = folder + "/huge-16bit.png";
    // 16000 x 16000 pixels at 6 bytes each is 1536000000 bytes decoded. Each row fed to zlib is
    // 96001 bytes.
    WriteBytes(png, LargeBlackPng(16000, 16000, 16));
    const std::string pngVideo = add("MP4, one 16000x16000 16-bit PNG frame", "png-frame.mp4");
    // Copying the stream keeps the PNG data as the frame without re-encoding it.
    if (!RunFfmpeg("-i '" + png + "' -c:v copy -f mov '" + pngVideo + "'"))
        throw std::runtime_error("ffmpeg cannot make " + pngVideo);
    // Only the video is kept; the source PNG is deleted.
    std::remove(png.c_str());
    return inputs;
}
