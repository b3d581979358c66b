#pragma once

class QString;

// Text that comes from other people (nicknames, messages, names from the address book) as
// the interface shows it and as the input checks take it.
class PeerTextFormatter {
public:
    // The text between a first-strong isolate and its pop, so that a direction override in
    // it cannot turn around what is shown next to it. Isolate marks inside that close more
    // than they open are dropped, and isolates the text leaves open are closed before ours,
    // so that what follows the text on the same line stays outside. A text without
    // right-to-left characters or direction marks reads the same either way and is returned
    // as it is.
    static QString isolated(const QString& text);
    // Whether the text holds a control character or an invisible format character (direction
    // marks, embeddings, overrides, isolates and tags among them), wherever in Unicode. The
    // joiners that scripts and emoji sequences need do not count.
    static bool hasControlOrFormatCharacter(const QString& text);
    // Whether the text draws anything at all: one character that is not a mark, a space, a
    // filler, a blank pattern, or a control or format character.
    static bool hasVisibleCharacter(const QString& text);
    // Whether another person's name may stand as a contact's nickname: a valid nickname
    // (NicknameFormatter) with a visible character, and without control or format characters,
    // line or paragraph breaks, or letters that show as nothing, any of which could make it
    // read as another name or as no name.
    static bool isAcceptableName(const QString& name);
};
