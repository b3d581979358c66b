/*
 * Tests the contact picture cache and downloader. The cache tests root a coordinator in a
 * temporary folder. They check that each key of contact identifier and photo etag maps to its own
 * file, and that file names keep one fixed hex form whatever the feed sends. They also check that
 * unreadable data, or a key without an etag, gives no picture. The downloader tests start a
 * request against the loopback servers of GoogleFixture, spin the event loop until the recorder
 * holds a notification, and then check the picture or the error domain and code, plus the headers
 * the server saw.
 */
#include "Core/Google/contact_image_cache_coordinator.h"
#include "Core/Google/contact_image_downloader.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include "Foundation/notification_names.h"
#include "Core/Google/google_contacts_service.h"
#include "google_test_fixture.h"

namespace tavlo::test {
namespace {

// A 4x4 picture of one colour, so reading pixel (0,0) back tells which picture a key returned.
QImage filled(QRgb colour)
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The same one-colour picture encoded as PNG bytes, for the loopback servers to send as a photo
// body.
QByteArray png(QRgb colour)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    filled(colour).save(&buffer, "PNG");
    return data;
}

class ContactImageCacheTest : public ::testing::Test {
protected:
    temp_dir dir_;
    // Declared after dir_, and members are initialised in declaration order, so the temporary
    // folder path exists when the coordinator is built.
    ContactImageCacheCoordinator coordinator_{QString::fromStdString(dir_.str())};
};

TEST_F(ContactImageCacheTest, ANewPhotoVersionGetsANewFileAndTheOldKeyStillReadsTheOldPicture)
{
    // The cache folder sits two levels below the root given to the coordinator.
    EXPECT_EQ(coordinator_.contactImagesPath().toStdString(), dir_.str() + "/Tavlo/contact-images");
    const ContactImageCacheKey oldKey(QStringLiteral("c42"), QStringLiteral("etag-1"));
    const ContactImageCacheKey newKey(QStringLiteral("c42"), QStringLiteral("etag-2"));

    EXPECT_TRUE(coordinator_.imageForKey(oldKey).isNull()) << "nothing cached yet";
    // Both versions of one contact are kept: caching under the new etag does not replace the old
    // key's file, so the old key still reads red.
    ASSERT_TRUE(coordinator_.cacheImage(filled(qRgb(255, 0, 0)), oldKey));
    ASSERT_TRUE(coordinator_.cacheImage(filled(qRgb(0, 0, 255)), newKey));

    EXPECT_NE(coordinator_.fileForKey(oldKey), coordinator_.fileForKey(newKey));
    EXPECT_EQ(coordinator_.imageForKey(oldKey).pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(coordinator_.imageForKey(newKey).pixel(0, 0), qRgb(0, 0, 255));
}

TEST_F(ContactImageCacheTest, HostileFeedValuesStillGiveOneSafeFileName)
{
    // Identifiers and etags with path parts, quotes, 5000 characters, a newline and a NUL byte.
    // Each must still give a file directly inside contactImagesPath whose name is 64 lowercase hex
    // digits.
    const std::vector<std::pair<QString, QString>> keys = {
        {QStringLiteral("c1"), QStringLiteral("../../../../tmp/escaped")},
        {QStringLiteral("../.."), QStringLiteral("a/b")},
        {QStringLiteral("c1"), QStringLiteral("W/\"%EgcBAgkLLjc9\"")},
        {QStringLiteral("c1"), QString(5000, QLatin1Char('x'))},
        {QStringLiteral("c\n1"), QString::fromUtf8("\0etag", 5)},
    };
    const QRegularExpression safeName(QStringLiteral("^[0-9a-f]{64}$"));
    for (const auto& [identifier, etag] : keys) {
        const ContactImageCacheKey key(identifier, etag);
        const QFileInfo file(coordinator_.fileForKey(key));
        EXPECT_EQ(file.absolutePath(), QFileInfo(coordinator_.contactImagesPath()).absoluteFilePath()) << etag.toStdString();
        EXPECT_TRUE(safeName.match(file.fileName()).hasMatch()) << file.fileName().toStdString();
        ASSERT_TRUE(coordinator_.cacheImage(filled(qRgb(1, 2, 3)), key));
        EXPECT_FALSE(coordinator_.imageForKey(key).isNull());
    }
    // Five files for five keys show that the names did not collide. The check on /tmp/escaped
    // shows that no write left the cache folder.
    EXPECT_EQ(QDir(coordinator_.contactImagesPath()).entryList(QDir::Files).size(), static_cast<qsizetype>(keys.size()));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/escaped")));
}

TEST_F(ContactImageCacheTest, UnreadableFilesAndIncompleteKeysGiveNoPicture)
{
    const ContactImageCacheKey key(QStringLiteral("c7"), QStringLiteral("v1"));
    // cacheImageData stores bytes even when they are no picture, and the failure only shows when
    // imageForKey cannot decode them.
    ASSERT_TRUE(coordinator_.cacheImageData("not a picture", key));
    EXPECT_TRUE(coordinator_.imageForKey(key).isNull());

    // Without an etag the key names no file, so caching is refused and reading gives a null
    // picture.
    const ContactImageCacheKey noVersion(QStringLiteral("c7"), QString());
    EXPECT_TRUE(coordinator_.fileForKey(noVersion).isEmpty());
    EXPECT_FALSE(coordinator_.cacheImage(filled(qRgb(0, 0, 0)), noVersion));
    EXPECT_TRUE(coordinator_.imageForKey(noVersion).isNull());
}

TEST_F(ContactImageCacheTest, AKeyComesFromTheEntrysIdentifierAndPhotoVersion)
{
    GoogleContact entry;
    entry.identifier = QStringLiteral("people/c99");
    entry.photoLink = GoogleContactPhotoLink{QUrl(QStringLiteral("https://p.example/x")), QStringLiteral("tag-3")};
    // The identifier loses its people/ prefix, as people/c99 becoming c99 shows, and the etag is
    // taken from the photo link.
    const auto key = ContactImageCacheKey::keyFromGoogleContact(entry);
    EXPECT_EQ(key.googleIdentifier().toStdString(), "c99");
    EXPECT_EQ(key.googlePhotoLinkETag().toStdString(), "tag-3");

    // Stored carries only googlePhotoLinkETag, and that is enough for
    // shouldDownloadImageForContact to build and decide.
    struct Stored {
        QString googlePhotoLinkETag() const { return etag; }
        QString etag;
    };
    // The same etag means no download and a different one means download. Once the entry's etag is
    // cleared, nothing is downloaded even though the etags differ.
    EXPECT_FALSE(ContactImageDownloader::shouldDownloadImageForContact(Stored{QStringLiteral("tag-3")}, entry));
    EXPECT_TRUE(ContactImageDownloader::shouldDownloadImageForContact(Stored{QStringLiteral("tag-2")}, entry));
    entry.photoLink->etag.clear();
    EXPECT_FALSE(ContactImageDownloader::shouldDownloadImageForContact(Stored{QStringLiteral("tag-2")}, entry));
}

class ContactImageDownloaderTest : public GoogleFixture {
protected:
    // Tokens are saved before makeService, so the service built afterwards is signed in; the
    // API-origin case expects an authorization header from it.
    ContactImageDownloaderTest()
    {
        saveSignedInTokens(true);
        service_ = makeService();
    }

    // Every entry gets the identifier people/c5 and the given link. An empty etag gives an entry
    // with no usable photo version.
    GoogleContactPtr entryWithPhoto(const QUrl& url, const QString& etag = QStringLiteral("v1")) const
    {
        auto entry = std::make_shared<GoogleContact>();
        entry->identifier = QStringLiteral("people/c5");
        entry->photoLink = GoogleContactPhotoLink{url, etag};
        return entry;
    }

    std::shared_ptr<GDataService> service_;
};

TEST_F(ContactImageDownloaderTest, TheTokenGoesOnlyTowardTheGoogleApiOrigin)
{
    servers_.setPhotoBody(png(qRgb(0, 255, 0)));
    struct Case {
        const char* name;
        const LoopbackHttpsServer* server;
        QUrl url;
        bool carriesToken;
    };
    // Both servers send the same picture. Only the request to the API origin may carry
    // authorization, and the request to the other photo host must not.
    const Case cases[] = {
        {"photo on the API origin", &servers_.people(), QUrl(servers_.apiOrigin().toString() + QStringLiteral("/photo/c5.png")), true},
        {"photo on another host", &servers_.photos(), QUrl(servers_.photoOrigin().toString() + QStringLiteral("/c5.png")), false},
    };
    for (const auto& c : cases) {
        ContactImageDownloader downloader(service_);
        NotificationRecorder recorder(downloader.notificationObject());
        const auto entry = entryWithPhoto(c.url);
        downloader.getImageForGoogleContact(entry);
        // The download ends asynchronously, so the event loop runs until a notification arrives.
        // If the success count is wrong, the failure's description is printed.
        ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; })) << c.name;
        ASSERT_EQ(recorder.count(kDidGetImageForGoogleContact), 1)
            << c.name << ": " << recorder.errorOf(kDidFailToGetImageForGoogleContact, ContactImageDownloaderNotificationErrorKey)
                                     .userInfo.value(QStringLiteral("description")).toString().toStdString();
        const auto& info = recorder.last(kDidGetImageForGoogleContact)->userInfo;
        EXPECT_EQ(info.value(QLatin1String(ContactImageDownloaderNotificationImageKey)).value<QImage>().pixel(0, 0), qRgb(0, 255, 0));
        EXPECT_EQ(info.value(QLatin1String(ContactImageDownloaderNotificationContactKey)).value<GoogleContactPtr>(), entry);
        EXPECT_FALSE(downloader.isBusy());

