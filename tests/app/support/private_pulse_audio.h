#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/support/app_wait.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace tavlo::test {

// A PulseAudio daemon of the test's own with a null sink as its default sink; the test
// program's sounds go there. Started before anything in the process touches audio.
class private_pulse_audio {
public:
    private_pulse_audio()
    {
        const std::string root = dir_.str();
        QDir(QString::fromStdString(root)).mkpath(QStringLiteral("run"));
        socket_ = root + "/native";
        // Not QProcess: once Qt's child handling is in the process, ThreadSanitizer stops
        // seeing the main thread's locks.
        spawn_options options;
        options.search_path = true;
        options.environment = {{"HOME", root},
                               {"XDG_RUNTIME_DIR", root + "/run"},
                               {"PULSE_RUNTIME_PATH", root + "/run"},
                               {"PULSE_SERVER", std::nullopt}};
        options.arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
                             "--log-target=stderr",
                             "-L", "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                             "-L", "module-null-sink sink_name=" + sinkName().toStdString()};
        log_ = root + "/pulseaudio.log";
        options.output_file = log_;
        daemon_ = spawn_process("pulseaudio", options);
        if (daemon_ < 0) {
            problem_ = QStringLiteral("pulseaudio did not start: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        bool ended = false;
        const bool up = tavlo::test::spin_until(
            [&] {
                if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                    daemon_ = -1;
                    return ended = true;
                }
                const pid_t info = spawn_process("pactl", client({"info"}, "/dev/null"));
                return info > 0 && wait_for_exit(info, std::chrono::seconds(2)) == 0;
            },
            std::chrono::seconds(10));
        if (!up || ended) {
            std::ifstream in(log_);
            problem_ = QStringLiteral("pulseaudio did not come up: %1")
                           .arg(QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {})));
            return;
        }
        qputenv("PULSE_SERVER", server().toUtf8());
    }

    ~private_pulse_audio()
    {
        for (const pid_t process : {recorder_, daemon_}) {
            if (process <= 0) continue;
            ::kill(process, SIGTERM);
            wait_for_exit(process, std::chrono::seconds(5));
        }
    }

    bool running() const { return problem_.isEmpty(); }
    QString problem() const { return problem_; }
    static QString sinkName() { return QStringLiteral("tavlo_test_sink"); }
    QString server() const { return QStringLiteral("unix:") + QString::fromStdString(socket_); }

    // Records the sink's monitor (16-bit mono at 16 kHz) into a file as it comes.
    bool startRecording()
    {
        recording_ = QString::fromStdString(dir_.str()) + QStringLiteral("/recording.raw");
        QFile::remove(recording_);
        // Written as it comes: a recorder ended by a signal keeps what it had.
        spawn_options options = client({"--device=" + sinkName().toStdString() + ".monitor", "--raw", "--format=s16le",
                                        "--channels=1", "--rate=16000", "--latency-msec=50"},
                                       dir_.str() + "/parecord.log");
        options.output_file = recording_.toStdString();
        recorder_ = spawn_process("parecord", options);
        if (recorder_ < 0) return false;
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
    // A client program of this server, its standard error to a file.
    spawn_options client(std::vector<std::string> arguments, const std::string& errors) const
    {
        spawn_options options;
        options.search_path = true;
        options.arguments = std::move(arguments);
        options.environment = {{"PULSE_SERVER", server().toStdString()}};
        options.output_file = errors;
        options.error_file = errors;
        return options;
    }

    tavlo::test::temp_dir dir_;
    std::string socket_;
    std::string log_;
    QString recording_;
    pid_t recorder_ = -1;
    pid_t daemon_ = -1;
    QString problem_;
};

}  // namespace tavlo::test
