#pragma once

// Puts the modal alert dialog in place as the alert manager's presenter. Called once by every
// program that has windows, before anything may raise an alert.
void installAlertDialog();
