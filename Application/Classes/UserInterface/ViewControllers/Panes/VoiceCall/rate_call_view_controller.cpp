/*
 * Builds the pane that asks the user to rate a finished call and sends the answer. loadView lays
 * out the contact bar, the question, three radio choices that each carry their rating as a
 * property, and Cancel and Submit, then groups the choices so only one can be selected. Choosing a
 * rating enables Submit. Submit hands the chosen rating to the analytics provider once and posts
 * kDidCompleteRateVoiceCall when the provider answers; Cancel posts it at once. The session is
 * fixed at construction and only supplies the contact's name.
 */
#include "UserInterface/ViewControllers/Panes/VoiceCall/rate_call_view_controller.h"

#include "Core/Formatters/peer_text_formatter.h"
#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "Foundation/dispatch_queue.h"
#include "Foundation/notification_center.h"
#include "Foundation/notification_names.h"
#include "Core/analytics_provider.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Base/localize.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Base/view.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/pane_keys.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The pane's measures, in points.
constexpr int kViewWidth = 600;
constexpr int kViewHeight = 460;
constexpr int kDetailsBarHeight = 47;
constexpr int kRadioSize = 20;
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 36;

// Which rating each choice sends, kept on the button.
const char* const kRatingProperty = "callRating";

// Both Cancel and the rating callback end here. When called on the main thread it posts at once;
// from any other thread, such as wherever the analytics provider runs its completion, the post is
// queued to the main thread.
void postDidComplete()
{
    auto post = [] { NotificationCenter::defaultCenter().post(QString::fromLatin1(kDidCompleteRateVoiceCall)); };
    if (isMainThread())
        post();
    else
        runOnMain(post);
}

}  // namespace

std::shared_ptr<RateCallViewController> RateCallViewController::controllerWithSession(VoiceCallSessionPtr session)
{
    return std::make_shared<RateCallViewController>(std::move(session));
}

RateCallViewController::RateCallViewController(VoiceCallSessionPtr session) : session_(std::move(session)) {}

RateCallViewController::~RateCallViewController() = default;

// Reads the rating that loadView stored on the button. A null button gives 0, and so does a button
// without the property, since an invalid QVariant converts to 0. No real choice sends 0, because
// the three ratings are 1 to 3.
std::int64_t RateCallViewController::ratingForButton(const RadioButton* button)
{
    return button ? button->property(kRatingProperty).toLongLong() : 0;
}

