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
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tavlo::test::spin_for;
using tavlo::test::spin_until;

// A PulseAudio daemon of the test's own with a null sink as its default sink; the test
// program's sounds go there. Started before anything in the process touches audio.
class PrivatePulseAudio {
public:
    PrivatePulseAudio()
    {
        const QString root = QString::fromStdString(dir_.str());
        QDir(root).mkpath(QStringLiteral("run"));
        socket_ = root + QStringLiteral("/native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), root + QStringLiteral("/run"));
        env.remove(QStringLiteral("PULSE_SERVER"));
        daemon_.setProcessEnvironment(env);
        daemon_.setProcessChannelMode(QProcess::MergedChannels);
        daemon_.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                       QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=no"),
                       QStringLiteral("--log-target=stderr"),
                       QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(socket_),
                       QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=%1").arg(sinkName())});
        if (!daemon_.waitForStarted(5000)) {
            problem_ = QStringLiteral("pulseaudio did not start: %1").arg(daemon_.errorString());
            return;
        }
        const bool up = spin_until(
            [&] {
                if (daemon_.state() != QProcess::Running) return true;
                QProcess info;
                info.setProcessEnvironment(clientEnvironment());
                info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
                return info.waitForFinished(2000) && info.exitCode() == 0;
            },
            10s);
        if (!up || daemon_.state() != QProcess::Running) {
            problem_ = QStringLiteral("pulseaudio did not come up: %1").arg(QString::fromLocal8Bit(daemon_.readAll()));
            return;
        }
        qputenv("PULSE_SERVER", server().toUtf8());
    }

    ~PrivatePulseAudio()
    {
        for (QProcess* process : {&recorder_, &daemon_}) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    bool running() const { return problem_.isEmpty(); }
    QString problem() const { return problem_; }
    static QString sinkName() { return QStringLiteral("tavlo_test_sink"); }
    QString server() const { return QStringLiteral("unix:") + socket_; }
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), server());
        return env;
    }

    // Records the sink's monitor (16-bit mono at 16 kHz) into a file as it comes.
    bool startRecording()
    {
        recording_ = QString::fromStdString(dir_.str()) + QStringLiteral("/recording.raw");
        QFile::remove(recording_);
        recorder_.setProcessEnvironment(clientEnvironment());
        // Written as it comes: a recorder ended by a signal keeps what it had.
        recorder_.setStandardOutputFile(recording_);
        recorder_.start(QStringLiteral("parecord"),
                        {QStringLiteral("--device=%1.monitor").arg(sinkName()), QStringLiteral("--raw"),
                         QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"), QStringLiteral("--rate=16000"),
                         QStringLiteral("--latency-msec=50")});
        if (!recorder_.waitForStarted(5000)) return false;
        return spin_until([&] { return recordedBytes() > 0; }, 10s);
    }

    qint64 recordedBytes() const { return QFileInfo(recording_).size(); }

    // The RMS level, 0 to 1, of what was recorded between two byte offsets; -1 for none.
    double rms(qint64 from, qint64 to) const
    {
        QFile raw(recording_);
        if (!raw.open(QIODevice::ReadOnly) || !raw.seek(from & ~qint64(1))) return -1.0;
        const QByteArray bytes = raw.read(to - from);
        const qsizetype samples = bytes.size() / 2;
        if (samples == 0) return -1.0;
        double sum = 0.0;
        for (qsizetype i = 0; i < samples; ++i) {
            std::int16_t value;
            std::memcpy(&value, bytes.constData() + 2 * i, 2);
            sum += (value / 32768.0) * (value / 32768.0);
        }
        return std::sqrt(sum / static_cast<double>(samples));
    }

    // The level of what the sink plays during the next stretch of time.
    double levelDuring(std::chrono::milliseconds duration) const
    {
        const qint64 from = recordedBytes();
        spin_for(duration);
        return rms(from, recordedBytes());
    }

private:
    tavlo::test::temp_dir dir_;
    QString socket_;
    QString recording_;
    QProcess recorder_;
    QProcess daemon_;
    QString problem_;
};

class SoundManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { pulse = new PrivatePulseAudio; }
    static void TearDownTestSuite()
    {
        delete pulse;
        pulse = nullptr;
    }

    SoundManager sounds{[this] { return ringtone; }};
    QString ringtone = QStringLiteral("Simple Beeps");
    // Qt's sample cache deadlocks at exit while it still loads a sample, so every player
    // is loaded before the next one replaces it and before the test ends.
    static bool loaded(QSoundEffect* player)
    {
        return !player || spin_until([&] { return player->status() != QSoundEffect::Loading; }, 5s);
    }
    void TearDown() override
    {
        EXPECT_TRUE(loaded(sounds.ringtonePlayer()));
        EXPECT_TRUE(loaded(sounds.dialTonePlayer()));
        EXPECT_TRUE(loaded(sounds.samplePlayer()));
    }

    static PrivatePulseAudio* pulse;
};

PrivatePulseAudio* SoundManagerTest::pulse = nullptr;

