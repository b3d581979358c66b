#pragma once

#include "Models/country_model.h"

#include <QString>

#include <cstdint>
#include <functional>

class Button;
class LinkButton;
class PopUpButton;
class QLabel;
class QTextEdit;
class QVBoxLayout;
class QWidget;
class SplashView;
class TextField;

// What the onboarding panes share: sizes, text styles, the country pop-up, the window's
// loading strip and the state numbers they report.
namespace OnboardingPaneLayout {

inline constexpr int paneWidth = 480;
inline constexpr int paneHeight = 530;
inline constexpr int contentWidth = 320;
inline constexpr int fieldHeight = 40;
inline constexpr int buttonHeight = 44;

// The pane's view, named after the pane, with a centred column of `contentWidth`.
SplashView* makePaneView(const QString& paneName);
QVBoxLayout* columnOf(QWidget* paneView);
// The big centred title: a read-only text view named "windowTitle".
QTextEdit* makeWindowTitle(QWidget* parent);
// A centred, word-wrapped grey label.
QLabel* makeMessageLabel(const QString& objectName, QWidget* parent);
Button* makeButton(const QString& objectName, int style, QWidget* parent);
LinkButton* makeLinkButton(const QString& objectName, QWidget* parent);
TextField* makeTextField(const QString& objectName, int type, QWidget* parent);
PopUpButton* makeCountryPopUpButton(QWidget* parent);

// Fills the pop-up with the countries' names, selects the country and shows its flag.
void fillCountryPopUp(PopUpButton* popUp, const CountryModelPtr& country);
// The flag of the country on the pop-up.
void showFlagOfCountry(PopUpButton* popUp, const CountryModelPtr& country);
// The element of the country list at the pop-up's selected index; null when there is none.
CountryModelPtr countryAtSelectedIndex(const PopUpButton* popUp);

// Calls the block on Return or Enter in the widget before the widget sees the key.
void onReturnKey(QWidget* widget, std::function<void()> block);
// Takes the keyboard focus away from whatever holds it in the widget's window.
void clearFirstResponder(QWidget* widget);

// The first-run window's loading strip, started or asked to end on a later turn of the main
// loop. Nothing happens when there is no first-run window.
void queueWindowBeginLoading();
void queueWindowCancelLoading();

void sendOnboardingState(std::int64_t state);
void sendUserType(std::int32_t userType);

}  // namespace OnboardingPaneLayout
