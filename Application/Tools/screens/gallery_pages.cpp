/*
 * Builds gallery pages for the basic controls, draws the sample images those pages ask
 * ImageResources for, captures any widget as a pixmap, and keeps the registry that page files fill
 * through static GalleryRegistration objects. A page is a name plus a function; its widgets are
 * built, captured and destroyed only when that function runs. galleryPages lists the control pages
 * defined here first, then basePages(), then each registered area in the key order of a std::map.
 * Small services whose calls do nothing, or answer at once with empty results, keep the drawn
 * pages from reaching real calls or users.
 */
#include "gallery_pages.h"

#include <map>
#include <string>

#include "UserInterface/Controls/Buttons/button.h"
#include "UserInterface/Controls/Buttons/image_buttons.h"
#include "UserInterface/Controls/Buttons/link_button.h"
#include "UserInterface/Controls/Buttons/pop_up_button.h"
#include "UserInterface/Controls/avatar_image_view.h"
#include "UserInterface/Controls/badge_view.h"
#include "UserInterface/Controls/bubble_view.h"
#include "UserInterface/Controls/click_to_copy_text_field.h"
#include "UserInterface/Controls/color_extensions.h"
#include "UserInterface/Base/fonts.h"
#include "UserInterface/Controls/copy_alert_view.h"
#include "UserInterface/Controls/flash_message_view.h"
#include "UserInterface/Controls/hyperlink.h"
#include "UserInterface/Controls/image_filters.h"
#include "UserInterface/Controls/image_resources.h"
#include "UserInterface/Base/plain_text.h"
#include "UserInterface/Controls/search_view.h"
#include "UserInterface/Controls/text_field.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// Returns a parentless widget of fixed size whose window colour is filled automatically, light
// grey unless another colour is given. Everything parented to it is destroyed with the unique_ptr.
std::unique_ptr<QWidget> canvas(const QSize& size, const QColor& background = QColor(QStringLiteral("#F4F4F4")))
{
    auto widget = std::make_unique<QWidget>();
    widget->setFixedSize(size);
    QPalette colours = widget->palette();
    colours.setColor(QPalette::Window, background);
    widget->setPalette(colours);
    widget->setAutoFillBackground(true);
    return widget;
}

// The label is owned by parent and shown as plain text in 12-point OpenSans with a grey text
// colour.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    makePlainText(label);
    label->setFont(applicationFont(QStringLiteral("OpenSans"), 12));
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, QColor(QStringLiteral("#555555")));
    label->setPalette(colours);
    return label;
}

// A header row of captions, then one row for each button style from 0 to 7 with three columns:
// normal, pressed and disabled. Object names encode style and column, so style 3 disabled is
// "button3_2".
std::unique_ptr<QWidget> buttonsPage()
{
    auto page = canvas(QSize(520, 420));
    auto* grid = new QGridLayout(page.get());
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(14);
    grid->addWidget(caption(QStringLiteral("style"), page.get()), 0, 0);
    grid->addWidget(caption(QStringLiteral("normal"), page.get()), 0, 1);
    grid->addWidget(caption(QStringLiteral("pressed"), page.get()), 0, 2);
    grid->addWidget(caption(QStringLiteral("disabled"), page.get()), 0, 3);
    for (int style = 0; style <= 7; ++style) {
        grid->addWidget(caption(QString::number(style), page.get()), style + 1, 0);
        for (int look = 0; look < 3; ++look) {
            auto* button = new Button(QStringLiteral("Continue"), page.get());
            button->setObjectName(QStringLiteral("button%1_%2").arg(style).arg(look));
            button->setButtonStyle(style);
            button->setFixedSize(130, 34);
            // setDown draws the pressed look without any click.
            if (look == 1) button->setDown(true);
            if (look == 2) button->setEnabled(false);
            grid->addWidget(button, style + 1, look + 1);
        }
    }
    return page;
}

std::unique_ptr<QWidget> imageButtonsPage()
{
    auto page = canvas(QSize(420, 200));
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->addWidget(caption(QStringLiteral("Toolbar group, the second selected"), page.get()));
    auto* toolbar = new QHBoxLayout;
    QList<ToolbarButton*> tools;
    // Three toolbar buttons; the first and third use the same image name.
    for (const char* name : {"sample-call", "sample-info", "sample-call"}) {
        auto* button = new ToolbarButton(QString::fromLatin1(name), page.get());
        button->setFixedSize(32, 32);
        toolbar->addWidget(button);
        tools << button;
    }
    toolbar->addStretch();
    column->addLayout(toolbar);
    // The group lives as long as the page: it is parented to nothing, so keep it here.
    static std::unique_ptr<ToolbarButtonGroup> group;
    group = ToolbarButtonGroup::toolbarButtonGroupWithButtons(tools);
    // tools[1] is the middle button, the one drawn as selected.
    group->setSelectedButton(tools[1]);

    column->addWidget(caption(QStringLiteral("Modal action button: normal, pressed"), page.get()));
    auto* modal = new QHBoxLayout;
    for (bool pressed : {false, true}) {
        auto* button = new ModalActionButton(QStringLiteral("sample-close"), page.get());
        button->setFixedSize(24, 24);
        button->setDown(pressed);
        modal->addWidget(button);
    }
    modal->addStretch();
    column->addLayout(modal);
    column->addStretch();
    return page;
}