TEST_F(SoundManagerTest, the_lists_and_defaults_are_the_fixed_names)
{
    EXPECT_EQ(SoundManager::messageSounds().size(), 16);
    EXPECT_EQ(SoundManager::ringtones().size(), 12);
    EXPECT_EQ(SoundManager::messageSounds().first(), QStringLiteral("Basso"));
    EXPECT_EQ(SoundManager::messageSounds().last(), QStringLiteral("Tock"));
    EXPECT_EQ(SoundManager::ringtones().first(), QStringLiteral("50s Radio"));
    EXPECT_EQ(SoundManager::ringtones().last(), QStringLiteral("Telephone"));
    EXPECT_EQ(sounds.defaultMessageSound(), QStringLiteral("Tavlo"));
    EXPECT_EQ(sounds.defaultRingtone(), QStringLiteral("Simple Beeps"));
    EXPECT_EQ(SoundManager::dialTone(), QStringLiteral("Default"));
}

TEST_F(SoundManagerTest, every_listed_sound_is_an_audible_wav_resource_and_no_other_name_maps)
{
    QStringList names = SoundManager::messageSounds() + SoundManager::ringtones();
    names << SoundManager::dialTone();
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QUrl url = SoundManager::urlForSoundNamed(name);
        ASSERT_FALSE(url.isEmpty());
        QFile file(QLatin1Char(':') + url.path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ASSERT_GE(bytes.size(), 44 + 16000);
        EXPECT_TRUE(bytes.startsWith("RIFF"));
        EXPECT_EQ(bytes.mid(8, 8), QByteArray("WAVEfmt "));
        std::int16_t peak = 0;
        for (qsizetype i = 44; i + 1 < bytes.size(); i += 2) {
            std::int16_t value;
            std::memcpy(&value, bytes.constData() + i, 2);
            peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(value)));
        }
        EXPECT_GT(peak, 8000);
    }
    for (const char* other : {"", "basso", "Simple Beeps.wav", "../Default", "/etc/passwd", "Tavlo/../Default",
                              "Default ", "Country Codes"})
        EXPECT_TRUE(SoundManager::urlForSoundNamed(QString::fromLatin1(other)).isEmpty()) << other;
}

TEST_F(SoundManagerTest, players_exist_only_once_a_known_sound_starts)
{
    EXPECT_EQ(sounds.ringtonePlayer(), nullptr);
    EXPECT_EQ(sounds.dialTonePlayer(), nullptr);
    EXPECT_EQ(sounds.samplePlayer(), nullptr);
    // Stopping what never started does nothing.
    sounds.endRingtone();
    sounds.endDialTone();
    sounds.playSampleSoundWithName(QStringLiteral("No Such Sound"));
    EXPECT_EQ(sounds.samplePlayer(), nullptr);

    sounds.playSampleSoundWithName(QStringLiteral("Ping"));
    QSoundEffect* first = sounds.samplePlayer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->loopCount(), 1);
    ASSERT_TRUE(loaded(first));
    sounds.playSampleSoundWithName(QStringLiteral("Pop"));
    ASSERT_NE(sounds.samplePlayer(), nullptr);
    EXPECT_TRUE(sounds.samplePlayer()->source().path().endsWith(QStringLiteral("/Pop.wav")));

    sounds.startDialTone();
    ASSERT_NE(sounds.dialTonePlayer(), nullptr);
    EXPECT_EQ(sounds.dialTonePlayer()->loopCount(), QSoundEffect::Infinite);
    EXPECT_TRUE(sounds.dialTonePlayer()->source().path().endsWith(QStringLiteral("/Default.wav")));
    sounds.endDialTone();
    EXPECT_FALSE(sounds.dialTonePlayer()->isPlaying());

    // The ringtone is read when it starts: a change applies to the next call.
    sounds.startRingtone();
    ASSERT_TRUE(loaded(sounds.ringtonePlayer()));
    ringtone = QStringLiteral("Telephone");
    EXPECT_TRUE(sounds.ringtonePlayer()->source().path().endsWith(QStringLiteral("/Simple Beeps.wav")));
    sounds.startRingtone();
    EXPECT_TRUE(sounds.ringtonePlayer()->source().path().endsWith(QStringLiteral("/Telephone.wav")));
    sounds.endRingtone();
}

TEST_F(SoundManagerTest, the_ringtone_is_heard_on_the_sound_device_until_it_ends)
{
    if (!pulse->running()) GTEST_SKIP() << "PulseAudio could not start: " << pulse->problem().toStdString();
    ASSERT_TRUE(pulse->startRecording()) << "the sink's monitor cannot be recorded";
    const double before = pulse->levelDuring(800ms);
    ASSERT_GE(before, 0.0) << "nothing recorded";
    EXPECT_LT(before, 0.001);

    sounds.startRingtone();
    ASSERT_TRUE(spin_until([&] { return sounds.ringtonePlayer()->isPlaying(); }, 5s));
    const double playing = pulse->levelDuring(2500ms);
    EXPECT_GT(playing, 0.02);

    sounds.endRingtone();
    spin_for(1000ms);
    const double after = pulse->levelDuring(600ms);
    EXPECT_GE(after, 0.0);
    EXPECT_LT(after, 0.001);
    std::cout << "RMS on the sink: before " << before << ", ringing " << playing << ", after " << after << "\n";
}

}  // namespace
