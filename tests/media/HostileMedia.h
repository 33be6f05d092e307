// Downloaded files made to cost the play-item builder time or memory, and
// ordinary files to compare them with; made at run time in a folder, for the
// media tests and the play-item benchmark alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MediaInput {
    std::string name;  // what it is, for messages and the benchmark's table
    std::string path;
    bool hostile = true;
    // What the play item must hold: a thumbnail or none; a length equal to
    // `length`, or (when `anyLength`) any length without a "-".
    bool thumbnail = false;
    bool anyLength = false;
    std::string length;
};

// Makes every input in `folder` (which must exist); throws when one cannot
// be made (the ffmpeg command missing, say). `withLargeFiles` adds a video of
// ten minutes that never gives a frame, which takes ffmpeg a while to make,
// and an MP3 file of 40 MiB.
std::vector<MediaInput> MakeMediaInputs(const std::string& folder, bool withLargeFiles = false);

// The bytes of a PNG of width x height black pixels, compressed as it is
// written, so a picture of hundreds of megapixels costs little to make.
// `bitDepth` 8 or 16 bits a channel, RGB.
std::vector<unsigned char> LargeBlackPng(uint32_t width, uint32_t height, int bitDepth = 8);

// Sets every 32-bit duration of an MP4 file's movie, track and media
// headers (and of its edit lists) to `duration`, and the time scales of its
// movie and media headers to `timescale`.
void PatchMp4Durations(const std::string& path, uint32_t duration, uint32_t timescale);

// An MP3 file with a tag, a TLEN of 4m 12s and `picture` as its cover.
std::vector<unsigned char> Mp3WithCoverPicture(const std::string& mime, const std::vector<unsigned char>& picture);
// A grey progressive JPEG of side x side pixels, all of it in its first
// scan, followed by `extraScans` scans of 17 bytes that each make the decoder
// go over every block again.
std::vector<unsigned char> ProgressiveJpegWithScans(uint32_t side, uint32_t extraScans);
// A GIF of `frames` 1x1 frames: 23 bytes each to store, every one decoded.
std::vector<unsigned char> ManyFrameGif(uint32_t frames);

// Inputs that pass every cap of the in-process readers and still take
// minutes or gigabytes there: only the media helper may decode them. Among
// them a pipe named .mp4. Throws as MakeMediaInputs does. Without
// `withLargeFiles` only the quick ones: a GIF of many frames and the pipe.
std::vector<MediaInput> MakeHelperBombs(const std::string& folder, bool withLargeFiles = false);
