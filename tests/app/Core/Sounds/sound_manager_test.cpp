/*
 * Exercises SoundManager's fixed sound names, the WAV resources behind them, its lazily created
 * players and, on a private PulseAudio server, what actually reaches the sound device. One
 * PrivatePulseAudio lives for the whole suite. It is created before the first test and deleted
 * after the last. Each test gets a fresh SoundManager whose ringtone callback reads the fixture's
 * ringtone field, so a test steers the next ringtone by assigning that field. TearDown waits for
 * every player that exists to leave the Loading state, so no test ends while Qt still loads a
 * sample.
 */
#include "Core/sound_manager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSoundEffect>
#include <QUrl>

#include <cmath>
#include <cstring>
#include <iostream>

#include "app/support/app_wait.h"
#include "app/support/private_pulse_audio.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

using PrivatePulseAudio = tavlo::test::private_pulse_audio;

class SoundManagerTest : public testing::Test {
protected:
    // One audio server serves every test in the suite, so its start-up cost is paid once;
    // TearDownTestSuite deletes it and sets the pointer back to null.
    static void SetUpTestSuite() { pulse = new PrivatePulseAudio; }
    static void TearDownTestSuite()
    {
        delete pulse;
        pulse = nullptr;
    }

    // The callback reads ringtone each time it runs, not once at construction, so a change to the
    // field takes effect on the next call that asks for it.
    SoundManager sounds{[this] { return ringtone; }};
    QString ringtone = QStringLiteral("Simple Beeps");
    // Qt's sample cache deadlocks at exit while it still loads a sample, so every player
    // is loaded before the next one replaces it and before the test ends.
    static bool loaded(QSoundEffect* player)
    {
        // A null player counts as loaded because nothing was ever created; otherwise the event
        // loop spins for up to 5 s until the status is anything but Loading, Ready and Error
        // included.
        return !player || spin_until([&] { return player->status() != QSoundEffect::Loading; }, 5s);
    }
    void TearDown() override
    {
        // Each player is checked on its own line, so a failure names the one still loading.
        EXPECT_TRUE(loaded(sounds.ringtonePlayer()));
        EXPECT_TRUE(loaded(sounds.dialTonePlayer()));
        EXPECT_TRUE(loaded(sounds.samplePlayer()));
    }

    // Shared by all tests of the suite and null outside SetUpTestSuite and TearDownTestSuite.
    static PrivatePulseAudio* pulse;
};

PrivatePulseAudio* SoundManagerTest::pulse = nullptr;

TEST_F(SoundManagerTest, the_lists_and_defaults_are_the_fixed_names)
{
    // The sizes pin the list lengths, and the first and last entries pin their order.
    EXPECT_EQ(SoundManager::messageSounds().size(), 16);
    EXPECT_EQ(SoundManager::ringtones().size(), 12);
    EXPECT_EQ(SoundManager::messageSounds().first(), QStringLiteral("Basso"));
    EXPECT_EQ(SoundManager::messageSounds().last(), QStringLiteral("Tock"));
    EXPECT_EQ(SoundManager::ringtones().first(), QStringLiteral("50s Radio"));
    EXPECT_EQ(SoundManager::ringtones().last(), QStringLiteral("Telephone"));
    // The defaults are read from an instance, while the lists and the dial tone are static.
    EXPECT_EQ(sounds.defaultMessageSound(), QStringLiteral("Tavlo"));
    EXPECT_EQ(sounds.defaultRingtone(), QStringLiteral("Simple Beeps"));
    EXPECT_EQ(SoundManager::dialTone(), QStringLiteral("Default"));
}

TEST_F(SoundManagerTest, every_listed_sound_is_an_audible_wav_resource_and_no_other_name_maps)
{
    // Every name the manager can play: 16 message sounds, 12 ringtones and the dial tone, 29 in
    // all.
    QStringList names = SoundManager::messageSounds() + SoundManager::ringtones();
    names << SoundManager::dialTone();
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QUrl url = SoundManager::urlForSoundNamed(name);
        ASSERT_FALSE(url.isEmpty());
        // Prefixing ':' turns the URL path back into a Qt resource path, so the file is read from
        // the compiled-in resources.
        QFile file(QLatin1Char(':') + url.path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // At least a 44-byte WAV header plus 16000 bytes of sample data, which is 8000 16-bit
        // samples.
        ASSERT_GE(bytes.size(), 44 + 16000);
        EXPECT_TRUE(bytes.startsWith("RIFF"));
        // Bytes 8 to 15 hold the WAVE form type followed by the fmt chunk id.
        EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt "));
        std::int16_t peak = 0;
        // Reads the data as 16-bit samples from offset 44, two bytes per step, and stops before a
        // trailing odd byte.
        for (qsizetype i = 44; i + 1 < bytes.size(); i += 2) {
            std::int16_t value;
            std::memcpy(&value, bytes.constData() + i, 2);
            // The peak is the largest absolute sample, so a silent or near-silent file stays below
            // 8000 of the 32767 range.
            peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(value)));
        }
        EXPECT_GT(peak, 8000);
    }
    // Names that differ in case, carry an extension or a trailing space, step out of the resource
    // folder or name no listed sound all map to an empty URL.
    for (const char* other : {"", "basso", "Simple Beeps.wav", "../Default", "/etc/passwd", "Tavlo/../Default",
                              "Default ", "Country Codes"})
        EXPECT_TRUE(SoundManager::urlForSoundNamed(QString::fromLatin1(other)).isEmpty()) << other;
}

