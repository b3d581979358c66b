#pragma once

#include "Core/Google/google_contact.h"
#include "Core/analytics_provider.h"
#include "Core/user_manager.h"
#include "Core/voice_call_manager.h"

#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

// One screen of the gallery: a name (the PNG's file name) and what draws it.
struct GalleryPage {
    QString name;
    std::function<QPixmap()> capture;
};

// Shows the widget (offscreen unless a display is in use), lets it settle and draws it.
QPixmap captureWidget(QWidget& widget);

std::vector<GalleryPage> galleryPages();
// The pages of the toolkit's base: navigation stacks, connection-error pane, split view,
// toolbar, loading indicator, alert.
std::vector<GalleryPage> basePages();

// Pages of other areas register themselves from their own *_pages.cpp file with a
// file-scope `GalleryRegistration`; they follow the toolkit's pages in name order of
// their area.
struct GalleryRegistration {
    GalleryRegistration(const char* area, std::vector<GalleryPage> (*pages)());
};

// Makes the shared call manager one that places no calls and records nothing, for pages
// that show call controls; `options` as the page needs them.
void useIdleVoiceCallManager(const VoiceCallManager::Options& options = {});

// Images that only interface files would name (the toolbar's and the modal buttons'),
// drawn for the gallery into a folder of its own.
void drawSampleImages(const QString& folder);

// The user service of pages that show a user: every operation succeeds at once and nothing
// leaves the process; the account export answers with no bytes.
class GalleryUserService : public IUserCommunicatorService {
public:
    void createUserwithCompletionHandler(CommunicatorServiceHandlerWithError handler) override;
    void publicKeyForUser(const QString& user, CommunicatorServiceHandlerWithPublicKey handler) override;
    void signUpWithIdentity(const QString& identity, CommunicatorServiceHandlerWithError handler) override;
    void verifyIdentity(const QString& identity, const QString& code, const QString& user,
                        CommunicatorServiceHandlerWithError handler) override;
    void findPublicKeysWithIdentities(const QStringList& identities, CommunicatorServiceHandlerWithPublicKeys handler) override;
    void encodedRepresentationFromUser(const QString& user, CommunicatorServiceHandlerWithEncodedRepresentation handler) override;
};

// Counters and settings that go nowhere, for pages whose panes count or read the user type.
class GalleryAnalyticsServices : public IAnalyticsServices {
public:
    void sendApplicationStatistics(const QList<quint64>&, SIPClientServiceHandlerWithError) override {}
    std::int32_t getUserType() override { return 0; }
    void setUserType(std::int32_t, CommunicatorServiceHandlerWithError) override {}
    void setOnboardingState(std::int64_t, CommunicatorServiceHandlerWithError) override {}
    void reportCallRating(const QString&, CommunicatorServiceHandlerWithError) override {}
    void fetchApplicationStatistics(ContactsManagerHandlerWithStatistics) override {}
};

// An address-book entry "people/<id>" with the name (none when empty) and one primary address.
GoogleContactPtr sampleGoogleContact(const QString& id, const QString& name, const QString& email);
