/*
 * Maps a fixed set of sound names to Qt resource URLs and plays them through three independent
 * QSoundEffect slots: the ringtone, the dial tone and preference samples. Each start stops the
 * slot's current effect and builds a fresh one, so a slot holds a player only after its first
 * sound. The ringtone name is asked of a function on every start, by default the current user's
 * choice. A process-wide instance lives in a lazily filled, replaceable slot.
 */
#include "Core/sound_manager.h"

#include <QSoundEffect>

#include <utility>

#include "Foundation/shared_instance.h"
#include "Core/user_manager.h"
#include "sounds.h"

namespace {

SharedInstance<SoundManager>& sharedSlot()
{
    // The factory runs on first access, so no manager exists until something asks for one.
    static SharedInstance<SoundManager> slot([] { return std::make_shared<SoundManager>(); });
    return slot;
}

}  // namespace

std::shared_ptr<SoundManager> SoundManager::sharedManager() { return sharedSlot().get(); }

void SoundManager::replaceSharedManager(std::shared_ptr<SoundManager> manager)
{
    sharedSlot().replace(std::move(manager));
}

SoundManager::SoundManager(std::function<QString()> ringtoneSound) : ringtoneSound_(std::move(ringtoneSound))
{
    // The default reads the user's choice at call time, so a changed ringtone applies to the next
    // call without rebuilding the manager.
    if (!ringtoneSound_) ringtoneSound_ = [] { return UserManager::sharedManager()->user()->ringtoneSound(); };
}

SoundManager::~SoundManager() = default;

void SoundManager::PlayerDeleter::operator()(QSoundEffect* player) const
{
    // Stopping before deletion ends playback, even of a looping effect, before the object goes
    // away.
    player->stop();
    delete player;
}

QStringList SoundManager::messageSounds()
{
    return {QStringLiteral("Basso"), QStringLiteral("Tavlo"), QStringLiteral("Blow"),  QStringLiteral("Bottle"),
            QStringLiteral("Frog"),  QStringLiteral("Funk"),  QStringLiteral("Glass"), QStringLiteral("Hero"),
            QStringLiteral("Morse"), QStringLiteral("Ping"),  QStringLiteral("Pop"),   QStringLiteral("Purr"),
            QStringLiteral("Sosumi"), QStringLiteral("Submarine"), QStringLiteral("Tink"), QStringLiteral("Tock")};
}

QStringList SoundManager::ringtones()
{
    return {QStringLiteral("50s Radio"),  QStringLiteral("Cheap Phone"),  QStringLiteral("Clock Chimes"),
            QStringLiteral("Conga"),      QStringLiteral("Nightlife"),    QStringLiteral("Old Vinyl"),
            QStringLiteral("Rising"),     QStringLiteral("Simple Beeps"), QStringLiteral("Sine Delay"),
            QStringLiteral("Spaceport"),  QStringLiteral("Sunlight"),     QStringLiteral("Telephone")};
}

// The default is whatever sits at index 1 of the message list, so reordering that list changes it.
QString SoundManager::defaultMessageSound() const { return messageSounds().at(1); }

// Index 7 of the ringtone list, "Simple Beeps"; reordering the list changes the default.
QString SoundManager::defaultRingtone() const { return ringtones().at(7); }

QString SoundManager::dialTone() { return QStringLiteral("Default"); }

QUrl SoundManager::urlForSoundNamed(const QString& name)
{
    // A name is never used as a path: only the fixed names lead to a file.
    if (name != dialTone() && !messageSounds().contains(name) && !ringtones().contains(name)) return {};
    QUrl url;
    url.setScheme(QStringLiteral("qrc"));
    // The path comes from the resource helper for a name already checked against the lists, and
    // the qrc scheme makes QSoundEffect load it from the compiled resources.
    url.setPath(tavlo::resources::soundResourcePath(name));
    return url;
}

void SoundManager::play(Player& player, const QString& name, bool loop)
{
    // The old effect is silenced first; for an unknown name it is then destroyed, so the getter
    // returns null rather than a stale player.
    stop(player);
    const QUrl url = urlForSoundNamed(name);
    if (url.isEmpty()) {
        player.reset();
        return;
    }
    Player made(new QSoundEffect);
    made->setSource(url);
    // The effect's full volume: it cannot go above 1.0.
    made->setVolume(1.0f);
    made->setLoopCount(loop ? QSoundEffect::Infinite : 1);
    made->play();
    // Assigning destroys the previous effect through PlayerDeleter only after the new one has
    // begun playing.
    player = std::move(made);
}

void SoundManager::stop(Player& player)
{
    // Stopping keeps the effect, so the test getters still see it until the next start.
    if (player) player->stop();
}

void SoundManager::startRingtone() { play(ringtonePlayer_, ringtoneSound_(), true); }

void SoundManager::endRingtone() { stop(ringtonePlayer_); }

void SoundManager::startDialTone() { play(dialTonePlayer_, dialTone(), true); }

void SoundManager::endDialTone() { stop(dialTonePlayer_); }

void SoundManager::playSampleSoundWithName(const QString& name) { play(samplePlayer_, name, false); }