std::unique_ptr<QWidget> linkAndPopUpPage()
{
    auto page = canvas(QSize(420, 190), Qt::white);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    auto* link = new LinkButton(page.get());
    link->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    link->setTitle(QStringLiteral("Import from an address book"));
    column->addWidget(link, 0, Qt::AlignLeft);
    // Two identical pop-ups that differ only in the region passed to flagForRegion: "US" and an
    // empty region.
    for (const char* region : {"US", ""}) {
        auto* popUp = new PopUpButton(page.get());
        popUp->addItems({QStringLiteral("United States (+1)"), QStringLiteral("Sweden (+46)")});
        popUp->setFixedSize(300, 44);
        popUp->setImage(ImageResources::flagForRegion(QString::fromLatin1(region)));
        column->addWidget(popUp);
    }
    column->addStretch();
    return page;
}

std::unique_ptr<QWidget> textFieldsPage()
{
    auto page = canvas(QSize(380, 330), Qt::white);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    // Each row sets a field's type, text, placeholder and country code. Empty entries become empty
    // QStrings, so most fields show either text or a placeholder but not both.
    const struct {
        int type;
        const char* text;
        const char* placeholder;
        const char* code;
    } fields[] = {
        {0, "Anna Lindqvist", "", ""},
        {0, "", "Nickname", ""},
        {1, "555 0100", "", "+1"},
        {1, "", "Phone number", ""},
        {2, "123456", "", ""},
        {3, "Plain field with no frame", "", ""},
    };
    for (const auto& f : fields) {
        auto* field = new TextField(page.get());
        field->setFont(applicationFont(QStringLiteral("OpenSans"), 15));
        field->setFixedSize(340, 40);
        field->setTextFieldType(f.type);
        field->setText(QString::fromUtf8(f.text));
        field->setPlaceholderText(QString::fromUtf8(f.placeholder));
        field->setCountryCode(QString::fromUtf8(f.code));
        column->addWidget(field);
    }
    column->addStretch();
    return page;
}

std::unique_ptr<QWidget> searchPage()
{
    auto page = canvas(QSize(300, 120));
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(0, 0, 0, 0);
    // The same search view twice: once empty and once with text in its field.
    for (const char* text : {"", "Anna"}) {
        auto* search = new SearchView(page.get());
        search->setFixedHeight(40);
        search->setPlaceholderText(QStringLiteral("Search"));
        search->searchField()->setText(QString::fromUtf8(text));
        column->addWidget(search);
    }
    column->addStretch();
    return page;
}

std::unique_ptr<QWidget> badgesPage()
{
    auto page = canvas(QSize(360, 80), Qt::white);
    auto* row = new QHBoxLayout(page.get());
    row->setContentsMargins(16, 16, 16, 16);
    // The texts cover "0", the empty string, one, two and three digits, and letter forms. Each
    // caption wraps the text in quotes, so the empty badge is labelled "".
    for (const char* text : {"0", "", "3", "12", "128", "W", "W 4"}) {
        auto* cell = new QVBoxLayout;
        auto* badge = new BadgeView(page.get());
        badge->setFixedHeight(25);
        badge->setBadgeText(QString::fromUtf8(text));
        cell->addWidget(badge, 0, Qt::AlignHCenter);
        cell->addWidget(caption(QStringLiteral("\"%1\"").arg(QString::fromUtf8(text)), page.get()), 0, Qt::AlignHCenter);
        row->addLayout(cell);
    }
    return page;
}

