#pragma once

// Puts the modal alert dialog in place as the alert manager's presenter. Called once by every
// program that has windows, before anything may raise an alert.
void installAlertDialog();

class QString;

// The least width of an alert whose window title is the given one, so that the title shows
// whole beside the window manager's buttons.
int alertDialogWidthForTitle(const QString& title);
