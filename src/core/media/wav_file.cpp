/*
 * Reads and writes 16-bit PCM WAV files for the file sound device. read_wav loads the whole file,
 * walks its RIFF chunks and mixes the data chunk down to mono. wav_writer streams mono samples
 * after a 44-byte header whose length fields update_header() rewrites in place. So open() must
 * come before write(), and close(), which the destructor also runs, leaves the final lengths in
 * the header.
 */
#include "core/media/wav_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace media {
namespace {

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// Size of the header that update_header() writes: the RIFF descriptor, a 16-byte fmt chunk and the
// data chunk's header; the samples start right after it.
constexpr std::size_t header_size = 44;

}  // namespace

bool read_wav(const std::string& path, wav_audio& audio)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    unsigned channels = 0;
    unsigned rate = 0;
    bool have_format = false;
    std::size_t at = 12;
    // Each pass reads one chunk header (a four-byte id and a four-byte length) at offset at.
    // Unknown chunks are skipped, and a data chunk seen before fmt makes the file refused.
    while (bytes.size() - at >= 8) {
        const unsigned char* chunk = bytes.data() + at;
        const std::uint32_t length = le32(chunk + 4);
        const std::size_t body = at + 8;
        // A writer that died before fixing the header leaves a zero or overlong data length.
        const std::size_t available = bytes.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || available < 16) return false;
            const unsigned char* f = bytes.data() + body;
            // Only format tag 1 (PCM) with 16 bits per sample is accepted; the block align and
            // byte rate fields are not checked.
            if (le16(f) != 1 || le16(f + 14) != 16) return false;
            channels = le16(f + 2);
            rate = le32(f + 4);
            if (channels == 0 || rate == 0) return false;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return false;
            // A partial frame at the end is dropped. For stereo a frame is 4 bytes, so 10 usable
            // bytes become 8, giving two mono samples; a frame with L=100 and R=-50 averages to
            // 25.
            std::size_t usable = length == 0 || length > available ? available : length;
            const std::size_t frame = 2 * std::size_t(channels);
            usable -= usable % frame;
            audio.sample_rate = rate;
            audio.samples.clear();
            audio.samples.reserve(usable / frame);
            const unsigned char* d = bytes.data() + body;
            for (std::size_t i = 0; i < usable; i += frame) {
                long sum = 0;
                for (unsigned c = 0; c < channels; ++c) sum += static_cast<std::int16_t>(le16(d + i + 2 * c));
                audio.samples.push_back(static_cast<std::int16_t>(sum / long(channels)));
            }
            return true;
        }
        // A non-data chunk that runs past the file cannot be skipped. Chunk bodies are padded to
        // an even length, so an odd length steps one byte further.
        if (length > available) return false;
        at = body + length + (length & 1);
    }
    return false;
}

wav_writer::~wav_writer() { close(); }

bool wav_writer::open(const std::string& path, unsigned sample_rate)
{
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return false;
    sample_rate_ = sample_rate;
    data_bytes_ = 0;
    update_header();
    return true;
}

void wav_writer::write(const std::int16_t* samples, std::size_t count)
{
    if (!file_) return;
    // Caps the sample count so the RIFF size (header plus data) still fits in 32 bits; samples
    // beyond that are dropped without notice.
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - header_size - data_bytes_;
    count = std::min<std::size_t>(count, room / 2);
    unsigned char buffer[2 * 960];
    while (count > 0) {
        const std::size_t n = std::min<std::size_t>(count, sizeof buffer / 2);
        for (std::size_t i = 0; i < n; ++i) put16(buffer + 2 * i, static_cast<std::uint16_t>(samples[i]));
        // On a short write the rest is abandoned, and the failed chunk is not counted in
        // data_bytes_.
        if (std::fwrite(buffer, 2, n, file_) != n) return;
        data_bytes_ += static_cast<std::uint32_t>(2 * n);
        samples += n;
        count -= n;
    }
}

void wav_writer::update_header()
{
    if (!file_) return;
    unsigned char h[header_size];
    std::memcpy(h, "RIFF", 4);
    // Example: mono at 8000 Hz after 160 samples gives data_bytes_ 320, a RIFF size of 36 + 320 =
    // 356, a byte rate of 16000 and a block align of 2.
    put32(h + 4, std::uint32_t(header_size - 8) + data_bytes_);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, sample_rate_);
    put32(h + 28, sample_rate_ * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes_);
    // The header is rewritten at the start of the file and the position is restored to the old
    // end, but never to a point before byte 44, so the next write() appends after the samples
    // instead of over the header.
    const long end = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, file_);
    std::fseek(file_, end < long(header_size) ? long(header_size) : end, SEEK_SET);
    std::fflush(file_);
}

void wav_writer::close()
{
    if (!file_) return;
    update_header();
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace media