void RateCallViewController::loadView()
{
    auto* view = new View();
    view->setObjectName(QStringLiteral("RateCallViewController"));
    view->resize(kViewWidth, kViewHeight);
    const QColor barColor = ColorExtensions::colorWithHex(QStringLiteral("#F2F2F2"));

    callDetailsBar_ = new View(view);
    callDetailsBar_->setObjectName(QStringLiteral("callDetailsBar"));
    callDetailsBar_->setFixedHeight(kDetailsBarHeight);
    callDetailsBar_->setBackgroundColor(barColor);
    // Left empty here; the end of loadView fills it from the session's contact.
    contactNameLabel_ = plainLabel(QStringLiteral("contactNameLabel"), {}, callDetailsBar_);
    contactNameLabel_->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 15));
    contactNameLabel_->setStyleSheet(QStringLiteral("color: #333333;"));
    auto* barLayout = new QHBoxLayout(callDetailsBar_);
    barLayout->setContentsMargins(20, 0, 20, 0);
    barLayout->addWidget(contactNameLabel_);

    divider_ = new View(view);
    divider_->setObjectName(QStringLiteral("divider"));
    divider_->setFixedHeight(1);
    divider_->setBackgroundColor(barColor);

    auto* question = plainLabel(QStringLiteral("questionLabel"), {}, view);
    question->setFont(applicationFont(QStringLiteral("OpenSans-Light"), 22));
    question->setStyleSheet(QStringLiteral("color: #333333;"));
    question->setAlignment(Qt::AlignHCenter);
    localizeWithString(question, QStringLiteral("RATE_CALL_QUESTION"));

    // The three choice rows stack here. choicesBox below centres the whole column between two
    // equal stretches.
    auto* choices = new QVBoxLayout();
    choices->setSpacing(14);
    // Captures the layout and the view by reference, so it is only called inside loadView. The
    // connection uses this as its context, so clicks stop reaching the controller once the
    // controller is gone.
    auto makeChoice = [&](const QString& name, const QString& textKey, std::int64_t rating) {
        auto* button = new RadioButton(QStringLiteral("rate-call-radio"), view);
        button->setObjectName(name);
        button->setFixedSize(kRadioSize, kRadioSize);
        button->setCursor(Qt::PointingHandCursor);
        button->setProperty(kRatingProperty, QVariant::fromValue<qlonglong>(rating));
        auto* label = plainLabel(name + QStringLiteral("Label"), {}, view);
        label->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
        label->setStyleSheet(QStringLiteral("color: #333333;"));
        localizeWithString(label, textKey);
        label->setBuddy(button);
        auto* row = new QHBoxLayout();
        row->setSpacing(10);
        row->addWidget(button);
        row->addWidget(label);
        row->addStretch(1);
        choices->addLayout(row);
        QObject::connect(button, &QAbstractButton::clicked, this, [this, button] { didSelectRateCallOption(button); });
        return button;
    };
    droppedCallButton_ = makeChoice(QStringLiteral("droppedCallButton"), QStringLiteral("RATE_CALL_DROPPED"),
                                    RateCallDroppedRating);
    badQualityButton_ = makeChoice(QStringLiteral("badQualityButton"), QStringLiteral("RATE_CALL_BAD_QUALITY"),
                                   RateCallBadQualityRating);
    goodQualityButton_ = makeChoice(QStringLiteral("goodQualityButton"), QStringLiteral("RATE_CALL_GOOD_QUALITY"),
                                    RateCallGoodQualityRating);

    submitButton_ = new Button(view);
    submitButton_->setObjectName(QStringLiteral("submitButton"));
    cancelButton_ = new Button(view);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    for (Button* button : {submitButton_.data(), cancelButton_.data()}) {
        button->setFixedSize(kButtonWidth, kButtonHeight);
        button->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 14));
        button->setCursor(Qt::PointingHandCursor);
    }
    localizeWithString(submitButton_.data(), QStringLiteral("RATE_CALL_SUBMIT"));
    localizeWithString(cancelButton_.data(), QStringLiteral("CANCEL"));
    QObject::connect(submitButton_, &QAbstractButton::clicked, this, [this] { didPressSubmitButton(); });
    QObject::connect(cancelButton_, &QAbstractButton::clicked, this, [this] { didPressCancelButton(); });

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(16);
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(submitButton_);
    buttons->addStretch(1);

    auto* choicesBox = new QHBoxLayout();
    choicesBox->addStretch(1);
    choicesBox->addLayout(choices);
    choicesBox->addStretch(1);

    // From the top come the 47-point bar, the 1-point divider, then the question, the choices and
    // the buttons, with 28 and 36 points between them. The spare height is split 1 to 2 by the two
    // stretches, which puts the content above the middle. For example, with 90 points to spare, 30
    // go above the question and 60 below the buttons, plus the 40-point bottom margin.
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 40);
    layout->setSpacing(0);
    layout->addWidget(callDetailsBar_);
    layout->addWidget(divider_);
    layout->addStretch(1);
    layout->addWidget(question);
    layout->addSpacing(28);
    layout->addLayout(choicesBox);
    layout->addSpacing(36);
    layout->addLayout(buttons);
    layout->addStretch(2);

    setView(view);
    // The keyboard comes onto the first choice, where Space chooses it.
    PaneKeys::install(view, submitButton_, cancelButton_, droppedCallButton_);

    // With no session or no contact the name is empty, and a contact without a display name also
    // gives an empty string.
    const ContactModelPtr contact = session_ ? session_->contact() : nullptr;
    contactNameLabel_->setText(contact ? PeerTextFormatter::isolated(contact->displayName().value_or(QString())) : QString());
    submitButton_->setButtonStyle(0);
    cancelButton_->setButtonStyle(1);
    // Stays off until didSelectRateCallOption sees a choice.
    submitButton_->setEnabled(false);
    // Built only after all three buttons exist; the group keeps one choice selected at a time.
    rateCallRadioButtonGroup_ = RadioButtonGroup::radioButtonGroupWithButtons(
        {droppedCallButton_.data(), badQualityButton_.data(), goodQualityButton_.data()});
}

void RateCallViewController::didSelectRateCallOption(RadioButton* button)
{
    // The returned view is discarded. The call comes before the radio group and the Submit button,
    // both made in loadView, are used.
    view();
    rateCallRadioButtonGroup_->setSelectedButton(button);
    // Once a rating has been submitted, a later choice never turns Submit back on.
    submitButton_->setEnabled(!submitted_ && rateCallRadioButtonGroup_->selectedButton() != nullptr);
}

void RateCallViewController::didPressSubmitButton()
{
    view();
    RadioButton* selected = rateCallRadioButtonGroup_->selectedButton();
    // The press does nothing without a choice or after the first submission.
    if (!selected || submitted_) return;
    // One rating per call: a second click while the first is on its way sends nothing.
    submitted_ = true;
    submitButton_->setEnabled(false);
    // The completion runs whatever the OptionalError holds, so the pane closes on failure as it
    // does on success.
    AnalyticsProvider::sharedProvider()->reportCallRating(ratingForButton(selected),
                                                          [](const OptionalError&) { postDidComplete(); });
}

// Ends the pane without reporting any rating.
void RateCallViewController::didPressCancelButton() { postDidComplete(); }
