#pragma once

// What a sound server played, judged against the program's sounds. A loaded machine plays a
// sample late, in pieces with gaps of silence where playback waited, and may lose a chunk or
// its start; the judge lines the pieces up with a sound in their order, so a sound heard so
// still matches itself, and another sound or silence still does not.

#include <QByteArray>

#include <string>
#include <vector>

namespace tavlo::test {

// The program's sounds in the order of their pop-up lists.
inline const std::vector<std::string> kMessageSounds{"Basso", "Tavlo", "Blow", "Bottle", "Frog",   "Funk",      "Glass", "Hero",
                                                     "Morse", "Ping",  "Pop",  "Purr",   "Sosumi", "Submarine", "Tink",  "Tock"};
inline const std::vector<std::string> kRingtones{"50s Radio", "Cheap Phone", "Clock Chimes", "Conga",     "Nightlife", "Old Vinyl",
                                                 "Rising",    "Simple Beeps", "Sine Delay",  "Spaceport", "Sunlight",  "Telephone"};

// 16-bit mono samples as -1..1.
std::vector<float> samples_of(const QByteArray& bytes);

// The samples of one of the program's sounds, from its resources (16-bit mono at 16 kHz);
// empty for an unknown name.
std::vector<float> sound_file(const std::string& name);

// How much of a sound was heard: its samples that are not gaps, from the first one on.
int heard_length(const std::vector<float>& heard);

// The sound heard that the judge compares: 0.2 s at 16 kHz, gaps not counted.
inline constexpr int kComparedLength = 3200;

// How well `sound` explains what was heard, -1 to 1; -1 when nothing was heard. The pieces
// heard (up to kComparedLength of them) are lined up with the sound in their order: each
// goes on where the one before ended, or further on by at most the gap between them, as
// playback that waited or lost what it could not play in time. The likeness is the
// correlation of what was heard with the whole stretch of the sound the pieces span, so a
// lost chunk counts against it as silence; it is lowered further as the loudness of the
// pieces strays from following the sound's at one gain, which tells apart sounds that differ
// only in how fast they fade.
double sound_likeness(const std::vector<float>& heard, const std::vector<float>& sound);

}  // namespace tavlo::test