std::unique_ptr<QWidget> bubblesPage()
{
    // The height is 11 × 56 + 20 = 636: eleven rows 56 pixels apart, for kinds −1 to 9, with a
    // 10-pixel top margin.
    auto page = canvas(QSize(420, 11 * 56 + 20), QColor(QStringLiteral("#F0F0F0")));
    const char* names[] = {"no cell", "received", "sent", "failed", "completed call", "missed call received",
                           "missed call placed", "date row", "received picture", "received whisper", "sent whisper"};
    // names is indexed by kind + 1, so kind −1 reads "no cell". The row's top is 10 + (kind + 1) ×
    // 56; kind 3, for example, sits at 234.
    for (int kind = -1; kind <= 9; ++kind) {
        const int top = 10 + (kind + 1) * 56;
        auto* bubble = new BubbleView(page.get());
        bubble->setType(kind);
        // Only kind 6 gets its own background colour set here.
        if (kind == 6) bubble->setBackgroundColor(QColor(QStringLiteral("#D8E8C8")));
        const bool left = BubbleView::arrowForType(kind) == BubbleView::Arrow::Left;
        // A bubble sits at x = 16 when its arrow points left or its kind is −1, 3 or 6; otherwise
        // at x = 120, so its 280-pixel width ends at 400.
        bubble->setGeometry(left || kind == 3 || kind == 6 || kind == -1 ? 16 : 120, top, 280, 48);
        auto* label = caption(QStringLiteral("%1  %2").arg(kind).arg(QString::fromLatin1(names[kind + 1])), bubble);
        // Kinds 8 and 9 get white caption text; all others keep the grey from caption.
        if (kind == 8 || kind == 9) {
            QPalette colours = label->palette();
            colours.setColor(QPalette::WindowText, Qt::white);
            label->setPalette(colours);
        }
        // The label's geometry is relative to the bubble, its parent, not to the page.
        label->setGeometry(24, 14, 230, 20);
    }
    return page;
}

std::unique_ptr<QWidget> picturesPage()
{
    auto page = canvas(QSize(470, 150), Qt::white);
    auto* row = new QHBoxLayout(page.get());
    row->setContentsMargins(16, 16, 16, 16);
    // The avatar and the photo are looked up by name. The photo is converted to an image once and
    // reused for the plain, blurred and grey pictures.
    const QPixmap avatar = ImageResources::imageNamed(QStringLiteral("blank-avatar"));
    const QImage sample = ImageResources::imageNamed(QStringLiteral("sample-photo")).toImage();
    const struct {
        QPixmap image;
        const char* border;
        double width;
        const char* text;
    } pictures[] = {
        {avatar, "", 3, "no border colour"},
        {avatar, "#77BE36", 3, "green border 3"},
        {QPixmap::fromImage(sample), "#CFCFCF", 1, "photo"},
        {QPixmap::fromImage(ImageFilters::gaussianBlurOfRadius(sample, 4)), "", 0, "blurred 4"},
        {QPixmap::fromImage(ImageFilters::grayscaleImageWithSaturationValue(sample, 0, 0)), "", 0, "grey"},
    };
    for (const auto& p : pictures) {
        auto* cell = new QVBoxLayout;
        auto* view = new AvatarImageView(page.get());
        view->setFixedSize(64, 64);
        view->setImage(p.image);
        // Testing the first character means a border colour is set only for non-empty hex strings.
        // The border width is applied in every case, including 0.
        if (*p.border) view->setBorderColor(ColorExtensions::colorWithHex(QString::fromLatin1(p.border)));
        view->setBorderWidth(p.width);
        cell->addWidget(view, 0, Qt::AlignHCenter);
        cell->addWidget(caption(QString::fromLatin1(p.text), page.get()), 0, Qt::AlignHCenter);
        row->addLayout(cell);
    }
    return page;
}

std::unique_ptr<QWidget> smallViewsPage()
{
    auto page = canvas(QSize(420, 260), Qt::white);
    auto* column = new QVBoxLayout(page.get());
    column->setContentsMargins(16, 16, 16, 16);
    // The alert's label is a child sized to the alert's whole 120 × 30 frame, with the text
    // centred in white.
    auto* copied = new CopyAlertView(page.get());
    copied->setFixedSize(120, 30);
    auto* copiedLabel = new QLabel(QStringLiteral("Copied"), copied);
    makePlainText(copiedLabel);
    copiedLabel->setFont(applicationFont(QStringLiteral("OpenSans-Semibold"), 13));
    copiedLabel->setStyleSheet(QStringLiteral("color: white;"));
    copiedLabel->setAlignment(Qt::AlignCenter);
    copiedLabel->setGeometry(0, 0, 120, 30);
    column->addWidget(copied, 0, Qt::AlignHCenter);

    auto* flash = new FlashMessageView(page.get());
    flash->setAutoFillBackground(true);
    QPalette colours = flash->palette();
    colours.setColor(QPalette::Window, QColor(QStringLiteral("#FFF4D6")));
    flash->setPalette(colours);
    flash->label()->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    flash->label()->setText(QStringLiteral("<b>Not bold</b>: outside text shows as typed"));
    column->addWidget(flash);

    auto* link = new Hyperlink(page.get());
    link->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    link->setLinkInTextField(QUrl(QStringLiteral("https://example.invalid/help")), QStringLiteral("Help & support"));
    column->addWidget(link);

    auto* copyable = new ClickToCopyTextField(page.get());
    copyable->setFont(applicationFont(QStringLiteral("OpenSans"), 13));
    copyable->setText(QStringLiteral("Click to copy: 4f2a9c0e6b1d8a73e5c2f94b0d6a1e8c"));
    column->addWidget(copyable);

    auto* flags = new QHBoxLayout;
    // Seven flags, each followed by a caption with its region code, then a stretch that keeps them
    // packed to the left.
    for (const char* region : {"US", "GB", "SE", "DE", "JP", "BR", "ZA"}) {
        auto* flag = new QLabel(page.get());
        flag->setPixmap(ImageResources::flagForRegion(QString::fromLatin1(region)));
        flags->addWidget(flag);
        flags->addWidget(caption(QString::fromLatin1(region), page.get()));
    }
    flags->addStretch();
    column->addLayout(flags);
    column->addStretch();
    return page;
}

