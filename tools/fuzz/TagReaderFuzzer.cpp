// libFuzzer target for the MP3 tag reader and the picture check in front of
// the thumbnail decoder: the first byte picks the road, the rest is a tag
// body walked in memory, a picture's first bytes, or a whole file read
// through the reader (held in an anonymous memory file).
#include "media/MP3TagReader.h"
#include "media/Thumbnail.h"
#include "runtime/Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    TagInfo info;
    if (mode & 0x80) {
        // Tag body: the low bits choose version 2, 3 or 4 and the
        // unsynchronisation flag that selects the size encoding.
        CAudioMP3InfoTagReader reader;
        reader.SetHeader(2 + (mode & 3) % 3, (mode & 4) != 0);
        reader.ReadFrames(data, size, info);
    } else if (mode & 0x40) {
        uint32_t width = 0;
        uint32_t height = 0;
        if (CheckPicture(data, size, width, height) && uint64_t{width} * height > kMaxPicturePixels) __builtin_trap();
    } else {
        const int fd = ::memfd_create("tag", MFD_CLOEXEC);
        if (fd < 0) return 0;
        size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::write(fd, data + done, size - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        CAudioMP3InfoTagReader reader;
        if (reader.Open(Utf8ToString("/proc/self/fd/" + std::to_string(fd)))) reader.Read(info);
        ::close(fd);
    }
    // Touch what was gathered so a bad copy shows up here.
    volatile size_t sum = info.GetLengthText().size();
    for (int slot = 0; slot < TagInfo::kPictureSlots; ++slot) {
        if (const TagPicture* picture = info.Picture(slot)) {
            for (unsigned char byte : picture->bytes) sum = sum + byte;
        }
    }
    (void)sum;
    return 0;
}