        // The last request each server received shows the headers sent: an image Accept type in
        // every case, and authorization only toward the API origin.
        const auto& request = c.server->requests().back();
        EXPECT_EQ(request.headers.value("accept").toStdString(), "image/*") << c.name;
        EXPECT_EQ(request.headers.contains("authorization"), c.carriesToken) << c.name;
    }
}

TEST_F(ContactImageDownloaderTest, FailuresArriveAsTheFailureNotification)
{
    servers_.setPhotoBody("<html>not a picture</html>");
    struct Case {
        const char* name;
        GoogleContactPtr entry;
        QString domain;
        qint64 code;
        bool withinTheCall;
    };
    // A missing etag and a plain http link fail inside the call, before any network use. A body
    // that is not a picture fails only after the response arrives.
    const Case cases[] = {
        {"no picture", entryWithPhoto(QUrl(QStringLiteral("https://127.0.0.1:1/x")), QString()),
         QStringLiteral("E_NO_PHOTO_LINK_AVAILABLE"), 1, true},
        {"plain http link", entryWithPhoto(QUrl(QStringLiteral("http://127.0.0.1:1/x"))), QLatin1String(GDataServiceErrorDomain),
         GDataServiceErrorOffOrigin, true},
        {"body that is not a picture", entryWithPhoto(QUrl(servers_.photoOrigin().toString() + QStringLiteral("/c5.png"))),
         QLatin1String(GDataServiceErrorDomain), GDataServiceErrorNotAnImage, false},
    };
    for (const auto& c : cases) {
        ContactImageDownloader downloader(service_);
        NotificationRecorder recorder(downloader.notificationObject());
        downloader.getImageForGoogleContact(c.entry);
        // Early failures must already be posted when getImageForGoogleContact returns, with no
        // event loop turn.
        if (c.withinTheCall) {
            EXPECT_EQ(recorder.size(), 1u) << c.name;
        }
        ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; })) << c.name;
        EXPECT_EQ(recorder.count(kDidFailToGetImageForGoogleContact), 1) << c.name;
        const Error error = recorder.errorOf(kDidFailToGetImageForGoogleContact, ContactImageDownloaderNotificationErrorKey);
        EXPECT_EQ(error.domain, c.domain) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name;
        // After either kind of failure the downloader is no longer busy, so the same instance
        // could take another request.
        EXPECT_FALSE(downloader.isBusy()) << c.name;
    }
}