// Draws onto a transparent, premultiplied ARGB image with antialiasing. The painter is ended
// before save so all drawing is finished. The result of save is not checked, so a failed write
// goes unnoticed.
void drawTo(const QString& path, const QSize& size, const std::function<void(QPainter&)>& draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter);
    painter.end();
    image.save(path);
}

}  // namespace

// Writes seven PNG files into folder: call and info icons in plain and "-highlighted" forms, a
// close icon in plain and "-highlight" forms, and a photo. The two icon families use different
// suffixes.
void drawSampleImages(const QString& folder)
{
    const QDir dir(folder);
    for (bool on : {false, true}) {
        const QString suffix = on ? QStringLiteral("-highlighted") : QString();
        const QColor ink = on ? QColor(QStringLiteral("#77BE36")) : QColor(QStringLiteral("#999999"));
        drawTo(dir.filePath(QStringLiteral("sample-call") + suffix + QStringLiteral(".png")), {32, 32}, [&](QPainter& p) {
            p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
            // QPainter arc angles are in sixteenths of a degree: the arc starts at 200° and spans
            // 140°.
            p.drawArc(QRectF(6, 6, 20, 20), 200 * 16, 140 * 16);
        });
        drawTo(dir.filePath(QStringLiteral("sample-info") + suffix + QStringLiteral(".png")), {32, 32}, [&](QPainter& p) {
            p.setPen(QPen(ink, 2));
            p.drawEllipse(QRectF(6, 6, 20, 20));
            p.drawLine(QPointF(16, 14), QPointF(16, 22));
        });
    }
    for (bool pressed : {false, true}) {
        const QString suffix = pressed ? QStringLiteral("-highlight") : QString();
        drawTo(dir.filePath(QStringLiteral("sample-close") + suffix + QStringLiteral(".png")), {24, 24}, [&](QPainter& p) {
            p.setBrush(pressed ? QColor(QStringLiteral("#44753B")) : QColor(QStringLiteral("#77BE36")));
            p.setPen(Qt::NoPen);
            p.drawEllipse(QRectF(1, 1, 22, 22));
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(8, 8), QPointF(16, 16));
            p.drawLine(QPointF(16, 8), QPointF(8, 16));
        });
    }
    // A 64 × 64 picture made of two coloured halves plus a circle and a rectangle; the blur and
    // grey pages are drawn from it.
    drawTo(dir.filePath(QStringLiteral("sample-photo.png")), {64, 64}, [](QPainter& p) {
        p.fillRect(QRectF(0, 0, 64, 32), QColor(QStringLiteral("#5DA9E9")));
        p.fillRect(QRectF(0, 32, 64, 32), QColor(QStringLiteral("#77BE36")));
        p.setBrush(QColor(QStringLiteral("#FFD23F")));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(38, 8, 16, 16));
        p.setBrush(QColor(QStringLiteral("#D63D3D")));
        p.drawRect(QRectF(12, 24, 18, 24));
    });
}

// Keeps the widget off screen only on the "offscreen" platform. It then shows the widget and
// processes pending events so layout and painting happen before grab. The widget is left shown;
// callers own it and destroy it.
QPixmap captureWidget(QWidget& widget)
{
    widget.setAttribute(Qt::WA_DontShowOnScreen, qgetenv("QT_QPA_PLATFORM") == "offscreen");
    widget.show();
    QApplication::processEvents();
    return widget.grab();
}