TEST_F(SoundManagerTest, players_exist_only_once_a_known_sound_starts)
{
    // No player exists before anything plays, because each one is created on the first start of a
    // known sound.
    EXPECT_EQ(sounds.ringtonePlayer(), nullptr);
    EXPECT_EQ(sounds.dialTonePlayer(), nullptr);
    EXPECT_EQ(sounds.samplePlayer(), nullptr);
    // Stopping what never started does nothing.
    sounds.endRingtone();
    sounds.endDialTone();
    // An unknown name creates no sample player either.
    sounds.playSampleSoundWithName(QStringLiteral("No Such Sound"));
    EXPECT_EQ(sounds.samplePlayer(), nullptr);

    sounds.playSampleSoundWithName(QStringLiteral("Ping"));
    QSoundEffect* first = sounds.samplePlayer();
    ASSERT_NE(first, nullptr);
    // A sample plays once, unlike the dial tone below, which loops without end.
    EXPECT_EQ(first->loopCount(), 1);
    // The first sample must finish loading before Pop replaces it.
    ASSERT_TRUE(loaded(first));
    sounds.playSampleSoundWithName(QStringLiteral("Pop"));
    ASSERT_NE(sounds.samplePlayer(), nullptr);
    // The sample player now points at Pop; the test requires only that it exists, not that it is a
    // new object.
    EXPECT_TRUE(sounds.samplePlayer()->source().path().endsWith(QStringLiteral("/Pop.wav")));

    sounds.startDialTone();
    ASSERT_NE(sounds.dialTonePlayer(), nullptr);
    EXPECT_EQ(sounds.dialTonePlayer()->loopCount(), QSoundEffect::Infinite);
    EXPECT_TRUE(sounds.dialTonePlayer()->source().path().endsWith(QStringLiteral("/Default.wav")));
    sounds.endDialTone();
    // endDialTone stops playback but keeps the player, so it can still be queried.
    EXPECT_FALSE(sounds.dialTonePlayer()->isPlaying());

    // The ringtone is read when it starts: a change applies to the next call.
    sounds.startRingtone();
    // Waiting here keeps the first ringtone from being replaced mid-load by the second
    // startRingtone.
    ASSERT_TRUE(loaded(sounds.ringtonePlayer()));
    ringtone = QStringLiteral("Telephone");
    // Assigning the field alone does not touch the source that is already set.
    EXPECT_TRUE(sounds.ringtonePlayer()->source().path().endsWith(QStringLiteral("/Simple Beeps.wav")));
    sounds.startRingtone();
    // The second start calls the callback again and picks up Telephone.
    EXPECT_TRUE(sounds.ringtonePlayer()->source().path().endsWith(QStringLiteral("/Telephone.wav")));
    sounds.endRingtone();
}

TEST_F(SoundManagerTest, the_ringtone_is_heard_on_the_sound_device_until_it_ends)
{
    // Without the private server there is no sink to listen to, so the test is skipped, not
    // failed, and the server's reason is reported.
    if (!pulse->running()) GTEST_SKIP() << "PulseAudio could not start: " << pulse->problem().toStdString();
    ASSERT_TRUE(pulse->startRecording()) << "the sink's monitor cannot be recorded";
    // levelDuring records the sink's monitor for the given time and yields its RMS level, negative
    // when nothing was recorded, as the message on the next check shows.
    const double before = pulse->levelDuring(800ms);
    ASSERT_GE(before, 0.0) << "nothing recorded";
    // A baseline under 0.001 shows the sink is silent before ringing, so the later level comes
    // from the ringtone.
    EXPECT_LT(before, 0.001);

    sounds.startRingtone();
    // Playback can begin only after loading, so the loop spins until the player reports playing
    // before it measures.
    ASSERT_TRUE(spin_until([&] { return sounds.ringtonePlayer()->isPlaying(); }, 5s));
    const double playing = pulse->levelDuring(2500ms);
    // 0.02 over 2.5 s is twenty times the silence threshold.
    EXPECT_GT(playing, 0.02);

    sounds.endRingtone();
    // A second of slack lets queued audio drain from the server before the level after the
    // ringtone is taken.
    spin_for(1000ms);
    const double after = pulse->levelDuring(600ms);
    EXPECT_GE(after, 0.0);
    EXPECT_LT(after, 0.001);
    // The three levels are printed so a marginal pass or fail can be judged from the log.
    std::cout << "RMS on the sink: before " << before << ", ringing " << playing << ", after " << after << "\n";
}

}  // namespace