// A null entry raises std::invalid_argument. A second request while the first is running raises
// ContactImageDownloaderBusy and leaves the first request running.
TEST_F(ContactImageDownloaderTest, ANullEntryOrASecondRequestWhileBusyRaises)
{
    ContactImageDownloader downloader(service_);
    try {
        downloader.getImageForGoogleContact(nullptr);
        ADD_FAILURE() << "a null entry was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "GoogleContact argument cannot be nil.");
    }

    servers_.setPhotoBody(png(qRgb(9, 9, 9)));
    NotificationRecorder recorder(downloader.notificationObject());
    const auto entry = entryWithPhoto(QUrl(servers_.photoOrigin().toString() + QStringLiteral("/c5.png")));
    // Starts the first download, which keeps the downloader busy until its notification is posted.
    downloader.getImageForGoogleContact(entry);
    try {
        downloader.getImageForGoogleContact(entry);
        ADD_FAILURE() << "a second download was started";
    } catch (const ContactImageDownloaderBusy& e) {
        EXPECT_STREQ(e.what(), "ContactImageDownloader instance is in the middle of a process.");
    }
    ASSERT_TRUE(spin_until([&] { return recorder.size() > 0; }));
    EXPECT_EQ(recorder.count(kDidGetImageForGoogleContact), 1) << "the first download still ends";
}

}  // namespace
}  // namespace tavlo::test
