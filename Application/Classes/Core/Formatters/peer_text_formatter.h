#pragma once

class QString;

// Text that comes from other people (nicknames, messages, names from the address book) as
// the interface shows it and as the input checks take it.
class PeerTextFormatter {
public:
    // The text between a first-strong isolate and its pop, so that a direction override in
    // it cannot turn around what is shown next to it. Isolate marks inside that close more
    // than they open are dropped. A text without right-to-left characters or direction
    // marks reads the same either way and is returned as it is.
    static QString isolated(const QString& text);
    // Whether the text holds a control character or an invisible format character (direction
    // marks, embeddings, overrides and isolates among them). The joiners that scripts and
    // emoji sequences need do not count.
    static bool hasControlOrFormatCharacter(const QString& text);
};
