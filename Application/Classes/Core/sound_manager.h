#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

#include "Models/user_model.h"

class QSoundEffect;

// The sounds the user can choose, and the call sounds: the ringtone of an incoming call,
// the dial tone of an outgoing call, and single samples for the preferences. Each sound is
// a WAV resource named after it; only names of the fixed lists (and the dial tone) map to
// one. Players are made on the main thread when a sound starts, so no sound device is
// opened before something plays. Qt 6.4's sample cache deadlocks at exit while it still
// loads a sample: the program should not end within moments of starting a sound.
class SoundManager : public IDefaultSounds {
public:
    static std::shared_ptr<SoundManager> sharedManager();
    static void replaceSharedManager(std::shared_ptr<SoundManager> manager);

    // The ringtone a call plays: the local user's by default.
    explicit SoundManager(std::function<QString()> ringtoneSound = {});
    ~SoundManager() override;
    SoundManager(const SoundManager&) = delete;
    SoundManager& operator=(const SoundManager&) = delete;

    static QStringList messageSounds();
    static QStringList ringtones();
    QString defaultMessageSound() const override;
    QString defaultRingtone() const override;
    static QString dialTone();
    // The resource of a named sound; empty for any other name.
    static QUrl urlForSoundNamed(const QString& name);

    // Main thread only.
    void startRingtone();
    void endRingtone();
    void startDialTone();
    void endDialTone();
    void playSampleSoundWithName(const QString& name);

    // The player last made for each use, null before; for tests.
    QSoundEffect* ringtonePlayer() const { return ringtonePlayer_.get(); }
    QSoundEffect* dialTonePlayer() const { return dialTonePlayer_.get(); }
    QSoundEffect* samplePlayer() const { return samplePlayer_.get(); }

private:
    struct PlayerDeleter {
        void operator()(QSoundEffect* player) const;
    };
    using Player = std::unique_ptr<QSoundEffect, PlayerDeleter>;

    // Replaces the player with a new one for the sound, playing; none for an unknown name.
    static void play(Player& player, const QString& name, bool loop);
    static void stop(Player& player);

    std::function<QString()> ringtoneSound_;
    Player ringtonePlayer_;
    Player dialTonePlayer_;
    Player samplePlayer_;
};
