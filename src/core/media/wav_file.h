#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace media {

// 16-bit PCM WAV files, the file sound device's microphone and speaker.
struct wav_audio {
    unsigned sample_rate = 0;
    // Mono: several channels are mixed down on reading.
    std::vector<std::int16_t> samples;
};

// Reads a 16-bit PCM WAV; false for anything else or a damaged file.
bool read_wav(const std::string& path, wav_audio& audio);

// Writes mono 16-bit PCM as it comes; the header's lengths are brought up to date by
// update_header() and close(), so the file is readable while it grows.
class wav_writer {
public:
    wav_writer() = default;
    ~wav_writer();
    wav_writer(const wav_writer&) = delete;
    wav_writer& operator=(const wav_writer&) = delete;

    bool open(const std::string& path, unsigned sample_rate);
    void write(const std::int16_t* samples, std::size_t count);
    void update_header();
    void close();
    bool is_open() const { return file_ != nullptr; }

private:
    std::FILE* file_ = nullptr;
    unsigned sample_rate_ = 0;
    std::uint32_t data_bytes_ = 0;
};

}  // namespace media
