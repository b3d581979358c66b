/*
 * Checks the WAV writer and reader together. A file is read back while it is still growing, and
 * again after it is closed. A header whose data length is behind the samples on disk must still
 * yield every sample. Empty, foreign, damaged and missing files must be refused.
 */
#include "core/media/wav_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/media/audio_analysis.h"
#include "support/temp_dir.h"

namespace media {
namespace {

// Reads the whole file as raw bytes, so cases can be built from it with single bytes changed.
std::vector<char> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(WavFile, WhatIsWrittenReadsBackWhileItGrowsAndAfter)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/speaker.wav";
    const auto samples = test::tone(440, 8000, 0.5);
    wav_writer writer;
    ASSERT_TRUE(writer.open(path, 8000));
    writer.write(samples.data(), 1000);
    // Without this update the open file's header would not yet show the first 1000 samples.
    writer.update_header();
    wav_audio partial;
    ASSERT_TRUE(read_wav(path, partial));
    EXPECT_EQ(partial.samples.size(), 1000u);
    writer.write(samples.data() + 1000, samples.size() - 1000);
    writer.close();
    wav_audio whole;
    ASSERT_TRUE(read_wav(path, whole));
    EXPECT_EQ(whole.sample_rate, 8000u);
    EXPECT_EQ(whole.samples, samples);
}

// A writer killed before it fixed the header leaves a shorter data length than the file
// holds (or none): what is there is read. Damaged or foreign files are refused.
TEST(WavFile, ToleratesAStaleLengthAndRefusesWhatItCannotRead)
{
    tavlo::test::temp_dir dir;
    const std::string path = dir.str() + "/a.wav";
    const auto samples = test::tone(440, 8000, 0.1);
    {
        wav_writer writer;
        ASSERT_TRUE(writer.open(path, 8000));
        // The header is fixed before any samples are written, so the copy carries a data length
        // behind the 800 samples on disk.
        writer.update_header();
        writer.write(samples.data(), samples.size());
        // Flushes every open C output stream, so the copy taken next holds the samples.
        std::fflush(nullptr);
        const auto bytes = file_bytes(path);
        write_bytes(dir.str() + "/stale.wav", bytes);
    }
    wav_audio audio;
    ASSERT_TRUE(read_wav(dir.str() + "/stale.wav", audio));
    EXPECT_EQ(audio.samples.size(), samples.size());

    const auto good = file_bytes(path);
    struct bad_case {
        const char* name;
        std::vector<char> bytes;
    };
    auto changed = [&](std::size_t at, char value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    // The offsets follow the standard 44-byte header: format tag at 20, channels at 22, bits per
    // sample at 34, and the fmt chunk ends at 36. The last case adds a LIST chunk whose length
    // points past the end of the file.
    const std::vector<bad_case> cases{
        {"empty", {}},
        {"not RIFF", changed(0, 'X')},
        {"8-bit samples", changed(34, 8)},
        {"compressed format", changed(20, 3)},
        {"no channels", changed(22, 0)},
        {"header only", std::vector<char>(good.begin(), good.begin() + 36)},
        {"chunk longer than the file", [&] { auto b = std::vector<char>(good.begin(), good.begin() + 36); b.insert(b.end(), {'L', 'I', 'S', 'T', 0x7f, 0, 0, 0}); return b; }()},
    };
    for (const auto& c : cases) {
        write_bytes(dir.str() + "/bad.wav", c.bytes);
        EXPECT_FALSE(read_wav(dir.str() + "/bad.wav", audio)) << c.name;
    }
    EXPECT_FALSE(read_wav(dir.str() + "/missing.wav", audio));
}

}  // namespace
}  // namespace media