namespace {

// Every call-service method does nothing and never calls its handler, so no call can start or
// change state.
class IdleCallService : public IVoiceCallSIPService {
public:
    void initializeClientToReceiveVoiceCallsForUser(const QString&) override {}
    void initiateVoiceCallForUser(const QString&, const QString&, SIPClientServiceHandlerWithCallIDAndError) override {}
    void acceptIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void rejectIncomingVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void dropCurrentVoiceCall(std::int64_t, SIPClientServiceHandlerWithError) override {}
    void setOutputDeviceToDefault() override {}
    void setSoundVolume(double) override {}
    void setInputVolume(double) override {}
};

// Missed and completed call sessions are dropped without being recorded.
class NoCallEvents : public IVoiceCallConversations {
public:
    void recordVoiceCallEventForMissedSession(const VoiceCallSessionPtr&) override {}
    void recordVoiceCallEventForCompletedSession(const VoiceCallSessionPtr&) override {}
};

using AreaPages = std::vector<GalleryPage> (*)();

// A function-local static, so registrations made by other files' static objects find the map
// already built, whatever order static initialisation runs in.
std::map<std::string, AreaPages>& registeredAreas()
{
    static std::map<std::string, AreaPages> areas;
    return areas;
}

} // namespace

// Each user-service method calls its handler at once, inside the call: the error forms with
// std::nullopt and the others with an empty key, key list or byte array.
void GalleryUserService::createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler)
{
    handler(std::nullopt);
}

void GalleryUserService::publicKeyForUser(const QString&, CommunicatorServiceHandlerWithPublicKey handler)
{
    handler(QString());
}

void GalleryUserService::signUpWithIdentity(const QString&, CommunicatorServiceHandlerWithError handler)
{
    handler(std::nullopt);
}

void GalleryUserService::verifyIdentity(const QString&, const QString&, const QString&, CommunicatorServiceHandlerWithError handler)
{
    handler(std::nullopt);
}

void GalleryUserService::findPublicKeysWithIdentities(const QStringList&, CommunicatorServiceHandlerWithPublicKeys handler)
{
    handler(QStringList());
}

void GalleryUserService::encodedRepresentationFromUser(const QString&, CommunicatorServiceHandlerWithEncodedRepresentation handler)
{
    handler(QByteArray());
}

// The identifier gets the "people/" prefix, so "1" becomes "people/1". The contact has a single
// email address, added with the flag set to true.
GoogleContactPtr sampleGoogleContact(const QString& id, const QString& name, const QString& email)
{
    auto contact = std::make_shared<GoogleContact>();
    contact->identifier = QStringLiteral("people/") + id;
    contact->fullName = name;
    contact->emailAddresses.push_back({email, true});
    return contact;
}

// Replaces the shared call manager with one built on the idle service and the no-op event
// recorder, passing options through unchanged.
void useIdleVoiceCallManager(const VoiceCallManager::Options& options)
{
    VoiceCallManager::replaceSharedManager(
        VoiceCallManager::make(std::make_shared<IdleCallService>(), std::make_shared<NoCallEvents>(), options));
}

GalleryRegistration::GalleryRegistration(const char* area, AreaPages pages)
{
    // emplace does not overwrite, so a second registration under an area name already present is
    // ignored.
    registeredAreas().emplace(area, pages);
}

std::vector<GalleryPage> galleryPages()
{
    using Builder = std::unique_ptr<QWidget> (*)();
    // Wraps a builder so its widget is built only when the page is drawn, then destroyed by the
    // unique_ptr as soon as the capture returns.
    const auto page = [](const char* name, Builder build) {
        return GalleryPage{QString::fromLatin1(name), [build] {
                               const std::unique_ptr<QWidget> widget = build();
                               return captureWidget(*widget);
                           }};
    };
    std::vector<GalleryPage> pages = {
        page("buttons", buttonsPage),
        page("image-buttons", imageButtonsPage),
        page("link-and-pop-up", linkAndPopUpPage),
        page("text-fields", textFieldsPage),
        page("search-view", searchPage),
        page("badges", badgesPage),
        page("bubbles", bubblesPage),
        page("pictures", picturesPage),
        page("small-views", smallViewsPage),
    };
    // The base pages follow the control pages and are moved in, not copied.
    for (GalleryPage& base : basePages()) pages.push_back(std::move(base));
    // Areas come out in the map's key order, so "contact_list" precedes "conversation", which
    // precedes "friends". Each area's function runs here, once per call to galleryPages.
    for (const auto& [area, more] : registeredAreas())
        for (GalleryPage& added : more()) pages.push_back(std::move(added));
    return pages;
}
