#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/support/app_wait.h"
#include "support/temp_dir.h"

namespace tavlo::test {

// A PulseAudio daemon of the test's own with a null sink as its default sink; the test
// program's sounds go there. Started before anything in the process touches audio.
class private_pulse_audio {
public:
    private_pulse_audio()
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
        const bool up = tavlo::test::spin_until(
            [&] {
                if (daemon_.state() != QProcess::Running) return true;
                QProcess info;
                info.setProcessEnvironment(clientEnvironment());
                info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
                return info.waitForFinished(2000) && info.exitCode() == 0;
            },
            std::chrono::seconds(10));
        if (!up || daemon_.state() != QProcess::Running) {
            problem_ = QStringLiteral("pulseaudio did not come up: %1").arg(QString::fromLocal8Bit(daemon_.readAll()));
            return;
        }
        qputenv("PULSE_SERVER", server().toUtf8());
    }

    ~private_pulse_audio()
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
        return tavlo::test::spin_until([&] { return recordedBytes() > 0; }, std::chrono::seconds(10));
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

    // What was recorded between two byte offsets: 16-bit mono samples at 16 kHz.
    QByteArray recorded(qint64 from, qint64 to) const
    {
        QFile raw(recording_);
        if (!raw.open(QIODevice::ReadOnly) || !raw.seek(from & ~qint64(1))) return {};
        return raw.read((to - (from & ~qint64(1))) & ~qint64(1));
    }

    // The level of what the sink plays during the next stretch of time.
    double levelDuring(std::chrono::milliseconds duration) const
    {
        const qint64 from = recordedBytes();
        tavlo::test::spin_for(duration);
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

}  // namespace tavlo::test
